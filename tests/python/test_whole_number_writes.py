"""Whole numbers and doubles written into fixed-size columns and into the
keys of an index over them.

A whole number given for a Byte, Integer or Long column and a double given
for a Double column are written as the column stores them, at the ends of
each range too; a number past the range is refused and leaves no row; a
-0 is stored as 0. The keys an index makes of Long values at and near the
ends of the range, ascending and descending, keep the order of the numbers
and verify against their rows.
"""
import math
import os
import random
import subprocess

import pytest

import access
from conftest import require_jetdump, sample_copy

FILES = ["V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2007/testV2007.accdb"]
SEED = int(os.environ.get("WHOLE_NUMBER_WRITES_SEED", "20261216"))

# (column, value, stored): C Byte, D Integer, E Long, F Double; None where
# the column refuses the value.
CASES = [
    ("C", 0, 0), ("C", 255, 255), ("C", -1, None), ("C", 256, None),
    ("D", -32768, -32768), ("D", 32767, 32767), ("D", -32769, None), ("D", 32768, None),
    ("E", -2**31, -2**31), ("E", 2**31 - 1, 2**31 - 1), ("E", -2**31 - 1, None), ("E", 2**31, None),
    ("F", -0.0, 0.0), ("F", math.inf, math.inf), ("F", -1.7976931348623157e308, -1.7976931348623157e308),
    ("F", 5e-324, 5e-324),
]


@pytest.mark.parametrize("relative", FILES, ids=[f.split("/")[0] for f in FILES])
def test_numbers_at_and_past_the_ends_of_each_column(samples, tmp_path, relative):
    path = sample_copy(samples, relative, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    for n, (column, value, stored) in enumerate(CASES):
        key = f"w{n}"
        for batch in (False, True):
            cur.execute("DELETE FROM Table1 WHERE A = ?", (key,))
            sql = f"INSERT INTO Table1(A, {column}) VALUES(?, ?)"
            try:
                if batch:
                    cur.executemany(sql, [(key, value)])
                else:
                    cur.execute(sql, (key, value))
            except access.Error:
                assert stored is None, (column, value, batch)
            else:
                assert stored is not None, (column, value, batch)
            cur.execute(f"SELECT {column} FROM Table1 WHERE A = ?", (key,))
            got = cur.fetchall()
            if stored is None:
                assert got == [], (column, value, batch)
            else:
                assert got == [(stored,)], (column, value, batch)
                assert math.copysign(1, got[0][0]) == math.copysign(1, stored)
    con.close()
    # What was stored reads so on a new connection too.
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    for n, (column, value, stored) in enumerate(CASES):
        cur.execute(f"SELECT {column} FROM Table1 WHERE A = ?", (f"w{n}",))
        assert cur.fetchall() == ([] if stored is None else [(stored,)]), (column, value)
    con.close()


@pytest.mark.parametrize("table", ["Table2", "Table2_desc"])
def test_long_keys_near_the_ends_keep_their_order(samples, tmp_path, table):
    jd = require_jetdump()
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    rng = random.Random(SEED)
    ends = [-2**31, -2**31 + 1, -2**24, -256, -1, 0, 1, 255, 256, 2**24, 2**31 - 2, 2**31 - 1]
    values = ends + [rng.randrange(-2**31, 2**31) for _ in range(2000)]
    rng.shuffle(values)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute(f"SELECT data FROM {table}")
    before = [r[0] for r in cur.fetchall()]
    cur.executemany(f"INSERT INTO {table}(name, data) VALUES(?, ?)",
                    [(f"v{i}", v) for i, v in enumerate(values)])
    con.commit()
    expected = sorted(v for v in before + values if v is not None)
    cur.execute(f"SELECT data FROM {table} WHERE data IS NOT NULL ORDER BY data")
    assert [r[0] for r in cur.fetchall()] == expected
    for v in ends:
        cur.execute(f"SELECT count(*) FROM {table} WHERE data = ?", (v,))
        assert cur.fetchone()[0] == expected.count(v), v
    cur.execute(f"SELECT count(*) FROM {table} WHERE data BETWEEN ? AND ?", (-2**31, -1))
    assert cur.fetchone()[0] == sum(1 for v in expected if v < 0)
    con.close()
    r = subprocess.run([str(jd), "--check-indexes", str(path)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
