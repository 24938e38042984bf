import array
import datetime
import importlib
import os
import re
import subprocess
import sys
import textwrap

import pytest

import access


def test_module_constants():
    assert access.apilevel == "2.0"
    assert access.threadsafety == 2
    assert access.paramstyle == "named"
    assert access.version == "1.3.0"


def test_reimport_returns_same_module():
    assert importlib.import_module("access") is access


def test_module_doc_names_product_and_version():
    doc = access.__doc__
    assert doc.startswith("Orbenq Tessivar for Microsoft Access\n\n")
    assert "Direct connection" in doc
    assert doc.endswith("\n\nVersion: 1.3.0")
    # No address that leads nowhere.
    assert "http" not in doc and "\r" not in doc


def test_module_attribute_kinds():
    assert isinstance(access.binary, type)
    assert type(access.connection_pool).__name__ == "connection_pool"
    assert callable(access.connect)
    assert not isinstance(access.NaN, type) and not isinstance(access.Infinity, type)
    assert type(access.NaN).__name__ == "NaN"
    assert type(access.Infinity).__name__ == "Infinity"
    # The negative infinity is kept by the module but not exported.
    assert not [n for n in dir(access) if "neg" in n.lower()]


# name, base
EXCEPTIONS = [
    ("Warning", Exception),
    ("Error", Exception),
    ("InterfaceError", "Error"),
    ("DatabaseError", "Error"),
    ("DataError", "DatabaseError"),
    ("OperationalError", "DatabaseError"),
    ("IntegrityError", "DatabaseError"),
    ("InternalError", "DatabaseError"),
    ("ProgrammingError", "DatabaseError"),
    ("NotSupportedError", "DatabaseError"),
]


@pytest.mark.parametrize("name,base", EXCEPTIONS)
def test_exception_tree(name, base):
    cls = getattr(access, name)
    base = getattr(access, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base,)
    assert cls.__name__ == name and cls.__module__ == "access"
    assert cls.__doc__ and cls.__doc__.startswith("Exception ")


def test_warning_is_not_an_error():
    assert not issubclass(access.Warning, access.Error)
    assert issubclass(access.ProgrammingError, Exception)


# function, doc summary
FUNCTION_DOCS = [
    ("connect", "Creates a new connection to the database."),
    ("Date", "Creates an object that holds a date value."),
    ("Time", "Creates an object that holds a time value."),
    ("Timestamp", "Creates an object that holds a time stamp value."),
    ("DateFromTicks", "Creates an object that holds a date value from the given ticks value."),
    ("TimeFromTicks", "Creates an object that holds a time value from the given ticks value."),
    ("TimestampFromTicks",
     "Creates an object that holds a time stamp value from the given ticks value."),
    ("Binary", "Creates an object that holds a binary value."),
]


@pytest.mark.parametrize("name,summary", FUNCTION_DOCS)
def test_function_docs(name, summary):
    doc = getattr(access, name).__doc__
    assert doc.startswith(summary + "\n\nSYNTAX\n    " + name + "(")
    assert "RETURN VALUE" in doc
    assert "\r" not in doc


# --- Date, Time, Timestamp -------------------------------------------------

DATE_TIME_CASES = [
    (access.Date, (2024, 2, 29), datetime.date(2024, 2, 29)),
    (access.Time, (10, 20, 30.5), datetime.time(10, 20, 30, 500000)),
    (access.Time, (10, 20, 30), datetime.time(10, 20, 30)),
    (access.Time, (10, 20, 30.0000004), datetime.time(10, 20, 30)),
    (access.Time, (10, 20, 30.0000005), datetime.time(10, 20, 30, 0)),  # ties to even
    (access.Time, (10, 20, 30.9999996), datetime.time(10, 20, 31)),
    (access.Time, (10, 59, 59.9999999), datetime.time(11, 0, 0)),
    (access.Timestamp, (2024, 1, 2), datetime.datetime(2024, 1, 2)),
    (access.Timestamp, (2024, 1, 2, 3, 4), datetime.datetime(2024, 1, 2, 3, 4)),
    (access.Timestamp, (2024, 1, 2, 3, 4, 5.25), datetime.datetime(2024, 1, 2, 3, 4, 5, 250000)),
    (access.Timestamp, (2024, 1, 2, 3, 4, 5.9999999), datetime.datetime(2024, 1, 2, 3, 4, 6)),
    (access.Timestamp, (2024, 12, 31, 23, 59, 59.9999999), datetime.datetime(2025, 1, 1)),
]


@pytest.mark.parametrize("fn,args,expected", DATE_TIME_CASES)
def test_date_and_time_constructors(fn, args, expected):
    value = fn(*args)
    assert value == expected and type(value) is type(expected)


