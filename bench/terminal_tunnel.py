#!/usr/bin/python3
"""A remote shell through the stand-in broker beside run_tunnel driven directly and a bare
PTY: output throughput (cat of a 100 MB file) and keystroke round-trip time (a key to its
echo; median and 99th percentile), each with its ratio to the bare PTY. The broker path runs
the e2e agent against the stand-in cloud and broker on 127.0.0.1, with a browser-side peer in
this process, so run it isolated:

    tests/e2e/run_isolated.sh --run bench/terminal_tunnel.py BUILD_DIR [KEYS] [ROUNDS] [AGENT_BIN]

The peer (stand-in broker and browser) is measured alone first: a producer client in another
process plays the agent's part with envelopes sealed and framed beforehand, timed from the first
envelope in, so the peer's own ceiling is known. While a round's output is timed, the broker
keeps each message's text and counts the output from its length; the browser decodes and opens
them afterwards. Then, ROUNDS times, the bare PTY and run_tunnel (BUILD_DIR/bench/terminal_bench) and the
broker path take turns, and the ratios print as min/median/max. The agent, terminal_bench and
the producer client run on BENCH_AGENT_CPUS (default 2-4), this process on BENCH_PEER_CPUS
(default 5-6), both through taskset. Every path types into /bin/sh, whose echo comes from the
line discipline.
"""
import base64
import json
import os
import pathlib
import queue
import re
import struct
import subprocess
import statistics
import sys
import tempfile
import threading
import time

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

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
AGENT_CPUS = os.environ.get("BENCH_AGENT_CPUS", "2-4")
PEER_CPUS = os.environ.get("BENCH_PEER_CPUS", "5-6")


def cpus(spec):
    out = set()
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def pinned(*cmd):
    return ["taskset", "-c", AGENT_CPUS, *cmd]


# An output envelope's bytes beyond its output: envelope header, Noise tag, app frame
# header and the session id "bench".
OUTPUT_OVERHEAD = 22 + 16 + 3 + 5


class StreamBroker(BrokerStandin):
    """Hands each producer envelope to a queue instead of keeping it, and sends no receipts.
    While armed it keeps the messages' text in a list instead, counting the output their
    envelopes carry, and marks the moment the expected amount is in: the browser decodes
    and opens them after that moment, so the timed part is the broker's reading of the
    socket and no envelope crosses between threads."""

    def __init__(self, ca):
        super().__init__(ca)
        self.envelopes = queue.Queue()
        self.kept = None
        self.count = 0
        self.target = 0
        self.done = threading.Event()
        self.done_at = None
        self.first_at = None

    def arm(self, output_bytes):
        with self.lock:
            self.kept, self.count, self.target = [], 0, output_bytes
            self.done.clear()

    def take(self):
        """Waits for the armed amount and returns the envelopes kept until then."""
        assert self.done.wait(120), "the output stopped"
        with self.lock:
            kept, self.kept = self.kept, None
        return kept

    async def _producer_frame(self, conn, text):
        with self.lock:
            conn.frames.clear()  # the base class keeps every frame
            if self.kept is not None and not self.done.is_set():
                # The text is kept as it came and decoded after the timed part; the envelope's
                # length follows from the length of its Base64 text.
                if not self.kept:
                    self.first_at = time.monotonic()
                self.kept.append(text)
                self.count += envelope_length(text) - OUTPUT_OVERHEAD
                if self.count >= self.target:
                    self.done_at = time.monotonic()
                    self.done.set()
                return
        self.envelopes.put(base64.b64decode(json.loads(text)["payload"]))


def envelope_length(text):
    """The length of the envelope whose Base64 text is a producer message's payload."""
    start = text.index('"', text.index('"payload"') + 9) + 1
    end = text.index('"', start)
    return (end - start) // 4 * 3 - (text[end - 1] == "=") - (text[end - 2] == "=")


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

    def output(self, t0):
        """Bytes of output (as much as the broker was armed for, ending in the marker) and
        the seconds from t0 until the broker had them; the envelopes are opened afterwards."""
        kept = self.broker.take()
        elapsed = self.broker.done_at - t0
        got, tail = 0, b""
        for text in kept:
            kind, more, sid, payload = self.browser.open(base64.b64decode(json.loads(text)["payload"]))
            if kind == tb.DATA:
                got += len(payload)
                tail = (tail + payload)[-64:]
        assert MARKER in tail, tail
        return got, elapsed


