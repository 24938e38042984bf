"""Threads: a statement runs without the interpreter lock, so other threads
run while it does, and a connection used by several threads serves one at a
time; a call that waits for another connection's write or commit or for a
pooled connection lets the other threads run too. Several threads with a
connection each, and several threads sharing one connection (threadsafety
2), query and insert at once, beside pooled connections whose pool validates
them; every row written must be there afterwards and no thread may hang.
Threads with a connection each to one file, and a pool of two connections
shared by four threads, write in transactions that take turns, and end with
the rows Python's sqlite3 ends with for the same work. The order of the work
is drawn from a fixed random start ($ACCESS_THREAD_SEED overrides it)."""
import os
import random
import sqlite3
import threading
import time

import pytest

import access
from conftest import child_output, mdb_export, sample_copy

SEED = int(os.environ.get("ACCESS_THREAD_SEED", "20261212"))
THREADS = 4
ROWS_PER_THREAD = 40
TIMEOUT = 120


def run_threads(target, count):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # reported by the test below
            errors.append((i, repr(e)))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not errors, errors


def work(cur, rng, keys):
    """Inserts the keys one by one, with queries drawn at random between them."""
    for key in keys:
        cur.execute("INSERT INTO Table3(a, b) VALUES(:a, :b)", {"a": key, "b": f"v{key}"})
        if rng.random() < 0.5:
            cur.execute("SELECT a, b FROM Table3 WHERE a = :a", {"a": key})
            assert cur.fetchall() == [(key, f"v{key}")]
        if rng.random() < 0.2:
            cur.execute("SELECT A, C FROM Table1 ORDER BY A")
            assert cur.fetchall() == [("a", 0), ("abcdefg", 2)]


def test_a_connection_per_thread(samples, tmp_path):
    paths = [str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path, f"t{i}.mdb"))
             for i in range(THREADS)]

    def thread(i):
        rng = random.Random(SEED + i)
        with access.connect(Database=paths[i]) as con:
            work(con.cursor(), rng, range(1, ROWS_PER_THREAD + 1))

    run_threads(thread, THREADS)
    for path in paths:
        assert len(mdb_export(path, "Table3")) == ROWS_PER_THREAD


def test_threads_share_a_connection(samples, tmp_path):
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    con = access.connect(Database=path)

    def thread(i):
        rng = random.Random(SEED + 100 + i)
        keys = range(1 + i * ROWS_PER_THREAD, 1 + (i + 1) * ROWS_PER_THREAD)
        with con.cursor() as cur:
            work(cur, rng, keys)

    run_threads(thread, THREADS)
    con.close()
    rows = mdb_export(path, "Table3")
    assert sorted(int(r[0]) for r in rows) == list(range(1, THREADS * ROWS_PER_THREAD + 1))


def test_pooled_connections_beside_the_validation(samples, tmp_path):
    # A copy per thread: each thread connects and closes again and again, so
    # its pool hands the same core connection back while the pool manager's
    # validation thread sweeps the pools.
    paths = [str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path, f"p{i}.mdb"))
             for i in range(THREADS)]
    pooling = access.connection_pool
    pool = pooling[77]
    pool.validate = True
    pooling.enabled = True
    try:
        def thread(i):
            rng = random.Random(SEED + 200 + i)
            for n in range(1, ROWS_PER_THREAD + 1):
                with access.connect(Database=paths[i], PoolId=77) as con:
                    assert con.pooled is (n > 1)
                    work(con.cursor(), rng, [n])

        run_threads(thread, THREADS)
    finally:
        pooling.enabled = False
    for path in paths:
        assert len(mdb_export(path, "Table3")) == ROWS_PER_THREAD


# A statement that keeps the engine busy for a while: the Access table is
# read once for every number counted.
LONG = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < :k) "
        "SELECT count(*) FROM n, Table1 WHERE Table1.A <> ''")


