#!/usr/bin/python3
"""The agent online for a long while with everything it does running side by side:
commands on the command link (program overview, stop and start of a program), program logs
from several containers, relay requests to a local application, and a terminal session
through the broker. Every minute: resident memory, anonymous memory, open descriptors and
threads of the agent, and the work done in that minute, as a table. Run it isolated, as the
e2e suite is (the e2e build's device paths and fixed loopback ports):

    tests/e2e/run_isolated.sh --run bench/soak.py BUILD_DIR [MINUTES (60)]

Every loop stops at the end of the run and every wait on the agent has a bound; a loop that
finds the agent silent past its bound counts a failure and carries on.
"""
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "tools"))

import engine_lab  # noqa: E402
import terminal_browser as tb  # noqa: E402
from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from idle import cpu_seconds  # noqa: E402
from palisar_support import REQUEST_TOPIC, RESPONSE_TOPIC, LocalApp, request_message  # noqa: E402
from test_terminal_tunnel import LABEL, RESPONSES, REQUESTS, SECRET, agent_config  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402

SOCKET = pathlib.Path("/tmp/vornalt-e2e/docker.sock")
PRODUCER = "wss://127.0.0.1:18444/ws/v2/producer/persistent/vornalt/agents/"
CC_TOPIC = "cc-agent-1"
PROGRAMS = [f"soak-{i}" for i in range(4)]
TOGGLED = PROGRAMS[-1]  # stopped and started by command
# A line every quarter second; SIGTERM ends it at once, so that a stop is quick.
SCRIPT = "trap 'exit 0' TERM; i=0; while true; do i=$((i+1)); echo \"soak line $i\"; sleep 0.25; done"


