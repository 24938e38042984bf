"""executemany writes many rows in one statement run: the rows it stores are
the rows that one execute per row stores, byte for byte as mdb-export reads
them, and every index entry it adds verifies against its row.

Each test writes into copies of Table1 of testV1997.mdb (Jet3),
testV2000.mdb (Jet4) and testV2007.accdb (ACE): A text (primary key),
B text (indexed), C byte, D integer, E long, F double, G date/time,
H currency, I yes/no."""
import datetime
import decimal
import os
import random

import pytest

import access
from conftest import mdb_export, require_jetdump, run_tool, sample_copy

FILES = ["V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2007/testV2007.accdb"]
COUNT = int(os.environ.get("ACCESS_EXECUTEMANY_ROWS", "5000"))
SEED = int(os.environ.get("ACCESS_EXECUTEMANY_SEED", "20261212"))
INSERT = "INSERT INTO Table1(A, B, C, D, E, F, G, H, I) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"


def mixed_rows(count, seed):
    """Rows of every column type with NULLs in each nullable column; keys
    first in random order (entries land inside index pages), then
    increasing (entries appended at the end)."""
    rnd = random.Random(seed)
    keys = [f"k{i:06d}" for i in range(count)]
    half = keys[: count // 2]
    rnd.shuffle(half)
    keys = half + keys[count // 2:]
    texts = ["", "x", "Ab", "ab", "caf\u00e9", "Stra\u00dfe", "z" * 100, " lead", "trail "]
    rows = []
    for n, key in enumerate(keys):
        def maybe(value, every):
            return None if rnd.randrange(every) == 0 else value
        rows.append((
            key,
            maybe((rnd.choice(texts) + str(rnd.randrange(50)))[:100], 6),
            maybe(rnd.randrange(256), 5),
            maybe(rnd.randrange(-32768, 32768), 5),
            maybe(rnd.randrange(-2**31, 2**31), 4),
            maybe(rnd.choice([0.0, -1.5, 1e300, 2.5e-300, rnd.uniform(-1e6, 1e6)]), 4),
            maybe(rnd.choice([
                datetime.datetime(rnd.randrange(1800, 2100), rnd.randrange(1, 13), rnd.randrange(1, 29),
                                  rnd.randrange(24), rnd.randrange(60), rnd.randrange(60)),
                datetime.date(rnd.randrange(1800, 2100), rnd.randrange(1, 13), rnd.randrange(1, 29)),
                datetime.time(rnd.randrange(24), rnd.randrange(60), rnd.randrange(60))]), 4),
            maybe(decimal.Decimal(rnd.randrange(-10**9, 10**9)) / 10000, 4),
            n % 3 == 0,
        ))
    return rows


def stamp_text(v):
    """A date, datetime or time as mdb-export shows it (a time alone is
    on the day the dates count from)."""
    if isinstance(v, datetime.time):
        v = datetime.datetime.combine(datetime.date(1899, 12, 30), v)
    elif not isinstance(v, datetime.datetime):
        v = datetime.datetime(v.year, v.month, v.day)
    return v.strftime("%Y-%m-%d %H:%M:%S")


@pytest.mark.parametrize("relative", FILES, ids=[f.split("/")[0] for f in FILES])
def test_executemany_stores_what_one_execute_per_row_stores(samples, tmp_path, relative):
    jd = require_jetdump("mdb-export")
    rows = mixed_rows(COUNT, SEED)
    many = sample_copy(samples, relative, tmp_path, "many" + os.path.splitext(relative)[1])
    single = sample_copy(samples, relative, tmp_path, "single" + os.path.splitext(relative)[1])
    for path, batch in ((many, True), (single, False)):
        con = access.connect(Database=str(path), Autocommit=False)
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        if batch:
            cur.executemany(INSERT, rows)
            assert cur.rowcount == len(rows)
        else:
            for r in rows:
                cur.execute(INSERT, r)
        con.commit()
        con.close()
        out = run_tool([jd, "--check-indexes", path], timeout=120)
        assert "verified" in out, out
    got = sorted(mdb_export(str(many), "Table1"))
    assert len(got) == len(rows)
    assert got == sorted(mdb_export(str(single), "Table1"))
    # Keys, texts and whole numbers as given (the peer reads them back).
    given = sorted(rows, key=lambda r: r[0])
    for g, r in zip(got, given):
        assert g[0] == r[0]
        assert g[1] == (r[1] if r[1] != "" else None)
        assert g[4] == (None if r[4] is None else str(r[4]))
        assert g[8] == ("1" if r[8] else "0")
        # mdb-export shows no date before 1900 (the whole-table comparison
        # above covers those).
        if r[6] is None or isinstance(r[6], datetime.time) or r[6].year >= 1900:
            assert g[6] == (None if r[6] is None else stamp_text(r[6]))
