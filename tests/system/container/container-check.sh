#!/bin/sh
# The package under a real systemd, as an administrator sees it: run inside the container of
# container-test.sh as its last unit, which writes the findings to /root/check.log.
# shellcheck source=../check-lib.sh
. /root/check-lib.sh
device_unit=$(setting WantedBy)
journal() { program_journal -o cat -u "$unit"; }
hang_ups() { [ "$(journal | grep -c '^read serialfd: device hung up$')" -ge "$1" ]; }
# A stopwatch session, played at the device path while the unit runs.
play() { start_simulator "/root/$1.script" "/root/$1.log"; }
finish() { simulator_done; }

say "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'), state $(systemctl is-system-running)"
say "unit for $device on UDP port $port, wanted by $device_unit"

# Not enabled by the package.
state=$(systemctl is-enabled "$unit" 2>&1)
[ "$state" = disabled ] || bad "installing left the unit '$state', not disabled"
[ ! -e "/etc/systemd/system/$device_unit.wants/$unit" ] || bad "installing enabled the unit"

# The README's systemctl enable --now, where no device can ever appear, as in a container
# without udev: it fails at once on the device unit, and leaves the unit enabled, to start
# when its device does. The line systemd gives is the README's.
status=0
began=$(date +%s)
systemctl enable --now "$unit" > /root/enable-now.log 2>&1 || status=$?
took=$(($(date +%s) - began))
grep -qxF "A dependency job for $unit failed. See 'journalctl -xe' for details." /root/enable-now.log &&
    [ "$status" -ne 0 ] && [ "$took" -lt 60 ] &&
    [ "$(systemctl is-enabled "$unit" 2>&1)" = enabled ] ||
    bad "enable --now without the device ended with $status after $took s, and the unit is" \
        "$(systemctl is-enabled "$unit" 2>&1): $(cat /root/enable-now.log)"
say "enable --now without the device: status $status after $took s, and it printed:"
sed 's/^/  /' /root/enable-now.log
systemctl disable "$unit" > /dev/null 2>&1 || bad "systemctl disable failed"

# The device binding lifted for the test only; installing the package again must reload
# systemd, which then sees the override.
lift_device_binding
say "the test's copy of the unit differs from the package's only in:"
diff "$packaged" "/etc/systemd/system/$unit" | sed -n 's/^< /  dropped: /p'
dpkg -i /root/package.deb > /root/dpkg-again.log 2>&1 || bad "dpkg -i again failed: $(cat /root/dpkg-again.log)"
[ "$(systemctl show -P NeedDaemonReload "$unit")" = no ] || bad "installing did not reload systemd"
[ "$(systemctl show -P FragmentPath "$unit")" = "/etc/systemd/system/$unit" ] ||
    bad "systemd does not use the test's copy of the unit"

