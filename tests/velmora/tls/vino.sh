#!/bin/sh
# vino (RFB 3.7; type 18 only, with require-encryption) on a fresh Xvfb, on port $1 (5000 to
# 50000: vino takes no other), with
# authentication "none" or "vnc" ($2) and for "vnc" the password $3. Prints "listening" when
# it accepts connections and runs until terminated. vino also listens on every address:
# run it only inside a network namespace of its own.
set -u
port=$1
method=$2
password=${3:-}
dir=$(mktemp -d)
xvfb=
bus=
vino=
cleanup() {
    [ -n "$vino" ] && kill "$vino" 2>/dev/null
    [ -n "$bus" ] && kill "$bus" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait
    rm -rf "$dir"
}
trap 'cleanup; exit 0' TERM INT
fail() { echo "problem: $*"; cleanup; exit 1; }
. "$(dirname "$0")/../../../scripts/peer-ready.sh"
# Asks the kernel, not the server: a probing connection can stall a server that is starting.
listening() { ss -Hltn "sport = :$port" | grep -q .; }

[ -x /usr/libexec/vino-server ] || fail "vino is not installed"
export HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run"
export GSETTINGS_BACKEND=keyfile
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
gsettings set org.gnome.Vino prompt-enabled false &&
gsettings set org.gnome.Vino require-encryption true &&
gsettings set org.gnome.Vino use-alternative-port true &&
gsettings set org.gnome.Vino alternative-port "$port" &&
gsettings set org.gnome.Vino authentication-methods "['$method']" || fail "gsettings failed"
if [ "$method" = vnc ]; then
    gsettings set org.gnome.Vino vnc-password "$(printf %s "$password" | base64)"
fi

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
peer_wait Xvfb "$xvfb" "$dir/xvfb.log" test -s "$dir/display" || fail "Xvfb did not start"
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$dir/bus" 4>"$dir/bus.pid" ||
    fail "no session bus"
bus=$(cat "$dir/bus.pid")
NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=$(cat "$dir/bus") DISPLAY=":$(cat "$dir/display")" \
    /usr/libexec/vino-server >"$dir/vino.log" 2>&1 &
vino=$!
peer_wait vino-server "$vino" "$dir/vino.log" listening || fail "vino did not listen"
echo listening
wait
