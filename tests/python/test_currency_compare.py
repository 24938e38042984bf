"""Currency columns compare by the amount they store, to the last 1/10,000.

Copies of sample files get Currency columns (the one the file has, and
fixed-length columns made Currency with jetdump --make-currency): without an
index, with an index and with a unique one, in Jet4 and Access 2010 files.
Seeded rows written through the module hold amounts 1/10,000 apart past a
double's precision (above 2^53/10^4), the ends of the type, 0, -0 and NULL.
Conditions (=, <>, <, <=, >, >=, BETWEEN, IS, IS NOT) against the stored
amounts and their neighbours, given as Decimal, text and float, amounts of
more than four decimals and amounts past the type's range, then run through
the module, and the answers must be those of a Python decimal model: a
given number is compared with the amount by value, exactly (3.50000001 is
not 3.5: the engine, which checks NOT (H <> x) and IN lists itself, says
so too), a float with the double SQL holds for the amount, and a text that
is no number is greater than every amount.

CURCMP_SEED overrides the fixed random start.
"""
import csv
import decimal
import io
import os
import random

import pytest

import access
from conftest import currency_copy, require_jetdump, run_tool

D = decimal.Decimal
SEED = int(os.environ.get("CURCMP_SEED", "20261214"))
ROWS = 50
UNIT = D("0.0001")
TOP = D("922337203685477.5807")
BOTTOM = D("-922337203685477.5808")
# 2^53 / 10^4: above it a double no longer tells amounts 1/10,000 apart.
FAR = D(2 ** 53) / 10000

# (file, table, key text column, [columns made Currency], [Currency columns],
# unique): the first column of the list is the one the DELETE and UPDATE
# tests use.
FIXTURES = [
    ("V2000/testV2000.mdb", "Table1", "A", ["E"], ["H", "E"], False),
    ("V2010/testV2010.accdb", "Table1", "A", [], ["H"], False),
    ("V2000/delColTestV2000.mdb", "Table1", "data", ["id", "id2"], ["id", "id2"], False),
    ("V2010/delColTestV2010.accdb", "Table1", "data", ["id", "id2"], ["id", "id2"], False),
    ("V2003/indexTestV2003.mdb", "Table2", "data", ["id"], ["id"], True),
    ("V2010/indexTestV2010.accdb", "Table2", "data", ["id"], ["id"], True),
]


WIDE = decimal.Context(prec=400)


def as_stored(given):
    """The amount a Currency column stores for a given number: rounded half
    to even to four decimals, a float taken as its shortest text (past the
    type's range too, where the amount only orders); None for a text that
    is no number."""
    try:
        number = D(repr(given)) if isinstance(given, float) else D(given)
    except decimal.InvalidOperation:
        return None
    return number.quantize(UNIT, rounding=decimal.ROUND_HALF_EVEN, context=WIDE)


def amounts(rng, count, unique):
    """count amounts: the ends of the type, 0, -0, pairs 1/10,000 apart past
    a double's precision, small ones, and NULL where the column takes it."""
    values = [TOP, BOTTOM, TOP - UNIT, BOTTOM + UNIT, D(0), UNIT, -UNIT]
    if not unique:
        values += [D("-0"), None, None]
    while len(values) < count:
        r = rng.random()
        if r < 0.5:
            n = rng.randrange(int(FAR / UNIT), int(TOP / UNIT) - 1)
            n = n if rng.random() < 0.5 else -n
            values += [D(n) * UNIT, D(n + 1) * UNIT]  # neighbours past a double's reach
        else:
            values.append(D(rng.randrange(-10 ** 9, 10 ** 9)) * UNIT)
    if unique:
        values = list(dict.fromkeys(v for v in values))
    rng.shuffle(values)
    return values[:count]


