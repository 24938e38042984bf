"""UPDATE and DELETE of the row one value of a whole-number unique key names.

Such a statement runs in one pass: the engine writes the first row the scan
gives and takes no other, so that row must be the one the engine's own
comparison accepts, whatever the value's kind (a text the engine reads as a
number, a fraction, a value out of the column's range, NULL, a blob).
Python's sqlite3 runs the same statements on a copy of the rows: each
statement must touch as many rows and leave the same rows behind. At the end
mdb-export reads the rows the module wrote and `jetdump --check-indexes`
finds every index entry.

indexTest's Table2 has a Long Integer primary key "id" and, over the same
column, a second index that is not unique (a plan may try either). Made an
auto-number key, its rows keep the numbers they hold, zero and below
included, through the UPDATEs that leave them alone.
"""
import sqlite3
import subprocess

import pytest

import access
from conftest import TableDefinition, mdb_export, require_jetdump, sample_copy

FILES = ["V2000/indexTestV2000.mdb", "V2010/indexTestV2010.accdb"]
# Keys of the file's rows are 0 to 3; 3 is the one the values name.
VALUES = [3, 3.0, -0.0, 3.5, " 3 ", "+3", "3e0", "3.0", "0x3", "3x", "", None, b"\x03",
          2**31 + 3, 1e20, -(2**63), 2**63 - 1]


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export")


def table_rows(cur):
    return cur.execute("SELECT id, data FROM Table2 ORDER BY id").fetchall()


def plan_ops(cur, sql):
    cur.execute("EXPLAIN " + sql)
    return [r[1] for r in cur.fetchall()]


@pytest.mark.parametrize("rel", FILES)
def test_writes_by_a_unique_key_run_in_one_pass(samples, tmp_path, rel):
    path = str(sample_copy(samples, rel, tmp_path))
    with access.connect(Database=path, Autocommit=False) as con:
        cur = con.cursor()
        for sql in ("UPDATE Table2 SET data = 'x' WHERE id = 3", "DELETE FROM Table2 WHERE id = 3",
                    "UPDATE Table2 SET data = 'x' WHERE id = 2 + 1 AND data > 'a'",
                    # After a WITH clause that reads no row of the table, and
                    # with the table named by a string literal.
                    "WITH c(v) AS (SELECT 3) UPDATE Table2 SET data = 'x' WHERE id = 3",
                    "WITH RECURSIVE c(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM c WHERE v < 3) "
                    "DELETE FROM Table2 WHERE id = 3",
                    "UPDATE 'Table2' SET data = 'x' WHERE id = 3",
                    "DELETE FROM 'main'.'Table2' WHERE id = 3"):
            ops = plan_ops(cur, sql)
            # No table of the rows to write, and no step to a second row.
            assert "OpenEphemeral" not in ops and "VNext" not in ops, (sql, ops)
        # A condition that may hold for several rows keeps the two passes.
        for sql in ("UPDATE Table2 SET data = 'x' WHERE id > 3",
                    "UPDATE Table2 SET data = 'x' WHERE data = 'a'"):
            assert "VNext" in plan_ops(cur, sql), sql


