#!/usr/bin/python3
"""The agent idle in autonomous mode (no cloud reachable) for a while: resident memory,
CPU time and wake-ups (context switches of all its threads), and the stripped binary size.

    bench/idle.py BUILD_DIR [SECONDS]
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time


def thread_switches(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS"):
            return int(line.split()[1])
    return 0


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    agent = build / "vornalt-agent-e2e"
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "config").mkdir()
        (work / "config" / "default.yml").write_text("agent_id: bench\nagent_secret: bench\nhttp_port: 18599\n")
        env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(work / "assets"))
        proc = subprocess.Popen([str(agent)], cwd=work, env=env, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            time.sleep(5)  # start-up settles
            cpu0, sw0 = cpu_seconds(proc.pid), thread_switches(proc.pid)
            time.sleep(seconds)
            cpu1, sw1 = cpu_seconds(proc.pid), thread_switches(proc.pid)
            rss = rss_kib(proc.pid)
            threads = len(list(pathlib.Path(f"/proc/{proc.pid}/task").iterdir()))
        finally:
            proc.kill()
            proc.wait()
        stripped = work / "stripped"
        subprocess.run(["strip", "-o", str(stripped), str(build / "vornalt-agent")], check=True)
        print(f"idle seconds:        {seconds:.0f}")
        print(f"threads:             {threads}")
        print(f"resident memory:     {rss / 1024:.1f} MiB")
        print(f"CPU time:            {cpu1 - cpu0:.3f} s")
        print(f"wake-ups:            {sw1 - sw0} ({(sw1 - sw0) / seconds:.1f}/s)")
        print(f"stripped binary:     {stripped.stat().st_size / 1024 / 1024:.2f} MiB")


if __name__ == "__main__":
    main()
