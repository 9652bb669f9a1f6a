#!/usr/bin/env python3
"""Plays the USB serial adapters that QEMU does not emulate to the guest's own kernel, so that
their real drivers run: a CH340 (ch341), a CP2102 (cp210x), a PL2303 HX (pl2303) and an FTDI
FT232R (ftdi_sio) over USB/IP on the guest's loopback (vhci-hcd), and a CDC-ACM device
(cdc_acm) through the kernel's own ACM gadget on dummy_hcd. Runs in the guest, one adapter
plugged at a time, until it is told to quit.

    usbip_chips.py serve CONTROL LOG

serve reads commands, one a line, from the FIFO CONTROL:

    plug CHIP          ch340, cp2102, pl2303, ft232r or acm
    unplug             closes the connection (the USB/IP way to pull the plug); the gadget
                       leaves its UDC
    send HEX           these bytes arrive at the adapter's UART from the stopwatch
    dcd 0|1            the carrier line (DCD) drops or comes back
    starts N GAP JIT [late]
                       N lone carriage returns, each GAP ms plus up to JIT ms after the last;
                       late: each just after the chip's latency timer ran out, the longest it
                       holds a byte (the FT232R; the other chips have no timer)
    quit

and writes to LOG, one line each, stamped with CLOCK_MONOTONIC in seconds (the clock of the
journal's __MONOTONIC_TIMESTAMP): every command; every request the driver makes (a control
request with its setup bytes, its data and the answer, each bulk or interrupt transfer as it is
submitted and when it is given back, each unlink); what the UART receives ("uart HEX"); and the
plug, the unplug and the connection's close. For the gadget, usbmon's text for its bus goes to
LOG with ".usbmon" behind it: the requests cdc_acm makes reach the kernel's function, not this
program.

    usbip_chips.py carrier DEVICE CONTROL watched|unwatched

carrier drops DCD through CONTROL and raises it again, and prints the tty's DCD count
(TIOCGICOUNT, which the driver counts when it acts on a change; "-" for a driver that keeps
none) and whether the carrier is up (TIOCMGET) before, after the drop and after the rise, as
"dcd COUNT cd 0|1" lines. After each change it waits, at most 5 s, until the tty shows it: for
a driver that watches DCD ("watched") the count as well.

No request may wait: pl2303 gives each of its probe requests 100 ms. Every answer to a request
that reads is as long as the request asked, or the drivers take it for an error."""

import collections
import errno
import fcntl
import glob
import os
import random
import select
import socket
import struct
import subprocess
import sys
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

TIOCMGET, TIOCGICOUNT, TCGETS, TCSETS = 0x5415, 0x545D, 0x5401, 0x5402
TIOCM_CD = 0x040


def now():
    return time.monotonic()


def hexs(data):
    return data.hex() if data else "-"


def descriptor_strings(*texts):
    """String descriptors 1, 2, ...; 0 is the language list (US English)."""
    strings = [bytes([4, 3, 0x09, 0x04])]
    for text in texts:
        encoded = text.encode("utf-16-le")
        strings.append(bytes([2 + len(encoded), 3]) + encoded)
    return strings


def device_descriptor(bcd_usb, vendor, product, bcd_device, max_packet0, strings=(1, 2, 0)):
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, bcd_usb, 0, 0, 0, max_packet0, vendor, product,
                       bcd_device, *strings, 1)


def configuration(interface_class, endpoints, attributes=0x80, power=50):
    """One configuration of one interface; endpoints as (address, type, size, interval)."""
    body = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, len(endpoints), *interface_class, 0)
    for address, kind, size, interval in endpoints:
        body += struct.pack("<BBBBHB", 7, 5, address, kind, size, interval)
    return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), 1, 1, 0, attributes, power) + body


BULK, INTERRUPT = 2, 3


