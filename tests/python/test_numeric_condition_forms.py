"""One condition written in different spellings selects the same rows.

`c = x`, `x = c`, `NOT (c <> x)`, `c IN (x)`, `c IN (x, y)`, `c IN (SELECT
x)`, `(c = x OR c = y)`, `c BETWEEN x AND x`, `c >= x AND c <= x`, `NOT (c
< x OR c > x)` and `c IS x` say the same thing; some reach the table, which
checks them itself, the others the engine alone. Each must answer as the
others do, and as a Python model that compares by value: a float as the
double it is, any other number exactly.

Copies of sample files get Decimal columns of 18 and 28 digits (jetdump
--make-decimal) and Currency columns (jetdump --make-currency, or the one the
file has), with and without an index, beside a Long Integer and a Double
column, on a Jet4 and an Access 2010 file, with seeded rows: values of at
most 15 digits with up to four decimals, values of more digits in the
28-digit column, zero and NULL. The values x are stored values and values a
little off them (more decimals than a Currency amount holds, a neighbour),
written in the statement and given as float, Decimal and text parameters;
y matches no row.

A value of more than 15 significant digits, given or stored, is compared
exactly by the table, and as a double by the engine, which holds no more
(a double stands for its shortest text, which no stored value of more
than 17 digits is): the spellings the engine checks itself answer
otherwise for such values, which are therefore not given here
(test_decimal_compare covers the table's answers for them).

FORMS_SEED overrides the fixed random start.
"""
import decimal
import os
import random

import pytest

import access
from conftest import require_jetdump, run_tool
from test_decimal_compare import decimal_copy

D = decimal.Decimal
SEED = int(os.environ.get("FORMS_SEED", "20261215"))
ROWS = 40

# (file, table, key text column, [(Decimal column, precision, scale)],
# [columns made Currency], {column: kind} of every column compared).
FIXTURES = [
    ("V2010/testV2010.accdb", "Table1", "A", [("C", 18, 4), ("D", 28, 10)], [],
     {"C": "decimal", "D": "decimal", "E": "long", "F": "double", "H": "currency"}),
    ("V2000/testV2000.mdb", "Table1", "A", [("C", 18, 4), ("D", 28, 10)], [],
     {"C": "decimal", "D": "decimal", "E": "long", "F": "double", "H": "currency"}),
    ("V2010/delColTestV2010.accdb", "Table1", "data", [("id2", 28, 10)], ["id"],
     {"id": "currency", "id2": "decimal"}),
]

FORMS = [
    "{c} = {x}", "{x} = {c}", "NOT ({c} <> {x})", "{c} IN ({x})", "{c} IN ({x}, {y})",
    "{c} IN (SELECT {x})", "({c} = {x} OR {c} = {y})", "{c} BETWEEN {x} AND {x}",
    "{c} >= {x} AND {c} <= {x}", "NOT ({c} < {x} OR {c} > {x})", "{c} IS {x}",
]


def stored_values(rng, kind, long_digits):
    """ROWS values of a column of kind: short numbers with up to four
    decimals (whole ones for a Long Integer), longer ones where the column
    holds them, zero and NULL."""
    values = [D(0), None]
    while len(values) < ROWS:
        whole = rng.randrange(-10 ** 9, 10 ** 9)
        if kind == "long":
            values.append(D(whole))
        elif long_digits and rng.random() < 0.3:
            values.append(D(rng.randrange(-10 ** 27, 10 ** 27)).scaleb(-10))
        else:
            values.append(D(whole).scaleb(-rng.randrange(0, 5)))
    rng.shuffle(values)
    return values


@pytest.fixture(scope="module", params=FIXTURES, ids=[f[0] for f in FIXTURES])
def table(request, tmp_path_factory, samples):
    relative, name, key, decimals, currencies, kinds = request.param
    path = decimal_copy(samples, relative, tmp_path_factory.mktemp("forms"),
                        [(name, c, p, s) for c, p, s in decimals])
    for column in currencies:
        run_tool([require_jetdump(), "--make-currency", path, name, column], timeout=120)
    rng = random.Random(f"{SEED}:{relative}")
    precision = {c: p for c, p, _ in decimals}
    per_column = {c: stored_values(rng, kind, precision.get(c, 0) > 18) for c, kind in kinds.items()}
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    names = ", ".join(f"[{c}]" for c in kinds)
    marks = ", ".join("?" for _ in kinds)
    model = {}
    for i in range(ROWS):
        row = {c: values[i] for c, values in per_column.items()}
        given = [float(v) if v is not None and kinds[c] == "double" else v for c, v in row.items()]
        cur.execute(f"INSERT INTO [{name}] ([{key}], {names}) VALUES (?, {marks})", (f"r{i}", *given))
        model[f"r{i}"] = row
    con.commit()
    yield con, name, key, kinds, model, rng
    con.close()