@pytest.mark.parametrize("rel", FILES)
def test_each_kind_of_key_value_writes_the_row_the_engine_names(jetdump, samples, tmp_path, rel):
    path = str(sample_copy(samples, rel, tmp_path))
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    mirror = sqlite3.connect(":memory:")
    mirror.execute("CREATE TABLE Table2(id INT PRIMARY KEY NOT NULL, data TEXT)")
    mirror.executemany("INSERT INTO Table2 VALUES (?, ?)", table_rows(cur))
    for n, value in enumerate(VALUES):
        counts = []
        for target in (cur, mirror.cursor()):
            target.execute("UPDATE Table2 SET data = ? WHERE id = ?", (f"set {n}", value))
            counts.append(target.rowcount)
        assert counts[0] == counts[1], repr(value)
        assert table_rows(cur) == table_rows(mirror.cursor()), repr(value)
    # One parameter in the key's equality and in the values written: the
    # value written is the text as given.
    for sql, value in (("UPDATE Table2 SET data = :v WHERE id = :v", " 2 "),
                       ("UPDATE Table2 SET data = :v || :v WHERE id = :v", "1.0"),
                       ("DELETE FROM Table2 WHERE id = :v AND data = :v", "+1")):
        for target in (cur, mirror.cursor()):
            target.execute(sql, {"v": value})
        assert table_rows(cur) == table_rows(mirror.cursor()), (sql, value)
    # A key that changes, and a value read from the table itself.
    for sql in ("UPDATE Table2 SET id = 30 WHERE id = 3",
                "UPDATE Table2 SET data = (SELECT data FROM Table2 WHERE id = 0) WHERE id = 30"):
        cur.execute(sql)
        mirror.execute(sql)
        assert table_rows(cur) == table_rows(mirror.cursor()), sql
    for value in VALUES + [30, "30", 2]:
        counts = []
        for target in (cur, mirror.cursor()):
            target.execute("DELETE FROM Table2 WHERE id = ?", (value,))
            counts.append(target.rowcount)
        assert counts[0] == counts[1], repr(value)
        assert table_rows(cur) == table_rows(mirror.cursor()), repr(value)
    expected = table_rows(cur)
    con.commit()
    con.close()
    with access.connect(Database=path, ReadOnly=True) as con:
        assert table_rows(con.cursor()) == expected
    exported = mdb_export(path, "Table2", by_name=True)
    assert sorted((int(r["id"]), r["data"]) for r in exported) == expected
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def make_auto_number(path, table, column, counter):
    """Makes column of table an auto-number column (flag 0x04 of its
    descriptor) whose counter stands at counter, in a Jet4 or later file (a
    one-page table definition): the numbers the rows hold stay as they are,
    as a random or wrapped counter leaves numbers of zero and below."""
    t = TableDefinition(path, table)
    t.data[t.columns[column] + 15] |= 0x04
    t.data[t.at + 20:t.at + 24] = counter.to_bytes(4, "little", signed=True)
    t.write()


# A row keeps the auto number it holds, whatever it is: one no add may give
# (zero, and below as random and wrapped counters make them) leaves the row
# writable when an UPDATE leaves it alone or names it again; a new number
# given is checked as an INSERT's is. A row with -5 is added while the key
# is still a plain Long.
HELD_AUTO_NUMBERS = [
    ("UPDATE Table2 SET data = 'x' WHERE id = 0", None),
    ("UPDATE Table2 SET data = 'y' WHERE id = -5", None),
    ("UPDATE Table2 SET id = id, data = data || 'z' WHERE id <= 0", None),
    ("UPDATE Table2 SET id = -7 WHERE id = -5", 'Column "id": Invalid auto number value -7'),
    ("UPDATE Table2 SET id = 0 WHERE id = 1", 'Column "id": Invalid auto number value 0'),
    # NULL reads as the number 0.
    ("UPDATE Table2 SET id = NULL WHERE id = 1", 'Column "id": Invalid auto number value 0'),
    ("UPDATE Table2 SET id = 9, data = 'w' WHERE id = -5", None),
]


@pytest.mark.parametrize("rel", FILES)
def test_held_auto_numbers_are_kept(jetdump, samples, tmp_path, rel):
    path = str(sample_copy(samples, rel, tmp_path))
    with access.connect(Database=path) as con:
        con.cursor().execute("INSERT INTO Table2 VALUES(-5, 'neg')")
    make_auto_number(path, "Table2", "id", 3)
    con = access.connect(Database=path)
    cur = con.cursor()
    mirror = sqlite3.connect(":memory:")
    mirror.execute("CREATE TABLE Table2(id INT PRIMARY KEY NOT NULL, data TEXT)")
    mirror.executemany("INSERT INTO Table2 VALUES (?, ?)", table_rows(cur))
    assert (0, "foo0") in table_rows(mirror.cursor()) and (-5, "neg") in table_rows(mirror.cursor())
    for sql, refusal in HELD_AUTO_NUMBERS:
        if refusal:
            before = table_rows(cur)
            with pytest.raises(access.OperationalError) as e:
                cur.execute(sql)
            assert str(e.value).endswith(refusal), sql
            assert table_rows(cur) == before, sql
            continue
        cur.execute(sql)
        assert cur.rowcount == mirror.execute(sql).rowcount, sql
        assert table_rows(cur) == table_rows(mirror.cursor()), sql
    expected = table_rows(cur)
    con.close()
    exported = mdb_export(path, "Table2", by_name=True)
    assert sorted((int(r["id"]), r["data"]) for r in exported) == expected
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    # The counter moved to the number given above it, and no further.
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table2(data) VALUES('v')")
        assert cur.execute("SELECT id FROM Table2 WHERE data = 'v'").fetchall() == [(10,)]


