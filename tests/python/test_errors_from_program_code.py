"""An exception that the program's own code raises while execute or
executemany reads the parameters (a row's __len__ or __getitem__, a
mapping's keys, a value's __index__) reaches the program as itself: the
same object, not an OperationalError made of its text. A refusal of the
module raised there (ending the transaction under the running statement)
keeps its class, ProgrammingError. A value whose __index__ refuses with
TypeError is a value of no bindable type, as before; KeyboardInterrupt and
SystemExit always pass. The same holds for a value's own methods (a time
zone's utcoffset, a Decimal, UUID or numbers.Real subclass). A datetime
subclass's fields are read by name: an error reading one, AttributeError
included, is the program's, and a field outside its range is refused, never
cut to fit. The statement stores nothing either way. Works on copies of
testV2000.mdb (Table3: a long key, b text of 50; Table1: A text, G date)."""
import datetime
import decimal
import gc
import numbers
import uuid

import pytest

try:
    import numpy
except ImportError:
    numpy = None

import access
from conftest import mdb_export

INSERT = "INSERT INTO Table3(a, b) VALUES(:a, :b)"


@pytest.fixture
def con(db):
    c = access.connect(Database=db)
    c.cursor().execute("DELETE FROM Table3")
    yield c
    c.close()


class Raiser:
    """What the program's code does at the chosen place: raise its own
    error, or call a method of the connection that the module refuses
    while the statement runs (and let the refusal go)."""

    def __init__(self, con, how):
        self.con, self.how, self.raised = con, how, None

    def __call__(self):
        try:
            if self.how == "own":
                raise KeyError("the program's own")
            if self.how == "commit":
                self.con.commit()
            elif self.how == "rollback":
                self.con.rollback()
            elif self.how == "autocommit":
                self.con.autocommit = not self.con.autocommit
            elif self.how == "interrupt":
                raise KeyboardInterrupt()
        except BaseException as e:
            self.raised = e
            raise


class SequenceRow:
    """A row that is a sequence but neither a tuple nor a list."""

    def __init__(self, place, fail):
        self.place, self.fail = place, fail

    def __len__(self):
        if self.place == "len":
            self.fail()
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        if self.place == "getitem" and i == 1:
            self.fail()
        return (7, "seven")[i]


class MappingRow:
    """A row that is a mapping but not a dict."""

    def __init__(self, place, fail):
        self.place, self.fail = place, fail

    def keys(self):
        if self.place == "keys":
            self.fail()
        return ["a", "b"]

    def __getitem__(self, key):
        if self.place == "getitem":
            self.fail()
        return {"a": 7, "b": "seven"}[key]

    def __len__(self):
        if self.place == "len":
            self.fail()
        return 2


class Stamp(datetime.datetime):
    """A datetime whose fields the binding reads by name."""

    @property
    def year(self):
        self.fail()
        return super().year


class Exact(decimal.Decimal):
    """A decimal of more digits than a float holds: bound from its text."""

    def __format__(self, spec):
        self.fail()
        return super().__format__(spec)


class Number:
    """A value that is a number through __index__."""

    def __init__(self, fail):
        self.fail = fail

    def __index__(self):
        self.fail()
        return 7


ROWS = [("sequence", "len"), ("sequence", "getitem"), ("mapping", "keys"),
        ("mapping", "getitem"), ("iterator", "next"), ("value", "index"),
        ("value", "attribute"), ("value", "format")]
HOWS = [("own", KeyError), ("commit", access.ProgrammingError),
        ("rollback", access.ProgrammingError), ("autocommit", access.ProgrammingError),
        ("interrupt", KeyboardInterrupt)]


def values(fail):
    """The values of a row: a sequence whose iterator fails after the first."""
    yield 7
    fail()
    yield "seven"


def make_row(shape, place, fail):
    if shape == "sequence":
        return SequenceRow(place, fail)
    if shape == "mapping":
        return MappingRow(place, fail)
    if shape == "iterator":
        return values(fail)
    if place == "attribute":
        value = Stamp(2024, 1, 2)
    elif place == "format":
        value = Exact("1.12345678901234567890123")
    else:
        value = Number(fail)
    value.fail = fail
    return {"a": 7, "b": value}


def rows(shape, place, fail):
    """The rows of an executemany: the failing row second (an iterator of
    rows fails after the first)."""
    yield {"a": 6, "b": "six"}
    if shape == "iterator":
        fail()
    yield make_row(shape, place, fail)


