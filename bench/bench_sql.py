"""Planner figures on 200,000- and 1,000,000-row copies of a benchmark file,
each beside Python's sqlite3 running the same statement on an SQLite copy
of the same rows with the same indexes, in the same run, and (where it
applies) beside the module running the statement with the condition's
column written "+col", which no index serves (a scan, or a walk of a whole
index whose keys hold every column the statement reads):

- the primary key ID, an index on Qty (Big, grown from the benchmark file;
  its SQLite copy has ID as its INTEGER PRIMARY KEY, see anchor.py):
  lookups with a NULL parameter, a join whose outer keys include NULLs,
  min() and max() (of a table, and of ID where Qty > 0), IS NULL and IS
  NOT NULL, Qty ranges holding 1% to 90% of
  the rows;
- the shapes an index serves: two conditions of which the narrower index
  serves (ID BETWEEN ... AND Qty > 0), the first column of a two-column
  index, Date/Time and Decimal keys, counts of the whole table, of a key
  range and of NULL keys, a join probing the secondary index, an IN list of
  100 keys, a lookup on the secondary index, ORDER BY ... LIMIT ... OFFSET,
  ORDER BY a Decimal and a Long Integer column with a LIMIT, which the
  walk of the Decimal index gives, each run of equal decimals sorted by the
  second column, and ORDER BY a Decimal column beside an IN list of keys or
  an OR of two columns;
- shapes users write: a join probing the primary key, count(DISTINCT), a
  small UNION ALL, an equality ordered by the index's second column with a
  LIMIT, LIKE with a prefix (on a Jet3, a Jet4 and an ACE text), an IN
  list of texts on an indexed text, IN
  (SELECT ...), IN and NOT IN lists on a column no index serves, GROUP
  BY a Date/Time and a Decimal column, a count of a Decimal range, a
  join on a Decimal column, and UPDATEs by a text key on an ACE copy whose
  texts share their first 30 characters (a tenth of the size's rows);
- a DELETE of every row of a Jet3 table whose header names another code
  page than its texts were written in (a tenth of the size's rows), beside
  the same rows correctly labelled.

The copies are made once per size in a temporary folder: Big with a NULL
Qty on every tenth of the file's rows and, past 200,000 rows, grown by the
module's own INSERT ... SELECT of them under new keys; Table6 (a Date/Time index) and Table12
(an index on data1 text, data2 Long Integer) of testIndexCodesV1997.mdb,
Table1 of testV2000.mdb and of testV2010.accdb (B, a text, leads an index;
its rows those of Table12's name and data1, for the LIKE prefix on a Jet4
and an ACE text),
and Table1 of delColTestV2000.mdb with its indexed id made Decimal(18, 4)
by jetdump --make-decimal (no sample file indexes a Decimal column), each
filled by one INSERT ... SELECT that the SQLite copy runs too.

    python3 bench/bench_sql.py [FILE ...]

The files default to bench/bench200k_jet4.mdb and bench/bench200k_ace14.accdb
of the sample folder; BENCH_SQL_SIZES (say "200000") picks the sizes and
ACCESS_JETDUMP the jetdump that makes the Decimal column (by default the
build folder's; without it the Decimal rows are left out). Each figure is
the best of a few runs of CPU time, in milliseconds. No path of the module
here depends on processor features.
"""
import decimal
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
import anchor

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLES = pathlib.Path(os.environ.get("ACCESS_SAMPLES", ROOT.parent / "shared" / "data" / "access"))
FILES = [SAMPLES / "bench" / "bench200k_jet4.mdb", SAMPLES / "bench" / "bench200k_ace14.accdb"]
SIZES = [int(s) for s in os.environ.get("BENCH_SQL_SIZES", "200000 1000000").split()]
JETDUMP = pathlib.Path(os.environ.get("ACCESS_JETDUMP", ROOT / "build" / "tests" / "tools" / "jetdump"))
RUNS = 3
PROBES = 20
# The texts of the long-key UPDATEs share their first 30 characters.
LONG_TEXT_LEAD = "Customer account reference no. "[:30]
LONG_TEXT_UPDATES = 2000

