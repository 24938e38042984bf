#!/usr/bin/env python3
"""Writes FloatCases.inc: expected results of the converters whose source is
a float (tcReal32, tcReal64, tcMoney, tcReal80) or a decimal (tcBcd,
tcBcdFmt). Values are exact Fractions; decimal does the text, rounding to
significant digits and packed-decimal results, struct the IEEE bits, and the
80-bit extended format is packed here from the exact value.

Run from this folder: python3 gen_float.py > ../FloatCases.inc
"""
import math
import random
import struct
from decimal import Decimal, Context, ROUND_HALF_UP, ROUND_DOWN, localcontext
from fractions import Fraction

rnd = random.Random(5201)
EXACT = Context(prec=6000)

SUCCESS, FRAC, SCALE, OOR = "csSuccess", "csFractionTruncated", "csInvalidValueScale", \
    "csValueOutOfRange"
INT_TYPES = [(8, True), (8, False), (16, True), (16, False), (32, True), (32, False),
             (64, True), (64, False)]  # SInt8 UInt8 SInt16 UInt16 SInt32 UInt32 SInt64 UInt64
NAN = "nan"


def trunc(q):
    return int(q)  # Fraction -> int truncates toward zero


def round_binary(q, mant, emin):
    """q rounded to a binary float of mant significand bits (ties to even),
    exponent unbounded above, subnormal below emin. Returns a Fraction."""
    if q == 0:
        return Fraction(0)
    s = -1 if q < 0 else 1
    a = abs(q)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    e = max(e, emin)
    ulp = Fraction(2) ** (e - mant + 1)
    n = a / ulp
    r = round(n)  # Fraction round: ties to even
    return s * r * ulp


def f32_value(q):
    return round_binary(q, 24, -126)


def f32_bits(q):
    if q == NAN:
        return 0x7FC00000
    r = f32_value(q)
    neg = 0x80000000 if q < 0 else 0
    if abs(r) >= Fraction(2) ** 128:
        return 0x7F800000 | neg
    return struct.unpack("<I", struct.pack("<f", float(r)))[0] | neg


def f64_bits(q):
    if q == NAN:
        return 0x7FF8000000000000
    r = round_binary(q, 53, -1022)
    neg = 1 << 63 if q < 0 else 0
    if abs(r) >= Fraction(2) ** 1024:
        return 0x7FF0000000000000 | neg
    return struct.unpack("<Q", struct.pack("<d", float(r)))[0] | neg


def ext_bytes(q):
    """The ten bytes of the 80-bit value q (exactly representable)."""
    if q == NAN:
        return bytes(7) + bytes([0xC0, 0xFF, 0x7F])
    sign = 0x8000 if q < 0 else 0
    a = abs(q)
    if a == 0:
        return bytes(8) + struct.pack("<H", sign)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    m = a / Fraction(2) ** (e - 63)
    assert m.denominator == 1 and (1 << 63) <= m < (1 << 64), q
    return struct.pack("<QH", int(m), sign | (e + 16383))


def cll(v):
    """A C++ literal of a signed 64-bit value."""
    return "(-9223372036854775807ll - 1)" if v == -2 ** 63 else "%dll" % v


def hexs(b):
    return b.hex()


def dec(q):
    with localcontext(EXACT):
        return Decimal(q.numerator) / Decimal(q.denominator)


def float_text(q, n):
    """The general float text with n significant digits (a tie in the last
    digit rounds away from zero, as the run time does)."""
    if q == NAN:
        return "Nan"
    if q == 0:
        return "0"
    with localcontext(Context(prec=n, rounding=ROUND_HALF_UP)):
        r = +dec(q)
    sign, digits, _ = r.as_tuple()
    ds = "".join(map(str, digits)).rstrip("0") or "0"
    e = r.adjusted()
    if -5 <= e < n:
        t = format(r.normalize(), "f")
    else:
        t = ds[0] + ("." + ds[1:] if len(ds) > 1 else "") + "E" + ("-" if e < 0 else "") + \
            str(abs(e))
    if sign and not t.startswith("-"):
        t = "-" + t
    return t


