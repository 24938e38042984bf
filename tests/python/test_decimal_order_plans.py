"""A Decimal order holds whatever road the engine's plan takes to the rows.

A Decimal value of more than 15 significant digits reaches the engine as
its text, and the engine's own sort puts every text after every number;
the table gives such an order itself. These seeded queries put that order
beside every kind of condition on another column of the table (=, a
range, an IN list of constants or of a subquery, an OR that the engine
turns into an IN or may split into one scan per branch, LIKE, IS NULL)
and beside an IN list (of values, of a subquery, or an OR the engine makes
one) on the ordered Decimal column itself, and under LIMIT and
OFFSET, GROUP BY, DISTINCT, max(), a subquery, a join that reads the
Decimal table first, and DELETE and UPDATE ... ORDER BY ... LIMIT. The
answers must be those of a Python model of the same rows (Python's decimal
module orders the values): ascending with the NULLs first, descending with
the NULLs last.

Copies of sample files get Decimal columns of up to 28 digits (jetdump
--make-decimal), indexed and not, on a Jet4 and an Access 2010 file, beside
an indexed Long Integer column that the conditions name.

DECPLAN_SEED overrides the fixed random start.
"""
import decimal
import os
import random
from functools import cmp_to_key

import pytest

import access
from test_decimal_compare import as_decimal, decimal_copy, filled

D = decimal.Decimal
SEED = int(os.environ.get("DECPLAN_SEED", "20261214"))
ROWS = 60
QUERIES = 120

# (file, table, text key column, whole-number column, [(Decimal column,
# precision, scale)]). The columns of the delColTest files have an index.
FIXTURES = [
    ("V2000/testV2000.mdb", "Table1", "A", "E", [("F", 28, 10), ("H", 20, 0)]),
    ("V2010/testV2010.accdb", "Table1", "A", "E", [("F", 28, 6), ("H", 18, 4)]),
    ("V2000/delColTestV2000.mdb", "Table1", "data", "id", [("id2", 28, 10)]),
    ("V2010/delColTestV2010.accdb", "Table1", "data", "id", [("id2", 28, 4)]),
]


@pytest.fixture(scope="module", params=FIXTURES, ids=[f"{f[0]}:{f[1]}" for f in FIXTURES])
def table(request, tmp_path_factory, samples):
    relative, name, key, number, columns = request.param
    path = decimal_copy(samples, relative, tmp_path_factory.mktemp("decplan"),
                        [(name, c, p, s) for c, p, s in columns])
    rng = random.Random(f"{SEED}:{relative}")
    # Few distinct numbers, so that an IN value or an OR branch finds
    # several rows; some NULL.
    numbers = [rng.choice([None] + list(range(12))) for _ in range(ROWS)]
    con, model = filled(path, name, key, columns, rng, ROWS, extra={number: numbers})
    yield con, name, key, number, [c for c, *_ in columns], model, rng
    con.close()


def value_groups(model, column):
    """The distinct stored values of column in groups of values that a
    double does not tell apart (neighbours a unit apart past 15 digits),
    ascending. The engine compares an IN list on a Decimal column exactly
    or, where a value of more than 15 digits takes part, at a double's
    precision; a list that names every value of the groups it touches picks
    the same rows either way."""
    groups = []
    for x in sorted({row[column] for row in model.values() if row[column] is not None}):
        if groups and abs(x - groups[-1][-1]) <= abs(x) * D("1e-14"):
            groups[-1].append(x)
        else:
            groups.append([x])
    return groups


def decimal_list(rng, model, column):
    """Every value of a few seeded groups of column's values, each given as
    a Decimal (one of more than 15 digits also as its text), and the keys
    of the rows that hold one. (The engine reads a shorter text as a double
    of its own, at times a unit in the last place off the nearest one that
    the column's value reaches it as: -0.0229702659.)"""
    groups = value_groups(model, column)
    listed = [x for g in rng.sample(groups, min(len(groups), rng.randrange(2, 6))) for x in g]
    given = [str(x) if len(x.as_tuple().digits) > 15 and rng.random() < 0.5 else x
             for x in listed]
    return given, sorted(k for k in model if model[k][column] in listed)


