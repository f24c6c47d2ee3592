#!/usr/bin/env python3
"""The gateway as the page's browser tests see it, all inside private
namespaces (run.sh makes this PID 1 of `unshare --net --pid` under
tests/support/in_namespace.sh): our bus daemon, wrenlink on the GPIO
simulator, sablewatch with the VICI lab's real charon pair, Debian's
cockpit-ws and cockpit-bridge as unpacked by prepare.sh, and users of
each bus group. Then `node --test` runs the browser tests against it, and
whatever this starts ends with this process.

Nothing here is installed on the host: the unpacked Cockpit, our page, the
bus client and the settings tool are laid over /usr with an overlay mount
of this mount namespace only, and the users live in copies of passwd,
group and shadow bound over the host's in this namespace only."""
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "vici"))
import lab  # noqa: E402

COCKPIT_ROOT = os.environ["COCKPIT_ROOT"]
NODE_MODULES = os.path.join(os.environ["COCKPIT_NODE"], "node_modules")
BUILD = os.environ["PAGE_TEST_BUILD"]
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
SCREENSHOTS = os.environ["PAGE_TEST_SCREENSHOTS"]

WORK = "/run/page"
TOP = WORK + "/usr"            # the overlay's top layer over /usr
ACL = WORK + "/acl.d"
STATE = WORK + "/gpio/state"   # the simulated chip
SETTINGS = WORK + "/etc/wrenlink.conf"  # wrenlink -p; the page edits what gpio info names
# The simulated chip's lines, as wrenlink's defaults have them.
OUTPUT_LINE, INPUT_LINE = 2, 3
# The settings password: it must never reach the browser.
SECRET = "Wr3n-Secret-42"
PORT = 9090        # root's local session, no login
LOGIN_PORT = 9091  # real logins: PAM through cockpit-session

# Test users: name -> bus group (None: in neither group; "sudo": in
# neither, but an administrator through sudo, as Cockpit's administrative
# access has it). Their login password is the user name reversed.
USERS = {"wl-reader": "wrenlink-read", "wl-operator": "wrenlink-control", "wl-stranger": None,
         "wl-admin": "sudo"}


def run(*argv, check=True, env=None, input=None):
    r = subprocess.run(argv, capture_output=True, text=True, env=env, input=input, timeout=lab.DEADLINE)
    if check and r.returncode != 0:
        raise RuntimeError("%s: exit %d\n%s%s" % (" ".join(argv), r.returncode, r.stdout, r.stderr))
    return r


def built(*parts):
    path = os.path.join(BUILD, *parts)
    if not os.path.exists(path):
        raise RuntimeError("not built: " + path)
    return path


def lay_over_usr():
    """Cockpit as unpacked, our page as installed, the bus tools where a
    logged-in user's bridge finds them (its PATH is the system's)."""
    for d in ("bin", "sbin", "share/cockpit"):
        os.makedirs(os.path.join(TOP, d), exist_ok=True)
    shutil.copytree(os.path.join(SOURCE, "cockpit", "wrenlink"), os.path.join(TOP, "share/cockpit/wrenlink"))
    shutil.copy2(built("tools/ubus/ubus"), os.path.join(TOP, "bin/ubus"))
    tool = os.path.join(BUILD, "wrenlink/wrenlink-config")
    if os.path.exists(tool):
        shutil.copy2(tool, os.path.join(TOP, "sbin/wrenlink-config"))
    run("mount", "-t", "overlay", "page-usr", "-o",
        "lowerdir=%s:%s:/usr" % (TOP, os.path.join(COCKPIT_ROOT, "usr")), "/usr")


