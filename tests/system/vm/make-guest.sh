#!/bin/sh
# The one maker of the guests that the VM test boots: debvm-create makes a Debian image of the
# release and architecture given, with that release's own kernel package for the architecture,
# udev, iproute2 (which brings libbpf1, as on a normal install), python3-minimal (for the USB/IP
# server that plays the adapters QEMU does not emulate, usbip_chips.py) and a small agent that
# runs the commands the host sends it on a second serial line (see vm-agent). The image, its kernel and
# its initrd (taken out of the image with debugfs, as debvm-run does) are cached outside the work
# tree in a directory keyed by everything that made them, so that the next run, or a second
# checkout, boots them as they are. Prints that directory, which holds:
#
#   root.ext4     the image, labelled debvm (boot it with root=LABEL=debvm and snapshot=on)
#   vmlinuz       its kernel
#   initrd.img    its initrd
#
#   make-guest.sh [--arch amd64|arm64] RELEASE
#
# The agent is on ttyS1 on amd64 (q35's second UART) and on hvc0 on arm64 (-M virt has one
# PL011, the console, so the agent is on a virtio console). The host's share is mounted at /mnt
# by 9p. For arm64 the packages' scripts run through qemu-user: binfmt_misc with qemu-aarch64,
# which this sets up when it is missing (it mounts binfmt_misc and registers the
# qemu-user-static entry, and leaves both in place).
#
# The packages come from the Debian mirror this machine's apt uses, the release's own suites.
# A guest older than a week is made again, so that the release's updates reach it. The cache is
# $SERIAL_FORWARDER_GUESTS (/var/cache/serial-forwarder/guests by default). Needs root,
# debvm, e2fsprogs and flock. A few minutes for amd64, about ten for arm64.
set -eu

usage() {
    echo "usage: make-guest.sh [--arch amd64|arm64] RELEASE" >&2
    exit 2
}
fail() {
    echo "make-guest: $*" >&2
    exit 1
}
arch=amd64
while [ $# -gt 0 ]; do
    case $1 in
        --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -eq 1 ] || usage
release=$1
case $release in
    *[!a-z]* | "") fail "'$release' is not a Debian codename" ;;
esac
case $arch in
    amd64) agent_tty=ttyS1; console_tty=ttyS0 ;;
    arm64) agent_tty=hvc0; console_tty=ttyAMA0 ;;
    *) usage ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
cache=${SERIAL_FORWARDER_GUESTS:-/var/cache/serial-forwarder/guests}
[ "$(id -u)" -eq 0 ] || fail "needs root, for mmdebstrap"
command -v debvm-create >/dev/null 2>&1 || fail "debvm-create not found; apt-get install debvm"

system_dir=$(cd "$here/.." && pwd)
# shellcheck source=../lib.sh
. "$system_dir/lib.sh"
mirror=$(debian_mirror)
security=${mirror%/debian}/debian-security
include=linux-image-$arch,udev,kmod,iproute2,python3-minimal

key=$( {
    cat "$0" "$here/vm-agent"
    dpkg-query -W -f='${Version}\n' debvm mmdebstrap
    echo "$release $arch $include $mirror $security"
} | sha256sum | cut -c1-16)
guest=$cache/$release-$arch-$key

mkdir -p "$cache"
exec 9> "$guest.lock"
flock 9
if [ -s "$guest/root.ext4" ] && [ -s "$guest/vmlinuz" ] && [ -s "$guest/initrd.img" ] &&
        [ -z "$(find "$guest/root.ext4" -mtime +6)" ]; then
    echo "$guest"
    exit 0
fi