PRODUCER_CLIENT = r"""
import base64, os, socket, ssl, sys, time

# The upgrade by hand, then the web-socket frames built beforehand, written in large pieces:
# the client costs little beside the broker it feeds.
host, port, path, cafile, frames = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
ctx = ssl.create_default_context(cafile=cafile)
s = ctx.wrap_socket(socket.create_connection((host, port)), server_hostname=host)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(4096)
assert b" 101 " in head.split(b"\r\n", 1)[0], head
data = memoryview(open(frames, "rb").read())
for at in range(0, len(data), 1 << 20):
    s.sendall(data[at:at + (1 << 20)])
time.sleep(5)
"""


def ws_text_frame(text):
    """A masked client text frame; the mask key is zero, so the payload stands as it is."""
    n = len(text)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + text


def peer_alone(work, ca, file_bytes):
    """The stand-in broker and browser alone: envelopes of coalesced output (16,384 bytes,
    as the agent sends them under load) sealed beforehand, sent by a producer client."""
    broker = StreamBroker(ca)
    broker.start()
    try:
        pair = X25519DH().generate_keypair()
        browser = tb.Browser(pair.public.data)
        hello = browser.hello()
        agent = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
        agent.initialize(NKHandshakePattern(), False, b"", s=pair)
        agent.read_message(tb.parse_envelope(hello)[3], bytearray())
        buf = bytearray()
        _, agent_send = agent.write_message(b"", buf)
        browser.answer(tb.envelope(tb.HANDSHAKE, browser.tunnel_id, browser.client_tag, bytes(buf)))
        chunk = b"x" * 16384
        frames = work / "peer-frames.bin"
        with frames.open("wb") as out:
            for at in range(0, file_bytes, len(chunk)):
                piece = chunk[:min(len(chunk), file_bytes - at)]
                if at + len(piece) >= file_bytes:
                    piece = piece[:-len(MARKER)] + MARKER
                sealed = agent_send.encrypt_with_ad(b"", tb.app_frame(tb.DATA, b"bench", piece))
                env = tb.envelope(tb.TRANSPORT, browser.tunnel_id, browser.client_tag, sealed)
                out.write(ws_text_frame(json.dumps({"payload": base64.b64encode(env).decode()}).encode()))
        session = Session.__new__(Session)
        session.broker, session.browser, session.sid = broker, browser, b"bench"
        port = broker.base_url.rsplit(":", 1)[1]
        path = "/ws/v2/producer/persistent/public/default/peer-alone"
        broker.arm(file_bytes)
        t0 = time.monotonic()
        client = subprocess.Popen(pinned(sys.executable, "-c", PRODUCER_CLIENT, "127.0.0.1", port, path, str(ca.cert),
                                         str(frames)))
        try:
            got, _ = session.output(t0)
            # Timed from the first envelope in: the client's start and its reading of the
            # frames are not the broker's.
            elapsed = broker.done_at - broker.first_at
            client_cpu = cpu_seconds(client.pid)
        finally:
            client.kill()
            client.wait()
        print(f"peer alone: {got / 1e6:.0f} MB in {elapsed:.2f} s = {got / elapsed / 1e6:.1f} MB/s "
              f"(the producer client used {client_cpu:.1f} s of CPU)")
        return got / elapsed / 1e6
    finally:
        broker.close()


def shell_rates(build, file):
    out = run_bench(build, "shell", str(file))
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(bare pty|run_tunnel): .* = ([\d.]+) MB/s$", out, re.M)}


def key_times(build, keys):
    out = run_bench(build, "keys", str(keys))
    return {m.group(1): (float(m.group(2)), float(m.group(3))) for m in
            re.finditer(r"^(bare pty|run_tunnel) keys: median ([\d.]+) ms, p99 ([\d.]+) ms$", out, re.M)}


