"""Seeded random RETURNING items, each compared with the same item in a
SELECT of the stored row and in sqlite3 over a copy of the same rows. The
items come from a small grammar: column names, literals, CASE, BETWEEN,
COLLATE, comparisons, calls, and subqueries over other sources (VALUES, a
table-valued function, double-quoted names among them) and common table
expressions, some of them named like the insert's own columns or its
auto-number key. Finds are kept as regressions in the tests of
test_returning_expressions_as_stored.py."""
import random
import sqlite3

import pytest

import access
from conftest import sample_copy

COLLATIONS = ["BINARY", "NOCASE", "RTRIM"]


class Grammar:
    """Items over the insert's columns (Texts compared without regard to
    case, Numbers), with Shadowed the names a subquery may define again."""

    def __init__(self, rng, texts, numbers, shadowed, other):
        self.rng, self.texts, self.numbers, self.shadowed, self.other = rng, texts, numbers, shadowed, other

    def text_literal(self):
        # Near the values stored: equal but for case or trailing blanks, or
        # beside them in either order.
        return self.rng.choice(["'x7'", "'X7'", "'X7'", "'X6'", "'x8 '", "'X8'", "'b'", "'B'", "NULL"])

    def literal(self):
        return self.rng.choice([self.text_literal(), str(self.rng.choice([0, 3, 7, -1])), "NULL"])

    def collate(self, x):
        return f"{x} COLLATE {self.rng.choice(COLLATIONS)}" if self.rng.random() < 0.3 else x

    def column(self):
        return self.rng.choice(self.texts + self.numbers)

    def operand(self, depth):
        r = self.rng.random()
        if depth <= 0 or r < 0.35:
            return self.column()
        if r < 0.5:
            return self.literal()
        if r < 0.6:
            return f"{self.rng.choice(['lower', 'upper', 'trim'])}({self.rng.choice(self.texts)})"
        return f"({self.item(depth - 1)})"

    def comparison(self, depth):
        op = self.rng.choice(["=", "<", ">=", "<>", "IS", "IS NOT"])
        return f"{self.collate(self.operand(depth))} {op} {self.collate(self.operand(depth))}"

    def subquery(self):
        name = self.rng.choice(self.shadowed)
        value = self.rng.choice(["NULL", "'s'", "5"])
        col = self.column()
        return self.rng.choice([
            f"(SELECT {name} FROM (SELECT {value} AS {name}))",
            f"(WITH o({name}) AS (SELECT {value}) SELECT {name} FROM o)",
            f"(WITH {name} AS (SELECT {value} AS x) SELECT x FROM {self.other}, {name} LIMIT 1)",
            f"(WITH {name} AS (SELECT {value} AS x) SELECT x FROM ({name}))",
            f"(SELECT {col} FROM (SELECT 1 AS unrelated))",
            f"(SELECT count(*) FROM {self.other} WHERE {col} IS NOT NULL)",
            f"(SELECT {name} IS NULL FROM (SELECT {value} AS {name}))",
            # A double-quoted name no source of the subquery has is the
            # outer row's column, never the string the engine would take
            # it for; VALUES and a table-valued function have no such name.
            f'(SELECT "{name}" FROM (VALUES(1)))',
            f"(SELECT \"{name}\" FROM json_each('[5]'))",
            f'(SELECT x FROM (SELECT "{name}" AS x FROM (SELECT 1 AS z)))',
            f'(SELECT "{name}" FROM (SELECT {value} AS "{name}"))',
            f'(SELECT count(*) FROM (VALUES(1)) WHERE "{name}" IS NOT NULL)',
        ])

    def item(self, depth=2):
        r = self.rng.random()
        if depth <= 0 or r < 0.15:
            return self.operand(0)
        if r < 0.3:
            base = self.rng.choice(self.texts)
            return (f"CASE {self.collate(base)} WHEN {self.collate(self.text_literal())} THEN "
                    f"{self.operand(depth - 1)} ELSE {self.operand(depth - 1)} END" +
                    (f" COLLATE {self.rng.choice(COLLATIONS)}" if self.rng.random() < 0.5 else ""))
        if r < 0.45:
            return (f"CASE WHEN {self.comparison(depth - 1)} THEN {self.operand(depth - 1)} END" +
                    (f" COLLATE {self.rng.choice(COLLATIONS)}" if self.rng.random() < 0.5 else ""))
        if r < 0.6:
            x = self.collate(self.rng.choice(self.texts))
            neg = "NOT " if self.rng.random() < 0.2 else ""
            return f"{x} {neg}BETWEEN {self.collate(self.text_literal())} AND {self.collate(self.text_literal())}"
        if r < 0.75:
            return self.comparison(depth - 1)
        if r < 0.85:
            return self.subquery()
        return self.rng.choice([f"min({self.operand(depth - 1)}, {self.collate(self.text_literal())})",
                                f"{self.operand(depth - 1)} || {self.collate(self.operand(depth - 1))}",
                                f"coalesce({self.operand(depth - 1)}, {self.literal()})"])


