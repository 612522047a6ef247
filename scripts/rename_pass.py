#!/usr/bin/env python3
"""The identifier steps of scripts/rename-pass that clang-tidy does not do itself.

  rename_pass.py table FILES...             renames the names of RENAMES below (code and comments)
  rename_pass.py apply FIXES_DIR MAP_FILE FILES...
                                            applies clang-tidy's exported fixes and lists the
                                            renames in MAP_FILE: "old new" per line
  rename_pass.py comments MAP_FILE FILES... renames, in comments only, the names of MAP_FILE
  rename_pass.py check-strings MAP_FILE OUT_FILE FILES...
                                            lists in OUT_FILE the string literals whose text is an
                                            old name (left as they are)

Only identifiers change: the text of string and character literals (log lines, option names,
JSON keys, file names) is never touched.
"""
import os
import re
import sys

# Renames that the case conversion cannot decide: a word that is misspelt or cut short, or split
# differently from its neighbours. Applied before clang-tidy runs, so that clang-tidy then finds
# them in the chosen style. Old names that no longer exist are simply not found.
RENAMES = [
    ("Runable", "Runnable"),            # cli::Command: the command has a Run function
    ("UnLockArchive", "UnlockArchive"),  # beside Unlock, LockArchive
    ("BLKSIZE", "kBlockSize"),          # beside kToolVersion
    ("CONFIG", "kDefaultConfigFile"),   # config: the file name looked up when none is given
    ("Domain2IPS", "domain_to_ips_"),   # the name-resolution cache's two maps
    ("Domain2Expires", "domain_to_expiry_"),
    # Names that in the new case would be another name of the same scope.
    ("proxy_target", "ParseProxyTarget"),  # emulator: the function returning a ProxyTarget
    ("syncLog", "SyncLogRecord"),          # state: the record that syncIdx::SyncLog queues
]

# Accessors whose name in the new case would be their type's name, renamed in one file only and
# only where they are called or declared (the word followed by "(", in code).
CALL_RENAMES = [
    ("src/download/mdownload.cpp", "fault", "FaultSeen"),   # BlockSink: returns a Fault
    ("src/upload/upload.cpp", "reader", "ActiveReader"),    # PutBody: returns a Reader
    ("tests/unit/upload/mput_engine_test.cpp", "seen", "Snapshot"),  # FakeProxy: returns a Seen
]

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def segments(text):
    """Splits C++ source into (kind, text) pieces: kind is 'code', 'comment' or 'literal'."""
    out = []
    i, n, start = 0, len(text), 0

    def flush(upto, kind="code"):
        nonlocal start
        if upto > start:
            out.append((kind, text[start:upto]))
        start = upto

    while i < n:
        c = text[i]
        if c == "#" and (i == 0 or text[i - 1] == "\n") and re.match(r"#\s*include\b", text[i:i + 20]):
            flush(i)  # an include line names a file
            k = text.find("\n", i)
            i = n if k == -1 else k
            flush(i, "literal")
        elif c == "/" and text.startswith("//", i):
            flush(i)
            j = i
            while True:  # a line comment ends at a newline that no backslash continues
                k = text.find("\n", j)
                if k == -1:
                    k = n
                    break
                if k > 0 and text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            i = k
            flush(i, "comment")
        elif c == "/" and text.startswith("/*", i):
            flush(i)
            k = text.find("*/", i + 2)
            i = n if k == -1 else k + 2
            flush(i, "comment")
        elif c == '"':
            flush(i)
            # A raw string: R"delim( ... )delim", also with an encoding prefix.
            m = re.search(r"(?<![A-Za-z0-9_])(?:u8|u|U|L)?R$", text[max(0, i - 4):i])
            raw = m is not None
            if raw:
                d = text.find("(", i)
                delim = text[i + 1:d]
                k = text.find(")" + delim + '"', d)
                i = n if k == -1 else k + len(delim) + 2
            else:
                j = i + 1
                while j < n and text[j] != '"':
                    j += 2 if text[j] == "\\" else 1
                i = j + 1
            flush(i, "literal")
        elif c == "'":
            # A digit separator (1'000) is no character literal.
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "'"):
                k -= 1
            if k < i and text[k].isdigit() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            flush(i)
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            flush(i, "literal")
        else:
            i += 1
    flush(n)
    return out


