"""A table probed again and again by one plan within a statement.

The inner table of a join is filtered once per outer row by the same plan:
the values of the filter change from row to row, their kinds too (a whole
number, its text, a double, a fraction, NULL, a blob, a number out of the
column's range), and the plan may use one condition or two, beside a
condition it leaves to the engine. Each probe must find the rows the
engine's own comparison accepts, whatever the probe before it held. Python's
sqlite3 runs the same statements on a copy of the rows, between writes and
rollbacks of both.

indexTest's Table2 has a Long Integer primary key "id" (rows 0 to 3) and, over
the same column, a second index that is not unique.
"""
import sqlite3

import pytest

import access
from conftest import sample_copy

FILES = ["V2000/indexTestV2000.mdb", "V2010/indexTestV2010.accdb"]
# The outer rows: a number n (their order) and the key k each probe names.
KEYS = [3, "3", 3.0, 2.5, None, b"\x03", 1, " 1 ", "1.0", -0.0, 2**31 + 3, 1e20, "x", 2, 2, 0]
OUTER = "WITH v(n, k) AS (VALUES " + ", ".join(f"({n}, ?)" for n in range(len(KEYS))) + ") "
STATEMENTS = [
    OUTER + "SELECT v.n, t.id, t.data FROM v CROSS JOIN Table2 t WHERE t.id = v.k ORDER BY v.n",
    # Two conditions of the plan, each with its own value per probe.
    OUTER + "SELECT v.n, t.id FROM v CROSS JOIN Table2 t WHERE t.id = v.k AND t.data = "
    "(SELECT data FROM Table2 WHERE id = v.n % 4) ORDER BY v.n",
    # A condition the engine checks beside the key the plan takes.
    OUTER + "SELECT v.n, t.id FROM v CROSS JOIN Table2 t WHERE t.id = v.k AND t.data LIKE '%x%' "
    "ORDER BY v.n",
    OUTER + "SELECT v.n, (SELECT data FROM Table2 t WHERE t.id = v.k) FROM v ORDER BY v.n",
    OUTER + "SELECT v.n, t.id FROM v CROSS JOIN Table2 t WHERE t.id >= v.k AND t.id < v.k + 2 "
    "ORDER BY v.n, t.id",
]
WRITES = [
    "UPDATE Table2 SET data = data || 'x' WHERE id = 2",
    "DELETE FROM Table2 WHERE id = 1",
    "INSERT INTO Table2(id, data) VALUES (1, 'one x')",
    "UPDATE Table2 SET data = 'y' WHERE id IN (0, 3)",
]


def answers(cur, sql):
    return [tuple(r) for r in cur.execute(sql, KEYS).fetchall()]


@pytest.mark.parametrize("rel", FILES)
def test_each_probe_of_a_plan_finds_the_engines_rows(samples, tmp_path, rel):
    path = str(sample_copy(samples, rel, tmp_path))
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    mirror = sqlite3.connect(":memory:", isolation_level=None)
    mirror.execute("CREATE TABLE Table2(id INT PRIMARY KEY NOT NULL, data TEXT)")
    mirror.executemany("INSERT INTO Table2 VALUES (?, ?)",
                       cur.execute("SELECT id, data FROM Table2").fetchall())
    mirror.execute("BEGIN")
    lite = mirror.cursor()

    def agree(when):
        for sql in STATEMENTS:
            assert answers(cur, sql) == answers(lite, sql), (when, sql)

    agree("at the start")
    for write in WRITES:
        # A write kept, then one rolled back to a savepoint: the probes after
        # each find the rows as they stand.
        for target in (cur, lite):
            target.execute(write)
        agree(write)
        for target in (cur, lite):
            target.execute("SAVEPOINT s")
            target.execute("UPDATE Table2 SET data = 'z', id = id + 10 WHERE id = 3")
        agree("inside the savepoint after " + write)
        for target in (cur, lite):
            target.execute("ROLLBACK TO s")
            target.execute("RELEASE s")
        agree("rolled back after " + write)
    con.rollback()
    mirror.execute("ROLLBACK")
    agree("after the rollback")
    con.close()


