#!/usr/bin/env bash
# Tries the proxy with no game account: starts the project's fake game
# server (tests/fakes/fake_game_server.py) on 127.0.0.1 over TLS with a
# throw-away certificate authority, then builds and starts the proxy against
# it (tools/run.sh). Log in through the proxy with the name "tester" and the
# password "secret". Extra arguments go to the proxy; TARNWICK_PORT and the
# other settings of the README apply as usual.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
fake_pid=""
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The fake speaks TLS because the proxy sends a login password only over
# TLS; the proxy trusts the throw-away authority through SSL_CERT_FILE.
quiet() { "$@" >/dev/null 2>&1; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj /CN=try-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
quiet openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/server.ext"
quiet openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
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
TARNWICK_SERVER="https://127.0.0.1:$port" SSL_CERT_FILE="$work/ca.pem" tools/run.sh "$@"
