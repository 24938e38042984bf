"""Shows that the module is installed and what the engine reads from an Access file."""
import csv
import io
import os
import pathlib
import subprocess
import sys

import access

root = pathlib.Path(__file__).resolve().parents[1]
default_db = root.parent / "shared" / "data" / "access" / "V2010" / "testV2010.accdb"
db = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default_db

print(f"access {access.version} (DB API {access.apilevel}, paramstyle {access.paramstyle})")

if hasattr(access, "connect"):
    with access.connect(Database=str(db), ReadOnly=True) as con:
        cur = con.cursor()
        tables = [r[0] for r in cur.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()]
        for name in tables:
            cur.execute(f'SELECT COUNT(*) FROM "{name}"')
            print(f"{name}: {cur.fetchone()[0]} rows")
    sys.exit(0)

# Until the module connects, the engine's command-line tool shows what it reads.
jetdump = root / os.environ.get("ACCESS_BUILD_DIR", "build") / "tests" / "tools" / "jetdump"
if not db.is_file():
    sys.exit(f"no Access file at {db}; pass one as the argument")
if not jetdump.is_file():
    sys.exit(f"the engine tool is not built at {jetdump}")


def run(*args):
    return subprocess.run([str(jetdump), *args], check=True, capture_output=True, text=True).stdout


info = ", ".join(line.strip() for line in run("--info", str(db)).splitlines() if line.strip())
print(f"{db.name} ({info})")
for name in [n for n in run(str(db)).splitlines() if n]:
    rows = list(csv.reader(io.StringIO(run(str(db), name))))
    print(f"  {name}: {max(len(rows) - 1, 0)} rows")
