"""What the native package gives whoever installs it to read: every file the
unit's Documentation= names is in the package, its guide covers the
settings file, the unit's commands (reload included), the diagnosis and the
log, the developers' README is not shipped, and the unit's reload is the
agent's SIGHUP.

Needs only the package (./dev package); no root.
"""

import os
import re

import pytest

from test_debian_package import PACKAGE, deb_path, run, unit_settings

GUIDE = f"usr/share/doc/{PACKAGE}/README.Debian"
UNIT = f"lib/systemd/system/{PACKAGE}.service"


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = tmp_path_factory.mktemp("package")
    arch = run("dpkg", "--print-architecture").stdout.strip()
    run("dpkg-deb", "-x", deb_path(arch), str(root))
    return root


def documentation(unit):
    with open(unit) as f:
        (line,) = [l for l in f if l.startswith("Documentation=")]
    return line.split("=", 1)[1].split()


def test_the_units_documentation_is_in_the_package(root):
    links = documentation(root / UNIT)
    assert f"man:{PACKAGE}(1)" in links
    files = [l[len("file://"):] for l in links if l.startswith("file://")]
    assert files == ["/" + GUIDE]
    for path in files:
        assert os.path.isfile(str(root) + path), f"{path} is not in the package"
    shipped = sorted(os.listdir(root / f"usr/share/doc/{PACKAGE}"))
    assert not [name for name in shipped if name.startswith("README.md")], shipped


GUIDE_TOPICS = [
    "/etc/pontra/agent-cli.env", "FORWARDS=", "DEVICE_SERIAL",
    "systemctl enable --now pontra-agent-cli", "systemctl reload pontra-agent-cli",
    "systemctl restart pontra-agent-cli", "SIGHUP", "--diagnose",
    "journalctl -u pontra-agent-cli", "man pontra-agent-cli",
]


def test_the_guide_covers_settings_commands_diagnosis_and_log(root):
    text = (root / GUIDE).read_text()
    missing = [topic for topic in GUIDE_TOPICS if topic not in text]
    assert not missing, f"the guide does not mention {missing}"
    assert max(len(line) for line in text.splitlines()) <= 79


def test_reload_sends_sighup_to_the_agent(root):
    settings = unit_settings(root / UNIT)
    assert settings["ExecReload"] == ["/bin/kill -HUP $MAINPID"]
    assert re.search(r"\bSIGHUP\b", (root / GUIDE).read_text())
