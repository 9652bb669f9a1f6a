#!/bin/sh
# Checks an installed serial_forwarder.service: systemd-analyze verify must accept it without a
# single complaint, and it must carry the settings the program relies on.
#
#   verify-unit.sh UNIT [ROOT]
#
# ROOT is the folder the unit's paths lie under when it is not installed on this machine, such
# as a DESTDIR staging folder or an unpacked package; ExecStart and the manual page are then
# looked up there.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: verify-unit.sh UNIT [ROOT]" >&2
    exit 2
fi
# check-lib.sh reads the unit's settings from $packaged; $unit stays the file's path here.
packaged=$1
# shellcheck source=check-lib.sh
. "$(dirname "$0")/check-lib.sh"
unit=$packaged
root=${2:-}

fail() {
    echo "verify-unit: $unit: $*" >&2
    exit 1
}

[ -f "$unit" ] || fail "no such file"
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "verify-unit: systemd-analyze not found; install the Debian package systemd" >&2
    exit 1
fi

expect() {
    [ "$(setting "$1")" = "$2" ] || fail "expected $1=$2, found '$(setting "$1")'"
}

# The device unit: started with the adapter, stopped without it.
device_unit=$(setting BindsTo)
case $device_unit in
    ?*.device) ;;
    *) fail "BindsTo= names no device unit: '$device_unit'" ;;
esac
expect After "$device_unit"
expect WantedBy "$device_unit"
expect Restart always
expect SuccessExitStatus 255
expect RestartSec 5
expect StartLimitIntervalSec 0
expect DynamicUser yes
expect SupplementaryGroups dialout
expect NoNewPrivileges yes
expect ProtectSystem strict
expect ProtectHome yes
expect PrivateTmp yes
expect StandardOutput journal
expect StandardError journal
expect LogNamespace serial_forwarder

# The sandbox must leave the program its job: the device it was built for, its UDP port from
# anyone, and the journal.
for name in PrivateDevices PrivateNetwork IPAddressDeny; do
    [ -z "$(setting "$name")" ] || fail "$name= would keep the program from its device or its datagrams"
done
case $device in
    /*) ;;
    *) fail "DeviceAllow= does not name the device read-write: '$(setting DeviceAllow)'" ;;
esac
if command -v systemd-escape >/dev/null 2>&1; then
    [ "$(systemd-escape --path --suffix=device "$device")" = "$device_unit" ] ||
        fail "DeviceAllow= names $device, but the unit follows $device_unit"
fi
expect DevicePolicy closed
case $(setting SocketBindAllow) in
    udp:[0-9]*) ;;
    *) fail "SocketBindAllow= allows no UDP port: '$(setting SocketBindAllow)'" ;;
esac
expect SocketBindDeny any
expect RestrictAddressFamilies AF_INET

exec_start=$(setting ExecStart)
case $exec_start in
    /*/serial_forwarder) ;;
    *) fail "ExecStart= is not an absolute path to serial_forwarder: '$exec_start'" ;;
esac

# systemd-analyze checks that ExecStart can be run and that the Documentation= page opens with
# man; for a staged copy both are pointed into ROOT. Only the unit itself is verified: this
# machine's systemd units may not be there, or the adapter's device unit may not exist.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=${exec_start%/bin/serial_forwarder}
sed "s|^ExecStart=|ExecStart=$root|" "$unit" > "$work/serial_forwarder.service"
if ! MANPATH="$root$prefix/share/man" systemd-analyze verify --man=yes \
        "$work/serial_forwarder.service" > "$work/out" 2>&1; then
    cat "$work/out" >&2
    fail "systemd-analyze verify failed"
fi
# It reports settings it cannot parse and ignores them, and still succeeds.
if [ -s "$work/out" ]; then
    cat "$work/out" >&2
    fail "systemd-analyze verify complained"
fi
# The exposure systemd-analyze security gives the unit, from 0 to 10, must stay at 2.0 or below.
if ! systemd-analyze security --offline=yes --threshold=20 "$work/serial_forwarder.service" \
        > "$work/security" 2>&1; then
    cat "$work/security" >&2
    fail "systemd-analyze security rates the unit above 2.0"
fi
score=$(sed -n 's/^.*Overall exposure level for [^:]*: //p' "$work/security")
echo "verify-unit: $unit: passes systemd-analyze verify; device unit $device_unit; exposure $score"
