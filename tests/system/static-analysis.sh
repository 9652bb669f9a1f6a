#!/bin/sh
# Formatting, static analysis and the manual pages with another Debian release's own tools:
# clang-format, clang-tidy and cppcheck of RELEASE, and its groff through docs/check-docs.sh,
# in a fresh root of it, over this tree (the fast tier runs this machine's own tools on it).
# The tree must be a git checkout; the root's CMake build for clang-tidy, which configures the
# manual pages too, goes to build/static-analysis-RELEASE.
#
#   static-analysis.sh RELEASE
#
# Needs root, systemd-nspawn (systemd-container), and mmdebstrap for the root.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: static-analysis.sh RELEASE" >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
top=$(cd "$system_dir/../.." && pwd)
tarball=$(tools_root "$release")
make_work analysis
unpack_root "$tarball" "$work/root"
in_root 900 "$work/root" --bind="$top:/src" --chdir=/src -- sh -ec "
    echo \"clang-format \$(clang-format --version | sed 's/.*version //'), cppcheck \$(cppcheck --version | sed 's/^Cppcheck //')\"
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
    echo 'clang-format: no difference'
    .ci/static-analysis build/static-analysis-$release
    sh docs/check-docs.sh build/static-analysis-$release"
