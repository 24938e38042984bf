"""count(DISTINCT) of an indexed number column, answered from the index keys.

A statement whose one use of a table's rows is count(DISTINCT col) of an
indexed column is given one row of each run of alike keys, the column's
value read back from the key. Its answer must be the one the rows give:
for every number type an index can key (Byte, Integer, Long Integer,
Single, Double, Currency, Date/Time, Decimal), ascending and descending,
with NULLs, negative numbers, both zeros and NaN, the count equals the same
count read from the rows (a condition on another column makes the scan read
them) and the number of distinct values Python finds among the rows fetched.
"""
import datetime
import decimal
import math
import os
import random

import pytest

import access
from conftest import require_jetdump, run_tool, sample_copy

SEED = int(os.environ.get("DISTINCT_SEED", "20261215"))
D = decimal.Decimal

# The tables of testIndexCodesV1997.mdb: an index on "data", ascending in
# TableN and descending in TableN_desc.
KINDS = {"Table2": "long", "Table3": "integer", "Table4": "double", "Table5": "single",
         "Table6": "date", "Table8": "currency", "Table9": "byte"}


def pool(kind, rng):
    """A few values of the kind, extremes and negatives among them, which the
    rows repeat."""
    if kind == "byte":
        return [0, 1, 127, 128, 255] + rng.sample(range(2, 255), 5)
    if kind == "integer":
        return [-32768, -1, 0, 1, 32767] + rng.sample(range(-32000, 32000), 5)
    if kind == "long":
        return [-2 ** 31, -1, 0, 1, 2 ** 31 - 1] + rng.sample(range(-10 ** 9, 10 ** 9), 5)
    if kind == "double":
        return [-0.0, 0.0, -1.5, 1.5, 1e300, -1e-300, 5e-324, float("nan")] + \
            [rng.uniform(-1e6, 1e6) for _ in range(4)]
    if kind == "single":
        # Values a Single holds exactly.
        return [-0.0, 0.0, -2.25, 0.5, 1.25, 1.75, 3.0e38, -1.5e-38, 16777216.0] + \
            [float(rng.randint(-10 ** 6, 10 ** 6)) / 4 for _ in range(4)]
    if kind == "date":
        return [datetime.datetime(1899, 12, 30), datetime.datetime(1899, 12, 29, 18, 0),
                datetime.datetime(1850, 3, 1, 6, 30, 15), datetime.datetime(1899, 12, 31, 23, 59, 59),
                datetime.datetime(2100, 1, 1, 12)] + \
            [datetime.datetime(1700, 1, 1) + datetime.timedelta(seconds=rng.randint(0, 10 ** 10))
             for _ in range(4)]
    if kind == "currency":
        return [D("-922337203685477.5808"), D("-0.0001"), D("0"), D("0.0001"),
                D("922337203685477.5807")] + [D(rng.randint(-10 ** 9, 10 ** 9)) / 10000
                                              for _ in range(4)]
    # Decimal(18, 4): at most 15 digits, which the engine tells apart.
    return [D("-12345678901.2345"), D("-0.0001"), D("0"), D("0.0001"), D("99999999999.9999")] + \
        [D(rng.randint(-10 ** 12, 10 ** 12)) / 10000 for _ in range(4)]


def fill(cur, table, kind, rng):
    """Rows drawing from the kind's pool, a NULL in about one of eight."""
    values = pool(kind, rng)
    rows = [(f"r{i}", None if rng.random() < 0.125 else rng.choice(values)) for i in range(300)]
    cur.execute(f"DELETE FROM {table}")
    cur.executemany(f"INSERT INTO {table} (name, data) VALUES (?, ?)", rows)
    return values


def distinct_in_python(rows):
    """The distinct values among fetched ones, as the engine counts them: not
    NULL, a NaN (NULL to the engine) neither; -0.0 and 0.0 one."""
    return len({v for v in rows if v is not None and not (isinstance(v, float) and math.isnan(v))})


def bounds(values):
    """Two of the pool's values for a range condition, as number literals."""
    numbers = sorted(v for v in values if not isinstance(v, float) or not math.isnan(v))
    low, high = numbers[1], numbers[-2]
    if isinstance(low, datetime.datetime):
        # A Date/Time column compared with a number: the days since 1899-12-30.
        epoch = datetime.datetime(1899, 12, 30)
        low, high = ((v - epoch).total_seconds() / 86400 for v in (low, high))
    return repr(float(low)) if isinstance(low, float) else str(low), \
        repr(float(high)) if isinstance(high, float) else str(high)


