"""SQL texts through the module give what Python's sqlite3 gives for the same
text: values of expressions keep the type the engine holds them in, a text
holds one statement, statements that would change the schema or reach past
the module (DDL anywhere in a text, fts3_tokenizer with a pointer, VACUUM,
PRAGMAs that write the schema or change the whole process) are refused,
ATTACH ... KEY encrypts, and tables and columns named like SQL keywords or
like the engine's own tables, or files with any name, work. Seeded random expressions (SQLSTMT_SEED, SQLSTMT_COUNT override the
fixed start and the count) run through both and must give the same values
of the same types.

Tables and columns with keyword names: a copy of testV2003.mdb whose catalog
rows are renamed through `jetdump --update` (which keeps the catalog's
indexes) and whose column names are rewritten in place (same length);
`jetdump --check-indexes` and mdb-tables confirm the copy."""
import csv
import datetime
import decimal
import io
import os
import random
import sqlite3
import subprocess

import pytest

import access
from conftest import require_jetdump, sample_copy
from test_jet_write import mdb_rows

SAMPLE = "V2003/testV2003.mdb"


@pytest.fixture
def db(samples, tmp_path):
    return str(sample_copy(samples, SAMPLE, tmp_path))


@pytest.fixture
def cur(db):
    c = access.connect(Database=db)
    yield c.cursor()
    c.close()


def typed(rows):
    return [tuple((type(v).__name__, v) for v in r) for r in rows]


# --- values keep their own type ---------------------------------------------

EXPRESSIONS = [
    "SELECT 5 UNION ALL SELECT 2.5",
    "SELECT 5 UNION ALL SELECT 'abc'",
    "SELECT 2.5 UNION ALL SELECT 7",
    "SELECT NULL UNION ALL SELECT 3 UNION ALL SELECT x'01ff' UNION ALL SELECT 'z'",
    "SELECT NULL UNION ALL SELECT x'00'",
    "SELECT ''",
    "SELECT x''",
    "SELECT 9223372036854775807, -9223372036854775808, 1e300, -0.5",
    "SELECT CASE WHEN v < 2 THEN v ELSE 'many' END FROM (SELECT 1 AS v UNION ALL SELECT 3)",
    "SELECT CASE WHEN v < 2 THEN 'one' ELSE v * 1.5 END FROM (SELECT 1 AS v UNION ALL SELECT 3)",
    "SELECT 'é€' || 1, length('日本'), typeof(1.0), 10 / 4, 10 / 4.0",
    "VALUES (1, 'a'), (2.5, NULL), (NULL, x'41')",
    "SELECT coalesce(NULL, 4), nullif(1, 1), max(1, 2.0), min('b', 'a')",
]


@pytest.mark.parametrize("sql", EXPRESSIONS)
def test_expression_values_keep_their_type(cur, sql):
    peer = sqlite3.connect(":memory:").execute(sql).fetchall()
    cur.execute(sql)
    assert typed(cur.fetchall()) == typed(peer)


SEED = int(os.environ.get("SQLSTMT_SEED", "20261212"))
COUNT = int(os.environ.get("SQLSTMT_COUNT", "300"))


def random_value(rng, depth=0):
    """An SQL expression whose value may be of any storage class."""
    kind = rng.randrange(12 if depth < 2 else 6)
    if kind == 0:
        return str(rng.choice([0, 1, -1, 7, 2**31, -2**31 - 1, 2**62, rng.randint(-10**6, 10**6)]))
    if kind == 1:
        return repr(rng.choice([0.5, -2.25, 1e300, 3.0, 1 / 3, rng.uniform(-1e6, 1e6)]))
    if kind == 2:
        return "'" + rng.choice(["", "a", "é€", "x''y", "12", "3.5", " "]) + "'"
    if kind == 3:
        digits = 2 * rng.randrange(4)
        return "x'" + "".join(rng.choice("0123456789abcdef") for _ in range(digits)) + "'"
    if kind == 4:
        return "NULL"
    if kind == 5:
        kind = rng.choice(["INTEGER", "REAL", "TEXT", "BLOB", "NUMERIC"])
        return f"CAST({random_value(rng, depth + 1)} AS {kind})"
    a, b = random_value(rng, depth + 1), random_value(rng, depth + 1)
    if kind == 6:
        return f"({a} {rng.choice(['+', '-', '*', '/', '%', '||', '<', '=', 'IS', '<>'])} {b})"
    if kind == 7:
        return f"CASE WHEN {a} THEN {b} ELSE {random_value(rng, depth + 1)} END"
    if kind == 8:
        return f"coalesce({a}, {b})"
    if kind == 9:
        return f"nullif({a}, {b})"
    if kind == 10:
        return f"{rng.choice(['length', 'upper', 'lower', 'typeof'])}({a})"
    return f"substr({a}, {rng.randint(-2, 3)})"


