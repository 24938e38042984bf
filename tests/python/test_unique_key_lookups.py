"""Equalities on a unique whole-number key (PROJ_ID of MSP_PROJECTS, a Long
column that may be NULL, alone in a unique index), the statement executed
again and again on one cursor with other values each time:

- each value finds the one row whose key it is, or none: values at and
  beyond the ends of a Long, negative ones, texts and floats that read as
  the key, NULL;
- IS NULL finds every row whose key is NULL (a unique index holds any
  number of them), however many lookups of single keys ran before;
- a key another connection changed, added or deleted since the last
  execution is found where it is now, and one this connection changed is
  too.
"""
import pytest

import access
from conftest import sample_copy

FILE = "V2000/test2V2000.mdb"
LOOKUP = "SELECT PROJ_NAME FROM MSP_PROJECTS WHERE PROJ_ID = :id"
INSERT = "INSERT INTO MSP_PROJECTS (PROJ_ID, PROJ_NAME) VALUES (:id, :name)"

# Keys at and around the ends of a Long, and rows without a key.
KEYS = {2147483647: "top", -2147483648: "bottom", -1: "minus one", 0: "zero"}
NULL_NAMES = ["no key 1", "no key 2", "no key 3"]


@pytest.fixture
def path(samples, tmp_path):
    if not (samples / FILE).is_file():
        pytest.skip(f"{FILE} not found")
    p = sample_copy(samples, FILE, tmp_path)
    with access.connect(Database=str(p)) as con:
        cur = con.cursor()
        cur.executemany(INSERT, [{"id": k, "name": n} for k, n in KEYS.items()] +
                        [{"id": None, "name": n} for n in NULL_NAMES])
        con.commit()
    return p


def names_by_key(cur):
    cur.execute("SELECT PROJ_ID, PROJ_NAME FROM MSP_PROJECTS")
    return {k: n for k, n in cur.fetchall() if k is not None}


# (value, the key it stands for: None for no row)
VALUES = [(1, 1), (2147483647, 2147483647), (-2147483648, -2147483648), (2147483648, None),
          (-2147483649, None), (2 ** 63 - 1, None), (-2 ** 63, None), (-1, -1), (0, 0),
          ("1", 1), (" -1 ", -1), (1.0, 1), (1.5, None), (None, None), ("abc", None),
          (2147483646, None), (3, None)]


def test_each_value_finds_the_row_of_its_key_or_none(path):
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        keys = con.cursor()
        names = names_by_key(cur)
        assert names[1] and names[2147483647] == "top"
        for value, key in VALUES * 3:
            got = cur.execute(LOOKUP, {"id": value}).fetchall()
            assert got == ([(names[key],)] if key in names else []), value
            # The key alone, read from the index entry, in turn with the row.
            got = keys.execute("SELECT PROJ_ID FROM MSP_PROJECTS WHERE PROJ_ID = :id",
                               {"id": value}).fetchall()
            assert got == ([(key,)] if key in names else []), value


def test_is_null_finds_every_row_without_a_key_between_lookups(path):
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        nulls = con.cursor()
        for value, _ in VALUES:
            cur.execute(LOOKUP, {"id": value}).fetchall()
            got = nulls.execute("SELECT PROJ_NAME FROM MSP_PROJECTS WHERE PROJ_ID IS NULL "
                                "ORDER BY PROJ_NAME").fetchall()
            assert got == [(n,) for n in NULL_NAMES]


def test_a_repeated_lookup_finds_keys_as_the_last_commit_left_them(path):
    reader = access.connect(Database=str(path), ReadOnly=True)
    writer = access.connect(Database=str(path))
    try:
        cur = reader.cursor()
        assert cur.execute(LOOKUP, {"id": 0}).fetchall() == [("zero",)]
        w = writer.cursor()
        w.execute("UPDATE MSP_PROJECTS SET PROJ_ID = 5 WHERE PROJ_ID = 0")
        w.execute(INSERT, {"id": 0, "name": "zero again"})
        w.execute("DELETE FROM MSP_PROJECTS WHERE PROJ_ID = -1")
        writer.commit()
        for key, want in [(0, [("zero again",)]), (5, [("zero",)]), (-1, []), (0, [("zero again",)])]:
            assert cur.execute(LOOKUP, {"id": key}).fetchall() == want, key
    finally:
        reader.close()
        writer.close()
    # The connection that changes a key finds it where it put it, before and
    # after its commit.
    with access.connect(Database=str(path), Autocommit=False) as con:
        cur = con.cursor()
        look = con.cursor()
        assert look.execute(LOOKUP, {"id": 5}).fetchall() == [("zero",)]
        cur.execute("UPDATE MSP_PROJECTS SET PROJ_ID = 6 WHERE PROJ_ID = 5")
        assert look.execute(LOOKUP, {"id": 5}).fetchall() == []
        assert look.execute(LOOKUP, {"id": 6}).fetchall() == [("zero",)]
        con.rollback()
        assert look.execute(LOOKUP, {"id": 6}).fetchall() == []
        assert look.execute(LOOKUP, {"id": 5}).fetchall() == [("zero",)]
