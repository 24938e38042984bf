"""Benchmarks of the installed module on the 200,000-row benchmark files,
each beside its anchor in the same run:

- iterating SELECT * FROM Big, rows/s in CPU time (execute and every row
  read), beside Python's sqlite3 iterating the
  same rows from an SQLite copy (made here from the rows the module reads,
  with ID as its INTEGER PRIMARY KEY and the same Qty index: sqlite3 in the
  layout it is fastest in, see anchor.py);
- connect time and peak memory of connect plus one query of one row, beside
  sqlite3 connecting to the copy;
- fetchall of SELECT * FROM Big, rows/s in CPU time, beside sqlite3;
- the record store's bytes per row: the growth of the resident size while
  SELECT * FROM Big is read whole at execute, over its rows, beside the
  file's bytes per row;
- primary-key lookups with a named parameter, lookups/s in CPU time, beside
  sqlite3 (the runs of both taken in turn, each side with one cursor, the
  same random keys), and the instructions a lookup
  takes in each, counted by valgrind's callgrind when valgrind is installed
  (ACCESS_BENCH_CALLGRIND=0 leaves the count out);
- writes into a copy of the file, in CPU time, each beside sqlite3 doing the
  same on its copy (the runs of both taken in turn), with the CPU each
  row costs: executemany of 100,000 new rows (Qty drawn at random over the
  file's range); an executemany UPDATE of
  10,000 scattered rows by key; one UPDATE of a 10,000-row key range; an
  executemany DELETE of 10,000 scattered rows by key (each committed);
- the peak memory of one executemany of 1,000,000 rows (committed) into a
  copy, beside sqlite3 inserting the same rows into its copy, each in a
  fresh interpreter, over the memory the rows themselves take;
- the first row of SELECT * FROM Big on a 1,000,000-row copy of the file
  (made once, here, with the module's own INSERT ... SELECT) and the peak
  memory of connect plus that query, beside sqlite3 on an SQLite copy; on
  the same copy, iterating SELECT * and primary-key lookups (as above),
  beside sqlite3, the writes above (CPU time), and the peak memory of one
  UPDATE and of one DELETE of every row (each committed, in a fresh
  interpreter);
- with ACCESS_BENCH_3M=1, the cost per row of the executemany above as the
  table grows: on a copy grown to 3,000,000 rows (made once, here, as the
  1,000,000-row one), beside sqlite3 on an SQLite copy of it, and over the
  cost at the file's own size: the ratio of the medians over runs of the
  two sizes, the inserts at both sizes taken in turn within every run (the
  random Qty of each new row lands in any leaf of the Qty index;
  ACCESS_BENCH_GROWTH_RUNS sets the runs, 7 by default);
- inserts into a copy: 100,000 rows in one transaction and 100 rows each
  committed on its own, rows/s, with the rollback journal (and its syncs)
  beside the same writes without it (ACCESS_JET_JOURNAL=off, the engine as
  it wrote before the journal) and beside sqlite3 (its own journal, synced);
- live cursors made on one connection and then freed, cursors/s in CPU
  time, at 20,000 and at 200,000 open at once (the cost of one stays flat
  as their number grows), beside sqlite3 doing the same on its copy;
- two threads, each with its own read-only connection to the file, running
  the same engine-bound queries at once: their wall time over the time one
  thread takes for its share alone (1.0: the second thread costs nothing;
  2.0: the threads ran one after the other), beside sqlite3 on its copy.

    python3 bench/bench_python.py [FILE ...]

The files default to bench/bench200k_jet4.mdb and bench/bench200k_ace14.accdb
of the sample folder. Each figure is the best of a few runs, the module's
and sqlite3's runs taken in turn. Each ratio is
the module's speed over sqlite3's (above 1: faster than sqlite3). Set
ACCESS_BENCH_MILLION=0 to leave out the 1,000,000-row figures, and
ACCESS_BENCH_3M=1 to add the 3,000,000-row one (growing the copy takes a
few minutes; ACCESS_BENCH_GROWN=FOLDER keeps the grown copy there for the
next runs).
"""
import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import access
import anchor

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = pathlib.Path(os.environ.get("ACCESS_SAMPLES", ROOT.parent / "shared" / "data" / "access"))
FILES = [SAMPLES / "bench" / "bench200k_jet4.mdb", SAMPLES / "bench" / "bench200k_ace14.accdb"]
RUNS = 3
# Runs of the growth figure, each giving a ratio of the two sizes.
GROWTH_RUNS = int(os.environ.get("ACCESS_BENCH_GROWTH_RUNS", "7"))
LOOKUPS = 20000
INSERTS = 100000
SINGLE_COMMITS = 100
INSERT_ACCESS = "INSERT INTO Big (Name, Qty, Price, Flag) VALUES (?, ?, ?, ?)"
MILLION = 1000000
SEED = int(os.environ.get("ACCESS_BENCH_SEED", "1"))


