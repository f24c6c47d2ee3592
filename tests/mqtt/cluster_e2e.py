#!/usr/bin/env python3
"""wrenlink-mqtt against a clustered broker: three RabbitMQ nodes with the
MQTT plugin (MQTT 3.1.1) on loopback (rabbit.py), the real bridge, wrenlink
on the GPIO simulator and a stand-in for sablewatch's object, as in
bridge_e2e.py.

The node the bridge is on is killed (kill -9). The bridge must be on another
node within its keepalive and republish its configs and states there: the
nodes keep retained messages each for itself, so only the republish puts the
current states where a dashboard that (re)subscribes reads them. A dashboard
on the third node sees the bridge come back, and its commands reach the
output through the cluster.

Run by CTest inside tests/support/in_namespace.sh and `unshare --net --pid`:
the cluster's only network is this namespace's loopback."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_e2e as e2e  # noqa: E402
import rabbit  # noqa: E402

BASE, HA = e2e.BASE, e2e.HA
KEEPALIVE = 15


class ClusterTest(e2e.Gateway):
    """The cluster is started once for the class, the gateway per test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.top = tempfile.mkdtemp(prefix="mqtt-cluster.")
        cls.cluster = rabbit.Cluster(cls.top)
        started = time.monotonic()
        try:
            cls.cluster.start_all()
            cls.cluster.wait_mqtt()
            cls.cluster.wait_clustered()
            cls.cluster.wait_mqtt_accepts()
        except Exception:
            cls.cluster.stop_all()
            raise
        print("cluster of %d nodes up in %.1f s, %s MiB each" % (
            len(cls.cluster.names), time.monotonic() - started,
            "/".join("%.0f" % (cls.cluster.rss_kib(n) / 1024) for n in cls.cluster.names)), file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop_all()
        shutil.rmtree(cls.top, ignore_errors=True)

    def tearDown(self):
        if self.bridge and os.environ.get("MQTT_TEST_VERBOSE"):
            print("bridge:\n" + self.bridge.text(), file=sys.stderr)
            for n in self.cluster.names:
                print("node %s:\n%s" % (n, self.cluster.log(n)), file=sys.stderr)
        super().tearDown()

    def sub_on(self, node):
        """A subscriber on everything at NODE, once it is subscribed: the
        plugin hands retained messages to no wildcard subscription, so one
        that comes late never sees what was published before it."""
        port = self.cluster.mqtt_port(node)
        s = e2e.Sub(port)
        self.procs.append(s.out)

        def heard():
            e2e.pub(port, "probe/subscribed", "x")
            return any(t == "probe/subscribed" for _, t, _ in s.messages())
        e2e.eventually(heard, what=lambda: "the subscriber on %s:\n%s" % (node, s.out.text()))
        return s

    def broker_of(self, node):
        return "127.0.0.1:%d" % self.cluster.mqtt_port(node)

    def test_killed_node_fails_over_with_states_republished(self):
        c = self.cluster
        first, second, third = c.names
        self.start_wrenlink()
        self.start_ipsec()
        dashboard = self.sub_on(third)
        self.start_bridge(brokers=[self.broker_of(n) for n in c.names], keepalive=KEEPALIVE)
        self.bridge.wait_line("broker %s: connected" % self.broker_of(first))
        # Live messages cross the cluster to the third node's subscriber.
        dashboard.wait(BASE + "/availability", "online")
        dashboard.wait(BASE + "/output")
        dashboard.wait(BASE + "/ipsec/site", "ON")
        e2e.pub(c.mqtt_port(third), BASE + "/output/set", "ON")
        e2e.eventually(lambda: self.output_level() == 1, what="the command through another node")
        dashboard.wait(BASE + "/output", "ON")

        n = len(dashboard.messages())
        mark = self.bridge.count()
        killed = time.monotonic()
        c.kill(first)
        _, line = self.bridge.wait_line("broker %s: connected" % self.broker_of(second), after=mark,
                                        deadline=KEEPALIVE)
        with self.bridge.lock:
            back = [t for t, l in self.bridge.lines[mark:] if l == line][0]
        print("on %s again %.2f s after %s was killed (keepalive %d s)" % (second, back - killed, first, KEEPALIVE),
              file=sys.stderr)

        # Republished through the second node: the third node's dashboard
        # sees the bridge, its configs and every state again.
        for topic, payload in ((BASE + "/availability", "online"), (BASE + "/output", "ON"),
                               (BASE + "/input", None), (BASE + "/wrenlink/availability", "online"),
                               (BASE + "/sablewatch/availability", "online"), (BASE + "/ipsec/site", "ON"),
                               (HA + "/switch/gw1/output/config", None)):
            with self.subTest(topic=topic):
                dashboard.wait(topic, payload, after=n)
        print("states republished through %s within %.2f s of the kill" % (second, time.monotonic() - killed),
              file=sys.stderr)
        # A dashboard that subscribes afresh on the bridge's new node reads
        # the current states retained there. (The plugin hands out retained
        # messages to subscriptions of whole topic names only, not filters.)
        late = e2e.Sub(c.mqtt_port(second), topics=(BASE + "/availability", BASE + "/output", BASE + "/input"))
        self.procs.append(late.out)
        late.wait(BASE + "/availability", "online", retained=True)
        late.wait(BASE + "/output", "ON", retained=True)
        before = late.wait(BASE + "/input", retained=True)[2]
        self.assertIn(before, ("ON", "OFF"))

        # Changes and commands keep flowing through the surviving nodes.
        n = len(dashboard.messages())
        self.set_input(1 if before == "ON" else 0)
        dashboard.wait(BASE + "/input", "OFF" if before == "ON" else "ON", after=n)
        e2e.pub(c.mqtt_port(third), BASE + "/output/set", "OFF")
        e2e.eventually(lambda: self.output_level() == 0, what="the command after the failover")
        self.assertIsNone(self.bridge.proc.poll())


if __name__ == "__main__":
    rabbit.prepare_cache()
    unittest.main(verbosity=2)