def replace_words(text, mapping, pattern):
    return pattern.sub(lambda m: mapping.get(m.group(0), m.group(0)), text)


def word_pattern(names):
    names = sorted(names, key=len, reverse=True)
    return re.compile(r"(?<![A-Za-z0-9_])(?:" + "|".join(map(re.escape, names)) + r")(?![A-Za-z0-9_])")


def rewrite(path, fn):
    with open(path, encoding="utf-8") as f:
        old = f.read()
    new = "".join(fn(kind, piece) for kind, piece in segments(old))
    if new != old:
        with open(path, "w", encoding="utf-8") as f:
            f.write(new)
        return True
    return False


def cmd_table(files):
    mapping = dict(RENAMES)
    pat = word_pattern(mapping)
    counts = {k: 0 for k in mapping}

    def fn(kind, piece):
        if kind == "literal":
            return piece
        for m in pat.finditer(piece):
            counts[m.group(0)] += 1
        return replace_words(piece, mapping, pat)

    for p in files:
        rewrite(p, fn)
    for old, new in RENAMES:
        print(f"rename-pass: {old} -> {new}: {counts[old]} places")
    for path, old, new in CALL_RENAMES:
        if path not in files:
            print(f"rename-pass: {path} not found ({old} -> {new})")
            continue
        call = re.compile(r"(?<![A-Za-z0-9_])" + re.escape(old) + r"(?=\()")
        n = 0

        def fn2(kind, piece):
            nonlocal n
            if kind != "code":
                return piece
            n += len(call.findall(piece))
            return call.sub(new, piece)

        rewrite(path, fn2)
        print(f"rename-pass: {path}: {old}() -> {new}(): {n} places")


def parse_fixes(path):
    """Yields (kind, old_name, file, offset, length, text) from one clang-tidy --export-fixes YAML
    file: each replacement with the kind and name that its diagnostic found in the wrong style."""
    cur = None
    name = kind = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            s = line.strip()
            if s.startswith("Message:"):
                m = re.search(r"for (.+) '([A-Za-z_][A-Za-z0-9_]*)'$", unquote(s.split(":", 1)[1].strip()))
                name = m.group(2) if m else None
                kind = m.group(1) if m else None
            elif s.startswith("- FilePath:"):  # a replacement (the diagnostic's own FilePath has no "-")
                cur = {"FilePath": unquote(s.split(":", 1)[1].strip())}
            elif cur is None:
                continue
            elif s.startswith("Offset:"):
                cur["Offset"] = int(s.split(":", 1)[1])
            elif s.startswith("Length:"):
                cur["Length"] = int(s.split(":", 1)[1])
            elif s.startswith("ReplacementText:"):
                cur["ReplacementText"] = unquote(s.split(":", 1)[1].strip())
                if "Offset" in cur and "Length" in cur:
                    yield kind, name, cur["FilePath"], cur["Offset"], cur["Length"], cur["ReplacementText"]
                cur = None


def unquote(v):
    if len(v) >= 2 and v[0] == "'" and v[-1] == "'":
        return v[1:-1].replace("''", "'")
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        return bytes(v[1:-1], "utf-8").decode("unicode_escape")
    return v


def later_places(data, off, name):
    """Byte offsets of `name` as a word (not after "::", "." or "->") from `off` up to the first
    "{" or ";"."""
    text = data.decode("utf-8", "surrogateescape")
    start = len(data[:off].decode("utf-8", "surrogateescape"))
    stop = len(text)
    for ch in "{;":
        k = text.find(ch, start)
        if k != -1:
            stop = min(stop, k)
    out = []
    for m in re.finditer(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])", text[start:stop]):
        at = start + m.start()
        before = text[max(0, at - 2):at]
        if before.endswith("::") or before.endswith(".") or before.endswith("->"):
            continue
        out.append(len(text[:at].encode("utf-8", "surrogateescape")))
    return out


