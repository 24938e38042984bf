"""Our TLS 1.2 client (sctool tls-connect) against a scripted server on
127.0.0.1 whose certificate or key exchange carries a hostile value:
explicit curve parameters wider than any curve in use, a declared order
that the field cannot have, a binary-curve point of order two, certificate
entries with bytes after the certificate, RSA keys of huge modulus or
exponent, DHE groups with an even or huge prime. The client must refuse
each with an error of its own (no crash, no endless computation, no key
exchange), with and without --insecure, within a bound on its CPU time and
memory that the test asserts; every refusal goes out as a fatal alert.
Against openssl s_server, a flood of TLS 1.3 tickets.

sctool is found as test_tls_interop.py finds it and runs under the limits
of test_tls_hostile_chains.py, held to its bound (5 s of CPU, 256 MB). The
scripted server speaks TLS 1.2 as far as the server's first flight; the P-256 key that signs its
key exchange in the last case comes from openssl, the signature from
Python's cryptography.
"""
import base64
import datetime
import os
import shutil
import socket
import subprocess
import threading

import pytest

# The launcher that holds the client to the limits and the bound of CPU and
# memory, and the DER of an element and of an OID.
from test_tls_hostile_chains import der as tlv, der_oid as oid, run_measured
from test_tls_interop import certs, openssl_server, sctool_path  # noqa: F401 (a fixture)

OPENSSL = shutil.which("openssl")

# ---------------------------------------------------------------------------
# DER


def seq(*items: bytes) -> bytes:
    return tlv(0x30, b"".join(items))


def integer(v: int) -> bytes:
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")
    return tlv(0x02, b)


def octets(b: bytes) -> bytes:
    return tlv(0x04, b)


def bits(b: bytes) -> bytes:
    return tlv(0x03, b"\x00" + b)


def name(cn: str) -> bytes:
    return seq(tlv(0x31, seq(oid("2.5.4.3"), tlv(0x0C, cn.encode()))))


def utc(t: datetime.datetime) -> bytes:
    return tlv(0x17, t.strftime("%y%m%d%H%M%SZ").encode())


ECDSA_SHA256 = "1.2.840.10045.4.3.2"


