"""min() and max() of key columns against Python's sqlite3 over the same rows.

A key column is not declared NOT NULL to the engine: a file may hold NULL
in a column whose index became required or primary after the row was
written (the flag is set without a check of the rows), and a NaN stored in
a Double key reads as NULL; the engine would fold IS NULL on such a column
to false and stop min() at the NULL. The answers must be the engine's own: seeded rows (NULLs in the columns
that take them, texts differing in letter case, an emptied table) go into a
copy of a sample file through the module and into an SQLite table declared
alike, and every statement of the corpus must give the same rows in both.
"""
import datetime
import os
import random
import sqlite3
import struct

import pytest

import access
from conftest import TableDefinition, sample_copy
from test_negative_zero_keys import float_key_copy

SEED = int(os.environ.get("MINMAX_SEED", "20261214"))

# (sample, table, SQLite declaration, the columns to generate rows for, the
# key column the file refuses NULL in, a column that takes NULL, its kind).
CASES = [
    ("V2000/indexTestV2000.mdb", "Table1",
     "id INTEGER PRIMARY KEY NOT NULL, otherfk1 INTEGER, otherfk2 INTEGER, data TEXT COLLATE NOCASE,"
     " otherfk3 INTEGER", "id", "otherfk1", "int"),
    ("V2010/indexTestV2010.accdb", "Table1",
     "id INTEGER PRIMARY KEY NOT NULL, otherfk1 INTEGER, otherfk2 INTEGER, data TEXT COLLATE NOCASE,"
     " otherfk3 INTEGER", "id", "otherfk1", "int"),
    # A text primary key: its index orders text as the file does, not as
    # the column's collation compares it.
    ("V2000/testIndexPropertiesV2000.mdb", "TableIgnoreNulls1",
     "row TEXT COLLATE NOCASE PRIMARY KEY NOT NULL, data TEXT COLLATE NOCASE", "row", "data", "text"),
    # A two-column index whose first column takes NULL.
    ("V2000/testIndexPropertiesV2000.mdb", "TableIgnoreNulls2",
     "row TEXT COLLATE NOCASE PRIMARY KEY NOT NULL, data1 TEXT COLLATE NOCASE, data2 INTEGER",
     "row", "data2", "int"),
]


def words(rng, count):
    """Texts unique without regard to letter case, in mixed case."""
    seen, out = set(), []
    while len(out) < count:
        w = "".join(rng.choice("abcdefgXYZ019") for _ in range(rng.randint(1, 6)))
        if w.lower() not in seen:
            seen.add(w.lower())
            out.append("".join(ch.upper() if rng.random() < 0.4 else ch for ch in w))
    return out


def seed_rows(rng, columns, key, nullable, kind, pools):
    """New rows for the table: a distinct key each, the nullable column NULL
    in about a third of them, other columns drawn small (a foreign key from
    the keys its pool holds)."""
    count = 60
    keys = (rng.sample(range(-500, 500), count) if key == "id" else words(rng, count))
    rows = []
    for k in keys:
        row = {}
        for name, typ in columns:
            if name == key:
                row[name] = k
            elif rng.random() < 0.33:
                row[name] = None
            elif name in pools:
                row[name] = rng.choice(pools[name])
            elif typ == "int":
                row[name] = rng.randint(-50, 50)
            else:
                row[name] = rng.choice(["alpha", "Beta", "gamma", "DELTA", "eps1", "0z"])
        rows.append(row)
    return rows


