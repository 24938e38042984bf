"""Conditions through the module give the engine's own answer, whatever the plan.

Copies of sample files with indexes of every kind (ascending and descending,
on Text, Byte, Integer, Long, Single, Double, Currency, Date and GUID columns,
a two-column index, and the same types without an index) receive adversarial
rows through the module: texts that differ in case, accents, ss and sharp s,
ae and the ligature, leading and trailing blanks, full-width letters,
ignorable characters, long texts that differ only at the end, numbers at the
edges of their types and between two values of a Single or Currency. Each
table is then copied, value by value as the engine holds it, into Python's
sqlite3 under the same declared types (text columns COLLATE NOCASE, as the
module declares them), and seeded random conditions (=, <>, <, <=, >, >=,
BETWEEN, IN, IS [NOT] NULL, LIKE with ASCII and non-ASCII prefixes, COLLATE
BINARY, NOCASE and RTRIM, constants of the wrong type or past the type's
range, one to three conditions with AND and OR), ORDER BY with LIMIT, min and
max run through the module under each PartialIndex mode and through sqlite3.
The answers must be equal as multisets (and, where ORDER BY fixes it, in
order). LIKE patterns drawn from the stored texts (letters in either case,
wildcards, ESCAPE, U+0000, PRAGMA case_sensitive_like) and L = ? ORDER BY T
on two-column indexes (texts equal but for case, numbers whose keys end in
a null byte, NULL), and = and IN on indexed texts that hold a U+0000 or
share their first 40 characters, are compared the same way.

SQLCOND_SEED and SQLCOND_COUNT (queries per table and mode) override the
fixed random start and the size.
"""
import os
import pathlib
import random
import re
import shutil
import string
import struct
import uuid

import sqlite3

import pytest

import access
from conftest import mdb_export, sample_copy

SEED = int(os.environ.get("SQLCOND_SEED", "20261213"))
COUNT = int(os.environ.get("SQLCOND_COUNT", "100"))
MODES = ["apFirstFound", "apSmallest", "apNotUsed"]

TEXTS = [
    "Strasse", "Straße", "strasse ", "STRASSE", " Strasse", "Strasse  ", "STRAßE",
    "Berlin", "Berlin ", "BERLIN", "berlin", " Berlin", "Ｂｅｒｌｉｎ", "Ber\u00adlin", "Ber-lin",
    "München", "MÜNCHEN", "Munchen", "munchen", "Muenchen",
    "Æsir", "AEsir", "aesir", "æsir", "Ætna",
    "élan", "Élan", "elan", "ELAN", "e\u0301lan",
    "M", "m", "Ma", "ma", "MA", "Mz", "N", "Zebra", "zebra", "abc", "ABC", "abd", "ab",
    "", " ", "  ", "-", "'", "a'b",
    "k" * 60 + "x", "k" * 60 + "y", "K" * 60 + "X", "k" * 60 + "x ",
    "q" * 99 + "1", "q" * 99 + "2", "Q" * 99 + "1",
    "1", "10", "9", "2.5", "Ǆemal", "ǆemal", "İstanbul", "istanbul", "ﬁle", "file",
    None,
]

NUMBERS = {
    "Byte": [0, 1, 2, 127, 128, 254, 255, None],
    "Integer": [0, 1, -1, 2, 14, -32768, 32767, 100, -100, None],
    "Long": [0, 1, -1, 2, 14, 1000, -2147483648, 2147483647, 65536, None],
    "Single": [0.0, 1.1, -1.1, 1.5, 14.0, 3.4e38, -3.4e38, 1e-30, 2.5, 0.1, None],
    "Double": [0.0, 1.1, -1.1, 1.5, 14.0, 1e300, -1e300, 2.5, 0.1, 1e-300, 14.00001, None],
    "Currency": [0, 1.1, -1.1, 14, 14.0001, 922337203685477.0, -922337203685477.0, 2.5,
                 922337203685476.9, 922337203685476.5,
                 0.0001, None],
}
CONSTANTS = {
    "number": [0, 1, -1, 2, 14, 1.1, 1.5, 2.5, 0.1, 14.00001, 14.0001, 127, 128, 255, 256,
               32767, 32768, -32768, -32769, 2147483647, 2147483648, -2147483649,
               9223372036854775807, -9223372036854775808, 1e300, -1e300, 3.4e38, 3.5e38,
               1e-30, 0.5, -0.5, 922337203685477, 922337203685476.9, -922337203685476.95,
               "'abc'", "'5'", "'14'", "'1.1'", "''", "X''", "X'00'", "NULL", "' 14 '", "'+2'",
               "'1e3'", "'0x10'", "'inf'", "'-14.0'", "'2.5'", "'14.00001'", "'1.1e0'",
               "'9223372036854775808'", "'127.'", "'.5'", "'3.4e38'", "'1e999'"],
    "text": ["'Strasse'", "'STRASSE'", "'strasse '", "'Straße'", "'Berlin'", "'berlin '",
             "'BERLIN'", "' Berlin'", "'München'", "'MÜNCHEN'", "'munchen'", "'AEsir'",
             "'Æsir'", "'élan'", "'ELAN'", "'M'", "'m'", "'Ma'", "'N'", "'abc'", "'ab'",
             "''", "' '", "'Ｂｅｒｌｉｎ'", "'Berlin'", "'" + "k" * 60 + "x'",
             "'" + "K" * 60 + "X'", "'" + "q" * 99 + "1'", "'" + "q" * 99 + "3'", "'1'",
             "'10'", "1", "10", "2.5", "NULL", "X''", "X'41'", "'ǆemal'", "'file'"],
    "date": ["'1999-12-31'", "'2000-01-01 00:00:00'", "'2004-05-06 07:08:09'", "'2020'",
             "'abc'", "0", "38000", "NULL", "'1899-12-30 00:00:00'"],
    "binary": ["X''", "X'00'", "X'61'", "X'6162'", "X'41'", "X'616263'", "'a'", "'ab'", "NULL",
               "1"],
    "guid": ["'{6B29FC40-CA47-1067-B31D-00DD010662DA}'",
             "'{6b29fc40-ca47-1067-b31d-00dd010662da}'", "'6B29FC40-CA47-1067-B31D-00DD010662DA'",
             "'abc'", "X'00'", "NULL", "1"],
}
BINARIES = [b"", b"\x00", b"a", b"ab", b"abc", b"A", b"\xff" * 20, None]
DATES = ["1999-12-31 00:00:00", "2000-01-01 00:00:00", "2004-05-06 07:08:09",
         "1899-12-30 00:00:00", "2038-01-19 03:14:07", None]
FIXED_GUID = "{6B29FC40-CA47-1067-B31D-00DD010662DA}"
LIKES = ["'str%'", "'STR%'", "'Stra%'", "'stra_e'", "'ber%'", "'BER%'", "'mü%'", "'MÜ%'",
         "'é%'", "'É%'", "'æ%'", "'%n'", "'k%x'", "'%'", "'_'", "''", "' %'"]

# (sample file, table, unique key column, {column: kind})
JET3 = "V1997/testIndexCodesV1997.mdb"
TABLES = [
    (JET3, "Table1", "name", {"data": "text"}),
    (JET3, "Table1_desc", "name", {"data": "text"}),
    (JET3, "Table3", "name", {"data": "Integer"}),
    (JET3, "Table3_desc", "name", {"data": "Integer"}),
    (JET3, "Table4", "name", {"data": "Double"}),
    (JET3, "Table4_desc", "name", {"data": "Double"}),
    (JET3, "Table5", "name", {"data": "Single"}),
    (JET3, "Table5_desc", "name", {"data": "Single"}),
    (JET3, "Table6", "name", {"data": "date"}),
    (JET3, "Table8", "name", {"data": "Currency"}),
    (JET3, "Table8_desc", "name", {"data": "Currency"}),
    (JET3, "Table9", "name", {"data": "Byte"}),
    (JET3, "Table9_desc", "name", {"data": "Byte"}),
    (JET3, "Table12", "name", {"data1": "text", "data2": "Long"}),
    (JET3, "Table12_desc_asc", "name", {"data1": "text", "data2": "Long"}),
    (JET3, "Table13", "name", {"data": "guid"}),
    ("V2000/testV2000.mdb", "Table1", "A",
     {"B": "text", "C": "Byte", "D": "Integer", "E": "Long", "F": "Double", "G": "date",
      "H": "Currency"}),
    ("V2010/testV2010.accdb", "Table1", "A",
     {"B": "text", "C": "Byte", "D": "Integer", "E": "Long", "F": "Double", "G": "date",
      "H": "Currency"}),
    ("V2010/binIdxTestV2010.accdb", "Test", "ID", {"BinAsc": "binary", "BinDsc": "binary"}),
]


def values_for(kind, rng):
    if kind == "text":
        return rng.choice(TEXTS)
    if kind == "date":
        return rng.choice(DATES)
    if kind == "binary":
        return rng.choice(BINARIES)
    if kind == "guid":
        return rng.choice([FIXED_GUID, "{%s}" % str(uuid.UUID(int=rng.getrandbits(128))).upper()])
    return rng.choice(NUMBERS[kind])


def cp1252(text):
    try:
        text.encode("cp1252")
        return True
    except UnicodeEncodeError:
        return False


def fill(path, table, columns, name_col, rng):
    """Adds adversarial rows through the module and commits. A Jet3 file
    holds text in code page 1252, so it gets the texts that it can hold."""
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cols = list(columns)
    texts = [t for t in TEXTS if t is None or "V1997" not in str(path) or cp1252(t)]
    for i in range(len(texts) + 12):
        row = {}
        for c in cols:
            kind = columns[c]
            if kind == "text":
                row[c] = texts[i] if i < len(texts) else rng.choice(texts)
            elif kind == "guid":
                # The GUID column numbers its own rows.
                continue
            else:
                row[c] = values_for(kind, rng)
        row[name_col] = 1000 + i if name_col == "ID" else "x%03d" % i
        names = ", ".join(row)
        marks = ", ".join("?" for _ in row)
        try:
            cur.execute(f"INSERT INTO {table}({names}) VALUES({marks})", tuple(row.values()))
        except access.Error:
            # A value the table's rules refuse (a zero-length text where
            # none is allowed, a number past the column's type): the row
            # is left out.
            pass
    con.commit()
    con.close()


DATE_TEXT = re.compile(r"(?:(\d{4})-(\d{1,2})-(\d{1,2}))?(?:(?<=\d)[ T]|^)?"
                       r"(?:(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?$")


