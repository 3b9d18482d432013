# Sourced (POSIX sh) by the scripts that start peers for tests: with-keyring.sh,
# with-avahi.sh, with-journald.sh, bench, tests/…/*.sh. Each peer is waited for by its own
# sign of readiness (a socket, a file, a bus name, a log line) within one limit, generous
# because a loaded two-core machine starts many at once: the same 60 s as kPeerReadyLimit in
# tests/support/PeerReadyLimit.h. A peer that misses it is reported with its log.
#
#   peer_wait NAME PID LOG CHECK [ARGUMENTS…]
#     Runs CHECK until it succeeds. Fails (status 1, after printing why and the last lines
#     of LOG to stderr) when process PID ends first or the limit passes. PID and LOG may be
#     empty.
#   peer_log LOG
#     Prints the last lines of LOG, marked, for a failure message.

peer_limit=60

peer_log() {
  [ -n "$1" ] || return 0
  if [ -s "$1" ]; then
    echo "--- last lines of $1:"
    tail -n 40 "$1" | sed 's/^/  | /'
  else
    echo "--- $1 is empty or missing"
  fi
}

peer_wait() {
  _peer_name=$1 _peer_pid=$2 _peer_log=$3
  shift 3
  _peer_deadline=$(( $(date +%s) + peer_limit ))
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    if [ -n "$_peer_pid" ] && ! kill -0 "$_peer_pid" 2>/dev/null; then
      "$@" >/dev/null 2>&1 && return 0  # it may have got ready just before it ended
      wait "$_peer_pid" 2>/dev/null && _peer_status=0 || _peer_status=$?
      _peer_why="$_peer_name ended (status $_peer_status) before it was ready"
      break
    fi
    if [ "$(date +%s)" -ge "$_peer_deadline" ]; then
      _peer_why="$_peer_name was not ready within $peer_limit s"
      break
    fi
    sleep 0.1
  done
  { echo "$_peer_why"; peer_log "$_peer_log"; } >&2
  return 1
}
