#!/bin/sh
# Checks the manual pages a build configured: they render without a groff warning, and the
# program's page mentions every line the program can print, so that it stays the one
# reference for its output.
#
#   check-docs.sh BUILD_DIR
#
# Needs man (man-db) and groff-base.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: check-docs.sh BUILD_DIR" >&2
    exit 2
fi
build=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "check-docs: $*" >&2
    exit 1
}
for tool in man groff; do
    command -v "$tool" >/dev/null 2>&1 ||
        fail "$tool not found; install the Debian packages man-db and groff-base"
done

for page in serial_forwarder stopwatch_sim; do
    file=$build/packaging/$page.1
    [ -f "$file" ] || fail "$file not found; configure $build first"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "$page.1 renders with warnings:
$warnings"
done

# Every text the program prints, with its conversions (%d, %s, ...) taken out, must appear in
# its manual page.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$build/packaging/serial_forwarder.1" | tr -s ' ')
missing=$(sed 's|//.*||' "$source_dir"/src/*.cpp | grep -v '^#include' |
    grep -oE '"([^"\\]|\\.)*"' | grep -v '^"0123456789abcdef"$' |
    sed -e 's/^"//' -e 's/"$//' -e 's/\\n$//' -e 's/%l*[a-z]/\n/g' |
    sed -e 's/^ *//' -e 's/ *$//' | grep -v '^[[:punct:]]*$' | sort -u |
    while IFS= read -r text; do
        printf '%s\n' "$rendered" | grep -qF -- "$text" || printf '  %s\n' "$text"
    done)
[ -z "$missing" ] || fail "serial_forwarder.1 does not mention what the program prints:
$missing"
echo "check-docs: manual pages render cleanly and name every line the program prints"
