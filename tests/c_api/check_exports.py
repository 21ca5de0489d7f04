#!/usr/bin/env python3
"""Checks the shared library's dynamic symbol table against the public headers:
every defined exported symbol must be a function declared with VHSMB1C_API in
include/*.h and carry the version tag of the node the version script lists it
under (VHSMB1C_1.0 for every name when no script is given); the script must
list each of those names in exactly one node, and no other name. Prints each
offending name and exits 1 on any fault."""

import argparse
import pathlib
import re
import subprocess
import sys

TAG = "VHSMB1C_1.0"
EXPORTED_BINDINGS = {"GLOBAL", "WEAK", "UNIQUE", "GNU_UNIQUE"}


def public_names(include_dir):
    """Names of the functions declared with VHSMB1C_API in the headers."""
    names = set()
    for header in sorted(pathlib.Path(include_dir).glob("*.h")):
        text = header.read_text()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        # Preprocessor lines (with continuations) are not declarations.
        text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
        for stmt in text.split(";"):
            if not re.search(r"\bVHSMB1C_API\b", stmt):
                continue
            m = re.search(r"([A-Za-z_]\w*)\s*\(", stmt)
            if not m:
                sys.exit(f"{header}: cannot read a function name in: {stmt.strip()}")
            names.add(m.group(1))
    return names


def map_nodes(map_file):
    """The version script's nodes in order: (node, [names under global:])."""
    text = pathlib.Path(map_file).read_text()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"#[^\n]*", " ", text)
    nodes = []
    # NODE { global: names; [local: patterns;] } [PARENT];
    for m in re.finditer(r"([A-Za-z_][\w.]*)\s*\{(.*?)\}\s*([A-Za-z_][\w.]*)?\s*;", text,
                         flags=re.S):
        body = m.group(2)
        g = re.search(r"\bglobal\s*:(.*?)(?:\blocal\s*:|$)", body, flags=re.S)
        if not g:
            sys.exit(f"{map_file}: node {m.group(1)} has no global: section")
        names = [n.strip() for n in g.group(1).split(";") if n.strip()]
        nodes.append((m.group(1), names))
    if not nodes:
        sys.exit(f"{map_file}: no version nodes")
    return nodes


def dynamic_symbols(readelf, lib):
    """(name, version, type) of every defined symbol with an exported binding."""
    out = subprocess.run([readelf, "--dyn-syms", "-W", lib], check=True, capture_output=True,
                         text=True).stdout
    syms = []
    for line in out.splitlines():
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name [(verindex)]
        if len(f) < 8 or not f[0].endswith(":") or not f[0][:-1].isdigit():
            continue
        typ, bind, ndx, full = f[3], f[4], f[6], f[7]
        if bind not in EXPORTED_BINDINGS or ndx == "UND":
            continue
        name, sep, ver = full.partition("@")
        if sep:
            ver = ver.lstrip("@")
        syms.append((name, full, ver, typ, ndx))
    return syms


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--lib", required=True, help="the built shared library")
    ap.add_argument("--include", required=True, help="the public header folder")
    ap.add_argument("--map", help="the linker version script to compare with the headers")
    ap.add_argument("--readelf", default="readelf")
    ap.add_argument("--expect-fail", action="append", default=[], metavar="REGEX",
                    help="check the checker: succeed only when some reported fault matches REGEX")
    args = ap.parse_args()

    public = public_names(args.include)
    faults = []
    if "vhsmb1c_version" not in public:
        faults.append("headers: vhsmb1c_version is not declared with VHSMB1C_API")

    # The node each public name must be tagged with.
    node_of = {n: TAG for n in public}
    node_names = {TAG}
    if args.map:
        nodes = map_nodes(args.map)
        node_names = {node for node, _ in nodes}
        under = {}
        for node, names in nodes:
            for n in names:
                under.setdefault(n, []).append(node)
        for n in sorted(public - set(under)):
            faults.append(f"declared but missing from the version script: {n}")
        for n in sorted(set(under) - public):
            faults.append(f"in the version script but not declared: {n}")
        for n in sorted(n for n, ns in under.items() if len(ns) > 1):
            faults.append(f"listed under more than one version node: {n} ({', '.join(under[n])})")
        node_of.update({n: ns[0] for n, ns in under.items()})

    exported = set()
    for name, full, ver, typ, ndx in dynamic_symbols(args.readelf, args.lib):
        if name in node_names and ndx == "ABS":
            continue  # a version definition itself
        if name not in public:
            faults.append(f"exported but not a public API name: {full} ({typ})")
            continue
        if typ != "FUNC":
            faults.append(f"public name exported as {typ}, not a function: {full}")
        if ver != node_of[name]:
            faults.append(f"exported without the {node_of[name]} tag: {full}")
        exported.add(name)

    if "vhsmb1c_version" not in exported:
        faults.append("vhsmb1c_version is not exported")

    for f in faults:
        print(f"FAIL: {f}")
    if args.expect_fail:
        missed = [r for r in args.expect_fail if not any(re.search(r, f) for f in faults)]
        for r in missed:
            print(f"expected a fault matching '{r}', none reported")
        return 1 if missed else 0
    if faults:
        return 1
    print(f"ok: {len(exported)} of {len(public)} public functions exported, each with its tag:")
    for n in sorted(exported):
        print(f"  {n}@{node_of[n]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
