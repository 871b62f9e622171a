#!/usr/bin/env bash
# Tries the proxy with no game account: starts the project's fake game
# server (tests/fakes/fake_game_server.py) on 127.0.0.1 over TLS with a
# throw-away certificate authority, then builds and starts the proxy against
# it (tools/run.sh). Log in through the proxy with the name "tester" and the
# password "secret".
#
#   tools/try-fake-server.sh [--keep] [arguments of the proxy]
#
# The try-out has a throw-away folder of its own, printed at start: the
# program tree (scripts, text logs, data files) and TARNWICK_DIRECTORY (the
# fake character's state, page-load and chat logs). The player's own folder
# is not touched. The folder is removed at the end unless --keep is given.
# TARNWICK_PORT and the other settings of the README apply as usual.
set -euo pipefail
cd "$(dirname "$0")/.."
keep=0
if [ "${1:-}" = "--keep" ]; then
  keep=1
  shift
fi

tools/install-deps.sh try
for tool in python3 openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "The try-out needs $tool, which is not found: install the Debian package $tool and start again." >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-try-XXXXXX")
fake_pid=""
proxy_pid=""
cleanup() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then
    echo "The try-out's folder is kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh tree of its own: the layout takes over nothing of the build tree.
mkdir -p "$work/data/Resources/scripts-default"
echo "The try-out's folder, removed at the end (--keep keeps it): $work"
echo "  program, scripts and text logs: $work/data/Resources"
echo "  state, page-load and chat logs: $work/data"

# Runs a step with its output kept aside; shows it when the step fails.
step() {
  if ! "$@" >"$work/step.log" 2>&1; then
    echo "The try-out could not run: $*" >&2
    cat "$work/step.log" >&2
    exit 1
  fi
}

# The fake speaks TLS because the proxy sends a login password only over
# TLS; the proxy trusts the throw-away authority through SSL_CERT_FILE.
step openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj /CN=try-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
step openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/server.ext"
step openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -out "$work/server.pem" -extfile "$work/server.ext"

python3 tests/fakes/fake_game_server.py --tls "$work/server.pem" "$work/server.key" >"$work/fake.out" &
fake_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/fake.out")
  [ -n "$port" ] && break
  kill -0 "$fake_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "the fake game server did not start" >&2; exit 1; }

echo "Fake game server on https://127.0.0.1:$port (log in as \"tester\" with the password \"secret\")"
TARNWICK_DIRECTORY="$work/data" TARNWICK_SERVER="https://127.0.0.1:$port" SSL_CERT_FILE="$work/ca.pem" \
  tools/run.sh "$@" &
proxy_pid=$!
status=0
wait "$proxy_pid" || status=$?
proxy_pid=""
exit "$status"
