"""An expression of INSERT ... RETURNING over a column of the new row sees
the column as the row stores it: the value a SELECT of the row gives, of the
same engine type (a Currency is a real, a Byte a rounded integer, a Yes/No 0
or -1, a date its text), not the value the statement gave. Over copies of
the Table1 of testV1997.mdb, testV2000.mdb and testV2010.accdb (A text key,
B Text(100), C Byte, D Integer, E Long Integer, F Double, G Date/Time,
H Currency, I Yes/No) and of the other types' samples."""
import datetime as dt
import decimal
import random
import uuid

import pytest

import access
from conftest import sample_copy

SAMPLES = ["V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2010/testV2010.accdb"]

# Expressions over a column that tell its value and its engine type apart.
SHAPES = ["{c}", "{c} + 1", "{c} * 2", "{c} || 'x'", "typeof({c})", "quote({c})", "{c} / 3", "-{c}"]


def expressions(columns):
    return ", ".join(s.format(c=c) for c in columns for s in SHAPES)


def returned_and_selected(cur, table, key, columns, values):
    """The rows RETURNING and a SELECT of the new row give; both None where
    the table refuses the row, as it does the same INSERT without RETURNING."""
    names = ", ".join([key] + list(columns))
    marks = ", ".join("?" * (len(columns) + 1))
    listed = expressions(columns)
    insert = f"INSERT INTO {table} ({names}) VALUES ({marks})"
    try:
        returned = cur.execute(f"{insert} RETURNING {listed}", tuple(values)).fetchall()
    except access.Error:
        with pytest.raises(access.Error):
            cur.execute(insert, tuple(values))
        return None, None
    held = cur.execute(f"SELECT {listed} FROM {table} WHERE {key} = ?", (values[0],)).fetchall()
    return returned, held


def typed(rows):
    return None if rows is None else [tuple((type(v), v) for v in row) for row in rows]


# (column, value given): values the column keeps in a form of its own.
GIVEN = [
    ("B", 12), ("B", 2.5), ("B", "text"),
    ("C", 7), ("C", 2.5), ("C", 3.5), ("C", "7"), ("C", " 8 "),
    ("D", -7), ("D", "12"), ("D", 2.5),
    ("E", 9), ("E", "0x10"), ("E", 1e3),
    ("F", 10), ("F", "1.5"), ("F", 2 ** 40),
    ("G", "2020-01-02"), ("G", 2.0), ("G", dt.datetime(2020, 1, 2, 3, 4, 5)), ("G", "2020-01-02 03:04:05"),
    ("H", 3), ("H", "1.23456"), ("H", 1.23456), ("H", -2), ("H", "$25"),
    ("I", 5), ("I", "Yes"), ("I", 0), ("I", "false"), ("I", True),
]


@pytest.mark.parametrize("relative", SAMPLES)
def test_returning_expressions_see_each_column_as_stored(samples, tmp_path, relative):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    for n, (column, value) in enumerate(GIVEN):
        returned, held = returned_and_selected(cur, "Table1", "A", [column], (f"k{n}", value))
        assert typed(returned) == typed(held), (column, value)
    con.close()


def test_the_reported_statement_returns_what_select_gives(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path)))
    cur = con.cursor()
    listed = ("F, F*2, H, H+1, G, I, A, A||'x', C, C/2, typeof(F), typeof(H), typeof(C), "
              "typeof(G), typeof(I)")
    returned = cur.execute("INSERT INTO Table1 (A,C,F,G,H,I) VALUES (12, 7, 10, '2020-01-02', 3, 5) "
                           f"RETURNING {listed}").fetchall()
    held = cur.execute(f"SELECT {listed} FROM Table1 WHERE A = '12'").fetchall()
    assert typed(returned) == typed(held)
    assert returned[0][3] == 4.0 and returned[0][11] == "real"
    con.close()


def test_a_string_or_a_subquery_naming_a_column_is_left_as_it_is(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    cur.execute("INSERT INTO Table1 (A, H, I) VALUES ('other', 5, 0)")
    listed = ("'H' || H, \"H\" + 1, Table1.H + 1, (SELECT H + 1 FROM Table1 WHERE A = 'other'), "
              "(SELECT count(*) FROM Table1 WHERE H = 5), (SELECT typeof(Table1.H) FROM Table1 AS o "
              "WHERE o.A = 'other'), [H] * 1 AS h")
    returned = cur.execute(f"INSERT INTO Table1 (A, H, I) VALUES ('new', 2, 0) RETURNING {listed}").fetchall()
    assert typed(returned) == [((str, "H2.0"), (float, 3.0), (float, 3.0), (float, 6.0), (int, 1),
                                (str, "real"), (float, 2.0))]
    assert cur.description[-1][0] == "h"
    con.close()


def test_a_refused_value_is_refused_with_returning_too(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    before = cur.execute("SELECT count(*) FROM Table1").fetchone()
    for column, value in [("C", 300), ("B", "x" * 101), ("H", "abc"), ("G", "x")]:
        with pytest.raises(access.Error):
            cur.execute(f"INSERT INTO Table1 (A, {column}) VALUES ('bad', ?) RETURNING {column} + 1, A",
                        (value,)).fetchall()
        assert cur.execute("SELECT count(*) FROM Table1").fetchone() == before
    con.close()


# Columns of the other types, in the files that have them: (file, table,
# key column, column, values given); the keys are numbers for a number key
# column (col2), texts r0, r1, ... otherwise.
OTHER_TYPES = [
    # A memo (the key column of the table) keeps the text of what it is given.
    ("V2010/fixedNumericTestV2010.accdb", "test", "col2", "col1",
     [12, 2.5, "text", "x" * 3000, "\u00e9\u4e2d"]),
    ("V2010/fixedNumericTestV2010.accdb", "test", "col1", "col2",
     [5, "7", 2.5, "1e3", decimal.Decimal("12.5"), 1e-10]),
    ("V2003/testV2003.mdb", "Table4", "name", "data",
     ["{12345678-1234-1234-1234-123456789ABC}", uuid.UUID(int=5)]),
    ("V2019/extDateTestV2019.accdb", "Table1", "Field1", "DateExt",
     [2.0, "2020-01-02 03:04:05.1234567", dt.datetime(2020, 1, 2, 3, 4, 5, 6), " 2020-1-2 ", "2020-01-02T03:04:05Z",
      1e-10]),
    ("V2019/extDateTestV2019.accdb", "Table1", "Field1", "DateNormal",
     [2.0, "2020-01-02 03:04:05", 1e-10]),
]


@pytest.mark.parametrize("relative,table,key,column,values", OTHER_TYPES, ids=[c[3] for c in OTHER_TYPES])
def test_returning_expressions_see_other_types_as_stored(samples, tmp_path, relative, table, key, column,
                                                         values):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    for n, value in enumerate(values):
        returned, held = returned_and_selected(cur, table, key, [column],
                                               (100 + n if key == "col2" else f"r{n}", value))
        assert typed(returned) == typed(held), value
    con.close()


def random_value(rng, column):
    if column == "B":
        return rng.choice([rng.randint(-999, 999), round(rng.uniform(-99, 99), 3), "t" * rng.randint(0, 100)])
    if column in "CDE":
        top = {"C": 255, "D": 32767, "E": 2 ** 31 - 1}[column]
        return rng.choice([rng.randint(0, top), rng.uniform(0, top), str(rng.randint(0, top))])
    if column == "F":
        return rng.choice([rng.uniform(-1e6, 1e6), rng.randint(-10 ** 12, 10 ** 12), repr(rng.uniform(-9, 9))])
    if column == "G":
        day = dt.datetime(1990, 1, 1) + dt.timedelta(seconds=rng.randint(0, 10 ** 9))
        return rng.choice([day, day.strftime("%Y-%m-%d %H:%M:%S"), rng.uniform(0, 60000)])
    if column == "H":
        return rng.choice([rng.randint(-10 ** 9, 10 ** 9), round(rng.uniform(-1e6, 1e6), rng.randint(0, 7)),
                           f"{rng.uniform(-1e4, 1e4):.6f}"])
    return rng.choice([rng.randint(-3, 3), rng.choice(["Yes", "No", "True", "false"]), rng.random() < 0.5])


@pytest.mark.parametrize("relative", SAMPLES)
def test_seeded_rows_return_what_select_gives(samples, tmp_path, relative):
    rng = random.Random(81)
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    for n in range(40):
        columns = rng.sample("BCDEFGHI", rng.randint(1, 8))
        values = [f"s{n}"] + [random_value(rng, c) for c in columns]
        returned, held = returned_and_selected(cur, "Table1", "A", columns, values)
        assert typed(returned) == typed(held), (columns, values)
    con.close()


def test_a_column_left_out_is_read_with_its_default(samples, tmp_path):
    # testV2000.mdb's Table1 gives C, D, E, F and H the default 0; an
    # explicit NULL stays NULL.
    con = access.connect(Database=str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path)))
    cur = con.cursor()
    listed = "C, C + 1, typeof(H), H + 1, typeof(F), D * 2, E || ''"
    for key, insert in [("d", "(A) VALUES ('d')"), ("e", "(A, H, D) VALUES ('e', NULL, NULL)")]:
        returned = cur.execute(f"INSERT INTO Table1 {insert} RETURNING {listed}").fetchall()
        held = cur.execute(f"SELECT {listed} FROM Table1 WHERE A = ?", (key,)).fetchall()
        assert typed(returned) == typed(held)
    assert cur.execute(f"SELECT {listed} FROM Table1 WHERE A = 'd'").fetchall() == [(0, 1, "real", 1.0, "real", 0, "0")]
    con.close()


