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
from conftest import sample_copy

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


def test_probes_of_the_primary_key_in_every_order_are_the_engines(whole_qty):
    """A join probing the primary key looks for each probe's entry first on
    the leaf the probe before stood on: probes in key order a few entries
    apart, across many leaves, against the order, in jumps, at keys the
    table does not hold and at each leaf's first and last keys must find
    what the engine finds."""
    cur, lite, _ = whole_qty
    head = "SELECT count(*), sum(b.Qty), min(b.ID), max(b.ID) FROM Big a CROSS JOIN Big b WHERE "
    cases = [
        "a.ID <= 3000 AND b.ID = a.ID",
        "a.ID <= 3000 AND b.ID = 3001 - a.ID",
        "a.ID <= 1500 AND b.ID = a.ID * 2",
        "a.ID <= 400 AND b.ID = a.ID * 97",
        "a.ID <= 400 AND b.ID = (a.ID * 7919) % 210000",
        "a.ID <= 400 AND b.ID = a.ID + 199800",
        "a.ID <= 400 AND b.ID = a.ID - 200",
        "a.ID <= 2000 AND b.ID = a.ID / 3",
        "a.ID <= 2000 AND b.ID = a.ID AND b.Qty > 500",
        f"a.ID <= 2000 AND b.ID = a.ID AND b.Qty IN ({', '.join(str(400 + i * 37) for i in range(500))})",
    ]
    for where in cases:
        sql = head + where
        got = [tuple(r) for r in cur.execute(sql).fetchall()]
        assert got == lite.execute(sql).fetchall(), sql


def test_probes_of_the_primary_key_between_writes_and_rollbacks_are_the_engines(samples, tmp_path):
    """A leaf kept from one probe for the next must not outlive a change to
    the index: rows deleted, inserted and given other keys between the
    joins (kept, or rolled back), the same cursor probing again each time,
    must give what the engine gives on the same rows."""
    if not (samples / "bench" / "bench200k_jet4.mdb").is_file():
        pytest.skip("bench200k_jet4.mdb not found")
    path = sample_copy(samples, "bench/bench200k_jet4.mdb", tmp_path)
    con = access.connect(Database=str(path))
    con.autocommit = False
    cur = con.cursor()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE Big(ID INTEGER PRIMARY KEY, Qty INTEGER)")
    lite.executemany("INSERT INTO Big VALUES (?, ?)", cur.execute("SELECT ID, Qty FROM Big WHERE ID <= 4000"))
    lite.commit()
    rng = random.Random(SEED)
    # Each join's probes end on the leaf the next one's begin on, which the
    # writes between them change.
    join = ("SELECT count(*), sum(b.Qty), min(b.ID), max(b.ID) FROM Big a CROSS JOIN Big b "
            "WHERE a.ID BETWEEN :lo AND :hi AND b.ID = a.ID + :d")

    def same(lo, hi, d, why):
        params = {"lo": lo, "hi": hi, "d": d}
        got = [tuple(r) for r in cur.execute(join, params).fetchall()]
        want = lite.execute(join.replace(":lo", "?").replace(":hi", "?").replace(":d", "?"),
                            (lo, hi, d)).fetchall()
        assert got == want, (why, params)

    fresh = 300000
    for turn in range(40):
        at = rng.randrange(100, 3000)
        lo, hi = at - rng.randrange(0, 60), at + rng.randrange(40, 100)
        same(lo, hi, rng.choice([0, 1, -3]), turn)
        # Writes on keys the probes reach: a run of rows deleted, a key
        # moved out of the probes' reach and one moved back into the middle
        # of a leaf, a row inserted there.
        writes = [
            ("DELETE FROM Big WHERE ID BETWEEN ? AND ?", (at, at + rng.randrange(0, 40))),
            ("UPDATE Big SET ID = ? WHERE ID = ?", (fresh + turn, at + 45)),
            ("UPDATE Big SET ID = ? WHERE ID = ?", (at + 1, fresh + turn - 1)),
            ("INSERT INTO Big (ID, Qty) VALUES (?, ?)", (at + 3, turn)),
        ]
        for sql, params in writes:
            try:
                cur.execute(sql, params)
            except access.Error:
                con.rollback()
                lite.rollback()
                break
            lite.execute(sql, params)
            # Probes between the writes, on the same connection.
            same(hi - rng.randrange(0, 20), hi + 60, 0, (turn, sql, params))
        if rng.random() < 0.4:
            con.rollback()
            lite.rollback()
        else:
            con.commit()
            lite.commit()
        same(hi - rng.randrange(0, 20), hi + 60, 0, (turn, "after the end of the transaction"))
    con.close()


