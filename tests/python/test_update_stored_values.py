"""An UPDATE that gives a column the value it read from that column keeps
the bytes the row stores: SQL sees a Currency amount as a double, so
`SET H = H` hands back the nearest double of the amount, which must not
become another amount (or overflow at the ends of the type). A calculated
column whose inputs an UPDATE leaves alone keeps its stored value: computing
it again in double precision would lose digits of a Decimal or Double result
no input changed.

jetdump's export shows every stored digit (Currency with its four decimals,
Decimal with all of its own); mdbtools reads the stored Currency amounts as
a peer.
"""
import csv
import decimal
import io
import math
import struct
import subprocess

import pytest

import access
from conftest import currency_copy, mdb_export, require_jetdump, sample_copy

D = decimal.Decimal
# Amounts a double does not hold exactly, the ends of the type among them.
AMOUNTS = [D("1234567890123.4567"), D("922337203685477.5807"), D("-922337203685477.5808"),
           D("92233720368547.7581"), D("-0.0001")]
FILES = ["V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2010/testV2010.accdb"]


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump()


def exported(jetdump, path, table):
    """jetdump's export of a table: dicts from column name to text."""
    text = subprocess.run([str(jetdump), str(path), table], capture_output=True, check=True,
                          text=True).stdout
    rows = list(csv.reader(io.StringIO(text)))
    return [dict(zip(rows[0], r)) for r in rows[1:]]


def amounts(jetdump, path):
    """Column A to the stored text of H, for the rows the test added."""
    return {r["A"]: r["H"] for r in exported(jetdump, path, "Table1") if r["A"].startswith("u")}


# (SET clause, whether the row changes): the in-place road (fixed columns
# no index reads) and the road of a whole new row (an indexed text set).
ASSIGNMENTS = [
    ("H = H", False),
    ("H = H, E = coalesce(E, 0) + 1", True),
    ("H = H, B = 'b' || A", True),
    ("H = (SELECT H FROM Table1 AS o WHERE o.A = Table1.A)", False),
]


