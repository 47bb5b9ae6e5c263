#!/usr/bin/python3
"""An independent Noise_NK_25519_ChaChaPoly_BLAKE2s peer (python3-dissononce) for tests.

One message per line on stdin and stdout, as lower-case hex.
  noise_peer.py initiator RESPONDER_PUBLIC_HEX COUNT
  noise_peer.py responder RESPONDER_PRIVATE_HEX COUNT
After the handshake the initiator sends message i, the responder checks it and
answers message i; both sides check every byte. Exit status 0 means all matched.
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

# Message sizes cycled through, up to the largest plaintext one message holds.
SIZES = [0, 1, 15, 16, 17, 1000, 8192, 65519, 3]


def message(i, who):
    size = SIZES[i % len(SIZES)]
    base = i * 7 + ord(who)
    return bytes((base + j) % 256 for j in range(size))


def send(data):
    sys.stdout.write(data.hex() + "\n")
    sys.stdout.flush()


def receive():
    line = sys.stdin.readline()
    if not line:
        sys.exit("peer: end of input")
    return bytes.fromhex(line.strip())


def fail(text):
    sys.stderr.write("peer: " + text + "\n")
    sys.exit(3)


def main():
    role, key_hex, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    if role == "initiator":
        hs.initialize(NKHandshakePattern(), True, b"", rs=PublicKey(bytes.fromhex(key_hex)))
        buf = bytearray()
        hs.write_message(b"from-initiator", buf)
        send(bytes(buf))
        payload = bytearray()
        send_cs, recv_cs = hs.read_message(receive(), payload)
        if bytes(payload) != b"":
            fail("unexpected responder payload %r" % bytes(payload))
        for i in range(count):
            send(send_cs.encrypt_with_ad(b"", message(i, "i")))
            if recv_cs.decrypt_with_ad(b"", receive()) != message(i, "r"):
                fail("reply %d differs" % i)
    elif role == "responder":
        s = dh.generate_keypair(PrivateKey(bytes.fromhex(key_hex)))
        hs.initialize(NKHandshakePattern(), False, b"", s=s)
        payload = bytearray()
        hs.read_message(receive(), payload)
        buf = bytearray()
        c1, c2 = hs.write_message(b"", buf)
        send(bytes(buf))
        recv_cs, send_cs = c1, c2
        for i in range(count):
            if recv_cs.decrypt_with_ad(b"", receive()) != message(i, "i"):
                fail("message %d differs" % i)
            send(send_cs.encrypt_with_ad(b"", message(i, "r")))
    else:
        fail("unknown role " + role)
    send(b"done")


if __name__ == "__main__":
    main()
