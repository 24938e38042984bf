"""Shows the installed module at work: opens an Access file (a sample file
unless one is given as the argument), lists its tables with their row counts
and runs one query with GROUP BY.

Without an argument it takes the 200,000-row benchmark file beside the
repository when it is there, else the small sample file kept in
tools/sample/ (see its NOTICE.md)."""
import pathlib
import sys

import access

root = pathlib.Path(__file__).resolve().parents[1]
bench_db = root.parent / "shared" / "data" / "access" / "bench" / "bench200k_ace14.accdb"
sample_db = root / "tools" / "sample" / "compIndexTestV2000.mdb"
if len(sys.argv) > 1:
    db = pathlib.Path(sys.argv[1])
else:
    db = bench_db if bench_db.is_file() else sample_db
if not db.is_file():
    sys.exit(f"no Access file at {db}; pass one as the argument")

print(f"access {access.version} (DB API {access.apilevel}, paramstyle {access.paramstyle})")
with access.connect(Database=str(db), ReadOnly=True) as con:
    cur = con.cursor()
    cur.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'MSys%'")
    tables = [name for (name,) in cur.fetchall()]
    print(f"{db.name}:")
    for name in tables:
        cur.execute(f'SELECT COUNT(*) FROM "{name}"')
        print(f"  {name}: {cur.fetchone()[0]} rows")
    if "Big" in tables:
        print("Flag, rows, average price, total amount:")
        for row in cur.execute("SELECT Flag, COUNT(*), ROUND(AVG(Price), 2), ROUND(SUM(Amount), 2) "
                               "FROM Big WHERE Qty > :qty GROUP BY Flag", {"qty": 0}):
            print("  ", *row)
    elif tables:
        # Any other file: the most frequent values of the first text column
        # of the first table that has one.
        for name in tables:
            cur.execute(f'SELECT * FROM "{name}" LIMIT 0')
            text = [d[0] for d in cur.description if d[1] in access.STRING]
            if text:
                print(f"{name}: the most frequent values of {text[0]}:")
                for row in cur.execute(f'SELECT "{text[0]}", COUNT(*) FROM "{name}" '
                                       f'GROUP BY "{text[0]}" ORDER BY 2 DESC LIMIT 5'):
                    print("  ", *row)
                break
