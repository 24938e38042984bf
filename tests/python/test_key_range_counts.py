"""count(*) and count(DISTINCT col) under conditions on an indexed
whole-number column, answered from the entries of the index's key range.

A statement whose one use of a table's rows is such a count, its condition
comparisons of that column with number literals (BETWEEN and IS NOT NULL
among them), is counted from the index's entries where one key range holds
exactly the rows the condition keeps. Its answer must be the engine's: each
statement, run on the same rows in Python's sqlite3, gives the same count,
for Byte, Integer and Long Integer columns, ascending and descending
indexes, NULLs, negative numbers, bounds past the type and past 64 bits,
fractions, -0.0, whole doubles, contradictions, and conditions the range
cannot settle (which the engine keeps checking on the rows).
"""
import os
import random
import sqlite3

import pytest

import access
from conftest import sample_copy

SEED = int(os.environ.get("KEY_RANGE_SEED", "20261215"))

# Tables of testIndexCodesV1997.mdb with an index on "data": ascending in
# TableN, descending in TableN_desc.
KINDS = {"Table2": (-2 ** 31, 2 ** 31 - 1), "Table3": (-32768, 32767), "Table9": (0, 255)}


def literals(low, high, rng):
    """Number literals as statements write them around a column of the range
    low..high: its ends and values beside them, fractions, whole doubles,
    -0.0, numbers past 32 and 64 bits, and a few at random."""
    fixed = [str(low), str(high), str(low - 1), str(high + 1), "0", "-0", "-0.0", "0.0", "1", "-1",
             "2.5", "-2.5", "7.0", "-7.0", ".5", "5.", "+3", str(high) + ".5", str(low) + ".5",
             "4294967296", "-4294967297", "9223372036854775807", "-9223372036854775808",
             "99999999999999999999", "-99999999999999999999", "1.0",
             "2147483647.9999999", "9007199254740993"]
    picked = [str(rng.randint(low, high)) for _ in range(6)]
    picked += [f"{rng.randint(low, high)}.{rng.randint(0, 99)}" for _ in range(3)]
    return fixed + picked


def conditions(lits, rng):
    """Conditions on data: single comparisons, ranges, BETWEEN, IS NOT NULL
    and their conjunctions."""
    ops = ["=", "==", "<", "<=", ">", ">=", "<>", "!="]
    out = ["data IS NOT NULL"]
    for _ in range(40):
        a, b = rng.choice(lits), rng.choice(lits)
        out.append(f"data {rng.choice(ops)} {a}")
        out.append(f"data BETWEEN {a} AND {b}")
        out.append(f"data {rng.choice(ops[2:6])} {a} AND data {rng.choice(ops[2:6])} {b}")
        out.append(f"data IS NOT NULL AND data {rng.choice(ops)} {a}")
        out.append(f"data = {a} AND data {rng.choice(ops)} {b}")
    return out


def mirror(rows):
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t(name TEXT, data INTEGER)")
    lite.execute("CREATE INDEX td ON t(data)")
    lite.executemany("INSERT INTO t VALUES (?, ?)", rows)
    return lite


