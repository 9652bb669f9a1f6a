#!/bin/sh
# The timing office and three boards, each a system of the release given booted in a container
# with a network namespace of its own (an address in 10.38.0.0/24 on a bridge in the office's
# namespace, nothing else): the office with the office's package, each board with the program's
# and the board's packages, the program reading a stopwatch simulator that starts or stops
# every 0.4 s. One after the other:
#
#   quiet        nothing in the way
#   flood        board1 takes 10,000 datagrams a second for 20 s
#   outage       the office's listener is stopped for 30 s
#   restart      board2's uploader is restarted
#   reboot       board3 reboots
#   power cut    board1's processes are all killed at once, and it boots again
#
# For each board in each of them, what the office reads with serial-forwarder-office-journal
# must be the board's own journal: every event and diagnostic, whole, each once, in order;
# at the end every entry of every priority. In quiet and flood each event must reach the
# office within a second of its entry on the board. Then the intruders, from board2's
# network: another CA's certificate under board1's name, board2's certificate on board1's
# port, no certificate, and board1's certificate from before it was replaced; each must store
# nothing, and the office's journal must say why it was refused. The office must listen on
# the boards' ports alone. It prints one table of what each saw.
#
#   office-test.sh [--break FAULT] [--board BOARD RELEASE PACKAGES_DIR]... RELEASE PACKAGES_DIR OUT
#
# PACKAGES_DIR holds the release's serial-forwarder, -board and -office packages; --board
# makes board2 or board3 a system of another release, with that release's packages, as a
# race's boards need not be of the office's release. What the
# test collected, each board's journal and the office's, the stamped arrivals and the office's
# log, is left in OUT. --break makes on purpose the fault that rows are there for, which then
# fail (docs/office.md has the lines):
#
#   open        the office's listener checks no certificate: the intruders
#   no-pin      it checks the CA and the name, but pins no board's certificate: the old one
#   no-retry    the uploaders give up as Debian's unit does: the outage and after
#   repeats     the reader keeps the repeats: every entry
#   no-limit    the boards' program has no rate limit of its own on the journal: the flood
#               and every entry of the flooded board, where the flood makes its uploader send
#               thousands of entries again
#
# Needs root, systemd-nspawn, iproute2, overlayfs, and mmdebstrap with a reachable Debian
# mirror for the root (root.sh). Takes about four minutes.
set -eu

usage() {
    echo "usage: office-test.sh [--break FAULT] [--board BOARD RELEASE PACKAGES_DIR]... RELEASE PACKAGES_DIR OUT" >&2
    exit 2
}
fault=""
others=""
while :; do
    case ${1:-} in
        --break)
            [ $# -ge 2 ] || usage
            fault=$2
            shift 2
            case $fault in
                open | no-pin | no-retry | repeats | no-limit) ;;
                *) echo "office-test: no such fault '$fault'" >&2; exit 2 ;;
            esac ;;
        --board)
            [ $# -ge 4 ] && [ -d "$4" ] || usage
            case $2 in board2 | board3) ;; *) usage ;; esac
            others="$others $2:$3:$(cd "$4" && pwd)"
            shift 4 ;;
        *) break ;;
    esac
