"""Rows reached through an index walk read as the engine's copy of them
reads, whatever became of them since they were written: rows moved to
another page by an update that made them longer, rows deleted, NULL keys,
texts in mixed case and with accented letters; each query runs twice on one
connection, the second time over the pages the first one read."""
import os
import random
import sqlite3
import subprocess
import sys

import pytest

import access
from conftest import sample_copy

SEED = int(os.environ.get("SQLVT_SEED", "20261215"))
WORDS = ["abc", "ABd", "aBc-x", "abé", "Abê", "ab", "k50", "K5", "k500", "k5é", "zz", "Émile", "émi"]


def fill(cur, rng, rows):
    """rows rows in Table2 (name, data: an index on data) and Table12 (name,
    data1, data2: an index on (data1, data2)); then a seventh of them made
    longer than their page has room for, and an eleventh deleted."""
    t2, t12 = [], []
    for i in range(rows):
        data = None if rng.random() < 0.1 else rng.randint(-50, 400)
        t2.append((f"n{i}", data))
        text = None if rng.random() < 0.1 else rng.choice(WORDS) + rng.choice(["", str(rng.randint(0, 99))])
        t12.append((f"r{i}", text, i))
    for table, columns, values in (("Table2", "name, data", t2), ("Table12", "name, data1, data2", t12)):
        cur.execute(f"DELETE FROM {table}")
        cur.executemany(f"INSERT INTO {table} ({columns}) VALUES ({', '.join('?' * len(values[0]))})", values)
    longer = [i for i in range(rows) if i % 7 == 3]
    gone = [i for i in range(rows) if i % 11 == 5]
    return t2, t12, longer, gone


def change(con, rows_of, longer, gone):
    """The same changes on both sides: a long name for the rows in longer,
    the rows in gone deleted."""
    cur = con.cursor()
    for table, key in (("Table2", "name"), ("Table12", "name")):
        for i in longer:
            cur.execute(f"UPDATE {table} SET {key} = ? WHERE {key} = ?",
                        (f"{'a long name that no longer fits its place':<45}{i}", rows_of(table, i)))
        for i in gone:
            cur.execute(f"DELETE FROM {table} WHERE {key} = ?", (rows_of(table, i),))
    con.commit()


def queries(rng):
    out = []
    for _ in range(12):
        a = rng.randint(-60, 410)
        b = a + rng.choice([0, 1, 5, 40, 200])
        out.append(f"SELECT name, data FROM Table2 WHERE data BETWEEN {a} AND {b}")
        out.append(f"SELECT count(*), sum(data), max(name) FROM Table2 WHERE data >= {a} AND data < {b}")
        out.append(f"SELECT name FROM Table2 WHERE data IN ({a}, {b}, {a + 3}, NULL)")
    out.append("SELECT name, data FROM Table2 WHERE data IS NULL")
    for prefix in ["ab", "AB", "abc", "ABé", "abé", "k5", "K50", "é", "Émi", "z", "q", "a%b", "ab_"]:
        out.append(f"SELECT name, data1, data2 FROM Table12 WHERE data1 LIKE '{prefix}%'")
        out.append(f"SELECT count(*), sum(data2) FROM Table12 WHERE data1 LIKE '{prefix}%'")
    out.append("SELECT name, data2 FROM Table12 WHERE data1 IS NULL")
    for word in rng.sample(WORDS, 5):
        out.append(f"SELECT name, data2 FROM Table12 WHERE data1 = '{word}' AND data2 > {rng.randint(0, 300)}")
    return out


@pytest.mark.parametrize("rows", [300, 1500])
def test_index_walks_over_moved_and_deleted_rows_agree_with_sqlite(samples, tmp_path, rows):
    rng = random.Random(f"{SEED}-{rows}")
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    lite = sqlite3.connect(":memory:")
    # The engine compares texts with no regard to the case of letters: the
    # copy's text columns do as well.
    lite.execute("CREATE TABLE Table2(name TEXT COLLATE NOCASE, data INTEGER)")
    lite.execute("CREATE TABLE Table12(name TEXT COLLATE NOCASE, data1 TEXT COLLATE NOCASE, data2 INTEGER)")
    with access.connect(Database=str(path)) as con:
        t2, t12, longer, gone = fill(con.cursor(), rng, rows)
        con.commit()
        lite.executemany("INSERT INTO Table2 VALUES (?, ?)", t2)
        lite.executemany("INSERT INTO Table12 VALUES (?, ?, ?)", t12)
        names = {"Table2": [r[0] for r in t2], "Table12": [r[0] for r in t12]}
        for c in (con, lite):
            change(c, lambda table, i: names[table][i], longer, gone)
        moved = con.cursor().execute("SELECT count(*) FROM Table2 WHERE name LIKE 'a long name%'").fetchall()
        # (A row renamed first keeps its row under its new name.)
        assert moved == [(len(longer),)]
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        for sql in queries(rng):
            want = sorted(lite.execute(sql).fetchall(), key=repr)
            for _ in range(2):
                got = sorted((tuple(r) for r in cur.execute(sql).fetchall()), key=repr)
                assert got == want, sql


