"""Every table of every sample Access file reads as mdbtools reads it.

jetdump (the engine's command-line test tool) and mdbtools' mdb-tables and
mdb-export run on each sample file; both CSV outputs are parsed with a
quote-aware reader and compared cell by cell, numbers numerically. Where
mdbtools is known to be wrong, the expected value comes from the table
MDBTOOLS_WRONG below, which states the value stored in the file and why
mdbtools does not show it.

jetdump is found at $ACCESS_JETDUMP, else $ACCESS_BUILD_DIR/tests/tools/jetdump,
else build/tests/tools/jetdump.
"""
import csv
import datetime
import io
import math
import re

import pytest
from decimal import ROUND_HALF_EVEN, Decimal

from conftest import require_jetdump, run_tool, sample_files, samples_dir

DATE_FORMAT = "%Y-%m-%d %H:%M:%S"


@pytest.fixture(scope="module")
def tools():
    return require_jetdump("mdb-tables", "mdb-export")


def run(args):
    return run_tool(args, timeout=600)


def parse_csv(text):
    return list(csv.reader(io.StringIO(text, newline="")))


# Cells where mdbtools is wrong. (file relative to the samples folder, table)
# -> {column: (expected, why)}, where expected is a function of the row (a
# dict of mdbtools' values by column name, and the 1-based row number) that
# gives the value the file stores, as jetdump prints it; numbers are compared
# numerically.

def _calc_monthly(row):
    return (Decimal(row["Salary"]) / 12).quantize(Decimal("0.0001"), ROUND_HALF_EVEN)


def _ext_date(text, fraction_digits):
    """A date as Access writes it in text ("6/14/2021 1:45:00.1234567 PM")
    in jetdump's form, with fraction_digits digits of the second (0: the
    value rounded to the second, as a Date/Time value holds it)."""
    if not text:
        return ""
    date, _, rest = text.partition(" ")
    month, day, year = (int(x) for x in date.split("/"))
    hour = minute = second = 0
    frac = "0"
    if rest:
        clock, _, ampm = rest.partition(" ")
        h, m, sec = clock.split(":")
        sec, _, frac = sec.partition(".")
        hour, minute, second = int(h) % 12 + (12 if ampm == "PM" else 0), int(m), int(sec)
    stamp = datetime.datetime(year, month, day, hour, minute, second)
    if fraction_digits == 0:
        if int((frac + "0")[0]) >= 5:
            stamp += datetime.timedelta(seconds=1)
        return stamp.strftime(DATE_FORMAT).rjust(19, "0")
    out = f"{stamp.year:04d}" + stamp.strftime("-%m-%d %H:%M:%S")
    digits = (frac + "0" * 7)[:fraction_digits]
    return out + ("." + digits if int(digits) else "")


def _OLD_DATES_TABLE6(row, n):
    return {7: "1899-09-27 10:19:15", 12: "1899-12-29 02:24:00", 17: "1899-12-07 00:00:00",
            18: "1805-06-12 00:00:00", 22: "1668-07-20 00:00:00"}.get(n, row["data"])


