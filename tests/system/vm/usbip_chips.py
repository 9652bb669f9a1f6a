"""The USB serial adapters that boards carry, played to the guest's own kernel so that their
real drivers run: a CH340 (ch341), a CP2102 (cp210x), a PL2303 HX (pl2303) and an FTDI FT232R
(ftdi_sio) over USB/IP on the guest's loopback (vhci-hcd), and a CDC-ACM device (cdc_acm) from
the kernel's own ACM gadget on dummy_hcd.

Each chip is one class: its descriptors, the requests its driver makes, and what it has (does
its driver watch DCD, has it a latency timer). It keeps what the driver told it in its own
registers and says it as numbers (told()), and every request that told it something (asked).
A Bus plays one chip at a time from a thread of its own, as a real chip answers while the host
does other things: no request may wait (pl2303 gives each of its probe requests 100 ms), and
every answer is as long as the request asked, or the drivers take it for an error."""

import collections
import errno
import fcntl
import glob
import os
import queue
import random
import select
import socket
import struct
import subprocess
import threading
import time

# USB/IP: after the import, every message starts with a 48-byte header, big-endian.
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
BASIC = struct.Struct(">IIIII")          # command, seqnum, devid, direction, ep
SUBMIT = struct.Struct(">Iiiii8s")       # flags, length, start frame, packets, interval, setup
RET = struct.Struct(">iiiii8x")          # status, actual length, start frame, packets, errors
UNLINK = struct.Struct(">I24x")          # the seqnum to unlink
RET_UNLINK_BODY = struct.Struct(">i24x")  # status
HEADER_SIZE = 48
DIR_IN = 1
USB_SPEED_FULL = 2
VHCI = "/sys/devices/platform/vhci_hcd.0"
BULK, INTERRUPT = 2, 3
PARITY = {0: "none", 1: "odd", 2: "even", 3: "mark", 4: "space"}
STOP_BITS = {0: 1, 1: 1.5, 2: 2}


def strings(*texts):
    """String descriptors 1, 2, ...; 0 is the language list (US English)."""
    found = [bytes([4, 3, 0x09, 0x04])]
    for text in texts:
        encoded = text.encode("utf-16-le")
        found.append(bytes([2 + len(encoded), 3]) + encoded)
    return found


def device(bcd_usb, vendor, product, bcd_device, max_packet0, names=(1, 2, 0)):
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, bcd_usb, 0, 0, 0, max_packet0, vendor, product,
                       bcd_device, *names, 1)


def configuration(interface_class, endpoints, attributes=0x80, power=50):
    """One configuration of one interface; endpoints as (address, type, size, interval)."""
    body = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, len(endpoints), *interface_class, 0)
    for address, kind, size, interval in endpoints:
        body += struct.pack("<BBBBHB", 7, 5, address, kind, size, interval)
    return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), 1, 1, 0, attributes, power) + body


def line_coding(coding):
    """CDC's line coding, which the PL2303 takes too: rate, stop bits, parity, data bits."""
    rate, stop, parity, data = struct.unpack("<IBBB", coding)
    return {"baud": rate, "data": data, "parity": PARITY.get(parity, "?"),
            "stop": STOP_BITS.get(stop, "?")}


