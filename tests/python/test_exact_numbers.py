"""Numbers are stored as the caller gave them, or refused; never changed on
the way by a double.

- A decimal text (or a Decimal of more digits than a double carries, which
  binds as its text) given for an integer column is rounded half to even
  on all of its digits, as a double that holds its value exactly is.
- A float given for a Decimal column is the decimal of its shortest text
  (repr), as that text given itself would be: taken alike or refused alike.
- A Decimal column reads back with no digit past its scale.
- A calculated Decimal column computed in double precision stores the
  double's 15 significant digits (as Access itself stores them), and a
  calculated column whose expression names a column the table lacks refuses
  the write instead of computing with NULL.

Python's decimal module is the model; jetdump and mdb-export show what the
file holds.
"""
import csv
import decimal
import io
import random
import re

import pytest

import access
from conftest import mdb_export, require_jetdump, run_tool, sample_copy

D = decimal.Decimal
INTEGER_FILES = ["V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"]
# Table1's integer columns: name, low and high end.
INTEGER_COLUMNS = [("C", 0, 255), ("D", -32768, 32767), ("E", -2147483648, 2147483647)]
# Decimals past a double's digits, the texts of some, texts with exponents,
# ties and the doubles of ties.
INTEGER_VALUES = [
    D("32767.4999999999999999"), "32767.4999999999999999", D("32766.5000000000000000001"),
    D("32767.5000000000000000000"), D("0.5000000000000000000001"), D("-0.5000000000000000000001"),
    D("255.4999999999999999999"), D("255.5000000000000000001"),
    D("2147483647.49999999999999999"), "-2147483648.4999999999999999999",
    D("2147483646.50000000000000000000"), D("2147483645.50000000000000000000"),
    "2147483647.5", "2.50000000000000000001e0", "32767499999999999999999e-18",
    D("2.5"), D("3.5"), "2.5", "3.5", 2.5, 3.5, -2.5, " 7.5 ", "1e3",
]


def integer_model(value, low, high):
    """The integer a column of that range stores, or None when it refuses."""
    n = D(str(value).strip()).to_integral_value(rounding=decimal.ROUND_HALF_EVEN)
    return int(n) if low <= n <= high else None


def stored_after_insert(cur, column, value):
    """What the column reads after an INSERT of value, or the exception."""
    try:
        cur.execute(f"INSERT INTO Table1 (A, {column}) VALUES ('x', ?)", (value,))
    except access.Error as e:
        return e
    cur.execute(f"SELECT {column} FROM Table1 WHERE A = 'x'")
    got = cur.fetchone()[0]
    cur.execute("DELETE FROM Table1 WHERE A = 'x'")
    return got


