#!/usr/bin/env python3
"""Runs the Debian package in a Debian guest of its release on a real kernel, with QEMU's
emulated FTDI USB serial adapter on the kernel's own ftdi_sio driver, udev and systemd: installs
it as a user would, plays the stopwatch through the adapter, pulls the adapter out and plugs it
back in, and tries the unit's sandbox. One table of checks, each printing what it saw.

    vm-test.py DEB [--arch amd64|arm64] [--release RELEASE] [--out DIR] [--guest GUEST]
               [--acm STAGE] [--no-adapters] [--break send-filter|libbpf|line-echo|FAULT]

The guest is made by make-guest.sh with debvm (needs root) and cached outside the clone; GUEST
names a directory that make-guest.sh made instead. RELEASE is the one the package was built
for (its version's +debNN) by default. DIR (build/vm by default) keeps the guest's console,
QEMU's trace of the adapter's settings and the guest's journal; a failed run says which step
failed and where they are. Exits 0 when every check passes, 1 when one fails, 77 (with the
reason) when it cannot run here.

amd64 boots with -machine q35, arm64 with -M virt, both under TCG, on the kernel of the guest's
release for its architecture.

--break makes one fault in the guest, to see the checks for it fail: send-filter drops the
unit's system call filters before the sandbox probe (a drop-in that resets SystemCallFilter=),
libbpf removes libbpf1, which systemd needs for the unit's port rule, and line-echo writes to
the adapter from the guest before the first session, as a line left echoing would.

In the same boot, chip_checks.py then runs every other adapter through its own driver (CH340,
CP2102, PL2303 HX, an FT232R with its latency timer, and CDC-ACM on amd64), with the FAULTs it
names for --break. STAGE is a build of the program for /dev/ttyACM0 installed into a folder
(by default the test makes one under build/vm). --no-adapters leaves them out, and says so."""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest import Guest, Timeout  # noqa: E402
import chip_checks  # noqa: E402
from stopwatch_session import (CARRIAGE_RETURNS, CHUNKING, HUNG_UP, LINE_READ, PORT,  # noqa: E402
                               SESSION, SESSION_LINES)

UNIT = "serial_forwarder.service"
# The program's lines are in a journal of their own; systemd's about the unit in the system's.
# With "+" before it journalctl reads both.
PROGRAM_JOURNAL = "--namespace=serial_forwarder"
BOTH_JOURNALS = "--namespace=+serial_forwarder"
DEVICE = "/dev/ttyUSB0"
STARTED = "Started serial_forwarder.service - Stopwatch reader on /dev/ttyUSB0 and UDP datagram logger on port 4321."
ENDED_255 = "serial_forwarder.service: Main process exited, code=exited, status=255/EXCEPTION (success)"
BIND_TAKEN = "bind: Address already in use"
OTHER_PORT = PORT + 1
# How long the guest may take to stop the unit after an unplug, and to start it again after a
# plug. Under TCG on a loaded 2-core machine udev, the device unit, systemd and each of the
# agent's round trips take seconds; an end that waited for the stop systemd sends when the
# device goes (or for that stop's 90 s timeout), and a start that never came, take longer.
UNPLUG_LIMIT = 15
REPLUG_LIMIT = 15


