"""A Debian guest under QEMU with an emulated FTDI USB serial adapter, for the tests that need
a real kernel driver, udev and systemd.

The host side holds:
- the adapter's far end: a pseudo-terminal the host opened, which QEMU uses as the adapter's
  line (its chardev), so bytes written here arrive on the guest's /dev/ttyUSB0;
- QMP, to unplug the adapter (device_del) and plug it back (device_add);
- QEMU's trace of the line settings the guest's driver asks the adapter for;
- the agent on the guest's second serial line (a virtio console on arm64), which runs one
  command at a time;
- the serial console, written to a file.

Every wait has a limit, and so does every write to a socket; a limit that runs out raises
Timeout naming the step."""

import json
import os
import pty
import re
import select
import socket
import subprocess
import time
import tty


class Timeout(Exception):
    pass


class Guest:
    ADAPTER = "adapter"

    def __init__(self, out, guest, share, cpus=2, memory=1024, arch="amd64"):
        """Boots the guest that make-guest.sh made for ARCH (amd64 or arm64) in the directory
        GUEST: its image, with snapshot=on so that the image stays as it is, and the kernel and
        initrd taken out of it. SHARE is mounted read-only at /mnt in the guest. Everything the
        run leaves is in OUT."""
        self.out = out
        self.console_path = os.path.join(out, "console.log")
        self.trace_path = os.path.join(out, "adapter-trace.log")
        self.qmp_path = os.path.join(out, "qmp.sock")
        self.agent_path = os.path.join(out, "agent.sock")
        for path in (self.qmp_path, self.agent_path, self.trace_path):
            if os.path.exists(path):
                os.unlink(path)
        # The adapter's line. The slave stays open here so that QEMU closing it never hangs
        # up the master.
        self.line, slave = pty.openpty()
        tty.setraw(slave)
        self.line_slave = slave
        os.set_blocking(self.line, False)
        slave_path = os.ttyname(slave)
        # KVM does not boot a Debian kernel on the machines this runs on; TCG does.
        if arch == "amd64":
            # The console, then the agent's line: the guest's ttyS0 and ttyS1.
            # No graphics card: the guest would draw its console on its frame buffer too, which
            # under TCG took a seventh of a guest's CPU time.
            machine = ["qemu-system-x86_64", "-machine", "q35,accel=tcg", "-vga", "none"]
            console = "ttyS0"
            # A kernel that finds the TSC stable marks its scheduler clock stable late in the
            # boot, with both CPUs up, and patches a branch in sched_clock_cpu() live. Under
            # TCG the other CPU can still run the breakpoint of that patch once it is done,
            # and 6.12 panics ("Oops: int3" in sched_clock_cpu), now and then on a busy
            # machine. 6.1 finds the TSCs unsynchronized and marks the TSC unstable on its
            # own; with this every kernel does, and keeps the HPET as its clock.
            kernel_options = " tsc=unstable"
            lines = ["-serial", f"file:{self.console_path}", "-serial", "chardev:agent"]
        elif arch == "arm64":
            # -M virt has one PL011, the console (ttyAMA0); the agent is on a virtio console,
            # hvc0. cortex-a57 rather than max: TCG emulates pointer authentication slowly.
            machine = ["qemu-system-aarch64", "-machine", "virt,accel=tcg", "-cpu", "cortex-a57"]
            console = "ttyAMA0"
            kernel_options = ""
            lines = ["-serial", f"file:{self.console_path}",
                     "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=agent"]
        else:
            raise ValueError(f"no guest for architecture {arch}")
        command = machine + [
            "-smp", str(cpus), "-m", str(memory),
            "-display", "none", "-monitor", "none", "-nic", "none", "-no-reboot",
            "-kernel", os.path.join(guest, "vmlinuz"), "-initrd", os.path.join(guest, "initrd.img"),
            # debvm labels the image's file system debvm, and its fstab mounts that.
            "-append", f"root=LABEL=debvm rw console={console} panic=-1 "
                       "systemd.show_status=1 net.ifnames=0" + kernel_options,
            "-drive", f"file={os.path.join(guest, 'root.ext4')},format=raw,if=virtio,"
                      "snapshot=on",
            "-virtfs", f"local,path={share},mount_tag=share,security_model=none,readonly=on",
            "-chardev", f"socket,id=agent,path={self.agent_path},server=on,wait=off",
        ] + lines + [
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-chardev", f"serial,id=line,path={slave_path}",
            "-device", "qemu-xhci,id=xhci",
            "-device", f"usb-serial,id={self.ADAPTER},chardev=line,bus=xhci.0",
            "-trace", "usb_serial_set_baud", "-trace", "usb_serial_set_data",
            "-trace", "usb_serial_set_flow_control", "-D", self.trace_path,
        ]
        self.qemu_log = open(os.path.join(out, "qemu.log"), "wb")
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.qemu_log,
                                     stderr=subprocess.STDOUT)
        self.qmp_buffer = b""
        self.agent_buffer = b""
        self.plugged = True
        # What the guest wrote to the adapter's line, which drain_line() collects.
        self.line_received = b""
        try:
            self.qmp = self._connect(self.qmp_path, "QEMU's QMP socket")
            self._qmp_read()  # the greeting
            self.qmp_command("qmp_capabilities")
            self.agent = self._connect(self.agent_path, "the agent's socket")
        except BaseException:
            self.qemu.kill()
            self.qemu.wait()
            self.qemu_log.close()
            raise

    SEND_LIMIT = 10

    def _connect(self, path, what, limit=10):
        end = time.monotonic() + limit
        while True:
            if self.qemu.poll() is not None:
                raise Timeout(f"QEMU ended with status {self.qemu.returncode} before {what} "
                              "opened (see qemu.log)")
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(path)
                # Reads wait in select(); the limit is for writes, which would otherwise block
                # for as long as QEMU takes nothing.
                sock.settimeout(self.SEND_LIMIT)
                return sock
            except OSError:
                sock.close()
                if time.monotonic() > end:
                    raise Timeout(f"{what} did not open within {limit} s")
                time.sleep(0.05)

    def _qmp_read(self, limit=10):
        end = time.monotonic() + limit
        while b"\n" not in self.qmp_buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.qmp], [], [], left)[0]:
                raise Timeout(f"QMP gave no answer within {limit} s")
            data = self.qmp.recv(65536)
            if not data:
                raise Timeout("QMP closed: QEMU ended")
            self.qmp_buffer += data
        line, self.qmp_buffer = self.qmp_buffer.split(b"\n", 1)
        return json.loads(line)

    def _send(self, sock, data, what):
        try:
            sock.sendall(data)
        except socket.timeout:
            raise Timeout(f"{what}: not sent within {self.SEND_LIMIT} s")

    def qmp_command(self, name, **arguments):
        self._send(self.qmp, json.dumps({"execute": name, "arguments": arguments}).encode() +
                   b"\n", f"QMP {name}")
        while True:
            answer = self._qmp_read()
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise RuntimeError(f"QMP {name}: {answer['error']}")
            # An event; DEVICE_DELETED comes this way.

    def unplug(self):
        if not self.plugged:
            raise RuntimeError("the adapter is already unplugged")
        self.qmp_command("device_del", id=self.ADAPTER)
        self.plugged = False

    def replug(self):
        if self.plugged:
            raise RuntimeError("the adapter is already plugged in")
        self.qmp_command("device_add", driver="usb-serial", id=self.ADAPTER, chardev="line",
                         bus="xhci.0")
        self.plugged = True

    def wait_agent(self, limit):
        """Waits for the agent's first line, which it writes once the guest has booted, and
        for the share at /mnt. Returns what mount_share() does."""
        self._agent_until(re.compile(rb"@@ready\n"), limit, "boot: the guest's agent did not start")
        self.agent_buffer = self.agent_buffer.split(b"@@ready\n", 1)[1]
        return self.mount_share()

    def mount_share(self):
        """Mounts the share at /mnt where it is not. Returns a line for the log when it had to,
        or None.

        The boot mounts it with nofail, and that mount can lose a race: 9pnet_virtio offers its
        transport before it has bound the share's device, and a mount in between fails ("no
        channels available for device share"). Seen on a busy 2-core machine, where a boot took
        42 s; a mount made later works."""
        status, out = self.run(
            "mountpoint -q /mnt && exit; "
            "echo \"the boot did not mount the share at /mnt ($(dmesg | grep -F 9p | tail -n 1))\"; "
            "for try in 1 2 3; do udevadm settle && systemctl start mnt.mount && "
            "mountpoint -q /mnt && echo 'mounted it again' && exit; sleep 1; done; exit 1",
            90, "boot: mounting the share")
        if status != 0:
            raise Timeout(f"boot: {' '.join(out.split())}")
        return " ".join(out.split()) or None

    def _agent_until(self, pattern, limit, step):
        end = time.monotonic() + limit
        while True:
            match = pattern.search(self.agent_buffer)
            if match:
                return match
            left = end - time.monotonic()
            if self.qemu.poll() is not None:
                raise Timeout(f"{step}: QEMU ended with status {self.qemu.returncode}")
            if left <= 0:
                raise Timeout(f"{step}: no answer within {limit} s")
            if select.select([self.agent], [], [], min(left, 1))[0]:
                data = self.agent.recv(65536)
                if not data:
                    raise Timeout(f"{step}: the agent's socket closed")
                self.agent_buffer += data

    def run(self, command, limit=30, step=None):
        """Runs one bash command in the guest; returns its status and its output."""
        self._send(self.agent, command.encode() + b"\n", step or f"the guest's command {command!r}")
        match = self._agent_until(re.compile(rb"@@end (\d+)\n"), limit,
                                  step or f"the guest's command {command!r}")
        output = self.agent_buffer[:match.start()].decode(errors="replace")
        self.agent_buffer = self.agent_buffer[match.end():]
        return int(match.group(1)), output

    def output(self, command, limit=30, step=None):
        return self.run(command, limit, step)[1]

    def write_line(self, data):
        """Writes bytes to the adapter's line, as the stopwatch would, after taking in what the
        guest wrote to it."""
        self.drain_line()
        view = memoryview(data)
        end = time.monotonic() + 5
        while view:
            try:
                view = view[os.write(self.line, view):]
            except BlockingIOError:
                if time.monotonic() > end:
                    raise Timeout("the adapter's line took no bytes for 5 s")
                time.sleep(0.01)

    def drain_line(self):
        """Reads what the guest sent on the adapter's line, so that the line never fills, and
        adds it to line_received; returns line_received."""
        try:
            while True:
                data = os.read(self.line, 4096)
                if not data:
                    break
                self.line_received += data
        except (BlockingIOError, OSError):
            pass
        return self.line_received

    def trace(self):
        try:
            with open(self.trace_path, errors="replace") as f:
                return [line.rstrip("\n") for line in f if "usb_serial_set" in line]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.qemu.poll() is None:
            try:
                self.qmp_command("quit")
            except (OSError, RuntimeError, Timeout):
                pass
            try:
                self.qemu.wait(10)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
        self.qemu_log.close()
