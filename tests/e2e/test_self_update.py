"""The self-update: the update script run for real under bash against a stand-in update
server over TLS (every way it ends, with its system-log lines and exit status), and the
agent's handler, reached through the broker, writing the script and starting its unit."""
import asyncio
import os
import pathlib
import re
import socket
import subprocess
import threading
import time

import pytest

from update_fixtures import (CHECK, OTHER_PORT, SCRIPT_SOURCE, UPDATE_PORT, SigningKey, agent_program,
                             check_answer, read_calls, write_standins)

BASE = f"https://127.0.0.1:{UPDATE_PORT}"
OLD = agent_program("1.0.0", "base+terminal")
NEW = agent_program("1.1.0", "base+terminal")


def serve(server, path, body, status=200, headers=None):
    server.handlers[("GET", path)] = lambda r: (status, body, headers or {})


def offer(server, key, content=NEW, latest="1.1.0", signature=None, path="/files/agent"):
    """The check answers with a download of `content`, signed with the test key unless told otherwise."""
    serve(server, CHECK, check_answer(False, BASE + path, latest))
    serve(server, path, content)
    serve(server, path + ".sig", key.sign(content) if signature is None else signature)


def start_lines(arch="amd64", agent_arch="amd64", variant="base+terminal", version="1.0.0"):
    """The lines every run that gets as far as the check logs, in order."""
    query = f"currentVersion={version}&architecture={agent_arch}" + (
        f"&variant={variant.replace('+', '%2B')}" if variant else "")
    return [
        ("info", None),  # "Updater started. Agent path: ...", checked apart
        ("info", f"Mapped package architecture '{arch}' to agent architecture '{agent_arch}'"),
        ("info", "Reading current agent version"),
        ("info", f"Current agent version: {version} (variant: {variant or 'pre-manifest'})"),
        ("info", f"Checking for update using {BASE}{CHECK}?{query}"),
    ]


def assert_starts(run, updater, lines):
    assert run.log[0] == ("info", f"Updater started. Agent path: {updater.agent_path}")
    assert run.log[1:len(lines)] == lines[1:], run.log


def assert_untouched(run, updater, installed=OLD):
    assert updater.agent_path.read_bytes() == installed
    assert updater.staged() == []
    assert run.called("service") == []


def test_good_update_renames_and_restarts(updater, update_server, signing_key):
    updater.install(OLD)
    (updater.agent_dir / ".agent.update.12345").write_bytes(b"left by an earlier run")
    offer(update_server, signing_key)
    run = updater.run()
    assert run.status == 0, run.log
    staged = f"{updater.agent_dir}/.agent.update."
    assert_starts(run, updater, start_lines())
    rest = run.log[5:]
    assert rest[0] == ("info", f"Upgrade check response: {check_answer(False, BASE + '/files/agent', '1.1.0')}")
    assert rest[1] == ("info", f"Parsed upgrade check. hasLatest='false', latestVersion='1.1.0', "
                               f"downloadUrl='{BASE}/files/agent'")
    assert rest[2] == ("info", "Update available. Current version '1.0.0', target version '1.1.0'")
    assert rest[3][0] == "info" and re.fullmatch(
        re.escape(f"Downloading replacement agent binary to {staged}") + r"\d+", rest[3][1]), rest[3]
    assert rest[4:] == [
        ("info", f"Downloaded replacement agent binary. Size: {len(NEW)} bytes"),
        ("info", f"Downloading the release signature from {BASE}/files/agent.sig"),
        ("info", "Signature of the downloaded agent binary verified"),
        ("info", "Downloaded agent binary verified as version 1.1.0"),
        ("info", "Agent binary replaced successfully"),
        ("info", "Restarting vornalt service"),
        ("info", "Update to 1.1.0 completed successfully. Vornalt service restarted."),
    ]
    assert updater.agent_path.read_bytes() == NEW and updater.agent_path.stat().st_mode & 0o111
    assert updater.staged() == [] and not list(updater.agent_dir.glob("*.sig*"))
    assert run.called("service") == [["vornalt", "restart"]]
    assert [r.query for r in update_server.received("GET", CHECK)] == [
        "currentVersion=1.0.0&architecture=amd64&variant=base%2Bterminal"]


