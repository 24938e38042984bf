"""The alert a TLS end sends when it refuses its peer's certificate names
what is wrong (RFC 5246 7.2.2, RFC 8446 6.2): certificate_expired for a
certificate out of its validity period, unknown_ca for a chain under no
trusted CA (a self-signed one, or one whose intermediate is not sent),
unsupported_certificate for one whose key or extended key
usage does not allow this use (as openssl s_client tells it),
bad_certificate for the rest. Our client against openssl s_server, our
server against openssl s_client, both with -msg to show the alert.
"""
import datetime
import re
import subprocess

import pytest

from test_tls_interop import OPENSSL, OurServer, openssl_server, sctool  # noqa: F401

pytest.importorskip("cryptography")
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def issue(subject, key, issuer, issuer_key, ca=False, start=NOW - DAY, end=NOW + 30 * DAY,
          usage=ExtendedKeyUsageOID.SERVER_AUTH, key_usage=None):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = (b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), True)
             .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
        if issuer != subject:
            b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                                critical=False)
    else:
        b = (b.add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
             .add_extension(x509.ExtendedKeyUsage([usage]), critical=False))
        if key_usage:
            b = b.add_extension(key_usage, critical=True)
    return b.sign(issuer_key, hashes.SHA256())


SIGN_ONLY = x509.KeyUsage(True, False, False, False, False, False, False, False, False)
AGREE_ONLY = x509.KeyUsage(False, False, False, False, True, False, False, False, False)

