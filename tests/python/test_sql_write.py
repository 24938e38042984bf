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
    # The run stops at a failing statement: its transaction is never committed.
    r = sql(jetdump, path, "BEGIN", "INSERT INTO Table1 VALUES ('new', 'b', 1, 2, 3, 4, NULL, 5, 0)",
            "INSERT INTO Table1 VALUES ('a', 'b', 1, 2, 3, 4, NULL, 5, 0)", "COMMIT")
    assert r.returncode != 0
    assert path.read_bytes() == original


def live_long_value_rows(path):
    """The rows of the file's long-value pages not flagged deleted, read from
    the pages themselves: a page of type 1 tagged "LVAL", its row count and
    its row offset table (2,048-byte pages for Jet3, 4,096 for the rest)."""
    data = path.read_bytes()
    jet3 = data[0x14] == 0
    size, count_at = (2048, 8) if jet3 else (4096, 12)
    live = 0
    for start in range(0, len(data) - size + 1, size):
        page = data[start:start + size]
        if page[0] != 1 or page[4:8] != b"LVAL":
            continue
        count = int.from_bytes(page[count_at:count_at + 2], "little")
        for i in range(count):
            at = count_at + 2 + 2 * i
            live += not int.from_bytes(page[at:at + 2], "little") & 0x8000
    return live


@pytest.mark.parametrize("rel", ["V1997/test2V1997.mdb", "V2003/test2V2003.mdb",
                                 "V2010/test2V2010.accdb"])
def test_long_values_are_not_copied_by_updates_and_go_with_their_row(jetdump, tmp_path, rel):
    """An update that leaves a long value as it is keeps its LVAL rows; one
    that replaces it, and a delete, flag the old rows deleted: the live LVAL
    rows are those of the values the table holds, and mdbtools reads them."""
    import access
    path = copy_sample(tmp_path, rel)
    base = live_long_value_rows(path)
    memo, ole = "memo " * 6000, bytes(range(256)) * 40
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR, "
                "RESERVED_BINARY_DATA) VALUES(900, 'n', ?, ?)", (memo, ole))
    con.commit()
    one_row = live_long_value_rows(path) - base
    assert one_row >= 3  # a chain for the text, a chain or a row for the bytes
    size = path.stat().st_size
    for i in range(10):
        cur.execute("UPDATE MSP_PROJECTS SET PROJ_NAME = ? WHERE PROJ_ID = 900", (f"n{i}",))
        con.commit()
    assert live_long_value_rows(path) - base == one_row
    assert path.stat().st_size - size < len(memo)
    cur.execute("UPDATE MSP_PROJECTS SET PROJ_PROP_AUTHOR = ? WHERE PROJ_ID = 900", ("other " * 5000,))
    con.commit()
    assert live_long_value_rows(path) - base <= one_row
    con.close()
    rows = mdb_rows(path, "MSP_PROJECTS")
    h = rows[0]
    row = [r for r in rows[1:] if r[h.index("PROJ_ID")] == "900"][0]
    assert row[h.index("PROJ_NAME")] == "n9"
    assert row[h.index("PROJ_PROP_AUTHOR")] == "other " * 5000
    assert row[h.index("RESERVED_BINARY_DATA")] == ole.hex().upper()
    con = access.connect(Database=str(path))
    con.cursor().execute("DELETE FROM MSP_PROJECTS WHERE PROJ_ID = 900")
    con.commit()
    con.close()
    assert live_long_value_rows(path) == base