@pytest.mark.parametrize("arch,agent_arch", [("arm64", "arm64"), ("aarch64", "arm64"), ("armhf", "armv7")])
def test_architecture_map(updater, update_server, arch, agent_arch):
    updater.install(OLD)
    serve(update_server, CHECK, check_answer(True, "", "1.0.0"))
    run = updater.run(arch=arch)
    assert run.status == 0
    assert_starts(run, updater, start_lines(arch, agent_arch))
    assert update_server.received("GET", CHECK)[0].query.split("&")[1] == f"architecture={agent_arch}"


def test_agent_without_variant_sends_no_variant_and_logs_pre_manifest(updater, update_server):
    updater.install(agent_program("0.9.1"))
    serve(update_server, CHECK, check_answer(True, "", "0.9.1"))
    run = updater.run()
    assert run.status == 0
    assert_starts(run, updater, start_lines(variant=None, version="0.9.1"))
    assert [r.query for r in update_server.received("GET", CHECK)] == ["currentVersion=0.9.1&architecture=amd64"]


def test_the_agents_own_version_output_is_read(updater, update_server, agent_bin):
    """The script reads the version and variant that this agent's `version` command prints."""
    updater.install(agent_bin.read_bytes())
    printed = subprocess.run([str(updater.agent_path), "version"], capture_output=True, text=True, timeout=30).stdout
    version = printed.splitlines()[0].strip()
    variant = next(line.split()[1] for line in printed.splitlines() if line.startswith("variant:"))
    serve(update_server, CHECK, check_answer(True, "", version))
    run = updater.run()
    assert run.status == 0
    assert_starts(run, updater, start_lines(variant=variant, version=version))


def test_already_latest_ends_without_a_download(updater, update_server):
    updater.install(OLD)
    (updater.agent_dir / ".agent.update.999").write_bytes(b"stale")
    serve(update_server, CHECK, check_answer(True, f"{BASE}/files/agent", "1.0.0"))
    run = updater.run()
    assert run.status == 0
    assert run.log[-1] == ("info", "Agent is already on the latest version. No update required.")
    assert [r.path for r in update_server.received()] == [CHECK]
    assert_untouched(run, updater)


# Each way the script gives up: (name, setup, the last system-log line as a regular expression).
# Every one ends with status 1, the installed agent as it was, no staged file and no restart.
FAILURES = [
    ("unsupported architecture",
     lambda u, s, k: (u.install(OLD), {"arch": "i386"}),
     r"Unsupported package architecture: i386"),
    ("no architecture", lambda u, s, k: (u.install(OLD), {"arch": ""}), r"Unsupported package architecture: "),
    ("missing agent", lambda u, s, k: (None, {}), r"Agent binary is missing or not executable at .*/opt/agent/agent"),
    ("agent not executable", lambda u, s, k: (u.install(OLD, mode=0o644), {}),
     r"Agent binary is missing or not executable at .*/opt/agent/agent"),
    ("agent prints nothing", lambda u, s, k: (u.install(b"#!/bin/sh\nexit 0\n"), {}),
     r"Could not determine current agent version"),
    ("empty download", lambda u, s, k: (u.install(OLD), offer(s, k, content=b"")),
     r"Downloaded agent binary is missing or empty at .*/opt/agent/\.agent\.update\.\d+"),
    ("download refused", lambda u, s, k: (u.install(OLD), offer(s, k), serve(s, "/files/agent", "gone", 404)),
     r"Agent binary download failed: curl: \(22\) The requested URL returned error: 404"),
    ("version mismatch", lambda u, s, k: (u.install(OLD), offer(s, k, content=agent_program("1.2.0"))),
     r"Downloaded agent binary version '1\.2\.0' does not match expected '1\.1\.0'"),
    ("missing signature", lambda u, s, k: (u.install(OLD), offer(s, k), serve(s, "/files/agent.sig", "none", 404)),
     r"The signature of the downloaded agent binary is missing: curl: \(22\) .*404"),
    ("empty signature", lambda u, s, k: (u.install(OLD), offer(s, k, signature="")),
     r"The signature of the downloaded agent binary is missing: empty answer"),
    ("malformed signature", lambda u, s, k: (u.install(OLD), offer(s, k, signature="c2lnbmF0dXJl\n")),
     r"The signature of the downloaded agent binary is malformed: .*"),
    ("signature on two lines", lambda u, s, k: (u.install(OLD), offer(s, k, signature=k.sign(NEW)[:40] + "\n" +
                                                                   k.sign(NEW)[40:])),
     r"The signature of the downloaded agent binary is malformed: .*"),
    ("signature of another file", lambda u, s, k: (u.install(OLD), offer(s, k, signature=k.sign(OLD))),
     r"The signature of the downloaded agent binary is wrong: .*"),
    ("restart fails", lambda u, s, k: (u.install(OLD), offer(s, k), {"service_status": 1}),
     r"Failed to restart vornalt service after replacement"),
]