def test_probes_over_many_leaves_find_the_engines_rows(samples, tmp_path):
    """A join probing the key of a table of many index leaves: the outer
    keys in order, in reverse and at random, with misses, values of other
    kinds and NULLs among them, each probe after the first set up as the
    one before it; between statements rows are added and removed (leaves
    split and emptied) and rolled back."""
    import random

    rng = random.Random(20261217)
    path = str(sample_copy(samples, "V2000/indexTestV2000.mdb", tmp_path))
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    mirror = sqlite3.connect(":memory:", isolation_level=None)
    mirror.execute("CREATE TABLE Table2(id INT PRIMARY KEY NOT NULL, data TEXT)")
    rows = [(10 + 3 * i, f"d{i % 40}") for i in range(3000)]
    cur.executemany("INSERT INTO Table2(id, data) VALUES (?, ?)", rows)
    con.commit()
    mirror.executemany("INSERT INTO Table2 VALUES (?, ?)",
                       cur.execute("SELECT id, data FROM Table2").fetchall())
    mirror.execute("BEGIN")
    lite = mirror.cursor()
    ids = [r[0] for r in rows]

    def outer_keys():
        keys = sorted(rng.sample(ids, 300) + [rng.randrange(0, 9100) for _ in range(100)])
        odd = [None, "31", 31.0, 31.5, 2**31 + 10, -1, b"\x1f", "x"]
        yield keys
        yield keys[::-1]
        mixed = keys + odd * 3
        rng.shuffle(mixed)
        yield mixed

    wanted = ", ".join(f"'d{i}'" for i in range(0, 40, 3))

    def agree(when):
        for keys in outer_keys():
            with_keys = ("WITH v(n, k) AS (VALUES " + ", ".join(f"({n}, ?)" for n in range(len(keys)))
                         + ") ")
            for sql in (
                with_keys + "SELECT v.n, t.id, t.data FROM v CROSS JOIN Table2 t WHERE t.id = v.k "
                "ORDER BY v.n",
                with_keys + f"SELECT count(*), sum(t.id) FROM v CROSS JOIN Table2 t "
                f"WHERE t.data IN ({wanted}) AND t.id = v.k",
                with_keys + "SELECT v.n, t.id FROM v CROSS JOIN Table2 t WHERE t.id = v.k "
                "ORDER BY v.n, t.id DESC",
            ):
                got = [tuple(r) for r in cur.execute(sql, keys).fetchall()]
                assert got == [tuple(r) for r in lite.execute(sql, keys).fetchall()], (when, sql)
        sql = (f"SELECT count(*), sum(b.id) FROM Table2 a CROSS JOIN Table2 b WHERE a.id <= 6000 "
               f"AND b.data IN ({wanted}) AND b.id = a.id + 3")
        assert cur.execute(sql).fetchall() == lite.execute(sql).fetchall(), (when, sql)

    agree("at the start")
    writes = [
        "DELETE FROM Table2 WHERE id BETWEEN 1000 AND 4000",
        "INSERT INTO Table2(id, data) SELECT id + 1, 'd3' FROM Table2 WHERE id BETWEEN 4000 AND 6000",
        "UPDATE Table2 SET data = 'd6' WHERE id % 7 = 0",
    ]
    for write in writes:
        for target in (cur, lite):
            target.execute(write)
        agree(write)
        for target in (cur, lite):
            target.execute("SAVEPOINT s")
            target.execute("DELETE FROM Table2 WHERE id % 2 = 0")
        agree("inside the savepoint after " + write)
        for target in (cur, lite):
            target.execute("ROLLBACK TO s")
            target.execute("RELEASE s")
        agree("rolled back after " + write)
    con.rollback()
    mirror.execute("ROLLBACK")
    agree("after the rollback")
    con.close()
