"""Rows of one key and of short key ranges read through an index whose
leaves hold long runs of duplicates: each value of an IN list, an equality
and a narrow range ends its walk a few entries after it starts (or at the
page's end), and the rows read must be exactly the engine's answer on the
same rows in Python's sqlite3.
"""
import os
import random
import sqlite3

import access
from conftest import sample_copy

SEED = int(os.environ.get("KEY_RUNS_SEED", "20261215"))


def test_rows_of_short_key_runs_are_the_engines(samples, tmp_path):
    rng = random.Random(SEED)
    # Key k holds k rows (1 to 80), so that the runs end at every distance
    # from where a walk starts; some keys are missing between them.
    keys = [k for k in range(1, 81) if k % 7]
    rows = [(f"r{k}-{j}", k) for k in keys for j in range(k)]
    rows += [(f"n{i}", None) for i in range(20)]
    rng.shuffle(rows)
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("DELETE FROM Table2")
    cur.executemany("INSERT INTO Table2 (name, data) VALUES (?, ?)", rows)
    con.commit()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE Table2(name TEXT, data INTEGER)")
    lite.execute("CREATE INDEX td ON Table2(data)")
    lite.executemany("INSERT INTO Table2 VALUES (?, ?)", rows)
    conditions = [f"data = {k}" for k in (1, 2, 3, 7, 8, 40, 79, 80, 81)]
    conditions += [f"data BETWEEN {a} AND {a + rng.randint(0, 3)}" for a in rng.sample(range(0, 82), 12)]
    for _ in range(12):
        values = rng.sample(range(0, 85), rng.randint(1, 30))
        conditions.append(f"data IN ({', '.join(map(str, values))})")
    for where in conditions:
        sql = f"SELECT name, data FROM Table2 WHERE {where}"
        cur.execute(sql)
        got = sorted(tuple(r) for r in cur.fetchall())
        want = sorted(lite.execute(sql).fetchall())
        assert got == want, where
    con.close()
