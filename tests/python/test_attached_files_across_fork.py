"""An attached SQLite file, like the Access file, belongs to the process that
opened it: a child made by fork that holds the parent's connection never
changes a byte of it, whatever the child does with that connection (closes
it, drops it, or goes on with a statement it forked in the middle of)."""

import os
import sqlite3
import subprocess

import pytest

import access
from conftest import child_output, sample_copy

COMMON = r"""
import gc, hashlib, os, sqlite3, sys, threading, time
import access

HASHES = '''
import hashlib, sys
for name in sys.argv[1:]:
    try:
        with open(name, "rb") as f:
            print(hashlib.sha256(f.read()).hexdigest())
    except FileNotFoundError:
        print(None)
'''

def state(lite):
    # The attached file's bytes and its journal's, as another process sees
    # them: read there, since a close of any descriptor of the file here
    # would release every record lock this process holds on it.
    import subprocess
    names = [lite, lite + "-journal", lite + "-wal"]
    return subprocess.run([sys.executable, "-c", HASHES, *names], capture_output=True, text=True,
                          check=True).stdout.split()

def wait(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
"""

def _mount(*args):
    return subprocess.run(["mount", *map(str, args)], capture_output=True, text=True)


@pytest.fixture(params=["local", "overlay"])
def wal_folder(request, tmp_path):
    """Where the SQLite file lies: in the test's own folder, or on an overlay
    whose upper layer is another file system than its lower one. The table of
    a process's mappings names a file of the overlay by the layer's device
    and inode, which are not those that stat reports for its name."""
    if request.param == "local":
        yield tmp_path
        return
    upper_fs, lower, merged = tmp_path / "upper-fs", tmp_path / "lower", tmp_path / "merged"
    for d in (upper_fs, lower, merged):
        d.mkdir()
    done = _mount("-t", "tmpfs", "tmpfs", upper_fs)
    if done.returncode != 0:
        pytest.skip("mounting a file system is refused here: " + done.stderr.strip())
    try:
        (upper_fs / "upper").mkdir()
        (upper_fs / "work").mkdir()
        done = _mount("-t", "overlay", "overlay", "-o",
                      "lowerdir=%s,upperdir=%s,workdir=%s" % (lower, upper_fs / "upper",
                                                              upper_fs / "work"), merged)
        if done.returncode != 0:
            pytest.skip("mounting an overlay is refused here: " + done.stderr.strip())
        try:
            yield merged
        finally:
            subprocess.run(["umount", str(merged)], check=True)
    finally:
        subprocess.run(["umount", str(upper_fs)], check=True)


# The parent holds an open transaction on the attached file (rollback
# journal; the cache is small, so changed pages already sit in the file and
# their old images in the journal) when it forks. The child closes or drops
# its copy of the connection; the parent then commits.
OPEN_TRANSACTION = COMMON + r"""
access_path, lite, step, shape = sys.argv[1:5]
s = sqlite3.connect(lite)
if shape == "wal":
    s.execute("PRAGMA journal_mode = WAL")
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
if shape == "index":
    s.execute("CREATE INDEX tb ON t(b)")
s.executemany("INSERT INTO t(b) VALUES (?)", [("o" * 500,)] * 300)
s.commit()
s.close()
con = access.connect(Database=access_path)
con.autocommit = False
cur = con.cursor()
cur.execute("ATTACH ? AS s", (lite,))
cur.execute("PRAGMA s.cache_size = 5")
cur.execute("INSERT INTO Table1 (A, I) VALUES ('parent', True)")
cur.execute("UPDATE s.t SET b = 'n' || b")
before = state(lite)
pid = os.fork()
if pid == 0:
    try:
        if step == "close":
            con.close()
        elif step == "drop":
            del cur, con
            gc.collect()
        elif step == "exit":
            # The interpreter ends, freeing what is left.
            sys.exit(0)
        print("child ended", flush=True)
    except BaseException as e:
        print("child", type(e).__name__, e, flush=True)
    os._exit(0)
print("child exit", wait(pid))
print("untouched", state(lite) == before)
con.commit()
con.close()
print("committed")
"""


