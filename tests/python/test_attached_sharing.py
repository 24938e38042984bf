"""A database file that a statement attaches stays shared: while the
connection is open, another program (Python's sqlite3 in another process)
reads and commits to it, before and after the connection writes to it. Only
the connection's private main database is held exclusively."""
import sqlite3
import subprocess
import sys

import pytest

import access

# Reads the count of t and commits one row, without waiting for a lock.
PEER = r"""
import sqlite3, sys
path, value = sys.argv[1], int(sys.argv[2])
c = sqlite3.connect(path, timeout=0)
n = c.execute("SELECT count(*) FROM t").fetchone()[0]
c.execute("INSERT INTO t VALUES (?)", (value,))
c.commit()
c.close()
print(n)
"""


def peer_writes(path, value):
    """What the other process read before its commit; fails with its error."""
    done = subprocess.run([sys.executable, "-c", PEER, str(path), str(value)], timeout=60,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr.strip().splitlines()[-1]
    return int(done.stdout)


ATTACH_FORMS = {
    "name": lambda p: (f"ATTACH '{p}' AS a", []),
    "uri": lambda p: (f"ATTACH 'file:{p}?mode=rw' AS a", []),
    "parameter": lambda p: ("ATTACH :f AS a", [{"f": str(p)}]),
}


@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize("form", ATTACH_FORMS)
def test_another_process_reads_and_commits_to_an_attached_file(db, tmp_path, form, autocommit):
    path = tmp_path / "shared.db"
    setup = sqlite3.connect(path)
    setup.execute("CREATE TABLE t (v INTEGER)")
    setup.execute("INSERT INTO t VALUES (1)")
    setup.commit()
    setup.close()

    c = access.connect(Database=db)
    c.autocommit = autocommit
    cur = c.cursor()
    sql, args = ATTACH_FORMS[form](path)
    cur.execute(sql, *args)
    cur.execute("SELECT count(*) FROM a.t")
    assert cur.fetchall() == [(1,)]
    c.commit()
    assert peer_writes(path, 2) == 1
    cur.execute("SELECT count(*) FROM a.t")
    assert cur.fetchall() == [(2,)]
    c.commit()

    cur.execute("INSERT INTO a.t VALUES (3)")
    c.commit()
    assert peer_writes(path, 4) == 3
    cur.execute("SELECT v FROM a.t ORDER BY v")
    assert cur.fetchall() == [(1,), (2,), (3,), (4,)]
    # The connection's own database keeps its exclusive mode.
    cur.execute("PRAGMA main.locking_mode")
    assert cur.fetchall() == [("exclusive",)]
    c.close()


# Statements that only read the attached file; the first takes its lock.
READS = {
    "select": "SELECT count(*) FROM a.t",
    "join with an Access table": "SELECT count(*) FROM a.t, (SELECT 1 FROM Table3 LIMIT 1)",
    "pragma": "PRAGMA a.integrity_check",
}


@pytest.mark.parametrize("mode", ["DELETE", "WAL"])
@pytest.mark.parametrize("first", READS)
def test_a_read_holds_the_attached_file_until_the_transaction_ends(db, tmp_path, first, mode):
    # With Autocommit off, the first statement that only reads the file
    # holds it for the transaction: a writer waits (in WAL mode it commits,
    # unseen), the transaction reads the same rows again, and no other
    # connection re-keys the file under it. commit() lets go.
    path = tmp_path / "shared.db"
    setup = sqlite3.connect(path)
    setup.execute(f"PRAGMA journal_mode = {mode}")
    setup.execute("CREATE TABLE t (v INTEGER)")
    setup.execute("INSERT INTO t VALUES (1)")
    setup.commit()
    setup.close()

    c = access.connect(Database=db, Autocommit=False)
    cur = c.cursor()
    cur.execute(f"ATTACH '{path}' AS a")
    c.commit()
    cur.execute(READS[first])
    cur.fetchall()
    if mode == "WAL":
        assert peer_writes(path, 2) == 1
    else:
        with pytest.raises(AssertionError, match="database is locked"):
            peer_writes(path, 2)
    other = access.connect(Database=db)
    other.cursor().execute(f"ATTACH '{path}' AS b")
    with pytest.raises(access.Error, match="database is locked|cannot change now"):
        other.cursor().execute("PRAGMA b.encryption = AES256")
        other.cursor().execute("PRAGMA b.rekey = 'k'")
    cur.execute("SELECT v FROM a.t ORDER BY v")
    assert cur.fetchall() == [(1,)]
    c.commit()
    cur.execute("SELECT v FROM a.t ORDER BY v")
    assert cur.fetchall() == ([(1,), (2,)] if mode == "WAL" else [(1,)])
    c.commit()
    assert peer_writes(path, 3) == (2 if mode == "WAL" else 1)
    other.close()
    c.close()


# Holds the file with a written row until a line comes on its input, then
# commits it.
HOLDER = r"""
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN IMMEDIATE")
c.execute("INSERT INTO t VALUES (10)")
print("holding", flush=True)
sys.stdin.readline()
c.execute("COMMIT")
c.close()
"""


class ProcessHolder:
    def __init__(self, db, path):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == "holding\n"

    def release(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        assert self.proc.wait(timeout=60) == 0


class ConnectionHolder:
    def __init__(self, db, path):
        self.con = access.connect(Database=db, Autocommit=False)
        cur = self.con.cursor()
        cur.execute(f"ATTACH '{path}' AS a")
        cur.execute("INSERT INTO a.t VALUES (10)")

    def release(self):
        self.con.commit()
        self.con.close()


@pytest.mark.parametrize("holder", [ProcessHolder, ConnectionHolder],
                         ids=["another process", "another connection"])
def test_a_write_to_a_file_another_writer_holds_fails_and_can_be_run_again(db, tmp_path, holder):
    # Nothing waits for the other writer: the statement fails with the
    # engine's "database is locked", the transaction keeps what it did
    # before, and the same statement goes in once the other has committed.
    path = tmp_path / "shared.db"
    setup = sqlite3.connect(path)
    setup.execute("CREATE TABLE t (v INTEGER)")
    setup.commit()
    setup.close()

    c = access.connect(Database=db, Autocommit=False)
    cur = c.cursor()
    cur.execute(f"ATTACH '{path}' AS a")
    c.commit()
    cur.execute("INSERT INTO Table1 (A, B) VALUES ('pending', 'row')")
    other = holder(db, path)
    try:
        with pytest.raises(access.OperationalError, match="^database is locked$"):
            cur.execute("INSERT INTO a.t VALUES (20)")
    finally:
        other.release()
    cur.execute("INSERT INTO a.t VALUES (20)")
    c.commit()
    cur.execute("SELECT v FROM a.t ORDER BY v")
    assert cur.fetchall() == [(10,), (20,)]
    cur.execute("SELECT B FROM Table1 WHERE A = 'pending'")
    assert cur.fetchall() == [("row",)]
    c.close()
