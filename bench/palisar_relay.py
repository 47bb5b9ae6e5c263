#!/usr/bin/python3
"""Relayed HTTP requests through the Palisar tunnel against the same requests made directly
to the local application: requests per second, latency (median, 99th percentile) and the
agent's CPU time per request, with 1 and 64 requests in flight, for a 1 KiB and a 1 MiB
answer. Runs each agent given against the stand-in cloud and broker on 127.0.0.1 and an
aiohttp application.

    bench/palisar_relay.py [--seconds S] [--rounds R] [--agent-cores 2,3] [--peer-cores 4-9] \\
        [before=]BUILD_DIR [after=]BUILD_DIR ...

The agent runs pinned to its cores, the stand-ins and the load to theirs. Each case runs
direct and relayed in turn, R times (reference and agent alternating); the ratio row gives
min/median/max over the rounds. Before any agent runs, the stand-in broker is measured
alone: a Python peer in the agent's place answers every request at once with a ready-made
producer message of the same size, so that its figures say how far the harness itself
goes; a relayed figure near them is bounded by the harness, not by the agent.

A relayed request is timed from its publication at the broker to the arrival of its
answer on the producer socket; a direct one is one HTTP/1.1 request on a new connection
(the forwarder opens one per request too).
"""
import argparse
import asyncio
import base64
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

import aiohttp

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from palisar_support import APP_PORT, REQUEST_TOPIC, LocalApp, request_message  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402

CHOSEN = set()
CASES = ((1024, "1 KiB", 1), (1024, "1 KiB", 64), (1 << 20, "1 MiB", 1), (1 << 20, "1 MiB", 64))


class TimedBroker(BrokerStandin):
    """Signals each answer the moment its producer message arrives; reads only its context
    (at the end of the message), so that the harness does not decode megabytes per answer,
    and keeps none of the frames (the stand-in keeps every one, about 1.4 MB per 1 MiB answer:
    a run of several builds grew past the machine's memory)."""

    def __init__(self, ca):
        super().__init__(ca)
        self.waiting = {}  # context -> threading.Event
        self.producer_receipts = False

    async def _producer_frame(self, conn, text):
        at = text.rfind('"context":')
        context = json.loads(text[at + 10:-1]) if at >= 0 else None
        with self.lock:
            conn.frames.clear()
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


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def producer_message(request_id, size):
    """The producer message the agent writes for a 200 answer of `size` bytes."""
    body = bytes(i % 251 for i in range(size))
    answer = {"type": "response", "request_id": request_id, "status": 200,
              "headers": {"content-type": "application/octet-stream", "content-length": str(size)},
              "header_pairs": [["content-type", "application/octet-stream"], ["content-length", str(size)]],
              "body": base64.b64encode(body).decode()}
    payload = base64.b64encode(json.dumps(answer, separators=(",", ":")).encode()).decode()
    return json.dumps({"payload": payload, "context": request_id}, separators=(",", ":"))


class PeerAlone:
    """A Python peer in the agent's place: reads each request, acknowledges it and
    publishes a ready-made answer of the case's size (only its context differs)."""

    def __init__(self, broker, ca):
        self.broker, self.ca = broker, ca
        self.size = 1024
        self._loop = asyncio.new_event_loop()
        threading.Thread(target=self._loop.run_forever, daemon=True).start()
        asyncio.run_coroutine_threadsafe(self._run(), self._loop)

    async def _run(self):
        import ssl
        context = ssl.create_default_context(cafile=str(self.ca.cert))
        base = self.broker.base_url
        async with aiohttp.ClientSession() as session:
            consumer = await session.ws_connect(
                f"{base}/ws/v2/consumer/persistent/vornalt/agents/{REQUEST_TOPIC}/agent-agent-1?token=t", ssl=context,
                max_msg_size=64 << 20)
            producer = await session.ws_connect(
                f"{base}/ws/v2/producer/persistent/vornalt/agents/palisar-upstream?token=t", ssl=context,
                max_msg_size=64 << 20)
            ready = {}
            async for msg in consumer:
                frame = json.loads(msg.data)
                await consumer.send_str(json.dumps({"messageId": frame["messageId"]}))
                request = json.loads(base64.b64decode(frame["payload"]))
                template = ready.get(self.size)
                if template is None:
                    template = ready[self.size] = producer_message("\0", self.size)
                await producer.send_str(template.replace('"context":"\\u0000"',
                                                         '"context":' + json.dumps(request["request_id"])))


def pin(pid_or_self, cores):
    if cores:
        os.sched_setaffinity(pid_or_self, cores)


