"""Every fetch road turns the record store's values into the same Python
values: iteration, next, fetchone, fetchmany, fetchall, and list and dict
rows; each column's reader is chosen once per result, so a fault in one
reader shows as a difference between the roads or against what was
written. Values compare by type and repr (a NaN is not equal to itself)."""
import contextlib
import datetime
import warnings

import pytest

import access
from conftest import sample_copy, sample_files, samples_dir


def shown(v):
    # A binary's repr names its address.
    return repr(bytes(v)) if isinstance(v, access.binary) else repr(v)


def typed(rows):
    return [tuple((type(v).__name__, shown(v)) for v in row) for row in rows]


def every_road(con, sql, params=()):
    """The rows of sql read through each road, as typed rows."""
    cur = con.cursor()
    out = {}
    out["iterate"] = typed(cur.execute(sql, params))
    cur.execute(sql, params)
    rows = []
    while (row := cur.fetchone()) is not None:
        rows.append(row)
    out["fetchone"] = typed(rows)
    cur.execute(sql, params)
    rows = []
    while batch := cur.fetchmany(3):
        rows += batch
    out["fetchmany"] = typed(rows)
    cur.execute(sql, params)
    out["fetchall"] = typed(cur.fetchall())
    cur.execute(sql, params)
    rows = []
    try:
        while True:
            rows.append(cur.next())
    except StopIteration:
        pass
    out["next"] = typed(rows)
    cur.rowtype = list
    out["list"] = typed(tuple(r) for r in cur.execute(sql, params).fetchall())
    names = [d[0] for d in cur.description]
    if len(set(names)) == len(names):
        cur.rowtype = dict
        out["dict"] = typed(tuple(r[n] for n in names) for r in cur.execute(sql, params))
    cur.close()
    return out


def assert_roads_agree(roads):
    first = roads["iterate"]
    for road, rows in roads.items():
        assert rows == first, road


def user_tables(con):
    cur = con.cursor()
    # Not system tables, nor the hidden tables of complex columns (flags
    # with the top bit set).
    cur.execute("SELECT Name FROM MSysObjects WHERE Type = 1 AND Flags >= 0 "
                "AND Name NOT LIKE 'MSys%' ORDER BY Name")
    return [n for (n,) in cur.fetchall()]


SAMPLES = [p for p in sample_files() if not str(p.relative_to(samples_dir())).startswith("bench/")]


@pytest.mark.parametrize("path", SAMPLES, ids=lambda p: str(p.relative_to(samples_dir())))
def test_every_road_reads_the_same_values(path):
    """Every table of every sample file, and the same columns all null (a
    left join that matches nothing keeps each column's type): null is None
    in every type and every road."""
    with access.connect(Database=str(path), ReadOnly=True) as con:
        for table in user_tables(con):
            roads = every_road(con, f'SELECT * FROM "{table}"')
            assert_roads_agree(roads)
            nulls = every_road(con, f'SELECT t.* FROM (SELECT 1) LEFT JOIN "{table}" t ON 0')
            assert_roads_agree(nulls)
            assert nulls["iterate"] and all(v == ("NoneType", "None")
                                            for row in nulls["iterate"] for v in row)


@pytest.mark.parametrize("path", SAMPLES, ids=lambda p: str(p.relative_to(samples_dir())))
def test_pandas_reads_what_fetchall_reads(path):
    """A real client over the same tables: every cell of the frame pandas
    builds equals the cell fetchall gives (a null is None or NaN there)."""
    pd = pytest.importorskip("pandas")
    with access.connect(Database=str(path), ReadOnly=True) as con:
        for table in user_tables(con):
            sql = f'SELECT * FROM "{table}"'
            rows = con.cursor().execute(sql).fetchall()
            with warnings.catch_warnings():
                # pandas asks for SQLAlchemy for any DB API connection but sqlite3's.
                warnings.simplefilter("ignore", UserWarning)
                frame = pd.read_sql_query(sql, con, coerce_float=False)
            assert len(frame) == len(rows), table
            for got, row in zip(frame.itertuples(index=False), rows):
                for cell, value in zip(got, row):
                    if value is None:
                        assert cell is None or pd.isna(cell), (table, row)
                    elif isinstance(value, access.binary):
                        assert bytes(cell) == bytes(value), (table, row)
                    elif isinstance(value, float) and value != value:
                        assert pd.isna(cell), (table, row)
                    else:
                        assert cell == value, (table, row)


