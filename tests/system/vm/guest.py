"""A guest of make-image.sh that this host boots itself, for what only the host's hand can do
to it: cut its power. Its disk is a copy-on-write layer of its own over the image, kept from
one boot to the next; QEMU writes it with cache=none, so that what the guest wrote reaches the
file at once, past the host's page cache, and what the guest kept in its own memory is lost
when QEMU is killed, as it is when a board loses its power. (It does not model a drive's own
volatile cache: a card that ignores flushes can only lose more.)

The guest's root shell is the one autopkgtest's testbed setup starts on its second serial
line (ttyS1 on amd64, the virtio console hvc1 on arm64); this runs one command at a time in
it. A folder of the host's is at /mnt (9p). Every wait has a limit; a limit that runs out
raises Timeout naming the step."""

import os
import re
import select
import socket
import subprocess
import time


class Timeout(Exception):
    pass


class Guest:
    def __init__(self, image, arch, out, share):
        self.image, self.arch, self.out, self.share = image, arch, out, share
        self.disk = os.path.join(out, "disk.qcow2")
        self.shell_path = os.path.join(out, "shell.sock")
        self.qemu = None
        self.boots = 0
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b",
                        os.path.join(image, "image.qcow2"), self.disk], check=True)

    def boot(self, limit=300):
        """Boots the guest from its disk as the last boot left it; returns once its root shell
        answers. A kernel that panics while it boots, as one under TCG on a loaded machine now
        and then does ("Oops: double fault"), is booted once more, and a NOTE says so."""
        try:
            self._boot(limit)
        except (Timeout, OSError):
            if self.qemu.poll() is None:
                raise
            with open(os.path.join(self.out, f"console-{self.boots}.log"), errors="replace") as f:
                panics = [line.strip() for line in f if "Oops" in line or "panic" in line]
            if not panics:
                raise
            print(f"NOTE  boot {self.boots}: the guest's kernel panicked ({panics[0]}); "
                  "booted again", flush=True)
            self._boot(limit)

    def _boot(self, limit):
        self.boots += 1
        qemu = {"amd64": "qemu-system-x86_64", "arm64": "qemu-system-aarch64"}[self.arch]
        link = os.path.join(self.out, qemu)
        if not os.path.lexists(link):
            os.symlink(os.path.join(os.path.dirname(os.path.abspath(__file__)), "qemu-tcg"), link)
        if os.path.exists(self.shell_path):
            os.unlink(self.shell_path)
        shell = f"unix:{self.shell_path},server=on,wait=off"
        # The console is the first serial line; the shell is the second (amd64), or the
        # second virtio console (arm64, whose -M virt has one serial line).
        lines = (["-serial", shell] if self.arch == "amd64" else
                 ["-device", "virtio-serial", "-chardev", "null,id=hvc0", "-device",
                  "virtconsole,chardev=hvc0", "-chardev", f"socket,id=hvc1,path={shell[5:]}",
                  "-device", "virtconsole,chardev=hvc1"])
        log = open(os.path.join(self.out, f"qemu-{self.boots}.log"), "wb")
        console = os.path.join(self.out, f"console-{self.boots}.log")
        # One CPU: what the journal does needs no more, and under TCG each of a guest's CPUs
        # is a thread of the host's.
        self.qemu = subprocess.Popen(
            [link, "-smp", "1", "-m", "1024", "-display", "none", "-monitor", "none",
             "-nic", "none", "-no-reboot", "-serial", f"file:{console}"] + lines +
            ["-drive", f"file={self.disk},format=qcow2,if=virtio,cache=none",
             "-virtfs", f"local,path={self.share},mount_tag=share,security_model=none,readonly=on"],
            env=dict(os.environ, SERIAL_FORWARDER_IMAGE=self.image), stdin=subprocess.DEVNULL,
            stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.shell = self._connect(limit)
        self.buffer = b""
        # The shell starts once the boot reaches multi-user.target, and what reaches the line
        # before is lost, or the end of it is taken: the question goes again every 2 s until it
        # is answered. Then the shell has no prompts, echoes nothing and ends its lines plainly.
        settings = b"PS1= PS2=; export SYSTEMD_COLORS=0 SYSTEMD_PAGER=cat; stty -echo -onlcr; "
        end = time.monotonic() + limit
        while True:
            self._send(settings + b"echo @@ready\n")
            try:
                self._until(re.compile(rb"@@ready\n"), min(2, end - time.monotonic()), "boot")
                break
            except Timeout:
                if time.monotonic() > end:
                    raise Timeout(f"boot: the guest's root shell did not answer within {limit} s")
        # Those sent before it was up may still be on their way, and the one that answered may
        # have lost its start: once the shell kept its prompts, which came before every output
        # after (a boot's id so read sent a read of the journal into a file in /). The
        # settings go again, whole now that the shell reads.
        self._send(settings + b"echo @@synced\n")
        self.buffer = self.buffer[self._until(re.compile(rb"@@synced\n"), 10, "boot").end():]
        # 9pnet_virtio offers its transport before it has bound the share's device, and a mount
        # in between fails ("no channels available for device share").
        status, out = self.run("for try in 1 2 3; do udevadm settle && mount -t 9p -o trans="
                               "virtio,ro share /mnt && exit; sleep 1; done; exit 1", 90,
                               "boot: mounting the share")
        if status:
            raise Timeout(f"boot: mounting the share: {' '.join(out.split())}")

    def _connect(self, limit):
        end = time.monotonic() + limit
        while True:
            if self.qemu.poll() is not None:
                raise Timeout(f"boot: QEMU ended with status {self.qemu.returncode}")
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(self.shell_path)
                sock.settimeout(10)  # for writes; reads wait in select()
                return sock
            except OSError:
                sock.close()
                if time.monotonic() > end:
                    raise Timeout(f"boot: QEMU's socket of the shell not open within {limit} s")
                time.sleep(0.05)

    def _send(self, data):
        try:
            self.shell.sendall(data)
        except OSError as e:
            raise Timeout(f"the guest's shell took no command: {e}")

    def _until(self, pattern, limit, step):
        end = time.monotonic() + limit
        while not (match := pattern.search(self.buffer)):
            left = end - time.monotonic()
            if self.qemu.poll() is not None:
                raise Timeout(f"{step}: QEMU ended with status {self.qemu.returncode}")
            if left <= 0:
                raise Timeout(f"{step}: no answer within {limit} s")
            if select.select([self.shell], [], [], min(left, 1))[0]:
                data = self.shell.recv(65536)
                if not data:
                    raise Timeout(f"{step}: the shell's socket closed")
                self.buffer += data
        return match

    def run(self, command, limit=60, step=None):
        """Runs one shell command in the guest, with no input; returns its status and output."""
        # A subshell, so that an exit in the command ends it alone.
        self._send(f"( {command}\n) < /dev/null 2>&1; echo \"@@end $?\"\n".encode())
        match = self._until(re.compile(rb"@@end (\d+)\n"), limit, step or command)
        output = self.buffer[:match.start()].decode(errors="replace")
        self.buffer = self.buffer[match.end():]
        return int(match.group(1)), output

    def cut(self):
        """The power goes: QEMU is killed, with whatever the guest had not written."""
        self.qemu.kill()
        self.qemu.wait()
        self.shell.close()

    def stop(self):
        if self.qemu and self.qemu.poll() is None:
            self.cut()
