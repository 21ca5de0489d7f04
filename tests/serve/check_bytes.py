#!/usr/bin/env python3
"""Checks that bytes START..END of FILE are the fake server's synthetic
content of the node with id ID: byte o is (7 o + o / 256 + 31 ID) mod 256.

Usage: check_bytes.py FILE START END ID   (exit 0: they are; 1: not)
"""
import sys


def main():
    path, start, end, node = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    with open(path, "rb") as f:
        f.seek(start)
        got = f.read(end - start)
    if len(got) != end - start:
        print("%s holds %d bytes from %d, %d expected" % (path, len(got), start, end - start))
        return 1
    for i, b in enumerate(got):
        o = start + i
        if b != (7 * o + o // 256 + 31 * node) & 0xFF:
            print("%s: byte %d is %d, %d expected" % (path, o, b, (7 * o + o // 256 + 31 * node) & 0xFF))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
