#!/usr/bin/env bash
# Plays a short stopwatch session to a build of the program whose device is the simulator's
# link, with both programs' output shown as it happens.
#
#   demo.sh SIMULATOR PROGRAM LINK PORT SCRIPT
#
# Ends with 0 once the script has been played and the program has shown a stopwatch event and
# the datagram; leaves neither process nor link behind, also when interrupted.
set -u

if [ $# -ne 5 ]; then
    echo "usage: demo.sh SIMULATOR PROGRAM LINK PORT SCRIPT" >&2
    exit 2
fi
sim=$1 program=$2 link=$3 port=$4 script=$5
log=$(dirname "$link")/session.log

say() {
    printf 'demo: %s\n' "$*" >&2
}

# The program ends with "bind: Address already in use" when the port is taken, which is easy to
# miss among the rest; look first and say what to do about it. The kernel lists bound UDP ports
# in hex; an IPv6 socket on the wildcard address holds the IPv4 port as well.
port_hex=$(printf '%04X' "$port")
if awk -v want=":$port_hex" 'FNR > 1 && substr($2, length($2) - 4) == want { found = 1 }
                             END { exit !found }' /proc/net/udp /proc/net/udp6 2>/dev/null; then
    say "UDP port $port is already in use on this host, so the demo build of serial_forwarder"
    say "cannot listen on it. Stop what holds it (an earlier demo still running?), or build the"
    say "demo for another port:"
    say "  cmake --preset release -DSERIAL_FORWARDER_DEMO_UDP_PORT=43211"
    say "  cmake --build --preset demo"
    exit 1
fi

mkdir -p "$(dirname "$link")" || exit 1
# A link left by a run that was killed would lead the program to a terminal that is gone.
if [ -L "$link" ]; then
    rm -f "$link"
fi

sim_pid=
program_pid=
stop_all() {
    [ -n "$program_pid" ] && kill -TERM "$program_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null
    wait
    # The simulator removes its link when it ends; this covers one that was killed outright.
    if [ -L "$link" ]; then
        rm -f "$link"
    fi
}
trap 'say "interrupted"; stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP

say "playing $(basename "$script") on $link; serial_forwarder listens on UDP port $port"
"$sim" --link "$link" --port "$port" --timeout 10 "$script" &
sim_pid=$!

for _ in $(seq 50); do
    [ -L "$link" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -L "$link" ]; then
    say "the simulator did not make $link"
    stop_all
    exit 1
fi

# Standard output and standard error share one pipe, so their lines keep their order; tee shows
# them at once and keeps a copy to check the session by.
"$program" > >(tee "$log") 2>&1 &
program_pid=$!

# The program ends when the simulator closes the port at the end of the session, as it does
# when the adapter is unplugged: status 255, which is what lets systemd start it again. Either
# may be seen to end first; ending long before the simulator means the session went wrong.
wait -n -p ended "$sim_pid" "$program_pid"
status=$?
if [ "$ended" = "$program_pid" ]; then
    program_status=$status
    program_pid=
    for _ in $(seq 30); do
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$sim_pid" 2>/dev/null; then
        say "serial_forwarder ended (status $program_status) before the session was over; see above why"
        stop_all
        exit 1
    fi
    wait "$sim_pid"
    status=$?
else
    for _ in $(seq 30); do
        kill -0 "$program_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$program_pid" 2>/dev/null; then
        kill -TERM "$program_pid"
    fi
    wait "$program_pid"
    program_status=$?
    program_pid=
fi
sim_pid=
wait
if [ "$status" -ne 0 ]; then
    say "the simulator failed (status $status)"
    exit 1
fi
say "serial_forwarder ended with status $program_status"

if ! grep -q '^have_state_change: 1$' "$log" || ! grep -q '^Data: hello$' "$log"; then
    say "the program did not show the stopwatch events and the datagram; see $log"
    exit 1
fi
say "session played; the program's output is also in $log"
exit 0
