"""Cursors as independent objects: each answers lastrowid for its own
statements, fetchmany takes its size by keyword, description items are
7-item sequences with the declared sizes and type codes that compare equal to
the module's type objects, and a cursor that Python frees gives its memory
back."""
import gc
import re
import sys
import threading
import time

import pytest

import access
from conftest import child_output, run_tool, sample_copy, sample_files

FAMILIES = [access.STRING, access.BINARY, access.NUMBER, access.DATETIME, access.ROWID]


@pytest.fixture
def big(samples, tmp_path):
    # Big has an auto-number ID and 200,000 rows.
    return str(sample_copy(samples, "bench/bench200k_jet4.mdb", tmp_path))


def test_lastrowid_belongs_to_the_cursor(big):
    con = access.connect(Database=big)
    one, two = con.cursor(), con.cursor()
    one.execute("INSERT INTO Big(Name, Qty) VALUES('one', 1)")
    two.execute("INSERT INTO Big(Name, Qty) VALUES('two', 2)")
    assert (one.lastrowid, two.lastrowid) == (200001, 200002)
    # Another cursor's update or query leaves each cursor's own insert.
    two.execute("SELECT COUNT(*) FROM Big")
    assert one.lastrowid == 200001 and two.lastrowid is None
    # An update or a delete has inserted no row: none is reported, not the
    # row of an earlier insert.
    one.execute("UPDATE Big SET Qty = 5 WHERE ID = 200001")
    assert one.lastrowid is None
    two.execute("INSERT INTO Big(Name, Qty) VALUES('three', 3)")
    two.execute("DELETE FROM Big WHERE ID = 200001")
    assert two.lastrowid is None
    two.executemany("INSERT INTO Big(Name, Qty) VALUES(:n, :q)", [("a", 1), ("b", 2)])
    assert two.lastrowid == 200005
    con.close()


def test_lastrowid_of_threads_sharing_a_connection(big):
    con = access.connect(Database=big)
    wrong = []

    def work(tag):
        cur = con.cursor()
        for i in range(150):
            cur.execute("INSERT INTO Big(Name, Qty) VALUES(:n, 1)", {"n": f"{tag}{i}"})
            rowid = cur.lastrowid
            got = cur.execute("SELECT Name FROM Big WHERE ID = :id", {"id": rowid}).fetchone()
            if got != (f"{tag}{i}",):
                wrong.append((tag, i, rowid, got))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(t,)) for t in "xyz"]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        sys.setswitchinterval(interval)
    con.close()
    assert wrong == []


def test_fetchmany_takes_its_size_by_keyword(db):
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("SELECT A FROM Table1 ORDER BY A")
    assert cur.fetchmany(size=1) == [("a",)]
    assert cur.fetchmany(size=5) == [("abcdefg",)]
    with pytest.raises(TypeError):
        cur.fetchmany(count=1)


def test_description_items_are_seven_item_sequences(db):
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("SELECT A, E FROM Table1")
    item = cur.description[0]
    expected = ("A", 5001, 50, item[3], None, None, True)
    assert len(item) == 7 and tuple(item) == expected
    name, type_code, display_size, internal_size, precision, scale, null_ok = item
    assert (name, type_code, display_size) == ("A", 5001, 50)
    assert item[:2] == ("A", 5001) and item[-1] is True and item[::3] == ("A", item[3], True)
    assert item[-7] == "A"
    with pytest.raises(IndexError):
        item[7]
    with pytest.raises(IndexError):
        item[-8]
    assert [d[0] for d in cur.description] == ["A", "E"]


def test_display_size_is_the_declared_length(samples, db):
    # mdb-schema shows the declared lengths: Text (50) and Text (100).
    schema = run_tool(["mdb-schema", db], timeout=60)
    declared = dict(re.findall(r"\[(\w)\]\s+Text \((\d+)\)", schema.split("[Table1]")[1]
                               .split("CREATE TABLE")[0]))
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("SELECT A, B, C FROM Table1")
    sizes = {d[0]: d[2] for d in cur.description}
    assert sizes == {"A": int(declared["A"]), "B": int(declared["B"]), "C": None}


