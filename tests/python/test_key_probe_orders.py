"""Probes of an index in every order of keys.

A join looks up one key of an index for each outer row; the outer rows give
the keys in whatever order they come: ascending (a join in the order of the
outer table's key), descending, at random, the same key twice in a row, keys
on either side of each leaf's edge, keys outside every leaf, keys the engine
compares by its own rules (texts, fractions, NULL, numbers past the
column's type), and rows written between two probes. Each answer must be
the engine's: the same statements run in Python's sqlite3 on the same rows.
"""
import os
import random
import sqlite3

import pytest

import access
from conftest import sample_copy

SEED = int(os.environ.get("KEY_PROBE_ORDER_SEED", "20261215"))
# Rows enough for the index of each table to span several leaves (2 KB
# pages), with runs of equal keys crossing leaf edges.
ROWS = 3000
TABLES = ("Table2", "Table2_desc")  # "data" (Long) under an ascending or a descending index


@pytest.fixture
def sides(samples, tmp_path):
    rng = random.Random(SEED)
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    lite = sqlite3.connect(":memory:")
    # Keys 0..ROWS*2 with gaps, runs of a repeated key and NULLs.
    rows = []
    for i in range(ROWS):
        if i % 97 == 0:
            rows.append((f"n{i}", None))
        elif i % 50 < 8:
            rows.append((f"r{i}", 1000 + (i // 50) * 3))
        else:
            rows.append((f"k{i}", 2 * i))
    rng.shuffle(rows)
    for table in TABLES:
        cur.execute(f"DELETE FROM {table}")
        cur.executemany(f"INSERT INTO {table}(name, data) VALUES (?, ?)", rows)
        lite.execute(f"CREATE TABLE {table}(name TEXT, data INTEGER)")
        lite.execute(f"CREATE INDEX {table}_data ON {table}(data)")
        lite.executemany(f"INSERT INTO {table} VALUES (?, ?)", rows)
    con.commit()
    yield cur, lite, rng
    con.close()


def key_orders(rng):
    """Lists of outer keys, by the order they probe in."""
    keys = list(range(0, 2 * ROWS, 7))
    edges = [k for i in range(0, 2 * ROWS, 151) for k in (i - 1, i, i + 1)]
    odd = ["7", "8", 8.0, 8.5, None, -1, 2 ** 40, -(2 ** 40), 2 ** 31, "x", 1000, 1000, 1003]
    mixed = keys[:40] + odd + keys[40:80]
    rng.shuffle(mixed)
    return {
        "ascending": keys,
        "descending": keys[::-1],
        "random": rng.sample(keys, len(keys)),
        "each twice": [k for k in keys[::5] for _ in range(2)],
        "across leaf edges": edges,
        "edges backwards": edges[::-1],
        "outside every key": [-5, -1, 2 * ROWS + 1, 10 ** 9, 0, 2 * ROWS - 2, -5],
        "other kinds among them": mixed,
    }


def literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return f"'{v}'"
    return repr(v)


def probes(table, keys):
    # CROSS JOIN keeps the list outside: its keys probe the table in the
    # list's order.
    values = ", ".join(f"({i}, {literal(k)})" for i, k in enumerate(keys))
    return (f"WITH k(i, v) AS (VALUES {values}) "
            f"SELECT k.i, t.name, t.data FROM k CROSS JOIN {table} t WHERE t.data = k.v")


def same(cur, lite, sql):
    got = sorted(tuple(r) for r in cur.execute(sql).fetchall())
    want = sorted(lite.execute(sql).fetchall())
    assert got == want, sql


@pytest.mark.parametrize("table", TABLES)
def test_probes_in_every_order_find_the_engines_rows(sides, table):
    cur, lite, rng = sides
    for order, keys in key_orders(rng).items():
        same(cur, lite, probes(table, keys))


@pytest.mark.parametrize("table", TABLES)
def test_probes_after_writes_between_them_find_the_rows_as_written(sides, table):
    cur, lite, rng = sides
    keys = list(range(0, 2 * ROWS, 5))
    for step in range(4):
        same(cur, lite, probes(table, keys))
        # Rows of the keys just probed change: some leave, some move to
        # other keys, new ones come (leaves split or empty between probes).
        picked = rng.sample(keys, 60)
        writes = [
            f"DELETE FROM {table} WHERE data IN ({', '.join(map(str, picked[:20]))})",
            f"UPDATE {table} SET data = data + 1 WHERE data IN ({', '.join(map(str, picked[20:40]))})",
        ]
        for w in writes:
            cur.execute(w)
            lite.execute(w)
        extra = [(f"s{step}_{k}_{j}", k) for k in picked[40:] for j in range(30)]
        cur.executemany(f"INSERT INTO {table}(name, data) VALUES (?, ?)", extra)
        lite.executemany(f"INSERT INTO {table} VALUES (?, ?)", extra)
        # A statement that writes the rows its own probes read.
        w = (f"UPDATE {table} SET data = data + 2 WHERE data IN "
             f"(SELECT t.data + 1 FROM {table} t WHERE t.data BETWEEN {step * 500} AND {step * 500 + 300})")
        cur.execute(w)
        lite.execute(w)
        rng.shuffle(keys)
    same(cur, lite, probes(table, keys))
    same(cur, lite, f"SELECT name, data FROM {table}")


def in_lists(rng):
    """IN lists of the index's column: long enough that their keys are
    weighed one by one, in every order, repeats and other kinds among them."""
    keys = rng.sample(range(-10, 2 * ROWS + 10), 120)
    return {
        "ascending": sorted(keys),
        "descending": sorted(keys, reverse=True),
        "random, with repeats": keys + keys[:30],
        "runs of equal keys": [1000 + 3 * i for i in range(60)] + keys[:40],
        "leaf edges": [k for i in range(0, 2 * ROWS, 151) for k in (i - 1, i, i + 1)],
        "with NULL": keys[:60] + [None] + keys[60:],
        "past the type": keys[:60] + [2 ** 31, -(2 ** 31) - 1, 2 ** 40],
        "with fractions": keys[:60] + [8.0, 8.5, 1000.0],
        "with texts": keys[:60] + ["8", "x"],
    }


@pytest.mark.parametrize("table", TABLES)
def test_in_lists_find_the_engines_rows_before_and_after_writes(sides, table):
    cur, lite, rng = sides
    lists = in_lists(rng)
    for step in range(2):
        for name, keys in lists.items():
            same(cur, lite, f"SELECT name, data FROM {table} WHERE data IN ({', '.join(map(literal, keys))})")
        # Rows of listed keys leave and come back under other keys.
        w = f"UPDATE {table} SET data = data + 3 WHERE data IN ({', '.join(map(str, lists['ascending'][::3]))})"
        cur.execute(w)
        lite.execute(w)