def best(fn):
    return min(fn() for _ in range(RUNS))


def make_sqlite_copy(path, folder):
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, "big.sqlite")
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        cur.execute("SELECT * FROM Big")
        lite = sqlite3.connect(target)
        count = anchor.mirror_table(cur, lite, "Big", indexes=[("QtyIdx", "Qty")])
    lite.close()
    return target, count


def count_rows(cur):
    return sum(1 for _ in cur)


def fetch_all(cur):
    return len(cur.fetchall())


def read_access(path, read):
    """CPU time of SELECT * FROM Big and of reading its rows with read."""
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    t = time.process_time()
    n = read(cur.execute("SELECT * FROM Big"))
    dt = time.process_time() - t
    con.close()
    return dt, n


def read_sqlite(path, read):
    con = sqlite3.connect(path)
    t = time.process_time()
    n = read(con.execute("SELECT * FROM Big"))
    dt = time.process_time() - t
    con.close()
    return dt, n


def new_rows(path, count):
    """count rows shaped like the file's own, with keys above its largest and
    Qty drawn at random over the file's range of Qty (a short cycle of values
    would keep every insert into the Qty index in a few warm leaves)."""
    rng = random.Random(SEED)
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        cur.execute("SELECT * FROM Big")
        names = [d[0] for d in cur.description]
        sample = cur.fetchmany(1000)
        cur.execute("SELECT MAX(ID), MIN(Qty), MAX(Qty) FROM Big")
        top, low, high = cur.fetchone()
    qty = names.index("Qty")
    rows = []
    for i in range(count):
        r = list(sample[i % len(sample)])
        r[0] = top + 1 + i
        r[qty] = rng.randint(low, high)
        rows.append(tuple(r))
    return names, rows


def executemany(connect, source, target, names, rows):
    """CPU time of inserting rows into a copy (target) of source, committed."""
    shutil.copyfile(source, target)
    con = connect(target)
    sql = f"INSERT INTO Big({', '.join(names)}) VALUES({', '.join('?' * len(names))})"
    t = time.process_time()
    con.cursor().executemany(sql, rows)
    con.commit()
    dt = time.process_time() - t
    con.close()
    os.remove(target)
    return dt


WRITES = 10000
RANGE_FIRST = 50000


def write_keys(count):
    """The keys of the scattered update and of the delete: two disjoint
    random samples of the file's keys."""
    keys = random.Random(SEED).sample(range(1, count + 1), 2 * WRITES)
    return keys[:WRITES], keys[WRITES:]


def updates_and_deletes(connect, source, target, updated, deleted):
    """CPU times of the scattered UPDATE, the key-range UPDATE and the
    DELETE on a copy (target) of source, each committed."""
    shutil.copyfile(source, target)
    con = connect(target)
    cur = con.cursor()
    times = []
    t = time.process_time()
    cur.executemany("UPDATE Big SET Price = ? WHERE ID = ?", [(k * 0.5, k) for k in updated])
    con.commit()
    times.append(time.process_time() - t)
    t = time.process_time()
    cur.execute(f"UPDATE Big SET Price = Price + 1 WHERE ID BETWEEN {RANGE_FIRST} "
                f"AND {RANGE_FIRST + WRITES - 1}")
    con.commit()
    times.append(time.process_time() - t)
    t = time.process_time()
    cur.executemany("DELETE FROM Big WHERE ID = ?", [(k,) for k in deleted])
    con.commit()
    times.append(time.process_time() - t)
    con.close()
    os.remove(target)
    return times


