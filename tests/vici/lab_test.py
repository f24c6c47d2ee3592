#!/usr/bin/env python3
"""sablewatch's VICI methods end to end against two real strongSwan daemons
(lab.py): "sas" and "conns" agree with `swanctl --list-sas --raw` and
`--list-conns --raw`, "version" with `swanctl --version --daemon --raw`;
terminate and initiate show in "sas"; charon stopped answers 10 at once
and charon started again answers again with sablewatch still running; a
peer that never answers gives 7 within two seconds, and peers that send
garbage or stop mid-packet give an error without harming sablewatch.
"status" and "statusall" keep answering throughout.

Run by CTest inside tests/support/in_namespace.sh and `unshare --net --pid`."""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

SABLEWATCH = os.environ["SABLEWATCH_TEST_BINARY"]
UBUSD = os.environ["SABLEWATCH_TEST_UBUSD"]
UBUS = os.environ["SABLEWATCH_TEST_UBUS"]

# Keys whose values are seconds counted by charon at the moment of listing.
CLOCK_KEYS = {"established", "rekey_time", "reauth_time", "life_time", "install_time", "use_in", "use_out"}
NUMERIC = {"uniqueid", "version", "reqid", "established"}


# --- swanctl's --raw text, read independently of sablewatch's code --------
NAME = r"[^\s={}\[\]]+"
SCALAR_END = re.compile(r"\}| (?=%s(?:=| \{))" % NAME)


def parse_raw_body(text, i):
    """Reads "k=v k=[a b] name {...}" up to the closing brace; returns a
    list of (kind, name, value) and the index after the brace."""
    items = []
    while True:
        while text[i] == " ":
            i += 1
        if text[i] == "}":
            return items, i + 1
        m = re.compile(r"(%s) \{" % NAME).match(text, i)
        if m:
            body, i = parse_raw_body(text, m.end())
            items.append(("section", m.group(1), body))
            continue
        m = re.compile(r"(%s)=\[([^\]]*)\]" % NAME).match(text, i)
        if m:
            items.append(("list", m.group(1), m.group(2).split()))
            i = m.end()
            continue
        m = re.compile(r"(%s)=" % NAME).match(text, i)
        if not m:
            raise ValueError("cannot read swanctl output at: " + text[i:i + 60])
        end = SCALAR_END.search(text, m.end())
        items.append(("value", m.group(1), text[m.end():end.start()]))
        i = end.start()


def raw_events(output, header):
    """The bodies of every "<header> {...}" line."""
    out = []
    for line in output.splitlines():
        if line.startswith(header + " {"):
            body, _ = parse_raw_body(line, len(header) + 2)
            out.append(body)
    return out


def value_of(key, value):
    if value == "yes":
        return True
    numeric = (key in NUMERIC or key.endswith(("_port", "_keysize", "_time"))
               or key.startswith(("bytes_", "packets_", "use_")))
    if numeric and re.fullmatch(r"-?\d+", value):
        return int(value)
    return value


def translate(items, children_key, named_children):
    table = {}
    for kind, name, value in items:
        key = name.replace("-", "_")
        if kind == "value":
            table[key] = value_of(key, value)
        elif kind == "list":
            table[key] = value
        elif name == children_key:
            elements = []
            for _k, child_name, body in value:
                element = {"name": child_name} if named_children else {}
                element.update(translate(body, None, False))
                elements.append(element)
            table["children"] = elements
        elif re.fullmatch(r"(local|remote)-\d+", name) and named_children:
            table.setdefault(name.split("-")[0], []).append(translate(value, None, False))
        else:
            table[key] = translate(value, None, False)
    return table


def swanctl_sas(side, *args):
    elements = []
    for event in raw_events(side.swanctl("--list-sas", "--raw", *args).stdout, "list-sa event"):
        for _kind, name, body in event:
            element = {"name": name}
            element.update(translate(body, "child-sas", False))
            elements.append(element)
    return elements


def swanctl_conns(side):
    elements = []
    for event in raw_events(side.swanctl("--list-conns", "--raw").stdout, "list-conn event"):
        for _kind, name, body in event:
            element = {"name": name}
            element.update(translate(body, "children", True))
            elements.append(element)
    return elements


def assert_agrees(test, got, want, where="sas"):
    """Equal, except that clock readings may have moved on a little."""
    if isinstance(want, dict):
        test.assertIsInstance(got, dict, where)
        test.assertEqual(sorted(got), sorted(want), where)
        for k in want:
            if k in CLOCK_KEYS and isinstance(want[k], int):
                test.assertIsInstance(got[k], int, where + "." + k)
                test.assertLessEqual(abs(got[k] - want[k]), 5, where + "." + k)
            else:
                assert_agrees(test, got[k], want[k], where + "." + k)
    elif isinstance(want, list):
        test.assertIsInstance(got, list, where)
        test.assertEqual(len(got), len(want), where)
        for n, (g, w) in enumerate(zip(got, want)):
            assert_agrees(test, g, w, "%s[%d]" % (where, n))
    else:
        test.assertEqual(got, want, where)
        test.assertIs(type(got), type(want), where)


