"""Subclasses of the connection, cursor and binary types: calling a subclass
makes an instance of that subclass, whose own __init__ may call the base's, whose
attributes and overriding methods work, and which is freed whole: by
reference counting, by the cycle collector through its attributes, and when
its connection closes first."""
import gc
import sys
import tracemalloc
import weakref

import pytest

import access
from conftest import child_output


@pytest.fixture
def con(db):
    c = access.connect(Database=db)
    c.cursor().execute("DELETE FROM Table1")
    yield c
    if c.id is not None:
        c.close()


def cursor_type(con):
    return type(con.cursor())


def types_of(db):
    """The connection type and the cursor type."""
    con = access.connect(Database=db)
    types = type(con), type(con.cursor())
    con.close()
    return types


def test_cursor_subclass_is_made_as_itself(con):
    Cursor = cursor_type(con)

    class Counting(Cursor):
        """Counts its statements and hands rows out as lists."""

        def __init__(self, conn, tag):
            super().__init__(conn)
            self.tag = tag
            self.statements = []

        def execute(self, sql, *params):
            self.statements.append(sql)
            return super().execute(sql, *params)

        def fetchone(self):
            row = super().fetchone()
            return None if row is None else list(row)

    cur = Counting(con, "first")
    assert type(cur) is Counting and isinstance(cur, Cursor)
    assert cur.tag == "first" and cur.connection is con
    assert cur.execute("INSERT INTO Table1(A) VALUES(?)", ("a",)) is cur
    cur.executemany("INSERT INTO Table1(A) VALUES(?)", [("b",), ("c",)])
    cur.execute("SELECT A FROM Table1 ORDER BY A")
    assert cur.statements == ["INSERT INTO Table1(A) VALUES(?)",
                              "SELECT A FROM Table1 ORDER BY A"]
    assert cur.fetchone() == ["a"]
    # Methods the subclass leaves alone are the base's.
    assert cur.fetchall() == [("b",), ("c",)] and cur.rowcount == 3
    assert "cursor state: FETCHED" in repr(cur)
    cur.arraysize = 5
    cur.extra = {"any": "value"}
    assert (cur.arraysize, cur.extra) == (5, {"any": "value"})
    cur.close()
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        cur.execute("SELECT 1")
    # The connection's own cursors stay of the base type.
    assert type(con.cursor()) is Cursor


def test_cursor_subclass_without_init_of_its_own(con):
    class Plain(cursor_type(con)):
        pass

    for cur in (Plain(con), Plain(con, "named"), Plain(conn=con, name=None)):
        assert type(cur) is Plain
        assert cur.execute("SELECT 1 + 1").fetchall() == [(2,)]
    # The base's argument checks still apply to the subclass.
    with pytest.raises(TypeError):
        Plain()
    with pytest.raises(TypeError):
        Plain("not a connection")
    made = Plain(con)
    with pytest.raises(access.ProgrammingError, match="the cursor is already initialized"):
        made.__init__(con)


    class Forgetful(cursor_type(con)):
        def __init__(self, conn):
            self.meant_for = conn

    # Its own __init__ left the base's out: the cursor has no connection and
    # refuses to work, and is freed as any other.
    lost = Forgetful(con)
    assert lost.connection is None and lost.meant_for is con
    with pytest.raises(access.InterfaceError, match="the cursor is not initialized"):
        lost.execute("SELECT 1")
    del lost
    gc.collect()