def read_releases():
    """The table of releases, tests/system/releases: each release's row by its codename. Among
    what differs between them is whether systemd holds the unit to its own UDP port
    (port_rule)."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "releases")
    with open(path) as f:
        rows = [line.split() for line in f if line.strip() and not line.startswith("#")]
    return {row[0]: dict(zip(rows[0], row)) for row in rows[1:]}


RELEASES = read_releases()
# The calls the unit's filter refuses, as the probe names them.
SENDING_CALLS = ["connect udp", "connect tcp", "sendto", "sendmsg", "sendmmsg", "listen",
                 "accept", "accept4", "io_uring_setup"]
EPERM = "Operation not permitted"


def skip(reason):
    print(f"vm-test: skipped: {reason}")
    sys.exit(77)


class Failed(Exception):
    pass


class Test:
    def __init__(self, guest, release, fault=None):
        self.guest = guest
        self.release = release
        self.rules = RELEASES[release]
        # The fault made in the guest before the probe, if any (--break).
        self.fault = fault
        self.failures = 0
        self.trace_seen = 0
        # When the program last set the port, as QEMU's trace shows it.
        self.opened = time.monotonic()
        # How much of what came back on the adapter's line a check has looked at.
        self.line_seen = 0

    # What the table prints: one line for each check, what it saw below it.
    def check(self, name, ok, seen):
        print(f"{'PASS' if ok else 'FAIL'}  {name}")
        for line in seen.splitlines():
            print(f"      {line}")
        if not ok:
            self.failures += 1
        return ok

    def sh(self, command, limit=30, step=None):
        return self.guest.output(command, limit, step).strip()

    def unit(self):
        """The unit's state, result, main status, invocation and restart count."""
        text = self.sh(f"systemctl show -p ActiveState -p SubState -p Result -p ExecMainStatus "
                       f"-p InvocationID -p NRestarts {UNIT}")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def program_lines(self, invocation, identifier="serial_forwarder"):
        """What one run of the unit's program wrote; the status line the unit adds after it
        is written by sh."""
        if not invocation:
            return []
        text = self.guest.output(f"journalctl {PROGRAM_JOURNAL} --no-pager -o cat "
                                 f"_SYSTEMD_INVOCATION_ID={invocation} "
                                 f"SYSLOG_IDENTIFIER={identifier}")
        return [line for line in text.split("\n") if line and line != "-- No entries --"]

    def count(self, line):
        """How often systemd or the unit wrote this line about the unit so far."""
        return int(self.sh(f"journalctl {BOTH_JOURNALS} --no-pager -o cat -u {UNIT} | "
                           f"grep -cxF {shlex.quote(line)}"))

    def within(self, limit, step, probe, interval=0.1):
        """Polls probe() until it returns something true, for at most limit seconds; returns
        what it returned and the time it took, or raises Failed naming the step."""
        start = time.monotonic()
        while True:
            value = probe()
            if value:
                return value, time.monotonic() - start
            if time.monotonic() - start > limit:
                raise Failed(f"{step}: not within {limit} s")
            time.sleep(interval)

    def new_settings(self, limit, step):
        """Waits for the adapter to be asked for 1200 baud after what was seen so far: the
        program has then opened and set the port, the time of which is kept in opened. Returns
        the requests from then on."""
        def settled():
            trace = self.guest.trace()
            new = trace[self.trace_seen:]
            if any(line.endswith(" baud rate 1200") for line in new):
                return new
            return None
        new, _ = self.within(limit, step, settled, 0.05)
        self.opened = time.monotonic()
        self.trace_seen += len(new)
        return new

    def wait_line(self, invocation, line, limit, step, count=1):
        return self.within(limit, step,
                           lambda: self.program_lines(invocation).count(line) >= count)

    def play(self, invocation, pieces):
        """Writes each piece to the adapter's line as the stopwatch would, the next one only once
        the program has read this one in a read of its own: once it has drained the port since,
        and for a piece with carriage returns, once it has read the last of them."""
        for piece in pieces:
            before = self.program_lines(invocation)
            drains = before.count("serialfd eagain")
            crs = sum(1 for line in before if LINE_READ.fullmatch(line)) + piece.count(b"\r")
            self.guest.write_line(piece)
            self.within(10, f"the program reading {piece!r}", lambda: (
                lambda got: got.count("serialfd eagain") > drains and
                sum(1 for line in got if LINE_READ.fullmatch(line)) >= crs)(
                self.program_lines(invocation)))

    def settled(self):
        """The unit's state once it has stopped for good: inactive or failed, with no restart
        pending (that would be activating, auto-restart) and no job queued for it."""
        unit = self.unit()
        if unit["ActiveState"] not in ("inactive", "failed"):
            return None
        if self.sh(f"systemctl list-jobs --no-legend --plain {UNIT}"):
            return None
        return unit


