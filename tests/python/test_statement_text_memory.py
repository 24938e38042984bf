"""Memory of a statement's text: a cursor holds what its current statement
needs, not what the longest text it ever ran needed. Three cursors of one
connection each run a statement whose text is 8 MiB long (a long comment),
then a short one; afterwards the heap in use may have grown by much less
than one long text in all (before, every cursor kept several copies of the
long text: its own, the command's, the engine's, the memos'). Each kind of
statement runs in a process of its own, so the figure is the module's alone;
the heap is read with mallinfo2 (glibc)."""
import ctypes

import pytest

from conftest import child_output, sample_copy

TEXT_MB = 8
CURSORS = 3

# What each child begins with: the heap in use, as mallinfo2 counts it.
HEAP_IN_USE = r"""
import ctypes, gc, sys
import access

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]

libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2

def in_use():
    gc.collect()
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd
"""

CHILD = HEAP_IN_USE + r"""
path, how, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
con = access.connect(Database=path)
curs = [con.cursor() for _ in range(int(sys.argv[4]))]

def run(cur, comment, key):
    text = {
        "plain": "SELECT 1 AS v /*%s*/",
        "marker": "SELECT ? AS v /*%s*/",
        "named": "SELECT :a AS v /*%s*/",
        "failing": "SELECT nosuch FROM Table1 /*%s*/",
        "insert": "INSERT INTO Table3(a, b) VALUES(?, ?) /*%s*/",
        "executemany": "INSERT INTO Table3(a, b) VALUES(?, ?) /*%s*/",
    }[how] % comment
    try:
        if how == "executemany":
            cur.executemany(text, [(key, "x"), (key + 1, "y")])
        elif how == "insert":
            cur.execute(text, (key, "x"))
        elif how == "named":
            cur.execute(text, {"a": key}).fetchall()
        elif how == "marker":
            cur.execute(text, (key,)).fetchall()
        else:
            cur.execute(text).fetchall()
    except access.OperationalError:
        if how != "failing":
            raise

# Each cursor runs the short text once first: what a statement of its kind
# takes anyway (the engine's cache, the table's pages) is in the baseline.
for i, c in enumerate(curs):
    run(c, "s", 10 * i + 1)
    run(c, "t", 10 * i + 3)
before = in_use()
for i, c in enumerate(curs):
    run(c, "y" * (mb << 20), 10 * i + 5)
    run(c, "s", 10 * i + 7)
print(in_use() - before)
"""


def has_mallinfo2():
    try:
        return hasattr(ctypes.CDLL("libc.so.6"), "mallinfo2")
    except OSError:
        return False


@pytest.mark.skipif(not has_mallinfo2(), reason="the C library has no mallinfo2")
@pytest.mark.parametrize("how", ["plain", "marker", "named", "failing", "insert", "executemany"])
def test_a_cursor_holds_its_current_text_not_its_longest(samples, tmp_path, how):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    grown = int(child_output(CHILD, path, how, TEXT_MB, CURSORS).strip())
    # Far below one long text in all: the cursors hold short texts now.
    assert grown < (TEXT_MB << 20) // 2, f"{grown >> 20} MiB still held after a short statement"


BOUND_CHILD = HEAP_IN_USE + r"""
path, mb = sys.argv[1], int(sys.argv[2])
con = access.connect(Database=path)
# Date arithmetic on a parameter: the statement is judged again with its
# values written in, and the table keeps that written-out text as a memo.
text = "UPDATE Table1 SET G = ? + 1 WHERE B <> ?"

def run(day, value):
    cur = con.cursor()
    try:
        cur.execute(text, ("1999-01-%02d" % day, value))
    except access.DataError:
        pass  # a date's text plus one is no value the column takes
    cur.close()

run(1, "q")
before = in_use()
run(2, "z" * (mb << 20))
for day in range(3, 8):
    run(day, "q%d" % day)
print(in_use() - before)
"""


@pytest.mark.skipif(not has_mallinfo2(), reason="the C library has no mallinfo2")
def test_the_connection_holds_no_long_value_written_into_a_statement(samples, tmp_path):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    grown = int(child_output(BOUND_CHILD, path, TEXT_MB).strip())
    assert grown < (TEXT_MB << 20) // 2, f"{grown >> 20} MiB still held after short values"


VALUE_CHILD = HEAP_IN_USE + r"""
path, how, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
con = access.connect(Database=path)
cur = con.cursor()

def run(value):
    if how == "fetchall":
        cur.execute("SELECT ? AS v", (value,)).fetchall()
    elif how == "fetchone":
        cur.execute("SELECT ? AS v", (value,)).fetchone()
    elif how == "unfetched":
        cur.execute("SELECT ? AS v", (value,))
    elif how == "beside":
        cur.execute("SELECT ? AS v, ? AS w", (value, "a")).fetchall()
    elif how == "condition":
        cur.execute("SELECT A FROM Table1 WHERE B = ?", (value,)).fetchall()
    elif how == "bytes":
        cur.execute("SELECT ? AS v", (value.encode(),)).fetchall()
    elif how == "declared":
        # Declared a float: the text is converted in the cursor's buffer
        # (the long one is no number the conversion takes).
        cur.setinputsizes(float)
        try:
            cur.execute("SELECT ? AS v", (value,)).fetchall()
        except access.OperationalError:
            if len(value) < 100:
                raise

run("7")
run("8")
before = in_use()
long_text = "9" * (mb << 20)
run(long_text)
del long_text
run("7")
print(in_use() - before)
"""


@pytest.mark.skipif(not has_mallinfo2(), reason="the C library has no mallinfo2")
@pytest.mark.parametrize("how", ["fetchall", "fetchone", "unfetched", "beside", "condition",
                                 "bytes", "declared"])
def test_a_cursor_holds_its_current_value_not_its_longest(samples, tmp_path, how):
    # The same statement run with an 8 MiB value and then with a short one:
    # the cursor's parameter, its conversion buffer, its result and the
    # engine's binding hold the short value now.
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    grown = int(child_output(VALUE_CHILD, path, how, TEXT_MB).strip())
    assert grown < (TEXT_MB << 20) // 2, f"{grown >> 20} MiB still held after a short value"