class Chip:
    """A USB serial chip as its driver sees it. A subclass gives the descriptors, answers its
    driver's vendor and class requests in vendor(), and says in told() what they set."""

    driver = ""
    tty = "ttyUSB0"
    # Whether the driver acts on DCD: counts its changes, and hangs the tty up on a drop while
    # CLOCAL is clear.
    watches_dcd = True
    # The latency timer, in ms as the chip comes from the factory, for a chip that holds what
    # it received until the timer runs out.
    latency = None
    bulk_in = 0x81
    interrupt_in = None
    packet = 64

    def __init__(self):
        self.received = bytearray()  # from the UART, not yet handed to the host
        self.dcd = True
        self.configuration = 0
        self.asked = []              # every request that told the chip something
        self.sent = b""              # what the host sent out on the chip's UART

    def control(self, setup, data):
        """A request: (bmRequestType, bRequest, wValue, wIndex, wLength) and its OUT data.
        Returns the answer (b"" for none), or None for a stall."""
        if setup[0] & 0x60 == 0:
            return self.standard(setup)
        answer = self.vendor(setup, data)
        if not setup[0] & 0x80 and answer is not None:
            self.asked.append(f"{setup[0]:02x}/{setup[1]:02X} {setup[2]:04x} {setup[3]:04x}"
                              + (f" {bytes(data).hex()}" if data else ""))
        return answer

    def standard(self, setup):
        request_type, request, value, _, length = setup
        if request == 6 and request_type == 0x80:
            kind, number = value >> 8, value & 0xff
            if kind == 1:
                return self.device[:length]
            if kind == 2 and number == 0:
                return self.config[:length]
            if kind == 3 and number < len(self.strings):
                return self.strings[number][:length]
            return None  # a full-speed device has no device qualifier and no BOS
        if request == 9 and request_type == 0x00:
            self.configuration = value
            return b""
        if request == 8 and request_type == 0x80:
            return bytes([self.configuration])[:length]
        if request == 0 and request_type in (0x80, 0x81, 0x82):
            return bytes(2)[:length]
        if request in (1, 3, 11) and request_type in (0x00, 0x01, 0x02):
            return b""  # a feature, such as an endpoint's halt; the one alternate setting
        if request == 10 and request_type == 0x81:
            return bytes(1)[:length]
        return None

    def vendor(self, setup, data):
        return None

    def told(self):
        """baud, data bits, parity, stop bits and flow control (a list, empty for none), as the
        driver set them; None before it did."""
        return None

    def uart(self, data):
        self.received += data

    def set_dcd(self, on):
        self.dcd = on

    def interrupt_packet(self):
        """A packet for the interrupt endpoint, when the chip has news for it."""
        return None

    def bulk_packet(self, at):
        """What the next bulk IN transfer gets at this time, or None to keep it pending."""
        if not self.received:
            return None
        data = bytes(self.received[:self.packet])
        del self.received[:len(data)]
        return data

    def deadline(self):
        """When the chip next hands something over by itself (its timer), or None."""
        return None

    def timer_ran_out(self, at):
        """The first time from `at` on just after the chip's timer ran out."""
        return at


class Ch340(Chip):
    """WCH CH340G. Registers are written and read in pairs (40/9A, C0/95): 0x12 and 0x13 the
    prescaler and 256 minus the divisor of a 48 MHz clock, 0x18 the line control; 0x06 holds
    the modem inputs, inverted. The interrupt endpoint reports them, inverted too, in the
    packet's third byte. ch341 asks for no flow control: the chip has none then."""

    driver = "ch341"
    bulk_in = 0x82
    interrupt_in = 0x81
    packet = 32
    CTS, DSR, DCD = 0x01, 0x02, 0x08

    def __init__(self):
        super().__init__()
        self.device = device(0x0110, 0x1A86, 0x7523, 0x0254, 8, (0, 2, 0))
        self.config = configuration((0xFF, 0x01, 0x02), [(0x82, BULK, 32, 0), (0x02, BULK, 32, 0),
                                                          (0x81, INTERRUPT, 8, 1)], power=49)
        self.strings = strings("", "USB Serial")
        self.registers = collections.defaultdict(int)
        self.reported = None

    def modem(self):
        return self.CTS | self.DSR | (self.DCD if self.dcd else 0)

    def vendor(self, setup, data):
        request_type, request, value, index, length = setup
        if request_type == 0xC0 and request == 0x5F:
            return bytes([0x31, 0])[:length]  # the chip's version
        if request_type == 0x40 and request in (0xA1, 0xA4):
            return b""  # init; DTR and RTS, active low in wValue
        if request_type == 0x40 and request == 0x9A:
            self.registers[value & 0xFF] = index & 0xFF
            self.registers[value >> 8] = index >> 8
            return b""
        if request_type == 0xC0 and request == 0x95:
            self.registers[0x06] = ~self.modem() & 0xFF
            if value & 0xFF == 0x06:
                self.reported = self.modem()
            return bytes([self.registers[value & 0xFF], self.registers[value >> 8]])[:length]
        return None

    def told(self):
        if not {0x12, 0x13, 0x18} <= set(self.registers):
            return None
        prescaler, lcr = self.registers[0x12], self.registers[0x18]
        shift = 12 - 3 * (prescaler & 3) - ((prescaler >> 2) & 1)
        return {"baud": 48e6 / ((1 << shift) * (256 - self.registers[0x13])),
                "data": 5 + (lcr & 3),
                "parity": "none" if not lcr & 0x08 else ("even" if lcr & 0x10 else "odd"),
                "stop": 2 if lcr & 0x04 else 1, "flow": [],
                "receiver": "on" if lcr & 0x80 else "off"}

    def interrupt_packet(self):
        if self.reported is None or self.reported == self.modem():
            return None
        self.reported = self.modem()
        return bytes([0, 0, ~self.reported & 0xFF, 0])


