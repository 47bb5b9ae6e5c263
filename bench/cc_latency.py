#!/usr/bin/python3
"""Time from a command's publication at the broker to the agent's acknowledgement, over
many commands sent one after the other through the stand-in broker; median and 99th
percentile. Runs the e2e agent against the stand-in cloud and broker on 127.0.0.1.

    bench/cc_latency.py BUILD_DIR [COMMANDS]
"""
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from broker_standin import BrokerStandin  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402
from tls_fixtures import make_test_ca  # noqa: E402

TOPIC = "cc-agent-1"


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        ca = make_test_ca(work / "ca")
        cloud, broker = CloudStandin(ca), BrokerStandin(ca)
        cloud.start()
        broker.start()
        (work / "config").mkdir()
        (work / "config" / "default.yml").write_text("agent_id: bench\nagent_secret: bench\nhttp_port: 18599\n")
        env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(work / "assets"), **ca.agent_env())
        proc = subprocess.Popen([str(build / "vornalt-agent-e2e")], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                stderr=open(os.environ["BENCH_LOG"], "w") if os.environ.get("BENCH_LOG") else subprocess.DEVNULL)
        try:
            conn = broker.wait_for_connection("consumer", topic=TOPIC, timeout=60)
            latencies = []
            for i in range(count):
                t0 = time.monotonic()
                message_id = broker.publish(TOPIC, '{"type":"bench:unknown"}')
                broker.wait_for(lambda: message_id in conn.acks, 60, "acknowledgement")
                latencies.append(time.monotonic() - t0)
                if os.environ.get("BENCH_LOG"):
                    print(time.strftime("%H:%M:%S"), f"{latencies[-1]:.2f}", flush=True)
        finally:
            proc.kill()
            proc.wait()
            broker.close()
            cloud.close()
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(round(0.99 * len(latencies))) - 1)]
    print(f"commands:        {count}")
    print(f"median:          {statistics.median(latencies) * 1000:.0f} ms")
    print(f"99th percentile: {p99 * 1000:.0f} ms")
    print(f"max:             {latencies[-1] * 1000:.0f} ms")


if __name__ == "__main__":
    main()