# Result columns without a declared type carry each value in the engine's own
# type, row by row; Python's sqlite3 gives the same SQL's answer.
EXPRESSIONS = ("SELECT 7, -2.5, 'x\u00e9\U0001d11e', NULL, x'00ff', 9223372036854775807, '' "
               "UNION ALL SELECT 'seven', NULL, 3, 1e300, '', -9223372036854775808, x''")


def test_untyped_columns_match_sqlite3(db):
    import sqlite3
    expected = sqlite3.connect(":memory:").execute(EXPRESSIONS).fetchall()
    with access.connect(Database=db) as con:
        roads = every_road(con, EXPRESSIONS)
    assert_roads_agree(roads)
    assert roads["iterate"] == typed(expected)


TEXTS = [
    "",
    "a",
    "plain ascii",
    "\u00e9t\u00e9 \u00ff",                      # Latin-1
    "\u20ac \u4e2d\u6587 \uffee",                # two-byte characters
    "\U0001d11e",                                # one character outside the BMP
    "x\U0001f600y\U0001f44dz \u00e9\u20ac",      # pairs among narrower characters
    "\U0001f600" * 130,                          # 260 units of pairs
    "\u00e9" * 255,
    "\u4e2d" * 300,
]


def fit(text, units=255):
    """The text cut to whole characters within a field of so many UTF-16 units."""
    while len(text.encode("utf-16-le")) > 2 * units:
        text = text[:-1]
    return text


@pytest.fixture
def db(samples, tmp_path):
    return str(sample_copy(samples, "V2000/test2V2000.mdb", tmp_path))


def test_text_and_memo_of_every_width(db):
    """Text and memo values of every character width, surrogate pairs
    included, read back as written through every road."""
    with access.connect(Database=db) as con:
        cur = con.cursor()
        cur.executemany("INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR) "
                        "VALUES(?, ?, ?)",
                        [(100 + i, fit(t), t) for i, t in enumerate(TEXTS)])
        roads = every_road(con, "SELECT PROJ_NAME, PROJ_PROP_AUTHOR FROM MSP_PROJECTS "
                                "WHERE PROJ_ID >= 100 ORDER BY PROJ_ID")
    assert_roads_agree(roads)
    assert roads["iterate"] == typed((fit(t), t) for t in TEXTS)


DATES = [
    datetime.datetime(1899, 12, 30, 0, 0),
    datetime.datetime(1899, 12, 29, 12, 0),           # before day 0: a negative number
    datetime.datetime(1753, 1, 1, 6, 30, 15),
    datetime.datetime(100, 1, 1, 0, 0, 1),
    datetime.datetime(2024, 2, 29, 23, 59, 59, 999000),
    datetime.datetime(2024, 3, 1, 0, 0, 0, 1000),
    datetime.datetime(9999, 12, 31, 23, 59, 59),
]


def test_dates_at_the_edges(samples, tmp_path):
    """Dates before 1900 and before day 0, milliseconds, leap days and the
    last day the calendar holds; consecutive rows share and change days."""
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.executemany("INSERT INTO Table1(A, G) VALUES(?, ?)",
                        [(f"d{i}", d) for i, d in enumerate(DATES)])
        roads = every_road(con, "SELECT G FROM Table1 WHERE A LIKE 'd%' ORDER BY A")
    assert_roads_agree(roads)
    assert roads["iterate"] == typed((d,) for d in DATES)


def test_type_casts_apply_from_the_next_execution(samples, tmp_path):
    """A cast added while a result is read leaves that result as it began;
    the next execution reads the column through the cast."""
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    sql = "SELECT A, E, G, H FROM Table1 ORDER BY A"
    with access.connect(Database=path) as con:
        cur = con.cursor()
        cur.executemany("INSERT INTO Table1(A, E, G, H) VALUES(?, ?, ?, ?)",
                        [(f"r{i}", i * 1000, datetime.datetime(2001, 2, 3, 4, 5, i), i + 0.25)
                         for i in range(4)])
        plain = cur.execute(sql).fetchall()
        cur.execute(sql)
        first = cur.fetchone()
        cur.addtypecast("E", str)
        cur.addtypecast("H", str)
        assert [first] + cur.fetchall() == plain
        cast = cur.execute(sql).fetchall()
        assert [r[1] for r in cast] == [str(r[1]) if r[1] is not None else None for r in plain]
        assert all(type(r[3]) is str for r in cast if r[3] is not None)
        assert [(r[0], r[2]) for r in cast] == [(r[0], r[2]) for r in plain]
        cur.cleartypecast()
        assert cur.execute(sql).fetchall() == plain


