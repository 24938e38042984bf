"""A statement runs inside the connection's transaction when it may write,
whatever its first word: what the engine says of the compiled statement
decides, so a WITH that inserts, updates or deletes runs (reporting its
rowcount) and INSERT ... RETURNING gives its row, and both are undone by
rollback() when Autocommit is off. Works on copies of testV2000.mdb
(Table3: a long, b text); mdb-export reads what the file holds."""
import pytest

import access
from conftest import mdb_export, sample_copy

# statement, its rowcount, whether it returns rows, Table3 after it (a, b)
WRITES = [
    ("WITH x AS (SELECT 7 AS v) INSERT INTO Table3(a, b) SELECT v, 'w' FROM x", 1, False,
     [(1, "one"), (2, "two"), (7, "w")]),
    ("WITH x AS (SELECT 1 AS v) UPDATE Table3 SET b = 'u' WHERE a IN (SELECT v FROM x)", 1, False,
     [(1, "u"), (2, "two")]),
    ("WITH x(v) AS (VALUES(1), (2)) DELETE FROM Table3 WHERE a IN (SELECT v FROM x)", 2, False,
     []),
    ("INSERT INTO Table3(a, b) VALUES(9, 'r') RETURNING a, b", 1, True,
     [(1, "one"), (2, "two"), (9, "r")]),
]


@pytest.fixture
def path(samples, tmp_path):
    p = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    con = access.connect(Database=p)
    cur = con.cursor()
    cur.execute("DELETE FROM Table3")
    cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", [(1, "one"), (2, "two")])
    con.close()
    return p


def held(path):
    return sorted((int(a), b) for a, b in mdb_export(path, "Table3"))


@pytest.mark.parametrize("sql,count,rows,after", WRITES, ids=[w[0][:28] for w in WRITES])
def test_a_writing_statement_is_undone_by_rollback(path, sql, count, rows, after):
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute(sql)
    assert (cur.description is not None) == rows
    if rows:
        assert len(cur.fetchall()) == count
    else:
        assert cur.rowcount == count
    assert sorted(cur.execute("SELECT a, b FROM Table3").fetchall()) == after
    con.rollback()
    assert held(path) == [(1, "one"), (2, "two")]
    # Committed, the change is in the file.
    cur.execute(sql)
    con.commit()
    con.close()
    assert held(path) == after


@pytest.mark.parametrize("sql,count,rows,after", WRITES, ids=[w[0][:28] for w in WRITES])
def test_a_writing_statement_with_autocommit_lands_at_once(path, sql, count, rows, after):
    con = access.connect(Database=path)
    con.cursor().execute(sql)
    assert held(path) == after
    con.close()


def test_a_query_that_starts_with_with_gives_rows(path):
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("WITH x AS (SELECT a FROM Table3) SELECT count(*) AS n FROM x")
    assert cur.description[0][0] == "n" and cur.fetchall() == [(2,)]
    con.close()


@pytest.mark.parametrize("autocommit", [True, False])
def test_executemany_of_a_statement_that_returns_rows_runs_every_row(path, autocommit):
    con = access.connect(Database=path, Autocommit=autocommit)
    cur = con.cursor()
    cur.executemany("INSERT INTO Table3(b) VALUES(?) RETURNING a, b", [(f"m{i}",) for i in range(10)])
    assert cur.rowcount == 10
    # Every execution's row is kept.
    assert [d[0] for d in cur.description] == ["a", "b"]
    assert cur.fetchall() == [(i, f"m{i - 3}") for i in range(3, 13)]
    # The key of the last row written, as after any insert.
    assert cur.lastrowid == cur.execute("SELECT max(a) FROM Table3").fetchone()[0]
    # Rows that bind as two kinds, then a failing row: none of them lands.
    with pytest.raises(access.OperationalError, match="parameter row 2: "):
        cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?) RETURNING a",
                        [(100, "x"), (101.0, "y"), (100, "dup")])
    con.commit()
    con.close()
    assert held(path) == [(1, "one"), (2, "two")] + [(i, f"m{i - 3}") for i in range(3, 13)]


