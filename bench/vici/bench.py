#!/usr/bin/env python3
"""Drives vici_call_bench on the lab of tests/vici/lab.py: one tunnel with
sablewatch's default socket (and the left daemon's stroke socket, so that
`ipsec statusall` answers about the same tunnel), then 100 tunnels.
Run through run.sh, which provides the private namespaces."""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "vici"))
import lab  # noqa: E402

BUILD = os.environ.get("BUILD", os.path.join(ROOT, "build", "release"))
ROUNDS = int(os.environ.get("ROUNDS", "200"))


def ubus(*args):
    return subprocess.run([os.path.join(BUILD, "tools/ubus/ubus")] + list(args), capture_output=True, text=True)


def measure(tunnels):
    l = lab.Lab(tunnels, stroke_left=True)
    bus = sw = None
    try:
        l.up()
        for i in range(tunnels):
            l.initiate("site" if i == 0 else "site%d" % i)
        bus = subprocess.Popen([os.path.join(BUILD, "tools/ubusd/ubusd")])
        lab.wait_until(lambda: ubus("list").returncode == 0, what="bus")
        env = dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin")
        sw = subprocess.Popen([os.path.join(BUILD, "sablewatch/sablewatch")], env=env)
        lab.wait_until(lambda: ubus("list", "ipsec-status").returncode == 0, what="sablewatch")
        methods = ["sas", "statusall"] if tunnels == 1 else ["sas", "conns"]
        out = subprocess.run([os.path.join(BUILD, "bench/vici/vici_call_bench"), str(ROUNDS)] + methods,
                             capture_output=True, text=True, check=True).stdout
        print("%d tunnel(s), load average %s" % (tunnels, open("/proc/loadavg").read().split()[0]))
        print(out, end="")
        if tunnels > 1:
            sas = ubus("call", "ipsec-status", "sas")
            print("sas text from `ubus call`: %d bytes" % len(sas.stdout))
    finally:
        for p in (sw, bus):
            if p:
                p.terminate()
                p.wait()
        l.down()


if __name__ == "__main__":
    measure(1)
    time.sleep(0.5)
    measure(100)
