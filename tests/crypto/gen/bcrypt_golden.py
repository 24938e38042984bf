#!/usr/bin/env python3
"""Prints the bcrypt golden table of CipherModeTest.cpp (BcryptSetupMatchesTheSystemCrypt).

The oracle is the system's crypt(3) (libxcrypt, "$2b$" method) through
Python's crypt module (Python 3.12 or older). Run from the repository root:

    python3 tests/crypto/gen/bcrypt_golden.py

and paste the lines into the table.
"""
import random
import warnings

warnings.filterwarnings("ignore")
import crypt  # noqa: E402

ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"

rng = random.Random(1234)
passwords = ["U*U", "", "a", "Passw\u00f6rd \u20ac", "0123456789abcdefghijklmnopqrstuvwxyz"]
for pw in passwords:
    cost = 4 + rng.randrange(2)
    # 22 salt characters; the last one carries only 2 bits, so it comes from
    # the characters whose low 4 bits are zero.
    salt = "".join(rng.choice(ALPHABET) for _ in range(21)) + rng.choice(".Oeu")
    setting = "$2b$%02d$%s" % (cost, salt)
    out = crypt.crypt(pw, setting)
    assert out and out.startswith(setting), (pw, out)
    print('      {"%s", "%s"},' % ("".join("\\x%02x" % b for b in pw.encode("utf-8")), out))
