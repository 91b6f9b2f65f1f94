#!/usr/bin/env python3
"""Computes the fixed handshake exchanges pinned in handshake_vectors_test.cpp.

Written from the protocol's byte layout alone, without any of our C++ code: X25519 and
ChaCha20-Poly1305 from the `cryptography` package, HKDF and HMAC-SHA256 by hand on
Python's hmac and hashlib. Prints, per secret combination, each side's confirmation tag
and the first sealed record each side sends after the handshake.
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# RFC 7748, section 6.1: the host is Alice, the viewer Bob.
HOST_SECRET = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
VIEWER_SECRET = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
RFC_SHARED = bytes.fromhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")

SESSION_KEY = bytes([0x5A]) * 32
# The Argon2 reference implementation's own vector: argon2i, v=19, m=65536, t=2, p=1,
# password "password", salt "somesalt".
PASSWORD_PARAMS = b"$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ"
ARGON2_OUTPUT = bytes.fromhex("c1628832147d9720c5bd1cfd61367078729f6dfb6f8fea9ff98158e0d7816ed0")
PASSWORD_KEY = hashlib.sha256(b"corvane-password-key-v2" + ARGON2_OUTPUT).digest()

HELLO, KEY_CONFIRM, FRAME, MOUSE_MOVE = 16, 19, 1, 2
SESSION_KEY_FLAG, PASSWORD_FLAG = 1, 2
HOST_PAYLOAD = b"first frame"
VIEWER_PAYLOAD = struct.pack(">ii", 3, 4)  # a pointer move to (3, 4)


def public_key(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def hello(flags, key, text=b""):
    return bytes([2, flags]) + key + struct.pack(">H", len(text)) + text


def frame(kind, body):
    return bytes([kind]) + struct.pack(">I", len(body)) + body


def hmac_sha256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def exchange(session_key, password_key):
    host_public, viewer_public = public_key(HOST_SECRET), public_key(VIEWER_SECRET)
    shared = X25519PrivateKey.from_private_bytes(HOST_SECRET).exchange(
        X25519PrivateKey.from_private_bytes(VIEWER_SECRET).public_key())
    assert shared == RFC_SHARED
    host_hello = hello(PASSWORD_FLAG if password_key else 0, host_public, PASSWORD_PARAMS if password_key else b"")
    viewer_hello = hello(SESSION_KEY_FLAG if session_key else 0, viewer_public)
    transcript = host_hello + viewer_hello

    zeros = bytes(32)
    salt = zeros
    if session_key or password_key:
        presence = bytes([1 if session_key else 0, 1 if password_key else 0])
        salt = hmac_sha256(session_key or zeros, b"corvane-psk-v2" + presence + (password_key or zeros))
    prk = hmac_sha256(salt, shared)
    # One HKDF-Expand block is the whole 32-byte key.
    expand = lambda label: hmac_sha256(prk, b"corvane-p2p-v2" + transcript + label + b"\x01")
    h2v, v2h = expand(b"h2v-key"), expand(b"v2h-key")
    host_tag = hmac_sha256(expand(b"host-confirm"), b"keyconf" + transcript)
    viewer_tag = hmac_sha256(expand(b"viewer-confirm"), b"keyconf" + transcript)
    # The first record of each direction has counter 0; the kind byte is the only
    # additional data.
    nonce = bytes(12)
    host_record = frame(FRAME, ChaCha20Poly1305(h2v).encrypt(nonce, HOST_PAYLOAD, bytes([FRAME])))
    viewer_record = frame(MOUSE_MOVE, ChaCha20Poly1305(v2h).encrypt(nonce, VIEWER_PAYLOAD, bytes([MOUSE_MOVE])))
    return host_tag, viewer_tag, host_record, viewer_record


def main():
    print("host public key  ", public_key(HOST_SECRET).hex())
    print("viewer public key", public_key(VIEWER_SECRET).hex())
    for name, session_key, password_key in [("no secret", None, None), ("session key", SESSION_KEY, None),
                                            ("password", None, PASSWORD_KEY),
                                            ("both", SESSION_KEY, PASSWORD_KEY)]:
        print(name)
        for label, value in zip(("host tag", "viewer tag", "host record", "viewer record"),
                                exchange(session_key, password_key)):
            print("  %-14s %s" % (label, value.hex()))


if __name__ == "__main__":
    main()
