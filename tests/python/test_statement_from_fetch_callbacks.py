"""Python code that a fetch runs while it builds its rows (the program's
own Decimal class, a garbage collection's callbacks or __del__ methods
started by the rows' own allocations) may run another statement on the same cursor or close it. The
process goes on; the fetch reads nothing of the statement that replaced its
own and fails with ProgrammingError, or with the closed cursor's error.

Each case runs in a child process, so that a crash shows as the case's
failure."""
import os
import subprocess
import sys

import pytest

from conftest import sample_copy

FILE = "V2010/indexTestV2010.accdb"
DECIMAL_FILE = "V2010/fixedNumericTestV2010.accdb"

CHILD = r'''
import gc
import sys
import access

path, mode, inner = sys.argv[1:4]
con = access.connect(Database=path)
cur = con.cursor()
cur.executemany("INSERT INTO Table1(id, otherfk1, otherfk2, data, otherfk3) VALUES(?, ?, ?, ?, ?)",
                [(1000 + i, 1, 11, "row%d" % i, i) for i in range(300)])
con.commit()
armed = False
fired = []


def on_collection(phase, info):
    if phase != "start" or fired or not armed:
        return
    fired.append(1)
    if inner == "exec":
        # Another shape: more rows and columns than the fetching statement.
        cur.execute("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r WHERE x<500) "
                    "SELECT 'abc' || x, x, x, x, x, x, x FROM r")
    elif inner == "close":
        cur.close()
    else:
        con.close()


gc.callbacks.append(on_collection)
cur.execute("SELECT id, otherfk1, otherfk2, data, otherfk3 FROM Table1")
gc.set_threshold(50)
armed = True
try:
    if mode == "all":
        rows = cur.fetchall()
    elif mode == "many":
        rows = cur.fetchmany(200)
    else:
        rows = [row for row in cur]
    print("RESULT ok", len(rows))
except access.Error as e:
    print("RESULT", type(e).__name__, str(e).replace("\n", " "))
armed = False
gc.set_threshold(700)
print("FIRED", len(fired))
'''

DECIMAL_CHILD = r'''
import decimal
import sys
import access

path, mode, inner = sys.argv[1:4]
con = access.connect(Database=path)
cur = con.cursor()
cur.executemany("INSERT INTO test (col1, col2, col3, col4) VALUES (?, ?, ?, ?)",
                [("r%d" % i, decimal.Decimal(i), decimal.Decimal(2 * i), decimal.Decimal(3 * i))
                 for i in range(200)])
con.commit()
made = [0]
fired = []
Real = decimal.Decimal


class Watched(Real):
    def __new__(cls, *args):
        made[0] += 1
        if made[0] == 5:
            fired.append(1)
            if inner == "exec":
                cur.execute("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r "
                            "WHERE x<500) SELECT x, 'abc' || x, x, x, x, x, x, x FROM r")
            elif inner == "close":
                cur.close()
            else:
                con.close()
        return Real.__new__(cls, *args)


decimal.Decimal = Watched
cur.execute("SELECT col2, col3, col4 FROM test")
try:
    if mode == "all":
        rows = cur.fetchall()
    elif mode == "many":
        rows = cur.fetchmany(100)
    else:
        rows = [row for row in cur]
    print("RESULT ok", len(rows))
except access.Error as e:
    print("RESULT", type(e).__name__, str(e).replace("\n", " "))
print("FIRED", len(fired))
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
    path = sample_copy(samples, file, tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.run([sys.executable, "-c", child, str(path), mode, inner],
                       capture_output=True, text=True, env=env, timeout=120)
    assert p.returncode == 0, f"exit {p.returncode}: {p.stdout}{p.stderr}"
    lines = p.stdout.splitlines()
    assert "FIRED 1" in lines, p.stdout
    _, kind, message = next(line for line in lines if line.startswith("RESULT")).split(" ", 2)
    if inner == "exec":
        assert kind == "ProgrammingError", message
        assert "another statement ran on the cursor" in message
    else:
        assert kind == "InterfaceError", message
        assert "closed" in message
