"""Date, time and datetime parameters compare as the instants they stand
for: a date is that day at midnight, a time that time on day 0
(1899-12-30), a datetime is rounded to the milliseconds the file stores.

Every statement runs twice: through the module over a copy of testV2000.mdb
(Table1: A text key, G date/time) and through Python's sqlite3 over the
same rows, where each value is held as fixed-width ISO text of the instant
it stands for, so that text order is time order there."""
import datetime as dt
import decimal
import os
import random
import sqlite3
import subprocess
import sys

import pytest

import access

DAY0 = dt.date(1899, 12, 30)


def instant(v):
    """The datetime a parameter value stands for, in milliseconds: rounded
    half up, but never past the last millisecond of the value's own day."""
    if isinstance(v, dt.datetime):
        r = v.replace(microsecond=0) + dt.timedelta(milliseconds=(v.microsecond + 500) // 1000)
        return r if r.date() == v.date() else dt.datetime.combine(v.date(), dt.time(23, 59, 59, 999000))
    if isinstance(v, dt.date):
        return dt.datetime.combine(v, dt.time())
    return instant(dt.datetime.combine(DAY0, v))


def iso(v):
    return instant(v).isoformat(" ", "milliseconds")


# Stored values of every kind: dates, times of day, datetimes with and
# without milliseconds, one whose microseconds round to its day's last millisecond.
STORED = [
    dt.date(1994, 11, 16), dt.datetime(1994, 11, 16, 13, 5, 7), dt.datetime(1994, 11, 17),
    dt.time(10, 0), dt.time(23, 59, 59, 250000), dt.datetime(1899, 12, 30, 8, 30),
    dt.datetime(2020, 1, 1, 1, 2, 3, 456789), dt.datetime(2020, 1, 1, 1, 2, 3, 458400),
    dt.datetime(1999, 12, 31, 23, 59, 59, 999700), dt.date(2000, 1, 2), dt.date(1980, 2, 29),
    dt.datetime(2038, 1, 19, 3, 14, 8),
]
# Parameters: each stored value by the same Python value, and neighbours.
PROBES = STORED + [
    dt.date(2000, 1, 1), dt.time(0, 0), dt.datetime(2020, 1, 1, 1, 2, 3, 456500),
    dt.date(1994, 11, 15), dt.time(10, 0, 0, 400),
]


@pytest.fixture(scope="module")
def both(samples, tmp_path_factory):
    from conftest import sample_copy
    folder = tmp_path_factory.mktemp("dates")
    con = access.connect(Database=str(sample_copy(samples, "V2000/testV2000.mdb", folder)))
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    rows = [(f"k{i:02}", v) for i, v in enumerate(STORED)]
    cur.executemany("INSERT INTO Table1(A, G) VALUES(?, ?)", rows)
    ref = sqlite3.connect(":memory:")
    ref.execute("CREATE TABLE Table1(A TEXT, G TEXT)")
    ref.executemany("INSERT INTO Table1 VALUES(?, ?)", [(k, iso(v)) for k, v in rows])
    yield cur, ref
    con.close()
    ref.close()


def agree(both, sql, params):
    cur, ref = both
    got = cur.execute(sql, params).fetchall()
    want = ref.execute(sql, [iso(p) for p in params]).fetchall()
    assert [tuple(r) for r in got] == want, (sql, params)
    return got


@pytest.mark.parametrize("op", ["=", "<>", "<", "<=", ">", ">="])
def test_every_comparison_agrees_with_sqlite3(both, op):
    found = 0
    for p in PROBES:
        found += len(agree(both, f"SELECT A FROM Table1 WHERE G {op} ? ORDER BY A", [p]))
    assert found > 0


def test_a_value_finds_the_row_it_inserted(both):
    for i, v in enumerate(STORED):
        assert both[0].execute("SELECT A FROM Table1 WHERE G = ?", [v]).fetchall() == [(f"k{i:02}",)]


def test_between_in_and_order_agree_with_sqlite3(both):
    rnd = random.Random(35)
    for _ in range(40):
        lo, hi = sorted(rnd.sample(PROBES, 2), key=instant)
        agree(both, "SELECT A FROM Table1 WHERE G BETWEEN ? AND ? ORDER BY A", [lo, hi])
        agree(both, "SELECT A FROM Table1 WHERE G NOT BETWEEN ? AND ? ORDER BY A", [lo, hi])
        agree(both, "SELECT A FROM Table1 WHERE G IN (?, ?, ?) ORDER BY A", rnd.sample(PROBES, 3))
    agree(both, "SELECT A FROM Table1 ORDER BY G, A", [])
    agree(both, "SELECT A FROM Table1 ORDER BY G DESC, A", [])
    agree(both, "SELECT A FROM Table1 WHERE G < ? ORDER BY G", [dt.date(2000, 1, 2)])


def test_date_functions_agree_with_sqlite3(both):
    agree(both, "SELECT A, date(G), time(G), strftime('%Y %m %d %H %M %S', G), "
                "CAST(julianday(G) AS INTEGER) FROM Table1 ORDER BY A", [])
    for p in PROBES:
        agree(both, "SELECT A FROM Table1 WHERE date(G) = date(?) ORDER BY A", [p])
        agree(both, "SELECT A FROM Table1 WHERE time(G) >= time(?) ORDER BY A", [p])
        agree(both, "SELECT strftime('%Y-%m-%d %H:%M:%f', ?)", [p])


def test_a_zoned_datetime_binds_as_local_time_and_a_zoned_time_is_refused(both):
    cur, _ = both
    aware = dt.datetime(2020, 6, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=5)))
    local = aware.astimezone().replace(tzinfo=None)
    assert cur.execute("SELECT ?", [aware]).fetchone()[0] == iso(local).rstrip("0").rstrip(".")
    with pytest.raises(access.OperationalError, match="time zone"):
        cur.execute("SELECT ?", [dt.time(1, 0, tzinfo=dt.timezone.utc)])


# Date/Time Extended columns hold 100 ns steps: a datetime keeps its
# microseconds there and is found again by =, and the column compares as
# the instants it holds, as sqlite3 does over the same instants written as
# fixed-width text of seven fraction digits.
EXT_STORED = [
    dt.datetime(2022, 3, 4, 5, 6, 7, 123456), dt.datetime(2022, 3, 4, 5, 6, 7, 123457),
    dt.datetime(2022, 3, 4, 5, 6, 7, 123000), dt.datetime(1, 1, 1), dt.datetime(1, 1, 1, 0, 0, 0, 1),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999), dt.datetime(1899, 12, 30, 0, 0, 0, 500),
    dt.date(2021, 6, 14),
]
EXT_PROBES = EXT_STORED + [dt.datetime(2022, 3, 4, 5, 6, 7, 123455), dt.datetime(2021, 6, 14, 12, 45),
                           dt.datetime(2020, 6, 17), dt.datetime(1899, 12, 30)]