def date_instant(text):
    """The instant a text writes, as (yyyymmdd, milliseconds of the day):
    a date, a time (on 1899-12-30) or both; None for any other text."""
    m = DATE_TEXT.match(text)
    if not m or (m.group(1) is None and m.group(4) is None):
        return None
    y, mo, d, h, mi, sec, frac = m.groups()
    if y is None:
        y, mo, d = 1899, 12, 30
    y, mo, d = int(y), int(mo), int(d)
    h, mi, sec = int(h or 0), int(mi or 0), int(sec or 0)
    if not (1 <= mo <= 12 and 1 <= d <= 31 and h <= 23 and mi <= 59 and sec <= 59):
        return None
    ticks = int((frac or "0")[:7].ljust(7, "0"))
    ms = min(((h * 60 + mi) * 60 + sec) * 1000 + (ticks + 5000) // 10000, 86399999)
    return (y * 100 + mo) * 100 + d, ms


def compare_date_texts(a, b):
    """Date/Time values compare as the instants their texts write; a text
    that writes none compares as text."""
    x, y = date_instant(a), date_instant(b)
    if x is None or y is None:
        x, y = a.encode(), b.encode()
    return (x > y) - (x < y)


GUID_TEXT = re.compile(r"[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}")


def guid_collation(a, b):
    """NOCASE (ASCII letters folded) with a GUID text without braces taken
    as the braced one."""
    a, b = ("{" + x + "}" if GUID_TEXT.fullmatch(x) else x for x in (a, b))
    a, b = (x.translate(FOLD) for x in (a, b))
    return (a > b) - (a < b)


FOLD = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)


def copy_table(con, table, db=None):
    """The table in a new sqlite3 database (or in db), each value as the
    engine holds it, under the module's declared types."""
    cur = con.cursor()
    cur.execute(f"PRAGMA table_info({table})")
    info = cur.fetchall()
    names = [r[1] for r in info]
    decls = []
    for r in info:
        t = r[2] or ""
        # Text and GUID columns fold the ASCII letters; a GUID column also
        # takes a GUID written without braces as the braced one.
        text = any(k in t.upper() for k in ("CHAR", "TEXT", "MEMO", "CLOB"))
        guid = "GUID" in t.upper()
        date = not text and not guid and "DATE" in t.upper()
        decls.append(f'"{r[1]}" {t}' + (" COLLATE NOCASE" if text else "")
                     + (" COLLATE GUID" if guid else "")
                     + (" COLLATE DATETIME3" if date else ""))
    # A text value is taken as an expression, which has no declared type:
    # a date column's text then stays text.
    sel = ", ".join(f'typeof("{n}"), "{n}", CASE WHEN typeof("{n}") = \'text\' THEN "{n}" || \'\' END'
                    for n in names)
    cur.execute(f"SELECT {sel} FROM {table}")
    rows = []
    for r in cur.fetchall():
        row = []
        for i in range(len(names)):
            ty, v, t = r[3 * i], r[3 * i + 1], r[3 * i + 2]
            row.append({"integer": lambda: int(v), "real": lambda: float(v), "text": lambda: t,
                        "blob": lambda: bytes(v), "null": lambda: None}[ty]())
        rows.append(row)
    db = db or sqlite3.connect(":memory:")
    db.create_collation("DATETIME3", compare_date_texts)
    db.create_collation("GUID", guid_collation)
    db.execute(f"CREATE TABLE {table}({', '.join(decls)})")
    db.executemany(f"INSERT INTO {table} VALUES({', '.join('?' for _ in names)})", rows)
    return db, names


# A Currency column takes a number of more than four decimals as the amount
# it would store for it (14.00001 is 14), which the copy in sqlite3 cannot
# answer: test_currency_compare.py checks those.
FINER_THAN_CURRENCY = {14.00001, "'14.00001'", 1e-30}


def condition(rng, col, kind, collate=True):
    klass = kind if kind in ("text", "date", "guid", "binary") else "number"
    consts = CONSTANTS[klass]
    if kind == "Currency":
        consts = [x for x in consts if x not in FINER_THAN_CURRENCY]
    c = f'"{col}"'
    k = lambda: str(rng.choice(consts))
    coll = ""
    if collate and klass == "text" and rng.random() < 0.35:
        coll = " COLLATE " + rng.choice(["BINARY", "NOCASE", "RTRIM"])
    shape = rng.randrange(9)
    if shape == 0:
        return f"{c} {rng.choice(['=', '<>', '<', '<=', '>', '>='])} {k()}{coll}"
    if shape == 1:
        return f"{c}{coll} {rng.choice(['=', '==', '!='])} {k()}"
    if shape == 2:
        return f"{c}{coll} BETWEEN {k()} AND {k()}"
    if shape == 3:
        return f"{c}{coll} IN ({', '.join(k() for _ in range(rng.randrange(1, 4)))})"
    if shape == 4:
        return f"{c} IS {rng.choice(['NULL', 'NOT NULL'])}"
    if shape == 5 and klass == "text":
        return f"{c} {rng.choice(['LIKE', 'NOT LIKE'])} {rng.choice(LIKES)}"
    if shape == 6:
        return f"{k()} {rng.choice(['=', '<', '>='])} {c}{coll}"
    if shape == 7:
        lo, hi = rng.choice(['>', '>=']), rng.choice(['<', '<='])
        return f"{c} {lo} {k()}{coll} AND {c} {hi} {k()}{coll}"
    return f"{c} {rng.choice(['=', '>', '<='])} {k()}{coll}"


def queries(rng, table, columns, name_col, count):
    cols = list(columns)
    for _ in range(count):
        n = rng.choice([1, 1, 2, 2, 3])
        parts = []
        glue = rng.choice([" AND ", " AND ", " OR "])
        for _ in range(n):
            col = rng.choice(cols + [name_col])
            # SQLite 3.40 turns "x = a OR x = b" into one IN term under a
            # single collation even where the terms have different COLLATE
            # clauses (over a table of its own with an index too), so OR
            # is drawn without them.
            kind = columns.get(col, "Long" if col == "ID" else "text")
            parts.append(condition(rng, col, kind, glue == " AND "))
        where = glue.join(f"({p})" for p in parts)
        yield f'SELECT "{name_col}" FROM {table} WHERE {where}', False
        if rng.random() < 0.2:
            col = rng.choice(cols)
            d = rng.choice(["", " DESC"])
            # quote() gives the engine's own value as text, whatever the
            # type the module would make of it.
            # Texts equal under NOCASE are ties, which come in the plan's
            # order: the engine's value breaks them. Numbers sort alone,
            # so that the module can walk an index for the order.
            tie = "" if columns[col] in NUMBERS else f', quote("{col}")'
            yield (f'SELECT quote("{col}") FROM {table} WHERE {parts[0]} ORDER BY "{col}"{d}{tie} '
                   f'LIMIT {rng.randrange(1, 30)}'), True
        if rng.random() < 0.1:
            col = rng.choice(cols)
            yield (f'SELECT quote(min("{col}")), quote(max("{col}")), count("{col}") '
                   f'FROM {table}'), True


def normal_value(v):
    if isinstance(v, str) and v[:1] in "-0123456789":
        # A number quoted: the copy's NUMERIC columns (MONEY, BYTE) hold a
        # whole REAL as an INTEGER, which quote() writes without ".0".
        try:
            v = float(v)
        except ValueError:
            pass
    if isinstance(v, float):
        return round(v, 9)
    return v


def normal(rows):
    return [tuple(normal_value(v) for v in r) for r in rows]


@pytest.fixture(scope="module")
def filled(samples, tmp_path_factory):
    folder = tmp_path_factory.mktemp("conditions")
    rng = random.Random(SEED)
    files = {}
    plan = []
    for rel, table, name_col, columns in TABLES:
        if rel not in files:
            files[rel] = sample_copy(samples, rel, folder)
        fill(files[rel], table, columns, name_col, rng)
        plan.append((files[rel], table, columns, name_col))
    return plan


def test_conditions_answer_as_the_engine(filled):
    rng = random.Random(SEED + 1)
    total = differences = 0
    shown = []
    for path, table, columns, name_col in filled:
        cons = {m: access.connect(f"Database={path};PartialIndex={m};ReadOnly=True") for m in MODES}
        ref, _ = copy_table(cons[MODES[0]], table)
        for sql, ordered in queries(rng, table, columns, name_col, COUNT):
            try:
                want = ref.execute(sql).fetchall()
            except sqlite3.Error as e:
                want = ("error", type(e).__name__)
            for mode, con in cons.items():
                total += 1
                try:
                    got = con.cursor().execute(sql).fetchall()
                    got = [tuple(r) for r in got]
                except access.Error as e:
                    got = ("error", str(e))
                if isinstance(want, tuple) or isinstance(got, tuple):
                    same = isinstance(want, tuple) and isinstance(got, tuple)
                elif ordered:
                    same = normal(got) == normal(want)
                else:
                    same = sorted(normal(got), key=repr) == sorted(normal(want), key=repr)
                if not same:
                    differences += 1
                    if len(shown) < 12:
                        shown.append(f"{path.name} {mode}: {sql}\n  module {got!r:.300}\n  "
                                     f"sqlite3 {want!r:.300}")
        for con in cons.values():
            con.close()
    print(f"\nconditions: {total} queries, {differences} differences (seed {SEED})")
    assert differences == 0, "\n".join(shown)


# The shortest forms of faults the random corpus found: an index judging a
# condition by Access's rules (sort keys that fold case, accents, ss and
# trailing blanks; a Single or Currency compared in its own type), "<>"
# letting NULLs through beside an indexed condition, a COLLATE clause
# ignored, Binary "=" that never matched, and constants of the wrong type
# or past the type's range raising instead of answering.
CASES = [
    ("Table1", "data = 'Strasse'"), ("Table1", "data = 'MÜNCHEN'"),
    ("Table1", "data = 'Berlin '"), ("Table1", "data > 'M'"),
    ("Table1", "data = 'BERLIN' COLLATE BINARY"), ("Table1", "data = 'Berlin' COLLATE RTRIM"),
    ("Table1_desc", "data = 'strasse'"), ("Table1_desc", "data >= 'M' AND data < 'N'"),
    ("Table5", "data > 1.1"), ("Table5_desc", "data = 1.1"), ("Table4", "data < 2.5"),
    ("Table3", "data < 2147483648"), ("Table3", "data = 'abc'"), ("Table3", "data < 'abc'"),
    ("Table3", "data > 1e300"), ("Table3_desc", "data = 2.5"), ("Table9", "data >= -1"),
    ("Table9_desc", "data <= 256"), ("Table12", "data1 = 'berlin' AND data2 > 0"),
    ("Table13", "data = '{6b29fc40-ca47-1067-b31d-00dd010662da}'"),
    ("Table13", "data = '6B29FC40-CA47-1067-B31D-00DD010662DA'"),
    ("Table1@V2010", "A >= 'x' AND C <> 1"), ("Table1@V2010", "B = 'berlin' AND H <> 14"),
    ("Test", "BinAsc = X'6162'"), ("Test", "BinAsc <> X'6162'"), ("Test", "BinDsc = X''"),
]


@pytest.fixture(scope="module")
def copies(filled):
    out = {}
    for path, table, columns, name_col in filled:
        tag = table + ("@V2010" if path.name == "testV2010.accdb" else "")
        if path.name == "testV2000.mdb":
            continue
        con = access.connect(f"Database={path};ReadOnly=True")
        out[tag] = (path, table, name_col, copy_table(con, table)[0])
        con.close()
    return out


@pytest.mark.parametrize("tag, where", CASES)
def test_minimal_forms_answer_as_the_engine(copies, tag, where):
    path, table, name_col, ref = copies[tag]
    sql = f'SELECT "{name_col}" FROM {table} WHERE {where}'
    want = sorted(ref.execute(sql).fetchall())
    for mode in MODES:
        con = access.connect(f"Database={path};PartialIndex={mode};ReadOnly=True")
        got = sorted(tuple(r) for r in con.cursor().execute(sql).fetchall())
        con.close()
        assert got == want, mode


