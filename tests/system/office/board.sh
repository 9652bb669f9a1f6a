#!/bin/sh
# A board of the office's test, run inside it by office-test.sh:
#
#   board.sh start       the program on a stopwatch that starts or stops every 0.4 s
#   board.sh flood RATE SECONDS   datagrams at the program's port
#   board.sh entries     the program's journal as the board keeps it, one JSON line an entry
# shellcheck source=../check-lib.sh
. /root/check-lib.sh

case $1 in
    start)
        # A container has no udev: the unit runs without its device unit.
        lift_device_binding
        systemctl daemon-reload
        i=1
        while [ "$i" -le 1500 ]; do
            printf 'start\nsleep 0.2\nstop %s.%02d\nsleep 0.2\n' "$i" "$((i % 100))"
            i=$((i + 1))
        done > /root/session.script
        systemctl reset-failed stopwatch.service 2> /dev/null || true
        systemd-run --quiet --unit=stopwatch --collect -p StandardOutput=file:/root/sim.log \
            -p StandardError=file:/root/sim.log \
            stopwatch_sim --link "$device" --port "$port" --timeout 60 /root/session.script
        within 10 test -L "$device" || { echo "board: no link at $device"; exit 1; }
        chgrp dialout "$(readlink -f "$device")"
        chmod 660 "$(readlink -f "$device")"
        systemctl start "$unit"
        within 30 grep -q 'playing the script' /root/sim.log ||
            { echo "board: the program never made the port raw"; exit 1; }
        ;;
    flood)
        perl /root/flood.pl "$port" "$2" "$3"
        ;;
    entries)
        program_journal -o json
        ;;
    *)
        exit 2
        ;;
esac
