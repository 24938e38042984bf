"""INSERT ... RETURNING hands back each column as the row stores it (the
value a SELECT of the row gives afterwards, of the same Python type), for
every spelling a column takes; a write that is refused leaves the table as
it was, inside a transaction and in autocommit. Over a copy of
testV2010.accdb (Table1: A text key, B Text(100), C Byte, D Integer, E Long
Integer, F Double, G Date/Time, H Currency, I Yes/No)."""
import datetime as dt
import decimal
import uuid

import pytest

import access
from conftest import mdb_export, sample_copy

D = decimal.Decimal

# column: values given (texts the column takes in several spellings, numbers
# of other kinds, and values it refuses)
SPELLINGS = {
    "B": [1, 2.5, "x" * 101],
    "C": [5, "7", " 8 ", "$25", "0x10", 2.0, "2.5", 3.5, 300, "x"],
    "D": ["-7", "$25", "0x10", 2.5, "1e3", 40000],
    "E": [" 9 ", "$25", "0x10", 2 ** 40],
    "F": [" 1.5 ", "$25", "0x10", 2 ** 70, "1e-10", "abc", True],
    "G": [2.0, "2020-01-02", "2020-01-02 03:04:05", dt.datetime(2020, 1, 2, 3, 4, 5), 1e-10, "x"],
    "H": ["7", "1.23456", 1.23456, "$25", "0x10", 2 ** 70],
    "I": ["Yes", " yes\t", "True", "No\n", "false", "-1", " 1 ", 5, 0, "0x10", "$25", 2.5, "maybe"],
}
CASES = [(column, value) for column, values in SPELLINGS.items() for value in values]


@pytest.fixture(scope="module")
def con(samples, tmp_path_factory):
    path = sample_copy(samples, "V2010/testV2010.accdb", tmp_path_factory.mktemp("returning"))
    con = access.connect(Database=str(path))
    # Each statement runs inside the program's transaction.
    con.autocommit = False
    con.cursor().execute("DELETE FROM Table1")
    con.commit()
    yield con
    con.close()


def table(cur):
    return cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall()


def typed(rows):
    return [tuple((type(v), v) for v in row) for row in rows]


@pytest.mark.parametrize("verb", ["INSERT", "UPDATE"])
@pytest.mark.parametrize("column,value", CASES, ids=[f"{c}-{v!r}" for c, v in CASES])
def test_returning_gives_the_row_as_stored(con, verb, column, value):
    cur = con.cursor()
    key = f"{verb}{column}{value!r}"[:50]
    # Whether the same write without RETURNING is taken.
    taken = True
    try:
        if verb == "UPDATE":
            cur.execute("INSERT INTO Table1(A, I) VALUES(?, 0)", (key,))
            cur.execute(f"UPDATE Table1 SET {column} = ? WHERE A = ?", (value, key))
        else:
            cur.execute(f"INSERT INTO Table1(A, {column}) VALUES(?, ?)", (key, value))
    except access.Error:
        taken = False
    con.rollback()
    if verb == "UPDATE":
        cur.execute("INSERT INTO Table1(A, I) VALUES(?, 0)", (key,))
        statement = f"UPDATE Table1 SET {column} = ? WHERE A = ? RETURNING {column}, A"
        params = (value, key)
    else:
        statement = f"INSERT INTO Table1(A, {column}) VALUES(?, ?) RETURNING {column}, A"
        params = (key, value)
    con.commit()
    before = table(cur)
    try:
        returned = cur.execute(statement, params).fetchall()
    except access.Error as e:
        # Refused: the statement left nothing, neither in the open
        # transaction nor after the commit. An INSERT the table takes is
        # taken with RETURNING too; the engine offers no UPDATE ... RETURNING
        # on a virtual table.
        assert not taken or (verb == "UPDATE" and "not available" in str(e)), str(e)
        assert table(cur) == before
        con.commit()
        assert table(cur) == before
        return
    con.commit()
    held = cur.execute(f"SELECT {column}, A FROM Table1 WHERE A = ?", (key,)).fetchall()
    assert typed(returned) == typed(held)
    assert cur.rowcount == 1


# Columns of the other types, in the files that have them: (file, table,
# key column, column, values given)
OTHER_TYPES = [
    ("V2010/fixedNumericTestV2010.accdb", "test", "col1", "col2",
     [5, "7", " 8 ", "$25", 2.5, "1e3", D("12"), 10 ** 17, 1e-10]),
    ("V2010/calcFieldTestV2010.accdb", "Table1", "FirstName", "Popularity",
     [5, "1.2345678", 2.5, 1e-10, D("1.0000005"), D("-999999999999.999999")]),
    ("V2003/testV2003.mdb", "Table4", "name", "data",
     ["{12345678-1234-1234-1234-123456789ABC}", uuid.UUID(int=5), "x", 5]),
    ("V2019/extDateTestV2019.accdb", "Table1", "Field1", "DateExt",
     [2.0, "2020-01-02 03:04:05.1234567", dt.datetime(2020, 1, 2, 3, 4, 5, 6), " 2020-1-2 ", "$25"]),
    ("V2019/extDateTestV2019.accdb", "Table1", "Field1", "DateNormal",
     [2.0, "2020-01-02 03:04:05.1234567", 1e-10, "0x10"]),
]


