"""The cursor: execute road, parameters, fetching, description, scrolling.

Databases are made with Python's sqlite3 in a temporary folder; Python's
sqlite3 then reads back what the module wrote."""
import array
import datetime
import decimal
import sqlite3

import pytest

import access

ROWS = [(1, "one", 1.5), (2, "two", None), (3, "three", -2.25), (4, "four", 0.0)]


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "c.db")
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL, v REAL)")
    c.executemany("INSERT INTO t VALUES(?, ?, ?)", ROWS)
    c.execute("CREATE TABLE w(id INTEGER PRIMARY KEY, x)")
    c.commit()
    c.close()
    return path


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


def peer(db, sql, *args):
    c = sqlite3.connect(db)
    try:
        return c.execute(sql, args).fetchall()
    finally:
        c.close()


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
    assert cur.execute("  \n SELECT name FROM t WHERE id = 1 \t") is cur
    assert cur.fetchall() == [("one",)]


def test_executemany_needs_a_text(cur):
    with pytest.raises(access.ProgrammingError, match="cannot execute a cursor with an empty query"):
        cur.executemany(" ", [])
    with pytest.raises(TypeError):
        cur.executemany("SELECT 1")


# --- parameters -------------------------------------------------------------

@pytest.mark.parametrize("sql,params,expected", [
    ("SELECT name FROM t WHERE id = :id", {"id": 2}, [("two",)]),
    ("SELECT name FROM t WHERE id = :id", {"ID": 2}, [("two",)]),
    ("SELECT name FROM t WHERE id = :id", (3,), [("three",)]),
    ("SELECT name FROM t WHERE id = :id", [3], [("three",)]),
    ("SELECT name FROM t WHERE id = :id", 4, [("four",)]),
    ("SELECT name FROM t WHERE id = :a OR id = :b ORDER BY id", {"b": 1, "a": 4},
     [("one",), ("four",)]),
    ("SELECT name FROM t WHERE id = :a OR id = :b ORDER BY id", iter([2, 3]),
     [("two",), ("three",)]),
])
def test_parameters_by_name_and_position(cur, sql, params, expected):
    assert cur.execute(sql, params).fetchall() == expected


def test_further_arguments_bind_by_position(cur):
    cur.execute("SELECT name FROM t WHERE id = :a OR id = :b ORDER BY id", 1, 2)
    assert cur.fetchall() == [("one",), ("two",)]


@pytest.mark.parametrize("params,message", [
    ({"nope": 1}, "parameter `nope` not found"),
    ({"id": 1, "x": 2}, "incorrect number of parameter values"),
    ((1, 2), "incorrect number of parameter values"),
    ({"id": object()}, "unsupported value type"),
    ({"id": 2 ** 64}, None),
])
def test_parameter_errors(cur, params, message):
    with pytest.raises(access.OperationalError) as e:
        cur.execute("SELECT name FROM t WHERE id = :id", params)
    if message:
        assert str(e.value) == message


# value, what Python's sqlite3 reads back
PARAM_VALUES = [
    (2 ** 40, 2 ** 40),
    (-(2 ** 63), -(2 ** 63)),
    (1.25, 1.25),
    ("h\u00e9llo \u20ac", "h\u00e9llo \u20ac"),
    ("a\x00b", "a\x00b"),
    (b"\x00\x01\xff", b"\x00\x01\xff"),
    (bytearray(b"ba"), b"ba"),
    (memoryview(b"mv"), b"mv"),
    (access.Binary(b"bin"), b"bin"),
    (b"\x07" * 70000, b"\x07" * 70000),
    ("x" * 70000, "x" * 70000),
    (True, 1),
    (False, 0),
    (None, None),
    (decimal.Decimal("12345678901234.5678"), "12345678901234.5678"),
    (datetime.date(2024, 2, 29), "2024-02-29"),
    (datetime.time(23, 59, 59, 999999), "23:59:59.999999"),
]


