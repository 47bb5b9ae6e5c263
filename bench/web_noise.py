#!/usr/bin/python3
"""The local web server beside nginx serving the same page, and the Noise transport
beside `openssl speed`, each figure printed with its reference and the ratio.

    tests/e2e/run_isolated.sh --run bench/web_noise.py BUILD_DIR [ROUNDS]

Web: the agent and nginx (as many workers as the servers' cores, access log off) each
pinned to the same SERVER_CPUS (7-8 by default), and `wrk` with a thread per CPU pinned to
others, WRK_CPUS (9-12 by default), for DURATION seconds (5), with a new connection per
request (`Connection: close`) and with keep-alive. Requests per second, p99 and server CPU
per request as the min, median and max of ROUNDS rounds (5 by default), with the ratio of
each round's pair; agent and nginx take turns. The load generator is measured alone first:
`wrk -t2` on two of the cores against nginx on the others must beat what the servers reach
on two, so that `wrk` on WRK_CPUS is not what bounds them. The load average is printed
with the table. Needs `wrk` (a benchmark tool only: `apt-get install wrk`).
"""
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
PAGE = "/index.html"
SERVER_CPUS = os.environ.get("SERVER_CPUS", "7-8")
WRK_CPUS = os.environ.get("WRK_CPUS", "9-12")
DURATION = int(os.environ.get("DURATION", "5"))
CONNECTIONS = 50