def iso7(v):
    if not isinstance(v, dt.datetime):
        v = dt.datetime.combine(v, dt.time())
    return "%04d-%02d-%02d %02d:%02d:%02d.%06d0" % (v.year, v.month, v.day, v.hour, v.minute,
                                                       v.second, v.microsecond)


@pytest.fixture(scope="module")
def both_ext(samples, tmp_path_factory):
    from conftest import sample_copy
    path = sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path_factory.mktemp("ext"))
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.executemany("INSERT INTO Table1(Field1, DateExt) VALUES(?, ?)",
                    [(f"k{i:02}", v) for i, v in enumerate(EXT_STORED)])
    # The rows the file came with keep their own text (the column's form).
    rows = cur.execute("SELECT Field1, CAST(DateExt AS TEXT) FROM Table1").fetchall()
    ref = sqlite3.connect(":memory:")
    ref.execute("CREATE TABLE Table1(Field1 TEXT, DateExt TEXT)")
    ref.executemany("INSERT INTO Table1 VALUES(?, ?)", rows)
    yield cur, ref, path
    con.close()
    ref.close()


def test_an_extended_date_keeps_its_microseconds(both_ext):
    cur, _, path = both_ext
    got = dict(cur.execute("SELECT Field1, DateExt FROM Table1 WHERE Field1 LIKE 'k%'").fetchall())
    want = {f"k{i:02}": v if isinstance(v, dt.datetime) else dt.datetime.combine(v, dt.time())
            for i, v in enumerate(EXT_STORED)}
    assert got == want
    # The file holds the 100 ns steps, as a fresh reader sees them.
    with access.connect(Database=str(path), ReadOnly=True) as other:
        texts = dict(other.cursor().execute(
            "SELECT Field1, CAST(DateExt AS TEXT) FROM Table1 WHERE Field1 LIKE 'k%'").fetchall())
    assert texts == {k: iso7(v) for k, v in want.items()}


@pytest.mark.parametrize("op", ["=", "<>", "<", "<=", ">", ">="])
def test_extended_dates_compare_as_sqlite3_over_the_same_instants(both_ext, op):
    cur, ref, _ = both_ext
    found = 0
    for p in EXT_PROBES:
        sql = f"SELECT Field1 FROM Table1 WHERE DateExt {op} ? ORDER BY Field1"
        got = cur.execute(sql, [p]).fetchall()
        assert got == ref.execute(sql, [iso7(p)]).fetchall(), (op, p)
        found += len(got)
    assert found > 0


def test_an_extended_date_read_back_finds_its_row(both_ext):
    # Every value, one with a 100 ns digit of its own (row6, row8 of the
    # file) included: it reads as the microsecond below it, and that value
    # finds it by =, IN and BETWEEN, and it is neither before nor after it.
    cur, _, _ = both_ext
    rows = cur.execute("SELECT Field1, DateExt, CAST(DateExt AS TEXT) FROM Table1 "
                       "WHERE DateExt IS NOT NULL").fetchall()
    assert any(not text.endswith("0") for _, _, text in rows)
    for key, value, text in rows:
        for cond, params in [("DateExt = ?", [value]), ("DateExt IN (?)", [value]),
                             ("DateExt BETWEEN ? AND ?", [value, value])]:
            keys = [k for (k,) in cur.execute(f"SELECT Field1 FROM Table1 WHERE {cond}", params)]
            assert key in keys, (cond, key, value)
        for op in (">", "<"):
            assert cur.execute(f"SELECT count(*) FROM Table1 WHERE DateExt {op} ? AND Field1 = ?",
                               [value, key]).fetchone()[0] == 0, (op, text, value)
    # Values read back as the same microsecond, the file's texts still tell
    # them apart.
    for key, _, text in rows:
        assert key in [k for (k,) in cur.execute(
            f"SELECT Field1 FROM Table1 WHERE DateExt = '{text}'")], text


# The same text finds a Date/Time value and the same instant in a Date/Time
# Extended column, in every form a date and time is written.
@pytest.mark.parametrize("column", ["DateExt", "DateNormal"])
@pytest.mark.parametrize("literal", ["2020-06-17", "2020-06-17T00:00:00", "2020-06-17 00:00",
                                     "2020-06-17 00:00:00.000"])
def test_both_date_columns_find_the_instant_a_text_writes(both_ext, column, literal):
    cur, _, _ = both_ext
    assert cur.execute(f"SELECT ID FROM Table1 WHERE {column} = ? AND ID = 1",
                       [literal]).fetchall() == [(1,)]
    assert cur.execute(f"SELECT ID FROM Table1 WHERE {column} > '{literal}' AND ID = 1"
                       ).fetchall() == []


# DateAdd moves a date by whole units and keeps its fraction of a second at
# the column's precision.
@pytest.mark.parametrize("interval, n, want", [
    ("d", 1, "2020-06-18 10:00:00"), ("h", -36, "2020-06-15 22:00:00"),
    ("m", 1, "2020-07-17 10:00:00"), ("s", 59, "2020-06-17 10:00:59"),
])
def test_dateadd_keeps_the_fraction_of_a_second(both_ext, interval, n, want):
    cur, _, _ = both_ext
    cur.execute("INSERT INTO Table1(Field1, DateNormal, DateExt) "
                "VALUES('frac', '2020-06-17 10:00:00.123', '2020-06-17 10:00:00.1234567')")
    try:
        cur.execute("UPDATE Table1 SET DateNormal = DateAdd(?, ?, DateNormal), "
                    "DateExt = DateAdd(?, ?, DateExt) WHERE Field1 = 'frac'",
                    [interval, n, interval, n])
        got = cur.execute("SELECT DateNormal, CAST(DateExt AS TEXT) FROM Table1 "
                          "WHERE Field1 = 'frac'").fetchall()
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 = 'frac'")
    assert got == [(dt.datetime.fromisoformat(want + ".123"), want + ".1234567")]


def test_a_whole_day_count_is_a_date_in_both_date_columns(both_ext):
    cur, _, _ = both_ext
    try:
        for count in (45000, 45000.0, 45000.5):
            cur.execute("INSERT INTO Table1(Field1, DateNormal, DateExt) VALUES('days', ?, ?)",
                        [count, count])
        got = cur.execute("SELECT DateNormal, DateExt FROM Table1 WHERE Field1 = 'days'").fetchall()
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 = 'days'")
    day = dt.datetime(2023, 3, 15)
    assert sorted(got) == [(day, day), (day, day), (day.replace(hour=12),) * 2]


