"""The cursor: execute road, parameters, fetching, description, scrolling.

Each test works on its own copy of testV2000.mdb (Table1: A text (key),
B text, C byte, D integer, E long, F double, G date/time, H currency,
I yes/no, two rows; Table3: a long AutoNumber (unique), b text, empty); mdb-export reads
back what the module wrote."""
import collections
import datetime
import decimal
import sqlite3
import struct

import pytest

import access
from conftest import mdb_export, sample_copy

ROWS = [("a", "b", 0), ("abcdefg", "hijklmnop", 2)]
FOUR = [(1, "one"), (2, "two"), (3, "three"), (4, "four")]


@pytest.fixture
def db(samples, tmp_path):
    return str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))


@pytest.fixture
def con(db):
    c = access.connect(Database=db)
    yield c
    try:
        c.close()
    except access.InterfaceError:
        pass


@pytest.fixture
def cur(con):
    return con.cursor()


@pytest.fixture
def cur4(cur):
    """A cursor over Table3 holding FOUR."""
    cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", FOUR)
    return cur


# --- execute arguments ------------------------------------------------------

@pytest.mark.parametrize("args,message", [
    ((), "no query specified"),
    (("   ",), "invalid query specified"),
    ((b"SELECT 1",), "invalid query specified"),
    ((5,), "invalid query specified"),
])
def test_execute_argument_errors(cur, args, message):
    with pytest.raises(access.ProgrammingError) as e:
        cur.execute(*args)
    assert str(e.value) == message


def test_execute_returns_the_cursor_and_trims_the_text(cur):
    assert cur.execute("  \n SELECT A FROM Table1 WHERE C = 2 \t") is cur
    assert cur.fetchall() == [("abcdefg",)]


def test_executemany_needs_a_text(cur):
    with pytest.raises(access.ProgrammingError, match="cannot execute a cursor with an empty query"):
        cur.executemany(" ", [])
    with pytest.raises(TypeError):
        cur.executemany("SELECT 1")


def test_data_definition_is_refused(cur):
    with pytest.raises(access.OperationalError, match="CREATE, ALTER and DROP"):
        cur.execute("CREATE TABLE x(a INTEGER)")


# --- parameters -------------------------------------------------------------

@pytest.mark.parametrize("sql,params,expected", [
    ("SELECT b FROM Table3 WHERE a = :id", {"id": 2}, [("two",)]),
    ("SELECT b FROM Table3 WHERE a = :id", {"ID": 2}, [("two",)]),
    ("SELECT b FROM Table3 WHERE a = :id", (3,), [("three",)]),
    ("SELECT b FROM Table3 WHERE a = :id", [3], [("three",)]),
    ("SELECT b FROM Table3 WHERE a = :id", 4, [("four",)]),
    ("SELECT b FROM Table3 WHERE a = :x OR a = :y ORDER BY a", {"y": 1, "x": 4},
     [("one",), ("four",)]),
    ("SELECT b FROM Table3 WHERE a = :x OR a = :y ORDER BY a", iter([2, 3]),
     [("two",), ("three",)]),
    ("SELECT b FROM Table3 WHERE b = :t", {"t": "three"}, [("three",)]),
])
def test_parameters_by_name_and_position(cur4, sql, params, expected):
    assert cur4.execute(sql, params).fetchall() == expected


def test_further_arguments_bind_by_position(cur4):
    cur4.execute("SELECT b FROM Table3 WHERE a = :x OR a = :y ORDER BY a", 1, 2)
    assert cur4.fetchall() == [("one",), ("two",)]


@pytest.mark.parametrize("params,error,message", [
    ({"nope": 1}, access.OperationalError, "parameter `nope` not found"),
    ({"id": 1, "x": 2}, access.OperationalError, "incorrect number of parameter values"),
    ((1, 2), access.OperationalError, "incorrect number of parameter values"),
    ({"id": object()}, access.OperationalError, "unsupported value type `object` of parameter `id`"),
    # An int past 64 bits is a number like any other (it finds nothing here);
    # a text no UTF-8 form holds is refused as data.
    ({"id": "x\ud800"}, access.DataError, None),
])
def test_parameter_errors(cur, params, error, message):
    with pytest.raises(error) as e:
        cur.execute("SELECT b FROM Table3 WHERE a = :id", params)
    if message:
        assert str(e.value) == message


# A parameter's name from the statement (C1 controls and the line separators
# are letters of a name to the engine) and a value's type name are quoted with
# their control characters escaped.
@pytest.mark.parametrize("name,shown", [("p\u009b31m", "p\\x9b31m"), ("p\u0085", "p\\x85"),
                                        ("p\u2028q", "p\\u2028q"), ("plain", "plain")])
def test_a_parameter_name_is_quoted_escaped(cur, name, shown):
    sql = f"SELECT :{name}"
    with pytest.raises(access.OperationalError) as e:
        cur.execute(sql, {name: object()})
    assert str(e.value) == f"unsupported value type `object` of parameter `{shown}`"
    with pytest.raises(access.DataError) as e:
        cur.execute(sql, {name: "x\ud800"})
    assert str(e.value).startswith(f"the text of parameter `{shown}` is not valid Unicode: ")
    with pytest.raises(access.OperationalError) as e:
        cur.execute(sql, {name: type("K\x1b[2J", (), {})()})
    assert str(e.value) == f"unsupported value type `K\\x1b[2J` of parameter `{shown}`"
    with pytest.raises(access.Error) as e:
        cur.execute(f"UPDATE Table1 SET F = abs(:{name})", {name: float("nan")})
    assert str(e.value).startswith(f"Parameter `{shown}`: the SQL engine takes a NaN as NULL;")


