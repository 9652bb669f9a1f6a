#!/usr/bin/env python3
"""In a guest with the package installed and its unit enabled: plugs an emulated CH340 in
(usbip_chips.py), waits for the unit's program, and plays the stopwatch to it.

    player.py events N    N events a second apart, starts and stops in turn, each stop of a
                          length of its own, so that every event's "r at" line says which it
                          is; once the program's journal holds an event's lines it prints
                          "event K" (K from 1), and "played" after the last; then it keeps the
                          adapter plugged in until it is ended
    player.py cost S      the bytes written to the disk and its cache flushes (/proc/diskstats)
                          during S seconds each of nothing, of one event a second, and of 1,000
                          datagrams a second, and the memory of each journald after each, as
                          "cost ..." lines

Events and datagrams go to the program only; everything it prints goes to its journal."""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from usbip_chips import Bus, Ch340  # noqa: E402

UNIT = "serial_forwarder.service"


def journal(invocation):
    """The program's lines, in its own journal or, where the unit has none, in the system's."""
    return subprocess.run(["journalctl", "--namespace=*", "--no-pager", "-o", "cat",
                           f"_SYSTEMD_INVOCATION_ID={invocation}"],
                          capture_output=True, text=True).stdout.splitlines()


def wait(probe, limit, what):
    end = time.monotonic() + limit
    while not (value := probe()):
        if time.monotonic() > end:
            sys.exit(f"player: {what}: not within {limit} s")
        time.sleep(0.05)
    return value


def event(k):
    """The k-th event (from 1): a start, or a stop whose line has k + 2 bytes."""
    return b"\r" if k % 2 else b"1" * (k // 2) + b".5\r"


def written():
    """The sectors of 512 bytes written to the guest's disk so far, and its cache flushes."""
    with open("/proc/diskstats") as f:
        fields = next(line.split() for line in f if line.split()[2] == "vda")
    return int(fields[9]), int(fields[18])


def memory(unit):
    pid = subprocess.run(["systemctl", "show", "-P", "MainPID", unit], capture_output=True,
                         text=True).stdout.strip()
    if pid == "0":
        return f"{unit} not running"
    with open(f"/proc/{pid}/smaps_rollup") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line and line[0].isupper())
    return f"{unit} Rss {fields['Rss'].split()[0]} kB, Pss {fields['Pss'].split()[0]} kB"


def main():
    what, number = sys.argv[1], float(sys.argv[2])
    bus = Bus()
    bus.plug(Ch340())
    invocation = wait(lambda: (lambda i: i if i and "Wait for datagram" in journal(i) else None)(
        subprocess.run(["systemctl", "show", "-P", "InvocationID", UNIT], capture_output=True,
                       text=True).stdout.strip()), 60, "the unit's program")
    print("plugged", flush=True)
    if what == "events":
        for k in range(1, int(number) + 1):
            at = time.monotonic()
            bus.send(event(k))
            line = f"r at {len(event(k)) - 1} {len(event(k))}"
            # The starts share their line; each stop's is its own.
            times = (k + 1) // 2 if k % 2 else 1
            wait(lambda: journal(invocation).count(line) >= times, 10, f"event {k} in the journal")
            print(f"event {k}", flush=True)
            time.sleep(max(0, at + 1 - time.monotonic()))
        print("played", flush=True)
        while True:
            time.sleep(60)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # What the start wrote (the journals' new files, the file system's commits) goes first.
    time.sleep(30)
    for name in ("nothing", "an event a second", "1,000 datagrams a second"):
        before, start = written(), time.monotonic()
        sent = 0
        while (now := time.monotonic()) < start + number:
            if name == "an event a second" and sent < now - start:
                bus.send(event(sent + 1))
                sent += 1
            elif name.startswith("1,000") and sent < (now - start) * 1000:
                sock.sendto(b"x" * 64, ("127.0.0.1", 4321))
                sent += 1
            else:
                time.sleep(0.0005)
        sectors, flushes = (now - then for now, then in zip(written(), before))
        print(f"cost {name}: {sectors * 512 / number:.0f} bytes and {flushes / number:.2f} "
              f"cache flushes a second written to the disk in {number:.0f} s; " +
              "; ".join(memory(unit) for unit in ("systemd-journald.service",
                                                  "systemd-journald@serial_forwarder.service")),
              flush=True)


if __name__ == "__main__":
    main()