# The generated rows of the keyed tables, in SQL both engines run: i from 1
# to the size.
NUMBERS = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {size}) "
KEYED = {
    "Table6": ("name, data",
               "SELECT 'r' || i, datetime('2000-01-01', '+' || (i * 37 % {size}) || ' hours') FROM n"),
    "Table12": ("name, data1, data2", "SELECT 'r' || i, 'k' || (i % 2000), i FROM n"),
    "Table1": ("id, id2, data", "SELECT (i * 7919 % {size}) / 100.0, i, 'r' || i FROM n"),
}
SQLITE_KEYED = [
    "CREATE TABLE Table6(name TEXT, data TEXT)", "CREATE INDEX t6 ON Table6(data)",
    "CREATE TABLE Table12(name TEXT, data1 TEXT COLLATE NOCASE, data2 INTEGER)",
    "CREATE INDEX t12 ON Table12(data1, data2)",
    "CREATE TABLE Table1(id NUMERIC, id2 INTEGER, data TEXT, data2 TEXT)",
    "CREATE INDEX t1 ON Table1(id)", "CREATE INDEX t1b ON Table1(id2)",
]
# The rows of the Jet4 and ACE tables with an indexed text (Table1 of
# testV2000.mdb and testV2010.accdb: A the primary key, B leads an index),
# texts of the shape of Table12's data1.
TEXTS = ("A, B", "SELECT 'r' || i, 'k' || (i % 2000) FROM n")
TEXT_FILES = [("Jet4", "V2000/testV2000.mdb"), ("ACE", "V2010/testV2010.accdb")]
SQLITE_TEXTS = ["CREATE TABLE Table1(A TEXT COLLATE NOCASE PRIMARY KEY, B TEXT COLLATE NOCASE)",
                "CREATE INDEX b ON Table1(B)"]


def grow(path, folder, size):
    """A copy of the file grown to size rows; every tenth new row has a
    NULL Qty."""
    target = os.path.join(folder, f"big{size}{path.suffix}")
    shutil.copyfile(path, target)
    con = access.connect(Database=target)
    cur = con.cursor()
    cur.execute("SELECT * FROM Big WHERE ID = 1")
    names = [d[0] for d in cur.description]
    cur.execute("SELECT count(*) FROM Big")
    count = cur.fetchone()[0]
    rest = [n for n in names if n not in ("ID", "Qty")]
    # Every tenth of the file's own rows gets a NULL Qty, as the rows added.
    cur.execute("UPDATE Big SET Qty = NULL WHERE ID % 10 = 0")
    con.commit()
    have = count
    while have < size:
        step = min(count, size - have)
        cur.execute(f"INSERT INTO Big(ID, Qty, {', '.join(rest)}) "
                    f"SELECT ID + {have}, CASE WHEN (ID + {have}) % 10 = 0 THEN NULL ELSE Qty END, "
                    f"{', '.join(rest)} FROM Big WHERE ID <= {step}")
        con.commit()
        have += step
    con.close()
    return target


def sqlite_copy(path, folder, size):
    """The rows of Big in an SQLite file with the same keys and indexes."""
    target = os.path.join(folder, f"big{size}.sqlite")
    lite = sqlite3.connect(target)
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        cur.execute("SELECT * FROM Big")
        anchor.mirror_table(cur, lite, "Big", indexes=[("QtyIdx", "Qty")])
    lite.close()
    return target


