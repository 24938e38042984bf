"""Python values at the ends of their ranges, over a copy of testV2000.mdb
(Table1: A text key, B text, G Date/Time, H Currency; Table4: name, data a
Replication ID). A value a column cannot hold is refused with DataError
naming the column; nothing is stored changed, and the table stays readable
(SELECT *, ORDER BY, max) and exportable by mdb-export."""
import datetime as dt
import decimal
import os
import subprocess
import sys
import uuid

import pytest

import access
from conftest import mdb_export

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")


def table_reads(cur):
    """Every road that reads the whole Date/Time column still works."""
    rows = cur.execute("SELECT * FROM Table1").fetchall()
    cur.execute("SELECT A FROM Table1 ORDER BY G").fetchall()
    cur.execute("SELECT max(G), min(G) FROM Table1").fetchall()
    return rows


# A zoned datetime bound before any other date-like value of the process:
# the datetime C interface must be loaded by then.
ZONED_CHILD = r"""
import datetime as dt, sys
import access
con = access.connect(Database=sys.argv[1])
cur = con.cursor()
zone = dt.timezone(dt.timedelta(hours=2))
value = dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=zone)
how = sys.argv[2]
if how == "execute":
    cur.execute("INSERT INTO Table1(A, G) VALUES(?, ?)", ("z", value))
elif how == "executemany":
    cur.executemany("INSERT INTO Table1(A, G) VALUES(?, ?)", [("z", value), ("y", value)])
elif how == "where":
    cur.execute("SELECT count(*) FROM Table1 WHERE G = ?", (value,)).fetchall()
    cur.execute("INSERT INTO Table1(A, G) VALUES(?, ?)", ("z", value))
elif how == "pandas":
    import pandas as pd
    value = pd.Timestamp("2024-05-06 07:08:09", tz="Etc/GMT-2")
    cur.execute("INSERT INTO Table1(A, G) VALUES(?, ?)", ("z", value))
else:
    import warnings
    import pandas as pd
    warnings.simplefilter("ignore")  # pandas asks for SQLAlchemy
    frame = pd.DataFrame({"A": ["z"], "G": [pd.Timestamp("2024-05-06 07:08:09", tz="Etc/GMT-2")]})
    frame.to_sql("Table1", con, if_exists="append", index=False)
con.commit()
print(cur.execute("SELECT G FROM Table1 WHERE A = 'z'").fetchone()[0].isoformat())
"""


@pytest.mark.parametrize("how", ["execute", "executemany", "where", "pandas", "to_sql"])
def test_a_zoned_datetime_bound_first_in_a_new_process(db, how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TZ="UTC")
    r = subprocess.run([sys.executable, "-c", ZONED_CHILD, db, how], capture_output=True,
                       text=True, timeout=60, env=env)
    assert r.returncode == 0, (r.returncode, r.stderr)
    # 07:08:09 at UTC+2 is 05:08:09 in the child's local time (UTC).
    assert r.stdout.strip() == "2024-05-06T05:08:09"


# Numbers taken as day counts past 0001-01-01 .. 9999-12-31, in every form a
# program may hand over.
PAST_THE_CALENDAR = [
    2958466, 10**9, -693594, 1e308, float("inf"), float("-inf"), decimal.Decimal("1E+30"),
    2958465.9999999999, np.int32(2**31 - 1), np.int32(-2**31), np.int64(2**63 - 1),
    np.int64(-2**63), np.float64(3e6),
]


@pytest.mark.parametrize("value", PAST_THE_CALENDAR, ids=repr)
def test_a_number_past_the_calendar_is_refused_by_parameter(cur, value):
    cur.execute("INSERT INTO Table1(A, G) VALUES('ok', ?)", (dt.datetime(2000, 1, 1),))
    with pytest.raises(access.DataError, match='Column "G"'):
        cur.execute("INSERT INTO Table1(A, G) VALUES('bad', ?)", (value,))
    with pytest.raises(access.DataError, match='Column "G"'):
        cur.execute("UPDATE Table1 SET G = ? WHERE A = 'ok'", (value,))
    assert [(r[0], r[6]) for r in table_reads(cur)] == [("ok", dt.datetime(2000, 1, 1))]