# column, value, what mdb-export shows, what the module reads back
PARAM_VALUES = [
    ("B", "h\u00e9llo \u20ac", "h\u00e9llo \u20ac", "h\u00e9llo \u20ac"),
    ("B", decimal.Decimal("1.5"), "1.5", "1.5"),
    ("B", 5, "5", "5"),
    ("C", 255, "255", 255),
    ("C", "12", "12", 12),
    ("D", -32768, "-32768", -32768),
    ("E", 2 ** 31 - 1, "2147483647", 2 ** 31 - 1),
    ("E", True, "1", 1),
    ("F", 1.25, "1.25", 1.25),
    ("F", 7, "7", 7.0),
    ("F", 2 ** 40, "1099511627776", 1099511627776.0),
    ("G", datetime.time(10, 20, 30), "1899-12-30 10:20:30",
     datetime.datetime(1899, 12, 30, 10, 20, 30)),
    ("G", datetime.date(2024, 2, 29), "2024-02-29 00:00:00", datetime.datetime(2024, 2, 29)),
    ("G", datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05",
     datetime.datetime(2024, 1, 2, 3, 4, 5)),
    ("H", decimal.Decimal("12.3456"), "12.3456", 12.3456),
    ("H", 1.5, "1.5000", 1.5),
    ("I", True, "1", True),
    ("I", False, "0", False),
    ("B", None, None, None),
]


@pytest.mark.parametrize("column,value,exported,fetched", PARAM_VALUES,
                         ids=[c + "-" + type(v).__name__ for c, v, _, _ in PARAM_VALUES])
def test_parameter_values_are_written(db, cur, column, value, exported, fetched):
    cur.execute("DELETE FROM Table1")
    cur.execute(f"INSERT INTO Table1(A, {column}) VALUES('k', :v)", {"v": value})
    row = mdb_export(db, "Table1")[0]
    assert row["ABCDEFGHI".index(column)] == exported
    got = cur.execute(f"SELECT {column} FROM Table1").fetchone()[0]
    assert got == fetched and type(got) is type(fetched)


def test_out_of_range_value_is_refused(cur):
    with pytest.raises(access.OperationalError):
        cur.execute("INSERT INTO Table1(A, E) VALUES('k', :v)", {"v": 2 ** 40})


INTEGER_LIMITS = [("C", 0, 255), ("D", -32768, 32767), ("E", -2 ** 31, 2 ** 31 - 1)]


@pytest.mark.parametrize("column,low,high", INTEGER_LIMITS)
def test_integer_columns_hold_their_range_and_refuse_the_rest(db, cur, column, low, high):
    # A value past the column's width is refused, never stored cut to its
    # low bytes (a Byte given 256 once stored 0, and 300 stored 44).
    for value in (low - 1, high + 1, high + 45, low - 300):
        with pytest.raises(access.OperationalError, match="out of range"):
            cur.execute(f"INSERT INTO Table1(A, {column}) VALUES('k', :v)", {"v": value})
    assert len(mdb_export(db, "Table1")) == 2
    cur.execute("DELETE FROM Table1")
    cur.executemany(f"INSERT INTO Table1(A, {column}) VALUES(:a, :v)",
                    [("low", low), ("high", high)])
    rows = {r[0]: r["ABCDEFGHI".index(column)] for r in mdb_export(db, "Table1")}
    assert rows == {"low": str(low), "high": str(high)}


@pytest.mark.parametrize("text", ["ab\x00cd", "\x00", "x\x00", "\x00\x00é€"])
def test_text_with_u0000_is_stored_whole(db, text):
    con = access.connect(Database=db)
    con.cursor().execute("INSERT INTO Table3(a, b) VALUES(7, :v)", {"v": text})
    con.close()
    con = access.connect(Database=db)
    assert con.cursor().execute("SELECT b FROM Table3 WHERE a = 7").fetchall() == [(text,)]
    con.close()


# --- executemany ------------------------------------------------------------

def test_executemany_inserts_in_one_batch(db, cur):
    cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)",
                    [{"a": 10, "b": "x"}, {"a": 11, "b": None}, {"a": 12, "b": "z"}])
    assert cur.rowcount == 3
    assert mdb_export(db, "Table3") == [["10", "x"], ["11", None], ["12", "z"]]


def test_executemany_with_positions_and_a_generator(db, cur):
    cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", ((i, str(i * i)) for i in range(1, 6)))
    assert cur.rowcount == 5
    assert [r[1] for r in mdb_export(db, "Table3")] == ["1", "4", "9", "16", "25"]


def test_executemany_of_updates_sums_the_counts(db, cur4):
    cur4.executemany("UPDATE Table3 SET b = 'n' WHERE a <= :n", [(1,), (3,)])
    assert cur4.rowcount == 4
    assert [r[1] for r in mdb_export(db, "Table3")] == ["n", "n", "n", "four"]


@pytest.mark.parametrize("rows", [[], (), iter([])])
def test_executemany_with_no_rows_executes_nothing(db, cur, rows):
    cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", rows)
    assert cur.rowcount == 0
    assert mdb_export(db, "Table3") == []


# --- rowcount and lastrowid -------------------------------------------------

def test_rowcount(cur4):
    cur = cur4
    cur.execute("SELECT a FROM Table3")
    assert cur.rowcount == 4
    cur.execute("UPDATE Table3 SET b = 'x' WHERE a > :n", {"n": 2})
    assert cur.rowcount == 2
    cur.execute("DELETE FROM Table3 WHERE a = 99")
    assert cur.rowcount == 0
    cur.close()
    assert cur.rowcount == -1


def test_rowcount_before_execution(cur):
    assert cur.rowcount == -1


