#!/usr/bin/python3
"""The local web server beside nginx serving the same files, and the Noise transport
beside `openssl speed`, each figure printed with its reference and the ratio.

    tests/e2e/run_isolated.sh --run bench/web_noise.py BUILD_DIR [ROUNDS]

Web: `ab -n 20000 -c 50` on loopback, with and without keep-alive, for a small and a
larger embedded file; requests per second, p99 and server CPU per request as the min,
median and max of ROUNDS runs (3 by default), with the ratio of each round's pair; agent
and nginx take turns. nginx runs as many workers as there are CPUs, with its access log
off. Noise: seal and open of 16 KiB messages.
"""
import csv
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
UI = HERE.parent / "src" / "web_server" / "ui"
AGENT_PORT = 18599
NGINX_PORT = 18600
FILES = ["/index.html", "/assets/app.js"]
REQUESTS = 20000
CONCURRENCY = 50

NGINX_CONF = """
worker_processes auto;
daemon off;
user root;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
"""


def process_cpu(pid):
    """User and system seconds of a process and of its children's processes."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(stat.parent.name) == pid or int(fields[1]) == pid:
            total += (int(fields[11]) + int(fields[12])) / tick
    return total


def wait_for(url, timeout=30):
    until = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return r.read()
        except OSError:
            if time.monotonic() > until:
                raise
            time.sleep(0.1)


def ab(port, path, keep_alive, work):
    out = work / "ab.csv"
    args = ["ab", "-q", "-n", str(REQUESTS), "-c", str(CONCURRENCY), "-e", str(out)]
    if keep_alive:
        args.append("-k")
    text = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], check=True, capture_output=True,
                          text=True, timeout=600).stdout
    failed = int(re.search(r"Failed requests:\s+(\d+)", text).group(1))
    if failed:
        raise RuntimeError(f"ab: {failed} failed requests on port {port}{path}")
    rps = float(re.search(r"Requests per second:\s+([\d.]+)", text).group(1))
    with out.open() as f:
        p99 = next(float(row[1]) for row in csv.reader(f) if row[0] == "99")
    return rps, p99


def measure(pid, port, path, keep_alive, work):
    cpu0 = process_cpu(pid)
    rps, p99 = ab(port, path, keep_alive, work)
    cpu_us = (process_cpu(pid) - cpu0) / REQUESTS * 1e6
    return rps, p99, cpu_us


def start_agent(build, work):
    (work / "config").mkdir()
    (work / "config" / "default.yml").write_text(f"agent_id: bench\nagent_secret: bench\nhttp_port: {AGENT_PORT}\n")
    env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(work / "assets"))
    return subprocess.Popen([str(build / "vornalt-agent-e2e")], cwd=work, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start_nginx(work):
    conf = work / "nginx.conf"
    conf.write_text(NGINX_CONF.format(work=work, port=NGINX_PORT, root=UI))
    return subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def spread(values, fmt):
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def ratio_line(name, agent, ref, unit, higher_is_better):
    """The agent's and the reference's runs (min / median / max) and the ratio of each round's pair."""
    ratios = [a / r if higher_is_better else (r / a if a else float("inf")) for a, r in zip(agent, ref)]
    print(f"  {name:<24} agent {spread(agent, '{:.1f}'):<26} {unit:<4} nginx {spread(ref, '{:.1f}'):<26} "
          f"{unit:<4} ratio {spread(ratios, '{:.2f}')}")


def bench_web(build, rounds):
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "agent").mkdir()
        (work / "nginx").mkdir()
        agent = start_agent(build, work / "agent")
        nginx = start_nginx(work / "nginx")
        try:
            for path in FILES:
                mine = wait_for(f"http://127.0.0.1:{AGENT_PORT}{path}")
                theirs = wait_for(f"http://127.0.0.1:{NGINX_PORT}{path}")
                if mine != theirs:
                    raise RuntimeError(f"{path}: the agent and nginx serve different bytes")
            for path in FILES:
                for keep_alive in (False, True):
                    runs = {"agent": [], "nginx": []}
                    for _ in range(rounds):
                        runs["agent"].append(measure(agent.pid, AGENT_PORT, path, keep_alive, work))
                        runs["nginx"].append(measure(nginx.pid, NGINX_PORT, path, keep_alive, work))
                    size = len(wait_for(f"http://127.0.0.1:{AGENT_PORT}{path}"))
                    print(f"== {path} ({size} bytes), ab -n {REQUESTS} -c {CONCURRENCY}"
                          f"{' -k' if keep_alive else ''}, min / median / max of {rounds}")
                    for i, (name, unit, higher) in enumerate((("requests/s", "#/s", True),
                                                             ("p99 (ms, ref/agent)", "ms", False),
                                                             ("CPU/request (ref/agent)", "us", False))):
                        ratio_line(name, [r[i] for r in runs["agent"]], [r[i] for r in runs["nginx"]], unit, higher)
        finally:
            for p in (agent, nginx):
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def bench_noise(build):
    text = subprocess.run(["openssl", "speed", "-evp", "chacha20-poly1305", "-bytes", "16384", "-seconds", "3"],
                          check=True, capture_output=True, text=True, timeout=120).stdout
    # The last line: the cipher's name, then thousands of bytes per second.
    ref = float(text.strip().splitlines()[-1].split()[-1].rstrip("k")) / 1000
    ours = subprocess.run([str(build / "bench" / "terminal_bench"), "noise", "3"], check=True, capture_output=True,
                          text=True, timeout=120).stdout
    print("== Noise transport, 16 KiB messages, beside openssl speed -evp chacha20-poly1305 (16384-byte blocks)")
    for op in ("seal", "open"):
        mbs = float(re.search(rf"noise {op} 16KiB: ([\d.]+) MB/s", ours).group(1))
        print(f"  {op:<22} agent {mbs:>10.1f} MB/s   openssl {ref:>10.1f} MB/s   ratio {mbs / ref:.2f}")


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for tool in ("ab", "nginx", "openssl"):
        if not shutil.which(tool) and not pathlib.Path(f"/usr/sbin/{tool}").exists():
            sys.exit(f"{tool} is missing: run scripts/install-deps.sh")
    os.environ["PATH"] += ":/usr/sbin"
    bench_noise(build)
    bench_web(build, rounds)


if __name__ == "__main__":
    main()
