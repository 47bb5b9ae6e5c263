"""Faults of the peers and of the device injected while the agent runs: it neither crashes nor
hangs, keeps answering its page, logs the fault, leaves no stored file half-written, and is
back to normal within its loops' periods once the fault ends."""
import hashlib
import io
import json
import os
import pathlib
import subprocess
import time
import urllib.request
import zipfile

import pytest

import engine_lab
from test_cc_link import TOPIC, consumer
from test_cc_programs import command, create_container, online_link
from test_deploy import (PROGRAMS_DIR, PULLING, RECEIVED, STOPPING, DONE, build_log, deploy, inspect, online,
                         statuses, ticker, user_manifest, zip_of)
from test_program_logs import POSITIONS, grant_channels, numbered, numbers, run_container, wait_for_number
from test_web_server import padded_png, request, upload_files

TO_ONLINE = r"INFO: Transitioning from autonomous mode to online mode\.$"
TO_AUTONOMOUS = r"INFO: Transitioning from online mode to autonomous mode\.$"
AUTHENTICATE = ("POST", "/agent/authenticate")
PAGE = "http://127.0.0.1:18523/"
CREATED = r"INFO: Websocket connection created successfully$"
CC_CONSUMER = "/ws/v2/consumer/persistent/vornalt/agents/" + TOPIC + "/"


def page_answers():
    with urllib.request.urlopen(PAGE, timeout=10) as answer:
        return answer.status == 200


def test_cloud_answering_500s_then_recovering(start_agent, cloud):
    cloud.handlers[AUTHENTICATE] = lambda r: (500, '{"message":"internal error"}')
    agent = start_agent()
    agent.wait_for_log(r"INFO: Agent version 1\.0\.26$")
    cloud.wait_for(*AUTHENTICATE, count=3, timeout=40)
    assert page_answers()
    assert not [m for m in agent.messages() if m.startswith("Transitioning")]
    cloud.handlers[AUTHENTICATE] = lambda r: (200, json.dumps(cloud.grants))
    agent.wait_for_log(TO_ONLINE, timeout=30)
    assert page_answers() and agent.proc.poll() is None


def test_cloud_accepting_then_stalling(start_agent, cloud):
    agent = start_agent()
    up = agent.wait_for_log(TO_ONLINE, timeout=30)
    cloud.stall(*AUTHENTICATE)
    # The online check gives up on the silent cloud at its request bound (30 s), but it may first
    # wait for the mode twice (its read and its write are two holds) while the reconnect task holds
    # it through a stalled authorization and its pass wait (30 s + 2 s each); the last of the three
    # reconnect passes also outlasts its own authorization: 3 x (30 s + 2 s) = 96 s, and a guard.
    down = agent.wait_for_log(TO_AUTONOMOUS, timeout=130, start=up)
    assert page_answers()
    cloud.stall(*AUTHENTICATE, on=False)
    # An authorization stalled before (30 s), the next tick (4 s), and a guard; autonomous, the
    # reconnect task no longer holds the mode through a request.
    agent.wait_for_log(TO_ONLINE, timeout=60, start=down)
    assert page_answers() and agent.proc.poll() is None
    # Every request still stalled ends at its own 30 s bound.
    deadline = time.monotonic() + 60
    while not all(r.dropped_at for r in cloud.stalled_requests()) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert all(r.dropped_at for r in cloud.stalled_requests()), "a stalled request was never given up"


def state():
    with urllib.request.urlopen(PAGE + "state", timeout=30) as answer:
        return json.loads(answer.read())["state"]


def test_cloud_going_down_and_up_while_the_link_is_up(start_agent, cloud, broker):
    agent = start_agent()
    conn = consumer(broker)
    up = agent.wait_for_log(CREATED, timeout=40)
    # Refused: the online check fails at once and the agent is autonomous, its link left open.
    cloud.stop()
    down = agent.wait_for_log(TO_AUTONOMOUS, timeout=30, start=up)
    assert page_answers() and state() == "offline"
    # A command that arrives meanwhile waits for the agent to be online again.
    message_id = broker.publish(TOPIC, '{"type":"marker:unknown"}')
    time.sleep(3)
    assert message_id not in conn.acks
    cloud.start()
    agent.wait_for_log(TO_ONLINE, timeout=30, start=down)
    broker.wait_for(lambda: message_id in conn.acks, 30, "acknowledgement of the command held over")
    assert conn.open and len(broker.connections("consumer", topic=TOPIC)) == 1
    assert page_answers() and state() == "online" and agent.proc.poll() is None