CALCULATED = ["LastFirst", "LastFirstLen", "MonthlySalary", "IsRich", "AllNames", "WeeklySalary", "SalaryTest",
              "BoolTest", "DecimalTest", "FloatTest", "BigNumTest"]


@pytest.mark.parametrize("row", [
    ("Ann", "Lee", "Rome", 3, 1.5),
    ("Bo", "Li", None, "1234.56789", "2.5"),
    ("Cy", "Vo", "Oslo", 2 ** 40, decimal.Decimal("123456789.123456")),
])
def test_calculated_columns_are_read_as_the_table_works_them_out(samples, tmp_path, row):
    # calcFieldTestV2010.accdb's Table1 works its calculated columns out
    # from FirstName, LastName, City, Salary and Popularity.
    con = access.connect(Database=str(sample_copy(samples, "V2010/calcFieldTestV2010.accdb", tmp_path)))
    cur = con.cursor()
    listed = expressions(CALCULATED)
    returned = cur.execute("INSERT INTO Table1 (FirstName, LastName, City, Salary, Popularity) "
                           f"VALUES (?, ?, ?, ?, ?) RETURNING {listed}", ("x" + row[0],) + row[1:]).fetchall()
    held = cur.execute(f"SELECT {listed} FROM Table1 WHERE FirstName = ?", ("x" + row[0],)).fetchall()
    assert typed(returned) == typed(held)
    # Named with its table inside a subquery, a calculated column is the new
    # row's, worked out from the new row's columns.
    listed = "(SELECT Table1.AllNames || Table1.WeeklySalary FROM Table1 AS o WHERE o.FirstName = 'x' || ?)"
    returned = cur.execute("INSERT INTO Table1 (FirstName, LastName, City, Salary, Popularity) "
                           f"VALUES (?, ?, ?, ?, ?) RETURNING {listed}", ("y" + row[0],) + row[1:] + (row[0],)).fetchall()
    held = cur.execute(f"SELECT {listed} FROM Table1 WHERE FirstName = ?", (row[0], "y" + row[0])).fetchall()
    assert typed(returned) == typed(held) and returned[0][0] is not None
    con.close()


# The function RETURNING reads the new row's columns through, called by
# hand with arguments of any kind: the value given back, or an error.
HAND_CALLS = [
    ("'main', 'Table1', 'Salary', 'abc'", [("abc",)]),
    ("'main', 'Table1', 'Salary', 2.5", [(2.5,)]),
    ("'main', 'Table1', 'Salary', 1e400", [(float("inf"),)]),
    ("'main', 'Table1', 'Salary', x'00ff'", [(b"\x00\xff",)]),
    ("'nope', 'Table1', 'Salary', 1", [(1,)]),
    ("'main', 'Table1', 'Nope', 1", [(1,)]),
    ("NULL, NULL, NULL, NULL", [(None,)]),
    ("'main', 'Table1', 'AllNames', NULL, 'LastName', x'00ff', 'Nope', 5", [(None,)]),
    ("'main', 'Table1', 'AllNames', NULL, 'LastName'", [(None,)]),
    ("1, 2, 3", access.Error),
]


@pytest.mark.parametrize("arguments,answer", HAND_CALLS)
def test_the_reading_function_called_by_hand_fails_cleanly(samples, tmp_path, arguments, answer):
    con = access.connect(Database=str(sample_copy(samples, "V2010/calcFieldTestV2010.accdb", tmp_path)))
    cur = con.cursor()
    # The first RETURNING that reads a column makes the function known.
    cur.execute("INSERT INTO Table1 (FirstName, Salary, Popularity) VALUES ('a', 3, 1) RETURNING Salary + 1").fetchall()
    if answer is access.Error:
        with pytest.raises(access.Error):
            cur.execute(f"SELECT ax_stored_value({arguments})").fetchall()
    else:
        assert cur.execute(f"SELECT ax_stored_value({arguments})").fetchall() == answer
    con.close()


def renamed_copy(samples, tmp_path, relative, old, new):
    """A copy of a Jet3 sample whose column names old (each kept as a length
    byte and its letters) read new, of the same length."""
    path = sample_copy(samples, relative, tmp_path)
    data = path.read_bytes()
    assert len(old) == len(new) and bytes([len(old)]) + old in data
    path.write_bytes(data.replace(bytes([len(old)]) + old, bytes([len(new)]) + new))
    return path


def same_as_select(cur, insert, listed, where):
    returned = cur.execute(f"{insert} RETURNING {listed}").fetchall()
    names = [d[0] for d in cur.description]
    held = cur.execute(f"SELECT {listed} FROM Table1 WHERE {where}").fetchall()
    assert typed(returned) == typed(held), listed
    assert names == [d[0] for d in cur.description], listed


@pytest.mark.parametrize("listed", [
    "C + C /* c */, C + C -- d\n, C*1, typeof(C+C)",
    "C + C /* c */ AS k, C + C -- C\n, H /* H */ + 1",
])
def test_a_comment_changes_neither_what_is_read_nor_the_name(samples, tmp_path, listed):
    con = access.connect(Database=str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path)))
    cur = con.cursor()
    same_as_select(cur, "INSERT INTO Table1 (A, C, H) VALUES ('q1', 2.5, 3)", listed, "A = 'q1'")
    con.close()


def test_a_subquery_reading_the_table_reads_its_own_rows(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    cur.execute("INSERT INTO Table1 (A, C) VALUES ('n1', NULL)")
    listed = ("(SELECT count(*) FROM Table1 WHERE Table1.C IS NULL) AS k, "
              "(SELECT group_concat(Table1.C) FROM Table1) AS g, "
              "(SELECT group_concat(C) FROM Table1) AS g2")
    returned = cur.execute(f"INSERT INTO Table1 (A) VALUES ('n2') RETURNING {listed}").fetchall()
    # The subqueries read the table without the new row.
    cur.execute("DELETE FROM Table1 WHERE A = 'n2'")
    assert cur.execute(f"SELECT {listed} FROM Table1 WHERE A = 'n1'").fetchall() == returned
    # The running insert's columns do not outlive it: a later call by hand
    # reads a value as it stands, not as a column the insert left out.
    assert cur.execute("INSERT INTO Table1 (A) VALUES ('n3') RETURNING C + 1").fetchall() == [(1,)]
    assert cur.execute("SELECT ax_stored_value('main', 'Table1', 'C', NULL)").fetchall() == [(None,)]
    con.close()


@pytest.mark.parametrize("listed", [
    "length(x'4142') AS b", "x'41' || X AS b1, X + 1, X'42' || X", "typeof(X'00'), X * 2",
])
def test_a_blob_literal_is_no_reading(samples, tmp_path, listed):
    # testV1997.mdb's Currency column H named X.
    path = renamed_copy(samples, tmp_path, "V1997/testV1997.mdb", b"H", b"X")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    same_as_select(cur, "INSERT INTO Table1 (A, X) VALUES ('z1', 3)", listed, "A = 'z1'")
    con.close()


@pytest.mark.parametrize("new,listed", [
    (b"text", "CAST(text AS LONG TEXT) AS c1, typeof(text), CAST(text AS TEXT), text + 1"),
    (b"text", "CAST(text AS VARCHAR(10)) || text, CAST(text AS DECIMAL(10, 2))"),
    (b"real", "CAST(real AS DOUBLE PRECISION), CAST(real AS UNSIGNED BIG INT), real * 2"),
])
def test_nothing_in_a_cast_type_is_a_reading(samples, tmp_path, new, listed):
    # testIndexCodesV1997.mdb's Currency column data of Table8 named new.
    path = renamed_copy(samples, tmp_path, "V1997/testIndexCodesV1997.mdb", b"data", new)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    column = new.decode()
    returned = cur.execute(f"INSERT INTO Table8 (name, {column}) VALUES ('z1', 3) RETURNING {listed}").fetchall()
    held = cur.execute(f"SELECT {listed} FROM Table8 WHERE name = 'z1'").fetchall()
    assert typed(returned) == typed(held)
    con.close()


@pytest.mark.parametrize("new", [b"last", b"desc", b"plan", b"temp", b"text", b"view", b"rows"])
def test_a_column_named_with_a_keyword_is_read_as_stored(samples, tmp_path, new):
    # testIndexCodesV1997.mdb's Currency column data of Table8 named with a
    # word the engine also reads as a keyword.
    path = renamed_copy(samples, tmp_path, "V1997/testIndexCodesV1997.mdb", b"data", new)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    c = new.decode()
    listed = (f"{c} + 1, typeof({c}), Table8.{c} + 1, [{c}] + 1, -{c}, ({c}) * 2 AS d, abs({c}), "
              f"CASE WHEN {c} > 1 THEN {c} ELSE 0 END, {c} IS NULL, coalesce({c}, 1), 1 + {c} {c}, "
              f"CAST({c} AS TEXT), {c} BETWEEN 1 AND 5")
    returned = cur.execute(f"INSERT INTO Table8 (name, {c}) VALUES ('z1', 3) RETURNING {listed}").fetchall()
    names = [d[0] for d in cur.description]
    held = cur.execute(f"SELECT {listed} FROM Table8 WHERE name = 'z1'").fetchall()
    assert typed(returned) == typed(held)
    assert names == [d[0] for d in cur.description]
    con.close()


def test_a_list_with_two_stars_reads_as_stored(samples, tmp_path):
    con = access.connect(Database=str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path)))
    cur = con.cursor()
    same_as_select(cur, "INSERT INTO Table1 (A, H) VALUES ('s1', 3)", "H + 1 AS x, *, typeof(H), *, H * 2",
                   "A = 's1'")
    con.close()


