#!/bin/sh
# That release's lintian on the package's builds: each CHANGES file (with the files it names
# beside it) read by lintian --pedantic in a fresh copy of RELEASE's checks root, which holds
# lintian (lib.sh), as a user without root and with no network. An error or a warning fails; information and pedantic
# notes are shown.
#
#   lintian.sh RELEASE CHANGES...
#
# Needs root, systemd-nspawn (systemd-container), and mmdebstrap with a reachable Debian mirror
# for the root.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: lintian.sh RELEASE CHANGES..." >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
shift
fail() {
    echo "lintian: $*" >&2
    exit 1
}
tarball=$(checks_root "$release") || fail "no $release root"
make_work lintian
unpack_root "$tarball" "$work/root"
version=$(tar -xOf "$tarball" ./var/lib/dpkg/status |
    awk '/^Package: lintian$/ { found = 1 } found && /^Version: / { print $2; exit }')
failed=0
for changes; do
    [ -f "$changes" ] || fail "no such file: $changes"
    dir=$(cd "$(dirname "$changes")" && pwd)
    name=$(basename "$changes")
    if in_root 900 "$work/root" --user=nobody --bind-ro="$dir:/build" -- \
            lintian --pedantic --display-info --fail-on=error,warning "/build/$name"; then
        echo "lintian: $release, lintian $version: $name: no error, no warning"
    else
        echo "lintian: $release, lintian $version: $name: FAILED"
        failed=1
    fi
done
[ "$failed" -eq 0 ]
