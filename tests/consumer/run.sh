#!/usr/bin/env bash
# Vantrel as another project's dependency, four ways: installed to a temporary prefix and
# found with find_package (the shared library, and the static one), found with pkg-config
# (no --static: the shared library), built from source with add_subdirectory (GoogleTest
# switched off for find_package, so the subproject must never ask for it, and nothing but the
# two static libraries may be built), and from the Debian packages that CPack makes, unpacked
# into a scratch root. Each program downloads a body from the project's test server, and its
# bytes on disk are checked, as is which Vantrel library it loads.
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
# While the major version is 0 the soname follows the minor version, from 1 on the major.
IFS=. read -r major minor _ <<< "$version"
if [ "$major" = 0 ]; then soname=libvantrel.so.$major.$minor; else soname=libvantrel.so.$major; fi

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

# check WAY DIR LINKAGE [LIBDIR]: the programs built in DIR run as a user would run them;
# LINKAGE shared: they load $soname, from LIBDIR; static: no Vantrel library at all.
check() {
  local way=$1 dir=$2 linkage=$3 libdir=${4:-}
  local printed needed loaded program
  for program in version download_file fetch_file; do
    needed=$(readelf -d "$dir/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep vantrel || true)
    if [ "$linkage" = shared ]; then
      [ "$needed" = "$soname" ] || fail "$way: $program needs '$needed', not $soname"
      # Whole outputs into variables: grep -q leaving a pipe early would fail it (pipefail).
      loaded=$(LD_LIBRARY_PATH=$libdir ldd "$dir/$program")
      grep -q "$soname => $libdir/$soname " <<< "$loaded" ||
        fail "$way: $program does not load $libdir/$soname: $loaded"
    else
      [ -z "$needed" ] || fail "$way: $program, linked statically, needs $needed"
    fi
  done
  export LD_LIBRARY_PATH=$libdir
  printed=$("$dir/version") || fail "$way: version did not run"
  [ "$printed" = "$version $version success" ] || fail "$way: version printed '$printed'"
  for program in download_file fetch_file; do
    env -u http_proxy -u HTTP_PROXY "$dir/$program" "$url" "$work/$way.bin" > /dev/null 2>&1 ||
      fail "$way: $program failed"
    [ "$(sha256sum < "$work/$way.bin" | cut -d' ' -f1)" = "$expected" ] || fail "$way: $program: wrong bytes"
    rm "$work/$way.bin"
  done
  unset LD_LIBRARY_PATH
  echo "consumer: $way: built, ran ($linkage), $size bytes as served"
}

# consumer_cmake WAY DIR CMAKE-ARGS...: the consumer project configured and built.
consumer_cmake() {
  local way=$1 dir=$2; shift 2
  cmake -S "$here" -B "$dir" -G Ninja -DVANTREL_CONSUMER_SOURCE="$src" "$@" > "$dir.log" 2>&1 ||
    fail "$way: $(cat "$dir.log")"
  cmake --build "$dir" -j "$jobs" >> "$dir.log" 2>&1 || fail "$way build: $(tail -40 "$dir.log")"
}

# 1. Installed, found with find_package (and refused for another major version).
cmake --install "$build" --prefix "$work/prefix" > /dev/null
[ -f "$work/prefix/lib/pkgconfig/vantrel.pc" ] || fail "no vantrel.pc installed"
[ -f "$work/prefix/include/vantrel/library/Version.h" ] || fail "no Version.h installed"
[ "$(readlink "$work/prefix/lib/libvantrel.so")" = "$soname" ] &&
  [ "$(readlink "$work/prefix/lib/$soname")" = "libvantrel.so.$version" ] &&
  [ -f "$work/prefix/lib/libvantrel.a" ] ||
  fail "no shared library with soname $soname beside the static one: $(ls "$work/prefix/lib")"
# It exports the Vantrel namespace and the platform's functions, nothing of the engine inside
# or of the standard library's instances.
exported=$(nm -D --defined-only "$work/prefix/lib/$soname" | c++filt | cut -d' ' -f3-)
grep -q '^Vantrel::CAsyncDownloader::' <<< "$exported" && grep -q '^WinHttpOpen(' <<< "$exported" ||
  fail "the shared library does not export the API"
! grep -E '^(vantrel::|std::|[a-z].* std::)' <<< "$exported" ||
  fail "the shared library exports more than its API"
if find "$work/prefix" -type f ! -name 'libvantrel.so.*' \( -perm -u+x -o -name '*gtest*' \) | grep -q .; then
  fail "the install holds more than libraries and headers: $(find "$work/prefix" -type f -perm -u+x)"
fi
consumer_cmake find_package "$work/package" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix"
check find_package "$work/package" shared "$work/prefix/lib"
consumer_cmake find_package-static "$work/package-static" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DVANTREL_CONSUMER_TARGET=vantrel_static
check find_package-static "$work/package-static" static
if cmake -S "$here" -B "$work/package1" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
     -DVANTREL_CONSUMER_SOURCE="$src" -DVANTREL_CONSUMER_REQUIRE=1.0 > /dev/null 2>&1; then
  fail "find_package accepted version $version for 1.0"
fi

# pkg_config_build WAY DIR PKG_CONFIG_PATH: the flags of `pkg-config --cflags --libs vantrel`
# alone build and link, with the consumer's warnings as errors, also after X11's, GLib's,
# GTK's and wxWidgets' headers.
pkg_config_build() {
  local way=$1 dir=$2 program
  export PKG_CONFIG_PATH=$3
  [ "$(pkg-config --modversion vantrel)" = "$version" ] || fail "$way: pkg-config version"
  mkdir -p "$dir"
  for program in version:"$here/version.cpp" download_file:"$src/examples/download_file.cpp" \
                 fetch_file:"$src/examples/fetch_file.cpp"; do
    # shellcheck disable=SC2046  # the flags are words
    g++ -Wall -Wextra -Wpedantic -Werror -o "$dir/${program%%:*}" "${program#*:}" \
      $(pkg-config --cflags --libs vantrel) || fail "$way: pkg-config build of ${program%%:*}"
  done
  # shellcheck disable=SC2046
  g++ -Wall -Wextra -Wpedantic -Werror -fsyntax-only "$here/foreign_headers_first.cpp" \
    $(pkg-config --cflags x11 gtk+-3.0) $(wx-config --cxxflags) $(pkg-config --cflags vantrel) ||
    fail "$way: headers after X11, GLib, GTK and wxWidgets"
  unset PKG_CONFIG_PATH
}

# 2. Found with pkg-config.
pkg_config_build pkg-config "$work/pkgconfig" "$work/prefix/lib/pkgconfig"
check pkg-config "$work/pkgconfig" shared "$work/prefix/lib"

# 3. A subproject from source, GoogleTest unavailable to it: only the libraries are built.
consumer_cmake add_subdirectory "$work/sub" -DCMAKE_BUILD_TYPE=Debug -DVANTREL_CONSUMER_WAY=subproject \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
built=$(cd "$work/sub/vantrel" && find . -type f \( -name '*.a' -o -name '*.so' -o -perm -u+x \) | sort | tr '\n' ' ')
[ "$built" = "./library/libvantrel.a ./platform/libvantrel_platform.a " ] ||
  fail "the subproject built more than its libraries: $built"
[ ! -e "$work/sub/vantrel/CTestTestfile.cmake" ] && [ ! -e "$work/sub/DartConfiguration.tcl" ] ||
  fail "the subproject set up testing"
check add_subdirectory "$work/sub" static

# 4. The Debian packages, unpacked into a scratch root (nothing of the machine's changes):
#    the library's package is named after its soname and holds only the shared library, the
#    -dev package everything to build against it, the sample's its program.
(cd "$build" && cpack -G DEB -B "$work/debs" > "$work/cpack.log" 2>&1) || fail "cpack: $(cat "$work/cpack.log")"
runtime_package=libvantrel${soname#libvantrel.so.}
root=$work/root
for package in "$runtime_package" libvantrel-dev vantrel-sample; do
  deb=$(find "$work/debs" -maxdepth 1 -name "${package}_${version}_*.deb")
  [ -n "$deb" ] || fail "no package $package: $(ls "$work/debs")"
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort > "$work/$package.files"
done
[ "$(tr '\n' ' ' < "$work/$runtime_package.files")" = "./usr/lib/$soname ./usr/lib/libvantrel.so.$version " ] ||
  fail "$runtime_package holds: $(cat "$work/$runtime_package.files")"
grep -qx ./usr/bin/vantrel-sample "$work/vantrel-sample.files" &&
  grep -qx ./usr/share/man/man1/vantrel-sample.1 "$work/vantrel-sample.files" ||
  fail "vantrel-sample holds no program or no manual page: $(cat "$work/vantrel-sample.files")"
depends=$(dpkg-deb -f "$(find "$work/debs" -maxdepth 1 -name "libvantrel-dev_*.deb")" Depends)
grep -q "^$runtime_package (= $version)" <<< "$depends" ||
  fail "libvantrel-dev does not depend on $runtime_package (= $version)"
pkg_config_build packages "$work/debs-pkgconfig" "$root/usr/lib/pkgconfig"
check packages-pkg-config "$work/debs-pkgconfig" shared "$root/usr/lib"
consumer_cmake packages-find_package "$work/debs-package" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root/usr"
check packages-find_package "$work/debs-package" shared "$root/usr/lib"
"$root/usr/bin/vantrel-sample" --help > "$work/sample-help.txt" 2>&1 ||
  fail "the packaged sample: $(cat "$work/sample-help.txt")"
echo "consumer: all four ways passed"
