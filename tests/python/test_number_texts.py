"""A number given as text is one value on every road into a number column.

Blanks around the digits (the codes 1 to 32) say nothing: every number
column (two Decimal columns, a Long Integer, a Double and a Currency
column) stores such a text as the value it writes, whether added by INSERT
or executemany or set by UPDATE over a stored number (a Decimal column refuses more decimals
than its scale, '1e-400' too, on each road), and a condition (=, <>, IN, <)
given the text selects the rows a Python model selects comparing that value
with the stored ones, a number too small for a double ('1e-400') as 0.
"""
import decimal

import pytest

import access
from test_decimal_compare import decimal_copy

D = decimal.Decimal

def exact(scale):
    """A Decimal column stores a value to its scale and refuses one of more
    decimals (None)."""
    unit = D(1).scaleb(-scale)
    return lambda v: v.quantize(unit) if v == v.quantize(unit, rounding=decimal.ROUND_DOWN) else None


# column: what a written value is stored as.
COLUMNS = {
    "C": exact(4),
    "D": exact(10),
    "E": lambda v: v.to_integral_value(rounding=decimal.ROUND_HALF_EVEN),
    "F": lambda v: D(repr(float(v))),
    "H": lambda v: D(repr(float(v))).quantize(D("0.0001")),
}
# (text, the value it writes)
SPELLINGS = [
    (" 1.5 ", D("1.5")), ("\t-2\n", D("-2")), ("\r\x0b3.25\x0c", D("3.25")),
    ("  1e-400", D("1e-400")), ("-1e-400 ", D("-1e-400")),
    ("1E2", D(100)), (" 1.5e1", D(15)), ("1e-2 ", D("0.01")), ("-2.5E+0\t", D("-2.5")),
    # zero is zero whatever its exponent
    ("0e1001", D(0)), ("-0.0E+99999999999", D(0)),
]
# Control characters are blanks to a write; a condition's text reaches the
# engine too, whose blanks are only these.
WRITTEN_ONLY = [("\x01 -0.5\x1f", D("-0.5"))]


def compared(value):
    """The value a condition compares: a number too small for a double is 0."""
    return D(0) if value != 0 and float(value) == 0 else value


STORED = [D("-2"), D("-0.5"), D(0), D("1.5"), D("3.25"), D(7)]
CONDITIONS = [
    ("{c} = ?", lambda a, b: a == b), ("{c} <> ?", lambda a, b: a != b),
    ("{c} IN (?, 99)", lambda a, b: a == b), ("{c} < ?", lambda a, b: a < b),
]


@pytest.fixture
def cur(samples, tmp_path):
    path = decimal_copy(samples, "V2010/testV2010.accdb", tmp_path,
                        [("Table1", "C", 18, 4), ("Table1", "D", 28, 10)])
    con = access.connect(Database=str(path))
    yield con.cursor()
    con.close()


def read(cur, column, key):
    (value,), = cur.execute(f"SELECT {column} FROM Table1 WHERE A = ?", (key,)).fetchall()
    return D(str(value))


@pytest.mark.parametrize("column", COLUMNS)
def test_a_number_text_writes_its_value_on_every_road(cur, column):
    stored = COLUMNS[column]
    problems = []
    for text, value in SPELLINGS + WRITTEN_ONLY:
        want = stored(value)
        cur.execute("DELETE FROM Table1")
        roads = {
            "INSERT": lambda: cur.execute(
                f"INSERT INTO Table1 (A, {column}, I) VALUES ('k', ?, 0)", (text,)),
            "executemany": lambda: cur.executemany(
                f"INSERT INTO Table1 (A, {column}, I) VALUES (?, ?, 0)", [("k", text)]),
            "UPDATE": lambda: cur.execute(f"UPDATE Table1 SET {column} = ? WHERE A = 'r'", (text,)),
        }
        # The row updated holds a number, which the text is compared with.
        cur.execute(f"INSERT INTO Table1 (A, {column}, I) VALUES ('r', 7, 0)")
        for road, run in roads.items():
            try:
                run()
                got = read(cur, column, "r" if road == "UPDATE" else "k")
            except access.Error as e:
                got = f"refused: {e}"
            if got != want and not (want is None and str(got).startswith("refused")):
                problems.append(f"{road} {text!r}: {got} != {want}")
            cur.execute("DELETE FROM Table1 WHERE A = 'k'")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("column", COLUMNS)
def test_a_number_text_in_a_condition_is_its_value(cur, column):
    model = {f"r{i}": COLUMNS[column](v) for i, v in enumerate(STORED)}
    cur.executemany(f"INSERT INTO Table1 (A, {column}, I) VALUES (?, ?, 0)",
                    [(k, v) for k, v in model.items()])
    problems = []
    for text, value in SPELLINGS:
        for form, holds in CONDITIONS:
            where = form.format(c=column)
            want = sorted(k for k, v in model.items() if holds(v, compared(value)))
            got = sorted(k for k, in cur.execute(f"SELECT A FROM Table1 WHERE {where}", (text,)))
            if got != want:
                problems.append(f"{where} {text!r}: {got} != {want}")
    assert not problems, "\n".join(problems)


# (stored, text): a text whose first 64 digits are the stored number and
# whose further digits are not all zeros.
LONGER_THAN_STORED = [
    (D(1), "1." + "0" * 70 + "1"), (D(-1), "-1." + "0" * 70 + "1"),
    (D("0.5"), "0.4" + "9" * 80), (D(2), "2." + "0" * 63 + "5e0"),
]


@pytest.mark.parametrize("column", ["C", "D"])
@pytest.mark.parametrize("stored,text", LONGER_THAN_STORED, ids=range(len(LONGER_THAN_STORED)))
def test_an_update_text_of_more_decimals_than_the_column_holds_is_refused(cur, column, stored, text):
    # It is no value the column holds, though its first digits are the
    # stored one: the update is refused as an INSERT of it is, and the row
    # keeps its number.
    cur.execute(f"INSERT INTO Table1 (A, {column}, I) VALUES ('r', ?, 0)", (str(stored),))
    for write in (f"UPDATE Table1 SET {column} = ? WHERE A = 'r'",
                  f"INSERT INTO Table1 (A, {column}, I) VALUES ('k', ?, 0)"):
        with pytest.raises(access.DatabaseError, match="is not a valid decimal value"):
            cur.execute(write, (text,))
    assert read(cur, column, "r") == stored
