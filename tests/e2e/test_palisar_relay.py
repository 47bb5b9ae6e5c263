"""The Palisar relay end to end: requests published by the cloud on the stand-in broker are
made to a real local web application and answered on the producer socket."""
import json
import time

import pytest

from palisar_support import (APP_PORT, REQUEST_TOPIC, LocalApp, Relay, body_of, request_message, wait_until)

CONSUMER_PATH = "/ws/v2/consumer/persistent/vornalt/agents/"
PRODUCER_PATH = "/ws/v2/producer/persistent/vornalt/agents/palisar-upstream"
LARGEST_BODY = 31457280 // 4 * 3 // 4 * 3


@pytest.fixture
def app():
    local = LocalApp()
    local.start()
    yield local
    local.stop()


@pytest.fixture
def relay(broker):
    return Relay(broker)


def failure(answer, status):
    return answer["status"] == status and answer["headers"] == {} and answer["body"] is None \
        and "header_pairs" not in answer


def test_sockets_urls_and_acknowledgement(start_agent, cloud, broker, relay, app):
    broker.tokens[REQUEST_TOPIC] = "pal-consumer"
    broker.tokens["palisar-upstream"] = "pal-producer"
    agent = start_agent()
    consumer = relay.consumer()
    producer = relay.producer()
    assert consumer.path == CONSUMER_PATH + REQUEST_TOPIC + "/agent-agent-1"
    assert consumer.query == "token=pal-consumer&subscriptionType=Failover"
    assert producer.path == PRODUCER_PATH and producer.query == "token=pal-producer"
    agent.wait_for_log(r"INFO: Palisar tunnel starting for agent_id=agent-1$")
    agent.wait_for_log(r"INFO: Palisar tunnel connecting consumer=palisar-requests-agent-1 producer=palisar-upstream$")
    agent.wait_for_log(r"INFO: Palisar tunnel connected$")

    request_id, message_id = relay.send(request_message(path="/echo"))
    answer = relay.wait_response(request_id)
    assert consumer.acks == [message_id]
    assert json.loads(consumer.frames[0]) == {"messageId": message_id} and " " not in consumer.frames[0]
    _, raw = relay.responses()[request_id]
    assert list(raw) == ["payload", "context"] and raw["context"] == request_id
    assert answer["status"] == 200
    agent.wait_for_log(rf"INFO: Palisar tunnel: response sent for {request_id} \(\d+ bytes\)$")
    # The broker's receipt is only logged.
    agent.wait_for_log(r'DEBUG: Palisar tunnel: producer ack receipt: \{"result": "ok"')


def test_relayed_answers(start_agent, cloud, broker, relay, app):
    start_agent()
    relay.producer()

    echo = relay.relay(request_message(method="post", path="/echo?q=1&r=%20",
                                       headers={"Host": "cloud.example", "Connection": "keep-alive",
                                                "X-Custom": "yes", "Content-Type": "text/plain"},
                                       body=b"\x00binary\xffbody"))
    assert echo["status"] == 200
    seen = json.loads(body_of(echo))
    assert seen["method"] == "POST" and seen["path"] == "/echo?q=1&r=%20"
    names = {n.lower(): v for n, v in seen["headers"]}
    assert names["x-custom"] == "yes" and names["host"] == f"127.0.0.1:{APP_PORT}"
    assert "connection" not in names or names["connection"] != "keep-alive"
    assert seen["body"] == "AGJpbmFyef9ib2R5"
    assert echo["headers"]["x-app"] == "echo" and echo["headers"]["content-type"].startswith("application/json")

    cookies = relay.relay(request_message(path="/cookies"))
    assert cookies["status"] == 200
    assert cookies["headers"]["set-cookie"] == "b=2; Path=/"
    assert [p for p in cookies["header_pairs"] if p[0] == "set-cookie"] == [["set-cookie", "a=1; Path=/"],
                                                                           ["set-cookie", "b=2; Path=/"]]
    assert all(name == name.lower() for name, _ in cookies["header_pairs"])

    binary = relay.relay(request_message(path="/binary"))
    assert binary["status"] == 200 and body_of(binary) == bytes(range(256))

    head = relay.relay(request_message(method="HEAD", path="/binary"))
    assert head["status"] == 200 and head["body"] is None and head["headers"]["content-length"] == "256"

    moved = relay.relay(request_message(path="/redirect"))
    assert moved["status"] == 302 and moved["headers"]["location"] == "/echo"
    assert [r["path"] for r in app.served() if r["path"].startswith("/echo")] == ["/echo?q=1&r=%20"], \
        "the redirect was followed"

    teapot = relay.relay(request_message(path="/status/418"))
    assert teapot["status"] == 418 and body_of(teapot) == b"status body"


def test_failure_answers(start_agent, cloud, broker, relay, app):
    agent = start_agent()
    relay.producer()

    refused = relay.relay(request_message(path="/", forward_url="http://127.0.0.1:1"))
    assert failure(refused, 502), refused
    agent.wait_for_log(rf"ERROR: Palisar tunnel: forward failed for {refused['request_id']}: ")

    bad_method = relay.relay(request_message(method="GE T", path="/echo"))
    assert failure(bad_method, 400), bad_method

    bad_body = relay.relay(request_message(method="POST", path="/echo", body="aGk"))
    assert failure(bad_body, 400), bad_body
    agent.wait_for_log(rf"WARN: Palisar tunnel: bad body encoding for {bad_body['request_id']}: Invalid input length 3\.$")
    assert app.served("/echo") == []

    mark = len(agent.log())
    big = relay.relay(request_message(path="/big"), timeout=60)
    assert failure(big, 502), big
    agent.wait_for_log(rf"ERROR: Palisar tunnel: failed to read response body for {big['request_id']}: "
                       rf"response body larger than {LARGEST_BODY} bytes$", start=mark)
    # Reading stopped near the limit: the application was not drained to its 64 MiB.
    time.sleep(1)
    assert app.big_size < 2 * LARGEST_BODY


