# shellcheck shell=sh
# What the checks of the installed package share: the unit's settings, and a stopwatch played
# at its device. Sourced, not run: inside a root as /root/check-lib.sh (container-lib.sh puts
# it there), by the autopkgtest from the source tree, and by the checks of an unpacked package,
# which set $packaged to the unit they read first.
#
# Gives $unit, $packaged, $device, $port, $namespace and $failures, and say, bad, check_done,
# setting, within, program_journal, start_simulator, simulator_done and lift_device_binding.
set -u
unit=serial_forwarder.service
# The unit as the package installed it, where the release's systemd keeps units (the table of
# releases): /usr/lib/systemd/system or /lib/systemd/system, one folder on a merged /usr.
if [ -z "${packaged:-}" ]; then
    for dir in /usr/lib/systemd/system /lib/systemd/system; do
        if [ -f "$dir/$unit" ]; then
            packaged=$dir/$unit
            break
        fi
    done
fi
packaged=${packaged:-/usr/lib/systemd/system/$unit}
failures=0

say() { echo "container-check: $*"; }
bad() { say "FAIL: $*"; failures=$((failures + 1)); }
# The last line of the findings, which container_boot reads.
check_done() {
    if [ "$failures" -eq 0 ]; then
        say "passed"
    else
        say "$failures checks failed"
    fi
}

# A setting of the unit, as it stands in the file.
setting() { sed -n "s/^$1=//p" "$packaged"; }
device=$(setting DeviceAllow 2>/dev/null)
device=${device% rw}
port=$(setting SocketBindAllow 2>/dev/null)
port=${port#udp:}
# The journal of the program's own lines; systemd's lines about the unit stay in the system's.
namespace=$(setting LogNamespace 2>/dev/null)

# journalctl over the program's journal, with the options and matches given.
program_journal() { journalctl --no-pager --namespace="$namespace" "$@"; }

# Waits up to $1 seconds for the command after it to succeed.
within() {
    limit=$(($1 * 10))
    shift
    while ! "$@" 2>/dev/null; do
        limit=$((limit - 1))
        [ "$limit" -gt 0 ] || return 1
        sleep 0.1
    done
}

# Plays the stopwatch script $1 with stopwatch_sim on a new pseudo-terminal linked at the
# unit's device, sending its datagrams to the unit's port; what it prints, and then the line
# "stopwatch_sim status N", goes through the command $3 (cat when not given) into the file $2.
# Waits for the link and gives the terminal to dialout, mode 660, as udev gives an adapter.
# Sets $sim, the process to wait for.
start_simulator() {
    sim_script=$1
    sim_log=$2
    filter=${3:-cat}
    # shellcheck disable=SC2086 # the filter is a command and its arguments
    { stopwatch_sim --link "$device" --port "$port" --timeout 30 "$sim_script"
      echo "stopwatch_sim status $?"; } 2>&1 | $filter > "$sim_log" &
    sim=$!
    if within 10 test -L "$device"; then
        chgrp dialout "$(readlink -f "$device")" && chmod 660 "$(readlink -f "$device")"
    else
        bad "$sim_script: stopwatch_sim made no link at $device"
    fi
}

# Waits for the simulator start_simulator started; fails unless it played its whole script to
# a reader that made the port raw.
simulator_done() {
    wait "$sim"
    grep -q 'stopwatch_sim status 0$' "$sim_log" ||
        bad "$sim_script: stopwatch_sim failed: $(tail -n 3 "$sim_log")"
    grep -q 'the reader made the port raw; playing the script' "$sim_log" ||
        bad "$sim_script: the program never made the port raw"
}

# A root has no udev, so the device unit the service is bound to never appears: a copy of the
# unit without BindsTo= and After= overrides it, for the test alone (a drop-in cannot reset
# them).
lift_device_binding() {
    sed -e '/^BindsTo=/d' -e '/^After=/d' "$packaged" > "/etc/systemd/system/$unit"
}
