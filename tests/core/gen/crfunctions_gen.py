#!/usr/bin/env python3
"""Writes CRFunctionsCases.inc: expected values for the text, number and
identifier helpers, computed with Python's decimal, uuid and codecs modules
and an independent Python rendering of Jenkins' lookup3 hash.

Run from anywhere: python3 tests/core/gen/crfunctions_gen.py
"""
import codecs
import decimal
import os
import random
import uuid

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "CRFunctionsCases.inc")
rng = random.Random(20240611)
M = 0xFFFFFFFF


# --- lookup3 (hashlittle) with the state seeded from 4 * length ------------
def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def lookup3(data, init):
    n = len(data)
    a = b = c = (0xDEADBEEF + 4 * n + init) & M
    if n == 0:
        return c
    k = data
    while n > 12:
        a = (a + int.from_bytes(k[0:4], "little")) & M
        b = (b + int.from_bytes(k[4:8], "little")) & M
        c = (c + int.from_bytes(k[8:12], "little")) & M
        a = (a - c) & M; a ^= rot(c, 4); c = (c + b) & M
        b = (b - a) & M; b ^= rot(a, 6); a = (a + c) & M
        c = (c - b) & M; c ^= rot(b, 8); b = (b + a) & M
        a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
        b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
        c = (c - b) & M; c ^= rot(b, 4); b = (b + a) & M
        n -= 12
        k = k[12:]
    last = k + bytes(12 - n)
    a = (a + int.from_bytes(last[0:4], "little")) & M
    b = (b + int.from_bytes(last[4:8], "little")) & M
    c = (c + int.from_bytes(last[8:12], "little")) & M
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return c


# A known value of this hash.
assert lookup3(b"abc", 0) == 0x40607FDF


# --- BCD cases with decimal --------------------------------------------------
decimal.getcontext().prec = 200
D = decimal.Decimal


def rand_digits(prec):
    # zeros at both ends are what the digit helpers look at
    kind = rng.random()
    if kind < 0.15:
        return "0" * prec
    ds = [str(rng.randrange(10)) for _ in range(prec)]
    if kind < 0.6:
        lead = rng.randrange(prec)
        trail = rng.randrange(prec - lead)
        for i in range(lead):
            ds[i] = "0"
        for i in range(trail):
            ds[prec - 1 - i] = "0"
    return "".join(ds)


def value_of(digits, places):
    return D(int(digits)).scaleb(-places)


def significant(digits):
    s = digits.strip("0")
    return len(s)


def scale_of(digits, places):
    v = value_of(digits, places)
    if v == 0 or places == 0:
        return 0
    return max(0, -v.normalize().as_tuple().exponent)


def normalize(digits, places, new_prec, new_places):
    v = value_of(digits, places)
    t = v.quantize(D(1).scaleb(-new_places), rounding=decimal.ROUND_DOWN)
    ok = t == v
    limit = D(10) ** (new_prec - new_places)
    if t >= limit:
        ok = False
        t = t % limit
    n = int(t.scaleb(new_places))
    return ok, str(n).rjust(new_prec, "0") if new_prec else ""


bcd_rows = []
norm_rows = []
for _ in range(160):
    prec = rng.choice([1, 2, 3, 4, 5, 9, 15, 18, 19, 31, 32, 33, 63, 64])
    places = rng.randrange(prec + 1)
    digits = rand_digits(prec)
    neg = rng.random() < 0.3
    bcd_rows.append((prec, places, neg, digits, significant(digits), scale_of(digits, places),
                     value_of(digits, places) == int(value_of(digits, places))))
    for _ in range(3):
        new_prec = rng.randrange(1, 65)
        new_places = rng.randrange(min(new_prec, 63) + 1)
        ok, nd = normalize(digits, places, new_prec, new_places)
        norm_rows.append((prec, places, neg, digits, new_prec, new_places, ok, nd))


# --- GUIDs with uuid -------------------------------------------------------
guid_rows = []
for i in range(24):
    u = uuid.UUID(int=rng.getrandbits(128))
    if i == 0:
        u = uuid.UUID(int=0)
    if i == 1:
        u = uuid.UUID(int=(1 << 128) - 1)
    d1, d2, d3, hi, lo, node = u.fields
    d4 = bytes([hi, lo]) + node.to_bytes(6, "big")
    # text for the parser in mixed case
    text = "".join(ch.upper() if rng.random() < 0.5 else ch for ch in str(u))
    guid_rows.append((d1, d2, d3, d4, str(u), "{" + text + "}"))


