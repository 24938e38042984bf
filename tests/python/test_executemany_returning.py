"""executemany of a statement that writes and returns rows (INSERT, UPDATE,
DELETE ... RETURNING) keeps the rows of every execution, in order: fetchone,
fetchmany, fetchall, iteration and scroll read them all, description names
their columns and rowcount counts them. A row that fails undoes every
execution and leaves no row to fetch. Works on copies of testV2000.mdb
(Table3: a auto-number, b text) and an attached SQLite file (aux.t, the same
rows), where UPDATE and DELETE ... RETURNING run (the engine gives no
RETURNING to UPDATE and DELETE of the Access tables). mdb-export and sqlite3
read what the files hold, and Python's sqlite3 running each row alone is the
peer for what the rows are."""
import random
import sqlite3
import tracemalloc

import pytest

import access
from conftest import mdb_export, sample_copy

START = [(1, "one"), (2, "two")]


@pytest.fixture
def path(samples, tmp_path):
    p = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    con = access.connect(Database=p)
    cur = con.cursor()
    cur.execute("DELETE FROM Table3")
    cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", START)
    con.close()
    aux = sqlite3.connect(tmp_path / "aux.db")
    aux.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)")
    aux.executemany("INSERT INTO t VALUES(?, ?)", START)
    aux.commit()
    aux.close()
    return p


def connect(path, **options):
    con = access.connect(Database=path, **options)
    aux = str(path).replace("testV2000.mdb", "aux.db")
    con.cursor().execute(f"ATTACH '{aux}' AS aux")
    return con


def held(path, sql):
    """The rows of the table the statement writes, as the file holds them."""
    if " aux.t" in sql:
        with sqlite3.connect(str(path).replace("testV2000.mdb", "aux.db")) as aux:
            return aux.execute("SELECT a, b FROM t ORDER BY a").fetchall()
    return sorted((int(a), b) for a, b in mdb_export(path, "Table3"))


# statement, parameter rows, the rows returned (all executions, in order),
# the written table afterwards
CASES = [
    ("INSERT INTO Table3(b) VALUES(?) RETURNING a, b", [("x",), ("y",), ("z",)],
     [(3, "x"), (4, "y"), (5, "z")], START + [(3, "x"), (4, "y"), (5, "z")]),
    # One row, none, one.
    ("UPDATE aux.t SET b = b || 'u' WHERE a = ? RETURNING a, b", [(2,), (99,), (1,)],
     [(2, "twou"), (1, "oneu")], [(1, "oneu"), (2, "twou")]),
    # Many rows, then one: the row changed twice is returned twice.
    ("UPDATE aux.t SET b = b || '+' WHERE a >= ? RETURNING a, b", [(1,), (2,)],
     [(1, "one+"), (2, "two+"), (2, "two++")], [(1, "one+"), (2, "two++")]),
    ("DELETE FROM aux.t WHERE a = ? RETURNING a, b", [(2,), (5,), (1,)],
     [(2, "two"), (1, "one")], []),
    # An INSERT ... SELECT gives many rows per execution.
    ("INSERT INTO Table3(b) SELECT b || ? FROM Table3 WHERE a <= 2 ORDER BY a RETURNING a, b",
     [("-p",), ("-q",)], [(3, "one-p"), (4, "two-p"), (5, "one-q"), (6, "two-q")],
     START + [(3, "one-p"), (4, "two-p"), (5, "one-q"), (6, "two-q")]),
    # No execution returns a row: an empty result, still described.
    ("UPDATE aux.t SET b = 'never' WHERE a = ? RETURNING a, b", [(50,), (60,)], [], START),
    # No parameter row: nothing runs, and the columns are still named.
    ("INSERT INTO Table3(b) VALUES(?) RETURNING a, b", [], [], START),
]


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("sql,params,returned,after", CASES, ids=[c[0][:30] for c in CASES])
def test_every_execution_keeps_its_rows(path, autocommit, sql, params, returned, after):
    con = connect(path, Autocommit=autocommit)
    cur = con.cursor()
    assert cur.executemany(sql, params) is cur
    assert [d[0] for d in cur.description] == ["a", "b"]
    assert cur.rowcount == len(returned)
    assert cur.fetchall() == returned
    assert cur.fetchall() == []
    if returned and sql.startswith("INSERT"):
        assert cur.lastrowid == returned[-1][0]
    con.commit()
    con.close()
    assert held(path, sql) == after


