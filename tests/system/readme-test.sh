#!/bin/sh
# The README's own commands, as a new user meets them, on a fresh minimal system of RELEASE:
# every ```sh block of README.md, top to bottom, in a clean clone of the tree. Root runs the
# Quick start's install line (the block whose first word is apt-get); its builds, which the
# README says need no root, run as a user without root in a clone of their own. The rest runs
# as root, as the README says. Lines that start a unit (systemctl, journalctl) need a booted
# system with the adapter plugged in and are left out here: the VM test runs them. The Quick
# start's git clone is in a plain block, not a sh one, since its address is the reader's own:
# it is not run, and the tree is cloned here instead, as it would have been.
#
# dpkg-buildpackage runs without its tests here (DEB_BUILD_OPTIONS=nocheck): they are the
# tests of the package's own build for the release and architecture, which sbuild runs, and
# dpkg-buildpackage still refuses to start unless the lines before it installed every build
# dependency of its profile.
#
#   readme-test.sh RELEASE SOURCE_DIR LOG
#
# Each line runs in a container of its own. Once the install line has run, the system is
# copied: the user's lines run on the copy, beside root's, so that neither sees the other's
# builds or the packages root installs later. Root's lines log to LOG, the user's to LOG with
# .user before its .log. Needs root, git, systemd-nspawn (systemd-container), and mmdebstrap
# for the root.
set -eu

if [ $# -ne 3 ] || [ ! -f "$2/README.md" ]; then
    echo "usage: readme-test.sh RELEASE SOURCE_DIR LOG" >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
source_dir=$(cd "$2" && pwd)
log=$3
fail() {
    echo "readme-test: $*" >&2
    exit 1
}
tarball=$(minbase_root "$release") || fail "no $release root"
make_work readme
root=$work/root
unpack_root "$tarball" "$root"

# The blocks, each line prefixed by its section: "quick" for Quick start, "rest" otherwise.
awk '/^## /{ quick = ($0 == "## Quick start") }
     /^```sh$/{ in_block = 1; next }
     /^```/{ in_block = 0; next }
     in_block && NF && $1 !~ /^(systemctl|journalctl)$/ { print (quick ? "quick " : "rest ") $0 }' \
    "$source_dir/README.md" > "$work/lines"
grep -q '^quick apt-get' "$work/lines" || fail "README.md's Quick start has no install line"
grep -q '^quick cmake --workflow' "$work/lines" || fail "README.md's Quick start runs no workflow"

# Each line in the container of system $2, as the user $1, in that user's clone, its output
# appended to the log $3; a line that installs from the mirror (apt or apt-get) has this
# machine's network, every other line a network of its own, so that the demo's and the tests'
# ports never meet another run's.
run_line() {
    who=$1
    system=$2
    line_log=$3
    line=$4
    case $line in
        apt\ * | *apt-get\ *) options="--resolv-conf=copy-host" ;;
        dpkg-buildpackage\ *) options="--private-network --setenv=DEB_BUILD_OPTIONS=nocheck" ;;
        *) options="--private-network" ;;
    esac
    home=/root
    [ "$who" = root ] || home=/home/$who
    echo "+ ($who) $line" >> "$line_log"
    began=$(date +%s)
    # shellcheck disable=SC2086 # the options are words
    nspawn 1800 --pipe $options \
        --setenv=DEBIAN_FRONTEND=noninteractive --user="$who" --chdir="$home/serial_forwarder" \
        -D "$system" sh -ec "$line" >> "$line_log" 2>&1 < /dev/null ||
        { tail -n 40 "$line_log" >&2; fail "'$line' failed on $release as $who; the whole log is $line_log"; }
    echo "  ($who) $line ($(($(date +%s) - began)) s)"
}

echo "readme-test: README.md's lines on a fresh $release system:"
mkdir -p "$(dirname "$log")"
: > "$log"
user_log=${log%.log}.user.log
: > "$user_log"
git clone -q "$source_dir" "$root/root/serial_forwarder"
in_root 60 "$root" -- useradd --create-home --shell /bin/sh user
git clone -q "$source_dir" "$root/home/user/serial_forwarder"
in_root 60 "$root" -- chown -R user: /home/user/serial_forwarder
sed -n 's/^quick //p' "$work/lines" > "$work/quick"
grep -v '^apt-get' "$work/quick" > "$work/builds" || true
grep '^apt-get' "$work/quick" | while IFS= read -r line; do
    run_line root "$root" "$log" "$line"
done
cp -a "$root" "$work/user-root"
# A failed line of root's ends this script: the user's lines still end first, in their
# own time, before their system is removed.
trap 'wait; rm -rf "$work"' EXIT
while IFS= read -r line; do
    run_line user "$work/user-root" "$user_log" "$line"
done < "$work/builds" &
user_pid=$!
sed -n 's/^rest //p' "$work/lines" | while IFS= read -r line; do
    run_line root "$root" "$log" "$line"
done
wait "$user_pid" || fail "a line failed on $release as the user"
echo "readme-test: README.md's lines pass on $release, as root and as a user"