def random_query(rng):
    width = rng.randint(1, 3)
    rows = [", ".join(random_value(rng) for _ in range(width)) for _ in range(rng.randint(1, 4))]
    if rng.random() < 0.5:
        return "VALUES " + ", ".join(f"({r})" for r in rows)
    return " UNION ALL ".join(f"SELECT {r}" for r in rows)


def test_random_expressions_give_what_sqlite3_gives(cur):
    rng = random.Random(SEED)
    peer = sqlite3.connect(":memory:")
    differences = []
    for _ in range(COUNT):
        sql = random_query(rng)
        try:
            want = ("rows", typed(peer.execute(sql).fetchall()))
        except (sqlite3.Error, UnicodeDecodeError) as e:  # text that is no UTF-8
            want = ("error", str(e))
        try:
            cur.execute(sql)
            got = ("rows", typed(cur.fetchall()))
        except (access.Error, UnicodeDecodeError) as e:
            got = ("error", str(e))
        if want[0] == "error":
            # The same failure: both refuse the text.
            if got[0] != "error":
                differences.append((sql, want, got))
        elif got != want:
            differences.append((sql, want, got))
    assert differences == [], \
        f"{len(differences)} of {COUNT} differ (seed {SEED}): {differences[:3]}"


def test_expressions_over_table_values_keep_their_type(cur):
    # A CASE over a table's columns gives a number in one row and text in
    # the other; the declared columns themselves keep their own types.
    cur.execute("SELECT CASE WHEN C = 2 THEN E ELSE A END, C + 0.5, A || '' FROM Table1 ORDER BY A")
    assert typed(cur.fetchall()) == [
        (("str", "a"), ("float", 0.5), ("str", "a")),
        (("int", 333333333), ("float", 2.5), ("str", "abcdefg"))]


def test_row_id_is_the_engines_64_bit_integer(cur):
    cur.execute("SELECT rowid, A FROM Table1 ORDER BY A")
    rows = cur.fetchall()
    assert [a for _, a in rows] == ["a", "abcdefg"]
    ids = [r for r, _ in rows]
    assert all(isinstance(i, int) and i > 2**32 for i in ids)
    cur.execute("SELECT A FROM Table1 WHERE rowid = :r", {"r": ids[1]})
    assert cur.fetchall() == [("abcdefg",)]


# --- decimals and dates read back exactly -----------------------------------

@pytest.mark.parametrize("value", ["-123456789012345678", "999999999999999999",
                                   "123456789012345678", "-1", "0"])
def test_decimal_18_0_reads_back_exactly(samples, tmp_path, value):
    path = sample_copy(samples, "V2003/fixedNumericTestV2003.mdb", tmp_path)
    c = access.connect(Database=str(path))
    cur = c.cursor()
    cur.execute(f"INSERT INTO test (col1, col2) VALUES ('k', {value})")
    c.commit()
    cur.execute("SELECT col2 FROM test WHERE col1 = 'k'")
    got = cur.fetchall()
    assert got == [(decimal.Decimal(value),)] and type(got[0][0]) is decimal.Decimal
    # The engine compares the column as a number.
    cur.execute("SELECT col1 FROM test WHERE col2 < :v + 1 AND col2 > :v - 1 ORDER BY col1",
                {"v": int(value)})
    assert ("k",) in cur.fetchall()
    c.close()
    exported = [r for r in mdb_rows(path, "test") if r[0] == "k"]
    assert exported[0][1] == value