def test_the_rows_read_as_any_fetch_reads_them(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    sql = "INSERT INTO Table3(b) VALUES(?) RETURNING a, b"
    cur.executemany(sql, [(f"r{i}",) for i in range(7)])
    assert cur.fetchone() == (3, "r0")
    assert cur.rownumber == 1
    assert cur.fetchmany(2) == [(4, "r1"), (5, "r2")]
    assert next(iter(cur)) == (6, "r3")
    assert list(cur) == [(7, "r4"), (8, "r5"), (9, "r6")]
    assert cur.fetchone() is None
    # Back to the start, and to a row by number.
    cur.scroll(0, "absolute")
    assert cur.fetchone() == (3, "r0")
    cur.scroll(5, "absolute")
    assert cur.fetchall() == [(8, "r5"), (9, "r6")]
    cur.scroll(-2)
    assert cur.fetchone() == (8, "r5")
    with pytest.raises(IndexError):
        cur.scroll(7, "absolute")
    # The row type chosen after the execution shapes the rows fetched.
    cur.scroll(0, "absolute")
    cur.rowtype = "dict"
    assert cur.fetchone() == {"a": 3, "b": "r0"}
    cur.rowtype = "list"
    assert cur.fetchmany(1) == [[4, "r1"]]
    con.close()


# A row the table refuses (a key taken), and a returned value that cannot be
# read (bytes that are no UTF-8 text): both after rows that ran.
FAILURES = [
    ("INSERT INTO Table3(a, b) VALUES(?, ?) RETURNING a, b",
     [(30, "x"), (31, "y"), (1, "dup"), (32, "z")], access.OperationalError, "parameter row 2: "),
    ("INSERT INTO Table3(a, b) VALUES(?, ?) RETURNING CAST(x'ff' || b AS TEXT)",
     [(30, "x"), (31, "y")], access.DataError, "is not valid UTF-8"),
]


@pytest.mark.parametrize("sql,params,error,message", FAILURES, ids=["refused", "unreadable"])
def test_a_row_that_fails_undoes_every_execution_and_leaves_no_rows(path, sql, params, error,
                                                                     message):
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table3(a, b) VALUES(20, 'before')")
    # Rows of an earlier executemany are not left to fetch after a failure.
    cur.executemany("INSERT INTO Table3(b) VALUES(?) RETURNING a", [("p",), ("q",)])
    with pytest.raises(error, match=message):
        cur.executemany(sql, params)
    assert cur.rowcount == -1
    with pytest.raises(access.ProgrammingError):
        cur.fetchall()
    # The transaction's earlier work stays; none of the batch's rows do.
    kept = START + [(20, "before"), (21, "p"), (22, "q")]
    assert cur.execute("SELECT a, b FROM Table3 ORDER BY a").fetchall() == kept
    con.commit()
    con.close()
    assert held(path, "Table3") == kept


def test_the_cursor_runs_other_statements_afterwards(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    sql = "INSERT INTO Table3(b) VALUES(?) RETURNING a"
    cur.executemany(sql, [("p",), ("q",)])
    # The same statement again gives its own rows only.
    cur.executemany(sql, [("r",), ("s",), ("t",)])
    assert cur.fetchone() == (5,)
    cur.execute(sql, ("u",))
    assert cur.fetchall() == [(8,)] and cur.rowcount == 1
    cur.executemany(sql, [("v",), ("w",)])
    cur.execute("SELECT count(*) FROM Table3")
    assert cur.description[0][0] is not None and cur.fetchall() == [(10,)]
    cur.executemany("INSERT INTO Table3(b) VALUES(?)", [("n1",), ("n2",)])
    assert cur.description is None and cur.rowcount == 2
    with pytest.raises(access.ProgrammingError):
        cur.fetchone()
    con.close()


def test_rows_match_each_row_run_alone_in_sqlite3(path):
    """Seeded random UPDATE and DELETE ranges; sqlite3 runs each parameter
    row alone and the results are joined."""
    rng = random.Random(8512)
    con = connect(path)
    cur = con.cursor()
    cur.execute("DELETE FROM aux.t")
    rows = [(i, f"v{i}") for i in range(1, 61)]
    cur.executemany("INSERT INTO aux.t(a, b) VALUES(?, ?)", rows)
    peer = sqlite3.connect(":memory:")
    peer.execute("ATTACH ':memory:' AS aux")
    peer.execute("CREATE TABLE aux.t(a INTEGER PRIMARY KEY, b TEXT)")
    peer.executemany("INSERT INTO aux.t VALUES(?, ?)", rows)
    statements = [
        "UPDATE aux.t SET b = b || 'x' WHERE a BETWEEN ? AND ? RETURNING a, b",
        "DELETE FROM aux.t WHERE a BETWEEN ? AND ? RETURNING a, b",
        "INSERT INTO aux.t(b) SELECT b || '+' FROM aux.t WHERE a BETWEEN ? AND ? RETURNING a, b",
    ]
    for _ in range(12):
        sql = rng.choice(statements)
        params = []
        for _ in range(rng.randint(2, 6)):
            lo = rng.randint(0, 62)
            params.append((lo, lo + rng.randint(-1, 4)))
        parts = [sorted(peer.execute(sql, p).fetchall()) for p in params]
        cur.executemany(sql, params)
        got = cur.fetchall()
        assert cur.rowcount == sum(len(part) for part in parts)
        # Each execution's rows come before the next one's; within one
        # execution the engine's order need not be the key's.
        at = 0
        for part in parts:
            assert sorted(got[at:at + len(part)]) == part, (sql, params, parts, got)
            at += len(part)
        assert at == len(got)
    assert cur.execute("SELECT a, b FROM aux.t ORDER BY a").fetchall() == \
        peer.execute("SELECT a, b FROM aux.t ORDER BY a").fetchall()
    con.close()


def test_a_huge_batch_holds_what_it_returns_not_its_parameter_rows(path):
    """200,000 rows from a generator, of which three return a row: the rows
    are read and run a part at a time, and only the returned rows stay."""
    con = connect(path)
    cur = con.cursor()
    count = 200_000
    hits = {1000, 100_000, 199_999}

    def gen():
        for i in range(count):
            yield (1 if i in hits else 10_000 + i,)

    tracemalloc.start()
    try:
        cur.executemany("UPDATE aux.t SET b = b WHERE a = ? RETURNING a, b", gen())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert cur.fetchall() == [(1, "one")] * 3
    assert cur.rowcount == 3
    # The whole list of parameter rows would take some 18 MB.
    assert peak < 12_000_000
    # Many returned rows are all kept.
    cur.executemany("INSERT INTO Table3(b) VALUES(?) RETURNING a, b",
                    ((f"h{i}",) for i in range(70_000)))
    got = cur.fetchall()
    assert len(got) == 70_000 and cur.rowcount == 70_000
    assert got[0] == (3, "h0") and got[-1] == (70_002, "h69999")
    con.close()


def test_an_insert_into_an_attached_file_returns_its_rows(path):
    """The rows an INSERT ... RETURNING gives for a table of an attached
    SQLite file (no Access row written) are read from the start."""
    con = connect(path)
    cur = con.cursor()
    for sql, params, returned in [
        ("INSERT INTO aux.t(b) VALUES('z') RETURNING a, b", (), [(3, "z")]),
        ("INSERT INTO aux.t(b) SELECT b || '+' FROM aux.t WHERE a BETWEEN ? AND ? RETURNING a, b",
         (1, 2), [(4, "one+"), (5, "two+")]),
    ]:
        cur.execute(sql, params)
        assert cur.rowcount == len(returned)
        assert cur.fetchall() == returned
    con.close()


# One statement that writes and returns rows, whose returned value cannot be
# read: run by execute or by executemany with a single parameter row, its
# write is undone as when more rows run, in a transaction or not. None as
# the parameter rows stands for execute (the error may come at the fetch).
BAD = "CAST(x'ff' || b AS TEXT)"
ONE_STATEMENT = [
    ("UPDATE aux.t SET b = ? WHERE a = ? RETURNING " + BAD, [("z", 1)]),
    ("DELETE FROM aux.t WHERE a = ? RETURNING " + BAD, [(1,)]),
    ("UPDATE aux.t SET b = ? WHERE a = ? RETURNING " + BAD, None),
    ("DELETE FROM aux.t WHERE a = ? RETURNING " + BAD, None),
    ("INSERT INTO Table3(b) VALUES(?) RETURNING " + BAD, None),
]


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("sql,params", ONE_STATEMENT,
                         ids=[f"{c[0][:6]}-{'many' if c[1] else 'execute'}" for c in ONE_STATEMENT])
def test_one_statement_whose_rows_cannot_be_read_undoes_its_write(path, autocommit, sql, params):
    con = connect(path, Autocommit=autocommit)
    cur = con.cursor()
    if not autocommit:
        cur.execute("INSERT INTO Table3(a, b) VALUES(20, 'before')")
    with pytest.raises(access.DataError, match="is not valid UTF-8"):
        if params is None:
            cur.execute(sql, ("z", 1) if sql.startswith("UPDATE") else
                        (1,) if sql.startswith("DELETE") else ("z",))
            cur.fetchall()
        else:
            cur.executemany(sql, params)
    con.commit()
    con.close()
    assert held(path, " aux.t") == START
    assert held(path, "Table3") == START + ([] if autocommit else [(20, "before")])


@pytest.mark.parametrize("many", [True, False], ids=["executemany", "execute"])
def test_a_trigger_that_fails_mid_statement_undoes_the_rows_before_it(path, many):
    """RAISE(FAIL) keeps the rows its statement changed before it: a
    statement that returns rows is still all or nothing."""
    aux = str(path).replace("testV2000.mdb", "aux.db")
    with sqlite3.connect(aux) as s:
        s.executemany("INSERT INTO t(b) VALUES(?)", [("x",)] * 3)
        s.execute("CREATE TRIGGER r BEFORE UPDATE ON t WHEN old.a = 4 "
                  "BEGIN SELECT RAISE(FAIL, 'refused by trigger'); END")
    before = START + [(3, "x"), (4, "x"), (5, "x")]
    con = connect(path)
    cur = con.cursor()
    sql = "UPDATE aux.t SET b = b || '!' WHERE a > ? RETURNING a"
    with pytest.raises(access.Error, match="refused by trigger"):
        if many:
            cur.executemany(sql, [(0,)])
        else:
            cur.execute(sql, (0,))
            cur.fetchall()
    with pytest.raises(access.ProgrammingError):
        cur.fetchall()
    con.close()
    assert held(path, " aux.t") == before


@pytest.mark.parametrize("count", [10, 65536 + 10], ids=["one-part", "two-parts"])
def test_a_failure_in_any_part_leaves_the_cursor_unexecuted(path, count):
    con = access.connect(Database=path)
    cur = con.cursor()

    def gen():
        for i in range(count):
            if i == count - 3:
                raise RuntimeError("late")
            yield (f"v{i}",)

    with pytest.raises(RuntimeError, match="late"):
        cur.executemany("INSERT INTO Table3(b) VALUES(?) RETURNING a", gen())
    assert cur.rowcount == -1
    assert cur.description is None
    for fetch in (cur.fetchone, cur.fetchall, lambda: cur.scroll(0, "absolute")):
        with pytest.raises(access.ProgrammingError):
            fetch()
    assert cur.execute("SELECT count(*) FROM Table3").fetchone()[0] == 2
    con.close()


def test_the_parameter_rows_may_not_fetch_from_the_running_cursor(path):
    """A fetch from the cursor while it reads its parameter rows is refused in
    every part of them, never handed rows of a part already run."""
    con = access.connect(Database=path)
    cur = con.cursor()
    seen = []

    def gen():
        for i in range(65536 + 10):
            if i in (5, 65536 + 2):
                try:
                    seen.append(cur.fetchmany(2))
                except access.ProgrammingError:
                    seen.append("refused")
            yield (f"v{i}",)

    cur.executemany("INSERT INTO Table3(b) VALUES(?) RETURNING a", gen())
    assert seen == ["refused", "refused"]
    assert cur.rowcount == 65536 + 10
    assert cur.fetchmany(2) == [(3,), (4,)]
    con.close()


def test_an_unreadable_returned_value_names_its_parameter_row(path):
    con = connect(path)
    cur = con.cursor()
    with pytest.raises(access.DataError, match=r"^parameter row 2: .*not valid UTF-8"):
        cur.executemany("UPDATE aux.t SET b = b WHERE a = ? RETURNING "
                        "CASE WHEN a = 2 THEN CAST(x'ff' AS TEXT) ELSE b END",
                        [(1,), (1,), (2,), (1,)])
    con.close()
    assert held(path, " aux.t") == START
