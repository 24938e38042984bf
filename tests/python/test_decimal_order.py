"""ORDER BY of a Decimal column gives the rows in the order of their values.

A Decimal value of more than 15 significant digits reaches the engine as
its text, the others as numbers, and the engine's own sort puts every text
after every number. The table therefore gives the rows of such an order
itself, exactly: through an index that holds the values' order, or sorted
by their digits.

Copies of sample files get Decimal columns of several precisions and scales
(jetdump --make-decimal), with and without an index, on a Jet4 and an Access
2010 file, and seeded rows (values a unit of the column's scale apart past
a double's precision, negative values, zero and -0, the extremes, NULL).
The orders must be those of a Python model of the same rows: ascending with
the NULLs first, descending with the NULLs last.

An ORDER BY of an indexed Decimal column and further terms walks the index
and orders each run of rows equal in the first term by the others: rows
drawn from a few values each (NULL, 0 and -0, values of 16 to 28 digits a
unit apart) must come in the model's order, with conditions, LIMIT and
OFFSET, in both directions; a copy whose index leaves are damaged answers
exactly or fails with the damaged-index error, as the walk of the first
term alone does.

DECORD_SEED overrides the fixed random start.
"""
import decimal
import os
import random
from functools import cmp_to_key

import pytest

import access
from conftest import sample_copy
from test_decimal_compare import as_decimal, decimal_copy, filled, unit
from test_index_entry_ends import DAMAGED, Layout, damages, leaf_chains

D = decimal.Decimal
SEED = int(os.environ.get("DECORD_SEED", "20261214"))
ROWS = 80

# (file, table, key text column, [(column, precision, scale)]). The columns of
# the delColTest files have an index.
FIXTURES = [
    ("V2000/testV2000.mdb", "Table1", "A", [("E", 18, 6), ("F", 28, 10), ("G", 28, 0),
                                           ("H", 15, 3)]),
    ("V2010/testV2010.accdb", "Table1", "A", [("E", 28, 0), ("F", 15, 3), ("G", 28, 10),
                                             ("H", 18, 6)]),
    ("V2000/delColTestV2000.mdb", "Table1", "data", [("id", 18, 6), ("id2", 28, 10)]),
    ("V2010/delColTestV2010.accdb", "Table1", "data", [("id", 28, 0), ("id2", 15, 3)]),
]


@pytest.fixture(scope="module", params=FIXTURES, ids=[f"{f[0]}:{f[1]}" for f in FIXTURES])
def table(request, tmp_path_factory, samples):
    relative, name, key, columns = request.param
    path = decimal_copy(samples, relative, tmp_path_factory.mktemp("decord"),
                        [(name, c, p, s) for c, p, s in columns])
    rng = random.Random(f"{SEED}:{relative}")
    con, model = filled(path, name, key, columns, rng, ROWS)
    yield con, name, key, columns, model, rng
    con.close()


def ordered(values, desc):
    """The engine's order of values: NULL first ascending, last descending."""
    nulls = [v for v in values if v is None]
    numbers = sorted((v for v in values if v is not None), reverse=desc)
    return numbers + nulls if desc else nulls + numbers


def term(desc):
    """The engine's comparison of two values of one ORDER BY term."""
    def compare(a, b):
        if a is None or b is None:
            c = (a is not None) - (b is not None)
        else:
            c = (a > b) - (a < b)
        return -c if desc else c
    return compare


def same(a, b):
    return a == b if a is not None and b is not None else a is b


def decimals(rows):
    return [as_decimal(r[0]) for r in rows]


def no_sort_of_its_own(cur, sql, params=()):
    plan = cur.execute("EXPLAIN QUERY PLAN " + sql, params).fetchall()
    assert not any("TEMP B-TREE" in str(r) for r in plan), plan


