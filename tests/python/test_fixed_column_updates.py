"""UPDATEs that set only fixed-length columns no index reads write the new
bytes over the row's own; the rest of the row stays as it was.

testV*'s Table1 has text columns A (primary key) and B (indexed) and the
fixed-length columns C Byte, D Integer, E Long Integer, F Double, G
Date/Time, H Currency and I Yes/No (held in the null mask). Seeded random
UPDATEs set one or several of C to H (from a value to a value, to the same
value, to and from NULL, together with a text or I, which take the way of a
whole new row) and run on Python's sqlite3 over a copy of the rows too: each
statement must touch as many rows and leave the same values. The module
reads the file again after the commit, mdb-export reads the same rows and
`jetdump --check-indexes` finds every index entry.

ACCESS_FIXED_UPDATE_SEED sets the seed (default 20261213).
"""
import datetime
import math
import os
import random
import sqlite3
import subprocess

import pytest

import access
from conftest import mdb_export, require_jetdump, sample_copy

SEED = int(os.environ.get("ACCESS_FIXED_UPDATE_SEED", "20261213"))
FILES = ["V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"]
COLUMNS = ["A", "B", "C", "D", "E", "F", "G", "H", "I"]


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export")


def table_rows(cur):
    return [tuple(r) for r in cur.execute(f"SELECT {', '.join(COLUMNS)} FROM Table1 ORDER BY A")]


def plain(rows):
    """Dates as the text sqlite3 holds them."""
    return [tuple(v.strftime("%Y-%m-%d %H:%M:%S") if isinstance(v, datetime.datetime) else v
                  for v in r) for r in rows]


def assignment(rng):
    col = rng.choice("CDEFGH")
    value = {
        "C": lambda: rng.randint(0, 255),
        "D": lambda: rng.randint(-32768, 32767),
        "E": lambda: rng.randint(-2**31, 2**31 - 1),
        "F": lambda: rng.choice([0.0, -0.0, 1.5, rng.uniform(-1e9, 1e9)]),
        "G": lambda: f"'{rng.randint(1900, 2100)}-0{rng.randint(1, 9)}-1{rng.randint(0, 9)} 10:20:30'",
        "H": lambda: rng.randint(-10**6, 10**6) / 100,
    }[col]()
    if rng.random() < 0.1:
        value = "NULL"
    elif rng.random() < 0.2 and col in "CDEFH":
        # The same value again, or one computed from the stored one.
        value = rng.choice([col, f"{col} + 0", f"{col} + 1" if col != "C" else "C"])
    return f"{col} = {value}"


