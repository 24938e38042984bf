"""Transactions through the module: every statement is atomic, savepoints
are kept, a failed commit leaves nothing behind.

Seeded random transactions of 1 to 100 statements run on copies of the
indexTest files (Table1 refers to Table2 with cascading deletes and to
Table3 without; every table has an "id" primary key and a 50-character
"data" column). Some statements fail: a duplicate key, a null key, a text
too long, a relationship violated, a SELECT that raises; the others insert,
update and delete single rows and several at once, and SAVEPOINT, RELEASE
and ROLLBACK TO come in between. Python's sqlite3 runs the same statements on
a copy of the rows with the same rules: both must succeed or fail together,
read the same rows inside the transaction and hold the same rows after each
commit or rollback. At the end the file is read again by the module and by
mdb-export, and `jetdump --check-indexes` finds every index entry.

ACCESS_TXN_SEED sets the seed (default 20261212); ACCESS_TXN_ROUNDS the
number of transactions per file (default 6).
"""
import os
import random
import resource
import sqlite3
import struct
import subprocess

import pytest

import access
from conftest import TableDefinition, mdb_export, require_jetdump, run_tool, sample_copy

FILES = ["V1997/indexTestV1997.mdb", "V2000/indexTestV2000.mdb",
         "V2007/indexTestV2007.accdb", "V2010/indexTestV2010.accdb"]
TABLES = {"Table1": ["id", "otherfk1", "otherfk2", "data", "otherfk3"],
          "Table2": ["id", "data"], "Table3": ["id", "data"]}
MIRROR = """
CREATE TABLE Table2(id INT PRIMARY KEY NOT NULL, data TEXT CHECK (length(data) <= 50));
CREATE TABLE Table3(id INT PRIMARY KEY NOT NULL, data TEXT CHECK (length(data) <= 50));
CREATE TABLE Table1(id INT PRIMARY KEY NOT NULL,
                    otherfk1 INT REFERENCES Table2(id) ON DELETE CASCADE,
                    otherfk2 INT REFERENCES Table3(id),
                    data TEXT CHECK (length(data) <= 50), otherfk3 INT);
"""


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export")


def rows(cur, table):
    cols = ", ".join(TABLES[table])
    return [tuple(r) for r in cur.execute(f"SELECT {cols} FROM {table} ORDER BY id").fetchall()]


def all_rows(cur):
    return {t: rows(cur, t) for t in TABLES}


def text(rng, lo=1, hi=45):
    # Letters only: never valid JSON, so json(data) always raises.
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(lo, hi)))


def quoted(s):
    return "'" + s.replace("'", "''") + "'"


class Statements:
    """Random statements over the mirror's current rows."""

    def __init__(self, rng, mirror):
        self.rng = rng
        self.mirror = mirror
        self.savepoints = []
        self.named = 0

    def ids(self, table):
        return [r[0] for r in self.mirror.execute(f"SELECT id FROM {table}")]

    def some_id(self, table, existing):
        ids = self.ids(table)
        if existing and ids:
            return self.rng.choice(ids)
        return self.rng.randint(100, 400)

    def next(self):
        r, rng = self.rng.random(), self.rng
        if r < 0.10:
            return self.savepoint_statement()
        if r < 0.22:
            t = rng.choice(["Table2", "Table3"])
            return f"INSERT INTO {t} VALUES ({self.some_id(t, rng.random() < 0.2)}, {quoted(text(rng))})"
        if r < 0.26 and 0 in self.ids("Table2"):
            # A key left null (refused whether the null is kept or takes the
            # column's default, 0, which is taken).
            return f"INSERT INTO Table2 VALUES (NULL, {quoted(text(rng))})"
        if r < 0.30:
            return f"INSERT INTO Table3 VALUES ({self.some_id('Table3', False)}, {quoted(text(rng, 51, 60))})"
        if r < 0.42:
            fk1 = self.some_id("Table2", rng.random() < 0.85)
            fk2 = self.some_id("Table3", rng.random() < 0.85)
            return (f"INSERT INTO Table1 VALUES ({self.some_id('Table1', rng.random() < 0.1)}, {fk1}, "
                    f"{fk2}, {quoted(text(rng))}, {rng.randint(-5, 5)})")
        if r < 0.48:
            values = [f"({self.some_id('Table2', rng.random() < 0.15)}, "
                      f"{quoted(text(rng, 1, 50 if rng.random() < 0.9 else 55))})"
                      for _ in range(rng.randint(2, 5))]
            return "INSERT INTO Table2 VALUES " + ", ".join(values)
        if r < 0.52:
            lo = rng.randint(0, 400)
            return (f"INSERT INTO Table3 SELECT id + {rng.randint(1, 300)}, data FROM Table2 "
                    f"WHERE id BETWEEN {lo} AND {lo + rng.randint(0, 120)}")
        if r < 0.60:
            t = rng.choice(["Table2", "Table3"])
            return (f"UPDATE {t} SET data = {quoted(text(rng, 1, 50 if rng.random() < 0.85 else 56))} "
                    f"WHERE id = {self.some_id(t, True)}")
        if r < 0.66:
            # Several rows; the row X (when it is among them) gets a text too
            # long, so that the statement may fail after changing some rows.
            return (f"UPDATE Table1 SET data = CASE WHEN id = {self.some_id('Table1', True)} "
                    f"THEN {quoted(text(rng, 51, 55))} ELSE {quoted(text(rng))} END "
                    f"WHERE id >= {rng.randint(0, 300)}")
        if r < 0.72:
            return f"DELETE FROM Table1 WHERE id = {self.some_id('Table1', True)}"
        if r < 0.78:
            return f"DELETE FROM Table3 WHERE id = {self.some_id('Table3', True)}"
        if r < 0.82:
            return f"DELETE FROM Table2 WHERE id = {self.some_id('Table2', True)}"
        if r < 0.88:
            return rng.choice(["SELECT json('x{')", "SELECT id, json(data) FROM Table2",
                               "SELECT sum(9223372036854775807) FROM Table1"])
        return rng.choice(["SELECT id, otherfk1, otherfk2, data FROM Table1 ORDER BY id",
                           "SELECT count(*), sum(id) FROM Table2",
                           "SELECT t.id, t.data FROM Table3 t JOIN Table1 o ON o.otherfk2 = t.id "
                           "ORDER BY o.id"])

    def savepoint_statement(self):
        rng = self.rng
        if not self.savepoints or rng.random() < 0.45:
            self.named += 1
            self.savepoints.append(f"s{self.named}")
            return f"SAVEPOINT {self.savepoints[-1]}"
        k = rng.randrange(len(self.savepoints))
        name = self.savepoints[k]
        if rng.random() < 0.5:
            del self.savepoints[k:]
            return f"RELEASE {name}"
        del self.savepoints[k + 1:]
        return f"ROLLBACK TO {name}"


