"""Which DB API class a failing Access function raises. A value the function
cannot take (an argument outside what it accepts, a date past the calendar,
given or made) is a fault of the data: DataError, whichever function meets
it and however the value reaches it, as a date column refuses a date past
the calendar. A call the statement words wrongly (a function no entry
knows, an argument of a kind no entry takes, an interval name no function
knows, a function that is not supported) stays an OperationalError, and so
does a text that names no date, as a date column's refusal of one is. The
messages are the library's own."""
import datetime as dt
import re

import pytest

import access

LAST = "is not a date and time of 0001-01-01 .. 9999-12-31"

VALUE_FAULTS = [
    # A date moved past either end of the calendar, by every interval.
    ("DateAdd('d', 1, '9999-12-31')", f'DateAdd.*{LAST}'),
    ("DateAdd('s', 1, '9999-12-31 23:59:59')", f'DateAdd.*{LAST}'),
    ("DateAdd('yyyy', 1, '9999-06-01')", f'DateAdd.*{LAST}'),
    ("DateAdd('m', 1, '9999-12-15')", f'DateAdd.*{LAST}'),
    ("DateAdd('ww', 1, '9999-12-30')", f'DateAdd.*{LAST}'),
    ("DateAdd('h', -1, '0001-01-01')", f'DateAdd.*{LAST}'),
    ("DateAdd('d', -1, '0001-01-01')", f'DateAdd.*{LAST}'),
    ("DateAdd('d', 9223372036854775807, '2000-01-01')", f'DateAdd.*{LAST}'),
    # A date's text with a fraction of a second keeps it, and is refused the same.
    ("DateAdd('d', 1, '9999-12-31 10:00:00.1234567')", f'DateAdd.*{LAST}'),
    # A number or text that names no day of the calendar, given to a date function.
    ("Year(1e300)", "Invalid date and time value"),
    ("DateDiff('d', -1e300, 1)", "Invalid date and time value"),
    # A day count whose time rounds to the millisecond past the calendar's
    # last one, as a date column refuses it: one fault, whichever function
    # or interval meets it.
    *[(f"{call}2958465.999999999{end}", "Invalid date and time value") for call, end in [
        ("DateAdd('d', 0, ", ")"), ("DateAdd('ww', 0, ", ")"), ("DateAdd('h', 0, ", ")"),
        ("DateAdd('m', 0, ", ")"), ("Year(", ")"), ("Month(", ")"), ("Day(", ")"),
        ("Second(", ")"), ("DateDiff('d', 0, ", ")"), ("DatePart('s', ", ")")]],
    # Counts, positions and codes outside what the function takes.
    ("Asc('')", 'Invalid arguments for function "Asc"'),
    ("AscW('')", 'Invalid arguments for function "AscW"'),
    ("Chr(300)", 'Invalid arguments for function "CHR"'),
    ("ChrW(-1)", 'Invalid arguments for function "CHRW"'),
    ("ChrW(55357)", 'Invalid arguments for function "CHRW"'),
    ("Mid('abc', 0)", 'Invalid arguments for function "MID"'),
    ("Mid('abc', 1, -1)", 'Invalid arguments for function "MID"'),
    ("Right$('abc', -1)", r'Invalid arguments for function "RIGHT\$"'),
    ("InStr(0, 'abc', 'b')", 'Invalid arguments for function "INSTR"'),
    ("Space(-1)", 'Invalid arguments for function "SPACE"'),
    ("Space(2000000000)", 'Invalid arguments for function "SPACE"'),
    # A result no whole number of 64 bits holds.
    ("Int(1e20)", "Variant overflow"),
    ("Fix(-1e20)", "Variant overflow"),
    ("Round(1e20)", "Variant overflow"),
    ("Hex(1e20)", "Variant overflow"),
    # A cut inside a surrogate pair.
    ("Mid('a\U0001F600', 3)", 'Invalid arguments for function "MID"'),
]

STATEMENT_FAULTS = [
    ("Abs('x')", 'Argument 1 of function "ABS" is not a number'),
    ("DateAdd('q', 1, '2024-01-01')", 'Unknown interval "q" for function "DateAdd"'),
    ("Format('1', 'x')", 'The "Format" function is not supported yet'),
    ("DateSerial(2024, 2, 30)", "is not a valid date specification"),
    # A year outside 1 .. 9999 is an impossible date specification too, a
    # conversion error of the run time, not a value past the calendar.
    ("DateSerial(10000, 1, 1)", "10000-1-1 is not a valid date specification"),
    ("DateSerial(0, 1, 1)", "0-1-1 is not a valid date specification"),
    # The message names the numbers as the call gave them, also those no
    # date or time part holds (never a part cut or wrapped to 16 bits).
    *[(call, "^" + re.escape(text)) for call, text in [
        ("DateSerial(-5, 1, 1)", "-5-1-1 is not a valid date specification"),
        ("DateSerial(2024, -1, 1)", "2024--1-1 is not a valid date specification"),
        ("DateSerial(70000, 1, 1)", "70000-1-1 is not a valid date specification"),
        ("DateSerial(2024, 1, 65568)", "2024-1-65568 is not a valid date specification"),
        ("DateSerial(-9223372036854775808, 1, 1)",
         "-9223372036854775808-1-1 is not a valid date specification"),
        ("TimeSerial(-1, 0, 0)", "-1:0:0.0 is not a valid time specification"),
        ("TimeSerial(70000, 0, 0)", "70000:0:0.0 is not a valid time specification"),
        ("TimeSerial(1, 65596, 0)", "1:65596:0.0 is not a valid time specification"),
        ("TimeSerial(25, 0, 0)", "25:0:0.0 is not a valid time specification"),
    ]],
    ("DateValue('x')", "'x' is not a valid date and time"),
    # SQL hands a number past 64-bit integers over as a floating one, of
    # another kind than a whole number.
    ("Mid('abc', 9223372036854775808)", 'Argument 2 of function "MID" is not a whole number'),
]