def test_order_by_gives_value_order(table):
    con, name, key, columns, model, rng = table
    cur = con.cursor()
    for column, *_ in columns:
        values = [row[column] for row in model.values()]
        for desc in (False, True):
            sql = f"SELECT [{column}] FROM [{name}] ORDER BY [{column}]{' DESC' if desc else ''}"
            no_sort_of_its_own(cur, sql)
            assert decimals(cur.execute(sql).fetchall()) == ordered(values, desc), sql


def test_seeded_orders_with_conditions_and_limits(table):
    """LIMIT/OFFSET, a condition on the key column (a range, an IN list) or
    on the Decimal column itself, and the order inside a subquery."""
    con, name, key, columns, model, rng = table
    cur = con.cursor()
    for _ in range(40):
        column, precision, scale = rng.choice(columns)
        desc = rng.random() < 0.5
        rows = list(model.items())
        where, params = "", []
        r = rng.random()
        if r < 0.3:
            bound = f"r{rng.randrange(ROWS)}"
            where, params = f" WHERE [{key}] >= ?", [bound]
            rows = [(k, row) for k, row in rows if k >= bound]
        elif r < 0.45:
            picked = rng.sample(sorted(model), 12)
            where, params = f" WHERE [{key}] IN ({', '.join('?' for _ in picked)})", picked
            rows = [(k, row) for k, row in rows if k in picked]
        elif r < 0.6:
            pivot = rng.choice([row[column] for _, row in rows if row[column] is not None])
            where, params = f" WHERE [{column}] <= ?", [pivot]
            rows = [(k, row) for k, row in rows if row[column] is not None and row[column] <= pivot]
        want = ordered([row[column] for _, row in rows], desc)
        limit, offset = rng.randrange(1, ROWS), rng.randrange(0, 10)
        tail = rng.choice(["", f" LIMIT {limit}", f" LIMIT {limit} OFFSET {offset}"])
        if "OFFSET" in tail:
            want = want[offset:offset + limit]
        elif tail:
            want = want[:limit]
        inner = f"SELECT [{column}] FROM [{name}]{where} ORDER BY [{column}]{' DESC' if desc else ''}{tail}"
        sql = rng.choice([inner, f"SELECT * FROM ({inner})"])
        assert decimals(cur.execute(sql, params).fetchall()) == want, (sql, params)


def test_group_by_and_distinct_in_value_order(table):
    con, name, key, columns, model, rng = table
    cur = con.cursor()
    for column, *_ in columns:
        values = [row[column] for row in model.values()]
        distinct = ordered(list({v for v in values if v is not None}) +
                           ([None] if None in values else []), False)
        got = cur.execute(f"SELECT [{column}], count(*) FROM [{name}] GROUP BY [{column}] "
                          f"ORDER BY [{column}]").fetchall()
        assert decimals(got) == distinct
        assert [n for _, n in got] == [sum(1 for v in values if same(v, d)) for d in distinct]
        got = cur.execute(f"SELECT DISTINCT [{column}] FROM [{name}] ORDER BY [{column}] DESC")
        assert decimals(got.fetchall()) == ordered(distinct, True)


def test_join_ordered_by_the_decimal_column(table):
    """The Decimal table read first (outer) and, with its key's equality,
    the other way round as the engine chooses."""
    con, name, key, columns, model, rng = table
    cur = con.cursor()
    for column, *_ in columns:
        want = ordered([row[column] for row in model.values()], False)
        for sql in (f"SELECT d.[{column}] FROM [{name}] d CROSS JOIN [{name}] o "
                    f"ON o.[{key}] = d.[{key}] ORDER BY d.[{column}]",
                    f"SELECT d.[{column}] FROM [{name}] o JOIN [{name}] d "
                    f"ON d.[{key}] = o.[{key}] ORDER BY d.[{column}]"):
            assert decimals(cur.execute(sql).fetchall()) == want, sql