def mirrored(path, autocommit=True):
    """A connection to path and sqlite3 in autocommit over a copy of its
    rows, with a cursor of each."""
    con = access.connect(Database=path, Autocommit=autocommit)
    cur = con.cursor()
    mirror = sqlite3.connect(":memory:", isolation_level=None)
    mirror.executescript(MIRROR)
    mirror.execute("PRAGMA foreign_keys = ON")
    mcur = mirror.cursor()
    for table in ("Table2", "Table3", "Table1"):
        for r in rows(cur, table):
            mcur.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(r))})", r)
    return con, cur, mirror, mcur


def outcome(cur, sql):
    try:
        cur.execute(sql)
        return "ok", cur.fetchall() if cur.description else None
    except (access.Error, sqlite3.Error) as e:
        return "error", str(e)


@pytest.mark.parametrize("rel", FILES)
def test_failed_statements_undo_only_themselves(jetdump, samples, tmp_path, rel):
    seed = int(os.environ.get("ACCESS_TXN_SEED", "20261212"))
    rounds = int(os.environ.get("ACCESS_TXN_ROUNDS", "6"))
    rng = random.Random(f"{seed}:{rel}")
    path = str(sample_copy(samples, rel, tmp_path))
    con, cur, mirror, mcur = mirrored(path, autocommit=False)
    failures = 0
    for round_no in range(rounds):
        gen = Statements(rng, mirror)
        mcur.execute("BEGIN")
        for step in range(rng.randint(1, 100)):
            sql = gen.next()
            want = outcome(mcur, sql)
            got = outcome(cur, sql)
            where = f"seed {seed}, round {round_no}, step {step}: {sql}"
            assert got[0] == want[0], f"{where}: module {got}, sqlite3 {want}"
            if want[0] == "ok":
                assert got[1] == want[1], where
            else:
                failures += 1
        if rng.random() < 0.85:
            con.commit()
            mcur.execute("COMMIT")
        else:
            con.rollback()
            mcur.execute("ROLLBACK")
        assert all_rows(cur) == all_rows(mcur), f"seed {seed}, round {round_no}"
    assert failures > 0
    con.close()
    want = all_rows(mcur)
    con = access.connect(Database=path)
    assert all_rows(con.cursor()) == want
    con.close()
    for table, cols in TABLES.items():
        exported = sorted(mdb_export(path, table), key=lambda r: int(r[0]))
        assert exported == [[None if v is None else str(v) for v in r] for r in want[table]], table
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def test_a_required_value_left_null_fails_alone(samples, tmp_path):
    path = str(sample_copy(samples, "V2000/fixedTextTestV2000.mdb", tmp_path))
    cols = ("i_user_id, c_user_login, c_user_pwd, c_user_session, c_user_name, i_user_flags, "
            "i_user_type, i_user_merch, c_flag_, d_stamp_")

    def insert(uid, login):
        login = "NULL" if login is None else quoted(login)
        return (f"INSERT INTO users ({cols}) VALUES ({uid}, {login}, 'p', 's', 'n', 1, 2, 3, 'N', "
                f"'2020-01-02 03:04:05')")

    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    before = cur.execute("SELECT count(*) FROM users").fetchone()[0]
    cur.execute(insert(9001, "first"))
    with pytest.raises(access.Error):
        cur.execute(insert(9002, None))
    cur.execute(insert(9003, "third"))
    con.commit()
    con.close()
    con = access.connect(Database=path)
    got = con.cursor().execute("SELECT i_user_id, c_user_login FROM users WHERE i_user_id > 9000 "
                               "ORDER BY i_user_id").fetchall()
    assert got == [(9001, "first"), (9003, "third")]
    assert con.cursor().execute("SELECT count(*) FROM users").fetchone()[0] == before + 2
    con.close()


# A NULL for a required column is refused naming the column, by an UPDATE as
# by an INSERT, however the NULL comes (a literal, a positional or a named
# parameter, one row of several), and no row changes.
USERS_COLS = ("i_user_id, c_user_login, c_user_pwd, c_user_session, c_user_name, i_user_flags, "
              "i_user_type, i_user_merch, c_flag_, d_stamp_")