class Cp2102(Chip):
    """Silicon Labs CP2102. Vendor requests to the interface; no interrupt endpoint, so the
    modem inputs are read only on request (C1/08), and the driver does not watch DCD."""

    driver = "cp210x"
    watches_dcd = False

    def __init__(self):
        super().__init__()
        self.device = device(0x0110, 0x10C4, 0xEA60, 0x0100, 64, (1, 2, 3))
        self.config = configuration((0xFF, 0x00, 0x00), [(0x81, BULK, 64, 0), (0x01, BULK, 64, 0)])
        self.strings = strings("Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001")
        self.baud = struct.pack("<I", 9600)
        self.line = 0x0800
        self.chars = bytes(6)
        # Control handshake, flow replace, XON and XOFF limits: DTR and RTS driven, no flow
        # control.
        self.flow = struct.pack("<IIII", 0x01, 0x40, 0x80, 0x80)
        self.set = set()

    def vendor(self, setup, data):
        request_type, request, value, index, length = setup
        if request_type == 0xC0 and request == 0xFF and value == 0x370B:
            return bytes([0x02, 0x00])[:length]  # the part number, two bytes as a genuine one
        if request_type == 0x41:
            if request == 0x1E:
                self.baud = bytes(data)
            elif request == 0x03:
                self.line = value
            elif request == 0x19:
                self.chars = bytes(data)
            elif request == 0x13:
                self.flow = bytes(data)
            elif request not in (0x00, 0x05, 0x07, 0x12, 0x15):
                return None
            self.set.add(request)
            return b""
        if request_type == 0xC1:
            # C1/08: DTR, RTS (bits 0, 1) as driven, CTS, DSR, RI, DCD (bits 4 to 7) as read;
            # C1/10, the communication status: no errors, both queues empty.
            modem = 0x01 | 0x02 | 0x10 | 0x20 | (0x80 if self.dcd else 0)
            answers = {0x1D: self.baud, 0x04: struct.pack("<H", self.line), 0x1A: self.chars,
                       0x14: self.flow, 0x08: bytes([modem]), 0x10: bytes(19)}
            if request in answers:
                return answers[request][:length]
        return None

    def told(self):
        if not {0x1E, 0x03, 0x13} <= self.set:
            return None
        handshake, replace = struct.unpack_from("<II", self.flow)
        flow = [name for name, on in (("cts", handshake & 0x08), ("dsr/dcd", handshake & 0x30),
                                      ("xon/xoff", replace & 0x03),
                                      ("rts", (replace >> 6) & 3 == 2)) if on]
        return {"baud": struct.unpack("<I", self.baud)[0], "data": self.line >> 8,
                "parity": PARITY.get((self.line >> 4) & 0xF, "?"),
                "stop": STOP_BITS.get(self.line & 0xF, "?"), "flow": flow}


