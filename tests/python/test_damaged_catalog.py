"""A damaged catalog or table definition is refused with the engine's error:
the file never opens with a table silently missing, nor with system tables
read as user tables.

Each case changes a copy of a real sample the way one damaged field would:
a catalog row's parent or id, or a fixed column's offset in a table
definition (so that two fixed columns share bytes). mdbtools still lists
every table of these copies: the rows are there, the catalog contradicts
itself."""
import struct

import pytest

import access
from conftest import sample_copy

PAGE = 4096
CATALOG_PAGE = 2
CATALOG_ROOT = 0x0F000000


def columns_of(data, page):
    """{column name: (file offset of its descriptor, fixed offset)} of the
    table definition at page (one page, the layout of Jet4 and later)."""
    t = page * PAGE
    count = struct.unpack_from("<H", data, t + 45)[0]
    real_indexes = struct.unpack_from("<I", data, t + 51)[0]
    first = t + 63 + 12 * real_indexes
    at = first + 25 * count
    found = {}
    for i in range(count):
        size = struct.unpack_from("<H", data, at)[0]
        name = bytes(data[at + 2:at + 2 + size]).decode("utf-16-le")
        at += 2 + size
        desc = first + 25 * i
        found[name] = (desc, struct.unpack_from("<H", data, desc + 21)[0])
    return found


def catalog_row(data, name):
    """File offset of the catalog row (its fixed area) that names name."""
    at = data.find(name.encode("utf-16-le"))
    page = at // PAGE
    count = struct.unpack_from("<H", data, page * PAGE + 12)[0]
    starts = [struct.unpack_from("<H", data, page * PAGE + 14 + 2 * i)[0] & 0x1FFF
              for i in range(count)]
    return page * PAGE + max(s for s in starts if page * PAGE + s <= at) + 2


def catalog_ids(path):
    with access.connect(Database=str(path), ReadOnly=True) as con:
        return dict(con.cursor().execute("SELECT Name, Id FROM MSysObjects").fetchall())


def flip_catalog_field(column, row_name):
    def damage(data, ids):
        cols = columns_of(data, CATALOG_PAGE)
        at = catalog_row(data, row_name) + cols[column][1]
        assert column != "Id" or struct.unpack_from("<i", data, at)[0] == ids[row_name]
        data[at] ^= 0x01
    return damage


def overlap_fixed_column(table, column, onto):
    """column's fixed offset moved into the bytes of the column onto."""
    def damage(data, ids):
        cols = columns_of(data, CATALOG_PAGE if table == "MSysObjects" else ids[table])
        struct.pack_into("<H", data, cols[column][0] + 21, cols[onto][1] + 2)
    return damage


def number_past_the_null_mask(column):
    """The catalog column's number made one the row's null mask has no bit for."""
    def damage(data, ids):
        struct.pack_into("<h", data, columns_of(data, CATALOG_PAGE)[column][0] + 5, -19158)
    return damage


@pytest.mark.parametrize("relative, damage, message", [
    # A table row whose parent is no container of the catalog.
    ("V2000/testV2000.mdb", flip_catalog_field("ParentId", "Table2"),
     r'Database corrupted, table "Table2" of the system catalog has parent id \d+, which is no container'),
    # The "Tables" container under another id: its tables' parent is gone.
    ("V2000/testV2000.mdb", flip_catalog_field("Id", "Tables"),
     r'Database corrupted, table "\w+" of the system catalog has parent id \d+, which is no container'),
    # Flags read from the bytes of Id: user tables would read as system ones.
    ("V2007/testV2007.accdb", overlap_fixed_column("MSysObjects", "Flags", "Id"),
     'Table definition of "MSysObjects" is corrupt'),
    # Flags read as null: every system table would read as a user table.
    ("V2003/delColTestV2003.mdb", number_past_the_null_mask("Flags"),
     'Table definition of "MSysObjects" is corrupt'),
    # A user table whose Double column F shares bytes with E.
    ("V2000/testV2000.mdb", overlap_fixed_column("Table1", "F", "E"),
     'Table definition of "Table1" is corrupt'),
])
def test_a_damaged_catalog_is_refused_not_read_with_tables_missing(samples, tmp_path, relative,
                                                                   damage, message):
    path = damaged_copy(samples, tmp_path, relative, damage)
    with pytest.raises(access.Error, match=message):
        access.connect(Database=str(path), ReadOnly=True)


@pytest.mark.parametrize("relative", ["V1997/testV1997.mdb", "V2000/testV2000.mdb",
                                      "V2007/testV2007.accdb", "V2010/testV2010.accdb"])