@pytest.mark.parametrize("op", ["execute", "executemany"])
@pytest.mark.parametrize("how,error", HOWS, ids=[h[0] for h in HOWS])
@pytest.mark.parametrize("shape,place", ROWS, ids=["-".join(r) for r in ROWS])
@pytest.mark.parametrize("autocommit", [True, False])
def test_an_error_of_the_programs_code_reaches_it_as_itself(db, con, op, how, error, shape,
                                                            place, autocommit):
    con.autocommit = autocommit
    cur = con.cursor()
    fail = Raiser(con, how)
    with pytest.raises(error) as e:
        if op == "execute":
            cur.execute(INSERT, make_row(shape, place, fail))
        else:
            cur.executemany(INSERT, rows(shape, place, fail))
    assert e.value is fail.raised
    if error is access.ProgrammingError:
        assert "while an operation of the connection runs" in str(e.value)
    # Nothing was stored, and the cursor and connection go on.
    assert cur.execute("SELECT count(*) FROM Table3").fetchone() == (0,)
    cur.execute(INSERT, {"a": 1, "b": "one"})
    con.commit()
    assert mdb_export(db, "Table3") == [["1", "one"]]


@pytest.mark.parametrize("raised,error", [
    (KeyError("k"), KeyError),
    (ValueError("v"), ValueError),
    (OverflowError("o"), OverflowError),
    (KeyboardInterrupt(), KeyboardInterrupt),
    (SystemExit(3), SystemExit),
    # An object that says it is no integer after all is a value of no
    # bindable type, as one without __index__ is.
    (TypeError("t"), access.OperationalError),
])
def test_an_error_of_index_passes_unless_it_says_no_integer(con, raised, error):
    def fail():
        raise raised

    cur = con.cursor()
    with pytest.raises(error) as e:
        cur.execute(INSERT, (Number(fail), "x"))
    if error is access.OperationalError:
        assert str(e.value) == "unsupported value type `Number` of parameter `a`"
    else:
        assert e.value is raised
    assert cur.execute("SELECT count(*) FROM Table3").fetchone() == (0,)


@pytest.fixture
def pooling():
    p = access.connection_pool
    saved = p.enabled
    p.enabled = True
    yield p
    p.enabled = saved


def test_refusals_hold_on_a_pooled_connection(pooling, db):
    first = access.connect(Database=db, PoolId=71)
    core = first.id
    first.close()
    con = access.connect(Database=db, PoolId=71)
    assert con.pooled is True and con.id == core
    try:
        con.autocommit = False
        cur = con.cursor()
        cur.execute("DELETE FROM Table3")
        cur.execute(INSERT, {"a": 1, "b": "one"})
        for how, error in HOWS:
            fail = Raiser(con, how)
            with pytest.raises(error) as e:
                cur.execute(INSERT, SequenceRow("len", fail))
            assert e.value is fail.raised
        # The refused calls ended nothing: the transaction still holds its
        # earlier work, and only that.
        assert con.autocommit is False
        con.commit()
    finally:
        con.close()
    assert mdb_export(db, "Table3") == [["1", "one"]]
    # The connection goes back to its pool whole and works for the next.
    again = access.connect(Database=db, PoolId=71)
    try:
        assert again.pooled is True and again.id == core
        cur = again.cursor()
        cur.execute(INSERT, {"a": 2, "b": "two"})
        assert cur.execute("SELECT a, b FROM Table3 ORDER BY a").fetchall() == [(1, "one"),
                                                                              (2, "two")]
    finally:
        again.close()



class Iterable:
    """Rows whose __iter__ is the program's code."""

    def __init__(self, raised):
        self.raised = raised

    def __iter__(self):
        if self.raised:
            raise self.raised
        return 5  # not an iterator: Python refuses it with TypeError


class NotIterable:
    """A class that says it has no __iter__."""

    __iter__ = None


class HookedLookup(type):
    """A metaclass whose attribute lookup refuses __iter__: the rows'
    iterator is made as iter() makes it, without running that lookup."""

    def __getattribute__(cls, name):
        if name == "__iter__":
            raise LookupError("the metaclass's lookup ran")
        return super().__getattribute__(name)


class HookedIterable(Iterable, metaclass=HookedLookup):
    pass