@pytest.mark.parametrize("closing", ["cursor", "connection"])
def test_closing_while_iterating(db, closing):
    """Closing the cursor or its connection between two rows ends the
    iteration with InterfaceError; the rows already read stay whole."""
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("SELECT * FROM MSP_PROJECTS UNION ALL SELECT * FROM MSP_PROJECTS")
    it = iter(cur)
    row = next(it)
    (cur if closing == "cursor" else con).close()
    with pytest.raises(access.InterfaceError, match="the cursor already closed"):
        next(it)
    with pytest.raises(access.InterfaceError):
        cur.fetchall()
    assert type(row) is tuple and row[0] is not None
    if closing == "cursor":
        con.close()


def test_decimal_values_keep_their_type(samples):
    """A decimal column reads as decimal.Decimal on every road
    (fixedNumericTest holds decimal columns)."""
    path = samples / "V2010" / "fixedNumericTestV2010.accdb"
    with access.connect(Database=str(path), ReadOnly=True) as con:
        table = user_tables(con)[0]
        roads = every_road(con, f'SELECT * FROM "{table}"')
    assert_roads_agree(roads)
    kinds = {t for row in roads["iterate"] for t, _ in row}
    assert "Decimal" in kinds


@contextlib.contextmanager
def row_page(path, rowid):
    """Gives the data page that holds the row rowid (page << 32 | row) of an
    Access file as a bytearray, with the row's number, the offset of its
    row-offset table and the size of its column count, and writes the page
    back when the block ends."""
    page, row = rowid >> 32, rowid & 0xFFFFFFFF
    with open(path, "r+b") as f:
        f.seek(0x14)
        jet3 = f.read(1)[0] == 0
        size, rows_at, count_size = (2048, 10, 1) if jet3 else (4096, 14, 2)
        f.seek(page * size)
        p = bytearray(f.read(size))
        yield p, row, rows_at, count_size
        f.seek(page * size)
        f.write(p)


def shorten_row(path, rowid):
    """Moves the start of the row rowid (page << 32 | row) of an Access file up
    to just before its null mask, leaving its column count there: the row
    keeps its end, and its null mask still marks every value, but it is too
    short for all but its first fixed-width column."""
    with row_page(path, rowid) as (p, row, rows_at, count_size):
        entry = int.from_bytes(p[rows_at + 2 * row:rows_at + 2 * row + 2], "little")
        start = entry & 0x1FFF
        end = len(p) if row == 0 else int.from_bytes(p[rows_at + 2 * row - 2:rows_at + 2 * row], "little") & 0x1FFF
        count = p[start:start + count_size]
        new_start = end - count_size - (int.from_bytes(count, "little") + 7) // 8
        assert start < new_start
        p[new_start:new_start + count_size] = count
        p[rows_at + 2 * row:rows_at + 2 * row + 2] = ((entry & ~0x1FFF) | new_start).to_bytes(2, "little")


def set_column_count(path, rowid, count):
    """Writes count as the column count at the start of the row rowid
    (page << 32 | row) of an Access file; its null mask is then taken as
    that count's bytes before the row's end."""
    with row_page(path, rowid) as (p, row, rows_at, count_size):
        start = int.from_bytes(p[rows_at + 2 * row:rows_at + 2 * row + 2], "little") & 0x1FFF
        p[start:start + count_size] = min(count, 256 ** count_size - 1).to_bytes(count_size, "little")


# The null mask of a row, read where the row holds it: a row that counts
# no column reads every fixed-width column as null (a column outside the
# mask was added after the row was written); one that counts more columns
# than its bytes hold a mask for (a Jet4 or ACE row: its two-byte count
# reaches past any row) is refused, naming the fault, when a fixed-width
# column of it is read and when it is updated in place. The other rows
# read and write as they are.
@pytest.mark.parametrize("relative", ["V1997/testV1997.mdb", "V2000/testV2000.mdb",
                                      "V2010/testV2010.accdb"])
