"""Row updates change the entries of the indexes whose columns changed and
leave the others as they are; deletes take every entry of the row out.

Seeded random writes run through the module and through Python's sqlite3 on
a copy of the same rows: inserts, single-row updates of one column or of
several (an indexed one, a plain one, both, none changed), key-range updates,
updates that lengthen a text until the row moves to another page, single and
range deletes, some refused by a unique index. Both must agree on every
statement's outcome and on reads through each index, inside the transaction
and after each commit or rollback. At the end the file is read again by the
module and by mdb-export, and `jetdump --check-indexes` finds every entry.

delColTest's Table1 has two one-column indexes (id, id2) and two plain
columns (data, data2); testIndexProperties' TableUnique2_temp has a text
primary key (row) and a unique index over (data1, data2).

ACCESS_INDEX_UPDATE_SEED sets the seed (default 20261213).
"""
import math
import os
import random
import sqlite3
import subprocess

import pytest

import access
from conftest import mdb_export, require_jetdump, sample_copy
from test_sql_transactions import outcome

SEED = int(os.environ.get("ACCESS_INDEX_UPDATE_SEED", "20261213"))

TABLE1 = {
    "table": "Table1", "key": "id",
    "columns": ["id", "id2", "data", "data2"], "ints": {"id", "id2"},
    "mirror": "CREATE TABLE Table1(id INT, id2 INT, data TEXT, data2 TEXT)",
    "indexed": ["id", "id2"],
}
UNIQUE2 = {
    "table": "TableUnique2_temp", "key": "row",
    "columns": ["row", "data1", "data2"], "ints": {"data2"},
    "mirror": "CREATE TABLE TableUnique2_temp(row TEXT PRIMARY KEY NOT NULL, data1 TEXT, "
              "data2 INT, UNIQUE(data1, data2))",
    "indexed": ["row", "data1", "data2"],
    # Every row gets a full key of the unique index first: a key with a
    # null part is unique for SQLite but not for this index.
    "setup": ["UPDATE TableUnique2_temp SET data1 = row WHERE data1 IS NULL",
              "UPDATE TableUnique2_temp SET data2 = 0 WHERE data2 IS NULL"],
}
CASES = [("V1997/delColTestV1997.mdb", TABLE1), ("V2000/delColTestV2000.mdb", TABLE1),
         ("V2010/delColTestV2010.accdb", TABLE1),
         ("V2000/testIndexPropertiesV2000.mdb", UNIQUE2),
         ("V2010/testIndexPropertiesV2010.accdb", UNIQUE2)]


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export")


def text(rng, lo=1, hi=50):
    return "".join(rng.choice("abcdefghij") for _ in range(rng.randint(lo, hi)))


