#!/bin/sh
# Runs the package's autopkgtest (debian/tests) on a fresh Debian 12 system: a root made with
# mmdebstrap, holding autopkgtest and the test's dependencies, in which autopkgtest's null
# runner installs the package and runs the tests. The root runs in a container of its own
# (systemd-nspawn, not booted, with a private network), so that installing the package and
# playing a session at its device path leaves this machine alone; the test itself also makes a
# /dev and a network of its own.
#
#   autopkgtest.sh DEB SOURCE_DIR
#
# Needs root, mmdebstrap, systemd-nspawn (systemd-container) and a reachable Debian mirror,
# taken from this machine's apt sources.
set -eu

if [ $# -ne 2 ] || [ ! -f "$1" ] || [ ! -f "$2/debian/tests/control" ]; then
    echo "usage: autopkgtest.sh DEB SOURCE_DIR" >&2
    exit 2
fi
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)

fail() {
    echo "autopkgtest: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root, for mmdebstrap and systemd-nspawn"
for tool in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || fail "${tool%%:*} not found; install ${tool#*:}"
done

work=$(mktemp -d /var/tmp/serial_forwarder_autopkgtest.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mirror=$(sh "$(dirname "$0")/apt-sources")
# The test's dependencies are there beforehand: the container has no network to fetch them.
depends=$(sed -n 's/^Depends: *//p' "$source_dir/debian/tests/control" | tr ',' '\n' |
    sed 's/^ *//; s/ *$//' | grep -vx '@' | sort -u | paste -sd, -)
echo "autopkgtest: a Debian 12 root with autopkgtest${depends:+,$depends}${mirror:+ from $mirror}"
# shellcheck disable=SC2086 # no mirror is no argument
mmdebstrap --quiet --variant=apt --include="autopkgtest${depends:+,$depends}" bookworm "$root" \
    $mirror || fail "mmdebstrap failed"
mkdir "$root/root/test"
cp "$deb" "$root/root/test/"
cp -r "$source_dir" "$root/root/test/source"

status=0
timeout 600 systemd-nspawn --quiet --register=no --keep-unit --private-network --pipe -D "$root" \
    autopkgtest "/root/test/$(basename "$deb")" /root/test/source -- null \
    > "$work/autopkgtest.log" 2>&1 < /dev/null || status=$?
# What the tests printed and their results; apt's complaints about the missing network, when
# autopkgtest resets the testbed afterwards, are left out.
sed -n '/: test [^ ]*: \[-*$/,$p' "$work/autopkgtest.log" | sed '/Binaries: resetting/,$d'
if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/autopkgtest.log" >&2
    fail "autopkgtest ended with status $status"
fi
echo "autopkgtest: passed"
