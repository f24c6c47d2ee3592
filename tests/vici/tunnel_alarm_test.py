#!/usr/bin/env python3
"""wrenlink's tunnel alarms end to end: two real strongSwan daemons (lab.py),
sablewatch on the bus between them and wrenlink, whose settings watch the
connection "site" and text two phones. A tunnel taken down is texted once it
has stayed down for the grace time and again when it is back; a charon
restart within the grace time texts nothing; a tunnel that went down while
sablewatch was away is found from the lists once it is back on the bus; a
reload (SIGHUP) takes new texts and recipients at once.

Run by CTest inside tests/support/in_namespace.sh and `unshare --net --pid`."""
import json
import os
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

SABLEWATCH = os.environ["SABLEWATCH_TEST_BINARY"]
UBUSD = os.environ["SABLEWATCH_TEST_UBUSD"]
UBUS = os.environ["SABLEWATCH_TEST_UBUS"]
WRENLINK = os.environ["WRENLINK_TEST_BINARY"]
SPOOL = "/var/spool/sms/outgoing"
PHONES = ("+4915112345678", "+4917098765432")
HOST = socket.gethostname()


def ubus(*args):
    return subprocess.run([UBUS] + list(args), capture_output=True, text=True, timeout=lab.DEADLINE)


def settings(grace, down="head office tunnel down (%h)", up="head office tunnel up again: %n", phones=PHONES):
    # No GPIO chip in this namespace: the daemon runs without lines.
    return ("commands off\nchip /run/lab/no-gpiochip\n" + "".join("alarm %s\n" % p for p in phones) +
            "alarm_ipsec site\nalarm_ipsec_grace %d\nalarm_interval 0\n"
            "alarm_ipsec_text_0 %s\nalarm_ipsec_text_1 %s\n" % (grace, down, up))


