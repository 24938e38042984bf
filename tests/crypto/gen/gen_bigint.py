#!/usr/bin/env python3
"""Writes bigint_cases.txt: big-integer cases whose expected results come from
Python's own integers. Run from anywhere; the output lands beside this file.

Line kinds (numbers in hexadecimal with an optional leading "-"):
  A a b  a+b a-b a*b quot mod gcd cmp and or   quot/mod are "Z" for b = 0;
                                               quot truncates toward zero, mod is
                                               a mod abs(b) in [0, abs(b))
  S a n  a<<n a>>n                              a>>n is the floor (arithmetic shift)
  T a radix text                               text of a in radix 2..36
  B a minimal-bytes len fixed-bytes            a >= 0; bytes in hex ("-" for none),
                                               fixed is "E" when len is too small
  R a used-length w0,w1,...                    the two's-complement normal form
                                               (least significant first, with the
                                               sign word above the used words)
  I a int64                                    the low 64 bits as a signed number
  D precision fraction-hex value               the integer of the BCD digits
  P a e m  a^e mod m                           a, e >= 0, m >= 2
  V a m  inverse                               a^-1 mod m in [0, m), "N" when none
  Q n  0|1                                     n is prime (1) or composite (0)
  G f a b  a*b mod f, a^2 mod f, a^-1 mod f    polynomials over GF(2) as bit
                                               patterns; f irreducible; the
                                               inverse is "N" for a = 0 mod f
"""
import math
import os
import random

DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
MASK32 = (1 << 32) - 1


def hx(v):
    return ("-" if v < 0 else "") + format(abs(v), "X")


def text(v, radix):
    if v == 0:
        return "0"
    s, m = [], abs(v)
    while m:
        m, d = divmod(m, radix)
        s.append(DIGITS[d])
    return ("-" if v < 0 else "") + "".join(reversed(s))


def normal_form(v):
    """(used length, words) of the representation, sign word included."""
    if v >= 0:
        words = []
        m = v
        while m:
            words.append(m & MASK32)
            m >>= 32
        if not words:
            words = [0]
        return len(words), words + [0]
    L = 1
    while True:
        s = (1 << (32 * L)) + v
        if s >= 0 and (s >> (32 * (L - 1))) & MASK32:
            break
        L += 1
    words = [(s >> (32 * i)) & MASK32 for i in range(L)]
    return L, words + [MASK32]


def is_prime(n):
    """Miller-Rabin with the first 40 prime bases (deterministic far beyond
    the sizes used here for the small ones, overwhelming for the rest)."""
    if n < 2:
        return False
    bases = [p for p in range(2, 200) if all(p % d for d in range(2, p))][:40]
    for p in bases:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in bases:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def random_prime(rng, bits):
    while True:
        n = rng.getrandbits(bits) | (1 << (bits - 1)) | 1
        if is_prime(n):
            return n


def clmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        b >>= 1
    return r


def polymod(a, f):
    m = f.bit_length() - 1
    while a.bit_length() - 1 >= m:
        a ^= f << (a.bit_length() - 1 - m)
    return a


def polyinv(a, f):
    # a^(2^m - 2) in GF(2^m)
    m = f.bit_length() - 1
    r, base, e = 1, polymod(a, f), (1 << m) - 2
    while e:
        if e & 1:
            r = polymod(clmul(r, base), f)
        base = polymod(clmul(base, base), f)
        e >>= 1
    return r


# Irreducible trinomials and pentanomials (binary-curve fields among them).
FIELDS = [(5, 2, 0), (64, 4, 3, 1, 0), (113, 9, 0), (131, 8, 3, 2, 0), (163, 7, 6, 3, 0),
          (193, 15, 0), (233, 74, 0), (283, 12, 7, 5, 0), (409, 87, 0), (571, 10, 5, 2, 0)]


def rand_value(rng):
    kind = rng.random()
    n = rng.choice([0, 1, 1, 2, 2, 3, 4, 5, 8])
    if kind < 0.15:
        # powers of two and their neighbours at word boundaries
        e = rng.choice([0, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 160, 255, 256])
        v = (1 << e) + rng.choice([-1, 0, 1])
    elif kind < 0.3:
        # words of all ones, zeros and top bits
        v = 0
        for _ in range(n):
            v = (v << 32) | rng.choice([0, MASK32, 0x80000000, 0x7FFFFFFF, 1])
    else:
        v = rng.getrandbits(32 * n) if n else rng.randrange(0, 100)
    if rng.random() < 0.45:
        v = -v
    return v