# A counter below zero is one no write leaves (every number handed out is
# above 0): the next number counts on from the highest key the rows hold, or
# from 0 when none is higher. (counter, the statement that leaves the rows,
# the numbers of the next three rows)
NEGATIVE_COUNTERS = [
    (-5, "INSERT INTO Table2 VALUES(-5, 'neg')", [3, 4, 5]),
    (-(2**31), "INSERT INTO Table2 VALUES(-5, 'neg')", [3, 4, 5]),
    (-1, "DELETE FROM Table2", [1, 2, 3]),
    (-3, "DELETE FROM Table2 WHERE id > 0", [1, 2, 3]),
]


@pytest.mark.parametrize("counter, setup, numbers", NEGATIVE_COUNTERS)
@pytest.mark.parametrize("rel", FILES)
def test_a_counter_below_zero_counts_on_above_every_key(jetdump, samples, tmp_path, rel,
                                                        counter, setup, numbers):
    path = str(sample_copy(samples, rel, tmp_path))
    with access.connect(Database=path) as con:
        con.cursor().execute(setup)
    make_auto_number(path, "Table2", "id", counter)
    with access.connect(Database=path) as con:
        cur = con.cursor()
        keys = [k for (k, _) in table_rows(cur)]
        # Read by RETURNING before the row is written, and made by the write.
        assert cur.execute("INSERT INTO Table2(data) VALUES('r') RETURNING id").fetchall() == [(numbers[0],)]
        cur.execute("INSERT INTO Table2(data) VALUES('w')")
        assert cur.lastrowid == numbers[1]
    # The counter went back to the file with the rows.
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table2(data) VALUES('n')")
        assert cur.lastrowid == numbers[2]
        assert [k for (k, _) in table_rows(cur)] == keys + numbers
    exported = mdb_export(path, "Table2", by_name=True)
    assert sorted(int(r["id"]) for r in exported) == keys + numbers
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


# A key given to a table whose counter is below zero raises the counter to
# the larger of the key and the highest stored key, never below it: the
# numbers made afterwards must not run into the stored keys. (the statement
# that gives a key, the numbers of the next three rows)
KEYS_GIVEN_UNDER_A_NEGATIVE_COUNTER = [
    ("INSERT INTO Table2 VALUES(5, 'given')", [31, 32, 33]),
    ("UPDATE Table2 SET id = 5 WHERE id = 20", [31, 32, 33]),
    ("INSERT INTO Table2 VALUES(40, 'given')", [41, 42, 43]),
    ("UPDATE Table2 SET id = 40 WHERE id = 20", [41, 42, 43]),
]


@pytest.mark.parametrize("given, numbers", KEYS_GIVEN_UNDER_A_NEGATIVE_COUNTER)
@pytest.mark.parametrize("rel", FILES)
def test_a_key_given_under_a_counter_below_zero_keeps_numbers_above_the_keys(
        jetdump, samples, tmp_path, rel, given, numbers):
    path = str(sample_copy(samples, rel, tmp_path))
    with access.connect(Database=path) as con:
        con.cursor().execute("INSERT INTO Table2 VALUES(10, 'a'), (20, 'b'), (30, 'c')")
    make_auto_number(path, "Table2", "id", -3)
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute(given)
        assert cur.execute("INSERT INTO Table2(data) VALUES('r') RETURNING id").fetchall() == [(numbers[0],)]
        cur.execute("INSERT INTO Table2(data) VALUES('w')")
        assert cur.lastrowid == numbers[1]
        keys = [k for (k, _) in table_rows(cur)]
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table2(data) VALUES('n')")
        assert cur.lastrowid == numbers[2]
    exported = mdb_export(path, "Table2", by_name=True)
    assert sorted(int(r["id"]) for r in exported) == sorted(keys + numbers[2:])
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def stored_counter(path, table):
    """The Long auto-number counter the table definition holds."""
    t = TableDefinition(path, table)
    return int.from_bytes(t.data[t.at + 20:t.at + 24], "little", signed=True)