@pytest.mark.parametrize("literal", ["'2021-06-14 12:45:00.0000000'", "'2021-06-14 12:45:00'",
                                     "'2021-06-14 12:45'"])
def test_an_extended_date_is_found_by_a_text_literal(both_ext, literal):
    cur, _, _ = both_ext
    assert cur.execute(f"SELECT ID FROM Table1 WHERE DateExt = {literal}").fetchall() == [(3,)]


# A day count into a Date/Time Extended column keeps the column's 100 ns
# steps, rounded half to even on the decimal the number is written as,
# whichever road it takes; a fresh reader of the file sees the same.
DAY_COUNTS = [
    ("0.5000001", "1899-12-30 12:00:00.0086400"),
    ("40001.123456789", "2009-07-07 02:57:46.6665696"),
    ("1.5625E-11", "1899-12-30 00:00:00.0000014"),  # 13.5 steps: up to even
    ("4.6875E-11", "1899-12-30 00:00:00.0000040"),  # 40.5 steps: down to even
    ("0.99999999999999", "1899-12-31 00:00:00.0000000"),
    ("-1.25", "1899-12-29 06:00:00.0000000"),
]


def ext_texts_read_back(path, prefix):
    """Field1 -> the DateExt text of the rows whose Field1 starts with prefix,
    as another connection reads them from the file."""
    with access.connect(Database=str(path), ReadOnly=True) as other:
        return dict(other.cursor().execute(
            "SELECT Field1, CAST(DateExt AS TEXT) FROM Table1 WHERE Field1 LIKE ?",
            [prefix + "%"]).fetchall())


@pytest.mark.parametrize("road", ["literal", "float", "decimal", "update"])
def test_a_day_count_keeps_the_extended_precision(both_ext, road):
    cur, _, path = both_ext
    try:
        for i, (count, _) in enumerate(DAY_COUNTS):
            if road == "literal":
                cur.execute(f"INSERT INTO Table1(Field1, DateExt) VALUES('n{i}', {count})")
            elif road == "update":
                cur.execute(f"INSERT INTO Table1(Field1) VALUES('n{i}')")
                cur.execute(f"UPDATE Table1 SET DateExt = {count} WHERE Field1 = 'n{i}'")
            else:
                value = float(count) if road == "float" else decimal.Decimal(count)
                cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES(?, ?)", [f"n{i}", value])
        got = ext_texts_read_back(path, "n")
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 LIKE 'n%'")
    assert got == {f"n{i}": want for i, (_, want) in enumerate(DAY_COUNTS)}


# An ISO 8601 text that joins date and time with 'T' (what isoformat()
# writes) stores what the same text with a blank stores, in both kinds of
# date column; a text that is no date is still refused, naming the column.
ISO_TEXTS = [dt.datetime(2020, 1, 2, 3, 4, 5, 123456).isoformat(), "2020-01-02T03:04:05",
             "2020-01-02T03:04", "2020-1-2T03:04:05.5"]


@pytest.mark.parametrize("column", ["DateExt", "DateNormal"])
def test_an_iso_text_with_t_stores_what_the_blank_form_stores(both_ext, column):
    cur, _, _ = both_ext
    try:
        for i, text in enumerate(ISO_TEXTS):
            for key, form in ((f"t{i}", text), (f"b{i}", text.replace("T", " "))):
                cur.execute(f"INSERT INTO Table1(Field1, {column}) VALUES(?, ?)", [key, form])
        got = dict(cur.execute(f"SELECT Field1, {column} FROM Table1 "
                               "WHERE Field1 GLOB '[tb][0-9]'").fetchall())
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 GLOB '[tb][0-9]'")
    assert [got[f"t{i}"] for i in range(len(ISO_TEXTS))] == \
        [got[f"b{i}"] for i in range(len(ISO_TEXTS))]
    micro = 123456 if column == "DateExt" else 123000
    assert got["t0"] == dt.datetime(2020, 1, 2, 3, 4, 5, micro)
    assert got["t2"] == dt.datetime(2020, 1, 2, 3, 4)


# ISO 8601 writes the fraction of a second after a comma as well as after a
# point: the comma form stores what the point form stores, in both kinds of
# date column, by parameter and by literal; a Date/Time Extended column
# keeps all seven digits.
COMMA_TEXTS = ["2020-01-02 03:04:05,1234567", "2020-01-02T03:04:05,5", "2020-01-02 03:04:05,25Z",
               "0001-01-01 00:00:00,0000001"]


@pytest.mark.parametrize("road", ["parameter", "literal"])
@pytest.mark.parametrize("column", ["DateExt", "DateNormal"])
def test_a_comma_before_the_fraction_stores_what_a_point_stores(both_ext, column, road):
    cur, _, _ = both_ext
    try:
        for i, text in enumerate(COMMA_TEXTS):
            for key, form in ((f"c{i}", text), (f"p{i}", text.replace(",", "."))):
                if road == "parameter":
                    cur.execute(f"INSERT INTO Table1(Field1, {column}) VALUES(?, ?)", [key, form])
                else:
                    cur.execute(f"INSERT INTO Table1(Field1, {column}) VALUES('{key}', '{form}')")
        got = dict(cur.execute(f"SELECT Field1, CAST({column} AS TEXT) FROM Table1 "
                               "WHERE Field1 GLOB '[cp][0-9]'").fetchall())
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 GLOB '[cp][0-9]'")
    assert [got[f"c{i}"] for i in range(len(COMMA_TEXTS))] == \
        [got[f"p{i}"] for i in range(len(COMMA_TEXTS))]
    if column == "DateExt":
        assert got["c0"] == "2020-01-02 03:04:05.1234567"
        assert got["c3"] == "0001-01-01 00:00:00.0000001"


@pytest.mark.parametrize("column", ["DateExt", "DateNormal"])
@pytest.mark.parametrize("text", ["2020-01-02T", "2020-01-02T 03:04:05", "2020-01-02TT03:04",
                                  "T03:04:05", "2020-01-02X03:04:05", "2020-13-02T03:04:05",
                                  "2020-01-02T03:04:05Z5"])
def test_a_text_that_is_no_date_is_refused_naming_the_column(both_ext, column, text):
    cur, _, _ = both_ext
    with pytest.raises(access.DatabaseError, match=f'Column "{column}": .*not a valid date'):
        cur.execute(f"UPDATE Table1 SET {column} = ? WHERE ID = 1", [text])


