"""Our TLS 1.2 client (sctool tls-connect) against a scripted server on
127.0.0.1 whose first flight breaks a rule: every refusal tells the server
why with a fatal alert, the one its kind of fault calls for (RFC 5246
7.2.2, RFC 8446 6.2): illegal_parameter for a value the client did not
offer, unexpected_message for a message out of order, handshake_failure
where the two ends cannot go on together.
"""
import os

import pytest

from test_tls_hostile_keys import (OneConnectionServer, client, handshake, record,  # noqa: F401
                                   rsa_server_key, run_client, split_records, vector)

RSA_AES_128_GCM_SHA256 = b"\x00\x9C"
ECDHE_RSA_AES_128_CBC_SHA = b"\xC0\x13"
ECDHE_RSA_AES_128_GCM_SHA256 = b"\xC0\x2F"
AES_128_GCM_SHA256 = b"\x13\x01"
RENEGOTIATION_INFO = b"\xff\x01" + vector(2, b"\x00")
EXTENDED_MASTER_SECRET = b"\x00\x17" + vector(2, b"")


class FlightServer(OneConnectionServer):
    """Reads the ClientHello, sends the flight that flight(session id of the
    hello) makes, then keeps what the client sends until an alert (or,
    unless past_keys, a ChangeCipherSpec) or the end."""

    def __init__(self, flight, past_keys=False):
        self.flight = flight
        self.until = {21} if past_keys else {20, 21}
        super().__init__()

    def serve(self, conn):
        hello = self.read_hello(conn)
        session_id = hello[4 + 2 + 32 + 1:4 + 2 + 32 + 1 + hello[4 + 2 + 32]]
        conn.sendall(record(22, self.flight(session_id)))
        self.keep_until(conn, self.until)


def server_hello(suite, extensions=RENEGOTIATION_INFO + EXTENDED_MASTER_SECRET, compression=0,
                 session_id=b""):
    return handshake(2, b"\x03\x03" + os.urandom(32) + vector(1, session_id) + suite
                     + bytes([compression]) + vector(2, extensions))


def certificate(der):
    return handshake(11, vector(3, vector(3, der)))


# (first flight of the server from its certificate's DER and the session
# id of the hello, options of the client, its alert)
CASES = {
    "compression method 2": (
        lambda der, sid: server_hello(ECDHE_RSA_AES_128_GCM_SHA256, compression=2), [], 47),
    "TLS 1.3 suite in a TLS 1.2 hello": (
        lambda der, sid: server_hello(AES_128_GCM_SHA256), [], 47),
    "ServerKeyExchange under RSA key transport": (
        lambda der, sid: server_hello(RSA_AES_128_GCM_SHA256) + certificate(der)
        + handshake(12, b"\x03\x00\x17" + vector(1, b"\x04" + b"\x00" * 64)), ["--insecure"], 10),
    "explicit curve in ServerKeyExchange": (
        lambda der, sid: server_hello(ECDHE_RSA_AES_128_GCM_SHA256) + certificate(der)
        + handshake(12, b"\x01" + b"\x00" * 40), ["--insecure"], 47),
    "finite-field group in an ECDHE ServerKeyExchange": (
        lambda der, sid: server_hello(ECDHE_RSA_AES_128_GCM_SHA256) + certificate(der)
        + handshake(12, b"\x03\x01\x00" + vector(1, b"\x04" + b"\x00" * 64)),
        ["--insecure", "--groups", "x25519,ffdhe2048"], 47),
    # The session kept with an extended master secret is taken up by a
    # ServerHello without one (RFC 7627 5.3).
    "resumed without the extended master secret": (
        lambda der, sid: server_hello(ECDHE_RSA_AES_128_GCM_SHA256, RENEGOTIATION_INFO, session_id=sid),
        ["--insecure", "--sess-in", "session.txt"], 40),
    # A hello that offered only a kept session's TLS 1.1 is answered at 1.2:
    # the version was not offered, and a session resumes at its own.
    "kept TLS 1.1 session answered at TLS 1.2": (
        lambda der, sid: server_hello(ECDHE_RSA_AES_128_CBC_SHA, session_id=sid),
        ["--insecure", "--sess-in", "session11.txt", "--protocols", "tls1.1,tls1.2"], 70),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_refusal_of_the_server_flight_is_told_with_its_alert(client, rsa_server_key, tmp_path, case):
    d, der, _ = rsa_server_key
    flight, options, alert = CASES[case]
    (tmp_path / "session.txt").write_text(
        "protocol=tls1.2\ncipher=ECDHE_RSA_AES_128_GCM_SHA256\nmaster=" + "ab" * 48
        + "\nsession-id=" + "cd" * 32 + "\nems=1\n")
    (tmp_path / "session11.txt").write_text(
        "protocol=tls1.1\ncipher=ECDHE_RSA_AES_128_CBC_SHA\nmaster=" + "ab" * 48
        + "\nsession-id=" + "cd" * 32 + "\nems=1\n")
    server = FlightServer(lambda sid: flight(der, sid))
    code, out, _ = run_client(server.port, *options, cwd=tmp_path)
    records = server.records()
    assert code == 1, out
    assert [r for r in records if r[0] != 22] == [(21, bytes([2, alert]))], (records, out)


def test_ticket_not_agreed_to_is_refused_with_an_alert(client, rsa_server_key, tmp_path):
    """A NewSessionTicket from a server whose ServerHello did not take up
    the session_ticket extension (RFC 5077 3.3) comes after the client has
    sent its Finished: the refusal is an alert under the new keys, its
    description unseen here, but an alert all the same."""
    d, der, _ = rsa_server_key
    ticket = handshake(4, b"\x00\x00\x01\x2c" + vector(2, b"T" * 32))
    server = FlightServer(lambda sid: server_hello(RSA_AES_128_GCM_SHA256) + certificate(der)
                          + handshake(14, b"") + ticket, past_keys=True)
    code, out, _ = run_client(server.port, "--insecure", cwd=tmp_path)
    records = server.records()
    assert code == 1 and "Session Ticket extension is denied" in out, out
    assert [r[0] for r in records if r[0] != 22] == [20, 21], (records, out)