class Process:
    def __init__(self, name, argv):
        self.out_path = os.path.join(lab.LAB, name + ".out")
        self.out = open(self.out_path, "w+")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def log(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(lab.DEADLINE)
        self.out.close()
        return self.proc.returncode


def spooled():
    """(recipient, text) of every spool file, oldest first."""
    out = []
    names = [n for n in os.listdir(SPOOL) if not n.startswith(".")]
    for name in sorted(names, key=lambda n: int(n.split("_")[1])):
        with open(os.path.join(SPOOL, name), "rb") as f:
            head, _, body = f.read().partition(b"\n\n")
        to = head.split(b"\n")[0].decode()[len("To: "):]
        out.append((to, body.decode()))
    return out


class TunnelAlarms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab.Lab()
        cls.bus = cls.sw = cls.wl = None
        cls.lab.up()
        cls.lab.initiate()
        cls.bus = subprocess.Popen([UBUSD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lab.wait_until(lambda: ubus("list").returncode == 0, what="the bus daemon")

    @classmethod
    def tearDownClass(cls):
        if cls.bus:
            cls.bus.terminate()
            cls.bus.wait()
        cls.lab.down()

    def setUp(self):
        for name in os.listdir(SPOOL):
            os.remove(os.path.join(SPOOL, name))
        self.conf = os.path.join(lab.LAB, "wrenlink.conf")
        self.sw = self.start_sablewatch()
        self.wl = None

    def tearDown(self):
        if self.wl:
            self.assertEqual(self.wl.stop(), 0, self.wl.log())
        if self.sw:
            self.sw.stop()
        if self.lab.left.proc is None:
            self.lab.left.start()
            self.lab.load(self.lab.left)
        if "ESTABLISHED" not in self.lab.left.swanctl("--list-sas", "--raw").stdout:
            self.lab.initiate()

    def start_sablewatch(self):
        sw = Process("sablewatch", [SABLEWATCH])
        lab.wait_until(lambda: ubus("list", "ipsec-status").returncode == 0, what="ipsec-status on the bus")
        return sw

    def start_wrenlink(self, text):
        with open(self.conf, "w") as f:
            f.write(text)
        os.chmod(self.conf, 0o600)
        self.wl = Process("wrenlink", [WRENLINK, "-p", self.conf])
        lab.wait_until(lambda: "Add 'gpio' to ubus" in self.wl.log(), what="wrenlink on the bus")
        # Watching once it knows the tunnel is up: its lists have been read.
        lab.wait_until(lambda: self.watched() == ["site"], what="wrenlink watching site")

    def watched(self):
        r = ubus("call", "gpio", "info")
        return json.loads(r.stdout)["alarm"]["ipsec"] if r.returncode == 0 else None

    def wait_files(self, count, what):
        lab.wait_until(lambda: len(spooled()) >= count, what=what + "\n" + (self.wl.log() if self.wl else ""))
        return spooled()

    def wait_up(self):
        lab.wait_until(lambda: '"up": true' in ubus("call", "ipsec-status", "sas", '{"ike": "site"}').stdout
                       or "ESTABLISHED" in ubus("call", "ipsec-status", "sas", '{"ike": "site"}').stdout,
                       what="site up")

    def test_down_past_the_grace_and_back_up_texts_both_phones(self):
        self.start_wrenlink(settings(grace=2))
        self.lab.terminate()
        files = self.wait_files(2, "the down alarms")
        self.assertEqual(files, [(p, "head office tunnel down (%s)" % HOST) for p in PHONES])
        self.assertIn("Alarm: tunnel site down", self.wl.log())
        self.lab.initiate()
        files = self.wait_files(4, "the up alarms")
        self.assertEqual(files[2:], [(p, "head office tunnel up again: site") for p in PHONES])

    def test_a_charon_restart_within_the_grace_texts_nothing(self):
        self.start_wrenlink(settings(grace=60))
        self.lab.left.crash()
        self.lab.left.start()
        self.lab.load(self.lab.left)
        self.lab.initiate()
        # sablewatch announced the loss and then the new SAs: down, then up.
        lab.wait_until(lambda: self.wl.log().count("Alarm:") == 0 and
                       '"ESTABLISHED"' in ubus("call", "ipsec-status", "sas", '{"ike": "site"}').stdout,
                       what="site up again")
        # A probe alarm shows the sender is idle and nothing else was owed.
        os.kill(self.wl.proc.pid, signal.SIGHUP)
        lab.wait_until(lambda: "Settings reloaded" in self.wl.log(), what="the reload")
        self.lab.terminate()
        with open(self.conf, "w") as f:
            f.write(settings(grace=0))
        os.kill(self.wl.proc.pid, signal.SIGHUP)
        files = self.wait_files(2, "the down alarms after the reload")
        self.assertEqual([t for _, t in files], ["head office tunnel down (%s)" % HOST] * 2)

    def test_a_tunnel_that_went_down_unheard_is_found_from_the_lists(self):
        self.start_wrenlink(settings(grace=1))
        self.sw.stop()
        self.sw = None
        self.lab.terminate()
        self.sw = self.start_sablewatch()
        files = self.wait_files(2, "the down alarms from the lists")
        self.assertEqual([t for _, t in files], ["head office tunnel down (%s)" % HOST] * 2)

    def test_a_reload_takes_new_texts_and_recipients(self):
        self.start_wrenlink(settings(grace=1))
        with open(self.conf, "w") as f:
            f.write(settings(grace=1, down="site %n lost on %h", phones=("+100",)))
        os.kill(self.wl.proc.pid, signal.SIGHUP)
        lab.wait_until(lambda: "Settings reloaded" in self.wl.log(), what="the reload")
        self.lab.terminate()
        files = self.wait_files(1, "the down alarm")
        self.assertEqual(files, [("+100", "site site lost on %s" % HOST)])

    def test_after_a_bus_restart_the_events_are_heard_again(self):
        self.start_wrenlink(settings(grace=1))
        cls = type(self)
        cls.bus.terminate()
        cls.bus.wait()
        cls.bus = subprocess.Popen([UBUSD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lab.wait_until(lambda: "Reconnected to ubusd" in self.wl.log(), what="wrenlink back on the bus")
        lab.wait_until(lambda: ubus("list", "ipsec-status").returncode == 0, what="sablewatch back on the bus")
        lab.wait_until(lambda: self.watched() == ["site"], what="wrenlink watching site again")
        self.lab.terminate()
        files = self.wait_files(2, "the down alarms after the bus restart")
        self.assertEqual([t for _, t in files], ["head office tunnel down (%s)" % HOST] * 2)

    def test_all_is_every_listed_connection(self):
        self.start_wrenlink(settings(grace=1).replace("alarm_ipsec site", "alarm_ipsec all"))
        self.lab.terminate()
        files = self.wait_files(2, "the down alarms under all")
        self.assertEqual([t for _, t in files], ["head office tunnel down (%s)" % HOST] * 2)

    def test_wrenlink_starts_and_serves_without_sablewatch(self):
        self.sw.stop()
        self.sw = None
        with open(self.conf, "w") as f:
            f.write(settings(grace=1))
        os.chmod(self.conf, 0o600)
        self.wl = Process("wrenlink", [WRENLINK, "-p", self.conf])
        lab.wait_until(lambda: "Add 'gpio' to ubus" in self.wl.log(), what="wrenlink on the bus")
        self.assertEqual(ubus("call", "gpio", "status").returncode, 0)
        self.assertEqual(self.watched(), ["site"])
        # sablewatch arrives: the tunnel is up, nothing to text.
        self.sw = self.start_sablewatch()
        lab.wait_until(lambda: "ipsec-status" in ubus("list").stdout, what="ipsec-status")
        self.lab.terminate()
        self.wait_files(2, "the down alarms once sablewatch is there")


if __name__ == "__main__":
    unittest.main(verbosity=2)