# A Date/Time Extended column takes what a Date/Time column takes: a day count
# of any number of digits (rounded to its 100 ns steps, half to even), the text
# of a day count, and an ISO text ending in 'Z' (the time as written); a day
# count past the calendar is refused as the Date/Time column refuses it.
EXT_LIKE_DATE = [
    (decimal.Decimal("43831.0000000578703"), "2020-01-01 00:00:00.0050000"),
    (decimal.Decimal("43831.00000005787037037"), "2020-01-01 00:00:00.0050000"),
    (decimal.Decimal("1.0000000000000000001"), "1899-12-31 00:00:00.0000000"),
    (decimal.Decimal("2958465.99999994999"), "9999-12-31 23:59:59.9956791"),
    ("43831.5", "2020-01-01 12:00:00.0000000"),
    ("-1.25", "1899-12-29 06:00:00.0000000"),
    ("2020-01-01T10:00:00.123Z", "2020-01-01 10:00:00.1230000"),
    ("2020-01-01T10:00:00Z", "2020-01-01 10:00:00.0000000"),
]


def test_an_extended_column_takes_what_a_date_column_takes(both_ext):
    cur, _, path = both_ext
    try:
        for i, (value, _) in enumerate(EXT_LIKE_DATE):
            cur.execute("INSERT INTO Table1(Field1, DateExt, DateNormal) VALUES(?, ?, ?)",
                        [f"x{i}", value, value])
        got = ext_texts_read_back(path, "x")
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 LIKE 'x%'")
    assert got == {f"x{i}": want for i, (_, want) in enumerate(EXT_LIKE_DATE)}


# A date text whose year has one or two digits is read in its century by a
# Date/Time Extended column as by a Date/Time column, whatever form carries
# the time and its fraction; three or four digits are the year as written.
# (text for DateExt, the same instant in a form the Date/Time column reads,
# the fraction the Extended column keeps)
EXT_SHORT_YEARS = [
    ("98-7-13", "98-7-13", "0000000"),
    ("98-7-13 06:54:43.1234567", "98-7-13 06:54:43", "1234567"),
    ("98-07-13T06:54:43,5Z", "98-7-13 06:54:43", "5000000"),
    ("5-1-2 10:00", "5-1-2 10:00", "0000000"),
    ("098-7-13", "098-7-13", "0000000"),
    ("0098-7-13 01:02:03", "0098-7-13 01:02:03", "0000000"),
]


@pytest.mark.parametrize("road", ["parameter", "literal"])
def test_an_extended_column_reads_a_short_year_as_a_date_column_does(both_ext, road):
    cur, _, path = both_ext
    try:
        for i, (text, plain, _) in enumerate(EXT_SHORT_YEARS):
            if road == "parameter":
                cur.execute("INSERT INTO Table1(Field1, DateExt, DateNormal) VALUES(?, ?, ?)",
                            [f"y{i}", text, plain])
            else:
                cur.execute(f"INSERT INTO Table1(Field1, DateExt, DateNormal) "
                            f"VALUES('y{i}', '{text}', '{plain}')")
        got = ext_texts_read_back(path, "y")
        normal = dict(cur.execute("SELECT Field1, DateNormal FROM Table1 "
                                  "WHERE Field1 LIKE 'y%'").fetchall())
        # The text finds the row it wrote, by the column's index and by a scan.
        found = {f"y{i}": [cur.execute(f"SELECT count(*) FROM Table1 WHERE {column} = ? AND "
                                       "Field1 = ?", [text, f"y{i}"]).fetchone()[0]
                           for column in ("DateExt", "+DateExt")]
                 for i, (text, _, _) in enumerate(EXT_SHORT_YEARS)}
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 LIKE 'y%'")
    assert got == {f"y{i}": normal[f"y{i}"].isoformat(sep=" ") + "." + fraction
                   for i, (_, _, fraction) in enumerate(EXT_SHORT_YEARS)}
    assert found == {f"y{i}": [1, 1] for i in range(len(EXT_SHORT_YEARS))}


@pytest.mark.parametrize("value", [2958466, -693594, 10**20, decimal.Decimal("-1E+30"),
                                   float("inf"), float("-inf"), "2958466", "1E+400"],
                         ids=repr)
@pytest.mark.parametrize("column", ["DateExt", "DateNormal"])
def test_a_day_count_past_the_calendar_is_a_data_error_naming_the_column(both_ext, column, value):
    cur, _, _ = both_ext
    with pytest.raises(access.DataError,
                       match=f'Column "{column}": .* is not a date and time of 0001-01-01 .. 9999-12-31'):
        cur.execute(f"UPDATE Table1 SET {column} = ? WHERE ID = 1", [value])


# A Date/Time Extended value whose fraction rounds (to 100 ns, ties to even)
# past 9999-12-31 23:59:59.9999999 is past the calendar, as a day count past
# the last day is: the same DataError, whichever form carries it; the last
# instant itself is stored.
LAST_INSTANT = [
    ("9999-12-31 23:59:59.99999995", None),
    ("9999-12-31T23:59:59.99999995", None),
    ("9999-12-31 23:59:59.99999995Z", None),
    ("9999-12-31 23:59:59.999999999999", None),
    (decimal.Decimal("2958465.9999999999999999"), None),
    ("2958466", None),
    ("9999-12-31 23:59:59.99999994", "9999-12-31 23:59:59.9999999"),
    ("9999-12-31T23:59:59.99999994Z", "9999-12-31 23:59:59.9999999"),
    ("9998-12-31 23:59:59.99999995", "9999-01-01 00:00:00.0000000"),
]


@pytest.mark.parametrize("road", ["parameter", "literal"])
@pytest.mark.parametrize("value,stored", LAST_INSTANT, ids=repr)
def test_a_fraction_rounding_past_the_last_instant_is_a_data_error(both_ext, road, value, stored):
    cur, _, _ = both_ext
    literal = f"'{value}'" if isinstance(value, str) else str(value)
    run = ((lambda: cur.execute("UPDATE Table1 SET DateExt = ? WHERE ID = 1", [value]))
           if road == "parameter" else
           (lambda: cur.execute(f"UPDATE Table1 SET DateExt = {literal} WHERE ID = 1")))
    if stored is None:
        with pytest.raises(access.DataError, match='Column "DateExt": .* is not a date and time '
                                                   'of 0001-01-01 .. 9999-12-31'):
            run()
    else:
        before = cur.execute("SELECT CAST(DateExt AS TEXT) FROM Table1 WHERE ID = 1").fetchone()
        try:
            run()
            got = cur.execute("SELECT CAST(DateExt AS TEXT) FROM Table1 WHERE ID = 1").fetchone()
        finally:
            cur.execute("UPDATE Table1 SET DateExt = ? WHERE ID = 1", list(before))
        assert got == (stored,)


