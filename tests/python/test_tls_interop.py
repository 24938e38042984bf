"""Our TLS client and server (sctool tls-connect / tls-serve) against real
peers on 127.0.0.1: openssl s_server and s_client, gnutls-serv and
gnutls-cli, and Python's ssl module, in every version they allow.

sctool is found at $ACCESS_SCTOOL, else $ACCESS_BUILD_DIR/tests/tools/sctool,
else build/tests/tools/sctool. Certificates are made by openssl per run.
"""
import os
import pathlib
import re
import select
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from conftest import REPO

OPENSSL = shutil.which("openssl")
GNUTLS_SERV = shutil.which("gnutls-serv")
GNUTLS_CLI = shutil.which("gnutls-cli")
LINE = b"hello interop\n"
REVERSED = b"poretni olleh\n"


def sctool_path() -> pathlib.Path:
    env = os.environ.get("ACCESS_SCTOOL")
    if env:
        return pathlib.Path(env)
    # A relative ACCESS_BUILD_DIR is taken from the repository root, as
    # conftest.py takes it, whatever folder pytest runs in.
    build = pathlib.Path(os.environ.get("ACCESS_BUILD_DIR", "build"))
    if not build.is_absolute():
        build = REPO / build
    return build / "tests" / "tools" / "sctool"


@pytest.fixture(scope="module")
def sctool():
    path = sctool_path()
    if not path.exists():
        pytest.skip(f"{path} is not built")
    if OPENSSL is None:
        pytest.skip("openssl is not installed")
    return str(path)


def openssl_in(d):
    """A runner of openssl commands in folder d."""
    def run(*args):
        subprocess.run([OPENSSL, *args], cwd=d, check=True, capture_output=True)
    return run


