"""A damaged file whose unique index holds one key for two rows.

The fixture is made from indexCursorTest's table "test", in a Jet4 and an
Access 2010 file (a Long Integer "id" alone in an index that is not unique,
and a text "value"): rows are added, some of them with a key another row
has, and then the index's flags byte in the table definition is patched to
say "unique". Rows and entries agree, so only the uniqueness the index
claims is false.

Every statement that finds rows by the key through that index must find
what a scan of the table finds (the same condition on `+id`, which no index
serves): a lookup of one key must not stop at its first entry, whether it
reads the rows or the keys alone, is repeated with other values, sits in an
IN list or a join, or writes the rows (UPDATE and DELETE). `jetdump
--check-indexes` must report the duplicate key.
"""
import pathlib
import re
import shutil
import struct
import subprocess

import pytest

import access
from conftest import TableDefinition, require_jetdump, sample_copy

FILES = ["V2000/indexCursorTestV2000.mdb", "V2010/indexCursorTestV2010.accdb"]
# The keys that two rows share, and the row count of the larger file in
# which every key is shared (its entries fill several leaf pages, so that
# some pairs lie across a page boundary).
SHARED = [1, 5, 40]
EVERY_KEY_ROWS = 3000


def damaged_copy(samples, rel, folder, rows, name):
    """A copy of rel whose table "test" holds rows (id, value) and whose
    index on id claims to be unique."""
    if not (samples / rel).is_file():
        pytest.skip(f"{rel} not found")
    path = sample_copy(samples, rel, folder, name + pathlib.Path(rel).suffix)
    with access.connect(Database=str(path)) as con:
        con.cursor().executemany("INSERT INTO test (id, value) VALUES (?, ?)", rows)
        con.commit()
    tdef = TableDefinition(path, "test")
    assert tdef.real_count == 1
    flags = tdef.real_at + 46
    assert tdef.data[flags] & 1 == 0
    tdef.data[flags] |= 1
    tdef.write()
    return path


@pytest.fixture(params=FILES)
def damaged(samples, tmp_path, request):
    rows = [(k, f"r{k}") for k in range(1, 41)] + [(k, f"dup{k}") for k in SHARED]
    return damaged_copy(samples, request.param, tmp_path, rows, "damaged")


def scan_of(sql):
    # The same statement with the key's conditions left to a scan: "+" makes
    # each side of them an expression, which no index serves.
    sql = re.sub(r"\b((?:\w+\.)?id) (=|IN) ", r"+\1 \2 ", sql)
    return re.sub(r"= (\w+\.id)\b", r"= +\1", sql)


def rows_of(cur, sql, params=()):
    return sorted(cur.execute(sql, params).fetchall())


READS = [
    "SELECT value FROM test WHERE id = 5",
    "SELECT id FROM test WHERE id = 5",
    "SELECT id, value FROM test WHERE id = 1",
    "SELECT value FROM test WHERE id = 40",
    "SELECT count(*) FROM test WHERE id = 5",
    "SELECT max(value), min(value) FROM test WHERE id = 5",
    "SELECT DISTINCT value FROM test WHERE id = 5",
    "SELECT value FROM test WHERE id = 5 ORDER BY id DESC",
    "SELECT value FROM test WHERE id = 5 AND value <> 'zz'",
    "SELECT value FROM test WHERE id = 5 LIMIT 1 OFFSET 1",
    "SELECT value FROM test WHERE id IN (5, 7, 40)",
    "SELECT id FROM test WHERE id IN (1, 5)",
    "SELECT b.value FROM test a JOIN test b ON b.id = a.id WHERE a.value LIKE 'dup%'",
    "SELECT a.value, b.value FROM test a JOIN test b ON b.id = a.id WHERE a.id = 5",
    # The shared key is looked up after rows were given.
    "SELECT a.value, b.value FROM test a JOIN test b ON b.id = a.id WHERE a.value BETWEEN 'r2' AND 'r6'",
]