_includes = {}


def includes_of(path, known):
    """The project files that `path` includes, directly or through others."""
    if path in _includes:
        return _includes[path]
    _includes[path] = set()
    found = set()
    with open(path, encoding="utf-8") as f:
        for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M):
            for base in [os.path.dirname(path)] + sorted({os.path.dirname(os.path.dirname(k)) for k in known} |
                                                         {os.path.dirname(k) for k in known}):
                cand = os.path.normpath(os.path.join(base, inc))
                if cand in known:
                    found.add(cand)
                    found |= includes_of(cand, known)
                    break
    _includes[path] = found
    return found


def cmd_apply(fixes_dir, map_file, all_files):
    """Applies the exported fixes of every file at once, each replacement once.

    A replacement is kept only where the text it replaces is the old name itself: clang-tidy
    also proposes some at the wrong place (at a lambda's "[&]" for a variable it captures, at
    "const" or at a function's return type for a type alias used in it); those are moved to the
    name where it follows in the same declaration, or else dropped. A name that they should have
    renamed shows up in the build after the pass."""
    contents = {}
    edits = {}  # file -> {offset: (length, text)}
    pairs = {}
    dropped = []
    aliases = {}  # (old, new) -> files
    for fname in sorted(os.listdir(fixes_dir)):
        if not fname.endswith(".yaml"):
            continue
        for kind, name, path, off, length, text in parse_fixes(os.path.join(fixes_dir, fname)):
            if kind in ("type alias", "typedef") and name is not None:
                aliases.setdefault((name, text), set()).add(path)
            if path not in contents:
                with open(path, "rb") as f:
                    contents[path] = f.read()
            old = contents[path][off:off + length].decode("utf-8")
            places = [off]
            if name is None or not IDENT.fullmatch(text):
                places = []
            elif old != name:
                # A type alias named in a parameter or after "const" comes with the place of
                # the declaration's start: the name itself is further on, before the "{" or
                # ";" that ends the declaration's head. Elsewhere (a lambda's captures) it is
                # not there, and nothing is renamed.
                places = later_places(contents[path], off, name)
                if not places:
                    dropped.append(f"{path}:{off}: {old!r} -> {text!r} (for {name})")
            for at in places:
                length = len(name.encode("utf-8"))
                prev = edits.setdefault(path, {}).get(at)
                if prev is not None and prev != (length, text):
                    sys.exit(f"rename-pass: two different renames at {path}:{at}: {prev} and {(length, text)}")
                edits[path][at] = (length, text)
                if name != text:
                    pairs.setdefault(name, set()).add(text)
    # clang-tidy misses some uses of a type alias ("const json& j", a return type). Within the
    # files where it renamed the alias, and those that include the header declaring it, every
    # use of the old name in code is renamed: a word not after "::", "." or "->".
    all_abs = [os.path.abspath(f) for f in all_files]
    for (name, text), paths in sorted(aliases.items()):
        more = set(paths)
        for decl in paths:
            if decl.endswith(".h"):
                more.update(f for f in all_abs if decl in includes_of(f, all_abs))
        for path in sorted(more):
            if path not in contents:
                with open(path, "rb") as f:
                    contents[path] = f.read()
            data = contents[path]
            text_ = data.decode("utf-8")
            pos = 0
            for kind_, piece in segments(text_):
                if kind_ == "code":
                    for m in re.finditer(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])", piece):
                        before = text_[max(0, pos + m.start() - 2):pos + m.start()]
                        if before.endswith("::") or before.endswith(".") or before.endswith("->"):
                            continue
                        at = len(text_[:pos + m.start()].encode("utf-8"))
                        prev = edits.setdefault(path, {}).get(at)
                        if prev is not None and prev != (len(name), text):
                            sys.exit(f"rename-pass: two different renames at {path}:{at}")
                        edits[path][at] = (len(name), text)
                pos += len(piece)
    for path, by_off in edits.items():
        data = contents[path]
        end = len(data) + 1
        for off in sorted(by_off, reverse=True):
            length, text = by_off[off]
            if off + length > end:
                sys.exit(f"rename-pass: overlapping renames at {path}:{off}")
            data = data[:off] + text.encode("utf-8") + data[off + length:]
            end = off
        with open(path, "wb") as f:
            f.write(data)
    with open(map_file, "w", encoding="utf-8") as f:
        for old in sorted(pairs):
            for new in sorted(pairs[old]):
                f.write(f"{old} {new}\n")
    with open(map_file + ".dropped", "w", encoding="utf-8") as f:
        f.write("".join(d + "\n" for d in sorted(set(dropped))))
    print(f"rename-pass: {len(pairs)} names renamed by clang-tidy in {len(edits)} files; "
          f"{len(set(dropped))} misplaced replacements dropped (listed in {map_file}.dropped)")