@pytest.mark.parametrize("shape", ["plain", "index", "wal"])
@pytest.mark.parametrize("step", ["close", "drop"])
def test_a_child_leaves_the_parents_attached_transaction_alone(samples, tmp_path, step, shape):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite = tmp_path / "s.db"
    out = child_output(OPEN_TRANSACTION, path, lite, step, shape, timeout=90).splitlines()
    assert out == ["child ended", "child exit 0", "untouched True", "committed"], out
    r = sqlite3.connect(lite)
    assert r.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert r.execute("SELECT COUNT(*), SUM(b LIKE 'n%') FROM t").fetchone() == (300, 300)
    r.close()
    assert not os.path.exists(str(lite) + "-journal")
    con = access.connect(Database=str(path), ReadOnly=True)
    rows = con.cursor().execute("SELECT COUNT(*) FROM Table1 WHERE A = 'parent'").fetchone()
    con.close()
    assert rows[0] == 1


# The child's own connection to the same attached file writes it as any
# connection does (its journal made and deleted), beside the inherited one.
OWN_CONNECTION = COMMON + r"""
access_path, lite = sys.argv[1:3]
s = sqlite3.connect(lite)
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
s.commit()
s.close()
con = access.connect(Database=access_path)
cur = con.cursor()
cur.execute("ATTACH ? AS s", (lite,))
cur.execute("INSERT INTO s.t(b) VALUES ('parent')")
pid = os.fork()
if pid == 0:
    own = access.connect(Database=access_path)
    c = own.cursor()
    c.execute("ATTACH ? AS s", (lite,))
    c.execute("INSERT INTO s.t(b) VALUES ('child')")
    own.close()
    print("journal left", os.path.exists(lite + "-journal"), flush=True)
    con.close()
    os._exit(0)
print("child exit", wait(pid))
cur.execute("INSERT INTO s.t(b) VALUES ('parent again')")
print(cur.execute("SELECT b FROM s.t ORDER BY a").fetchall())
con.close()
"""


def test_a_childs_own_connection_writes_the_attached_file(samples, tmp_path):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    out = child_output(OWN_CONNECTION, path, tmp_path / "s.db", timeout=90).splitlines()
    assert out == ["journal left False", "child exit 0",
                   "[('parent',), ('child',), ('parent again',)]"], out


# The process forks inside the program's code that a running statement calls
# (executemany's rows, a value's conversion): the child's rest of that
# statement cannot write the parent's attached file, and fails; the parent's
# statement ends as if no child had been made.
IN_STATEMENT = COMMON + r"""
access_path, lite, where, autocommit = sys.argv[1:5]
s = sqlite3.connect(lite)
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
s.commit()
s.close()
con = access.connect(Database=access_path)
con.autocommit = autocommit == "on"
cur = con.cursor()
cur.execute("ATTACH ? AS s", (lite,))
me = os.getpid()

def fork_here():
    before = state(lite)
    pid = os.fork()
    if pid > 0:
        print("child exit", wait(pid), flush=True)
        print("untouched", state(lite) == before, flush=True)

def who():
    return "parent" if os.getpid() == me else "child"

def rows():
    for i in range(6):
        if i == 3:
            fork_here()
        yield (i, who())

class Number:
    def __index__(self):
        fork_here()
        return 7

try:
    if where == "rows":
        cur.executemany("INSERT INTO s.t(a, b) VALUES (?, ?)", rows())
    else:
        cur.execute("INSERT INTO s.t(a, b) VALUES (?, 'parent')", (Number(),))
    if not con.autocommit:
        con.commit()
    print(who(), "ended", flush=True)
except access.Error as e:
    print(who(), "failed", flush=True)
if os.getpid() != me:
    con.close()
    os._exit(0)
con.close()
"""


@pytest.mark.parametrize("autocommit", ["on", "off"])
@pytest.mark.parametrize("where, want", [("rows", [(0, "parent"), (1, "parent"), (2, "parent"),
                                                   (3, "parent"), (4, "parent"), (5, "parent")]),
                                         ("value", [(7, "parent")])])
def test_a_statement_forked_in_does_not_finish_in_the_child(samples, tmp_path, where, want,
                                                            autocommit):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite = tmp_path / "s.db"
    out = child_output(IN_STATEMENT, path, lite, where, autocommit, timeout=90).splitlines()
    assert out == ["child failed", "child exit 0", "untouched True", "parent ended"], out
    r = sqlite3.connect(lite)
    assert r.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert r.execute("SELECT a, b FROM t ORDER BY a").fetchall() == want
    r.close()


