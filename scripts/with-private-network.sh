#!/usr/bin/env bash
# Runs a command in a network namespace of its own: nothing but a loopback interface, which
# starts down, and no routes; the command may change links and routes freely (as root)
# without touching the host's network. Exits with the command's status, or 1 naming the
# cause when the namespace cannot be made.
# Usage: scripts/with-private-network.sh <command> [arguments…]
set -u

fail() { echo "with-private-network.sh: $*" >&2; exit 1; }

[ $# -ge 1 ] || fail "usage: with-private-network.sh <command> [arguments…]"
if [ "${TEVALO_PRIVATE_NETWORK:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root for a private network namespace"
  command -v unshare >/dev/null || fail "unshare (util-linux) is missing"
  command -v ip >/dev/null || fail "ip (iproute2) is missing"
  export TEVALO_PRIVATE_NETWORK=1
  exec unshare -n "$0" "$@"
fi
exec "$@"