# Each date column of either file, as (fixture, key column, date column).
DATE_COLUMNS = [("both", "A", "G"), ("both_ext", "Field1", "DateNormal"),
                ("both_ext", "Field1", "DateExt")]


# (the message shows a control character escaped)
@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
@pytest.mark.parametrize("text,shown", [("", ""), (" ", " "), ("\t", "\\x09"), ("\n", "\\x0a"),
                                        ("   ", "   "), ("abc", "abc")], ids=repr)
def test_a_blank_text_is_no_date(request, fixture, key, column, text, shown):
    cur = request.getfixturevalue(fixture)[0]
    try:
        with pytest.raises(access.DatabaseError) as e:
            cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES('blank', ?)", [text])
        assert f"Column \"{column}\": '{shown}' is not a valid date and time" in str(e.value)
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} = 'blank'")


# A number text is a day count in decimal (a sign, a fraction, an exponent,
# blanks around it), the same in both kinds of date column; a base prefix or a
# currency sign makes it no number.
NUMBER_TEXTS = [("+5", 5), (".5", 0.5), ("1E3", 1000), (" 43831 ", 43831), ("-1.25", -1.25),
                ("0x10", None), ("$5", None), ("1,5", None)]


@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
def test_a_number_text_is_read_alike_by_both_date_columns(request, fixture, key, column):
    cur = request.getfixturevalue(fixture)[0]
    got = {}
    try:
        for i, (text, _) in enumerate(NUMBER_TEXTS):
            try:
                cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES(?, ?)", [f"n{i}", text])
                got[text] = cur.execute(f"SELECT {column} FROM Table1 WHERE {key} = ?",
                                        [f"n{i}"]).fetchone()[0]
            except access.DatabaseError as e:
                assert f'Column "{column}"' in str(e) and "not a valid date" in str(e)
                got[text] = None
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} GLOB 'n[0-9]'")
    day0 = dt.datetime.combine(DAY0, dt.time())
    want = {}
    for text, days in NUMBER_TEXTS:
        # Days before day 0 keep their time of day as a positive fraction.
        whole = int(days) if days is not None else 0
        want[text] = None if days is None else \
            day0 + dt.timedelta(days=whole) + dt.timedelta(days=abs(days - whole))
    assert got == want


# Whatever date text a date column takes on write finds the row on read: a
# text ending in 'Z' or led by a blank, a time with AM or PM, two blanks or a
# tab before the time, each stands for the instant it writes, in every
# comparison and in a DELETE's condition.
FOUND_TEXTS = ["2031-05-06T07:08:09Z", " 2031-05-06 07:08:09", "2031-05-06 07:08:09 ",
               "2031-05-06T07:08:09.5Z", "2031-05-06 07:08 PM", "2031-05-06 12:00:01 AM",
               "2031-05-06  07:08:09", "2031-05-06\t07:08:09", "10:30 AM", "11:59:59 PM",
               "2031-05-06 07:08:09.125", "2031-05-06 07:08:09Z ", " 2031-05-06 07:08:09Z",
               " 2031-05-06T07:08:09.5Z ",
               # Blanks around a comma fraction, and 'T' or 'Z' with a year of
               # one to three digits.
               " 1998-03-06 23:59:17,3", "1998-03-06 23:59:17,3 ", " 98-03-06T23:59:17Z",
               "98-03-06T23:59:17", "98-3-6 23:59Z", "098-03-06T23:59:17,25", "8-3-6T23:59:17 ",
               # A time alone, its fraction after a point or a comma, ending in
               # 'Z' or not.
               "13:00:52,2", "13:00:52.2Z", "13:00:52Z", " 13:00Z "]


@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
@pytest.mark.parametrize("text", FOUND_TEXTS, ids=repr)
def test_a_text_taken_on_write_finds_its_row(request, fixture, key, column, text):
    cur = request.getfixturevalue(fixture)[0]
    cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES('found', ?)", [text])
    try:
        found = [cur.execute(f"SELECT {key} FROM Table1 WHERE {column} {cond}", params).fetchall()
                 for cond, params in [("= ?", [text]), ("IN (?, '1999-01-01')", [text]),
                                      (">= ? AND {0} <= ?".format(column), [text, text]),
                                      ("BETWEEN ? AND ?", [text, text])]]
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {column} = ?", [text])
        deleted = cur.rowcount
        cur.execute(f"DELETE FROM Table1 WHERE {key} = 'found'")
    assert found == [[("found",)]] * 4
    assert deleted == 1


# Many texts in other forms in one statement are each read as the instant
# they write, however many more there are than readings the connection
# keeps: each finds its own row and no other, in a bound as in a list.
@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
def test_many_texts_in_other_forms_in_one_statement_find_their_rows(request, fixture, key,
                                                                     column):
    cur = request.getfixturevalue(fixture)[0]
    days = range(1, 10)
    forms = [f" 2031-05-0{d}T07:08:09Z " for d in days]
    cur.executemany(f"INSERT INTO Table1({key}, {column}) VALUES(?, ?)",
                    [(f"m{d}", f"2031-05-0{d} 07:08:09") for d in days])
    try:
        marks = ", ".join("?" * len(forms))
        listed = cur.execute(f"SELECT {key} FROM Table1 WHERE +{column} IN ({marks}) "
                             f"AND {key} GLOB 'm[0-9]' ORDER BY {key}", forms).fetchall()
        either = " OR ".join(f"+{column} = ?" for _ in forms[::2])
        odd = cur.execute(f"SELECT {key} FROM Table1 WHERE ({either}) "
                          f"AND {key} GLOB 'm[0-9]' ORDER BY {key}", forms[::2]).fetchall()
        bounds = [cur.execute(f"SELECT count(*) FROM Table1 WHERE +{column} BETWEEN ? AND ? "
                              f"AND {key} GLOB 'm[0-9]'", [forms[a], forms[b]]).fetchone()[0]
                  for a, b in [(0, 8), (2, 5), (7, 7), (5, 2)]]
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} GLOB 'm[0-9]'")
    assert listed == [(f"m{d}",) for d in days]
    assert odd == [(f"m{d}",) for d in days[::2]]
    assert bounds == [9, 4, 1, 0]


# A day count's whole part is its day and its fraction the time of that day,
# on either side of day 0 (-1.25 is 1899-12-29 06:00). A Date/Time column
# reads the time rounded to the millisecond: one in the last half
# millisecond of a day is midnight of the day after it in the calendar,
# before day 0 as after it. A Date/Time Extended column keeps 100 ns steps
# of the decimal the number is written as, of which Python shows the
# microseconds.
NEAR_MIDNIGHT = [-0.99999999999, -0.9999999999, -1.99999999999, -2.0000000001, -1e-11,
                 0.99999999999, 43831.999999999, 43831.99999999, -657433.9999999999]


