"""A column is reached by the name its table definition holds, whatever
characters it has: quotes and brackets in a stored name are part of the
name, never quoting to be taken off. A name that looks quoted ("B", [a]) is
one column beside the column of the bare name (B, a), a statement naming it
reads and writes that column, and the description shows it as stored.

The fixtures rename the first columns of Table2 (column1, column2, ...) in
copies of real samples: the renamed names take as many bytes as the old
ones, so the rest of the table definition stays where it was. mdbtools
shows the renamed columns and what a write put into them."""
import pytest

import access
from conftest import mdb_export, require_jetdump, run_tool, sample_copy

VERSIONS = ["V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2010/testV2010.accdb"]
RENAMED = 8

# Sets of stored names, each given to the first columns of Table2 (a last
# name of filler takes up the length left): a quoted name beside its bare
# one, names that only look quoted, and names with every quote character.
NAME_SETS = {
    "beside bare": ['"B"', "B", "[a]", "a", "`c`", "c"],
    "looks quoted": ["[a]", '"b"', "'d'", "[]"],
    "quote characters": ["x`y", 'p"q', "r]s", "t[u", 'all"[`]\'', "[x]]", '""'],
}


def name_bytes(names, jet3):
    """The names as a table definition stores them: a length (one byte in
    Jet3, two after) and the text (the code page in Jet3, UTF-16 after)."""
    out = b""
    for n in names:
        text = n.encode("latin-1" if jet3 else "utf-16-le")
        out += len(text).to_bytes(1 if jet3 else 2, "little") + text
    return out


