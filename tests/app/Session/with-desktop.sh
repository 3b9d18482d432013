#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb, 1280 × 800) with the openbox window manager,
# for tests that drive windows as a user would (xdotool). HOME, XDG_RUNTIME_DIR and the X
# server's display file live in a fresh temporary folder; the server and the window manager
# are stopped by their process IDs when the command ends.
# Exits with the command's status, or 1 naming the cause when the set-up fails.
# Usage: with-desktop.sh <command> [arguments…]
set -u

fail() { echo "with-desktop.sh: $*" >&2; exit 1; }

[ $# -ge 1 ] || fail "usage: with-desktop.sh <command> [arguments…]"
for tool in Xvfb openbox xprop xdotool; do
  command -v $tool >/dev/null || fail "$tool is missing (packages xvfb, openbox, x11-utils, xdotool)"
done

folder=$(mktemp -d) || fail "mktemp failed"
xvfb=
wm=
cleanup() {
  [ -n "$wm" ] && { kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null; }
  [ -n "$xvfb" ] && { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }
  rm -rf "$folder"
}
trap cleanup EXIT

mkdir -m 700 "$folder/run" "$folder/home"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$folder/display" \
  >"$folder/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$folder/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$folder/xvfb.log" >&2; fail "Xvfb exited at start"; }
  sleep 0.05
done
[ -s "$folder/display" ] || fail "Xvfb gave no display within 10 s"
export DISPLAY=":$(head -n1 "$folder/display")"
export HOME="$folder/home" XDG_RUNTIME_DIR="$folder/run" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

openbox >"$folder/openbox.log" 2>&1 &
wm=$!
# A running window manager announces itself on the root window.
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm" 2>/dev/null || { cat "$folder/openbox.log" >&2; fail "openbox exited at start"; }
  sleep 0.05
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
  fail "openbox did not start within 10 s"

"$@"
status=$?
exit $status
