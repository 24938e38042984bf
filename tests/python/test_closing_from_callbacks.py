"""Python code that execute or executemany runs while it reads its
parameters (the rows' iterator, a row's __len__ or __getitem__, a value's
__index__) may close the cursor, close its connection, drop the program's
last reference to the connection or run another statement on the same
cursor, or empty the row being read. The process goes on; a statement
whose cursor or connection was closed under it fails with the module's
error for a closed cursor or connection, and none of its rows stays in the
file; one whose row was emptied binds the values the row held.

Each case runs in a child process, so that a crash shows as the case's
failure."""

import pytest

import access
from conftest import child_output, sample_copy

FILE = "V2010/indexTestV2010.accdb"
ROWS = 10
LATE_ROWS = 140000

CHILD = r'''
import datetime
import decimal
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


class Stamp(datetime.datetime):
    """A datetime whose fields the binding reads by name."""

    @property
    def year(self):
        if getattr(self, "closes", False):
            fire()
        return super().year


class Exact(decimal.Decimal):
    """A decimal of more digits than a float holds: bound from its text."""

    def __format__(self, spec):
        if getattr(self, "closes", False):
            fire()
        return super().__format__(spec)


def data(closes):
    if place == "stamp":
        value = Stamp(2024, 1, 2)
    elif place == "decimal":
        value = Exact("1.12345678901234567890123")
    else:
        return "r"
    value.closes = closes
    return value


def row(i, closes):
    last = Value(i, closes and place == "index")
    values = (100000 + i, 1, 11, data(closes), last)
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
# "stamp", "decimal": the program's code runs while the values are bound.
PLACES = [("executemany", "iterator"), ("executemany", "late"), ("executemany", "len"), ("executemany", "getitem"),
          ("executemany", "index"), ("executemany", "stamp"), ("executemany", "decimal"),
          ("execute", "len"), ("execute", "getitem"), ("execute", "index"),
          ("execute", "stamp"), ("execute", "decimal")]


def rows_of(place):
    return LATE_ROWS if place == "late" else ROWS


def run_child(path, closer, place, op):
    lines = child_output(CHILD, path, closer, place, op, rows_of(place)).splitlines()
    result = next(line for line in lines if line.startswith("RESULT"))
    rows = next(line for line in lines if line.startswith("ROWS"))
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
    elif closer == "statement":
        # Another statement took the cursor's place: this one stops, whatever
        # it was reading, and leaves nothing.
        assert kind == "ProgrammingError", message
        assert "another statement ran on the cursor" in message
        assert stored == 0
    else:
        # The statement runs whole or fails whole.
        assert (kind, stored) in (("ok", every),) or (kind != "ok" and stored == 0), \
            (kind, message, stored)


FETCH_CHILD = r'''
import datetime
import decimal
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
    out = child_output(FETCH_CHILD, sample_copy(samples, FILE, tmp_path), closer)
    result = next(line for line in out.splitlines() if line.startswith("RESULT"))
    _, kind, seen, *message = result.split(" ", 3)
    # The loop gets no row after the close: the next step is refused.
    assert (kind, seen) == ("InterfaceError", "2"), result
    assert "the cursor already closed" in message[0]


EMPTIED_CHILD = r'''
import gc
import sys
import access

path, shape, op = sys.argv[1:4]
con = access.connect(Database=path)
cur = con.cursor()
held = []


class Emptying:
    """A number whose __index__ empties the row that holds it."""

    def __index__(self):
        held.pop().clear()
        gc.collect()
        return 1


def row(i, empties):
    values = [100000 + i, Emptying() if empties else 1, 11, "text%d" % i, 500 + i]
    if shape == "dict":
        values = dict(zip("abcde", values))
    if empties:
        held.append(values)
    return values


SQL = "INSERT INTO Table1(id, otherfk1, otherfk2, data, otherfk3) VALUES(:a, :b, :c, :d, :e)"
try:
    if op == "executemany":
        cur.executemany(SQL, [row(i, i == 3) for i in range(6)])
    else:
        cur.execute(SQL, row(3, True))
    print("RESULT ok")
except access.Error as e:
    print("RESULT", type(e).__name__, str(e).replace("\n", " "))
con.commit()
for r in cur.execute("SELECT id, otherfk1, otherfk2, data, otherfk3 FROM Table1 "
                     "WHERE id >= 100000 ORDER BY id").fetchall():
    print("ROW", *r)
'''


