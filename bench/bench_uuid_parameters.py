"""How the time of one statement grows with the number of distinct uuid
parameters it carries: INSERT ... SELECT from a VALUES of N rows, each with
two distinct uuid.UUID parameters for the two Binary columns of Test
(binIdxTestV2010.accdb), sorted on the way (ORDER BY), and the same rows as
a plain multi-row VALUES. For each N the CPU seconds of execute (best of a
few runs, each rolled back) and the seconds per uuid; the last column is
that figure over the one at the smallest N (near 1: the cost grows in
proportion to the uuids). Then a single uuid left of an IN list of N texts
(NOT IN, one row written), with the seconds per item of the list.

    python3 bench/bench_uuid_parameters.py [N ...]
"""
import os
import pathlib
import shutil
import sys
import tempfile
import time
import uuid

import access

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = pathlib.Path(os.environ.get("ACCESS_SAMPLES", ROOT.parent / "shared" / "data" / "access"))
SOURCE = SAMPLES / "V2010" / "binIdxTestV2010.accdb"
RUNS = 3


def statements(n):
    rows = ",".join("(%d,?,?)" % (100 + i) for i in range(n))
    return [("ORDER BY", "INSERT INTO Test SELECT column1, column2, column3 FROM (VALUES %s) "
             "ORDER BY 1 DESC" % rows),
            ("plain VALUES", "INSERT INTO Test VALUES %s" % rows)]


def seconds(path, sql, params):
    con = access.connect(Database=str(path))
    cur = con.cursor()
    best = None
    for _ in range(RUNS):
        start = time.process_time()
        cur.execute(sql, params)
        spent = time.process_time() - start
        con.rollback()
        best = spent if best is None else min(best, spent)
    con.close()
    return best


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 2000, 4000, 8000]
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "uuids.accdb"
        shutil.copy(SOURCE, path)
        os.chmod(path, 0o644)
        first = {}
        for n in sizes:
            uuids = [uuid.UUID(int=i * 7919 + 1) for i in range(n + 1)]
            params = tuple(v for i in range(n) for v in (uuids[i], uuids[i + 1]))
            for label, sql in statements(n):
                spent = seconds(path, sql, params)
                per = spent / (2 * n)
                first.setdefault(label, per)
                print("N=%-6d %-12s %8.3f s  %8.2f us/uuid  x%.2f"
                      % (n, label, spent, per * 1e6, per / first[label]))
        for n in sizes:
            items = ",".join("'%d'" % i for i in range(n))
            sql = "INSERT INTO Test SELECT 100, ?1, NULL WHERE ?1 NOT IN (%s)" % items
            spent = seconds(path, sql, (uuid.UUID(int=7),))
            per = spent / n
            first.setdefault("NOT IN", per)
            print("N=%-6d %-12s %8.3f s  %8.2f us/item  x%.2f"
                  % (n, "NOT IN", spent, per * 1e6, per / first["NOT IN"]))


if __name__ == "__main__":
    main()
