"""The command-and-control link against a broker consumer endpoint: its URL, acknowledgements
by command type, bad frames, and the keep-alive that drops a silent link and reconnects."""
import json
import re

from cc_fixtures import CONSUMER_PREFIX, query_pairs


def test_link_url_has_topic_fresh_subscription_and_query_in_order(start_agent, cloud, command_broker):
    cloud.grants["commandAndControlChannel"] = {"channel": "cc-agent-1", "token": "tok+en/with=signs"}
    agent = start_agent()
    conn = command_broker.wait_for_connection()
    assert conn.path.startswith(CONSUMER_PREFIX)
    topic, subscription = conn.topic_and_subscription
    assert topic == "cc-agent-1"
    assert re.fullmatch(r"[A-Za-z0-9]{10}", subscription), subscription
    assert conn.query == "subscriptionType=Key_Shared&receiverQueueSize=50&token=tok%2Ben%2Fwith%3Dsigns"
    assert query_pairs(conn.query) == [("subscriptionType", "Key_Shared"), ("receiverQueueSize", "50"),
                                       ("token", "tok+en/with=signs")]
    agent.wait_for_log(r"INFO: Connecting to command and control channel cc-agent-1 at "
                       r"wss://127\.0\.0\.1:18444/ws/v2/consumer/persistent/vornalt/agents$")
    agent.wait_for_log(r"INFO: Websocket connection created successfully$")
    assert not [line for line in agent.log() if "tok+en" in line or "tok%2Ben" in line], "the token is logged"


def test_commands_are_acknowledged_by_type_after_handling(start_agent, cloud, command_broker):
    agent = start_agent()
    command_broker.wait_for_connection()
    # (payload, acknowledged, log line that shows it was handled or None)
    cases = [
        ('{"type":"request:start-program"}', True,
         r"ERROR: Got an advisory to start a program but could not deserialize the request\.$"),
        ('{"type":"request:stop-program","data":{"programId":7}}', True,
         r"ERROR: Got an advisory to stop a program but could not deserialize the request\.$"),
        ('{"type":"request:stop-program","data":{"programId":"a","programId":"b"}}', True,
         r"ERROR: Got an advisory to stop a program but could not deserialize the request\.$"),
        ('{"type":"request:remove-program","data":null}', False,
         r"ERROR: Got an advisory to remove a docker program but could not deserialize the request\.$"),
        ('{"type":"Request:Start-Program"}', True, r"ERROR: A message with an unsupported type arrived\.$"),
        ('{"type":"no:such-type","data":{}}', True, r"ERROR: A message with an unsupported type arrived\.$"),
        ('{"type":7}', False, None),
        ('{"data":{}}', False, None),
        ("{}", False, None),
        ("not json at all", False, r"ERROR: A malformed message arrived\.$"),
    ]
    for payload, acked, line in cases:
        start = len(agent.log())
        message_id = command_broker.publish(payload)
        # A later message that is acknowledged shows that this one has been handled.
        marker = command_broker.publish('{"type":"marker:unknown"}')
        command_broker.wait_for_ack(marker)
        if line:
            agent.wait_for_log(line, timeout=5, start=start)
        acks = command_broker.current().acks()
        assert (message_id in acks) == acked, (payload, acks)
        if acked:
            assert acks.index(message_id) < acks.index(marker)
    # Every acknowledgement is the exact two-key text.
    for frame in command_broker.current().frames:
        assert list(frame) == ["ack", "messageId"] and frame["ack"] is True, frame


def test_bad_frames_are_neither_dispatched_nor_acknowledged(start_agent, cloud, command_broker):
    agent = start_agent()
    command_broker.wait_for_connection()
    cases = [
        ("frame not JSON", "hello", r"INFO: Unable to decode JSON$"),
        ("not an envelope", '{"id":"m1","data":"e30="}', r"INFO: Unable to decode JSON$"),
        ("numeric payload", '{"messageId":"m2","payload":5}', r"INFO: Unable to decode JSON$"),
        ("repeated message id", '{"messageId":"m3","messageId":"m4","payload":"e30="}', r"INFO: Unable to decode JSON$"),
        ("payload without padding", '{"messageId":"m5","payload":"eyJ0eXBlIjoieCJ9fQ"}',
         r"INFO: Error: Message envelope base64 decode error: "),
        ("payload not UTF-8", '{"messageId":"m6","payload":"/w=="}',
         r"INFO: Error: Could not convert decoded bytes to utf8: "),
    ]
    for name, frame, line in cases:
        start = len(agent.log())
        command_broker.publish_raw(frame)
        agent.wait_for_log(line, timeout=60, start=start)
    marker = command_broker.publish('{"type":"marker:unknown"}')
    command_broker.wait_for_ack(marker)
    assert command_broker.current().acks() == [marker]
    assert "A malformed message arrived." not in agent.messages()
    assert len(command_broker.connections) == 1, "a bad frame must not cost the link"


def test_silent_broker_loses_the_link_at_the_fourth_ping_and_reconnects(start_agent, cloud, command_broker):
    agent = start_agent()
    first = command_broker.wait_for_connection()
    # A link whose pings are answered stays up through several pings.
    deadline_pings = 3
    agent.wait_for_log(r"INFO: Websocket connection created successfully$")
    import time
    deadline = time.monotonic() + 60
    while first.pings < deadline_pings + 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert first.pings >= deadline_pings + 2 and first.open
    assert "Maximum pings of 3 lost" not in agent.messages()

    command_broker.answer_pings = False
    pings_before = first.pings
    lost = agent.wait_for_log(r"INFO: Maximum pings of 3 lost$", timeout=60)
    second = command_broker.wait_for_connection(count=2, timeout=60)
    assert first.pings - pings_before >= 4
    agent.wait_for_log(r"INFO: Reconnecting$", start=lost)
    assert second.topic_and_subscription[0] == "cc-agent-1"
    assert second.topic_and_subscription[1] != first.topic_and_subscription[1]
    # The new link works.
    command_broker.answer_pings = True
    marker = command_broker.publish('{"type":"marker:unknown"}')
    assert command_broker.wait_for_ack(marker) is second
