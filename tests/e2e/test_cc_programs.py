"""Program control and the program-state report against the real engine: start, stop and
remove requests sent through the broker act on real containers, the report that the
cloud receives pairs its program list with the containers on the device, and a cloud
that never answers the program list holds the agent only for a bounded time."""
import json
import time
import urllib.request

import pytest

TOPIC = "cc-agent-1"
REPORT = "/agent/authenticated/programs/report-status"
PROGRAMS = "/agent/authenticated/programs"
REJECTED = "KVT-E10011 - Cannot notify the server of the local system state.. "


def container_state(engine, name):
    run = engine.podman("inspect", "--format", "{{.State.Status}}", name, check=False)
    return run.stdout.strip() if run.returncode == 0 else None


def create_container(engine, name, running=False):
    args = ["run", "-d"] if running else ["create"]
    engine.podman(*args, "--name", name, "--network", "host", engine.image, "sleep", "600")


def online_link(start_agent, broker):
    agent = start_agent()
    conn = broker.wait_for_connection("consumer", topic=TOPIC, timeout=40)
    return agent, conn


def command(broker, conn, payload, acked=True):
    """Publishes one command and waits until it has been handled: its own acknowledgement,
    or that of a marker sent after it when the command is never acknowledged."""
    message_id = broker.publish(TOPIC, json.dumps(payload))
    waited = message_id
    if not acked:
        waited = broker.publish(TOPIC, '{"type":"marker:unknown"}')
    broker.wait_for(lambda: waited in conn.acks, 90, f"acknowledgement of {payload}")
    assert (message_id in conn.acks) == acked
    return message_id


def test_start_stop_and_remove_act_on_real_containers(start_agent, cloud, broker, clean_engine):
    create_container(clean_engine, "p1")
    agent, conn = online_link(start_agent, broker)
    steps = [
        ("request:start-program", "p1", True, r"INFO: Started program 'p1'\.$", "running"),
        ("request:start-program", "p1", True, r"INFO: Program 'p1' is already running\.$", "running"),
        ("request:stop-program", "p1", True, r"INFO: Stopped program 'p1'\.$", "exited"),
        ("request:stop-program", "p1", True, r"INFO: Program 'p1' is already stopped\.$", "exited"),
        ("request:start-program", "ghost", True, r"ERROR: Cannot start program 'ghost': container not found\.$", None),
        ("request:stop-program", "ghost", True, r"ERROR: Cannot stop program 'ghost': container not found\.$", None),
        ("request:remove-program", "p1", False, r"INFO: Successfully removed container p1\.$", None),
    ]
    for kind, program, acked, line, state in steps:
        start = len(agent.log())
        command(broker, conn, {"type": kind, "data": {"programId": program, "extra": 1}}, acked=acked)
        agent.wait_for_log(line, timeout=5, start=start)
        if kind != "request:remove-program":
            agent.wait_for_log(r"INFO: Attempting to (start|stop) program '" + program + r"'\.$", timeout=5, start=start)
        if program == "p1":
            assert container_state(clean_engine, "p1") == state, (kind, state)


def test_state_report_pairs_the_cloud_list_with_local_containers(start_agent, cloud, broker, clean_engine):
    create_container(clean_engine, "p-run", running=True)
    create_container(clean_engine, "stranger", running=True)
    cloud.programs = [{"id": "p-run", "name": "Runner"}, {"id": "p-none", "name": "Never deployed"}]
    cloud.handlers[("POST", REPORT)] = lambda r: (200, "")
    start_agent()
    reports = cloud.wait_for("POST", REPORT, count=3, timeout=60)
    before = time.time()
    for report in reports:
        assert [n for n, _ in report.headers if n in ("Content-Type", "Accept", "Agent-Id", "Agent-Secret")] == \
            ["Content-Type", "Accept", "Agent-Id", "Agent-Secret"]
        assert report.header("Agent-Id") == "agent-1" and report.header("Agent-Secret") == "secret-1"
        assert report.header("Content-Type") == "application/json"
        body = report.body.decode()
        assert body == json.dumps(json.loads(body), separators=(",", ":")), "compact JSON"
        programs = json.loads(body)["programs"]
        assert [list(p) for p in programs] == [["id", "name", "state", "createdAt"]] * 2
        run, none = programs
        assert (run["id"], run["name"], run["state"]) == ("p-run", "Runner", "running")
        assert isinstance(run["createdAt"], int) and before - 3600 < run["createdAt"] <= before + 60
        assert none == {"id": "p-none", "name": "Never deployed", "state": "not-deployed", "createdAt": None}


