"""A NaN or a uuid parameter that a writing statement carries into a column
is stored as what it was given, or the statement is refused and changes
nothing: never a NULL for the NaN, never the uuid's text for its bytes.
Over copies of testV2010.accdb (Table1: A text key, F Double, I Yes/No) and
binIdxTestV2010.accdb (Test: ID, Binary columns BinAsc and BinDsc), with
what is stored read back through the module and by mdb-export. Besides the
fixed statements, seeded random statements carry rows of NaN, None, numbers,
uuids, strs and bytes through the engine's sorters, groupings, temporary
tables, subqueries and window functions."""
import datetime
import decimal
import math
import random
import uuid

import pytest

import access
from conftest import mdb_export, sample_copy

NAN = float("nan")
U = uuid.UUID("12345678-9abc-def0-1122-334455667788")
U_TEXT = "{%s}" % str(U).upper()


def double_of(text):
    """What mdb-export shows of a Double as a float (nan kept), None for NULL."""
    return None if text is None else float(text)


def same_double(a, b):
    if a is None or b is None:
        return a is b
    return (math.isnan(a) and math.isnan(b)) or a == b


def run_nan_statement(path, sql, params, wanted):
    """Runs sql over the Table1 of path: refused with DataError it leaves the
    table as it was, also once committed, else F of each row named in wanted holds that value
    (params a list: a batch, each row run in turn)
    (NaN as NaN, None as NULL) and the other rows keep theirs. Answers
    whether the statement was refused."""
    before = {r[0]: double_of(r[5]) for r in mdb_export(path, "Table1")}
    con = access.connect(Database=path)
    cur = con.cursor()
    refused = False
    try:
        if isinstance(params, list):
            cur.executemany(sql, params)
        else:
            cur.execute(sql, params)
        con.commit()
    except access.DataError:
        # Whatever rows the statement wrote before it was refused are undone
        # with it: a commit now writes nothing.
        refused = True
        con.commit()
    con.close()
    after = {r[0]: double_of(r[5]) for r in mdb_export(path, "Table1")}
    want = dict(before) if refused else {**before, **wanted}
    assert sorted(after) == sorted(want), (sql, params, after)
    for key, value in want.items():
        assert same_double(after[key], value), (sql, params, key, after[key], value)
    return refused


# A NaN carried through a join, a window function, a scalar subquery, a
# sort, a grouping, DISTINCT, a WITH clause, UNION ALL, CASE or iif, beside
# NULLs that other rows carry into the same column. (statement, parameters,
# what F of each row written then holds)
NAN_SHAPES = [
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||t.A, s.x, 1 FROM Table1 t JOIN (SELECT ? AS x) s ON 1 "
     "ORDER BY 1", (NAN,), {"xa": NAN, "xabcdefg": NAN}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, lead(x) OVER (ORDER BY A), 1 FROM Table1, "
     "(SELECT ? AS x)", (NAN,), {"xa": NAN, "xabcdefg": None}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, (SELECT ?1 FROM Table1 t WHERE t.A > Table1.A "
     "LIMIT 1), 1 FROM Table1", (NAN,), {"xa": NAN, "xabcdefg": None}),
    ("INSERT INTO Table1(A,F,I) SELECT column1, column2, 1 FROM (VALUES ('x1', ?), ('x2', NULL)) "
     "ORDER BY 1 DESC", (NAN,), {"x1": NAN, "x2": None}),
    ("INSERT INTO Table1(A,F,I) SELECT column1, column2, 1 FROM (VALUES ('x1', ?), ('x2', NULL)) "
     "GROUP BY 1", (NAN,), {"x1": NAN, "x2": None}),
    ("INSERT INTO Table1(A,F,I) SELECT DISTINCT column1, column2, 1 FROM "
     "(VALUES ('x1', ?), ('x2', NULL))", (NAN,), {"x1": NAN, "x2": None}),
    ("INSERT INTO Table1(A,F,I) SELECT column1, column2, 1 FROM (VALUES ('x1', ?), ('x2', ?)) "
     "ORDER BY 1", (NAN, None), {"x1": NAN, "x2": None}),
    ("WITH v(a,x) AS (VALUES ('x1', ?), ('x2', NULL)) INSERT INTO Table1(A,F,I) "
     "SELECT a, x, 1 FROM v ORDER BY a", (NAN,), {"x1": NAN, "x2": None}),
    ("INSERT INTO Table1(A,F,I) SELECT a, x, 1 FROM (SELECT 'x'||A AS a, ? AS x FROM Table1 "
     "UNION ALL SELECT 'q', NULL) ORDER BY 1", (NAN,), {"xa": NAN, "xabcdefg": NAN, "q": None}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, x, 1 FROM Table1, (SELECT ? AS x) GROUP BY A",
     (NAN,), {"xa": NAN, "xabcdefg": NAN}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, (SELECT x FROM (SELECT ? AS x)), 1 FROM Table1",
     (NAN,), {"xa": NAN, "xabcdefg": NAN}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, (SELECT ? WHERE Table1.A='a'), 1 FROM Table1",
     (NAN,), {"xa": NAN, "xabcdefg": None}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, CASE WHEN A='a' THEN x END, 1 FROM Table1, "
     "(SELECT ? AS x)", (NAN,), {"xa": NAN, "xabcdefg": None}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, iif(A='a', x, NULL), 1 FROM Table1, "
     "(SELECT ? AS x)", (NAN,), {"xa": NAN, "xabcdefg": None}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, CASE WHEN A='a' THEN x ELSE y END, 1 FROM Table1, "
     "(SELECT ? AS x, ? AS y)", (NAN, None), {"xa": NAN, "xabcdefg": None}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, lag(x) OVER (ORDER BY A), 1 FROM Table1, "
     "(SELECT ? AS x)", (NAN,), {"xa": None, "xabcdefg": NAN}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, ?1, 1 FROM Table1 UNION ALL "
     "SELECT 'y'||A, NULL, 1 FROM Table1", (NAN,),
     {"xa": NAN, "xabcdefg": NAN, "ya": None, "yabcdefg": None}),
    ("UPDATE Table1 SET F=(SELECT ?)", (NAN,), {"a": NAN, "abcdefg": NAN}),
    ("UPDATE Table1 SET F=(SELECT ? WHERE Table1.A='a')", (NAN,), {"a": NAN, "abcdefg": None}),
    ("UPDATE Table1 SET F=s.x FROM (SELECT ? AS x, 'a' AS k UNION ALL SELECT ?, 'abcdefg') s "
     "WHERE s.k=Table1.A", (NAN, None), {"a": NAN, "abcdefg": None}),
    # A comparison or a logical operation beside the NaN: its result is NULL
    # where an operand is, and stays NULL.
    ("INSERT INTO Table1(A,F,I) VALUES ('x1', ?1, 1), ('x2', ?2 < 5, 1)", (NAN, None),
     {"x1": NAN, "x2": None}),
    ("INSERT INTO Table1(A,F,I) SELECT column1, column2, 1 FROM (VALUES ('x1', ?1), "
     "('x2', 1 < NULL)) ORDER BY 1 DESC", (NAN,), {"x1": NAN, "x2": None}),
    ("INSERT INTO Table1(A,F,I) SELECT column1, column2, 1 FROM (VALUES ('x1', ?1), "
     "('x2', NULL = 5)) ORDER BY 1", (NAN,), {"x1": NAN, "x2": None}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, iif(A='a', n BETWEEN 1 AND 9, x), 1 FROM Table1, "
     "(SELECT ?1 AS x, ?2 AS n) ORDER BY A", (NAN, None), {"xa": None, "xabcdefg": NAN}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, iif(A='a', n AND 1, x), 1 FROM Table1, "
     "(SELECT ?1 AS x, ?2 AS n) ORDER BY A", (NAN, None), {"xa": None, "xabcdefg": NAN}),
    ("INSERT INTO Table1(A,F,I) SELECT 'x'||A, iif(A='a', (n, 1) < (2, 2), x), 1 FROM Table1, "
     "(SELECT ?1 AS x, ?2 AS n) ORDER BY A", (NAN, None), {"xa": None, "xabcdefg": NAN}),
    ("INSERT INTO Table1(A,F,I) SELECT column1, column2, 1 FROM (VALUES ('x1', ?1), "
     "('x2', (SELECT 1 WHERE 0) < 3)) ORDER BY 1", (NAN,), {"x1": NAN, "x2": None}),
    ("UPDATE Table1 SET F=iif(A='a', s.d < 5, s.x) FROM (SELECT ?1 AS x, ?2 AS d) s", (NAN, None),
     {"a": None, "abcdefg": NAN}),
    # EXCEPT tells its rows apart by a temporary index: a NaN there is a
    # NULL, and a row of it beside a row of NULL is dropped.
    ("INSERT INTO Table1(A,F) SELECT 'x', ?1 EXCEPT SELECT 'x', ?2", (NAN, None), {"x": NAN}),
    ("INSERT INTO Table1(A,F) SELECT 'x', NULL EXCEPT SELECT 'x', ?1", (NAN,), {"x": None}),
    ("INSERT INTO Table1(A,F) SELECT * FROM (SELECT 'x', NULL EXCEPT SELECT 'x', ?1)", (NAN,),
     {"x": None}),
    ("INSERT INTO Table1(A,F) VALUES ('x', ?1) EXCEPT VALUES ('x', ?2)", (NAN, None), {"x": NAN}),
    ("INSERT INTO Table1(A,F) SELECT * FROM (SELECT 'x', ?1 UNION ALL SELECT 'x', ?2) "
     "EXCEPT SELECT 'x', NULL", (NAN, None), {"x": NAN}),
    ("INSERT INTO Table1(A,F) SELECT 'xa', NULL EXCEPT SELECT 'xa', ?1 UNION ALL SELECT 'y', 1",
     (NAN,), {"xa": None, "y": 1.0}),
    # A batch: each row of it as given, or the whole batch refused.
    ("INSERT INTO Table1(A,F) SELECT ?1, ?2 EXCEPT SELECT ?1, ?3",
     [("x1", NAN, None), ("x2", NAN, 1.0)], {"x1": NAN, "x2": NAN}),
    # Sorted, the two sides are merged, row compared with row.
    ("INSERT INTO Table1(A,F) SELECT 'x', NULL EXCEPT SELECT 'x', ?1 ORDER BY 1", (NAN,),
     {"x": None}),
    ("UPDATE Table1 SET F=s.v FROM (SELECT 'a' AS k, ?1 AS v EXCEPT SELECT 'a', ?2) s "
     "WHERE Table1.A=s.k", (NAN, None), {"a": NAN}),
    # likely(), unlikely() and likelihood() hand on their argument as it is;
    # under a subquery that scans a table the engine then drops the value's
    # subtype (the NaN's mark) in place.
    ("INSERT INTO Table1(A,F) SELECT * FROM (SELECT 'k0', likely(?1) FROM Table1 WHERE A='a') "
     "ORDER BY 2", (NAN,), {"k0": NAN}),
    ("INSERT INTO Table1(A,F) SELECT * FROM (SELECT 'k0', unlikely(+?1) FROM Table1 "
     "WHERE A='a') ORDER BY 1", (NAN,), {"k0": NAN}),
    ("INSERT INTO Table1(A,F) SELECT * FROM (SELECT 'k0', likelihood(?1, 0.5) FROM Table1 "
     "WHERE A='a')", (NAN,), {"k0": NAN}),
    ("INSERT INTO Table1(A,F) SELECT * FROM (SELECT 'k0', likely(?1 COLLATE BINARY) FROM "
     "Table1 t1, Table1 t2 WHERE t1.A='a' AND t2.A='a')", (NAN,), {"k0": NAN}),
    ("INSERT INTO Table1(A,F) SELECT * FROM (SELECT 'k0', likely(?1) FROM "
     "(SELECT 1 UNION ALL SELECT 2) LIMIT 1)", (NAN,), {"k0": NAN}),
    ("INSERT INTO Table1(A,F) SELECT * FROM (SELECT 'k0', likely(?1) FROM Table1 WHERE A='a') "
     "UNION ALL SELECT 'k1', NULL", (NAN,), {"k0": NAN, "k1": None}),
    ("UPDATE Table1 SET F=(SELECT f FROM (SELECT likely(?1) f FROM Table1 WHERE A='a')) "
     "WHERE A='a'", (NAN,), {"a": NAN}),
]