def test_max_and_first_value_by_value(table):
    con, name, key, columns, model, rng = table
    cur = con.cursor()
    for column, *_ in columns:
        values = [row[column] for row in model.values() if row[column] is not None]
        (top,) = cur.execute(f"SELECT max([{column}]) FROM [{name}]").fetchone()
        assert as_decimal(top) == max(values)
        (low,) = cur.execute(f"SELECT [{column}] FROM [{name}] WHERE [{column}] IS NOT NULL "
                             f"ORDER BY [{column}] LIMIT 1").fetchone()
        assert as_decimal(low) == min(values)


def test_sample_big_numbers_order_by_value(samples, tmp_path):
    """The calculated Decimal column of the sample holds a value of more
    than 15 digits among small ones."""
    path = sample_copy(samples, "V2010/calcFieldTestV2010.accdb", tmp_path)
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    try:
        for column in ("BigNumTest", "Popularity"):
            rows = cur.execute(f"SELECT ID, [{column}] FROM Table1").fetchall()
            want = [i for i, _ in sorted(rows, key=lambda r: as_decimal(r[1]))]
            got = cur.execute(f"SELECT ID FROM Table1 ORDER BY [{column}]").fetchall()
            assert [r[0] for r in got] == want, column
            got = cur.execute(f"SELECT ID FROM Table1 ORDER BY [{column}] DESC").fetchall()
            assert [r[0] for r in got] == want[::-1], column
    finally:
        con.close()


def test_max_reads_the_greatest_value_not_the_longest(samples, tmp_path):
    """max() takes the first row of the table's descending order: a long
    negative value, which reaches the engine as text, is not the greatest."""
    path = decimal_copy(samples, "V2000/testV2000.mdb", tmp_path, [("Table1", "E", 18, 6)])
    con = access.connect(Database=str(path))
    try:
        cur = con.cursor()
        for k, v in [("a", D("-102030405060.654321")), ("b", D("50.325")), ("c", None),
                     ("d", D("-36.2222"))]:
            cur.execute("INSERT INTO Table1 (A, E) VALUES (?, ?)", (k, v))
        con.commit()
        assert as_decimal(cur.execute("SELECT max(E) FROM Table1").fetchone()[0]) == D("50.325")
        got = cur.execute("SELECT A FROM Table1 ORDER BY E").fetchall()
        assert [r[0] for r in got] == ["c", "a", "d", "b"]
    finally:
        con.close()


def test_order_by_a_decimal_then_another(table):
    """A Decimal column followed by another Decimal column: the second term
    orders the rows of equal first values (the NULLs of the first among
    them), in either direction."""
    con, name, key, columns, model, rng = table
    cur = con.cursor()
    for first, second in [(columns[0][0], columns[1][0]), (columns[-1][0], columns[0][0])]:
        for desc1, desc2 in [(False, True), (True, False), (False, False)]:
            sql = (f"SELECT [{first}], [{second}] FROM [{name}] ORDER BY [{first}]"
                   f"{' DESC' if desc1 else ''}, [{second}]{' DESC' if desc2 else ''}")
            no_sort_of_its_own(cur, sql)
            c1, c2 = term(desc1), term(desc2)
            want = sorted(((row[first], row[second]) for row in model.values()),
                          key=cmp_to_key(lambda a, b: c1(a[0], b[0]) or c2(a[1], b[1])))
            got = [(as_decimal(a), as_decimal(b)) for a, b in cur.execute(sql).fetchall()]
            assert got == want, sql


