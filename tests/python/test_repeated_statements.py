"""One statement text executed again and again on one cursor keeps its
prepared statement, its parameter names and its index cursor from one
execution to the next; each execution still answers as a new statement
would:

- a key lookup with a named parameter sees, at its next execution, what
  another process or another connection committed since the last one
  (updated rows and new rows on index pages it has not read);
- the same text bound with values of other types each time (integers,
  floats, numeric and other texts, booleans, None, bytes) finds what
  sqlite3 finds over the same rows;
- texts with other parameter names, in turn on one cursor, bind each by its
  own names, in any letter case; a name the text does not have still fails;
- texts with two parameters, one or none, in turn on one cursor, bind what
  each is given and nothing of the text before; a value whose conversion
  executes on the same cursor leaves both statements their own values;
- texts whose columns are expressions (counts, maxima, parameters) are
  described by each execution's first values, count what was committed,
  written or rolled back by then, and go on answering after failed
  executions, other texts and executemany on the same cursor.

The sequences are seeded (ACCESS_REPEAT_SEED).
"""
import os
import random
import shutil
import sqlite3
import threading

import pytest

import access
from conftest import stepped_process

SEED = int(os.environ.get("ACCESS_REPEAT_SEED", "24"))
BENCH = "bench/bench200k_jet4.mdb"
LOOKUP = "SELECT ID, Name FROM Big WHERE ID = :id"


@pytest.fixture(scope="module")
def bench(samples):
    path = samples / BENCH
    if not path.is_file():
        pytest.skip(f"{path} not found")
    return path


@pytest.fixture(scope="module")
def peer(bench):
    """sqlite3 over the first 2,000 rows of Big (ID and Name), typed as the
    virtual table declares them."""
    con = access.connect(Database=str(bench), ReadOnly=True)
    rows = con.cursor().execute("SELECT ID, Name FROM Big WHERE ID <= 2000").fetchall()
    con.close()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE Big(ID INTEGER, Name TEXT)")
    lite.executemany("INSERT INTO Big VALUES (?, ?)", rows)
    yield lite
    lite.close()


def lite_rows(lite, sql, params):
    return [tuple(r) for r in lite.execute(sql, params).fetchall()]


# One step of the writer: rows it has already updated get new names, and
# new rows go on index pages the reader has not read.
STEP = """
cur.execute("UPDATE Big SET Name = 'step %d ' || ID WHERE ID <= 20" % step)
cur.executemany("INSERT INTO Big (ID, Name, Qty, Price, Flag) VALUES (?, ?, 1, 1.5, True)",
                [(top + step * 1000 + j, "new %d %d" % (step, j)) for j in range(200)])
"""

WRITER = r"""
import sys
import access
path, top = sys.argv[1], int(sys.argv[2])
con = access.connect(Database=path)
cur = con.cursor()
for step in range(1, 4):
    exec(sys.argv[3])
    print(step, flush=True)
    if sys.stdin.readline().strip() != "next":
        break
con.close()
"""


def run_writer_in_process(path, top):
    """The writer's steps by another connection of this process."""
    con = access.connect(Database=str(path))
    try:
        for step in range(1, 4):
            exec(STEP, {"cur": con.cursor(), "step": step, "top": top})
            yield step
    finally:
        con.close()


def run_writer_process(path, top):
    """The writer's steps by another process, one step per "next"."""
    return stepped_process(WRITER, [path, top, STEP], 3)


# The rows added after top: their count and the greatest name.
NEWER = "SELECT count(*), max(Name) FROM Big WHERE ID > :top"

# A connection of this process that may write keeps other writers of this
# process out, so the connection writer has a read-only reader.
@pytest.mark.parametrize("writer, read_only",
                         [("process", True), ("process", False), ("connection", True)])
