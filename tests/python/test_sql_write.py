"""INSERT, UPDATE and DELETE through SQL (`jetdump --sql`) on copies of
sample files: what a committed statement writes, mdb-export reads back
exactly and `jetdump --check-indexes` finds in every index; a failing
statement (a duplicate key) reports the engine's constraint error and leaves
the file byte for byte as it was, and so does a transaction rolled back.
"""
import random
import subprocess

import pytest

from conftest import require_jetdump
from test_jet_write import copy_sample, mdb_rows

TEXT = "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789,.'éüß€"


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export")


def sql(jd, path, *statements):
    return subprocess.run([str(jd), "--sql", str(path)] + list(statements),
                          capture_output=True, timeout=600)


def text_literal(s):
    return "'" + s.replace("'", "''") + "'"


def check_indexes(jd, path):
    r = subprocess.run([str(jd), "--check-indexes", str(path)], capture_output=True, timeout=600)
    out = r.stdout.decode()
    assert r.returncode == 0, out + r.stderr.decode()
    return out


@pytest.mark.parametrize("rel", ["V2003/testV2003.mdb", "V2007/testV2007.accdb",
                                 "V2010/testV2010.accdb"])
def test_written_rows_read_back_in_mdbtools(jetdump, tmp_path, rel):
    path = copy_sample(tmp_path, rel)
    rng = random.Random(f"sql-write:{rel}")
    rows = []
    for i in range(40):
        key = f"key{i:03d}"
        b = "".join(rng.choice(TEXT) for _ in range(rng.randint(1, 30)))
        rows.append((key, b, rng.randint(0, 255), rng.randint(-30000, 30000),
                     rng.randint(-2**31, 2**31 - 1), rng.randint(-10**6, 10**6) / 8,
                     rng.randint(-10**8, 10**8) / 10000, rng.randint(0, 1)))
    inserts = [f"INSERT INTO Table1 VALUES ({text_literal(k)}, {text_literal(b)}, {c}, {d}, {e}, "
               f"{f!r}, NULL, {h!r}, {i})" for k, b, c, d, e, f, h, i in rows]
    r = sql(jetdump, path, *inserts,
            "UPDATE Table1 SET B = 'changed', E = E + 1 WHERE A IN ('key001', 'key002')",
            "DELETE FROM Table1 WHERE A = 'key003'")
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode().splitlines()
    assert out[-2:] == ["rows affected: 2", "rows affected: 1"]
    exported = mdb_rows(path, "Table1")
    header = exported[0]
    got = {row[header.index("A")]: row for row in exported[1:]}
    for k, b, c, d, e, f, h, i in rows:
        if k == "key003":
            assert k not in got
            continue
        row = dict(zip(header, got[k]))
        if k in ("key001", "key002"):
            b, e = "changed", e + 1
        assert row["B"] == b
        assert [int(row["C"]), int(row["D"]), int(row["E"]), int(row["I"])] == [c, d, e, i]
        assert float(row["F"]) == f
        assert abs(float(row["H"]) - h) < 1e-9
    assert "index entries verified" in check_indexes(jetdump, path)


def test_failures_and_rollbacks_leave_the_file_as_it_was(jetdump, tmp_path):
    path = copy_sample(tmp_path, "V2003/testV2003.mdb")
    original = path.read_bytes()
    r = sql(jetdump, path, "INSERT INTO Table1 VALUES ('a', 'b', 1, 2, 3, 4, NULL, 5, 0)")
    assert r.returncode != 0
    assert "ESQLiteError 19: New row violates uniqueness constraint" in r.stderr.decode()
    assert path.read_bytes() == original
    r = sql(jetdump, path, "INSERT INTO Table1 VALUES ('zz', '', 1, 2, 3, 4, NULL, 5, 0)")
    assert 'ESQLiteError 19: Zero length string is not allowed for column "B"' in r.stderr.decode()
    assert path.read_bytes() == original
    r = sql(jetdump, path, "BEGIN", "INSERT INTO Table1 VALUES ('new', 'b', 1, 2, 3, 4, NULL, 5, 0)",
            "UPDATE Table1 SET B = 'x'", "ROLLBACK")
    assert r.returncode == 0, r.stderr.decode()
    assert path.read_bytes() == original
    # A failing statement inside a transaction takes the whole transaction with it.
    r = sql(jetdump, path, "BEGIN", "INSERT INTO Table1 VALUES ('new', 'b', 1, 2, 3, 4, NULL, 5, 0)",
            "INSERT INTO Table1 VALUES ('a', 'b', 1, 2, 3, 4, NULL, 5, 0)", "COMMIT")
    assert r.returncode != 0
    assert path.read_bytes() == original