class Chip:
    """A USB serial chip as its driver sees it: descriptors, requests, and the UART behind the
    bulk IN endpoint. Each subclass answers its driver's vendor and class requests."""

    name = ""
    bulk_in = 0x81
    interrupt_in = None
    packet = 64

    def __init__(self, log):
        self.log = log
        # What came in on the UART and has not gone to the host yet.
        self.received = bytearray()
        self.dcd = True
        self.configuration = 0

    # A request: (bmRequestType, bRequest, wValue, wIndex, wLength) and any OUT data. Returns
    # the answer (b"" for a request without data), or None for a stall.
    def control(self, setup, data):
        kind = setup[0] & 0x60
        if kind == 0x00:
            return self.standard(setup)
        return self.vendor(setup, data)

    def standard(self, setup):
        request_type, request, value, index, length = setup
        if request == 6 and request_type == 0x80:
            kind, number = value >> 8, value & 0xff
            if kind == 1:
                return self.device[:length]
            if kind == 2 and number == 0:
                return self.config[:length]
            if kind == 3 and number < len(self.strings):
                return self.strings[number][:length]
            # A full-speed device has no other speed to describe (device qualifier) and no BOS.
            return None
        if request == 9 and request_type == 0x00:
            self.configuration = value
            return b""
        if request == 8 and request_type == 0x80:
            return bytes([self.configuration])[:length]
        if request == 0 and request_type in (0x80, 0x81, 0x82):
            return bytes(2)[:length]
        if request in (1, 3) and request_type in (0x00, 0x01, 0x02):
            return b""  # clear or set a feature, such as an endpoint's halt
        if request == 11 and request_type == 0x01:
            return b""  # set interface: the one alternate setting
        if request == 10 and request_type == 0x81:
            return bytes(1)[:length]
        return None

    def vendor(self, setup, data):
        return None

    # The UART.
    def uart(self, data):
        self.received += data

    def set_dcd(self, on):
        self.dcd = on

    def interrupt_packet(self):
        """A packet for the interrupt endpoint, when the chip has news for it."""
        return None

    def bulk_packet(self, at):
        """What the chip gives the next bulk IN transfer at this time, or None to keep it
        pending."""
        if not self.received:
            return None
        data = bytes(self.received[:self.packet])
        del self.received[:len(data)]
        return data

    def deadline(self):
        """When the chip next has something to hand over by itself (a timer), or None."""
        return None

    def timer_ran_out(self, at):
        """The first time from `at` on just after the chip's timer ran out."""
        return at


class Ch340(Chip):
    """WCH CH340G. Registers are written and read in pairs (40/9A, C0/95): 0x12 and 0x13 the
    prescaler and divisor, 0x18 and 0x25 the line control; 0x06 holds the modem inputs,
    inverted. The interrupt endpoint reports them, inverted too, in the packet's third byte."""

    name = "ch340"
    bulk_in = 0x82
    interrupt_in = 0x81
    packet = 32
    VERSION = 0x31
    CTS, DSR, RI, DCD = 0x01, 0x02, 0x04, 0x08

    def __init__(self, log):
        super().__init__(log)
        self.device = device_descriptor(0x0110, 0x1A86, 0x7523, 0x0254, 8, (0, 2, 0))
        self.config = configuration((0xFF, 0x01, 0x02), [(0x82, BULK, 32, 0), (0x02, BULK, 32, 0),
                                                          (0x81, INTERRUPT, 8, 1)], power=49)
        self.strings = descriptor_strings("", "USB Serial")
        self.registers = collections.defaultdict(int)
        self.reported = None

    def modem(self):
        return self.CTS | self.DSR | (self.DCD if self.dcd else 0)

    def vendor(self, setup, data):
        request_type, request, value, index, length = setup
        if request_type == 0xC0 and request == 0x5F:
            return bytes([self.VERSION, 0])[:length]
        if request_type == 0x40 and request == 0xA1:
            return b""
        if request_type == 0x40 and request == 0x9A:
            self.registers[value & 0xFF] = index & 0xFF
            self.registers[value >> 8] = index >> 8
            return b""
        if request_type == 0xC0 and request == 0x95:
            self.registers[0x06] = ~self.modem() & 0xFF
            if value & 0xFF == 0x06:
                self.reported = self.modem()
            return bytes([self.registers[value & 0xFF], self.registers[value >> 8]])[:length]
        if request_type == 0x40 and request == 0xA4:
            return b""  # DTR and RTS, active low in wValue
        return None

    def interrupt_packet(self):
        if self.reported is None or self.reported == self.modem():
            return None
        self.reported = self.modem()
        return bytes([0, 0, ~self.reported & 0xFF, 0])


