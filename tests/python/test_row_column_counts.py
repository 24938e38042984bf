"""A Jet4 row may give a column count below the number of a column it
holds: the table's columns keep their numbers when others are deleted, and
a row can count fewer columns than the highest number among them. The null
mask still holds a bit for every column number its bytes cover, and the
row's own offsets give the variable columns; such a row reads what it
holds (as mdb-export reads it), and an update of another column keeps it.
"""
import struct

import pytest

import access
from conftest import mdb_export, sample_copy

FILES = ["V2000/delColTestV2000.mdb", "V2003/delColTestV2003.mdb"]
PAGE = 4096


def lower_column_count(path, marker, count):
    """Give the row holding the bytes marker the column count count (its
    null mask keeps its length); returns the count the row had."""
    data = bytearray(path.read_bytes())
    at = data.find(marker)
    assert at > 0 and data.find(marker, at + 1) < 0
    page = at // PAGE * PAGE
    assert data[page] == 1
    rows = struct.unpack_from("<H", data, page + 12)[0]
    end = PAGE
    for r in range(rows):
        start = struct.unpack_from("<H", data, page + 14 + 2 * r)[0] & 0x1FFF
        if page + start <= at < page + end:
            had = struct.unpack_from("<H", data, page + start)[0]
            assert (had + 7) // 8 == (count + 7) // 8
            struct.pack_into("<H", data, page + start, count)
            path.write_bytes(bytes(data))
            return had
        end = start
    raise AssertionError("no row holds the marker")


@pytest.mark.parametrize("rel", FILES)
def test_a_column_numbered_past_the_rows_count_reads_what_the_row_holds(samples, tmp_path, rel):
    path = sample_copy(samples, rel, tmp_path)
    # data2, the last column, is number 5 (columns 1 and 4 were deleted);
    # the first row now counts 5 columns.
    assert lower_column_count(path, b"\xff\xfefoo2", 5) == 6
    assert mdb_export(str(path), "Table1") == [["0", "2", "foo", "foo2"], ["3", "5", "bar", "bar2"]]
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        assert cur.execute("SELECT id, id2, data, data2 FROM Table1 ORDER BY id").fetchall() == [
            (0, 2, "foo", "foo2"), (3, 5, "bar", "bar2")]
        assert cur.execute("SELECT id FROM Table1 WHERE data2 = 'foo2'").fetchall() == [(0,)]
        # An update of another column writes the row again, data2 with it.
        cur.execute("UPDATE Table1 SET data = 'fox' WHERE id = 0")
        con.commit()
    assert mdb_export(str(path), "Table1") == [["0", "2", "fox", "foo2"], ["3", "5", "bar", "bar2"]]
