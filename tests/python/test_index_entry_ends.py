"""Damaged entry-end bitmaps of index leaf pages.

A leaf page marks where each of its entries ends in a bitmap. A mark lost
merges two entries into one, a mark set inside an entry cuts it in two, a
bitmap rewritten at a wrong stride cuts every entry at a wrong place; the
entries may still read in order. A walk through such an index must not
lose or invent rows: each damaged copy either answers with exactly the rows
that mdb-export reads through the table, or fails with the module's error
for a damaged index page, naming the page and its table. jetdump
--check-indexes finds the same damage.

INDEX_ENDS_SEED overrides the seed that picks the pages and bits."""
import datetime
import os
import random
import re
import struct
import subprocess

import pytest

import access
from conftest import mdb_export, require_jetdump, sample_copy

SEED = int(os.environ.get("INDEX_ENDS_SEED", "20261214"))
ROWS = 1200


def texts(rng, i):
    # Many values of a few rows each, and a few nulls: a lookup of one
    # value, or of a short list of them, goes through the index.
    if rng.random() < 0.04:
        return None
    return rng.choice([f"k{i % 400:03d}", f"Ké{i % 90}", f"a-{i % 120}", f"ß{i % 40}", f"z {i % 60}"])


def a_date(rng):
    if rng.random() < 0.04:
        return None
    return datetime.datetime(1850, 3, 1) + datetime.timedelta(days=rng.randrange(90000),
                                                              seconds=rng.randrange(86400))


def a_long(rng):
    return None if rng.random() < 0.04 else rng.randrange(-5000, 5000)


def fill_table11(cur, rng):
    cur.executemany("INSERT INTO Table11(data) VALUES(?)", [(texts(rng, i),) for i in range(ROWS)])


def fill_table6(cur, rng):
    cur.executemany("INSERT INTO Table6(name, data) VALUES(?, ?)",
                    [(f"n{i:05d}", a_date(rng)) for i in range(ROWS)])


def fill_table12(table):
    def fill(cur, rng):
        cur.executemany(f"INSERT INTO {table}(name, data1, data2) VALUES(?, ?, ?)",
                        [(f"n{i:05d}", texts(rng, i), a_long(rng)) for i in range(ROWS)])
    return fill


def fill_users(cur, rng):
    cur.executemany("INSERT INTO users(i_user_id, c_user_login, c_user_pwd, c_user_session, c_user_name, "
                    "i_user_flags, i_user_type, i_user_merch, c_flag_, d_stamp_) "
                    "VALUES(?, ?, 'pw', ?, ?, 0, 1, 2, 'Y', ?)",
                    [(i * 7 - 3000, f"login{i}", f"s{i % 97}", texts(rng, i) or "x",
                      a_date(rng) or datetime.datetime(2001, 1, 1)) for i in range(ROWS)])


def fill_ignore_nulls2(cur, rng):
    cur.executemany("INSERT INTO TableIgnoreNulls2(row, data1, data2) VALUES(?, ?, ?)",
                    [(f"r{i:05d}", texts(rng, i), a_long(rng)) for i in range(ROWS)])


# File, table, its unique key column, how it is filled, and the walks
# through its indexes: ("order", columns, least value) reads the index on
# columns in its order from the least value of the first on; ("in", column)
# looks up every value of the column a few at a time, and the nulls. The
# indexes: a Long Integer, a Date/Time, texts, and a text with a Long
# Integer (the text descending in one), in a Jet3 file (General 97 text
# keys), a Jet4 file (General legacy) and an ACE file (General).
LONG, DATE = -10 ** 6, datetime.datetime(1000, 1, 1)
USERS = [("order", "i_user_id", LONG), ("order", "d_stamp_", DATE), ("in", "c_user_name")]
TABLES = [
    ("V1997/testIndexCodesV1997.mdb", "Table11", "id", fill_table11, [("order", "id", LONG), ("in", "data")]),
    ("V1997/testIndexCodesV1997.mdb", "Table6", "name", fill_table6, [("order", "data", DATE), ("in", "name")]),
    ("V1997/testIndexCodesV1997.mdb", "Table12", "name", fill_table12("Table12"), [("in", "data1")]),
    ("V1997/testIndexCodesV1997.mdb", "Table12_desc_asc", "name", fill_table12("Table12_desc_asc"),
     [("in", "data1")]),
    ("V2000/fixedTextTestV2000.mdb", "users", "i_user_id", fill_users, USERS),
    ("V2000/testIndexPropertiesV2000.mdb", "TableIgnoreNulls2", "row", fill_ignore_nulls2,
     [("in", "data1"), ("in", "row")]),
    ("V2010/fixedTextTestV2010.accdb", "users", "i_user_id", fill_users, USERS),
    ("V2010/testIndexPropertiesV2010.accdb", "TableIgnoreNulls2", "row", fill_ignore_nulls2,
     [("in", "data1"), ("in", "row")]),
]
TABLE_IDS = [f"{rel.split('/')[0]}-{table}" for rel, table, *_ in TABLES]

