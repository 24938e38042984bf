"""ClientHellos that are malformed or leave the server nothing to sign with,
sent by a scripted client on 127.0.0.1 to our server (sctool tls-serve) and
to openssl s_server: each answer, an alert or a ServerHello, is compared,
and where the two differ the reason is said beside the case.
"""
import os
import socket
import struct
import subprocess

import pytest

from test_tls_interop import certs, openssl_server, sctool  # noqa: F401 (fixtures)

ECDHE_RSA, ECDHE_ECDSA, TLS13 = 0xC02F, 0xC02B, 0x1301
X25519, SECP256R1 = 29, 23


def u16(n: int) -> bytes:
    return struct.pack(">H", n)


def ext(code: int, body: bytes) -> bytes:
    return u16(code) + u16(len(body)) + body


def codes(*values: int) -> bytes:
    return u16(2 * len(values)) + b"".join(u16(v) for v in values)


def tls12(suite, *extensions) -> bytes:
    return hello([suite], [ext(10, codes(X25519, SECP256R1)), *extensions])


def tls13(*extensions, methods=b"\x00") -> bytes:
    share = u16(X25519) + u16(32) + os.urandom(32)
    return hello([TLS13], [ext(10, codes(X25519)), ext(43, b"\x02\x03\x04"),
                           ext(51, u16(len(share)) + share), *extensions], methods=methods)


def hello(suites, extensions, methods=b"\x00", random=None, session_id=b"") -> bytes:
    """A ClientHello record: legacy version 3.3, a fresh random (or the one
    given), the session id (none unless told), the suites, the compression
    methods (the null one alone unless told) and the extensions."""
    block = b"".join(extensions)
    body = (b"\x03\x03" + (random or os.urandom(32)) + bytes([len(session_id)]) + session_id +
            codes(*suites) +
            bytes([len(methods)]) + methods + u16(len(block)) + block)
    message = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + u16(len(message)) + message


SIGNATURE_ALGORITHMS = ext(13, codes(0x0804, 0x0403, 0x0401))
POINT_FORMATS = ext(11, b"\x01\x00")


def pre_shared_key(identity: bytes) -> bytes:
    """A pre_shared_key extension offering identity with an age of 0 and a
    binder of 32 zero bytes."""
    identities = u16(len(identity)) + identity + b"\x00" * 4
    return ext(41, u16(len(identities)) + identities + u16(33) + b"\x20" + b"\x00" * 32)


def alpn(*names: bytes) -> bytes:
    protocols = b"".join(bytes([len(n)]) + n for n in names)
    return ext(16, u16(len(protocols)) + protocols)


