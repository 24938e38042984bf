"""Certificate chains a hostile peer sends, judged end to end by our client
(sctool tls-connect against openssl s_server) and our server (sctool
tls-serve, asking for a client certificate, against openssl s_client), each
run under a CPU and address-space limit and held to a CPU and memory bound:

- a leaf named only by its common name under a CA whose name constraints
  exclude that host, or permit only other hosts;
- six CAs with eight policies each, every one mapped to every other, whose
  policy tree would grow to millions of nodes;
- many CAs of one name, each excluding a thousand hosts, above a leaf with a
  thousand names: every candidate path asks for the largest name-constraint
  check;
- a line of 100, 101 or 2,200 CAs between the leaf and the root.

Certificates are made per run with Python's cryptography (EC P-256).
"""
import datetime
import os
import subprocess
import sys
import tempfile

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from test_tls_interop import OPENSSL, openssl_server, sctool  # noqa: F401 (a fixture)

# What one verification may cost here, whatever the peer sent: generous for
# a slow two-core machine, a small part of what an unbounded check takes.
CPU_SECONDS = 5.0
PEAK_RSS_BYTES = 256 << 20
# Limits on the process itself, so that a check that runs away ends.
ADDRESS_SPACE_LIMIT = 2 << 30
CPU_LIMIT_SECONDS = 60


def under_address_sanitizer(tool) -> bool:
    """Whether tool runs with AddressSanitizer: its run time preloaded into
    this process (and so into every child) or linked into the tool, whose
    dynamic section names it within the file's first pages."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return True
    with open(tool, "rb") as f:
        return b"libasan.so" in f.read(1 << 20)


def address_space_limit(tool) -> int:
    """The address-space limit for tool, 0 for none. AddressSanitizer reserves
    terabytes of address space for its shadow memory at start and cannot
    start under any limit; under it the CPU limit alone ends a runaway
    check."""
    return 0 if under_address_sanitizer(tool) else ADDRESS_SPACE_LIMIT

NOW = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
START, END = NOW - datetime.timedelta(days=1), NOW + datetime.timedelta(days=10)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Ax"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def key():
    return ec.generate_private_key(ec.SECP256R1())


def der(tag: int, body: bytes) -> bytes:
    n = len(body)
    if n < 128:
        return bytes([tag, n]) + body
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def der_oid(dotted: str) -> bytes:
    arcs = [int(a) for a in dotted.split(".")]
    body = bytes([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, body)


def policy_mappings(pairs):
    """A policyMappings extension (Python's cryptography writes none)."""
    value = der(0x30, b"".join(der(0x30, der_oid(a) + der_oid(b)) for a, b in pairs))
    return x509.UnrecognizedExtension(x509.ObjectIdentifier("2.5.29.33"), value)


def certificate(subject, issuer, public, signer, ca=False, extra=()):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public)
         .serial_number(x509.random_serial_number()).not_valid_before(START).not_valid_after(END)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.public_key()),
                        critical=False))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        b = b.add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                          key_encipherment=False, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=True, crl_sign=True,
                                          encipher_only=False, decipher_only=False), critical=True)
    else:
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH,
                                                   ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    for ext, critical in extra:
        b = b.add_extension(ext, critical=critical)
    return b.sign(signer, hashes.SHA256())


def pem(*certs) -> bytes:
    return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certs)


