#!/bin/sh
# Checks a Debian package as a user would get it from dpkg-buildpackage: its name, its library
# dependencies, its maintainer scripts and its files; its unit (systemd-analyze verify and
# security); hardening-check on every program; and the unpacked program, run without its
# device, which must end at once with status 255 and the line that names the missing device.
# A cross-built package's program runs under qemu-user. lintian runs on the .changes (.ci/package).
#
#   check-deb.sh DEB
#
# Run it on the release the package was built for: .ci/package runs it in that release's
# checks root (lib.sh), whose systemd-analyze judges the unit and whose own units show where
# the unit must be. Needs dpkg-deb and dpkg-architecture (dpkg-dev), systemd-analyze (systemd),
# hardening-check (devscripts), and for another architecture's package qemu-user-static and
# that architecture's libc6 and libstdc++6.
set -eu

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: check-deb.sh DEB" >&2
    exit 2
fi
deb=$1
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "check-deb: $*" >&2
    exit 1
}
for tool in dpkg-architecture:dpkg-dev hardening-check:devscripts; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || fail "${tool%%:*} not found; install ${tool#*:}"
done

info=$(dpkg-deb -I "$deb")
printf '%s\n' "$info" | grep -q '^ Package: serial-forwarder$' || fail "$deb: wrong package name"
printf '%s\n' "$info" | grep -q '^ Depends: .*libc6' || fail "$deb: no library dependencies"
for script in postinst prerm postrm; do
    printf '%s\n' "$info" | grep -q " $script " || fail "$deb: no $script"
done

# The unit goes where this release's systemd keeps its own. That, its systemd's version and the
# package's version are what the table of releases says of this release.
units=$(dpkg -L systemd | sed -n 's|^\(.*/systemd/system\)/systemd-[^/]*\.service$|\1|p' | head -n 1)
[ -n "$units" ] || fail "cannot tell where this release's systemd keeps its units"
system_dir=$here
# shellcheck source=lib.sh
. "$here/lib.sh"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
number=$(release_field "$codename" number) || fail "this system's release '$codename' is not in the table of releases"
systemd=$(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')
[ "$units" = "$(release_field "$codename" units)" ] ||
    fail "$codename's systemd keeps its units in $units, not in $(release_field "$codename" units) as the table of releases says"
[ "$systemd" = "$(release_field "$codename" systemd)" ] ||
    fail "$codename has systemd $systemd, not $(release_field "$codename" systemd) as the table of releases says"
# A release with a number builds ~debNN, testing the plain version.
version=$(dpkg-deb -f "$deb" Version)
case $number:$version in
    -:*~deb*) fail "$deb's version $version carries a release's number, which $codename has not" ;;
    -:*) ;;
    *:*~deb"$number") ;;
    *) fail "$deb's version $version does not end in ~deb$number, $codename's number" ;;
esac
# udev keeps its rules beside systemd's units, and journald its settings above them.
rules=${units%/systemd/system}/udev/rules.d
journald=${units%/system}/journald@serial_forwarder.conf.d
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(sort <<EOF
.$journald/serial_forwarder.conf
.$units/serial_forwarder.service
.$rules/60-serial_forwarder.rules
./usr/bin/serial_forwarder
./usr/bin/stopwatch_sim
./usr/share/doc/serial-forwarder/changelog.gz
./usr/share/doc/serial-forwarder/copyright
./usr/share/lintian/overrides/serial-forwarder
./usr/share/man/man1/serial_forwarder.1.gz
./usr/share/man/man1/stopwatch_sim.1.gz
EOF
)
[ "$files" = "$expected" ] || fail "$deb holds other files than expected:
$files"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
unit=$unpacked$units/serial_forwarder.service
grep -qx 'ExecStart=/usr/bin/serial_forwarder' "$unit" ||
    fail "the packaged unit does not start /usr/bin/serial_forwarder"
sh "$here/verify-unit.sh" "$unit" "$unpacked"

# Control-flow protection is not required: glibc's start-up objects (Scrt1.o, crti.o, crtn.o)
# carry no IBT/SHSTK property, so the linker leaves it off every program, whatever the
# compiler put into the program's own objects. Everything else must be there.
# Stack clash probes are looked for in x86 code only; the host's objdump, which it runs for
# them, says so on stderr for an ARM program.
# Branch protection is arm64's; Debian 13's hardening-check looks for it on every architecture,
# Debian 12's nowhere.
skip=--nocfprotection
if [ "$(dpkg-deb -f "$deb" Architecture)" != arm64 ] &&
        hardening-check --help 2>&1 | grep -q -- --nobranchprotection; then
    skip="$skip --nobranchprotection"
fi
for program in "$unpacked"/usr/bin/*; do
    # shellcheck disable=SC2086 # one option a word
    report=$(hardening-check $skip "$program" 2>&1) ||
        { printf '%s\n' "$report" >&2; fail "hardening-check fails on ${program#"$unpacked"}"; }
    printf '%s\n' "$report" | grep -vx "objdump: can't disassemble for architecture UNKNOWN!" |
        sed "/^$/d; s|$unpacked||"
done

# Without its device the program stops at once. A fresh network namespace keeps the port free
# of whatever else runs here; qemu-user runs another architecture's program.
packaged=$unit
# shellcheck source=check-lib.sh
. "$here/check-lib.sh"
unit=$packaged
arch=$(dpkg-deb -f "$deb" Architecture)
emulator=""
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    # The architecture's own libraries, installed beside this one's.
    # qemu-user names it qemu-CPU-static up to qemu 10, and qemu-CPU, itself static, from 11 on.
    cpu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
    for emulator in "/usr/bin/qemu-$cpu-static" "/usr/bin/qemu-$cpu" ""; do
        [ -z "$emulator" ] || [ ! -x "$emulator" ] || break
    done
    [ -n "$emulator" ] ||
        fail "no qemu-$cpu-static or qemu-$cpu here; install qemu-user-static (qemu-user from qemu 11 on)"
    emulator="$emulator -L /"
fi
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
