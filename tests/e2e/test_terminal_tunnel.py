"""The terminal tunnel through the stand-in broker: a browser-side peer (an independent
Noise NK initiator and capability tokens signed as the cloud signs them) runs a shell
session; refused tokens, bad consumer messages, teardowns and reconnects, gateways."""
import base64
import json
import os
import pathlib
import struct
import sys
import time

import pytest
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

    def __init__(self, broker, agent_public, consumer_topic=REQUESTS, producer_topic=RESPONSES, count=1):
        """`count`: the tunnel's n-th connection on these topics."""
        self.broker = broker
        self.consumer = broker.wait_for_connection("consumer", topic=consumer_topic, count=count)
        self.producer = broker.wait_for_connection("producer", topic=producer_topic, count=count)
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


BOUND = b"glibc.malloc.tcache_max=256"


@pytest.mark.parametrize("given, bounded", [
    (None, True),
    ("glibc.malloc.arena_max=3", True),
    # The operator's own cache bound is theirs: the agent is not started again.
    ("glibc.malloc.tcache_count=3", False),
], ids=["unset", "another tunable", "a cache tunable"])
def test_the_agent_bounds_its_malloc_caches_and_its_shell_gets_the_tunables_as_given(start_agent, cloud, broker,
                                                                                    given, bounded):
    if given is None and "GLIBC_TUNABLES" in os.environ:
        pytest.skip("GLIBC_TUNABLES is set in the test's environment")
    grant(cloud)
    config, public = agent_config()
    agent = start_agent(config=config, env={"GLIBC_TUNABLES": given} if given else None)
    peer = Peer(broker, public)
    # The environment the running program was started with; glibc ends each tunable it
    # reads there with a NUL, so the bound is looked for in the raw bytes.
    assert (BOUND in pathlib.Path(f"/proc/{agent.proc.pid}/environ").read_bytes()) == bounded
    peer.handshake()
    sid = b"env-session"
    assert peer.open_session(sid, tb.capability_token(SECRET, LABEL, sid, "jti-env")) == (tb.OPEN_ACK, sid, b"\x00")
    peer.send(peer.browser.frame(tb.DATA, sid, b'echo "G=${GLIBC_TUNABLES-unset};K=${VORNALT_GIVEN_GLIBC_TUNABLES-unset};"\n'))
    peer.output_until(f"G={given or 'unset'};K=unset;".encode())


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


def reconnected_after_the_pause(broker, agent, public, since, start=0):
    """After a teardown that began after `since` (a monotonic time): the next connection
    opens no sooner than the 1 s pause allows, and it works."""
    line = agent.wait_for_log(r"INFO: Terminal tunnel disconnected; reconnecting$", start=start)
    reconnected(broker, agent)
    second = broker.connections("consumer", topic=REQUESTS)[1]
    assert second.opened_at - since >= 0.95, second.opened_at - since
    agent.wait_for_log(rf"INFO: Terminal tunnel connected \({REQUESTS} / {RESPONSES}\)$", start=line)
    assert [c.open for c in broker.connections(topic=REQUESTS)] == [False, True]
    Peer(broker, public, count=2).handshake()
    return line


