"""Index entries of long texts in an Access 97 (Jet3) file.

In the sort order of Jet3 files 'ß' and 'æ' key as two letters each ('ss',
'ae'), so a text of 200 to 255 of them makes a key of some 400 to 510 bytes,
and the entries of one index page then share far more than 255 leading
bytes. A Jet3 page keeps the length of that shared prefix in one byte: the
pages written for such keys must still read back in order, and every row
must be found through the index.

Table12 of testIndexCodesV1997.mdb has a two-column index DataIndex
(data1, data2) and a one-column primary key on name, both Text(255);
Table12_desc_asc has the same with data1 descending.
Python's sqlite3 answers the same equalities over a copy of the rows, and
`jetdump --check-indexes` finds every entry of every index in order.
"""
import sqlite3
import subprocess

import pytest

import access
from conftest import require_jetdump, sample_copy

SAMPLE = "V1997/testIndexCodesV1997.mdb"


def long_texts():
    """Texts of 200 to 255 characters of 'ß' or 'æ' with a last letter
    that tells them apart (no two equal without regard to case)."""
    texts = []
    for letter in "ßæ":
        for length in (200, 251, 254, 255):
            for last in ("", "a", "b", "é"):
                texts.append((letter * length + last)[:255])
    return list(dict.fromkeys(texts))


# (table, indexed column, the other text column).
INDEXES = [("Table12", "data1", "name"), ("Table12", "name", "data1"),
           ("Table12_desc_asc", "data1", "name")]


@pytest.mark.parametrize("table, column, other", INDEXES,
                         ids=["DataIndex", "PrimaryKey", "DataIndex-descending"])
def test_long_text_keys_keep_the_index_in_order(samples, tmp_path, table, column, other):
    jetdump = require_jetdump()
    path = str(sample_copy(samples, SAMPLE, tmp_path))
    texts = long_texts()
    mirror = sqlite3.connect(":memory:")
    mirror.execute(f"CREATE TABLE t({column} TEXT, {other} TEXT)")
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.execute(f"SELECT {column}, {other} FROM {table}")
        mirror.executemany("INSERT INTO t VALUES (?, ?)", cur.fetchall())
        for n, text in enumerate(texts):
            row = (text, f"k{n:03d}")
            cur.execute(f"INSERT INTO {table}({column}, {other}) VALUES (?, ?)", row)
            mirror.execute("INSERT INTO t VALUES (?, ?)", row)
        con.commit()

    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0 and r.stdout.splitlines()[:-1] == [], r.stdout[-2000:] + r.stderr

    def found(target, sql, value):
        return sorted(row[0] for row in target.execute(sql, (value,)).fetchall())

    with access.connect(Database=path, ReadOnly=True) as con:
        cur = con.cursor()
        # Each text, and each cut by one letter (a key its neighbours begin
        # with), through the index and by a scan.
        for value in texts + [t[:-1] for t in texts]:
            want = found(mirror, f"SELECT {other} FROM t WHERE {column} = ?", value)
            for sql in (f"SELECT {other} FROM {table} WHERE {column} = ?",
                        f"SELECT {other} FROM {table} WHERE +{column} = ?"):
                assert found(cur, sql, value) == want, (sql, len(value), value[-2:])
        cur.execute(f"SELECT count(*) FROM {table}")
        assert cur.fetchone()[0] == mirror.execute("SELECT count(*) FROM t").fetchone()[0]
