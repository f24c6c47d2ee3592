#!/usr/bin/env python3
"""Every option, setting, verb, method and event that a program accepts or
sends is named in its manual page, and every top-level folder of the tree
in the README's Layout, every log line of the daemons in the README's Log
lines section, and every package that the Debian and OpenWrt package files
build in the package table of their README.

The names are read from the programs' own tables in the sources (option
tables, getopt strings, the settings loaders' keyword tables, the bus
objects' method tables, the events sent), so a new option or setting
without a word in the page fails here. Usage: check_man_pages.py SOURCE_DIR
"""
import re
import sys
from pathlib import Path

SRC = Path(sys.argv[1] if len(sys.argv) > 1 else ".")


def text_of(rel):
    return (SRC / rel).read_text(encoding="utf-8", errors="replace")


def sources(pattern):
    return "\n".join(p.read_text(encoding="utf-8", errors="replace")
                     for p in sorted(SRC.glob(pattern)))


def option_table(code):
    """Rows of the options library's tables: {OPT_KIND, 'x', "long", ...}."""
    names = []
    for short, long_ in re.findall(r"\{OPT_(?!END)\w+,\s*(?:'(.)'|0),\s*(?:\"([\w-]+)\"|nullptr)", code):
        if short:
            names.append("-" + short)
        if long_:
            names.append("--" + long_)
    return names


def getopt_string(code):
    m = re.search(r'getopt(?:_long)?\([^"]*"([^"]+)"', code)
    return ["-" + c for c in (m.group(1) if m else "") if c != ":"]


def keyword_table(code, table="keywords"):
    """The settings loader's table: {"keyword", ...}."""
    m = re.search(table + r"\[\]\s*=\s*\{(.*?)\n\};", code, re.S)
    return re.findall(r'\{"([\w-]+)"', m.group(1)) if m else []


def methods(code):
    return re.findall(r'UBUS_METHOD\w*\(\s*"([\w-]+)"', code)


def events(code):
    return sorted(set(re.findall(r'"((?:gpio|ipsec)\.[a-z]+)"', code)))


def verbs(code):
    return re.findall(r'\{"([a-z_]+)",\s*cli_\w+\}', code)


def man_words(rel):
    """The page's text with roff's escapes and font changes taken out."""
    t = text_of(rel)
    t = re.sub(r"\\f[BIRP]|\\f\(..", "", t)
    t = t.replace("\\-", "-").replace("\\(em", "-").replace("\\&", "").replace("\\e", "\\")
    return t


# Each page, and where the names it must hold come from.
PAGES = {
    "debian/man/wrenlink.8": [
        ("option", lambda: option_table(text_of("wrenlink/command_line.cc"))),
        ("setting", lambda: keyword_table(text_of("wrenlink/settings_file.cc"))),
        ("method", lambda: methods(sources("wrenlink/*.cc"))),
        ("event", lambda: events(sources("wrenlink/*.cc"))),
    ],
    "debian/man/sablewatch.8": [
        ("option", lambda: option_table(text_of("sablewatch/sablewatch.cc"))),
        ("method", lambda: methods(sources("sablewatch/*.cc"))),
        ("event", lambda: events(sources("sablewatch/*.cc"))),
    ],
    "debian/man/wrenlink-modbus.8": [
        ("option", lambda: option_table(text_of("modbus/main.cc"))),
        ("setting", lambda: re.findall(r'strcasecmp\(key, "(\w+)"\)', text_of("modbus/modbus_settings.cc"))),
        ("event", lambda: events(sources("modbus/*.cc"))),
    ],
    "debian/man/wrenlink-config.8": [
        ("verb", lambda: [v for v in re.findall(r'strcmp\(argv\[1\], "(\w+)"\)', text_of("wrenlink/config_tool.cc"))]),
        ("option", lambda: sorted(set(re.findall(r'strcmp\(argv\[\d\], "(-\w)"\)', text_of("wrenlink/config_tool.cc"))))),
    ],
    "debian/man/wrenlink-mqtt.8": [
        ("option", lambda: option_table(text_of("mqtt/main.cc"))),
        ("setting", lambda: sorted(set(re.findall(r'strcmp\(key, "(\w+)"\)', text_of("mqtt/mqtt_settings.cc")))
                                   | set(re.findall(r'\{"(\w+)", s->', text_of("mqtt/mqtt_settings.cc"))))),
    ],
    "debian/man/ubusd.8": [
        ("option", lambda: getopt_string(text_of("tools/ubusd/main.cc"))),
    ],
    "debian/man/ubus.1": [
        ("option", lambda: getopt_string(text_of("tools/ubus/main.cc"))),
        ("verb", lambda: verbs(text_of("tools/ubus/main.cc"))),
    ],
}