CHANGES = [
    # Rows made longer than their place (moved within or off their page),
    # rows deleted and rows added between the ones walked.
    "UPDATE Table1 SET A = substr(A, 1, 8) || '-{n}-' || substr('{pad}', 1, 28 + {n} % 10) "
    "WHERE B LIKE 'k5%' AND "
    "(length(A) + {n}) % 3 = 0",
    "DELETE FROM Table1 WHERE B LIKE 'k50%' AND (length(A) + {n}) % 4 = 1",
    "INSERT INTO Table1 (A, B) VALUES ('n{n}a', 'k50{n}'), ('n{n}b', 'K5{n}'), ('n{n}c', 'k49')",
    "UPDATE Table1 SET B = 'k5' || B WHERE B LIKE 'k4%' AND (length(A) + {n}) % 5 = 2",
]

WRITER = r"""
import sys
import access
with access.connect(Database=sys.argv[1]) as con:
    con.cursor().execute(sys.argv[2])
    con.commit()
"""


@pytest.mark.parametrize("rel", ["V2000/testV2000.mdb", "V2010/testV2010.accdb"])
@pytest.mark.parametrize("writer", ["same connection", "another connection", "another process"])
def test_a_prefix_walk_sees_every_change_of_the_pages_it_read_before(samples, tmp_path, rel, writer):
    # The reader walks the rows of a LIKE prefix through the index, reading
    # them where they lie on its cached pages; between its walks the pages
    # change under it: each walk gives the rows as they are now.
    path = str(sample_copy(samples, rel, tmp_path))
    rows = [(f"r{i}", f"k{i % 97}") for i in range(3000)]
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE Table1(A TEXT COLLATE NOCASE, B TEXT COLLATE NOCASE)")
    lite.executemany("INSERT INTO Table1 VALUES (?, ?)", rows)
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        cur.executemany("INSERT INTO Table1 (A, B) VALUES (?, ?)", rows)
        con.commit()
    reader = access.connect(Database=path)
    other = access.connect(Database=path) if writer == "another connection" else None
    queries = ["SELECT A, B FROM Table1 WHERE B LIKE 'k5%'", "SELECT count(*) FROM Table1 WHERE B LIKE 'k50%'"]
    try:
        cur = reader.cursor()
        for n in range(12):
            for sql in queries:
                want = sorted(lite.execute(sql).fetchall())
                for _ in range(2):
                    assert sorted(tuple(r) for r in cur.execute(sql).fetchall()) == want, (n, sql)
            change = CHANGES[n % len(CHANGES)].format(n=n, pad="x" * 80)
            lite.execute(change)
            if writer == "same connection":
                # Left uncommitted: the walks read the changed pages.
                cur.execute(change)
            elif writer == "another connection":
                other.cursor().execute(change)
                other.commit()
            else:
                env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
                subprocess.run([sys.executable, "-c", WRITER, path, change], env=env, check=True,
                               timeout=60)
    finally:
        reader.close()
        if other:
            other.close()


@pytest.mark.parametrize("write", [
    "UPDATE Table2 SET name = 'a name made longer than it was, ' || name WHERE {data} BETWEEN 80 AND 280",
    "DELETE FROM Table2 WHERE {data} BETWEEN 80 AND 280",
    "INSERT INTO Table12 (name, data1, data2) SELECT name, 'c' || name, data FROM Table2 "
    "WHERE {data} BETWEEN 80 AND 280",
])
def test_a_write_over_a_wide_key_range_stores_what_a_scan_would(samples, tmp_path, write):
    """A small table's pages all fit in the page cache, where a statement
    that only reads walks a range of half its keys through the index; a
    write over that range takes its rows in storage order, as before, and
    stores the bytes a write read by a scan ("+data", which no index
    serves) stores."""
    rng = random.Random(f"{SEED}-wide")
    first = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path, "first.mdb")
    with access.connect(Database=str(first)) as con:
        fill(con.cursor(), rng, 3000)
        con.commit()
    second = tmp_path / "second.mdb"
    second.write_bytes(first.read_bytes())
    for path, data in ((first, "data"), (second, "+data")):
        with access.connect(Database=str(path)) as con:
            con.cursor().execute(write.format(data=data))
            con.commit()
    assert first.read_bytes() == second.read_bytes()