def condition(rng, name, key, number, column, model):
    """A seeded WHERE clause (with its parameters) on the table's rows, and
    the keys of the rows it selects."""
    keys = sorted(model)
    n = lambda k: model[k][number]
    v = lambda: rng.randrange(12)
    kind = rng.choice(["none", "=", "range", "in", "in-select", "or", "or-columns", "or-decimal",
                       "like", "is-null", "number-null", "in-and", "or-and-in-select",
                       "decimal-in", "decimal-or", "decimal-in-select"])
    if kind == "none":
        return "", [], keys
    if kind == "=":
        a = v()
        return f"[{number}] = ?", [a], [k for k in keys if n(k) == a]
    if kind == "range":
        a = v()
        b = a + rng.randrange(4)
        return (f"[{number}] BETWEEN ? AND ?", [a, b],
                [k for k in keys if n(k) is not None and a <= n(k) <= b])
    if kind == "in":
        # A text among the numbers stands for its number ('7' is 7).
        vals = rng.sample(range(12), rng.randrange(2, 6))
        listed = [f"'{x}'" if rng.random() < 0.2 else str(x) for x in vals]
        return (f"[{number}] IN ({', '.join(listed)})", [], [k for k in keys if n(k) in vals])
    if kind == "in-select":
        a = v()
        return (f"[{number}] IN (SELECT [{number}] FROM [{name}] WHERE [{number}] < ?)", [a],
                [k for k in keys if n(k) is not None and n(k) < a])
    if kind == "or":
        a, b = v(), v()
        return f"[{number}] = ? OR [{number}] = ?", [a, b], [k for k in keys if n(k) in (a, b)]
    if kind == "or-columns":
        a, b = v(), rng.choice(keys)
        return f"[{number}] = ? OR [{key}] = ?", [a, b], [k for k in keys if n(k) == a or k == b]
    if kind == "or-decimal":
        # An OR of conditions on two indexed columns, which the engine may
        # split into one scan per branch.
        a, op = v(), rng.choice([">", "<"])
        test = (lambda x: x > 0) if op == ">" else (lambda x: x < 0)
        return (f"[{number}] = ? OR [{column}] {op} 0", [a],
                [k for k in keys if n(k) == a or (model[k][column] is not None
                                                  and test(model[k][column]))])
    if kind == "or-and-in-select":
        vals = [v(), v(), v()]
        return (f"([{number}] = ? OR [{number}] = ? OR [{number}] = ?) AND [{number}] IN "
                f"(SELECT [{number}] FROM [{name}])", vals, [k for k in keys if n(k) in vals])
    if kind == "decimal-in":
        given, picked = decimal_list(rng, model, column)
        return f"[{column}] IN ({', '.join('?' for _ in given)})", given, picked
    if kind == "decimal-or":
        # The engine makes an IN list of an OR of equalities on one column.
        given, picked = decimal_list(rng, model, column)
        return " OR ".join(f"[{column}] = ?" for _ in given), given, picked
    if kind == "decimal-in-select":
        # The subquery gives the values of the rows that hold the listed ones.
        listed, picked = decimal_list(rng, model, column)
        return (f"[{column}] IN (SELECT [{column}] FROM [{name}] WHERE [{key}] IN "
                f"({', '.join('?' for _ in picked)}))", picked, picked)
    if kind == "like":
        return f"[{key}] LIKE 'r1%'", [], [k for k in keys if k.startswith("r1")]
    if kind == "is-null":
        test = rng.choice(["IS NULL", "IS NOT NULL"])
        return (f"[{column}] {test}", [],
                [k for k in keys if (model[k][column] is None) == (test == "IS NULL")])
    if kind == "number-null":
        return f"[{number}] IS NULL", [], [k for k in keys if n(k) is None]
    vals = rng.sample(range(12), 3)
    bound = rng.choice(keys)
    return (f"[{number}] IN ({', '.join(map(str, vals))}) AND [{key}] >= ?", [bound],
            [k for k in keys if n(k) in vals and k >= bound])


def compare(desc):
    """The engine's order of one term: NULL first ascending, last descending."""
    def c(a, b):
        r = (a is not None) - (b is not None) if a is None or b is None else (a > b) - (a < b)
        return -r if desc else r
    return c


def ordered(rows, terms):
    """rows (tuples) sorted by terms: [(position in the tuple, desc)]."""
    cs = [(i, compare(desc)) for i, desc in terms]

    def by(a, b):
        for i, c in cs:
            r = c(a[i], b[i])
            if r:
                return r
        return 0
    return sorted(rows, key=cmp_to_key(by))


def where_of(cond):
    return f" WHERE {cond}" if cond else ""


def check_select(cur, rng, name, number, column, model, cond, params, picked):
    desc = rng.random() < 0.5
    second = rng.random() < 0.3
    desc2 = rng.random() < 0.5
    order = f"[{column}]{' DESC' if desc else ''}"
    terms = [(0, desc)]
    if second:
        order += f", [{number}]{' DESC' if desc2 else ''}"
        terms.append((1, desc2))
    rows = [(model[k][column], model[k][number]) for k in picked]
    want = ordered(rows, terms)
    tail = rng.choice(["", "", " LIMIT 5", " LIMIT 7 OFFSET 3"])
    if tail == " LIMIT 5":
        want = want[:5]
    elif tail:
        want = want[3:10]
    inner = f"SELECT [{column}], [{number}] FROM [{name}]{where_of(cond)} ORDER BY {order}{tail}"
    sql = inner if tail == "" or rng.random() < 0.5 else f"SELECT * FROM ({inner})"
    got = [(as_decimal(a), b) for a, b in cur.execute(sql, params).fetchall()]
    if not second:
        got, want = [g[0] for g in got], [w[0] for w in want]
    assert got == want, (sql, params)