def ticks_while(fn):
    """How many times a thread that sleeps 1 ms ticks while fn runs, and
    how long fn took (seconds)."""
    ticks = [0]
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            time.sleep(0.001)
            ticks[0] += 1

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.01)
    before = ticks[0]
    start = time.perf_counter()
    try:
        fn()
    finally:
        took = time.perf_counter() - start
        after = ticks[0]
        stop.set()
        t.join()
    return after - before, took


def long_count(con, seconds):
    """The :k with which LONG runs for more than `seconds` on con."""
    k = 20000
    while True:
        start = time.perf_counter()
        con.cursor().execute(LONG, {"k": k}).fetchall()
        if time.perf_counter() - start > seconds or k > 10 ** 7:
            return k
        k *= 2


def test_other_threads_run_while_statements_run(samples, tmp_path):
    paths = [str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path, f"r{i}.mdb"))
             for i in range(2)]
    cons = [access.connect(Database=p) for p in paths]
    # Long enough to measure: each statement runs for a good part of a second.
    k = long_count(cons[0], 0.15)

    def two_queries():
        run_threads(lambda i: cons[i].cursor().execute(LONG, {"k": k}).fetchall(), 2)

    ticks, took = ticks_while(two_queries)
    # A thread that held the interpreter lock for the whole statement would
    # let the ticker run only between statements: a handful of ticks. Left
    # to run, it ticks at least once per 20 ms even on a loaded machine.
    assert ticks >= took * 1000 / 20, (ticks, took)
    for con in cons:
        con.close()


def test_a_shared_connection_serves_one_thread_at_a_time(samples, tmp_path):
    # Long statements of one connection from four threads, with writes in
    # between: each statement sees its own result and every write lands.
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    con = access.connect(Database=path)

    def thread(i):
        cur = con.cursor()
        for n in range(5):
            assert cur.execute(LONG, {"k": 2000 + i}).fetchall() == [((2000 + i) * 2,)]
            cur.execute("INSERT INTO Table3(a, b) VALUES(?, ?)", (i * 10 + n + 1, "s"))
            assert cur.rowcount == 1

    run_threads(thread, THREADS)
    assert con.cursor().execute("SELECT count(*) FROM Table3").fetchall() == [(THREADS * 5,)]
    con.close()


# What a thread that waited for a connection may meet once the connection or
# its cursor closed.
CLOSED = ("connection is closed", "the cursor already closed",
          "the cursor already closed: its connection was closed",
          "the cursor already closed: its connection was freed, as no reference to it was left")


def result_or_closed(fn):
    try:
        return fn()
    except access.InterfaceError as e:
        assert str(e) in CLOSED, str(e)
        return "closed"


@pytest.mark.parametrize("how", ["close", "free"])
def test_a_connection_closes_while_threads_wait_for_it(samples, tmp_path, how):
    # Thread 0 runs a long statement; threads 1 and 2 wait for the connection
    # when thread 3 closes it (or drops its last reference). The close waits
    # for the thread inside; each thread ends with its result or with the
    # connection closed, none touching a freed connection or hanging.
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    holder = [access.connect(Database=path)]
    k = long_count(holder[0], 0.3)
    cursors = [holder[0].cursor() for _ in range(THREADS - 1)]
    inside = threading.Event()
    results = {}

    def thread(i):
        if i == 0:
            inside.set()
        else:
            inside.wait(TIMEOUT)
            time.sleep(0.05 * i)
        if i < THREADS - 1:
            results[i] = result_or_closed(
                lambda: cursors[i].execute(LONG, {"k": k}).fetchall())
        elif how == "close":
            holder[0].close()
        else:
            holder.clear()

    run_threads(thread, THREADS)
    for i in range(THREADS - 1):
        assert results[i] in ([(2 * k,)], "closed"), (i, results[i])
        with pytest.raises(access.InterfaceError, match="the cursor already closed"):
            cursors[i].execute("SELECT 1")
    again = access.connect(Database=path)
    assert again.cursor().execute("SELECT count(*) FROM Table1").fetchall() == [(2,)]
    again.close()