def test_connection_subclass_and_its_cursor_factory(db):
    Connection, Cursor = types_of(db)

    class Rows(Cursor):
        def fetchone(self):
            row = super().fetchone()
            return None if row is None else dict(zip((d[0] for d in self.description), row))

    class Owning(Connection):
        """Hands out its own cursor class, and knows its cursors."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.made = []

        def cursor(self, name=None):
            c = Rows(self, name)
            self.made.append(weakref.ref(c))
            return c

    con = Owning(Database=db)
    assert type(con) is Owning and isinstance(con, Connection)
    assert "connected=True" in repr(con) and con.connectstring
    cur = con.cursor()
    assert type(cur) is Rows and cur.connection is con
    cur.execute("INSERT INTO Table1(A) VALUES('x')")
    cur.execute("SELECT A FROM Table1 WHERE A = 'x'")
    assert cur.fetchone() == {"A": "x"}
    con.rollback()
    con.close()
    assert con.id is None
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        cur.execute("SELECT 1")
    with pytest.raises(access.InterfaceError, match="connection is closed"):
        con.commit()
    del cur
    assert [r() for r in con.made] == [None]
    # A failed initialisation leaves a subclass object that is closed.
    with pytest.raises(access.OperationalError):
        Owning(Database=db + ".missing")


def test_subclasses_that_close_themselves_when_freed(db):
    Connection, Cursor = types_of(db)
    closed = []

    class Closing(Cursor):
        def __del__(self):
            closed.append("cursor")
            try:
                self.close()
            except access.InterfaceError:
                closed.append("was closed")

    class AutoClose(Connection):
        def __del__(self):
            closed.append("connection")
            if self.id is not None:
                self.close()

    con = AutoClose(Database=db)
    cur = Closing(con)
    cur.execute("SELECT 1")
    del cur
    assert closed == ["cursor"]
    kept = Closing(con)
    kept.execute("SELECT 2")
    del con
    assert closed == ["cursor", "connection"]
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        kept.fetchone()
    del kept
    assert closed == ["cursor", "connection", "cursor", "was closed"]


def test_cycles_through_attributes_are_collected(db):
    class Linked(types_of(db)[1]):
        pass

    con = access.connect(Database=db)
    cur = Linked(con)
    cur.me = cur
    cur.execute("SELECT 1")
    gone = weakref.ref(cur)
    del cur
    gc.collect()
    # The connection's list keeps no dropped cursor alive: the collector
    # frees it, and the connection goes on without it.
    assert gone() is None
    assert con.cursor().execute("SELECT 2").fetchall() == [(2,)]
    con.close()


def test_connection_and_cursor_holding_each_other_are_collected(db):
    Connection, Cursor = types_of(db)

    class Holding(Cursor):
        def __init__(self, conn):
            super().__init__(conn)
            self.conn = conn

    class Keeping(Connection):
        pass

    con = Keeping(Database=db)
    con.kept = Holding(con)
    con.kept.execute("INSERT INTO Table1(A) VALUES('held')")
    con.commit()
    con.kept.execute("SELECT A FROM Table1")
    gone = weakref.ref(con), weakref.ref(con.kept)
    del con
    gc.collect()
    assert [r() for r in gone] == [None, None]
    # The file was closed with the connection: a new one sees the row.
    again = access.connect(Database=db)
    assert again.cursor().execute("SELECT A FROM Table1 WHERE A = 'held'").fetchall() == [("held",)]
    again.close()


def test_subclass_cursor_outlives_its_connection(db):
    class Kept(types_of(db)[1]):
        pass

    con = access.connect(Database=db)
    cur = Kept(con)
    cur.execute("SELECT 1")
    # The connection is dropped without close: it closes its cursors as it
    # goes, and the cursor left behind answers as closed.
    del con
    gc.collect()
    assert cur.connection is None
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        cur.fetchone()
    assert cur.rowcount == -1
    del cur
    gc.collect()


# A connection subclass frees its attributes before the connection closes
# its cursors: code that this runs (a cursor's __del__) finds the connection
# object gone, never one it could take a reference to as it is freed.
CODE_RUN_AS_A_CONNECTION_IS_FREED = r"""
import gc, sys
import access
db = sys.argv[1]
probe = access.connect(Database=db)
Connection, Cursor = type(probe), type(probe.cursor())
probe.close()
seen = []

class Watching(Cursor):
    def __del__(self):
        seen.append(self.connection)
        try:
            seen.append(self.execute("SELECT 7").fetchall())
        except access.Error as e:
            seen.append(type(e).__name__)

class Holding(Connection):
    pass

con = Holding(Database=db)
con.kept = Watching(con)
other = Watching(con)
del con
gc.collect()
print(seen, other.connection)
"""


def test_code_run_while_a_connection_subclass_is_freed(db):
    assert child_output(CODE_RUN_AS_A_CONNECTION_IS_FREED, db).strip() == "[None, [(7,)]] None"


def test_many_subclass_cursors_leave_nothing_behind(con):
    class Round(cursor_type(con)):
        def __init__(self, conn):
            super().__init__(conn)
            self.box = [self]

    def rounds(n):
        for i in range(n):
            c = Round(con)
            c.execute("SELECT :i", {"i": i})
            c.fetchall()
            c.close()
            del c
        gc.collect()

    rounds(50)
    con_refs, type_refs = sys.getrefcount(con), sys.getrefcount(Round)
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        rounds(500)
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    assert (sys.getrefcount(con), sys.getrefcount(Round)) == (con_refs, type_refs)
    grown = sum(s.size_diff for s in after.compare_to(before, "filename"))
    assert grown < 64 * 1024


def test_binary_subclass_keeps_its_value(con):
    class Blob(access.binary):
        def __init__(self, value, label):
            super().__init__(value)
            self.label = label

    blob = Blob(b"\x00\xffab", "raw")
    assert type(blob) is Blob and blob.label == "raw"
    assert blob.value == b"\x00\xffab"
    # It binds as the value it holds.
    assert con.cursor().execute("SELECT ?", (blob,)).fetchall() == [(b"\x00\xffab",)]


def test_dbtype_and_pooling_subclasses_are_made_as_themselves():
    DbType = type(access.STRING)

    class Family(DbType):
        def __init__(self, label):
            self.label = label

    family = Family("mine")
    assert type(family) is Family and isinstance(family, DbType)
    assert family.label == "mine" and len(family) == 0 and family.name is None

    Pooling = type(access.connection_pool)

    class Pools(Pooling):
        def __init__(self, label):
            self.label = label

        def first_size(self):
            return self[1].min_size

    pools = Pools("watched")
    assert type(pools) is Pools and isinstance(pools, Pooling)
    assert pools.label == "watched" and pools.enabled is False
    assert pools.first_size() == access.connection_pool[1].min_size
    assert "enabled=False" in repr(pools)
    ref = weakref.ref(family), weakref.ref(pools)
    del family, pools
    gc.collect()
    assert ref[0]() is None and ref[1]() is None