# A compound select's column declares the first SELECT's type, yet another
# SELECT may give it any value: where one declares no number there (a text
# column, a literal), a decimal column reads each value as the engine holds it
# (sqlite3 over the same rows, the decimals stored as numbers). Decimals
# united with decimals, a compound only inside brackets, or a keyword inside a
# comment, a string or a quoted name leave the decimal a Decimal.
@pytest.mark.parametrize("sql,decimals", [
    ("SELECT col2 FROM test UNION SELECT 'abc'", False),
    ("SELECT col2 FROM test UNION SELECT col1 FROM test", False),
    ("SELECT 'abc' UNION SELECT col2 FROM test", False),
    ("SELECT col2 FROM test UNION ALL SELECT 2.5", False),
    ("SELECT col2, col1 FROM test INTERSECT SELECT 1, 'some data'", False),
    ("SELECT col2 FROM test EXCEPT SELECT 'abc'", False),
    ("SELECT col2 FROM test UNION ALL SELECT col3 FROM test ORDER BY 1", True),
    ("SELECT col2, col5 FROM test UNION SELECT col6, col7 FROM test", True),
    ("SELECT col2 FROM test /* UNION */ WHERE col1 <> 'x UNION y'", True),
    ('SELECT col2 AS "union" FROM test', True),
    ("SELECT col2 FROM test WHERE col2 IN (SELECT 1 UNION SELECT 'abc')", True),
])
def test_decimal_column_of_a_compound_select(samples, sql, decimals):
    path = samples / "V2000/fixedNumericTestV2000.mdb"
    columns = ["col1"] + [f"col{i}" for i in range(2, 8)]
    with access.connect(Database=str(path), ReadOnly=True) as c:
        cur = c.cursor()
        cur.execute(f"SELECT {', '.join(columns)} FROM test")
        rows = cur.fetchall()
        cur.execute(sql)
        got = cur.fetchall()
    ref = sqlite3.connect(":memory:")
    ref.execute("CREATE TABLE test (col1 TEXT, " + ", ".join(f"{c} NUMERIC" for c in columns[1:]) + ")")
    ref.executemany(f"INSERT INTO test VALUES ({', '.join('?' * len(columns))})",
                    [(r[0],) + tuple(str(v) for v in r[1:]) for r in rows])
    want = ref.execute(sql).fetchall()
    if decimals:
        assert all(type(v) is decimal.Decimal for r in got for v in r)
        got = [tuple(int(v) for v in r) for r in got]
    typed = lambda rs: sorted(repr(tuple((type(v).__name__, v) for v in r)) for r in rs)
    assert typed(got) == typed(want) and got


def test_decimal_columns_read_every_digit(samples, tmp_path):
    # Wide and calculated decimal columns, against what jetdump prints for
    # the same rows (test_jet_export checks jetdump against mdb-export).
    jd = require_jetdump()
    path = sample_copy(samples, "V2010/calcFieldTestV2010.accdb", tmp_path)
    columns = ["Popularity", "DecimalTest", "WeeklySalary", "BigNumTest"]
    dump = csv.DictReader(io.StringIO(subprocess.run(
        [str(jd), str(path), "Table1"], capture_output=True, timeout=60,
        check=True).stdout.decode()))
    want = {int(r["ID"]): tuple(decimal.Decimal(r[k]) for k in columns) for r in dump}
    c = access.connect(Database=str(path))
    cur = c.cursor()
    cur.execute("SELECT ID, " + ", ".join(columns) + " FROM Table1")
    got = {r[0]: r[1:] for r in cur.fetchall()}
    c.close()
    assert got == want
    assert any(len(v.as_tuple().digits) > 20 for row in got.values() for v in row)


def test_date_time_keeps_its_milliseconds(cur):
    stamp = datetime.datetime(2024, 1, 2, 3, 4, 5, 123000)
    cur.execute("INSERT INTO Table1 (A, G, I) VALUES ('p', :g, 1)", {"g": stamp})
    cur.execute("INSERT INTO Table1 (A, G, I) VALUES ('q', '2024-01-02 03:04:05.5', 1)")
    cur.execute("INSERT INTO Table1 (A, G, I) VALUES ('r', '2024-01-02 03:04:05', 1)")
    cur.execute("SELECT A, G, G > '2024-01-02 03:04:05' FROM Table1 WHERE A IN ('p', 'q', 'r') "
                "ORDER BY A")
    assert cur.fetchall() == [("p", stamp, 1),
                              ("q", datetime.datetime(2024, 1, 2, 3, 4, 5, 500000), 1),
                              ("r", datetime.datetime(2024, 1, 2, 3, 4, 5), 0)]


def test_currency_reads_back_its_whole_value(cur):
    cur.execute("INSERT INTO Table1 (A, H, I) VALUES ('m', 922337203685477, 1)")
    cur.execute("SELECT H FROM Table1 WHERE A = 'm'")
    assert cur.fetchall() == [(922337203685477.0,)]


# --- one statement, one result ----------------------------------------------

@pytest.mark.parametrize("sql", [
    "select A from Table1; select 2 as b",
    "select 1; select 2",
    "INSERT INTO Table3 (a, b) VALUES (1, 'x'); SELECT * FROM Table3",
    "select 1;; select 2",
    "select 1; -- c\n select 2",
])
def test_a_text_of_several_statements_is_refused(cur, sql):
    with pytest.raises(access.ProgrammingError, match="one statement at a time"):
        cur.execute(sql)
    # Nothing of the text ran, and the cursor runs its next statement.
    cur.execute("SELECT count(*) FROM Table3")
    assert cur.fetchall() == [(0,)]


