#!/bin/sh
# Runs the package's autopkgtest (debian/tests) on a fresh system of the release given: a
# copy of that release's checks root (root.sh), which holds autopkgtest and the tests'
# dependencies, in which autopkgtest's null runner installs the packages DEB and runs the
# tests; every binary package a test names must be among them.
# The root runs in a container of its own (systemd-nspawn, not booted, with a private network),
# so that installing the package and playing a session at its device path leaves this machine
# alone; the test itself also makes a /dev and a network of its own. The tests that need a
# machine of their own are left out here.
#
#   autopkgtest.sh RELEASE SOURCE_DIR DEB...
#
# Needs root, systemd-nspawn (systemd-container), and mmdebstrap with a reachable Debian mirror
# for the root.
set -eu

if [ $# -lt 3 ] || [ ! -f "$2/debian/tests/control" ]; then
    echo "usage: autopkgtest.sh RELEASE SOURCE_DIR DEB..." >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
source_dir=$(cd "$2" && pwd)
shift 2

fail() {
    echo "autopkgtest: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root, for the root and systemd-nspawn"
tarball=$(checks_root "$release") || fail "no $release root"
# The container has no network to fetch the tests' dependencies: the root must hold those of
# the tests it runs, the ones that need no machine of their own, that are not among the
# packages given.
given=$(for deb; do
    [ -f "$deb" ] || fail "no such file: $deb"
    dpkg-deb -f "$deb" Package
done)
depends=$(awk -v RS= '!/isolation-machine/' "$source_dir/debian/tests/control" |
    sed -n 's/^Depends: *//p' | tr ',' '\n' |
    sed 's/^ *//; s/ *$//' | grep -vx '@' | grep -vxF "$given" | sort -u)

make_work autopkgtest
root=$work/root
unpack_root "$tarball" "$root"
for package in $depends; do
    chroot "$root" dpkg-query -W "$package" > /dev/null 2>&1 ||
        fail "the $release root lacks $package, which debian/tests/control names"
done
echo "autopkgtest: a $release root with autopkgtest and $(echo "$depends" | paste -sd, -)"
mkdir "$root/root/test"
cp "$@" "$root/root/test/"
cp -r "$source_dir" "$root/root/test/source"
debs=$(for deb; do echo "/root/test/$(basename "$deb")"; done)
# The tests that need a machine of their own are left out by name: bookworm's autopkgtest runs
# them on the null runner, which is this container, and installs their dependencies first.
skips=$(awk -v RS= '/isolation-machine/' "$source_dir/debian/tests/control" |
    sed -n 's/^Tests: *//p' | tr ', ' '\n\n' | sed '/^$/d; s/^/--skip-test=/')

status=0
# shellcheck disable=SC2086 # one package or option a word: their names hold no blank
nspawn 600 --private-network --pipe -D "$root" \
    autopkgtest $skips $debs /root/test/source -- null \
    > "$work/autopkgtest.log" 2>&1 < /dev/null || status=$?
# What the tests printed and their results; apt's complaints about the missing network, when
# autopkgtest resets the testbed afterwards, are left out.
sed -n '/: test [^ ]*: \[-*$/,$p' "$work/autopkgtest.log" | sed '/Binaries: resetting/,$d'
# The guests run the tests that need a machine of their own (tests/system/vm/vm-test.sh); from
# trixie on, autopkgtest still names them here as skipped for their restriction (status 2). Any
# other skip, or a failure, fails.
results=$(sed -n '/@@@@ summary$/,$p' "$work/autopkgtest.log" | grep -E '^[^ ]+ +[A-Z]+( |$)')
if [ "$status" -eq 2 ] && printf '%s\n' "$results" | grep -q ' PASS$' &&
        ! printf '%s\n' "$results" | grep -v ' PASS$' |
        grep -qv ' SKIP Test restriction "isolation-machine" requires testbed capability "isolation-machine"$'; then
    status=0
fi
if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/autopkgtest.log" >&2
    fail "autopkgtest ended with status $status"
fi
echo "autopkgtest: passed on $release"