@pytest.mark.parametrize("literal", ["3000000", "-700000", "1e400", "2958466", "-693594"])
def test_a_number_past_the_calendar_is_refused_by_sql_literal(cur, literal):
    cur.execute("INSERT INTO Table1(A, G) VALUES('ok', '2000-01-01')")
    with pytest.raises(access.DataError, match='Column "G"'):
        cur.execute(f"UPDATE Table1 SET G = {literal}")
    with pytest.raises(access.DataError, match='Column "G"'):
        cur.execute(f"INSERT INTO Table1(A, G) VALUES('bad', {literal})")
    assert [r[6] for r in table_reads(cur)] == [dt.datetime(2000, 1, 1)]


# Values at the very ends of the calendar, as day counts and as dates: each
# is stored and reads back as its moment (to the millisecond).
ENDS = [
    (-693593, dt.datetime(1, 1, 1)),
    (dt.date(1, 1, 1), dt.datetime(1, 1, 1)),
    (dt.datetime(1, 1, 1, 0, 0, 0, 400), dt.datetime(1, 1, 1)),
    (2958465, dt.datetime(9999, 12, 31)),
    (2958465.5, dt.datetime(9999, 12, 31, 12)),
    (dt.date(9999, 12, 31), dt.datetime(9999, 12, 31)),
    (dt.datetime.max, dt.datetime(9999, 12, 31, 23, 59, 59, 999000)),
    (np.datetime64("9999-12-31T23:59:59.999999"), dt.datetime(9999, 12, 31, 23, 59, 59, 999000)),
    (pd.Timestamp("9999-12-31 23:59:59.999999"), dt.datetime(9999, 12, 31, 23, 59, 59, 999000)),
    (dt.datetime(2020, 2, 29, 23, 59, 59, 999500), dt.datetime(2020, 2, 29, 23, 59, 59, 999000)),
    (dt.time(23, 59, 59, 999600), dt.datetime(1899, 12, 30, 23, 59, 59, 999000)),
    (dt.time.max, dt.datetime(1899, 12, 30, 23, 59, 59, 999000)),
]


@pytest.mark.parametrize("value, stored", ENDS, ids=repr)
def test_the_ends_of_the_calendar_stay_on_their_day(db, cur, value, stored):
    cur.execute("INSERT INTO Table1(A, G) VALUES('end', ?)", (value,))
    cur.connection.commit()
    assert cur.execute("SELECT G FROM Table1").fetchall() == [(stored,)]
    with access.connect(Database=db, ReadOnly=True) as again:
        assert again.cursor().execute("SELECT G FROM Table1").fetchall() == [(stored,)]
    # The value's own day holds it, and a date-like value finds the row it
    # stored.
    day = dt.datetime.combine(stored.date(), dt.time())
    last = dt.datetime.combine(stored.date(), dt.time(23, 59, 59, 999000))
    assert cur.execute("SELECT count(*) FROM Table1 WHERE G BETWEEN ? AND ?",
                       (day, last)).fetchone()[0] == 1
    if not isinstance(value, (int, float)):
        assert cur.execute("SELECT count(*) FROM Table1 WHERE G = ?", (value,)).fetchone()[0] == 1


@pytest.mark.parametrize("literal, stored", [
    ("-693593", dt.datetime(1, 1, 1)),
    ("'0001-01-01'", dt.datetime(1, 1, 1)),
    ("2958465", dt.datetime(9999, 12, 31)),
    ("2958465.99999998", dt.datetime(9999, 12, 31, 23, 59, 59, 998000)),
    ("'9999-12-31 23:59:59.999'", dt.datetime(9999, 12, 31, 23, 59, 59, 999000)),
    ("'9999-12-31 23:59:59'", dt.datetime(9999, 12, 31, 23, 59, 59)),
])
def test_the_ends_of_the_calendar_by_sql_literal(cur, literal, stored):
    cur.execute(f"INSERT INTO Table1(A, G) VALUES('end', {literal})")
    cur.execute(f"UPDATE Table1 SET G = {literal}")
    assert [(r[0], r[6]) for r in table_reads(cur)] == [("end", stored)]