@pytest.mark.parametrize("sql", ["select 2;", "select 2 ; ", "select 2; -- done",
                                 "select 2; /* done */ ;"])
def test_blanks_comments_and_semicolons_after_a_statement_are_no_statement(cur, sql):
    cur.execute(sql)
    assert cur.fetchall() == [(2,)]


@pytest.mark.parametrize("blank", [" ", "\t", "\n", "\r", "\f", "\v"])
def test_blanks_between_tokens_are_those_sqlite3_reads(cur, blank):
    """Each character sqlite3 reads as a blank between tokens (the form feed
    among them) is one here too, in a statement with parameters, a
    subquery and a ";" tail; one it refuses (a vertical tab) is refused."""
    texts = [("INSERT INTO Table3 (a, b)#VALUES#(?,#?)", (7, "f")),
             ("SELECT#a,#b#FROM#Table3#WHERE#a#=#?#AND#b#IN#(SELECT#'f')#;#", (7,))]
    oracle = sqlite3.connect(":memory:")
    oracle.execute("CREATE TABLE Table3 (a, b)")
    for text, params in texts:
        sql = text.replace("#", blank)
        try:
            expected = oracle.execute(sql, params).fetchall()
        except sqlite3.Error:
            with pytest.raises(access.Error):
                cur.execute(sql, params)
            continue
        cur.execute(sql, params)
        assert (cur.fetchall() if cur.description else []) == expected


@pytest.mark.parametrize("first", ["PRAGMA table_info(Table1)", "VALUES (1)",
                                   "EXPLAIN SELECT 1", "PRAGMA compile_options",
                                   "SELECT 5 UNION ALL SELECT 'x'"])
def test_the_statement_after_a_row_statement_runs_itself(cur, first):
    cur.execute(first)
    assert cur.description is not None and len(cur.fetchall()) > 0
    cur.execute("INSERT INTO Table3 (a, b) VALUES (1, 'x')")
    assert cur.rowcount == 1
    cur.execute("SELECT a, b FROM Table3")
    assert cur.fetchall() == [(1, "x")]


# --- SQL cannot reach past the module ---------------------------------------

DDL = "CREATE, ALTER and DROP statements are not supported"


@pytest.mark.parametrize("sql", [
    "CREATE TABLE t (a)",
    ";CREATE VIRTUAL TABLE v USING fts3(a)",
    "; ;CREATE TEMP VIEW v AS SELECT 1",
    "/* x */ ; DROP TABLE Table1",
    "CREATE TEMP TRIGGER tr AFTER INSERT ON Table3 BEGIN SELECT 1; END",
    "ALTER TABLE Table1 RENAME TO x",
    "DROP VIEW IF EXISTS nothing",
    "CREATE INDEX i ON Table1 (A)",
])
def test_ddl_is_refused_wherever_it_stands(cur, sql):
    with pytest.raises(access.Error, match=DDL):
        cur.execute(sql)
    cur.execute("SELECT count(*) FROM Table1")
    assert cur.fetchall() == [(2,)]


@pytest.mark.parametrize("sql,message", [
    ("VACUUM", "VACUUM is not supported"),
    ("vacuum main", "VACUUM is not supported"),
    ("/* c */ ; VACUUM INTO '{out}'", "VACUUM is not supported"),
    ("PRAGMA writable_schema = ON", "PRAGMA writable_schema is not supported"),
    ("PRAGMA main.writable_schema(1)", "PRAGMA writable_schema is not supported"),
    ("PRAGMA schema_version = 7", "PRAGMA schema_version is not supported"),
    ("PRAGMA hard_heap_limit = 100000", "PRAGMA hard_heap_limit is not supported"),
    ("PRAGMA Soft_Heap_Limit = 1", "PRAGMA Soft_Heap_Limit is not supported"),
    ("PRAGMA temp_store_directory = '{dir}'", "PRAGMA temp_store_directory is not supported"),
    ("PRAGMA data_store_directory = '{dir}'", "PRAGMA data_store_directory is not supported"),
])
def test_statements_that_reach_past_the_file_are_refused(db, tmp_path, sql, message):
    c = access.connect(Database=db)
    cur = c.cursor()
    out = tmp_path / "out.db"
    with pytest.raises(access.Error, match=message):
        cur.execute(sql.format(out=out, dir=tmp_path))
    assert not out.exists()
    # The engine's schema cannot be written: not even through its table.
    with pytest.raises(access.Error):
        cur.execute("UPDATE sqlite_master SET sql = 'CREATE VIEW x AS SELECT 1'")
    c.close()
    # Nothing of the process changed: a new connection works.
    c = access.connect(Database=db)
    cur = c.cursor()
    cur.execute("SELECT count(*) FROM Table1")
    assert cur.fetchall() == [(2,)]
    cur.execute("PRAGMA hard_heap_limit")
    assert cur.fetchall() == [(0,)]
    c.close()