# --- the bus side ----------------------------------------------------------
def status_of(r):
    """The bus status of a `ubus` run: the client exits with its negation."""
    return (256 - r.returncode) % 256


def ubus(*args, timeout=30):
    start = time.monotonic()
    r = subprocess.run([UBUS] + list(args), capture_output=True, text=True, timeout=timeout)
    return r, time.monotonic() - start


def call(method, args=None):
    argv = ["call", "ipsec-status", method] + ([json.dumps(args)] if args is not None else [])
    return ubus(*argv)


class Sablewatch:
    def __init__(self, *args):
        self.out = open(os.path.join(lab.LAB, "sablewatch.out"), "w+")
        self.err = open(os.path.join(lab.LAB, "sablewatch.err"), "w+")
        env = dict(os.environ)
        env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        self.proc = subprocess.Popen([SABLEWATCH] + list(args), stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, env=env)
        lab.wait_until(lambda: ubus("list", "ipsec-status")[0].returncode == 0, what="ipsec-status on the bus")

    def stdout(self):
        with open(self.out.name) as f:
            return f.read()

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(lab.DEADLINE)
        self.out.close()
        self.err.close()
        return code


class FakeCharon:
    """A VICI socket that answers each connection with BEHAVIOUR(conn)."""

    def __init__(self, path, behaviour):
        self.path = path
        if os.path.exists(path):
            os.remove(path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(8)
        self.behaviour = behaviour
        self.conns = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.conns.append(conn)
            try:
                self.behaviour(conn)
            except OSError:
                pass

    def close(self):
        if self.server.fileno() < 0:
            return
        self.server.close()
        for c in self.conns:
            c.close()
        os.remove(self.path)


class Listener:
    """`ubus listen 'ipsec.*'` with its lines in a file."""

    def __init__(self):
        self.path = os.path.join(lab.LAB, "listen.out")
        self.file = open(self.path, "w")
        self.proc = subprocess.Popen([UBUS, "listen", "ipsec.*"], stdout=self.file, stderr=subprocess.STDOUT)
        self.seen = 0

    def events(self):
        with open(self.path) as f:
            out = []
            for line in f.read().splitlines():
                (name, body), = json.loads(line).items()
                out.append((name, body))
            return out

    def take(self, count, what):
        """Waits for COUNT events after those taken before; returns them."""
        lab.wait_until(lambda: len(self.events()) >= self.seen + count, what=what)
        got = self.events()[self.seen:self.seen + count]
        self.seen += count
        return got

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.file.close()


def brief(events):
    """(event, name, up, state) per event, ignoring ids and hosts."""
    return [(n, b["name"], b["up"], b["state"]) for n, b in events]


class ViciLab(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab.Lab()
        cls.bus = None
        cls.lab.up()
        cls.lab.initiate()
        cls.bus = subprocess.Popen([UBUSD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lab.wait_until(lambda: ubus("list")[0].returncode == 0, what="the bus daemon")

    @classmethod
    def tearDownClass(cls):
        if cls.bus:
            cls.bus.terminate()
            cls.bus.wait()
        cls.lab.down()

    def setUp(self):
        self.sw = None

    def tearDown(self):
        if self.sw:
            self.assertEqual(self.sw.stop(), 0, "sablewatch's exit status")

    def start(self, *args):
        self.sw = Sablewatch(*args)
        return self.sw

    def sas(self, args=None, vici_side=None):
        r, _ = call("sas", args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)["sas"]

    def test_sas_and_conns_agree_with_swanctl_on_both_sides(self):
        for side, args in ((self.lab.left, ()), (self.lab.right, ("--vici", lab.RIGHT_VICI))):
            with self.subTest(side=side.name):
                self.start(*args)
                got = self.sas()
                want = swanctl_sas(side)
                self.assertEqual(len(want), 1, "the lab tunnel is up")
                self.assertEqual(want[0]["children"][0]["state"], "INSTALLED")
                assert_agrees(self, got, want)
                r, _ = call("conns")
                self.assertEqual(r.returncode, 0, r.stderr)
                assert_agrees(self, json.loads(r.stdout)["conns"], swanctl_conns(side), "conns")
                r, _ = call("version")
                self.assertEqual(r.returncode, 0, r.stderr)
                version = raw_events(side.swanctl("--version", "--daemon", "--raw").stdout, "version reply")[0]
                self.assertEqual(json.loads(r.stdout), {k: v for _kind, k, v in version})
                self.assertEqual(self.sw.stop(), 0)
                self.sw = None

    def test_sas_filters_by_connection_name(self):
        self.start()
        self.assertEqual([sa["name"] for sa in self.sas({"ike": "site"})], ["site"])
        self.assertEqual(self.sas({"ike": "nomatch"}), [])
        r, _ = call("sas", {"ike": ""})
        self.assertEqual(status_of(r), 2, "an empty name is an invalid argument")

    def test_terminate_and_initiate_show_in_sas(self):
        self.start()
        self.lab.terminate()
        lab.wait_until(lambda: swanctl_sas(self.lab.left) == [], what="the tunnel to go")
        self.assertEqual(self.sas(), [])
        self.lab.initiate()
        sas = self.sas()
        self.assertEqual([(sa["name"], sa["state"]) for sa in sas], [("site", "ESTABLISHED")])
        self.assertEqual([c["state"] for c in sas[0]["children"]], ["INSTALLED"])
        assert_agrees(self, sas, swanctl_sas(self.lab.left))

    def test_charon_away_answers_10_at_once_and_comes_back(self):
        sw = self.start()
        lab.wait_until(lambda: "Connected to charon\n" in sw.stdout(), what="the event connection")
        self.lab.left.stop()
        try:
            for _ in range(3):
                r, took = call("sas")
                self.assertEqual(status_of(r), 10, r.stdout + r.stderr)
                self.assertLess(took, 1.0)
            for method in ("conns", "version"):
                self.assertEqual(status_of(call(method)[0]), 10)
            lines = [l for l in sw.stderr().splitlines() if l.startswith("VICI ")]
            self.assertEqual(len(lines), 5, sw.stderr())
            self.assertIn("cannot connect to /var/run/charon.vici", lines[0])
            for method in ("status", "statusall"):
                r, _ = call(method)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("message", json.loads(r.stdout))
            lab.wait_until(lambda: "Lost connection to charon" in sw.stdout(), what="the lost line")
        finally:
            self.lab.left.start()
        self.lab.load(self.lab.left)
        self.lab.initiate()
        lab.wait_until(lambda: sw.stdout().count("Connected to charon\n") == 2, deadline=30,
                       what="sablewatch to reconnect within its back-off")
        assert_agrees(self, self.sas(), swanctl_sas(self.lab.left))
        self.assertIsNone(sw.proc.poll())

    def test_events_on_terminate_initiate_and_charon_restart(self):
        listener = Listener()
        self.addCleanup(listener.stop)
        # Listening before sablewatch starts: the first listing announces the
        # tunnel that is already up.
        lab.wait_until(lambda: ubus("list")[0].returncode == 0, what="the bus")
        time.sleep(0.2)  # the listener registers on its own
        sw = self.start()
        first = listener.take(2, "up events of the first listing")
        self.assertEqual(brief(first), [("ipsec.ike", "site", True, "ESTABLISHED"),
                                        ("ipsec.child", "net", True, "INSTALLED")])
        ike, child = first[0][1], first[1][1]
        self.assertEqual(ike["remote_host"], "192.0.2.2")
        self.assertEqual(child["ike"], "site")
        listed = swanctl_sas(self.lab.left)[0]
        self.assertEqual(ike["uniqueid"], listed["uniqueid"])
        self.assertEqual((child["uniqueid"], child["reqid"]),
                         (listed["children"][0]["uniqueid"], listed["children"][0]["reqid"]))
        self.assertEqual(sorted(ike), ["name", "remote_host", "state", "uniqueid", "up"])
        self.assertEqual(sorted(child), ["ike", "name", "reqid", "state", "uniqueid", "up"])

        # charon sends the IKE SA's down before its CHILD SA's; sablewatch
        # sends the CHILD SA's first, once.
        self.lab.terminate()
        down = listener.take(2, "down events on terminate")
        self.assertEqual(brief(down), [("ipsec.child", "net", False, "INSTALLED"),
                                       ("ipsec.ike", "site", False, "DELETING")])
        self.assertEqual(down[1][1]["uniqueid"], ike["uniqueid"])

        self.lab.initiate()
        up = listener.take(2, "up events on initiate")
        self.assertEqual(brief(up), [("ipsec.ike", "site", True, "ESTABLISHED"),
                                     ("ipsec.child", "net", True, "INSTALLED")])
        listed = swanctl_sas(self.lab.left)[0]
        self.assertEqual(up[0][1]["uniqueid"], listed["uniqueid"])
        self.assertNotEqual(up[0][1]["uniqueid"], ike["uniqueid"])

        # charon stopped: down for both, whether charon still sends its own
        # on the way out or sablewatch announces the loss.
        try:
            self.lab.left.stop()
            lost = listener.take(2, "down events when charon goes")
            self.assertEqual(sorted((n, b["name"], b["up"]) for n, b in lost),
                             [("ipsec.child", "net", False), ("ipsec.ike", "site", False)])
            lab.wait_until(lambda: "Lost connection to charon" in sw.stdout(), what="the lost line")
        finally:
            self.lab.left.start()
        self.lab.load(self.lab.left)
        self.lab.initiate()
        back = listener.take(2, "up events after charon is back")
        self.assertEqual(sorted(brief(back)), [("ipsec.child", "net", True, "INSTALLED"),
                                               ("ipsec.ike", "site", True, "ESTABLISHED")])
        lab.wait_until(lambda: sw.stdout().count("Connected to charon\n") == 2, what="the reconnect line")

        # charon crashes: no events from it; sablewatch announces the loss,
        # children first, and again everything once charon is back.
        try:
            self.lab.left.crash()
            lost = listener.take(2, "down events when charon crashes")
            self.assertEqual([(n, b["name"], b["up"]) for n, b in lost],
                             [("ipsec.child", "net", False), ("ipsec.ike", "site", False)])
        finally:
            self.lab.left.start()
        self.lab.load(self.lab.left)
        self.lab.initiate()
        back = listener.take(2, "up events after the crash")
        self.assertEqual(sorted(brief(back)), [("ipsec.child", "net", True, "INSTALLED"),
                                               ("ipsec.ike", "site", True, "ESTABLISHED")])
        lab.wait_until(lambda: sw.stdout().count("Connected to charon\n") == 3, what="the second reconnect")
        time.sleep(0.5)
        self.assertEqual(len(listener.events()), listener.seen, "no event twice: %s" % listener.events())
        self.assertIsNone(sw.proc.poll())

    def test_many_calls_at_once_all_answered(self):
        self.start()
        want = swanctl_sas(self.lab.left)
        procs = [subprocess.Popen([UBUS, "call", "ipsec-status", "sas"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(12)]
        for p in procs:
            out, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0, err)
            assert_agrees(self, json.loads(out)["sas"], want)

    def test_calls_waiting_for_a_slot_keep_their_deadline(self):
        self.fake(lambda conn: None)
        start = time.monotonic()
        procs = [subprocess.Popen([UBUS, "call", "ipsec-status", "sas"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for _ in range(10)]
        for p in procs:
            p.wait(30)
            self.assertEqual(status_of(p), 7)
        # Four at a time, each within its own 1.5 s from arrival: not 3 x 1.5 s.
        self.assertLess(time.monotonic() - start, 3.5)

    def fake(self, behaviour):
        path = os.path.join(lab.LAB, "fake.vici")
        fake = FakeCharon(path, behaviour)
        self.addCleanup(fake.close)
        self.start("--vici", path)
        return fake

    def test_peer_that_never_answers_gives_7_within_two_seconds(self):
        self.fake(lambda conn: None)
        for method in ("sas", "conns", "version"):
            r, took = call(method)
            self.assertEqual(status_of(r), 7, method + ": " + r.stdout + r.stderr)
            self.assertGreaterEqual(took, 1.0)
            self.assertLess(took, 2.5)
        self.assertEqual(len([l for l in self.sw.stderr().splitlines() if "no answer" in l]), 3, self.sw.stderr())

    def test_garbage_from_the_peer_is_an_error_not_a_crash(self):
        cases = [
            ("unknown packet type", b"\x00\x00\x00\x02\x09\x00", 9),
            ("length over the limit", b"\x00\x08\x00\x01\x01", 9),
            ("malformed list-sa", b"\x00\x00\x00\x05\x05" + b"\x00\x00\x00\x0b\x07\x07list-sa\x02\x02", 9),
            ("stops mid-packet", b"\x00\x00\x01\x00\x01\x03", 7),
            ("closes at once", b"", 10),
        ]
        for name, reply, status in cases:
            with self.subTest(name):
                def behaviour(conn, reply=reply):
                    conn.recv(4096)
                    if reply:
                        conn.sendall(reply)
                    else:
                        conn.close()
                fake = self.fake(behaviour)
                r, took = call("sas")
                self.assertEqual(status_of(r), status, r.stdout + r.stderr)
                self.assertLess(took, 2.5)
                self.assertIsNone(self.sw.proc.poll())
                for method in ("status", "statusall"):
                    self.assertEqual(call(method)[0].returncode, 0)
                self.assertEqual(self.sw.stop(), 0)
                self.sw = None
                fake.close()
                self.doCleanups()


if __name__ == "__main__":
    unittest.main(verbosity=2)
