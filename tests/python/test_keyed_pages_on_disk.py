"""A keyed SQLite file's pages reach no disk file in plaintext and no file
that another key reads: neither the statement journal a savepoint spills to a
temporary file, nor the engine's sort and temporary-table files, nor the
journal that persist mode keeps; and no connection reads the file without its
key, through the shared cache or not."""
import os
import sqlite3

import pytest

import access
from conftest import child_output

SECRET = b"SECRETROW"


def plain_file(path, count, filler=0):
    peer = sqlite3.connect(path)
    peer.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    peer.executemany("INSERT INTO t VALUES (?, ?)",
                     [(i, "SECRETROW %d " % i + "y" * filler) for i in range(count)])
    peer.commit()
    peer.close()


def encrypt(cur, name, key):
    cur.execute(f"PRAGMA {name}.encryption = AES256")
    cur.execute(f"PRAGMA {name}.rekey = '{key}'")
    assert cur.fetchall() == [("ok",)]


def open_files_holding(marker, folder):
    """The files this process has open, temporary ones included (unlinked or
    not), or that lie in folder, whose bytes hold marker."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
            if not link.startswith("/") or link.startswith(("/dev", "/proc")):
                continue
            with open(f"/proc/self/fd/{fd}", "rb") as f:
                if marker in f.read():
                    found.add(link)
        except OSError:
            continue
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            if marker in f.read():
                found.add(name)
    return found


def test_a_spilled_statement_journal_holds_no_plaintext_page(db, tmp_path):
    aux = tmp_path / "aux"
    aux.mkdir()
    path = str(aux / "a.db")
    plain_file(path, 5000, filler=300)
    c = access.connect(Database=db)
    try:
        cur = c.cursor()
        cur.execute(f"ATTACH '{path}' AS a")
        encrypt(cur, "a", "k1")
        c.autocommit = False
        cur.execute("UPDATE a.t SET s = s || '!'")
        cur.execute("SAVEPOINT s1")
        # Pages changed earlier in the transaction are copied to the
        # savepoint's journal, which spills to a temporary file.
        cur.execute("UPDATE a.t SET s = s || '?'")
        assert open_files_holding(SECRET, str(aux)) == set()
        # The journal reads back: the savepoint's changes are undone.
        cur.execute("ROLLBACK TO s1")
        cur.execute("SELECT count(*), sum(s LIKE '%!'), sum(s LIKE '%?') FROM a.t")
        assert cur.fetchall() == [(5000, 5000, 0)]
        cur.execute("UPDATE a.t SET s = s || '#' WHERE id % 2 = 0")
        cur.execute("RELEASE s1")
        c.commit()
        cur.execute("SELECT count(*), sum(s LIKE '%!#'), min(s) FROM a.t")
        assert cur.fetchall() == [(5000, 2500, "SECRETROW 0 " + "y" * 300 + "!#")]
        cur.execute("PRAGMA a.integrity_check")
        assert cur.fetchall() == [("ok",)]
    finally:
        c.close()


def pages_of_journal(data, page_size=4096, sector=512):
    """The page images of a rollback journal's records, by page number,
    read after a header of one sector, as a recovery tool would."""
    pages = {}
    at = sector
    while at + 4 + page_size + 4 <= len(data):
        number = int.from_bytes(data[at:at + 4], "big")
        if number == 0 or number > 100000:
            break
        pages[number] = data[at + 4:at + 4 + page_size]
        at += 8 + page_size
    return pages


def rows_under(cur, path, key):
    """The row count key reads from the file, or None when it reads none."""
    try:
        cur.execute(f"ATTACH '{path}' AS r KEY '{key}'")
    except access.Error:
        return None
    try:
        cur.execute("SELECT count(*) FROM r.t")
        return cur.fetchall()[0][0]
    except access.Error:
        return None
    finally:
        cur.execute("DETACH r")


@pytest.mark.parametrize("former", ["", "oldkey"])
def test_a_kept_journal_holds_nothing_of_the_former_key(db, tmp_path, former):
    path = str(tmp_path / "a.db")
    plain_file(path, 500)
    c = access.connect(Database=db)
    try:
        cur = c.cursor()
        cur.execute(f"ATTACH '{path}' AS a")
        cur.execute("PRAGMA a.journal_mode = persist")
        if former:
            encrypt(cur, "a", former)
        encrypt(cur, "a", "newkey")
        journal = open(path + "-journal", "rb").read()
        assert SECRET not in journal
        rebuilt = tmp_path / "rebuilt.db"
        pages = pages_of_journal(journal)
        rebuilt.write_bytes(b"".join(pages.get(n, bytes(4096))
                                     for n in range(1, max(pages, default=0) + 1)))
        if pages and not former:
            assert rows_under(cur, str(rebuilt), "") is None
        if pages and former:
            assert rows_under(cur, str(rebuilt), former) is None
        # The journal still serves the transactions that follow.
        cur.execute("UPDATE a.t SET s = s || '!' WHERE id < 10")
        assert SECRET not in open(path + "-journal", "rb").read()
        cur.execute("DETACH a")
        assert rows_under(cur, path, "newkey") == 500
        assert former == "" or rows_under(cur, path, former) is None
    finally:
        c.close()


@pytest.mark.parametrize("clause,message", [
    ("", "attach it with its key"),
    ("KEY ''", "attach it with its key"),
    ("KEY x''", "attach it with its key"),
    ("KEY 'wrong'", "cannot be applied"),
    ("KEY 'k1'", None),
])
def test_a_file_shared_through_the_cache_is_read_only_with_its_key(db, tmp_path, clause, message):
    path = str(tmp_path / "a.db")
    plain_file(path, 300)
    first = access.connect(Database=db)
    second = access.connect(Database=db)
    try:
        cur = first.cursor()
        cur.execute(f"ATTACH '{path}' AS a")
        encrypt(cur, "a", "k1")
        cur.execute("DETACH a")
        cur.execute(f"ATTACH 'file:{path}?cache=shared' AS a KEY 'k1'")
        other = second.cursor()
        if message is None:
            other.execute(f"ATTACH 'file:{path}?cache=shared' AS b {clause}")
            other.execute("SELECT count(*) FROM b.t")
            assert other.fetchall() == [(300,)]
            return
        with pytest.raises(access.Error, match=message):
            other.execute(f"ATTACH 'file:{path}?cache=shared' AS b {clause}")
        other.execute("SELECT name FROM pragma_database_list")
        assert "b" not in [r[0] for r in other.fetchall()]
        # The first connection keeps reading the file with its key.
        cur.execute("SELECT count(*) FROM a.t")
        assert cur.fetchall() == [(300,)]
    finally:
        second.close()
        first.close()


# Runs each statement on a keyed attached file (argv[2]) and on a plain one
# (argv[3]), each on a connection of its own, in a process whose temporary
# folder is argv[4]; prints, per connection and statement, the most bytes
# that the files it held open there held at once while the statement ran,
# whether any of them ever held the plaintext marker, and the rows. The
# engine deletes its temporary files as it opens them, so a thread reads
# them through the process's descriptors while they live.
SPILL_CHILD = r"""
import json, os, sys, threading
folder = sys.argv[4]
os.environ["SQLITE_TMPDIR"] = folder
import access