def write_key(path, private):
    path.write_bytes(private.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """root.pem (the trust anchor), server.pem for our server, and per case
    <case>.pem (the leaf, key in <case>.key) with <case>_chain.pem (the
    certificates sent beside it)."""
    d = tmp_path_factory.mktemp("hostile")
    root_key = key()
    root = certificate(name("Hostile Root"), name("Hostile Root"), root_key.public_key(), root_key,
                       ca=True)
    (d / "root.pem").write_bytes(pem(root))
    leaf_key = key()
    write_key(d / "leaf.key", leaf_key)

    def case(file, leaf, chain):
        (d / f"{file}.pem").write_bytes(pem(leaf))
        (d / f"{file}_chain.pem").write_bytes(pem(*chain))

    server = certificate(name("localhost"), root.subject, leaf_key.public_key(), root_key,
                         extra=[(x509.SubjectAlternativeName([x509.DNSName("localhost")]), False)])
    (d / "server.pem").write_bytes(pem(server))

    # A leaf named only by its common name, under constrained CAs.
    for file, constraints in [
            ("cn_excluded", x509.NameConstraints(permitted_subtrees=None,
                                                 excluded_subtrees=[x509.DNSName("victim.example")])),
            ("cn_not_permitted", x509.NameConstraints(permitted_subtrees=[x509.DNSName("other.example")],
                                                      excluded_subtrees=None)),
            ("cn_permitted", x509.NameConstraints(permitted_subtrees=[x509.DNSName("victim.example")],
                                                  excluded_subtrees=None)),
            ("cn_wildcard", x509.NameConstraints(permitted_subtrees=None,
                                                 excluded_subtrees=[x509.DNSName("bar.victim.example")]))]:
        ca_key = key()
        ca = certificate(name(f"{file} CA"), root.subject, ca_key.public_key(), root_key, ca=True,
                         extra=[(constraints, True)])
        cn = "*.victim.example" if file == "cn_wildcard" else "victim.example"
        case(file, certificate(name(cn), ca.subject, leaf_key.public_key(), ca_key), [ca])

    # Six CAs asserting eight policies each and mapping each to all eight.
    policies = [f"1.3.6.1.4.1.55555.9.{i}" for i in range(8)]
    asserted = x509.CertificatePolicies([x509.PolicyInformation(x509.ObjectIdentifier(p), None)
                                         for p in policies])
    mapped = policy_mappings([(a, b) for a in policies for b in policies])
    issuer, issuer_key, chain = root, root_key, []
    for i in range(6):
        ca_key = key()
        issuer = certificate(name(f"Policy CA {i}"), issuer.subject, ca_key.public_key(), issuer_key,
                             ca=True, extra=[(asserted, False), (mapped, False)])
        issuer_key = ca_key
        chain.insert(0, issuer)
    case("policy_tree",
         certificate(name("localhost"), issuer.subject, leaf_key.public_key(), issuer_key,
                     extra=[(asserted, False),
                            (x509.SubjectAlternativeName([x509.DNSName("localhost")]), False)]),
         chain)

    # Sixteen CAs of one name, each excluding 1,000 hosts, and a leaf with
    # 1,000 names and a subject: every candidate path compares a million
    # names with subtrees, just under what one check may. In "forged" no CA
    # is signed by the root; in "reissued" all are, for one key.
    pad = "a" * 24
    excluded = x509.NameConstraints(permitted_subtrees=None,
                                    excluded_subtrees=[x509.DNSName(f"x{i}.{pad}.example.net")
                                                       for i in range(1000)])
    # The last name is excluded: each path fails only once all are compared.
    names = x509.SubjectAlternativeName([x509.DNSName("localhost")] +
                                        [x509.DNSName(f"*.n{i}.{pad}.example.com") for i in range(998)] +
                                        [x509.DNSName(f"x999.{pad}.example.net")])
    for file, forged in [("many_forged", True), ("many_reissued", False)]:
        ca_key = key()
        cas = [certificate(name("Many CA"), root.subject, ca_key.public_key(),
                           key() if forged else root_key, ca=True, extra=[(excluded, True)])
               for _ in range(16)]
        case(file, certificate(name("localhost"), name("Many CA"), leaf_key.public_key(), ca_key,
                               extra=[(names, False)]), cas)

    # CAs in one line below the root, each signed by the one above it; the
    # longest near the 1 MB a handshake message may hold.
    for depth in (100, 101, 2200):
        issuer, issuer_key, chain = root, root_key, []
        for i in range(depth):
            ca_key = key()
            issuer = certificate(name(f"Line CA {i}"), issuer.subject, ca_key.public_key(), issuer_key, ca=True)
            issuer_key = ca_key
            chain.insert(0, issuer)
        case(f"line_{depth}",
             certificate(name("localhost"), issuer.subject, leaf_key.public_key(), issuer_key,
                         extra=[(x509.SubjectAlternativeName([x509.DNSName("localhost")]), False)]),
             chain)
    return d


# Runs argv[3:] under the address-space and CPU limits of argv[1] ("AS,CPU";
# an address space of 0 sets none) and writes its CPU seconds and peak memory in kilobytes to the file argv[2].
# A child forked or spawned from the test process would count the test process's pages in its peak memory (the kernel keeps
# the peak of the memory an exec replaces, and this process may hold
# hundreds of MB that earlier tests loaded); forked from this small launcher
# it counts only the launcher's few MB.
_LAUNCHER = """
import os, resource, sys
limits, report, args = sys.argv[1], sys.argv[2], sys.argv[3:]
address_space, cpu = (int(v) for v in limits.split(","))
pid = os.fork()
if pid == 0:
    try:
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu))
        os.execvp(args[0], args)
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
with open(report, "w") as f:
    f.write(f"{usage.ru_utime + usage.ru_stime} {usage.ru_maxrss}")
code = os.waitstatus_to_exitcode(status)
os._exit(code if code >= 0 else 128 - code)
"""


def measured(args, report):
    """args run by the launcher under the test's limits, its cost written to
    the file report."""
    return [sys.executable, "-S", "-c", _LAUNCHER, f"{address_space_limit(args[0])},{CPU_LIMIT_SECONDS}",
            str(report), *args]


class Cost:
    """The CPU time and peak memory of one child process, as its launcher
    reported them when it ended. Under AddressSanitizer the bounds are not
    held: they would measure the sanitizer (freed memory it keeps in
    quarantine, its shadow memory, a several-fold slowdown: 525 MB and 4.7 s
    where the regular build takes 16 MB and 0.5 s), not the verification."""

    def __init__(self, proc, report, tool):
        proc.wait()
        cpu, peak_kb = open(report).read().split()
        self.cpu = float(cpu)
        self.peak_rss = int(peak_kb) * 1024  # kilobytes on Linux
        self.bounded = not under_address_sanitizer(tool)

    def check(self, log: str):
        if not self.bounded:
            return
        assert self.cpu < CPU_SECONDS, f"{self.cpu:.1f} s CPU\n{log}"
        assert self.peak_rss < PEAK_RSS_BYTES, f"{self.peak_rss >> 20} MB\n{log}"


def run_measured(args, cwd, stdin=subprocess.DEVNULL):
    """Runs args under the test's limits: (exit code, output, Cost); output
    is what it wrote to standard output and error."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryDirectory() as d:
        report = os.path.join(d, "cost")
        proc = subprocess.Popen(measured(args, report), cwd=cwd, stdin=stdin, stdout=out,
                                stderr=subprocess.STDOUT)
        cost = Cost(proc, report, args[0])
        out.seek(0)
        return proc.returncode, out.read(), cost


def client_judges(sctool, pki, case, host="localhost"):
    """Our client against an s_server presenting the case's chain: (whether
    the line came back, our client's output, its cost)."""
    server, port = openssl_server(pki, "-naccept", "1", "-rev", "-tls1_3", "-cert", f"{case}.pem",
                                  "-key", "leaf.key", "-cert_chain", f"{case}_chain.pem")
    try:
        code, out, cost = run_measured([sctool, "tls-connect", "127.0.0.1", str(port), "--send", "ping\n",
                                        "--read", "5", "--cafile", "root.pem", "--servername", host,
                                        "--timeout", "20"], pki)
        return code == 0 and b"gnip\n" in out, out.decode(errors="replace"), cost
    finally:
        server.stop()


def server_judges(sctool, pki, case):
    """openssl s_client presenting the case's chain as its certificate to our
    server, which asks for one: (whether our server took it, its output,
    its cost)."""
    report = pki / "server_cost"
    server = subprocess.Popen(measured([sctool, "tls-serve", "0", "server.pem", "leaf.key", "--cafile",
                                        "root.pem", "--count", "1", "--timeout", "20"], report),
                              cwd=pki, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        line = server.stdout.readline()
        assert line.startswith(b"ACCEPT"), line
        subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{line.split()[1].decode()}", "-tls1_3",
                        "-cert", f"{case}.pem", "-key", "leaf.key", "-cert_chain", f"{case}_chain.pem",
                        "-CAfile", "root.pem"],
                       input=b"ping\n", capture_output=True, timeout=120, cwd=pki)
        log = server.stdout.read().decode(errors="replace")
        cost = Cost(server, report, sctool)
        return server.returncode == 0, log, cost
    finally:
        if server.returncode is None:
            server.kill()
            server.wait()


