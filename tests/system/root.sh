#!/bin/sh
# The one maker of the Debian roots that the package is built and checked in: a tarball that
# mmdebstrap makes for a Debian release, compressed with zstd, cached outside the work tree under
# a name keyed by everything that made it, so that the next run, or a second checkout, takes it
# as it is. Prints the tarball's path.
#
#   root.sh [--arch ARCH[,ARCH...]] [--variant VARIANT] [--include PKG[,PKG...]] [--build-deps]
#           NAME RELEASE
#
# NAME says what the root is for (buildd, minbase, checks, ...); RELEASE is a Debian codename
# (a row of tests/system/releases). ARCH defaults to this machine's, VARIANT to apt.
# --build-deps installs what debian/control's Build-Depends name for a native build with its
# tests as well, and what sbuild adds to every build's dependencies (build-essential and
# fakeroot), so that a native build installs nothing.
#
# The root's apt sources are the release's own suites (RELEASE, RELEASE-updates and
# RELEASE-security) on the Debian mirror this machine's apt uses, whatever release this machine
# runs; a tarball that holds another release, or nothing, is refused. A root older than a week
# is made again, so that the release's updates reach the checks.
#
# The cache is $SERIAL_FORWARDER_ROOTS (/var/cache/serial-forwarder/roots by default). Needs
# root, mmdebstrap, zstd and flock.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cache=${SERIAL_FORWARDER_ROOTS:-/var/cache/serial-forwarder/roots}

usage() {
    echo "usage: root.sh [--arch ARCH] [--variant VARIANT] [--include PKGS] [--build-deps] NAME RELEASE" >&2
    exit 2
}
fail() {
    echo "root.sh: $*" >&2
    exit 1
}

arch=$(dpkg --print-architecture)
variant=apt
include=""
build_deps=no
while [ $# -gt 0 ]; do
    case $1 in
        --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
        --variant) [ $# -ge 2 ] || usage; variant=$2; shift 2 ;;
        --include) [ $# -ge 2 ] || usage; include=$2; shift 2 ;;
        --build-deps) build_deps=yes; shift ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -eq 2 ] || usage
name=$1
release=$2
case $release in
    *[!a-z]* | "") fail "'$release' is not a Debian codename" ;;
esac
[ "$(id -u)" -eq 0 ] || fail "needs root, for mmdebstrap"
command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap not found; apt-get install mmdebstrap"
command -v zstd >/dev/null 2>&1 || fail "zstd not found; apt-get install zstd"

# shellcheck source=lib.sh

. "$here/lib.sh"
mirror=$(debian_mirror)
security=${mirror%/debian}/debian-security

key=$( {
    cat "$0"
    echo "$name $release $arch $variant $include $build_deps $mirror $security"
    [ "$build_deps" = no ] || cat "$top/debian/control"
} | sha256sum | cut -c1-16)
# A root compresses to a third of its size, and unpacks as fast as it is read.
tarball=$cache/$release-$(echo "$arch" | tr , -)-$name-$key.tar.zst

mkdir -p "$cache"
exec 9> "$tarball.lock"
flock 9
if [ -s "$tarball" ] && [ -z "$(find "$tarball" -mtime +6)" ]; then
    echo "$tarball"
    exit 0
fi

log=$tarball.log
# mmdebstrap takes the format from the name.
new=${tarball%.tar.zst}.new.tar.zst
echo "root.sh: making $release ($arch, $variant${include:+, with $include}) from $mirror" >&2
# A mirror that serves a release as it was on some day (a snapshot, or a mirror that lags) gives
# a Release file past its Valid-Until, which apt refuses: for testing that is a week after it
# was made. The roots take what the mirror has, and keep the setting for what runs in them.
set -- --quiet --variant="$variant" --architectures="$arch" \
    --aptopt='Acquire::Check-Valid-Until "false"'
[ -z "$include" ] || set -- "$@" --include="$include"
if [ "$build_deps" = yes ]; then
    # apt reads the build dependencies from debian/control, profiles and all; a native build
    # with its tests needs those without a profile. sbuild's own additions are its defaults
    # (core_depends), which apt resolves here as it would for sbuild.
    set -- "$@" --customize-hook='mkdir -p "$1/tmp/build-deps/debian"' \
        --customize-hook="copy-in $top/debian/control /tmp/build-deps/debian" \
        --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q /tmp/build-deps" \
        --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q 'build-essential:native, fakeroot:native'" \
        --customize-hook='rm -r "$1/tmp/build-deps"'
fi
# A root takes a few minutes from the mirror; an hour means the mirror or a hook is stuck.
if ! timeout 3600 mmdebstrap "$@" "$release" "$new" "deb $mirror $release main" \
        "deb $mirror $release-updates main" "deb $security $release-security main" > "$log" 2>&1; then
    tail -n 30 "$log" >&2
    rm -f "$new"
    fail "mmdebstrap failed for $release; its output is in $log"
fi
# os-release is a link to usr/lib/os-release, which tar prints.
codename=$(tar -xOf "$new" ./usr/lib/os-release 2>/dev/null | sed -n 's/^VERSION_CODENAME=//p')
if [ "$codename" != "$release" ]; then
    rm -f "$new"
    fail "the root made for $release holds '${codename:-nothing}'"
fi
mv "$new" "$tarball"
# Roots of the same name and release made from other inputs a day ago or more are not used
# again; a checkout of another commit may still be using a younger one.
for old in "$cache/$release-$(echo "$arch" | tr , -)-$name-"*.tar*; do
    case $old in
        *.lock | *.log | "$tarball") continue ;;
    esac
    [ -z "$(find "$old" -mtime +0)" ] || rm -f "$old" "$old.lock" "$old.log"
done
echo "$tarball"