def last_requests(trace):
    """The last baud, data and flow control requests, as QEMU traced them."""
    last = {}
    for line in trace:
        match = re.match(r"usb_serial_set_(baud|data|flow_control) dev \S+ (.*)$", line)
        if match:
            last[match.group(1)] = match.group(2)
    return last


EXPECTED_REQUESTS = {"baud": "baud rate 1200", "data": "parity N, data bits 8, stop bits 1",
                     "flow_control": "flow control 0"}


def session_check(test, name, invocation):
    test.play(invocation, SESSION)
    lines, _ = test.within(10, name, lambda: (
        lambda got: got if [l for l in got if not CHUNKING.fullmatch(l)][-1:] ==
        SESSION_LINES[-1:] and len([l for l in got if not CHUNKING.fullmatch(l)]) >=
        len(SESSION_LINES) else None)(test.program_lines(invocation)))
    held = [line for line in lines if not CHUNKING.fullmatch(line)]
    crs = sum(1 for line in lines if LINE_READ.fullmatch(line))
    received = test.guest.drain_line()
    back, test.line_seen = received[test.line_seen:], len(received)
    test.check(name + "; nothing comes back on the adapter's line",
               held == SESSION_LINES and crs == CARRIAGE_RETURNS and not back,
               "\n".join(held) + f"\n({crs} 'r at' lines for {CARRIAGE_RETURNS} carriage returns)\n"
               f"{len(back)} bytes came back on the line{': ' + repr(back[:40]) if back else ''}")


