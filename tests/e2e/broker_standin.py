"""A stand-in for the message broker's web-socket API: secure web sockets on 127.0.0.1.

Consumer sockets: /ws/v2/consumer/{persistence}/{tenant}/{namespace}/{topic}/{subscription}
receive what a test publishes as {"messageId": ..., "payload": <Base64>}; every frame the
client sends is recorded, and an object without a known "type" counts as an acknowledgement.
Producer sockets: /ws/v2/producer/{persistence}/{tenant}/{namespace}/{topic} record each
message sent and answer with a receipt {"result": "ok", "messageId": ..., "context": ...}.

Switches for tests: `answer_pings` (globally or for one topic), `refuse_status` (answer
every upgrade with that HTTP status), `refused_topics` (answer upgrades for these topics
with 503), `tokens` (topic -> the token the URL must carry),
`subscription_pattern` (what a consumer's subscription name must match),
`close_socket` to close one connection with or without a closing handshake, `ping` to
ping a client (its pongs are recorded), `pause_reading` to stop reading one socket,
`set_stalled` to stop reading and answering every socket (a hung broker whose kernel
still accepts, dropping them all when it ends), and `stall_upgrades` to accept connections but leave their upgrades
unanswered (each kept in `held_upgrades` with the time its client gave up).
The server runs on an asyncio loop of its own thread; every method here is thread-safe.
"""
import asyncio
import base64
import binascii
import itertools
import json
import re
import time
import urllib.parse

from aiohttp import WSMsgType, web

from standin_base import TlsStandin

BROKER_PORT = 18444


class BrokerConnection:
    """One web socket that a client opened, with everything that crossed it."""

    def __init__(self, role, path, query, persistence, tenant, namespace, topic, subscription):
        self.role = role  # "consumer" or "producer"
        self.path = path  # the raw path
        self.query = query  # the raw query string
        self.params = urllib.parse.parse_qsl(query, keep_blank_values=True)  # decoded pairs, in order
        self.persistence = persistence
        self.tenant = tenant
        self.namespace = namespace
        self.topic = topic
        self.subscription = subscription  # consumers only
        self.opened_at = time.monotonic()
        self.closed_at = None
        self.frames = []  # text frames from the client, raw
        self.binary_frames = []
        self.pings = []  # (monotonic time, payload) of every ping from the client
        self.pongs_sent = 0
        self.pongs = []  # (monotonic time, payload) of every pong from the client
        self.acks = []  # consumer: messageIds acknowledged
        self.nacks = []
        self.messages = []  # producer: {"payload": bytes, "context": ..., "raw": dict, "time": monotonic}
        self.receipts = []  # producer: receipts sent
        self.ws = None
        self.request = None

    @property
    def token(self):
        for k, v in self.params:
            if k == "token":
                return v
        return None

    def param(self, name):
        for k, v in self.params:
            if k == name:
                return v
        return None

    @property
    def open(self):
        return self.closed_at is None


class HeldUpgrade:
    """An upgrade request left unanswered by `stall_upgrades`."""

    def __init__(self, path):
        self.path = path
        self.arrived_at = time.monotonic()
        self.dropped_at = None  # when the client closed the connection


class Publishing:
    """Messages being published by publish_all: `ids` of those handed to the socket so far."""

    def __init__(self):
        self.ids = []
        self.future = None

    @property
    def sent(self):
        return len(self.ids)


