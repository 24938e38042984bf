"""Space that deletes and updates give back is used again, on copies of the
sample files of every version (the MSP_PROJECTS table of the test2 files:
Long Text and OLE Object columns).

Rounds of "insert rows with a 24 KB Long Text and a 20 KB OLE Object value,
delete them" leave the file at the size of the first round (at most 10%
more); a seeded run of random INSERT, UPDATE and DELETE statements in
transactions ends with a file a small multiple of its live data. Every file
reads back in mdbtools (mdb-export, mdb-count) exactly as the statements
left it, and `jetdump --check-indexes` finds every index entry.

The sizes are small for CI; ACCESS_SPACE_ROUND_ROWS (rows a round, default
20), ACCESS_SPACE_STATEMENTS (default 600) and ACCESS_SPACE_SEED override
them (the full figures: 200 rows a round, 50,000 statements).
"""
import os
import random

import pytest

from conftest import require_jetdump
from test_jet_write import copy_sample, mdb_count, mdb_rows
from test_sql_write import check_indexes

FILES = ["V1997/test2V1997.mdb", "V2003/test2V2003.mdb", "V2007/test2V2007.accdb",
         "V2010/test2V2010.accdb"]
ROUND_ROWS = int(os.environ.get("ACCESS_SPACE_ROUND_ROWS", "20"))
STATEMENTS = int(os.environ.get("ACCESS_SPACE_STATEMENTS", "600"))
SEED = int(os.environ.get("ACCESS_SPACE_SEED", "20261212"))
FIRST_ID = 10000
INSERT = ("INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR, RESERVED_BINARY_DATA) "
          "VALUES(?, ?, ?, ?)")
LETTERS = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export", "mdb-count")


def text(rng, n):
    return "".join(rng.choice(LETTERS) for _ in range(n))


def data(rng, n):
    return rng.randbytes(n)


def added_rows(path):
    """The rows this test added, as mdb-export shows them: PROJ_ID to
    (name, Long Text, OLE Object in hexadecimal)."""
    rows = mdb_rows(path, "MSP_PROJECTS")
    h = rows[0]
    i, n, a, b = (h.index(c) for c in ("PROJ_ID", "PROJ_NAME", "PROJ_PROP_AUTHOR",
                                       "RESERVED_BINARY_DATA"))
    return {int(r[i]): (r[n], r[a], r[b]) for r in rows[1:] if int(r[i]) >= FIRST_ID}


@pytest.mark.parametrize("rel", FILES)
def test_rounds_of_large_rows_leave_the_file_at_its_first_size(jetdump, tmp_path, rel):
    import access
    path = copy_sample(tmp_path, rel)
    count = mdb_count(path, "MSP_PROJECTS")
    rng = random.Random(f"{SEED}:{rel}")
    memo, ole = text(rng, 24 * 1024), data(rng, 20 * 1024)
    sizes = []
    con = access.connect(Database=str(path))
    cur = con.cursor()
    for _ in range(4):
        for i in range(ROUND_ROWS):
            cur.execute(INSERT, (FIRST_ID + i, f"row {i}", memo, ole))
        con.commit()
        cur.execute("DELETE FROM MSP_PROJECTS WHERE PROJ_ID >= ?", (FIRST_ID,))
        con.commit()
        sizes.append(path.stat().st_size)
    con.close()
    print(f"{rel}: {ROUND_ROWS} rows a round, sizes after each round {sizes}")
    assert sizes[-1] <= sizes[0] * 1.10, sizes
    assert mdb_count(path, "MSP_PROJECTS") == count
    assert added_rows(path) == {}
    assert "index entries verified" in check_indexes(jetdump, path)


@pytest.mark.parametrize("rel", FILES)
def test_random_writes_read_back_and_reuse_their_space(jetdump, tmp_path, rel):
    """Random INSERT, UPDATE and DELETE statements (fixed random start) in
    transactions of 100, on rows whose Long Text and OLE Object values range
    from nothing to 30 KB; the rows that stay are what mdbtools reads, and
    the file grows by less than three times the data they hold."""
    import access
    path = copy_sample(tmp_path, rel)
    start = path.stat().st_size
    count = mdb_count(path, "MSP_PROJECTS")
    rng = random.Random(f"{SEED}:{rel}")
    model = {}
    next_id = FIRST_ID

    def value_size():
        return rng.choice([0, rng.randint(1, 60), rng.randint(100, 4000), rng.randint(4000, 30000)])

    con = access.connect(Database=str(path))
    cur = con.cursor()
    for n in range(STATEMENTS):
        op = rng.random()
        if not model or (op < 0.4 and len(model) < 80) or len(model) < 10:
            row = (f"n{next_id}", text(rng, value_size()), data(rng, value_size()))
            cur.execute(INSERT, (next_id,) + row)
            model[next_id] = row
            next_id += 1
        elif op < 0.75:
            key = rng.choice(sorted(model))
            name, memo, ole = model[key]
            what = rng.randrange(3)
            if what == 0:
                # (the name has a unique index: the key keeps names apart)
                name = f"{key} {text(rng, rng.randint(0, 200))}"
                cur.execute("UPDATE MSP_PROJECTS SET PROJ_NAME = ? WHERE PROJ_ID = ?", (name, key))
            elif what == 1:
                memo = text(rng, value_size())
                cur.execute("UPDATE MSP_PROJECTS SET PROJ_PROP_AUTHOR = ? WHERE PROJ_ID = ?", (memo, key))
            else:
                ole = data(rng, value_size())
                cur.execute("UPDATE MSP_PROJECTS SET RESERVED_BINARY_DATA = ? WHERE PROJ_ID = ?", (ole, key))
            model[key] = (name, memo, ole)
        else:
            key = rng.choice(sorted(model))
            cur.execute("DELETE FROM MSP_PROJECTS WHERE PROJ_ID = ?", (key,))
            del model[key]
        if n % 100 == 99:
            con.commit()
    con.commit()
    con.close()

    got = added_rows(path)
    assert sorted(got) == sorted(model)
    for key, (name, memo, ole) in model.items():
        assert got[key] == (name, memo, ole.hex().upper()), key
    assert mdb_count(path, "MSP_PROJECTS") == count + len(model)
    assert "index entries verified" in check_indexes(jetdump, path)
    live = sum(len(name) + len(memo) + len(ole) for name, memo, ole in model.values())
    grown = path.stat().st_size - start
    print(f"{rel}: {STATEMENTS} statements, {len(model)} rows of {live} bytes, "
          f"file {start} -> {path.stat().st_size} bytes")
    # The data, the room its pages leave and that of the values it replaced
    # last, and a few pages of the table's and the maps' own: without reuse
    # the file grows with every statement instead.
    assert grown < 3 * live + 64 * 4096
