#!/usr/bin/env python3
"""Writes the golden tables of BcdTest.cpp and CurrencyTest.cpp.

Expected values come from Python's exact arithmetic (decimal, fractions) with a
fixed seed; the rules applied on top are those of the packed decimal record:
at most 64 digits and 63 places, extra places rounded half to even.

    python3 tests/rtl/gen/gen_decimal_cases.py   (from the repository root)
"""
import os
import random
from decimal import Decimal, getcontext, ROUND_HALF_EVEN
from fractions import Fraction

getcontext().prec = 400
HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20240611)


def rand_text():
    kind = rng.random()
    if kind < 0.15:
        nint, nfrac = rng.randint(0, 2), rng.randint(0, 3)
    elif kind < 0.9:
        nint, nfrac = rng.randint(0, 18), rng.randint(0, 12)
    else:
        nint, nfrac = rng.randint(0, 40), rng.randint(0, 24)
    if nint + nfrac == 0:
        nint = 1
    ip = ''.join(rng.choice('0123456789') for _ in range(nint)).lstrip('0') or '0'
    fp = ''.join(rng.choice('0123456789') for _ in range(nfrac))
    if rng.random() < 0.2 and nfrac:
        fp = fp[:-1] + '0'  # keep a trailing zero
    s = ip + ('.' + fp if nfrac else '')
    if rng.random() < 0.45 and Decimal(s) != 0:
        s = '-' + s
    return s


def places_of(s):
    return len(s.split('.')[1]) if '.' in s else 0


def int_digits(x):
    n = abs(int(x))  # truncates toward zero
    return len(str(n)) if n else 0


def round_frac(q, places):
    """Fraction q rounded half to even to places decimals, as a Fraction."""
    scaled = q * 10 ** places
    fl = scaled.numerator // scaled.denominator
    rem = scaled - fl
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and fl % 2 == 1):
        fl += 1
    return Fraction(fl, 10 ** places)


def text(q, places):
    """Positional text of Fraction q with exactly places decimals."""
    neg = q < 0
    n = abs(q) * 10 ** places
    assert n.denominator == 1
    digits = str(n.numerator).rjust(places + 1, '0')
    s = digits[:len(digits) - places] + ('.' + digits[len(digits) - places:] if places else '')
    return ('-' + s) if neg and q != 0 else s


def fit(q, places, exact=True):
    """The fitted text of q held with the given places, or '!' on overflow."""
    while True:
        i = int_digits(q)
        if i > 64:
            return None, None
        allowed = min(63, 64 - i)
        if places <= allowed:
            return q, places
        q = round_frac(q, allowed)
        places = allowed


def fitted_text(q, places):
    q, p = fit(q, places)
    return '!' if q is None else text(q, p)


def divide(a, pa, b, pb):
    if b == 0:
        return '!'
    q = Fraction(a) / Fraction(b)
    exact = (q * 10 ** 66).denominator == 1
    i = int_digits(q)
    if i > 64:
        return '!'
    if exact:
        # the least places at or above the ideal that hold the quotient
        p = max(pa - pb, 0)
        while (q * 10 ** p).denominator != 1:
            p += 1
        r, rp = fit(q, p)
        if r is None:
            return '!'
        # rounding may leave trailing zeros that the ideal does not need
        while rp > max(pa - pb, 0) and (r * 10 ** (rp - 1)).denominator == 1:
            rp -= 1
        return text(r, rp)
    r, rp = fit(round_frac(q, 66), 66)  # the guard places never decide a tie here
    if r is None:
        return '!'
    # round the exact quotient directly so that no double rounding happens
    r = round_frac(q, rp)
    r2, rp2 = fit(r, rp)
    return '!' if r2 is None else text(r2, rp2)


def c_str(s):
    return '"' + s + '"'


def bcd_cases(n):
    rows = []
    for _ in range(n):
        sa, sb = rand_text(), rand_text()
        if rng.random() < 0.05:
            sb = '0'
        a, b = Decimal(sa), Decimal(sb)
        pa, pb = places_of(sa), places_of(sb)
        fa, fb = Fraction(a), Fraction(b)
        add = fitted_text(fa + fb, max(pa, pb))
        sub = fitted_text(fa - fb, max(pa, pb))
        mul = fitted_text(fa * fb, pa + pb)
        div = divide(a, pa, b, pb)
        cmp = (fa > fb) - (fa < fb)
        dbl = repr(float(a))
        rows.append('{%s, %s, %s, %s, %s, %s, %d, %s},' % (
            c_str(sa), c_str(sb), c_str(add), c_str(sub), c_str(mul), c_str(div), cmp, c_str(dbl)))
    return rows


def double_cases(n):
    rows = []
    for _ in range(n):
        x = rng.uniform(-1, 1) * 10 ** rng.uniform(-20, 20)
        d = Decimal('%.14e' % x)
        q = Fraction(d)
        exp = d.normalize().as_tuple().exponent
        places = max(0, -exp)
        rows.append('{%s, %s},' % (c_str(x.hex()), c_str(fitted_text(q, places))))
    return rows