def test_lastrowid_is_the_auto_number(samples, tmp_path):
    # The 200,000-row benchmark table Big has an auto-number ID.
    path = str(sample_copy(samples, "bench/bench200k_jet4.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    assert cur.lastrowid is None
    cur.execute("INSERT INTO Big(Name, Qty) VALUES(:n, 1)", {"n": "new"})
    assert cur.lastrowid == 200001
    cur.execute("INSERT INTO Big(Name, Qty) VALUES(:n, 1)", {"n": "newer"})
    assert cur.lastrowid == 200002
    assert cur.execute("SELECT Name FROM Big WHERE ID = :id", {"id": 200002}).fetchall() == [
        ("newer",)]
    # A table without an auto number gives none.
    cur.close()
    assert cur.lastrowid is None
    con.close()


def test_lastrowid_without_auto_number(cur):
    cur.execute("INSERT INTO Table1(A) VALUES('x')")
    assert cur.lastrowid is None
    # Table3.a is an AutoNumber: the key given is the key of the row.
    cur.execute("INSERT INTO Table3(a, b) VALUES(1, 'x')")
    assert cur.lastrowid == 1


def test_lastrowid_is_an_auto_number_given_in_the_insert(samples, tmp_path):
    path = str(sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path))
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table1(ID, Field1) VALUES(500, 'given')")
        assert cur.lastrowid == 500
        cur.execute("INSERT INTO Table1(Field1) VALUES('made')")
        assert cur.lastrowid == 501
        cur.execute("INSERT INTO Table1(ID, Field1) VALUES(?, 'bound')", (700,))
        assert cur.lastrowid == 700
    assert [(r[0], r[1]) for r in mdb_export(path, "Table1") if r[1] in ("given", "made", "bound")] == [
        ("500", "given"), ("501", "made"), ("700", "bound")]


# A row's id in SQL is its place in the file: it cannot be chosen or moved.
# A write that asks for it is refused whole, never reported done while the
# row keeps (or gets) another id.
@pytest.mark.parametrize("sql", [
    "UPDATE Table3 SET rowid = 5 WHERE a = 1",
    "UPDATE Table3 SET rowid = rowid + 1, b = 'moved'",
    "UPDATE Table3 SET rowid = NULL WHERE a = 2",
    "INSERT INTO Table3(rowid, a, b) VALUES(77, 9, 'nine')",
    "INSERT INTO Table3(_rowid_, a, b) SELECT 78, 10, 'ten'",
])
def test_a_write_that_sets_the_row_id_is_refused(db, cur4, sql):
    with pytest.raises(access.DatabaseError, match="row id"):
        cur4.execute(sql)
    assert sorted(cur4.execute("SELECT a, b FROM Table3").fetchall()) == FOUR
    assert sorted((int(a), b) for a, b in mdb_export(db, "Table3")) == FOUR


# The refusal names the table as it is named, not as SQL had to quote it: a
# table named by a keyword reads "Table", never the engine's ""Table"".
@pytest.mark.parametrize("sql, verb", [
    ('UPDATE "Table" SET rowid = rowid + 100', "changed"),
    ('INSERT INTO "Table" (rowid) VALUES (999)', "given"),
])
def test_the_row_id_refusal_names_a_keyword_table_plainly(samples, tmp_path, sql, verb):
    path = str(sample_copy(samples, "V2000/delTestV2000.mdb", tmp_path))
    with access.connect(Database=path) as con:
        with pytest.raises(access.DatabaseError) as caught:
            con.cursor().execute(sql)
    assert ('The row id of a row of table "Table" is set by the table itself and cannot be ' + verb) \
        in str(caught.value)


def test_an_update_that_keeps_the_row_id_is_done(cur4):
    cur4.execute("UPDATE Table3 SET rowid = rowid, b = 'kept' WHERE a = 3")
    assert cur4.rowcount == 1
    assert cur4.execute("SELECT b FROM Table3 WHERE a = 3").fetchall() == [("kept",)]


# --- fetching ---------------------------------------------------------------

def test_fetch_methods(cur4):
    cur = cur4
    cur.execute("SELECT a, b FROM Table3 ORDER BY a")
    assert cur.rownumber == 0
    assert cur.fetchone() == FOUR[0]
    assert cur.rownumber == 1
    assert cur.fetchmany(2) == FOUR[1:3]
    assert cur.fetchall() == FOUR[3:]
    assert cur.rownumber == 4
    assert cur.fetchone() is None
    assert cur.fetchmany() == [] and cur.fetchall() == []


def test_iteration_and_next(cur4):
    cur = cur4
    assert list(cur.execute("SELECT a, b FROM Table3 ORDER BY a")) == FOUR
    cur.execute("SELECT a FROM Table3 WHERE a < 3 ORDER BY a")
    assert cur.next() == (1,) and cur.next() == (2,)
    with pytest.raises(StopIteration):
        cur.next()


def test_fetchmany_sizes(cur4):
    cur = cur4
    cur.execute("SELECT a FROM Table3 ORDER BY a")
    cur.arraysize = 0
    assert cur.fetchmany() == [(1,)]
    assert cur.arraysize == 1
    cur.arraysize = 2
    assert cur.fetchmany() == [(2,), (3,)]
    assert cur.fetchmany(-5) == [(4,)]
    assert cur.arraysize == 2


@pytest.mark.parametrize("call", ["fetchone", "fetchall", "fetchmany", "next"])
def test_fetch_before_execution_and_after_a_statement(cur, call):
    with pytest.raises(access.ProgrammingError,
                       match="cannot fetch from a cursor which is not executed yet"):
        getattr(cur, call)()
    cur.execute("UPDATE Table1 SET D = 1 WHERE C = 99")
    with pytest.raises(access.ProgrammingError, match="the cursor does not return rows"):
        getattr(cur, call)()


def test_row_types(cur):
    cur.execute("SELECT A, C FROM Table1 WHERE C = 2")
    assert cur.rowtype is tuple
    cur.rowtype = list
    assert cur.rowtype is list and cur.fetchone() == ["abcdefg", 2]
    cur.rowtype = " Dict "
    cur.execute("SELECT A, C FROM Table1 WHERE C = 0")
    assert cur.fetchall() == [{"A": "a", "C": 0}]
    cur.rowtype = "tuple"
    assert cur.execute("SELECT C FROM Table1 WHERE C = 2").fetchone() == (2,)


@pytest.mark.parametrize("sql,names,values", [
    ("SELECT 1 AS a, 2 AS a", ["a", "a_1"], [1, 2]),
    ("SELECT 1 AS a, 2 AS a, 3 AS A, 4 AS b", ["a", "a_1", "A_2", "b"], [1, 2, 3, 4]),
    ("SELECT A, C, A FROM Table1 WHERE C = 2", ["A", "C", "A_1"], ["abcdefg", 2, "abcdefg"]),
])
def test_dict_rows_keep_each_column_under_its_description_name(cur, sql, names, values):
    # Columns of one name are told apart by the names the description gives
    # them (the result's fields are named uniquely), so no value is lost.
    cur.rowtype = dict
    cur.execute(sql)
    assert [d[0] for d in cur.description] == names
    assert cur.fetchall() == [dict(zip(names, values))]


@pytest.mark.parametrize("value", [set, "object", "row", 5])
def test_invalid_row_type(cur, value):
    with pytest.raises(access.ProgrammingError, match="invalid row type"):
        cur.rowtype = value


def test_description(cur):
    assert cur.description is None
    cur.execute("SELECT A, C, G, I FROM Table1")
    d = cur.description
    assert [item[0] for item in d] == ["A", "C", "G", "I"]
    assert [item.type_code for item in d] == [5001, 5008, 5024, 5027]
    assert d[0].type_code in access.STRING and d[1].type_code in access.NUMBER
    assert d[2].type_code in access.DATETIME
    item = d[0]
    assert len(item) == 7 and item[1] == item.type_code and item[6] is item.null_ok
    with pytest.raises(IndexError, match="index out of range"):
        item[7]
    assert repr(item).startswith("<description object at 0x")
    assert 'name="A", type_code=5001 (SHORT TEXT)' in repr(item)
    # A column name is shown as given, or escaped whole when it holds a
    # control character.
    cur.execute('SELECT 1 AS "x\\y", 2 AS "e\x1b[2J", 3 AS "s\u2028", 4 AS "c\u0085"')
    assert [repr(d).split("; ")[1].split(", type_code")[0] for d in cur.description] == [
        'name="x\\y"', 'name="e\\x1b[2J"', 'name="s\\u2028"', 'name="c\\x85"']
    cur.execute("UPDATE Table1 SET D = 1 WHERE C = 99")
    assert cur.description is None


# --- scrolling --------------------------------------------------------------

def test_scroll(cur4):
    cur = cur4
    cur.execute("SELECT a FROM Table3 ORDER BY a")
    assert cur.scroll(2, "absolute") is cur
    assert cur.fetchone() == (3,)
    cur.scroll(-2)
    assert cur.fetchone() == (2,)
    cur.scroll(3, mode="absolute")
    assert cur.fetchone() == (4,)
    cur.scroll(0, "absolute")
    assert cur.fetchone() == (1,)


# A scroll from wherever the fetches left the cursor (the end of the rows
# among them) sets where the next fetch starts, as rownumber says.
@pytest.mark.parametrize("read,scroll,rest", [
    ("fetchall", (1, "absolute"), [(2,), (3,), (4,)]),
    ("fetchall", (-3, "relative"), [(2,), (3,), (4,)]),
    ("fetchall", (3, "absolute"), [(4,)]),
    ("fetchall", (0, "absolute"), [(1,), (2,), (3,), (4,)]),
    ("fetchmany", (1, "absolute"), [(2,), (3,), (4,)]),
    ("fetchone", (-1, "relative"), [(2,), (3,), (4,)]),
    ("fetchone", (2, "absolute"), [(3,), (4,)]),
])
def test_scroll_after_fetches(cur4, read, scroll, rest):
    cur4.execute("SELECT a FROM Table3 ORDER BY a")
    if read == "fetchall":
        cur4.fetchall()
    elif read == "fetchmany":
        assert len(cur4.fetchmany(10)) == 4
    else:
        cur4.fetchone()
        cur4.fetchone()
    cur4.scroll(*scroll)
    assert cur4.rownumber == 4 - len(rest)
    assert cur4.fetchall() == rest


# A scroll before the first fetch moves the cursor as one after a fetch does:
# rownumber names the row the next fetch returns, over a table's rows and
# over rows the engine makes alike; a failed scroll moves nothing. The rows of
# the plain SQL are what Python's sqlite3 gives for it.
SCROLL_QUERIES = [
    "SELECT a FROM Table3 ORDER BY a",
    "SELECT value FROM (SELECT 1 AS value UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4) ORDER BY 1",
    "SELECT column1 FROM (VALUES (1), (2), (3), (4))",
    "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4",
]


@pytest.mark.parametrize("sql", SCROLL_QUERIES)
def test_scroll_before_the_first_fetch(cur4, sql):
    if "Table3" in sql:
        rows = [(a,) for a, _ in FOUR]
    else:
        rows = sqlite3.connect(":memory:").execute(sql).fetchall()
    assert len(rows) == 4
    for scroll, target in [((2, "absolute"), 2), ((1,), 1), ((3, "absolute"), 3), ((3,), 3),
                           ((0, "absolute"), 0)]:
        cur4.execute(sql)
        assert cur4.rownumber == 0
        cur4.scroll(*scroll)
        assert cur4.rownumber == target, scroll
        assert cur4.fetchone() == rows[target]
        assert cur4.rownumber == target + 1
        assert cur4.fetchall() == rows[target + 1:]
    cur4.execute(sql)
    cur4.scroll(2)
    cur4.scroll(-1)
    assert cur4.rownumber == 1
    for bad in [(-2,), (3,), (-1, "absolute"), (4, "absolute")]:
        with pytest.raises(IndexError, match="invalid scroll value"):
            cur4.scroll(*bad)
        assert cur4.rownumber == 1
    assert cur4.fetchall() == rows[1:]


@pytest.mark.parametrize("args,error,message", [
    ((1, "sideways"), access.ProgrammingError, "invalid scroll mode"),
    ((4, "absolute"), IndexError, "invalid scroll value"),
    ((-1,), IndexError, "invalid scroll value"),
])
def test_scroll_errors(cur4, args, error, message):
    cur4.execute("SELECT a FROM Table3 ORDER BY a")
    with pytest.raises(error, match=message):
        cur4.scroll(*args)


# --- the rest of the cursor -------------------------------------------------

def test_named_cursor_executes_once(con):
    cur = con.cursor("mine")
    cur.execute("SELECT A FROM Table1")
    with pytest.raises(access.ProgrammingError,
                       match="named cursor can not be executed more than once"):
        cur.execute("SELECT A FROM Table1")


def test_close(con):
    cur = con.cursor()
    assert "cursor state: NEW" in repr(cur)
    assert cur.connection is con
    cur.close()
    assert "cursor state: CLOSED" in repr(cur)
    for call in (cur.close, cur.fetchone, lambda: cur.execute("SELECT 1"),
                 cur.cleartypecast):
        with pytest.raises(access.InterfaceError, match="the cursor already closed"):
            call()


def test_callproc_is_refused(cur):
    # A feature the engine lacks: NotSupportedError, as DB API names it.
    with pytest.raises(access.NotSupportedError, match="does not support stored procedures"):
        cur.callproc("proc")


def test_input_sizes(cur4):
    cur = cur4
    cur.setinputsizes((int, None))
    with pytest.raises(access.OperationalError, match="incorrect number of inputsizes, expected 1"):
        cur.execute("SELECT b FROM Table3 WHERE a = :id", (1,))
    cur.setinputsizes(int)
    assert cur.execute("SELECT b FROM Table3 WHERE a = :id", (1,)).fetchall() == [("one",)]
    cur.setinputsizes(1.5)
    with pytest.raises(access.OperationalError, match="invalid inputsize"):
        cur.execute("SELECT b FROM Table3 WHERE a = :id", (1,))
    cur.setinputsizes()
    assert cur.setoutputsize(10) is None


@pytest.mark.parametrize("shape", [
    lambda sizes: (sizes,),
    lambda sizes: (list(sizes),),
    lambda sizes: (collections.deque(sizes),),
    lambda sizes: tuple(sizes),
], ids=["tuple", "list", "deque", "arguments"])
def test_input_sizes_given_as_any_sequence(cur4, shape):
    cur = cur4
    # The sizes are the sequence's items, whatever the sequence.
    cur.setinputsizes(*shape((str, None)))
    with pytest.raises(access.OperationalError, match="incorrect number of inputsizes, expected 1"):
        cur.execute("SELECT b FROM Table3 WHERE a = :id", (1,))
    # The first declared as text: the number 2 binds as the text "2".
    assert cur.execute("SELECT :x = '2', :y", (2, 3)).fetchall() == [(1, 3)]


@pytest.mark.parametrize("family", [access.STRING, access.NUMBER, access.BINARY])
def test_a_dbtype_is_one_input_size_not_a_sequence_of_them(cur4, family):
    # A dbtype holds type codes, but as an input size it is one entry,
    # which no declaration takes: not its codes read as text lengths.
    cur4.setinputsizes(family)
    with pytest.raises(access.OperationalError,
                       match="invalid inputsize, must be an `int` or Type Object"):
        cur4.execute("SELECT b FROM Table3 WHERE a = :id", (1,))
    # A statement with as many parameters as the dbtype has codes: one
    # entry declared, for every parameter.
    values = [None] * len(list(family))
    cur4.setinputsizes(family)
    with pytest.raises(access.OperationalError,
                       match=f"incorrect number of inputsizes, expected {len(values)}$"):
        cur4.execute("SELECT " + ", ".join("?" * len(values)), values)


@pytest.mark.parametrize("sizes", [(access.ROWID,), (access.STRING,), (bytes,)], ids=repr)
def test_a_dbtype_without_codes_is_one_input_size_too(cur4, sizes):
    # A dbtype with no codes declares one entry, as any other does: a
    # statement without parameters given an empty sequence of them finds one
    # size too many; given no parameters at all, its sizes are not counted.
    cur4.setinputsizes(*sizes)
    with pytest.raises(access.OperationalError, match="incorrect number of inputsizes, expected 0$"):
        cur4.execute("SELECT 1", ())
    cur4.setinputsizes(*sizes)
    assert cur4.execute("SELECT 1").fetchall() == [(1,)]


def test_input_sizes_are_the_ones_given_at_the_call(cur4):
    cur = cur4
    sizes = [int]
    cur.setinputsizes(sizes)
    # Changing the list afterwards changes nothing declared.
    sizes.append(None)
    assert cur.execute("SELECT b FROM Table3 WHERE a = :id", (1,)).fetchall() == [("one",)]


def test_type_casts(cur):
    cur.addtypecast("C", str)
    assert cur.execute("SELECT C FROM Table1 WHERE C = 2").fetchone() == ("2",)
    cur.cleartypecast()
    assert cur.execute("SELECT C FROM Table1 WHERE C = 2").fetchone() == (2,)


@pytest.mark.parametrize("owner", ["cursor", "connection"])
def test_type_casts_by_description_item(con, owner):
    # A description item stands for its column's type code: every column of
    # that type is cast, on the cursor or on all cursors of the connection.
    cur = con.cursor()
    byte, integer = cur.execute("SELECT C, D FROM Table1").description
    target = cur if owner == "cursor" else con
    target.addtypecast(byte, str)
    assert cur.execute("SELECT C, D FROM Table1 WHERE C = 2").fetchone() == ("2", 222)
    target.addtypecast((integer,), 3)
    assert cur.execute("SELECT D FROM Table1 WHERE C = 2").fetchone() == ("222",)
    target.cleartypecast()
    assert cur.execute("SELECT C, D FROM Table1 WHERE C = 2").fetchone() == (2, 222)
    target.addtypecast({integer: float})
    assert cur.execute("SELECT C, D FROM Table1 WHERE C = 2").fetchone() == (2, 222.0)


def test_type_cast_with_a_length_refuses_a_longer_value(cur, tmp_path):
    # A cast to a text of some length never cuts a value: a longer one is
    # refused naming its column, on a table of the file and of an attached
    # SQLite file alike; one that fits reads whole.
    cur.execute("INSERT INTO Table1(A, B, D, I) VALUES('cut', 'abcdefgh', 1234, 1)")
    aux = tmp_path / "aux.db"
    peer = sqlite3.connect(aux)
    peer.execute("CREATE TABLE z (v VARCHAR(3))")
    peer.execute("INSERT INTO z VALUES('abcdefgh')")
    peer.commit()
    peer.close()
    cur.execute(f"ATTACH '{aux}' AS aux")
    for column, sql, fits in [("B", "SELECT B FROM Table1 WHERE A = 'cut'", "abcdefgh"),
                              ("D", "SELECT D FROM Table1 WHERE A = 'cut'", "1234"),
                              ("v", "SELECT v FROM aux.z", "abcdefgh")]:
        cur.cleartypecast()
        cur.addtypecast(column, 3)
        with pytest.raises(access.OperationalError) as e:
            cur.execute(sql).fetchall()
        assert f"in the {column} field is longer than its 3" in str(e.value), str(e.value)
        cur.cleartypecast()
        cur.addtypecast(column, 8)
        assert cur.execute(sql).fetchall() == [(fits,)]


def test_type_cast_to_a_date_past_its_range_names_the_column(cur):
    # 333333333 days from 1899-12-30 lie past year 9999.
    cur.addtypecast("E", datetime.datetime)
    with pytest.raises(access.DataError) as e:
        cur.execute("SELECT E FROM Table1 WHERE A = 'abcdefg'").fetchall()
    assert str(e.value).startswith('Column "E": ')
    assert cur.execute("SELECT E FROM Table1 WHERE A = 'a'").fetchall() == [
        (datetime.datetime(1899, 12, 30),)]


# A type cast's refusal of a stored text, in a field whose name holds a
# control character: the text and the name are each shown with their
# control characters escaped (a NUL no longer ends the message), and of a
# long text the whole characters of its first 60 bytes.
# (cast, the stored text, the message)
TYPE_CAST_REFUSALS = [
    (datetime.datetime, "x\x1b[31m", "'x\\x1b[31m' in the \\x1b field is not a valid date and time"),
    (datetime.date, "a\x00tail", "'a\\x00tail' in the \\x1b field is not a valid date"),
    (datetime.time, "a\x85b", "'a\\x85b' in the \\x1b field is not a valid time"),
    (int, "a\u2028b", "'a\\u2028b' in the \\x1b field is not an integer"),
    (bool, "plain", "'plain' in the \\x1b field is not a yes/no value"),
    (3, "abcd\x1b", "'abcd\\x1b' in the \\x1b field is longer than its 3 characters"),
    (int, "a" + "\u00e9" * 30, "'a" + "\u00e9" * 29 + "'... in the \\x1b field is not an integer"),
    (int, "ab" + "\u20ac" * 20, "'ab" + "\u20ac" * 19 + "'... in the \\x1b field is not an integer"),
    (int, "\u20ac" * 20 + "x", "'" + "\u20ac" * 20 + "'... in the \\x1b field is not an integer"),
]


@pytest.mark.parametrize("cast,text,message", TYPE_CAST_REFUSALS, ids=[ascii(t[:6]) for _, t, _ in TYPE_CAST_REFUSALS])
def test_type_cast_refusal_escapes_the_text_and_the_field_name(cur, cast, text, message):
    cur.execute("INSERT INTO Table1(A, B, I) VALUES('cast', ?, 1)", (text,))
    cur.addtypecast("\x1b", cast)
    with pytest.raises(access.OperationalError) as e:
        cur.execute('SELECT B AS "\x1b" FROM Table1 WHERE A = \'cast\'').fetchall()
    assert str(e.value) == message


@pytest.mark.parametrize("args,message", [
    ((), "incorrect number of arguments"),
    ((1, 2, 3), "incorrect number of arguments"),
    (("C",), "invalid python type"),
    ((1.5, str), "incorrect argument type"),
    ((1, str), "invalid database type"),
    (({"C": 5.5},), "invalid python type"),
    (("B", 0), "a text length of a type cast is at least 1"),
    (({"B": -1},), "a text length of a type cast is at least 1"),
])
def test_type_cast_argument_errors(cur, args, message):
    with pytest.raises(access.ProgrammingError) as e:
        cur.addtypecast(*args)
    assert str(e.value) == message


def test_repeated_query_reads_fresh_rows(cur4):
    cur = cur4
    sql = "SELECT a, b FROM Table3 WHERE a >= :low ORDER BY a"
    assert cur.execute(sql, {"low": 3}).fetchall() == FOUR[2:]
    assert cur.description[1][0] == "b"
    cur.execute("INSERT INTO Table3(a, b) VALUES(5, 'five')")
    assert cur.execute(sql, {"low": 4}).fetchall() == [(4, "four"), (5, "five")]
    assert cur.rowcount == 2 and cur.rownumber == 2
    cur.rowtype = dict
    assert cur.execute(sql, {"low": 5}).fetchall() == [{"a": 5, "b": "five"}]


def test_connection_type_casts_apply_to_a_repeated_query(con, cur):
    sql = "SELECT C FROM Table1 WHERE C = 2"
    assert cur.execute(sql).fetchone() == (2,)
    con.addtypecast("C", str)
    assert cur.execute(sql).fetchone() == ("2",)
    con.cleartypecast()
    assert cur.execute(sql).fetchone() == (2,)


BINARY_VALUES = [b"\x00\x01\xff", bytearray(b"ab"), memoryview(b"mv"), access.Binary(b"bin"),
                 b"\x07" * 70000]


def test_binary_and_long_text_parameters(samples, tmp_path):
    # MSP_PROJECTS of test2V2000.mdb has an OLE Object column and Memo columns.
    path = str(sample_copy(samples, "V2000/test2V2000.mdb", tmp_path))
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.executemany("INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_NAME, RESERVED_BINARY_DATA, "
                        "PROJ_PROP_AUTHOR) VALUES(:i, :n, :b, :a)",
                        [{"i": 10 + i, "n": f"p{i}", "b": v, "a": "\u00e9" * 40000 * (i == 4)}
                         for i, v in enumerate(BINARY_VALUES)])
        cur.execute("SELECT RESERVED_BINARY_DATA FROM MSP_PROJECTS WHERE PROJ_ID >= 10 "
                    "ORDER BY PROJ_ID")
        got = [r[0] for r in cur.fetchall()]
    assert all(type(g) is access.binary for g in got)
    assert [bytes(g) for g in got] == [bytes(v) for v in BINARY_VALUES]
    rows = {r["PROJ_ID"]: r for r in mdb_export(path, "MSP_PROJECTS", by_name=True)}
    for i, v in enumerate(BINARY_VALUES):
        assert rows[str(10 + i)]["RESERVED_BINARY_DATA"] == bytes(v).hex().upper()
    assert rows["14"]["PROJ_PROP_AUTHOR"] == "\u00e9" * 40000
    assert rows["10"]["PROJ_PROP_AUTHOR"] is None


# column, cast target, what the cast reads back from the row written below:
# a cast that names no length keeps the whole value, whatever the column's size;
# a length counts characters, not bytes, and a longer value is refused (the
# error's class given), never cut.
LONG_TEXT = "\u00e9x" * 20000
LONG_CASTS = [
    ("PROJ_PROP_AUTHOR", str, LONG_TEXT),
    ("PROJ_PROP_AUTHOR", bytes, LONG_TEXT.encode()),
    ("PROJ_PROP_AUTHOR", 20, access.OperationalError),
    ("PROJ_PROP_AUTHOR", 40000, LONG_TEXT),
    ("RESERVED_BINARY_DATA", bytes, b"\x00\x01" * 9000),
    ("PROJ_NAME", str, "\u00e9" * 200),
    ("PROJ_NAME", 20, access.OperationalError),
    ("PROJ_NAME", 200, "\u00e9" * 200),
    ("PROJ_ID", str, "77"),
    ("PROJ_ID", bytes, b"77"),
]


@pytest.mark.parametrize("column,target,expected", LONG_CASTS)
def test_type_casts_keep_long_values_whole(samples, tmp_path, column, target, expected):
    path = str(sample_copy(samples, "V2000/test2V2000.mdb", tmp_path))
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_NAME, RESERVED_BINARY_DATA, "
                    "PROJ_PROP_AUTHOR) VALUES(77, :n, :b, :a)",
                    {"n": "\u00e9" * 200, "b": b"\x00\x01" * 9000, "a": LONG_TEXT})
        cur.addtypecast(column, target)
        sql = f"SELECT {column} FROM MSP_PROJECTS WHERE PROJ_ID = 77"
        if expected is access.OperationalError:
            with pytest.raises(expected, match=f"in the {column} field is longer than its "
                                               f"{target} characters"):
                cur.execute(sql).fetchone()
            return
        (got,) = cur.execute(sql).fetchone()
    assert type(got) is type(expected)
    assert got == expected