def test_a_cursor_closes_while_another_thread_waits_for_it(samples, tmp_path):
    # While thread 0 holds the connection, one thread waits to fetch from a
    # cursor that another waits to close: whichever comes first, the fetch
    # ends with the rows or with the cursor closed, never reading a result
    # that was closed meanwhile. The closer comes first in every other round.
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    con = access.connect(Database=path)
    k = long_count(con, 0.1)
    rows = con.cursor().execute("SELECT A FROM Table1").fetchall()
    for n in range(8):
        busy = con.cursor()
        cur = con.cursor().execute("SELECT A FROM Table1")
        inside = threading.Event()
        fetched = []

        def thread(i):
            if i == 0:
                inside.set()
                busy.execute(LONG, {"k": k})
                return
            inside.wait(TIMEOUT)
            time.sleep(0.02 * i)
            if i == 1 + n % 2:
                fetched.append(result_or_closed(cur.fetchall))
            else:
                cur.close()

        run_threads(thread, 3)
        assert fetched[0] in (rows, "closed")
    con.close()


# A child's start: a connection to the file argv[1] whose cursor holds
# 200,000 rows in memory (a close frees them with the interpreter let go),
# and the case argv[2].
A_CURSOR_OF_MANY_ROWS = r"""
import os, sys, threading, time
import access
ROWS = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200000) "
        "SELECT x, 'row ' || x FROM n")
con = access.connect(Database=sys.argv[1])
cur = con.cursor().execute(ROWS)
what = sys.argv[2]

def close_seen():
    # The cursor's repr shows its state without waiting for the connection.
    deadline = time.monotonic() + 30
    while "CLOSING" not in repr(cur):
        if time.monotonic() > deadline:
            print("the close was never seen", flush=True)
            return False
    return True
"""

CLOSED_UNDER_A_CALL = A_CURSOR_OF_MANY_ROWS + r"""

def call():
    global cur
    if not close_seen():
        return
    try:
        if what == "drop":
            del cur
        elif what == "fetchall":
            cur.fetchall()
        elif what == "fetchone":
            cur.fetchone()
        elif what == "execute":
            cur.execute("SELECT 1")
        elif what == "close":
            cur.close()
        elif what == "exit":
            cur.__exit__(None, None, None)
        print("ended", flush=True)
    except access.Error as e:
        print(type(e).__name__, e, flush=True)

t = threading.Thread(target=call)
t.start()
con.close()
t.join(60)
print("alive" if t.is_alive() else "joined", flush=True)
"""


# One thread closes a connection while another uses a cursor of it that the
# close is freeing the rows of (200,000 rows held in memory; the close lets
# the interpreter go meanwhile): dropping the program's last reference frees
# the cursor only once that close is done, and a call on it waits for the
# close and fails as on a closed connection, never reading freed results.
@pytest.mark.parametrize("what,outcome", [
    ("drop", "ended"),
    ("fetchall", "InterfaceError connection is closed"),
    ("fetchone", "InterfaceError connection is closed"),
    ("execute", "InterfaceError connection is closed"),
    ("close", "InterfaceError connection is closed"),
    ("exit", "ended"),
])
def test_a_cursor_is_used_while_its_connection_closes_it(samples, tmp_path, what, outcome):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    assert child_output(CLOSED_UNDER_A_CALL, path, what, timeout=90) == f"{outcome}\njoined\n"


FREED_UNDER_A_CALL = A_CURSOR_OF_MANY_ROWS + r"""
other = con.cursor().execute(ROWS)
other.fetchone()

def call():
    if not close_seen():
        return
    try:
        if what == "execute":
            other.execute("SELECT 1")
        elif what == "fetchone":
            other.fetchone()
        elif what == "fetchmany":
            other.fetchmany(5)
        elif what == "connection":
            print(cur.connection, flush=True)
        elif what == "other connection":
            print(other.connection, flush=True)
        print("ended", flush=True)
    except access.Error as e:
        print(type(e).__name__, e, flush=True)

t = threading.Thread(target=call)
t.start()
del con
t.join(60)
print("alive" if t.is_alive() else "joined", flush=True)
print(other.connection, repr(other).split("; ")[-1], flush=True)
"""