class Watch(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.done, self.most, self.holds = threading.Event(), 0, False
    def run(self):
        while not self.done.is_set():
            size = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if not os.readlink(f"/proc/self/fd/{fd}").startswith(folder):
                        continue
                    with open(f"/proc/self/fd/{fd}", "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                size += len(data)
                self.holds = self.holds or b"SECRETROW" in data
            self.most = max(self.most, size)

out = {}
for label, path in (("keyed", sys.argv[2]), ("plain", sys.argv[3])):
    c = access.connect(Database=sys.argv[1])
    cur = c.cursor()
    cur.execute(f"ATTACH '{path}' AS a")
    if label == "keyed":
        cur.execute("PRAGMA a.encryption = AES256")
        cur.execute("PRAGMA a.rekey = 'k1'")
    out[label] = []
    for sql in json.loads(sys.argv[5]):
        w = Watch()
        w.start()
        cur.execute(sql)
        rows = cur.fetchall()
        w.done.set()
        w.join()
        out[label].append([w.most, w.holds, [list(r) for r in rows[:2]], len(rows)])
    c.close()
print(json.dumps(out))
"""

SPILLING = [
    # The sorter's runs.
    ("SELECT s FROM a.t ORDER BY s DESC",
     [["SECRETROW 9999 " + "y" * 300], ["SECRETROW 9998 " + "y" * 300]], 20000),
    ("SELECT substr(s, 1, 11), count(*) FROM a.t GROUP BY s ORDER BY 1 LIMIT 2",
     [["SECRETROW 0", 1], ["SECRETROW 1", 1]], 2),
    # A transient table's pages.
    ("SELECT count(*) FROM (SELECT DISTINCT s FROM a.t)", [[20000]], 1),
    ("WITH x AS MATERIALIZED (SELECT * FROM a.t) "
     "SELECT count(*), sum(x.s = y.s) FROM x, x AS y WHERE x.id = y.id", [[20000, 20000]], 1),
]


def test_a_keyed_connection_writes_no_row_to_the_temporary_folder(db, tmp_path):
    import json
    keyed, plain = tmp_path / "keyed.db", tmp_path / "plain.db"
    plain_file(str(keyed), 20000, filler=300)
    plain_file(str(plain), 20000, filler=300)
    folder = tmp_path / "tmp"
    folder.mkdir()
    out = json.loads(child_output(SPILL_CHILD, db, keyed, plain, f"{folder}/",
                                  json.dumps([q for q, _, _ in SPILLING])))
    for (sql, first, count), on_keyed, on_plain in zip(SPILLING, out["keyed"], out["plain"]):
        # A connection without a key spills the statement to the folder (more
        # than a megabyte); one that holds a key keeps it all in memory.
        assert on_plain[0] > 1 << 20, sql
        assert on_keyed[:2] == [0, False], sql
        assert on_keyed[2:] == on_plain[2:] == [first, count], sql


def test_a_connection_that_holds_a_key_keeps_its_temporary_data_in_memory(db, tmp_path):
    keyed, plain = str(tmp_path / "keyed.db"), str(tmp_path / "plain.db")
    plain_file(keyed, 10)
    plain_file(plain, 10)
    c = access.connect(Database=db)
    try:
        cur = c.cursor()
        cur.execute("PRAGMA temp_store = FILE")
        cur.execute(f"ATTACH '{plain}' AS p")
        cur.execute(f"ATTACH '{keyed}' AS k")
        cur.execute("PRAGMA temp_store")
        assert cur.fetchall() == [(1,)]
        # Taking a key, by a key change or by an ATTACH with the key, puts
        # the temporary data in memory.
        encrypt(cur, "k", "k1")
        cur.execute("PRAGMA temp_store")
        assert cur.fetchall() == [(2,)]
        for value in ("FILE", "file", "1", "0", "DEFAULT", "'1'"):
            with pytest.raises(access.Error, match="temp_store stays MEMORY"):
                cur.execute(f"PRAGMA temp_store = {value}")
        for value in ("MEMORY", "2"):
            cur.execute(f"PRAGMA temp_store = {value}")
        cur.execute("PRAGMA temp_store")
        assert cur.fetchall() == [(2,)]
        cur.execute("DETACH k")
        # No key held: the connection chooses again.
        cur.execute("PRAGMA temp_store = FILE")
        cur.execute(f"ATTACH '{keyed}' AS k KEY 'k1'")
        cur.execute("PRAGMA temp_store")
        assert cur.fetchall() == [(2,)]
        with pytest.raises(access.Error, match="temp_store stays MEMORY"):
            cur.execute("PRAGMA temp_store = FILE")
        cur.execute("SELECT count(*) FROM k.t, p.t")
        assert cur.fetchall() == [(100,)]
    finally:
        c.close()


# Two connections of one process share a keyed file through the cache; the
# second is idle, reading or writing (argv[3]) when the first changes the
# key. Prints what the key change gave, what each connection reads once the
# second has ended its transaction, then the rows each key reads from the
# file once both are closed.
SHARED_REKEY_CHILD = r"""
import json, sqlite3, sys
import access
db, path, other_state = sys.argv[1:4]
peer = sqlite3.connect(path)
peer.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
peer.executemany("INSERT INTO t VALUES (?, ?)", [(i, "SECRETROW %d" % i) for i in range(300)])
peer.commit()
peer.close()
first, second = access.connect(Database=db), access.connect(Database=db)
a, b = first.cursor(), second.cursor()
a.execute(f"ATTACH '{path}' AS x")
a.execute("PRAGMA x.encryption = AES256")
a.execute("PRAGMA x.rekey = 'k1'")
a.execute("DETACH x")
a.execute(f"ATTACH 'file:{path}?cache=shared' AS x KEY 'k1'")
b.execute(f"ATTACH 'file:{path}?cache=shared' AS y KEY 'k1'")
if other_state != "idle":
    second.autocommit = False
    b.execute("SELECT count(*) FROM y.t" if other_state == "reading"
              else "UPDATE y.t SET s = 'changed' WHERE id = 1")
try:
    a.execute("PRAGMA x.rekey = 'k2'")
    outcome = ["ok", a.fetchall()[0][0]]
except access.Error as e:
    outcome = [type(e).__name__, str(e)]
second.rollback()
reads = []
for cur in (a, b):
    try:
        cur.execute("SELECT count(*) FROM %s.t" % ("x" if cur is a else "y"))
        reads.append(cur.fetchall()[0][0])
    except access.Error as e:
        reads.append(str(e))
second.close()
first.close()
keys = {}
third = access.connect(Database=db)
check = third.cursor()
for key in ("k1", "k2"):
    try:
        check.execute(f"ATTACH '{path}' AS z KEY '{key}'")
    except access.Error:
        keys[key] = None
        continue
    check.execute("SELECT count(*), sum(s = 'changed') FROM z.t")
    keys[key] = list(check.fetchall()[0])
    check.execute("PRAGMA z.integrity_check")
    assert check.fetchall() == [("ok",)]
    check.execute("DETACH z")
third.close()
print(json.dumps([outcome, reads, keys]))
"""


@pytest.mark.parametrize("other_state,outcome,under", [
    # Nothing of the file is in use elsewhere: the key changes for both.
    ("idle", ["ok", "ok"], "k2"),
    # The other connection holds the file's pages in a transaction: the key
    # change fails at once, and the file stays whole under its key.
    ("reading", ["OperationalError", "locked"], "k1"),
    ("writing", ["OperationalError", "locked"], "k1"),
])
def test_a_key_change_on_a_file_shared_through_the_cache_never_waits(db, tmp_path, other_state,
                                                                     outcome, under):
    import json
    got, reads, keys = json.loads(child_output(SHARED_REKEY_CHILD, db, tmp_path / "a.db",
                                               other_state, timeout=60))
    assert got[0] == outcome[0] and outcome[1] in got[1], got
    # Each connection goes on reading the file.
    assert reads == [300, 300]
    assert keys == {"k1": None, "k2": None, under: [300, 0]}


@pytest.mark.parametrize("how_b_stops", ["detach", "close"])
@pytest.mark.parametrize("b_attaches", ["plain", "keyed then decrypted"])
def test_a_file_shared_through_the_cache_is_not_encrypted_under_another_connection(
        db, tmp_path, b_attaches, how_b_stops):
    import hashlib
    path = str(tmp_path / "k.db")
    plain_file(path, 50)
    first, second = access.connect(Database=db), access.connect(Database=db)
    try:
        a, b = first.cursor(), second.cursor()
        a.execute(f"ATTACH 'file:{path}?cache=shared' AS x")
        if b_attaches == "plain":
            b.execute(f"ATTACH 'file:{path}?cache=shared' AS y")
        else:
            # B names the key; once the file is plain again B holds no key
            # and may keep its temporary data in files.
            encrypt(a, "x", "k0")
            b.execute(f"ATTACH 'file:{path}?cache=shared' AS y KEY 'k0'")
            a.execute("PRAGMA x.rekey = ''")
            b.execute("PRAGMA temp_store = FILE")
        with open(path, "rb") as f:
            before = hashlib.sha256(f.read()).digest()
        # Encrypted, the file's rows would go through B's temporary files in
        # plain text: the change is refused and the file stays as it was.
        a.execute("PRAGMA x.encryption = AES256")
        with pytest.raises(access.Error, match="shared through the cache with another connection"):
            a.execute("PRAGMA x.rekey = 'k1'")
        with open(path, "rb") as f:
            assert hashlib.sha256(f.read()).digest() == before
        b.execute("SELECT count(*) FROM y.t")
        assert b.fetchall() == [(50,)]
        # Without the other connection the file is encrypted.
        if how_b_stops == "detach":
            b.execute("DETACH y")
        else:
            second.close()
        encrypt(a, "x", "k1")
        a.execute("SELECT count(*) FROM x.t")
        assert a.fetchall() == [(50,)]
        with pytest.raises(sqlite3.DatabaseError):
            sqlite3.connect(path).execute("SELECT count(*) FROM t").fetchall()
    finally:
        for c in (first, second):
            try:
                c.close()
            except access.Error:
                pass



@pytest.mark.parametrize("failing", [
    "PRAGMA a.key = 'k1'",       # the file is plain
    "PRAGMA a.rekey = 'k1'",     # no algorithm
    "PRAGMA a.hexrekey = '6b32'",
])
def test_a_key_pragma_that_fails_leaves_the_temporary_data_as_it_was(db, tmp_path, failing):
    plain = str(tmp_path / "plain.db")
    plain_file(plain, 10)
    c = access.connect(Database=db)
    try:
        cur = c.cursor()
        cur.execute("PRAGMA temp_store = FILE")
        cur.execute(f"ATTACH '{plain}' AS a")
        # No key is taken: the connection keeps its choice.
        with pytest.raises(access.Error):
            cur.execute(failing)
        cur.execute("PRAGMA temp_store")
        assert cur.fetchall() == [(1,)]
        cur.execute("PRAGMA temp_store = DEFAULT")
    finally:
        c.close()


# A thread reads a file shared through the cache over and over on one
# connection while the main thread runs statements on another (argv[3]: the
# statement, "rekey" for key changes); argv[4] keyed or plain. The engine's
# lock on the shared file and the interpreter lock must never wait for each
# other: the child ends.
SHARED_THREAD_CHILD = r"""
import sqlite3, sys, threading, time
import access
db, path, what, keyed = sys.argv[1:5]
peer = sqlite3.connect(path)
peer.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
peer.executemany("INSERT INTO t VALUES (?, ?)", [(i, "SECRETROW %d" % i + "y" * 50)
                                                 for i in range(3000)])
peer.commit()
peer.close()
first, second = access.connect(Database=db), access.connect(Database=db)
a = first.cursor()
clause = ""
if keyed == "keyed":
    a.execute(f"ATTACH '{path}' AS x")
    a.execute("PRAGMA x.encryption = AES256")
    a.execute("PRAGMA x.rekey = 'k1'")
    a.execute("DETACH x")
    clause = " KEY 'k1'"
a.execute(f"ATTACH 'file:{path}?cache=shared' AS x{clause}")
second.cursor().execute(f"ATTACH 'file:{path}?cache=shared' AS y{clause}")
stop = threading.Event()
reads = [0]
def read():
    b = second.cursor()
    while not stop.is_set():
        try:
            b.execute("SELECT count(*), sum(length(s)) FROM y.t")
            b.fetchall()
            reads[0] += 1
        except access.Error as e:
            assert "locked" in str(e) or "no longer opens" in str(e), e
thread = threading.Thread(target=read, daemon=True)
thread.start()
while reads[0] == 0:
    time.sleep(0.01)
for i in range(20):
    try:
        if what == "rekey":
            a.execute(f"PRAGMA x.rekey = 'k{i + 2}'")
        elif what == "write":
            a.executemany("UPDATE x.t SET s = s || '' WHERE id = ?", [(i,), (i + 1,)])
            first.commit()
            continue
        else:
            a.execute(what)
        a.fetchall()
    except access.Error as e:
        assert "locked" in str(e), e
        first.rollback()
stop.set()
thread.join()
print("done")
"""


@pytest.mark.parametrize("what,keyed", [
    ("rekey", "keyed"),
    ("SELECT count(*) FROM x.t", "keyed"),
    ("SELECT count(*) FROM x.t", "plain"),
    ("write", "plain"),
])
def test_a_statement_beside_a_thread_reading_a_shared_file_never_hangs(db, tmp_path, what, keyed):
    for run in range(5):
        path = tmp_path / f"k{run}.db"
        assert child_output(SHARED_THREAD_CHILD, db, path, what, keyed, timeout=60) == "done\n"