def keyed_copies(folder, size):
    """The keyed tables in Access files (None for the Decimal one without
    jetdump) and in an SQLite file: (dates and pairs, decimals, sqlite)."""
    pairs = os.path.join(folder, f"keys{size}.mdb")
    shutil.copyfile(SAMPLES / "V1997" / "testIndexCodesV1997.mdb", pairs)
    os.chmod(pairs, 0o644)
    decimals = None
    if JETDUMP.is_file():
        decimals = os.path.join(folder, f"decimals{size}.mdb")
        shutil.copyfile(SAMPLES / "V2000" / "delColTestV2000.mdb", decimals)
        os.chmod(decimals, 0o644)
        subprocess.run([str(JETDUMP), "--sql", decimals, "DELETE FROM Table1"], check=True,
                       capture_output=True)
        subprocess.run([str(JETDUMP), "--make-decimal", decimals, "Table1", "id", "18", "4"],
                       check=True, capture_output=True)
    lite_path = os.path.join(folder, f"keys{size}.sqlite")
    lite = sqlite3.connect(lite_path)
    for sql in SQLITE_KEYED:
        lite.execute(sql)
    for table, (columns, select) in KEYED.items():
        path = decimals if table == "Table1" else pairs
        insert = (f"INSERT INTO {table} ({columns}) " + NUMBERS + select).format(size=size)
        lite.execute(insert)
        if path is None:
            continue
        with access.connect(Database=path) as con:
            cur = con.cursor()
            if table != "Table1":
                cur.execute(f"DELETE FROM {table}")
            cur.execute(insert)
            con.commit()
    lite.commit()
    lite.close()
    return pairs, decimals, lite_path


def text_copies(folder, size):
    """Table1 of a Jet4 and of an ACE file, each with the size's rows of
    TEXTS, and the same rows in an SQLite file: ([(label, path)], sqlite)."""
    insert = (f"INSERT INTO Table1 ({TEXTS[0]}) " + NUMBERS + TEXTS[1]).format(size=size)
    copies = []
    for label, rel in TEXT_FILES:
        path = os.path.join(folder, "texts" + pathlib.Path(rel).suffix)
        shutil.copyfile(SAMPLES / rel, path)
        os.chmod(path, 0o644)
        with access.connect(Database=path) as con:
            cur = con.cursor()
            cur.execute("DELETE FROM Table1")
            cur.execute(insert)
            con.commit()
        copies.append((label, path))
    lite_path = os.path.join(folder, f"texts{size}.sqlite")
    lite = sqlite3.connect(lite_path)
    for sql in SQLITE_TEXTS:
        lite.execute(sql)
    lite.execute(insert)
    lite.commit()
    lite.close()
    return copies, lite_path


def timed(cur, sql, params=None, repeat=1, runs=RUNS):
    """Best of runs: CPU milliseconds per run of sql (repeated), and its rows."""
    best, rows = float("inf"), None
    for _ in range(runs):
        t = time.process_time()
        for _ in range(repeat):
            cur.execute(sql, params or {})
            rows = cur.fetchall()
        best = min(best, (time.process_time() - t) * 1000 / repeat)
    return best, [tuple(r) for r in rows]


def comparable(rows):
    """Rows as both engines give them: dates as their text, numbers
    (decimals and bools included) as doubles."""
    def one(v):
        if hasattr(v, "isoformat"):
            return v.isoformat(" ")
        if isinstance(v, bool):
            return float(v)
        if isinstance(v, (decimal.Decimal, int, float)):
            return float(v)
        return v
    return sorted(repr(tuple(one(v) for v in r)) for r in rows)


class Bench:
    def __init__(self, cur, lcur):
        self.cur, self.lcur = cur, lcur

    def row(self, label, sql, params=None, repeat=1, scan=None):
        # The sides take turns run by run, so that both meet the same load.
        a = s = float("inf")
        for _ in range(RUNS):
            t, got = timed(self.cur, sql, params, repeat, 1)
            a = min(a, t)
            t, want = timed(self.lcur, sql.replace(":v", "?") if params is not None else sql,
                            (params["v"],) if params is not None else None, repeat, 1)
            s = min(s, t)
        line = f"  {label:<40} access {a:10.3f} ms   sqlite3 {s:9.3f} ms  ({s / max(a, 1e-6):7.2f}x)"
        if scan:
            b, _ = timed(self.cur, scan, params, repeat)
            line += f"   scan {b:9.3f} ms  ({b / max(a, 1e-6):6.1f}x faster)"
        if comparable(got) != comparable(want):
            line += f"   (answers differ: {got[:2]} / {want[:2]})"
        print(line, flush=True)


