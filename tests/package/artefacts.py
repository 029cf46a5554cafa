"""Where the tests find what ./dev package built."""

import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DIST_DIR = os.environ.get("PONTRA_DIST_DIR", os.path.join(ROOT, "dist"))


def unavailable(message):
    """A test that cannot run fails in CI and is skipped elsewhere."""
    if os.environ.get("CI"):
        pytest.fail(message)
    pytest.skip(message)
