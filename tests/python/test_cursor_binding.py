"""Parameter binding as Python programs hand values over: each value of an
executemany bound by its own type, parameter rows of any iterable of
sequences or mappings, numbers of other types (numpy, Decimal, objects with
__index__) bound as the numbers they are, and values that cannot be bound
refused with an error that names the parameter.

Each test works on its own copy of testV2000.mdb (Table1: A text (key),
B text(100), C byte, D integer, E long, F double, G date/time, H currency,
I yes/no; Table3: a long (unique), b text); mdb-export reads back what the
module wrote."""
import array
import collections
import datetime
import decimal
import fractions
import re
import uuid

import pytest

import access
from conftest import mdb_export

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

D = decimal.Decimal


def column_of(db, column):
    """Key and exported text of a Table1 column, in key order."""
    index = "ABCDEFGHI".index(column)
    return sorted((r[0], r[index]) for r in mdb_export(db, "Table1"))


# column, values of one executemany, what mdb-export shows for each
MIXED = [
    ("E", [True, 7], ["1", "7"]),
    ("F", [10, 12.5, D("0.25")], ["10", "12.5", "0.25"]),
    ("G", [datetime.time(1, 2, 3), datetime.datetime(2020, 1, 2, 3, 4, 5),
           datetime.date(2021, 5, 6)],
     ["1899-12-30 01:02:03", "2020-01-02 03:04:05", "2021-05-06 00:00:00"]),
    ("B", ["x", 5, None, 2.5, True, b"by", D("7.5")], ["x", "5", None, "2.5", "1", "by", "7.5"]),
    ("I", [False, 1, True, 0], ["0", "1", "1", "0"]),
]


@pytest.mark.parametrize("column,values,exported", MIXED, ids=[m[0] for m in MIXED])
def test_executemany_binds_each_value_by_its_own_type(db, cur, column, values, exported):
    cur.executemany(f"INSERT INTO Table1(A, {column}) VALUES(:a, :v)",
                    [(f"k{i}", v) for i, v in enumerate(values)])
    assert cur.rowcount == len(values)
    assert column_of(db, column) == [(f"k{i}", e) for i, e in enumerate(exported)]
    # The same as one execute per row gives.
    got = cur.execute(f"SELECT {column} FROM Table1 ORDER BY A").fetchall()
    cur.execute("DELETE FROM Table1")
    for i, v in enumerate(values):
        cur.execute(f"INSERT INTO Table1(A, {column}) VALUES(:a, :v)", (f"k{i}", v))
    assert cur.execute(f"SELECT {column} FROM Table1 ORDER BY A").fetchall() == got


def test_executemany_writes_all_rows_or_none(db, cur):
    # The second row binds as text, which the long column refuses: the first
    # row, of another type, is not kept either.
    with pytest.raises(access.OperationalError, match="invalid float"):
        cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", [(30, "a"), ("x", "b")])
    assert mdb_export(db, "Table3") == []


class HookedLookup(type):
    """A metaclass whose attribute lookup refuses __iter__: iter() and
    sqlite3 never run it, as they take the slot the class fills."""

    def __getattribute__(cls, name):
        if name == "__iter__":
            raise LookupError("the metaclass's lookup ran")
        return super().__getattribute__(name)


class HookedRows(metaclass=HookedLookup):
    def __iter__(self):
        return iter([(70, "h")])


def rows_of_many_kinds():
    frame = pd.DataFrame({"a": [20, 21], "b": ["p", "q"]})
    return [
        ("deque", collections.deque([(1, "d")])),
        ("generator", ((i, f"g{i}") for i in (2, 3))),
        ("dict_values", {"x": (4, "v")}.values()),
        ("map", map(lambda i: (i, "m"), [5])),
        ("numpy array", np.array([[6, 7], [8, 9]])),
        ("df.values", frame.values),
        ("df.itertuples", frame.assign(a=frame.a + 10).itertuples(index=False)),
        ("list of numpy rows", [np.array([40, 41])]),
        ("mappings", [collections.OrderedDict(a=50, b="o"), collections.UserDict(a=51, b="u")]),
        ("records", frame.assign(a=frame.a + 40).to_dict("records")),
        ("class whose metaclass hooks attribute lookup", HookedRows()),
    ]


def test_executemany_takes_any_iterable_of_rows(db, cur):
    expected = []
    for name, rows in rows_of_many_kinds():
        before = len(mdb_export(db, "Table3"))
        cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", rows)
        after = mdb_export(db, "Table3")
        assert len(after) > before, name
        assert cur.rowcount == len(after) - before, name
    got = sorted((int(a), b) for a, b in mdb_export(db, "Table3"))
    expected = [(1, "d"), (2, "g2"), (3, "g3"), (4, "v"), (5, "m"), (6, "7"), (8, "9"),
                (20, "p"), (21, "q"), (30, "p"), (31, "q"), (40, "41"), (50, "o"), (51, "u"),
                (60, "p"), (61, "q"), (70, "h")]
    assert got == expected


HOSTILE_CLASS = type("a`b\n\x1b[2Jc", (), {})


@pytest.mark.parametrize("rows,message", [
    (5, "iterable of parameter rows, not `int`"),
    ("ab", "iterable of parameter rows, not `str`"),
    (b"ab", "iterable of parameter rows, not `bytes`"),
    (None, "iterable of parameter rows, not `NoneType`"),
    ([1, 2], "parameter row 0 is neither a sequence nor a mapping but `int`"),
    ([(1, "x"), "ab"], "parameter row 1 is neither a sequence nor a mapping but `str`"),
    ([(1, "x"), {1, 2}], "parameter row 1 is neither a sequence nor a mapping but `set`"),
    # a class's name is the caller's text: a backquote or a control in it escaped
    (HOSTILE_CLASS(), "iterable of parameter rows, not `a\\`b\\x0a\\x1b[2Jc`"),
    ([(1, "x"), HOSTILE_CLASS()], "parameter row 1 is neither a sequence nor a mapping but `a\\`b\\x0a\\x1b[2Jc`"),
])
def test_executemany_refuses_what_is_not_rows(db, cur, rows, message):
    with pytest.raises(access.ProgrammingError) as e:
        cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", rows)
    assert message in str(e.value)
    assert mdb_export(db, "Table3") == []


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


# value, column, what mdb-export shows, what SELECT of the column gives
NUMBERS = [
    (np.int64(5), "B", "5", "5"),
    (np.int64(-2 ** 40), "F", "-1099511627776", -1099511627776.0),
    (np.uint8(200), "C", "200", 200),
    (np.int16(-7), "D", "-7", -7),
    (Index(12), "E", "12", 12),
    (np.float32(1.5), "F", "1.5", 1.5),
    (np.float64(2.25), "F", "2.25", 2.25),
    (np.bool_(True), "I", "1", True),
    (np.bool_(False), "E", "0", 0),
    (fractions.Fraction(1, 4), "F", "0.25", 0.25),
    (D("12.3456"), "H", "12.3456", 12.3456),
    (D("-3"), "E", "-3", -3),
    (D("1E+3"), "B", "1000", "1000"),
    (D("0.1"), "F", "0.1", 0.1),
]


@pytest.mark.parametrize("value,column,exported,fetched", NUMBERS,
                         ids=[f"{type(v).__name__}-{c}" for v, c, _, _ in NUMBERS])
def test_numbers_of_other_types_bind_as_numbers(db, cur, value, column, exported, fetched):
    cur.execute(f"INSERT INTO Table1(A, {column}) VALUES('k', :v)", {"v": value})
    assert column_of(db, column) == [("k", exported)]
    got = cur.execute(f"SELECT {column} FROM Table1").fetchone()[0]
    assert got == fetched and type(got) is type(fetched)


# Numbers past 64 bits given as numpy.uint64 or through __index__ bind as
# the int they stand for: stored as that int is (a Double takes it, a column
# too narrow refuses it naming itself). (value, column)
WIDE = [
    (np.uint64(2 ** 64 - 1), "F"),
    (np.uint64(2 ** 63), "F"),
    (Index(2 ** 64 - 1), "F"),
    (Index(-2 ** 70), "F"),
    (np.uint64(2 ** 63), "E"),
    (Index(2 ** 64), "B"),
]


@pytest.mark.parametrize("value,column", WIDE, ids=[f"{type(v).__name__}-{c}" for v, c in WIDE])
def test_wide_numbers_of_other_types_bind_as_their_int(db, cur, value, column):
    def outcome(v, key):
        try:
            cur.execute(f"INSERT INTO Table1(A, {column}) VALUES(?, ?)", (key, v))
        except access.Error as e:
            return type(e).__name__, str(e)
        return cur.execute(f"SELECT {column} FROM Table1 WHERE A = ?", (key,)).fetchone()
    assert outcome(value, "given") == outcome(int(value), "int")