def run_checks(test, deb_name):
    g = test.guest
    # Installed as the README says, with the adapter not plugged in yet: systemctl enable --now
    # waits for the device, and the unit starts when the adapter appears.
    g.unplug()
    test.within(REPLUG_LIMIT, "the adapter gone before the install",
                lambda: test.sh(f"test -e {DEVICE} || echo gone"))
    # A deadline for a hang only: apt and the package's scripts in a guest under TCG took more
    # than 120 s on a loaded 2-core machine.
    status, out = g.run(f"cp /mnt/{deb_name} /root/ && cd /root && apt install -y ./{deb_name}",
                        600, "install")
    if status != 0:
        raise Failed(f"install: apt install ended with {status}:\n{out}")
    g.run("(systemctl enable --now serial_forwarder > /root/enable.log 2>&1; "
          "echo $? > /root/enable.status) > /dev/null 2>&1 &")
    waiting, _ = test.within(30, "enable --now waiting for the device", lambda: test.sh(
        f"systemctl list-jobs --no-legend --plain {UNIT} | grep -w start || true"))
    still = test.sh("cat /root/enable.status 2>/dev/null || echo running")
    g.replug()
    try:
        unit, took = test.within(REPLUG_LIMIT, "the unit started by the plug", lambda: (
            lambda u: u if u["ActiveState"] == "active" else None)(test.unit()))
        ended, _ = test.within(10, "enable --now's end",
                               lambda: test.sh("cat /root/enable.status 2>/dev/null"))
    except Failed:
        unit, took, ended = test.unit(), -1, test.sh("cat /root/enable.status 2>/dev/null")
    printed = test.sh("cat /root/enable.log")
    test.check("without the adapter, enable --now waits for its device, and the unit starts when "
               "it is plugged in", still == "running" and took >= 0 and ended == "0",
               f"waiting: {waiting}\nenable --now {still} until the plug\n"
               f"{unit['ActiveState']} {took:.1f} s after the plug; enable --now ended with "
               f"{ended or '(nothing)'} and printed:\n{printed}")
    if unit["ActiveState"] != "active":
        raise Failed("the unit did not start when the adapter was plugged in")

    # Settings reach the adapter: once the program waits, it has set the port, and the
    # driver has passed that on.
    first = unit["InvocationID"]
    test.wait_line(first, "Wait for datagram", 20, "the program's first wait")
    try:
        test.new_settings(3, "the adapter set to 1200 baud")
    except Failed:
        pass
    last = last_requests(g.trace())
    if not test.check("settings reach the adapter: its last requests are 1200 baud, 8N1, "
                      "no flow control", last == EXPECTED_REQUESTS,
                      "\n".join(f"{k}: {v}" for k, v in last.items())):
        raise Failed("the settings: the stopwatch cannot be played at another speed")

    # A session in the journal, and a datagram.
    if test.fault == "line-echo":
        g.run(f"printf 'back\\r' > {DEVICE}")
    session_check(test, "a session in the journal", first)
    g.run(f"printf hello > /dev/udp/127.0.0.1/{PORT}")
    lines, _ = test.within(10, "a datagram", lambda: (
        lambda got: got if "Data: hello" in got else None)(test.program_lines(first)))
    got = lines[lines.index("got 5 data"):] if "got 5 data" in lines else lines[-4:]
    ok = (len(got) >= 3 and got[0] == "got 5 data" and
          re.fullmatch(r"Received packet from 127\.0\.0\.1:\d+", got[1]) and got[2] == "Data: hello")
    test.check("a datagram sent in the guest is logged", bool(ok), "\n".join(got[:3]))
    rest = g.trace()[test.trace_seen:]
    test.check("nothing else is asked of the adapter while the program runs", not rest,
               "\n".join(rest) or "no request since the settings")

    # Unplug.
    starts = test.count(STARTED)
    # The unit counts 255 as a clean end, which systemd logs at debug level only.
    g.run("systemd-analyze log-level debug")
    g.unplug()
    start = time.monotonic()
    # The program ends by itself on the hang-up: its last line and systemd's status 255 say so,
    # where the stop that systemd sends once the device has gone would end it on SIGTERM.
    try:
        unit, _ = test.within(UNPLUG_LIMIT, "unplug", test.settled)
    except Failed:
        unit = test.unit()
    took = time.monotonic() - start
    lines = test.program_lines(first)
    ended = test.within(5, "unplug: systemd's record of the end", lambda: test.sh(
        f"journalctl --no-pager -o cat -u {UNIT} | grep -F 'Main process exited' | tail -n 1"))[0]
    g.run("systemd-analyze log-level info")
    test.check(f"unplug: the program ends on the hang-up, status 255, and within {UNPLUG_LIMIT} s "
               "the unit is inactive with no restart pending",
               took <= UNPLUG_LIMIT and lines[-1:] == [HUNG_UP] and
               ended == ENDED_255 and unit["ActiveState"] == "inactive",
               f"last line: {lines[-1] if lines else '(none)'}\n"
               f"systemd: {ended}\n"
               f"{unit['ActiveState']} ({unit['Result']}) {took:.1f} s after the unplug")
    # Nothing starts the unit again while the adapter is out: a restart would be pending
    # (activating, auto-restart) or a job queued by now.
    again = test.count(STARTED) - starts
    test.check("unplugged: no restart pending, no job queued, not started again",
               unit["SubState"] == "dead" and again == 0,
               f"{unit['ActiveState']} ({unit['SubState']}), started {again} times since the unplug")

    # Replug.
    g.replug()
    start = time.monotonic()
    def back():
        u = test.unit()
        return u if u["ActiveState"] == "active" and u["InvocationID"] != first else None
    try:
        unit, took = test.within(REPLUG_LIMIT, "replug", back)
        ok = True
    except Failed:
        unit, took, ok = test.unit(), time.monotonic() - start, False
    test.check(f"replug: the unit is active again by itself within {REPLUG_LIMIT} s", ok,
               f"{unit['ActiveState']} after {took:.1f} s")
    if not ok:
        raise Failed("replug: the unit did not come back")
    second = unit["InvocationID"]
    test.new_settings(10, "the program setting the port after the replug")
    test.wait_line(second, "Wait for datagram", 10, "the program's first wait after the replug")
    session_check(test, "replug: the next session is read whole", second)

    sandbox_check(test)
    cycles_check(test)
    port_taken_check(test)


def probe_results(lines):
    """The probe's lines as a map from what it tried to what it got."""
    return dict(line.rsplit(": ", 1) for line in lines if ": " in line)


