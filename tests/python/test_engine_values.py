"""Values that reach a result by roads beside the Access tables' own columns
keep what the engine holds, as Python's sqlite3 gives them:

- a table of an SQLite file attached to the connection: its declared types
  are only affinities, which bound neither the kind nor the length of a
  value, so each value reads by its storage class (a type cast still reads a
  column as the type it names, and a value the cast cannot take raises an
  error naming the column);
- a column of a compound SELECT whose SELECTs do not all declare the same
  type reads each value by its storage class, also where a statement reads
  it through a bracketed SELECT or a WITH clause; where they do, it reads as
  that type.

The attached files are made by sqlite3 itself; the compound SELECTs run
over every Access column type the sample files hold, against sqlite3 over a
copy of the same values (each copied as the engine's own literal of it,
under the same declared types).
"""
import contextlib
import datetime
import itertools
import sqlite3

import pytest

import access
from conftest import sample_copy


def typed(rows):
    """Rows as (type, value) pairs; the module's binary object is bytes."""
    def one(v):
        if isinstance(v, access.binary):
            v = v.value
        return (type(v).__name__, v)
    return [tuple(one(v) for v in r) for r in rows]


def multiset(rows):
    return sorted(typed(rows), key=repr)


def quote(name):
    return '"' + name.replace('"', '""') + '"'


# --- attached SQLite tables --------------------------------------------------

DECLARED = ["VARBINARY(4)", "NVARCHAR(2)", "VARCHAR(3)", "CHAR(2)", "TEXT", "CLOB", "BLOB",
            "VARBYTES(2)", "BYTES(2)", "WCHAR(1)", "DATETIME", "DATE", "TIME", "TIMESTAMP",
            "TIMESTAMPOFFSET", "POINT", '"FLOATING POINT"', "INTERVAL", "INTEGER", "INT",
            "SMALLINT", "TINYINT", "BIGINT", "BYTE", "WORD", "REAL", "FLOAT", "DOUBLE",
            "EXTENDED", "NUMERIC", "NUMERIC(10, 2)", "DECIMAL(5, 1)", "BCD", "FMTBCD", "MONEY",
            "CURRENCY", "BOOLEAN", "GUID", "xyz", ""]

STORED = [0, 7, -1, 2**31, 2**40, -2**63, 2**63 - 1, 1.5, -1110.554, 1e300, 3.0, "x", "ééééé",
          "", "12", "2020-02-30", "2020-13-45", "2020-01-02 03:04:05", "03:04:05",
          "{6AF51F9C-6E2A-4B36-AE52-0DCE5C7C0D43}", b"12345678", b"", b"\xff\x00", None]


@pytest.fixture
def attached(samples, tmp_path):
    """A connection with aux.db attached: table t has one column per declared
    type (c0, c1, ...) and one row per stored value, the value put into every
    column; sqlite3's reading of the same file is returned beside it."""
    aux = tmp_path / "aux.db"
    peer = sqlite3.connect(aux)
    cols = [f"c{i} {d}" for i, d in enumerate(DECLARED)]
    peer.execute(f"CREATE TABLE t (k INTEGER PRIMARY KEY, {', '.join(cols)})")
    peer.executemany(f"INSERT INTO t VALUES ({', '.join('?' * (len(DECLARED) + 1))})",
                     [(k,) + (v,) * len(DECLARED) for k, v in enumerate(STORED)])
    peer.commit()
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    cur.execute(f"ATTACH '{aux}' AS aux")
    yield cur, peer
    con.close()
    peer.close()


def test_attached_columns_read_what_they_hold(attached):
    cur, peer = attached
    for i, declared in enumerate(DECLARED):
        sql = f"SELECT k, c{i} FROM aux.t ORDER BY k"
        got = typed(cur.execute(sql).fetchall())
        want = typed(peer.execute(sql.replace("aux.", "")).fetchall())
        assert got == want, f"declared {declared}: " + str(
            [(g, w) for g, w in zip(got, want) if g != w][:4])
    # The whole table at once, and through a view-like subquery.
    assert typed(cur.execute("SELECT * FROM aux.t ORDER BY k").fetchall()) == \
        typed(peer.execute("SELECT * FROM t ORDER BY k").fetchall())
    sql = "SELECT * FROM (SELECT c3, c10, c18 FROM aux.t) ORDER BY 1, 2, 3"
    assert typed(cur.execute(sql).fetchall()) == typed(peer.execute(sql.replace("aux.", "")).fetchall())


def test_attached_columns_keep_their_declared_type_code(attached):
    cur, _ = attached
    cur.execute("SELECT c10, c18, c0 FROM aux.t")
    datetime_code, integer_code, _ = (d[1] for d in cur.description)
    assert datetime_code == access.DATETIME
    assert integer_code == access.NUMBER