# A thread of the parent runs a statement at the fork; in the child a new
# thread, which may be given that thread's identity, ends the transaction or
# closes: the ends are refused as any use of the inherited connection is,
# and the close returns at once.
THREAD_AT_FORK = COMMON + r"""
access_path, lite = sys.argv[1:3]
s = sqlite3.connect(lite)
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
s.commit()
s.close()
con = access.connect(Database=access_path)
con.autocommit = False
cur = con.cursor()
cur.execute("ATTACH ? AS s", (lite,))
cur.execute("INSERT INTO s.t(b) VALUES ('parent')")
started = threading.Event()

def slow_rows():
    started.set()
    for i in range(3):
        yield ("gen %d" % i,)
        time.sleep(0.5)

busy = con.cursor()
t = threading.Thread(target=lambda: busy.executemany("INSERT INTO s.t(b) VALUES (?)", slow_rows()))
t.start()
started.wait()
time.sleep(0.1)
before = state(lite)
pid = os.fork()
if pid == 0:
    def act():
        for name, f in [("commit", con.commit), ("rollback", con.rollback),
                        ("autocommit", lambda: setattr(con, "autocommit", True)),
                        ("close", con.close), ("cursor", con.cursor)]:
            try:
                f()
                print(name, "ended", flush=True)
            except access.Error as e:
                print(name, type(e).__name__, str(e)[:60], flush=True)
    c = threading.Thread(target=act)
    c.start()
    c.join()
    os._exit(0)
print("child exit", wait(pid), flush=True)
print("untouched", state(lite) == before, flush=True)
t.join()
con.commit()
con.close()
"""

REFUSED = "OperationalError Cannot use the connection to the database file"


def test_ending_the_transaction_in_a_child_thread_is_refused_as_inherited(samples, tmp_path):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite = tmp_path / "s.db"
    out = child_output(THREAD_AT_FORK, path, lite, timeout=90).splitlines()
    want = [REFUSED, REFUSED, REFUSED, "ended", "InterfaceError connection is closed"]
    assert len(out) == len(want) + 2, out
    for line, (name, expected) in zip(out, zip(["commit", "rollback", "autocommit", "close",
                                                 "cursor"], want)):
        assert line.startswith(f"{name} {expected}"), out
    assert out[-2:] == ["child exit 0", "untouched True"], out
    r = sqlite3.connect(lite)
    assert r.execute("SELECT b FROM t ORDER BY a").fetchall() == [
        ("parent",), ("gen 0",), ("gen 1",), ("gen 2",)]
    r.close()


# The child closes the connection it inherited, or keeps it, and opens its
# own to the same attached file: that one reads and writes the file as a
# connection of any other process would, before and after the parent ends
# its transaction and closes its connection (in WAL mode the last close of
# a file ends its log, which must not take the child's commits with it),
# whatever locks the parent held at the fork. The child's close changes no
# byte of the parent's files.
CLOSED_THEN_OWN = COMMON + r"""
access_path, lite, held, shape, inherited = sys.argv[1:6]
s = sqlite3.connect(lite)
if shape == "wal":
    s.execute("PRAGMA journal_mode = WAL")
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
s.executemany("INSERT INTO t(b) VALUES (?)", [("o",)] * 50)
s.commit()
s.close()
con = access.connect(Database=access_path)
cur = con.cursor()
cur.execute("ATTACH ? AS s", (lite,))
cur.execute("SELECT COUNT(*) FROM s.t").fetchone()
if held == "txn":
    con.autocommit = False
    cur.execute("INSERT INTO s.t(b) VALUES ('parent')")
to_parent, from_child = os.pipe()
to_child, from_parent = os.pipe()
before = state(lite)
pid = os.fork()
if pid == 0:
    out = []
    try:
        if inherited == "closed":
            con.close()
        os.write(from_child, b"c")
        os.read(to_child, 1)  # the parent has committed
        own = access.connect(Database=access_path)
        c = own.cursor()
        c.execute("ATTACH ? AS s", (lite,))
        out.append("reads %d" % c.execute("SELECT COUNT(*) FROM s.t").fetchone()[0])
        c.execute("INSERT INTO s.t(b) VALUES ('child1')")
        os.write(from_child, b"1")
        os.read(to_child, 1)  # the parent has closed its connection
        c.execute("INSERT INTO s.t(b) VALUES ('child2')")
        out.append(c.execute("SELECT group_concat(b) FROM s.t WHERE b != 'o'").fetchone()[0])
        own.close()
    except BaseException as e:
        out.append("%s %s" % (type(e).__name__, e))
        os.write(from_child, b"1")
    print("child", out, flush=True)
    os._exit(0)
os.read(to_parent, 1)  # the child has closed its copy
print("untouched", state(lite) == before, flush=True)
con.commit()
os.write(from_parent, b"c")
os.read(to_parent, 1)
con.close()
if shape == "wal":
    # A process that uses the log's shared index holds a read lock on its
    # byte 128; one that finds nobody holding it empties the index.
    import fcntl
    fd = os.open(lite + "-shm", os.O_RDWR)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 128)
        print("index in use False", flush=True)
    except OSError:
        print("index in use True", flush=True)
    os.close(fd)
os.write(from_parent, b"2")
print("child exit", wait(pid), flush=True)
"""


