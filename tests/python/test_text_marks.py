"""Texts that begin with U+FEFF (a byte-order mark, common at the start of
text read from files) are stored as given. The stored form of such a text
must not begin with the two bytes that mark the compressed text form, or it
reads back without its first character while its index entries were made
from the whole text, and the row can no longer be updated or deleted.

Over files of every version, with the legacy and the General sort orders:
each text reads back equal in a fresh interpreter and through mdb-export,
is found by `=`, its row updated and deleted through it, and
`jetdump --check-indexes` finds every entry. TableUnique2_temp has a text
primary key (row) and a unique index over (data1, data2); MSP_PROJECTS
holds a Long Text column (PROJ_PROP_AUTHOR)."""
import json
import subprocess
import sys

import pytest

import access
from conftest import mdb_export, require_jetdump, run_tool, sample_copy

BOM = "\ufeff"

# Texts for a Short Text column of 50 characters: a mark alone, before ASCII,
# before characters of one byte and of two, repeated, within a text that is
# otherwise compressible, and the Latin-1 characters whose code points are
# the bytes of the mark.
SHORT_TEXTS = [
    BOM,
    BOM + "x",
    BOM + "abc",
    BOM + "\u00e9\u20ac",
    BOM + "\u4e2d\u6587\u5b57",
    BOM + BOM + "ab",
    BOM + "a" + BOM + "b" + "\u00ff\u00fe",
    "ab" + BOM + "cd",
    "z" + BOM,
    BOM + "y" * 49,
    "\u00ff\u00fe",
    "\u00ff\u00fex",
]

# Long Text values: in the row and in long-value pages, longer than the
# longest text the compressed form is used for otherwise.
MEMO_TEXTS = [
    BOM,
    BOM + "x",
    BOM + "\u00e9\u20ac" * 20,
    BOM + "x" * 3000,
    BOM + "\u00e9\u20acx" * 2000,
    "\u00ff\u00fe" + "y" * 100,
]

KEYED_FILES = ["V2000/testIndexPropertiesV2000.mdb", "V2003/testIndexPropertiesV2003.mdb",
               "V2007/testIndexPropertiesV2007.accdb", "V2010/testIndexPropertiesV2010.accdb"]
MEMO_FILES = ["V2000/test2V2000.mdb", "V2003/test2V2003.mdb", "V2007/test2V2007.accdb",
              "V2010/test2V2010.accdb"]

READER = r"""
import json, sys
import access
con = access.connect(Database=sys.argv[1])
print(json.dumps(con.cursor().execute(sys.argv[2]).fetchall()))
"""


def fresh_read(path, sql):
    """The rows of a query as another interpreter reads them from the file."""
    r = subprocess.run([sys.executable, "-c", READER, path, sql], capture_output=True,
                       timeout=120, text=True)
    assert r.returncode == 0, r.stderr
    return [tuple(row) for row in json.loads(r.stdout)]


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export")


def check_indexes(jetdump, path):
    # jetdump fails unless it finds the entry of every row in every index.
    run_tool([jetdump, "--check-indexes", path], timeout=300)


