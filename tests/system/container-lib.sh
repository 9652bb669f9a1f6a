# shellcheck shell=sh
# Shared by the checks that boot the package under a real systemd (container-test.sh,
# journal-test.sh); sourced, not run, after lib.sh. A check calls container_root with the
# release, the package and its files; its check.sh runs inside as the container's last unit and
# writes its findings to /root/check.log; then it calls container_boot. check.sh starts with
# ". /root/check-lib.sh" and ends with check_done. The findings pass when their last line is
# "container-check: passed".
#
# Needs root, systemd-nspawn (systemd-container), mmdebstrap and a reachable Debian mirror for
# the root (root.sh).

: "${container_test:=container-test}"

fail() {
    echo "$container_test: $*" >&2
    exit 1
}

# A fresh root of release $1 with systemd under $work/root, the package $2 installed in it as
# on a machine being set up, and the package itself at /root/package.deb; the rest of the
# arguments are files of the check (check.sh first) copied to /root, with check-lib.sh. Sets
# $deb (the package's absolute path), $work (removed on exit) and $root.
container_root() {
    release=$1
    deb=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
    shift 2
    [ "$(id -u)" -eq 0 ] || fail "needs root, for the root and systemd-nspawn"
    command -v systemd-nspawn >/dev/null 2>&1 || fail "systemd-nspawn not found; install systemd-container"
    tarball=$(checks_root "$release") || fail "no $release root"

    make_work container
    # shellcheck disable=SC2154 # make_work, of lib.sh, sets it
    root=$work/root
    echo "$container_test: a $release root with systemd, from $(basename "$tarball")"
    unpack_root "$tarball" "$root"
    # shellcheck disable=SC2154 # lib.sh, sourced before this file, sets it
    cp "$system_dir/check-lib.sh" "$@" "$root/root/"
    cp "$deb" "$root/root/package.deb"
    chroot "$root" dpkg -i /root/package.deb > "$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log" >&2; fail "dpkg -i failed in the container's root"; }
}

# Boots the root with a network of its own, runs the check /root/$2 as its last unit, which
# may take up to $1 seconds, and powers it off; then prints the findings and fails unless they
# passed.
container_boot() {
    limit=$1
    check=$2
    cat > "$root/etc/systemd/system/container-check.service" <<UNIT
[Unit]
Description=serial_forwarder package check
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sh /root/$check > /root/check.log 2>&1'
# Also when the check fails or times out, so that a broken check ends the boot at once.
ExecStopPost=/bin/systemctl --no-block poweroff
TimeoutStartSec=$limit

[Install]
WantedBy=multi-user.target
UNIT
    ln -sf /etc/systemd/system/container-check.service \
        "$root/etc/systemd/system/multi-user.target.wants/container-check.service"

    echo "$container_test: booting it"
    # A systemd that refuses the legacy and hybrid hierarchies boots only on the unified one,
    # which nspawn then gives it whatever this machine mounts.
    if [ "$(release_field "$release" cgroup)" = v2 ]; then
        export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
    fi
    nspawn $((limit + 60)) --boot \
        --private-network --console=pipe -D "$root" > "$work/boot.log" 2>&1 < /dev/null ||
        { tail -n 40 "$work/boot.log" >&2; fail "the container did not boot and power off"; }
    [ -f "$root/root/check.log" ] || { tail -n 40 "$work/boot.log" >&2; fail "the check did not run"; }
    cat "$root/root/check.log"
    tail -n 1 "$root/root/check.log" | grep -qx 'container-check: passed' ||
        fail "checks failed in the container"
    echo "$container_test: passed"
}