def test_the_damage_is_as_meant(damaged):
    with access.connect(Database=str(damaged), ReadOnly=True) as con:
        cur = con.cursor()
        assert rows_of(cur, "SELECT value FROM test WHERE +id = 5") == [("dup5",), ("r5",)]
    # The engine takes the index as unique: it refuses a new row of a key.
    with access.connect(Database=str(damaged)) as con:
        with pytest.raises(access.Error, match="uniqueness constraint"):
            con.cursor().execute("INSERT INTO test (id, value) VALUES (7, 'again')")


@pytest.mark.parametrize("sql", READS)
def test_reads_by_the_key_find_what_a_scan_finds(damaged, sql):
    with access.connect(Database=str(damaged), ReadOnly=True) as con:
        cur = con.cursor()
        want = rows_of(cur, scan_of(sql))
        assert rows_of(cur, sql) == want
        # Again on the same cursor: a repeated plan takes its road at once.
        assert rows_of(cur, sql) == want


def test_a_lookup_repeated_with_other_values_finds_every_row_of_each(damaged):
    with access.connect(Database=str(damaged), ReadOnly=True) as con:
        cur = con.cursor()
        for key in [2, 5, 3, 1, 40, 41, 5] * 2:
            got = rows_of(cur, "SELECT value FROM test WHERE id = :k", {"k": key})
            assert got == rows_of(cur, "SELECT value FROM test WHERE +id = :k", {"k": key}), key
            keys = rows_of(cur, "SELECT id FROM test WHERE id = :k", {"k": key})
            assert keys == [(key,)] * len(got), key


WRITES = [
    "UPDATE test SET value = value || '!' WHERE id = 5",
    "UPDATE test SET value = 'one' WHERE id = 40",
    "DELETE FROM test WHERE id = 5",
    "DELETE FROM test WHERE id = 1",
    "DELETE FROM test WHERE id IN (5, 40)",
    # The first row of the key fails the other condition, the second passes.
    "DELETE FROM test WHERE id = 5 AND value = 'dup5'",
    "UPDATE test SET value = 'x' WHERE id = 5 AND value = 'dup5'",
    # Lookups of the key between rows written by the same statement.
    "INSERT INTO test (id, value) SELECT a.id * 1000 + length(b.value), b.value "
    "FROM test a JOIN test b ON b.id = a.id WHERE a.value LIKE 'dup%'",
    "INSERT INTO test (id, value) SELECT a.id * 1000 + length(b.value), b.value "
    "FROM test a JOIN test b ON b.id = a.id WHERE a.value BETWEEN 'r2' AND 'r6'",
    # A subquery reading the written table: a join the engine could leave out
    # on a promise of one row would count the key's rows once.
    "UPDATE test SET value = (SELECT count(*) FROM (SELECT a.value FROM test a "
    "LEFT JOIN test b ON b.id = a.id WHERE +a.id = 5 LIMIT 100)) WHERE +id = 7",
    "DELETE FROM test WHERE +id = 8 AND (SELECT count(*) FROM (SELECT a.value "
    "FROM test a LEFT JOIN test b ON b.id = a.id WHERE +a.id = 40 LIMIT 100)) = 4",
]


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("sql", WRITES)
def test_writes_by_the_key_touch_what_a_scan_touches(tmp_path, damaged, sql, autocommit):
    scanned = tmp_path / ("scanned" + damaged.suffix)
    shutil.copyfile(damaged, scanned)
    results = []
    for path, statement in ((damaged, sql), (scanned, scan_of(sql))):
        with access.connect(Database=str(path), Autocommit=autocommit) as con:
            cur = con.cursor()
            # Inside a transaction, after a write of its own.
            if not autocommit:
                cur.execute("UPDATE test SET value = 'before' WHERE +id = 2")
            cur.execute(statement)
            count = cur.rowcount
            con.commit()
        with access.connect(Database=str(path), ReadOnly=True) as con:
            results.append((count, rows_of(con.cursor(), "SELECT id, value FROM test")))
    assert results[0] == results[1]


