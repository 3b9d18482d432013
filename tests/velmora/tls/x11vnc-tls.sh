#!/bin/sh
# x11vnc with anonymous TLS (security type 18, "-ssl TMP") on a fresh Xvfb, listening on
# 127.0.0.1:$1. Prints "listening" when it accepts connections and runs until terminated.
# x11vnc's own OpenSSL needs security level 0 for the anonymous suites: it gets it from a
# private configuration file.
set -u
port=$1
dir=$(mktemp -d)
xvfb=
x11vnc=
cleanup() {
    [ -n "$x11vnc" ] && kill "$x11vnc" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait
    rm -rf "$dir"
}
trap 'cleanup; exit 0' TERM INT
fail() { echo "problem: $*"; cleanup; exit 1; }
. "$(dirname "$0")/../../../scripts/peer-ready.sh"
# Asks the kernel, not the server: a probing connection can stall a server that is starting.
listening() { ss -Hltn "sport = :$port" | grep -q .; }

command -v x11vnc >/dev/null || fail "x11vnc is not installed"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
peer_wait Xvfb "$xvfb" "$dir/xvfb.log" test -s "$dir/display" || fail "Xvfb did not start"
cat > "$dir/level0.cnf" <<'CNF'
openssl_conf = a
[a]
ssl_conf = b
[b]
system_default = c
[c]
MinProtocol = TLSv1
CipherString = DEFAULT:@SECLEVEL=0
CNF
OPENSSL_CONF="$dir/level0.cnf" x11vnc -display ":$(cat "$dir/display")" -rfbport "$port" \
    -localhost -ssl TMP -nopw -forever -quiet >"$dir/x11vnc.log" 2>&1 &
x11vnc=$!
# It announces its port once its temporary certificate is made and it serves.
ready() { grep -q '^PORT=' "$dir/x11vnc.log" && listening; }
peer_wait x11vnc "$x11vnc" "$dir/x11vnc.log" ready || fail "x11vnc did not listen"
echo listening
wait