@pytest.mark.parametrize("listed", [
    "(SELECT H + 1), (SELECT (C)) * 2, (SELECT CASE WHEN I > 1 THEN C + H ELSE C END) AS k",
    "(SELECT typeof(H)), (VALUES (H * 2)), (SELECT (SELECT C + 1))",
    "(SELECT 1 AS H WHERE H > 0) AS w, (SELECT 5 AS H ORDER BY H + 1) AS o, H + 1",
])
def test_a_subquery_reading_no_table_reads_the_new_row(samples, tmp_path, listed):
    con = access.connect(Database=str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path)))
    cur = con.cursor()
    same_as_select(cur, "INSERT INTO Table1 (A, C, H, I) VALUES ('b1', 2.5, 3, 'Yes')", listed, "A = 'b1'")
    con.close()


@pytest.mark.parametrize("listed", [
    "D = '12', H = '3', B < D, C < '10', E IN ('9'), B = 7, I = '-1', A = 12, H > '2.5', D BETWEEN '3' AND '20'",
    "(SELECT D = '12'), CASE WHEN H = '3' THEN 'y' END, C = '2', G = '2020-01-02 00:00:00'",
])
def test_a_comparison_sees_the_column_as_a_select_does(samples, tmp_path, listed):
    # A column's own type decides how a comparison with a text reads that
    # text, in RETURNING as in SELECT.
    con = access.connect(Database=str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path)))
    cur = con.cursor()
    same_as_select(cur, "INSERT INTO Table1 (A, B, C, D, E, G, H, I) VALUES (12, 7, 2.5, '12', ' 9 ', '2020-01-02', 3, 'Yes')",
                   listed, "A = '12'")
    con.close()


@pytest.mark.parametrize("relative,table,insert,listed,where", [
    ("V2007/odbcLinkerTestV2007.accdb", "Lokal", "(ID, Version) VALUES (78.4, 'v')",
     "ID || '' AS a, typeof(ID) AS t, ID + 1", "ID = 78"),
    ("V2007/odbcLinkerTestV2007.accdb", "Lokal", "(ID, Version) VALUES ('77', 'v')",
     "ID || '' AS a, typeof(ID) AS t", "ID = 77"),
    ("V2000/testV2000.mdb", "Table4", "(name, data) VALUES ('g2', '6ba7b810-9dad-11d1-80b4-00c04fd430c8')",
     "data || '' AS d, length(data)", "name = 'g2'"),
])
def test_an_auto_number_given_is_read_as_stored(samples, tmp_path, relative, table, insert, listed, where):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    returned = cur.execute(f"INSERT INTO {table} {insert} RETURNING {listed}").fetchall()
    held = cur.execute(f"SELECT {listed} FROM {table} WHERE {where}").fetchall()
    assert typed(returned) == typed(held)
    con.close()


# (file, table, key column, key given, column, value given, items): each
# item compares the new row's column, and RETURNING must answer it as a
# SELECT of the stored row does, by the column's affinity and collation.
COMPARISONS = [
    # A text compares without regard to case.
    *((f, "Table1", "A", "k", "B", "abc",
       ["B = 'ABC'", "'ABC' = B", "B IN ('ABC', 'x')", "B BETWEEN 'ABC' AND 'ABC'", "B < 'B'", "B IS 'ABC'",
        "CASE B WHEN 'ABC' THEN 1 ELSE 0 END", "(B) = 'ABC'", "B || '' = 'ABC'", "upper(B) = 'abc'",
        "max(B, 'B')", "min('b', B)", "nullif(B, 'ABC')", "B = 'ABC' COLLATE BINARY", "B > 'a' COLLATE BINARY", "B = A", "NOT B = 'ABC'"])
      for f in ["V1997/testV1997.mdb", "V2000/testV2000.mdb", "V2010/testV2010.accdb"]),
    # A text column given a number keeps its text, and a number compared
    # with it reads as a text.
    ("V2000/testV2000.mdb", "Table1", "A", "k", "B", 3, ["B = 3", "B = '3'", "B < 10", "B IN (3)"]),
    # A Double reads a text compared with it as a number.
    *((f, "Table1", "A", "k", "F", 1.5,
       ["F = '1.5'", "'1.5' = F", "F IN ('1.5')", "F IS '1.5'", "F < '1.5'", "F BETWEEN '1' AND '2'",
        "CASE F WHEN '1.5' THEN 1 ELSE 0 END", "F = 1.5", "F + 0 = '1.5'"])
      for f in ["V1997/testV1997.mdb", "V2010/testV2010.accdb"]),
    # A date: numeric affinity, compared as the instant its text writes.
    *((f, "Table1", "A", "k", "G", 36526.5,
       ["G < '3'", "G > '3' COLLATE NOCASE", "G = '2000-01-01 12:00:00'", "G = '2000-01-01 12:00:00.000'",
        "G > '1999-12-31'", "G IS NULL", "G BETWEEN '2000-01-01' AND '2000-01-02'", "G IN ('2000-01-01 12:00:00')",
        "G = 36526.5", "'2000-01-01 12:00:00' = G", "G < '2000'", "nullif(G, 'ABC')", "min(G, '2000-01-01 12:00')",
        "max(G, '2000-01-01 12:00') || ''"])
      for f in ["V2000/testV2000.mdb", "V2010/testV2010.accdb"]),
    # A Currency, a Byte, a Long and a Yes/No read a text as a number.
    *((f, "Table1", "A", "k", c, v, items) for f in ["V1997/testV1997.mdb", "V2010/testV2010.accdb"]
      for c, v, items in [
          ("H", 3, ["H = '3'", "H > '2.5'", "H IN ('3', '4')", "'3' = H", "H = 3.0", "CASE H WHEN '3' THEN 1 END"]),
          ("C", 2.5, ["C = '2'", "C = '3'", "C < '10'", "C IN ('2')"]),
          ("E", " 9 ", ["E IN ('9')", "E = '9'", "E BETWEEN '8' AND '10'", "E = ' 9 '"]),
          ("I", "Yes", ["I = '-1'", "I = '1'", "I IN ('-1', '1')", "I < '0'", "I = 'Yes'"]),
      ]),
    # A GUID given in lower case, compared with lower-case text.
    ("V2003/testV2003.mdb", "Table4", "name", "g", "data", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
     ["data = '6ba7b810-9dad-11d1-80b4-00c04fd430c8'", "data IN ('6ba7b810-9dad-11d1-80b4-00c04fd430c8')",
      "'6ba7b810-9dad-11d1-80b4-00c04fd430c8' = data", "data = '{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}'"]),
    # A memo compares without regard to case; a decimal reads a text as a
    # number.
    ("V2010/fixedNumericTestV2010.accdb", "test", "col2", 501, "col1", "abc",
     ["col1 = 'ABC'", "col1 IN ('ABC')", "'ABC' = col1", "col1 < 'B'"]),
    ("V2010/fixedNumericTestV2010.accdb", "test", "col1", "d", "col2", "12",
     ["col2 = '12'", "col2 > '3'", "col2 IN ('12')", "col2 = 12.0"]),
]


