#!/usr/bin/env bash
# Runs a command in a private D-Bus session beside its own gnome-keyring (the Secret
# Service), unlocked with a throwaway password, with HOME and the XDG folders in a fresh
# temporary folder, so the user's keyring is never touched. With --no-service the session
# has no Secret Service at all (no service files: activation fails), for testing that case.
# Exits with the command's status, or 1 naming the cause when the set-up fails.
# Usage: scripts/with-keyring.sh [--no-service] <command> [arguments…]
set -u

fail() { echo "with-keyring.sh: $*" >&2; exit 1; }
. "$(dirname "$0")/peer-ready.sh"

if [ "${TEVALO_KEYRING_SESSION:-}" = 1 ]; then
  # Inside the private session.
  if [ "$TEVALO_KEYRING_MODE" = none ]; then
    "$@"
    exit $?
  fi
  printf 'tevalo-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$TEVALO_KEYRING_FOLDER/keyring.log" 2>&1 &
  keyring=$!
  trap 'kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null' EXIT
  # Ready once it owns its bus name (else D-Bus activation could start a second keyring).
  owns_secrets() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
  }
  peer_wait "gnome-keyring-daemon (bus name org.freedesktop.secrets)" "$keyring" \
    "$TEVALO_KEYRING_FOLDER/keyring.log" owns_secrets || fail "the keyring did not start"
  "$@"
  exit $?
fi

mode=keyring
if [ "${1:-}" = "--no-service" ]; then
  mode=none
  shift
fi
[ $# -ge 1 ] || fail "usage: with-keyring.sh [--no-service] <command> [arguments…]"
command -v dbus-run-session >/dev/null || fail "dbus-run-session is missing (package dbus-bin)"
command -v dbus-send >/dev/null || fail "dbus-send is missing (package dbus-bin)"
if [ $mode = keyring ]; then
  command -v gnome-keyring-daemon >/dev/null || fail "gnome-keyring-daemon is missing (package gnome-keyring)"
fi

folder=$(mktemp -d) || fail "mktemp failed"
trap 'rm -rf "$folder"' EXIT
mkdir -p -m 700 "$folder/run" "$folder/home" || fail "cannot create the session's folders"
export HOME=$folder/home XDG_RUNTIME_DIR=$folder/run
export XDG_DATA_HOME=$folder/home/.local/share XDG_CONFIG_HOME=$folder/home/.config
export XDG_CACHE_HOME=$folder/home/.cache XDG_STATE_HOME=$folder/home/.local/state
export TEVALO_KEYRING_SESSION=1 TEVALO_KEYRING_MODE=$mode TEVALO_KEYRING_FOLDER=$folder
unset DISPLAY WAYLAND_DISPLAY

config=()
if [ $mode = none ]; then
  cat >"$folder/session.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  config=(--config-file="$folder/session.conf")
fi

dbus-run-session "${config[@]}" -- "$0" "$@"