def test_the_last_moment_of_a_day_is_that_day_for_mdb_export(db):
    with access.connect(Database=db) as con:
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        cur.executemany("INSERT INTO Table1(A, G) VALUES(?, ?)",
                        [("eod", dt.datetime(1999, 12, 31, 23, 59, 59, 999999)),
                         ("eot", dt.time.max)])
    got = {r["A"]: r["G"] for r in mdb_export(db, "Table1", by_name=True)}
    # mdb-export rounds 23:59:59.999 to the second (as 23:59:59 or 24:00:00)
    # on the day the file holds.
    assert got["eod"].startswith("1999-12-31 "), got
    assert got["eot"].startswith("1899-12-30 "), got


@pytest.mark.parametrize("data, message", [
    (b"\x01" * 17, "A GUID needs 16 bytes, found 17"),
    (b"\x01" * 15, "A GUID needs 16 bytes, found 15"),
    (bytearray(32), "A GUID needs 16 bytes, found 32"),
])
def test_a_guid_of_other_than_16_bytes_is_refused(cur, data, message):
    with pytest.raises(access.DataError, match=f'Column "data": {message}'):
        cur.execute("INSERT INTO Table4(name, data) VALUES('g', ?)", (data,))
    assert cur.execute("SELECT count(*) FROM Table4 WHERE name = 'g'").fetchone()[0] == 0


@pytest.mark.parametrize("form", ["text", "upper", "braced", "uuid", "bytes"])
def test_a_guid_text_without_braces_is_the_same_guid(cur, form):
    u = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
    value = {"text": str(u), "upper": str(u).upper(), "braced": "{" + str(u) + "}", "uuid": u,
             "bytes": u.bytes_le}[form]
    cur.execute("DELETE FROM Table4")
    cur.execute("INSERT INTO Table4(name, data) VALUES(?, ?)", (form, value))
    assert cur.execute("SELECT name, data FROM Table4").fetchall() == [
        (form, "{" + str(u).upper() + "}")]
    # Each text form finds the row by =, as the value read back does (the
    # engine compares the GUID as text: 16 bytes equal no text).
    for key in [value, "{" + str(u).upper() + "}"] if form != "bytes" else [str(u)]:
        assert cur.execute("SELECT name FROM Table4 WHERE data = ?", (key,)).fetchall() == [(form,)]
        assert cur.execute("SELECT name FROM Table4 WHERE data IN (?, 'x')",
                           (key,)).fetchall() == [(form,)]


def test_bytes_that_are_no_text_are_refused_for_a_text_column(cur):
    with pytest.raises(access.DataError, match='Column "B"'):
        cur.execute("INSERT INTO Table1(A, B) VALUES('b', ?)", (b"ab\xff\xfecd",))
    with pytest.raises(access.DataError, match='Column "B"'):
        cur.execute("INSERT INTO Table1(A, B) VALUES('b', CAST(x'c328' AS TEXT))")
    # UTF-8 bytes are the text they spell.
    cur.execute("INSERT INTO Table1(A, B) VALUES('u', ?)", ("Grüße €".encode(),))
    assert cur.execute("SELECT A, B FROM Table1").fetchall() == [("u", "Grüße €")]


# Decimals rounded to the four decimals of a Currency column half to even
# from the decimal itself, as decimal.Decimal.quantize rounds them.
CURRENCY = ["1.00005", "2.00005", "1.00015", "2.00015", "-2.00005", "-1.00015", "0.00005",
            "0.00015", "1.000050000000000000000001", "123456789.12345", "-0.00004999",
            "12345678901.23455"]


@pytest.mark.parametrize("text", CURRENCY)
def test_a_decimal_into_currency_rounds_half_to_even_from_the_decimal(cur, text):
    value = decimal.Decimal(text)
    want = value.quantize(decimal.Decimal("0.0001"), rounding=decimal.ROUND_HALF_EVEN)
    cur.execute("INSERT INTO Table1(A, H) VALUES('c', ?)", (value,))
    got = cur.execute("SELECT H FROM Table1").fetchone()[0]
    assert decimal.Decimal(repr(got)) == want, (text, got, want)


def test_a_statement_with_a_parameter_and_no_values_is_refused(cur):
    for sql in ["SELECT ?", "SELECT count(*) FROM Table1 WHERE A = :a", "DELETE FROM Table1 WHERE A = ?"]:
        with pytest.raises(access.OperationalError, match="incorrect number of parameter values"):
            cur.execute(sql)
    assert cur.execute("SELECT ?", (None,)).fetchall() == [(None,)]