def test_time_zone_argument_is_passed_on():
    tz = datetime.timezone(datetime.timedelta(hours=2))
    assert access.Time(1, 2, 3, tz).tzinfo is tz
    assert access.Timestamp(2024, 1, 2, 3, 4, 5, tz).tzinfo is tz


@pytest.mark.parametrize("fn,args,error", [
    (access.Date, (2024, 2, 30), ValueError),
    (access.Time, (24, 0, 0), ValueError),
    (access.Time, (23, 59, 59.9999999), ValueError),
    (access.Date, ("2024", 1, 1), TypeError),
    (access.Time, (1,), TypeError),
    (access.Date, (), TypeError),
])
def test_date_and_time_constructor_errors(fn, args, error):
    with pytest.raises(error):
        fn(*args)


def run_in_zone(zone, code):
    env = dict(os.environ, TZ=zone)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def test_ticks_use_the_offset_in_force_at_that_instant():
    # 2024-07-01 12:00 UTC is summer time in Berlin (+2) and 2024-01-15 12:00
    # UTC winter time (+1), whatever today is.
    code = """
        import access, datetime
        for t in (1719835200, 1705320000, 1719835200.25):
            print(access.TimestampFromTicks(t) == datetime.datetime.fromtimestamp(t),
                  access.TimeFromTicks(t) == datetime.datetime.fromtimestamp(t).time(),
                  access.DateFromTicks(t) == datetime.date.fromtimestamp(t))
        print(access.TimestampFromTicks(1719835200), access.TimestampFromTicks(1705320000))
    """
    lines = run_in_zone("Europe/Berlin", code).splitlines()
    assert lines[:3] == ["True True True"] * 3
    assert lines[3] == "2024-07-01 14:00:00 2024-01-15 13:00:00"


@pytest.mark.parametrize("zone,expected", [("UTC", "1970-01-01"),
                                           ("Asia/Tokyo", "1970-01-01"),
                                           ("America/New_York", "1969-12-31")])
def test_date_from_ticks_zero(zone, expected):
    assert run_in_zone(zone, "import access; print(access.DateFromTicks(0))") == expected


def test_ticks_fraction_rounding_to_a_second_is_carried():
    code = "import access; print(access.TimestampFromTicks(0.9999996), access.TimeFromTicks(59.9999999))"
    assert run_in_zone("UTC", code) == "1970-01-01 00:00:01 00:01:00"


@pytest.mark.parametrize("ticks", [float("nan"), float("inf"), 1e300])
def test_ticks_out_of_range_is_programming_error(ticks):
    with pytest.raises(access.ProgrammingError):
        access.TimestampFromTicks(ticks)


# --- binary -----------------------------------------------------------------

@pytest.mark.parametrize("value,held", [
    (b"abc", b"abc"),
    ("abc", b"abc"),
    ("a\x00bc", b"a"),
    ("\u00e9\u20ac", "\u00e9\u20ac".encode()),
    (bytearray(b"\x00\x01"), b"\x00\x01"),
    (memoryview(b"xyz"), b"xyz"),
    (array.array("B", [1, 2, 3]), b"\x01\x02\x03"),
    (b"", b""),
])
def test_binary_holds_bytes(value, held):
    b = access.binary(value)
    assert b.value == held and type(b.value) is bytes
    assert bytes(b) == held
    assert access.Binary(value) == held
    assert access.binary(value=value).value == held


def test_binary_comparisons():
    b = access.binary(b"abc")
    assert b == "abc" and b == b"abc" and b == access.binary(b"abc")
    assert b != "abd" and b != b"ab" and not (b == access.binary(b"abcd"))
    assert (b == 1) is False and (b != 1) is True
    with pytest.raises(TypeError):
        b < b"abd"


def test_binary_repr_and_str():
    b = access.binary(b"ab")
    assert repr(b).startswith("<access.binary object at 0x") and repr(b).endswith("; value=b'ab'>")
    assert str(b) == "b'ab'"


def test_binary_value_assignment():
    b = access.binary(b"ab")
    b.value = "xy"
    assert b.value == b"xy"
    with pytest.raises(TypeError):
        b.value = 5
    assert b.value is None and str(b) == "b''" and bytes(b) == b""
    assert repr(b).endswith("; value=b''>") and b == b""
    # A binary given itself (or a view of its own bytes) keeps them.
    b = access.binary(b"keep")
    b.value = b
    assert b.value == b"keep"
    b.__init__(memoryview(b))
    assert b.value == b"keep"


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((), {}, access.ProgrammingError, "incorrect number of arguments"),
    ((b"a", b"b"), {}, access.ProgrammingError, "incorrect number of arguments"),
    ((5,), {}, TypeError, None),
    ((), {"other": b"a"}, TypeError, None),
])
def test_binary_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        access.binary(*args, **kwargs)
    if message:
        assert str(e.value) == message