@pytest.mark.parametrize("relative,name,key,column,values", OTHER_TYPES, ids=[c[3] for c in OTHER_TYPES])
def test_returning_gives_each_type_as_stored(samples, tmp_path, relative, name, key, column, values):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    for i, value in enumerate(values):
        row = f"r{i}"
        before = cur.execute(f"SELECT count(*) FROM {name}").fetchone()
        try:
            returned = cur.execute(f"INSERT INTO {name}({key}, {column}) VALUES(?, ?) RETURNING {column}",
                                   (row, value)).fetchall()
        except access.Error:
            assert cur.execute(f"SELECT count(*) FROM {name}").fetchone() == before, value
            continue
        held = cur.execute(f"SELECT {column} FROM {name} WHERE {key} = ?", (row,)).fetchall()
        assert typed(returned) == typed(held), value
    con.close()


@pytest.mark.parametrize("autocommit", [False, True])
def test_a_yes_no_word_is_returned_and_kept(samples, tmp_path, autocommit):
    path = str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    con.autocommit = autocommit
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    if not autocommit:
        con.commit()
    returned = cur.execute("INSERT INTO Table1(A, I) VALUES('r', ?), ('s', ?) RETURNING A, I",
                           ("Yes", "No\n")).fetchall()
    assert returned == [("r", True), ("s", False)]
    assert cur.rowcount == 2
    if not autocommit:
        con.commit()
    con.close()
    con = access.connect(Database=path)
    assert con.cursor().execute("SELECT A, I FROM Table1 ORDER BY A").fetchall() == \
        [("r", True), ("s", False)]
    con.close()
    # mdbtools reads the file the same.
    assert sorted((r["A"], r["I"]) for r in mdb_export(path, "Table1", by_name=True)) == \
        [("r", "1"), ("s", "0")]


# Rows OR IGNORE skips fall among the blocks the result is read in: the
# result holds each written row once, and the count is that of the rows
# written, in one statement and in executemany.
def test_rows_skipped_among_many_are_left_out_and_not_counted(samples, tmp_path):
    path = str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    # 300 rows tried, every third with the key of the row before it.
    returned = cur.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT OR IGNORE INTO Table1 (A, E, I) SELECT 'k' || (i - (i % 3 = 0)), i, "
        "CASE WHEN i % 2 THEN 'Yes' ELSE 'No' END FROM n RETURNING A, E, I").fetchall()
    assert cur.rowcount == 200
    assert returned == [(f"k{i}", i, i % 2 == 1) for i in range(1, 301) if i % 3]
    assert cur.execute("SELECT A, E, I FROM Table1 ORDER BY E").fetchall() == returned
    cur.executemany("INSERT OR IGNORE INTO Table1 (A, E) SELECT 'm' || value, ? FROM json_each(?) "
                    "RETURNING A", [(1, "[1, 1, 2]"), (2, "[3, 3, 3, 4, 5, 5]"), (3, "[1, 6]")])
    assert cur.rowcount == 6
    con.close()


# A returned row the result cannot read leaves no row behind: the statement
# is undone as any failed statement is, whether it ran alone (autocommit) or
# inside the program's transaction, whose earlier rows stay. (The test
# build's fault hook makes the result unreadable after the row is written.)
@pytest.mark.parametrize("autocommit", [False, True])
def test_a_returned_row_that_cannot_be_read_leaves_no_row(samples, tmp_path, monkeypatch, autocommit):
    path = str(sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path))
    con = access.connect(Database=path)
    con.autocommit = autocommit
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY ID").fetchall()
    cur.execute("INSERT INTO Table1(Field1) VALUES('earlier')")
    monkeypatch.setenv("ACCESS_RETURNING_FAULT", "1")
    with pytest.raises(access.Error, match="a returned row cannot be read"):
        cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('k', ?) RETURNING DateExt", (2.0,))
    monkeypatch.delenv("ACCESS_RETURNING_FAULT")
    assert cur.rowcount == -1
    assert cur.execute("SELECT Field1 FROM Table1 WHERE Field1 IN ('k', 'earlier')").fetchall() == \
        [("earlier",)]
    if not autocommit:
        con.commit()
    # The connection goes on: a later statement writes and returns its row.
    assert cur.execute("INSERT INTO Table1(Field1) VALUES('later') RETURNING Field1").fetchall() == \
        [("later",)]
    assert cur.rowcount == 1
    con.commit()
    con.close()
    with access.connect(Database=path) as con:
        after = con.cursor().execute("SELECT * FROM Table1 ORDER BY ID").fetchall()
    assert [r[1] for r in after[len(before):]] == ["earlier", "later"]
    assert [r["Field1"] for r in mdb_export(path, "Table1", by_name=True)][len(before):] == \
        ["earlier", "later"]