def test_every_type_code_equals_a_type_object(samples):
    # Every column of every table of the sample files, and the columns of
    # expressions: each type_code equals one of the module's type objects.
    seen = {}
    for path in sample_files():
        if "bench" in str(path):
            continue
        try:
            con = access.connect(Database=str(path), ReadOnly=True)
        except access.Error:
            continue
        tables = run_tool(["mdb-tables", "-1", path], timeout=60).split("\n")
        cur = con.cursor()
        for table in filter(None, tables):
            try:
                cur.execute(f'SELECT * FROM "{table}" LIMIT 1')
            except access.Error:
                continue
            for d in cur.description:
                seen.setdefault(d[1], (path.name, table, d[0]))
        con.close()
    con = access.connect(Database=str(sample_files()[0]), ReadOnly=True)
    cur = con.cursor()
    cur.execute("SELECT 1, 2.5, 'x', x'00', date('now')")
    for d in cur.description:
        seen.setdefault(d[1], ("expression", d[0]))
    # Decimal, Yes/No and GUID columns are among them.
    assert {5027, 5037} <= set(seen) and set(seen) & {5019, 5020, 5021}
    outside = {code: where for code, where in seen.items()
               if not any(code == family for family in FAMILIES)}
    assert outside == {}


def test_a_cursor_the_program_drops_is_freed(big):
    # Nothing but the program holds a cursor: dropping it frees its results
    # then, not when the connection closes (20,000 cursors once kept 7.7 GB).
    con = access.connect(Database=big)
    cur = con.cursor()
    assert sys.getrefcount(cur) == 2  # the variable and the call's argument
    for i in range(200):
        cur = con.cursor()
        cur.execute("SELECT * FROM Big WHERE ID > :i LIMIT 50", {"i": i * 1000})
        cur.fetchone()
    kept = con.cursor()
    kept.execute("SELECT ID FROM Big WHERE ID = 1")
    del cur
    gc.collect()
    assert kept.fetchall() == [(1,)]
    con.close()
    # The connection closed the cursor the program still holds.
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        kept.execute("SELECT 1")


# A cursor whose __init__ never ran (made by the type's __new__, or by a
# subclass whose own __init__ does not call the base's) or was refused (its connection was
# closed) holds no results and no connection: every call on it fails with
# InterfaceError, and its connection reads None, also once the connection it
# was refused for is freed.
UNINITIALISED_CURSORS = r"""
import gc, sys
import access
con = access.connect(Database=sys.argv[1])
Cursor = type(con.cursor())
calls = {
    "execute": lambda c: c.execute("SELECT 1"),
    "executemany": lambda c: c.executemany("SELECT ?", [(1,), (2,)]),
    "callproc": lambda c: c.callproc("x"),
    "fetchone": lambda c: c.fetchone(),
    "fetchall": lambda c: c.fetchall(),
    "scroll": lambda c: c.scroll(1),
    "setinputsizes": lambda c: c.setinputsizes([1]),
    "addtypecast": lambda c: c.addtypecast(1, 2),
    "cleartypecast": lambda c: c.cleartypecast(),
}
out = []
for name, call in calls.items():
    try:
        call(Cursor.__new__(Cursor))
        out.append(name + " ran")
    except access.InterfaceError:
        pass
    except Exception as e:
        out.append("%s %s" % (name, type(e).__name__))
closed = access.connect(Database=sys.argv[1])
closed.close()
refused = Cursor.__new__(Cursor)
try:
    refused.__init__(closed)
except access.InterfaceError:
    pass
del closed
gc.collect()
out.append("connection %r" % (refused.connection,))
print(out)
"""


def test_a_cursor_never_initialised_refuses_every_call(db):
    assert child_output(UNINITIALISED_CURSORS, db).strip() == "['connection None']"