@pytest.mark.parametrize("op", ["execute", "executemany"])
@pytest.mark.parametrize("shape", ["list", "dict"])
def test_a_row_emptied_while_its_values_are_read_binds_what_it_held(samples, tmp_path, shape, op):
    out = child_output(EMPTIED_CHILD, sample_copy(samples, FILE, tmp_path), shape, op)
    lines = out.splitlines()
    assert "RESULT ok" in lines, out
    first = 3 if op == "execute" else 0
    count = 1 if op == "execute" else 6
    assert [line for line in lines if line.startswith("ROW")] == [
        f"ROW {100000 + i} 1 11 text{i} {500 + i}" for i in range(first, first + count)]


ENDING_CHILD = r'''
import sys
import access

path, ender, place, autocommit = sys.argv[1:5]
N = int(sys.argv[5])
INSERT = "INSERT INTO Table1(id, otherfk1, otherfk2, data, otherfk3) VALUES(?, ?, ?, ?, ?)"
con = access.connect(Database=path)
con.autocommit = autocommit == "on"
cur = con.cursor()
other = con.cursor()
if autocommit == "off":
    # Earlier work of the transaction, which the failed statement must keep.
    cur.execute(INSERT, (99999, 1, 11, "before", 0))
    if ender.endswith(" mine"):
        other.execute("SAVEPOINT mine")


def end():
    try:
        if ender == "commit":
            con.commit()
        elif ender == "rollback":
            con.rollback()
        elif ender == "autocommit":
            con.autocommit = not con.autocommit
        elif ender == "INSERT":
            # Changes that the failing statement would take with it.
            other.execute(INSERT, (5000000, 1, 11, "inner", 0))
        else:
            other.execute(ender)
        print("INNER ok")
    except access.Error as e:
        print("INNER", type(e).__name__, str(e).replace("\n", " "))
    # The program's code then fails: the statement must leave nothing.
    raise ValueError("the program's code fails")


class Value:
    def __index__(self):
        end()


def rows():
    for i in range(N):
        if i == N // 2 and place != "index":
            end()
        yield (100000 + i, 1, 11, "r", Value() if i == N // 2 else i)


try:
    cur.executemany(INSERT, rows())
    print("RESULT ok -")
except Exception as e:
    print("RESULT", type(e).__name__, str(e).replace("\n", " "))
try:
    con.commit()
except access.Error as e:
    print("COMMIT", type(e).__name__, str(e).replace("\n", " "))
con.close()
check = access.connect(Database=path)
c = check.cursor()
print("ROWS", c.execute("SELECT COUNT(*) FROM Table1 WHERE id >= 100000").fetchone()[0])
print("BEFORE", c.execute("SELECT COUNT(*) FROM Table1 WHERE id = 99999").fetchone()[0])
check.close()
'''

# Empty statements before the verb are skipped by the engine, so they hide
# nothing: ";COMMIT" commits as "COMMIT" does.
ENDERS = ["commit", "rollback", "autocommit", "COMMIT", "END", "ROLLBACK", "BEGIN", "SAVEPOINT s",
          "RELEASE mine", "ROLLBACK TO mine", "INSERT", ";COMMIT", " ; /* c */ ;END",
          ";ROLLBACK TO mine"]
# "late": past the rows of the first chunk, which already ran.
ENDING_CASES = [pytest.param(ender, place, autocommit, id=f"{ender}-{place}-{autocommit}")
                for ender in ENDERS for place in ("iterator", "index", "late")
                for autocommit in ("on", "off")
                if not (ender.endswith(" mine") and autocommit == "on")
                and (place != "late" or ender in ("commit", "rollback", "COMMIT", "ROLLBACK TO mine",
                                                  "INSERT", ";COMMIT"))]


@pytest.mark.parametrize("ender,place,autocommit", ENDING_CASES)
def test_ending_the_transaction_from_a_parameter_callback_is_refused(samples, tmp_path, ender,
                                                                     place, autocommit):
    printed = child_output(ENDING_CHILD, sample_copy(samples, FILE, tmp_path), ender, place,
                           autocommit, rows_of(place), timeout=300)
    out = {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in printed.splitlines()}
    # The transaction cannot end under the statement, nor take changes that
    # were reported done: the call is refused and changes nothing.
    assert out["INNER"].startswith("ProgrammingError"), printed
    assert "while an operation of the connection runs" in out["INNER"]
    # The statement fails whole; the transaction's earlier work stays.
    assert not out["RESULT"].startswith("ok"), printed
    assert "COMMIT" not in out, printed
    assert out["ROWS"] == "0", printed
    assert out["BEFORE"] == ("1" if autocommit == "off" else "0"), printed