def make_ca(run, name):
    """A self-signed RSA CA (ca.key, ca.crt) of that common name, for two days."""
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
        "-subj", f"/CN={name}", "-days", "2",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA, server certificates under it (RSA, P-256) for localhost, a
    client certificate under it, all as PEM files."""
    d = tmp_path_factory.mktemp("tlscerts")
    run = openssl_in(d)
    make_ca(run, "Interop CA")
    (d / "server.ext").write_text(
        "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    (d / "client.ext").write_text("extendedKeyUsage=clientAuth\n")
    # An RSASSA-PSS key (RFC 4055): an RSA key that signs with PSS only.
    run("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "pss.key")
    for name, newkey, ext in [("rsa", ["-newkey", "rsa:2048"], "server.ext"),
                              ("pss", ["-key", "pss.key"], "server.ext"),
                              ("ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
                               "server.ext"),
                              ("client", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
                               "client.ext"),
                              ("edclient", ["-newkey", "ed25519"], "client.ext")]:
        keyout = [] if name == "pss" else ["-nodes", "-keyout", f"{name}.key"]
        run("req", "-new", *newkey, *keyout, "-out", f"{name}.csr",
            "-subj", f"/CN={'Interop Client' if name.endswith('client') else 'localhost'}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-set_serial", str(abs(hash(name)) % 100000), "-days", "2", "-extfile", ext,
            "-out", f"{name}.crt")
    return d


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl_server(certs, *options):
    """openssl s_server on a port the system picks; (peer, port)."""
    peer = Peer([OPENSSL, "s_server", "-accept", "127.0.0.1:0", *options], cwd=certs)
    line = peer.wait_for("ACCEPT")
    return peer, int(line.rsplit(b":", 1)[1])


def gnutls_server(certs, *options):
    """gnutls-serv on a free port, started again on another when some other
    process took that one first; (peer, port)."""
    for _ in range(10):
        port = free_port()
        peer = Peer([GNUTLS_SERV, "-p", str(port), *options], cwd=certs)
        try:
            peer.wait_for("Echo Server listening on IPv4", must_succeed=True)
            return peer, port
        except AssertionError:
            peer.stop()
    raise AssertionError("gnutls-serv found no free port")


class Peer:
    """A peer process, ended when the test is done."""

    def __init__(self, args, **kw):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.PIPE, **kw)

    def wait_for(self, text: str, must_succeed: bool = False) -> bytes:
        """Reads the peer's output until a line holds text (the peer then
        listens; probing the port would use up its one connection) and
        returns that line; with must_succeed a line telling of a failure
        there raises."""
        seen = b""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError(f"peer ended before {text!r}: {seen.decode(errors='replace')}")
            seen += line
            if text.encode() in line:
                if must_succeed and b"failed" in line:
                    raise AssertionError(line.decode(errors="replace"))
                return line

    def output(self) -> str:
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        return out.decode(errors="replace")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


def connect(sctool, certs, port, *options, send=LINE):
    """Our client: sends one line, reads as many bytes back."""
    args = [sctool, "tls-connect", "127.0.0.1", str(port), "--send", send.decode(),
            "--read", str(len(send)), "--cafile", "ca.crt", *options]
    return subprocess.run(args, capture_output=True, timeout=60, cwd=certs)


def session_line(stderr: bytes, who: str) -> dict:
    m = re.search(rb"%s: protocol=(\S+) cipher=(\S+) resumed=(\S+)" % who.encode(), stderr)
    assert m, stderr.decode(errors="replace")
    return {"protocol": m[1].decode(), "cipher": m[2].decode(), "resumed": m[3].decode()}


# ---------------------------------------------------------------------------
# Our client against openssl s_server (-rev answers each line reversed).

CLIENT_CASES = [
    # id, s_server options, our options, expected protocol, expected suite
    ("tls13-aes128", ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"], [], "tls1.3",
     "AES_128_GCM_SHA256"),
    ("tls13-aes256", ["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"], [], "tls1.3",
     "AES_256_GCM_SHA384"),
    ("tls13-chacha", ["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"], [], "tls1.3",
     "CHACHA20_POLY1305_SHA256"),
    ("tls13-x25519", ["-tls1_3", "-groups", "X25519"], ["--groups", "x25519"], "tls1.3", None),
    ("tls13-p256", ["-tls1_3", "-groups", "P-256"], ["--groups", "secp256r1"], "tls1.3", None),
    # The first share is x25519; a server that takes only P-256 asks again.
    ("tls13-hrr", ["-tls1_3", "-groups", "P-256"], ["--groups", "x25519,secp256r1"], "tls1.3",
     None),
    ("tls13-keyupdate", ["-tls1_3"], ["--key-update"], "tls1.3", None),
    ("tls12-ecdhe-rsa-gcm", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], [], "tls1.2",
     "ECDHE_RSA_AES_128_GCM_SHA256"),
    ("tls12-ecdhe-rsa-cbc", ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"], [], "tls1.2",
     "ECDHE_RSA_AES_256_CBC_SHA384"),
    ("tls12-ecdhe-ecdsa-gcm", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"], [],
     "tls1.2", "ECDHE_ECDSA_AES_256_GCM_SHA384"),
    ("tls12-ecdhe-ecdsa-cbc", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"], [], "tls1.2",
     "ECDHE_ECDSA_AES_128_CBC_SHA"),
    ("tls12-dhe", ["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"], [], "tls1.2",
     "DHE_RSA_AES_128_GCM_SHA256"),
    ("tls12-rsa-gcm", ["-tls1_2", "-cipher", "AES256-GCM-SHA384"], [], "tls1.2",
     "RSA_AES_256_GCM_SHA384"),
    ("tls12-rsa-cbc", ["-tls1_2", "-cipher", "AES128-SHA256"], [], "tls1.2",
     "RSA_AES_128_CBC_SHA256"),
    ("tls12-renegotiate", ["-tls1_2", "-client_renegotiation", "-no_resumption_on_reneg"],
     ["--renegotiate"], "tls1.2", None),
    ("tls11", ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"], ["--protocols", "tls1.1"],
     "tls1.1", None),
    ("tls10", ["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"], ["--protocols", "tls1"], "tls1",
     None),
    ("tls13-client-cert", ["-tls1_3", "-Verify", "1"], ["--cert", "client.crt", "--key",
                                                         "client.key"], "tls1.3", None),
    # TLS 1.3 and 1.2 allowed, suites of TLS 1.2 alone: TLS 1.3 is not
    # offered, and a server of both versions answers in TLS 1.2.
    ("tls12-suites-only", [], ["--suites", "ECDHE_RSA_AES_128_GCM_SHA256"], "tls1.2",
     "ECDHE_RSA_AES_128_GCM_SHA256"),
    ("tls13-suites-only", [], ["--suites", "TLS_AES_256_GCM_SHA384"], "tls1.3",
     "AES_256_GCM_SHA384"),
    ("tls12-client-cert", ["-tls1_2", "-Verify", "1"], ["--cert", "client.crt", "--key",
                                                         "client.key"], "tls1.2", None),
    # A CertificateRequest that names few schemes: the client (a P-256 key)
    # signs with the first of them its key can make.
    ("tls13-client-cert-scheme-listed-second", ["-tls1_3", "-Verify", "1", "-client_sigalgs",
                                                "rsa_pss_rsae_sha384:ecdsa_secp256r1_sha256"],
     ["--cert", "client.crt", "--key", "client.key"], "tls1.3", None),
    ("tls12-client-cert-sha384-only", ["-tls1_2", "-Verify", "1", "-client_sigalgs",
                                       "ECDSA+SHA384"],
     ["--cert", "client.crt", "--key", "client.key"], "tls1.2", None),
]


@pytest.mark.parametrize("case", CLIENT_CASES, ids=[c[0] for c in CLIENT_CASES])
def test_client_against_openssl_server(sctool, certs, case):
    name, server_opts, our_opts, protocol, suite = case
    kind = "ec" if "ecdsa" in name else "rsa"
    server, port = openssl_server(certs, "-naccept", "1", "-rev", "-cert", f"{kind}.crt",
                                  "-key", f"{kind}.key", "-CAfile", "ca.crt", *server_opts)
    try:
        r = connect(sctool, certs, port, "--servername", "localhost", *our_opts)
        assert r.returncode == 0, r.stderr.decode(errors="replace") + server.output()
        assert r.stdout == REVERSED
        s = session_line(r.stderr, "client")
        assert s["protocol"] == protocol
        if suite:
            assert s["cipher"] == suite
    finally:
        server.stop()


@pytest.mark.parametrize("verify", ["-verify", "-Verify"])
@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_client_presents_no_certificate_when_the_request_names_no_scheme_for_its_key(
        sctool, certs, version, verify):
    # Only RSA schemes for the client's P-256 key: no signature is sent that
    # the server would refuse, but an empty Certificate. A server that asks
    # (-verify) goes on without a client certificate; one that requires it
    # (-Verify) says the client returned none and stops.
    server, port = openssl_server(certs, "-naccept", "1", "-rev", "-cert", "rsa.crt", "-key",
                                  "rsa.key", "-CAfile", "ca.crt", version, verify, "1",
                                  "-client_sigalgs", "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256")
    try:
        r = connect(sctool, certs, port, "--servername", "localhost", "--cert", "client.crt",
                    "--key", "client.key")
        said = server.output()
        err = r.stderr.decode(errors="replace")
        if verify == "-verify":
            assert r.returncode == 0, err + said
            assert r.stdout == REVERSED
        else:
            assert r.returncode != 0, said
            assert "did not return a certificate" in said, said
            # The user learns why the server's alert came.
            assert "certificate was withheld" in err, err
        assert "unsupported certificate" not in said, said
    finally:
        server.stop()


@pytest.mark.parametrize("verify", ["-verify", "-Verify"])
@pytest.mark.parametrize("version", ["-tls1", "-tls1_1"])
@pytest.mark.parametrize("key", ["edclient", "pss"])
def test_client_presents_no_certificate_its_key_cannot_sign_for_in_tls10_and_tls11(
        sctool, certs, key, version, verify):
    # A TLS 1.0/1.1 CertificateVerify is PKCS #1 v1.5 over MD5 and SHA-1 or
    # ECDSA over SHA-1: neither an Ed25519 key nor an RSASSA-PSS key makes
    # one. The client withholds such a certificate; a server that asks goes
    # on without it, one that requires it says none came and stops.
    server, port = openssl_server(certs, "-naccept", "1", "-rev", "-cert", "rsa.crt", "-key",
                                  "rsa.key", "-CAfile", "ca.crt", version, verify, "1",
                                  "-cipher", "DEFAULT:@SECLEVEL=0")
    try:
        r = connect(sctool, certs, port, "--servername", "localhost", "--protocols",
                    version[1:].replace("_", "."), "--cert", f"{key}.crt", "--key", f"{key}.key")
        said = server.output()
        err = r.stderr.decode(errors="replace")
        if verify == "-verify":
            assert r.returncode == 0, err + said
            assert r.stdout == REVERSED
        else:
            assert r.returncode != 0, said
            assert "did not return a certificate" in said, said
            assert "certificate was withheld" in err, err
    finally:
        server.stop()


@pytest.mark.skipif(GNUTLS_SERV is None, reason="gnutls-bin is not installed")
@pytest.mark.parametrize("required", [False, True], ids=["asks", "requires"])
@pytest.mark.parametrize("version", ["TLS1.3", "TLS1.2"])
def test_client_presents_no_certificate_to_gnutls_when_no_scheme_fits(sctool, certs, version,
                                                                       required):
    # gnutls-serv whose priority allows RSA-PSS signatures alone asks for
    # (--verify-client-cert) or requires (--require-client-cert) the
    # certificate of a client with a P-256 key.
    priority = f"NORMAL:-VERS-ALL:+VERS-{version}:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA256"
    server, port = gnutls_server(certs, "--echo", "--x509cafile", "ca.crt", "--x509certfile",
                                 "rsa.crt", "--x509keyfile", "rsa.key", "--priority", priority,
                                 "--verify-client-cert",
                                 *(["--require-client-cert"] if required else []))
    try:
        r = connect(sctool, certs, port, "--servername", "localhost", "--cert", "client.crt",
                    "--key", "client.key")
        err = r.stderr.decode(errors="replace")
        if required:
            # The server stops the handshake for the missing certificate
            # (by then a TLS 1.3 client may be writing its line already).
            assert r.returncode != 0
            assert b"certificate" in server.wait_for("Error in handshake").lower()
        else:
            assert r.returncode == 0, err
            assert r.stdout == LINE
    finally:
        server.stop()


@pytest.mark.parametrize("options", [
    ["--protocols", "tls1.3", "--suites", "ECDHE_RSA_AES_128_GCM_SHA256"],
    ["--protocols", "tls1.2", "--suites", "TLS_AES_128_GCM_SHA256"],
    ["--protocols", "tls1.1", "--suites", "ECDHE_RSA_AES_128_GCM_SHA256"],
], ids=["tls13-with-tls12-suite", "tls12-with-tls13-suite", "tls11-with-aead-suite"])
def test_client_with_no_suite_for_its_versions_fails_before_connecting(sctool, certs, options):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        r = connect(sctool, certs, listener.getsockname()[1], "--servername", "localhost", *options)
        assert r.returncode != 0
        assert b"no cipher suite of the settings runs under a protocol version" in r.stderr, r.stderr
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()


def test_client_refuses_wrong_host_name(sctool, certs):
    server, port = openssl_server(certs, "-naccept", "1", "-rev", "-cert", "rsa.crt", "-key",
                                  "rsa.key")
    try:
        r = connect(sctool, certs, port, "--servername", "other.example")
        assert r.returncode != 0
        assert b"server DNS name" in r.stderr
    finally:
        server.stop()


def server_command(server, text: bytes) -> None:
    """A command line for openssl s_server ("c", "R", or text to send)."""
    server.proc.stdin.write(text)
    server.proc.stdin.flush()


def client_in_session(sctool, certs, port, *options):
    """Our client in the background: it sends "one" and then waits for the
    five bytes ("ping\n") the server sends it later, which it prints."""
    return subprocess.Popen([sctool, "tls-connect", "127.0.0.1", str(port), "--send", "one\n",
                             "--read", "5", "--cafile", "ca.crt", "--servername", "localhost",
                             "--cert", "client.crt", "--key", "client.key", *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=certs)


def finish_session(client, server):
    """What the client printed once it ended, with both sides' logs."""
    try:
        out, err = client.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        client.kill()
        out, err = client.communicate()
    return out, err.decode(errors="replace") + "\n--- server ---\n" + server.output()