# The growth of the peak resident size (MB) while a write on a copy runs
# and commits, in a fresh interpreter.
WRITE_PROBE = """
import shutil
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
import {{module}}
shutil.copyfile({{source!r}}, {{target!r}})
con = {{connect}}
{setup}
before = status("VmRSS")
{write}
con.commit()
print((status("VmHWM") - before) / 1024)
"""

# One executemany of count rows, over the rows built first.
MILLION_PROBE = WRITE_PROBE.format(
    setup='rows = [("insert %d" % i, i % 1000, i * 0.25, i % 2 == 0) for i in range({count})]',
    write='con.cursor().executemany("INSERT INTO Big (Name, Qty, Price, Flag) VALUES (?, ?, ?, ?)", rows)')

# One statement over every row.
STATEMENT_PROBE = WRITE_PROBE.format(setup="", write="con.cursor().execute({statement!r})")

WHOLE_TABLE = (("UPDATE of every row", "UPDATE Big SET Price = Price + 1"),
               ("DELETE of every row", "DELETE FROM Big"))


def statement_peak(module, connect, source, target, statement):
    code = STATEMENT_PROBE.format(module=module, connect=connect, source=str(source),
                                  target=str(target), statement=statement)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    os.remove(target)
    return float(out.stdout)


def write_line(label, n, a, s):
    """A write figure: rows/s and the CPU each row costs, beside sqlite3."""
    print(f"  {label:18s}{n / a:12,.0f} rows/s {a * 1e6 / n:7.2f} us/row   sqlite3 {n / s:12,.0f} rows/s "
          f"{s * 1e6 / n:7.2f} us/row   ratio {s / a:.2f}   (CPU time)")


def insert_sides(path, lite, folder, tag=""):
    """The executemany of INSERTS new rows into a copy of path and into one
    of its SQLite copy lite: two functions returning CPU seconds (tag keeps
    the copies of several files apart)."""
    names, rows = new_rows(path, INSERTS)
    plain = [anchor.plain(r) for r in rows]
    return (lambda: executemany(lambda f: access.connect(Database=f), path,
                                os.path.join(folder, tag + "insert" + path.suffix), names, rows),
            lambda: executemany(sqlite3.connect, lite, os.path.join(folder, tag + "insert.sqlite"),
                                names, plain))


def insert_figure(path, lite, folder):
    """CPU seconds of the executemany of INSERTS new rows into copies of
    path and of its SQLite copy lite, the sides taken in turn."""
    return anchor.alternate(RUNS, *insert_sides(path, lite, folder))


def write_figures(path, lite, count, folder, prefix=""):
    """executemany, the scattered and key-range UPDATEs and the DELETE on
    copies of path and of its SQLite copy lite."""
    a, s = insert_figure(path, lite, folder)
    write_line(prefix + "executemany:", INSERTS, a, s)
    updated, deleted = write_keys(count)
    a, s = anchor.alternate(
        RUNS,
        lambda: updates_and_deletes(lambda f: access.connect(Database=f, Autocommit=False), path,
                                    os.path.join(folder, "write" + path.suffix), updated, deleted),
        lambda: updates_and_deletes(sqlite3.connect, lite, os.path.join(folder, "write.sqlite"),
                                    updated, deleted))
    for label, at, st in zip(("UPDATE scattered:", "UPDATE key range:", "DELETE:"), a, s):
        write_line(prefix + label, WRITES, at, st)


