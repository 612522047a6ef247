#!/usr/bin/env python3
"""Checks the client's layer order: every folder of src/ depends only on the folders above it in
the "Layout" table of ARCHITECTURE.md.

    check_layers.py [SOURCE_ROOT]

Reads the table's folder column in order, then every .cpp and .h file of src/<folder>/ and its
"#include "dir/file.h"" lines: an include of a folder listed below the including one (or of a
folder missing from the table) is a fault. src/main.cpp sits above every folder. The table and
the folders must also match: a folder of src/ missing from the table, or a listed folder missing
from src/, is a fault too. Prints each fault as "path:line: reason" and exits 1 if there is any.
"""
import pathlib
import re
import sys

ROW = re.compile(r"^\|\s*`([A-Za-z0-9_]+)/`\s*\|")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"')


def layer_order(readme):
    """The folders of the Layout table, top first."""
    folders = []
    in_layout = False
    for line in readme.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            in_layout = line.strip() == "## Layout"
            continue
        if in_layout:
            m = ROW.match(line)
            if m:
                folders.append(m.group(1))
    return folders


def faults(root):
    order = layer_order(root / "ARCHITECTURE.md")
    if not order:
        return ["ARCHITECTURE.md: no Layout table with `folder/` rows"]
    out = []
    rank = {name: i for i, name in enumerate(order)}
    src = root / "src"
    present = sorted(p.name for p in src.iterdir() if p.is_dir())
    for name in present:
        if name not in rank:
            out.append(f"src/{name}/: folder missing from ARCHITECTURE.md's Layout table")
    for name in order:
        if name not in present:
            out.append(f"ARCHITECTURE.md: Layout lists `{name}/`, which src/ does not have")
    for name in present:
        if name not in rank:
            continue
        for path in sorted((src / name).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            rel = path.relative_to(root)
            for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                dep = m.group(1)
                if dep not in rank:
                    if (src / dep).is_dir():
                        out.append(f"{rel}:{n}: includes {dep}/, which ARCHITECTURE.md's Layout does not list")
                    continue
                if rank[dep] > rank[name]:
                    out.append(f"{rel}:{n}: {name}/ includes {dep}/, which comes after it in ARCHITECTURE.md's Layout")
    return out


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    found = faults(root)
    for f in found:
        print(f)
    if found:
        print(f"layer order: {len(found)} fault(s)")
        return 1
    print("layer order: every include follows ARCHITECTURE.md's Layout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
