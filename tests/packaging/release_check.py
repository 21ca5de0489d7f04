#!/usr/bin/env python3
"""The release's faces agree: debian/libvhsmb1c1.symbols is what
scripts/debian-symbols.py writes from src/vhsmb1c.map, and the project's
version is debian/changelog's newest entry and a section of CHANGELOG.md;
the newest symbol node is the project's MAJOR.MINOR or older.

Usage: release_check.py SOURCE_DIR VERSION"""
import importlib.util
import pathlib
import re
import sys


def main():
    src, version = pathlib.Path(sys.argv[1]), sys.argv[2]
    spec = importlib.util.spec_from_file_location("debian_symbols", src / "scripts" / "debian-symbols.py")
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    faults = []

    map_text = (src / "src" / "vhsmb1c.map").read_text()
    want = gen.symbols_file(map_text).splitlines()
    have = (src / "debian" / "libvhsmb1c1.symbols").read_text().splitlines()
    for line in sorted(set(want) - set(have)):
        faults.append(f"symbols file lacks: {line.strip()}")
    for line in sorted(set(have) - set(want)):
        faults.append(f"symbols file has, the map not: {line.strip()}")
    if not faults and want != have:
        faults.append("symbols file is out of order: write it again with scripts/debian-symbols.py")

    top = (src / "debian" / "changelog").read_text().splitlines()[0]
    m = re.match(r"vhsmb1c \(([^)]+)\)", top)
    if not m or re.sub(r"-[^-]*$", "", m.group(1)) != version:
        faults.append(f"debian/changelog's newest version is '{m.group(1) if m else top}', the project {version}")
    if not re.search(r"^## \[?" + re.escape(version) + r"\b", (src / "CHANGELOG.md").read_text(), re.M):
        faults.append(f"CHANGELOG.md has no section for {version}")

    major, minor = (int(x) for x in version.split(".")[:2])
    newest = max((tuple(int(x) for x in n.split("_")[1].split(".")) for n, _ in gen.nodes(map_text)),
                 default=(0, 0))
    if newest > (major, minor):
        faults.append(f"the map's newest node VHSMB1C_{newest[0]}.{newest[1]} is newer than {version}")

    for f in faults:
        print(f)
    print(f"{len(want) - 2} symbols, version {version}: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