def to_integer(q, bits, signed):
    """(status, bits written under the ignore flag) of Float to integer."""
    unsigned64 = bits == 64 and not signed
    st = SUCCESS
    if q == NAN or (unsigned64 and (q < 0 or q >= 2 ** 64)) or \
            (not unsigned64 and (q < -2 ** 63 or q >= 2 ** 63)):
        st, inter = OOR, 0
    else:
        inter = trunc(q)
        if inter != q:
            st = FRAC
    if bits < 64:
        lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
        if not lo <= inter <= hi:
            if st == SUCCESS:
                st = OOR
            inter = lo if inter < 0 else hi
    return st, inter & ((1 << bits) - 1)


def scale_test(v, dest_len, dest_scale):
    if (dest_len > 0 or dest_scale > 0) and 0 <= dest_scale <= 3:
        d = 10 ** (4 - dest_scale)
        r = abs(v) % d
        if r:
            return SCALE, (abs(v) - r) * (1 if v >= 0 else -1)
    return SUCCESS, v


MAXW = 922337203685477


def to_currency(q, money, dest_len=0, dest_scale=0):
    st = SUCCESS
    if q == NAN:
        st, q = OOR, Fraction(0)
    elif q > MAXW or q < -MAXW:
        st, q = OOR, Fraction(MAXW if q > 0 else -MAXW)
    whole = trunc(q)
    t = round((q - whole) * 10 ** 8)
    rest = abs(t) % 10000
    lost = rest > 900 if money else rest != 0
    if lost and st == SUCCESS:
        st = FRAC
    v = whole * 10000 + (abs(t) // 10000) * (1 if t >= 0 else -1)
    st2, v = scale_test(v, dest_len, dest_scale)
    return (st if st != SUCCESS else st2), v


def fit(d, places, prec, scale):
    """Packed-decimal precision and scale fit of the value d (a Decimal)
    whose record holds `places` decimals. Returns (status, text of the
    result) with the record's places; digits count from the first integer
    digit to the last non-zero decimal."""
    def text(v, p):
        t = format(v.quantize(Decimal(1).scaleb(-p)), "f") if p else format(v, "f")
        return t.lstrip("-") if v == 0 else t  # a zero has no sign

    if prec <= 0 and scale <= 0:
        return SUCCESS, text(d, places)
    st = SUCCESS
    sc = max(0, -d.normalize().as_tuple().exponent) if d != 0 else 0
    if 0 <= scale < sc:
        st = SCALE
        d = d.quantize(Decimal(1).scaleb(-scale), rounding=ROUND_DOWN)
        places = scale
        sc = max(0, -d.normalize().as_tuple().exponent) if d != 0 else 0
    whole = abs(int(d))
    digits = (len(str(whole)) if whole else 0) + sc
    if 0 <= prec < digits:
        st = OOR
        if prec == 0:
            return st, "0.00"
        t = ("-" if d < 0 else "") + ("0" if scale >= prec else "9" * (prec - max(scale, 0)))
        if scale > 0:
            t += "." + "9" * scale
        return st, t
    return st, text(d, places)


def places_of(t):
    return len(t) - t.index(".") - 1 if "." in t else 0


def expanded(t):
    """A float text in exponent form laid out positionally (as the decimal
    record receives it); None when it needs more than 64 digits or 63
    decimals."""
    if "E" not in t:
        return t
    d = Decimal(t)
    sign, digits, exp = d.as_tuple()
    whole = max(0, d.adjusted() + 1)
    places = max(0, -exp)
    if whole > 64 or places > 63 or whole + places > 64:
        return None
    return format(d, "f")


def c_str(s):
    return '"%s"' % s


def q_of_float(x):
    return Fraction(x)


out = ["// Generated by tests/typemap/gen/gen_float.py (fractions, decimal, struct); do not edit."]

# ---------------------------------------------------------------------------
# Float sources

F32, F64, F80 = 0, 1, 2
raw = [0, 1, -1, 0.5, -0.5, 0.1, 1.5, -2.5, 127.9, 128, -128, -129, 255, 256, 300.7, -3,
       40000, 65535, 65536, -1, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32 - 1, 2 ** 32,
       1.2345, 1.23456, 1.23450005, 1.23451, 1.25, -1.25, 12.345678, 0.00001, 1e-6, 1.5e-7,
       123.456, 1234.5, 1e15, 1e20, -2.5e20, 3.40282e38, -3.5e38, 1e300, 1.5e19, 2 ** 63, 2 ** 64,
       9.2e18, 922337203685477, 922337203685478, -922337203685477.5, 123456789012345, 1e10,
       1.7e308, 5e-324, 2 ** 53 + 1, 0.3, 2.675, 1 / 3, 999999.5, 0.0005, 1e-70, 1e64, 9.99e63]
raw += [rnd.uniform(-1e6, 1e6) for _ in range(8)] + [rnd.uniform(-1, 1) for _ in range(4)]

vals = []  # (kind, exact value or NAN, source bytes)
for x in raw:
    q = Fraction(x)
    d = struct.pack("<d", float(q))
    vals.append((F64, Fraction(struct.unpack("<d", d)[0]), d))
    if abs(q) < 3.4e38:
        f = struct.pack("<f", float(q))
        vals.append((F32, Fraction(struct.unpack("<f", f)[0]), f))
    e = round_binary(q, 64, -16382)
    vals.append((F80, e, ext_bytes(e)))
# 80-bit values a double cannot hold.
for q in [Fraction(2 ** 63 - 1), Fraction(2 ** 64 - 1), Fraction(-(2 ** 63)), Fraction(2 ** 63),
          Fraction(1, 3), Fraction(10 ** 19 + 1), Fraction(2 ** 70 + 1, 2 ** 6),
          Fraction(12345678901234567, 10 ** 8), Fraction(2 ** 1100), -Fraction(1, 2 ** 1100)]:
    e = round_binary(q, 64, -16382)
    vals.append((F80, e, ext_bytes(e)))
vals.append((F64, NAN, struct.pack("<d", float("nan"))))
vals.append((F32, NAN, struct.pack("<f", float("nan"))))
vals.append((F80, NAN, ext_bytes(NAN)))

out.append("// {kind (0 Real32, 1 Real64, 2 Real80), source bytes, text, to tcSInt8 ... tcUInt64:"
           " {status, bits under the ignore flag}}")
out.append("static const FloatIntCase kFloatIntCases[] = {")
for kind, q, b in vals:
    cells = []
    for bits, signed in INT_TYPES:
        st, w = to_integer(q, bits, signed)
        cells.append("{%s, 0x%xull}" % (st, w))
    text = float_text(q, 10 if kind == F32 else 15)
    out.append("    {%d, \"%s\", %s, {%s}}," % (kind, hexs(b), c_str(text), ", ".join(cells)))
out.append("};")

out.append("// {kind, source bytes, real32: status, bits (ignore); real64 bits; real80 bytes;"
           " bcd: status, value (ignore); bcd with DestLen 10, DestScale 2: status, value;"
           " money to bcd: status, value; bcdfmt: status, text}")
out.append("static const FloatValueCase kFloatValueCases[] = {")
BOUND = Fraction(Decimal("3.4E38"))
for kind, q, b in vals:
    if q == NAN:
        r32 = (SUCCESS, f32_bits(NAN))
        r64 = f64_bits(NAN)
        r80 = hexs(ext_bytes(NAN))
    else:
        b80 = round_binary(BOUND, 64, -16382)
        if q > b80 or q < -b80:
            r32 = (OOR, f32_bits(b80 if q > 0 else -b80))
        else:
            r32 = (SUCCESS, f32_bits(q))
        r64 = f64_bits(q)
        r80 = hexs(ext_bytes(q))
    c1 = to_currency(q, False)
    c2 = to_currency(q, False, 10, 2)
    cm = to_currency(q, True) if kind == F64 else (SUCCESS, 0)
    text = float_text(q, 10 if kind == F32 else 15)
    e = expanded(text) if q != NAN else None
    if e is None:
        fm = (OOR, "0.00")
    else:
        fm = fit(Decimal(e), places_of(e), 0, 0)
    out.append("    {%d, \"%s\", %s, 0x%xu, 0x%xull, \"%s\", %s, %s, %s, %s, %s, %s, %s, %s},"
               % (kind, hexs(b), r32[0], r32[1], r64, r80, c1[0], cll(c1[1]), c2[0], cll(c2[1]),
                  cm[0], cll(cm[1]), fm[0], c_str(fm[1])))
out.append("};")

# Packed-decimal fit of float sources with a precision and a scale.
out.append("// {double, precision, scale, status, status and text under the ignore flag}")
out.append("static const FloatFitCase kFloatFitCases[] = {")
for x, p, s in [(123.456, 5, 2), (123.456, 4, 2), (123.456, 6, 3), (123.456, 3, 0), (-123.456, 4, 1),
                (1000, 2, 0), (1000, 4, 0), (0.5, 1, 1), (0.5, 0, 1), (-0.05, 3, 1), (1e15, 16, 0),
                (1e15, 15, 0), (1.5e-7, 10, 8), (1.5e-7, 10, 7), (99.99, 4, 2), (99.999, 4, 2),
                (-1e20, 5, 2), (12.5, 2, 5)]:
    q = Fraction(x)
    e = expanded(float_text(q, 15))
    st, t = fit(Decimal(e), places_of(e), p, s)
    # Without the ignore flag the scale test stops the routine first.
    sc = max(0, -Decimal(e).normalize().as_tuple().exponent)
    first = SCALE if 0 <= s < sc else st
    out.append("    {%r, %d, %d, %s, %s, %s}," % (x, p, s, first, st, c_str(t)))
out.append("};")

# ---------------------------------------------------------------------------
# tcBcd sources: V / 10^4


def cur_text(v):
    d = Decimal(v).scaleb(-4)
    t = format(d.normalize(), "f") if v % 10000 else str(v // 10000 if v >= 0 else -(-v // 10000))
    return t


out.append("// {V, text, to integers: {status, bits (ignore)}, real32 bits, real64 bits,"
           " real80 bytes, to tcBcdFmt: text, to tcBool: status, value (ignore)}")
out.append("static const CurrencyCase kCurrencyCases[] = {")
curs = [0, 1, -1, 5, 10000, -10000, 125000, -125000, 15000, 3000000, -30000, 5000, -5000,
        2550000, 2560000, 1234567, 9223372036854770000, -9223372036854770000,
        9223372036854775807, -9223372036854775808, 922337203685477 * 10000 + 1234,
        2147483647 * 10000, 2147483648 * 10000, -2147483648 * 10000, 65535 * 10000 + 9999]
curs += [rnd.randint(-2 ** 63, 2 ** 63 - 1) for _ in range(6)] + \
    [rnd.randint(-10 ** 9, 10 ** 9) for _ in range(6)]
for v in curs:
    cells = []
    frac = v % 10000 != 0 if v >= 0 else (-v) % 10000 != 0
    inter = trunc(Fraction(v, 10000))
    for bits, signed in INT_TYPES:
        st = FRAC if frac else SUCCESS
        w = inter
        if not (bits == 64 and signed):
            lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
            if not lo <= w <= hi:
                if st == SUCCESS:
                    st = OOR
                w = lo if w < 0 else hi
        cells.append("{%s, 0x%xull}" % (st, w & ((1 << bits) - 1)))
    qd = float(v) / 10000.0  # the same IEEE operations as the converter
    r32 = struct.unpack("<I", struct.pack("<f", qd))[0]
    r64 = struct.unpack("<Q", struct.pack("<d", qd))[0]
    r80 = hexs(ext_bytes(Fraction(qd)))
    fmt = format(Decimal(v).scaleb(-4), "f")
    bst = FRAC if frac else SUCCESS
    out.append("    {%s, %s, {%s}, 0x%xu, 0x%xull, \"%s\", %s, %s, %s}," %
               (cll(v), c_str(cur_text(v)), ", ".join(cells), r32, r64, r80, c_str(fmt), bst,
                "true" if inter != 0 else "false"))
out.append("};")

# ---------------------------------------------------------------------------
# tcBcdFmt sources: decimal texts with their places

out.append("// {decimal text, to integers: {status or raises, bits (ignore)}, real32 bits,"
           " real64 bits, real80 bytes, to tcBcd: status, status and value under the ignore flag}")
out.append("static const FmtBcdCase kFmtBcdCases[] = {")
fmts = ["0", "1", "-1", "0.5", "-0.5", "0.9", "1.50", "12.5", "127.99", "128", "-129", "255.5",
        "256", "300", "-5", "65535", "65536", "2147483647", "2147483648.25", "-2147483649",
        "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "1234567890123456789012345", "123.456", "1.23456", "1.2345",
        "0.00005", "922337203685477.5807", "922337203685477.5808", "-922337203685477.5808",
        "-922337203685477.58089", "100000000000000000000", "0.1", "3.14159265358979323846264338",
        "1E-40".replace("1E-40", "0." + "0" * 39 + "1"), "9" * 40 + ".5",
        "340282356779733661637539395458142568448", "0.000000000000000000000000000000000000000001", "100000000000000000000.123456",
        "-100000000000000000000.123456"]
fmts += [format(Decimal(rnd.randint(-10 ** 30, 10 ** 30)).scaleb(-rnd.randint(0, 12)), "f")
         for _ in range(8)]
for t in fmts:
    d = Decimal(t)
    q = Fraction(d)
    frac = q != trunc(q)
    inter = trunc(q)
    cells = []
    for bits, signed in INT_TYPES:
        if (bits == 64 and not signed and not 0 <= inter < 2 ** 64) or \
                (not (bits == 64 and not signed) and not -2 ** 63 <= inter < 2 ** 63):
            cells.append("{kRaises, 0}")
            continue
        st = FRAC if frac else SUCCESS
        w = inter
        if bits < 64:
            lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
            if not lo <= w <= hi:
                if st == SUCCESS:
                    st = OOR
                w = lo if w < 0 else hi
        cells.append("{%s, 0x%xull}" % (st, w & ((1 << bits) - 1)))
    r32 = f32_bits(q)
    r64 = f64_bits(q)
    e = round_binary(q, 64, -16382)
    r80 = hexs(ext_bytes(e))
    # To tcBcd: four decimals at most, the 64-bit range.
    # Without the ignore flag more than four decimals stop the routine first.
    st = SUCCESS
    sc = max(0, -d.normalize().as_tuple().exponent) if d != 0 else 0
    dd = d
    if sc > 4:
        st = FRAC
        dd = d.quantize(Decimal("0.0001"), rounding=ROUND_DOWN)
    first = st
    s = int(dd.scaleb(4))
    if s > 2 ** 63 - 1 or s < -2 ** 63:
        st = OOR
        s = -2 ** 63 if s < 0 else 2 ** 63 - 1
    out.append("    {%s, {%s}, 0x%xu, 0x%xull, \"%s\", %s, %s, %s}," %
               (c_str(t), ", ".join(cells), r32, r64, r80, first if first != SUCCESS else st, st,
                cll(s)))
out.append("};")

print("\n".join(out))
