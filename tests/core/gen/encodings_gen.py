#!/usr/bin/env python3
"""Writes encodings.golden: expected conversions between UTF-16 and the code
pages the system names, taken from Python's own codecs.

Decoding turns every byte sequence the codec rejects into one "?"; encoding
turns every character the code page cannot represent into "?". Python marks
the first with U+FFFD, so U+FFFD becomes "?" here (no byte of these code pages
decodes to U+FFFD itself).

Line forms (hex, units and bytes joined by '.', '-' for empty):
  cp <number> <single|multi>
  d <bytes> <units>      bytes decode to these UTF-16 units
  e <units> <bytes>      UTF-16 units encode to these bytes
  w <units> <bytes>      Utf16ToUtf8: unpaired surrogates give nothing
  v <bytes> <units>      Utf8ToUtf16 of well-formed UTF-8
  utf                    starts the w and v rows
Run from anywhere: python3 tests/core/gen/encodings_gen.py
"""
import os
import random
import struct

SINGLE = [874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258]
MULTI = [932, 936, 949, 950]

# Text that exercises the "?" rules: letters of many scripts, characters
# outside the basic plane, a lone surrogate of each kind, combining marks.
TRICKY = [
    "", "Hello, World!", "caf\u00e9 na\u00efve \u00c5ngstr\u00f6m", "\u20ac 100 \u2013 \u201cq\u201d \u2026",
    "\u041f\u0440\u0438\u0432\u0435\u0442 \u0451\u0401", "\u0391\u03b2\u03b3 \u03c9\u0386",
    "\u05e9\u05dc\u05d5\u05dd", "\u0645\u0631\u062d\u0628\u0627", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35",
    "Vi\u1ec7t Nam", "\u0102\u00e2\u0111", "a\u0301e\u0300", "\u3042\u3044\u3046 \u30ab\u30ca",
    "\u6f22\u5b57\u4e2d\u6587", "\ud55c\uad6d\uc5b4", "\uff21\uff42\uff61\uff9f", "\u00a5\u203e\\~",
    "\U0001F600 smile", "x\ud800y", "x\udc00y", "end\ud83d", "\u0100\u0141\u0160\u017d\u0192",
    "\u00a0\u00ad\u00ff\u0000\u007f", "\ufffe\uffff", "\u2116\u2122\u00b5", "\u0153\u0152\u0178",
    "\u0e3f\u0e01\u0e5b", "\u0621\u067e\u06af", "\u05b0\u05c3\u05f4", "\u1ea0\u1ef9\u20ab",
]

# Where the system converter (glibc iconv) and Python's codec disagree on a
# vendor extension, neither is a fault of ours and the rows are left out:
# - 936: byte 0x80 is U+20AC in the vendor's table and in glibc; Python's
#   codec (GBK) has no mapping for it.
# - 950: byte 0x80 is U+0080 in glibc, undefined in Python; glibc lacks the
#   vendor's extension rows with leads 0xC6 to 0xC8 (kana, Cyrillic), and
#   Python encodes U+00A5 and U+203E one way to 0xA244 and 0xA1C2.
def vendor_difference(cp, b, s):
    if cp == 936:
        return 0x80 in b or "\u20ac" in s
    if cp == 950:
        if 0x80 in b or "\u00a5" in s or "\u203e" in s:
            return True
        return any(0xC6 <= x <= 0xC8 for x in b) or any(
            0xC6 <= x <= 0xC8 for x in encode(cp, s))
    return False


TRAILS = [0x20, 0x30, 0x40, 0x5C, 0x7E, 0x7F, 0x80, 0xA1, 0xFD, 0xFE, 0xFF]


def units(s):
    b = s.encode("utf-16le", "surrogatepass")
    return ".".join("%02X%02X" % (b[i + 1], b[i]) for i in range(0, len(b), 2)) or "-"


def hexb(b):
    return ".".join("%02X" % x for x in b) or "-"


def decode(cp, b):
    return b.decode("cp%d" % cp, "replace").replace("\ufffd", "?")


def encode(cp, s):
    return s.encode("cp%d" % cp, "replace")


def main():
    out = []

    def d(cp, b):
        s = decode(cp, b)
        if not vendor_difference(cp, b, s):
            out.append("d %s %s" % (hexb(b), units(s)))

    def e(cp, s):
        b = encode(cp, s)
        if not vendor_difference(cp, b, s):
            out.append("e %s %s" % (units(s), hexb(b)))

    for cp in SINGLE + MULTI:
        out.append("cp %d %s" % (cp, "single" if cp in SINGLE else "multi"))
        for x in range(256):
            d(cp, bytes([x]))
        if cp in MULTI:
            for lead in range(0x80, 0x100):
                for t in TRAILS:
                    d(cp, bytes([lead, t]))
        # every character a byte decodes to encodes back
        for x in range(256):
            s = decode(cp, bytes([x]))
            if s != "?":
                e(cp, s)
        for s in TRICKY:
            e(cp, s)
            d(cp, encode(cp, s))
    # UTF-16 <-> UTF-8 over random text with a fixed seed: every plane,
    # surrogate halves alone and in pairs.
    rng = random.Random(1102)
    pools = [(0x20, 0x7F), (0x80, 0x7FF), (0x800, 0xD7FF), (0xD800, 0xDFFF),
             (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
    out.append("utf")
    for _ in range(300):
        n = rng.randint(0, 12)
        units_ = []
        for _ in range(n):
            lo, hi = rng.choice(pools)
            c = rng.randint(lo, hi)
            if c >= 0x10000:
                c -= 0x10000
                units_ += [0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF)]
            else:
                units_.append(c)
        raw = b"".join(struct.pack("<H", u) for u in units_)
        text = raw.decode("utf-16le", "surrogatepass")
        out.append("w %s %s" % (units(text), hexb(text.encode("utf-8", "ignore"))))
        clean = text.encode("utf-8", "ignore").decode("utf-8")
        out.append("v %s %s" % (hexb(clean.encode("utf-8")), units(clean)))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "encodings.golden")
    with open(path, "w") as f:
        f.write("# Generated by encodings_gen.py from Python's codecs; do not edit.\n")
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