FIRST_USER = "(SELECT min(i_user_id) FROM users)"
REQUIRED_NULLS = [
    (f"INSERT INTO users ({USERS_COLS}) VALUES (9002, NULL, 'p', 's', 'n', 1, 2, 3, 'N', "
     "'2020-01-02 03:04:05')", None, False),
    ("UPDATE users SET c_user_login = NULL", None, False),
    (f"UPDATE users SET c_user_login = NULL WHERE i_user_id = {FIRST_USER}", None, False),
    ("UPDATE users SET c_user_name = 'n2', c_user_login = ?", (None,), False),
    ("UPDATE users SET c_user_login = :v", {"v": None}, False),
    (f"UPDATE users SET c_user_login = ? WHERE i_user_id = {FIRST_USER}", [("a",), (None,)], True),
]


@pytest.mark.parametrize("sql, params, many", REQUIRED_NULLS)
@pytest.mark.parametrize("rel", ["V2000/fixedTextTestV2000.mdb", "V2010/fixedTextTestV2010.accdb"])
def test_a_null_for_a_required_column_names_it(samples, tmp_path, rel, sql, params, many):
    path = str(sample_copy(samples, rel, tmp_path))
    with access.connect(Database=path) as con:
        cur = con.cursor()
        before = cur.execute("SELECT * FROM users ORDER BY i_user_id").fetchall()
        with pytest.raises(access.OperationalError) as e:
            if many:
                cur.executemany(sql, params)
            else:
                cur.execute(sql, params) if params is not None else cur.execute(sql)
        assert str(e.value).endswith('Missing value for required column "c_user_login"')
        assert e.value.error_code == "19"
        assert cur.execute("SELECT * FROM users ORDER BY i_user_id").fetchall() == before


def test_a_transaction_the_engine_rolls_back_refuses_everything_until_rollback(samples, tmp_path):
    path = str(sample_copy(samples, "V2003/indexTestV2003.mdb", tmp_path))
    original = open(path, "rb").read()
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table2 VALUES (70, 'kept until the failure')")
    with pytest.raises(access.Error):
        cur.execute("INSERT OR ROLLBACK INTO Table2 VALUES (1, 'duplicate')")
    for call in (lambda: cur.execute("INSERT INTO Table2 VALUES (71, 'x')"),
                 lambda: cur.execute("SELECT count(*) FROM Table2"), con.commit):
        with pytest.raises(access.Error, match="roll it back"):
            call()
    con.rollback()
    cur.execute("INSERT INTO Table2 VALUES (72, 'after the rollback')")
    con.commit()
    con.close()
    assert [r[0] for r in mdb_export(path, "Table2")] == ["0", "1", "2", "72"]
    assert open(path, "rb").read() != original


def test_a_failed_commit_is_rolled_back_whole(samples, tmp_path):
    """The file may not grow while the commit writes: the commit fails, every
    later call but rollback() fails, and after rollback() and close() (the
    limit lifted) the file is as it was."""
    path = str(sample_copy(samples, "V2003/indexTestV2003.mdb", tmp_path))
    original = open(path, "rb").read()
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    for i in range(300):
        cur.execute(f"INSERT INTO Table2 VALUES ({1000 + i}, '{'z' * 40}')")
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(original), hard))
    try:
        with pytest.raises(access.Error):
            con.commit()
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    with pytest.raises(access.Error, match="roll it back"):
        cur.execute("INSERT INTO Table2 VALUES (5000, 'x')")
    with pytest.raises(access.Error, match="roll it back"):
        con.commit()
    con.rollback()
    assert cur.execute("SELECT count(*) FROM Table2").fetchone()[0] == 3
    con.close()
    assert open(path, "rb").read() == original