# Where the NaN is told apart, it is stored: kept apart in registers from a
# NULL, or carried through a sort beside numbers and texts only, which are
# never NULL.
NAN_STORED = [
    ("INSERT INTO Table1(A,F,I) VALUES ('x1', ?, 1), ('x2', NULL, 1)", (NAN,),
     {"x1": NAN, "x2": None}),
    ("INSERT INTO Table1(A,F,I) SELECT column1, column2, 1 FROM (VALUES ('x1', ?), ('x2', 2.5), "
     "('x3', ?)) ORDER BY 1 DESC", (NAN, 1.5), {"x1": NAN, "x2": 2.5, "x3": 1.5}),
    ("UPDATE Table1 SET F = s.x FROM (SELECT ? AS x, 'a' AS k UNION ALL SELECT ?, 'abcdefg') s "
     "WHERE s.k = Table1.A", (NAN, 7), {"a": NAN, "abcdefg": 7.0}),
    # A sorted UNION ALL of many rows: the program's addresses and registers
    # run through the same numbers, and an address is no register read.
    ("INSERT INTO Table1(A,F) " + " UNION ALL ".join("SELECT 'y%d', ?1" % i for i in range(7)) +
     " ORDER BY 1", (NAN,), {"y%d" % i: NAN for i in range(7)}),
    ("INSERT INTO Table1(A,F) SELECT 'y0', NULL UNION ALL " +
     " UNION ALL ".join("SELECT 'y%d', ?1" % i for i in range(1, 7)) + " ORDER BY 1 DESC",
     (NAN,), {"y0": None, **{"y%d" % i: NAN for i in range(1, 7)}}),
]


@pytest.mark.parametrize("sql,params,wanted,stored",
                         [c + (False,) for c in NAN_SHAPES] + [c + (True,) for c in NAN_STORED],
                         ids=[c[0][:70] for c in NAN_SHAPES + NAN_STORED])
def test_a_nan_beside_nulls_is_stored_or_refused(samples, tmp_path, sql, params, wanted, stored):
    path = str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))
    refused = run_nan_statement(path, sql, params, wanted)
    assert not (stored and refused)


# A NaN stored in F of row k, and what F holds after a statement that does
# not set F, or sets it to its own value, or to another row's or to NULL:
# the engine passes an UPDATE ... FROM's rows through a temporary table,
# where every column it does not set is copied too.
STORED_NAN_UPDATES = [
    ("UPDATE Table1 AS t SET E = 7 FROM (SELECT 'k' AS A) s WHERE s.A = t.A", NAN),
    ("UPDATE Table1 AS t SET E = 7 FROM Table1 s WHERE s.A = 'a' AND t.A = 'k'", NAN),
    ("UPDATE Table1 AS t SET E = s.E + 1 FROM (SELECT A, E FROM Table1) s "
     "WHERE s.A = t.A AND t.A = 'k'", NAN),
    ("UPDATE Table1 SET F = F WHERE A = 'k'", NAN),
    ("UPDATE Table1 SET F = F, E = 7 WHERE A = 'k'", NAN),
    ("UPDATE Table1 AS t SET F = t.F FROM (SELECT 'k' AS A) s WHERE s.A = t.A", NAN),
    ("UPDATE Table1 AS t SET F = NULL FROM (SELECT 'k' AS A) s WHERE s.A = t.A", None),
    ("UPDATE Table1 SET F = NULL WHERE A = 'k'", None),
    ("UPDATE Table1 AS t SET F = s.F FROM Table1 s WHERE s.A = 'a' AND t.A = 'k'", 0.0),
]


