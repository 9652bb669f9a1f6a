#!/bin/sh
# Builds the Debian package of a build and checks it as a user would get it: its name, its
# library dependencies and its files; its unit (systemd-analyze verify and security); lintian
# with no error and no warning; hardening-check on every program; and the unpacked program,
# run without its device, which must end at once with status 255 and the line that names the
# missing device. A cross build's program runs under the emulator of its toolchain file.
#
#   check-deb.sh BUILD_DIR
#
# The package's maintainer comes from DEBFULLNAME and DEBEMAIL, or from the build.
# Needs cpack (cmake), dpkg-deb and dpkg-shlibdeps (dpkg-dev), systemd-analyze (systemd),
# lintian, and hardening-check (devscripts).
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
for tool in dpkg-shlibdeps:dpkg-dev lintian:lintian hardening-check:devscripts; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || fail "${tool%%:*} not found; install ${tool#*:}"
done
cache() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

rm -f "$build"/serial-forwarder_*.deb
(cd "$build" && cpack -G DEB) > "$build/cpack.log" 2>&1 ||
    { cat "$build/cpack.log" >&2; fail "cpack -G DEB failed"; }
set -- "$build"/serial-forwarder_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "cpack made no single serial-forwarder_*.deb in $build"
deb=$1

info=$(dpkg-deb -I "$deb")
printf '%s\n' "$info" | grep -q '^ Package: serial-forwarder$' || fail "$deb: wrong package name"
printf '%s\n' "$info" | grep -q '^ Depends: .*libc6' || fail "$deb: no library dependencies"
for script in postinst prerm postrm; do
    printf '%s\n' "$info" | grep -q " $script " || fail "$deb: no $script"
done

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected="./usr/bin/serial_forwarder
./usr/bin/stopwatch_sim
./usr/lib/systemd/system/serial_forwarder.service
./usr/share/doc/serial-forwarder/changelog.gz
./usr/share/doc/serial-forwarder/copyright
./usr/share/lintian/overrides/serial-forwarder
./usr/share/man/man1/serial_forwarder.1.gz
./usr/share/man/man1/stopwatch_sim.1.gz"
[ "$files" = "$expected" ] || fail "$deb holds other files than expected:
$files"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
grep -qx 'ExecStart=/usr/bin/serial_forwarder' \
    "$unpacked/usr/lib/systemd/system/serial_forwarder.service" ||
    fail "the packaged unit does not start /usr/bin/serial_forwarder"
sh "$here/verify-unit.sh" "$unpacked/usr/lib/systemd/system/serial_forwarder.service" "$unpacked"

# lintian prints one line per tag: errors (E:) and warnings (W:) fail, information (I:) and
# pedantic notes (P:) are only shown, and so are overridden tags (O:) with the reason the
# package gives for each (N:). lintian itself fails only on errors.
lintian_status=0
tags=$(lintian --pedantic --display-info --show-overrides "$deb" 2>&1) || lintian_status=$?
printf '%s\n' "$tags" | grep -v '^running with root privileges is not recommended!$' |
    sed '/^$/d; s/^/lintian: /' || true
if [ "$lintian_status" -ne 0 ] || printf '%s\n' "$tags" | grep -q '^[EW]: '; then
    fail "lintian reports errors or warnings on $deb (status $lintian_status)"
fi

# Control-flow protection is not required: glibc's start-up objects (Scrt1.o, crti.o, crtn.o)
# carry no IBT/SHSTK property, so the linker leaves it off every program, whatever the
# compiler put into the program's own objects. Everything else must be there.
# Stack clash probes are looked for in x86 code only; the host's objdump, which it runs for
# them, says so on stderr for an ARM program.
for program in "$unpacked"/usr/bin/*; do
    report=$(hardening-check --nocfprotection "$program" 2>&1) ||
        { printf '%s\n' "$report" >&2; fail "hardening-check fails on ${program#"$unpacked"}"; }
    printf '%s\n' "$report" | grep -vx "objdump: can't disassemble for architecture UNKNOWN!" |
        sed "/^$/d; s|$unpacked||"
done

# Without its device the program stops at once. A fresh network namespace keeps the port free
# of whatever else runs here; the emulator runs a cross build's program.
device=$(cache SERIAL_FORWARDER_DEVICE)
emulator=$(cache SERIAL_FORWARDER_EMULATOR | tr ';' ' ')
if [ -e "$device" ]; then
    echo "check-deb: $device exists here, so the program is not run without it"
else
    isolate=""
    if unshare --net true 2>/dev/null; then
        isolate="unshare --net"
    fi
    status=0
    # shellcheck disable=SC2086 # the emulator is a command and its arguments
    timeout 20 $isolate $emulator "$unpacked/usr/bin/serial_forwarder" \
        > "$unpacked/stdout" 2> "$unpacked/stderr" || status=$?
    expected_error="open: serialport: No such file or directory"
    [ "$status" -eq 255 ] && [ "$(cat "$unpacked/stderr")" = "$expected_error" ] &&
        [ ! -s "$unpacked/stdout" ] ||
        fail "the unpacked program without $device ended with status $status and printed:
$(cat "$unpacked/stdout" "$unpacked/stderr")"
    echo "check-deb: without $device the unpacked program${emulator:+ under ${emulator%% *}} ends with 255: $expected_error"
fi

echo "check-deb: $deb"
printf '%s\n' "$info" | grep -E '^ (Package|Version|Architecture|Depends|Maintainer):'
sha256sum "$deb" | sed 's|  .*/|  |'
