#!/bin/sh
# A system upgraded from one Debian release to the next moves to the next release's build of
# the package: in a fresh root of the newer release (its checks root, not booted), the older
# release's package OLD_DEB is installed and its unit enabled, as on the machine before the
# upgrade; then apt installs the newer release's NEW_DEB over it. The unit must still be
# enabled, its file where the newer release's systemd keeps units, and the version the newer
# one.
#
#   upgrade-test.sh RELEASE OLD_DEB NEW_DEB
#
# Needs root, and mmdebstrap with a reachable Debian mirror for the root.
set -eu

if [ $# -ne 3 ] || [ ! -f "$2" ] || [ ! -f "$3" ]; then
    echo "usage: upgrade-test.sh RELEASE OLD_DEB NEW_DEB" >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
fail() {
    echo "upgrade-test: $*" >&2
    exit 1
}
tarball=$(checks_root "$release") || fail "no $release root"
make_work upgrade
root=$work/root
unpack_root "$tarball" "$root"
cp "$2" "$root/root/old.deb"
cp "$3" "$root/root/new.deb"
old=$(dpkg-deb -f "$2" Version)
new=$(dpkg-deb -f "$3" Version)
dpkg --compare-versions "$new" gt "$old" || fail "$new does not come after $old"

in_root 300 "$root" -- dpkg -i /root/old.deb > "$work/old.log" 2>&1 || { cat "$work/old.log" >&2; fail "installing $old failed"; }
in_root 300 "$root" -- systemctl enable serial_forwarder.service > "$work/enable.log" 2>&1 ||
    { cat "$work/enable.log" >&2; fail "systemctl enable failed"; }
# As a user upgrades it: apt, which refuses to take a version that sorts before the installed one.
in_root 300 "$root" --setenv=DEBIAN_FRONTEND=noninteractive -- apt-get install -y /root/new.deb \
    > "$work/new.log" 2>&1 || { cat "$work/new.log" >&2; fail "apt could not upgrade $old to $new"; }

units=$(in_root 300 "$root" -- dpkg -L systemd | sed -n 's|^\(.*/systemd/system\)/systemd-[^/]*\.service$|\1|p' | head -n 1)
installed=$(in_root 300 "$root" -- dpkg-query -W -f='${Version}' serial-forwarder)
state=$(in_root 300 "$root" -- systemctl is-enabled serial_forwarder.service 2>/dev/null) || true
listed=$(in_root 300 "$root" -- dpkg -L serial-forwarder | grep '/serial_forwarder\.service$')
[ "$installed" = "$new" ] || fail "$installed is installed, not $new"
[ "$state" = enabled ] || fail "the unit is '$state' after the upgrade, not enabled"
[ "$listed" = "$units/serial_forwarder.service" ] || fail "the package lists its unit as '$listed', not in $units"
[ -f "$root$units/serial_forwarder.service" ] || fail "the unit's file is gone after the upgrade"
echo "upgrade-test: $old, enabled, then $new on $release: still enabled, the unit in $units"