def renamed_copy(samples, tmp_path, relative, names):
    """A copy of relative whose Table2 columns column1 to column8 are named
    names followed by filler names, at the same total length. Returns the
    copy and the eight names."""
    jet3 = relative.startswith("V1997")
    old = [f"column{i}" for i in range(1, RENAMED + 1)]
    left = sum(map(len, old)) - sum(map(len, names))
    fillers = RENAMED - len(names)
    assert fillers >= 1 and left >= 2 * fillers
    new = list(names) + [f"f{i}".ljust(left // fillers, "z") for i in range(fillers)]
    new[-1] += "z" * (left % fillers)
    assert len(set(new)) == RENAMED
    path = sample_copy(samples, relative, tmp_path)
    data = path.read_bytes()
    before, after = name_bytes(old, jet3), name_bytes(new, jet3)
    assert len(before) == len(after) and data.count(before) >= 1
    path.write_bytes(data.replace(before, after))
    return path, new


def quoted(name):
    """The name as an SQL identifier: in double quotes, each one inside doubled."""
    return '"' + name.replace('"', '""') + '"'


@pytest.mark.parametrize("relative", VERSIONS)
@pytest.mark.parametrize("names", NAME_SETS.values(), ids=NAME_SETS.keys())
def test_a_stored_name_reaches_statements_as_stored(samples, tmp_path, relative, names):
    path, new = renamed_copy(samples, tmp_path, relative, names)
    values = [f"v{i}" for i in range(RENAMED)]
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("SELECT * FROM Table2")
        assert [d[0] for d in cur.description][:RENAMED + 1] == new + ["column9"]
        cur.execute(f"INSERT INTO Table2 ({', '.join(map(quoted, new))}) "
                    f"VALUES ({', '.join('?' * RENAMED)})", values)
        # Each name reads its own column, in any order.
        for i in reversed(range(RENAMED)):
            assert cur.execute(f"SELECT {quoted(new[i])} FROM Table2").fetchall() == [(values[i],)]
            assert cur.execute(f"SELECT count(*) FROM Table2 WHERE {quoted(new[i])} = ?",
                               [values[i]]).fetchone() == (1,)
        cur.execute(f"UPDATE Table2 SET {quoted(new[0])} = 'changed' WHERE {quoted(new[1])} = 'v1'")
        assert cur.rowcount == 1
        con.commit()
    # mdb-export writes its header names as stored (unquoted), so the row
    # is matched by position.
    written = mdb_export(str(path), "Table2")
    header = run_tool(["mdb-export", path, "Table2"], timeout=120).splitlines()[0]
    assert header.startswith(",".join(new) + ",column9,")
    assert len(written) == 1
    assert written[0][:RENAMED + 1] == ["changed"] + values[1:] + [None]


def test_jetdump_runs_statements_over_stored_names(samples, tmp_path):
    jetdump = require_jetdump()
    path, new = renamed_copy(samples, tmp_path, "V2000/testV2000.mdb", NAME_SETS["beside bare"])
    run_tool([jetdump, "--sql", path,
              f"INSERT INTO Table2 ({quoted(new[0])}, B) VALUES ('quoted', 'bare')"], timeout=120)
    out = run_tool([jetdump, "--sql", path, f"SELECT B, {quoted(new[0])} FROM Table2"],
                   timeout=120)
    # The header shows the names as stored; one holding a quote is quoted
    # as a text value is, so that it reads back as the stored name.
    assert out.splitlines() == ['B,"""B"""', '"bare","quoted"']


def test_keys_and_indexes_over_stored_names(samples, tmp_path):
    # TableUnique1_temp: row is the primary key, data has a unique index.
    # Renamed [r] and "da" (same lengths), the key and the index go on
    # finding and guarding their rows under the stored names.
    from conftest import TableDefinition
    path = sample_copy(samples, "V2010/testIndexPropertiesV2010.accdb", tmp_path)
    table = TableDefinition(path, "TableUnique1_temp")
    old, new = name_bytes(["row", "data"], False), name_bytes(["[r]", '"da"'], False)
    at = table.data.find(old, table.at, table.real_at)
    assert at > 0
    table.data[at:at + len(old)] = new
    table.write()
    r, da = quoted("[r]"), quoted('"da"')
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        assert cur.execute(f"SELECT {r} FROM TableUnique1_temp WHERE {da} = 'more'").fetchall() \
            == [("row2",)]
        assert cur.execute(f"SELECT {da} FROM TableUnique1_temp WHERE {r} = 'row6'").fetchall() \
            == [("lots of stuff",)]
        for row, data in [("row2", "other"), ("other", "more")]:
            with pytest.raises(access.Error, match="violates uniqueness"):
                cur.execute(f"INSERT INTO TableUnique1_temp ({r}, {da}) VALUES (?, ?)", [row, data])
        cur.execute(f"INSERT INTO TableUnique1_temp ({r}, {da}) VALUES ('rowX', 'fresh')")
        assert cur.execute(f"SELECT {r} FROM TableUnique1_temp WHERE {da} = 'fresh'").fetchall() \
            == [("rowX",)]
        con.commit()
    jetdump = require_jetdump()
    assert "index entries verified" in run_tool([jetdump, "--check-indexes", path], timeout=120)


# A column name holding half a surrogate pair, or a UTF-16 name of an odd
# number of bytes (a damaged or hostile file): no text the engine or the
# caller is given can carry the unit or the lone byte, so the name could only
# be shown without it, differing from the stored one (and two such names
# collide). Such a name makes the table's definition damaged, as an empty
# name does.
def utf16(*names):
    return [n.encode("utf-16-le", "surrogatepass") for n in names]


@pytest.mark.parametrize("relative", ["V2000/testV2000.mdb", "V2010/testV2010.accdb"])
@pytest.mark.parametrize("stored", [
    utf16("column\ud800", "column\udc00"),     # both read as "column" without the unit
    utf16("\udbffolumn1", "column2"),          # a high half before a letter
    utf16("column1", "colum\udc002"),          # a low half alone
    [utf16("column")[0] + b"1", utf16("column2")[0] + b"Y"],  # 13 and 15 bytes
], ids=["two collide", "high half", "low half", "odd lengths"])
def test_a_column_name_no_text_carries_is_a_damaged_definition(
        samples, tmp_path, relative, stored):
    path = sample_copy(samples, relative, tmp_path)
    data = path.read_bytes()
    before = name_bytes(["column1", "column2"], False)
    after = b"".join(len(n).to_bytes(2, "little") + n for n in stored)
    assert len(after) == len(before)
    assert data.count(before) == 1
    path.write_bytes(data.replace(before, after))
    with pytest.raises(access.OperationalError, match='Table definition of "Table2" is corrupt'):
        with access.connect(Database=str(path), ReadOnly=True) as con:
            con.cursor().execute("SELECT * FROM Table2").fetchall()


@pytest.mark.parametrize("relative", ["V2000/testV2000.mdb", "V2010/testV2010.accdb"])
def test_a_column_named_with_a_whole_surrogate_pair_reads_as_stored(samples, tmp_path, relative):
    name = "colu\U0001F6001"   # seven UTF-16 units, as column1
    path = sample_copy(samples, relative, tmp_path)
    data = path.read_bytes()
    before = name_bytes(["column1", "column2"], False)
    after = name_bytes([name, "column2"], False)
    assert len(after) == len(before) and data.count(before) == 1
    path.write_bytes(data.replace(before, after))
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("SELECT * FROM Table2")
        assert [d[0] for d in cur.description][:2] == [name, "column2"]
        cur.execute(f"INSERT INTO Table2 ({quoted(name)}, column2) VALUES ('x', 'y')")
        assert cur.execute(f"SELECT {quoted(name)} FROM Table2").fetchall() == [("x",)]


# An index name is read as a column name is: one holding half a surrogate
# pair, or of an odd number of bytes, could only be shown without the unit
# or the byte, under a name it does not have (two such names read alike),
# so the table's definition is damaged. Table2's index names column10 and
# column14 stand side by side in its definition.
@pytest.mark.parametrize("relative", ["V2000/testV2000.mdb", "V2010/testV2010.accdb"])
@pytest.mark.parametrize("stored", [
    utf16("column1\ud800", "column1\udc00"),    # both read as "column1"
    utf16("\udbffolumn10", "column14"),          # a high half before a letter
    [utf16("column1")[0] + b"0", utf16("column14")[0] + b"Y"],  # 15 and 17 bytes
], ids=["two collide", "high half", "odd lengths"])
def test_an_index_name_no_text_carries_is_a_damaged_definition(
        samples, tmp_path, relative, stored):
    path = sample_copy(samples, relative, tmp_path)
    data = path.read_bytes()
    before = name_bytes(["column10", "column14"], False)
    after = b"".join(len(n).to_bytes(2, "little") + n for n in stored)
    assert len(after) == len(before) and data.count(before) >= 1
    path.write_bytes(data.replace(before, after))
    with pytest.raises(access.OperationalError, match='Table definition of "Table2" is corrupt'):
        with access.connect(Database=str(path), ReadOnly=True) as con:
            con.cursor().execute("SELECT * FROM Table2 WHERE column10 = 'x'").fetchall()


# Names a CSV field cannot hold bare: a separator, a quote, a line break.
CSV_NAMES = ["a,b", 'p"q', "x\ny", "r\rs"]


@pytest.mark.parametrize("relative", ["V1997/testV1997.mdb", "V2010/testV2010.accdb"])
def test_jetdump_headers_load_back_to_the_stored_names(samples, tmp_path, relative):
    """A header name holding a separator, a quote or a line break is quoted
    as a text value is, in the export and in --sql, so that a CSV reader
    gives the stored names; the other names stay bare, and --load finds the
    columns by the quoted names."""
    import csv
    import io
    jetdump = require_jetdump()
    path, new = renamed_copy(samples, tmp_path, relative, CSV_NAMES)
    export = run_tool([jetdump, path, "Table2"], timeout=120)
    rows = list(csv.reader(io.StringIO(export, newline="")))
    assert rows[0][:RENAMED + 1] == new + ["column9"]
    # Plain names are written bare, as before.
    assert export.startswith('"a,b","p""q","x\ny","r\rs",' + ",".join(new[4:]) + ",column9,")
    out = run_tool([jetdump, "--sql", path,
                    f"SELECT {', '.join(map(quoted, new[:4]))}, 1 AS plain FROM Table2 LIMIT 0"],
                   timeout=120)
    assert list(csv.reader(io.StringIO(out, newline=""))) == [new[:4] + ["plain"]]
    # The header of the export loads back into the columns it names.
    load = tmp_path / "rows.csv"
    buf = io.StringIO(newline="")
    csv.writer(buf).writerows([new[:4], ["1", "2", "3", "4"]])
    load.write_text(buf.getvalue(), newline="")
    run_tool([jetdump, "--load", path, "Table2", load], timeout=120)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute(f"SELECT {', '.join(map(quoted, new[:4]))} FROM Table2")
        assert cur.fetchall() == [("1", "2", "3", "4")]