@pytest.mark.parametrize("autocommit", [True, False])
def test_writes_by_the_key_in_executemany_touch_every_row_of_each_key(damaged, autocommit):
    with access.connect(Database=str(damaged), Autocommit=autocommit) as con:
        cur = con.cursor()
        cur.executemany("DELETE FROM test WHERE id = ?", [(5,), (2,), (1,)])
        cur.executemany("UPDATE test SET value = 'set' WHERE id = ?", [(3,), (40,)])
        con.commit()
        assert rows_of(cur, "SELECT id, value FROM test WHERE +id <= 5 OR +id = 40") == [
            (3, "set"), (4, "r4"), (40, "set"), (40, "set")]


@pytest.mark.parametrize("rel", FILES)
def test_every_shared_key_is_found_across_leaf_pages(samples, tmp_path, rel):
    keys = range(1, EVERY_KEY_ROWS // 2 + 1)
    rows = [(k, f"a{k}") for k in keys] + [(k, f"b{k}") for k in keys]
    path = damaged_copy(samples, rel, tmp_path, rows, "every")
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        for k in keys:
            got = cur.execute("SELECT value FROM test WHERE id = :k", {"k": k}).fetchall()
            assert sorted(got) == [(f"a{k}",), (f"b{k}",)], k


def test_check_indexes_reports_the_duplicate_key(damaged):
    jetdump = require_jetdump()
    r = subprocess.run([str(jetdump), "--check-indexes", str(damaged)], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 1, r.stdout
    dups = [line for line in r.stdout.splitlines() if "duplicate key" in line]
    # One line per row that repeats the key of the entry before it.
    assert len(dups) == len(SHARED), r.stdout
    assert all(line.startswith("test/") for line in dups), dups
    assert "7F80000005" in "\n".join(dups).upper(), dups


@pytest.mark.parametrize("rel", FILES)
def test_check_indexes_passes_a_unique_index_whose_keys_differ(samples, tmp_path, rel):
    jetdump = require_jetdump()
    path = damaged_copy(samples, rel, tmp_path, [(k, f"r{k}") for k in range(1, 41)] +
                        [(None, "none 1"), (None, "none 2")], "whole")
    r = subprocess.run([str(jetdump), "--check-indexes", str(path)], capture_output=True,
                       text=True, timeout=300)
    # Rows without a key share the key of NULL, which a unique index allows.
    assert r.returncode == 0, r.stdout


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("sql, keys", [
    # The shared key comes after a parameter set that wrote a row.
    ("DELETE FROM test WHERE id = ?", [(2,), (5,), (1,)]),
    ("UPDATE test SET value = 'set' WHERE id = ?", [(3,), (40,)]),
    # The first parameter set finds no row: nothing is written before it.
    ("DELETE FROM test WHERE id = ?", [(99,), (5,)]),
    # A key that is set twice: the second set finds its rows again.
    ("UPDATE test SET value = value || '!' WHERE id = ?", [(5,), (2,), (5,)]),
])
def test_executemany_touches_every_row_of_a_shared_key_after_a_written_one(tmp_path, damaged, sql,
                                                                           keys, autocommit):
    scanned = tmp_path / ("scanned" + damaged.suffix)
    shutil.copyfile(damaged, scanned)
    results = []
    for path, statement in ((damaged, sql), (scanned, scan_of(sql))):
        with access.connect(Database=str(path), Autocommit=autocommit) as con:
            cur = con.cursor()
            cur.executemany(statement, keys)
            count = cur.rowcount
            con.commit()
            results.append((count, rows_of(cur, "SELECT id, value FROM test")))
    assert results[0] == results[1]


@pytest.mark.parametrize("autocommit", [True, False])
def test_a_failing_executemany_restarted_on_a_shared_key_undoes_all_of_its_rows(damaged,
                                                                                autocommit):
    with access.connect(Database=str(damaged), Autocommit=autocommit) as con:
        cur = con.cursor()
        before = rows_of(cur, "SELECT id, value FROM test")
        with pytest.raises(access.Error, match="wrong length"):
            cur.executemany("UPDATE test SET value = ? WHERE id = ?",
                            [("a", 2), ("b", 5), ("c" * 300, 3)])
        con.commit()
        assert rows_of(cur, "SELECT id, value FROM test") == before


@pytest.mark.parametrize("sql", [
    # The right side's columns are not read: a join promised one row per
    # left row would be left out.
    "SELECT a.value FROM test a LEFT JOIN test b ON b.id = a.id",
    "SELECT a.value FROM test a LEFT JOIN test b ON b.id = a.id WHERE a.id = 5",
    "SELECT count(*) FROM test a LEFT JOIN test b ON b.id = a.id",
])
def test_a_left_join_on_a_shared_key_repeats_the_left_row_per_match(damaged, sql):
    # A fresh connection: its tables have met no shared key yet.
    with access.connect(Database=str(damaged), ReadOnly=True) as con:
        got = rows_of(con.cursor(), sql)
    with access.connect(Database=str(damaged), ReadOnly=True) as con:
        assert got == rows_of(con.cursor(), scan_of(sql))


@pytest.mark.parametrize("sql, one_pass", [
    # An UPDATE by one key of a unique index writes the row as it finds it,
    # its table named with its schema or not.
    ("UPDATE OR IGNORE main.test SET value = 'x' WHERE id = ?", True),
    # A reading statement is promised no single row.
    ("SELECT a.value FROM test a LEFT JOIN test b ON b.id = a.id", False),
])
def test_a_unique_key_is_promised_one_row_only_by_its_tables_update(samples, tmp_path, sql,
                                                                    one_pass):
    path = damaged_copy(samples, FILES[0], tmp_path, [(k, f"r{k}") for k in range(1, 41)], "sound")
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        plan = cur.execute("EXPLAIN " + sql, (5,) if "?" in sql else ()).fetchall()
        ops = {row[1] for row in plan}
        if sql.startswith("UPDATE"):
            # A plan of several rows collects them first.
            assert ("OpenEphemeral" not in ops) == one_pass, ops
        else:
            # The engine reads the right side of the join.
            assert sum(row[1] == "VFilter" for row in plan) == 2, plan


def leaf_pages(data, tdef_page):
    """The leaf pages of the indexes of the table whose definition is on
    tdef_page, each with its page number."""
    return [n for n in range(len(data) // 4096)
            if data[n * 4096] == 4 and struct.unpack_from("<I", data, n * 4096 + 4)[0] == tdef_page]


@pytest.mark.parametrize("target, message", [
    ("itself", "Index page chain loops at page"),
    ("past the end", "Invalid page number"),
    ("a data page", "is not an index page"),
])
def test_a_lookup_at_a_broken_leaf_chain_fails_with_the_damage(samples, tmp_path, target, message):
    # Keys that differ, enough for several leaves; the first leaf's pointer
    # to the next one is then broken. A lookup of that leaf's last key asks
    # the next leaf whether the key goes on: it fails, and writes nothing.
    rows = [(k, f"v{k}") for k in range(1, EVERY_KEY_ROWS + 1)]
    path = damaged_copy(samples, FILES[0], tmp_path, rows, "chain")
    data = bytearray(path.read_bytes())
    tdef_page = TableDefinition(path, "test").at // 4096
    first = [n for n in leaf_pages(data, tdef_page)
             if struct.unpack_from("<I", data, n * 4096 + 12)[0] == 0
             and struct.unpack_from("<I", data, n * 4096 + 16)[0] != 0]
    assert len(first) == 1
    pointer = {"itself": first[0], "past the end": len(data) // 4096 + 5,
               "a data page": next(n for n in range(1, len(data) // 4096) if data[n * 4096] == 1)}
    struct.pack_into("<I", data, first[0] * 4096 + 16, pointer[target])
    path.write_bytes(bytes(data))
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        failed = []
        for k in range(1, EVERY_KEY_ROWS + 1):
            try:
                assert cur.execute("SELECT value FROM test WHERE id = ?", (k,)).fetchall() == [
                    (f"v{k}",)]
            except access.Error as e:
                failed.append(k)
                assert message in str(e)
        assert len(failed) == 1
        with pytest.raises(access.Error, match=message):
            cur.execute("DELETE FROM test WHERE id = ?", (failed[0],))
        con.commit()
        assert rows_of(cur, "SELECT value FROM test WHERE +id = ?", (failed[0],)) == [
            (f"v{failed[0]}",)]
