"""Texts that hold U+0000 compare whole: U+0000 is an ordinary character
that sorts below every other, and two texts are equal only when every
character is (letter case aside). 'a\\x00b' and 'a\\x00c' are two texts:
`=` finds one of them, GROUP BY and DISTINCT keep both, ORDER BY puts
'a\\x00b' before 'a\\x00c'.

Table1 of testV1997.mdb (Jet3), testV2000.mdb (Jet4) and testV2007.accdb
(ACE) has an indexed Short Text column B and a text primary key A. The rows
inserted hold U+0000 at the start, inside and at the end, beside texts
without it; each query runs through the module with B in reach of its index
(`B = ?`) and hidden from it (`+B = ?`) under each PartialIndex mode, and
through Python's sqlite3 over the same rows (a plain TEXT column: the texts
are in lower case, so its binary order is the order sought). Every rule of
comparison a connection offers (NOCASE, BCD, DATETIME3, DATETIME7, GUID,
UniNoCase) tells apart texts that differ only after a U+0000."""
import sqlite3

import pytest

import access
from conftest import sample_copy

FILES = ["V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2007/testV2007.accdb"]
MODES = ["FirstFound", "Smallest", "NotUsed"]

TEXTS = ["a\x00b", "a\x00c", "a\x00b", "a\x00", "a", "a\x00\x00", "\x00", "\x00a", "ab",
         "a\x00bc", "b\x00a", "a\x01"]
# Texts without U+0000 around them make every key range above but `>` and
# `<>` a small share of the index, so that it is walked, not scanned.
ROWS = [("k%03d" % i, v) for i, v in enumerate(TEXTS + ["f%03d" % i for i in range(120)])]

# Each query once with B open to an index and once hidden from it.
QUERIES = [
    "select A from Table1 where {b} = ?",
    "select A from Table1 where {b} >= ? and {b} < 'a\x01'",
    "select A from Table1 where {b} > ?",
    "select A from Table1 where {b} in (?, 'ab')",
    "select A from Table1 where {b} like 'a%' and ? is not null",
    "select A from Table1 where {b} <> ?",
    "select count(*), {b} from Table1 where ? is not null group by {b}",
    "select count(distinct {b}) from Table1 where ? is not null",
    "select distinct {b} from Table1 where ? is not null",
]
PARAMS = ["a\x00b", "a\x00c", "a\x00", "\x00", "a"]


@pytest.fixture(scope="module")
def peer():
    s = sqlite3.connect(":memory:")
    s.execute("create table Table1(A text primary key, B text)")
    s.executemany("insert into Table1 values(?, ?)", ROWS)
    return s


@pytest.fixture(scope="module", params=FILES, ids=lambda f: f.split("/")[0])
def filled(request, samples, tmp_path_factory):
    path = sample_copy(samples, request.param, tmp_path_factory.mktemp("nul"))
    c = access.connect(Database=str(path))
    cur = c.cursor()
    cur.execute("delete from Table1")
    cur.executemany("insert into Table1(A, B, I) values(?, ?, 0)", ROWS)
    c.commit()
    c.close()
    return path


@pytest.mark.parametrize("mode", MODES)
def test_texts_with_nul_compare_whole(filled, peer, mode):
    c = access.connect(Database=str(filled), PartialIndex="ap" + mode)
    try:
        cur = c.cursor()
        for query in QUERIES:
            for param in PARAMS:
                sql = query.format(b="B")
                want = sorted(peer.execute(sql, (param,)).fetchall(), key=repr)
                for shape in ("B", "+B"):
                    sql = query.format(b=shape)
                    cur.execute(sql, (param,))
                    got = sorted((tuple(r) for r in cur.fetchall()), key=repr)
                    assert got == want, (sql, param)
        # The order of an ORDER BY, on the index and off it.
        want = peer.execute("select B, A from Table1 order by B, A").fetchall()
        for shape in ("B", "+B"):
            cur.execute("select B, A from Table1 order by %s, A" % shape)
            assert [tuple(r) for r in cur.fetchall()] == want, shape
    finally:
        c.close()


# Pairs of texts that differ only after a U+0000, the first the lower: a
# number, a date and a GUID before it (what the BCD, date and GUID rules
# read) and plain texts.
NUL_PAIRS = [("1\x00a", "1\x00b"), ("2020-01-01\x00x", "2020-01-01\x00y"),
             ("{00000000-0000-0000-0000-000000000000}\x00a",
              "{00000000-0000-0000-0000-000000000000}\x00b"),
             ("x\x00a", "x\x00b"), ("\x00\x00", "\x00\x01")]


@pytest.mark.parametrize("collation", ["NOCASE", "BCD", "DATETIME3", "DATETIME7", "GUID",
                                       "UniNoCase"])
def test_every_collation_reads_past_nul(db, collation):
    c = access.connect(Database=db)
    try:
        cur = c.cursor()
        for low, high in NUL_PAIRS:
            cur.execute("select ? = ? collate %s, ? < ? collate %s, ? > ? collate %s"
                        % ((collation,) * 3), (low, high) * 3)
            assert tuple(cur.fetchone()) == (0, 1, 0), (low, high)
    finally:
        c.close()