def test_broker_dropping_every_socket_and_coming_back(start_agent, cloud, broker):
    agent = start_agent()
    first = consumer(broker)
    created = agent.wait_for_log(r"INFO: Websocket connection created successfully$", timeout=40)
    broker.stop()
    assert page_answers()
    # While the port is closed every attempt is refused, and the next one is made all the same: the
    # link is first dropped by the ping rule (four pings 2 s apart, each perhaps waiting 2 s for the
    # mode: 16 s) or a failed send, then the reconnect pass waits 2 s; 40 s is a guard above that.
    refused = agent.wait_for_log(r"ERROR: Could not create web socket connection: .*[Rr]efused", timeout=40,
                                 start=created)
    agent.wait_for_log(r"ERROR: Could not create web socket connection: .*[Rr]efused", timeout=20,
                       start=refused + 1)
    assert page_answers()
    broker.start()
    consumer(broker, count=2, timeout=60)
    agent.wait_for_log(r"INFO: Websocket connection created successfully$", timeout=60, start=created + 1)
    # Commands flow again on the new link.
    conn = [c for c in broker.connections("consumer", topic=TOPIC) if c is not first and c.open][-1]
    message_id = broker.publish(TOPIC, '{"type":"marker:unknown"}')
    broker.wait_for(lambda: message_id in conn.acks, 60, "acknowledgement after the broker came back")
    assert page_answers() and agent.proc.poll() is None


def test_broker_stalling_after_the_upgrade_and_at_it(start_agent, cloud, broker):
    agent = start_agent()
    consumer(broker)
    created = agent.wait_for_log(CREATED, timeout=40)

    # Sockets that are opened but never read: the ping rule drops each, and the link is opened again.
    broker.set_stalled(True)
    lost = agent.wait_for_log(r"INFO: Maximum pings of 3 lost$", timeout=30, start=created)
    again = agent.wait_for_log(CREATED, timeout=30, start=lost)
    lost = agent.wait_for_log(r"INFO: Maximum pings of 3 lost$", timeout=30, start=again)
    assert page_answers()

    # Connections accepted whose upgrade is never answered: each attempt is given up at its bound
    # (a link opened just before is first lost by the ping rule): 16 s for the ping rule, the 2 s
    # pass wait and the upgrade's 30 s bound make 48 s, and a guard.
    broker.stall_upgrades = True
    given_up = agent.wait_for_log(r"ERROR: Could not create web socket connection: ", timeout=90, start=lost)
    assert page_answers()
    held = [u for u in broker.held_upgrades if u.path.startswith(CC_CONSUMER)][0]
    broker.wait_for(lambda: held.dropped_at, 10, "the first held upgrade given up")

    resumed = time.monotonic()
    broker.stall_upgrades = False
    broker.set_stalled(False)
    # An attempt held from before (up to its 30 s bound), the 2 s pass wait, and a guard.
    agent.wait_for_log(CREATED, timeout=60, start=given_up)
    conn = broker.wait_for(lambda: [c for c in broker.connections("consumer", topic=TOPIC)
                                    if c.open and c.opened_at > resumed], 30, "the new link")[-1]
    message_id = broker.publish(TOPIC, '{"type":"marker:unknown"}')
    broker.wait_for(lambda: message_id in conn.acks, 60, "acknowledgement after the stall")
    assert page_answers() and agent.proc.poll() is None


def test_broker_stalling_loses_no_program_log_line(start_agent, cloud, broker, clean_engine):
    grant_channels(cloud, broker, ["bs-a"])
    run_container(clean_engine, "bs-a", numbered("bs", 300, 0.2))
    agent = start_agent()
    wait_for_number(broker, "bs-a", "bs", 20, 90)
    broker.set_stalled(True)
    # The silent channel asks for its lines to be sent again, and is given up.
    asked = agent.wait_for_log(r"DEBUG: Instructed to re-position the logs for program_id bs-a$", timeout=30)
    agent.wait_for_log(r"DEBUG: Channel 'program-log-channel-bs-a' failed to respond after 3 pings\. Removing it\.$",
                       timeout=30, start=asked)
    assert page_answers()
    time.sleep(5)
    broker.set_stalled(False)
    # What went into the stalled sockets is sent again on the channel opened afterwards.
    wait_for_number(broker, "bs-a", "bs", 300, 150)
    got = numbers(broker, "bs-a", "bs")
    assert set(got) == set(range(1, 301)), sorted(set(range(1, 301)) - set(got))
    assert page_answers() and agent.proc.poll() is None