def test_order_by_a_decimal_then_a_whole_number(table):
    """A Decimal column followed by an Integer column (D of the plain sample
    tables): equal decimals, NULL among them, come by the number; a text
    column after the Decimal one leaves the sort to the engine."""
    con, name, key, columns, model, rng = table
    if name != "Table1" or key != "A":
        pytest.skip("no Integer column beside the Decimal ones")
    cur = con.cursor()
    numbers = {k: rng.choice([None, -3, 0, 7, 12000]) for k in model}
    for k, n in numbers.items():
        cur.execute("UPDATE Table1 SET D = ? WHERE A = ?", (n, k))
    con.commit()
    column = columns[0][0]
    sql = f"SELECT [{column}], D FROM Table1 ORDER BY [{column}] DESC, D"
    no_sort_of_its_own(cur, sql)
    want = sorted(((model[k][column], numbers[k]) for k in model),
                  key=lambda r: (r[0] is None, -(r[0] or 0), r[1] is not None, r[1] or 0))
    got = [(as_decimal(a), b) for a, b in cur.execute(sql).fetchall()]
    assert got == want
    plan = cur.execute(f"EXPLAIN QUERY PLAN SELECT A FROM Table1 ORDER BY [{column}], A").fetchall()
    assert any("TEMP B-TREE" in str(r) for r in plan), plan


# The sample tables whose Decimal columns (id, id2) each lead an index:
# (file, [(column, precision, scale)]).
INDEXED = [
    ("V2000/delColTestV2000.mdb", [("id", 18, 6), ("id2", 28, 10)]),
    ("V2010/delColTestV2010.accdb", [("id", 28, 0), ("id2", 15, 3)]),
]
TIED_ROWS = 150


def tied_values(rng, precision, scale, count):
    """count values drawn from a few: NULL, 0 and -0, two of the column's
    full length a unit apart, a negative one, the smallest unit and the
    largest value."""
    top = 10 ** precision - 1
    big = rng.randrange(10 ** (precision - 1), top)
    pool = [None, D(0), D("-0"), D(big).scaleb(-scale), D(big + 1).scaleb(-scale),
            D(-big).scaleb(-scale), unit(scale), D(top).scaleb(-scale)]
    return [rng.choice(pool) for _ in range(count)]


def fill_tied(path, columns, rng):
    """path's Table1 filled with TIED_ROWS rows (keys in data); the model
    {key: {column: value}}. A -0 goes in as the double -0.0, which the
    column keeps as a negative zero (its key differs from that of 0)."""
    per_column = {c: tied_values(rng, p, s, TIED_ROWS) for c, p, s in columns}
    model = {f"r{i:03d}": {c: per_column[c][i] for c, *_ in columns} for i in range(TIED_ROWS)}

    def bound(v):
        return -0.0 if v is not None and v == 0 and v.is_signed() else v
    with access.connect(Database=str(path)) as con:
        con.cursor().executemany("INSERT INTO Table1 (data, id, id2) VALUES (?, ?, ?)",
                                 [(k, bound(row["id"]), bound(row["id2"])) for k, row in model.items()])
        con.commit()
    return model


@pytest.fixture(scope="module", params=INDEXED, ids=[f[0] for f in INDEXED])
def tied(request, tmp_path_factory, samples):
    relative, columns = request.param
    path = decimal_copy(samples, relative, tmp_path_factory.mktemp("decties"),
                        [("Table1", c, p, s) for c, p, s in columns])
    model = fill_tied(path, columns, random.Random(f"{SEED}:ties:{relative}"))
    return path, model


def two_term_order(rows, desc1, desc2):
    c1, c2 = term(desc1), term(desc2)
    return sorted(rows, key=cmp_to_key(lambda a, b: c1(a[0], b[0]) or c2(a[1], b[1])))


