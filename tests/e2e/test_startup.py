"""Start-up of the real binary: fatal configuration faults, the start-up line, the shipped example."""
import http.client
import os
import pathlib
import re
import stat
import subprocess

import pytest

from web_fixtures import wait_for_port

DIRECTORY = object()  # the configuration path is a directory
REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE_CONFIG = REPO / "config" / "default.example.yml"

FATAL_CASES = [
    ("missing", None, "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("not yaml", "agent_id: [unclosed\n", "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("two documents", "agent_id: a\n---\nagent_id: b\n", "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("a list", "- a\n- b\n", "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("a directory", DIRECTORY, "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("self-referencing alias", "agent_id: a\nagent_secret: s\nx: &a [*a]\n",
     "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("a lone comma", ",", "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("not UTF-8", b"agent_id: \xff\x18\nagent_secret: s\n",
     "KVT-E10007 - The configuration YAML file is malformed or missing."),
]


@pytest.mark.parametrize("name,config,report", FATAL_CASES, ids=[c[0] for c in FATAL_CASES])
def test_configuration_faults_are_fatal(agent_bin, workdir, name, config, report):
    path = workdir / "config" / "default.yml"
    if config is DIRECTORY:
        path.mkdir()
    elif isinstance(config, bytes):
        path.write_bytes(config)
    elif config is not None:
        path.write_text(config)
    run = subprocess.run([str(agent_bin)], cwd=workdir, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    last = run.stderr.strip().splitlines()[-1]
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \[Vornalt Agent\] ERROR: Error: " + re.escape(report), last), last


def test_startup_logs_the_agent_version(start_agent, cloud):
    agent = start_agent()
    agent.wait_for_log(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \[Vornalt Agent\] INFO: Agent version 1\.0\.26$")
    assert agent.proc.poll() is None


@pytest.mark.parametrize("tunables, started_by, restarted", [
    (None, "its path", True),
    (None, "a link", True),
    # An operator's own cache tunable: no second start.
    ("glibc.malloc.tcache_count=3", "its path", False),
], ids=["restarted", "restarted, started by a link", "not restarted"])
def test_the_process_keeps_the_name_it_was_started_by(start_agent, cloud, agent_bin, workdir, tunables, started_by,
                                                      restarted):
    """ps, top and pgrep show the agent by its executable's name, also after the start-up restart."""
    if tunables is None and "GLIBC_TUNABLES" in os.environ:
        pytest.skip("GLIBC_TUNABLES is set in the test's environment")
    binary = agent_bin
    if started_by == "a link":
        binary = workdir / "vornalt-agent"
        binary.symlink_to(agent_bin)
    agent = start_agent(env={"GLIBC_TUNABLES": tunables} if tunables else None, binary=binary)
    agent.wait_for_log(r"INFO: Agent version 1\.0\.26$", timeout=60)
    proc = pathlib.Path(f"/proc/{agent.proc.pid}")
    assert (b"glibc.malloc.tcache_max=256" in (proc / "environ").read_bytes()) == restarted
    # The kernel keeps the first 15 bytes of the name.
    assert (proc / "comm").read_text().rstrip("\n") == binary.name[:15]
    assert (proc / "cmdline").read_bytes().split(b"\0")[0] == str(binary).encode()
    assert os.readlink(proc / "exe") == str(agent_bin)


@pytest.mark.parametrize("cloud_up", [True, False], ids=["cloud up", "cloud down"])
def test_startup_lines_in_order(request, start_agent, cloud_up):
    """The version line comes only after command and control has been initialized."""
    if cloud_up:
        request.getfixturevalue("cloud")
    agent = start_agent()
    version = agent.wait_for_log(r"INFO: Agent version 1\.0\.26$", timeout=60)
    before = "\n".join(agent.log()[:version])
    assert "INFO: Parameter 'c2c_reconnect_time' set to 4 seconds" in before
    # The channel manager's first grant request has ended, one way or the other.
    assert "Channel manager initialized successfully." in before or "Failed to initialize channel manager: " in before
    if not cloud_up:
        assert "ERROR: Failed to initialize channel manager: " in before


def test_identity_rewrite_keeps_a_linked_configuration(start_agent, cloud, workdir):
    target = workdir / "settings" / "agent.yml"
    target.parent.mkdir()
    target.write_text("agent_id: agent-1\nagent_secret: secret-1\nhttp_port: 18523\nlabel: !!str 42\n")
    target.chmod(0o640)
    link = workdir / "config" / "default.yml"
    link.symlink_to("../settings/agent.yml")
    agent = start_agent(config=None)
    agent.wait_for_log(r"Enrolled a new Noise identity")
    assert link.is_symlink() and os.readlink(link) == "../settings/agent.yml"
    text = target.read_text()
    assert "noise_public_key: " in text and "label: !!str 42" in text, text
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert agent.proc.poll() is None


def test_read_only_configuration_is_not_rewritten(start_agent, cloud, workdir):
    path = workdir / "config" / "default.yml"
    path.write_text("agent_id: agent-1\nagent_secret: secret-1\nhttp_port: 18523\n")
    path.chmod(0o444)
    agent = start_agent(config=None)
    agent.wait_for_log(r"Failed to persist Noise identity; will retry next authenticate")
    assert path.read_text() == "agent_id: agent-1\nagent_secret: secret-1\nhttp_port: 18523\n"
    assert agent.proc.poll() is None


def test_example_configuration_runs_autonomous_and_serves_the_page(start_agent):
    """What ./scripts/run.sh gives a newcomer: the example as shipped, no cloud, the page on port 8523."""
    agent = start_agent(config=EXAMPLE_CONFIG.read_text(), level="info")
    agent.wait_for_log(r"INFO: Agent version 1\.0\.26$", timeout=60)
    assert wait_for_port(8523, proc=agent.proc)
    conn = http.client.HTTPConnection("127.0.0.1", 8523, timeout=30)
    try:
        conn.request("GET", "/")
        reply = conn.getresponse()
        body = reply.read()
    finally:
        conn.close()
    assert reply.status == 200
    assert b"<html" in body.lower()
    assert agent.proc.poll() is None
    assert "Transitioning from autonomous mode to online mode." not in agent.messages()


def test_the_run_script_announces_the_port_the_agent_serves(start_agent, cloud):
    """A quoted number is text to the agent, which then serves 8523: the run script says so, not the number."""
    agent = start_agent(config='agent_id: agent-1\nagent_secret: secret-1\nhttp_port: "18525"\n', level="info")
    steps = REPO / "scripts" / "run-steps.sh"
    run = subprocess.run(["bash", "-c", 'set -euo pipefail; source "$1"; announce_page "$2" 120', "steps", str(steps),
                          str(agent.proc.pid)], capture_output=True, text=True, timeout=150)
    assert run.returncode == 0, run.stderr
    assert run.stderr.splitlines() == [
        "run.sh: the agent's local page: http://127.0.0.1:8523/ (it listens on every address of this machine)"]
    conn = http.client.HTTPConnection("127.0.0.1", 8523, timeout=30)
    try:
        conn.request("GET", "/")
        assert conn.getresponse().status == 200
    finally:
        conn.close()
