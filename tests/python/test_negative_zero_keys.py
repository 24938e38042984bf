"""A zero given with a minus sign is stored, and keyed, as the zero it is.

indexTest's Table2 has a Long Integer primary key "id", a second index and a
foreign key over the same column; made a Decimal column (jetdump
--make-decimal) on a Jet4 and an Access 2010 file, it takes a negative zero
given as a text, a float or a decimal, through INSERT, UPDATE and
executemany. The row must read as 0, mdb-export must show it without a
sign, the unique key must then refuse a second 0, `jetdump --check-indexes`
must find every entry keyed by the value its row stores, and DELETE must
find the entries it removes.

A file that already holds a negative zero decimal (its row's sign bit set,
its keys those of -0) is made by patching a copy: `WHERE id = 0` must find
its row through the index, and --check-indexes must report the entries.
UPDATE and DELETE of that row must find its entries under the -0 keys they
were written with, and leave the indexes whole.
"""
import decimal
import math
import pathlib
import struct
import subprocess

import pytest

import access
from conftest import TableDefinition, mdb_export, require_jetdump, run_tool, sample_copy

D = decimal.Decimal
FILES = ["V2000/indexTestV2000.mdb", "V2010/indexTestV2010.accdb"]
NEGATIVE_ZEROS = ["-0", "-0.00", "-0.00000", -0.0, D("-0"), D("-0.0000")]


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export")


def decimal_key_copy(jetdump, samples, folder, rel):
    """A copy of rel whose emptied Table2 has id as a Decimal(18, 4)."""
    path = str(sample_copy(samples, rel, folder))
    run_tool([jetdump, "--sql", path, "DELETE FROM Table1", "DELETE FROM Table2"], timeout=120)
    run_tool([jetdump, "--make-decimal", path, "Table2", "id", 18, 4], timeout=120)
    return path


def check_indexes(jetdump, path):
    return subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True,
                          text=True, timeout=300)


def write_negative_zero(cur, how, value):
    if how == "insert":
        cur.execute("INSERT INTO Table2 (id, data) VALUES (?, 'neg')", (value,))
    elif how == "update":
        cur.execute("INSERT INTO Table2 (id, data) VALUES (5, 'neg')")
        cur.execute("UPDATE Table2 SET id = ? WHERE id = 5", (value,))
    else:
        cur.executemany("INSERT INTO Table2 (id, data) VALUES (?, ?)", [(value, "neg")])


@pytest.mark.parametrize("rel", FILES)
@pytest.mark.parametrize("how", ["insert", "update", "executemany"])
def test_negative_zero_decimal_is_stored_and_keyed_as_zero(jetdump, samples, tmp_path, rel, how):
    path = decimal_key_copy(jetdump, samples, tmp_path, rel)
    for value in NEGATIVE_ZEROS:
        con = access.connect(Database=path)
        cur = con.cursor()
        cur.execute("DELETE FROM Table2")
        write_negative_zero(cur, how, value)
        # The primary key holds 0 already.
        with pytest.raises(access.OperationalError, match="uniqueness"):
            cur.execute("INSERT INTO Table2 (id, data) VALUES (0, 'zero')")
        assert cur.execute("SELECT id, data FROM Table2").fetchall() == [(D("0.0000"), "neg")]
        assert cur.execute("SELECT data FROM Table2 WHERE id = 0").fetchall() == [("neg",)]
        con.close()
        assert [r[0] for r in mdb_export(path, "Table2")] == ["0.0000"], repr(value)
        r = check_indexes(jetdump, path)
        assert r.returncode == 0, (repr(value), r.stdout + r.stderr)
        con = access.connect(Database=path)
        con.cursor().execute("DELETE FROM Table2")
        con.close()


# Jet4 and later data pages: the page type 1 at 0, the page of the table
# definition at 4, the row count at 12, then the 2-byte offsets of the rows
# (the low 13 bits the place of the row in the page). A row begins with its
# 2-byte column count, then the fixed columns, each at the offset its
# descriptor gives (2 bytes at 21). An index entry's key is followed by its
# row pointer: 3 bytes of page number (big-endian), 1 byte of row.
DECIMAL_NEGATIVE_ZERO = b"\x80" + bytes(16)


