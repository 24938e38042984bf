"""The connection object: connect arguments, attributes, transactions, closing.

Each test works on its own copy of a sample file; mdb-export reads back what
the module wrote. testV2000.mdb holds Table1 (A text, B text, C byte,
D integer, E long, F double, G date/time, H currency, I yes/no; two rows) and
the empty Table3 (a long, b text)."""
import gc
import os
import re
import shutil
import subprocess
import sys
import time
import warnings

import pytest

import access
from conftest import mdb_export, sample_copy

SAMPLE = "V2000/testV2000.mdb"
TABLE1 = [["abcdefg", "hijklmnop", "2", "222", "333333333", "444.555", "1974-09-21 00:00:00",
           "3.5000", "1"],
          ["a", "b", "0", "0", "0", "0", "1981-12-12 00:00:00", "0.0000", "0"]]


@pytest.fixture
def db(samples, tmp_path):
    return str(sample_copy(samples, SAMPLE, tmp_path))


def table3(db):
    return mdb_export(db, "Table3")


def test_connect_by_string_and_by_keyword(db):
    for connect in (lambda: access.connect("Database=" + db), lambda: access.connect(Database=db)):
        con = connect()
        assert con.connectstring == "Database=" + db
        assert con.cursor().execute("SELECT A FROM Table1 ORDER BY A").fetchall() == [
            ("a",), ("abcdefg",)]
        con.close()


def test_connect_string_and_keywords_join(db):
    con = access.connect("Autocommit=False", Database=db)
    assert con.connectstring == "Autocommit=False;Database=" + db
    assert con.autocommit is False
    con.close()


@pytest.mark.parametrize("name", ["a;b.mdb", 'q"uote.mdb', "semi;colon;twice.mdb", "sp ace.mdb",
                                  "x=y.mdb"])
def test_connect_keyword_value_is_quoted(samples, tmp_path, name):
    path = str(sample_copy(samples, SAMPLE, tmp_path, name))
    con = access.connect(Database=path)
    assert len(con.cursor().execute("SELECT A FROM Table1").fetchall()) == 2
    con.close()


# Names that look like more pairs, carry quotes, or have blanks at an end:
# each reaches the file layer as written, whether it comes quoted in the
# string or as a keyword value, and opens that file (writable, as nothing
# asked otherwise), never the plain x.mdb beside it.
ODD_NAMES = ["x.mdb;ReadOnly=True", '"x.mdb";ReadOnly="True"', '"x.mdb"', "x.mdb ", " x.mdb",
             'q""uote.mdb', "x\x01.mdb"]


@pytest.mark.parametrize("form", ["string", "keyword"])
@pytest.mark.parametrize("name", ODD_NAMES)
def test_a_value_reaches_the_file_layer_as_given(samples, tmp_path, monkeypatch, name, form):
    monkeypatch.chdir(tmp_path)
    sample_copy(samples, SAMPLE, tmp_path, "x.mdb")
    sample_copy(samples, SAMPLE, tmp_path, name)
    if form == "string":
        con = access.connect('Database="%s"' % name.replace('"', '""'))
    else:
        con = access.connect(Database=name)
    con.cursor().execute("INSERT INTO Table3 (a, b) VALUES (1, 'w')")
    con.close()
    assert table3(str(tmp_path / name)) == [["1", "w"]]
    assert table3(str(tmp_path / "x.mdb")) == []