# A connection that was writing the log at the fork ("txn", "wal") is left
# open in the child even when closed there (its rollback would rewrite the
# log's index, shared with the parent); the locks it held are the parent's.
@pytest.mark.parametrize("inherited", ["closed", "kept"])
@pytest.mark.parametrize("held, shape", [("idle", "plain"), ("txn", "plain"), ("idle", "wal"),
                                         ("txn", "wal")])
def test_a_childs_own_connection_uses_the_file_as_another_process_would(samples, tmp_path, held,
                                                                        shape, inherited):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite = tmp_path / "s.db"
    out = child_output(CLOSED_THEN_OWN, path, lite, held, shape, inherited,
                       timeout=90).splitlines()
    parent = ["parent"] if held == "txn" else []
    rows = ",".join(parent + ["child1", "child2"])
    in_use = ["index in use True"] if shape == "wal" else []
    assert out == ["untouched True", *in_use,
                   f"child ['reads {50 + len(parent)}', '{rows}']", "child exit 0"], out
    r = sqlite3.connect(lite)
    assert r.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert r.execute("SELECT group_concat(b) FROM t WHERE b != 'o'").fetchone()[0] == rows
    r.close()
    assert not os.path.exists(str(lite) + "-journal")


# The parent's write transaction is open at the fork, and the child keeps
# the inherited connection. A read transaction of the child's own connection
# keeps the file as it first read it: with a rollback journal its lock keeps
# the parent's commit out until it ends (as another process's would); with
# a write-ahead log the parent commits and the child reads on from its own
# snapshot.
SNAPSHOT = COMMON + r"""
access_path, lite, shape = sys.argv[1:4]
s = sqlite3.connect(lite)
if shape == "wal":
    s.execute("PRAGMA journal_mode = WAL")
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
s.executemany("INSERT INTO t(b) VALUES (?)", [(0,)] * 10)
s.commit()
s.close()
con = access.connect(Database=access_path)
cur = con.cursor()
cur.execute("ATTACH ? AS s", (lite,))
con.autocommit = False
cur.execute("UPDATE s.t SET b = 1")
to_parent, from_child = os.pipe()
to_child, from_parent = os.pipe()
pid = os.fork()
if pid == 0:
    own = access.connect(Database=access_path)
    own.autocommit = False
    c = own.cursor()
    c.execute("ATTACH ? AS s", (lite,))
    seen = [c.execute("SELECT SUM(b) FROM s.t").fetchone()[0]]
    os.write(from_child, b"r")
    os.read(to_child, 1)  # the parent has tried to commit
    seen.append(c.execute("SELECT SUM(b) FROM s.t").fetchone()[0])
    own.rollback()
    print("child saw", seen, flush=True)
    own.close()
    os.write(from_child, b"e")
    os._exit(0)
os.read(to_parent, 1)
try:
    con.commit()
    print("parent committed", flush=True)
except access.OperationalError as e:
    print("parent:", str(e)[:18], flush=True)
os.write(from_parent, b"t")
os.read(to_parent, 1)
con.commit()
cur.execute("SELECT SUM(b) FROM s.t")
print("then", cur.fetchone()[0], "child exit", wait(pid), flush=True)
con.close()
"""


@pytest.mark.parametrize("shape, parent", [("plain", "parent: database is locked"),
                                           ("wal", "parent committed")])
def test_a_childs_own_read_transaction_keeps_its_snapshot(samples, tmp_path, shape, parent):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    out = child_output(SNAPSHOT, path, tmp_path / "s.db", shape, timeout=90).splitlines()
    assert out == [parent, "child saw [0, 0]", "then 10 child exit 0"], out


