"""A stand-in for the cloud's REST API: HTTPS on 127.0.0.1, every request recorded.

Routes answer from `handlers`, a map from (method, path) to a function of the
recorded request that returns (status, body) or (status, body, headers). Tests
replace handlers or change the canned data (`grants`, `programs`) as they need.
`stall(method, path)` makes a route accept its requests and never answer them; each
such request is kept in `stalled` with the time its client gave up (`dropped_at`).
"""
import asyncio
import json
import time

from aiohttp import web

from standin_base import TlsStandin

API_PORT = 18443


class Recorded:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query  # the raw query string
        self.headers = headers  # [(name, value)] in arrival order
        self.body = body  # bytes
        self.time = time.monotonic()
        self.dropped_at = None  # a stalled request: when the client closed the connection

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


class CloudStandin(TlsStandin):
    """start() and stop() can be repeated to take the cloud up and down."""

    def __init__(self, test_ca, port=API_PORT):
        super().__init__(test_ca, port)
        self.base_url = f"https://127.0.0.1:{port}"
        self.requests = []
        self.grants = {
            "commandAndControlChannel": {"channel": "cc-agent-1", "token": "cc-token"},
            "palisarTunnel": {"consumerToken": "pal-consumer", "producerToken": "pal-producer"},
        }
        self.programs = []
        self.stalled_routes = set()
        self.stalled = []
        self.bundles = {}  # name -> ZIP bytes, served at /bundles/{name}
        self.handlers = {
            ("POST", "/agent/authenticate"): lambda r: (200, json.dumps(self.grants)),
            ("GET", "/agent/authenticated/programs"): lambda r: (200, json.dumps({"programs": self.programs})),
            ("POST", "/agent/authenticated/builds/add-log"): lambda r: (200, "{}"),
            ("POST", "/agent/authenticated/builds/set-status/failed"): lambda r: (200, "{}"),
            ("POST", "/agent/authenticated/builds/set-status/completed"): lambda r: (200, "{}"),
        }
        self._stopping = False

    def make_app(self):
        self._stopping = False
        app = web.Application(client_max_size=64 << 20)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        return app

    async def before_stop(self):
        self._stopping = True  # releases the stalled requests, which the server's cleanup waits for

    async def _handle(self, request):
        body = await request.read()
        rec = Recorded(request.method, request.path, request.query_string,
                       [(k.decode(), v.decode()) for k, v in request.raw_headers], body)
        with self.lock:
            self.requests.append(rec)
            stall = (request.method, request.path) in self.stalled_routes
            if stall:
                self.stalled.append(rec)
        if stall:
            await self._hold(request, rec)
            return web.Response(status=503)  # not sent: the connection is gone
        handler = self.handlers.get((request.method, request.path))
        if handler is None and request.method == "GET" and request.path.startswith("/bundles/"):
            data = self.bundles.get(request.path[len("/bundles/"):])
            if data is not None:
                return web.Response(status=200, body=data, content_type="application/zip")
        if handler is None:
            return web.Response(status=404, text='{"message":"no such route"}')
        answer = handler(rec)
        if asyncio.iscoroutine(answer):
            answer = await answer
        status, text = answer[0], answer[1]
        headers = answer[2] if len(answer) > 2 else {}
        return web.Response(status=status, body=text.encode() if isinstance(text, str) else text, headers=headers)

    # -- switches --

    def stall(self, method, path, on=True):
        """Makes a route accept requests and never answer (on=False answers new ones again)."""
        with self.lock:
            if on:
                self.stalled_routes.add((method, path))
            else:
                self.stalled_routes.discard((method, path))

    async def _hold(self, request, rec):
        """Leaves a request unanswered until its client closes the connection or the stand-in stops."""
        while not self._stopping:
            transport = request.transport
            if transport is None or transport.is_closing():
                rec.dropped_at = time.monotonic()
                return
            await asyncio.sleep(0.05)
        if request.transport is not None:
            request.transport.abort()

    # -- queries --

    def bundle_url(self, name):
        return f"{self.base_url}/bundles/{name}"

    def build_log(self, build_id=None):
        """The build log lines received, as (buildLogType, message) in arrival order."""
        return [(b["buildLogType"], b["message"]) for b in
                (r.json() for r in self.received("POST", "/agent/authenticated/builds/add-log"))
                if build_id is None or b.get("buildId") == build_id]

    def received(self, method=None, path=None):
        with self.lock:
            return [r for r in self.requests
                    if (method is None or r.method == method) and (path is None or r.path == path)]

    def stalled_requests(self):
        with self.lock:
            return list(self.stalled)

    def wait_for(self, method, path, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.received(method, path)
            if len(got) >= count:
                return got
            time.sleep(0.05)
        raise AssertionError(f"{count} x {method} {path} not received within {timeout}s; got {len(self.received(method, path))}")