# leaf: (signed by "root" or by its own key, "localhost", validity start and end in days from
# now, extended key usage, key usage)
LEAVES = {
    "valid": ("root", -1, 30, ExtendedKeyUsageOID.SERVER_AUTH, SIGN_ONLY),
    "expired": ("root", -30, -1, ExtendedKeyUsageOID.SERVER_AUTH, SIGN_ONLY),
    "not yet valid": ("root", 1, 30, ExtendedKeyUsageOID.SERVER_AUTH, SIGN_ONLY),
    "self-signed": ("localhost", -1, 30, ExtendedKeyUsageOID.SERVER_AUTH, SIGN_ONLY),
    "for clients only": ("root", -1, 30, ExtendedKeyUsageOID.CLIENT_AUTH, SIGN_ONLY),
    "key agreement only": ("root", -1, 30, ExtendedKeyUsageOID.SERVER_AUTH, AGREE_ONLY),
    "server use for a client": ("root", -1, 30, ExtendedKeyUsageOID.SERVER_AUTH, SIGN_ONLY),
    "client": ("root", -1, 30, ExtendedKeyUsageOID.CLIENT_AUTH, SIGN_ONLY),
    "expired client": ("root", -30, -1, ExtendedKeyUsageOID.CLIENT_AUTH, SIGN_ONLY),
    "under the intermediate": ("int", -1, 30, ExtendedKeyUsageOID.SERVER_AUTH, SIGN_ONLY),
    "client under the intermediate": ("int", -1, 30, ExtendedKeyUsageOID.CLIENT_AUTH, SIGN_ONLY),
}


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("certalerts")
    key = ec.generate_private_key(ec.SECP256R1())
    (d / "leaf.key").write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption()))
    cas = {}
    root_key = ec.generate_private_key(ec.SECP256R1())
    root = issue("root CA", root_key, "root CA", root_key, ca=True, end=NOW + 60 * DAY)
    (d / "root.pem").write_bytes(root.public_bytes(serialization.Encoding.PEM))
    int_key = ec.generate_private_key(ec.SECP256R1())
    intermediate = issue("intermediate CA", int_key, "root CA", root_key, ca=True, end=NOW + 60 * DAY)
    (d / "int.pem").write_bytes(intermediate.public_bytes(serialization.Encoding.PEM))
    signers = {"root": ("root CA", root_key), "localhost": ("localhost", key),
               "int": ("intermediate CA", int_key)}
    for leaf, (issuer, start, end, usage, key_usage) in LEAVES.items():
        issuer_name, issuer_key = signers[issuer]
        c = issue("localhost", key, issuer_name, issuer_key, start=NOW + start * DAY, end=NOW + end * DAY,
                  usage=usage, key_usage=key_usage)
        (d / f"{leaf}.pem").write_bytes(c.public_bytes(serialization.Encoding.PEM))
    (d / "server-both.crt").write_bytes((d / "valid.pem").read_bytes())
    (d / "server-both.key").write_bytes((d / "leaf.key").read_bytes())
    # Certificate files that hold a leaf and the intermediate it hangs under.
    (d / "server-chain.crt").write_bytes((d / "under the intermediate.pem").read_bytes() + intermediate.public_bytes(
        serialization.Encoding.PEM))
    (d / "server-chain.key").write_bytes((d / "leaf.key").read_bytes())
    (d / "client-chain.pem").write_bytes((d / "client under the intermediate.pem").read_bytes() + (
        d / "int.pem").read_bytes())
    # A second root that signs nothing here, and files of both roots.
    other_key = ec.generate_private_key(ec.SECP256R1())
    other = issue("other root CA", other_key, "other root CA", other_key, ca=True, end=NOW + 60 * DAY)
    (d / "other.pem").write_bytes(other.public_bytes(serialization.Encoding.PEM))
    (d / "other, root.pem").write_bytes((d / "other.pem").read_bytes() + (d / "root.pem").read_bytes())
    (d / "root, other.pem").write_bytes((d / "root.pem").read_bytes() + (d / "other.pem").read_bytes())
    (d / "other, self-signed.pem").write_bytes((d / "other.pem").read_bytes() + (d / "self-signed.pem").read_bytes())
    # Two roots named "root CA" with a key of their own: one says so by its
    # key identifier (the issuer the chain names is then not there), the
    # other claims the real root's identifier (its signatures are then bad).
    impostor_key = ec.generate_private_key(ec.SECP256R1())
    impostor = issue("root CA", impostor_key, "root CA", impostor_key, ca=True, end=NOW + 60 * DAY)
    (d / "root CA, another key.pem").write_bytes(impostor.public_bytes(serialization.Encoding.PEM))
    claimed = (x509.CertificateBuilder().subject_name(name("root CA")).issuer_name(name("root CA"))
               .public_key(impostor_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(NOW - DAY).not_valid_after(NOW + 60 * DAY)
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(root_key.public_key()), critical=False)
               .sign(impostor_key, hashes.SHA256()))
    (d / "root CA, its key id, another key.pem").write_bytes(claimed.public_bytes(serialization.Encoding.PEM))
    return d


def alerts(output: str):
    return re.findall(r"Alert \[length 0002\], (\w+ \w+)", output)


# (the server's leaf, the versions, the alert our client sends; None: it is
# taken; the CA certificate the server sends after its leaf, if any).
# openssl s_server will not sign a TLS 1.2 key exchange with a key for key
# agreement only, so that one is TLS 1.3 alone. A leaf under an
# intermediate CA that is not sent has its issuer nowhere: the chain is under
# no trusted CA (not one with a bad signature).
BOTH = ("tls1.2", "tls1.3")
CLIENT_CASES = [
    ("valid", BOTH, None, None),
    ("expired", BOTH, "fatal certificate_expired", None),
    ("not yet valid", BOTH, "fatal certificate_expired", None),  # "expired or is not currently valid"
    ("self-signed", BOTH, "fatal unknown_ca", None),
    ("for clients only", BOTH, "fatal unsupported_certificate", None),
    ("key agreement only", ("tls1.3",), "fatal unsupported_certificate", None),
    ("under the intermediate", BOTH, "fatal unknown_ca", None),
    ("under the intermediate", BOTH, None, "int.pem"),
]

# What our end says when it refuses a chain under no trusted CA, and when
# a signature in it does not verify.
NOT_TRUSTED = "The certificate is not trusted by the trust provider"
BAD_SIGNATURE = "The certificate signature is not valid"
REFUSAL = {"fatal unknown_ca": NOT_TRUSTED, "fatal bad_certificate": BAD_SIGNATURE}