def patch_zero_rows(path, table, column, key_zero, key_negative_zero, zero=True,
                    negative_zero=DECIMAL_NEGATIVE_ZERO):
    """Makes every row of table whose column holds a zero keyed key_zero a
    negative zero as an older writer left it: the entries of that key that
    point into the table get key_negative_zero, the rows their sign byte
    (the column's bytes become negative_zero, a Decimal's by default).
    Without zero, the rows of key_zero hold another value, which becomes
    -0. Gives the number of entries and the rows (page, row) patched."""
    definition = TableDefinition(path, table)
    descriptor = definition.columns[column]
    fixed_at = int.from_bytes(definition.data[descriptor + 21:descriptor + 23], "little")
    data = definition.data
    definition_page = definition.at // 4096
    entries = []
    rows = set()
    at = data.find(key_zero)
    while at >= 0:
        pointer = data[at + len(key_zero):at + len(key_zero) + 4]
        base = int.from_bytes(pointer[:3], "big") * 4096
        if base + 8 <= len(data) and data[base] == 1 and \
                int.from_bytes(data[base + 4:base + 8], "little") == definition_page:
            entries.append(at)
            rows.add((base // 4096, pointer[3]))
        at = data.find(key_zero, at + 1)
    for at in entries:
        data[at:at + len(key_zero)] = key_negative_zero
    for page, row in rows:
        base = page * 4096
        start = base + (struct.unpack_from("<H", data, base + 14 + 2 * row)[0] & 0x1FFF)
        value_at = start + 2 + fixed_at
        size = len(negative_zero)
        assert not zero or data[value_at:value_at + size] == bytes(size), (page, row)
        data[value_at:value_at + size] = negative_zero
    definition.write()
    return len(entries), sorted(rows)


def patch_negative_zero(path, key_zero, key_negative_zero, table="Table2", column="id",
                        indexes=2):
    """Makes the one row of table (column 0) a negative zero as an older
    writer left it: every index entry of its key (in as many indexes) and the
    sign byte of its row. Table2: its id index, and the one the primary key
    and the foreign key share."""
    entries, rows = patch_zero_rows(path, table, column, key_zero, key_negative_zero)
    assert (entries, len(rows)) == (indexes, 1), (entries, rows)


@pytest.mark.parametrize("rel", FILES)
def test_a_stored_negative_zero_is_found_and_reported(jetdump, samples, tmp_path, rel):
    path = decimal_key_copy(jetdump, samples, tmp_path, rel)
    con = access.connect(Database=path)
    con.cursor().execute("INSERT INTO Table2 (id, data) VALUES (0, 'old')")
    con.close()
    # Ascending keys: a start byte, a sign marker, the 16-byte magnitude.
    patch_negative_zero(path, b"\x7f\xff" + bytes(16), b"\x7f\x00" + b"\xff" * 16)
    assert [r[0] for r in mdb_export(path, "Table2")] == ["-0.0000"]
    con = access.connect(Database=path)
    cur = con.cursor()
    assert cur.execute("SELECT id, data FROM Table2").fetchall() == [(D("0.0000"), "old")]
    for sql in ("SELECT data FROM Table2 WHERE id = 0", "SELECT data FROM Table2 WHERE id = ?",
                "SELECT data FROM Table2 WHERE id BETWEEN -1 AND 0",
                "SELECT data FROM Table2 WHERE id >= 0"):
        assert cur.execute(sql, (0,) if "?" in sql else ()).fetchall() == [("old",)], sql
    # The engine reads it as 0, which is not below zero.
    for sql in ("SELECT data FROM Table2 WHERE id < 0", "SELECT data FROM Table2 WHERE id > 0"):
        assert cur.execute(sql).fetchall() == [], sql
    con.close()
    r = check_indexes(jetdump, path)
    assert r.returncode != 0
    assert "unexpected entry 7F00" + "FF" * 16 in r.stdout, r.stdout


def negative_zero_copy(jetdump, samples, folder, rel):
    """A copy of rel whose Table2 holds one row, id 0 as an older version of
    this module wrote a "-0": the sign bit set in the row and in its keys."""
    path = decimal_key_copy(jetdump, samples, folder, rel)
    con = access.connect(Database=path)
    con.cursor().execute("INSERT INTO Table2 (id, data) VALUES (0, 'old')")
    con.close()
    patch_negative_zero(path, b"\x7f\xff" + bytes(16), b"\x7f\x00" + b"\xff" * 16)
    assert [r[0] for r in mdb_export(path, "Table2")] == ["-0.0000"]
    return path


# Each statement changes the old row; the rows left, as mdb-export shows
# them afterwards.
STORED_ZERO_CHANGES = [
    ("DELETE FROM Table2 WHERE id = 0", []),
    ("DELETE FROM Table2", []),
    ("UPDATE Table2 SET data = 'new' WHERE id = 0", [["0.0000", "new"]]),
    ("UPDATE Table2 SET id = 7 WHERE data = 'old'", [["7.0000", "old"]]),
    # An update that sets the values the row holds writes the zero unsigned.
    ("UPDATE Table2 SET id = 0 WHERE id = 0", [["0.0000", "old"]]),
    ("UPDATE Table2 SET id = id", [["0.0000", "old"]]),
    ("UPDATE Table2 SET data = data", [["0.0000", "old"]]),
]


@pytest.mark.parametrize("rel", FILES)
@pytest.mark.parametrize("sql, left", STORED_ZERO_CHANGES)
def test_a_stored_negative_zero_row_can_be_changed(jetdump, samples, tmp_path, rel, sql, left):
    path = negative_zero_copy(jetdump, samples, tmp_path, rel)
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute(sql)
    assert cur.rowcount == 1
    con.commit()
    con.close()
    assert mdb_export(path, "Table2") == left
    r = check_indexes(jetdump, path)
    assert r.returncode == 0, r.stdout + r.stderr
    # The key is free again for a new zero (or still held by the updated one).
    con = access.connect(Database=path)
    cur = con.cursor()
    if left and left[0][0] == "0.0000":
        with pytest.raises(access.OperationalError, match="uniqueness"):
            cur.execute("INSERT INTO Table2 (id, data) VALUES (0, 'zero')")
    else:
        cur.execute("INSERT INTO Table2 (id, data) VALUES (0, 'zero')")
        assert cur.execute("SELECT data FROM Table2 WHERE id = 0").fetchall() == [("zero",)]
    con.close()


# A zero written next to a stored negative zero is the same key of the
# unique index: refused, and the file keeps its one row.
ZERO_AGAIN = [
    ("INSERT INTO Table2 (id, data) VALUES (0, 'zero')", ()),
    ("INSERT INTO Table2 (id, data) VALUES (?, 'zero')", (D("-0.00"),)),
    ("UPDATE Table2 SET id = 0 WHERE id = 5", ()),
]


@pytest.mark.parametrize("rel", FILES)
@pytest.mark.parametrize("sql, params", ZERO_AGAIN)
def test_a_zero_beside_a_stored_negative_zero_is_a_duplicate(jetdump, samples, tmp_path, rel, sql,
                                                             params):
    path = negative_zero_copy(jetdump, samples, tmp_path, rel)
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("INSERT INTO Table2 (id, data) VALUES (5, 'five')")
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.execute(sql, params)
    con.close()
    assert mdb_export(path, "Table2") == [["-0.0000", "old"], ["5.0000", "five"]]


# testIndexProperties' TableUnique2_temp has a unique index over the text
# data1 and data2, made a Decimal column: the zero keyed with its sign is
# the index's second column.
@pytest.mark.parametrize("rel", ["V2000/testIndexPropertiesV2000.mdb",
                                 "V2010/testIndexPropertiesV2010.accdb"])
def test_a_stored_negative_zero_second_key_column(jetdump, samples, tmp_path, rel):
    path = str(sample_copy(samples, rel, tmp_path))
    run_tool([jetdump, "--sql", path, "DELETE FROM TableUnique2_temp"], timeout=120)
    run_tool([jetdump, "--make-decimal", path, "TableUnique2_temp", "data2", 10, 2], timeout=120)
    con = access.connect(Database=path)
    con.cursor().execute("INSERT INTO TableUnique2_temp (row, data1, data2) VALUES ('r', 'a', 0)")
    con.close()
    # The key of data1, then data2's start byte, sign marker and magnitude;
    # the row's own bytes have no start byte.
    patch_negative_zero(path, b"\x7f\xff" + bytes(16), b"\x7f\x00" + b"\xff" * 16,
                        "TableUnique2_temp", "data2", 1)
    con = access.connect(Database=path)
    cur = con.cursor()
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.execute("INSERT INTO TableUnique2_temp (row, data1, data2) VALUES ('s', 'a', 0)")
    cur.execute("INSERT INTO TableUnique2_temp (row, data1, data2) VALUES ('t', 'b', 0)")
    cur.execute("UPDATE TableUnique2_temp SET row = 'q' WHERE row = 'r'")
    con.close()
    assert check_indexes(jetdump, path).returncode == 0
    con = access.connect(Database=path)
    con.cursor().execute("DELETE FROM TableUnique2_temp WHERE data1 = 'a'")
    con.close()
    assert mdb_export(path, "TableUnique2_temp") == [["t", "b", "0.00"]]
    assert check_indexes(jetdump, path).returncode == 0


# indexTest's relationships: Table1.otherfk1 refers to Table2.id, whose
# deletes cascade and whose key updates are refused while a row refers to
# it; Table1.otherfk2 refers to Table3.id, whose updates cascade
# and whose deletes are refused while a row refers to it. Both sides made
# Decimal, a stored negative zero on either side is the key 0 for every
# check and cascade. Each case: the parent table, the child's column, which
# side holds the stored -0 ("parent", or "children": the two children of 0),
# the statement, whether it is refused, and Table1's (id, key) afterwards.
ASC_ZERO = b"\x7f\xff" + bytes(16)
ASC_NEGATIVE_ZERO = b"\x7f\x00" + b"\xff" * 16
RELATED_ZEROS = [
    ("Table2", "otherfk1", "parent",
     "INSERT INTO Table1 (id, otherfk1, otherfk2, otherfk3, data) VALUES (3, 0, NULL, NULL, 'c')",
     False, [("3", "0.0000")]),
    ("Table3", "otherfk2", "parent",
     "INSERT INTO Table1 (id, otherfk1, otherfk2, otherfk3, data) VALUES (3, NULL, 0, NULL, 'c')",
     False, [("3", "0.0000")]),
    ("Table2", "otherfk1", "children", "DELETE FROM Table2 WHERE id = 0", False, []),
    ("Table2", "otherfk1", "parent", "DELETE FROM Table2 WHERE id = 0", False, []),
    ("Table2", "otherfk1", "children", "UPDATE Table2 SET id = 9 WHERE id = 0", True,
     [("1", "-0.0000"), ("2", "-0.0000")]),
    ("Table3", "otherfk2", "children", "DELETE FROM Table3 WHERE id = 0", True,
     [("1", "-0.0000"), ("2", "-0.0000")]),
    ("Table3", "otherfk2", "children", "UPDATE Table3 SET id = 9 WHERE id = 0", False,
     [("1", "9.0000"), ("2", "9.0000")]),
    ("Table3", "otherfk2", "parent", "UPDATE Table3 SET id = 9 WHERE id = 0", False,
     [("1", "9.0000"), ("2", "9.0000")]),
]


@pytest.mark.parametrize("rel", FILES)
@pytest.mark.parametrize("parent, column, negative, sql, refused, left", RELATED_ZEROS)
def test_relationships_find_keys_stored_as_negative_zero(jetdump, samples, tmp_path, rel, parent,
                                                         column, negative, sql, refused, left):
    path = str(sample_copy(samples, rel, tmp_path))
    run_tool([jetdump, "--sql", path, "DELETE FROM Table1", "DELETE FROM Table2",
              "DELETE FROM Table3"], timeout=120)
    run_tool([jetdump, "--make-decimal", path, parent, "id", 18, 4], timeout=120)
    run_tool([jetdump, "--make-decimal", path, "Table1", column, 18, 4], timeout=120)
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.executemany(f"INSERT INTO {parent} (id, data) VALUES (?, ?)", [(0, "p0"), (5, "p5")])
    if negative == "children" or not sql.startswith("INSERT"):
        cur.executemany(f"INSERT INTO Table1 (id, otherfk1, otherfk2, otherfk3, data) "
                        f"VALUES (?, NULL, NULL, NULL, ?)", [(1, "c1"), (2, "c2")])
        cur.execute(f"UPDATE Table1 SET {column} = 0")
    con.close()
    patched = parent if negative == "parent" else "Table1"
    _, rows = patch_zero_rows(path, patched, "id" if negative == "parent" else column,
                              ASC_ZERO, ASC_NEGATIVE_ZERO)
    assert len(rows) == (1 if negative == "parent" else 2)
    con = access.connect(Database=path)
    cur = con.cursor()
    if refused:
        with pytest.raises(access.OperationalError, match="violates constraint"):
            cur.execute(sql)
    else:
        cur.execute(sql)
    con.close()
    position = 1 if column == "otherfk1" else 2
    assert [(r[0], r[position]) for r in mdb_export(path, "Table1")] == left
    # Once no stored negative zero is left, every entry is the key its row holds.
    if not any("-0.0000" in r for t in ("Table1", parent) for r in mdb_export(path, t)):
        r = check_indexes(jetdump, path)
        assert r.returncode == 0, r.stdout + r.stderr


# A stored -0 beside a 0 under the unique key (both read as 0): an update
# that leaves the key alone keeps the row's -0 and its keys, as moving them
# to 0 would make a duplicate the file did not hold; a new key moves it.
# Afterwards the -0 row is still found by its keys (deleted), which leaves
# the indexes whole.
TWIN_UPDATES = [
    ("UPDATE Table2 SET data = 'B2' WHERE data = 'B'", [["0.0000", "A"], ["-0.0000", "B2"]]),
    ("UPDATE Table2 SET id = 0, data = 'B2' WHERE data = 'B'", [["0.0000", "A"], ["-0.0000", "B2"]]),
    ("UPDATE Table2 SET id = id, data = data", [["0.0000", "A"], ["-0.0000", "B"]]),
    ("UPDATE Table2 SET data = 'A2' WHERE data = 'A'", [["0.0000", "A2"], ["-0.0000", "B"]]),
    ("UPDATE Table2 SET id = 3 WHERE data = 'B'", [["0.0000", "A"], ["3.0000", "B"]]),
]


@pytest.mark.parametrize("rel", FILES)
@pytest.mark.parametrize("sql, left", TWIN_UPDATES)
def test_an_update_beside_a_zero_twin_keeps_the_negative_zero(jetdump, samples, tmp_path, rel, sql,
                                                              left):
    path = decimal_key_copy(jetdump, samples, tmp_path, rel)
    con = access.connect(Database=path)
    con.cursor().executemany("INSERT INTO Table2 (id, data) VALUES (?, ?)", [(0, "A"), (-1, "B")])
    con.close()
    # The key of -1 (a Decimal(18, 4): 10000 units) becomes that of -0.
    minus_one = b"\x7f\x00" + bytes(b ^ 0xFF for b in (10000).to_bytes(16, "big"))
    entries, rows = patch_zero_rows(path, "Table2", "id", minus_one, ASC_NEGATIVE_ZERO, zero=False)
    assert (entries, len(rows)) == (2, 1)
    assert mdb_export(path, "Table2") == [["0.0000", "A"], ["-0.0000", "B"]]
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute(sql)
    con.close()
    assert sorted(mdb_export(path, "Table2")) == sorted(left)
    con = access.connect(Database=path)
    cur = con.cursor()
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.execute("INSERT INTO Table2 (id, data) VALUES (0, 'C')")
    cur.execute("DELETE FROM Table2 WHERE data LIKE 'B%'")
    assert cur.rowcount == 1
    con.close()
    r = check_indexes(jetdump, path)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("rel", FILES)
def test_an_update_of_other_fixed_columns_rewrites_a_negative_zero(jetdump, samples, tmp_path, rel):
    """indexTest's Table1 with its key id made Decimal: an update of only
    the unindexed Long column otherfk3, which could be written over the
    row's own bytes, writes the row's stored -0 again as 0 with its keys."""
    path = str(sample_copy(samples, rel, tmp_path))
    run_tool([jetdump, "--sql", path, "DELETE FROM Table1"], timeout=120)
    run_tool([jetdump, "--make-decimal", path, "Table1", "id", 18, 4], timeout=120)
    con = access.connect(Database=path)
    con.cursor().execute("INSERT INTO Table1 (id, otherfk1, otherfk2, otherfk3, data) "
                         "VALUES (0, NULL, NULL, 1, 'x')")
    con.close()
    _, rows = patch_zero_rows(path, "Table1", "id", ASC_ZERO, ASC_NEGATIVE_ZERO)
    assert len(rows) == 1
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("UPDATE Table1 SET otherfk3 = 5")
    assert cur.rowcount == 1
    con.close()
    assert mdb_export(path, "Table1") == [["0.0000", None, None, "x", "5"]]
    r = check_indexes(jetdump, path)
    assert r.returncode == 0, r.stdout + r.stderr


# testV2000's and testV2010's Table3 have the Long Integer auto-number key a
# (an index and the primary key), made a Single or a Double without
# rows: -0.0 is the number 0 there, one key with 0.0.
FLOAT_FILES = ["V2000/testV2000.mdb", "V2010/testV2010.accdb"]
FLOAT_TYPES = {"single": (6, 4), "double": (7, 8)}


def make_float_columns(path, kind, columns):
    """Makes each (table, column) of the emptied tables a Single or a Double."""
    with access.connect(Database=path) as con:
        for table in dict.fromkeys(t for t, _ in columns):
            con.cursor().execute(f"DELETE FROM {table}")
    code, size = FLOAT_TYPES[kind]
    for table, column in columns:
        definition = TableDefinition(path, table)
        at = definition.columns[column]
        definition.data[at] = code
        definition.data[at + 15] &= ~0x04  # no auto-number
        definition.data[at + 23:at + 25] = size.to_bytes(2, "little")
        definition.write()


def float_key_copy(samples, folder, rel, kind):
    path = str(sample_copy(samples, rel, folder))
    make_float_columns(path, kind, [("Table3", "a")])
    return path


def float_zero_keys(kind):
    """The ascending keys of 0.0 and of -0.0 as the sign makes them."""
    size = FLOAT_TYPES[kind][1]
    return b"\x7f\x80" + bytes(size - 1), b"\x7f\x7f" + b"\xff" * (size - 1)


@pytest.mark.parametrize("rel", FLOAT_FILES)
@pytest.mark.parametrize("kind", FLOAT_TYPES)
@pytest.mark.parametrize("how", ["insert", "update", "executemany"])
def test_a_float_negative_zero_is_keyed_as_zero(jetdump, samples, tmp_path, rel, kind, how):
    path = float_key_copy(samples, tmp_path, rel, kind)
    con = access.connect(Database=path)
    cur = con.cursor()
    if how == "insert":
        cur.execute("INSERT INTO Table3 (a, b) VALUES (?, 'neg')", (-0.0,))
    elif how == "update":
        cur.execute("INSERT INTO Table3 (a, b) VALUES (5, 'neg')")
        cur.execute("UPDATE Table3 SET a = ? WHERE a = 5", (-0.0,))
    else:
        cur.executemany("INSERT INTO Table3 (a, b) VALUES (?, ?)", [(-0.0, "neg")])
    # The primary key holds 0 already, whichever sign is given.
    for zero in (0.0, -0.0, 0):
        with pytest.raises(access.OperationalError, match="uniqueness"):
            cur.execute("INSERT INTO Table3 (a, b) VALUES (?, 'zero')", (zero,))
    for sql, params in (("SELECT b FROM Table3 WHERE a = 0", ()),
                        ("SELECT b FROM Table3 WHERE a = ?", (0.0,)),
                        ("SELECT b FROM Table3 WHERE a = ?", (-0.0,)),
                        ("SELECT b FROM Table3 WHERE a >= 0", ())):
        assert cur.execute(sql, params).fetchall() == [("neg",)], (sql, params)
    # Stored as the 0 it is, without its sign.
    (a,), = cur.execute("SELECT a FROM Table3").fetchall()
    assert (a, math.copysign(1, a)) == (0.0, 1.0)
    con.close()
    r = check_indexes(jetdump, path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert float_zero_keys(kind)[1] not in pathlib.Path(path).read_bytes()
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("DELETE FROM Table3 WHERE a = ?", (0.0,))
    assert cur.rowcount == 1
    con.close()
    r = check_indexes(jetdump, path)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("kind", FLOAT_TYPES)
def test_a_float_zero_stored_with_its_sign_is_found(jetdump, samples, tmp_path, kind):
    """A row an earlier version wrote with -0.0, keyed by the sign: a new 0
    is its duplicate, and UPDATE and DELETE find its entries."""
    path = float_key_copy(samples, tmp_path, "V2010/testV2010.accdb", kind)
    with access.connect(Database=path) as con:
        con.cursor().execute("INSERT INTO Table3 (a, b) VALUES (0, 'old')")
    size = FLOAT_TYPES[kind][1]
    entries, rows = patch_zero_rows(path, "Table3", "a", *float_zero_keys(kind),
                                    negative_zero=bytes(size - 1) + b"\x80")
    assert entries >= 1 and len(rows) == 1
    con = access.connect(Database=path)
    cur = con.cursor()
    assert cur.execute("SELECT a, b FROM Table3").fetchall() == [(-0.0, "old")]
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.execute("INSERT INTO Table3 (a, b) VALUES (0, 'zero')")
    cur.execute("UPDATE Table3 SET b = 'new' WHERE b = 'old'")
    assert cur.rowcount == 1
    cur.execute("DELETE FROM Table3 WHERE b = 'new'")
    assert cur.rowcount == 1
    con.close()
    r = check_indexes(jetdump, path)
    assert r.returncode == 0, r.stdout + r.stderr


# Values whose every byte is 00 or 80, none of them a zero: the smallest
# normal numbers of either sign and subnormal ones.
TINY_FLOATS = {"single": [1.1754943508222875e-38, -1.1754943508222875e-38, 1.79e-43],
               "double": [2.848094538889218e-306, 6.3e-322, -6.3e-322]}


def float_negative_zero_row(kind):
    """The stored bytes of -0.0 in a row (little-endian)."""
    return bytes(FLOAT_TYPES[kind][1] - 1) + b"\x80"


@pytest.mark.parametrize("kind", FLOAT_TYPES)
def test_a_tiny_float_is_no_duplicate_of_a_stored_negative_zero(jetdump, samples, tmp_path, kind):
    """Beside a row keyed as -0.0 by an earlier version, only a zero is a
    duplicate: a tiny number whose bytes look like a zero's is a new key."""
    path = float_key_copy(samples, tmp_path, "V2010/testV2010.accdb", kind)
    with access.connect(Database=path) as con:
        con.cursor().execute("INSERT INTO Table3 (a, b) VALUES (0, 'old')")
    patch_zero_rows(path, "Table3", "a", *float_zero_keys(kind),
                    negative_zero=float_negative_zero_row(kind))
    con = access.connect(Database=path)
    cur = con.cursor()
    for n, value in enumerate(TINY_FLOATS[kind]):
        cur.execute("INSERT INTO Table3 (a, b) VALUES (?, ?)", (value, f"t{n}"))
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.execute("INSERT INTO Table3 (a, b) VALUES (0, 'zero')")
    for n, value in enumerate(TINY_FLOATS[kind]):
        if kind == "single":
            value, = struct.unpack("<f", struct.pack("<f", value))
        assert cur.execute("SELECT b FROM Table3 WHERE a = ?", (value,)).fetchall() == [(f"t{n}",)]
    con.close()


def test_relationships_tell_a_tiny_float_from_a_stored_negative_zero(jetdump, samples, tmp_path):
    """indexTest's Table2.id (parent, deletes cascade) and Table1.otherfk1
    made Single, the parent 0 keyed as -0.0 by an earlier version: a child of
    the smallest Single has no parent until one is added, and deleting that
    parent takes its own child alone."""
    path = str(sample_copy(samples, "V2010/indexTestV2010.accdb", tmp_path))
    make_float_columns(path, "single", [("Table1", "otherfk1"), ("Table2", "id")])
    tiny = TINY_FLOATS["single"][0]
    with access.connect(Database=path) as con:
        con.cursor().execute("INSERT INTO Table2 (id, data) VALUES (0, 'p0')")
    patch_zero_rows(path, "Table2", "id", *float_zero_keys("single"),
                    negative_zero=float_negative_zero_row("single"))
    child = ("INSERT INTO Table1 (id, otherfk1, otherfk2, otherfk3, data) "
             "VALUES (?, ?, NULL, NULL, ?)")
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute(child, (1, 0.0, "child of 0"))
    with pytest.raises(access.OperationalError, match="violates constraint"):
        cur.execute(child, (2, tiny, "orphan"))
    cur.execute("INSERT INTO Table2 (id, data) VALUES (?, 'tiny')", (tiny,))
    cur.execute(child, (2, tiny, "child of tiny"))
    cur.execute("DELETE FROM Table2 WHERE data = 'tiny'")
    assert cur.execute("SELECT id, data FROM Table1").fetchall() == [(1, "child of 0")]
    con.close()


def float_minus_one_key(kind):
    """The ascending key of -1.0 (every byte of the value inverted)."""
    return {"single": b"\x7f\x40\x7f\xff\xff", "double": b"\x7f\x40\x0f" + b"\xff" * 6}[kind]


@pytest.mark.parametrize("kind", FLOAT_TYPES)
@pytest.mark.parametrize("sql", ["UPDATE Table3 SET b = 'new' WHERE b = 'old'",
                                 "UPDATE Table3 SET a = 0, b = 'new' WHERE b = 'old'"])
def test_an_update_rewrites_a_float_negative_zero_with_its_keys(jetdump, samples, tmp_path, kind,
                                                                 sql):
    """A row an earlier version keyed as -0.0, rebuilt by an update of
    another column: its 0 is written with the key of 0."""
    path = float_key_copy(samples, tmp_path, "V2010/testV2010.accdb", kind)
    with access.connect(Database=path) as con:
        con.cursor().execute("INSERT INTO Table3 (a, b) VALUES (0, 'old')")
    patch_zero_rows(path, "Table3", "a", *float_zero_keys(kind),
                    negative_zero=float_negative_zero_row(kind))
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute(sql)
        assert cur.rowcount == 1
        (a, b), = cur.execute("SELECT a, b FROM Table3").fetchall()
        assert (a, math.copysign(1, a), b) == (0.0, 1.0, "new")
    r = check_indexes(jetdump, path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert float_zero_keys(kind)[1] not in pathlib.Path(path).read_bytes()


@pytest.mark.parametrize("kind", FLOAT_TYPES)
def test_an_update_beside_a_float_zero_twin_keeps_the_negative_zero(jetdump, samples, tmp_path,
                                                                    kind):
    """A -0.0 row an earlier version let in beside a 0 under the unique key
    keeps its sign and keys when another column changes: one key, one row."""
    path = float_key_copy(samples, tmp_path, "V2010/testV2010.accdb", kind)
    with access.connect(Database=path) as con:
        con.cursor().executemany("INSERT INTO Table3 (a, b) VALUES (?, ?)", [(0, "A"), (-1, "B")])
    entries, rows = patch_zero_rows(path, "Table3", "a", float_minus_one_key(kind),
                                    float_zero_keys(kind)[1], zero=False,
                                    negative_zero=float_negative_zero_row(kind))
    assert entries >= 1 and len(rows) == 1
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("UPDATE Table3 SET b = 'B2' WHERE b = 'B'")
        assert sorted((math.copysign(1, a), b) for a, b in
                      cur.execute("SELECT a, b FROM Table3").fetchall()) == [(-1.0, "B2"), (1.0, "A")]
        with pytest.raises(access.OperationalError, match="uniqueness"):
            cur.execute("INSERT INTO Table3 (a, b) VALUES (0, 'C')")
        cur.execute("DELETE FROM Table3 WHERE b = 'B2'")
        assert cur.rowcount == 1
    r = check_indexes(jetdump, path)
    assert r.returncode == 0, r.stdout + r.stderr


def float_key(kind, value):
    """The ascending key of a Single or Double value: the sign bit of a
    positive one flipped, every bit of a negative one inverted."""
    image = struct.pack(">f" if kind == "single" else ">d", value)
    if value < 0:
        return b"\x7f" + bytes(b ^ 0xFF for b in image)
    return b"\x7f" + bytes([image[0] ^ 0x80]) + image[1:]


@pytest.mark.parametrize("kind", FLOAT_TYPES)
@pytest.mark.parametrize("first", ["zero", "negative zero"])
def test_min_and_max_of_float_zeros_give_the_zero_a_scan_gives(samples, tmp_path, kind, first):
    """A key column holding 0 and a -0.0 an earlier version wrote: min() and
    max() keep the first of equal values, so the walk of the index gives
    them the zero the scan of the table meets first, whichever it is."""
    path = float_key_copy(samples, tmp_path, "V2010/testV2010.accdb", kind)
    # The row of -1 becomes the -0.0, its key next to the key of 0.
    rows = [(0.0, "zero"), (-1.0, "negative zero")]
    if first != "zero":
        rows.reverse()
    with access.connect(Database=path) as con:
        con.cursor().executemany("INSERT INTO Table3 (a, b) VALUES (?, ?)",
                                 rows + [(7.5, "p"), (9.0, "q")])
    entries, patched = patch_zero_rows(path, "Table3", "a", float_key(kind, -1.0),
                                       float_zero_keys(kind)[1], zero=False,
                                       negative_zero=float_negative_zero_row(kind))
    assert entries >= 1 and len(patched) == 1
    with access.connect(Database=path, ReadOnly=True) as con:
        cur = con.cursor()

        def signs(sql):
            return [math.copysign(1, v) for (v,) in cur.execute(sql).fetchall()]

        stored = {b: math.copysign(1, a) for a, b in cur.execute("SELECT a, b FROM Table3 WHERE a = 0")}
        assert stored == {"zero": 1.0, "negative zero": -1.0}
        # The scan of the table (b is in no index) meets the rows in the
        # order they were written.
        scan = "SELECT {}(+a) FROM Table3 WHERE +b <> ''"
        scanned = signs(scan.format("min"))
        assert scanned == signs(scan.format("max") + " AND +a < 1") == [stored[first]]
        for walked in ("SELECT min(a) FROM Table3", "SELECT max(a) FROM Table3 WHERE a < 1",
                       "SELECT max(a) FROM Table3 WHERE b <> 'p' AND b <> 'q'"):
            assert signs(walked) == scanned, walked