def corpus(t, key, nullable, rng):
    k, n = key, nullable
    probe = rng.randint(-100, 100)
    queries = []
    for c in (k, n):
        queries += [
            f"SELECT min({c}) FROM {t}",
            f"SELECT max({c}) FROM {t}",
            f"SELECT min({c}), max({c}) FROM {t}",
            f"SELECT min({c}) + 1, max({c}) || '' FROM {t}",
            f"SELECT min({c}) FROM {t} WHERE {c} IS NOT NULL",
            f"SELECT max({c}) FROM {t} WHERE {c} IS NULL",
            f"SELECT min({c}), count(*) FROM {t}",
            f"SELECT (SELECT min({c}) FROM {t}), (SELECT max({c}) FROM {t})",
            f"SELECT count(*) FROM {t} WHERE {c} = (SELECT min({c}) FROM {t})",
            f"SELECT min({c} COLLATE BINARY), max({c} COLLATE BINARY) FROM {t}",
            f"SELECT min(+{c}), max(+{c}) FROM {t}",
            f"select MIN(x.{c}) AS m FROM {t} AS x;",
            f"SELECT max(main.{t}.{c}) FROM main.{t}",
        ]
    queries += [
        f"SELECT min({k}) FROM {t} WHERE {n} IS NOT NULL",
        f"SELECT max({k}) FROM {t} WHERE {n} IS NULL",
        f"SELECT {n}, min({k}), max({k}) FROM {t} GROUP BY {n}",
        f"SELECT max({k}) FROM {t} WHERE {n} > 0",
        # Comparisons with numbers, which the table may check itself.
        f"SELECT min({k}) FROM {t} WHERE {n} > {probe}",
        f"SELECT min({k}) FROM {t} WHERE {n} = {probe % 7}",
        f"SELECT min(x.{n}) FROM {t} x WHERE x.{n} <> {probe} AND {n} >= -{abs(probe)}.5",
        f"SELECT min({n}) FROM {t} WHERE {k} > {probe} AND {k} < 1e9",
        f"SELECT min({n}) FROM {t} WHERE {k} != {probe}",
        # Conditions the table never sees: the engine checks them on each
        # row, so the table must give every row of the walk, not its first.
        f"SELECT min({k}) FROM {t} WHERE {n} + 0 > {probe}",
        f"SELECT min({k}) FROM {t} WHERE NOT {n} > {probe}",
        f"SELECT min({k}) FROM {t} WHERE {n} IS {probe % 7}",
        f"SELECT min({k}) FROM {t} WHERE {n} > {probe} OR {n} < -{abs(probe)}",
        f"SELECT min({n}) FROM {t} WHERE length({k}) > 0",
        # Numbers past 2^53 compared by their exact binary value.
        f"SELECT min({n}) FROM {t} WHERE {n} > -4611686018427387903.5",
        f"SELECT min({n}) FROM {t} WHERE {n} <> -9223372036854775809",
        f"SELECT max({n}) FROM {t} x WHERE x.{k} IS NOT NULL",
        f"SELECT min({k}) FROM {t} WHERE {k} > {probe}" if key == "id" else
        f"SELECT min({k}) FROM {t} WHERE {k} > 'c'",
        f"SELECT max({k}) FROM {t} WHERE {k} < {probe}" if key == "id" else
        f"SELECT max({k}) FROM {t} WHERE {k} < 'C'",
        f"SELECT {k} FROM {t} ORDER BY {k} LIMIT 3",
        f"SELECT {k} FROM {t} ORDER BY {k} DESC LIMIT 3",
        f"SELECT {n} FROM {t} ORDER BY {n} LIMIT 5",
        f"SELECT a.{k} FROM {t} a WHERE a.{k} = (SELECT max(b.{k}) FROM {t} b)",
        # An outer join gives the key NULL where no row matches.
        f"SELECT min(b.{k}), count(*) - count(b.{k}) FROM {t} a LEFT JOIN {t} b ON b.{k} = a.{n}",
        f"SELECT count(*) FROM {t} a LEFT JOIN {t} b ON b.{k} = a.{n} WHERE b.{k} IS NULL",
    ]
    return queries


def answer(cur, sql):
    rows = cur.execute(sql).fetchall()
    return sorted((tuple(r) for r in rows), key=repr)


@pytest.mark.parametrize("rel, table, decl, key, nullable, kind", CASES)
def test_min_max_match_sqlite(samples, tmp_path, rel, table, decl, key, nullable, kind):
    rng = random.Random(f"{SEED}:{rel}:{table}")
    path = str(sample_copy(samples, rel, tmp_path))
    mirror = sqlite3.connect(":memory:")
    mirror.execute(f"CREATE TABLE {table}({decl})")
    mirror.execute(f"CREATE INDEX ix_{nullable} ON {table}({nullable})")
    with access.connect(Database=path, Autocommit=True) as con:
        cur = con.cursor()
        names = [r[1] for r in cur.execute(f"PRAGMA table_info({table})").fetchall()]
        existing = cur.execute(f"SELECT {', '.join(names)} FROM {table}").fetchall()
        mirror.executemany(f"INSERT INTO {table}({', '.join(names)}) VALUES "
                           f"({', '.join('?' * len(names))})", existing)
        typed = [(c, "text" if "TEXT" in decl.split(c + " ", 1)[1].split(",")[0] else "int")
                 for c in names]
        taken = {r[names.index(key)].lower() if isinstance(r[names.index(key)], str)
                 else r[names.index(key)] for r in existing}
        # Foreign keys of indexTest's Table1 name rows of Table2 and Table3.
        pools = {}
        if table == "Table1" and "otherfk1" in names:
            pools = {f"otherfk{i}": [r[0] for r in cur.execute(f"SELECT id FROM Table{i + 1}")]
                     for i in (1, 2)}
        rows = [r for r in seed_rows(rng, typed, key, nullable, kind, pools)
                if (r[key].lower() if isinstance(r[key], str) else r[key]) not in taken]
        insert = (f"INSERT INTO {table}({', '.join(names)}) VALUES "
                  f"({', '.join('?' * len(names))})")
        for r in rows:
            values = [r[c] for c in names]
            cur.execute(insert, values)
            mirror.execute(insert, values)
        for phase in ("rows", "empty"):
            for sql in corpus(table, key, nullable, rng):
                assert answer(cur, sql) == answer(mirror, sql), (phase, sql)
            cur.execute(f"DELETE FROM {table}")
            mirror.execute(f"DELETE FROM {table}")