def bind_copy(path, extra, members=None):
    """PATH with EXTRA lines appended, bound over PATH in this namespace;
    MEMBERS: group name -> users added to that existing group's line."""
    copy = os.path.join(WORK, "etc", os.path.basename(path))
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    with open(path) as f:
        text = f.read()
    lines = []
    for line in text.splitlines():
        fields = line.split(":")
        if members and len(fields) == 4 and fields[0] in members:
            fields[3] = ",".join([m for m in fields[3].split(",") if m] + members[fields[0]])
            line = ":".join(fields)
        lines.append(line)
    text = "\n".join(lines) + "\n" if lines else ""
    with open(copy, "w") as f:
        f.write(text if text.endswith("\n") or not text else text + "\n")
        f.write(extra)
    os.chmod(copy, os.stat(path).st_mode & 0o7777)
    run("mount", "--bind", copy, path)


def password_hash(password):
    return run("openssl", "passwd", "-6", "-stdin", check=True, input=password).stdout.strip()


def make_users():
    groups = {"wrenlink-read": 7701, "wrenlink-control": 7702}
    passwd, group, shadow = "", "", ""
    for name, gid in groups.items():
        members = ",".join(u for u, g in USERS.items() if g == name)
        group += "%s:x:%d:%s\n" % (name, gid, members)
    for i, name in enumerate(USERS):
        uid = 7710 + i
        home = os.path.join(WORK, "home", name)
        os.makedirs(home)
        os.chown(home, uid, uid)
        group += "%s:x:%d:\n" % (name, uid)
        passwd += "%s:x:%d:%d:test user:%s:/bin/bash\n" % (name, uid, uid, home)
        shadow += "%s:%s:19000:0:99999:7:::\n" % (name, password_hash(name[::-1]))
    bind_copy("/etc/passwd", passwd)
    bind_copy("/etc/group", group, {"sudo": [u for u, g in USERS.items() if g == "sudo"]})
    bind_copy("/etc/shadow", shadow)


def write_acls():
    """The bus groups' access lists: the package's files once they exist,
    else the same rights written here."""
    os.makedirs(ACL, mode=0o755)
    shipped = os.path.join(SOURCE, "packaging", "debian")
    found = [f for f in os.listdir(shipped) if f.endswith(".json")]
    for f in found:
        shutil.copy(os.path.join(shipped, f), os.path.join(ACL, f))
    if any("wrenlink-read" in open(os.path.join(ACL, f)).read() for f in found):
        return
    read = {"gpio": {"methods": ["status", "info"]},
            "ipsec-status": {"methods": ["sas", "conns", "version"]}}
    control = json.loads(json.dumps(read))
    control["gpio"]["methods"].append("set")
    for name, access in (("wrenlink-read", read), ("wrenlink-control", control)):
        with open(os.path.join(ACL, name + ".json"), "w") as f:
            json.dump({"group": name, "access": access, "listen": ["gpio.", "ipsec.", "ubus.object."]}, f)
    for f in os.listdir(ACL):
        os.chmod(os.path.join(ACL, f), 0o644)


def write_settings():
    os.makedirs(os.path.dirname(SETTINGS), exist_ok=True)
    with open(SETTINGS, "w") as f:
        f.write("# settings of the page's browser tests\n"
                "+4915112345678\n"
                "password %s\n"
                "alarm +4917098765432\n"
                "alarm_on both\n"
                "alarm_interval 60\n"
                "debounce 50\n" % SECRET)
    os.chmod(SETTINGS, 0o600)


def daemon(name, argv, env=None):
    """A daemon of the gateway, its output in WORK/NAME.log."""
    log = open(os.path.join(WORK, name + ".log"), "ab")
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    with open(os.path.join(WORK, name + ".pid"), "w") as f:
        f.write("%d\n" % proc.pid)
    return proc


def ubus_answers(*args):
    return run(built("tools/ubus/ubus"), *args, check=False).returncode == 0