@pytest.mark.parametrize("sql,wanted", STORED_NAN_UPDATES, ids=[c[0][:70] for c in STORED_NAN_UPDATES])
def test_an_update_keeps_a_stored_nan_it_does_not_set(samples, tmp_path, sql, wanted):
    path = str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    con.cursor().execute("INSERT INTO Table1(A,F,I) VALUES('k',?,1)", (NAN,))
    con.commit()
    con.close()
    assert not run_nan_statement(path, sql, (), {"k": wanted})


# A NaN stored in F of row k, copied by a statement through the engine's
# own records (a copy within one table, a scalar subquery), where it is a
# NULL: the row written holds the NaN in F, or the statement is refused
# with nothing written; into E (Long Integer) or H (Currency), which have
# no NaN, it is refused. Never is a NULL stored for it. (statement, the row
# written, the column the NaN is copied into)
STORED_NAN_COPIES = [
    ("INSERT INTO Table1(A,F,I) SELECT 'x', F, 1 FROM Table1 WHERE A='k'", "x", "F"),
    ("UPDATE Table1 SET F = (SELECT F FROM Table1 WHERE A='k') WHERE A='a'", "a", "F"),
    ("UPDATE Table1 SET E = F WHERE A='k'", "k", "E"),
    ("INSERT INTO Table1(A,H,I) SELECT 'x', F, 1 FROM Table1 WHERE A='k'", "x", "H"),
]


@pytest.mark.parametrize("sql,row,column", STORED_NAN_COPIES,
                         ids=[c[0][:70] for c in STORED_NAN_COPIES])
def test_a_stored_nan_copied_is_stored_or_refused(samples, tmp_path, sql, row, column):
    path = str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    con.cursor().execute("INSERT INTO Table1(A,F,I) VALUES('k',?,1)", (NAN,))
    con.commit()
    before = mdb_export(path, "Table1")
    try:
        con.cursor().execute(sql)
        refused = False
    except access.DataError:
        refused = True
    con.commit()
    con.close()
    after = mdb_export(path, "Table1")
    if refused:
        assert after == before
        return
    assert column == "F", (sql, "a NaN copied into a column without NaN was not refused")
    written = [r for r in after if r[0] == row]
    assert written and math.isnan(double_of(written[0][5])), (sql, written)


# A NaN for E (Long Integer, which has no NaN) beside a NULL for F, carried
# through a sort that reads its columns back into registers the parameter
# was loaded into: refused naming E, and nothing is written.
NAN_FOR_E = [
    "INSERT INTO Table1(A, F, E) SELECT 'x'||A, NULL, ? FROM Table1 ORDER BY 1",
    "INSERT INTO Table1(A, E, F) SELECT 'x'||A, ?, NULL FROM Table1 ORDER BY 1",
]


@pytest.mark.parametrize("sql", NAN_FOR_E)
def test_a_nan_for_a_column_without_nan_is_refused_by_that_column(samples, tmp_path, sql):
    path = str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))
    before = mdb_export(path, "Table1")
    con = access.connect(Database=path)
    with pytest.raises(access.DataError, match='Column "E": NaN is not a value of this column'):
        con.cursor().execute(sql, (NAN,))
    con.commit()
    con.close()
    assert mdb_export(path, "Table1") == before


def read_binary(path, con):
    """The Test rows as the module reads them: {ID: (BinAsc, BinDsc)}."""
    return {r[0]: (r[1], r[2]) for r in
            con.cursor().execute("SELECT ID, BinAsc, BinDsc FROM Test").fetchall()}


def run_uuid_statement(path, sql, params, wanted):
    """Runs sql over the emptied Test of path: refused with DataError, it
    leaves the table as it was, also once committed; else each row named in wanted holds those bytes in BinAsc and
    BinDsc, and no other row is written. Answers whether it was refused."""
    con = access.connect(Database=path)
    cur = con.cursor()
    refused = False
    try:
        cur.execute(sql, params)
        con.commit()
    except access.DataError:
        refused = True
        con.commit()
    rows = read_binary(path, con)
    con.close()
    want = {} if refused else wanted
    assert rows == want, (sql, params, rows, want)
    exported = {int(r[0]): (r[1], r[2]) for r in mdb_export(path, "Test")}
    hexed = {k: tuple(None if v is None else bytes(v).hex().upper() for v in vs)
             for k, vs in want.items()}
    assert exported == hexed, (sql, params)
    return refused