@pytest.mark.parametrize("tickets", ["2", "0"], ids=["tickets", "no-tickets"])
def test_client_answers_post_handshake_certificate_requests(sctool, certs, tickets):
    """openssl s_server asks for our client's certificate again after a TLS
    1.3 handshake (its "c" command), twice in one connection, with session
    tickets sent before or none: each answer is signed over the handshake
    and the request alone, and the session goes on after both."""
    server, port = openssl_server(certs, "-naccept", "1", "-tls1_3", "-verify", "1",
                                  "-CAfile", "ca.crt", "-cert", "rsa.crt", "-key", "rsa.key",
                                  "-num_tickets", tickets)
    client = client_in_session(sctool, certs, port, "--post-handshake-auth")
    try:
        server.wait_for("one")
        for _ in range(2):
            server_command(server, b"c\n")
            # The certificate came back and was checked.
            server.wait_for("depth=0 CN = Interop Client")
        server_command(server, b"ping\n")
        out, log = finish_session(client, server)
        assert client.returncode == 0, log
        assert out == b"ping\n", log
        assert "bad signature" not in log and "ERROR" not in log, log
    finally:
        client.kill()
        server.stop()


@pytest.mark.parametrize("allow", [True, False], ids=["allowed", "declined"])
def test_client_follows_a_hello_request_only_when_allowed(sctool, certs, allow):
    """openssl s_server -tls1_2 asks for a new handshake (its "R" command,
    which also asks for a client certificate): with --allow-renegotiation
    our client renegotiates securely and the session goes on; without it
    the client declines with the no_renegotiation warning, which openssl
    takes as the end of the session."""
    server, port = openssl_server(certs, "-naccept", "1", "-tls1_2", "-no_resumption_on_reneg",
                                  "-CAfile", "ca.crt", "-cert", "rsa.crt", "-key", "rsa.key")
    client = client_in_session(sctool, certs, port,
                               *(["--allow-renegotiation"] if allow else []))
    try:
        server.wait_for("one")
        server_command(server, b"R\n")
        if allow:
            # Our certificate in the new handshake: it is well under way.
            server.wait_for("depth=0 CN = Interop Client")
            server_command(server, b"ping\n")
            out, log = finish_session(client, server)
            assert client.returncode == 0, log
            assert out == b"ping\n", log
        else:
            server.wait_for("no renegotiation")
            out, log = finish_session(client, server)
            assert out == b"", log
    finally:
        client.kill()
        server.stop()