MDBTOOLS_WRONG = {
    # Calculated columns store their result wrapped in a 20-byte header (a
    # calculated Yes/No as a 1-byte payload, a calculated Decimal as a
    # 16-byte payload); mdbtools decodes the wrapper as the value. Expected:
    # the column's stored expression (its "Expression" property) evaluated
    # on the row's other columns with Python's decimal and float arithmetic.
    ("V2010/calcFieldTestV2010.accdb", "Table1"): {
        "LastFirst": (lambda r, n: f"{r['LastName']}, {r['FirstName']}",
                      '[LastName] & ", " & [FirstName]'),
        "LastFirstLen": (lambda r, n: str(len(f"{r['LastName']}, {r['FirstName']}")),
                         "Len([LastFirst])"),
        "MonthlySalary": (lambda r, n: str(_calc_monthly(r)), "[Salary]/12 as currency"),
        "IsRich": (lambda r, n: "1" if Decimal(r["Salary"]) > 100000 else "0",
                   "[Salary]>100000, a calculated Yes/No"),
        "AllNames": (lambda r, n: f"{r['LastName']}, {r['FirstName']}=" * 1
                     + f"{r['LastName']}, {r['FirstName']}",
                     '[LastName] & ", " & [FirstName] & "=" & [LastFirst]'),
        # Access divides in double precision and keeps 15 significant digits.
        "WeeklySalary": (lambda r, n: format(float(r["Salary"]) / 52, ".15g"),
                         "[Salary]/52 as a calculated Decimal"),
        "SalaryTest": (lambda r, n: r["Salary"], "[Salary]"),
        "BoolTest": (lambda r, n: "1", "True"),
        "DecimalTest": (lambda r, n: r["Popularity"], "[Popularity] as a calculated Decimal"),
        "FloatTest": (lambda r, n: repr(float(Decimal(r["Salary"]) * Decimal("0.13")
                                              / Decimal(r["Popularity"]))),
                      "[Salary]*0.13/[DecimalTest] as Single"),
        "BigNumTest": (lambda r, n: str(Decimal(r["Salary"]) * _calc_monthly(r)
                                        / Decimal(r["Popularity"]) * Decimal("34.12342134")),
                       "([Salary]*[MonthlySalary]/[DecimalTest])*34.12342134"),
    },
    # Date/Time Extended columns (type 20) are not decoded by mdbtools, and it
    # prints dates before 1900 as 1900-01-00. Expected: the date the same row
    # holds as text in DateExtStr (to 100 ns for the extended type, whole
    # seconds for the Date/Time columns).
    ("V2019/extDateTestV2019.accdb", "Table1"): {
        "DateExt": (lambda r, n: _ext_date(r["DateExtStr"], 7), "Date/Time Extended, to 100 ns"),
        "DateNormal": (lambda r, n: _ext_date(r["DateExtStr"], 0), "dates before 1900"),
        "DateNormalCalc": (lambda r, n: _ext_date(r["DateExtStr"], 0),
                           "calculated [DateNormal]"),
    },
    # Dates before 1900 (negative day numbers; the fraction is the time of
    # that day): mdbtools prints them as 1900-01-00. Expected: the dates the
    # file stores.
    ("V2007/oldDatesV2007.accdb", "Table1"): {
        "DateField": (lambda r, n: ["1582-10-15 00:00:00", "1582-10-14 00:00:00",
                                    "1492-01-10 00:00:00", "1392-01-10 00:00:00"][n - 1],
                      "dates before 1900"),
    },
    ("V1997/testIndexCodesV1997.mdb", "Table6"): {"data": (_OLD_DATES_TABLE6, "dates before 1900")},
    ("V1997/testIndexCodesV1997.mdb", "Table6_desc"): {"data": (_OLD_DATES_TABLE6, "dates before 1900")},
    # Characters outside the Basic Multilingual Plane (UTF-16 surrogate
    # pairs): mdbtools prints "??". Each row's key is the code point.
    ("V2010/testEmoticonsV2010.accdb", "data"): {
        "data": (lambda r, n: "a" + chr(int(r["key"])) + "a", "emoji"),
    },
    # Column types mdbtools does not know (0x46, 0x47): it prints nothing;
    # the file stores these bytes (the first is compressed Unicode text).
    ("V2007/unsupportedFieldsTestV2007.accdb", "Test"): {
        "UnknownVar": (lambda r, n: ["FFFE736F6D6564617461", "FFFE6F746865722064617461", ""][n - 1],
                       "unknown variable-length type"),
        "UnknownFix": (lambda r, n: ["37000000", "F3FFFFFF", "02000000"][n - 1],
                       "unknown fixed-length type"),
    },
}


def num(s):
    try:
        v = float(s)
    except ValueError:
        return None
    return v if math.isfinite(v) else None


def hex_text(s):
    """The text whose bytes are the hexadecimal s (mdb-export -b hex prints
    GUIDs that way), or None."""
    if not s or len(s) % 2:
        return None
    try:
        return bytes.fromhex(s).decode("ascii")
    except ValueError:
        return None


DATE_RE = re.compile(r"^-?\d{4,}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?$")


def date_key(s):
    """A date text without trailing zeros of its fraction of a second."""
    return s.rstrip("0").rstrip(".") if "." in s else s


