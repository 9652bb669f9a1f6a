#!/bin/sh
# Makes the root file system of a Debian 12 guest for the tests that boot a real kernel: systemd,
# udev and kmod, the kernel modules for an emulated USB serial adapter (xHCI, usbserial,
# ftdi_sio), virtio and 9p, and a small agent that runs the commands the host sends it on a
# second serial line (see vm-agent). Written to an ext4 image that the guest boots with
# snapshot=on, so one image serves any number of runs.
#
#   make-root.sh IMAGE [KERNEL_VERSION]
#   make-root.sh --arch arm64 --kernel DIR IMAGE [KERNEL_VERSION]
#
# amd64: the modules come from this machine's /lib/modules/KERNEL_VERSION (the newest installed
# linux-image-amd64 by default); the guest boots with the same version's /boot/vmlinuz and
# /boot/initrd.img, which bring the virtio block driver and ext4. The agent is on ttyS1.
#
# arm64: the packages are arm64 ones, which mmdebstrap installs through qemu-user (binfmt_misc
# with qemu-aarch64, which this sets up when it is missing: it mounts binfmt_misc and registers
# the qemu-user-static entry, and leaves both in place). The modules come from DIR, where
# Debian's linux-image-*-arm64 package was unpacked (dpkg-deb -x); its virtio block driver and
# ext4 are modules, so this also writes IMAGE.initrd, a small initrd of busybox that loads them
# and boots the root. -M virt has one PL011 (ttyAMA0, the console); the agent is on a
# virtio console, hvc0.
#
# The packages come from the Debian mirror this machine's apt uses, through root.sh, which
# caches them. Needs root and mmdebstrap.
# About half a minute for amd64, a few minutes for arm64.
set -eu

usage() {
    echo "usage: make-root.sh [--arch amd64|arm64 --kernel DIR] IMAGE [KERNEL_VERSION]" >&2
    exit 2
}
arch=amd64
kernel=""
while [ $# -gt 0 ]; do
    case $1 in
        --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
        --kernel) [ $# -ge 2 ] || usage; kernel=$2; shift 2 ;;
        -*) usage ;;
        *) break ;;
    esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    usage
fi
case $arch in
    amd64) agent_tty=ttyS1; console_tty=ttyS0 ;;
    arm64) agent_tty=hvc0; console_tty=ttyAMA0; [ -n "$kernel" ] || usage ;;
    *) usage ;;
