"""INSERT, UPDATE and DELETE through SQL (`jetdump --sql`) on copies of
sample files: what a committed statement writes, mdb-export reads back
exactly and `jetdump --check-indexes` finds in every index; a failing
statement (a duplicate key) reports the engine's constraint error and leaves
the file byte for byte as it was, and so does a transaction rolled back.
"""
import datetime
import decimal
import pathlib
import random
import subprocess

import pytest

from conftest import mdb_export, require_jetdump, sample_copy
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


@pytest.mark.parametrize("rel", ["V2010/binIdxTestV2010.accdb", "V2003/test2V2003.mdb"])
def test_empty_binary_values_are_stored_as_empty_not_null(jetdump, tmp_path, rel):
    """b'' is stored as an empty value, not NULL, an update of another
    column keeps it, and empty Binary, OLE and Long Text values are fetched
    as b'' and '', not None."""
    import access
    path = copy_sample(tmp_path, rel)
    table, key, col, other = (("Test", "ID", "BinAsc", "BinDsc") if "binIdx" in rel
                              else ("MSP_PROJECTS", "PROJ_ID", "RESERVED_BINARY_DATA", "PROJ_NAME"))
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute(f"INSERT INTO {table}({key}, {col}) VALUES(901, :b)", {"b": b""})
    cur.execute(f"INSERT INTO {table}({key}, {col}) VALUES(902, NULL)")
    con.commit()
    cur.execute(f"UPDATE {table} SET {other} = NULL WHERE {key} = 901")
    con.commit()
    cur.execute(f"SELECT {key}, {col} FROM {table} WHERE {key} >= 901 ORDER BY {key}")
    assert cur.fetchall() == [(901, b""), (902, None)]
    if table == "MSP_PROJECTS":
        # and an empty Long Text value is fetched as '', not None
        cur.execute("INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_PROP_AUTHOR) VALUES(903, '')")
        con.commit()
        cur.execute("SELECT PROJ_PROP_AUTHOR FROM MSP_PROJECTS WHERE PROJ_ID = 903")
        assert cur.fetchall() == [("",)]
    con.close()


@pytest.mark.parametrize("rel", ["V1997/testV1997.mdb", "V2003/testV2003.mdb",
                                 "V2010/testV2010.accdb"])
def test_explicit_null_is_stored_and_defaults_fill_only_columns_left_out(jetdump, tmp_path, rel):
    """Table1's numbers C, D, E, F and H default to 0: an INSERT that names
    a column and gives NULL stores NULL; a column the statement leaves out
    (or DEFAULT VALUES) takes its default. mdb-export reads the same."""
    import access
    path = copy_sample(tmp_path, rel)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("INSERT INTO Table1 (A, B, E, F) VALUES ('k1', 'b', NULL, :f)", {"f": None})
    cur.execute("INSERT INTO Table1 VALUES ('k2', 'b', NULL, 3, NULL, 2.5, NULL, NULL, 1)")
    cur.execute("/* named */ INSERT OR ABORT INTO [Table1] AS t (\"A\", [b], h) VALUES ('k3', 'b', NULL)")
    # Where a name stands, the engine reads a string literal as that name.
    cur.execute("INSERT INTO 'Table1' ('A', 'B', 'E') VALUES ('k9', 'b', NULL)")
    cur.executemany("INSERT INTO Table1 (A, B, D) VALUES (:a, 'b', :d)",
                    [{"a": "k4", "d": None}, {"a": "k5", "d": 7}])
    # A WITH clause before the INSERT changes nothing of which columns it names.
    cur.execute("WITH r(x) AS (SELECT NULL) INSERT INTO Table1 (A, B, E) SELECT 'k6', 'b', x FROM r")
    cur.execute("WITH RECURSIVE r(n, x) AS (SELECT 7, NULL UNION ALL SELECT n + 1, x FROM r "
                "WHERE n < 8), s AS MATERIALIZED (SELECT 1) "
                "INSERT INTO Table1 (A, B, D, F) SELECT 'k' || n, 'b', x, x FROM r")
    con.commit()
    want = {"k1": [0, 0, None, None, 0], "k2": [None, 3, None, 2.5, None],
            "k3": [0, 0, 0, 0, None], "k4": [0, None, 0, 0, 0], "k5": [0, 7, 0, 0, 0],
            "k6": [0, 0, None, 0, 0], "k7": [0, None, 0, None, 0], "k8": [0, None, 0, None, 0],
            "k9": [0, 0, None, 0, 0]}
    cur.execute("SELECT A, C, D, E, F, H FROM Table1 WHERE A LIKE 'k_'")
    assert {r[0]: [None if v is None else float(v) for v in r[1:]] for r in cur.fetchall()} == want
    con.close()
    rows = mdb_rows(path, "Table1")
    h = rows[0]
    got = {r[h.index("A")]: [None if r[h.index(c)] == "" else float(r[h.index(c)])
                             for c in "CDEFH"] for r in rows[1:] if r[h.index("A")] in want}
    assert got == want


