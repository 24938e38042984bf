"""A value is stored as given or refused with an error that names its column;
nothing is replaced silently. Over a copy of testV2010.accdb (Table1: A text
key, B Text(100), C Byte, D Integer, E Long Integer, F Double, G Date/Time,
H Currency, I Yes/No): the refusals of each column type on every write road
(execute, executemany, UPDATE), NaN in every column of an INSERT, Yes/No from numbers too
small for a float, and the non-characters U+FFFE and U+FFFF in text, read
back in a fresh interpreter and by mdb-export."""
import datetime as dt
import decimal
import json
import re
import subprocess
import sys

import pytest

import access
from conftest import mdb_export, require_jetdump, run_tool, sample_copy

D = decimal.Decimal
NAN = float("nan")


@pytest.fixture
def path(samples, tmp_path):
    return str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path))


def write_roads(cur, column, value):
    """Each road that writes value into column of a new row 'k' (the row is
    first made by its own INSERT for the UPDATE road)."""
    yield lambda: cur.execute(f"INSERT INTO Table1(A, {column}, I) VALUES('k', ?, 1)", (value,))
    yield lambda: cur.executemany(f"INSERT INTO Table1(A, {column}, I) VALUES(?, ?, 1)",
                                  [("k", value)])

    def update():
        cur.execute("INSERT INTO Table1(A, I) VALUES('k', 1)")
        cur.execute(f"UPDATE Table1 SET {column} = ? WHERE A = 'k'", (value,))
    yield update


# column, value, error class, the whole message
REFUSED = [
    ("B", "x" * 101, access.OperationalError,
     'Column "B": Text is wrong length. Max 100, min 0, got 101.'),
    ("C", 300, access.OperationalError, 'Column "C": Value is out of range: 300'),
    ("D", 70000, access.OperationalError, 'Column "D": Value is out of range: 70000'),
    ("E", 2 ** 40, access.OperationalError, 'Column "E": Value is out of range: 1099511627776'),
    ("H", D(2 ** 63), access.OperationalError, 'Column "H": Variant overflow'),
    ("H", 2 ** 62, access.OperationalError, 'Column "H": Variant overflow'),
    ("C", "abc", access.OperationalError, 'Column "C": "abc" is an invalid float'),
    # (a boolean to the row writer, a float to the update's comparison)
    ("I", "abc", access.OperationalError, 'Column "I": "abc" is '),
    ("G", 1e9, access.DataError,
     'Column "G": 1000000000 is not a date and time of 0001-01-01 .. 9999-12-31'),
    ("C", "\uffff", access.OperationalError, 'Column "C": "\uffff" is an invalid float'),
    ("G", "\ufffe", access.OperationalError,
     "Column \"G\": '\ufffe' is not a valid date and time"),
    # Numbers past 64 bits, or past what a BCD number holds, reach the column
    # as the numbers they are.
    ("E", 2 ** 64, access.OperationalError, 'Column "E": Variant overflow'),
    ("H", 2 ** 64, access.OperationalError, 'Column "H": Variant overflow'),
    ("H", "abc", access.OperationalError, 'Column "H": "abc" is an invalid float'),
    ("F", D("1E+400"), access.OperationalError,
     'Column "F": Value is out of range for a Double: 1E+400'),
    ("F", -10 ** 400, access.OperationalError,
     'Column "F": Value is out of range for a Double: -1000'),
]


@pytest.mark.parametrize("column,value,error,message", REFUSED)
def test_refusal_names_the_column(path, column, value, error, message):
    con = access.connect(Database=path)
    cur = con.cursor()
    # What a row that gives the column no value holds (the column's default).
    cur.execute("INSERT INTO Table1(A, I) VALUES('default', 1)")
    default = cur.execute(f"SELECT {column} FROM Table1 WHERE A = 'default'").fetchall()
    for road in write_roads(cur, column, value):
        with pytest.raises(error) as e:
            road()
        assert message in str(e.value)
        # No row, or the row of the UPDATE road as its INSERT made it.
        assert cur.execute(f"SELECT {column} FROM Table1 WHERE A = 'k'").fetchall() in ([], default)
        cur.execute("DELETE FROM Table1 WHERE A = 'k'")


# A refusal quotes the text given with every control character escaped as a
# NUL is (a backslash then doubled, so the text shown is not ambiguous): an
# escape sequence in a value does not reach the terminal that shows the
# error. A text without one is shown as given.
CONTROL_TEXTS = [
    ("I", "yes\x1b[2J", '"yes\\x1b[2J" is not a valid boolean.'),
    ("I", "a\\b\tc", '"a\\\\b\\x09c" is not a valid boolean.'),
    ("I", "ok\x00\x1b", '"ok\\x00\\x1b" is not a valid boolean.'),
    ("I", "a\\b", '"a\\b" is not a valid boolean.'),
    ("C", "4\x1b2", '"4\\x1b2" is an invalid float'),
    ("H", "1\r2", '"1\\x0d2" is an invalid float'),
    ("F", "x\x7f", '"x\\x7f" is an invalid float'),
    ("G", "x\x1b[0m", "'x\\x1b[0m' is not a valid date and time"),
    # C1 controls (CSI, NEL) and the line and paragraph separators
    ("C", "4\u009b2", '"4\\x9b2" is an invalid float'),
    ("I", "yes\u0085", '"yes\\x85" is not a valid boolean.'),
    ("G", "x\u2028y\u2029", "'x\\u2028y\\u2029' is not a valid date and time"),
    ("H", "\u00a0\u009f1", '"\u00a0\\x9f1" is an invalid float'),
    # a number past a Double's range is named as given, its controls escaped
    ("F", "\t\x0b1e309\r\n", "Value is out of range for a Double: \\x09\\x0b1e309\\x0d\\x0a"),
    ("F", "\x1b\x1b1e309", '"\\x1b\\x1b1e309" is an invalid float'),
    ("F", "1e309\u0085", '"1e309\\x85" is an invalid float'),
]


@pytest.mark.parametrize("column,value,shown", CONTROL_TEXTS, ids=[repr(c[1]) for c in CONTROL_TEXTS])
def test_a_refusal_escapes_the_control_characters_of_a_text(path, column, value, shown):
    con = access.connect(Database=path)
    cur = con.cursor()
    for road in write_roads(cur, column, value):
        with pytest.raises(access.OperationalError) as e:
            road()
        assert str(e.value) == f'Column "{column}": {shown}'
        cur.execute("DELETE FROM Table1 WHERE A = 'k'")
    con.close()



# A column whose name from the file holds a control character, refusing a text
# that holds one too: the name and the text are each escaped once, where the
# message quotes them (the name's backslash is not escaped again on the way
# out). Table4's Replication ID column "data" is renamed in place.
GUID_COLUMN_NAMES = [("\x1bata", "\\x1bata"), ("\u009bata", "\\x9bata"), ("\u2028ata", "\\u2028ata"),
                     ("dat\\", "dat\\")]


@pytest.mark.parametrize("name,shown", GUID_COLUMN_NAMES, ids=[ascii(n) for n, _ in GUID_COLUMN_NAMES])
@pytest.mark.parametrize("value,value_shown", [("x\x1by", "x\\x1by"), ("x\u2028y", "x\\u2028y"), ("{x}", "{x}")])
def test_a_refusal_escapes_a_column_name_and_the_text_once_each(path, name, shown, value, value_shown):
    from conftest import TableDefinition
    table = TableDefinition(path, "Table4")
    old = "data".encode("utf-16-le")
    at = table.data.index(old, table.at, table.at + 4096)
    table.data[at:at + len(old)] = name.encode("utf-16-le")
    table.write()
    con = access.connect(Database=path)
    cur = con.cursor()
    quoted = '"%s"' % name.replace('"', '""')
    want = f"Column \"{shown}\": '{value_shown}' is not a valid GUID value"
    roads = [lambda: cur.execute(f"INSERT INTO Table4(name, {quoted}) VALUES('k', ?)", (value,)),
             lambda: cur.executemany(f"INSERT INTO Table4(name, {quoted}) VALUES(?, ?)", [("k", value)]),
             lambda: cur.execute(f"UPDATE Table4 SET {quoted} = ?", (value,))]
    cur.execute("INSERT INTO Table4(name) VALUES('row')")
    for road in roads:
        with pytest.raises(access.Error) as e:
            road()
        assert str(e.value) == want
    con.close()