# A is Table1's primary key, B has an index of its own: a LIKE prefix of
# non-ASCII letters must find its rows through either (the prefix range the
# SQL engine derives is not the file's text order).
@pytest.mark.parametrize("where,count", [
    ("A LIKE '\u00e9%'", 1),
    ("A LIKE '\u00e9\u00e9_%'", 1),
    ("B LIKE '\u20ac%'", 1),
    ("B LIKE '\u20ac\u20acx%'", 0),
    ("A LIKE 'ab%'", 1),
    ("A LIKE 'AB%'", 1),
])
def test_like_prefix_of_non_ascii_letters(cur, where, count):
    cur.execute("INSERT INTO Table1(A, B) VALUES(?, ?)", ("\u00e9" * 50, "\u20ac" * 100))
    assert cur.execute(f"SELECT count(*) FROM Table1 WHERE {where}").fetchone() == (count,)


# declared type of the value, column, value, what the module reads back
CONVERTED = [
    (str, "B", 5, "5"),
    (str, "B", 1.5, "1.5"),
    (str, "B", datetime.time(10, 20, 30), "10:20:30"),
    (str, "B", datetime.date(2024, 1, 2), "2024-01-02"),
    (int, "E", "12", 12),
    (float, "F", "2.5", 2.5),
    (datetime.datetime, "G", "2024-03-01 10:20:30", datetime.datetime(2024, 3, 1, 10, 20, 30)),
]