# Two-column indexes of a text (data1) and a Long Integer (data2): in every
# direction on a Jet3 file, and on Jet4 and ACE files one that leaves out
# rows whose key columns are all NULL and a unique one.
TAIL_TABLES = [("V1997/testIndexCodesV1997.mdb", table, "name", False)
               for table in ("Table12", "Table12_asc_desc", "Table12_desc_asc", "Table12_desc_desc")]
TAIL_TABLES += [(rel, table, "row", unique)
                for rel in ("V2000/testIndexPropertiesV2000.mdb", "V2010/testIndexPropertiesV2010.accdb")
                for table, unique in (("TableIgnoreNulls2", False), ("TableUnique2_temp", True))]
TAIL_WORDS = ["k1", "K1", "k10", "abc", "ABC", "é", "É", "zz"]


def tail_queries(rng, table, key, stored):
    """Equalities (and an IN list) on data1 beside a range on data2: bounds
    at stored values, one on either side of them, between them, and past
    the column's range."""
    out = []
    ops = [">", ">=", "<", "<=", "="]
    for _ in range(40):
        v = rng.choice(stored)
        bound = rng.choice([v, v - 1, v + 1, f"{v}.5", f"{v - 1}.5", -2147483648, 2147483647,
                            -2147483649, 2147483648, -0.0])
        lead = rng.choice([f"data1 = '{rng.choice(TAIL_WORDS)}'",
                           f"data1 IN ('{rng.choice(TAIL_WORDS)}', '{rng.choice(TAIL_WORDS)}')"])
        op = rng.choice(ops)
        out.append(f"SELECT {key}, data1, data2 FROM {table} WHERE {lead} AND data2 {op} {bound}")
        hi = rng.choice(stored)
        out.append(f"SELECT count(*), sum(data2) FROM {table} WHERE {lead} AND data2 BETWEEN {bound} AND {hi}")
        out.append(f"SELECT {key} FROM {table} WHERE {lead} AND data2 > {bound} AND data2 < {hi} "
                   f"AND data2 <> {v}")
    return out


@pytest.mark.parametrize("rel,table,key,unique", TAIL_TABLES)
def test_a_range_on_an_index_s_last_column_agrees_with_sqlite(samples, tmp_path, rel, table, key, unique):
    """The rows whose data2 a range leaves out are passed over by the key of
    their index entry: every answer is the engine's, through writes by such
    conditions and their rollbacks."""
    rng = random.Random(f"{SEED}-{table}-{rel}")
    path = sample_copy(samples, rel, tmp_path)
    lite = sqlite3.connect(":memory:")
    lite.execute(f"CREATE TABLE {table}({key} TEXT COLLATE NOCASE, data1 TEXT COLLATE NOCASE, data2 INTEGER)")
    rows = []
    values = rng.sample(range(-2000, 2000), 700)
    for i in range(700):
        data1 = None if rng.random() < 0.05 else rng.choice(TAIL_WORDS)
        data2 = values[i] if unique else rng.choice([None, -2147483648, 2147483647] + values[:60])
        rows.append((f"r{i}", data1, data2))
    stored = [r[2] for r in rows if r[2] is not None]
    lite.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)", rows)

    def agree(cur, sqls):
        for sql in sqls:
            want = sorted(lite.execute(sql).fetchall(), key=repr)
            got = sorted((tuple(r) for r in cur.execute(sql).fetchall()), key=repr)
            assert got == want, sql

    whole = f"SELECT {key}, data1, data2 FROM {table}"
    with access.connect(Database=str(path), Autocommit=False) as con:
        cur = con.cursor()
        cur.execute(f"DELETE FROM {table}")
        cur.executemany(f"INSERT INTO {table} ({key}, data1, data2) VALUES (?, ?, ?)", rows)
        con.commit()
        agree(cur, tail_queries(rng, table, key, stored))
        for step in range(6):
            word, v = rng.choice(TAIL_WORDS), rng.choice(stored)
            write = rng.choice([
                f"UPDATE {table} SET data2 = data2 + 5000 WHERE data1 = '{word}' AND data2 > {v} "
                f"AND data2 < 1000000",
                f"UPDATE {table} SET data1 = data1 || 'x' WHERE data1 = '{word}' AND data2 <= {v}",
                f"DELETE FROM {table} WHERE data1 = '{word}' AND data2 < {v}",
                f"DELETE FROM {table} WHERE data1 IN ('{word}', 'zz') AND data2 >= {v}"])
            cur.execute(write)
            lite.execute(write)
            agree(cur, [whole] + tail_queries(rng, table, key, stored)[:30])
            if step % 2:
                con.rollback()
                lite.rollback()
                agree(cur, [whole])
            else:
                con.commit()
                lite.commit()
    with access.connect(Database=str(path), ReadOnly=True) as con:
        agree(con.cursor(), [whole] + tail_queries(rng, table, key, stored))