# ---------------------------------------------------------------------------
# Our client against gnutls-serv --echo.

GNUTLS_SERVER_CASES = [
    ("tls13", "NORMAL:-VERS-ALL:+VERS-TLS1.3", [], "tls1.3"),
    ("tls13-p256-hrr", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1",
     ["--groups", "x25519,secp256r1"], "tls1.3"),
    ("tls12-ecdhe-gcm", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-RSA", [], "tls1.2"),
    ("tls12-dhe", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+DHE-RSA", [], "tls1.2"),
    ("tls12-rsa-cbc", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+RSA:-CIPHER-ALL:+AES-128-CBC",
     [], "tls1.2"),
    ("tls12-suites-only", "NORMAL", ["--suites", "ECDHE_RSA_AES_256_GCM_SHA384"], "tls1.2"),
]


@pytest.mark.skipif(GNUTLS_SERV is None, reason="gnutls-bin is not installed")
@pytest.mark.parametrize("case", GNUTLS_SERVER_CASES, ids=[c[0] for c in GNUTLS_SERVER_CASES])
def test_client_against_gnutls_server(sctool, certs, case):
    name, priority, our_opts, protocol = case
    server, port = gnutls_server(certs, "--echo", "--x509certfile", "rsa.crt", "--x509keyfile",
                                 "rsa.key", "--priority", priority)
    try:
        r = connect(sctool, certs, port, "--servername", "localhost", *our_opts)
        assert r.returncode == 0, r.stderr.decode(errors="replace")
        assert r.stdout == LINE
        assert session_line(r.stderr, "client")["protocol"] == protocol
    finally:
        server.stop()


# ---------------------------------------------------------------------------
# Our server (an echo server) against openssl s_client, gnutls-cli and
# Python's ssl client.

class OurServer:
    def __init__(self, sctool, certs, *options, kind="rsa", count=1):
        self.peer = Peer([sctool, "tls-serve", "0", f"{kind}.crt", f"{kind}.key", "--count",
                          str(count), *options], cwd=certs)
        line = self.peer.proc.stdout.readline().decode()
        m = re.match(r"ACCEPT (\d+)", line)
        assert m, line
        self.port = int(m[1])

    def finish(self) -> str:
        return self.peer.output()


def read_line(stream, timeout: float = 30.0) -> bytes:
    """One line from a peer's output, or what came before the time ran out."""
    end = time.time() + timeout
    got = b""
    while not got.endswith(b"\n") and time.time() < end:
        ready, _, _ = select.select([stream], [], [], max(0.0, end - time.time()))
        if not ready:
            break
        piece = os.read(stream.fileno(), 1)
        if not piece:
            break
        got += piece
    return got


def line_back(certs, args) -> bytes:
    """A client process sends one line and gives back the line it reads
    (its own notes before it are passed over); its input stays open until
    then, so that it does not hang up early."""
    peer = Peer(args, cwd=certs)
    peer.proc.stdin.write(LINE)
    peer.proc.stdin.flush()
    got = read_line(peer.proc.stdout)
    while got and got != LINE:
        got = read_line(peer.proc.stdout)
    peer.output()  # closes its input: the client then hangs up
    return got


def s_client(certs, port, *options) -> bytes:
    return line_back(certs, [OPENSSL, "s_client", "-connect", f"127.0.0.1:{port}", "-quiet",
                             "-no_ign_eof", "-CAfile", "ca.crt", "-verify_return_error",
                             "-servername", "localhost", *options])


SERVER_CASES = [
    # id, s_client options, our options, key kind, expected protocol
    ("tls13-aes128", ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"], [], "rsa",
     "tls1.3"),
    ("tls13-aes256", ["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"], [], "rsa",
     "tls1.3"),
    ("tls13-chacha", ["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"], [], "rsa",
     "tls1.3"),
    ("tls13-x25519", ["-tls1_3", "-groups", "X25519"], [], "rsa", "tls1.3"),
    ("tls13-p256", ["-tls1_3", "-groups", "P-256"], [], "ec", "tls1.3"),
    # s_client sends an X25519 share only; our server takes P-256 only.
    ("tls13-hrr", ["-tls1_3", "-groups", "X25519:P-256"], ["--groups", "secp256r1"], "rsa",
     "tls1.3"),
    ("tls13-keyupdate", ["-tls1_3"], ["--key-update"], "rsa", "tls1.3"),
    ("tls12-ecdhe-rsa-gcm", ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], [], "rsa",
     "tls1.2"),
    ("tls12-ecdhe-rsa-cbc", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"], [], "rsa",
     "tls1.2"),
    ("tls12-ecdhe-ecdsa-gcm", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], [], "ec",
     "tls1.2"),
    ("tls12-ecdhe-ecdsa-cbc", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"], [], "ec",
     "tls1.2"),
    ("tls12-dhe", ["-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"], [], "rsa", "tls1.2"),
    ("tls12-rsa", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], [], "rsa", "tls1.2"),
    ("tls12-renegotiate", ["-tls1_2"], ["--renegotiate"], "rsa", "tls1.2"),
    ("tls11", ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"], ["--protocols", "tls1.1"], "rsa",
     "tls1.1"),
    ("tls10", ["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"], ["--protocols", "tls1"], "rsa",
     "tls1"),
    # The client offers up to TLS 1.3 in supported_versions: its RSA key
    # exchange block carries the hello's own version field (3.3), not 1.1.
    ("tls11-rsa-from-a-tls13-client", ["-cipher", "AES128-SHA:@SECLEVEL=0"],
     ["--protocols", "tls1.1", "--suites", "RSA_AES_128_CBC_SHA"], "rsa", "tls1.1"),
    ("tls13-client-cert", ["-tls1_3", "-cert", "client.crt", "-key", "client.key"],
     ["--cafile", "ca.crt"], "rsa", "tls1.3"),
    ("tls12-client-cert", ["-tls1_2", "-cert", "client.crt", "-key", "client.key"],
     ["--cafile", "ca.crt"], "rsa", "tls1.2"),
]


