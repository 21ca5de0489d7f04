#!/usr/bin/env python3
"""Holds the man page to the tool's help texts, both ways.

Usage: man_check.py PAGE SOURCE_DIR VERSION [EMULATOR...] TOOL

From `vhsmb1c --help` and each `vhsmb1c COMMAND --help` it takes the
commands, the tool's options, each command's options (the usage line's and
the option lines' leading words) and the exit statuses; from the page the
tags of its COMMANDS section, of OPTIONS before its first subsection, of each
"CMD options" subsection and of EXIT STATUS and ENVIRONMENT. Each set must
equal its counterpart. The environment variables are the "VHSMB1C_..." texts
of the tool's and the library's sources; the page's .TH names VERSION."""
import pathlib
import re
import subprocess
import sys

OPT = r"--?[A-Za-z][A-Za-z0-9-]*"


def help_text(run, *args):
    out = subprocess.run(run + list(args) + ["--help"] if args else run + ["--help"],
                         capture_output=True, text=True, timeout=30, check=True)
    return out.stdout


def help_options(text):
    """Options named in usage lines and at the head of indented option lines."""
    found = set()
    for line in text.splitlines():
        body = line.strip()
        if body.startswith("usage:") or body.startswith("vhsmb1c "):
            found.update(re.findall(r"(?:^|(?<=[\s\[|]))(" + OPT + ")", body))
        elif re.match(r"\s+-", line):
            head = re.split(r"\s{2,}", body)[0]
            found.update(re.findall(r"(?:^|(?<=,)\s*)(" + OPT + ")", head))
    return found


def help_commands(text):
    cmds, inside = [], False
    for line in text.splitlines():
        if line.startswith("commands:"):
            inside = True
        elif inside and line.startswith("  ") and not line.startswith("   "):
            cmds.append(line.split()[0])
        elif inside:
            break
    return cmds


def help_exit_statuses(text):
    flat = " ".join(text.split())
    m = re.search(r"Exit status: (.*?)\. ", flat)
    return set(re.findall(r"(?:^|, )(\d+) ", m.group(1))) if m else set()


def roff_plain(line):
    line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-").replace("\\e", "\\")
    return re.sub(r"^\.[A-Z]+\s*", "", line).replace('"', " ")


def page_sections(page):
    """Tags of every .TP/.TQ, keyed by (section, subsection)."""
    tags, sec, sub, take = {}, "", "", False
    for line in page.splitlines():
        if line.startswith(".SH "):
            sec, sub = line[4:].strip().strip('"'), ""
        elif line.startswith(".SS "):
            sub = line[4:].strip().strip('"')
        elif line in (".TP", ".TQ"):
            take = True
            continue
        elif take:
            tags.setdefault((sec, sub), []).append(roff_plain(line).strip())
        take = False
    return tags


def compare(what, want, have, faults, where="the help"):
    for x in sorted(want - have):
        faults.append(f"{what}: {x} is in {where} but not in the page")
    for x in sorted(have - want):
        faults.append(f"{what}: {x} is in the page but not in {where}")


def main():
    page_path, src, version, run = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3], sys.argv[4:]
    page = pathlib.Path(page_path).read_text()
    tags = page_sections(page)
    faults = []

    top = help_text(run)
    commands = help_commands(top)
    if not commands:
        faults.append("no commands found in --help")
    compare("commands", set(commands), {t.split()[0] for t in tags.get(("COMMANDS", ""), [])}, faults)

    def tag_options(key):
        return {o for t in tags.get(key, []) for o in re.findall(r"(?:^|(?<=[\s,\[]))(" + OPT + ")", t)
                if t.startswith("-")}

    compare("tool options", help_options(top), tag_options(("OPTIONS", "")), faults)
    for c in commands:
        own = help_options(help_text(run, c)) - {"--help"}
        compare(f"{c} options", own, tag_options(("OPTIONS", f"{c} options")), faults)
    subs = {sub for (sec, sub) in tags if sec == "OPTIONS" and sub}
    for sub in sorted(subs - {f"{c} options" for c in commands}):
        faults.append(f"the page's subsection '{sub}' names no command")

    compare("exit statuses", help_exit_statuses(top),
            {t.split()[0] for t in tags.get(("EXIT STATUS", ""), [])}, faults)

    env = set()
    for f in list(src.glob("cli/*.c")) + list(src.glob("src/**/*.cpp")):
        env.update(re.findall(r'"(VHSMB1C_[A-Z_]+)"', f.read_text()))
    compare("environment", env, {t.split()[0] for t in tags.get(("ENVIRONMENT", ""), [])}, faults,
            "the sources")

    th = re.search(r'^\.TH \S+ \S+ \S+ "vhsmb1c ([^"]+)"', page, re.M)
    if not th or th.group(1) != version:
        faults.append(f"the page's .TH names version {th.group(1) if th else '?'}, the project {version}")

    for f in faults:
        print(f)
    print(f"{len(commands)} commands checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