def test_runs_of_equal_values_ordered_by_the_next_term(tied):
    """Seeded: either column first, either direction for each term, a
    condition on the first term, on the second or on the key, a LIMIT with
    or without an OFFSET."""
    path, model = tied
    rng = random.Random(f"{SEED}:ties:{path.name}:statements")
    con = access.connect(Database=str(path), ReadOnly=True)
    cur = con.cursor()
    try:
        for _ in range(80):
            first, second = rng.choice([("id", "id2"), ("id2", "id")])
            desc1, desc2 = rng.random() < 0.5, rng.random() < 0.5
            rows = list(model.items())
            where, params = "", []
            r = rng.random()
            if r < 0.2:
                pivot = rng.choice([row[first] for _, row in rows if row[first] is not None])
                where, params = f" WHERE {first} >= ?", [pivot]
                rows = [(k, row) for k, row in rows if row[first] is not None and row[first] >= pivot]
            elif r < 0.35:
                where = f" WHERE {first} IS NOT NULL"
                rows = [(k, row) for k, row in rows if row[first] is not None]
            elif r < 0.5:
                pivot = rng.choice([row[second] for _, row in rows if row[second] is not None])
                where, params = f" WHERE {second} < ?", [pivot]
                rows = [(k, row) for k, row in rows if row[second] is not None and row[second] < pivot]
            elif r < 0.6:
                bound = f"r{rng.randrange(TIED_ROWS):03d}"
                where, params = " WHERE data > ?", [bound]
                rows = [(k, row) for k, row in rows if k > bound]
            want = two_term_order([(row[first], row[second]) for _, row in rows], desc1, desc2)
            limit, offset = rng.choice([1, 3, 10, 40, TIED_ROWS]), rng.randrange(0, 30)
            tail = rng.choice(["", f" LIMIT {limit}", f" LIMIT {limit} OFFSET {offset}"])
            if "OFFSET" in tail:
                want = want[offset:offset + limit]
            elif tail:
                want = want[:limit]
            sql = (f"SELECT {first}, {second} FROM Table1{where} ORDER BY {first}"
                   f"{' DESC' if desc1 else ''}, {second}{' DESC' if desc2 else ''}{tail}")
            no_sort_of_its_own(cur, sql, params)
            got = [(as_decimal(a), as_decimal(b)) for a, b in cur.execute(sql, params).fetchall()]
            assert got == want, (sql, params)
    finally:
        con.close()


def test_damaged_index_leaves_order_as_the_walk_of_the_first_term(tied, tmp_path):
    """Each seeded damage of the leaves of the copy's indexes: ORDER BY id,
    id2 (whole and with LIMIT and OFFSET) gives the model's rows, or fails
    with the damaged-index error exactly when ORDER BY id alone does."""
    path, model = tied
    data = path.read_bytes()
    with access.connect(Database=str(path), ReadOnly=True) as con:
        owner = con.cursor().execute("SELECT Id FROM MSysObjects WHERE Name = 'Table1'").fetchone()[0]
    layout = Layout(data)
    chains = leaf_chains(data, layout, owner & 0xFFFFFF)
    assert chains
    rows = [(row["id"], row["id2"]) for row in model.values()]
    want = two_term_order(rows, False, False)
    statements = [("SELECT id, id2 FROM Table1 ORDER BY id, id2", want),
                  ("SELECT id, id2 FROM Table1 ORDER BY id, id2 LIMIT 25 OFFSET 20", want[20:45])]
    copy = tmp_path / path.name

    def answer(sql):
        try:
            with access.connect(Database=str(copy), ReadOnly=True) as con:
                return [tuple(as_decimal(v) for v in r) for r in con.cursor().execute(sql).fetchall()]
        except access.Error as e:
            return str(e)

    tried = 0
    for what, flips in damages(data, layout, chains, random.Random(f"{SEED}:ties:{path.name}:damage")):
        damaged = bytearray(data)
        for number, k in flips:
            layout.toggle(damaged, number, k)
        copy.write_bytes(bytes(damaged))
        alone = answer("SELECT id FROM Table1 ORDER BY id")
        for sql, rows_wanted in statements:
            got = answer(sql)
            if isinstance(got, str):
                assert DAMAGED.search(got), (what, sql, got)
                if "LIMIT" not in sql:
                    assert got == alone, (what, sql)
            else:
                assert got == rows_wanted, (what, sql)
                if "LIMIT" not in sql:
                    assert not isinstance(alone, str), (what, alone)
        tried += 1
    assert tried
