"""Benchmarks of the installed module on the 200,000-row benchmark files,
each beside its anchor in the same run:

- iterating SELECT * FROM Big, rows/s, beside Python's sqlite3 iterating the
  same rows from an SQLite copy (made here from the rows the module reads);
- connect time and peak memory of connect plus one query of one row, beside
  sqlite3 connecting to the copy;
- primary-key lookups with a named parameter, lookups/s, beside sqlite3;
- inserts into a copy: 100,000 rows in one transaction and 100 rows each
  committed on its own, rows/s, with the rollback journal (and its syncs)
  beside the same writes without it (ACCESS_JET_JOURNAL=off, the engine as
  it wrote before the journal) and beside sqlite3 (its own journal, synced).

    python3 bench/bench_python.py [FILE ...]

The files default to bench/bench200k_jet4.mdb and bench/bench200k_ace14.accdb
of the sample folder. Each figure is the best of a few runs.
"""
import os
import pathlib
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import access

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = pathlib.Path(os.environ.get("ACCESS_SAMPLES", ROOT.parent / "shared" / "data" / "access"))
FILES = [SAMPLES / "bench" / "bench200k_jet4.mdb", SAMPLES / "bench" / "bench200k_ace14.accdb"]
RUNS = 3
LOOKUPS = 20000
INSERTS = 100000
SINGLE_COMMITS = 100
INSERT_ACCESS = "INSERT INTO Big (Name, Qty, Price, Flag) VALUES (?, ?, ?, ?)"
SEED = int(os.environ.get("ACCESS_BENCH_SEED", "1"))


def best(fn):
    return min(fn() for _ in range(RUNS))


def make_sqlite_copy(path, folder):
    target = os.path.join(folder, "big.sqlite")
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        cur.execute("SELECT * FROM Big")
        names = [d[0] for d in cur.description]
        rows = cur.fetchall()
    lite = sqlite3.connect(target)
    lite.execute(f"CREATE TABLE Big({', '.join(names)}, PRIMARY KEY(ID))")
    lite.executemany(f"INSERT INTO Big VALUES({', '.join('?' * len(names))})",
                     [tuple(str(v) if hasattr(v, "isoformat") else v for v in r) for r in rows])
    lite.commit()
    lite.close()
    return target, len(rows)


def iterate_access(path):
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    t = time.perf_counter()
    n = sum(1 for _ in cur.execute("SELECT * FROM Big"))
    dt = time.perf_counter() - t
    con.close()
    return dt, n


def iterate_sqlite(path):
    con = sqlite3.connect(path)
    t = time.perf_counter()
    n = sum(1 for _ in con.execute("SELECT * FROM Big"))
    dt = time.perf_counter() - t
    con.close()
    return dt, n


def lookups_access(path, keys):
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    t = time.perf_counter()
    for k in keys:
        cur.execute("SELECT Name FROM Big WHERE ID = :id", {"id": k})
        cur.fetchone()
    dt = time.perf_counter() - t
    con.close()
    return dt


def lookups_sqlite(path, keys):
    con = sqlite3.connect(path)
    t = time.perf_counter()
    for k in keys:
        con.execute("SELECT Name FROM Big WHERE ID = :id", {"id": k}).fetchone()
    dt = time.perf_counter() - t
    con.close()
    return dt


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
cur.execute("SELECT * FROM Big WHERE ID = 1")
cur.fetchall()
dt = time.perf_counter() - t
after = peak()
print(dt, (after - before) / 1024)
"""


def connect_probe(module, connect):
    """Time of connect plus one query and the growth of the peak resident
    size (MB), measured in a fresh interpreter."""
    code = CONNECT_PROBE.format(module=module, connect=connect)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    dt, mb = out.stdout.split()
    return float(dt), float(mb)


def main(files):
    random.seed(SEED)
    print(f"access {access.version}, Python {sys.version.split()[0]}, sqlite3 {sqlite3.sqlite_version}")
    for path in files:
        path = pathlib.Path(path)
        if not path.is_file():
            print(f"{path}: missing, skipped")
            continue
        with tempfile.TemporaryDirectory() as folder:
            lite, count = make_sqlite_copy(path, folder)
            print(f"{path.name}: {count} rows")
            a = best(lambda: iterate_access(path)[0])
            s = best(lambda: iterate_sqlite(lite)[0])
            print(f"  iterate SELECT *: {count / a:12,.0f} rows/s   sqlite3 {count / s:12,.0f} rows/s"
                  f"   ratio {s / a:.2f}")
            keys = [random.randint(1, count) for _ in range(LOOKUPS)]
            a = best(lambda: lookups_access(path, keys))
            s = best(lambda: lookups_sqlite(lite, keys))
            print(f"  key lookups:      {LOOKUPS / a:12,.0f} /s       sqlite3 {LOOKUPS / s:12,.0f} /s"
                  f"       ratio {s / a:.2f}")
            at, am = min(connect_probe(
                "access", f"access.connect(Database={str(path)!r}, ReadOnly=True)")
                for _ in range(RUNS))
            st, sm = min(connect_probe("sqlite3", f"sqlite3.connect({lite!r})") for _ in range(RUNS))
            print(f"  connect + 1 row:  {at * 1000:9.2f} ms, {am:6.1f} MB peak   "
                  f"sqlite3 {st * 1000:9.2f} ms, {sm:6.1f} MB peak")
            for label, n, one in (("inserts, 1 commit", INSERTS, True),
                                  ("inserts, 1 commit each", SINGLE_COMMITS, False)):
                rows = insert_rows(n, count + 1)
                on = best(lambda: insert_access(path, folder, True, rows, one))
                off = best(lambda: insert_access(path, folder, False, rows, one))
                s = best(lambda: insert_sqlite(lite, folder, rows, one))
                print(f"  {label + ':':23s}{n / on:10,.0f} rows/s   without journal {n / off:10,.0f}"
                      f" rows/s   cost {on / off:.2f}x   sqlite3 {n / s:10,.0f} rows/s")


if __name__ == "__main__":
    main(sys.argv[1:] or FILES)
