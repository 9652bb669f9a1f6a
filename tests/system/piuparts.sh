#!/bin/sh
# piuparts installs, removes and purges the packages DEB together in a fresh minimal root of
# RELEASE (root.sh's minbase root, with systemd), and checks that nothing is left behind. Its log is in OUT_LOG.
#
#   piuparts.sh RELEASE OUT_LOG DEB...
#
# Needs root, piuparts, and mmdebstrap with a reachable Debian mirror.
set -eu

if [ $# -lt 3 ]; then
    echo "usage: piuparts.sh RELEASE OUT_LOG DEB..." >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
log=$2
shift 2
fail() {
    echo "piuparts: $*" >&2
    exit 1
}
tarball=$(minbase_root "$release") || fail "no $release root"
make_work piuparts
mkdir -p "$(dirname "$log")"
unpack_root "$tarball" "$work/root"
# The package is not in the archive, so there is no older version to upgrade from. Debian 13's
# debconf keeps a directory of its own in its cache, which an older piuparts takes for a file
# the package left behind.
# It installs and purges the packages in a few minutes; half an hour means apt or a maintainer
# script is stuck.
if ! timeout 1800 piuparts --no-upgrade-test -d "$release" -m "$(debian_mirror)" --existing-chroot="$work/root" \
        --ignore=/var/cache/debconf/tmp.ci/ "$@" > "$log" 2>&1; then
    tail -n 60 "$log" >&2
    fail "piuparts failed on $release; the whole log is $log"
fi
grep -E 'INFO: (Installation of|PASS)' "$log" | sed 's/^ *[0-9.m]*s //'