def test_a_calculated_column_refuses_a_value_and_keeps_its_own(jetdump, tmp_path):
    """A value given for a calculated column would be dropped while the
    statement reports its row written: an UPDATE or INSERT that gives one is
    refused and the file stays as it was; SET of the column to its own value,
    and of the columns it is computed from, pass."""
    import access
    path = copy_sample(tmp_path, "V2010/calcFieldTestV2010.accdb")
    before = path.read_bytes()
    con = access.connect(Database=str(path))
    cur = con.cursor()
    with pytest.raises(access.Error, match='Column "LastFirstLen" is calculated and cannot be set'):
        cur.execute("UPDATE Table1 SET LastFirstLen = 99 WHERE ID = 1")
    con.rollback()
    with pytest.raises(access.Error, match='Column "LastFirst" is calculated and cannot be set'):
        cur.execute("INSERT INTO Table1 (FirstName, LastName, LastFirst) VALUES ('a', 'b', 'c')")
    con.rollback()
    con.close()
    assert path.read_bytes() == before
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("UPDATE Table1 SET LastFirstLen = LastFirstLen WHERE ID = 1")
    cur.execute("UPDATE Table1 SET LastName = 'Kent' WHERE ID = 1")
    assert cur.rowcount == 1
    cur.execute("INSERT INTO Table1 (FirstName, LastName) VALUES ('Clark', 'Kent')")
    con.commit()
    cur.execute("SELECT LastFirst FROM Table1 WHERE FirstName = 'Clark'")
    assert cur.fetchall() == [("Kent, Clark",)]
    cur.execute("SELECT LastFirst, LastFirstLen FROM Table1 WHERE ID = 1")
    assert cur.fetchall() == [("Kent, Bruce", 11)]
    con.close()
    # (mdbtools does not decode calculated columns: it reads the stored
    # column, jetdump's export the computed ones)
    rows = mdb_rows(path, "Table1")
    assert [r[2] for r in rows[1:] if r[0] == "1"] == ["Kent"]
    out = subprocess.run([str(jetdump), str(path), "Table1"], capture_output=True, check=True,
                         text=True).stdout.splitlines()
    assert [ln for ln in out if ln.startswith("1,")][0].startswith('1,"Bruce","Kent","Kent, Bruce","Gotham",11,')


# Texts of characters outside the Basic Multilingual Plane: the file holds
# UTF-16, where each such character takes two units; the file's own engine
# counts and finds by those units.
@pytest.mark.parametrize("last,first,length", [
    ("\U0001F600", "x", 5),
    ("a\U0001F600b", "\U0001F600", 8),
    ("Kent", "Clark", 11),
])
def test_a_calculated_length_counts_utf16_units(tmp_path, last, first, length):
    import access
    path = copy_sample(tmp_path, "V2010/calcFieldTestV2010.accdb")
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table1 (FirstName, LastName) VALUES (?, ?)", (first, last))
        rid = cur.lastrowid
        con.commit()
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        lf, n = cur.execute("SELECT LastFirst, LastFirstLen FROM Table1 WHERE ID = ?",
                            (rid,)).fetchone()
        assert lf == f"{last}, {first}"
        assert n == length == len(lf.encode("utf-16-le")) // 2


@pytest.mark.parametrize("expr,want", [
    ("Len('\U0001F600')", 2),
    ("Len('a\U0001F600b')", 4),
    ("InStr('\U0001F600x', 'x')", 3),
    ("InStr(3, '\U0001F600x\U0001F600x', 'x')", 3),
    ("InStr(4, '\U0001F600x\U0001F600x', 'x')", 6),
    ("InStr('a\U0001F600b', '\U0001F600')", 2),
    ("AscW('\U0001F600')", 0xD83D),
])
def test_text_positions_count_utf16_units(tmp_path, expr, want):
    import access
    path = copy_sample(tmp_path, "V2010/testV2010.accdb")
    with access.connect(Database=str(path)) as con:
        assert con.cursor().execute(f"SELECT {expr}").fetchone()[0] == want