# id, hello, key of the server, protocol, our answer, openssl's answer: an
# alert description, or "hello" for a ServerHello.
CASES = [
    ("empty-signature-list", tls13(ext(13, u16(0))), "rsa", "tls1.3", 50, 50),
    ("empty-signature-body", tls12(ECDHE_RSA, POINT_FORMATS, ext(13, b"")), "rsa", "tls1.2", 50, 50),
    ("empty-server-name-body", tls12(ECDHE_RSA, POINT_FORMATS, SIGNATURE_ALGORITHMS, ext(0, b"")),
     "rsa", "tls1.2", 50, 50),
    ("empty-server-name-list", tls12(ECDHE_RSA, POINT_FORMATS, SIGNATURE_ALGORITHMS, ext(0, u16(0))),
     "rsa", "tls1.2", 50, 50),
    # A host name is one byte at least (RFC 6066 3); openssl takes an empty
    # one, gnutls-serv refuses it with decode_error too.
    ("empty-host-name", tls12(ECDHE_RSA, POINT_FORMATS, SIGNATURE_ALGORITHMS,
                              ext(0, u16(3) + b"\x00" + u16(0))), "rsa", "tls1.2", 50, "hello"),
    # RFC 8422 5.1.2 has the server abort with illegal_parameter; openssl
    # and gnutls-serv go on.
    ("point-formats-without-uncompressed", tls12(ECDHE_RSA, ext(11, b"\x01\x01"), SIGNATURE_ALGORITHMS),
     "rsa", "tls1.2", 47, "hello"),
    ("point-formats-in-tls13", tls13(ext(11, b"\x01\x01"), SIGNATURE_ALGORITHMS), "rsa", "tls1.3",
     "hello", "hello"),
    ("only-rsa-pss-pss-for-rsa-key", tls12(ECDHE_RSA, POINT_FORMATS, ext(13, codes(0x0809))),
     "rsa", "tls1.2", 40, 40),
    ("only-undefined-schemes-for-ecdsa-key", tls13(ext(13, codes(0xFEFE, 0x0101))), "ec", "tls1.3",
     40, 40),
    ("only-undefined-schemes-tls12-ecdsa", tls12(ECDHE_ECDSA, POINT_FORMATS, ext(13, codes(0xFEFE))),
     "ec", "tls1.2", 40, 40),
    # A TLS 1.3 hello offers exactly the null method (RFC 8446 4.1.2).
    ("tls13-methods-deflate-and-null", tls13(SIGNATURE_ALGORITHMS, methods=b"\x01\x00"), "rsa",
     "tls1.3", 47, 47),
    ("tls13-methods-null-twice", tls13(SIGNATURE_ALGORITHMS, methods=b"\x00\x00"), "rsa",
     "tls1.3", 47, 47),
    # A cookie holds one byte at least (RFC 8446 4.2.2); openssl passes over
    # a cookie extension it did not ask for without reading it.
    ("tls13-empty-cookie", tls13(SIGNATURE_ALGORITHMS, ext(44, u16(0))), "rsa", "tls1.3", 50,
     "hello"),
    # One name of each type at most (RFC 6066 3).
    ("two-host-names", tls12(ECDHE_RSA, POINT_FORMATS, SIGNATURE_ALGORITHMS,
                             ext(0, u16(21) + b"\x00" + u16(9) + b"localhost" + b"\x00" + u16(6) +
                                 b"other.")), "rsa", "tls1.2", 50, 50),
    # A client that offers a pre-shared key says how it may be used (RFC
    # 8446 4.2.9).
    ("psk-without-modes", tls13(SIGNATURE_ALGORITHMS, pre_shared_key(b"\x01" * 40)), "rsa",
     "tls1.3", 109, 109),
    ("psk-with-modes", tls13(SIGNATURE_ALGORITHMS, ext(45, b"\x01\x01"), pre_shared_key(b"\x01" * 40)),
     "rsa", "tls1.3", "hello", "hello"),
    # A PSK identity is one byte at least (RFC 8446 4.2.11).
    ("psk-empty-identity", tls13(SIGNATURE_ALGORITHMS, ext(45, b"\x01\x01"), pre_shared_key(b"")),
     "rsa", "tls1.3", 50, 50),
    # A protocol list names one protocol at least, and no name is empty (RFC
    # 7301 3.1).
    ("alpn-empty-list", tls13(SIGNATURE_ALGORITHMS, alpn()), "rsa", "tls1.3", 50, 50),
    ("alpn-empty-name", tls13(SIGNATURE_ALGORITHMS, alpn(b"h2", b"")), "rsa", "tls1.3", 50, 50),
    ("alpn-tls12-empty-list", tls12(ECDHE_RSA, POINT_FORMATS, SIGNATURE_ALGORITHMS, alpn()), "rsa",
     "tls1.2", 50, 50),
]