def test_a_repeated_lookup_sees_what_was_committed_since(bench, tmp_path, writer, read_only):
    path = tmp_path / "big.mdb"
    shutil.copyfile(bench, path)
    path.chmod(0o644)
    rng = random.Random(SEED)
    reader = access.connect(Database=str(path), ReadOnly=read_only)
    cur = reader.cursor()
    top = cur.execute("SELECT MAX(ID) FROM Big").fetchone()[0]
    names = {k: cur.execute(LOOKUP, {"id": k}).fetchone()[1] for k in range(1, 41)}
    # Statements whose columns are expressions, repeated on a cursor of
    # their own: each execution counts the rows committed by then.
    counts = reader.cursor()
    assert counts.execute(NEWER, {"top": top}).fetchall() == [(0, None)]
    total = reader.cursor()
    rows = total.execute("SELECT count(*) FROM Big").fetchone()[0]
    steps = run_writer_process(path, top) if writer == "process" else \
        run_writer_in_process(path, top)
    try:
        for step in steps:
            assert counts.execute(NEWER, {"top": top}).fetchall() == [
                (step * 200, "new %d 99" % step)]
            assert total.execute("SELECT count(*) FROM Big").fetchall() == [(rows + step * 200,)]
            assert counts.execute(NEWER, {"top": None}).fetchall() == [(0, None)]
            for k in range(1, 21):
                names[k] = "step %d %d" % (step, k)
            for j in range(200):
                names[top + step * 1000 + j] = "new %d %d" % (step, j)
            keys = list(names) + [top + step * 1000 + 200, top + (step + 1) * 1000]
            rng.shuffle(keys)
            for k in keys:
                got = cur.execute(LOOKUP, {"id": k}).fetchall()
                assert got == ([(k, names[k])] if k in names else []), (step, k)
    finally:
        steps.close()
        reader.close()


# Values of many types for one integer key column; texts that read as
# numbers find their number, as the engine's column affinity makes them.
VALUES = [5, 5.0, "5", " 5 ", "+7", "7.0", "5e0", 5.5, True, False, None, "abc", "", b"5",
          2 ** 40, -1, 0, 2 ** 63 - 1, -2 ** 63, 1e300, float("-inf"), "0x10", 1999, 2000,
          2001, 7.000000000000001, "Customer name 4"]


def test_the_same_text_binds_values_of_other_types_each_time(bench, peer):
    rng = random.Random(SEED)
    con = access.connect(Database=str(bench), ReadOnly=True)
    cur = con.cursor()
    sequence = VALUES * 3
    rng.shuffle(sequence)
    for v in sequence:
        got = cur.execute(LOOKUP + " AND ID <= 2000", {"id": v}).fetchall()
        assert got == lite_rows(peer, LOOKUP + " AND ID <= 2000", {"id": v}), repr(v)
    con.close()


TEXTS = [
    ("SELECT ID, Name FROM Big WHERE ID = :id", lambda r: {"id": r.randint(1, 2000)}),
    ("SELECT ID, Name FROM Big WHERE ID = :Key", lambda r: {r.choice(["Key", "key", "KEY"]):
                                                          r.randint(1, 2000)}),
    ("SELECT ID, Name FROM Big WHERE ID >= :lo AND ID < :hi ORDER BY ID",
     lambda r: dict(zip(r.sample(["lo", "hi"], 2), sorted(r.sample(range(1, 2001), 2))[::-1]))),
    ("SELECT ID, Name FROM Big WHERE ID >= :lo AND ID < :hi ORDER BY ID",
     lambda r: {"hi": r.randint(1, 2000), "lo": r.randint(1, 2000)}),
]


def test_texts_with_other_names_in_turn_bind_by_their_own_names(bench, peer):
    rng = random.Random(SEED)
    con = access.connect(Database=str(bench), ReadOnly=True)
    cur = con.cursor()
    for _ in range(200):
        sql, make = rng.choice(TEXTS)
        params = make(rng)
        peer_params = {k.lower(): v for k, v in params.items()}
        got = cur.execute(sql, params).fetchall()
        assert got == lite_rows(peer, sql.replace(":Key", ":key"), peer_params), (sql, params)
    # A name of the text before, on the text after: refused, and the
    # text still binds its own name afterwards.
    cur.execute(TEXTS[1][0], {"key": 3})
    with pytest.raises(access.OperationalError, match="parameter `id` not found"):
        cur.execute(TEXTS[1][0], {"id": 3})
    assert cur.execute(TEXTS[1][0], {"KEY": 3}).fetchall() == lite_rows(peer, TEXTS[1][0].replace(
        ":Key", ":key"), {"key": 3})
    with pytest.raises(access.OperationalError, match="parameter `Key` not found"):
        cur.execute(TEXTS[0][0], {"Key": 3})
    assert cur.execute(TEXTS[0][0], {"Id": 4}).fetchall() == lite_rows(peer, TEXTS[0][0],
                                                                       {"id": 4})
    con.close()


