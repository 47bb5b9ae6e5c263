#!/usr/bin/python3
"""A remote shell through the stand-in broker beside run_tunnel driven directly and a bare
PTY, in one run: output throughput (cat of a 100 MB file) and keystroke round-trip time (a
key to its echo; median and 99th percentile), each with its ratio to the bare PTY. The
broker path runs the e2e agent against the stand-in cloud and broker on 127.0.0.1, with a
browser-side peer in this process, so run it isolated:

    tests/e2e/run_isolated.sh --run bench/terminal_tunnel.py BUILD_DIR [KEYS]

The direct and bare figures come from BUILD_DIR/bench/terminal_bench. Every path types into
/bin/sh, whose echo comes from the line discipline.
"""
import base64
import json
import os
import pathlib
import queue
import re
import struct
import subprocess
import sys
import tempfile
import time

from dissononce.dh.x25519.x25519 import X25519DH

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "tools"))

from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402
import terminal_browser as tb  # noqa: E402

AGENT_ID = "agent-1"
SECRET = "bench-secret"
LABEL = "vornalt-cap-v1-hkd"
REQUESTS = "terminal-requests-" + AGENT_ID
RESPONSES = "terminal-responses-" + AGENT_ID
FILE_BYTES = 100_000_000
MARKER = b"ZENDZ"


class StreamBroker(BrokerStandin):
    """Hands each producer envelope to a queue instead of keeping it, and sends no receipts."""

    def __init__(self, ca):
        super().__init__(ca)
        self.envelopes = queue.Queue()

    async def _producer_frame(self, conn, text):
        self.envelopes.put(base64.b64decode(json.loads(text)["payload"]))


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentiles(values):
    values = sorted(values)
    at = lambda q: values[min(len(values) - 1, int(q * (len(values) - 1) + 0.5))]  # noqa: E731
    return at(0.5) * 1000, at(0.99) * 1000


class Session:
    """One shell session of a browser-side peer through the broker."""

    def __init__(self, broker, agent_public):
        self.broker = broker
        self.browser = tb.Browser(agent_public)
        self.sid = b"bench"
        broker.publish(REQUESTS, self.browser.hello())
        self.browser.answer(broker.envelopes.get(timeout=30))
        token = tb.capability_token(SECRET, LABEL, self.sid, "bench-jti")
        self.send(tb.OPEN, struct.pack(">HHH", 80, 24, len(token)) + token)

    def send(self, kind, payload):
        self.broker.publish(REQUESTS, self.browser.frame(kind, self.sid, payload))

    def data(self, timeout):
        """The next Data frame's payload, or None when nothing came in time."""
        while True:
            try:
                env = self.broker.envelopes.get(timeout=timeout)
            except queue.Empty:
                return None
            kind, more, sid, payload = self.browser.open(env)
            if kind == tb.DATA:
                return payload

    def drain(self, quiet=0.5):
        while self.data(quiet) is not None:
            pass


def through_broker(build, work, file, keys):
    ca = make_test_ca(work / "ca")
    cloud, broker = CloudStandin(ca), StreamBroker(ca)
    cloud.grants["terminalTunnel"] = {"requestsToken": "rq", "responsesToken": "rs"}
    cloud.start()
    broker.start()
    pair = X25519DH().generate_keypair()
    (work / "config").mkdir()
    (work / "config" / "default.yml").write_text(
        f"agent_id: {AGENT_ID}\nagent_secret: {SECRET}\nhttp_port: 18598\n"
        f"noise_private_key: {pair.private.data.hex()}\nnoise_public_key: {pair.public.data.hex()}\n")
    env = dict(os.environ, LOG_FILTER_LEVEL="error", VORNALT_ASSETS_DIR=str(work / "assets"), **ca.agent_env())
    env = {k: v for k, v in env.items() if not k.lower().endswith("_proxy")}
    proc = subprocess.Popen([str(build / "vornalt-agent-e2e"), "start"], cwd=work, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        broker.wait_for_connection("consumer", REQUESTS, timeout=60)
        broker.wait_for_connection("producer", RESPONSES, timeout=60)
        s = Session(broker, pair.public.data)
        s.drain()
        s.send(tb.DATA, b"exec /bin/sh\n")
        s.drain()
        rtts = []
        for _ in range(keys):
            t0 = time.monotonic()
            s.send(tb.DATA, b"x")
            while b"x" not in (s.data(10) or b"?"):
                assert time.monotonic() - t0 < 10, "no echo"
            rtts.append(time.monotonic() - t0)
        s.send(tb.DATA, b"\x15stty -echo; cat " + str(file).encode() + b"; printf 'Z%sZ' END\n")
        got, tail = 0, b""
        agent_cpu, own_cpu = cpu_seconds(proc.pid), cpu_seconds(os.getpid())
        t0 = time.monotonic()
        while MARKER not in tail:
            payload = s.data(60)
            assert payload is not None, "the output stopped"
            got += len(payload)
            tail = (tail + payload)[-64:]
        elapsed = time.monotonic() - t0
        agent_cpu, own_cpu = cpu_seconds(proc.pid) - agent_cpu, cpu_seconds(os.getpid()) - own_cpu
        print(f"broker path, {got / 1e6:.0f} MB of output in {elapsed:.1f} s: the agent used {agent_cpu:.1f} s of CPU, "
              f"the stand-in broker and browser {own_cpu:.1f} s")
        return got / elapsed / 1e6, percentiles(rtts)
    finally:
        proc.kill()
        proc.wait()
        broker.close()
        cloud.close()


def run_bench(build, *args):
    out = subprocess.run([str(build / "bench" / "terminal_bench"), *args], check=True, capture_output=True,
                         text=True).stdout
    return out


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    keys = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        file = work / "out.txt"
        file.write_bytes(b"x" * FILE_BYTES)
        shell = run_bench(build, "shell", str(file))
        rate = {m.group(1): float(m.group(2)) for m in re.finditer(r"^(bare pty|run_tunnel): .* = ([\d.]+) MB/s$",
                                                                   shell, re.M)}
        typed = run_bench(build, "keys", str(keys))
        rtt = {m.group(1): (float(m.group(2)), float(m.group(3))) for m in
               re.finditer(r"^(bare pty|run_tunnel) keys: median ([\d.]+) ms, p99 ([\d.]+) ms$", typed, re.M)}
        rate["broker"], rtt["broker"] = through_broker(build, work, file, keys)
    bare_rate, bare_rtt = rate["bare pty"], rtt["bare pty"]
    print(f"{'path':>10} {'MB/s':>8} {'ratio':>6} {'key median ms':>14} {'ratio':>6} {'key p99 ms':>11} {'ratio':>6}")
    for path in ("bare pty", "run_tunnel", "broker"):
        (median, p99) = rtt[path]
        print(f"{path:>10} {rate[path]:>8.1f} {rate[path] / bare_rate:>6.2f} {median:>14.3f} "
              f"{median / bare_rtt[0]:>6.1f} {p99:>11.3f} {p99 / bare_rtt[1]:>6.1f}")


if __name__ == "__main__":
    main()
