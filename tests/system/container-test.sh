#!/bin/sh
# Runs the packaged unit under a real systemd: boots a fresh system of the release given in a container
# with the package installed, plays stopwatch sessions on a pseudo-terminal at the unit's device
# path and checks, from inside, what an administrator would see:
#
# - the package leaves the unit disabled, and installing it again reloads systemd;
# - the unit starts, and its sandbox (no capabilities, a system call filter, the device policy,
#   the port binding rule) still lets the program open the device and bind its port;
# - the program's lines reach the journal, a datagram sent to its port is logged;
# - after a hang-up the unit is started again, and reads the next session;
# - the unit refuses every call that sends or connects, as a probe in the program's place shows;
# - a failed internal check, made with the fault library FAULT_LIBRARY (the build's
#   tests/fault/libfault_inject.so, for the package's architecture), still reaches the journal
#   as the C library's assertion message under every one of the unit's settings;
# - removing the package stops the unit, and purging it removes the link that enabling made.
#
#   container-test.sh RELEASE DEB FAULT_LIBRARY
#
# The checks themselves are container/container-check.sh, which runs inside. A container has
# no udev, so the device unit the service is bound to never appears: for the test alone, a copy
# of the unit without its BindsTo= and After= lines overrides it. The container has a network
# of its own, so the port is the package's and nothing else on this machine is touched.
#
# Needs root, systemd-nspawn (systemd-container), and mmdebstrap with a reachable Debian mirror
# for the root (root.sh). Takes about a minute.
set -eu

if [ $# -ne 3 ] || [ ! -f "$2" ] || [ ! -f "$3" ]; then
    echo "usage: container-test.sh RELEASE DEB FAULT_LIBRARY" >&2
    exit 2
fi
container_test=container-test
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=container-lib.sh
. "$system_dir/container-lib.sh"
files=$system_dir/container
container_root "$1" "$2" "$files/container-check.sh" "$files/session1.script" \
    "$files/session2.script" "$files/bind-udp.pl" "$system_dir/sandbox-probe" "$3"
container_boot 240 container-check.sh
