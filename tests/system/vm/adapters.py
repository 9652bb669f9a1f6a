#!/usr/bin/env python3
"""The installed package on the real kernel's drivers of the USB serial adapters boards carry,
with udev and systemd: run as root, from the top of the source tree, in a machine of its own
with the package installed, as the package's autopkgtest "adapters" does.

Each adapter of usbip_chips.py, one after the other, is plugged and pulled by the test: the unit
starts the program when the adapter appears; the driver told the chip 1200 baud, 8N1, no flow
control, and nothing more while the program runs; a session's lines arrive exact, nothing goes
back to the chip, and a datagram is logged; DCD drops in the middle of a session and the
program goes on; an unplug ends the program on the hang-up and leaves the unit inactive, never
failed, with no restart pending; a replug runs it again and it reads the next session whole;
twenty quick plugs and unplugs leave one program. On the first adapter also: the README's
`systemctl enable --now` waits for a device that is not there; the unit's sandbox, tried by a
probe in the program's place; and a port held by another program. A chip with a latency timer:
the package's udev rule sets it to 1 ms. Fifty starts on each adapter show how long a start
takes from the chip's UART to the journal (NOTE lines). A chip whose device is not the
package's (CDC-ACM's /dev/ttyACM0) runs on a build of the program for its device, from
vm-builds/TTY of the tree, when it is there.

One table of checks, each with what it saw; exits 1 when one failed. SERIAL_FORWARDER_BREAK
names one of FAULTS, made in the guest to see the rows that guard against it fail;
SERIAL_FORWARDER_ADAPTERS=N runs the first N adapters alone (the rows that run once among
them), and says so."""

import glob
import grp
import json
import os
import re
import shlex
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from usbip_chips import CHIPS, Acm, Bus, carrier  # noqa: E402

UNIT = "serial_forwarder.service"
PORT, OTHER_PORT = 4321, 4322
# The program's lines are in a journal of their own, systemd's about the unit in the system's.
PROGRAM, BOTH = "--namespace=serial_forwarder", "--namespace=+serial_forwarder"
ENDED_255 = f"{UNIT}: Main process exited, code=exited, status=255/EXCEPTION (success)"
HUNG_UP = "read serialfd: device hung up"
# A start, a stop at 3.07, a rejected line, a start, and a stop sent in two pieces, each piece
# once the program has read the one before, so that no two of them reach it in one read.
SESSION = [b"\r", b"3.07\r", b"abc\r", b"\r", b"12.", b"34\r"]
SESSION_LINES = ["have_state_change: 1"] * 2 + ["invalid integer at `a`"] + \
    ["have_state_change: 1"] * 2
# The lines of every chunk and every wait, which depend on how the driver cut the bytes.
CHUNKING = re.compile(r"r at \d+ \d+|handle_serialfd|serialfd eagain|Wait for datagram|"
                      r"have_state_change: 0")
LINE_READ = re.compile(r"r at \d+ \d+")
# The calls the unit's filter refuses, as sandbox-probe names them.
SENDING_CALLS = ["connect udp", "connect tcp", "sendto", "sendmsg", "sendmmsg", "listen",
                 "accept", "accept4", "io_uring_setup"]
EPERM = "Operation not permitted"
CYCLES, STARTS = 20, 50
# The starts come at least 40 ms apart, more than one takes to reach the journal, so that each
# is a read of its own; up to 17 ms more spread them over the phases of an FTDI's 16 ms timer.
GAP_MS, JITTER_MS = 40, 17
# An FTDI start just after its timer ran out waits a whole period, 16 ms as the chip comes and
# 1 ms with the rule: the rule must take at least half of those 15 ms off the median.
GATE_MS, GATE_TURNS = 7.5, 5
# Under TCG on a loaded 2-core machine udev, the device unit and systemd take seconds; an end
# that waited for the stop systemd sends when the device goes, or a start that never came,
# take longer.
UNPLUG_LIMIT, PLUG_LIMIT = 15, 20
RULE = "60-serial_forwarder.rules"
FAULTS = {
    "send-filter": "a drop-in resets the unit's SystemCallFilter= before the sandbox probe",
    "libbpf": "libbpf1, which systemd needs for the unit's port rule, is purged first",
    "line-echo": "the guest writes to the adapter before the first session",
    "chip-cs7": "another program sets the port to 7 data bits (stty cs7) once the program runs",
    "chip-icrnl": "another program sets ICRNL on the port (stty icrnl) for the session",
    "chip-clocal": "another program clears CLOCAL on the port (stty -clocal) before the DCD drop",
    "chip-exit-status": "a drop-in resets the unit's SuccessExitStatus=, so 255 is a failure",
    "chip-disabled": "the unit is disabled before each plug that a row checks",
    "no-latency-rule": "the package's udev rule is removed before the first plug",
}


