"""The terminal tunnel through the stand-in broker: a browser-side peer (an independent
Noise NK initiator and capability tokens signed as the cloud signs them) runs a shell
session; refused tokens, bad consumer messages, teardowns and reconnects, gateways."""
import base64
import pathlib
import struct
import sys
import time

from dissononce.dh.x25519.x25519 import X25519DH

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import terminal_browser as tb  # noqa: E402

AGENT_ID = "agent-1"
SECRET = "secret-1"
LABEL = "vornalt-cap-v1-hkd"
REQUESTS = "terminal-requests-" + AGENT_ID
RESPONSES = "terminal-responses-" + AGENT_ID
CONSUMER_BASE = "/ws/v2/consumer/persistent/vornalt/agents/"
PRODUCER_BASE = "/ws/v2/producer/persistent/vornalt/agents/"


def agent_config():
    """A configuration with a Noise identity the test knows."""
    pair = X25519DH().generate_keypair()
    config = (f"agent_id: {AGENT_ID}\nagent_secret: {SECRET}\nhttp_port: 18523\n"
              f"noise_private_key: {pair.private.data.hex()}\nnoise_public_key: {pair.public.data.hex()}\n")
    return config, pair.public.data


def grant(cloud, **extra):
    cloud.grants["terminalTunnel"] = {"requestsToken": "rq-token", "responsesToken": "rs-token", **extra}


class Peer:
    """The browser side, speaking through the broker's two topics."""

    def __init__(self, broker, agent_public, consumer_topic=REQUESTS, producer_topic=RESPONSES):
        self.broker = broker
        self.consumer = broker.wait_for_connection("consumer", topic=consumer_topic)
        self.producer = broker.wait_for_connection("producer", topic=producer_topic)
        self.topic = consumer_topic
        self.browser = tb.Browser(agent_public)
        self.seen = 0
        self.output = b""

    def send(self, env):
        return self.broker.publish(self.topic, env)

    def receive(self, timeout=20):
        self.broker.wait_for(lambda: len(self.producer.messages) > self.seen, timeout, "an outbound envelope")
        env = self.producer.messages[self.seen]["payload"]
        self.seen += 1
        return env

    def handshake(self):
        self.send(self.browser.hello())
        self.browser.answer(self.receive())

    def control(self):
        """The next non-data frame; data frames go to `output`."""
        while True:
            kind, more, sid, payload = self.browser.open(self.receive())
            if kind == tb.DATA:
                self.output += payload
                continue
            return kind, sid, payload

    def output_until(self, needle, timeout=20):
        deadline = time.monotonic() + timeout
        while needle not in self.output:
            assert time.monotonic() < deadline, (needle, self.output)
            kind, more, sid, payload = self.browser.open(self.receive())
            assert kind == tb.DATA, kind
            self.output += payload

    def open_session(self, sid, token, cols=80, rows=24):
        self.send(self.browser.frame(tb.OPEN, sid, struct.pack(">HHH", cols, rows, len(token)) + token))
        return self.control()


def start(start_agent, cloud, **grant_extra):
    grant(cloud, **grant_extra)
    config, public = agent_config()
    return start_agent(config=config), public


