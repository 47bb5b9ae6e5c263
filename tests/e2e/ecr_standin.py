"""A stand-in for Amazon ECR's GetAuthorizationToken on 127.0.0.1:18446, at "/{region}".

Every request is recorded as (path, headers, body). `token` is the authorization token it
hands out (Base64 of "user:password"); `status` and `body` replace the answer when set.
"""
import base64
import json

from aiohttp import web

from standin_base import TlsStandin

ECR_PORT = 18446


class EcrStandin(TlsStandin):
    def __init__(self, test_ca, user, password, port=ECR_PORT):
        super().__init__(test_ca, port)
        self.token = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.requests = []
        self.status = None
        self.body = None

    def make_app(self):
        app = web.Application()
        app.router.add_route("POST", "/{region}", self._handle)
        return app

    async def _handle(self, request):
        body = await request.read()
        with self.lock:
            self.requests.append((request.path, dict(request.headers), body))
            status, answer = self.status, self.body
        if status is not None:
            return web.Response(status=status, text=answer or "{}", content_type="application/x-amz-json-1.1")
        doc = {"authorizationData": [{"authorizationToken": self.token, "expiresAt": 1.9e9,
                                      "proxyEndpoint": "https://127.0.0.1:5000"}]}
        return web.Response(text=json.dumps(doc), content_type="application/x-amz-json-1.1")

    def received(self):
        with self.lock:
            return list(self.requests)