def test_broker_close_tears_down_and_reconnects(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    peer.handshake()
    closing = time.monotonic()
    broker.close_socket(peer.consumer)
    reconnected_after_the_pause(broker, agent, public, closing)
    assert peer.producer.closed_at is not None


def test_lost_producer_tears_down_and_reconnects(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    lost = time.monotonic()
    broker.close_socket(peer.producer, handshake=False)
    # The writer only notices when it sends: the first handshake answer fails.
    peer.send(peer.browser.hello())
    agent.wait_for_log(r"WARN: Terminal tunnel: producer (send|keep-alive ping) failed: ", timeout=30)
    ended = agent.wait_for_log(r"WARN: Terminal tunnel: producer half ended; tearing down the tunnel$")
    reconnected_after_the_pause(broker, agent, public, lost, start=ended)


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
    for _ in range(5):
        start_at = agent.wait_for_log(r"ERROR: Terminal tunnel: refusing non-wss consume URL: ws://127\.0\.0\.1:18444/",
                                      timeout=20, start=start_at) + 1
        lines.append(time.monotonic())
    gaps = [b - a for a, b in zip(lines, lines[1:])]
    # Each round is one authorization and the same 1 s wait: a doubling backoff would wait 8 s
    # before the fifth, 7 s more than before the second; 6 s of it are left for authorizations
    # slowed by a loaded machine.
    assert gaps[-1] < gaps[0] + 6, gaps
    assert not broker.connections("consumer", topic=REQUESTS)


def test_broker_ping_is_answered_once_with_its_payload(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    for payload in (b"bp-1", b"", b"x" * 125):
        before = len(peer.consumer.pongs)
        broker.ping(peer.consumer, payload)
        # The acknowledgement of a message published after the ping comes after every
        # answer the agent gives the ping.
        message_id = peer.send(peer.browser.hello())
        peer.browser.answer(peer.receive())
        broker.wait_for(lambda: message_id in peer.consumer.acks, 20, "the acknowledgement")
        assert [p for _, p in peer.consumer.pongs[before:]] == [payload]
    # The keep-alive's first ping comes a minute after the connect, not at once.
    assert not peer.consumer.pings and not peer.producer.pings
    assert peer.consumer.open


PING_BYTES = 16 * 1024


def ping_payload(i):
    return b"%08d" % i * (PING_BYTES // 8)


def flood(broker, peer, sid, count):
    """Ping frames on the tunnel, published as fast as the agent reads them; each is echoed."""
    return broker.publish_all(REQUESTS, (peer.browser.frame(tb.PING, sid, ping_payload(i)) for i in range(count)))


def stalled(conn, publishing, quiet=4.0, timeout=90):
    """Waits until neither the broker's sends nor the agent's acknowledgements move for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while True:
        now = time.monotonic()
        state = (publishing.sent, len(conn.acks))
        if state != last:
            last, since = state, now
        elif now - since >= quiet:
            return state
        assert now < deadline, ("still moving", state)
        time.sleep(0.1)


def rss_bytes(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_inbound_flood_pushes_back_on_the_broker_with_memory_bounded(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    peer.handshake()
    before = rss_bytes(agent.proc.pid)
    acked_before = len(peer.consumer.acks)
    # The producer socket takes nothing: the echoes back up into the tunnel manager, which
    # stops taking envelopes, so the agent stops reading the consumer socket.
    broker.pause_reading(peer.producer)
    count = 8000  # about 180 MB of consumer messages
    sid = b"s-flood"
    publishing = flood(broker, peer, sid, count)
    sent, acked = stalled(peer.consumer, publishing)
    acked -= acked_before
    assert sent < count and acked < sent, (sent, acked)
    held = rss_bytes(agent.proc.pid) - before
    assert held < 100 << 20, held
    assert peer.consumer.open and peer.producer.open

    broker.pause_reading(peer.producer, False)
    publishing.future.result(120)
    broker.wait_for(lambda: len(peer.consumer.acks) >= acked_before + count, 120, "every message acknowledged")
    assert peer.consumer.acks[acked_before:] == publishing.ids
    for i in range(count):
        kind, more, got_sid, payload = peer.browser.open(peer.receive(timeout=60))
        assert (kind, got_sid, payload) == (tb.PING, sid, ping_payload(i)), i
    assert "Terminal tunnel disconnected; reconnecting" not in agent.messages()


MAX_ENVELOPE = 22 + 65535
INBOUND_QUEUE_BYTES = 4 << 20


def unknown_tunnel_envelope(size):
    return tb.envelope(2, b"\xee" * 16, 0, b"u" * (size - 22))


def test_inbound_envelopes_held_are_bounded_in_bytes_while_the_tunnel_manager_waits(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    peer.handshake()
    sid = b"s-output"
    assert peer.open_session(sid, tb.capability_token(SECRET, LABEL, sid, "jti-out")) == (tb.OPEN_ACK, sid, b"\x00")
    # The shell's output floods the producer socket, which the broker does not read: the
    # tunnel manager waits on its full outbound channel and takes no more envelopes.
    broker.pause_reading(peer.producer)
    peer.send(peer.browser.frame(tb.DATA, sid, b"head -c 400000000 /dev/zero | tr '\\0' x\n"))
    time.sleep(3)
    before = rss_bytes(agent.proc.pid)
    acked_before = len(peer.consumer.acks)

    # Envelopes longer than any valid one are refused unread and not acknowledged.
    big = [broker.publish(REQUESTS, unknown_tunnel_envelope(20 << 20)) for _ in range(20)]
    peak = 0
    deadline = time.monotonic() + 40
    while len([m for m in agent.log() if "bad Pulsar frame: payload of" in m]) < len(big):
        assert time.monotonic() < deadline, "the long envelopes were not refused"
        peak = max(peak, rss_bytes(agent.proc.pid) - before)
        time.sleep(0.05)
    assert not set(big) & set(peer.consumer.acks)
    # The web-socket client holds a few such messages on their way (about 80 MB here);
    # none stays queued.
    assert peak < 200 << 20, peak

    # Envelopes of the longest valid size: the queue takes what fits its byte bound, then
    # the agent stops taking messages off the consumer socket.
    count = 2000  # more than the web-socket client's own queue of messages holds
    publishing = broker.publish_all(REQUESTS, (unknown_tunnel_envelope(MAX_ENVELOPE) for _ in range(count)))
    sent, acked = stalled(peer.consumer, publishing, quiet=3.0, timeout=40)
    acked -= acked_before
    assert acked <= INBOUND_QUEUE_BYTES // MAX_ENVELOPE + 1, acked
    assert sent < count
    assert peer.consumer.open and peer.producer.open


def test_failed_run_tunnel_tears_down_and_reconnects(start_agent, cloud, broker):
    agent, public = start(start_agent, cloud)
    peer = Peer(broker, public)
    peer.handshake()
    # The tunnel manager waits on a full outbound channel, the loop on a full inbound one;
    # losing the producer then closes the outbound channel under the manager, which fails.
    broker.pause_reading(peer.producer)
    publishing = flood(broker, peer, b"s-fail", 3000)
    stalled(peer.consumer, publishing)
    lost = time.monotonic()
    before = len(agent.log())
    broker.close_socket(peer.producer, handshake=False)
    agent.wait_for_log(r"WARN: Terminal tunnel: run_tunnel ended: outbound channel closed$", start=before)
    # The runner logs its end on its own strand, so the loop's teardown line may come first.
    line = reconnected_after_the_pause(broker, agent, public, lost, start=before)
    # The loop was waiting to hand over a message when the manager closed its channels:
    # it ends without a log of its own.
    between = agent.log()[before:line]
    assert not [m for m in between if "producer half ended" in m or "consumer error" in m], between


def test_producer_connect_failures_back_off_and_a_connect_resets_it(start_agent, cloud, broker):
    broker.refused_topics.add(RESPONSES)
    agent, public = start(start_agent, cloud)
    failure = r"ERROR: Terminal tunnel: producer connect failed: .*503"

    def failure_times(n, start=0):
        times = []
        for _ in range(n):
            start = agent.wait_for_log(failure, timeout=30, start=start) + 1
            times.append(time.monotonic())
        return times, start

    times, at = failure_times(4)
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Waits of 1, 2 and 4 s, each plus one authorization and one consumer connect: each gap is at
    # least its wait, and the third a wait 3 s longer than the first's.
    assert gaps[0] >= 0.8 and gaps[1] >= 1.8 and gaps[2] >= 3.5 and gaps[0] < gaps[2], gaps
    # The consumer of each failed attempt was closed, after the backoff's wait.
    broker.wait_for(lambda: not any(c.open for c in broker.connections("consumer", topic=REQUESTS)), 10,
                    "every consumer closed")
    consumers = broker.connections("consumer", topic=REQUESTS)
    assert len(consumers) >= 4
    lived = [c.closed_at - c.opened_at for c in consumers[:3]]
    assert all(t >= 0.9 * wait for t, wait in zip(lived, (1, 2, 4))), lived

    broker.refused_topics.clear()
    connected = agent.wait_for_log(rf"INFO: Terminal tunnel connected \({REQUESTS} / {RESPONSES}\)$", start=at)
    consumer = [c for c in broker.connections("consumer", topic=REQUESTS) if c.open][-1]
    # After a connect the backoff starts again from 1 s (not reset, it would be 16 s by now; the
    # third gap, a 4 s wait, leaves 3 s for a slow authorization and connect).
    broker.refused_topics.add(RESPONSES)
    broker.close_socket(consumer)
    times, _ = failure_times(2, start=connected)
    assert times[1] - times[0] < gaps[2], (times[1] - times[0], gaps)


CC_TO_ONLINE = r"INFO: Transitioning from autonomous mode to online mode\.$"
CC_TO_AUTONOMOUS = r"INFO: Transitioning from online mode to autonomous mode\.$"


def test_autonomous_agent_waits_and_a_tunnel_that_is_up_stays_up(start_agent, cloud, broker):
    grant(cloud)
    grants = json.dumps(cloud.grants)
    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (401, '{"message":"no"}')
    config, public = agent_config()
    agent = start_agent(config=config)
    agent.wait_for_log(r"INFO: Terminal tunnel starting for agent_id=agent-1$")
    # Long enough for a doubling backoff (had it authorized) to reach a 16 s wait.
    time.sleep(16)
    assert not broker.connections(topic=REQUESTS)
    assert not [m for m in agent.messages() if m.startswith("Terminal tunnel") and "starting" not in m]

    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (200, grants)
    agent.wait_for_log(CC_TO_ONLINE, timeout=30)
    online_at = time.monotonic()
    consumer = broker.wait_for_connection("consumer", topic=REQUESTS, timeout=30)
    # The mode is looked at every 5 s: the tunnel comes up after that wait, one authorization and
    # one connect, well before the 16 s a doubling backoff would have reached.
    assert consumer.opened_at - online_at < 16, consumer.opened_at - online_at
    peer = Peer(broker, public)
    peer.handshake()

    # The agent turning autonomous does not touch a tunnel that is up.
    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (401, '{"message":"no"}')
    down = agent.wait_for_log(CC_TO_AUTONOMOUS, timeout=30)
    time.sleep(6)
    assert peer.consumer.open and peer.producer.open
    sid = b"s-auto"
    assert peer.open_session(sid, tb.capability_token(SECRET, LABEL, sid, "ja"))[2] == b"\x00"
    assert not [m for m in agent.log()[down:] if "Terminal tunnel disconnected" in m]


def test_without_a_grant_waits_30_seconds(start_agent, cloud, broker):
    config, public = agent_config()
    agent = start_agent(config=config)
    agent.wait_for_log(r"DEBUG: Terminal tunnel: no grant in auth response \(not enrolled yet\); waiting$")
    first_at = time.monotonic()
    grant(cloud)
    consumer = broker.wait_for_connection("consumer", topic=REQUESTS, timeout=45)
    # The next attempt comes after the 30 s wait, not after the 1 s backoff.
    assert consumer.opened_at - first_at >= 25, consumer.opened_at - first_at
    assert agent.messages("DEBUG").count("Terminal tunnel: no grant in auth response (not enrolled yet); waiting") == 1
    Peer(broker, public).handshake()
