#!/usr/bin/env python3
"""Compares `sctool asn1` with `openssl asn1parse -i` element by element.

    python3 tests/tools/sctool_asn1_check.py SCTOOL [FILE...]

Without FILE arguments it makes certificates, a CRL, keys, PKCS#12 and CMS
files (DER, and BER of indefinite length) with the openssl command in a
temporary folder, and adds the x509, pkcs7 and pkcs12 samples of Debian's
python3-cryptography-vectors when installed. For every file that openssl
parses, each line must agree on offset, depth, header length, length,
primitive or constructed and type name, and on the value of integers,
strings and times. Files that openssl refuses must not crash sctool.
Exits non-zero on any difference.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

LINE = re.compile(r"^\s*(\d+):d=(\d+)\s+hl=(\d+) l=\s*(\S+)\s+(prim|cons):\s*([^:]*?)\s*(?::(.*))?$")
COMPARED_VALUES = {"INTEGER", "PRINTABLESTRING", "UTF8STRING", "IA5STRING", "UTCTIME",
                   "GENERALIZEDTIME", "NUMERICSTRING", "VISIBLESTRING"}
VECTORS = "/usr/lib/python3/dist-packages/cryptography_vectors"


def run(args, **kw):
    return subprocess.run(args, capture_output=True, **kw)


def make_openssl_files(d):
    def ossl(*args):
        r = run(["openssl", *args], cwd=d)
        if r.returncode != 0:
            sys.exit("openssl %s failed: %s" % (" ".join(args), r.stderr.decode()))

    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-subj", "/C=DE/O=Test CA/CN=Root \u00e9", "-days", "30",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes", "-keyout",
         "ee.key", "-out", "ee.csr", "-subj", "/CN=host.example/emailAddress=a@example.org")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:host.example,IP:10.0.0.1\nbasicConstraints=CA:FALSE\n")
    ossl("x509", "-req", "-in", "ee.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "ee.pem", "-days", "10", "-extfile", "ext.cnf")
    ossl("x509", "-in", "ee.pem", "-outform", "DER", "-out", "ee.der")
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_md=sha256\n"
                "default_crl_days=7\ncrlnumber=crlnumber\n")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "crlnumber"), "w") as f:
        f.write("1000\n")
    ossl("ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem", "-revoke", "ee.pem")
    ossl("ca", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem", "-gencrl",
         "-out", "ca.crl")
    ossl("genpkey", "-algorithm", "ed25519", "-out", "ed.key")
    ossl("pkey", "-in", "ed.key", "-pubout", "-out", "ed.pub")
    ossl("pkcs8", "-topk8", "-in", "ee.key", "-out", "ee.p8", "-passout", "pass:secret")
    ossl("rsa", "-in", "ca.key", "-traditional", "-out", "ca.rsa")
    ossl("genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:modp_2048", "-out", "dh.pem")
    ossl("pkcs12", "-export", "-in", "ee.pem", "-inkey", "ee.key", "-certfile", "ca.pem",
         "-out", "ee.p12", "-passout", "pass:secret")
    with open(os.path.join(d, "msg.txt"), "w") as f:
        f.write("message body\n" * 50)
    ossl("cms", "-sign", "-in", "msg.txt", "-signer", "ee.pem", "-inkey", "ee.key",
         "-outform", "DER", "-out", "signed.der", "-nodetach")
    ossl("cms", "-sign", "-in", "msg.txt", "-signer", "ee.pem", "-inkey", "ee.key",
         "-outform", "DER", "-out", "signed-stream.ber", "-nodetach", "-stream")
    ossl("cms", "-encrypt", "-in", "msg.txt", "-recip", "ca.pem", "-aes256",
         "-outform", "PEM", "-out", "enveloped.pem")
    return [os.path.join(d, n) for n in
            ("ca.pem", "ee.pem", "ee.der", "ca.crl", "ee.key", "ee.csr", "ed.key", "ed.pub",
             "ee.p8", "ca.rsa", "dh.pem", "ee.p12", "signed.der", "signed-stream.ber",
             "enveloped.pem")]


def vector_files():
    files = []
    for pattern in ("x509/*.pem", "x509/*.der", "x509/custom/*.pem", "x509/custom/*.der",
                    "pkcs7/*.pem", "pkcs7/*.der", "pkcs12/*.p12"):
        files += sorted(glob.glob(os.path.join(VECTORS, pattern)))
    return files


def parse(text):
    rows = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            if rows:
                continue  # a printable OCTET STRING value that spans lines
            return None
        off, depth, hl, length, pc, name, value = m.groups()
        # openssl marks the value of an OCTET STRING as a hex dump.
        name = name.replace("[HEX DUMP]", "")
        rows.append(((off, depth, hl, length, pc, name.strip()),
                     value if name.strip() in COMPARED_VALUES else None))
    return rows


ESCAPE = re.compile(r"\\(?:udc([0-9a-f]{2})|x([0-9a-f]{2})|u([0-9a-f]{4})|(.))", re.S)


def as_held(shown):
    """The text sctool showed escaped (a string holding a control, or a byte
    in 0x80 to 0x9F that is no UTF-8) as the bytes it holds, read as openssl's
    output is read: \\udcNN a byte that is no UTF-8, \\xNN and \\uNNNN a
    character, a backslash before any other character that character."""
    held = bytearray()
    at = 0
    for m in ESCAPE.finditer(shown):
        held += shown[at:m.start()].encode("utf-8", "surrogateescape")
        raw, char, wide, plain = m.groups()
        if raw:
            held.append(int(raw, 16))
        else:
            held += (chr(int(char or wide, 16)) if (char or wide) else plain).encode("utf-8")
        at = m.end()
    held += shown[at:].encode("utf-8", "surrogateescape")
    return held.decode("utf-8", "replace")


def openssl_tree(path):
    with open(path, "rb") as f:
        head = f.read(64)
    form = "PEM" if b"-----BEGIN" in head else "DER"
    r = run(["openssl", "asn1parse", "-i", "-inform", form, "-in", path])
    if r.returncode != 0 or b"Error" in r.stdout or b"BAD" in r.stdout:
        return None
    return r.stdout.decode("utf-8", "replace")


def check(sctool, path):
    theirs = openssl_tree(path)
    r = run([sctool, "asn1", path])
    if r.returncode < 0:
        return "sctool crashed (signal %d)" % -r.returncode
    if theirs is None:
        return None  # openssl refuses it; sctool only must not crash
    if r.returncode != 0:
        return "sctool refused what openssl parses: " + r.stderr.decode()
    ours = parse(r.stdout.decode("utf-8", "replace"))
    ref = parse(theirs)
    if ours is None or ref is None:
        return "unreadable output"
    if len(ours) != len(ref):
        return "%d elements instead of %d" % (len(ours), len(ref))
    for (a, av), (b, bv) in zip(ours, ref):
        if a != b:
            return "element differs: %s instead of %s" % (a, b)
        if bv is not None and av != bv and as_held(av) != bv and not bv.startswith("-"):
            return "value of %s differs: %r instead of %r" % (a, av, bv)
    return None


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sctool = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        files = sys.argv[2:] or (make_openssl_files(d) + vector_files())
        compared = failed = 0
        for path in files:
            problem = check(sctool, path)
            compared += 1
            if problem:
                failed += 1
                print("%s: %s" % (path, problem))
        print("sctool asn1: %d files, %d differ" % (compared, failed))
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
