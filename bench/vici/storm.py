#!/usr/bin/env python3
"""`status` round trips while a scripted charon floods sablewatch with
ike-updown up/down events for one SA (the flood of tests/vici/
fake_charon_test.py, with a deep send queue as charon's), and the events
that reach the bus meanwhile. Run through storm.sh, which provides the
private /run. Usage: storm.py SABLEWATCH [SECONDS]"""
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD", os.path.join(ROOT, "build", "release"))
os.environ["SABLEWATCH_TEST_BINARY"] = sys.argv[1]
os.environ["SABLEWATCH_TEST_UBUSD"] = os.path.join(BUILD, "tools/ubusd/ubusd")
os.environ["SABLEWATCH_TEST_UBUS"] = os.path.join(BUILD, "tools/ubus/ubus")
sys.path.insert(0, os.path.join(ROOT, "tests", "vici"))
import fake_charon_test as f  # noqa: E402

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0


def main():
    tmp = "/run/storm"
    os.makedirs(tmp, exist_ok=True)
    with open(os.path.join(tmp, "ipsec"), "w") as out:
        out.write("#!/bin/sh\necho \"$1 text\"\n")
    os.chmod(os.path.join(tmp, "ipsec"), 0o755)
    bus = subprocess.Popen([os.environ["SABLEWATCH_TEST_UBUSD"]])
    f.wait_until(lambda: f.ubus("list").returncode == 0, "the bus")
    fake = f.FakeCharon(os.path.join(tmp, "charon.vici"))
    listener = f.Listener(tmp)
    sw = f.Sablewatch(tmp, fake.path)
    try:
        f.wait_until(lambda: "Connected to charon\n" in sw.stdout(), "the event connection")
        monitor, lock = fake.monitors[0]
        monitor.setsockopt(f.socket.SOL_SOCKET, f.SO_SNDBUFFORCE, 16 << 20)
        pair = (f.packet(7, "ike-updown", f.updown(True, f.ike_sa("site", 1))) +
                f.packet(7, "ike-updown", f.updown(False, f.ike_sa("site", 1, state="DELETING"))))
        sent = [0]
        end = time.monotonic() + SECONDS

        def flood():
            with lock:
                while time.monotonic() < end:
                    monitor.sendall(pair * 1000)
                    sent[0] += 2000
        thread = threading.Thread(target=flood)
        thread.start()
        trips = []
        while time.monotonic() < end:
            start = time.monotonic()
            r = f.call("status", timeout_s=60)
            trips.append((time.monotonic() - start, r.returncode))
        thread.join()
        heard = sum(1 for line in open(listener.path, "rb") if line.startswith(b'{ "ipsec.'))
        answered = [t for t, rc in trips if rc == 0]
        print("flood %.0f s, load average %s: %d events sent by charon, %d on the bus meanwhile"
              % (SECONDS, open("/proc/loadavg").read().split()[0], sent[0], heard))
        print("status: %d calls, %d answered; median %.3f s, worst %.3f s"
              % (len(trips), len(answered), statistics.median(t for t, _ in trips), max(t for t, _ in trips)))
    finally:
        sw.stop()
        listener.stop()
        fake.close()
        bus.terminate()
        bus.wait()


if __name__ == "__main__":
    main()
