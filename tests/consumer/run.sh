#!/usr/bin/env bash
# Vantrel as another project's dependency, three ways: installed to a temporary prefix and
# found with find_package, found with pkg-config, and built from source with add_subdirectory
# (GoogleTest switched off for find_package, so the subproject must never ask for it, and
# nothing but the two libraries may be built). Each program downloads a body from the
# project's test server, and its bytes on disk are checked.
#
#   tests/consumer/run.sh BUILD_DIR     (an already built tree of this source)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$src/tests/consumer
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-consumer-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "consumer: FAILED: $*" >&2; exit 1; }
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
version=$(sed -n 's/^project(Vantrel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"

# The test server, on a free loopback port.
python3 -B "$src/tests/servers/testserver.py" --port 0 > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/server.out")
[ -n "$port" ] || fail "the test server did not start: $(cat "$work/server.out")"
size=300001 seed=41
url="http://127.0.0.1:$port/bytes?size=$size&seed=$seed"
expected=$(python3 - "$size" "$seed" <<'PY'
import hashlib, sys
size, seed = int(sys.argv[1]), int(sys.argv[2])
body = b"".join(hashlib.shake_128(f"vantrel:{seed}:{k}".encode()).digest(1 << 20)
                for k in range((size >> 20) + 1))[:size]
print(hashlib.sha256(body).hexdigest())
PY
)

# check WAY DIR: the programs built in DIR run as a user would run them.
check() {
  local way=$1 dir=$2
  local printed
  printed=$("$dir/version") || fail "$way: version did not run"
  [ "$printed" = "$version $version success" ] || fail "$way: version printed '$printed'"
  env -u http_proxy -u HTTP_PROXY "$dir/download_file" "$url" "$work/$way.bin" > /dev/null 2>&1 ||
    fail "$way: download_file failed"
  [ "$(sha256sum < "$work/$way.bin" | cut -d' ' -f1)" = "$expected" ] || fail "$way: wrong bytes"
  echo "consumer: $way: built, ran, $size bytes as served"
}

# 1. Installed, found with find_package (and refused for another major version).
cmake --install "$build" --prefix "$work/prefix" > /dev/null
[ -f "$work/prefix/lib/pkgconfig/vantrel.pc" ] || fail "no vantrel.pc installed"
[ -f "$work/prefix/include/vantrel/library/Version.h" ] || fail "no Version.h installed"
if find "$work/prefix" -type f \( -perm -u+x -o -name '*gtest*' \) | grep -q .; then
  fail "the install holds more than libraries and headers: $(find "$work/prefix" -type f -perm -u+x)"
fi
cmake -S "$here" -B "$work/package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DVANTREL_CONSUMER_SOURCE="$src" > "$work/package.log" 2>&1 ||
  fail "find_package: $(cat "$work/package.log")"
cmake --build "$work/package" -j "$jobs" >> "$work/package.log" 2>&1 || fail "find_package build: $(cat "$work/package.log")"
check find_package "$work/package"
if cmake -S "$here" -B "$work/package1" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
     -DVANTREL_CONSUMER_SOURCE="$src" -DVANTREL_CONSUMER_REQUIRE=1.0 > /dev/null 2>&1; then
  fail "find_package accepted version $version for 1.0"
fi

# 2. Found with pkg-config: its flags alone build and link, with the consumer's warnings as
#    errors, also after X11's, GLib's, GTK's and wxWidgets' headers.
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
[ "$(pkg-config --modversion vantrel)" = "$version" ] || fail "pkg-config version"
mkdir -p "$work/pkgconfig"
for program in version:"$here/version.cpp" download_file:"$src/examples/download_file.cpp"; do
  # shellcheck disable=SC2046  # the flags are words
  g++ -Wall -Wextra -Wpedantic -Werror -o "$work/pkgconfig/${program%%:*}" "${program#*:}" \
    $(pkg-config --cflags --libs --static vantrel) || fail "pkg-config build of ${program%%:*}"
done
# shellcheck disable=SC2046
g++ -Wall -Wextra -Wpedantic -Werror -fsyntax-only "$here/foreign_headers_first.cpp" \
  $(pkg-config --cflags x11 gtk+-3.0) $(wx-config --cxxflags) $(pkg-config --cflags vantrel) ||
  fail "headers after X11, GLib, GTK and wxWidgets"
check pkg-config "$work/pkgconfig"

# 3. A subproject from source, GoogleTest unavailable to it: only the libraries are built.
cmake -S "$here" -B "$work/sub" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_CONSUMER_WAY=subproject \
  -DVANTREL_CONSUMER_SOURCE="$src" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$work/sub.log" 2>&1 ||
  fail "add_subdirectory: $(cat "$work/sub.log")"
cmake --build "$work/sub" -j "$jobs" >> "$work/sub.log" 2>&1 || fail "add_subdirectory build: $(tail -40 "$work/sub.log")"
built=$(cd "$work/sub/vantrel" && find . -type f \( -name '*.a' -o -name '*.so' -o -perm -u+x \) | sort | tr '\n' ' ')
[ "$built" = "./library/libvantrel.a ./platform/libvantrel_platform.a " ] ||
  fail "the subproject built more than its libraries: $built"
[ ! -e "$work/sub/vantrel/CTestTestfile.cmake" ] && [ ! -e "$work/sub/DartConfiguration.tcl" ] ||
  fail "the subproject set up testing"
check add_subdirectory "$work/sub"
echo "consumer: all three ways passed"
