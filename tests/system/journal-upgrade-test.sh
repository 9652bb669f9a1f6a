#!/bin/sh
# The upgrade to the package DEB from the one before it, whose unit's lines went to the system's
# journal: boots a fresh system of the release in a container with the earlier package
# installed and its unit enabled and running, plays a session, upgrades to DEB and plays
# another (container/upgrade-check.sh, inside). The unit must stay enabled, the lines from
# before the upgrade must stay readable with the README's command, in front of the new ones
# from the program's journal, and a purge must remove what the package added.
#
# The earlier package is DEB as it was before its lines had a journal of their own: its unit
# without LogNamespace=, no journald drop-in, and the version of the changelog's entry before
# the latest (with DEB's ~debNN).
#
#   journal-upgrade-test.sh RELEASE DEB
#
# Needs root, systemd-nspawn (systemd-container), and mmdebstrap with a reachable Debian mirror
# for the root (root.sh). Takes about a minute.
set -eu

if [ $# -ne 2 ] || [ ! -f "$2" ]; then
    echo "usage: journal-upgrade-test.sh RELEASE DEB" >&2
    exit 2
fi
container_test=journal-upgrade-test
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=container-lib.sh
. "$system_dir/container-lib.sh"
files=$system_dir/container
changelog=$system_dir/../../debian/changelog

version=$(dpkg-deb -f "$2" Version)
latest=$(dpkg-parsechangelog -l "$changelog" -S Version)
case $version in
    "$latest" | "$latest"~*) ;;
    *) fail "$2 is $version, not a build of the changelog's $latest" ;;
esac
earlier_version=$(dpkg-parsechangelog -l "$changelog" --offset 1 --count 1 -S Version)${version#"$latest"}
make_work earlier
# shellcheck disable=SC2154 # make_work, of lib.sh, sets it
earlier_dir=$work
tree=$earlier_dir/tree
dpkg-deb -R "$2" "$tree"
units=$(find "$tree" -name serial_forwarder.service -path '*/systemd/system/*')
[ -n "$units" ] && grep -q '^LogNamespace=' "$units" || fail "$2 has no unit with LogNamespace="
sed -i '/^LogNamespace=/d' "$units"
rm -r "$(dirname "$(dirname "$units")")"/journald@*.conf.d
sed -i "s/^Version: .*/Version: $earlier_version/" "$tree/DEBIAN/control"
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort |
    xargs md5sum > DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$tree" "$earlier_dir/earlier.deb" > /dev/null
echo "$container_test: $earlier_version, made from $version without the journal of its own"

container_root "$1" "$earlier_dir/earlier.deb" "$files/upgrade-check.sh" "$files/session1.script" \
    "$files/session2.script"
cp "$2" "$root/root/package.deb"
container_boot 180 upgrade-check.sh
