"""INSERT ... RETURNING through the record set itself (jetdump --sql, which
uses no Python cursor): each returned column of a table holds the value the
row stores (the key an auto-number made, the row id, a value the column took
in a spelling of its own, a calculated value), as a later SELECT of the same
rows prints it, and so does an expression over such a column."""
import pytest

from conftest import mdb_export, require_jetdump, run_tool, sample_copy

CASES = [
    # sample, INSERT ... RETURNING, the SELECT of the same rows
    ("V1997/testV1997.mdb",
     "INSERT INTO Table3 (b) VALUES (2), ('x'), (3) RETURNING a, b, rowid, b || '!'",
     "SELECT a, b, rowid, b || '!' FROM Table3 ORDER BY a"),
    ("V2010/testV2010.accdb",
     "INSERT INTO Table1 (A, C, H, I, G) VALUES ('k1', '7', '1.23456', 'Yes', '2020-01-02') "
     "RETURNING A, C, H, I, G",
     "SELECT A, C, H, I, G FROM Table1 WHERE A = 'k1'"),
    ("V2010/testV2010.accdb",
     "INSERT INTO Table1 (A, D, F, I) VALUES ('k2', '-7', ' 1.5 ', 'No') RETURNING *",
     "SELECT * FROM Table1 WHERE A = 'k2'"),
    # Expressions over columns whose values the table keeps in a form of its
    # own (a Currency is a real, a Byte rounded, a date its text).
    ("V2000/testV2000.mdb",
     "INSERT INTO Table1 (A, C, F, G, H, I) VALUES (12, 7, 10, '2020-01-02', 3, 5) RETURNING F, F * 2, "
     "H, H + 1, G, I, A, A || 'x', C, C / 2, typeof(F), typeof(H), typeof(C), G || '!', -I",
     "SELECT F, F * 2, H, H + 1, G, I, A, A || 'x', C, C / 2, typeof(F), typeof(H), typeof(C), G || '!', -I "
     "FROM Table1 WHERE A = '12'"),
    ("V1997/testV1997.mdb",
     "INSERT INTO Table1 (A, C, D, H) VALUES ('e1', 2.5, '-7', '1.23456'), ('e2', 3.5, 2.5, -2) "
     "RETURNING A, C * 10, D || '', H * 3, typeof(H), quote(C)",
     "SELECT A, C * 10, D || '', H * 3, typeof(H), quote(C) FROM Table1 WHERE A IN ('e1', 'e2') ORDER BY A"),
    # Calculated columns and Decimal digits, which the table works out.
    ("V2010/calcFieldTestV2010.accdb",
     "INSERT INTO Table1 (FirstName, LastName, Salary, Popularity) VALUES ('a', 'b', 3, 1.5) "
     "RETURNING ID, Salary, WeeklySalary, MonthlySalary, DecimalTest, BigNumTest",
     "SELECT ID, Salary, WeeklySalary, MonthlySalary, DecimalTest, BigNumTest FROM Table1 "
     "WHERE ID = (SELECT max(ID) FROM Table1)"),
    # More rows than one fetch reads.
    ("V1997/testV1997.mdb",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
     "INSERT INTO Table3 (b) SELECT i FROM n RETURNING a, b",
     "SELECT a, b FROM Table3 ORDER BY a"),
    # A row the table did not take is no result.
    ("V2010/testV2010.accdb",
     "INSERT OR IGNORE INTO Table1 (A, C) VALUES ('k1', '1'), ('k1', '2'), ('k9', '3') "
     "RETURNING A, C, rowid",
     "SELECT A, C, rowid FROM Table1 WHERE A IN ('k1', 'k9') ORDER BY A"),
    # Rows skipped across the blocks the result is read in, among written
    # rows whose values the table spells its own way.
    ("V2010/testV2010.accdb",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
     "INSERT OR IGNORE INTO Table1 (A, C, I) SELECT 'k' || (i - (i % 3 = 0)), i % 200, "
     "CASE WHEN i % 2 THEN 'Yes' ELSE 'No' END FROM n RETURNING A, C, I, rowid",
     "SELECT A, C, I, rowid FROM Table1 WHERE A LIKE 'k%'"),
]


@pytest.mark.parametrize("relative, insert, select", CASES,
                         ids=["auto-number and row id", "spellings", "star", "expressions", "expressions of several rows",
                              "calculated", "many rows", "or ignore",
                              "or ignore across blocks"])
def test_jetdump_returns_the_stored_row(samples, tmp_path, relative, insert, select):
    jetdump = require_jetdump()
    path = sample_copy(samples, relative, tmp_path)
    returned = run_tool([jetdump, "--sql", path, insert], timeout=60).splitlines()
    stored = run_tool([jetdump, "--sql", path, select], timeout=60).splitlines()
    # In the order of the rows written (an ORDER BY gives the same order).
    assert sorted(returned[1:]) == sorted(stored[1:]) and len(returned) > 1
    if "ORDER BY" in select:
        assert returned[1:] == stored[1:]


def test_jetdump_returns_the_keys_an_auto_number_made(samples, tmp_path):
    jetdump = require_jetdump("mdb-export")
    path = sample_copy(samples, "V1997/testV1997.mdb", tmp_path)
    before = {row[0] for row in mdb_export(str(path), "Table3")}
    out = run_tool([jetdump, "--sql", path,
                    "INSERT INTO Table3 (b) VALUES ('p'), ('q') RETURNING a"], timeout=60)
    keys = out.splitlines()[1:]
    after = {row[0]: row[1] for row in mdb_export(str(path), "Table3")}
    assert len(keys) == 2 and not before & set(keys)
    assert [after[k] for k in keys] == ["p", "q"]