class BrokerStandin(TlsStandin):
    def __init__(self, test_ca, port=BROKER_PORT):
        super().__init__(test_ca, port)
        self.base_url = f"wss://127.0.0.1:{port}"
        self._connections = []
        self.refused = []  # (path, query, status) of refused upgrades
        self.answer_pings = True
        self.silent_topics = set()  # topics whose pings go unanswered
        self.refuse_status = None
        self.refused_topics = set()
        self.tokens = {}
        self.subscription_pattern = r".+"
        self.producer_receipts = True
        self.stalled = False
        self.stall_upgrades = False
        self.held_upgrades = []
        self._stopping = False
        self._ids = itertools.count(1)

    def make_app(self):
        self._stopping = False
        app = web.Application()
        app.router.add_route("GET", "/ws/v2/{role:consumer|producer}/{tail:.*}", self._handle)
        return app

    async def before_stop(self):
        """stop() drops every open socket abruptly (no closing handshake)."""
        self._stopping = True  # releases the held upgrades, which the server's cleanup waits for
        for conn in self.connections():
            if conn.open and conn.ws is not None:
                self._abort(conn)

    # -- switches and actions --

    def set_answer_pings(self, answer, topic=None):
        with self.lock:
            if topic is None:
                self.answer_pings = answer
            elif answer:
                self.silent_topics.discard(topic)
            else:
                self.silent_topics.add(topic)

    def publish(self, topic, payload, message_id=None):
        """Sends a message to every open consumer of the topic; returns its messageId."""
        data = payload.encode() if isinstance(payload, str) else payload
        if message_id is None:
            message_id = base64.b64encode(f"msg:{next(self._ids)}".encode()).decode()
        frame = json.dumps({"messageId": message_id, "payload": base64.b64encode(data).decode(),
                            "properties": {}, "publishTime": "2026-01-01T00:00:00.000Z", "redeliveryCount": 0})
        targets = [c for c in self.connections("consumer") if c.topic == topic and c.open]
        if not targets:
            raise AssertionError(f"no open consumer on topic {topic!r}")
        for conn in targets:
            self._call(conn.ws.send_str(frame))
        return message_id

    def publish_all(self, topic, payloads):
        """Publishes the payloads in turn from the broker's loop, each send waiting while the
        consumer does not read, without blocking the caller. Returns a Publishing handle."""
        targets = [c for c in self.connections("consumer") if c.topic == topic and c.open]
        if not targets:
            raise AssertionError(f"no open consumer on topic {topic!r}")
        conn = targets[-1]
        handle = Publishing()

        async def run():
            for data in payloads:
                message_id = base64.b64encode(f"msg:{next(self._ids)}".encode()).decode()
                frame = json.dumps({"messageId": message_id, "payload": base64.b64encode(data).decode()})
                await conn.ws.send_str(frame)
                with self.lock:
                    handle.ids.append(message_id)

        handle.future = asyncio.run_coroutine_threadsafe(run(), self._loop)
        return handle

    def send_text(self, conn, text):
        self._call(conn.ws.send_str(text))

    def send_binary(self, conn, data):
        self._call(conn.ws.send_bytes(data))

    def ping(self, conn, payload=b""):
        self._call(conn.ws.ping(payload))

    def set_stalled(self, stalled):
        """Stalls the broker or ends the stall. Stalled, no open socket and none opened meanwhile
        is read (so no ping is answered and no receipt sent) and nothing is sent on them. The
        stall ends as a hung broker's restart does: the sockets it held are dropped unread."""
        with self.lock:
            self.stalled = stalled
            conns = [c for c in self._connections if c.open]
        for conn in conns:
            if stalled:
                self.pause_reading(conn)
            else:
                self.close_socket(conn, handshake=False)

    def pause_reading(self, conn, paused=True):
        """Stops (or resumes) reading the connection's TCP stream, so that the client's writes back up."""
        transport = conn.request.transport
        self._loop.call_soon_threadsafe(transport.pause_reading if paused else transport.resume_reading)

    def close_socket(self, conn, handshake=True, code=1000):
        """Closes one connection: with a close frame, or by dropping the TCP connection."""
        if handshake:
            self._call(conn.ws.close(code=code))
        else:
            self._loop.call_soon_threadsafe(self._abort, conn)

    def _abort(self, conn):
        transport = conn.request.transport if conn.request is not None else None
        if transport is not None:
            transport.abort()

    # -- queries --

    def connections(self, role=None, topic=None):
        with self.lock:
            return [c for c in self._connections
                    if (role is None or c.role == role) and (topic is None or c.topic == topic)]

    def wait_for(self, predicate, timeout=30.0, what="condition"):
        """Polls `predicate` until it returns a true value, which is returned."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"broker: {what} not met within {timeout}s")

    def wait_for_connection(self, role, topic=None, count=1, timeout=30.0):
        return self.wait_for(lambda: (lambda cs: cs if len(cs) >= count else None)(self.connections(role, topic)),
                             timeout, f"{count} {role} connection(s) on {topic!r}")[count - 1]

    # -- the web-socket endpoints --

    def _refuse(self, request, status, text):
        with self.lock:
            self.refused.append((request.raw_path.split("?", 1)[0], request.query_string, status))
        return web.Response(status=status, text=text)

    async def _hold_upgrade(self, request):
        """Leaves the upgrade unanswered while upgrades stall; False when the client has gone meanwhile."""
        held = HeldUpgrade(request.raw_path.split("?", 1)[0])
        with self.lock:
            self.held_upgrades.append(held)
        while not self._stopping:
            with self.lock:
                if not self.stall_upgrades:
                    return True
            transport = request.transport
            if transport is None or transport.is_closing():
                held.dropped_at = time.monotonic()
                return False
            await asyncio.sleep(0.05)
        return False

    async def _handle(self, request):
        with self.lock:
            hold = self.stall_upgrades
        if hold and not await self._hold_upgrade(request):
            return web.Response(status=503)  # not sent: the connection is gone
        role = request.match_info["role"]
        raw_path = request.raw_path.split("?", 1)[0]
        segments = [urllib.parse.unquote(s) for s in raw_path.split("/")[4:]]
        query = request.query_string
        with self.lock:
            refuse = self.refuse_status
        if refuse is not None:
            return self._refuse(request, refuse, "Refused by the test")
        need = 5 if role == "consumer" else 4
        if len(segments) < need or segments[0] not in ("persistent", "non-persistent") or not all(segments):
            return self._refuse(request, 400, "Invalid query params: bad path")
        persistence, tenant, namespace = segments[:3]
        if role == "consumer":
            topic, subscription = "/".join(segments[3:-1]), segments[-1]
        else:
            topic, subscription = "/".join(segments[3:]), None
        with self.lock:
            unavailable = topic in self.refused_topics
        if unavailable:
            return self._refuse(request, 503, "Topic unavailable")
        conn = BrokerConnection(role, raw_path, query, persistence, tenant, namespace, topic, subscription)
        with self.lock:
            expected_token = self.tokens.get(topic)
            pattern = self.subscription_pattern
        if expected_token is not None and conn.token != expected_token:
            return self._refuse(request, 401, "Failed to authenticate")
        if role == "consumer" and not re.fullmatch(pattern, subscription):
            return self._refuse(request, 400, "Invalid query params: subscription")
        ws = web.WebSocketResponse(autoping=False, heartbeat=None, max_msg_size=8 << 20)
        await ws.prepare(request)
        conn.ws = ws
        conn.request = request
        with self.lock:
            self._connections.append(conn)
            if self.stalled:
                request.transport.pause_reading()
        try:
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    with self.lock:
                        conn.pings.append((time.monotonic(), msg.data))
                        answer = self.answer_pings and topic not in self.silent_topics
                    if answer:
                        await ws.pong(msg.data)
                        conn.pongs_sent += 1
                elif msg.type == WSMsgType.PONG:
                    with self.lock:
                        conn.pongs.append((time.monotonic(), bytes(msg.data)))
                elif msg.type == WSMsgType.TEXT:
                    with self.lock:
                        conn.frames.append(msg.data)
                    if role == "consumer":
                        await self._consumer_frame(conn, msg.data)
                    else:
                        await self._producer_frame(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    with self.lock:
                        conn.binary_frames.append(msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    await ws.close()
                    break
        finally:
            conn.closed_at = time.monotonic()
        return ws

    async def _consumer_frame(self, conn, text):
        try:
            command = json.loads(text)
        except ValueError:
            await conn.ws.close(code=1003, message=b"Failed to de-serialize from JSON")
            return
        if not isinstance(command, dict):
            return
        kind = command.get("type")
        with self.lock:
            if kind == "negativeAcknowledge":
                conn.nacks.append(command.get("messageId"))
            elif kind not in ("permit", "unsubscribe", "isEndOfTopic"):
                # As the broker does: an object without a known type is an acknowledgement.
                conn.acks.append(command.get("messageId"))

    async def _producer_frame(self, conn, text):
        receipt = None
        try:
            message = json.loads(text)
        except ValueError:
            receipt = {"result": "send-error:3", "errorMsg": "Failed to de-serialize from JSON"}
            message = None
        if message is not None:
            context = message.get("context") if isinstance(message, dict) else None
            try:
                if not isinstance(message, dict) or not isinstance(message.get("payload"), str):
                    raise ValueError("no payload")
                payload = base64.b64decode(message["payload"], validate=True)
            except (ValueError, binascii.Error):
                receipt = {"result": "send-error:7", "errorMsg": "Invalid payload encoding"}
            else:
                message_id = base64.b64encode(f"msg:{next(self._ids)}".encode()).decode()
                with self.lock:
                    conn.messages.append({"payload": payload, "context": context, "raw": message,
                                          "time": time.monotonic()})
                receipt = {"result": "ok", "messageId": message_id}
            if context is not None:
                receipt["context"] = context
        with self.lock:
            send = self.producer_receipts
            if send:
                conn.receipts.append(receipt)
        if send:
            await conn.ws.send_str(json.dumps(receipt))