def test_the_engine_keeps_its_files_sound(cur, tmp_path):
    # Defensive mode: an attached file keeps its rollback journal, without
    # which a failed statement would leave it damaged.
    aux = tmp_path / "aux.db"
    sqlite3.connect(aux).execute("CREATE TABLE z (a)").connection.close()
    cur.execute(f"ATTACH '{aux}' AS aux")
    cur.execute("PRAGMA aux.journal_mode = OFF")
    assert cur.fetchall() == [("delete",)]


def test_reading_pragmas_keep_working(samples, tmp_path):
    # A fresh connection to a file with keyed tables and stored queries.
    c = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = c.cursor()
    for sql in ["PRAGMA integrity_check", "PRAGMA quick_check", "PRAGMA integrity_check(5)",
                "PRAGMA main.integrity_check", "PRAGMA integrity_check(Table1)"]:
        cur.execute(sql)
        assert cur.fetchall() == [("ok",)], sql
    cur.execute("PRAGMA table_info(Table1)")
    assert [r[1] for r in cur.fetchall()][:2] == ["A", "B"]
    cur.execute("PRAGMA index_list(Table1)")
    cur.fetchall()
    cur.execute("PRAGMA foreign_key_list(Table1)")
    assert cur.fetchall() == []
    cur.execute("SELECT DISTINCT rootpage FROM sqlite_master")
    assert typed(cur.fetchall()) == [(("int", 0),)]
    c.close()


def test_integrity_check_still_checks_attached_files(cur, tmp_path):
    aux = tmp_path / "aux.db"
    peer = sqlite3.connect(aux)
    peer.execute("CREATE TABLE z (a)")
    peer.execute("CREATE INDEX iz ON z (a)")
    peer.executemany("INSERT INTO z VALUES (?)", [(i,) for i in range(20)])
    peer.commit()
    cur.execute(f"ATTACH '{aux}' AS aux")
    cur.execute("PRAGMA integrity_check")
    assert cur.fetchall() == [("ok",)]
    cur.execute("DETACH aux")
    # An index whose entries are not those of its definition is reported,
    # as sqlite3 reports it.
    peer.execute("PRAGMA writable_schema = ON")
    peer.execute("UPDATE sqlite_master SET sql = 'CREATE INDEX iz ON z (a + 1)' WHERE name = 'iz'")
    peer.commit()
    peer.close()
    want = [r[0] for r in sqlite3.connect(aux).execute("PRAGMA integrity_check").fetchall()]
    assert want != ["ok"]
    cur.execute(f"ATTACH '{aux}' AS aux")
    cur.execute("PRAGMA integrity_check")
    got = [r[0] for r in cur.fetchall()]
    assert got == [w.replace("*** in database main ***", "*** in database aux ***") for w in want]


def test_fts3_tokenizer_takes_no_pointer(cur):
    with pytest.raises(access.Error, match="fts3tokenize disabled"):
        cur.execute("SELECT fts3_tokenizer('simple', x'0000000000000000')")


@pytest.mark.parametrize("name,key,message", [
    ("file:{}?key=secret", "", "needs an encrypted main database"),
    ("file:{}?mode=rw&hexkey=0011", "", "needs an encrypted main database"),
    # A key that does not read the file: it is no database under that key.
    ("{}", "KEY 'secret'", "does not open"),
    ("{}", "KEY :k", "does not open"),
])
def test_attach_with_a_key_never_writes_plain(cur, tmp_path, name, key, message):
    aux = tmp_path / "aux.db"
    peer = sqlite3.connect(aux)
    peer.execute("CREATE TABLE z (a)")
    peer.close()
    before = aux.read_bytes()
    with pytest.raises(access.Error, match=message):
        cur.execute(f"ATTACH '{name.format(aux)}' AS aux {key}",
                    *([{"k": "secret"}] if ":k" in key else []))
    cur.execute("SELECT name FROM pragma_database_list WHERE name = 'aux'")
    assert cur.fetchall() == []
    assert aux.read_bytes() == before
    # Without a key the file attaches, and a schema called key is a name.
    cur.execute(f"ATTACH '{aux}' AS [key]")
    cur.execute("SELECT count(*) FROM [key].z")
    assert cur.fetchall() == [(0,)]
    cur.execute("DETACH [key]")
    cur.execute(f"ATTACH '{aux}' AS key")
    cur.execute("SELECT count(*) FROM key.z")
    assert cur.fetchall() == [(0,)]


