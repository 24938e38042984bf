"""The key usage a TLS peer's certificate must allow follows the key
exchange: under RSA key transport (TLS 1.0 to 1.2) the client encrypts the
premaster secret to the server's key, which needs keyEncipherment; under
(EC)DHE and in TLS 1.3 the server signs, which needs digitalSignature; a
client certificate always signs (CertificateVerify). Our client against
openssl s_server, our server against openssl s_client, on 127.0.0.1.
"""

import pytest

from test_tls_interop import (REVERSED, OurServer, connect, make_ca, openssl_in,  # noqa: F401
                              openssl_server, s_client, session_line, sctool, LINE)

KEY_USAGES = {
    "encipherment": "keyEncipherment",
    "signature": "digitalSignature",
    "both": "digitalSignature,keyEncipherment",
}


@pytest.fixture(scope="module")
def usage_certs(tmp_path_factory):
    """A CA; per key usage an RSA server certificate for localhost and an EC
    client certificate, all under it."""
    d = tmp_path_factory.mktemp("kucerts")
    run = openssl_in(d)
    make_ca(run, "Usage CA")
    run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa.key")
    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "client.key")
    for usage, bits in KEY_USAGES.items():
        for who, key, ext in [("server", "rsa.key", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"),
                              ("client", "client.key", "extendedKeyUsage=clientAuth\n")]:
            (d / f"{who}-{usage}.ext").write_text(ext + f"keyUsage=critical,{bits}\n")
            run("req", "-new", "-key", key, "-out", f"{who}-{usage}.csr",
                "-subj", "/CN=localhost" if who == "server" else "/CN=Usage Client")
            run("x509", "-req", "-in", f"{who}-{usage}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-set_serial", str(abs(hash((who, usage))) % 100000), "-days", "2",
                "-extfile", f"{who}-{usage}.ext", "-out", f"{who}-{usage}.crt")
    (d / "server-both.key").write_bytes((d / "rsa.key").read_bytes())
    return d


# (server's key usage, protocol, our suite, openssl's cipher option, accepted)
CLIENT_CASES = [
    ("encipherment", "tls1.2", "RSA_AES_128_GCM_SHA256", ["-cipher", "AES128-GCM-SHA256"], True),
    ("signature", "tls1.2", "RSA_AES_128_GCM_SHA256", ["-cipher", "AES128-GCM-SHA256"], False),
    ("both", "tls1.2", "RSA_AES_128_GCM_SHA256", ["-cipher", "AES128-GCM-SHA256"], True),
    ("encipherment", "tls1", "RSA_AES_128_CBC_SHA", ["-cipher", "AES128-SHA:@SECLEVEL=0"], True),
    ("signature", "tls1", "RSA_AES_128_CBC_SHA", ["-cipher", "AES128-SHA:@SECLEVEL=0"], False),
    ("encipherment", "tls1.2", "ECDHE_RSA_AES_128_GCM_SHA256", ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], False),
    ("signature", "tls1.2", "ECDHE_RSA_AES_128_GCM_SHA256", ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
    ("encipherment", "tls1.2", "DHE_RSA_AES_128_GCM_SHA256", ["-cipher", "DHE-RSA-AES128-GCM-SHA256"], False),
    ("signature", "tls1.2", "DHE_RSA_AES_128_GCM_SHA256", ["-cipher", "DHE-RSA-AES128-GCM-SHA256"], True),
    ("encipherment", "tls1.3", None, [], False),
    ("signature", "tls1.3", None, [], True),
]


@pytest.mark.parametrize("case", CLIENT_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2] or 'default'}" for c in CLIENT_CASES])
def test_client_holds_the_server_key_usage_to_the_key_exchange(sctool, usage_certs, case):
    usage, protocol, suite, cipher, accepted = case
    peer, port = openssl_server(usage_certs, "-rev", "-cert", f"server-{usage}.crt", "-key", "rsa.key",
                                "-" + protocol.replace(".", "_"), *cipher)
    try:
        options = ["--protocols", protocol, "--servername", "localhost"]
        if suite:
            options += ["--suites", suite]
        got = connect(sctool, usage_certs, port, *options)
    finally:
        peer.stop()
    err = got.stderr.decode(errors="replace")
    if accepted:
        assert got.returncode == 0 and got.stdout == REVERSED, err
    else:
        assert got.returncode != 0 and got.stdout == b"", err
        assert "The certificate key usage extension is not valid" in err, err


def test_kept_rsa_key_transport_session_resumes(sctool, usage_certs, tmp_path):
    """A session made under RSA key transport with a keyEncipherment-only
    server certificate is judged again by that suite when it is offered:
    it resumes."""
    sess = tmp_path / "session.txt"
    peer, port = openssl_server(usage_certs, "-naccept", "2", "-rev", "-cert", "server-encipherment.crt",
                                "-key", "rsa.key", "-tls1_2", "-cipher", "AES128-GCM-SHA256")
    try:
        options = ["--protocols", "tls1.2", "--servername", "localhost", "--suites", "RSA_AES_128_GCM_SHA256"]
        first = connect(sctool, usage_certs, port, *options, "--sess-out", str(sess))
        assert first.stdout == REVERSED, first.stderr.decode()
        second = connect(sctool, usage_certs, port, *options, "--sess-in", str(sess))
    finally:
        peer.stop()
    assert second.stdout == REVERSED, second.stderr.decode()
    assert session_line(second.stderr, "client")["resumed"] == "yes", second.stderr.decode()


# (client certificate's key usage, protocol, accepted): the client signs its
# CertificateVerify whatever the suite, RSA key transport included.
SERVER_CASES = [
    ("signature", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], True),
    ("encipherment", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False),
    ("signature", ["-tls1_3"], True),
    ("encipherment", ["-tls1_3"], False),
]


@pytest.mark.parametrize("case", SERVER_CASES, ids=[f"{c[0]}{c[1][0]}" for c in SERVER_CASES])
def test_server_holds_the_client_certificate_to_signing(sctool, usage_certs, case):
    usage, options, accepted = case
    server = OurServer(sctool, usage_certs, "--cafile", "ca.crt", kind="server-both")
    got = s_client(usage_certs, server.port, *options, "-cert", f"client-{usage}.crt", "-key", "client.key")
    log = server.finish()
    if accepted:
        assert got == LINE, log
    else:
        assert got != LINE, log
        assert "The certificate key usage extension is not valid" in log, log
