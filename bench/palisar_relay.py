#!/usr/bin/python3
"""Relayed HTTP requests through the Palisar tunnel against the same requests made directly
to the local application, in one run: requests per second and latency (median, 99th
percentile) with 1 and 64 requests in flight, for a 1 KiB and a 1 MiB answer. Runs the e2e
agent against the stand-in cloud and broker on 127.0.0.1 and an aiohttp application.

    bench/palisar_relay.py BUILD_DIR [SECONDS_PER_CASE]

A relayed request is timed from its publication at the broker to the arrival of its
answer on the producer socket; a direct one is one HTTP/1.1 request on a new connection
(the forwarder opens one per request too).
"""
import http.client
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from palisar_support import APP_PORT, REQUEST_TOPIC, LocalApp, request_message  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402


class TimedBroker(BrokerStandin):
    """Signals each answer the moment its producer message arrives."""

    def __init__(self, ca):
        super().__init__(ca)
        self.waiting = {}  # context -> threading.Event
        self.producer_receipts = False

    async def _producer_frame(self, conn, text):
        context = json.loads(text).get("context")
        event = self.waiting.get(context)
        if event is not None:
            event.set()


def run_case(concurrency, seconds, one_request):
    """Runs one_request() from `concurrency` threads for about `seconds`; returns latencies."""
    latencies, lock = [], threading.Lock()
    deadline = time.monotonic() + seconds

    def worker():
        while time.monotonic() < deadline:
            t0 = time.monotonic()
            one_request()
            with lock:
                latencies.append(time.monotonic() - t0)

    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return latencies, time.monotonic() - start


def direct(path):
    def one():
        conn = http.client.HTTPConnection("127.0.0.1", APP_PORT, timeout=60)
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        conn.close()
        assert response.status == 200
    return one


def relayed(broker, path):
    def one():
        message = request_message(path=path)
        event = threading.Event()
        broker.waiting[message["request_id"]] = event
        broker.publish(REQUEST_TOPIC, json.dumps(message))
        if not event.wait(60):
            raise AssertionError("no answer within 60 s")
        del broker.waiting[message["request_id"]]
    return one


def summary(latencies, elapsed):
    latencies = sorted(latencies)
    p99 = latencies[min(len(latencies) - 1, int(round(0.99 * len(latencies))) - 1)]
    return len(latencies) / elapsed, statistics.median(latencies) * 1000, p99 * 1000


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        ca = make_test_ca(work / "ca")
        cloud, broker, app = CloudStandin(ca), TimedBroker(ca), LocalApp()
        cloud.start()
        broker.start()
        app.start()
        (work / "config").mkdir()
        (work / "config" / "default.yml").write_text("agent_id: agent-1\nagent_secret: bench\nhttp_port: 18599\n")
        env = dict(os.environ, LOG_FILTER_LEVEL="error", VORNALT_ASSETS_DIR=str(work / "assets"), **ca.agent_env())
        env = {k: v for k, v in env.items() if not k.lower().endswith("_proxy")}
        proc = subprocess.Popen([str(build / "vornalt-agent-e2e")], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            broker.wait_for_connection("producer", "palisar-upstream", timeout=60)
            broker.wait_for_connection("consumer", REQUEST_TOPIC, timeout=60)
            relayed(broker, "/bytes/16")()  # warm-up
            print(f"{'answer':>7} {'in flight':>9} {'path':>8} {'req/s':>8} {'median ms':>10} {'p99 ms':>8}")
            for size, label in ((1024, "1 KiB"), (1 << 20, "1 MiB")):
                for concurrency in (1, 64):
                    rows = {}
                    for name, make in (("direct", direct), ("relayed", lambda p: relayed(broker, p))):
                        rows[name] = summary(*run_case(concurrency, seconds, make(f"/bytes/{size}")))
                        rate, median, p99 = rows[name]
                        print(f"{label:>7} {concurrency:>9} {name:>8} {rate:>8.0f} {median:>10.1f} {p99:>8.1f}", flush=True)
                    d, r = rows["direct"], rows["relayed"]
                    print(f"{'':>7} {'':>9} {'ratio':>8} {r[0] / d[0]:>8.2f} {r[1] / d[1]:>10.1f} {r[2] / d[2]:>8.1f}")
        finally:
            proc.kill()
            proc.wait()
            app.stop()
            broker.close()
            cloud.close()


if __name__ == "__main__":
    main()
