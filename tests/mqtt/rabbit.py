"""A three-node RabbitMQ cluster with its MQTT plugin (MQTT 3.1.1), for the
MQTT link's test against a clustered broker and its benchmark.

The server package enables its service when installed, so neither it nor
Erlang is installed: `apt-get download` and `dpkg -x` unpack them once into a
cache outside the clone (${WRENLINK_CACHE:-/var/cache/wrenlink}/rabbitmq).
Erlang's start script finds its root from where it lies, and the server's
scripts are run from the unpacked tree with every path, port, node name and
the Erlang cookie of the caller's own (a folder per node; the nodes' names
are NAME@localhost, their port mapper on a port of its own). Nothing is
started as the host's service and nothing leaves loopback.

The plugin registers client ids through a Raft group that needs a majority:
two nodes are not enough, hence three.

`rabbit.py prepare` fills the cache (run outside the test's network
namespace)."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CACHE = os.path.join(os.environ.get("WRENLINK_CACHE", "/var/cache/wrenlink"), "rabbitmq")
UNPACKED = os.path.join(CACHE, "root")
SERVER_BIN = os.path.join(UNPACKED, "usr/lib/rabbitmq/bin")
ERLANG_BIN = os.path.join(UNPACKED, "usr/lib/erlang/bin")
PACKAGES = ["rabbitmq-server"] + ["erlang-" + p for p in (
    "base", "asn1", "crypto", "eldap", "inets", "mnesia", "os-mon", "parsetools", "public-key",
    "runtime-tools", "ssl", "syntax-tools", "tools", "xmerl")]
DEADLINE = 180.0  # a node starts in 15-25 s on a loaded 2-core machine
COOKIE = "WRENLINKMQTTCLUSTERTEST"


def prepare_cache():
    if os.access(os.path.join(SERVER_BIN, "rabbitmq-server"), os.X_OK):
        return
    debs = os.path.join(CACHE, "debs")
    os.makedirs(debs, exist_ok=True)
    # apt's download user cannot write here; root can, and apt only warns.
    subprocess.run(["apt-get", "download"] + PACKAGES, cwd=debs, capture_output=True, timeout=600)
    staging = tempfile.mkdtemp(dir=CACHE)
    for deb in sorted(os.listdir(debs)):
        if deb.endswith(".deb"):
            subprocess.run(["dpkg", "-x", os.path.join(debs, deb), staging], check=True)
    # Erlang's start scripts name their root; it is here now.
    erlang = os.path.join(staging, "usr/lib/erlang")
    for script in [os.path.join(erlang, "bin/erl")] + [os.path.join(erlang, d, "bin/erl")
                                                        for d in os.listdir(erlang) if d.startswith("erts-")]:
        with open(script) as f:
            text = f.read()
        with open(script, "w") as f:
            f.write(text.replace("ROOTDIR=/usr/lib/erlang", "ROOTDIR=" + os.path.join(UNPACKED, "usr/lib/erlang")))
    shutil.rmtree(UNPACKED, ignore_errors=True)
    os.rename(staging, UNPACKED)
    if not os.access(os.path.join(SERVER_BIN, "rabbitmq-server"), os.X_OK):
        raise RuntimeError("unpacking rabbitmq-server into %s failed" % CACHE)


def port_open(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


class Cluster:
    """Nodes n1..nN; they find each other through a fixed list of peers. Node i listens for MQTT on BASE_PORT + i, for AMQP on
    BASE_PORT + 10 + i and for its peers on BASE_PORT + 20 + i."""

    def __init__(self, workdir, base_port=18900, nodes=3):
        self.dir = os.path.join(workdir, "rabbit")
        self.base = base_port
        self.names = ["n%d" % i for i in range(1, nodes + 1)]
        self.procs = {}
        self.epmd_port = base_port + 30
        os.makedirs(self.dir, exist_ok=True)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home, exist_ok=True)
        cookie = os.path.join(self.home, ".erlang.cookie")
        with open(cookie, "w") as f:
            f.write(COOKIE)
        os.chmod(cookie, 0o400)

    def mqtt_port(self, name):
        return self.base + self.names.index(name) + 1

    def node(self, name):
        return "%s@localhost" % name

    def env(self, name):
        i = self.names.index(name) + 1
        d = os.path.join(self.dir, name)
        return dict(os.environ, HOME=self.home, ERL_EPMD_PORT=str(self.epmd_port),
                    PATH=ERLANG_BIN + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                    RABBITMQ_NODENAME=self.node(name), RABBITMQ_USE_LONGNAME="false",
                    RABBITMQ_NODE_IP_ADDRESS="127.0.0.1", RABBITMQ_NODE_PORT=str(self.base + 10 + i),
                    RABBITMQ_DIST_PORT=str(self.base + 20 + i),
                    RABBITMQ_CONFIG_FILE=os.path.join(d, "rabbitmq.conf"),
                    RABBITMQ_CONF_ENV_FILE=os.path.join(d, "rabbitmq-env.conf"),
                    RABBITMQ_ADVANCED_CONFIG_FILE=os.path.join(d, "advanced.config"),
                    RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(d, "enabled_plugins"),
                    RABBITMQ_MNESIA_BASE=os.path.join(d, "mnesia"), RABBITMQ_LOG_BASE=os.path.join(d, "log"),
                    RABBITMQ_PID_FILE=os.path.join(d, "pid"), RABBITMQ_LOGS=os.path.join(d, "log", "node.log"))

    def write_config(self, name):
        d = os.path.join(self.dir, name)
        os.makedirs(os.path.join(d, "log"), exist_ok=True)
        lines = ["listeners.tcp.default = 127.0.0.1:%d" % (self.base + 10 + self.names.index(name) + 1),
                 "mqtt.listeners.tcp.default = 127.0.0.1:%d" % self.mqtt_port(name),
                 "mqtt.allow_anonymous = true",
                 "cluster_formation.peer_discovery_backend = classic_config"]
        lines += ["cluster_formation.classic_config.nodes.%d = %s" % (i + 1, self.node(n))
                  for i, n in enumerate(self.names)]
        # Memory and disk alarms would block publishers on a busy machine.
        lines += ["vm_memory_high_watermark.absolute = 1GB", "disk_free_limit.absolute = 1MB"]
        with open(os.path.join(d, "rabbitmq.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(d, "rabbitmq-env.conf"), "w") as f:
            f.write("")
        with open(os.path.join(d, "advanced.config"), "w") as f:
            f.write("[].\n")
        with open(os.path.join(d, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_mqtt].\n")

    def start(self, name):
        self.write_config(name)
        log = open(os.path.join(self.dir, name, "console.log"), "ab")
        self.procs[name] = subprocess.Popen([os.path.join(SERVER_BIN, "rabbitmq-server")], env=self.env(name),
                                            stdout=log, stderr=subprocess.STDOUT, cwd=os.path.join(self.dir, name),
                                            start_new_session=True)
        log.close()

    def start_all(self):
        """The first node alone, then the others at once: nodes that all start
        together may each find no peer running and form clusters of their
        own (seen here: one run in four)."""
        self.start(self.names[0])
        self.wait_mqtt(self.names[:1])
        for n in self.names[1:]:
            self.start(n)

    def ctl(self, name, *args, timeout=60):
        return subprocess.run([os.path.join(SERVER_BIN, "rabbitmqctl"), "-n", self.node(name)] + list(args),
                              env=self.env(name), capture_output=True, text=True, timeout=timeout)

    def wait_mqtt(self, names=None, deadline=DEADLINE):
        """Until each node's MQTT listener takes connections."""
        end = time.monotonic() + deadline
        for n in names or self.names:
            while not port_open(self.mqtt_port(n)):
                p = self.procs.get(n)
                if p is not None and p.poll() is not None:
                    raise RuntimeError("node %s ended:\n%s" % (n, self.console(n)))
                if time.monotonic() > end:
                    raise RuntimeError("node %s has no MQTT listener after %d s:\n%s" % (n, deadline, self.console(n)))
                time.sleep(0.2)

    def wait_clustered(self, deadline=DEADLINE):
        """Until the first node sees every node running."""
        end = time.monotonic() + deadline
        while True:
            r = self.ctl(self.names[0], "cluster_status", "--formatter", "json")
            if r.returncode == 0:
                import json
                running = json.loads(r.stdout).get("running_nodes", [])
                if len(running) == len(self.names):
                    return
            if time.monotonic() > end:
                raise RuntimeError("the cluster did not form:\n%s\n%s" % (r.stdout, r.stderr))
            time.sleep(1)

    def wait_mqtt_accepts(self, deadline=DEADLINE):
        """Until an MQTT client is accepted on every node: a node listens
        before the plugin's Raft group for client ids has a leader, and
        refuses clients until it has ("broker unavailable")."""
        end = time.monotonic() + deadline
        for n in self.names:
            while True:
                r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.mqtt_port(n)), "-q", "1",
                                    "-i", "probe-" + n, "-t", "probe/" + n, "-m", "x"],
                                   capture_output=True, text=True, timeout=60)
                if r.returncode == 0:
                    break
                if time.monotonic() > end:
                    raise RuntimeError("node %s refuses MQTT clients: %s%s" % (n, r.stderr, self.log(n)))
                time.sleep(0.5)

    def console(self, name):
        try:
            with open(os.path.join(self.dir, name, "console.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def log(self, name, tail=6000):
        try:
            with open(os.path.join(self.dir, name, "log", "node.log"), errors="replace") as f:
                return f.read()[-tail:]
        except OSError:
            return ""

    def rss_kib(self, name):
        """Resident memory of the node: its start script, the Erlang machine
        and the helpers it started, all in the node's process group."""
        group = self.procs[name].pid
        total = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[2]) != group:
                    continue
                with open("/proc/%s/status" % entry) as f:
                    total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            except (OSError, StopIteration, IndexError, ValueError):
                continue
        return total

    def kill(self, name):
        p = self.procs.pop(name, None)
        if p and p.poll() is None:
            os.killpg(p.pid, 9)
            p.wait(timeout=60)

    def stop_all(self):
        for n in list(self.procs):
            self.kill(n)
        # The port mapper the first node started outlives the nodes.
        subprocess.run([os.path.join(ERLANG_BIN, "epmd"), "-port", str(self.epmd_port), "-kill"],
                       capture_output=True, env=dict(os.environ, ERL_EPMD_PORT=str(self.epmd_port)))


if __name__ == "__main__":
    if sys.argv[1:] == ["prepare"]:
        prepare_cache()
    else:
        sys.exit("usage: rabbit.py prepare")