def proc_status(pid):
    values = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "RssAnon", "Threads"):
            values[key] = int(rest.split()[0])
    values["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return values


def slope(rows, key):
    """Least-squares growth per minute of one column over consecutive minutes: the log
    tails' restarts make single minutes jump, which end points alone would take for growth."""
    n = len(rows)
    mean_x, mean_y = (n - 1) / 2, sum(r[key] for r in rows) / n
    num = sum((i - mean_x) * (r[key] - mean_y) for i, r in enumerate(rows))
    den = sum((i - mean_x) ** 2 for i in range(n))
    return num / den if den else 0.0


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, n=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n

    def take(self):
        with self.lock:
            out, self.values = self.values, {}
        return out


def every(stop, period, step, counters, name):
    """Runs step() every `period` seconds until `stop`; an exception counts as a failure."""
    while not stop.is_set():
        started = time.monotonic()
        try:
            step()
        except Exception as e:  # noqa: BLE001 -- a soak counts failures and goes on
            counters.add(name + " failed")
            print(f"  {name}: {e!r:.200}", flush=True)
        stop.wait(max(0.0, period - (time.monotonic() - started)))


def latest(broker, role, topic):
    """The newest open socket of the agent on a topic (it opens a new one after a loss)."""
    def find():
        return [c for c in broker.connections(role, topic) if c.open][-1:]
    return broker.wait_for(find, 60, f"an open {role} on {topic}")[0]


def commands(broker, counters):
    cycle = [{"type": "request:program-overview"},
             {"type": "request:stop-program", "data": {"programId": TOGGLED}},
             {"type": "request:start-program", "data": {"programId": TOGGLED}}]
    state = {"i": 0}

    def step():
        payload = cycle[state["i"] % len(cycle)]
        state["i"] += 1
        conn = latest(broker, "consumer", CC_TOPIC)
        message_id = broker.publish(CC_TOPIC, json.dumps(payload))
        broker.wait_for(lambda: message_id in conn.acks, 90, f"acknowledgement of {payload['type']}")
        counters.add("commands")
    return step


def relay(broker, counters):
    paths = ["/echo", "/bytes/16384", "/status/404", "/cookies"]
    state = {"i": 0}

    def answered(request_id):
        # Answers are taken off the stand-in as they come, so that it holds no hour of them.
        producers = broker.connections("producer", RESPONSE_TOPIC)
        taken = []
        with broker.lock:
            for producer in producers:
                taken += producer.messages
                producer.messages.clear()
                producer.frames.clear()
        for m in taken:
            state.setdefault("seen", set()).add(json.loads(m["payload"])["request_id"])
        return request_id in state.get("seen", ())

    def step():
        path = paths[state["i"] % len(paths)]
        state["i"] += 1
        body = b"soak body" * 100 if path == "/echo" else None
        message = request_message("POST" if body else "GET", path, headers={"X-Soak": "1"}, body=body)
        broker.publish(REQUEST_TOPIC, json.dumps(message))
        broker.wait_for(lambda: answered(message["request_id"]), 30, f"the answer to {path}")
        state["seen"].discard(message["request_id"])
        counters.add("relayed")
    return step


class Terminal:
    """One shell session through the broker, as the browser side runs it; a new session is
    opened whenever the agent ends one, and a new handshake made after a failed step."""

    def __init__(self, broker, agent_public):
        self.broker = broker
        self.agent_public = agent_public
        self.producer = None
        self.sessions = 0
        self.sid = None
        self.n = 0

    def connect(self):
        latest(self.broker, "consumer", REQUESTS)
        self.producer = latest(self.broker, "producer", RESPONSES)
        with self.broker.lock:
            self.producer.messages.clear()
        self.browser = tb.Browser(self.agent_public)
        self.sid = None
        self.send(self.browser.hello())
        self.browser.answer(self.receive())

    def send(self, env):
        self.broker.publish(REQUESTS, env)

    def receive(self, timeout=20):
        self.broker.wait_for(lambda: self.producer.messages, timeout, "an outbound envelope")
        with self.broker.lock:
            env = self.producer.messages.pop(0)["payload"]
            self.producer.frames.clear()
        return env

    def open(self):
        self.sessions += 1
        self.sid = f"soak-{self.sessions}".encode()
        token = tb.capability_token(SECRET, LABEL, self.sid, f"soak-jti-{self.sessions}")
        self.send(self.browser.frame(tb.OPEN, self.sid, struct.pack(">HHH", 100, 30, len(token)) + token))
        kind, _, _, payload = self.browser.open(self.receive())
        assert (kind, payload) == (tb.OPEN_ACK, b"\x00"), (kind, payload)

    def step(self, counters):
        try:
            self.echo(counters)
        except Exception:
            self.producer = None  # the next step starts again from the handshake
            raise

    def echo(self, counters):
        if self.producer is None:
            self.connect()
        if self.sid is None:
            self.open()
        self.n += 1
        needle = f"T{self.n}-".encode()
        self.send(self.browser.frame(tb.DATA, self.sid, f"echo T$(({self.n}))-; ls / > /dev/null\n".encode()))
        output = b""
        deadline = time.monotonic() + 20
        while needle not in output:
            assert time.monotonic() < deadline, ("echo not seen", output[-200:])
            kind, _, _, payload = self.browser.open(self.receive())
            if kind == tb.CLOSE:
                counters.add("sessions ended")
                self.sid = None
                return
            if kind == tb.DATA:
                output += payload
        counters.add("echoes")


def log_lines(broker):
    """Program-log messages that arrived since the last call (taken off the stand-in)."""
    n = 0
    conns = [c for c in broker.connections("producer") if c.topic.startswith("program-log-channel-")]
    with broker.lock:
        for conn in conns:
            n += len(conn.messages)
            conn.messages.clear()
            conn.frames.clear()
    return n


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    minutes = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    agent_bin = build / "vornalt-agent-e2e"
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        state = work / "engine"
        state.mkdir()
        engine_lab.start_watcher(state, os.getpid())
        engine_lab.start_engine(state, SOCKET)
        ca = make_test_ca(work / "ca")
        cloud, broker, app = CloudStandin(ca), BrokerStandin(ca), LocalApp()
        proc = None
        stop = threading.Event()
        threads = []
        try:
            for p in PROGRAMS:
                engine_lab.podman(state, "run", "-d", "--name", p, "--network", "host", engine_lab.IMAGE, "sh", "-c",
                                  SCRIPT)
            grants = [{"url": f"{PRODUCER}program-log-channel-{p}", "channelName": f"program-log-channel-{p}",
                       "channelType": {"type": "program-log-channel", "programId": p}} for p in PROGRAMS]
            cloud.handlers[("GET", "/agent/authenticated/web-socket-channels")] = lambda r: (200, json.dumps(grants))
            cloud.programs = [{"id": p, "name": p} for p in PROGRAMS]
            cloud.handlers[("POST", "/agent/authenticated/programs/report-status")] = lambda r: (200, "{}")
            cloud.grants["terminalTunnel"] = {"requestsToken": "rq-token", "responsesToken": "rs-token"}
            cloud.start()
            broker.start()
            app.start()
            run = work / "run"
            (run / "config").mkdir(parents=True)
            config, agent_public = agent_config()
            (run / "config" / "default.yml").write_text(config)
            subprocess.run(["rm", "-rf", "/tmp/vornalt-e2e/programs"], check=True)
            env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(run / "assets"), **ca.agent_env())
            with open(work / "agent.log", "wb") as log:
                proc = subprocess.Popen([str(agent_bin), "start"], cwd=run, env=env, stdout=subprocess.DEVNULL,
                                        stderr=log)
            # Minute 0 is the agent with every link up.
            for role, topic in (("consumer", CC_TOPIC), ("consumer", REQUEST_TOPIC), ("producer", RESPONSE_TOPIC),
                                ("consumer", REQUESTS), ("producer", RESPONSES)):
                latest(broker, role, topic)
            counters = Counters()
            terminal = Terminal(broker, agent_public)
            loops = [(5.0, commands(broker, counters), "commands"), (1.0, relay(broker, counters), "relay"),
                     (2.0, lambda: terminal.step(counters), "terminal")]
            for period, step, name in loops:
                t = threading.Thread(target=every, args=(stop, period, step, counters, name), daemon=True)
                t.start()
                threads.append(t)

            print(f"agent {agent_bin} (pid {proc.pid}), {len(PROGRAMS)} programs logging, {minutes} min", flush=True)
            header = ("min", "RSS KiB", "anon KiB", "fds", "threads", "CPU s", "log lines", "commands", "relayed",
                      "echoes", "failures")
            print("%4s %9s %9s %5s %7s %7s %9s %8s %8s %7s %8s" % header, flush=True)
            started = time.monotonic()
            rows = []
            for minute in range(minutes + 1):
                stop.wait(max(0.0, started + 60 * minute - time.monotonic()))
                if proc.poll() is not None:
                    print(f"agent exited with {proc.returncode} in minute {minute}", flush=True)
                    break
                s = proc_status(proc.pid)
                done = counters.take()
                failures = sum(v for k, v in done.items() if k.endswith(" failed"))
                rows.append(s)
                print("%4d %9d %9d %5d %7d %7.1f %9d %8d %8d %7d %8d" % (
                    minute, s["VmRSS"], s["RssAnon"], s["fds"], s["Threads"], cpu_seconds(proc.pid),
                    log_lines(broker), done.get("commands", 0), done.get("relayed", 0), done.get("echoes", 0),
                    failures), flush=True)
            if len(rows) > 6:
                first, last = rows[5], rows[-1]
                span = len(rows) - 1 - 5
                print(f"from minute 5 to minute {len(rows) - 1}: RSS {last['VmRSS'] - first['VmRSS']:+d} KiB, "
                      f"anonymous {last['RssAnon'] - first['RssAnon']:+d} KiB, descriptors {first['fds']} -> "
                      f"{last['fds']}, threads {first['Threads']} -> {last['Threads']}", flush=True)
                print(f"growth per minute: RSS {(last['VmRSS'] - first['VmRSS']) / span:+.1f} KiB "
                      f"(fitted {slope(rows[5:], 'VmRSS'):+.1f}), anonymous "
                      f"{(last['RssAnon'] - first['RssAnon']) / span:+.1f} KiB (fitted {slope(rows[5:], 'RssAnon'):+.1f})",
                      flush=True)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
            for standin in (app, broker, cloud):
                try:
                    standin.stop() if standin is app else standin.close()
                except Exception:  # noqa: BLE001 -- tearing down
                    pass
            engine_lab.stop_all(state)
            errors = [line for line in (work / "agent.log").read_text(errors="replace").splitlines()
                      if "ERROR" in line]
            print(f"agent error lines: {len(errors)}", flush=True)
            for line in errors[:10]:
                print("  " + line[:200], flush=True)


if __name__ == "__main__":
    main()