class Cp2102(Chip):
    """Silicon Labs CP2102. Vendor requests to the interface; no interrupt endpoint, so the
    modem inputs are only read on request (C1/08)."""

    name = "cp2102"

    def __init__(self, log):
        super().__init__(log)
        self.device = device_descriptor(0x0110, 0x10C4, 0xEA60, 0x0100, 64, (1, 2, 3))
        self.config = configuration((0xFF, 0x00, 0x00), [(0x81, BULK, 64, 0), (0x01, BULK, 64, 0)])
        self.strings = descriptor_strings("Silicon Labs", "CP2102 USB to UART Bridge Controller",
                                          "0001")
        self.baud = struct.pack("<I", 9600)
        self.line = 0x0800
        self.chars = bytes(6)
        # Control handshake, flow replace, XON and XOFF limits: DTR and RTS driven, no flow
        # control.
        self.flow = struct.pack("<IIII", 0x01, 0x40, 0x80, 0x80)

    def vendor(self, setup, data):
        request_type, request, value, index, length = setup
        if request_type == 0xC0 and request == 0xFF and value == 0x370B:
            # The part number; a genuine CP2102 answers a two-byte read with two bytes.
            return bytes([0x02, 0x00])[:length]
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
            return b""
        if request_type == 0xC1:
            # C1/08: DTR, RTS (bits 0, 1) as driven, CTS, DSR, RI, DCD (bits 4 to 7) as read.
            modem = 0x01 | 0x02 | 0x10 | 0x20 | (0x80 if self.dcd else 0)
            # C1/10, the communication status: no errors, both queues empty.
            answers = {0x1D: self.baud, 0x04: struct.pack("<H", self.line), 0x1A: self.chars,
                       0x14: self.flow, 0x08: bytes([modem]), 0x10: bytes(19)}
            if request in answers:
                return answers[request][:length]
        return None


class Pl2303(Chip):
    """Prolific PL2303 HX (USB 1.10, bcdDevice 3.00, 64-byte control packets). One-byte vendor
    registers (C0/01 reads register r at r | 0x80, 40/01 writes it); the line coding is CDC's
    (A1/21, 21/20); the interrupt endpoint carries a CDC serial state whose ninth byte holds
    DCD."""

    name = "pl2303"
    bulk_in = 0x83
    interrupt_in = 0x81
    DCD, DSR, CTS = 0x01, 0x02, 0x80

    def __init__(self, log):
        super().__init__(log)
        self.device = device_descriptor(0x0110, 0x067B, 0x2303, 0x0300, 64, (1, 2, 0))
        self.config = configuration((0xFF, 0x00, 0x00), [(0x81, INTERRUPT, 10, 1),
                                                          (0x02, BULK, 64, 0), (0x83, BULK, 64, 0)])
        self.strings = descriptor_strings("Prolific Technology Inc.", "USB-Serial Controller")
        self.registers = collections.defaultdict(int)
        self.line = struct.pack("<IBBB", 9600, 0, 0, 8)
        # The driver's state of the lines starts at none up: the first report raises DCD.
        self.reported = 0

    def state(self):
        return self.DSR | self.CTS | (self.DCD if self.dcd else 0)

    def vendor(self, setup, data):
        request_type, request, value, index, length = setup
        if request_type == 0xC0 and request == 0x01:
            register = value & 0x7F if 0x80 <= value <= 0xFF else value
            return bytes([self.registers[register]])[:length]
        if request_type == 0x40 and request == 0x01:
            self.registers[value] = index & 0xFF
            return b""
        if request_type == 0xA1 and request == 0x21:
            return self.line[:length]
        if request_type == 0x21 and request == 0x20:
            self.line = bytes(data)
            return b""
        if request_type == 0x21 and request in (0x22, 0x23):
            return b""  # DTR and RTS; break
        return None

    def interrupt_packet(self):
        if self.reported == self.state():
            return None
        self.reported = self.state()
        return bytes([0xA1, 0x20, 0, 0, 0, 0, 2, 0, self.reported, 0])


