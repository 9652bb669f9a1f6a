#!/bin/sh
# The README's own commands, as a new user meets them, on a fresh minimal system of RELEASE:
# every ```sh block of README.md, top to bottom, in a clean clone of the tree. The blocks of
# "## Quick start" run twice: once as root, and once as a user without root in a clone of
# their own, after root has run the install line (the block whose first word is apt-get). The
# rest runs as root, as the README says. Lines that start a unit (systemctl, journalctl) need a
# booted system with the adapter plugged in and are left out here: the VM test runs them.
#
#   readme-test.sh RELEASE SOURCE_DIR LOG
#
# Runs in a container with the network (the README installs from Debian's mirror). Needs root,
# systemd-nspawn (systemd-container), and mmdebstrap for the root.
set -eu

if [ $# -ne 3 ] || [ ! -f "$2/README.md" ]; then
    echo "usage: readme-test.sh RELEASE SOURCE_DIR LOG" >&2
    exit 2
fi
. "$(dirname "$0")/lib.sh"
release=$1
source_dir=$(cd "$2" && pwd)
log=$3
fail() {
    echo "readme-test: $*" >&2
    exit 1
}
# git, for the clone; the rest is what a minimal system of the release has.
tarball=$(sh "$system_dir/root.sh" --variant minbase --include git,ca-certificates readme "$release") ||
    fail "no $release root"
work=$(mktemp -d /var/tmp/serial_forwarder_readme.XXXXXX)
trap 'rm -rf "$work"' EXIT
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

# The script the container runs: each line echoed, then run; the first that fails ends it.
{
    echo 'set -e'
    echo 'export DEBIAN_FRONTEND=noninteractive'
    echo 'run() { echo "+ $*"; sh -ec "$*" < /dev/null; }'
    echo 'git clone -q /source /root/serial_forwarder && cd /root/serial_forwarder'
    echo 'echo "== as root"'
    sed -n 's/^quick //p' "$work/lines" | while IFS= read -r line; do
        printf 'run %s\n' "$(printf '%s' "$line" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
    done
    echo 'echo "== as a user, in a clone of their own"'
    echo 'useradd --create-home --shell /bin/sh user'
    echo 'git clone -q /source /home/user/serial_forwarder && chown -R user: /home/user/serial_forwarder'
    sed -n 's/^quick //p' "$work/lines" | grep -v '^apt-get' | while IFS= read -r line; do
        printf 'echo "+ (user) %s"; su user -c %s\n' "$line" \
            "$(printf 'cd /home/user/serial_forwarder && %s' "$line" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
    done
    echo 'echo "== the rest, as root"'
    sed -n 's/^rest //p' "$work/lines" | while IFS= read -r line; do
        printf 'run %s\n' "$(printf '%s' "$line" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
    done
    echo 'echo "readme-test: every line passed"'
} > "$root/root/readme.sh"

echo "readme-test: README.md's lines on a fresh $release system:"
sed 's/^[a-z]* /  /' "$work/lines"
status=0
timeout 3000 systemd-nspawn --quiet --register=no --keep-unit --pipe --resolv-conf=copy-host \
    --bind-ro="$source_dir:/source" -D "$root" sh /root/readme.sh > "$log" 2>&1 < /dev/null ||
    status=$?
if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    fail "a line of README.md failed on $release (status $status); the whole log is $log"
fi
grep -E '^(== |\+ |readme-test: )' "$log" | sed 's/^/  /'
echo "readme-test: README.md's lines pass on $release, as root and as a user"