class Pl2303(Chip):
    """Prolific PL2303 HX (USB 1.10, bcdDevice 3.00, 64-byte control packets). One-byte vendor
    registers (C0/01 reads register r at r | 0x80, 40/01 writes it), register 0 the flow
    control in its high nibble; the line coding is CDC's (A1/21, 21/20); the interrupt endpoint
    carries a CDC serial state whose ninth byte holds DCD."""

    driver = "pl2303"
    bulk_in = 0x83
    interrupt_in = 0x81
    DCD, DSR, CTS = 0x01, 0x02, 0x80
    FLOW = {0x00: [], 0x40: ["rts/cts"], 0x60: ["rts/cts"], 0xC0: ["xon/xoff"]}

    def __init__(self):
        super().__init__()
        self.device = device(0x0110, 0x067B, 0x2303, 0x0300, 64, (1, 2, 0))
        self.config = configuration((0xFF, 0x00, 0x00), [(0x81, INTERRUPT, 10, 1),
                                                          (0x02, BULK, 64, 0), (0x83, BULK, 64, 0)])
        self.strings = strings("Prolific Technology Inc.", "USB-Serial Controller")
        self.registers = {}
        self.line = None
        # The driver's state of the lines starts at none up: the first report raises DCD.
        self.reported = 0

    def state(self):
        return self.DSR | self.CTS | (self.DCD if self.dcd else 0)

    def vendor(self, setup, data):
        request_type, request, value, index, length = setup
        if request_type == 0xC0 and request == 0x01:
            register = value & 0x7F if 0x80 <= value <= 0xFF else value
            return bytes([self.registers.get(register, 0)])[:length]
        if request_type == 0x40 and request == 0x01:
            self.registers[value] = index & 0xFF
            return b""
        if request_type == 0xA1 and request == 0x21:
            return (self.line or struct.pack("<IBBB", 9600, 0, 0, 8))[:length]
        if request_type == 0x21 and request == 0x20:
            self.line = bytes(data)
            return b""
        if request_type == 0x21 and request in (0x22, 0x23):
            return b""  # DTR and RTS; break
        return None

    def told(self):
        if self.line is None or 0 not in self.registers:
            return None
        return dict(line_coding(self.line), flow=self.FLOW.get(self.registers[0] & 0xF0, ["?"]))

    def interrupt_packet(self):
        if self.reported == self.state():
            return None
        self.reported = self.state()
        return bytes([0xA1, 0x20, 0, 0, 0, 0, 2, 0, self.reported, 0])


class Ft232r(Chip):
    """FTDI FT232R. 40/03 sets the rate as a divisor of 3 MHz (14 bits and a 3-bit code of
    eighths, whose third bit is in wIndex), 40/04 the data bits, parity and stop bits, 40/02 the
    flow control in wIndex's high byte. Each bulk IN packet starts with two status bytes (the
    modem inputs, the line status) before up to 62 received bytes. The chip hands over what it
    received when 62 bytes have come in, or when its latency timer runs out: 16 ms until the
    driver sets it (40/09), as the chip comes from the factory.

    The timer restarts whenever a packet goes to the host. When nothing came in, the chip sends
    the status bytes alone at every expiry; those packets are left out here, since the driver
    acts on nothing in them while the modem inputs stay as they are, but the timer keeps their
    rhythm, so a byte waits from 0 up to a whole period, as on the real chip."""

    driver = "ftdi_sio"
    latency = 16
    CTS, DSR, DCD = 0x10, 0x20, 0x80

    def __init__(self):
        super().__init__()
        self.device = device(0x0200, 0x0403, 0x6001, 0x0600, 8, (1, 2, 3))
        self.config = configuration((0xFF, 0xFF, 0xFF), [(0x81, BULK, 64, 0), (0x02, BULK, 64, 0)],
                                    attributes=0xA0, power=45)
        self.strings = strings("FTDI", "FT232R USB UART", "A50285BI")
        self.timer = self.latency
        self.registers = {}
        self.sent_at = time.monotonic()
        # When the oldest of what waits for the next packet came: bytes or a modem change.
        self.waiting_since = None

    def status(self):
        return bytes([0x01 | self.CTS | self.DSR | (self.DCD if self.dcd else 0), 0x60])

    def vendor(self, setup, data):
        request_type, request, value, index, length = setup
        if request_type == 0x40 and request in (0x02, 0x03, 0x04):
            self.registers[request] = (value, index)
            return b""
        if request_type == 0x40 and request in (0x00, 0x01, 0x06, 0x07, 0x0B):
            return b""
        if request_type == 0x40 and request == 0x09:
            self.timer = value & 0xFF
            return b""
        if request_type == 0xC0 and request == 0x0A:
            return bytes([self.timer])[:length]
        if request_type == 0xC0 and request == 0x05:
            return self.status()[:length]
        if request_type == 0xC0 and request in (0x0C, 0x90):
            return bytes(length)  # the pins; an EEPROM word with no CBUS pin for GPIO
        return None

    def told(self):
        if not {0x02, 0x03, 0x04} <= set(self.registers):
            return None
        value, index = self.registers[0x03]
        divisor = value | (index & 1) << 16
        whole, eighths = divisor & 0x3FFF, [0, 4, 2, 1, 3, 5, 6, 7][divisor >> 14]
        rate = {(0, 0): 3e6, (1, 0): 2e6}.get((whole, eighths),
                                              3e6 * 8 / (whole * 8 + eighths or 1))
        line, flow = self.registers[0x04][0], self.registers[0x02][1] >> 8
        return {"baud": rate, "data": line & 0xFF, "parity": PARITY.get((line >> 8) & 7, "?"),
                "stop": STOP_BITS.get((line >> 11) & 3, "?"),
                "flow": [name for bit, name in ((1, "rts/cts"), (2, "dtr/dsr"), (4, "xon/xoff"))
                         if flow & bit]}

    def period(self):
        return max(self.timer, 1) / 1000

    def due(self):
        """When what is waiting goes out: at the timer's first expiry after it came in."""
        return self.sent_at + (int((self.waiting_since - self.sent_at) / self.period()) + 1) * \
            self.period()

    def deadline(self):
        return self.due() if self.waiting_since is not None else None

    def timer_ran_out(self, at):
        periods = int((at - self.sent_at) / self.period()) + 1
        return self.sent_at + periods * self.period() + 0.0003

    def bulk_packet(self, at):
        full = len(self.received) >= self.packet - 2
        if not full and (self.waiting_since is None or at < self.due()):
            return None
        data = bytes(self.received[:self.packet - 2])
        del self.received[:len(data)]
        # The timer restarts with every packet, the empty ones in between included.
        self.sent_at = at
        self.waiting_since = at if self.received else None
        return self.status() + data

    def uart(self, data):
        if self.waiting_since is None:
            self.waiting_since = time.monotonic()
        super().uart(data)

    def set_dcd(self, on):
        # The status bytes of the next packet carry the change.
        if self.waiting_since is None:
            self.waiting_since = time.monotonic()
        super().set_dcd(on)


