"""Python code that execute or executemany runs while it reads its
parameters (the rows' iterator, a row's __len__ or __getitem__, a value's
__index__) may close the cursor, close its connection, drop the program's
last reference to the connection or run another statement on the same
cursor. The process goes on; a statement whose cursor or connection was
closed under it fails with the module's error for a closed cursor or
connection, and none of its rows stays in the file.

Each case runs in a child process, so that a crash shows as the case's
failure."""
import os
import subprocess
import sys

import pytest

import access
from conftest import sample_copy

FILE = "V2010/indexTestV2010.accdb"
ROWS = 10
LATE_ROWS = 140000

CHILD = r'''
import sys
import access

path, closer, place, op = sys.argv[1:5]
N = int(sys.argv[5])
INSERT = "INSERT INTO Table1(id, otherfk1, otherfk2, data, otherfk3) VALUES(?, ?, ?, ?, ?)"
con = access.connect(Database=path)
cur = con.cursor()
fired = []


def fire():
    global con
    if fired:
        return
    fired.append(1)
    if closer == "cursor":
        cur.close()
    elif closer == "connection":
        con.close()
    elif closer == "drop":
        con = None  # the program's last reference to the connection
    elif closer == "statement":
        cur.execute("SELECT COUNT(*) FROM Table1").fetchall()


class Value:
    def __init__(self, v, closes):
        self.v, self.closes = v, closes

    def __index__(self):
        if self.closes:
            fire()
        return self.v


class Row:
    """A sequence row that is neither a tuple nor a list."""

    def __init__(self, values, closes):
        self.values, self.closes = values, closes

    def __len__(self):
        if self.closes and place == "len":
            fire()
        return len(self.values)

    def __getitem__(self, i):
        if self.closes and place == "getitem" and i == 2:
            fire()
        return self.values[i]


def row(i, closes):
    last = Value(i, closes and place == "index")
    values = (100000 + i, 1, 11, "r", last)
    return Row(values, closes) if place in ("len", "getitem") else values


def rows():
    for i in range(N):
        if i == N // 2 and place in ("iterator", "late"):
            fire()
        yield row(i, i == N // 2)


try:
    if op == "executemany":
        cur.executemany(INSERT, rows())
    else:
        cur.execute(INSERT, row(0, True))
    print("RESULT ok -")
except access.Error as e:
    print("RESULT", type(e).__name__, str(e).replace("\n", " "))
cur = None
con = None
check = access.connect(Database=path)
n = check.cursor().execute("SELECT COUNT(*) FROM Table1 WHERE id >= 100000").fetchone()[0]
check.close()
print("ROWS", n)
'''

CLOSERS = ["none", "cursor", "connection", "drop", "statement"]
# "late": past the rows that one batch takes, so that rows already ran.
PLACES = [("executemany", "iterator"), ("executemany", "late"), ("executemany", "len"), ("executemany", "getitem"),
          ("executemany", "index"), ("execute", "len"), ("execute", "getitem"),
          ("execute", "index")]


def rows_of(place):
    return LATE_ROWS if place == "late" else ROWS


def run_child(path, closer, place, op):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.run([sys.executable, "-c", CHILD, str(path), closer, place, op,
                        str(rows_of(place))],
                       capture_output=True, text=True, env=env, timeout=120)
    assert p.returncode == 0, f"exit {p.returncode}: {p.stdout}{p.stderr}"
    result = next(line for line in p.stdout.splitlines() if line.startswith("RESULT"))
    rows = next(line for line in p.stdout.splitlines() if line.startswith("ROWS"))
    _, kind, message = result.split(" ", 2)
    return kind, message, int(rows.split()[1])


@pytest.mark.parametrize("op,place", PLACES)
@pytest.mark.parametrize("closer", CLOSERS)
def test_closing_or_running_from_a_parameter_callback(samples, tmp_path, closer, op, place):
    path = sample_copy(samples, FILE, tmp_path)
    kind, message, stored = run_child(path, closer, place, op)
    every = rows_of(place) if op == "executemany" else 1
    if closer in ("cursor", "connection"):
        # The statement fails as a call on a closed cursor does, and leaves
        # nothing.
        assert kind == "InterfaceError", message
        assert "closed" in message
        assert stored == 0
    elif closer == "none":
        # Rows that are sequences or values of the program's own classes
        # bind as their items and numbers.
        assert (kind, stored) == ("ok", every), message
    else:
        # The statement runs whole or fails whole.
        assert (kind, stored) in (("ok", every),) or (kind != "ok" and stored == 0), \
            (kind, message, stored)


FETCH_CHILD = r'''
import sys
import access

path, closer = sys.argv[1:3]
con = access.connect(Database=path)
cur = con.cursor()
cur.execute("SELECT id FROM Table1 ORDER BY id")
seen = 0
try:
    for row in cur:
        seen += 1
        if seen == 2:
            if closer == "cursor":
                cur.close()
            elif closer == "connection":
                con.close()
            else:
                con = None
    print("RESULT ok", seen)
except access.Error as e:
    print("RESULT", type(e).__name__, seen, str(e).replace("\n", " "))
'''


@pytest.mark.parametrize("closer", ["cursor", "connection", "drop"])
def test_closing_inside_a_fetch_loop_ends_it_with_the_closed_cursor_error(samples, tmp_path,
                                                                           closer):
    path = sample_copy(samples, FILE, tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.run([sys.executable, "-c", FETCH_CHILD, str(path), closer],
                       capture_output=True, text=True, env=env, timeout=120)
    assert p.returncode == 0, f"exit {p.returncode}: {p.stdout}{p.stderr}"
    result = next(line for line in p.stdout.splitlines() if line.startswith("RESULT"))
    _, kind, seen, *message = result.split(" ", 3)
    # The loop gets no row after the close: the next step is refused.
    assert (kind, seen) == ("InterfaceError", "2"), result
    assert "the cursor already closed" in message[0]