def sh(command, limit=60):
    return subprocess.run(command, shell=True, capture_output=True, text=True,
                          timeout=limit).stdout.strip()


class Failed(Exception):
    """A row that the rows after it need failed."""


def within(limit, step, probe, interval=0.1):
    """Polls probe() until it returns something true, for at most limit seconds; returns that
    and the time it took, or raises Failed naming the step."""
    start = time.monotonic()
    while not (value := probe()):
        if time.monotonic() - start > limit:
            raise Failed(f"{step}: not within {limit} s")
        time.sleep(interval)
    return value, time.monotonic() - start


def unit():
    text = sh(f"systemctl show -p ActiveState -p SubState -p Result -p InvocationID {UNIT}")
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def entries(invocation, identifier="serial_forwarder"):
    """What one run of the unit's program wrote: (monotonic time in s, line)."""
    text = sh(f"journalctl {PROGRAM} --no-pager -o json _SYSTEMD_INVOCATION_ID={invocation} "
              f"SYSLOG_IDENTIFIER={identifier}") if invocation else ""
    return [(int(e["__MONOTONIC_TIMESTAMP"]) / 1e6, e["MESSAGE"]) for e in
            map(json.loads, filter(lambda line: line.startswith("{"), text.splitlines()))]


def lines(invocation, identifier="serial_forwarder"):
    return [message for _, message in entries(invocation, identifier)]


def count(pattern, both=True):
    """How many lines about the unit match so far: systemd's and the program's, or systemd's."""
    return int(sh(f"journalctl {BOTH if both else ''} --no-pager -o cat -u {UNIT} | grep -cE "
                  f"{shlex.quote(pattern)}") or 0)


def settled():
    """The unit once it has stopped for good: inactive or failed, no restart pending, no job."""
    u = unit()
    return u if u["ActiveState"] in ("inactive", "failed") and not sh(
        f"systemctl list-jobs --no-legend --plain {UNIT}") else None


def running(before):
    """A new run of the unit's program that waits for events, or None."""
    u = unit()
    return u if u["ActiveState"] == "active" and u["InvocationID"] not in ("", before) and \
        "Wait for datagram" in lines(u["InvocationID"]) else None


def gone(chip):
    return not os.path.exists(f"/sys/class/tty/{chip.tty}")


def label(chip):
    return f"{type(chip).__name__.lower()} ({chip.driver})"


def settings_ok(told):
    # A UART takes a few per cent; 0.5 % holds each chip to the divisor nearest 1200 baud (the
    # CH340's is 1201.9).
    return told is not None and abs(told["baud"] / 1200 - 1) < 0.005 and \
        (told["data"], told["parity"], told["stop"], told["flow"], told.get("receiver", "on")) \
        == (8, "none", 1, [], "on")


def settings_text(chip):
    t = chip.told()
    return "no line settings told" if t is None else (
        f"{t['baud']:.1f} baud, {t['data']} data bits, parity {t['parity']}, {t['stop']} stop "
        f"bit(s), flow control {'/'.join(t['flow']) or 'none'}" +
        (f", receiver {t['receiver']}" if "receiver" in t else ""))


