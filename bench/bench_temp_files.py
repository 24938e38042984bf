"""What the engine's temporary files cost: a 1,000,000-row ORDER BY over an
attached SQLite file whose sort spills to the temporary folder (every row
fetched), and the same sort under an OFFSET in a subquery, which the engine
writes to a transient table that spills too; through the module on a plain
file, and on a keyed one (AES256), whose connection keeps its temporary
data in memory; beside the same statements through Python's sqlite3 on the
plain file. CPU seconds (process time, so the system's share of the writes
and reads counts), best of a few runs, and the ratio of each to sqlite3's.

    python3 bench/bench_temp_files.py [rows]
"""
import sqlite3
import sys
import tempfile
import time
import pathlib
import os
import shutil

import access

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = pathlib.Path(os.environ.get("ACCESS_SAMPLES", ROOT.parent / "shared" / "data" / "access"))
SOURCE = SAMPLES / "V2000" / "testV2000.mdb"
RUNS = 3
STATEMENTS = [
    ("ORDER BY", "SELECT s FROM {}t ORDER BY s"),
    # The ORDER BY cannot be left out of the subquery (it has an OFFSET).
    ("ORDER BY in a subquery",
     "SELECT max(x), count(*) FROM (SELECT s AS x FROM {}t ORDER BY s LIMIT -1 OFFSET 1)"),
]


def best(run):
    times = []
    for _ in range(RUNS):
        start = time.process_time()
        result = run()
        times.append(time.process_time() - start)
    return min(times), result


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory() as folder:
        plain = os.path.join(folder, "plain.db")
        peer = sqlite3.connect(plain)
        peer.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
        peer.executemany("INSERT INTO t VALUES (?, ?)",
                         ((i, "row %d %s" % ((i * 7919) % rows, "x" * 40)) for i in range(rows)))
        peer.commit()
        keyed = os.path.join(folder, "keyed.db")
        shutil.copy(plain, keyed)
        mdb = os.path.join(folder, "a.mdb")
        shutil.copy(SOURCE, mdb)
        os.chmod(mdb, 0o644)

        # A connection holds a key, or none: each file on one of its own.
        plain_con = access.connect(Database=mdb)
        plain_con.cursor().execute(f"ATTACH '{plain}' AS p")
        keyed_con = access.connect(Database=mdb)
        k = keyed_con.cursor()
        k.execute(f"ATTACH '{keyed}' AS k")
        k.execute("PRAGMA k.encryption = AES256")
        k.execute("PRAGMA k.rekey = 'bench'")
        print(f"{rows:,} rows (CPU s, best of {RUNS})")
        for title, sql in STATEMENTS:
            anchor, want = best(lambda: peer.execute(sql.format("")).fetchall())
            print(f"  {title}")
            print(f"    {'sqlite3, plain file':<26}{anchor:8.3f}")
            for label, con, schema in (("module, plain file", plain_con, "p."),
                                       ("module, keyed file", keyed_con, "k.")):
                cur = con.cursor()
                spent, got = best(lambda: cur.execute(sql.format(schema)).fetchall())
                assert [tuple(r) for r in got] == [tuple(r) for r in want], label
                print(f"    {label:<26}{spent:8.3f}  x{spent / anchor:.2f}")
        plain_con.close()
        keyed_con.close()
        peer.close()


if __name__ == "__main__":
    main()
