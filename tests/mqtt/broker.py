"""Debian's mosquitto broker for the MQTT link's tests and benchmarks, and
the certificates its TLS listeners use.

The broker package enables its service when installed, so it is never
installed: `apt-get download` and `dpkg -x` unpack it once into a cache
outside the clone (${WRENLINK_CACHE:-/var/cache/wrenlink}/mosquitto); its
libraries (libmosquitto1, libcjson1, ...) come with mosquitto-clients and
libmosquitto-dev (scripts/install-deps.sh test). Each broker runs in the
foreground with a configuration of its own, in the caller's namespaces.

`broker.py prepare` fills the cache (run outside the test's network
namespace)."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CACHE = os.path.join(os.environ.get("WRENLINK_CACHE", "/var/cache/wrenlink"), "mosquitto")
UNPACKED = os.path.join(CACHE, "root")
MOSQUITTO = os.path.join(UNPACKED, "usr/sbin/mosquitto")
DEADLINE = 30.0


def prepare_cache():
    if os.access(MOSQUITTO, os.X_OK):
        return
    debs = os.path.join(CACHE, "debs")
    os.makedirs(debs, exist_ok=True)
    # apt's download user cannot write here; root can, and apt only warns.
    subprocess.run(["apt-get", "download", "mosquitto"], cwd=debs, capture_output=True, timeout=300)
    staging = tempfile.mkdtemp(dir=CACHE)
    for deb in sorted(os.listdir(debs)):
        if deb.startswith("mosquitto_") and deb.endswith(".deb"):
            subprocess.run(["dpkg", "-x", os.path.join(debs, deb), staging], check=True)
    shutil.rmtree(UNPACKED, ignore_errors=True)
    os.rename(staging, UNPACKED)
    if not os.access(MOSQUITTO, os.X_OK):
        raise RuntimeError("unpacking mosquitto into %s failed" % CACHE)


def wait_port(port, host="127.0.0.1", deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %s:%d" % (host, port))


class Broker:
    """One mosquitto on 127.0.0.1:PORT. LINES are added to its config."""

    def __init__(self, workdir, port, lines=(), persistence=False, name=None):
        self.port = port
        self.dir = os.path.join(workdir, name or "broker-%d" % port)
        os.makedirs(self.dir, exist_ok=True)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        self.log = os.path.join(self.dir, "log")
        # As root it would drop to the package's user, which an unpacked
        # broker does not have, and could then read neither keys nor its
        # save file.
        text = ["user root", "listener %d 127.0.0.1" % port, "allow_anonymous true"]
        if persistence:
            # What survives a kill -9: saved at every change, once a second.
            text += ["persistence true", "persistence_location %s/" % self.dir,
                     "autosave_on_changes true", "autosave_interval 1"]
        text += list(lines)
        with open(self.conf, "w") as f:
            f.write("\n".join(text) + "\n")
        self.proc = None

    def start(self, wait=True):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=log, stderr=subprocess.STDOUT)
        if wait:
            wait_port(self.port)
        return self

    def kill(self, sig=9):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=DEADLINE)
        self.proc = None

    def stop(self):
        self.kill(15)


def make_certs(d, server_names=("localhost",), server_ips=()):
    """A CA, a server certificate for SERVER_NAMES/IPS, a client certificate
    with CN gw1, and a second CA that signed nothing we use."""
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=d)

    for ca in ("ca", "other-ca"):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=%s" % ca,
            "-keyout", ca + ".key", "-out", ca + ".pem")
    san = ",".join(["DNS:%s" % n for n in server_names] + ["IP:%s" % i for i in server_ips])
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % san)
    with open(os.path.join(d, "client.ext"), "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    for who, cn, ext in (("server", "broker", "server.ext"), ("client", "gw1", "client.ext")):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % cn, "-keyout", who + ".key",
            "-out", who + ".csr")
        run("openssl", "x509", "-req", "-in", who + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", ext, "-out", who + ".pem")
    for f in os.listdir(d):
        if f.endswith(".key"):
            os.chmod(os.path.join(d, f), 0o600)


if __name__ == "__main__":
    if sys.argv[1:] == ["prepare"]:
        prepare_cache()
    else:
        sys.exit("usage: broker.py prepare")