@pytest.mark.parametrize("declared,column,value,fetched", CONVERTED)
def test_declared_input_converts_the_value(cur, declared, column, value, fetched):
    cur.execute("DELETE FROM Table1")
    cur.setinputsizes(str, declared)
    cur.execute(f"INSERT INTO Table1(A, {column}) VALUES(:a, :v)", ("k", value))
    cur.setinputsizes()
    assert cur.execute(f"SELECT {column} FROM Table1").fetchall() == [(fetched,)]


@pytest.mark.parametrize("declared,value,message", [
    (int, "abc", "invalid parameter value"),
    (datetime.date, 1.5, "invalid param type"),
])
def test_declared_input_refuses(cur, declared, value, message):
    cur.setinputsizes(str, declared)
    with pytest.raises(access.OperationalError) as e:
        cur.execute("INSERT INTO Table1(A, E) VALUES(:a, :v)", ("k", value))
    assert str(e.value) == message


# Declared types, and values of each kind in a short and a long form: the
# long one passes 65,536 UTF-8 bytes, where a text or bytes parameter becomes
# a large object. A declared type converts every value of a kind alike.
DECLARED = [bytes, bytearray, access.binary, str, 300, int, float, bool, decimal.Decimal,
            datetime.date, datetime.time, datetime.datetime, None]