def test_a_repeated_lookup_after_a_rollback_reads_the_table_as_it_was(bench, tmp_path):
    # A rollback reads the table's definition, indexes included, again: the
    # next execution of the same text finds its index anew.
    path = tmp_path / "big.mdb"
    shutil.copyfile(bench, path)
    path.chmod(0o644)
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    top = cur.execute("SELECT MAX(ID) FROM Big").fetchone()[0]
    before = {k: cur.execute(LOOKUP, {"id": k}).fetchall() for k in (1, 2, top)}
    counts = con.cursor()
    assert counts.execute(NEWER, {"top": top}).fetchall() == [(0, None)]
    for round_ in range(3):
        cur.executemany("INSERT INTO Big (ID, Name, Qty, Price, Flag) VALUES (?, ?, 1, 1.5, True)",
                        [(top + 1 + j, "rolled back %d" % j) for j in range(300)])
        assert counts.execute(NEWER, {"top": top}).fetchall() == [(300, "rolled back 99")]
        cur.execute("UPDATE Big SET Name = 'changed' WHERE ID <= 2")
        assert cur.execute(LOOKUP, {"id": top + 300}).fetchall() == [(top + 300,
                                                                       "rolled back 299")]
        assert cur.execute(LOOKUP, {"id": 2}).fetchall() == [(2, "changed")]
        con.rollback()
        assert counts.execute(NEWER, {"top": top}).fetchall() == [(0, None)]
        for k, rows in before.items():
            assert cur.execute(LOOKUP, {"id": k}).fetchall() == rows, (round_, k)
        assert cur.execute(LOOKUP, {"id": top + 300}).fetchall() == []
    con.close()


SHAPES = [1, "text", 2.5, None, b"\x00\x01", 2 ** 40, "", True, "Zeichen \u00e9\U0001F600"]


def test_the_same_text_reads_each_result_in_its_own_shape(bench, peer):
    # A result column without a declared type takes the type of its value
    # at each execution; a table's columns keep theirs. Each execution
    # answers as a new cursor over a new statement does.
    rng = random.Random(SEED)
    con = access.connect(Database=str(bench), ReadOnly=True)
    cur = con.cursor()
    every = "SELECT * FROM Big WHERE ID = :id"
    # Runs of each text, so that one text follows itself with other shapes.
    for branch in [b for _ in range(20) for b in [rng.random() < 0.5] * 3]:
        if branch:
            v = rng.choice(SHAPES + ["long " * 80])
            got = cur.execute("SELECT :v AS v", {"v": v}).fetchall()
            assert got == lite_rows(peer, "SELECT :v AS v", {"v": v}), repr(v)
            assert [d[0] for d in cur.description] == ["v"]
        else:
            k = rng.choice([1, 2, 1999, 2000, 199999, 200000, 200001, rng.randint(1, 200000)])
            fresh = con.cursor()
            want = fresh.execute(every, {"id": k}).fetchall()
            shape = [tuple(d) for d in fresh.description]
            fresh.close()
            how = rng.choice(["one", "many", "all"])
            cur.execute(every, {"id": k})
            if how == "one":
                got = [r for r in [cur.fetchone()] if r is not None]
                assert cur.fetchone() is None
            elif how == "many":
                got = cur.fetchmany(3)
            else:
                got = cur.fetchall()
            assert got == want, k
            assert [tuple(d) for d in cur.description] == shape
    con.close()


# Texts whose columns are expressions, each with the values of its
# executions in turn: the first value of a column is of another kind from
# one execution to the next, or missing (no rows, NULL).
EXPRESSIONS = [
    ("SELECT :v AS v, :v || 'x' AS w", [{"v": 1}, {"v": 2}, {"v": "a"}, {"v": None}, {"v": 2.5},
                                        {"v": b"\x00"}, {"v": 3}, {"v": 3}]),
    ("SELECT max(Name) AS m, count(*) AS n, sum(ID) AS s FROM Big WHERE ID BETWEEN :a AND :b",
     [{"a": 1, "b": 3}, {"a": 5, "b": 4}, {"a": 7, "b": 9}, {"a": 1990, "b": 2000}]),
    ("SELECT ID * :k AS p FROM Big WHERE ID <= 3 ORDER BY ID",
     [{"k": 2}, {"k": 0.5}, {"k": None}, {"k": "2"}, {"k": 4}]),
]


