import subprocess


def test_missing_config_is_fatal(agent_bin, workdir):
    run = subprocess.run([str(agent_bin)], cwd=workdir, capture_output=True, text=True, timeout=30)
    assert run.returncode == 1
    assert "ERROR: Error: KVT-E10007 - The configuration YAML file is malformed or missing." in run.stderr
