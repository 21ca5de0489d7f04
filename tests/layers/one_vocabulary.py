#!/usr/bin/env python3
"""Fails when a protocol constant or framing helper of the wire module is
defined a second time elsewhere in src/: an enumerator or macro of the same
name, an NT status value written out as a number, the IPC$ share's name, or
a function the wire header declares."""
import os
import re
import sys

src = sys.argv[1]
wire_h = os.path.join(src, "vhb_wire", "include", "vhb_wire", "vhb_wire.h")
text = open(wire_h, encoding="utf-8").read()
names = set(re.findall(r"^\s+(VHB_[A-Z0-9_]+) =", text, re.M))
names |= set(re.findall(r"^#define (VHB_[A-Z0-9_]+)", text, re.M))
funcs = set(re.findall(r"^[a-z_ ]+[ *](vhb_[a-z0-9_]+)\(", text, re.M))
if len(names) < 50 or len(funcs) < 6:
    sys.exit("the wire header was not read (%d names, %d functions)" % (len(names), len(funcs)))

status = re.compile(r"\b0x(?:C000[0-9A-F]{4}|8000000[1-9A-F])u?\b")
problems = []
for root, _, files in os.walk(src):
    if os.path.basename(os.path.dirname(root)) == "vhb_wire" or root.endswith("vhb_wire"):
        continue
    for f in files:
        if not f.endswith((".cpp", ".h")):
            continue
        path = os.path.join(root, f)
        for no, line in enumerate(open(path, encoding="utf-8"), 1):
            code = line.split("//")[0]
            m = re.match(r"\s*(?:enum[^{]*\{\s*)?(VHB_[A-Z0-9_]+) =", code) or re.match(
                r"#define (VHB_[A-Z0-9_]+)", code)
            if m and m.group(1) in names:
                problems.append("%s:%d: %s defined again" % (path, no, m.group(1)))
            if status.search(code) and not code.lstrip().startswith(("/*", "*")):
                problems.append("%s:%d: a status written out: %s" % (path, no, line.strip()))
            if '"IPC$"' in code and not code.lstrip().startswith(("/*", "*")):
                problems.append("%s:%d: the IPC$ name written out" % (path, no))
            d = re.match(r"^[a-z_ ]+[ *](vhb_[a-z0-9_]+)\([^;]*$", code)
            if d and d.group(1) in funcs:
                problems.append("%s:%d: %s defined again" % (path, no, d.group(1)))
print("\n".join(problems) if problems else "one vocabulary: %d names, %d helpers" %
      (len(names), len(funcs)))
sys.exit(1 if problems else 0)
