#!/usr/bin/env python3
"""Writes tests/jet/CodecGolden.inc: stored column bytes with the values
Python's struct, decimal, uuid and datetime give for them.

Run from the repository root: python3 tests/jet/gen/gen_codec_golden.py
"""
import datetime
import decimal
import random
import struct
import uuid

rng = random.Random(20240531)
out = []


def hexs(b):
    return '"' + b.hex().upper() + '"'


def cstr(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


# Fixed-size numbers: little-endian stored bytes and the value's repr.
out.append("// {type code, stored bytes (hex), expected value text}")
out.append("static const GoldenNumber kGoldenNumbers[] = {")
for _ in range(12):
    v = rng.randint(0, 255)
    out.append(f"  {{2, {hexs(struct.pack('<B', v))}, {cstr(str(v))}}},")
for v in [-32768, 32767, -1, 0] + [rng.randint(-32768, 32767) for _ in range(8)]:
    out.append(f"  {{3, {hexs(struct.pack('<h', v))}, {cstr(str(v))}}},")
for v in [-2**31, 2**31 - 1, -1] + [rng.randint(-2**31, 2**31 - 1) for _ in range(8)]:
    out.append(f"  {{4, {hexs(struct.pack('<i', v))}, {cstr(str(v))}}},")
for v in [-2**63, 2**63 - 1] + [rng.randint(-2**63, 2**63 - 1) for _ in range(8)]:
    out.append(f"  {{19, {hexs(struct.pack('<q', v))}, {cstr(str(v))}}},")
for v in [0.0, -0.0, 1.5, 1e308, 5e-324] + [rng.uniform(-1e9, 1e9) for _ in range(8)]:
    out.append(f"  {{7, {hexs(struct.pack('<d', v))}, {cstr(repr(v))}}},")
for _ in range(8):
    f = struct.unpack('<f', struct.pack('<f', rng.uniform(-1e6, 1e6)))[0]
    out.append(f"  {{6, {hexs(struct.pack('<f', f))}, {cstr(repr(f))}}},")
# Currency: 64-bit count of 1/10,000, shown with four decimals.
for raw in [0, 1, -1, 2**63 - 1, -2**63] + [rng.randint(-2**50, 2**50) for _ in range(8)]:
    d = decimal.Decimal(raw).scaleb(-4)
    out.append(f"  {{5, {hexs(struct.pack('<q', raw))}, {cstr(format(d, 'f'))}}},")
out.append("};")

# GUIDs: the stored 16 bytes are the little-endian (bytes_le) form.
out.append("// {stored bytes (hex), braced upper-case text}")
out.append("static const GoldenText kGoldenGuids[] = {")
for _ in range(8):
    u = uuid.UUID(bytes=bytes(rng.getrandbits(8) for _ in range(16)))
    out.append(f"  {{{hexs(u.bytes_le)}, {cstr('{' + str(u).upper() + '}')}}},")
out.append("};")

# Decimals: sign byte, then the 128-bit magnitude as four little-endian
# 32-bit words, most significant word first; value = magnitude / 10^scale.
decimal.getcontext().prec = 60
out.append("// {scale, stored bytes (hex), exact value text}")
out.append("static const GoldenDecimal kGoldenDecimals[] = {")
cases = [(0, 0, 0), (2, 12345, 0), (2, 150, 0x80), (0, 1, 0), (28, 10**28 - 1, 0),
         (0, 10**38 - 1, 0x80), (4, 5, 0)]
for _ in range(10):
    cases.append((rng.randint(0, 28), rng.getrandbits(rng.choice([8, 40, 90, 126])),
                  rng.choice([0, 0x80])))
for scale, mag, sign in cases:
    words = [(mag >> (96 - 32 * i)) & 0xFFFFFFFF for i in range(4)]
    stored = bytes([sign]) + b''.join(struct.pack('<I', w) for w in words)
    d = decimal.Decimal(mag).scaleb(-scale)
    if sign and mag:
        d = -d
    out.append(f"  {{{scale}, {hexs(stored)}, {cstr(format(d, 'f'))}}},")
out.append("};")

# Date/Time Extended: 19 digits of days since 0001-01-01, ':', 12 digits of
# seconds, 7 digits of 100 ns, ':7', NUL.
out.append("// {stored bytes (hex), the value's text with the 7 digits of 100 ns}")
out.append("static const GoldenStamp kGoldenStamps[] = {")
base = datetime.date(1, 1, 1)
stamps = [datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
          datetime.datetime(1899, 12, 30), datetime.datetime(2001, 2, 3, 4, 5, 6, 123456),
          datetime.datetime(1600, 2, 29, 12)]
for _ in range(8):
    stamps.append(datetime.datetime(1, 1, 1) + datetime.timedelta(
        days=rng.randint(0, 3652058), seconds=rng.randint(0, 86399),
        microseconds=rng.randint(0, 999999)))
for s in stamps:
    days = (s.date() - base).days
    secs = s.hour * 3600 + s.minute * 60 + s.second
    frac = s.microsecond * 10 + rng.randint(0, 9)
    text = f"{days:019d}:{secs:012d}{frac:07d}:7".encode('ascii') + b'\0'
    assert len(text) == 42
    shown = (f"{s.year:04d}-{s.month:02d}-{s.day:02d} {s.hour:02d}:{s.minute:02d}:"
             f"{s.second:02d}.{frac:07d}")
    out.append(f"  {{{hexs(text)}, {cstr(shown)}}},")
out.append("};")

# Dates: the double of days since 1899-12-30 for whole seconds.
out.append("// {stored bytes (hex), year, month, day, hour, minute, second}")
out.append("static const GoldenDate kGoldenDates[] = {")
epoch = datetime.datetime(1899, 12, 30)
for s in [datetime.datetime(1899, 12, 30), datetime.datetime(2000, 1, 1, 12),
          datetime.datetime(1753, 1, 1), datetime.datetime(1899, 12, 29, 6)] + [
          datetime.datetime(1900, 1, 1) + datetime.timedelta(seconds=rng.randint(0, 4 * 10**9))
          for _ in range(6)]:
    delta = s - epoch
    days = delta.days
    frac = (delta.seconds) / 86400.0
    # Negative dates keep the time as a positive fraction after the minus sign.
    v = days + frac if days >= 0 else days - frac
    out.append(f"  {{{hexs(struct.pack('<d', v))}, {s.year}, {s.month}, {s.day}, {s.hour}, "
               f"{s.minute}, {s.second}}},")
out.append("};")

# Jet3 text in code page 1252: every byte but 00, as Python's cp1252 decodes
# it; the five bytes cp1252 leaves unassigned (81 8D 8F 90 9D) are the C1
# controls of the same value, as latin-1 decodes them.
out.append("// {code page 1252 bytes (hex), UTF-8 of the text (hex)}")
out.append("static const GoldenText kGolden1252[] = {")
for start in range(1, 256, 32):
    raw = bytes(range(start, min(start + 32, 256)))
    text = ''.join(bytes([b]).decode('cp1252', errors='strict') if b not in (0x81, 0x8D, 0x8F, 0x90, 0x9D)
                   else bytes([b]).decode('latin-1') for b in raw)
    out.append(f"  {{{hexs(raw)}, {hexs(text.encode('utf-8'))}}},")
out.append("};")

with open("tests/jet/CodecGolden.inc", "w") as f:
    f.write("// Generated by tests/jet/gen/gen_codec_golden.py from Python's struct,\n"
            "// decimal, uuid and datetime modules. Do not edit.\n")
    f.write("\n".join(out) + "\n")