def test_writes_to_a_linked_table_join_the_transaction(samples, tmp_path):
    """linkerTestV2007.accdb links its Table2 to Table1 of linkeeTest.accdb:
    rows written through the link wait for the commit like any other, a
    rollback drops them, and a failing statement undoes only itself."""
    linker = str(sample_copy(samples, "V2007/linkerTestV2007.accdb", tmp_path))
    linkee = str(sample_copy(samples, "V2007/linkeeTest.accdb", tmp_path))
    original = open(linkee, "rb").read()
    con = access.connect(Database=linker, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table2 (ID, Field1) VALUES (10, 'rolled back')")
    assert open(linkee, "rb").read() == original
    con.rollback()
    assert cur.execute("SELECT ID FROM Table2").fetchall() == [(1,)]
    cur.execute("INSERT INTO Table2 (ID, Field1) VALUES (11, 'kept')")
    with pytest.raises(access.Error):
        cur.execute("INSERT INTO Table2 (ID, Field1) VALUES (1, 'duplicate')")
    assert open(linkee, "rb").read() == original
    # RETURNING reads the row the linked table stored, under the name the
    # statement wrote (the linked table's, not its target's).
    assert cur.execute("INSERT INTO Table2 (Field1) VALUES ('returned') RETURNING ID, Field1"
                       ).fetchall() == [(12, "returned")]
    con.commit()
    con.close()
    assert mdb_export(linkee, "Table1") == [["1", "bar"], ["11", "kept"], ["12", "returned"]]


@pytest.mark.parametrize("fault", ["ENOSPC:1", "EIO:4"])  # the journal, the file's pages
def test_a_failed_commit_of_one_file_rolls_back_the_files_after_it(samples, tmp_path,
                                                                   monkeypatch, fault):
    """The engine commits the files of a transaction one after the other:
    when the linked file's commit fails, the main file's commit that comes
    after it is rolled back too, and neither file changes."""
    linker = str(sample_copy(samples, "V2007/linkerTestV2007.accdb", tmp_path))
    linkee = str(sample_copy(samples, "V2007/linkeeTest.accdb", tmp_path))
    originals = [open(p, "rb").read() for p in (linker, linkee)]
    con = access.connect(Database=linker, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table2 (ID, Field1) VALUES (20, 'linked')")
    cur.execute("INSERT INTO Table1 (ID, Field1) VALUES (20, 'main')")
    monkeypatch.setenv("ACCESS_JET_FAULT", fault)
    with pytest.raises(access.OperationalError, match="linkeeTest"):
        con.commit()
    monkeypatch.delenv("ACCESS_JET_FAULT")
    con.rollback()
    assert cur.execute("SELECT ID FROM Table1").fetchall() == [(1,)]
    con.close()
    assert [open(p, "rb").read() for p in (linker, linkee)] == originals


@pytest.mark.parametrize("first", ["linked", "main"])
def test_a_commit_over_two_access_files_failing_at_any_step_leaves_both(samples, tmp_path,
                                                                           monkeypatch, first):
    """Each write step of a commit over a linked file and the main file fails
    in turn: up to the pages of the second file, neither file changes. The
    journals go one after the other at the end: where the first cannot be
    removed, both files are as before; where the second cannot, the first
    file committed and keeps its part. The error names the other file and
    says which of the two befell it."""
    linker = str(sample_copy(samples, "V2007/linkerTestV2007.accdb", tmp_path))
    linkee = str(sample_copy(samples, "V2007/linkeeTest.accdb", tmp_path))
    originals = [open(p, "rb").read() for p in (linker, linkee)]
    inserts = ["INSERT INTO Table2 (ID, Field1) VALUES (20, 'linked')",
               "INSERT INTO Table1 (ID, Field1) VALUES (20, 'main')"]
    if first == "main":
        inserts.reverse()
    removals = []
    for step in range(1, 100):
        for p, data in zip((linker, linkee), originals):
            with open(p, "wb") as f:
                f.write(data)
        con = access.connect(Database=linker, Autocommit=False)
        cur = con.cursor()
        for sql in inserts:
            cur.execute(sql)
        monkeypatch.setenv("ACCESS_JET_FAULT", "EIO:%d" % step)
        try:
            con.commit()
        except access.OperationalError as e:
            said = str(e)
        else:
            said = None
        monkeypatch.delenv("ACCESS_JET_FAULT")
        con.rollback()
        con.close()
        if said is None:
            break
        now = [open(p, "rb").read() for p in (linker, linkee)]
        if "Cannot remove the journal" in said:
            failed = [('"%s-journal"' % p) in said for p in (linker, linkee)]
            assert sorted(failed) == [False, True], said
            other = linkee if failed[0] else linker
            other_kept = now[failed.index(False)] != originals[failed.index(False)]
            assert now[failed.index(True)] == originals[failed.index(True)], (step, said)
            if other_kept:
                assert '"%s" committed before it and keeps its part' % other in said, said
            else:
                assert '"%s" is rolled back too' % other in said, said
                assert "keeps its part" not in said, said
            removals.append(other_kept)
        else:
            assert now == originals, (step, said)
    assert said is None and step > 8, step
    assert removals == [False, True], removals
    assert ["20", "linked"] in mdb_export(linkee, "Table1")
    assert ["20", "main"] in mdb_export(linker, "Table1")


def test_a_failed_commit_of_an_autocommit_statement_leaves_nothing_behind(samples, tmp_path):
    """With Autocommit each statement commits at once. The file may not grow:
    the statement whose commit needs a new page fails, and none of its rows
    comes with the next statement's commit."""
    path = str(sample_copy(samples, "V2003/indexTestV2003.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path), hard))
    failed = None
    try:
        for i in range(1000, 1500):
            try:
                cur.execute(f"INSERT INTO Table2 VALUES ({i}, '{'w' * 50}')")
            except access.Error:
                failed = i
                break
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert failed is not None
    cur.execute("INSERT INTO Table2 VALUES (5000, 'after')")
    con.close()
    ids = [int(r[0]) for r in mdb_export(path, "Table2")]
    assert ids == [0, 1, 2] + list(range(1000, failed)) + [5000]


def test_a_failing_executemany_undoes_all_of_its_rows_and_nothing_else(samples, tmp_path):
    path = str(sample_copy(samples, "V2003/indexTestV2003.mdb", tmp_path))
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table2 VALUES (40, 'before')")
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.executemany("INSERT INTO Table2 VALUES (:i, 'x')",
                        [{"i": 41}, {"i": 42}, {"i": 1}, {"i": 43}])
    with pytest.raises(access.Error, match="wrong length"):
        cur.executemany("UPDATE Table2 SET data = :d WHERE id = :i",
                        [{"i": 0, "d": "a"}, {"i": 2, "d": "c" * 60}])
    cur.executemany("INSERT INTO Table2 VALUES (:i, 'y')", [{"i": 44}, {"i": 45}])
    con.commit()
    con.close()
    assert mdb_export(path, "Table2") == [["0", "foo0"], ["1", "foo1"], ["2", "foo2"],
                                          ["40", "before"], ["44", "y"], ["45", "y"]]


def test_rollback_to_a_savepoint_drops_what_came_after_it(samples, tmp_path):
    path = str(sample_copy(samples, "V2003/indexTestV2003.mdb", tmp_path))
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table3 VALUES (20, 'kept')")
    cur.execute("SAVEPOINT s")
    cur.execute("INSERT INTO Table3 VALUES (21, 'dropped')")
    cur.execute("DELETE FROM Table2 WHERE id = 1")  # cascades to Table1's rows 1 and 2
    cur.execute("ROLLBACK TO s")
    cur.execute("INSERT INTO Table3 VALUES (22, 'kept too')")
    con.commit()
    con.close()
    assert [r[0] for r in mdb_export(path, "Table3")] == ["10", "11", "12", "13", "20", "22"]
    assert [r[0] for r in mdb_export(path, "Table2")] == ["0", "1", "2"]
    assert [r[0] for r in mdb_export(path, "Table1")] == ["0", "1", "2", "3"]


# Table3 of the testV files: "a" an AutoNumber under the primary key (and a
# second index), "b" a 50-character text; the table starts empty.
CLASHES = {
    "update": lambda cur: cur.execute("UPDATE Table3 SET a = 1 WHERE a = 2"),
    "update several": lambda cur: cur.execute("UPDATE Table3 SET a = a + 1"),
    "insert": lambda cur: cur.execute("INSERT INTO Table3 (a, b) VALUES (2, 'clash')"),
    "executemany update": lambda cur: cur.executemany("UPDATE Table3 SET a = ? WHERE a = ?",
                                                      [(10, 1), (10, 2)]),
    "executemany insert": lambda cur: cur.executemany("INSERT INTO Table3 (a, b) VALUES (?, ?)",
                                                      [(7, "x"), (8, "y"), (1, "clash")]),
}


@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("clash", sorted(CLASHES))
@pytest.mark.parametrize("rel", ["V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2010/testV2010.accdb"])
def test_a_unique_key_clash_undoes_only_its_statement(jetdump, samples, tmp_path, rel, clash, end):
    """Rows inserted earlier in the transaction (their keys made by the
    table) stay after a statement fails on a unique key, as after any other
    refused value: the transaction goes on, commit keeps them, rollback
    drops them, and every index lists exactly the rows."""
    path = str(sample_copy(samples, rel, tmp_path))
    original = open(path, "rb").read()
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table3 (b) VALUES ('one')")
    cur.execute("INSERT INTO Table3 (b) VALUES ('two')")
    with pytest.raises(access.OperationalError, match="uniqueness"):
        CLASHES[clash](cur)
    assert cur.execute("SELECT a, b FROM Table3 ORDER BY a").fetchall() == [(1, "one"), (2, "two")]
    cur.execute("INSERT INTO Table3 (b) VALUES ('three')")
    cur.execute("UPDATE Table3 SET b = 'second' WHERE a = 2")
    want = [["1", "one"], ["2", "second"], ["3", "three"]]
    if end == "commit":
        con.commit()
    else:
        con.rollback()
        assert cur.execute("SELECT count(*) FROM Table3").fetchone()[0] == 0
        want = []
    con.close()
    assert sorted(mdb_export(path, "Table3"), key=lambda r: int(r[0])) == want
    if end == "rollback":
        assert open(path, "rb").read() == original
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


@pytest.mark.parametrize("rel", ["V1997/indexTestV1997.mdb", "V2010/indexTestV2010.accdb"])
def test_a_key_clash_is_refused_before_the_key_cascades(jetdump, samples, tmp_path, rel):
    """Table1.otherfk2 refers to Table3.id with cascading updates: a new key
    that another row holds is refused before Table1's rows take it, and the
    transaction goes on."""
    path = str(sample_copy(samples, rel, tmp_path))
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table3 VALUES (20, 'kept')")
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.execute("UPDATE Table3 SET id = 13 WHERE id = 11")
    assert cur.execute("SELECT otherfk2 FROM Table1 ORDER BY id").fetchall() == [(10,), (11,), (11,), (13,)]
    cur.execute("UPDATE Table3 SET id = 21 WHERE id = 11")
    con.commit()
    con.close()
    assert sorted(int(r[0]) for r in mdb_export(path, "Table3")) == [10, 12, 13, 20, 21]
    assert sorted(int(r[2]) for r in mdb_export(path, "Table1")) == [10, 13, 21, 21]
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def make_index_unique(path, table, column):
    """Flags the index over column alone of table unique (flag 0x01 of its
    real index), in a Jet4 or later file with a one-page table definition,
    whatever the rows hold."""
    t = TableDefinition(path, table)
    d = t.columns[column]
    number = int.from_bytes(t.data[d + 5:d + 7], "little")
    flagged = 0
    for i in range(t.real_count):
        at = t.real_at + i * 52
        slots = [int.from_bytes(t.data[at + 4 + k * 3:at + 6 + k * 3], "little") for k in range(10)]
        if slots[0] == number and slots[1] == 0xFFFF:
            t.data[at + 46] |= 0x01
            flagged += 1
    assert flagged, column
    t.write()


@pytest.mark.parametrize("statement", ["UPDATE Table3 SET id = 21 WHERE id = 11",
                                       "UPDATE Table3 SET id = id + 100 WHERE id >= 11",
                                       # The failing row's own cascade goes with it: the
                                       # statement is undone, leaving no child on a key
                                       # its parent never took.
                                       "UPDATE OR FAIL Table3 SET id = 21 WHERE id = 11",
                                       "UPDATE OR FAIL Table3 SET id = id + 100 WHERE id >= 11"])
@pytest.mark.parametrize("rel", ["V2000/indexTestV2000.mdb", "V2010/indexTestV2010.accdb"])
def test_a_cascade_refused_by_a_unique_index_undoes_only_its_statement(jetdump, samples, tmp_path,
                                                                       rel, statement):
    """Table1.otherfk2 refers to Table3.id with cascading updates; flagged
    unique, its index refuses the second of the two rows that refer to 11
    when both take the new key, after the first took it. The statement
    undoes itself, the first row's change included, and the transaction
    goes on."""
    path = str(sample_copy(samples, rel, tmp_path))
    make_index_unique(path, "Table1", "otherfk2")
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("INSERT INTO Table3 VALUES (20, 'kept')")
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.execute(statement)
    assert cur.execute("SELECT otherfk2 FROM Table1 ORDER BY id").fetchall() == [(10,), (11,), (11,), (13,)]
    assert cur.execute("SELECT id FROM Table3 ORDER BY id").fetchall() == [(10,), (11,), (12,), (13,), (20,)]
    cur.execute("UPDATE Table3 SET id = 23 WHERE id = 13")
    con.commit()
    con.close()
    assert sorted(int(r[0]) for r in mdb_export(path, "Table3")) == [10, 11, 12, 20, 23]
    assert sorted(int(r[2]) for r in mdb_export(path, "Table1")) == [10, 11, 11, 23]
    # The index flagged unique lists the key 11 for both rows that refer to
    # it: --check-indexes names that key, and finds every entry.
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    *problems, last = r.stdout.decode().splitlines()
    assert problems and all(": duplicate key in a unique index: 7F8000000B @" in p
                            for p in problems), r.stdout.decode()
    verified, total = map(int, last.rsplit(" ", 1)[1].split("/"))
    assert total - verified == len(problems), last


# With Autocommit on, a SAVEPOINT outside a transaction begins one; ROLLBACK
# TO that outermost savepoint undoes everything since it and keeps it (and the
# transaction) open, RELEASE of it commits what is left. Each case runs in the
# module and in sqlite3; None stands for an executemany of two new rows.
OUTERMOST = {
    "rolled back, then released": [
        "SAVEPOINT q", "INSERT INTO Table2 VALUES (50, 'gone')", "ROLLBACK TO q", "RELEASE q"],
    "rolled back twice": [
        "SAVEPOINT q", "INSERT INTO Table2 VALUES (50, 'gone')", "ROLLBACK TO q",
        "INSERT INTO Table3 VALUES (51, 'gone too')", "ROLLBACK TO q", "ROLLBACK TO q",
        "INSERT INTO Table2 VALUES (52, 'kept')", "RELEASE q"],
    "a later statement kept": [
        "SAVEPOINT q", "INSERT INTO Table2 VALUES (50, 'gone')",
        "UPDATE Table2 SET data = 'changed' WHERE id = 0", "ROLLBACK TO q",
        "INSERT INTO Table2 VALUES (53, 'kept')", "RELEASE q"],
    "released, then a new one rolled back": [
        "SAVEPOINT q", "INSERT INTO Table2 VALUES (54, 'kept')", "RELEASE q",
        "SAVEPOINT r", "INSERT INTO Table2 VALUES (55, 'gone')", "ROLLBACK TO r", "RELEASE r"],
    "nested ones rolled back with it": [
        "SAVEPOINT q", "INSERT INTO Table2 VALUES (56, 'gone')", "SAVEPOINT r",
        "DELETE FROM Table2 WHERE id = 1", "SAVEPOINT s", "INSERT INTO Table3 VALUES (57, 'gone')",
        "ROLLBACK TO q", "RELEASE q"],
    "an executemany inside": [
        "SAVEPOINT q", "INSERT INTO Table3 VALUES (58, 'gone')", None, "ROLLBACK TO q",
        None, "RELEASE q"],
}
# The positions of the statements of each case that the file keeps.
KEPT = {
    "rolled back, then released": [],
    "rolled back twice": [6],
    "a later statement kept": [4],
    "released, then a new one rolled back": [1],
    "nested ones rolled back with it": [],
    "an executemany inside": [4],
}


def run_both(cur, mcur, statements):
    for sql in statements:
        if sql is None:
            many = "INSERT INTO Table2 VALUES (?, 'many')"
            rows = [(60 + len(mcur.execute("SELECT id FROM Table2").fetchall()),), (90,)]
            mcur.executemany(many, rows)
            cur.executemany(many, rows)
        else:
            mcur.execute(sql)
            cur.execute(sql)
        assert all_rows(cur) == all_rows(mcur), sql


@pytest.mark.parametrize("case", sorted(OUTERMOST))
@pytest.mark.parametrize("rel", ["V2003/indexTestV2003.mdb", "V2010/indexTestV2010.accdb"])
def test_rollback_to_the_savepoint_that_began_the_transaction(jetdump, samples, tmp_path, rel, case):
    """The file afterwards is byte for byte the one the same statements leave
    without those rolled back, and the indexes list exactly its rows."""
    statements = OUTERMOST[case]
    path = str(sample_copy(samples, rel, tmp_path))
    con, cur, mirror, mcur = mirrored(path)
    run_both(cur, mcur, statements)
    assert not mirror.in_transaction
    con.close()
    want = all_rows(mcur)
    assert all_rows(access.connect(Database=path).cursor()) == want
    for table in TABLES:
        exported = sorted(mdb_export(path, table), key=lambda r: int(r[0]))
        assert exported == [[None if v is None else str(v) for v in r] for r in want[table]], table
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    # The same statements without the ones rolled back (and the savepoint
    # statements, which write nothing).
    kept = [statements[i] for i in KEPT[case]]
    plain = str(sample_copy(samples, rel, tmp_path, "plain" + os.path.splitext(rel)[1]))
    con, cur, mirror, mcur = mirrored(plain)
    run_both(cur, mcur, ["BEGIN"] + kept + ["COMMIT"])
    con.close()
    assert open(path, "rb").read() == open(plain, "rb").read()


# Statements that clash on Table2's primary key with each conflict clause;
# an executemany stands as (statement, rows).
CLAUSE_CLASHES = {
    "insert": "INSERT {} INTO Table2 VALUES (80, 'a'), (1, 'clash')",
    "update": "UPDATE {} Table2 SET id = 2 WHERE id = 1",
    "executemany": ("INSERT {} INTO Table2 VALUES (?, 'a')", [(81,), (1,)]),
    # Values that bind alike run together: three runs here.
    "executemany of several runs": ("INSERT {} INTO Table2 VALUES (?, ?)",
                                    [(82, "a"), (83, None), (1, "clash")]),
}


@pytest.mark.parametrize("form", sorted(CLAUSE_CLASHES))
@pytest.mark.parametrize("clause", ["OR ROLLBACK", "OR ABORT", "OR FAIL"])
def test_a_clash_under_autocommit_fails_alone_whatever_its_conflict_clause(jetdump, samples,
                                                                          tmp_path, clause, form):
    """With Autocommit on each statement is its own transaction: the one that
    fails keeps what sqlite3 keeps of it (OR FAIL the rows before the clash,
    an executemany all of its rows or none) and the next statement runs."""
    path = str(sample_copy(samples, "V2003/indexTestV2003.mdb", tmp_path))
    con, cur, mirror, mcur = mirrored(path)
    clash = CLAUSE_CLASHES[form]
    for c in (cur, mcur):
        c.execute("INSERT INTO Table2 VALUES (70, 'before')")
        if isinstance(clash, tuple):
            # All rows or none: sqlite3 runs the rows under a savepoint.
            if c is mcur:
                c.execute("SAVEPOINT many")
            with pytest.raises((access.Error, sqlite3.Error), match="uniqueness|UNIQUE"):
                c.executemany(clash[0].format(clause), clash[1])
            if c is mcur and mirror.in_transaction:
                c.execute("ROLLBACK TO many")
                c.execute("RELEASE many")
        else:
            with pytest.raises((access.Error, sqlite3.Error), match="uniqueness|UNIQUE"):
                c.execute(clash.format(clause))
        c.execute("INSERT INTO Table2 VALUES (71, 'after')")
        assert not mirror.in_transaction
    assert all_rows(cur) == all_rows(mcur)
    con.close()
    want = all_rows(mcur)
    exported = sorted(mdb_export(path, "Table2"), key=lambda r: int(r[0]))
    assert exported == [[str(i), d] for i, d in want["Table2"]]
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


# How a transaction is open around the statements: the connection's own
# (Autocommit off), or one the program began with BEGIN or SAVEPOINT.
TRANSACTION_OPENINGS = {"autocommit off": None, "BEGIN": "BEGIN", "SAVEPOINT": "SAVEPOINT t"}


@pytest.mark.parametrize("form", sorted(CLAUSE_CLASHES))
@pytest.mark.parametrize("clause", ["OR ROLLBACK", "OR ABORT", "OR FAIL"])
@pytest.mark.parametrize("opening", sorted(TRANSACTION_OPENINGS))
@pytest.mark.parametrize("first", [False, True], ids=["after a write", "first"])
def test_a_clash_inside_a_transaction_keeps_what_its_conflict_clause_keeps(jetdump, samples,
                                                                           tmp_path, first, opening,
                                                                           clause, form):
    """Inside a transaction a clash resolves as sqlite3 resolves it: OR FAIL
    keeps the rows the statement wrote before the clashing one, OR ABORT
    undoes the statement alone, OR ROLLBACK ends the transaction; an
    executemany keeps all of its rows or none. The transaction, where it goes
    on, commits what it holds; also when the failing statement began it."""
    path = str(sample_copy(samples, "V2003/indexTestV2003.mdb", tmp_path))
    con, cur, mirror, mcur = mirrored(path, autocommit=opening != "autocommit off")
    clash = CLAUSE_CLASHES[form]
    begin = TRANSACTION_OPENINGS[opening]
    mcur.execute("BEGIN")
    if begin:
        cur.execute(begin)
    for c in (cur, mcur):
        if not first:
            c.execute("INSERT INTO Table2 VALUES (70, 'before')")
        if isinstance(clash, tuple):
            if c is mcur:
                c.execute("SAVEPOINT many")
            with pytest.raises((access.Error, sqlite3.Error), match="uniqueness|UNIQUE"):
                c.executemany(clash[0].format(clause), clash[1])
            if c is mcur and clause != "OR ROLLBACK":
                c.execute("ROLLBACK TO many")
                c.execute("RELEASE many")
        else:
            with pytest.raises((access.Error, sqlite3.Error), match="uniqueness|UNIQUE"):
                c.execute(clash.format(clause))
    if clause == "OR ROLLBACK":
        # The transaction is over in both; the module asks for a rollback.
        assert not mirror.in_transaction
        con.rollback()
    else:
        assert mirror.in_transaction
        for c in (cur, mcur):
            c.execute("INSERT INTO Table2 VALUES (71, 'after')")
        assert all_rows(cur) == all_rows(mcur)
        if begin:
            cur.execute("RELEASE t" if begin.startswith("SAVEPOINT") else "COMMIT")
        con.commit()
        mcur.execute("COMMIT")
    assert all_rows(cur) == all_rows(mcur)
    con.close()
    want = all_rows(mcur)
    exported = sorted(mdb_export(path, "Table2"), key=lambda r: int(r[0]))
    assert exported == [[str(i), d] for i, d in want["Table2"]]
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def test_a_cursor_open_across_a_rollback_to_the_first_savepoint(samples, tmp_path):
    """A result read before the ROLLBACK TO keeps the rows it was given; the
    statements after it see the rows as they were at the savepoint."""
    path = str(sample_copy(samples, "V2010/indexTestV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    cur, reader = con.cursor(), con.cursor()
    cur.execute("SAVEPOINT q")
    cur.execute("INSERT INTO Table2 VALUES (50, 'gone')")
    reader.execute("SELECT id FROM Table2 ORDER BY id")
    assert reader.fetchone() == (0,)
    cur.execute("ROLLBACK TO q")
    assert reader.fetchall() == [(1,), (2,), (50,)]
    assert cur.execute("SELECT id FROM Table2 ORDER BY id").fetchall() == [(0,), (1,), (2,)]
    cur.execute("INSERT INTO Table2 VALUES (51, 'kept')")
    cur.execute("RELEASE q")
    con.close()
    assert [r[0] for r in mdb_export(path, "Table2")] == ["0", "1", "2", "51"]


# Table1 of complexDataTestV2010.accdb: a memo with version history, a
# multi-value and an attachment column, whose values are rows of hidden flat
# tables ("f_" and a hexadecimal id before the column's name, cut at 64
# characters), keyed in their column "_" + the column's name by the complex id
# the row holds.
COMPLEX_COLUMNS = ["VersionHistory_F5F8918F-0A3F-4DA9-AE71-184EE5012880", "multi-value-data",
                   "attach-data"]


def flat_rows(path):
    """The rows of each complex column's flat table, as mdb-export shows
    them, by the column's name."""
    names = run_tool(["mdb-tables", "-S", "-1", path], timeout=60).split("\n")
    found = {}
    for column in COMPLEX_COLUMNS:
        flat = [n for n in names if n.startswith("f_") and column.startswith(n[35:])]
        assert len(flat) == 1, (column, flat)
        found[column] = mdb_export(path, flat[0], by_name=True)
    return found


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("where", ["WHERE id = 'row4'", "WHERE id IN ('row1', 'row3')", ""])
def test_a_row_deleted_takes_its_complex_values_with_it(jetdump, samples, tmp_path, where, autocommit):
    path = str(sample_copy(samples, "V2010/complexDataTestV2010.accdb", tmp_path))
    before = flat_rows(path)
    con = access.connect(Database=path, Autocommit=autocommit)
    cur = con.cursor()
    cols = ", ".join(f"[{c}]" for c in COMPLEX_COLUMNS)
    owners = cur.execute(f"SELECT {cols} FROM Table1 {where}").fetchall()
    assert owners
    cur.execute(f"DELETE FROM Table1 {where}")
    left = [r[0] for r in cur.execute("SELECT id FROM Table1 ORDER BY id")]
    if not autocommit:
        con.commit()
    con.close()
    assert [r[0] for r in mdb_export(path, "Table1")] == left
    after = flat_rows(path)
    for k, column in enumerate(COMPLEX_COLUMNS):
        gone = {str(o[k]) for o in owners}
        assert after[column] == [r for r in before[column] if r["_" + column] not in gone], column
    assert sum(len(before[c]) - len(after[c]) for c in COMPLEX_COLUMNS) > 0
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=600)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def test_a_delete_of_complex_values_rolled_back_leaves_the_file_as_it_was(samples, tmp_path):
    path = str(sample_copy(samples, "V2010/complexDataTestV2010.accdb", tmp_path))
    original = open(path, "rb").read()
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    cur.execute("DELETE FROM Table1 WHERE id = 'row2'")
    con.rollback()
    assert [r[0] for r in cur.execute("SELECT id FROM Table1 ORDER BY id")] == [
        "row1", "row2", "row3", "row4"]
    con.close()
    assert open(path, "rb").read() == original


# The catalog row of the attachment column (ComplexTypeObjectID 39,
# FlatTableID 46, ConceptualTableID 109, ComplexID 4) with one field changed:
# a flat table that is the owner itself, a page that holds no table, another
# owner.
DAMAGED_COMPLEX_INFO = {"own table as flat table": (1, 109), "no such flat table": (1, 9999),
                        "another owner": (2, 46)}


@pytest.mark.parametrize("damage", sorted(DAMAGED_COMPLEX_INFO))
def test_a_damaged_complex_column_catalog_refuses_the_delete(samples, tmp_path, damage):
    path = str(sample_copy(samples, "V2010/complexDataTestV2010.accdb", tmp_path))
    data = bytearray(open(path, "rb").read())
    row = struct.pack("<4i", 39, 46, 109, 4)
    at = data.find(row)
    assert at > 0 and data.count(row) == 1
    field, value = DAMAGED_COMPLEX_INFO[damage]
    data[at + 4 * field:at + 4 * field + 4] = struct.pack("<i", value)
    open(path, "wb").write(data)
    con = access.connect(Database=path)
    with pytest.raises(access.OperationalError, match="complex column with id 4|expected table"):
        con.cursor().execute("DELETE FROM Table1 WHERE id = 'row4'")
    assert con.cursor().execute("SELECT count(*) FROM Table1").fetchone()[0] == 4
    con.close()
    assert open(path, "rb").read() == data


def test_the_transaction_keeps_the_file_after_a_rollback_to_its_first_savepoint(samples, tmp_path):
    """Rolled back to its first savepoint, the transaction is still open and
    still the file's writer: another connection's write waits and fails as
    busy until the RELEASE commits."""
    path = str(sample_copy(samples, "V2003/indexTestV2003.mdb", tmp_path))
    con = access.connect(Database=path)
    other = access.connect(Database=path, LockTimeout=200)
    cur, ocur = con.cursor(), other.cursor()
    cur.execute("SAVEPOINT q")
    cur.execute("INSERT INTO Table2 VALUES (50, 'gone')")
    cur.execute("ROLLBACK TO q")
    with pytest.raises(access.OperationalError, match="busy"):
        ocur.execute("INSERT INTO Table2 VALUES (60, 'other')")
    cur.execute("INSERT INTO Table2 VALUES (51, 'kept')")
    cur.execute("RELEASE q")
    ocur.execute("INSERT INTO Table2 VALUES (60, 'other')")
    other.close()
    con.close()
    assert [r[0] for r in mdb_export(path, "Table2")] == ["0", "1", "2", "51", "60"]