@pytest.mark.parametrize("relative", KEYED_FILES)
def test_marked_keys_are_stored_found_updated_and_deleted(samples, tmp_path, jetdump, relative):
    path = str(sample_copy(samples, relative, tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.executemany("INSERT INTO TableUnique2_temp(row, data1, data2) VALUES(?, ?, ?)",
                    [(t, t, 1000 + i) for i, t in enumerate(SHORT_TEXTS)])
    con.commit()
    con.close()

    query = "SELECT row, data1, data2 FROM TableUnique2_temp WHERE data2 BETWEEN 1000 AND 2999 ORDER BY data2"
    want = [(t, t, 1000 + i) for i, t in enumerate(SHORT_TEXTS)]
    assert fresh_read(path, query) == want

    con = access.connect(Database=path)
    cur = con.cursor()
    for i, t in enumerate(SHORT_TEXTS):
        assert cur.execute("SELECT data2 FROM TableUnique2_temp WHERE row = ?",
                           (t,)).fetchall() == [(1000 + i,)], ascii(t)
        assert cur.execute("SELECT data2 FROM TableUnique2_temp WHERE data1 = ? AND data2 = ?",
                           (t, 1000 + i)).fetchall() == [(1000 + i,)], ascii(t)
    # Every second row is updated through its key, the others deleted.
    for i, t in enumerate(SHORT_TEXTS):
        if i % 2:
            cur.execute("DELETE FROM TableUnique2_temp WHERE row = ?", (t,))
        else:
            cur.execute("UPDATE TableUnique2_temp SET data1 = ?, data2 = ? WHERE row = ?",
                        (t + "!", 2000 + i, t))
        assert cur.rowcount == 1, ascii(t)
    con.commit()
    con.close()

    kept = [(t, t + "!", 2000 + i) for i, t in enumerate(SHORT_TEXTS) if i % 2 == 0]
    assert fresh_read(path, query) == kept
    check_indexes(jetdump, path)
    exported = {r["row"]: r["data1"] for r in mdb_export(path, "TableUnique2_temp", by_name=True)}
    for t, d, _ in kept:
        assert exported.get(t) == d, ascii(t)
    for i, t in enumerate(SHORT_TEXTS):
        if i % 2:
            assert t not in exported, ascii(t)


@pytest.mark.parametrize("relative", MEMO_FILES)
def test_marked_long_texts_read_back_as_given(samples, tmp_path, relative):
    path = str(sample_copy(samples, relative, tmp_path))
    con = access.connect(Database=path)
    con.cursor().executemany(
        "INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR) VALUES(?, ?, ?)",
        [(900 + i, t[:255], t) for i, t in enumerate(MEMO_TEXTS)])
    con.commit()
    con.close()
    want = [(900 + i, t[:255], t) for i, t in enumerate(MEMO_TEXTS)]
    assert fresh_read(path, "SELECT PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR FROM MSP_PROJECTS "
                            "WHERE PROJ_ID >= 900 ORDER BY PROJ_ID") == want
    exported = {r["PROJ_ID"]: (r["PROJ_NAME"], r["PROJ_PROP_AUTHOR"])
                for r in mdb_export(path, "MSP_PROJECTS", by_name=True)}
    for i, t in enumerate(MEMO_TEXTS):
        assert exported[str(900 + i)] == (t[:255], t), ascii(t[:20])


def test_latin1_mark_bytes_in_a_code_page_file(samples, tmp_path):
    # A code-page file has no compressed form: the characters whose bytes
    # are those of the mark are plain text there.
    path = str(sample_copy(samples, "V1997/testV1997.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    texts = ["\u00ff\u00fe", "\u00ff\u00fex", "\u00ff\u00fe\u00e9t\u00e9"]
    cur.executemany("INSERT INTO Table1(A, B, I) VALUES(?, ?, ?)", [(t, t, True) for t in texts])
    con.commit()
    con.close()
    got = fresh_read(path, "SELECT A, B FROM Table1")
    for t in texts:
        assert (t, t) in got
    assert sum(1 for r in mdb_export(path, "Table1", by_name=True) if r["A"] in texts) == 3


def test_mark_before_a_character_no_form_holds_is_refused(samples, tmp_path):
    # After the mark, a character whose UTF-16 form holds a zero byte fits
    # neither run of the compressed form: refused, naming the column and the
    # character, and nothing is stored.
    path = str(sample_copy(samples, "V2010/testIndexPropertiesV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    before = cur.execute("SELECT count(*) FROM TableUnique2_temp").fetchone()[0]
    for text, shown in [(BOM + "\u0100", "U+0100"), (BOM + "ab\u2000", "U+2000"),
                        (BOM + "\U0001F600", "U+1F600"), (BOM + "x\U00010000", "U+10000")]:
        with pytest.raises(access.DataError) as e:
            cur.execute("INSERT INTO TableUnique2_temp(row, data1, data2) VALUES('k', ?, 1)",
                        (text,))
        assert "data1" in str(e.value) and shown in str(e.value), str(e.value)
    assert cur.execute("SELECT count(*) FROM TableUnique2_temp").fetchone()[0] == before


def test_marked_text_at_the_column_size_reads_back_and_is_found(samples, tmp_path, jetdump):
    # The compressed form of a marked text takes up to three bytes more than
    # two per character (data1 holds 50 characters, 100 bytes): such a text
    # of the column's length in characters is stored whole, read back as
    # given, found through its index and keyed right.
    path = str(sample_copy(samples, "V2010/testIndexPropertiesV2010.accdb", tmp_path))
    texts = [BOM + "\u20ac" * 49, BOM + "\u20ac" * 48 + "a", BOM + "\u20ac" * 47,
             BOM + "a\u20ac" * 19 + "\u4e2d" * 11]
    with access.connect(Database=path) as con:
        cur = con.cursor()
        for n, text in enumerate(texts):
            cur.execute("INSERT INTO TableUnique2_temp(row, data1, data2) VALUES(?, ?, 1)",
                        (f"k{n}", text))
        con.commit()
    assert fresh_read(path, "SELECT data1 FROM TableUnique2_temp WHERE row LIKE 'k%' ORDER BY row") \
        == [(t,) for t in texts]
    with access.connect(Database=path) as con:
        cur = con.cursor()
        for n, text in enumerate(texts):
            assert cur.execute("SELECT row FROM TableUnique2_temp WHERE data1 = ? AND data2 = 1",
                               (text,)).fetchall() == [(f"k{n}",)]
    check_indexes(jetdump, path)