def day_count_instant(days, steps_a_second, rounding):
    """The datetime the decimal days stands for, its time rounded to steps."""
    whole = int(days)  # toward zero
    steps = (abs(days - whole) * 86400 * steps_a_second).quantize(decimal.Decimal(1),
                                                                   rounding=rounding)
    return dt.datetime.combine(DAY0, dt.time()) + dt.timedelta(days=whole) + \
        dt.timedelta(microseconds=int(steps) * 1000000 // steps_a_second)


@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
def test_a_day_count_near_midnight_reads_on_its_own_side_of_day_0(request, fixture, key, column):
    cur = request.getfixturevalue(fixture)[0]
    try:
        got = {}
        for i, days in enumerate(NEAR_MIDNIGHT):
            cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES(?, ?)", [f"m{i}", days])
            value, text = cur.execute(f"SELECT {column}, CAST({column} AS TEXT) FROM Table1 "
                                      f"WHERE {key} = ?", [f"m{i}"]).fetchone()
            got[days] = (value, text[:10])
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} GLOB 'm[0-9]'")
    want = {}
    for days in NEAR_MIDNIGHT:
        if column == "DateExt":
            instant = day_count_instant(decimal.Decimal(repr(days)), 10000000,
                                        decimal.ROUND_HALF_EVEN)
        else:
            instant = day_count_instant(decimal.Decimal(days), 1000, decimal.ROUND_HALF_UP)
        want[days] = (instant, instant.isoformat()[:10])
    assert got == want


# A day count written as text is stored as that day, yet in a condition, a
# UNION or an INTERSECT it is a number's text, never equal to a date.
@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
@pytest.mark.parametrize("count", ["1.5", " 1.5 ", "+1.5", "1.5E0"], ids=repr)
def test_a_day_count_text_equals_no_date(request, fixture, key, column, count):
    cur = request.getfixturevalue(fixture)[0]
    cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES('count', '1899-12-31 12:00:00')")
    try:
        union = cur.execute(f"SELECT count(*) FROM (SELECT {column} FROM Table1 WHERE {key} = 'count' "
                            "UNION SELECT ?)", [count]).fetchone()[0]
        common = cur.execute(f"SELECT {column} FROM Table1 WHERE {key} = 'count' INTERSECT "
                             "SELECT ?", [count]).fetchall()
        equal = cur.execute(f"SELECT count(*) FROM Table1 WHERE {column} = ?", [count]).fetchone()[0]
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} = 'count'")
    assert (union, common, equal) == (2, [], 0)


# A text of more than seven fraction digits is taken to the nearest 100 ns
# step, ties to even, as a day count is; a step up from the last one of a
# second carries into the seconds, the day, the year.
FRACTION_TEXTS = [
    ("1899-12-30 00:00:00.00000009", "1899-12-30 00:00:00.0000001"),
    ("1899-12-30 00:00:00.000000049999", "1899-12-30 00:00:00.0000000"),
    ("2021-06-14 12:45:00.12345679", "2021-06-14 12:45:00.1234568"),
    ("2021-06-14 12:45:00.12345675", "2021-06-14 12:45:00.1234568"),
    ("2021-06-14 12:45:00.12345685", "2021-06-14 12:45:00.1234568"),
    ("2021-06-14 12:45:00.123456850001", "2021-06-14 12:45:00.1234569"),
    ("2021-06-14 12:45:59.99999995", "2021-06-14 12:46:00.0000000"),
    ("2021-12-31 23:59:59.999999951", "2022-01-01 00:00:00.0000000"),
    ("2021-06-14 12:45:00.1234567", "2021-06-14 12:45:00.1234567"),
]


def test_a_text_of_more_fraction_digits_rounds_to_the_step(both_ext):
    cur, _, path = both_ext
    try:
        for i, (text, _) in enumerate(FRACTION_TEXTS):
            cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES(?, ?)", [f"f{i}", text])
        got = ext_texts_read_back(path, "f")
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 LIKE 'f%'")
    assert got == {f"f{i}": want for i, (_, want) in enumerate(FRACTION_TEXTS)}
    # The last day's last step has no step above it.
    with pytest.raises(access.Error):
        cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('g', '9999-12-31 23:59:59.99999999')")


# A condition reads a long fraction as the write does: the row written from
# a text is found by that same text, through the index and by a scan, and
# is neither before nor after it.
@pytest.mark.parametrize("text,stored", FRACTION_TEXTS + [
    ("2021-02-28 23:59:59.99999995", "2021-03-01 00:00:00.0000000"),
    ("2024-02-28 23:59:59.99999995", "2024-02-29 00:00:00.0000000"),
])
def test_a_text_of_more_fraction_digits_finds_the_row_it_wrote(both_ext, text, stored):
    cur, _, _ = both_ext
    try:
        cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('h', ?)", [text])
        found = {}
        for name, cond, params in [
                ("seek", "DateExt = ?", [text]), ("scan", "+DateExt = ?", [text]),
                ("in", "DateExt IN (?)", [text]), ("between", "DateExt BETWEEN ? AND ?", [text, text]),
                ("literal", f"DateExt = '{text}'", []), ("stored", "DateExt = ?", [stored]),
                ("after", "DateExt > ?", [text]), ("before", "+DateExt < ?", [text])]:
            found[name] = cur.execute(f"SELECT count(*) FROM Table1 WHERE {cond} AND Field1 = 'h'",
                                      params).fetchone()[0]
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 = 'h'")
    assert found == {"seek": 1, "scan": 1, "in": 1, "between": 1, "literal": 1, "stored": 1,
                     "after": 0, "before": 0}


# A date function reads a date text as a date column reads it: the comma,
# 'T' and 'Z' forms give what the point and blank form gives, and a
# fraction of more digits than the column keeps is rounded as the column
# rounds it (past the calendar when it rounds past the last instant).
DATE_FUNCTION_TEXTS = [
    ("2024-01-01 10:00:00,5", "2024-01-01 10:00:00.5"),
    ("2024-01-01T10:00:00", "2024-01-01 10:00:00"),
    ("2024-01-01 10:00:00Z", "2024-01-01 10:00:00"),
    ("2024-01-01T10:00:00,1234567Z", "2024-01-01 10:00:00.1234567"),
    # More digits than seven are taken as a Date/Time column stores them.
    ("2024-01-01 10:00:00.12345678", "2024-01-01 10:00:00.123"),
    ("98-7-13 06:54:43", "1998-07-13 06:54:43"),
    ("0001-01-01T00:00:00,00000004", "0001-01-01 00:00:00"),
    # 'T' and 'Z' with a year of one to three digits.
    ("98-7-13T10:00", "1998-07-13 10:00:00"),
    ("98-7-13 10:00Z", "1998-07-13 10:00:00"),
    ("098-7-13T10:00", "0098-07-13 10:00:00"),
    ("8-7-13T10:00:00.5Z", "2008-07-13 10:00:00.5"),
    (" 98-7-13T10:00:00,25Z ", "1998-07-13 10:00:00.25"),
    # A time alone with 'Z' and no seconds.
    (" 13:00Z ", "13:00:00"),
    ("1:2Z", "01:02:00"),
    ("10:00Z", "10:00:00"),
]


