"""A table or a stored query is reached by the name the catalog holds,
whatever characters it has: quotes and brackets in a stored name are part of
the name, never quoting to be taken off. A table stored as "Tab2" is named
in a statement as \"\"\"Tab2\"\"\" (the engine's quoting), not as Tab2, and
tables stored as "T" and [T] are two tables.

The fixtures rename tables of copies of Jet3 samples, whose catalog holds
names as 8-bit text and is searched by scanning: each new name takes as
many bytes as the old one, and every place the file holds the old name
(the catalog row and the property rows that name the object) is renamed
alike. mdbtools lists the renamed tables and shows what a write put in."""
import pytest

import access
from conftest import mdb_export, require_jetdump, run_tool, sample_copy

SAMPLE = "V1997/testV1997.mdb"
# The first column of each table of the sample tells the tables apart.
FIRST_COLUMN = {"Table1": "A", "Table2": "column1", "Table3": "a", "Table4": "name"}
ROWS = {"Table1": 2, "Table2": 0, "Table3": 0, "Table4": 0}

RENAMES = {
    # Names that look quoted, beside tables of plain names.
    "beside plain": {"Table2": '"Tab2"', "Table3": "[Tab3]"},
    # One name in every quoting: four tables, no two of them the same.
    "every quoting": {"Table1": '"Tabl"', "Table2": "[Tabl]", "Table3": "'Tabl'",
                      "Table4": "`Tabl`"},
    # Quote characters inside or at one end only.
    "quote characters": {"Table1": 'Ta"le1', "Table2": "T]b[e2", "Table3": "[Tabl3",
                         "Table4": "Tab]]4"},
}


def renamed_copy(samples, tmp_path, relative, renames):
    """A copy of relative with each object renamed old -> new (same length)."""
    path = sample_copy(samples, relative, tmp_path)
    data = path.read_bytes()
    for old, new in renames.items():
        assert len(old) == len(new) and data.count(old.encode("latin-1")) >= 1
        data = data.replace(old.encode("latin-1"), new.encode("latin-1"))
    path.write_bytes(data)
    return path


def quoted(name):
    """The name as an SQL identifier: in double quotes, each one inside doubled."""
    return '"' + name.replace('"', '""') + '"'


@pytest.mark.parametrize("renames", RENAMES.values(), ids=RENAMES.keys())
def test_a_table_is_reached_under_its_stored_name(samples, tmp_path, renames):
    require_jetdump("mdb-tables", "mdb-export")
    path = renamed_copy(samples, tmp_path, SAMPLE, renames)
    names = {old: renames.get(old, old) for old in FIRST_COLUMN}
    assert sorted(run_tool(["mdb-tables", "-1", path], timeout=60).split()) == \
        sorted(names.values())
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        # The engine holds each table under its stored name.
        listed = {n for (n,) in cur.execute("SELECT name FROM pragma_table_list").fetchall()}
        assert set(names.values()) <= listed
        for old, name in names.items():
            cur.execute(f"SELECT * FROM {quoted(name)}")
            assert cur.description[0][0] == FIRST_COLUMN[old]
            assert len(cur.fetchall()) == ROWS[old]
            assert cur.execute(f"SELECT count(*) FROM {quoted(name)}").fetchone() == (ROWS[old],)
        # The names with the quote characters taken off name no table.
        for name in set(renames.values()):
            bare = name.strip("\"[]`'")
            if bare in names.values():
                continue
            with pytest.raises(access.Error, match="no such table"):
                cur.execute(f"SELECT * FROM {quoted(bare)}")
        # A write reaches the table of that name and no other.
        for old, name in names.items():
            if old != "Table1":
                cur.execute(f"INSERT INTO {quoted(name)} ({FIRST_COLUMN[old]}) VALUES (?)",
                            [f"in {old}" if old != "Table3" else 7])
        con.commit()
    for old, name in names.items():
        rows = mdb_export(str(path), name, by_name=True)
        if old == "Table1":
            assert len(rows) == 2
        else:
            expected = "7" if old == "Table3" else f"in {old}"
            assert [r[FIRST_COLUMN[old]] for r in rows] == [expected]


def test_jetdump_lists_writes_and_reads_stored_names(samples, tmp_path):
    jetdump = require_jetdump("mdb-export")
    path = renamed_copy(samples, tmp_path, SAMPLE, RENAMES["beside plain"])
    assert sorted(run_tool([jetdump, path], timeout=60).split()) == \
        sorted(["Table1", '"Tab2"', "[Tab3]", "Table4"])
    run_tool([jetdump, "--sql", path,
              f"INSERT INTO {quoted('[Tab3]')} (a, b) VALUES (3, 'three')"], timeout=60)
    out = run_tool([jetdump, "--sql", path,
                    f"SELECT t.b, count(*) FROM {quoted('[Tab3]')} AS t, Table1"], timeout=60)
    assert out.splitlines()[1:] == ['"three",2']
    assert mdb_export(str(path), "[Tab3]") == [["3", "three"]]


def test_a_stored_query_is_a_view_under_its_stored_name(samples, tmp_path):
    relative = "V1997/queryTestV1997.mdb"
    with access.connect(Database=str(sample_copy(samples, relative, tmp_path, "plain.mdb"))) as con:
        expected = con.cursor().execute("SELECT * FROM SelectQuery").fetchall()
    path = renamed_copy(samples, tmp_path, relative, {"SelectQuery": "[SelectQry]"})
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        assert cur.execute(f"SELECT * FROM {quoted('[SelectQry]')}").fetchall() == expected
        with pytest.raises(access.Error, match="no such table"):
            cur.execute("SELECT * FROM SelectQry")


@pytest.mark.parametrize("name", ["Table3", 'Tab"e3', '"Tab3"', "[Tab3]", "`Tab3`", "'Tab3'"])
def test_returning_reads_the_row_stored_in_a_table_of_any_name(samples, tmp_path, name):
    """RETURNING hands back the row as stored (the key the table made) in a
    table whose stored name holds quote characters, as in any other."""
    path = renamed_copy(samples, tmp_path, SAMPLE, {"Table3": name})
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        got = cur.execute(f"INSERT INTO {quoted(name)} (b) VALUES ('x') RETURNING a, b").fetchall()
        assert got == cur.execute(f"SELECT a, b FROM {quoted(name)} WHERE b = 'x'").fetchall()
        assert got[0][0] is not None