@pytest.mark.parametrize("relative,table,key,given_key,column,value,items", COMPARISONS,
                         ids=[f"{c[0].split('/')[0]}-{c[4]}-{c[5]}" for c in COMPARISONS])
def test_a_comparison_of_each_kind_of_column_answers_as_select(samples, tmp_path, relative, table, key, given_key,
                                                               column, value, items):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    returned = cur.execute(f"INSERT INTO {table} ({key}, {column}) VALUES (?, ?) RETURNING {listed}",
                           (given_key, value)).fetchall()
    held = cur.execute(f"SELECT {listed} FROM {table} WHERE {key} = ?", (given_key,)).fetchall()
    assert dict(zip(items, typed(returned)[0])) == dict(zip(items, typed(held)[0]))
    con.close()


@pytest.mark.parametrize("items", [
    ["ID = '2'", "ID IN ('2')", "ID > '1'", "'2' = ID", "Version = 'W'", "CASE ID WHEN '2' THEN 1 END"],
])
def test_an_auto_number_compared_with_a_text_answers_as_select(samples, tmp_path, items):
    con = access.connect(Database=str(sample_copy(samples, "V2007/odbcLinkerTestV2007.accdb", tmp_path)))
    cur = con.cursor()
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    returned = cur.execute(f"INSERT INTO Lokal (Version) VALUES ('w') RETURNING {listed}").fetchall()
    held = cur.execute(f"SELECT {listed} FROM Lokal WHERE Version = 'w'").fetchall()
    assert dict(zip(items, typed(returned)[0])) == dict(zip(items, typed(held)[0]))
    con.close()


# (columns given and their values, items): items that hold a comparison
# over the new row in a concatenation, a function or a CASE, or that read
# two columns of which one is left out, answer as SELECT does.
HELD_COMPARISONS = [
    ("A, B", "'h1', 'abc'", ["(B = 'x') || 'a' = '0A'", "('ABC' = B) || 'a' = '1A'", "iif(B = 'ABC', 'Y', 'n') = 'y'",
                            "CASE WHEN B = 'ABC' THEN 'Y' END = 'y'", "(B IN ('ABC')) || 'a' = '1A'",
                            "CASE B WHEN 'ABC' THEN 'Y' END = 'y'", "B = 'ABC' AND 'ABC' = B"]),
    ("A, B", "'h2', NULL", ["E IS NOT H", "[C] IS F", "E IS (F)", "I IS F", "B IN (B, ifnull(b, 'ABC'))",
                           "min(I, min([C], min(E, Table1.H))) IS NOT F"]),
    ("A, G, B", "'h3', '2020-01-02', 'abc'", ["(G = '2020-01-02') || 'a' = '1A'", "G = B", "B < E", "E > B"]),
]


@pytest.mark.parametrize("relative", SAMPLES)
@pytest.mark.parametrize("columns,values,items", HELD_COMPARISONS, ids=[c[1] for c in HELD_COMPARISONS])
def test_a_comparison_held_in_another_expression_answers_as_select(samples, tmp_path, relative, columns, values,
                                                                    items):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    returned = cur.execute(f"INSERT INTO Table1 ({columns}) VALUES ({values}) RETURNING {listed}").fetchall()
    held = cur.execute(f"SELECT {listed} FROM Table1 WHERE A = {values.split(',')[0]}").fetchall()
    assert dict(zip(items, typed(returned)[0])) == dict(zip(items, typed(held)[0]))
    con.close()


# Items mixing readings of the new row outside a subquery with readings of
# a bare name inside a subquery that has clauses of its own (which the
# rewrite cannot be sure of): the whole item is read as given or as stored,
# never half of each. C given 2.6 stores 3, H given 1.23456 stores 1.2346.
@pytest.mark.parametrize("relative", SAMPLES)
def test_an_item_with_a_subquery_reading_is_read_all_one_way(samples, tmp_path, relative):
    items = ["C = (SELECT C WHERE 1)", "(SELECT H ORDER BY 1) = H", "C IN (SELECT C WHERE 1)",
             "C = (SELECT C FROM (SELECT 1))", "H - (SELECT H FROM (SELECT 1))",
             "(SELECT max(B) OVER ())", "(SELECT max(B) FILTER (WHERE 1))"]
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    returned = cur.execute("INSERT INTO Table1 (A, B, C, H, G) VALUES ('s1', 'abc', 2.6, 1.23456, 36526.5) "
                           f"RETURNING {listed}").fetchall()
    held = cur.execute(f"SELECT {listed} FROM Table1 WHERE A = 's1'").fetchall()
    assert dict(zip(items, typed(returned)[0])) == dict(zip(items, typed(held)[0]))
    con.close()


# A name spelled like a column of the new row that is no reading of it (an
# alias written without AS, a common table expression's name or column): the
# statement runs and each item answers as SELECT.
@pytest.mark.parametrize("relative", SAMPLES)
def test_a_name_that_only_looks_like_a_column_is_no_reading(samples, tmp_path, relative):
    items = ["(SELECT 1 C)", "(SELECT C C)", '(SELECT 1 "C")', "EXISTS (SELECT 1 C)", "C IN (SELECT 3 C)",
             "(SELECT (SELECT 1 C) = 1)", "(WITH w(C) AS (VALUES (1)) SELECT 1)", "(WITH C AS (SELECT 1) SELECT 2)",
             "(WITH w AS (SELECT 1 C) SELECT 2)", "(SELECT 1 H) + H", "(SELECT 'a' F) = 'a'", "(SELECT (1) I)"]
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    returned = cur.execute("INSERT INTO Table1 (A, B, C, H) VALUES ('s2', 'abc', 2.6, 1.5) "
                           f"RETURNING {listed}").fetchall()
    held = cur.execute(f"SELECT {listed} FROM Table1 WHERE A = 's2'").fetchall()
    # Left as given whole, as it was before items were read as stored: C is
    # given 2.6 and stored 3, so only the statement's running is asked of it.
    runs_only = {"C IN (SELECT 3 C)"}
    answers = {k: v for k, v in zip(items, typed(returned)[0]) if k not in runs_only}
    assert answers == {k: v for k, v in zip(items, typed(held)[0]) if k not in runs_only}
    con.close()


# A GUID auto-number given in another form than the row keeps (lower case,
# no braces), in items the rewrite leaves as given: each answers as SELECT.
def test_a_guid_key_in_an_item_left_as_given_answers_as_select(samples, tmp_path):
    guid = "'6ba7b810-9dad-11d1-80b4-00c04fd430c8'"
    items = ["data = ?", f"data IS NOT DISTINCT FROM {guid}", f"data = {guid} = 1", f"(data, 1) = ({guid}, 1)",
             f"EXISTS (SELECT 1 WHERE data = {guid})", f"data = {guid} AND name = name"]
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    param = (guid.strip("'"),)
    returned = cur.execute(f"INSERT INTO Table4 (name, data) VALUES ('zz', {guid}) RETURNING {listed}",
                           param).fetchall()
    held = cur.execute(f"SELECT {listed} FROM Table4 WHERE name = 'zz'", param).fetchall()
    assert dict(zip(items, typed(returned)[0])) == dict(zip(items, typed(held)[0]))
    con.close()


# Names a subquery defines (a common table expression's name and column
# list, a join's USING list) are no readings of the new row, also where they
# are the name of its auto-number key: the item runs and answers as it does
# in sqlite3 over a table of the same row.
DEFINED_NAMES = [
    "(WITH c(data) AS (SELECT 1) SELECT data FROM c)",
    "(WITH data AS (SELECT 2 AS x) SELECT x FROM data)",
    "(WITH c(data, y) AS MATERIALIZED (SELECT 3, 4) SELECT data + y FROM c)",
    "(WITH c(data) AS NOT MATERIALIZED (SELECT 5) SELECT data FROM c)",
    "(SELECT count(*) FROM (SELECT 1 AS data) JOIN (SELECT 1 AS data) USING (data))",
    "(SELECT count(*) FROM (SELECT 1 AS data, 2 AS n) JOIN (SELECT 1 AS data, 2 AS n) USING (n, data))",
    # FROM of an operator reads the key
    "NULL IS NOT DISTINCT FROM data",
    # the key read beside a definition of its name
    "(WITH c(data) AS (SELECT 6) SELECT data FROM c) || data",
]