@pytest.mark.parametrize("text, same", DATE_FUNCTION_TEXTS)
def test_date_functions_read_a_date_text_as_the_columns_do(both_ext, text, same):
    cur, _, _ = both_ext
    calls = ["DateAdd('d', 1, {})", "DateAdd('s', 0, {})", "Year({})", "Second({})",
             "DateDiff('s', {}, '2024-01-02')", "DatePart('n', {})", "Weekday({})",
             "DateValue({})", "TimeValue({})", "IsDate({})"]
    select = "SELECT " + ", ".join(c.format("?") for c in calls)
    got = cur.execute(select, [text] * len(calls)).fetchone()
    want = cur.execute(select, [same] * len(calls)).fetchone()
    assert None not in want
    assert got == want
    # What DateAdd gives, the Date/Time Extended column stores as the
    # instant the plain form stores as.
    try:
        cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('f0', DateAdd('s', 0, ?)), "
                    "('f1', ?)", [text, same])
        stored = dict(cur.execute("SELECT Field1, CAST(DateExt AS TEXT) FROM Table1 "
                                  "WHERE Field1 IN ('f0', 'f1')").fetchall())
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 IN ('f0', 'f1')")
    assert stored["f0"] == stored["f1"]


# A date function takes a date text's instant as a Date/Time column storing
# the text keeps it: its fraction rounded half up to the millisecond, into
# the next second, but within its own day (before 1899-12-30 and on the
# calendar's last day too).
@pytest.mark.parametrize("text", [
    "2024-01-01 10:00:00.9999", "2024-01-01T10:00:00,99951Z", "2024-01-01 10:00:00.4994",
    "2024-01-01 10:00:59.9995", "2024-12-31 23:59:59.9995", "1899-12-29 23:59:58.9999",
    "1899-12-29 23:59:59.9999", "9999-12-31 23:59:59.9996", "0001-01-01 00:00:00.0004999",
    # A two-digit year is read in its century, as the column reads it.
    "98-7-13", "98-7-13 06:54:43", "29-12-31", "30-1-1",
    # Eight or more nines stay within the second's own day.
    "2024-12-31 23:59:59.99999999", "2024-12-31T23:59:59,999999999Z", "23:59:59.99999999",
    "2024-06-01 10:00:59.99999999", "9999-12-31 23:59:59.99999999",
    "9999-12-31T23:59:59,99999996Z",
])
def test_date_functions_round_a_date_text_as_a_date_column_stores_it(both_ext, text):
    cur, _, _ = both_ext
    calls = ["Year({})", "Month({})", "Day({})", "Hour({})", "Minute({})", "Second({})",
             "DateDiff('s', {}, '2024-01-02')", "DatePart('s', {})", "Weekday({})",
             "DateValue({})", "TimeValue({})", "IsDate({})"]
    cur.execute("INSERT INTO Table1(Field1, DateNormal) VALUES('ms', ?)", [text])
    try:
        got = cur.execute("SELECT " + ", ".join(c.format("?") for c in calls),
                          [text] * len(calls)).fetchone()
        stored = cur.execute("SELECT " + ", ".join(c.format("DateNormal") for c in calls)
                             + " FROM Table1 WHERE Field1 = 'ms'").fetchone()
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 = 'ms'")
    assert None not in stored
    assert got == stored


@pytest.mark.parametrize("text", ["9999-12-31 23:59:59.99999999", "9999-12-31T23:59:59,99999996Z"])
def test_a_date_text_on_the_calendars_last_second_stays_within_it(both_ext, text):
    cur, _, _ = both_ext
    # A Date/Time column stores the text as 23:59:59.999 of its own day, and
    # the date functions take it so.
    got = cur.execute("SELECT DateAdd('s', 0, ?), Year(?), DateDiff('d', ?, '9999-12-30'), "
                      "IsDate(?)", [text] * 4).fetchone()
    assert got == ("9999-12-31 23:59:59.999", 9999, -1, -1)
    # A Date/Time Extended column keeps 100 ns, and the text rounds past
    # its last one.
    with pytest.raises(access.DataError):
        cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('f2', ?)", [text])


# A NUL is no blank: a text that holds one is no date text, refused by every
# date column as any other such text is, with the NUL shown in the message;
# the date functions find no date in it.
@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
@pytest.mark.parametrize("text", ["\x001998-07-13", "1998-07-13\x00", "98-7-13\x00junk",
                                  "1998-07-13 10:00:00\x00Z",
                                  # A day count with a NUL before or after it.
                                  "\x0043831.5", "43831.5\x00", "43831\x00\x00", "\x00-1.25"],
                         ids=repr)
def test_a_text_with_a_nul_is_no_date(request, fixture, key, column, text):
    cur = request.getfixturevalue(fixture)[0]
    shown = text.replace("\x00", "\\x00")
    try:
        with pytest.raises(access.OperationalError) as e:
            cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES('nul', ?)", [text])
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} = 'nul'")
    assert str(e.value) == f"Column \"{column}\": '{shown}' is not a valid date and time"
    assert cur.execute("SELECT IsDate(?), Year(?)", [text, text]).fetchone() == (0, None)


# A NUL made in the statement itself is refused as a bound one is.
@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
@pytest.mark.parametrize("literal,shown", [("'43831.5' || char(0)", "43831.5\\x00"),
                                           ("char(0) || '1998-07-13'", "\\x001998-07-13")])
def test_a_literal_with_a_nul_is_no_date(request, fixture, key, column, literal, shown):
    cur = request.getfixturevalue(fixture)[0]
    try:
        with pytest.raises(access.OperationalError) as e:
            cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES('nul', {literal})")
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} = 'nul'")
    assert str(e.value) == f"Column \"{column}\": '{shown}' is not a valid date and time"


# A fraction of any length is read alike on write and in a condition: the
# row written from such a text is found by it, and is neither before nor
# after it.
@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
@pytest.mark.parametrize("digits", ["1" * 300, "9" * 300, "0" * 5000 + "1"],
                         ids=["ones", "nines", "zeros"])
