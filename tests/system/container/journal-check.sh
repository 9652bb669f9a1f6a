#!/bin/sh
# The stopwatch's events in the journal under datagram floods: run inside the container of
# journal-test.sh as its last unit, which writes the findings to /root/check.log.
# shellcheck source=../check-lib.sh
. /root/check-lib.sh
# A session of 64 events, a start and a stop every 0.8 s, with a line of noise and a line cut
# short by its carriage return among them.
{
    i=1
    while [ "$i" -le 32 ]; do
        echo start
        echo "sleep 0.4"
        echo "stop $i.$((i % 10))5"
        echo "sleep 0.4"
        case $((i % 8)) in
            3) printf '%s\n' 'send 3x07\r' "sleep 0.2" ;;
            6) printf '%s\n' 'send 123\r' "sleep 0.2" ;;
        esac
        i=$((i + 1))
    done
} > /root/session.script

# The entries of one run of the program, at the priorities given.
entries() {
    program_journal -o "$2" "_SYSTEMD_UNIT=$unit" "_PID=$pid" -p "$1"
}
hung_up() { entries 3..3 cat | grep -qx 'read serialfd: device hung up'; }

say "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'), state $(systemctl is-system-running)"
lift_device_binding
systemctl daemon-reload
systemctl start "$unit"

# What the session must leave in the journal at info and above, in order, and at warning alone.
sed -n -e 's/^start$/have_state_change: 1/p' -e 's/^stop .*/have_state_change: 1/p' \
    -e 's/^send 3x07\\r$/missing decimal point: `x`/p' \
    -e 's/^send 123\\r$/missing decimal point: `\\x0d`/p' /root/session.script > /root/expected.info
echo 'read serialfd: device hung up' >> /root/expected.info
grep -v '^have_state_change' /root/expected.info | grep -v 'hung up' > /root/expected.warning
events=$(grep -c '^have_state_change: 1$' /root/expected.info)

printf '%s\n' "flood|events in the journal|journald suppressed|datagrams sent|datagrams logged|delay median|delay max" > /root/table

# One run: $1 names it in file names, $2 in the table; $3 senders at $4 datagrams a second
# each (0: as fast as they can).
run() {
    name=$1 title=$2 senders=$3 rate=$4
    since=$(date +%s)
    start_simulator /root/session.script "/root/sim-$name.log" "perl /root/stamp.pl"
    # The program may be waiting out its restart delay; the session starts once it has the port.
    within 30 grep -q 'playing the script' "$sim_log" || bad "$name: the program never made the port raw"
    pid=$(systemctl show -P MainPID "$unit")
    flooders=""
    s=1
    while [ "$s" -le "$senders" ]; do
        perl /root/flood.pl "$port" "$rate" 90 > "/root/flood-$name-$s.count" &
        flooders="$flooders $!"
        s=$((s + 1))
    done
    simulator_done
    for f in $flooders; do kill "$f" 2>/dev/null; done
    wait
    within 30 hung_up || bad "$name: the hang-up of program $pid is not in the journal"

    entries 0..6 cat | grep -vx 'have_state_change: 0' > "/root/got-$name.info"
    entries 4..4 cat > "/root/got-$name.warning"
    diff /root/expected.info "/root/got-$name.info" > "/root/diff-$name" ||
        bad "$name: the events and diagnostics at info and above differ: $(head -n 8 "/root/diff-$name" | tr '\n' ' ')"
    diff /root/expected.warning "/root/got-$name.warning" > /dev/null ||
        bad "$name: the diagnostics at warning differ from the noise sent"
    [ "$(entries 6..6 cat | grep -vcx 'have_state_change: [01]')" -eq 0 ] ||
        bad "$name: other lines than the reports at info"
    [ "$(entries 3..3 cat)" = 'read serialfd: device hung up' ] ||
        bad "$name: err holds more than the hang-up"
    logged=$(entries 7..7 cat | grep -c '^got 64 data$')
    if [ "$senders" -gt 0 ]; then
        [ "$logged" -gt 0 ] || bad "$name: no datagram line at debug"
        [ "$(entries 7..7 cat | grep -c '^Data: x*\\x0a$')" -gt 0 ] || bad "$name: no datagram text at debug"
    fi
    got=$(grep -c '^have_state_change: 1$' "/root/got-$name.info")

    # The delays: each event's send time beside its entry's time stamp, in order. When reports
    # are missing, as when two events were read in one chunk, the later entries are paired with
    # earlier events and the figures are upper bounds.
    grep -E '^[0-9.]+ stopwatch_sim: (start|stop [0-9.]+): ' "$sim_log" | cut -d' ' -f1 > /root/sent
    entries 6..6 short-unix | grep ': have_state_change: 1$' | cut -d' ' -f1 > /root/logged
    delays=$(paste -d' ' /root/sent /root/logged | awk 'NF == 2 { printf "%.3f\n", $2 - $1 }' | sort -n)
    count=$(printf '%s\n' "$delays" | grep -c .)
    median=$(printf '%s\n' "$delays" | awk -v n="$count" 'NR == int((n + 1) / 2)')
    max=$(printf '%s\n' "$delays" | tail -n 1)
    [ "$(wc -l < /root/sent)" -eq "$events" ] || bad "$name: the simulator sent $(wc -l < /root/sent) events, not $events"
    # A start's entry is the one record of when the stopwatch started, and people read it beside
    # the other logs of the second it happened in: its stamp must be within a second of the
    # byte, under a flood and on a loaded 2-core machine too, where it takes tens of ms.
    awk -v max="${max:-99}" 'BEGIN { exit !(max < 1.0) }' ||
        bad "$name: an event reached the journal ${max:-never} s after its byte"

    suppressed=$(program_journal -o cat --since "@$since" -t systemd-journald |
        sed -n "s/^Suppressed \([0-9]*\) messages from $unit\$/\1/p" | awk '{ n += $1 } END { print n + 0 }')
    sent=0
    for f in /root/flood-"$name"-*.count; do
        [ -f "$f" ] || continue
        sent=$((sent + $(cat "$f" 2>/dev/null || echo 0)))
    done
    printf '%s\n' "$title|$got of $events|$suppressed|$sent|$logged|${median:-} s|${max:-} s" >> /root/table
    say "$title: $got of $events events, delay median ${median:-?} s, max ${max:-?} s"
}

run none none 0 0
run 1000 "1,000/s" 1 1000
run 10000 "10,000/s" 1 10000
run full "3 senders, full speed" 3 0

say "journalctl shows a datagram at debug:"
program_journal -o short-unix -u "$unit" -p 7..7 | grep -m 3 -E ': (got 64 data|Received packet|Data: )' | sed 's/^/  /'
say "the runs:"
awk -F'|' '{ printf "  %-24s %-22s %-20s %-15s %-17s %-13s %s\n", $1, $2, $3, $4, $5, $6, $7 }' /root/table

check_done