# The parent's write transaction is open at the fork; the child closes its
# copy or keeps it, and the parent commits and then rewrites every row, one
# value per transaction. Each read of the child's own connection sees one commit whole
# (or, while the parent commits, finds the file locked).
CLOSED_THEN_READS = COMMON + r"""
access_path, lite, inherited = sys.argv[1:4]
s = sqlite3.connect(lite)
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)")
s.execute("CREATE INDEX tb ON t(b)")
s.executemany("INSERT INTO t(b, c) VALUES (0, ?)", [("x" * 300,)] * 2000)
s.commit()
s.close()
con = access.connect(Database=access_path)
cur = con.cursor()
cur.execute("ATTACH ? AS s", (lite,))
con.autocommit = False
cur.execute("UPDATE s.t SET b = 0")
to_parent, from_child = os.pipe()
pid = os.fork()
if pid == 0:
    if inherited == "closed":
        con.close()
    own = access.connect(Database=access_path)
    c = own.cursor()
    c.execute("ATTACH ? AS s", (lite,))
    os.write(from_child, b"r")
    seen, bad = set(), []
    end = time.monotonic() + 3
    while time.monotonic() < end:
        try:
            got = tuple(c.execute("SELECT COUNT(*), COUNT(DISTINCT b), MIN(b) FROM s.t").fetchone())
            if got[:2] != (2000, 1):
                bad.append(got)
            seen.add(got[2])
        except access.Error as e:
            # A read waits at most a while for the parent's commit to end.
            if "database is locked" not in str(e):
                bad.append(str(e)[:60])
    own.close()
    print("child bad", bad[:3], "rounds seen", len(seen) > 1, flush=True)
    os._exit(0)
def commit():
    # The child's reads may keep a commit from its lock a while.
    for _ in range(1000):
        try:
            con.commit()
            return
        except access.OperationalError as e:
            if "database is locked" not in str(e):
                raise
            time.sleep(0.002)
    raise RuntimeError("no commit")

os.read(to_parent, 1)
commit()
cur.execute("PRAGMA s.cache_size = 20")
end = time.monotonic() + 3
rounds = 0
while time.monotonic() < end:
    rounds += 1
    cur.execute("UPDATE s.t SET b = ?", (rounds,))
    commit()
print("child exit", wait(pid), flush=True)
con.close()
"""


@pytest.mark.parametrize("inherited", ["closed", "kept"])
def test_a_childs_own_connection_reads_whole_commits(samples, tmp_path, inherited):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite = tmp_path / "s.db"
    out = child_output(CLOSED_THEN_READS, path, lite, inherited, timeout=90).splitlines()
    assert out == ["child bad [] rounds seen True", "child exit 0"], out
    r = sqlite3.connect(lite)
    assert r.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    r.close()


# WAL mode: the process forks inside a write transaction's statement, with
# frames of the transaction in the log beyond a commit, and the child leaves
# through the statement (an exception out of its parameter rows, then the
# interpreter's end frees the connection). The log's index is memory shared
# with the parent: the child's end of the connection leaves it as it was, and
# the parent's transaction goes on over it.
STATEMENT_IN_LOG = COMMON + r"""
access_path, lite = sys.argv[1:3]
s = sqlite3.connect(lite)
s.execute("PRAGMA journal_mode = WAL")
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
s.execute("CREATE INDEX tb ON t(b)")
s.executemany("INSERT INTO t(b) VALUES (?)", [("o" * 300,)] * 1000)
s.commit()
s.close()
con = access.connect(Database=access_path)
cur = con.cursor()
cur.execute("ATTACH ? AS s", (lite,))
cur.execute("PRAGMA s.cache_size = 5")
con.autocommit = False
cur.execute("INSERT INTO s.t(b) VALUES ('first')")
con.commit()
cur.execute("UPDATE s.t SET b = b || 'u' WHERE a % 7 = 3")

def index():
    # Read in another process, as state() reads.
    import subprocess
    return subprocess.run([sys.executable, "-c", HASHES, lite + "-shm"], capture_output=True,
                          text=True, check=True).stdout

def rows():
    for i in range(300):
        if i == 80:
            before = index(), state(lite)
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            print("child exit", wait(pid), flush=True)
            print("untouched", (index(), state(lite)) == before, flush=True)
        yield ("r%d" % i + "y" * (i * 37 % 400),)

cur.executemany("INSERT INTO s.t(b) VALUES (?)", rows())
con.commit()
con.close()
print("committed")
"""