# A name holding "/*" (a comment's opening in a connection string) stays one
# value beside the keys after it: ReadOnly given with it still holds.
@pytest.mark.parametrize("name", ["*b.mdb", "d/*b.mdb", "d/*/b.mdb"])
def test_a_name_opening_a_comment_keeps_the_keys_after_it(samples, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
    sample_copy(samples, SAMPLE, tmp_path, name)
    con = access.connect(Database="./" + name, ReadOnly=True)
    with pytest.raises(access.Error):
        con.cursor().execute("INSERT INTO Table3 (a, b) VALUES (1, 'w')")
    con.close()
    assert table3(str(tmp_path / name)) == []


# A key named twice, by its name and an alias, in either order: refused, so a
# later spelling never turns a read-only request into a writable connection.
@pytest.mark.parametrize("text,kwargs,twice", [
    ("ReadOnly=True;Read Only=False", {}, "Read Only"),
    ("Read Only=True;ReadOnly=False", {}, "ReadOnly"),
    ("Read Only=True", {"ReadOnly": False}, "ReadOnly"),
    ("Exclusive Lock=False", {"ExclusiveLock": True}, "ExclusiveLock"),
])
def test_a_key_named_twice_by_any_spelling_is_refused(db, text, kwargs, twice):
    with pytest.raises(access.OperationalError) as e:
        access.connect("Database=%s;%s" % (db, text), **kwargs)
    assert str(e.value) == "Connection parameter can't be added twice: " + twice


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((), {}, access.ProgrammingError, "no arguments specified"),
    (("Database=x", "y"), {}, access.ProgrammingError, "incorrect number of arguments"),
    ((5,), {}, TypeError, None),
    (("Database=x;Nonsense=1",), {}, access.OperationalError,
     "Connection parameter name is unknown: Nonsense"),
    # A value outside its enumeration is refused, not replaced by the default.
    (("Database=x;PartialIndex=bogus",), {}, access.OperationalError,
     "Invalid connection parameter or value:\r\n  PartialIndex=bogus\r\n"
     "Could not convert into enumeration; accepted: apFirstFound, apSmallest, apNotUsed"),
    ((), {"Database": "x", "TimeKind": "Klingon"}, access.OperationalError,
     "Invalid connection parameter or value:\r\n  TimeKind=Klingon\r\n"
     "Could not convert into enumeration; accepted: Local, UTC"),
    # Counts and identifiers below 0 are refused, not taken.
    ((), {"Database": "x", "CacheSize": -5}, access.OperationalError,
     "Invalid connection parameter or value:\r\n  CacheSize=-5\r\n"
     "-5 is out of range: the value must be 0 or more"),
    (("Database=x;Cache Lifetime=-1",), {}, access.OperationalError,
     "Invalid connection parameter or value:\r\n  CacheLifetime=-1\r\n"
     "-1 is out of range: the value must be 0 or more"),
    ((), {"Database": "x", "PoolId": -3}, access.OperationalError,
     "Invalid connection parameter or value:\r\n  PoolId=-3\r\n"
     "-3 is out of range: the value must be 0 or more"),
    # A quote never closed would take the later pairs into the value.
    (('Database="x.mdb;ReadOnly=True',), {}, access.OperationalError,
     "Connection parameter has an unclosed quote: Database"),
    (('Database=x.mdb;Charset="acUNICODE;ReadOnly=True',), {}, access.OperationalError,
     "Connection parameter has an unclosed quote: Charset"),
    # Nor would a comment never closed: it took the later pairs into a name.
    (('Database=x/*.mdb;ReadOnly=True',), {}, access.OperationalError,
     "Connection parameter has an unclosed comment: Database"),
    # A name or value quoted shows its control characters escaped.
    (("Database=x;p\u009b31m=1",), {}, access.OperationalError,
     "Connection parameter name is unknown: p\\x9b31m"),
    (("Database=x;p\u2028=1",), {}, access.OperationalError,
     "Connection parameter name is unknown: p\\u2028"),
    ((), {"Database": "x", "p\x85": 1}, access.OperationalError,
     "Connection parameter name is unknown: p\\x85"),
    (('Data\u0085base="x.mdb;ReadOnly=True',), {}, access.OperationalError,
     "Connection parameter has an unclosed quote: Data\\x85base"),
    ((), {"Database": "x", "TimeKind": "K\x1b[2J"}, access.OperationalError,
     "Invalid connection parameter or value:\r\n  TimeKind=K\\x1b[2J\r\n"
     "Could not convert into enumeration; accepted: Local, UTC"),
    ((), {"Database": "/nonexistent/no\x1b[31m\u2028.mdb"}, access.OperationalError,
     "Database file does not exist: /nonexistent/no\\x1b[31m\\u2028.mdb"),
    # A symbol the reader does not know is shown escaped too.
    (("Database=x;X\x1b=1",), {}, access.OperationalError, "Parser: The unknown symbol $1B  '\\x1b'"),
])
def test_connect_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        access.connect(*args, **kwargs)
    if message:
        assert str(e.value) == message