# First session: the unit starts, opens the device, binds the port, logs what it reads.
play session1
systemctl start "$unit" || bad "systemctl start failed"
if within 20 grep -q 'playing the script' /root/session1.log; then
    pid=$(systemctl show -P MainPID "$unit")
    status=$(grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr -s '\t' ' ' |
        tr '\n' ' ')
    uid=$(stat -c %u "/proc/$pid")
    say "the program runs as uid $uid with $status"
    case $status in
        *"CapEff: 0000000000000000 CapBnd: 0000000000000000 NoNewPrivs: 1 Seccomp: 2 "*) ;;
        *) bad "the program runs outside its sandbox" ;;
    esac
    # DynamicUser takes its users from 61184 to 65519.
    [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || bad "uid $uid is not a dynamic user"
fi
# Whether this container enforces device policies at all: systemd needs to attach a BPF filter
# for them, which a container may not allow, and then ignores the setting.
probe='exec 3<> /dev/full'
if ! systemd-run --wait --pipe sh -c "$probe" > /dev/null 2>&1; then
    bad "systemd-run cannot run a probe here"
elif systemd-run --wait --pipe -p DevicePolicy=strict sh -c "$probe" > /dev/null 2>&1; then
    say "note: device policies are not enforced in this container (DevicePolicy=strict still" \
        "opens /dev/full); DeviceAllow= cannot be shown at work here"
else
    say "device policies are enforced here (DevicePolicy=strict refuses /dev/full), and" \
        "DeviceAllow= let the program open its device"
fi
# The same for the port rule: a bind to another port is refused when it is enforced.
other_port=$((port % 65535 + 1))
if ! systemd-run --wait --pipe perl /root/bind-udp.pl "$other_port" > /dev/null 2>&1; then
    bad "a probe cannot bind UDP port $other_port here"
elif systemd-run --wait --pipe -p SocketBindAllow="udp:$port" -p SocketBindDeny=any \
        perl /root/bind-udp.pl "$other_port" > /dev/null 2>&1; then
    say "note: port rules are not enforced in this container (port $other_port still binds" \
        "under the unit's); SocketBindAllow= cannot be shown at work here"
else
    say "port rules are enforced here (port $other_port is refused under the unit's), and" \
        "SocketBindAllow= let the program bind $port"
fi
finish session1
within 20 hang_ups 1 || bad "the hang-up at the end of the first session is not in the journal"

# The program ends with status 255 at the hang-up, which the unit counts as a clean end, and is
# started again: the next session is read by the restarted program.
restarts=$(systemctl show -P NRestarts "$unit")
play session2
finish session2
within 20 hang_ups 2 || bad "the second session did not end in a hang-up"
[ "$(systemctl show -P NRestarts "$unit")" -gt "$restarts" ] || bad "the unit was not restarted"

# What the journal holds of the two sessions.
for line in 'Wait for datagram' 'have_state_change: 1' 'got 5 data' \
    'Received packet from 127.0.0.1:' 'Data: hello$' 'read serialfd: device hung up'; do
    journal | grep -q "^$line" || bad "the journal lacks '$line'"
done
[ "$(journal | grep -c '^have_state_change: 1$')" -ge 4 ] ||
    bad "the journal lacks the starts and stops of both sessions"
# They are in the program's own journal, which its journald keeps on the disk, and none of them
# in the system's, where systemd's own lines about the unit are.
[ -d "/var/log/journal/$(cat /etc/machine-id).$namespace" ] ||
    bad "no journal of the program's own in /var/log/journal"
[ "$(journalctl --no-pager -o cat -u "$unit" | grep -c '^have_state_change: ')" -eq 0 ] ||
    bad "the system's journal holds the program's lines"
# A user who reads the unit's lines there learns from systemd's own where the program's went.
started=$(journalctl --no-pager -o cat -u "$unit" | grep -m 1 "^Started $unit")
[ -n "$started" ] || bad "the system's journal lacks systemd's line that it started the unit"
case $started in
    *"(its lines: journalctl --namespace=$namespace)"*) ;;
    *) bad "systemd's line does not say where the program's lines went: $started" ;;
esac
say "systemd's line in the system's journal: $started"
say "journal of the unit, without the program's repeated lines:"
journal | grep -vE '^(Wait for datagram|handle_serialfd|serialfd eagain|r at [0-9]+ [0-9]+)$' |
    sed 's/^/  /'
say "systemd's restart counter: $(systemctl show -P NRestarts "$unit")"

# Nothing the program may do sends or connects: the guests' sandbox probe in the program's
# place, under all of the unit's settings, finds each such call refused with EPERM by the system
# call filter, and its own port still free to bind. A container may not enforce the device
# policy or the port rule (above), so the probe's other lines are left out here.
systemctl stop "$unit"
install -m 755 /root/sandbox-probe /usr/local/bin/sandbox-probe
mkdir -p "/etc/systemd/system/$unit.d"
printf '%s\n' '[Service]' 'ExecStart=' \
    "ExecStart=/usr/local/bin/sandbox-probe $device $port $other_port /dev/null" 'Restart=no' \
    > "/etc/systemd/system/$unit.d/probe.conf"