# -- faults of the device: file systems that fill up or turn read-only --

def run(*argv):
    subprocess.run(argv, check=True, capture_output=True, timeout=30)


@pytest.fixture
def mounts():
    """Mounts in the suite's own mount namespace (run_isolated.sh), undone at the end of the test."""
    if os.environ.get("VORNALT_E2E_ISOLATED") != "1":
        pytest.skip("needs the private mount namespace of run_isolated.sh")
    made = []

    class Mounts:
        def tmpfs(self, path, size):
            path.mkdir(parents=True, exist_ok=True)
            run("mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(path))
            made.append(path)

        def bind(self, source, path):
            run("mount", "--bind", str(source), str(path))
            made.append(path)

        def remount(self, path, options):
            # Turning read-only fails (busy) while the agent has a file there open for writing.
            for _ in range(100):
                if subprocess.run(["mount", "-o", f"remount,{options}", str(path)], capture_output=True,
                                  timeout=30).returncode == 0:
                    return
                time.sleep(0.05)
            run("mount", "-o", f"remount,{options}", str(path))

    yield Mounts()
    for path in reversed(made):
        subprocess.run(["umount", "-l", str(path)], capture_output=True, timeout=30)


def fill(path):
    """Writes `path` until its file system is full."""
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


def side_files(folder):
    """Files left beside the stored ones by an unfinished replacement."""
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


def test_programs_folder_full_then_read_only(start_agent, cloud, broker, clean_engine, mounts):
    programs = POSITIONS.parent
    mounts.tmpfs(programs, "64k")
    POSITIONS.mkdir()
    position = POSITIONS / "pf-a.json"
    grant_channels(cloud, broker, ["pf-a"])
    fill(programs / "filler")
    run_container(clean_engine, "pf-a", numbered("pf", 2000, 0.05))
    agent = start_agent()

    # Full: every line is still forwarded; only its position is not kept.
    wait_for_number(broker, "pf-a", "pf", 20, 90)
    agent.wait_for_log(r"DEBUG: Error saving log positions for program pf-a: .*No space left on device", timeout=10)
    assert not position.exists() and side_files(POSITIONS) == []
    assert page_answers()

    # Space again: the position follows the lines (the file is made empty first, then filled).
    (programs / "filler").unlink()
    broker.wait_for(lambda: position.exists() and json.loads(position.read_text())["last_position"], 20,
                    "the position once there is space")
    assert list(json.loads(position.read_text())["last_position"]) == ["pf-a"]

    # Read-only: lines still flow, the stored position stays whole and as it was.
    mounts.remount(programs, "ro")
    frozen = position.read_bytes()
    seen = max(numbers(broker, "pf-a", "pf"))
    wait_for_number(broker, "pf-a", "pf", seen + 20, 30)
    agent.wait_for_log(r"DEBUG: Error saving log positions for program pf-a: .*Read-only file system", timeout=10)
    assert position.read_bytes() == frozen and side_files(POSITIONS) == []
    assert page_answers()

    mounts.remount(programs, "rw")
    broker.wait_for(lambda: position.read_bytes() != frozen, 20, "the position moving on once writable")
    json.loads(position.read_text())
    got = numbers(broker, "pf-a", "pf")
    assert got == list(range(1, len(got) + 1)), "a line lost or repeated"
    assert agent.proc.poll() is None


def test_assets_folder_full_then_read_only(start_web_agent, workdir, make_image, mounts):
    assets = workdir / "assets-fs"
    mounts.tmpfs(assets, "1m")
    agent = start_web_agent(assets=assets)
    small = make_image("png", 40, 40)
    assert request(agent, "POST", "/device-assets/header-logo", small)[0] == 200
    manifest = (assets / "assets.json").read_bytes()

    def unchanged():
        assert (assets / "header-logo.png").read_bytes() == small
        assert (assets / "assets.json").read_bytes() == manifest
        assert upload_files(agent) == [] and side_files(assets) == []
        status, _, body = request(agent, "GET", "/device-assets/header-logo")
        assert status == 200 and body == small
        assert request(agent, "GET", "/")[0] == 200

    big = padded_png(make_image("png", 64, 64), 3 * 1024 * 1024)
    cases = [("full", "size=1m", b"No space left on device"), ("read-only", "size=8m,ro", b"Read-only file system")]
    for name, options, error in cases:
        mounts.remount(assets, options)
        before = len(agent.log())
        status, _, body = request(agent, "POST", "/device-assets/header-logo", big)
        assert (name, status) == (name, 500), body
        assert agent.wait_for_log("WARN: Header logo upload rejected: Io(")
        assert error.decode() in agent.log()[before:], (name, agent.log()[before:])
        unchanged()

    # Room and writable again: the same upload is stored.
    mounts.remount(assets, "rw,size=8m")
    status, _, body = request(agent, "POST", "/device-assets/header-logo", big)
    assert status == 200 and json.loads(body)["sha256"] == hashlib.sha256(big).hexdigest()
    assert (assets / "header-logo.png").read_bytes() == big and upload_files(agent) == []
    assert agent.proc.poll() is None


CONFIG = "# kept\nagent_id: agent-1\nagent_secret: secret-1\nhttp_port: 18523\n"


def test_configuration_made_read_only_while_running(start_agent, cloud, workdir, mounts):
    config_dir = workdir / "config"
    agent = start_agent(config=CONFIG)
    enrolled = agent.wait_for_log(r"INFO: Enrolled a new Noise identity for the terminal capability$", timeout=30)
    online = agent.wait_for_log(TO_ONLINE, timeout=30)
    assert "noise_public_key" in (config_dir / "default.yml").read_text()

    # The identity taken out by hand and the folder read-only, in one step (a read-only
    # copy mounted over it): each authentication makes a new identity it cannot keep, and
    # the agent stays online.
    staged = workdir / "config-staged"
    staged.mkdir()
    (staged / "default.yml").write_text(CONFIG)
    mounts.bind(staged, staged)
    mounts.remount(staged, "bind,ro")
    mounts.bind(staged, config_dir)
    failed = agent.wait_for_log(r"ERROR: Failed to persist Noise identity; will retry next authenticate$",
                                timeout=20, start=enrolled + 1)
    agent.wait_for_log(r"ERROR: Failed to persist Noise identity; will retry next authenticate$", timeout=20,
                       start=failed + 1)
    assert (config_dir / "default.yml").read_text() == CONFIG
    assert sorted(p.name for p in config_dir.iterdir()) == ["default.yml"]
    assert not [line for line in agent.log()[online + 1:] if "Transitioning" in line]
    assert page_answers()

    mounts.remount(config_dir, "bind,rw")
    agent.wait_for_log(r"INFO: Enrolled a new Noise identity for the terminal capability$", timeout=20,
                       start=failed + 1)
    text = (config_dir / "default.yml").read_text()
    assert "noise_private_key" in text and "agent_secret: secret-1" in text
    assert agent.proc.poll() is None and page_answers()


UNBUNDLE_FAILED = ("error", "Deployment failed. Could not perform un-bundle step successfully.")


def tree(folder):
    """Every file below `folder` with its content, by relative path."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_programs_folder_full_or_read_only_during_an_unpack(start_agent, cloud, broker, clean_engine,
                                                            docker_registry, ticker, mounts):
    mounts.tmpfs(PROGRAMS_DIR, "8m")
    grant_channels(cloud, broker, ["fu-a", "fu-new"])
    cloud.bundles["small.zip"] = zip_of({"hello.txt": "small one\n"})
    # Its first files fit in the room left, the last one not.
    big = io.BytesIO()
    with zipfile.ZipFile(big, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("hello.txt", "big one\n")
        z.writestr("lib/one.bin", os.urandom(256 * 1024))
        z.writestr("lib/two.bin", b"\0" * (3 << 20))
    cloud.bundles["big.zip"] = big.getvalue()
    agent, conn = online(start_agent, broker)

    deploy(broker, conn, user_manifest(cloud, docker_registry, "fu-a", "fu-0", "small.zip", "small"))
    assert statuses(cloud, "fu-0") == ["completed"], build_log(cloud, "fu-0")
    filler = PROGRAMS_DIR / "filler"

    def leave_a_mebibyte():
        st = os.statvfs(PROGRAMS_DIR)
        filler.write_bytes(b"\0" * (st.f_bavail * st.f_frsize - (1 << 20)))

    cases = [
        ("full", leave_a_mebibyte, filler.unlink, "No space left on device"),
        ("read-only", lambda: mounts.remount(PROGRAMS_DIR, "ro"), lambda: mounts.remount(PROGRAMS_DIR, "rw"),
         "Read-only file system"),
    ]
    for name, fault, mend, error in cases:
        installed = tree(PROGRAMS_DIR / "fu-a")
        running = inspect(clean_engine, "fu-a")["Id"]
        fault()
        builds = {program: f"fu-{name}-{program}" for program in ("fu-a", "fu-new")}
        for program, build in builds.items():
            mark = len(agent.log())
            deploy(broker, conn, user_manifest(cloud, docker_registry, program, build, "big.zip", "big"))
            assert (name, build_log(cloud, build)) == (name, [RECEIVED, PULLING, UNBUNDLE_FAILED])
            assert statuses(cloud, build) == ["failed"]
            agent.wait_for_log(rf"ERROR: Failed to [^:]*'{PROGRAMS_DIR}/[^']*': {error} \(os error \d+\)$",
                               timeout=5, start=mark)
            # Neither a part of the new bundle nor a folder it was unpacked in is left.
            assert tree(PROGRAMS_DIR / "fu-a") == installed, name
            assert not (PROGRAMS_DIR / "fu-new").exists(), name
            assert side_files(PROGRAMS_DIR) == [], name
        assert inspect(clean_engine, "fu-a")["Id"] == running
        assert inspect(clean_engine, "fu-a")["State"]["Status"] == "running"
        assert inspect(clean_engine, "fu-new") is None
        assert page_answers()

        # Room or writable again: the same deployment goes through.
        mend()
        deploy(broker, conn, user_manifest(cloud, docker_registry, "fu-a", builds["fu-a"], "big.zip", "big"))
        assert statuses(cloud, builds["fu-a"]) == ["failed", "completed"], (name, build_log(cloud, builds["fu-a"]))
        info = inspect(clean_engine, "fu-a")
        assert build_log(cloud, builds["fu-a"])[3:] == [
            RECEIVED, PULLING, STOPPING, ("info", f"Starting container {info['Id']} on device."), DONE]
        assert info["Id"] != running and info["State"]["Status"] == "running"
        assert sorted(tree(PROGRAMS_DIR / "fu-a")) == ["hello.txt", "lib/one.bin", "lib/two.bin"]
        assert (PROGRAMS_DIR / "fu-a" / "hello.txt").read_text() == "big one\n"
        assert side_files(PROGRAMS_DIR) == []
    assert agent.proc.poll() is None and page_answers()


# -- the engine restarted in the middle of a command --

def restart_engine(engine, down_for):
    engine_lab._kill(engine.state, "engine")
    time.sleep(down_for)
    engine_lab.start_engine(engine.state, engine.socket)


def test_engine_restarted_in_the_middle_of_a_stop(start_agent, cloud, broker, clean_engine):
    # A program that ignores SIGTERM: the engine's stop waits its grace period before the kill.
    clean_engine.podman("run", "-d", "--name", "ps-a", "--stop-timeout", "20", "--network", "host",
                        clean_engine.image, "sh", "-c", "trap '' TERM; while true; do sleep 1; done")
    agent, conn = online_link(start_agent, broker)
    start = len(agent.log())
    message_id = broker.publish(TOPIC, json.dumps({"type": "request:stop-program", "data": {"programId": "ps-a"}}))
    agent.wait_for_log(r"INFO: Container with name ps-a exists, stopping\.$", timeout=30, start=start)
    try:
        restart_engine(clean_engine, down_for=2)
    finally:
        if not (clean_engine.state / "engine.pid").exists():
            engine_lab.start_engine(clean_engine.state, clean_engine.socket)
    # The stop that was under way fails with the engine's going, and the command is done with.
    agent.wait_for_log(r"ERROR: Failed to stop program 'ps-a': Docker connection failed: ", timeout=60, start=start)
    broker.wait_for(lambda: message_id in conn.acks, 30, "acknowledgement of the interrupted stop")
    assert page_answers()

    # The restarted engine serves the next command.
    start = len(agent.log())
    command(broker, conn, {"type": "request:stop-program", "data": {"programId": "ps-a"}})
    agent.wait_for_log(r"INFO: (Stopped program 'ps-a'|Program 'ps-a' is already stopped)\.$", timeout=60,
                       start=start)
    assert agent.proc.poll() is None and page_answers()
