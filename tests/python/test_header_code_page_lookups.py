"""Lookups through the text indexes of a Jet3 file whose header names
another code page than the one its index keys were built under.

testIndexCodesV1997.mdb holds Latin-1 texts written under code page 1252;
its header and every text column's descriptor name that page. A copy whose
header alone names another page reads those texts as other characters
(box drawings, Cyrillic, multi-byte pairs ...), while the index entries
still hold the keys of the texts as the columns' own page reads them. A
lookup through an index (=, IN, LIKE of a prefix) must give the rows a scan
of the same table gives (the column written "+col"), and a row written
into such a file must be found by its text. So must a copy whose column
descriptors, not its header, name the other page: such a file does not
tell which of the two pages its keys were built in.
"""
import struct

import pytest

import access
from conftest import samples_dir
from test_header_code_page_writes import with_header_code_page

SAMPLE = "V1997/testIndexCodesV1997.mdb"

# Single-byte pages of other scripts, multi-byte pages, UTF-7, a page the
# system has no converter for, and 0 (the system's own page).
CODE_PAGES = [437, 850, 866, 874, 932, 936, 949, 950, 1250, 1251, 1253, 1255, 1256, 1258,
              20127, 65000, 12345, 0]
# Indexed text columns: ascending, descending, the first of two columns.
COLUMNS = [("Table1", "data"), ("Table11", "data"), ("Table14", "data"), ("Table14_desc", "data"),
           ("Table15", "data"), ("Table12", "data1"), ("Table12", "name")]


def relabelled(tmp_path, code_page):
    source = samples_dir() / SAMPLE
    if not source.is_file():
        pytest.skip(f"{SAMPLE} not found")
    return with_header_code_page(source, tmp_path / f"cp{code_page}.mdb", code_page)


def with_column_code_page(source, target, code_page):
    """A copy of source whose text column descriptors name code_page: the
    two bytes at 11 of each 18-byte descriptor of type 10 or 12, in every
    table definition page (type 2), whose descriptors follow its 43-byte
    head and an 8-byte entry per index."""
    data = bytearray(source.read_bytes())
    size = 2048
    for at in range(size, len(data) - size + 1, size):
        if data[at] != 2 or data[at + 1] != 1:
            continue
        columns = struct.unpack_from("<H", data, at + 25)[0]
        first = at + 43 + 8 * struct.unpack_from("<I", data, at + 31)[0]
        if first + 18 * columns > at + size:
            continue
        for d in range(first, first + 18 * columns, 18):
            if data[d] in (10, 12):
                struct.pack_into("<H", data, d + 11, code_page)
    target.write_bytes(bytes(data))
    return target


def rowids(cur, sql, params=()):
    return sorted(r[0] for r in cur.execute(sql, params).fetchall())


@pytest.mark.parametrize("labelled", ["header", "columns"])
@pytest.mark.parametrize("code_page", CODE_PAGES)
def test_lookups_through_text_indexes_give_the_rows_of_a_scan(tmp_path, code_page, labelled):
    if labelled == "header":
        path = relabelled(tmp_path, code_page)
    else:
        if not (samples_dir() / SAMPLE).is_file():
            pytest.skip(f"{SAMPLE} not found")
        path = with_column_code_page(samples_dir() / SAMPLE, tmp_path / "columns.mdb", code_page)
    shown = []
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        for table, col in COLUMNS:
            texts = sorted({r[0] for r in cur.execute(f"SELECT {col} FROM {table}")
                            if r[0] is not None})
            assert len(texts) > 5, (table, col)
            for text in texts:
                scan = rowids(cur, f"SELECT rowid FROM {table} WHERE +{col} = ?", (text,))
                assert scan, (table, col, ascii(text))
                for sql in (f"SELECT rowid FROM {table} WHERE {col} = ?",
                            f"SELECT rowid FROM {table} WHERE {col} IN (?, 'zz~')"):
                    got = rowids(cur, sql, (text,))
                    if got != scan:
                        shown.append(f"{table}.{col} {sql.split('WHERE')[1]} {ascii(text)}: "
                                     f"{got} scan {scan}")
            # Every text of the column at once, and the prefixes of the texts.
            marks = ", ".join("?" * len(texts))
            whole = rowids(cur, f"SELECT rowid FROM {table} WHERE +{col} IN ({marks})", texts)
            got = rowids(cur, f"SELECT rowid FROM {table} WHERE {col} IN ({marks})", texts)
            if got != whole:
                shown.append(f"{table}.{col} IN (every text): {len(got)} rows, scan {len(whole)}")
            for prefix in sorted({t[:3] for t in texts}):
                pattern = prefix.replace("%", "").replace("_", "") + "%"
                scan = rowids(cur, f"SELECT rowid FROM {table} WHERE +{col} LIKE ?", (pattern,))
                got = rowids(cur, f"SELECT rowid FROM {table} WHERE {col} LIKE ?", (pattern,))
                if got != scan:
                    shown.append(f"{table}.{col} LIKE {ascii(pattern)}: {got} scan {scan}")
    assert not shown, f"{len(shown)} lookups differ:\n" + "\n".join(shown[:40])


