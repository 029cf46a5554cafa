"""The manual page the Debian package installs, read beside the program of
the same package: every option that --help prints is one of the manual's
OPTIONS and the manual has no other, every variable --help names is in its
ENVIRONMENT, every exit status the unit treats apart is in its EXIT STATUS,
so the program and its manual cannot drift apart; and man-db (as lintian
runs it) and groff render it without a warning.

Needs only the package (./dev package); no root.
"""

import gzip
import os
import re
import subprocess

import pytest

from test_debian_package import PACKAGE, deb_path, run, unit_settings

MANUAL = f"usr/share/man/man1/{PACKAGE}.1.gz"
UNIT = f"lib/systemd/system/{PACKAGE}.service"
# Wide enough that no option or variable is wrapped or hyphenated.
RENDER_ENV = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200", MANROFFSEQ="")
TAG_INDENT = " " * 7


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The native package unpacked, its manual page uncompressed beside it."""
    root = tmp_path_factory.mktemp("package")
    arch = run("dpkg", "--print-architecture").stdout.strip()
    deb = deb_path(arch)
    run("dpkg-deb", "-x", deb, str(root))
    source = root / "manual.1"
    with gzip.open(root / MANUAL) as f:
        source.write_bytes(f.read())
    return {"root": root, "deb": deb, "manual": str(source)}


def help_text(package):
    proc = run(str(package["root"] / "usr" / "bin" / PACKAGE), "--help")
    return proc.stdout


def help_block(text, title):
    """The lines of one block of --help ("Options:"), up to the blank line."""
    lines = text.splitlines()
    start = lines.index(title) + 1
    end = lines.index("", start)
    return lines[start:end]


def help_options(text):
    """Each option as --help shows it: "-t, --token TOKEN"."""
    options = []
    for line in help_block(text, "Options:"):
        match = re.match(r"\s+(-\S.*?)(?:\s{2,}|$)", line)
        if match:
            options.append(match.group(1))
    return options


def help_variables(text):
    """Every variable --help names: the Environment block's and those in its
    text (HTTPS_PROXY, NOTIFY_SOCKET, ...)."""
    listed = {m.group(1) for line in help_block(text, "Environment:")
              if (m := re.match(r"  (\w+)\s", line))}
    named = set(re.findall(r"\b(?:[A-Z][A-Z0-9]*_[A-Z0-9_]*[A-Z0-9]|[a-z]+_proxy)\b", text))
    return listed | named


def manual_sections(path):
    """The rendered page's sections, title -> lines."""
    text = subprocess.run(["man", "--nh", "--nj", "-l", path], capture_output=True,
                          text=True, env=RENDER_ENV, check=True).stdout
    sections, title = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            title = line
            sections[title] = []
        elif title:
            sections[title].append(line)
    return sections


def tag_lines(lines):
    """The lines that start an entry: at the tag's indent, where the entry's
    text may follow on the same line when the tag is short."""
    return [line[len(TAG_INDENT):] for line in lines
            if line.startswith(TAG_INDENT) and not line.startswith(TAG_INDENT + " ")]


def test_manual_lists_every_option_of_help_and_no_other(package):
    options = help_options(help_text(package))
    assert "--version" in options and "-f, --forward name:proto:host:port" in options, options
    tags = [t for t in tag_lines(manual_sections(package["manual"])["OPTIONS"])
            if t.startswith("-")]

    def tag_of(option):
        return [t for t in tags if t == option or t.startswith(option + " ")]
    missing = [o for o in options if not tag_of(o)]
    assert missing == [], f"options of --help without an entry in the manual: {missing}"
    unknown = [t for t in tags if not any(t == o or t.startswith(o + " ") for o in options)]
    assert unknown == [], f"entries of the manual that --help does not show: {unknown}"


def test_manual_names_every_variable_of_help_in_environment(package):
    variables = help_variables(help_text(package))
    assert {"AUTH_TOKEN", "PONTRA_CIPHER_ORDER", "https_proxy", "NOTIFY_SOCKET"} <= variables
    section = manual_sections(package["manual"])["ENVIRONMENT"]
    tagged = {word for tag in tag_lines(section) for word in re.split(r",\s*", tag)}
    words = set(re.findall(r"[\w.]+", "\n".join(section)))
    absent = sorted(v for v in variables if v not in words)
    assert absent == [], f"variables of --help that ENVIRONMENT does not name: {absent}"
    # Each variable of the Environment block has an entry of its own.
    listed = {m.group(1) for line in help_block(help_text(package), "Environment:")
              if (m := re.match(r"  (\w+)\s", line))}
    assert sorted(listed - tagged) == []


def test_manual_gives_every_exit_status_the_unit_treats_apart(package):
    settings = unit_settings(package["root"] / UNIT)
    statuses = {"0"} | {word for value in settings["RestartPreventExitStatus"]
                        for word in value.split()}
    assert statuses >= {"0", "1", "2"}
    tags = {t.split()[0] for t in tag_lines(manual_sections(package["manual"])["EXIT STATUS"])}
    assert statuses <= tags, f"exit statuses without an entry: {sorted(statuses - tags)}"


def test_manual_names_the_program_and_the_package_version(package):
    sections = manual_sections(package["manual"])
    assert sections["NAME"][0].strip().startswith(f"{PACKAGE} - ")
    version = run("dpkg-deb", "-f", package["deb"], "Version").stdout.strip()
    footer = subprocess.run(["man", "-l", package["manual"]], capture_output=True, text=True,
                            env=RENDER_ENV, check=True).stdout.rstrip().splitlines()[-1]
    assert re.match(rf"pontra-agent {re.escape(version)}\s", footer), footer


RENDERERS = [
    pytest.param(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z"], id="man-db-as-lintian"),
    pytest.param(["groff", "-man", "-Tutf8", "-ww", "-z"], id="groff-all-warnings"),
]


@pytest.mark.parametrize("command", RENDERERS)
def test_manual_renders_without_warnings(package, command):
    proc = subprocess.run([*command, package["manual"]], capture_output=True, text=True,
                          env=RENDER_ENV)
    assert (proc.returncode, proc.stderr) == (0, "")