esac
image=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() {
    echo "make-root: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root, for mmdebstrap"
command -v mmdebstrap >/dev/null 2>&1 || fail "mmdebstrap not found; install mmdebstrap"
# Where the kernel's modules are: / for this machine's own, DIR for an unpacked package.
base=${kernel:-/}
base=${base%/}
version=${2:-}
if [ -z "$version" ]; then
    for modules in "$base/lib/modules/"*-"$arch"; do
        [ -d "$modules" ] && version=${modules#"$base/lib/modules/"}
    done
fi
if [ -z "$version" ] || [ ! -d "$base/lib/modules/$version" ]; then
    fail "no $arch kernel modules in $base/lib/modules; install or unpack linux-image-$arch"
fi
if [ "$arch" = arm64 ]; then
    # A package's modules come without their index, which its postinst makes.
    [ -s "$base/lib/modules/$version/modules.dep" ] || depmod -b "$base" "$version" ||
        fail "depmod on $base failed"
    # Running arm64 programs while the root is made: binfmt_misc with qemu-aarch64.
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
            fail "cannot mount binfmt_misc"
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
        [ -s /usr/lib/binfmt.d/qemu-aarch64.conf ] ||
            fail "no /usr/lib/binfmt.d/qemu-aarch64.conf; install qemu-user-static"
        cat /usr/lib/binfmt.d/qemu-aarch64.conf > /proc/sys/fs/binfmt_misc/register ||
            fail "cannot register qemu-aarch64 with binfmt_misc"
    fi
    grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 ||
        fail "binfmt_misc has qemu-aarch64 but it is disabled"
fi

work=$(mktemp -d /var/tmp/serial_forwarder_root.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root

include=systemd-sysv,udev,kmod
# The arm64 initrd's shell and tools.
[ "$arch" = amd64 ] || include=$include,busybox-static
tarball=$(sh "$here/../root.sh" --arch "$arch" --variant minbase --include "$include" vm bookworm) ||
    fail "no root of the guest's packages"
mkdir "$root"
tar -C "$root" -xf "$tarball"

# The modules and everything they depend on, as modprobe would load them, then their index.
modules="xhci_pci xhci_hcd usbserial ftdi_sio virtio_pci virtio_blk virtio_console 9p 9pnet_virtio"
for module in $modules; do
    modprobe --dirname="$base/" --set-version="$version" --show-depends "$module" ||
        fail "module $module of $version not found"
done | sed -n 's/^insmod \([^ ]*\).*/\1/p' | sort -u | while read -r path; do
    path=/lib/modules/${path#*/lib/modules/}
    mkdir -p "$root$(dirname "$path")"
    cp "$base$path" "$root$path"
done
cp "$base/lib/modules/$version"/modules.order "$base/lib/modules/$version"/modules.builtin* \
    "$root/lib/modules/$version/"
depmod -b "$root" "$version"

# A root that logs in nobody: the console shows the boot, the agent takes the commands.
echo vm > "$root/etc/hostname"
printf '/dev/vda / ext4 rw 0 1\nshare /mnt 9p trans=virtio,version=9p2000.L,nofail 0 0\n' \
    > "$root/etc/fstab"
systemctl --root="$root" mask getty@tty1.service "serial-getty@$console_tty.service" \
    "serial-getty@$agent_tty.service" getty.target > /dev/null 2>&1
install -m 755 "$here/vm-agent" "$root/usr/local/sbin/vm-agent"
cat > "$root/etc/systemd/system/vm-agent.service" <<UNIT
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
ln -s /etc/systemd/system/vm-agent.service \
    "$root/etc/systemd/system/multi-user.target.wants/vm-agent.service"

if [ "$arch" = arm64 ]; then
    # The initrd: busybox, the modules that reach the root (virtio on PCI, its block driver,
    # ext4) loaded in modprobe's order, and an init that mounts /dev/vda and boots it.
    initrd=$work/initrd
    mkdir -p "$initrd/bin" "$initrd/dev" "$initrd/proc" "$initrd/sys" "$initrd/root"
    cp "$root/bin/busybox" "$initrd/bin/busybox"
    {
        echo '#!/bin/busybox sh'
        echo 'busybox mount -t proc proc /proc; busybox mount -t devtmpfs devtmpfs /dev'
        for module in virtio_pci virtio_blk ext4; do
            modprobe --dirname="$base/" --set-version="$version" --show-depends "$module"
        done | sed -n 's/^insmod \([^ ]*\).*/\1/p' | awk '!seen[$0]++' | while read -r path; do
            cp "$path" "$initrd/"
            echo "busybox insmod /${path##*/}"
        done
        # shellcheck disable=SC2016 # for the initrd's shell
        echo 'i=0; while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do busybox sleep 0.1; i=$((i+1)); done'
        echo 'busybox mount -t ext4 -o rw /dev/vda /root || { echo "initrd: no root on /dev/vda"; busybox poweroff -f; }'
        echo 'busybox umount /proc; busybox mount --move /dev /root/dev'
        echo 'exec busybox switch_root /root /sbin/init'
    } > "$initrd/init"
    chmod 755 "$initrd/init"
    (cd "$initrd" && find . | cpio --quiet -o -H newc | gzip -1) > "$image.initrd" ||
        fail "cannot write $image.initrd"
fi

rm -f "$image"
mkfs.ext4 -q -F -L root -d "$root" "$image" 1G || fail "mkfs.ext4 failed"
echo "make-root: $image for $arch kernel $version"
