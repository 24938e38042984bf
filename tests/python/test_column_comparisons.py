"""Two columns of different kinds compared in SQL give the same rows whichever
way round the comparison is written (`L < R` and `R > L`) and whichever
table of a join the engine reads first, by the rule for the kinds: a
Date/Time Extended value and a Date/Time value compare as the instants they
hold, each at its own precision; a text and a date as the instant the text
writes (as text where it writes none); a text and a GUID as braced text,
letter case aside.

Rows are seeded so that equal, nearly equal and differing pairs occur, on
copies of testV2010.accdb (Table1: A text key, B text, G Date/Time; Table4:
name text, data GUID) and extDateTestV2019.accdb (Table1: DateExt, DateNormal)."""
import datetime as dt
import operator
import random
import uuid

import pytest

import access
from conftest import sample_copy

OPS = {"=": operator.eq, "<>": operator.ne, "<": operator.lt, "<=": operator.le,
       ">": operator.gt, ">=": operator.ge}
MIRROR = {"=": "=", "<>": "<>", "<": ">", "<=": ">=", ">": "<", ">=": "<="}


def agree(cur, table, left, right, key, rows, compare):
    """Every comparison of left with right, written either way round, over one
    row and over every pair of rows joined in either order, holds where
    compare (of the two Python values, -1, 0 or 1) says."""
    for op, mirror in MIRROR.items():
        want = sorted(k for k, l, r in rows if l is not None and r is not None and
                      OPS[op](compare(l, r), 0))
        for cond in (f"{left} {op} {right}", f"{right} {mirror} {left}"):
            got = sorted(r[0] for r in cur.execute(f"SELECT {key} FROM {table} WHERE {cond}"))
            assert got == want, cond
        pairs = sum(1 for _, l, _ in rows for _, _, r in rows
                    if l is not None and r is not None and OPS[op](compare(l, r), 0))
        for first, second in (("x", "y"), ("y", "x")):
            for cond in (f"x.{left} {op} y.{right}", f"y.{right} {mirror} x.{left}"):
                sql = f"SELECT count(*) FROM {table} {first} CROSS JOIN {table} {second} ON {cond}"
                assert cur.execute(sql).fetchone()[0] == pairs, sql


def sign(a, b):
    return (a > b) - (a < b)


def test_date_time_extended_and_date_time_compare_as_instants(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path)))
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    rnd = random.Random(60)
    base = [dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 1, 0, 0, 1), dt.datetime(1899, 12, 30, 10, 30)]
    # Microseconds that a Date/Time value keeps (whole milliseconds), that it
    # rounds away, or that tie with a neighbour's.
    micros = [0, 123000, 123400, 123456, 123499, 999000, 500, 400]
    for i in range(24):
        ext_base = rnd.choice(base)
        ext = ext_base + dt.timedelta(microseconds=rnd.choice(micros))
        normal = (ext_base if i % 2 else rnd.choice(base)) + dt.timedelta(microseconds=rnd.choice(micros))
        cur.execute("INSERT INTO Table1(Field1, DateExt, DateNormal) VALUES(?, ?, ?)",
                    (f"r{i:02}", ext if i % 11 else None, normal))
    rows = cur.execute("SELECT Field1, DateExt, DateNormal FROM Table1").fetchall()
    # The values as stored: the Date/Time one to its millisecond.
    assert any(e is not None and e != n and abs(e - n) < dt.timedelta(milliseconds=1) for _, e, n in rows)
    agree(cur, "Table1", "DateExt", "DateNormal", "Field1", rows, sign)
    con.close()


# The README's rules for a text against a date and a GUID, in Python.
DATE_FORMS = ["%Y-%m-%d %H:%M:%S", "%Y-%m-%d", "%Y-%m-%dT%H:%M", "%Y-%m-%dT%H:%M:%S"]


def text_instant(text):
    for form in DATE_FORMS:
        try:
            return dt.datetime.strptime(text, form)
        except ValueError:
            pass
    try:
        return dt.datetime.combine(dt.date(1899, 12, 30), dt.datetime.strptime(text, "%I:%M %p").time())
    except ValueError:
        return None


def date_against_text(date, text):
    when = text_instant(text)
    return sign(date, when) if when is not None else sign(date.strftime("%Y-%m-%d %H:%M:%S"), text)


def braced(text):
    try:
        return "{%s}" % str(uuid.UUID(text)).upper() if len(text) == 36 else text.upper()
    except ValueError:
        return text.upper()


# The engine compares two columns by the collation of the one written
# first, and a text column's is the engine's own NOCASE: a date or a GUID
# written second is compared as plain text.
ENGINE_PICKS_LEFT = pytest.mark.xfail(strict=True, reason="a text column written first compares "
                                      "a date or a GUID column as plain text")


@ENGINE_PICKS_LEFT
def test_a_date_and_a_text_compare_as_the_instant_the_text_writes(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    rnd = random.Random(61)
    dates = [dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 1, 10, 30), dt.datetime(1899, 12, 30, 10, 30)]
    forms = ["%Y-%m-%d %H:%M:%S", "%Y-%m-%d", "%Y-%m-%dT%H:%M", "%I:%M %p", "x%Y"]
    for i in range(20):
        g, b = rnd.choice(dates), rnd.choice(dates)
        cur.execute("INSERT INTO Table1(A, B, G) VALUES(?, ?, ?)", (f"r{i:02}", b.strftime(rnd.choice(forms)), g))
    rows = cur.execute("SELECT A, G, B FROM Table1").fetchall()
    agree(cur, "Table1", "G", "B", "A", rows, date_against_text)
    con.close()


@ENGINE_PICKS_LEFT
def test_a_guid_and_a_text_compare_as_braced_text(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    cur.execute("DELETE FROM Table4")
    ids = [uuid.UUID(int=n * 0x1000100010001) for n in (1, 2, 0xABC, 0xDEF, 0xABD, 0x10000)]
    # A name is its row's GUID without braces, braced in upper case, or
    # another row's without braces in upper case.
    for i, u in enumerate(ids):
        text = [str(u), "{%s}" % str(u).upper(), str(ids[(i + 1) % len(ids)]).upper()][i % 3]
        cur.execute("INSERT INTO Table4(name, data) VALUES(?, ?)", (text, str(u)))
    rows = [(n, d, n) for n, d in cur.execute("SELECT name, data FROM Table4")]
    agree(cur, "Table4", "data", "name", "name", rows, lambda d, n: sign(braced(d), braced(n)))
    con.close()