def test_binary_buffer_is_read_only_and_outlives_the_object():
    b = access.binary(b"data")
    m = memoryview(b)
    assert m.readonly and m.tobytes() == b"data"
    b.value = b"other"
    del b
    assert m.tobytes() == b"data"


# --- dbtype families --------------------------------------------------------

# The Access names first; the codes Access has no name for carry their
# generic names.
FAMILIES = {
    "STRING": {5001: "short text", 5032: "long text", 5003: "widestring", 5005: "char",
               5006: "widechar", 5033: "widememo", 5037: "guid"},
    "BINARY": {5031: "ole object", 5028: "bytes", 5029: "varbytes", 5030: "extvarbytes"},
    "NUMBER": {5008: "byte", 5009: "integer", 5010: "long integer", 5013: "large number",
               5015: "single", 5016: "double", 5019: "decimal", 5018: "currency",
               5007: "tinyint", 5011: "word", 5012: "longword", 5014: "uint64",
               5017: "extended", 5020: "bcd", 5021: "number", 5027: "yes/no"},
    "DATETIME": {5024: "date/time", 5025: "date/time extended", 5022: "date", 5023: "time",
                 5026: "timestampoffset"},
    "ROWID": {},
    "SPECIFIC": {},
}


@pytest.mark.parametrize("name", FAMILIES)
def test_dbtype_family(name):
    family = getattr(access, name)
    assert family.name == name
    assert family.values == FAMILIES[name]
    assert list(family.values) == list(FAMILIES[name])  # in the family's order
    assert len(family) == len(FAMILIES[name])
    assert [family[i] for i in range(len(family))] == list(FAMILIES[name].items())
    assert str(family) == str(FAMILIES[name])
    with pytest.raises(IndexError, match="index out of range"):
        family[len(family)]


@pytest.mark.parametrize("family,value,member", [
    ("STRING", 5001, True),
    ("STRING", "short text", True),
    ("STRING", "Short Text", False),
    ("STRING", 5031, False),
    ("NUMBER", 5018, True),
    ("NUMBER", 5027, True),  # Yes/No is a number, as its values 0 and 1
    ("STRING", 5037, True),  # a GUID reads as its text
    ("NUMBER", 5040, False),  # a column of NULL only has no family
    ("DATETIME", "date/time", True),
    ("ROWID", 5001, False),
])
def test_dbtype_membership(family, value, member):
    assert (value in getattr(access, family)) is member


@pytest.mark.parametrize("value", [1.5, b"short text", None])
def test_dbtype_membership_refuses_other_kinds(value):
    with pytest.raises(access.NotSupportedError, match="incorrect argument type"):
        value in access.STRING


def test_dbtype_index_error():
    assert access.NUMBER[0] == (5008, "byte")
    with pytest.raises(IndexError):
        access.NUMBER[len(access.NUMBER)]
    with pytest.raises(IndexError):
        access.NUMBER[-len(access.NUMBER) - 1]


# --- special numbers and specific -------------------------------------------

def test_special_numbers():
    neg = -access.Infinity
    assert type(neg).__name__ == "-Infinity" and type(neg).__module__ == "access"
    assert -access.Infinity is neg
    assert access.NaN == access.NaN and not (access.NaN != access.NaN)
    assert access.NaN != 1 and not (access.NaN == float("nan"))
    assert not (access.NaN < 1) and not (access.NaN >= access.NaN)
    with pytest.raises(TypeError):
        -neg
    with pytest.raises(TypeError):
        access.Infinity + 1



# object, start of its doc string
CLASS_DOCS = [
    (lambda c: type(c), "The connection class encapsulates one open database"),
    (lambda c: type(c).close, "Closes the connection."),
    (lambda c: type(c).cursor, "Creates a new cursor of the connection."),
    (lambda c: type(c).commit, "Commits the current transaction."),
    (lambda c: type(c).rollback, "Rolls the current transaction back."),
    (lambda c: type(c).id, "The identity of the connection's core connection"),
    (lambda c: type(c).connectstring, "The read-only connection string"),
    (lambda c: type(c).cleartypecast, "Removes the type-cast rules of the connection."),
    (lambda c: type(c).OperationalError, "Exception raised for errors that are related to the "
                                         "database's operation"),
    (lambda c: type(access.connection_pool[0]), "The settings of one pool of connections"),
    (lambda c: type(access.connection_pool).enabled, "Whether connections are pooled"),
    (lambda c: access.binary, "An immutable object that holds binary data."),
]