@pytest.mark.parametrize("name,setup,last", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_end_with_status_1(updater, update_server, signing_key, name, setup, last):
    switches = next((x for x in setup(updater, update_server, signing_key) if isinstance(x, dict)), {})
    before = updater.agent_path.read_bytes() if updater.agent_path.exists() else None
    run = updater.run(**switches)
    assert run.status == 1, (name, run.log, run.output)
    assert run.log[-1][0] == "err" and re.fullmatch(last, run.log[-1][1]), run.log
    assert [p for p, _ in run.log[:-1]] == ["info"] * (len(run.log) - 1), run.log
    assert updater.staged() == [] and not list(updater.agent_dir.glob("*.sig*"))
    if name == "restart fails":
        assert updater.agent_path.read_bytes() == NEW and run.called("service") == [["vornalt", "restart"]]
        return
    assert (updater.agent_path.read_bytes() if updater.agent_path.exists() else None) == before
    assert run.called("service") == []
    if "signature" in name:
        # The file is refused before it is ever made executable or run.
        assert "Downloaded agent binary verified" not in " ".join(run.messages())


def test_two_updaters_at_once_the_second_finds_the_lock_held(updater, update_server):
    updater.install(OLD)
    release = threading.Event()

    async def held_check(request):
        for _ in range(600):
            if release.is_set():
                break
            await asyncio.sleep(0.05)
        return 200, check_answer(True, "", "1.0.0")

    update_server.handlers[("GET", CHECK)] = held_check
    first = updater.start()
    try:
        update_server.wait_for("GET", CHECK, count=1, timeout=60)
        second = updater.run()
    finally:
        release.set()
    assert second.status == 0
    assert second.log == [("info", "Another updater already holds the lock. Nothing to do.")]
    assert second.called("dpkg") == []
    first_run = updater.finish(first)
    assert first_run.status == 0
    assert first_run.log[-1] == ("info", "Agent is already on the latest version. No update required.")
    assert len(update_server.received("GET", CHECK)) == 1
    # The lock goes with the process: a later run takes it again.
    assert updater.run().log[-1] == ("info", "Agent is already on the latest version. No update required.")


# Input that is not what the script expects ends it with an error and status 1 and leaves
# the installed agent as it was.
BAD_ANSWERS = [
    ("html page", "<html><body>Service unavailable</body></html>"),
    ("empty object", "{}"),
    ("spaced JSON", '{"hasLatest": false, "downloadUrl": "' + BASE + '/files/agent", "latestVersion": "1.1.0"}'),
    ("not an http URL", check_answer(False, "ftp://127.0.0.1/agent", "1.1.0")),
    ("empty answer", ""),
]


@pytest.mark.parametrize("name,answer", BAD_ANSWERS, ids=[a[0] for a in BAD_ANSWERS])
def test_check_answer_that_is_not_expected(updater, update_server, signing_key, name, answer):
    updater.install(OLD)
    offer(update_server, signing_key)
    serve(update_server, CHECK, answer, status=503 if name == "html page" else 200)
    run = updater.run()
    assert run.status == 1, run.log
    assert run.log[-1][0] == "err"
    assert run.log[-1][1].startswith("An update is required, but the update service returned no usable download URL")
    assert [r.path for r in update_server.received()] == [CHECK]
    assert_untouched(run, updater)


def test_check_answer_too_long_is_refused(updater, update_server):
    updater.install(OLD)
    serve(update_server, CHECK, check_answer(False, BASE + "/files/agent", "1.1.0") + " " * 200_000)
    run = updater.run()
    assert run.status == 1
    assert run.log[-1][0] == "err" and run.log[-1][1].startswith("Upgrade check request failed: ")
    assert_untouched(run, updater)


def test_download_that_is_not_an_executable(updater, update_server, signing_key):
    updater.install(OLD)
    page = b"<html><body>Download portal</body></html>\n"
    offer(update_server, signing_key, content=page)
    run = updater.run()
    assert run.status == 1
    assert run.log[-2] == ("info", "Signature of the downloaded agent binary verified")
    assert run.log[-1] == ("err", "Downloaded agent binary failed version check")
    assert_untouched(run, updater)


def test_redirect_to_another_host_is_not_trusted_for_its_origin(updater, update_server, other_host, signing_key):
    updater.install(OLD)
    stranger = SigningKey()
    elsewhere = f"https://localhost:{OTHER_PORT}"
    serve(update_server, CHECK, check_answer(False, BASE + "/files/agent", "1.1.0"))
    serve(update_server, "/files/agent", "", 302, {"Location": elsewhere + "/files/agent"})
    serve(update_server, "/files/agent.sig", "", 302, {"Location": elsewhere + "/files/agent.sig"})
    serve(other_host, "/files/agent", NEW)
    serve(other_host, "/files/agent.sig", stranger.sign(NEW))
    run = updater.run()
    assert run.status == 1
    assert [r.path for r in other_host.received()] == ["/files/agent", "/files/agent.sig"], "redirects followed"
    assert run.log[-1][0] == "err"
    assert run.log[-1][1].startswith("The signature of the downloaded agent binary is wrong: ")
    assert_untouched(run, updater)


def test_slow_server_ends_the_check(updater):
    """A server that accepts the connection and never answers: the check gives up at its connect time-out."""
    updater.install(OLD)
    listener = socket.create_server(("127.0.0.1", UPDATE_PORT))
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        started = time.monotonic()
        run = updater.run(timeout=90)
        took = time.monotonic() - started
    finally:
        stop.set()
        thread.join(5)
        for conn in held:
            conn.close()
        listener.close()
    assert held, "the script connected"
    assert run.status == 1
    assert run.log[-1][0] == "err" and run.log[-1][1].startswith("Upgrade check request failed: curl: (28) "), run.log
    assert took < 75, "bounded by the check's time-outs"
    assert_untouched(run, updater)


# -- the agent's handler, reached through the broker --

TOPIC = "cc-agent-1"
SCRIPT_PATH = "/tmp/vornalt-e2e/auto_update.sh"
RECEIVED = r"INFO: Received self-update request\. Writing update script and spawning systemd unit\.$"


def self_update(agent, broker, conn):
    start = len(agent.log())
    message_id = broker.publish(TOPIC, '{"type":"request:self-update"}')
    broker.wait_for(lambda: message_id in conn.acks, 60, "acknowledgement of the self-update")
    agent.wait_for_log(RECEIVED, timeout=5, start=start)
    return start


def agent_with_tools(start_agent, broker, tmp_path, tools, **standin_env):
    """An agent whose PATH is a folder of stand-ins (`tools`) and links to the real `chmod` and `uname`."""
    bin_dir = tmp_path / "agent-bin"
    write_standins(bin_dir, tools)
    for real in ("chmod", "uname"):
        if real not in tools:
            (bin_dir / real).symlink_to(pathlib.Path("/bin") / real)
    calls = tmp_path / "agent-calls.jsonl"
    env = {"PATH": str(bin_dir), "STANDIN_CALLS": str(calls)}
    env.update({f"STANDIN_{k.upper()}": str(v) for k, v in standin_env.items()})
    agent = start_agent(env=env)
    conn = broker.wait_for_connection("consumer", topic=TOPIC, timeout=40)
    return agent, conn, calls


def test_command_writes_the_script_and_starts_its_unit(start_agent, cloud, broker, tmp_path):
    script = pathlib.Path(SCRIPT_PATH)
    victim = pathlib.Path("/tmp/vornalt-e2e/victim")
    victim.write_text("not to be written")
    if script.exists() or script.is_symlink():
        script.unlink()
    script.symlink_to(victim)
    agent, conn, calls = agent_with_tools(start_agent, broker, tmp_path, ["systemd-run"])

    self_update(agent, broker, conn)
    self_update(agent, broker, conn)
    started = [m for m in agent.messages("INFO") if m.startswith("Auto-update systemd unit")]
    assert len(started) == 2, agent.log()
    pid = agent.proc.pid
    units = [re.fullmatch(rf"Auto-update systemd unit '(vornalt-auto-update-{pid}-\d+)' started successfully\.",
                          line).group(1) for line in started]
    assert units[0] != units[1]
    millis = int(units[0].rsplit("-", 1)[1])
    assert abs(millis / 1000 - time.time()) < 600

    runs = [c for c in read_calls(calls) if c["name"] == "systemd-run"]
    assert [c["args"] for c in runs] == [
        [f"--unit={unit}", "--collect", "--description=Vornalt agent auto update", SCRIPT_PATH] for unit in units]
    umask = os.umask(0)
    os.umask(umask)
    for call in runs:
        # Created read-write for all before the umask, then `chmod +x`, which the umask also limits.
        assert call["script_mode"] == (0o666 | 0o111) & ~umask and not call["script_link"]
    assert victim.read_text() == "not to be written", "the link was written through"
    assert not script.is_symlink()

    # The built-in script with the e2e build's settings filled in.
    text = runs[0]["script"]
    source = SCRIPT_SOURCE.read_text()
    key = re.search(r'^UPDATE_PUBLIC_KEY="(MCowBQYDK2VwAyEA[A-Za-z0-9+/]{43}=)"$', text, re.M)
    assert key, "the built-in public key"
    expected = (source.replace("{{UPGRADE_CHECK_HOST}}", BASE).replace("{{UPDATE_PUBLIC_KEY}}", key.group(1))
                .replace("{{AGENT_PATH}}", "/tmp/vornalt-e2e/agent/agent")
                .replace("{{UPDATER_LOCK}}", "/tmp/vornalt-e2e/updater.lock"))
    assert text == expected
    assert "{{" not in text
    assert not [m for m in agent.messages("ERROR") if "update" in m], agent.log()


@pytest.mark.parametrize("tools,env,line", [
    (["systemd-run"], {"systemd_run_status": 1, "systemd_run_stderr": "Failed to start transient service unit: "
                                                                       "Access denied\n"},
     r"ERROR: Failed to start auto-update systemd unit\. status=exit status: 1 stdout='' "
     r"stderr='Failed to start transient service unit: Access denied'$"),
    ([], {}, r"ERROR: Failed to run systemd-run for auto-update: No such file or directory \(os error 2\)$"),
    (["systemd-run", "chmod"], {"chmod_status": 1, "chmod_stderr": "chmod: changing permissions: Read-only\n"},
     r"ERROR: Failed to make auto-update script executable\. status=exit status: 1 stdout='' "
     r"stderr='chmod: changing permissions: Read-only'$"),
], ids=["systemd-run fails", "systemd-run missing", "chmod fails"])
def test_failing_steps_are_logged_and_the_command_acknowledged(start_agent, cloud, broker, tmp_path, tools, env,
                                                               line):
    agent, conn, calls = agent_with_tools(start_agent, broker, tmp_path, tools, **env)
    start = self_update(agent, broker, conn)
    agent.wait_for_log(line, timeout=10, start=start)
    assert not [m for m in agent.messages("INFO") if m.startswith("Auto-update systemd unit")]
    if "chmod" in tools:
        assert [c["name"] for c in read_calls(calls)] == ["chmod"], "systemd-run runs only after chmod"
