"""Shows the installed module at work: opens an Access file (a sample file
unless one is given as the argument), lists its tables with their row counts
and runs one query with GROUP BY."""
import pathlib
import sys

import access

root = pathlib.Path(__file__).resolve().parents[1]
default_db = root.parent / "shared" / "data" / "access" / "bench" / "bench200k_ace14.accdb"
db = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default_db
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