# One thread drops the program's last reference to a connection, whose free
# closes its cursors (the first holds 200,000 rows, freed with the
# interpreter let go), while another thread uses a cursor of it: a call on a
# cursor that the close has not reached yet waits for it and fails as on a
# closed connection, and a cursor's connection is None from the moment the
# connection is being freed; nothing takes a reference to that object.
@pytest.mark.parametrize("what,outcome", [
    ("execute", "InterfaceError connection is closed"),
    ("fetchone", "InterfaceError connection is closed"),
    ("fetchmany", "InterfaceError connection is closed"),
    ("connection", "None\nended"),
    ("other connection", "None\nended"),
])
def test_a_cursor_is_used_while_its_connection_is_freed(samples, tmp_path, what, outcome):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    out = child_output(FREED_UNDER_A_CALL, path, what, timeout=90)
    assert out == f"{outcome}\njoined\nNone cursor state: CLOSED>\n"


FORKED_WHILE_CLOSING = A_CURSOR_OF_MANY_ROWS + r"""
closer = threading.Thread(target=con.close)
closer.start()
deadline = time.monotonic() + 30
while "CLOSING" not in repr(cur):
    if time.monotonic() > deadline:
        print("the close was never seen", flush=True)
        break
pid = os.fork()
if pid == 0:
    import signal
    signal.alarm(20)
    try:
        if what == "close":
            cur.close()
        elif what == "with":
            with cur:
                pass
        elif what == "fetchone":
            cur.fetchone()
        print("ended", flush=True)
    except access.Error as e:
        print(type(e).__name__, str(e).split(":")[0], flush=True)
    os._exit(0)
os.waitpid(pid, 0)
closer.join(60)
print("joined", flush=True)
"""


# A child made by fork while a thread of the parent was closing a cursor's
# connection has no such thread to wait for: closing the cursor there returns
# quietly, as for any inherited connection, and a fetch is refused as one.
@pytest.mark.parametrize("what,outcome", [
    ("close", "ended"),
    ("with", "ended"),
    ("fetchone", "OperationalError Cannot use the connection to the database file"),
])
def test_a_cursor_in_a_child_forked_while_its_connection_closes(samples, tmp_path, what, outcome):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    out = child_output(FORKED_WHILE_CLOSING, path, what, timeout=90)
    assert out.startswith(outcome + " ") or out.startswith(outcome + "\n"), out
    assert out.endswith("joined\n"), out


FORKED_WHILE_THE_CURSOR_CLOSES = r"""
import gc, os, sys, threading
import access
# Values too long for the shared string heap: each is freed on its own, so
# that the rows take a while to free.
ROWS = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 30000) "
        "SELECT x, printf('%2100d', x) FROM n")
con = access.connect(Database=sys.argv[1])
cur = con.cursor().execute(ROWS)
what = sys.argv[2]
closer = threading.Thread(target=con.close)
closer.start()
while "CLOSING" not in repr(cur):
    pass
# Children forked one after another while the rows are freed, each at
# another point of it.
children = []
while "CLOSING" in repr(cur) and len(children) < 40:
    pid = os.fork()
    if pid == 0:
        import signal
        signal.alarm(20)
        try:
            del cur
            gc.collect()
            if what == "with the connection":
                del con
                gc.collect()
        except BaseException:
            os._exit(1)
        os._exit(0)
    children.append(pid)
exits = {os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children}
closer.join(60)
print(len(children) > 0, sorted(exits), repr(cur).split("; ")[-1], flush=True)
"""