def typed(row):
    return [(type(v), v) for v in row]


def compare(cur, peer, table, insert, where, items):
    """Items (as many as the engine takes in one list) whose RETURNING
    answer differs from a SELECT of the stored row or from sqlite3's."""
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    peer.execute(insert)
    want = typed(peer.execute(f"SELECT {listed} FROM {table} WHERE {where}").fetchall()[0])
    returned = typed(cur.execute(f"{insert} RETURNING {listed}").fetchall()[0])
    held = typed(cur.execute(f"SELECT {listed} FROM {table} WHERE {where}").fetchall()[0])
    return [(item, r, h, w) for item, r, h, w in zip(items, returned, held, want) if not (r == h == w)]


# Table1 of testV2010.accdb: A and B texts compared without regard to case,
# E a Long Integer; the other sources are sqlite3's and the file's Table3
# (empty in both).
def test_seeded_items_over_texts_and_numbers_answer_as_select(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    peer = sqlite3.connect(":memory:")
    peer.executescript("CREATE TABLE Table1 (A TEXT COLLATE NOCASE, B TEXT COLLATE NOCASE, E INTEGER);"
                       "CREATE TABLE Table3 (a INTEGER, b TEXT);")
    rng = random.Random(20261217)
    wrong = []
    for n in range(60):
        grammar = Grammar(rng, ["A", "B"], ["E"], ["A", "B", "E"], "Table3")
        items = [grammar.item() for _ in range(12)]
        b = rng.choice(["x7", "x7", "X7", "x8 ", "b", None])
        e = rng.choice([7, 3, None])
        insert = f"INSERT INTO Table1 (A, B, E) VALUES ('k{n}', {'NULL' if b is None else repr(b)}, " \
                 f"{'NULL' if e is None else e})"
        wrong += compare(cur, peer, "Table1", insert, f"A = 'k{n}'", items)
    con.close()
    assert wrong == []


# Table4 of testV2003.mdb: a text name and a GUID auto-number key, given or
# made; subqueries name the key's column for sources of their own.
def test_seeded_items_beside_the_key_answer_as_select(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    peer = sqlite3.connect(":memory:")
    peer.executescript("CREATE TABLE Table4 (name TEXT COLLATE NOCASE, data TEXT COLLATE NOCASE);"
                       "CREATE TABLE Table3 (a INTEGER, b TEXT);")
    rng = random.Random(1712)
    wrong = []
    for n in range(40):
        grammar = Grammar(rng, ["name"], [], ["data", "name"], "Table3")
        items = [grammar.item() for _ in range(8)]
        # The key's own readings: its length alone, whatever key is made.
        items.append("length(data)")
        key = "{6BA7B810-9DAD-11D1-80B4-%012X}" % n
        insert = f"INSERT INTO Table4 (name, data) VALUES ('n{n}', '{key}')"
        wrong += compare(cur, peer, "Table4", insert, f"name = 'n{n}'", items)
    con.close()
    assert wrong == []


# Table4 of testV2003.mdb with the GUID key made for the row: a subquery's
# name of the key no source of it has is the key made, which sqlite3 is
# given after the fact over a copy of the row.
def test_seeded_items_beside_a_made_key_answer_as_select(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    peer = sqlite3.connect(":memory:")
    peer.executescript("CREATE TABLE Table4 (name TEXT COLLATE NOCASE, data TEXT COLLATE NOCASE);"
                       "CREATE TABLE Table3 (a INTEGER, b TEXT);")
    rng = random.Random(84)
    wrong = []
    for n in range(40):
        grammar = Grammar(rng, ["name"], [], ["data", "name"], "Table3")
        items = [grammar.item() for _ in range(8)]
        listed = ", ".join(f"{item} AS c{m}" for m, item in enumerate(items))
        where = f"name = 'm{n}'"
        returned = typed(cur.execute(f"INSERT INTO Table4 (name) VALUES ('m{n}') RETURNING {listed}").fetchall()[0])
        held = typed(cur.execute(f"SELECT {listed} FROM Table4 WHERE {where}").fetchall()[0])
        key = cur.execute(f"SELECT data FROM Table4 WHERE {where}").fetchone()[0]
        peer.execute("INSERT INTO Table4 (name, data) VALUES (?, ?)", (f"m{n}", key))
        want = typed(peer.execute(f"SELECT {listed} FROM Table4 WHERE {where}").fetchall()[0])
        wrong += [(item, r, h, w) for item, r, h, w in zip(items, returned, held, want) if not (r == h == w)]
    con.close()
    assert wrong == []