class Acm:
    """A CDC-ACM device: the kernel's own ACM function on dummy_hcd, through configfs. The host
    side binds cdc_acm (/dev/ttyACM0); the UART end is the gadget's /dev/ttyGS0, which the
    function reports as DCD up while it is open. The requests cdc_acm makes reach the kernel's
    function, not this program: what it was told is read back from usbmon's record of the bus
    since this Acm was made (SET_LINE_CODING, 21/20). CDC-ACM has no flow control on the wire."""

    driver = "cdc_acm"
    tty = "ttyACM0"
    watches_dcd = True
    latency = None
    GADGET = "/sys/kernel/config/usb_gadget/serial_forwarder"
    USBMON = "/run/serial-forwarder-usbmon.log"
    # One gadget, one tty and one record of the bus for every Acm.
    shared = {"fd": None, "monitor": None}

    def __init__(self):
        if not os.path.isdir(self.GADGET):
            subprocess.run(["modprobe", "-a", "libcomposite", "dummy_hcd", "usbmon"], check=True)
            os.makedirs(self.GADGET + "/strings/0x409")
            for name, value in (("idVendor", "0x1d6b"), ("idProduct", "0x0104"),
                                ("bcdDevice", "0x0100"), ("strings/0x409/manufacturer", "Linux"),
                                ("strings/0x409/product", "ACM gadget"),
                                ("strings/0x409/serialnumber", "1")):
                with open(f"{self.GADGET}/{name}", "w") as f:
                    f.write(value)
            os.makedirs(self.GADGET + "/configs/c.1")
            os.makedirs(self.GADGET + "/functions/acm.gs0")
            os.symlink(self.GADGET + "/functions/acm.gs0", self.GADGET + "/configs/c.1/acm.gs0")
        self.udc = sorted(os.listdir("/sys/class/udc"))[0]
        self.since = os.path.getsize(self.USBMON) if os.path.exists(self.USBMON) else 0

    def submissions(self, kind):
        """usbmon's submissions of one kind since: "Co" control OUT as (bmRequestType,
        bRequest, wValue, wIndex, data), "Bo" bulk OUT as data."""
        found = []
        with open(self.USBMON, "rb") as f:
            f.seek(self.since)
            for line in f.read().decode(errors="replace").splitlines():
                # ... S Co:1:002:0 s 21 20 0000 0000 0007 7 = b0040000 000008
                # ... S Bo:1:002:2 -115 5 = 6261636b0d
                fields = line.split()
                if len(fields) < 4 or fields[2] != "S" or not fields[3].startswith(kind + ":"):
                    continue
                data = bytes.fromhex("".join(fields[fields.index("=") + 1:])) \
                    if "=" in fields else b""
                found.append((*(int(x, 16) for x in fields[5:9]), data) if kind == "Co" else data)
        return found

    @property
    def asked(self):
        return [f"{t:02x}/{r:02X} {v:04x} {i:04x}" + (f" {d.hex()}" if d else "")
                for t, r, v, i, d in self.submissions("Co")]

    @property
    def sent(self):
        return b"".join(self.submissions("Bo"))

    def told(self):
        codings = [d for t, r, v, i, d in self.submissions("Co")
                   if (t, r) == (0x21, 0x20) and len(d) == 7]
        return dict(line_coding(codings[-1]), flow=[]) if codings else None

    def set_dcd(self, on):
        if on and self.shared["fd"] is None:
            fd = os.open("/dev/ttyGS0", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            # Raw, no echo: c_iflag, c_oflag and c_lflag of the kernel's termios cleared.
            attributes = bytearray(fcntl.ioctl(fd, 0x5401, bytes(36)))  # TCGETS
            control, = struct.unpack_from("<I", attributes, 8)
            struct.pack_into("<IIII", attributes, 0, 0, 0, control, 0)
            fcntl.ioctl(fd, 0x5402, bytes(attributes))  # TCSETS
            self.shared["fd"] = fd
        elif not on and self.shared["fd"] is not None:
            os.close(self.shared["fd"])
            self.shared["fd"] = None

    def plug(self):
        self.set_dcd(True)
        if self.shared["monitor"] is None:
            with open(glob.glob("/sys/devices/platform/dummy_hcd.0/usb*/busnum")[0]) as f:
                bus = f.read().strip()
            with open(self.USBMON, "ab") as out:
                self.shared["monitor"] = subprocess.Popen(
                    ["cat", f"/sys/kernel/debug/usb/usbmon/{bus}u"], stdout=out)
        with open(f"{self.GADGET}/UDC", "w") as f:
            f.write(self.udc)

    def unplug(self):
        with open(f"{self.GADGET}/UDC", "w") as f:
            f.write("\n")
        # The disconnect hung the gadget's tty up; the next plug opens it again.
        self.set_dcd(False)

    @classmethod
    def stop(cls):
        """Ends the record of the bus."""
        if cls.shared["monitor"]:
            cls.shared["monitor"].terminate()
            cls.shared["monitor"].wait()

    def uart(self, data):
        # Nothing goes through while the gadget's tty is closed, DCD down.
        if self.shared["fd"] is not None:
            os.write(self.shared["fd"], data)

    def deadline(self):
        return None

    def timer_ran_out(self, at):
        return at


class Connection:
    """One plugged chip: the USB/IP connection whose other end vhci-hcd holds."""

    def __init__(self, chip, bus):
        self.chip = chip
        self.bus = bus
        self.pending = {}        # endpoint -> deque of (seqnum, length)
        self.buffer = b""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        near = socket.create_connection(listener.getsockname())
        self.sock, _ = listener.accept()
        listener.close()
        for sock in (near, self.sock):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with open(os.path.join(VHCI, "attach"), "w") as attach:
            attach.write(f"{self.free_port()} {near.fileno()} {1 << 16 | 2} {USB_SPEED_FULL}")
        near.close()  # vhci-hcd holds its own reference now
        self.sock.setblocking(False)

    @staticmethod
    def free_port():
        """A free high-speed port of the first controller (status 004, VDEV_ST_NULL): the one
        a closed connection left is free again only once vhci-hcd has taken it down."""
        with open(os.path.join(VHCI, "status")) as status:
            for line in status:
                fields = line.split()
                if fields[:1] == ["hs"] and fields[2] == "004":
                    return int(fields[1])
        raise RuntimeError("no free vhci-hcd port")

    def send(self, data):
        # vhci-hcd reads all the time; a connection that takes nothing for 5 s is broken.
        self.sock.settimeout(5)
        try:
            self.sock.sendall(data)
        finally:
            self.sock.setblocking(False)

    def give_back(self, seqnum, status, data=b"", sent=0):
        """RET_SUBMIT: an IN transfer's data, or how much of an OUT transfer's went."""
        self.send(BASIC.pack(RET_SUBMIT, seqnum, 0, 0, 0) +
                  RET.pack(status, len(data) or sent, 0, 0, 0) + data)

    def readable(self):
        """Takes what vhci-hcd sent; returns False when it closed the connection."""
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return True
        except ConnectionError:
            data = b""
        if not data:
            return False
        self.buffer += data
        while len(self.buffer) >= HEADER_SIZE:
            command, seqnum, _, direction, endpoint = BASIC.unpack_from(self.buffer)
            if command == CMD_UNLINK:
                target, = UNLINK.unpack_from(self.buffer, 20)
                self.buffer = self.buffer[HEADER_SIZE:]
                self.unlink(seqnum, target)
                continue
            if command != CMD_SUBMIT:
                raise RuntimeError(f"USB/IP command {command} unknown")
            _, length, _, _, _, setup = SUBMIT.unpack_from(self.buffer, 20)
            size = length if direction != DIR_IN else 0
            if len(self.buffer) < HEADER_SIZE + size:
                break
            data = self.buffer[HEADER_SIZE:HEADER_SIZE + size]
            self.buffer = self.buffer[HEADER_SIZE + size:]
            self.submit(seqnum, direction, endpoint, length, setup, data)
        return True

    def submit(self, seqnum, direction, endpoint, length, setup, data):
        if endpoint == 0:
            answer = self.chip.control(struct.unpack("<BBHHH", setup), data)
            if answer is None:
                self.give_back(seqnum, -errno.EPIPE)
            else:
                self.give_back(seqnum, 0, answer if direction == DIR_IN else b"", len(data))
        elif direction != DIR_IN:
            self.chip.sent += data
            self.give_back(seqnum, 0, sent=len(data))
        else:
            self.pending.setdefault(endpoint | 0x80, collections.deque()).append((seqnum, length))
            self.pump()

    def unlink(self, seqnum, target):
        status = 0  # given back already: the unlink came too late, which vhci-hcd expects
        for queue_ in self.pending.values():
            for item in queue_:
                if item[0] == target:
                    queue_.remove(item)
                    status = -errno.ECONNRESET  # and no RET_SUBMIT for it, ever
                    break
        self.send(BASIC.pack(RET_UNLINK, seqnum, 0, 0, 0) + RET_UNLINK_BODY.pack(status))

    def deadline(self):
        return self.chip.deadline() if self.pending.get(self.chip.bulk_in) else None

    def pump(self):
        """Gives the pending IN transfers what the chip has for them now."""
        chip = self.chip
        for address, make in ((chip.interrupt_in, lambda at: chip.interrupt_packet()),
                              (chip.bulk_in, chip.bulk_packet)):
            waiting = self.pending.get(address)
            while waiting:
                at = time.monotonic()
                data = make(at)
                if data is None:
                    break
                seqnum, length = waiting.popleft()
                if b"\r" in data and address == chip.bulk_in:
                    self.bus.handed.append(at)
                self.give_back(seqnum, 0, data[:length])


class Bus:
    """Plays one chip at a time, from a thread of its own. Every change of the chip's state
    goes through call(), which runs it in that thread, so that the chip answers its driver at
    once whatever the tests are doing."""

    def __init__(self):
        subprocess.run(["modprobe", "vhci-hcd"], check=True)
        self.jobs = queue.Queue()
        self.wake_r, self.wake_w = os.pipe()
        self.connection = None
        self.chip = None
        # When each start of starts() went into the chip's UART, and when the chip handed a
        # carriage return to the host.
        self.stamps, self.handed = [], []
        self.schedule = None
        threading.Thread(target=self.loop, daemon=True).start()

    def call(self, job, limit=10):
        done = queue.Queue()
        self.jobs.put((job, done))
        os.write(self.wake_w, b"x")
        ok, value = done.get(timeout=limit)
        if not ok:
            raise value
        return value

    def plug(self, chip):
        def plug():
            self.chip = chip
            if isinstance(chip, Chip):
                self.connection = Connection(chip, self)
            else:
                chip.plug()
        self.call(plug)

    def unplug(self):
        def unplug():
            if self.connection:
                self.connection.sock.close()  # the USB/IP way to pull the plug
                self.connection = None
            elif self.chip:
                self.chip.unplug()
            self.chip, self.schedule = None, None
        self.call(unplug)

    def send(self, data):
        self.call(lambda: self.chip.uart(data))

    def dcd(self, on):
        self.call(lambda: self.chip.set_dcd(on))

    def starts(self, count, gap_ms, jitter_ms, late=False):
        """count lone carriage returns, each gap_ms plus up to jitter_ms after the last; late:
        each just after the chip's latency timer ran out, the longest it holds a byte."""
        def start():
            self.schedule = {"left": count, "gap": gap_ms, "jitter": jitter_ms, "late": late,
                             "waited": False, "at": self.next_start(gap_ms, jitter_ms)}
        self.call(start)

    @staticmethod
    def next_start(gap_ms, jitter_ms):
        return time.monotonic() + (gap_ms + random.uniform(0, jitter_ms)) / 1000

    def run_schedule(self):
        s = self.schedule
        if not s or not s["left"] or s["at"] > time.monotonic():
            return
        if s["late"] and not s["waited"]:
            s["at"], s["waited"] = self.chip.timer_ran_out(time.monotonic()), True
            return
        self.stamps.append(time.monotonic())
        self.chip.uart(b"\r")
        s["left"] -= 1
        s["at"], s["waited"] = self.next_start(s["gap"], s["jitter"]), False

    def loop(self):
        while True:
            deadlines = [t for t in (self.schedule and self.schedule["left"] and
                                     self.schedule["at"],
                                     self.connection and self.connection.deadline()) if t]
            timeout = max(0, min(deadlines) - time.monotonic()) if deadlines else None
            sockets = [self.wake_r] + ([self.connection.sock] if self.connection else [])
            ready = select.select(sockets, [], [], timeout)[0]
            if self.connection and self.connection.sock in ready and \
                    not self.connection.readable():
                self.connection.sock.close()  # vhci-hcd closed it
                self.connection = self.chip = None
            if self.wake_r in ready:
                os.read(self.wake_r, 4096)
            while not self.jobs.empty():
                job, done = self.jobs.get()
                try:
                    done.put((True, job()))
                except Exception as e:  # the caller raises it
                    done.put((False, e))
            if self.chip:
                self.run_schedule()
            if self.connection:
                self.connection.pump()


def carrier(device, bus, watched):
    """Drops DCD and raises it again; returns the tty's DCD count (TIOCGICOUNT, which the
    driver counts when it acts on a change; "-" for a driver that keeps none) and its carrier
    (TIOCMGET) before, after the drop and after the rise, as "dcd COUNT cd 0|1" lines, each
    once the tty shows the change (at most 5 s), or the error of a tty that was hung up."""
    fd = os.open(device, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)

    def lines():
        try:
            count = struct.unpack("<20i", fcntl.ioctl(fd, 0x545D, bytes(80)))[3]  # TIOCGICOUNT
        except OSError as e:
            if e.errno != errno.ENOTTY:
                raise
            count = None  # a driver that keeps no counts, such as ch341
        modem, = struct.unpack("<i", fcntl.ioctl(fd, 0x5415, bytes(4)))  # TIOCMGET
        return count, 1 if modem & 0x040 else 0  # TIOCM_CD

    seen = []
    try:
        first, up = lines()
        seen.append((first, up))
        for change, level in ((1, 0), (2, 1)):
            bus.dcd(level == 1)
            expected = (first + change if watched and first is not None else first, level)
            end = time.monotonic() + 5
            while lines() != expected and time.monotonic() < end:
                time.sleep(0.01)
            seen.append(lines())
    except OSError as e:
        # A driver that hangs up on the drop takes the tty from every file that has it open.
        seen.append(e.strerror)
        bus.dcd(True)
    finally:
        os.close(fd)
    return [s if isinstance(s, str) else f"dcd {'-' if s[0] is None else s[0]} cd {s[1]}"
            for s in seen]


CHIPS = [Ft232r, Ch340, Cp2102, Pl2303]