# Table3 of the testV files: "a" a Long AutoNumber under the primary key (and
# a second index), "b" a 50-character text; the table starts empty and takes
# the keys 1, 2, 16 and 30 first. A counter of 0 or more that stands below
# the highest key (as a repair or another program may leave it) must not make
# the table hand out a key its primary key holds: the next number counts on
# above every stored key. A sound counter counts on from itself. The
# indexes over "a" may sort it either way: descending, the highest key is
# their first entry. (the counter, the first number handed out)
STALE_COUNTERS = [(0, 31), (15, 31), (29, 31), (30, 31), (45, 46)]


def sort_descending(path, table, column):
    """Makes every index of the empty table that column leads sort it
    descending (order byte 2 of its first slot), in a Jet4 or later file
    with a one-page table definition."""
    t = TableDefinition(path, table)
    number = int.from_bytes(t.data[t.columns[column] + 5:t.columns[column] + 7], "little")
    changed = 0
    for i in range(t.real_count):
        at = t.real_at + i * 52
        if int.from_bytes(t.data[at + 4:at + 6], "little") == number:
            t.data[at + 6] = 2
            changed += 1
    assert changed, column
    t.write()


@pytest.mark.parametrize("order", ["ascending", "descending"])
@pytest.mark.parametrize("counter, first", STALE_COUNTERS)
@pytest.mark.parametrize("rel", ["V2000/testV2000.mdb", "V2010/testV2010.accdb"])
def test_a_counter_below_the_stored_keys_counts_on_above_them(jetdump, samples, tmp_path, rel,
                                                              counter, first, order):
    path = str(sample_copy(samples, rel, tmp_path))
    if order == "descending":
        sort_descending(path, "Table3", "a")
    with access.connect(Database=path) as con:
        con.cursor().execute("INSERT INTO Table3 VALUES (1, 'a'), (2, 'b'), (16, 'c'), (30, 'd')")
    make_auto_number(path, "Table3", "a", counter)
    # Inside a transaction that is rolled back the file comes back as it was.
    before = open(path, "rb").read()
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.executemany("INSERT INTO Table3 (b) VALUES (?)", [("x",), ("y",)])
    assert cur.execute("SELECT max(a) FROM Table3").fetchone()[0] == first + 1
    con.rollback()
    con.close()
    assert open(path, "rb").read() == before
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table3 (b) VALUES ('d')")
        assert cur.lastrowid == first
        cur.executemany("INSERT INTO Table3 (b) VALUES (?)", [(f"m{i}",) for i in range(50)])
        assert cur.execute("INSERT INTO Table3 (b) VALUES ('r') RETURNING a").fetchall() == [(first + 51,)]
    assert stored_counter(path, "Table3") == first + 51
    want = [1, 2, 16, 30] + list(range(first, first + 52))
    assert sorted(int(r["a"]) for r in mdb_export(path, "Table3", by_name=True)) == want
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


# A Long AutoNumber counter at its top has no next number: an INSERT that
# needs one fails with the same error with or without RETURNING, whatever
# RETURNING names, and writes no row (nor the rows before it in the same
# statement). (the key the table holds, the statement)
TOP = 2**31 - 1
EXHAUSTED = [
    (TOP, "INSERT INTO Table3 (b) VALUES ('x')"),
    (TOP, "INSERT INTO Table3 (b) VALUES ('x') RETURNING a"),
    (TOP, "INSERT INTO Table3 (b) VALUES ('x') RETURNING b"),
    (TOP, "INSERT INTO Table3 (a, b) VALUES (NULL, 'x') RETURNING *"),
    (TOP - 1, "INSERT INTO Table3 (b) VALUES ('x'), ('y')"),
    (TOP - 1, "INSERT INTO Table3 (b) VALUES ('x'), ('y') RETURNING a"),
]


@pytest.mark.parametrize("key, sql", EXHAUSTED)
@pytest.mark.parametrize("rel", ["V2000/testV2000.mdb", "V2010/testV2010.accdb"])
def test_an_exhausted_counter_fails_alike_with_returning(samples, tmp_path, rel, key, sql):
    path = str(sample_copy(samples, rel, tmp_path))
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table3 (a, b) VALUES (?, 'top')", (key,))
        with pytest.raises(access.OperationalError) as e:
            cur.execute(sql)
        assert str(e.value) == 'Auto number of table "Table3" is exhausted'
        assert cur.execute("SELECT a, b FROM Table3").fetchall() == [(key, "top")]
    assert mdb_export(path, "Table3") == [[str(key), "top"]]
