"""The Palisar relay in tests: a small aiohttp application on the device side, and helpers
that publish relay requests on the stand-in broker and wait for their answers."""
import asyncio
import base64
import itertools
import json
import threading
import time

from aiohttp import web

REQUEST_TOPIC = "palisar-requests-agent-1"
RESPONSE_TOPIC = "palisar-upstream"
APP_PORT = 18601


class LocalApp:
    """A web application on 127.0.0.1 in a thread of its own; every request it served is recorded."""

    def __init__(self, port=APP_PORT):
        self.port = port
        self.base_url = f"http://127.0.0.1:{port}"
        self.requests = []
        self.lock = threading.Lock()
        self.big_size = 0  # bytes streamed by /big
        self._loop = asyncio.new_event_loop()
        self._runner = None
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._release = None
        self._blobs = {}

    async def _record(self, request):
        body = await request.read()
        with self.lock:
            self.requests.append({"method": request.method, "path": request.path_qs,
                                  "headers": [(k.decode(), v.decode()) for k, v in request.raw_headers],
                                  "body": body})

    async def _echo(self, request):
        await self._record(request)
        with self.lock:
            seen = self.requests[-1]
        return web.json_response({"method": seen["method"], "path": seen["path"], "headers": seen["headers"],
                                  "body": base64.b64encode(seen["body"]).decode()},
                                 headers={"X-App": "echo"})

    async def _cookies(self, request):
        await self._record(request)
        response = web.Response(text="cookies", headers={"X-Multi": "one"})
        response.headers.add("Set-Cookie", "a=1; Path=/")
        response.headers.add("Set-Cookie", "b=2; Path=/")
        return response

    async def _binary(self, request):
        await self._record(request)
        return web.Response(body=bytes(range(256)), content_type="application/octet-stream")

    async def _status(self, request):
        await self._record(request)
        return web.Response(status=int(request.match_info["code"]), text="status body")

    async def _redirect(self, request):
        await self._record(request)
        return web.Response(status=302, headers={"Location": "/echo"})

    async def _big(self, request):
        await self._record(request)
        response = web.StreamResponse()
        await response.prepare(request)
        chunk = b"x" * 65536
        try:
            # Streams until the client goes away, or for at most 64 MiB.
            for _ in range(1024):
                await response.write(chunk)
                with self.lock:
                    self.big_size += len(chunk)
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        return response

    async def _slow(self, request):
        await self._record(request)
        await asyncio.sleep(float(request.query.get("s", "0.5")))
        return web.Response(text=request.query.get("n", ""))

    async def _bytes(self, request):
        size = int(request.match_info["size"])
        if size not in self._blobs:
            self._blobs[size] = bytes(i % 251 for i in range(size))
        return web.Response(body=self._blobs[size], content_type="application/octet-stream")

    async def _hang(self, request):
        await self._record(request)
        await self._release.wait()
        return web.Response(text="late")

    def start(self):
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)

    async def _start(self):
        self._release = asyncio.Event()
        app = web.Application(client_max_size=8 << 20)
        app.router.add_route("*", "/echo", self._echo)
        app.router.add_get("/cookies", self._cookies)
        app.router.add_get("/binary", self._binary)
        app.router.add_get("/status/{code}", self._status)
        app.router.add_get("/redirect", self._redirect)
        app.router.add_get("/big", self._big)
        app.router.add_get("/slow", self._slow)
        app.router.add_get("/hang", self._hang)
        app.router.add_get("/bytes/{size}", self._bytes)  # not recorded: for benchmarks
        self._runner = web.AppRunner(app, handle_signals=False)
        await self._runner.setup()
        await web.TCPSite(self._runner, "127.0.0.1", self.port, shutdown_timeout=1).start()

    def stop(self):
        async def _stop():
            self._release.set()
            await self._runner.cleanup()
        asyncio.run_coroutine_threadsafe(_stop(), self._loop).result(20)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    def served(self, path=None):
        with self.lock:
            return [r for r in self.requests if path is None or r["path"] == path]


_ids = itertools.count(1)


def request_message(method="GET", path="/", headers=None, body=None, forward_url=None, request_id=None, **extra):
    """A relay request as the cloud writes it; body is bytes (Base64-encoded here) or a raw text."""
    message = {"type": "request", "request_id": request_id or f"req-{next(_ids)}", "guid": "guid-1",
               "forward_url": forward_url or f"http://127.0.0.1:{APP_PORT}/", "method": method, "path": path,
               "headers": headers or {}}
    if body is not None:
        message["body"] = base64.b64encode(body).decode() if isinstance(body, bytes) else body
    message.update(extra)
    return message


class Relay:
    """The relay's two sockets on the stand-in broker, seen from the cloud's side."""

    def __init__(self, broker):
        self.broker = broker

    def consumer(self, count=1, timeout=60):
        return self.broker.wait_for_connection("consumer", REQUEST_TOPIC, count=count, timeout=timeout)

    def producer(self, count=1, timeout=60):
        return self.broker.wait_for_connection("producer", RESPONSE_TOPIC, count=count, timeout=timeout)

    def send(self, message):
        """Publishes one request; returns (request_id, messageId)."""
        text = json.dumps(message)
        return message["request_id"], self.broker.publish(REQUEST_TOPIC, text)

    def responses(self):
        """Every relayed answer so far: request_id -> (TunnelMessage dict, producer message dict)."""
        out = {}
        for conn in self.broker.connections("producer", RESPONSE_TOPIC):
            with self.broker.lock:
                messages = list(conn.messages)
            for m in messages:
                answer = json.loads(m["payload"])
                out[answer["request_id"]] = (answer, m["raw"])
        return out

    def wait_response(self, request_id, timeout=30):
        return self.broker.wait_for(lambda: self.responses().get(request_id), timeout,
                                    f"the answer to {request_id}")[0]

    def relay(self, message, timeout=30):
        request_id, _ = self.send(message)
        return self.wait_response(request_id, timeout)


def body_of(answer):
    return None if answer["body"] is None else base64.b64decode(answer["body"], validate=True)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} not met within {timeout}s")