# In SQL a date is its text: arithmetic on it works on the year the text
# starts with, so DT + 1 would store day 1994 (1905-06-16) for a date of
# 1993. Such a number is refused; DateAdd and datetime() add days.
@pytest.mark.parametrize("sql", [
    "UPDATE Table1 SET G = G + 1",
    "UPDATE Table1 SET G = 1 + G WHERE A = 'p'",
    "UPDATE main.Table1 AS t SET E = 1, G = t.G - 0.5",
    "UPDATE Table1 SET (E, G) = (2, G + 30)",
    # An INSERT ... SELECT fills a Date/Time column the same way.
    "INSERT INTO Table1(A, G) SELECT 'q', G + 1 FROM Table1",
    "INSERT INTO Table1 (E, A, G) SELECT DISTINCT 7, A || 'x', 1 + t.G FROM Table1 AS t WHERE E = 5",
    "INSERT INTO Table1 SELECT A || 'x', B, C, D, E, F, G - 0.5, H, I FROM Table1",
    # Where the number comes from counts, not how the statement is written:
    # the same arithmetic reached through a CTE, a join, a subquery or a
    # copy first made into a table of the engine's own.
    "WITH d AS (SELECT A AS k, G + 1 AS n FROM Table1) "
    "UPDATE Table1 SET G = (SELECT n FROM d WHERE k = Table1.A)",
    "UPDATE Table1 SET G = s.n FROM (SELECT A AS k, G + 1 AS n FROM Table1) AS s WHERE s.k = Table1.A",
    "INSERT INTO Table1(A, G) VALUES('q', (SELECT G + 1 FROM Table1 WHERE A = 'p'))",
    "INSERT INTO Table1(A, G) SELECT k, n FROM (SELECT 'q' AS k, G + 1 AS n FROM Table1)",
    "INSERT INTO Table1(A, G) WITH d(n) AS (SELECT G + 1 FROM Table1) SELECT 'q', n FROM d",
    "UPDATE Table1 SET G = CAST(G AS INTEGER)",
    "UPDATE Table1 SET G = -G",
    # Whatever picks one of its arguments or passes a value on keeps it a
    # number made from a date: on any path, in any arm, through a total.
    "UPDATE Table1 SET G = CASE WHEN E = 5 THEN G + 1 END",
    "UPDATE Table1 SET G = coalesce(G + 1, 0)",
    "UPDATE Table1 SET G = iif(E = 5, G + 1, 0)",
    "UPDATE Table1 SET G = min(G + 1, 99999)",
    "UPDATE Table1 SET G = max(99999, E, G + 1)",
    "UPDATE Table1 SET G = nullif(G + 1, 0)",
    "UPDATE Table1 SET G = (SELECT sum(G) FROM Table1)",
    "INSERT INTO Table1(A, G) SELECT 'q', max(G + 1) FROM Table1",
    "INSERT INTO Table1(A, G) SELECT 'q', G + 1 FROM Table1 UNION ALL SELECT 'r', 40000",
    "INSERT INTO Table1(A, G) SELECT 'r', 40000 UNION ALL SELECT 'q', G + 1 FROM Table1",
    # The text of a date written in the statement is taken the same way.
    "UPDATE Table1 SET G = '1993-06-15 10:00:00' + 1",
    # So is a date's text a function gives, and a text made of one.
    "UPDATE Table1 SET G = Date() + 1",
    "UPDATE Table1 SET G = current_date + 1",
    "UPDATE Table1 SET G = DateAdd('d', 1, G) + 1",
    "UPDATE Table1 SET G = strftime('%Y-%m-%d', G) + 1",
    "UPDATE Table1 SET G = upper(G) + 1",
    "UPDATE Table1 SET G = (G || '') + 0",
    "UPDATE Table1 SET G = substr(G, 1, 4) + 0",
    "UPDATE Table1 SET G = printf('%d', G)",
    "UPDATE Table1 SET G = strftime('%Y', G)",
    # A time of day, and a date led by blanks, are read as numbers too.
    "UPDATE Table1 SET G = '12:30:00' + 1",
    "UPDATE Table1 SET G = ' 1993-06-15' + 1",
    "UPDATE Table1 SET G = json_extract(json_array(G), '$[0]') + 1",
    "UPDATE Table1 SET G = (SELECT group_concat(G) FROM Table1 AS t WHERE t.A = Table1.A) + 0",
    # Bitwise operators read the number as arithmetic does.
    "UPDATE Table1 SET G = G | 0",
    "UPDATE Table1 SET G = ~~G",
    # A function that computes a number from such a number gives one too:
    # the engine's math functions, the connection's, the Access library's,
    # a table-valued function's rows and an aggregate over them.
    "UPDATE Table1 SET G = pow(G + 0, 1)",
    "UPDATE Table1 SET G = degrees(radians(G + 0))",
    "UPDATE Table1 SET G = exp(ln(G + 0))",
    "UPDATE Table1 SET G = sqrt(G * G)",
    "UPDATE Table1 SET G = power(G - 0, 1) + truncate(0, 0)",
    "UPDATE Table1 SET G = Sqr(G * G)",
    "UPDATE Table1 SET G = (SELECT pow(G + 0, 1) FROM Table1 LIMIT 1)",
    "UPDATE Table1 SET G = (SELECT avg(log2(pow(2, G + 0))) FROM Table1)",
    "UPDATE Table1 SET G = (SELECT value FROM json_each(json_array(G + 0)))",
    "UPDATE Table1 SET G = (SELECT atom FROM json_tree(json_array(G - 0)) WHERE type = 'integer')",
    "UPDATE Table1 SET G = quote(G + 0)",
])
def test_a_number_made_from_a_dates_text_is_refused(cur, sql):
    cur.execute("INSERT INTO Table1(A, G, E) VALUES('p', ?, 5)", (dt.datetime(1993, 6, 15, 10),))
    with pytest.raises(access.DataError, match=r"Column \"G\": .* DateAdd\('d', n, G\)"):
        cur.execute(sql)
    assert cur.execute("SELECT G, E FROM Table1").fetchall() == [(dt.datetime(1993, 6, 15, 10), 5)]


