"""Threads: a statement runs without the interpreter lock, so other threads
run while it does, and a connection used by several threads serves one at a
time. Several threads with a connection each, and several threads sharing
one connection (threadsafety 2), query and insert at once, beside pooled
connections whose pool validates them; every row written must be there
afterwards and no thread may hang. The order of the
work is drawn from a fixed random start ($ACCESS_THREAD_SEED overrides it)."""
import os
import random
import threading
import time

import pytest

import access
from conftest import mdb_export, sample_copy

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


def test_other_threads_run_while_statements_run(samples, tmp_path):
    paths = [str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path, f"r{i}.mdb"))
             for i in range(2)]
    cons = [access.connect(Database=p) for p in paths]
    k = 20000
    # Long enough to measure: each statement runs for a good part of a second.
    while True:
        start = time.perf_counter()
        cons[0].cursor().execute(LONG, {"k": k}).fetchall()
        if time.perf_counter() - start > 0.15 or k > 10 ** 7:
            break
        k *= 2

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