@pytest.mark.parametrize("declared,target,good,bad,message", [
    ("DATETIME", datetime.datetime, "2020-01-02 03:04:05", "2020-02-30", "not a valid date and time"),
    ("DATETIME", datetime.datetime, "2020-01-02 03:04:05", "", "not a valid date and time"),
    ("DATETIME", datetime.datetime, "2020-01-02 03:04:05", "zz", "not a valid date and time"),
    ("DATE", datetime.datetime, "2020-01-02", "2020-13-45", "not a valid date"),
    ("INTEGER", int, 2**40, 1.5, "not an integer"),
    ("INTEGER", int, -7, "x", "not an integer"),
    ("REAL", float, 2.5, "x", "not a number"),
])
def test_a_cast_value_it_cannot_take_raises_naming_the_column(samples, tmp_path, declared, target,
                                                              good, bad, message):
    with cast_column(samples, tmp_path, declared, target, [(1, good), (2, bad)]) as cur:
        (value,), = cur.execute("SELECT col FROM aux.t WHERE k = 1").fetchall()
        assert type(value) is target
        with pytest.raises(access.Error) as e:
            cur.execute("SELECT col FROM aux.t ORDER BY k").fetchall()
        assert "col" in str(e.value) and message in str(e.value), str(e.value)


@pytest.mark.parametrize("declared,target,stored", [
    ("VARCHAR(3)", str, "abcdefghijklmnop"),
    ("NVARCHAR(2)", str, "ééééé"),
    ("VARBYTES(2)", bytes, b"12345678"),
])
def test_a_cast_without_a_length_reads_attached_values_whole(samples, tmp_path, declared,
                                                             target, stored):
    with cast_column(samples, tmp_path, declared, target, [(1, stored)]) as cur:
        assert typed(cur.execute("SELECT col FROM aux.t").fetchall()) == typed([(stored,)])


@contextlib.contextmanager
def cast_column(samples, tmp_path, declared, target, rows):
    """A cursor with aux.t (k INTEGER, col declared) attached, holding rows,
    and col cast to target."""
    aux = tmp_path / "cast.db"
    peer = sqlite3.connect(aux)
    peer.execute(f"CREATE TABLE t (k INTEGER, col {declared})")
    peer.executemany("INSERT INTO t VALUES (?, ?)", rows)
    peer.commit()
    peer.close()
    with access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))) as c:
        cur = c.cursor()
        cur.execute(f"ATTACH '{aux}' AS aux")
        cur.addtypecast("col", target)
        yield cur


# --- compound SELECTs over the Access column types ---------------------------

# One column of each Access type with values, by sample file. Replication ID
# columns of the samples are empty: a copy gets two rows.
COLUMNS = {
    "V2010/testV2010.accdb": [("Table1", "A"), ("Table1", "C"), ("Table1", "D"), ("Table1", "E"),
                              ("Table1", "F"), ("Table1", "G"), ("Table1", "H"), ("Table1", "I"),
                              ("Table4", "data")],
    "V2010/calcFieldTestV2010.accdb": [("Table1", "ID"), ("Table1", "FirstName"),
                                       ("Table1", "AllNames"), ("Table1", "Salary"),
                                       ("Table1", "IsRich"), ("Table1", "WeeklySalary"),
                                       ("Table1", "Popularity")],
    "V2010/test2V2010.accdb": [("MSP_PROJECTS", "PROJ_ID"), ("MSP_PROJECTS", "PROJ_NAME"),
                               ("MSP_PROJECTS", "PROJ_INFO_CURRENT_DATE"),
                               ("MSP_PROJECTS", "RESERVED_BINARY_DATA")],
    "V2010/binIdxTestV2010.accdb": [("Test", "ID"), ("Test", "BinAsc")],
    "V2019/extDateTestV2019.accdb": [("Table1", "ID"), ("Table1", "Field1"), ("Table1", "DateExt"),
                                     ("Table1", "DateNormal")],
}
LITERALS = ["'abc'", "-1110.554", "7", "1099511627776", "x'00ff'", "NULL", "'2020-02-30'", "''"]


