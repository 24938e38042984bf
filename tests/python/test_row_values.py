"""Values read from an Access table reach SQL and Python exactly as stored:
dates at the edges of the calendar and of the day (before 1900, negative
day numbers with a time, milliseconds, time only), texts of every stored
form (compressed, UTF-16, characters outside the BMP, 255 characters and
more), empty and long memos, and each number type; beside mdb-export on the
same file and Python's sqlite3 over the same texts."""
import datetime
import sqlite3

import access
import pytest

from conftest import mdb_export, sample_copy

D = datetime.datetime

# value written, the text SQL sees, what Python reads back
DATES = [
    ("year100", D(100, 1, 1, 0, 0, 0), "0100-01-01 00:00:00", D(100, 1, 1)),
    ("zero", D(1899, 12, 30), "1899-12-30 00:00:00", D(1899, 12, 30)),
    ("negday", D(1899, 12, 29, 6, 0, 0), "1899-12-29 06:00:00", D(1899, 12, 29, 6)),
    ("negms", D(1899, 12, 29, 6, 0, 0, 500000), "1899-12-29 06:00:00.5",
     D(1899, 12, 29, 6, 0, 0, 500000)),
    ("old", D(1800, 5, 6, 23, 59, 59, 999000), "1800-05-06 23:59:59.999",
     D(1800, 5, 6, 23, 59, 59, 999000)),
    ("last", D(9999, 12, 31, 23, 59, 59, 999000), "9999-12-31 23:59:59.999",
     D(9999, 12, 31, 23, 59, 59, 999000)),
    ("timeonly", datetime.time(10, 20, 30, 250000), "1899-12-30 10:20:30.25",
     D(1899, 12, 30, 10, 20, 30, 250000)),
    ("ms", D(2024, 1, 2, 3, 4, 5, 123000), "2024-01-02 03:04:05.123", D(2024, 1, 2, 3, 4, 5, 123000)),
    ("tenms", D(2024, 1, 2, 3, 4, 5, 10000), "2024-01-02 03:04:05.01", D(2024, 1, 2, 3, 4, 5, 10000)),
    ("midnight", D(2024, 2, 29), "2024-02-29 00:00:00", D(2024, 2, 29)),
]


@pytest.fixture
def dated(db):
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    cur.executemany("INSERT INTO Table1(A, G, I) VALUES(:a, :g, 0)", [(k, v) for k, v, _, _ in DATES])
    yield cur
    con.close()


def test_dates_reach_sql_and_python_exactly(db, dated):
    texts = dict(dated.execute("SELECT A, G || '' FROM Table1").fetchall())
    values = dict(dated.execute("SELECT A, G FROM Table1").fetchall())
    assert texts == {k: t for k, _, t, _ in DATES}
    assert values == {k: v for k, _, _, v in DATES}
    # The peer shows the same instants (to the second); it shows the days it
    # cannot place (before the zero day, after 9998) as "1900-01-00 00:00:00".
    exported = {r[0]: r[6] for r in mdb_export(db, "Table1")}
    assert {k: t for k, t in exported.items() if t != "1900-01-00 00:00:00"} == \
        {k: t[:19] for k, _, t, _ in DATES if k in ("zero", "timeonly", "ms", "tenms", "midnight")}


def test_date_comparisons_and_functions_agree_with_sqlite3(dated):
    # The engine holds a date as the same text Python's sqlite3 holds: every
    # comparison with a date literal, ORDER BY and date function answers alike.
    ref = sqlite3.connect(":memory:")
    ref.execute("CREATE TABLE t(A TEXT, G TEXT)")
    ref.executemany("INSERT INTO t VALUES(?, ?)", [(k, t) for k, _, t, _ in DATES])
    queries = [
        "SELECT A FROM {t} ORDER BY G, A",
        "SELECT A FROM {t} WHERE G < '1900-01-01' ORDER BY A",
        "SELECT A FROM {t} WHERE G BETWEEN '1899-12-29' AND '1899-12-30 10:20:30.3' ORDER BY A",
        "SELECT A, date(G), time(G), strftime('%Y %j %f', G), julianday(G) FROM {t} ORDER BY A",
        "SELECT A, G > '2024-01-02 03:04:05.1', G = '2024-02-29 00:00:00' FROM {t} ORDER BY A",
        "SELECT min(G), max(G) FROM {t}",
    ]
    for q in queries:
        assert dated.execute(q.format(t="Table1")).fetchall() == \
            ref.execute(q.format(t="t")).fetchall(), q