def growth_figure(path, lite, count, folder, total=3 * MILLION):
    """The executemany on a copy grown to total rows, beside sqlite3 on its
    copy, and its cost per row over the cost at count rows. The inserts at
    both sizes are taken in turn within every run, so that the ratio of the
    two sizes compares runs under the same load. With ACCESS_BENCH_GROWN
    set to a folder, the grown copy and its SQLite copy are kept there and
    taken again by later runs (each run inserts into copies of them)."""
    kept = os.environ.get("ACCESS_BENCH_GROWN")
    place = os.path.join(kept, f"{path.stem}-{total}") if kept else folder
    os.makedirs(place, exist_ok=True)
    big = os.path.join(place, f"rows{total}" + path.suffix)
    big_lite = os.path.join(place, "g", "big.sqlite")
    if kept and os.path.exists(big) and os.path.exists(big_lite):
        with sqlite3.connect(big_lite) as con:
            big_count = con.execute("SELECT count(*) FROM Big").fetchone()[0]
    else:
        big = make_million(path, place, count, total)
        big_lite, big_count = make_sqlite_copy(big, place + "/g")
    sides = (*insert_sides(pathlib.Path(big), big_lite, folder, "grown-"),
             *insert_sides(path, lite, folder))
    # Each run takes the four inserts in turn, so that both sizes meet the
    # load of every run. The figure is the ratio of the sizes' medians over
    # the runs: on a loaded machine a ratio of two bests, each from a
    # different run, swings with the load the best of either side happened
    # to meet, and a median of the runs' own ratios with the load of each.
    runs = [[side() for side in sides] for _ in range(GROWTH_RUNS)]
    a, s, small_a, small_s = (min(r[i] for r in runs) for i in range(4))
    write_line(f"{big_count} rows, executemany:", INSERTS, a, s)
    median = [statistics.median(r[i] for r in runs) for i in range(4)]
    spread = ", ".join(f"{r[0] / r[2]:.2f}" for r in runs)
    print(f"  per row at {big_count} rows over {count} rows: {median[0] / median[2]:.2f}x   "
          f"sqlite3 {median[1] / median[3]:.2f}x   (ratio of the medians of {GROWTH_RUNS} runs, "
          f"the sizes taken in turn within each; each run's own: {spread})")
    if not kept:
        os.remove(big)
        os.remove(big_lite)


def million_peak(module, connect, source, target):
    code = MILLION_PROBE.format(module=module, connect=connect, source=str(source),
                                target=str(target), count=MILLION)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    os.remove(target)
    return float(out.stdout)


def make_million(path, folder, count, total=MILLION):
    """A copy of the file grown to total rows by inserting its own rows
    again under new keys."""
    target = os.path.join(folder, f"rows{total}" + path.suffix)
    shutil.copyfile(path, target)
    con = access.connect(Database=target)
    cur = con.cursor()
    cur.execute("SELECT * FROM Big")
    names = [d[0] for d in cur.description]
    rest = ", ".join(names[1:])
    have = count
    while have < total:
        step = min(count, total - have)
        cur.execute(f"INSERT INTO Big(ID, {rest}) SELECT ID + {have}, {rest} FROM Big "
                    f"WHERE ID <= {step}")
        con.commit()
        have += step
    con.close()
    return target


LOOKUP = "SELECT Name FROM Big WHERE ID = :id"


def lookups_access(path, keys):
    """CPU time of the lookups of keys on a new connection."""
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    t = time.process_time()
    for k in keys:
        cur.execute(LOOKUP, {"id": k})
        cur.fetchone()
    dt = time.process_time() - t
    con.close()
    return dt


def lookups_sqlite(path, keys):
    """The same with one cursor, as the module's side keeps one."""
    con = sqlite3.connect(path)
    cur = con.cursor()
    t = time.process_time()
    for k in keys:
        cur.execute(LOOKUP, {"id": k})
        cur.fetchone()
    dt = time.process_time() - t
    con.close()
    return dt


LOOKUP_RUNS = 7


def lookup_pair(path, lite, keys):
    """CPU times of the module's and sqlite3's lookups, each the best of
    LOOKUP_RUNS runs taken in turn, so that both meet the same load (a run
    takes a fraction of a second: a few more runs steady the best)."""
    a, s = [], []
    for _ in range(LOOKUP_RUNS):
        a.append(lookups_access(path, keys))
        s.append(lookups_sqlite(lite, keys))
    return min(a), min(s)


# The lookups of the benchmark in a child process, for valgrind to count:
# connect, one lookup (the statement made), then the first n of the keys.
LOOKUP_PROBE = """
import random, sys
kind, path, top, n, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
random.seed(seed)
keys = [random.randint(1, top) for _ in range({lookups})][:n]
if kind == "access":
    import access
    con = access.connect(Database=path, ReadOnly=True)
    cur = con.cursor()
    def look(k):
        cur.execute({lookup!r}, {{"id": k}})
        cur.fetchone()
else:
    import sqlite3
    con = sqlite3.connect(path)
    cur = con.cursor()
    def look(k):
        cur.execute({lookup!r}, {{"id": k}})
        cur.fetchone()
look(1)
for k in keys:
    look(k)
"""