def judged(sctool, pki, side, case):
    """The case's chain judged by our client or our server, its cost
    printed: (whether it was taken, the output, the cost)."""
    judge = client_judges if side == "client" else server_judges
    ok, log, cost = judge(sctool, pki, case)
    print(f"{side} {case}: {cost.cpu:.2f} s CPU, {cost.peak_rss >> 20} MB")
    return ok, log, cost


@pytest.mark.parametrize("case,host,accepted,openssl_accepts", [
    ("cn_excluded", "victim.example", False, False),
    ("cn_not_permitted", "victim.example", False, False),
    ("cn_permitted", "victim.example", True, True),
    # "*.victim.example" can stand for the excluded "bar.victim.example";
    # openssl verify holds no common name with a "*" to the constraints.
    ("cn_wildcard", "foo.victim.example", False, True)])
def test_common_name_is_held_to_name_constraints(sctool, pki, case, host, accepted, openssl_accepts):
    """A leaf without subject alternative names is matched by its common name:
    that name is then bound by the DNS subtrees of the CA above it, as
    openssl verify binds it ("excluded subtree violation", "permitted
    subtree violation")."""
    ok, log, cost = client_judges(sctool, pki, case, host=host)
    assert ok == accepted, log
    if not accepted:
        assert "name constraints" in log, log
    cost.check(log)
    peer = subprocess.run([OPENSSL, "verify", "-CAfile", "root.pem", "-untrusted",
                           f"{case}_chain.pem", "-verify_hostname", host, f"{case}.pem"],
                          capture_output=True, cwd=pki)
    assert (peer.returncode == 0) == openssl_accepts, peer.stdout + peer.stderr