# The first page of an empty database after its 100-byte header: the
# schema table's empty leaf page.
PLAIN_SCHEMA_PAGE = bytes([0x0D, 0, 0, 0, 0, 0x10, 0, 0])


@pytest.mark.parametrize("key,params", [("KEY 'secret'", None), ("key x'736563726574'", None),
                                        ("KEY :k", {"k": "secret"}),
                                        ("KEY 'sec' || 'ret' -- the key", None)])
def test_attach_with_a_key_encrypts_the_attached_database(db, tmp_path, key, params):
    aux = tmp_path / "aux.db"
    aux.write_bytes(b"")
    c = access.connect(Database=db)
    cur = c.cursor()
    cur.execute(f"ATTACH '{aux}' AS aux {key}", *([params] if params else []))
    cur.execute("PRAGMA aux.user_version = 7")
    c.close()
    data = aux.read_bytes()
    assert data[:16] == b"SQLite format 3\0"  # the header stays plain
    assert len(data) >= 4096 and data[100:108] != PLAIN_SCHEMA_PAGE
    assert data[108:4096].count(0) < 100
    with pytest.raises(sqlite3.DatabaseError):
        sqlite3.connect(aux).execute("SELECT count(*) FROM sqlite_master").fetchall()
    # Readable again with the key, and not without it or with another.
    c = access.connect(Database=db)
    cur = c.cursor()
    cur.execute(f"ATTACH '{aux}' AS aux KEY 'secret'")
    cur.execute("SELECT count(*) FROM aux.sqlite_master")
    assert cur.fetchall() == [(0,)]
    cur.execute("PRAGMA aux.user_version")
    assert cur.fetchall() == [(7,)]
    cur.execute("DETACH aux")
    for other in ["", "KEY 'other'", "KEY NULL"]:
        with pytest.raises(access.Error, match="encrypted|does not open"):
            cur.execute(f"ATTACH '{aux}' AS aux {other}")
    with pytest.raises(access.Error, match="Invalid key value"):
        cur.execute(f"ATTACH '{aux}' AS aux KEY 42")
    c.close()


@pytest.mark.parametrize("name,key,message", [
    ("{}", "", "unable to open database"),
    ("{}", "KEY 'secret'", "unable to open database"),
    ("{}", "KEY x'736563726574'", "unable to open database"),
    ("file:{}?mode=rw", "KEY 'secret'", "unable to open database"),
    ("file:{}?mode=rwc", "KEY 'secret'", "access mode not allowed: rwc"),
    ("file:{}?mode=rwc", "", "access mode not allowed: rwc"),
])
def test_an_attach_makes_no_missing_file(db, tmp_path, name, key, message):
    # A name that no file has yet is refused with or without a key: only an
    # existing file (an empty one included) is attached, and the open
    # transaction keeps its work.
    missing = tmp_path / "missing.db"
    c = access.connect(Database=db, Autocommit=False)
    cur = c.cursor()
    cur.execute("INSERT INTO Table1 (A, B) VALUES ('pending', 'row')")
    with pytest.raises(access.OperationalError, match=message):
        cur.execute(f"ATTACH '{name.format(missing)}' AS aux {key}")
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("missing")] == []
    cur.execute("SELECT name FROM pragma_database_list WHERE name = 'aux'")
    assert cur.fetchall() == []
    c.commit()
    cur.execute("SELECT B FROM Table1 WHERE A = 'pending'")
    assert cur.fetchall() == [("row",)]
    c.close()


def test_extensions_do_not_load(cur):
    with pytest.raises(access.Error, match="not authorized"):
        cur.execute("SELECT load_extension('/nonexistent/ext')")


# --- every name works -------------------------------------------------------

RENAMED_TABLES = {"Table2": "References", "Table3": "Exists", "Table4": "Using"}
RENAMED_COLUMNS = {"column1": "NotNull", "column2": "Primary", "name": "Null", "data": "Join"}


def rename_tables(jd, path, tmp_path, renames):
    """Renames tables of the file through their catalog rows."""
    rows = csv.DictReader(io.StringIO(subprocess.run(
        [str(jd), str(path), "MSysObjects"], capture_output=True, timeout=60,
        check=True).stdout.decode()))
    ids = {r["Name"]: r["Id"] for r in rows if r["Type"] == "1"}
    updates = tmp_path / "rename.csv"
    updates.write_text("Id,Name\n" + "".join(f"{ids[old]},{new}\n"
                                             for old, new in renames.items()))
    subprocess.run([str(jd), "--update", str(path), "MSysObjects", str(updates)],
                   check=True, capture_output=True, timeout=60)