def long_text_updates(folder, size):
    """UPDATE ... WHERE B = ? by texts that share their first 30 characters,
    on an ACE copy of Table1 of testV2010.accdb (B leads an index) holding
    a tenth of the size's rows, beside sqlite3 on the same rows with the
    same index; each side updates the same random rows, in CPU time."""
    rows = size // 10
    texts = [LONG_TEXT_LEAD + f"{i:07d}" for i in range(rows)]
    path = os.path.join(folder, "longtexts.accdb")
    shutil.copyfile(SAMPLES / "V2010" / "testV2010.accdb", path)
    os.chmod(path, 0o644)
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    cur.executemany("INSERT INTO Table1(A, B, D) VALUES(?, ?, 0)",
                    [(f"a{i}", t) for i, t in enumerate(texts)])
    con.commit()
    lite = sqlite3.connect(os.path.join(folder, "longtexts.sqlite"))
    lite.execute("CREATE TABLE Table1(A TEXT, B TEXT COLLATE NOCASE, D INTEGER)")
    lite.execute("CREATE INDEX b ON Table1(B)")
    lite.executemany("INSERT INTO Table1 VALUES(?, ?, 0)", [(f"a{i}", t) for i, t in enumerate(texts)])
    lite.commit()
    rng = random.Random(53)
    updates = [(n, rng.choice(texts)) for n in range(1, LONG_TEXT_UPDATES + 1)]

    def run(c, commit):
        t = time.process_time()
        c.executemany("UPDATE Table1 SET D = ? WHERE B = ?", updates)
        commit()
        return (time.process_time() - t) * 1000

    a, s = anchor.alternate(RUNS, lambda: run(cur, con.commit), lambda: run(lite.cursor(), lite.commit))
    label = f"{LONG_TEXT_UPDATES} UPDATEs by a long text key"
    print(f"  {label:<40} access {a:10.3f} ms   sqlite3 {s:9.3f} ms  ({s / max(a, 1e-6):7.2f}x)"
          f"   ({rows} rows)", flush=True)
    con.close()
    lite.close()


def relabelled(path, code_page, named=1252):
    """Makes the header of the Jet3 file at path name code_page (the header
    is stored masked; the page it names now gives the mask's bytes)."""
    data = bytearray(pathlib.Path(path).read_bytes())
    stored = int.from_bytes(data[60:62], "little") ^ named ^ code_page
    data[60:62] = stored.to_bytes(2, "little")
    pathlib.Path(path).write_bytes(bytes(data))


def mislabelled_deletes(folder, size):
    """DELETE of every row of Table11 of testIndexCodesV1997.mdb (an index
    on its text) holding a tenth of the size's rows of Latin-1 text, in a
    copy whose header names code page 932, so that no row's text keys as
    its entry does and each entry is found by its row id; beside the same
    rows in a copy whose header names their own page, in CPU time."""
    rows = size // 10
    copies = []
    for code_page in (1252, 932):
        path = os.path.join(folder, f"codes{code_page}.mdb")
        shutil.copyfile(SAMPLES / "V1997" / "testIndexCodesV1997.mdb", path)
        os.chmod(path, 0o644)
        with access.connect(Database=path) as con:
            cur = con.cursor()
            cur.execute("DELETE FROM Table11")
            cur.executemany("INSERT INTO Table11(data) VALUES(?)",
                            [(f"\u00e9t\u00e9 {i}",) for i in range(rows)])
            con.commit()
        relabelled(path, code_page)
        copies.append(path)

    def run(path):
        with access.connect(Database=path) as con:
            cur = con.cursor()
            t = time.process_time()
            cur.execute("DELETE FROM Table11")
            con.commit()
            assert cur.rowcount == rows
            return (time.process_time() - t) * 1000

    a, s = run(copies[1]), run(copies[0])
    label = "DELETE of all rows, header mislabelled"
    print(f"  {label:<40} access {a:10.3f} ms   labelled {s:8.3f} ms  ({s / max(a, 1e-6):7.2f}x)"
          f"   ({rows} rows)", flush=True)