@pytest.mark.parametrize("closer", ["cursor", "connection"])
@pytest.mark.parametrize("subclass", [False, True])
def test_a_closed_cursor_made_again_works_on_its_new_connection(db, tmp_path, closer, subclass):
    other_db = str(tmp_path / "other.mdb")
    with open(db, "rb") as src, open(other_db, "wb") as dst:
        dst.write(src.read())
    first = access.connect(Database=db)
    second = access.connect(Database=other_db)
    Cursor = type(first.cursor())
    if subclass:
        Cursor = type("Tagged", (Cursor,), {})
    cur = Cursor(first)
    assert cur.execute("SELECT ? + 1", (1,)).fetchall() == [(2,)]
    if closer == "cursor":
        cur.close()
    else:
        first.close()
    cur.__init__(second)
    assert cur.connection is second
    # The text it ran last is a new statement on the new connection.
    assert cur.execute("SELECT ? + 1", (2,)).fetchall() == [(3,)]
    assert cur.rowcount == 1 and "FETCHED" in repr(cur)
    # It stands in the new connection's list only: the first connection's
    # close leaves it open, the second's closes it.
    if closer == "cursor":
        first.close()
    assert cur.execute("SELECT 3").fetchall() == [(3,)]
    second.close()
    with pytest.raises(access.InterfaceError, match="the cursor already closed: its connection was closed"):
        cur.execute("SELECT 4")
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        cur.close()


def test_a_cursor_made_on_two_busy_connections_at_once_joins_one(db, tmp_path):
    """Two threads make one closed cursor again, each on a connection that
    another thread keeps busy, so both wait for its use: one of them takes
    the cursor, the other is refused, and the cursor stands in the list of
    the connection it names only (the other's close leaves it working)."""
    other_db = str(tmp_path / "other.mdb")
    with open(db, "rb") as src, open(other_db, "wb") as dst:
        dst.write(src.read())
    first, second = access.connect(Database=db), access.connect(Database=other_db)
    cur = first.cursor()
    cur.rowtype = "dict"
    cur.close()
    long_query = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 2000000) SELECT count(*) FROM n")
    started = threading.Barrier(3)

    def keep_busy(con):
        c = con.cursor()
        started.wait()
        c.execute(long_query).fetchall()

    busy = [threading.Thread(target=keep_busy, args=(c,)) for c in (first, second)]
    for t in busy:
        t.start()
    started.wait()
    time.sleep(0.2)  # the long statements hold their connections now
    outcomes = []

    def make_again(con):
        try:
            cur.__init__(con)
            outcomes.append("made")
        except access.ProgrammingError as e:
            outcomes.append(str(e))

    makers = [threading.Thread(target=make_again, args=(c,)) for c in (first, second)]
    for t in makers:
        t.start()
    for t in makers + busy:
        t.join()
    assert sorted(outcomes) == ["made", "the cursor is already initialized"]
    # Made again, it is a new cursor: rows come as tuples.
    assert cur.execute("SELECT 1").fetchall() == [(1,)]
    other = second if cur.connection is first else first
    other.close()
    assert cur.execute("SELECT 2").fetchall() == [(2,)]
    cur.connection.close()


def test_cursors_leave_and_stay_in_their_connection_in_any_order(db):
    con = access.connect(Database=db)
    cursors = [con.cursor() for _ in range(40)]
    for cur in cursors:
        cur.execute("SELECT 1")
    # Closed by the program from the middle, both ends and every third one;
    # dropped without a close for a few more.
    closed = {0, 39, 20, 21} | set(range(3, 40, 3))
    for i in sorted(closed, key=lambda i: (i * 7) % 40):
        cursors[i].close()
    for i in (1, 2, 38):
        cursors[i] = None
    gc.collect()
    # A cursor made once others left joins the list too.
    late = con.cursor()
    for i, cur in enumerate(cursors):
        if cur is not None and i not in closed:
            assert cur.execute("SELECT ?", (i,)).fetchall() == [(i,)]
    con.close()
    for cur in [c for c in cursors if c is not None] + [late]:
        with pytest.raises(access.InterfaceError, match="the cursor already closed"):
            cur.execute("SELECT 1")
