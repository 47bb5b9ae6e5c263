"""Fixtures for the local web server tests: the agent with its own port and assets directory."""
import os
import pathlib
import resource
import socket
import subprocess
import time

import pytest

WEB_PORT = 18523
CONVERT = "/usr/bin/convert"


def wait_for_port(port, timeout=20.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class WebAgent:
    """One agent run in a working directory, with its log on a file."""

    def __init__(self, agent_bin, workdir, port=WEB_PORT, assets=None, device_name=None, env=None, name="agent",
                 nofile=None):
        self.workdir = pathlib.Path(workdir)
        self.port = port
        self.assets = pathlib.Path(assets) if assets else self.workdir / "assets"
        self.log_path = self.workdir / f"{name}.log"
        config = self.workdir / "config" / "default.yml"
        config.parent.mkdir(exist_ok=True)
        if not config.exists():
            lines = ["agent_id: web-test-agent", "agent_secret: web-test-secret", f"http_port: {port}"]
            if device_name is not None:
                lines.append(f"device_name: {device_name!r}")
            config.write_text("\n".join(lines) + "\n")
        full_env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        full_env.update(VORNALT_ASSETS_DIR=str(self.assets), LOG_FILTER_LEVEL="info")
        full_env.update(env or {})
        self._log = open(self.log_path, "wb")
        limit = None
        if nofile is not None:
            # The agent's descriptor limit, set in the child before it starts.
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([str(agent_bin)], cwd=self.workdir, env=full_env,
                                     stdout=subprocess.DEVNULL, stderr=self._log, preexec_fn=limit)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def sockets(self):
        """How many sockets the agent holds open."""
        count = 0
        for fd in pathlib.Path(f"/proc/{self.proc.pid}/fd").iterdir():
            try:
                count += os.readlink(fd).startswith("socket:")
            except OSError:
                pass  # closed while we looked
        return count

    def rss_kib(self):
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS line")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._log.close()


@pytest.fixture
def start_web_agent(agent_bin, workdir):
    """Starts agents on demand and stops every one of them at the end of the test."""
    started = []

    def start(wait=True, **kwargs):
        agent = WebAgent(agent_bin, workdir, **kwargs)
        started.append(agent)
        if wait:
            assert wait_for_port(agent.port, proc=agent.proc), agent.log()
        return agent

    yield start
    for agent in reversed(started):
        agent.stop()


@pytest.fixture
def web_agent(start_web_agent):
    return start_web_agent()


@pytest.fixture(scope="session")
def make_image(tmp_path_factory):
    """Real image files drawn by ImageMagick: make_image("png", 64, 32) -> bytes."""
    folder = tmp_path_factory.mktemp("images")

    def make(fmt, width, height, colour="steelblue"):
        out = folder / f"{colour}-{width}x{height}.{fmt}"
        if not out.exists():
            subprocess.run([CONVERT, "-size", f"{width}x{height}", f"gradient:{colour}-white", str(out)],
                           check=True, timeout=60)
        return out.read_bytes()

    return make
