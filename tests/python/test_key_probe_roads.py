"""Probes of a unique whole-number key beside other conditions.

A join that looks up each outer row's key in a unique index of the inner
table, with other conditions on the inner rows (on an indexed column, on
the key itself, IN lists), takes the key's one entry again for each probe
of the same shape of plan. Its answers must be the engine's: the same
statements, their shapes interleaved on one connection, seeded, run in
Python's sqlite3 on the same rows.
"""
import os
import random
import sqlite3

import pytest

import access

SEED = int(os.environ.get("KEY_PROBE_SEED", "20261215"))
# Outer rows of each join: the statements only ever reach rows of these keys.
OUTER = 400


@pytest.fixture(scope="module")
def sides(samples):
    path = samples / "bench" / "bench200k_jet4.mdb"
    if not path.is_file():
        pytest.skip("bench200k_jet4.mdb not found")
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    rows = cur.execute(f"SELECT ID, Qty, Flag FROM Big WHERE ID <= {OUTER + 50}").fetchall()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE Big(ID INTEGER PRIMARY KEY, Qty INTEGER, Flag INTEGER)")
    lite.execute("CREATE INDEX QtyIdx ON Big(Qty)")
    lite.executemany("INSERT INTO Big VALUES (?, ?, ?)", [(i, q, int(f)) for i, q, f in rows])
    yield cur, lite, [r[1] for r in rows]
    con.close()


def shapes(qtys, rng):
    """Joins probing b.ID with other conditions on b, as (sql, params)."""
    q = rng.choice(qtys)
    lo, hi = sorted(rng.sample(qtys, 2))
    some = ", ".join(str(rng.choice(qtys)) for _ in range(5))
    head = f"SELECT count(*), sum(b.Qty), min(b.ID) FROM Big a CROSS JOIN Big b WHERE a.ID <= {OUTER} AND "
    return [
        (head + f"b.Qty = {q} AND b.ID = a.ID", {}),
        (head + f"b.ID = a.ID AND b.Qty = {q}", {}),
        (head + f"b.ID = a.ID AND b.Qty BETWEEN {lo} AND {hi}", {}),
        (head + f"b.ID = a.ID AND b.Qty > {hi}", {}),
        (head + "b.ID = a.ID", {}),
        (head + f"b.ID = a.ID + 3 AND b.Qty < {hi}", {}),
        (head + f"b.ID = a.ID AND b.ID > {OUTER // 2}", {}),
        (head + f"b.ID = a.ID AND b.ID = {OUTER // 3}", {}),
        (head + f"b.ID = a.ID AND b.Qty IN ({some})", {}),
        (head + "b.ID = a.ID + 0.5", {}),
        (head + "b.ID = a.ID - 1000000", {}),
        (head + "b.ID = a.ID * 4294967296", {}),
        (head + f"b.ID = a.ID AND b.Qty = :v", {"v": q}),
        (head + "b.ID = a.ID AND b.Qty = :v", {"v": None}),
        (head + "b.Flag = 1 AND b.ID = a.ID AND b.Qty >= :v", {"v": lo}),
        (head + "b.ID = :k AND b.Qty <> a.Qty", {"k": OUTER // 4}),
    ]


def test_probes_of_a_unique_key_beside_other_conditions_are_the_engines(sides):
    cur, lite, qtys = sides
    rng = random.Random(SEED)
    cases = shapes(qtys, rng) * 2
    # Shapes follow one another in every order: each plan finds the road
    # the one before it kept.
    rng.shuffle(cases)
    for sql, params in cases:
        got = [tuple(r) for r in cur.execute(sql, params).fetchall()]
        want = lite.execute(sql.replace(":v", "?").replace(":k", "?"), tuple(params.values())).fetchall()
        assert got == want, (sql, params)


@pytest.fixture(scope="module")
def whole_qty(samples):
    """Every row's ID and Qty, beside an SQLite copy indexed the same way."""
    path = samples / "bench" / "bench200k_jet4.mdb"
    if not path.is_file():
        pytest.skip("bench200k_jet4.mdb not found")
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    rows = cur.execute("SELECT ID, Qty FROM Big").fetchall()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE Big(ID INTEGER PRIMARY KEY, Qty INTEGER)")
    lite.execute("CREATE INDEX QtyIdx ON Big(Qty)")
    lite.executemany("INSERT INTO Big VALUES (?, ?)", [tuple(r) for r in rows])
    yield cur, lite, [r[1] for r in rows if r[1] is not None]
    con.close()


def test_probes_of_a_key_that_is_not_unique_are_the_engines(whole_qty):
    """A join probing the Qty index (not unique) with each outer row's
    value takes that index's key again for each probe of the same shape:
    whole numbers inside and outside the column's type, negative ones,
    fractions, NULLs, repeated values, and plans of the same shape whose
    other condition another index serves, interleaved."""
    cur, lite, qtys = whole_qty
    rng = random.Random(SEED)
    head = "SELECT count(*), sum(b.ID), min(b.ID), max(b.Qty) FROM Big a CROSS JOIN Big b WHERE "
    outer = f"a.ID <= {OUTER} AND "
    q = rng.choice(qtys)
    cases = [
        (head + outer + "b.Qty = a.Qty", {}),
        (head + outer + "b.Qty = a.Qty + 1", {}),
        (head + outer + "b.Qty = a.ID", {}),
        (head + outer + "b.Qty = a.ID - 1000", {}),
        (head + outer + "b.Qty = a.ID * 4294967296", {}),
        (head + outer + "b.Qty = a.ID * 65536", {}),
        (head + outer + "b.Qty = a.Qty + 0.5", {}),
        (head + outer + "b.Qty = a.ID % 7", {}),
        (head + outer + "b.Qty = a.Qty AND b.ID > a.ID", {}),
        (head + outer + "b.Qty = a.Qty AND b.ID < 1000", {}),
        (head + outer + "b.Qty = a.Qty AND b.ID >= 199000", {}),
        (head + "a.ID <= 50 AND b.Qty = :v", {"v": q}),
        (head + "a.ID <= 50 AND b.Qty = :v", {"v": None}),
        (head + "a.ID <= 50 AND b.Qty = :v", {"v": -q}),
        (head + "a.ID <= 50 AND b.Qty = :v", {"v": 2 ** 31}),
        (head + "a.ID <= 50 AND b.Qty = :v", {"v": -(2 ** 31)}),
    ] * 2
    rng.shuffle(cases)
    for sql, params in cases:
        got = [tuple(r) for r in cur.execute(sql, params).fetchall()]
        want = lite.execute(sql.replace(":v", "?"), tuple(params.values())).fetchall()
        assert got == want, (sql, params)