@pytest.fixture
def keyword_db(samples, tmp_path):
    jd = require_jetdump("mdb-tables")
    path = sample_copy(samples, SAMPLE, tmp_path, "keywords.mdb")
    rename_tables(jd, path, tmp_path, RENAMED_TABLES)
    data = path.read_bytes()
    for old, new in RENAMED_COLUMNS.items():
        # A column name is its length in bytes and its UTF-16 text.
        o = bytes([2 * len(old), 0]) + old.encode("utf-16-le")
        n = bytes([2 * len(new), 0]) + new.encode("utf-16-le")
        assert len(o) == len(n) and o in data
        data = data.replace(o, n)
    path.write_bytes(data)
    check = subprocess.run([str(jd), "--check-indexes", str(path)], capture_output=True,
                           timeout=60)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    tables = subprocess.run(["mdb-tables", "-1", str(path)], capture_output=True, timeout=60,
                            check=True).stdout.decode().split()
    assert set(RENAMED_TABLES.values()) <= set(tables)
    return str(path)


def test_tables_and_columns_named_like_keywords(keyword_db):
    c = access.connect(Database=keyword_db)
    cur = c.cursor()
    cur.execute("SELECT count(*) FROM Table1")
    assert cur.fetchall() == [(2,)]
    cur.execute('INSERT INTO "Exists" (a, b) VALUES (1, \'x\')')
    cur.execute('INSERT INTO [Using] ([Null]) VALUES (\'n\')')
    cur.execute('INSERT INTO "References" ("NotNull", "Primary") VALUES (\'p\', \'q\')')
    c.commit()
    cur.execute("SELECT a, b FROM [Exists]")
    assert cur.fetchall() == [(1, "x")]
    cur.execute('SELECT "Null", typeof("Join") FROM "Using"')
    assert cur.fetchall() == [("n", "text")]
    cur.execute('SELECT "NotNull", "Primary" FROM "References" WHERE "NotNull" = \'p\'')
    assert cur.fetchall() == [("p", "q")]
    assert [d[0] for d in cur.description] == ["NotNull", "Primary"]
    c.close()


def test_tables_named_like_the_engines_own_are_reachable(samples, tmp_path):
    # The engine keeps names starting with sqlite_ for itself: such a table
    # is known with an underscore in front, one more while that is taken.
    jd = require_jetdump("mdb-tables")
    path = sample_copy(samples, SAMPLE, tmp_path)
    rename_tables(jd, path, tmp_path, {"Table2": "sqlite_log", "Table3": "_sqlite_log",
                                       "Table4": "SQLite_Stat1"})
    c = access.connect(Database=str(path))
    cur = c.cursor()
    cur.execute("SELECT count(*) FROM Table1")
    assert cur.fetchall() == [(2,)]
    cur.execute("INSERT INTO __sqlite_log (column1) VALUES ('logged')")
    cur.execute("INSERT INTO _sqlite_log (a, b) VALUES (3, 'three')")
    cur.execute("INSERT INTO _SQLite_Stat1 (name) VALUES ('n')")
    c.commit()
    c.close()
    c = access.connect(Database=str(path))
    cur = c.cursor()
    cur.execute("SELECT column1 FROM __sqlite_log")
    assert cur.fetchall() == [("logged",)]
    cur.execute("SELECT a, b FROM _sqlite_log")
    assert cur.fetchall() == [(3, "three")]
    cur.execute("SELECT name FROM _sqlite_stat1")
    assert cur.fetchall() == [("n",)]
    c.close()
    header, row = mdb_rows(path, "sqlite_log")[:2]
    assert row[header.index("column1")] == "logged"


def test_a_table_the_engine_cannot_declare_breaks_no_other_statement(samples, tmp_path):
    # Two columns of Table2 whose names differ only in letter case (written
    # in place, same length): the engine refuses that declaration.
    path = sample_copy(samples, SAMPLE, tmp_path)
    data = path.read_bytes()
    old, new = ("column2", "COLUMN1")
    o = bytes([2 * len(old), 0]) + old.encode("utf-16-le")
    assert o in data
    path.write_bytes(data.replace(o, bytes([2 * len(new), 0]) + new.encode("utf-16-le")))
    c = access.connect(Database=str(path))
    cur = c.cursor()
    cur.execute("SELECT count(*) FROM Table1")
    assert cur.fetchall() == [(2,)]
    with pytest.raises(access.OperationalError,
                       match='Table "Table2" cannot be used: duplicate column name: COLUMN1'):
        cur.execute("SELECT * FROM Table2")
    cur.execute("INSERT INTO Table3 (a, b) VALUES (1, 'one')")
    c.commit()
    cur.execute("SELECT b FROM Table3")
    assert cur.fetchall() == [("one",)]
    c.close()


