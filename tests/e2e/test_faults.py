"""Faults of the peers injected while the agent runs: it neither crashes nor hangs, keeps
answering its page, and is back to normal within its loops' periods once the fault ends."""
import json
import time
import urllib.request

from test_cc_link import TOPIC, consumer

TO_ONLINE = r"INFO: Transitioning from autonomous mode to online mode\.$"
TO_AUTONOMOUS = r"INFO: Transitioning from online mode to autonomous mode\.$"
AUTHENTICATE = ("POST", "/agent/authenticate")
PAGE = "http://127.0.0.1:18523/"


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
    stalled_from = time.monotonic()
    # The online check gives up on the silent cloud within its request bound.
    down = agent.wait_for_log(TO_AUTONOMOUS, timeout=60, start=up)
    assert time.monotonic() - stalled_from < 50
    assert page_answers()
    cloud.stall(*AUTHENTICATE, on=False)
    agent.wait_for_log(TO_ONLINE, timeout=60, start=down)
    assert page_answers() and agent.proc.poll() is None
    deadline = time.monotonic() + 60
    while not all(r.dropped_at for r in cloud.stalled_requests()) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert all(r.dropped_at for r in cloud.stalled_requests()), "a stalled request was never given up"


def test_broker_dropping_every_socket_and_coming_back(start_agent, cloud, broker):
    agent = start_agent()
    first = consumer(broker)
    created = agent.wait_for_log(r"INFO: Websocket connection created successfully$", timeout=40)
    broker.stop()
    assert page_answers()
    time.sleep(3)
    broker.start()
    consumer(broker, count=2, timeout=60)
    agent.wait_for_log(r"INFO: Websocket connection created successfully$", timeout=60, start=created + 1)
    # Commands flow again on the new link.
    conn = [c for c in broker.connections("consumer", topic=TOPIC) if c is not first and c.open][-1]
    message_id = broker.publish(TOPIC, '{"type":"marker:unknown"}')
    broker.wait_for(lambda: message_id in conn.acks, 60, "acknowledgement after the broker came back")
    assert page_answers() and agent.proc.poll() is None
