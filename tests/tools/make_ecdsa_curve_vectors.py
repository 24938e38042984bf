#!/usr/bin/env python3
"""Writes two files of the Wycheproof ECDSA schemas (DER and IEEE P1363
signatures) for `sctool wycheproof`, over curves whose group order is not
as long as a field element (secp160k1, secp160r1, secp224k1, sect233k1,
sect409k1) and others that only few libraries have (secp192k1, sect163k1).
Keys and valid signatures come from openssl; invalid ones are a valid signature with s changed, r or s
out of range, and, in the P1363 file, r || s written at the length of a
field element instead of the order's.

    make_ecdsa_curve_vectors.py DER.json P1363.json [SEED]
"""
import json
import os
import random
import re
import subprocess
import sys
import tempfile

der_out, p1363_out = sys.argv[1], sys.argv[2]
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 32)
CURVES = ["secp160k1", "secp160r1", "secp192k1", "secp224k1", "sect163k1", "sect233k1", "sect409k1"]
work = tempfile.mkdtemp()


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def der_items(b):
    """The contents of the items of a DER SEQUENCE."""
    def length(i):
        if b[i] < 0x80:
            return b[i], i + 1
        n = b[i] & 0x7F
        return int.from_bytes(b[i + 1:i + 1 + n], "big"), i + 1 + n
    _, i = length(1)
    items = []
    while i < len(b):
        size, start = length(i + 1)
        items.append(b[start:start + size])
        i = start + size
    return items


def encode_sig(r, s):
    def integer(v):
        body = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big")
        return bytes([2]) + length(len(body)) + body

    def length(n):
        return bytes([n]) if n < 0x80 else bytes([0x81, n])
    body = integer(r) + integer(s)
    return bytes([0x30]) + length(len(body)) + body


def groups(p1363):
    out = []
    for name in CURVES:
        key = os.path.join(work, name + ".pem")
        if not os.path.exists(key):
            openssl("ecparam", "-name", name, "-genkey", "-noout", "-out", key)
        text = openssl("ec", "-in", key, "-noout", "-text", "-param_enc", "explicit").decode()
        hexes = lambda label: int(re.search(label + r":\s*((?:[0-9a-f]{2}:?\s*)+)", text).group(1)
                                  .replace(":", "").replace(" ", "").replace("\n", ""), 16)
        n = hexes("Order")
        spki = openssl("ec", "-in", key, "-pubout", "-outform", "DER", "-conv_form", "uncompressed")
        point = der_items(spki)[1][1:]  # the BIT STRING without its unused-bits octet
        olen = (n.bit_length() + 7) // 8
        flen = (len(point) - 1) // 2
        tests = []

        def add(comment, msg, r, s, valid, size=olen):
            if p1363:
                if r >= 1 << (8 * size) or s >= 1 << (8 * size):
                    return
                sig = r.to_bytes(size, "big") + s.to_bytes(size, "big")
            else:
                sig = encode_sig(r, s)
            tests.append({"tcId": len(tests) + 1, "comment": comment, "flags": [], "msg": msg.hex(),
                          "sig": sig.hex(), "result": "valid" if valid else "invalid"})

        for i in range(4):
            msg = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
            r, s = (int.from_bytes(v, "big") for v in der_items(openssl("dgst", "-sha256", "-sign", key, data=msg)))
            add("valid signature %d" % i, msg, r, s, True)
            add("s changed", msg, r, (s + 1) % n or 1, False)
            add("r is zero", msg, 0, s, False)
            add("s is the order", msg, r, n, False)
            add("r plus the order", msg, r + n, s, False)
            if p1363 and flen != olen:
                add("halves at the field's length", msg, r, s, False, flen)
        out.append({"type": "EcdsaP1363Verify" if p1363 else "EcdsaVerify", "sha": "SHA-256",
                    "publicKey": {"curve": name, "uncompressed": point.hex()}, "tests": tests})
    return out


for file, p1363 in ((der_out, False), (p1363_out, True)):
    doc = {"algorithm": "ECDSA",
           "schema": "ecdsa_p1363_verify_schema_v1.json" if p1363 else "ecdsa_verify_schema_v1.json",
           "testGroups": groups(p1363)}
    doc["numberOfTests"] = sum(len(g["tests"]) for g in doc["testGroups"])
    with open(file, "w") as f:
        json.dump(doc, f, indent=1)