def read_exactly(s: socket.socket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        chunk = s.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def answer(port: int, data: bytes):
    """The first record the server sends back: an alert's description, or
    "hello" for a handshake record that starts with a ServerHello."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        head = read_exactly(s, 5)
        body = read_exactly(s, 2) if len(head) == 5 else b""
    if len(body) < 2:
        return f"closed after {head + body!r}"
    if head[0] == 21:
        return body[1]
    if head[0] == 22 and body[0] == 2:
        return "hello"
    return f"record {head + body!r}"


def our_server(sctool, certs, key, protocol, *options):  # noqa: F811
    proc = subprocess.Popen([sctool, "tls-serve", "0", f"{key}.crt", f"{key}.key", "--count", "1",
                             "--protocols", protocol, "--timeout", "10", *options],
                            cwd=certs, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = proc.stdout.readline()
    assert line.startswith(b"ACCEPT"), line
    return proc, int(line.split()[1])


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_server_answers_hello_as_openssl_does(sctool, certs, case):  # noqa: F811
    _, data, key, protocol, ours, theirs = case
    proc, port = our_server(sctool, certs, key, protocol)
    try:
        assert answer(port, data) == ours
    finally:
        proc.kill()
        proc.communicate()
    flag = "-tls1_3" if protocol == "tls1.3" else "-tls1_2"
    peer, port = openssl_server(certs, "-naccept", "1", "-cert", f"{key}.crt", "-key", f"{key}.key", flag)
    try:
        assert answer(port, data) == theirs
    finally:
        peer.stop()


# ---------------------------------------------------------------------------
# The second ClientHello after a HelloRetryRequest

HELLO_RETRY_RANDOM = bytes.fromhex(
    "CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")
AES_128_GCM, AES_256_GCM = 0x1301, 0x1302


def public_share(group: int) -> bytes:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, x25519
    if group == X25519:
        return x25519.X25519PrivateKey.generate().public_key().public_bytes_raw()
    return ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


GREASE = 0x2A2A
SESSION_ID = bytes(range(32))


def server_name(name: bytes) -> bytes:
    entry = b"\x00" + u16(len(name)) + name
    return ext(0, u16(len(entry)) + entry)


def retry_hello(random: bytes, shares, suites=(AES_128_GCM,), extra=(), session_id=SESSION_ID,
                name=b"localhost") -> bytes:
    """A TLS 1.3 hello to name with session_id, offering a GREASE group,
    secp256r1 and x25519, with a key share for each group in shares (a
    GREASE one holds a single zero byte, as clients send it)."""
    keys = ((g, b"\x00" if g == GREASE else public_share(g)) for g in shares)
    entries = b"".join(u16(g) + u16(len(k)) + k for g, k in keys)
    return hello(list(suites), [server_name(name), ext(10, codes(GREASE, SECP256R1, X25519)),
                                ext(43, b"\x02\x03\x04"), SIGNATURE_ALGORITHMS,
                                ext(51, u16(len(entries)) + entries), *extra],
                 random=random, session_id=session_id)


def read_record(s: socket.socket):
    head = read_exactly(s, 5)
    if len(head) < 5:
        return None, head
    return head[0], read_exactly(s, int.from_bytes(head[3:5], "big"))


def next_answer(s: socket.socket):
    """The next record after any change_cipher_spec: an alert's
    description, a note that the server closed, or (type, body)."""
    while True:
        kind, body = read_record(s)
        if kind != 20:
            break
    if kind is None or len(body) < 2:
        return f"closed after {body!r}"
    if kind == 21:
        return body[1]
    return kind, body


def retried(port: int, second) -> object:
    """Sends a hello without key shares; once the server has asked for a
    group with a HelloRetryRequest, sends second(group) and gives the answer
    to it as answer() does."""
    random = os.urandom(32)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(retry_hello(random, ()))
        kind, body = read_record(s)
        assert kind == 22 and body[0] == 2 and body[6:38] == HELLO_RETRY_RANDOM, (kind, body)
        group = int.from_bytes(body[body.index(b"\x00\x33\x00\x02") + 4:][:2], "big")
        s.sendall(second(random, group))
        reply = next_answer(s)
    if not isinstance(reply, tuple):
        return reply
    kind, body = reply
    return "hello" if kind == 22 and body[0] == 2 else f"record {kind} {body[:8]!r}"


# id, the second hello for (random, group asked for), our answer, openssl's.
RETRIES = [
    ("as-asked", lambda r, g: retry_hello(r, [g]), "hello", "hello"),
    # The second hello keeps the first's suites (RFC 8446 4.1.2): the suite
    # the retry request named must still be offered.
    ("other-suite-only", lambda r, g: retry_hello(r, [g], suites=(AES_256_GCM,)), 47, 47),
    ("suites-added", lambda r, g: retry_hello(r, [g], suites=(AES_256_GCM, AES_128_GCM)), 47, 47),
    # One share, of the group asked for.
    ("two-shares", lambda r, g: retry_hello(r, [g, X25519 if g != X25519 else SECP256R1]), 47, 47),
    ("share-of-another-group",
     lambda r, g: retry_hello(r, [X25519 if g != X25519 else SECP256R1]), 47, 47),
    # No early data once the server has asked for another hello (RFC 8446
    # 4.2.10).
    ("early-data", lambda r, g: retry_hello(r, [g], extra=[ext(42, b"")]), 47, 47),
    # Nothing else changes: a GREASE share beside the one asked for is a
    # second share, and session id and server name stay the first's.
    ("grease-share-too", lambda r, g: retry_hello(r, [GREASE, g]), 47, 47),
    ("other-session-id", lambda r, g: retry_hello(r, [g], session_id=b"\x22" * 32), 47, "hello"),
    ("no-session-id", lambda r, g: retry_hello(r, [g], session_id=b""), 47, "hello"),
    ("other-server-name", lambda r, g: retry_hello(r, [g], name=b"other.example"), 47, "hello"),
]


@pytest.mark.parametrize("case", RETRIES, ids=[c[0] for c in RETRIES])
def test_second_hello_after_retry_request(sctool, certs, case):  # noqa: F811
    _, second, ours, theirs = case
    proc, port = our_server(sctool, certs, "rsa", "tls1.3")
    try:
        assert retried(port, second) == ours
    finally:
        proc.kill()
        proc.communicate()
    peer, port = openssl_server(certs, "-naccept", "1", "-cert", "rsa.crt", "-key", "rsa.key",
                                "-tls1_3")
    try:
        assert retried(port, second) == theirs
    finally:
        peer.stop()


# A client narrows the second hello's suites to the one the retry request
# named (ours does), or keeps them all: both answer it.
@pytest.mark.parametrize("client_options", [[], ["--suites", "TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384"]],
                         ids=["default suites", "two suites"])
def test_our_client_and_server_meet_after_a_retry_request(sctool, certs, client_options):  # noqa: F811
    proc, port = our_server(sctool, certs, "rsa", "tls1.3", "--groups", "secp256r1")
    try:
        client = subprocess.run([sctool, "tls-connect", "127.0.0.1", str(port), "--insecure",
                                 "--protocols", "tls1.3", "--groups", "x25519,secp256r1", "--timeout", "10",
                                 "--send", "hi", "--read", "2", *client_options],
                                cwd=certs, capture_output=True, timeout=60)
    finally:
        proc.kill()
        proc.communicate()
    assert client.returncode == 0, client.stderr
    assert client.stdout == b"hi"