def test_bad_relay_messages_are_logged_and_the_relay_goes_on(start_agent, cloud, broker, relay, app):
    agent = start_agent()
    consumer = relay.consumer()
    relay.producer()
    bad = [
        ("not JSON", "this is not json", r"syntax error at offset 0"),
        ("payload not Base64", json.dumps({"messageId": "m-b64", "payload": "a*=="}), r"Invalid symbol 42, offset 1\."),
        ("payload not a message", None, r"missing field `type`"),
    ]
    for name, text, error in bad:
        mark = len(agent.log())
        if text is None:
            relay.broker.publish(REQUEST_TOPIC, json.dumps({"request_id": "x"}), message_id="m-shape")
        else:
            broker.send_text(consumer, text)
        agent.wait_for_log(rf"WARN: Palisar tunnel: failed to unwrap message: {error}$", start=mark)
    # A response variant is acknowledged and dropped.
    response_id = relay.broker.publish(REQUEST_TOPIC, json.dumps(
        {"type": "response", "request_id": "back", "status": 200, "headers": {}}))
    answer = relay.relay(request_message(path="/binary"))
    assert answer["status"] == 200
    assert consumer.acks[0] == response_id and len(consumer.acks) == 2
    assert "back" not in relay.responses()
    assert consumer.open and len(broker.connections("consumer", REQUEST_TOPIC)) == 1


def test_64_in_flight_and_a_silent_application(start_agent, cloud, broker, relay, app):
    start_agent()
    relay.producer()
    hung_id, _ = relay.send(request_message(path="/hang"))
    wait_until(lambda: app.served("/hang"), 30, "the hanging request reached the application")
    started = time.monotonic()
    ids = [relay.send(request_message(path=f"/slow?s=1&n={i}"))[0] for i in range(64)]
    wait_until(lambda: all(i in relay.responses() for i in ids), 60, "64 answers")
    elapsed = time.monotonic() - started
    answers = relay.responses()
    assert sorted(body_of(answers[i][0]).decode() for i in ids) == sorted(str(i) for i in range(64))
    # Made at the same time: one second each, nowhere near 64 in a row.
    assert elapsed < 30, elapsed
    assert hung_id not in answers


def test_consumer_closed_by_the_broker_reconnects_after_the_backoff(start_agent, cloud, broker, relay, app):
    agent = start_agent()
    first = relay.consumer()
    relay.producer()
    broker.close_socket(first)
    closed = agent.wait_for_log(r"INFO: Palisar tunnel: consumer closed$")
    agent.wait_for_log(r"INFO: Palisar tunnel disconnected, reconnecting in 1s\.\.\.$", start=closed)
    second = relay.consumer(count=2)
    assert second.opened_at - first.closed_at >= 0.9
    assert relay.relay(request_message(path="/binary"))["status"] == 200


def test_producer_lost_reconnects(start_agent, cloud, broker, relay, app):
    agent = start_agent()
    relay.consumer()
    producer = relay.producer()
    broker.close_socket(producer, code=1011)
    agent.wait_for_log(r"WARN: Palisar tunnel: producer received Close frame: ")
    agent.wait_for_log(r"ERROR: Palisar tunnel: producer connection lost, reconnecting$")
    agent.wait_for_log(r"INFO: Palisar tunnel disconnected, reconnecting in 1s\.\.\.$")
    relay.producer(count=2)
    relay.consumer(count=2)
    assert relay.relay(request_message(path="/binary"))["status"] == 200


def test_autonomous_waits_and_refused_consumer_backs_off(start_agent, cloud, broker, relay, app):
    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (401, '{"message":"no"}')
    agent = start_agent()
    first = agent.wait_for_log(r"DEBUG: Palisar tunnel: autonomous mode, waiting\.\.\.$")
    time.sleep(6)
    # A look at the mode every 5 s: at most three lines by now, and a second one comes (on a
    # loaded machine perhaps only after the sleep: the 5 s wait and a guard).
    waits = [m for m in agent.messages("DEBUG") if m == "Palisar tunnel: autonomous mode, waiting..."]
    assert len(waits) <= 3, waits
    agent.wait_for_log(r"DEBUG: Palisar tunnel: autonomous mode, waiting\.\.\.$", timeout=20, start=first + 1)
    assert broker.connections("consumer", REQUEST_TOPIC) == []

    grants = json.dumps(cloud.grants)
    broker.refuse_status = 503
    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (200, grants)
    failed = agent.wait_for_log(r"ERROR: Palisar tunnel: consumer connect failed: .*503", timeout=60)
    again = agent.wait_for_log(r"ERROR: Palisar tunnel: consumer connect failed: ", timeout=30, start=failed + 1)
    agent.wait_for_log(r"ERROR: Palisar tunnel: consumer connect failed: ", timeout=30, start=again + 1)
    broker.refuse_status = None
    relay.consumer(timeout=60)
    assert relay.relay(request_message(path="/binary"))["status"] == 200
