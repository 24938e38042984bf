"""A row counts the columns its table had when it was written; a column
added later has no data in it, whatever bits the row's null mask leaves set
past that count (Access leaves such padding bits set). Such a column reads
NULL, an update of another column keeps it so, and a value given to it
leaves the row's other columns as they were.
"""
import struct

import pytest

import access
from conftest import TableDefinition, mdb_export, sample_copy

FILES = ["V2000/delColTestV2000.mdb", "V2003/delColTestV2003.mdb"]
PAGE = 4096

def add_column(path, like, fixed_offset=None, var_index=None):
    """Append to Table1's definition a column "nc" numbered 6, a copy of
    the column like's descriptor at the given fixed offset or variable
    column index: a column added after the table's rows were written."""
    t = TableDefinition(path, "Table1")
    d, at = t.data, t.at
    count = struct.unpack_from("<H", d, at + 45)[0]
    desc = bytearray(d[t.columns[like]:t.columns[like] + 25])
    struct.pack_into("<H", desc, 5, 6)
    struct.pack_into("<H", desc, 9, 6)
    if fixed_offset is not None:
        struct.pack_into("<H", desc, 21, fixed_offset)
    if var_index is not None:
        struct.pack_into("<H", desc, 7, var_index)
    name = "nc".encode("utf-16-le")
    name = struct.pack("<H", len(name)) + name
    page = bytes(d[at:at + PAGE])
    descs_end = 63 + t.real_count * 12 + count * 25
    names_end = t.real_at - at
    new = bytearray((page[:descs_end] + bytes(desc) + page[descs_end:names_end] + name +
                     page[names_end:])[:PAGE])
    struct.pack_into("<H", new, 45, count + 1)
    struct.pack_into("<H", new, 41, struct.unpack_from("<H", new, 41)[0] + 1)
    if var_index is not None:
        struct.pack_into("<H", new, 43, struct.unpack_from("<H", new, 43)[0] + 1)
    struct.pack_into("<I", new, 8, struct.unpack_from("<I", page, 8)[0] + len(desc) + len(name))
    struct.pack_into("<H", new, 2, struct.unpack_from("<H", page, 2)[0] - len(desc) - len(name))
    d[at:at + PAGE] = new
    t.write()


def set_padding_bits(path, marker):
    """Set every bit of the last mask byte of the row holding marker (the
    row counts 6 columns: bits 6 and 7 are padding, as a row's mask may
    leave them set)."""
    data = bytearray(path.read_bytes())
    at = data.find(marker)
    page = at // PAGE * PAGE
    # The marker is in the page's first row, which ends at the page's end.
    assert page + (struct.unpack_from("<H", data, page + 14)[0] & 0x1FFF) <= at
    data[page + PAGE - 1] |= 0xC0
    path.write_bytes(bytes(data))


ADDED = [
    # A Long placed just past the row's 12 bytes of fixed data: where the
    # row holds its text.
    pytest.param("id2", 12, None, 7, id="fixed-over-variable-data"),
    # A Long placed past the row's end.
    pytest.param("id2", 3000, None, 7, id="fixed-past-row-end"),
    # A text past the row's three variable columns (data2, the last, has
    # index 2).
    pytest.param("data2", None, 3, "new", id="variable-past-row-count"),
]


@pytest.mark.parametrize("rel", FILES)
@pytest.mark.parametrize("like, fixed_offset, var_index, value", ADDED)
def test_a_column_added_after_the_row_is_null_whatever_its_padding_bit(
        samples, tmp_path, rel, like, fixed_offset, var_index, value):
    path = sample_copy(samples, rel, tmp_path)
    add_column(path, like, fixed_offset, var_index)
    set_padding_bits(path, b"\xff\xfefoo2")
    query = "SELECT id, id2, data, data2, nc FROM Table1 ORDER BY id"
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        assert cur.execute(query).fetchall() == [
            (0, 2, "foo", "foo2", None), (3, 5, "bar", "bar2", None)]
        assert cur.execute("SELECT id FROM Table1 WHERE nc IS NULL ORDER BY id").fetchall() == [
            (0,), (3,)]
        # An update of another column keeps the added one null.
        cur.execute("UPDATE Table1 SET data = 'zz' WHERE id = 0")
        con.commit()
        assert cur.execute(query).fetchall() == [
            (0, 2, "zz", "foo2", None), (3, 5, "bar", "bar2", None)]
        # A value given to the added column leaves the row's others as
        # they were.
        cur.execute("UPDATE Table1 SET nc = ? WHERE id = 0", (value,))
        con.commit()
    with access.connect(Database=str(path)) as con:
        assert con.cursor().execute(query).fetchall() == [
            (0, 2, "zz", "foo2", value), (3, 5, "bar", "bar2", None)]
    # The row written again holds what was read (mdb-export reads no
    # further row of the file whose added column lies past the row's end).
    assert mdb_export(str(path), "Table1")[0] == ["0", "2", "zz", "foo2", str(value)]
