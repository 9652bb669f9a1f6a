"""The adapters boards carry, each through its own kernel driver, in the boot where QEMU's FTDI
ran: a CH340 (ch341), a CP2102 (cp210x), a PL2303 HX (pl2303) and an FTDI FT232R (ftdi_sio)
that usbip_chips.py plays in the guest over USB/IP, and a CDC-ACM device (cdc_acm) from the
kernel's own ACM gadget, read by a build of the program for /dev/ttyACM0 (amd64 only: the host
builds it).

For each adapter, one after the other, with QEMU's FTDI unplugged: the unit starts the program
when the adapter appears; the driver set the chip to 1200 baud, 8 data bits, no parity, one
stop bit, no flow control, as the requests in the emulator's log (usbmon's, for the gadget)
say; a session's lines arrive exact and a datagram is logged; a DCD drop in the middle of a
session does not end the program, and the driver is seen to act on it where it watches DCD; an
unplug ends the program on the hang-up and leaves the unit inactive; a replug runs it again;
twenty quick unplugs and replugs never leave it failed. The FTDI's latency timer: the package's
udev rule sets it to 1 ms on the emulated FT232R and on QEMU's, and fifty starts each show how
long a start takes from the chip's UART to the journal, for every adapter, and for the FT232R
with the rule and without it."""

import hashlib
import os
import re
import shlex
import shutil
import statistics
import subprocess
import time

from stopwatch_session import (CARRIAGE_RETURNS, CHUNKING, HUNG_UP, LINE_READ, PORT, SESSION,
                               SESSION_LINES)

CONTROL = "/run/usb-chips/control"
LOG = "/run/usb-chips/log"
SERVER = "usbip_chips.py"
CYCLES = 20
STARTS = 50
# The starts come at least 40 ms apart, more than a start takes to reach the journal, so that
# each is a read of its own; the up to 17 ms more spread them over the phases of an FTDI's
# 16 ms latency timer.
STARTS_GAP_MS, STARTS_JITTER_MS = 40, 17

# Faults for --break, each made once in the guest so that the rows guarding against it fail.
FAULTS = {
    "chip-cs7": "another program sets the port to 7 data bits (stty cs7) once the program runs",
    "chip-icrnl": "another program sets ICRNL on the port (stty icrnl) for the session",
    "chip-clocal": "another program clears CLOCAL on the port (stty -clocal) before the DCD drop",
    "chip-exit-status": "a drop-in resets the unit's SuccessExitStatus=, so 255 is a failure",
    "chip-disabled": "the unit is disabled before each plug that a row checks",
    "no-latency-rule": "the package's udev rule is removed before the first plug",
}


class Stop(Exception):
    """A row that the rows after it need failed: the rest cannot run."""


class Chip:
    def __init__(self, name, driver, tty, watches_dcd, decode):
        self.name = name
        self.driver = driver
        self.tty = tty
        self.device = "/dev/" + tty
        self.watches_dcd = watches_dcd
        self.decode = decode


# What a driver told its chip, read back from the requests as the chip takes them: the line
# settings and the requests that carried them. Each request is the log's "ctrl" line as
# (bmRequestType, bRequest, wValue, wIndex, data, line).

STOP_BITS = {0: "1", 1: "1.5", 2: "2"}
PARITY = {0: "none", 1: "odd", 2: "even", 3: "mark", 4: "space"}


def last(requests, request_type, request, value=None):
    found = [r for r in requests if r[0] == request_type and r[1] == request and
             (value is None or r[2] == value)]
    return found[-1] if found else None


def decode_ch340(requests):
    """40/9A writes a register pair: wValue names them (low byte first), wIndex holds their
    values. 0x12 is the prescaler (bits 0-1, and bit 2 the factor's), 0x13 256 minus the
    divisor, from a 48 MHz clock; 0x18 the line control."""
    registers, by = {}, {}
    for r in requests:
        if r[:2] == (0x40, 0x9A):
            for register, value in ((r[2] & 0xFF, r[3] & 0xFF), (r[2] >> 8, r[3] >> 8)):
                registers[register], by[register] = value, r[5]
    prescaler, divisor, lcr = (registers.get(n) for n in (0x12, 0x13, 0x18))
    if None in (prescaler, divisor, lcr):
        return None, []
    ps, factor = prescaler & 3, (prescaler >> 2) & 1
    baud = 48e6 / ((1 << (12 - 3 * ps - factor)) * (256 - divisor))
    parity = "none" if not lcr & 0x08 else ("even" if lcr & 0x10 else "odd")
    # ch341 asks the chip for no flow control of any kind on these kernels: it has none then.
    settings = {"baud": baud, "data": 5 + (lcr & 3), "parity": parity,
                "stop": "2" if lcr & 0x04 else "1", "flow": "none",
                "receiver": "on" if lcr & 0x80 else "off"}
    return settings, sorted({by[0x12], by[0x13], by[0x18]})


