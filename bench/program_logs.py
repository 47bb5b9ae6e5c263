#!/usr/bin/python3
"""Program log forwarding, end to end: the real engine (podman), the stand-in cloud and
broker, and the e2e agent. Run it isolated, as the e2e suite is (it uses the e2e build's
device paths and fixed loopback ports):

    tests/e2e/run_isolated.sh --run bench/program_logs.py BUILD_DIR [LINES] [IDLE_SECONDS] [AGENT_BIN]

Throughput: each program's container prints LINES numbered lines before the agent starts,
so the agent forwards a backlog as fast as it can; lines per second are counted from the
first to the last message at the broker, and the agent's CPU time over the same span.
Idle: 10 running containers that print nothing, 10 granted channels, the agent online;
CPU time and wake-ups (context switches of all its threads) per second. AGENT_BIN runs
another agent binary (e.g. one built before log forwarding) for the idle figures only.
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import engine_lab  # noqa: E402
from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from idle import cpu_seconds, thread_switches  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402

SOCKET = pathlib.Path("/tmp/vornalt-e2e/docker.sock")
PRODUCER = "wss://127.0.0.1:18444/ws/v2/producer/persistent/vornalt/agents/"


def grants(programs):
    return [{"url": f"{PRODUCER}program-log-channel-{p}", "channelName": f"program-log-channel-{p}",
             "channelType": {"type": "program-log-channel", "programId": p}} for p in programs]


class Lab:
    def __init__(self, work):
        self.work = work
        self.state = work / "engine"
        self.state.mkdir()
        engine_lab.start_watcher(self.state, os.getpid())
        engine_lab.start_engine(self.state, SOCKET)
        self.ca = make_test_ca(work / "ca")

    def podman(self, *args):
        return engine_lab.podman(self.state, *args)

    def containers(self, programs, script):
        self.podman("rm", "-a", "-f", "-t", "0")
        for p in programs:
            self.podman("run", "-d", "--name", p, "--network", "host", engine_lab.IMAGE, "sh", "-c", script)

    def agent(self, agent_bin, programs):
        cloud, broker = CloudStandin(self.ca), BrokerStandin(self.ca)
        body = json.dumps(grants(programs))
        cloud.handlers[("GET", "/agent/authenticated/web-socket-channels")] = lambda r: (200, body)
        cloud.programs = [{"id": p, "name": p} for p in programs]
        cloud.start()
        broker.start()
        run = self.work / f"run-{time.monotonic_ns()}"
        (run / "config").mkdir(parents=True)
        (run / "config" / "default.yml").write_text("agent_id: bench\nagent_secret: bench\nhttp_port: 18599\n")
        subprocess.run(["rm", "-rf", "/tmp/vornalt-e2e/programs"], check=True)
        env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(run / "assets"), **self.ca.agent_env())
        proc = subprocess.Popen([str(agent_bin), "start"], cwd=run, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        return proc, cloud, broker

    def close(self):
        engine_lab.stop_all(self.state)


def stop(proc, cloud, broker):
    proc.kill()
    proc.wait()
    broker.close()
    cloud.close()


def count_messages(broker):
    return sum(len(c.messages) for c in broker.connections("producer"))


def throughput(lab, agent_bin, programs, lines):
    lab.containers(programs, f"seq 1 {lines}; sleep 3600")
    for p in programs:
        while lab.podman("logs", p).stdout.count("\n") < lines:
            time.sleep(0.2)
    proc, cloud, broker = lab.agent(agent_bin, programs)
    total = lines * len(programs)
    try:
        broker.wait_for(lambda: count_messages(broker) > 0, 120, "the first line")
        t0, cpu0 = time.monotonic(), cpu_seconds(proc.pid)
        broker.wait_for(lambda: count_messages(broker) >= total, 3600, f"{total} lines")
        t1, cpu1 = time.monotonic(), cpu_seconds(proc.pid)
        first = min(m["time"] for c in broker.connections("producer") for m in c.messages)
        last = max(m["time"] for c in broker.connections("producer") for m in c.messages)
    finally:
        stop(proc, cloud, broker)
    span = max(last - first, t1 - t0, 1e-6)
    return total / span, (cpu1 - cpu0) * 100_000 / total


def idle(lab, agent_bin, programs, seconds):
    lab.containers(programs, "echo ready; sleep 3600")
    proc, cloud, broker = lab.agent(agent_bin, programs)
    try:
        broker.wait_for(lambda: len([c for c in broker.connections("producer") if c.open]) >= len(programs), 90,
                        "all channels open")
        broker.wait_for_connection("consumer", timeout=60)
        time.sleep(12)  # start-up settles (the tails wait 6 s after reading a stored position)
        cpu0, sw0 = cpu_seconds(proc.pid), thread_switches(proc.pid)
        time.sleep(seconds)
        cpu1, sw1 = cpu_seconds(proc.pid), thread_switches(proc.pid)
    finally:
        stop(proc, cloud, broker)
    return (cpu1 - cpu0) / seconds, (sw1 - sw0) / seconds


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    idle_seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    other = pathlib.Path(sys.argv[4]).resolve() if len(sys.argv) > 4 else None
    agent_bin = build / "vornalt-agent-e2e"
    with tempfile.TemporaryDirectory() as tmp:
        lab = Lab(pathlib.Path(tmp))
        try:
            ten = [f"bench-{i}" for i in range(10)]
            if other is None:
                for programs, n in ((["bench-0"], lines), (ten, max(lines // 10, 1))):
                    rate, cpu = throughput(lab, agent_bin, programs, n)
                    print(f"{len(programs):2} program(s), {n * len(programs)} lines: {rate:8.0f} lines/s, "
                          f"{cpu:.2f} agent CPU s per 100,000 lines")
            cpu, wakes = idle(lab, other or agent_bin, ten, idle_seconds)
            print(f"idle online, 10 programs and channels, {idle_seconds:.0f} s: {cpu * 100:.2f} % of a core, "
                  f"{wakes:.0f} wake-ups/s ({(other or agent_bin)})")
        finally:
            lab.close()


if __name__ == "__main__":
    main()