def word_in(word, text):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def layout_missing():
    """Top-level folders that the README's Layout section does not list."""
    readme = text_of("README.md")
    m = re.search(r"^## Layout\n(.*?)^## ", readme, re.S | re.M)
    listed = set(re.findall(r"^    ([\w.-]+)/", m.group(1), re.M)) if m else set()
    listed |= set(re.findall(r"\s([\w.-]+)/", m.group(1))) if m else set()
    tracked = sorted(p.name for p in SRC.iterdir()
                     if p.is_dir() and not p.name.startswith(".") and not IGNORED_DIRS.match(p.name))
    return [f"README.md: folder '{d}/' is not in the Layout section" for d in tracked if d not in listed]


# What the daemons print: the literal pieces of each format given to puts,
# printf, fprintf, fputs and perror, between the conversions.
LOG_CALL = re.compile(r'\b(?:puts|printf|fprintf\s*\(\s*std(?:err|out)\s*,|perror|fputs)\s*\(?\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
CONVERSION = re.compile(r"%[-+ 0-9.*]*(?:zu|ld|lu|llu|lld|[sdiucxX]|PRI\w+)")


def log_lines_missing():
    """Pieces of the daemons' log lines that the README's Log lines section
    does not hold. Pieces under five characters are too short to tell."""
    readme = text_of("README.md")
    m = re.search(r"^## Log lines\n(.*?)^## ", readme, re.S | re.M)
    table = m.group(1) if m else ""
    out = []
    for pattern in ("wrenlink/*.cc", "sablewatch/*.cc"):
        # The settings tool is no daemon: its usage text is its manual page's.
        for f in sorted(p for p in SRC.glob(pattern) if not p.name.endswith("_tool.cc")):
            for call in LOG_CALL.finditer(f.read_text(encoding="utf-8", errors="replace")):
                literal = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(1)))
                literal = literal.replace('\\"', '"').replace("\\'", "'")
                lines = literal.split("\\n")
                for piece in (p.strip() for line in lines for p in CONVERSION.split(line)):
                    if len(piece) >= 5 and piece not in table:
                        out.append(f"README.md: log line piece '{piece}' ({f.relative_to(SRC)}) "
                                   "is not in the Log lines section")
    return out


def packages_missing():
    """Packages that the package files build and the READMEs' package
    tables do not list: Debian's control file against the README, the
    OpenWrt Makefile against packaging/openwrt/README.md."""
    out = []
    tables = [("debian/control", r"^Package:\s*(\S+)", "README.md"),
              ("packaging/openwrt/Makefile", r"^define Package/([\w-]+)\s*$", "packaging/openwrt/README.md")]
    for source, pattern, readme in tables:
        rows = set(re.findall(r"^\| `([\w-]+)` \|", text_of(readme), re.M))
        for name in re.findall(pattern, text_of(source), re.M):
            if name not in rows:
                out.append(f"{readme}: package '{name}' ({source}) is not in its package table")
    return out


# Build trees and installs of tools, not the tree's own folders.
IGNORED_DIRS = re.compile(r"^(build.*|obj-.*|node_modules)$")


def main():
    missing = layout_missing() + log_lines_missing() + packages_missing()
    for page, kinds in PAGES.items():
        if not (SRC / page).exists():
            missing.append(f"{page}: no such page")
            continue
        text = man_words(page)
        for kind, names in kinds:
            found = names()
            if not found:
                missing.append(f"{page}: found no {kind} in the sources (did a table move?)")
            for name in found:
                if not word_in(name, text):
                    missing.append(f"{page}: {kind} '{name}' is not in the page")
    for m in missing:
        print(m)
    if missing:
        print(f"{len(missing)} names missing from the manual pages")
        return 1
    print(f"manual pages: every name found in {len(PAGES)} pages; the Layout lists every folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