def test_lookups_each_a_statement_between_changes_are_the_engines(samples, tmp_path):
    """Lookups of one key, each its own statement on one cursor, go down
    from the root at their first probe and look at the leaf of their own
    last probe at their next: keys far apart and on the same leaf, between
    writes of this connection (kept or rolled back) and of a second one,
    must find what the engine finds on the same rows."""
    if not (samples / "bench" / "bench200k_jet4.mdb").is_file():
        pytest.skip("bench200k_jet4.mdb not found")
    path = sample_copy(samples, "bench/bench200k_jet4.mdb", tmp_path)
    con = access.connect(Database=str(path))
    con.autocommit = False
    cur = con.cursor()
    other = access.connect(Database=str(path))
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE Big(ID INTEGER PRIMARY KEY, Qty INTEGER)")
    lite.executemany("INSERT INTO Big VALUES (?, ?)", cur.execute("SELECT ID, Qty FROM Big WHERE ID <= 6000"))
    lite.commit()
    rng = random.Random(SEED)
    lookup = "SELECT ID, Qty FROM Big WHERE ID = ?"
    # A statement probing twice: its second probe starts on its first's leaf.
    pair = "SELECT b.ID, b.Qty FROM Big a CROSS JOIN Big b WHERE a.ID IN (?, ?) AND b.ID = a.ID + ? ORDER BY 1"

    def same(why, keys=()):
        for k in [*keys, *(rng.choice([rng.randrange(1, 6000), rng.randrange(2000, 2100),
                                        300000 + rng.randrange(0, 4)]) for _ in range(12))]:
            assert cur.execute(lookup, (k,)).fetchall() == lite.execute(lookup, (k,)).fetchall(), (why, k)
        a, d = rng.randrange(1, 5900), rng.choice([0, 1, 40])
        params = (a, a + rng.randrange(1, 60), d)
        assert ([tuple(r) for r in cur.execute(pair, params).fetchall()] ==
                lite.execute(pair, params).fetchall()), (why, params)

    for turn in range(30):
        same(turn)
        at = rng.randrange(2000, 2100)
        writes = [
            ("DELETE FROM Big WHERE ID BETWEEN ? AND ?", (at, at + rng.randrange(0, 5))),
            ("UPDATE Big SET ID = ? WHERE ID = ?", (300000 + turn % 4, at + 7)),
            ("INSERT INTO Big (ID, Qty) VALUES (?, ?)", (at + 2, turn)),
        ]
        for sql, params in writes:
            try:
                cur.execute(sql, params)
            except access.Error:
                con.rollback()
                lite.rollback()
                break
            lite.execute(sql, params)
            same((turn, sql, params))
        if rng.random() < 0.4:
            con.rollback()
            lite.rollback()
        else:
            con.commit()
            lite.commit()
        same((turn, "after the end of the transaction"))
        # A row the second connection moves, seen by this one's next lookups.
        k = rng.randrange(1000, 6000)
        moved = (k, 400000 + turn) if rng.random() < 0.5 else (400000 + turn, 400000 + turn + 1)
        ocur = other.cursor()
        ocur.execute("UPDATE Big SET ID = ? WHERE ID = ?", (moved[1], moved[0]))
        other.commit()
        lite.execute("UPDATE Big SET ID = ? WHERE ID = ?", (moved[1], moved[0]))
        lite.commit()
        same((turn, "after the second connection's change", moved), moved)
    other.close()
    con.close()


def test_lookups_of_every_column_between_changes_read_the_rows_stored(samples, tmp_path):
    """Lookups of whole rows by a named key, each its own statement on one
    cursor (a statement run again reads by what the last run planned: the
    key's place among the row's items, how each column lies in the row),
    between writes of this connection kept or rolled back and of a second
    connection, give the rows as they were stored: every column of every
    kind, read as a new connection reads them."""
    if not (samples / "bench" / "bench200k_jet4.mdb").is_file():
        pytest.skip("bench200k_jet4.mdb not found")
    path = sample_copy(samples, "bench/bench200k_jet4.mdb", tmp_path)
    con = access.connect(Database=str(path))
    con.autocommit = False
    cur = con.cursor()
    other = access.connect(Database=str(path))
    rng = random.Random(SEED)
    lookup = "SELECT * FROM Big WHERE ID = :id"
    keys = sorted(rng.sample(range(1, 200001), 40))

    def stored():
        fresh = access.connect(Database=str(path), ReadOnly=True)
        c = fresh.cursor()
        rows = {k: c.execute(lookup, {"id": k}).fetchall() for k in keys}
        fresh.close()
        return rows

    def same(want, why):
        for k in rng.sample(keys, len(keys)):
            assert cur.execute(lookup, {"id": k}).fetchall() == want[k], (why, k)

    want = stored()
    assert all(len(rows) == 1 for rows in want.values())
    same(want, "at the start")
    for turn in range(12):
        k = rng.choice(keys)
        cur.execute("UPDATE Big SET Name = :n, Price = :p, Flag = :f, Note = :t WHERE ID = :id",
                    {"id": k, "n": f"turn {turn} \u00e9", "p": turn * 0.5, "f": turn % 2 == 0,
                     "t": "x" * (turn * 300)})
        kept = rng.random() < 0.5
        con.commit() if kept else con.rollback()
        if kept:
            want = stored()
        same(want, (turn, "kept" if kept else "rolled back", k))
        k = rng.choice(keys)
        other.cursor().execute("UPDATE Big SET Qty = ?, Created = NULL WHERE ID = ?", (-turn, k))
        other.commit()
        want = stored()
        same(want, (turn, "after the second connection's change", k))
    other.close()
    con.close()


