"""The command-and-control link against the stand-in broker: its URL, acknowledgements by
command type, bad frames, the keep-alive that drops a silent link and reconnects, and a
burst of commands that must not cost a healthy link."""
import base64
import json
import re
import time

TOPIC = "cc-agent-1"
CONSUMER_PATH = "/ws/v2/consumer/persistent/vornalt/agents/"


def consumer(broker, count=1, timeout=40):
    return broker.wait_for_connection("consumer", topic=TOPIC, count=count, timeout=timeout)


def wait_for_ack(broker, conn, message_id, timeout=60):
    broker.wait_for(lambda: message_id in conn.acks, timeout, f"acknowledgement of {message_id}")


def test_link_url_has_topic_fresh_subscription_and_query_in_order(start_agent, cloud, broker):
    cloud.grants["commandAndControlChannel"] = {"channel": TOPIC, "token": "tok+en/with=signs"}
    broker.tokens[TOPIC] = "tok+en/with=signs"
    agent = start_agent()
    conn = consumer(broker)
    assert conn.path == CONSUMER_PATH + TOPIC + "/" + conn.subscription
    assert re.fullmatch(r"[A-Za-z0-9]{10}", conn.subscription), conn.subscription
    raw_query = conn.request.raw_path.split("?", 1)[1]
    assert raw_query == "subscriptionType=Key_Shared&receiverQueueSize=50&token=tok%2Ben%2Fwith%3Dsigns"
    assert conn.params == [("subscriptionType", "Key_Shared"), ("receiverQueueSize", "50"),
                           ("token", "tok+en/with=signs")]
    agent.wait_for_log(r"INFO: Connecting to command and control channel cc-agent-1 at "
                       r"wss://127\.0\.0\.1:18444/ws/v2/consumer/persistent/vornalt/agents$")
    agent.wait_for_log(r"INFO: Websocket connection created successfully$")
    assert not [line for line in agent.log() if "tok+en" in line or "tok%2Ben" in line], "the token is logged"


def test_refused_connection_is_retried(start_agent, cloud, broker):
    broker.refuse_status = 503
    agent = start_agent()
    first = agent.wait_for_log(r"ERROR: Could not create web socket connection: .*503", timeout=40)
    agent.wait_for_log(r"ERROR: Could not create web socket connection: ", timeout=40, start=first + 1)
    broker.refuse_status = None
    consumer(broker)
    agent.wait_for_log(r"INFO: Websocket connection created successfully$")


def test_commands_are_acknowledged_by_type_after_handling(start_agent, cloud, broker):
    agent = start_agent()
    conn = consumer(broker)
    # (payload, acknowledged, log line that shows it was handled, or None)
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
        message_id = broker.publish(TOPIC, payload)
        # A later message that is acknowledged shows that this one has been handled.
        marker = broker.publish(TOPIC, '{"type":"marker:unknown"}')
        wait_for_ack(broker, conn, marker)
        if line:
            agent.wait_for_log(line, timeout=5, start=start)
        assert (message_id in conn.acks) == acked, (payload, conn.acks)
        if acked:
            assert conn.acks.index(message_id) < conn.acks.index(marker)
    # Every frame the agent sent is the exact acknowledgement text.
    for frame, message_id in zip(conn.frames, conn.acks):
        assert frame == '{"ack":true,"messageId":"' + message_id + '"}', frame


def test_bad_frames_are_neither_dispatched_nor_acknowledged(start_agent, cloud, broker):
    agent = start_agent()
    conn = consumer(broker)
    cases = [
        ("hello", r"INFO: Unable to decode JSON$"),
        ('{"id":"m1","data":"e30="}', r"INFO: Unable to decode JSON$"),
        ('{"messageId":"m2","payload":5}', r"INFO: Unable to decode JSON$"),
        ('{"messageId":"m3","messageId":"m4","payload":"e30="}', r"INFO: Unable to decode JSON$"),
        ('{"messageId":"m5","payload":"eyJ0eXBlIjoieCJ9"}', None),  # valid: acknowledged below
        ('{"messageId":"m6","payload":"eyJ0eXBlIjoieCJ9fQ"}', r"INFO: Error: Message envelope base64 decode error: "),
        ('{"messageId":"m7","payload":"/w=="}', r"INFO: Error: Could not convert decoded bytes to utf8: "),
    ]
    for frame, line in cases:
        start = len(agent.log())
        broker.send_text(conn, frame)
        if line:
            agent.wait_for_log(line, timeout=60, start=start)
    broker.send_binary(conn, b"\x00\x01")
    marker = broker.publish(TOPIC, '{"type":"marker:unknown"}')
    wait_for_ack(broker, conn, marker)
    assert conn.acks == ["m5", marker]
    assert "A malformed message arrived." not in agent.messages()
    assert len(broker.connections("consumer", TOPIC)) == 1, "a bad frame must not cost the link"