@pytest.mark.parametrize("value,stored", PARAM_VALUES,
                         ids=[type(v).__name__ + str(i) for i, (v, _) in enumerate(PARAM_VALUES)])
def test_parameter_values_are_written(db, cur, value, stored):
    cur.execute("INSERT INTO w(x) VALUES(:x)", {"x": value})
    assert peer(db, "SELECT x FROM w") == [(stored,)]


def test_datetime_parameter(db, cur):
    cur.execute("INSERT INTO w(x) VALUES(:x)", {"x": datetime.datetime(2024, 1, 2, 3, 4, 5)})
    assert peer(db, "SELECT x FROM w") == [("2024-01-02 03:04:05",)]


# --- executemany ------------------------------------------------------------

def test_executemany_inserts_in_one_batch(db, cur):
    cur.executemany("INSERT INTO w(id, x) VALUES(:id, :x)",
                    [{"id": 10, "x": "a"}, {"id": 11, "x": 2}, {"id": 12, "x": None}])
    assert cur.rowcount == 3
    assert peer(db, "SELECT id, x FROM w ORDER BY id") == [(10, "a"), (11, "2"), (12, None)]


def test_executemany_with_positions_and_a_generator(db, cur):
    cur.executemany("INSERT INTO w(id, x) VALUES(:id, :x)", ((i, i * i) for i in range(5)))
    assert cur.rowcount == 5
    assert peer(db, "SELECT sum(x) FROM w") == [(30,)]


def test_executemany_of_updates_sums_the_counts(db, cur):
    cur.executemany("UPDATE t SET v = 9 WHERE id <= :n", [(1,), (3,)])
    assert cur.rowcount == 4
    assert peer(db, "SELECT count(*) FROM t WHERE v = 9") == [(3,)]


@pytest.mark.parametrize("rows", [[], (), iter([])])
def test_executemany_with_no_rows_executes_nothing(db, cur, rows):
    cur.executemany("INSERT INTO w(x) VALUES(:x)", rows)
    assert cur.rowcount == 0
    assert peer(db, "SELECT count(*) FROM w") == [(0,)]


# --- rowcount and lastrowid -------------------------------------------------

def test_rowcount(cur):
    assert cur.rowcount == -1
    cur.execute("SELECT id FROM t")
    assert cur.rowcount == 4
    cur.execute("UPDATE t SET v = 1 WHERE id > :n", {"n": 2})
    assert cur.rowcount == 2
    cur.execute("DELETE FROM t WHERE id = 99")
    assert cur.rowcount == 0
    cur.close()
    assert cur.rowcount == -1


def test_lastrowid_is_the_64_bit_row_id(cur):
    assert cur.lastrowid is None
    cur.execute("INSERT INTO w(id, x) VALUES(:id, 1)", {"id": 2 ** 40 + 7})
    assert cur.lastrowid == 2 ** 40 + 7
    cur.execute("INSERT INTO w(x) VALUES(2)")
    assert cur.lastrowid == 2 ** 40 + 8
    cur.close()
    assert cur.lastrowid is None


# --- fetching ---------------------------------------------------------------

def test_fetch_methods(cur):
    cur.execute("SELECT id, name, v FROM t ORDER BY id")
    assert cur.rownumber == 0
    assert cur.fetchone() == ROWS[0]
    assert cur.rownumber == 1
    assert cur.fetchmany(2) == ROWS[1:3]
    assert cur.fetchall() == ROWS[3:]
    assert cur.rownumber == 4
    assert cur.fetchone() is None
    assert cur.fetchmany() == [] and cur.fetchall() == []


def test_iteration_and_next(cur):
    assert list(cur.execute("SELECT id, name, v FROM t ORDER BY id")) == ROWS
    cur.execute("SELECT id FROM t WHERE id < 3 ORDER BY id")
    assert cur.next() == (1,) and cur.next() == (2,)
    with pytest.raises(StopIteration):
        cur.next()


