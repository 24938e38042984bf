"""TLS 1.3 ClientHellos that offer a ticket of our server (sctool tls-serve)
as a pre-shared key, sent by a scripted client on 127.0.0.1, without and
after a HelloRetryRequest (the server is told to take secp256r1 only, and the
first hello shares x25519). The ticket comes from our own client's full
handshake with the same server process.

- A known ticket whose binder does not verify ends the handshake with
  decrypt_error (RFC 8446 4.2.11); an identity the server does not know is
  passed over for a full handshake.
- With the pre-shared key taken, the suite (the one a retry request names
  too) is one whose hash is the key's (RFC 8446 4.2.11).
- Early data the server does not take is skipped in records of up to
  2^14 + 256 bytes, in the clear after a retry request as well as under keys
  the server does not have before one.
"""
import hashlib
import hmac
import os
import socket
import struct
import subprocess
import time

import pytest

from test_tls_interop import certs, sctool  # noqa: F401 (fixtures)
from test_tls_server_hellos import (AES_128_GCM, AES_256_GCM, HELLO_RETRY_RANDOM, SECP256R1,
                                    SIGNATURE_ALGORITHMS, X25519, codes, ext, hello, next_answer,
                                    public_share, server_name, u16)

HASHES = {AES_128_GCM: hashlib.sha256, AES_256_GCM: hashlib.sha384}
PSK_WITH_DHE = ext(45, b"\x01\x01")
EARLY_DATA = ext(42, b"")
SESSION_ID = bytes(range(32))


def expand_label(h, secret: bytes, label: bytes, context: bytes, length: int) -> bytes:
    """HKDF-Expand-Label of RFC 8446 7.1."""
    info = struct.pack(">H", length) + bytes([6 + len(label)]) + b"tls13 " + label + \
        bytes([len(context)]) + context
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), h).digest()
        out += block
        counter += 1
    return out[:length]


def binder(h, psk: bytes, transcript: bytes) -> bytes:
    """The resumption binder over transcript (RFC 8446 4.2.11.2)."""
    early = hmac.new(b"\x00" * h().digest_size, psk, h).digest()
    binder_key = expand_label(h, early, b"res binder", h(b"").digest(), h().digest_size)
    finished = expand_label(h, binder_key, b"finished", b"", h().digest_size)
    return hmac.new(finished, h(transcript).digest(), h).digest()


class Ticket:
    """The newest ticket of a session file our client wrote, with the key
    it stands for."""

    def __init__(self, text: str):
        fields = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
        ticket = [line[7:] for line in text.splitlines() if line.startswith("ticket=")][-1].split(",")
        self.identity = bytes.fromhex(ticket[0])
        self.age_add, self.created = int(ticket[2]), int(ticket[4])
        self.hash = hashlib.sha384 if "384" in fields["cipher"] else hashlib.sha256
        self.psk = expand_label(self.hash, bytes.fromhex(fields["master"]), b"resumption",
                                bytes.fromhex(ticket[3]), self.hash().digest_size)

    def age(self) -> int:
        return (int((time.time() - self.created) * 1000) + self.age_add) & 0xFFFFFFFF


def psk_hello(random: bytes, ticket: Ticket, share: int, suites, before=b"", bad_binder=False,
              identity=None, extra=()) -> bytes:
    """A TLS 1.3 ClientHello record sharing share, offering the ticket (or
    another identity in its place) with its binder over before and the hello
    up to the binders; bad_binder flips a bit of it."""
    key = public_share(share)
    shares = u16(share) + u16(len(key)) + key
    size = ticket.hash().digest_size
    name = identity if identity is not None else ticket.identity
    offer = u16(len(name) + 6) + u16(len(name)) + name + struct.pack(">I", ticket.age())
    binders = u16(size + 1) + bytes([size]) + b"\x00" * size
    record = hello(list(suites), [server_name(b"localhost"), ext(10, codes(X25519, SECP256R1)),
                                  ext(43, b"\x02\x03\x04"), SIGNATURE_ALGORITHMS, PSK_WITH_DHE,
                                  ext(51, u16(len(shares)) + shares), *extra,
                                  ext(41, offer + binders)],
                   random=random, session_id=SESSION_ID)
    partial = record[5:len(record) - len(binders)]
    mac = bytearray(binder(ticket.hash, ticket.psk, before + partial))
    if bad_binder:
        mac[0] ^= 1
    return record[:len(record) - size] + bytes(mac)


def answer(s: socket.socket):
    """An alert's description, or (ServerHello or retry request, suite,
    whether it took a pre-shared key, the message)."""
    reply = next_answer(s)
    if not isinstance(reply, tuple):
        return reply
    kind, body = reply
    assert kind == 22 and body[0] == 2, (kind, body[:8])
    message = body[:4 + int.from_bytes(body[1:4], "big")]
    at = 4 + 2 + 32
    at += 1 + message[at]
    suite = int.from_bytes(message[at:at + 2], "big")
    at += 3 + 2
    extensions = set()
    while at + 4 <= len(message):
        kind = int.from_bytes(message[at:at + 2], "big")
        extensions.add(kind)
        at += 4 + int.from_bytes(message[at + 2:at + 4], "big")
    retry = message[6:38] == HELLO_RETRY_RANDOM
    return ("retry" if retry else "hello", suite, 41 in extensions, message)


