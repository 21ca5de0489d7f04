#!/usr/bin/env python3
"""Runs a command with its standard error on a pseudo-terminal of COLS
columns (its window size; standard output goes to /dev/null), sends it
SIGINT once it has redrawn a line REDRAWS times (a carriage return each),
and writes what reached the terminal to standard output, byte for byte.
Every wait is bounded: the command is killed after 30 s.

Usage: pty_run.py COLS REDRAWS COMMAND...
"""
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import time


def main():
    cols, redraws, cmd = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
    # Line ends as written: no carriage return added before each.
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.ONLCR
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=null, stderr=slave)
    os.close(slave)
    seen = b""
    sent = False
    end = time.monotonic() + 30
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # the command closed the terminal
                break
            if not data:
                break
            seen += data
        if not sent and seen.count(b"\r") >= redraws:
            proc.send_signal(signal.SIGINT)
            sent = True
        if proc.poll() is not None and not ready:
            break
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    os.close(master)
    sys.stdout.buffer.write(seen)


if __name__ == "__main__":
    main()