# A value a key refuses is quoted in the refusal: a long one by the whole
# characters of its first 60 bytes and "...", a short one whole as before.
_LONG = "x" * (1 << 20)
_ACROSS = "m" * 59 + "\u20ac" + "z" * 100  # a three-byte character at the cut


@pytest.mark.parametrize("value,shown", [
    ("Martian \u00e9", "Martian \u00e9"),
    (_LONG, "x" * 60 + "..."),
    (_ACROSS, "m" * 59 + "..."),
    ("\x1b" + _LONG, "\\x1b" + "x" * 59 + "..."),
], ids=["short", "megabyte", "character across the cut", "control"])
@pytest.mark.parametrize("by_keyword", [False, True])
def test_a_refused_value_is_quoted_cut(value, shown, by_keyword):
    if by_keyword:
        args, kwargs = (), {"Database": "x", "TimeKind": value}
    else:
        args, kwargs = ('Database=x;TimeKind="%s"' % value,), {}
    with pytest.raises(access.OperationalError) as e:
        access.connect(*args, **kwargs)
    assert str(e.value) == ("Invalid connection parameter or value:\r\n  TimeKind=" + shown +
                            "\r\nCould not convert into enumeration; accepted: Local, UTC")


def test_a_long_number_text_is_quoted_cut_in_both_messages():
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database="x", CacheSize="7" * (1 << 20))
    shown = "7" * 60 + "..."
    assert str(e.value) == ("Invalid connection parameter or value:\r\n  CacheSize=" + shown +
                            '\r\n"' + shown + '" is an invalid integer')


# A name given twice, a name no key has, and the name an unclosed quote runs
# through are quoted as a value is: a long one cut, control characters escaped.
@pytest.mark.parametrize("name,shown", [
    ("Martian \u00e9", "Martian \u00e9"),
    (_LONG, "x" * 60 + "..."),
    (_ACROSS, "m" * 59 + "..."),
    ("a\u2028\u0085b", "a\\u2028\\x85b"),
], ids=["short", "megabyte", "character across the cut", "control"])
@pytest.mark.parametrize("text,message", [
    ("{0}=1;{0}=2", "Connection parameter can't be added twice: {0}"),
    ("Database=x;{0}=1", "Connection parameter name is unknown: {0}"),
], ids=["twice", "unknown"])
def test_a_refused_name_is_quoted_cut(name, shown, text, message):
    with pytest.raises(access.OperationalError) as e:
        access.connect(text.format(name))
    assert str(e.value) == message.format(shown)


def test_the_name_an_unclosed_quote_runs_through_is_quoted_cut():
    with pytest.raises(access.OperationalError) as e:
        access.connect('Database=x;"' + _LONG + "=1")
    assert str(e.value) == 'Connection parameter has an unclosed quote: "' + "x" * 59 + "..."


@pytest.mark.parametrize("name", [
    "CacheSize=zz;Foo",          # would set CacheSize through the name
    "Foo;ReadOnly=True;Bar",     # would add ReadOnly
    'Foo="x',                    # a quote the parser would run through
    "Foo/*",                     # a comment the parser would open
    "Cache\nSize",
])
def test_a_keyword_name_that_is_no_plain_name_is_refused_whole(db, name):
    # A keyword argument's name is one parameter's name: it never adds,
    # sets or hides another parameter of the connection string.
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database=db, **{name: "1"})
    assert str(e.value).startswith("Connection parameter name is unknown: ")


class _Text:
    """A keyword value whose str() is given text or raises."""

    def __init__(self, text=None, error=None):
        self.text, self.error = text, error

    def __str__(self):
        if self.error:
            raise self.error
        return self.text