@pytest.mark.parametrize("code", [55296, 55357, 56320, 57343])
def test_chrw_of_half_a_surrogate_pair_is_refused_before_a_write(tmp_path, code):
    """Such a unit is no character of its own: kept, the text would be no
    valid text; dropped, the row would hold another text than the one
    asked for."""
    import access
    path = copy_sample(tmp_path, "V2010/testV2010.accdb")
    before = path.read_bytes()
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        with pytest.raises(access.DataError):
            cur.execute(f"SELECT ChrW({code})").fetchall()
        with pytest.raises(access.DataError):
            cur.execute(f"INSERT INTO Table1(A, B, I) VALUES('k1', 'x' || ChrW({code}) || 'y', 1)")
        assert cur.execute("SELECT count(*) FROM Table1 WHERE A = 'k1'").fetchone()[0] == 0
        # The units either side of the surrogates are characters.
        assert cur.execute("SELECT ChrW(55295), ChrW(57344)").fetchone() == ("\ud7ff", "\ue000")
        con.commit()
    assert path.read_bytes() == before


def test_insert_returning_reads_calculated_columns_as_stored(tmp_path):
    """INSERT ... RETURNING gives each calculated column the value the row
    stores, as a SELECT of the row gives it afterwards, of every result type
    the file has (text, Long, Double, Currency, Yes/No, Decimal), by * and
    by name under an alias, on every row of the statement."""
    import access
    path = copy_sample(tmp_path, "V2010/calcFieldTestV2010.accdb")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    made = cur.execute("INSERT INTO Table1 (FirstName, LastName, City, Salary, Popularity) "
                       "VALUES ('Clark', 'Kent', 'Smallville', 120000, 2.5), "
                       "('Lois', 'Lane', NULL, 1000.5, 7.25) RETURNING *").fetchall()
    names = [d[0] for d in cur.description]
    ids = [r[names.index("ID")] for r in made]
    stored = cur.execute("SELECT * FROM Table1 WHERE ID IN (?, ?) ORDER BY ID", ids).fetchall()
    typed = lambda rows: [[(type(v).__name__, v) for v in r] for r in rows]
    assert typed(made) == typed(stored)
    calculated = ["LastFirst", "LastFirstLen", "MonthlySalary", "IsRich", "AllNames",
                  "WeeklySalary", "SalaryTest", "BoolTest", "DecimalTest", "FloatTest", "BigNumTest"]
    assert all(r[names.index(c)] is not None for r in made for c in calculated)
    made = cur.execute("INSERT INTO Table1 (FirstName, LastName, Salary, Popularity) VALUES ('Diana', 'Prince', 5, 1) "
                       "RETURNING LastFirst AS name, ID, IsRich, FirstName").fetchall()
    assert made == cur.execute("SELECT LastFirst, ID, IsRich, FirstName FROM Table1 "
                               "WHERE FirstName = 'Diana' AND LastName = 'Prince'").fetchall()
    assert made[0][0] == "Prince, Diana"
    con.close()


# OR IGNORE skips the rows whose key clashes and writes the others; the
# rows RETURNING gives are the written ones, each with its own values, as
# Python's sqlite3 gives them. (the rows of the statement: None for a key the
# table makes, or a key; keys 1 to 4 are in the file)
IGNORED_ROWS = [
    [None, 2, None],
    [2, None, 3, None],
    [None, None, 4],
    [1, 2],
]


@pytest.mark.parametrize("keys", IGNORED_ROWS)
def test_insert_or_ignore_returning_gives_the_written_rows(tmp_path, keys):
    import sqlite3
    import access
    path = copy_sample(tmp_path, "V2010/calcFieldTestV2010.accdb")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    before = cur.execute("SELECT max(ID) FROM Table1").fetchone()[0]
    rows = [(k, f"n{i}", f"L{i}") for i, k in enumerate(keys)]
    values = ", ".join("(?, ?, ?)" for _ in rows)
    flat = [v for r in rows for v in r]
    made = cur.execute(f"INSERT OR IGNORE INTO Table1(ID, FirstName, LastName) VALUES {values} "
                       "RETURNING ID, FirstName, LastFirst", flat).fetchall()
    stored = cur.execute("SELECT ID, FirstName, LastFirst FROM Table1 WHERE ID > ? ORDER BY ID",
                         (before,)).fetchall()
    assert made == stored
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE Table1(ID INTEGER PRIMARY KEY, FirstName, LastName)")
    peer.executemany("INSERT INTO Table1(ID) VALUES(?)", [(k,) for k in range(1, before + 1)])
    expected = peer.execute(f"INSERT OR IGNORE INTO Table1 VALUES {values} RETURNING ID, FirstName",
                            flat).fetchall()
    assert [(k, f) for k, f, _ in made] == expected
    assert [last for _, _, last in made] == [f"L{name[1:]}, {name}" for _, name, _ in made]
    con.close()


