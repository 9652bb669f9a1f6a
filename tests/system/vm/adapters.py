#!/usr/bin/env python3
"""The installed package on the real kernel's drivers of the USB serial adapters boards carry,
with udev and systemd: run as root in a guest of the package's release, which the package's
autopkgtest "adapters" does (isolation-machine), from the top of the source tree.

Each adapter of usbip_chips.py, one after the other, is plugged and pulled under the test's
hand: the unit starts the program when the adapter appears; the driver told the chip 1200 baud,
8 data bits, no parity, one stop bit and no flow control, and nothing more while the program
runs; a session's lines arrive exact, nothing goes back to the chip, and a datagram is logged;
DCD drops in the middle of a session and the program goes on; an unplug ends the program on
the hang-up and leaves the unit inactive, never failed, with no restart pending; a replug runs
it again and it reads the next session whole; twenty quick plugs and unplugs leave one program.
On the first adapter also: the README's `systemctl enable --now` waits for a device that is
not there and the unit starts when it is plugged in; the unit's sandbox, tried by a probe in
the program's place; and a port held by another program. The FTDI latency timer: the
package's udev rule sets it to 1 ms, and fifty starts on each adapter show how long a start
takes from the chip's UART to the journal (NOTE lines), for the FT232R with the rule and
without it. A chip whose device is not the package's (CDC-ACM's /dev/ttyACM0) runs on a build
of the program for its device, installed from vm-builds/TTY of the tree when it is there.

One table of checks, each with what it saw; exits 1 when one failed. SERIAL_FORWARDER_BREAK
names one of FAULTS, made in the guest to see the checks that guard against it fail;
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
PORT = 4321
OTHER_PORT = PORT + 1
# The program's lines are in a journal of their own, systemd's about the unit in the system's.
PROGRAM = "--namespace=serial_forwarder"
BOTH = "--namespace=+serial_forwarder"
STARTED = f"^Started {UNIT}"
ENDED_255 = f"{UNIT}: Main process exited, code=exited, status=255/EXCEPTION (success)"
HUNG_UP = "read serialfd: device hung up"
# A start, a stop at 3.07, a rejected line, a start, and a stop sent in two pieces, each piece
# once the program has read the one before, so that no two of them reach it in one read.
SESSION = [b"\r", b"3.07\r", b"abc\r", b"\r", b"12.", b"34\r"]
SESSION_LINES = ["have_state_change: 1", "have_state_change: 1", "invalid integer at `a`",
                 "have_state_change: 1", "have_state_change: 1"]
CARRIAGE_RETURNS = sum(piece.count(b"\r") for piece in SESSION)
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


def read_releases():
    """The table of releases, a row by codename: whether systemd holds the unit to its port."""
    with open("tests/system/releases") as f:
        rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
    return {row[0]: dict(zip(rows[0], row)) for row in rows[1:]}


class Failed(Exception):
    """A row that the rows after it need failed."""


class Rows:
    def __init__(self, fault):
        self.fault = fault
        self.failures = 0
        self.stamps = {}
        self.release = read_releases()[sh(". /etc/os-release && echo $VERSION_CODENAME")]

    def check(self, name, ok, seen):
        print(f"{'PASS' if ok else 'FAIL'}  {name}")
        for line in seen.splitlines():
            print(f"      {line}")
        self.failures += not ok
        sys.stdout.flush()
        return ok

    @staticmethod
    def within(limit, step, probe, interval=0.1):
        """Polls probe() until it returns something true, for at most limit seconds; returns
        that and the time it took, or raises Failed naming the step."""
        start = time.monotonic()
        while True:
            value = probe()
            if value:
                return value, time.monotonic() - start
            if time.monotonic() - start > limit:
                raise Failed(f"{step}: not within {limit} s")
            time.sleep(interval)

    @staticmethod
    def unit():
        text = sh(f"systemctl show -p ActiveState -p SubState -p Result -p InvocationID {UNIT}")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    @staticmethod
    def entries(invocation, identifier="serial_forwarder"):
        """What one run of the unit's program wrote: (monotonic time in s, line)."""
        if not invocation:
            return []
        text = sh(f"journalctl {PROGRAM} --no-pager -o json _SYSTEMD_INVOCATION_ID={invocation} "
                  f"SYSLOG_IDENTIFIER={identifier}")
        found = [json.loads(line) for line in text.splitlines() if line.startswith("{")]
        return [(int(e["__MONOTONIC_TIMESTAMP"]) / 1e6, e["MESSAGE"]) for e in found]

    def lines(self, invocation, identifier="serial_forwarder"):
        return [message for _, message in self.entries(invocation, identifier)]

    @staticmethod
    def count(pattern):
        """How often systemd or the unit wrote a line about the unit that matches so far."""
        return int(sh(f"journalctl {BOTH} --no-pager -o cat -u {UNIT} | grep -cE "
                      f"{shlex.quote(pattern)}") or 0)

    @staticmethod
    def failed_in_journal():
        return int(sh(f"journalctl --no-pager -o cat -u {UNIT} | "
                      f"grep -c '^{UNIT}: Failed with result'") or 0)

    def settled(self):
        """The unit once it has stopped for good: inactive or failed, no restart pending and no
        job queued for it."""
        unit = self.unit()
        if unit["ActiveState"] in ("inactive", "failed") and \
                not sh(f"systemctl list-jobs --no-legend --plain {UNIT}"):
            return unit
        return None

    def running(self, before):
        """A new run of the unit's program that waits for events, or None."""
        unit = self.unit()
        if unit["ActiveState"] == "active" and unit["InvocationID"] not in ("", before) and \
                "Wait for datagram" in self.lines(unit["InvocationID"]):
            return unit
        return None

    def play(self, invocation, pieces, step):
        """Sends each piece once the program has read the one before: once it has drained the
        port since, and read every carriage return so far. Returns its lines."""
        lines = self.lines(invocation)
        for piece in pieces:
            drains = lines.count("serialfd eagain")
            crs = sum(1 for line in lines if LINE_READ.fullmatch(line)) + piece.count(b"\r")
            self.bus.send(piece)
            lines, _ = self.within(10, step, lambda: (lambda got: got if (
                got.count("serialfd eagain") > drains and
                sum(1 for line in got if LINE_READ.fullmatch(line)) >= crs) else None)(
                self.lines(invocation)), 0.05)
        return lines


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
    if t is None:
        return "no line settings told"
    return (f"{t['baud']:.1f} baud, {t['data']} data bits, parity {t['parity']}, "
            f"{t['stop']} stop bit(s), flow control {'/'.join(t['flow']) or 'none'}" +
            (f", receiver {t['receiver']}" if "receiver" in t else ""))