def instructions_per_lookup(kind, path, top, seed):
    """Instructions one lookup takes, counted by valgrind's callgrind (which
    counts the same on a loaded machine): the count of LOOKUPS lookups less
    the count of none, over LOOKUPS. The keys are those random.seed(seed)
    gives first. None without valgrind."""
    if not shutil.which("valgrind"):
        return None
    code = LOOKUP_PROBE.format(lookups=LOOKUPS, lookup=LOOKUP)
    with tempfile.TemporaryDirectory() as folder:
        runs = []
        for n in (0, LOOKUPS):
            out = os.path.join(folder, f"{n}.out")
            runs.append((out, subprocess.Popen(
                ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                 os.path.realpath(sys.executable), "-c", code, kind, str(path), str(top), str(n),
                 str(seed)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        totals = []
        for out, proc in runs:
            if proc.wait() != 0:
                return None
            with open(out) as f:
                totals.append(next(int(line.split()[1]) for line in f
                                   if line.startswith(("summary:", "totals:"))))
    return (totals[1] - totals[0]) / LOOKUPS


def print_lookups(label, path, lite, count):
    """Key lookups of the module beside sqlite3's on the same rows, in CPU
    time, and the instructions a lookup takes in each."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    keys = [rng.randint(1, count) for _ in range(LOOKUPS)]
    a, s = lookup_pair(path, lite, keys)
    line = (f"  {label}key lookups: {LOOKUPS / a:12,.0f} /s       sqlite3 {LOOKUPS / s:12,.0f} /s"
            f"       ratio {s / a:.2f}   (CPU time)")
    if os.environ.get("ACCESS_BENCH_CALLGRIND", "1") != "0":
        ia = instructions_per_lookup("access", path, count, seed)
        ist = instructions_per_lookup("sqlite3", lite, count, seed)
        if ia and ist:
            line += f"\n  {label}instructions a lookup: {ia:,.0f}   sqlite3 {ist:,.0f}   ratio {ist / ia:.2f}"
    print(line)


def insert_rows(n, start):
    return [("insert %d" % i, i % 1000, i * 0.25, i % 2 == 0) for i in range(start, start + n)]


def insert_access(path, folder, journal, rows, one_transaction):
    copy = os.path.join(folder, "insert_" + pathlib.Path(path).name)
    shutil.copyfile(path, copy)
    os.environ["ACCESS_JET_JOURNAL"] = "on" if journal else "off"
    try:
        con = access.connect(Database=copy, Autocommit=not one_transaction)
        cur = con.cursor()
        t = time.perf_counter()
        if one_transaction:
            cur.executemany(INSERT_ACCESS, rows)
            con.commit()
        else:
            for r in rows:
                cur.execute(INSERT_ACCESS, r)
        dt = time.perf_counter() - t
        con.close()
    finally:
        del os.environ["ACCESS_JET_JOURNAL"]
        os.remove(copy)
    return dt


def insert_sqlite(lite, folder, rows, one_transaction):
    copy = os.path.join(folder, "insert.sqlite")
    shutil.copyfile(lite, copy)
    con = sqlite3.connect(copy, isolation_level=None)
    sql = "INSERT INTO Big (Name, Qty, Price, Flag) VALUES (?, ?, ?, ?)"
    t = time.perf_counter()
    if one_transaction:
        con.execute("BEGIN")
        con.executemany(sql, rows)
        con.execute("COMMIT")
    else:
        for r in rows:
            con.execute(sql, r)
    dt = time.perf_counter() - t
    con.close()
    os.remove(copy)
    return dt


# The peak resident size of the process (VmHWM, kB): a fresh address space
# starts it anew, where ru_maxrss would carry the parent's peak over exec.
CONNECT_PROBE = """
import time
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
before = peak()
import {module}
t = time.perf_counter()
con = {connect}
cur = con.cursor()
cur.execute({query!r})
cur.fetchone()
dt = time.perf_counter() - t
after = peak()
print(dt, (after - before) / 1024)
"""


# The resident size (VmRSS, bytes) before and after a query is read whole at
# execute, in a fresh interpreter; the file's pages are read once before.
STORE_PROBE = """
import access
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
con = access.connect(Database={path!r}, ReadOnly=True)
cur = con.cursor()
cur.execute("SELECT COUNT(*) FROM Big").fetchall()
before = rss()
cur.execute("SELECT * FROM Big")
print(rss() - before)
"""


def store_bytes_per_row(path, count):
    """The record store's growth per row of SELECT * FROM Big."""
    out = subprocess.run([sys.executable, "-c", STORE_PROBE.format(path=str(path))],
                         capture_output=True, text=True, check=True)
    return int(out.stdout) / count


def connect_probe(module, connect, query="SELECT * FROM Big WHERE ID = 1"):
    """Time of connect plus a query and its first row, and the growth of
    the peak resident size (MB), measured in a fresh interpreter."""
    code = CONNECT_PROBE.format(module=module, connect=connect, query=query)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    dt, mb = out.stdout.split()
    return float(dt), float(mb)


# Queries whose time goes into the engine, not into making Python rows.
THREAD_QUERIES = ["SELECT count(*), sum(Qty), avg(Price) FROM Big WHERE Name LIKE '%7%'",
                  "SELECT count(*) FROM Big WHERE Qty > 500 AND Flag <> 0",
                  "SELECT max(Price), min(Name) FROM Big"]
THREAD_ROUNDS = 4


def thread_ratio(connect):
    """Wall time of two threads each running the queries THREAD_ROUNDS
    times on its own connection, over the time of one thread doing its
    share alone."""
    cons = [connect(), connect()]

    def work(con):
        cur = con.cursor()
        for _ in range(THREAD_ROUNDS):
            for q in THREAD_QUERIES:
                cur.execute(q).fetchall()

    t = time.perf_counter()
    work(cons[0])
    one = time.perf_counter() - t
    threads = [threading.Thread(target=work, args=(c,)) for c in cons]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    two = time.perf_counter() - t
    for c in cons:
        c.close()
    return two / one


LIVE_CURSORS = (20000, 200000)


def live_cursors(connect, n):
    """CPU time of making n cursors on one connection, all alive at once,
    and freeing them."""
    con = connect()
    t = time.process_time()
    cursors = [con.cursor() for _ in range(n)]
    del cursors
    dt = time.process_time() - t
    con.close()
    return dt


def cursors_figure(path, lite):
    for n in LIVE_CURSORS:
        a, s = anchor.alternate(
            RUNS, lambda: live_cursors(lambda: access.connect(Database=str(path), ReadOnly=True), n),
            lambda: live_cursors(lambda: sqlite3.connect(lite), n))
        print(f"  {n:7,} live cursors: {n / a:10,.0f} cursors/s   sqlite3 {n / s:10,.0f} cursors/s   "
              f"ratio {s / a:.2f}   (CPU time)")


def read_figure(label, path, lite, count, read):
    """Rows/s of SELECT * FROM Big read with read, in CPU time, beside
    sqlite3."""
    a, s = anchor.alternate(RUNS, lambda: read_access(path, read)[0],
                            lambda: read_sqlite(lite, read)[0])
    print(f"  {label}{count / a:12,.0f} rows/s   sqlite3 {count / s:12,.0f} rows/s   "
          f"ratio {s / a:.2f}   (CPU time)")


def bench_files(files):
    """Each file of files that exists, with a temporary folder and an SQLite
    copy of its rows there: (path, folder, lite, count). Prints the versions
    first and each missing file."""
    print(f"access {access.version}, Python {sys.version.split()[0]}, sqlite3 {sqlite3.sqlite_version}")
    for path in files:
        path = pathlib.Path(path)
        if not path.is_file():
            print(f"{path}: missing, skipped")
            continue
        with tempfile.TemporaryDirectory() as folder:
            lite, count = make_sqlite_copy(path, folder)
            yield path, folder, lite, count


def main(files):
    random.seed(SEED)
    for path, folder, lite, count in bench_files(files):
        print(f"{path.name}: {count} rows")
        read_figure("iterate SELECT *: ", path, lite, count, count_rows)
        read_figure("fetchall:         ", path, lite, count, fetch_all)
        b = min(store_bytes_per_row(path, count) for _ in range(RUNS))
        print(f"  record store:     {b:12.0f} bytes/row   file {path.stat().st_size / count:8.0f} bytes/row")
        print_lookups("", path, lite, count)
        at, am = min(connect_probe(
            "access", f"access.connect(Database={str(path)!r}, ReadOnly=True)")
            for _ in range(RUNS))
        st, sm = min(connect_probe("sqlite3", f"sqlite3.connect({lite!r})") for _ in range(RUNS))
        print(f"  connect + 1 row:  {at * 1000:9.2f} ms, {am:6.1f} MB peak   "
              f"sqlite3 {st * 1000:9.2f} ms, {sm:6.1f} MB peak")
        cursors_figure(path, lite)
        for label, n, one in (("inserts, 1 commit", INSERTS, True),
                              ("inserts, 1 commit each", SINGLE_COMMITS, False)):
            rows = insert_rows(n, count + 1)
            on, off, s = anchor.alternate(
                RUNS, lambda: insert_access(path, folder, True, rows, one),
                lambda: insert_access(path, folder, False, rows, one),
                lambda: insert_sqlite(lite, folder, rows, one))
            print(f"  {label + ':':23s}{n / on:10,.0f} rows/s   without journal {n / off:10,.0f}"
                  f" rows/s   cost {on / off:.2f}x   sqlite3 {n / s:10,.0f} rows/s")
        write_figures(path, lite, count, folder)
        if os.environ.get("ACCESS_BENCH_3M") == "1":
            growth_figure(path, lite, count, folder)
        a = min(thread_ratio(lambda: access.connect(Database=str(path), ReadOnly=True))
                for _ in range(RUNS))
        s = min(thread_ratio(lambda: sqlite3.connect(lite, check_same_thread=False))
                for _ in range(RUNS))
        print(f"  two threads:      {a:12.2f} x one   sqlite3 {s:12.2f} x one")
        if os.environ.get("ACCESS_BENCH_MILLION", "1") != "0":
            am = min(million_peak("access", f"access.connect(Database={str(folder) + '/m' + path.suffix!r})",
                                  path, folder + "/m" + path.suffix) for _ in range(RUNS))
            sm = min(million_peak("sqlite3", f"sqlite3.connect({folder + '/m.sqlite'!r})",
                                  lite, folder + "/m.sqlite") for _ in range(RUNS))
            print(f"  executemany of {MILLION} rows: {am:8.1f} MB peak   sqlite3 {sm:8.1f} MB peak")
        if os.environ.get("ACCESS_BENCH_MILLION", "1") != "0" and count < MILLION:
            big = make_million(path, folder, count)
            big_lite, big_count = make_sqlite_copy(big, folder + "/m")
            query = "SELECT * FROM Big"
            at, am = min(connect_probe(
                "access", f"access.connect(Database={big!r}, ReadOnly=True)", query)
                for _ in range(RUNS))
            st, sm = min(connect_probe("sqlite3", f"sqlite3.connect({big_lite!r})", query)
                         for _ in range(RUNS))
            print(f"  {big_count} rows, connect + first row of SELECT *: {at:6.2f} s, "
                  f"{am:6.1f} MB peak   sqlite3 {st:6.3f} s, {sm:6.1f} MB peak")
            read_figure(f"{big_count} rows, iterate SELECT *: ", big, big_lite, big_count, count_rows)
            print_lookups(f"{big_count} rows, ", big, big_lite, big_count)
            print(f"  {big_count} rows, writes:")
            write_figures(pathlib.Path(big), big_lite, big_count, folder, "  ")
            for label, statement in WHOLE_TABLE:
                am = min(statement_peak(
                    "access", f"access.connect(Database={folder + '/w' + path.suffix!r}, Autocommit=False)",
                    big, folder + "/w" + path.suffix, statement) for _ in range(RUNS))
                sm = min(statement_peak("sqlite3", f"sqlite3.connect({folder + '/w.sqlite'!r})",
                                        big_lite, folder + "/w.sqlite", statement) for _ in range(RUNS))
                print(f"  {big_count} rows, {label}: {am:8.1f} MB peak   sqlite3 {sm:8.1f} MB peak")


if __name__ == "__main__":
    main(sys.argv[1:] or FILES)
