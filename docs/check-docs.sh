#!/bin/sh
# Checks the manual pages a build configured: they render without a groff warning, and the
# program's page mentions every line the program can print, so that it stays the one
# reference for its output. Checks too that the table of releases in docs/packaging.md is the
# one that tests/system/releases makes, which --releases prints.
#
#   check-docs.sh BUILD_DIR
#   check-docs.sh --releases
#
# Needs man (man-db) and groff-base.
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "check-docs: $*" >&2
    exit 1
}

# The table of releases, as docs/packaging.md shows it between its two marks.
releases_table() {
    awk '/^#/ || !NF { next }
         $1 == "codename" { for (i = 1; i <= NF; i++) column[$i] = i; next }
         {
             number = $column["number"]
             if (number == "-") {
                 name = "Debian testing"
                 version = "the plain version"
             } else {
                 name = "Debian " number
                 version = "`~deb" number "`"
             }
             if ($column["port_rule"] == "yes")
                 rule = "enforced from the unit'"'"'s start, where `libbpf1` was there when systemd started"
             else
                 rule = "ignored: this systemd is built without its BPF framework"
             cgroup = $column["cgroup"] == "v2" ? "the unified hierarchy only" : "any hierarchy"
             printf "| %s (%s) | %s | %s | `%s` | %s | %s |\n", name, $1, version,
                 $column["systemd"], $column["units"], rule, cgroup
         }' "$source_dir/tests/system/releases"
}
if [ "${1:-}" = --releases ]; then
    releases_table
    exit 0
fi
if [ $# -ne 1 ]; then
    echo "usage: check-docs.sh BUILD_DIR | --releases" >&2
    exit 2
fi
build=$1

shown=$(sed -n '/^<!-- releases -->$/,/^<!-- end of releases -->$/p' "$source_dir/docs/packaging.md" |
    grep '^| Debian ' || true)
[ "$shown" = "$(releases_table)" ] || fail "the table of releases in docs/packaging.md is not the one that
tests/system/releases makes (docs/check-docs.sh --releases prints it):
$(releases_table)"
for tool in man groff; do
    command -v "$tool" >/dev/null 2>&1 ||
        fail "$tool not found; install the Debian packages man-db and groff-base"
done

# Each page renders without a warning, and with its lines neither hyphenated nor justified: the
# same as a copy of it that forbids both right after its title, in every way a groff reads that.
# groff 1.23 and later take the adjustment and the hyphenation again at every paragraph from the
# man macros' AD string and HY register, and so ignore a page's .nh and .ad l.
forced=$(mktemp)
trap 'rm -f "$forced"' EXIT
for page in serial_forwarder stopwatch_sim; do
    file=$build/packaging/$page.1
    [ -f "$file" ] || fail "$file not found; configure $build first"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "$page.1 renders with warnings:
$warnings"
    awk '{ print } /^\.TH / { print ".nh"; print ".ad l"; print ".nr HY 0"; print ".ds AD l" }' \
        "$file" > "$forced"
    differs=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$file" 2>/dev/null |
        diff - "$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$forced" 2>/dev/null > "$forced.out" && echo "$forced.out")" |
        head -n 6) || true
    rm -f "$forced.out"
    [ -z "$differs" ] || fail "$page.1 hyphenates or justifies its lines on $(groff --version | head -n 1):
$differs"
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
echo "check-docs: manual pages render cleanly and name every line the program prints; the table of releases is the one in tests/system/releases"