def test_names_a_subquery_defines_are_no_readings_of_the_key(samples, tmp_path):
    import sqlite3
    guid = "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(DEFINED_NAMES))
    insert = f"INSERT INTO Table4 (name, data) VALUES ('zz', '{guid}') RETURNING {listed}"
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE Table4 (name TEXT, data TEXT)")
    want = peer.execute(insert).fetchall()
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    assert cur.execute(insert).fetchall() == want
    assert cur.execute(f"SELECT {listed} FROM Table4 WHERE name = 'zz'").fetchall() == want
    # A key the row is given none of: made, and read where the item reads it.
    made = cur.execute(f"INSERT INTO Table4 (name) VALUES ('zy') RETURNING data, {listed}").fetchall()
    assert made[0][1:-1] == want[0][:-1] and made[0][-1] == "6" + made[0][0]
    con.close()


# An alias spelled like a definition's word is no definition: only AS
# [NOT] MATERIALIZED followed by its parenthesis opens one. The items read
# the new row as stored (Table1.C is a Byte: 2.5 is stored as 2; Table4's
# GUID key is made).
@pytest.mark.parametrize("item", ["abs(C) AS materialized", "-C AS Materialized", "0 + C AS MATERIALIZED",
                                  "abs(C) AS m"])
def test_an_alias_named_materialized_is_no_definition(samples, tmp_path, item):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    returned = cur.execute(f"INSERT INTO Table1 (A, C) VALUES ('k', 2.5) RETURNING {item}").fetchall()
    assert returned == cur.execute(f"SELECT {item} FROM Table1 WHERE A = 'k'").fetchall()
    con.close()
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    returned = cur.execute("INSERT INTO Table4 (name) VALUES ('z') RETURNING length(data) AS materialized")
    assert returned.fetchall() == [(38,)]
    con.close()


# Reading a column as stored deepens an item little: a CASE nested on a text
# column (compared by its collation), on an integer column and in its
# conditions runs one level short of the deepest sqlite3 runs (the cast a
# reading needs for its comparison's affinity), and answers as a SELECT of
# the row in sqlite3 over a table of the same rows (its texts compared
# without regard to case, as the file's are; sqlite3's own RETURNING drops
# the collation of a CASE's base). (shape, depth)
def nested_case(shape, depth):
    item = "'none'"
    for i in range(depth):
        item = shape.format(i=i, inner=item)
    return item


NESTED_CASES = [
    ("CASE B WHEN 'X{i}' THEN 'b{i}' ELSE {inner} END", 21),
    ("CASE WHEN B = 'X{i}' THEN 'b{i}' ELSE ({inner}) END", 16),
    ("CASE WHEN 'X{i}' = A THEN 'a{i}' WHEN E = {i} THEN ({inner}) END", 12),
    ("CASE E WHEN {i} THEN 'e{i}' ELSE {inner} END", 21),
]


@pytest.mark.parametrize("shape, depth", NESTED_CASES, ids=["base", "condition", "both", "number"])
def test_a_deeply_nested_case_runs_as_in_sqlite3(samples, tmp_path, shape, depth):
    import sqlite3
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE Table1 (A TEXT COLLATE NOCASE, B TEXT COLLATE NOCASE, E INTEGER, I INTEGER)")
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    for n, (a, b, e) in enumerate([("x3", "x7", 7), ("X11", "b", 3), ("q", "X19", 19), ("q0", "none", 40)]):
        item = nested_case(shape, depth)
        insert = f"INSERT INTO Table1 (A, B, E, I) VALUES ('{a}', '{b}', {e}, 1)"
        select = f"SELECT {item} FROM Table1 WHERE A = '{a}'"
        peer.execute(insert)
        want = peer.execute(select).fetchall()
        assert cur.execute(f"{insert} RETURNING {item}").fetchall() == want
        assert cur.execute(select).fetchall() == want
    con.close()


# A CASE whose base or condition reads a text column, compared again as a
# value: its result has no collation of its own, in RETURNING as in SELECT.
COMPARED_CASES = [
    "(CASE B WHEN 'X7' THEN 'b' END) = 'B'",
    "(CASE WHEN B = 'X7' THEN 'b' END) = 'B'",
    "CASE WHEN (CASE B WHEN 'X7' THEN 'b' END) = 'B' THEN 1 ELSE 0 END",
    "CASE (CASE WHEN B = 'X7' THEN 'b' END) WHEN 'B' THEN 1 ELSE 0 END",
    "CASE WHEN 1 THEN (CASE B WHEN 'X7' THEN 'b' END) END = 'B'",
    "CASE WHEN 1 THEN (CASE B WHEN 'X7' THEN 'b' END) END",
]


def test_a_case_read_as_stored_and_compared_again_answers_as_select(samples, tmp_path):
    import sqlite3
    listed = ", ".join(COMPARED_CASES)
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE Table1 (A TEXT COLLATE NOCASE, B TEXT COLLATE NOCASE, E INTEGER, I INTEGER)")
    peer.execute("INSERT INTO Table1 (A, B, E, I) VALUES ('x3', 'x7', 7, 1)")
    want = peer.execute(f"SELECT {listed} FROM Table1").fetchall()
    assert want == [(0, 0, 0, 0, 0, "b")]
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    assert cur.execute(f"INSERT INTO Table1 (A, B, E, I) VALUES ('x3', 'x7', 7, 1) RETURNING {listed}").fetchall() == want
    con.close()


# The GUID key of testV2003.mdb's Table4 (name, data), given or made, beside
# a copy of the same row in sqlite3 (and Table1's two rows, whose columns
# hold no data): each item answers as a SELECT of the stored row does there.
GUID_KEY = "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"


def table4_peer():
    import sqlite3
    peer = sqlite3.connect(":memory:")
    peer.executescript("CREATE TABLE Table4 (name TEXT, data TEXT); CREATE TABLE Table1 (A TEXT);"
                       "INSERT INTO Table1 VALUES ('abcdefg'), ('a');")
    return peer


def assert_table4_items_answer_as_select(samples, tmp_path, items):
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    insert = f"INSERT INTO Table4 (name, data) VALUES ('zz', '{GUID_KEY}')"
    peer = table4_peer()
    peer.execute(insert)
    want = dict(zip(items, peer.execute(f"SELECT {listed} FROM Table4").fetchall()[0]))
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    assert dict(zip(items, cur.execute(f"{insert} RETURNING {listed}").fetchall()[0])) == want
    assert dict(zip(items, cur.execute(f"SELECT {listed} FROM Table4 WHERE name = 'zz'").fetchall()[0])) == want
    # The key made for a row given none: read where the new row is read,
    # nowhere else.
    made = cur.execute(f"INSERT INTO Table4 (name) VALUES ('zy') RETURNING data, {listed}").fetchall()[0]
    key = made[0]
    assert len(key) == 38
    assert dict(zip(items, made[1:])) == dict(zip(items, cur.execute(
        f"SELECT {listed} FROM Table4 WHERE name = 'zy'").fetchall()[0]))
    con.close()
    return want


# A common table expression named like the key, read as a table after a
# comma of FROM, after JOIN or in parentheses, is no reading of the new row.
TABLES_NAMED_LIKE_THE_KEY = [
    "(WITH data AS (SELECT 2 AS x) SELECT x FROM Table1, data)",
    "(WITH data AS (SELECT 2 AS x) SELECT x FROM (data))",
    "(WITH data AS (SELECT 2 AS x) SELECT x FROM ((data)))",
    "(WITH data AS (SELECT 2 AS x) SELECT count(*) FROM Table1 AS t JOIN (data))",
    "(WITH data AS (SELECT 2 AS x) SELECT count(*) FROM Table1 AS t, data AS d)",
    "(WITH data AS (SELECT 2 AS x) SELECT count(*) FROM Table1 JOIN Table1 AS u ON 1, data)",
    "(WITH data AS (SELECT 2 AS x) SELECT x FROM (Table1 JOIN data))",
    "(WITH data AS (SELECT 2 AS x) SELECT x FROM (SELECT x FROM data))",
    # the key itself still read beside such a table
    "(WITH data AS (SELECT 2 AS x) SELECT x FROM Table1, data) || length(data)",
]


def test_a_table_named_like_the_key_is_no_reading_of_it(samples, tmp_path):
    want = assert_table4_items_answer_as_select(samples, tmp_path, TABLES_NAMED_LIKE_THE_KEY)
    assert set(want.values()) == {2, 4, "238"}