@pytest.mark.parametrize("case", SERVER_CASES, ids=[c[0] for c in SERVER_CASES])
def test_server_against_openssl_client(sctool, certs, case):
    name, client_opts, our_opts, kind, protocol = case
    server = OurServer(sctool, certs, *our_opts, kind=kind)
    got = s_client(certs, server.port, *client_opts)
    log = server.finish()
    assert got == LINE, log
    assert session_line(log.encode(), "server")["protocol"] == protocol
    assert "failed" not in log, log


def read_until(peer, done) -> bytes:
    """A peer's output, line by line, until done(output so far) holds or the
    peer ends."""
    got = b""
    while not done(got):
        line = peer.proc.stdout.readline()
        if not line:
            break
        got += line
    return got


def test_server_renegotiation_carries_the_verify_data_of_the_handshake_before(sctool, certs):
    """Our TLS 1.2 server asks for a new handshake after the first line
    (HelloRequest) and echoes that line at once. s_client renegotiates; the
    renegotiation_info of our second ServerHello holds the client's and then
    the server's Finished verify data of the first handshake (RFC 5746 3.7),
    and the session carries a second line after it. s_client reads without
    blocking (-nbio): a blocking s_client that gets application data in the
    middle of the new handshake finishes that handshake inside a read that
    then waits for more data, and sends nothing until the server hangs up
    (it then sends decode_error), whichever server it talks to."""
    server = OurServer(sctool, certs, "--protocols", "tls1.2", "--renegotiate", "--timeout", "10")
    client = Peer([OPENSSL, "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_2", "-nbio",
                   "-trace", "-no_ign_eof", "-CAfile", "ca.crt", "-servername", "localhost"], cwd=certs)
    second = b"second line\n"
    try:
        client.proc.stdin.write(LINE)
        client.proc.stdin.flush()
        # The echo comes after the request: the client has the request
        # before it sends the second line.
        trace = read_until(client, lambda got: LINE in got)
        client.proc.stdin.write(second)
        client.proc.stdin.flush()
        trace += read_until(client, lambda got: second in got)
        trace += client.output().encode()
    finally:
        client.stop()
    log = server.finish()
    text = trace.decode(errors="replace")
    assert second.decode() in text and "failed" not in log, text + log
    finished = re.findall(r"Finished, Length=12\s+verify_data \(len=12\): ([0-9A-F]+)", text)
    assert len(finished) == 4, text
    hellos = re.findall(r"ServerHello, Length=.*?client_verify_data \(len=(\d+)\): ([0-9A-F]*)\s+"
                        r"server_verify_data \(len=(\d+)\): ([0-9A-F]*)", text, re.S)
    assert hellos == [("12", finished[0], "12", finished[1])], text


def test_server_refuses_an_untrusted_client_certificate_with_a_fatal_alert(sctool, certs, tmp_path):
    """Our TLS 1.2 server, asking for a client certificate under its CA, is
    shown a self-signed one: the unknown_ca alert that ends the handshake
    is fatal, as s_client reports it."""
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "self.key", "-out", "self.crt", "-subj", "/CN=Self", "-days", "2"],
                   cwd=tmp_path, check=True, capture_output=True)
    server = OurServer(sctool, certs, "--cafile", "ca.crt")
    r = subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_2", "-msg",
                        "-cert", str(tmp_path / "self.crt"), "-key", str(tmp_path / "self.key"),
                        "-CAfile", "ca.crt"], input=LINE, capture_output=True, timeout=60, cwd=certs)
    log = server.finish()
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert re.search(r"<<< TLS 1.2, Alert \[length 0002\], fatal unknown_ca", out), out + log


def s_client_brief(certs, port, *options) -> str:
    """What s_client -brief tells of one connection (its key exchange, or the
    alert that ended it); it sends one line and hangs up."""
    r = subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{port}", "-brief",
                        "-CAfile", "ca.crt", "-servername", "localhost", *options],
                       input=LINE, capture_output=True, timeout=60, cwd=certs)
    return (r.stdout + r.stderr).decode(errors="replace")


