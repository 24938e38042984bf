"""Memo values through the record store: a short one is kept in the store's
string heap, a long one in a blob object; callers see no difference. Every
length class (NULL, empty, short, at the longest kept in the heap and one
unit past it, long, with characters beyond the BMP on either side of that
bound) reads back equal through fetchone, fetchmany, fetchall and
iteration, through a type cast, after an update, and as mdb-export reads
the file. A seeded run opens and frees many record sets of such values
(ACCESS_MEMO_SEED and ACCESS_MEMO_ROUNDS override)."""
import os
import random

import pytest

import access
from conftest import mdb_export, sample_copy

TABLE = "MSP_PROJECTS"
MEMO = "PROJ_PROP_AUTHOR"
# The longest text in UTF-16 units the store keeps in its string heap.
HEAP_UNITS = 994
NON_BMP = "\U0001D11E\U0001F600"

VALUES = [
    None,
    "",
    "a",
    "short é€ text",
    NON_BMP * 3,
    "y" * 255,
    "z" * 256,
    "x" * (HEAP_UNITS - 1),
    "x" * HEAP_UNITS,
    "x" * (HEAP_UNITS + 1),
    # A surrogate pair ending exactly at the bound, and one crossing it.
    "w" * (HEAP_UNITS - 2) + "\U0001F600",
    "w" * (HEAP_UNITS - 1) + "\U0001F600",
    "memo é€ " * 3000,
]


@pytest.fixture
def path(samples, tmp_path):
    return str(sample_copy(samples, "V2003/test2V2003.mdb", tmp_path))


def fill(cur, values, first=900):
    cur.executemany(f"INSERT INTO {TABLE}(PROJ_ID, PROJ_NAME, {MEMO}) VALUES(?, ?, ?)",
                    [(first + i, f"memo{first + i}", v) for i, v in enumerate(values)])


QUERY = f"SELECT PROJ_ID, {MEMO} FROM {TABLE} WHERE PROJ_ID >= 900 ORDER BY PROJ_ID"


def test_every_length_class_reads_back_equal(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    fill(cur, VALUES)
    con.commit()
    want = [(900 + i, v) for i, v in enumerate(VALUES)]
    assert cur.execute(QUERY).fetchall() == want
    assert list(cur.execute(QUERY)) == want
    cur.execute(QUERY)
    assert [cur.fetchone() for _ in want] == want
    assert cur.fetchone() is None
    cur.execute(QUERY)
    got = []
    while True:
        part = cur.fetchmany(3)
        if not part:
            break
        got += part
    assert got == want
    # The same text read twice in one row: both columns come from the store.
    rows = cur.execute(f"SELECT {MEMO}, {MEMO} AS again FROM {TABLE} WHERE PROJ_ID >= 900 "
                       "ORDER BY PROJ_ID").fetchall()
    assert rows == [(v, v) for v in VALUES]
    con.close()
    # mdb-export writes a character beyond the BMP as "?": those texts are
    # left out of the comparison.
    exported = {r["PROJ_ID"]: r[MEMO] for r in mdb_export(path, TABLE, by_name=True)}
    for i, v in enumerate(VALUES):
        if v is None or all(ord(c) < 0x10000 for c in v):
            assert exported[str(900 + i)] == (v or None), i


def test_type_cast_and_update_see_the_same_values(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    fill(cur, VALUES)
    con.commit()
    cur.addtypecast(MEMO, bytes)
    got = [v for _, v in cur.execute(QUERY).fetchall()]
    cur.cleartypecast()
    assert got == [None if v is None else v.encode() for v in VALUES]
    # An update swaps short and long texts: the record set read afresh
    # holds the new ones, in the same store.
    swapped = VALUES[::-1]
    for i, v in enumerate(swapped):
        cur.execute(f"UPDATE {TABLE} SET {MEMO} = ? WHERE PROJ_ID = ?", (v, 900 + i))
    con.commit()
    assert cur.execute(QUERY).fetchall() == [(900 + i, v) for i, v in enumerate(swapped)]
    con.close()


def test_seeded_record_sets_fill_and_free(path):
    seed = int(os.environ.get("ACCESS_MEMO_SEED", "24"))
    rounds = int(os.environ.get("ACCESS_MEMO_ROUNDS", "20"))
    rng = random.Random(seed)
    alphabet = "abcé€ \U0001F600"

    def text():
        kind = rng.random()
        if kind < 0.1:
            return None
        n = rng.choice([0, 1, rng.randint(2, 40), rng.randint(HEAP_UNITS - 3, HEAP_UNITS + 3),
                        rng.randint(1000, 4000)])
        return "".join(rng.choice(alphabet) for _ in range(n))

    values = [text() for _ in range(60)]
    con = access.connect(Database=path)
    cur = con.cursor()
    fill(cur, values)
    con.commit()
    want = [(900 + i, v) for i, v in enumerate(values)]
    for r in range(rounds):
        c = con.cursor()
        c.execute(QUERY)
        # Some record sets are read whole, some in part, some closed
        # before they are freed.
        k = rng.randint(1, len(want))
        assert c.fetchmany(k) == want[:k], (seed, r)
        if rng.random() < 0.5:
            c.close()
    con.close()