def sandbox_check(test):
    """The probe in the program's place, with every other setting of the unit in force."""
    g = test.guest
    dropin = f"/etc/systemd/system/{UNIT}.d"
    g.run("install -m 755 /mnt/sandbox-probe /usr/local/bin/sandbox-probe && "
          f"mkdir -p {dropin} && printf '%s\\n' '[Service]' 'ExecStart=' "
          f"'ExecStart=/usr/local/bin/sandbox-probe {DEVICE} {PORT} {OTHER_PORT}' "
          f"> {dropin}/probe.conf")
    if test.fault == "send-filter":
        g.run(f"printf '%s\\n' '[Service]' 'SystemCallFilter=' > {dropin}/no-filter.conf")
    elif test.fault == "libbpf":
        # systemd opens libbpf when it first needs it and keeps it: it starts afresh without.
        status, out = g.run("dpkg --purge --force-depends libbpf1 && systemctl daemon-reexec", 60)
        print(f"vm-test: the fault: libbpf1 purged, systemd started afresh: status {status}")
    g.run(f"systemctl daemon-reload && systemctl restart {UNIT}")
    unit = test.unit()
    other = f"bind udp {OTHER_PORT}"
    lines, _ = test.within(20, "the sandbox probe", lambda: (
        lambda got: got if other in probe_results(got) else None)(
        test.program_lines(unit["InvocationID"], "sandbox-probe")))
    got = probe_results(lines)
    expected = [f"open {DEVICE}: ok", f"bind udp {PORT}: ok",
                "open /dev/ttyS0: Operation not permitted", "open /dev/kmsg: Permission denied",
                "CapEff:\t0000000000000000"]
    held = [line for line in lines if line.rsplit(": ", 1)[0] not in SENDING_CALLS + [other]]
    test.check("sandbox: opens its device, binds its port; no /dev/ttyS0, no /dev/kmsg, CapEff 0",
               held == expected, "\n".join(held))
    sends = [f"{call}: {got.get(call, '(no line)')}" for call in SENDING_CALLS]
    test.check("sandbox: every call that sends, connects or takes a connection is refused "
               "with EPERM", sends == [f"{call}: {EPERM}" for call in SENDING_CALLS],
               "\n".join(sends))
    features = test.sh("systemctl --version | sed -n 2p | grep -o '.BPF_FRAMEWORK'")
    seen = f"{other}: {got[other]} (systemd {features})"
    # The table of releases says whether this release's systemd enforces the port rule; either
    # way the guest must agree with it.
    if test.rules["port_rule"] == "yes":
        test.check(f"sandbox: another UDP port, {OTHER_PORT}, is refused from the unit's start",
                   got[other] == EPERM, seen)
    else:
        test.check(f"sandbox: another UDP port, {OTHER_PORT}, is not refused: this systemd ignores "
                   "the port rule, as the table of releases says", got[other] == "ok", seen)

    # A daemon-reload while the probe runs, then its second try at the other port.
    before = test.unit()
    g.run("systemctl daemon-reload")
    after = test.unit()
    g.run(f"kill -USR1 $(systemctl show -p MainPID --value {UNIT})")
    again = "after SIGUSR1: " + other
    lines, _ = test.within(20, "the probe after a daemon-reload", lambda: (
        lambda got: got if again in probe_results(got) or "no SIGUSR1" in got else None)(
        test.program_lines(unit["InvocationID"], "sandbox-probe")))
    still = after["InvocationID"] == before["InvocationID"] and after["ActiveState"] == "active"
    print(f"NOTE  {other} from the unit's start: {got[other]}; after a systemctl daemon-reload, "
          f"the unit {'still' if still else 'NOT'} running the same invocation: "
          f"{probe_results(lines).get(again, '(no line)')}")
    g.run(f"systemctl stop {UNIT} && rm -r {dropin} && systemctl daemon-reload "
          f"&& systemctl start {UNIT}")
    test.new_settings(10, "the program setting the port after the probe")


