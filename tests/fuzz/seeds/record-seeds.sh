#!/usr/bin/env bash
# Records seeds from real servers on loopback: a small Xvnc (Tight with and without JPEG,
# ZRLE; millions and thousands of colours) and x11vnc on Xvfb (Zlib), each
# showing a pattern and a photographic image, through velmora-probe --record; make_seeds.py
# turns each recording into handshake, message-loop and codec seeds.
#   tests/fuzz/seeds/record-seeds.sh PROBE CORPUS_DIR
set -euo pipefail
probe=$(realpath "$1")
corpus=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
T=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for FILE-OR-PORT
  for _ in $(seq 100); do
    if [[ $1 =~ ^[0-9]+$ ]]; then nc -z 127.0.0.1 "$1" 2>/dev/null && return 0
    else [ -s "$1" ] && return 0; fi
    sleep 0.1
  done
  echo "record-seeds: $1 did not come up" >&2
  exit 1
}

# What the screens show: a stipple and, over part of it, a photographic image (JPEG's case).
convert -size 40x32 plasma:red-blue -seed 7 "$T/photo.png" 2>/dev/null ||
  convert -size 40x32 gradient:red-blue "$T/photo.png"
paint() {  # paint DISPLAY
  DISPLAY=:$1 xsetroot -mod 5 3 -fg '#ff2010' -bg '#1030c0'
  DISPLAY=:$1 display -window root -geometry +0+0 "$T/photo.png" &
  local viewer=$!
  sleep 1
  kill "$viewer" 2>/dev/null || true
  wait "$viewer" 2>/dev/null || true
}

record() {  # record PORT NAME COLOUR ENCODINGS [PROBE OPTIONS…]
  local port=$1 name=$2 colour=$3 encodings=$4
  shift 4
  "$probe" --host 127.0.0.1 --port "$port" --auth none --seconds 2 --color "$colour" \
    --encodings "$encodings" --record "$T/$name.rfb" "$@" >/dev/null
  python3 "$here/make_seeds.py" recorded "$corpus" "$name" "$T/$name.rfb" "$colour" 1
  echo "recorded $name: $(stat -c %s "$T/$name.rfb") bytes"
}

# Xvnc: Tight and ZRLE (hundreds of colours: Xvnc keeps its own 32-bit format).
port=$(free_port)
Xvnc -displayfd 3 -rfbport "$port" -localhost -interface 127.0.0.1 -nolisten tcp \
  -SecurityTypes None -geometry 64x48 -depth 24 3>"$T/xvnc-display" >"$T/xvnc.log" 2>&1 &
pids+=($!)
wait_for "$T/xvnc-display"
wait_for "$port"
paint "$(cat "$T/xvnc-display")"
record "$port" xvnc-tight-jpeg millions tight --jpeg 5
record "$port" xvnc-tight millions tight --jpeg off
record "$port" xvnc-tight-thousands thousands tight --jpeg off
record "$port" xvnc-zrle millions zrle
record "$port" xvnc-zrle-thousands thousands zrle

# x11vnc on Xvfb: Zlib.
Xvfb -displayfd 3 -screen 0 64x48x24 -nolisten tcp 3>"$T/xvfb-display" >/dev/null 2>&1 &
pids+=($!)
wait_for "$T/xvfb-display"
display=$(cat "$T/xvfb-display")
paint "$display"
port=$(free_port)
x11vnc -display ":$display" -rfbport "$port" -localhost -nopw -forever -quiet -nocursor \
  >"$T/x11vnc.log" 2>&1 &
pids+=($!)
wait_for "$port"
record "$port" x11vnc-zlib millions zlib
record "$port" x11vnc-zlib-thousands thousands zlib