systemctl daemon-reload
systemctl start "$unit"
# Its last try waits for a signal.
probed() { program_journal -o cat "_SYSTEMD_UNIT=$unit" SYSLOG_IDENTIFIER=sandbox-probe; }
within 20 eval 'probed | grep -q "^bind udp $other_port: "' || bad "the probe did not run"
systemctl kill -s USR1 "$unit"
within 20 sh -c "[ \"\$(systemctl show -P ActiveState $unit)\" = inactive ]" || bad "the probe did not end"
probe=$(probed | grep -E "^(connect|send|listen|accept|io_uring|bind udp $port: )")
expected="bind udp $port: ok
connect udp: Operation not permitted
connect tcp: Operation not permitted
sendto: Operation not permitted
sendmsg: Operation not permitted
sendmmsg: Operation not permitted
listen: Operation not permitted
accept: Operation not permitted
accept4: Operation not permitted
io_uring_setup: Operation not permitted"
say "under the unit's settings, a probe in the program's place:"
printf '%s\n' "$probe" | sed 's/^/  /'
[ "$probe" = "$expected" ] || bad "the unit lets the program send, connect or serve, or not bind its port"
rm -r "/etc/systemd/system/$unit.d"

# A failed internal check, under every one of the unit's settings: the fault library makes the
# monotonic clock fail at the stopwatch's first start. The C library's assertion message must
# reach the journal on the program's stream, at the stream's own priority, and the unit must
# see the abort.
install -m 644 /root/libfault_inject.so /usr/local/lib/libfault_inject.so
mkdir -p "/etc/systemd/system/$unit.d"
printf '%s\n' '[Service]' 'Restart=no' \
    'Environment=LD_PRELOAD=/usr/local/lib/libfault_inject.so FAULT_CALL=clock_gettime FAULT_ERRNO=EINVAL' \
    > "/etc/systemd/system/$unit.d/abort.conf"
systemctl daemon-reload
printf '%s\n' start 'sleep 0.5' > /root/abort.script
play abort
systemctl start "$unit"
# The program may be gone before its process number can be read: its run is named by the unit's
# invocation.
invocation=$(systemctl show -P InvocationID "$unit")
finish abort
within 20 sh -c "[ \"\$(systemctl show -P ActiveState $unit)\" != active ]" || bad "the program did not end on the failed check"
ending="$(systemctl show -P Result "$unit") $(systemctl show -P ExecMainStatus "$unit")"
# journald may take the stream's last line after the unit's end is seen.
assertion() {
    program_journal -o cat "_SYSTEMD_INVOCATION_ID=$invocation" -p 6..6 | grep -v '^have_state_change: '
}
asserted() {
    [ "$(assertion | wc -l)" -eq 1 ] && assertion |
        grep -qxE "serial_forwarder: [^ ]*parse_serial\.cpp:[0-9]+: bool handle_line\(const unsigned char\*, int, timer_state\*\): Assertion \`ret != -1' failed\."
}
within 10 asserted || bad "the journal at info holds other than the assertion message"
say "a failed check: the unit ended with result and status '$ending'; the journal at info:"
assertion | sed 's/^/  /'
case $ending in
    "signal 6" | "core-dump 6") ;;
    *) bad "the failed check did not end the program with SIGABRT" ;;
esac
systemctl reset-failed "$unit"
rm -r "/etc/systemd/system/$unit.d"
systemctl daemon-reload

# Enabled by hand, then removed and purged.
systemctl enable "$unit" > /dev/null 2>&1 || bad "systemctl enable failed"
[ -L "/etc/systemd/system/$device_unit.wants/$unit" ] || bad "enabling made no link"
rm "/etc/systemd/system/$unit"
dpkg -r serial-forwarder > /root/dpkg-remove.log 2>&1 || bad "dpkg -r failed: $(cat /root/dpkg-remove.log)"
state=$(systemctl is-active "$unit")
[ "$state" = inactive ] || bad "removing left the unit $state"
dpkg -P serial-forwarder > /root/dpkg-purge.log 2>&1 || bad "dpkg -P failed: $(cat /root/dpkg-purge.log)"
[ ! -e "/etc/systemd/system/$device_unit.wants/$unit" ] && [ ! -L "/etc/systemd/system/$device_unit.wants/$unit" ] ||
    bad "purging left the link of the enabled unit"
[ ! -e "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" ] ||
    bad "purging left deb-systemd-helper's record of the unit"
say "removing stopped the unit; purging removed its link"

check_done