# Arithmetic on a parameter is judged by the value bound: a date, or the
# text of one, is taken as its year as a date column's text is; a number is
# a day count (below).
@pytest.mark.parametrize("sql, params", [
    ("UPDATE Table1 SET G = ? + 1", (dt.datetime(1993, 6, 15),)),
    ("UPDATE Table1 SET G = ? + 1", ("1993-06-15",)),
    ("UPDATE Table1 SET G = coalesce(? - 1, 0) WHERE E = ?", (dt.date(1993, 6, 15), 5)),
    ("UPDATE Table1 SET G = ? + 1", ("10:00:00",)),
    ("UPDATE Table1 SET G = ? + 1", (" 1993-06-15",)),
])
def test_arithmetic_on_a_date_parameter_is_refused(cur, sql, params):
    cur.execute("INSERT INTO Table1(A, G, E) VALUES('p', ?, 5)", (dt.datetime(1993, 6, 15, 10),))
    with pytest.raises(access.DataError, match=r"Column \"G\": .* DateAdd\('d', n, G\)"):
        cur.execute(sql, params)
    # The same statement with a day count bound stores that day; with a
    # date bound again, it is refused again.
    day_count = tuple(34135 if isinstance(p, (dt.date, str)) else p for p in params)
    cur.execute(sql, day_count)
    days = 34135 + (1 if "+ 1" in sql else -1)
    assert cur.execute("SELECT G FROM Table1").fetchall() == [
        (dt.datetime(1899, 12, 30) + dt.timedelta(days=days),)]
    with pytest.raises(access.DataError, match=r"Column \"G\""):
        cur.execute(sql, params)


