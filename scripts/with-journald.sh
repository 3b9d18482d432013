#!/usr/bin/env bash
# Runs a command beside a private systemd-journald: in its own mount namespace, with tmpfs
# over journald's socket and journal folders, so the host's log is neither read nor written.
# Needs root (for unshare and the mounts). Exits with the command's status, or 1 naming the
# cause when the sandbox or journald cannot be set up.
# Usage: scripts/with-journald.sh <command> [arguments…]
set -u

fail() { echo "with-journald.sh: $*" >&2; exit 1; }
. "$(dirname "$0")/peer-ready.sh"

[ $# -ge 1 ] || fail "usage: with-journald.sh <command> [arguments…]"

if [ "${TEVALO_JOURNALD_SANDBOX:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root for a private mount namespace"
  command -v unshare >/dev/null || fail "unshare (util-linux) is missing"
  export TEVALO_JOURNALD_SANDBOX=1
  exec unshare -m --propagation private "$0" "$@"
fi

journald=/lib/systemd/systemd-journald
[ -x "$journald" ] || fail "$journald is missing (package systemd)"
mkdir -p /run/systemd /run/log /var/log/journal || fail "cannot create journald's folders"
for folder in /run/systemd /run/log /var/log/journal; do
  mount -t tmpfs tmpfs "$folder" || fail "cannot mount tmpfs on $folder"
done

log=$(mktemp) || fail "mktemp failed"
"$journald" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$log"' EXIT

socket=/run/systemd/journal/socket
peer_wait "systemd-journald (socket $socket)" "$pid" "$log" test -S "$socket" ||
  fail "journald did not start"

"$@"