class HookedNotIterable(NotIterable, metaclass=HookedLookup):
    pass


@pytest.mark.parametrize("rows,error", [
    (Iterable(KeyError("no rows")), KeyError),
    # A TypeError the program's __iter__ raises itself is its own too.
    (Iterable(TypeError("its own")), TypeError),
    (Iterable(KeyboardInterrupt()), KeyboardInterrupt),
    (Iterable(None), access.ProgrammingError),
    (NotIterable(), access.ProgrammingError),
    # A metaclass that hooks attribute lookup is not asked.
    (HookedIterable(KeyError("no rows")), KeyError),
    (HookedIterable(None), access.ProgrammingError),
    (HookedNotIterable(), access.ProgrammingError),
    (5, access.ProgrammingError),
    ("ab", access.ProgrammingError),
])
def test_rows_that_give_no_iterator(con, rows, error):
    with pytest.raises(error) as e:
        con.cursor().executemany(INSERT, rows)
    if error is access.ProgrammingError:
        assert str(e.value) == ("executemany takes an iterable of parameter rows, not `%s`"
                                % type(rows).__name__)
    else:
        assert e.value is rows.raised


class Zone(datetime.tzinfo):
    """A time zone whose offset is the program's code."""

    def __init__(self, fail):
        self.fail = fail

    def utcoffset(self, when):
        self.fail()
        return datetime.timedelta(0)

    def dst(self, when):
        return None


class FiniteDecimal(decimal.Decimal):
    def is_finite(self):
        self.fail()


class EqualDecimal(decimal.Decimal):
    __hash__ = decimal.Decimal.__hash__

    def __eq__(self, other):
        self.fail()


class TextDecimal(decimal.Decimal):
    """A decimal past what a BCD number holds: bound from its str()."""

    def __str__(self):
        self.fail()


class Guid(uuid.UUID):
    __slots__ = ("fail",)

    def __str__(self):
        self.fail()


class Real:
    def __init__(self, fail):
        self.fail = fail

    def __float__(self):
        self.fail()


numbers.Real.register(Real)


class NumpyStamp:
    """A value that numpy's datetime64 class claims (through its __class__),
    whose astype, or the item of what astype gives, is the program's code."""

    def __init__(self, fail, at):
        self.fail, self.at = fail, at

    @property
    def __class__(self):
        return numpy.datetime64

    def astype(self, unit):
        if self.at == "astype":
            self.fail()
        return self

    def item(self):
        self.fail()


class KeysDict(dict):
    """A dict whose copy asks the program's keys()."""

    def __iter__(self):
        return iter(dict.keys(self))

    def keys(self):
        self.fail()


class AwareStamp(datetime.datetime):
    """An aware datetime: its local-time copy has its class, and so this year."""

    @property
    def year(self):
        self.fail()


def program_value(kind, fail):
    if kind == "utcoffset":
        return {"a": 7, "b": datetime.datetime(2024, 1, 2, tzinfo=Zone(fail))}
    if kind == "aware field":
        # The local-time copy is of the value's class, without its attributes.
        stamp = type("AwareStamp", (AwareStamp,), {"fail": staticmethod(fail)})
        return {"a": 7, "b": stamp(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)}
    if kind == "is_finite":
        value = FiniteDecimal("1.5")
    elif kind == "__eq__":
        value = EqualDecimal("1.5")
    elif kind == "__str__ of a decimal":
        value = TextDecimal("1E+400")
    elif kind == "__str__ of a uuid":
        value = Guid(int=5)
    elif kind in ("astype of a numpy datetime64", "item of a numpy datetime64"):
        if numpy is None:
            pytest.skip("numpy is not installed")
        return {"a": 7, "b": NumpyStamp(fail, kind.split()[0])}
    elif kind == "dict keys":
        value = KeysDict(a=7, b="seven")
        value.fail = fail
        return value
    else:
        return {"a": 7, "b": Real(fail)}
    object.__setattr__(value, "fail", fail)
    return {"a": 7, "b": value}


PROGRAM_VALUES = ["utcoffset", "aware field", "is_finite", "__eq__", "__str__ of a decimal",
                  "__str__ of a uuid", "__float__", "dict keys", "astype of a numpy datetime64",
                  "item of a numpy datetime64"]