def copy_of_columns(cur, columns, declared):
    """sqlite3 tables of the same names holding the same values, each value
    copied as the engine's literal of it. The rows go into columns without a
    type, which keep each value's storage class as the engine gives it; the
    columns then declare the Access tables' types (written into the schema),
    which give a compound read through a subquery its affinity there as in
    the module."""
    peer = sqlite3.connect(":memory:")
    for table in sorted({t for t, _ in columns}):
        names = [c for t, c in columns if t == table]
        peer.execute(f"CREATE TABLE {quote(table)} ({', '.join(quote(c) for c in names)})")
        cur.execute(f"SELECT {', '.join('quote(' + quote(c) + ')' for c in names)} "
                    f"FROM {quote(table)}")
        for row in cur.fetchall():
            peer.execute(f"INSERT INTO {quote(table)} VALUES ({', '.join(row)})")
        typed_sql = (f"CREATE TABLE {quote(table)} ("
                     + ", ".join(f"{quote(c)} {declared[(table, c)]}" for c in names) + ")")
        version = peer.execute("PRAGMA schema_version").fetchone()[0]
        peer.execute("PRAGMA writable_schema = ON")
        peer.execute("UPDATE sqlite_master SET sql = ? WHERE type = 'table' AND name = ?",
                     (typed_sql, table))
        peer.execute(f"PRAGMA schema_version = {version + 1}")
        peer.execute("PRAGMA writable_schema = OFF")
    return peer


@pytest.mark.parametrize("rel", sorted(COLUMNS))
def test_compound_columns_of_mixed_types_keep_the_engines_values(samples, tmp_path, rel):
    path = sample_copy(samples, rel, tmp_path)
    columns = COLUMNS[rel]
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        if rel == "V2010/testV2010.accdb":
            cur.execute("INSERT INTO Table4 (name, data) VALUES "
                        "('a', '{6AF51F9C-6E2A-4B36-AE52-0DCE5C7C0D43}'), ('b', NULL)")
            con.commit()
        cur.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table'")
        declared = {}
        for table, _ in columns:
            for row in cur.execute(f"PRAGMA table_info({quote(table)})").fetchall():
                declared[(table, row[1])] = row[2]
        peer = copy_of_columns(cur, columns, declared)
        queries = []
        for (ta, ca), (tb, cb) in itertools.permutations(columns, 2):
            if declared[(ta, ca)] != declared[(tb, cb)]:
                union = f"SELECT {quote(ca)} AS x FROM {quote(ta)} UNION ALL " \
                        f"SELECT {quote(cb)} FROM {quote(tb)}"
                # The compound itself, and read through a bracketed SELECT
                # and a WITH clause (where its column declares the type of
                # its last SELECT).
                queries += [union, f"SELECT x FROM ({union})",
                            f"WITH w AS ({union}) SELECT * FROM w WHERE x IS NOT NULL"]
        for (t, c), lit in itertools.product(columns, LITERALS):
            queries.append(f"SELECT {quote(c)} FROM {quote(t)} UNION ALL SELECT {lit}")
            queries.append(f"SELECT {lit} UNION ALL SELECT {quote(c)} FROM {quote(t)}")
        (ta, ca), (tb, cb) = columns[0], columns[-1]
        queries += [
            f"SELECT {quote(ca)}, {quote(cb)} FROM {quote(ta)} UNION "
            f"SELECT {quote(cb)}, {quote(ca)} FROM {quote(tb)} ORDER BY 1",
            f"SELECT {quote(ca)} FROM {quote(ta)} EXCEPT SELECT 'abc' ORDER BY 1 LIMIT 5",
            f"WITH w AS (SELECT 1 AS x) SELECT {quote(ca)} FROM {quote(ta)} "
            f"UNION ALL SELECT x FROM w UNION ALL SELECT {quote(cb)} FROM {quote(tb)}",
        ]
        problems = []
        for sql in queries:
            try:
                got = multiset(cur.execute(sql).fetchall())
            except access.Error as e:
                got = f"error: {e}"
            want = multiset(peer.execute(sql).fetchall())
            if got != want:
                problems.append(f"{sql}\n  module:  {got[:4]}\n  sqlite3: {want[:4]}")
        assert not problems, f"{len(problems)} of {len(queries)} differ\n" + "\n".join(problems[:6])


@pytest.mark.parametrize("sql,want", [
    # Every SELECT declares the same type: the column reads as that type.
    ("SELECT G FROM Table1 UNION ALL SELECT G FROM Table1 ORDER BY 1",
     [datetime.datetime(1974, 9, 21)] * 2 + [datetime.datetime(1981, 12, 12)] * 2),
    ("SELECT I FROM Table1 UNION SELECT I FROM Table1 ORDER BY 1", [False, True]),
    ("SELECT I FROM Table1 INTERSECT SELECT I FROM Table1 WHERE I", [True]),
    ("SELECT A FROM Table1 EXCEPT SELECT A FROM Table1 WHERE C = 0", ["abcdefg"]),
])
def test_compound_columns_of_one_type_read_as_that_type(samples, sql, want):
    path = samples / "V2010/testV2010.accdb"
    with access.connect(Database=str(path), ReadOnly=True) as con:
        got = [r[0] for r in con.cursor().execute(sql).fetchall()]
    assert got == want and [type(v) for v in got] == [type(v) for v in want]