# lastrowid after OR IGNORE is the key of the last row written, whether the
# rows after it were skipped, in one statement or an executemany, with or
# without RETURNING; a statement that writes no row reports none (not the key
# an earlier statement made).
@pytest.mark.parametrize("keys", IGNORED_ROWS + [[101, 2], [3, 102, 1]])
@pytest.mark.parametrize("form", ["values", "returning", "executemany"])
def test_insert_or_ignore_lastrowid_is_the_last_row_written(tmp_path, keys, form):
    import access
    path = copy_sample(tmp_path, "V2010/calcFieldTestV2010.accdb")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("INSERT INTO Table1(FirstName) VALUES('before')")
    taken = {k for k, in cur.execute("SELECT ID FROM Table1").fetchall()}
    rows = [(k, f"n{i}") for i, k in enumerate(keys)]
    if form == "executemany":
        cur.executemany("INSERT OR IGNORE INTO Table1(ID, FirstName) VALUES (?, ?)", rows)
    else:
        values = ", ".join("(?, ?)" for _ in rows)
        cur.execute(f"INSERT OR IGNORE INTO Table1(ID, FirstName) VALUES {values}"
                    + (" RETURNING ID" if form == "returning" else ""),
                    [v for r in rows for v in r])
        if form == "returning":
            cur.fetchall()
    reported = cur.lastrowid
    written = [name for k, name in rows if k not in taken]
    expected = (cur.execute("SELECT ID FROM Table1 WHERE FirstName = ?", (written[-1],)).fetchone()[0]
                if written else None)
    assert reported == expected
    con.close()


@pytest.mark.parametrize("autocommit", [True, False])
def test_insert_or_ignore_keeps_the_other_rows_when_a_page_fills(jetdump, tmp_path, autocommit):
    """Rows long enough that the table takes new data pages as it grows:
    each statement writes one row and skips one with a clashing key, so that
    the skipped row is the first to want the next page."""
    import access
    path = copy_sample(tmp_path, "V2010/calcFieldTestV2010.accdb")
    con = access.connect(Database=str(path), Autocommit=autocommit)
    cur = con.cursor()
    before = cur.execute("SELECT count(*) FROM Table1").fetchone()[0]
    written = 0
    for i in range(120):
        cur.execute("INSERT OR IGNORE INTO Table1(ID, FirstName, LastName, City) "
                    "VALUES (?, ?, 'n', ?), (3, 'dup', 'd', ?)",
                    (1000 + i, f"new{i}", "c" * (200 + i % 50), "c" * 250))
        assert cur.rowcount == 1
        written += 1
    con.commit()
    con.close()
    exported = mdb_export(str(path), "Table1", by_name=True)
    assert len(exported) == before + written
    assert sorted(int(r["ID"]) for r in exported if int(r["ID"]) >= 1000) == list(range(1000, 1120))
    assert [r["FirstName"] for r in exported if r["ID"] == "3"] != ["dup"]
    check_indexes(jetdump, path)


# INSERT ... RETURNING gives every column of the row as the row stores it,
# as a later SELECT gives it (type and text): columns the statement gave
# (a Decimal with every digit of its precision), columns filled by their
# default, keys and calculated columns; an extended date as the column reads
# it. (the file, the columns given, their values)
CALC_FILE = "V2010/calcFieldTestV2010.accdb"
EXT_DATE_FILE = "V2019/extDateTestV2019.accdb"
RETURNED_AS_STORED = [
    (CALC_FILE, "FirstName", ["x"]),
    (CALC_FILE, "FirstName, Popularity", ["d", decimal.Decimal("-999999999999.999999")]),
    (CALC_FILE, "FirstName, LastName, Salary, Popularity", ["a", "b", 1000, decimal.Decimal("2")]),
    (CALC_FILE, "FirstName, Salary, Popularity", ["c", 12.5, 0.1]),
    (EXT_DATE_FILE, "Field1, DateExt", ["e", "2020-01-01 00:00:00.1234567"]),
    (EXT_DATE_FILE, "Field1, DateExt, DateNormal", ["f", datetime.datetime(1900, 2, 3, 4, 5, 6, 7),
                                                   datetime.datetime(2021, 6, 14, 1, 2, 3)]),
]