@pytest.mark.parametrize("get,start", CLASS_DOCS)
def test_object_docs(samples, get, start):
    con = access.connect(Database=str(samples / "V2000" / "testV2000.mdb"), ReadOnly=True)
    try:
        assert get(con).__doc__.startswith(start)
    finally:
        con.close()


# --- what help() shows --------------------------------------------------------

SECTIONS = ["SYNTAX", "ARGUMENTS", "CONNECTION PARAMETERS", "REMARKS", "RETURN VALUE"]


def documented_objects(con):
    """Every object of the module that help() describes, by name."""
    cur = con.cursor()
    cur.execute("SELECT 1 AS a")
    objects = {"access": access}
    for name in ["connect", "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks",
                 "TimestampFromTicks", "Binary", "binary", "connection_pool"]:
        objects[name] = getattr(access, name)
    objects["dbtype"] = type(access.STRING)
    objects["description"] = type(cur.description[0])
    objects["connection_pool[0]"] = type(access.connection_pool[0])
    for owner, kind in ((type(con), "connection"), (type(cur), "cursor"),
                        (type(cur.description[0]), "description"),
                        (type(access.connection_pool), "connection_pool"),
                        (type(access.connection_pool[0]), "connection_pool[0]")):
        objects[kind] = owner
        for name, value in vars(owner).items():
            if not name.startswith("_") and getattr(value, "__doc__", None) is not None:
                objects[f"{kind}.{name}"] = value
    return objects


def test_every_documented_object_has_its_text(samples):
    con = access.connect(Database=str(samples / "V2000" / "testV2000.mdb"), ReadOnly=True)
    try:
        objects = documented_objects(con)
    finally:
        con.close()
    assert len(objects) > 60
    for name, obj in objects.items():
        doc = obj.__doc__ or ""
        assert doc.strip() and "not available yet" not in doc, name
        assert "\r" not in doc, name
        lines = doc.split("\n")
        # A summary first; then the sections that apply, in their order, each
        # line of a section indented by four blanks.
        assert lines[0].strip() and not lines[0].startswith(" "), name
        seen = [line for line in lines if line in SECTIONS]
        assert seen == sorted(seen, key=SECTIONS.index), name
        section = None
        for line in lines[1:]:
            if line in SECTIONS:
                section = line
            elif section and line:
                assert line.startswith("    "), (name, line)


def test_connect_text_lists_every_key_with_its_default(tmp_path, samples):
    doc = access.connect.__doc__
    key = None
    keys = doc.split("CONNECTION PARAMETERS\n")[1].split("\n\n")[0]
    entries = {}
    for line in keys.split("\n"):
        start = re.match(r"    `(\w+)`: (.*)", line)
        if start:
            key, text = start.groups()
            entries[key] = text
        elif key:
            entries[key] += " " + line.strip()
    listed = {}
    for key, text in entries.items():
        default = re.search(r"the default is `?(\w+)`?", text)
        if default:
            listed[key] = default.group(1)
    assert set(listed) == {"ReadOnly", "ExclusiveLock", "Charset", "CacheSize", "CacheLifetime",
                           "PartialIndex", "LockTimeout", "SoleProcess", "Autocommit", "TimeKind",
                           "PoolId", "DisablePooling"}
    assert "Database" in entries and len(entries) == 13
    # Each default as the text says it is a value the connection takes.
    db = str(samples / "V2000" / "testV2000.mdb")
    con = access.connect(f"Database={db};" + ";".join(f"{k}={v}" for k, v in listed.items()))
    assert con.cursor().execute("SELECT 1").fetchone() == (1,)
    con.close()
    with pytest.raises(access.OperationalError):
        access.connect(f"Database={db};NoSuchKey=1")


@pytest.mark.parametrize("get,words", [
    (lambda c: access.connect, ["Database", "ReadOnly", "Autocommit", "PoolId"]),
    (lambda c: c.cursor().execute, ["SYNTAX", "execute(operation, parameters)", "ARGUMENTS",
                                    "REMARKS", "RETURN VALUE", "KeyboardInterrupt"]),
    (lambda c: c.cursor().executemany, ["iterable", "ProgrammingError"]),
    (lambda c: c.cursor().fetchmany, ["size=10", "arraysize"]),
    (lambda c: type(c).autocommit, ["commit()"]),
    (lambda c: type(c.cursor()).lastrowid, ["auto number", "own statements"]),
])
def test_help_answers_a_users_questions(samples, get, words):
    con = access.connect(Database=str(samples / "V2000" / "testV2000.mdb"), ReadOnly=True)
    try:
        doc = get(con).__doc__
    finally:
        con.close()
    for word in words:
        assert word in doc