def decode_cp2102(requests):
    """41/1E the rate (4 bytes), 41/03 the line control (stop bits, parity, data bits by
    nibble and byte), 41/13 the flow settings (control handshake, flow replace)."""
    baud, line, flow = (last(requests, 0x41, 0x1E), last(requests, 0x41, 0x03),
                        last(requests, 0x41, 0x13))
    if not (baud and line and flow):
        return None, []
    handshake = int.from_bytes(flow[4][0:4], "little")
    replace = int.from_bytes(flow[4][4:8], "little")
    flows = []
    if handshake & 0x08:
        flows.append("cts")
    if handshake & 0x30:
        flows.append("dsr/dcd")
    if replace & 0x03:
        flows.append("xon/xoff")
    if (replace >> 6) & 3 == 2:
        flows.append("rts")
    settings = {"baud": int.from_bytes(baud[4], "little"), "data": line[2] >> 8,
                "parity": PARITY.get((line[2] >> 4) & 0xF, "?"),
                "stop": STOP_BITS.get(line[2] & 0xF, "?"), "flow": "/".join(flows) or "none"}
    return settings, [baud[5], line[5], flow[5]]


def decode_line_coding(coding):
    """CDC's line coding, which the PL2303 takes too: rate, stop bits, parity, data bits."""
    return {"baud": int.from_bytes(coding[0:4], "little"), "stop": STOP_BITS.get(coding[4], "?"),
            "parity": PARITY.get(coding[5], "?"), "data": coding[6]}


def decode_pl2303(requests):
    """21/20 the line coding; register 0 (40/01) flow control in its high nibble."""
    line, flow = last(requests, 0x21, 0x20), last(requests, 0x40, 0x01, 0)
    if not (line and flow):
        return None, []
    settings = decode_line_coding(line[4])
    settings["flow"] = {0x00: "none", 0x40: "rts/cts", 0x60: "rts/cts", 0xC0: "xon/xoff"}.get(
        flow[3] & 0xF0, "?")
    return settings, [line[5], flow[5]]


def decode_ft232r(requests):
    """40/03 the divisor of 3 MHz, 14 bits and a 3-bit eighths code (bit 16 in wIndex); 40/04
    data bits, parity, stop bits; 40/02 flow control in wIndex's high byte."""
    baud, data, flow = (last(requests, 0x40, 0x03), last(requests, 0x40, 0x04),
                        last(requests, 0x40, 0x02))
    if not (baud and data and flow):
        return None, []
    divisor = baud[2] | (baud[3] & 1) << 16
    eighths = [0, 4, 2, 1, 3, 5, 6, 7][divisor >> 14]
    whole = divisor & 0x3FFF
    rate = {(0, 0): 3e6, (1, 0): 2e6}.get((whole, eighths), 3e6 * 8 / (whole * 8 + eighths or 1))
    flows = [name for bit, name in ((1, "rts/cts"), (2, "dtr/dsr"), (4, "xon/xoff"))
             if (flow[3] >> 8) & bit]
    settings = {"baud": rate, "data": data[2] & 0xFF, "parity": PARITY.get((data[2] >> 8) & 7, "?"),
                "stop": STOP_BITS.get((data[2] >> 11) & 3, "?"), "flow": "/".join(flows) or "none"}
    return settings, [baud[5], data[5], flow[5]]


def decode_acm(requests):
    """SET_LINE_CODING (21/20) as usbmon saw it. CDC-ACM has no flow control on the wire."""
    line = last(requests, 0x21, 0x20)
    if not line:
        return None, []
    settings = decode_line_coding(line[4])
    settings["flow"] = "none"
    return settings, [line[5]]


CHIPS = [Chip("ch340", "ch341", "ttyUSB0", True, decode_ch340),
         Chip("cp2102", "cp210x", "ttyUSB0", False, decode_cp2102),
         Chip("pl2303", "pl2303", "ttyUSB0", True, decode_pl2303),
         Chip("ft232r", "ftdi_sio", "ttyUSB0", True, decode_ft232r),
         Chip("acm", "cdc_acm", "ttyACM0", True, decode_acm)]


def settings_text(s):
    text = (f"{s['baud']:.1f} baud, {s['data']} data bits, parity {s['parity']}, "
            f"{s['stop']} stop bit(s), flow control {s['flow']}")
    return text + (f", receiver {s['receiver']}" if "receiver" in s else "")


def settings_ok(s):
    # A UART takes a few per cent; 0.5 % holds each chip to the divisor nearest 1200 baud (the
    # CH340's is 1201.9).
    return (s is not None and abs(s["baud"] / 1200 - 1) < 0.005 and
            (s["data"], s["parity"], s["stop"], s["flow"], s.get("receiver", "on")) ==
            (8, "none", "1", "none", "on"))


