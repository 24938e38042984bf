"""Shows that the module is installed and what it reads from an Access file."""
import pathlib
import sys

import access

print(f"access {access.version} (DB API {access.apilevel}, paramstyle {access.paramstyle})")
if not hasattr(access, "connect"):
    print("The module imports; connecting to a database is not available yet.")
    sys.exit(0)

root = pathlib.Path(__file__).resolve().parents[1]
db = sys.argv[1] if len(sys.argv) > 1 else str(root.parent / "shared/data/access/V2010/testV2010.accdb")
with access.connect(Database=db, ReadOnly=True) as con:
    cur = con.cursor()
    for (name,) in cur.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
        cur.execute(f'SELECT COUNT(*) FROM "{name}"')
        print(f"{name}: {cur.fetchone()[0]} rows")