@pytest.mark.parametrize("name", ["main.mdb", "MAIN.mdb", "temp.mdb", "select.mdb",
                                  "Order Details.mdb", "a'b\"c].mdb", "x.y.z.mdb",
                                  "null.mdb", "1st.mdb"])
def test_any_file_name_opens(samples, tmp_path, name):
    path = sample_copy(samples, SAMPLE, tmp_path, name)
    c = access.connect(Database=str(path))
    cur = c.cursor()
    cur.execute("SELECT A FROM Table1 ORDER BY A")
    assert cur.fetchall() == [("a",), ("abcdefg",)]
    cur.execute("INSERT INTO Table3 (a, b) VALUES (7, 'seven')")
    c.commit()
    cur.execute("SELECT b FROM Table3")
    assert cur.fetchall() == [("seven",)]
    c.close()


# --- stored queries ---------------------------------------------------------

def test_stored_queries_run_or_say_why(samples, tmp_path):
    path = sample_copy(samples, "V2003/queryTestV2003.mdb", tmp_path)
    c = access.connect(Database=str(path))
    cur = c.cursor()
    rows = [("foo", "a", "b"), ("buzz", "c", "d"), ("zip", "e", "f")]
    cur.executemany("INSERT INTO Table1 VALUES (:a, :b, :c)", rows)
    cur.executemany("INSERT INTO Table2 VALUES (:a, :a, :c)", [(k, "t2" + k) for k, _, _ in rows])
    cur.executemany("INSERT INTO Table3 VALUES (:a, :b, :c)",
                    [(k, "x", "t3" + k) for k, _, _ in rows])
    c.commit()
    # The stored text compares with "foo" (Access text literals in double
    # quotes) and keeps the rows whose Table2.col2 is foo, buzz or bazz.
    cur.execute("SELECT * FROM SelectQuery")
    assert cur.fetchall() == [("buzz", "c", "d", "buzz", "buzz", "t3buzz"),
                              ("foo", "a", "b", "foo", "foo", "t3foo")]
    # The union's stored parts name no table: reading it says so.
    for sql in ["SELECT * FROM UnionQuery", "SELECT count(*) FROM UnionQuery"]:
        with pytest.raises(access.OperationalError,
                           match='Query "UnionQuery" cannot be used: no such column'):
            cur.execute(sql)
    c.close()


def test_a_query_with_parameters_says_why_it_cannot_be_read(samples):
    # The query declares the parameter __ID, which its WHERE clause reads.
    c = access.connect(Database=str(samples / "V2007/odbcLinkerTestV2007.accdb"), ReadOnly=True)
    cur = c.cursor()
    with pytest.raises(access.OperationalError,
                       match=r'Query "~sq_cAAAA-OrdrarOLD~sq_cLogg" cannot be used: it declares '
                             r'parameters \(__ID\), which a view cannot take'):
        cur.execute('SELECT * FROM "~sq_cAAAA-OrdrarOLD~sq_cLogg"')
    c.close()


# The engine's own message quotes names of the statement; shown, their
# control characters (below 32, 127, the C1 controls, the line and paragraph
# separators) are escaped as a Python literal spells them, so none acts on
# the terminal that shows the error. Its words are the engine's, as a plain
# SQLite connection gives them for the same statement.
ENGINE_MESSAGE_NAMES = ["t\x1bq", "t\x1b[31mred", "c\u009b31m", "nel\u0085", "x\u2028y\u2029", "bell\x07\x7f"]


@pytest.mark.parametrize("name", ENGINE_MESSAGE_NAMES, ids=repr)
def test_an_engine_message_escapes_the_controls_of_the_names_it_quotes(cur, name):
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE Table1(A)")
    for sql in [f'SELECT * FROM "{name}"', f"SELECT [{name}] FROM Table1"]:
        with pytest.raises(sqlite3.OperationalError) as want:
            peer.execute(sql)
        with pytest.raises(access.OperationalError) as got:
            cur.execute(sql)
        assert str(got.value) == repr(str(want.value))[1:-1]
        assert not any(ord(ch) < 32 or 127 <= ord(ch) < 160 or ord(ch) in (0x2028, 0x2029)
                       for ch in str(got.value))
    peer.close()
