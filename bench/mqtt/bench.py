"""wrenlink-mqtt's figures: latency from wrenlink's gpio.input event to the
state message at a subscriber, from a command published to wrenlink's
gpio.output event (the line is set just before it is sent), idle wake-ups,
resident memory, and a fleet of bridges on one bus and one broker.

Every reading is taken by one persistent process (mosquitto_sub, `ubus
listen`, a `mosquitto_pub -l` fed line by line), so no process start is in
a figure. Run through run.sh (private namespaces, loopback only)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/mqtt"))
import broker as mq  # noqa: E402

B = os.path.abspath(os.environ.get("BUILD", "build/rel"))
BRIDGE = B + "/mqtt/wrenlink-mqtt"
UBUSD = B + "/tools/ubusd/ubusd"
UBUS = B + "/tools/ubus/ubus"
WRENLINK = B + "/wrenlink/wrenlink"
GPIOSIM = B + "/gpiosim/libgpiosim.so"
CTL = B + "/gpiosim/gpiosim-ctl"
ROUNDS = int(os.environ.get("ROUNDS", "300"))
FLEET = int(os.environ.get("FLEET", "200"))
SOCKET = "/var/run/ubus/ubus.sock"


class Lines:
    def __init__(self, argv, stdin=None, env=None):
        self.lines = []
        self.cv = threading.Condition()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=stdin,
                                     env=dict(os.environ, **(env or {})))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            t = time.monotonic()
            with self.cv:
                self.lines.append((t, raw.decode("utf-8", "replace").rstrip("\n")))
                self.cv.notify_all()

    def wait(self, pred, after, deadline=30):
        end = time.monotonic() + deadline
        with self.cv:
            while True:
                for i in range(after, len(self.lines)):
                    if pred(self.lines[i][1]):
                        return i, self.lines[i][0]
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError("timed out; last lines: %r" % self.lines[-5:])
                self.cv.wait(left)

    def count(self):
        with self.cv:
            return len(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def switches(pid):
    n = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if "ctxt_switches" in line:
                n += int(line.split()[1])
    return n


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="mqtt-bench.")
    procs = []
    try:
        if os.path.exists(SOCKET):
            os.unlink(SOCKET)
        bus = Lines([UBUSD])
        procs.append(bus)
        while not os.path.exists(SOCKET):
            time.sleep(0.01)
        state = work + "/chip"
        subprocess.run([CTL, "-s", state, "create", "--lines", "8"], check=True)
        conf = work + "/wrenlink.conf"
        with open(conf, "w") as f:
            f.write("commands off\nevents on\ndebounce 0\n")
        os.chmod(conf, 0o600)
        wl = Lines([WRENLINK, "-p", conf], env={"LD_PRELOAD": GPIOSIM, "GPIOSIM_STATE": state})
        procs.append(wl)
        wl.wait(lambda l: "Add 'gpio' to ubus" in l, 0)
        # The broker: persistence as a gateway fleet's would have it, saved
        # once a second (not at every change: see the MQTT notes).
        broker = mq.Broker(work, 18830, persistence=False,
                           lines=["persistence true", "persistence_location %s/" % work, "autosave_interval 1",
                                  "max_connections -1", "set_tcp_nodelay true"]).start()
        listen = Lines([UBUS, "listen", "gpio.input", "gpio.output"])
        procs.append(listen)
        sub = Lines(["mosquitto_sub", "-h", "127.0.0.1", "-p", "18830", "-q", "1", "-t", "wrenlink/gw0/#", "-v"])
        procs.append(sub)
        mconf = work + "/mqtt.conf"
        with open(mconf, "w") as f:
            f.write("broker 127.0.0.1:18830\ndevice_id gw0\nkeepalive 60\n")
        bridge = Lines([BRIDGE, "-c", mconf])
        procs.append(bridge)
        sub.wait(lambda l: l == "wrenlink/gw0/availability online", 0)
        time.sleep(1)

        # Edge (wrenlink's gpio.input event) -> state message at the subscriber.
        edge = []
        level = 0
        for _ in range(ROUNDS):
            level ^= 1
            a, b = listen.count(), sub.count()
            subprocess.run([CTL, "-s", state, "set", "3", str(level)], check=True)
            _, t_event = listen.wait(lambda l: "gpio.input" in l, a)
            _, t_state = sub.wait(lambda l: l.startswith("wrenlink/gw0/input "), b)
            edge.append((t_state - t_event) * 1000)

        # Command published -> wrenlink's gpio.output event (line already set).
        pub = Lines(["mosquitto_pub", "-h", "127.0.0.1", "-p", "18830", "-q", "1", "-t", "wrenlink/gw0/output/set",
                     "-l"], stdin=subprocess.PIPE)
        procs.append(pub)
        time.sleep(0.5)
        command = []
        value = 0
        for _ in range(ROUNDS):
            value ^= 1
            a = listen.count()
            t0 = time.monotonic()
            pub.proc.stdin.write(b"ON\n" if value else b"OFF\n")
            pub.proc.stdin.flush()
            _, t1 = listen.wait(lambda l: "gpio.output" in l, a)
            command.append((t1 - t0) * 1000)

        # Idle: no edges, no commands, keepalive 60 s.
        pid = bridge.proc.pid
        rss_busy = rss_kib(pid)
        time.sleep(2)
        s0, t0 = switches(pid), time.monotonic()
        time.sleep(60)
        s1, t1 = switches(pid), time.monotonic()
        idle = (s1 - s0) / (t1 - t0)
        rss_idle = rss_kib(pid)

        print("edge (gpio.input event) -> state at subscriber, %d edges: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
              % (ROUNDS, pct(edge, 50), pct(edge, 99), max(edge)))
        print("command published -> gpio.output event, %d commands: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
              % (ROUNDS, pct(command, 50), pct(command, 99), max(command)))
        print("idle wake-ups (context switches) per second, keepalive 60 s: %.3f over %.0f s" % (idle, t1 - t0))
        print("bridge RSS: %d KiB after the runs, %d KiB idle" % (rss_busy, rss_idle))
        sys.stdout.flush()
        bridge.kill()
        pub.kill()

        # The fleet: FLEET bridges, distinct device ids, one bus, one wrenlink,
        # one broker; a driver flips the input every second.
        fleet_sub = Lines(["mosquitto_sub", "-h", "127.0.0.1", "-p", "18830", "-q", "1", "-t", "wrenlink/+/availability",
                           "-v"])
        procs.append(fleet_sub)
        time.sleep(0.5)
        mark = fleet_sub.count()
        t_start = time.monotonic()
        fleet = []
        for i in range(FLEET):
            c = "%s/fleet-%d.conf" % (work, i)
            with open(c, "w") as f:
                f.write("broker 127.0.0.1:18830\ndevice_id fl%d\nkeepalive 60\n" % i)
            fleet.append(Lines([BRIDGE, "-c", c]))
        procs.extend(fleet)
        online = set()
        while len(online) < FLEET:
            i, _ = fleet_sub.wait(lambda l: l.endswith(" online") and l.split("/")[1].startswith("fl")
                                  and l.split("/")[1] not in online, mark, deadline=120)
            online.add(fleet_sub.lines[i][1].split("/")[1])
        t_online = time.monotonic() - t_start
        stop = threading.Event()

        def drive():
            lv = 0
            while not stop.is_set():
                lv ^= 1
                subprocess.run([CTL, "-s", state, "set", "3", str(lv)], check=True)
                stop.wait(1.0)
        driver = threading.Thread(target=drive, daemon=True)
        driver.start()
        time.sleep(3)
        pub = Lines(["mosquitto_pub", "-h", "127.0.0.1", "-p", "18830", "-q", "1", "-t", "wrenlink/fl0/output/set",
                     "-l"], stdin=subprocess.PIPE)
        procs.append(pub)
        time.sleep(0.5)
        fleet_cmd = []
        for _ in range(min(ROUNDS, 100)):
            value ^= 1
            a = listen.count()
            t0 = time.monotonic()
            pub.proc.stdin.write(b"ON\n" if value else b"OFF\n")
            pub.proc.stdin.flush()
            _, t1 = listen.wait(lambda l: "gpio.output" in l, a)
            fleet_cmd.append((t1 - t0) * 1000)
            time.sleep(0.05)
        stop.set()
        driver.join()
        print("fleet of %d bridges: all online %.2f s after starting them; broker RSS %d KiB; "
              "one bridge's command -> gpio.output p50 %.2f ms, p99 %.2f ms (%d commands, input flipping every second); "
              "broker persistence: 'persistence true' with autosave_interval 1 (no autosave_on_changes)"
              % (FLEET, t_online, rss_kib(broker.proc.pid), pct(fleet_cmd, 50), pct(fleet_cmd, 99), len(fleet_cmd)))
        broker.kill()
    finally:
        for p in procs:
            p.kill()


if __name__ == "__main__":
    main()