def test_every_table_of_an_undamaged_sample_is_listed(samples, tmp_path, relative):
    path = sample_copy(samples, relative, tmp_path)
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        rows = cur.execute("SELECT Name, Flags FROM MSysObjects WHERE Type = 1 AND ParentId = "
                           "(SELECT Id FROM MSysObjects WHERE Name = 'Tables' AND ParentId = ?)",
                           (CATALOG_ROOT,)).fetchall()
        user = sorted(n for n, f in rows if f & 0x80000002 == 0)
        assert user
        engine = sorted(n for (n,) in cur.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'MSysObjects'"))
        assert engine == user


def damaged_copy(samples, tmp_path, relative, damage):
    """A copy of the sample relative, changed by damage(data, catalog ids)."""
    path = sample_copy(samples, relative, tmp_path)
    ids = catalog_ids(path)
    data = bytearray(path.read_bytes())
    damage(data, ids)
    path.write_bytes(bytes(data))
    return path


def catalog_name_at(data, name, page_size, encoding):
    """File offset of name's bytes in a data page of the catalog (the first
    such page holding them)."""
    needle = name.encode(encoding)
    at = data.find(needle)
    while at >= 0:
        page = at // page_size * page_size
        if data[page] == 1 and struct.unpack_from("<I", data, page + 4)[0] == CATALOG_PAGE:
            return at
        at = data.find(needle, at + 1)
    raise AssertionError(f"{name} is in no catalog page")


def nul_in_catalog_name(name, at_char, page_size, encoding):
    """A catalog name's character at_char made a NUL: "Table2" becomes
    "Table\\x00" for at_char 5."""
    def damage(data, ids):
        width = len("x".encode(encoding))
        at = catalog_name_at(data, name, page_size, encoding) + at_char * width
        data[at:at + width] = bytes(width)
    return damage


def catalog_name_null(name):
    """The catalog row of name with its Name column marked null in the row's
    null mask (Jet4 and later)."""
    def damage(data, ids):
        at = catalog_name_at(data, name, PAGE, "utf-16-le")
        page = at // PAGE * PAGE
        count = struct.unpack_from("<H", data, page + 12)[0]
        starts = sorted(struct.unpack_from("<H", data, page + 14 + 2 * i)[0] & 0x1FFF
                        for i in range(count))
        start = max(s for s in starts if page + s <= at)
        end = min([s for s in starts if s > start] + [PAGE])
        columns = struct.unpack_from("<H", data, page + start)[0]
        number = struct.unpack_from("<h", data, columns_of(data, CATALOG_PAGE)["Name"][0] + 5)[0]
        mask = page + end - (columns + 7) // 8
        assert data[mask + number // 8] & (1 << number % 8)
        data[mask + number // 8] &= ~(1 << number % 8) & 0xFF
    return damage


# A table's catalog name no object can have: no statement can name a table
# whose name holds a NUL (an SQL text ends there) or is empty, so the file
# would open with the table listed under a name nothing reaches, its own
# name gone.
@pytest.mark.parametrize("relative, damage, message", [
    ("V2000/testV2000.mdb", nul_in_catalog_name("Table2", 5, PAGE, "utf-16-le"),
     r'Database corrupted, table "Table\\x00" \(id \d+\) of the system catalog has no valid name'),
    ("V2010/testV2010.accdb", nul_in_catalog_name("Table4", 2, PAGE, "utf-16-le"),
     r'Database corrupted, table "Ta\\x00le4" \(id \d+\) of the system catalog has no valid name'),
    # Jet3: names are 8-bit text, and the catalog is searched by scanning.
    ("V1997/testV1997.mdb", nul_in_catalog_name("Table3", 0, 2048, "latin-1"),
     r'Database corrupted, table "\\x00able3" \(id \d+\) of the system catalog has no valid name'),
    ("V2010/testV2010.accdb", catalog_name_null("Table3"),
     r'Database corrupted, table "" \(id \d+\) of the system catalog has no valid name'),
])
def test_a_table_named_with_a_nul_or_nothing_is_a_damaged_catalog(samples, tmp_path, relative,
                                                                  damage, message):
    path = damaged_copy(samples, tmp_path, relative, damage)
    with pytest.raises(access.OperationalError, match=message):
        access.connect(Database=str(path), ReadOnly=True)


# A column name in a table definition that holds a NUL: the engine's
# declaration of the table ends at a NUL, so the table would be listed and
# every statement on it fail on a half-built declaration ("unrecognized
# token") instead of saying the definition is damaged.
@pytest.mark.parametrize("relative, name_bytes, damaged_bytes", [
    # Jet3: a length byte and the name in the code page; Jet4: a 2-byte
    # length and UTF-16. Columns "A" and "B" of Table1.
    ("V1997/testV1997.mdb", b"\x01A\x01B", b"\x01\x00\x01B"),
    ("V2000/testV2000.mdb", b"\x02\x00A\x00\x02\x00B\x00", b"\x02\x00\x00\x00\x02\x00B\x00"),
])
def test_a_column_named_with_a_nul_or_nothing_is_a_damaged_definition(samples, tmp_path, relative,
                                                                      name_bytes, damaged_bytes):
    path = sample_copy(samples, relative, tmp_path)
    data = path.read_bytes()
    assert data.count(name_bytes) == 1
    path.write_bytes(data.replace(name_bytes, damaged_bytes, 1))
    with pytest.raises(access.OperationalError, match='Table definition of "Table1" is corrupt'):
        with access.connect(Database=str(path), ReadOnly=True) as con:
            con.cursor().execute('SELECT * FROM "Table1"').fetchall()
