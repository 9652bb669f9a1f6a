#!/usr/bin/env python3
"""The stopwatch's events after a power cut: in a guest of the package's release, booted by
this host from a disk of its own (guest.py), the package is installed and its unit enabled as
the README says; an emulated adapter is plugged in and the stopwatch plays starts and stops a
second apart (player.py); T seconds after the last is in the journal the guest's power is cut,
and the next boot's journal is read. Every event that was in the journal at least a second
before the cut must be there, in order, none twice. One cut for each T given, in a run of
boots each of which reads the cut before it.

    power-cut.py DEB RELEASE OUT [--cuts T,T,...] [--events N] [--settle S] [--break FAULT]
                 [--cost S]

--break no-sync removes the package's journald settings, so that the program's journald syncs
as journald does by itself; no-namespace resets the unit's LogNamespace= in a drop-in, so that
the program's lines go to the system's journal. --settle S waits S seconds after each boot
before the stopwatch plays, as on a board in the middle of a race: the kernel writes a file's
pages back once the first of them is 30 s old, the whole file at once, so that half a minute
into a boot the system's journal is written with the boot's own lines. --cost S measures what
the journal costs (player.py cost) instead of cutting. Needs root, QEMU and what make-image.sh
needs; exits 0 when every cut kept its events, 1 when one did not."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from guest import Guest, Timeout  # noqa: E402
from player import event  # noqa: E402

FAULTS = {
    "no-sync": "rm -rf /usr/lib/systemd/journald@serial_forwarder.conf.d "
               "/lib/systemd/journald@serial_forwarder.conf.d",
    "no-namespace": "mkdir -p /etc/systemd/system/serial_forwarder.service.d && printf '%s\\n' "
                    "'[Service]' 'LogNamespace=' > "
                    "/etc/systemd/system/serial_forwarder.service.d/no-namespace.conf",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("deb")
    parser.add_argument("release")
    parser.add_argument("out")
    parser.add_argument("--cuts", default="1,2,5")
    parser.add_argument("--events", type=int, default=6)
    parser.add_argument("--settle", type=float, default=0)
    parser.add_argument("--break", dest="fault", choices=sorted(FAULTS))
    parser.add_argument("--cost", type=float)
    args = parser.parse_args()
    arch = subprocess.run(["dpkg-deb", "-f", args.deb, "Architecture"], capture_output=True,
                          text=True).stdout.strip()
    image = subprocess.run(["sh", os.path.join(here, "make-image.sh"), "--arch", arch,
                            args.release], stdout=subprocess.PIPE, text=True)
    if image.returncode:
        print(f"power-cut: FAIL: no {args.release} image for {arch}")
        return 1
    shutil.rmtree(args.out, ignore_errors=True)
    share = os.path.join(args.out, "share")
    os.makedirs(share)
    for name in ("player.py", "usbip_chips.py"):
        shutil.copy(os.path.join(here, name), share)
    shutil.copy(args.deb, os.path.join(share, "package.deb"))
    guest = Guest(image.stdout.strip(), arch, os.path.abspath(args.out), os.path.abspath(share))
    cuts = [float(t) for t in args.cuts.split(",")]
    failures, seen = 0, []
    start = time.monotonic()
    try:
        guest.boot()
        status, out = guest.run("dpkg -i /mnt/package.deb && systemctl enable serial_forwarder" +
                                (f" && {FAULTS[args.fault]}" if args.fault else ""), 300, "install")
        if status:
            raise Timeout(f"install: {out.strip()}")
        if args.cost:
            guest.run("systemctl daemon-reload")
            print(guest.run(f"python3 /mnt/player.py cost {args.cost}", 4 * args.cost + 150,
                            "the cost")[1].strip())
            return 0
        for number, cut in enumerate(cuts, 1):
            boot = guest.run("cat /proc/sys/kernel/random/boot_id")[1].strip().replace("-", "")
            if not re.fullmatch("[0-9a-f]{32}", boot):
                raise Timeout(f"cut {number}: the boot's id read as {boot!r}")
            time.sleep(args.settle)
            guest.run("systemctl daemon-reload && (python3 /mnt/player.py events "
                      f"{args.events} > /root/played 2>&1 &)")
            played = time.monotonic() + 30 + 2 * args.events
            while "played" not in (got := guest.run("cat /root/played")[1]):
                if time.monotonic() > played or "player:" in got:
                    raise Timeout(f"cut {number}: the stopwatch was not played: {got.strip()}")
                time.sleep(0.1)
            # The player prints each event once it is in the journal: the last is at least
            # this old when the power goes.
            time.sleep(cut)
            guest.cut()
            guest.boot()
            # Every namespace, so that a journal that is not the program's own is read too.
            text = guest.run(f"journalctl --namespace='*' --no-pager -o cat _BOOT_ID={boot} "
                             "_SYSTEMD_UNIT=serial_forwarder.service")[1]
            with open(os.path.join(args.out, f"cut-{number}.log"), "w") as f:
                f.write(text)
            lines = text.splitlines()
            kept = [line for line in lines if re.fullmatch(r"r at \d+ \d+", line)]
            sent = [f"r at {len(event(k)) - 1} {len(event(k))}" for k in range(1, args.events + 1)]
            reports = lines.count("have_state_change: 1")
            ok = kept == sent and reports == len(sent)
            failures += not ok
            seen.append(f"T = {cut:g} s: {len(kept)} of {len(sent)} events kept, "
                        f"{reports} reports" + ("" if ok else f"; kept {kept}"))
    except Timeout as e:
        print(f"power-cut: FAIL at {e} (the consoles and QEMU's output in {args.out})")
        return 1
    finally:
        guest.stop()
    # All the events were in the journal a second or more before each cut.
    print(f"{'PASS' if not failures else 'FAIL'}  power cut: every event in the journal a second "
          "before the power went is there after the reboot, in order, none twice")
    for line in seen:
        print(f"      {line}")
    print(f"power-cut: {len(cuts)} cuts in {guest.boots} boots, {time.monotonic() - start:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
