#!/usr/bin/env python3
"""Writes the seeds of fuzz_key_import (tests/fuzz/fuzz_key_import.cpp) to
tests/fuzz/corpus/key_import: one file per key or certificate, its first
byte the reader (0 ImportFrom, 1 EC DER key, 2 PKCS #8, 3 certificate).
Keys and certificates come from openssl, ssh-keygen and puttygen; explicit
curves of every field kind are among them. The hostile explicit curves of
tests/python/test_tls_hostile_keys.py are kept beside them as regressions
(a prime too wide for the field code, a binary order too wide, an order too
small for its field), with a certificate that carries one.

    make_key_import_seeds.py [FOLDER]
"""
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
OUT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent / "corpus" / "key_import"
sys.path.insert(0, str(HERE.parents[1] / "python"))
import test_tls_hostile_keys as hostile  # noqa: E402

work = pathlib.Path(tempfile.mkdtemp())


def run(*args):
    return subprocess.run(args, cwd=work, check=True, capture_output=True).stdout


def openssl(*args):
    return run("openssl", *args)


def write(name: str, reader: int, body: bytes):
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / name).write_bytes(bytes([reader]) + body)


def key(name, *genpkey):
    openssl("genpkey", *genpkey, "-out", name)
    return name


# Text forms, read by detection.
key("rsa.pem", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024")
write("text-rsa-pkcs1.pem", 0, openssl("rsa", "-in", "rsa.pem", "-traditional"))
key("p256.pem", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
write("text-ec-sec1.pem", 0, openssl("ec", "-in", "p256.pem"))
write("text-ec-spki.pem", 0, openssl("pkey", "-in", "p256.pem", "-pubout"))
key("ed.pem", "-algorithm", "ED25519")
write("text-ed25519-pkcs8.pem", 0, (work / "ed.pem").read_bytes())
run("ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-C", "seed", "-f", "ssh")
write("text-openssh-ecdsa", 0, (work / "ssh").read_bytes())
write("text-ssh-public-line", 0, (work / "ssh.pub").read_bytes())
(work / "empty").write_text("")
run("puttygen", "ssh", "-O", "private", "-o", "k.ppk", "--new-passphrase", "empty")
write("text-putty-ecdsa.ppk", 0, (work / "k.ppk").read_bytes())
key("dsa.p", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024")
openssl("genpkey", "-paramfile", "dsa.p", "-out", "dsa.pem")
write("text-dsa.pem", 0, (work / "dsa.pem").read_bytes())

# EC keys in DER, named and explicit curves of both field kinds.
write("ec-spki-p256.der", 1, openssl("pkey", "-in", "p256.pem", "-pubout", "-outform", "DER"))
key("p384x.pem", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-pkeyopt",
    "ec_param_enc:explicit")
write("ec-spki-p384-explicit.der", 1, openssl("pkey", "-in", "p384x.pem", "-pubout", "-outform", "DER"))
for curve in ("sect163k1", "sect233k1"):  # pentanomial, trinomial
    openssl("ecparam", "-name", curve, "-genkey", "-param_enc", "explicit", "-out", f"{curve}.pem")
    write(f"ec-sec1-{curve}-explicit.der", 1, openssl("ec", "-in", f"{curve}.pem", "-outform", "DER"))

# PKCS #8.
write("pkcs8-ec-p384-explicit.der", 2,
      openssl("pkcs8", "-topk8", "-nocrypt", "-in", "p384x.pem", "-outform", "DER"))
write("pkcs8-rsa.der", 2, openssl("pkcs8", "-topk8", "-nocrypt", "-in", "rsa.pem", "-outform", "DER"))

# Certificates.
for name, k in (("ec", "p256.pem"), ("rsa", "rsa.pem"), ("ec-explicit", "p384x.pem")):
    openssl("req", "-x509", "-new", "-key", k, "-subj", f"/CN={name} seed", "-days", "2",
            "-addext", "subjectAltName=DNS:seed.example", "-out", f"{name}.crt")
    write(f"cert-{name}.der", 3, openssl("x509", "-in", f"{name}.crt", "-outform", "DER"))
write("cert-rsa.pem", 3, (work / "rsa.crt").read_bytes())

# Regressions: the explicit curves that overran the field code or stalled
# verification, as keys and (the last) in a certificate.
for name, make in hostile.HOSTILE_CURVES.items():
    parameters, point = make()
    spki = hostile.seq(hostile.seq(hostile.oid("1.2.840.10045.2.1"), parameters), hostile.bits(point))
    write(f"regression-{name}.der", 1, spki)
parameters, point = hostile.HOSTILE_CURVES["order-too-small-for-field"]()
write("regression-certificate-order-too-small-for-field.der", 3, hostile.certificate(parameters, point))
print(f"seeds written to {OUT}")
