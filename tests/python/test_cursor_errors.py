"""Errors a program meets are DB API errors that say what went wrong: text
that is not UTF-8 is DataError naming its column, a statement of only a
semicolon is ProgrammingError "no statement", a failing executemany names
the parameter row, a cursor closed with its connection says so, and memory
that cannot be had is "Out of memory" from every method.
Works on copies of testV2000.mdb (Table3: a long key, b text of 50)."""
import gc
import os
import subprocess
import sys

import pytest

import access
from conftest import mdb_export, require_jetdump, sample_copy


@pytest.fixture
def con(db):
    c = access.connect(Database=db)
    c.cursor().execute("DELETE FROM Table3")
    yield c
    c.close()


@pytest.mark.parametrize("sql,error,message", [
    ("SELECT CAST(x'fffe41' AS TEXT) AS t", access.DataError,
     "the text of column `t` is not valid UTF-8: 'utf-8' codec can't decode byte 0xff"),
    (";", access.ProgrammingError, "no statement"),
    (" ; ;\n", access.ProgrammingError, "no statement"),
    ("/* nothing */ ;", access.ProgrammingError, "no statement"),
])
def test_statement_errors_are_db_api_errors(con, sql, error, message):
    cur = con.cursor()
    for rowtype in ("tuple", "dict"):
        cur.rowtype = rowtype
        with pytest.raises(error) as e:
            cur.execute(sql).fetchall()
        assert str(e.value).startswith(message)
    # The cursor still works.
    assert cur.execute("SELECT 1 AS one").fetchall() == [{"one": 1}]


# An execute that fails tells no count and no row id of its own: rowcount is
# -1 and lastrowid None, whatever ran before and wherever it failed (parsing,
# preparing, binding, running, a key refused).
FAILING = [
    ("selec 1", ()),
    ("SELECT * FROM NoSuchTable", ()),
    ("SELECT ?, ?", (1,)),
    ("SELECT ?", ({1},)),
    ("INSERT INTO Table3(a, b) VALUES(1, 'dup')", ()),
    ("UPDATE Table3 SET b = ? WHERE a = 1", ("x" * 51,)),
    ("DELETE FROM Table3 WHERE a = 1 RETURNING abs(-9223372036854775807 - 1)", ()),
    ("SELECT a, json('{') FROM Table3", ()),
]


@pytest.mark.parametrize("earlier", [
    "INSERT INTO Table3(b) VALUES('r1'), ('r2')",
    "SELECT * FROM Table3",
    "UPDATE Table3 SET b = b",
])
@pytest.mark.parametrize("sql,params", FAILING, ids=[f[0][:30] for f in FAILING])
def test_a_failed_execute_leaves_no_count(con, earlier, sql, params):
    cur = con.cursor()
    cur.execute("INSERT INTO Table3(a, b) VALUES(1, 'one')")
    cur.execute(earlier)
    assert cur.rowcount >= 1
    with pytest.raises(access.Error):
        cur.execute(sql, params)
    assert cur.rowcount == -1
    assert cur.lastrowid is None
    with pytest.raises(access.Error):
        cur.executemany(sql, [params, params])
    assert cur.rowcount == -1
    # The next statement counts again.
    cur.execute("SELECT * FROM Table3")
    assert cur.rowcount == cur.execute("SELECT count(*) FROM Table3").fetchone()[0]


@pytest.mark.parametrize("rows,error,message", [
    ([(1, "x"), (2, "y" * 300), (3, "z")], access.OperationalError,
     "parameter row 1: Column \"b\": Text is wrong length"),
    ([(1, "x"), (2, "y"), (1, "z")], access.OperationalError, "parameter row 2: "),
    ([(1, "x"), (2, object())], access.OperationalError,
     "parameter row 1: unsupported value type `object` of parameter `p2`"),
    ([(1, "x"), ("a", "y")], access.OperationalError, "parameter row 1: "),
    # Rows past the first chunk keep their index.
    ([(i, "v") for i in range(1, 70001)] + [(9999, "w" * 51)], access.OperationalError,
     "parameter row 70000: Column \"b\": Text is wrong length"),
    ([(i, "v") for i in range(1, 70001)] + [(9999, 5j)], access.OperationalError,
     "parameter row 70000: unsupported value type `complex`"),
])
def test_a_failing_executemany_names_the_row_and_writes_nothing(db, con, rows, error, message):
    cur = con.cursor()
    with pytest.raises(error) as e:
        cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", rows)
    assert str(e.value).startswith(message), str(e.value)
    assert mdb_export(db, "Table3") == []