def check_aggregate(cur, rng, name, number, column, model, cond, params, picked):
    values = [model[k][column] for k in picked]
    present = [x for x in values if x is not None]
    shape = rng.choice(["max", "group", "distinct"])
    if shape == "max":
        sql = f"SELECT max([{column}]) FROM [{name}]{where_of(cond)}"
        got = as_decimal(cur.execute(sql, params).fetchone()[0])
        assert got == (max(present) if present else None), (sql, params)
    elif shape == "group":
        sql = (f"SELECT [{column}], count(*) FROM [{name}]{where_of(cond)} GROUP BY [{column}] "
               f"ORDER BY [{column}]")
        groups = {}
        for x in values:
            groups[x] = groups.get(x, 0) + 1
        want = ordered(list(groups.items()), [(0, False)])
        got = [(as_decimal(a), c) for a, c in cur.execute(sql, params).fetchall()]
        assert got == want, (sql, params)
    else:
        sql = f"SELECT DISTINCT [{column}] FROM [{name}]{where_of(cond)} ORDER BY [{column}] DESC"
        want = [r[0] for r in ordered([(x,) for x in set(values)], [(0, True)])]
        got = [as_decimal(r[0]) for r in cur.execute(sql, params).fetchall()]
        assert got == want, (sql, params)


def check_join(cur, rng, name, key, number, column, model, cond, params, picked):
    """The Decimal table read first (CROSS JOIN keeps it outside)."""
    desc = rng.random() < 0.5
    cond = cond.replace("[", "t.[") if cond else ""
    sql = (f"SELECT t.[{column}] FROM [{name}] t CROSS JOIN [{name}] o ON o.[{key}] = t.[{key}]"
           f"{where_of(cond)} ORDER BY t.[{column}]{' DESC' if desc else ''}")
    if "SELECT" in cond[1:]:
        return  # the subquery's own columns would be the outer table's
    want = [r[0] for r in ordered([(model[k][column],) for k in picked], [(0, desc)])]
    got = [as_decimal(r[0]) for r in cur.execute(sql, params).fetchall()]
    assert got == want, (sql, params)


def check_write(con, rng, name, key, number, column, model, cond, params, picked):
    """DELETE or UPDATE ... ORDER BY the Decimal column LIMIT k takes the
    first k rows of that order (among equal values, any)."""
    cur = con.cursor()
    desc = rng.random() < 0.5
    k = rng.randrange(1, 4)
    want = sorted((x for x in (r[0] for r in ordered([(model[p][column],) for p in picked],
                                                      [(0, desc)])[:k])),
                  key=lambda x: (x is not None, x or 0))
    order = f" ORDER BY [{column}]{' DESC' if desc else ''} LIMIT {k}"
    try:
        if rng.random() < 0.5:
            sql = f"DELETE FROM [{name}]{where_of(cond)}{order}"
            cur.execute(sql, params)
            left = {r[0] for r in cur.execute(f"SELECT [{key}] FROM [{name}]").fetchall()}
            gone = [model[p][column] for p in model if p not in left]
        else:
            sql = f"UPDATE [{name}] SET [{number}] = -1{where_of(cond)}{order}"
            cur.execute(sql, params)
            gone = [as_decimal(r[0]) for r in cur.execute(
                f"SELECT [{column}] FROM [{name}] WHERE [{number}] = -1").fetchall()]
        gone.sort(key=lambda x: (x is not None, x or 0))
        assert gone == want, (sql, params)
    finally:
        con.rollback()


def plan_only(cur, rng, name, number, column):
    """A statement of the same columns and order that the engine plans but
    never runs to a cursor: what the table noted while planning it is no
    part of the next statement's plan."""
    order = f"ORDER BY [{column}]"
    query = f"SELECT [{column}] FROM [{name}] WHERE [{number}] = 1 OR [{number}] = 2 {order}"
    statement = rng.choice([f"EXPLAIN QUERY PLAN {query}", f"EXPLAIN {query}",
                            f"{query} LIMIT 0",
                            query.replace(order, f"AND ? = 1 {order}")])
    try:
        cur.execute(statement).fetchall()
    except access.Error:
        pass  # the missing parameter: refused after the engine planned it


def test_seeded_decimal_orders_under_every_plan(table):
    con, name, key, number, columns, model, rng = table
    cur = con.cursor()
    wrong = []
    for _ in range(QUERIES):
        column = rng.choice(columns)
        if rng.random() < 0.3:
            plan_only(cur, rng, name, number, column)
        cond, params, picked = condition(rng, name, key, number, column, model)
        check = rng.choice([check_select, check_select, check_aggregate, check_join, check_write])
        # Every query runs: the wrong answers are reported together.
        try:
            if check is check_write:
                check_write(con, rng, name, key, number, column, model, cond, params, picked)
            elif check is check_join:
                check_join(cur, rng, name, key, number, column, model, cond, params, picked)
            else:
                check(cur, rng, name, number, column, model, cond, params, picked)
        except AssertionError as e:
            wrong.append(str(e).splitlines()[0])
    assert not wrong, "\n".join(wrong)