@pytest.mark.parametrize("form", ["2031-05-06 07:08:09.{}", " 2031-05-06 07:08:09,{}",
                                  "31-5-6T07:08:09.{}Z"])
def test_a_long_fraction_finds_the_row_it_wrote(request, fixture, key, column, digits, form):
    cur = request.getfixturevalue(fixture)[0]
    text = form.format(digits)
    cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES('long', ?)", [text])
    try:
        found = [cur.execute(f"SELECT count(*) FROM Table1 WHERE {cond} AND {key} = 'long'",
                             params).fetchone()[0]
                 for cond, params in [(f"{column} = ?", [text]), (f"+{column} = ?", [text]),
                                      (f"{column} < ?", [text]), (f"+{column} > ?", [text])]]
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} = 'long'")
    assert found == [1, 1, 0, 0]


# Bytes are no date text and no number: every date column refuses them with
# the same error, a DataError naming the column.
@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
@pytest.mark.parametrize("value", [b"1998-07-13", bytearray(b"98-7-13"), memoryview(b"43831")],
                         ids=["bytes", "bytearray", "memoryview"])
def test_bytes_for_a_date_column_are_a_data_error(request, fixture, key, column, value):
    cur = request.getfixturevalue(fixture)[0]
    try:
        with pytest.raises(access.DataError, match=f'Column "{column}": Invalid variant type cast'):
            cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES('bytes', ?)", [value])
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} = 'bytes'")


# An UPDATE refuses bytes as an INSERT does, also bytes that spell the date
# the row already holds: they are still no value of the column.
@pytest.mark.parametrize("fixture,key,column", DATE_COLUMNS, ids=[c for _, _, c in DATE_COLUMNS])
@pytest.mark.parametrize("value", [b"1998-07-13", bytearray(b"1998-07-13"),
                                   b"1998-07-13 00:00:00", b"1998-07-14"], ids=repr)
def test_bytes_update_of_a_date_column_is_a_data_error(request, fixture, key, column, value):
    cur = request.getfixturevalue(fixture)[0]
    cur.execute(f"INSERT INTO Table1({key}, {column}) VALUES('bytes', '1998-07-13')")
    try:
        held = cur.execute(f"SELECT {column} FROM Table1 WHERE {key} = 'bytes'").fetchall()
        for sql in [f"UPDATE Table1 SET {column} = ? WHERE {key} = 'bytes'",
                    f"UPDATE Table1 SET {column} = ?"]:
            with pytest.raises(access.DataError,
                               match=f'Column "{column}": Invalid variant type cast'):
                cur.execute(sql, [value])
            assert cur.execute(f"SELECT {column} FROM Table1 WHERE {key} = 'bytes'").fetchall() \
                == held
    finally:
        cur.execute(f"DELETE FROM Table1 WHERE {key} = 'bytes'")


# One instant compares one way however the text spells it: a fraction
# without a seventh digit meets the microsecond a value reads back as, in
# the comma form, the 'T' form and with a short year as in the plain one;
# seven digits meet the 100 ns the row holds. The row holds
# 2001-01-05 10:00:00.1234567; each text gives (=, <, >) as the row
# compares with it, through the index and through a scan.
@pytest.mark.parametrize("text,want", [
    ("2001-01-05 10:00:00.123456", (1, 0, 0)),
    ("2001-01-05 10:00:00,123456", (1, 0, 0)),
    ("2001-01-05T10:00:00,123456Z", (1, 0, 0)),
    (" 2001-01-05 10:00:00,123456 ", (1, 0, 0)),
    ("01-1-5T10:00:00.123456", (1, 0, 0)),
    ("1-01-05 10:00:00.123456", (1, 0, 0)),
    ("01-01-05 10:00:00,1234", (0, 0, 1)),
    ("2001-01-05 10:00:00,1234567", (1, 0, 0)),
    ("2001-01-05 10:00:00,1234568", (0, 1, 0)),
    ("01-1-5 10:00:00,1234566", (0, 0, 1)),
], ids=repr)
def test_one_instant_compares_alike_in_every_form(both_ext, text, want):
    cur, _, _ = both_ext
    cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('form', '2001-01-05 10:00:00.1234567')")
    try:
        got = [tuple(cur.execute(f"SELECT count(*) FROM Table1 WHERE {c} {op} ? "
                                 f"AND Field1 = 'form'", [text]).fetchone()[0]
                     for op in ("=", "<", ">"))
               for c in ("DateExt", "+DateExt")]
    finally:
        cur.execute("DELETE FROM Table1 WHERE Field1 = 'form'")
    assert got == [want, want]


SHORT_YEAR_ACROSS_YEARS = r"""
import os, sys, time
import access
con = access.connect(Database=sys.argv[1])
cur = con.cursor()
# The two-digit year of the first year of today's window (this year less
# 50): a year on, the same digits name a year a century later.
text = f"{(time.localtime().tm_year - 50) % 100:02}-6-1T10:00Z"
for shift in [0, 366 * 86400, 2 * 366 * 86400]:
    os.environ["ACCESS_SHIM_CLOCK_SHIFT"] = str(shift)
    for column in ["DateExt", "DateNormal"]:
        cur.execute("DELETE FROM Table1 WHERE Field1 = 'w'")
        cur.execute(f"INSERT INTO Table1(Field1, {column}) VALUES('w', ?)", [text])
        year = cur.execute(f"SELECT Year({column}) FROM Table1 WHERE Field1 = 'w'").fetchone()[0]
        found = [cur.execute(f"SELECT count(*) FROM Table1 WHERE {c} = ? AND Field1 = 'w'",
                             [text]).fetchone()[0] for c in (column, "+" + column)]
        print(shift, column, year, found)
"""


# A two-digit year is read in the century window of the day it is read on:
# after the clock passes into another year, a connection that compared the
# text before reads it anew, and finds the row the text has just written.
def test_a_short_year_is_read_in_the_window_of_today_on_one_connection(samples, tmp_path):
    from conftest import built_shim, sample_copy
    path = sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path)
    preload = [p for p in os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":") if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               LD_PRELOAD=":".join(preload + [str(built_shim("clockshim"))]),
               ACCESS_SHIM_CLOCK_SHIFT="0")
    r = subprocess.run([sys.executable, "-c", SHORT_YEAR_ACROSS_YEARS, str(path)],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = [line.split(" ", 3) for line in r.stdout.splitlines()]
    assert len(lines) == 6
    for shift, column, year, found in lines:
        assert found == "[1, 1]", (shift, column, year)
    # The window moved with the clock: a year on, the text wrote a year a
    # century later.
    years = [int(year) for _, _, year, _ in lines]
    assert years[2] == years[0] + 100 and years[2:] == [years[2]] * 4 and years[1] == years[0]