@pytest.mark.parametrize("raised", [KeyError("own"), KeyboardInterrupt(), SystemExit(3)],
                         ids=["own", "interrupt", "exit"])
@pytest.mark.parametrize("kind", PROGRAM_VALUES)
def test_an_error_of_a_values_own_methods_reaches_the_program(con, kind, raised):
    def fail():
        raise raised

    cur = con.cursor()
    with pytest.raises(type(raised)) as e:
        cur.execute(INSERT, program_value(kind, fail))
    assert e.value is raised
    assert cur.execute("SELECT count(*) FROM Table3").fetchone() == (0,)


def test_a_failing_aware_datetime_leaves_no_object_behind(con):
    def fail():
        raise KeyError("year")

    def alive():
        gc.collect()
        return sum(1 for o in gc.get_objects() if isinstance(o, AwareStamp))

    cur = con.cursor()
    row = program_value("aware field", fail)
    before = alive()
    for _ in range(20):
        with pytest.raises(KeyError):
            cur.execute(INSERT, row)
    assert alive() == before


def stamp_class(field, getter):
    return type("Stamp", (datetime.datetime,), {field: property(getter)})


def missing(self):
    return self.cached  # no such attribute


@pytest.mark.parametrize("field", ["second", "year", "microsecond", "tzinfo"])
def test_a_datetime_field_that_fails_with_attribute_error_reaches_the_program(db, field):
    # A datetime has every one of these fields: an AttributeError reading one
    # is the program's fault, not a field to take as 0 (or as no time zone).
    con = access.connect(Database=db)
    try:
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        value = stamp_class(field, missing)(2024, 5, 6, 7, 8, 9)
        with pytest.raises(AttributeError, match="cached"):
            cur.execute("INSERT INTO Table1(A, G) VALUES('x', ?)", (value,))
        assert cur.execute("SELECT count(*) FROM Table1").fetchone() == (0,)
    finally:
        con.close()


@pytest.mark.parametrize("field,value", [
    ("hour", 2**32 + 7),
    ("hour", 2**16 + 7),
    ("second", 2**32 + 9),
    ("microsecond", 2**32 + 5),
    ("day", 2**32 + 6),
    ("year", 2**32 + 2024),
    ("month", 2**64 + 5),
    ("minute", -1),
    ("second", 9.5),
    ("second", "9"),
])
def test_a_datetime_field_out_of_range_is_refused(db, field, value):
    con = access.connect(Database=db)
    try:
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        stamp = stamp_class(field, lambda self: value)(2024, 5, 6, 7, 8, 9)
        with pytest.raises(access.OperationalError, match="Invalid SQL date/time values"):
            cur.execute("INSERT INTO Table1(A, G) VALUES('x', ?)", (stamp,))
        assert cur.execute("SELECT count(*) FROM Table1").fetchone() == (0,)
    finally:
        con.close()


@pytest.mark.parametrize("value,stored", [
    # A date or time subclass has only its own fields: it is read by them.
    (type("Day", (datetime.date,), {})(2024, 5, 6), datetime.datetime(2024, 5, 6)),
    (type("Stamp", (datetime.datetime,), {})(2024, 5, 6, 7, 8, 9),
     datetime.datetime(2024, 5, 6, 7, 8, 9)),
])
def test_subclasses_of_date_and_datetime_bind_by_their_fields(db, value, stored):
    con = access.connect(Database=db)
    try:
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        cur.execute("INSERT INTO Table1(A, G) VALUES('x', ?)", (value,))
        assert cur.execute("SELECT G FROM Table1").fetchone() == (stored,)
    finally:
        con.close()


class Classless:
    """A value whose __class__, asked by every isinstance check, is the program's code."""

    def __init__(self, raised):
        self.raised = raised

    @property
    def __class__(self):
        raise self.raised


@pytest.mark.parametrize("raised,error", [
    (RecursionError("deep"), RecursionError),
    (KeyboardInterrupt(), KeyboardInterrupt),
    # Any other error of the probe says only that the value is none of the
    # classes asked about.
    (KeyError("k"), access.OperationalError),
])
def test_an_error_while_the_value_is_probed(con, raised, error):
    with pytest.raises(error) as e:
        con.cursor().execute(INSERT, {"a": 7, "b": Classless(raised)})
    if error is access.OperationalError:
        assert str(e.value) == "unsupported value type `Classless` of parameter `b`"
    else:
        assert e.value is raised