def broker_round(broker, agent_bin, work, env, public, file, keys, connections):
    """One agent, started for this round: keystrokes, then the file's output."""
    proc = subprocess.Popen(pinned(str(agent_bin), "start"), cwd=work, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        broker.wait_for_connection("consumer", REQUESTS, count=connections, timeout=60)
        broker.wait_for_connection("producer", RESPONSES, count=connections, timeout=60)
        while not broker.envelopes.empty():  # what the last round's agent left
            broker.envelopes.get_nowait()
        s = Session(broker, public)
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
        s.send(tb.DATA, b"\x15stty -echo\n")
        s.drain()
        agent_cpu = cpu_seconds(proc.pid)
        broker.arm(FILE_BYTES + len(MARKER))
        t0 = time.monotonic()
        s.send(tb.DATA, b"cat " + str(file).encode() + b"; printf 'Z%sZ' END\n")
        got, elapsed = s.output(t0)
        agent_cpu = cpu_seconds(proc.pid) - agent_cpu
        return got / elapsed / 1e6, percentiles(rtts), agent_cpu
    finally:
        proc.kill()
        proc.wait()


def rounds_through_broker(build, agent_bin, work, file, keys, rounds):
    """ROUNDS turns of: bare PTY and run_tunnel (terminal_bench), then the broker path with
    an agent started for the round (the runtime places the tunnel's tasks on its workers
    anew each time, and the figures depend on that placement)."""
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
    results = []
    try:
        for r in range(rounds):
            rate = shell_rates(build, file)
            rtt = key_times(build, keys)
            rate["broker"], rtt["broker"], agent_cpu = broker_round(broker, agent_bin, work, env, pair.public.data,
                                                                    file, keys, r + 1)
            print(f"round {r + 1}: bare pty {rate['bare pty']:.1f} MB/s, run_tunnel {rate['run_tunnel']:.1f} MB/s, "
                  f"broker {rate['broker']:.1f} MB/s (agent CPU {agent_cpu:.2f} s for 100 MB); "
                  f"key medians bare {rtt['bare pty'][0]:.3f} run_tunnel {rtt['run_tunnel'][0]:.3f} "
                  f"broker {rtt['broker'][0]:.3f} ms", flush=True)
            results.append((rate, rtt))
        return results
    finally:
        broker.close()
        cloud.close()


def run_bench(build, *args):
    out = subprocess.run(pinned(str(build / "bench" / "terminal_bench"), *args), check=True, capture_output=True,
                         text=True).stdout
    return out


def spread(values, fmt="{:.2f}"):
    return "/".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    keys = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    agent_bin = pathlib.Path(sys.argv[4]).resolve() if len(sys.argv) > 4 else build / "vornalt-agent-e2e"
    os.sched_setaffinity(0, cpus(PEER_CPUS))
    print(f"agent, terminal_bench and producer client on CPUs {AGENT_CPUS}; broker and browser on {PEER_CPUS}")
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        file = work / "out.txt"
        file.write_bytes(b"x" * FILE_BYTES)
        peer = peer_alone(work, make_test_ca(work / "peer-ca"), FILE_BYTES)
        results = rounds_through_broker(build, agent_bin, work, file, keys, rounds)
    print(f"peer alone {peer:.1f} MB/s; min/median/max over {rounds} rounds:")
    print(f"{'path':>10} {'MB/s':>17} {'ratio':>14} {'key median ms':>20} {'ratio':>14} {'key p99 ms':>20}")
    for path in ("bare pty", "run_tunnel", "broker"):
        rate = [r[path] for r, _ in results]
        ratio = [r[path] / r["bare pty"] for r, _ in results]
        med = [t[path][0] for _, t in results]
        med_ratio = [t[path][0] / t["bare pty"][0] for _, t in results]
        p99 = [t[path][1] for _, t in results]
        print(f"{path:>10} {spread(rate, '{:.1f}'):>17} {spread(ratio):>14} {spread(med, '{:.3f}'):>20} "
              f"{spread(med_ratio, '{:.1f}'):>14} {spread(p99, '{:.3f}'):>20}")


if __name__ == "__main__":
    main()
