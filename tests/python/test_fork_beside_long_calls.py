"""A fork must not wait for a long call of another thread to end: the
forking thread holds the interpreter's lock meanwhile, so every thread of
the program stops with it. A large random draw lets a fork in between its
parts; an open of a file that blocks (a FIFO with no writer) may block for
ever, and must not stop the fork at all."""

import os

import pytest

from conftest import child_output, sample_copy

# A thread draws one large randomblob() (through the module or through
# Python's own sqlite3 module, which uses the same engine); once it has spent
# a few clock ticks of processor time in the draw, the main thread forks. The
# thread's processor time is read before the fork, after it and after the
# draw: a fork that waited for the whole draw returns only once the draw has
# spent nearly all of its time. Processor time is counted only while the
# thread runs, so a loaded machine does not change the outcome.
DRAW_BESIDE_FORK = r"""
import faulthandler, os, sqlite3, sys, threading
import access
access_path, via, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
faulthandler.dump_traceback_later(120, exit=True)
c = access.connect(Database=access_path)
z = sqlite3.connect(":memory:", check_same_thread=False)

def ticks(task):
    with open(task + "/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

drawn = []

def draw():
    if via == "access":
        drawn.append(c.cursor().execute("SELECT length(randomblob(%d))" % size).fetchone()[0])
    else:
        drawn.append(z.execute("SELECT length(randomblob(?))", (size,)).fetchone()[0])
    drawn.append(ticks("/proc/thread-self"))

t = threading.Thread(target=draw)
t.start()
while t.native_id is None:
    pass
task = "/proc/self/task/%d" % t.native_id
start = ticks(task)
while ticks(task) < start + 5 and t.is_alive():
    os.sched_yield()
before = ticks(task)
pid = os.fork()
if pid == 0:
    os._exit(0)
after = ticks(task)
_, status = os.waitpid(pid, 0)
t.join()
print(os.waitstatus_to_exitcode(status), drawn[0], start, after, drawn[1])
"""


@pytest.mark.parametrize("via", ["access", "sqlite3"])
def test_fork_does_not_wait_for_a_whole_random_draw(samples, tmp_path, via):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    size = 300_000_000
    code, length, start, after, end = map(
        int, child_output(DRAW_BESIDE_FORK, path, via, size).split())
    assert code == 0
    assert length == size
    # Most of the draw must still be ahead when the fork returns.
    assert end - after > (end - start) // 2, (start, after, end)


# A connection opened before the module is loaded keeps the engine's own
# randomblob(); one opened after it gets the one that draws in parts. Both
# must answer alike: length and type, the smallest value, the length limit,
# and use in a schema that trusts no function of the application.
SAME_ANSWERS = r"""
import sqlite3, sys
before = sqlite3.connect(":memory:")
import access
after = sqlite3.connect(":memory:")
for z in (before, after):
    z.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, 1000)
    z.execute("PRAGMA trusted_schema = OFF")
    z.execute("CREATE TABLE t(a, b DEFAULT (randomblob(4)))")
    z.execute("CREATE VIEW v AS SELECT randomblob(3) AS r")
    z.execute("INSERT INTO t(a) VALUES (1)")
    answers = []
    for e in ["0", "-5", "NULL", "'10'", "2.9", "x'05'", "1000", "1001", "", "1, 2"]:
        try:
            answers.append(z.execute(
                "SELECT length(randomblob(%s)), typeof(randomblob(%s))" % (e, e)).fetchone())
        except sqlite3.Error as x:
            answers.append((type(x).__name__, str(x)))
    answers.append(z.execute("SELECT length(b) FROM t").fetchone())
    answers.append(z.execute("SELECT length(r) FROM v").fetchone())
    print(repr(answers))
"""


def test_random_blob_answers_as_the_engines_own():
    engines, ours = child_output(SAME_ANSWERS).splitlines()
    assert engines == ours
    assert "string or blob too big" in ours