# The type code of an expression column by the kind of its first value
# (None: a NULL first value, or no rows).
FIRST_VALUE_CODES = {int: 5013, str: 5001, float: 5016, bytes: 5031, type(None): 5040}


@pytest.mark.parametrize("sql, runs", EXPRESSIONS)
def test_expression_columns_are_described_by_each_executions_first_values(bench, peer, sql, runs):
    # One cursor repeating the text describes and reads each result as a
    # new cursor does: each column's type code is that of its first value.
    con = access.connect(Database=str(bench), ReadOnly=True)
    cur = con.cursor()
    for params in runs * 2:
        fresh = con.cursor()
        want = fresh.execute(sql, params).fetchall()
        shape = [tuple(d) for d in fresh.description]
        fresh.close()
        got = cur.execute(sql, params).fetchall()
        assert got == want == lite_rows(peer, sql, params), params
        assert [tuple(d) for d in cur.description] == shape, params
        first = got[0] if got else [None] * len(shape)
        assert [d[1] for d in cur.description] == [FIRST_VALUE_CODES[type(v)] for v in first], \
            params
    con.close()


def test_a_repeated_count_between_failures_and_other_statements(bench, tmp_path):
    # Failed executions (a missing value, a value that cannot be bound, a
    # write the table refuses), other texts and executemany in between
    # leave the repeated text answering for the rows as they are.
    path = tmp_path / "big.mdb"
    shutil.copyfile(bench, path)
    path.chmod(0o644)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    top = cur.execute("SELECT MAX(ID) FROM Big").fetchone()[0]
    assert cur.execute(NEWER, {"top": top}).fetchall() == [(0, None)]
    with pytest.raises(access.OperationalError, match="incorrect number of parameter"):
        cur.execute(NEWER)
    assert cur.execute(NEWER, (top - 1,)).fetchall() == [(1, cur.execute(
        "SELECT Name FROM Big WHERE ID = ?", (top,)).fetchone()[0])]
    with pytest.raises(access.Error):
        cur.execute(NEWER, {"top": object()})
    cur.executemany("INSERT INTO Big (ID, Name) VALUES (?, ?)",
                    [(top + 1, "n1"), (top + 2, "n2")])
    assert cur.execute(NEWER, {"top": top}).fetchall() == [(2, "n2")]
    with pytest.raises(access.Error):
        cur.execute("INSERT INTO Big (ID, Name) VALUES (?, ?)", (top + 1, "again"))
    assert cur.execute(NEWER, {"top": top}).fetchall() == [(2, "n2")]
    other = con.cursor()
    other.execute("DELETE FROM Big WHERE ID = ?", (top + 2,))
    assert cur.execute(NEWER, {"top": top}).fetchall() == [(1, "n1")]
    assert other.execute(NEWER, {"top": top}).fetchall() == [(1, "n1")]
    cur.close()
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        cur.execute(NEWER, {"top": top})
    assert other.execute(NEWER, {"top": top}).fetchall() == [(1, "n1")]
    con.close()