# A child made by fork while a thread of the parent was freeing a cursor's
# rows (its connection's close lets the interpreter go meanwhile) has no such
# thread: the child dropping the cursor (its last reference), alone or with
# the connection, frees nothing that thread was freeing and touches no
# cursor freed already. The parent's close ends as it would without the
# fork.
@pytest.mark.parametrize("what", ["alone", "with the connection"])
def test_a_cursor_dropped_in_a_child_forked_while_its_rows_are_freed(samples, tmp_path, what):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    out = child_output(FORKED_WHILE_THE_CURSOR_CLOSES, path, what, timeout=90)
    assert out == "True [0] cursor state: CLOSED>\n", out


CLOSED_WHILE_FETCHING = r"""
import random, sys, threading
import access
path, seed = sys.argv[1], int(sys.argv[2])
cons = [access.connect(Database=path, ReadOnly=True) for _ in range(4)]
served = [0] * 4
problems = []

def reader(i):
    try:
        read(i)
    except BaseException as e:
        problems.append(repr(e))

def read(i):
    rng = random.Random(seed + i)
    for _ in range(3000):
        con = cons[rng.randrange(4)]
        try:
            # The cursor stays referenced until the next round replaces it.
            cur = con.cursor()
            cur.execute('SELECT 1 AS "d"')
            how = rng.randrange(3)
            if how == 0:
                assert cur.fetchall() == [(1,)]
            elif how == 1:
                assert cur.description[0][0] == "d"
            else:
                assert 'name="d"' in repr(cur.description[0])
            served[i] += 1
        except access.InterfaceError as e:
            assert str(e) in ("connection is closed", "the cursor already closed",
                              "the cursor already closed: its connection was closed"), str(e)

def churn():
    rng = random.Random(seed)
    for _ in range(300):
        i = rng.randrange(4)
        old = cons[i]
        cons[i] = access.connect(Database=path, ReadOnly=True)
        old.close()

threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
threads.append(threading.Thread(target=churn))
for t in threads:
    t.start()
for t in threads:
    t.join(120)
print(all(not t.is_alive() for t in threads), all(n > 0 for n in served), problems, flush=True)
"""


# Four threads fetch from and describe cursors of four shared connections
# while a fifth replaces and closes those connections: every call ends with
# its rows or as on a closed connection, and the process neither crashes nor
# hangs.
def test_connections_close_while_threads_fetch_from_them(samples, tmp_path):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    assert child_output(CLOSED_WHILE_FETCHING, path, SEED, timeout=150) == "True True []\n"


TRANSACTIONS = 8


def transactions(connect, i, start):
    """Transactions of thread i: each inserts two rows, changes the one
    before, and reads its own rows back before it commits; the threads
    start together and pause inside their transactions, so that they meet."""
    rng = random.Random(SEED + 300 + i)
    start.wait(TIMEOUT)
    for n in range(TRANSACTIONS):
        con = connect()
        try:
            cur = con.cursor()
            key = 1 + i * 1000 + 2 * n
            for k in (key, key + 1):
                cur.execute("INSERT INTO Table3(a, b) VALUES(:a, :b)", {"a": k, "b": f"t{i}n{n}"})
                time.sleep(0.002)
            if n and rng.random() < 0.7:
                cur.execute("UPDATE Table3 SET b = :b WHERE a = :a", {"a": key - 1, "b": f"u{n}"})
            cur.execute("SELECT COUNT(*) FROM Table3 WHERE a BETWEEN :lo AND :hi",
                        {"lo": 1 + i * 1000, "hi": key + 1})
            assert cur.fetchall() == [(2 * n + 2,)]
            con.commit()
        finally:
            con.close()


def sqlite3_rows(tmp_path):
    """The same work through Python's sqlite3: a connection per thread and
    transaction, writers waiting for each other."""
    path = str(tmp_path / "same.sqlite")
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE Table3 (a INTEGER PRIMARY KEY, b TEXT)")
    con.close()
    start = threading.Barrier(THREADS)
    run_threads(lambda i: transactions(
        lambda: sqlite3.connect(path, timeout=TIMEOUT, isolation_level="IMMEDIATE"), i, start),
        THREADS)
    con = sqlite3.connect(path)
    rows = sorted([str(a), b] for a, b in con.execute("SELECT a, b FROM Table3"))
    con.close()
    return rows