def quoted(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return str(v)


class Writes:
    """Random statements over the mirror's current rows of one table."""

    def __init__(self, rng, mirror, spec):
        self.rng, self.mirror, self.spec = rng, mirror, spec
        self.t, self.key = spec["table"], spec["key"]
        self.next_key = 1000

    def keys(self):
        return [r[0] for r in self.mirror.execute(f"SELECT {self.key} FROM {self.t}")]

    def some_key(self):
        keys = self.keys()
        return self.rng.choice(keys) if keys else None

    def value(self, column):
        rng = self.rng
        if column in self.spec["ints"]:
            return rng.randint(0, 40)  # few values: duplicates and unique clashes
        if column == self.key:
            self.next_key += 1
            return f"k{self.next_key}"
        if self.t == "TableUnique2_temp":
            return rng.choice(["a", "b", "c", "d"])
        # A text of any length: a longer one may move the row off its page.
        return text(rng, 1, 50 if rng.random() < 0.7 else 8)

    def new_key(self):
        if self.key in self.spec["ints"] or self.t == "Table1":
            self.next_key += 1
            return self.next_key
        return self.value(self.key)

    def next(self):
        rng, t, key = self.rng, self.t, self.key
        cols = self.spec["columns"]
        r = rng.random()
        k = self.some_key()
        if r < 0.25 or k is None:
            values = [self.new_key() if c == key else self.value(c) for c in cols]
            return f"INSERT INTO {t} ({', '.join(cols)}) VALUES ({', '.join(map(quoted, values))})"
        if r < 0.65:
            # One column or several: indexed, plain, or the value it holds.
            chosen = rng.sample([c for c in cols if c != key], rng.randint(1, len(cols) - 1))
            sets = []
            for c in chosen:
                if rng.random() < 0.2:
                    sets.append(f"{c} = {c}")  # unchanged
                else:
                    sets.append(f"{c} = {quoted(self.value(c))}")
            if rng.random() < 0.15:
                sets.append(f"{key} = {quoted(self.new_key())}")
            return f"UPDATE {t} SET {', '.join(sets)} WHERE {key} = {quoted(k)}"
        if r < 0.78:
            # A range of rows by key, one column changed for all of them.
            lo, hi = sorted([self.some_key(), self.some_key()])
            c = rng.choice([c for c in cols if c != key])
            if self.t == "TableUnique2_temp":
                # One value for all: a shift (data2 + 3) may clash half-way
                # or not, by the order the rows are visited in.
                change = f"{c} = {quoted(self.value(c))}"
            elif c in self.spec["ints"]:
                change = f"{c} = {c} + {rng.randint(0, 3)}"
            else:
                change = f"{c} = substr({c} || {quoted(text(rng, 1, 20))}, 1, 50)"
            return f"UPDATE {t} SET {change} WHERE {key} BETWEEN {quoted(lo)} AND {quoted(hi)}"
        if r < 0.90:
            return f"DELETE FROM {t} WHERE {key} = {quoted(k)}"
        lo = self.some_key()
        return f"DELETE FROM {t} WHERE {key} >= {quoted(lo)} AND {key} < {quoted(lo)} || 'x'" \
            if isinstance(lo, str) else f"DELETE FROM {t} WHERE {key} BETWEEN {lo} AND {lo + 3}"


def table_rows(cur, spec):
    cols = ", ".join(spec["columns"])
    return sorted(tuple(r) for r in cur.execute(f"SELECT {cols} FROM {spec['table']}").fetchall())


def index_reads(cur, spec, rng):
    """Reads that go through each index: equality on the column and the
    column's order."""
    t = spec["table"]
    out = []
    for c in spec["indexed"]:
        v = rng.randint(0, 40) if c in spec["ints"] else rng.choice(["a", "b", "c", "k1003"])
        cols = ", ".join(spec["columns"])
        out.append(sorted(tuple(r) for r in cur.execute(
            f"SELECT {cols} FROM {t} WHERE {c} = {quoted(v)}").fetchall()))
        out.append([r[0] for r in cur.execute(
            f"SELECT {c} FROM {t} WHERE {c} IS NOT NULL ORDER BY {c}").fetchall()])
    return out


@pytest.mark.parametrize("rel,spec", CASES, ids=[c[0] for c in CASES])
def test_random_writes_keep_every_index_as_sqlite_sees_the_rows(jetdump, samples, tmp_path, rel,
                                                                spec):
    rng = random.Random(f"{SEED}:{rel}")
    path = str(sample_copy(samples, rel, tmp_path))
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    mirror = sqlite3.connect(":memory:", isolation_level=None)
    mirror.execute(spec["mirror"])
    mcur = mirror.cursor()
    cols = spec["columns"]
    for r in table_rows(cur, spec):
        mcur.execute(f"INSERT INTO {spec['table']} VALUES ({', '.join('?' * len(cols))})", r)
    for sql in spec.get("setup", []):
        assert outcome(cur, sql)[0] == outcome(mcur, sql)[0] == "ok", sql
    con.commit()
    failures = 0
    for round_no in range(8):
        gen = Writes(rng, mirror, spec)
        mcur.execute("BEGIN")
        for step in range(rng.randint(40, 120)):
            sql = gen.next()
            want = outcome(mcur, sql)
            got = outcome(cur, sql)
            where = f"seed {SEED}, round {round_no}, step {step}: {sql}"
            assert got[0] == want[0], f"{where}: module {got}, sqlite3 {want}"
            failures += want[0] == "error"
            if step % 10 == 0:
                probe = random.Random(step)
                assert index_reads(cur, spec, probe) == index_reads(mcur, spec, random.Random(step)), where
        # Single-row updates in one executemany, plain columns only.
        keys = gen.keys()[:30]
        plain = [c for c in cols if c not in spec["indexed"]]
        if plain and keys:
            params = [(text(rng), k) for k in keys]
            sql = f"UPDATE {spec['table']} SET {plain[0]} = ? WHERE {spec['key']} = ?"
            cur.executemany(sql, params)
            mcur.executemany(sql, params)
        if rng.random() < 0.8:
            con.commit()
            mcur.execute("COMMIT")
        else:
            con.rollback()
            mcur.execute("ROLLBACK")
        assert table_rows(cur, spec) == table_rows(mcur, spec), f"seed {SEED}, round {round_no}"
        assert index_reads(cur, spec, random.Random(round_no)) == \
            index_reads(mcur, spec, random.Random(round_no)), f"seed {SEED}, round {round_no}"
    if spec is UNIQUE2:
        assert failures > 0  # the unique index refused some writes
    con.close()
    want = table_rows(mcur, spec)
    con = access.connect(Database=path)
    assert table_rows(con.cursor(), spec) == want
    con.close()
    ints = [c in spec["ints"] for c in cols]
    exported = sorted(tuple(None if v is None else int(v) if i else v for v, i in zip(r, ints))
                      for r in mdb_export(path, spec["table"]))
    assert exported == want
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


# testIndexCodes (Jet3) indexes every table's data column: Table4 a Double,
# Table5 a Single, Table10 a Yes/No. Each statement runs alone; all must
# succeed, each row must read back as stored, and every index entry must be
# keyed by the value its row stores.
STORED_KEY_CASES = [
    # A Yes/No holds no null: a null given is stored, and keyed, as No.
    ("yes-no set null", "Table10",
     ["UPDATE Table10 SET data = NULL", "UPDATE Table10 SET data = 1",
      "DELETE FROM Table10 WHERE name = 'row0'"],
     {"row1": True, "row2": True, "row3": True, "row4": True}),
    ("yes-no set null with another column", "Table10",
     ["UPDATE Table10 SET data = NULL, name = 'ROW1' WHERE name = 'row1'",
      "UPDATE Table10 SET data = 1 WHERE name = 'ROW1'"],
     {"row0": False, "ROW1": True, "row2": True, "row3": False, "row4": False}),
    ("yes-no insert null", "Table10",
     ["INSERT INTO Table10 (name, data) VALUES ('new', NULL)",
      "UPDATE Table10 SET data = 1 WHERE name = 'new'",
      "UPDATE Table10 SET data = 0 WHERE name = 'new'",
      "DELETE FROM Table10 WHERE name = 'new'",
      "INSERT INTO Table10 (name) VALUES ('left out')",
      "UPDATE Table10 SET data = 1 WHERE name = 'left out'"],
     {"row0": False, "row1": True, "row2": True, "row3": False, "row4": False, "left out": True}),
    # -0 equals the stored 0: the row keeps 0 and its key, whether another
    # column changes in the same statement or not.
    ("single -0 over 0 with another column", "Table5",
     ["UPDATE Table5 SET data = -0.0, name = 'ROW0' WHERE name = 'row0'",
      "UPDATE Table5 SET data = 5 WHERE name = 'ROW0'",
      "UPDATE Table5 SET data = 0 WHERE name = 'ROW0'"],
     {"ROW0": 0.0}),
    ("double -0 over 0 with another column", "Table4",
     ["UPDATE Table4 SET data = -0.0, name = 'ROW0' WHERE name = 'row0'",
      "UPDATE Table4 SET data = 5 WHERE name = 'ROW0'",
      "UPDATE Table4 SET data = 0 WHERE name = 'ROW0'"],
     {"ROW0": 0.0}),
    ("double -0 over 0 alone", "Table4",
     ["UPDATE Table4 SET data = -0.0 WHERE name = 'row0'",
      "UPDATE Table4 SET name = 'ROW0' WHERE name = 'row0'"],
     {"ROW0": 0.0}),
    # Over another value -0 is a change: the row stores it as 0, keyed as 0.
    ("double -0 over a number", "Table4",
     ["UPDATE Table4 SET data = -0.0, name = 'ROW1' WHERE name = 'row1'",
      "UPDATE Table4 SET data = 7 WHERE data = 0 AND name = 'ROW1'",
      "UPDATE Table4 SET data = -0.0 WHERE name = 'ROW1'"],
     {"ROW1": 0.0}),
]


@pytest.mark.parametrize("table,statements,want", [c[1:] for c in STORED_KEY_CASES],
                         ids=[c[0] for c in STORED_KEY_CASES])
def test_index_keys_are_made_from_the_stored_values(jetdump, samples, tmp_path, table, statements,
                                                   want):
    path = str(sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    for sql in statements:
        cur.execute(sql)
    con.close()
    con = access.connect(Database=path)
    cur = con.cursor()
    rows = dict(cur.execute(f"SELECT name, data FROM {table}").fetchall())
    for name, value in want.items():
        got = rows.get(name)
        assert got == value and math.copysign(1, got) == math.copysign(1, value), (name, got)
    if table == "Table10":
        assert rows == want
    # Reads through the index find the rows a scan finds.
    for v in sorted(set(v for v in rows.values() if v is not None)):
        found = sorted(r[0] for r in cur.execute(f"SELECT name FROM {table} WHERE data = ?", (v,)))
        assert found == sorted(n for n, d in rows.items() if d == v), v
    con.close()
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