def test_silent_broker_loses_the_link_at_the_fourth_ping_and_reconnects(start_agent, cloud, broker):
    agent = start_agent()
    first = consumer(broker)
    # While pongs come back the link stays up through many pings.
    broker.wait_for(lambda: len(first.pings) >= 6, 90, "six answered pings")
    assert first.open and "Maximum pings of 3 lost" not in agent.messages()

    start = len(agent.log())
    broker.set_answer_pings(False)
    silent_from = len(first.pings)
    lost = agent.wait_for_log(r"INFO: Maximum pings of 3 lost$", timeout=60, start=start)
    broker.wait_for(lambda: not first.open, 10, "the first link closed")
    assert len(first.pings) - silent_from == 4, "dropped at the fourth unanswered ping"
    agent.wait_for_log(r"INFO: Reconnecting$", start=lost)
    broker.set_answer_pings(True)
    second = consumer(broker, count=2, timeout=60)
    assert second.subscription != first.subscription
    marker = broker.publish(TOPIC, '{"type":"marker:unknown"}')
    wait_for_ack(broker, second, marker)


def test_a_burst_of_commands_is_handled_in_order_without_losing_the_link(start_agent, cloud, broker):
    agent = start_agent()
    conn = consumer(broker)
    agent.wait_for_log(r"INFO: Websocket connection created successfully$")
    # The pongs to the pings sent meanwhile arrive behind the waiting commands.
    ids = [broker.publish(TOPIC, json.dumps({"type": f"burst:{i}"})) for i in range(20)]
    broker.wait_for(lambda: len(conn.acks) >= 20 or not conn.open, 240, "twenty acknowledgements or a lost link")
    assert "Maximum pings of 3 lost" not in agent.messages()
    assert conn.open and len(broker.connections("consumer", TOPIC)) == 1, "a backlog must not cost the link"
    assert conn.acks == ids
    assert agent.messages("ERROR").count("A message with an unsupported type arrived.") == 20


def deep_advise(levels):
    """A "deploy:advise" whose manifest holds an extra key `levels` objects deep."""
    extra = '{"k":' * levels + "null" + "}" * levels
    return ('{"type":"deploy:advise","data":{"deviceName":"dev","buildId":"b1","extra":' + extra +
            ',"program":{"id":"p1","name":"n","imageName":"i"},'
            '"accessibility":{"isVisibleOnDeviceAppScreen":true}}}')


def test_deep_extra_keys_are_read_and_too_deep_a_message_is_refused(start_agent, cloud, broker):
    agent = start_agent()
    conn = consumer(broker)
    # (payload, acknowledged, line that shows how it was read)
    cases = [
        (deep_advise(33), True, r"INFO: Parsing manifest as part of advisory to start deployment\.$"),
        (deep_advise(900), True, r"INFO: Parsing manifest as part of advisory to start deployment\.$"),
        (deep_advise(100_000), False, r"ERROR: A malformed message arrived\.$"),
    ]
    for payload, acked, line in cases:
        start = len(agent.log())
        message_id = broker.publish(TOPIC, payload)
        agent.wait_for_log(line, timeout=60, start=start)
        marker = broker.publish(TOPIC, '{"type":"marker:unknown"}')
        wait_for_ack(broker, conn, marker, timeout=120)
        assert (message_id in conn.acks) == acked, len(payload)
    assert agent.proc.poll() is None
    assert len(broker.connections("consumer", TOPIC)) == 1


def send_slowly(broker, conn, text):
    broker._call(conn.ws.send_str(text), timeout=120)


def test_a_message_over_the_bound_is_skipped_and_the_link_goes_on(start_agent, cloud, broker):
    agent = start_agent()
    conn = consumer(broker)
    agent.wait_for_log(r"INFO: Websocket connection created successfully$")
    big = ('{"type":"deploy:advise","data":{"deviceName":"' + "d" * (3 * 1024 * 1024) +
           '","buildId":"b1","program":{"id":"p1","name":"n","imageName":"i"},'
           '"accessibility":{"isVisibleOnDeviceAppScreen":true}}}')
    start = len(agent.log())
    big_id = "big-1"
    # Sent with a long bound: a frame of megabytes can take a while through TLS on a loaded machine.
    send_slowly(broker, conn, json.dumps({"messageId": big_id, "payload": base64.b64encode(big.encode()).decode()}))
    line = agent.wait_for_log(r"ERROR: A message of \d+ bytes is longer than the link's bound of 1048576 bytes "
                              r"and is skipped\.$", timeout=60, start=start)
    size = int(re.search(r"A message of (\d+) bytes", agent.log()[line]).group(1))
    assert size > 4 * 1024 * 1024, size  # the whole frame, Base64 and envelope included
    wait_for_ack(broker, conn, big_id)
    # A skipped frame whose id cannot be read is logged and not acknowledged.
    send_slowly(broker, conn, '{"payload":"' + "A" * (2 * 1024 * 1024) + '"}')
    agent.wait_for_log(r"ERROR: A message of \d+ bytes is longer than the link's bound", timeout=60, start=line + 1)
    # The next command is handled as usual, on the same link.
    start = len(agent.log())
    nxt = broker.publish(TOPIC, '{"type":"request:start-program"}')
    agent.wait_for_log(r"ERROR: Got an advisory to start a program but could not deserialize the request\.$",
                       timeout=60, start=start)
    wait_for_ack(broker, conn, nxt)
    assert conn.acks == [big_id, nxt]
    assert conn.open and len(broker.connections("consumer", TOPIC)) == 1, "a large message must not cost the link"
    assert "Could not send a ping" not in "\n".join(agent.messages())