class Ft232r(Chip):
    """FTDI FT232R. Each bulk IN packet starts with two status bytes (the modem inputs, the
    line status) before up to 62 received bytes. The chip hands over what it received when 62
    bytes have come in, or when its latency timer runs out: 16 ms until the driver sets it
    (40/09), as the chip comes from the factory.

    The timer restarts whenever a packet goes to the host. When nothing came in, the chip sends
    the status bytes alone at every expiry; those packets are left out here, since the driver
    acts on nothing in them while the modem inputs stay as they are, but the timer keeps their
    rhythm, so a byte waits from 0 up to a whole period, as on the real chip."""

    name = "ft232r"
    CTS, DSR, RI, DCD = 0x10, 0x20, 0x40, 0x80

    def __init__(self, log):
        super().__init__(log)
        self.device = device_descriptor(0x0200, 0x0403, 0x6001, 0x0600, 8, (1, 2, 3))
        self.config = configuration((0xFF, 0xFF, 0xFF), [(0x81, BULK, 64, 0), (0x02, BULK, 64, 0)],
                                    attributes=0xA0, power=45)
        self.strings = descriptor_strings("FTDI", "FT232R USB UART", "A50285BI")
        self.latency = 16
        self.sent_at = now()
        # When the oldest of what waits for the next packet came: received bytes or a change
        # of the modem inputs.
        self.waiting_since = None

    def status(self):
        return bytes([0x01 | self.CTS | self.DSR | (self.DCD if self.dcd else 0), 0x60])

    def vendor(self, setup, data):
        request_type, request, value, index, length = setup
        if request_type == 0x40 and request in (0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x0B):
            return b""
        if request_type == 0x40 and request == 0x09:
            self.latency = value & 0xFF
            return b""
        if request_type == 0xC0 and request == 0x0A:
            return bytes([self.latency])[:length]
        if request_type == 0xC0 and request == 0x05:
            return self.status()[:length]
        if request_type == 0xC0 and request == 0x0C:
            return bytes(1)[:length]
        if request_type == 0xC0 and request == 0x90:
            return bytes(2)[:length]  # an EEPROM word: no CBUS pin set for GPIO
        return None

    def due(self):
        """When what is waiting goes out: at the timer's first expiry after it came in."""
        period = max(self.latency, 1) / 1000
        return self.sent_at + (int((self.waiting_since - self.sent_at) / period) + 1) * period

    def deadline(self):
        return self.due() if self.waiting_since is not None else None

    def timer_ran_out(self, at):
        period = max(self.latency, 1) / 1000
        return self.sent_at + (int((at - self.sent_at) / period) + 1) * period + 0.0003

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
            self.waiting_since = now()
        super().uart(data)

    def set_dcd(self, on):
        # The status bytes of the next packet carry the change.
        if self.waiting_since is None:
            self.waiting_since = now()
        super().set_dcd(on)


CHIPS = {chip.name: chip for chip in (Ch340, Cp2102, Pl2303, Ft232r)}


class Connection:
    """One plugged chip: the USB/IP connection that vhci-hcd holds the other end of."""

    def __init__(self, chip, log):
        self.chip = chip
        self.log = log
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
        port = self.free_port()
        with open(os.path.join(VHCI, "attach"), "w") as attach:
            attach.write(f"{port} {near.fileno()} {1 << 16 | 2} {USB_SPEED_FULL}")
        # vhci-hcd holds its own reference to the socket now.
        near.close()
        self.sock.setblocking(False)
        log(f"plug {chip.name} vhci port {port}")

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

    def close(self):
        self.sock.close()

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
            if command == CMD_SUBMIT:
                _, length, _, _, _, setup = SUBMIT.unpack_from(self.buffer, 20)
                size = length if direction != DIR_IN else 0
                if len(self.buffer) < HEADER_SIZE + size:
                    break
                data = self.buffer[HEADER_SIZE:HEADER_SIZE + size]
                self.buffer = self.buffer[HEADER_SIZE + size:]
                self.submit(seqnum, direction, endpoint, length, setup, data)
            elif command == CMD_UNLINK:
                target, = UNLINK.unpack_from(self.buffer, 20)
                self.buffer = self.buffer[HEADER_SIZE:]
                self.unlink(seqnum, target)
            else:
                raise RuntimeError(f"USB/IP command {command} unknown")
        return True

    def submit(self, seqnum, direction, endpoint, length, setup, data):
        if endpoint == 0:
            fields = struct.unpack("<BBHHH", setup)
            answer = self.chip.control(fields, data)
            self.log(f"ctrl {fields[0]:02x} {fields[1]:02x} {fields[2]:04x} {fields[3]:04x} "
                     f"{fields[4]} {hexs(data)} -> {'stall' if answer is None else hexs(answer)}")
            if answer is None:
                self.give_back(seqnum, -errno.EPIPE)
            elif direction == DIR_IN:
                self.give_back(seqnum, 0, answer)
            else:
                self.give_back(seqnum, 0, sent=len(data))
            return
        address = endpoint | (0x80 if direction == DIR_IN else 0)
        if direction != DIR_IN:
            self.log(f"out {address:02x} {hexs(data)}")
            self.give_back(seqnum, 0, sent=len(data))
            return
        self.log(f"in {address:02x} {seqnum} {length}")
        self.pending.setdefault(address, collections.deque()).append((seqnum, length))
        self.pump()

    def unlink(self, seqnum, target):
        for address, queue in self.pending.items():
            for item in queue:
                if item[0] == target:
                    queue.remove(item)
                    self.log(f"unlink {target} {address:02x} pending")
                    self.send(BASIC.pack(RET_UNLINK, seqnum, 0, 0, 0) +
                              RET_UNLINK_BODY.pack(-errno.ECONNRESET))
                    return
        # Given back already: the unlink came too late, which vhci-hcd expects.
        self.log(f"unlink {target} done")
        self.send(BASIC.pack(RET_UNLINK, seqnum, 0, 0, 0) + RET_UNLINK_BODY.pack(0))

    def deadline(self):
        """When the chip next has something for a transfer that is waiting for it."""
        return self.chip.deadline() if self.pending.get(self.chip.bulk_in) else None

    def pump(self):
        """Gives the pending IN transfers what the chip has for them now."""
        chip = self.chip
        for address, make in ((chip.interrupt_in, lambda at: chip.interrupt_packet()),
                              (chip.bulk_in, chip.bulk_packet)):
            queue = self.pending.get(address)
            while queue:
                data = make(now())
                if data is None:
                    break
                seqnum, length = queue.popleft()
                self.log(f"done {address:02x} {seqnum} {hexs(data)}")
                self.give_back(seqnum, 0, data[:length])


