#!/usr/bin/env bash
# Runs the whole system on this machine: the development cloud with its own
# throwaway CA, a sample web site and a sample TCP echo service as the
# device's forwards, and the command-line agent provisioning itself against
# the cloud with full certificate checks. Shows a request answered through
# the tunnel, then keeps running until Ctrl-C.
#
#   devcloud/demo.sh BUILD_DIR [--check]
# --check: fetch a page and a 10 MB file through the tunnel, verify them, stop.
set -euo pipefail

export ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:?build dir}"
CHECK="${2:-}"
WORK="$BUILD_DIR/devcloud"
PY=/usr/bin/python3
SERIAL="${DEMO_SERIAL:-DEMO00C0FFEE}"
WEB_PORT="${DEMO_WEB_PORT:-18080}"
ECHO_PORT="${DEMO_ECHO_PORT:-19000}"
PIDS=()

# Bold only on a terminal: a log file or a pipe gets the plain text.
if [[ -t 1 ]]; then
    say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
else
    say() { printf '==> %s\n' "$*"; }
fi

# Exits at once, in one line, when 127.0.0.1:$1 cannot be listened on (what
# for: $2; $3, when given, the variable that picks another port), naming the
# process that holds it when ss can tell.
need_port() {
    local port="$1" what="$2" other="${3:+ or set $3 to another port}" why holder
    why="$($PY - "$port" <<'PYEOF'
import errno, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError as e:
    print("in-use" if e.errno == errno.EADDRINUSE else
          "denied" if e.errno == errno.EACCES else e.strerror)
PYEOF
)"
    [[ -z "$why" ]] && return 0
    case "$why" in
        in-use)
            holder="$(ss -Hltnp "sport = :$port" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' |
                      head -1 | sed 's/users:(("\([^"]*\)",pid=\([0-9]*\)/\1 (pid \2)/' || true)"
            if [[ -n "$holder" ]]; then
                echo "demo: port $port ($what) is taken by $holder: stop it (kill ${holder##*pid }$other, then run the demo again" >&2
            else
                echo "demo: port $port ($what) is taken: 'ss -ltnp sport = :$port' shows what listens there; stop it$other, then run the demo again" >&2
            fi ;;
        denied)
            echo "demo: port $port ($what) needs root: run the demo as root (or with sudo)" >&2 ;;
        *)
            echo "demo: cannot listen on 127.0.0.1:$port ($what): $why" >&2 ;;
    esac
    exit 1
}

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

need_port 443 "the development cloud"
need_port "$WEB_PORT" "the sample web site" DEMO_WEB_PORT
need_port "$ECHO_PORT" "the sample echo service" DEMO_ECHO_PORT

mkdir -p "$WORK/site"
rm -f "$WORK/cloud.log" "$WORK/agent.log"

say "making a throwaway CA and a certificate for localhost in $WORK/pki"
$PY - "$WORK/pki" <<'PYEOF'
import os, sys
sys.path.insert(0, os.path.join(os.environ.get("ROOT", "."), "tests", "peer"))
from pki import make_pki
pki = make_pki(sys.argv[1])
for name in ("ca_bundle", "server_cert", "server_key"):
    os.symlink(getattr(pki, name), os.path.join(sys.argv[1], name + ".pem")) \
        if not os.path.exists(os.path.join(sys.argv[1], name + ".pem")) else None
PYEOF

say "sample services: a web site on 127.0.0.1:$WEB_PORT, a TCP echo on 127.0.0.1:$ECHO_PORT"
cat > "$WORK/site/index.html" <<'HTML'
<!doctype html><title>camera</title><h1>Hello from behind the tunnel</h1>
HTML
head -c 10485760 /dev/urandom > "$WORK/site/big.bin"
$PY -m http.server "$WEB_PORT" --bind 127.0.0.1 --directory "$WORK/site" >/dev/null 2>&1 &
PIDS+=($!)
$PY "$ROOT/devcloud/echo_server.py" 127.0.0.1 "$ECHO_PORT" &
PIDS+=($!)

say "starting the development cloud on 127.0.0.1:443 (log: $WORK/cloud.log)"
$PY -u "$ROOT/devcloud/dev_cloud.py" --cert "$WORK/pki/server_cert.pem" \
    --key "$WORK/pki/server_key.pem" --port 443 --host-name localhost >"$WORK/cloud.log" 2>&1 &
CLOUD_PID=$!
PIDS+=($CLOUD_PID)
for _ in $(seq 100); do
    grep -q READY "$WORK/cloud.log" && break
    kill -0 "$CLOUD_PID" 2>/dev/null || break
    sleep 0.1
done
grep -q READY "$WORK/cloud.log" || {
    echo "demo: the development cloud did not start (its log, $WORK/cloud.log, ends with):" >&2
    tail -3 "$WORK/cloud.log" >&2
    exit 1
}

say "starting the agent: serial $SERIAL, forwards web (http) and echo (tcp), trusting only the development CA"
SSL_CERT_FILE="$WORK/pki/ca_bundle.pem" SSL_CERT_DIR="$WORK/pki" QEL_API_HOST=localhost \
    "$BUILD_DIR/pontra-agent-cli" --serial "$SERIAL" \
    -f "web:http:127.0.0.1:$WEB_PORT" -f "echo:tcp:127.0.0.1:$ECHO_PORT" >"$WORK/agent.log" 2>&1 &
PIDS+=($!)

port_of() {
    for _ in $(seq 200); do
        local line
        line="$(grep "^FORWARD $SERIAL $1 " "$WORK/cloud.log" | tail -1 || true)"
        if [[ -n "$line" ]]; then echo "${line##*:}"; return 0; fi
        sleep 0.1
    done
    echo "no port for forward $1; cloud log:" >&2; cat "$WORK/cloud.log" >&2
    echo "agent log:" >&2; cat "$WORK/agent.log" >&2
    return 1
}
WEB="$(port_of web)"
ECHO="$(port_of echo)"

say "the device's web site answers through the tunnel at http://127.0.0.1:$WEB/"
curl -sS --max-time 10 "http://127.0.0.1:$WEB/"

if [[ "$CHECK" == "--check" ]]; then
    got="$(curl -sS --max-time 60 "http://127.0.0.1:$WEB/big.bin" | sha256sum | cut -d' ' -f1)"
    want="$(sha256sum "$WORK/site/big.bin" | cut -d' ' -f1)"
    echo "10 MB file through the tunnel: sha256 $got"
    [[ "$got" == "$want" ]] || { echo "checksum mismatch (want $want)"; exit 1; }
    reply="$(printf 'ping through the tunnel\n' | $PY "$ROOT/devcloud/echo_client.py" 127.0.0.1 "$ECHO")"
    [[ "$reply" == "ping through the tunnel" ]] || { echo "echo mismatch: $reply"; exit 1; }
    echo "echo through the tunnel: $reply"
    say "check passed"
    exit 0
fi

cat <<EOF2

Everything runs on this machine. Try:
  curl http://127.0.0.1:$WEB/               the device's web site, through the tunnel
  curl -o /dev/null http://127.0.0.1:$WEB/big.bin   a 10 MB download
  nc 127.0.0.1 $ECHO                        the device's echo service
Logs: $WORK/cloud.log (the cloud: connects, clients, bytes), $WORK/agent.log (the agent).
Press Ctrl-C to stop everything.
EOF2
tail -f "$WORK/cloud.log" &
PIDS+=($!)
wait "${PIDS[2]}"