@pytest.mark.parametrize("value,expected", [
    (np.int64(5), (5, 1)),
    (Index(-4), (-4, 0)),
    (np.float32(0.5), (0.5, 0)),
    (np.bool_(True), (1, 0)),
    (D("1.25"), (1.25, 0)),
    (D("123456789012345678"), (123456789012345678, 1)),
])
def test_numbers_compare_as_numbers(cur, value, expected):
    # As Python's sqlite3 answers SELECT ?, ? > 4 for the int or float.
    assert cur.execute("SELECT :v, :v > 4", {"v": value}).fetchone() == expected


@pytest.mark.parametrize("value,kind", [
    (object(), "object"),
    ({1, 2}, "set"),
    ([1], "list"),
    (1j, "complex"),
    (access.NaN, "access.NaN"),
    # Values that offer their bytes, which are not what they mean.
    (np.complex128(1 + 2j), "numpy.complex128"),
    (np.timedelta64(5, "s"), "numpy.timedelta64"),
    (np.array([1, 2]), "numpy.ndarray"),
    (np.array([1.5, 2.5]), "numpy.ndarray"),
    (array.array("i", [1, 2]), "array.array"),
])
def test_unbindable_values_name_the_parameter(db, cur, value, kind):
    with pytest.raises(access.OperationalError) as e:
        cur.execute("INSERT INTO Table1(A, F) VALUES('k', :amount)", {"amount": value})
    assert str(e.value) == f"unsupported value type `{kind}` of parameter `amount`"
    with pytest.raises(access.OperationalError) as e:
        cur.executemany("INSERT INTO Table1(A, F) VALUES(:a, :amount)", [("j", 1.0), ("k", value)])
    assert "of parameter `amount`" in str(e.value)
    assert mdb_export(db, "Table1") == []


@pytest.mark.parametrize("text", ["\ud800", "ok\udfffok", "\udc80"])
def test_text_that_is_not_unicode_is_refused(db, cur, text):
    with pytest.raises(access.DataError) as e:
        cur.execute("INSERT INTO Table1(A, B) VALUES('k', :note)", {"note": text})
    assert str(e.value).startswith("the text of parameter `note` is not valid Unicode: ")
    assert "surrogates not allowed" in str(e.value)
    with pytest.raises(access.DataError, match="parameter `note`"):
        cur.executemany("INSERT INTO Table1(A, B) VALUES(:a, :note)", [("j", "fine"), ("k", text)])
    assert mdb_export(db, "Table1") == []


@pytest.mark.parametrize("call", ["execute", "executemany"])
def test_statement_that_is_not_unicode_is_refused(cur, call):
    args = ("INSERT INTO Table3(a, b) VALUES(1, '\ud800')",) + (([],) if call == "executemany" else ())
    with pytest.raises(access.ProgrammingError) as e:
        getattr(cur, call)(*args)
    assert str(e.value).startswith("the statement is not valid Unicode: ")


def test_parameter_name_that_is_not_unicode_is_refused(cur):
    with pytest.raises(access.OperationalError, match="a parameter name is not valid Unicode"):
        cur.execute("SELECT :v", {"\ud800": 1})


# A dict key that names no parameter is shown whole in the refusal: as
# given, or, when it holds a control character, the backquote around it or
# bytes that are not UTF-8, escaped whole as it reads inside a Python string
# literal (a backslash then doubled): a NUL does not cut it short.
@pytest.mark.parametrize("key, shown", [
    ("a\x00b", r"a\x00b"),
    (b"a\x00b", r"a\x00b"),
    ("a\x00", r"a\x00"),
    ("new\nline\t\x7f", r"new\x0aline\x09\x7f"),
    ("x\\x00", "x\\x00"),
    ("x\\y\x1b", r"x\\y\x1b"),
    # the backquote the message puts around the key is escaped in it
    ('x"y\'z`', 'x"y\'z\\`'),
    ("`", "\\`"),
    ("a\\`b", "a\\\\\\`b"),
    ("\u00e9t\u00e9", "\u00e9t\u00e9"),
    (b"\xff", r"\udcff"),
    (b"x\\\xff", r"x\\\udcff"),
], ids=repr)
def test_a_key_that_names_no_parameter_is_shown_whole(cur, key, shown):
    with pytest.raises(access.OperationalError) as e:
        cur.execute("SELECT :a, :b", {key: 1, "b": 2})
    assert str(e.value) == f"parameter `{shown}` not found"
    with pytest.raises(access.OperationalError) as e:
        cur.executemany("INSERT INTO Table3(a, b) VALUES(:a, :b)", [{"a": 1, "b": 2}, {"b": 2, key: 1}])
    assert str(e.value) == f"parameter row 1: parameter `{shown}` not found"


# value, what the text column B stores (as mdb-export shows it)
MEANINGS = [
    (np.datetime64("2020-01-02T03:04:05.678"), "2020-01-02 03:04:05.678"),
    (np.datetime64("2020-01-02"), "2020-01-02 00:00:00"),
    (np.datetime64("2020-01-02T03", "h"), "2020-01-02 03:00:00"),
    # A datetime keeps its microseconds (nanoseconds are cut, as datetime does).
    (np.datetime64("2020-01-02T03:04:05.123456789", "ns"), "2020-01-02 03:04:05.123456"),
    (np.datetime64("2020-01", "M"), "2020-01-01 00:00:00"),
    (np.datetime64("NaT"), None),
    (pd.Timestamp("2020-01-02 03:04:05.6789"), "2020-01-02 03:04:05.6789"),
    (pd.NaT, None),
    (uuid.UUID("8e39276a-bca8-4ac4-891e-49911d8438dd"), "{8E39276A-BCA8-4AC4-891E-49911D8438DD}"),
    (array.array("B", [65, 66]), "AB"),
    (bytearray(b"xy"), "xy"),
    # Bytes-like values that do not lie in one piece are their bytes in order.
    (memoryview(b"axbycz")[::2], "abc"),
    (memoryview(bytearray(b"abcdef"))[::-2], "fdb"),
    (memoryview(array.array("B", [65, 0, 66, 0]))[::2], "AB"),
]


@pytest.mark.parametrize("value,stored", MEANINGS, ids=[repr(m[0])[:40] for m in MEANINGS])
def test_values_bind_by_their_meaning(db, cur, value, stored):
    cur.execute("INSERT INTO Table1(A, B) VALUES('k', ?)", [value])
    assert column_of(db, "B") == [("k", stored)]


def test_datetime_values_find_their_rows(cur):
    cur.execute("INSERT INTO Table1(A, G) VALUES('k', ?)", [datetime.datetime(2020, 1, 2, 3, 4, 5, 678000)])
    for value in (np.datetime64("2020-01-02T03:04:05.678"), pd.Timestamp("2020-01-02 03:04:05.678"),
                  np.datetime64("2020-01-02T03:04:05.678123", "us")):
        assert cur.execute("SELECT A FROM Table1 WHERE G = ?", [value]).fetchall() == [("k",)]
    zoned = pd.Timestamp("2020-01-02 03:04:05.678", tz="Etc/GMT-2")
    local = zoned.tz_convert(datetime.datetime.now().astimezone().tzinfo).tz_localize(None)
    got = cur.execute("SELECT ?", [zoned]).fetchone()[0]
    assert got == local.strftime("%Y-%m-%d %H:%M:%S.%f")[:23]


def test_a_guid_binds_as_the_text_guid_columns_hold(samples, tmp_path):
    from conftest import sample_copy
    con = access.connect(Database=str(sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)))
    cur = con.cursor()
    name, guid = cur.execute("SELECT name, data FROM Table13 ORDER BY name").fetchone()
    assert cur.execute("SELECT name FROM Table13 WHERE data = ?", [uuid.UUID(guid)]).fetchall() == [(name,)]
    # GUID text in any letter case finds the GUID, through the index (data
    # is indexed) and through a scan alike; IN and a join compare the same way.
    for text in (guid, guid.lower(), guid[:10].lower() + guid[10:]):
        for sql in ("SELECT name FROM Table13 WHERE data = ?",
                    "SELECT name FROM Table13 WHERE data || '' = ? COLLATE NOCASE",
                    "SELECT name FROM Table13 WHERE data IN (?, 'x')",
                    "SELECT t.name FROM Table13 t JOIN (SELECT ? AS g) p ON t.data = p.g"):
            assert cur.execute(sql, [text]).fetchall() == [(name,)], (sql, text)
    # Without its braces (as str(uuid) writes it, and as INSERT takes it) a
    # text is the same GUID; one that is no GUID finds nothing.
    for sql in ("SELECT name FROM Table13 WHERE data = ?", "SELECT name FROM Table13 WHERE data IN (?, 'x')"):
        assert cur.execute(sql, [guid.strip("{}").lower()]).fetchall() == [(name,)], sql
        assert cur.execute(sql, [guid.strip("{}")[:-1]]).fetchall() == [], sql
    con.close()