# A program's own randomblob() on a connection of Python's sqlite3 answers
# as it does where the module is not loaded: one made for any number of
# arguments as well as one for exactly the number given; where it does not
# take the number given, the engine's answers stay (a value, or the error for
# a wrong number of arguments).
USER_FUNCTION_WINS = r"""
import sqlite3, sys
before = []
after = []
for arity in (-1, 0, 1, 2):
    before.append((arity, sqlite3.connect(":memory:")))
import access
for arity in (-1, 0, 1, 2):
    after.append((arity, sqlite3.connect(":memory:")))
for made in (before, after):
    answers = []
    for arity, z in made:
        z.create_function("randomblob", arity, lambda *a: "user %d" % len(a))
        for args in ("4", "", "1, 2"):
            try:
                v = z.execute("SELECT randomblob(%s)" % args).fetchone()[0]
                answers.append(v if isinstance(v, str) else "blob %d" % len(v))
            except sqlite3.Error as x:
                answers.append((type(x).__name__, str(x)))
    print(repr(answers))
"""


def test_programs_own_random_blob_wins_for_any_arity():
    engines, ours = child_output(USER_FUNCTION_WINS).splitlines()
    assert engines == ours
    assert "'user 1', 'user 0', 'user 2'" in ours


# A thread's open of a FIFO blocks until a writer comes: through ATTACH of
# the FIFO itself, or of a plain file whose journal is a FIFO (the engine
# opens the journal it finds beside the file to look at it). Once the thread
# waits in the open, the main thread forks; the child writes a file of its
# own and reads the plain one. Only then does a writer come
# and let the open go on. A fork that waits for the open waits for ever: the
# process then ends itself after 30 s.
FORK_BESIDE_BLOCKED_OPEN = r"""
import faulthandler, os, sqlite3, sys, threading, time
import access
access_path, folder, how = sys.argv[1:4]
lite = os.path.join(folder, "s.db")
z = sqlite3.connect(lite)
z.execute("CREATE TABLE t(a)")
z.execute("INSERT INTO t VALUES (1)")
z.commit()
z.close()
own = os.path.join(folder, "own.db")
sqlite3.connect(own).execute("CREATE TABLE t(a)").connection.close()
fifo = lite + "-journal" if how == "journal" else os.path.join(folder, "fifo")
os.mkfifo(fifo)
c = access.connect(Database=access_path)

def attach():
    k = c.cursor()
    try:
        if how == "journal":
            k.execute("ATTACH ? AS s", (lite,))
            k.execute("SELECT COUNT(*) FROM s.t").fetchall()
        else:
            k.execute("ATTACH ? AS f", ("file:%s?mode=ro" % fifo,))
            k.execute("SELECT COUNT(*) FROM f.sqlite_master").fetchall()
    except access.Error:
        pass

t = threading.Thread(target=attach)
t.start()
while t.native_id is None:
    pass
task = "/proc/self/task/%d/" % t.native_id
begin = time.monotonic()
end = begin + 60
while True:
    with open(task + "wchan") as f:
        wchan = f.read()
    # (Where the system hides what a thread waits for, a second is ample.)
    if wchan == "wait_for_partner" or (wchan in ("", "0") and time.monotonic() > begin + 1):
        break
    if time.monotonic() > end or not t.is_alive():
        print("never blocked", flush=True)
        os._exit(1)
    time.sleep(0.01)
faulthandler.dump_traceback_later(30, exit=True)
pid = os.fork()
if pid == 0:
    try:
        d = access.connect(Database=access_path)
        k = d.cursor()
        k.execute("SELECT COUNT(*) FROM Table1").fetchall()
        k.execute("ATTACH ? AS o", (own,))
        k.execute("INSERT INTO o.t VALUES (2)")
        seen = k.execute("SELECT a FROM o.t").fetchall()
        if how != "journal":
            # (Its journal is the FIFO the thread waits on.)
            k.execute("ATTACH ? AS s", (lite,))
            seen += k.execute("SELECT a FROM s.t").fetchall()
        print("child", seen, flush=True)
        d.close()
        os._exit(0)
    except BaseException as e:
        print("child failed:", e, flush=True)
        os._exit(3)
faulthandler.cancel_dump_traceback_later()
_, status = os.waitpid(pid, 0)
w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
os.close(w)
t.join()
c.close()
print("parent", os.waitstatus_to_exitcode(status), flush=True)
"""


@pytest.mark.parametrize("how", ["fifo", "journal"])
def test_fork_does_not_wait_for_an_open_that_blocks(samples, tmp_path, how):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    out = child_output(FORK_BESIDE_BLOCKED_OPEN, path, tmp_path, how, timeout=90)
    seen = "[(2,)]" if how == "journal" else "[(2,), (1,)]"
    assert out.splitlines() == ["child " + seen, "parent 0"]
