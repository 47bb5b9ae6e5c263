"""Running the e2e agent: a process in a working directory, with its log lines collected."""
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from cloud_standin import CloudStandin

LOG_LINE = re.compile(r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z) \[Vornalt Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$")

DEFAULT_CONFIG = "agent_id: agent-1\nagent_secret: secret-1\nhttp_port: 18523\n"


class AgentProcess:
    def __init__(self, agent_bin, workdir, env):
        self.lines = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([str(agent_bin), "start"], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self.lock:
            return list(self.lines)

    def messages(self, level=None):
        """The message texts of the log lines, optionally of one level."""
        out = []
        for line in self.log():
            m = LOG_LINE.match(line)
            if m and (level is None or m.group(2) == level):
                out.append(m.group(3))
        return out

    def wait_for_log(self, pattern, timeout=30.0, start=0):
        """Waits for a log line matching the regular expression; returns its index."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.log()
            for i in range(start, len(lines)):
                if rx.search(lines[i]):
                    return i
            if self.proc.poll() is not None:
                self._reader.join(2)
                lines = self.log()
                for i in range(start, len(lines)):
                    if rx.search(lines[i]):
                        return i
                raise AssertionError(f"agent exited ({self.proc.returncode}) before logging {pattern!r}:\n" + "\n".join(lines))
            time.sleep(0.05)
        raise AssertionError(f"no log line matching {pattern!r} within {timeout}s:\n" + "\n".join(self.log()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._reader.join(5)


@pytest.fixture
def cloud(test_ca):
    standin = CloudStandin(test_ca)
    standin.start()
    yield standin
    standin.close()


@pytest.fixture
def start_agent(agent_bin, workdir, test_ca):
    """start_agent(config=..., env={...}, binary=path) runs the agent in `workdir`; stopped at the end of the test."""
    started = []

    def start(config=DEFAULT_CONFIG, env=None, level="debug", binary=None):
        if config is not None:
            (workdir / "config" / "default.yml").write_text(config)
        full_env = {k: v for k, v in os.environ.items() if not k.endswith("_proxy") and not k.endswith("_PROXY")}
        full_env.update(test_ca.agent_env())
        full_env["LOG_FILTER_LEVEL"] = level
        full_env["VORNALT_ASSETS_DIR"] = str(workdir / "assets")
        full_env.update(env or {})
        agent = AgentProcess(binary or agent_bin, workdir, full_env)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.stop()