# key, text, whether a Jet3 file's code page (1252) holds it
TEXTS = [
    ("empty", "", True),
    ("ascii", "plain text", True),
    ("latin1", "caf\u00e9 cr\u00e8me \u00ff", True),
    ("cp1252", "\u20ac \u2019quoted\u2019 \u0152", True),
    ("utf16", "\u0100 \u4e2d\u6587 \u0416", False),
    ("mixed", "abc \u4e2d def \u00e9 \u0416 g", False),
    ("nonbmp", "emoji \U0001F600 and \U00010348", False),
    ("long", "x" * 255 + "y" * 40, True),
    ("longlatin", "\u00e9a" * 3000, True),
    ("longwide", "\u00e9\u4e2d" * 400, False),
]


@pytest.mark.parametrize("relative", ["V1997/test2V1997.mdb", "V2000/test2V2000.mdb",
                                      "V2007/test2V2007.accdb"])
def test_texts_and_memos_read_back_whole(samples, tmp_path, relative):
    path = str(sample_copy(samples, relative, tmp_path))
    jet3 = relative.startswith("V1997")
    texts = [(k, t) for k, t, cp in TEXTS if cp or not jet3]
    rows = [(1000 + i, k + ":" + t[:240], t) for i, (k, t) in enumerate(texts)]
    rows.append((999, None, None))
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.executemany("INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR) "
                    "VALUES(:i, :s, :m)", rows)
    con.commit()
    got = cur.execute("SELECT PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR, length(PROJ_NAME), "
                      "length(PROJ_PROP_AUTHOR) FROM MSP_PROJECTS WHERE PROJ_ID >= 999 "
                      "ORDER BY PROJ_ID").fetchall()
    want = sorted((i, s, m, None if s is None else len(s), None if m is None else len(m))
                  for i, s, m in rows)
    assert got == want
    con.close()
    exported = {r["PROJ_ID"]: (r["PROJ_NAME"], r["PROJ_PROP_AUTHOR"])
                for r in mdb_export(path, "MSP_PROJECTS", by_name=True)}
    # mdb-export shows an empty text as an empty field, and a character
    # outside the BMP as "??" (it reads UCS-2).
    peer = [(i, s, m) for i, s, m in rows if not any(ord(c) > 0xFFFF for c in m or "")]
    assert {i: exported[str(i)] for i, _, _ in peer} == \
        {i: (s or None, m or None) for i, s, m in peer}


def test_a_jet3_file_whose_code_page_cannot_be_converted_reads_every_byte(samples, tmp_path):
    # Text written under code page 1252, then the header's code page set to
    # a number the system cannot convert: every byte reads as the character
    # of its own value, and the text writes back as the same bytes.
    path = sample_copy(samples, "V1997/testV1997.mdb", tmp_path)
    con = access.connect(Database=str(path))
    con.cursor().execute("INSERT INTO Table1 (A, I) VALUES (?, True)", ("caf\u00e9 \u00fc",))
    con.close()
    data = bytearray(path.read_bytes())
    stored = int.from_bytes(data[60:62], "little")  # masked in the file
    data[60:62] = (stored ^ 1252 ^ 9999).to_bytes(2, "little")
    path.write_bytes(bytes(data))
    con = access.connect(Database=str(path))
    cur = con.cursor()
    rows = cur.execute("SELECT A FROM Table1").fetchall()
    assert ("caf\u00e9 \u00fc",) in rows
    cur.execute("UPDATE Table1 SET B = A WHERE A = ?", ("caf\u00e9 \u00fc",))
    assert cur.execute("SELECT B FROM Table1 WHERE A = ?",
                       ("caf\u00e9 \u00fc",)).fetchall() == [("caf\u00e9 \u00fc",)]
    con.close()
    assert b"caf\xe9 \xfc" in path.read_bytes()
