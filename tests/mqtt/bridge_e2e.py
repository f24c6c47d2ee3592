#!/usr/bin/env python3
"""wrenlink-mqtt end to end: the real bridge, the real wrenlink on the GPIO
simulator and the host bus daemon, a stand-in for sablewatch's object
(fake_ipsec.cc), and Debian's mosquitto (broker.py), with mosquitto_sub and
mosquitto_pub as the dashboard.

Covered: discovery and states; commands good, bad and retained; the last
will on kill -9; a broker restart with persistence; failover from a killed
broker to the next; Home Assistant's birth message; TLS with certificates
made here (a wrong CA, a missing client certificate and a wrong host name
refused); the bus daemon and wrenlink restarting; and that a black-holed
broker or an unanswering resolver never holds up the bridge's loop.

Run by CTest inside tests/support/in_namespace.sh and `unshare --net --pid`:
the only network is this namespace's loopback and a veth pair that drops
everything sent to the black hole."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker as mq  # noqa: E402

BRIDGE = os.environ["MQTT_TEST_BRIDGE"]
UBUSD = os.environ["MQTT_TEST_UBUSD"]
UBUS = os.environ["MQTT_TEST_UBUS"]
WRENLINK = os.environ["MQTT_TEST_WRENLINK"]
GPIOSIM = os.environ["MQTT_TEST_GPIOSIM"]
GPIOSIM_CTL = os.environ["MQTT_TEST_GPIOSIM_CTL"]
FAKE_IPSEC = os.environ["MQTT_TEST_FAKE_IPSEC"]
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
SOCKET = "/var/run/ubus/ubus.sock"
DEADLINE = 30.0  # generous: the machine may be loaded
DO_LINE, DI_LINE = 2, 3
BASE = "wrenlink/gw1"
HA = "homeassistant"
BLACK_HOLE = "10.55.0.2"  # on a dummy interface: every packet is dropped


def eventually(pred, deadline=DEADLINE, what="condition"):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        r = pred()
        if r:
            return r
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


class Output:
    """A process whose standard output and error are collected as they come."""

    def __init__(self, argv, env=None, cwd=None):
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, **(env or {})), cwd=cwd)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def text(self):
        with self.lock:
            return "\n".join(l for _, l in self.lines)

    def wait_line(self, part, deadline=DEADLINE, after=0):
        def found():
            with self.lock:
                for i, (_, l) in enumerate(self.lines):
                    if i >= after and part in l:
                        return (i, l)
            return None
        return eventually(found, deadline,
                          lambda: "%r in the output of %s:\n%s" % (part, self.proc.args[0], self.text()))

    def count(self):
        with self.lock:
            return len(self.lines)

    def kill(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Sub:
    """mosquitto_sub on everything: (retained, topic, payload) as they come."""

    def __init__(self, port, topics=("#",), extra=()):
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-F", "%r %t %l %p"]
        for t in topics:
            argv += ["-t", t]
        self.out = Output(argv + list(extra))

    def messages(self):
        result = []
        with self.out.lock:
            lines = [l for _, l in self.out.lines]
        for l in lines:
            parts = l.split(" ", 3)
            if len(parts) < 3 or parts[0] not in ("0", "1"):
                continue
            result.append((parts[0] == "1", parts[1], parts[3] if len(parts) > 3 else ""))
        return result

    def wait(self, topic, payload=None, retained=None, deadline=DEADLINE, after=0):
        def found():
            for i, (r, t, p) in enumerate(self.messages()):
                if i >= after and t == topic and (payload is None or p == payload) and (retained is None or r == retained):
                    return (r, t, p)
            return None
        return eventually(found, deadline,
                          lambda: "%s %r on the broker; saw:\n%s" % (topic, payload, self.out.text()[-3000:]))

    def last(self, topic):
        found = [p for _, t, p in self.messages() if t == topic]
        return found[-1] if found else None

    def stop(self):
        self.out.kill(signal.SIGTERM)


def pub(port, topic, payload, retain=False, extra=()):
    argv = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic, "-m", payload]
    if retain:
        argv.append("-r")
    subprocess.run(argv + list(extra), check=True, timeout=DEADLINE, capture_output=True)


def retained(port, topic_filter, deadline=3):
    """What the broker keeps retained under a filter, read by a fresh subscriber."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic_filter, "-F", "%t %p",
                        "--retained-only", "-W", str(deadline)], capture_output=True, text=True,
                       timeout=deadline + DEADLINE)
    out = {}
    for line in r.stdout.splitlines():
        t, _, p = line.partition(" ")
        out[t] = p
    return out