@pytest.fixture(scope="module", params=FIXTURES, ids=[f"{f[0]}:{f[1]}" for f in FIXTURES])
def table(request, tmp_path_factory, samples):
    relative, name, key, made, columns, unique = request.param
    path = currency_copy(samples, relative, tmp_path_factory.mktemp("curcmp"), name, made)
    rng = random.Random(f"{SEED}:{relative}")
    per_column = {c: amounts(rng, ROWS, unique) for c in columns}
    count = min(len(v) for v in per_column.values())
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    model = {}
    names = ", ".join(f"[{c}]" for c in columns)
    marks = ", ".join("?" for _ in columns)
    for i in range(count):
        row = {c: per_column[c][i] for c in columns}
        cur.execute(f"INSERT INTO [{name}] ([{key}], {names}) VALUES (?, {marks})",
                    (f"r{i}", *row.values()))
        model[f"r{i}"] = row
    con.commit()
    yield con, name, key, columns, model, rng, path
    con.close()


def keys_where(model, column, test):
    return sorted(k for k, row in model.items() if test(row[column]))


def bound(given):
    """The value a parameter reaches SQL as: a Decimal that is a double's
    shortest text (and no integer) binds as that double."""
    if isinstance(given, D) and given.is_finite():
        whole = given == given.to_integral_value() and -2 ** 63 <= given < 2 ** 63
        if not whole and D(repr(float(given))) == given:
            return float(given)
    return given


def as_number(given):
    """A given value as the number it is (a float as its shortest text);
    None for a text that is no number."""
    try:
        return D(repr(given)) if isinstance(given, float) else D(given)
    except decimal.InvalidOperation:
        return None


def compared(op, stored, given, read_as=None):
    """Whether stored op given holds in the model: NULL passes no comparison
    but IS and IS NOT, a text that is no number is above every amount. A
    double is compared with the double the stored amount reads as (read_as,
    the double SQL sees), as SQL compares them; any other number with the
    amount, exactly."""
    given = bound(given)
    if stored is None or given is None:
        if op in ("IS", "IS NOT"):
            return (stored is given) == (op == "IS")
        return False
    number = as_number(given)
    if isinstance(given, float):
        held = float(stored) if read_as is None else read_as
        order = (held > given) - (held < given)
    elif number is None:
        order = -1
    else:
        order = (stored > number) - (stored < number)
    return {"=": order == 0, "IS": order == 0, "<>": order != 0, "IS NOT": order != 0,
            "<": order < 0, "<=": order <= 0, ">": order > 0, ">=": order >= 0}[op]


OPERATORS = ["=", "<>", "<", "<=", ">", ">=", "IS", "IS NOT"]
# Amounts of more than four decimals, past the type's range, and texts that
# are no number; each given as it stands.
ODD = [D("0.00005"), D("0.00015"), D("-0.00025"), D("1.000050000000000001"), "0.00015",
       "12345678901.23455", D("922337203685477.58074"), D("922337203685477.58075"),
       "922337203685477.5808", "-922337203685477.5809", D("-922337203685477.58085"),
       "1e20", "-1e20", 0.00025, 1.00015, 922337203685477.5, -922337203685477.5, 1e300,
       " 2e3 ", "abc", "", 5, -3, 2 ** 62]


def probes(rng, model, column):
    """Stored amounts and their neighbours 1/10,000 apart, in the forms a
    program gives them (Decimal, text, float), zero and -0."""
    stored = [r[column] for r in model.values() if r[column] is not None]
    out = [D(0), D("-0"), "0", "-0"]
    for v in rng.sample(stored, min(6, len(stored))):
        for n in (v, v + UNIT, v - UNIT):
            if BOTTOM <= n <= TOP:
                out += [n, str(n)]
        out.append(float(v))
    return out