# A column whose name holds a control character refusing a text past the
# calendar, past a number's range or no number: the name and the text are
# each escaped once. Table1's one-letter column is renamed in place.
# (column, value, what the message says after the column's name)
NAMED_AND_VALUE_ESCAPED = [
    ("G", "\x0b1e400", "\\x0b1e400 is not a date and time of 0001-01-01 .. 9999-12-31"),
    ("G", "1e400\n", "1e400\\x0a is not a date and time of 0001-01-01 .. 9999-12-31"),
    ("G", "3e7\x1b", "3e+07 is not a date and time of 0001-01-01 .. 9999-12-31"),
    ("I", "yes\x1b", '"yes\\x1b" is not a valid boolean.'),
    ("F", "1e309\u2028", '"1e309\\u2028" is an invalid float'),
]


@pytest.mark.parametrize("column,value,shown", NAMED_AND_VALUE_ESCAPED,
                         ids=[ascii(c[1]) for c in NAMED_AND_VALUE_ESCAPED])
def test_a_refusal_escapes_a_renamed_column_and_its_text_once_each(path, column, value, shown):
    from conftest import TableDefinition
    table = TableDefinition(path, "Table1")
    old = column.encode("utf-16-le")
    at = table.columns[column]
    names = table.data.index(b"\x02\x00" + old, table.real_at - 200, table.real_at) + 2
    table.data[names:names + 2] = "\u0085".encode("utf-16-le")
    table.write()
    con = access.connect(Database=path)
    cur = con.cursor()
    for road in [lambda: cur.execute('INSERT INTO Table1(A, "\u0085") VALUES(\'k\', ?)', (value,)),
                 lambda: cur.executemany('INSERT INTO Table1(A, "\u0085") VALUES(?, ?)', [("k", value)])]:
        with pytest.raises(access.Error) as e:
            road()
        assert str(e.value) == 'Column "\\x85": ' + shown
    con.close()


# The largest Double and its neighbours: a number is out of range for a
# Double only where it rounds (to nearest, ties to even) to an infinity, at or
# past the midpoint between the largest Double and 2**1024. Just under it, a
# text, a decimal or an int rounds to the largest Double on every digit it
# has, though its extended value is the midpoint.
DOUBLE_MAX = 1.7976931348623157e308
DOUBLE_MIDPOINT = 2 ** 1024 - 2 ** 970
DOUBLE_EDGE = [
    ("1.7976931348623158e308", DOUBLE_MAX), (" -1.7976931348623158e308 ", -DOUBLE_MAX),
    (D("1.7976931348623158E+308"), DOUBLE_MAX),
    (str(DOUBLE_MIDPOINT - 1), DOUBLE_MAX), (DOUBLE_MIDPOINT - 1, DOUBLE_MAX),
    (D(DOUBLE_MIDPOINT - 1), DOUBLE_MAX), (-(DOUBLE_MIDPOINT - 1), -DOUBLE_MAX),
    (str(DOUBLE_MIDPOINT - 1) + ".999", DOUBLE_MAX),
    (str(DOUBLE_MIDPOINT), None), (str(DOUBLE_MIDPOINT) + ".001", None),
    (DOUBLE_MIDPOINT, None), (-DOUBLE_MIDPOINT, None), (D(DOUBLE_MIDPOINT), None),
    ("1.7976931348623159e308", None), (2 ** 1024, None),
]


@pytest.mark.parametrize("value,stored", DOUBLE_EDGE, ids=[repr(v)[:40] for v, _ in DOUBLE_EDGE])
def test_the_largest_double_is_taken_and_only_what_rounds_past_it_refused(path, value, stored):
    con = access.connect(Database=path)
    cur = con.cursor()
    # What a row that gives the column no value holds (the column's default).
    cur.execute("INSERT INTO Table1(A, I) VALUES('default', 1)")
    default = cur.execute("SELECT F FROM Table1 WHERE A = 'default'").fetchall()
    for road in write_roads(cur, "F", value):
        if stored is None:
            with pytest.raises(access.OperationalError, match="out of range for a Double"):
                road()
            assert cur.execute("SELECT F FROM Table1 WHERE A = 'k'").fetchall() in ([], default)
        else:
            road()
            assert cur.execute("SELECT F FROM Table1 WHERE A = 'k'").fetchall() == [(stored,)]
        cur.execute("DELETE FROM Table1 WHERE A = 'k'")
    returning = "INSERT INTO Table1(A, F, I) VALUES('k', ?, 1) RETURNING F"
    if stored is None:
        with pytest.raises(access.OperationalError, match="out of range for a Double"):
            cur.execute(returning, (value,)).fetchall()
        assert cur.execute("SELECT F FROM Table1 WHERE A = 'k'").fetchall() == []
    else:
        assert cur.execute(returning, (value,)).fetchall() == [(stored,)]
        # What the file holds is the largest Double, as its reader shows it.
        con.commit()
        exported = {r[0]: r[5] for r in mdb_export(path, "Table1")}
        assert exported["k"] == ("1.797693134862316e+308" if stored > 0 else "-1.797693134862316e+308")
    con.close()


@pytest.mark.parametrize("column", ["B", "C", "D", "E", "G", "H", "I"])
@pytest.mark.parametrize("nan", [NAN, D("NaN"), D("sNaN")], ids=["float", "Decimal", "signaling"])
def test_nan_outside_single_and_double_is_refused(path, column, nan):
    con = access.connect(Database=path)
    cur = con.cursor()
    for sql in [f"INSERT INTO Table1(A, {column}, I) VALUES('k', ?, 1)",
                f"INSERT INTO Table1(A, {column}, I) SELECT 'k', ?, 1",
                f"INSERT INTO Table1(A, {column}, I) VALUES('k', ?, 1), ('k2', NULL, 1)"]:
        for run in (lambda: cur.execute(sql, (nan,)), lambda: cur.executemany(sql, [(nan,)])):
            with pytest.raises(access.DataError) as e:
                run()
            assert f'Column "{column}": NaN is not a value of this column' in str(e.value)
            assert cur.execute("SELECT count(*) FROM Table1 WHERE A LIKE 'k%'").fetchone() == (0,)


def same_rows(got, want):
    """Rows equal cell by cell, a NaN equal to a NaN."""
    return len(got) == len(want) and all(
        len(g) == len(w) and all(a == b or (a != a and b != b) for a, b in zip(g, w))
        for g, w in zip(got, want))


# A NaN stored in a Double column reads back as the NaN it is wherever the
# statement hands the column's value on as it reads it; to the engine's
# conditions and arithmetic it is a NULL. Row 'k' holds NaN, 'n' NULL.
# (statement, the rows it gives)
NAN_READ = [
    ("SELECT F FROM Table1 WHERE A = 'k'", [(NAN,)]),
    ("SELECT A, F FROM Table1 WHERE A IN ('k', 'n')", [("k", NAN), ("n", None)]),
    ("SELECT A, F FROM Table1 WHERE F IS NULL AND A > 'b'", [("k", NAN), ("n", None)]),
    ("SELECT F, F + 0, coalesce(F, 7) FROM Table1 WHERE A = 'k'", [(NAN, None, 7)]),
    ("SELECT count(F), count(*) FROM Table1 WHERE A IN ('k', 'n')", [(0, 2)]),
]


@pytest.mark.parametrize("sql,rows", NAN_READ)
def test_nan_in_a_double_column_reads_as_nan(path, sql, rows):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("INSERT INTO Table1(A, F, I) VALUES('k', ?, 1)", (NAN,))
    cur.execute("INSERT INTO Table1(A, F, I) VALUES('n', NULL, 1)")
    con.commit()
    exported = {r[0]: r[5] for r in mdb_export(path, "Table1")}
    assert (exported["k"], exported["n"]) == ("nan", None)
    got = cur.execute(sql).fetchall()
    assert same_rows(got, rows), (sql, got)
    assert same_rows([cur.execute(sql).fetchone()], rows[:1]), sql