def certificate(parameters: bytes, point: bytes) -> bytes:
    """A self-signed certificate for localhost with an EC key of the given
    domain parameters; its signature is the ECDSA pair (1, 1)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    tbs = seq(
        tlv(0xA0, integer(2)), integer(0x41E), seq(oid(ECDSA_SHA256)), name("localhost"),
        seq(utc(now - datetime.timedelta(days=1)), utc(now + datetime.timedelta(days=1))),
        name("localhost"),
        seq(seq(oid("1.2.840.10045.2.1"), parameters), bits(point)),
        tlv(0xA3, seq(seq(oid("2.5.29.17"), octets(seq(tlv(0x82, b"localhost")))))))
    return seq(tbs, seq(oid(ECDSA_SHA256)), bits(seq(integer(1), integer(1))))


def pem(der: bytes) -> str:
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n"


# ---------------------------------------------------------------------------
# Curves


def prime_curve(p: int, n: int, cofactor: int = 1):
    """Explicit parameters of y^2 = x^3 - 3x + b over the integers modulo p,
    with b chosen so that (5, 7) lies on the curve and serves as the base
    point (and as the certificate's public point); (parameters, point)."""
    size = (p.bit_length() + 7) // 8
    a, x, y = p - 3, 5, 7
    b = (y * y - x * x * x - a * x) % p
    point = b"\x04" + x.to_bytes(size, "big") + y.to_bytes(size, "big")
    return seq(integer(1), seq(oid("1.2.840.10045.1.1"), integer(p)),
               seq(octets(a.to_bytes(size, "big")), octets(b.to_bytes(size, "big"))),
               octets(point), integer(n), integer(cofactor)), point


def gf2_mul(x: int, y: int, f: int) -> int:
    m = f.bit_length() - 1
    r = 0
    while y:
        if y & 1:
            r ^= x
        y >>= 1
        x <<= 1
        if x >> m & 1:
            x ^= f
    return r


def binary_curve(m: int, k: int, n: int, cofactor: int = 2):
    """Explicit parameters of y^2 + xy = x^3 + x^2 + b over GF(2^m) reduced
    by x^m + x^k + 1, with b chosen so that (x^3 + 1, x^2) lies on the
    curve; (parameters, point)."""
    f = (1 << m) | (1 << k) | 1
    size = (m + 7) // 8
    x, y = 0b1001, 0b100
    xx = gf2_mul(x, x, f)
    b = gf2_mul(y, y, f) ^ gf2_mul(x, y, f) ^ gf2_mul(xx, x, f) ^ xx
    point = b"\x04" + x.to_bytes(size, "big") + y.to_bytes(size, "big")
    return seq(integer(1),
               seq(oid("1.2.840.10045.1.2"),
                   seq(integer(m), oid("1.2.840.10045.1.2.3.2"), integer(k))),
               seq(octets((1).to_bytes(size, "big")), octets(b.to_bytes(size, "big"))),
               octets(point), integer(n), integer(cofactor)), point


P256 = 2**256 - 2**224 + 2**192 + 2**96 - 1
P256_G = bytes.fromhex(
    "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")

# ---------------------------------------------------------------------------
# The scripted server

ECDHE_ECDSA_AES_128_GCM_SHA256 = b"\xC0\x2B"
ECDSA_SECP256R1_SHA256 = b"\x04\x03"


def record(kind: int, body: bytes) -> bytes:
    return bytes([kind]) + b"\x03\x03" + len(body).to_bytes(2, "big") + body


def handshake(kind: int, body: bytes) -> bytes:
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def vector(length_bytes: int, body: bytes) -> bytes:
    return len(body).to_bytes(length_bytes, "big") + body


class OneConnectionServer:
    """Listens on 127.0.0.1, takes one connection in a thread and hands it
    to serve(); records() waits for it and gives the whole records serve()
    kept of the client's in self.received."""

    def __init__(self):
        self.received = b""
        self.failure = None
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(60)
                self.serve(conn)
        except Exception as e:  # reported by records()
            self.failure = e
        finally:
            self.listener.close()

    def serve(self, conn):
        raise NotImplementedError

    def keep_until(self, conn, kinds):
        """Keeps what the client sends until a record of one of kinds comes,
        or the client closes or goes quiet."""
        while True:
            try:
                data = conn.recv(65536)
            except (socket.timeout, ConnectionResetError):
                return
            if not data:
                return
            self.received += data
            if kinds & {r[0] for r in split_records(self.received)}:
                return

    def read_hello(self, conn) -> bytes:
        """The client's first handshake message (header and body), from as
        many records as it spans."""
        hello = b""
        while len(hello) < 4 or len(hello) < 4 + int.from_bytes(hello[1:4], "big"):
            header = self.read(conn, 5)
            hello += self.read(conn, int.from_bytes(header[3:5], "big"))
        return hello

    @staticmethod
    def read(conn, n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError("the client closed during its hello")
            data += chunk
        return data

    def records(self):
        self.thread.join(90)
        assert not self.thread.is_alive(), "the scripted server did not finish"
        assert self.failure is None, f"scripted server: {self.failure!r}"
        return split_records(self.received)


class ScriptedServer(OneConnectionServer):
    """Takes one connection: reads the ClientHello, sends ServerHello,
    Certificate (chain, DER), ServerKeyExchange (the ECDHE parameters of
    group with point, or the given params, signed by sign(data) under
    scheme, or with the ECDSA pair (1, 1)) and ServerHelloDone, then keeps
    what the client sends until it closes, sends an alert, or changes its
    cipher spec."""

    def __init__(self, chain, group: int = 0, point: bytes = b"", sign=None,
                 suite=ECDHE_ECDSA_AES_128_GCM_SHA256, scheme=ECDSA_SECP256R1_SHA256, params=None):
        self.chain, self.group, self.point, self.sign = chain, group, point, sign
        self.suite, self.scheme, self.params = suite, scheme, params
        super().__init__()

    def serve(self, conn):
        hello = self.read_hello(conn)
        client_random = hello[6:38]
        server_random = os.urandom(32)
        extensions = (b"\xff\x01" + vector(2, b"\x00")          # renegotiation_info
                      + b"\x00\x0b" + vector(2, vector(1, b"\x00")))  # point formats
        server_hello = (b"\x03\x03" + server_random + b"\x00" + self.suite
                        + b"\x00" + vector(2, extensions))
        chain = vector(3, b"".join(vector(3, c) for c in self.chain))
        params = self.params
        if params is None:
            params = b"\x03" + self.group.to_bytes(2, "big") + vector(1, self.point)
        signed = client_random + server_random + params
        signature = self.sign(signed) if self.sign else seq(integer(1), integer(1))
        key_exchange = params + self.scheme + vector(2, signature)
        flight = (handshake(2, server_hello) + handshake(11, chain)
                  + handshake(12, key_exchange) + handshake(14, b""))
        # Records of at most 2^14 bytes each, so that a large flight fits.
        for at in range(0, len(flight), 1 << 14):
            conn.sendall(record(22, flight[at:at + (1 << 14)]))
        self.keep_until(conn, {20, 21})


def split_records(data: bytes):
    """(type, body) of the whole records in data."""
    out, at = [], 0
    while at + 5 <= len(data):
        n = int.from_bytes(data[at + 3:at + 5], "big")
        if at + 5 + n > len(data):
            break
        out.append((data[at], data[at + 5:at + 5 + n]))
        at += 5 + n
    return out


def run_client(port: int, *options, cwd):
    """sctool tls-connect against the port under the limits of the hostile
    chains' tests: (exit code, its output, its Cost)."""
    code, out, cost = run_measured([str(sctool_path()), "tls-connect", "127.0.0.1", str(port),
                                    "--protocols", "tls1.2", "--servername", "localhost",
                                    "--timeout", "20", *options], cwd)
    return code, out.decode(errors="replace"), cost


@pytest.fixture(scope="module")
def client():
    path = sctool_path()
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return path


def refused_within_bounds(code, out, cost, records):
    assert code == 1, f"exit {code}: {out}"
    assert "sctool tls-connect:" in out, out
    cost.check(out)
    kinds = [r[0] for r in records]
    assert 20 not in kinds and 22 not in kinds, f"the client went on: {kinds}"
    assert 21 in kinds, "the client sent no alert"


# Explicit curves no field code here takes, and one whose order is too small
# for its field (ECDSA verification would look for the signature's x among
# p / n candidates).
HOSTILE_CURVES = {
    "prime-640-bits": lambda: prime_curve(2**639 + 2**64 + 1, 2**639 - 2**100 + 1),
    "binary-order-900-bits": lambda: binary_curve(900, 97, 2**899 - 2**100 + 1),
    "binary-order-wider-than-field": lambda: binary_curve(163, 7, 2**899 - 2**100 + 1),
    "order-too-small-for-field": lambda: prime_curve(P256, 65537),
}


@pytest.mark.parametrize("insecure", [True, False], ids=["insecure", "trusted"])
@pytest.mark.parametrize("curve", HOSTILE_CURVES, ids=list(HOSTILE_CURVES))
def test_certificate_key_with_hostile_explicit_curve(client, tmp_path, curve, insecure):
    parameters, point = HOSTILE_CURVES[curve]()
    cert = certificate(parameters, point)
    (tmp_path / "hostile.crt").write_text(pem(cert))
    server = ScriptedServer([cert], 23, P256_G)
    trust = ["--insecure"] if insecure else ["--cafile", "hostile.crt"]
    code, out, cost = run_client(server.port, *trust, cwd=tmp_path)
    refused_within_bounds(code, out, cost, server.records())


def server_pki(d, newkey, ca_name: str):
    """In d, by openssl: a CA (ca.crt, ca.key) and a server certificate for
    localhost under it (server.der, server.key), with keys made by the
    req options newkey."""
    def run(*args):
        subprocess.run([OPENSSL, *args], cwd=d, check=True, capture_output=True)

    run("req", "-x509", *newkey, "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-subj", f"/CN={ca_name}",
        "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign")
    (d / "server.ext").write_text("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("req", "-new", *newkey, "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", "7",
        "-days", "2", "-extfile", "server.ext", "-outform", "DER", "-out", "server.der")


@pytest.fixture(scope="module")
def p256_server_key(tmp_path_factory):
    """A CA and a P-256 certificate for localhost under it, by openssl."""
    if OPENSSL is None:
        pytest.skip("openssl is not installed")
    pytest.importorskip("cryptography")
    d = tmp_path_factory.mktemp("hostilekeys")
    server_pki(d, ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "Hostile Keys CA")
    return d


@pytest.mark.parametrize("insecure", [True, False], ids=["insecure", "trusted"])
def test_binary_curve_point_of_order_two_is_refused(client, p256_server_key, insecure):
    """sect283k1 (b = 1): (0, 1) lies on the curve and has order two, so the
    shared secret would be the point at infinity or the point itself as the
    client's private value is even or odd. The key exchange is signed
    properly: only the point can make the client refuse."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    d = p256_server_key
    key = serialization.load_pem_private_key((d / "server.key").read_bytes(), None)
    cert = (d / "server.der").read_bytes()
    size = 36
    point = b"\x04" + bytes(size) + (1).to_bytes(size, "big")
    server = ScriptedServer([cert], 9, point,
                            sign=lambda data: key.sign(data, ec.ECDSA(hashes.SHA256())))
    trust = ["--insecure"] if insecure else ["--cafile", "ca.crt"]
    code, out, cost = run_client(server.port, *trust, cwd=d)
    records = server.records()
    refused_within_bounds(code, out, cost, records)
    # An illegal_parameter alert (fatal) says why.
    assert (21, b"\x02\x2f") in records, records
    # OpenSSL's public-key check refuses the point too.
    spki = seq(seq(oid("1.2.840.10045.2.1"), oid("1.3.132.0.16")), bits(point))
    (d / "order-two.der").write_bytes(spki)
    check = subprocess.run([OPENSSL, "pkey", "-pubin", "-inform", "DER", "-in", "order-two.der",
                            "-pubcheck", "-noout"], cwd=d, capture_output=True, text=True)
    assert check.returncode != 0 and "wrong order" in check.stderr, check.stderr


# ---------------------------------------------------------------------------
# Certificate entries, refusals, RSA keys and DHE groups


def went_on(records) -> bool:
    """Whether the client answered the server's flight with its key
    exchange."""
    return 22 in [r[0] for r in records]


@pytest.fixture(scope="module")
def p256_signer(p256_server_key):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = serialization.load_pem_private_key((p256_server_key / "server.key").read_bytes(), None)
    subprocess.run([OPENSSL, "x509", "-in", "ca.crt", "-outform", "DER", "-out", "ca.der"],
                   cwd=p256_server_key, check=True, capture_output=True)
    return lambda data: key.sign(data, ec.ECDSA(hashes.SHA256()))


# A certificate entry whose length is not that of the certificate it holds
# (a certificate followed by bytes of something else) is malformed: the
# client refuses it with a fatal decode_error. The same chain with exact
# entries goes on to the key exchange.
ENTRY_CASES = {
    "exact entries": (b"", b"", True),
    "leaf with one trailing byte": (b"\x00", b"", False),
    "CA with four trailing bytes": (b"", b"junk", False),
}


@pytest.mark.parametrize("case", ENTRY_CASES, ids=list(ENTRY_CASES))
def test_certificate_entry_with_trailing_bytes_is_refused(client, p256_server_key, p256_signer, case):
    d = p256_server_key
    leaf_tail, ca_tail, accepted = ENTRY_CASES[case]
    chain = [(d / "server.der").read_bytes() + leaf_tail, (d / "ca.der").read_bytes() + ca_tail]
    server = ScriptedServer(chain, 23, P256_G, sign=p256_signer)
    code, out, cost = run_client(server.port, "--cafile", "ca.crt", cwd=d)
    records = server.records()
    if accepted:
        assert went_on(records), (records, out)
    else:
        refused_within_bounds(code, out, cost, records)
        assert (21, b"\x02\x32") in records, records


SHA256_RSA = "1.2.840.113549.1.1.11"
ECDHE_RSA_AES_128_GCM_SHA256 = b"\xC0\x2F"
DHE_RSA_AES_128_GCM_SHA256 = b"\x00\x9E"
RSA_PKCS1_SHA256 = b"\x04\x01"


def rsa_certificate(n: int, e: int) -> bytes:
    """A self-signed certificate for localhost with the RSA key (n, e) and
    a signature of junk bytes as long as n."""
    now = datetime.datetime.now(datetime.timezone.utc)
    spki = seq(seq(oid("1.2.840.113549.1.1.1"), tlv(0x05, b"")), bits(seq(integer(n), integer(e))))
    tbs = seq(
        tlv(0xA0, integer(2)), integer(0x41F), seq(oid(SHA256_RSA), tlv(0x05, b"")), name("localhost"),
        seq(utc(now - datetime.timedelta(days=1)), utc(now + datetime.timedelta(days=1))),
        name("localhost"), spki,
        tlv(0xA3, seq(seq(oid("2.5.29.17"), octets(seq(tlv(0x82, b"localhost")))))))
    return seq(tbs, seq(oid(SHA256_RSA), tlv(0x05, b"")), bits(b"\x5a" * ((n.bit_length() + 7) // 8)))


def odd_number(bit_count: int, seed: int) -> int:
    """An odd number of exactly bit_count bits, the same for a seed."""
    import random
    return random.Random(seed).getrandbits(bit_count) | 1 << (bit_count - 1) | 1


# RSA keys a peer may send that cost the client unbounded time in its first
# public operation: a modulus above 16,384 bits, a public exponent above 64
# bits. Each is refused before any operation, whether the certificate is
# trusted as given or the client checks it (its self-signature would run
# with the key). Verifiers of other systems bound the same.
HOSTILE_RSA_KEYS = {
    "n and e of 65,536 bits": (65536, 65536),
    "n of 16,384 bits, e of 16,384 bits": (16384, 16384),
    "n of 16,392 bits": (16392, 17),
}


@pytest.mark.parametrize("insecure", [True, False], ids=["insecure", "trusted"])
@pytest.mark.parametrize("key", HOSTILE_RSA_KEYS, ids=list(HOSTILE_RSA_KEYS))
def test_oversized_rsa_key_is_refused_at_once(client, tmp_path, key, insecure):
    n_bits, e_bits = HOSTILE_RSA_KEYS[key]
    n, e = odd_number(n_bits, 1), odd_number(e_bits, 2) if e_bits > 17 else 65537
    cert = rsa_certificate(n, e)
    (tmp_path / "hostile.crt").write_text(pem(cert))
    x25519_point = bytes(range(1, 33))
    server = ScriptedServer([cert], 29, x25519_point, suite=ECDHE_RSA_AES_128_GCM_SHA256,
                            scheme=RSA_PKCS1_SHA256, sign=lambda data: b"\x5a" * ((n_bits + 7) // 8))
    trust = ["--insecure"] if insecure else ["--cafile", "hostile.crt"]
    code, out, cost = run_client(server.port, *trust, cwd=tmp_path)
    refused_within_bounds(code, out, cost, server.records())
    assert "The public key is larger than is allowed" in out, out


@pytest.fixture(scope="module")
def rsa_server_key(tmp_path_factory):
    """A CA and an RSA 2048 certificate for localhost under it, by openssl;
    (folder, the DER of the certificate, a signer of key exchanges)."""
    if OPENSSL is None:
        pytest.skip("openssl is not installed")
    pytest.importorskip("cryptography")
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    d = tmp_path_factory.mktemp("hostiledh")
    server_pki(d, ["-newkey", "rsa:2048"], "Hostile DH CA")
    key = serialization.load_pem_private_key((d / "server.key").read_bytes(), None)
    return d, (d / "server.der").read_bytes(), lambda data: key.sign(data, padding.PKCS1v15(), hashes.SHA256())


# RFC 7919 ffdhe2048.
FFDHE2048 = int(
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B423861285C97FFFFFFFFFFFFFFFF", 16)


def dh_params(p: int, g: int, ys: int) -> bytes:
    def value(v):
        return vector(2, v.to_bytes((v.bit_length() + 7) // 8, "big"))
    return value(p) + value(g) + value(ys)


# DHE groups a server may send: a prime of the standard size goes on; an
# even "prime" and a generator of p - 1 are refused with illegal_parameter;
# a prime below the client's minimum of 1,024 bits with insufficient_security;
# a prime far larger than any group in use (whose exponentiations would
# hold the client for a minute) is refused before any is made.
DH_CASES = {
    "ffdhe2048": (FFDHE2048, 2, True),
    "1,000-bit p": (odd_number(1000, 4), 2, False),
    "even 2048-bit p": (FFDHE2048 + 1, 2, False),
    "generator p - 1": (FFDHE2048, FFDHE2048 - 1, False),
    "262,144-bit p": (odd_number(262144, 3), 2, False),
}


@pytest.mark.parametrize("case", DH_CASES, ids=list(DH_CASES))
def test_hostile_dhe_group_is_refused(client, rsa_server_key, case):
    d, cert, sign = rsa_server_key
    p, g, accepted = DH_CASES[case]
    server = ScriptedServer([cert], suite=DHE_RSA_AES_128_GCM_SHA256, scheme=RSA_PKCS1_SHA256, sign=sign,
                            params=dh_params(p, g, 5))
    code, out, cost = run_client(server.port, "--cafile", "ca.crt", "--suites", "DHE_RSA_AES_128_GCM_SHA256",
                                 cwd=d)
    records = server.records()
    if accepted:
        assert went_on(records), (records, out)
    else:
        refused_within_bounds(code, out, cost, records)


def test_untrusted_chain_is_refused_with_a_fatal_alert(client, p256_server_key, p256_signer, tmp_path):
    """A chain under a CA the client does not trust ends the handshake: the
    unknown_ca alert that says so (its issuer is found nowhere) is fatal,
    not a warning the server may pass over."""
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "other.key", "-out", "other.crt", "-subj", "/CN=Other CA", "-days", "2"],
                   cwd=tmp_path, check=True, capture_output=True)
    server = ScriptedServer([(p256_server_key / "server.der").read_bytes()], 23, P256_G, sign=p256_signer)
    code, out, cost = run_client(server.port, "--cafile", str(tmp_path / "other.crt"), cwd=tmp_path)
    records = server.records()
    refused_within_bounds(code, out, cost, records)
    assert (21, b"\x02\x30") in records, records


def test_flood_of_tickets_keeps_memory_flat(client, certs, tmp_path):
    """openssl s_server hands out 20,000 TLS 1.3 tickets after one handshake:
    the client keeps only the newest few, so its memory and time stay
    within the bound, and a second process resumes through the newest."""
    sess = tmp_path / "session.txt"
    peer, port = openssl_server(certs, "-naccept", "2", "-rev", "-cert", "rsa.crt", "-key", "rsa.key",
                                "-tls1_3", "-num_tickets", "20000")
    try:
        common = ["tls-connect", "127.0.0.1", str(port), "--send", "ping\n", "--read", "5",
                  "--cafile", str(certs / "ca.crt"), "--servername", "localhost", "--timeout", "60"]
        code, out, cost = run_measured([str(client), *common, "--sess-out", str(sess)], tmp_path)
        assert code == 0 and b"gnip\n" in out, out
        cost.check(out.decode(errors="replace"))
        kept = sess.read_text().count("ticket=")
        assert 1 <= kept <= 8, f"{kept} tickets kept"
        code, out, _ = run_measured([str(client), *common, "--sess-in", str(sess)], tmp_path)
        assert code == 0 and b"resumed=yes" in out, out
    finally:
        peer.stop()