def test_conditions_answer_by_amount(table):
    con, name, key, columns, model, rng, path = table
    cur = con.cursor()
    problems = []
    for column in columns:
        # The double SQL holds for each amount.
        read_as = dict(cur.execute(f"SELECT [{key}], [{column}] FROM [{name}]").fetchall())

        def where(op, given):
            return sorted(k for k, row in model.items()
                          if compared(op, row[column], given, read_as[k]))

        for given in probes(rng, model, column) + ODD + [None]:
            for op in OPERATORS:
                if given is None and op not in ("IS", "IS NOT"):
                    continue
                got = sorted(r[0] for r in cur.execute(
                    f"SELECT [{key}] FROM [{name}] WHERE [{column}] {op} ?", (given,)))
                want = where(op, given)
                if got != want:
                    problems.append(f"{column} {op} {given!r}: {got[:4]} != {want[:4]}")
        stored = sorted(r[column] for r in model.values() if r[column] is not None)
        for low, high in [(stored[len(stored) // 4], stored[len(stored) // 2]),
                          (stored[-2], stored[-1]), (str(stored[1] + UNIT), str(stored[-2] - UNIT))]:
            got = sorted(r[0] for r in cur.execute(
                f"SELECT [{key}] FROM [{name}] WHERE [{column}] BETWEEN ? AND ?", (low, high)))
            want = sorted(set(where(">=", low)) & set(where("<=", high)))
            if got != want:
                problems.append(f"{column} BETWEEN {low!r} AND {high!r}: {got[:4]} != {want[:4]}")
        # Number constants written in the statement.
        for constant in ("0", "-1", "1", "0.5", "-0.00005", "0.00015", "922337203685477"):
            for op in OPERATORS[:6]:
                got = sorted(r[0] for r in cur.execute(
                    f"SELECT [{key}] FROM [{name}] WHERE [{column}] {op} {constant}"))
                want = where(op, float(constant) if "." in constant else int(constant))
                if got != want:
                    problems.append(f"{column} {op} {constant}: {got[:4]} != {want[:4]}")
    assert not problems, f"{len(problems)} conditions differ:\n" + "\n".join(problems[:12])


def test_amounts_are_stored_whole(table):
    # jetdump's export shows every stored digit (SQL reads an amount as a
    # double).
    con, name, key, columns, model, _, path = table
    text = run_tool([require_jetdump(), path, name], timeout=120)
    rows = list(csv.reader(io.StringIO(text)))
    stored = {r[key]: r for r in (dict(zip(rows[0], r)) for r in rows[1:])}
    assert {k: [D(row[c]) if row[c] else None for c in columns] for k, row in stored.items()} == \
        {k: [row[c] for c in columns] for k, row in model.items()}


def neighbours(model, column):
    """A stored amount past a double's precision whose neighbour 1/10,000
    above is stored too."""
    stored = {r[column] for r in model.values() if r[column] is not None}
    return next(v for v in sorted(stored) if v + UNIT in stored and abs(v) > FAR)


@pytest.mark.parametrize("form", [D, str])
@pytest.mark.parametrize("op", ["=", "IS"])
def test_delete_and_update_touch_only_their_amount(table, op, form):
    con, name, key, columns, model, _, path = table
    cur = con.cursor()
    column = columns[0]
    victim = neighbours(model, column)
    want = keys_where(model, column, lambda v: v == victim)
    try:
        cur.execute(f"UPDATE [{name}] SET [{key}] = [{key}] || 'u' WHERE [{column}] {op} ?",
                    (form(victim),))
        assert cur.rowcount == len(want)
        cur.execute(f"DELETE FROM [{name}] WHERE [{column}] {op} ?", (form(victim + UNIT),))
        assert cur.rowcount == len(keys_where(model, column, lambda v: v == victim + UNIT))
        left = sorted(r[0] for r in cur.execute(f"SELECT [{key}] FROM [{name}]"))
        assert left == sorted(k + "u" if k in want else k for k, row in model.items()
                              if row[column] != victim + UNIT)
    finally:
        con.rollback()


@pytest.mark.parametrize("given", [D("123456789012345.67885"), "123456789012345.67895",
                                   D("-123456789012345.67885"), 0.00025, 1234.56785])
def test_where_finds_the_amount_set_writes(table, given):
    # SET stores an amount of more decimals than the column holds rounded
    # half to even; the stored amount finds the row and no neighbour, and
    # the value given finds none, since no amount is that value.
    con, name, key, columns, model, _, path = table
    cur = con.cursor()
    column = columns[0]
    try:
        cur.execute(f"DELETE FROM [{name}]")
        rows = [("w", given)] + [(f"n{i}", as_stored(given) + d * UNIT)
                                 for i, d in enumerate((-1, 1))]
        cur.executemany(f"INSERT INTO [{name}] ([{key}], [{column}]) VALUES (?, ?)", rows[1:])
        cur.execute(f"INSERT INTO [{name}] ([{key}], [{column}]) VALUES ('w', 0)")
        cur.execute(f"UPDATE [{name}] SET [{column}] = ? WHERE [{key}] = 'w'", (given,))
        # The neighbours 1/10,000 on either side are stored: the amount
        # written is the one the model rounds to, and finds its row.
        for value in (as_stored(given), str(as_stored(given))):
            got = [r[0] for r in cur.execute(
                f"SELECT [{key}] FROM [{name}] WHERE [{column}] = ?", (value,))]
            assert got == ["w"], value
        got = [r[0] for r in cur.execute(
            f"SELECT [{key}] FROM [{name}] WHERE [{column}] = ?", (given,))]
        assert got == [], given
    finally:
        con.rollback()


@pytest.mark.parametrize("given", ["9223372036854775808", 2 ** 63, D("922337203685477.5808"),
                                   "-922337203685477.58086", 1e16])
def test_an_amount_past_the_range_is_an_overflow(table, given):
    con, name, key, columns, _, _, path = table
    cur = con.cursor()
    try:
        with pytest.raises(access.OperationalError, match="Variant overflow"):
            cur.execute(f"INSERT INTO [{name}] ([{key}], [{columns[0]}]) VALUES ('x', ?)", (given,))
    finally:
        con.rollback()


def test_join_is_checked_by_the_currency_table_read_inside(samples, tmp_path):
    # A join's condition reaches the table the engine reads inside the loop:
    # one whose column is Currency compares its amounts with a number's
    # text to the last 1/10,000. The amount of the other table's Currency
    # column comes as the double SQL holds for it, which stands for every
    # amount that reads as that double (not for none of them).
    path = currency_copy(samples, "V2010/indexTestV2010.accdb", tmp_path, "Table2", ["id"])
    run_tool([require_jetdump(), "--sql", path, "DELETE FROM [Table3]"], timeout=120)
    run_tool([require_jetdump(), "--make-currency", path, "Table3", "id"], timeout=120)
    given = D("123456789012345.6789")
    with access.connect(Database=str(path), Autocommit=False) as con:
        cur = con.cursor()
        cur.executemany("INSERT INTO Table2 (id, data) VALUES (?, ?)",
                        [(given - UNIT, "below"), (given, "given"), (given + UNIT, "above")])
        cur.execute("INSERT INTO Table3 (id, data) VALUES (?, ?)", (given, str(given)))
        for joined, want in [
            ("Table2 JOIN Table3 ON Table2.id = Table3.id", ["above", "below", "given"]),
            ("Table3 CROSS JOIN Table2 ON Table2.id = Table3.id", ["above", "below", "given"]),
            ("Table3 CROSS JOIN Table2 ON Table2.id = Table3.data", ["given"]),
            ("Table3 CROSS JOIN Table2 ON Table2.id < Table3.data", ["below"]),
            ("Table3 CROSS JOIN Table2 ON Table2.id >= Table3.data", ["above", "given"]),
        ]:
            got = sorted(r[0] for r in cur.execute(f"SELECT Table2.data FROM {joined}"))
            assert got == want, joined