class Test:
    def __init__(self, fault):
        self.fault, self.failures, self.stamps, self.bus = fault, 0, {}, Bus()
        with open("tests/system/releases") as f:
            table = [line.split() for line in f if line.strip() and not line.startswith("#")]
        releases = {row[0]: dict(zip(table[0], row)) for row in table[1:]}
        self.release = releases[sh(". /etc/os-release && echo $VERSION_CODENAME")]

    def check(self, name, ok, seen):
        print(f"{'PASS' if ok else 'FAIL'}  {name}")
        for line in seen.splitlines():
            print(f"      {line}")
        sys.stdout.flush()
        self.failures += not ok

    def play(self, invocation, pieces, step):
        """Sends each piece once the program has read the one before: once it has drained the
        port since, and read every carriage return so far. Returns its lines."""
        got = lines(invocation)
        for piece in pieces:
            drains = got.count("serialfd eagain")
            crs = sum(1 for line in got if LINE_READ.fullmatch(line)) + piece.count(b"\r")
            self.bus.send(piece)
            got, _ = within(10, step, lambda: (lambda now: now if (
                now.count("serialfd eagain") > drains and
                sum(1 for line in now if LINE_READ.fullmatch(line)) >= crs) else None)(
                lines(invocation)), 0.05)
        return got

    def plug(self, chip, step):
        """Plugs the chip in; returns the unit's record once a new program waits, or None, and
        how long it took. With chip-disabled the unit is then started by hand, for the rows
        that follow (the third value)."""
        if self.fault == "chip-disabled":
            sh(f"systemctl disable {UNIT}")
        before, start = unit()["InvocationID"], time.monotonic()
        self.bus.plug(chip)
        try:
            plugged, _ = within(PLUG_LIMIT, step, lambda: running(before), 0.2)
        except Failed:
            plugged = None
        took, later = time.monotonic() - start, plugged
        if self.fault == "chip-disabled":
            sh(f"systemctl enable {UNIT}")
            if plugged is None:
                sh(f"systemctl start {UNIT}")
                later, _ = within(PLUG_LIMIT, step + ", by hand", lambda: running(before), 0.2)
        return plugged, took, later

    def enable_row(self, chip):
        """The README's enable --now with the adapter not plugged in: it waits for the device,
        and the unit starts when the adapter is plugged in."""
        enable = subprocess.Popen(["systemctl", "enable", "--now", UNIT], text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        waiting, _ = within(30, "enable --now waiting for the device", lambda: sh(
            f"systemctl list-jobs --no-legend --plain {UNIT} | grep -w start"))
        still, start = enable.poll() is None, time.monotonic()
        self.bus.plug(chip)
        try:
            plugged, took = within(PLUG_LIMIT, "the unit started by the plug",
                                   lambda: running(""), 0.2)
        except Failed:
            plugged, took = None, time.monotonic() - start
        try:
            printed = enable.communicate(timeout=10)[0]
        except subprocess.TimeoutExpired:
            enable.kill()
            printed = enable.communicate()[0]
        self.check("without the adapter, enable --now waits for its device, and the unit starts "
                   "when it is plugged in", still and plugged and enable.returncode == 0,
                   f"waiting: {waiting}\nenable --now {'running' if still else 'ended'} until "
                   f"the plug\n{'waiting' if plugged else 'not running'} {took:.1f} s after the "
                   f"plug; enable --now ended with {enable.returncode} and printed:\n"
                   f"{printed.strip()}")
        if plugged is None:
            raise Failed("the unit did not start when the adapter was plugged in")
        return plugged

    def started_row(self, chip, plugged, took):
        driver = sh(f"p=$(readlink -f /sys/class/tty/{chip.tty}/device); case ${{p##*/}} in "
                    "*:*) ;; *) p=${p%/*} ;; esac; basename \"$(readlink \"$p/driver\")\"")
        self.check(f"{label(chip)}: plugged in, the unit starts the program by itself on "
                   f"/dev/{chip.tty}", plugged is not None and driver == chip.driver,
                   f"driver {driver or '(none)'}; {'waiting' if plugged else 'not running'} "
                   f"{took:.1f} s after the plug")

    def latency_row(self, chip, expected, name):
        path = f"/sys/bus/usb-serial/devices/{chip.tty}/latency_timer"
        try:
            value, _ = within(10, name, lambda: (lambda v: v if v == str(expected) else None)(
                sh(f"cat {path}")), 0.2)
        except Failed:
            value = sh(f"cat {path}")
        self.check(name, value == str(expected) and chip.timer == expected,
                   f"{path}: {value}; the chip's timer: {chip.timer} ms")

    def session_row(self, chip, name, invocation):
        device, before, sent = f"/dev/{chip.tty}", len(lines(invocation)), len(chip.sent)
        if self.fault == "chip-icrnl":
            sh(f"stty -F {device} icrnl")
        if self.fault == "line-echo":
            sh(f"printf 'back\\r' > {device}")
        try:
            got = self.play(invocation, SESSION, f"{name}: the session")[before:]
        except Failed:
            # A piece the program did not read as it should; the row shows what it did.
            got = lines(invocation)[before:]
        held = [line for line in got if not CHUNKING.fullmatch(line)]
        crs = sum(1 for line in got if LINE_READ.fullmatch(line))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.sendto(b"hello", ("127.0.0.1", PORT))
        got, _ = within(10, f"{name}: a datagram", lambda: (
            lambda now: now if "Data: hello" in now else None)(lines(invocation)))
        datagram = got[got.index("got 5 data"):][:3] if "got 5 data" in got else got[-3:]
        back = len(chip.sent) - sent
        if self.fault == "chip-icrnl":
            sh(f"stty -F {device} -icrnl")
        self.check(f"{name}: a session's lines arrive exact, nothing goes back to the chip, and "
                   "a datagram is logged", held == SESSION_LINES and crs == 5 and not back and
                   len(datagram) == 3 and datagram[::2] == ["got 5 data", "Data: hello"] and
                   re.fullmatch(r"Received packet from 127\.0\.0\.1:\d+", datagram[1]) is not None,
                   "\n".join(held) + f"\n({crs} 'r at' lines for 5 carriage returns)\n"
                   f"{back} bytes went to the chip\n" + "\n".join(datagram))

    def dcd_row(self, chip, invocation):
        if self.fault == "chip-clocal":
            sh(f"stty -F /dev/{chip.tty} -clocal")
        before = len(lines(invocation))
        self.play(invocation, [b"\r"], f"{label(chip)}: the start before the DCD drop")
        states = carrier(f"/dev/{chip.tty}", self.bus, chip.watches_dcd)
        try:
            got = self.play(invocation, [b"4.56\r"], f"{label(chip)}: the stop after the drop")
        except Failed:
            got = lines(invocation)
        held = [line for line in got[before:] if not CHUNKING.fullmatch(line)]
        u = unit()
        counts = [re.fullmatch(r"dcd (\d+|-) cd ([01])", s) for s in states]
        ok = len(counts) == 3 and all(counts)
        if ok:
            # The count where the driver keeps one (ch341 keeps none: its modem lines are its
            # record of the interrupt packets, the one its hang-up acts on).
            first = counts[0].group(1)
            steps = (0, 1, 2) if chip.watches_dcd else (0, 0, 0)
            ok = [(m.group(1) if first == "-" else int(m.group(1)) - int(first), m.group(2))
                  for m in counts] == [("-" if first == "-" else step, up)
                                       for step, up in zip(steps, "101")]
        how = ("the driver sees the drop and the rise" if chip.watches_dcd else
               "the driver does not watch DCD: the line reads low, nothing counts it")
        same = u["InvocationID"] == invocation
        self.check(f"{label(chip)}: DCD drops in the middle of a session and comes back: {how}; "
                   "the program goes on", ok and held == ["have_state_change: 1"] * 2 and same
                   and u["ActiveState"] == "active", "\n".join(states + held) +
                   f"\nthe unit {u['ActiveState']}, {'the same' if same else 'another'} program")

    def unplug_row(self, chip):
        invocation = unit()["InvocationID"]
        failed, starts = count(f"^{UNIT}: Failed with result", False), count(f"^Started {UNIT}")
        # The unit counts 255 as a clean end, which systemd logs at debug level only.
        sh("systemd-analyze log-level debug")
        start = time.monotonic()
        self.bus.unplug()
        try:
            u, _ = within(UNPLUG_LIMIT, f"{label(chip)}: unplugged", settled)
        except Failed:
            u = unit()
        took, got = time.monotonic() - start, lines(invocation)
        ended = sh(f"journalctl --no-pager -o cat -u {UNIT} | grep -F 'Main process exited' | "
                   "tail -n 1")
        sh("systemd-analyze log-level info")
        failed = count(f"^{UNIT}: Failed with result", False) - failed
        again = count(f"^Started {UNIT}") - starts
        # The program ends by itself on the hang-up: its last line and systemd's status 255
        # say so, where the stop that systemd sends once the device has gone would end it on
        # SIGTERM. A unit that failed on the program's end and was then stopped with its device
        # ends inactive too, and may be unloaded with its result: the journal keeps the failure.
        self.check(f"{label(chip)}: unplugged, the program ends with '{HUNG_UP}', status 255, "
                   f"and within {UNPLUG_LIMIT} s the unit is inactive, not failed, with no "
                   "restart pending, and not started again",
                   got[-1:] == [HUNG_UP] and ended == ENDED_255 and took <= UNPLUG_LIMIT and
                   (u["ActiveState"], u["SubState"], u["Result"]) ==
                   ("inactive", "dead", "success") and failed == 0 and again == 0,
                   f"last line: {got[-1] if got else '(none)'}\nsystemd: {ended}\n"
                   f"{u['ActiveState']} ({u['SubState']}, {u['Result']}) {took:.1f} s after the "
                   f"unplug, {failed} times failed in the journal, started {again} times")
        within(10, f"{label(chip)}: the port gone", lambda: gone(chip))

    def replug_rows(self, chip):
        name = label(chip)
        if chip.latency:
            # The replug without the rule, for the timer as the chip comes.
            sh(f"ln -sf /dev/null /etc/udev/rules.d/{RULE} && udevadm control --reload")
        chip = type(chip)()
        plugged, took, later = self.plug(chip, f"{name}: plugged back in")
        self.check(f"{name}: plugged back in, the unit runs the program again, the chip told "
                   "1200 8N1", plugged is not None and settings_ok(chip.told()),
                   f"{'waiting' if plugged else 'not running'} {took:.1f} s after the plug; " +
                   settings_text(chip))
        if later is None:
            raise Failed(f"{name}: the program does not run after the replug")
        self.session_row(chip, f"{name}, plugged back in", later["InvocationID"])
        if chip.latency:
            self.latency_row(chip, chip.latency, f"{name}: without the rule the timer stays at "
                                                 f"{chip.latency} ms")
            self.measure(chip, later["InvocationID"],
                         [(type(chip).__name__.lower() + ", no rule", STARTS, None)])
            sh(f"rm /etc/udev/rules.d/{RULE} && udevadm control --reload")
            self.latency_gate(chip, later["InvocationID"])
        self.bus.unplug()
        within(UNPLUG_LIMIT, f"{name}: unplugged for the cycles", settled)
        within(10, f"{name}: the port gone", lambda: gone(chip))

    def cycles_row(self, chip):
        """Quick plugs and unplugs: every odd unplug as soon as the unit runs the program, every
        even one as soon as the chip was told its 1200 baud, each plug once the port of the last
        one is gone. Then plugged once more: one program runs. Leaves the adapter unplugged."""
        failed = count(f"^{UNIT}: Failed with result", False)
        # The unit's control group holds the program while it runs and goes when it stops.
        cgroup = f"/sys/fs/cgroup/system.slice/{UNIT}"
        seen, start = [], time.monotonic()
        try:
            for cycle in range(1, CYCLES + 1):
                fresh = type(chip)()
                self.bus.plug(fresh)
                within(60, f"cycle {cycle}: the unit started", lambda: os.path.exists(
                    f"{cgroup}/cgroup.procs") and open(f"{cgroup}/cgroup.procs").read().strip(),
                    0.02)
                if cycle % 2 == 0:
                    within(60, f"cycle {cycle}: the chip set", lambda: settings_ok(fresh.told()),
                           0.02)
                self.bus.unplug()
                within(60, f"cycle {cycle}: the program gone", lambda: not os.path.exists(cgroup),
                       0.02)
                u, _ = within(60, f"cycle {cycle}: the unit stopped", settled, 0.05)
                seen.append(f"cycle {cycle}: unplugged once the "
                            f"{'chip was set' if cycle % 2 == 0 else 'unit ran'}: "
                            f"{u['ActiveState']} ({u['Result']})")
                within(60, f"cycle {cycle}: the port gone", lambda: gone(chip), 0.02)
        except Failed as e:
            # What the kernel and systemd said last: whether the driver took the chip, and what
            # became of its device and the unit.
            seen += [str(e)] + sh(f"dmesg | tail -n 8; journalctl --no-pager -o short-monotonic "
                                  f"-n 8 -u {UNIT} -u dev-{chip.tty}.device").splitlines()
        took = time.monotonic() - start
        ended = [line for line in seen if not line.endswith(": inactive (success)")]
        failed = count(f"^{UNIT}: Failed with result", False) - failed
        self.check(f"{label(chip)}: {CYCLES} quick plugs and unplugs, each ends inactive, never "
                   "failed", not ended and len(seen) == CYCLES and failed == 0,
                   "\n".join(ended + [f"{len(seen) - len(ended)} of {CYCLES} inactive, result "
                                      f"success; {failed} times failed in the journal; "
                                      f"{took:.0f} s"]))
        plugged = self.plug(type(chip)(), f"{label(chip)}: plugged after the cycles")[0]
        programs = sh("n=0; for c in /proc/[0-9]*/comm; do [ \"$(cat $c 2>/dev/null)\" = "
                      "serial_forwarde ] && n=$((n+1)); done; echo $n")
        self.check(f"{label(chip)}: after them exactly one program runs", plugged is not None
                   and programs == "1", f"{programs} running")
        self.bus.unplug()
        within(UNPLUG_LIMIT, f"{label(chip)}: unplugged after the cycles", settled)

    def sandbox_rows(self, chip):
        """A probe in the program's place, with every other setting of the unit in force. The
        other device is a serial port of the group dialout: the unit's user may open it by its
        mode, and only the unit's device policy keeps it out."""
        dialout = grp.getgrnam("dialout").gr_gid
        other_device = next(path for path in sorted(glob.glob("/dev/ttyS*")) if os.stat(
            path).st_gid == dialout and os.stat(path).st_mode & 0o060 == 0o060)
        device, dropin = f"/dev/{chip.tty}", f"/etc/systemd/system/{UNIT}.d"
        sh(f"install -m 755 tests/system/sandbox-probe /usr/local/bin/sandbox-probe && mkdir -p "
           f"{dropin} && printf '%s\\n' '[Service]' 'ExecStart=' 'ExecStart=/usr/local/bin/"
           f"sandbox-probe {device} {PORT} {OTHER_PORT} {other_device}' > {dropin}/probe.conf")
        if self.fault == "send-filter":
            sh(f"printf '%s\\n' '[Service]' 'SystemCallFilter=' > {dropin}/no-filter.conf")
        elif self.fault == "libbpf":
            # systemd opens libbpf when it first needs it and keeps it: it starts afresh.
            sh("dpkg --purge --force-depends libbpf1 && systemctl daemon-reexec")
        sh(f"systemctl daemon-reload && systemctl restart {UNIT}")
        invocation, other = unit()["InvocationID"], f"bind udp {OTHER_PORT}"

        def probed(last):
            got = lines(invocation, "sandbox-probe")
            return got if any(line.startswith(last) for line in got) else None
        got, _ = within(20, "the sandbox probe", lambda: probed(other + ": "))
        results = dict(line.rsplit(": ", 1) for line in got if ": " in line)
        held = [line for line in got if line.rsplit(": ", 1)[0] not in SENDING_CALLS + [other]]
        self.check(f"sandbox: opens its device, binds its port; no {other_device}, no /dev/kmsg,"
                   " CapEff 0", held == [f"open {device}: ok", f"bind udp {PORT}: ok",
                                         f"open {other_device}: {EPERM}",
                                         "open /dev/kmsg: Permission denied",
                                         "CapEff:\t0000000000000000"], "\n".join(held))
        sends = [f"{call}: {results.get(call, '(no line)')}" for call in SENDING_CALLS]
        self.check("sandbox: every call that sends, connects or takes a connection is refused "
                   "with EPERM", sends == [f"{call}: {EPERM}" for call in SENDING_CALLS],
                   "\n".join(sends))
        seen = f"{other}: {results[other]} (systemd " \
               f"{sh('systemctl --version | sed -n 2p | grep -o .BPF_FRAMEWORK')})"
        # The table of releases says whether this release's systemd enforces the port rule.
        if self.release["port_rule"] == "yes":
            self.check(f"sandbox: another UDP port, {OTHER_PORT}, is refused from the unit's "
                       "start", results[other] == EPERM, seen)
        else:
            self.check(f"sandbox: another UDP port, {OTHER_PORT}, is not refused: this systemd "
                       "ignores the port rule, as the table of releases says",
                       results[other] == "ok", seen)
        # A daemon-reload while the probe runs, then its second try at the other port.
        sh("systemctl daemon-reload")
        still = unit()["InvocationID"] == invocation
        sh(f"kill -USR1 $(systemctl show -p MainPID --value {UNIT})")
        got, _ = within(20, "the probe after a daemon-reload", lambda: probed(
            "after SIGUSR1: ") or probed("no SIGUSR1"))
        after = dict(line.rsplit(": ", 1) for line in got if ": " in line)
        print(f"NOTE  {other} from the unit's start: {results[other]}; after a systemctl "
              f"daemon-reload, the unit {'still' if still else 'NOT'} running the same "
              f"invocation: {after.get('after SIGUSR1: ' + other, '(no line)')}")
        sh(f"systemctl stop {UNIT} && rm -f {dropin}/probe.conf {dropin}/no-filter.conf && "
           f"systemctl daemon-reload && systemctl start {UNIT}")

    def port_taken_row(self):
        """Another program holds the port when the unit starts: each try fails and says so, and
        is retried until the port is free."""
        taken = "^bind: Address already in use$"
        tries = count(taken)
        sh(f"systemctl stop {UNIT} && systemd-run --unit=holder perl -MIO::Socket::INET -e "
           f"'$$s = IO::Socket::INET->new(Proto => q(udp), LocalPort => {PORT}) or die; sleep "
           f"60' && for i in $(seq 100); do grep -q ':{PORT:04X} ' /proc/net/udp && break; "
           f"sleep 0.1; done && systemctl start --no-block {UNIT}")
        # The first try at once, the next five seconds later.
        within(15, "the port taken: a second try", lambda: count(taken) >= tries + 2)
        failed = count(taken) - tries
        restarts = sh(f"journalctl --no-pager -o cat -u {UNIT} | "
                      f"grep '^{UNIT}: Scheduled restart job' | tail -n 1")
        before = unit()["InvocationID"]
        sh("systemctl stop holder")
        plugged, took = within(15, "the port freed", lambda: running(before))
        self.check("the port taken: each try fails in the journal, is retried, and runs once the"
                   " port is free", failed >= 2 and restarts.startswith(
                       f"{UNIT}: Scheduled restart job, restart counter is at "),
                   f"{failed} times '{taken}'\n{restarts}\nrunning {took:.1f} s after the port "
                   "was freed")

    def measure(self, chip, invocation, batches, late=False):
        """Starts in batches, each (name, count, prepare): prepare() first, if given, then count
        starts, the next batch once the program has read them all. For each start the delay
        from the moment the chip's UART had its carriage return to the journal's time of the
        program's "have_state_change: 1" for the read that took it, and how long the chip held
        it before it went to the host, in ms, into stamps[name]."""
        def read():
            return sum(1 for line in lines(invocation) if LINE_READ.fullmatch(line))
        crs, first, held_from, total = read(), len(self.bus.stamps), len(self.bus.handed), 0
        for name, number, prepare in batches:
            if prepare:
                prepare()
            self.bus.starts(number, GAP_MS, JITTER_MS, late)
            total += number
            try:
                within(30, f"{label(chip)}: the starts read", lambda: read() >= crs + total, 0.5)
            except Failed:
                print(f"NOTE  stamp {name}: not every start was read within 30 s")
        # Each carriage return is stamped with the report of the read it came in.
        stamped, pending = [], 0
        for at, message in entries(invocation):
            if LINE_READ.fullmatch(message):
                pending += 1
            elif message == "have_state_change: 1" and pending:
                stamped, pending = stamped + [at] * pending, 0
        stamped, uart = stamped[crs:crs + total], self.bus.stamps[first:first + total]
        handed, at = self.bus.handed[held_from:], 0
        for name, number, _ in batches:
            delays, holds = self.stamps.setdefault(name, ([], []))
            part = uart[at:at + number]
            delays += [(s - u) * 1000 for s, u in zip(stamped[at:at + number], part)]
            holds += [(min([h for h in handed if h >= u] or [u]) - u) * 1000 for u in part]
            at += number

    def latency_gate(self, chip, invocation):
        """On starts just after the timer ran out, with the rule and without it in turns of
        ten, the side that went second going first in the next turn, so that both see the
        machine's changing load alike: the rule applied again as udev applies it to an added
        port, then the timer set back to the chip's own through sysfs."""
        port, name = f"/sys/bus/usb-serial/devices/{chip.tty}", type(chip).__name__.lower()
        sides = {f"{name}, rule, late": lambda: sh(f"udevadm trigger --action=add --settle "
                                                   f"{port}"),
                 f"{name}, no rule, late": lambda: sh(f"echo {chip.latency} > "
                                                      f"{port}/latency_timer")}
        order = []
        for turn in range(GATE_TURNS):
            order += [(side, STARTS // GATE_TURNS, sides[side])
                      for side in (list(sides) if turn % 2 == 0 else list(sides)[::-1])]
        self.measure(chip, invocation, order, late=True)
        (with_rule, rule_held), (without, chip_held) = (self.stamps[side] for side in sides)
        ok = bool(with_rule and without)
        a, b = (statistics.median(with_rule), statistics.median(without)) if ok else (0, 0)
        self.check(f"{label(chip)}: with the rule a start just after the timer ran out reaches "
                   f"the journal clearly sooner than without: the median at least {GATE_MS} ms "
                   "less", ok and b - a >= GATE_MS, "no starts measured" if not ok else
                   f"median {a:.1f} ms with the rule, {b:.1f} ms without: {b - a:.1f} ms less; "
                   f"the chip held them {statistics.median(rule_held):.1f} and "
                   f"{statistics.median(chip_held):.1f} ms (medians)")

    def chip_rows(self, chip, plugged=None, took=0):
        """The rows of one adapter until its unplug; plugged is the program's record when it
        is plugged in already."""
        name, later = label(chip), plugged
        if plugged is None:
            plugged, took, later = self.plug(chip, f"{name}: plugged in")
        self.started_row(chip, plugged, took)
        if later is None:
            raise Failed(f"{name}: the program does not run")
        invocation = later["InvocationID"]
        if self.fault == "chip-cs7":
            sh(f"stty -F /dev/{chip.tty} cs7")
        self.check(f"{name}: the chip is told 1200 baud, 8N1, no flow control",
                   settings_ok(chip.told()), settings_text(chip) + "\nthe chip was asked:" +
                   "".join(f"\n  {request}" for request in chip.asked))
        asked = len(chip.asked)
        if chip.latency:
            self.latency_row(chip, 1, f"{name}: the package's udev rule set the chip's latency "
                                      "timer to 1 ms")
        self.session_row(chip, name, invocation)
        rest = chip.asked[asked:]
        self.check(f"{name}: nothing more is asked of the chip while the program runs", not rest,
                   "\n".join(rest) or "no request since the settings")
        self.measure(chip, invocation, [(type(chip).__name__.lower() +
                                         (", rule" if chip.latency else ""), STARTS, None)])
        self.dcd_row(chip, invocation)

    def install_build(self, chip):
        """The program and its unit built for the chip's device, from vm-builds/TTY of the tree,
        in the place of the package's."""
        stage = f"vm-builds/{chip.tty}"
        if not os.path.isdir(stage):
            print(f"NOTE  {label(chip)}: left out: no build of the program for /dev/{chip.tty} "
                  f"in {stage}")
            return False
        done = subprocess.run(f"systemctl disable --now {UNIT} && cp -a {stage}/. / && systemctl "
                              f"daemon-reload && systemctl enable {UNIT}", shell=True, text=True,
                              capture_output=True)
        if done.returncode:
            raise Failed(f"installing the build for /dev/{chip.tty}: {done.stderr.strip()}")
        return True


def main():
    fault = os.environ.get("SERIAL_FORWARDER_BREAK") or None
    if fault and fault not in FAULTS:
        sys.exit(f"adapters: no fault {fault}; the faults: {', '.join(FAULTS)}")
    libbpf = sh("dpkg-query -W -f='${Version}' libbpf1") or "none"
    print(f"adapters: {sh('. /etc/os-release && echo $PRETTY_NAME')}, kernel {sh('uname -r')}, "
          f"{sh('systemctl --version | head -n 1')}, libbpf1 {libbpf}" +
          (f"; the fault: {FAULTS[fault]}" if fault else ""))
    if fault == "no-latency-rule":
        sh(f"rm -f /lib/udev/rules.d/{RULE} /usr/lib/udev/rules.d/{RULE} && "
           "udevadm control --reload")
    if fault == "chip-exit-status":
        sh(f"mkdir -p /etc/systemd/system/{UNIT}.d && printf '%s\\n' '[Service]' "
           f"'SuccessExitStatus=' > /etc/systemd/system/{UNIT}.d/exit-status.conf && "
           "systemctl daemon-reload")
    test = Test(fault)
    package_device = sh(f"sed -n 's/^DeviceAllow=\\(.*\\) rw$/\\1/p' "
                        f"$(systemctl show -P FragmentPath {UNIT})")
    chips = [cls() for cls in CHIPS] + [Acm()]
    number = int(os.environ.get("SERIAL_FORWARDER_ADAPTERS") or len(chips))
    if chips[number:]:
        print("NOTE  left out (SERIAL_FORWARDER_ADAPTERS): " +
              ", ".join(map(label, chips[number:])))
    start, timings = time.monotonic(), []
    try:
        for chip in chips[:number]:
            begun = time.monotonic()
            if chip is chips[0]:
                test.chip_rows(chip, test.enable_row(chip))
                test.sandbox_rows(chip)
                test.port_taken_row()
            elif f"/dev/{chip.tty}" == package_device or test.install_build(chip):
                test.chip_rows(chip)
            else:
                continue
            test.unplug_row(chip)
            test.replug_rows(chip)
            test.cycles_row(chip)
            timings.append(f"{type(chip).__name__.lower()} {time.monotonic() - begun:.0f} s")
    except Failed as e:
        test.check(f"the rows went on: {e}", False, "the rows after it could not run")
    finally:
        test.bus.unplug()
        Acm.stop()
    for name, (delays, holds) in test.stamps.items():
        if delays:
            print(f"NOTE  stamp {name}: {len(delays)} starts, from the chip's UART to the journal: "
                  f"median {statistics.median(delays):.1f} ms, worst {max(delays):.1f} ms; the "
                  f"chip held each for {statistics.median(holds):.1f} ms (median), "
                  f"{max(holds):.1f} ms at most")
    print(f"NOTE  the adapters took {time.monotonic() - start:.0f} s: {', '.join(timings)}")
    print(f"adapters: {test.failures} checks failed" if test.failures else "adapters: passed")
    return 1 if test.failures else 0


if __name__ == "__main__":
    sys.exit(main())
