#!/bin/sh
# Installs a build into a staging folder with the prefix /usr, as `cmake --install` does for the
# Debian package, and checks what landed there: the files and the systemd unit (debhelper then
# compresses the manual pages). docs/check-docs.sh checks the manual pages.
#
#   check-install.sh BUILD_DIR
#
# Needs systemd-analyze (systemd).
set -eu

if [ $# -ne 1 ]; then
    echo "usage: check-install.sh BUILD_DIR" >&2
    exit 2
fi
build=$1
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "check-install: $*" >&2
    exit 1
}
command -v systemd-analyze >/dev/null 2>&1 ||
    fail "systemd-analyze not found; install the Debian package systemd"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr > "$stage.log" 2>&1 ||
    { cat "$stage.log" >&2; rm -f "$stage.log"; fail "cmake --install failed"; }
rm -f "$stage.log"

expected="usr/bin/serial_forwarder
usr/bin/stopwatch_sim
usr/lib/systemd/journald@serial_forwarder.conf.d/serial_forwarder.conf
usr/lib/systemd/system/serial_forwarder.service
usr/lib/udev/rules.d/60-serial_forwarder.rules
usr/share/man/man1/serial_forwarder.1
usr/share/man/man1/stopwatch_sim.1"
found=$(cd "$stage" && find . -type f | sed 's|^\./||' | sort)
[ "$found" = "$expected" ] || fail "installed files differ from the layout:
$found"
for program in serial_forwarder stopwatch_sim; do
    [ -x "$stage/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
done
"$stage/usr/bin/stopwatch_sim" --version > /dev/null || fail "the installed stopwatch_sim does not run"

sh "$here/verify-unit.sh" "$stage/usr/lib/systemd/system/serial_forwarder.service" "$stage"
echo "check-install: $build installs $(echo "$expected" | wc -l) files; the unit passes"
