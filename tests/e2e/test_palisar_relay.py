"""The Palisar relay end to end: requests published by the cloud on the stand-in broker are
made to a real local web application and answered on the producer socket."""
import base64
import json
import pathlib
import socket
import threading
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

    # Content-Length in two spellings: the application sees at most one, the body's own
    # (none for a GET without a body), and answers at once instead of waiting for bytes.
    spelled = relay.relay(request_message(path="/echo", headers={"Content-Length": "5", "content-length": "100"}))
    assert spelled["status"] == 200
    lengths = [v for n, v in json.loads(body_of(spelled))["headers"] if n.lower() == "content-length"]
    assert lengths in ([], ["0"]), lengths


def test_failure_answers(start_agent, cloud, broker, relay, app):
    agent = start_agent()
    relay.producer()

    refused = relay.relay(request_message(path="/", forward_url="http://127.0.0.1:1"))
    assert failure(refused, 502), refused
    agent.wait_for_log(rf"ERROR: Palisar tunnel: forward failed for {refused['request_id']}: ")

    # A request the HTTP client cannot send as given is still answered, once.
    trace = relay.relay(request_message(method="TRACE", path="/echo", body=b"x"))
    assert failure(trace, 502), trace
    agent.wait_for_log(rf"ERROR: Palisar tunnel: forward failed for {trace['request_id']}: .*invalid request body$")
    assert answers_to(broker, trace["request_id"]) == 1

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


def answers_to(broker, request_id):
    """How many producer messages carry this request id as their context."""
    count = 0
    for conn in broker.connections("producer"):
        with broker.lock:
            count += sum(1 for m in conn.messages if m["raw"]["context"] == request_id)
    return count


def test_a_fast_request_beside_eight_slow_ones_is_answered(start_agent, cloud, broker, relay, app):
    start_agent()
    relay.producer()
    slow = [relay.send(request_message(path="/hang"))[0] for _ in range(8)]
    wait_until(lambda: len(app.served("/hang")) == 8, 30, "eight requests held by the application")
    fast = relay.relay(request_message(path="/echo"))
    assert fast["status"] == 200
    answered = relay.responses()
    assert not any(i in answered for i in slow), "the slow requests are still held by the application"


class SilentApp:
    """Accepts connections on 127.0.0.1 and never reads from them."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.accepted = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.listener.close()
        for conn in self.accepted:
            conn.close()


def rss_bytes(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


MIB = 1 << 20
# What the forwarders may hold of the requests they make.
FORWARDED_REQUEST_BYTES = 128 * MIB
# Besides it: the relay loop holds one request waiting for room (at most the largest
# message, 64 MiB), and the consumer socket its largest message three times over (in
# its read buffer, waiting for the loop, and read while that one waits).
CONSUMER_SIDE_BYTES = 64 * MIB + 3 * 64 * MIB


def test_large_bodies_to_a_silent_application_stay_within_the_bound(start_agent, cloud, broker, relay, app):
    agent = start_agent(level="info")
    relay.producer()
    relay.consumer()
    silent = SilentApp()
    try:
        wait_until(lambda: rss_bytes(agent.proc.pid) > 0, 10, "the agent's memory")
        time.sleep(1)
        baseline = rss_bytes(agent.proc.pid)
        body = base64.b64encode(bytes(36_000_000)).decode()
        ids = [f"big-{i}" for i in range(12)]
        messages = (json.dumps(request_message(method="POST", path="/upload", body=body, forward_url=silent.url,
                                               request_id=i)).encode() for i in ids)
        broker.publish_all(REQUEST_TOPIC, messages)
        wait_until(lambda: len(silent.accepted) >= 1, 60, "the first forwarder reached the application")
        # Sampled while the broker goes on publishing and the forwarders wait on the application.
        peak, deadline = 0, time.monotonic() + 20
        while time.monotonic() < deadline:
            peak = max(peak, rss_bytes(agent.proc.pid))
            time.sleep(0.05)
        held = peak - baseline
        print(f"baseline {baseline / MIB:.0f} MiB, held {held / MIB:.0f} MiB, {len(silent.accepted)} forwarded")
        assert 1 <= len(silent.accepted) < len(ids)
        assert held <= FORWARDED_REQUEST_BYTES + CONSUMER_SIDE_BYTES, held / MIB
    finally:
        silent.close()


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
    # The frame's code and reason (the stand-in's close frame does not always carry the code asked for).
    agent.wait_for_log(r'WARN: Palisar tunnel: producer received Close frame: Some\(CloseFrame \{ code: \d+, reason: "" \}\)$')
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