GROUP_CASES = [
    # id, s_client options, our server's groups, what s_client must report
    ("tls12-server-set-wins", ["-tls1_2", "-groups", "X25519:P-384"], "secp384r1",
     "Server Temp Key: ECDH, secp384r1"),
    ("tls12-none-shared", ["-tls1_2", "-groups", "X25519", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
     "secp384r1", "handshake failure"),
    ("tls13-server-set-wins", ["-tls1_3", "-groups", "X25519:P-384"], "secp384r1",
     "Server Temp Key: ECDH, secp384r1"),
    ("tls13-none-shared", ["-tls1_3", "-groups", "X25519"], "secp384r1", "handshake failure"),
    # secp256k1 is no TLS 1.3 group: the server asks for P-256 instead.
    ("tls13-only-tls13-groups", ["-tls1_3", "-groups", "secp256k1:P-256"], "secp256k1,secp256r1",
     "Server Temp Key: ECDH, prime256v1"),
]


@pytest.mark.parametrize("case", GROUP_CASES, ids=[c[0] for c in GROUP_CASES])
def test_server_honours_its_groups(sctool, certs, case):
    name, client_opts, groups, expected = case
    server = OurServer(sctool, certs, "--groups", groups)
    out = s_client_brief(certs, server.port, *client_opts)
    log = server.finish()
    assert expected in out, out + "\n--- server:\n" + log


SIGALG_CASES = [
    # id, s_client options, key kind, what s_client must report
    ("tls12-sha1-only", ["-tls1_2", "-sigalgs", "RSA+SHA1", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"],
     "rsa", "Hash used: SHA1\n"),
    ("tls12-sha384", ["-tls1_2", "-sigalgs", "RSA+SHA384:RSA+SHA256"], "rsa", "Hash used: SHA384"),
    ("tls12-ecdsa-sha512", ["-tls1_2", "-sigalgs", "ECDSA+SHA512"], "ec", "Hash used: SHA512"),
    # Nothing offered that an RSA key can make: refused by the server itself.
    # (RSA-PSS with a PSS key cannot be made with an rsaEncryption key.)
    ("tls12-none-fits", ["-tls1_2", "-sigalgs", "rsa_pss_pss_sha256", "-cipher",
                         "ECDHE-RSA-AES128-GCM-SHA256"], "rsa", "handshake failure"),
    ("tls13-none-fits", ["-tls1_3", "-sigalgs", "ed448"], "rsa", "handshake failure"),
    # Not a signature: an ECC suite's ServerHello answers ec_point_formats.
    ("tls12-ecdhe-point-formats", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
     "rsa", "Supported Elliptic Curve Point Formats: uncompressed"),
]


@pytest.mark.parametrize("case", SIGALG_CASES, ids=[c[0] for c in SIGALG_CASES])
def test_server_signs_with_an_offered_algorithm(sctool, certs, case):
    name, client_opts, kind, expected = case
    server = OurServer(sctool, certs, kind=kind)
    out = s_client_brief(certs, server.port, *client_opts)
    log = server.finish()
    assert expected in out, out + "\n--- server:\n" + log


@pytest.mark.skipif(GNUTLS_CLI is None, reason="gnutls-bin is not installed")
@pytest.mark.parametrize("priority,protocol", [
    ("NORMAL:-VERS-ALL:+VERS-TLS1.3", "tls1.3"),
    ("NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-RSA", "tls1.2"),
    ("NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+DHE-RSA", "tls1.2"),
], ids=["tls13", "tls12-ecdhe", "tls12-dhe"])
def test_server_against_gnutls_client(sctool, certs, priority, protocol):
    server = OurServer(sctool, certs)
    got = line_back(certs, [GNUTLS_CLI, "-p", str(server.port), "--x509cafile", "ca.crt",
                            "--priority", priority, "localhost"])
    log = server.finish()
    assert got == LINE, log
    assert session_line(log.encode(), "server")["protocol"] == protocol


def python_client(certs, port, version, ciphers=None) -> bytes:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(certs / "ca.crt"))
    ctx.minimum_version = ctx.maximum_version = version
    if ciphers:
        ctx.set_ciphers(ciphers)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(LINE)
            got = b""
            while len(got) < len(LINE):
                piece = tls.recv(4096)
                if not piece:
                    break
                got += piece
            return got


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2],
                         ids=["tls13", "tls12"])
def test_server_against_python_ssl(sctool, certs, version):
    server = OurServer(sctool, certs)
    assert python_client(certs, server.port, version) == LINE
    server.finish()


def test_server_completes_2000_dhe_handshakes(sctool, certs):
    count = 2000
    server = OurServer(sctool, certs, "--protocols", "tls1.2", "--suites",
                       "DHE_RSA_AES_128_GCM_SHA256", "--quiet", count=count)
    for _ in range(count):
        assert python_client(certs, server.port, ssl.TLSVersion.TLSv1_2,
                             "DHE-RSA-AES128-GCM-SHA256") == LINE
    log = server.finish()
    assert server.peer.proc.returncode == 0, log


@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_server_resumes_openssl_sessions(sctool, certs, tmp_path, version):
    sess = tmp_path / "sess.pem"
    server = OurServer(sctool, certs, "--tickets", "2", count=2)
    first = s_client(certs, server.port, version, "-sess_out", str(sess))
    second = s_client(certs, server.port, version, "-sess_in", str(sess))
    log = server.finish()
    assert first == LINE and second == LINE, log
    assert re.findall(r"resumed=(\w+)", log) == ["no", "yes"], log


def der_length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_items(data: bytes):
    """The (tag, whole element) pairs of a DER sequence's content."""
    at = 0
    while at < len(data):
        start, tag = at, data[at]
        n = data[at + 1]
        at += 2
        if n & 0x80:
            size = n & 0x7F
            n = int.from_bytes(data[at:at + size], "big")
            at += size
        at += n
        yield tag, data[start:at]


def allow_early_data(pem_file, size: int = 16384) -> None:
    """Rewrites an openssl session file as if its ticket allowed early data
    (the session's max_early_data field, [15]): s_client then sends some,
    which lets a server that never takes early data show that it skips it."""
    import base64
    text = pem_file.read_text()
    b64 = "".join(l for l in text.splitlines() if l and not l.startswith("-----"))
    der = base64.b64decode(b64)
    assert der[0] == 0x30
    content = der[2 + (der[1] & 0x7F if der[1] & 0x80 else 0):]
    value = size.to_bytes(3, "big").lstrip(b"\0")
    field = bytes([0xAF]) + der_length(len(value) + 2) + bytes([0x02, len(value)]) + value
    items = [e for t, e in der_items(content) if t != 0xAF]
    # Context tags above [15] follow it.
    at = next((i for i, e in enumerate(items) if 0xB0 <= e[0] <= 0xBF), len(items))
    items.insert(at, field)
    body = b"".join(items)
    der = b"\x30" + der_length(len(body)) + body
    out = base64.encodebytes(der).decode()
    pem_file.write_text("-----BEGIN SSL SESSION PARAMETERS-----\n" + out +
                        "-----END SSL SESSION PARAMETERS-----\n")


def test_server_skips_early_data_it_does_not_take(sctool, certs, tmp_path):
    """openssl s_client resumes with early data (its ticket rewritten to allow
    it); our server answers without early_data, skips the records sent under
    the early keys and completes the handshake."""
    sess = tmp_path / "sess.pem"
    early = tmp_path / "early.txt"
    early.write_bytes(b"early bytes\n" * 300)
    server = OurServer(sctool, certs, "--tickets", "1", count=2)
    first = s_client(certs, server.port, "-tls1_3", "-sess_out", str(sess))
    allow_early_data(sess)
    r = subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_3",
                        "-CAfile", "ca.crt", "-servername", "localhost", "-sess_in", str(sess),
                        "-early_data", str(early)],
                       input=LINE, capture_output=True, timeout=60, cwd=certs)
    log = server.finish()
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert first == LINE, log
    assert "Early data was rejected" in out, out + log
    assert "Reused, TLSv1.3" in out, out + log
    assert re.findall(r"resumed=(\w+)", log) == ["no", "yes"], log


