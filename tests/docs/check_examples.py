#!/usr/bin/env python3
"""The examples in the documents that show what a program prints, run
against the programs and compared.

A block of commands and their output is checked when the line before it is
`<!-- check -->` (invisible where the document is rendered). In the block,
a line `$ COMMAND` (or `# COMMAND`) is a command; the lines under it, up to
the next command, are what it prints. A command ending in `&` runs in the
background for the rest of the block; what it prints may stand under any
later command of the block (an event that `ubus listen &` prints under the
`ubus send` that caused it). A comment after the command (two blanks and
`#`) is left out. Object ids (`@4f59484e`) and other volatile parts are
compared as placeholders.

A settings file shown in a block is checked by the program it is for when
the line before it is `<!-- check-config: COMMAND -->`; COMMAND gets the
block as a file in place of `{}` and must end with status 0.

The commands run in a private system, started here inside
tests/support/in_namespace.sh: the bus daemon, a simulated GPIO chip,
wrenlink with a settings file, and sablewatch, all from the build tree.

Usage: check_examples.py BUILD_DIR SOURCE_DIR DOC...
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(sys.argv[1]).resolve()
SRC = Path(sys.argv[2]).resolve()
DOCS = sys.argv[3:]
WORK = Path(tempfile.mkdtemp(prefix="doc-examples-", dir="/run"))
DEADLINE = 20.0  # seconds, for a command, and for background output to arrive

# The system's settings: open to every sender, events on, a short debounce.
SETTINGS = "open\nevents on\ndebounce 0\n"


def env():
    e = dict(os.environ)
    dirs = [BUILD / "tools" / "ubus", BUILD / "tools" / "ubusd", BUILD / "wrenlink", BUILD / "sablewatch",
            BUILD / "gpiosim", BUILD / "smsevent"]
    dirs += [d for d in BUILD.glob("*") if d.is_dir() and (d / "CMakeFiles").is_dir()]
    e["PATH"] = ":".join(str(d) for d in dirs) + ":" + SRC.joinpath("scripts/tour/standin").as_posix() + ":" + e["PATH"]
    e["GPIOSIM_STATE"] = str(WORK / "gpiosim.state")
    return e


ENV = env()
started = []


def start(args, log, **kw):
    p = subprocess.Popen(args, stdout=open(WORK / log, "w"), stderr=subprocess.STDOUT, env=kw.pop("env", ENV),
                         start_new_session=True, **kw)
    started.append(p)
    return p


def wait_until(what, fn):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if fn():
            return
        time.sleep(0.05)
    raise SystemExit(f"check_examples: {what} did not happen within {DEADLINE} s")


def ubus_ok(*args):
    return subprocess.run(["ubus", *args], env=ENV, capture_output=True).returncode == 0


def start_system():
    os.makedirs("/run/ubus", exist_ok=True)
    os.makedirs("/var/spool/sms/outgoing", exist_ok=True)
    start(["ubusd"], "ubusd.log")
    wait_until("the bus daemon's socket", lambda: os.path.exists("/var/run/ubus/ubus.sock"))
    subprocess.run(["gpiosim-ctl", "create", "--lines", "8"], env=ENV, check=True, capture_output=True)
    settings = WORK / "wrenlink.conf"
    settings.write_text(SETTINGS)
    settings.chmod(0o600)
    wl_env = dict(ENV, LD_PRELOAD=str(BUILD / "gpiosim" / "libgpiosim.so"))
    start(["wrenlink", "-p", str(settings)], "wrenlink.log", env=wl_env)
    start(["sablewatch"], "sablewatch.log")
    wait_until("wrenlink and sablewatch on the bus", lambda: ubus_ok("-t", "1", "wait_for", "gpio", "ipsec-status"))


def stop_system():
    for p in reversed(started):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
    for p in started:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)


# ---- the documents ---------------------------------------------------------

def blocks(doc):
    """(line number, setup commands, [lines]) of each checked block: indented
    by four blanks or fenced with ```. `<!-- check: CMD; CMD -->` runs the
    commands first, unseen: the scene the example shows."""
    lines = Path(doc).read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^<!-- check(-config)?(?:: (.*))? -->$", lines[i].strip())
        if not m:
            i += 1
            continue
        if m.group(1):
            setup = {"config": m.group(2) or ""}
        else:
            setup = [c.strip() for c in (m.group(2) or "").split(";") if c.strip()]
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        body, start_line = [], j + 1
        if j < len(lines) and lines[j].startswith("```"):
            j += 1
            while j < len(lines) and not lines[j].startswith("```"):
                body.append(lines[j])
                j += 1
        else:
            while j < len(lines) and (lines[j].startswith("    ") or lines[j].startswith("\t") or not lines[j].strip()):
                if lines[j].strip() or (j + 1 < len(lines) and lines[j + 1].startswith("    ")):
                    body.append(lines[j][4:] if lines[j].startswith("    ") else lines[j].lstrip("\t"))
                j += 1
        yield start_line, setup, body
        i = j


def commands(body):
    """[(command, expected lines)] of a block."""
    out = []
    for line in body:
        m = re.match(r"^[$#] (.*)$", line)
        if m:
            cmd = re.sub(r"\s{2,}#.*$", "", m.group(1)).rstrip()
            out.append((cmd, []))
        elif out and line.strip():
            out[-1][1].append(line)
    return out


