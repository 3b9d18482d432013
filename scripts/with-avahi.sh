#!/usr/bin/env bash
# Runs a command beside a private avahi-daemon: in a network and mount namespace of its own
# (only the loopback interface, up, with multicast), on a private system bus, so nothing is
# ever announced on or asked of the host's network. Needs root. The daemon calls itself
# "tvtest-host", serves IPv4 on lo only and publishes no workstation record.
#
# The command sees DBUS_SYSTEM_BUS_ADDRESS (for avahi-publish and the client library) and
# TEVALO_AVAHI_CONFIG (the daemon's configuration, to start it again after a stop with
# "avahi-daemon -k"). With --two-interfaces the daemon also serves a veth interface "tv0"
# (192.0.2.10/24, its peer "tv1" has no address), so that every local service is seen on
# two interfaces. Exits with the command's status, or 1 naming the cause when the sandbox
# or the daemon cannot be set up.
# Usage: scripts/with-avahi.sh [--two-interfaces] <command> [arguments…]
set -u

fail() { echo "with-avahi.sh: $*" >&2; exit 1; }
. "$(dirname "$0")/peer-ready.sh"

if [ "${1:-}" = "--two-interfaces" ]; then
  export TEVALO_AVAHI_TWO_INTERFACES=1
  shift
fi
[ $# -ge 1 ] || fail "usage: with-avahi.sh [--two-interfaces] <command> [arguments…]"

if [ "${TEVALO_AVAHI_SANDBOX:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root for a private network and mount namespace"
  command -v unshare >/dev/null || fail "unshare (util-linux) is missing"
  export TEVALO_AVAHI_SANDBOX=1
  exec unshare -n -m --propagation private "$0" "$@"
fi

for tool in ip dbus-daemon avahi-daemon avahi-publish; do
  command -v $tool >/dev/null || fail "$tool is missing (packages iproute2, dbus-daemon, avahi-daemon, avahi-utils)"
done

ip link set lo up || fail "cannot bring lo up"
ip link set lo multicast on || fail "cannot switch multicast on for lo"
interfaces=lo
if [ "${TEVALO_AVAHI_TWO_INTERFACES:-}" = 1 ]; then
  ip link add tv0 type veth peer name tv1 || fail "cannot make the veth pair tv0/tv1"
  ip link set tv0 up && ip link set tv1 up || fail "cannot bring tv0/tv1 up"
  ip addr add 192.0.2.10/24 dev tv0 || fail "cannot give tv0 its address"
  interfaces=lo,tv0
fi
mkdir -p /run/avahi-daemon || fail "cannot create /run/avahi-daemon"
mount -t tmpfs tmpfs /run/avahi-daemon || fail "cannot mount tmpfs on /run/avahi-daemon"
# X servers started in here have sockets of their own: the abstract ones belong to this
# network namespace, so their display numbers may be those of servers outside, whose socket
# files would otherwise be replaced (and removed at the end) by ours.
mkdir -p /tmp/.X11-unix || fail "cannot create /tmp/.X11-unix"
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || fail "cannot mount tmpfs on /tmp/.X11-unix"

folder=$(mktemp -d) || fail "mktemp failed"
bus=
cleanup() {
  avahi-daemon -k 2>/dev/null
  for _ in $(seq 50); do [ -e /run/avahi-daemon/pid ] || break; sleep 0.1; done
  [ -n "$bus" ] && { kill "$bus" 2>/dev/null; wait "$bus" 2>/dev/null; }
  rm -rf "$folder"
}
trap cleanup EXIT

cat >"$folder/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$folder/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
CONF
cat >"$folder/avahi.conf" <<CONF
[server]
host-name=tvtest-host
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interfaces
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
[reflector]
[rlimits]
CONF

dbus-daemon --config-file="$folder/bus.conf" --nofork --nopidfile >"$folder/bus.log" 2>&1 &
bus=$!
peer_wait "dbus-daemon (socket $folder/system_bus_socket)" "$bus" "$folder/bus.log" \
  test -S "$folder/system_bus_socket" || fail "the private system bus did not start"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$folder/system_bus_socket
export TEVALO_AVAHI_CONFIG=$folder/avahi.conf

# In the foreground, so that its log is ours; it serves once it says so (its host name
# probed and announced). "avahi-daemon -k" still stops it.
avahi-daemon -f "$folder/avahi.conf" --no-drop-root --no-chroot --no-rlimits \
  >"$folder/avahi.log" 2>&1 &
avahi=$!
peer_wait avahi-daemon "$avahi" "$folder/avahi.log" \
  grep -q 'Server startup complete' "$folder/avahi.log" || fail "avahi-daemon did not start"

"$@"