def parse_cores(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def ratio_text(values):
    return f"{min(values):.2f}/{statistics.median(values):.2f}/{max(values):.2f}"


def measure(label, broker, seconds, rounds, pid=None):
    """One table: every case, direct and relayed alternating `rounds` times."""
    print(f"\n{label}")
    print(f"{'answer':>7} {'in flight':>9} {'path':>8} {'req/s':>8} {'median ms':>10} {'p99 ms':>8} {'agent CPU ms/req':>17}")
    broker, peer = broker if isinstance(broker, tuple) else (broker, None)
    for size, name, concurrency in CASES:
        if CHOSEN and f"{name}@{concurrency}" not in CHOSEN:
            continue
        path = f"/bytes/{size}"
        rows = {"direct": [], "relayed": []}
        cpu = []
        if peer is not None:
            peer.size = size
        for _ in range(rounds):
            rows["direct"].append(summary(*run_case(concurrency, seconds, direct(path))))
            before = cpu_seconds(pid) if pid else 0
            latencies, elapsed = run_case(concurrency, seconds, relayed(broker, path))
            if pid:
                cpu.append((cpu_seconds(pid) - before) * 1000 / len(latencies))
            rows["relayed"].append(summary(latencies, elapsed))
        for kind in ("direct", "relayed"):
            rate = statistics.median(r[0] for r in rows[kind])
            median = statistics.median(r[1] for r in rows[kind])
            p99 = statistics.median(r[2] for r in rows[kind])
            cpu_text = f"{statistics.median(cpu):.2f}" if kind == "relayed" and cpu else ""
            print(f"{name:>7} {concurrency:>9} {kind:>8} {rate:>8.0f} {median:>10.2f} {p99:>8.1f} {cpu_text:>17}")
        ratios = [r[0] / d[0] for d, r in zip(rows["direct"], rows["relayed"])]
        medians = [r[1] / d[1] for d, r in zip(rows["direct"], rows["relayed"])]
        cpu_range = f"{min(cpu):.2f}-{max(cpu):.2f}" if cpu else ""
        print(f"{'':>7} {'':>9} {'ratio':>8} {ratio_text(ratios):>14} {ratio_text(medians):>14} {cpu_range:>17}",
              flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="[label=]BUILD_DIR holding vornalt-agent-e2e")
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--agent-cores", default="2,3")
    parser.add_argument("--peer-cores", default="4-9")
    parser.add_argument("--cases", default="", help="e.g. '1 MiB@1,1 KiB@64'; all when empty")
    parser.add_argument("--no-peer-alone", action="store_true")
    args = parser.parse_args()
    CHOSEN.update(c for c in args.cases.split(",") if c)
    agent_cores, peer_cores = parse_cores(args.agent_cores), parse_cores(args.peer_cores)
    pin(0, peer_cores)
    print(f"agent on cores {sorted(agent_cores)}, stand-ins and load on {sorted(peer_cores)}; "
          f"{args.rounds} rounds of {args.seconds:g} s per case; ratio rows: min/median/max")
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        ca = make_test_ca(work / "ca")
        cloud, broker, app = CloudStandin(ca), TimedBroker(ca), LocalApp()
        cloud.start()
        broker.start()
        app.start()
        try:
            peer = PeerAlone(broker, ca)
            broker.wait_for_connection("producer", "palisar-upstream", timeout=30)
            broker.wait_for_connection("consumer", REQUEST_TOPIC, timeout=30)
            relayed(broker, "/bytes/16")()
            if not args.no_peer_alone:
                measure("the stand-in broker with a Python peer in the agent's place (the harness alone)",
                        (broker, peer), args.seconds, args.rounds)
            for conn in broker.connections():
                if conn.open:
                    broker.close_socket(conn)
            time.sleep(1)
            for spec in args.builds:
                label, _, build = spec.rpartition("=")
                build = pathlib.Path(build).resolve()
                (work / "config").mkdir(exist_ok=True)
                (work / "config" / "default.yml").write_text(
                    "agent_id: agent-1\nagent_secret: bench\nhttp_port: 18599\n")
                env = dict(os.environ, LOG_FILTER_LEVEL="error", VORNALT_ASSETS_DIR=str(work / "assets"),
                           **ca.agent_env())
                env = {k: v for k, v in env.items() if not k.lower().endswith("_proxy")}
                count = len(broker.connections("consumer", REQUEST_TOPIC)) + 1
                proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, sorted(agent_cores))),
                                         str(build / "vornalt-agent-e2e")], cwd=work, env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    broker.wait_for_connection("consumer", REQUEST_TOPIC, count=count, timeout=180)
                    broker.wait_for_connection("producer", "palisar-upstream", count=count, timeout=180)
                    relayed(broker, "/bytes/16")()  # warm-up
                    measure(f"{label or 'agent'}: {build}", broker, args.seconds, args.rounds, proc.pid)
                finally:
                    proc.kill()
                    proc.wait()
                time.sleep(1)
        finally:
            app.stop()
            broker.close()
            cloud.close()


if __name__ == "__main__":
    main()