@pytest.mark.parametrize("code_page", [437, 866, 932, 1253])
def test_a_row_written_under_the_relabelled_header_is_found_by_its_text(tmp_path, code_page):
    path = relabelled(tmp_path, code_page)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        # A text of the sample's rows (one past ASCII) and a new one made of
        # the same characters, as this header's page reads them.
        old = next(r[0] for r in cur.execute("SELECT data FROM Table11 ORDER BY rowid")
                   if r[0] and any(ord(ch) > 127 for ch in r[0]))
        new = old[::-1] + "q"
        before = rowids(cur, "SELECT rowid FROM Table11 WHERE +data = ?", (old,))
        cur.execute("INSERT INTO Table11(data) VALUES (?)", (old,))
        cur.execute("INSERT INTO Table11(data) VALUES (?)", (new,))
        con.commit()
        for text in (old, new):
            scan = rowids(cur, "SELECT rowid FROM Table11 WHERE +data = ?", (text,))
            assert rowids(cur, "SELECT rowid FROM Table11 WHERE data = ?", (text,)) == scan
            assert rowids(cur, "SELECT rowid FROM Table11 WHERE data IN (?, 'zz~')",
                          (text,)) == scan
        assert len(rowids(cur, "SELECT rowid FROM Table11 WHERE data = ?", (old,))) == \
            len(before) + 1


def patched_after_a_row(tmp_path, labelled, code_page, text):
    """A copy holding a row of text in Table1 (whose primary key is its
    name column), written while header and columns name 1252, then
    relabelled."""
    source = samples_dir() / SAMPLE
    if not source.is_file():
        pytest.skip(f"{SAMPLE} not found")
    path = tmp_path / "written.mdb"
    path.write_bytes(source.read_bytes())
    with access.connect(Database=str(path)) as con:
        con.cursor().execute("INSERT INTO Table1(name, data) VALUES (?, 'first')", (text,))
        con.commit()
    if labelled == "header":
        return with_header_code_page(path, tmp_path / "relabelled.mdb", code_page)
    return with_column_code_page(path, tmp_path / "relabelled.mdb", code_page)


@pytest.mark.parametrize("labelled", ["header", "columns"])
@pytest.mark.parametrize("code_page", [437, 866, 932, 1251, 65001])
def test_unique_index_writes_never_store_a_duplicate_where_the_pages_disagree(
        tmp_path, labelled, code_page):
    path = patched_after_a_row(tmp_path, labelled, code_page, "\u00e91")
    with access.connect(Database=str(path)) as con:
        con.autocommit = False
        cur = con.cursor()
        stored = cur.execute("SELECT name FROM Table1 WHERE +data = 'first'").fetchone()[0]
        # The stored text again (the same bytes) and the text as first
        # written: a key of one page cannot tell them from the stored row.
        # Other texts (one of byte 0x82, two letters) may be written where
        # they key alike in both pages; refused, only for the pages.
        for text in dict.fromkeys([stored, "\u00e91", "\u201a1", "\u00e9\u00e9"]):
            for sql in ("INSERT INTO Table1(name, data) VALUES (?, 'again')",
                        "UPDATE Table1 SET name = ? WHERE name = 'row0'"):
                try:
                    cur.execute(sql, (text,))
                except access.DatabaseError as e:
                    # Refused for the pages, as a text the page cannot hold,
                    # or, the stored text itself, as a duplicate (a column
                    # page the system lacks keys in the header's).
                    assert "disagree" in str(e) or "cannot hold" in str(e) or (
                        "uniqueness" in str(e) and text == stored), (ascii(text), str(e))
                else:
                    # A "?" the header's page reads for bytes it leaves
                    # unassigned is no duplicate of the "?" written.
                    assert text != "\u00e91" and (text != stored or "?" in stored), ascii(text)
                    found = rowids(cur, "SELECT rowid FROM Table1 WHERE +name = ?", (text,))
                    assert len(found) == 1 + (text == stored), (ascii(text), found)
                    assert rowids(cur, "SELECT rowid FROM Table1 WHERE name = ?", (text,)) == found
                con.rollback()
        # Texts of ASCII key alike in both pages: written and refused as before.
        cur.execute("INSERT INTO Table1(name, data) VALUES ('plain1', 'again')")
        with pytest.raises(access.DatabaseError, match="uniqueness"):
            cur.execute("INSERT INTO Table1(name, data) VALUES ('plain1', 'twice')")
        con.commit()
        names = [r[0] for r in cur.execute("SELECT name FROM Table1 WHERE +data <> 'x'")]
        assert names.count(stored) == 1 and names.count("plain1") == 1
        assert "row0" in names