@pytest.mark.parametrize("sample", FILES)
@pytest.mark.parametrize("assignment, changes", ASSIGNMENTS)
def test_setting_a_currency_column_to_itself_keeps_the_amount(jetdump, samples, tmp_path, sample,
                                                               assignment, changes):
    path = sample_copy(samples, sample, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    keys = [f"u{i}" for i in range(len(AMOUNTS))]
    cur.executemany("INSERT INTO Table1 (A, H) VALUES (?, ?)", list(zip(keys, AMOUNTS)))
    con.commit()
    before = path.read_bytes()
    want = {k: f"{a:.4f}" for k, a in zip(keys, AMOUNTS)}
    assert amounts(jetdump, path) == want
    cur.execute(f"UPDATE Table1 SET {assignment} WHERE A LIKE 'u%'")
    assert cur.rowcount == len(AMOUNTS)
    con.commit()
    con.close()
    assert amounts(jetdump, path) == want
    if not changes:
        assert path.read_bytes() == before
    peer = {r["A"]: r["H"] for r in mdb_export(str(path), "Table1", by_name=True) if r["A"] in want}
    assert {k: D(v) for k, v in peer.items()} == {k: D(v) for k, v in want.items()}


def test_a_new_amount_is_still_written(jetdump, samples, tmp_path):
    """The double of another amount is that amount, rounded to the four
    decimals; an amount past the type is refused naming the column."""
    path = sample_copy(samples, "V2010/testV2010.accdb", tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("INSERT INTO Table1 (A, H) VALUES ('u0', ?)", (D("1.5"),))
    cur.execute("UPDATE Table1 SET H = H + 0.00005 WHERE A = 'u0'")
    with pytest.raises(access.OperationalError, match='"H"'):
        cur.execute("UPDATE Table1 SET H = 1e16 WHERE A = 'u0'")
    con.commit()
    con.close()
    assert amounts(jetdump, path) == {"u0": "1.5000"}


# A new amount that reaches the table as text or as an exact decimal (a
# Decimal of more digits than a double carries) is compared exactly with the
# stored one and written; a double is the stored amount when the amount
# reads as it, and one that cannot be told from it (a float, a Decimal that is
# a double's shortest text, a literal of 17 digits) keeps the stored amount.
# (stored, SET clause, parameters, stored after it)
NEW_AMOUNTS = [
    (D("1234567890123.4567"), "H = ?", (D("1234567890123.4568"),), "1234567890123.4567"),
    (D("1234567890123.4567"), "H = ?", (D("1234567890123.45680"),), "1234567890123.4567"),
    (D("1234567890123.4567"), "H = ?", (D("1234567890123.456800000001"),), "1234567890123.4568"),
    (D("1234567890123.4567"), "H = '1234567890123.4568'", (), "1234567890123.4568"),
    (D("1234567890123.4567"), "H = ?", ("1234567890123.4568",), "1234567890123.4568"),
    (D("922337203685477.5807"), "H = ?", (D("922337203685477.5806"),), "922337203685477.5806"),
    (D("1234567890123.4567"), "H = ?", (D("1234567890123.4567"),), "1234567890123.4567"),
    (D("1234567890123.4567"), "H = ?", (1234567890123.4568,), "1234567890123.4567"),
    (D("1234567890123.4567"), "H = 1234567890123.4568", (), "1234567890123.4567"),
    (D("1.5"), "H = ?", (D("1.50001"),), "1.5000"),
]


@pytest.mark.parametrize("road", ["", ", B = 'b' || A"])
@pytest.mark.parametrize("stored, assignment, params, want", NEW_AMOUNTS)
def test_a_new_amount_given_exactly_is_written(jetdump, samples, tmp_path, road, stored, assignment,
                                               params, want):
    path = sample_copy(samples, "V2010/testV2010.accdb", tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("INSERT INTO Table1 (A, H) VALUES ('u0', ?)", (stored,))
    con.commit()
    cur.execute(f"UPDATE Table1 SET {assignment}{road} WHERE A = 'u0'", params)
    assert cur.rowcount == 1
    con.commit()
    con.close()
    assert amounts(jetdump, path) == {"u0": want}
    peer = [r["H"] for r in mdb_export(str(path), "Table1", by_name=True) if r["A"] == "u0"]
    assert [D(v) for v in peer] == [D(want)]


# The ends of the Currency range read as doubles just past it
# (+-922337203685477.625): that double, copied from another Currency column
# or given, is the end amount it stands for; a double truly past the range
# is refused. G is made Currency. (H stored, SET clause, parameters, G's
# stored text or the error)
TOP = D("922337203685477.5807")
BOTTOM = D("-922337203685477.5808")
END_COPIES = [
    (TOP, "G = H", (), "922337203685477.5807"),
    (BOTTOM, "G = H", (), "-922337203685477.5808"),
    (0, "G = ?", (float(TOP),), "922337203685477.5807"),
    (0, "G = ?", (float(BOTTOM),), "-922337203685477.5808"),
    (0, "G = ?", (922337203685477.75,), 'Column "G": Variant overflow'),
    (0, "G = ?", (-922337203685477.75,), 'Column "G": Variant overflow'),
]


@pytest.mark.parametrize("sample", ["V2003/testV2003.mdb", "V2010/testV2010.accdb"])
@pytest.mark.parametrize("stored, assignment, params, want", END_COPIES)
def test_a_double_of_an_end_of_the_range_is_that_end(jetdump, samples, tmp_path, sample, stored,
                                                      assignment, params, want):
    path = currency_copy(samples, sample, tmp_path, "Table1", ["G"])
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("INSERT INTO Table1 (A, G, H) VALUES ('u0', 0, ?)", (stored,))
    con.commit()
    if want.startswith("Column"):
        with pytest.raises(access.OperationalError) as e:
            cur.execute(f"UPDATE Table1 SET {assignment} WHERE A = 'u0'", params)
        assert str(e.value).endswith(want)
        want = "0.0000"
    else:
        cur.execute(f"UPDATE Table1 SET {assignment} WHERE A = 'u0'", params)
        assert cur.rowcount == 1
    con.commit()
    con.close()
    assert [r["G"] for r in exported(jetdump, path, "Table1")] == [want]
    peer = [r["G"] for r in mdb_export(str(path), "Table1", by_name=True)]
    assert [D(v) for v in peer] == [D(want)]


# A Date/Time value finer than the millisecond (another program may store
# any day count) reads in SQL as its text to the millisecond; that text
# given back is the same instant at the column's precision and keeps the
# stored one. (SET clause, whether the row changes)
DATE_ASSIGNMENTS = [
    ("G = G", False),
    ("G = G, E = 5", True),
    ("G = G, B = 'b' || A", True),
]
FINE_DAY = 43831.123456789  # 2020-01-01 02:57:46.6666...


@pytest.mark.parametrize("sample", FILES)
@pytest.mark.parametrize("assignment, changes", DATE_ASSIGNMENTS)
def test_setting_a_date_column_to_itself_keeps_the_stored_instant(samples, tmp_path, sample,
                                                                  assignment, changes):
    path = sample_copy(samples, sample, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("INSERT INTO Table1 (A, G) VALUES ('u0', ?)", (FINE_DAY,))
    con.commit()
    before = path.read_bytes()
    assert struct.pack("<d", FINE_DAY) in before
    cur.execute(f"UPDATE Table1 SET {assignment}")
    con.commit()
    con.close()
    after = path.read_bytes()
    assert struct.pack("<d", FINE_DAY) in after
    assert (after != before) == changes


CALC_FILE = "V2010/calcFieldTestV2010.accdb"
CALCULATED = ["LastFirst", "LastFirstLen", "MonthlySalary", "IsRich", "AllNames", "WeeklySalary",
              "SalaryTest", "BoolTest", "DecimalTest", "FloatTest", "BigNumTest"]
# (SET clause, the calculated columns it recomputes, whether the rows
# change; the other calculated columns keep the stored text exactly).
# Dependencies: LastFirst and AllNames on the names, LastFirstLen on
# LastFirst, the salary columns on Salary, DecimalTest on Popularity,
# FloatTest and BigNumTest on Salary and DecimalTest.
CALC_UPDATES = [
    ("City = City", [], False),
    ("City = 'Metropolis'", [], True),
    ("FirstName = 'Brucie'", ["LastFirst", "LastFirstLen", "AllNames"], True),
    ("Popularity = Popularity", [], False),
    ("Salary = Salary, LastName = LastName", [], False),
    ("Salary = Salary", [], False),
    ("Salary = Salary, City = 'Gotham'", [], True),
    ("Popularity = Popularity + 1", ["DecimalTest", "FloatTest", "BigNumTest"], True),
]


@pytest.mark.parametrize("assignment, recomputed, changes", CALC_UPDATES)
def test_calculated_columns_keep_their_value_when_their_inputs_stay(jetdump, samples, tmp_path,
                                                                     assignment, recomputed, changes):
    path = sample_copy(samples, CALC_FILE, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    # Salaries a double does not hold exactly, the ends of the type among them.
    cur.executemany("INSERT INTO Table1 (FirstName, LastName, Salary, Popularity) "
                    "VALUES (?, 'Wayne', ?, 999999999998.5)",
                    [(f"u{i}", a) for i, a in enumerate(AMOUNTS)])
    con.commit()
    before = exported(jetdump, path, "Table1")
    before_bytes = path.read_bytes()
    cur.execute(f"UPDATE Table1 SET {assignment}")
    con.commit()
    con.close()
    after = exported(jetdump, path, "Table1")
    if not changes:
        assert path.read_bytes() == before_bytes
    for old, new in zip(before, after, strict=True):
        # No case gives Salary a new amount.
        assert new["Salary"] == old["Salary"]
        assert {c: new[c] for c in CALCULATED if c not in recomputed} == \
            {c: old[c] for c in CALCULATED if c not in recomputed}
        assert new["LastFirst"] == f"{new['LastName']}, {new['FirstName']}"
        assert new["LastFirstLen"] == str(len(new["LastFirst"]))
        assert new["AllNames"] == f"{new['LastFirst']}={new['LastFirst']}"
        assert D(new["DecimalTest"]) == D(new["Popularity"])
        if D(new["DecimalTest"]) != 0:
            assert math.isclose(float(new["FloatTest"]),
                                float(new["Salary"]) * 0.13 / float(new["DecimalTest"]), rel_tol=1e-5)


# Columns of the sample files that `SET c = c` rewrote: an OLE Object value
# (the engine's blob against the stored long value), the Date/Time values
# of an index test file (days before 1899-12-30 with a time among them) and
# a column of a table with calculated columns.
# The file stays byte for byte as it was. (file, table, column)
SET_TO_ITSELF = [
    ("V2003/test2V2003.mdb", "MSP_PROJECTS", "RESERVED_BINARY_DATA"),
    ("V2010/test2V2010.accdb", "MSP_PROJECTS", "RESERVED_BINARY_DATA"),
    ("V1997/testIndexCodesV1997.mdb", "Table6", "data"),
    ("V2010/calcFieldTestV2010.accdb", "Table1", "City"),
]


@pytest.mark.parametrize("sample, table, column", SET_TO_ITSELF)
def test_setting_a_column_to_itself_leaves_the_file_as_it_was(samples, tmp_path, sample, table,
                                                               column):
    path = sample_copy(samples, sample, tmp_path)
    before = path.read_bytes()
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute(f'UPDATE "{table}" SET "{column}" = "{column}"')
    assert cur.rowcount > 0
    con.commit()
    con.close()
    assert path.read_bytes() == before