class AcmGadget:
    """The kernel's own ACM function on dummy_hcd, through configfs: the host side binds
    cdc_acm (/dev/ttyACM0), the gadget side is /dev/ttyGS0, the UART end written here.
    Closing ttyGS0 drops DCD and DSR in the serial state the function reports; opening it
    raises them."""

    name = "acm"
    GADGET = "/sys/kernel/config/usb_gadget/serial_forwarder"

    def __init__(self, log, log_path):
        self.log = log
        self.log_path = log_path
        self.tty = None
        self.monitor = None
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

    def open_tty(self):
        self.tty = os.open("/dev/ttyGS0", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        # Raw, no echo: c_iflag, c_oflag, c_cflag, c_lflag of the kernel's struct termios.
        attributes = bytearray(fcntl.ioctl(self.tty, TCGETS, bytes(36)))
        control, = struct.unpack_from("<I", attributes, 8)
        struct.pack_into("<IIII", attributes, 0, 0, 0, control, 0)
        fcntl.ioctl(self.tty, TCSETS, bytes(attributes))

    def plug(self):
        if self.tty is None:
            self.open_tty()
        if self.monitor is None:
            # dummy_hcd's host side: the bus cdc_acm's requests go over.
            with open(glob.glob("/sys/devices/platform/dummy_hcd.0/usb*/busnum")[0]) as f:
                number = f.read().strip()
            with open(self.log_path + ".usbmon", "ab") as out:
                self.monitor = subprocess.Popen(
                    ["cat", f"/sys/kernel/debug/usb/usbmon/{number}u"], stdout=out)
        with open(f"{self.GADGET}/UDC", "w") as f:
            f.write(self.udc)
        self.log(f"plug acm udc {self.udc}")

    def unplug(self):
        with open(f"{self.GADGET}/UDC", "w") as f:
            f.write("\n")

    def uart(self, data):
        # The gadget's tty is closed while DCD is down: nothing goes through it then.
        if self.tty is None:
            self.log("refused: the gadget's tty is closed, DCD down")
            return
        os.write(self.tty, data)

    def set_dcd(self, on):
        if on and self.tty is None:
            self.open_tty()
        elif not on and self.tty is not None:
            os.close(self.tty)
            self.tty = None


def serve(control_path, log_path):
    log_file = open(log_path, "a", buffering=1)

    def log(text):
        log_file.write(f"{now():.6f} {text}\n")

    if not os.path.exists(control_path):
        os.mkfifo(control_path)
    # Opened for writing too, so that the FIFO never reads end of file between commands.
    control = os.open(control_path, os.O_RDWR | os.O_NONBLOCK)
    subprocess.run(["modprobe", "vhci-hcd"], check=True)
    pending = b""
    connection = None
    gadget = None
    plugged = None
    # The starts still to come, when the next one is due, and whether it waits for the timer.
    starts = {"left": 0, "at": None, "late": False}
    log("ready")
    while True:
        deadlines = [t for t in [starts["at"] if starts["left"] else None,
                                 connection.deadline() if connection else None] if t]
        timeout = max(0, min(deadlines) - now()) if deadlines else None
        sockets = [control] + ([connection.sock] if connection else [])
        ready, _, _ = select.select(sockets, [], [], timeout)
        if connection and connection.sock in ready and not connection.readable():
            log("closed by vhci-hcd")
            connection.close()
            connection = plugged = None
        if starts["left"] and starts["at"] <= now() and plugged:
            if starts["late"]:
                starts["at"], starts["late"] = plugged.timer_ran_out(now()), None
            else:
                log("uart 0d")
                plugged.uart(b"\r")
                starts["left"] -= 1
                starts["at"] = now() + (starts["gap"] + random.uniform(0, starts["jitter"])) / 1000
                if starts["late"] is None:
                    starts["late"] = True
        if control in ready:
            pending += os.read(control, 4096)
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.decode().split()
            if not words:
                continue
            log("command " + " ".join(words))
            if words[0] == "quit":
                return
            # A command that cannot be carried out is logged, and the chip goes on.
            try:
                if words[0] == "plug" and plugged:
                    log("refused: a chip is plugged in already")
                elif words[0] == "plug" and words[1] == "acm":
                    gadget = gadget or AcmGadget(log, log_path)
                    gadget.plug()
                    plugged = gadget
                elif words[0] == "plug":
                    connection = Connection(CHIPS[words[1]](log), log)
                    plugged = connection.chip
                elif plugged is None:
                    log(f"refused: no chip is plugged in for {words[0]}")
                elif words[0] == "unplug":
                    if connection:
                        connection.close()
                        connection = None
                    else:
                        gadget.unplug()
                    plugged = None
                    starts["left"] = 0
                    log("unplugged")
                elif words[0] == "send":
                    data = bytes.fromhex(words[1])
                    log(f"uart {hexs(data)}")
                    plugged.uart(data)
                elif words[0] == "dcd":
                    plugged.set_dcd(words[1] == "1")
                    log(f"dcd {words[1]}")
                elif words[0] == "starts":
                    starts = {"left": int(words[1]), "gap": float(words[2]),
                              "jitter": float(words[3]), "late": words[4:] == ["late"]}
                    starts["at"] = now() + (starts["gap"] +
                                            random.uniform(0, starts["jitter"])) / 1000
                else:
                    log(f"refused: no command {words[0]}")
            except (OSError, ValueError, KeyError, IndexError, RuntimeError) as e:
                log(f"error: {words[0]}: {e}")
        if connection:
            connection.pump()


def carrier(device, control_path, watched):
    fd = os.open(device, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)

    def lines():
        try:
            count = struct.unpack("<20i", fcntl.ioctl(fd, TIOCGICOUNT, bytes(80)))[3]
        except OSError as e:
            if e.errno != errno.ENOTTY:
                raise
            count = None  # a driver that keeps no counts, such as ch341
        modem, = struct.unpack("<i", fcntl.ioctl(fd, TIOCMGET, bytes(4)))
        return count, 1 if modem & TIOCM_CD else 0

    def show(count, up):
        print(f"dcd {'-' if count is None else count} cd {up}", flush=True)

    first, up = lines()
    show(first, up)
    for change, level in ((1, 0), (2, 1)):
        with open(control_path, "w") as control:
            control.write(f"dcd {level}\n")
        expected = (first + change if watched and first is not None else first, level)
        end = now() + 5
        try:
            while lines() != expected and now() < end:
                time.sleep(0.01)
            show(*lines())
        except OSError as e:
            # A driver that hangs up on the drop takes the tty from every file that has it open.
            print(f"dcd {e.strerror}", flush=True)
            with open(control_path, "w") as control:
                control.write("dcd 1\n")
            return


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"] and len(sys.argv) == 4:
        serve(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ["carrier"] and len(sys.argv) == 5:
        carrier(sys.argv[2], sys.argv[3], sys.argv[4] == "watched")
    else:
        sys.exit(__doc__)
