#!/usr/bin/env python3
"""Checks the layer order of the client and the emulator, and that the build's link lists follow it.

    check_layers.py [SOURCE_ROOT]

1. Every folder of src/ depends only on the folders above it in the "Layout" table (the folder
   column of the "## Layout" section of ARCHITECTURE.md, or of README.md while the table is
   there): each .cpp and .h file of src/<folder>/ is read for its "#include "dir/file.h"" lines,
   and an include of a folder listed below the including one (or of a folder missing from the
   table) is a fault. src/main.cpp sits above every folder. A folder of src/ missing from the
   table, or a listed folder missing from src/, is a fault too.
2. emulator/ includes from src/ only the folders of EMULATOR_MAY_INCLUDE: it is an independent
   implementation of the service that the client is tested against, so it shares the client's
   file and text helpers but never its protocol code (a fault there would then be on both sides
   and pass every test).
3. Each library's link list in CMakeLists.txt (add_folder_library(<folder> ...) for src/<folder>/,
   target_link_libraries(zemulator ...) for emulator/) names exactly the z<folder> libraries of
   the folders its sources include: one that is included but not named builds only through
   another library's list, one that is named but not included is a dependency nothing uses.

Prints each fault as "path[:line]: reason" and exits 1 if there is any.
"""
import pathlib
import re
import sys

ROW = re.compile(r"^\|\s*`([A-Za-z0-9_]+)/`\s*\|")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/[^"]+"')
FOLDER_LIBRARY = re.compile(r"^\s*add_folder_library\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.M)
LINK_LIBRARIES = re.compile(r"^\s*target_link_libraries\(\s*(z[A-Za-z0-9_]+)([^)]*)\)", re.M)
LIBRARY = re.compile(r"^z([A-Za-z0-9_]+)$")

EMULATOR_MAY_INCLUDE = {"util", "platform"}
LAYOUT_DOCS = ("ARCHITECTURE.md", "README.md")


def layout_table(root):
    """The document that holds the Layout table and its folders, top first."""
    for doc in LAYOUT_DOCS:
        path = root / doc
        if not path.is_file():
            continue
        folders = []
        in_layout = False
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.startswith("## "):
                in_layout = line.strip() == "## Layout"
                continue
            if in_layout:
                m = ROW.match(line)
                if m:
                    folders.append(m.group(1))
        if folders:
            return doc, folders
    return None, []


def includes(folder, root):
    """(path relative to root, line number, included folder) of every "dir/file.h" include."""
    for path in sorted(folder.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        rel = path.relative_to(root)
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if m:
                yield rel, n, m.group(1)


def link_lists(cmake_text):
    """Library name (folder) -> the folders of the z<folder> libraries its link lists name."""
    lists = {}
    for m in FOLDER_LIBRARY.finditer(cmake_text):
        lists.setdefault(m.group(1), set())
        lists[m.group(1)] |= {LIBRARY.match(t).group(1) for t in m.group(2).split() if LIBRARY.match(t)}
    for m in LINK_LIBRARIES.finditer(cmake_text):
        name = LIBRARY.match(m.group(1)).group(1)
        lists.setdefault(name, set())
        lists[name] |= {LIBRARY.match(t).group(1) for t in m.group(2).split() if LIBRARY.match(t)}
    return lists


def link_faults(name, where, included, lists):
    if name not in lists:
        return [f"CMakeLists.txt: no link list for {where} (z{name})"]
    out = []
    for dep in sorted(included - lists[name]):
        out.append(f"CMakeLists.txt: z{name} does not link z{dep}, which {where} includes")
    for dep in sorted(lists[name] - included):
        out.append(f"CMakeLists.txt: z{name} links z{dep}, which {where} does not include")
    return out


def faults(root):
    doc, order = layout_table(root)
    if not order:
        return [f"{' or '.join(LAYOUT_DOCS)}: no Layout table with `folder/` rows"]
    out = []
    rank = {name: i for i, name in enumerate(order)}
    src = root / "src"
    present = sorted(p.name for p in src.iterdir() if p.is_dir())
    for name in present:
        if name not in rank:
            out.append(f"src/{name}/: folder missing from {doc}'s Layout table")
    for name in order:
        if name not in present:
            out.append(f"{doc}: Layout lists `{name}/`, which src/ does not have")
    lists = link_lists((root / "CMakeLists.txt").read_text(encoding="utf-8"))
    for name in present:
        if name not in rank:
            continue
        included = set()
        for rel, n, dep in includes(src / name, root):
            if dep == name:
                continue
            if dep not in rank:
                if (src / dep).is_dir():
                    out.append(f"{rel}:{n}: includes {dep}/, which {doc}'s Layout does not list")
                continue
            included.add(dep)
            if rank[dep] > rank[name]:
                out.append(f"{rel}:{n}: {name}/ includes {dep}/, which comes after it in {doc}'s Layout")
        out += link_faults(name, f"src/{name}/", included, lists)
    emulator = root / "emulator"
    if emulator.is_dir():
        included = set()
        for rel, n, dep in includes(emulator, root):
            if not (src / dep).is_dir():
                continue
            included.add(dep)
            if dep not in EMULATOR_MAY_INCLUDE:
                allowed = " and ".join(f"{d}/" for d in sorted(EMULATOR_MAY_INCLUDE))
                out.append(f"{rel}:{n}: emulator/ includes {dep}/; of the client it may include only {allowed}")
        out += link_faults("emulator", "emulator/", included, lists)
    return out


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    found = faults(root)
    for f in found:
        print(f)
    if found:
        print(f"layer order: {len(found)} fault(s)")
        return 1
    print("layer order: every include follows the Layout, and every link list names what its sources include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
