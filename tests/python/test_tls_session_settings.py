"""A kept session (sctool tls-connect --sess-in) never widens what the client
was set to: it is offered only when its protocol and its suite are among the
client's own, else the client makes a full handshake under its settings, and
no hello it sends names a version or a suite it was not given. Against
openssl s_server on 127.0.0.1: one server makes the session, another (which
keeps sessions, or not) takes the second connection.
"""
import os
import socket
import threading

import pytest

from test_tls_interop import REVERSED, certs, connect, openssl_server, session_line, sctool  # noqa: F401
from test_tls_server_hellos import ext, read_record, u16

SUITE_256 = ["--suites", "ECDHE_RSA_AES_256_GCM_SHA384"]
NO_RESUMPTION = ["-no_ticket", "-no_cache"]

# id: (session's protocol, suites of the connection that makes it, server's
#      options, options of a second server for the second connection (None:
#      the same server, which can take the session up), second client's
#      options, outcome): outcome is (protocol, suite, resumed) of a
#      connection that must come up, or None for one that must fail before
#      any data (the server speaks no version the client was set to).
CASES = {
    "1.2 session, client set to 1.3 only": (
        "tls1.2", SUITE_256, ["-tls1_2"], None,
        ["--protocols", "tls1.3", "--suites", "TLS_AES_128_GCM_SHA256"], None),
    "1.2 session, client set to 1.3 only, server keeps nothing": (
        "tls1.2", SUITE_256, ["-tls1_2"], ["-tls1_2", *NO_RESUMPTION],
        ["--protocols", "tls1.3", "--suites", "TLS_AES_128_GCM_SHA256"], None),
    "1.2 session of a suite the client no longer enables": (
        "tls1.2", SUITE_256, ["-tls1_2"], None,
        ["--protocols", "tls1.2", "--suites", "ECDHE_RSA_AES_128_GCM_SHA256"],
        ("tls1.2", "ECDHE_RSA_AES_128_GCM_SHA256", "no")),
    # A server that does not take the session up (it now takes another
    # suite, or no longer speaks the session's version) gets the hello the
    # settings make, and a full handshake under them follows.
    "1.2 session of a suite the server no longer takes": (
        "tls1.2", SUITE_256, ["-tls1_2"], ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
        ["--protocols", "tls1.2"], ("tls1.2", "ECDHE_RSA_AES_128_GCM_SHA256", "no")),
    "1.1 session, server speaking 1.2 only": (
        "tls1.1", [], ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], ["-tls1_2"],
        ["--protocols", "tls1.1,tls1.2"], ("tls1.2", None, "no")),
    "1.2 session within the settings resumes": (
        "tls1.2", SUITE_256, ["-tls1_2"], None, ["--protocols", "tls1.2"],
        ("tls1.2", "ECDHE_RSA_AES_256_GCM_SHA384", "yes")),
    # Beside TLS 1.3 a 1.2 session's ticket goes only to a server that
    # declined 1.3 when the session was made: one never asked may speak 1.3,
    # and some of those misread a 1.2 ticket there. Not asked, this server
    # (which keeps no sessions of its tickets) makes a full handshake.
    # (The first hello offers 1.3 only with a suite of 1.3 among its own.)
    "1.2 session made where 1.3 was declined resumes beside 1.3": (
        "tls1.2,tls1.3", ["--suites", "ECDHE_RSA_AES_256_GCM_SHA384,TLS_AES_256_GCM_SHA384"], ["-tls1_2"], None, ["--protocols", "tls1.2,tls1.3"],
        ("tls1.2", "ECDHE_RSA_AES_256_GCM_SHA384", "yes")),
    "1.2 session made under 1.2 alone, offered beside 1.3": (
        "tls1.2", SUITE_256, ["-tls1_2"], None, ["--protocols", "tls1.2,tls1.3"],
        ("tls1.2", None, "no")),
    # The hello offers TLS 1.3 beside the session: a server able of it
    # takes 1.3, with or without the session kept.
    "1.2 session within the settings, server able of 1.3": (
        "tls1.2", SUITE_256, [], None, ["--protocols", "tls1.2,tls1.3"], ("tls1.3", None, "no")),
    "1.2 session within the settings, server able of 1.3 keeps nothing": (
        "tls1.2", SUITE_256, [], [*NO_RESUMPTION], ["--protocols", "tls1.2,tls1.3"],
        ("tls1.3", None, "no")),
    "1.3 session of a suite the client no longer enables": (
        "tls1.3", ["--suites", "TLS_AES_128_GCM_SHA256"], ["-tls1_3"], None,
        ["--protocols", "tls1.3", "--suites", "TLS_AES_256_GCM_SHA384"],
        ("tls1.3", "AES_256_GCM_SHA384", "no")),
    "1.3 session within the settings resumes": (
        "tls1.3", ["--suites", "TLS_AES_128_GCM_SHA256"], [], None,
        ["--protocols", "tls1.2,tls1.3", "--suites", "TLS_AES_128_GCM_SHA256,ECDHE_RSA_AES_128_GCM_SHA256"],
        ("tls1.3", "AES_128_GCM_SHA256", "yes")),
    "1.3 session, client set to 1.2 only": (
        "tls1.3", [], [], None, ["--protocols", "tls1.2"], ("tls1.2", None, "no")),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_kept_session_stays_within_client_settings(sctool, certs, tmp_path, case):
    version, first_suites, server_opts, second_server, client_opts, outcome = CASES[case]
    key = ["-cert", "rsa.crt", "-key", "rsa.key"]
    sess = tmp_path / "session.txt"
    accepts = "2" if second_server is None else "1"
    peer, port = openssl_server(certs, "-naccept", accepts, "-rev", *key, *server_opts)
    try:
        first = connect(sctool, certs, port, "--protocols", version, *first_suites,
                        "--servername", "localhost", "--sess-out", str(sess))
        assert first.stdout == REVERSED, first.stderr.decode()
        if second_server is not None:
            peer.stop()
            peer, port = openssl_server(certs, "-naccept", "1", "-rev", *key, *second_server)
        second = connect(sctool, certs, port, "--servername", "localhost", "--sess-in", str(sess),
                         *client_opts)
    finally:
        peer.stop()
    err = second.stderr.decode(errors="replace")
    if outcome is None:
        assert second.returncode != 0 and second.stdout == b"", err
        assert "client: protocol=" not in err, err
        return
    assert second.stdout == REVERSED, err
    got = session_line(second.stderr, "client")
    protocol, suite, resumed = outcome
    assert got["protocol"] == protocol, err
    if suite is not None:
        assert got["cipher"] == suite, err
    assert got["resumed"] == resumed, err


