#!/usr/bin/python3
"""The browser side of the terminal tunnel, written apart from the agent's code:
envelopes, app frames, Noise NK as initiator (python3-dissononce) and capability
tokens signed as the cloud signs them.

As a script it runs one remote shell session against an agent whose envelopes
arrive on stdin and leave on stdout, one lower-case hex line each:
  terminal_browser.py AGENT_PUBLIC_HEX AGENT_SECRET HKDF_LABEL
Exit status 0 means every step was answered as expected.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import time

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

HANDSHAKE, TRANSPORT, CLOSE_TUNNEL = 1, 2, 3
DATA, OPEN, RESIZE, CLOSE, PING, OPEN_ACK = 1, 2, 3, 4, 5, 6


def envelope(kind, tunnel_id, client_tag, payload):
    return struct.pack(">BB16sI", 2, kind, tunnel_id, client_tag) + payload


def parse_envelope(data):
    version, kind, tunnel_id, client_tag = struct.unpack(">BB16sI", data[:22])
    return kind, tunnel_id, client_tag, data[22:]


def app_frame(kind, session_id, payload=b"", more=False):
    return struct.pack(">BBB", kind, 1 if more else 0, len(session_id)) + session_id + payload


def parse_app_frame(data):
    kind, flags, n = struct.unpack(">BBB", data[:3])
    return kind, bool(flags & 1), data[3:3 + n], data[3 + n:]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def capability_token(agent_secret, label, session_id, jti, lifetime=60):
    """A token as the cloud issues it: HKDF-SHA256 key, HMAC-SHA256 over header.claims."""
    prk = hmac.new(b"\0" * 32, agent_secret.encode(), hashlib.sha256).digest()
    key = hmac.new(prk, label.encode() + b"\x01", hashlib.sha256).digest()
    header = b64url(json.dumps({"alg": "HS256", "typ": "CAP"}).encode())
    claims = b64url(json.dumps({"svc": "terminal", "exp": int(time.time()) + lifetime,
                                "sid": session_id.decode(), "jti": jti}).encode())
    signature = b64url(hmac.new(key, (header + "." + claims).encode(), hashlib.sha256).digest())
    return (header + "." + claims + "." + signature).encode()


class Browser:
    def __init__(self, agent_public, tunnel_id=None, client_tag=0x01020304):
        self.agent_public = agent_public
        self.tunnel_id = tunnel_id or os.urandom(16)
        self.client_tag = client_tag
        self.send_cs = self.recv_cs = None
        self.hs = None

    def hello(self):
        """The first handshake envelope."""
        self.hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
        self.hs.initialize(NKHandshakePattern(), True, b"", rs=PublicKey(self.agent_public))
        buf = bytearray()
        self.hs.write_message(b"", buf)
        return envelope(HANDSHAKE, self.tunnel_id, self.client_tag, bytes(buf))

    def answer(self, env):
        kind, tunnel_id, tag, payload = parse_envelope(env)
        assert kind == HANDSHAKE and tunnel_id == self.tunnel_id and tag == self.client_tag, (kind, tag)
        self.send_cs, self.recv_cs = self.hs.read_message(payload, bytearray())

    def frame(self, kind, session_id, payload=b"", more=False):
        sealed = self.send_cs.encrypt_with_ad(b"", app_frame(kind, session_id, payload, more))
        return envelope(TRANSPORT, self.tunnel_id, self.client_tag, sealed)

    def open(self, env):
        kind, tunnel_id, tag, payload = parse_envelope(env)
        assert kind == TRANSPORT and tunnel_id == self.tunnel_id and tag == self.client_tag, (kind, tag)
        return parse_app_frame(self.recv_cs.decrypt_with_ad(b"", payload))


def main():
    agent_public, secret, label = bytes.fromhex(sys.argv[1]), sys.argv[2], sys.argv[3]

    def send(env):
        sys.stdout.write(env.hex() + "\n")
        sys.stdout.flush()

    def receive():
        line = sys.stdin.readline()
        if not line:
            sys.exit("browser: end of input")
        return bytes.fromhex(line.strip())

    def fail(text):
        sys.stderr.write("browser: " + text + "\n")
        sys.exit(3)

    b = Browser(agent_public)
    send(b.hello())
    b.answer(receive())
    sid = b"py-session"
    output = b""

    def next_control():
        nonlocal output
        while True:
            kind, more, got_sid, payload = b.open(receive())
            if more:
                fail("the agent set the more flag")
            if kind == DATA:
                output += payload
                continue
            return kind, got_sid, payload

    def output_until(needle):
        nonlocal output
        while needle not in output:
            kind, more, got_sid, payload = b.open(receive())
            if kind != DATA:
                fail("unexpected frame kind %d while waiting for %r" % (kind, needle))
            output += payload

    # A forged token is refused, a signed one opens the session, and it works once only.
    send(b.frame(OPEN, sid, struct.pack(">HHH", 90, 33, 5) + b"a.b.c"))
    if next_control() != (OPEN_ACK, sid, b"\x01"):
        fail("forged token not refused")
    token = capability_token(secret, label, sid, "jti-1")
    send(b.frame(OPEN, sid, struct.pack(">HHH", 90, 33, len(token)) + token))
    if next_control() != (OPEN_ACK, sid, b"\x00"):
        fail("signed token refused")
    send(b.frame(OPEN, b"other", struct.pack(">HHH", 90, 33, len(token)) + token))
    if next_control() != (OPEN_ACK, b"other", b"\x01"):
        fail("token for another session id accepted")

    # Keystrokes in two fragments, the window size, a ping.
    command = b"stty size; echo PY$((2+3))\n"
    send(b.frame(DATA, sid, command[:7], more=True))
    send(b.frame(DATA, sid, command[7:]))
    output_until(b"33 90")
    output_until(b"PY5")
    send(b.frame(RESIZE, sid, struct.pack(">HH", 120, 40)))
    send(b.frame(DATA, sid, b"stty size; echo R$((1+1))\n"))
    output_until(b"R2")
    if b"40 120" not in output:
        fail("resize not applied")
    send(b.frame(PING, sid, b"\x00ping\xff"))
    if next_control() != (PING, sid, b"\x00ping\xff"):
        fail("ping not echoed")
    send(b.frame(DATA, sid, b"exit\n"))
    if next_control() != (CLOSE, sid, b""):
        fail("no Close after the shell exited")
    send(envelope(CLOSE_TUNNEL, b.tunnel_id, b.client_tag, b""))
    sys.stdout.write("done\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