def share_at(lcur, share, valued):
    lcur.execute(f"SELECT Qty FROM Big WHERE Qty IS NOT NULL ORDER BY Qty LIMIT 1 "
                 f"OFFSET {int(share * valued)}")
    return lcur.fetchone()[0]


def bench_size(path, folder, size):
    print(f" {size} rows")
    t = time.perf_counter()
    big = grow(path, folder, size)
    lite_path = sqlite_copy(big, folder, size)
    pairs, decimals, keys_lite = keyed_copies(folder, size)
    texts, texts_lite = text_copies(folder, size)
    print(f"  (copies made in {time.perf_counter() - t:.1f} s)")
    con = access.connect(Database=big, ReadOnly=True)
    lite = sqlite3.connect(lite_path)
    b = Bench(con.cursor(), lite.cursor())
    lcur = lite.cursor()
    lcur.execute("SELECT count(Qty) FROM Big")
    valued = lcur.fetchone()[0]
    mid = size // 2

    print("  NULL keys, min and max, key ranges")
    b.row("Qty = :v with None (a lookup)", "SELECT count(*) FROM Big WHERE Qty = :v", {"v": None},
          PROBES)
    b.row("ID = :v with None (a lookup)", "SELECT count(*) FROM Big WHERE ID = :v", {"v": None},
          PROBES)
    b.row("join, 10 of 100 outer keys NULL",
          "SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b ON b.ID = a.Qty "
          f"WHERE a.ID BETWEEN {mid + 1} AND {mid + 100}")
    b.row("min(Qty)", "SELECT min(Qty) FROM Big")
    b.row("max(Qty)", "SELECT max(Qty) FROM Big")
    b.row("min(ID)", "SELECT min(ID) FROM Big")
    b.row("min(ID) WHERE Qty > 0", "SELECT min(ID) FROM Big WHERE Qty > 0",
          scan="SELECT min(+ID) FROM Big WHERE +Qty > 0")
    b.row("max(ID) WHERE Qty > 0", "SELECT max(ID) FROM Big WHERE Qty > 0",
          scan="SELECT max(+ID) FROM Big WHERE +Qty > 0")
    b.row("Qty IS NULL (10%)", "SELECT count(*), sum(ID) FROM Big WHERE Qty IS NULL",
          scan="SELECT count(*), sum(ID) FROM Big WHERE +Qty IS NULL")
    b.row("Qty IS NOT NULL (90%)", "SELECT count(*), sum(ID) FROM Big WHERE Qty IS NOT NULL",
          scan="SELECT count(*), sum(ID) FROM Big WHERE +Qty IS NOT NULL")
    for share in (0.01, 0.1, 0.5, 0.9):
        lo, hi = share_at(lcur, 0.5 - share / 2, valued), share_at(lcur, 0.5 + share / 2 - 1e-6, valued)
        where = f" BETWEEN {lo} AND {hi}"
        b.row(f"Qty range of {share:.0%}", f"SELECT count(*), sum(ID) FROM Big WHERE Qty{where}",
              scan=f"SELECT count(*), sum(ID) FROM Big WHERE +Qty{where}")

    print("  1. the narrower index of two, an index's first column")
    b.row("ID BETWEEN (101 rows) AND Qty > 0",
          f"SELECT count(*), sum(ID) FROM Big WHERE ID BETWEEN {mid} AND {mid + 100} AND Qty > 0",
          scan=f"SELECT count(*), sum(ID) FROM Big WHERE +ID BETWEEN {mid} AND {mid + 100} AND +Qty > 0")
    keyed = access.connect(Database=pairs, ReadOnly=True)
    keys_lite = sqlite3.connect(keys_lite)
    k = Bench(keyed.cursor(), keys_lite.cursor())
    k.row("data1 = (first of index data1, data2)",
          "SELECT count(*), sum(data2) FROM Table12 WHERE data1 = 'k500'",
          scan="SELECT count(*), sum(data2) FROM Table12 WHERE +data1 = 'k500'")
    k.row("data1 = AND data2 >", f"SELECT count(*), sum(data2) FROM Table12 WHERE data1 = 'k500' "
          f"AND data2 > {mid}",
          scan=f"SELECT count(*), sum(data2) FROM Table12 WHERE +data1 = 'k500' AND +data2 > {mid}")

    print("  2. Date/Time and Decimal keys")
    k.row("date = (a lookup)", "SELECT name FROM Table6 WHERE data = '2019-06-08 00:00:00'",
          scan="SELECT name FROM Table6 WHERE +data = '2019-06-08 00:00:00'")
    k.row("date range of 1%", f"SELECT count(*), max(name) FROM Table6 WHERE data "
          f"BETWEEN '2010-01-01' AND datetime('2010-01-01', '+{size // 100} hours')",
          scan=f"SELECT count(*), max(name) FROM Table6 WHERE +data "
          f"BETWEEN '2010-01-01' AND datetime('2010-01-01', '+{size // 100} hours')")
    if decimals:
        decimal_con = access.connect(Database=decimals, ReadOnly=True)
        d = Bench(decimal_con.cursor(), keys_lite.cursor())
        d.row("decimal = (a lookup)", "SELECT data FROM Table1 WHERE id = 1234.56",
              scan="SELECT data FROM Table1 WHERE +id = 1234.56")
        d.row("decimal range of 1%", f"SELECT count(*), max(data) FROM Table1 WHERE id "
              f"BETWEEN 1000 AND {1000 + size / 10000}",
              scan=f"SELECT count(*), max(data) FROM Table1 WHERE +id BETWEEN 1000 AND {1000 + size / 10000}")
        d.row("ORDER BY decimal LIMIT 10", "SELECT id, data FROM Table1 ORDER BY id LIMIT 10",
              scan="SELECT id, data FROM Table1 ORDER BY +id LIMIT 10")
        # Two terms: the walk of the Decimal index gives the first term's
        # order, and sorts each run of equal values by the second.
        d.row("ORDER BY decimal, id2 LIMIT 10", "SELECT id, id2 FROM Table1 ORDER BY id, id2 LIMIT 10",
              scan="SELECT id, id2 FROM Table1 ORDER BY +id, id2 LIMIT 10")
        # Beside that order, an IN list of keys: the table walks their keys
        # in the id2 index and sorts their rows; an OR of two columns: it
        # sorts the rows of one scan, which the engine checks.
        keys = ", ".join(str(i * 7919 % size + 1) for i in range(1, 11))
        d.row("id2 IN (10 keys) ORDER BY decimal",
              f"SELECT id, data FROM Table1 WHERE id2 IN ({keys}) ORDER BY id",
              scan=f"SELECT id, data FROM Table1 WHERE +id2 IN ({keys}) ORDER BY id")
        d.row("id2 = OR data = ORDER BY decimal",
              f"SELECT id, data FROM Table1 WHERE id2 = {mid} OR data = 'r7' ORDER BY id")

    print("  3. counts")
    b.row("count(*)", "SELECT count(*) FROM Big",
          scan="SELECT count(*) FROM Big WHERE +Name IS NOT NULL OR +Name IS NULL")
    lo, hi = share_at(lcur, 0.45, valued), share_at(lcur, 0.55, valued)
    b.row("count(*) of a Qty range of 10%", f"SELECT count(*) FROM Big WHERE Qty BETWEEN {lo} AND {hi}",
          scan=f"SELECT count(*) FROM Big WHERE +Qty BETWEEN {lo} AND {hi}")
    b.row("count(*) Qty IS NULL", "SELECT count(*) FROM Big WHERE Qty IS NULL",
          scan="SELECT count(*) FROM Big WHERE +Qty IS NULL")
    b.row("count(*) Qty IS NOT NULL", "SELECT count(*) FROM Big WHERE Qty IS NOT NULL",
          scan="SELECT count(*) FROM Big WHERE +Qty IS NOT NULL")

    print("  4. probes")
    b.row("join, 1000 probes of Qty", "SELECT count(*), sum(b.ID) FROM Big a JOIN Big b "
          "ON b.Qty = a.ID WHERE a.ID BETWEEN 50001 AND 51000")
    keys = ", ".join(str(i * 997) for i in range(1, 101))
    b.row("IN list of 100 Qty keys", f"SELECT count(*), sum(ID) FROM Big WHERE Qty IN ({keys})",
          scan=f"SELECT count(*), sum(ID) FROM Big WHERE +Qty IN ({keys})")
    b.row("Qty = :v (a lookup)", "SELECT * FROM Big WHERE Qty = :v", {"v": 4242}, PROBES)
    # The key's equality reads one row; the list is checked on it.
    many = ", ".join(str(400 + i * 37) for i in range(500))
    b.row("IN list of 500 Qty keys and ID = v", f"SELECT count(*), sum(Qty) FROM Big WHERE Qty IN ({many}) "
          f"AND ID = {mid}", scan=f"SELECT count(*), sum(Qty) FROM Big WHERE +Qty IN ({many}) AND ID = {mid}")
    b.row("join probing the key, with an IN list of 500 Qty keys",
          f"SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE a.ID <= 2000 AND b.Qty IN ({many}) "
          "AND b.ID = a.ID",
          scan=f"SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE a.ID <= 2000 "
          f"AND +b.Qty IN ({many}) AND b.ID = a.ID")
    # Another list on a column of that name (in the select list, on the
    # outer alias) leaves the inner list weighed by its own values.
    b.row("the same, with a select-list IN on Qty",
          f"SELECT count(*), sum(b.Qty), max(a.Qty IN (1, 2, 3)) FROM Big a CROSS JOIN Big b "
          f"WHERE a.ID <= 2000 AND b.Qty IN ({many}) AND b.ID = a.ID",
          scan=f"SELECT count(*), sum(b.Qty), max(a.Qty IN (1, 2, 3)) FROM Big a CROSS JOIN Big b "
          f"WHERE a.ID <= 2000 AND +b.Qty IN ({many}) AND b.ID = a.ID")
    b.row("the same, with a.Qty IN (SELECT ...)",
          f"SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE a.ID <= 2000 "
          f"AND a.Qty IN (SELECT Qty FROM Big WHERE ID <= 100) AND b.Qty IN ({many}) AND b.ID = a.ID",
          scan=f"SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE a.ID <= 2000 "
          f"AND a.Qty IN (SELECT Qty FROM Big WHERE ID <= 100) AND +b.Qty IN ({many}) AND b.ID = a.ID")
    b.row("join probing the key, with Qty = v", "SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b "
          "WHERE b.Qty = 400 AND b.ID = a.ID",
          scan="SELECT count(*), sum(b.Qty) FROM Big a CROSS JOIN Big b WHERE +b.Qty = 400 AND b.ID = a.ID")

    print("  5. ORDER BY ... LIMIT ... OFFSET")
    b.row("ORDER BY Qty LIMIT 100 OFFSET half", f"SELECT Qty FROM Big ORDER BY Qty LIMIT 100 OFFSET {mid}",
          scan=f"SELECT Qty FROM Big ORDER BY +Qty LIMIT 100 OFFSET {mid}")
    b.row("the same, every column", f"SELECT * FROM Big ORDER BY Qty LIMIT 100 OFFSET {mid}",
          scan=f"SELECT * FROM Big ORDER BY +Qty LIMIT 100 OFFSET {mid}")

    print("  6. shapes users write")
    b.row("join probing the primary key", "SELECT count(*), sum(b.Qty) FROM Big a JOIN Big b "
          "ON b.ID = a.Qty WHERE a.ID BETWEEN 50001 AND 51000")
    b.row("count(DISTINCT Qty)", "SELECT count(DISTINCT Qty) FROM Big")
    b.row("a small UNION ALL", f"SELECT ID, Qty FROM Big WHERE ID BETWEEN {mid} AND {mid + 9} "
          f"UNION ALL SELECT ID, Qty FROM Big WHERE ID BETWEEN {mid + 100} AND {mid + 109}", repeat=PROBES)
    k.row("data1 = ORDER BY data2 LIMIT 10",
          "SELECT name, data2 FROM Table12 WHERE data1 = 'k500' ORDER BY data2 LIMIT 10", repeat=PROBES)
    k.row("LIKE 'k50%' on an indexed text", "SELECT count(*) FROM Table12 WHERE data1 LIKE 'k50%'",
          scan="SELECT count(*) FROM Table12 WHERE +data1 LIKE 'k50%'")
    texts_lite = sqlite3.connect(texts_lite)
    for label, path in texts:
        with access.connect(Database=path, ReadOnly=True) as text_con:
            Bench(text_con.cursor(), texts_lite.cursor()).row(
                f"the same, {label}", "SELECT count(*) FROM Table1 WHERE B LIKE 'k50%'",
                scan="SELECT count(*) FROM Table1 WHERE +B LIKE 'k50%'")
    texts_lite.close()
    texts = ", ".join(f"'k{i * 37 % 2000}'" for i in range(1, 11))
    k.row("IN list of 10 texts on an indexed text",
          f"SELECT count(*), sum(data2) FROM Table12 WHERE data1 IN ({texts})",
          scan=f"SELECT count(*), sum(data2) FROM Table12 WHERE +data1 IN ({texts})")
    # Price leads no index: the engine checks the list on each row of one
    # scan, where a probe per value would scan the table once per value.
    b.row("IN (SELECT) on an unindexed column", "SELECT min(ID), max(ID) FROM Big "
          "WHERE Price IN (SELECT Price FROM Big WHERE Price < 20)")
    prices = ", ".join(str(i * 3) for i in range(1, 21))
    b.row("IN list of 20 values, unindexed", f"SELECT count(*), sum(ID) FROM Big WHERE Price IN ({prices})")
    b.row("NOT IN list of 20 values, unindexed",
          f"SELECT count(*), sum(ID) FROM Big WHERE Price NOT IN ({prices})")
    k.row("GROUP BY a Date/Time", "SELECT data, count(*) FROM Table6 GROUP BY data ORDER BY 2 DESC, 1 LIMIT 5")
    long_text_updates(folder, size)
    mislabelled_deletes(folder, size)
    if decimals:
        d.row("count(*) of a decimal range of 10%", f"SELECT count(*) FROM Table1 WHERE id "
              f"BETWEEN 1000 AND {1000 + size / 1000}")
        d.row("GROUP BY a decimal", "SELECT id, count(*) FROM Table1 GROUP BY id ORDER BY 2 DESC, 1 LIMIT 5")
        d.row("join on a decimal, 1000 probes", "SELECT count(*), max(b.data) FROM Table1 a JOIN Table1 b "
              f"ON b.id = a.id WHERE a.id2 BETWEEN {mid + 1} AND {mid + 1000}")
        decimal_con.close()
    keyed.close()
    keys_lite.close()
    lite.close()
    con.close()


def main(files):
    for f in files:
        path = pathlib.Path(f)
        if not path.is_file():
            print(f"{path}: not found", file=sys.stderr)
            return 1
        print(path.name)
        for size in SIZES:
            with tempfile.TemporaryDirectory(prefix="bench_sql") as folder:
                bench_size(path, folder, size)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or FILES))