# A statement the engine refuses is refused with its own words: no message
# names what the system runs in its place.
@pytest.mark.parametrize("item", ["(SELECT x FROM data)", "(SELECT 1 FROM Table1, data)", "data + nosuch",
                                  "(SELECT data FROM (SELECT 1 AS data) JOIN nosuch)"])
def test_a_refused_item_names_nothing_of_the_system(samples, tmp_path, item):
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    with pytest.raises(access.Error) as refused:
        cur.execute(f"INSERT INTO Table4 (name) VALUES ('zz') RETURNING {item}")
    assert "ax_" not in str(refused.value)
    assert "no such" in str(refused.value)
    con.close()


# A bare name in a subquery is a column of the nearest source that has one:
# the key's name read from another source gives that source's value (NULL
# included), never the new row's key.
KEY_NAMES_OF_OTHER_SOURCES = [
    "(SELECT data FROM (SELECT NULL AS data))",
    "(WITH o(data) AS (SELECT NULL) SELECT data FROM o)",
    "(WITH o(data) AS (SELECT NULL) SELECT data IS NULL FROM o)",
    "(SELECT count(data) FROM (SELECT NULL AS data))",
    "(SELECT length(data) FROM (SELECT NULL AS data) AS s WHERE s.data IS NULL)",
    "(SELECT data || '' FROM (SELECT 'abc' AS data))",
    "(SELECT data FROM (SELECT 'abc' AS data) WHERE data = 'abc')",
    "(SELECT max(data) FROM (SELECT NULL AS data UNION ALL SELECT NULL))",
    # the new row's key, read in a subquery over a source without the name
    "(SELECT length(data) FROM (SELECT 1 AS x))",
    "(SELECT length(data) FROM Table1 WHERE A = 'a')",
    "(SELECT count(*) FROM Table1 WHERE length(data) = 38)",
    # both in one item
    "(SELECT data FROM (SELECT NULL AS data)) IS NULL AND (SELECT length(data) FROM (SELECT 1 AS x)) = 38",
]


def test_a_key_name_in_a_subquery_reads_the_nearest_source(samples, tmp_path):
    assert_table4_items_answer_as_select(samples, tmp_path, KEY_NAMES_OF_OTHER_SOURCES)


# An item that names a collation of its own: the text column B (compared
# without regard to case) keeps its collation beneath it, which an explicit
# COLLATE outranks only where the engine's rules say so (after a CASE's END,
# on a bound of BETWEEN, around a whole comparison).
ITEMS_NAMING_A_COLLATION = [
    "CASE B WHEN 'X7' THEN 'b' END COLLATE BINARY",
    "(CASE B WHEN 'X7' THEN 'b' END COLLATE BINARY) = 'B'",
    "CASE B WHEN 'X7' THEN B END COLLATE BINARY = 'X7'",
    "CASE WHEN B = 'X7' THEN 'b' END COLLATE BINARY = 'B'",
    "CASE B WHEN 'X7' THEN 1 ELSE 0 END COLLATE BINARY",
    "B BETWEEN 'X6' AND 'X8' COLLATE BINARY",
    "B BETWEEN 'X6' COLLATE BINARY AND 'X8'",
    "B NOT BETWEEN 'X6' COLLATE BINARY AND 'X8'",
    "(B BETWEEN 'X6' AND 'X8') COLLATE BINARY",
    "B COLLATE BINARY BETWEEN 'X6' AND 'X8'",
    "B = 'X7' COLLATE BINARY",
    "B = A COLLATE NOCASE",
    "CASE B COLLATE BINARY WHEN 'X7' THEN 1 ELSE 0 END",
    "CASE E WHEN 7 THEN B END COLLATE RTRIM = 'X7  '",
    "min(B, 'X8' COLLATE BINARY)",
]


def test_an_item_naming_a_collation_answers_as_select(samples, tmp_path):
    import sqlite3
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(ITEMS_NAMING_A_COLLATION))
    insert = "INSERT INTO Table1 (A, B, E, I) VALUES ('X7', 'x7', 7, 1)"
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE Table1 (A TEXT COLLATE NOCASE, B TEXT COLLATE NOCASE, E INTEGER, I INTEGER)")
    peer.execute(insert)
    want = dict(zip(ITEMS_NAMING_A_COLLATION, peer.execute(f"SELECT {listed} FROM Table1").fetchall()[0]))
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    assert dict(zip(ITEMS_NAMING_A_COLLATION, cur.execute(f"{insert} RETURNING {listed}").fetchall()[0])) == want
    assert dict(zip(ITEMS_NAMING_A_COLLATION,
                    cur.execute(f"SELECT {listed} FROM Table1 WHERE A = 'X7'").fetchall()[0])) == want
    con.close()


# Finds of the seeded items (test_returning_items_fuzz.py): a text column
# and the GUID key (both compared without regard to case) compared with
# another expression of the row keep their collation, in RETURNING as in
# SELECT; so does one compared with a text that reads as a number.
COMPARED_WITH_EXPRESSIONS = [
    "name = upper(name)",
    "data = lower(data)",
    "(data) >= lower(data)",
    "lower(data) IS data",
    "CASE WHEN data <> lower(data) THEN data END",
    "CASE WHEN data IS NOT lower(data) THEN upper(data) END COLLATE BINARY",
    "data > lower(' 5')",
    "data < lower('5')",
    "name || data = upper(name || data)",
]


def test_a_comparison_with_another_expression_answers_as_select(samples, tmp_path):
    import sqlite3
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(COMPARED_WITH_EXPRESSIONS))
    insert = f"INSERT INTO Table4 (name, data) VALUES ('zz', '{GUID_KEY}')"
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE Table4 (name TEXT COLLATE NOCASE, data GUID(16) COLLATE NOCASE)")
    peer.execute(insert)
    want = dict(zip(COMPARED_WITH_EXPRESSIONS, peer.execute(f"SELECT {listed} FROM Table4").fetchall()[0]))
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    assert dict(zip(COMPARED_WITH_EXPRESSIONS, cur.execute(f"{insert} RETURNING {listed}").fetchall()[0])) == want
    assert dict(zip(COMPARED_WITH_EXPRESSIONS,
                    cur.execute(f"SELECT {listed} FROM Table4 WHERE name = 'zz'").fetchall()[0])) == want
    con.close()


# A text column compared in a row value, in IN and with another column of
# the row (Table1's A and B compared without regard to case).
@pytest.mark.parametrize("item", ["(B, 1) = ('X7', 1)", "(B, E) IN (VALUES ('X7', 7))", "B IN (SELECT 'X7')",
                                  "B = A", "B >= upper(A)", "min(B, upper(B)) = 'X7'"])
def test_a_text_compared_in_a_row_value_or_with_a_column_answers_as_select(samples, tmp_path, item):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    returned = cur.execute(f"INSERT INTO Table1 (A, B, E) VALUES ('X7', 'x7', 7) RETURNING {item}").fetchall()
    assert returned == cur.execute(f"SELECT {item} FROM Table1 WHERE A = 'X7'").fetchall() == [(1,)]
    con.close()


# A key's name double-quoted in a subquery over sources without it (VALUES,
# a table-valued function, a subquery's own columns) is the new row's key,
# though the engine would take a double-quoted name it cannot resolve for a
# string: the key made for the row, Long (Table3 of testV2000.mdb) and GUID
# (Table4 of testV2003.mdb) alike.
QUOTED_KEY_NAMES = [
    '(SELECT "{k}" FROM (VALUES(1)))',
    "(SELECT \"{k}\" FROM json_each('[5]'))",
    '(SELECT x FROM (SELECT "{k}" AS x FROM (SELECT 1 AS z)))',
    '(SELECT {k} FROM (SELECT 1 AS z) WHERE "{k}" IS NOT NULL)',
    '(SELECT "{k}" FROM (SELECT 2 AS "{k}"))',
    '(SELECT "{k}" FROM (VALUES(1))) IS NOT NULL AND (SELECT "{k}" FROM (SELECT NULL AS {k})) IS NULL',
]


@pytest.mark.parametrize("relative,table,key,insert,where", [
    ("V2000/testV2000.mdb", "Table3", "a", "INSERT INTO Table3 (b) VALUES ('q1')", "b = 'q1'"),
    ("V2003/testV2003.mdb", "Table4", "data", "INSERT INTO Table4 (name) VALUES ('q1')", "name = 'q1'"),
])
def test_a_quoted_key_name_in_a_subquery_reads_the_made_key(samples, tmp_path, relative, table, key, insert, where):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    items = [item.format(k=key) for item in QUOTED_KEY_NAMES]
    listed = ", ".join(f"{item} AS c{n}" for n, item in enumerate(items))
    returned = cur.execute(f"{insert} RETURNING {listed}").fetchall()
    held = cur.execute(f"SELECT {listed} FROM {table} WHERE {where}").fetchall()
    assert dict(zip(items, returned[0])) == dict(zip(items, held[0]))
    assert returned[0][0] is not None
    con.close()