@pytest.mark.parametrize("sample, columns, values", RETURNED_AS_STORED)
def test_insert_returning_gives_each_column_as_stored(tmp_path, sample, columns, values):
    import access
    path = copy_sample(tmp_path, sample)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    marks = ", ".join("?" for _ in values)
    made = cur.execute(f"INSERT INTO Table1({columns}) VALUES ({marks}) RETURNING *", values).fetchall()
    key = [d[0] for d in cur.description].index("ID")
    stored = cur.execute("SELECT * FROM Table1 WHERE ID = ?", (made[0][key],)).fetchall()
    typed = lambda rows: [[(type(v).__name__, str(v)) for v in r] for r in rows]
    assert typed(made) == typed(stored)
    con.close()


@pytest.mark.parametrize("name", ["rowid", "OID", "_rowid_"])
def test_insert_returning_gives_the_rowid_of_each_written_row(tmp_path, name):
    """The engine names the row only after RETURNING is evaluated: each
    returned rowid must still be the one a later SELECT gives the row, also
    past a row OR IGNORE skipped."""
    import access
    path = copy_sample(tmp_path, "V2010/testV2010.accdb")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    made = cur.execute(f"INSERT INTO Table1 (A, I) VALUES ('r1', 1), ('r2', 2) RETURNING {name}, A").fetchall()
    stored = cur.execute("SELECT rowid, A FROM Table1 WHERE A IN ('r1', 'r2') ORDER BY A").fetchall()
    assert made == stored and all(r[0] > 0 for r in made)
    con.close()


def test_executemany_of_insert_or_ignore_returning_counts_the_rows_written(tmp_path):
    """rowcount counts the rows written, as without RETURNING: a row OR IGNORE
    skipped is no row."""
    import access
    path = copy_sample(tmp_path, "V2010/indexTestV2010.accdb")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("SELECT id FROM Table3 ORDER BY id LIMIT 1")
    taken = cur.fetchall()[0][0]
    rows = [(taken, "dup"), (702, "a"), (703, "b")]
    cur.executemany("INSERT OR IGNORE INTO Table3 (id, data) VALUES (?, ?) RETURNING id", rows)
    assert cur.rowcount == 2
    cur.executemany("INSERT OR IGNORE INTO Table3 (id, data) VALUES (?, ?)", rows)
    assert cur.rowcount == 0
    assert cur.execute("SELECT data FROM Table3 WHERE id IN (702, 703) ORDER BY id").fetchall() == [("a",), ("b",)]
    con.close()


def sparse_file(path, hex_path):
    """Writes the file that a sparse text of tests/jet/fuzz-regressions
    describes ("size N", then "OFFSET HEX" lines; '#' lines are notes)."""
    data = None
    for line in hex_path.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        at, value = line.split()
        if at == "size":
            data = bytearray(int(value))
        else:
            raw = bytes.fromhex(value)
            data[int(at, 16):int(at, 16) + len(raw)] = raw
    path.write_bytes(bytes(data))
    return path


def test_a_write_through_a_damaged_index_page_is_refused_and_other_work_commits(jetdump, tmp_path):
    """Index B of Table1 has an empty leaf below its root (a page copied
    over it). An INSERT whose key belongs there is refused as "Database
    corrupted" and writes nothing, with or without Autocommit; in a
    transaction the statements around it commit their rows."""
    import access
    fixture = (pathlib.Path(__file__).resolve().parents[1] / "jet" / "fuzz-regressions"
               / "index-leaf-emptied-by-a-copied-page.hex")
    path = sparse_file(tmp_path / "damaged.mdb", fixture)
    original = path.read_bytes()
    before = mdb_export(path, "Table1", by_name=True)
    damaged = "INSERT INTO Table1 (A, B) VALUES ('new', 'b500xx')"
    con = access.connect(Database=str(path))
    with pytest.raises(access.OperationalError, match='Database corrupted, index page 62 of table "Table1" is empty'):
        con.cursor().execute(damaged)
    con.close()
    assert path.read_bytes() == original
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table1 (A, B) VALUES ('first', 'b100xx')")
    with pytest.raises(access.OperationalError, match="Database corrupted"):
        cur.execute(damaged)
    cur.execute("INSERT INTO Table1 (A, B) VALUES ('third', 'b900xx')")
    con.commit()
    con.close()
    after = mdb_export(path, "Table1", by_name=True)
    added = list(after)
    for row in before:
        added.remove(row)
    assert sorted((r["A"], r["B"]) for r in added) == [("first", "b100xx"), ("third", "b900xx")]
    con = access.connect(Database=str(path), ReadOnly=True)
    assert sorted(r[0] for r in con.cursor().execute("SELECT A FROM Table1 WHERE A IN ('first', 'new', 'third')")) \
        == ["first", "third"]
    con.close()