@pytest.mark.parametrize("sample", INTEGER_FILES)
def test_a_fraction_for_an_integer_column_rounds_on_all_its_digits(samples, tmp_path, sample):
    path = sample_copy(samples, sample, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    wrong = []
    for column, low, high in INTEGER_COLUMNS:
        for value in INTEGER_VALUES:
            want = integer_model(value, low, high)
            got = stored_after_insert(cur, column, value)
            if want is None:
                ok = isinstance(got, access.OperationalError) and f'"{column}"' in str(got)
            else:
                ok = got == want
            if not ok:
                wrong.append((column, value, want, got))
    # An UPDATE takes its new value by the same rule.
    cur.execute("INSERT INTO Table1 (A, E) VALUES ('u', 0)")
    for value in INTEGER_VALUES:
        want = integer_model(value, -2147483648, 2147483647)
        if want is None:
            continue
        try:
            cur.execute("UPDATE Table1 SET E = ? WHERE A = 'u'", (value,))
            got = cur.execute("SELECT E FROM Table1 WHERE A = 'u'").fetchone()[0]
        except access.Error as e:
            got = e
        if got != want:
            wrong.append(("E by UPDATE", value, want, got))
    con.rollback()
    con.close()
    assert wrong == [], "\n".join(map(repr, wrong))


# Shortest texts with more digits than the exact binary value shows or
# fewer, small and large exponents, -0, and floats with more places than
# a column's scale (refused there, as their text is).
FLOATS = [float(2 ** 70), float(2 ** 60), float(2 ** 53 + 2), 2.0 ** 53 * 3, 1e20, 1e-7, 0.1,
          -0.0, 0.12345, 1.00005, 2.675, 0.30000000000000004, 123.456789012345, 1e-5,
          -1180591620717411.2, 1.7976931348623157e308, 5e-324]
# (precision, scale) of the Decimal columns E, F, H of Table1.
DECIMAL_COLUMNS = [("E", 28, 4), ("F", 18, 0), ("H", 28, 10)]
DECIMAL_FILES = ["V2000/testV2000.mdb", "V2010/testV2010.accdb"]


def decimal_copy(samples, relative, folder, columns):
    """A copy of a sample file whose Table1 is empty and whose columns are
    Decimal ones of the given (name, precision, scale)."""
    jetdump = require_jetdump()
    path = sample_copy(samples, relative, folder)
    run_tool([jetdump, "--sql", path, "DELETE FROM [Table1]"], timeout=120)
    for column, precision, scale in columns:
        run_tool([jetdump, "--make-decimal", path, "Table1", column, precision, scale], timeout=120)
    return path


def exported(path, table="Table1"):
    """jetdump's export of a table: dicts from column name to text."""
    text = run_tool([require_jetdump(), path, table], timeout=120)
    rows = list(csv.reader(io.StringIO(text)))
    return [dict(zip(rows[0], r)) for r in rows[1:]]


def decimal_model(value, precision, scale):
    """The Decimal a column of that precision and scale stores for the
    decimal value, or None when it refuses it."""
    places = max(-value.as_tuple().exponent, 0)
    if places > scale and value != value.quantize(D(1).scaleb(-scale)):
        return None
    whole = int(abs(value))
    if whole and len(str(whole)) > precision - scale:
        return None
    return value


@pytest.mark.parametrize("sample", DECIMAL_FILES)
def test_a_float_for_a_decimal_column_is_its_shortest_text(samples, tmp_path, sample):
    path = decimal_copy(samples, sample, tmp_path, [(c, p, s) for c, p, s in DECIMAL_COLUMNS])
    con = access.connect(Database=str(path))
    cur = con.cursor()
    wrong = []
    keys = {}
    for column, precision, scale in DECIMAL_COLUMNS:
        for i, f in enumerate(FLOATS):
            want = decimal_model(D(repr(f)), precision, scale)
            for given, key in ((f, f"f{column}{i}"), (repr(f), f"t{column}{i}")):
                try:
                    cur.execute(f"INSERT INTO Table1 (A, {column}) VALUES (?, ?)", (key, given))
                except access.OperationalError as e:
                    if want is not None or f'"{column}"' not in str(e):
                        wrong.append((column, given, want, e))
                    continue
                got = cur.execute(f"SELECT {column} FROM Table1 WHERE A = ?", (key,)).fetchone()[0]
                if got != want:
                    wrong.append((column, given, want, got))
                keys[key] = column
                # The value given finds the row it wrote: a condition takes a
                # float as the same decimal a write takes.
                found = cur.execute(f"SELECT count(*) FROM Table1 WHERE A = ? AND {column} = ? AND "
                                    f"{column} <= ? AND {column} >= ?", (key, given, given, given)).fetchone()[0]
                if found != 1:
                    wrong.append((column, given, "found by itself", found))
    con.commit()
    con.close()
    assert wrong == [], "\n".join(map(repr, wrong))
    # The float and its text leave the same stored digits.
    stored = {r["A"]: r[keys[r["A"]]] for r in exported(path)}
    assert {k: v for k, v in stored.items() if k[0] == "f"} == \
           {"f" + k[1:]: v for k, v in stored.items() if k[0] == "t"}
    peer = {r["A"]: r[keys[r["A"]]] for r in mdb_export(str(path), "Table1", by_name=True)}
    assert {k: D(v) for k, v in peer.items()} == {k: D(v) for k, v in stored.items()}


# (precision, scale) of a Decimal column E: odd and even digit counts of
# values at each scale, fractions only, whole numbers only.
READ_BACK_COLUMNS = [(18, 4), (10, 3), (5, 2), (28, 10), (28, 0), (19, 4), (17, 5), (28, 27),
                     (1, 0), (1, 1)]


def read_back_values(rng, precision, scale):
    values = [D(10 ** precision - 1).scaleb(-scale), D(1).scaleb(-scale), D(0)]
    for _ in range(30):
        n = rng.randrange(1, 10 ** rng.randrange(1, precision + 1))
        values.append(D(n if rng.random() < 0.7 else -n).scaleb(-scale))
    return values


@pytest.mark.parametrize("sample", DECIMAL_FILES)
@pytest.mark.parametrize("precision, scale", READ_BACK_COLUMNS)
def test_decimals_read_back_within_the_column_scale(samples, tmp_path, sample, precision, scale):
    path = decimal_copy(samples, sample, tmp_path, [("E", precision, scale)])
    rng = random.Random(f"{precision}/{scale}")
    values = read_back_values(rng, precision, scale)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    wrong = []
    for i, v in enumerate(values):
        got = cur.execute("INSERT INTO Table1 (A, E) VALUES (?, ?) RETURNING E",
                          (f"r{i}", v)).fetchone()[0]
        if got != v or got.as_tuple().exponent < -scale:
            wrong.append(("RETURNING", v, got))
    con.commit()
    for key, got in cur.execute("SELECT A, E FROM Table1").fetchall():
        v = values[int(key[1:])]
        if got != v or got.as_tuple().exponent < -scale:
            wrong.append(("SELECT", v, got))
    con.close()
    assert wrong == [], "\n".join(map(repr, wrong))
    for r in exported(path):
        text = r["E"]
        places = len(text.partition(".")[2])
        assert D(text) == values[int(r["A"][1:])] and places == scale, (r["A"], text)
    peer = mdb_export(str(path), "Table1", by_name=True)
    assert sorted(D(r["E"]) for r in peer) == sorted(values)


CALC_FILE = "V2010/calcFieldTestV2010.accdb"


def fifteen_digits(x):
    """The decimal of a double's 15 significant digits."""
    return D(f"{x:.15g}")


def test_a_calculated_decimal_stores_a_double_result_to_its_fifteen_digits(samples, tmp_path):
    """WeeklySalary is [Salary]/52 and BigNumTest
    ([Salary]*[MonthlySalary]/[DecimalTest])*34.12342134, Decimal results
    computed in double precision; DecimalTest is [Popularity] itself, whose
    digits stay exact."""
    path = sample_copy(samples, CALC_FILE, tmp_path)
    before = {r["ID"]: r for r in exported(path)}
    cases = [(4, D("1234.5678"), D("7.123456")), (2, D("3"), D("123456789012.345678")),
             (3, D("-0.0001"), D("-1.5"))]
    con = access.connect(Database=str(path))
    cur = con.cursor()
    for row, salary, popularity in cases:
        cur.execute("UPDATE Table1 SET Salary = ?, Popularity = ? WHERE ID = ?",
                    (salary, popularity, row))
    cur.execute("INSERT INTO Table1 (FirstName, LastName, Salary, Popularity) "
                "VALUES ('a', 'b', 3, 1.5)")
    new_id = cur.lastrowid
    con.commit()
    con.close()
    after = {r["ID"]: r for r in exported(path)}
    cases.append((new_id, D(3), D("1.5")))
    for row, salary, popularity in cases:
        r = after[str(row)]
        monthly = D(r["MonthlySalary"])
        assert D(r["WeeklySalary"]) == fifteen_digits(float(salary) / 52), r
        assert D(r["DecimalTest"]) == popularity, r
        assert D(r["BigNumTest"]) == fifteen_digits(
            float(salary) * float(monthly) / float(popularity) * 34.12342134), r
    # Row 1 is left alone and keeps what Access stored.
    assert after["1"] == before["1"]
    # mdbtools decodes no calculated column; it shows the inputs written.
    peer = {r["ID"]: r for r in mdb_export(str(path), "Table1", by_name=True)}
    for row, salary, popularity in cases:
        assert (D(peer[str(row)]["Salary"]), D(peer[str(row)]["Popularity"])) == (salary, popularity)


def patched_expression(path, old, new):
    """The file with every copy of a calculated column's expression text
    replaced by another of the same length (its definition patched)."""
    data = path.read_bytes()
    a, b = old.encode("utf-16-le"), new.encode("utf-16-le")
    assert len(a) == len(b) and a in data
    path.write_bytes(data.replace(a, b))


@pytest.mark.parametrize("statement, params", [
    ("UPDATE Table1 SET Salary = ? WHERE ID = 4", (D("12.5"),)),
    ("UPDATE Table1 SET Salary = Salary + ?", (1,)),
    ("UPDATE Table1 SET City = ? WHERE ID = 1", ("Metropolis",)),
    ("INSERT INTO Table1 (FirstName, LastName, Salary, Popularity) VALUES ('a', 'b', ?, 1)", (1,)),
])
@pytest.mark.parametrize("missing, shown", [("Salory", "Salory"), ("S\x00lary", "S\\x00lary"),
                                            ("S\x1blary", "S\\x1blary")])
def test_a_calculated_column_naming_a_missing_column_refuses_the_write(samples, tmp_path,
                                                                       statement, params, missing, shown):
    """Every write computes the column again (a name of no column counts as
    changed), so every write is refused, naming both columns, the missing
    one with its control characters escaped; the rows stay readable."""
    path = sample_copy(samples, CALC_FILE, tmp_path)
    patched_expression(path, "[Salary]/52", "[%s]/52" % missing)
    before = path.read_bytes()
    con = access.connect(Database=str(path))
    cur = con.cursor()
    with pytest.raises(access.OperationalError) as e:
        cur.execute(statement, params)
    assert re.fullmatch(r'(?i)calculated column "WeeklySalary" refers to the unknown column "%s"'
                        % re.escape(shown), str(e.value)), str(e.value)
    con.commit()
    rows = cur.execute("SELECT ID, WeeklySalary FROM Table1 ORDER BY ID").fetchall()
    con.close()
    assert rows[3] == (4, D("1.92307692307692"))
    assert path.read_bytes() == before


# A calculated column cannot be written: a NaN given for one (a float or a
# Decimal NaN, by INSERT or UPDATE) is refused as a value for a calculated
# column first, whatever the column's type (Decimal, Text, Yes/No, Single).
@pytest.mark.parametrize("column", ["DecimalTest", "LastFirst", "IsRich", "FloatTest"])
@pytest.mark.parametrize("nan", [float("nan"), D("NaN")], ids=["float", "Decimal"])
def test_a_nan_for_a_calculated_column_is_refused_as_a_calculated_value(samples, tmp_path,
                                                                         column, nan):
    path = sample_copy(samples, CALC_FILE, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY ID").fetchall()
    for sql in [f"INSERT INTO Table1 (FirstName, {column}) VALUES ('x', ?)",
                f"UPDATE Table1 SET {column} = ? WHERE ID = 1",
                f"UPDATE Table1 SET {column} = ?, City = 'c' WHERE ID = 1"]:
        with pytest.raises(access.OperationalError) as e:
            cur.execute(sql, (nan,))
        assert f'Column "{column}" is calculated and cannot be set' in str(e.value), sql
        assert cur.execute("SELECT * FROM Table1 ORDER BY ID").fetchall() == before


# UPDATE ... FROM hands the table every column's value as the engine read
# it, the calculated ones too: a calculated column given back the value it
# reads as (a Currency amount as its double) is not written, and the update
# does what the same UPDATE without FROM does; given another value it is
# refused. (with FROM, without, rows changed)
UPDATES_FROM = [
    ("UPDATE Table1 SET City = ? FROM (SELECT 1) WHERE ID = 1",
     "UPDATE Table1 SET City = ? WHERE ID = 1", 1),
    ("UPDATE Table1 SET City = ? FROM (SELECT 1 AS k) AS s WHERE ID >= s.k",
     "UPDATE Table1 SET City = ? WHERE ID >= 1", 4),
    ("UPDATE Table1 SET Salary = ? FROM (SELECT 4 AS k) AS s WHERE ID = s.k",
     "UPDATE Table1 SET Salary = ? WHERE ID = 4", 1),
]


@pytest.mark.parametrize("with_from, plain, changed", UPDATES_FROM)
def test_update_from_passes_calculated_columns_through(samples, tmp_path, with_from, plain,
                                                        changed):
    results = []
    for i, sql in enumerate((with_from, plain)):
        (tmp_path / str(i)).mkdir()
        path = sample_copy(samples, CALC_FILE, tmp_path / str(i))
        con = access.connect(Database=str(path))
        cur = con.cursor()
        cur.execute(sql, (D("104") if "Salary" in sql else "Smallville",))
        assert cur.rowcount == changed
        con.commit()
        results.append(cur.execute("SELECT * FROM Table1 ORDER BY ID").fetchall())
        con.close()
        results.append(sorted(tuple(r) for r in mdb_export(str(path), "Table1")))
    assert results[0] == results[2] and results[1] == results[3]
    con = access.connect(Database=str(path))
    with pytest.raises(access.OperationalError, match='Column "MonthlySalary" is calculated'):
        con.cursor().execute("UPDATE Table1 SET MonthlySalary = 1 FROM (SELECT 1) WHERE ID = 1")
