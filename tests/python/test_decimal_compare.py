"""Decimal columns compare and group by value, to the last digit.

Copies of sample files get Decimal columns of several precisions and scales
(jetdump --make-decimal), with and without an index, on a Jet4 and an Access
2010 file, and seeded rows written through the module: values that differ
only past a double's precision (a unit of the column's scale apart),
negative values, zero and -0, the largest and smallest value of each
precision, NULL. Conditions (=, <>, <, <=, >, >=, IS [NOT], IS [NOT]
DISTINCT FROM, BETWEEN, IN) against
Decimal parameters, texts and number constants, DELETE by such a condition,
GROUP BY and DISTINCT then run through the module, and
the answers must be those of a Python model of the same rows, compared as
Python's decimal module orders the values.

What the engine still answers as numbers (an IN list of a column of more
than 15 digits; a comparison under NOT; a join with a column of another
type whose table the engine reads inside; ORDER BY, min and max, where such
values are text after every number) is not asserted here.

DECCMP_SEED overrides the fixed random start.
"""
import decimal
import os
import random

import pytest

import access
from conftest import require_jetdump, run_tool, sample_copy

D = decimal.Decimal
SEED = int(os.environ.get("DECCMP_SEED", "20261214"))
ROWS = 60

# (file, table, key text column, [(column, precision, scale, indexed)]). The
# named columns are fixed-length columns of the table; an index on one
# stays on it as a Decimal column.
FIXTURES = [
    ("V2000/testV2000.mdb", "Table1", "A", [("E", 18, 6, False), ("F", 28, 10, False),
                                           ("H", 15, 3, False)]),
    ("V2010/testV2010.accdb", "Table1", "A", [("E", 20, 0, False), ("F", 28, 28, False)]),
    ("V2000/delColTestV2000.mdb", "Table1", "data", [("id", 18, 6, True), ("id2", 28, 10, True)]),
    ("V2010/delColTestV2010.accdb", "Table1", "data", [("id", 17, 2, True), ("id2", 15, 3, True)]),
]

def decimal_copy(samples, relative, folder, columns):
    """A copy of the sample file relative in folder, the tables named in
    columns emptied and their columns made Decimal: columns lists (table,
    column, precision, scale)."""
    if not (samples / relative).is_file():
        pytest.skip(f"{relative} not found")
    jetdump = require_jetdump()
    path = sample_copy(samples, relative, folder)
    for table in dict.fromkeys(t for t, *_ in columns):
        run_tool([jetdump, "--sql", path, f"DELETE FROM [{table}]"], timeout=120)
    for table, column, precision, scale in columns:
        run_tool([jetdump, "--make-decimal", path, table, column, precision, scale], timeout=120)
    return path


def unit(scale):
    return D(1).scaleb(-scale)


def column_values(rng, precision, scale, count):
    """count values of the column's type: pairs a unit apart with about as
    many digits as the precision allows (past a double's 15), the extremes,
    zero and -0, small values and NULL."""
    top = 10 ** precision - 1
    values = [D(top).scaleb(-scale), D(-top).scaleb(-scale), D(0), D("-0"), unit(scale),
              -unit(scale), None]
    while len(values) < count:
        r = rng.random()
        if r < 0.1:
            values.append(None)
            continue
        n = rng.randrange(-top, top + 1)
        if r < 0.35:
            n //= 10 ** rng.randrange(0, precision)
        values.append(D(n).scaleb(-scale))
        if r > 0.6 and abs(n) < top:
            values.append(D(n + 1).scaleb(-scale))  # its neighbour, a unit above
    rng.shuffle(values)
    return values[:count]


def as_decimal(v):
    """A value the module gives for a Decimal column or an aggregate of one
    (Decimal, int, float or text), as a Decimal."""
    if v is None or isinstance(v, D):
        return v
    return D(repr(v)) if isinstance(v, float) else D(str(v))


@pytest.fixture(scope="module", params=FIXTURES, ids=[f"{f[0]}:{f[1]}" for f in FIXTURES])
def table(request, tmp_path_factory, samples):
    relative, name, key, columns = request.param
    path = decimal_copy(samples, relative, tmp_path_factory.mktemp("deccmp"),
                        [(name, c, p, s) for c, p, s, _ in columns])
    rng = random.Random(f"{SEED}:{relative}")
    con, model = filled(path, name, key, [(c, p, s) for c, p, s, _ in columns], rng, ROWS)
    yield con, name, key, columns, model, rng
    con.close()


def filled(path, name, key, columns, rng, rows, extra=None):
    """A connection to path whose table name holds rows seeded rows (keys
    r0, r1 ... in the text column key; values of each (column, precision,
    scale) of columns, and of each further column of extra, {column: the
    values of rows in turn}), and the model of them: {key: {column:
    value}}."""
    per_column = dict(extra or {})
    per_column.update({c: column_values(rng, p, s, rows) for c, p, s in columns})
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    names = ", ".join(f"[{c}]" for c in per_column)
    marks = ", ".join("?" for _ in per_column)
    model = {}
    for i in range(rows):
        row = {c: values[i] for c, values in per_column.items()}
        k = f"r{i}"
        cur.execute(f"INSERT INTO [{name}] ([{key}], {names}) VALUES (?, {marks})",
                    (k, *row.values()))
        model[k] = row
    con.commit()
    return con, model