def holds(stored, given):
    """Whether a stored value equals a given one, by value: a float as the
    double it is, compared with the stored value's nearest double (the same
    as comparing it exactly with the float's shortest text where the stored
    value has at most 15 digits)."""
    if stored is None:
        return False
    if isinstance(given, float):
        return float(stored) == given
    return stored == D(given)


def short(v):
    return len(v.normalize().as_tuple().digits) <= 15


def probes(rng, model, column):
    """(whether written in the statement, the spelling or parameter, the
    value it stands for) of stored values and values a little off them."""
    stored = [row[column] for row in model.values() if row[column] is not None]
    out = []
    for v in rng.sample(stored, 5) + [D(0)]:
        if not short(v):
            continue
        out += [(True, str(v), v), (False, v, v), (False, str(v), v), (False, float(v), float(v)),
                (True, repr(float(v)), float(v))]
        off = v + D("0.00000001")
        if short(off):
            out += [(True, str(off), off), (False, off, off), (False, str(off), off),
                    (False, float(off), float(off))]
    return out


def test_every_spelling_selects_the_same_rows(table):
    con, name, key, kinds, model, rng = table
    cur = con.cursor()
    problems = []
    for column in kinds:
        for written, spelling, value in probes(rng, model, column):
            if written:
                x, y, params = spelling, "99999.5", {}
            else:
                x, y, params = ":x", ":y", {"x": spelling, "y": 99999.5}
            want = sorted(k for k, row in model.items() if holds(row[column], value))
            for form in FORMS:
                where = form.format(c=f"[{column}]", x=x, y=y)
                used = {k: v for k, v in params.items() if f":{k}" in where}
                got = sorted(r[0] for r in cur.execute(
                    f"SELECT [{key}] FROM [{name}] WHERE {where}", used))
                if got != want:
                    problems.append(f"{column} ({kinds[column]}) {where} {used}: {got[:3]} != {want[:3]}")
    assert not problems, f"{len(problems)} answers differ:\n" + "\n".join(problems[:15])


# Numbers too small for a double: the engine reads each as the double 0
# (-0 equals 0), so a Currency and a Decimal column take them as 0 too, in
# every spelling, on an index and off one. The least double above 0 is
# about 4.9e-324: 2e-324 reads as 0, 3e-324 as that double, which no stored
# value equals.
TINY = [("'1e-400'", "1e-400", True), ("'-1e-400'", "-1e-400", True), (":x", "1e-400", True),
        (":x", D("1E-400"), True), (":x", "0." + "0" * 399 + "1", True), (":x", " -3e-330 ", True),
        (":x", "2e-324", True), (":x", "3e-324", False), (":x", "-3e-324", False)]
# Each spelling with the comparison it stands for.
ORDERED_FORMS = [(form, "=") for form in FORMS] + [
    ("{c} < {x}", "<"), ("NOT ({c} >= {x})", "<"), ("{c} IN (SELECT {c} FROM {t} WHERE {c} < {x})", "<"),
    ("{c} > {x}", ">"), ("NOT ({c} <= {x})", ">"), ("{c} <> {x}", "<>"), ("NOT ({c} = {x})", "<>"),
    ("{c} NOT BETWEEN {x} AND {x}", "<>"), ("{c} NOT IN ({x}, {y})", "<>"),
]


@pytest.mark.parametrize("x, given, is_zero", TINY, ids=[str(t[1]).strip()[:10] for t in TINY])
def test_a_number_column_takes_a_number_too_small_for_a_double_as_zero(table, x, given, is_zero):
    con, name, key, kinds, model, _ = table
    cur = con.cursor()
    value = D(0) if is_zero else D(str(given).strip())
    holds = {"=": lambda a: a == value, "<>": lambda a: a != value,
             "<": lambda a: a < value, ">": lambda a: a > value}
    params = {"x": given} if x == ":x" else {}
    problems = []
    for column in (c for c, kind in kinds.items() if kind in ("currency", "decimal")):
        for form, op in ORDERED_FORMS:
            where = form.format(c=f"[{column}]", x=x, y="99999.5", t=f"[{name}]")
            want = sorted(k for k, row in model.items() if row[column] is not None and holds[op](row[column]))
            got = sorted(r[0] for r in cur.execute(f"SELECT [{key}] FROM [{name}] WHERE {where}",
                                                   params if ":x" in where else {}))
            if got != want:
                problems.append(f"{column} {where} {repr(given)[:24]}: {sorted(set(got) ^ set(want))[:3]}")
    assert not problems, f"{len(problems)} answers differ (rows):\n" + "\n".join(problems)