# A server that claims to take the kept session up (it echoes the session id
# the hello offered) takes it as it was made: another version, or another
# suite, is refused, though the hello offered them for a full handshake.
# (version of the ServerHello, its suite, the client's alert)
RESUMPTION_CLAIMS = {
    "another version": (b"\x03\x02", 0xC014, 70),
    "another suite": (b"\x03\x03", 0xC02F, 47),
}


@pytest.mark.parametrize("case", RESUMPTION_CLAIMS, ids=list(RESUMPTION_CLAIMS))
def test_resumption_claim_keeps_the_session_version_and_suite(sctool, certs, tmp_path, case):
    version, suite, alert = RESUMPTION_CLAIMS[case]
    sess = tmp_path / "session.txt"
    peer, port = openssl_server(certs, "-naccept", "1", "-rev", "-cert", "rsa.crt", "-key", "rsa.key",
                                "-tls1_2")
    try:
        first = connect(sctool, certs, port, "--protocols", "tls1.2", *SUITE_256,
                        "--servername", "localhost", "--sess-out", str(sess))
        assert first.stdout == REVERSED, first.stderr.decode()
    finally:
        peer.stop()
    listener = socket.create_server(("127.0.0.1", 0))
    answer = {}

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(10)
            _, body = read_record(conn)
            at = 4 + 2 + 32
            session_id = body[at + 1:at + 1 + body[at]]
            answer["offered"] = session_id
            extensions = ext(0xFF01, b"\x00") + ext(23, b"")
            hello = (version + os.urandom(32) + bytes([len(session_id)]) + session_id + u16(suite) +
                     b"\x00" + u16(len(extensions)) + extensions)
            message = b"\x02" + len(hello).to_bytes(3, "big") + hello
            conn.sendall(b"\x16" + version + u16(len(message)) + message)
            answer["reply"] = read_record(conn)

    server = threading.Thread(target=serve)
    server.start()
    try:
        second = connect(sctool, certs, listener.getsockname()[1], "--servername", "localhost",
                         "--protocols", "tls1.1,tls1.2", "--sess-in", str(sess), "--timeout", "10")
    finally:
        server.join(timeout=30)
        listener.close()
    assert answer["offered"], "the hello offered no session"
    assert second.returncode != 0
    assert answer["reply"] == (21, bytes([2, alert])), answer["reply"]