def exchange(port: int, ticket: Ticket, suites, first=None, second=None, early=b""):
    """A hello offering the ticket (first: changes to it), announcing early
    data when early holds records of it, which follow the hello; after a
    retry request, a change_cipher_spec and the second hello (second:
    changes to it). The answers, without the messages."""
    first, second = first or {}, second or {}
    random = os.urandom(32)
    extra = (EARLY_DATA,) if early else ()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        ch1 = psk_hello(random, ticket, X25519, suites, extra=extra, **first)
        s.sendall(ch1 + early)
        reply = answer(s)
        if isinstance(reply, int) or reply[0] != "retry":
            return reply if isinstance(reply, int) else reply[:3]
        h = HASHES[reply[1]]
        body = ch1[5:]
        before = b"\xfe\x00\x00" + bytes([h().digest_size]) + h(body).digest() + reply[3]
        ch2 = psk_hello(random, ticket, SECP256R1, suites, before=before, **second)
        s.sendall(b"\x14\x03\x03\x00\x01\x01" + ch2)
        return reply[:3], (lambda r: r if isinstance(r, int) else r[:3])(answer(s))


@pytest.fixture
def server(sctool, certs):  # noqa: F811
    """Our server for two connections, taking the named group only, and a
    ticket of AES_256_GCM_SHA384 from the first (our client's)."""
    procs = []

    def start(group: str):
        proc = subprocess.Popen([sctool, "tls-serve", "0", "rsa.crt", "rsa.key", "--count", "2",
                                 "--tickets", "1", "--protocols", "tls1.3", "--groups", group,
                                 "--timeout", "10"],
                                cwd=certs, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        procs.append(proc)
        line = proc.stdout.readline()
        assert line.startswith(b"ACCEPT"), line
        port = int(line.split()[1])
        path = certs / f"psk-{port}.sess"
        first = subprocess.run([sctool, "tls-connect", "127.0.0.1", str(port), "--insecure",
                                "--protocols", "tls1.3", "--groups", "x25519,secp256r1",
                                "--suites", "TLS_AES_256_GCM_SHA384", "--send", "hi", "--read", "2",
                                "--timeout", "10", "--sess-out", str(path)],
                               cwd=certs, capture_output=True, timeout=60)
        assert first.stdout == b"hi", first.stderr
        return port, Ticket(path.read_text())

    yield start
    for proc in procs:
        proc.kill()
        proc.communicate()


BOTH = (AES_128_GCM, AES_256_GCM)
TAKEN = ("hello", AES_256_GCM, True)

# id, group the server takes, suites offered, changes to the first and the
# second hello, the answers.
CASES = [
    ("binder-good", "x25519", (AES_256_GCM,), {}, {}, TAKEN),
    ("binder-bad", "x25519", (AES_256_GCM,), {"bad_binder": True}, {}, 51),
    ("unknown-identity", "x25519", (AES_256_GCM,), {"identity": b"\x01" * 40}, {},
     ("hello", AES_256_GCM, False)),
    ("retry-binder-good", "secp256r1", (AES_256_GCM,), {}, {},
     (("retry", AES_256_GCM, False), TAKEN)),
    ("retry-binder-bad", "secp256r1", (AES_256_GCM,), {}, {"bad_binder": True},
     (("retry", AES_256_GCM, False), 51)),
    ("retry-first-binder-bad", "secp256r1", (AES_256_GCM,), {"bad_binder": True}, {}, 51),
    ("retry-unknown-identity", "secp256r1", (AES_256_GCM,), {}, {"identity": b"\x01" * 40},
     (("retry", AES_256_GCM, False), ("hello", AES_256_GCM, False))),
    # A SHA-256 suite first: the key is of SHA-384, so the suite is too.
    ("sha256-suite-first", "x25519", BOTH, {}, {}, TAKEN),
    ("retry-sha256-suite-first", "secp256r1", BOTH, {}, {}, (("retry", AES_256_GCM, False), TAKEN)),
    # No suite of the key's hash: a full handshake, which selects no
    # identity.
    ("sha256-suite-only", "x25519", (AES_128_GCM,), {}, {}, ("hello", AES_128_GCM, False)),
    # Without a key to take, the client's first suite.
    ("sha256-suite-first-unknown-identity", "x25519", BOTH, {"identity": b"\x01" * 40}, {},
     ("hello", AES_128_GCM, False)),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_server_takes_or_refuses_pre_shared_key(server, case):
    _, group, suites, first, second, expected = case
    port, ticket = server(group)
    assert exchange(port, ticket, suites, first, second) == expected


def early_record(size: int) -> bytes:
    return b"\x17\x03\x03" + u16(size) + os.urandom(size)


# A record of early data holds 2^14 bytes and the inner type, and a tag of
# 16 bytes: 16401 bytes, within 2^14 + 256, is skipped after a retry request
# (in the clear, before the second hello) as before one (under keys the
# server does not have); one byte past that limit is an overflow. What is
# skipped is counted as it arrives, record headers included: no more than
# that one full record, however the data is split.
@pytest.mark.parametrize("early, expected", [
    (early_record(16401), TAKEN),
    (early_record(16641), 22),
    (early_record(8210) * 2, 10),
    (early_record(17) * 1000, 10),
    (early_record(0) * 4000, 10),
], ids=["16401", "16641", "2x8210", "1000x17", "4000x0"])
def test_skipped_early_data_after_retry(server, early, expected):
    port, ticket = server("secp256r1")
    assert exchange(port, ticket, (AES_256_GCM,), early=early) == \
        (("retry", AES_256_GCM, False), expected)