@pytest.mark.parametrize("pooled", [False, True])
def test_writers_of_one_file_take_turns(samples, tmp_path, pooled):
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    pooling = access.connection_pool
    pool = pooling[78]
    pool.max_size = 2
    pooling.enabled = pooled
    start = threading.Barrier(THREADS)
    try:
        run_threads(lambda i: transactions(
            lambda: access.connect(Database=path, PoolId=78, Autocommit=False), i, start),
            THREADS)
    finally:
        pooling.enabled = False
    assert sorted(mdb_export(path, "Table3")) == sqlite3_rows(tmp_path)


def test_threads_of_one_connection_wait_while_it_waits_for_another_writer(samples, tmp_path):
    # While one thread's call waits for the other connection's transaction,
    # the interpreter runs the others: those of the waiting connection wait
    # for that call, and the other connection commits.
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    shared = access.connect(Database=path)
    other = access.connect(Database=path, Autocommit=False)
    other.cursor().execute("INSERT INTO Table3(a, b) VALUES(1000, 'other')")

    def thread(i):
        if i == THREADS - 1:
            time.sleep(0.3)
            other.commit()
            return
        with shared.cursor() as cur:
            for k in range(5):
                cur.execute("INSERT INTO Table3(a, b) VALUES(:a, :b)", {"a": 1 + i * 10 + k, "b": "s"})
                assert cur.execute("SELECT b FROM Table3 WHERE a = 1000").fetchall() == [("other",)]

    run_threads(thread, THREADS)
    other.close()
    shared.close()
    assert sorted(int(r[0]) for r in mdb_export(path, "Table3")) == sorted(
        [1000] + [1 + i * 10 + k for i in range(THREADS - 1) for k in range(5)])


ENDING_WHILE_RUNNING = r"""
import sys, threading, time
import access
con = access.connect(Database=sys.argv[1])
LONG = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT 20000) "
        "SELECT count(*) FROM n, Table1")

def run():
    cur = con.cursor()
    while True:
        cur.execute(LONG).fetchall()
        cur.execute("SELECT A FROM Table1").fetchall()

for _ in range(4):
    threading.Thread(target=run, daemon=True).start()
time.sleep(float(sys.argv[2]))
print("exit", flush=True)
"""


# The interpreter ends while daemon threads run statements on a shared
# connection, wait for it, or come back from the engine: each such thread
# stops where it asks for the interpreter again, and the process ends
# quietly with the program's own exit status.
@pytest.mark.parametrize("wait", [0.1, 0.4])
def test_the_interpreter_ends_while_daemon_threads_run_statements(samples, tmp_path, wait):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    assert child_output(ENDING_WHILE_RUNNING, path, wait, timeout=60) == "exit\n"


ENDING_IN_PYTHON_CODE = r"""
import sys, threading, time
import access
con = access.connect(Database=sys.argv[1])

def slow_rows(start):
    i = start
    while True:
        i += 1
        time.sleep(0.001)
        yield ("g%d" % i, 1)

class SlowParams:
    def __len__(self):
        return 2
    def __getitem__(self, i):
        time.sleep(0.001)
        return ("p", 1)[i]

def run(how, start):
    own = access.connect(Database=sys.argv[1])
    cur = own.cursor()
    if how == "executemany":
        cur.executemany("INSERT INTO Table1(A, I) VALUES(?, ?)", slow_rows(start))
    else:
        while True:
            cur.execute("SELECT ?, ? FROM Table1", SlowParams()).fetchall()

for k, how in enumerate(sys.argv[2].split(",")):
    threading.Thread(target=run, args=(how, k * 1000000), daemon=True).start()
time.sleep(0.3)
print("exit", flush=True)
"""


