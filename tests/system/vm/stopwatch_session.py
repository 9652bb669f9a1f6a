"""The stopwatch session that the VM test plays through every adapter, and how the program's
lines for it are read: what both vm-test.py and chip_checks.py expect."""

import re

# The program's UDP port in the package.
PORT = 4321
# A start, a stop at 3.07, a rejected line, a start, and a stop sent in two pieces, each piece
# once the program has read the one before, so that no two of them reach it in one read.
SESSION = [b"\r", b"3.07\r", b"abc\r", b"\r", b"12.", b"34\r"]
SESSION_LINES = ["have_state_change: 1", "have_state_change: 1", "invalid integer at `a`",
                 "have_state_change: 1", "have_state_change: 1"]
CARRIAGE_RETURNS = sum(piece.count(b"\r") for piece in SESSION)
# Lines the program prints for every chunk and every wait: how many there are depends on how
# the driver cut the bytes into reads, so a session is compared without them.
CHUNKING = re.compile(r"r at \d+ \d+|handle_serialfd|serialfd eagain|Wait for datagram|"
                      r"have_state_change: 0")
# The line of each carriage return the program read.
LINE_READ = re.compile(r"r at \d+ \d+")
HUNG_UP = "read serialfd: device hung up"