def main():
    rng = random.Random(20240611)
    out = []
    for _ in range(1500):
        a, b = rand_value(rng), rand_value(rng)
        if rng.random() < 0.1:
            b = a if rng.random() < 0.5 else -a
        if b == 0:
            q = m = "Z"
        else:
            q = abs(a) // abs(b)
            if (a < 0) != (b < 0):
                q = -q
            q, m = hx(q), hx(a % abs(b))

        cmp = (a > b) - (a < b)
        out.append(" ".join(["A", hx(a), hx(b), hx(a + b), hx(a - b), hx(a * b), q, m,
                             hx(math.gcd(a, b)), str(cmp), hx(a & b), hx(a | b)]))
    for _ in range(600):
        a = rand_value(rng)
        n = rng.choice([0, 1, 2, 5, 31, 32, 33, 63, 64, 65, 100, 200, 300])
        out.append(" ".join(["S", hx(a), str(n), hx(a << n), hx(a >> n)]))
    for _ in range(700):
        a = rand_value(rng)
        r = rng.randint(2, 36)
        out.append(" ".join(["T", hx(a), str(r), text(a, r)]))
    for _ in range(500):
        a = abs(rand_value(rng))
        mb = a.to_bytes(max(1, (a.bit_length() + 7) // 8), "big")
        ln = len(mb) + rng.choice([-1, 0, 1, 3, 16]) if a else rng.choice([1, 4, 16])
        if ln < 1:
            ln = 1
        fixed = a.to_bytes(ln, "big").hex().upper() if ln >= len(mb) or a == 0 else "E"
        out.append(" ".join(["B", hx(a), mb.hex().upper(), str(ln), fixed]))
    for _ in range(500):
        a = rand_value(rng)
        L, words = normal_form(a)
        out.append(" ".join(["R", hx(a), str(L), ",".join(format(w, "X") for w in words)]))
    for _ in range(300):
        a = rand_value(rng)
        low = a & ((1 << 64) - 1)
        if low >= 1 << 63:
            low -= 1 << 64
        out.append(" ".join(["I", hx(a), str(low)]))
    for _ in range(300):
        p = rng.randint(0, 64)
        digits = "".join(rng.choice("0123456789") for _ in range(p))
        if rng.random() < 0.2:
            digits = "9" * p
        nib = digits + "0" * (64 - p)
        frac = bytes(int(nib[i]) * 16 + int(nib[i + 1]) for i in range(0, 64, 2))
        out.append(" ".join(["D", str(p), frac.hex().upper(), hx(int(digits) if digits else 0)]))
    for _ in range(300):
        a, e, m = abs(rand_value(rng)), abs(rand_value(rng)), abs(rand_value(rng))
        if m < 2:
            m = rng.randrange(2, 1 << 40)
        out.append(" ".join(["P", hx(a), hx(e), hx(m), hx(pow(a, e, m))]))
    for _ in range(300):
        a, m = rand_value(rng), abs(rand_value(rng))
        if m < 2:
            m = rng.randrange(2, 1 << 40)
        try:
            inv = hx(pow(a, -1, m))
        except ValueError:
            inv = "N"
        out.append(" ".join(["V", hx(a), hx(m), inv]))
    for i in range(240):
        bits = rng.choice([8, 16, 31, 32, 33, 48, 64, 65, 96, 128, 192, 256])
        if i % 2:
            n = random_prime(rng, bits)
        else:
            n = rng.getrandbits(bits) | 1
        out.append(" ".join(["Q", hx(n), "1" if is_prime(n) else "0"]))
    for _ in range(400):
        exps = rng.choice(FIELDS)
        f = sum(1 << e for e in exps)
        m = exps[0]
        a = rng.getrandbits(rng.choice([m, m, 2 * m - 1, 40]))
        b = rng.getrandbits(rng.choice([m, m, 2 * m - 1, 40]))
        if rng.random() < 0.05:
            a = f << rng.randint(0, 3)  # a multiple of f: no inverse
        ar = polymod(a, f)
        inv = hx(polyinv(a, f)) if ar else "N"
        out.append(" ".join(["G", hx(f), hx(a), hx(b), hx(polymod(clmul(a, b), f)),
                             hx(polymod(clmul(a, a), f)), inv]))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bigint_cases.txt")
    with open(path, "w") as f:
        f.write("# Generated by gen_bigint.py; do not edit.\n")
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
