#!/bin/sh
# The build scripts/run makes (Release, without tests or benchmarks) has every tool the
# README names. Configures into a scratch folder and lists the targets; builds nothing.
#   release_tools_test.sh SOURCE-DIR
set -u
source=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cmake -S "$source" -B "$T/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTEVALO_BUILD_TESTS=OFF \
  -DTEVALO_BUILD_BENCH=OFF >"$T/configure.log" 2>&1 || { cat "$T/configure.log" >&2; exit 1; }
ninja -C "$T/build" -t targets all >"$T/targets" || exit 1
failures=0
for tool in $(grep -o 'build/release/tools/[A-Za-z/_-]*[A-Za-z_-]' "$source/README.md" | sort -u); do
  target=${tool#build/release/}
  grep -q "^$target:" "$T/targets" || {
    echo "FAIL: the README names $tool, which the Release build does not make" >&2
    failures=$((failures + 1))
  }
done
[ "$failures" = 0 ] && echo "ok"
exit "$failures"
