"""A client session kept in a file (sctool tls-connect --sess-out) and read
back (--sess-in) may have been edited by hand. A field that does not read
stops the client with a message naming the file, the line and the field; a
session that reads but could not be what a handshake made (a certificate
entry with bytes after its encoding, a session id longer than 32 bytes, a
master secret of another length, a suite of another protocol) is not
offered: the client makes a full handshake, which checks what the server
sends now. Against openssl s_server on 127.0.0.1.
"""
import re
import subprocess
import time

import pytest

from test_tls_interop import REVERSED, certs, connect, openssl_server, session_line, sctool  # noqa: F401


def fresh_session(sctool, certs, port, path, version="tls1.2"):
    first = connect(sctool, certs, port, "--protocols", version, "--servername", "localhost",
                    "--sess-out", str(path))
    assert first.stdout == REVERSED, first.stderr.decode()
    return path.read_text()


def server_for(certs, version, *options):
    """openssl s_server for two connections: TLS 1.2 resuming by session id
    alone, TLS 1.3 by its tickets."""
    flags = ["-tls1_2", "-no_ticket"] if version == "tls1.2" else ["-tls1_3"]
    return openssl_server(certs, "-naccept", "2", "-rev", *options, "-cert", "rsa.crt", "-key", "rsa.key", *flags)


def edit(text, field, change):
    """The session text with the first line of field passed through change."""
    return re.sub(rf"^{field}=(.*)$", lambda m: f"{field}={change(m[1])}", text, count=1, flags=re.M)


# (field, change of its value): none of them reads.
UNREADABLE = {
    "non-hex master": ("master", lambda v: "zz" + v[2:]),
    "odd master": ("master", lambda v: v[1:]),
    "non-hex certificate": ("peer-certificate", lambda v: "zz" + v[2:]),
    "non-hex session id": ("session-id", lambda v: "0x" + v[2:]),
    "unknown protocol": ("protocol", lambda v: "tls9"),
    "unknown suite": ("cipher", lambda v: "NO_SUCH_SUITE"),
    "extended master secret 2": ("ems", lambda v: "2"),
    "ticket lifetime not a number": ("ticket", lambda v: "00ff,abc,0,,0"),
    "ticket lifetime past 32 bits": ("ticket", lambda v: "00ff,4294967296,0,,0"),
    "ticket age signed": ("ticket", lambda v: "00ff,60,-1,,0"),
    "ticket time past 32 bits": ("ticket", lambda v: "00ff,60,0,,99999999999"),
    "ticket nonce not hex": ("ticket", lambda v: "00ff,60,0,q1,0"),
    "ticket of six parts": ("ticket", lambda v: "00ff,60,0,,0,1"),
}


@pytest.mark.parametrize("case", UNREADABLE, ids=list(UNREADABLE))
def test_unreadable_field_names_file_and_field(sctool, certs, tmp_path, case):
    field, change = UNREADABLE[case]
    peer, port = openssl_server(certs, "-rev", "-cert", "rsa.crt", "-key", "rsa.key", "-tls1_2", "-no_ticket")
    try:
        sess = tmp_path / "session.txt"
        text = fresh_session(sctool, certs, port, sess)
    finally:
        peer.stop()
    if field == "ticket":
        text += "ticket=00\n"
    edited = edit(text, field, change)
    assert edited != text
    sess.write_text(edited)
    line = 1 + next(i for i, l in enumerate(edited.splitlines()) if l.startswith(field + "="))
    r = connect(sctool, certs, port, "--protocols", "tls1.2", "--servername", "localhost", "--sess-in", str(sess))
    err = r.stderr.decode(errors="replace")
    assert r.returncode != 0 and r.stdout == b"", err
    assert f"session file {sess} line {line}: {field}" in err, err
    assert "sto" not in err, err


def ticket_part(index, change):
    """A change of one comma-separated part of a ticket line."""
    def apply(value):
        parts = value.split(",")
        parts[index] = change(parts[index])
        return ",".join(parts)
    return apply


