"""Two strongSwan daemons in two network namespaces joined by a veth pair,
with pre-shared-key tunnels between them, for sablewatch's VICI tests and
benchmarks. Everything runs inside the caller's private namespaces (see
tests/support/in_namespace.sh and `unshare --net --pid`): the daemons get
their own configuration through STRONGSWAN_CONF and SWANCTL_DIR, their
sockets live under the private /run, and the host's strongSwan
configuration and services are never touched.

left:  the classic charon (strongswan-charon), VICI on the default
       /run/charon.vici, as a router running the starter's daemon has it.
right: charon-systemd, VICI on /run/lab/right.vici.
This kernel has no ESP, so both use strongSwan's userspace ESP
(kernel-libipsec from libcharon-extra-plugins). That package and
charon-systemd are unpacked into a cache outside the clone
(${WRENLINK_CACHE:-/var/cache/wrenlink}/strongswan-lab) with
`apt-get download` and `dpkg -x`, never installed: installing them would
enable a second IKE service and change what the host's charon loads."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CACHE = os.path.join(os.environ.get("WRENLINK_CACHE", "/var/cache/wrenlink"), "strongswan-lab")
UNPACKED = os.path.join(CACHE, "root")
LAB = "/run/lab"
LEFT_VICI = "/run/charon.vici"
RIGHT_VICI = "/run/lab/right.vici"
PSK = "lab-shared-secret-0123456789"
DEADLINE = 60.0  # generous: the machine may be loaded


def run(*argv, check=True, env=None, timeout=DEADLINE):
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s: exit %d\n%s%s" % (" ".join(argv), r.returncode, r.stdout, r.stderr))
    return r


def wait_until(predicate, deadline=DEADLINE, what="condition"):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def prepare_cache():
    """Downloads and unpacks the two packages once; later runs reuse them."""
    plugin = os.path.join(UNPACKED, "usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so")
    daemon = os.path.join(UNPACKED, "usr/sbin/charon-systemd")
    if os.path.exists(plugin) and os.path.exists(daemon):
        return
    debs = os.path.join(CACHE, "debs")
    os.makedirs(debs, exist_ok=True)
    # apt's download user cannot write here; root can, and apt only warns.
    subprocess.run(["apt-get", "download", "libcharon-extra-plugins", "charon-systemd"], cwd=debs,
                   capture_output=True, timeout=300)
    staging = tempfile.mkdtemp(dir=CACHE)
    for deb in sorted(os.listdir(debs)):
        if deb.endswith(".deb"):
            run("dpkg", "-x", os.path.join(debs, deb), staging)
    shutil.rmtree(UNPACKED, ignore_errors=True)
    os.rename(staging, UNPACKED)
    if not (os.path.exists(plugin) and os.path.exists(daemon)):
        raise RuntimeError("unpacking the lab packages into %s failed" % CACHE)


def overlay_plugins():
    """The userspace ESP plugin and its library beside the installed ones,
    in this mount namespace only: a copy of /usr/lib/ipsec bound over it."""
    copy = os.path.join(LAB, "ipsec-lib")
    shutil.copytree("/usr/lib/ipsec", copy, symlinks=True)
    extra = os.path.join(UNPACKED, "usr/lib/ipsec")
    for root, _dirs, files in os.walk(extra):
        for f in files:
            src = os.path.join(root, f)
            dst = os.path.join(copy, os.path.relpath(src, extra))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.lexists(dst):
                os.remove(dst)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            else:
                shutil.copy2(src, dst)
    run("mount", "--bind", copy, "/usr/lib/ipsec")


# A machine with AppArmor confines /usr/lib/ipsec/charon and /usr/sbin/swanctl
# (the profiles strongswan-charon and strongswan-swanctl install) to the
# configuration under /etc and the default sockets, and the lab's are under
# /run/lab: so the lab runs both from its own copies, which no profile names.
LEFT_CHARON = os.path.join(LAB, "ipsec-lib", "charon")  # overlay_plugins' copy
SWANCTL = os.path.join(LAB, "swanctl")


def copy_swanctl():
    shutil.copy2(shutil.which("swanctl") or "/usr/sbin/swanctl", SWANCTL)


def strongswan_conf(side, vici, stroke):
    socket = "" if vici == LEFT_VICI else "    vici {\n      socket = unix://%s\n    }\n" % vici
    return """charon {
  load_modular = yes
  install_routes = yes
  # Quick retransmits: a peer that is away is noticed in seconds.
  retransmit_tries = 3
  retransmit_timeout = 1.0
  plugins {
    include /etc/strongswan.d/charon/*.conf
    kernel-libipsec {
      load = yes
    }
    stroke {
      load = %s
    }
    bypass-lan {
      load = no
    }
    resolve {
      load = no
    }
    updown {
      load = no
    }
%s  }
  filelog {
    lab {
      path = %s/%s.log
      default = 1
      ike = 2
      time_format = %%T
    }
  }
}
""" % ("yes" if stroke else "no", socket, LAB, side)


def swanctl_conf(side, tunnels):
    """Connection i has identities of its own, so that the responder picks
    the connection whose traffic selectors match."""
    me, peer = ("1", "2") if side == "left" else ("2", "1")
    other = "right" if side == "left" else "left"
    conns = []
    for i in range(tunnels):
        name, tag = ("site", "") if i == 0 else ("site%d" % i, str(i))
        conns.append("""  %s {
    version = 2
    local_addrs = 192.0.2.%s
    remote_addrs = 192.0.2.%s
    proposals = aes128-sha256-modp2048
    local {
      auth = psk
      id = %s%s.example
    }
    remote {
      auth = psk
      id = %s%s.example
    }
    children {
      net {
        local_ts = 10.%s.%d.0/24
        remote_ts = 10.%s.%d.0/24
        esp_proposals = aes128-sha256-modp2048
      }
    }
  }""" % (name, me, peer, side, tag, other, tag, me, i, peer, i))
    # One secret for every identity.
    return "connections {\n%s\n}\nsecrets {\n  ike-lab {\n    secret = \"%s\"\n  }\n}\n" % (
        "\n".join(conns), PSK)


class Side:
    def __init__(self, name, vici):
        self.name = name
        self.vici = vici
        self.dir = os.path.join(LAB, name)
        self.proc = None

    def env(self):
        e = dict(os.environ)
        e["STRONGSWAN_CONF"] = os.path.join(self.dir, "strongswan.conf")
        e["SWANCTL_DIR"] = os.path.join(self.dir, "swanctl")
        return e

    def daemon(self):
        if self.name == "left":
            return [LEFT_CHARON]
        return [os.path.join(UNPACKED, "usr/sbin/charon-systemd")]

    def start(self):
        if os.path.exists(self.vici):
            os.remove(self.vici)
        with open(os.path.join(self.dir, "daemon.out"), "ab") as log:
            self.proc = subprocess.Popen(["ip", "netns", "exec", self.name] + self.daemon(), env=self.env(),
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_until(lambda: self.answers(), what=self.name + " charon's VICI socket")

    def answers(self):
        if self.proc.poll() is not None:
            raise RuntimeError("%s charon ended: %s" % (self.name, self.log()[-2000:]))
        return os.path.exists(self.vici) and self.swanctl("--version", check=False).returncode == 0

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def crash(self):
        """Ends the daemon at once: it sends no events and leaves its socket file."""
        self.proc.kill()
        self.proc.wait()
        self.proc = None

    def swanctl(self, *args, check=True):
        tool = SWANCTL if os.path.exists(SWANCTL) else "swanctl"
        return run(tool, *args, "--uri", "unix://" + self.vici, check=check, env=self.env())

    def log(self):
        try:
            with open(os.path.join(LAB, self.name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Lab:
    """Both daemons, TUNNELS connections loaded (the first named "site",
    child "net" 10.1.0.0/24 <-> 10.2.0.0/24, the others siteN with net
    10.1.N.0/24 <-> 10.2.N.0/24), none initiated yet."""

    def __init__(self, tunnels=1, stroke_left=False):
        self.tunnels = tunnels
        # The starter's stroke socket on the left, for `ipsec statusall`.
        self.stroke_left = stroke_left
        self.left = Side("left", LEFT_VICI)
        self.right = Side("right", RIGHT_VICI)

    def up(self):
        prepare_cache()  # normally done already, outside the namespaces
        os.makedirs(LAB, exist_ok=True)
        overlay_plugins()
        copy_swanctl()
        run("ip", "link", "set", "lo", "up")
        for side, net in ((self.left, "1"), (self.right, "2")):
            run("ip", "netns", "add", side.name)
            run("ip", "-n", side.name, "link", "set", "lo", "up")
            # An address inside each local subnet: routes into a tunnel take
            # their source address from it.
            for i in range(self.tunnels):
                run("ip", "-n", side.name, "addr", "add", "10.%s.%d.1/32" % (net, i), "dev", "lo")
        run("ip", "link", "add", "veth-l", "netns", "left", "type", "veth", "peer", "name", "veth-r",
            "netns", "right")
        for side, dev, addr in ((self.left, "veth-l", "192.0.2.1"), (self.right, "veth-r", "192.0.2.2")):
            run("ip", "-n", side.name, "addr", "add", addr + "/24", "dev", dev)
            run("ip", "-n", side.name, "link", "set", dev, "up")
        for side in (self.left, self.right):
            os.makedirs(os.path.join(side.dir, "swanctl"), exist_ok=True)
            with open(os.path.join(side.dir, "strongswan.conf"), "w") as f:
                f.write(strongswan_conf(side.name, side.vici, self.stroke_left and side is self.left))
            with open(os.path.join(side.dir, "swanctl", "swanctl.conf"), "w") as f:
                f.write(swanctl_conf(side.name, self.tunnels))
            side.start()
            self.load(side)

    def load(self, side):
        side.swanctl("--load-all", "--noprompt")

    def initiate(self, ike="site", child="net"):
        self.left.swanctl("--initiate", "--ike", ike, "--child", child, "--timeout", "30")

    def terminate(self, ike="site"):
        self.left.swanctl("--terminate", "--ike", ike, "--timeout", "30")

    def down(self):
        for side in (self.left, self.right):
            side.stop()
        for name in ("left", "right"):
            run("ip", "netns", "del", name, check=False)
        run("umount", "/usr/lib/ipsec", check=False)
        shutil.rmtree(LAB, ignore_errors=True)


def stop_pid(pid):
    """Ends a daemon that another process started (the lab's command line)."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and os.path.exists("/proc/%d" % pid):
        with open("/proc/%d/stat" % pid) as f:
            if f.read().split(")")[-1].split()[0] == "Z":
                return  # ended; its parent reaps it
        time.sleep(0.05)
    if os.path.exists("/proc/%d" % pid):
        os.kill(pid, signal.SIGKILL)


USAGE = """usage: lab.py prepare          fill the package cache (outside the network namespace)
       lab.py up [--stroke-left] both daemons up, the connections loaded; they keep
                                  running after this command (the tour's lab)
       lab.py initiate|terminate [IKE]
       lab.py down                what `up` started, stopped"""

if __name__ == "__main__":
    args = sys.argv[1:]
    if args == ["prepare"]:
        # Run outside the test's network namespace, which has no route to
        # the package archive.
        prepare_cache()
        print(UNPACKED)
    elif args[:1] == ["up"] and set(args[1:]) <= {"--stroke-left"}:
        lab = Lab(stroke_left="--stroke-left" in args)
        lab.up()
        for side in (lab.left, lab.right):
            with open(os.path.join(LAB, side.name + ".pid"), "w") as f:
                f.write("%d\n" % side.proc.pid)
    elif args[:1] in (["initiate"], ["terminate"]) and len(args) <= 2:
        lab = Lab()
        getattr(lab, args[0])(*args[1:])
    elif args == ["down"]:
        for name in ("left", "right"):
            try:
                with open(os.path.join(LAB, name + ".pid")) as f:
                    stop_pid(int(f.read()))
            except (OSError, ValueError):
                pass
            run("ip", "netns", "del", name, check=False)
        run("umount", "/usr/lib/ipsec", check=False)
    else:
        sys.exit(USAGE)
