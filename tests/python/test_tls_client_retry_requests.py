"""Our TLS 1.3 client (sctool tls-connect) against a scripted server on
127.0.0.1 that answers its first ClientHello with a HelloRetryRequest and
reads the second hello. A retry request must change the hello: it names a
group the client offered without a share, or carries a cookie, or both
(RFC 8446 4.1.4). A cookie alone asks only for itself back, so the second
hello echoes it and keeps its key shares; one that changes nothing is
refused with illegal_parameter, an empty cookie (cookie<1..2^16-1>) with
decode_error. Apart from its key shares, cookie and pre-shared key, the second
hello is the first as it was (RFC 8446 4.1.2). The server stops after the
second hello, so the client ends with an error either way; the test judges
what it sent.
"""

import pytest

# client: the fixture that finds sctool or skips.
from test_tls_hostile_keys import (OneConnectionServer, client, handshake, record,  # noqa: F401
                                   run_client, split_records, vector)

# SHA-256 of "HelloRetryRequest": the random that marks a ServerHello as one.
RETRY_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
X25519, SECP256R1 = 0x001D, 0x0017
COOKIE = b"C" * 100


def hello_parts(body: bytes):
    """(session id, extensions as {type: data}) of a ClientHello body."""
    session_id, _, extensions = hello_fields(body)
    return session_id, extensions


def hello_fields(body: bytes):
    """(session id, cipher suites, extensions as {type: data}) of a
    ClientHello body."""
    at = 2 + 32
    session_id = body[at + 1:at + 1 + body[at]]
    at += 1 + body[at]
    suites = body[at + 2:at + 2 + int.from_bytes(body[at:at + 2], "big")]
    at += 2 + len(suites)
    at += 1 + body[at]                                  # compression methods
    end = at + 2 + int.from_bytes(body[at:at + 2], "big")
    at += 2
    extensions = {}
    while at + 4 <= end:
        kind, n = int.from_bytes(body[at:at + 2], "big"), int.from_bytes(body[at + 2:at + 4], "big")
        extensions[kind] = body[at + 4:at + 4 + n]
        at += 4 + n
    return session_id, suites, extensions


def share_groups(key_share: bytes):
    """The groups of a ClientHello's key_share extension data."""
    groups, at = [], 2
    while at + 4 <= len(key_share):
        groups.append(int.from_bytes(key_share[at:at + 2], "big"))
        at += 4 + int.from_bytes(key_share[at + 2:at + 4], "big")
    return groups


class RetryingServer(OneConnectionServer):
    """Takes one connection: reads the ClientHello, answers with a
    HelloRetryRequest carrying retry_extensions, then keeps the client's
    records until it sends a second ClientHello or an alert, or closes."""

    def __init__(self, retry_extensions: bytes):
        self.retry_extensions = retry_extensions
        self.first = None
        super().__init__()

    def serve(self, conn):
        data = b""
        while not [r for r in split_records(data) if r[0] == 22]:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError("the client closed during its hello")
            data += chunk
        body = [r for r in split_records(data) if r[0] == 22][0][1][4:]
        session_id, self.first_suites, self.first = hello_fields(body)
        extensions = b"\x00\x2b" + vector(2, b"\x03\x04") + self.retry_extensions
        retry = (b"\x03\x03" + RETRY_RANDOM + vector(1, session_id) + b"\x13\x01" + b"\x00"
                 + vector(2, extensions))
        conn.sendall(record(22, handshake(2, retry)))
        self.keep_until(conn, {21, 22})


COOKIE_EXTENSION = b"\x00\x2c" + vector(2, vector(2, COOKIE))


def group_extension(group: int) -> bytes:
    return b"\x00\x33" + vector(2, group.to_bytes(2, "big"))


# (retry request's extensions, the groups of the second hello's shares or
# the alert description with which the client must refuse, whether the
# cookie comes back)
CASES = {
    "a cookie alone": (COOKIE_EXTENSION, "same", True),
    "a group without a share": (group_extension(SECP256R1), [SECP256R1], False),
    "a group and a cookie": (group_extension(SECP256R1) + COOKIE_EXTENSION, [SECP256R1], True),
    "nothing to change": (b"", 47, False),
    "the group already shared": (group_extension(X25519), 47, False),
    "an empty cookie": (b"\x00\x2c" + vector(2, vector(2, b"")), 50, False),
    "an empty cookie and a group": (group_extension(SECP256R1) + b"\x00\x2c\x00\x02\x00\x00", 50,
                                    False),
}

# What the second hello may change: key_share, early_data, cookie,
# pre_shared_key and padding.
MAY_CHANGE = {0x33, 0x2A, 0x2C, 0x29, 0x15}


@pytest.mark.parametrize("case", CASES)
def test_a_retry_request_is_answered_by_the_hello_it_asks_for(client, tmp_path, case):
    extensions, groups, cookie = CASES[case]
    server = RetryingServer(extensions)
    run_client(server.port, "--protocols", "tls1.3", "--groups", "x25519,secp256r1", cwd=tmp_path)
    records = server.records()
    hellos = [body for kind, body in records if kind == 22]
    alerts = [body for kind, body in records if kind == 21]
    if isinstance(groups, int):
        assert hellos == [] and alerts == [bytes([2, groups])], records
        return
    assert len(hellos) == 1, records
    _, suites, second = hello_fields(hellos[0][4:])
    want = share_groups(server.first[0x33]) if groups == "same" else groups
    assert share_groups(second[0x33]) == want
    assert (second.get(0x2C) == vector(2, COOKIE)) == cookie
    kept = {k: v for k, v in server.first.items() if k not in MAY_CHANGE}
    assert {k: v for k, v in second.items() if k not in MAY_CHANGE} == kept
    assert suites == server.first_suites


# Our client lists groups for TLS 1.2 as well (binary curves, secp256k1); a
# retry request may name only a group TLS 1.3 defines (RFC 8446 4.2.7).
@pytest.mark.parametrize("group", [0x0009, 0x0016], ids=["sect283k1", "secp256k1"])
def test_a_retry_request_naming_a_group_of_tls12_only_is_refused(client, tmp_path, group):
    server = RetryingServer(group_extension(group))
    run_client(server.port, "--protocols", "tls1.2,tls1.3", cwd=tmp_path)
    records = server.records()
    assert 0x0A in server.first and group.to_bytes(2, "big") in server.first[0x0A], records
    assert [r for r in records if r[0] == 22] == [], records
    assert [body for kind, body in records if kind == 21] == [bytes([2, 47])], records