def test_a_row_that_is_no_row_is_named_past_the_first_chunk(db, con):
    rows = [(i, "v") for i in range(1, 70001)] + [5]
    with pytest.raises(access.ProgrammingError,
                       match="parameter row 70000 is neither a sequence nor a mapping but `int`"):
        con.cursor().executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", iter(rows))
    assert mdb_export(db, "Table3") == []


def test_an_error_of_the_rows_own_iterator_passes_unchanged(db, con):
    def rows():
        for i in range(1, 70001):
            yield (i, "v")
        raise KeyError("from the generator")
    with pytest.raises(KeyError, match="from the generator"):
        con.cursor().executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", rows())
    assert mdb_export(db, "Table3") == []


def test_executemany_of_many_chunks_lands_whole(db, con):
    cur = con.cursor()
    cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", ((i, f"r{i}") for i in range(1, 140001)))
    assert cur.rowcount == 140000
    assert cur.execute("SELECT count(*), min(a), max(a) FROM Table3").fetchall() == [(140000, 1, 140000)]


def test_a_cursor_says_why_it_was_closed(db):
    con = access.connect(Database=db)
    mine, theirs = con.cursor(), con.cursor()
    mine.close()
    con.close()
    with pytest.raises(access.InterfaceError) as e:
        mine.execute("SELECT 1")
    assert str(e.value) == "the cursor already closed"
    with pytest.raises(access.InterfaceError) as e:
        theirs.execute("SELECT 1")
    assert str(e.value) == "the cursor already closed: its connection was closed"
    orphan = access.connect(Database=db).cursor()
    gc.collect()
    with pytest.raises(access.InterfaceError) as e:
        orphan.execute("SELECT 1")
    assert str(e.value) == ("the cursor already closed: "
                            "its connection was freed, as no reference to it was left")


@pytest.mark.parametrize("earlier", [False, True])
def test_a_failing_executemany_of_many_chunks_keeps_the_earlier_work_of_its_transaction(db, earlier):
    con = access.connect(Database=db, Autocommit=False)
    cur = con.cursor()
    cur.execute("DELETE FROM Table3")
    con.commit()
    if earlier:
        cur.execute("INSERT INTO Table3(a, b) VALUES(200000, 'kept')")
    rows = [(i, "v") for i in range(1, 70001)] + [(70001, "w" * 51)]
    with pytest.raises(access.OperationalError, match="parameter row 70000: "):
        cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", rows)
    want = [(200000, "kept")] if earlier else []
    assert cur.execute("SELECT a, b FROM Table3").fetchall() == want
    con.commit()
    con.close()
    assert [(int(a), b) for a, b in mdb_export(db, "Table3")] == want


@pytest.mark.parametrize("tail, message", [
    # A float among the ints of the key makes the chunk two runs of rows; the
    # failing one is the second run.
    ([(70001.0, "f"), (70002, "w" * 51)], "parameter row 70000: Column \"b\": Text is wrong length"),
    # A text among them, then a key that an earlier chunk holds.
    ([("70001", "s"), (5, "dup")], "parameter row 70000: "),
    # A text that is no number, after a bool.
    ([(True, "b"), ("x", "t")], "parameter row 70000: "),
])
def test_a_failing_chunk_of_several_runs_undoes_the_whole_executemany(db, tail, message):
    con = access.connect(Database=db, Autocommit=False)
    cur = con.cursor()
    cur.execute("DELETE FROM Table3")
    con.commit()
    cur.execute("INSERT INTO Table3(a, b) VALUES(200000, 'kept')")
    rows = [(i, "v") for i in range(2, 70001)] + tail
    with pytest.raises(access.OperationalError) as e:
        cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", rows)
    assert str(e.value).startswith(message), str(e.value)
    # The program catches the error and commits its other work: only that.
    con.commit()
    assert cur.execute("SELECT a, b FROM Table3").fetchall() == [(200000, "kept")]
    con.close()
    assert [(int(a), b) for a, b in mdb_export(db, "Table3")] == [(200000, "kept")]


