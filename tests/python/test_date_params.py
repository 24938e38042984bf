"""Date, time and datetime parameters compare as the instants they stand
for: a date is that day at midnight, a time that time on day 0
(1899-12-30), a datetime is rounded to the milliseconds the file stores.

Every statement runs twice: through the module over a copy of testV2000.mdb
(Table1: A text key, G date/time) and through Python's sqlite3 over the
same rows, where each value is held as fixed-width ISO text of the instant
it stands for, so that text order is time order there."""
import datetime as dt
import random
import sqlite3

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
    with pytest.raises(access.ProgrammingError, match="time zone"):
        cur.execute("SELECT ?", [dt.time(1, 0, tzinfo=dt.timezone.utc)])