@pytest.mark.parametrize("side", ["client", "server"])
def test_policy_tree_is_bounded(sctool, pki, side):
    """Eight policies mapped all to all under six CAs would make a policy
    tree of millions of nodes; the chain is refused at once, with its own
    message, as openssl verify -policy_check refuses it."""
    ok, log, cost = judged(sctool, pki, side, "policy_tree")
    assert not ok, log
    if side == "client":
        assert "policies of the chain need more work" in log, log
    cost.check(log)
    peer = subprocess.run([OPENSSL, "verify", "-CAfile", "root.pem", "-untrusted",
                           "policy_tree_chain.pem", "-policy_check", "policy_tree.pem"],
                          capture_output=True, cwd=pki)
    assert peer.returncode != 0, peer.stdout + peer.stderr


@pytest.mark.parametrize("case", ["many_forged", "many_reissued"])
@pytest.mark.parametrize("side", ["client", "server"])
def test_one_budget_for_every_candidate_path(sctool, pki, side, case):
    """Under 1 MB of certificates offering sixteen candidate paths, each
    asking for the largest name-constraint check: paths whose signatures
    fail are not checked for names, and the paths that hold share one
    budget, so the whole verification stays within its bound."""
    assert sum(os.path.getsize(pki / f) for f in (f"{case}.pem", f"{case}_chain.pem")) < 1 << 20
    ok, log, cost = judged(sctool, pki, side, case)
    assert not ok, log
    cost.check(log)


@pytest.mark.parametrize("depth,accepted", [(100, True), (101, False)])
@pytest.mark.parametrize("side", ["client", "server"])
def test_chain_depth_is_bounded(sctool, pki, side, depth, accepted):
    """A chain of any number of CAs, each signed by the next, was checked
    whole once the search for a short path found none: thousands of CAs
    were accepted. At most 100 stand between the leaf and its anchor, as
    openssl verify allows ("certificate chain too long" above)."""
    ok, log, cost = judged(sctool, pki, side, f"line_{depth}")
    # Our server took the chain once its handshake is done: s_client may
    # close before the answer to its line is written back.
    took = ok if side == "client" else "server: protocol=" in log
    assert took == accepted, log
    if not accepted and side == "client":
        assert "not trusted" in log, log
    cost.check(log)
    peer = subprocess.run([OPENSSL, "verify", "-CAfile", "root.pem", "-untrusted", f"line_{depth}_chain.pem",
                           f"line_{depth}.pem"], capture_output=True, cwd=pki)
    assert (peer.returncode == 0) == accepted, peer.stdout + peer.stderr


@pytest.mark.parametrize("side", ["client", "server"])
def test_long_certificate_list_costs_little(sctool, pki, side):
    """2,200 CAs in under 1 MB: every certificate was decoded, each keeping
    its whole element tree (97 MB for the client, openssl verify 17 MB),
    before the chain was judged. The list is refused once it holds more
    certificates than any chain may, before the rest are decoded."""
    ok, log, cost = judged(sctool, pki, side, "line_2200")
    assert not ok, log
    if side == "client":
        assert "Unable to find the certificate chain" in log, log
    cost.check(log)
    if cost.bounded:
        assert cost.peak_rss < 32 << 20, f"{cost.peak_rss >> 20} MB\n{log}"
