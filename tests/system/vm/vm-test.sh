#!/bin/sh
# The package's tests that need a machine of their own (debian/tests/control, isolation-machine:
# the adapters on the release's own kernel and drivers), run by autopkgtest's qemu runner in a
# guest of the package's release and architecture from make-image.sh, under TCG (qemu-tcg).
#
#   vm-test.sh DEB RELEASE SOURCE_DIR OUT
#
# SOURCE_DIR is the package's source tree, which the runner copies into the guest. For amd64
# this adds a build of the program and its unit for /dev/ttyACM0 to the copy (vm-builds/), so
# that the CDC-ACM adapter runs on the build-time device setting end to end; an arm64 guest
# leaves CDC-ACM out and says so. SERIAL_FORWARDER_BREAK and SERIAL_FORWARDER_ADAPTERS are
# handed to the tests as they are (adapters.py). autopkgtest's output is in OUT/autopkgtest.log
# and its artifacts under OUT. Needs root, autopkgtest, qemu-system-x86 or qemu-system-arm, and what
# make-image.sh needs.
set -eu

if [ $# -ne 4 ] || [ ! -f "$1" ] || [ ! -f "$3/debian/tests/control" ]; then
    echo "usage: vm-test.sh DEB RELEASE SOURCE_DIR OUT" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
release=$2
source_dir=$(cd "$3" && pwd)
out=$4
arch=$(dpkg-deb -f "$deb" Architecture)
fail() {
    echo "vm-test: $*" >&2
    exit 1
}
case $arch in
    amd64) qemu="qemu-system-x86_64" ;;
    arm64) qemu="qemu-system-aarch64" ;;
    *) fail "no guest for $arch" ;;
esac
command -v autopkgtest > /dev/null 2>&1 || fail "autopkgtest not found; apt-get install autopkgtest"
command -v "$qemu" > /dev/null 2>&1 ||
    fail "$qemu not found; apt-get install qemu-system-x86 qemu-system-arm"

began=$(date +%s)
image=$(sh "$here/make-image.sh" --arch "$arch" "$release") || fail "no $release image for $arch"
echo "vm-test: the $release $arch image $image, ready in $(($(date +%s) - began)) s"
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "/var/tmp/serial_forwarder_vm.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 143' HUP INT TERM
cp -a "$source_dir" "$work/src"
if [ "$arch" = amd64 ]; then
    # A plain build of the program and its unit, no tests, installed as /usr/local under the
    # guest's root, its unit in /etc/systemd/system in the place of the package's.
    cmake -S "$source_dir" -B "$work/acm" -DSERIAL_FORWARDER_DEVICE=/dev/ttyACM0 \
        -DSERIAL_FORWARDER_TESTS=OFF -DSERIAL_FORWARDER_BENCH=OFF \
        -DSERIAL_FORWARDER_SYSTEMD_UNIT_DIR=/etc/systemd/system > "$out/acm-build.log" 2>&1 &&
        cmake --build "$work/acm" -j "$(nproc)" >> "$out/acm-build.log" 2>&1 &&
        DESTDIR="$work/src/vm-builds/ttyACM0" cmake --install "$work/acm" --prefix /usr/local \
            >> "$out/acm-build.log" 2>&1 ||
        fail "the build for /dev/ttyACM0 failed; its log is $out/acm-build.log"
fi
mkdir "$work/bin"
ln -s "$here/qemu-tcg" "$work/bin/$qemu"

# Under TCG a boot takes tens of seconds, more on a loaded machine: the runner's 60 s for one
# timed out once in thirteen. autopkgtest ends with 16 when the testbed failed, not a test, as
# when a guest's kernel panics under TCG on a loaded machine: that run is made once more.
for try in 1 2; do
    status=0
    rm -rf "$out/artifacts"
    SERIAL_FORWARDER_IMAGE=$image timeout 3000 autopkgtest "$deb" "$work/src/" \
        --test-name=adapters \
        ${SERIAL_FORWARDER_BREAK:+--env=SERIAL_FORWARDER_BREAK=$SERIAL_FORWARDER_BREAK} \
        ${SERIAL_FORWARDER_ADAPTERS:+--env=SERIAL_FORWARDER_ADAPTERS=$SERIAL_FORWARDER_ADAPTERS} \
        --output-dir="$out/artifacts" -- qemu --qemu-command="$work/bin/$qemu" --boot=none \
        --cpus=2 --ram-size=1024 --timeout-reboot=300 "$image/image.qcow2" \
        > "$out/autopkgtest.log" 2>&1 || status=$?
    [ "$status" -eq 16 ] && [ "$try" -eq 1 ] || break
    echo "NOTE  the testbed failed ($(grep -m 1 'testbed failure' "$out/autopkgtest.log")): once more"
done
# The rows and their notes, as the test printed them.
cat "$out/artifacts/adapters-stdout" 2> /dev/null || true
if [ "$status" -ne 0 ]; then
    tail -n 30 "$out/autopkgtest.log" >&2
    fail "autopkgtest ended with status $status on $release $arch (its log: $out/autopkgtest.log)"
fi
echo "vm-test: passed on $release $arch in $(($(date +%s) - began)) s"