# The new row's id is known only once the table has written the row: an item
# that reads it within an expression (not as a column of its own, which the
# row's id replaces) is refused with a clear error and writes nothing, never
# given a placeholder. A row id a subquery's own source has is read as
# SELECT reads it.
@pytest.mark.parametrize("item,refused", [
    ("(B = upper(B)) || '/' || rowid", True),
    ("B = upper(B) AND rowid > 0", True),
    ("rowid + 0", True),
    ("(SELECT Table1.oid)", True),
    ("(SELECT _rowid_)", True),
    ("(SELECT 1 FROM (SELECT 2 AS z) WHERE Table1._rowid_ > 0)", True),
    ("(SELECT rowid FROM (SELECT 5 AS z))", False),
    ("(SELECT max(t.oid) > 0 FROM Table1 AS t)", False),
    ("'rowid' || A", False),
    # A common table expression has no row id, nor has a part of a compound
    # without FROM: the name is the new row's.
    ("(WITH c AS (SELECT 1 AS z) SELECT rowid FROM c)", True),
    ("(WITH c AS (SELECT 1 AS z) SELECT rowid + 0 FROM c)", True),
    ("(SELECT rowid UNION SELECT 1 FROM Table1)", True),
    ("(SELECT 1 FROM Table1 AS u UNION SELECT oid)", True),
    ("(SELECT Table1.rowid UNION SELECT 1 FROM Table1)", True),
    ("(SELECT 1 FROM Table2 AS Table1 UNION SELECT Table1.rowid)", True),
    # An alias hides the table's own name from the subquery.
    ("(SELECT count(Table1.rowid) FROM Table1 AS x)", True),
    # Names and types that read no row id: an alias, a type, a source of the
    # subquery under the table's name, the table read by a subquery.
    ('"rowid" + 0', True),
    ('(WITH c AS (SELECT 1 AS z) SELECT "oid" FROM c)', True),
    ("(SELECT 1 AS rowid)", False),
    ('(SELECT 1 AS "rowid") || (SELECT "rowid" FROM (SELECT 2 AS "rowid"))', False),
    ("(SELECT 1 rowid)", False),
    ("(SELECT 'q' AS oid) || A", False),
    ("CAST(1 AS oid)", False),
    ("(SELECT count(Table1.rowid) FROM Table2 AS Table1)", False),
    ("(SELECT count(Table1._rowid_) FROM Table2 Table1)", False),
    ("(SELECT max(Table1.rowid) > 0 FROM Table1)", False),
    ("(SELECT min(u.rowid) > 0 AND min(rowid) > 0 FROM Table1 AS u)", False),
])
def test_an_item_reading_the_new_rows_id_is_refused(samples, tmp_path, item, refused):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    insert = "INSERT INTO Table1 (A, B) VALUES ('w1', 12)"
    if refused:
        for _ in range(2):
            with pytest.raises(access.OperationalError, match="RETURNING item too complex") as error:
                cur.execute(f"{insert} RETURNING {item}").fetchall()
            assert "ax_" not in str(error.value)
        assert cur.execute("SELECT count(*) FROM Table1 WHERE A = 'w1'").fetchone() == (0,)
    else:
        returned = cur.execute(f"{insert} RETURNING {item}").fetchall()
        assert returned == cur.execute(f"SELECT {item} FROM Table1 WHERE A = 'w1'").fetchall()
    # A plain reading of the id is the stored row's.
    assert cur.execute("INSERT INTO Table1 (A) VALUES ('w2') RETURNING rowid, oid AS o").fetchall() == \
        cur.execute("SELECT rowid, oid FROM Table1 WHERE A = 'w2'").fetchall()
    con.close()


# Under the alias the statement gives the table, a row id qualified by it is
# the new row's, refused (as the engine refuses the alias in RETURNING),
# unless a subquery around it reads another source so named.
@pytest.mark.parametrize("item,refused", [
    ("(SELECT count(t.rowid) FROM Table2 AS t)", False),
    ("(SELECT count(t.oid) FROM Table1 AS u, Table2 t)", False),
    ("(SELECT count(t.rowid) FROM Table2 AS u)", True),
    ("(SELECT count(*) FROM Table2 AS t WHERE 0) + t.rowid", True),
])
def test_a_row_id_under_the_statements_alias(samples, tmp_path, item, refused):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    insert = "INSERT INTO Table1 AS t (A, B) VALUES ('w3', 12)"
    if refused:
        with pytest.raises(access.OperationalError):
            cur.execute(f"{insert} RETURNING {item}").fetchall()
        assert cur.execute("SELECT count(*) FROM Table1 WHERE A = 'w3'").fetchone() == (0,)
    else:
        returned = cur.execute(f"{insert} RETURNING {item}").fetchall()
        assert returned == cur.execute(f"SELECT {item} FROM Table1 AS t WHERE A = 'w3'").fetchall() == [(0,)]
    con.close()


# Many names of the key in subqueries, nearly all of other sources, the new
# row's among them at either end or in the middle: each is told as the
# engine resolves it, as SELECT reads the row.
@pytest.mark.parametrize("quoted", ['"data"', "data"])
@pytest.mark.parametrize("at", [0, 97, 200])
def test_many_key_names_in_subqueries_read_as_select(samples, tmp_path, at, quoted):
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    parts = ["(SELECT data FROM (SELECT 1 AS data))"] * 200
    parts.insert(at, f"(SELECT {quoted} FROM Table3 UNION ALL SELECT {quoted} FROM (VALUES(1)))")
    item = " || ".join(parts)
    returned = cur.execute(f"INSERT INTO Table4 (name) VALUES ('many') RETURNING {item}").fetchall()
    key = cur.execute("SELECT data FROM Table4 WHERE name = 'many'").fetchone()[0]
    assert returned == cur.execute(f"SELECT {item} FROM Table4 WHERE name = 'many'").fetchall()
    assert returned == [("1" * at + key + "1" * (200 - at),)]
    con.close()


# Runs of the new row's key names in subqueries, then (or before) names of
# another source's column of the same name: however long the run, each name
# is told as the engine resolves it, for a Long key and a GUID key alike.
@pytest.mark.parametrize("relative,table,key,insert,where", [
    ("V2000/testV2000.mdb", "Table3", "a", "INSERT INTO Table3 (b) VALUES ('run')", "b = 'run'"),
    ("V2003/testV2003.mdb", "Table4", "data", "INSERT INTO Table4 (name) VALUES ('run')", "name = 'run'"),
])
@pytest.mark.parametrize("new,other,other_first", [
    (64, 1, False), (65, 1, False), (129, 1, False), (65, 1, True), (129, 3, True), (70, 70, False),
])
def test_a_long_run_of_the_new_rows_key_names_reads_as_select(samples, tmp_path, relative, table, key, insert,
                                                             where, new, other, other_first):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    own = [f"(SELECT {key} FROM (SELECT 1 AS z))"] * new
    others = [f"(SELECT {key} FROM (SELECT 'other' AS {key}))"] * other
    item = " || ".join(others + own if other_first else own + others)
    returned = cur.execute(f"{insert} RETURNING {item}").fetchall()
    made = cur.execute(f"SELECT {key} FROM {table} WHERE {where}").fetchone()[0]
    assert returned == cur.execute(f"SELECT {item} FROM {table} WHERE {where}").fetchall()
    assert returned[0][0].count("other") == other
    assert returned[0][0].count(str(made)) >= new
    con.close()


# An item read over a row of its own readings names that row's columns so no
# name in the item meets them: a double-quoted name no column has is a text.
@pytest.mark.parametrize("item", ['(B = upper(B)) || "ax_read_0"', "(B COLLATE NOCASE = 'XY') || \"ax_read_1\""])
def test_a_quoted_text_like_a_column_of_the_items_row_is_a_text(samples, tmp_path, item):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    returned = cur.execute(f"INSERT INTO Table1 (A, B, E) VALUES ('x1', 'xY', 5) RETURNING {item}").fetchall()
    assert returned == cur.execute(f"SELECT {item} FROM Table1 WHERE A = 'x1'").fetchall()
    assert returned[0][0].endswith("ax_read_0") or returned[0][0].endswith("ax_read_1")
    con.close()