@pytest.mark.parametrize("runs", [False, True], ids=["one-run", "several-runs"])
@pytest.mark.parametrize("autocommit, earlier", [(True, False), (False, False), (False, True)])
def test_a_key_repeated_in_a_later_chunk_undoes_the_executemany_and_the_file_goes_on(
        db, autocommit, earlier, runs):
    # The second chunk changes index pages the first one changed, then
    # meets a key the first chunk holds: the engine's own error reaches the
    # program, its text and code alone, nothing of the executemany lands,
    # earlier work of the transaction stays, and the connection writes and
    # commits afterwards. A key given as a text binds the chunks' rows in
    # several runs, each undone on its own on the way.
    jetdump = require_jetdump()
    con = access.connect(Database=db, Autocommit=autocommit)
    cur = con.cursor()
    cur.execute("DELETE FROM Table3")
    con.commit()
    if earlier:
        cur.execute("INSERT INTO Table3(a, b) VALUES(200000, 'kept')")
    rows = [(i, f"r{i}") for i in range(1, 70001)] + [(5, "dup")]
    if runs:
        rows[10] = ("11", "r11")
        rows[65540] = ("65541", "r65541")
    with pytest.raises(access.OperationalError) as e:
        cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", rows)
    assert str(e.value) == "parameter row 70000: New row violates uniqueness constraint for index"
    assert str(e.value.error_code) == "19"
    want = [(200000, "kept")] if earlier else []
    assert cur.execute("SELECT a, b FROM Table3").fetchall() == want
    cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", [(7, "after"), (8, "after")])
    con.commit()
    con.close()
    want += [(7, "after"), (8, "after")]
    assert sorted((int(a), b) for a, b in mdb_export(db, "Table3")) == sorted(want)
    r = subprocess.run([str(jetdump), "--check-indexes", db], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_rollback_from_the_rows_iterator_between_chunks_is_refused(db):
    # The rows' own iterator would end the transaction between two chunks,
    # taking the executemany's savepoint and its first chunk with it: it is
    # refused, and the failing executemany is undone whole.
    con = access.connect(Database=db, Autocommit=False)
    cur, other = con.cursor(), con.cursor()
    cur.execute("DELETE FROM Table3")
    con.commit()
    cur.execute("INSERT INTO Table3(a, b) VALUES(200000, 'kept')")

    def rows():
        yield from ((i, "v") for i in range(2, 65538))
        other.execute("ROLLBACK")
        yield from ((i, "v") for i in range(65538, 70001))

    with pytest.raises(access.ProgrammingError,
                       match="cannot run ROLLBACK while an operation of the connection runs"):
        cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", rows())
    con.commit()
    con.close()
    assert [(int(a), b) for a, b in mdb_export(db, "Table3")] == [(200000, "kept")]


@pytest.mark.parametrize("sql, rows", [
    ("INSERT INTO Table3(a, b) VALUES(?, ?)", [(1, "x"), (2, "y"), (3, "z")]),
    # A float among the ints of the key: two runs of rows, one statement.
    ("INSERT INTO Table3(a, b) VALUES(?, ?)", [(1, "x"), (2.0, "y"), (3, "z")]),
    # Rows returned, and dropped: one row at a time, one statement.
    ("INSERT INTO Table3(a, b) VALUES(?, ?) RETURNING a", [(1, "x"), (2, "y"), (3, "z")]),
])
def test_an_executemany_whose_commit_fails_blames_no_row(db, con, monkeypatch, sql, rows):
    # With Autocommit every row ran; the journal cannot be written when the
    # statement commits: that is the commit's failure, and no row is in the
    # file.
    cur = con.cursor()
    cur.execute("INSERT INTO Table3(a, b) VALUES(100, 'kept')")
    monkeypatch.setenv("ACCESS_JET_FAULT", "EIO:1")
    with pytest.raises(access.OperationalError) as e:
        cur.executemany(sql, rows)
    monkeypatch.delenv("ACCESS_JET_FAULT")
    assert str(e.value).startswith('Cannot write the journal "'), str(e.value)
    assert "the database file was not changed" in str(e.value)
    assert mdb_export(db, "Table3") == [["100", "kept"]]
    # The connection goes on: the same rows commit now.
    cur.executemany(sql, rows)
    assert sorted(int(r[0]) for r in mdb_export(db, "Table3")) == [1, 2, 3, 100]


OUT_OF_MEMORY = r"""
import resource, sys
import access
con = access.connect(Database=sys.argv[1])
cur = con.cursor()
def address_space():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
big = "x" * (200 << 20)
# Room for the work of a statement, not for a copy of the value.
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (120 << 20), resource.RLIM_INFINITY))
for call in (lambda: cur.executemany("INSERT INTO Table3 (a, b) VALUES (?, ?)", [(1, big)]),
             lambda: cur.execute("INSERT INTO Table3 (a, b) VALUES (?, ?)", (1, big)),
             lambda: cur.execute("SELECT zeroblob(300000000)").fetchall()):
    try:
        call()
        print("no error")
    except access.Error as e:
        print(type(e).__name__, e)
print(cur.execute("SELECT COUNT(*) FROM Table3").fetchall())
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot start under an address-space limit")
def test_memory_that_cannot_be_had_is_one_error_whatever_the_method(db, con):
    r = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, db], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert r.stdout.splitlines() == ["OperationalError Out of memory"] * 3 + ["[(0,)]"], \
        r.stdout + r.stderr



# A long value that a column refuses shows in the message as the whole
# characters of its first 60 bytes and "...": the message names the value,
# it does not carry a megabyte of it. Here the 60th byte is the first of a
# two-byte character, which is left out whole. A value of 60 bytes shows
# whole.
LONG = "x" * 59 + "\u00e9" * 500_000


@pytest.mark.parametrize("column, message", [
    ("PROJ_ID", 'Column "PROJ_ID": "%s" is an invalid float'),
    ("PROJ_OPT_CALC_ACT_COSTS", 'Column "PROJ_OPT_CALC_ACT_COSTS": "%s" is not a valid boolean.'),
    ("PROJ_INFO_START_DATE", "Column \"PROJ_INFO_START_DATE\": '%s' is not a valid date and time"),
])
@pytest.mark.parametrize("value, shown", [(LONG, "x" * 59 + "..."), ("y" * 60, "y" * 60)],
                         ids=["long", "short"])
def test_a_refused_value_shows_in_the_message_cut_short(samples, tmp_path, column, message, value,
                                                       shown):
    con = access.connect(Database=str(sample_copy(samples, "V2000/test2V2000.mdb", tmp_path)))
    other = f", {column}" if column != "PROJ_ID" else ""
    with pytest.raises(access.OperationalError) as e:
        con.cursor().execute(f"INSERT INTO MSP_PROJECTS(PROJ_ID{other}) VALUES(" +
                             ("9, ?)" if other else "?)"), (value,))
    assert str(e.value) == message % shown


# Every refusal that quotes the value given shows a long one cut the same
# way: the decimal, BCD, GUID, number range and interval refusals as much as
# the float, boolean and date ones above. A short value shows whole.
# (file, statement, the message around the value shown, a long value and
# how it shows, a short value)
# (blanks around a number are no part of it, but the value shown is the text given)
PAST_RANGE = "1e309" + " " * (1 << 20)
CUT_REFUSALS = [
    ("V2010/fixedNumericTestV2010.accdb", "INSERT INTO test(col1, col2) VALUES('k', ?)",
     'Column "col2": %s is not a valid decimal value', LONG, "x" * 59 + "...", "y" * 60),
    ("V2010/fixedNumericTestV2010.accdb", "UPDATE test SET col2 = ?",
     "Column \"col2\": '%s' is not a valid BCD value", LONG, "x" * 59 + "...", "y" * 60),
    ("V2010/testV2010.accdb", "INSERT INTO Table4(name, data) VALUES('k', ?)",
     "Column \"data\": '%s' is not a valid GUID value", LONG, "x" * 59 + "...", "y" * 60),
    ("V2010/testV2010.accdb", "INSERT INTO Table1(A, F, I) VALUES('k', ?, 1)",
     'Column "F": Value is out of range for a Double: %s', PAST_RANGE, PAST_RANGE[:60] + "...",
     "1e309"),
    ("V1997/testIndexCodesV1997.mdb", "INSERT INTO Table5(name, data) VALUES('k', ?)",
     'Column "data": Value is out of range for a Single: %s', PAST_RANGE.replace("1e309", "1e39"),
     PAST_RANGE.replace("1e309", "1e39")[:60] + "...", "1e39"),
    ("V2010/testV2010.accdb", "SELECT DateAdd(?, 1, '2000-01-01')",
     'Unknown interval "%s" for function "DateAdd"', LONG, "x" * 59 + "...", "y" * 60),
]


@pytest.mark.parametrize("relative, sql, message, long, long_shown, short", CUT_REFUSALS,
                         ids=["decimal", "BCD", "GUID", "Double", "Single", "interval"])
def test_every_refusal_quoting_a_value_cuts_a_long_one(samples, tmp_path, relative, sql, message,
                                                      long, long_shown, short):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    if sql.startswith("UPDATE"):
        cur.execute("INSERT INTO test(col1, col2) VALUES('r', 1)")
    for value, shown in [(long, long_shown), (short, short)]:
        with pytest.raises(access.Error) as e:
            cur.execute(sql, (value,)).fetchall()
        assert str(e.value) == message % shown
    con.close()
