#!/bin/sh
# The stopwatch's events in the journal while datagrams flood the port: boots a fresh root of
# the release given in a container with the package installed, starts the unit on a pseudo-terminal at its
# device path and plays a session of stopwatch events on it, once without datagrams and once
# under each flood: 1,000 a second, 10,000 a second, and three senders as fast as they can.
# Each run checks, from the journal of the program that read the session:
#
# - every start and stop is there as "have_state_change: 1", at info, and every line the
#   stopwatch sent wrong as its diagnostic, at warning, in the order they were sent, and the
#   hang-up at the end at err;
# - the datagrams were logged, at debug and only there;
# - each event's entry is in the journal within a second of its byte on the line (the entry's
#   own time stamp against the time the simulator sent it).
#
# It ends with a table of the runs: events in the journal, the messages journald said during
# the run that it had suppressed (it says so when a window of its rate limit ends, so a run may
# show the previous run's), the datagrams sent and logged, and the delay of the events.
#
#   journal-test.sh RELEASE DEB
#
# The checks are container/journal-check.sh, which runs inside, with the senders flood.pl and
# the time stamps of stamp.pl. As in container-test.sh, the unit's binding to the device unit
# is lifted for the test, as a container has no udev, and the container's network is its own.
# Needs root, systemd-nspawn, and mmdebstrap with a reachable Debian mirror. Takes about four
# minutes.
set -eu

if [ $# -ne 2 ] || [ ! -f "$2" ]; then
    echo "usage: journal-test.sh RELEASE DEB" >&2
    exit 2
fi
container_test=journal-test
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=container-lib.sh
. "$system_dir/container-lib.sh"
files=$system_dir/container
container_root "$1" "$2" "$files/journal-check.sh" "$files/flood.pl" "$files/stamp.pl"
container_boot 600 journal-check.sh
