#!/usr/bin/env python3
"""Lists the names the bus library's public headers declare, or checks them.

An OpenWrt package builds against the router's own libubox and libubus
headers, so our public headers may declare only names those declare too:
anything else would let our code compile here and fail there.

  public_names.py list HEADER...          print the declared names, sorted
  public_names.py check LIST HEADER...    fail when a header declares a name
                                          that LIST (one name a line, # for
                                          comments) does not hold
  public_names.py left-out API DIR [--check|--write] README
                                          what the router's API (API, areas
                                          of names by header) has and the
                                          headers under DIR lack, as the
                                          README's generated section: printed,
                                          compared with README's (--check) or
                                          written into it (--write)

Names counted: macros (include guards aside), functions, variables, typedefs,
struct/union/enum tags and enumerators. Member names are not: they live in
their record's own scope.
"""
import fnmatch
import os
import re
import sys

KEYWORDS = {
    "static", "inline", "extern", "const", "volatile", "unsigned", "signed", "struct", "union",
    "enum", "typedef", "void", "char", "short", "int", "long", "float", "double", "bool",
    "__attribute__", "__typeof__", "restrict", "__restrict", "register", "sizeof",
}


def strip_comments_and_strings(text):
    out = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text[i] in "\"'":
            q, j = text[i], i + 1
            while j < n and text[j] != q:
                j += 2 if text[j] == "\\" else 1
            out.append(q + q)
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out).replace("\\\n", " ")


def split_preprocessor(text):
    """Returns (macros, code): macros defined outside C++-only blocks, and
    the C code with every directive and every C++-only block removed."""
    macros, code, stack = [], [], []
    lines = text.split("\n")
    prev_ifndef = None
    for line in lines:
        d = re.match(r"\s*#\s*(\w+)\s*(.*)", line)
        skipping = any(stack)
        if not d:
            if not skipping:
                code.append(line)
            if line.strip():
                prev_ifndef = None
            continue
        word, rest = d.group(1), d.group(2).strip()
        if word in ("if", "ifdef", "ifndef"):
            stack.append(word == "ifdef" and rest == "__cplusplus")
            prev_ifndef = rest if word == "ifndef" else None
            continue
        if word == "else" and stack:
            stack[-1] = not stack[-1] if stack[-1] else False
        elif word == "endif" and stack:
            stack.pop()
        elif word == "define" and not skipping:
            name = re.match(r"(\w+)", rest).group(1)
            guard = name == prev_ifndef and not rest[len(name):].strip()
            if not guard:
                macros.append(name)
        prev_ifndef = None
    return macros, "\n".join(code)


TOKEN = re.compile(r"[A-Za-z_]\w*|\d\w*|\S")


def statements(code):
    """Top-level statements as token lists; a braced body stays inside its
    statement as a nested list."""
    tokens = TOKEN.findall(code)
    pos = 0

    def block():
        nonlocal pos
        body = []
        while pos < len(tokens):
            t = tokens[pos]
            pos += 1
            if t == "{":
                body.append(block())
            elif t == "}":
                return body
            else:
                body.append(t)
        return body

    stmt = []
    while pos < len(tokens):
        t = tokens[pos]
        pos += 1
        if t == "{":
            stmt.append(block())
            # A function body ends its statement; a record's body does not.
            if len(stmt) > 1 and stmt[-2] == ")":
                yield stmt
                stmt = []
        elif t == ";":
            yield stmt
            stmt = []
        else:
            stmt.append(t)
    if stmt:
        yield stmt


def ident(t):
    return isinstance(t, str) and re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS


def drop_attributes(stmt):
    out, i = [], 0
    while i < len(stmt):
        if stmt[i] == "__attribute__":
            depth, i = 0, i + 1
            while i < len(stmt):
                depth += stmt[i] == "("
                depth -= stmt[i] == ")"
                i += 1
                if depth == 0:
                    break
            continue
        out.append(stmt[i])
        i += 1
    return out


def enumerators(body):
    names, expect = [], True
    depth = 0
    for t in body:
        if isinstance(t, list):
            continue
        if t in "([":
            depth += 1
        elif t in ")]":
            depth -= 1
        elif t == "," and depth == 0:
            expect = True
        elif expect and ident(t):
            names.append(t)
            expect = False
    return names