def read_map(map_file):
    pairs = {}
    with open(map_file, encoding="utf-8") as f:
        for line in f:
            old, new = line.split()
            pairs.setdefault(old, set()).add(new)
    return pairs


def distinctive(name):
    """A name that no prose uses as a word: two words or more (snake, camel or upper case)."""
    core = name.strip("_")
    return "_" in core or re.search(r"[a-z][A-Z]", core) is not None or re.search(r"[A-Z]{2}[a-z0-9]", core) is not None


def code_names_and_literals(files):
    names, literals = set(), set()
    for p in files:
        with open(p, encoding="utf-8") as f:
            for kind, piece in segments(f.read()):
                if kind == "code":
                    names.update(IDENT.findall(piece))
                elif kind == "literal":
                    literals.add(piece.strip("\"'"))
    return names, literals


def cmd_comments(map_file, files):
    """Gives a renamed identifier its new name in comments, where that cannot be wrong: the old
    name has one new name, no code uses the old name any more (else a comment may mean that
    other thing), no string literal is the old name (a JSON key or a record name in quotes), and
    the comment does not quote it. A plain word (Run, Vault, ok) is renamed only where the comment
    shows it as code: after ".", "->" or "::", or before "("."""
    pairs = read_map(map_file)
    names, literals = code_names_and_literals(files)
    unique = {o: next(iter(n)) for o, n in pairs.items()
              if len(n) == 1 and o not in names and o not in literals}
    plain = {o for o in unique if not distinctive(o)}
    pat = word_pattern(unique) if unique else None

    def sub(m):
        old = m.group(0)
        before = m.string[max(0, m.start() - 2):m.start()]
        after = m.string[m.end():m.end() + 1]
        if before.endswith('"') or after == '"':
            return old
        if old in plain and not (before.endswith(".") or before.endswith("->") or
                                 before.endswith("::") or after == "("):
            return old
        return unique[old]

    changed = 0
    for p in files:
        if pat is None:
            break
        if rewrite(p, lambda kind, piece: pat.sub(sub, piece) if kind == "comment" else piece):
            changed += 1
    print(f"rename-pass: comments brought up to date in {changed} files")


def cmd_check_strings(map_file, out_file, files):
    """Lists the string literals whose whole text is a renamed name: mostly JSON keys and record
    names, which keep their spelling; a look tells whether one named a C++ identifier."""
    olds = set(read_map(map_file)) | {o for o, _ in RENAMES}
    found = []
    for p in files:
        with open(p, encoding="utf-8") as f:
            for kind, piece in segments(f.read()):
                if kind == "literal" and piece.strip("\"'") in olds:
                    found.append(f"{p}: {piece}\n")
    with open(out_file, "w", encoding="utf-8") as f:
        f.writelines(found)
    print(f"rename-pass: {len(found)} string literals spell a renamed name and were left as they are "
          f"(listed in {out_file})")


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    cmd, args = argv[1], argv[2:]
    if cmd == "table":
        cmd_table(args)
    elif cmd == "apply":
        cmd_apply(args[0], args[1], args[2:])
    elif cmd == "comments":
        cmd_comments(args[0], args[1:])
    elif cmd == "check-strings":
        cmd_check_strings(args[0], args[1], args[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