def test_statements_of_other_plans_in_turn_on_one_table_are_the_engines(samples, tmp_path):
    """Statements of different plans on one table, each kept prepared on a
    cursor of its own and run again and again in a random turn: each run's
    cursor starts from the condition items the table's last cursor left,
    of its own plan or another's, with values of other kinds (a text or a
    fraction compared with a whole-number key, NULL), between writes kept
    or rolled back and a second connection's change. Each answer must be
    the engine's on the same rows."""
    if not (samples / "bench" / "bench200k_jet4.mdb").is_file():
        pytest.skip("bench200k_jet4.mdb not found")
    path = sample_copy(samples, "bench/bench200k_jet4.mdb", tmp_path)
    con = access.connect(Database=str(path))
    con.autocommit = False
    other = access.connect(Database=str(path))
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE Big(ID INTEGER PRIMARY KEY, Qty INTEGER, Name TEXT)")
    top = 5000
    lite.executemany("INSERT INTO Big VALUES (?, ?, ?)",
                     con.cursor().execute(f"SELECT ID, Qty, Name FROM Big WHERE ID <= {top}"))
    lite.commit()
    rng = random.Random(SEED)
    names = [r[0] for r in lite.execute("SELECT Name FROM Big WHERE ID % 97 = 1")]
    key = lambda: rng.choice([rng.randrange(1, top), str(rng.randrange(1, top)),
                              rng.randrange(1, top) + rng.choice([0.0, 0.5]), None])
    statements = [
        ("SELECT ID, Qty FROM Big WHERE ID = ?", lambda: (key(),)),
        ("SELECT ID, Name FROM Big WHERE ID = ? AND Qty = ?",
         lambda: (rng.randrange(1, top), rng.choice([rng.randrange(0, 20000), None]))),
        (f"SELECT ID FROM Big WHERE Qty = ? AND ID <= {top} ORDER BY ID",
         lambda: (rng.randrange(0, 20000),)),
        (f"SELECT count(*), min(ID) FROM Big WHERE ID BETWEEN ? AND ? AND ID <= {top}",
         lambda: (lambda a: (a, a + rng.randrange(0, 50)))(rng.randrange(1, top))),
        (f"SELECT ID FROM Big WHERE Name = ? AND ID <= {top}",
         lambda: (rng.choice([rng.choice(names), "x"]),)),
        ("SELECT ID, Qty FROM Big WHERE ID IN (?, ?, ?) ORDER BY ID",
         lambda: (key(), key(), key())),
    ]
    cursors = [con.cursor() for _ in statements]

    def same(why):
        for _ in range(30):
            i = rng.randrange(len(statements))
            sql, make = statements[i]
            params = make()
            got = [tuple(r) for r in cursors[i].execute(sql, params).fetchall()]
            assert got == lite.execute(sql, params).fetchall(), (why, sql, params)

    for turn in range(20):
        same(turn)
        at = rng.randrange(1, top - 10)
        cur = con.cursor()
        cur.execute("UPDATE Big SET Qty = ? WHERE ID = ?", (turn, at))
        lite.execute("UPDATE Big SET Qty = ? WHERE ID = ?", (turn, at))
        cur.execute("DELETE FROM Big WHERE ID = ?", (at + 1,))
        lite.execute("DELETE FROM Big WHERE ID = ?", (at + 1,))
        same((turn, "in the transaction"))
        if rng.random() < 0.4:
            con.rollback()
            lite.rollback()
        else:
            con.commit()
            lite.commit()
        same((turn, "after the end of the transaction"))
        k = rng.randrange(1, top)
        other.cursor().execute("UPDATE Big SET Qty = ? WHERE ID = ?", (-turn, k))
        other.commit()
        lite.execute("UPDATE Big SET Qty = ? WHERE ID = ?", (-turn, k))
        lite.commit()
        same((turn, "after the second connection's change"))
    other.close()
    con.close()
