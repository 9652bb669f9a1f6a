#!/bin/sh
# Makes the root file system of a Debian 12 guest for the tests that boot a real kernel: systemd,
# udev and kmod, the kernel modules for an emulated USB serial adapter (xHCI, usbserial,
# ftdi_sio), virtio and 9p, and a small agent that runs the commands the host sends it on the
# second serial port (see vm-agent). Written to an ext4 image that the guest boots with
# snapshot=on, so one image serves any number of runs.
#
#   make-root.sh IMAGE [KERNEL_VERSION]
#
# The modules come from this machine's /lib/modules/KERNEL_VERSION (the newest installed
# linux-image-amd64 by default); the guest boots with the same version's /boot/vmlinuz and
# /boot/initrd.img, which bring the virtio block driver and ext4. The packages come from the
# Debian mirror this machine's apt uses. Needs root and mmdebstrap. About half a minute.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: make-root.sh IMAGE [KERNEL_VERSION]" >&2
    exit 2
fi
image=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() {
    echo "make-root: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root, for mmdebstrap"
command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap not found; install mmdebstrap"
version=${2:-}
if [ -z "$version" ]; then
    for modules in /lib/modules/*-amd64; do
        [ -d "$modules" ] && version=${modules#/lib/modules/}
    done
fi
if [ -z "$version" ] || [ ! -d "/lib/modules/$version" ]; then
    fail "no kernel modules in /lib/modules; install linux-image-amd64"
fi

work=$(mktemp -d /var/tmp/serial_forwarder_root.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root

mirror=""
for sources in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$sources" ]; then
        mirror=$sources
        break
    fi
done
# shellcheck disable=SC2086 # no mirror is no argument
mmdebstrap --quiet --variant=minbase --include=systemd-sysv,udev,kmod bookworm "$root" $mirror ||
    fail "mmdebstrap failed"

# The modules and everything they depend on, as modprobe would load them, then their index.
modules="xhci_pci xhci_hcd usbserial ftdi_sio virtio_pci virtio_blk virtio_console 9p 9pnet_virtio"
for module in $modules; do
    modprobe --set-version="$version" --show-depends "$module" ||
        fail "module $module of $version not found"
done | sed -n 's/^insmod \([^ ]*\).*/\1/p' | sort -u | while read -r path; do
    mkdir -p "$root$(dirname "$path")"
    cp "$path" "$root$path"
done
cp "/lib/modules/$version"/modules.order "/lib/modules/$version"/modules.builtin* \
    "$root/lib/modules/$version/"
depmod -b "$root" "$version"

# A root that logs in nobody: the console shows the boot, the agent takes the commands.
echo vm > "$root/etc/hostname"
printf '/dev/vda / ext4 rw 0 1\nshare /mnt 9p trans=virtio,version=9p2000.L,nofail 0 0\n' \
    > "$root/etc/fstab"
systemctl --root="$root" mask getty@tty1.service serial-getty@ttyS0.service \
    serial-getty@ttyS1.service getty.target > /dev/null 2>&1
install -m 755 "$here/vm-agent" "$root/usr/local/sbin/vm-agent"
cat > "$root/etc/systemd/system/vm-agent.service" <<'UNIT'
[Unit]
Description=Runs the host's commands from the second serial port
# The share is mounted with nofail, which local-fs.target does not wait for.
After=local-fs.target mnt.mount dev-ttyS1.device
Wants=mnt.mount
Requires=dev-ttyS1.device

[Service]
ExecStart=/usr/local/sbin/vm-agent /dev/ttyS1
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/vm-agent.service \
    "$root/etc/systemd/system/multi-user.target.wants/vm-agent.service"

rm -f "$image"
mkfs.ext4 -q -F -L root -d "$root" "$image" 1G || fail "mkfs.ext4 failed"
echo "make-root: $image for kernel $version"