@pytest.mark.parametrize("expr", ["Year('x')", "DateAdd('d', 1, 'x')", "DateDiff('d', 'x', 1)"])
def test_a_text_naming_no_date_gives_null_in_a_date_function(cur, expr):
    assert cur.execute(f"SELECT {expr}").fetchone() == (None,)


@pytest.mark.parametrize("expr, message", VALUE_FAULTS, ids=[e for e, _ in VALUE_FAULTS])
def test_a_value_a_function_cannot_take_is_a_data_error(cur, expr, message):
    with pytest.raises(access.DataError, match=message):
        cur.execute(f"SELECT {expr}").fetchall()
    # The same value bound as a parameter is the same fault.
    with pytest.raises(access.DataError, match=message):
        cur.execute("SELECT coalesce(?, 1), " + expr, (None,)).fetchall()


@pytest.mark.parametrize("expr, message", STATEMENT_FAULTS, ids=[e for e, _ in STATEMENT_FAULTS])
def test_a_call_worded_wrongly_stays_an_operational_error(cur, expr, message):
    with pytest.raises(access.OperationalError, match=message) as e:
        cur.execute(f"SELECT {expr}").fetchall()
    assert not isinstance(e.value, access.DataError)


@pytest.mark.parametrize("expr, want", [
    ("DateAdd('d', 0, '9999-12-31 23:59:59')", "9999-12-31 23:59:59"),
    ("DateAdd('s', -1, '0001-01-01 00:00:01')", "0001-01-01"),
    ("DateAdd('yyyy', -1, '0002-02-28')", "0001-02-28"),
    ("DateAdd('d', 3652058, '0001-01-01')", "9999-12-31"),
    # The calendar's last millisecond, and a time that rounds to it.
    ("DateAdd('d', 0, 2958465.99999999)", "9999-12-31 23:59:59"),
    ("DateAdd('d', 0, 2958465.999999994)", "9999-12-31 23:59:59"),
    ("Year(2958465.999999994)", "9999"),
    ("Second(2958465.99999999)", "59"),
    ("DateDiff('d', 0, 2958465.99999999)", "2958465"),
    ("Mid('abc', 4)", ""),
    ("Chr(255)", "\xff"),
])
def test_the_last_values_a_function_takes_still_give_a_result(cur, expr, want):
    got = cur.execute(f"SELECT {expr}").fetchone()[0]
    # A date reads back as the engine's text of it.
    assert str(got).startswith(want) and (want or got == ""), got


def test_a_date_moved_past_the_calendar_writes_nothing(cur):
    cur.execute("INSERT INTO Table1(A, G) VALUES('p', ?)", (dt.datetime(9999, 12, 31, 12),))
    cur.connection.commit()
    for sql in ["UPDATE Table1 SET G = DateAdd('h', 12, G)",
                "INSERT INTO Table1(A, G) SELECT 'q', DateAdd('d', 1, G) FROM Table1"]:
        with pytest.raises(access.DataError, match=f"DateAdd.*{LAST}"):
            cur.execute(sql)
    assert cur.execute("SELECT A, G FROM Table1").fetchall() == [
        ("p", dt.datetime(9999, 12, 31, 12))]


# A function's refusal quotes the text it was given with every control
# character escaped as a Python literal spells it: an escape sequence, a C1
# control or a line separator acts on no terminal, and a NUL does not end the
# message. A byte that is no UTF-8 shows as the escape that names it.
ARGUMENT_TEXTS = [
    ("\x1b[31mred", "\\x1b[31mred"),
    ("x\u009b31m", "x\\x9b31m"),
    ("a\u2028b", "a\\u2028b"),
    ("a\x00tail", "a\\x00tail"),
    ("plain\\", "plain\\"),
]
# An interval text holding the double quote it is put between has it escaped.
QUOTED_INTERVAL_TEXTS = [('a"b', 'a\\"b'), ('"', '\\"')]
ARGUMENT_CALLS = [
    ("DateAdd(?, 1, Now())", 'Unknown interval "{}" for function "DateAdd"'),
    ("DateDiff(?, Now(), Now())", 'Unknown interval "{}" for function "DateDiff"'),
    ("DatePart(?, Now())", 'Unknown interval "{}" for function "DatePart"'),
    ("DateValue(?)", "'{}' is not a valid date and time"),
    ("TimeValue(?)", "'{}' is not a valid date and time"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_CALLS, ids=[c for c, _ in ARGUMENT_CALLS])
def test_a_refused_argument_is_quoted_with_its_controls_escaped(cur, call, message):
    for text, shown in ARGUMENT_TEXTS:
        with pytest.raises(access.OperationalError) as e:
            cur.execute(f"SELECT {call}", (text,)).fetchall()
        assert str(e.value) == message.format(shown), ascii(text)
    with pytest.raises(access.OperationalError) as e:
        cur.execute("SELECT " + call.replace("?", "CAST(? AS TEXT)", 1), (b"\x9b31m",)).fetchall()
    assert "\x9b" not in str(e.value) and "31m" in str(e.value)


@pytest.mark.parametrize("call, message", ARGUMENT_CALLS[:3], ids=[c for c, _ in ARGUMENT_CALLS[:3]])
def test_an_interval_holding_a_double_quote_is_quoted_escaped(cur, call, message):
    for text, shown in QUOTED_INTERVAL_TEXTS:
        with pytest.raises(access.OperationalError) as e:
            cur.execute(f"SELECT {call}", (text,)).fetchall()
        assert str(e.value) == message.format(shown), ascii(text)