def answers(cur, table, values):
    """Each counted statement beside the same count read from the rows."""
    low, high = bounds(values)
    cases = [
        ("", "WHERE +name IS NOT NULL OR +name IS NULL"),
        (f"WHERE data > {low}", f"WHERE +data > {low} AND (+name IS NOT NULL OR +name IS NULL)"),
        (f"WHERE data >= {low} AND data < {high}",
         f"WHERE +data >= {low} AND +data < {high} AND (+name IS NOT NULL OR +name IS NULL)"),
        (f"WHERE data <> {high}", f"WHERE +data <> {high} AND (+name IS NOT NULL OR +name IS NULL)"),
    ]
    for keyed, read in cases:
        counted = cur.execute(f"SELECT count(DISTINCT t.data) AS n FROM {table} t {keyed}").fetchall()
        from_rows = cur.execute(f"SELECT count(DISTINCT +data) FROM {table} {read}").fetchall()
        yield keyed, counted, from_rows


@pytest.mark.parametrize("desc", ["", "_desc"])
@pytest.mark.parametrize("table", sorted(KINDS))
def test_distinct_counts_of_number_keys_are_those_of_the_rows(samples, tmp_path, table, desc):
    rng = random.Random(f"{SEED}-{table}{desc}")
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    name = table + desc
    values = fill(cur, name, KINDS[table], rng)
    con.commit()
    fetched = [r[0] for r in cur.execute(f"SELECT data, name FROM {name}").fetchall()]
    assert cur.execute(f"SELECT count(DISTINCT data) FROM {name}").fetchall() == \
        [(distinct_in_python(fetched),)]
    for keyed, counted, from_rows in answers(cur, name, values):
        assert counted == from_rows, (name, keyed)
    con.close()


@pytest.mark.parametrize("rel, table, column, other", [
    ("V2000/delColTestV2000.mdb", "Table1", "id", "data"),
    # Its index is descending.
    ("V2000/compIndexTestV2000.mdb", "Table1", "CD_AGENTE", "RS_AGENTE"),
])
def test_distinct_counts_of_decimal_keys_are_those_of_the_rows(samples, tmp_path, rel, table,
                                                              column, other):
    jetdump = require_jetdump()
    path = str(sample_copy(samples, rel, tmp_path))
    run_tool([jetdump, "--sql", path, f"DELETE FROM {table}"], timeout=120)
    run_tool([jetdump, "--make-decimal", path, table, column, 18, 4], timeout=120)
    rng = random.Random(f"{SEED}-{rel}")
    values = pool("decimal", rng)
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.executemany(f"INSERT INTO {table} ({column}) VALUES (?)",
                    [(None if rng.random() < 0.125 else rng.choice(values),) for _ in range(300)])
    con.commit()
    fetched = [r[0] for r in cur.execute(f"SELECT {column} FROM {table}").fetchall()]
    assert cur.execute(f"SELECT count(DISTINCT {column}) FROM {table}").fetchall() == \
        [(distinct_in_python(fetched),)]
    low, high = str(values[1]), str(values[-1])
    for keyed in ["", f"WHERE {column} > {low}", f"WHERE {column} >= {low} AND {column} < {high}"]:
        read = keyed.replace(column, "+" + column) or "WHERE 1"
        counted = cur.execute(f"SELECT count(DISTINCT {column}) FROM {table} {keyed}").fetchall()
        # A condition on another column: every row read.
        from_rows = cur.execute(f"SELECT count(DISTINCT +{column}) FROM {table} {read} "
                                f"AND (+{other} IS NULL OR +{other} IS NOT NULL)").fetchall()
        assert counted == from_rows, keyed
    con.close()


@pytest.mark.parametrize("table", ["Table9", "Table3_desc", "Table2"])
def test_a_whole_column_count_sees_the_update_under_way(samples, tmp_path, table):
    """count(DISTINCT col) of a whole-number column under no condition is
    answered by the keys of its index alone: it counts the rows the running
    update wrote, and no longer after a rollback; its result column keeps
    the name the statement gives it."""
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    cur.execute(f"DELETE FROM {table}")
    cur.executemany(f"INSERT INTO {table} (name, data) VALUES (?, ?)",
                    [("a", 1), ("b", 1), ("c", None), ("d", 7), ("e", None), ("f", 200)])
    con.commit()
    cur.execute(f"SELECT count(DISTINCT data) FROM {table}")
    assert [d[0] for d in cur.description] == ["count(DISTINCT data)"]
    assert cur.fetchall() == [(3,)]
    cur.executemany(f"INSERT INTO {table} (name, data) VALUES (?, ?)", [("g", 7), ("h", 9)])
    cur.execute(f"select COUNT ( distinct t.data ) AS n from main.{table} t;")
    assert [d[0] for d in cur.description] == ["n"]
    assert cur.fetchall() == [(4,)]
    cur.execute(f"DELETE FROM {table} WHERE data IN (1, 200)")
    assert cur.execute(f"SELECT count(DISTINCT data) FROM {table}").fetchall() == [(2,)]
    con.rollback()
    assert cur.execute(f"SELECT count(DISTINCT data) FROM {table}").fetchall() == [(3,)]
    cur.execute(f"DELETE FROM {table}")
    assert cur.execute(f"SELECT count(DISTINCT data) FROM {table}").fetchall() == [(0,)]
    con.close()