@pytest.mark.parametrize("desc", ["", "_desc"])
@pytest.mark.parametrize("table", sorted(KINDS))
def test_counts_of_a_key_range_are_the_engines(samples, tmp_path, table, desc):
    rng = random.Random(f"{SEED}-{table}{desc}")
    low, high = KINDS[table]
    values = [low, high, 0, 1, 7] + ([-1, -7] if low < 0 else []) + \
        [rng.randint(low, high) for _ in range(8)]
    rows = [(f"r{i}", None if rng.random() < 0.15 else rng.choice(values)) for i in range(400)]
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    name = table + desc
    cur.execute(f"DELETE FROM {name}")
    cur.executemany(f"INSERT INTO {name} (name, data) VALUES (?, ?)", rows)
    con.commit()
    lite = mirror(rows)
    for cond in conditions(literals(low, high, rng), rng):
        for count in ("count(*)", "count(DISTINCT data)"):
            got = cur.execute(f"SELECT {count} FROM {name} WHERE {cond}").fetchall()
            want = lite.execute(f"SELECT {count} FROM t WHERE {cond}").fetchall()
            assert [tuple(r) for r in got] == want, (name, count, cond)
    # Parameters, written with a qualifier and an alias, reach the rows.
    for value in (values[3], 2.5, None, "7", 2 ** 40):
        got = cur.execute(f"SELECT count(*) FROM {name} AS x WHERE x.data > :v",
                          {"v": value}).fetchall()
        want = lite.execute("SELECT count(*) FROM t WHERE data > ?", (value,)).fetchall()
        assert [tuple(r) for r in got] == want, (name, value)
    con.close()


@pytest.mark.parametrize("table", ["Table9", "Table3_desc", "Table2"])
def test_a_range_count_sees_the_update_under_way_and_keeps_its_name(samples, tmp_path, table):
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    cur.execute(f"DELETE FROM {table}")
    cur.executemany(f"INSERT INTO {table} (name, data) VALUES (?, ?)",
                    [("a", 1), ("b", 1), ("c", None), ("d", 7), ("e", None), ("f", 200)])
    con.commit()
    cur.execute(f"SELECT count(*) FROM {table} WHERE data BETWEEN 1 AND 7")
    assert [d[0] for d in cur.description] == ["count(*)"]
    assert cur.fetchall() == [(3,)]
    cur.executemany(f"INSERT INTO {table} (name, data) VALUES (?, ?)", [("g", 7), ("h", 9)])
    cur.execute(f"select COUNT ( distinct t.data ) AS n from main.{table} t where t.data >= 7;")
    assert [d[0] for d in cur.description] == ["n"]
    assert cur.fetchall() == [(3,)]
    assert cur.execute(f"SELECT count(*) c FROM {table} WHERE data IS NOT NULL").fetchall() == [(6,)]
    con.rollback()
    assert cur.execute(f"SELECT count(*) FROM {table} WHERE data IS NOT NULL").fetchall() == [(4,)]
    assert cur.execute(f"SELECT count(*) FROM {table} WHERE data > 300").fetchall() == [(0,)]
    con.close()


def test_the_counting_function_refuses_what_no_statement_gives_it(samples, tmp_path):
    """The function a range count becomes can be called by any statement
    once registered: arguments no substitution writes fail with the
    engine's error, never a wrong count or a crash."""
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("DELETE FROM Table2")
    cur.executemany("INSERT INTO Table2 (name, data) VALUES (?, ?)", [("a", 1), ("b", 5), ("c", None)])
    assert cur.execute("SELECT count(*) FROM Table2 WHERE data > 0").fetchall() == [(2,)]
    assert cur.execute("SELECT ax_key_range_count('access file', 'Table2', 'data', 0, '>', 0)").fetchall() == \
        [(2,)]
    for args in ["'access file', 'Table2', 'data', 0", "'access file', 'Table2', 'data', 0, '>'",
                 "'access file', 'Table2', 'data', 0, 'LIKE', 1", "'access file', 'Table2', 'data', 0, '>', 'a'",
                 "'access file', 'Table2', 'data', 0, '>', NULL", "'access file', 'Table2', 'data', 0, '<>', 1",
                 "'access file', 'Table2', 'name', 0, '>', 1", "'access file', 'Table2', 'nope', 0, '>', 1",
                 "'access file', 'Nope', 'data', 0, '>', 1", "NULL, NULL, NULL, NULL, NULL, NULL",
                 "'access file', 'Table2', 'data', 0" + ", '>', 1" * 40]:
        with pytest.raises(access.OperationalError):
            cur.execute(f"SELECT ax_key_range_count({args})").fetchall()
    con.close()
