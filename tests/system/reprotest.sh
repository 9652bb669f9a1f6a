#!/bin/sh
# Two builds of the source tree SOURCE_DIR for RELEASE with the build path, the time, the umask,
# the time zone and the locale varied must give the same .debs: reprotest's null runner inside
# a fresh root of that release that holds the build dependencies, reprotest and faketime, in a
# container with no network. What reprotest leaves is in OUT.
#
#   reprotest.sh RELEASE SOURCE_DIR OUT
#
# Needs root, systemd-nspawn (systemd-container), and mmdebstrap with a reachable Debian mirror
# for the root.
set -eu

if [ $# -ne 3 ] || [ ! -f "$2/debian/control" ]; then
    echo "usage: reprotest.sh RELEASE SOURCE_DIR OUT" >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
source_dir=$(cd "$2" && pwd)
out=$3
fail() {
    echo "reprotest: $*" >&2
    exit 1
}
tarball=$(tools_root "$release") || fail "no $release root"

rm -rf "$out"
mkdir -p "$out"
make_work reprotest
unpack_root "$tarball" "$work/root"
mkdir -p "$work/root/build"
cp -r "$source_dir" "$work/root/build/src"
status=0
in_root 1800 "$work/root" --chdir=/build/src -- reprotest \
    --vary=-all,+build_path,+time,+umask,+timezone,+locales --store-dir=/build/out \
    -c "DEB_BUILD_OPTIONS='nocheck parallel=$(nproc)' dpkg-buildpackage -us -uc -b" \
    . '../*.deb' -- null > "$out/reprotest.log" 2>&1 || status=$?
cp -r "$work/root/build/out/." "$out/" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    tail -n 60 "$out/reprotest.log" >&2
    fail "the two $release builds differ, or reprotest failed; see $out"
fi
grep -E '^(Reproduction successful|No differences in |[0-9a-f]{64}  )' "$out/reprotest.log"
