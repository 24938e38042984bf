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
    for text, value in SPELLINGS:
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


# The blanks the engine skips around a number's digits when it compares a
# text with a number: tab, line feed, vertical tab, form feed, carriage
# return and space. Every other code below 33 around the digits makes the
# text no number, to a write as to a condition.
ENGINE_BLANKS = {9, 10, 11, 12, 13, 32}


@pytest.mark.parametrize("column", COLUMNS)
def test_a_code_around_the_digits_means_one_thing_to_writes_and_conditions(cur, column):
    cur.execute("INSERT INTO Table1 (A, I) VALUES ('u', 0)")
    problems = []
    for code in range(33):
        text = chr(code) + "15" + chr(code)
        cur.execute(f"UPDATE Table1 SET {column} = 7 WHERE A = 'u'")
        cur.execute("DELETE FROM Table1 WHERE A <> 'u'")
        writes = {
            "INSERT": lambda: cur.execute(
                f"INSERT INTO Table1 (A, {column}, I) VALUES ('k', ?, 0)", (text,)),
            "executemany": lambda: cur.executemany(
                f"INSERT INTO Table1 (A, {column}, I) VALUES (?, ?, 0)", [("m", text)]),
            "UPDATE": lambda: cur.execute(f"UPDATE Table1 SET {column} = ? WHERE A = 'u'", (text,)),
        }
        taken = set()
        for road, write in writes.items():
            try:
                write()
                taken.add(road)
            except access.Error as e:
                # refused as a text that is no number, the code shown escaped
                if f'Column "{column}": ' not in str(e) or (code < 32 and f"\\x{code:02x}" not in str(e)):
                    problems.append(f"code {code}: {road} refused with {e}")
        want_taken = set(writes) if code in ENGINE_BLANKS else set()
        if taken != want_taken:
            problems.append(f"code {code}: taken by {sorted(taken)}, want {sorted(want_taken)}")
        # A condition finds the rows that hold 15 exactly where the writes
        # took the text as 15; the row 'r' always holds 15.
        cur.execute(f"INSERT INTO Table1 (A, {column}, I) VALUES ('r', 15, 0)")
        holding = sorted(k for k, in cur.execute(f"SELECT A FROM Table1 WHERE {column} = 15"))
        for where in ("{c} = ?", "{c} IN (?, 99)", "NOT ({c} <> ?)", "{c} BETWEEN ? AND 15"):
            where = where.format(c=column)
            found = sorted(k for k, in cur.execute(f"SELECT A FROM Table1 WHERE {where}", (text,)))
            if found != (holding if code in ENGINE_BLANKS else []):
                problems.append(f"code {code}: {where} finds {found}, holding 15 {holding}")
    assert not problems, "\n".join(problems)


def test_a_code_around_a_date_text_means_one_thing_to_writes_and_conditions(cur):
    # A date column reads its texts itself, in a write and in a condition
    # alike: every code from 1 to 32 around the text is a blank to both,
    # and a NUL makes it no date to both.
    problems = []
    for code in range(33):
        text = chr(code) + "2021-06-14 10:00:00" + chr(code)
        cur.execute("DELETE FROM Table1")
        cur.execute("INSERT INTO Table1 (A, G, I) VALUES ('r', '2021-06-14 10:00:00', 0)")
        try:
            cur.execute("INSERT INTO Table1 (A, G, I) VALUES ('k', ?, 0)", (text,))
            taken = True
        except access.Error:
            taken = False
        rows = 2 if taken else 1
        for where in ("G = ?", "G IN (?, 'x')", "NOT (G <> ?)"):
            found = cur.execute(f"SELECT count(*) FROM Table1 WHERE {where}", (text,)).fetchone()[0]
            if taken != (code != 0) or found != (rows if code else 0):
                problems.append(f"code {code}: taken {taken}, {where} finds {found}")
    assert not problems, "\n".join(problems)
