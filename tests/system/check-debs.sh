#!/bin/sh
# check-deb.sh on each package DEB of release RELEASE (check-deb-parts.sh on the office's and
# the boards', which are for every architecture), in one fresh copy of that release's
# checks root (lib.sh), whose systemd-analyze judges the unit, whose systemd shows where units
# go, and whose qemu-user runs the other architectures' programs. Fails when one package fails.
#
#   check-debs.sh RELEASE DEB...
#
# Needs root, systemd-nspawn (systemd-container), and mmdebstrap with a reachable Debian mirror
# for the root.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: check-debs.sh RELEASE DEB..." >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
shift
tarball=$(checks_root "$release") || { echo "check-debs: no $release root" >&2; exit 1; }
make_work check-debs
unpack_root "$tarball" "$work/root"
# An installed system has a machine id, which a root has not until it first boots:
# systemd-analyze resolves the folder of the unit's journal (%m) with it.
systemd-machine-id-setup --root="$work/root" > /dev/null 2>&1
failed=0
for deb; do
    [ -f "$deb" ] || { echo "check-debs: no such file: $deb" >&2; exit 2; }
    dir=$(cd "$(dirname "$deb")" && pwd)
    # The program's packages, and those of every architecture: the office's and the boards'.
    check="check-deb.sh"
    case $deb in
        *_all.deb) check="check-deb-parts.sh" ;;
    esac
    in_root 300 "$work/root" --bind-ro="$system_dir:/checks" --bind-ro="$dir:/debs" -- \
        sh "/checks/$check" "/debs/$(basename "$deb")" || failed=1
done
[ "$failed" -eq 0 ]
