# Shared by the tests that boot the package under a real systemd (container-test.sh,
# journal-test.sh); sourced, not run. A test calls container_root with the package, writes its
# checks to $root/root/check.sh, which runs inside as the container's last unit and writes its
# findings to /root/check.log, and then calls container_boot. check.sh starts with
# ". /root/check-lib.sh", which gives it the unit's device and port and the helpers say, bad,
# setting and within, and ends with check_done. The findings pass when their last line is
# "container-check: passed".
#
# Needs root, mmdebstrap, systemd-nspawn (systemd-container) and a reachable Debian mirror,
# taken from this machine's apt sources.

# The test's name in its messages; set by the test before it sources this file.
: "${container_test:=container-test}"

fail() {
    echo "$container_test: $*" >&2
    exit 1
}

# A fresh Debian 12 root with systemd under $work/root, the package installed in it as on a
# machine being set up, and the package itself at /root/package.deb; $2, when given, is a
# comma-separated list of more packages the test needs in it. Sets $deb (the package's
# absolute path), $work (removed on exit) and $root.
container_root() {
    deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    [ "$(id -u)" -eq 0 ] || fail "needs root, for mmdebstrap and systemd-nspawn"
    for tool in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container; do
        command -v "${tool%%:*}" >/dev/null 2>&1 || fail "${tool%%:*} not found; install ${tool#*:}"
    done

    work=$(mktemp -d /var/tmp/serial_forwarder_container.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    root=$work/root

    # The Debian mirror this machine's apt uses; mmdebstrap's own default otherwise. D-Bus is
    # there for systemd-run.
    mirror=$(sh "$(dirname "$0")/apt-sources")
    echo "$container_test: a Debian 12 root with systemd${mirror:+ from $mirror}"
    # shellcheck disable=SC2086 # no mirror is no argument
    mmdebstrap --quiet --variant=apt --include="systemd-sysv,dbus${2:+,$2}" bookworm "$root" $mirror ||
        fail "mmdebstrap failed"

    # What every check.sh starts with (". /root/check-lib.sh") and ends with (check_done).
    cat > "$root/root/check-lib.sh" <<'LIB'
set -u
unit=serial_forwarder.service
packaged=/usr/lib/systemd/system/$unit
failures=0
say() { echo "container-check: $*"; }
bad() { say "FAIL: $*"; failures=$((failures + 1)); }
setting() { sed -n "s/^$1=//p" "$packaged"; }
device=$(setting DeviceAllow); device=${device% rw}
port=$(setting SocketBindAllow); port=${port#udp:}
# Waits up to $1 seconds for the command after it to succeed.
within() {
    limit=$(($1 * 10)); shift
    while ! "$@" 2>/dev/null; do
        limit=$((limit - 1))
        [ "$limit" -gt 0 ] || return 1
        sleep 0.1
    done
}
# The last line of the findings, which container_boot reads.
check_done() {
    if [ "$failures" -eq 0 ]; then
        say "passed"
    else
        say "$failures checks failed"
    fi
}
LIB

    cp "$deb" "$root/root/package.deb"
    chroot "$root" dpkg -i /root/package.deb > "$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log" >&2; fail "dpkg -i failed in the container's root"; }
}

# Boots the root with a network of its own, runs /root/check.sh as its last unit, which may
# take up to $1 seconds, and powers it off; then prints the findings and fails unless they
# passed.
container_boot() {
    limit=$1
    cat > "$root/etc/systemd/system/container-check.service" <<UNIT
[Unit]
Description=serial_forwarder package check
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sh /root/check.sh > /root/check.log 2>&1'
# Also when the check fails or times out, so that a broken check ends the boot at once.
ExecStopPost=/bin/systemctl --no-block poweroff
TimeoutStartSec=$limit

[Install]
WantedBy=multi-user.target
UNIT
    ln -sf /etc/systemd/system/container-check.service \
        "$root/etc/systemd/system/multi-user.target.wants/container-check.service"

    echo "$container_test: booting it"
    timeout $((limit + 60)) systemd-nspawn --quiet --boot --register=no --keep-unit \
        --private-network --console=pipe -D "$root" > "$work/boot.log" 2>&1 < /dev/null ||
        { tail -n 40 "$work/boot.log" >&2; fail "the container did not boot and power off"; }
    [ -f "$root/root/check.log" ] || { tail -n 40 "$work/boot.log" >&2; fail "the check did not run"; }
    cat "$root/root/check.log"
    tail -n 1 "$root/root/check.log" | grep -qx 'container-check: passed' ||
        fail "checks failed in the container"
    echo "$container_test: passed"
}
