#!/usr/bin/env python3
"""Writes CoreDatesGolden.inc: expected values for the date, time-zone and
time stamp routines, computed with Python's datetime, zoneinfo, calendar,
email.utils and http.cookiejar (fixed seed). Run from anywhere:

    python3 tests/core/gen/gen_coredates.py

The tests in tests/core/CoreDates*Test.cpp read the tables."""
import calendar
import datetime as dt
import email.utils
import http.cookiejar
import os
import random
import zoneinfo

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "CoreDatesGolden.inc")
UTC = dt.timezone.utc
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
LONG_DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
# Zone names on which the reader's table and email.utils agree (the table
# takes the first of several meanings, e.g. EST as +1100).
NAMED = ["GMT", "UT", "UTC", "Z", "AST", "ADT", "MST", "MDT", "PST", "PDT"]
ZONES = ["Europe/Dublin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
         "America/St_Johns", "Pacific/Chatham", "UTC"]


def fields(d):
    return "%d, %d, %d, %d, %d, %d" % (d.year, d.month, d.day, d.hour, d.minute, d.second)


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def rand_dt(rnd, lo_year, hi_year):
    lo = dt.datetime(lo_year, 1, 1).toordinal()
    hi = dt.datetime(hi_year, 12, 31).toordinal()
    d = dt.datetime.fromordinal(rnd.randint(lo, hi))
    return d + dt.timedelta(seconds=rnd.randrange(86400))


