#!/usr/bin/env python3
"""wrenlink-mqtt on a three-node RabbitMQ cluster (rabbit.py), MQTT 3.1.1:
the node the bridge is on is killed, and the bridge must be back on another
within its keepalive with its states republished. RabbitMQ keeps retained
messages per node and never sends the will of a client whose node died, so
the republish is what puts the dashboard right: a subscriber that arrives
on the new node afterwards finds every state there.

Run by CTest inside tests/support/in_namespace.sh and `unshare --net --pid`."""
import os
import signal
import sys
import subprocess
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_e2e as e2e  # noqa: E402
import broker as mq  # noqa: E402
import rabbit  # noqa: E402

KEEPALIVE = 10
BASE = e2e.BASE


def takes_a_message(port):
    try:
        return subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", "probe/ready",
                               "-m", "x"], capture_output=True, timeout=30).returncode == 0
    except subprocess.TimeoutExpired:
        return False


class RabbitCluster(e2e.Gateway):
    def setUp(self):
        super().setUp()
        self.cluster = rabbit.Cluster(self.dir)

    def tearDown(self):
        self.cluster.stop()
        super().tearDown()

    def test_the_bridge_moves_to_a_live_node_with_its_states(self):
        for n in range(1, rabbit.NODES + 1):
            self.cluster.start(n)
        for n in range(1, rabbit.NODES + 1):
            mq.wait_port(rabbit.mqtt_port(n), deadline=180)
        # A node's MQTT port opens before the cluster lets MQTT clients in
        # ("broker unavailable" until the nodes agree): wait until each takes
        # a message.
        for n in range(1, rabbit.NODES + 1):
            e2e.eventually(lambda: takes_a_message(rabbit.mqtt_port(n)), 180, "node %d taking MQTT clients" % n)
        self.start_wrenlink()
        self.start_ipsec()
        watch = self.sub(rabbit.mqtt_port(3))
        self.start_bridge(brokers=["127.0.0.1:%d" % rabbit.mqtt_port(n) for n in (1, 2, 3)], keepalive=KEEPALIVE)
        self.bridge.wait_line("127.0.0.1:%d: connected" % rabbit.mqtt_port(1), deadline=60)
        # Clustered: what the bridge sends through node 1 reaches node 3.
        watch.wait(BASE + "/availability", "online", deadline=60)
        watch.wait(BASE + "/output")

        mark = len(watch.messages())
        lines = self.bridge.count()
        killed = time.monotonic()
        self.cluster.kill(1)
        _, line = self.bridge.wait_line(": connected", after=lines, deadline=60)
        back = time.monotonic() - killed
        print("back on another node %.1f s after the kill: %s" % (back, line), file=sys.stderr)
        self.assertLess(back, KEEPALIVE, line)
        watch.wait(BASE + "/availability", "online", after=mark)
        watch.wait(BASE + "/input", after=mark)
        watch.wait(BASE + "/output", after=mark)
        watch.wait(BASE + "/ipsec/site", "ON", after=mark)
        watch.wait(e2e.HA + "/switch/gw1/output/config", after=mark)

        # A dashboard that subscribes on the bridge's new node now finds the
        # states retained there (RabbitMQ hands out retained messages for
        # exact topics only, not for wildcards).
        node = int(line.rsplit(":", 2)[1]) - 18830
        for topic, want in (("availability", ("online",)), ("output", ("ON", "OFF")), ("ipsec/site", ("ON",)),
                            ("wrenlink/availability", ("online",))):
            with self.subTest(topic=topic):
                kept = e2e.retained(rabbit.mqtt_port(node), BASE + "/" + topic)
                self.assertIn(kept.get(BASE + "/" + topic), want, kept)
        # Commands still work through the cluster.
        e2e.pub(rabbit.mqtt_port(3), BASE + "/output/set", "ON")
        e2e.eventually(lambda: self.output_level() == 1, what="the command through node 3")


if __name__ == "__main__":
    rabbit.prepare_cache()
    unittest.main(verbosity=2)