def c1_for_question_marks(mine, theirs):
    """mdbtools prints "?" for the bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D of
    Jet3 text in code page 1252, which have no letter there; the engine maps
    them as Windows does, to the control characters U+0081 ... U+009D."""
    if len(mine) != len(theirs):
        return False
    return all(a == b or (b == "?" and ord(a) in (0x81, 0x8D, 0x8F, 0x90, 0x9D))
               for a, b in zip(mine, theirs))


def same_cell(mine, theirs):
    if mine == theirs:
        return True
    if DATE_RE.match(mine) and DATE_RE.match(theirs):
        return date_key(mine) == date_key(theirs)
    if c1_for_question_marks(mine, theirs):
        return True
    # mdb-export -b hex prints a GUID as the hexadecimal of its text, and
    # that text lacks the hyphen before the last group of 12 digits.
    text = hex_text(theirs)
    if mine.startswith("{") and text is not None and text.replace("-", "") == mine.replace("-", ""):
        return True
    a, b = num(mine), num(theirs)
    if a is None or b is None:
        return False
    if a == b:
        return True
    # mdb-export prints Single values through a double with 6 or 7
    # significant digits; allow the error of that rounding.
    return abs(a - b) <= 1e-6 * max(abs(a), abs(b))


# Files whose overflow rows (rows that Access moved to another page when they
# grew) mdbtools lists where their data lies, after the rows of the later
# pages; the engine lists every row at its own place in the table. The rows
# of these files are compared in a common order.
MDBTOOLS_ROW_ORDER = {
    "V2000/overflowTestV2000.mdb",
    "V2003/overflowTestV2003.mdb",
    "V2019/extDateTestV2019.accdb",
}


def compare_table(jetdump, path, rel, table, command=None, expected=None):
    """command: the argument list that prints the table (jetdump's own
    export when not given); expected(column, value): the value that road
    prints for a value as jetdump's export prints it (unchanged when not
    given)."""
    mine = parse_csv(run(command or [jetdump, path, table]))
    theirs = parse_csv(run(["mdb-export", "-T", DATE_FORMAT, "-b", "hex", path, table]))
    assert mine and theirs, f"{rel} {table}: no header"
    header = mine[0]
    # jetdump prints the columns in the table's display order (the order of
    # the column descriptors), mdbtools in column-number order: compare by name.
    assert sorted(header) == sorted(theirs[0]), f"{rel} {table}: header"
    where = [theirs[0].index(col) for col in header]
    theirs = [[row[i] for i in where] for row in theirs]
    assert len(mine) == len(theirs), f"{rel} {table}: {len(mine) - 1} rows, mdbtools {len(theirs) - 1}"
    if rel in MDBTOOLS_ROW_ORDER:
        mine = [mine[0]] + sorted(mine[1:])
        theirs = [theirs[0]] + sorted(theirs[1:])
    overrides = MDBTOOLS_WRONG.get((rel, table), {})
    problems = []
    for r in range(1, len(mine)):
        row = dict(zip(header, theirs[r]))
        for c, col in enumerate(header):
            got = mine[r][c]
            want = theirs[r][c]
            if col in overrides:
                want = overrides[col][0](row, r)
            if expected:
                want = expected(col, want)
            if not same_cell(got, want):
                problems.append(f"row {r} {col}: {got!r} != {want!r}")
    assert not problems, f"{rel} {table}:\n" + "\n".join(problems[:20])


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: str(p.relative_to(samples_dir())))
def test_tables_match_mdbtools(tools, path):
    rel = str(path.relative_to(samples_dir()))
    listed = run([tools, path]).split("\n")
    expected = run(["mdb-tables", "-1", path]).split("\n")
    names = [n for n in listed if n]
    assert sorted(names) == sorted(n for n in expected if n)
    for table in names:
        compare_table(tools, path, rel, table)