def declared(stmt):
    stmt = drop_attributes(stmt)
    names = []
    # Tags and enumerators of records and enums defined here, or declared
    # ahead ("struct x;").
    for i, t in enumerate(stmt):
        if t in ("struct", "union", "enum") and i + 1 < len(stmt):
            nxt = stmt[i + 1]
            has_body = isinstance(nxt, list) or (i + 2 < len(stmt) and isinstance(stmt[i + 2], list))
            if ident(nxt) and (has_body or len(stmt) == 2):
                names.append(nxt)
            if t == "enum" and has_body:
                body = nxt if isinstance(nxt, list) else stmt[i + 2]
                names += enumerators(body)
    flat = [t for t in stmt if isinstance(t, str)]
    if not flat:
        return names
    if flat[0] == "typedef":
        if "(" in flat and flat[flat.index("(") + 1] == "*":
            k = flat.index("(") + 2
            names.append(flat[k])
        else:
            last = [t for t in flat if ident(t)]
            names.append(last[-1])
        return names
    if "(" in flat:
        k = flat.index("(")
        if ident(flat[k - 1]):
            names.append(flat[k - 1])
        return names
    cut = len(flat)
    for stop in ("=", "["):
        if stop in flat:
            cut = min(cut, flat.index(stop))
    words = [t for t in flat[:cut] if ident(t)]
    if words and not (flat[0] in ("struct", "union", "enum") and len(words) == 1):
        names.append(words[-1])
    return names


def names_of(path):
    with open(path, encoding="utf-8") as f:
        macros, code = split_preprocessor(strip_comments_and_strings(f.read()))
    found = set(macros)
    for stmt in statements(code):
        found.update(declared(stmt))
    return found


BEGIN = "<!-- left out: generated by scripts/public_names.py left-out from include/router-api.txt -->"
END = "<!-- end of left out -->"


def read_areas(path):
    areas = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            header, area, names = (part.strip() for part in line.split("|"))
            areas.append((header, area, names.split()))
    return areas


def left_out(api, top):
    """The generated section: areas of the router's API our headers lack,
    whole or in part, one bullet each."""
    ours = {}
    for base, _, files in os.walk(top):
        for f in files:
            if f.endswith(".h"):
                path = os.path.join(base, f)
                ours[os.path.relpath(path, top)] = names_of(path)
    lines = []
    for header, area, names in read_areas(api):
        have = ours.get(header)
        if have is None:
            what = "" if not names else ": " + ", ".join(f"`{n}`" for n in names)
            lines.append(f"- `{header}` ({area}){what}")
            continue
        missing = [n for n in names if not fnmatch.filter(have, n)]
        if len(missing) == len(names):
            lines.append(f"- from `{header}`, {area}: " + ", ".join(f"`{n}`" for n in names))
        elif missing:
            lines.append(f"- from `{header}`, {area}: " + ", ".join(f"`{n}`" for n in missing)
                         + " (the rest is there)")
    return "\n".join(lines) + "\n"


def readme_section(text):
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        return None
    return text[start + len(BEGIN) + 1:end]


def main(argv):
    if len(argv) >= 4 and argv[1] == "left-out":
        section = left_out(argv[2], argv[3])
        if len(argv) == 4:
            print(section, end="")
            return 0
        if len(argv) != 6 or argv[4] not in ("--check", "--write"):
            print(__doc__, file=sys.stderr)
            return 2
        with open(argv[5], encoding="utf-8") as f:
            text = f.read()
        current = readme_section(text)
        if current is None:
            print(f"{argv[5]}: no section between '{BEGIN}' and '{END}'", file=sys.stderr)
            return 1
        if argv[4] == "--write":
            with open(argv[5], "w", encoding="utf-8") as f:
                f.write(text.replace(BEGIN + "\n" + current + END, BEGIN + "\n" + section + END))
            return 0
        if current != section:
            print(f"{argv[5]}: the left-out section is not what the headers and {argv[2]} give; "
                  f"run: scripts/public_names.py left-out {argv[2]} {argv[3]} --write {argv[5]}\n"
                  f"--- in the README:\n{current}--- from the comparison:\n{section}", file=sys.stderr)
            return 1
        return 0
    if len(argv) >= 3 and argv[1] == "list":
        names = set()
        for h in argv[2:]:
            names |= names_of(h)
        print("\n".join(sorted(names)))
        return 0
    if len(argv) >= 4 and argv[1] == "check":
        with open(argv[2], encoding="utf-8") as f:
            allowed = {l.split("#")[0].strip() for l in f} - {""}
        bad = 0
        for h in argv[3:]:
            for name in sorted(names_of(h) - allowed):
                print(f"{h}: declares '{name}', which the router's headers do not "
                      f"(not in {argv[2]})", file=sys.stderr)
                bad += 1
        return 1 if bad else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