@pytest.mark.parametrize("status,body", [(204, ""), (500, "cloud says no")], ids=["204", "500"])
def test_rejected_report_is_logged(start_agent, cloud, clean_engine, status, body):
    cloud.programs = [{"id": "p1", "name": "P1"}]
    cloud.handlers[("POST", REPORT)] = lambda r: (status, body)
    agent = start_agent()
    cloud.wait_for("POST", REPORT, count=1, timeout=60)
    line = "ERROR: " + REJECTED + body
    agent.wait_for_log("^.*" + line.replace(".", r"\.") + "$", timeout=30)


def test_no_report_while_autonomous_or_for_an_empty_list(start_agent, cloud, clean_engine):
    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (401, '{"message":"Not allowed"}')
    cloud.programs = [{"id": "p1", "name": "P1"}]
    cloud.handlers[("POST", REPORT)] = lambda r: (200, "")
    agent = start_agent()
    # Three failed online checks span more than two report periods.
    cloud.wait_for("POST", "/agent/authenticate", count=4, timeout=60)
    assert not cloud.received("POST", REPORT) and not cloud.received("GET", "/agent/authenticated/programs")

    cloud.programs = []
    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (200, json.dumps(cloud.grants))
    agent.wait_for_log(r"INFO: Transitioning from autonomous mode to online mode\.$", timeout=30)
    cloud.wait_for("GET", "/agent/authenticated/programs", count=3, timeout=60)
    assert not cloud.received("POST", REPORT)


def test_program_overview_command_reports_before_it_is_acknowledged(start_agent, cloud, broker, clean_engine):
    cloud.programs = [{"id": "p1", "name": "P1"}]
    cloud.handlers[("POST", REPORT)] = lambda r: (200, "")
    agent, conn = online_link(start_agent, broker)
    published = time.monotonic()
    message_id = command(broker, conn, {"type": "request:program-overview"})
    acked = time.monotonic()
    assert [r for r in cloud.received("POST", REPORT) if published <= r.time <= acked]
    assert message_id in conn.acks


def get_state(port=18523, timeout=60):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/state", timeout=timeout) as answer:
        return answer.status, answer.read()


def test_a_stalled_program_list_holds_the_agent_only_for_a_bounded_time(start_agent, cloud, broker, clean_engine):
    cloud.programs = [{"id": "p1", "name": "P1"}]
    cloud.handlers[("POST", REPORT)] = lambda r: (200, "")
    agent, conn = online_link(start_agent, broker)
    agent.wait_for_log(r"INFO: Websocket connection created successfully$")
    cloud.stall("GET", PROGRAMS)
    published = time.monotonic()
    message_id = broker.publish(TOPIC, '{"type":"request:program-overview"}')
    # The agent gives up on the unanswered list, and the command is still handled to its end.
    broker.wait_for(lambda: message_id in conn.acks, 90, "acknowledgement of the overview")
    acked = time.monotonic()
    agent.wait_for_log(r"ERROR: Could not get remote state, so didn't check local program state\.$", timeout=5)
    # It was the agent that gave up: the connection of the unanswered request is closed.
    broker.wait_for(lambda: [r for r in cloud.stalled_requests() if r.time >= published and r.dropped_at], 10,
                    "the overview's unanswered request closed by the agent")

    # The next passes go on: the online check, the link, /state and the reporter.
    cloud.stall("GET", PROGRAMS, on=False)
    cloud.wait_for("POST", "/agent/authenticate", count=len(cloud.received("POST", "/agent/authenticate")) + 2,
                   timeout=30)
    assert get_state() == (200, b'{"state":"online"}')
    broker.wait_for(lambda: [r for r in cloud.received("POST", REPORT) if r.time > acked], 60, "a later report")
    marker = command(broker, conn, {"type": "marker:unknown"})
    assert conn.acks == [message_id, marker]
    assert conn.open and len(broker.connections("consumer", TOPIC)) == 1, "the stall must not cost the link"
    # Every unanswered request is given up by the agent, none is left open.
    broker.wait_for(lambda: all(r.dropped_at for r in cloud.stalled_requests()), 60, "stalled requests dropped")