# The interpreter ends while daemon threads are inside a statement that runs
# Python code of the caller (a generator of rows, a sequence of parameters):
# the thread is ended inside that code, and the process still ends quietly.
@pytest.mark.parametrize("hows", ["executemany", "params", "executemany,params,executemany"])
def test_the_interpreter_ends_while_daemon_threads_run_the_callers_code(samples, tmp_path, hows):
    path = sample_copy(samples, "V2010/testV2010.accdb", tmp_path)
    assert child_output(ENDING_IN_PYTHON_CODE, path, hows, timeout=60) == "exit\n"


FORKED_WHILE_WAITED_FOR = r"""
import gc, os, sys, threading, time
import access
con = access.connect(Database=sys.argv[1])
LONG = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT 300000) "
        "SELECT count(*) FROM n, Table1")
# A cursor whose rows stay open across the fork, and one that a thread of
# the parent runs a statement on at the fork.
held = con.cursor()
held.execute("SELECT A FROM Table1")
held.fetchone()
busy = con.cursor()

def run(c):
    for _ in range(2):
        c.execute(LONG).fetchall()

threads = [threading.Thread(target=run, args=(c,)) for c in (busy, con.cursor(), con.cursor())]
for t in threads:
    t.start()
time.sleep(0.3)
pid = os.fork()
if pid == 0:
    for what in sys.argv[2].split(","):
        try:
            if what == "close":
                con.close()
            elif what == "use":
                con.cursor().execute("SELECT 1").fetchall()
            elif what == "fetch":
                held.fetchone()
            elif what == "curclose":
                held.close()
            elif what == "busyclose":
                busy.close()
            elif what == "drop":
                # The program's last references go: the cursors and the
                # connection are freed.
                del held, busy, con
                gc.collect()
            print(what, "ended", flush=True)
        except access.Error as e:
            print(what, type(e).__name__, e, flush=True)
    os._exit(0)
deadline = time.monotonic() + 30
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child exit", os.waitstatus_to_exitcode(status), flush=True)
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
        break
    time.sleep(0.01)
for t in threads:
    t.join()
print("parent", len(con.cursor().execute("SELECT A FROM Table1").fetchall()),
      held.fetchone() is not None, flush=True)
con.close()
"""

FORK_REFUSAL = "OperationalError Cannot use the connection to the database file"
CONNECTION_CLOSED = "InterfaceError connection is closed"
CURSOR_CLOSED = "InterfaceError the cursor already closed"


# A process forks while threads run statements on a shared connection and
# others wait for it: in the child, which has none of those threads, a use
# of the inherited connection or of its cursors is refused with the fork's
# error, while closing the connection or a cursor, and freeing them, returns
# quietly without touching what the parent's threads left half done; the
# parent's threads finish. (steps, what each step gives in the child)
FORK_STEPS = [
    ("close", ["ended"]),
    ("use,close", [FORK_REFUSAL, "ended"]),
    ("use,use", [FORK_REFUSAL, FORK_REFUSAL]),
    ("fetch,close,fetch,use,close", [FORK_REFUSAL, "ended",
                                     CURSOR_CLOSED + ": its connection was closed",
                                     CONNECTION_CLOSED, CONNECTION_CLOSED]),
    ("close,drop", ["ended", "ended"]),
    ("drop", ["ended"]),
    ("curclose,busyclose,fetch,close,drop", ["ended", "ended", CURSOR_CLOSED, "ended", "ended"]),
    ("busyclose,use,drop", ["ended", FORK_REFUSAL, "ended"]),
]


@pytest.mark.parametrize("steps, want", FORK_STEPS, ids=[c[0] for c in FORK_STEPS])
def test_a_connection_waited_for_at_a_fork_is_refused_in_the_child(samples, tmp_path, steps,
                                                                    want):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    reader = access.connect(Database=str(path), ReadOnly=True)
    rows = len(reader.cursor().execute("SELECT A FROM Table1").fetchall())
    reader.close()
    lines = child_output(FORKED_WHILE_WAITED_FOR, path, steps, timeout=90).splitlines()
    assert lines[-2:] == ["child exit 0", f"parent {rows} True"], lines
    child = lines[:-2]
    assert len(child) == len(want), lines
    for what, expected, line in zip(steps.split(","), want, child):
        assert line.startswith(f"{what} {expected}"), line
        if expected == FORK_REFUSAL:
            assert line.startswith(f'{what} {FORK_REFUSAL} "{path}" in process '), line
            assert "which this one was forked from" in line, line


