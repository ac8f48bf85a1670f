#!/usr/bin/env bash
# Runs Halyx desktop against the local stand-in service, so that signing in
# and receiving notifications work without the real service:
#   1. installs the Debian packages that are missing,
#   2. builds and starts the stand-in service on https://localhost:PORT/
#      (it creates a development CA and a server certificate on first run),
#   3. builds a development build of the app for that origin which trusts
#      those certificates (and only that build does),
#   4. starts the app with every file of its own under build/dev/: its data,
#      configuration (the start-at-sign-in entry too), cache and state, so a
#      development run never touches a real installation's files.
# The stand-in keeps its accounts and sessions in build/dev/standin/, so the
# sign-in survives a restart of this script.
# Sign in on the page the app shows, then press "Send a test notification".
# Batches can also be sent from a shell:
#   curl --cacert build/dev/standin/trust.pem -d '{"audience":"acct-dev-user","unreadCount":1,
#        "notifications":[{"id":"x1","title":"Hello","href":"/portal/x1"}]}' \
#        https://localhost:PORT/control/batch
#
#   scripts/run.sh [PORT] [APP ARGUMENTS...]     (PORT defaults to 8443)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
port=8443
if [ "$#" -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  port=$1
  shift
fi
build="$root/build/dev"
certs="$build/standin"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF \
  -DHALYX_DESKTOP_URL="https://localhost:$port/" >/dev/null
make -C "$build" -j3 halyx-standin

"$build/tools/halyx-standin" --dir "$certs" --port "$port" &
standin_pid=$!
trap 'kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -f "$certs/trust.pem" ] && break
  kill -0 "$standin_pid" 2>/dev/null || { echo "the stand-in service did not start" >&2; exit 1; }
  sleep 0.1
done

cmake -S "$root" -B "$build" -DHALYX_DEV_CA_FILE="$certs/trust.pem" >/dev/null
make -C "$build" -j3 halyx-desktop

# The development run keeps its files apart from a real installation's: an
# autostart entry written here starts nothing at the next sign-in. The first
# sign-in of an account opens the introduction.
mkdir -p "$build/data" "$build/config" "$build/cache" "$build/state"
XDG_DATA_HOME="$build/data" XDG_CONFIG_HOME="$build/config" XDG_CACHE_HOME="$build/cache" \
  XDG_STATE_HOME="$build/state" "$build/halyx-desktop" "$@"
