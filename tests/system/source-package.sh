#!/bin/sh
# The source package of the last commit for release RELEASE, in OUT: a clean clone, which for a
# release with a number (the table of releases) gets a changelog entry of its own whose version
# carries ~debNN, as a backport's does. So the build for one release sorts before the build for
# the next, and both before the plain version that testing and unstable build; and the build's
# .changes, .buildinfo and packages all carry the one version. Prints the .dsc's path.
#
#   source-package.sh RELEASE OUT
#
# Needs git and dpkg-dev.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: source-package.sh RELEASE OUT" >&2
    exit 2
fi
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
release=$1
out=$2
number=$(release_field "$release" number)
top=$(cd "$system_dir/../.." && pwd)

rm -rf "$out"
mkdir -p "$out"
git clone -q --no-local "$top" "$out/src"
changelog=$out/src/debian/changelog
if [ "$number" != - ]; then
    # The entry takes its maintainer from the one below it, and its date a second after that
    # one's, so that the source, and every build of it, is the same whenever it is made, and
    # its entry is the latest.
    below=$(date -d "$(dpkg-parsechangelog -l "$changelog" -S Date)" +%s)
    {
        printf 'serial-forwarder (%s~deb%s) %s; urgency=medium\n\n' \
            "$(dpkg-parsechangelog -l "$changelog" -S Version)" "$number" "$release"
        printf '  * Built for Debian %s (%s).\n\n' "$number" "$release"
        printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$changelog" -S Maintainer)" \
            "$(LC_ALL=C date -u -R -d "@$((below + 1))")"
        cat "$changelog"
    } > "$changelog.new"
    mv "$changelog.new" "$changelog"
fi
(cd "$out" && dpkg-source -b src > /dev/null)
ls "$out"/serial-forwarder_*.dsc
