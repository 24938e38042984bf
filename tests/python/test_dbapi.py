"""What PEP 249 requires of the module, its connections and cursors, checked
on a copy of a sample file (data definition is refused, so existing tables
serve: Table1 of testV2000.mdb with two rows, the empty Table3 (a, b))."""
import datetime
import time

import pytest

import access
from conftest import sample_copy


@pytest.fixture
def con(samples, tmp_path):
    c = access.connect(Database=str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path)))
    yield c
    try:
        c.close()
    except access.Error:
        pass


def test_module_globals():
    assert access.apilevel == "2.0"
    assert access.threadsafety in (0, 1, 2, 3)
    assert access.paramstyle in ("qmark", "numeric", "named", "format", "pyformat")


@pytest.mark.parametrize("name,bases", [
    ("Warning", (Exception,)),
    ("Error", (Exception,)),
    ("InterfaceError", ("Error",)),
    ("DatabaseError", ("Error",)),
    ("DataError", ("DatabaseError",)),
    ("OperationalError", ("DatabaseError",)),
    ("IntegrityError", ("DatabaseError",)),
    ("InternalError", ("DatabaseError",)),
    ("ProgrammingError", ("DatabaseError",)),
    ("NotSupportedError", ("DatabaseError",)),
])
def test_exceptions(con, name, bases):
    cls = getattr(access, name)
    for base in bases:
        assert issubclass(cls, getattr(access, base) if isinstance(base, str) else base)
    # The optional extension: the classes as attributes of the connection.
    assert getattr(con, name) is cls


def test_connection_methods(con):
    for name in ("close", "commit", "rollback", "cursor"):
        assert callable(getattr(con, name))
    con.commit()
    con.rollback()
    con.close()
    with pytest.raises(access.Error):
        con.cursor()


def test_cursor_attributes_and_methods(con):
    cur = con.cursor()
    assert cur.description is None and cur.rowcount == -1 and cur.arraysize == 1
    for name in ("callproc", "close", "execute", "executemany", "fetchone", "fetchmany",
                 "fetchall", "setinputsizes", "setoutputsize"):
        assert callable(getattr(cur, name))
    cur.execute("SELECT A, C FROM Table1 ORDER BY A")
    assert len(cur.description) == 2
    for item in cur.description:
        assert len(item) == 7
    assert cur.description[0][0] == "A"
    assert cur.rowcount == 2
    assert cur.fetchone() == ("a", 0)
    assert cur.fetchmany(5) == [("abcdefg", 2)]
    assert cur.fetchall() == []
    assert cur.fetchone() is None
    cur.setinputsizes(None)
    cur.setoutputsize(100)
    cur.setoutputsize(100, 0)
    cur.close()
    with pytest.raises(access.Error):
        cur.execute("SELECT A FROM Table1")


def test_fetch_without_a_result_set_is_an_error(con):
    cur = con.cursor()
    cur.execute("INSERT INTO Table3(a, b) VALUES(1, 'x')")
    assert cur.rowcount == 1
    with pytest.raises(access.Error):
        cur.fetchone()


def test_executemany_and_parameters(con):
    cur = con.cursor()
    cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}])
    cur.execute("SELECT b FROM Table3 WHERE a = :a", {"a": 2})
    assert cur.fetchall() == [("y",)]


def test_transactions(con):
    con.autocommit = False
    cur = con.cursor()
    cur.execute("INSERT INTO Table3(a, b) VALUES(9, 'z')")
    con.rollback()
    assert cur.execute("SELECT a FROM Table3").fetchall() == []
    cur.execute("INSERT INTO Table3(a, b) VALUES(9, 'z')")
    con.commit()
    con.rollback()
    assert cur.execute("SELECT a FROM Table3").fetchall() == [(9,)]


def test_constructors():
    assert access.Date(2024, 1, 2) == datetime.date(2024, 1, 2)
    assert access.Time(3, 4, 5) == datetime.time(3, 4, 5)
    assert access.Timestamp(2024, 1, 2, 3, 4, 5) == datetime.datetime(2024, 1, 2, 3, 4, 5)
    now = time.time()
    assert access.DateFromTicks(now) == datetime.date.fromtimestamp(now)
    assert access.TimestampFromTicks(now) == datetime.datetime.fromtimestamp(now)
    assert access.TimeFromTicks(now) == datetime.datetime.fromtimestamp(now).time()
    assert bytes(access.Binary(b"\x00\x01")) == b"\x00\x01"


def test_type_objects_compare_with_type_codes(con):
    cur = con.cursor()
    cur.execute("SELECT A, C, F, G FROM Table1")
    codes = [d[1] for d in cur.description]
    assert codes[0] == access.STRING and codes[0] != access.NUMBER
    assert codes[1] == access.NUMBER and codes[2] == access.NUMBER
    assert codes[3] == access.DATETIME and codes[3] != access.STRING
    assert access.STRING == codes[0]
    assert access.BINARY != codes[0] and access.ROWID != codes[0]
    assert 5031 == access.BINARY


def test_type_values_round_trip(con):
    cur = con.cursor()
    when = access.Timestamp(2020, 5, 6, 7, 8, 9)
    cur.execute("INSERT INTO Table1(A, B, E, F, G, I) VALUES(:a, :b, :e, :f, :g, :i)",
                {"a": "key", "b": "text", "e": 123456, "f": 0.5, "g": when, "i": True})
    cur.execute("SELECT B, E, F, G, I FROM Table1 WHERE A = :a", {"a": "key"})
    assert cur.fetchone() == ("text", 123456, 0.5, when, True)
