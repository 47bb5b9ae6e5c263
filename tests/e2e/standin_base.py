"""The common part of the stand-ins: an aiohttp server over TLS on 127.0.0.1, on an event loop of its own thread.

A stand-in builds its application in `make_app()` and may end what it holds (open sockets)
in `before_stop()`. start() and stop() can be repeated to take the server up and down;
close() stops it and ends the loop. `lock` guards what the handlers record for the tests.
"""
import asyncio
import threading

from aiohttp import web

CALL_TIMEOUT = 10.0


class TlsStandin:
    def __init__(self, test_ca, port):
        self.test_ca = test_ca
        self.port = port
        self.lock = threading.Lock()
        self._loop = None
        self._thread = None
        self._runner = None
        self._site = None

    # -- what a stand-in provides --

    def make_app(self) -> web.Application:
        raise NotImplementedError

    async def before_stop(self):
        """Runs on the loop before the server stops listening."""

    # -- lifecycle --

    def start(self):
        if self._loop is None:
            self._loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
            self._thread.start()
        self._call(self._start())

    def stop(self):
        if self._site is not None:
            self._call(self._stop())

    def close(self):
        self.stop()
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(CALL_TIMEOUT)
            if not self._thread.is_alive():
                self._loop.close()
            self._loop = None
            self._thread = None

    def _call(self, coro, timeout=CALL_TIMEOUT):
        """Runs a coroutine on the stand-in's loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    async def _start(self):
        runner = web.AppRunner(self.make_app(), access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", self.port, ssl_context=self.test_ca.server_context(),
                           reuse_address=True)
        try:
            await site.start()
        except BaseException:
            await runner.cleanup()
            raise
        self._runner, self._site = runner, site

    async def _stop(self):
        await self.before_stop()
        await self._runner.cleanup()
        self._site = None
        self._runner = None
