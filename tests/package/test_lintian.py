"""lintian on each Debian package ./dev package built, as Debian's archive
checks a package: no error and no warning, and no hint overridden but those
the package overrides with its reasons (debian/pontra-agent-cli.lintian-overrides).

Needs only the packages (./dev package) and lintian (tools/package.sh setup).
"""

import re
import shutil

import pytest

from artefacts import unavailable
from test_debian_package import PACKAGE, deb_path, run

# Every hint the package overrides, as lintian shows it with --show-overrides.
OVERRIDDEN = {
    f"O: {PACKAGE}: non-standard-file-perm 0600 != 0644 [etc/pontra/agent-cli.env]",
}


@pytest.mark.parametrize("arch", ["native", "armhf"])
def test_lintian_finds_no_error_or_warning(arch):
    if not shutil.which("lintian"):
        unavailable("needs lintian (tools/package.sh setup)")
    if arch == "native":
        arch = run("dpkg", "--print-architecture").stdout.strip()
    deb = deb_path(arch)
    checked = run("lintian", "--fail-on", "error,warning", deb, check=False)
    assert [h for h in checked.stdout.splitlines() if re.match(r"[EW]: ", h)] == [], checked.stdout
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # An overridden hint still counts as found where it is shown, hence a
    # run of its own.
    shown = run("lintian", "--show-overrides", deb, check=False)
    assert {h for h in shown.stdout.splitlines() if h.startswith("O: ")} == OVERRIDDEN, shown.stdout