# --- UTF-8 / UTF-16 with codecs ---------------------------------------------
texts = [
    "",
    "A",
    "plain ascii",
    "caf\u00e9",
    "\u00e9",
    "\u20ac",
    "x\u20acy\u00df",
    "\U0001F600",
    "a\U0001F600",
    "\U0001F600\U0001F601",
    "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8",
    "mix \u00e9\u20ac\U0010FFFF end",
    "\U00010000",
    "\uffef\u0800\u07ff\u0080\u007f",
]
for _ in range(10):
    n = rng.randrange(1, 12)
    cs = []
    for _ in range(n):
        r = rng.random()
        if r < 0.3:
            cs.append(chr(rng.randrange(0x20, 0x7F)))
        elif r < 0.5:
            cs.append(chr(rng.randrange(0x80, 0x800)))
        elif r < 0.8:
            c = rng.randrange(0x800, 0xFFFE)
            while 0xD800 <= c <= 0xDFFF:
                c = rng.randrange(0x800, 0xFFFE)
            cs.append(chr(c))
        else:
            cs.append(chr(rng.randrange(0x10000, 0x110000)))
    texts.append("".join(cs))


def hexs(b):
    return b.hex()


def tails(u8):
    """Utf8IncompleteTailLength of every prefix u8[:k], k = 0..len."""
    starts = []
    i = 0
    while i < len(u8):
        b = u8[i]
        n = 1 if b < 0x80 else 2 if b < 0xE0 else 3 if b < 0xF0 else 4
        starts.append((i, n))
        i += n
    r = []
    for k in range(len(u8) + 1):
        t = 0
        for s, n in starts:
            if s < k < s + n:
                t = k - s
        r.append(t)
    return r


utf_rows = []
for t in texts:
    le = codecs.encode(t, "utf-16-le")
    be = codecs.encode(t, "utf-16-be")
    u8 = codecs.encode(t, "utf-8")
    utf_rows.append((hexs(le), hexs(be), hexs(u8), tails(u8)))


# --- hash cases --------------------------------------------------------------
hash_rows = [(b"", 0), (b"", 7), (b"abc", 0), (b"abc", 0x12345678)]
for n in list(range(1, 41)) + [63, 64, 65, 100]:
    hash_rows.append((bytes(rng.randrange(256) for _ in range(n)), rng.getrandbits(32)))
hash_rows = [(d, i, lookup3(d, i)) for d, i in hash_rows]


def cstr(s):
    return '"' + s + '"'


with open(OUT, "w") as f:
    f.write("// Generated by crfunctions_gen.py from Python's decimal, uuid and codecs\n"
            "// and a Python lookup3; do not edit.\n\n")
    f.write("// Precision, places, negative, digits, significant digits, scale, fraction is zero\n")
    f.write("const TBcdDigitCase kBcdDigitCases[] = {\n")
    for p, s, n, d, sig, sc, fz in bcd_rows:
        f.write(f"    {{{p}, {s}, {str(n).lower()}, {cstr(d)}, {sig}, {sc}, {str(fz).lower()}}},\n")
    f.write("};\n\n")
    f.write("// Precision, places, negative, digits, new precision, new places, result, new digits\n")
    f.write("const TBcdNormalizeCase kBcdNormalizeCases[] = {\n")
    for p, s, n, d, np_, npl, ok, nd in norm_rows:
        f.write(f"    {{{p}, {s}, {str(n).lower()}, {cstr(d)}, {np_}, {npl}, {str(ok).lower()}, "
                f"{cstr(nd)}}},\n")
    f.write("};\n\n")
    f.write("// D1, D2, D3, D4, text as uuid writes it, mixed-case text with braces\n")
    f.write("const TGuidCase kGuidCases[] = {\n")
    for d1, d2, d3, d4, t, m in guid_rows:
        b = ", ".join(f"0x{x:02X}" for x in d4)
        f.write(f"    {{0x{d1:08X}u, 0x{d2:04X}, 0x{d3:04X}, {{{b}}}, {cstr(t)}, {cstr(m)}}},\n")
    f.write("};\n\n")
    f.write("// UTF-16LE bytes, UTF-16BE bytes, UTF-8 bytes (hex), incomplete tail of each UTF-8 prefix\n")
    f.write("const TUtfCase kUtfCases[] = {\n")
    for le, be, u8, tl in utf_rows:
        f.write(f"    {{{cstr(le)}, {cstr(be)}, {cstr(u8)}, {{{', '.join(map(str, tl))}}}}},\n")
    f.write("};\n\n")
    f.write("// Data (hex), InitValue, HashBytes\n")
    f.write("const THashCase kHashCases[] = {\n")
    for d, i, h in hash_rows:
        f.write(f"    {{{cstr(d.hex())}, 0x{i:08X}u, 0x{h:08X}u}},\n")
    f.write("};\n")
print("wrote", OUT)