# value for the Yes/No column, what it reads back as
YES_NO = [
    (D("1E-400"), True), (D("-1E-400"), True), (1e-300, True), (D("0.5"), True), (0.5, True),
    (-1, True), (D("0E-400"), False), (0, False), (0.0, False), (D("-0"), False),
    (2 ** 64, True), (-10 ** 400, True), ("Yes", True), (" no ", False), ("True", True),
]


def test_yes_no_is_yes_for_every_non_zero_number(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.executemany("INSERT INTO Table1(A, I) VALUES(?, ?)",
                    [(f"y{i}", v) for i, (v, _) in enumerate(YES_NO)])
    con.commit()
    got = dict(cur.execute("SELECT A, I FROM Table1 WHERE A LIKE 'y%'").fetchall())
    assert [got[f"y{i}"] for i in range(len(YES_NO))] == [want for _, want in YES_NO]


# A NUL is no blank around a Yes/No text either, nor is a control character
# the engine does not skip around a number (only tab, line feed, vertical
# tab, form feed, carriage return and space are): a word or number with one
# beside it is refused as any other stray character is, on every road, and
# a condition with it finds no row. Blanks around the word are still dropped.
YES_NO_NUL_TEXTS = ["Yes\x00", "\x00Yes", "No\x00", "\x00No", "42\x00", "\x000", "0\x00",
                    "True\x00", "\x00false", " \x00Yes", "\x00\x00",
                    "\x011", "1\x1f", "\x02-1", "\x01Yes", "No\x1b", "\x010", " \x01true"]


@pytest.mark.parametrize("text", YES_NO_NUL_TEXTS, ids=[repr(t) for t in YES_NO_NUL_TEXTS])
def test_a_yes_no_text_with_a_nul_or_a_control_is_refused(path, text):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    # The row holds Yes for texts that would read as No, No for the others.
    held = text.strip("".join(map(chr, range(33)))).lower() in ("no", "0", "false", "")
    cur.execute("INSERT INTO Table1(A, I) VALUES('r', ?)", (held,))
    literal = " || ".join(f"char({ord(p)})" if len(p) == 1 and p < " " else f"'{p}'"
                          for p in re.split("([\x00-\x1f])", text) if p)
    insert = "INSERT INTO Table1(A, I) VALUES(?, ?)"
    roads = [lambda: cur.execute(insert, ("k", text)),
             lambda: cur.executemany(insert, [("k", text)]),
             lambda: cur.execute(insert + " RETURNING I", ("k", text)).fetchall(),
             lambda: cur.execute(f"INSERT INTO Table1(A, I) VALUES('k', {literal})"),
             lambda: cur.execute("UPDATE Table1 SET I = ? WHERE A = 'r'", (text,)),
             lambda: cur.execute(f"UPDATE Table1 SET I = {literal} WHERE A = 'r'")]
    shown = re.sub("[\x00-\x1f]", lambda m: f"\\x{ord(m.group()):02x}", text)
    for i, road in enumerate(roads):
        with pytest.raises(access.OperationalError) as e:
            road()
        assert str(e.value).startswith(f'Column "I": "{shown}" is '), (i, str(e.value))
        assert cur.execute("SELECT A, I FROM Table1").fetchall() == [("r", held)], i
    for cond in ["I = ?", "I IN (?, 7)", f"I = {literal}"]:
        params = (text,) if "?" in cond else ()
        assert cur.execute(f"SELECT count(*) FROM Table1 WHERE {cond}", params).fetchone() == (0,), cond
    # What a NUL is not: blanks around the word; around a number they are
    # the engine's too, and a condition finds what they wrote.
    cur.execute("UPDATE Table1 SET I = ? WHERE A = 'r'", (" yes\t",))
    assert cur.execute("SELECT I FROM Table1").fetchall() == [(True,)]
    for blanked in ["\x0b1", "1\r\n", "\f0 "]:
        cur.execute("UPDATE Table1 SET I = ? WHERE A = 'r'", (blanked,))
        assert cur.execute("SELECT count(*) FROM Table1 WHERE I = ?", (blanked,)).fetchone() == (1,)


NON_CHARACTERS = ["\uffff", "\ufffe", "a\uffffb\ufffec", "\ufffe\uffff\u00e9\u20ac"]

READER = r"""
import json, sys
import access
con = access.connect(Database=sys.argv[1])
rows = con.cursor().execute("SELECT A, B FROM Table1 WHERE A LIKE 'n%' ORDER BY A").fetchall()
print(json.dumps(rows))
"""


def test_non_characters_are_stored_as_text(path):
    jetdump = require_jetdump("mdb-export")
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.executemany("INSERT INTO Table1(A, B, I) VALUES(?, ?, 1)",
                    [(f"n{i}", t) for i, t in enumerate(NON_CHARACTERS)])
    for i, t in enumerate(NON_CHARACTERS):
        assert cur.execute("SELECT A FROM Table1 WHERE B = ?", (t,)).fetchall() == [(f"n{i}",)]
    con.commit()
    con.close()
    r = subprocess.run([sys.executable, "-c", READER, path], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert [tuple(x) for x in json.loads(r.stdout)] == \
        [(f"n{i}", t) for i, t in enumerate(NON_CHARACTERS)]
    exported = {row["A"]: row["B"] for row in mdb_export(path, "Table1", by_name=True)}
    for i, t in enumerate(NON_CHARACTERS):
        assert exported[f"n{i}"] == t
    # B has an index of its own: each entry is found from its row.
    run_tool([jetdump, "--check-indexes", path], timeout=300)


# column, value given, what the table stores and RETURNING reports
RETURNED_AS_STORED = [
    ("C", 1.5, 2), ("C", 2.5, 2), ("C", "3.5", 4), ("D", -0.5, 0), ("E", 7.0, 7),
    ("H", "1.23456", 1.2346), ("H", 5e-05, 0.0), ("H", 1.00015, 1.0002), ("F", 0.1, 0.1),
]


@pytest.mark.parametrize("column,value,stored", RETURNED_AS_STORED)
def test_returning_gives_what_was_stored(path, column, value, stored):
    con = access.connect(Database=path)
    cur = con.cursor()
    returned = cur.execute(f"INSERT INTO Table1(A, {column}, I) VALUES('k', ?, 0) RETURNING {column}",
                           (value,)).fetchall()
    assert returned == [(stored,)]
    assert cur.execute(f"SELECT {column} FROM Table1 WHERE A = 'k'").fetchall() == [(stored,)]


def test_returning_refuses_before_writing(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    with pytest.raises(access.OperationalError) as e:
        cur.execute("INSERT INTO Table1(A, C, I) VALUES('k', 300.5, 0) RETURNING C")
    assert 'Column "C"' in str(e.value)
    con.commit()
    assert cur.execute("SELECT count(*) FROM Table1 WHERE A = 'k'").fetchone() == (0,)


# file, table, key column, key, Decimal column, float given (stored as the
# decimal of its shortest text)
FLOAT_FOR_DECIMAL = [
    ("V2010/fixedNumericTestV2010.accdb", "test", "col1", "a", "col2", 1234567890123456.0),
    ("V2010/fixedNumericTestV2010.accdb", "test", "col1", "b", "col2", 123456789012345678.0),
    ("V2010/fixedNumericTestV2010.accdb", "test", "col1", "c", "col2", 1e16),
    ("V2010/calcFieldTestV2010.accdb", "Table1", "FirstName", "p", "Popularity",
     123456789012.12346),
]


@pytest.mark.parametrize("relative,table,key,name,column,value", FLOAT_FOR_DECIMAL)
def test_float_for_a_decimal_is_its_shortest_text(samples, tmp_path, relative, table, key, name,
                                                  column, value):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    cur.execute(f"INSERT INTO {table}({key}, {column}) VALUES(?, ?)", (name, value))
    assert cur.execute(f"SELECT {column} FROM {table} WHERE {key} = ?",
                       (name,)).fetchall() == [(D(repr(value)),)]
    assert cur.execute(f"SELECT {key} FROM {table} WHERE {column} = ?",
                       (value,)).fetchall() == [(name,)]


# An UPDATE's new values reach the table without the NaN's mark: the NaN is
# still refused, also where the column already holds what NaN would be taken
# as (Yes), and the row keeps its values.
@pytest.mark.parametrize("column", ["B", "C", "E", "H", "I"])
@pytest.mark.parametrize("where", ["WHERE A = 'abcdefg'", ""])
def test_nan_in_an_update_is_refused(path, column, where):
    con = access.connect(Database=path)
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall()
    for run in (lambda sql: cur.execute(sql, (NAN,)), lambda sql: cur.executemany(sql, [(NAN,)])):
        with pytest.raises(access.DataError) as e:
            run(f"UPDATE Table1 SET {column} = ? {where}")
        assert f'Column "{column}": NaN is not a value of this column' in str(e.value)
        assert cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall() == before
    # A Double column takes the NaN of an UPDATE, which reads as NULL; its other values stay.
    cur.execute(f"UPDATE Table1 SET F = ? {where}", (NAN,))
    assert cur.execute("SELECT A, F, I FROM Table1 ORDER BY A").fetchall() == [
        (a, None if not where or a == "abcdefg" else f, i) for a, f, i in
        [(r[0], r[5], r[8]) for r in before]]


# file, table, the INSERT with a NaN, the column named
NAN_NAMED = [
    ("V2019/extDateTestV2019.accdb", "INSERT INTO Table1(Field1, DateNormal) VALUES('a', ?)",
     "DateNormal"),
    ("V2019/extDateTestV2019.accdb", "INSERT INTO Table1(ID, Field1) VALUES(?, 'a')", "ID"),
]


@pytest.mark.parametrize("value,message", [
    (-5, "Invalid auto number value -5"), (2 ** 40, "Variant overflow")])
def test_auto_number_refusal_names_the_column(samples, tmp_path, value, message):
    path = str(sample_copy(samples, "V2019/extDateTestV2019.accdb", tmp_path))
    con = access.connect(Database=path)
    with pytest.raises(access.OperationalError) as e:
        con.cursor().execute("INSERT INTO Table1(ID, Field1) VALUES(?, 'a')", (value,))
    assert str(e.value).endswith(f'Column "ID": {message}')


@pytest.mark.parametrize("relative,sql,column", NAN_NAMED)
def test_nan_is_refused_by_the_column_given(samples, tmp_path, relative, sql, column):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    with pytest.raises(access.DataError) as e:
        con.cursor().execute(sql, (NAN,))
    assert f'Column "{column}": NaN is not a value of this column' in str(e.value)


def test_numbers_past_64_bits_are_stored_where_the_column_holds_them(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("INSERT INTO Table1(A, F, I) VALUES('k', ?, ?)", (2 ** 64, "Yes"))
    assert cur.execute("SELECT F, I FROM Table1 WHERE A = 'k'").fetchall() == [(2.0 ** 64, True)]
    assert cur.execute("SELECT A FROM Table1 WHERE F = ?", (2 ** 64,)).fetchall() == [("k",)]
    cur.execute("UPDATE Table1 SET I = ? WHERE A = 'k'", ("No",))
    assert cur.execute("SELECT I FROM Table1 WHERE A = 'k'").fetchall() == [(False,)]


def test_text_with_a_lone_surrogate_is_a_data_error(path):
    con = access.connect(Database=path)
    with pytest.raises(access.DataError) as e:
        con.cursor().execute("INSERT INTO Table1(A, B, I) VALUES('k', ?, 1)", ("x\ud800",))
    assert "is not valid Unicode" in str(e.value)


# The SQL engine takes a NaN parameter as NULL: an expression made from it
# (arithmetic, coalesce, a function) would store NULL or another value in its
# place. A writing statement refuses such a NaN before it writes anything,
# naming the parameter; a NaN written whole into a column is judged by that
# column, and a reading statement keeps it as NULL.
NAN_THROUGH_EXPRESSIONS = [
    "INSERT INTO Table1(A, G, I) VALUES('k', ?+0, 1)",
    "INSERT INTO Table1(A, E, I) VALUES('k', ?*1, 1)",
    "INSERT INTO Table1(A, E, I) VALUES('k', coalesce(?, 40000), 1)",
    "INSERT INTO Table1(A, F, I) VALUES('k', ?+0, 1)",
    "INSERT INTO Table1(A, F, I) SELECT 'k', abs(?), 1",
    "INSERT INTO Table1(A, F, I) VALUES('k', 1, 1), ('k2', -?, 1)",
    "UPDATE Table1 SET E = coalesce(?, 4) WHERE A = 'abcdefg'",
    "UPDATE Table1 SET F = ? + F",
    "UPDATE Table1 SET E = 5 WHERE F = ?",
    # An outer join fills the columns of a row without a match with NULL:
    # the value read there is the parameter on some rows only.
    "INSERT INTO Table1(A, F, I) SELECT 'n', x, 1 FROM (SELECT 1) LEFT JOIN (SELECT ? AS x) ON 0",
    "INSERT INTO Table1(A, F, I) SELECT 'n' || t.A, s.x, 1 FROM Table1 t "
    "LEFT JOIN (SELECT ? AS x, 'a' AS k) s ON t.A = s.k",
    "INSERT INTO Table1(A, F, I) SELECT 'n' || A, x, 1 FROM (SELECT ? AS x) RIGHT JOIN Table1 ON A = 'a'",
    "INSERT INTO Table1(A, F, I) SELECT 'n' || coalesce(A, 'z'), x, 1 FROM (SELECT ? AS x) s "
    "FULL JOIN Table1 t ON 0",
    "UPDATE Table1 SET F = s.x FROM (SELECT ? AS x) s RIGHT JOIN Table1 t ON t.A = 'a' "
    "WHERE Table1.A = t.A",
    "UPDATE Table1 SET F = s.x FROM Table1 t2 LEFT JOIN (SELECT ? AS x, 'a' AS k) s "
    "ON t2.A = s.k WHERE Table1.A = t2.A",
    # A recursive WITH hands each row on through its queue, whose cursor it
    # also sets on a row of NULLs: what comes out is not known to be the
    # parameter.
    "WITH RECURSIVE r(n, x) AS (SELECT 1, ? UNION ALL SELECT n + 1, x FROM r WHERE n < 2) "
    "INSERT INTO Table1(A, F, I) SELECT 'z' || n, x, 1 FROM r",
]


@pytest.mark.parametrize("sql", NAN_THROUGH_EXPRESSIONS)
def test_nan_through_an_expression_of_a_write_is_refused(path, sql):
    con = access.connect(Database=path)
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall()
    for run in (lambda: cur.execute(sql, (NAN,)), lambda: cur.executemany(sql, [(NAN,)])):
        with pytest.raises(access.DataError, match="[Pp]arameter .*NaN.* NULL"):
            run()
        assert cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall() == before


def test_nan_written_whole_or_read_keeps_its_meaning(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    for sql in ["INSERT INTO Table1(A, F, I) VALUES('k1', ?, 1)",
                "INSERT INTO Table1(A, F, I) SELECT 'k2', ?, 1",
                "INSERT INTO Table1(A, F, I) VALUES('k3', ?, 1), ('k4', 2, 1)"]:
        cur.execute(sql, (NAN,))
    cur.execute("UPDATE Table1 SET F = ? WHERE A = 'k4'", (NAN,))
    assert cur.execute("SELECT A, F FROM Table1 WHERE A LIKE 'k_' ORDER BY A").fetchall() == \
        [("k1", None), ("k2", None), ("k3", None), ("k4", None)]
    assert cur.execute("SELECT count(*) FROM Table1 WHERE F = ? OR ? IS NULL",
                       (NAN, NAN)).fetchall() == [(cur.execute("SELECT count(*) FROM Table1")
                                                  .fetchone()[0],)]


# A parameter the engine loads into a column's own register is still not
# whole when the program then tests that register for NULL or loads another
# value into it (coalesce, ifnull, iif, CASE): the NaN, taken as NULL, would
# silently keep the old value or store another one.
NAN_TESTED_IN_PLACE = [
    "UPDATE Table1 SET E = coalesce(?, E)",
    "UPDATE Table1 SET H = coalesce(?, H)",
    "UPDATE Table1 SET B = coalesce(?, B)",
    "UPDATE Table1 SET F = coalesce(?, F)",
    "UPDATE Table1 SET F = ifnull(?, F) WHERE A = 'abcdefg'",
    "UPDATE Table1 SET F = iif(A = 'abcdefg', ?, F)",
    "UPDATE Table1 SET F = CASE WHEN A = 'abcdefg' THEN ? ELSE F END",
    "UPDATE Table1 SET F = CASE WHEN A = 'abcdefg' THEN F ELSE ? END",
    "UPDATE Table1 SET F = CASE WHEN A = 'abcdefg' THEN ? END",
    "UPDATE Table1 SET F = nullif(?, 1)",
    "INSERT INTO Table1(A, F, I) VALUES('k', coalesce(?, 2), 1)",
    "INSERT INTO Table1(A, F, I) SELECT 'k', ifnull(?, 2), 1",
]


@pytest.mark.parametrize("sql", NAN_TESTED_IN_PLACE)
def test_nan_tested_in_its_column_register_is_refused(path, sql):
    test_nan_through_an_expression_of_a_write_is_refused(path, sql)


def test_nan_whole_beside_other_columns_is_taken(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("UPDATE Table1 SET E = 5, F = ?, B = B WHERE A = 'abcdefg'", (NAN,))
    cur.execute("INSERT INTO Table1(A, E, F, I) VALUES('k1', 7, ?, 1), ('k2', 8, ?, 1)",
                (NAN, NAN))
    assert cur.execute("SELECT A, E, F FROM Table1 WHERE A IN ('abcdefg', 'k1', 'k2') "
                       "ORDER BY A").fetchall() == [("abcdefg", 5, None), ("k1", 7, None),
                                                    ("k2", 8, None)]


# A row whose values together outgrow a data page is refused as a row, with
# the length it would need: no single value is too large. (file, statement
# form: an INSERT of the values, or an UPDATE that lengthens a stored row)
ROW_TOO_LARGE = [
    ("V2010/testV2010.accdb", "insert"),
    ("V2010/testV2010.accdb", "update"),
    ("V1997/testV1997.mdb", "insert"),
]


@pytest.mark.parametrize("relative, road", ROW_TOO_LARGE)
def test_a_row_too_large_is_refused_as_a_row(samples, tmp_path, relative, road):
    path = sample_copy(samples, relative, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cols = [d[0] for d in cur.execute("SELECT * FROM Table2").description][:81]
    width = 50 if relative.endswith(".accdb") else 30
    values = ["k"] + ["y" * width] * (len(cols) - 1)
    if road == "update":
        cur.execute(f"INSERT INTO Table2({cols[0]}) VALUES('k')")
        con.commit()
    before = path.read_bytes()
    with pytest.raises(access.OperationalError, match=r"^Row size (\d+) is too large") as refused:
        if road == "insert":
            cur.execute(f"INSERT INTO Table2({', '.join(cols)}) VALUES({', '.join('?' * len(cols))})",
                        values)
        else:
            cur.execute(f"UPDATE Table2 SET {', '.join(c + ' = ?' for c in cols[1:])}", values[1:])
    size = int(str(refused.value).split()[2])
    page_room = 4060 if relative.endswith(".accdb") else 2012
    assert page_room < size and width * (len(cols) - 1) < size
    con.rollback()
    con.close()
    assert path.read_bytes() == before


# A number is no value of an OLE Object or Binary column: refused
# with the cast error other columns give for a value of a kind they cannot
# take, naming the column; bytes are stored. A text is refused by an OLE
# Object column and stored as its UTF-8 bytes by a Binary column, whose
# index keys are made from those bytes. A number or a date that the engine
# is handed as its text (an int past 64 bits, a decimal past a double, a
# date or a time) is no text given: it is refused as the number it is.
# (file, table, column, where, texts stored)
BINARY_COLUMNS = [
    ("V2003/test2V2003.mdb", "MSP_PROJECTS", "RESERVED_BINARY_DATA", "PROJ_ID = 1", False),
    ("V2010/test2V2010.accdb", "MSP_PROJECTS", "RESERVED_BINARY_DATA", "PROJ_ID = 1", False),
    # An indexed Binary column: its keys are made before the row.
    ("V2010/binIdxTestV2010.accdb", "Test", "BinAsc", "ID = 1", True),
]


@pytest.fixture
def jetdump():
    return require_jetdump()


@pytest.mark.parametrize("relative,table,column,where,texts_stored", BINARY_COLUMNS)
def test_binary_columns_refuse_values_of_other_kinds_naming_the_column(
        jetdump, samples, tmp_path, relative, table, column, where, texts_stored):
    path = str(sample_copy(samples, relative, tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    assert len(cur.execute(f"SELECT {column} FROM {table} WHERE {where}").fetchall()) == 1
    for value in ["abc", "", "\u00e9", "2020-01-02 00:00:00", 5, 1.5, -(2 ** 40)]:
        for sql, params in [(f"UPDATE {table} SET {column} = ? WHERE {where}", (value,)),
                            (f"UPDATE {table} SET {column} = {value!r} WHERE {where}", ())]:
            if texts_stored and isinstance(value, str):
                cur.execute(sql, params)
                got = cur.execute(f"SELECT {column} FROM {table} WHERE {where}").fetchone()[0]
                assert bytes(got) == value.encode(), (sql, value)
                continue
            held = cur.execute(f"SELECT {column} FROM {table} WHERE {where}").fetchall()
            with pytest.raises(access.DataError) as e:
                cur.execute(sql, params)
            assert str(e.value) == f'Column "{column}": Invalid variant type cast', (sql, value)
            assert cur.execute(f"SELECT {column} FROM {table} WHERE {where}").fetchall() == held
    update = f"UPDATE {table} SET {column} = ? WHERE {where}"
    for value in [2 ** 70, -(2 ** 64), decimal.Decimal("1.23456789012345678901"),
                  dt.date(2020, 1, 2), dt.datetime(2020, 1, 2, 3, 4, 5, 6), dt.time(1, 2, 3)]:
        held = cur.execute(f"SELECT {column} FROM {table} WHERE {where}").fetchall()
        for run in (cur.execute, cur.executemany):
            with pytest.raises(access.DataError) as e:
                run(update, (value,) if run == cur.execute else [(value,)])
            assert str(e.value) == f'Column "{column}": Invalid variant type cast', value
        assert cur.execute(f"SELECT {column} FROM {table} WHERE {where}").fetchall() == held
    for value in [b"\x01\x02", b"", bytearray(b"\x03")]:
        cur.execute(update, (value,))
        got = cur.execute(f"SELECT {column} FROM {table} WHERE {where}").fetchone()[0]
        assert bytes(got) == bytes(value)
    con.close()
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def test_a_text_given_as_text_stays_bytes_beside_a_date_of_the_same_text(samples, tmp_path):
    """A text is told from a date's text by the parameters bound: one given
    as a text is stored as its bytes even where a date of the statement has
    the same text."""
    path = str(sample_copy(samples, "V2010/binIdxTestV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    text = "2020-01-02 00:00:00"
    cur.execute("UPDATE Test SET BinAsc = ? WHERE ID = 1 AND ? IS NOT NULL", (text, dt.date(2020, 1, 2)))
    assert bytes(cur.execute("SELECT BinAsc FROM Test WHERE ID = 1").fetchone()[0]) == text.encode()
    with pytest.raises(access.DataError, match="Invalid variant type cast"):
        cur.execute("UPDATE Test SET BinAsc = ? WHERE ID = 1 AND ? IS NOT NULL", (dt.date(2020, 1, 2), "x"))
    con.close()


# Only a parameter itself is told by its bound text: a date given as a
# parameter is refused by a Binary column however the statement writes it
# (a single or a multi-row INSERT, INSERT ... SELECT, of its own table too,
# an UPDATE of one or of several rows, by any form of parameter, in a row
# value), while a text an UPDATE or an INSERT ... VALUES makes is a text,
# whatever a parameter of the same statement holds: a literal, a function's
# result, a cast or a concatenation of a parameter (stored as the text the
# engine gives for that expression). binIdxTest's Test: ID, BinAsc, BinDsc.
DAY = dt.date(2020, 1, 2)
BINARY_TEXT_SOURCES = [
    ("UPDATE Test SET BinAsc = ? WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = ? WHERE ID IN (1, 2)", (DAY,), None),
    ("UPDATE Test SET BinAsc = ? WHERE ID = 1 AND ? IS NOT NULL", (DAY, "x"), None),
    ("UPDATE Test SET BinAsc = :d WHERE ID = 1", {"d": DAY}, None),
    ('UPDATE Test AS t SET BinDsc = x\'00\', "BinAsc" = ? WHERE t.ID = 1', (DAY,), None),
    ("WITH v(a) AS (SELECT 1) UPDATE Test SET (BinDsc, BinAsc) = (x'00', ?1) WHERE ID = 1", (DAY,),
     None),
    ("INSERT INTO Test (ID, BinAsc, BinDsc) VALUES (1000, ?, x'00')", (DAY,), None),
    ("INSERT INTO Test (ID, BinAsc, BinDsc) VALUES (1000, x'01', x'00'), (1001, ?, x'00')", (DAY,),
     None),
    ("INSERT INTO Test (ID, BinAsc, BinDsc) SELECT 1000, ?, x'00'", (DAY,), None),
    ("INSERT INTO Test (ID, BinAsc, BinDsc) VALUES (1000, ?, x'00')", (5,), None),
    ("INSERT INTO Test (ID, BinAsc, BinDsc) VALUES (1000, 5, x'00')", (), None),
    ("INSERT INTO Test (ID, BinAsc, BinDsc) SELECT ID + 1000, ?, BinDsc FROM Test WHERE ID = 1", (DAY,),
     None),
    ("UPDATE Test SET BinAsc = '2020-01-02 00:00:00' WHERE ID = 1 AND ? IS NOT NULL", (DAY,),
     "'2020-01-02 00:00:00'"),
    ("INSERT INTO Test (ID, BinAsc, BinDsc) VALUES (1, '2020-01-02 00:00:00', CAST(? AS BLOB))",
     (DAY,), "'2020-01-02 00:00:00'"),
    ("UPDATE Test SET (BinDsc, BinAsc) = (?, '2020-01-02 00:00:00') WHERE ID = 1 AND ? IS NOT NULL",
     (b"\x00", DAY), "'2020-01-02 00:00:00'"),
    ("UPDATE Test SET BinAsc = datetime('2020-01-02') WHERE ID = 1 AND ? IS NOT NULL", (DAY,),
     "datetime('2020-01-02')"),
    # An UPDATE's values reach the table without the engine's mark of a
    # parameter: an expression that holds a parameter may be that parameter
    # (wrapped, cast or chosen), so its number or date text is refused.
    ("UPDATE Test SET BinAsc = ? || '' WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = CAST(? AS TEXT) WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = CAST(? AS TEXT) WHERE ID = 1", (2 ** 70,), None),
    ("UPDATE Test SET BinAsc = (?) WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = ((?)) WHERE ID = 1", (2 ** 70,), None),
    ("UPDATE Test SET BinAsc = +? WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = ? COLLATE NOCASE WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = likely(?) WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = CASE WHEN 1 THEN ? END WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = coalesce(?, x'00') WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = (SELECT ?) WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET (BinAsc) = (?) WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET (BinAsc, BinDsc) = ((?), x'00') WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET (BinAsc, BinDsc) = (SELECT ?, x'00') WHERE ID = 1", (DAY,), None),
    ("UPDATE Test SET BinAsc = ? || '' WHERE ID = 1", (5,), "? || ''"),
]


@pytest.mark.parametrize("sql, params, expression", BINARY_TEXT_SOURCES)
def test_binary_columns_refuse_only_a_number_or_date_parameter_itself(jetdump, samples, tmp_path, sql,
                                                                      params, expression):
    path = str(sample_copy(samples, "V2010/binIdxTestV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    if sql.startswith("INSERT") and expression:
        cur.execute("DELETE FROM Test WHERE ID = 1")
    before = cur.execute("SELECT ID, BinAsc FROM Test ORDER BY ID").fetchall()
    if expression is None:
        with pytest.raises(access.DataError, match='^Column "BinAsc": Invalid variant type cast$'):
            cur.execute(sql, params)
        assert cur.execute("SELECT ID, BinAsc FROM Test ORDER BY ID").fetchall() == before
    else:
        engine = cur.execute(f"SELECT {expression}", params[:1] if "?" in expression else ()).fetchone()[0]
        cur.execute(sql, params)
        assert cur.rowcount == 1
        got = cur.execute("SELECT BinAsc FROM Test WHERE ID = 1").fetchone()[0]
        assert bytes(got) == engine.encode()
    con.close()
    r = subprocess.run([str(jetdump), "--check-indexes", path], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


# A NaN reaches only the column its own parameter is written into; a None
# beside it is a NULL for its column, whatever the order of the two. (the
# statement, its parameters, the row changed, A, E, F of that row after)
NAN_BESIDE_NULL = [
    ("UPDATE Table1 SET F = ?, E = ? WHERE A = ?", (NAN, None, "abcdefg"),
     ("abcdefg", None, NAN)),
    ("UPDATE Table1 SET E = ?, F = ? WHERE A = ?", (None, NAN, "abcdefg"),
     ("abcdefg", None, NAN)),
    ("UPDATE Table1 SET E = ?, F = ?, B = ? WHERE A = ?", (None, NAN, None, "abcdefg"),
     ("abcdefg", None, NAN)),
    ("UPDATE Table1 SET E = ?, F = ? WHERE A = ?", (None, 2.5, "abcdefg"),
     ("abcdefg", None, 2.5)),
    ("UPDATE Table1 SET F = ?, E = NULL WHERE A = ?", (NAN, "abcdefg"), ("abcdefg", None, NAN)),
    ("UPDATE Table1 SET F = ?1, E = ?2 WHERE A = ?3", (NAN, None, "abcdefg"),
     ("abcdefg", None, NAN)),
    ("INSERT INTO Table1(A, E, F, I) VALUES(?, ?, ?, 1)", ("k", None, NAN), ("k", None, NAN)),
    ("INSERT INTO Table1(A, F, E, I) VALUES(?, ?, ?, 1)", ("k", NAN, None), ("k", None, NAN)),
]


@pytest.mark.parametrize("sql,params,after", NAN_BESIDE_NULL)
def test_nan_beside_a_null_parameter_reaches_only_its_column(path, sql, params, after):
    con = access.connect(Database=path)
    cur = con.cursor()
    others = cur.execute("SELECT * FROM Table1 WHERE A <> ? ORDER BY A", (after[0],)).fetchall()
    for run in (lambda: cur.execute(sql, params), lambda: cur.executemany(sql, [params])):
        run()
        assert same_rows(cur.execute("SELECT A, E, F FROM Table1 WHERE A = ?",
                                     (after[0],)).fetchall(), [after])
        assert cur.execute("SELECT * FROM Table1 WHERE A <> ? ORDER BY A",
                           (after[0],)).fetchall() == others
        if sql.startswith("INSERT"):
            cur.execute("DELETE FROM Table1 WHERE A = 'k'")


def test_nan_and_null_in_the_rows_of_a_batch(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.executemany("INSERT INTO Table1(A, E, F, I) VALUES(?, ?, ?, 1)",
                    [("k1", None, NAN), ("k2", 4, None), ("k3", None, 1.5)])
    cur.executemany("UPDATE Table1 SET E = ?, F = ? WHERE A = ?",
                    [(None, NAN, "k2"), (6, None, "k3"), (None, 2.5, "k1")])
    assert cur.execute("SELECT A, E, F FROM Table1 WHERE A LIKE 'k_' ORDER BY A").fetchall() == \
        [("k1", None, 2.5), ("k2", None, None), ("k3", 6, None)]
    # The NaN of a row still reaches its own column, which refuses it, and the
    # None beside it is not blamed.
    with pytest.raises(access.DataError) as e:
        cur.executemany("UPDATE Table1 SET F = ?, E = ? WHERE A = ?",
                        [(1.0, None, "k1"), (None, NAN, "k2")])
    assert 'Column "E": NaN is not a value of this column' in str(e.value)


def test_a_nan_written_into_two_columns_reaches_both(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall()
    for sql, params in [("UPDATE Table1 SET F = ?1, E = ?1 WHERE A = ?2", (NAN, "abcdefg")),
                        ("UPDATE Table1 SET F = :x, E = :x WHERE A = :a",
                         {"x": NAN, "a": "abcdefg"})]:
        with pytest.raises(access.DataError) as e:
            cur.execute(sql, params)
        assert 'Column "E": NaN is not a value of this column' in str(e.value)
        assert cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall() == before


# A NaN that is a column's whole value is judged by its column on every road,
# also where the engine copies the row through a temporary table first
# (UPDATE ... FROM, INSERT ... SELECT from a table): a Double column takes it
# as NULL, as a single-row INSERT does, a Long Integer column refuses it.
# (statement, the rows whose F the NaN alone fills or NOT_TOLD when it is refused, rows that read NULL)
NOT_TOLD = "not told apart"
NAN_COPIED = [
    ("UPDATE Table1 SET {c} = ? WHERE A = 'abcdefg'", ["abcdefg"], []),
    ("UPDATE Table1 SET {c} = ? FROM (SELECT 1) WHERE A = 'abcdefg'", ["abcdefg"], []),
    ("INSERT INTO Table1(A, {c}, I) SELECT A || 'x', ?, I FROM Table1 WHERE A = 'abcdefg'",
     ["abcdefgx"], []),
    ("INSERT INTO Table1(A, {c}, I) SELECT A || 'x', ?, I FROM Table1", None, []),
    # A NULL written into the same column by another row: the rows cannot be
    # told apart after the copy, and the NaN is refused rather than stored as NULL.
    ("INSERT INTO Table1(A, {c}, I) SELECT * FROM (VALUES ('za', ?, 1), ('zb', NULL, 1), "
     "('zc', 3, 1), ('zd', 4, 1), ('ze', 5, 1))", NOT_TOLD, []),
    ("INSERT INTO Table1(A, {c}, I) VALUES ('za', ?1, 1), ('zb', ?1, 1), ('zc', 3, 1), "
     "('zd', 4, 1), ('ze', 5, 1), ('zf', NULL, 1)", ["za", "zb"], ["zf"]),
    ("INSERT INTO Table1(A, {c}, I) SELECT 'za', ?, 1 UNION ALL SELECT 'zb', 2, 1", ["za"], []),
]


@pytest.mark.parametrize("sql,nans,nulls", NAN_COPIED)
def test_a_nan_copied_by_the_engine_is_judged_by_its_column(path, sql, nans, nulls):
    con = access.connect(Database=path)
    cur = con.cursor()
    before = cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall()
    with pytest.raises(access.DataError) as e:
        cur.execute(sql.format(c="E"), (NAN,))
    assert 'Column "E": NaN is not a value of this column' in str(e.value)
    assert cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall() == before
    if nans == NOT_TOLD:
        with pytest.raises(access.DataError) as e:
            cur.execute(sql.format(c="F"), (NAN,))
        assert str(e.value).endswith('Column "F": a NaN parameter and other values are written '
                                     'into this column, and a NULL here cannot be told from the NaN')
        assert cur.execute("SELECT * FROM Table1 ORDER BY A").fetchall() == before
        return
    cur.execute(sql.format(c="F"), (NAN,))
    con.commit()
    # The rows the NaN went into read NaN, those of a NULL NULL; the others
    # their values.
    rows = dict(cur.execute("SELECT A, F FROM Table1").fetchall())
    con.close()
    nans = [a for a in rows if a.endswith("x")] if nans is None else nans
    assert nans and all(rows[a] != rows[a] for a in nans), rows
    assert all(rows[a] is None for a in nulls), rows
    assert all(rows[a] is not None for a in rows if a.startswith("z") and a not in nans + nulls)
    # In the file the NaN is stored as the single-row INSERT stores it, a
    # NULL as a NULL.
    exported = {r[0]: r[5] for r in mdb_export(path, "Table1")}
    assert sorted(exported) == sorted(rows)
    assert [exported[a] for a in nans] == ["nan"] * len(nans)
    assert [exported[a] for a in nulls] == [None] * len(nulls)


# A NaN for a Decimal column is refused with one message and one error
# type, whatever else the statement sets (another fixed column, a text, a
# NULL, a NaN) or whether it inserts. fixedNumericTest's test: col1 text,
# col2 to col7 Decimal.
NAN_INTO_DECIMAL = [
    ("UPDATE test SET col2 = ?", ()),
    ("UPDATE test SET col2 = ?, col3 = 1", ()),
    ("UPDATE test SET col2 = ?, col3 = ?", (D("1.5"),)),
    ("UPDATE test SET col2 = ?, col3 = col3", ()),
    ("UPDATE test SET col2 = ?, col3 = ?", (NAN,)),
    ("UPDATE test SET col2 = ?, col1 = ?", ("x",)),
    ("UPDATE test SET col2 = ?, col3 = NULL", ()),
    ("INSERT INTO test(col2, col3) VALUES(?, ?)", (D("1.5"),)),
]


@pytest.mark.parametrize("nan", [NAN, D("NaN")], ids=["float", "Decimal"])
@pytest.mark.parametrize("sql,others", NAN_INTO_DECIMAL)
def test_a_nan_into_a_decimal_column_is_refused_alike(samples, tmp_path, nan, sql, others):
    path = str(sample_copy(samples, "V2010/fixedNumericTestV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    before = cur.execute("SELECT * FROM test").fetchall()
    with pytest.raises(access.DataError) as e:
        cur.execute(sql, (nan,) + others)
    assert str(e.value).endswith('Column "col2": NaN is not a value of this column')
    assert cur.execute("SELECT * FROM test").fetchall() == before


# A NUL is no blank around a number's text: a text that holds one is no
# number, refused by each number column with the error any other stray
# character gets (the NUL shown escaped), on every road; a condition with
# it finds no row. Blanks and control characters around the digits are
# still dropped.
# (file, table, key column, number column, columns a new row also needs,
# the refusals of a text that is no number: the UPDATE of a Decimal column
# reads the text on its own road)
FLOAT_REFUSAL = ('"{}" is an invalid float',)
NUMBER_COLUMNS = [
    ("V2010/testV2010.accdb", "Table1", "A", "C", ", I", ", 1", FLOAT_REFUSAL),
    ("V2010/testV2010.accdb", "Table1", "A", "D", ", I", ", 1", FLOAT_REFUSAL),
    ("V2010/testV2010.accdb", "Table1", "A", "E", ", I", ", 1", FLOAT_REFUSAL),
    ("V2010/testV2010.accdb", "Table1", "A", "F", ", I", ", 1", FLOAT_REFUSAL),
    ("V2010/testV2010.accdb", "Table1", "A", "H", ", I", ", 1", FLOAT_REFUSAL),
    # A Single column with an index of its own: the condition seeks too.
    ("V1997/testIndexCodesV1997.mdb", "Table5", "name", "data", "", "", FLOAT_REFUSAL),
    ("V2010/fixedNumericTestV2010.accdb", "test", "col1", "col2", "", "",
     ("{} is not a valid decimal value", "'{}' is not a valid BCD value")),
]
NUL_NUMBER_TEXTS = ["\x0042", "42\x00", "4\x002", " \x0042", "42\x00 ", "\x00\x00"]


@pytest.mark.parametrize("relative,table,key,column,more,more_values,refusal", NUMBER_COLUMNS,
                         ids=[c[3] if c[2] == "A" else c[1] for c in NUMBER_COLUMNS])
def test_a_number_text_with_a_nul_is_refused(samples, tmp_path, relative, table, key, column,
                                             more, more_values, refusal):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    cur.execute(f"DELETE FROM {table}")
    cur.execute(f"INSERT INTO {table}({key}, {column}{more}) VALUES('r', 42{more_values})")
    insert = f"INSERT INTO {table}({key}, {column}{more}) VALUES(?, ?{more_values})"

    def roads(value, literal):
        yield lambda: cur.execute(insert, ("k", value))
        yield lambda: cur.executemany(insert, [("k", value)])
        yield lambda: cur.execute(insert + f" RETURNING {column}", ("k", value)).fetchall()
        yield lambda: cur.execute(f"INSERT INTO {table}({key}, {column}{more}) "
                                  f"VALUES('k', {literal}{more_values})")
        yield lambda: cur.execute(f"UPDATE {table} SET {column} = ? WHERE {key} = 'r'", (value,))
        yield lambda: cur.execute(f"UPDATE {table} SET {column} = {literal} WHERE {key} = 'r'")

    for text in NUL_NUMBER_TEXTS:
        # The same text made by the statement itself.
        literal = " || ".join("char(0)" if p == "\x00" else f"'{p}'"
                              for p in re.split("(\x00)", text) if p)
        shown = text.replace("\x00", "\\x00")
        for road in roads(text, literal):
            with pytest.raises(access.OperationalError) as e:
                road()
            assert str(e.value) in [f'Column "{column}": ' + r.format(shown) for r in refusal], \
                (text, literal)
            assert cur.execute(f"SELECT {key}, {column} FROM {table}").fetchall() == [("r", 42)]
        for cond in [f"{column} = ?", f"+{column} = ?", f"{column} >= ?", f"{column} IN (?, 7)",
                     f"{column} = {literal}"]:
            params = (text,) if "?" in cond else ()
            assert cur.execute(f"SELECT count(*) FROM {table} WHERE {cond}",
                               params).fetchone() == (0,), (cond, text)
    assert cur.execute(f"SELECT count(*) FROM {table} WHERE {column} = ?",
                       ("42",)).fetchone() == (1,)
    # What a NUL is not: a blank or a control character around the digits.
    for text in [" 42", "42\t", "\n42\r"]:
        cur.execute(insert, ("k", text))
        cur.execute(f"UPDATE {table} SET {column} = ? WHERE {key} = 'k'", (text,))
        assert cur.execute(f"SELECT {column} FROM {table} WHERE {key} = 'k'").fetchall() == [(42,)]
        cur.execute(f"DELETE FROM {table} WHERE {key} = 'k'")


# Bytes are no number: every number column refuses them with one error, a
# DataError naming the column, whether added or updated, also bytes that
# spell the number the row holds; the row keeps its value.
@pytest.mark.parametrize("relative,table,key,column,more,more_values,refusal", NUMBER_COLUMNS,
                         ids=[c[3] if c[2] == "A" else c[1] for c in NUMBER_COLUMNS])
def test_bytes_for_a_number_column_are_a_data_error(samples, tmp_path, relative, table, key,
                                                    column, more, more_values, refusal):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    cur.execute(f"DELETE FROM {table}")
    cur.execute(f"INSERT INTO {table}({key}, {column}{more}) VALUES('r', 42{more_values})")
    insert = f"INSERT INTO {table}({key}, {column}{more}) VALUES(?, ?{more_values})"
    for value in [b"42", bytearray(b"43"), memoryview(b"\x01\x02")]:
        for road in [lambda: cur.execute(insert, ("k", value)),
                     lambda: cur.executemany(insert, [("k", value)]),
                     lambda: cur.execute(f"UPDATE {table} SET {column} = ? WHERE {key} = 'r'",
                                         (value,))]:
            with pytest.raises(access.DataError) as e:
                road()
            assert str(e.value) == f'Column "{column}": Invalid variant type cast', value
            assert cur.execute(f"SELECT {key}, {column} FROM {table}").fetchall() == [("r", 42)]


# Bytes are no Yes/No value either, not even bytes that spell a word or a
# number the column takes as text: refused with the number columns' error,
# whether added (also with the row handed back) or updated; the row keeps its
# value and no row is added.
def test_bytes_for_a_yes_no_column_are_a_data_error(path):
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("DELETE FROM Table1")
    cur.execute("INSERT INTO Table1(A, I) VALUES('r', 1)")
    insert = "INSERT INTO Table1(A, I) VALUES(?, ?)"
    for value in [b"1", b"Yes", bytearray(b"0"), memoryview(b"\x01\x00"), b""]:
        for road in [lambda: cur.execute(insert, ("k", value)),
                     lambda: cur.executemany(insert, [("k", value)]),
                     lambda: cur.execute(insert + " RETURNING I", ("k", value)).fetchall(),
                     lambda: cur.execute(insert + " RETURNING A", ("k", value)).fetchall(),
                     lambda: cur.execute("UPDATE Table1 SET I = ? WHERE A = 'r'", (value,))]:
            with pytest.raises(access.DataError) as e:
                road()
            assert str(e.value) == 'Column "I": Invalid variant type cast', bytes(value)
            assert cur.execute("SELECT A, I FROM Table1").fetchall() == [("r", True)]


# A decimal whose exponent reaches past every column is judged as its own
# text is, on every road, without writing out the zeros of its exponent:
# refused with the message the text gets, or stored as the text is (a
# number too small for the column, a zero); a condition with it answers
# as one with the text. Digits that round into range still go in.
HUGE_EXPONENT_DECIMALS = [
    D("1E+999999999999999999"), D("-1E+999999999999999999"), D("1E-999999999999999999"),
    D("0E-999999999999999999"), D("-0E+999999999999999999"), D("123E+300000"),
    D("5E-300000"), D("1" * 80 + "E-79"),
]


@pytest.mark.parametrize("relative,table,key,column,more,more_values,refusal", NUMBER_COLUMNS,
                         ids=[c[3] if c[2] == "A" else c[1] for c in NUMBER_COLUMNS])
def test_a_decimal_with_a_huge_exponent_is_judged_as_its_text(samples, tmp_path, relative, table,
                                                               key, column, more, more_values,
                                                               refusal):
    con = access.connect(Database=str(sample_copy(samples, relative, tmp_path)))
    cur = con.cursor()
    cur.execute(f"DELETE FROM {table}")
    cur.execute(f"INSERT INTO {table}({key}, {column}{more}) VALUES('r', 42{more_values})")
    insert = f"INSERT INTO {table}({key}, {column}{more}) VALUES(?, ?{more_values})"
    update = f"UPDATE {table} SET {column} = ? WHERE {key} = 'k'"

    def outcome(road):
        cur.execute(f"DELETE FROM {table} WHERE {key} = 'k'")
        cur.execute(f"INSERT INTO {table}({key}, {column}{more}) VALUES('k', 7{more_values})")
        try:
            road()
        except access.Error as e:
            return type(e), str(e)
        return cur.execute(f"SELECT {column} FROM {table} WHERE {key} = 'k'").fetchall()

    roads = [
        lambda v: (cur.execute(f"DELETE FROM {table} WHERE {key} = 'k'"),
                   cur.execute(insert, ("k", v))),
        lambda v: (cur.execute(f"DELETE FROM {table} WHERE {key} = 'k'"),
                   cur.executemany(insert, [("k", v)])),
        lambda v: cur.execute(update, (v,)),
    ]
    for value in HUGE_EXPONENT_DECIMALS:
        for road in roads:
            assert outcome(lambda: road(value)) == outcome(lambda: road(str(value))), value
        cur.execute(f"DELETE FROM {table} WHERE {key} = 'k'")
        for cond in [f"{column} = ?", f"{column} < ?", f"{column} > ?", f"{column} IN (?, 7)"]:
            sql = f"SELECT count(*) FROM {table} WHERE {cond}"
            assert cur.execute(sql, (value,)).fetchall() == cur.execute(
                sql, (str(value),)).fetchall(), (cond, value)