def forty_rows(samples, tmp_path, rel):
    """A copy of rel with 40 rows added to Table1 (not committed), and
    sqlite3 in a transaction over the same rows; C is a Byte there too."""
    path = str(sample_copy(samples, rel, tmp_path))
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    mirror = sqlite3.connect(":memory:", isolation_level=None)
    mirror.execute("CREATE TABLE Table1(A TEXT PRIMARY KEY, B TEXT, C INT CHECK (C <= 255), D INT, "
                   "E INT, F REAL, G TEXT, H REAL, I INT)")
    for i in range(40):
        cur.execute("INSERT INTO Table1 (A, B, C, D, E, F, G, H, I) VALUES "
                    "(?, ?, ?, ?, ?, ?, '2000-01-01 00:00:00', ?, ?)",
                    (f"k{i:02d}", f"b{i % 7}", i, -i, i * 1000, i / 4, i * 2.5, i % 2))
    mirror.execute("BEGIN")
    mirror.executemany("INSERT INTO Table1 VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       plain(table_rows(cur)))
    return path, con, cur, mirror


@pytest.mark.parametrize("rel", FILES)
def test_fixed_column_updates_agree_with_sqlite(jetdump, samples, tmp_path, rel):
    rng = random.Random(f"{SEED}:{rel}")
    path, con, cur, mirror = forty_rows(samples, tmp_path, rel)
    for n in range(120):
        sets = [assignment(rng) for _ in range(rng.randint(1, 3))]
        if rng.random() < 0.15:
            sets.append(rng.choice(["B = 'changed'", "I = 1 - I"]))
        where = rng.choice([f"A = 'k{rng.randint(0, 39):02d}'", f"E > {rng.randint(0, 40000)}",
                            "C IS NULL", f"A BETWEEN 'k1' AND 'k{rng.randint(1, 3)}'"])
        sql = f"UPDATE Table1 SET {', '.join(dict((s.split(' = ')[0], s) for s in sets).values())} " \
              f"WHERE {where}"
        cur.execute(sql)
        mcur = mirror.execute(sql)
        assert cur.rowcount == mcur.rowcount, sql
        assert plain(table_rows(cur)) == table_rows(mirror), sql
        if n % 40 == 39:
            con.commit()
    expected = plain(table_rows(cur))
    con.commit()
    con.close()
    with access.connect(Database=path, ReadOnly=True) as con:
        assert plain(table_rows(con.cursor())) == expected
    exported = {r["A"]: r for r in mdb_export(path, "Table1", by_name=True)}
    for row in expected:
        got = exported[row[0]]
        for name, want in zip(COLUMNS[2:6], row[2:6]):
            assert (None if got[name] is None else int(float(got[name]))) == \
                (None if want is None else int(want)), (row[0], name)
        assert (got["F"] is None) == (row[5] is None)
        if row[5] is not None:
            assert float(got["F"]) == pytest.approx(row[5], rel=1e-9, abs=1e-9)
        assert (got["G"] or None) == row[6]
        assert (got["H"] is None) == (row[7] is None)
        if row[7] is not None:
            assert float(got["H"]) == pytest.approx(row[7], abs=1e-4)
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


# One statement whose rows take the write in place and the whole row's write
# in turn (a NULL is never written in place): the values kept for a row that
# is written whole are that row's own, so a row after it that is written in
# place keeps its own too.
MIXED_WRITES = [
    "F = CASE WHEN E % 3000 = 0 THEN NULL ELSE F + 1 END",
    "D = CASE WHEN C % 2 = 0 THEN D + 1 ELSE NULL END",
    "F = CASE WHEN C % 4 = 1 THEN NULL ELSE F * 2 END, H = H + 1",
]


@pytest.mark.parametrize("rel", FILES)
@pytest.mark.parametrize("sets", MIXED_WRITES)
def test_rows_written_in_place_and_whole_in_turn_keep_their_own_values(samples, tmp_path, rel,
                                                                        sets):
    path, con, cur, mirror = forty_rows(samples, tmp_path, rel)
    sql = f"UPDATE Table1 SET {sets} WHERE A >= 'k00'"
    cur.execute(sql)
    assert cur.rowcount == mirror.execute(sql).rowcount
    assert plain(table_rows(cur)) == table_rows(mirror)
    expected = plain(table_rows(cur))
    con.commit()
    con.close()
    with access.connect(Database=path, ReadOnly=True) as con:
        assert plain(table_rows(con.cursor())) == expected


# Updates of rows that share a page, with a savepoint rolled back and a
# statement that fails part-way between them: an update that writes into
# the page image it holds must not bring back a change that was undone.
STEPS = [
    "UPDATE Table1 SET D = 1 WHERE A = 'k01'",
    "SAVEPOINT sp",
    "UPDATE Table1 SET D = 2 WHERE A = 'k02'",
    "UPDATE Table1 SET E = 5, F = 0.5 WHERE A = 'k01'",
    "ROLLBACK TO sp",
    "UPDATE Table1 SET D = 3 WHERE A = 'k03'",
    # C is a Byte: the rows before k26 are written, k26 fails the statement.
    "UPDATE Table1 SET C = C + 230 WHERE A >= 'k00'",
    "UPDATE Table1 SET D = 4 WHERE A = 'k04'",
    "UPDATE Table1 SET H = H + 1 WHERE A BETWEEN 'k10' AND 'k20'",
    "RELEASE sp",
]


@pytest.mark.parametrize("rel", FILES)
def test_updates_on_one_page_keep_what_was_undone_undone(jetdump, samples, tmp_path, rel):
    path, con, cur, mirror = forty_rows(samples, tmp_path, rel)
    con.commit()
    for sql in STEPS:
        failed = []
        for c, errors in ((cur, access.Error), (mirror, sqlite3.Error)):
            try:
                c.execute(sql)
            except errors:
                failed.append(c)
        assert len(failed) in (0, 2), sql
        assert plain(table_rows(cur)) == table_rows(mirror), sql
    expected = plain(table_rows(cur))
    con.commit()
    con.close()
    with access.connect(Database=path, ReadOnly=True) as con:
        assert plain(table_rows(con.cursor())) == expected
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


# F (Double) holds 0; -0 equals it. Alone, the row is not written; with
# another fixed column the row's bytes are changed in place; with a text
# the whole row is built again. Each way must leave the stored 0 as it is,
# and a -0 over any other value is stored as 0, the number it is.
ZERO_SIGN_CASES = [
    ("alone", "F = -0.0", 0.0, 1.0),
    ("in place", "F = -0.0, D = 2", 0.0, 1.0),
    ("whole row", "F = -0.0, B = 'other'", 0.0, 1.0),
    ("over a number in place", "F = -0.0, D = 2", 1.5, 1.0),
    ("over a number, whole row", "F = -0.0, B = 'other'", 1.5, 1.0),
]


@pytest.mark.parametrize("rel", FILES)
@pytest.mark.parametrize("sets,before,sign", [c[1:] for c in ZERO_SIGN_CASES],
                         ids=[c[0] for c in ZERO_SIGN_CASES])
def test_minus_zero_over_a_stored_zero_keeps_it(samples, tmp_path, rel, sets, before, sign):
    path = str(sample_copy(samples, rel, tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("INSERT INTO Table1 (A, B, D, F) VALUES ('z', 'b', 1, ?)", (before,))
    cur.execute(f"UPDATE Table1 SET {sets} WHERE A = 'z'")
    con.close()
    con = access.connect(Database=path)
    [(f,)] = con.cursor().execute("SELECT F FROM Table1 WHERE A = 'z'").fetchall()
    con.close()
    assert f == 0.0 and math.copysign(1, f) == sign


@pytest.mark.parametrize("relative", ["bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"])
def test_rows_of_one_statement_that_keep_and_set_the_auto_number_in_turn(samples, tmp_path, relative):
    """One UPDATE whose rows in turn keep the auto number (the text
    "<KEEP_VALUE>") and set it, beside a fixed-length column set on every
    row: a row after one written in place takes the way its own values ask
    for, so the rows that set the number have it and every row its new
    Price."""
    path = sample_copy(samples, relative, tmp_path)
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    before = dict(cur.execute("SELECT ID, Price FROM Big WHERE ID BETWEEN 50000 AND 50005"))
    cur.execute("UPDATE Big SET ID = CASE WHEN ID % 2 = 0 THEN '<KEEP_VALUE>' ELSE ID + 1000000 END, "
                "Price = Price + 1 WHERE ID BETWEEN 50000 AND 50005")
    assert cur.rowcount == 6
    con.commit()
    got = dict(cur.execute("SELECT ID, Price FROM Big WHERE ID BETWEEN 50000 AND 50005 OR ID > 1000000"))
    con.close()
    assert got == {(i if i % 2 == 0 else i + 1000000): p + 1 for i, p in before.items()}
