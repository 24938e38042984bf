"""Planner figures on a 1,000,000-row copy of a benchmark file, each beside
Python's sqlite3 running the same statement on an SQLite copy of the same
rows with the same indexes (the primary key ID, an index on Qty), in the
same run:

- a lookup with a NULL parameter (Qty = :v, ID = :v with None), per lookup;
- a join whose outer keys include NULLs (one in ten of its 100 outer rows);
- min() and max() of the indexed Qty and ID;
- Qty IS NULL (a tenth of the rows) and Qty IS NOT NULL;
- Qty ranges holding 1%, 10%, 50% and 90% of the rows, also beside the same
  range read by a scan ("+Qty", which no index serves).

The copy is made once per file in a temporary folder: the file's 200,000
rows inserted again under new keys through the module's own INSERT ...
SELECT, with Qty NULL on every tenth new row.

    python3 bench/bench_sql.py [FILE ...]

The files default to bench/bench200k_jet4.mdb and bench/bench200k_ace14.accdb
of the sample folder. Each figure is the best of a few runs, in milliseconds.
"""
import os
import pathlib
import shutil
import sqlite3
import sys
import tempfile
import time

import access

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = pathlib.Path(os.environ.get("ACCESS_SAMPLES", ROOT.parent / "shared" / "data" / "access"))
FILES = [SAMPLES / "bench" / "bench200k_jet4.mdb", SAMPLES / "bench" / "bench200k_ace14.accdb"]
RUNS = 3
MILLION = 1000000
PROBES = 20


def grow(path, folder):
    """A copy of the file grown to MILLION rows; every tenth new row has a
    NULL Qty."""
    target = os.path.join(folder, "million" + path.suffix)
    shutil.copyfile(path, target)
    con = access.connect(Database=target)
    cur = con.cursor()
    cur.execute("SELECT * FROM Big WHERE ID = 1")
    names = [d[0] for d in cur.description]
    cur.execute("SELECT count(*) FROM Big")
    count = cur.fetchone()[0]
    rest = [n for n in names if n not in ("ID", "Qty")]
    have = count
    while have < MILLION:
        step = min(count, MILLION - have)
        cur.execute(f"INSERT INTO Big(ID, Qty, {', '.join(rest)}) "
                    f"SELECT ID + {have}, CASE WHEN (ID + {have}) % 10 = 0 THEN NULL ELSE Qty END, "
                    f"{', '.join(rest)} FROM Big WHERE ID <= {step}")
        con.commit()
        have += step
    con.close()
    return target


def sqlite_copy(path, folder):
    """The rows of Big in an SQLite file with the same keys and indexes."""
    target = os.path.join(folder, "million.sqlite")
    lite = sqlite3.connect(target)
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        cur.execute("SELECT * FROM Big")
        names = [d[0] for d in cur.description]
        lite.execute(f"CREATE TABLE Big({', '.join(names)}, PRIMARY KEY(ID))")
        while rows := cur.fetchmany(50000):
            lite.executemany(f"INSERT INTO Big VALUES({', '.join('?' * len(names))})",
                             [tuple(str(v) if hasattr(v, "isoformat") else v for v in r)
                              for r in rows])
    lite.execute("CREATE INDEX QtyIdx ON Big(Qty)")
    lite.commit()
    lite.close()
    return target


def timed(cur, sql, params=None, repeat=1):
    """Best of RUNS: milliseconds per run of sql (repeated), and its rows."""
    best, rows = float("inf"), None
    for _ in range(RUNS):
        t = time.perf_counter()
        for _ in range(repeat):
            cur.execute(sql, params or {})
            rows = cur.fetchall()
        best = min(best, (time.perf_counter() - t) * 1000 / repeat)
    return best, [tuple(r) for r in rows]


def qty_at(cur, share):
    cur.execute(f"SELECT Qty FROM Big WHERE Qty IS NOT NULL ORDER BY Qty LIMIT 1 "
                f"OFFSET {int(share * (MILLION * 0.92))}")
    return cur.fetchone()[0]


def bench(path):
    print(path.name)
    with tempfile.TemporaryDirectory(prefix="bench_sql") as folder:
        t = time.perf_counter()
        big = grow(path, folder)
        lite_path = sqlite_copy(big, folder)
        print(f"  (copies made in {time.perf_counter() - t:.1f} s)")
        con = access.connect(Database=big, ReadOnly=True)
        cur = con.cursor()
        lite = sqlite3.connect(lite_path)
        lcur = lite.cursor()

        def row(label, sql, params=None, repeat=1, scan=None):
            a, got = timed(cur, sql, params, repeat)
            s, want = timed(lcur, sql.replace(":v", "?") if params is not None else sql,
                            (params["v"],) if params is not None else None, repeat)
            line = f"  {label:<34} access {a:10.3f} ms   sqlite3 {s:9.3f} ms  ({s / a:7.2f}x)"
            if scan:
                b, _ = timed(cur, scan)
                line += f"   scan {b:9.3f} ms  ({b / a:6.1f}x faster)"
            if sorted(map(repr, got)) != sorted(map(repr, want)):
                line += f"   (answers differ: {got[:2]} / {want[:2]})"
            print(line)

        row("Qty = :v with None (a lookup)", "SELECT count(*) FROM Big WHERE Qty = :v", {"v": None},
            PROBES)
        row("ID = :v with None (a lookup)", "SELECT count(*) FROM Big WHERE ID = :v", {"v": None},
            PROBES)
        row("join, 10 of 100 outer keys NULL",
            "SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b ON b.ID = a.Qty "
            "WHERE a.ID BETWEEN 500001 AND 500100")
        row("min(Qty)", "SELECT min(Qty) FROM Big")
        row("max(Qty)", "SELECT max(Qty) FROM Big")
        row("min(ID)", "SELECT min(ID) FROM Big")
        row("Qty IS NULL (10%)", "SELECT count(*), sum(ID) FROM Big WHERE Qty IS NULL",
            scan="SELECT count(*), sum(ID) FROM Big WHERE +Qty IS NULL")
        row("Qty IS NOT NULL (90%)", "SELECT count(*), sum(ID) FROM Big WHERE Qty IS NOT NULL",
            scan="SELECT count(*), sum(ID) FROM Big WHERE +Qty IS NOT NULL")
        for share in (0.01, 0.1, 0.5, 0.9):
            lo, hi = qty_at(lcur, 0.5 - share / 2), qty_at(lcur, 0.5 + share / 2 - 1e-6)
            where = f" BETWEEN {lo} AND {hi}"
            row(f"Qty range of {share:.0%}", f"SELECT count(*), sum(ID) FROM Big WHERE Qty{where}",
                scan=f"SELECT count(*), sum(ID) FROM Big WHERE +Qty{where}")
        lite.close()
        con.close()


def main(files):
    for f in files:
        path = pathlib.Path(f)
        if not path.is_file():
            print(f"{path}: not found", file=sys.stderr)
            return 1
        bench(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or FILES))