def test_a_row_reads_its_null_mask_where_it_lies(samples, tmp_path, relative):
    path = sample_copy(samples, relative, tmp_path)
    with access.connect(Database=str(path)) as con:
        rows = con.cursor().execute("SELECT rowid, D, E, F, G, H FROM Table1").fetchall()
    assert len(rows) >= 2 and all(v is not None for v in rows[-1][1:])
    last = rows[-1][0]
    set_column_count(path, last, 0)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        for column in "DEFGH":
            assert cur.execute(f"SELECT {column} FROM Table1 WHERE rowid = ?", (last,)).fetchall() == [(None,)]
        assert cur.execute("SELECT D, E, F, G, H FROM Table1 WHERE rowid <> ?",
                           (last,)).fetchall() == [tuple(r[1:]) for r in rows[:-1]]
    if relative.startswith("V1997"):
        return
    set_column_count(path, last, 1 << 16)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        for sql in ("SELECT F FROM Table1", "SELECT D, E, F, G, H FROM Table1",
                    "UPDATE Table1 SET F = F + 1", "UPDATE Table1 SET E = 5 WHERE rowid = %d" % last):
            with pytest.raises(access.OperationalError, match="Invalid null mask of"):
                cur.execute(sql).fetchall()
        con.rollback()
        cur.execute("UPDATE Table1 SET F = F + 1 WHERE rowid <> ?", (last,))
        con.commit()
        assert cur.execute("SELECT F FROM Table1 WHERE rowid <> ?", (last,)).fetchall() == [
            (r[3] + 1,) for r in rows[:-1]]


# A row too short for the place of a fixed-width column that its null mask
# marks as set: the read is refused, naming the column, on every road of
# the column (a column alone, among others, in a condition); the rows
# before it read as they are.
@pytest.mark.parametrize("relative", ["V1997/testV1997.mdb", "V2000/testV2000.mdb",
                                      "V2010/testV2010.accdb"])
@pytest.mark.parametrize("column", ["D", "E", "F", "G", "H"])
def test_a_row_too_short_for_a_fixed_column_is_refused(samples, tmp_path, relative, column):
    path = sample_copy(samples, relative, tmp_path)
    with access.connect(Database=str(path)) as con:
        rows = con.cursor().execute("SELECT rowid FROM Table1").fetchall()
    assert len(rows) >= 2
    shorten_row(path, rows[-1][0])
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        for sql, named in ((f"SELECT {column} FROM Table1", column),
                           ("SELECT I, H, G, F, E, D FROM Table1", "H"),
                           (f"SELECT count(*) FROM Table1 WHERE {column} IS NOT NULL", column)):
            with pytest.raises(access.OperationalError, match=f'Invalid fixed column "{named}"'):
                cur.execute(sql)
        # The rows before the damaged one, read alone.
        before = cur.execute(f"SELECT {column} FROM Table1 WHERE rowid <> ?",
                             (rows[-1][0],)).fetchall()
        assert len(before) == len(rows) - 1


def rename_column(path, old, new):
    """Gives Table1's column named by the one letter old the one character
    new, in place in testV2000.mdb's table definition."""
    data = bytearray(open(path, "rb").read())
    names = b"".join(b"\x02\x00" + c.encode("utf-16-le") for c in "ABCDEFGHI")
    at = data.find(names) + names.index(b"\x02\x00" + old.encode("utf-16-le")) + 2
    data[at:at + 2] = new.encode("utf-16-le")
    open(path, "wb").write(data)


# A read refused for the damage of a stored value or row names its column
# with its control characters escaped, once: a stored text holding half a
# surrogate pair (Table1's B, 'hijklmnop' given U+D800 for its 'k') and a
# row too short for a fixed column (D).
@pytest.mark.parametrize("name,shown", [("\x1b", "\\x1b"), ("\x85", "\\x85"), ("\u2028", "\\u2028"),
                                        ("\\", "\\")])
def test_a_damaged_read_names_its_column_escaped(samples, tmp_path, name, shown):
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    data = bytearray(open(path, "rb").read())
    at = data.find("hijklmnop".encode("utf-16-le"))
    data[at + 6:at + 8] = "\ud800".encode("utf-16-le", "surrogatepass")
    open(path, "wb").write(data)
    rename_column(path, "B", name)
    with access.connect(Database=path, ReadOnly=True) as con:
        with pytest.raises(access.Error) as e:
            con.cursor().execute("SELECT * FROM Table1").fetchall()
    assert str(e.value) == (f'Column "{shown}": the stored text holds half a surrogate pair, '
                            "which no text read can carry")
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path, "short.mdb"))
    with access.connect(Database=path) as con:
        last = con.cursor().execute("SELECT rowid FROM Table1").fetchall()[-1][0]
    shorten_row(path, last)
    rename_column(path, "D", name)
    with access.connect(Database=path, ReadOnly=True) as con:
        with pytest.raises(access.OperationalError) as e:
            con.cursor().execute('SELECT "%s" FROM Table1' % name.replace('"', '""')).fetchall()
    assert str(e.value).startswith(f'Invalid fixed column "{shown}" at offset ')