# MSP_PROJECTS of the test2 files: PROJ_ID and PROJ_NAME each under a unique
# index; PROJ_PROP_AUTHOR a Long Text, RESERVED_BINARY_DATA an OLE Object.
# Row 1 ("Project1") is in the file. A row refused for its key whose long
# values are too long for the row (they go to pages of their own) leaves
# nothing behind: the rows beside it are written, the transaction goes on,
# and the file is byte for byte the one where that row was never tried.
PROJECT = "INSERT {} INTO MSP_PROJECTS (PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR, RESERVED_BINARY_DATA) VALUES "
GOOD_ROWS = [(1000, "new one", "a" * 3000, b"\x01" * 2000), (1001, "new two", "b" * 2500, None)]
# (how the refused row comes: one row of an OR IGNORE between the good ones,
# or a plain INSERT of its own after them that raises; the refused row)
REFUSED_ROWS = [
    ("or ignore", (1, "clash by id", "L" * 5000, b"\x02" * 6000)),
    ("or ignore", (1002, "Project1", "M" * 4000, None)),
    ("insert", (1, "clash by id", "L" * 5000, b"\x02" * 6000)),
    ("insert", (1002, "Project1", None, b"\x03" * 9000)),
]


def add_projects(cur, rows, how):
    marks = ", ".join("(?, ?, ?, ?)" for _ in rows)
    cur.execute(PROJECT.format("OR IGNORE" if how == "or ignore" else "") + marks,
                [v for r in rows for v in r])


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("how, refused", REFUSED_ROWS)
@pytest.mark.parametrize("rel", ["V2000/test2V2000.mdb", "V2010/test2V2010.accdb"])
def test_a_row_refused_for_its_key_leaves_no_long_values_behind(jetdump, samples, tmp_path, rel, how,
                                                                refused, autocommit):
    import access
    suffix = pathlib.Path(rel).suffix
    tried = sample_copy(samples, rel, tmp_path, "tried" + suffix)
    never = sample_copy(samples, rel, tmp_path, "never" + suffix)
    for path, refused_too in ((tried, True), (never, False)):
        con = access.connect(Database=str(path), Autocommit=autocommit)
        cur = con.cursor()
        if how == "or ignore":
            rows = [GOOD_ROWS[0], refused, GOOD_ROWS[1]] if refused_too else GOOD_ROWS
            add_projects(cur, rows, how)
            assert cur.rowcount == 2
        else:
            add_projects(cur, GOOD_ROWS, how)
            if refused_too:
                # The row is refused, not the long value it would have stored.
                with pytest.raises(access.OperationalError,
                                   match="^New row violates uniqueness constraint for index$"):
                    add_projects(cur, [refused], how)
        # The transaction goes on after the refused row.
        cur.execute("UPDATE MSP_PROJECTS SET PROJ_PROP_AUTHOR = 'then' WHERE PROJ_ID = 1")
        con.commit()
        con.close()
    assert open(tried, "rb").read() == open(never, "rb").read()
    exported = {r["PROJ_ID"]: r for r in mdb_export(str(tried), "MSP_PROJECTS", by_name=True)}
    for key, name, author, binary in GOOD_ROWS:
        row = exported[str(key)]
        assert (row["PROJ_NAME"], row["PROJ_PROP_AUTHOR"]) == (name, author)
        assert row["RESERVED_BINARY_DATA"] == (binary.hex().upper() if binary else None)
    assert exported["1"]["PROJ_NAME"] == "Project1" and exported["1"]["PROJ_PROP_AUTHOR"] == "then"
    check_indexes(jetdump, tried)


# A row of a file's table is never replaced: a statement whose conflict
# resolution is REPLACE fails at its first conflict with a constraint error
# that says so, and undoes itself. Without a conflict the row is written, as
# REPLACE writes it. Table2 of indexTest has the unique key id 0 to 2.
REPLACE_CONFLICTS = [
    ("INSERT OR REPLACE INTO Table2 (id, data) VALUES (1, 'new')", ()),
    ("REPLACE INTO Table2 (id, data) VALUES (7, 'seven'), (1, 'new')", ()),
    ("REPLACE INTO Table2 (id, data) VALUES (?, ?)", (2, "new")),
    ("UPDATE OR REPLACE Table2 SET id = 2 WHERE id = 1", ()),
]