CONTROL_LINE = re.compile(r"^\S+ ctrl ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{4}) ([0-9a-f]{4}) "
                          r"\d+ (\S+) -> ")
# usbmon's text for a control submission:
# "... S Co:BUS:DEV:0 s 21 20 0000 0000 0007 7 = b0040000 000008".
USBMON_LINE = re.compile(r"^\S+ \d+ S Co:\d+:\d+:0 s ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{4}) "
                         r"([0-9a-f]{4}) [0-9a-f]{4} \d+(?: = ([0-9a-f ]+))?$")


def control_requests(lines):
    requests = []
    for line in lines:
        match = CONTROL_LINE.match(line) or USBMON_LINE.match(line)
        if match:
            data = bytes.fromhex((match.group(5) or "").replace(" ", "").replace("-", ""))
            text = line.split(" ", 1)[1] if CONTROL_LINE.match(line) else line.split(" s ", 1)[1]
            requests.append((int(match.group(1), 16), int(match.group(2), 16),
                             int(match.group(3), 16), int(match.group(4), 16), data, text))
    return requests


def build_acm(root, out):
    """The program and its unit for /dev/ttyACM0, installed into a staging folder under the
    prefix /usr/local with the unit in /etc/systemd/system, where it takes the place of the
    package's. Made once for each state of the sources: under build/vm/acm-KEY, KEY a hash of
    what goes into it, so that the guests of one run share it. Returns a Popen that makes it,
    or None when it is there already, and the staging folder."""
    sources = subprocess.run(["git", "-C", root, "ls-files", "-s", "CMakeLists.txt", "src",
                              "packaging", "tools", "debian/changelog"],
                             capture_output=True, text=True).stdout
    dirty = subprocess.run(["git", "-C", root, "diff", "HEAD", "--", "CMakeLists.txt", "src",
                            "packaging", "tools", "debian/changelog"],
                           capture_output=True, text=True).stdout
    key = hashlib.sha256((sources + dirty).encode()).hexdigest()[:16]
    base = os.path.join(root, "build", "vm", f"acm-{key}")
    stage = os.path.join(base, "stage")
    if os.path.isdir(stage):
        return None, stage
    os.makedirs(base, exist_ok=True)
    script = (f"exec 9> {shlex.quote(base)}.lock && flock 9 && [ -d {shlex.quote(stage)} ] || {{ "
              f"cmake -S {shlex.quote(root)} -B {shlex.quote(base)}/build "
              "-DSERIAL_FORWARDER_DEVICE=/dev/ttyACM0 -DSERIAL_FORWARDER_TESTS=OFF "
              "-DSERIAL_FORWARDER_BENCH=OFF "
              "-DSERIAL_FORWARDER_SYSTEMD_UNIT_DIR=/etc/systemd/system && "
              f"cmake --build {shlex.quote(base)}/build -j {len(os.sched_getaffinity(0))} && "
              f"rm -rf {shlex.quote(stage)}.new && DESTDIR={shlex.quote(stage)}.new "
              f"cmake --install {shlex.quote(base)}/build --prefix /usr/local && "
              f"mv {shlex.quote(stage)}.new {shlex.quote(stage)}; }}")
    log = open(os.path.join(out, "acm-build.log"), "w")
    return subprocess.Popen(["bash", "-c", script], stdout=log, stderr=subprocess.STDOUT), stage