# A Currency column compares a number of more than four decimals with its
# amounts by value, under every plan, as the engine does where it checks
# the condition itself (NOT (data <> 14.00001)): 14.00001 is not 14.
@pytest.mark.parametrize("tag, where", [
    ("Table8", "data = 14.00001"), ("Table8_desc", "data >= 14.00001"),
    ("Table8", "data < '14.00005'"), ("Table8_desc", "data > 14.00005"),
    ("Table8", "data = 14.00015"), ("Table8", "data <= 14.00001"), ("Table8_desc", "data < 14.00001"),
])
def test_a_currency_column_compares_a_finer_number_by_value(copies, tag, where):
    path, table, name_col, ref = copies[tag]
    want = sorted(ref.execute(f'SELECT "{name_col}" FROM {table} WHERE {where}').fetchall())
    # The condition under NOT NOT reaches the engine alone.
    for form in (where, f"NOT (NOT ({where}))"):
        for mode in MODES:
            con = access.connect(f"Database={path};PartialIndex={mode};ReadOnly=True")
            got = sorted(tuple(r) for r in con.cursor().execute(
                f'SELECT "{name_col}" FROM {table} WHERE {form}').fetchall())
            con.close()
            assert got == want, (mode, form)


def test_index_lookups_after_a_rollback(samples, tmp_path):
    """A rollback reads the table definitions again, indexes included: a
    lookup after it must not walk with a file cursor of the old ones."""
    path = sample_copy(samples, JET3, tmp_path)
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    want = cur.execute("SELECT name FROM Table3 WHERE data = 100").fetchall()
    for round_ in range(3):
        cur.execute("INSERT INTO Table4(name, data) VALUES(?, 1.5)", (f"r{round_}",))
        con.rollback()
        assert cur.execute("SELECT name FROM Table3 WHERE data = 100").fetchall() == want
        assert cur.execute("SELECT count(*) FROM Table4 WHERE data = 1.5").fetchall() == [(0,)]
    con.close()


# REAL constants against integer columns (an indexed Integer column and a
# Long primary key): whole ones the engine turns into integers while it
# plans (5.0, -0.0, 1e1), fractions between two keys, and numbers past
# every key, some whole beyond 2**53 and 2**63; texts the column's affinity
# reads as numbers. Each compared with sqlite3 over the same rows and
# indexes, counted and read from the keys alone.
REAL_CONSTANTS = ["5.0", "-0.0", "0.0", "1e1", "5.5", "-5.5", "-32768.0", "32767.5", "1e300",
                  "-1e300", "18014398509481984.0", "9.2233720368547758e18",
                  "-9.2233720368547758e18", "'5'", "'5.0'", "' 6 '"]