@pytest.fixture
def binary_path(samples, tmp_path):
    path = str(sample_copy(samples, "V2010/binIdxTestV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    con.cursor().execute("DELETE FROM Test")
    con.commit()
    con.close()
    return path


# A uuid carried whole into a Binary column beside a window function, or
# through a sorted subquery beside a computed neighbour. (statement,
# parameters, {ID: (BinAsc, BinDsc)} as they are then stored)
UUID_SHAPES = [
    ("INSERT INTO Test SELECT 100+row_number() OVER (), x, NULL FROM (SELECT ? AS x)", (U,),
     {101: (U.bytes, None)}),
    ("INSERT INTO Test SELECT 100, lag(x) OVER (), x FROM (SELECT ? AS x)", (U,),
     {100: (None, U.bytes)}),
    ("INSERT INTO Test SELECT i,a,b FROM (SELECT 1000 AS i, ? AS a, CAST(? AS BLOB) AS b) "
     "ORDER BY i DESC", (U, None), {1000: (U.bytes, None)}),
    ("INSERT INTO Test SELECT i,a,b FROM (SELECT 1000 AS i, ? AS a, ? || '' AS b) "
     "ORDER BY i DESC", (U, U_TEXT), {1000: (U.bytes, U_TEXT.encode())}),
    ("INSERT INTO Test SELECT i,a,b FROM (SELECT 1000 AS i, ? AS a, (SELECT ?) AS b) "
     "ORDER BY i DESC", (U, b"raw"), {1000: (U.bytes, b"raw")}),
    # A text of the uuid's characters that an aggregate makes: a text, never the uuid.
    ("INSERT INTO Test SELECT 100+ID, x, NULL FROM (SELECT ?1 AS x, 0 AS ID UNION ALL "
     "SELECT max(?2), 1) ORDER BY ID DESC", (U, U_TEXT),
     {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    ("INSERT INTO Test SELECT 100+ID, x, NULL FROM (SELECT ?1 AS x, 0 AS ID UNION ALL "
     "SELECT group_concat(?2), 1 FROM Test WHERE ID=0)", (U, U_TEXT),
     {100: (U.bytes, None), 101: (None, None)}),
    ("INSERT INTO Test SELECT 100+ID, x, NULL FROM (SELECT ?1 AS x, 0 AS ID UNION "
     "SELECT max(?2), 1)", (U, U_TEXT), {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    ("INSERT INTO Test SELECT 100+ID, x, NULL FROM (SELECT ?1 AS x, 0 AS ID UNION ALL "
     "SELECT (SELECT max(?2)), 1) ORDER BY ID DESC", (U, U_TEXT),
     {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    ("WITH c(x,ID) AS MATERIALIZED (SELECT max(?2), 1) INSERT INTO Test SELECT 100+ID, x, NULL "
     "FROM (SELECT ?1 AS x, 0 AS ID UNION ALL SELECT x, ID FROM c)", (U, U_TEXT),
     {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    ("INSERT INTO Test SELECT 100+ID, x, NULL FROM (SELECT ?1 AS x, 0 AS ID UNION ALL "
     "SELECT min('%s'), 1) ORDER BY ID DESC" % U_TEXT, (U,),
     {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    ("INSERT INTO Test SELECT 100+ID, x, NULL FROM (SELECT ?1 AS x, 0 AS ID UNION ALL "
     "SELECT group_concat('%s'), 1) ORDER BY ID DESC" % U_TEXT, (U,),
     {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    ("INSERT INTO Test SELECT 100+k, x, NULL FROM (SELECT ?1 AS x, 0 AS k UNION ALL "
     "SELECT max(?2), 1 FROM (SELECT 1 AS g) GROUP BY g HAVING 1) ORDER BY k DESC", (U, U_TEXT),
     {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    # A uuid and a str of its characters, kept apart in registers: each as given.
    ("INSERT INTO Test VALUES (1, ?, ?), (2, ?, NULL)", (U, U_TEXT, U_TEXT),
     {1: (U.bytes, U_TEXT.encode()), 2: (U_TEXT.encode(), None)}),
]


@pytest.mark.parametrize("sql,params,wanted", UUID_SHAPES, ids=[c[0][:70] for c in UUID_SHAPES])
def test_a_uuid_beside_other_values_is_stored_or_refused(binary_path, sql, params, wanted):
    refused = run_uuid_statement(binary_path, sql, params, wanted)
    if sql.startswith("INSERT INTO Test VALUES"):
        assert not refused


# Rows the engine compares (DISTINCT, EXCEPT) take a uuid as its text: a
# uuid and a str or literal of its characters there are both stored as
# given, or the statement is refused; never is one row taken for the other
# and dropped. (statement, parameters, BinAsc of each row then stored)
UUID_AND_TEXT_COMPARED = [
    ("INSERT INTO Test SELECT DISTINCT * FROM (SELECT 100, ?1, NULL UNION ALL "
     "SELECT 100, ?2, NULL)", (U, U_TEXT), [U.bytes, U_TEXT.encode()]),
    ("INSERT INTO Test SELECT DISTINCT * FROM (VALUES (100, ?2, NULL), (100, ?1, NULL))",
     (U, U_TEXT), [U.bytes, U_TEXT.encode()]),
    ("INSERT INTO Test SELECT DISTINCT 100, v, NULL FROM (SELECT ?1 AS v UNION ALL "
     "SELECT '%s')" % U_TEXT, (U,), [U.bytes, U_TEXT.encode()]),
    ("INSERT INTO Test SELECT 100, ?1, NULL EXCEPT SELECT 100, ?2, NULL", (U, U_TEXT), [U.bytes]),
    ("INSERT INTO Test SELECT 100, ?2, NULL EXCEPT SELECT 100, ?1, NULL", (U, U_TEXT),
     [U_TEXT.encode()]),
    ("INSERT INTO Test SELECT 100, ?1, NULL EXCEPT SELECT 100, '%s', NULL" % U_TEXT, (U,),
     [U.bytes]),
    ("INSERT INTO Test SELECT 100, ?1, NULL INTERSECT SELECT 100, ?2, NULL", (U, U_TEXT), []),
] + [
    # A text a function makes of a part of a value that holds the uuid's
    # characters, in any letter case, may be the uuid's text.
    ("INSERT INTO Test SELECT DISTINCT * FROM (SELECT 100, ?1, NULL UNION ALL "
     "SELECT 100, %s, NULL)" % made, params, [U.bytes, text.encode()])
    for made, params, text in [
        ("substr(?2, 1)", (U, U_TEXT), U_TEXT),
        ("upper(?2)", (U, U_TEXT.lower()), U_TEXT),
        ("trim(?2)", (U, " %s " % U_TEXT), U_TEXT),
        ("upper(substr(?2, 3))", (U, "xx%s" % U_TEXT.lower()), U_TEXT),
        ("substr(?1, 1)", (U,), U_TEXT),
        ("?1 || ''", (U,), U_TEXT),
        ("'' || trim(?2)", (U, U_TEXT), U_TEXT),
        ("CAST(?2 AS TEXT)", (U, U_TEXT.encode()), U_TEXT),
        ("upper(substr('x%s', 2))" % U_TEXT.lower(), (U,), U_TEXT),
    ]
]

# Under a collation that takes texts apart from their letter case, their
# trailing blanks or a uuid's braces as one (NOCASE, RTRIM, UniNoCase,
# GUID), a text of the uuid's characters in such another form is compared
# as the uuid's text too.
LOWER_TEXT = U_TEXT.lower()
PLAIN_TEXT = str(U)
UUID_AND_TEXT_COMPARED += [
    ("INSERT INTO Test SELECT 100, a, NULL FROM (SELECT DISTINCT a COLLATE %s AS a FROM "
     "(SELECT ?1 a UNION ALL SELECT %s))" % (coll, other), params, [U.bytes, text.encode()])
    for coll, other, params, text in [
        ("NOCASE", "?2", (U, LOWER_TEXT), LOWER_TEXT),
        ("RTRIM", "?2", (U, U_TEXT + "  "), U_TEXT + "  "),
        ("RTRIM", "'%s '" % U_TEXT, (U,), U_TEXT + " "),
        ("UniNoCase", "?2", (U, LOWER_TEXT), LOWER_TEXT),
        ("GUID", "?2", (U, LOWER_TEXT), LOWER_TEXT),
        ("GUID", "?2", (U, PLAIN_TEXT), PLAIN_TEXT),
        ("GUID", "'%s'" % PLAIN_TEXT, (U,), PLAIN_TEXT),
    ]
] + [
    ("INSERT INTO Test SELECT 100, a, NULL FROM (SELECT ?1 a UNION ALL SELECT ?2) "
     "GROUP BY a COLLATE NOCASE", (U, LOWER_TEXT), [U.bytes, LOWER_TEXT.encode()]),
    ("INSERT INTO Test SELECT 100, a, NULL FROM (SELECT ?1 COLLATE NOCASE AS a UNION SELECT ?2)",
     (U, LOWER_TEXT), [U.bytes, LOWER_TEXT.encode()]),
    ("INSERT INTO Test SELECT 100, a, NULL FROM (SELECT ?1 a EXCEPT SELECT ?2 COLLATE NOCASE)",
     (U, LOWER_TEXT), [U.bytes]),
]


@pytest.mark.parametrize("sql,params,wanted", UUID_AND_TEXT_COMPARED,
                         ids=[c[0][:70] for c in UUID_AND_TEXT_COMPARED])
def test_a_uuid_and_a_text_of_its_characters_compared_as_rows_are_both_kept_or_refused(
        binary_path, sql, params, wanted):
    con = access.connect(Database=binary_path)
    try:
        con.cursor().execute(sql, params)
    except access.DataError:
        wanted = []
    con.commit()
    con.close()
    stored = sorted(r[1] for r in mdb_export(binary_path, "Test"))
    assert stored == sorted(w.hex().upper() for w in wanted), (sql, stored)


V = uuid.UUID("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee")

# Where the uuid reaches its column only as it was bound, a text of its
# characters read back from the engine's records into the same column is
# told from it, even where another uuid is read back there too.
UUID_STORED = [
    # Rows compared by the binary collation: a text of the uuid's
    # characters in lower case, or without braces, is another text.
    ("INSERT INTO Test SELECT DISTINCT i,a,b FROM (SELECT 100 i, ?1 a, NULL b UNION ALL "
     "SELECT 101, ?2, NULL)", (U, LOWER_TEXT),
     {100: (U.bytes, None), 101: (LOWER_TEXT.encode(), None)}),
    ("INSERT INTO Test SELECT 100+row_number() OVER (), a, NULL FROM (SELECT ?1 a UNION "
     "SELECT ?2)", (U, PLAIN_TEXT), {101: (PLAIN_TEXT.encode(), None), 102: (U.bytes, None)}),
    ("INSERT INTO Test SELECT DISTINCT 100, ?1, ?2 UNION ALL SELECT * FROM (SELECT x, y, z "
     "FROM (SELECT 101 AS x, ?3 AS y, ?4 AS z) ORDER BY x LIMIT 5)", (b"ab", U, V, U_TEXT),
     {100: (b"ab", U.bytes), 101: (V.bytes, U_TEXT.encode())}),
    # A cast to bytes makes no text: beside it the uuid read back is told.
    ("INSERT INTO Test SELECT 100+k, iif(k=0, ?1, CAST(?1 AS BLOB)), NULL FROM "
     "(SELECT 0 AS k UNION ALL SELECT 1)", (U,),
     {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    ("INSERT INTO Test SELECT 100, CAST(x AS BLOB), x FROM (SELECT ? AS x) ORDER BY 1", (U,),
     {100: (U_TEXT.encode(), U.bytes)}),
    # A cast to text makes a text, also where the engine leaves it where the
    # uuid was bound.
    ("INSERT INTO Test SELECT 100, ?1, NULL UNION ALL SELECT 101, CAST(?1 AS TEXT), NULL", (U,),
     {100: (U.bytes, None), 101: (U_TEXT.encode(), None)}),
    ("INSERT INTO Test SELECT 100, x, CAST(x AS TEXT) FROM (SELECT ? AS x)", (U,),
     {100: (U.bytes, U_TEXT.encode())}),
    ("INSERT INTO Test VALUES (100, CAST(? AS VARCHAR(40)), NULL)", (U,),
     {100: (U_TEXT.encode(), None)}),
    # A register the engine loads the uuid into and later reads a sorted
    # column back into holds the uuid only up to that read: the sort hands
    # each column on as it was put in.
    ("INSERT INTO Test(ID, BinAsc) SELECT ID+100, ? FROM (SELECT 0 AS ID UNION ALL SELECT 1) "
     "ORDER BY 1", (U,), {100: (U.bytes, None), 101: (U.bytes, None)}),
    ("INSERT INTO Test SELECT ID+100, ?, NULL FROM (SELECT 0 AS ID UNION ALL SELECT 1) "
     "ORDER BY ID+100 LIMIT 10", (U,), {100: (U.bytes, None), 101: (U.bytes, None)}),
    ("INSERT INTO Test SELECT ID+100, ?, NULL FROM (SELECT 0 AS ID UNION ALL SELECT 1) "
     "UNION ALL SELECT 150, NULL, NULL ORDER BY 1", (U,),
     {100: (U.bytes, None), 101: (U.bytes, None), 150: (None, None)}),
    ("INSERT INTO Test SELECT ID+100, ?, NULL FROM (SELECT 0 AS ID UNION ALL SELECT 1) "
     "UNION ALL SELECT 150, ?, NULL ORDER BY 1", (U, b"ab"),
     {100: (U.bytes, None), 101: (U.bytes, None), 150: (b"ab", None)}),
    ("INSERT INTO Test SELECT 100+ID, lag(x) OVER (ORDER BY ID), NULL FROM "
     "(SELECT 0 AS ID UNION ALL SELECT 1), (SELECT ? AS x)", (U,),
     {100: (None, None), 101: (U.bytes, None)}),
    ("INSERT INTO Test SELECT 100+row_number() OVER (), x, NULL FROM "
     "(SELECT 0 AS ID UNION ALL SELECT 1), (SELECT ? AS x)", (U,),
     {101: (U.bytes, None), 102: (U.bytes, None)}),
    # The greatest of a group of texts a cast made of the uuid is that text.
    ("INSERT INTO Test SELECT 100+g, max(a), b FROM (SELECT 0 g, CAST(?1 AS TEXT) a, ?1 b) "
     "GROUP BY g", (U,), {100: (U_TEXT.encode(), U.bytes)}),
    # A uuid left of a long list: each item is a text compared with it, none
    # of its characters.
    ("INSERT INTO Test SELECT 100, ?1, NULL WHERE ?1 NOT IN (%s)"
     % ",".join("'%d'" % i for i in range(5000)), (U,), {100: (U.bytes, None)}),
    ("INSERT INTO Test SELECT 100, x, NULL FROM (SELECT ?1 AS x) WHERE x NOT IN "
     "(VALUES %s)" % ",".join("(%d)" % i for i in range(2000)), (U,), {100: (U.bytes, None)}),
] + [
    # A sorted CTE read by a scalar subquery keeps each row whole as one
    # field of its sorted index, read back and copied into a table of its
    # own: the uuid is followed through the row inside the row.
    ("WITH c(i,a,b) AS (SELECT i,a,b FROM (SELECT 100 AS i, %s AS a, %s AS b UNION ALL "
     "SELECT 101, %s, %s) ORDER BY i LIMIT 100 OFFSET 0) INSERT INTO Test SELECT s1.i, "
     "(SELECT s2.a FROM c s2 WHERE s2.i=s1.i), s1.b FROM c s1" % made, params, wanted)
    for made, params, wanted in [
        (("?1", "?2", "?3", "NULL"), (U, U_TEXT, "zz"),
         {100: (U.bytes, U_TEXT.encode()), 101: (b"zz", None)}),
        (("?1", "?2", "substr(?3, 1)", "NULL"), (U, U_TEXT, "zz"),
         {100: (U.bytes, U_TEXT.encode()), 101: (b"zz", None)}),
        (("?1", "?1", "?2", "?2"), (U, V), {100: (U.bytes, U.bytes), 101: (V.bytes, V.bytes)}),
        (("CAST(?1 AS TEXT)", "?2", "'x'", "NULL"), (V, None),
         {100: (("{%s}" % str(V).upper()).encode(), None), 101: (b"x", None)}),
    ]
] + [
    # A CTE of the uuid that each of many rows reads in two scalar
    # subqueries: the engine fills it once, in a subroutine every read calls.
    ("WITH c(a) AS (SELECT ?1) INSERT INTO Test " + " UNION ALL ".join(
        "SELECT %d, (SELECT a FROM c), (SELECT a FROM c)" % (1000 + i) for i in range(400)), (U,),
     {1000 + i: (U.bytes, U.bytes) for i in range(400)}),
]


U_TEXT_V = "{%s}" % str(V).upper()

# A text a function makes of a part of a value that cannot hold the uuid's
# characters (a shorter text, another uuid's text) is no text of the uuid:
# rows the engine compares, or a column the uuid reaches through its
# records, keep the two apart. (statement, parameters, {ID: (BinAsc,
# BinDsc)} then stored)
UUID_BESIDE_MADE_TEXTS = [
    ("INSERT INTO Test SELECT DISTINCT i,a,b FROM (SELECT 100 i, ?1 a, NULL b UNION ALL "
     "SELECT 101, %s, NULL)" % made, (U, other), {100: (U.bytes, None), 101: (stored, None)})
    for made, other, stored in [
        ("substr(?2, 1)", "zz", b"zz"),
        ("trim(?2)", U_TEXT_V, U_TEXT_V.encode()),
        ("upper(?2)", U_TEXT_V.lower(), U_TEXT_V.encode()),
        ("?2 || ''", "zz", b"zz"),
        ("CAST(?2 AS TEXT)", "zz", b"zz"),
        ("substr('%s', ?2)" % U_TEXT_V, 1, U_TEXT_V.encode()),
    ]
] + [
    # A text made of what a step hands on (the greatest of a group, nullif)
    # is a text, though the step may hand on the uuid itself.
    ("INSERT INTO Test SELECT 100+k, NULL, upper(a) FROM (SELECT 0 k, max(?1) a)", (U,),
     {100: (None, U_TEXT.encode())}),
    ("INSERT INTO Test SELECT 100+k, NULL, upper(a) FROM (SELECT 0 k, max(x) a FROM "
     "(SELECT ?1 x) GROUP BY 1)", (U,), {100: (None, U_TEXT.encode())}),
    ("INSERT INTO Test SELECT 100+k, NULL, a||'' FROM (SELECT 0 k, nullif(?1,'q') a)", (U,),
     {100: (None, U_TEXT.encode())}),
    # A cast of the uuid to text read back from a sorted CTE beside the
    # uuid's own column.
    ("WITH c(i,a,b) AS (SELECT i,a,b FROM (SELECT 100 AS i, CAST(?1 AS TEXT) AS a, ?1 AS b) "
     "ORDER BY i LIMIT 100 OFFSET 0) INSERT INTO Test SELECT i,a,b FROM c", (V,),
     {100: (U_TEXT_V.encode(), V.bytes)}),
]


@pytest.mark.parametrize("sql,params,wanted", UUID_BESIDE_MADE_TEXTS,
                         ids=[c[0][:90] for c in UUID_BESIDE_MADE_TEXTS])
def test_a_uuid_beside_a_text_made_of_no_uuid_is_stored(binary_path, sql, params, wanted):
    assert not run_uuid_statement(binary_path, sql, params, wanted)


@pytest.mark.parametrize("sql,params,wanted", UUID_STORED, ids=[c[0][:70] for c in UUID_STORED])
def test_a_uuid_told_from_a_text_read_back_beside_it_is_stored(binary_path, sql, params, wanted):
    assert not run_uuid_statement(binary_path, sql, params, wanted)


# A uuid handed on as it is by a step that makes a value (min and max of a
# group, nullif, a window's lag or first_value) or through a materialized
# sorted CTE, into a Binary column: stored as its bytes where that can be
# told, else refused; never its text. (statement, parameters, {ID: (BinAsc,
# BinDsc)} where it is stored)
UUID_HANDED_ON = [
    ("INSERT INTO Test SELECT 100, min(a), NULL FROM (SELECT ?1 a) GROUP BY 1", (U,),
     {100: (U.bytes, None)}),
    ("INSERT INTO Test SELECT 100+g, min(a), max(a) FROM (SELECT 0 g, ?1 a UNION ALL "
     "SELECT 1, ?2) GROUP BY g", (U, V), {100: (U.bytes, U.bytes), 101: (V.bytes, V.bytes)}),
    ("INSERT INTO Test SELECT 100, min(a), NULL FROM (SELECT ?1 a)", (U,), {100: (U.bytes, None)}),
    ("INSERT INTO Test SELECT i, NULL, b FROM (SELECT 100 i, nullif(?1,'q') b) ORDER BY 1", (U,),
     {100: (None, U.bytes)}),
    ("INSERT INTO Test SELECT i, NULL, lag(b,0) OVER (ORDER BY i) FROM "
     "(SELECT 100 i, nullif(?1,'q') b)", (U,), {100: (None, U.bytes)}),
    ("INSERT INTO Test SELECT i, NULL, first_value(b) OVER (ORDER BY i) FROM "
     "(SELECT 100 i, nullif(?1,'q') b)", (U,), {100: (None, U.bytes)}),
    ("INSERT INTO Test SELECT i, NULL, b FROM (SELECT 100 i, nullif(?1,'q') b UNION ALL "
     "SELECT 101, 'x') ORDER BY 1", (U,), {100: (None, U.bytes), 101: (None, b"x")}),
    ("INSERT INTO Test SELECT 100, NULL, nullif(?1,'q')", (U,), {100: (None, U.bytes)}),
    ("WITH c(a) AS MATERIALIZED (SELECT a FROM (SELECT ?1 a) ORDER BY 1) "
     "INSERT INTO Test SELECT 100, a, NULL FROM c", (U,), {100: (U.bytes, None)}),
    ("WITH c(i,a) AS MATERIALIZED (SELECT * FROM (SELECT 100, ?1 UNION ALL SELECT 101, 'x') "
     "ORDER BY 1 LIMIT 5) INSERT INTO Test SELECT i,a,NULL FROM c", (U,),
     {100: (U.bytes, None), 101: (b"x", None)}),
    ("WITH c(i,a) AS (SELECT * FROM (SELECT 100, ?1 UNION ALL SELECT 101, ?1) ORDER BY 1) "
     "INSERT INTO Test SELECT i,a,NULL FROM c", (U,), {100: (U.bytes, None), 101: (U.bytes, None)}),
]


@pytest.mark.parametrize("sql,params,wanted", UUID_HANDED_ON,
                         ids=[c[0][:90] for c in UUID_HANDED_ON])
def test_a_uuid_handed_on_by_a_step_that_makes_a_value_is_stored_or_refused(
        binary_path, sql, params, wanted):
    run_uuid_statement(binary_path, sql, params, wanted)


# A uuid beside the Binary values a row holds already (iif, coalesce): a
# stored Binary value is bytes, never a text of the uuid's characters, so
# the uuid is told apart also where the engine copies the rows on the way.
# (statement, parameters, {ID: BinAsc then stored, or the ID of the row
# whose BinAsc it holds as it was})
UUID_BESIDE_STORED_BYTES = [
    ("UPDATE Test SET BinAsc = iif(ID = 0, ?, BinAsc) WHERE ID < 2", (U,), {0: U.bytes, 1: 1}),
    ("UPDATE Test SET BinAsc = coalesce(?, BinAsc) WHERE ID < 2", (U,), {0: U.bytes, 1: U.bytes}),
    ("INSERT INTO Test SELECT ID + 300, iif(ID = 0, ?, BinAsc), NULL FROM Test WHERE ID < 2 "
     "ORDER BY ID", (U,), {300: U.bytes, 301: 1}),
]


@pytest.mark.parametrize("sql,params,wanted", UUID_BESIDE_STORED_BYTES,
                         ids=[c[0][:70] for c in UUID_BESIDE_STORED_BYTES])
def test_a_uuid_beside_stored_binary_values_is_stored(samples, tmp_path, sql, params, wanted):
    path = str(sample_copy(samples, "V2010/binIdxTestV2010.accdb", tmp_path))
    before = {int(r[0]): (r[1], r[2]) for r in mdb_export(path, "Test")}
    con = access.connect(Database=path)
    con.cursor().execute(sql, params)
    con.commit()
    con.close()
    want = dict(before)
    for key, value in wanted.items():
        asc = before[value][0] if isinstance(value, int) else value.hex().upper()
        want[key] = (asc, before[key][1] if key in before else None)
    assert {int(r[0]): (r[1], r[2]) for r in mdb_export(path, "Test")} == want, sql


# Seeded random statements. Each row of a source carries one value; what the
# target column of each row written must then hold follows from the values
# and the shape alone.

def value_sql(kind, params, given):
    """The SQL of one value of a row, appending its parameter to params; given
    is the value as the column should store it (a NaN, None, a float, bytes)."""
    if kind == "null":
        return "NULL"
    if kind == "literal":
        return "2.5"
    params.append(given)
    return "?"


def nan_source(rng, rows, params):
    """A source of the columns (k, x) over rows [(key, kind, given)], in one of
    the engine's row-making forms."""
    form = rng.choice(["values", "union", "union_table"])
    if form == "values":
        cells = [f"('{k}', {value_sql(kind, params, g)})" for k, kind, g in rows]
        return "SELECT column1 AS k, column2 AS x FROM (VALUES %s)" % ", ".join(cells)
    parts = []
    for k, kind, g in rows:
        x = value_sql(kind, params, g)
        if form == "union_table":
            parts.append(f"SELECT '{k}' AS k, {x} AS x FROM Table1 WHERE A = 'a'")
        else:
            parts.append(f"SELECT '{k}' AS k, {x} AS x")
    return " UNION ALL ".join(parts)


def nan_case(rng):
    """(statement, parameters, {key: what F then holds})."""
    kinds = ["nan", "nan", "none", "null", "number", "literal"]
    keys = rng.sample(["k1", "k2", "k3", "k4"], rng.randint(1, 4))
    rows = []
    for k in keys:
        kind = rng.choice(kinds)
        given = {"nan": NAN, "none": None, "null": None, "number": 1.5, "literal": 2.5}[kind]
        rows.append((k, kind, given))
    params = []
    src = nan_source(rng, rows, params)
    value = dict((k, g) for k, _, g in rows)
    ordered = sorted(value)
    wrap = rng.choice(["plain", "order", "order_desc", "group", "distinct", "with", "case",
                       "scalar", "lead", "lag", "window_beside"])
    x = "x"
    tail = ""
    select = "SELECT"
    if wrap == "order":
        tail = " ORDER BY k"
    elif wrap == "order_desc":
        tail = " ORDER BY k DESC"
    elif wrap == "group":
        tail = " GROUP BY k"
    elif wrap == "distinct":
        select = "SELECT DISTINCT"
    elif wrap == "case":
        chosen = rng.choice(keys)
        x = f"CASE WHEN k = '{chosen}' THEN x END"
        value = {k: (v if k == chosen else None) for k, v in value.items()}
    elif wrap == "scalar":
        x = "(SELECT x)"
    elif wrap == "lead":
        x = "lead(x) OVER (ORDER BY k)"
        value = {k: (value[ordered[i + 1]] if i + 1 < len(ordered) else None)
                 for i, k in enumerate(ordered)}
    elif wrap == "lag":
        x = "lag(x) OVER (ORDER BY k)"
        value = {k: (value[ordered[i - 1]] if i > 0 else None) for i, k in enumerate(ordered)}
    extra = ", row_number() OVER (ORDER BY k) % 2" if wrap == "window_beside" else ", 1"
    if wrap == "with":
        sql = (f"WITH s(k, x) AS ({src}) INSERT INTO Table1(A, F, I) "
               f"SELECT k, x, 1 FROM s ORDER BY k")
    else:
        sql = f"INSERT INTO Table1(A, F, I) {select} k, {x}{extra} FROM ({src}){tail}"
    # A copy of each row as an UPDATE of the rows 'a' and 'abcdefg' instead.
    if rng.random() < 0.3 and wrap in ("plain", "order", "scalar"):
        first = rows[0]
        second = rows[1] if len(rows) > 1 else ("none", "null", None)
        params = []
        pairs = [("a", first), ("abcdefg", second)]
        src = " UNION ALL ".join(f"SELECT '{t}' AS k, {value_sql(r[1], params, r[2])} AS x"
                                 for t, r in pairs)
        if rng.random() < 0.5:
            sql = f"UPDATE Table1 SET F = s.x FROM ({src}) s WHERE s.k = Table1.A"
        else:
            sql = f"UPDATE Table1 SET F = (SELECT x FROM ({src}) WHERE k = Table1.A)"
        value = {"a": first[2], "abcdefg": second[2]}
    return sql, tuple(params), value


@pytest.mark.parametrize("seed", range(4))
def test_random_statements_store_each_nan_as_given_or_are_refused(samples, tmp_path, seed):
    rng = random.Random(seed)
    source = sample_copy(samples, "V2010/testV2010.accdb", tmp_path, name="source.accdb")
    for n in range(30):
        sql, params, wanted = nan_case(rng)
        path = str(tmp_path / f"nan{n}.accdb")
        with open(source, "rb") as f, open(path, "wb") as g:
            g.write(f.read())
        run_nan_statement(path, sql, params, wanted)


def uuid_case(rng):
    """(statement, parameters, {ID: (BinAsc, BinDsc)} as then stored)."""
    kinds = ["uuid", "uuid", "text", "other", "bytes", "null", "none", "computed"]

    def cell(kind, params):
        if kind == "null":
            return "NULL", None
        if kind == "computed":
            params.append(U)
            return "(? || '')", U_TEXT.encode()
        value, stored = {"uuid": (U, U.bytes), "text": (U_TEXT, U_TEXT.encode()),
                         "other": ("other", b"other"), "bytes": (b"raw", b"raw"),
                         "none": (None, None)}[kind]
        params.append(value)
        return "?", stored

    ids = rng.sample([1, 2, 3, 4], rng.randint(1, 4))
    params = []
    rows = []
    stored = {}
    for i in ids:
        a, sa = cell(rng.choice(kinds), params)
        b, sb = cell(rng.choice(kinds), params)
        rows.append((i, a, b))
        stored[i] = (sa, sb)
    form = rng.choice(["values", "union"])
    if form == "values":
        src = "SELECT column1 AS i, column2 AS a, column3 AS b FROM (VALUES %s)" % ", ".join(
            f"({i}, {a}, {b})" for i, a, b in rows)
    else:
        src = " UNION ALL ".join(f"SELECT {i} AS i, {a} AS a, {b} AS b" for i, a, b in rows)
    ordered = sorted(stored)
    wrap = rng.choice(["plain", "order", "group", "distinct", "lag", "row_number", "scalar"])
    a = "a"
    tail = ""
    select = "SELECT"
    if wrap == "order":
        tail = " ORDER BY i DESC"
    elif wrap == "group":
        tail = " GROUP BY i"
    elif wrap == "distinct":
        select = "SELECT DISTINCT"
    elif wrap == "lag":
        a = "lag(a) OVER (ORDER BY i)"
        stored = {i: ((stored[ordered[n - 1]][0] if n > 0 else None), stored[i][1])
                  for n, i in enumerate(ordered)}
    elif wrap == "row_number":
        tail = " ORDER BY i"
        select = "SELECT row_number() OVER (ORDER BY i) * 0 +"
    elif wrap == "scalar":
        a = "(SELECT a)"
    sql = f"INSERT INTO Test(ID, BinAsc, BinDsc) {select} i, {a}, b FROM ({src}){tail}"
    return sql, tuple(params), stored


@pytest.mark.parametrize("seed", range(4))
def test_random_statements_store_each_uuid_as_given_or_are_refused(samples, tmp_path, seed):
    rng = random.Random(seed)
    source = sample_copy(samples, "V2010/binIdxTestV2010.accdb", tmp_path, name="source.accdb")
    con = access.connect(Database=str(source))
    con.cursor().execute("DELETE FROM Test")
    con.commit()
    con.close()
    for n in range(30):
        sql, params, wanted = uuid_case(rng)
        path = str(tmp_path / f"uuid{n}.accdb")
        with open(source, "rb") as f, open(path, "wb") as g:
            g.write(f.read())
        run_uuid_statement(path, sql, params, wanted)


@pytest.mark.parametrize("seed", range(2))
def test_random_statements_refuse_a_nan_for_a_long_integer_column(samples, tmp_path, seed):
    """The same statements writing into E (Long Integer), which has no NaN:
    each that carries a NaN is refused and leaves nothing to commit, however
    the engine copies it on the way."""
    rng = random.Random(seed)
    path = str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall()
    for _ in range(40):
        sql, params, _ = nan_case(rng)
        if not any(isinstance(p, float) and math.isnan(p) for p in params):
            continue
        sql = sql.replace("(A, F, I)", "(A, E, I)").replace("SET F =", "SET E =")
        with pytest.raises(access.DataError) as e:
            cur.execute(sql, params)
        # Named by its column, or, where an expression reads it, by its parameter.
        assert ('Column "E": NaN is not a value of this column' in str(e.value) or
                "the SQL engine takes a NaN as NULL" in str(e.value)), (sql, str(e.value))
        con.commit()
        assert cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall() == before, sql
    con.close()


def test_many_distinct_uuids_in_one_statement_are_each_stored(binary_path):
    """Thousands of distinct uuids sorted on their way into their columns:
    each is stored as its own bytes, in the row it was given for."""
    n = 1500
    # No byte is zero: mdb-export shows a binary value only up to its first.
    uuids = [uuid.UUID(bytes=bytes([i // 255 + 1, i % 255 + 1] + list(range(3, 17))))
             for i in range(n + 1)]
    sql = ("INSERT INTO Test SELECT column1, column2, column3 FROM (VALUES %s) ORDER BY 1 DESC"
           % ",".join("(%d,?,?)" % (100 + i) for i in range(n)))
    params = tuple(v for i in range(n) for v in (uuids[i], uuids[i + 1]))
    wanted = {100 + i: (uuids[i].bytes, uuids[i + 1].bytes) for i in range(n)}
    assert not run_uuid_statement(binary_path, sql, params, wanted)


# A Binary column takes a text or bytes and refuses a number or a date, as
# one row, as several rows of one VALUES, with RETURNING or without it (the
# engine carries the rows of several VALUES with RETURNING through a
# temporary table, where a parameter loses its mark). A refused statement
# adds no row. (value, the bytes stored, or None when refused)
BINARY_ROW_VALUES = [
    (datetime.datetime(2020, 1, 2, 3, 4, 5), None),
    (2 ** 70, None),
    (5, None),
    (decimal.Decimal("1.5"), None),
    ("2020-01-02", b"2020-01-02"),
    ("text", b"text"),
    (b"\x00raw", b"\x00raw"),
    (U, U.bytes),
]
# (statement, the IDs of the rows it adds): rows of VALUES on their own and
# going on as a compound SELECT, whose rows the engine may carry through a
# sorter or a temporary table.
BINARY_ROW_SHAPES = [
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?)", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?) RETURNING BinAsc", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?), (2, ?)", [1, 2]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?), (2, ?) RETURNING BinAsc", [1, 2]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?), (2, ?) RETURNING ID, BinAsc, 'x, y'", [1, 2]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?) UNION ALL VALUES(2, ?)", [1, 2]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?) UNION ALL VALUES(2, ?) RETURNING BinAsc", [1, 2]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?) UNION SELECT 2, ?", [1, 2]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?) union select 2, ? RETURNING BinAsc", [1, 2]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?) EXCEPT SELECT 3, 'x'", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?) INTERSECT SELECT 1, ?", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, ?), (2, ?) UNION ALL SELECT 3, ? ORDER BY 1", [1, 2, 3]),
    # One row whose value a scalar subquery carries through a sorter or a
    # temporary table of its own.
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, (SELECT ? UNION SELECT ? LIMIT 1))", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, (SELECT ? EXCEPT SELECT 'zz'))", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, (SELECT ? INTERSECT SELECT ?))", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, (SELECT x FROM (SELECT ? AS x) ORDER BY 1))", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, coalesce((WITH w(x) AS (SELECT ? UNION SELECT ?) "
     "SELECT x FROM w LIMIT 1), 'n'))", [1]),
    # A subroutine whose returns no call names in the program (a window
    # function's, an ordered compound's) is traced as any other.
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, (SELECT first_value(x) OVER () FROM (SELECT ? AS x)))", [1]),
    ("INSERT INTO Test(ID, BinAsc) VALUES(1, (SELECT ? UNION SELECT ? ORDER BY 1 LIMIT 1))", [1]),
]


@pytest.mark.parametrize("sql,ids", BINARY_ROW_SHAPES, ids=[s[29:] for s, _ in BINARY_ROW_SHAPES])
@pytest.mark.parametrize("value,stored", BINARY_ROW_VALUES, ids=[repr(v)[:30] for v, _ in BINARY_ROW_VALUES])
def test_a_binary_column_takes_a_value_alike_in_one_row_and_several(binary_path, sql, ids, value, stored):
    con = access.connect(Database=binary_path)
    cur = con.cursor()
    params = (value,) * sql.count("?")

    def run():
        cur.execute(sql, params)
        return cur.fetchall() if "RETURNING" in sql else None
    if stored is None:
        with pytest.raises(access.DatabaseError, match='Column "BinAsc": Invalid variant type cast'):
            run()
        assert cur.execute("SELECT count(*) FROM Test").fetchone() == (0,)
    else:
        returned = run()
        rows = cur.execute("SELECT ID, BinAsc FROM Test ORDER BY ID").fetchall()
        assert rows == [(i, stored) for i in ids]
        if "RETURNING BinAsc" in sql:
            assert returned == [(stored,)] * len(ids)
    con.close()


def test_a_binary_column_refuses_a_date_carried_by_a_subquery_in_executemany(binary_path):
    con = access.connect(Database=binary_path)
    cur = con.cursor()
    d = datetime.datetime(2020, 1, 2, 3, 4, 5)
    with pytest.raises(access.DatabaseError, match='Column "BinAsc": Invalid variant type cast'):
        cur.executemany("INSERT INTO Test(ID, BinAsc) VALUES(?, (SELECT ? UNION SELECT 'x' LIMIT 1))",
                        [(1, "a"), (2, d)])
    con.rollback()
    assert cur.execute("SELECT count(*) FROM Test").fetchone() == (0,)
    con.close()


# Two Binary columns of one row, given a text and a number or date whose
# text spells the same characters: each column takes the value given for it.
# (parameters for BinAsc and BinDsc, the row then stored or the column refused)
BINARY_BESIDE_SAME_TEXT = [
    (("2020-01-02 03:04:05", datetime.datetime(2020, 1, 2, 3, 4, 5)), "BinDsc"),
    ((datetime.datetime(2020, 1, 2, 3, 4, 5), "2020-01-02 03:04:05"), "BinAsc"),
    (("7", 7), "BinDsc"),
    (("7", 7.0), "BinDsc"),
    (("7", "7"), (b"7", b"7")),
    ((b"7", "7"), (b"7", b"7")),
]


@pytest.mark.parametrize("more", ["", " UNION ALL VALUES(100, 'x', 'y')"], ids=["one row", "compound"])
@pytest.mark.parametrize("params,wanted", BINARY_BESIDE_SAME_TEXT, ids=[repr(p)[:40] for p, _ in BINARY_BESIDE_SAME_TEXT])
def test_a_binary_column_beside_a_text_of_the_same_characters(binary_path, more, params, wanted):
    con = access.connect(Database=binary_path)
    cur = con.cursor()
    sql = "INSERT INTO Test(ID, BinAsc, BinDsc) VALUES(1, ?, ?)" + more
    if isinstance(wanted, str):
        with pytest.raises(access.DatabaseError, match='Column "%s": Invalid variant type cast' % wanted):
            cur.execute(sql, params)
        assert cur.execute("SELECT count(*) FROM Test").fetchone() == (0,)
    else:
        cur.execute(sql, params)
        rows = cur.execute("SELECT BinAsc, BinDsc FROM Test ORDER BY ID").fetchall()
        assert rows == [wanted] + ([(b"x", b"y")] if more else [])
    con.close()
