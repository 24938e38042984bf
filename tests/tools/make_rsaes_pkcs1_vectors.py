#!/usr/bin/env python3
"""Writes a file of the Wycheproof rsaes_pkcs1_decrypt schema for
`sctool wycheproof`: an RSA-2048 key made by Python's cryptography, valid
ciphertexts made by its PKCS #1 v1.5 encryption, and invalid ones made by
the raw RSA operation over hand-built blocks (padding strings shorter than
8 octets, no separator, a signature block, wrong lead octets, a ciphertext
of the wrong length or out of range). Python's cryptography must not yield
the message of any invalid one (it raises, or with implicit rejection
answers another, synthetic message), else the script fails.

    make_rsaes_pkcs1_vectors.py OUT.json [SEED]
"""
import json
import random
import sys

from cryptography.hazmat.primitives.asymmetric import padding, rsa

out = sys.argv[1]
rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 25)
key = rsa.generate_private_key(65537, 2048)
numbers = key.private_numbers()
n, e = numbers.public_numbers.n, numbers.public_numbers.e
k = 256


def hexint(v):
    h = "%x" % v
    return ("0" if len(h) % 2 else "") + h


def nonzero(count):
    return bytes(rng.randrange(1, 256) for _ in range(count))


def raw(block):
    return pow(int.from_bytes(block, "big"), e, n).to_bytes(k, "big")


tests = []


def add(comment, ct, msg, valid):
    tests.append({"tcId": len(tests) + 1, "comment": comment, "flags": [],
                  "msg": msg.hex(), "ct": ct.hex(), "result": "valid" if valid else "invalid"})


for length in (0, 1, 20, 100, k - 11):
    msg = bytes(rng.randrange(256) for _ in range(length))
    add("message of length %d" % length, key.public_key().encrypt(msg, padding.PKCS1v15()), msg, True)
msg = b"Test"
for ps in range(0, 8):
    add("padding string of %d octets" % ps, raw(b"\x00\x02" + nonzero(ps) + b"\x00" + msg.ljust(k - 3 - ps, b"x")),
        msg, False)
add("padding string of 8 octets", raw(b"\x00\x02" + nonzero(8) + b"\x00" + b"y" * (k - 11)), b"y" * (k - 11), True)
# The message named is one no synthetic answer of implicit rejection comes
# near by chance: an empty one would, as such an answer may be empty.
add("no separator", raw(b"\x00\x02" + nonzero(k - 2)), msg, False)
add("signature block", raw(b"\x00\x01" + b"\xff" * 8 + b"\x00" + b"z" * (k - 11)), b"z" * (k - 11), False)
add("first octet 1", raw(b"\x01\x02" + nonzero(8) + b"\x00" + b"z" * (k - 11)), b"z" * (k - 11), False)
add("second octet 0", raw(b"\x00\x00" + nonzero(8) + b"\x00" + b"z" * (k - 11)), b"z" * (k - 11), False)
good = key.public_key().encrypt(msg, padding.PKCS1v15())
add("zero octet prepended", b"\x00" + good, msg, False)
add("last octet dropped", good[:-1], msg, False)
add("ciphertext equal to the modulus", n.to_bytes(k, "big"), msg, False)

for t in tests:
    if t["result"] == "valid":
        continue
    try:
        if key.decrypt(bytes.fromhex(t["ct"]), padding.PKCS1v15()) != bytes.fromhex(t["msg"]):
            continue
    except ValueError:
        continue
    sys.exit("cryptography accepts tcId %d (%s)" % (t["tcId"], t["comment"]))

doc = {
    "algorithm": "RSAES-PKCS1-v1_5",
    "schema": "rsaes_pkcs1_decrypt_schema.json",
    "numberOfTests": len(tests),
    "testGroups": [{
        "type": "RsaesPkcs1Decrypt",
        "keySize": 2048,
        "privateKey": {
            "modulus": hexint(n), "publicExponent": hexint(e), "privateExponent": hexint(numbers.d),
            "prime1": hexint(numbers.p), "prime2": hexint(numbers.q), "exponent1": hexint(numbers.dmp1),
            "exponent2": hexint(numbers.dmq1), "coefficient": hexint(numbers.iqmp)},
        "tests": tests,
    }],
}
with open(out, "w") as f:
    json.dump(doc, f, indent=1)
