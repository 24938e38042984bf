"""IN lists and key probes of a non-unique index whose keys lie near each
other: a key after the first is sought on the leaf the walk of the key
before ended on. A run of one key long enough to cross several leaves,
dense keys on both sides of it and of every leaf edge, must give every row
of each key, none twice and none of a neighbour: the answers are the
engine's, checked against Python's sqlite3 on the same rows, with rows
written and rolled back between the statements, on a Jet3, a Jet4 and an
ACE file.
"""
import os
import random
import sqlite3

import pytest

import access
from conftest import sample_copy

SEED = int(os.environ.get("KEY_LIST_SEED", "20261217"))
ROWS = 3000
# One key holds this many rows: its run crosses several leaves.
RUN_KEY, RUN = 2001, 1500
# The file, and its table whose Long column leads an index that is not
# unique, beside a text column: Table2 (name, data) of the Jet3 sample; Big
# (Name, Qty, its key ID given) of the Jet4 and ACE bench files, emptied.
FILES = {
    "jet3": ("V1997/testIndexCodesV1997.mdb", "Table2", "name", "data", False),
    "jet4": ("bench/bench200k_jet4.mdb", "Big", "Name", "Qty", True),
    "ace": ("bench/bench200k_ace14.accdb", "Big", "Name", "Qty", True),
}


