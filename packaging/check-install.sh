#!/bin/sh
# Installs a build into a staging folder, as the Debian package lays it out, and checks what
# landed there: the files, the manual pages (no groff warning, every output line of the program
# mentioned) and the systemd unit.
#
#   check-install.sh BUILD_DIR
#
# Needs man (man-db), groff-base and systemd-analyze (systemd).
set -eu

if [ $# -ne 1 ]; then
    echo "usage: check-install.sh BUILD_DIR" >&2
    exit 2
fi
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")

fail() {
    echo "check-install: $*" >&2
    exit 1
}
for tool in man groff systemd-analyze; do
    command -v "$tool" >/dev/null 2>&1 ||
        fail "$tool not found; install the Debian packages man-db, groff-base and systemd"
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr > "$stage.log" 2>&1 ||
    { cat "$stage.log" >&2; rm -f "$stage.log"; fail "cmake --install failed"; }
rm -f "$stage.log"

expected="usr/bin/serial_forwarder
usr/bin/stopwatch_sim
usr/lib/systemd/system/serial_forwarder.service
usr/share/man/man1/serial_forwarder.1.gz
usr/share/man/man1/stopwatch_sim.1.gz"
found=$(cd "$stage" && find . -type f | sed 's|^\./||' | sort)
[ "$found" = "$expected" ] || fail "installed files differ from the layout:
$found"
for program in serial_forwarder stopwatch_sim; do
    [ -x "$stage/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
done
"$stage/usr/bin/stopwatch_sim" --version > /dev/null || fail "the installed stopwatch_sim does not run"

for page in serial_forwarder stopwatch_sim; do
    file=$stage/usr/share/man/man1/$page.1.gz
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "$page.1 renders with warnings:
$warnings"
done

# Every text the program prints, with its conversions (%d, %s, ...) taken out, must appear in
# its manual page.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$stage/usr/share/man/man1/serial_forwarder.1.gz" |
    tr -s ' ')
missing=$(sed 's|//.*||' "$source_dir"/src/*.cpp | grep -v '^#include' |
    grep -oE '"([^"\\]|\\.)*"' | grep -v '^"0123456789abcdef"$' |
    sed -e 's/^"//' -e 's/"$//' -e 's/\\n$//' -e 's/%l*[a-z]/\n/g' |
    sed -e 's/^ *//' -e 's/ *$//' | grep -v '^[[:punct:]]*$' | sort -u |
    while IFS= read -r text; do
        printf '%s\n' "$rendered" | grep -qF -- "$text" || printf '  %s\n' "$text"
    done)
[ -z "$missing" ] || fail "serial_forwarder.1 does not mention what the program prints:
$missing"

sh "$here/verify-unit.sh" "$stage/usr/lib/systemd/system/serial_forwarder.service" "$stage"
echo "check-install: $build installs $(echo "$expected" | wc -l) files; manual pages and unit pass"