def test_guid_bytes_are_taken_in_the_order_the_file_stores_them(samples, tmp_path):
    """16 bytes given for a GUID are the GUID's stored bytes: uuid.bytes_le,
    whose first three fields are little-endian."""
    from conftest import sample_copy
    con = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    cur = con.cursor()
    u = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
    cur.execute("INSERT INTO Table4(name, data) VALUES('le', ?)", (u.bytes_le,))
    assert cur.execute("SELECT name, data FROM Table4 WHERE data = ?", (u,)).fetchall() == \
        [("le", "{12345678-9ABC-DEF0-1234-56789ABCDEF0}")]
    # data is a unique key: the uuid itself is the same GUID.
    with pytest.raises(access.OperationalError, match="uniqueness"):
        cur.execute("INSERT INTO Table4(name, data) VALUES('uuid', ?)", (u,))
    con.close()


def test_a_number_past_a_single_is_refused(samples, tmp_path):
    from conftest import sample_copy
    path = str(sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    # A number past a Single is refused whatever its size, also one past a
    # double's range given as a text or a decimal.
    for value in (1e39, -1e39, np.float64(4e38), "3.5e38", "1e309", "1e400", "-1e400",
                  D("1E+400"), D("-1E+400"), 10 ** 400):
        with pytest.raises(access.DatabaseError, match="out of range for a Single"):
            cur.execute("INSERT INTO Table5(name, data) VALUES('big', ?)", [value])
    # (a literal past a double's range is the engine's own infinity)
    for literal in ("1e39", "-1e39", "'3.5e38'", "'1e400'", "'-1e400'"):
        with pytest.raises(access.DatabaseError, match="out of range for a Single"):
            cur.execute(f"INSERT INTO Table5(name, data) VALUES('big', {literal})")
    # The refusal names the text as given, its control characters escaped
    # (the blanks a number may carry around its digits are controls too).
    with pytest.raises(access.DatabaseError) as e:
        cur.execute("INSERT INTO Table5(name, data) VALUES('big', ?)", ["\t\x0b3.5e38\x0c\r\n"])
    assert str(e.value) == 'Column "data": Value is out of range for a Single: \\x09\\x0b3.5e38\\x0c\\x0d\\x0a'
    # An infinity given as one is stored as itself, as a Double column does.
    for name, value in (("inf", float("inf")), ("-inf", float("-inf"))):
        cur.execute("INSERT INTO Table5(name, data) VALUES(?, ?)", [name, value])
        assert cur.execute("SELECT data FROM Table5 WHERE name = ?", [name]).fetchone()[0] == value
    cur.execute("INSERT INTO Table5(name, data) VALUES('max', ?)", [3.4e38])
    assert cur.execute("SELECT data FROM Table5 WHERE name = 'max'").fetchone()[0] == pytest.approx(3.4e38)
    assert cur.execute("SELECT count(*) FROM Table5 WHERE name = 'big'").fetchone()[0] == 0
    con.close()


# An int of more digits than the interpreter writes out is refused as str()
# refuses it, before any of its digits are read: a parameter of a million
# digits took seconds a statement and quoted every digit in its message.
def test_an_int_past_the_interpreters_digit_limit_is_refused_at_once(samples, tmp_path):
    import sys
    from conftest import sample_copy
    path = str(sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    limit = sys.get_int_max_str_digits()
    assert limit > 0
    huge = 10 ** 1_000_000
    for run in (lambda v: cur.execute("INSERT INTO Table5(name, data) VALUES('huge', ?)", [v]),
                lambda v: cur.executemany("INSERT INTO Table5(name, data) VALUES('huge', ?)",
                                          [(1.0,), (v,)]),
                lambda v: cur.execute("SELECT count(*) FROM Table5 WHERE data = ?", [v]).fetchall()):
        for value in (huge, -huge, 10 ** limit):
            with pytest.raises(ValueError, match="Exceeds the limit"):
                run(value)
    # Up to the limit an int is read as the number it is.
    with pytest.raises(access.DatabaseError, match="out of range for a Single"):
        cur.execute("INSERT INTO Table5(name, data) VALUES('huge', ?)", [10 ** (limit - 1)])
    assert cur.execute("SELECT count(*) FROM Table5 WHERE name = 'huge'").fetchone()[0] == 0
    con.close()


# The largest Single and its neighbours: a number is out of range for a
# Single only where it rounds (to nearest, ties to even) to an infinity, at
# or past the midpoint between the largest Single and 2**128. Just under it,
# a text, a decimal or an int rounds to the largest Single on every digit it
# has, though its double is the midpoint.
SINGLE_MAX = 3.4028234663852886e38
SINGLE_MIDPOINT = 2 ** 128 - 2 ** 103
SINGLE_EDGE = [
    ("3.4028235e+38", SINGLE_MAX), ("3.4028235e38", SINGLE_MAX), (" 3.4028235e38 ", SINGLE_MAX),
    (float("3.4028235e+38"), SINGLE_MAX), (-3.4028235e38, -SINGLE_MAX),
    ("-3.4028235e38", -SINGLE_MAX), (D("3.4028235E+38"), SINGLE_MAX),
    (float.fromhex("0x1.fffffefffffffp+127"), SINGLE_MAX),
    (str(SINGLE_MIDPOINT - 1), SINGLE_MAX), (SINGLE_MIDPOINT - 1, SINGLE_MAX),
    (D(SINGLE_MIDPOINT - 1), SINGLE_MAX), (-(SINGLE_MIDPOINT - 1), -SINGLE_MAX),
    (str(SINGLE_MIDPOINT - 1) + ".999", SINGLE_MAX),
    (float(SINGLE_MIDPOINT), None), (str(SINGLE_MIDPOINT), None),
    (str(SINGLE_MIDPOINT) + ".000", None), (str(SINGLE_MIDPOINT) + ".001", None),
    (SINGLE_MIDPOINT, None), (-SINGLE_MIDPOINT, None), (D(SINGLE_MIDPOINT), None),
    ("3.4028236e38", None), (2.0 ** 128, None), (2 ** 128, None),
    # a decimal of more digits than a BCD number holds, and one that is a
    # double's shortest text, that double the midpoint: the digits decide
    (D(str(SINGLE_MIDPOINT - 1) + "." + "9" * 60), SINGLE_MAX),
    (D(str(-SINGLE_MIDPOINT + 1) + "." + "9" * 60), -SINGLE_MAX),
    (D("3.4028235677973366E+38"), SINGLE_MAX), (D("-3.4028235677973366E+38"), -SINGLE_MAX),
    (D("3.4028235677973367E+38"), None), (D(str(SINGLE_MIDPOINT) + "." + "0" * 60 + "1"), None),
]


@pytest.mark.parametrize("value,stored", SINGLE_EDGE, ids=[repr(v)[:48] for v, _ in SINGLE_EDGE])
def test_the_largest_single_is_taken_and_only_what_rounds_past_it_refused(samples, tmp_path,
                                                                           value, stored):
    from conftest import sample_copy
    path = str(sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("DELETE FROM Table5")
    cur.execute("INSERT INTO Table5(name, data) VALUES('u', 0)")
    writes = [
        lambda: cur.execute("INSERT INTO Table5(name, data) VALUES('p', ?)", [value]),
        lambda: cur.executemany("INSERT INTO Table5(name, data) VALUES(?, ?)", [("m", value)]),
        lambda: cur.execute("UPDATE Table5 SET data = ? WHERE name = 'u'", [value]),
    ]
    # As a literal: a text is quoted; a number only where the engine's double
    # of its digits is the number itself.
    literal = f"'{value}'" if isinstance(value, str) else repr(value) if isinstance(value, float) \
        else str(value) if float(value) == value else None
    if literal is not None:
        writes.append(lambda: cur.execute(f"INSERT INTO Table5(name, data) VALUES('l', {literal})"))
        writes.append(lambda: cur.execute(f"UPDATE Table5 SET data = {literal} WHERE name = 'u'"))
    for write in writes:
        if stored is None:
            with pytest.raises(access.DatabaseError, match="out of range for a Single"):
                write()
        else:
            write()
    returning = "INSERT INTO Table5(name, data) VALUES('r', ?) RETURNING data"
    if stored is None:
        with pytest.raises(access.DatabaseError, match="out of range for a Single"):
            cur.execute(returning, [value]).fetchall()
        assert cur.execute("SELECT data FROM Table5").fetchall() == [(0.0,)]
    else:
        assert cur.execute(returning, [value]).fetchall() == [(stored,)]
        # the updated row and one inserted by each INSERT
        rows = 4 if literal is None else 5
        assert cur.execute("SELECT data FROM Table5").fetchall() == [(stored,)] * rows
        # What the file holds is the largest Single, as its reader shows it.
        con.commit()
        shown = "3.4028235e+38" if stored > 0 else "-3.4028235e+38"
        assert {row[1] for row in mdb_export(path, "Table5")} == {shown}
    con.close()


def nearest_single(number):
    """The Single nearest an exact number, ties to the even one, found from
    the Single of its double and that Single's neighbours."""
    import struct
    exact = fractions.Fraction(number)
    guess = struct.unpack("<I", struct.pack("<f", float(exact)))[0]
    singles = [struct.unpack("<f", struct.pack("<I", bits))[0]
               for bits in (guess - 1, guess, guess + 1) if 0 <= bits < 0x7F800000 or bits > 0x80000000]
    distance = lambda f: (abs(fractions.Fraction(f) - exact),
                          struct.unpack("<I", struct.pack("<f", f))[0] & 1)
    return min(singles, key=distance)


# Numbers written out that lie just past (or short of) the midpoint between
# two Singles: their double is the midpoint, which ties to the even Single.
PAST = "1.0000000596046447753906250000000000000001"  # 1 + 2**-24 + 10**-40
SINGLE_NEAREST = [
    PAST, D(PAST), D("-" + PAST), " %s\t" % PAST, "1.0000000596046447753906249999999999999999",
    D("1.000000178813934326171875"), 2 ** 100 + 2 ** 76 + 1, -(2 ** 60 + 2 ** 36 + 1), "1.5e0",
]


@pytest.mark.parametrize("value", SINGLE_NEAREST, ids=[repr(v)[:48] for v in SINGLE_NEAREST])
def test_a_number_written_out_is_the_single_nearest_it(samples, tmp_path, value):
    from conftest import sample_copy
    want = nearest_single(D(str(value).strip()))
    con = access.connect(Database=str(sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path)))
    cur = con.cursor()
    cur.execute("DELETE FROM Table5")
    cur.execute("INSERT INTO Table5(name, data) VALUES('u', 0)")
    cur.execute("INSERT INTO Table5(name, data) VALUES('p', ?)", [value])
    cur.executemany("INSERT INTO Table5(name, data) VALUES(?, ?)", [("m", value)])
    cur.execute("UPDATE Table5 SET data = ? WHERE name = 'u'", [value])
    assert cur.execute("INSERT INTO Table5(name, data) VALUES('r', ?) RETURNING data",
                       [value]).fetchall() == [(want,)]
    assert cur.execute("SELECT name, data FROM Table5 ORDER BY name").fetchall() == [
        ("m", want), ("p", want), ("r", want), ("u", want)]
    con.close()


# A finite number past any double's range (a numpy long double of 1e4000)
# is refused by a Single or a Double column as the int or decimal of that
# number is, not stored as the infinity its float is; infinities and NaN of
# any float type are kept as they are.
def test_a_finite_long_double_past_a_double_is_refused_as_its_int_is(samples, tmp_path):
    from conftest import sample_copy
    if not np.isfinite(np.longdouble("1e4000")):
        pytest.skip("numpy's long double holds no number past a double here")
    single = str(sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path))
    con = access.connect(Database=single)
    cur = con.cursor()
    cur.execute("DELETE FROM Table5")
    double = access.connect(Database=str(sample_copy(samples, "V2010/testV2010.accdb", tmp_path)))
    dcur = double.cursor()
    dcur.execute("DELETE FROM Table1")
    writes = [(cur, "Single", "INSERT INTO Table5(name, data) VALUES('n', ?)"),
              (dcur, "Double", "INSERT INTO Table1(A, F) VALUES('n', ?)")]
    for c, kind, sql in writes:
        for value, shown in [(np.longdouble("1e4000"), "1E+4000"), (np.longdouble("-1e4000"), "-1E+4000"),
                             (np.longdouble("1e309"), "1E+309")]:
            with pytest.raises(access.DatabaseError,
                               match=f"out of range for a {kind}: {re.escape(shown)}"):
                c.execute(sql, [value])
            with pytest.raises(access.DatabaseError, match=f"out of range for a {kind}"):
                c.executemany(sql, [(value,)])
        # The same number as an int is refused with the same words.
        with pytest.raises(access.DatabaseError, match=f"out of range for a {kind}"):
            c.execute(sql, [10 ** 4000])
    # What a float type holds as it is, is kept.
    for value, stored in [(np.longdouble("inf"), float("inf")), (np.longdouble("-inf"), float("-inf")),
                          (np.float32("inf"), float("inf")), (np.longdouble("1e300"), 1e300)]:
        dcur.execute("INSERT INTO Table1(A, F) VALUES('k', ?)", [value])
        assert dcur.execute("SELECT F FROM Table1 WHERE A = 'k'").fetchall() == [(stored,)]
        dcur.execute("DELETE FROM Table1")
    dcur.execute("INSERT INTO Table1(A, F) VALUES('k', ?)", [np.longdouble("nan")])
    assert np.isnan(dcur.execute("SELECT F FROM Table1 WHERE A = 'k'").fetchone()[0])
    assert cur.execute("SELECT count(*) FROM Table5").fetchone()[0] == 0
    con.close()
    double.close()


@pytest.mark.parametrize("value,message", [
    (np.datetime64("10000-01-01"), "the numpy.datetime64 of parameter `p1` is outside the years"),
    (np.datetime64("-0001-01-01"), "the numpy.datetime64 of parameter `p1` is outside the years"),
    # Counts of a coarse unit too large for microseconds, which numpy's own
    # conversion wraps round to a date near 1970.
    (np.datetime64(2**62, "Y"), "the numpy.datetime64 of parameter `p1` is outside the years"),
    (np.datetime64(2**62, "h"), "the numpy.datetime64 of parameter `p1` is outside the years"),
    (np.datetime64(2**60, "10Y"), "the numpy.datetime64 of parameter `p1` is outside the years"),
    (datetime.time(1, 0, tzinfo=datetime.timezone.utc), "a time with a time zone has no local time"),
])
def test_values_of_no_stored_form_are_refused_as_unbindable_values_are(cur, value, message):
    with pytest.raises(access.OperationalError) as e:
        cur.execute("SELECT ?", (value,))
    assert str(e.value).startswith(message)


def test_a_bytes_like_value_in_pieces_binds_as_its_bytes(cur):
    for value in (memoryview(b"abcdef")[::2], memoryview(b"abcdef")[::-1],
                  memoryview(array.array("b", [1, -2, 3, -4]))[1::2]):
        assert cur.execute("SELECT ?", (value,)).fetchone()[0] == value.tobytes(), value


def binary_test_copy(samples, tmp_path):
    """A copy of binIdxTestV2010.accdb, its table Test (ID, and the Binary
    columns BinAsc, indexed, and BinDsc, indexed descending) emptied: the
    copy's path and a connection and cursor on it."""
    from conftest import sample_copy
    path = str(sample_copy(samples, "V2010/binIdxTestV2010.accdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("DELETE FROM Test")
    return path, con, cur


def test_a_uuid_fills_a_binary_column_with_its_16_bytes(samples, tmp_path):
    """binIdxTest's Test: ID, and the Binary columns BinAsc (indexed) and
    BinDsc (indexed descending). A uuid.UUID is the GUID's 16 bytes in the
    order its text spells them (uuid.bytes), through INSERT, UPDATE and
    executemany; a str of the same braced text stays that text."""
    path, con, cur = binary_test_copy(samples, tmp_path)
    u = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
    v = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
    text = "{%s}" % str(u).upper()
    cur.execute("INSERT INTO Test(ID, BinAsc, BinDsc) VALUES(1, ?, ?)", (u, "x"))
    cur.execute("UPDATE Test SET BinDsc = ? WHERE ID = 1", (text,))
    cur.executemany("INSERT INTO Test(ID, BinAsc) VALUES(?, ?)", [(2, v), (3, None), (4, u)])
    cur.execute("UPDATE Test SET BinDsc = ? WHERE ID = ?", (v, 3))
    con.commit()
    expected = [(1, u.bytes, text.encode()), (2, v.bytes, None), (3, None, v.bytes), (4, u.bytes, None)]
    assert cur.execute("SELECT ID, BinAsc, BinDsc FROM Test ORDER BY ID").fetchall() == expected
    # The indexes hold the bytes: a search by them finds the rows.
    assert cur.execute("SELECT ID FROM Test WHERE BinAsc = ? ORDER BY ID", (u.bytes,)).fetchall() == \
        [(1,), (4,)]
    assert cur.execute("SELECT ID FROM Test WHERE BinDsc = ?", (v.bytes,)).fetchall() == [(3,)]
    con.close()
    # mdb-export reads the same bytes from the file.
    exported = sorted((int(r[0]), r[1]) for r in mdb_export(path, "Test"))
    assert exported == [(1, u.bytes.hex().upper()), (2, v.bytes.hex().upper()), (3, None),
                        (4, u.bytes.hex().upper())]


# Parameter forms the SQL engine reads, bound as Python's sqlite3 binds
# them: ?NNN is parameter NNN (used twice, one value; a row of values gives
# it its NNN-th), and @name and $name are names as :name is.
PARAMETER_FORMS = [
    ("SELECT ?1, ?1, ?2", (1, 2)),
    ("SELECT ?2, ?1, ?2", ("a", "b")),
    ("SELECT ?3", (1, 2, 3)),
    ("SELECT ?1 || ?1", {"1": "x"}),
    ("SELECT @n, $n, :n", {"n": 5}),
    ("SELECT @a + $b", {"a": 1, "b": 2}),
    ("SELECT @a, $b", (1, 2)),
    ("SELECT ?, ?", (1, 2)),
    # A "?" takes the number after the greatest so far, ?NNN is number NNN
    # whatever stands before it, a name takes the next number once.
    ("SELECT ?, ?4, ?1", (8, 6, 4, 1)),
    ("SELECT ?, ?1", (1,)),
    ("SELECT ?, ?2", (1, 2)),
    ("SELECT ?2, ?", (1, 2, 3)),
    ("SELECT :a, ?1", {"a": 1}),
    ("SELECT :a, ?2", (1, 2)),
    ("SELECT :a, ?2, ?1, :a", (5, 4)),
    ("SELECT ?3, :a, ?", (1, 2, 3, 4, 5)),
    ("SELECT @a, :a, $a", (3, 4, 5)),
    ("SELECT @a, :a, $a, :a", {"a": 7}),
]


@pytest.mark.parametrize("sql, params", PARAMETER_FORMS, ids=[f[0] for f in PARAMETER_FORMS])
def test_parameter_forms_bind_as_sqlite3_binds_them(cur, sql, params):
    import sqlite3
    expected = sqlite3.connect(":memory:").execute(sql, params).fetchall()
    assert cur.execute(sql, params).fetchall() == expected


def test_mixed_parameter_forms_are_numbered_as_sqlite3_numbers_them(cur):
    """Seeded statements of up to six markers, each a "?", a "?NNN" or a
    name with one of the three signs, bound from a row of distinct values:
    each marker must take the value sqlite3 gives it."""
    import random
    import re
    import sqlite3
    engine = sqlite3.connect(":memory:")
    rng = random.Random(20261214)
    for _ in range(300):
        markers = []
        for _ in range(rng.randint(1, 6)):
            kind = rng.randrange(3)
            if kind == 0:
                markers.append("?")
            elif kind == 1:
                markers.append(f"?{rng.randint(1, 7)}")
            else:
                markers.append(rng.choice(":@$") + rng.choice("ab"))
        sql = "SELECT " + ", ".join(markers)
        with pytest.raises(sqlite3.ProgrammingError) as refused:
            engine.execute(sql, tuple(range(100)))
        count = int(re.search(r"uses (\d+)", str(refused.value)).group(1))
        values = tuple(range(10, 10 + count))
        assert cur.execute(sql, values).fetchall() == engine.execute(sql, values).fetchall(), sql


def test_numbered_and_signed_parameters_in_writes(db, cur):
    cur.execute("INSERT INTO Table1(A, B, E) VALUES(?2, ?1, ?3)", ("b", "k1", 7))
    cur.executemany("INSERT INTO Table1(A, B) VALUES(@key, $key || '!')", [{"key": "k2"}, {"key": "k3"}])
    assert cur.execute("SELECT A, B, E FROM Table1 ORDER BY A").fetchall() == \
        [("k1", "b", 7), ("k2", "k2!", 0), ("k3", "k3!", 0)]
    assert cur.execute("SELECT A FROM Table1 WHERE A = ?1 OR B = ?1", ("k2",)).fetchall() == [("k2",)]


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT ?1, ?2", (1,), "incorrect number of parameter values"),
    ("SELECT ?2", (1,), "incorrect number of parameter values"),
    ("SELECT @a", {"b": 1}, "parameter `b` not found"),
])
def test_parameter_forms_refuse_values_that_do_not_fit(cur, sql, params, message):
    with pytest.raises(access.OperationalError, match=message):
        cur.execute(sql, params)


def test_numbered_parameters_reach_as_far_as_the_engine_takes_them(cur):
    """?NNN binds up to the engine's greatest parameter number, which the
    engine names when a number lies beyond it."""
    with pytest.raises(access.OperationalError) as e:
        cur.execute("SELECT ?0", (1,))
    ours = int(re.search(r"between \?1 and \?(\d+)", str(e.value)).group(1))
    for number in sorted({32766, 32767, ours}):
        assert cur.execute(f"SELECT ?{number}", tuple(range(number))).fetchone() == (number - 1,)
    with pytest.raises(access.OperationalError, match=rf"between \?1 and \?{ours}"):
        cur.execute(f"SELECT ?{ours + 1}", tuple(range(ours + 1)))


def test_a_dollar_inside_a_name_is_no_parameter(cur):
    assert cur.execute("SELECT a$b FROM (SELECT 4 AS a$b)").fetchall() == [(4,)]
    assert cur.execute("SELECT a$b + $c FROM (SELECT 4 AS a$b)", {"c": 1}).fetchall() == [(5,)]


def test_a_uuid_is_written_to_a_binary_column_as_its_bytes(samples, tmp_path):
    """A uuid.UUID written to a Binary column stores its 16 bytes (uuid.bytes);
    its braced text given as a str stores that text. A condition compares the
    uuid as the text it is bound as, which no Binary value equals, as the
    engine compares (the bytes find the rows)."""
    _, con, cur = binary_test_copy(samples, tmp_path)
    u = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
    v = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
    text = "{%s}" % str(u).upper()
    cur.executemany("INSERT INTO Test(ID, BinAsc, BinDsc) VALUES(?, ?, ?)",
                    [(1, u, u), (2, v, None), (3, u.bytes, b"x"), (4, None, v)])
    # A uuid and its own text in one statement: the uuid is its bytes, the
    # text stays a text.
    cur.execute("INSERT INTO Test(ID, BinAsc, BinDsc) VALUES(5, ?, ?)", (u, text))
    assert cur.execute("SELECT BinAsc, BinDsc FROM Test WHERE ID = 5").fetchone() == \
        (u.bytes, text.encode())
    for column, value, want in [("BinAsc", u.bytes, [1, 3, 5]), ("BinDsc", v.bytes, [4]),
                                ("BinAsc", v.bytes, [2]), ("BinAsc", u, []), ("BinDsc", v, []),
                                ("BinAsc", text, []), ("BinDsc", text, []),
                                ("BinDsc", text.encode(), [5]), ("BinAsc", None, []),
                                ("BinAsc", str(u), [])]:
        for sql in (f"SELECT ID FROM Test WHERE {column} = ? ORDER BY ID",
                    f"SELECT ID FROM Test WHERE ID > 0 AND {column} = ? ORDER BY ID"):
            assert [r[0] for r in cur.execute(sql, (value,)).fetchall()] == want, (sql, value)
    cur.execute("DELETE FROM Test WHERE BinDsc = ?", (v.bytes,))
    assert cur.rowcount == 1
    con.close()


# Conditions on a Binary column (BinAsc indexed; Other is BinDsc), each
# with the parameters it takes as (uuid-or-bytes, second). Every form
# answers as sqlite3 answers over the same rows with a uuid given as the
# text it is bound as: the forms the source checks and those the engine
# checks (negations, lists, joins, expressions over the parameter, later
# steps of the statement) agree, so that no form finds a row another form
# says does not match.
BINARY_CONDITIONS = [
    "SELECT ID FROM Test WHERE BinAsc = ?",
    "SELECT ID FROM Test WHERE BinAsc != ?",
    "SELECT ID FROM Test WHERE BinAsc <> ?",
    "SELECT ID FROM Test WHERE NOT (BinAsc = ?)",
    "SELECT ID FROM Test WHERE BinAsc IS ?",
    "SELECT ID FROM Test WHERE BinAsc IS NOT ?",
    "SELECT ID FROM Test WHERE BinAsc IN (?, ?)",
    "SELECT ID FROM Test WHERE BinAsc NOT IN (?, ?)",
    "SELECT ID FROM Test WHERE BinAsc = ? OR BinAsc = ?",
    "SELECT ID FROM Test WHERE BinAsc = ? OR BinDsc = ?",
    "SELECT ID FROM Test WHERE BinAsc = ? || ''",
    "SELECT ID FROM Test WHERE BinAsc = CAST(? AS TEXT)",
    "SELECT ID FROM Test WHERE ID > 0 AND BinDsc = ?",
    "SELECT a.ID, b.ID FROM Test a, Test b WHERE b.BinAsc = ?",
    "SELECT a.ID, b.ID FROM Test a JOIN Test b ON b.BinAsc = ? AND b.ID > a.ID",
    "SELECT a.ID, count(b.ID) FROM Test a LEFT JOIN Test b ON b.BinAsc = ? GROUP BY a.ID",
    "SELECT a.ID FROM Test a WHERE EXISTS (SELECT 1 FROM Test b WHERE b.BinAsc = ? AND b.ID >= a.ID)",
    "SELECT a.ID, (SELECT count(*) FROM Test b WHERE b.BinAsc = ? AND b.ID = a.ID) FROM Test a",
]


@pytest.mark.parametrize("sql", BINARY_CONDITIONS)
def test_binary_conditions_agree_with_sqlite3(samples, tmp_path, sql):
    import sqlite3
    u = uuid.UUID("12345678-9abc-def0-1122-334455667788")
    w = uuid.UUID("00000000-0000-0000-0000-0000000000ff")
    rows = [(i, u.bytes if i % 3 == 0 else w.bytes if i == 4 else None if i == 5 else bytes([i]),
             bytes([i])) for i in range(1, 10)]
    _, con, cur = binary_test_copy(samples, tmp_path)
    cur.executemany("INSERT INTO Test (ID, BinAsc, BinDsc) VALUES (?, ?, ?)", rows)
    engine = sqlite3.connect(":memory:")
    engine.execute("CREATE TABLE Test (ID INTEGER, BinAsc BLOB, BinDsc BLOB)")
    engine.executemany("INSERT INTO Test VALUES (?, ?, ?)", rows)
    count = sql.count("?")
    bound = lambda g: "{%s}" % str(g).upper()
    for given, same in [((u, w), (bound(u), bound(w))), ((u.bytes, w.bytes), (u.bytes, w.bytes)),
                        ((bound(u), u), (bound(u), bound(u))), ((w, b"\x02"), (bound(w), b"\x02"))]:
        got = sorted(tuple(r) for r in cur.execute(sql, given[:count]).fetchall())
        assert got == sorted(engine.execute(sql, same[:count]).fetchall()), given
    con.close()


@pytest.mark.parametrize("condition", ["BinAsc != ?", "NOT (BinAsc = ?)", "BinAsc IS NOT ?",
                                       "BinAsc NOT IN (?, x'00')"])
def test_a_delete_by_a_negated_binary_condition_keeps_what_sqlite3_keeps(samples, tmp_path,
                                                                           condition):
    import sqlite3
    u = uuid.UUID("12345678-9abc-def0-1122-334455667788")
    rows = [(1, u.bytes), (2, b"abc"), (3, None)]
    _, con, cur = binary_test_copy(samples, tmp_path)
    engine = sqlite3.connect(":memory:")
    engine.execute("CREATE TABLE Test (ID INTEGER, BinAsc BLOB)")
    for given, same in [(u, "{%s}" % str(u).upper()), (u.bytes, u.bytes)]:
        for db in (cur, engine):
            db.execute("DELETE FROM Test")
            db.executemany("INSERT INTO Test (ID, BinAsc) VALUES (?, ?)", rows)
        cur.execute(f"DELETE FROM Test WHERE ID < 10 AND {condition}", (given,))
        engine.execute(f"DELETE FROM Test WHERE ID < 10 AND {condition}", (same,))
        assert sorted(cur.execute("SELECT ID FROM Test").fetchall()) == \
            sorted(engine.execute("SELECT ID FROM Test").fetchall()), given
    con.close()


# Parameter names compare without regard to the case of the ASCII letters:
# :a and :A are one parameter, which a dict key of either case names; a dict
# names every parameter once, so a key more than the parameters is refused.
# Other letters fold no case: :é and :É are two parameters, and "STRASSE"
# does not name :Straße.
NAME_CASES = [
    ("SELECT :a, :A", {"a": 1}, [(1, 1)]),
    ("SELECT :a, :A", {"A": 2}, [(2, 2)]),
    ("SELECT :a, :A", (3,), [(3, 3)]),
    ("SELECT :Name", {"nAME": "x"}, [("x",)]),
    ("SELECT :a, :A", {"a": 1, "A": 2}, "incorrect number of parameter values"),
    ("SELECT :a", {"a": 1, "b": 2}, "incorrect number of parameter values"),
    ("SELECT :a, :A", (1, 2), "incorrect number of parameter values"),
    ("SELECT :a", {"b": 1}, "parameter `b` not found"),
    ("SELECT :\u00e9, :\u00c9", {"\u00e9": 1, "\u00c9": 2}, [(1, 2)]),
    ("SELECT :\u00e9", {"\u00c9": 1}, "parameter `\u00c9` not found"),
    ("SELECT :Stra\u00dfe", {"STRASSE": 1}, "parameter `STRASSE` not found"),
    ("SELECT :Stra\u00dfe", {"stra\u00dfE": 1}, [(1,)]),
]


@pytest.mark.parametrize("sql, params, want", NAME_CASES, ids=[str(c[1]) for c in NAME_CASES])
def test_parameter_names_ignore_letter_case(cur, sql, params, want):
    if isinstance(want, str):
        with pytest.raises(access.OperationalError, match=re.escape(want)):
            cur.execute(sql, params)
    else:
        assert cur.execute(sql, params).fetchall() == want


class Rewriting:
    """A number whose __index__ changes the dict row that holds it: every
    other key gets another value, one key is dropped and one added."""

    def __init__(self, row):
        self.row = row

    def __index__(self):
        for k in list(self.row):
            if self.row[k] is not self:
                self.row[k] = "changed"
        self.row.pop("c", None)
        self.row["z"] = 0
        return 7


@pytest.mark.parametrize("first", ["a", "b", "c"])
def test_a_dict_row_binds_as_given_though_a_value_changes_it(cur, first):
    # The values come from the row as execute was handed it, whatever the
    # program's code that reading one of them runs does to the dict then;
    # the key whose value runs that code is first, in the middle or last.
    row = {}
    for k in [first] + [k for k in "abc" if k != first]:
        row[k] = None
    values = {"a": "x", "b": "y", "c": "w"}
    for k in row:
        row[k] = values[k]
    row[first] = Rewriting(row)
    want = tuple(7 if k == first else values[k] for k in "abc")
    assert cur.execute("SELECT :a, :b, :c", row).fetchall() == [want]
    # A plain row on the same statement afterwards binds its own values.
    assert cur.execute("SELECT :a, :b, :c", {"c": 3, "b": 2, "a": 1}).fetchall() == [(1, 2, 3)]



class KeyName(str):
    """A str of a class of its own, as a dict key."""


# Dict rows run one after another on one cursor: each row binds by its own
# keys, whatever keys the rows before held at the same places (their order,
# their letter case, a name refused or a key with no text), and a statement
# whose text changed binds its names as its own markers stand.
# (statement, row, the values the SELECT gives or the error)
ROWS_IN_TURN = [
    ("SELECT :a, :b, @a", {"a": 1, "b": 2}, [(1, 2, 1)]),
    ("SELECT :a, :b, @a", {"a": 3, "b": 4}, [(3, 4, 3)]),
    ("SELECT :a, :b, @a", {"b": 5, "a": 6}, [(6, 5, 6)]),
    ("SELECT :a, :b, @a", {"A": 7, "b": 8}, [(7, 8, 7)]),
    ("SELECT :a, :b, @a", {"A": 1, "a": 2}, "parameter `a` given more than once"),
    ("SELECT :a, :b, @a", {"b": 1, "c": 2}, "parameter `c` not found"),
    ("SELECT :a, :b, @a", {"A": 1, "c": 2}, "parameter `c` not found"),
    ("SELECT :a, :b, @a", {0: 9, "b": 8}, "parameter `a` not found"),
    ("SELECT :a, :b, @a", {"a": 9, 1: 8}, [(9, 8, 9)]),
    ("SELECT :a, :b, @a", {KeyName("b"): 1, KeyName("a"): 2}, [(2, 1, 2)]),
    ("SELECT :b, :a", {"b": 1, "a": 2}, [(1, 2)]),
    ("SELECT :b, :a", {"b": 3, "a": 4}, [(3, 4)]),
    ("SELECT :a, :b, @a", {"b": 5, "a": 6}, [(6, 5, 6)]),
    ("SELECT :a, :b, @a", {"b": 7, "a": 8}, [(8, 7, 8)]),
    ("SELECT :\u00e9, :x", {"\u00e9": 1, "x": 2}, [(1, 2)]),
    ("SELECT :\u00e9, :x", {"\u00e9": 3, "x": 4}, [(3, 4)]),
    ("SELECT :\u00e9, :x", {"\u00c9": 3, "x": 4}, "parameter `\u00c9` not found"),
    ("SELECT :\u00e9, :x", {"x": 5, "\u00e9": 6}, [(6, 5)]),
]


def test_dict_rows_in_turn_bind_by_their_own_keys(cur):
    for step, (sql, params, want) in enumerate(ROWS_IN_TURN):
        if isinstance(want, str):
            with pytest.raises(access.OperationalError, match=re.escape(want)):
                cur.execute(sql, params)
        else:
            assert cur.execute(sql, params).fetchall() == want, (step, sql, params)


# A dict row with as many keys as parameters may still name one parameter
# twice (keys differing in letter case): that is refused, never a parameter
# left Null. (statement, row, values the SELECT gives or the parameter the
# error names)
TWICE_CASES = [
    ("SELECT :a, :b", {"a": 1, "A": 3}, "a"),
    ("SELECT :a, :b", {"A": 1, "a": 3}, "a"),
    ("SELECT :a, :b", {"B": 2, "a": 1}, [(1, 2)]),
    ("SELECT :a, @a, :b", {"b": 2, "A": 1}, [(1, 1, 2)]),
    ("SELECT :a, :b, :c", {"a": 1, "B": 5, "b": 2}, "b"),
]


@pytest.mark.parametrize("sql, params, want", TWICE_CASES, ids=[str(c[1]) for c in TWICE_CASES])
def test_a_dict_row_names_each_parameter_once(cur, sql, params, want):
    if isinstance(want, str):
        with pytest.raises(access.OperationalError,
                           match=re.escape(f"parameter `{want}` given more than once")):
            cur.execute(sql, params)
    else:
        assert cur.execute(sql, params).fetchall() == want


class NoText:
    """A dict key whose text cannot be made: its __str__ raises."""

    def __hash__(self):
        return 1

    def __str__(self):
        raise RuntimeError("no text")

    def __repr__(self):
        return "NoText()"


# A dict key that has no text (an int, a bool, a float, None, any object, or
# an empty str or bytes) binds the parameter at its item's place among the
# dict's items, whatever the key's value, that parameter alone, as a tuple's
# item at that place would; a name binds every marker of that name (:a and
# @a are two parameters that a dict's "a" fills). Every parameter takes
# exactly one value: a place or a name reaching a parameter already given is
# refused, and so is a parameter that neither reached, by its name; never a
# parameter left Null or bound by another's value.
# (statement, row, the values the SELECT gives or the error)
PLACE_KEY_CASES = [
    ("SELECT :a, @a, :b", {0: 1, 1: 2}, "parameter `b` not found"),
    ("SELECT :a, @a, :b", {"b": 2, 0: 1}, "parameter `a` not found"),
    ("SELECT :a, @a, :b", {0: 1, "b": 2}, "parameter `a` not found"),
    ("SELECT :a, @a, :b", {"a": 1, 1: 2}, "parameter `a` given more than once"),
    ("SELECT :a, :b, @a", {0: 1, 1: 2}, "parameter `a` not found"),
    ("SELECT :a, :b, @a", {"a": 1, 1: 2}, [(1, 2, 1)]),
    ("SELECT :a, :b, :a", {1: "x", 0: "y"}, [("x", "y", "x")]),
    ("SELECT :a, :b", {"a": 1, 0: 5}, [(1, 5)]),
    ("SELECT :a, :b", {0: 5, "a": 1}, "parameter `a` given more than once"),
    ("SELECT :a, :b", {"b": 1, 1: 5}, "parameter `b` given more than once"),
    ("SELECT :a, :b", {"b": 2, 0: 1}, "parameter `b` given more than once"),
    ("SELECT :a, :b, :c", {"a": 1, 1: 5, "b": 2}, "parameter `b` given more than once"),
    ("SELECT :a, :b, :c", {2: 3, 1: 2, 0: 1}, [(3, 2, 1)]),
    ("SELECT ?, ?", {1: 5, 0: 6}, [(5, 6)]),
    ("SELECT ?1, ?2, ?1", {0: 5, 1: 6}, [(5, 6, 5)]),
    ("SELECT ?2, ?", {0: 5, 1: 6, 2: 7}, [(6, 7)]),
    ("SELECT :a", {True: 1}, [(1,)]),
    ("SELECT :a", {None: 1}, [(1,)]),
    ("SELECT :a", {1.5: 1}, [(1,)]),
    ("SELECT :a", {NoText(): 1}, [(1,)]),
    ("SELECT :a, :b", {"a": 1, "": 2}, [(1, 2)]),
    ("SELECT :a, :b", {b"": 1, "b": 2}, [(1, 2)]),
]


@pytest.mark.parametrize("sql, params, want", PLACE_KEY_CASES,
                         ids=[f"{c[0]} {c[1]!r}" for c in PLACE_KEY_CASES])
def test_a_dict_key_that_is_no_name_binds_by_its_place(cur, sql, params, want):
    if isinstance(want, str):
        with pytest.raises(access.OperationalError, match=re.escape(want)):
            cur.execute(sql, params)
    else:
        assert cur.execute(sql, params).fetchall() == want
    # A refused row leaves nothing behind: the next row binds its own values.
    assert cur.execute("SELECT :a, :b", {0: 8, 1: 9}).fetchall() == [(8, 9)]


# The same with hundreds of parameters: a name given twice is found on
# either side of every 64th parameter and past the 256th.
@pytest.mark.parametrize("twice", [63, 64, 255, 256, 299])
def test_a_dict_row_of_many_parameters_names_each_parameter_once(cur, twice):
    names = [f"p{i}" for i in range(300)]
    sql = "SELECT " + ", ".join(":" + n for n in names)
    assert cur.execute(sql, {n: i for i, n in enumerate(names)}).fetchall() == [tuple(range(300))]
    row = {n: i for i, n in enumerate(names) if n != "p0"}
    row[f"P{twice}"] = -1
    with pytest.raises(access.OperationalError,
                       match=re.escape(f"parameter `p{twice}` given more than once")):
        cur.execute(sql, row)


# By place too, with hundreds of parameters: every parameter is given,
# and one that no item reaches, past the 256th, is refused by its name.
def test_a_dict_row_of_many_parameters_binds_by_place(cur):
    names = [f"p{i}" for i in range(300)]
    sql = "SELECT " + ", ".join(":" + n for n in names)
    assert cur.execute(sql, dict(enumerate(range(300)))).fetchall() == [tuple(range(300))]
    with pytest.raises(access.OperationalError, match=re.escape("parameter `p0` not found")):
        cur.execute(sql + ", @p0", dict(enumerate(range(300))))


# An executemany row that gives a parameter twice or leaves one without a
# value stores none of the rows; a row that binds by place stores them all.
# (the second row, the error or the rows stored as (A, B))
@pytest.mark.parametrize("bad, want", [
    ({"a": "k2", "A": "k3"}, "parameter row 1: parameter `a` given more than once"),
    ({"a": "k2", "c": "x"}, "parameter row 1: parameter `c` not found"),
    ({"a": "k2", 1: "x"}, [("k1", "xk1"), ("k2", "xk2"), ("k4", "yk4")]),
    ({0: "k2", "b": "x"}, "parameter row 1: parameter `a` not found"),
    ({0: "k2", "A": "x"}, "parameter row 1: parameter `a` given more than once"),
])
def test_an_executemany_row_naming_a_parameter_twice_stores_no_row(db, cur, bad, want):
    rows = [{"a": "k1", "b": "x"}, bad, {"a": "k4", "b": "y"}]
    sql = "INSERT INTO Table1(A, B) VALUES(:a, :b || @a)"
    if isinstance(want, str):
        with pytest.raises(access.OperationalError, match=re.escape(want)):
            cur.executemany(sql, rows)
        want = []
    else:
        cur.executemany(sql, rows)
    cur.connection.commit()
    assert cur.execute("SELECT A, B FROM Table1 ORDER BY A").fetchall() == want
    assert sorted((r[0], r[1]) for r in mdb_export(db, "Table1")) == want


# Writes whose values the engine copies through a temporary table first (an
# UPDATE that gathers its rows, INSERT ... SELECT from the table itself): a
# uuid stores its 16 bytes, a str its text, whatever else the statement
# carries. (statement, parameters as (uuid-or-str, ...), what BinAsc and
# BinDsc of the rows then hold, as "u" for the uuid's bytes and "t" for the
# text's bytes)
U = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
U_TEXT = "{%s}" % str(U).upper()
COPIED_GUID_WRITES = [
    ("UPDATE Test SET BinAsc = ?, BinDsc = ? WHERE ID > 0", (U, U_TEXT), ("u", "t")),
    ("UPDATE Test SET BinAsc = ?, BinDsc = ? WHERE ID = 1", (U, U_TEXT), ("u", "t")),
    ("UPDATE Test SET BinAsc = ?, BinDsc = ?", (U_TEXT, U), ("t", "u")),
    ("UPDATE Test SET BinAsc = ?, BinDsc = ? || '' WHERE ID > 0", (U, U), ("u", "t")),
    ("UPDATE Test SET BinAsc = ?, BinDsc = upper('{' || ? || '}') WHERE ID > 0", (U, str(U)),
     ("u", "t")),
    ("INSERT INTO Test(ID, BinAsc, BinDsc) SELECT ID + 10, ?, ? FROM Test", (U, U_TEXT),
     ("u", "t")),
    ("INSERT INTO Test(ID, BinAsc, BinDsc) SELECT ID + 10, ? || '', ? FROM Test", (U_TEXT, U),
     ("t", "u")),
    ("INSERT INTO Test(ID, BinAsc, BinDsc) SELECT ID + 10, ?, upper('{' || ? || '}') FROM Test",
     (U, str(U)), ("u", "t")),
    ("INSERT INTO Test(ID, BinAsc, BinDsc) SELECT 11, ?, upper('{' || ? || '}')", (U, str(U)),
     ("u", "t")),
    # Rows sorted, grouped or made distinct first, beside a text of other characters.
    ("INSERT INTO Test(ID, BinAsc, BinDsc) SELECT ID + 10, ?, ? FROM Test ORDER BY 2", (U, "other"),
     ("u", "o")),
    ("INSERT INTO Test(ID, BinAsc, BinDsc) SELECT 11, v, ? FROM (SELECT ? AS v) GROUP BY v",
     (U_TEXT, U), ("u", "t")),
    ("INSERT INTO Test(ID, BinAsc, BinDsc) SELECT 11, ?, ? UNION SELECT 12, 'x', NULL", (U, U_TEXT),
     ("u", "t")),
    ("INSERT INTO Test(ID, BinAsc, BinDsc) SELECT 11, ?, ? EXCEPT SELECT 11, 'x', NULL", (U, U_TEXT),
     ("u", "t")),
]


@pytest.mark.parametrize("sql,params,held", COPIED_GUID_WRITES, ids=[c[0] for c in COPIED_GUID_WRITES])
def test_a_uuid_copied_by_the_engine_is_its_bytes_and_a_str_its_text(samples, tmp_path, sql,
                                                                       params, held):
    path, con, cur = binary_test_copy(samples, tmp_path)
    cur.execute("INSERT INTO Test(ID) VALUES(1)")
    cur.execute(sql, params)
    con.commit()
    want = {"u": U.bytes, "t": U_TEXT.encode(), "o": b"other"}
    row = 11 if sql.startswith("INSERT") else 1
    assert cur.execute("SELECT BinAsc, BinDsc FROM Test WHERE ID = ?", (row,)).fetchone() == \
        tuple(want[h] for h in held)
    con.close()
    exported = {int(r[0]): (r[1], r[2]) for r in mdb_export(path, "Test")}
    assert exported[row] == tuple(want[h].hex().upper() for h in held)


# One column filled, row by row, by a uuid or by something else (CASE): a
# NULL or a str of other characters leaves the uuid its bytes; beside a text
# computed from a str of the uuid's characters, which the rows the engine
# gathers first do not tell from the uuid, the statement is refused.
# (statement, what the rows 1 and 2 then hold in BinAsc: "u" the uuid's
# bytes, "t" the text's bytes, "o" b"other", None; or None when refused)
MIXED_GUID_COLUMN = [
    ("UPDATE Test SET BinAsc = CASE WHEN ID = 1 THEN ? ELSE ? || '' END WHERE ID > 0",
     (U, U_TEXT), None),
    ("UPDATE Test SET BinAsc = CASE WHEN ID = 1 THEN ? ELSE ? END WHERE ID > 0",
     (U, "other"), ("u", "o")),
    ("UPDATE Test SET BinAsc = CASE WHEN ID = 1 THEN ? END WHERE ID > 0", (U,), ("u", None)),
]


@pytest.mark.parametrize("sql,params,held", MIXED_GUID_COLUMN, ids=[c[0] for c in MIXED_GUID_COLUMN])
def test_a_uuid_sharing_its_column_with_other_values(samples, tmp_path, sql, params, held):
    _, con, cur = binary_test_copy(samples, tmp_path)
    cur.executemany("INSERT INTO Test(ID) VALUES(?)", [(1,), (2,)])
    if held is None:
        with pytest.raises(access.DataError) as e:
            cur.execute(sql, params)
        assert str(e.value).endswith(
            'Column "BinAsc": a uuid parameter and other values are written into this column, '
            'and a text of its characters here cannot be told from the uuid')
        assert cur.execute("SELECT BinAsc FROM Test ORDER BY ID").fetchall() == [(None,), (None,)]
        con.close()
        return
    cur.execute(sql, params)
    want = {"u": U.bytes, "t": U_TEXT.encode(), "o": b"other", None: None}
    assert cur.execute("SELECT BinAsc FROM Test ORDER BY ID").fetchall() == \
        [(want[h],) for h in held]
    con.close()


# A decimal reaches the column as the number it is, every digit of it: as
# its full text for a text column, judged on every digit by a number column.
LONG_DECIMALS = [D("1." + "0" * 62 + "1"), D("1." + "0" * 63 + "1"), D("-1." + "0" * 70 + "1"),
                 D("12345678901234567890123456789012345678901234567890123456789012345.5"),
                 D("1." + "0" * 70 + "1E+100")]


@pytest.mark.parametrize("value", LONG_DECIMALS, ids=range(len(LONG_DECIMALS)))
def test_a_decimal_of_many_digits_reaches_a_text_column_whole(samples, tmp_path, value):
    from conftest import sample_copy
    path = str(sample_copy(samples, "V2003/test2V2003.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    cur.execute("INSERT INTO MSP_PROJECTS(PROJ_ID, PROJ_NAME, PROJ_PROP_AUTHOR) VALUES(900, 'd', ?)",
                [value])
    (text,), = cur.execute("SELECT PROJ_PROP_AUTHOR FROM MSP_PROJECTS WHERE PROJ_ID = 900").fetchall()
    assert D(text) == value
    con.close()


@pytest.mark.parametrize("value", [D("1." + "0" * 70 + "1"), D("-0." + "0" * 70 + "5")])
def test_a_decimal_past_what_a_decimal_column_holds_is_refused(samples, tmp_path, value):
    from test_decimal_compare import decimal_copy
    path = decimal_copy(samples, "V2010/testV2010.accdb", tmp_path, [("Table1", "C", 18, 4)])
    con = access.connect(Database=str(path))
    cur = con.cursor()
    with pytest.raises(access.DatabaseError, match="is not a valid decimal value"):
        cur.execute("INSERT INTO Table1 (A, C, I) VALUES ('k', ?, 0)", [value])
    assert cur.execute("SELECT count(*) FROM Table1").fetchone()[0] == 0
    con.close()


# A Single's refusal shows the number given, not a rounding of it (a long
# one by its first 60 digits, as every refusal shows a long value).
@pytest.mark.parametrize("value", [D("3.4028235677973367E+38"), D("-3.402823567797337E+38"),
                                   D(str(SINGLE_MIDPOINT) + "." + "0" * 60 + "1")])
def test_a_single_refusal_shows_the_decimal_given(samples, tmp_path, value):
    from conftest import sample_copy
    path = str(sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path))
    con = access.connect(Database=path)
    cur = con.cursor()
    with pytest.raises(access.DatabaseError, match="out of range for a Single") as refused:
        cur.execute("INSERT INTO Table5(name, data) VALUES('big', ?)", [value])
    shown = str(refused.value).rsplit(": ", 1)[1]
    if len(str(value)) > 60:
        assert shown == str(value)[:60] + "..."
    else:
        assert D(shown) == value
    con.close()