def keyed_copy(samples, tmp_path, numbers, texts):
    """A copy of the Jet3 file whose Table3 (indexed Integer column data)
    gains the numbers and whose Table11 (Long key id, indexed Text column
    data) gains the texts, and the two tables in sqlite3 with the same
    indexes."""
    path = sample_copy(samples, JET3, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    for i, v in enumerate(numbers):
        cur.execute("INSERT INTO Table3(name, data) VALUES(?, ?)", (f"k{i}", v))
    for t in texts:
        cur.execute("INSERT INTO Table11(data) VALUES(?)", (t,))
    con.commit()
    ref = copy_table(con, "Table3")[0]
    copy_table(con, "Table11", ref)
    con.close()
    ref.execute("CREATE INDEX t3 ON Table3(data)")
    ref.execute("CREATE UNIQUE INDEX t11 ON Table11(id)")
    ref.execute("CREATE INDEX d11 ON Table11(data)")
    return path, ref


def differences(path, ref, statements):
    """The statements whose rows (as multisets) or failure differ between
    the module, under each PartialIndex mode, and sqlite3."""
    problems = []
    for mode in MODES:
        con = access.connect(f"Database={path};PartialIndex={mode};ReadOnly=True")
        cur = con.cursor()
        for sql in statements:
            want = sorted(ref.execute(sql).fetchall(), key=repr)
            try:
                got = sorted((tuple(r) for r in cur.execute(sql).fetchall()), key=repr)
            except access.Error as e:
                got = f"error: {e}"
            if got != want:
                problems.append(f"{mode}: {sql}: module {got!r:.120} sqlite3 {want!r:.120}")
        con.close()
    return problems


def test_real_constants_on_integer_keys_answer_as_the_engine(samples, tmp_path):
    path, ref = keyed_copy(samples, tmp_path,
                           [-32768, -6, -5, -1, 0, 0, 1, 4, 5, 5, 6, 10, 11, 32767, None],
                           [f"r{i}" for i in range(12)])
    statements = []
    for table, col in (("Table3", "data"), ("Table11", "id")):
        for c in REAL_CONSTANTS:
            for where in [f"{col} {op} {c}" for op in ("=", "<", "<=", ">", ">=")] + [
                    f"{col} BETWEEN {c} AND 1e1", f"{col} BETWEEN -1e1 AND {c}"]:
                statements += [f"SELECT count(*) FROM {table} WHERE {where}",
                               f"SELECT {col} FROM {table} WHERE {where}"]
    problems = differences(path, ref, statements)
    assert not problems, f"{len(problems)} differ:\n" + "\n".join(problems[:12])


# Texts that read as the number 1307 where the engine compares them as
# numbers, and texts that do not.
NUMBER_TEXTS = ["01307", "1307", " 1307", "1307.0", "1307 ", "1.307e3", "+1307", "1307x", "x", "5",
                "05", None]


# The engine flags only its first 32 conditions of a table as IN lists:
# the same lists after 32 conditions on the row id.
@pytest.mark.parametrize("before", ["", "rowid > -1 AND " * 32], ids=["first", "past-32"])
def test_in_subqueries_on_a_text_index_answer_as_the_engine(samples, tmp_path, before):
    """x IN (SELECT y) compares as numbers when y has a numeric affinity,
    whatever x's: the rows of an indexed Text column whose texts read as
    that number are kept, as sqlite3 keeps them over the same rows and
    index."""
    path, ref = keyed_copy(samples, tmp_path, [1307, 5, None], NUMBER_TEXTS)
    conditions = [
        "data IN (SELECT CAST(1307 AS INTEGER))",
        "data IN (SELECT CAST(1307 AS REAL))",
        "data IN (SELECT CAST(5 AS INTEGER))",
        "data IN (SELECT data FROM Table3)",
        "data IN (SELECT data FROM Table3 WHERE name = 'k0')",
        "data IN (SELECT id FROM Table11 WHERE id < 0)",
        # A compound takes the affinity of its last SELECT's column.
        "data IN (SELECT 'x' UNION SELECT CAST(1307 AS INTEGER))",
        "data IN (SELECT 'x' UNION ALL SELECT data FROM Table3)",
        "data IN (SELECT data FROM Table3 UNION SELECT 'x')",
        "data IN (SELECT 1307)",
        "data IN (SELECT '1307')",
        "data IN (1307, 'x')",
        "data IN ('1307', '05')",
        "data = (SELECT CAST(1307 AS INTEGER))",
        "data IN (SELECT CAST(1307 AS INTEGER)) AND id > 0",
        "data NOT IN (SELECT CAST(1307 AS INTEGER))",
    ]
    statements = [f"SELECT {what} FROM Table11 WHERE {before}{where}" for where in conditions
                  for what in ("count(*)", "data")]
    problems = differences(path, ref, statements)
    assert not problems, f"{len(problems)} differ:\n" + "\n".join(problems[:12])


@pytest.mark.parametrize("before", ["", "t11.rowid > -1 AND " * 33], ids=["first", "past-32"])
def test_equalities_on_a_text_index_answer_as_the_engine(samples, tmp_path, before):
    """An equality on an indexed Text column whose right side the engine
    knows only when it runs (another table's column, a subquery), also
    after 32 other conditions of the table, where a statement without IN or
    OR hands it to the table as an equality: the rows are sqlite3's, a
    Number column on the right comparing as numbers."""
    path, ref = keyed_copy(samples, tmp_path, [1307, 5, None], NUMBER_TEXTS)
    conditions = [
        "t11.data = t3.data",
        "t3.data = t11.data",
        "t11.data = t3.data + 0",
        "t11.data = CAST(t3.data AS TEXT)",
        "t11.data = t3.name",
        "t11.data = (SELECT CAST(1307 AS INTEGER))",
        "t11.data = (SELECT '05')",
    ]
    statements = [f"SELECT t11.data, t3.data FROM Table3 t3, Table11 t11 WHERE {before}{where}"
                  for where in conditions]
    problems = differences(path, ref, statements)
    assert not problems, f"{len(problems)} differ:\n" + "\n".join(problems[:12])


# Texts for LIKE patterns to meet: the wildcards and the escape character
# as data, letters that differ from their ASCII partner only in case,
# accented letters (the engine folds only ASCII letters), a sharp s and a
# ligature (sort keys weigh them as two letters), ignorable and
# unprintable characters (sort keys skip them), blanks at either end and
# characters past the first 255.
LIKE_TEXTS = ["50%", "50", "5_0", "500", "a\\b", "a%b", "a_b", "ab", "AB", "aB_", "k50", "K500",
              "k5", "k", "é", "É", "éa", "Éa", "ea", "EA", "ß", "ss", "SS", "æ", "ae", "Æ",
              "a-b", "a\u00adb", "a'b", "a\tb", "a b", " ab", "ab ", "z" * 254 + "ab",
              "z" * 256 + "c"]
LIKE_ALPHABET = "aAbBkKeE5_%\\ -'éÉßæ\u00ad"


def like_pattern(rng, texts):
    """A pattern that stored texts may match: the lead of one of them with
    letters turned to the other case at random (ASCII or not), then
    wildcards, an escape, a U+0000 or nothing; or random characters."""
    if rng.random() < 0.2:
        return "".join(rng.choice(LIKE_ALPHABET + "%_") for _ in range(rng.randrange(0, 5)))
    t = rng.choice([x for x in texts if x is not None])
    lead = t[: rng.randrange(0, min(len(t), 260) + 1)]
    lead = "".join(c.swapcase() if rng.random() < 0.5 else c for c in lead)
    return lead + rng.choice(["%", "%", "_%", "%_", "_", "", "%b", "\\%%", "\\_%", "\x00%", "%%"])


# Text columns that lead an index (file, table, key column, text column):
# ascending, descending, the first of two, in each of the file versions'
# sort orders.
TEXT_INDEXES = [(JET3, "Table1", "name", "data"), (JET3, "Table1_desc", "name", "name"),
                (JET3, "Table12", "name", "data1"), (JET3, "Table12_desc_asc", "name", "data1"),
                ("V2000/testV2000.mdb", "Table1", "A", "B"),
                ("V2010/testV2010.accdb", "Table1", "A", "B")]


def text_index_copies(samples, tmp_path, texts):
    """For each of TEXT_INDEXES, a copy of its file whose table holds the
    texts (twice, and NULLs, where the text column is not the unique key;
    those of a Jet3 file only in its code page) and the same rows in
    sqlite3: (path, table, key, col, sqlite3 database, texts stored)."""
    for rel, table, key, col in TEXT_INDEXES:
        path = sample_copy(samples, rel, tmp_path, f"{table}-{pathlib.Path(rel).name}")
        kept = [t for t in texts if t is None or "V1997" not in rel or cp1252(t)]
        con = access.connect(Database=str(path))
        cur = con.cursor()
        for i, t in enumerate(kept * 2 + [None] * 3):
            # A unique key column takes each text once.
            if col == key and (t is None or i >= len(kept)):
                continue
            row = {key: t} if col == key else {key: f"x{i:03d}", col: t}
            try:
                cur.execute(f'INSERT INTO {table}({", ".join(row)}) VALUES({", ".join("?" * len(row))})',
                            tuple(row.values()))
            except access.Error:
                # A text the column refuses (too long, zero-length where
                # none is allowed): the row is left out.
                pass
        con.commit()
        ref = copy_table(con, table)[0]
        con.close()
        stored = [r[0] for r in ref.execute(f'SELECT "{col}" FROM {table}')]
        yield path, table, key, col, ref, stored


def both_answers(cur, ref, sql, args, ordered=False):
    """The rows of sql from the module and from sqlite3 (sorted unless the
    statement orders them), each ("error", kind) where it fails."""
    answers = []
    for c, error in ((cur, access.Error), (ref, sqlite3.Error)):
        try:
            rows = [tuple(r) for r in c.execute(sql, args).fetchall()]
            answers.append(rows if ordered else sorted(rows, key=repr))
        except error as e:
            answers.append(("error", type(e).__name__))
    return answers


def test_like_on_text_indexes_answers_as_the_engine(samples, tmp_path):
    """LIKE on a column that leads an index (ascending, descending, the
    first of two, in each of the file versions' sort orders) answers as
    sqlite3 over the same rows: patterns as constants and as parameters,
    with ESCAPE, and under PRAGMA case_sensitive_like."""
    rng = random.Random(f"{SEED}:like")
    shown, total = [], 0
    for path, table, key, col, ref, stored in text_index_copies(samples, tmp_path, TEXTS + LIKE_TEXTS):
        con = access.connect(f"Database={path};ReadOnly=True")
        cur = con.cursor()
        for sensitive in (0, 1):
            cur.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            ref.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            for _ in range(150):
                p = like_pattern(rng, stored)
                lit = "'" + p.replace("'", "''") + "'"
                for sql, args in [
                        (f'SELECT "{key}" FROM {table} WHERE "{col}" LIKE ?', (p,)),
                        (f'SELECT "{key}" FROM {table} WHERE "{col}" LIKE {lit}', ()),
                        (f'SELECT "{key}" FROM {table} WHERE "{col}" LIKE ? ESCAPE \'\\\'', (p,)),
                        (f'SELECT count(*) FROM {table} WHERE "{col}" LIKE ? AND "{key}" > \'x\'',
                         (p,))]:
                    if "\x00" in p and not args:
                        continue
                    total += 1
                    got, want = both_answers(cur, ref, sql, args)
                    if (got != want and not (isinstance(got, tuple) and isinstance(want, tuple))
                            and len(shown) < 12):
                        shown.append(f"{path.name} {table} sensitive={sensitive}: {sql} {p!r}\n"
                                     f"  module {got!r:.200}\n  sqlite3 {want!r:.200}")
        con.close()
    assert not shown, f"of {total} queries:\n" + "\n".join(shown)


def literal_prefix_patterns(rng, texts, count):
    """Patterns of literal characters then '%' (once or more), the form a
    walk of the keys may decide alone: leads of stored texts with ASCII
    and other letters in either case, a lead past the text's end, leads
    with an ignorable, accented or doubled letter, and a few patterns of
    another form beside them."""
    fixed = ["k50%", "K50%", "k5%%", "AB%", "ab%", "a%", "E%", "e%", "ss%", "SS%", "ae%", "AE%",
             "Z%", "z%", "aZ%", "az%", "a@%", "a[%", "~%",
             "a-%", "ab %", "z" * 255 + "%", "z" * 256 + "%", "k500000%", "%", "%%", "k_0%",
             "k5", "é%", "É%", "ß%", "a\u00ad%", "a'%", "5\\%"]
    drawn = []
    for _ in range(count):
        t = rng.choice([x for x in texts if x])
        lead = t[: rng.randrange(1, min(len(t), 260) + 1)]
        lead = "".join(c.swapcase() if rng.random() < 0.5 else c for c in lead)
        if rng.random() < 0.1:
            lead += rng.choice("abk5")
        drawn.append(lead + "%" * rng.randrange(1, 3))
    return fixed + drawn


def sql_text(text):
    """text as an SQL literal."""
    return "'" + text.replace("'", "''") + "'"


def test_like_prefix_constants_counted_answer_as_the_engine(samples, tmp_path):
    """A LIKE of a constant prefix on a column that leads an index, in a
    statement that reads no column of the rows (count(*)), beside ranges
    on the same column, in min() and max() of that column, and on the inner
    side of a join and of a LEFT JOIN, answers as
    sqlite3 over the same rows; the same statement text run again after
    PRAGMA case_sensitive_like changes answers by the new setting."""
    rng = random.Random(f"{SEED}:like-prefix")
    shown, total = [], 0
    for path, table, key, col, ref, stored in text_index_copies(samples, tmp_path, TEXTS + LIKE_TEXTS):
        con = access.connect(f"Database={path};ReadOnly=True")
        cur = con.cursor()
        patterns = literal_prefix_patterns(rng, stored, 40)
        for sensitive in (0, 1, 0):
            cur.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            ref.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            for p in patterns:
                lit = "'" + p.replace("'", "''") + "'"
                # Ranges written beside the LIKE: the very bounds the engine
                # derives from the prefix (under NOCASE, BINARY and RTRIM),
                # and one that keeps no row the LIKE keeps.
                lead = p.rstrip("%")
                low, high = lead.upper(), lead.lower()[:-1] + chr(ord(lead.lower()[-1:] or "a") + 1)
                ranges = [f'"{col}" >= {sql_text(low)}', f'"{col}" < {sql_text(high)}',
                          f'"{col}" >= {sql_text(lead)} COLLATE BINARY',
                          f'"{col}" < {sql_text(lead[:-1] + chr(ord(lead[-1:] or "a") + 1))} COLLATE BINARY',
                          f'"{col}" < {sql_text(lead[:-1] + chr(ord(lead[-1:] or "a") + 1))}',
                          f'"{col}" >= {sql_text(low)} COLLATE RTRIM', f'"{col}" >= \'zzzz\'']
                for sql in [f'SELECT count(*) FROM {table} WHERE "{col}" LIKE {lit}',
                            f'SELECT count(*) FROM {table} WHERE "{col}" LIKE {lit} AND {rng.choice(ranges)}',
                            f'SELECT min("{col}"), max("{col}") FROM {table} WHERE "{col}" LIKE {lit}',
                            f'SELECT count(*) FROM {table} WHERE "{col}" LIKE {lit} AND "{key}" > \'x\'',
                            f'SELECT a.k, count(b."{key}") FROM (SELECT "{key}" AS k FROM {table} ORDER BY 1 LIMIT 4) a '
                            f'JOIN {table} b ON b."{col}" LIKE {lit} AND b."{key}" <> a.k GROUP BY a.k',
                            f'SELECT a.k, b."{key}" FROM (SELECT "{key}" AS k FROM {table} ORDER BY 1 LIMIT 3) a '
                            f'LEFT JOIN {table} b ON b."{col}" LIKE {lit} AND b."{key}" < a.k']:
                    total += 1
                    got, want = both_answers(cur, ref, sql, ())
                    if got != want and len(shown) < 12:
                        shown.append(f"{path.name} {table} sensitive={sensitive}: {sql!r:.300}\n"
                                     f"  module {got!r:.200}\n  sqlite3 {want!r:.200}")
        con.close()
    assert not shown, f"of {total} queries:\n" + "\n".join(shown)


# Jet3 texts whose first bytes are ASCII and whose later ones are not (or
# the other way round), written under code page 1252.
LEAD_BYTE_TEXTS = ["k", "K", "k5", "k50", "K500", "k50\u00e9", "k\u00c950", "k\u00e9", "K5\u00fc",
                   "\u00e9", "\u00e9k5", "k5\u00ff", "k50\u00e9\u00e9\u00e9", "kk", "a_b", "a%b", "50%",
                   "ab", "AB", "\u00df5", "k5\u00df", "k\u00a05", "k 5", "k" * 48 + "\u00e9"]
LEAD_BYTE_PATTERNS = ["k%", "K%", "k5%", "K5%", "k50%", "k50%%", "k500%", "k\u00e9%", "kk%", "a_%",
                      "a%", "50%", "AB%", "ab%", "k 5%", "k" * 48 + "%", "k" * 49 + "%", "%", "\u00e9%"]


@pytest.mark.parametrize("code_page", [1252, 932, 1250, 65000])
def test_like_prefix_on_jet3_texts_answers_as_the_engine_reads_them(samples, tmp_path, code_page):
    """A LIKE of a constant prefix on an indexed Jet3 text, whose header
    names the page the texts were written in or another one (a multi-byte
    page, another single-byte page, UTF-7), keeps the rows that the
    engine's own LIKE keeps when it reads every row's text (the column
    written "+data"), in either case setting: the bytes after the prefix,
    and a byte past ASCII within it, decide as the decoded text does."""
    from test_header_code_page_writes import with_header_code_page
    path = sample_copy(samples, "V1997/testIndexCodesV1997.mdb", tmp_path, "written.mdb")
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("DELETE FROM Table11")
        cur.executemany("INSERT INTO Table11(data) VALUES(?)", [(t,) for t in LEAD_BYTE_TEXTS * 2])
        con.commit()
    if code_page != 1252:
        path = with_header_code_page(path, tmp_path / "relabelled.mdb", code_page)
    shown = []
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        for sensitive in (0, 1):
            cur.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            for p in LEAD_BYTE_PATTERNS:
                lit = sql_text(p)
                got, want = [sorted(cur.execute(f"SELECT rowid FROM Table11 WHERE {col} LIKE {lit}").fetchall())
                             for col in ("data", "+data")]
                count = cur.execute(f"SELECT count(*) FROM Table11 WHERE data LIKE {lit}").fetchone()[0]
                if got != want or count != len(want):
                    shown.append(f"sensitive={sensitive} {p!r}: {got} / {count} / {want}")
    assert not shown, "\n".join(shown)


# Texts of a Jet4 or ACE column, stored in UTF-16 whole or in the compressed
# form (one byte a character, a zero byte switching to two): the prefix
# alone, short texts (never compressed), letters past ASCII before, within
# and after the prefix, fullwidth letters and digits (their keys are the
# ASCII ones'), CJK that makes a text whole UTF-16, a leading U+FEFF (a
# compressed form that switches at once), a combining accent, a sharp s,
# U+0000, blanks and hyphens, a surrogate pair, and texts that end at the
# prefix or run to the column's 100 characters.
UTF16_LEAD_TEXTS = ["k", "K", "k5", "K5", "k50", "K500", "k50\u00e9", "k5\u00e90", "k\u00c950", "\u00e950",
                    "\uff4b50", "k\uff150", "\uff2b\uff15\uff10", "k50\u4e2d", "\u4e2dk50", "k\u4e2d50",
                    "\ufeffk50", "k50\ufeff", "k\u030150", "k50\u0301", "ss50", "\u00df50", "SS",
                    "k\x0050", "k5\x00", "k 50", "k50 ", " k50", "k-50", "k\u00ad50", "k50\U0001f600",
                    "\U0001f600k50", "a_b", "a%b", "50%", "k" * 99 + "\u00e9", "k" * 100, "kk", "\u00e9k"]
UTF16_LEAD_PATTERNS = ["k%", "K%", "k5%", "K5%", "k50%", "k50%%", "k500%", "kk%", "ss%", "SS%", "k 5%",
                       "k-%", "a_%", "a%", "50%", "k" * 99 + "%", "k" * 100 + "%", "k" * 101 + "%",
                       "k_0%", "%", "\u00e9%", "k5\u00e9%", "\uff4b%", "k\x00%"]


@pytest.mark.parametrize("rel", ["V2000/testV2000.mdb", "V2007/testV2007.accdb", "V2010/testV2010.accdb"])
def test_like_prefix_on_utf16_texts_answers_as_the_engine_reads_them(samples, tmp_path, rel):
    """A LIKE of a constant prefix on an indexed Jet4 or ACE text (General
    legacy and General sort orders) keeps the rows that the engine's own
    LIKE keeps when it reads every row's text (the column written "+B"),
    and that sqlite3 keeps over the same texts, in either case setting:
    whole and compressed texts, characters past ASCII and texts whose keys
    equal those of the prefix's letters; fixed patterns, and seeded ones
    drawn from the texts (letters in either case, wildcards, escapes)."""
    path = sample_copy(samples, rel, tmp_path, "texts" + pathlib.Path(rel).suffix)
    texts = UTF16_LEAD_TEXTS * 2
    ref = sqlite3.connect(":memory:")
    ref.execute("CREATE TABLE t(A TEXT, B TEXT)")
    ref.executemany("INSERT INTO t VALUES(?, ?)", [(f"x{i:03d}", t) for i, t in enumerate(texts)])
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        cur.executemany("INSERT INTO Table1(A, B) VALUES(?, ?)", [(f"x{i:03d}", t) for i, t in enumerate(texts)])
        con.commit()
    rng = random.Random(f"{SEED}:utf16-lead:{rel}")
    patterns = (UTF16_LEAD_PATTERNS + literal_prefix_patterns(rng, UTF16_LEAD_TEXTS, 30)
                + [like_pattern(rng, UTF16_LEAD_TEXTS) for _ in range(30)])
    shown = []
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        # Every text is stored as it was given.
        assert sorted(cur.execute("SELECT A, B FROM Table1").fetchall()) == \
            sorted(ref.execute("SELECT A, B FROM t").fetchall())
        for sensitive in (0, 1):
            cur.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            ref.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            for p in patterns:
                got, scan = [sorted(r[0] for r in cur.execute(f"SELECT A FROM Table1 WHERE {col} LIKE ?", (p,)))
                             for col in ("B", "+B")]
                want = sorted(r[0] for r in ref.execute("SELECT A FROM t WHERE B LIKE ?", (p,)))
                escaped = [sorted(r[0] for r in c.execute(f"SELECT A FROM {t} WHERE B LIKE ? ESCAPE '\\'", (p,)))
                           for c, t in ((cur, "Table1"), (ref, "t"))]
                if escaped[0] != escaped[1]:
                    shown.append(f"sensitive={sensitive} {p!r} ESCAPE: {escaped[0]} / {escaped[1]}")
                # A U+0000 ends the statement's text: that pattern is given
                # as a parameter.
                sql, args = ((f"SELECT count(*) FROM Table1 WHERE B LIKE {sql_text(p)}", ()) if "\x00" not in p
                             else ("SELECT count(*) FROM Table1 WHERE B LIKE ?", (p,)))
                count = cur.execute(sql, args).fetchone()[0]
                if got != want or scan != want or count != len(want):
                    shown.append(f"sensitive={sensitive} {p!r}: {got} / {scan} / {count} / {want}")
    assert not shown, "\n".join(shown)


# Characters of the compressed texts below: ASCII letters and digits, the
# prefix letters in either case, Latin-1 letters past ASCII (one byte each
# in the compressed form), and characters of two non-zero bytes that a
# compressed text holds in an uncompressed run.
NARROW_CHARS = "kK5 0aA-_%" + "\u00e9\u00c9\u00df\u00ff\u00e5"
WIDE_CHARS = "\u4e2d\uff4b\u03a9\u0451"


def compressed_runs(text):
    """The compressed form of text: FF FE, then runs of characters of 1 to
    255 one byte each and of others two bytes each, a zero byte between
    runs (the form starts in a one-byte run)."""
    out, narrow = bytearray(b"\xff\xfe"), True
    for c in text:
        if (ord(c) <= 255) != narrow:
            out.append(0)
            narrow = not narrow
        out += bytes([ord(c)]) if narrow else c.encode("utf-16-le")
    return bytes(out)


def mixed_run_texts(rng, count):
    """Texts whose compressed form, with an uncompressed run, is as long as
    their whole UTF-16 (so the one may replace the other in place): the
    ASCII lead of a prefix pattern in the first run, past it, or broken by
    a run of two-byte characters."""
    found = set()
    while len(found) < count:
        lead = "".join(rng.choice("kK50") for _ in range(rng.randrange(0, 4)))
        text = lead + "".join(rng.choice(NARROW_CHARS + WIDE_CHARS) for _ in range(rng.randrange(1, 8)))
        if any(c in WIDE_CHARS for c in text) and len(compressed_runs(text)) == 2 * len(text):
            found.add(text)
    return sorted(found)


@pytest.mark.parametrize("rel", ["V2000/testV2000.mdb", "V2007/testV2007.accdb", "V2010/testV2010.accdb"])
def test_like_prefix_on_compressed_texts_answers_as_the_engine_reads_them(samples, tmp_path, rel):
    """A LIKE of a constant prefix on a Jet4 or ACE text column that stores
    its texts in the compressed form (Table1.A, the primary key) keeps the
    rows that the engine's own LIKE keeps reading every row's text, and
    that sqlite3 keeps over the same texts: texts of one-byte characters
    only (ASCII and Latin-1), and texts that mix one-byte and two-byte runs
    as another writer stores them, with prefixes that end inside the first
    run, at its end and past it; in either case setting."""
    rng = random.Random(f"{SEED}:compressed-lead:{rel}")
    narrow = {"".join(rng.choice(NARROW_CHARS) for _ in range(rng.randrange(3, 12))) for _ in range(150)}
    narrow |= {"k50", "K50", "k5\u00e9", "k\u00e950", "\u00e9k50", "kkk", "k50" + "z" * 40}
    mixed = mixed_run_texts(rng, 40)
    path = sample_copy(samples, rel, tmp_path, "compressed" + pathlib.Path(rel).suffix)
    # The key is unique and its order blind to case and accents: a text whose
    # key another one has already is left out.
    kept = []
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        for t in sorted(narrow) + mixed:
            try:
                cur.execute("INSERT INTO Table1(A, E) VALUES(?, ?)", (t, len(kept)))
                kept.append(t)
            except access.OperationalError as e:
                assert "uniqueness" in str(e)
        con.commit()
    narrow, mixed = [t for t in kept if t in narrow], [t for t in kept if t in mixed]
    texts = kept
    assert len(narrow) > 100 and len(mixed) > 20
    # Texts of a character past U+00FF are written whole: each of the mixed
    # ones is put in the compressed form with runs in its place.
    data = path.read_bytes()
    for t in mixed:
        whole = t.encode("utf-16-le")
        assert data.count(whole) == 1, t
        data = data.replace(whole, compressed_runs(t))
    # Every other one of three or more characters is stored compressed.
    assert all(b"\xff\xfe" + t.encode("latin-1") in data for t in narrow)
    path.write_bytes(data)
    ref = sqlite3.connect(":memory:")
    ref.execute("CREATE TABLE t(A TEXT, E INTEGER)")
    ref.executemany("INSERT INTO t VALUES(?, ?)", list(zip(texts, range(len(texts)))))
    patterns = ["k%", "K%", "k5%", "K50%", "k50%", "k500%", "kk%", "kK%", "k %", "a-%", "k5\u00e9%",
                "\u00e9%", "k\u4e2d%", "%"] + literal_prefix_patterns(rng, texts, 60)
    shown = []
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        assert sorted(cur.execute("SELECT A, E FROM Table1").fetchall()) == \
            sorted(ref.execute("SELECT A, E FROM t").fetchall())
        for sensitive in (0, 1):
            cur.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            ref.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            for p in patterns:
                got, scan = [sorted(r[0] for r in cur.execute(f"SELECT E FROM Table1 WHERE {col} LIKE ?", (p,)))
                             for col in ("A", "+A")]
                want = sorted(r[0] for r in ref.execute("SELECT E FROM t WHERE A LIKE ?", (p,)))
                count = cur.execute(f"SELECT count(*) FROM Table1 WHERE A LIKE {sql_text(p)}").fetchone()[0]
                if got != want or scan != want or count != len(want):
                    shown.append(f"sensitive={sensitive} {p!r}: {got} / {scan} / {count} / {want}")
    assert not shown, "\n".join(shown)


# Values of an IN list on a text column besides the stored texts: NULL,
# numbers and a blob (which compare with a text by rules of their own), the
# empty text and texts with blanks at either end.
IN_EXTRAS = ["NULL", "1", "10", "2.5", "9", "-0", "1e1", "x'6162'", "''", "' '", "'abc '", "' abc'"]


def in_value(rng, texts):
    """A value for an IN list: a stored text with letters turned to the
    other case at random (ASCII or not), or one of IN_EXTRAS."""
    if rng.random() < 0.3:
        return rng.choice(IN_EXTRAS)
    t = rng.choice([x for x in texts if x is not None])
    t = "".join(c.swapcase() if rng.random() < 0.3 else c for c in t)
    return "'" + t.replace("'", "''") + "'"


def test_in_list_on_text_indexes_answers_as_the_engine(samples, tmp_path):
    """col IN (...) on a text column that leads an index (ascending,
    descending, the first of two, in each of the file versions' sort
    orders) answers as sqlite3 over the same rows: lists of texts in either
    letter case, with accents, duplicates, NULL, empty texts, numbers that
    read as stored texts and blobs, as constants, parameters and a
    subquery, beside another condition, under COLLATE and with ORDER BY and
    LIMIT."""
    rng = random.Random(f"{SEED}:in")
    shown, total = [], 0
    for path, table, key, col, ref, stored in text_index_copies(samples, tmp_path, TEXTS):
        con = access.connect(f"Database={path};ReadOnly=True")
        cur = con.cursor()
        for _ in range(200):
            values = [in_value(rng, stored) for _ in range(rng.randrange(1, 8))]
            if rng.random() < 0.3:
                values += rng.sample(values, min(len(values), 2))
            texts_only = [v for v in values if v.startswith("'")]
            params = tuple(v[1:-1].replace("''", "'") for v in texts_only)
            marks = ", ".join("?" * len(params))
            listed = ", ".join(values)
            coll = rng.choice(["", "", " COLLATE BINARY", " COLLATE NOCASE", " COLLATE RTRIM"])
            union = " UNION ALL ".join(f"SELECT {v}" for v in values)
            for sql, args in [
                    (f'SELECT "{key}" FROM {table} WHERE "{col}"{coll} IN ({listed})', ()),
                    (f'SELECT "{key}" FROM {table} WHERE "{col}" IN ({marks})', params),
                    (f'SELECT "{key}" FROM {table} WHERE "{col}" IN ({union})', ()),
                    (f'SELECT count(*) FROM {table} WHERE "{col}" IN ({listed}) AND "{key}" > \'x\'',
                     ()),
                    (f'SELECT "{key}", "{col}" FROM {table} WHERE "{col}" IN ({listed}) '
                     f'ORDER BY "{col}", "{key}" LIMIT 5', ())]:
                total += 1
                got, want = both_answers(cur, ref, sql, args, ordered="ORDER BY" in sql)
                if got != want and len(shown) < 12:
                    shown.append(f"{path.name} {table}: {sql} {args!r}\n"
                                 f"  module {got!r:.300}\n  sqlite3 {want!r:.300}")
        con.close()
    assert not shown, f"of {total} queries:\n" + "\n".join(shown)


# Texts with a U+0000 inside: under NOCASE the engine compares two texts of
# one length only up to a U+0000 they share, so "ab\0qq" equals "AB\0xy";
# sort keys skip the U+0000 and weigh every character after it.
NUL_TEXTS = ["ab\x00qq", "AB\x00xy", "ab\x00", "ab", "abq", "abqq", "\x00zz", "\x00", "a\x00b\x00c",
             "k" * 40 + "\x00" + "q" * 10]
NUL_VALUES = ["ab\x00zz", "aB\x00QQ", "ab\x00", "ab", "\x00yy", "\x00", "A\x00z\x00z",
              "K" * 40 + "\x00" + "z" * 10, "ab\x00zzz"]
# Long texts that share their first 40 characters and differ after them in
# letter case, accents, sharp s and ligatures (weighed as two letters),
# ignorable and unprintable characters and trailing blanks.
LONG_LEAD = "Customer account reference 0000000000-"
LONG_TAILS = ["x", "X", "é", "É", "e", "ß", "ss", "SS", "\u00adx", "-x", "x ", "æ", "ae", "Æ", "ﬁ",
              "fi", "", " ", "xy", "x\u00ad"]
LONG_TEXTS = [LONG_LEAD + t for t in LONG_TAILS] + [LONG_LEAD.upper() + "X", LONG_LEAD.lower() + "ss"]
LONG_VALUES = LONG_TEXTS + [LONG_LEAD.swapcase() + t for t in ("x", "SS", "é", "")] + [LONG_LEAD + "z"]


@pytest.mark.parametrize("texts, values", [(NUL_TEXTS, NUL_VALUES), (LONG_TEXTS, LONG_VALUES)],
                         ids=["nul", "long"])
def test_text_equalities_answer_as_the_engine(samples, tmp_path, texts, values):
    """col = ? and col IN (...) on a text column that leads an index answer
    as sqlite3 over the same rows, under NOCASE, BINARY and RTRIM: for
    texts holding a U+0000 (the engine's NOCASE takes texts of one length
    that differ only after a shared U+0000 as equal, whatever their keys
    say after it) and for long texts that differ only after their first 40
    characters."""
    shown, total = [], 0
    for path, table, key, col, ref, stored in text_index_copies(samples, tmp_path, texts):
        con = access.connect(f"Database={path};ReadOnly=True")
        cur = con.cursor()
        for v in values:
            for coll in ("", " COLLATE BINARY", " COLLATE RTRIM"):
                for sql, args in [
                        (f'SELECT "{key}" FROM {table} WHERE "{col}"{coll} = ?', (v,)),
                        (f'SELECT "{key}" FROM {table} WHERE "{col}"{coll} IN (?, \'x\')', (v,)),
                        (f'SELECT count(*) FROM {table} WHERE "{col}"{coll} = ? AND "{key}" > \'x\'',
                         (v,))]:
                    total += 1
                    got, want = both_answers(cur, ref, sql, args)
                    if got != want and len(shown) < 12:
                        shown.append(f"{path.name} {table}: {sql} {v!r}\n"
                                     f"  module {got!r:.200}\n  sqlite3 {want!r:.200}")
        con.close()
    assert not shown, f"of {total} queries:\n" + "\n".join(shown)


def test_text_in_lists_the_walk_checks_answer_as_the_engine(samples, tmp_path):
    """An IN list on a text column that leads an index, which the walk of
    the list's keys checks on each row itself (the engine leaves it out):
    lists of stored texts with letters of the other case (ASCII or not),
    blanks, numbers, NULL and blobs among them, as literals and parameters,
    under the column's collation, BINARY, NOCASE and RTRIM, alone and inside
    a join, answer as sqlite3 over the same rows."""
    rng = random.Random(f"{SEED}:in-texts")
    shown, total = [], 0
    for path, table, key, col, ref, stored in text_index_copies(samples, tmp_path, TEXTS + NUL_TEXTS):
        con = access.connect(f"Database={path};ReadOnly=True")
        cur = con.cursor()
        plan = [r[1] for r in cur.execute(f"EXPLAIN SELECT count(*) FROM {table} WHERE \"{col}\" IN ('M', 'ab')")]
        assert not {"Found", "NotFound"} & set(plan), (path.name, table, plan)
        texts = [t for t in stored if t is not None]
        for _ in range(60):
            values = []
            for _ in range(rng.randrange(1, 6)):
                t = rng.choice(texts)
                values.append(rng.choice([t, t.swapcase(), t.upper(), t + " ", 10, 2.5, None, b"ab"]))
            for coll in ("", " COLLATE BINARY", " COLLATE NOCASE", " COLLATE RTRIM"):
                marks = ", ".join("?" * len(values))
                literals = ", ".join("NULL" if v is None else f"X'{v.hex()}'" if isinstance(v, bytes)
                                     else repr(v) if not isinstance(v, str)
                                     else "'" + v.replace("'", "''") + "'" for v in values)
                for sql, args in [
                        (f'SELECT "{key}" FROM {table} WHERE "{col}"{coll} IN ({marks})', tuple(values)),
                        (f'SELECT count(*) FROM {table} WHERE "{col}"{coll} IN ({literals})', ()),
                        (f'SELECT a."{key}", b."{key}" FROM {table} a JOIN {table} b '
                         f'ON b."{col}"{coll} IN ({literals}) AND b."{key}" = a."{key}"', ())]:
                    if "\x00" in sql:
                        continue
                    total += 1
                    got, want = both_answers(cur, ref, sql, args)
                    if got != want and len(shown) < 12:
                        shown.append(f"{path.name} {table}: {sql} {args!r}\n"
                                     f"  module {got!r:.200}\n  sqlite3 {want!r:.200}")
        con.close()
    assert not shown, f"of {total} queries:\n" + "\n".join(shown)


IN_NOT_A_LIST_OF_TEXTS = [
    # A subquery's column compares under its own collation.
    "SELECT A FROM Table1 WHERE B IN (SELECT column1 COLLATE BINARY FROM (VALUES ('abc'), ('xyz')))",
    "SELECT A FROM Table1 WHERE B IN (SELECT column1 COLLATE RTRIM FROM (VALUES ('abc'), ('xyz')))",
    "SELECT A FROM Table1 WHERE B IN (WITH w(x) AS (VALUES ('abc'), ('10'))"
    " SELECT x COLLATE BINARY FROM w)",
    "SELECT A FROM Table1 WHERE B IN (SELECT B COLLATE BINARY FROM Table1 WHERE A IN ('r00', 'r04'))",
    # A value with its own collation, and the left side's.
    "SELECT A FROM Table1 WHERE B IN ('abc' COLLATE BINARY, 'xyz' COLLATE BINARY)",
    "SELECT A FROM Table1 WHERE B COLLATE RTRIM IN ('abc', 'xyz')",
    # A subquery of text or blob affinity yielding numbers converts nothing.
    "SELECT A FROM Table1 WHERE B IN (SELECT x FROM (SELECT CAST('0.5' AS TEXT) x UNION SELECT 10))",
    "SELECT A FROM Table1 WHERE B IN (SELECT B FROM Table1 WHERE A = 'r00' UNION SELECT 10)",
    "SELECT A FROM Table1 WHERE B IN (SELECT CAST('abc' AS BLOB) UNION ALL SELECT 10)",
    "SELECT A FROM Table1 WHERE B IN ('abc') AND A IN (SELECT A FROM Table1 WHERE B IN (SELECT 10))",
    # A list of literals and parameters: the walk checks it.
    "SELECT A FROM Table1 WHERE B IN ('abc', ?, 'é', '10', 'x')",
]


@pytest.mark.parametrize("sql", IN_NOT_A_LIST_OF_TEXTS)
def test_in_lists_other_than_texts_on_a_text_index_answer_as_the_engine(samples, tmp_path, sql):
    """An IN on a text column an index leads whose values come from a
    subquery (its column's collation, its affinity keeping numbers), carry
    their own collation, or meet a left side with one, answers as sqlite3
    over the same rows, in a SELECT and in a DELETE."""
    rows = [(f"r{i:02d}", v) for i, v in enumerate(
        ["abc", "ABC", "Abc", "abc ", "xyz", "XYZ", "é", "É", "10", "0.5", "0", "-0", "1e1"])]
    path = tmp_path / "in.mdb"
    shutil.copy(samples / "V2000/testV2000.mdb", path)
    con = access.connect(f"Database={path}")
    cur = con.cursor()
    cur.executemany("INSERT INTO Table1(A, B) VALUES(?, ?)", rows)
    con.commit()
    ref = sqlite3.connect(":memory:")
    ref.execute("CREATE TABLE Table1(A TEXT COLLATE NOCASE, B TEXT COLLATE NOCASE)")
    ref.executemany("INSERT INTO Table1 VALUES(?, ?)", [tuple(r) for r in cur.execute("SELECT A, B FROM Table1")])
    args = (10,) if "?" in sql else ()
    got, want = both_answers(cur, ref, sql, args)
    assert got == want, sql
    delete = sql.replace("SELECT A FROM Table1 WHERE", "DELETE FROM Table1 WHERE", 1)
    cur.execute(delete, args)
    deleted = cur.rowcount
    con.commit()
    assert deleted == ref.execute(delete, args).rowcount, delete
    left, want_left = both_answers(cur, ref, "SELECT A, B FROM Table1", ())
    assert left == want_left, delete
    con.close()


@pytest.mark.parametrize("rel, table, key, col", [
    (JET3, "Table12", "name", "data1"), (JET3, "Table12_desc_asc", "name", "data1"),
    ("V2010/testV2010.accdb", "Table1", "A", "B")])
def test_writes_found_through_a_text_index_change_the_file_as_a_scan_does(samples, tmp_path, rel,
                                                                           table, key, col):
    """UPDATE and DELETE statements whose rows an IN list or an equality on
    a text column that leads an index finds leave the file byte for byte as
    the same statements leave it when a scan finds the rows (the condition
    on +col): the rows are written in the same order either way."""
    base = sample_copy(samples, rel, tmp_path, f"base-{pathlib.Path(rel).name}")
    con = access.connect(Database=str(base))
    cur = con.cursor()
    cur.execute(f"DELETE FROM {table}")
    texts = ["k5", "K5", "k50", "Ké", "ke", "", "abc", "ABC ", "Straße", "strasse"]
    cur.executemany(f'INSERT INTO {table}("{key}", "{col}") VALUES(?, ?)',
                    [(f"x{i:05d}", None if i % 11 == 10 else texts[i % 10] + str(i % 7))
                     for i in range(4000)])
    con.commit()
    con.close()
    files = []
    for form in ("", "+"):
        path = tmp_path / f"{form and 'scan'}-{pathlib.Path(rel).name}"
        path.write_bytes(base.read_bytes())
        con = access.connect(Database=str(path))
        cur = con.cursor()
        c = f'{form}"{col}"'
        for sql in [f"UPDATE {table} SET \"{key}\" = \"{key}\" || '!' "
                    f"WHERE {c} IN ('k51', 'K52', 'ke3', 'abc4', 'x', 'STRASSE1')",
                    f"DELETE FROM {table} WHERE {c} IN ('k50', 'ABC 6', '', 'Ké2')",
                    f"UPDATE {table} SET \"{key}\" = \"{key}\" || '?' WHERE {c} = 'K53'",
                    f"DELETE FROM {table} WHERE {c} = 'Straße3'"]:
            cur.execute(sql)
            assert cur.rowcount > 0, sql
        con.commit()
        con.close()
        files.append(path.read_bytes())
    assert files[0] == files[1]


def test_a_loop_of_index_leaf_pages_fails_the_walk(samples, tmp_path):
    """An index whose leaf pages lead back to an earlier one (each still
    holding entries) fails a walk through it with the module's error, for an
    equality and for an IN list alike, instead of going round the loop for
    ever; a scan of the table still answers."""
    path = sample_copy(samples, JET3, tmp_path)
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("DELETE FROM Table12")
    # 'k1' and 'k2' take a tenth of the rows between them, over several
    # leaf pages of the index on (data1, data2).
    cur.executemany("INSERT INTO Table12(name, data1, data2) VALUES(?, ?, ?)",
                    [(f"x{i:05d}", "k1" if i % 20 == 0 else "k2" if i % 20 == 1 else f"a{i % 500}", i)
                     for i in range(20000)])
    con.commit()
    con.close()
    # Each leaf page of the file's indexes with pages on both sides leads on
    # to the one before it (a Jet3 page: 2048 bytes, its type 0x04 first,
    # the previous and the next page at 8 and 12).
    data = bytearray(path.read_bytes())
    looped = 0
    for at in range(0, len(data) - 2048 + 1, 2048):
        previous, following = struct.unpack_from("<ii", data, at + 8)
        if data[at] == 0x04 and previous > 0 and following > 0:
            struct.pack_into("<i", data, at + 12, previous)
            looped += 1
    assert looped > 0
    path.write_bytes(bytes(data))
    con = access.connect(f"Database={path};ReadOnly=True")
    cur = con.cursor()
    for where in ["data1 = 'k1'", "data1 IN ('k1', 'k2')"]:
        with pytest.raises(access.Error, match="Index page chain loops"):
            cur.execute(f"SELECT count(*) FROM Table12 WHERE {where}")
            cur.fetchall()
    cur.execute("SELECT count(*) FROM Table12 WHERE +data1 IN ('k1', 'k2')")
    assert cur.fetchall() == [(2000,)]
    con.close()



# Copies of a Jet3, a Jet4 and an ACE file whose Table1 holds 4000 rows (ids
# 1 to 4000): its two indexes on id and the two on its (null) foreign keys
# span many leaf pages each, and Table3's indexes several.
LINK_FILES = ["V1997/indexTestV1997.mdb", "V2000/indexTestV2000.mdb", "V2010/indexTestV2010.accdb"]


@pytest.fixture(scope="module")
def linked_leaves(samples, tmp_path_factory):
    """Each LINK_FILES copy: its bytes once filled, and the ids mdb-export reads."""
    folder = tmp_path_factory.mktemp("leaves")
    files = {}
    for rel in LINK_FILES:
        path = sample_copy(samples, rel, folder)
        con = access.connect(Database=str(path))
        cur = con.cursor()
        cur.execute("DELETE FROM Table1")
        cur.executemany("INSERT INTO Table1(id, data, otherfk1, otherfk2, otherfk3) "
                        "VALUES(?, ?, NULL, NULL, ?)",
                        [(i, f"r{i}", i * 37 % 1000) for i in range(1, 4001)])
        cur.executemany("INSERT INTO Table3(id, data) VALUES(?, ?)",
                        [(i, f"t{i}") for i in range(100, 3100)])
        con.commit()
        con.close()
        files[rel] = (path.read_bytes(), sorted(int(r[0]) for r in mdb_export(str(path), "Table1")))
    return files


def leaf_chains(data):
    """The page size, the offsets of the previous- and next-page links, and
    the chains of index leaf pages (type 0x04) of a file by the TDEF page
    that owns them (the page's bytes 4 to 7), each followed from its first
    page along the next-page links."""
    page = 2048 if data[0x14] == 0 else 4096
    links = (8, 12) if page == 2048 else (12, 16)
    chains = {}
    for at in range(page, len(data) - page + 1, page):
        previous, = struct.unpack_from("<i", data, at + links[0])
        if data[at] != 0x04 or previous != 0:
            continue
        chain = [at // page]
        while (following := struct.unpack_from("<i", data, chain[-1] * page + links[1])[0]) > 0:
            chain.append(following)
        chains.setdefault(struct.unpack_from("<i", data, at + 4)[0], []).append(chain)
    return page, links, chains


# Where the damaged link of a leaf of the id index leads, and the error a
# walk over it raises. "past the next leaf" links a leaf to the leaf after
# its next one and that leaf back to it: owner, map, level and back link
# all agree, only the tree above them knows the leaf left out.
LINK_DAMAGES = {
    "another index's leaf": "Database corrupted, .* is not a page of this index",
    "another table's leaf": "Database corrupted, .* belongs to another table",
    "a data page": r'Database corrupted, index page \d+ of table "Table1" .*Unexpected page type 1',
    "nowhere (0) early": "Database corrupted, .* ends the leaf chain before the",
    "past the end of the file": "Invalid page number",
    "past the next leaf": r"Database corrupted, .* links (back )?to index page \d+, but index page \d+ is the",
}


@pytest.mark.parametrize("rel", LINK_FILES)
@pytest.mark.parametrize("order", ["", "DESC"])
@pytest.mark.parametrize("damage", [None] + list(LINK_DAMAGES))
def test_a_leaf_linked_out_of_its_index_fails_the_walk(linked_leaves, tmp_path, rel, order, damage):
    """A leaf of an index whose link to the next leaf (for a walk in key
    order) or to the previous one (for a walk in the reverse order) leads
    out of the index, is 0 while more leaves follow, or passes over a leaf
    of the index (the two leaves around it linked to each other), fails the
    walk with the module's error instead of answering with rows missing or
    rows of another index or table; the undamaged copy answers with every
    id that mdb-export reads."""
    data, ids = linked_leaves[rel]
    page, links, chains = leaf_chains(data)
    table = max(chains, key=lambda owner: max(map(len, chains[owner])))
    *others, first, second = sorted(chains[table], key=len)
    other_index = next(c for c in others if len(c) > 2)
    other_table = next(c for owner, cs in chains.items() if owner != table for c in cs if len(c) > 2)
    data_page = next(at // page for at in range(page, len(data), page)
                     if data[at] == 0x01 and struct.unpack_from("<i", data, at + 4)[0] == table)
    target = {"another index's leaf": other_index[len(other_index) // 2],
              "another table's leaf": other_table[len(other_table) // 2],
              "a data page": data_page, "nowhere (0) early": 0,
              "past the end of the file": len(data) // page + 5}.get(damage)
    damaged = bytearray(data)
    if damage:
        # Both indexes on id, whichever the walk takes.
        for chain in (first, second):
            at = chain[len(chain) // 2]
            if damage == "past the next leaf":
                after = chain[len(chain) // 2 + 2]
                struct.pack_into("<i", damaged, at * page + links[1], after)
                struct.pack_into("<i", damaged, after * page + links[0], at)
            else:
                struct.pack_into("<i", damaged, at * page + links[order == ""], target)
    path = tmp_path / pathlib.Path(rel).name
    path.write_bytes(bytes(damaged))
    con = access.connect(f"Database={path};ReadOnly=True")
    cur = con.cursor()
    sql = f"SELECT id FROM Table1 ORDER BY id {order}"
    try:
        if damage:
            with pytest.raises(access.Error, match=LINK_DAMAGES[damage]):
                cur.execute(sql)
                cur.fetchall()
        else:
            cur.execute(sql)
            assert [r[0] for r in cur.fetchall()] == (ids[::-1] if order else ids)
    finally:
        con.close()

# Texts equal but for ASCII letter case, blanks or accents (one key each
# under an equality), and whole numbers whose last key byte is the null
# byte of either direction (multiples of 256, and -1 whose bytes are all
# FF), beside NULL.
ORDER_TEXTS = ["k5", "K5", "k5 ", "Ké", "ke", "KE", "k-5", None]
ORDER_NUMBERS = [0, 1, -1, 255, 256, 512, -256, 65536, 2 ** 31 - 1, -(2 ** 31), 7, None]


@pytest.mark.parametrize("one_length", [True, False], ids=["one-entry-length", "mixed-lengths"])
def test_a_leaf_with_entries_out_of_order_names_its_page(samples, tmp_path, one_length):
    """Two neighbouring entries of one length swapped in a leaf: the page is
    refused with the damaged-file message that names it and its table,
    whether all its entries have one length (read at a fixed stride) or not."""
    path = sample_copy(samples, "V2000/indexCursorTestV2000.mdb", tmp_path)
    con = access.connect(Database=str(path))
    con.cursor().executemany("INSERT INTO test(id, value) VALUES(?, 'v')", [(i * 3,) for i in range(2000)])
    con.commit()
    con.close()
    data = bytearray(path.read_bytes())
    page, mask, area = 4096, 0x1B, 0x1E0
    for at in range(0, len(data), page):
        if data[at] != 0x04:
            continue
        bits = data[at + mask:at + area]
        ends = [i for i in range(len(bits) * 8) if bits[i // 8] >> (i % 8) & 1]
        entries = list(zip([0] + ends, ends))
        if len(entries) < 200 or (len({e - s for s, e in entries}) == 1) != one_length:
            continue
        k = next(k for k in range(1, len(entries) - 1)
                 if entries[k][1] - entries[k][0] == entries[k + 1][1] - entries[k + 1][0])
        (s1, e1), (s2, e2) = entries[k], entries[k + 1]
        o = at + area
        data[o + s1:o + e1], data[o + s2:o + e2] = data[o + s2:o + e2], data[o + s1:o + e1]
        damaged = at // page
        break
    else:
        pytest.skip("no leaf of that shape in the sample")
    path.write_bytes(bytes(data))
    con = access.connect(Database=str(path))
    try:
        with pytest.raises(access.OperationalError) as caught:
            con.cursor().execute("SELECT id FROM test WHERE id > 0 ORDER BY id").fetchall()
    finally:
        con.close()
    assert (f'Database corrupted, index page {damaged} of table "test" is damaged: '
            "Unexpected order in index entries") in str(caught.value)


def test_order_of_a_second_key_column_answers_as_the_engine(samples, tmp_path):
    """L = ? ORDER BY T on an index of (L, T), in each direction of either
    column and in a file of each sort order: the rows come in the order
    sqlite3 gives over the same rows (LIMIT and OFFSET included), the
    engine sorting nothing."""
    rng = random.Random(f"{SEED}:order")
    tables = [(JET3, t, "name") for t in ("Table12", "Table12_asc_desc", "Table12_desc_asc",
                                           "Table12_desc_desc")] + [
        ("V2000/testIndexPropertiesV2000.mdb", "TableIgnoreNulls2", "row"),
        ("V2010/testIndexPropertiesV2010.accdb", "TableIgnoreNulls2", "row")]
    shown, total = [], 0
    for rel, table, key in tables:
        path = sample_copy(samples, rel, tmp_path, f"{table}-{pathlib.Path(rel).name}")
        con = access.connect(Database=str(path))
        cur = con.cursor()
        cur.execute(f"DELETE FROM {table}")
        for i in range(300):
            cur.execute(f'INSERT INTO {table}("{key}", data1, data2) VALUES(?, ?, ?)',
                        (f"x{i:03d}", rng.choice(ORDER_TEXTS), rng.choice(ORDER_NUMBERS)))
        con.commit()
        ref = copy_table(con, table)[0]
        con.close()
        con = access.connect(f"Database={path};ReadOnly=True")
        cur = con.cursor()
        plan = cur.execute(f"EXPLAIN QUERY PLAN SELECT {key} FROM {table} WHERE data1 = 'k5' "
                           f"ORDER BY data2 LIMIT 3").fetchall()
        assert not any("TEMP B-TREE" in str(r) for r in plan), plan
        for _ in range(60):
            t = rng.choice([x for x in ORDER_TEXTS if x is not None])
            d = rng.choice(["", " DESC"])
            extra = rng.choice(["", " AND data2 > 0", " AND data2 IS NOT NULL"])
            tail = rng.choice(["", f" LIMIT {rng.randrange(1, 20)}",
                               f" LIMIT {rng.randrange(1, 20)} OFFSET {rng.randrange(0, 10)}"])
            sql = f"SELECT quote(data2) FROM {table} WHERE data1 = ?{extra} ORDER BY data2{d}{tail}"
            total += 1
            want = ref.execute(sql, (t,)).fetchall()
            got = [tuple(r) for r in cur.execute(sql, (t,)).fetchall()]
            if got != want and len(shown) < 12:
                shown.append(f"{path.name}: {sql} {t!r}\n  module {got!r:.200}\n  sqlite3 {want!r:.200}")
        con.close()
    assert not shown, f"of {total} queries:\n" + "\n".join(shown)


KEY_RANGES = [
    # (condition on ID, the IDs it accepts as a Python test)
    ("ID BETWEEN 50000 AND 50099", lambda i: 50000 <= i <= 50099),
    ("ID > 49999 AND ID < 50100", lambda i: 49999 < i < 50100),
    ("ID >= 199950", lambda i: i >= 199950),
    ("ID = 70000", lambda i: i == 70000),
    ("ID > 70000.5 AND ID <= 70010", lambda i: 70000.5 < i <= 70010),
    ("ID BETWEEN 80010 AND 80000", lambda i: False),
    ("ID BETWEEN 1 AND 190000", lambda i: 1 <= i <= 190000),
    ("ID <= 5 OR ID BETWEEN 90000 AND 90003", lambda i: i <= 5 or 90000 <= i <= 90003),
]


@pytest.mark.parametrize("relative", ["bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"])
def test_wide_secondary_ranges_a_select_settles(samples, relative):
    """A SELECT over a range of the secondary index too wide for a statement
    that may write, but walked by one that only reads: the walk settles the
    conditions (the engine leaves them out) and the rows are those the
    conditions accept, at the range's ends and with NULL keys beside it."""
    con = access.connect(Database=str(samples / relative), ReadOnly=True)
    cur = con.cursor()
    qty = cur.execute("SELECT ID, Qty FROM Big").fetchall()
    values = sorted(q for _, q in qty if q is not None)
    lo, hi = values[len(values) // 4], values[len(values) * 3 // 5]
    plan = [r[1] for r in cur.execute(f"EXPLAIN SELECT count(*), sum(ID) FROM Big WHERE Qty BETWEEN {lo} AND {hi}")]
    assert not {"Lt", "Gt", "Le", "Ge"} & set(plan), plan
    for where, accepts in [(f"Qty BETWEEN {lo} AND {hi}", lambda q: lo <= q <= hi),
                           (f"Qty > {lo} AND Qty < {hi}", lambda q: lo < q < hi),
                           (f"Qty >= {lo}", lambda q: q >= lo)]:
        got = cur.execute(f"SELECT count(*), sum(ID) FROM Big WHERE {where}").fetchone()
        kept = [i for i, q in qty if q is not None and accepts(q)]
        assert tuple(got) == (len(kept), sum(kept) if kept else None), where
    con.close()


@pytest.mark.parametrize("relative", ["bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"])
def test_key_ranges_that_a_walk_reading_rows_settles(samples, tmp_path, relative):
    """Integer ranges on the key that a walk of its index settles alone while
    it reads the rows (the engine leaves the conditions out, as for a walk
    that reads only keys): the rows and an UPDATE of them are those the
    conditions accept, at the ends of the range and the table, for a
    fraction, an empty range and a range too wide for the walk."""
    path = sample_copy(samples, relative, tmp_path)
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    everything = dict(cur.execute("SELECT ID, Price FROM Big").fetchall())
    plan = [r[1] for r in cur.execute("EXPLAIN SELECT Price FROM Big WHERE ID BETWEEN 50000 AND 50099")]
    assert not {"Lt", "Gt", "Le", "Ge"} & set(plan), plan
    for where, accepts in KEY_RANGES:
        got = sorted(cur.execute(f"SELECT ID, Price FROM Big WHERE {where}").fetchall())
        assert got == sorted((i, p) for i, p in everything.items() if accepts(i)), where
    cur.execute("UPDATE Big SET Price = Price + 1 WHERE ID BETWEEN 50000 AND 50099")
    assert cur.rowcount == 100
    cur.execute("UPDATE Big SET Price = Price + 2 WHERE ID > 199990")
    con.commit()
    con.close()
    con = access.connect(Database=str(path), ReadOnly=True)
    after = dict(con.cursor().execute("SELECT ID, Price FROM Big").fetchall())
    con.close()
    assert after.keys() == everything.keys()
    for i, p in everything.items():
        step = 1 if 50000 <= i <= 50099 else 2 if i > 199990 else 0
        expected = None if p is None else p + step
        assert after[i] == expected, i


def many_batch_texts(rng, count):
    """Texts of the shape 'k' and digits that many rows share a prefix of:
    letters in either case, some with an accented, a fullwidth or an
    ignorable character inside the prefix, some past it, a few not led by
    'k' at all."""
    texts = []
    for _ in range(count):
        digits = str(rng.randrange(0, 2000))
        lead = rng.choice(["k", "k", "k", "K", "\u00e9", "q"])
        text = lead + digits
        form = rng.random()
        if form < 0.05:
            text = text[:2] + "\u00e9" + text[2:]
        elif form < 0.08:
            text = text[:1] + "\u00ad" + text[1:]
        elif form < 0.1:
            text = "\uff4b" + digits
        elif form < 0.2:
            text += rng.choice(["x", " y", "\u00e9", "-z"])
        texts.append(text)
    return texts + [None]


def test_like_prefix_over_many_batches_answers_as_the_engine(samples, tmp_path):
    """A LIKE prefix whose range of an index holds hundreds of rows over
    many data pages, read in several batches of row ids: in a count, in
    the rows read, under a LIMIT and in an UPDATE ... RETURNING of the same
    rows, every row the engine's LIKE keeps is given once, and no other,
    as sqlite3 gives them over the same rows; in either case setting."""
    rng = random.Random(f"{SEED}:like-batches")
    texts = many_batch_texts(rng, 1500)
    prefixes = ["k%", "K1%", "k5%", "k50%", "k1_%", "\u00e9%", "K19%%"]
    shown, total = [], 0
    for path, table, key, col, ref, stored in text_index_copies(samples, tmp_path, texts):
        con = access.connect(Database=str(path))
        cur = con.cursor()
        for sensitive in (0, 1):
            cur.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            ref.execute(f"PRAGMA case_sensitive_like = {sensitive}")
            for p in prefixes:
                lit = sql_text(p)
                for sql in [f'SELECT count(*) FROM {table} WHERE "{col}" LIKE {lit}',
                            f'SELECT "{key}", "{col}" FROM {table} WHERE "{col}" LIKE {lit}']:
                    total += 1
                    got, want = both_answers(cur, ref, sql, ())
                    if got != want and len(shown) < 12:
                        shown.append(f"{path.name} {table} sensitive={sensitive}: {sql}\n"
                                     f"  module {got!r:.200}\n  sqlite3 {want!r:.200}")
                # Rows of a LIMIT come in no set order: as many as asked for,
                # each once, each one the LIKE keeps.
                total += 1
                want = {r[0] for r in ref.execute(f'SELECT "{key}" FROM {table} WHERE "{col}" LIKE {lit}')}
                got = [r[0] for r in cur.execute(f'SELECT "{key}" FROM {table} WHERE "{col}" LIKE {lit} LIMIT 150')]
                if (len(got) != min(150, len(want)) or len(set(got)) != len(got) or not set(got) <= want) \
                        and len(shown) < 12:
                    shown.append(f"{path.name} {table} sensitive={sensitive}: LIMIT of {p!r} gave "
                                 f"{len(got)} rows ({len(set(got) - want)} not kept) of {len(want)}")
        # A statement writing the rows it reads meets each of them once.
        for p in ("k1%", "K5%"):
            sql = f'UPDATE {table} SET "{col}" = "{col}" || \'w\' WHERE "{col}" LIKE {sql_text(p)}'
            cur.execute(sql)
            ref.execute(sql)
            total += 1
            got, want = both_answers(cur, ref, f'SELECT "{key}", "{col}" FROM {table}', ())
            if got != want and len(shown) < 12:
                shown.append(f"{path.name} {table}: {sql}\n  module {got!r:.200}\n  sqlite3 {want!r:.200}")
        con.rollback()
        con.close()
    assert total and not shown, f"of {total} queries:\n" + "\n".join(shown)
