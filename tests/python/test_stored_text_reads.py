"""A stored text reaches the engine as its decoded form, whichever road
reads it: texts whose characters are all ASCII are handed from where their
stored bytes hold them (one byte a character in a Jet3 file, the compressed
or whole UTF-16 form in later ones), any other is decoded. What the engine
then computes on the value (its length, its bytes, comparisons under the
column's collation, LIKE) is checked against Python's sqlite3 over the same
texts; a text holding U+0000 keeps its characters past it.
"""
import sqlite3

import pytest

import access
from conftest import sample_copy

# Table, key column, text column, whether the key is a text, per format.
FILES = [
    ("V1997/testIndexCodesV1997.mdb", "Table12", "name", "data1", True),
    ("V2000/testV2000.mdb", "Table1", "A", "B", True),
    ("V2010/testV2010.accdb", "Table1", "A", "B", True),
]

TEXTS = [
    "k500", "K500", " ", "a b ", "x\x00y", "\x00", "abc\x00", "Zz" * 40,
    "\u00e9t\u00e9", "caf\u00e9", "\u20acuro", "a\u20ac", "~!@#$%^&*()_+{}|:<>?",
    "tab\there", "line\nbreak", "\x7f", "mixed \u00e9 and ascii",
]

# What the engine computes on each row's text, as sqlite3 computes it.
READS = [
    "SELECT {k}, {t} FROM {tab}",
    "SELECT {k}, length({t}), {t} || '|', typeof({t}) FROM {tab}",
    "SELECT {k}, {t} = 'k500', {t} LIKE 'k5%', {t} < 'b', upper({t}) FROM {tab}",
    "SELECT {k}, instr({t}, 'y'), substr({t}, 2, 2) FROM {tab}",
    "SELECT max({t}), min({t}), count({t}) FROM {tab}",
]


@pytest.mark.parametrize("relative,table,key,text,text_key", FILES)
def test_texts_read_as_decoded(samples, tmp_path, relative, table, key, text, text_key):
    path = sample_copy(samples, relative, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute(f"DELETE FROM {table}")
    keys = [f"r{i}" if text_key else i for i in range(len(TEXTS))]
    cur.executemany(f"INSERT INTO {table} ({key}, {text}) VALUES (?, ?)", list(zip(keys, TEXTS)))
    con.commit()
    con.close()

    lite = sqlite3.connect(":memory:")
    lite.execute(f"CREATE TABLE {table} ({key} {'TEXT' if text_key else 'INTEGER'}, "
                 f"{text} TEXT COLLATE NOCASE)")
    lite.executemany(f"INSERT INTO {table} VALUES (?, ?)", list(zip(keys, TEXTS)))

    # Read-only and writable connections take different roads to a row.
    for read_only in (True, False):
        with access.connect(Database=str(path), ReadOnly=read_only) as con:
            cur = con.cursor()
            for sql in READS:
                q = sql.format(k=key, t=text, tab=table)
                cur.execute(q)
                got = sorted(map(tuple, cur.fetchall()), key=repr)
                want = sorted(lite.execute(q).fetchall(), key=repr)
                assert got == want, (q, read_only)
            cur.execute(f"SELECT {key}, {text} FROM {table}")
            assert dict(map(tuple, cur.fetchall())) == dict(zip(keys, TEXTS))
