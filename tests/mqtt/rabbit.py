"""A three-node RabbitMQ cluster with its MQTT plugin, on loopback, for the
MQTT link's cluster test: Debian's rabbitmq-server 3.10 and the Erlang
packages it runs on, unpacked with `apt-get download` and `dpkg -x` into a
cache outside the clone (${WRENLINK_CACHE:-/var/cache/wrenlink}/rabbitmq),
never installed (the packages enable their services, epmd's socket among
them). Each node has its own name, ports and folders and one shared Erlang
cookie; classic peer discovery clusters them at their first start.

`rabbit.py prepare` fills the cache (run outside the test's network
namespace)."""
import os
import shutil
import subprocess
import sys
import tempfile

CACHE = os.path.join(os.environ.get("WRENLINK_CACHE", "/var/cache/wrenlink"), "rabbitmq")
ROOT = os.path.join(CACHE, "root")
PACKAGES = ["rabbitmq-server", "erlang-base", "erlang-asn1", "erlang-crypto", "erlang-eldap", "erlang-ftp",
            "erlang-inets", "erlang-mnesia", "erlang-os-mon", "erlang-parsetools", "erlang-public-key",
            "erlang-runtime-tools", "erlang-snmp", "erlang-ssl", "erlang-syntax-tools", "erlang-tftp",
            "erlang-tools", "erlang-xmerl"]
SERVER = "usr/lib/rabbitmq/lib/rabbitmq_server-3.10.8"
NODES = 3


def prepare_cache():
    if os.access(os.path.join(ROOT, SERVER, "sbin/rabbitmq-server"), os.X_OK):
        return
    debs = os.path.join(CACHE, "debs")
    os.makedirs(debs, exist_ok=True)
    subprocess.run(["apt-get", "download"] + PACKAGES, cwd=debs, capture_output=True, timeout=600)
    staging = tempfile.mkdtemp(dir=CACHE)
    for deb in sorted(os.listdir(debs)):
        if deb.endswith(".deb"):
            subprocess.run(["dpkg", "-x", os.path.join(debs, deb), staging], check=True)
    # Erlang's start scripts name their root; here it is the cache.
    erlang = os.path.join(ROOT, "usr/lib/erlang")
    for script in ["usr/lib/erlang/bin/erl", "usr/lib/erlang/bin/start"] + [
            os.path.join("usr/lib/erlang", d, "bin/erl") for d in os.listdir(os.path.join(staging, "usr/lib/erlang"))
            if d.startswith("erts-")]:
        path = os.path.join(staging, script)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("ROOTDIR=/usr/lib/erlang", "ROOTDIR=" + erlang))
    shutil.rmtree(ROOT, ignore_errors=True)
    os.rename(staging, ROOT)


def mqtt_port(n):
    return 18830 + n


class Cluster:
    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "rabbit")
        self.procs = {}

    def env(self, n):
        d = os.path.join(self.dir, "n%d" % n)
        return d, dict(os.environ, HOME=d, PATH=os.path.join(ROOT, "usr/lib/erlang/bin") + ":" + os.environ["PATH"],
                       RABBITMQ_NODENAME="r%d@localhost" % n, RABBITMQ_USE_LONGNAME="false",
                       RABBITMQ_DIST_PORT=str(25670 + n), RABBITMQ_MNESIA_BASE=d + "/mnesia",
                       RABBITMQ_LOG_BASE=d + "/log", RABBITMQ_CONFIG_FILE=d + "/rabbitmq",
                       RABBITMQ_ENABLED_PLUGINS_FILE=d + "/enabled_plugins",
                       RABBITMQ_PLUGINS_DIR=os.path.join(ROOT, SERVER, "plugins"),
                       RABBITMQ_CONF_ENV_FILE=d + "/rabbitmq-env.conf", RABBITMQ_PID_FILE=d + "/pid",
                       RABBITMQ_ADVANCED_CONFIG_FILE=d + "/advanced.config")

    def start(self, n):
        d, env = self.env(n)
        os.makedirs(d, exist_ok=True)
        cookie = os.path.join(d, ".erlang.cookie")
        if not os.path.exists(cookie):
            with open(cookie, "w") as f:
                f.write("WRENLINKMQTTCLUSTERCOOKIE")
            os.chmod(cookie, 0o400)
        with open(os.path.join(d, "rabbitmq.conf"), "w") as f:
            f.write("listeners.tcp.default = %d\n" % (5670 + n))
            f.write("mqtt.listeners.tcp.default = %d\n" % mqtt_port(n))
            f.write("mqtt.allow_anonymous = true\nloopback_users = none\n")
            f.write("cluster_formation.peer_discovery_backend = classic_config\n")
            for i in range(1, NODES + 1):
                f.write("cluster_formation.classic_config.nodes.%d = r%d@localhost\n" % (i, i))
        with open(os.path.join(d, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_mqtt].\n")
        with open(os.path.join(d, "out.log"), "ab") as log:
            self.procs[n] = subprocess.Popen([os.path.join(ROOT, SERVER, "sbin/rabbitmq-server")], env=env,
                                             stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def kill(self, n):
        p = self.procs.pop(n, None)
        if p and p.poll() is None:
            # The whole node: the shell script, beam and its helpers.
            os.killpg(p.pid, 9)
            p.wait()

    def stop(self):
        for n in list(self.procs):
            self.kill(n)


if __name__ == "__main__":
    if sys.argv[1:] == ["prepare"]:
        prepare_cache()
    else:
        sys.exit("usage: rabbit.py prepare")
