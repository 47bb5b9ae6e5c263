"""A granted program-log channel: opened on start-up, kept alive with pings, dropped after
three unanswered pings (asking the program's log tail to re-position on the second and
third), and opened again by the grant refresh."""
import json
import pathlib
import time

PROGRAM = "p-logs-1"
CHANNEL = f"program-log-channel-{PROGRAM}"
GRANTS_PATH = "/agent/authenticated/web-socket-channels"
POSITIONS = pathlib.Path("/tmp/vornalt-e2e/programs/log_positions") / f"{PROGRAM}.json"


def grant_channel(cloud, broker):
    url = f"{broker.base_url}/ws/v2/producer/persistent/vornalt/agents/{CHANNEL}?token=log-token"
    grants = [{"url": url, "channelName": CHANNEL,
               "channelType": {"type": "program-log-channel", "programId": PROGRAM}, "extra": True}]
    cloud.handlers[("GET", GRANTS_PATH)] = lambda r: (200, json.dumps(grants))
    broker.tokens[CHANNEL] = "log-token"


def test_program_log_channel_is_pinged_dropped_and_reopened(start_agent, cloud, broker):
    grant_channel(cloud, broker)
    agent = start_agent()

    first = broker.wait_for_connection("producer", CHANNEL, timeout=60)
    assert first.token == "log-token"
    request = cloud.wait_for("GET", GRANTS_PATH)[0]
    assert request.header("Agent-ID") == "agent-1"
    assert request.header("Agent-Secret") == "secret-1"
    assert request.header("Accept") == "application/json"

    # Answered pings keep the channel.
    broker.wait_for(lambda: first.pongs_sent >= 2, timeout=30, what="two answered pings")
    assert first.open
    assert not any("Instructed to re-position" in m for m in agent.messages())

    broker.set_answer_pings(False, topic=CHANNEL)
    mark = len(agent.log())
    removed = agent.wait_for_log(
        rf"DEBUG: Channel '{CHANNEL}' failed to respond after 3 pings\. Removing it\.$", timeout=60, start=mark)
    window = agent.log()[mark:removed]
    repositions = [l for l in window if l.endswith(f"DEBUG: Instructed to re-position the logs for program_id {PROGRAM}")]
    assert len(repositions) == 2, "\n".join(window)
    assert json.loads(POSITIONS.read_text())["refresh_tailing"] is True
    broker.wait_for(lambda: not first.open, timeout=30, what="the dropped socket closed")

    # The refresh opens the still-granted channel again.
    broker.set_answer_pings(True, topic=CHANNEL)
    second = broker.wait_for_connection("producer", CHANNEL, count=2, timeout=30)
    assert second is not first and second.open
    agent.wait_for_log(rf"INFO: New channel with name {CHANNEL} discovered\. Adding to managed list\.$",
                       timeout=30, start=removed)
    broker.wait_for(lambda: second.pongs_sent >= 1, timeout=30, what="a ping on the new socket")


def test_channel_manager_start_fails_without_grants(start_agent, cloud, broker):
    cloud.handlers[("GET", GRANTS_PATH)] = lambda r: (401, "not yours")
    agent = start_agent()
    agent.wait_for_log(r"ERROR: Get channel grants API call failed with status 401 Unauthorized: "
                       r"Response body: not yours$", timeout=60)
    agent.wait_for_log(r'ERROR: Failed to initialize channel manager: NoGrants\("Failed to retrieve channel grants '
                       r'during initialisation\. The API returned no data\."\)$', timeout=30)
    assert [c for c in broker.connections("producer") if c.topic.startswith("program-log-channel-")] == []
    # No refresh task runs after a failed start: the grants are not asked for again.
    time.sleep(7)
    assert len(cloud.received("GET", GRANTS_PATH)) == 1