def test_executemany_of_a_query_is_refused_before_anything_runs(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    for sql in ["SELECT ?", "SELECT a FROM Table3 WHERE a = ?", "VALUES(?)"]:
        with pytest.raises(access.ProgrammingError, match="executemany runs statements that change"):
            cur.executemany(sql, [(1,), (2,)])
    con.close()


def test_insert_returning_gives_the_keys_it_made(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    rows = cur.execute("INSERT INTO Table3(b) VALUES('r1') RETURNING a, b").fetchall()
    assert rows == [(3, "r1")]
    assert cur.lastrowid == 3
    # Several rows, a key given and one made, the columns by * and by alias.
    rows = cur.execute("INSERT INTO Table3(a, b) VALUES(NULL, 'r2'), (40, 'r3'), (NULL, 'r4') "
                       "RETURNING *, a AS id").fetchall()
    assert rows == [(4, "r2", 4), (40, "r3", 40), (41, "r4", 41)]
    assert cur.execute("INSERT INTO Table3(b) SELECT b || 'x' FROM Table3 WHERE a IN (1, 2) "
                       "ORDER BY a RETURNING a, b").fetchall() == [(42, "onex"), (43, "twox")]
    cur.rowtype = "dict"
    assert cur.execute("INSERT INTO Table3(b) VALUES('d') RETURNING a").fetchall() == [{"a": 44}]
    # A GUID key made by the table.
    cur.rowtype = "tuple"
    cur.execute("DELETE FROM Table4")
    made = cur.execute("INSERT INTO Table4(name) VALUES('g') RETURNING data, name").fetchall()
    assert made == cur.execute("SELECT data, name FROM Table4").fetchall()
    assert made[0][0] is not None
    con.close()
    assert held(path)[2:] == [(3, "r1"), (4, "r2"), (40, "r3"), (41, "r4"), (42, "onex"),
                              (43, "twox"), (44, "d")]


# A RETURNING expression over the key the table made reads that key, on
# every row, whether the key was made or given; each column keeps its name.
@pytest.mark.parametrize("sql, rows, names", [
    ("INSERT INTO Table3(b) VALUES('k') RETURNING a + 1", [(4,)], ["a + 1"]),
    ("INSERT INTO Table3(b) VALUES('k'), ('l') RETURNING a * 10 AS ten, b || a, [a] - 3 x",
     [(30, "k3", 0), (40, "l4", 1)], ["ten", "b || a", "x"]),
    ("INSERT INTO Table3(a, b) VALUES(NULL, 'k'), (50, 'l'), (NULL, 'm') RETURNING b, Table3.a + 0.5, a",
     [("k", 3.5, 3), ("l", 50.5, 50), ("m", 51.5, 51)], ["b", "Table3.a + 0.5", "a"]),
    ("INSERT INTO Table3(b) SELECT b || '2' FROM Table3 ORDER BY b RETURNING *, abs(-a), 'a' || 'a'",
     [(3, "one2", 3, "aa"), (4, "two2", 4, "aa")], ["a", "b", "abs(-a)", "'a' || 'a'"]),
    ("INSERT INTO main.Table3(b) VALUES('k') RETURNING a = Table3.a AS same, "
     "(SELECT count(*) FROM Table3 AS o WHERE o.a < Table3.a) AS before",
     [(1, 2)], ["same", "before"]),
    ("WITH x AS (SELECT 1) INSERT INTO Table3(b) VALUES('k') RETURNING a", [(3,)], ["a"]),
    ("WITH x(n) AS (VALUES('c'), ('d')) INSERT INTO Table3(b) SELECT n FROM x RETURNING a, a + 1",
     [(3, 4), (4, 5)], ["a", "a + 1"]),
    ("with recursive \"insert\"(n) as (select 'q' union all select n || 'q' from \"insert\" "
     "where length(n) < 2) /* ) */ insert or abort into Table3(b) select n from \"insert\" returning b, a",
     [("q", 3), ("qq", 4)], ["b", "a"]),
])
def test_insert_returning_computes_over_the_key_it_made(path, sql, rows, names):
    con = access.connect(Database=path)
    cur = con.cursor()
    assert cur.execute(sql).fetchall() == rows
    assert [d[0] for d in cur.description] == names
    con.close()


def test_insert_returning_computes_over_a_guid_key_it_made(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("DELETE FROM Table4")
    made = cur.execute("INSERT INTO Table4(name) VALUES('g'), ('h') "
                       "RETURNING lower(data) AS low, name, length(data)").fetchall()
    stored = cur.execute("SELECT lower(data), name, 38 FROM Table4 ORDER BY name").fetchall()
    assert made == stored and made[0][0] != made[1][0]
    # Run again, the prepared statement draws new keys.
    again = cur.execute("INSERT INTO Table4(name) VALUES('g'), ('h') "
                        "RETURNING lower(data) AS low, name, length(data)").fetchall()
    assert set(again).isdisjoint(made)
    con.close()


# Every statement that inserts reports the AutoNumber of the last row it
# inserted, whatever comes first (a WITH clause, REPLACE, a comment) and
# whether it returns rows; an UPDATE or DELETE led by WITH reports none.
LAST_ROW_IDS = [
    ("INSERT INTO Table3(b) SELECT 'x' UNION ALL SELECT 'y'", True),
    ("WITH n(i) AS (SELECT 1 UNION ALL SELECT 2) INSERT INTO Table3(b) SELECT i FROM n", True),
    ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
     "INSERT INTO Table3(b) SELECT i FROM n", True),
    ("with v(x) as (values('z')) insert into Table3(b) select x from v", True),
    ("WITH v(x) AS (SELECT ')') /* ( */ INSERT INTO Table3(b) SELECT x FROM v", True),
    ("WITH n(i) AS (SELECT 5) INSERT INTO Table3(b) SELECT i FROM n RETURNING a", True),
    ("REPLACE INTO Table3(b) VALUES('r')", True),
    ("/* a comment */ INSERT INTO Table3(b) VALUES('c')", True),
    ("WITH x AS (SELECT 1 AS v) UPDATE Table3 SET b = 'u' WHERE a IN (SELECT v FROM x)", False),
    ("WITH x(v) AS (VALUES(2)) DELETE FROM Table3 WHERE a IN (SELECT v FROM x)", False),
]


@pytest.mark.parametrize("sql,inserts", LAST_ROW_IDS, ids=[s[:40] for s, _ in LAST_ROW_IDS])
def test_lastrowid_of_every_insert_is_its_last_auto_number(path, sql, inserts):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute(sql)
    if cur.description is not None:
        cur.fetchall()
    assert cur.lastrowid == (cur.execute("SELECT max(a) FROM Table3").fetchone()[0] if inserts
                             else None)
    con.close()


@pytest.mark.parametrize("autocommit", [True, False])
def test_executemany_of_a_with_update_or_delete_writes_every_row(path, autocommit):
    con = access.connect(Database=path, Autocommit=autocommit)
    cur = con.cursor()
    cur.executemany("INSERT INTO Table3(a, b) VALUES(?, ?)", [(i, f"r{i}") for i in range(3, 13)])
    cur.executemany("WITH x(v) AS (SELECT 'w') UPDATE Table3 SET b = (SELECT v FROM x) || ? "
                    "WHERE a = ?", [(str(i), i) for i in range(1, 8)] + [("none", 99)])
    assert cur.rowcount == 7
    cur.executemany("WITH x AS (SELECT 1) DELETE FROM 'Table3' WHERE a = ?", [(2,), (9,), (99,)])
    assert cur.rowcount == 2
    # A failing row (a text past the column's length): none of the rows lands.
    with pytest.raises(access.Error, match="parameter row 1: "):
        cur.executemany("WITH x AS (SELECT 1) UPDATE Table3 SET b = ? WHERE a = ?",
                        [("kept?", 3), ("y" * 300, 4), ("z", 5)])
    con.commit()
    con.close()
    assert held(path) == ([(1, "w1")] + [(i, f"w{i}") for i in range(3, 8)] +
                          [(8, "r8")] + [(i, f"r{i}") for i in range(10, 13)])