class Adapters:
    """The rows of every adapter, on the Test of vm-test.py: its guest, its table of checks,
    its waits and the unit's state and journal."""

    def __init__(self, test, share, acm_build, acm_stage):
        self.test = test
        self.guest = test.guest
        self.share = share
        self.acm_build = acm_build
        self.acm_stage = acm_stage
        self.fault = test.fault
        self.log_lines = []
        self.usbmon_lines = []
        self.stamps = {}

    def command(self, text):
        # The FIFO takes nothing while no emulator reads it.
        write = f"echo {shlex.quote(text)} > {CONTROL}"
        status, out = self.guest.run(f"timeout 10 sh -c {shlex.quote(write)}")
        if status != 0:
            raise Stop(f"the emulator took no {text.split()[0]!r}: {out.strip()} "
                       f"(systemctl status usb-chips in the journal)")

    def log(self, usbmon=False):
        """Every line of the emulator's log (or usbmon's for the gadget) so far."""
        lines = self.usbmon_lines if usbmon else self.log_lines
        path = LOG + (".usbmon" if usbmon else "")
        text = self.guest.output(f"tail -n +{len(lines) + 1} {path} 2>/dev/null", 30)
        # A line being written is taken whole the next time.
        lines += text.split("\n")[:-1]
        return lines

    def wait_read(self, invocation, before, step, limit=10):
        """Waits for the program to have read something after `before` lines of its own."""
        return self.test.within(limit, step, lambda: (
            lambda got: got if sum(1 for l in got[before:] if l.startswith("have_state_change: "))
            else None)(self.test.program_lines(invocation)), 0.05)[0]

    def play(self, invocation, pieces, step):
        """Sends each piece once the program has read the one before; returns its lines."""
        lines = self.test.program_lines(invocation)
        for piece in pieces:
            self.command(f"send {piece.hex()}")
            lines = self.wait_read(invocation, len(lines), step)
        return lines

    def plug(self, chip, step):
        """Plugs the adapter in and waits, at most 20 s, for a new program of the unit to wait
        for events. Returns its unit record, None if it did not, and how long it took; with
        chip-disabled the unit is started by hand after that, and the third value is its
        record then, for the rows that follow."""
        if self.fault == "chip-disabled":
            self.guest.run("systemctl disable serial_forwarder")
        before = self.test.unit()["InvocationID"]
        self.log()
        start = time.monotonic()
        self.command(f"plug {chip.name}")

        def running():
            unit = self.test.unit()
            if unit["ActiveState"] == "active" and unit["InvocationID"] not in ("", before) and \
                    "Wait for datagram" in self.test.program_lines(unit["InvocationID"]):
                return unit
            return None
        try:
            unit, _ = self.test.within(20, step, running, 0.2)
        except Exception:
            unit = None
        took = time.monotonic() - start
        later = unit
        if self.fault == "chip-disabled":
            self.guest.run("systemctl enable serial_forwarder")
            if unit is None:
                self.guest.run("systemctl start serial_forwarder")
                later, _ = self.test.within(20, step + ", the unit started by hand", running, 0.2)
        return unit, took, later

    def driver(self, chip):
        return self.test.sh(f"p=$(readlink -f /sys/class/tty/{chip.tty}/device); "
                       "case ${p##*/} in *:*) ;; *) p=${p%/*} ;; esac; "
                       "basename \"$(readlink \"$p/driver\")\"")

    def chip_settings(self, chip, since):
        lines = self.log(usbmon=chip.name == "acm")
        return chip.decode(control_requests(lines[since:]))

    def settings_row(self, chip, name, since):
        settings, carriers = self.chip_settings(chip, since)
        ok = settings_ok(settings)
        self.test.check(name, ok, (settings_text(settings) if settings else "no line settings seen")
                        + "".join(f"\n  {line}" for line in carriers))
        return carriers

    def run_chip(self, chip):
        g, test = self.guest, self.test
        label = f"{chip.name} ({chip.driver})"
        usbmon = chip.name == "acm"
        since = len(self.log(usbmon))
        checked, took, unit = self.plug(chip, f"{label}: plugged in")
        driver = self.driver(chip) if unit else "(none)"
        test.check(f"{label}: plugged in, the unit starts the program by itself on {chip.device}",
                   checked is not None and driver == chip.driver,
                   f"driver {driver}; " + (f"waiting {took:.1f} s after the plug" if checked
                                           else f"not running {took:.1f} s after the plug"))
        if unit is None:
            raise Stop(f"{label}: the program does not run")
        invocation = unit["InvocationID"]
        if self.fault == "chip-cs7":
            g.run(f"stty -F {chip.device} cs7")
        carriers = self.settings_row(
            chip, f"{label}: the chip is set to 1200 baud, 8N1, no flow control", since)

        if chip.name == "ft232r":
            self.latency_row(chip, "1", f"{label}: the package's udev rule set the chip's "
                                        "latency timer to 1 ms", since)
        self.session_row(chip, label, invocation)
        key = "ft232r, rule" if chip.name == "ft232r" else chip.name
        self.stamps.update(self.measure(chip, invocation, [(key, STARTS, None)]))
        self.dcd_row(chip, label, invocation)
        self.unplug_row(chip, label)

        if chip.name == "ft232r":
            # The replug without the rule, for the timer as the chip comes.
            g.run("ln -sf /dev/null /etc/udev/rules.d/60-serial_forwarder.rules && "
                  "udevadm control --reload")
        since = len(self.log(usbmon))
        checked, took, unit = self.plug(chip, f"{label}: plugged back in")
        settings, carriers = self.chip_settings(chip, since)
        test.check(f"{label}: plugged back in, the unit runs the program again, the chip at "
                   "1200 8N1", checked is not None and settings_ok(settings),
                   (f"waiting {took:.1f} s after the plug" if checked
                    else f"not running {took:.1f} s after the plug") + "; " +
                   (settings_text(settings) if settings else "no line settings seen"))
        if unit and chip.name == "ft232r":
            self.latency_row(chip, "16", f"{label}: without the rule the timer stays at 16 ms",
                             since)
            self.stamps.update(self.measure(chip, unit["InvocationID"],
                                            [("ft232r, no rule", STARTS, None)]))
            g.run("rm /etc/udev/rules.d/60-serial_forwarder.rules && udevadm control --reload")
            self.latency_gate(chip, unit["InvocationID"])
        self.cycles_row(chip, label, carriers[0] if carriers else "")

    def latency_row(self, chip, expected, name, since):
        path = f"/sys/bus/usb-serial/devices/{chip.tty}/latency_timer"
        try:
            value, _ = self.test.within(10, name, lambda: (
                lambda v: v if v == expected else None)(self.test.sh(f"cat {path}")), 0.2)
        except Exception:
            value = self.test.sh(f"cat {path}")
        asked = [r[5] for r in control_requests(self.log()[since:]) if r[:2] == (0x40, 0x09)]
        request = f"ctrl 40 09 {int(expected):04x} 0000 0 - -> -"
        self.test.check(name, value == expected and asked[-1:] == [request],
                        f"{path}: {value}\nthe chip was asked:" +
                        "".join(f"\n  {a}" for a in asked))

    def session_row(self, chip, label, invocation):
        g = self.guest
        if self.fault == "chip-icrnl":
            g.run(f"stty -F {chip.device} icrnl")
        before = len(self.test.program_lines(invocation))
        sent = len(self.log(chip.name == "acm"))
        lines = self.play(invocation, SESSION, f"{label}: the session")[before:]
        held = [line for line in lines if not CHUNKING.fullmatch(line)]
        crs = sum(1 for line in lines if LINE_READ.fullmatch(line))
        # What the driver sent the chip: nothing, since the program writes nothing.
        if chip.name == "acm":
            back = [l for l in self.log(True)[sent:] if re.search(r" S Bo:", l)]
        else:
            back = [l for l in self.log()[sent:] if l.split(" ")[1:2] == ["out"]]
        g.run(f"printf hello > /dev/udp/127.0.0.1/{PORT}")
        got, _ = self.test.within(10, f"{label}: a datagram", lambda: (
            lambda got: got if "Data: hello" in got else None)(self.test.program_lines(invocation)))
        datagram = got[got.index("got 5 data"):][:3] if "got 5 data" in got else got[-3:]
        ok = (held == SESSION_LINES and crs == CARRIAGE_RETURNS and not back and
              len(datagram) == 3 and datagram[0] == "got 5 data" and
              re.fullmatch(r"Received packet from 127\.0\.0\.1:\d+", datagram[1]) is not None and
              datagram[2] == "Data: hello")
        if self.fault == "chip-icrnl":
            g.run(f"stty -F {chip.device} -icrnl")
        self.test.check(f"{label}: a session's lines arrive exact, nothing goes back to the chip, "
                        "and a datagram is logged", ok,
                        "\n".join(held) + f"\n({crs} 'r at' lines for {CARRIAGE_RETURNS} carriage "
                        "returns)\n"
                        f"{len(back)} transfers to the chip\n" + "\n".join(datagram))

    def dcd_row(self, chip, label, invocation):
        g = self.guest
        if self.fault == "chip-clocal":
            g.run(f"stty -F {chip.device} -clocal")
        before = len(self.test.program_lines(invocation))
        self.play(invocation, [b"\r"], f"{label}: the start before the DCD drop")
        states = self.test.sh(f"python3 /mnt/{SERVER} carrier {chip.device} {CONTROL} "
                         f"{'watched' if chip.watches_dcd else 'unwatched'}", 30).splitlines()
        try:
            lines = self.play(invocation, [b"4.56\r"], f"{label}: the stop after the DCD drop")
        except Exception:
            lines = self.test.program_lines(invocation)
        held = [line for line in lines[before:] if not CHUNKING.fullmatch(line)]
        unit = self.test.unit()
        # The count where the driver keeps one (ch341 keeps none; its modem lines are its own
        # record of the interrupt packets, the one its hang-up acts on).
        counts = [re.fullmatch(r"dcd (\d+|-) cd ([01])", s) for s in states]
        ok = len(counts) == 3 and all(counts)
        if ok:
            first = counts[0].group(1)
            seen = [(m.group(1) if first == "-" else int(m.group(1)) - int(first), m.group(2))
                    for m in counts]
            steps = (0, 1, 2) if chip.watches_dcd else (0, 0, 0)
            ok = seen == [("-" if first == "-" else step, up)
                          for step, up in zip(steps, ("1", "0", "1"))]
        ok = ok and held == ["have_state_change: 1", "have_state_change: 1"] and \
            unit["InvocationID"] == invocation and unit["ActiveState"] == "active"
        how = ("the driver sees the drop and the rise" if chip.watches_dcd else
               "the driver does not watch DCD: the line reads low, nothing counts it")
        self.test.check(f"{label}: DCD drops in the middle of a session and comes back: {how}; "
                        "the program goes on", ok,
                        "\n".join(states) + "\n" + "\n".join(held) +
                        f"\nthe unit {unit['ActiveState']}, " +
                        ("the same" if unit["InvocationID"] == invocation else "another") +
                        " program")

    def unplug_row(self, chip, label):
        unit = self.test.unit()
        invocation = unit["InvocationID"]
        failures = self.failures()
        start = time.monotonic()
        self.command("unplug")
        try:
            unit, _ = self.test.within(10, f"{label}: unplugged", lambda: (
                lambda u: u if u["ActiveState"] in ("inactive", "failed") else None)(
                self.test.unit()))
        except Exception:
            unit = self.test.unit()
        took = time.monotonic() - start
        lines = self.test.program_lines(invocation)
        # A unit that failed on the program's end and was then stopped with its device ends
        # inactive too, and systemd may unload it, its result with it: the journal keeps the
        # failure.
        failed = self.failures() - failures
        self.test.check(f"{label}: unplugged, the program ends with '{HUNG_UP}', and the unit is "
                        "inactive, not failed",
                        lines[-1:] == [HUNG_UP] and unit["ActiveState"] == "inactive" and
                        unit["Result"] == "success" and failed == 0,
                        f"last line: {lines[-1] if lines else '(none)'}\n"
                        f"{unit['ActiveState']} ({unit['Result']}) {took:.1f} s after the unplug, "
                        f"{failed} times failed in the journal")
        self.test.within(10, f"{label}: the port gone", lambda: self.test.sh(
            f"[ -e /sys/class/tty/{chip.tty} ] || echo gone") == "gone", 0.1)

    def cycles_row(self, chip, label, marker):
        """Twenty unplugs and replugs in the guest, in one command: every odd unplug as soon as
        the unit runs the program, every even one as soon as the chip got its 1200 baud (the
        request that carried it on the first plug), each plug once the port of the last one is
        gone. The adapter is left unplugged."""
        marker = marker.split(" -> ")[0]
        log = LOG + (".usbmon" if chip.name == "acm" else "")
        failures = self.failures()
        # The waits look at files, which costs the guest little: the unit's cgroup holds the
        # program while it runs and goes when the unit stops; systemctl says once a cycle how.
        cgroup = "/sys/fs/cgroup/system.slice/serial_forwarder.service"
        script = f"""
marker={shlex.quote(marker)}
show() {{ systemctl show -p ActiveState -p Result serial_forwarder | sort | paste -sd " "; }}
end=$((SECONDS + 240))
wait_for() {{
    until eval "$2"; do
        [ "$SECONDS" -lt "$end" ] || {{ echo "cycle $cycle: $1: not within 240 s"; exit 1; }}
        sleep 0.02
    done
}}
for cycle in $(seq {CYCLES}); do
    set=$(grep -cF "$marker" {log})
    echo "plug {chip.name}" > {CONTROL}
    wait_for "the unit started" 'read -r pid 2>/dev/null < {cgroup}/cgroup.procs'
    if [ $((cycle % 2)) -eq 0 ]; then
        wait_for "the chip set" '[ "$(grep -cF "$marker" {log})" -gt "$set" ]'
        when="the chip was set"
    else
        when="the unit ran"
    fi
    echo unplug > {CONTROL}
    wait_for "the program gone" '[ ! -e {cgroup} ]'
    # Once the program is gone the unit is stopped, or waits to be started again, until
    # the device unit goes.
    wait_for "the unit stopped" 'state=$(show) &&
        case $state in *=inactive*|*=failed*) ;; *) false ;; esac'
    echo "cycle $cycle: unplugged once $when: $state"
    wait_for "the port gone" '[ ! -e /sys/class/tty/{chip.tty} ]'
done
"""
        # The adapter of the replug before goes first.
        self.command("unplug")
        self.test.within(10, f"{label}: unplugged for the cycles", lambda: self.test.sh(
            f"[ -e /sys/class/tty/{chip.tty} ] || systemctl -q is-active serial_forwarder || "
            "echo gone") == "gone", 0.1)
        # The agent takes one line a command: the script goes through the share.
        with open(os.path.join(self.share, "cycles.sh"), "w") as f:
            f.write(script)
        start = time.monotonic()
        status, out = self.guest.run("bash /mnt/cycles.sh", 300,
                                     f"{label}: the unplugs and replugs")
        took = time.monotonic() - start
        cycles = [line for line in out.splitlines() if line.startswith("cycle ")]
        failed = self.failures() - failures
        ended = [line for line in cycles
                 if not line.endswith(": ActiveState=inactive Result=success")]
        ok = status == 0 and len(cycles) == CYCLES and failed == 0 and not ended
        # The cycles that ended otherwise, and what stopped the loop, if anything did.
        stopped = [line for line in out.splitlines() if line.endswith("not within 240 s")]
        self.test.check(f"{label}: {CYCLES} quick plugs and unplugs, each ends inactive, never "
                        "failed", ok, "\n".join(ended + stopped + [
                            f"{len(cycles) - len(ended)} of {CYCLES} inactive, result success; "
                            f"{failed} times failed in the journal; {took:.0f} s"]))

    def failures(self):
        return int(self.test.sh("journalctl --no-pager -o cat -u serial_forwarder | "
                           "grep -c '^serial_forwarder.service: Failed with result'"))

    def measure(self, chip, invocation, batches, late=False):
        """Starts in batches, each of (name, count, prepare): prepare() first, if given, then
        count starts, each sent after a pause (late: just after the FT232R's timer ran out),
        and the next batch once the program has read them all. For each start the delay from
        the moment the chip's UART had its carriage return to the journal's time of the
        program's "have_state_change: 1" for the read that took it; for the FT232R also how
        long the chip held it. Returns {name: (delays, holds)} in ms, the batches of one name
        together."""
        def read():
            return sum(1 for line in self.test.program_lines(invocation)
                       if LINE_READ.fullmatch(line))
        crs = read()
        sent = len(self.log())
        total = 0
        for name, count, prepare in batches:
            if prepare:
                prepare()
            self.command(f"starts {count} {STARTS_GAP_MS} {STARTS_JITTER_MS}"
                         f"{' late' if late else ''}")
            total += count
            try:
                self.test.within(30, f"{chip.name}: the starts read",
                                 lambda want=crs + total: read() >= want, 0.5)
            except Exception:
                print(f"NOTE  stamp {name}: not every start was read within 30 s")
        text = self.guest.output(
            f"journalctl --namespace=serial_forwarder --no-pager -o short-monotonic "
            f"_SYSTEMD_INVOCATION_ID={invocation} "
            f"SYSLOG_IDENTIFIER=serial_forwarder | "
            "grep -E ': (r at [0-9]+ [0-9]+|have_state_change: 1)$'",
            60)
        journal = [(float(m.group(1)), m.group(2)) for m in
                   (re.match(r"^\[\s*(\d+\.\d+)\] \S+ [^:]+: (.*)$", line)
                    for line in text.splitlines()) if m]
        # Each carriage return is stamped with the report of the read it came in.
        stamped, pending = [], 0
        for t, message in journal:
            if LINE_READ.fullmatch(message):
                pending += 1
            elif pending:
                stamped += [t] * pending
                pending = 0
        stamped = stamped[crs:crs + total]
        lines = self.log()[sent:]
        uart = [float(l.split()[0]) for l in lines if l.split()[1:] == ["uart", "0d"]]
        given = [float(l.split()[0]) for l in lines if re.fullmatch(r"\S+ done 81 \d+ \S*0d", l)]
        results, at = {}, 0
        for name, count, _ in batches:
            delays, holds = results.setdefault(name, ([], []))
            part = slice(at, at + count)
            delays += [(s - u) * 1000 for s, u in zip(stamped[part], uart[part])]
            if chip.name == "ft232r":
                holds += [(d - u) * 1000 for d, u in zip(given[part], uart[part])]
            at += count
        for name, (delays, _) in results.items():
            want = sum(count for n, count, _ in batches if n == name)
            if len(delays) != want:
                print(f"NOTE  stamp {name}: {len(delays)} of {want} starts paired")
        return results

    def latency_gate(self, chip, invocation):
        """On starts that come just after the timer ran out: each waits for a whole period,
        16 ms as the chip comes and 1 ms with the rule, so that the rule takes 15 ms off each.
        A start's way from the driver to the journal adds a few ms under emulation, and tens on
        a loaded machine. That load changes from one second to the next, so the starts with the
        rule and without it come in turns of ten, the side that went second going first in the
        next turn, for both to see the same: the rule applied again as udev applies it to an
        added port, then the timer set back to the chip's 16 ms through sysfs. The gate asks
        for half of the 15 ms in the medians."""
        port = f"/sys/bus/usb-serial/devices/{chip.tty}"
        sides = {
            "ft232r, rule, late": lambda: self.guest.run(
                f"udevadm trigger --action=add --settle {port}", 30),
            "ft232r, no rule, late": lambda: self.guest.run(f"echo 16 > {port}/latency_timer", 30),
        }
        order = []
        for turn in range(GATE_TURNS):
            names = list(sides) if turn % 2 == 0 else list(sides)[::-1]
            order += [(name, STARTS // GATE_TURNS, sides[name]) for name in names]
        measured = self.measure(chip, invocation, order, late=True)
        self.stamps.update(measured)
        (with_rule, rule_held), (without, chip_held) = (measured[name] for name in sides)
        name = ("ft232r (ftdi_sio): with the rule a start just after the timer ran out reaches "
                f"the journal clearly sooner than without: the median at least {GATE_MS} ms less")
        if not with_rule or not without:
            self.test.check(name, False, "no starts measured")
            return
        a, b = statistics.median(with_rule), statistics.median(without)
        held = " and ".join(f"{statistics.median(h):.1f}" if h else "?"
                            for h in (rule_held, chip_held))
        self.test.check(name, b - a >= GATE_MS,
                        f"median {a:.1f} ms with the rule, {b:.1f} ms without: {b - a:.1f} ms "
                        f"less; the chip held them {held} ms (medians)")

    def report_stamps(self):
        for name, (delays, holds) in self.stamps.items():
            if not delays:
                continue
            line = (f"NOTE  stamp {name}: {len(delays)} starts, from the chip's UART to the "
                    f"journal: median {statistics.median(delays):.1f} ms, "
                    f"worst {max(delays):.1f} ms")
            if holds:
                line += (f"; the chip held each for {statistics.median(holds):.1f} ms (median), "
                         f"{max(holds):.1f} ms at most")
            print(line)

    def qemu_ftdi_row(self):
        """QEMU's FTDI plugged back in: the rule set its timer too (QEMU only keeps the value)."""
        g = self.guest
        g.replug()
        path = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"
        try:
            value, took = self.test.within(15, "QEMU's FTDI plugged back in", lambda: (
                lambda v: v if v == "1" else None)(self.test.sh(f"cat {path} 2>/dev/null")), 0.2)
        except Exception:
            value, took = self.test.sh(f"cat {path} 2>/dev/null") or "(no file)", 15
        self.test.check("QEMU's FTDI plugged back in: the package's udev rule set its latency "
                        "timer to 1 ms", value == "1",
                        f"{path}: {value} ({took:.1f} s after the plug)")

    def install_acm(self):
        g = self.guest
        if self.acm_build is not None and self.acm_build.wait() != 0:
            raise Stop("the build for /dev/ttyACM0 failed; see acm-build.log")
        shutil.copytree(self.acm_stage, os.path.join(self.share, "acm"), symlinks=True)
        status, out = g.run("systemctl disable --now serial_forwarder && cp -a /mnt/acm/. / && "
                            "systemctl daemon-reload && systemctl enable serial_forwarder", 60)
        if status != 0:
            raise Stop(f"installing the build for /dev/ttyACM0: {out}")


GATE_MS = 7.5
GATE_TURNS = 5


def prepare(share, here, out, arch, acm_stage):
    """Puts the emulator into the guest's share and starts the build for /dev/ttyACM0 (amd64),
    beside the boot. Returns what run() needs."""
    shutil.copy(os.path.join(here, SERVER), share)
    build = None
    if arch == "amd64" and not acm_stage:
        build, acm_stage = build_acm(os.path.dirname(os.path.dirname(os.path.dirname(here))), out)
    return {"share": share, "build": build, "stage": acm_stage if arch == "amd64" else None}


def run(test, prepared):
    """Every adapter's rows, after QEMU's FTDI rows: unplugs QEMU's FTDI for them and plugs it
    back in at the end."""
    g = test.guest
    adapters = Adapters(test, prepared["share"], prepared["build"], prepared["stage"])
    start = time.monotonic()
    if test.fault == "no-latency-rule":
        g.run("rm -f /lib/udev/rules.d/60-serial_forwarder.rules "
              "/usr/lib/udev/rules.d/60-serial_forwarder.rules && udevadm control --reload")
    if test.fault == "chip-exit-status":
        g.run("mkdir -p /etc/systemd/system/serial_forwarder.service.d && printf '%s\\n' "
              "'[Service]' 'SuccessExitStatus=' > "
              "/etc/systemd/system/serial_forwarder.service.d/exit-status.conf && "
              "systemctl daemon-reload")
    g.unplug()
    test.within(10, "QEMU's FTDI unplugged", lambda: test.sh(
        "[ -e /sys/class/tty/ttyUSB0 ] || systemctl -q is-active serial_forwarder || echo gone")
        == "gone", 0.2)
    g.run(f"mkdir -p {os.path.dirname(CONTROL)} && systemd-run --unit=usb-chips "
          f"python3 /mnt/{SERVER} serve {CONTROL} {LOG}")
    test.within(20, "the emulator's start", lambda: test.sh(
        f"grep -c ' ready$' {LOG} 2>/dev/null") == "1", 0.2)
    timings = []
    for chip in CHIPS:
        if chip.name == "acm":
            continue
        begun = time.monotonic()
        adapters.run_chip(chip)
        timings.append(f"{chip.name} {time.monotonic() - begun:.0f} s")
    adapters.qemu_ftdi_row()
    acm = [chip for chip in CHIPS if chip.name == "acm"]
    if acm and prepared["stage"]:
        begun = time.monotonic()
        adapters.install_acm()
        adapters.run_chip(acm[0])
        timings.append(f"acm {time.monotonic() - begun:.0f} s")
    elif acm:
        print("NOTE  acm (cdc_acm): left out on this architecture: the build for /dev/ttyACM0 "
              "is made on the host, for amd64")
    adapters.report_stamps()
    print(f"NOTE  the adapters took {time.monotonic() - start:.0f} s: {', '.join(timings)}")