@pytest.fixture(params=list(FILES))
def sides(samples, tmp_path, request):
    relative, table, name, key, with_id = FILES[request.param]
    if not (samples / relative).is_file():
        pytest.skip(f"{relative} not found")
    rng = random.Random(SEED)
    path = sample_copy(samples, relative, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    lite = sqlite3.connect(":memory:")
    rows = [(f"k{i}", 2 * i if i % 41 else None) for i in range(ROWS)]
    rows += [(f"r{j}", RUN_KEY) for j in range(RUN)]
    # Short runs of neighbouring keys just past the long one.
    rows += [(f"s{k}_{j}", k) for k in range(RUN_KEY + 1, RUN_KEY + 9) for j in range(3)]
    rng.shuffle(rows)
    cur.execute(f"DELETE FROM {table}")
    if with_id:
        cur.executemany(f"INSERT INTO {table}(ID, {name}, {key}) VALUES (?, ?, ?)",
                        [(i + 1, n, d) for i, (n, d) in enumerate(rows)])
    else:
        cur.executemany(f"INSERT INTO {table}({name}, {key}) VALUES (?, ?)", rows)
    con.commit()
    # The statements name Table2(name, data) and are written for each file.
    lite.execute("CREATE TABLE Table2(name TEXT, data INTEGER)")
    lite.execute("CREATE INDEX Table2_data ON Table2(data)")
    lite.executemany("INSERT INTO Table2 VALUES (?, ?)", rows)
    keys = sorted({d for _, d in rows if d is not None})

    def ours(sql):
        return sql.replace("Table2", table).replace("name", name).replace("data", key)

    yield con, cur, lite, rng, keys, ours
    con.close()


def same(cur, lite, ours, sql):
    got = sorted(tuple(r) for r in cur.execute(ours(sql)).fetchall())
    want = sorted(lite.execute(sql).fetchall())
    assert got == want, sql


def lists(rng, keys):
    """Lists of near keys, by what their walks meet."""
    around_run = list(range(RUN_KEY - 6, RUN_KEY + 12))
    # Every key of the index in order, in slices: each slice's keys follow
    # each other on the leaves, across every leaf edge.
    slices = [keys[i:i + 90] for i in range(0, len(keys), 90)]
    return {
        "around the long run": around_run,
        "the run and the keys after it": [RUN_KEY, RUN_KEY + 1, RUN_KEY + 2, RUN_KEY + 8],
        "missing keys between present ones": list(range(RUN_KEY - 40, RUN_KEY + 40, 3)),
        "dense, with repeats": sorted(rng.sample(keys[:400], 80) * 2),
        "random order": rng.sample(around_run + keys[500:560], 78),
        **{f"slice {n}": s for n, s in enumerate(slices)},
    }


def statements(rng, keys):
    for name, ks in lists(rng, keys).items():
        body = ", ".join(map(str, ks))
        yield f"SELECT name, data FROM Table2 WHERE data IN ({body})"
        # The engine hands a list of this length over key by key, in order.
        yield f"SELECT count(*), sum(data), min(name), max(name) FROM Table2 WHERE data IN ({body})"
        values = ", ".join(f"({k})" for k in ks)
        yield (f"WITH k(v) AS (VALUES {values}) "
               f"SELECT k.v, t.name FROM k CROSS JOIN Table2 t WHERE t.data = k.v")
    yield f"SELECT name FROM Table2 WHERE data BETWEEN {RUN_KEY - 1} AND {RUN_KEY + 1}"


def test_near_keys_find_every_row_of_each(sides):
    _, cur, lite, rng, keys, ours = sides
    for sql in statements(rng, keys):
        same(cur, lite, ours, sql)


def test_near_keys_after_writes_and_rollbacks(sides):
    con, cur, lite, rng, keys, ours = sides
    con.autocommit = False
    for step in range(3):
        # Rows leave the long run and its neighbours, rows come to them
        # (leaves split or empty), and a rolled-back write changes the
        # leaves and puts them back.
        gone = rng.sample(keys[:300], 20)
        writes = [
            f"DELETE FROM Table2 WHERE data IN ({', '.join(map(str, gone))})",
            f"DELETE FROM Table2 WHERE data = {RUN_KEY} AND name < 'r{step + 2}'",
            f"UPDATE Table2 SET data = data + 1 WHERE data = {RUN_KEY + 2 + step}",
        ]
        for w in writes:
            cur.execute(ours(w))
            lite.execute(w)
        extra = [(f"w{step}_{j}", RUN_KEY - 1 + step) for j in range(400)]
        cur.executemany(ours("INSERT INTO Table2(name, data) VALUES (?, ?)"), extra)
        lite.executemany("INSERT INTO Table2 VALUES (?, ?)", extra)
        con.commit()
        for sql in statements(rng, keys):
            same(cur, lite, ours, sql)
        cur.executemany(ours("INSERT INTO Table2(name, data) VALUES (?, ?)"),
                        [(f"x{j}", RUN_KEY) for j in range(300)])
        cur.execute(ours(f"DELETE FROM Table2 WHERE data BETWEEN {RUN_KEY + 1} AND {RUN_KEY + 4}"))
        for sql in statements(rng, keys):
            if "WITH" not in sql:
                continue
            cur.execute(ours(sql)).fetchall()
        con.rollback()
        for sql in statements(rng, keys):
            same(cur, lite, ours, sql)


# IN lists of texts on a text column an index leads are taken whole: the
# walk seeks each text's range in turn, a range after the first on the leaf
# the walk of the one before ended on. The file, its table, the indexed
# text column and another text column.
TEXT_FILES = {
    "jet3": ("V1997/testIndexCodesV1997.mdb", "Table12", "data1", "name"),
    "jet4": ("V2000/testV2000.mdb", "Table1", "B", "A"),
    "ace": ("V2010/testV2010.accdb", "Table1", "B", "A"),
}


@pytest.fixture(params=list(TEXT_FILES))
def text_sides(samples, tmp_path, request):
    relative, table, key, other = TEXT_FILES[request.param]
    if not (samples / relative).is_file():
        pytest.skip(f"{relative} not found")
    rng = random.Random(SEED)
    path = sample_copy(samples, relative, tmp_path)
    con = access.connect(Database=str(path))
    con.autocommit = False
    cur = con.cursor()
    # Texts in one case: the module's texts compare without case.
    rows = [(f"t{i:05d}", f"a{i}") for i in range(0, 2 * ROWS, 2)]
    rows += [("t02001", f"r{j}") for j in range(RUN)]
    rows += [(f"t{k:05d}", f"s{k}_{j}") for k in range(2002, 2010) for j in range(3)]
    rng.shuffle(rows)
    cur.execute(f"DELETE FROM {table}")
    cur.executemany(f"INSERT INTO {table}({key}, {other}) VALUES (?, ?)", rows)
    con.commit()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE T(k TEXT COLLATE NOCASE, o TEXT COLLATE NOCASE)")
    lite.execute("CREATE INDEX T_k ON T(k)")
    lite.executemany("INSERT INTO T VALUES (?, ?)", rows)
    keys = sorted({k for k, _ in rows})

    def ours(sql):
        return sql.replace(" T ", f" {table} ").replace("k", key).replace(" o", f" {other}")

    yield con, cur, lite, rng, keys, ours
    con.close()


def text_statements(rng, keys):
    near = [f"t{k:05d}" for k in range(1994, 2012)]
    slices = [keys[i:i + 60] for i in range(0, len(keys), 60)]
    for ks in [near, sorted(rng.sample(keys, 50)), *slices]:
        body = ", ".join(f"'{k}'" for k in ks)
        yield f"SELECT k, o FROM T WHERE k IN ({body})"


def test_text_lists_find_every_row_of_each_text(text_sides):
    con, cur, lite, rng, keys, ours = text_sides
    for sql in text_statements(rng, keys):
        same(cur, lite, ours, sql)
    # Rows written, seen, and rolled back between the lists.
    cur.executemany(ours("INSERT INTO T (k, o) VALUES (?, ?)"), [("t02001", f"x{j}") for j in range(300)])
    cur.execute(ours("DELETE FROM T WHERE k BETWEEN 't02002' AND 't02005'"))
    con.rollback()
    for sql in text_statements(rng, keys):
        same(cur, lite, ours, sql)
