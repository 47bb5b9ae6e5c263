"""The device authorization as the stand-in cloud receives it from the real binary."""
import json
import re


def test_authorize_request_as_it_arrives(start_agent, cloud, workdir):
    agent = start_agent(config="agent_id: 4711\nagent_secret: 's3cret'\nhttp_port: 18523\n")
    first = cloud.wait_for("POST", "/agent/authenticate")[0]
    names = [n for n, _ in first.headers]
    assert names[0] == "Host"
    assert names[1:3] == ["Content-Type", "Accept"]
    assert first.header("Content-Type") == "application/json"
    assert first.header("Accept") == "application/json"
    body = first.body.decode()
    keys = list(json.loads(body, object_pairs_hook=lambda pairs: pairs))
    keys = [k for k, _ in keys]
    assert keys[0] == "agentId" and keys[-1] == "variant"
    assert keys == sorted(keys)
    doc = json.loads(body)
    assert doc["agentId"] == "4711" and doc["agentSecret"] == "s3cret"
    assert doc["agentVersion"] == "1.0.26" and doc["architecture"] == "arm64"
    assert doc["capabilities"] == ["terminal"] and doc["variant"] == "base+terminal"
    assert doc["operatingSystem"] == "linux"
    assert re.fullmatch(r"[0-9a-f]{64}", doc["machineId"])
    # The Noise identity is made on first use, stored in the configuration and sent.
    assert re.fullmatch(r"[0-9a-f]{64}", doc["noisePublicKey"])
    assert f'noise_public_key: "{doc["noisePublicKey"]}"' in (workdir / "config" / "default.yml").read_text()
    assert doc["deviceInfo"].startswith("Linux ")
    assert ": " not in body.split('"deviceInfo"')[0], "compact JSON"
    # The same device gives the same fingerprint on the next authorization.
    second = cloud.wait_for("POST", "/agent/authenticate", count=2)[1]
    assert json.loads(second.body)["machineId"] == doc["machineId"]
    assert json.loads(second.body)["noisePublicKey"] == doc["noisePublicKey"]
    assert agent.proc.poll() is None


def test_a_cloud_certificate_from_another_authority_is_refused(start_agent, cloud, tmp_path):
    """The agent trusts only its trust store: the handshake fails with libssl's text, and no request is sent."""
    from tls_fixtures import make_test_ca
    other = make_test_ca(tmp_path / "other-ca")
    agent = start_agent(config="agent_id: 4711\nagent_secret: 's3cret'\nhttp_port: 18523\n", env=other.agent_env())
    agent.wait_for_log(r"Failed to send request: .*TLS handshake with 127\.0\.0\.1: "
                       r"certificate verify failed \(SSL routines\)")
    assert cloud.received() == []
    assert agent.proc.poll() is None