def cycles_check(test):
    """Twenty unplugs and replugs, stopwatch lines between; every other unplug comes as soon
    as the program has set the port."""
    g = test.guest
    seen = []
    ok = True
    unit = test.unit()
    test.wait_line(unit["InvocationID"], "Wait for datagram", 10, "cycles: the program's wait")
    for cycle in range(1, 21):
        quick = cycle % 2 == 0
        invocation = unit["InvocationID"]
        if not quick:
            test.play(invocation, [b"\r", b"1.5\r"])
            test.wait_line(invocation, "have_state_change: 1", 10,
                           f"cycle {cycle}: the stopwatch lines", 2)
        g.unplug()
        unplugged = time.monotonic()
        early = unplugged - test.opened
        end, _ = test.within(UNPLUG_LIMIT, f"cycle {cycle}: unplug", test.settled)
        g.replug()
        unit, took = test.within(REPLUG_LIMIT, f"cycle {cycle}: replug", lambda: (
            lambda u: u if u["ActiveState"] == "active" and u["InvocationID"] != invocation
            else None)(test.unit()))
        test.new_settings(10, f"cycle {cycle}: the program setting the port")
        good = end["ActiveState"] == "inactive"
        ok = ok and good
        seen.append(f"cycle {cycle:2}: unplugged {early:4.1f} s after the port was set -> "
                    f"{end['ActiveState']} ({end['Result']}), active again in {took:.1f} s")
    count = test.sh("n=0; for c in /proc/[0-9]*/comm; do [ \"$(cat $c 2>/dev/null)\" = "
                    "serial_forwarde ] && n=$((n+1)); done; echo $n")
    test.check("twenty unplugs and replugs: each stops and starts the unit, inactive never failed",
               ok, "\n".join(seen))
    test.check("after them exactly one program runs", count == "1", f"{count} running")