@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize("rows", [[("k", 1e-10)], [("a", 2.0), ("k", 1e-10)]], ids=["one", "two"])
def test_executemany_with_a_returned_row_that_cannot_be_read_leaves_no_row(samples, tmp_path, monkeypatch,
                                                                         autocommit, rows):
    path = str(sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path))
    con = access.connect(Database=path)
    con.autocommit = autocommit
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY ID").fetchall()
    # The last row's result cannot be read.
    monkeypatch.setenv("ACCESS_RETURNING_FAULT", str(len(rows)))
    with pytest.raises(access.Error) as e:
        cur.executemany("INSERT INTO Table1(Field1, DateExt) VALUES(?, ?) RETURNING DateExt", rows)
    monkeypatch.delenv("ACCESS_RETURNING_FAULT")
    assert str(e.value) == f"parameter row {len(rows) - 1}: a returned row cannot be read"
    assert cur.execute("SELECT * FROM Table1 ORDER BY ID").fetchall() == before
    con.commit()
    con.close()
    with access.connect(Database=path) as con:
        assert con.cursor().execute("SELECT * FROM Table1 ORDER BY ID").fetchall() == before


# The rows an INSERT takes from a compound SELECT (a UNION, a recursive WITH)
# come back typed as the table's columns, not as the compound's.
COMPOUND_SOURCES = [
    "INSERT INTO Table1(A, I) SELECT 'v', 1 UNION ALL SELECT 'w', 'No' RETURNING I, A",
    "INSERT INTO Table1(A, I) SELECT x, 1 FROM (SELECT 'v' AS x UNION SELECT 'w') RETURNING I, A",
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2) "
    "INSERT INTO Table1(A, I) SELECT char(117 + x), x - 1 FROM n RETURNING I, A",
]


@pytest.mark.parametrize("statement", COMPOUND_SOURCES)
def test_returning_rows_from_a_compound_are_typed_as_the_table(samples, tmp_path, statement):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    returned = cur.execute(statement).fetchall()
    assert [d.type_code for d in cur.description] == [5027, 5001]
    held = cur.execute("SELECT I, A FROM Table1 ORDER BY A").fetchall()
    assert typed(sorted(returned, key=lambda r: r[1])) == typed(held)
    assert len(held) == 2
    con.close()


# A Date/Time Extended column: every spelling a plain INSERT takes is taken
# with RETURNING too, and comes back as a later SELECT of the row gives it
# (a time alone, an ISO 'T', a tiny or fractional day count, a Decimal).
DATE_EXT_SPELLINGS = ["12:30", "2020-01-02T03:04", " 2020-1-2 ", "0001-01-01", "9999-12-31 23:59:59.9999999",
                      1e-5, 1e-10, 45000.123456789, 1.0000005, -0.5, D("1E-30"), D("1.0000005"),
                      dt.datetime(2020, 1, 2, 3, 4, 5, 6), "x"]


@pytest.mark.parametrize("value", DATE_EXT_SPELLINGS, ids=[repr(v) for v in DATE_EXT_SPELLINGS])
def test_date_time_extended_returned_as_a_select_gives_it(samples, tmp_path, value):
    con = access.connect(Database=str(sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path)))
    cur = con.cursor()
    try:
        cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('plain', ?)", (value,))
        taken = True
    except access.Error:
        taken = False
    try:
        returned = cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('k', ?) RETURNING DateExt, Field1",
                               (value,)).fetchall()
    except access.Error as e:
        assert not taken, str(e)
        assert cur.execute("SELECT count(*) FROM Table1 WHERE Field1 = 'k'").fetchone() == (0,)
        return
    assert taken
    held = cur.execute("SELECT DateExt, Field1 FROM Table1 WHERE Field1 = 'k'").fetchall()
    assert typed(returned) == typed(held)
    con.close()


# Only a result column that is a plain reference to a column of the new row
# takes the value the row stores: a subquery reading the same column of
# another row gives its own result, as it does in a SELECT.
RETURNING_LISTS = [
    "A, (SELECT C FROM Table1 WHERE A = 'other'), (SELECT B FROM Table1 WHERE A = 'other')",
    "(SELECT C FROM Table1 WHERE A = 'nobody'), C",
    "(SELECT I FROM Table1 WHERE A = 'other') AS I, I AS J",
    "(SELECT max(C) FROM Table1), Table1.C, \"I\", [E]",
    "*",
    "*, (SELECT E FROM Table1 WHERE A = 'other') E",
    "(I), ((Table1.C)) AS x, (I) y /* , (SELECT 1) */, (SELECT (I) FROM Table1 WHERE A = 'other')",
]


@pytest.mark.parametrize("returning", RETURNING_LISTS)
def test_returning_replaces_only_plain_references(samples, tmp_path, returning):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    cur.execute("INSERT INTO Table1(A, I, C, E, B) VALUES('other', 0, 99, 7, 'other text')")
    # The new row's values are given in spellings the row stores otherwise.
    returned = cur.execute("INSERT INTO Table1(A, I, C, E, B) VALUES('new', 'Yes', ' 5 ', '0x10', 'new text') "
                           f"RETURNING {returning}").fetchall()
    held = cur.execute(f"SELECT {returning} FROM Table1 WHERE A = 'new'").fetchall()
    assert typed(returned) == typed(held)
    con.close()
