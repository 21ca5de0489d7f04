#!/usr/bin/env python3
"""Writes the tree the judges test serves, and what the clients must see in it.

Usage: make_tree.py DIR

DIR/tree.json   the tree document: users, and the share "Media" holding
                small.txt, Big/huge.bin (5 GiB of synthetic content) and
                Many/ (1200 files named in several scripts)
DIR/names.txt   the 1200 names of Many, one a line (UTF-8)
DIR/small.txt   small.txt's content
DIR/huge.id     huge.bin's node id, on which its synthetic content depends
"""
import json
import os
import sys

USER, PASSWORD = "judge", "Judge-pw1"
# The first node of a document gets this id; ids go to nodes in document
# pre-order (a share's root first), one apart.
ID_BASE = 1001
SCRIPTS = ["Ünïcødé", "日本語", "Ελληνικά", "Кириллица", "עברית", "العربية",
           "हिन्दी", "한국어", "ไทย", "emoji 🎬🎵"]
COUNT = 1200
HUGE = 5 * 1024 ** 3
SMALL = "a small text file\nzweite Zeile: ünïcødé, 日本語\n"


def node_ids(tree):
    """Every node's id by its path "SHARE/NAME/...": each share's root
    (path "SHARE") and then its entries, each before its children."""
    ids = {}

    def walk(path, node):
        ids[path] = ID_BASE + len(ids)
        for kid in node.get("children", []):
            walk(path + "/" + kid["name"], kid)

    for share in tree["shares"]:
        walk(share["name"], {"children": share.get("root", [])})
    return ids


def main():
    out = sys.argv[1]
    names = ["%s %04d.mkv" % (SCRIPTS[i % len(SCRIPTS)], i) for i in range(COUNT)]
    root = [
        {"name": "small.txt", "text": SMALL},
        {"name": "Big", "children": [{"name": "huge.bin", "size": HUGE}]},
        {"name": "Many", "children": [{"name": n, "size": 1000 + i} for i, n in enumerate(names)]},
    ]
    tree = {
        "users": [{"name": USER, "pass": PASSWORD}, {"name": "other", "pass": "Other-pw2"}],
        "guest": True,
        "shares": [{"name": "Media", "root": root}],
    }
    huge_id = node_ids(tree)["Media/Big/huge.bin"]
    with open(os.path.join(out, "tree.json"), "w", encoding="utf-8") as f:
        json.dump(tree, f, ensure_ascii=False)
    with open(os.path.join(out, "names.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(names) + "\n")
    with open(os.path.join(out, "small.txt"), "w", encoding="utf-8") as f:
        f.write(SMALL)
    with open(os.path.join(out, "huge.id"), "w") as f:
        f.write("%d\n" % huge_id)


if __name__ == "__main__":
    main()