CONNS = {"conns": [{"name": "site"}, {"name": "lab/b+c"}]}
SAS_UP = {"sas": [{"name": "site", "uniqueid": 1, "state": "ESTABLISHED", "local_host": "192.0.2.1",
                   "remote_host": "192.0.2.7", "established": 14,
                   "children": [{"name": "net", "state": "INSTALLED", "bytes_in": 1200, "bytes_out": 800}]}]}
SAS_DOWN = {"sas": []}


class Gateway(unittest.TestCase):
    """The gateway and its brokers, started per test; the helpers of the tests."""
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # A black hole: frames to BLACK_HOLE go out on a veth pair to a
        # hardware address nobody has, and the other end drops them.
        for cmd in (["ip", "link", "add", "hole0", "type", "veth", "peer", "name", "hole1"],
                    ["ip", "addr", "add", "10.55.0.1/24", "dev", "hole0"],
                    ["ip", "link", "set", "hole0", "up"], ["ip", "link", "set", "hole1", "up"],
                    ["ip", "neigh", "replace", BLACK_HOLE, "lladdr", "02:00:00:00:55:02", "dev", "hole0",
                     "nud", "permanent"]):
            subprocess.run(cmd, check=True)

    def setUp(self):
        assert os.access("/var/run/ubus", os.W_OK), "run me through tests/support/in_namespace.sh"
        self.dir = tempfile.mkdtemp(prefix="mqtt-e2e.")
        self.procs = []
        self.brokers = []
        self.state = os.path.join(self.dir, "chip")
        subprocess.run([GPIOSIM_CTL, "-s", self.state, "create", "--lines", "8"], check=True)
        self.ipsec_dir = os.path.join(self.dir, "ipsec")
        os.makedirs(self.ipsec_dir)
        self.write_ipsec(CONNS, SAS_UP)
        self.bus = None
        self.wrenlink = None
        self.ipsec = None
        self.bridge = None
        self.start_bus()

    def tearDown(self):
        for p in [self.bridge, self.ipsec, self.wrenlink, self.bus] + self.procs:
            if p:
                p.kill()
        for b in self.brokers:
            b.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- the gateway's side -------------------------------------------------
    def start_bus(self, acl_dir=None):
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)
        self.bus = Output([UBUSD] + (["-A", acl_dir] if acl_dir else []))
        eventually(lambda: os.path.exists(SOCKET), what="the bus socket")

    def start_wrenlink(self, settings="commands off\nevents on\n"):
        conf = os.path.join(self.dir, "wrenlink.conf")
        with open(conf, "w") as f:
            f.write(settings)
        os.chmod(conf, 0o600)
        self.wrenlink = Output([WRENLINK, "-p", conf], env={"LD_PRELOAD": GPIOSIM, "GPIOSIM_STATE": self.state})
        self.wrenlink.wait_line("Add 'gpio' to ubus")

    def start_ipsec(self):
        self.ipsec = Output([FAKE_IPSEC, self.ipsec_dir])
        self.ipsec.wait_line("added")

    def write_ipsec(self, conns, sas):
        for name, body in (("conns", conns), ("sas", sas)):
            tmp = os.path.join(self.ipsec_dir, name + ".tmp")
            with open(tmp, "w") as f:
                json.dump(body, f)
            os.rename(tmp, os.path.join(self.ipsec_dir, name + ".json"))

    def set_input(self, physical):
        subprocess.run([GPIOSIM_CTL, "-s", self.state, "set", str(DI_LINE), str(physical)], check=True)

    def input_level(self):
        r = subprocess.run([GPIOSIM_CTL, "-s", self.state, "get", str(DI_LINE)], capture_output=True, text=True)
        return int(r.stdout.split("logical=")[1].split()[0])

    def output_level(self):
        r = subprocess.run([GPIOSIM_CTL, "-s", self.state, "get", str(DO_LINE)], capture_output=True, text=True)
        return int(r.stdout.split("logical=")[1].split()[0])

    # --- the broker's side --------------------------------------------------
    def broker(self, port=18830, **kw):
        b = mq.Broker(self.dir, port, **kw).start()
        self.brokers.append(b)
        return b

    def start_bridge(self, brokers=("127.0.0.1:18830",), extra="", keepalive=10, user=None):
        conf = os.path.join(self.dir, "mqtt.conf")
        with open(conf, "w") as f:
            f.write("".join("broker %s\n" % b for b in brokers))
            f.write("device_id gw1\nkeepalive %d\n%s" % (keepalive, extra))
        os.chmod(conf, 0o644)
        run_as = ["setpriv", "--reuid", user, "--regid", user, "--clear-groups"] if user else []
        self.bridge = Output(run_as + [BRIDGE, "-c", conf])
        return self.bridge

    def sub(self, port=18830, topics=("#",)):
        s = Sub(port, topics)
        self.procs.append(s.out)
        time.sleep(0)  # the subscriber connects on its own; tests wait on messages
        return s

    def wait_online(self, sub, after=0):
        sub.wait(BASE + "/availability", "online", after=after)

    def whole_gateway(self):
        self.start_wrenlink()
        self.start_ipsec()
        b = self.broker()
        s = self.sub()
        self.start_bridge()
        self.wait_online(s)
        return b, s


