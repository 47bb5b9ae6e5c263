#!/usr/bin/python3
"""The agent's idle cost with every worker thread and forced to one, side by side in one run:
context switches per second and CPU seconds per minute, idle in autonomous mode and online
with program-log channels, and the anonymous memory of the autonomous agents sampled over
a longer stretch (is it flat?). Each figure is printed with its reference and the ratio.

With --floor, the same figures of a floor build run beside the agent's: the wake-ups of the
Parts' own timers alone (the receive pass, the main loop, reconnect and keep-alive, the
online check, the state report, the tunnels). The floor build is commit 8bf798c, whose
program-logs supervisor still polled every 5 ms, with that tick slowed to an hour:

    git worktree add --detach /tmp/floor 8bf798c
    sed -i 's/program_logs_tick{5}/program_logs_tick{3600000}/' /tmp/floor/src/parts/cc/cc_handler.hpp
    cmake -S /tmp/floor -B /tmp/floor/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build /tmp/floor/build --target vornalt-agent-e2e

The stripped size of the agent (vornalt-agent) of --release (a Release build directory;
BUILD_DIR unless given) is printed too.

Run it isolated, so that the stand-ins' fixed ports meet no other run:

    tests/e2e/run_isolated.sh --run bench/idle_cost.py BUILD_DIR [--floor FLOOR_BUILD_DIR] [--rounds 3]
        [--release RELEASE_BUILD_DIR] [--minutes 10] [--seconds 60] [--channels 10]

The e2e executable reads its worker count from VORNALT_TEST_WORKER_THREADS; unset, it runs
one worker per CPU available to it.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from idle import cpu_seconds, thread_switches  # noqa: E402
from online_idle import PRODUCER  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402

WORKERS_ENV = "VORNALT_TEST_WORKER_THREADS"
ANON_TARGET_KIB = 1.5 * 1024
SWITCH_TARGET = 1.3
# Autonomous idle, absolute: wake-ups a second and CPU seconds a minute.
IDLE_SWITCHES_MAX = 20.0
IDLE_CPU_MAX = 0.08
FLOOR_TARGET = 1.1  # online with channels, times the floor
SIZE_TARGET_MIB = 5.0
FLAT_KIB = 64  # growth from the first to the last sample that still counts as flat


def anon_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon"):
            return int(line.split()[1])
    return 0


def threads(pid):
    return len(list(pathlib.Path(f"/proc/{pid}/task").iterdir()))


class Agent:
    """One agent process in a scratch folder of its own."""

    def __init__(self, build, work, port, workers, extra_env=None, binary=None):
        work.mkdir(parents=True, exist_ok=True)
        (work / "config").mkdir(exist_ok=True)
        (work / "config" / "default.yml").write_text(f"agent_id: bench\nagent_secret: bench\nhttp_port: {port}\n")
        env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(work / "assets"), **(extra_env or {}))
        env.pop(WORKERS_ENV, None)
        if workers is not None:
            env[WORKERS_ENV] = str(workers)
        self.proc = subprocess.Popen([str(binary or build / "vornalt-agent-e2e")], cwd=work, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.proc.pid

    def mark(self):
        return time.monotonic(), cpu_seconds(self.pid), thread_switches(self.pid)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def rates(start, end):
    t0, cpu0, sw0 = start
    t1, cpu1, sw1 = end
    span = t1 - t0
    return {"switches": (sw1 - sw0) / span, "cpu_per_min": (cpu1 - cpu0) * 60.0 / span}


def autonomous(build, tmp, minutes, seconds, floor=None):
    """The agents at once: rates over the first `seconds` after start-up, memory over `minutes`."""
    agents = {"all": Agent(build, tmp / "all", 18601, None), "one": Agent(build, tmp / "one", 18602, 1)}
    if floor:
        agents["floor"] = Agent(floor, tmp / "floor", 18604, None)
    out = {k: {"samples": []} for k in agents}
    try:
        time.sleep(5)  # start-up settles
        marks = {k: a.mark() for k, a in agents.items()}
        for k, a in agents.items():
            out[k]["threads"] = threads(a.pid)
        started = time.monotonic()
        rates_done = False
        step = min(30.0, seconds)
        while True:
            elapsed = time.monotonic() - started
            if not rates_done and elapsed >= seconds:
                for k, a in agents.items():
                    out[k].update(rates(marks[k], a.mark()))
                rates_done = True
            for k, a in agents.items():
                out[k]["samples"].append((elapsed, anon_kib(a.pid)))
            if elapsed >= minutes * 60 and rates_done:
                break
            time.sleep(step)
    finally:
        for a in agents.values():
            a.stop()
    return out


def online(build, tmp, seconds, channels, workers, tag=""):
    grants = [{"url": f"{PRODUCER}program-log-channel-p{i}", "channelName": f"program-log-channel-p{i}",
               "channelType": {"type": "program-log-channel", "programId": f"p{i}"}} for i in range(channels)]
    ca = make_test_ca(tmp / f"ca-{workers}{tag}")
    cloud, broker = CloudStandin(ca), BrokerStandin(ca)
    cloud.handlers[("GET", "/agent/authenticated/web-socket-channels")] = lambda r: (200, json.dumps(grants))
    cloud.start()
    broker.start()
    agent = Agent(build, tmp / f"online-{workers}{tag}", 18603, workers, ca.agent_env())
    try:
        broker.wait_for(lambda: len([c for c in broker.connections("producer") if c.open]) >= channels, 60,
                        "all channels open")
        broker.wait_for_connection("consumer", timeout=60)
        time.sleep(5)  # start-up settles
        start = agent.mark()
        time.sleep(seconds)
        out = rates(start, agent.mark())
        out["open"] = len([c for c in broker.connections("producer") if c.open])
        out["threads"] = threads(agent.pid)
        out["anon"] = anon_kib(agent.pid)
    finally:
        agent.stop()
        broker.close()
        cloud.close()
    return out


def median_run(runs):
    """The run with the median switch rate (the lower middle of an even count)."""
    return sorted(runs, key=lambda r: r["switches"])[(len(runs) - 1) // 2]


def stripped_mib(build, tmp):
    binary = build / "vornalt-agent"
    if not binary.exists() or not shutil.which("strip"):
        return None
    out = tmp / "stripped"
    subprocess.run(["strip", "-o", str(out), str(binary)], check=True)
    return out.stat().st_size / 1024 / 1024


def row(label, value, reference, unit, target=None):
    ratio = value / reference if reference else float("inf")
    verdict = "" if target is None else ("  ok" if ratio <= target else f"  above {target}x")
    print(f"{label:<44} {value:9.3f} {unit:<6} ref {reference:9.3f}  ratio {ratio:5.2f}{verdict}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--minutes", type=float, default=10.0, help="memory sampling of the autonomous agents")
    parser.add_argument("--seconds", type=float, default=60.0, help="rate window of each figure")
    parser.add_argument("--channels", type=int, default=10)
    parser.add_argument("--floor", help="build directory of the floor build (see above)")
    parser.add_argument("--rounds", type=int, default=3, help="online runs of the agent and of the floor, alternating")
    parser.add_argument("--release", help="build directory whose stripped vornalt-agent is measured")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    floor = pathlib.Path(args.floor).resolve() if args.floor else None
    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        idle = autonomous(build, tmp, args.minutes, args.seconds, floor)
        # The agent and the floor one after the other, on the same stand-ins' ports; the median of each.
        on_all, on_floor = [], []
        for round_ in range(args.rounds if floor else 1):
            on_all.append(online(build, tmp, args.seconds, args.channels, None, f"-a{round_}"))
            if floor:
                on_floor.append(online(floor, tmp, args.seconds, args.channels, None, f"-f{round_}"))
        on_one = online(build, tmp, args.seconds, args.channels, 1)
        release = pathlib.Path(args.release).resolve() if args.release else build
        size = stripped_mib(release, tmp)

    on_runs = on_all
    on_all = median_run(on_all)
    print(f"threads: all workers {idle['all']['threads']}, one worker {idle['one']['threads']}; "
          f"online channels open: {[r['open'] for r in on_runs]} and {on_one['open']} of {args.channels}")
    print("figure (all workers; reference: the same run forced to one worker)")
    row("autonomous idle: context switches/s", idle["all"]["switches"], idle["one"]["switches"], "/s", SWITCH_TARGET)
    row("autonomous idle: CPU s per minute", idle["all"]["cpu_per_min"], idle["one"]["cpu_per_min"], "s")
    row(f"online, {args.channels} channels, idle: switches/s", on_all["switches"], on_one["switches"], "/s",
        SWITCH_TARGET)
    row(f"online, {args.channels} channels, idle: CPU s per minute", on_all["cpu_per_min"], on_one["cpu_per_min"], "s")
    row(f"online, {args.channels} channels: anonymous memory", on_all["anon"] / 1024, on_one["anon"] / 1024, "MiB")
    if floor:
        on_floor_runs = on_floor
        on_floor = median_run(on_floor)
        print("figure (all workers; reference: the floor build, its supervisor's tick slowed to an hour)")
        row("autonomous idle: context switches/s", idle["all"]["switches"], idle["floor"]["switches"], "/s")
        row("autonomous idle: CPU s per minute", idle["all"]["cpu_per_min"], idle["floor"]["cpu_per_min"], "s")
        row(f"online, {args.channels} channels, idle: switches/s", on_all["switches"], on_floor["switches"], "/s",
            FLOOR_TARGET)
        row(f"online, {args.channels} channels, idle: CPU s per minute", on_all["cpu_per_min"],
            on_floor["cpu_per_min"], "s", FLOOR_TARGET)
        print("    online runs, agent then floor (switches/s, CPU s/min): " + ", ".join(
            f"{a['switches']:.1f} {a['cpu_per_min']:.3f} | {f['switches']:.1f} {f['cpu_per_min']:.3f}"
            for a, f in zip(on_runs, on_floor_runs)))
    print("figure (reference: the absolute target)")
    row("autonomous idle: context switches/s", idle["all"]["switches"], IDLE_SWITCHES_MAX, "/s", 1.0)
    row("autonomous idle: CPU s per minute", idle["all"]["cpu_per_min"], IDLE_CPU_MAX, "s", 1.0)
    if size is not None:
        row(f"stripped agent of {release.name}", size, SIZE_TARGET_MIB, "MiB", 1.0)
    else:
        print(f"stripped agent: no {release / 'vornalt-agent'}")
    print(f"idle anonymous memory over {args.minutes:g} minutes (reference: the {ANON_TARGET_KIB / 1024:.1f} MiB target)")
    for key, label in (("all", "all workers"), ("one", "one worker")):
        samples = idle[key]["samples"]
        first, last, peak = samples[0][1], samples[-1][1], max(s[1] for s in samples)
        # Flat: no growth over the second half, once start-up's first passes are behind.
        middle = samples[len(samples) // 2][1]
        flat = "flat" if last - middle <= FLAT_KIB else f"grew {last - middle} KiB in the second half"
        row(f"  {label}: last sample", last / 1024, ANON_TARGET_KIB / 1024, "MiB", 1.0)
        print(f"    first {first / 1024:.2f} MiB, middle {middle / 1024:.2f} MiB, peak {peak / 1024:.2f} MiB, "
              f"last {last / 1024:.2f} MiB: {flat}")
        print("    samples (s: KiB): " + ", ".join(f"{s:.0f}: {kib}" for s, kib in samples))


if __name__ == "__main__":
    main()
