"""Start-up of the real binary: fatal configuration faults and the start-up line."""
import re
import subprocess

import pytest

FATAL_CASES = [
    ("missing", None, "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("not yaml", "agent_id: [unclosed\n", "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("two documents", "agent_id: a\n---\nagent_id: b\n", "KVT-E10007 - The configuration YAML file is malformed or missing."),
    ("a list", "- a\n- b\n", "KVT-E10007 - The configuration YAML file is malformed or missing."),
]


@pytest.mark.parametrize("name,config,report", FATAL_CASES, ids=[c[0] for c in FATAL_CASES])
def test_configuration_faults_are_fatal(agent_bin, workdir, name, config, report):
    if config is not None:
        (workdir / "config" / "default.yml").write_text(config)
    run = subprocess.run([str(agent_bin)], cwd=workdir, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    last = run.stderr.strip().splitlines()[-1]
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \[Vornalt Agent\] ERROR: Error: " + re.escape(report), last), last


def test_startup_logs_the_agent_version(start_agent, cloud):
    agent = start_agent()
    agent.wait_for_log(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \[Vornalt Agent\] INFO: Agent version 1\.0\.26$")
    assert agent.proc.poll() is None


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
