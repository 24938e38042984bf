"""The connection object: connect arguments, attributes, transactions, closing.

The databases here are made with Python's sqlite3 in a temporary folder:
each test gets its own file with one table t(id, name, n)."""
import sqlite3

import pytest

import access


def make_db(path, rows=(("a", 1), ("b", 2))):
    c = sqlite3.connect(path)
    c.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, n INTEGER)")
    c.executemany("INSERT INTO t(name, n) VALUES(?, ?)", rows)
    c.commit()
    c.close()
    return path


def peer_rows(path):
    c = sqlite3.connect(path)
    try:
        return c.execute("SELECT name, n FROM t ORDER BY id").fetchall()
    finally:
        c.close()


@pytest.fixture
def db(tmp_path):
    return str(make_db(tmp_path / "t.db"))


def test_connect_by_string_and_by_keyword(db):
    for con in (access.connect("Database=" + db), access.connect(Database=db)):
        assert con.connectstring == "Database=" + db
        assert con.cursor().execute("SELECT count(*) FROM t").fetchone() is not None
        con.close()


def test_connect_string_and_keywords_join(db):
    con = access.connect("Autocommit=False", Database=db)
    assert con.connectstring == "Autocommit=False;Database=" + db
    assert con.autocommit is False
    con.close()


@pytest.mark.parametrize("name", ["a;b.db", 'q"uote.db', "semi;colon;twice.db", "sp ace.db"])
def test_connect_keyword_value_is_quoted(tmp_path, name):
    path = str(make_db(tmp_path / name))
    con = access.connect(Database=path)
    rows = con.cursor().execute("SELECT name FROM t ORDER BY id").fetchall()
    assert rows == [("a",), ("b",)]
    con.close()


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((), {}, access.ProgrammingError, "no arguments specified"),
    (("Database=x", "y"), {}, access.ProgrammingError, "incorrect number of arguments"),
    ((5,), {}, TypeError, None),
    (("Database=x;Nonsense=1",), {}, access.OperationalError,
     "Connection parameter name is unknown: Nonsense"),
])
def test_connect_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        access.connect(*args, **kwargs)
    if message:
        assert str(e.value) == message


def test_connection_string_errors_have_no_error_code():
    with pytest.raises(access.OperationalError) as e:
        access.connect("Database=x;DSN=y")
    assert "DSN" in str(e.value)
    assert not hasattr(e.value, "error_code")


def test_empty_dsn_is_dropped(db):
    con = access.connect("Database=" + db + ";DSN=;User=")
    assert con.cursor().execute("SELECT name FROM t WHERE id = 1").fetchone() == ("a",)
    con.close()


def test_closed_connection(db):
    con = access.connect(Database=db)
    cur = con.cursor()
    con.close()
    assert "connected=False" in repr(con)
    assert con.id is None and con.pooled is None and con.pool_id is None
    assert con.autocommit is None
    for call in (con.commit, con.rollback, con.cursor, con.close, con.cleartypecast):
        with pytest.raises(access.InterfaceError, match="connection is closed"):
            call()
    with pytest.raises(access.InterfaceError, match="connection is closed"):
        con.autocommit = True
    # Closing the connection closed its cursors.
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        cur.execute("SELECT 1")


def test_connection_attributes(db):
    con = access.connect(Database=db)
    assert "connected=True" in repr(con) and db in repr(con)
    assert isinstance(con.id, int) and con.pooled is False and con.pool_id == 0
    assert con.autocommit is True
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
                 "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert getattr(con, name) is getattr(access, name)
    con.close()


@pytest.mark.parametrize("value", [1, 0, "True", None])
def test_autocommit_needs_a_bool(db, value):
    con = access.connect(Database=db)
    with pytest.raises(access.ProgrammingError, match="invalid param type"):
        con.autocommit = value
    con.close()


def test_rollback_undoes_an_insert(db):
    con = access.connect(Database=db, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO t(name, n) VALUES('c', 3)")
    assert cur.execute("SELECT count(*) FROM t").fetchone() is not None
    con.rollback()
    con.close()
    assert peer_rows(db) == [("a", 1), ("b", 2)]


def test_repeated_statement_stays_in_the_implicit_transaction(db):
    con = access.connect(Database=db)
    con.autocommit = False
    cur = con.cursor()
    insert = "INSERT INTO t(name, n) VALUES('c', 3)"
    cur.execute(insert)
    con.commit()
    cur.execute(insert)  # the same text again: must open a new transaction
    con.rollback()
    con.close()
    assert peer_rows(db) == [("a", 1), ("b", 2), ("c", 3)]


def test_switching_autocommit_on_commits(db):
    con = access.connect(Database=db, Autocommit=False)
    con.cursor().execute("UPDATE t SET n = 10 WHERE id = 1")
    con.autocommit = True
    con.rollback()  # nothing left to roll back
    con.close()
    assert peer_rows(db) == [("a", 10), ("b", 2)]


def test_close_rolls_back_an_open_transaction(db):
    con = access.connect(Database=db, Autocommit=False)
    con.cursor().execute("DELETE FROM t")
    con.close()
    assert peer_rows(db) == [("a", 1), ("b", 2)]


def test_autocommit_writes_at_once(db):
    con = access.connect(Database=db)
    con.cursor().execute("INSERT INTO t(name, n) VALUES('c', 3)")
    assert peer_rows(db)[-1] == ("c", 3)
    con.close()


def test_failed_statement_rolls_back_the_implicit_transaction(db):
    con = access.connect(Database=db, Autocommit=False)
    cur = con.cursor()
    with pytest.raises(access.OperationalError) as e:
        cur.execute("INSERT INTO t(id, name) VALUES(1, 'dup')")
    # A constraint failure: the engine's code 19, or an extended code of it.
    assert isinstance(e.value.error_code, str) and int(e.value.error_code) & 0xFF == 19
    cur.execute("INSERT INTO t(name, n) VALUES('c', 3)")
    con.commit()
    con.close()
    assert peer_rows(db) == [("a", 1), ("b", 2), ("c", 3)]


def test_dropping_the_connection_closes_it(db):
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("SELECT 1")
    del con
    with pytest.raises(access.InterfaceError):
        cur.fetchall()