@pytest.mark.parametrize("statement, params", REPLACE_CONFLICTS)
def test_replace_conflicts_are_refused_as_such(tmp_path, statement, params):
    import access
    path = copy_sample(tmp_path, "V2010/indexTestV2010.accdb")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    before = cur.execute("SELECT id, data FROM Table2 ORDER BY id").fetchall()
    with pytest.raises(access.OperationalError) as e:
        cur.execute(statement, params)
    assert str(e.value) == ('Table "Table2" does not resolve conflicts by REPLACE: '
                            'New row violates uniqueness constraint for index'), statement
    assert e.value.error_code == "19"
    assert cur.execute("SELECT id, data FROM Table2 ORDER BY id").fetchall() == before
    cur.execute("REPLACE INTO Table2 (id, data) VALUES (8, 'eight')")
    con.close()
    assert [r for r in mdb_export(str(path), "Table2")] == \
        [[str(i), d] for i, d in before] + [["8", "eight"]]


# Each executemany of a statement that writes is all rows or none, however
# the statement begins: a failing row undoes the rows before it, inside an
# explicit transaction too (its earlier work stays). indexTest: Table2 has the
# unique key id 0 to 2 and a 50-character data column; Table3's rows 10, 11
# and 13 are referred to by Table1, whose delete does not cascade.
PARTIAL_MANY = [
    ("REPLACE INTO Table2 (id, data) VALUES (?, ?)", [(60, "a"), (61, "b"), (1, "clash")]),
    ("INSERT OR REPLACE INTO Table2 (id, data) VALUES (?, ?)", [(60, "a"), (1, "clash")]),
    ("/* first */ REPLACE INTO Table2 (id, data) VALUES (?, ?)", [(60, "a"), (1, "clash")]),
    ("-- first\nreplace into Table2 (id, data) values (?, ?)", [(60, "a"), (1, "clash")]),
    ("WITH v(a) AS (SELECT 1) INSERT INTO Table2 (id, data) VALUES (?, ?)",
     [(60, "a"), (61, "b"), (1, "clash")]),
    ("with v(a) as (select 1) update Table2 set data = ? where id = ?",
     [("a", 0), ("b", 1), ("c" * 60, 2)]),
    ("WITH v(a) AS (SELECT 1) DELETE FROM Table3 WHERE id = ?", [(12,), (10,)]),
    ("WITH v(a) AS (SELECT 1) REPLACE INTO Table2 (id, data) VALUES (?, ?)", [(60, "a"), (2, "clash")]),
    ("/* first */ insert into Table2 (id, data) values (?, ?)", [(60, "a"), (1, "clash")]),
    ("-- first\nupdate Table2 set data = ? where id = ?", [("a", 0), ("c" * 60, 2)]),
    ("delete from Table3 where id = ?", [(12,), (10,)]),
]