def test_fetchmany_sizes(cur):
    cur.execute("SELECT id FROM t ORDER BY id")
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
    cur.execute("UPDATE t SET v = 0 WHERE id = 1")
    with pytest.raises(access.ProgrammingError, match="the cursor does not return rows"):
        getattr(cur, call)()


def test_row_types(cur):
    cur.execute("SELECT id, name FROM t WHERE id = 1")
    assert cur.rowtype is tuple
    cur.rowtype = list
    assert cur.rowtype is list and cur.fetchone() == [1, "one"]
    cur.rowtype = " Dict "
    cur.execute("SELECT id, name FROM t WHERE id = 2")
    assert cur.fetchall() == [{"id": 2, "name": "two"}]
    cur.rowtype = "tuple"
    assert cur.execute("SELECT id FROM t WHERE id = 3").fetchone() == (3,)


@pytest.mark.parametrize("value", [set, "object", "row", 5])
def test_invalid_row_type(cur, value):
    with pytest.raises(access.ProgrammingError, match="invalid row type"):
        cur.rowtype = value


def test_description(cur):
    assert cur.description is None
    cur.execute("SELECT id, name, v FROM t")
    d = cur.description
    assert [item[0] for item in d] == ["id", "name", "v"]
    assert [item.name for item in d] == ["id", "name", "v"]
    item = d[1]
    assert len(item) == 7
    assert item[1] == item.type_code and isinstance(item.type_code, int)
    assert item[6] is item.null_ok
    assert item.null_ok is False and d[0].null_ok is True
    with pytest.raises(IndexError, match="index out of range"):
        item[7]
    assert repr(item).startswith("<description object at 0x") and 'name="name"' in repr(item)
    cur.execute("UPDATE t SET v = 1 WHERE id = 1")
    assert cur.description is None


# --- scrolling --------------------------------------------------------------

def test_scroll(cur):
    cur.execute("SELECT id FROM t ORDER BY id")
    assert cur.scroll(2, "absolute") is cur
    assert cur.fetchone() == (3,)
    cur.scroll(-2)
    assert cur.fetchone() == (2,)
    cur.scroll(3, mode="absolute")
    assert cur.fetchone() == (4,)
    cur.scroll(0, "absolute")
    assert cur.fetchone() == (1,)


@pytest.mark.parametrize("args,error,message", [
    ((1, "sideways"), access.ProgrammingError, "invalid scroll mode"),
    ((4, "absolute"), IndexError, "invalid scroll value"),
    ((-1,), IndexError, "invalid scroll value"),
])
def test_scroll_errors(cur, args, error, message):
    cur.execute("SELECT id FROM t ORDER BY id")
    with pytest.raises(error, match=message):
        cur.scroll(*args)


# --- the rest of the cursor -------------------------------------------------

def test_named_cursor_executes_once(con):
    cur = con.cursor("mine")
    cur.execute("SELECT 1")
    with pytest.raises(access.ProgrammingError,
                       match="named cursor can not be executed more than once"):
        cur.execute("SELECT 1")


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
    with pytest.raises(access.OperationalError, match="does not support stored procedures"):
        cur.callproc("proc")


def test_input_sizes(cur):
    cur.setinputsizes((int, None))
    with pytest.raises(access.OperationalError, match="incorrect number of inputsizes, expected 1"):
        cur.execute("SELECT name FROM t WHERE id = :id", (1,))
    cur.setinputsizes(int)
    assert cur.execute("SELECT name FROM t WHERE id = :id", (1,)).fetchall() == [("one",)]
    cur.setinputsizes(1.5)
    with pytest.raises(access.OperationalError, match="invalid inputsize"):
        cur.execute("SELECT name FROM t WHERE id = :id", (1,))
    cur.setinputsizes()
    assert cur.setoutputsize(10) is None


def test_text_with_a_zero_character_keeps_its_length(db, cur):
    cur.execute("INSERT INTO w(id, x) VALUES(1, :x)", {"x": "a\x00b\u00e9"})
    assert cur.execute("SELECT x FROM w").fetchone() == ("a\x00b\u00e9",)