def start_gateway():
    """Two charons with the tunnel "site" up, the bus, wrenlink on the
    simulated chip (input pin at 1, so logical 0: the line is active-low)
    and sablewatch."""
    tunnels = lab.Lab(tunnels=2)
    tunnels.up()
    tunnels.initiate()
    with open(os.path.join(WORK, "charon.pid"), "w") as f:
        f.write("%d\n" % tunnels.left.proc.pid)
    os.makedirs(os.path.dirname(STATE))
    run(built("gpiosim/gpiosim-ctl"), "-s", STATE, "create", "--lines", "8")
    run(built("gpiosim/gpiosim-ctl"), "-s", STATE, "set", str(INPUT_LINE), "1")
    write_acls()
    write_settings()
    daemon("ubusd", [built("tools/ubusd/ubusd"), "-A", ACL])
    lab.wait_until(lambda: ubus_answers("list"), what="the bus daemon")
    env = dict(os.environ, GPIOSIM_STATE=STATE, LD_PRELOAD=built("gpiosim/libgpiosim.so"))
    daemon("wrenlink", [built("wrenlink/wrenlink"), "-p", SETTINGS], env=env)
    daemon("sablewatch", [built("sablewatch/sablewatch")])
    lab.wait_until(lambda: ubus_answers("call", "gpio", "info"), what="wrenlink on the bus")
    lab.wait_until(lambda: ubus_answers("call", "ipsec-status", "conns"), what="sablewatch on the bus")


def cockpit_ws(port, *args):
    """cockpit-ws on 127.0.0.1:PORT, without TLS (loopback only)."""
    env = dict(os.environ)
    env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    log = open(os.path.join(WORK, "cockpit-ws.log"), "ab")
    proc = subprocess.Popen(["/usr/lib/cockpit/cockpit-ws", "--no-tls", "--address", "127.0.0.1",
                             "--port", str(port)] + list(args),
                            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    lab.wait_until(lambda: run("bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/%d" % port, check=False).returncode == 0,
                   what="cockpit-ws on port %d" % port)
    return proc


def main():
    os.makedirs(WORK)
    run("ip", "link", "set", "lo", "up")
    lay_over_usr()
    make_users()
    start_gateway()
    env = dict(os.environ)
    env.update({
        "NODE_PATH": NODE_MODULES,
        "PAGE_URL": "http://127.0.0.1:%d" % PORT,
        "PAGE_LOGIN_URL": "http://127.0.0.1:%d" % LOGIN_PORT,
        "PAGE_WORK": WORK,
        "PAGE_SCREENSHOTS": SCREENSHOTS,
        "PAGE_USERS": json.dumps(USERS),
        "PAGE_SECRET": SECRET,
        "PAGE_SETTINGS": SETTINGS,
        "PAGE_GPIO_STATE": STATE,
        "PAGE_INPUT_LINE": str(INPUT_LINE),
        "PAGE_OUTPUT_LINE": str(OUTPUT_LINE),
        "PAGE_ACL": ACL,
        "PAGE_BIN": json.dumps({
            "ubus": built("tools/ubus/ubus"), "ubusd": built("tools/ubusd/ubusd"),
            "gpiosim_ctl": built("gpiosim/gpiosim-ctl"),
        }),
        "PAGE_LEFT_VICI": lab.LEFT_VICI,
    })
    # The page's own file last: it reloads settings and stops the bus.
    tests = [os.path.join(HERE, f) for f in sorted(os.listdir(HERE), key=lambda f: (f == "page.test.js", f))
             if f.endswith(".test.js")]
    only = os.environ.get("PAGE_TESTS")
    if only:
        tests = [t for t in tests if any(o in os.path.basename(t) for o in only.split(","))]
    # One file after another: they share one gateway. Each gets cockpit-ws
    # afresh: a local session's bridge ends some seconds after the last
    # browser has gone, and cockpit-ws then serves only its login page.
    rc = 0
    for t in tests:
        servers = [cockpit_ws(PORT, "--local-session=cockpit-bridge"), cockpit_ws(LOGIN_PORT)]
        rc |= subprocess.run(["node", "--test", t], env=env, cwd=HERE).returncode
        for ws in servers:
            ws.terminate()
            ws.wait()
    if rc != 0:
        for log in ("cockpit-ws.log", "ubusd.log", "wrenlink.log", "sablewatch.log"):
            path = os.path.join(WORK, log)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    sys.stderr.write("--- %s ---\n%s\n" % (log, f.read()[-4000:]))
    return rc


if __name__ == "__main__":
    sys.exit(main())