def test_a_child_leaves_the_parents_log_index_alone(samples, tmp_path):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite = tmp_path / "s.db"
    out = child_output(STATEMENT_IN_LOG, path, lite, timeout=90).splitlines()
    assert out == ["child exit 0", "untouched True", "committed"], out
    r = sqlite3.connect(lite)
    assert r.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert r.execute("SELECT COUNT(*), SUM(b LIKE '%u') FROM t").fetchone() == (1301, 143)
    r.close()


# The parent closes its last connection to a WAL file right after the fork,
# while the child has no connection of its own open there: the close ends the
# log, deleting it and its shared index. The child then opens its own
# connection and commits, the parent reopens and commits, and the child
# commits again. The index the child inherited maps the deleted file, which
# nobody else sees: a child that still holds its inherited connection (whose
# index that is) has its own connection's use of the file refused, with a
# message that names the cause, not written through that index; one that
# closed it gets an index of its own, shared with the parent's, also when the
# engine of the closed connection stays as the fork left it (the parent was
# writing the log, "writing", or a thread of the parent was inside a
# statement, "inside"). The index that a connection of Python's own sqlite3
# left mapped in the child ("python") is refused as well. Every commit
# reported made is in the file.
AFTER_THE_LAST_CLOSE = COMMON + r"""
access_path, lite, inherited = sys.argv[1:4]
s = sqlite3.connect(lite)
s.execute("PRAGMA journal_mode = WAL")
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
s.commit()
s.close()

def attached():
    c = access.connect(Database=access_path)
    c.cursor().execute("ATTACH ? AS s", (lite,))
    return c

own = None

def attached_once():
    global own
    if own is None:
        own = attached()
    return own

def refusal(e):
    inherited = "inherited from the parent process" in str(e)
    return "%s %s %s" % (type(e).__name__, e.error_code, "inherited" if inherited else str(e))

def commit(c, value):
    try:
        c().cursor().execute("INSERT INTO s.t(b) VALUES (?)", (value,))
        return "made"
    except access.Error as e:
        return refusal(e)

if inherited == "python":
    # Python's own sqlite3 uses the same engine library, whose one index per
    # file and process the child inherits as well.
    con = sqlite3.connect(lite)
    con.execute("INSERT INTO t(b) VALUES ('before')")
    con.commit()
else:
    con = attached()
    if inherited == "writing":
        con.autocommit = False
    commit(lambda: con, "before")
inside = threading.Event()

def long_statement():
    k = con.cursor()
    inside.set()
    k.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) "
              "SELECT COUNT(*) FROM n, s.t").fetchall()

if inherited == "inside":
    thread = threading.Thread(target=long_statement)
    thread.start()
    inside.wait()
    time.sleep(0.2)
to_parent, from_child = os.pipe()
to_child, from_parent = os.pipe()
pid = os.fork()
if pid == 0:
    out = []
    if inherited not in ("kept", "python"):
        con.close()
    os.write(from_child, b"r")
    os.read(to_child, 1)  # the parent's last close has ended the log
    out.append("child1 " + commit(attached_once, "child1"))
    os.write(from_child, b"1")
    os.read(to_child, 1)  # the parent has committed
    out.append("child2 " + commit(attached_once, "child2"))
    try:
        out.append(attached_once().cursor().execute("SELECT group_concat(b) FROM s.t").fetchone()[0])
        own.close()
    except access.Error as e:
        out.append(refusal(e))
    print("child", out, flush=True)
    os._exit(0)
os.read(to_parent, 1)
if inherited == "writing":
    con.commit()
if inherited == "inside":
    thread.join()
con.close()
print("log ended", [os.path.exists(lite + x) for x in ("-wal", "-shm")], flush=True)
os.write(from_parent, b"c")
os.read(to_parent, 1)
con = attached()
print("parent " + commit(lambda: con, "parent"), flush=True)
os.write(from_parent, b"c")
print("child exit", wait(pid), flush=True)
print("parent reads", con.cursor().execute("SELECT group_concat(b) FROM s.t").fetchone()[0])
con.close()
"""


INDEX_REFUSED = "OperationalError 4618 inherited"  # the engine's code: the index could not be had