class BridgeTest(Gateway):
    def test_discovery_configs_and_states(self):
        _, s = self.whole_gateway()
        s.wait(BASE + "/wrenlink/availability", "online")
        s.wait(BASE + "/sablewatch/availability", "online")
        s.wait(BASE + "/ipsec/site", "ON")
        kept = retained(18830, "#")
        configs = {t: json.loads(p) for t, p in kept.items() if t.startswith(HA + "/") and p}
        tunnel_b = [t for t in configs if "/ipsec_lab_b_c-" in t]
        self.assertEqual(len(tunnel_b), 1, sorted(configs))
        expected = {HA + "/binary_sensor/gw1/input/config", HA + "/switch/gw1/output/config",
                    HA + "/sensor/gw1/wrenlink_started/config", HA + "/binary_sensor/gw1/ipsec_site/config",
                    tunnel_b[0]}
        self.assertEqual(set(configs), expected)
        uniques = set()
        for topic, c in configs.items():
            with self.subTest(topic=topic):
                self.assertEqual(c["availability_mode"], "all")
                avail = [a["topic"] for a in c["availability"]]
                self.assertEqual(avail[0], BASE + "/availability")
                self.assertIn(avail[1], (BASE + "/wrenlink/availability", BASE + "/sablewatch/availability"))
                self.assertEqual(c["device"]["identifiers"], ["wrenlink_gw1"])
                self.assertEqual(c["origin"]["name"], "wrenlink-mqtt")
                uniques.add(c["unique_id"])
                # Every topic the config names is one of ours, and retained.
                for key in ("state_topic", "json_attributes_topic"):
                    if key in c:
                        self.assertTrue(c[key].startswith(BASE + "/"), c[key])
                for a in avail:
                    self.assertEqual(kept.get(a), "online", a)
                self.assertIn(kept.get(c["state_topic"]), ("ON", "OFF") if "sensor/" not in topic or
                              "binary" in topic else (kept.get(c["state_topic"]),))
        self.assertEqual(len(uniques), 5)
        self.assertEqual(configs[tunnel_b[0]]["name"], "Tunnel lab/b+c")
        self.assertEqual(configs[HA + "/binary_sensor/gw1/ipsec_site/config"]["device_class"], "connectivity")
        self.assertEqual(kept[BASE + "/ipsec/" + tunnel_b[0].split("/")[3][len("ipsec_"):]], "OFF")
        attrs = json.loads(kept[BASE + "/ipsec/site/attributes"])
        self.assertEqual((attrs["state"], attrs["bytes_in"], attrs["remote_host"]), ("ESTABLISHED", 1200, "192.0.2.7"))
        self.assertRegex(kept[BASE + "/wrenlink/started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        # An input edge: the state, retained, and one event record.
        before = kept[BASE + "/input"]
        self.set_input(1 if before == "ON" else 0)
        after = "OFF" if before == "ON" else "ON"
        s.wait(BASE + "/input", after, retained=False)
        ev = json.loads(s.wait(BASE + "/events")[2])
        self.assertEqual(ev["event"], "gpio.input")
        self.assertEqual(ev["data"]["value"], 1 if after == "ON" else 0)
        self.assertRegex(ev["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(retained(18830, BASE + "/input")[BASE + "/input"], after)
        self.assertNotIn(BASE + "/events", retained(18830, BASE + "/events"))

        # A tunnel goes down, and one is removed from the configuration.
        n = len(s.messages())
        self.write_ipsec({"conns": [{"name": "site"}]}, SAS_DOWN)
        subprocess.run([UBUS, "send", "ipsec.child", '{"ike":"site","name":"net","up":false}'], check=True)
        s.wait(BASE + "/ipsec/site", "OFF", after=n)
        ev = [json.loads(p) for _, t, p in s.messages()[n:] if t == BASE + "/events"]
        eventually(lambda: any(e["event"] == "ipsec.child" for e in
                               [json.loads(p) for _, t, p in s.messages()[n:] if t == BASE + "/events"]),
                   what="the ipsec.child record")
        # The removal follows the next conns read (sablewatch back on the bus).
        self.ipsec.kill()
        s.wait(BASE + "/sablewatch/availability", "offline", after=n)
        self.start_ipsec()
        s.wait(tunnel_b[0], "", after=n)
        eventually(lambda: tunnel_b[0] not in retained(18830, HA + "/#"), what="the removed config gone")

    def test_commands_good_bad_and_retained(self):
        # A retained command left on the broker before the bridge connects is
        # never obeyed: it would replay at every reconnect.
        self.start_wrenlink()
        self.start_ipsec()
        self.broker()
        s = self.sub()
        pub(18830, BASE + "/output/set", "ON", retain=True)
        self.start_bridge()
        self.wait_online(s)
        self.bridge.wait_line("command ignored (retained)")
        self.assertEqual(self.output_level(), 0)
        # Published retained while the bridge listens, it arrives as a fresh
        # command (the broker clears the flag for subscribers already there)
        # and is obeyed once; after a reconnect it is not obeyed again.
        pub(18830, BASE + "/output/set", "OFF", retain=True)
        pub(18830, BASE + "/output/set", "ON", retain=True)
        eventually(lambda: self.output_level() == 1, what="the live command")
        pub(18830, BASE + "/output/set", "OFF")
        eventually(lambda: self.output_level() == 0, what="the output off")
        self.bridge.kill()
        mark = 0
        self.start_bridge()
        self.bridge.wait_line("command ignored (retained)", after=mark)
        self.wait_online(s)
        self.assertEqual(self.output_level(), 0)
        pub(18830, BASE + "/output/set", "", retain=True)  # cleared

        cases = [("ON", 1), ("OFF", 0), ('{"value": 1}', 1), ('{"value": 0, "timeout": 0}', 0)]
        for payload, level in cases:
            with self.subTest(payload=payload):
                n = len(s.messages())
                pub(18830, BASE + "/output/set", payload)
                eventually(lambda: self.output_level() == level, what="the output at %d" % level)
                s.wait(BASE + "/output", "ON" if level else "OFF", after=n)
        # With a timeout: on now, back off by itself.
        n = len(s.messages())
        pub(18830, BASE + "/output/set", '{"value": 1, "timeout": 1}')
        s.wait(BASE + "/output", "ON", after=n)
        s.wait(BASE + "/output", "OFF", after=n)
        self.assertEqual(self.output_level(), 0)

        bad = ["on", "TOGGLE", '{"value": 2}', '{"value": 1, "extra": 1}', "x" * 300, "\x1b[31mred\nline"]
        for payload in bad:
            with self.subTest(payload=payload[:20]):
                mark = self.bridge.count()
                pub(18830, BASE + "/output/set", payload)
                i, line = self.bridge.wait_line("command ignored", after=mark)
                self.assertNotIn("\x1b", line)
        time.sleep(0)  # nothing to wait for: the output must simply stay
        self.assertEqual(self.output_level(), 0)
        # Every log line of the bridge is one line: no payload broke one up.
        self.assertFalse(any(l.startswith("line") for l in self.bridge.text().splitlines()))

    def test_command_flood_is_bounded(self):
        b, s = self.whole_gateway()
        s.wait(BASE + "/output", "OFF")
        # 300 commands in one burst: each is taken or replaced by a newer one;
        # the last always wins.
        args = []
        for i in range(300):
            args.append("ON" if i % 2 == 0 else "OFF")
        args[-1] = "ON"
        lines = "\n".join(args) + "\n"
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", "18830", "-q", "1", "-t", BASE + "/output/set",
                        "-l"], input=lines, text=True, check=True, timeout=DEADLINE)
        eventually(lambda: self.output_level() == 1 and s.last(BASE + "/output") == "ON", what="the last command")
        self.assertIsNone(self.bridge.proc.poll())

    def test_last_will_on_kill(self):
        b, s = self.whole_gateway()
        n = len(s.messages())
        self.bridge.kill(signal.SIGKILL)
        s.wait(BASE + "/availability", "offline", after=n, deadline=10)
        self.assertEqual(retained(18830, BASE + "/availability")[BASE + "/availability"], "offline")
        # A clean stop says offline itself.
        self.start_bridge()
        self.wait_online(s, after=n)
        n = len(s.messages())
        self.bridge.kill(signal.SIGTERM)
        s.wait(BASE + "/availability", "offline", after=n)
        self.assertEqual(self.bridge.proc.returncode, 0)

    def test_broker_restart_with_persistence(self):
        self.start_wrenlink()
        self.start_ipsec()
        b = self.broker(persistence=True)
        s = self.sub()
        self.start_bridge()
        self.wait_online(s)
        s.wait(BASE + "/ipsec/site", "ON")
        time.sleep(0)  # autosave_on_changes writes at once
        eventually(lambda: os.path.exists(os.path.join(b.dir, "mosquitto.db")), what="the broker's save file")
        b.kill(signal.SIGKILL)
        lost, _ = self.bridge.wait_line("connection lost")
        # Meanwhile the input changes: the bridge keeps it for the broker.
        before = retained  # noqa: F841 (the broker is down; nothing to read)
        self.set_input(1)
        self.set_input(0)
        self.set_input(1)
        b.start()
        kept = retained(18830, HA + "/#")
        self.assertIn(HA + "/switch/gw1/output/config", kept, "configs survived the restart")
        s2 = self.sub()
        self.wait_online(s2)
        # Its next attempt may be some pauses of the back-off away.
        self.bridge.wait_line(": connected", after=lost, deadline=120)
        # The state published on reconnect is the current one, and the events
        # queued meanwhile arrive.
        # wrenlink's value once its debounce has settled on the pin's level.
        def settled():
            r = subprocess.run([UBUS, "call", "gpio", "info"], capture_output=True, text=True, check=True)
            di = json.loads(r.stdout)["DI_value"]
            return (di,) if di == self.input_level() else None
        di, = eventually(settled, what="wrenlink's input settled")
        eventually(lambda: retained(18830, BASE + "/input").get(BASE + "/input") == ("ON" if di else "OFF"),
                   what=lambda: "the current input state %d; retained %r; seen %r; bridge:\n%s\nwrenlink:\n%s" % (
                       di, retained(18830, BASE + "/input"), [m for m in s2.messages() if "input" in m[1]],
                       self.bridge.text(), self.wrenlink.text()[-2000:]))
        eventually(lambda: sum(1 for _, t, _ in s2.messages() if t == BASE + "/events") >= 1,
                   what="the queued events")

    def test_failover_to_the_next_broker(self):
        self.start_wrenlink()
        first = self.broker(18830)
        second = self.broker(18831)
        s1 = self.sub(18830)
        s2 = self.sub(18831)
        self.start_bridge(brokers=("127.0.0.1:18830", "127.0.0.1:18831"))
        self.wait_online(s1)
        first.kill(signal.SIGKILL)
        self.wait_online(s2)
        s2.wait(HA + "/switch/gw1/output/config")
        s2.wait(BASE + "/output")
        # Commands work on the second broker.
        pub(18831, BASE + "/output/set", "ON")
        eventually(lambda: self.output_level() == 1, what="the command through the second broker")

    def test_birth_message_republishes(self):
        _, s = self.whole_gateway()
        s.wait(HA + "/switch/gw1/output/config")
        n = len(s.messages())
        pub(18830, HA + "/status", "online")
        s.wait(HA + "/switch/gw1/output/config", after=n)
        s.wait(HA + "/binary_sensor/gw1/ipsec_site/config", after=n)
        s.wait(BASE + "/output", after=n)
        s.wait(BASE + "/availability", "online", after=n)
        # Anything else on the status topic changes nothing.
        n = len(s.messages())
        pub(18830, HA + "/status", "offline")
        pub(18830, BASE + "/probe", "x")
        s.wait(BASE + "/probe", after=n)
        self.assertFalse([t for _, t, _ in s.messages()[n:] if t.startswith(HA + "/switch")])

    def test_wrenlink_without_events_is_offline_for_the_link(self):
        self.start_wrenlink("commands off\nevents off\n")
        self.broker()
        s = self.sub()
        self.start_bridge()
        self.wait_online(s)
        s.wait(BASE + "/wrenlink/availability", "offline")
        self.bridge.wait_line('settings say "events off"')
        # Its values are still read once, and commands still go through.
        s.wait(BASE + "/output", "OFF")
        pub(18830, BASE + "/output/set", "ON")
        eventually(lambda: self.output_level() == 1, what="the command with events off")
        # One line, not one per read.
        self.bridge.kill(signal.SIGTERM)
        self.assertEqual(self.bridge.text().count("events off"), 1, self.bridge.text())

    def test_discovery_off_removes_the_configs(self):
        _, s = self.whole_gateway()
        s.wait(HA + "/binary_sensor/gw1/ipsec_site/config")
        self.bridge.kill(signal.SIGTERM)
        self.start_bridge(extra="discovery off\n")
        eventually(lambda: not any(p for t, p in retained(18830, HA + "/#").items()), what="every config removed")
        # The states still come.
        self.wait_online(s)
        s.wait(BASE + "/output")

    def tls_broker(self, certs, require_certificate=True):
        lines = ["listener 18883 127.0.0.1", "cafile %s/ca.pem" % certs, "certfile %s/server.pem" % certs,
                 "keyfile %s/server.key" % certs, "tls_version tlsv1.2"]
        if require_certificate:
            lines += ["require_certificate true", "use_identity_as_username true"]
        return self.broker(18830, lines=lines)

    def test_tls_with_client_certificates(self):
        certs = os.path.join(self.dir, "certs")
        os.makedirs(certs)
        mq.make_certs(certs, server_names=("localhost",))
        self.start_wrenlink()
        self.tls_broker(certs)
        s = self.sub()  # the plain listener on 18830 sees everything
        good = "cafile {0}/ca.pem\ncertfile {0}/client.pem\nkeyfile {0}/client.key\n".format(certs)
        cases = [
            ("wrong CA", "cafile {0}/other-ca.pem\ncertfile {0}/client.pem\nkeyfile {0}/client.key\n".format(certs),
             "localhost:18883", "self-signed certificate in certificate chain"),
            ("no client certificate", "cafile {0}/ca.pem\n".format(certs), "localhost:18883", "localhost:18883: "),
            ("wrong host name", good, "127.0.0.1:18883", "IP address mismatch"),
        ]
        for what, extra, where, line in cases:
            with self.subTest(what=what):
                self.start_bridge(brokers=(where,), extra=extra)
                self.bridge.wait_line(line)
                time.sleep(0)
                self.assertNotIn("connected\n", self.bridge.text() + "\n")
                self.assertIsNone(s.last(BASE + "/availability"))
                self.bridge.kill()
        # Everything right: through the resolver child to "localhost".
        self.start_bridge(brokers=("localhost:18883",), extra=good)
        self.bridge.wait_line("broker localhost:18883: connected")
        self.wait_online(s)
        s.wait(HA + "/switch/gw1/output/config")

    def test_bus_daemon_and_wrenlink_restarting(self):
        _, s = self.whole_gateway()
        s.wait(BASE + "/wrenlink/availability", "online")
        # wrenlink goes and comes back.
        n = len(s.messages())
        self.wrenlink.kill(signal.SIGTERM)
        s.wait(BASE + "/wrenlink/availability", "offline", after=n)
        self.start_wrenlink()
        s.wait(BASE + "/wrenlink/availability", "online", after=n)
        # The bus daemon goes: everyone reconnects; states follow again.
        n = len(s.messages())
        self.bus.kill(signal.SIGKILL)
        self.bridge.wait_line("lost the bus")
        self.start_bus()
        self.bridge.wait_line("reconnected to the bus")
        self.wrenlink.wait_line("Reconnected to ubusd")
        state = s.last(BASE + "/input")
        self.set_input(1 if state == "ON" else 0)
        s.wait(BASE + "/input", "OFF" if state == "ON" else "ON", after=n)
        pub(18830, BASE + "/output/set", "ON")
        eventually(lambda: self.output_level() == 1, what="a command after the bus restart")
        self.assertNotIn((False, BASE + "/wrenlink/availability", "offline"),
                         [m for m in s.messages()[n:]], "the restart did not flap wrenlink's availability")

    def test_its_own_user_under_the_shipped_access_list(self):
        """As installed on Debian: the user wrenlink-mqtt, on a bus that
        enforces /usr/share/acl.d/wrenlink-mqtt.json, does everything it
        needs and nothing more."""
        etc = os.path.join(self.dir, "etc")
        os.makedirs(etc)
        for name, line in (("passwd", "wrenlink-mqtt:x:2376:2376::/nonexistent:/usr/sbin/nologin\n"),
                           ("group", "wrenlink-mqtt:x:2376:\n")):
            with open("/etc/" + name) as f:
                text = f.read()
            with open(os.path.join(etc, name), "w") as f:
                f.write(text + line)
            os.chmod(os.path.join(etc, name), 0o644)
            subprocess.run(["mount", "--bind", os.path.join(etc, name), "/etc/" + name], check=True)
        try:
            acl = os.path.join(self.dir, "acl.d")
            os.makedirs(acl)
            shutil.copy(os.path.join(SOURCE, "packaging/debian/wrenlink-mqtt.json"), acl)
            os.chmod(os.path.join(acl, "wrenlink-mqtt.json"), 0o644)
            os.chmod(self.dir, 0o755)
            self.bus.kill()
            self.start_bus(acl_dir=acl)
            self.bus.wait_line("1 ACL file in use")
            self.start_wrenlink()
            self.start_ipsec()
            self.broker()
            s = self.sub()
            self.start_bridge(user="wrenlink-mqtt")
            self.wait_online(s)
            s.wait(BASE + "/wrenlink/availability", "online")
            s.wait(BASE + "/ipsec/site", "ON")
            s.wait(BASE + "/wrenlink/started")
            pub(18830, BASE + "/output/set", "ON")
            eventually(lambda: self.output_level() == 1, what="the command under the access list")
            before = s.last(BASE + "/input")
            self.set_input(1 if before == "ON" else 0)
            s.wait(BASE + "/input", "OFF" if before == "ON" else "ON", retained=False)
            self.assertNotIn("Permission denied", self.bridge.text())
            # Nothing beyond: the same user may not call what the link does not.
            for obj, method in (("gpio", "status"), ("ubus_dio_obj", "ubus_dio_method"), ("ipsec-status", "version")):
                with self.subTest(call=obj + " " + method):
                    r = subprocess.run(["setpriv", "--reuid", "wrenlink-mqtt", "--regid", "wrenlink-mqtt",
                                        "--clear-groups", UBUS, "-S", "call", obj, method, "{}"],
                                       capture_output=True, text=True, timeout=DEADLINE)
                    # 6, or 4 where the object offers this user nothing at all.
                    self.assertIn(r.returncode, (4, 6) if obj == "ubus_dio_obj" else (6,), r.stdout + r.stderr)
        finally:
            for name in ("passwd", "group"):
                subprocess.run(["umount", "/etc/" + name], check=False)

    def test_unreachable_broker_never_holds_the_loop(self):
        """A broker that never answers the connect, then a resolver that never
        answers: meanwhile the bridge answers sablewatch's events with its
        sas call at once. (A blocking connect would hold the loop for the
        kernel's SYN retries, minutes; a blocking look-up for the resolver's
        timeouts.)"""
        resolv = os.path.join(self.dir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:30 attempts:1\n" % BLACK_HOLE)
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
        try:
            self.start_wrenlink()
            for broker in ("%s:1883" % BLACK_HOLE, "broker.unanswered.test:1883"):
                with self.subTest(broker=broker):
                    self.start_ipsec()
                    self.start_bridge(brokers=(broker,))
                    self.ipsec.wait_line("call sas")
                    for _ in range(5):
                        mark = self.ipsec.count()
                        self.ipsec.proc.send_signal(signal.SIGUSR1)
                        _, line = self.ipsec.wait_line("sas after event", after=mark)
                        ms = float(line.split()[3])
                        print("%s: sas call %.1f ms after the event" % (broker, ms), file=sys.stderr)
                        # The figure itself is in bench/mqtt; a second means
                        # something held the loop.
                        self.assertLess(ms, 1000.0, line)
                    self.assertNotIn("connected", self.bridge.text())
                    self.assertIsNone(self.bridge.proc.poll())
                    self.bridge.kill()
                    self.ipsec.kill()
        finally:
            subprocess.run(["umount", "/etc/resolv.conf"], check=False)


if __name__ == "__main__":
    mq.prepare_cache()
    unittest.main(verbosity=2)