def http_parse_cases(rnd):
    out = []
    for i in range(120):
        form = i % 6
        # Two-digit years: 1980 to 2049, where every reader's century agrees.
        d = rand_dt(rnd, 1980, 2049) if form == 1 else rand_dt(rnd, 1970, 2099)
        if form == 0:
            text = email.utils.format_datetime(d.replace(tzinfo=UTC), usegmt=True)
            rest = "GMT"
        elif form == 1:  # RFC 850, two-digit year
            text = "%s, %02d-%s-%02d %02d:%02d:%02d GMT" % (
                LONG_DAYS[d.weekday()], d.day, MONTHS[d.month - 1], d.year % 100,
                d.hour, d.minute, d.second)
            rest = "GMT"
        elif form == 2:  # asctime
            text = "%s %s %2d %02d:%02d:%02d %d" % (
                DAYS[d.weekday()], MONTHS[d.month - 1], d.day, d.hour, d.minute, d.second, d.year)
            rest = ""
        elif form == 3:  # numeric offset
            off = rnd.choice([-720, -570, -300, -210, 0, 60, 330, 345, 525, 780, 840])
            sign = "-" if off < 0 else "+"
            rest = "%s%02d%02d" % (sign, abs(off) // 60, abs(off) % 60)
            text = "%s, %02d %s %d %02d:%02d:%02d %s" % (
                DAYS[d.weekday()], d.day, MONTHS[d.month - 1], d.year, d.hour, d.minute,
                d.second, rest)
        elif form == 4:  # named zone
            rest = rnd.choice(NAMED)
            text = "%s, %02d %s %d %02d:%02d:%02d %s" % (
                DAYS[d.weekday()], d.day, MONTHS[d.month - 1], d.year, d.hour, d.minute,
                d.second, rest)
        else:  # lower case, no blank after the comma
            text = ("%s,%02d %s %d %02d:%02d:%02d gmt" % (
                DAYS[d.weekday()], d.day, MONTHS[d.month - 1], d.year, d.hour, d.minute,
                d.second)).lower()
            rest = "gmt"
        p = email.utils.parsedate_tz(text if form != 5 else text.replace(",", ", ", 1))
        assert p is not None, text
        got = dt.datetime(*p[:6])
        assert got == d, (text, got, d)
        tz = p[9] if p[9] is not None else 0
        # http.cookiejar's reader, where it reads the form, must agree on the instant.
        t = http.cookiejar.http2time(text if form != 5 else text.replace(",", ", ", 1))
        assert t is None or t == int((d - dt.timedelta(seconds=tz)).replace(tzinfo=UTC).timestamp()), text
        out.append("    {%s, %s, %s, %d}," % (cstr(text), fields(d), cstr(rest), tz // 60))
    return out


def http_format_cases(rnd):
    out = []
    for _ in range(40):
        d = rand_dt(rnd, 1000, 9999)
        out.append("    {%s, %s}," % (fields(d), cstr(
            email.utils.format_datetime(d.replace(tzinfo=UTC), usegmt=True))))
    return out


def tz_cases(rnd):
    out = []
    for name in ZONES:
        z = zoneinfo.ZoneInfo(name)
        for i in range(16):
            # UTC instant -> local, and local noon -> offset in force there.
            u = rand_dt(rnd, 1905 if i % 4 == 0 else 1950, 2090)
            loc = u.replace(tzinfo=UTC).astimezone(z)
            off = int(loc.utcoffset().total_seconds())
            noon = dt.datetime(loc.year, loc.month, loc.day, 12, tzinfo=z)
            noff = int(noon.utcoffset().total_seconds())
            nmin = int(noff / 60)  # truncated toward zero
            zone = ("GMT" if nmin == 0 else "%s%02d%02d" % (
                "-" if nmin < 0 else "+", abs(nmin) // 60, abs(nmin) % 60))
            wz = "%s, %d %s %d 12:00:00 %s" % (
                DAYS[noon.weekday()], noon.day, MONTHS[noon.month - 1], noon.year, zone)
            utcnoon = noon.replace(tzinfo=None) - dt.timedelta(minutes=nmin)
            http = email.utils.format_datetime(u.replace(tzinfo=UTC), usegmt=True)
            out.append("    {%s, %s, %s, %d, %s, %d, %s, %s}," % (
                cstr(name), fields(u), fields(loc), off, cstr(http), noff, cstr(wz),
                fields(utcnoon)))
    return out


def add_cases(rnd):
    out = []
    for _ in range(150):
        d = rand_dt(rnd, 1890, 1910) if rnd.random() < 0.5 else rand_dt(rnd, 1700, 2200)
        span = rnd.randint(-3 * 365 * 86400, 3 * 365 * 86400)
        if rnd.random() < 0.3:
            span = rnd.randint(-2 * 86400, 2 * 86400)
        r = d + dt.timedelta(seconds=span)
        out.append("    {%s, %d, %s}," % (fields(d), span, fields(r)))
    return out


def nth_cases(rnd):
    out = []
    for _ in range(120):
        y, m = rnd.randint(1600, 2400), rnd.randint(1, 12)
        dow, week = rnd.randint(0, 6), rnd.randint(1, 6)
        days = [d for d in range(1, calendar.monthrange(y, m)[1] + 1)
                if (dt.date(y, m, d).weekday() + 1) % 7 == dow]
        out.append("    {%d, %d, %d, %d, %d}," % (y, m, dow, week,
                                                  days[week - 1] if week <= 4 else days[-1]))
    return out


def shift_cases(rnd):
    out = []
    for i in range(150):
        d = rand_dt(rnd, 1900, 2100).replace(second=rnd.randrange(60))
        if i % 5 == 0:
            off = rnd.choice([-45, -30, -15, 15, 30, 45])  # zones under one hour
        else:
            off = rnd.randint(-12 * 4, 14 * 4) * 15
        zh = int(off / 60)
        zm = abs(off) % 60
        if zh == 0 and off < 0:
            zm = -zm
        to_utc = d - dt.timedelta(minutes=off)
        from_utc = d + dt.timedelta(minutes=off)
        out.append("    {%s, %d, %d, %s, %s}," % (fields(d), zh, zm, fields(to_utc),
                                                  fields(from_utc)))
    return out


def packed_cases(rnd):
    out = []
    top = dt.date(9990, 12, 31).toordinal()
    for i in range(150):
        days = rnd.randint(1, top) if i % 3 else rnd.randint(693000, 694200)
        ms = rnd.randrange(86400000) if i % 4 else rnd.randrange(3 * 86400000)
        r = dt.datetime.fromordinal(days) + dt.timedelta(milliseconds=ms)
        out.append("    {%d, %d, %s, %d}," % (days, ms, fields(r), r.microsecond // 1000))
    return out


def make_date_cases(rnd):
    out = []
    for _ in range(150):
        y = rnd.choice([0, 1, 4, 100, 400, 1900, 2000, 2023, 2024, 9999, 10000,
                        rnd.randint(1, 9999)])
        m, d = rnd.randint(0, 13), rnd.randint(0, 32)
        try:
            ordinal = dt.date(y, m, d).toordinal()
            out.append("    {%d, %d, %d, true, %d}," % (y, m, d, ordinal - 693594))
        except ValueError:
            out.append("    {%d, %d, %d, false, 0}," % (y, m, d))
    return out


def main():
    rnd = random.Random(20240301)
    parts = [
        "// Generated by tests/core/gen/gen_coredates.py; do not edit.",
        "// Oracles: Python datetime, zoneinfo, calendar, email.utils, http.cookiejar.",
        "",
        "// Text, parsed fields, text left after the time, zone offset in minutes.",
        "static const HttpParseCase kHttpParseCases[] = {",
        *http_parse_cases(rnd), "};", "",
        "// UTC fields and email.utils.format_datetime(usegmt=True).",
        "static const HttpFormatCase kHttpFormatCases[] = {",
        *http_format_cases(rnd), "};", "",
        "// Zone; UTC instant; its local time and offset (s); its HTTP text; offset (s)",
        "// at local noon of that day; that noon with its zone; that noon in UTC by",
        "// the offset truncated to minutes.",
        "static const TzCase kTzCases[] = {",
        *tz_cases(rnd), "};", "",
        "// Base, span in seconds, base + span.",
        "static const AddCase kAddCases[] = {",
        *add_cases(rnd), "};", "",
        "// Year, month, weekday (0 = Sunday), week (above 4: last), day.",
        "static const NthCase kNthCases[] = {",
        *nth_cases(rnd), "};", "",
        "// Local fields, ZoneHour, ZoneMinute, in UTC, and the fields read as UTC moved into the zone.",
        "static const ShiftCase kShiftCases[] = {",
        *shift_cases(rnd), "};", "",
        "// Day number (0001-01-01 = 1), milliseconds, the date-time they stand for.",
        "static const PackedCase kPackedCases[] = {",
        *packed_cases(rnd), "};", "",
        "// Year, month, day, valid, days from 1899-12-30.",
        "static const MakeDateCase kMakeDateCases[] = {",
        *make_date_cases(rnd), "};", "",
    ]
    with open(OUT, "w") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    main()
