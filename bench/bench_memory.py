"""The peak memory of one transaction as its row count grows, beside Python's
sqlite3 doing the same on an SQLite copy of the rows, in the same run:

- one executemany of N new rows into a copy of the file, committed;
- one UPDATE of N rows (a key range of a table grown to the largest N);
- one DELETE of N rows (the same).

Each figure is the growth of the peak resident size (MB) of a fresh
interpreter while the write runs and commits, over its size before the write
(the rows of the executemany are built before). The module keeps the pages a
transaction changes in memory up to its budget (32 MiB) and the rest in a
temporary file, so its figures stay flat as N grows.

    python3 bench/bench_memory.py [FILE ...]

N is 100,000 and 1,000,000; ACCESS_BENCH_3M=1 adds 3,000,000 (the table is
grown to it first, which takes minutes). The files default to those of
bench_python.py. No path here needs any processor feature.
"""
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_python as bp  # noqa: E402

SIZES = [100000, 1000000] + ([3000000] if os.environ.get("ACCESS_BENCH_3M") == "1" else [])

STATEMENTS = (("UPDATE", "UPDATE Big SET Price = Price + 1 WHERE ID <= {n}"),
              ("DELETE", "DELETE FROM Big WHERE ID <= {n}"))


def peak(code, target):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    os.remove(target)
    return float(out.stdout)


def access_connect(target):
    return f"access.connect(Database={target!r}, Autocommit=False)"


def sqlite_connect(target):
    return f"sqlite3.connect({target!r})"


def insert_peak(module, connect, source, target, n):
    return peak(bp.MILLION_PROBE.format(module=module, connect=connect(target), source=str(source),
                                        target=target, count=n), target)


def statement_peak(module, connect, source, target, statement):
    return peak(bp.STATEMENT_PROBE.format(module=module, connect=connect(target), source=str(source),
                                          target=target, statement=statement), target)


def grown_copy(path, folder, count, total):
    """A copy of path grown to total rows (without syncs: nothing here
    measures them)."""
    had = os.environ.get("ACCESS_JET_SYNC")
    os.environ["ACCESS_JET_SYNC"] = "off"
    try:
        return bp.make_million(path, folder, count, total)
    finally:
        if had is None:
            del os.environ["ACCESS_JET_SYNC"]
        else:
            os.environ["ACCESS_JET_SYNC"] = had


def main(files):
    for path, folder, lite, count in bp.bench_files(files):
        top = max(SIZES)
        big = grown_copy(path, folder, count, top) if top > count else str(path)
        big_lite, _ = bp.make_sqlite_copy(pathlib.Path(big), folder + "/big")
        print(f"{path.name}: peak memory of one transaction (MB over the memory before it), "
              f"UPDATE and DELETE on a {top:,}-row copy")
        print(f"  {'rows':>10s}   {'executemany':>20s}   {'UPDATE':>20s}   {'DELETE':>20s}")
        print(f"  {'':>10s}   {'access':>9s} {'sqlite3':>10s}   {'access':>9s} {'sqlite3':>10s}"
              f"   {'access':>9s} {'sqlite3':>10s}")
        for n in SIZES:
            figures = [insert_peak("access", access_connect, path, folder + "/i" + path.suffix, n),
                       insert_peak("sqlite3", sqlite_connect, lite, folder + "/i.sqlite", n)]
            for _, statement in STATEMENTS:
                text = statement.format(n=n)
                figures.append(statement_peak("access", access_connect, big,
                                              folder + "/w" + path.suffix, text))
                figures.append(statement_peak("sqlite3", sqlite_connect, big_lite,
                                              folder + "/w.sqlite", text))
            print(f"  {n:>10,d}   " + "   ".join(f"{a:9.1f} {s:10.1f}" for a, s in
                                                 zip(figures[::2], figures[1::2])))


if __name__ == "__main__":
    main(sys.argv[1:] or bp.FILES)