@pytest.mark.parametrize("version", ["tls1.3", "tls1.2"])
def test_client_resumes_from_its_session_file(sctool, certs, tmp_path, version):
    """The client keeps its session in a file and resumes it in a second
    process: TLS 1.3 through our server's ticket, TLS 1.2 by the session id
    openssl s_server keeps."""
    sess = tmp_path / "session.txt"
    if version == "tls1.3":
        server = OurServer(sctool, certs, "--tickets", "1", count=2)
        port, finish = server.port, server.finish
    else:
        peer, port = openssl_server(certs, "-naccept", "2", "-rev", "-cert", "rsa.crt", "-key",
                                    "rsa.key", "-tls1_2")
        finish = peer.output
    first = connect(sctool, certs, port, "--protocols", version, "--servername", "localhost",
                    "--sess-out", str(sess))
    second = connect(sctool, certs, port, "--protocols", version, "--servername", "localhost",
                     "--sess-in", str(sess))
    log = finish()
    expected = LINE if version == "tls1.3" else REVERSED
    assert first.stdout == expected and second.stdout == expected, log + second.stderr.decode()
    assert session_line(first.stderr, "client")["resumed"] == "no"
    assert session_line(second.stderr, "client")["resumed"] == "yes", second.stderr.decode()


# A kept session made with the name localhost under the CA, offered again:
# (what the second connection asks for, whether it resumes). A session is
# taken up only where its server's certificate would be taken now: for a
# name the certificate holds, under a trust its chain holds to; otherwise
# the client makes a full handshake, which refuses the certificate.
KEPT_SESSION_CASES = {
    "same name": (["--servername", "localhost"], None),
    "name in other letter case": (["--servername", "LOCALHOST"], None),
    "another name": (["--servername", "other.example"], "The certificate subject name is not complies"),
    "another CA": (["--servername", "localhost", "--cafile", "other.crt"], "The certificate"),
}


@pytest.mark.parametrize("case", KEPT_SESSION_CASES, ids=list(KEPT_SESSION_CASES))
@pytest.mark.parametrize("version", ["tls1.3", "tls1.2"])
def test_client_resumes_only_where_the_certificate_holds(sctool, certs, tmp_path, version, case):
    options, refusal = KEPT_SESSION_CASES[case]
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "other.key", "-out", str(tmp_path / "other.crt"), "-subj", "/CN=Other CA",
                    "-days", "2"], cwd=tmp_path, check=True, capture_output=True)
    options = [str(tmp_path / o) if o == "other.crt" else o for o in options]
    sess = tmp_path / "session.txt"
    peer, port = openssl_server(certs, "-naccept", "2", "-rev", "-cert", "rsa.crt", "-key", "rsa.key",
                                "-" + version.replace(".", "_"))
    try:
        first = connect(sctool, certs, port, "--protocols", version, "--servername", "localhost",
                        "--sess-out", str(sess))
        assert first.stdout == REVERSED, first.stderr.decode()
        second = connect(sctool, certs, port, "--protocols", version, "--sess-in", str(sess), *options)
    finally:
        peer.stop()
    if refusal is None:
        assert second.stdout == REVERSED, second.stderr.decode()
        assert session_line(second.stderr, "client")["resumed"] == "yes", second.stderr.decode()
    else:
        # Refused by the full handshake, for the certificate.
        assert second.returncode != 0 and second.stdout == b"", second.stderr.decode()
        assert refusal in second.stderr.decode(), second.stderr.decode()


@pytest.mark.parametrize("server", ["openssl", "ours"])
def test_client_resumes_tls12_by_its_ticket(sctool, certs, tmp_path, server):
    """A TLS 1.2 server that keeps no sessions (openssl s_server -no_cache;
    our server, which never does) hands out a ticket: the client keeps it in
    its session file and the second process resumes through it."""
    sess = tmp_path / "session.txt"
    if server == "openssl":
        peer, port = openssl_server(certs, "-naccept", "2", "-rev", "-cert", "rsa.crt", "-key",
                                    "rsa.key", "-tls1_2", "-no_cache")
        finish, expected = peer.output, REVERSED
    else:
        ours = OurServer(sctool, certs, "--protocols", "tls1.2", "--tickets", "1", count=2)
        port, finish, expected = ours.port, ours.finish, LINE
    first = connect(sctool, certs, port, "--protocols", "tls1.2", "--servername", "localhost",
                    "--sess-out", str(sess))
    assert "ticket=" in sess.read_text()
    second = connect(sctool, certs, port, "--protocols", "tls1.2", "--servername", "localhost",
                     "--sess-in", str(sess))
    log = finish()
    assert first.stdout == expected and second.stdout == expected, log + second.stderr.decode()
    assert session_line(first.stderr, "client")["resumed"] == "no"
    assert session_line(second.stderr, "client")["resumed"] == "yes", second.stderr.decode()


# TLS 1.3 resumption through a HelloRetryRequest: the clients' first shares
# are of x25519 (and P-384) and the servers take P-256 only, so every
# connection is asked again, the second one while it offers its ticket.
# (client, server, suite or None.)
RETRY_RESUMPTION_CASES = {
    "our client, openssl server, SHA-384 suite": ("ours", "openssl", "TLS_AES_256_GCM_SHA384"),
    "our client, openssl server, SHA-256 suite": ("ours", "openssl", "TLS_AES_128_GCM_SHA256"),
    "openssl client, our server, SHA-384 suite": ("openssl", "ours", "TLS_AES_256_GCM_SHA384"),
    "openssl client, our server, SHA-256 suite": ("openssl", "ours", "TLS_AES_128_GCM_SHA256"),
    "our client, our server": ("ours", "ours", None),
    "our client, gnutls server": ("ours", "gnutls", None),
    "gnutls client, our server": ("gnutls", "ours", None),
}


