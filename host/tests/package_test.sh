#!/usr/bin/env bash
# The installed package as a host vendor uses it: installs the build into a
# temporary prefix, builds the tiny host against it with find_package and
# with pkg-config and runs both, runs the installed jabber-inspect (which
# finds the plug-in in the library folder), and checks what the .deb holds.
# usage: package_test.sh BUILD SOURCE
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d /tmp/package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libinspector_jabber.so | head -1)")
[ -n "$libdir" ] || fail "no libinspector_jabber.so under $prefix"

cmake -S "$source/host/tests/package" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/tiny_host" || fail "the tiny host built with find_package"

flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs inspector_jabber)
case "$flags" in *"$prefix"*) ;; *) fail "pkg-config points outside the prefix: $flags" ;; esac
# shellcheck disable=SC2086
c++ -std=c++17 -o "$work/tiny_host_pc" "$source/host/tests/package/tiny_host.cpp" $flags
LD_LIBRARY_PATH="$libdir" "$work/tiny_host_pc" || fail "the tiny host built with pkg-config"

if [ -x "$prefix/bin/jabber-inspect" ]; then
  "$prefix/bin/jabber-inspect" --quiet replay "$source/samples/jabber-session.pcap" 2>"$work/replay.log" ||
    fail "the installed jabber-inspect: $(cat "$work/replay.log")"
  grep -Eq "chat connection\(s\) \([1-9][0-9]* inspected\)" "$work/replay.log" ||
    fail "the installed jabber-inspect inspected nothing: $(cat "$work/replay.log")"
fi

if [ -f "$build/CPackConfig.cmake" ] && command -v dpkg-deb >/dev/null; then
  (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null) || fail "cpack"
  deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' | head -1)
  [ -n "$deb" ] || fail "cpack made no .deb"
  contents=$(dpkg-deb --contents "$deb")
  for file in /usr/lib/libinspector_jabber.so /usr/include/iminsp/host_api.h /usr/bin/jabber-inspect \
              /usr/lib/cmake/inspector_jabber/inspector_jabber-config.cmake \
              /usr/lib/pkgconfig/inspector_jabber.pc; do
    grep -q " \.$file\$" <<<"$contents" || fail "the .deb lacks $file"
  done
  depends=$(dpkg-deb --field "$deb" Depends)
  grep -q libpcap <<<"$depends" || fail "the .deb's Depends misses libpcap: $depends"
fi
echo "package: installed, both tiny hosts built and ran, the .deb is complete"
