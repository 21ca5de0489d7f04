#!/usr/bin/env python3
"""Writes the Debian symbols file of the shared library from its version
script: each node's own symbols, each tagged with the node, with the first
version that holds the node (VHSMB1C_X.Y came in X.Y.0) as the package
version a program using it needs.

Usage: debian-symbols.py [MAP [SONAME PACKAGE]] > debian/libvhsmb1c1.symbols
(by default src/vhsmb1c.map and the library's SONAME and runtime package).
tests/packaging checks that debian/libvhsmb1c1.symbols is what it writes."""
import pathlib
import re
import sys

SONAME = "libvelkanor-velkanorhaven-smb-v1-cifs-file-client.so.1"
PACKAGE = "libvhsmb1c1"


def nodes(text):
    """(node, [symbols]) in the order of the version script."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    out = []
    for m in re.finditer(r"(VHSMB1C_\d+\.\d+)\s*\{(.*?)\}", text, re.S):
        body = m.group(2)
        glob = re.search(r"global:(.*?)(?:local:|$)", body, re.S)
        syms = re.findall(r"([A-Za-z_][A-Za-z0-9_]*)\s*;", glob.group(1) if glob else "")
        out.append((m.group(1), syms))
    return out


def symbols_file(text, soname=SONAME, package=PACKAGE):
    lines = [f"{soname} {package} #MINVER#", f"* Build-Depends-Package: {package[:-1]}-dev"]
    rows = []
    for node, syms in nodes(text):
        since = node.split("_", 1)[1] + ".0"
        rows.append((f"{node}@{node}", since))
        rows.extend((f"{s}@{node}", since) for s in syms)
    lines += [f" {name} {since}" for name, since in sorted(rows)]
    return "\n".join(lines) + "\n"


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    args = sys.argv[1:]
    if len(args) not in (0, 1, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    map_path = pathlib.Path(args[0]) if args else root / "src" / "vhsmb1c.map"
    extra = args[1:] if len(args) == 3 else [SONAME, PACKAGE]
    sys.stdout.write(symbols_file(map_path.read_text(), *extra))
    return 0


if __name__ == "__main__":
    sys.exit(main())