# Hundreds of key names in one subquery, nearly all the new row's, one of
# another source's column of the same name: decided in about the time of
# the names, never refused. The item answers as sqlite3 answers the same
# statement natively over a table of the same columns, for the key given,
# and as a SELECT of the stored row for a key made.
def balanced(parts):
    if len(parts) == 1:
        return parts[0]
    half = len(parts) // 2
    return f"({balanced(parts[:half])} || {balanced(parts[half:])})"


# (shape, count of the new row's names): a chain as long as the engine's
# depth limit lets it be read with the key's readings in it.
MANY_NAMES_IN_ONE_SUBQUERY = {
    "balanced": (lambda names: f"(SELECT {balanced(names)} FROM (SELECT 2 AS w))", 600),
    "chain": (lambda names: f"(SELECT {' || '.join(names)} FROM (SELECT 2 AS w))", 300),
    "arithmetic": (lambda names: f"(SELECT length({' + '.join(names)}) FROM (SELECT 2 AS w))", 300),
    # Its only aggregate in a value beside the names: HAVING needs it kept.
    "aggregate": (lambda names: f"(SELECT (0 + (count(*))) || {balanced(names)} FROM (SELECT 2 AS w) HAVING w = 2)",
                  600),
}


@pytest.mark.parametrize("shape", MANY_NAMES_IN_ONE_SUBQUERY)
def test_many_key_names_in_one_subquery_answer_as_sqlite3(samples, tmp_path, shape):
    spell, count = MANY_NAMES_IN_ONE_SUBQUERY[shape]
    names = ["(SELECT data FROM (SELECT 1 AS z))"] * count + ["(SELECT data FROM (SELECT 'other' AS data))"]
    names.insert(count // 2, "(SELECT data FROM (SELECT 'mid' AS data))")
    item = spell(names)
    given = f"INSERT INTO Table4 (name, data) VALUES ('dense', '{GUID_KEY}') RETURNING {item}"
    want = table4_peer().execute(given).fetchall()
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    assert cur.execute(given).fetchall() == want
    made = cur.execute(f"INSERT INTO Table4 (name) VALUES ('made') RETURNING data, {item}").fetchall()
    assert made[0][1:] == cur.execute(f"SELECT {item} FROM Table4 WHERE name = 'made'").fetchone()
    if shape != "arithmetic":
        assert made[0][1].count(made[0][0]) == count and "other" in made[0][1] and "mid" in made[0][1]
    con.close()


# Key names beside values a probe reads as NULL (operands of ||, arithmetic
# or bits holding no name it asks about): each still resolves by the
# subqueries around it, a source's column of the same name where one has
# it, the new row's key where none does, as sqlite3 answers.
BESIDE_DROPPED_VALUES = [
    "(SELECT (SELECT data FROM (SELECT 1 AS z)) || data || ((SELECT 'x') + 1) FROM (SELECT 'o' AS data))",
    "(SELECT ((SELECT 1) + (SELECT data FROM (SELECT 2 AS z))) || (SELECT data) FROM (SELECT 3 AS w))",
    "(SELECT (SELECT 'a' AS data) || (SELECT data FROM (SELECT 1 AS z)) || -(SELECT 5) FROM (SELECT 'p' AS data))",
    "(SELECT length((SELECT data) || (SELECT 'x' FROM (SELECT 1 AS data)) || data) FROM (SELECT 2 AS w))",
    "(SELECT ((SELECT 7) & 3) || ((SELECT data FROM (SELECT 'q' AS data)) || data) FROM (SELECT 2 AS w))",
    "(SELECT max((SELECT 1), 2) || (SELECT data FROM (SELECT 1 AS z)) FROM (SELECT 'r' AS data))",
    "(SELECT (SELECT data FROM (SELECT 1 AS z) WHERE data IS NOT NULL) || ((SELECT 1) * 2) FROM (SELECT 2 AS w))",
]


def test_key_names_beside_values_a_probe_drops_answer_as_sqlite3(samples, tmp_path):
    assert_table4_items_answer_as_select(samples, tmp_path, BESIDE_DROPPED_VALUES)


# A subquery whose only aggregate, or an aggregate's only column of an inner
# source, stands in a value a probe would drop: the probe the engine takes
# for one over other sources decides the key name beside it, never its
# refusal for a reason other than the name (an aggregate lost or moved).
AGGREGATES_IN_DROPPED_VALUES = [
    "(SELECT 0 + (count(*)) FROM (SELECT 1 AS data) HAVING data = 1)",
    "(SELECT 0 + (SELECT count(w)) FROM (SELECT 1 AS data, 2 AS w) HAVING data = 1)",
    "(SELECT (0 + (count(*))) || data FROM (SELECT 1 AS data) HAVING data = 1)",
    "(SELECT data FROM (SELECT 2 AS w, 1 AS data) WHERE (SELECT count(w + (z)) FROM (SELECT 1 AS z)) > 0)",
    "(SELECT data FROM (SELECT 2 AS w, 1 AS data) GROUP BY (SELECT max(w + (z)) FROM (SELECT 1 AS z)))",
    "(SELECT ((SELECT 1) + sum(z)) || data FROM (SELECT 1 AS z, 'h' AS data) HAVING data = 'h')",
    "(SELECT (SELECT data FROM (SELECT 1 AS z)) || (0 + (count(*))) FROM (SELECT 2 AS w) HAVING count(*) > 0)",
    "(SELECT 0 || (json_group_array(w)) || data FROM (SELECT 'j' AS data, 2 AS w) HAVING data = 'j')",
    "(SELECT data FROM (SELECT 2 AS w, 'k' AS data) WHERE (SELECT total(w * (z)) FROM (SELECT 1 AS z)) > 0)",
]


def test_key_names_beside_aggregates_a_probe_drops_answer_as_sqlite3(samples, tmp_path):
    want = assert_table4_items_answer_as_select(samples, tmp_path, AGGREGATES_IN_DROPPED_VALUES)
    assert want[AGGREGATES_IN_DROPPED_VALUES[0]] == 1


# An item near the engine's depth limit, whose reading of the made GUID key the
# engine takes as given but refuses once read over a row of its own, reads as
# SELECT does or is refused with a clear error, writing nothing: never NULL
# for the key as the statement given would read it.
@pytest.mark.parametrize("shape", ["chain", "pairs"])
def test_a_deep_item_reading_the_made_key_is_never_read_as_null(samples, tmp_path, shape):
    con = access.connect(Database=str(sample_copy(samples, "V2003/testV2003.mdb", tmp_path)))
    cur = con.cursor()
    plain = "(SELECT z FROM (SELECT 1 AS z))"
    own = "(SELECT data FROM (SELECT 1 AS z))"
    if shape == "chain":
        item = " || ".join([plain] * 498 + [own])
    else:
        item = "(" + " || ".join([f"({plain} || {plain})"] * 500) + f") || {own}"
    insert = "INSERT INTO Table4 (name) VALUES ('deep')"
    try:
        returned = cur.execute(f"{insert} RETURNING {item}").fetchall()
    except access.OperationalError as refused:
        assert "ax_" not in str(refused)
        assert cur.execute("SELECT count(*) FROM Table4 WHERE name = 'deep'").fetchone() == (0,)
    else:
        made = cur.execute("SELECT data FROM Table4 WHERE name = 'deep'").fetchone()[0]
        assert returned == cur.execute(f"SELECT {item} FROM Table4 WHERE name = 'deep'").fetchall()
        assert returned[0][0].endswith(made)
    con.close()


# A text holding the stem of the item's row's column names, numbered or not,
# in any case, beside a long run of one letter (which once lengthened every
# name made), still reads its double-quoted lookalikes as texts.
@pytest.mark.parametrize("comment,lookalike", [
    ("ax_read_ " + "r" * 5000, "ax_read_0"),
    ("AX_READ_0_ ax_read_1_ ax_read_01_ " + "R" * 5000, "ax_read_2_0"),
    ("ax_read_0_ ax_read_2_ ax_read_99999999999_", "ax_read_1_1"),
    ("ax_read_", "ax_read_0_0"),
])
def test_a_text_holding_the_row_columns_stem_reads_as_select(samples, tmp_path, comment, lookalike):
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    item = f'(B = upper(B)) || "{lookalike}" || (B COLLATE NOCASE = \'XY\')'
    insert = f"/* {comment} */ INSERT INTO Table1 (A, B, E) VALUES ('x2', 'xY', 5)"
    returned = cur.execute(f"{insert} RETURNING {item}").fetchall()
    assert returned == cur.execute(f"SELECT {item} FROM Table1 WHERE A = 'x2'").fetchall()
    assert returned == [(f"1{lookalike}1",)]
    con.close()