# (version, field, change of its value, refusal): each reads, and is no
# session a handshake could have made. The client makes a full handshake
# instead, under its own protocols and suites.
NOT_OFFERED = {
    "certificate with a trailing byte": ("tls1.2", "peer-certificate", lambda v: v + "00", None),
    "certificate cut short": ("tls1.2", "peer-certificate", lambda v: v[:-2], None),
    "session id of 33 bytes": ("tls1.2", "session-id", lambda v: v + "00" * (33 - len(v) // 2), None),
    "master secret of 47 bytes": ("tls1.2", "master", lambda v: v[:-2], None),
    "master secret of 49 bytes": ("tls1.2", "master", lambda v: v + "00", None),
    "TLS 1.3 suite": ("tls1.2", "cipher", lambda v: "AES_128_GCM_SHA256", None),
    "no suite": ("tls1.2", "cipher", lambda v: "NONE", None),
    "129 certificates": ("tls1.2", "peer-certificate", lambda v: "\npeer-certificate=".join([v] * 129), None),
    "1.3 certificate with a trailing byte": ("tls1.3", "peer-certificate", lambda v: v + "00", None),
    # 30 82 xx xx written 30 83 00 xx xx: the same certificate, not in DER.
    "1.3 certificate length in three octets": ("tls1.3", "peer-certificate",
                                               lambda v: "308300" + v[4:] if v[:4] == "3082" else v, None),
    "1.3 resumption secret of 31 bytes": ("tls1.3", "master", lambda v: v[:-2], None),
    "1.3 ticket nonce of 256 bytes": ("tls1.3", "ticket", ticket_part(3, lambda v: "00" * 256), None),
    "1.3 empty ticket": ("tls1.3", "ticket", ticket_part(0, lambda v: ""), None),
}


@pytest.mark.parametrize("case", NOT_OFFERED, ids=list(NOT_OFFERED))
def test_impossible_session_is_not_offered(sctool, certs, tmp_path, case):
    version, field, change, refusal = NOT_OFFERED[case]
    peer, port = server_for(certs, version, "-msg")
    try:
        sess = tmp_path / "session.txt"
        text = fresh_session(sctool, certs, port, sess, version)
        edited = edit(text, field, change)
        assert edited != text
        sess.write_text(edited)
        second = connect(sctool, certs, port, "--protocols", version, "--servername", "localhost",
                         "--sess-in", str(sess))
    finally:
        seen = peer.output()
    err = second.stderr.decode(errors="replace")
    if refusal is None:
        assert second.stdout == REVERSED, err
        assert session_line(second.stderr, "client")["resumed"] == "no", err
    else:
        assert second.returncode != 0 and second.stdout == b"", err
        assert refusal in err, err
        # Only the first connection's hello reached the server.
        assert seen.count("ClientHello") == 1, seen


@pytest.mark.parametrize("version", ["tls1.2", "tls1.3"])
def test_unedited_session_resumes(sctool, certs, tmp_path, version):
    """The file as written is taken up again (the cases above differ from it
    by their one edit)."""
    peer, port = server_for(certs, version)
    try:
        sess = tmp_path / "session.txt"
        fresh_session(sctool, certs, port, sess, version)
        second = connect(sctool, certs, port, "--protocols", version, "--servername", "localhost",
                         "--sess-in", str(sess))
    finally:
        peer.stop()
    assert second.stdout == REVERSED, second.stderr.decode()
    assert session_line(second.stderr, "client")["resumed"] == "yes", second.stderr.decode()


# (lifetime the ticket names, seconds since it was made, whether it is
# offered): no ticket is offered past its lifetime, nor past 7 days whatever
# lifetime it names.
TICKET_AGES = {
    "lifetime 2 h, 1 h old": (7200, 3600, "yes"),
    "lifetime 2 h, 3 h old": (7200, 10800, "no"),
    "lifetime 8 days, 6.5 days old": (691200, 561600, "yes"),
    "lifetime 8 days, 7.5 days old": (691200, 648000, "no"),
}


@pytest.mark.parametrize("case", TICKET_AGES, ids=list(TICKET_AGES))
def test_ticket_is_offered_within_its_lifetime_and_7_days(sctool, certs, tmp_path, case):
    lifetime, age, resumed = TICKET_AGES[case]
    peer, port = server_for(certs, "tls1.3")
    try:
        sess = tmp_path / "session.txt"
        text = fresh_session(sctool, certs, port, sess, "tls1.3")
        aged = ticket_part(4, lambda _: str(int(time.time()) - age))
        named = ticket_part(1, lambda _: str(lifetime))
        edited = re.sub(r"^ticket=(.*)$", lambda m: "ticket=" + aged(named(m[1])), text, flags=re.M)
        assert "ticket=" in edited
        sess.write_text(edited)
        second = connect(sctool, certs, port, "--protocols", "tls1.3", "--servername", "localhost",
                         "--sess-in", str(sess))
    finally:
        peer.stop()
    assert second.stdout == REVERSED, second.stderr.decode()
    assert session_line(second.stderr, "client")["resumed"] == resumed, second.stderr.decode()