def plug(rows, chip, step):
    """Plugs the chip in; returns the unit's record once a new program waits, None when none
    did within PLUG_LIMIT, and how long it took. With chip-disabled the unit is then started
    by hand, for the rows that follow (the third value)."""
    if rows.fault == "chip-disabled":
        sh(f"systemctl disable {UNIT}")
    before = rows.unit()["InvocationID"]
    start = time.monotonic()
    rows.bus.plug(chip)
    try:
        unit, _ = rows.within(PLUG_LIMIT, step, lambda: rows.running(before), 0.2)
    except Failed:
        unit = None
    took, later = time.monotonic() - start, unit
    if rows.fault == "chip-disabled":
        sh(f"systemctl enable {UNIT}")
        if unit is None:
            sh(f"systemctl start {UNIT}")
            later, _ = rows.within(PLUG_LIMIT, step + ", started by hand",
                                   lambda: rows.running(before), 0.2)
    return unit, took, later


def enable_row(rows, chip):
    """The README's enable --now with the adapter not plugged in: it waits for the device, and
    the unit starts when the adapter is plugged in."""
    enable = subprocess.Popen(["systemctl", "enable", "--now", UNIT], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    waiting, _ = rows.within(30, "enable --now waiting for the device", lambda: sh(
        f"systemctl list-jobs --no-legend --plain {UNIT} | grep -w start"))
    still = enable.poll() is None
    start = time.monotonic()
    rows.bus.plug(chip)
    try:
        unit, took = rows.within(PLUG_LIMIT, "the unit started by the plug",
                                 lambda: rows.running(""), 0.2)
    except Failed:
        unit, took = None, time.monotonic() - start
    try:
        printed, _ = enable.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        enable.kill()
        printed, _ = enable.communicate()
    rows.check("without the adapter, enable --now waits for its device, and the unit starts "
               "when it is plugged in", still and unit is not None and enable.returncode == 0,
               f"waiting: {waiting}\nenable --now {'running' if still else 'ended'} until the "
               f"plug\n{'waiting' if unit else 'not running'} {took:.1f} s after the plug; "
               f"enable --now ended with {enable.returncode} and printed:\n{printed.strip()}")
    if unit is None:
        raise Failed("the unit did not start when the adapter was plugged in")
    return unit


def driver(chip):
    return sh(f"p=$(readlink -f /sys/class/tty/{chip.tty}/device); "
              "case ${p##*/} in *:*) ;; *) p=${p%/*} ;; esac; basename \"$(readlink \"$p/driver\")\"")


def started_row(rows, chip, unit, took):
    rows.check(f"{label(chip)}: plugged in, the unit starts the program by itself on "
               f"/dev/{chip.tty}", unit is not None and driver(chip) == chip.driver,
               f"driver {driver(chip) or '(none)'}; " +
               (f"waiting {took:.1f} s after the plug" if unit else
                f"not running {took:.1f} s after the plug"))


def settings_row(rows, chip, name, since):
    rows.check(name, settings_ok(chip.told()), settings_text(chip) + "\nthe chip was asked:" +
               "".join(f"\n  {request}" for request in chip.asked[since:]))


def latency_row(rows, chip, expected, name):
    path = f"/sys/bus/usb-serial/devices/{chip.tty}/latency_timer"
    try:
        value, _ = rows.within(10, name, lambda: (lambda v: v if v == str(expected) else None)(
            sh(f"cat {path}")), 0.2)
    except Failed:
        value = sh(f"cat {path}")
    rows.check(name, value == str(expected) and chip.timer == expected,
               f"{path}: {value}; the chip's timer: {chip.timer} ms")


def session_row(rows, chip, name, invocation):
    device = f"/dev/{chip.tty}"
    if rows.fault == "chip-icrnl":
        sh(f"stty -F {device} icrnl")
    if rows.fault == "line-echo":
        sh(f"printf 'back\\r' > {device}")
    before, sent = len(rows.lines(invocation)), len(chip.sent)
    lines = rows.play(invocation, SESSION, f"{name}: the session")[before:]
    held = [line for line in lines if not CHUNKING.fullmatch(line)]
    crs = sum(1 for line in lines if LINE_READ.fullmatch(line))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.sendto(b"hello", ("127.0.0.1", PORT))
    got, _ = rows.within(10, f"{name}: a datagram", lambda: (
        lambda got: got if "Data: hello" in got else None)(rows.lines(invocation)))
    datagram = got[got.index("got 5 data"):][:3] if "got 5 data" in got else got[-3:]
    back = len(chip.sent) - sent
    if rows.fault == "chip-icrnl":
        sh(f"stty -F {device} -icrnl")
    rows.check(f"{name}: a session's lines arrive exact, nothing goes back to the chip, and a "
               "datagram is logged",
               held == SESSION_LINES and crs == CARRIAGE_RETURNS and not back and
               len(datagram) == 3 and datagram[0] == "got 5 data" and datagram[2] == "Data: hello"
               and re.fullmatch(r"Received packet from 127\.0\.0\.1:\d+", datagram[1]) is not None,
               "\n".join(held) + f"\n({crs} 'r at' lines for {CARRIAGE_RETURNS} carriage returns)"
               f"\n{back} bytes went to the chip\n" + "\n".join(datagram))


def dcd_row(rows, chip, invocation):
    device = f"/dev/{chip.tty}"
    if rows.fault == "chip-clocal":
        sh(f"stty -F {device} -clocal")
    before = len(rows.lines(invocation))
    rows.play(invocation, [b"\r"], f"{label(chip)}: the start before the DCD drop")
    states = carrier(device, rows.bus, chip.watches_dcd)
    try:
        lines = rows.play(invocation, [b"4.56\r"], f"{label(chip)}: the stop after the DCD drop")
    except Failed:
        lines = rows.lines(invocation)
    held = [line for line in lines[before:] if not CHUNKING.fullmatch(line)]
    unit = rows.unit()
    counts = [re.fullmatch(r"dcd (\d+|-) cd ([01])", s) for s in states]
    ok = len(counts) == 3 and all(counts)
    if ok:
        # The count where the driver keeps one (ch341 keeps none: its modem lines are its
        # record of the interrupt packets, the one its hang-up acts on).
        first = counts[0].group(1)
        steps = (0, 1, 2) if chip.watches_dcd else (0, 0, 0)
        ok = [(m.group(1) if first == "-" else int(m.group(1)) - int(first), m.group(2))
              for m in counts] == [("-" if first == "-" else step, up)
                                   for step, up in zip(steps, ("1", "0", "1"))]
    how = ("the driver sees the drop and the rise" if chip.watches_dcd else
           "the driver does not watch DCD: the line reads low, nothing counts it")
    rows.check(f"{label(chip)}: DCD drops in the middle of a session and comes back: {how}; "
               "the program goes on",
               ok and held == ["have_state_change: 1"] * 2 and
               unit["InvocationID"] == invocation and unit["ActiveState"] == "active",
               "\n".join(states + held) + f"\nthe unit {unit['ActiveState']}, " +
               ("the same" if unit["InvocationID"] == invocation else "another") + " program")


def unplug_row(rows, chip):
    invocation = rows.unit()["InvocationID"]
    failed, starts = rows.failed_in_journal(), rows.count(STARTED)
    # The unit counts 255 as a clean end, which systemd logs at debug level only.
    sh("systemd-analyze log-level debug")
    start = time.monotonic()
    rows.bus.unplug()
    try:
        unit, _ = rows.within(UNPLUG_LIMIT, f"{label(chip)}: unplugged", rows.settled)
    except Failed:
        unit = rows.unit()
    took = time.monotonic() - start
    lines = rows.lines(invocation)
    ended = sh(f"journalctl --no-pager -o cat -u {UNIT} | grep -F 'Main process exited' | "
               "tail -n 1")
    sh("systemd-analyze log-level info")
    failed, again = rows.failed_in_journal() - failed, rows.count(STARTED) - starts
    # The program ends by itself on the hang-up: its last line and systemd's status 255 say
    # so, where the stop that systemd sends once the device has gone would end it on SIGTERM.
    # A unit that failed on the program's end and was then stopped with its device ends
    # inactive too, and may be unloaded with its result: the journal keeps the failure.
    rows.check(f"{label(chip)}: unplugged, the program ends with '{HUNG_UP}', status 255, and "
               f"within {UNPLUG_LIMIT} s the unit is inactive, not failed, with no restart "
               "pending, and not started again",
               lines[-1:] == [HUNG_UP] and ended == ENDED_255 and took <= UNPLUG_LIMIT and
               (unit["ActiveState"], unit["SubState"], unit["Result"]) ==
               ("inactive", "dead", "success") and failed == 0 and again == 0,
               f"last line: {lines[-1] if lines else '(none)'}\nsystemd: {ended}\n"
               f"{unit['ActiveState']} ({unit['SubState']}, {unit['Result']}) {took:.1f} s "
               f"after the unplug, {failed} times failed in the journal, started {again} times")
    rows.within(10, f"{label(chip)}: the port gone",
                lambda: not os.path.exists(f"/sys/class/tty/{chip.tty}"))


def cycles_row(rows, chip):
    """Quick plugs and unplugs: every odd unplug as soon as the unit runs the program, every
    even one as soon as the chip was told its 1200 baud, each plug once the port of the last
    one is gone. Then plugged once more: one program runs. Leaves the adapter unplugged."""
    failed = rows.failed_in_journal()
    # The unit's control group holds the program while it runs and goes when the unit stops.
    cgroup = f"/sys/fs/cgroup/system.slice/{UNIT}"
    seen, start = [], time.monotonic()
    try:
        for cycle in range(1, CYCLES + 1):
            fresh = type(chip)()
            rows.bus.plug(fresh)
            rows.within(60, f"cycle {cycle}: the unit started",
                        lambda: os.path.exists(f"{cgroup}/cgroup.procs") and
                        open(f"{cgroup}/cgroup.procs").read().strip(), 0.02)
            if cycle % 2 == 0:
                rows.within(60, f"cycle {cycle}: the chip set", lambda: settings_ok(fresh.told()),
                            0.02)
            rows.bus.unplug()
            rows.within(60, f"cycle {cycle}: the program gone",
                        lambda: not os.path.exists(cgroup), 0.02)
            unit, _ = rows.within(60, f"cycle {cycle}: the unit stopped", rows.settled, 0.05)
            seen.append(f"cycle {cycle}: unplugged once "
                        f"{'the chip was set' if cycle % 2 == 0 else 'the unit ran'}: "
                        f"{unit['ActiveState']} ({unit['Result']})")
            rows.within(60, f"cycle {cycle}: the port gone",
                        lambda: not os.path.exists(f"/sys/class/tty/{chip.tty}"), 0.02)
    except Failed as e:
        seen.append(str(e))
    took = time.monotonic() - start
    ended = [line for line in seen if not line.endswith(": inactive (success)")]
    failed = rows.failed_in_journal() - failed
    rows.check(f"{label(chip)}: {CYCLES} quick plugs and unplugs, each ends inactive, never "
               "failed", not ended and len(seen) == CYCLES and failed == 0,
               "\n".join(ended + [f"{len(seen) - len(ended)} of {CYCLES} inactive, result "
                                  f"success; {failed} times failed in the journal; {took:.0f} s"]))
    unit, _, _ = plug(rows, type(chip)(), f"{label(chip)}: plugged after the cycles")
    count = sh("n=0; for c in /proc/[0-9]*/comm; do [ \"$(cat $c 2>/dev/null)\" = "
               "serial_forwarde ] && n=$((n+1)); done; echo $n")
    rows.check(f"{label(chip)}: after them exactly one program runs", unit is not None and
               count == "1", f"{count} running")
    rows.bus.unplug()
    rows.within(UNPLUG_LIMIT, f"{label(chip)}: unplugged after the cycles", rows.settled)


def probe_results(lines):
    return dict(line.rsplit(": ", 1) for line in lines if ": " in line)


def another_port():
    """A serial port of the group dialout that is not the adapter's: the unit's user may open
    it by its mode, and only the unit's device policy keeps it out."""
    dialout = grp.getgrnam("dialout").gr_gid
    return next(path for path in sorted(glob.glob("/dev/ttyS*"))
                if os.stat(path).st_gid == dialout and os.stat(path).st_mode & 0o060 == 0o060)


def sandbox_rows(rows, chip):
    """A probe in the program's place, with every other setting of the unit in force."""
    device, other_device = f"/dev/{chip.tty}", another_port()
    dropin = f"/etc/systemd/system/{UNIT}.d"
    sh(f"install -m 755 tests/system/sandbox-probe /usr/local/bin/sandbox-probe && mkdir -p {dropin} "
       f"&& printf '%s\\n' '[Service]' 'ExecStart=' "
       f"'ExecStart=/usr/local/bin/sandbox-probe {device} {PORT} {OTHER_PORT} {other_device}' > "
       f"{dropin}/probe.conf")
    if rows.fault == "send-filter":
        sh(f"printf '%s\\n' '[Service]' 'SystemCallFilter=' > {dropin}/no-filter.conf")
    elif rows.fault == "libbpf":
        # systemd opens libbpf when it first needs it and keeps it: it starts afresh without.
        sh("dpkg --purge --force-depends libbpf1 && systemctl daemon-reexec")
    sh(f"systemctl daemon-reload && systemctl restart {UNIT}")
    invocation = rows.unit()["InvocationID"]
    other = f"bind udp {OTHER_PORT}"
    lines, _ = rows.within(20, "the sandbox probe", lambda: (
        lambda got: got if other in probe_results(got) else None)(
        rows.lines(invocation, "sandbox-probe")))
    got = probe_results(lines)
    expected = [f"open {device}: ok", f"bind udp {PORT}: ok",
                f"open {other_device}: Operation not permitted", "open /dev/kmsg: Permission denied",
                "CapEff:\t0000000000000000"]
    held = [line for line in lines if line.rsplit(": ", 1)[0] not in SENDING_CALLS + [other]]
    rows.check(f"sandbox: opens its device, binds its port; no {other_device}, no /dev/kmsg, "
               "CapEff 0",
               held == expected, "\n".join(held))
    sends = [f"{call}: {got.get(call, '(no line)')}" for call in SENDING_CALLS]
    rows.check("sandbox: every call that sends, connects or takes a connection is refused with "
               "EPERM", sends == [f"{call}: {EPERM}" for call in SENDING_CALLS], "\n".join(sends))
    seen = f"{other}: {got[other]} (systemd {sh('systemctl --version | sed -n 2p | grep -o .BPF_FRAMEWORK')})"
    # The table of releases says whether this release's systemd enforces the port rule.
    if rows.release["port_rule"] == "yes":
        rows.check(f"sandbox: another UDP port, {OTHER_PORT}, is refused from the unit's start",
                   got[other] == EPERM, seen)
    else:
        rows.check(f"sandbox: another UDP port, {OTHER_PORT}, is not refused: this systemd "
                   "ignores the port rule, as the table of releases says", got[other] == "ok", seen)
    # A daemon-reload while the probe runs, then its second try at the other port.
    sh("systemctl daemon-reload")
    still = rows.unit()["InvocationID"] == invocation
    sh(f"kill -USR1 $(systemctl show -p MainPID --value {UNIT})")
    again = "after SIGUSR1: " + other
    lines, _ = rows.within(20, "the probe after a daemon-reload", lambda: (
        lambda got: got if again in probe_results(got) or "no SIGUSR1" in got else None)(
        rows.lines(invocation, "sandbox-probe")))
    print(f"NOTE  {other} from the unit's start: {got[other]}; after a systemctl daemon-reload, "
          f"the unit {'still' if still else 'NOT'} running the same invocation: "
          f"{probe_results(lines).get(again, '(no line)')}")
    sh(f"systemctl stop {UNIT} && rm -r {dropin} && systemctl daemon-reload && "
       f"systemctl start {UNIT}")


def port_taken_row(rows):
    """Another program holds the port when the unit starts: each try fails and says so, and is
    retried until the port is free."""
    taken = "^bind: Address already in use$"
    tries = rows.count(taken)
    sh(f"systemctl stop {UNIT} && systemd-run --unit=holder perl -MIO::Socket::INET -e "
       f"'$$s = IO::Socket::INET->new(Proto => q(udp), LocalPort => {PORT}) or die; sleep 60' "
       f"&& for i in $(seq 100); do grep -q ':{PORT:04X} ' /proc/net/udp && break; sleep 0.1; "
       f"done && systemctl start --no-block {UNIT}")
    # The first try at once, the next five seconds later.
    rows.within(15, "the port taken: a second try", lambda: rows.count(taken) >= tries + 2)
    failed = rows.count(taken) - tries
    restarts = sh(f"journalctl --no-pager -o cat -u {UNIT} | "
                  f"grep '^{UNIT}: Scheduled restart job' | tail -n 1")
    before = rows.unit()["InvocationID"]
    sh("systemctl stop holder")
    unit, took = rows.within(15, "the port freed", lambda: rows.running(before))
    rows.check("the port taken: each try fails in the journal, is retried, and runs once the "
               "port is free", failed >= 2 and restarts.startswith(
                   f"{UNIT}: Scheduled restart job, restart counter is at ") and unit is not None,
               f"{failed} times '{taken}'\n{restarts}\nrunning {took:.1f} s after the port was freed")


def measure(rows, chip, invocation, batches, late=False):
    """Starts in batches, each (name, count, prepare): prepare() first, if given, then count
    starts, the next batch once the program has read them all. For each start the delay from
    the moment the chip's UART had its carriage return to the journal's time of the program's
    "have_state_change: 1" for the read that took it, and how long the chip held it before it
    went to the host. Returns {name: (delays, holds)} in ms."""
    def read():
        return sum(1 for line in rows.lines(invocation) if LINE_READ.fullmatch(line))
    crs, first, total = read(), len(rows.bus.stamps), 0
    held_from = len(rows.bus.handed)
    for name, count, prepare in batches:
        if prepare:
            prepare()
        rows.bus.starts(count, GAP_MS, JITTER_MS, late)
        total += count
        try:
            rows.within(30, f"{label(chip)}: the starts read", lambda: read() >= crs + total, 0.5)
        except Failed:
            print(f"NOTE  stamp {name}: not every start was read within 30 s")
    # Each carriage return is stamped with the report of the read it came in.
    stamped, pending = [], 0
    for at, message in rows.entries(invocation):
        if LINE_READ.fullmatch(message):
            pending += 1
        elif message == "have_state_change: 1" and pending:
            stamped += [at] * pending
            pending = 0
    stamped = stamped[crs:crs + total]
    uart = rows.bus.stamps[first:first + total]
    handed = rows.bus.handed[held_from:]
    results, at = {}, 0
    for name, count, _ in batches:
        delays, holds = results.setdefault(name, ([], []))
        delays += [(s - u) * 1000 for s, u in zip(stamped[at:at + count], uart[at:at + count])]
        holds += [(min([h for h in handed if h >= u] or [u]) - u) * 1000 for u in uart[at:at + count]]
        at += count
    return results


def latency_gate(rows, chip, invocation):
    """On starts just after the timer ran out, with the rule and without it in turns of ten,
    the side that went second going first in the next turn, so that both see the machine's
    changing load alike: the rule applied again as udev applies it to an added port, then the
    timer set back to the chip's own through sysfs."""
    port = f"/sys/bus/usb-serial/devices/{chip.tty}"
    sides = {"rule, late": lambda: sh(f"udevadm trigger --action=add --settle {port}"),
             "no rule, late": lambda: sh(f"echo {chip.latency} > {port}/latency_timer")}
    order = []
    for turn in range(GATE_TURNS):
        names = list(sides) if turn % 2 == 0 else list(sides)[::-1]
        order += [(name, STARTS // GATE_TURNS, sides[name]) for name in names]
    measured = measure(rows, chip, invocation, order, late=True)
    rows.stamps.update({f"{type(chip).__name__.lower()}, {k}": v for k, v in measured.items()})
    (with_rule, rule_held), (without, chip_held) = (measured[name] for name in sides)
    name = (f"{label(chip)}: with the rule a start just after the timer ran out reaches the "
            f"journal clearly sooner than without: the median at least {GATE_MS} ms less")
    if not with_rule or not without:
        rows.check(name, False, "no starts measured")
        return
    a, b = statistics.median(with_rule), statistics.median(without)
    rows.check(name, b - a >= GATE_MS,
               f"median {a:.1f} ms with the rule, {b:.1f} ms without: {b - a:.1f} ms less; the "
               f"chip held them {statistics.median(rule_held):.1f} and "
               f"{statistics.median(chip_held):.1f} ms (medians)")


def install_build(rows, chip):
    """The program and its unit built for the chip's device, from vm-builds/TTY of the tree, in
    the place of the package's."""
    stage = f"vm-builds/{chip.tty}"
    if not os.path.isdir(stage):
        print(f"NOTE  {label(chip)}: left out: no build of the program for /dev/{chip.tty} in "
              f"{stage}")
        return False
    done = subprocess.run(f"systemctl disable --now {UNIT} && cp -a {stage}/. / && "
                          f"systemctl daemon-reload && systemctl enable {UNIT}", shell=True,
                          capture_output=True, text=True)
    if done.returncode:
        raise Failed(f"installing the build for /dev/{chip.tty}: {done.stderr.strip()}")
    return True


def chip_rows(rows, chip, unit=None, took=0):
    """Every row of one adapter; unit is the program's record when it is plugged in already."""
    name = label(chip)
    later = unit
    if unit is None:
        unit, took, later = plug(rows, chip, f"{name}: plugged in")
    started_row(rows, chip, unit, took)
    if later is None:
        raise Failed(f"{name}: the program does not run")
    invocation = later["InvocationID"]
    if rows.fault == "chip-cs7":
        sh(f"stty -F /dev/{chip.tty} cs7")
    settings_row(rows, chip, f"{name}: the chip is told 1200 baud, 8N1, no flow control", 0)
    asked = len(chip.asked)
    if chip.latency:
        latency_row(rows, chip, 1, f"{name}: the package's udev rule set the chip's latency timer "
                                   "to 1 ms")
    session_row(rows, chip, name, invocation)
    rest = chip.asked[asked:]
    rows.check(f"{name}: nothing more is asked of the chip while the program runs", not rest,
               "\n".join(rest) or "no request since the settings")
    key = type(chip).__name__.lower() + (", rule" if chip.latency else "")
    rows.stamps.update(measure(rows, chip, invocation, [(key, STARTS, None)]))
    dcd_row(rows, chip, invocation)
    return invocation


def replug_rows(rows, chip):
    name = label(chip)
    if chip.latency:
        # The replug without the rule, for the timer as the chip comes.
        sh(f"ln -sf /dev/null /etc/udev/rules.d/{RULE} && udevadm control --reload")
    fresh = type(chip)()
    unit, took, later = plug(rows, fresh, f"{name}: plugged back in")
    rows.check(f"{name}: plugged back in, the unit runs the program again, the chip told 1200 8N1",
               unit is not None and settings_ok(fresh.told()),
               (f"waiting {took:.1f} s after the plug" if unit else
                f"not running {took:.1f} s after the plug") + "; " + settings_text(fresh))
    if later is None:
        raise Failed(f"{name}: the program does not run after the replug")
    session_row(rows, fresh, f"{name}, plugged back in", later["InvocationID"])
    if fresh.latency:
        latency_row(rows, fresh, fresh.latency, f"{name}: without the rule the timer stays at "
                                                f"{fresh.latency} ms")
        rows.stamps.update(measure(rows, fresh, later["InvocationID"],
                                   [(type(fresh).__name__.lower() + ", no rule", STARTS, None)]))
        sh(f"rm /etc/udev/rules.d/{RULE} && udevadm control --reload")
        latency_gate(rows, fresh, later["InvocationID"])
    rows.bus.unplug()
    rows.within(UNPLUG_LIMIT, f"{name}: unplugged for the cycles", rows.settled)
    rows.within(10, f"{name}: the port gone",
                lambda: not os.path.exists(f"/sys/class/tty/{chip.tty}"))


def report_stamps(rows):
    for name, (delays, holds) in rows.stamps.items():
        if delays:
            print(f"NOTE  stamp {name}: {len(delays)} starts, from the chip's UART to the journal: "
                  f"median {statistics.median(delays):.1f} ms, worst {max(delays):.1f} ms; the "
                  f"chip held each for {statistics.median(holds):.1f} ms (median), "
                  f"{max(holds):.1f} ms at most")


def main():
    fault = os.environ.get("SERIAL_FORWARDER_BREAK") or None
    if fault and fault not in FAULTS:
        sys.exit(f"adapters: no fault {fault}; the faults: {', '.join(FAULTS)}")
    rows = Rows(fault)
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
    rows.bus = Bus()
    chips = [cls() for cls in CHIPS] + [Acm()]
    left = chips[int(os.environ.get("SERIAL_FORWARDER_ADAPTERS") or len(chips)):]
    if left:
        print(f"NOTE  left out (SERIAL_FORWARDER_ADAPTERS): {', '.join(map(label, left))}")
        chips = chips[:len(chips) - len(left)]
    start = time.monotonic()
    timings = []
    try:
        for chip in chips:
            begun = time.monotonic()
            if chip is chips[0]:
                unit = enable_row(rows, chip)
                chip_rows(rows, chip, unit)
                sandbox_rows(rows, chip)
                port_taken_row(rows)
            elif f"/dev/{chip.tty}" == "/dev/ttyUSB0" or install_build(rows, chip):
                chip_rows(rows, chip)
            else:
                continue
            unplug_row(rows, chip)
            replug_rows(rows, chip)
            cycles_row(rows, chip)
            timings.append(f"{type(chip).__name__.lower()} {time.monotonic() - begun:.0f} s")
    except Failed as e:
        rows.check(f"the rows went on: {e}", False, "the rows after it could not run")
    finally:
        rows.bus.unplug()
        Acm.stop()
    report_stamps(rows)
    print(f"NOTE  the adapters took {time.monotonic() - start:.0f} s: {', '.join(timings)}")
    print(f"adapters: {rows.failures} checks failed" if rows.failures else "adapters: passed")
    return 1 if rows.failures else 0


if __name__ == "__main__":
    sys.exit(main())