# The refusal for the pages is no conflict: a statement that resolves
# conflicts by IGNORE fails on it too, and stores nothing of it.
@pytest.mark.parametrize("sql,rows", [
    ("INSERT OR IGNORE INTO Table1(name, data) VALUES (?, 'again')", [("\u00e92",)]),
    ("UPDATE OR IGNORE Table1 SET name = ? WHERE name = 'row0'", [("\u00e92",)]),
    ("INSERT OR IGNORE INTO Table1(name, data) VALUES (?, 'again')", [("k1",), ("\u00e95",), ("k3",)]),
])
def test_a_text_the_pages_cannot_settle_is_refused_by_every_conflict_clause(tmp_path, sql, rows):
    path = patched_after_a_row(tmp_path, "columns", 437, "\u00e91")
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        before = sorted(r[0] for r in cur.execute("SELECT name FROM Table1"))
        with pytest.raises(access.DatabaseError, match="disagree"):
            cur.executemany(sql, rows)
        con.rollback()
        assert sorted(r[0] for r in cur.execute("SELECT name FROM Table1")) == before


def bytes_read():
    """The bytes this process has read so far (rchar of /proc/self/io)."""
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


# The system's own page, multi-byte pages that read ASCII bytes as
# themselves, and a stateful one whose shifts read as nothing (its lookups
# give the rows of a scan, by a scan).
@pytest.mark.parametrize("charset", [None, "acCP932", "acCP936", "acKOREAN", "acBIG5", "acGB18030",
                                     "acEUCKR", "acISO2022JP"])
def test_ascii_lookups_use_the_index_under_a_multi_byte_charset(tmp_path, charset):
    source = samples_dir() / SAMPLE
    if not source.is_file():
        pytest.skip(f"{SAMPLE} not found")
    path = tmp_path / "many.mdb"
    path.write_bytes(source.read_bytes())
    with access.connect(Database=str(path)) as con:
        con.cursor().executemany("INSERT INTO Table11(data) VALUES (?)",
                                 [(f"k{i:05d}",) for i in range(3000)])
        con.commit()
    options = {"Charset": charset} if charset else {}
    # A lookup through the index reads a few pages of the table, a scan
    # all of them: the bytes read tell the two apart, however busy the
    # machine.
    for where, value in [("{} = ?", "k01234"), ("{} LIKE ?", "k0123%"),
                         ("{} IN (?, 'k00007')", "k02999")]:
        read = {}
        rows = {}
        for column in ("data", "+data"):
            with access.connect(Database=str(path), ReadOnly=True, **options) as con:
                cur = con.cursor()
                cur.execute("SELECT count(*) FROM Table1").fetchall()
                before = bytes_read()
                rows[column] = rowids(cur, "SELECT rowid FROM Table11 WHERE " +
                                      where.format(column), (value,))
                read[column] = bytes_read() - before
        assert rows["data"] == rows["+data"] and rows["data"], (where, rows)
        if "IN" not in where and charset != "acISO2022JP":
            assert read["data"] * 2 < read["+data"], (where, read)