def case_id(leaf, chain):
    return leaf + (" with " + chain if chain else "")


@pytest.mark.parametrize("case,version", [(c, v) for c in CLIENT_CASES for v in c[1]],
                         ids=[f"{case_id(c[0], c[3])}-{v}" for c in CLIENT_CASES for v in c[1]])
def test_client_names_what_is_wrong_with_the_server_certificate(sctool, pki, case, version):
    leaf, _, alert, chain = case
    peer, port = openssl_server(pki, "-msg", "-rev", "-naccept", "1", "-cert", f"{leaf}.pem", "-key", "leaf.key",
                                *(["-cert_chain", chain] if chain else []), "-" + version.replace(".", "_"))
    try:
        got = subprocess.run([sctool, "tls-connect", "127.0.0.1", str(port), "--protocols", version,
                              "--cafile", "root.pem", "--servername", "localhost", "--send", "x\n",
                              "--read", "2", "--timeout", "10"], capture_output=True, timeout=60, cwd=pki)
    finally:
        seen = peer.output()
    err = got.stderr.decode(errors="replace")
    received = [a for line in seen.splitlines() if line.startswith("<<<") for a in alerts(line)]
    if alert is None:
        assert got.returncode == 0, err
    else:
        assert got.returncode != 0, err
        assert received == [alert], seen + err
        if alert == "fatal unknown_ca":
            assert NOT_TRUSTED in err, err


# (the client's leaf, the alert our server sends, the CA certificate the
# client sends after its leaf, if any)
SERVER_CASES = [
    ("client", None, None),
    ("expired client", "fatal certificate_expired", None),
    ("server use for a client", "fatal unsupported_certificate", None),
    ("client under the intermediate", "fatal unknown_ca", None),
    ("client under the intermediate", None, "int.pem"),
]


def client_certificate_to_our_server(sctool, pki, cafile, leaf, chain):
    """openssl s_client presents leaf (and chain) to our server trusting
    cafile over TLS 1.2: (the alerts the client received, its output, the
    server's log)."""
    server = OurServer(sctool, pki, "--cafile", cafile, kind="server-both")
    r = subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_2", "-msg",
                        "-cert", f"{leaf}.pem", "-key", "leaf.key", *(["-cert_chain", chain] if chain else []),
                        "-CAfile", "root.pem"],
                       input=b"x\n", capture_output=True, timeout=60, cwd=pki)
    log = server.finish()
    out = (r.stdout + r.stderr).decode(errors="replace")
    return [a for line in out.splitlines() if line.startswith("<<<") for a in alerts(line)], out, log


@pytest.mark.parametrize("case", SERVER_CASES, ids=[case_id(c[0], c[2]) for c in SERVER_CASES])
def test_server_names_what_is_wrong_with_the_client_certificate(sctool, pki, case):
    leaf, alert, chain = case
    received, out, log = client_certificate_to_our_server(sctool, pki, "root.pem", leaf, chain)
    if alert is None:
        # The handshake completed; s_client may hang up before the echo.
        assert received == [] and "server: protocol=tls1.2" in log, out + log
    else:
        assert received == [alert], out + log
        if alert == "fatal unknown_ca":
            assert NOT_TRUSTED in log, log


def our_client_to_openssl(sctool, pki, server_options, client_options):
    """Our client sends one line to openssl s_server (echoing it reversed)
    and reads two bytes back: (the finished client, the server's output)."""
    peer, port = openssl_server(pki, "-msg", "-rev", "-naccept", "1", *server_options)
    try:
        got = subprocess.run([sctool, "tls-connect", "127.0.0.1", str(port), "--servername", "localhost",
                              *client_options, "--send", "x\n", "--read", "2", "--timeout", "10"],
                             capture_output=True, timeout=60, cwd=pki)
    finally:
        seen = peer.output()
    return got, seen