VOLATILE = [
    (re.compile(r"@[0-9a-f]{8}\b"), "@ID"),
    (re.compile(r"^([<-]-?>?) [0-9a-f]{8} "), r"\1 PEER "),
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"), "TIME"),
]


def normal(line):
    line = line.rstrip()
    for rx, to in VOLATILE:
        line = rx.sub(to, line)
    return line


def run_block(cmds):
    """What the commands printed: [(command, its lines)], and the lines of
    the background commands."""
    background, printed = [], []
    for cmd, _ in cmds:
        if cmd.endswith("&"):
            p = subprocess.Popen(["bash", "-c", cmd[:-1]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 env=ENV, start_new_session=True, text=True)
            background.append(p)
            # A listener must be registered before the commands after it run.
            if re.search(r"\bubus\b.*\b(listen|subscribe|monitor)\b", cmd):
                wait_until("the listener's registration", lambda: listener_ready(p))
            printed.append((cmd, []))
            continue
        try:
            r = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, env=ENV, timeout=DEADLINE)
            printed.append((cmd, (r.stdout + r.stderr).splitlines()))
        except subprocess.TimeoutExpired:
            printed.append((cmd, [f"(did not end within {DEADLINE:.0f} s)"]))
    return printed, background


def listener_ready(p):
    """Whether the client in the background has registered: the bundled
    client waits for each registration's answer in poll and then serves its
    loop in epoll_wait, so a process of it in epoll_wait is registered."""
    pids = [str(p.pid)] + subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True,
                                         text=True).stdout.split()
    for pid in pids:
        try:
            nr = Path(f"/proc/{pid}/syscall").read_text().split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if nr in ("232", "281"):  # epoll_wait, epoll_pwait (x86-64)
            return True
    return p.poll() is not None


def compare(doc, line, cmds):
    printed, background = run_block(cmds)
    problems = []
    want_bg = []
    for (cmd, want), (_, got) in zip(cmds, printed):
        want_n = [normal(w) for w in want]
        got_n = [normal(g) for g in got]
        # Lines the command printed itself must stand under it, in order;
        # the others under it must come from a command in the background.
        rest = list(want_n)
        for g in got_n:
            if g in rest:
                rest.remove(g)
            else:
                problems.append(f"  $ {cmd}\n    printed: {g}")
        want_bg += rest
    if background:
        end = time.monotonic() + DEADLINE
        lines = []
        while time.monotonic() < end:
            time.sleep(0.1)
            lines = [normal(x) for x in collect(background)]
            if sorted(lines) == sorted(want_bg) or len(lines) > len(want_bg):
                break
        for p in background:
            os.killpg(p.pid, signal.SIGTERM)
        lines = [normal(x) for x in collect(background, final=True)]
        missing = list(want_bg)
        for x in lines:
            if x in missing:
                missing.remove(x)
            else:
                problems.append(f"  (background) printed: {x}")
        for m in missing:
            problems.append(f"  not printed: {m}")
    else:
        for m in want_bg:
            problems.append(f"  not printed: {m}")
    if problems:
        print(f"{doc}:{line}: the example differs from what the programs print:")
        print("\n".join(problems))
        return False
    return True


def check_config(doc, line, command, body):
    """A settings file shown in a document, given to the program it is for:
    `<!-- check-config: wrenlink-config check {} -->` before the block runs
    the command with {} as a file holding the block (mode 0600)."""
    path = WORK / f"doc-config-{line}"
    path.write_text("\n".join(body) + "\n")
    path.chmod(0o600)
    r = subprocess.run(["bash", "-c", command.replace("{}", shlex.quote(str(path)))], capture_output=True,
                       text=True, env=ENV, timeout=DEADLINE)
    if r.returncode != 0:
        print(f"{doc}:{line}: the settings shown are refused by `{command}` (status {r.returncode}):")
        print("  " + (r.stdout + r.stderr).strip().replace("\n", "\n  "))
        return False
    return True


_bg_out = {}


def collect(background, final=False):
    import select
    out = []
    for p in background:
        buf = _bg_out.setdefault(p.pid, [])
        while True:
            r, _, _ = select.select([p.stdout], [], [], 0 if not final else 2)
            if not r:
                break
            chunk = os.read(p.stdout.fileno(), 65536).decode("utf-8", "replace")
            if not chunk:
                break
            buf.append(chunk)
        out += "".join(buf).splitlines()
    return out


def main():
    checked = failed = 0
    start_system()
    try:
        for doc in DOCS:
            for line, setup, body in blocks(doc):
                if isinstance(setup, dict):
                    checked += 1
                    if not check_config(os.path.relpath(doc, SRC), line, setup["config"], body):
                        failed += 1
                    continue
                for c in setup:
                    subprocess.run(["bash", "-c", c], env=ENV, capture_output=True, timeout=DEADLINE)
                cmds = commands(body)
                if not cmds:
                    print(f"{doc}:{line}: a checked block without a command")
                    failed += 1
                    continue
                checked += 1
                if not compare(os.path.relpath(doc, SRC), line, cmds):
                    failed += 1
    finally:
        stop_system()
    print(f"document examples: {checked - failed} of {checked} as the programs print them")
    return 1 if failed or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
