#!/bin/sh
# velmora-probe between two private network namespaces joined by a veth pair (never on the
# host's network): its Wake-on-LAN packets reach the other side, a malformed address sends
# nothing, and the server's hardware address is reported once connected.
#   probe_in_netns.sh PATH-TO-VELMORA-PROBE
set -eu
probe=$1
id=$$
A=tvA$id
B=tvB$id
T=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del $A 2>/dev/null || true
  ip netns del $B 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/../../../scripts/peer-ready.sh"

ip netns add $A
ip netns add $B
ip link add vA$id type veth peer name vB$id
ip link set vA$id netns $A
ip link set vB$id netns $B
ip -n $A link set lo up
ip -n $B link set lo up
ip -n $A addr add 192.0.2.1/24 dev vA$id
ip -n $B addr add 192.0.2.2/24 dev vB$id
ip -n $A link set vA$id up
ip -n $B link set vB$id up
ip -n $A route add default dev vA$id
mac=$(ip -n $B -br link show vB$id | awk '{print $3}' | tr -d ':')

# In B: an RFB greeting on port 5900, and a UDP listener on port 9 that counts magic packets.
ip netns exec $B python3 -c '
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.2", 5900)); s.listen(4)
open("'"$T"'/tcp-ready", "w").close()
def serve(c):
    c.sendall(b"RFB 003.008\n")
    while c.recv(4096): pass
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
' &
pids="$pids $!"
ip netns exec $B python3 -c '
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", 9)); u.settimeout(60)
open("'"$T"'/udp-ready", "w").close()
want = b"\xff" * 6 + bytes.fromhex("021122334455") * 16
good = bad = 0
try:
    while True:
        p = u.recv(2048)
        if p == b"done": break
        if p == want: good += 1
        else: bad += 1
except socket.timeout:
    pass
open("'"$T"'/udp", "w").write("%d %d\n" % (good, bad))
' &
udp=$!
pids="$pids $udp"
peer_wait "the RFB greeter in $B" "" "" test -e "$T/tcp-ready" &&
  peer_wait "the magic packet counter in $B" "$udp" "" test -e "$T/udp-ready" ||
  fail "the servers in $B did not start"

# A five-byte address is refused before anything is sent.
if ip netns exec $A "$probe" --host 192.0.2.2 --port 5900 --seconds 1 --mac 02:11:22:33:44 \
     > "$T/short" 2>&1; then
  fail "a five-byte address was accepted"
fi

# The greeting alone never connects the session: the probe ends at its deadline with 1.
status=0
ip netns exec $A "$probe" --host 192.0.2.2 --port 5900 --connect-seconds 1 --mac 02:11:22:33:44:55 \
  > "$T/out" 2> "$T/err" || status=$?
[ "$status" = 1 ] && grep -q "never got connected" "$T/err" ||
  fail "the probe did not end at its deadline (status $status): $(cat "$T/out" "$T/err")"
grep -qx "mac $mac" "$T/out" || fail "no 'mac $mac' line in: $(cat "$T/out")"

# The same path carries our "done" after the probe's packets: the counter stops there.
ip netns exec $A python3 -c '
import socket
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"done", ("192.0.2.2", 9))
' || fail "could not tell the counter in $B to stop"
wait $udp || true
[ "$(cat "$T/udp")" = "5 0" ] || fail "magic packets (good bad): $(cat "$T/udp")"
echo "ok: mac $mac, 5 magic packets"