@pytest.mark.parametrize("kwargs,error,message", [
    # Keyword names and values are refused as the positional text is when
    # they cannot be UTF-8 text, or hold a NUL that would cut them short.
    ({"Database": "x\udcff.mdb"}, UnicodeEncodeError, "surrogates not allowed"),
    ({"Database": "x.mdb", "DSN": "\udcff"}, UnicodeEncodeError, "surrogates not allowed"),
    ({"Database": "x.mdb", "Read\udc80Only": True}, UnicodeEncodeError, "surrogates not allowed"),
    ({"Database": "x.mdb\x00junk"}, ValueError, "embedded null character"),
    ({"Database": "x.mdb", "ReadOnly": "True\x00False"}, ValueError, "embedded null character"),
    ({"Database": "x.mdb", "ReadOnly\x00x": True}, ValueError, "embedded null character"),
    ({"Database": _Text("x\x00.mdb")}, ValueError, "embedded null character"),
    # The program's own failure in str() is its own exception.
    ({"Database": _Text(error=LookupError("no text"))}, LookupError, "no text"),
])
def test_keyword_values_that_are_no_text_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        access.connect(**kwargs)


def test_str_of_a_keyword_value_may_change_the_keywords(db):
    class Clearing:
        def __str__(self):
            # Empties the keyword dictionary being read and fills it again,
            # so that the memory of the names it held is reused.
            for r in gc.get_referrers(self):
                if isinstance(r, dict) and any(v is self for v in r.values()):
                    r.clear()
                    r.update(("k%d" % i, i) for i in range(1000))
            return db

    con = access.connect(**{"Data" + "base": Clearing()})
    assert con.connectstring == "Database=" + db
    con.close()


def test_a_bad_enumeration_value_lists_the_accepted_ones():
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database="x", Charset="Klingon")
    accepted = str(e.value).split("; accepted: ")[1].split(", ")
    assert {"acDefault", "acUNICODE", "acCP1252", "acGB18030"} <= set(accepted)


def test_connection_string_errors_have_no_error_code():
    with pytest.raises(access.OperationalError) as e:
        access.connect("Database=x;DSN=y")
    assert "DSN" in str(e.value)
    assert not hasattr(e.value, "error_code")


def test_writers_of_one_process_take_turns(db):
    # Two writable connections of one process open the file; each write
    # waits for the other's transaction, up to the lock time-out.
    first = access.connect(Database=db, Autocommit=False)
    second = access.connect(Database=db, LockTimeout=200)
    with pytest.raises(access.OperationalError, match="is busy"):
        access.connect(Database=db, ExclusiveLock=True, ReadOnly=True)
    first.cursor().execute("INSERT INTO Table3 (a, b) VALUES (1, 'first')")
    started = time.monotonic()
    with pytest.raises(access.OperationalError) as e:
        second.cursor().execute("INSERT INTO Table3 (a, b) VALUES (2, 'second')")
    assert time.monotonic() - started >= 0.2
    assert str(e.value) == ('Database file "%s" is busy: another connection is writing it' % db)
    first.commit()
    # The transaction ended: the other writes, and builds on what it wrote.
    cur = second.cursor()
    for i in range(2, 21):
        cur.execute("INSERT INTO Table3 (a, b) VALUES (?, ?)", (i, "row %d" % i))
    first.cursor().execute("UPDATE Table3 SET b = 'first again' WHERE a = 1")
    first.commit()
    assert cur.execute("SELECT b FROM Table3 WHERE a = 1").fetchall() == [("first again",)]
    first.close()
    second.close()
    assert sorted(table3(db), key=lambda r: int(r[0])) == (
        [["1", "first again"]] + [[str(i), "row %d" % i] for i in range(2, 21)])


@pytest.mark.parametrize("holder,other", [
    ({"ExclusiveLock": True}, {}),
    ({"ExclusiveLock": True}, {"ReadOnly": True}),
    ({}, {"ExclusiveLock": True}),
])
def test_a_file_held_in_a_mode_that_cannot_share_is_busy(db, holder, other):
    # The busy error names the file and says who holds it, not the system's
    # bare "Device or resource busy".
    first = access.connect(Database=db, **holder)
    try:
        with pytest.raises(access.OperationalError) as e:
            access.connect(Database=db, **other)
        text = str(e.value)
        assert f'Database file "{db}" is busy' in text
        assert "ExclusiveLock" in text or "other connections" in text
        assert "Device or resource busy" not in text
    finally:
        first.close()
    # Once the holder closes, the same open works.
    access.connect(Database=db, **other).close()


@pytest.mark.parametrize("value", ["-1", "2147483648", "soon"])
def test_lock_timeout_values_are_checked(db, value):
    with pytest.raises(access.OperationalError) as e:
        access.connect("Database=%s;LockTimeout=%s" % (db, value))
    assert str(e.value).startswith(
        "Invalid connection parameter or value:\r\n  LockTimeout=%s\r\n" % value)