UNITS = ["a\u00e9z", b"ab\x00c"]


@pytest.mark.parametrize("declared", DECLARED, ids=repr)
@pytest.mark.parametrize("unit", UNITS, ids=["str", "bytes"])
def test_declared_input_converts_long_values_as_short_ones(cur, declared, unit):
    def bind(value):
        cur.setinputsizes(declared)
        try:
            return cur.execute("SELECT ? AS v", (value,)).fetchall()[0][0]
        except access.Error as e:
            return type(e), str(e)

    short, long_ = bind(unit * 3), bind(unit * 30000)
    assert len((unit * 30000).encode() if isinstance(unit, str) else unit * 30000) >= 65536
    if isinstance(short, tuple):
        assert long_ == short  # refused alike, with the same message
    else:
        # Converted alike and whole: the long value is the short one's
        # conversion repeated, not cut at a 16-bit length.
        assert type(long_) is type(short)
        assert long_ == short[:len(short) // 3] * 30000
    # The empty value converts as the others; None binds Null.
    if not isinstance(short, tuple):
        assert bind(unit[:0]) == short[:0]
    assert bind(None) is None


def test_declared_input_converts_a_batch_of_short_and_long_values(cur):
    cur.setinputsizes(None, bytes)
    cur.executemany("INSERT INTO Table3(a, b) VALUES(?, length(?))",
                    [(1, "xy"), (2, "xy" * 40000)])
    assert cur.execute("SELECT a, b FROM Table3 ORDER BY a").fetchall() == [(1, "2"), (2, "80000")]


# A value of another kind declared as bytes binds as the bytes the value is
# stored as, little-endian: an int's 8, a float's 8, a bool's 2, a date's day
# number (day 1 is 1 January of year 1) and a time stamp's 16-byte record; a
# decimal binds as the number it stands for. A time has no bytes form. Never
# the converter's whole work buffer, with whatever follows the value.
STAMP = datetime.datetime(2024, 1, 2, 3, 4, 5, 6)
AS_BYTES = [
    (5, struct.pack("<q", 5)),
    (-2, struct.pack("<q", -2)),
    (1.5, struct.pack("<d", 1.5)),
    (True, b"\x01\x00"),
    (False, b"\x00\x00"),
    (decimal.Decimal("1.25"), struct.pack("<d", 1.25)),
    (datetime.date(2024, 1, 2), struct.pack("<i", datetime.date(2024, 1, 2).toordinal())),
    (STAMP, struct.pack("<6HI", 2024, 1, 2, 3, 4, 5, 6)),
    (datetime.time(1, 2, 3), (access.OperationalError, "invalid param type")),
]


@pytest.mark.parametrize("declared", [bytes, access.binary], ids=repr)
@pytest.mark.parametrize("value, expected", AS_BYTES, ids=[repr(v) for v, _ in AS_BYTES])
def test_declared_bytes_bind_a_value_of_another_kind_as_its_bytes(samples, tmp_path, declared,
                                                                  value, expected):
    con = access.connect(Database=str(sample_copy(samples, "V2000/test2V2000.mdb", tmp_path)))
    cur = con.cursor()

    def outcome(run):
        try:
            return run()
        except access.Error as e:
            return type(e), str(e)

    def alone():
        cur.setinputsizes(declared)
        return bytes(cur.execute("SELECT ?", (value,)).fetchone()[0])

    def in_a_batch_with_a_long_value():
        # The long value makes the parameter a large object; the value
        # beside it binds as it does alone.
        cur.setinputsizes(None, declared)
        cur.executemany("INSERT INTO MSP_PROJECTS(PROJ_ID, RESERVED_BINARY_DATA) VALUES(?, ?)",
                        [(901, "x" * 70000), (902, value)])
        return bytes(cur.execute("SELECT RESERVED_BINARY_DATA FROM MSP_PROJECTS"
                                 " WHERE PROJ_ID = 902").fetchone()[0])

    assert outcome(alone) == expected
    assert outcome(in_a_batch_with_a_long_value) == expected


def test_batch_values_convert_to_their_columns(db, cur):
    # A text value in a number column converts as in a single execute; one
    # that is no number fails the whole executemany.
    cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)",
                    [(10, None), (11, "5"), ("12", "x")])
    assert mdb_export(db, "Table3") == [["10", None], ["11", "5"], ["12", "x"]]
    with pytest.raises(access.OperationalError, match="invalid float"):
        cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", [(13, "y"), ("z", "w")])
    assert len(mdb_export(db, "Table3")) == 3


@pytest.mark.parametrize("value", ["a\x00b", "\x00", "\u00e9\x00\u20ac", "x" * 300])
def test_text_values_keep_their_length(cur, value):
    assert cur.execute("SELECT :v", {"v": value}).fetchone() == (value,)


def test_expression_columns_take_the_type_of_their_values(cur4):
    sql = "SELECT COUNT(*), MAX(a), 1 + 1, b FROM Table3 WHERE a >= :low"
    for low, expected in ((1, (4, 4, 2, "one")), (3, (2, 4, 2, "three"))):
        row = cur4.execute(sql, {"low": low}).fetchone()
        assert row[:3] == expected[:3] and all(type(v) is int for v in row[:3])
        assert cur4.description[0][1] in access.NUMBER
    assert cur4.execute("SELECT :v, :w", {"v": 2.5, "w": "t"}).fetchone() == (2.5, "t")