def test_auto_number_key_takes_rows_without_it(samples, tmp_path):
    # testV2000's Table3 has an auto-number primary key "a": an INSERT that
    # leaves it out hands the table NULL for it; the numbers come from the
    # file, and min() and max() are the ends of the key.
    path = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))
    with access.connect(Database=path, Autocommit=True) as con:
        cur = con.cursor()
        assert cur.execute("SELECT min(a), max(a) FROM Table3").fetchall() == [(None, None)]
        for word in ("x", "y", "z"):
            cur.execute("INSERT INTO Table3(b) VALUES (?)", (word,))
        cur.execute("INSERT INTO Table3(a, b) VALUES (NULL, 'w')")
        numbers = [r[0] for r in cur.execute("SELECT a FROM Table3 ORDER BY a").fetchall()]
        assert len(numbers) == 4 and None not in numbers
        assert cur.execute("SELECT min(a), max(a) FROM Table3").fetchall() == [
            (numbers[0], numbers[-1])]
        # A row may not leave the key NULL by an UPDATE either.
        with pytest.raises(access.DatabaseError):
            cur.execute("UPDATE Table3 SET a = NULL WHERE b = 'x'")
        assert cur.execute("SELECT count(*) FROM Table3 WHERE a IS NULL").fetchall() == [(0,)]


def set_index_flags(path, table, column, flags):
    """Sets the flags byte of every real index of table whose first slot is
    column, in a Jet4 or later file with a one-page table definition."""
    t = TableDefinition(path, table)
    number = int.from_bytes(t.data[t.columns[column] + 5:t.columns[column] + 7], "little")
    changed = 0
    for i in range(t.real_count):
        at = t.real_at + i * 52
        if int.from_bytes(t.data[at + 4:at + 6], "little") == number:
            t.data[at + 46] = flags
            changed += 1
    assert changed, column
    t.write()


@pytest.mark.parametrize("flags, refuses", [
    (0x08, True),    # a required index: no row without its key
    (0x0A, False),   # required, yet a row whose keys are all NULL is left out of it
    (0x00, False),
])
def test_rows_written_before_an_index_became_required_keep_their_null(samples, tmp_path,
                                                                       flags, refuses):
    # indexCursorTest's empty table "test" has a plain index on "id". Rows
    # with a NULL id are written first, then the index is made required (as
    # a file may be changed without a check of its rows): the NULLs stay
    # visible to IS NULL, min() skips them, an UPDATE can mend them, and a
    # new NULL is refused only by a required index.
    path = str(sample_copy(samples, "V2000/indexCursorTestV2000.mdb", tmp_path))
    with access.connect(Database=path, Autocommit=True) as con:
        con.cursor().executemany("INSERT INTO test(id, value) VALUES (?, ?)",
                                 [(k, f"v{k}") for k in (7, -3, None, 12, None, 5)])
    set_index_flags(path, "test", "id", flags)
    with access.connect(Database=path, Autocommit=True) as con:
        cur = con.cursor()
        one = lambda sql: cur.execute(sql).fetchall()
        assert one("SELECT min(id), max(id) FROM test") == [(-3, 12)]
        assert one("SELECT min(id) FROM test WHERE id IS NOT NULL") == [(-3,)]
        assert one("SELECT count(*) FROM test WHERE id IS NULL") == [(2,)]
        assert one("SELECT count(*) FROM test WHERE id IS NOT NULL") == [(4,)]
        assert one("SELECT count(*) FROM test WHERE id IS NULL OR id = 5") == [(3,)]
        if refuses:
            with pytest.raises(access.DatabaseError):
                cur.execute("INSERT INTO test(id, value) VALUES (NULL, 'none')")
        else:
            cur.execute("INSERT INTO test(id, value) VALUES (NULL, 'none')")
        cur.execute("UPDATE test SET id = 99 WHERE value = 'vNone' AND id IS NULL")
        assert cur.rowcount == 2
        assert one("SELECT count(*) FROM test WHERE id = 99") == [(2,)]


