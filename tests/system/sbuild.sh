#!/bin/sh
# Builds the source package DSC for Debian release RELEASE and architecture ARCH as Debian's
# build daemons do: with sbuild, in a fresh root of that release that holds only what
# debian/control asks for (root.sh's buildd root with the build dependencies, and for a cross
# build what sbuild installs for it), with no network while the package builds.
# The packages, the .changes and sbuild's log, build.log, land in OUT; lintian.sh reads them.
#
#   sbuild.sh RELEASE ARCH DSC OUT
#
# Needs root with subordinate ids (/etc/subuid, /etc/subgid) for sbuild's unshare mode,
# sbuild, mmdebstrap and uidmap, and a reachable Debian mirror.
set -eu

if [ $# -ne 4 ] || [ ! -f "$3" ]; then
    echo "usage: sbuild.sh RELEASE ARCH DSC OUT" >&2
    exit 2
fi
release=$1
arch=$2
dsc=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
out=$4
here=$(cd "$(dirname "$0")" && pwd)
# One root of the release serves every build: it holds the native build's dependencies
# already (keyed by debian/control), so that sbuild finds them there instead of installing them
# into every build. For a cross build sbuild installs what it needs besides, as Debian's build
# daemons do: the cross compiler, the other architecture's libraries, and, through the build
# profile cross, the qemu-user its tests run under. sbuild resolves those with apt's own
# solver, which Debian 13 moved into apt-utils; without it in the root, sbuild copies in this
# machine's.
build_arch=$(dpkg --print-architecture)
jobs=$(nproc)
tarball=$(sh "$here/root.sh" --variant buildd --include apt-utils --build-deps buildd "$release")
if [ "$arch" = "$build_arch" ]; then
    # The source package too, so that lintian reads it with the rest, and the packages of
    # every architecture (the office's and the boards'), which the cross builds leave out.
    set -- --arch-any --arch-all --source
else
    # sbuild leaves a cross build's tests out unless the options say otherwise; they run
    # under qemu-user.
    set -- --host="$arch" --profiles=cross
    export DEB_BUILD_OPTIONS="parallel=$jobs"
fi

rm -rf "$out"
mkdir -p "$out"
# The .changes names the distribution of the changelog's last entry: a numbered release's own
# (source-package.sh), or unstable, which testing builds as it is.
# shellcheck source=lib.sh
. "$here/lib.sh"
dist=$release
[ "$(release_field "$release" number)" != - ] || dist=unstable
# A cross build with its tests under qemu-user takes some minutes on 2 cores; an hour means a
# test or the build hangs, whatever the tests' own limits say.
if ! SBUILD_CONFIG=$here/sbuild.conf timeout 3600 sbuild --chroot="$tarball" --dist="$dist" --nolog \
        --jobs="$jobs" --build-dir="$out" "$@" "$dsc" > "$out/build.log" 2>&1; then
    tail -n 60 "$out/build.log" >&2
    echo "sbuild.sh: the $release $arch build failed; its log is $out/build.log" >&2
    exit 1
fi
sed -n 's/^\(100% tests passed.*\)/tests: \1/p; s/^[[:space:]]*[0-9]* - \(.*\) (Disabled)$/tests: skipped: \1/p' \
    "$out/build.log"
echo "sbuild.sh: $release $arch: $(cd "$out" && echo ./*.deb)"