@pytest.mark.parametrize("case", RETRY_RESUMPTION_CASES, ids=list(RETRY_RESUMPTION_CASES))
def test_tls13_resumes_through_a_retry_request(sctool, certs, tmp_path, case):
    client, server, suite = RETRY_RESUMPTION_CASES[case]
    if "gnutls" in (client, server) and (GNUTLS_SERV is None or GNUTLS_CLI is None):
        pytest.skip("gnutls-bin is not installed")
    sess = tmp_path / "session"
    if server == "gnutls":
        peer, port = gnutls_server(certs, "--echo", "--x509certfile", "rsa.crt", "--x509keyfile",
                                   "rsa.key", "--priority",
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1")
        finish, expected = peer.output, LINE
    elif server == "openssl":
        peer, port = openssl_server(certs, "-naccept", "2", "-rev", "-cert", "rsa.crt", "-key",
                                    "rsa.key", "-tls1_3", "-groups", "P-256",
                                    *(["-ciphersuites", suite] if suite else []))
        finish, expected = peer.output, REVERSED
    else:
        ours = OurServer(sctool, certs, "--protocols", "tls1.3", "--groups", "secp256r1",
                         "--tickets", "1", *(["--suites", suite] if suite else []), count=2)
        port, finish, expected = ours.port, ours.finish, LINE
    if client == "ours":
        runs = [connect(sctool, certs, port, "--protocols", "tls1.3", "--groups", "x25519,secp256r1",
                        "--servername", "localhost", flag, str(sess))
                for flag in ("--sess-out", "--sess-in")]
        got = [r.stdout for r in runs]
        notes = b"".join(r.stderr for r in runs).decode(errors="replace")
    elif client == "gnutls":
        # --resume: a first connection, then a second one that resumes and
        # carries the line.
        peer = Peer([GNUTLS_CLI, "-p", str(port), "--x509cafile", "ca.crt", "--resume", "--priority",
                     "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP384R1:"
                     "+GROUP-SECP256R1",
                     "localhost"], cwd=certs)
        peer.wait_for("This is a resumed session")
        peer.proc.stdin.write(LINE)
        peer.proc.stdin.flush()
        got = read_line(peer.proc.stdout)
        while got and got != LINE:
            got = read_line(peer.proc.stdout)
        notes = peer.output()
        got = [LINE, got]
    else:
        got = [s_client(certs, port, "-tls1_3", "-groups", "X25519:P-256", flag, str(sess))
               for flag in ("-sess_out", "-sess_in")]
        notes = ""
    log = finish()
    assert got == [expected, expected], notes + log
    if client == "ours":
        assert [session_line(r.stderr, "client")["resumed"] for r in runs] == ["no", "yes"], notes
    if server == "ours":
        assert re.findall(r"resumed=(\w+)", log) == ["no", "yes"], log


@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_rsa_pss_key_certificates_both_ways(sctool, certs, version):
    """A certificate with an RSASSA-PSS key: our server signs with
    rsa_pss_pss_* for openssl s_client, and our client accepts openssl
    s_server's, in TLS 1.3 and 1.2."""
    server = OurServer(sctool, certs, kind="pss")
    out = s_client_brief(certs, server.port, version, "-sigalgs",
                         "rsa_pss_pss_sha256:rsa_pss_pss_sha384")
    log = server.finish()
    assert "CONNECTION ESTABLISHED" in out, out + log
    assert "Signature type: RSA-PSS" in out, out + log
    assert re.search(r"server: protocol=tls1\.[23]", log), log
    peer, port = openssl_server(certs, "-naccept", "1", "-rev", "-cert", "pss.crt", "-key",
                                "pss.key", version)
    r = connect(sctool, certs, port, "--servername", "localhost")
    log = peer.output()
    assert r.returncode == 0 and r.stdout == REVERSED, r.stderr.decode() + log
    assert session_line(r.stderr, "client")["protocol"] == version[1:].replace("_", ".")


def test_rsa_pss_key_takes_no_rsa_key_transport(sctool, certs):
    """An RSASSA-PSS key cannot decrypt: offered only RSA key transport (and
    TLS 1.2), our server finds no suite instead of choosing one it cannot
    run."""
    server = OurServer(sctool, certs, kind="pss")
    out = s_client_brief(certs, server.port, "-tls1_2", "-cipher", "AES128-SHA")
    log = server.finish()
    assert "handshake failure" in out, out + log


def test_ssl3_between_our_client_and_our_server(sctool, certs):
    server = OurServer(sctool, certs, "--protocols", "ssl3")
    r = connect(sctool, certs, server.port, "--protocols", "ssl3", "--servername", "localhost")
    log = server.finish()
    assert r.returncode == 0, r.stderr.decode(errors="replace") + log
    assert r.stdout == LINE
    assert session_line(r.stderr, "client")["protocol"] == "ssl3"
    assert session_line(log.encode(), "server")["protocol"] == "ssl3"


# ---------------------------------------------------------------------------
# --timeout: seconds, with a fraction, bounding every read of both ends.

# id: what a client sends before it falls silent.
SILENT_CLIENTS = {
    "nothing": b"",
    "half a ClientHello": bytes.fromhex("16030100c80100"),
}


@pytest.mark.parametrize("case", SILENT_CLIENTS, ids=list(SILENT_CLIENTS))
def test_server_handshake_ends_at_its_timeout(sctool, certs, case):
    server = OurServer(sctool, certs, "--timeout", "1")
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(SILENT_CLIENTS[case])
        log = server.finish()  # a server that waits on is killed after 10 s
    assert server.peer.proc.returncode == 1, log
    assert "connection 1 failed: The reading timed out after 1000 milliseconds" in log, log


def test_client_timeout_takes_a_fraction(sctool, certs):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        peer = Peer([sctool, "tls-connect", "127.0.0.1", str(silent.getsockname()[1]), "--insecure",
                     "--send", "x", "--timeout", "0.5"], cwd=certs)
        log = peer.output()  # a client that waits on is killed after 10 s
    assert peer.proc.returncode == 1, log
    assert "timed out" in log, log


@pytest.mark.parametrize("value", ["abc", "-1", "1s", "", "nan", "1e99"])
def test_timeout_that_is_not_a_number_of_seconds_is_refused(sctool, certs, value):
    for command in (["tls-connect", "127.0.0.1", "1"], ["tls-serve", "0", "rsa.crt", "rsa.key"]):
        r = subprocess.run([sctool, *command, "--timeout", value], capture_output=True, cwd=certs, timeout=10)
        assert r.returncode == 1
        assert r.stderr.decode() == (f"sctool {command[0]}: --timeout needs a number of seconds "
                                      f"from 0 to 2147483, not {value!r}\n")
