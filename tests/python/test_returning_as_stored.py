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


# A returned row the result cannot read leaves no row behind: the statement
# is undone as any failed statement is, whether it ran alone (autocommit) or
# inside the program's transaction, whose earlier rows stay. (A Date/Time
# Extended column takes a day count too small to show in its text.)
@pytest.mark.parametrize("autocommit", [False, True])
def test_a_returned_row_that_cannot_be_read_leaves_no_row(samples, tmp_path, autocommit):
    path = str(sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path))
    con = access.connect(Database=path)
    con.autocommit = autocommit
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY ID").fetchall()
    cur.execute("INSERT INTO Table1(Field1) VALUES('earlier')")
    with pytest.raises(access.Error, match="DateExt"):
        cur.execute("INSERT INTO Table1(Field1, DateExt) VALUES('k', ?) RETURNING DateExt", (1e-10,))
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
def test_executemany_with_a_returned_row_that_cannot_be_read_leaves_no_row(samples, tmp_path,
                                                                         autocommit, rows):
    path = str(sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path))
    con = access.connect(Database=path)
    con.autocommit = autocommit
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY ID").fetchall()
    with pytest.raises(access.Error) as e:
        cur.executemany("INSERT INTO Table1(Field1, DateExt) VALUES(?, ?) RETURNING DateExt", rows)
    assert str(e.value) == f"parameter row {len(rows) - 1}: '1.0e-10' in the DateExt field is not " \
                           "a valid date and time"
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