NGINX_CONF = """
worker_processes {workers};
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


def cpu_list(cpus):
    """The CPUs of a taskset list such as "7-8,10"."""
    out = []
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


def cpu_count(cpus):
    return len(cpu_list(cpus))


def to_ms(text):
    value = float(re.match(r"[\d.]+", text).group(0))
    unit = text[len(re.match(r"[\d.]+", text).group(0)):]
    return value * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[unit]


def wrk(port, close, cpus=None, threads=None):
    """Requests per second, p99 in ms and wrk's own CPU share of its cores."""
    cpus = cpus or WRK_CPUS
    threads = threads or cpu_count(cpus)
    args = ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{CONNECTIONS}", f"-d{DURATION}s", "--latency"]
    if close:
        args += ["-H", "Connection: close"]
    before = os.times()
    text = subprocess.run(args + [f"http://127.0.0.1:{port}{PAGE}"], check=True, capture_output=True, text=True,
                          timeout=DURATION + 60).stdout
    after = os.times()
    used = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", text):
        raise RuntimeError(f"wrk: {m.group(1)} failed requests on port {port}")
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text):
        if sum(int(g) for g in m.groups()):
            raise RuntimeError(f"wrk on port {port}: {m.group(0)}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
    return rps, p99, used / DURATION / cpu_count(cpus)


def measure(pid, port, close):
    cpu0 = process_cpu(pid)
    rps, p99, share = wrk(port, close)
    cpu_us = (process_cpu(pid) - cpu0) / (rps * DURATION) * 1e6
    return rps, p99, cpu_us, share


def start_agent(build, work):
    (work / "config").mkdir()
    (work / "config" / "default.yml").write_text(f"agent_id: bench\nagent_secret: bench\nhttp_port: {AGENT_PORT}\n")
    env = dict(os.environ, LOG_FILTER_LEVEL="info", VORNALT_ASSETS_DIR=str(work / "assets"))
    return subprocess.Popen(["taskset", "-c", SERVER_CPUS, str(build / "vornalt-agent-e2e")], cwd=work, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_nginx(work, cpus=None, port=NGINX_PORT):
    cpus = cpus or SERVER_CPUS
    conf = work / "nginx.conf"
    conf.write_text(NGINX_CONF.format(work=work, port=port, root=UI, workers=cpu_count(cpus)))
    return subprocess.Popen(["taskset", "-c", cpus, "nginx", "-c", str(conf), "-p", str(work)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def spread(values, fmt):
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def ratio_line(name, agent, ref, unit, higher_is_better):
    """The agent's and the reference's runs (min / median / max) and the ratio of each round's pair."""
    ratios = [a / r if higher_is_better else (r / a if a else float("inf")) for a, r in zip(agent, ref)]
    print(f"  {name:<24} agent {spread(agent, '{:.1f}'):<26} {unit:<4} nginx {spread(ref, '{:.1f}'):<26} "
          f"{unit:<4} ratio {spread(ratios, '{:.2f}')}")


def stop(*processes):
    for p in processes:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def calibrate(work):
    """What wrk reaches on half its cores against nginx on the rest: the load generator alone."""
    mine = cpu_list(SERVER_CPUS) + cpu_list(WRK_CPUS)
    server = ",".join(str(c) for c in mine[:-2])
    client = ",".join(str(c) for c in mine[-2:])
    (work / "calibrate").mkdir()
    nginx = start_nginx(work / "calibrate", server, NGINX_PORT + 1)
    try:
        wait_for(f"http://127.0.0.1:{NGINX_PORT + 1}{PAGE}")
        for close in (True, False):
            rps, p99, share = wrk(NGINX_PORT + 1, close, client, 2)
            print(f"  load generator alone ({'close' if close else 'keep-alive'}): wrk -t2 on {client} against "
                  f"nginx on {server}: {rps:.0f} #/s, p99 {p99:.2f} ms, wrk {share * 100:.0f} % of its cores")
    finally:
        stop(nginx)


def bench_web(build, rounds):
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "agent").mkdir()
        (work / "nginx").mkdir()
        print(f"== web: servers on CPUs {SERVER_CPUS}, wrk -t{cpu_count(WRK_CPUS)} -c{CONNECTIONS} -d{DURATION}s on {WRK_CPUS}, {PAGE}")
        calibrate(work)
        agent = start_agent(build, work / "agent")
        nginx = start_nginx(work / "nginx")
        try:
            mine = wait_for(f"http://127.0.0.1:{AGENT_PORT}{PAGE}")
            theirs = wait_for(f"http://127.0.0.1:{NGINX_PORT}{PAGE}")
            if mine != theirs:
                raise RuntimeError(f"{PAGE}: the agent and nginx serve different bytes")
            for close in (True, False):
                runs = {"agent": [], "nginx": []}
                load = [os.getloadavg()[0]]
                for i in range(rounds):
                    # Alternate which goes first, so neither always meets the same neighbours.
                    order = (("agent", agent, AGENT_PORT), ("nginx", nginx, NGINX_PORT))
                    for name, proc, port in (order if i % 2 == 0 else order[::-1]):
                        runs[name].append(measure(proc.pid, port, close))
                    load.append(os.getloadavg()[0])
                print(f"== {PAGE} ({len(mine)} bytes), {'new connection per request' if close else 'keep-alive'}, "
                      f"min / median / max of {rounds}, load average {spread(load, '{:.1f}')}")
                for i, (name, unit, higher) in enumerate((("requests/s", "#/s", True),
                                                         ("p99 (ms, ref/agent)", "ms", False),
                                                         ("CPU/request (ref/agent)", "us", False))):
                    ratio_line(name, [r[i] for r in runs["agent"]], [r[i] for r in runs["nginx"]], unit, higher)
                shares = [r[3] * 100 for r in runs["agent"] + runs["nginx"]]
                print(f"  wrk's own use of its CPUs: {spread(shares, '{:.0f}')} %")
        finally:
            stop(agent, nginx)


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
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    for tool, source in (("wrk", "apt-get install wrk"), ("nginx", "scripts/install-deps.sh"),
                         ("openssl", "scripts/install-deps.sh")):
        if not shutil.which(tool) and not pathlib.Path(f"/usr/sbin/{tool}").exists():
            sys.exit(f"{tool} is missing: {source}")
    os.environ["PATH"] += ":/usr/sbin"
    if os.environ.get("WEB_ONLY") != "1":
        bench_noise(build)
    bench_web(build, rounds)


if __name__ == "__main__":
    main()
