"""A whole-table count(*) answers the rows the table holds.

SELECT count(*) FROM a table of the file (and nothing else) is answered
from the table's row count rather than a walk of its rows; the stored count
is trusted only once it matched the rows. Each answer is checked against
the rows the table gives: a file whose stored count is not its rows', writes
inside a transaction and after a rollback, a statement run again after
writes, the name of the result column, and the linked table of another file.
"""
import pathlib

import access
import pytest

from conftest import sample_copy


def rows(cur, table):
    cur.execute(f"SELECT * FROM {table}")
    return len(cur.fetchall())


def count(cur, sql):
    cur.execute(sql)
    (n,), = cur.fetchall()
    return n


def test_a_stored_count_that_is_not_the_rows_is_not_used(samples, tmp_path):
    # The file's definition of Table1 says 3 rows; it holds 4.
    path = sample_copy(samples, "V2010/calcFieldTestV2010.accdb", tmp_path)
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        assert rows(cur, "Table1") == 4
        for _ in range(2):
            assert count(cur, "SELECT count(*) FROM Table1") == 4


@pytest.mark.parametrize("sql, name", [
    ("SELECT count(*) FROM Table1", "count(*)"),
    ("select COUNT( * ) from [Table1];", "COUNT( * )"),
    ("SELECT count(*) AS n FROM Table1", "n"),
    ("SELECT count(*) n FROM main.Table1", "n"),
    ("SELECT count(*) FROM Table1 WHERE 1", "count(*)"),
    ("SELECT count(*) + 0 FROM Table1", "count(*) + 0"),
])
def test_counts_follow_writes_and_rollbacks(db, sql, name):
    con = access.connect(Database=db, Autocommit=False)
    cur = con.cursor()
    before = rows(cur, "Table1")
    assert count(cur, sql) == before
    assert cur.description[0][0] == name
    cur.execute("INSERT INTO Table1 (A, B, I) VALUES ('count1', 'x', 0)")
    cur.execute("INSERT INTO Table1 (A, B, I) VALUES ('count2', 'y', 0)")
    assert count(cur, sql) == before + 2 == rows(cur, "Table1")
    con.rollback()
    assert count(cur, sql) == before == rows(cur, "Table1")
    cur.execute("INSERT INTO Table1 (A, B, I) VALUES ('count3', 'z', 0)")
    con.commit()
    cur.execute("DELETE FROM Table1 WHERE A = 'count3' OR A = (SELECT min(A) FROM Table1)")
    con.commit()
    assert count(cur, sql) == before - 1 == rows(cur, "Table1")
    con.close()
    with access.connect(Database=db, ReadOnly=True) as again:
        assert count(again.cursor(), sql) == before - 1


def stored_row_count(path, table):
    """The row count a Jet4 table's definition page holds (at byte 16)."""
    with access.connect(Database=str(path), ReadOnly=True) as con:
        page = con.cursor().execute("SELECT Id FROM MSysObjects WHERE Name = ?",
                                    (table,)).fetchone()[0] & 0xFFFFFF
    data = pathlib.Path(path).read_bytes()
    return int.from_bytes(data[page * 4096 + 16:page * 4096 + 20], "little")


def test_the_stored_count_follows_statements_that_change_it_and_ones_that_do_not(db):
    # Statements that rewrite rows in place change no count and leave the
    # definition page alone; the ones around them (inserts, a statement
    # that fails half way, deletes, a rolled back transaction) must still
    # reach the page.
    con = access.connect(Database=db, Autocommit=False)
    cur = con.cursor()
    before = rows(cur, "Table1")
    assert stored_row_count(db, "Table1") == before
    cur.executemany("UPDATE Table1 SET D = ? WHERE A = ?", [(7, "a"), (8, "abcdefg")])
    cur.executemany("INSERT INTO Table1 (A, B, D, I) VALUES (?, 'x', ?, 0)",
                    [(f"new{i}", i) for i in range(5)])
    cur.executemany("UPDATE Table1 SET D = ? WHERE A = ?", [(9, "new1"), (10, "a")])
    with pytest.raises(access.Error):
        # The first rows go in, then the statement fails and leaves none.
        cur.executemany("INSERT INTO Table1 (A, B, D, I) VALUES (?, 'x', ?, 0)",
                        [("late", 1), ("later", "not a number")])
    cur.execute("DELETE FROM Table1 WHERE A = 'new3'")
    cur.execute("UPDATE Table1 SET D = 11 WHERE A = 'new4'")
    con.commit()
    assert rows(cur, "Table1") == before + 4
    assert stored_row_count(db, "Table1") == before + 4
    cur.execute("UPDATE Table1 SET D = 12 WHERE A = 'new0'")
    cur.execute("DELETE FROM Table1 WHERE A LIKE 'new%'")
    cur.execute("UPDATE Table1 SET D = 13 WHERE A = 'a'")
    con.rollback()
    cur.execute("UPDATE Table1 SET D = 14 WHERE A = 'new2'")
    con.commit()
    con.close()
    with access.connect(Database=db, ReadOnly=True) as again:
        assert rows(again.cursor(), "Table1") == before + 4
    assert stored_row_count(db, "Table1") == before + 4


def test_a_stored_count_below_the_rows_never_goes_below_zero(samples, tmp_path):
    # Table1's definition says 3 rows and it holds 4: deleting them all
    # must leave a count of 0 on the page, never -1 (which other readers
    # show as a negative row count).
    path = sample_copy(samples, "V2010/calcFieldTestV2010.accdb", tmp_path)
    assert stored_row_count(path, "Table1") == 3
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        assert cur.rowcount == 4
        con.commit()
    assert stored_row_count(path, "Table1") == 0
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        assert count(cur, "SELECT count(*) FROM Table1") == 0
    assert stored_row_count(path, "Table1") == 0


def test_a_stored_count_at_the_top_does_not_wrap(samples, tmp_path):
    # A damaged count at the largest the field holds: an insert keeps it
    # there instead of wrapping to the most negative, and a delete then
    # takes one off.
    path = sample_copy(samples, "V2010/calcFieldTestV2010.accdb", tmp_path)
    with access.connect(Database=str(path), ReadOnly=True) as con:
        page = con.cursor().execute("SELECT Id FROM MSysObjects WHERE Name = 'Table1'").fetchone()[0] & 0xFFFFFF
    data = bytearray(path.read_bytes())
    data[page * 4096 + 16:page * 4096 + 20] = (2**31 - 1).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table1 (ID) VALUES (990)")
        con.commit()
        assert stored_row_count(path, "Table1") == 2**31 - 1
        cur.execute("DELETE FROM Table1 WHERE ID = 990")
        con.commit()
    assert stored_row_count(path, "Table1") == 2**31 - 2


def test_a_count_of_a_linked_table_counts_the_other_files_rows(samples, tmp_path):
    for name in ("linkerTestV2007.accdb", "linkeeTest.accdb"):
        sample_copy(samples, "V2007/" + name, tmp_path)
    with access.connect(Database=str(tmp_path / "linkerTestV2007.accdb"), ReadOnly=True) as con:
        cur = con.cursor()
        cur.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
        tables = [t for (t,) in cur.fetchall()]
        assert tables
        for t in tables:
            quoted = '"' + t.replace('"', '""') + '"'
            try:
                want = rows(cur, quoted)
            except access.OperationalError:
                continue  # a link the sample cannot follow
            assert count(cur, f"SELECT count(*) FROM {quoted}") == want, t