DAMAGED = re.compile(r'Database corrupted, index page \d+ of table "[^"]+" is damaged'
                     r'|Invalid entry end \d+ on index page \d+')


class Layout:
    """Where a file's index pages keep their fields (Jet3 or later)."""

    def __init__(self, data):
        jet3 = data[0x14] == 0
        self.page = 2048 if jet3 else 4096
        self.mask, self.mask_size = (22, 226) if jet3 else (27, 453)
        self.area = 248 if jet3 else 480
        self.next = 12 if jet3 else 16
        self.prev = 8 if jet3 else 12

    def ends(self, data, number):
        at = number * self.page + self.mask
        bits = data[at:at + self.mask_size]
        return [k for k in range(8 * self.mask_size) if bits[k // 8] >> (k % 8) & 1]

    def toggle(self, data, number, k):
        data[number * self.page + self.mask + k // 8] ^= 1 << (k % 8)


def leaf_chains(data, layout, owner):
    """The chains of leaf pages of the table whose definition is at page
    owner (one per index), each from its first page along the next links."""
    chains = []
    for number in range(1, len(data) // layout.page):
        at = number * layout.page
        if (data[at] == 0x04 and struct.unpack_from("<i", data, at + 4)[0] == owner
                and struct.unpack_from("<i", data, at + layout.prev)[0] == 0):
            chain = [number]
            while (following := struct.unpack_from("<i", data, chain[-1] * layout.page + layout.next)[0]) > 0:
                chain.append(following)
            chains.append(chain)
    return chains


def damages(data, layout, chains, rng):
    """Seeded damages of the leaves' bitmaps, a few in each index: a mark
    cleared (two entries merged; the last entry's mark among them), a bit set
    inside an entry or past the last one, and the bitmap of a page whose
    entries have one length rewritten at another stride. Each is a name and
    the list of (page, bit) to toggle."""
    out = []
    for chain in chains:
        for _ in range(10):
            number = rng.choice(chain)
            ends = layout.ends(data, number)
            if not ends:
                continue
            kind = rng.choice(["merge", "merge", "last", "cut", "cut", "past", "stride"])
            starts = [0] + ends[:-1]
            lengths = {e - s for s, e in zip(starts, ends)}
            if kind == "merge" and len(ends) > 1:
                flips = [rng.choice(ends[:-1])]
            elif kind == "last":
                flips = [ends[-1]]
            elif kind == "cut":
                s, e = rng.choice([(s, e) for s, e in zip(starts, ends) if e - s > 1])
                flips = [rng.randrange(s + 1, e)]
            elif kind == "past":
                flips = [ends[-1] + rng.randrange(1, 12)]
            elif kind == "stride" and len(lengths) == 1 and len(ends) > 3:
                stride = lengths.pop() + rng.choice([-2, -1, 1, 2])
                wanted = set(range(stride, ends[-1] + 1, stride))
                flips = sorted(set(ends) ^ wanted)
            else:
                continue
            out.append((f"{kind} at page {number} bit(s) {flips[:3]}", [(number, k) for k in flips]))
    return list(dict(out).items())


def walk_statements(con, table, key, how):
    """The statements and parameters of a walk (see TABLES): a read in
    index order, or lookups of the column's values (read by a scan), six
    at a time, and of its nulls."""
    column = how[1]
    nulls = (f"SELECT {key} FROM {table} WHERE {column} IS NULL", ())
    if how[0] == "order":
        return [(f"SELECT {key} FROM {table} WHERE {column} >= ? ORDER BY {column}", (how[2],)), nulls]
    values = [r[0] for r in con.cursor().execute(
        f"SELECT DISTINCT +{column} FROM {table} WHERE +{column} IS NOT NULL").fetchall()]
    chunks = [values[i:i + 6] for i in range(0, len(values), 6)]
    return [(f"SELECT {key} FROM {table} WHERE {column} IN ({', '.join('?' * len(c))})", tuple(c))
            for c in chunks] + [nulls]


def walk(path, statements):
    """The key column of every row the statements give (sorted), or the
    error's text."""
    con = access.connect(f"Database={path};ReadOnly=True")
    try:
        cur = con.cursor()
        rows = []
        for sql, args in statements:
            rows += [str(r[0]) for r in cur.execute(sql, args).fetchall()]
        return sorted(rows)
    except access.Error as e:
        return str(e)
    finally:
        con.close()


@pytest.fixture(scope="module")
def filled(samples, tmp_path_factory):
    """Each table's file filled once: its bytes, the TDEF page of the table,
    and the key column of every row as mdb-export reads it."""
    folder = tmp_path_factory.mktemp("ends")
    out = {}
    for (rel, table, key, fill, _), tag in zip(TABLES, TABLE_IDS):
        path = sample_copy(samples, rel, folder, f"{tag}-{rel.split('/')[1]}")
        con = access.connect(Database=str(path))
        cur = con.cursor()
        cur.execute(f"DELETE FROM {table}")
        fill(cur, random.Random(f"{SEED}:{tag}"))
        con.commit()
        owner = cur.execute("SELECT Id FROM MSysObjects WHERE Name = ?", (table,)).fetchone()[0] & 0xFFFFFF
        con.close()
        rows = mdb_export(str(path), table, by_name=True)
        out[tag] = (path.read_bytes(), owner, sorted(str(r[key]) for r in rows))
    return out


@pytest.mark.parametrize("tag", TABLE_IDS)
def test_damaged_leaf_bitmaps_lose_no_row_silently(filled, tmp_path, tag):
    """Every damaged copy answers each walk with exactly mdb-export's rows
    or fails it with the damaged-index error; the undamaged copy answers
    every walk with every row."""
    rel, table, key, _, walks = TABLES[TABLE_IDS.index(tag)]
    data, owner, want = filled[tag]
    path = tmp_path / f"{tag}.{rel.rsplit('.', 1)[1]}"
    path.write_bytes(data)
    with access.connect(f"Database={path};ReadOnly=True") as con:
        statements = [walk_statements(con, table, key, how) for how in walks]
    for how, s in zip(walks, statements):
        assert walk(path, s) == want, how

    layout = Layout(data)
    chains = leaf_chains(data, layout, owner)
    assert len(chains) >= len(walks) and max(map(len, chains)) > 2, chains
    # Each walk hands its conditions to the table's index planner.
    with access.connect(f"Database={path};ReadOnly=True") as con:
        for sql, args in (s[0] for s in statements):
            plan = str(con.cursor().execute("EXPLAIN QUERY PLAN " + sql, args).fetchall())
            assert "VIRTUAL TABLE INDEX 0:" not in plan, (sql, plan)

    silent, jetdump_missed = [], []
    jd = require_jetdump()
    for what, flips in damages(data, layout, chains, random.Random(f"{SEED}:{tag}:damage")):
        damaged = bytearray(data)
        for number, k in flips:
            layout.toggle(damaged, number, k)
        path.write_bytes(bytes(damaged))
        for how, s in zip(walks, statements):
            got = walk(path, s)
            if isinstance(got, str):
                if not DAMAGED.search(got):
                    silent.append(f"{what}, walk {how}: raised {got}")
            elif got != want:
                silent.append(f"{what}, walk {how}: {len(got)} rows, not {len(want)}; lost "
                              f"{sorted(set(want) - set(got))[:5]}, invented {sorted(set(got) - set(want))[:5]}")
        check = subprocess.run([str(jd), "--check-indexes", str(path)], capture_output=True, timeout=120)
        if check.returncode == 0:
            jetdump_missed.append(what)
    assert not silent, "\n".join(silent)
    assert not jetdump_missed, jetdump_missed


@pytest.mark.parametrize("tag", ["V1997-Table11", "V2000-users", "V2010-users"])
def test_neighbouring_leaves_out_of_order_are_named_damaged(filled, tmp_path, tag):
    """Two leaves of a Long Integer index that link to each other, each in
    order, whose entries are out of order from one to the other (the second
    begins with the first one's first entry): a walk fails with the
    damaged-index error naming the second leaf, not with a loop of pages
    (they form none)."""
    rel, table, key, _, walks = TABLES[TABLE_IDS.index(tag)]
    data, owner, want = filled[tag]
    layout = Layout(data)
    prefix_at = 20 if layout.page == 2048 else 24

    def of_the_key(number):
        # A leaf of the key column's index without a prefix: each entry
        # 7F, the Long Integer (big-endian, sign bit flipped), the row.
        ends = layout.ends(data, number)
        at = number * layout.page + layout.area
        entries = [data[at + s:at + e] for s, e in zip([0] + ends, ends)]
        return (data[number * layout.page + prefix_at] == 0 and entries and
                all(len(e) == 9 and e[0] == 0x7F and
                    str(int.from_bytes(bytes([e[1] ^ 0x80]) + e[2:5], "big", signed=True)) in want
                    for e in entries))

    first, second = next((a, b) for c in leaf_chains(data, layout, owner) for a, b in zip(c, c[1:])
                         if of_the_key(a) and of_the_key(b))
    damaged = bytearray(data)
    at, to = first * layout.page + layout.area, second * layout.page + layout.area
    damaged[to:to + 9] = data[at:at + 9]
    path = tmp_path / f"{tag}.{rel.rsplit('.', 1)[1]}"
    path.write_bytes(bytes(damaged))
    with access.connect(f"Database={path};ReadOnly=True") as con:
        with pytest.raises(access.Error) as caught:
            con.cursor().execute(walk_statements(con, table, key, walks[0])[0][0], (LONG,)).fetchall()
    assert (f'Database corrupted, index page {second} of table "{table}" is damaged: '
            "Unexpected order in index entries") in str(caught.value)


@pytest.mark.parametrize("tag", ["V2000-users", "V2010-users"])
def test_prefixed_leaf_out_of_order_is_named_damaged(filled, tmp_path, tag):
    """A leaf whose entries share a prefix and are of one length, with two
    neighbouring entries past the prefix swapped or one copied over the
    next (near the page's start, in its middle and at its end): the walk
    that reads the leaf fails with the damaged-index error naming it."""
    rel, table, key, _, walks = TABLES[TABLE_IDS.index(tag)]
    data, owner, want = filled[tag]
    layout = Layout(data)
    path = tmp_path / f"{tag}.{rel.rsplit('.', 1)[1]}"
    path.write_bytes(data)
    with access.connect(f"Database={path};ReadOnly=True") as con:
        statements = [walk_statements(con, table, key, how) for how in walks]

    def stored(number):
        # The entries as stored (the first whole, the others past the
        # prefix), when the page has a prefix and they are all of one length.
        at = number * layout.page
        prefix = data[at + 24]
        ends = layout.ends(data, number)
        starts = [0] + ends[:-1]
        lengths = [e - s for s, e in zip(starts, ends)]
        if prefix == 0 or len(ends) < 8 or set(lengths[1:]) != {lengths[0] - prefix}:
            return None
        return [(at + layout.area + s, e - s) for s, e in zip(starts, ends)]

    number, entries = next((n, s) for c in leaf_chains(data, layout, owner) for n in c if (s := stored(n)))
    message = (f'Database corrupted, index page {number} of table "{table}" is damaged: '
               "Unexpected order in index entries")
    for position in (1, len(entries) // 2, len(entries) - 2):
        (a, la), (b, lb) = entries[position], entries[position + 1]
        for kind in ("swap", "copy"):
            damaged = bytearray(data)
            if kind == "swap":
                damaged[a:a + la], damaged[b:b + lb] = data[b:b + lb], data[a:a + la]
            else:
                damaged[b:b + lb] = data[a:a + la]
            path.write_bytes(bytes(damaged))
            answers = [walk(path, s) for s in statements]
            assert any(isinstance(got, str) and message in got for got in answers), (position, kind, answers)