def rounding_cases(n):
    rows = []
    for _ in range(n):
        s = rand_text()
        p = rng.randint(0, 6)
        q = Fraction(Decimal(s))
        r = round_frac(q, p) if places_of(s) > p else q
        rp = p if places_of(s) > p else places_of(s)
        rows.append('{%s, %d, %s},' % (c_str(s), p, c_str(fitted_text(r, rp))))
    return rows


I64 = (-(2 ** 63), 2 ** 63 - 1)


def cur_raw():
    mag = 10 ** rng.uniform(0, 18.9)
    v = int(mag) * rng.choice((1, -1))
    return max(min(v, I64[1]), I64[0])


def div_half_even(n, d):
    q = Fraction(n, d)
    fl = q.numerator // q.denominator
    rem = q - fl
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and fl % 2 == 1):
        fl += 1
    return fl


def cur_text(v):
    s = text(Fraction(v, 10000), 4)
    if '.' in s:
        s = s.rstrip('0').rstrip('.')
    return s


def checked(v):
    return str(v) if I64[0] <= v <= I64[1] else '!'


def currency_cases(n):
    rows = []
    for _ in range(n):
        a, b = cur_raw(), cur_raw()
        if rng.random() < 0.5:  # products of moderate operands stay in range
            a = int(a / 10 ** rng.randint(4, 12))
            b = int(b / 10 ** rng.randint(4, 12))
        add = checked(a + b)
        sub = checked(a - b)
        mul = checked(div_half_even(a * b, 10000))
        div = '!' if b == 0 else checked(div_half_even(a * 10000, b))
        rows.append('{%dLL, %dLL, %s, %s, %s, %s, %s},' % (
            a, b, c_str(add), c_str(sub), c_str(mul), c_str(div), c_str(cur_text(a))))
    return rows


def curr_text_cases(n):
    rows = []
    for _ in range(n):
        nint, nfrac = rng.randint(0, 15), rng.randint(0, 8)
        s = (''.join(rng.choice('0123456789') for _ in range(nint)) or '0')
        if nfrac:
            s += '.' + ''.join(rng.choice('05') if rng.random() < 0.3 else rng.choice('0123456789')
                               for _ in range(nfrac))
        if rng.random() < 0.4:
            s = '-' + s
        v = div_half_even(Fraction(Decimal(s)) * 10000, 1) if True else 0
        rows.append('{%s, %s},' % (c_str(s), c_str(checked(v))))
    return rows


def float_curr_cases(n):
    rows = []
    for _ in range(n):
        if rng.random() < 0.5:
            x = rng.uniform(-1, 1) * 10 ** rng.uniform(-6, 15)
        else:  # decimal-looking values near ties
            x = float(Decimal(rng.randint(-10 ** 9, 10 ** 9)) / Decimal(10 ** rng.randint(0, 6)) +
                      Decimal('0.00005') * rng.choice((1, -1, 0)))
        v = div_half_even(Fraction(x) * 10000, 1)
        rows.append('{%s, %s},' % (c_str(x.hex()), c_str(checked(v))))
    return rows


def write(name, header, sections):
    with open(os.path.join(HERE, name), 'w') as f:
        f.write('// Generated by gen_decimal_cases.py; do not edit.\n' + header)
        for title, rows in sections:
            f.write('\n// %s\n' % title)
            f.write('\n'.join(rows) + '\n')


with open(os.path.join(HERE, 'BcdCases.inc'), 'w') as f:
    f.write('// Generated by gen_decimal_cases.py; do not edit.\n')
    f.write('// {A, B, A+B, A-B, A*B, A/B, compare, nearest double of A}\n')
    f.write('static const TBcdArithCase kBcdArith[] = {\n' + '\n'.join(bcd_cases(1500)) + '\n};\n')
    f.write('// {double as hex, its 15-digit decimal}\n')
    f.write('static const TBcdDoubleCase kBcdDouble[] = {\n' + '\n'.join(double_cases(500)) + '\n};\n')
    f.write('// {value, places, rounded half to even}\n')
    f.write('static const TBcdRoundCase kBcdRound[] = {\n' + '\n'.join(rounding_cases(500)) + '\n};\n')

with open(os.path.join(HERE, 'CurrencyCases.inc'), 'w') as f:
    f.write('// Generated by gen_decimal_cases.py; do not edit.\n')
    f.write('// {A, B (units of 1/10000), A+B, A-B, A*B, A/B ("!" = overflow), text of A}\n')
    f.write('static const TCurrArithCase kCurrArith[] = {\n' + '\n'.join(currency_cases(1500)) + '\n};\n')
    f.write('// {text, units rounded half to even}\n')
    f.write('static const TCurrTextCase kCurrText[] = {\n' + '\n'.join(curr_text_cases(800)) + '\n};\n')
    f.write('// {double as hex, units rounded half to even}\n')
    f.write('static const TCurrFloatCase kCurrFloat[] = {\n' + '\n'.join(float_curr_cases(800)) + '\n};\n')
