#!/usr/bin/env python3
"""Writes the golden tables of the float text tests (SysUtilsTest.cpp).

float_to_str.txt   "<16 hex digits of the double> <FloatToStr text>"
                   The exact value of the double rounded to 15 significant
                   digits, ties away from zero (decimal.ROUND_HALF_UP), written
                   in the general form: positional
                   for decimal exponents -5 to 14, otherwise d.dddE<exp>;
                   trailing zeros dropped, "." as the decimal separator.
str_to_float.txt   "<text> <16 hex digits of float(text)>" or "<text> fail"
fixed_format.txt   "<16 hex digits> <decimals> <fixed text>": the exact value
                   rounded to that many decimals, ties away from zero, no
                   sign when it rounds to zero

Run from anywhere: python3 tests/rtl/gen/gen_float_text.py
"""
import decimal
import os
import random
import struct
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))


def bits(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def general(x, n=15):
    if x == 0:
        return '0'
    ctx = decimal.Context(prec=n, rounding=decimal.ROUND_HALF_UP, Emax=999999, Emin=-999999)
    d = ctx.plus(Decimal(x))
    sign_bit, digit_tuple, e = d.as_tuple()
    digits = ''.join(map(str, digit_tuple)).rstrip('0') or '0'
    exp = e + len(digit_tuple) - 1
    sign = '-' if sign_bit else ''
    if -5 <= exp < n:
        if exp < 0:
            return sign + '0.' + '0' * (-exp - 1) + digits
        ip = digits[:exp + 1].ljust(exp + 1, '0')
        fp = digits[exp + 1:]
        return sign + ip + ('.' + fp if fp else '')
    return sign + digits[0] + ('.' + digits[1:] if len(digits) > 1 else '') + 'E' + str(exp)


def fixed(x, places):
    q = Decimal(x).quantize(Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP,
                            context=decimal.Context(prec=2000))
    t = '{:f}'.format(q)
    if q == 0:
        t = t.lstrip('-')
    return t


def values(rng):
    out = [0.0, 1.0, -1.0, 0.5, 0.1, 1e15, 1e14, 999999999999999.0, 999999999999999.5,
           1e-5, 1e-6, 0.00001234, 9.999999999999995e-6, 123456789012345680.0,
           1.5e-7, -2.5e20, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
           0.3, 2.0 / 3.0, 100.0, 1234.5, -12.25, 1e100, 4.35, 0.045,
           0.5 + 2.0 ** -49, 1.0 + 2.0 ** -50, 2.0 ** 60, -(2.0 ** 70)]
    for _ in range(1500):  # random bit patterns, finite only
        while True:
            x = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
            if x == x and abs(x) != float('inf'):
                break
        out.append(x)
    for _ in range(1500):  # spread over the exponents that matter
        out.append(rng.choice([1, -1]) * rng.random() * 10.0 ** rng.randint(-9, 18))
    for _ in range(1000):  # short decimals, where trailing zeros and ties show
        out.append(round(rng.uniform(-1e6, 1e6), rng.randint(0, 6)))
    return out


def texts(rng):
    out = ['0', '1', '-1', '+1', '1.5', '.5', '5.', '1e5', '1E+5', '1e-5', '-0', '007',
           '1e400', '-1e400', '1e-400', '2.4703282292062328e-324',
           '1.7976931348623158e308', '1.7976931348623159e308']
    for _ in range(1500):
        ip = ''.join(rng.choice('0123456789') for _ in range(rng.randint(0, 12)))
        fp = ''.join(rng.choice('0123456789') for _ in range(rng.randint(0, 12)))
        if not ip and not fp:
            ip = '7'
        t = rng.choice(['', '-', '+']) + ip
        if fp or rng.random() < 0.3:
            t += '.' + fp
        if rng.random() < 0.6:
            t += rng.choice('eE') + rng.choice(['', '-', '+']) + str(rng.randint(0, 330))
        out.append(t)
    return out


def main():
    rng = random.Random(20240611)
    with open(os.path.join(HERE, 'float_to_str.txt'), 'w') as f:
        for x in values(rng):
            f.write('%016x %s\n' % (bits(x), general(x)))
    with open(os.path.join(HERE, 'str_to_float.txt'), 'w') as f:
        for t in texts(rng):
            x = float(t)
            f.write('%s %s\n' % (t, 'fail' if abs(x) == float('inf') else '%016x' % bits(x)))
    with open(os.path.join(HERE, 'fixed_format.txt'), 'w') as f:
        for _ in range(1000):
            if rng.random() < 0.2:  # exact ties: k / 2^m
                x = rng.choice([1, -1]) * rng.randint(0, 10 ** 6) / 2.0 ** rng.randint(1, 6)
            else:
                x = rng.choice([1, -1]) * rng.random() * 10.0 ** rng.randint(-8, 9)
            d = rng.randint(0, 6)
            f.write('%016x %d %s\n' % (bits(x), d, fixed(x, d)))


if __name__ == '__main__':
    main()