if [ "$arch" = arm64 ]; then
    # Running arm64 programs while the image is made: binfmt_misc with qemu-aarch64.
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        # Another run may mount it at the same time.
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
            [ -e /proc/sys/fs/binfmt_misc/register ] || fail "cannot mount binfmt_misc"
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
        [ -s /usr/lib/binfmt.d/qemu-aarch64.conf ] ||
            fail "no /usr/lib/binfmt.d/qemu-aarch64.conf; install qemu-user-static"
        cat /usr/lib/binfmt.d/qemu-aarch64.conf > /proc/sys/fs/binfmt_misc/register 2>/dev/null ||
            [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || fail "cannot register qemu-aarch64 with binfmt_misc"
    fi
    grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 ||
        fail "binfmt_misc has qemu-aarch64 but it is disabled"
fi

new=$guest.new
rm -rf "$new"
mkdir "$new"
log=$guest.log
# What the hooks copy in: the agent and its unit.
cat > "$new/vm-agent.service" <<UNIT
[Unit]
Description=Runs the host's commands from the second serial line
# The share is mounted with nofail, which local-fs.target does not wait for.
After=local-fs.target mnt.mount dev-$agent_tty.device
Wants=mnt.mount
Requires=dev-$agent_tty.device

[Service]
ExecStart=/usr/local/sbin/vm-agent /dev/$agent_tty
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
UNIT
echo "make-guest: making $release for $arch with debvm-create from $mirror" >&2
# No network (the guest has no NIC) and nobody logs in: the console shows the boot, the agent
# takes the commands. The mirror's Release file may be past its Valid-Until, as root.sh says.
# shellcheck disable=SC2016 # $1 is the hooks' root, expanded by mmdebstrap's shell
# An arm64 guest takes some ten minutes, most of it its initrd through qemu-user; two hours
# mean a hook or the mirror is stuck.
if ! timeout 7200 debvm-create -h vm -r "$release" -o "$new/root.ext4" -z 2G -s autologin,systemdnetwork -- \
        --architectures="$arch" --include="$include" \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --customize-hook='echo "share /mnt 9p trans=virtio,version=9p2000.L,nofail 0 0" >> "$1/etc/fstab"' \
        --customize-hook="install -m 755 $here/vm-agent \"\$1/usr/local/sbin/vm-agent\"" \
        --customize-hook="install -m 644 $new/vm-agent.service \"\$1/etc/systemd/system/\"" \
        --customize-hook='systemctl --root="$1" enable vm-agent.service' \
        --customize-hook="systemctl --root=\"\$1\" mask getty@tty1.service serial-getty@$console_tty.service serial-getty@$agent_tty.service getty.target" \
        "deb $mirror $release main" "deb $mirror $release-updates main" \
        "deb $security $release-security main" > "$log" 2>&1; then
    tail -n 30 "$log" >&2
    rm -rf "$new"
    fail "debvm-create failed for $release on $arch; its output is in $log"
fi
# The kernel and initrd that the image's /vmlinuz and /initrd.img name.
for link in vmlinuz initrd.img; do
    target=$(/sbin/debugfs "$new/root.ext4" -R "stat $link" 2>/dev/null |
        sed -n 's/.*Fast link dest: "\(.*\)"/\1/p')
    [ -n "$target" ] || fail "the image has no /$link"
    /sbin/debugfs "$new/root.ext4" -R "cat /${target#/}" > "$new/$link" 2>/dev/null
    [ -s "$new/$link" ] || fail "cannot take /$target out of the image"
done
codename=$(/sbin/debugfs "$new/root.ext4" -R "cat /usr/lib/os-release" 2>/dev/null |
    sed -n 's/^VERSION_CODENAME=//p')
[ "$codename" = "$release" ] || fail "the guest made for $release holds '${codename:-nothing}'"
rm "$new/vm-agent.service"
rm -rf "$guest"
mv "$new" "$guest"
# Guests of the same release and architecture made from other inputs a day ago or more are not
# used again; a checkout of another commit may still be booting a younger one.
for old in "$cache/$release-$arch-"*; do
    case $old in
        "$guest" | "$guest".*) continue ;;
    esac
    [ -e "$old" ] && [ -n "$(find "$old" -maxdepth 0 -mtime +0)" ] && rm -rf "$old"
done
echo "$guest"