def test_threads_repeating_texts_on_cursors_of_one_connection_each_get_their_answers(bench, peer):
    # Each thread's cursor keeps its own prepared statement: the texts and
    # values of the others, run in between, change nothing of its answers.
    rows = peer.execute("SELECT ID, Name FROM Big").fetchall()
    con = access.connect(Database=str(bench), ReadOnly=True)
    texts = [(NEWER, lambda k: {"top": k}), ("SELECT :v AS v, :v * 2 AS w", lambda k: {"v": k}),
             (LOOKUP, lambda k: {"id": k})]
    failures = []

    def run(seed):
        rng = random.Random(seed)
        # sqlite3 connections are used by the thread that made them.
        lite = sqlite3.connect(":memory:")
        lite.execute("CREATE TABLE Big(ID INTEGER, Name TEXT)")
        lite.executemany("INSERT INTO Big VALUES (?, ?)", rows)
        cur = con.cursor()
        try:
            for _ in range(150):
                sql, make = texts[seed] if rng.random() < 0.7 else rng.choice(texts)
                params = make(rng.randint(1, 2000))
                # NEWER counts the rows after the key: among the first 2,000.
                if sql == NEWER:
                    sql = NEWER + " AND ID <= 2000"
                got = cur.execute(sql, params).fetchall()
                want = lite_rows(lite, sql, params)
                if got != want:
                    failures.append((sql, params, got, want))
        except Exception as e:  # noqa: BLE001 - reported by the test
            failures.append(repr(e))
        finally:
            cur.close()
            lite.close()

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(len(texts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    con.close()
    assert not failures, failures[:3]


def test_texts_with_more_fewer_and_no_parameters_in_turn_bind_their_own(bench, peer):
    # One cursor keeps the memory of its last rows of values: each text,
    # with two parameters, one or none, by name or by position, binds what
    # it is given and nothing left from the text before.
    rng = random.Random(SEED)
    con = access.connect(Database=str(bench), ReadOnly=True)
    cur = con.cursor()
    two = "SELECT ID, Name FROM Big WHERE ID >= :lo AND ID <= :hi ORDER BY ID"
    for _ in range(60):
        lo = rng.randint(1, 1990)
        kind = rng.choice(["two", "one", "none", "named"])
        if kind == "two":
            got = cur.execute(two, (lo, lo + 3)).fetchall()
            assert got == lite_rows(peer, two, {"lo": lo, "hi": lo + 3})
        elif kind == "one":
            got = cur.execute(LOOKUP, {"id": lo}).fetchall()
            assert got == lite_rows(peer, LOOKUP, {"id": lo})
        elif kind == "none":
            assert cur.execute("SELECT ID, Name FROM Big WHERE ID = 7").fetchall() == \
                lite_rows(peer, "SELECT ID, Name FROM Big WHERE ID = 7", {})
            with pytest.raises(access.OperationalError, match="incorrect number of parameter"):
                cur.execute(LOOKUP)
        else:
            got = cur.execute(two, {"hi": lo + 1, "lo": lo}).fetchall()
            assert got == lite_rows(peer, two, {"lo": lo, "hi": lo + 1})
    con.close()


def test_a_value_that_runs_a_statement_on_its_own_cursor_leaves_it_its_values(bench, peer):
    # Binding a value may run Python code (an __index__) that executes on
    # the same cursor: that statement binds its own values, and the cursor
    # goes on binding each execution's own afterwards.
    con = access.connect(Database=str(bench), ReadOnly=True)
    cur = con.cursor()
    inner = []

    class Index:
        def __index__(self):
            inner.append(cur.execute(LOOKUP, {"id": 11}).fetchall())
            return 12

    try:
        cur.execute("SELECT ID, Name FROM Big WHERE ID = :id", {"id": Index()}).fetchall()
    except access.Error:
        pass
    assert inner == [lite_rows(peer, LOOKUP, {"id": 11})]
    for k in (13, 14):
        assert cur.execute(LOOKUP, {"id": k}).fetchall() == lite_rows(peer, LOOKUP, {"id": k})
    con.close()


@pytest.mark.parametrize("bad, params", [
    ("INSERT INTO Big", ("a", 1)),
    ("INSERT INTO Big", ()),
    ("SELECT (", ()),
    ("SELECT ? FROM NoSuchTable", (5,)),
])
def test_a_text_that_fails_to_compile_fails_alike_each_time(bench, bad, params):
    # After a query whose column has no declared type (its statement is kept
    # to describe the column by each result's first value), a text that
    # does not compile is compiled again each time it comes: its error is
    # its own every time, never that of the statement kept before.
    con = access.connect(Database=str(bench), ReadOnly=True)
    cur = con.cursor()
    assert cur.execute("SELECT ? AS U", (7,)).fetchall() == [(7,)]
    errors = []
    for _ in range(3):
        with pytest.raises(access.Error) as failed:
            cur.execute(bad, params)
        errors.append((type(failed.value), str(failed.value)))
    assert errors[1:] == errors[:1] * 2, errors
    assert cur.execute("SELECT ? AS U", ("x",)).fetchall() == [("x",)]
    con.close()