@pytest.mark.parametrize("version", BOTH)
def test_client_sends_every_certificate_of_its_certificate_file(sctool, pki, version):
    # The server knows only the root: the client's intermediate must come
    # from the client, after its leaf.
    got, seen = our_client_to_openssl(
        sctool, pki, ["-cert", "valid.pem", "-key", "leaf.key", "-Verify", "3", "-verify_return_error",
                      "-CAfile", "root.pem", "-" + version.replace(".", "_")],
        ["--protocols", version, "--cafile", "root.pem", "--cert", "client-chain.pem", "--key", "leaf.key"])
    err = got.stderr.decode(errors="replace")
    assert got.returncode == 0 and got.stdout == b"x\n", seen + err
    assert "depth=1 CN = intermediate CA" in seen, seen


@pytest.mark.parametrize("version", BOTH)
def test_server_sends_every_certificate_of_its_certificate_file(sctool, pki, version):
    server = OurServer(sctool, pki, kind="server-chain")
    r = subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{server.port}", "-" + version.replace(".", "_"),
                        "-CAfile", "root.pem", "-verify_return_error", "-servername", "localhost"],
                       input=b"x\n", capture_output=True, timeout=60, cwd=pki)
    log = server.finish()
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert "Verify return code: 0 (ok)" in out and "depth=1 CN = intermediate CA" in out, out + log


# (the CA file, the alert the checking end sends; None: the chain under
# "root CA" is taken). Every certificate of the file is trusted, wherever
# it stands.
CAFILE_CASES = [
    ("root.pem", None),
    ("other, root.pem", None),
    ("root, other.pem", None),
    ("other.pem", "fatal unknown_ca"),
    ("int.pem", None),  # a CA that is no root is an anchor too
    # A trusted CA of the issuer's name whose key identifier is not the one
    # the chain names is not its issuer: none is trusted (openssl: "unable
    # to get local issuer certificate"). One that claims the identifier and
    # has another key makes the signature bad.
    ("root CA, another key.pem", "fatal unknown_ca"),
    ("root CA, its key id, another key.pem", "fatal bad_certificate"),
]

# The server's leaf and the CA certificate it sends after it, if any.
UNDER_THE_INTERMEDIATE = ("under the intermediate", "int.pem")
SELF_SIGNED = ("self-signed", None)


CLIENT_CAFILE_CASES = [(UNDER_THE_INTERMEDIATE, *c) for c in CAFILE_CASES] + [
    (SELF_SIGNED, "self-signed.pem", None),
    (SELF_SIGNED, "other, self-signed.pem", None),
    (SELF_SIGNED, "other.pem", "fatal unknown_ca"),
]


@pytest.mark.parametrize("server,cafile,alert", CLIENT_CAFILE_CASES,
                         ids=[f"{c[0][0]}, trusting {c[1]}" for c in CLIENT_CAFILE_CASES])
def test_client_trusts_every_certificate_of_its_ca_file(sctool, pki, server, cafile, alert):
    leaf, chain = server
    got, seen = our_client_to_openssl(
        sctool, pki, ["-cert", f"{leaf}.pem", "-key", "leaf.key", *(["-cert_chain", chain] if chain else [])],
        ["--cafile", cafile])
    err = got.stderr.decode(errors="replace")
    received = [a for line in seen.splitlines() if line.startswith("<<<") for a in alerts(line) if "fatal" in a]
    if alert is None:
        assert got.returncode == 0 and got.stdout == b"x\n" and received == [], seen + err
    else:
        assert got.returncode != 0 and received == [alert] and REFUSAL[alert] in err, seen + err


@pytest.mark.parametrize("cafile,alert", CAFILE_CASES)
def test_server_trusts_every_certificate_of_its_ca_file(sctool, pki, cafile, alert):
    received, out, log = client_certificate_to_our_server(sctool, pki, cafile, "client under the intermediate",
                                                          "int.pem")
    if alert is None:
        assert received == [] and "server: protocol=tls1.2" in log, out + log
    else:
        assert received == [alert] and REFUSAL[alert] in log, out + log
