#!/bin/sh
# No flag given twice to the compiler in a package's build: the first line of the build log
# LOG that compiles the program's own code shows what every line of that build gets, from
# dpkg-buildflags, debian/rules and the project's own CMake. A flag given twice is a setting
# made in two places, which drift apart.
#
#   flags-once.sh LOG
set -eu

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: flags-once.sh LOG" >&2
    exit 2
fi
# CMake quotes a path that holds a character such as the ~ of a release's version.
line=$(grep -m 1 -E ' -c "?[^ ]*/src/serial\.cpp"?$' "$1") || {
    echo "flags-once: no line of $1 compiles src/serial.cpp" >&2
    exit 1
}
twice=$(printf '%s\n' "$line" | tr ' ' '\n' | grep '^-' | sort | uniq -d)
if [ -n "$twice" ]; then
    echo "flags-once: given twice in $1:" $twice >&2
    exit 1
fi
echo "flags-once: $(printf '%s\n' "$line" | tr ' ' '\n' | grep -c '^-') flags, each once, in $1"
