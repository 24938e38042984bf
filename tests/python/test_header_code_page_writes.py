"""Writes to a Jet3 file whose header names another code page than the one
its text was written in.

testIndexCodesV1997.mdb holds Latin-1 text written under code page 1252,
with text columns in its indexes. A copy whose header names another page
(a multi-byte page, UTF-7, ISO-2022-JP, another single-byte page) decodes
those texts to other characters, whose keys are not the keys the file's
index entries carry. Deleting and updating such rows must still take their
own entries out of every index (a row has one entry in an index) and
change nothing else: with the header's own page named again, every index
of the file is whole (`jetdump --check-indexes`). The updates write plain
letters, which key alike under every one of these pages.
"""
import subprocess

import pytest

import access
from conftest import require_jetdump, samples_dir

SAMPLE = "V1997/testIndexCodesV1997.mdb"


def with_header_code_page(source, target, code_page, named=1252):
    """A copy of source whose header names code_page. The header is stored
    masked; the page source names (the sample's own is 1252) gives the
    mask's bytes."""
    data = bytearray(source.read_bytes())
    stored = int.from_bytes(data[60:62], "little") ^ named ^ code_page
    data[60:62] = stored.to_bytes(2, "little")
    target.write_bytes(bytes(data))
    return target


def check_indexes(jetdump, path):
    r = subprocess.run([str(jetdump), "--check-indexes", str(path)], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.splitlines()[:-1] == [], r.stdout[-2000:] + r.stderr


@pytest.mark.parametrize("code_page", [932, 54936, 50220, 65000, 1250])
def test_rows_of_a_mislabelled_header_delete_and_update_with_their_entries(tmp_path, code_page):
    jetdump = require_jetdump()
    source = samples_dir() / SAMPLE
    if not source.is_file():
        pytest.skip(f"{SAMPLE} not found")
    path = with_header_code_page(source, tmp_path / "mislabelled.mdb", code_page)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        # Table11 and Table14 key their Latin-1 texts; Table1 keys many types.
        counts = {t: cur.execute(f"SELECT count(*) FROM {t}").fetchone()[0]
                  for t in ("Table1", "Table11", "Table14", "Table14_desc")}
        assert min(counts.values()) > 40
        cur.execute("UPDATE Table14 SET data = 'u' || rowid WHERE rowid % 2 = 0")
        cur.execute("DELETE FROM Table14 WHERE rowid % 2 = 1")
        for table in ("Table1", "Table11", "Table14_desc"):
            cur.execute(f"DELETE FROM {table}")
            assert cur.rowcount == counts[table], table
        con.commit()
        left = cur.execute("SELECT count(*), count(data) FROM Table14").fetchone()
        assert 0 < left[0] < counts["Table14"] and left[0] == left[1]
        updated = cur.execute("SELECT rowid, data FROM Table14 WHERE data LIKE 'u%'").fetchall()
        assert len(updated) == left[0]
        # The updated rows are found through the index by their new text.
        for rowid, text in updated:
            assert cur.execute("SELECT rowid FROM Table14 WHERE data = ?",
                               (text,)).fetchall() == [(rowid,)], text
    restored = with_header_code_page(path, tmp_path / "restored.mdb", 1252, code_page)
    check_indexes(jetdump, restored)
    with access.connect(Database=str(restored), ReadOnly=True) as con:
        cur = con.cursor()
        for table in ("Table1", "Table11", "Table14_desc"):
            assert cur.execute(f"SELECT count(*) FROM {table}").fetchone()[0] == 0, table


# Texts of another code page than the file's (1252): the row holds their
# bytes in the connection's code page, which a reader without a character
# set reads as other (Latin-1) characters; the two texts of each case key
# apart under either reading.
CHARSET_TEXTS = [
    ("acCP1251", ["\u0416\u0443\u043a", "\u042f\u0431"]),
    ("acCP932", ["\u30ab\u30bf", "\u3072\u3089"]),
    ("acCP936", ["\u4e2d\u6587", "\u6c49\u5b57"]),
]


@pytest.mark.parametrize("charset,texts", CHARSET_TEXTS)
def test_text_written_under_another_charset_keys_as_the_file_stores_it(tmp_path, charset, texts):
    jetdump = require_jetdump()
    source = samples_dir() / SAMPLE
    if not source.is_file():
        pytest.skip(f"{SAMPLE} not found")
    path = tmp_path / "charset.mdb"
    path.write_bytes(source.read_bytes())
    with access.connect(Database=str(path), Charset=charset) as con:
        cur = con.cursor()
        # Table12 keys name alone in a unique index.
        for n, text in enumerate(texts, 1):
            cur.execute("INSERT INTO Table12(name, data1, data2) VALUES(?, ?, ?)", (text, "x", n))
        con.commit()
        for n, text in enumerate(texts, 1):
            assert cur.execute("SELECT data2 FROM Table12 WHERE name = ?",
                               (text,)).fetchall() == [(n,)], text
    check_indexes(jetdump, path)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        for n in range(1, len(texts) + 1):
            (name,) = cur.execute("SELECT name FROM Table12 WHERE data2 = ?", (n,)).fetchone()
            seek = cur.execute("SELECT data2 FROM Table12 WHERE name = ?", (name,)).fetchall()
            scan = cur.execute("SELECT data2 FROM Table12 WHERE +name = ?", (name,)).fetchall()
            assert seek == scan == [(n,)], ascii(name)


# Bytes that the connection's code page assigns no character (1253 assigns
# none to AA, D2 and 81) read as "?", as the code page's converter gives
# them; a statement that leaves such a text as it read it, or writes the row
# anew around it, keeps the bytes the row stores rather than store the "?".
def test_bytes_the_charset_leaves_unassigned_are_kept_where_the_text_is_left(tmp_path):
    source = samples_dir() / "V1997/testV1997.mdb"
    if not source.is_file():
        pytest.skip("V1997/testV1997.mdb not found")
    path = tmp_path / "unassigned.mdb"
    path.write_bytes(source.read_bytes())
    stored = b"x\xaay\xd2z\x81"
    with access.connect(Database=str(path)) as con:  # the file's own 1252
        con.cursor().execute("INSERT INTO Table1(A, B) VALUES('u1', ?)", ["x\u00aay\u00d2z\u0081"])
        con.commit()
    assert path.read_bytes().count(stored) == 1
    with access.connect(Database=str(path), Charset="acCP1253") as con:
        cur = con.cursor()
        assert cur.execute("SELECT B FROM Table1 WHERE A = 'u1'").fetchall() == [("x?y?z?",)]
        for sql in ["UPDATE Table1 SET B = B WHERE A = 'u1'",
                    "UPDATE Table1 SET B = B || '' WHERE A = 'u1'",
                    "UPDATE Table1 SET A = 'u2', B = B WHERE A = 'u1'"]:
            cur.execute(sql)
        con.commit()
    with access.connect(Database=str(path)) as con:
        assert con.cursor().execute("SELECT A, B FROM Table1 WHERE A LIKE 'u_'").fetchall() == [
            ("u2", "x\u00aay\u00d2z\u0081")]