done
[ $# -eq 3 ] && [ -d "$2" ] || usage
release=$1
out=$3
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
files=$system_dir/office
fail() {
    echo "office-test: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root, for the root, the namespaces and systemd-nspawn"
command -v systemd-nspawn > /dev/null 2>&1 || fail "systemd-nspawn not found; install systemd-container"
pick() {
    set -- "$1"/$2
    [ -f "$1" ] || fail "no $2 in $(dirname "$1")"
    echo "$1"
}
office_deb=$(pick "$2" 'serial-forwarder-office_*_all.deb')

boards="board1 board2 board3"
hosts="office $boards"
# Each host's release and packages: the release given, but for the boards of --board.
releases=""
described="an office of $release and boards of"
for host in $hosts; do
    host_release=$release
    host_debs=$(cd "$2" && pwd)
    for other in $others; do
        # BOARD:RELEASE:PACKAGES_DIR
        [ "${other%%:*}" = "$host" ] || continue
        other=${other#*:}
        host_release=${other%%:*}
        host_debs=${other#*:}
    done
    eval "release_of_$host=\$host_release debs_of_$host=\$host_debs"
    case " $releases " in *" $host_release "*) ;; *) releases="$releases $host_release" ;; esac
    [ "$host" = office ] || described="$described $host_release"
done
# Names of this run alone: a second checkout may run the test at the same time.
run=sfo$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
make_work office
# shellcheck disable=SC2154 # make_work, of lib.sh, sets it
base=$work/base
# Ends each container at once: first the loop that would boot it again, then its system.
cleanup() {
    for host in $hosts; do
        [ ! -f "$work/$host/pid" ] || kill "$(cat "$work/$host/pid")" 2> /dev/null || true
    done
    for host in $hosts; do
        pid=$(leader "$host" 2> /dev/null) && kill -KILL "$pid" 2> /dev/null || true
    done
    for pid in $(cat "$work"/*.follower 2> /dev/null); do kill "$pid" 2> /dev/null || true; done
    for _ in $(seq 60); do
        pgrep -f -- "systemd-nspawn .* -D $work/" > /dev/null || break
        sleep 0.5
    done
    for host in $hosts; do
        mountpoint -q "$work/$host/root" && umount -l "$work/$host/root"
        ip netns delete "$run-$host" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

echo "office-test: $described${fault:+, broken on purpose: $fault}"
# One root for each release, shared by its hosts' overlays.
for host_release in $releases; do
    tarball=$(checks_root "$host_release") || fail "no $host_release root"
    echo "office-test: $host_release from $(basename "$tarball")"
    unpack_root "$tarball" "$base-$host_release"
done
mkdir "$base-$release/root/pki"
cp "$files/certs.sh" "$base-$release/root/pki/"
chroot "$base-$release" sh -c 'cd /root/pki && sh certs.sh board1 board2 board3' > "$work/certs.log" 2>&1 ||
    { cat "$work/certs.log" >&2; fail "the certificates were not made"; }
pki=$base-$release/root/pki

# Each host: the root under an overlay of its own, the packages of its part installed, its
# name, and its settings as docs/office.md gives them.
port=19600
for host in $hosts; do
    eval "host_release=\$release_of_$host host_debs=\$debs_of_$host"
    mkdir -p "$work/$host/upper" "$work/$host/scratch" "$work/$host/root"
    mount -t overlay overlay -o \
        "lowerdir=$base-$host_release,upperdir=$work/$host/upper,workdir=$work/$host/scratch" \
        "$work/$host/root"
    root=$work/$host/root
    echo "$host" > "$root/etc/hostname"
    echo "10.38.0.1 office" >> "$root/etc/hosts"
    mkdir -p "$root/root/debs"
    if [ "$host" = office ]; then
        cp "$office_deb" "$root/root/debs/"
    else
        cp "$(pick "$host_debs" 'serial-forwarder_*_amd64.deb')" \
            "$(pick "$host_debs" 'serial-forwarder-board_*_all.deb')" "$root/root/debs/"
    fi
    chroot "$root" sh -c 'dpkg -i /root/debs/*.deb' > "$work/$host/dpkg.log" 2>&1 ||
        { cat "$work/$host/dpkg.log" >&2; fail "dpkg -i failed on $host"; }
done

office=$work/office/root
etc=$office/etc/serial-forwarder/office
install -m 644 "$pki/ca.pem" "$pki/office.pem" "$etc/"
install -m 600 "$pki/office.key" "$etc/"
for board in $boards; do
    port=$((port + 1))
    cat "$pki/ca.pem" "$pki/$board.pem" > "$etc/certs/$board.pem"
    printf '[%s]\naccept = %s\nCAfile = %s\ncheckHost = %s\nconnect = %s\n' "$board" "$port" \
        "/etc/serial-forwarder/office/certs/$board.pem" "$board" \
        "/run/serial-forwarder-office/$board.socket" > "$etc/boards/$board.conf"
    chroot "$office" systemctl enable --quiet "serial-forwarder-receiver@$board.socket" 2>> "$work/enable.log" ||
        { cat "$work/enable.log" >&2; fail "board $board's receiver could not be enabled"; }
    echo "$port" > "$work/$board/port"

    root=$work/$board/root
    install -m 644 "$pki/ca.pem" "$root/etc/serial-forwarder/board/office-ca.pem"
    install -m 644 "$pki/$board.pem" "$root/etc/serial-forwarder/board/board.pem"
    install -m 600 "$pki/$board.key" "$root/etc/serial-forwarder/board/board.key"
    mkdir -p "$root/etc/systemd/journal-upload.conf.d"
    printf '[Upload]\nURL=https://office:%s\n' "$port" > "$root/etc/systemd/journal-upload.conf.d/office.conf"
    chroot "$root" systemctl enable --quiet systemd-journal-upload.service 2>> "$work/enable.log" ||
        { cat "$work/enable.log" >&2; fail "$board's uploader could not be enabled"; }
    cp "$system_dir/check-lib.sh" "$files/board.sh" "$system_dir/container/flood.pl" "$root/root/"
done
chroot "$office" systemctl enable --quiet serial-forwarder-office.service 2>> "$work/enable.log" ||
    { cat "$work/enable.log" >&2; fail "the office's listener could not be enabled"; }
# The intruders try from board2.
cp "$pki/other-board1.pem" "$pki/other-board1.key" "$pki/old-board1.pem" "$pki/old-board1.key" \
    "$pki/board2.pem" "$pki/board2.key" "$pki/ca.pem" "$work/board2/root/root/"

# The faults made on purpose.
case $fault in
    open)
        sed -i -e 's/^\(requireCert\|verifyChain\|verifyPeer\) = yes/\1 = no/' \
            "$office/usr/share/serial-forwarder-office/stunnel.conf"
        sed -i '/^checkHost/d' "$etc"/boards/*.conf ;;
    no-pin)
        sed -i 's/^verifyPeer = yes/verifyPeer = no/' "$office/usr/share/serial-forwarder-office/stunnel.conf" ;;
    no-retry)
        for board in $boards; do
            mkdir -p "$work/$board/root/etc/systemd/system/systemd-journal-upload.service.d"
            printf '[Unit]\nStartLimitIntervalSec=10s\nStartLimitBurst=5\n[Service]\nRestart=on-failure\nRestartSec=100ms\n' \
                > "$work/$board/root/etc/systemd/system/systemd-journal-upload.service.d/zz-stock.conf"
        done ;;
    repeats)
        sed -i 's/^    if (last\[board\] == key)$/    if (0)/' "$office/usr/share/serial-forwarder-office/entries.awk"
        grep -q '^    if (0)$' "$office/usr/share/serial-forwarder-office/entries.awk" ||
            fail "the reader's repeat filter is not where the fault expects it" ;;
    no-limit)
        for board in $boards; do
            find "$work/$board/root/" -path '*/serial_forwarder.service.d/serial-forwarder-board.conf' -delete
        done ;;
esac

# The network: a bridge in the office's namespace, a link from it into each board's.
ip netns add "$run-office"
ip -n "$run-office" link set lo up
ip -n "$run-office" link add br0 type bridge
ip -n "$run-office" addr add 10.38.0.1/24 dev br0
ip -n "$run-office" link set br0 up
n=1
for board in $boards; do
    n=$((n + 1))
    ip netns add "$run-$board"
    ip -n "$run-$board" link set lo up
    ip -n "$run-office" link add "$board" type veth peer name host0 netns "$run-$board"
    ip -n "$run-office" link set "$board" master br0 up
    ip -n "$run-$board" addr add "10.38.0.$n/24" dev host0
    ip -n "$run-$board" link set host0 up
done

# Every container on the unified hierarchy when one of the releases boots only there.
for host_release in $releases; do
    [ "$(release_field "$host_release" cgroup)" != v2 ] || export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
done
# Boots host $1, and again after each reboot or cut, until the test ends.
boot() {
    while :; do
        rm -f "$work/$1/again"
        status=0
        nspawn 900 --boot --network-namespace-path="/run/netns/$run-$1" --console=pipe \
            -D "$work/$1/root" >> "$work/$1/boot.log" 2>&1 < /dev/null || status=$?
        [ "$status" -eq 133 ] || [ -f "$work/$1/again" ] || break
    done
}
start_host() {
    boot "$1" &
    echo $! > "$work/$1/pid"
}

# The process that is PID 1 of host $1's container: a child of the systemd-nspawn that boots
# its root, the first in a PID namespace of its own. Kept in $work/HOST/leader while it lives.
is_leader() {
    grep -q '^NSpid:.*[[:space:]]1$' "/proc/$2/status" 2> /dev/null || return 1
    parent=$(awk '/^PPid:/ { print $2 }' "/proc/$2/status" 2> /dev/null)
    [ -n "$parent" ] && [ "$parent" -gt 0 ] && { tr '\0' ' ' < "/proc/$parent/cmdline"; } 2> /dev/null |
        grep -q "^systemd-nspawn .* -D $work/$1/root $"
}
leader() {
    cached=$(cat "$work/$1/leader" 2> /dev/null) || cached=""
    if [ -n "$cached" ] && is_leader "$1" "$cached"; then
        echo "$cached"
        return 0
    fi
    for proc in /proc/[0-9]*; do
        is_leader "$1" "${proc#/proc/}" || continue
        echo "${proc#/proc/}" | tee "$work/$1/leader"
        return 0
    done
    return 1
}
# Runs the command after host $1 inside it.
inside() {
    inside_host=$1
    shift
    inside_pid=$(leader "$inside_host") || { echo "office-test: $inside_host is not up" >&2; return 1; }
    nsenter -t "$inside_pid" -m -u -i -n -p -C -r -w "$@"
}
# Waits up to $2 seconds for host $1 to have booted, with every unit started or failed: a
# failed one is a row of the findings.
booted() {
    booted_limit=$(($(date +%s) + $2))
    while :; do
        case $(inside "$1" systemctl is-system-running 2> /dev/null) in
            running | degraded) return 0 ;;
        esac
        [ "$(date +%s)" -lt "$booted_limit" ] || { tail -n 20 "$work/$1/boot.log" >&2; return 1; }
        sleep 0.5
    done
}
# Waits up to $1 seconds for the command after it to succeed.
within_s() {
    within_limit=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$within_limit" ] || return 1
        sleep 0.5
    done
}
# The office first, as at a race, where it is up before the boards; a board's uploader that
# found no office at its start is the outage's case.
start_host office
booted office 120 || fail "the office did not boot"
for board in $boards; do
    start_host "$board"
done
for board in $boards; do
    booted "$board" 120 || fail "$board did not boot"
done
for board in $boards; do
    inside "$board" sh /root/board.sh start || fail "$board's program did not start"
done
echo "office-test: the office and $boards are up"
for host in $hosts; do
    echo "office-test: $host: $(inside "$host" sh -c '. /etc/os-release && echo "$PRETTY_NAME"'), $(inside "$host" systemctl --version | head -n 1)"
done

# Each board's file at the office, once its first entries are in.
has_files() {
    for board in $boards; do
        inside office test -s "/var/log/journal/remote/$board.journal" || return 1
    done
}
within_s 60 has_files || fail "the boards' files did not appear at the office"
# The office's follower: each event and diagnostic as it arrives, stamped on arrival.
inside office serial-forwarder-office-journal -f -o json -- -p 0..6 -n all |
    perl "$system_dir/container/stamp.pl" > "$work/arrivals" &
echo $! > "$work/arrivals.follower"

# Scenarios: each its name and the time it started, then the time it was over, once the
# office had caught up with every board or the scenario's deadline had passed, and the boards
# it had not caught up with by then. The next one starts two seconds later, so that no entry
# of one is on its way when the next one's fault is made.
: > "$work/scenarios"
scenario() {
    printf 'start %s %s\n' "$(date +%s.%N)" "$1" >> "$work/scenarios"
    echo "office-test: $1"
}
over() {
    all_caught_up "$1"
    printf 'over %s%s\n' "$(date +%s.%N)" "$late" >> "$work/scenarios"
    sleep 2
}
# Waits, until the time $1 (in seconds since the epoch), for the office's file of board $2 to
# hold as many entries as the board has. (The reader may show fewer: one of two entries written
# alike.)
caught_up() {
    caught_limit=$1
    while :; do
        on_board=$(inside "$2" journalctl --namespace=serial_forwarder -o cat --no-pager 2> /dev/null | wc -l)
        at_office=$(inside office journalctl --file="/var/log/journal/remote/$2*.journal" -o cat --no-pager \
            2> /dev/null | wc -l)
        [ "$at_office" -lt "$on_board" ] || return 0
        [ "$(date +%s)" -lt "$caught_limit" ] || return 1
        sleep 1
    done
}
# Waits up to $1 seconds for the office to catch up with every board; sets $late to those it
# did not catch up with.
all_caught_up() {
    all_limit=$(($(date +%s) + $1))
    late=""
    for board in $boards; do
        caught_up "$all_limit" "$board" && continue
        echo "office-test: the office did not catch up with $board within $1 s"
        late="$late $board"
    done
}
# Powers board $1 off and on: reboot, or cut.
again() {
    touch "$work/$1/again"
    old=$(leader "$1") || fail "$1 is not up"
    if [ "$2" = cut ]; then
        kill -KILL "$old"
    else
        inside "$1" systemctl reboot || true
    fi
    # The container goes, then comes again.
    within_s 60 sh -c "! [ -e /proc/$old ]" || fail "$1 did not go down"
    within_s 60 leader "$1" > /dev/null || fail "$1 did not come back"
    booted "$1" 120 || fail "$1 did not boot again"
    inside "$1" sh /root/board.sh start || fail "$1's program did not start again"
}

scenario quiet
sleep 15
over 30
scenario flood
inside board1 sh /root/board.sh flood 10000 20 > "$work/flood.count"
over 60
scenario outage
inside office systemctl stop serial-forwarder-office.service
sleep 30
inside office systemctl start serial-forwarder-office.service
over 90
scenario restart
inside board2 systemctl restart systemd-journal-upload.service
sleep 5
over 30
scenario reboot
again board3 reboot
sleep 5
over 60
scenario "power cut"
again board1 cut
sleep 5
over 60

# The boards stop logging, so that what each kept and what the office read compare whole.
for board in $boards; do
    inside "$board" systemctl stop stopwatch.service serial_forwarder.service
done
all_caught_up 60

# The intruders, from board2's network, each with an entry that names itself.
intrude() {
    name=$1
    shift
    printf '__REALTIME_TIMESTAMP=%s000000\n__MONOTONIC_TIMESTAMP=1\n_BOOT_ID=%s\n_HOSTNAME=board1\nPRIORITY=6\nMESSAGE=intruder %s\n\n' \
        "$(date +%s)" "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" "$name" > "$work/board2/root/root/intruder.export"
    printf '%s|%s\n' "$name" "$(inside board2 curl -sS -o /dev/null -w '%{http_code}' --max-time 10 \
        --cacert /root/ca.pem "$@" -H 'Content-Type: application/vnd.fdo.journal' \
        --data-binary @/root/intruder.export "https://office:$(cat "$work/board1/port")/upload" 2>&1 |
        tr '\n' ' ')" >> "$work/intruders"
}
: > "$work/intruders"
since=$(date '+%Y-%m-%d %H:%M:%S')
intrude "another CA's certificate for board1" --cert /root/other-board1.pem --key /root/other-board1.key
intrude "board2's certificate on board1's port" --cert /root/board2.pem --key /root/board2.key
intrude "no certificate"
intrude "board1's certificate before it was replaced" --cert /root/old-board1.pem --key /root/old-board1.key
sleep 2
inside office journalctl --no-pager -o cat -u serial-forwarder-office --since "$since" > "$work/refusals"
inside office sh -c 'journalctl --no-pager -o cat --file="/var/log/journal/remote/*.journal" | grep "^intruder "' \
    > "$work/stored" || true
inside office ss -ltnuH > "$work/listening"
inside office ss -lxH > "$work/listening.unix"
inside office ls -l /var/log/journal/remote > "$work/office.files"
for host in $hosts; do
    inside "$host" systemctl --failed --plain --no-legend > "$work/$host.failed"
done

# What each board kept, and what the office reads of it.
for pid in $(cat "$work"/*.follower); do kill "$pid" 2> /dev/null || true; done
for board in $boards; do
    inside "$board" sh /root/board.sh entries > "$work/$board.entries"
    inside office serial-forwarder-office-journal -o json "$board" -- -n all > "$work/$board.office"
    inside office journalctl --no-pager -o json --file="/var/log/journal/remote/$board*.journal" \
        > "$work/$board.raw"
done
inside office journalctl --no-pager -o cat -u 'serial-forwarder-receiver@*' -u serial-forwarder-office \
    > "$work/office.log" 2>&1 || true

rm -rf "$out"
mkdir -p "$out"
cp "$work"/*.entries "$work"/*.office "$work"/*.raw "$work/arrivals" "$work/scenarios" \
    "$work/intruders" "$work/refusals" "$work/stored" "$work"/listening* "$work/office.log" \
    "$work/office.files" "$work/flood.count" "$work"/*.failed "$out/"
for host in $hosts; do
    cp "$work/$host/boot.log" "$out/$host.boot.log"
    [ ! -f "$work/$host/port" ] || cp "$work/$host/port" "$out/$host.port"
done
status=0
perl "$files/table.pl" "$out" $boards || status=$?
[ "$status" -eq 0 ] || fail "checks failed${fault:+ with the fault $fault made on purpose}"
echo "office-test: passed, $described"
