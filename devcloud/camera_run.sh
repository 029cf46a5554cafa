#!/usr/bin/env bash
# Runs the camera agent, as built, against the development cloud on this
# machine: the cloud on 127.0.0.1:443 answers as the token service built into
# the agent, and the agent runs in a private mount namespace where that name
# resolves to 127.0.0.1 (/etc/hosts), the development CA is the only trusted
# one (the system CA bundle) and, when this host's name has no hyphen,
# /etc/hostname names the demo serial. Nothing of the machine's own files
# changes. Needs root (port 443, the mount namespace). Ctrl-C stops both.
#
#   devcloud/camera_run.sh BUILD_DIR TOKEN_HOST SERIAL
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:?build dir}"
TOKEN_HOST="${2:?token service host}"
SERIAL="${3:-}"
WORK="$BUILD_DIR/devcloud-camera"
PY=/usr/bin/python3
SYSTEM_CA=/etc/ssl/certs/ca-certificates.crt

if [[ $(id -u) -ne 0 ]]; then
    echo "run: the camera agent against the development cloud needs root (port 443, a mount namespace)" >&2
    exit 1
fi
CLOUD_PID=""
cleanup() {
    [[ -n "$CLOUD_PID" ]] && kill "$CLOUD_PID" 2>/dev/null && wait "$CLOUD_PID" 2>/dev/null
    return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -rf "$WORK"
mkdir -p "$WORK"
ROOT="$ROOT" $PY - "$WORK/pki" "$TOKEN_HOST" <<'PYEOF'
import os, shutil, sys
sys.path.insert(0, os.path.join(os.environ["ROOT"], "tests", "peer"))
from pki import make_pki
pki = make_pki(sys.argv[1], names=(sys.argv[2],))
for name in ("ca_bundle", "server_cert", "server_key"):
    shutil.copyfile(getattr(pki, name), os.path.join(sys.argv[1], name + ".pem"))
PYEOF
{ cat /etc/hosts; echo "127.0.0.1 $TOKEN_HOST"; } >"$WORK/hosts"
[[ -n "$SERIAL" ]] && echo "dev-$SERIAL" >"$WORK/hostname"

$PY -u "$ROOT/devcloud/dev_cloud.py" --cert "$WORK/pki/server_cert.pem" --key "$WORK/pki/server_key.pem" \
    --port 443 --host-name "$TOKEN_HOST" >"$WORK/cloud.log" 2>&1 &
CLOUD_PID=$!
for _ in $(seq 100); do
    grep -q READY "$WORK/cloud.log" && break
    kill -0 "$CLOUD_PID" 2>/dev/null || break
    sleep 0.1
done
grep -q READY "$WORK/cloud.log" || {
    echo "run: the development cloud did not start (its log, $WORK/cloud.log, ends with):" >&2
    tail -3 "$WORK/cloud.log" >&2
    exit 1
}
echo "==> the development cloud answers as $TOKEN_HOST on 127.0.0.1:443 (its log: $WORK/cloud.log;"
echo "    the ports it opens for the camera's forwards are in its FORWARD lines)"
unshare --mount --propagation private sh -c '
    mount --bind "$1/hosts" /etc/hosts
    mount --bind "$1/pki/ca_bundle.pem" "$2"
    [ -f "$1/hostname" ] && mount --bind "$1/hostname" /etc/hostname
    exec "$3"' sh "$WORK" "$SYSTEM_CA" "$BUILD_DIR/pontra-agent" || status=$?
exit "${status:-0}"
