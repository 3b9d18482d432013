#!/bin/sh
# scripts/run reads the address before it builds anything: an IPv6 address in brackets, with
# or without a port, is taken; a bad address is refused at once with exit status 2. Without
# a display every accepted address ends at the display check (status 1), so nothing here
# builds or connects.
#   run_address_test.sh PATH-TO-SCRIPTS-RUN
set -u
run=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0
check() {  # expected-status expected-fragment address
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY "$run" "$3" >"$T/out" 2>&1 || status=$?
  if [ "$status" != "$1" ] || ! grep -qF -- "$2" "$T/out"; then
    echo "FAIL: $3: status $status, wanted $1 and \"$2\" in: $(cat "$T/out")" >&2
    failures=$((failures + 1))
  fi
}
for good in 'vnc://[::1]:5901' 'vnc://[::1]' 'vnc://ann@[fe80::1]:5902/' 'vnc://127.0.0.1:5900' \
            'vnc://desk.local'; do
  check 1 "no graphical display" "$good"
done
check 2 "an IPv6 address goes in brackets" 'vnc://::1:5901'
check 2 "not a number" 'vnc://[::1]:59o1'
check 2 "not 1-65535" 'vnc://[::1]:70000'
check 2 "not 1-65535" 'vnc://host:0'
check 2 "no host" 'vnc://:5901'
check 2 "no host" 'vnc://[]:5901'
[ "$failures" = 0 ] && echo "ok"
exit "$failures"
