"""Python code that a fetch runs while it builds its rows (the program's
own Decimal class, a garbage collection's callbacks or __del__ methods
started by the rows' own allocations) may run another statement on the same cursor or close it. The
process goes on; the fetch reads nothing of the statement that replaced its
own and fails with ProgrammingError, or with the closed cursor's error.

Each case runs in a child process, so that a crash shows as the case's
failure."""

import pytest

from conftest import child_output, sample_copy

FILE = "V2010/indexTestV2010.accdb"
DECIMAL_FILE = "V2010/fixedNumericTestV2010.accdb"

# What both children share: the Python code a fetch runs calls run_inner
# once, which does what the case names; fetch_rows fetches in the case's way
# and prints its outcome; report prints whether the code ran and, after a
# refused fetch inside, whether the rows fetched are the statement's own.
SHARED = r'''
import sys
import access

path, mode, inner = sys.argv[1:4]
con = access.connect(Database=path)
cur = con.cursor()
fired = []
FETCHES = {"fetchone": lambda: cur.fetchone(), "fetchall": lambda: cur.fetchall(),
           "next": lambda: next(cur), "scroll": lambda: cur.scroll(0, "absolute"),
           "commit": lambda: con.commit(), "rollback": lambda: con.rollback()}


def run_inner(other_shape):
    fired.append(1)
    if inner == "exec":
        cur.execute(other_shape)
    elif inner in FETCHES:
        try:
            FETCHES[inner]()
            print("INNER ok")
        except access.Error as e:
            print("INNER", type(e).__name__, str(e).replace("\n", " "))
    elif inner == "close":
        cur.close()
    else:
        con.close()


def fetch_rows(many):
    try:
        if mode == "all":
            rows = cur.fetchall()
        elif mode == "many":
            rows = cur.fetchmany(many)
        else:
            rows = [row for row in cur]
        print("RESULT ok", len(rows))
        return rows
    except access.Error as e:
        print("RESULT", type(e).__name__, str(e).replace("\n", " "))
        return None


def report(rows):
    print("FIRED", len(fired))
    if inner in FETCHES and rows is not None:
        truth = cur.execute(SQL).fetchall()
        print("MATCH", rows == truth[:len(rows)])
'''

# Each "exec" runs another shape: more rows and columns than the fetching
# statement.
CHILD = SHARED + r'''
import gc

cur.executemany("INSERT INTO Table1(id, otherfk1, otherfk2, data, otherfk3) VALUES(?, ?, ?, ?, ?)",
                [(1000 + i, 1, 11, "row%d" % i, i) for i in range(300)])
con.commit()
armed = False


def on_collection(phase, info):
    if phase != "start" or fired or not armed:
        return
    run_inner("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r WHERE x<500) "
              "SELECT 'abc' || x, x, x, x, x, x, x FROM r")


gc.callbacks.append(on_collection)
SQL = "SELECT id, otherfk1, otherfk2, data, otherfk3 FROM Table1"
cur.execute(SQL)
gc.set_threshold(50)
armed = True
rows = fetch_rows(200)
armed = False
gc.set_threshold(700)
report(rows)
'''

DECIMAL_CHILD = SHARED + r'''
import decimal

cur.executemany("INSERT INTO test (col1, col2, col3, col4) VALUES (?, ?, ?, ?)",
                [("r%d" % i, decimal.Decimal(i), decimal.Decimal(2 * i), decimal.Decimal(3 * i))
                 for i in range(200)])
con.commit()
made = [0]
Real = decimal.Decimal


class Watched(Real):
    def __new__(cls, *args):
        made[0] += 1
        if made[0] == 5:
            run_inner("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r "
                      "WHERE x<500) SELECT x, 'abc' || x, x, x, x, x, x, x FROM r")
        return Real.__new__(cls, *args)


decimal.Decimal = Watched
SQL = "SELECT col2, col3, col4 FROM test"
cur.execute(SQL)
report(fetch_rows(100))
'''

# A collection started by fetchall's own allocations; the program's Decimal
# class, called for the fifth value, in every way of fetching.
CASES = [pytest.param(CHILD, FILE, "all", id="collection-all")] + [
    pytest.param(DECIMAL_CHILD, DECIMAL_FILE, mode, id="decimal-" + mode)
    for mode in ("all", "many", "iter")]


@pytest.mark.parametrize("inner", ["exec", "close", "conclose"])
@pytest.mark.parametrize("child,file,mode", CASES)
def test_statement_or_close_from_a_fetch_callback_fails_the_fetch(samples, tmp_path, child, file,
                                                                  mode, inner):
    out = child_output(child, sample_copy(samples, file, tmp_path), mode, inner)
    lines = out.splitlines()
    assert "FIRED 1" in lines, out
    _, kind, message = next(line for line in lines if line.startswith("RESULT")).split(" ", 2)
    if inner == "exec":
        assert kind == "ProgrammingError", message
        assert "another statement ran on the cursor" in message
    else:
        assert kind == "InterfaceError", message
        assert "closed" in message


@pytest.mark.parametrize("inner", ["fetchone", "fetchall", "next", "scroll"])
@pytest.mark.parametrize("child,file,mode", CASES)
def test_a_fetch_from_a_fetch_callback_is_refused_and_the_fetch_goes_on(samples, tmp_path, child,
                                                                        file, mode, inner):
    out = child_output(child, sample_copy(samples, file, tmp_path), mode, inner)
    lines = out.splitlines()
    assert "FIRED 1" in lines, out
    # The fetch inside is refused and moves nothing; the fetch it ran from
    # reads every row whole, as a fetch without it does.
    inner_result = next(line for line in lines if line.startswith("INNER"))
    assert inner_result.startswith("INNER ProgrammingError"), inner_result
    assert "fetch" in inner_result
    assert next(line for line in lines if line.startswith("RESULT")).startswith("RESULT ok")
    assert "MATCH True" in lines, out


@pytest.mark.parametrize("inner", ["commit", "rollback"])
@pytest.mark.parametrize("child,file,mode", CASES[:2])
def test_ending_the_transaction_from_a_fetch_callback_is_refused(samples, tmp_path, child, file,
                                                                 mode, inner):
    out = child_output(child, sample_copy(samples, file, tmp_path), mode, inner)
    lines = out.splitlines()
    inner_result = next(line for line in lines if line.startswith("INNER"))
    assert inner_result.startswith("INNER ProgrammingError"), inner_result
    assert "while an operation of the connection runs" in inner_result
    assert "MATCH True" in lines, out
