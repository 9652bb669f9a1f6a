#!/bin/sh
# Checks the office's or the boards' package as dpkg-buildpackage makes it: its name and
# architecture, its dependencies, its exact files, where this release's systemd keeps units;
# and that each program its units and drop-ins start is where this release has it.
#
#   check-deb-parts.sh DEB
#
# Run it in the checks root of the release the package was built for (check-debs.sh does),
# which holds systemd-journal-remote and stunnel4. Needs dpkg-deb.
set -eu

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: check-deb-parts.sh DEB" >&2
    exit 2
fi
deb=$1
fail() {
    echo "check-deb: $*" >&2
    exit 1
}
package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-deb -f "$deb" Architecture)" = all ] || fail "$deb is not for every architecture"
units=$(dpkg -L systemd | sed -n 's|^\(.*/systemd/system\)/systemd-[^/]*\.service$|\1|p' | head -n 1)
[ -n "$units" ] || fail "cannot tell where this release's systemd keeps its units"
case $package in
    serial-forwarder-office)
        depends="systemd-journal-remote, stunnel4, mawk"
        expected="./etc/serial-forwarder/office/boards/
./etc/serial-forwarder/office/certs/
.$units/serial-forwarder-office.service
.$units/serial-forwarder-receiver@.service
.$units/serial-forwarder-receiver@.socket
./usr/bin/serial-forwarder-office-journal
./usr/lib/sysusers.d/serial-forwarder-office.conf
./usr/share/doc/serial-forwarder-office/changelog.gz
./usr/share/doc/serial-forwarder-office/copyright
./usr/share/man/man1/serial-forwarder-office-journal.1.gz
./usr/share/serial-forwarder-office/entries.awk
./usr/share/serial-forwarder-office/stunnel.conf"
        starts=".$units/serial-forwarder-office.service .$units/serial-forwarder-receiver@.service" ;;
    serial-forwarder-board)
        depends="serial-forwarder (>= $version), systemd-journal-remote"
        expected="./etc/serial-forwarder/board/
.$units/serial_forwarder.service.d/serial-forwarder-board.conf
.$units/systemd-journal-upload.service.d/serial-forwarder-board.conf
./usr/share/doc/serial-forwarder-board/changelog.gz
./usr/share/doc/serial-forwarder-board/copyright"
        starts=".$units/systemd-journal-upload.service.d/serial-forwarder-board.conf" ;;
    *)
        fail "$deb is neither the office's package nor the boards'" ;;
esac
# The package's own dependencies, each whole; debhelper adds what its scripts need (for the
# office's user, systemd-sysusers), which differs with the release.
for dependency in $(echo "$depends" | sed 's/, /,/g; s/ /_/g' | tr ',' ' '); do
    dependency=$(echo "$dependency" | tr '_' ' ')
    dpkg-deb -f "$deb" Depends | sed 's/, /\n/g' | grep -qxF "$dependency" ||
        fail "$deb does not depend on '$dependency': $(dpkg-deb -f "$deb" Depends)"
done
# Every file, and the folders that hold no file: the administrator's, which the package makes.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
folders=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ { print $6 }' | grep '^\./etc/.*/$' |
    while read -r folder; do
        dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -q "^$folder." || echo "$folder"
    done)
got=$(printf '%s\n%s\n' "$folders" "$files" | grep . | sort)
[ "$got" = "$(printf '%s\n' "$expected" | sort)" ] || fail "$deb holds other files than expected:
$got"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for file in $starts; do
    program=$(sed -n 's/^ExecStart=\([^ ]\{1,\}\).*/\1/p' "$unpacked/$file")
    [ -n "$program" ] || fail "${file#.} starts nothing"
    [ -x "$program" ] || fail "${file#.} starts $program, which this release does not have"
    echo "check-deb: ${file#.} starts $program"
done
echo "check-deb: $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends | sed 's/^/ /'
sha256sum "$deb" | sed 's|  .*/|  |'
