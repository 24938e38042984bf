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