@pytest.mark.parametrize("explicit", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize("statement, rows", PARTIAL_MANY)
def test_a_failing_executemany_writes_no_row_whatever_its_statement(jetdump, tmp_path, statement, rows,
                                                                     explicit):
    import access
    path = copy_sample(tmp_path, "V2010/indexTestV2010.accdb")
    before = {t: mdb_export(str(path), t) for t in ("Table1", "Table2", "Table3")}
    con = access.connect(Database=str(path), Autocommit=not explicit)
    cur = con.cursor()
    if explicit:
        cur.execute("INSERT INTO Table3 (id, data) VALUES (20, 'kept')")
    with pytest.raises(access.Error):
        cur.executemany(statement, rows)
    if explicit:
        con.commit()
    con.close()
    expected = dict(before)
    if explicit:
        expected["Table3"] = before["Table3"] + [["20", "kept"]]
    assert {t: mdb_export(str(path), t) for t in expected} == expected
    check_indexes(jetdump, path)


# Under REPLACE, a refusal that is no uniqueness conflict (a null key, a row
# whose parent is missing, a key update the relationship does not cascade)
# is the constraint error the same statement gives without REPLACE.
OTHER_REFUSALS_UNDER_REPLACE = [
    ("REPLACE INTO Table2 (id, data) VALUES (NULL, 'n')",
     "Null value found in row for primary key or required index"),
    ("REPLACE INTO Table1 (id, otherfk1, otherfk2, data) VALUES (9, 99, 10, 'x')",
     "Adding a row violates constraint"),
    ("UPDATE OR REPLACE Table2 SET id = 60 WHERE id = 0", "Updating the row violates constraint"),
]


@pytest.mark.parametrize("statement, message", OTHER_REFUSALS_UNDER_REPLACE)
def test_other_refusals_under_replace_keep_their_message(tmp_path, statement, message):
    import access
    path = copy_sample(tmp_path, "V2010/indexTestV2010.accdb")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    plain = statement.replace("REPLACE INTO", "INSERT INTO").replace("UPDATE OR REPLACE", "UPDATE")
    before = {t: mdb_export(str(path), t) for t in ("Table1", "Table2")}
    for sql in (statement, plain):
        with pytest.raises(access.OperationalError) as e:
            cur.execute(sql)
        assert (str(e.value), e.value.error_code) == (message, "19"), sql
    con.close()
    assert {t: mdb_export(str(path), t) for t in before} == before


# A conflict clause is about a row's uniqueness and its required values,
# never its relationships: under OR IGNORE a row whose parent is missing (or
# a key update the relationship refuses) fails the statement as it does
# without the clause, and no row of the statement is kept. The row a
# duplicate key or a null key refuses is skipped.
RELATIONSHIP_REFUSALS_UNDER_IGNORE = [
    ("INSERT OR IGNORE INTO Table1 (id, otherfk1, otherfk2, data) VALUES (9, 99, 10, 'x')",
     "Adding a row violates constraint"),
    # The first row has its parents, the second none.
    ("INSERT OR IGNORE INTO Table1 (id, otherfk1, otherfk2, data) "
     "SELECT id + 20, id * 50, NULL, 'y' FROM Table2 WHERE id < 2 ORDER BY id",
     "Adding a row violates constraint"),
    ("UPDATE OR IGNORE Table2 SET id = 60 WHERE id = 0", "Updating the row violates constraint"),
    ("UPDATE OR IGNORE Table1 SET otherfk2 = 99 WHERE id = 3", "Updating the row violates constraint"),
]


@pytest.mark.parametrize("statement, message", RELATIONSHIP_REFUSALS_UNDER_IGNORE)
def test_a_relationship_refusal_is_not_ignored(tmp_path, statement, message):
    import access
    path = copy_sample(tmp_path, "V2010/indexTestV2010.accdb")
    before = {t: mdb_export(str(path), t) for t in ("Table1", "Table2")}
    con = access.connect(Database=str(path))
    cur = con.cursor()
    plain = statement.replace(" OR IGNORE", "")
    for sql in (statement, plain):
        with pytest.raises(access.OperationalError) as e:
            cur.execute(sql)
        assert (str(e.value), e.value.error_code) == (message, "19"), sql
    con.close()
    assert {t: mdb_export(str(path), t) for t in before} == before


@pytest.mark.parametrize("clause", ["OR ROLLBACK", "OR FAIL"])
@pytest.mark.parametrize("statement, message", [
    # The first row has its parents, the second none.
    ("INSERT {} INTO Table1 (id, otherfk1, otherfk2, data, otherfk3) "
     "SELECT 51, 0, 10, 'kept?', 0 UNION ALL SELECT 52, 99, 10, 'orphan', 0",
     "Adding a row violates constraint"),
    ("UPDATE {} Table1 SET otherfk2 = 99", "Updating the row violates constraint"),
])
@pytest.mark.parametrize("autocommit", [False, True])
def test_a_relationship_refusal_undoes_its_statement_alone(tmp_path, clause, statement, message,
                                                           autocommit):
    """OR ROLLBACK and OR FAIL are about conflicts, never relationships: the
    refused statement is undone whole, the transaction and its earlier
    writes go on."""
    import access
    path = copy_sample(tmp_path, "V2010/indexTestV2010.accdb")
    before = mdb_export(str(path), "Table1")
    con = access.connect(Database=str(path), Autocommit=autocommit)
    cur = con.cursor()
    cur.execute("INSERT INTO Table2 (id, data) VALUES (7, 'pre')")
    with pytest.raises(access.OperationalError) as e:
        cur.execute(statement.format(clause))
    assert (str(e.value), e.value.error_code) == (message, "19")
    assert cur.execute("SELECT data FROM Table2 WHERE id = 7").fetchall() == [("pre",)]
    con.commit()
    con.close()
    assert mdb_export(str(path), "Table1") == before
    assert ["7", "pre"] in mdb_export(str(path), "Table2")


@pytest.mark.parametrize("statement", [
    "INSERT OR IGNORE INTO Table2 (id, data) VALUES (0, 'again')",
    "INSERT OR IGNORE INTO Table2 (id, data) VALUES (NULL, 'no key')",
    # A duplicate whose parent is missing as well is skipped as a duplicate.
    "INSERT OR IGNORE INTO Table1 (id, otherfk1, otherfk2, data, otherfk3) VALUES (0, 99, 10, 'x', 0)",
])
def test_or_ignore_skips_a_duplicate_or_null_key(tmp_path, statement):
    import access
    path = copy_sample(tmp_path, "V2010/indexTestV2010.accdb")
    table = statement.split()[4]
    before = mdb_export(str(path), table)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute(statement)
        assert cur.rowcount == 0
    assert mdb_export(str(path), table) == before