def test_shell_session_through_the_broker(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    assert peer.consumer.path == CONSUMER_BASE + REQUESTS + "/terminal-agent-" + REQUESTS
    assert peer.consumer.query == "subscriptionType=Key_Shared&receiverQueueSize=100&token=rq-token"
    assert peer.producer.path == PRODUCER_BASE + RESPONSES
    assert peer.producer.query == "token=rs-token"
    agent.wait_for_log(r"INFO: Terminal tunnel gateways: consume=wss://127\.0\.0\.1:18444/ws/v2/consumer/persistent/"
                       r"vornalt/agents produce=wss://127\.0\.0\.1:18444/ws/v2/producer/persistent/vornalt/agents "
                       r"\(from_grant=false, channels_from_grant=false\)$")
    agent.wait_for_log(rf"INFO: Terminal tunnel connected \({REQUESTS} / {RESPONSES}\)$")

    first_id = peer.send(peer.browser.hello())
    peer.browser.answer(peer.receive())
    broker.wait_for(lambda: first_id in peer.consumer.acks, 20, "the acknowledgement")
    ack = [f for f in peer.consumer.frames if first_id in f][0]
    assert ack == '{"messageId":"%s","ack":true}' % first_id
    agent.wait_for_log(r"INFO: Terminal: received first inbound frame \(\d+ bytes\) — browser→agent path live$")
    agent.wait_for_log(r"INFO: Terminal: sent first outbound frame \(\d+ bytes\) — agent→browser path live$")

    sid = b"e2e-session"
    token = tb.capability_token(SECRET, LABEL, sid, "jti-e2e-1")
    assert peer.open_session(sid, token) == (tb.OPEN_ACK, sid, b"\x00")
    peer.send(peer.browser.frame(tb.DATA, sid, b"echo TT$((20+22))\n"))
    peer.output_until(b"TT42")
    peer.send(peer.browser.frame(tb.RESIZE, sid, struct.pack(">HH", 132, 43)))
    peer.send(peer.browser.frame(tb.DATA, sid, b"stty size; echo S$((1+1))\n"))
    peer.output_until(b"S2")
    assert b"43 132" in peer.output
    peer.send(peer.browser.frame(tb.DATA, sid, b"exit\n"))
    assert peer.control() == (tb.CLOSE, sid, b"")
    # The first-frame notices come once per connection.
    assert len([m for m in agent.log() if "Terminal: received first inbound frame" in m]) == 1
    assert len([m for m in agent.log() if "Terminal: sent first outbound frame" in m]) == 1


def test_wrong_expired_and_replayed_tokens_are_refused(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    peer.handshake()
    cases = [
        ("wrong secret", b"s-wrong", tb.capability_token("not-the-secret", LABEL, b"s-wrong", "j1")),
        ("expired", b"s-expired", tb.capability_token(SECRET, LABEL, b"s-expired", "j2", lifetime=-120)),
        ("forged", b"s-forged", b"a.b.c"),
    ]
    for name, sid, token in cases:
        assert peer.open_session(sid, token) == (tb.OPEN_ACK, sid, b"\x01"), name
    token = tb.capability_token(SECRET, LABEL, b"s-good", "j3")
    assert peer.open_session(b"s-good", token) == (tb.OPEN_ACK, b"s-good", b"\x00")
    # A token id used once is refused the second time, even signed for another session.
    replayed = tb.capability_token(SECRET, LABEL, b"s-again", "j3")
    assert peer.open_session(b"s-again", replayed) == (tb.OPEN_ACK, b"s-again", b"\x01")


def test_bad_consumer_messages_are_dropped_unacknowledged(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    peer.handshake()
    sid = b"s-bad"
    assert peer.open_session(sid, tb.capability_token(SECRET, LABEL, sid, "jb"))[2] == b"\x00"
    bad = [
        "not json",
        '{"messageId":"b1","payload":"aGk"}',  # unpadded
        '{"messageId":"b2","payload":"aGk=","payload":"aGk="}',
        '{"messageId":"b3"}',
    ]
    for text in bad:
        broker.send_text(peer.consumer, text)
    not_noise = peer.broker.publish(REQUESTS, b"\x02\x02" + b"\x00" * 30)
    agent.wait_for_log(r"WARN: Terminal tunnel: bad Pulsar frame: ", timeout=20)
    # The session still works on the same connection.
    peer.send(peer.browser.frame(tb.DATA, sid, b"echo OK$((3+4))\n"))
    peer.output_until(b"OK7")
    for mid in ("b1", "b2", "b3"):
        assert mid not in peer.consumer.acks
    assert not_noise in peer.consumer.acks  # handed over: acknowledged, then refused by the tunnel
    assert len(broker.connections("consumer", topic=REQUESTS)) == 1
    assert len([m for m in agent.log() if "bad Pulsar frame" in m]) == 4


def reconnected(broker, agent, count=2):
    broker.wait_for_connection("consumer", topic=REQUESTS, count=count, timeout=30)
    broker.wait_for_connection("producer", topic=RESPONSES, count=count, timeout=30)


def test_broker_close_tears_down_and_reconnects(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    peer.handshake()
    broker.close_socket(peer.consumer)
    first = agent.wait_for_log(r"INFO: Terminal tunnel disconnected; reconnecting$")
    reconnected(broker, agent)
    agent.wait_for_log(rf"INFO: Terminal tunnel connected \({REQUESTS} / {RESPONSES}\)$", start=first)
    assert peer.producer.closed_at is not None


def test_lost_producer_tears_down_and_reconnects(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    broker.close_socket(peer.producer, handshake=False)
    # The writer only notices when it sends: the first handshake answer fails.
    peer.send(peer.browser.hello())
    agent.wait_for_log(r"WARN: Terminal tunnel: producer (send|keep-alive ping) failed: ", timeout=30)
    agent.wait_for_log(r"WARN: Terminal tunnel: producer half ended; tearing down the tunnel$")
    agent.wait_for_log(r"INFO: Terminal tunnel disconnected; reconnecting$")
    reconnected(broker, agent)


def test_granted_gateways_and_channels(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud, requestsChannel="in-t", responsesChannel="out-t",
                          consumeWsUrl="wss://127.0.0.1:18444/ws/v2/consumer/persistent/vornalt/agents///",
                          produceWsUrl="WSS://127.0.0.1:18444/ws/v2/producer/persistent/vornalt/agents")
    peer = Peer(broker, public, consumer_topic="in-t", producer_topic="out-t")
    assert peer.consumer.path == CONSUMER_BASE + "in-t/terminal-agent-in-t"
    agent.wait_for_log(r"\(from_grant=true, channels_from_grant=true\)$")
    peer.handshake()


def test_non_wss_gateway_is_refused_without_growing_backoff(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud, consumeWsUrl="ws://127.0.0.1:18444/ws/v2/consumer/persistent/vornalt/agents")
    lines = []
    start_at = 0
    for _ in range(4):
        start_at = agent.wait_for_log(r"ERROR: Terminal tunnel: refusing non-wss consume URL: ws://127\.0\.0\.1:18444/",
                                      timeout=20, start=start_at) + 1
        lines.append(time.monotonic())
    gaps = [b - a for a, b in zip(lines, lines[1:])]
    # Each round is one authorization and the same 1 s wait: a doubling backoff would add 1, 2 and 4 s.
    assert gaps[-1] < gaps[0] + 1.5, gaps
    assert not broker.connections("consumer", topic=REQUESTS)