def keys_where(model, column, test):
    return sorted(k for k, row in model.items() if row[column] is not None and test(row[column]))


OPS = {
    "=": lambda a, b: a == b, "<>": lambda a, b: a != b, "<": lambda a, b: a < b,
    "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b,
}


# IS and IS NOT (also written IS NOT DISTINCT FROM and IS DISTINCT FROM)
# compare as = and <> do, except that NULL is a value of its own: NULL IS
# NULL holds, NULL IS a number does not.
def is_same(a, b):
    return a == b if a is not None and b is not None else a is b


NULL_OPS = {
    "IS": is_same, "IS NOT DISTINCT FROM": is_same,
    "IS NOT": lambda a, b: not is_same(a, b), "IS DISTINCT FROM": lambda a, b: not is_same(a, b),
}


def probes(rng, model, column, scale):
    """Values to compare with: stored ones and their neighbours a unit
    apart, zero and -0."""
    stored = [r[column] for r in model.values() if r[column] is not None]
    out = [D(0), D("-0")]
    for v in rng.sample(stored, min(6, len(stored))):
        out += [v, v + unit(scale), v - unit(scale)]
    return out


def test_conditions_answer_by_value(table):
    con, name, key, columns, model, rng = table
    cur = con.cursor()
    problems = []
    for column, precision, scale, _ in columns:
        for p in probes(rng, model, column, scale):
            for op, test in OPS.items():
                for given in (p, str(p)):
                    got = sorted(r[0] for r in cur.execute(
                        f"SELECT [{key}] FROM [{name}] WHERE [{column}] {op} ?", (given,)))
                    want = keys_where(model, column, lambda v: test(v, p))
                    if got != want:
                        problems.append(f"{column} {op} {given!r}: {got[:5]} != {want[:5]}")
        for p in probes(rng, model, column, scale) + [None]:
            for op, test in NULL_OPS.items():
                for given in (p, str(p)) if p is not None else (None,):
                    got = sorted(r[0] for r in cur.execute(
                        f"SELECT [{key}] FROM [{name}] WHERE [{column}] {op} ?", (given,)))
                    want = sorted(k for k, row in model.items() if test(row[column], p))
                    if got != want:
                        problems.append(f"{column} {op} {given!r}: {got[:5]} != {want[:5]}")
        stored = sorted({r[column] for r in model.values() if r[column] is not None})
        low, high = stored[len(stored) // 4], stored[len(stored) // 2]
        got = sorted(r[0] for r in cur.execute(
            f"SELECT [{key}] FROM [{name}] WHERE [{column}] BETWEEN ? AND ?", (low, high)))
        if got != keys_where(model, column, lambda v: low <= v <= high):
            problems.append(f"{column} BETWEEN {low} AND {high}")
        # The engine takes an IN list's values in the column's affinity, a
        # decimal of more than 15 digits as a double: only the lists of a
        # column that holds no such decimal answer to the digit.
        if precision <= 15:
            listed = rng.sample(stored, 3) + [stored[0] + unit(scale)]
            got = sorted(r[0] for r in cur.execute(
                f"SELECT [{key}] FROM [{name}] WHERE [{column}] IN (?, ?, ?, ?)", listed))
            if got != keys_where(model, column, lambda v: v in listed):
                problems.append(f"{column} IN {listed}")
        # Number constants written in the statement.
        for constant in ("0", "-1", "1", "0.5", "-0.25", "100"):
            for op, test in OPS.items():
                got = sorted(r[0] for r in cur.execute(
                    f"SELECT [{key}] FROM [{name}] WHERE [{column}] {op} {constant}"))
                want = keys_where(model, column, lambda v: test(v, D(constant)))
                if got != want:
                    problems.append(f"{column} {op} {constant}: {got[:5]} != {want[:5]}")
    assert not problems, f"{len(problems)} conditions differ:\n" + "\n".join(problems[:12])


def test_group_by_and_distinct_by_value(table):
    # Each decimal reaches the engine in one form (a number where a double
    # holds it, else its text), so equal values group together and values a
    # unit apart past a double's precision stay apart.
    con, name, key, columns, model, _ = table
    cur = con.cursor()
    for column, *_ in columns:
        stored = [r[column] for r in model.values() if r[column] is not None]
        groups = {}
        for v in stored:
            groups[v] = groups.get(v, 0) + 1
        got = cur.execute(f"SELECT [{column}], count(*) FROM [{name}] GROUP BY [{column}]").fetchall()
        assert sorted((as_decimal(v), n) for v, n in got if v is not None) == sorted(groups.items())
        (distinct,) = cur.execute(f"SELECT count(DISTINCT [{column}]) FROM [{name}]").fetchone()
        assert distinct == len(groups), column


def test_values_read_back_whole(table):
    con, name, key, columns, model, _ = table
    cur = con.cursor()
    for k, *values in cur.execute(f"SELECT [{key}], " + ", ".join(f"[{c}]" for c, *_ in columns) +
                                  f" FROM [{name}]"):
        assert [as_decimal(v) for v in values] == [model[k][c] for c, *_ in columns], k


@pytest.mark.parametrize("op", ["=", "IS", "IS NOT DISTINCT FROM"])
def test_delete_by_a_decimal_removes_only_its_row(table, op):
    con, name, key, columns, model, rng = table
    cur = con.cursor()
    column, _, scale, _ = columns[-1]
    # A value whose neighbour a unit above is stored as well, where there is one.
    stored = [r[column] for r in model.values() if r[column] is not None]
    pairs = [v for v in stored if v + unit(scale) in stored and v != 0] or stored
    victim = pairs[0]
    want = keys_where(model, column, lambda v: v == victim)
    try:
        cur.execute(f"DELETE FROM [{name}] WHERE [{column}] {op} ?", (victim,))
        assert cur.rowcount == len(want)
        left = sorted(r[0] for r in cur.execute(f"SELECT [{key}] FROM [{name}]"))
        assert left == sorted(k for k in model if k not in want)
    finally:
        con.rollback()


def test_functions_take_a_long_decimal_as_its_number(samples):
    # A Decimal value of more digits than a double holds reaches the engine
    # as its text; the Access functions that take a number read it as one,
    # as the engine's own arithmetic does, and refuse a text that is none.
    path = samples / "V2010/calcFieldTestV2010.accdb"
    if not path.is_file():
        pytest.skip("calcFieldTestV2010.accdb not found")
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        rows = cur.execute("SELECT ID, BigNumTest, abs(BigNumTest), int(BigNumTest), "
                           "round(BigNumTest, 2), BigNumTest + 0 FROM Table1 ORDER BY ID").fetchall()
        assert len(rows) == 4
        for _, value, absolute, whole, rounded, plus in rows:
            x = float(value)
            assert (absolute, whole, plus) == (abs(x), int(D(value).to_integral_value(decimal.ROUND_FLOOR)), x)
            assert rounded == pytest.approx(round(x, 2), rel=1e-15, abs=1e-15)
        with pytest.raises(access.OperationalError, match='Argument 1 of function "ROUND" is not a number'):
            cur.execute("SELECT round('abc', 2)")


def test_primary_key_decimal_finds_only_its_row(samples, tmp_path):
    # An equality on every column of a unique index is a plan of one row:
    # the value must find that row and no neighbour a unit apart.
    path = decimal_copy(samples, "V2007/oldDatesV2007.accdb", tmp_path, [("Table1", "ID", 24, 5)])
    keys = [D("1020304050607080.12344"), D("1020304050607080.12345"), D("1020304050607080.12346")]
    with access.connect(Database=str(path), Autocommit=False) as con:
        cur = con.cursor()
        cur.executemany("INSERT INTO Table1 (ID) VALUES (?)", [(k,) for k in keys])
        assert cur.execute("SELECT ID FROM Table1 WHERE ID = ?", (keys[1],)).fetchall() == [(keys[1],)]
        cur.execute("UPDATE Table1 SET DateField = NULL WHERE ID = ?", (keys[1],))
        assert cur.rowcount == 1
        cur.execute("DELETE FROM Table1 WHERE ID = ?", (keys[1],))
        assert cur.rowcount == 1
        assert [r[0] for r in cur.execute("SELECT ID FROM Table1 ORDER BY ID")] == [keys[0], keys[2]]


def test_join_is_checked_by_the_decimal_table_read_inside(samples, tmp_path):
    # A join's condition reaches the table the engine reads inside the loop:
    # one whose column is a Decimal compares it to the last digit, whatever
    # the other column holds (a Decimal, a number's text).
    path = decimal_copy(samples, "V2003/indexTestV2003.mdb", tmp_path,
                        [("Table2", "id", 28, 6), ("Table3", "id", 28, 6)])
    below, given, above = D("102030405060.654320"), D("102030405060.654321"), D("102030405060.654322")
    with access.connect(Database=str(path), Autocommit=False) as con:
        cur = con.cursor()
        cur.executemany("INSERT INTO Table2 (id, data) VALUES (?, ?)",
                        [(below, "below"), (given, "given"), (above, "above")])
        cur.execute("INSERT INTO Table3 (id, data) VALUES (?, ?)", (given, str(given)))
        for joined, want in [
            ("Table2 JOIN Table3 ON Table2.id = Table3.id", ["given"]),
            ("Table2 CROSS JOIN Table3 ON Table2.id = Table3.id", ["given"]),
            ("Table3 CROSS JOIN Table2 ON Table2.id = Table3.id", ["given"]),
            ("Table3 CROSS JOIN Table2 ON Table2.id = Table3.data", ["given"]),
            ("Table3 CROSS JOIN Table2 ON Table2.id < Table3.data", ["below"]),
            ("Table3 CROSS JOIN Table2 ON Table2.id IS Table3.data", ["given"]),
        ]:
            got = sorted(r[0] for r in cur.execute(f"SELECT Table2.data FROM {joined}"))
            assert got == want, joined