@pytest.mark.parametrize("rel", ["V2000/testV2000.mdb", "V2010/testV2010.accdb"])
def test_a_nan_double_key_reads_as_null_to_every_condition(samples, tmp_path, rel):
    # A NaN written into a Double primary key reads as NULL: IS NULL, IS NOT
    # NULL and min() must treat it as the NULL it reads as.
    path = float_key_copy(samples, tmp_path, rel, "double")
    with access.connect(Database=path, Autocommit=True) as con:
        cur = con.cursor()
        cur.execute("INSERT INTO Table3 (a, b) VALUES (?, 'nan')", (float("nan"),))
        cur.execute("INSERT INTO Table3 (a, b) VALUES (?, 'one')", (1.0,))
        one = lambda sql: cur.execute(sql).fetchall()
        assert one("SELECT b FROM Table3 WHERE a IS NULL") == [("nan",)]
        assert one("SELECT b FROM Table3 WHERE a ISNULL") == [("nan",)]
        assert one("SELECT b FROM Table3 WHERE a IS NOT NULL") == [("one",)]
        assert one("SELECT min(a), max(a), count(a) FROM Table3") == [(1.0, 1.0, 1)]


@pytest.mark.parametrize("kind", ["single", "double"])
def test_min_max_of_a_float_key_pass_over_nan_as_null(samples, tmp_path, kind):
    # A NaN key lies past the numbers' end in the index and reads as NULL: min() and max() of the key must give the least and the
    # greatest number, as the scan of the column written "+a" does, also
    # when no number is left.
    path = float_key_copy(samples, tmp_path, "V2010/testV2010.accdb", kind)
    nan = float("nan")
    numbers = [3.5, -2.0, 0.5, float("inf"), -float("inf"), 1e30, -7.25]
    with access.connect(Database=path, Autocommit=True) as con:
        cur = con.cursor()
        one = lambda sql: cur.execute(sql).fetchall()
        for value in [nan] + numbers:
            cur.execute("INSERT INTO Table3 (a, b) VALUES (?, 'x')", (value,))
        finite = [struct.unpack("<f", struct.pack("<f", v))[0] if kind == "single" else v
                  for v in numbers]
        assert one("SELECT min(a) FROM Table3") == one("SELECT min(+a) FROM Table3") == \
            [(min(finite),)]
        assert one("SELECT max(a) FROM Table3") == one("SELECT max(+a) FROM Table3") == \
            [(max(finite),)]
        assert one("SELECT max(a) FROM Table3 WHERE b = 'x'") == [(max(finite),)]
        cur.execute("DELETE FROM Table3 WHERE a IS NOT NULL")
        assert one("SELECT count(*) FROM Table3") == [(1,)]
        for sql in ("SELECT min(a) FROM Table3", "SELECT max(a) FROM Table3",
                    "SELECT min(+a) FROM Table3"):
            assert one(sql) == [(None,)], sql


def set_required_properties(path, value):
    """Sets every Required property of fixedTextTestV2000's table "users" to
    value, in place: each is a Yes/No entry of 9 bytes (length, flag, type 1,
    the name's number 2, value length 1, the value)."""
    import re
    data = bytearray(open(path, "rb").read())
    found = [m.start() + 8 for m in
             re.finditer(rb"\x09\x00[\x00\x01]\x01\x02\x00\x01\x00[\x00\x01]", data)]
    assert len(found) == 10, found
    for at in found:
        data[at] = value
    open(path, "wb").write(bytes(data))


