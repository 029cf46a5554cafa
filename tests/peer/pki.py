"""Throwaway PKI for tests, made with the openssl command line tool.

Only the CA written to ``ca_bundle`` is meant to be trusted (point
SSL_CERT_FILE at it); ``other_ca`` exists to sign certificates that must be
refused.
"""

import datetime
import ipaddress
import os
import subprocess
from dataclasses import dataclass

OPENSSL = "openssl"
_DATE_FORMAT = "%Y%m%d%H%M%SZ"

_CA_CONFIG = """\
[ca]
default_ca = test_ca

[test_ca]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = any_policy
unique_subject = no
copy_extensions = none

[any_policy]
commonName = supplied
"""


@dataclass
class CertPair:
    cert: str
    key: str


@dataclass
class Pki:
    dir: str
    ca_cert: str
    ca_key: str
    ca_bundle: str
    trust_dir: str
    server_cert: str
    server_key: str
    names: tuple
    key_type: str = "ec"
    issued: int = 0


def _run(*args, cwd=None):
    proc = subprocess.run([OPENSSL, *args], cwd=cwd, capture_output=True,
                          text=True, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{proc.stderr}")
    return proc.stdout


def _new_key_args(key_type):
    if key_type == "rsa":
        return ["-newkey", "rsa:2048"]
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]


def _make_ca(ca_dir, common_name, key_type):
    """A self-signed CA with an `openssl ca` database beside it."""
    os.makedirs(os.path.join(ca_dir, "issued"), exist_ok=True)
    cert = os.path.join(ca_dir, "ca.pem")
    key = os.path.join(ca_dir, "ca.key")
    _run("req", "-x509", *_new_key_args(key_type), "-nodes", "-sha256",
         "-keyout", key, "-out", cert, "-days", "3650",
         "-subj", f"/CN={common_name}",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    open(os.path.join(ca_dir, "index.txt"), "w").close()
    with open(os.path.join(ca_dir, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(ca_dir, "ca.cnf"), "w") as f:
        f.write(_CA_CONFIG.format(dir=ca_dir))
    return CertPair(cert, key)


def _san(names):
    entries = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            entries.append(f"IP:{name}")
        except ValueError:
            entries.append(f"DNS:{name}")
    return ",".join(entries)


def _issue(ca_dir, out_base, names, not_before, not_after, key_type):
    """Sign a server certificate for `names` with the CA living in `ca_dir`."""
    key = out_base + ".key"
    csr = out_base + ".csr"
    cert = out_base + ".pem"
    ext = out_base + ".ext"
    _run("req", "-new", *_new_key_args(key_type), "-nodes", "-keyout", key,
         "-out", csr, "-subj", f"/CN={names[0]}")
    # RSA key exchange needs keyEncipherment; an EC key only signs.
    usage = "digitalSignature"
    if key_type == "rsa":
        usage += ",keyEncipherment"
    with open(ext, "w") as f:
        f.write("[server]\n"
                "basicConstraints = critical,CA:FALSE\n"
                f"keyUsage = critical,{usage}\n"
                "extendedKeyUsage = serverAuth\n"
                f"subjectAltName = {_san(names)}\n")
    _run("ca", "-batch", "-config", os.path.join(ca_dir, "ca.cnf"),
         "-cert", os.path.join(ca_dir, "ca.pem"),
         "-keyfile", os.path.join(ca_dir, "ca.key"),
         "-in", csr, "-out", cert, "-notext",
         "-extfile", ext, "-extensions", "server",
         "-startdate", not_before.strftime(_DATE_FORMAT),
         "-enddate", not_after.strftime(_DATE_FORMAT))
    return CertPair(cert, key)


def make_pki(dir, names=("localhost", "127.0.0.1"), key_type="ec"):
    """Create a test CA and a server certificate for `names` inside `dir`."""
    dir = os.path.abspath(str(dir))
    os.makedirs(dir, exist_ok=True)
    ca = _make_ca(os.path.join(dir, "ca"), "Test Root CA", key_type)
    bundle = os.path.join(dir, "ca-bundle.pem")
    with open(ca.cert) as src, open(bundle, "w") as dst:
        dst.write(src.read())
    # An empty directory for SSL_CERT_DIR, so only the bundle is trusted.
    trust_dir = os.path.join(dir, "trust-dir")
    os.makedirs(trust_dir, exist_ok=True)
    pki = Pki(dir=dir, ca_cert=ca.cert, ca_key=ca.key, ca_bundle=bundle,
              trust_dir=trust_dir, server_cert="", server_key="",
              names=tuple(names), key_type=key_type)
    server = make_server_cert(pki, names)
    pki.server_cert, pki.server_key = server.cert, server.key
    return pki


def make_server_cert(pki, names, expired=False, other_ca=False,
                     not_yet_valid=False):
    """An extra server certificate; `expired` ended yesterday,
    `not_yet_valid` begins tomorrow (what a device whose clock still reads
    1970 makes of every certificate), `other_ca` is signed by a CA that is
    not in the bundle."""
    names = (names,) if isinstance(names, str) else tuple(names)
    ca_dir = os.path.join(pki.dir, "ca")
    if other_ca:
        ca_dir = os.path.join(pki.dir, "other-ca")
        if not os.path.exists(os.path.join(ca_dir, "ca.pem")):
            _make_ca(ca_dir, "Untrusted Test CA", pki.key_type)
    now = datetime.datetime.now(datetime.timezone.utc)
    if expired:
        not_before = now - datetime.timedelta(days=30)
        not_after = now - datetime.timedelta(days=1)
    elif not_yet_valid:
        not_before = now + datetime.timedelta(days=1)
        not_after = now + datetime.timedelta(days=30)
    else:
        not_before = now - datetime.timedelta(hours=1)
        not_after = now + datetime.timedelta(days=30)
    pki.issued += 1
    out_base = os.path.join(pki.dir, f"server-{pki.issued}")
    return _issue(ca_dir, out_base, names, not_before, not_after,
                  pki.key_type)
