#!/usr/bin/python3
"""The agent online and idle with program-log channels: the stand-in cloud grants the
channels and the stand-in broker answers their pings; CPU time, wake-ups and resident
memory over a while.

    bench/online_idle.py BUILD_DIR [SECONDS] [CHANNELS]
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

from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from idle import cpu_seconds, rss_kib, thread_switches  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402

PRODUCER = "wss://127.0.0.1:18444/ws/v2/producer/persistent/vornalt/agents/"


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    channels = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    grants = [{"url": f"{PRODUCER}program-log-channel-p{i}", "channelName": f"program-log-channel-p{i}",
               "channelType": {"type": "program-log-channel", "programId": f"p{i}"}} for i in range(channels)]
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        ca = make_test_ca(work / "ca")
        cloud, broker = CloudStandin(ca), BrokerStandin(ca)
        cloud.handlers[("GET", "/agent/authenticated/web-socket-channels")] = lambda r: (200, json.dumps(grants))
        cloud.start()
        broker.start()
        (work / "config").mkdir()
        (work / "config" / "default.yml").write_text("agent_id: bench\nagent_secret: bench\nhttp_port: 18599\n")
        env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(work / "assets"), **ca.agent_env())
        proc = subprocess.Popen([str(build / "vornalt-agent-e2e")], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            broker.wait_for(lambda: len([c for c in broker.connections("producer") if c.open]) >= channels, 60,
                            "all channels open")
            broker.wait_for_connection("consumer", timeout=60)
            time.sleep(5)  # start-up settles
            cpu0, sw0 = cpu_seconds(proc.pid), thread_switches(proc.pid)
            time.sleep(seconds)
            cpu1, sw1 = cpu_seconds(proc.pid), thread_switches(proc.pid)
            rss = rss_kib(proc.pid)
            open_channels = len([c for c in broker.connections("producer") if c.open])
        finally:
            proc.kill()
            proc.wait()
            broker.close()
            cloud.close()
    print(f"online seconds:      {seconds:.0f}")
    print(f"program channels:    {open_channels} open of {channels}")
    print(f"resident memory:     {rss / 1024:.1f} MiB")
    print(f"CPU time:            {cpu1 - cpu0:.3f} s")
    print(f"wake-ups:            {sw1 - sw0} ({(sw1 - sw0) / seconds:.1f}/s)")


if __name__ == "__main__":
    main()
