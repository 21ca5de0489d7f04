#!/usr/bin/env python3
"""The names a client's folder listing on standard input shows, one a line,
in the order listed.

Usage: listed_names.py smbclient|impacket < LISTING

smbclient: "  NAME  ATTRS  SIZE  Www Mmm dd hh:mm:ss yyyy" (NAME padded, ATTRS
letters, maybe none); impacket: "MODE SIZE Www Mmm dd hh:mm:ss yyyy NAME".
Other lines are passed over.
"""
import re
import sys

SMBCLIENT = re.compile(r"^  (.+?) +([A-Z]*) +(\d+)  \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
IMPACKET = re.compile(r"^[d-][r-][w-]\S* +\d+ +\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4} (.+)$")


def main():
    pattern = SMBCLIENT if sys.argv[1] == "smbclient" else IMPACKET
    for line in sys.stdin.read().splitlines():
        m = pattern.match(line)
        if m:
            print(m.group(1))


if __name__ == "__main__":
    main()