# Day counts computed from a date, or given by an expression that names a
# date column elsewhere, are dates.
@pytest.mark.parametrize("sql, stored", [
    ("UPDATE Table1 SET G = julianday(G) - julianday('1899-12-30') + 1", dt.datetime(1993, 6, 16, 10)),
    ("UPDATE Table1 SET G = CASE WHEN G IS NOT NULL THEN 40001 ELSE 0 END", dt.datetime(2009, 7, 7)),
    ("UPDATE Table1 SET G = CAST(julianday(G) - 2415018.5 AS INTEGER) + 2", dt.datetime(1993, 6, 17)),
    ("UPDATE Table1 SET E = E + 1, G = (SELECT count(*) FROM Table1 WHERE G IS NOT NULL) + 34134",
     dt.datetime(1993, 6, 15)),
    ("INSERT INTO Table1(A, G) SELECT 'q', julianday(G) - julianday('1899-12-30') + 1 FROM Table1 "
     "WHERE A = 'p'", dt.datetime(1993, 6, 16, 10)),
    ("UPDATE Table1 SET G = CASE WHEN E = 5 THEN julianday(G) - julianday('1899-12-30') + 1 "
     "ELSE 0 END",
     dt.datetime(1993, 6, 16, 10)),
    ("UPDATE Table1 SET G = max(E, julianday(G) - julianday('1899-12-30') + 1)",
     dt.datetime(1993, 6, 16, 10)),
    # strftime's Julian day is julianday's.
    ("UPDATE Table1 SET G = strftime('%J', G) - 2415018.5 + 1", dt.datetime(1993, 6, 16, 10)),
])
def test_a_day_count_computed_from_a_date_is_stored_as_that_day(db, cur, sql, stored):
    cur.execute("INSERT INTO Table1(A, G, E) VALUES('p', ?, 5)", (dt.datetime(1993, 6, 15, 10),))
    cur.execute(sql)
    got = cur.execute("SELECT G FROM Table1 ORDER BY A DESC").fetchone()[0]
    assert abs(got - stored) < dt.timedelta(seconds=1), got
    # The file holds that day, as mdbtools reads it.
    rows = sorted(mdb_export(db, "Table1", by_name=True), key=lambda r: r["A"], reverse=True)
    assert rows[0]["G"] == stored.strftime("%Y-%m-%d %H:%M:%S")


@pytest.mark.parametrize("sql, params, stored", [
    ("UPDATE Table1 SET G = DateAdd('d', 1, G)", (), dt.datetime(1993, 6, 16, 10)),
    # A date's text, however passed on, is that date.
    ("UPDATE Table1 SET G = upper(trim(G))", (), dt.datetime(1993, 6, 15, 10)),
    ("UPDATE Table1 SET G = printf('%s', DateValue(G))", (), dt.datetime(1993, 6, 15)),
    ("UPDATE Table1 SET G = datetime(G, '+1 day')", (), dt.datetime(1993, 6, 16, 10)),
    ("UPDATE Table1 SET G = DateAdd('h', -36, G), E = E + 1", (), dt.datetime(1993, 6, 13, 22)),
    # A day count that does not come from the column is a date.
    ("UPDATE Table1 SET G = ? WHERE G IS NOT NULL", (34135.5,), dt.datetime(1993, 6, 15, 12)),
    ("UPDATE Table1 SET G = 34135", (), dt.datetime(1993, 6, 15)),
    # So is one that passes through the functions that refuse a number
    # made from a date's text.
    ("UPDATE Table1 SET G = pow(E, 1) + 34130", (), dt.datetime(1993, 6, 15)),
    ("UPDATE Table1 SET G = exp(ln(? + 0))", (34135,), dt.datetime(1993, 6, 15)),
    ("UPDATE Table1 SET G = (SELECT value FROM json_each(json_array(E + 34130)))", (),
     dt.datetime(1993, 6, 15)),
    ("UPDATE Table1 SET G = (SELECT value FROM json_each(json_array(G)))", (),
     dt.datetime(1993, 6, 15, 10)),
])
def test_days_are_added_to_a_date_with_dateadd(cur, sql, params, stored):
    cur.execute("INSERT INTO Table1(A, G, E) VALUES('p', ?, 5)", (dt.datetime(1993, 6, 15, 10),))
    cur.execute(sql, params) if params else cur.execute(sql)
    assert cur.execute("SELECT G FROM Table1").fetchall() == [(stored,)]


@pytest.mark.parametrize("sql, stored", [
    ("INSERT INTO Table1(A, G) SELECT 'q', DateAdd('d', 1, G) FROM Table1", dt.datetime(1993, 6, 16, 10)),
    ("INSERT INTO Table1(A, G) SELECT 'q', G FROM Table1", dt.datetime(1993, 6, 15, 10)),
    # Numbers that come from no date are day counts; a date column filled
    # from one and another column from a date's text.
    ("INSERT INTO Table1(A, G) SELECT 'q', E FROM Table1", dt.datetime(1900, 1, 4)),
    ("INSERT INTO Table1(A, E, G) SELECT 'q', G + 1, 34135 FROM Table1", dt.datetime(1993, 6, 15)),
])
def test_insert_select_of_a_date_stores_the_date(cur, sql, stored):
    cur.execute("INSERT INTO Table1(A, G, E) VALUES('p', ?, 5)", (dt.datetime(1993, 6, 15, 10),))
    cur.execute(sql)
    assert cur.execute("SELECT G FROM Table1 WHERE A = 'q'").fetchall() == [(stored,)]