def test_missing_file(tmp_path):
    with pytest.raises(access.OperationalError, match="Database file does not exist"):
        access.connect(Database=str(tmp_path / "none.mdb"))


def test_empty_dsn_is_dropped(db):
    con = access.connect("Database=" + db + ";DSN=;User=")
    assert len(con.cursor().execute("SELECT A FROM Table1").fetchall()) == 2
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


# repr() quotes the connection string as given, or escaped whole when it
# holds a control character (a path from anywhere may): none reaches the
# terminal that shows it.
@pytest.mark.parametrize("name,shown", [("a\x1b[2Jb.mdb", "a\\x1b[2Jb.mdb"),
                                        ("p\u2028q.mdb", "p\\u2028q.mdb"),
                                        ("c\u009bd.mdb", "c\\x9bd.mdb"),
                                        ("back\\slash.mdb", "back\\slash.mdb")])
def test_repr_of_a_connection_quotes_its_string_escaped(db, tmp_path, name, shown):
    path = str(tmp_path / name)
    shutil.copy(db, path)
    with access.connect(Database=path, ReadOnly=True) as con:
        text = repr(con)
    assert f"/{shown}" in text and text.endswith("connected=True>"), text
    assert not any(c in text for c in "\x1b\u2028\u009b"), text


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