# A row whose offsets leave the bounds its page gives it (its start inside
# the page's table of row offsets, or past its end) is refused, naming the
# fault, when a walk of an index reaches it on a page read before; the rows
# around it read as they are, on the same road (but the one after it on
# the page, which ends where it starts).
@pytest.mark.parametrize("damage", ["start in the offset table", "start past the end"])
def test_a_row_with_offsets_out_of_bounds_is_refused_by_an_index_walk(samples, tmp_path, damage):
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)
    rows = [(f"name {i:03d}", i) for i in range(300)]
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("DELETE FROM Table2")
        cur.executemany("INSERT INTO Table2 (name, data) VALUES (?, ?)", rows)
        con.commit()
        ids = dict((data, rowid) for rowid, data in cur.execute("SELECT rowid, data FROM Table2"))
    victim = 150
    with row_page(path, ids[victim]) as (p, row, rows_at, count_size):
        at = rows_at + 2 * row
        entry = int.from_bytes(p[at:at + 2], "little")
        end = len(p) if row == 0 else int.from_bytes(p[at - 2:at], "little") & 0x1FFF
        start = rows_at if damage.startswith("start in") else end + 1
        p[at:at + 2] = ((entry & ~0x1FFF) | start).to_bytes(2, "little")
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        for _ in range(2):
            # The second round finds every page read in the first.
            assert cur.execute("SELECT name FROM Table2 WHERE data BETWEEN 100 AND 149 ORDER BY data"
                               ).fetchall() == [(n,) for n, _ in rows[100:150]]
            assert cur.execute("SELECT name FROM Table2 WHERE data BETWEEN 152 AND 199 ORDER BY data"
                               ).fetchall() == [(n,) for n, _ in rows[152:200]]
            with pytest.raises(access.OperationalError, match="Invalid row offsets"):
                cur.execute("SELECT name FROM Table2 WHERE data BETWEEN 100 AND 200").fetchall()
            with pytest.raises(access.OperationalError, match="Invalid row offsets"):
                cur.execute("SELECT name FROM Table2 WHERE data = ?", (victim,)).fetchall()


# A data page's row count is at most 255 and never negative: a count with
# its top bit set, or one past what a page can hold, is damage. Every road
# that reads the page (a scan, a lookup by row id, an UPDATE, a DELETE, an
# INSERT that would add its row there) refuses it, naming the fault, rather
# than reading the page as holding no rows; nothing is written.
@pytest.mark.parametrize("relative", ["V1997/testV1997.mdb", "V2003/testV2003.mdb",
                                      "V2010/testV2010.accdb"])
@pytest.mark.parametrize("count", [0x8000, 0xFFFF, 0x7FFF, 256, 5000])
def test_a_data_page_with_an_impossible_row_count_is_refused(samples, tmp_path, relative, count):
    path = sample_copy(samples, relative, tmp_path)
    with access.connect(Database=str(path)) as con:
        rowids = [r for r, in con.cursor().execute("SELECT rowid FROM Table1")]
    assert rowids and len({r >> 32 for r in rowids}) == 1
    with row_page(path, rowids[0]) as (p, row, rows_at, count_size):
        p[rows_at - 2:rows_at] = count.to_bytes(2, "little")
    damaged = path.read_bytes()
    for sql, params in [("SELECT A FROM Table1", ()),
                        ("SELECT A FROM Table1 WHERE rowid = ?", (rowids[0],)),
                        ("UPDATE Table1 SET D = 7", ()),
                        ("UPDATE Table1 SET D = 7 WHERE rowid = ?", (rowids[-1],)),
                        ("DELETE FROM Table1", ()),
                        ("DELETE FROM Table1 WHERE rowid = ?", (rowids[-1],)),
                        ("INSERT INTO Table1 (A) VALUES ('new row')", ())]:
        with access.connect(Database=str(path)) as con:
            with pytest.raises(access.OperationalError, match="row count"):
                con.cursor().execute(sql, params).fetchall()
                con.commit()
        assert path.read_bytes() == damaged, sql