@pytest.mark.parametrize("inherited, child", [
    ("kept", ["child1 " + INDEX_REFUSED, "child2 " + INDEX_REFUSED, INDEX_REFUSED]),
    ("python", ["child1 " + INDEX_REFUSED, "child2 " + INDEX_REFUSED, INDEX_REFUSED]),
    ("closed", ["child1 made", "child2 made", "before,child1,parent,child2"]),
    ("writing", ["child1 made", "child2 made", "before,child1,parent,child2"]),
    ("inside", ["child1 made", "child2 made", "before,child1,parent,child2"]),
])
def test_a_childs_own_connection_after_the_parents_last_close(samples, tmp_path, wal_folder,
                                                               inherited, child):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite = wal_folder / "s.db"
    out = child_output(AFTER_THE_LAST_CLOSE, path, lite, inherited, timeout=90).splitlines()
    made = [c[:6] for c in child if c.endswith(" made")]
    rows = ",".join(["before"] + made[:1] + ["parent"] + made[1:])
    assert out == ["log ended [False, False]", "parent made", "child %r" % child,
                   "child exit 0", "parent reads " + rows], out
    r = sqlite3.connect(lite)
    assert r.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert r.execute("SELECT group_concat(b) FROM t").fetchone()[0] == rows
    r.close()


# The index a connection of Python's own sqlite3 left mapped in the child is
# of a log the parent ends after the fork (it takes the file out of WAL mode,
# then back). The child's own connection, attached while the file had no
# log, maps an index for the first time on its first statement after that:
# refused, and so is every later statement of that connection, a read as
# much as a write; none reads the file as the ended index describes it, and
# no commit is reported made that the file does not hold.
STALE_INDEX_OF_PYTHONS_OWN = COMMON + r"""
access_path, lite = sys.argv[1:3]
s = sqlite3.connect(lite)
s.execute("PRAGMA journal_mode = WAL")
s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
s.execute("INSERT INTO t(b) VALUES ('p0')")
s.commit()
s.close()
py = sqlite3.connect(lite)
py.execute("SELECT COUNT(*) FROM t").fetchall()  # maps the index
to_parent, from_child = os.pipe()
to_child, from_parent = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(to_child, 1)  # the log has ended, the file has no log
    own = access.connect(Database=access_path)
    k = own.cursor()
    k.execute("ATTACH ? AS s", (lite,))
    os.write(from_child, b"a")
    os.read(to_child, 1)  # the file is in WAL mode again, 'p1' committed
    out = []
    for step in ("read", "read", "write", "read"):
        try:
            if step == "write":
                k.execute("INSERT INTO s.t(b) VALUES ('c1')")
                out.append("write made")
            else:
                out.append("read " + k.execute("SELECT group_concat(b) FROM s.t").fetchone()[0])
        except access.Error as e:
            out.append("%s %s" % (step, "refused" if "inherited from the parent process" in str(e) else e))
    own.close()
    print("child", out, flush=True)
    os.write(from_child, b"x")
    os._exit(0)
py.execute("PRAGMA journal_mode = DELETE")
py.close()
os.write(from_parent, b"d")
os.read(to_parent, 1)
q = sqlite3.connect(lite)
q.execute("PRAGMA journal_mode = WAL")
q.execute("INSERT INTO t(b) VALUES ('p1')")
q.commit()
os.write(from_parent, b"w")
os.read(to_parent, 1)
print("child exit", wait(pid), flush=True)
q.execute("INSERT INTO t(b) VALUES ('p2')")
q.commit()
q.close()
"""


def test_a_stale_index_refused_once_stays_refused_for_the_open(samples, tmp_path, wal_folder):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite = wal_folder / "s.db"
    out = child_output(STALE_INDEX_OF_PYTHONS_OWN, path, lite, timeout=90).splitlines()
    reads = [c for c in eval(out[0][len("child "):]) if c.startswith("read ") and "refused" not in c]
    # A read that is answered reads the file as it is; the write is refused.
    assert all(c == "read p0,p1" for c in reads), out
    assert out[0].count("refused") >= 2 and "write refused" in out[0], out
    assert out[1:] == ["child exit 0"], out
    r = sqlite3.connect(lite)
    assert r.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert r.execute("SELECT group_concat(b) FROM t").fetchone()[0] == "p0,p1,p2"
    r.close()