# A VALUES list is a program with a step per row: each row is judged by
# where its own values come from, however many rows there are.
def test_a_long_values_list_is_judged_row_by_row(cur):
    rows = ", ".join(f"('r{i}', datetime('2019-01-01', '+{7 * i} hours'))" for i in range(3000))
    cur.execute(f"INSERT INTO Table1(A, G) VALUES {rows}, ('n', 40001), ('m', -10 + 2 + 3 / 13.0)")
    got = dict(cur.execute("SELECT A, G FROM Table1 WHERE A IN ('r2999', 'n', 'm')").fetchall())
    assert got["r2999"] == dt.datetime(2019, 1, 1) + dt.timedelta(hours=7 * 2999)
    assert got["n"] == dt.datetime(2009, 7, 7)
    # -7.77 days: 7 days before 1899-12-30, the time of day counted away
    # from zero.
    assert abs(got["m"] - (dt.datetime(1899, 12, 23) + dt.timedelta(days=10 / 13))) < dt.timedelta(seconds=1)
    others = ", ".join(f"('s{i}', datetime('2019-01-01', '+{i} hours'))" for i in range(3000))
    for last in ["'1993-06-15' + 1", "min('1993-06-15' - 1, 99999)", "(SELECT G + 1 FROM Table1 WHERE A = 'n')"]:
        with pytest.raises(access.DataError, match=r"Column \"G\""):
            cur.execute(f"INSERT INTO Table1(A, G) VALUES {others}, ('x', {last})")
    assert cur.execute("SELECT count(*) FROM Table1").fetchone()[0] == 3002


# A statement whose values come through a subquery or a CASE on every row
# is followed within a bounded amount of work; past it, a number written
# into a date column is refused as undecided (never stored as the wrong
# day) and dates given as dates or texts are stored as they are.
@pytest.mark.parametrize("row", [
    "('a{i}', (SELECT G FROM Table1 WHERE A = 'p'))",
    "('a{i}', coalesce(NULL, '2019-01-0{d}'))",
])
def test_a_large_statement_is_judged_in_bounded_work(cur, row):
    cur.execute("INSERT INTO Table1(A, G) VALUES('p', ?)", (dt.datetime(1993, 6, 15, 10),))
    rows = ", ".join(row.format(i=i, d=1 + i % 9) for i in range(3000))
    try:
        cur.execute(f"INSERT INTO Table1(A, G) VALUES {rows}, ('n', 40001)")
    except access.DataError as e:
        assert 'Column "G": the statement is too large to tell' in str(e)
        assert cur.execute("SELECT count(*) FROM Table1").fetchone()[0] == 1
    else:
        assert cur.execute("SELECT G FROM Table1 WHERE A = 'n'").fetchone()[0] == dt.datetime(2009, 7, 7)
    cur.execute(f"INSERT INTO Table1(A, G) VALUES {rows}")
    assert cur.execute("SELECT count(*) FROM Table1 WHERE G IS NOT NULL").fetchone()[0] >= 3001


# An executemany whose parameters go through arithmetic into a date column
# is judged by each set of values: numbers are day counts, a date's text
# among them is refused (and nothing of the call is stored).
def test_executemany_of_arithmetic_on_parameters_is_judged_by_each_value(cur):
    cur.executemany("INSERT INTO Table1(A, G) VALUES(?, ? + 1)", [(f"k{i}", 40000 + i) for i in range(50)])
    assert cur.execute("SELECT G FROM Table1 WHERE A = 'k49'").fetchone()[0] == dt.datetime(2009, 8, 25)
    with pytest.raises(access.DataError, match=r"Column \"G\""):
        cur.executemany("INSERT INTO Table1(A, G) VALUES(?, ? + 1)",
                        [("m1", 40000), ("m2", "1993-06-15"), ("m3", 40001)])
    assert cur.execute("SELECT count(*) FROM Table1 WHERE A LIKE 'm%'").fetchone()[0] == 0