def test_rollback_leaves_the_file_byte_identical(samples, db):
    before = open(db, "rb").read()
    con = access.connect(Database=db, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table3(a, b) VALUES(1, 'x')")
    cur.execute("UPDATE Table1 SET D = 5")
    assert cur.execute("SELECT a, b FROM Table3").fetchall() == [(1, "x")]
    con.rollback()
    assert cur.execute("SELECT a, b FROM Table3").fetchall() == []
    con.close()
    assert open(db, "rb").read() == before


def test_repeated_statement_stays_in_the_implicit_transaction(db):
    con = access.connect(Database=db)
    con.autocommit = False
    cur = con.cursor()
    insert = "INSERT INTO Table3(a, b) VALUES(:a, 'x')"
    cur.execute(insert, {"a": 1})
    con.commit()
    cur.execute(insert, {"a": 2})  # the same text again: a new implicit transaction
    con.rollback()
    con.close()
    assert table3(db) == [["1", "x"]]


def test_switching_autocommit_on_commits(db):
    con = access.connect(Database=db, Autocommit=False)
    con.cursor().execute("INSERT INTO Table3(a, b) VALUES(2, 'y')")
    con.autocommit = True
    con.rollback()  # nothing left to roll back
    con.close()
    assert table3(db) == [["2", "y"]]


def test_close_rolls_back_an_open_transaction(db):
    con = access.connect(Database=db, Autocommit=False)
    con.cursor().execute("DELETE FROM Table1")
    con.close()
    assert mdb_export(db, "Table1") == TABLE1


def test_autocommit_writes_at_once(db):
    con = access.connect(Database=db)
    con.cursor().execute("INSERT INTO Table3(a, b) VALUES(3, 'z')")
    assert table3(db) == [["3", "z"]]
    con.close()


def test_failed_statement_undoes_only_itself(db):
    con = access.connect(Database=db, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table3(a, b) VALUES(4, 'w')")
    with pytest.raises(access.OperationalError, match="uniqueness") as e:
        cur.execute("INSERT INTO Table3(a, b) VALUES(4, 'v')")  # a is unique
    assert isinstance(e.value.error_code, str) and e.value.error_code.isdigit()
    cur.execute("INSERT INTO Table3(a, b) VALUES(5, 'x')")
    con.commit()
    con.close()
    assert table3(db) == [["4", "w"], ["5", "x"]]


def test_dropping_the_connection_closes_it(db):
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("SELECT 1")
    del con
    with pytest.raises(access.InterfaceError):
        cur.fetchall()


def test_read_only(db):
    con = access.connect(Database=db, ReadOnly=True)
    cur = con.cursor()
    assert len(cur.execute("SELECT A FROM Table1").fetchall()) == 2
    with pytest.raises(access.OperationalError):
        cur.execute("INSERT INTO Table3(a, b) VALUES(1, 'x')")
    con.close()
    assert table3(db) == []


def test_with_block_commits_and_closes(db):
    with access.connect(Database=db, Autocommit=False) as con:
        with con.cursor() as cur:
            cur.execute("INSERT INTO Table3(a, b) VALUES(7, 'w')")
        with pytest.raises(access.InterfaceError, match="the cursor already closed"):
            cur.execute("SELECT 1")
    assert "connected=False" in repr(con)
    assert table3(db) == [["7", "w"]]


def test_with_block_rolls_back_on_an_exception(db):
    with pytest.raises(KeyError):
        with access.connect(Database=db, Autocommit=False) as con:
            con.cursor().execute("INSERT INTO Table3(a, b) VALUES(8, 'v')")
            raise KeyError("stop")
    assert "connected=False" in repr(con)
    assert table3(db) == []


@pytest.mark.parametrize("keys", [
    "Read Only=True;Cache Size=100;Partial Index=apSmallest",
    "ReadOnly=True;Charset=acUNICODE;CacheLifetime=10;PartialIndex=apNotUsed",
    "ReadOnly=True;Exclusive Lock=False;Character Set=acDefault;Cache Lifetime=900",
])
def test_access_keys(db, keys):
    con = access.connect(f"Database={db};{keys}")
    cur = con.cursor()
    assert len(cur.execute("SELECT A FROM Table1").fetchall()) == 2
    with pytest.raises(access.OperationalError):
        cur.execute("INSERT INTO Table3(a, b) VALUES(1, 'x')")
    con.close()
    assert table3(db) == []



def test_unicode_charset_is_refused_for_a_jet3_file(samples, tmp_path):
    # Jet3 text is stored one byte per character: read and written as UTF-16
    # it would turn to garbage. The file stays untouched.
    path = sample_copy(samples, "V1997/testV1997.mdb", tmp_path)
    before = path.read_bytes()
    for key in ("Charset", "Character Set"):
        with pytest.raises(access.OperationalError,
                           match="^Charset acUNICODE does not apply to a Jet3 database"):
            access.connect(f"Database={path};{key}=acUNICODE")
    assert path.read_bytes() == before
    # A code page of one byte per character still applies to it.
    con = access.connect(f"Database={path};Charset=acCP1252")
    cur = con.cursor()
    cur.execute("SELECT A FROM Table1 ORDER BY A")
    assert cur.fetchall() == [("a",), ("abcdefg",)]
    con.close()


def test_failed_connect_leaves_nothing_open(db, tmp_path):
    connection = type(access.connect(Database=db))
    con = connection.__new__(connection)
    with pytest.raises(access.OperationalError, match="does not exist"):
        con.__init__(Database=str(tmp_path / "none.mdb"))
    assert "connected=False" in repr(con)
    with pytest.raises(access.InterfaceError, match="connection is closed"):
        con.cursor()
    # The object whose first initialisation failed may be initialised again.
    con.__init__(Database=db)
    assert con.connectstring == "Database=" + db
    assert len(con.cursor().execute("SELECT A FROM Table1").fetchall()) == 2
    con.close()


# Threads waiting to initialise a connection that another thread closes are
# told it is closed; the closing thread may free the connection object's
# state before they report, which must not be read then. Run in a child
# process, so that a crash fails the test instead of the run.
RACE = r"""
import sys, threading, time, access
db = sys.argv[1]
SLOW = ("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r WHERE x < 100000) "
        "SELECT count(*) FROM r")
seen = set()
for i in range(25):
    c = access.connect(Database=db)
    def use():
        try: c.cursor().execute(SLOW).fetchall()
        except access.Error: pass
    def init():
        time.sleep(0.005)
        try: c.__init__(Database=db)
        except access.Error as e: seen.add((type(e).__name__, str(e)))
    threads = [threading.Thread(target=use)] + [threading.Thread(target=init) for _ in range(6)]
    [t.start() for t in threads]
    time.sleep(0.01)
    c.close()
    spray = [bytearray(b"A" * n) for n in range(64, 8000, 8) for _ in range(3)]
    [t.join() for t in threads]
    del spray
print(sorted(seen))
"""


def test_initialising_while_another_thread_closes_reports_the_close(samples, tmp_path):
    db = str(sample_copy(samples, SAMPLE, tmp_path, "race.mdb"))
    run = subprocess.run([sys.executable, "-c", RACE, db], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    seen = eval(run.stdout.strip().splitlines()[-1])
    assert set(seen) <= {("InterfaceError", "connection is closed"),
                         ("ProgrammingError", "connection is already open")}, seen


def test_initialising_an_open_connection_again_is_refused(samples, tmp_path):
    a = str(sample_copy(samples, SAMPLE, tmp_path, "a.mdb"))
    b = str(sample_copy(samples, SAMPLE, tmp_path, "b.mdb"))
    con = access.connect(f"Database={a};Autocommit=False")
    core = con.id
    cur = con.cursor()
    cur.execute("INSERT INTO Table3(a, b) VALUES(7, 'pending')")
    cur.execute("SELECT A FROM Table1 ORDER BY A")
    for args, kwargs in [((f"Database={b}",), {}), ((), {"Database": b, "ReadOnly": True}),
                         ((f"Database={a}",), {})]:
        with pytest.raises(access.ProgrammingError, match="^connection is already open$"):
            con.__init__(*args, **kwargs)
    # Nothing changed: the same file, the same core connection, Autocommit
    # still off with its transaction open, the cursor's rows still there.
    assert con.connectstring == f"Database={a};Autocommit=False" and con.id == core
    assert con.autocommit is False
    assert cur.fetchall() == [("a",), ("abcdefg",)]
    con.rollback()
    assert cur.execute("SELECT count(*) FROM Table3").fetchone() == (0,)
    con.close()
    assert table3(a) == [] and table3(b) == []


# A table name read from a damaged file is quoted with its control characters
# and the quote around it escaped: the catalog row of Table1 renamed in place
# (one UTF-16 unit). A name holding a NUL is no name a table can have: the
# catalog is damaged.
@pytest.mark.parametrize("char,shown", [("\x1b", "\\x1b"), ("\u009b", "\\x9b"), ("\u2029", "\\u2029"),
                                        ("\x00", "\\x00"), ('"', '\\"')])
def test_a_table_name_from_the_file_is_quoted_escaped(db, char, shown):
    data = bytearray(open(db, "rb").read())
    at = data.find("Table1".encode("utf-16-le"))
    data[at + 6:at + 8] = char.encode("utf-16-le")
    open(db, "wb").write(data)
    with pytest.raises(access.Error) as e:
        access.connect(Database=db)
    if char == "\x00":
        assert re.fullmatch(f'Database corrupted, table "Tab{re.escape(shown)}e1" \\(id \\d+\\) '
                            'of the system catalog has no valid name', str(e.value)), str(e.value)
    else:
        assert str(e.value) == f'Table "Tab{shown}e1" is not found in the system catalog'


# A stored query whose name holds a NUL (no view can have it) spoils only
# itself: the file opens and the other queries read as before.
def test_a_query_named_with_a_nul_spoils_only_itself(samples, tmp_path):
    path = sample_copy(samples, "V2000/queryTestV2000.mdb", tmp_path)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        before = (cur.execute("SELECT * FROM SelectQuery").fetchall(), [d[0] for d in cur.description])
    data = bytearray(path.read_bytes())
    at = data.find("UnionQuery".encode("utf-16-le"))
    data[at + 10:at + 12] = b"\x00\x00"
    path.write_bytes(bytes(data))
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        rows = cur.execute("SELECT * FROM SelectQuery").fetchall()
        assert (rows, [d[0] for d in cur.description]) == before
        assert ("Union\x00uery",) in cur.execute("SELECT Name FROM MSysObjects WHERE Type = 5").fetchall()
        for name in ["UnionQuery", "Union"]:
            with pytest.raises(access.OperationalError, match="no such table"):
                cur.execute(f'SELECT * FROM "{name}"')


# A database file or journal path holding control characters is quoted with
# them escaped on every road that names it: a writer waiting out the lock, a
# journal's place taken, a roll-back by name.
def test_a_path_is_quoted_escaped_where_the_file_or_its_journal_is_refused(db, tmp_path):
    name = str(tmp_path / "f\x1b[31m.mdb")
    shown = name.replace("\x1b", "\\x1b")
    shutil.copy(db, name)

    def refusal(road):
        with pytest.raises(access.Error) as e:
            road()
        return str(e.value)
    writer = access.connect(Database=name, Autocommit=False)
    waiter = access.connect(Database=name, LockTimeout=100)
    writer.cursor().execute("INSERT INTO Table3(a, b) VALUES(1, 'x')")
    assert refusal(lambda: waiter.cursor().execute("INSERT INTO Table3(a, b) VALUES(2, 'y')")) == (
        f'Database file "{shown}" is busy: another connection is writing it')
    writer.rollback()
    writer.close()
    waiter.close()
    os.mkdir(name + "-journal")
    con = access.connect(Database=name)
    assert refusal(lambda: con.cursor().execute("INSERT INTO Table3(a, b) VALUES(1, 'x')")) == (
        f'Cannot write to the database file "{shown}": "{shown}-journal", where its journal goes, '
        "is not a regular file; move it away")
    con.close()
    os.rmdir(name + "-journal")
    journal = str(tmp_path / "j\u0085")
    assert refusal(lambda: access.roll_back_journal(name, journal)) == (
        f'Cannot roll back "{journal}" into the database file "{shown}": there is no such file; '
        "nothing was changed").replace("\u0085", "\\x85")
    missing = str(tmp_path / "none\x1b.mdb")
    assert refusal(lambda: access.roll_back_journal(missing)).startswith(
        'Unable to open file "%s". ' % missing.replace("\x1b", "\\x1b"))
    # A mark, set by the file a copy was made of, that names a journal gone
    # from a path with a control: the write's refusal and the warning.
    gone = str(tmp_path / "gone\x1b[2J-journal")
    st = os.stat(name)
    os.setxattr(name, "user.access.journal", gone.encode() + b"\0%d:%d" % (st.st_dev, st.st_ino + 1))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        con = access.connect(Database=name)
        said = [refusal(lambda: con.cursor().execute("INSERT INTO Table3(a, b) VALUES(1, 'x')"))]
        con.close()
    said += [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(said) == 2
    for text in said:
        assert f'The database file "{shown}" is a copy of a file with an unfinished commit' in text, text
        assert 'names the journal "%s"' % gone.replace("\x1b", "\\x1b") in text, text
        assert "\x1b" not in text, text


# A table or stored query whose catalog name holds half a surrogate pair (no
# UTF-8 text carries it, so no statement can name it) spoils only itself:
# the file opens and every other table and query reads as before. Each
# stored copy of the name is changed, as a damaged catalog would hold it.
@pytest.mark.parametrize("relative,name,at,other", [
    ("V2000/testV2000.mdb", "Table3", 2, "Table1"),
    ("V2000/queryTestV2000.mdb", "SelectQuery", 3, "Table1"),
    ("V2000/queryTestV2000.mdb", "UnionQuery", 5, "SelectQuery"),
])
@pytest.mark.parametrize("half", ["\ud800", "\udfff"])
def test_an_object_named_with_half_a_surrogate_pair_spoils_only_itself(samples, tmp_path, relative,
                                                                       name, at, other, half):
    path = sample_copy(samples, relative, tmp_path)

    def read(con):
        cur = con.cursor()
        objects = {r[0] for r in cur.execute("SELECT name FROM sqlite_master")}
        rows = cur.execute(f"SELECT * FROM {other}").fetchall()
        return objects, rows, [d[0] for d in cur.description]

    with access.connect(Database=str(path)) as con:
        objects, rows, names = read(con)
    data = bytearray(path.read_bytes())
    word = name.encode("utf-16-le")
    start = data.find(word)
    assert start >= 0
    while start >= 0:
        data[start + 2 * at:start + 2 * at + 2] = half.encode("utf-16-le", "surrogatepass")
        start = data.find(word, start + 1)
    path.write_bytes(bytes(data))
    with access.connect(Database=str(path)) as con:
        assert read(con) == (objects - {name}, rows, names)
        with pytest.raises(access.OperationalError, match="no such table"):
            con.cursor().execute(f"SELECT * FROM {name}")