def test_rows_written_before_a_column_became_required_keep_their_null(samples, tmp_path):
    # A row with NULLs is written while the columns' Required property is
    # off; then it is switched on again, as a file may be without a check of
    # its rows. IS NULL finds the row, an UPDATE can mend it, the columns
    # still tell callers they take no NULL and a new NULL is refused.
    path = str(sample_copy(samples, "V2000/fixedTextTestV2000.mdb", tmp_path))
    set_required_properties(path, 0)
    with access.connect(Database=path, Autocommit=True) as con:
        con.cursor().execute(
            "INSERT INTO users(i_user_id, c_user_login, c_user_pwd, c_user_name, i_user_flags,"
            " i_user_type, i_user_merch, c_flag_, d_stamp_)"
            " VALUES (990, 'zz', 'p', NULL, NULL, 1, 2, 'a', ?)", (datetime.datetime(2001, 1, 1),))
    set_required_properties(path, 1)
    with access.connect(Database=path, Autocommit=True) as con:
        cur = con.cursor()
        one = lambda sql: cur.execute(sql).fetchall()
        total = one("SELECT count(*) FROM users")[0][0]
        cur.execute("SELECT c_user_name, i_user_flags, c_user_login FROM users WHERE 0")
        assert [d[6] for d in cur.description] == [False, False, False]
        for column in ("c_user_name", "i_user_flags", "c_user_session"):
            assert one(f"SELECT count(*) FROM users WHERE {column} IS NULL") == [(1,)]
            assert one(f"SELECT count(*) FROM users WHERE {column} IS NOT NULL") == [(total - 1,)]
            assert one(f"SELECT i_user_id FROM users WHERE {column} ISNULL") == [(990,)]
        assert one("SELECT count(*) FROM users WHERE c_user_name IS NULL OR i_user_id = -1") == [(1,)]
        with pytest.raises(access.DatabaseError, match="c_user_name"):
            cur.execute("UPDATE users SET c_user_name = NULL WHERE i_user_id <> 990")
        cur.execute("UPDATE users SET c_user_name = 'mended', i_user_flags = 0,"
                    " c_user_session = 's' WHERE c_user_name IS NULL")
        assert cur.rowcount == 1
        assert one("SELECT count(*) FROM users WHERE c_user_name IS NULL") == [(0,)]
        assert one("SELECT c_user_name, c_user_session FROM users WHERE i_user_id = 990") == \
            [("mended", "s")]


def large_number_copy(samples, folder):
    """testIndexCodesV1997.mdb with the Currency column of Table8 and
    Table8_desc (each under an ascending or descending index) retyped Large
    Number: both store one 8-byte integer with the same key form."""
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", folder)
    for table in ("Table8", "Table8_desc"):
        with access.connect(Database=str(path), ReadOnly=True) as con:
            page = con.cursor().execute("SELECT Id FROM MSysObjects WHERE Name = ?",
                                        (table,)).fetchone()[0] & 0xFFFFFF
        data = bytearray(path.read_bytes())
        at = page * 2048
        count = int.from_bytes(data[at + 25:at + 27], "little")
        real = int.from_bytes(data[at + 31:at + 35], "little")
        descriptors = at + 43 + 8 * real
        kinds = [data[descriptors + i * 18] for i in range(count)]
        data[descriptors + kinds.index(0x05) * 18] = 0x13
        path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("table", ["Table8", "Table8_desc"])
def test_min_max_of_a_large_number_compare_doubles_by_their_binary_value(samples, tmp_path,
                                                                         table):
    # A number written with a point is a double to the engine, compared with
    # an integer by its exact binary value: 4611686018427387903.5 is 2^62.
    path = large_number_copy(samples, tmp_path)
    mirror = sqlite3.connect(":memory:")
    mirror.execute(f"CREATE TABLE {table}(name TEXT, data INTEGER)")
    values = [-2**63, -2**63 + 1, 2**62, 2**62 + 1, 5, None, 2**63 - 1]
    with access.connect(Database=str(path), Autocommit=True) as con:
        cur = con.cursor()
        cur.execute(f"DELETE FROM {table}")
        for i, v in enumerate(values):
            for c in (cur, mirror):
                c.execute(f"INSERT INTO {table}(name, data) VALUES (?, ?)", (f"r{i}", v))
        for condition in ["data = 4611686018427387904.0", "data > 4611686018427387903.5",
                          "data >= 4611686018427387904.0", "data <> 4611686018427387904.0",
                          "data = -9223372036854775809", "data <> -9223372036854775809",
                          "data <= -9223372036854775809", "data > -9223372036854775809",
                          "data = 4611686018427387904", "data < 9.3e18"]:
            for aggregate in ("min(data)", "max(data)", "count(*)"):
                sql = f"SELECT {aggregate} FROM {table} WHERE {condition}"
                assert answer(cur, sql) == answer(mirror, sql), sql
