#!/usr/bin/env python3
"""sablewatch end to end against a scripted VICI peer that plays a hostile
or broken charon, one harness for every case:
- "sas"/"conns" over the bus's message limit answer status 5 with one line,
  and "sas" with "ike" still answers;
- bytes that are not UTF-8, and names longer than a field, give valid UTF-8
  in "sas", "conns", "version" and the events, with a name the same in all;
- a flood of up/down events does not hold the loop: "status" is answered
  while the flood goes on;
- a malformed event is skipped with one line, and the connection stays;
- a second sablewatch, without "ipsec-status", sends no events.

Needs only sablewatch, the bus daemon and client; run by CTest inside
tests/support/in_namespace.sh (a private /run with the bus socket)."""
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

SABLEWATCH = os.environ["SABLEWATCH_TEST_BINARY"]
UBUSD = os.environ["SABLEWATCH_TEST_UBUSD"]
UBUS = os.environ["SABLEWATCH_TEST_UBUS"]
DEADLINE = 60.0  # generous: the machine may be loaded
BUS_LIMIT = 1048576
SO_SNDBUFFORCE = getattr(socket, "SO_SNDBUFFORCE", 32)


def wait_until(predicate, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


# --- VICI encoding, written here apart from sablewatch's codec -------------
def b(text):
    return text if isinstance(text, bytes) else text.encode()


def kv(key, value):
    value = b(value)
    return b"\x03" + bytes([len(key)]) + b(key) + struct.pack(">H", len(value)) + value


def section(name, body):
    return b"\x01" + bytes([len(name)]) + b(name) + body + b"\x02"


def vlist(name, items):
    out = b"\x04" + bytes([len(name)]) + b(name)
    for item in items:
        item = b(item)
        out += b"\x05" + struct.pack(">H", len(item)) + item
    return out + b"\x06"


def packet(ptype, name=None, message=b""):
    body = bytes([ptype]) + (bytes([len(name)]) + b(name) if name is not None else b"") + message
    return struct.pack(">I", len(body)) + body


def child_sa(name, uniqueid, state="INSTALLED"):
    return section("c-%d" % uniqueid, kv("name", name) + kv("uniqueid", str(uniqueid)) + kv("reqid", "1") +
                   kv("state", state) + kv("mode", "TUNNEL") + kv("protocol", "ESP") +
                   kv("spi-in", "033d2892") + kv("spi-out", "6195037f") + kv("encr-alg", "AES_CBC") +
                   kv("encr-keysize", "128") + kv("integ-alg", "HMAC_SHA2_256_128") +
                   kv("bytes-in", "0") + kv("packets-in", "0") + kv("bytes-out", "240") +
                   kv("packets-out", "5") + kv("rekey-time", "3334") + kv("life-time", "3946") +
                   kv("install-time", "14") + vlist("local-ts", ["10.1.0.0/24"]) +
                   vlist("remote-ts", ["10.2.0.0/24"]))


def ike_sa(name, uniqueid, children=(), state="ESTABLISHED", host="192.0.2.2"):
    """One IKE SA as list-sa and the up/down events carry it."""
    keys = (kv("uniqueid", str(uniqueid)) + kv("version", "2") + kv("state", state) +
            kv("local-host", "192.0.2.1") + kv("local-port", "4500") + kv("local-id", "left.example") +
            kv("remote-host", host) + kv("remote-port", "4500") + kv("remote-id", "right.example") +
            kv("initiator", "yes") + kv("initiator-spi", "1ed0405436a18e67") +
            kv("responder-spi", "b45413cdcf0874b2") + kv("encr-alg", "AES_CBC") +
            kv("encr-keysize", "128") + kv("integ-alg", "HMAC_SHA2_256_128") +
            kv("prf-alg", "PRF_HMAC_SHA2_256") + kv("dh-group", "MODP_2048") + kv("established", "14") +
            kv("rekey-time", "13161"))
    return section(name, keys + section("child-sas", b"".join(children)))


def conn(name, child_names=("net",)):
    children = b"".join(section(c, kv("mode", "TUNNEL") + vlist("local-ts", ["10.1.0.0/24"]) +
                                vlist("remote-ts", ["10.2.0.0/24"])) for c in child_names)
    return section(name, vlist("local_addrs", ["192.0.2.1"]) + vlist("remote_addrs", ["192.0.2.2"]) +
                   kv("version", "IKEv2") + section("local-1", kv("class", "pre-shared key")) +
                   section("remote-1", kv("class", "pre-shared key")) + section("children", children))


def updown(up, sa):
    return (kv("up", "yes") if up else b"") + sa


class FakeCharon:
    """A VICI socket with charon's command and event behaviour: confirms
    registrations, streams list-sa/list-conn then responds, answers version,
    and pushes events to the connections registered for ike-updown."""

    def __init__(self, path):
        self.path = path
        self.sas = []       # (name, list-sa message)
        self.conns = []     # list-conn messages
        self.version = kv("daemon", "charon") + kv("version", "5.9.8")
        self.monitors = []  # (socket, lock) registered for ike-updown
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(16)
        self.accepted = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            self.accepted.append(c)
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    @staticmethod
    def read_exact(c, n):
        data = b""
        while len(data) < n:
            chunk = c.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def serve(self, c):
        lock = threading.Lock()
        try:
            while True:
                (length,) = struct.unpack(">I", self.read_exact(c, 4))
                body = self.read_exact(c, length)
                ptype, name = body[0], body[2:2 + body[1]].decode()
                message = body[2 + body[1]:]
                if ptype == 3:
                    with lock:
                        c.sendall(packet(5))
                    if name == "ike-updown":
                        with self.lock:
                            self.monitors.append((c, lock))
                elif ptype == 0:
                    self.command(c, lock, name, message)
        except (EOFError, OSError):
            return

    def command(self, c, lock, name, message):
        out = b""
        if name == "list-sas":
            wanted = None
            marker = b"\x03\x03ike"
            if message.startswith(marker):
                (n,) = struct.unpack(">H", message[len(marker):len(marker) + 2])
                wanted = message[len(marker) + 2:len(marker) + 2 + n].decode()
            for sa_name, sa in list(self.sas):
                if wanted is None or sa_name == wanted:
                    out += packet(7, "list-sa", sa)
        elif name == "list-conns":
            for each in list(self.conns):
                out += packet(7, "list-conn", each)
        out += packet(1, None, self.version if name == "version" else b"")
        with lock:
            c.sendall(out)

    def monitor_count(self):
        with self.lock:
            return len(self.monitors)

    def push(self, name, message):
        with self.lock:
            monitors = list(self.monitors)
        for c, lock in monitors:
            with lock:
                c.sendall(packet(7, name, message))

    def close(self):
        self.server.close()
        for c in self.accepted:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        os.remove(self.path)


def ubus(*args, timeout=DEADLINE):
    return subprocess.run([UBUS] + list(args), capture_output=True, timeout=timeout)


def status_of(r):
    """The bus status of a `ubus` run: the client exits with its negation."""
    return (256 - r.returncode) % 256


def call(method, args=None, timeout_s=30):
    argv = ["-t", str(timeout_s), "call", "ipsec-status", method] + ([json.dumps(args)] if args is not None else [])
    return ubus(*argv, timeout=timeout_s + 30)


def utf8(data, what):
    """The bytes as text; fails the test when they are not UTF-8."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise AssertionError("%s is not UTF-8: %s: %r" % (what, e, data[max(0, e.start - 20):e.end + 20]))


class Sablewatch:
    def __init__(self, tmp, vici, tag="sablewatch"):
        self.out_path = os.path.join(tmp, tag + ".out")
        self.err_path = os.path.join(tmp, tag + ".err")
        env = dict(os.environ, PATH=tmp + ":/usr/bin:/bin")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([SABLEWATCH, "--vici", vici], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, env=env)

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.wait(DEADLINE)


class Listener:
    """`ubus listen 'ipsec.*'`, its lines kept as bytes."""

    def __init__(self, tmp):
        self.path = os.path.join(tmp, "listen.out")
        self.file = open(self.path, "wb")
        self.proc = subprocess.Popen([UBUS, "listen", "ipsec.*"], stdout=self.file, stderr=subprocess.STDOUT)

    def events(self):
        with open(self.path, "rb") as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            (name, body), = json.loads(utf8(line, "an event line")).items()
            out.append((name, body))
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.file.close()


class FakeCharonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="fake-charon-")
        with open(os.path.join(cls.tmp, "ipsec"), "w") as f:
            f.write("#!/bin/sh\necho \"$1 text\"\n")
        os.chmod(os.path.join(cls.tmp, "ipsec"), 0o755)
        cls.bus = subprocess.Popen([UBUSD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: ubus("list").returncode == 0, "the bus daemon")

    @classmethod
    def tearDownClass(cls):
        cls.bus.terminate()
        cls.bus.wait()

    def setUp(self):
        # Last of the clean-ups: the next case starts with nobody holding
        # the object, so that its calls reach its own sablewatch.
        self.addCleanup(wait_until, lambda: ubus("list", "ipsec-status").returncode != 0, "ipsec-status gone")
        self.vici = os.path.join(self.tmp, "charon.vici")
        self.fake = FakeCharon(self.vici)
        self.addCleanup(self.fake.close)

    def start(self, tag="sablewatch", wait_object=True):
        sw = Sablewatch(self.tmp, self.vici, tag)
        self.addCleanup(sw.stop)
        if wait_object:
            wait_until(lambda: ubus("list", "ipsec-status").returncode == 0, "ipsec-status on the bus")
        return sw

    def listen(self):
        listener = Listener(self.tmp)
        self.addCleanup(listener.stop)
        # The listener's pattern is in place once it hears an event: send
        # probes until one arrives.
        wait_until(lambda: ubus("send", "ipsec.probe", "{}").returncode == 0 and
                   any(n == "ipsec.probe" for n, _ in listener.events()), "the listener")
        return listener

    @staticmethod
    def tunnel_events(listener):
        return [(n, b) for n, b in listener.events() if n != "ipsec.probe"]

    def connected(self, sw):
        wait_until(lambda: "Connected to charon\n" in sw.stdout(), "the event connection")

    def test_replies_over_the_bus_limit_answer_5_with_one_line(self):
        # About 1.2 KB of blobmsg per IKE SA: over the limit with room.
        count = BUS_LIMIT // 1000
        self.fake.sas = [("site%d" % i, ike_sa("site%d" % i, i + 1, [child_sa("net", i + 1)])) for i in range(count)]
        self.fake.conns = [conn("site%d" % i, ["net%d" % j for j in range(16)]) for i in range(count)]
        sw = self.start()
        for method, what in (("sas", "IKE SAs"), ("conns", "connections")):
            with self.subTest(method):
                r = call(method)
                self.assertEqual(status_of(r), 5, r.stdout[:200] + r.stderr + sw.stderr().encode() +
                                 sw.stdout().encode())
                self.assertEqual(r.stdout, b"")
                lines = [l for l in sw.stderr().splitlines() if "over the bus limit" in l]
                self.assertEqual(len(lines), 1 if method == "sas" else 2, sw.stderr())
                self.assertIn("reply of %d %s over the bus limit of" % (count, what), lines[-1])
        self.assertIn('ask for less with "ike"', sw.stderr())
        # Asking for less is answered, and so is everything else.
        r = call("sas", {"ike": "site7"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([sa["name"] for sa in json.loads(r.stdout)["sas"]], ["site7"])
        self.assertEqual(call("version").returncode, 0)
        self.assertEqual(json.loads(call("status").stdout)["message"], "status text\n")
        self.assertEqual(sw.stderr().count("\n"), 2, sw.stderr())

    def test_everything_built_from_vici_is_utf8_and_names_agree(self):
        long_child = b"x" + "\U0001f512".encode() * 70          # cut in the middle of a character at 255
        odd_child = b"n\xffet\x80" + b"\xc3"                       # bytes that are no UTF-8
        names = {b"site": long_child, b"s" * 255: odd_child}
        self.fake.sas = [(n.decode(), ike_sa(n, i + 1, [child_sa(c, i + 1)], host=b"host\xfe\xc3"))
                         for i, (n, c) in enumerate(names.items())]
        self.fake.conns = [conn(n, [n[:20]]) for n in names]
        self.fake.version = kv("daemon", b"charon\xff") + kv("version", b"\xe2\x82" * 3) + kv("release", b"6.1\x00x")
        listener = self.listen()
        sw = self.start()
        self.connected(sw)

        replies = {}
        for method in ("sas", "conns", "version"):
            r = call(method)
            self.assertEqual(r.returncode, 0, r.stderr)
            replies[method] = json.loads(utf8(r.stdout, method))
        sas_names = {sa["name"]: [c["name"] for c in sa["children"]] for sa in replies["sas"]["sas"]}
        conn_names = [c["name"] for c in replies["conns"]["conns"]]
        self.assertEqual(sorted(sas_names), sorted(n.decode() for n in names))
        self.assertEqual(sorted(conn_names), sorted(sas_names))
        self.assertEqual(replies["version"]["daemon"], "charon\ufffd")

        # The first listing's events, and charon's own events for the same SAs.
        wait_until(lambda: len(self.tunnel_events(listener)) >= 4, "the up events of the listing")
        for i, (n, c) in enumerate(names.items()):
            self.fake.push("child-updown", updown(False, ike_sa(n, i + 1, [child_sa(c, i + 1)])))
        wait_until(lambda: len(self.tunnel_events(listener)) >= 6, "the down events")
        events = self.tunnel_events(listener)
        for name, body in events:
            if name == "ipsec.ike":
                self.assertIn(body["name"], sas_names)
            else:
                self.assertIn(body["ike"], sas_names)
                self.assertEqual([body["name"]], sas_names[body["ike"]])
        site = sas_names["site"][0]
        self.assertLessEqual(len(site.encode()), 255)
        self.assertEqual(site, ("x" + "\U0001f512" * 70).encode()[:253].decode())
        self.assertEqual(sas_names["s" * 255], ["n\ufffdet\ufffd\ufffd"])

    def test_a_flood_of_events_does_not_hold_status(self):
        sw = self.start()
        self.connected(sw)
        flap = (packet(7, "ike-updown", updown(True, ike_sa("site", 1))) +
                packet(7, "ike-updown", updown(False, ike_sa("site", 1, state="DELETING")))) * 2000
        monitor, lock = self.fake.monitors[0]
        # A deep send queue, as charon's unbounded one: sablewatch never
        # finds the socket empty while the flood lasts.
        monitor.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, 16 << 20)
        flooding = threading.Event()
        stop = threading.Event()

        def flood():
            end = time.monotonic() + DEADLINE
            with lock:
                while not stop.is_set() and time.monotonic() < end:
                    monitor.sendall(flap)
                    flooding.set()
            flooding.clear()
        thread = threading.Thread(target=flood, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        wait_until(flooding.is_set, "the flood")
        r = call("status", timeout_s=DEADLINE)
        still = flooding.is_set()
        stop.set()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["message"], "status text\n")
        self.assertTrue(still, "status was answered only once the flood had ended")
        self.assertIsNone(sw.proc.poll())

    def test_a_malformed_event_is_skipped_and_the_connection_stays(self):
        listener = self.listen()
        self.fake.sas = [("site", ike_sa("site", 1, [child_sa("net", 1)]))]
        sw = self.start()
        self.connected(sw)
        wait_until(lambda: len(self.tunnel_events(listener)) >= 2, "the listing's up events")
        for bad in (b"\x02", section("site", kv("uniqueid", "2"))[:-1], b"\x09", b"\x05\x00\x01x"):
            self.fake.push("ike-updown", kv("up", "yes") + bad)
        self.fake.push("ike-updown", updown(True, ike_sa("other", 9)))
        wait_until(lambda: len(self.tunnel_events(listener)) >= 3, "the event after the malformed ones")
        events = self.tunnel_events(listener)
        self.assertEqual([(n, b["name"], b["uniqueid"], b["up"]) for n, b in events],
                         [("ipsec.ike", "site", 1, True), ("ipsec.child", "net", 1, True),
                          ("ipsec.ike", "other", 9, True)])
        self.assertEqual(sw.stdout().count("Connected to charon\n"), 1, sw.stdout())
        self.assertNotIn("Lost connection to charon", sw.stdout())
        self.assertEqual(sw.stderr().count("VICI ike-updown event: malformed message, skipped\n"), 4, sw.stderr())

    def test_a_second_sablewatch_sends_no_events(self):
        listener = self.listen()
        first = self.start("first")
        self.connected(first)
        second = self.start("second", wait_object=False)
        wait_until(lambda: "Failed to add object" in second.stderr(), "the second's refusal")
        wait_until(lambda: "Tunnel events off while ipsec-status is not registered\n" in second.stdout(),
                   "the second's line", deadline=10)
        self.fake.push("ike-updown", updown(True, ike_sa("site", 4)))
        wait_until(lambda: len(self.tunnel_events(listener)) >= 1, "the up event")
        self.fake.push("ike-updown", updown(False, ike_sa("site", 4, state="DELETING")))
        wait_until(lambda: any(not b["up"] for _, b in self.tunnel_events(listener)), "the down event")
        self.assertEqual([(n, b["uniqueid"], b["up"]) for n, b in self.tunnel_events(listener)],
                         [("ipsec.ike", 4, True), ("ipsec.ike", 4, False)])
        self.assertEqual(self.fake.monitor_count(), 1, "only the holder follows charon's events")
        self.assertNotIn("Connected to charon", second.stdout())
        self.assertIsNone(second.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
