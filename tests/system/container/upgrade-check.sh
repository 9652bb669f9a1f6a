#!/bin/sh
# The upgrade from the package whose unit's lines went to the system's journal to this one,
# whose lines have a journal of their own, as an administrator meets it: run inside the
# container of journal-upgrade-test.sh as its last unit, which writes the findings to
# /root/check.log. The container's root has the earlier package installed, and this one at
# /root/package.deb.
# shellcheck source=../check-lib.sh
. /root/check-lib.sh
play() { start_simulator "/root/$1.script" "/root/$1.log"; }
lines() { journalctl --no-pager -o cat "$@"; }
hung_up() { lines "$@" | grep -qx 'read serialfd: device hung up'; }

say "before: $(dpkg-query -W -f '${Package} ${Version}' serial-forwarder), unit with" \
    "LogNamespace '$(setting LogNamespace)'"
# The earlier package at work: its unit enabled and running, a session with a datagram.
lift_device_binding
systemctl daemon-reload
systemctl enable "$unit" > /dev/null 2>&1 || bad "systemctl enable failed"
play session1
systemctl start "$unit" || bad "systemctl start failed"
simulator_done
within 20 hung_up -u "$unit" || bad "the earlier package's session is not in the system's journal"
before=$(lines -u "$unit")
printf '%s\n' "$before" | grep -qx 'Data: hello' || bad "the earlier package's journal lacks the datagram"

# The upgrade, with the unit running, as apt makes it.
dpkg -i /root/package.deb > /root/dpkg-upgrade.log 2>&1 ||
    bad "the upgrade failed: $(cat /root/dpkg-upgrade.log)"
say "after: $(dpkg-query -W -f '${Package} ${Version}' serial-forwarder)"
state=$(systemctl is-enabled "$unit" 2>&1)
[ "$state" = enabled ] || bad "the unit is '$state' after the upgrade, not enabled"
namespace=$(setting LogNamespace)
[ -n "$namespace" ] || bad "the upgraded unit has no journal of its own"
lift_device_binding
systemctl daemon-reload
play session2
systemctl restart "$unit" || bad "systemctl restart failed"
simulator_done
within 20 hung_up --namespace="$namespace" -u "$unit" ||
    bad "the upgraded package's session is not in the program's journal"

# The README's command shows the lines from before the upgrade first, as they were, then the
# new ones from the program's journal.
after=$(lines --namespace="+$namespace" -u "$unit")
count=$(printf '%s\n' "$before" | wc -l)
[ "$(printf '%s\n' "$after" | head -n "$count")" = "$before" ] ||
    bad "journalctl --namespace=+$namespace -u $unit does not show the lines from before the upgrade"
[ "$(printf '%s\n' "$after" | tail -n "+$((count + 1))" | grep -c '^have_state_change: 1$')" -ge 2 ] ||
    bad "journalctl --namespace=+$namespace -u $unit does not show the start and stop after the upgrade"
say "journalctl --namespace=+$namespace -u $unit: the $count lines from before the upgrade," \
    "then $(($(printf '%s\n' "$after" | wc -l) - count)) from after it"

# A purge removes what the package added, the journald drop-in and the link among it.
dropin_dir=$(dirname "$(dirname "$packaged")")/journald@$namespace.conf.d
link=/etc/systemd/system/$(setting WantedBy).wants/$unit
[ -f "$dropin_dir/serial_forwarder.conf" ] || bad "no journald drop-in for the program's journal"
dpkg --purge serial-forwarder > /root/dpkg-purge.log 2>&1 || bad "the purge failed: $(cat /root/dpkg-purge.log)"
[ ! -e "$dropin_dir" ] || bad "the purge left $dropin_dir"
[ ! -L "$link" ] || bad "the purge left the link that enabling made"
check_done
