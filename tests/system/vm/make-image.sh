#!/bin/sh
# The one maker of the guest images of each release and architecture, which autopkgtest's qemu
# runner boots for the package's tests on a real kernel and the power cut boots by itself:
# debvm-create makes a Debian image of the release with its own kernel package for the
# architecture, udev, kmod, iproute2 (which brings libbpf1, as on a normal install), passwd (the
# runner makes a user), python3 (the tests' USB chips) and apt-utils (which the runner would
# install first, and then boot the guest afresh for the test), initramfs-tools with mount, and
# autopkgtest's own testbed setup, which gives the runner its root shell on the second serial
# line (ttyS1 on amd64, the virtio console hvc1 on arm64) and the virtio console driver in the
# initrd. The image has no boot loader: QEMU boots the kernel and initrd kept beside it, which
# debugfs takes out of the image as debvm-run does. Prints the directory that holds them:
#
#   image.qcow2   the image, labelled debvm: boot it with root=LABEL=debvm
#   vmlinuz       its kernel
#   initrd.img    its initrd
#
#   make-image.sh [--arch amd64|arm64] RELEASE
#
# The directory is cached outside the work tree, named by a hash of everything that made it,
# so that the next run, or a second checkout, boots it as it is; an image a week old is made
# again, so that the release's updates reach it, and two runs take turns with flock. The cache
# is $SERIAL_FORWARDER_GUESTS (/var/cache/serial-forwarder/guests by default). For arm64 the
# packages' scripts run through qemu-user: binfmt_misc with qemu-aarch64, which this sets up
# when it is missing (it mounts binfmt_misc and registers qemu-user-static's entry, and leaves
# both in place). Needs root, debvm, autopkgtest, qemu-utils, e2fsprogs and flock; a few
# minutes for amd64, about ten for arm64.
set -eu

usage() {
    echo "usage: make-image.sh [--arch amd64|arm64] RELEASE" >&2
    exit 2
}
fail() {
    echo "make-image: $*" >&2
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
    amd64 | arm64) ;;
    *) usage ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
cache=${SERIAL_FORWARDER_GUESTS:-/var/cache/serial-forwarder/guests}
setup=/usr/share/autopkgtest/setup-commands/setup-testbed
[ "$(id -u)" -eq 0 ] || fail "needs root, for mmdebstrap"
command -v debvm-create >/dev/null 2>&1 || fail "debvm-create not found; apt-get install debvm"
command -v qemu-img >/dev/null 2>&1 || fail "qemu-img not found; apt-get install qemu-utils"
[ -x "$setup" ] || fail "no $setup; apt-get install autopkgtest"

system_dir=$(cd "$here/.." && pwd)
# shellcheck source=../lib.sh
. "$system_dir/lib.sh"
mirror=$(debian_mirror)
security=${mirror%/debian}/debian-security
# initramfs-tools also where the release would take dracut (testing), whose initrd runs a systemd
# of its own: under TCG a boot of testing's guest took 62 s of CPU with dracut's initrd and 46 s
# with initramfs-tools', and the power cut boots four times. mount, which dracut brought.
include=initramfs-tools,mount,linux-image-$arch,udev,kmod,iproute2,passwd,python3,apt-utils

key=$( {
    cat "$0" "$setup"
    dpkg-query -W -f='${Version}\n' debvm mmdebstrap autopkgtest
    echo "$release $arch $include $mirror $security"
} | sha256sum | cut -c1-16)
image=$cache/$release-$arch-$key

mkdir -p "$cache"
exec 9> "$image.lock"
flock 9
if [ -s "$image/image.qcow2" ] && [ -s "$image/vmlinuz" ] && [ -s "$image/initrd.img" ] &&
        [ -z "$(find "$image/image.qcow2" -mtime +6)" ]; then
    echo "$image"
    exit 0
fi

if [ "$arch" = arm64 ]; then
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        # Another run may mount it at the same time.
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
            [ -e /proc/sys/fs/binfmt_misc/register ] || fail "cannot mount binfmt_misc"
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
        [ -s /usr/lib/binfmt.d/qemu-aarch64.conf ] ||
            fail "no /usr/lib/binfmt.d/qemu-aarch64.conf; install qemu-user-static"
        cat /usr/lib/binfmt.d/qemu-aarch64.conf > /proc/sys/fs/binfmt_misc/register 2>/dev/null ||
            [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] ||
            fail "cannot register qemu-aarch64 with binfmt_misc"
    fi
    grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 ||
        fail "binfmt_misc has qemu-aarch64 but it is disabled"
fi

new=$image.new
rm -rf "$new"
mkdir "$new"
log=$image.log
echo "make-image: making $release for $arch with debvm-create from $mirror" >&2
# The release's own suites, which the testbed setup would otherwise replace by the release's
# main suite alone; the mirror's Release file may be past its Valid-Until, as root.sh says.
# shellcheck disable=SC2016 # $1 is the hooks' root, expanded by mmdebstrap's shell
# The console keeps its stock login prompt, which the runner waits for as the end of the boot:
# debvm's automatic login makes an empty ExecStart= of systemd 262's serial getty, which then
# never starts.
if ! timeout 7200 debvm-create -h vm -r "$release" -o "$new/root.ext4" -z 2G -s autologin -- \
        --architectures="$arch" --include="$include" \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --customize-hook="AUTOPKGTEST_BUILD_QEMU=1 AUTOPKGTEST_KEEP_APT_SOURCES=1 $setup \"\$1\"" \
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
[ "$codename" = "$release" ] || fail "the image made for $release holds '${codename:-nothing}'"
# qcow2 keeps only the blocks in use, compressed to half their size; the runners boot it under
# an overlay of their own.
qemu-img convert -f raw -O qcow2 -c -o compression_type=zstd "$new/root.ext4" "$new/image.qcow2"
rm "$new/root.ext4"
rm -rf "$image"
mv "$new" "$image"
# Images of the same release and architecture made from other inputs a day ago or more are not
# used again; a checkout of another commit may still be booting a younger one.
for old in "$cache/$release-$arch-"*; do
    case $old in
        "$image" | "$image".*) continue ;;
    esac
    [ -e "$old" ] && [ -n "$(find "$old" -maxdepth 0 -mtime +0)" ] && rm -rf "$old"
done
echo "$image"
