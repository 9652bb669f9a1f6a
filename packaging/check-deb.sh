#!/bin/sh
# Builds the Debian package of a build and checks it: its name, its library dependencies, that
# it holds the installed files under /usr, and that its unit passes systemd-analyze verify.
#
#   check-deb.sh BUILD_DIR
#
# Needs cpack (cmake), dpkg-deb and dpkg-shlibdeps (dpkg-dev), systemd-analyze (systemd).
set -eu

if [ $# -ne 1 ]; then
    echo "usage: check-deb.sh BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "check-deb: $*" >&2
    exit 1
}
command -v dpkg-shlibdeps >/dev/null 2>&1 || fail "dpkg-shlibdeps not found; install dpkg-dev"

rm -f "$build"/serial-forwarder_*.deb
(cd "$build" && cpack -G DEB) > "$build/cpack.log" 2>&1 ||
    { cat "$build/cpack.log" >&2; fail "cpack -G DEB failed"; }
set -- "$build"/serial-forwarder_*.deb
[ -f "$1" ] || fail "cpack made no serial-forwarder_*.deb in $build"
deb=$1

info=$(dpkg-deb -I "$deb")
printf '%s\n' "$info" | grep -q '^ Package: serial-forwarder$' || fail "$deb: wrong package name"
printf '%s\n' "$info" | grep -q '^ Depends: .*libc6' || fail "$deb: no library dependencies"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected="./usr/bin/serial_forwarder
./usr/bin/stopwatch_sim
./usr/lib/systemd/system/serial_forwarder.service
./usr/share/man/man1/serial_forwarder.1
./usr/share/man/man1/stopwatch_sim.1"
[ "$files" = "$expected" ] || fail "$deb holds other files than the install:
$files"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
grep -qx 'ExecStart=/usr/bin/serial_forwarder' \
    "$unpacked/usr/lib/systemd/system/serial_forwarder.service" ||
    fail "the packaged unit does not start /usr/bin/serial_forwarder"
sh "$here/verify-unit.sh" "$unpacked/usr/lib/systemd/system/serial_forwarder.service" "$unpacked"
echo "check-deb: $deb"
printf '%s\n' "$info" | grep -E '^ (Package|Version|Architecture|Depends):'