CROSSWISE_CALLBACKS = r"""
import os, sys, threading
import access
one = access.connect(Database=sys.argv[1])
two = access.connect(Database=sys.argv[2])
rows_of_two = two.cursor().execute("SELECT A FROM Table1")
in_a, in_b = threading.Event(), threading.Event()
ended = []

class UsesOne:
    def __index__(self):
        in_a.set()
        in_b.wait(5)
        one.cursor().execute("SELECT 1").fetchall()
        return 1

class UsesTwo:
    def __index__(self):
        in_b.set()
        in_a.wait(5)
        rows_of_two.fetchone()
        return 2

def run(con, value, name):
    try:
        ended.append((name, con.cursor().execute("SELECT ?", [value]).fetchall()))
    except access.Error as e:
        ended.append((name, type(e).__name__, str(e)))

threads = [threading.Thread(target=run, args=(two, UsesOne(), "a"), daemon=True),
           threading.Thread(target=run, args=(one, UsesTwo(), "b"), daemon=True)]
for t in threads:
    t.start()
for t in threads:
    t.join(15)
print(sorted(ended), any(t.is_alive() for t in threads), flush=True)
os._exit(0)
"""


# Two threads, each inside a parameter's conversion (the program's __index__)
# of a statement on one connection, use the other connection: each waits for
# the connection the other's statement holds while it converts its values.
@pytest.mark.xfail(strict=True, reason="a statement holds its connection while the program's "
                   "code converts its parameters, so crosswise use of two connections from "
                   "that code waits for ever")
def test_parameter_code_of_two_connections_uses_them_crosswise(samples, tmp_path):
    paths = [sample_copy(samples, "V2000/testV2000.mdb", tmp_path, f"x{i}.mdb") for i in range(2)]
    out = child_output(CROSSWISE_CALLBACKS, *paths, timeout=60)
    assert out == "[('a', [(1,)]), ('b', [(2,)])] False\n", out


# Two threads share one cursor (outside the module's promise, threadsafety 2)
# with no sleep between their calls: W inserts ('w<i>', i + 1/2), S queries
# SELECT ?, ? with ('s<i>', -i - 1). The values are fractions, whose
# conversion runs Python code, so the threads switch inside every call. Each
# execute runs the text it was given with its own values: every row W asked
# for is stored once, and no row of S's values is.
SHARED_CURSOR = r"""
import fractions, sys, threading
import access

sys.setswitchinterval(1e-6)
con = access.connect(Database=sys.argv[1])
cur = con.cursor()
n = int(sys.argv[2])
errors = []

def writer():
    for i in range(n):
        try:
            cur.execute("INSERT INTO Table1 (A, F) VALUES (?, ?)",
                        ("w%d" % i, fractions.Fraction(2 * i + 1, 2)))
        except Exception as e:
            errors.append(repr(e))

def reader():
    for i in range(n):
        try:
            cur.execute("SELECT ? AS U, ? AS V", ("s%d" % i, fractions.Fraction(-i - 1, 1)))
        except Exception as e:
            errors.append(repr(e))

threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
for t in threads:
    t.start()
for t in threads:
    t.join()
con.commit()
rows = con.cursor().execute(
    "SELECT A, F FROM Table1 WHERE A LIKE 'w%' OR A LIKE 's%' ORDER BY A").fetchall()
print(sorted((a, f) for a, f in rows) == sorted(("w%d" % i, i + 0.5) for i in range(n)),
      [r for r in rows if not r[0].startswith("w")][:3], errors[:3])
"""


def test_two_threads_sharing_a_cursor_store_only_their_own_rows(samples, tmp_path):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    out = child_output(SHARED_CURSOR, path, 1500, timeout=300)
    assert out == "True [] []\n", out