def port_taken_check(test):
    """A fault while the adapter is there: another program holds the port when the unit
    starts. Each try fails and says so, and is retried until the port is free."""
    g = test.guest
    tries = test.count(BIND_TAKEN)
    g.run(f"systemctl stop {UNIT} && systemd-run --unit=holder perl -MIO::Socket::INET -e "
          f"'$$s = IO::Socket::INET->new(Proto => q(udp), LocalPort => {PORT}) or die; sleep 60' "
          f"&& for i in $(seq 100); do grep -q ':{PORT:04X} ' /proc/net/udp && break; sleep 0.1; done "
          f"&& systemctl start --no-block {UNIT}")
    # The first try at once, the next five seconds later.
    test.within(15, "the port taken: a second try", lambda: test.count(BIND_TAKEN) >= tries + 2)
    failed = test.count(BIND_TAKEN) - tries
    restarts = test.sh(f"journalctl --no-pager -o cat -u {UNIT} | "
                       "grep '^serial_forwarder.service: Scheduled restart job' | tail -n 1")
    g.run("systemctl stop holder")
    unit, took = test.within(10, "the port freed", lambda: (
        lambda u: u if u["ActiveState"] == "active" and u["SubState"] == "running" else None)(
        test.unit()))
    test.new_settings(10, "the program setting the port once the port is free")
    running = test.wait_line(unit["InvocationID"], "Wait for datagram", 10,
                             "the program's wait once the port is free")
    test.check("the port taken: each try fails in the journal, is retried, and runs once the "
               "port is free",
               failed >= 2 and restarts.startswith(
                   "serial_forwarder.service: Scheduled restart job, restart counter is at ")
               and bool(running),
               f"{failed} times '{BIND_TAKEN}'\n{restarts}\n"
               f"running {took:.1f} s after the port was freed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("deb")
    parser.add_argument("--out", default="build/vm")
    parser.add_argument("--guest")
    parser.add_argument("--arch", choices=("amd64", "arm64"), default="amd64")
    parser.add_argument("--release", choices=sorted(RELEASES))
    parser.add_argument("--acm")
    parser.add_argument("--no-adapters", dest="adapters", action="store_false")
    parser.add_argument("--break", dest="fault",
                        choices=("send-filter", "libbpf", "line-echo", *chip_checks.FAULTS))
    args = parser.parse_args()
    if not os.path.isfile(args.deb):
        print(f"vm-test: no such package: {args.deb}", file=sys.stderr)
        return 2
    fields = subprocess.run(["dpkg-deb", "-f", args.deb, "Architecture", "Version"],
                            capture_output=True, text=True).stdout
    fields = dict(line.split(": ", 1) for line in fields.splitlines() if ": " in line)
    deb_arch = fields.get("Architecture", "")
    if deb_arch != args.arch:
        print(f"vm-test: {args.deb} is for {deb_arch or 'no architecture'}, not {args.arch}",
              file=sys.stderr)
        return 2
    number = re.search(r"\+deb(\d+)$", fields.get("Version", ""))
    built_for = [name for name, rules in RELEASES.items()
                 if number and rules["number"] == number.group(1)]
    release = args.release or (built_for[0] if built_for else None)
    if not release or (built_for and built_for != [release]):
        print(f"vm-test: {args.deb} (version {fields.get('Version')}) is not for "
              f"{release or 'a release known here'}", file=sys.stderr)
        return 2
    qemu = {"amd64": ("qemu-system-x86_64", "qemu-system-x86"),
            "arm64": ("qemu-system-aarch64", "qemu-system-arm")}[args.arch]
    for tool, package in (qemu, ("debvm-create", "debvm"), ("debugfs", "e2fsprogs")):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/sbin:/usr/sbin"):
            skip(f"{tool} is not installed; apt-get install {package}")
    os.makedirs(args.out, exist_ok=True)
    out = os.path.abspath(args.out)
    here = os.path.dirname(os.path.abspath(__file__))
    guest_dir = args.guest
    start = time.monotonic()
    if not guest_dir:
        if os.geteuid() != 0:
            skip("making the guest needs root (or give --guest)")
        with open(os.path.join(out, "make-guest.log"), "w") as log:
            made = subprocess.run(["sh", os.path.join(here, "make-guest.sh"), "--arch", args.arch,
                                   release], stdout=subprocess.PIPE, stderr=log, text=True)
        if made.returncode != 0:
            print(f"vm-test: FAIL: making the guest failed; see {out}/make-guest.log")
            return 1
        guest_dir = made.stdout.strip()
        print(f"vm-test: the guest {guest_dir} ready in {time.monotonic() - start:.0f} s")
    share = os.path.join(out, "share")
    shutil.rmtree(share, ignore_errors=True)
    os.makedirs(share)
    shutil.copy(args.deb, share)
    shutil.copy(os.path.join(here, "sandbox-probe"), share)
    chips = chip_checks.prepare(share, here, out, args.arch, args.acm) if args.adapters else None

    booted = time.monotonic()
    try:
        guest = Guest(out, guest_dir, share, arch=args.arch)
    except Timeout as e:
        print(f"vm-test: FAIL at starting QEMU: {e} (its output in {out}/qemu.log)")
        return 1
    test = Test(guest, release, args.fault)
    error = None
    try:
        remounted = guest.wait_agent(300)
        if remounted:
            print(f"NOTE  {remounted}")
        what = test.sh("echo \"$(. /etc/os-release && echo $PRETTY_NAME), kernel $(uname -r), "
                       "$(systemctl --version | head -n 1), "
                       "libbpf1 $(dpkg-query -W -f='${Version}' libbpf1 2>/dev/null || echo none)\"")
        print(f"vm-test: the guest booted in {time.monotonic() - booted:.0f} s: {what}")
        run_checks(test, os.path.basename(args.deb))
        if chips:
            chip_checks.run(test, chips)
        else:
            print("NOTE  the other adapters are left out (--no-adapters)")
    except (Failed, Timeout, chip_checks.Stop) as e:
        error = str(e)
    finally:
        try:
            journal = guest.output(f"journalctl {BOTH_JOURNALS} -b --no-pager -o short-monotonic", 60)
            with open(os.path.join(out, "journal.log"), "w") as f:
                f.write(journal)
        except (Timeout, OSError):
            pass
        guest.stop()
    took = time.monotonic() - start
    if error:
        print(f"vm-test: FAIL at {error} (console, trace, journal in {out})")
        return 1
    if test.failures:
        print(f"vm-test: {test.failures} checks failed in {took:.0f} s "
              f"(console, trace, journal in {out})")
        return 1
    print(f"vm-test: passed in {took:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