# A time late in a day is shown on its own day, with the milliseconds the
# column holds, as the module reads it back; whole seconds stay as they were.
@pytest.mark.parametrize("value, shown", [
    (datetime.datetime.max, "9999-12-31 23:59:59.999"),
    (datetime.datetime(2020, 1, 1, 23, 59, 59, 600000), "2020-01-01 23:59:59.600"),
    (datetime.datetime(2020, 1, 1, 10, 0, 0, 600000), "2020-01-01 10:00:00.600"),
    (datetime.datetime(1899, 12, 29, 23, 59, 59, 999000), "1899-12-29 23:59:59.999"),
    (datetime.datetime(1993, 6, 15, 10), "1993-06-15 10:00:00"),
])
def test_a_date_is_shown_on_its_own_day(tmp_path, value, shown):
    import shutil
    import access
    jetdump = require_jetdump()
    path = tmp_path / "t.mdb"
    shutil.copy(samples_dir() / "V2000" / "testV2000.mdb", path)
    con = access.connect(Database=str(path))
    con.cursor().execute("INSERT INTO Table1(A, G) VALUES('shown', ?)", (value,))
    con.commit()
    # The column holds milliseconds (datetime.max is kept as .999).
    held = value.replace(microsecond=value.microsecond // 1000 * 1000)
    assert con.cursor().execute("SELECT G FROM Table1 WHERE A = 'shown'").fetchone()[0] == held
    con.close()
    rows = [r for r in parse_csv(run([str(jetdump), str(path), "Table1"])) if r and r[0] == "shown"]
    assert rows[0][6] == shown
    out = run([str(jetdump), "--sql", str(path), "SELECT G FROM Table1 WHERE A = 'shown'"])
    assert shown in out


# jetdump --load takes back the dates it prints, and the ISO 8601 form with
# a 'T'; a time it cannot read is refused, never stored as midnight.
@pytest.mark.parametrize("text, stored", [
    ("2020-01-01 10:30:00.500", datetime.datetime(2020, 1, 1, 10, 30, 0, 500000)),
    ("2020-01-01T10:30:00", datetime.datetime(2020, 1, 1, 10, 30)),
    ("2020-01-01T10:30:00.5", datetime.datetime(2020, 1, 1, 10, 30, 0, 500000)),
    ("2020-01-01", datetime.datetime(2020, 1, 1)),
    ("2020-01-01T10:30:00Z", None),
    ("2020-01-01 10:30", None),
    ("2020-01-01 10:30:00.1234", None),
    ("2020-01-01x", None),
])
def test_jetdump_loads_the_dates_it_prints(tmp_path, text, stored):
    import shutil
    import subprocess
    import access
    jetdump = require_jetdump()
    path = tmp_path / "t.mdb"
    shutil.copy(samples_dir() / "V2000" / "testV2000.mdb", path)
    csv_path = tmp_path / "rows.csv"
    csv_path.write_text(f'A,G\n"loaded","{text}"\n')
    done = subprocess.run([str(jetdump), "--load", str(path), "Table1", str(csv_path)],
                          capture_output=True, text=True, timeout=60)
    con = access.connect(Database=str(path))
    got = con.cursor().execute("SELECT G FROM Table1 WHERE A = 'loaded'").fetchall()
    con.close()
    if stored is None:
        assert done.returncode != 0 and "is not a date" in done.stderr
        assert got == []
    else:
        assert done.returncode == 0, done.stderr
        assert got == [(stored,)]


def with_header_code_page(source, target, code_page):
    """A copy of source whose header names code_page. The header is stored
    masked; the sample's own code page (1252) gives the mask's bytes."""
    data = bytearray(source.read_bytes())
    stored = int.from_bytes(data[60:62], "little") ^ 1252 ^ code_page
    data[60:62] = stored.to_bytes(2, "little")
    target.write_bytes(bytes(data))
    return target


# A Jet3 file stores text in bytes of a code page. A header that names a
# code page of two- or four-byte units (UTF-16, UTF-32) is read as one that
# names a code page the system lacks, not as UTF-16 text.
@pytest.mark.parametrize("code_page", [1200, 1201, 12000])
@pytest.mark.parametrize("rel", ["V1997/testV1997.mdb", "V1997/test2V1997.mdb"])
def test_jet3_text_of_a_wide_header_code_page_reads_as_an_unknown_one(tools, tmp_path, rel,
                                                                       code_page):
    original = samples_dir() / rel
    wide = with_header_code_page(original, tmp_path / "wide.mdb", code_page)
    unknown = with_header_code_page(original, tmp_path / "unknown.mdb", 228)
    tables = [n for n in run([tools, original]).split("\n") if n]
    assert tables
    ascii_cells = 0
    for table in tables:
        mine = parse_csv(run([tools, wide, table]))
        assert mine == parse_csv(run([tools, unknown, table])), table
        own = parse_csv(run([tools, original, table]))
        assert len(mine) == len(own), table
        for got, want in zip(mine, own):
            for a, b in zip(got, want):
                if b.isascii():
                    assert a == b, table
                    ascii_cells += 1
    assert ascii_cells > 0


# The header's code page is an unsigned 16-bit number: a page from 32768 up
# (UTF-8 65001, GB18030 54936, ISO-2022-JP 50220, UTF-7 65000) is the page it
# names, and one without an encoding reads as an unknown page does. Text of
# bytes that are no UTF-8 text under the UTF-8 page reads one byte per
# character too: the module never fails to read such a row.
@pytest.mark.parametrize("code_page,one_byte_per_character", [
    (65001, True), (40000, True), (65535, True),
    (54936, False), (50220, False), (65000, False)])
def test_jet3_header_code_pages_from_32768_read(tools, tmp_path, code_page,
                                                one_byte_per_character):
    import access
    original = samples_dir() / "V1997/testIndexCodesV1997.mdb"
    high = with_header_code_page(original, tmp_path / "high.mdb", code_page)
    unknown = with_header_code_page(original, tmp_path / "unknown.mdb", 228)
    assert f"CodePage: {code_page}\n" in run([tools, "--info", high])
    for table in ("Table11", "Table14"):
        mine = parse_csv(run([tools, high, table]))
        theirs = parse_csv(run(["mdb-export", high, table]))
        assert len(mine) == len(theirs) > 1, table
        # Letters, digits and blanks are the same bytes in every one of
        # these pages (UTF-7 and ISO-2022-JP give other ASCII a meaning).
        plain = 0
        for got, want in zip(mine, theirs):
            for a, b in zip(got, want):
                if re.fullmatch(r"[A-Za-z0-9 ]+", b):
                    assert a == b, table
                    plain += 1
        assert plain > 40, table
        if one_byte_per_character:
            assert mine == parse_csv(run([tools, unknown, table])), table
    con = access.connect(Database=str(high), ReadOnly=True)
    try:
        rows = con.cursor().execute("SELECT id, data FROM Table11 ORDER BY id").fetchall()
    finally:
        con.close()
    con = access.connect(Database=str(unknown), ReadOnly=True)
    try:
        as_unknown = con.cursor().execute("SELECT id, data FROM Table11 ORDER BY id").fetchall()
    finally:
        con.close()
    assert len(rows) == len(as_unknown) > 40
    if one_byte_per_character:
        assert rows == as_unknown
    else:
        mine = dict(rows)
        assert {i: t for i, t in as_unknown if re.fullmatch(r"[A-Za-z0-9 ]+", t)}.items() <= \
            mine.items()


# Under the UTF-8 page, text written is stored as UTF-8 and reads back
# whole, as mdbtools reads it too.
def test_jet3_utf8_header_code_page_keeps_utf8_text(tools, tmp_path):
    import access
    path = with_header_code_page(samples_dir() / "V1997/testV1997.mdb", tmp_path / "u.mdb", 65001)
    text = "caf\u00e9 \u20ac \u4e2d"
    con = access.connect(Database=str(path))
    try:
        con.cursor().execute("INSERT INTO Table2(column1, column2) VALUES('r', :t)", {"t": text})
        con.commit()
        got = con.cursor().execute("SELECT column2 FROM Table2 WHERE column1 = 'r'").fetchall()
    finally:
        con.close()
    assert got == [(text,)]
    theirs = parse_csv(run(["mdb-export", path, "Table2"]))
    column2 = theirs[0].index("column2")
    assert [r[column2] for r in theirs[1:] if r[0] == "r"] == [text]
    mine = parse_csv(run([tools, path, "Table2"]))
    assert [r[mine[0].index("column2")] for r in mine[1:] if r[0] == "r"] == [text]


def _utf8_header_copy_with_text(tmp_path, name, row_id, text):
    """A copy of testIndexCodesV1997 with a row of Table11 written under the
    file's own page (1252, one byte per character), whose header then names
    UTF-8: the row's text holds bytes that are no UTF-8 text."""
    import access
    plain = tmp_path / ("plain-" + name)
    plain.write_bytes((samples_dir() / "V1997/testIndexCodesV1997.mdb").read_bytes())
    con = access.connect(Database=str(plain))
    try:
        con.cursor().execute("INSERT INTO Table11 (id, data) VALUES (?, ?)", (row_id, text))
        con.commit()
    finally:
        con.close()
    return with_header_code_page(plain, tmp_path / name, 65001)


# A column an UPDATE does not set keeps the bytes it stores, also when the
# row is written anew (its key changes) and its text holds bytes that are no
# UTF-8 under a header naming UTF-8: they read one byte per character and
# must not come back as the UTF-8 of those characters.
@pytest.mark.parametrize("text", ["a\u00a0a", "\u00e9" * 50, "caf\u00e9 \u00e4"],
                         ids=["nbsp", "50 e-acute", "cafe"])
@pytest.mark.parametrize("assignment", ["id = id + 1000", "id = id + 1000, data = data"])
def test_jet3_utf8_header_update_keeps_text_it_does_not_set(tools, tmp_path, text, assignment):
    import access
    stored = text.encode("cp1252")
    path = _utf8_header_copy_with_text(tmp_path, "u.mdb", 900, text)
    before = path.read_bytes().count(stored)
    assert before >= 1
    theirs_before = [r for r in parse_csv(run(["mdb-export", path, "Table11"]))[1:] if r[0] == "900"]
    con = access.connect(Database=str(path))
    try:
        cur = con.cursor()
        assert cur.execute("SELECT data FROM Table11 WHERE id = 900").fetchall() == [(text,)]
        cur.execute(f"UPDATE Table11 SET {assignment} WHERE id = 900")
        con.commit()
        assert cur.execute("SELECT data FROM Table11 WHERE id = 1900").fetchall() == [(text,)]
    finally:
        con.close()
    data = path.read_bytes()
    assert data.count(stored) >= before
    assert data.count(text.encode("utf-8")) == 0
    theirs = [r for r in parse_csv(run(["mdb-export", path, "Table11"]))[1:] if r[0] == "1900"]
    assert [r[1:] for r in theirs] == [r[1:] for r in theirs_before]


# A Jet3 text column's size counts bytes: under a code page of more than one
# byte per character (UTF-8) a value fits when its bytes do, not its
# characters.
@pytest.mark.parametrize("text,fits", [
    pytest.param("\u00e9" * 25, True, id="25 e-acute"),   # 50 bytes in a column of 50
    pytest.param("a" * 50, True, id="50 ascii"),
    pytest.param("\u00e9" * 26, False, id="26 e-acute"),  # 52 bytes
    pytest.param("\u00e9" * 50, False, id="50 e-acute"),  # 50 characters, 100 bytes
    pytest.param("\u4e2d" * 17, False, id="17 cjk"),  # 51 bytes
])
def test_jet3_utf8_header_text_size_counts_bytes(tmp_path, text, fits):
    import access
    path = with_header_code_page(samples_dir() / "V1997/testIndexCodesV1997.mdb",
                                 tmp_path / "u.mdb", 65001)
    before = path.read_bytes().count(text.encode("utf-8"))
    con = access.connect(Database=str(path))
    try:
        cur = con.cursor()
        if fits:
            cur.execute("INSERT INTO Table11 (id, data) VALUES (900, ?)", (text,))
            con.commit()
            assert cur.execute("SELECT data FROM Table11 WHERE id = 900").fetchall() == [(text,)]
        else:
            with pytest.raises(access.Error, match="Text is wrong length. Max 50, min 0, got"):
                cur.execute("INSERT INTO Table11 (id, data) VALUES (900, ?)", (text,))
            # An update to such a value is refused as well.
            with pytest.raises(access.Error, match="Text is wrong length"):
                cur.execute("UPDATE Table11 SET data = ? WHERE id = 1", (text,))
            con.commit()
            assert cur.execute("SELECT count(*) FROM Table11 WHERE id = 900").fetchall() == [(0,)]
    finally:
        con.close()
    assert path.read_bytes().count(text.encode("utf-8")) == before + (1 if fits else 0)
