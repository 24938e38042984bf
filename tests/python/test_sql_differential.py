"""Queries through the Access SQL road against the same rows in SQLite.

For each sample file every table is copied into an in-memory database of
Python's sqlite3, from the engine's own export (`jetdump FILE TABLE`, itself
checked against mdb-export by test_jet_export.py), with matching affinities:
integer types INTEGER, floating and money types REAL, text TEXT, binary BLOB,
dates as the export's text. Access compares text without regard to letter
case; the copy's text columns are declared COLLATE NOCASE, which does the
same for ASCII letters, and the text values conditions use are ASCII.

A generated corpus (comparisons =, <, <=, >, >=, <>, BETWEEN, IN, IS NULL,
IS NOT NULL, LIKE, two conditions on one column, conditions on two columns
of one row, ORDER BY, GROUP BY with aggregates, a join of two tables of the
file, a subquery, decimal columns against texts that are no numbers (and
united with them), compound SELECTs whose columns mix types; on the
columns that lead an index comparisons with NULL, IS NULL, IS NOT NULL, min
and max, ranges of small and large shares and joins whose outer keys include
NULLs; the shapes an index serves: conditions two indexes serve, the first
column of a two-column index, date texts, counts of key ranges and of whole
tables, IN lists, joins probing an index and ORDER BY ... LIMIT ... OFFSET;
IN over subqueries and compound SELECTs whose affinity differs from the
column's; many AND-ed IN lists, some past the engine's first 32 conditions;
lists on one column name in several places: two aliases, the select list)
runs through `jetdump --sql` under each PartialIndex mode
and through sqlite3; the result multisets must be equal. The corpus is drawn
with a fixed random start (SQLVT_SEED overrides it). A copy of a file with
indexed Double and Single columns gains NaN, -NaN and NULL rows (NaN reads
as NULL): ordered walks and groups over those indexes must match sqlite3 in
order too. Copies of files whose indexed columns are made Decimal columns
(jetdump --make-decimal; no sample file has such an index) get seeded rows
and the same corpus. Seeded UPDATE and DELETE statements (after WITH
clauses, of tables named by string literals) write what sqlite3 writes.
"""
import os
import random
import re
import struct
import subprocess
import sqlite3

import pytest

import access
from conftest import require_jetdump, run_tool, sample_files, samples_dir

SEED = int(os.environ.get("SQLVT_SEED", "20261212"))
MODES = ["FirstFound", "Smallest", "NotUsed"]
MARK = "--next--"
INTEGER = {"Byte", "Integer", "Long Integer", "Large Number", "Yes/No"}
REAL = {"Single", "Double", "Currency", "Decimal"}
TEXT = {"Short Text", "Long Text", "Replication ID"}
DATE = {"Date/Time"}
BINARY = {"Binary", "OLE Object"}
MAX_ROWS = 5000
# Values compare to 7 significant digits: the road prints a Single value in
# its shortest 32-bit form, the copy holds the same value as a double.
# (Which rows a query selects is compared exactly.)
DIGITS = 7
DECIMAL_TEXT = re.compile(r"^-?\d+(\.\d+)?$")


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-tables")


class Quoted(str):
    """A field that was quoted in the export form (text, a date, a GUID)."""


def parse_export(text):
    """Rows of the export form, telling NULL (empty, unquoted) from the empty
    text (""): quoted fields are Quoted, unquoted ones str or None."""
    rows, row, i, n = [], [], 0, len(text)
    field, quoted, started = [], False, False
    while i < n:
        ch = text[i]
        if ch == '"' and not started:
            quoted = started = True
            i += 1
            while i < n:
                if text[i] == '"':
                    if i + 1 < n and text[i + 1] == '"':
                        field.append('"')
                        i += 2
                        continue
                    i += 1
                    break
                field.append(text[i])
                i += 1
            continue
        if ch in ",\n":
            value = "".join(field)
            row.append(Quoted(value) if quoted else (value if value else None))
            field, quoted, started = [], False, False
            if ch == "\n":
                rows.append(row)
                row = []
            i += 1
            continue
        field.append(ch)
        started = True
        i += 1
    return rows


def schema(jetdump, path):
    tables, current = {}, None
    for line in run_tool([jetdump, "--schema", path], timeout=120).split("\n"):
        parts = line.split("\t")
        if parts[0] == "table":
            current = tables.setdefault(parts[1], {"columns": [], "indexes": []})
        elif parts[0] == "column" and current is not None:
            current["columns"].append((parts[1], parts[2]))
        elif parts[0] == "index" and current is not None and len(parts) > 3:
            current["indexes"].append([c.removesuffix(" DESC") for c in parts[3:]])
    return tables


def affinity(access_type):
    if access_type == "Single":
        return "SINGLE"
    if access_type in INTEGER:
        return "INTEGER"
    if access_type in REAL:
        return "REAL"
    if access_type in TEXT:
        return "TEXT COLLATE NOCASE"
    if access_type in DATE:
        return "TEXT"
    if access_type in BINARY:
        return "BLOB"
    return None


def cell(value, kind):
    if value is None:
        return None
    if kind == "INTEGER":
        return int(value)
    if kind == "REAL":
        return float(value)
    if kind == "SINGLE":
        # The export prints a Single as its shortest text; the engine sees
        # the stored 32-bit value.
        return struct.unpack("<f", struct.pack("<f", float(value)))[0]
    if kind == "BLOB":
        return bytes.fromhex(value)
    return value


def quote(name):
    return '"' + name.replace('"', '""') + '"'


def literal(value):
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)


def load_copy(jetdump, path):
    """The sqlite3 copy and, per copied table, its columns and rows."""
    db = sqlite3.connect(":memory:")
    copied = {}
    for table, info in schema(jetdump, path).items():
        cols = [(c, affinity(t)) for c, t in info["columns"]]
        if not cols or any(a is None for _, a in cols):
            continue
        rows = parse_export(run_tool([jetdump, path, table], timeout=600))
        header, data = rows[0], rows[1:]
        if len(data) > MAX_ROWS or sorted(header) != sorted(c for c, _ in cols):
            continue
        kinds = dict(cols)
        decl = {c: "REAL" if k == "SINGLE" else k for c, k in kinds.items()}
        db.execute(f"CREATE TABLE {quote(table)} ("
                   + ", ".join(f"{quote(c)} {decl[c]}" for c in header) + ")")
        values = [[cell(v, kinds[c].split()[0]) for c, v in zip(header, r)] for r in data]
        db.executemany(f"INSERT INTO {quote(table)} VALUES ("
                       + ", ".join("?" * len(header)) + ")", values)
        copied[table] = {"columns": [(c, decl[c].split()[0]) for c in header], "rows": values,
                         "decimals": [c for c, t in info["columns"] if t == "Decimal"],
                         "dates": [c for c, t in info["columns"] if t in DATE],
                         "short_texts": [c for c, t in info["columns"] if t == "Short Text"],
                         "indexes": [ix for ix in info["indexes"] if all(c in kinds for c in ix)],
                         "leading": sorted({ix[0] for ix in info["indexes"] if ix[0] in kinds})}
    return db, copied


def ascii_text(v):
    return isinstance(v, str) and v.isascii() and v.isprintable() and "%" not in v and "_" not in v


def corpus(copied, rng):
    queries = []
    for table, info in copied.items():
        t = quote(table)
        cols, rows = info["columns"], info["rows"]
        if not rows:
            queries.append(f"SELECT * FROM {t}")
            continue
        nums = [i for i, (_, k) in enumerate(cols) if k in ("INTEGER", "REAL")]
        texts = [i for i, (_, k) in enumerate(cols) if k == "TEXT"
                 and any(ascii_text(r[i]) for r in rows)]
        queries.append(f"SELECT * FROM {t}")
        # Answered from the table's row count where it matches the rows.
        queries.append(f"SELECT count(*) FROM {t}")
        for i in nums[:4]:
            c = quote(cols[i][0])
            present = sorted({r[i] for r in rows if r[i] is not None})
            if not present:
                queries.append(f"SELECT * FROM {t} WHERE {c} IS NULL")
                continue
            v = rng.choice(present)
            lo, hi = sorted((rng.choice(present), rng.choice(present)))
            for op in ("=", "<", "<=", ">", ">=", "<>"):
                queries.append(f"SELECT * FROM {t} WHERE {c} {op} {literal(v)}")
            queries += [
                f"SELECT * FROM {t} WHERE {c} BETWEEN {literal(lo)} AND {literal(hi)}",
                f"SELECT * FROM {t} WHERE {c} > {literal(lo)} AND {c} < {literal(hi)}",
                f"SELECT * FROM {t} WHERE {c} >= {literal(lo)} AND {c} <= {literal(lo)}",
                f"SELECT * FROM {t} WHERE {c} IN ({', '.join(literal(rng.choice(present)) for _ in range(3))})",
                f"SELECT * FROM {t} WHERE {c} IS NULL",
                f"SELECT * FROM {t} WHERE {c} IS NOT NULL",
                # Descending: a result column without a declared type takes
                # the type of its first value, which must not be the NULL group.
                f"SELECT {c}, count(*), min({c}), max({c}) FROM {t} GROUP BY {c} ORDER BY {c} DESC",
                f"SELECT * FROM {t} WHERE {c} IN (SELECT {c} FROM {t} WHERE {c} >= {literal(v)})",
                # A count of distinct values: one row of each key, where an
                # index's keys hold the column.
                f"SELECT count(DISTINCT {c}) FROM {t}",
                f"SELECT count(DISTINCT {c}) FROM {t} WHERE {c} > {literal(lo)}",
            ]
        for i in texts[:2]:
            c = quote(cols[i][0])
            values = [r[i] for r in rows if ascii_text(r[i])]
            v = rng.choice(values)
            queries += [
                f"SELECT * FROM {t} WHERE {c} = {literal(v)}",
                f"SELECT * FROM {t} WHERE {c} = {literal(v.upper())}",
                f"SELECT * FROM {t} WHERE {c} LIKE {literal(v[:2] + '%')}",
                f"SELECT {c}, count(*) FROM {t} GROUP BY {c}",
            ]
        for name in info["decimals"][:2]:
            # Decimals reach the engine as text and compare by their own
            # collation; a text that is no number orders after the numbers.
            c = quote(name)
            word = rng.choice(["abc", "x", "Decimal", "1e", "-"])
            queries += [
                f"SELECT * FROM {t} WHERE {c} IN ('', {literal(word)})",
                f"SELECT * FROM {t} WHERE {c} = 'abc' OR {c} = {literal(word)}",
                f"SELECT * FROM {t} WHERE {c} < {literal(word)}",
                f"SELECT * FROM {t} WHERE {c} >= ''",
                f"SELECT * FROM {t} WHERE {c} IN (SELECT '' UNION ALL SELECT {literal(word)})",
                f"SELECT count(*) FROM (SELECT {c} FROM {t} UNION SELECT {literal(word)} "
                f"UNION SELECT '')",
                # The union's column declares the decimal type, yet holds texts.
                f"SELECT {c} FROM {t} UNION SELECT {literal(word)}",
                f"SELECT {c} FROM {t} UNION ALL SELECT {c} FROM {t}",
            ]
            if texts:
                queries.append(f"SELECT {c} FROM {t} UNION SELECT {quote(cols[texts[0]][0])} FROM {t}")
        queries += mixed_compounds(t, cols, info["decimals"], rng)
        if len(nums) >= 2:
            r = rng.choice(rows)
            a, b = nums[0], nums[1]
            if r[a] is not None and r[b] is not None:
                queries.append(f"SELECT * FROM {t} WHERE {quote(cols[a][0])} = {literal(r[a])} "
                               f"AND {quote(cols[b][0])} = {literal(r[b])}")
    queries += null_key_corpus(copied, rng)
    queries += index_shape_corpus(copied, rng)
    queries += in_list_corpus(copied, rng)
    queries += affinity_corpus(copied, rng)
    ints = [(t, c) for t, info in copied.items() for c, k in info["columns"] if k == "INTEGER"]
    if len(ints) >= 2:
        (t1, c1), (t2, c2) = rng.sample(ints, 2)
        if t1 != t2:
            queries.append(f"SELECT count(*), sum(a.{quote(c1)}) FROM {quote(t1)} a "
                           f"JOIN {quote(t2)} b ON a.{quote(c1)} = b.{quote(c2)}")
    queries += many_lists_corpus(copied, rng)
    queries += same_name_lists_corpus(copied, rng)
    return queries


LITERALS = ["'abc'", "-1110.554", "7", "1099511627776", "x'00ff'", "''", "NULL"]
# Heads the queries whose quoted results are texts whatever they look like:
# no decimal reaches them as its text.
MIXED = "/* mixed */ "


def mixed_compounds(t, cols, decimals, rng):
    """Compound SELECTs whose columns mix types (columns of two kinds of one
    table, a column and a literal): each value keeps the storage class the
    engine holds it in. Decimal columns are left out: the copy holds them as
    doubles, the engine as their exact text where a double would not be."""
    by_kind = {}
    for i, (name, k) in enumerate(cols):
        if name not in decimals:
            by_kind.setdefault(k, []).append(quote(name))
    if not by_kind:
        return []
    queries = []
    if len(by_kind) >= 2:
        for _ in range(3):
            ka, kb = rng.sample(sorted(by_kind), 2)
            a, b = rng.choice(by_kind[ka]), rng.choice(by_kind[kb])
            queries.append(f"SELECT {a} FROM {t} UNION ALL SELECT {b} FROM {t}")
            if "TEXT" not in (ka, kb):  # text compares by the column's collation
                queries.append(f"SELECT {b}, {a} FROM {t} UNION SELECT {a}, {b} FROM {t}")
    c = rng.choice([n for names in by_kind.values() for n in names])
    lit = rng.choice(LITERALS)
    queries += [f"SELECT {c} FROM {t} UNION ALL SELECT {lit}",
                f"SELECT {lit} UNION ALL SELECT {c} FROM {t}",
                f"SELECT x FROM (SELECT {c} AS x FROM {t} UNION ALL SELECT {lit})"]
    return [MIXED + q for q in queries]


def affinity_corpus(copied, rng):
    """x IN (SELECT y) and IN over compound SELECTs where the affinities of
    x and y differ: a Short Text column (indexed ones first) against an
    integer column or an integer constant of a text it holds, and an
    integer column against a text column. The IN compares as numbers when
    either side is numeric; a compound takes the affinity of its last
    SELECT. A few per table."""
    queries = []
    for table, info in copied.items():
        t = quote(table)
        cols, rows = info["columns"], info["rows"]
        position = {c: i for i, (c, _) in enumerate(cols)}
        ints = [c for c, k in cols if k == "INTEGER"]
        texts = sorted(info["short_texts"], key=lambda c: c not in info["leading"])[:2]
        if not ints or not texts or not rows:
            continue
        for name in texts:
            other = rng.choice(ints)
            c, n = quote(name), quote(other)
            present = [r[position[name]] for r in rows if ascii_text(r[position[name]])]
            word = literal(rng.choice(present)) if present else "'x'"
            numeric = literal(rng.choice([v for v in present if DECIMAL_TEXT.match(v.strip())]
                                         or ["0"]))
            number = rng.choice([r[position[other]] for r in rows
                                 if r[position[other]] is not None] or [0])
            queries += [
                f"SELECT count(*) FROM {t} WHERE {c} IN (SELECT {n} FROM {t})",
                f"SELECT {c} FROM {t} WHERE {c} IN (SELECT CAST({int(number)} AS INTEGER))",
                f"SELECT count(*) FROM {t} WHERE {c} IN (SELECT {word} UNION SELECT {n} FROM {t})",
                f"SELECT count(*) FROM {t} WHERE {c} IN (SELECT {n} FROM {t} UNION ALL SELECT {word})",
                f"SELECT count(*) FROM {t} WHERE {n} IN (SELECT {c} FROM {t})",
                # A text that reads as a number equals that number as a REAL.
                f"SELECT count(*) FROM {t} WHERE {c} IN (SELECT CAST({c} AS REAL) FROM {t})",
                f"SELECT {c} FROM {t} WHERE {c} IN (SELECT 'x' UNION ALL SELECT CAST({c} AS REAL) "
                f"FROM {t})",
                f"SELECT {c} FROM {t} WHERE {c} IN (SELECT CAST({numeric} AS REAL))",
                f"SELECT count(*) FROM {t} WHERE {c} IN (SELECT {word} UNION SELECT CAST({numeric} "
                f"AS INTEGER))",
                f"SELECT count(*) FROM {t} WHERE {c} IN (SELECT {n} FROM {t}) AND {n} IS NOT NULL",
            ]
    return queries


def null_key_corpus(copied, rng):
    """Shapes on the columns that lead an index: comparisons with NULL, IS
    NULL and IS NOT NULL, min and max, ranges holding small and large shares
    of the rows, and joins whose outer keys include NULLs."""
    queries = []
    for table, info in copied.items():
        t = quote(table)
        cols, rows = info["columns"], info["rows"]
        position = {c: i for i, (c, _) in enumerate(cols)}
        for name in info["leading"][:3]:
            i, kind, c = position[name], cols[position[name]][1], quote(name)
            if kind == "BLOB":
                continue  # the export form tells no empty bytes from NULL
            present = sorted({r[i] for r in rows if r[i] is not None and not isinstance(r[i], bytes)},
                             key=lambda v: (isinstance(v, str), v))
            queries += [
                f"SELECT * FROM {t} WHERE {c} = NULL",
                f"SELECT * FROM {t} WHERE {c} > NULL OR {c} <> NULL",
                f"SELECT * FROM {t} WHERE {c} IS NULL",
                f"SELECT * FROM {t} WHERE {c} IS NOT NULL",
                f"SELECT count(*) FROM {t} a CROSS JOIN {t} b ON b.{c} = a.{c}",
                f"SELECT min({c}), max({c}), count({c}), count(*) FROM {t}",
                f"SELECT min({c}), max({c}) FROM {t} WHERE {c} IS NOT NULL",
                # Every key value, read from the index entries alone.
                f"SELECT {c}, count(*) FROM {t} WHERE {c} IS NOT NULL GROUP BY {c}",
                f"SELECT count(*) FROM {t} WHERE {c} IS NOT NULL",
            ]
            if present and kind != "TEXT":
                v = rng.choice(present)
                queries += [
                    f"SELECT * FROM {t} WHERE {c} IN (NULL, {literal(v)})",
                    f"SELECT * FROM {t} WHERE {c} IS NULL OR {c} = {literal(v)}",
                ]
                # Bounds at a tenth, half and nine tenths of the values: a
                # range of a small and of a large share of the rows.
                for share in (0.1, 0.5, 0.9):
                    b = present[min(len(present) - 1, int(share * len(present)))]
                    queries += [f"SELECT * FROM {t} WHERE {c} >= {literal(b)}",
                                f"SELECT * FROM {t} WHERE {c} < {literal(b)} AND {c} IS NOT NULL"]
                # Two bounds around the middle, a drawn share of 20% to 80%
                # of the values: a small table's pages fit in its cache, and
                # the planner walks such a range where a larger table's is
                # scanned. (Drawn apart, so that the corpus's other draws
                # stay as they were.)
                share = random.Random(f"{SEED}:{table}:{name}").uniform(0.2, 0.8)
                lo = present[int((1 - share) / 2 * (len(present) - 1))]
                hi = present[int((1 + share) / 2 * (len(present) - 1))]
                queries.append(f"SELECT * FROM {t} WHERE {c} BETWEEN {literal(lo)} AND {literal(hi)}")
            # Outer rows whose key (another column of the same kind) is NULL.
            for j, (other, k) in enumerate(cols):
                if j != i and k == kind and any(r[j] is None for r in rows):
                    queries.append(f"SELECT a.*, b.{c} FROM {t} a CROSS JOIN {t} b "
                                   f"ON b.{c} = a.{quote(other)}")
                    break
    return queries


def index_shape_corpus(copied, rng):
    """Shapes an index serves, on the columns its indexes hold (numbers,
    dates and decimals): two conditions that different indexes serve, a
    condition on the first column of a two-column index alone and with one
    on its second, date texts in the engine's form and in others, counts
    of key ranges and of NULL keys (on integer columns also against
    integer constants, which the index walk settles alone), IN lists and
    joins that probe the index, and ORDER BY ... LIMIT ... OFFSET of the
    ordered column."""
    queries = []
    for table, info in copied.items():
        t = quote(table)
        cols, rows = info["columns"], info["rows"]
        position = {c: i for i, (c, _) in enumerate(cols)}

        def values(name):
            i = position[name]
            return sorted({r[i] for r in rows if r[i] is not None and not isinstance(r[i], bytes)},
                          key=lambda v: (isinstance(v, str), v))

        def usable(name):
            kind = cols[position[name]][1]
            return kind in ("INTEGER", "REAL") or name in info["dates"]

        leading = [ix[0] for ix in info["indexes"] if usable(ix[0]) and values(ix[0])]
        for name in leading[:3]:
            c, present = quote(name), values(name)
            lo, hi = sorted((rng.choice(present), rng.choice(present)))
            v = rng.choice(present)
            queries += [
                f"SELECT count(*) FROM {t} WHERE {c} BETWEEN {literal(lo)} AND {literal(hi)}",
                f"SELECT count(*), count({c}) FROM {t} WHERE {c} IS NULL OR {c} >= {literal(v)}",
                f"SELECT {c}, count(*) FROM {t} WHERE {c} <= {literal(hi)} GROUP BY {c}",
                f"SELECT * FROM {t} WHERE {c} IN ({', '.join(literal(rng.choice(present)) for _ in range(4))}, NULL)",
                f"SELECT count(*) FROM {t} a JOIN {t} b ON b.{c} = a.{c} WHERE a.{c} <= {literal(hi)}",
            ]
            if cols[position[name]][1] == "INTEGER":
                # Conditions a walk of the index settles alone (the engine
                # leaves them out), beside ones it must still check: a
                # fraction, a contradiction, bounds past the column's type.
                queries += [
                    f"SELECT count(*) FROM {t} WHERE {c} IS NULL",
                    f"SELECT count(*) FROM {t} WHERE {c} > {int(lo)} AND {c} <= {int(hi)}",
                    f"SELECT count(*) FROM {t} WHERE {c} = {int(v)}",
                    f"SELECT count(*) FROM {t} WHERE {c} >= -1 AND {c} < 4294967296",
                    f"SELECT count(*) FROM {t} WHERE {c} < -9223372036854775807",
                    f"SELECT count(*) FROM {t} WHERE {c} > {int(v)}.5",
                    f"SELECT count(*) FROM {t} WHERE {c} = {int(v)} AND {c} > {int(hi)}",
                    # The same where the walk reads the rows: a narrow
                    # range, where the walk is the road taken, and a wide one.
                    f"SELECT * FROM {t} WHERE {c} BETWEEN {int(v)} AND {int(v) + 2}",
                    f"SELECT * FROM {t} WHERE {c} > {int(v) - 1} AND {c} < {int(v) + 1}",
                    f"SELECT * FROM {t} WHERE {c} >= {int(lo)} AND {c} <= {int(hi)}",
                    f"SELECT * FROM {t} WHERE {c} = {int(v)} AND {c} > {int(v)}.5",
                ]
            for order in ("", " DESC"):
                k = rng.randrange(0, max(1, len(rows)))
                queries.append(f"SELECT {c} FROM {t} ORDER BY {c}{order} LIMIT 3 OFFSET {k}")
            if name in info["dates"]:
                d = str(v)
                # A day's text equals the day's midnight in the table, but
                # not the copy's text of it: the short form is asked only of
                # a day the column holds no midnight of.
                day = d[:10]
                if any(str(p) == day + " 00:00:00" for p in present):
                    day += " 00:00:00"
                queries += [
                    f"SELECT * FROM {t} WHERE {c} >= {literal(d[:10])}",
                    f"SELECT * FROM {t} WHERE {c} < {literal(d[:10] + ' 12:00:00.5')}",
                    f"SELECT * FROM {t} WHERE {c} = {literal(day)} OR {c} = {literal(d)}",
                    # A text in another form narrows nothing (a number-like
                    # text would read as a number here, not in the copy).
                    f"SELECT * FROM {t} WHERE {c} > {literal(d[:7])}",
                ]
        # Conditions that two indexes serve, each the narrower in turn.
        if len(leading) >= 2:
            a, b = rng.sample(leading[:3], 2)
            pa, pb = values(a), values(b)
            la, ha = sorted((rng.choice(pa), rng.choice(pa)))
            queries += [
                f"SELECT * FROM {t} WHERE {quote(a)} BETWEEN {literal(la)} AND {literal(ha)} "
                f"AND {quote(b)} >= {literal(pb[0])}",
                f"SELECT * FROM {t} WHERE {quote(b)} > {literal(rng.choice(pb))} "
                f"AND {quote(a)} = {literal(rng.choice(pa))}",
            ]
        # The first column of a two-column index, alone and with the second.
        for ix in info["indexes"]:
            if len(ix) < 2 or not values(ix[0]):
                continue
            first, second = quote(ix[0]), quote(ix[1])
            f = rng.choice(values(ix[0]))
            queries += [f"SELECT * FROM {t} WHERE {first} = {literal(f)}",
                        f"SELECT * FROM {t} WHERE {first} IS NULL"]
            if values(ix[1]) and usable(ix[1]):
                s = rng.choice(values(ix[1]))
                queries += [f"SELECT * FROM {t} WHERE {first} = {literal(f)} AND {second} >= {literal(s)}",
                            f"SELECT * FROM {t} WHERE {second} = {literal(s)}"]
    return queries


def in_list_corpus(copied, rng):
    """IN, IN (SELECT ...) and NOT IN on number columns that lead an index
    (each value a probe) and on ones no index serves (the engine checks the
    list on each row of one scan), with NULL and repeated values in the
    lists and subqueries that yield NULL and repeated rows, alone and beside
    a condition on another column."""
    queries = []
    for table, info in copied.items():
        t = quote(table)
        cols, rows = info["columns"], info["rows"]
        if not rows:
            continue
        leading = set(info["leading"])
        nums = [i for i, (_, k) in enumerate(cols) if k in ("INTEGER", "REAL")]
        indexed = [i for i in nums if cols[i][0] in leading]
        plain = [i for i in nums if cols[i][0] not in leading]
        for i in indexed[:2] + plain[:2]:
            c = quote(cols[i][0])
            present = sorted({r[i] for r in rows if r[i] is not None})
            if not present:
                continue
            picks = [rng.choice(present) for _ in range(3)]
            listed = ", ".join([literal(v) for v in picks + [picks[0]]] + ["NULL"])
            lo = rng.choice(present)
            other = quote(cols[rng.choice(nums)][0])
            queries += [
                f"SELECT * FROM {t} WHERE {c} IN ({listed})",
                f"SELECT count(*) FROM {t} WHERE {c} NOT IN ({listed})",
                f"SELECT count(*) FROM {t} WHERE {c} NOT IN ({', '.join(literal(v) for v in picks)})",
                f"SELECT * FROM {t} WHERE {c} IN (SELECT {c} FROM {t} WHERE {c} <= {literal(lo)})",
                f"SELECT count(*), min({c}), max({c}) FROM {t} "
                f"WHERE {c} IN (SELECT {c} FROM {t} UNION ALL SELECT NULL)",
                f"SELECT count(*) FROM {t} WHERE {c} NOT IN (SELECT {c} FROM {t} WHERE {c} > {literal(lo)})",
                f"SELECT count(*) FROM {t} WHERE {c} NOT IN "
                f"(SELECT {c} FROM {t} WHERE {c} > {literal(lo)} AND {c} IS NOT NULL)",
                f"SELECT * FROM {t} WHERE {c} IN ({listed}) AND {other} IS NOT NULL",
                f"SELECT * FROM {t} WHERE {other} IN (SELECT {c} FROM {t}) AND {c} IN ({listed})",
            ]
    return queries


def many_lists_corpus(copied, rng, statements=4):
    """Many AND-ed conditions of which several are IN lists, on columns that
    lead an index and on others, one column listed more than once, some of
    them after more than 32 other conditions (the engine flags only its
    first 32 conditions of a table as lists): NULL and repeated values,
    number columns against the texts of their numbers ('01307' and 1307),
    text columns against numbers and other letter cases, IN (SELECT ...),
    IN (VALUES ...) and NOT IN."""
    queries = []
    for table, info in copied.items():
        t = quote(table)
        cols, rows = info["columns"], info["rows"]
        left_out = set(info["decimals"]) | set(info["dates"])
        nums = [i for i, (c, k) in enumerate(cols) if k in ("INTEGER", "REAL") and c not in left_out
                and any(r[i] is not None for r in rows)]
        texts = [i for i, (c, k) in enumerate(cols) if k == "TEXT" and c not in left_out
                 and any(ascii_text(r[i]) for r in rows)]
        if not rows or not nums + texts:
            continue
        # The listed columns: two number columns, those that lead an index
        # first, and a text column.
        listed = sorted(nums, key=lambda i: cols[i][0] not in info["leading"])[:2] + texts[:1]

        def value(i):
            if i in texts:
                v = rng.choice([r[i] for r in rows if ascii_text(r[i])])
                return literal(rng.choice([v, v.upper(), v.lower(), "05", 5]))
            v = rng.choice([r[i] for r in rows if r[i] is not None])
            text = str(int(v)) if float(v).is_integer() else repr(v)
            return rng.choice([literal(v), literal(v), literal(text),
                               literal("0" + text) if not text.startswith("-") else literal(v)])

        def in_list(i):
            c = quote(cols[i][0])
            values = [value(i) for _ in range(rng.randrange(1, 13))]
            values += rng.sample(values, min(2, len(values))) + ["NULL"] * rng.randrange(0, 2)
            rng.shuffle(values)
            shape = rng.randrange(5)
            if shape == 0:
                return f"{c} IN (VALUES {', '.join(f'({v})' for v in values)})"
            if shape == 1 and i in texts and nums:
                # A number column's values: the IN compares as numbers.
                return f"{c} IN (SELECT {quote(cols[rng.choice(nums)][0])} FROM {t})"
            if shape == 1:
                return f"{c} IN (SELECT {c} FROM {t} WHERE {c} >= {value(i)})"
            if shape == 2:
                return f"{c} NOT IN ({', '.join(v for v in values if v != 'NULL')})"
            return f"{c} IN ({', '.join(values)})"

        def other():
            i = rng.choice(nums) if nums else None
            if i is None or rng.random() < 0.5:
                return "rowid > -1"
            low = min(r[i] for r in rows if r[i] is not None)
            return f"{quote(cols[i][0])} >= {literal(low)}"

        for _ in range(statements):
            conditions = [other() for _ in range(rng.choice([0, 5, 31, 33, 40]))]
            for _ in range(rng.randrange(2, 6)):
                conditions.insert(rng.randrange(len(conditions) + 1), in_list(rng.choice(listed)))
            where = " AND ".join(conditions)
            queries += [f"SELECT * FROM {t} WHERE {where}", f"SELECT count(*) FROM {t} WHERE {where}"]
    return queries


def same_name_lists_corpus(copied, rng):
    """IN lists on one column name in several places: two aliases of a table
    joined by a number column that leads an index, each alias with a list
    of its own length (one from a SELECT), and a list in the select list or
    a CASE beside the condition's list. The joined column holds each value
    a few times at most, so that the joins stay small."""
    queries = []
    for table, info in copied.items():
        t = quote(table)
        cols, rows = info["columns"], info["rows"]
        position = {c: i for i, (c, _) in enumerate(cols)}
        for name in info["leading"][:2]:
            i = position[name]
            if cols[i][1] not in ("INTEGER", "REAL"):
                continue
            present = [r[i] for r in rows if r[i] is not None]
            if not present or len(set(present)) * 4 < len(present):
                continue
            c = quote(name)
            values = sorted(set(present))

            def listed(count):
                return ", ".join(literal(rng.choice(values)) for _ in range(count))

            short, long = listed(rng.randrange(1, 3)), listed(rng.randrange(8, 40))
            hi = literal(rng.choice(values))
            queries += [
                f"SELECT count(*), sum(b.{c}) FROM {t} a CROSS JOIN {t} b WHERE a.{c} <= {hi} "
                f"AND a.{c} IN ({short}) AND b.{c} IN ({long}) AND b.{c} = a.{c}",
                f"SELECT count(*), sum(b.{c}) FROM {t} a CROSS JOIN {t} b WHERE a.{c} <= {hi} "
                f"AND b.{c} IN ({long}) AND b.{c} = a.{c} AND a.{c} IN (SELECT {c} FROM {t})",
                f"SELECT count(*), max(a.{c} IN ({long})) FROM {t} a JOIN {t} b ON b.{c} = a.{c} "
                f"WHERE b.{c} IN ({short})",
                f"SELECT {c} IN ({long}), CASE WHEN {c} IN ({short}) THEN 1 END, count(*) FROM {t} "
                f"WHERE {c} IN ({short}) GROUP BY 1, 2",
            ]
    return queries


def number_or_hex(text):
    """An unquoted field: a number, or binary bytes in hexadecimal (read as
    a number when the digits happen to form one, on both sides alike)."""
    try:
        return (1, float(f"{float(text):.{DIGITS}g}"))
    except ValueError:
        return (2, text)


def norm(v):
    """A sqlite3 value in the form road cells take."""
    if v is None:
        return (0, "")
    if isinstance(v, bytes):
        return number_or_hex(v.hex().upper())
    if isinstance(v, (int, float)):
        return (1, float(f"{float(v):.{DIGITS}g}"))
    return (3, v)


def road_norm(v, numeric):
    """numeric: the copy's value in this column is a number. Decimal values
    reach the engine as text (every digit kept), so an aggregate over a
    decimal column is a quoted decimal text: it compares as its number."""
    if v is None:
        return (0, "")
    if isinstance(v, Quoted):
        if numeric and DECIMAL_TEXT.match(v):
            return (1, float(f"{float(v):.{DIGITS}g}"))
        return (3, str(v))
    return number_or_hex(v)


def numeric_columns(rows):
    kinds = {}
    for row in rows:
        for i, v in enumerate(row):
            if v is not None:
                kinds.setdefault(i, isinstance(v, (int, float)))
    return kinds


def road_results(jetdump, path, mode, queries):
    args = [jetdump, "--sql", f"--partial-index={mode}", path]
    for q in queries:
        args += [q, f"SELECT '{MARK}' AS mark"]
    text = run_tool(args, timeout=600)
    results, current = [], []
    for row in parse_export(text):
        if row == [MARK] and isinstance(row[0], Quoted):
            results.append(current[1:-1])  # without its header and the mark's header
            current = []
        else:
            current.append(row)
    return results


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: str(p.relative_to(samples_dir())))
def test_queries_agree_with_sqlite(jetdump, path):
    db, copied = load_copy(jetdump, path)
    if not copied:
        pytest.skip("no table of plain types")
    rng = random.Random(f"{SEED}:{path.name}")
    queries = corpus(copied, rng)
    copies = [db.execute(q).fetchall() for q in queries]
    expected = [sorted(tuple(norm(v) for v in row) for row in rows) for rows in copies]
    numeric = [{} if q.startswith(MIXED) else numeric_columns(rows)
               for q, rows in zip(queries, copies)]
    for mode in MODES:
        got = road_results(jetdump, path, mode, queries)
        assert len(got) == len(queries)
        problems = []
        for q, want, rows, kinds in zip(queries, expected, got, numeric):
            have = sorted(tuple(road_norm(v, kinds.get(i, False)) for i, v in enumerate(row))
                          for row in rows)
            if have != want:
                problems.append(f"{q}\n  road:   {have[:4]}\n  sqlite: {want[:4]}")
        assert not problems, (f"{mode}: {len(problems)} of {len(queries)} queries differ\n"
                              + "\n".join(problems[:8]))


# Texts of small numbers in several forms, which an IN compares as those
# numbers where its values are numbers, and words.
LIST_TEXTS = ["05", "5", " 5", "5.0", "+5", "012", "12", "1.2e1", "x", "baz", "Baz", None]


def fill_foreign_keys(cur, rng):
    """Table1 of indexTestV2000.mdb: indexed number columns (a key and two
    foreign keys) repeating their values."""
    for i in range(3, 40):
        cur.execute("INSERT INTO Table2 (id, data) VALUES (?, ?)", (i, f"foo{i}"))
    for i in range(7):
        cur.execute("INSERT INTO Table3 (id, data) VALUES (?, ?)", (i, f"bar{i}"))
    for i in range(100, 500):
        cur.execute("INSERT INTO Table1 (id, otherfk1, otherfk2, data, otherfk3) "
                    "VALUES (?, ?, ?, ?, ?)",
                    (i, i % 40, i % 7, rng.choice(LIST_TEXTS), rng.choice([0, 12, 5, None])))
    return "Table1"


def fill_text_index(cur, rng):
    """Table11 of testIndexCodesV1997.mdb: an auto-number key and an indexed
    text column holding texts of the key's numbers."""
    for _ in range(300):
        cur.execute("INSERT INTO Table11 (data) VALUES (?)", (rng.choice(LIST_TEXTS),))
    return "Table11"


@pytest.mark.parametrize("rel, fill", [("V2000/indexTestV2000.mdb", fill_foreign_keys),
                                       ("V1997/testIndexCodesV1997.mdb", fill_text_index)],
                         ids=["number-indexes", "text-index"])
def test_many_in_lists_agree_with_sqlite(jetdump, tmp_path, rel, fill):
    """Many AND-ed IN lists over a table of a few hundred rows: the rows are
    sqlite3's over the same rows."""
    path = tmp_path / "lists.mdb"
    path.write_bytes((samples_dir() / rel).read_bytes())
    rng = random.Random(f"{SEED}:lists:{rel}")
    con = access.connect(Database=str(path))
    table = fill(con.cursor(), rng)
    con.commit()
    con.close()
    db, copied = load_copy(jetdump, str(path))
    queries = many_lists_corpus({table: copied[table]}, rng, statements=40)
    assert_corpus_agrees(jetdump, str(path), db, queries)


# No sample file has an index on a Decimal column: these copies get them
# (jetdump --make-decimal turns an empty table's indexed column into a
# Decimal column): (file, table, [(column, precision, scale)], the text
# columns of the rows loaded, whether the first decimal is a primary key).
# Ascending and descending indexes of a Jet4 file; a primary key (its auto
# number gone) of an Access 2007 file, whose decimal keys take the newer
# form; and the second column of a two-column index that ignores nulls in an
# Access 2010 file.
DECIMAL_FIXTURES = [
    ("V2000/delColTestV2000.mdb", "Table1", [("id", 18, 4), ("id2", 28, 6)], ["data", "data2"], False),
    ("V2000/compIndexTestV2000.mdb", "Table1", [("CD_AGENTE", 10, 2)], ["RS_AGENTE", "DC_AGENTE"],
     False),
    ("V2007/oldDatesV2007.accdb", "Table1", [("ID", 24, 5)], [], True),
    ("V2010/testIndexPropertiesV2010.accdb", "TableIgnoreNulls2", [("data2", 20, 3)],
     ["row", "data1"], False),
]


def decimal_value(rng, precision, scale):
    """A decimal text of at most 15 significant digits (the copy holds it
    as a double), a tenth of them NULL and some at zero."""
    r = rng.random()
    if r < 0.1:
        return "NULL"
    if r < 0.15:
        return "0"
    whole = min(precision - scale, 15 - min(scale, 6))
    digits = min(scale, 6)
    n = rng.randrange(-10 ** (whole + digits) + 1, 10 ** (whole + digits))
    if rng.random() < 0.5:  # small values, where most rows lie
        n //= 10 ** max(0, whole - 2)
    sign = "-" if n < 0 else ""
    text = str(abs(n)).rjust(digits + 1, "0")
    return sign + (text[:-digits] + "." + text[-digits:] if digits else text)


@pytest.mark.parametrize("relative, table, columns, others, key", DECIMAL_FIXTURES,
                         ids=[f[0] for f in DECIMAL_FIXTURES])
def test_decimal_indexes_agree_with_sqlite(jetdump, tmp_path, relative, table, columns, others, key):
    src = samples_dir() / relative
    if not src.is_file():
        pytest.skip(f"{relative} not found")
    path = tmp_path / src.name
    path.write_bytes(src.read_bytes())
    run_tool([jetdump, "--sql", path, f"DELETE FROM {quote(table)}"], timeout=120)
    for name, precision, scale in columns:
        run_tool([jetdump, "--make-decimal", path, table, name, precision, scale], timeout=120)
    rng = random.Random(f"{SEED}:{relative}:decimals")
    keys = [rng.choice(["k1", "k2", "K2", "k3", None]) for _ in range(300)]
    rows, taken = [], set()
    for i in range(300):
        texts = [literal(f"r{i}"), literal(keys[i]) if keys[i] else "NULL"]
        values = [decimal_value(rng, p, s) for _, p, s in columns]
        # A primary key: each value once, none NULL.
        while key and (values[0] == "NULL" or float(values[0]) in taken):
            values[0] = decimal_value(rng, columns[0][1], columns[0][2])
        taken.add(float(values[0]) if values[0] != "NULL" else None)
        rows.append("(" + ", ".join(values + texts[:len(others)]) + ")")
    names = ", ".join(quote(c) for c in [n for n, _, _ in columns] + others)
    run_tool([jetdump, "--sql", path, f"INSERT INTO {quote(table)} ({names}) VALUES " + ", ".join(rows)],
             timeout=120)
    assert "mismatch" not in run_tool([jetdump, "--check-indexes", path], timeout=120)
    db, copied = load_copy(jetdump, path)
    assert table in copied and copied[table]["decimals"]
    assert_corpus_agrees(jetdump, path, db, corpus({table: copied[table]}, rng))


def assert_corpus_agrees(jetdump, path, db, queries):
    """The queries give the same multisets of rows through the road, under
    each PartialIndex mode, as over the sqlite3 copy db."""
    want = [sorted(tuple(norm(v) for v in r) for r in db.execute(q).fetchall()) for q in queries]
    kinds = [{} if q.startswith(MIXED) else numeric_columns(db.execute(q).fetchall())
             for q in queries]
    for mode in MODES:
        got = road_results(jetdump, path, mode, queries)
        problems = []
        for q, w, rows_, k in zip(queries, want, got, kinds):
            have = sorted(tuple(road_norm(v, k.get(i, False)) for i, v in enumerate(r)) for r in rows_)
            if have != w:
                problems.append(f"{q}\n  road:   {have[:4]}\n  sqlite: {w[:4]}")
        assert not problems, (f"{mode}: {len(problems)} of {len(queries)} queries differ\n"
                              + "\n".join(problems[:8]))


def number_text(rng):
    """A text that reads as a small number in one of the forms the engine
    reads as numbers (leading zeros, blanks, a sign, a fraction or an
    exponent of zero), or one that does not."""
    k = rng.randrange(0, 40)
    return rng.choice([str(k), f"0{k}", f" {k}", f"{k} ", f"{k}.0", f"{k}e0", f"+{k}", f"x{k}",
                       f"{k}x", None])


def test_number_texts_in_a_text_index_agree_with_sqlite(jetdump, tmp_path):
    """An indexed Text column holding texts that read as numbers, beside an
    integer key: the corpus, with its IN subqueries and compound SELECTs
    whose affinity is numeric, answers as sqlite3 over the same rows."""
    relative, table = "V1997/testIndexCodesV1997.mdb", "Table11"
    src = samples_dir() / relative
    if not src.is_file():
        pytest.skip(f"{relative} not found")
    path = tmp_path / src.name
    path.write_bytes(src.read_bytes())
    rng = random.Random(f"{SEED}:number-texts")
    values = ", ".join(f"({literal(t) if t is not None else 'NULL'})"
                       for t in (number_text(rng) for _ in range(200)))
    run_tool([jetdump, "--sql", path, f"INSERT INTO {table} (data) VALUES {values}"], timeout=120)
    db, copied = load_copy(jetdump, path)
    assert table in copied and copied[table]["short_texts"] == ["data"]
    assert_corpus_agrees(jetdump, path, db, corpus({table: copied[table]}, rng))


QUERY_FILES = ["V1997/queryTestV1997.mdb", "V2000/queryTestV2000.mdb", "V2003/queryTestV2003.mdb",
               "V2007/queryTestV2007.accdb", "V2010/queryTestV2010.accdb"]
VIEW_HEAD = re.compile(r'^CREATE VIEW ("(?:[^"]|"")*"|\S+) AS ', re.S)


@pytest.mark.parametrize("rel", QUERY_FILES)
def test_stored_query_views_agree_with_their_sql_on_the_copy(jetdump, rel):
    """Every stored select and union query is a view. A view made from the
    query's SQL gives the rows that SQL gives on the sqlite3 copy; reading a
    query the engine cannot run fails with an error that names the query.
    (mdb-queries is no oracle here: it prints these queries without their
    joins.)"""
    path = samples_dir() / rel
    if not path.is_file():
        pytest.skip(f"{rel} not found")
    db, copied = load_copy(jetdump, path)
    views = parse_export(run_tool([jetdump, "--sql", path,
                                   "SELECT name, sql FROM sqlite_master WHERE type = 'view'"],
                                  timeout=120))[1:]
    assert views, "no stored query became a view"
    for name, text in views:
        m = VIEW_HEAD.match(text)
        assert m, text
        body = text[m.end():]
        if "ax_stored_query_failure(" in body:
            r = subprocess.run([str(jetdump), "--sql", str(path), f"SELECT * FROM {quote(name)}"],
                               capture_output=True, timeout=120)
            assert r.returncode != 0, name
            assert f'Query "{name}" cannot be used: ' in r.stderr.decode(), name
            continue
        got = parse_export(run_tool([jetdump, "--sql", path, f"SELECT * FROM {quote(name)}"],
                                    timeout=120))
        want = db.execute(body).fetchall()
        kinds = numeric_columns(want)
        have = sorted(tuple(road_norm(v, kinds.get(i, False)) for i, v in enumerate(row))
                      for row in got[1:])
        assert have == sorted(tuple(norm(v) for v in row) for row in want), name


NAN_FILE = "V1997/testIndexCodesV1997.mdb"
# Tables with an index on their Double or Single column "data": ascending
# and descending keys.
NAN_TABLES = ["Table4", "Table4_desc", "Table5", "Table5_desc"]


NULL_CELL = norm(None)


def test_nan_sorts_and_groups_where_null_does(jetdump, tmp_path):
    """A NaN in an indexed Double or Single column is NULL to the engine
    (read as it is, it is the NaN). Walked in
    the order of its index (ORDER BY, GROUP BY, min and max of the column),
    the rows with NaN keys (NaN with and without its sign bit lies past the
    infinities among the keys) sort with the NULLs, and GROUP BY makes one
    NULL group: as sqlite3 answers over the same rows with NULL for NaN."""
    src = samples_dir() / NAN_FILE
    if not src.is_file():
        pytest.skip(f"{NAN_FILE} not found")
    path = tmp_path / src.name
    path.write_bytes(src.read_bytes())
    rows = tmp_path / "nan.csv"
    rows.write_text('name,data\n"nan1",nan\n"nan2",-nan\n"nan3",NAN\n"nul1",\n"nul2",\n'
                    '"inf",inf\n"minf",-inf\n"zero",0\n')
    for table in NAN_TABLES:
        run_tool([jetdump, "--load", path, table, rows], timeout=120)
    assert "mismatch" not in run_tool([jetdump, "--check-indexes", path], timeout=120)
    db, copied = load_copy(jetdump, path)
    rng = random.Random(f"{SEED}:nan")
    queries = []
    for table in NAN_TABLES:
        assert table in copied
        t = quote(table)
        lo = rng.choice([-1e10, -1.5, 0, 43.32])
        queries += [
            f"SELECT data FROM {t} ORDER BY data",
            f"SELECT data FROM {t} ORDER BY data DESC",
            f"SELECT data, count(*) FROM {t} GROUP BY data ORDER BY data",
            f"SELECT data, count(*) FROM {t} GROUP BY data ORDER BY data DESC",
            f"SELECT data FROM {t} WHERE data > {lo} ORDER BY data",
            f"SELECT data FROM {t} WHERE data < {lo} ORDER BY data DESC",
            f"SELECT data FROM {t} WHERE data IS NULL ORDER BY data",
            f"SELECT min(data), max(data), count(data), count(*) FROM {t}",
            f"SELECT count(*) FROM (SELECT DISTINCT data FROM {t})",
            f"SELECT count(DISTINCT data) FROM {t}",
            f"SELECT count(DISTINCT data) FROM {t} WHERE data > {lo}",
        ]
    want = [[tuple(norm(v) for v in r) for r in db.execute(q).fetchall()] for q in queries]
    for mode in MODES:
        got = road_results(jetdump, path, mode, queries)
        problems = []
        for q, w, rows_ in zip(queries, want, got):
            # Order matters here: rows equal under the order (ties) compare
            # as a multiset within their run, which the order column fixes.
            # The engine holds a NaN as NULL: a NaN a row hands on as read is
            # the NULL sqlite3 holds for it.
            have = [tuple(NULL_CELL if c[0] == 1 and c[1] != c[1] else c
                          for c in (road_norm(v, True) for v in r)) for r in rows_]
            if have != w:
                problems.append(f"{q}\n  road:   {have}\n  sqlite: {w}")
        assert not problems, f"{mode}:\n" + "\n".join(problems[:6])


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: str(p.relative_to(samples_dir())))
def test_null_parameters_agree_with_sqlite(jetdump, path):
    """A named parameter bound to None against a column that leads an index
    selects no row, as in sqlite3; the same statement bound to a value
    present in the column selects the same rows as there, each time."""
    db, copied = load_copy(jetdump, path)
    shapes = [(t, name, i) for t, info in copied.items() for name in info["leading"][:2]
              for i, (c, k) in enumerate(info["columns"]) if c == name and k in ("INTEGER", "REAL")]
    if not shapes:
        pytest.skip("no indexed number column")
    rng = random.Random(f"{SEED}:{path.name}:params")
    with access.connect(Database=str(path), ReadOnly=True) as con:
        cur = con.cursor()
        for table, name, i in shapes:
            present = [r[i] for r in copied[table]["rows"] if r[i] is not None]
            for op in ("=", ">=", "<"):
                sql = f"SELECT count(*) FROM {quote(table)} WHERE {quote(name)} {op} :v"
                for v in [None, rng.choice(present) if present else None, None]:
                    cur.execute(sql, {"v": v})
                    assert cur.fetchall()[0][0] == db.execute(sql, {"v": v}).fetchone()[0], (sql, v)


def written_rows(cur):
    return cur.execute("SELECT id, otherfk1, otherfk2, data, otherfk3 FROM Table1 ORDER BY id").fetchall()


def write_statement(rng, n):
    """An UPDATE or DELETE of Table1 by its key or by a few rows, in a form a
    program writes: plain, after a WITH clause whose common table reads no
    row of the table or reads the table itself, and with the table named by
    a string literal."""
    k = rng.randrange(95, 505)
    f = rng.randrange(0, 40)
    table = rng.choice(["Table1", "'Table1'", "main.'Table1'", "[Table1]"])
    return rng.choice([
        f"UPDATE {table} SET data = 'u{n}' WHERE id = {k}",
        f"WITH c(v) AS (SELECT {k}) UPDATE {table} SET data = 'w{n}' WHERE id = (SELECT v FROM c)",
        f"WITH c AS (SELECT 1) UPDATE {table} SET data = data || 'x' WHERE id = {k}",
        f"WITH c AS (SELECT 1) DELETE FROM {table} WHERE id = {k}",
        f"DELETE FROM {table} WHERE id = {k}",
        f"WITH RECURSIVE c(i) AS (SELECT {k} UNION ALL SELECT i + 1 FROM c WHERE i < {k + 3}) "
        f"DELETE FROM {table} WHERE id IN c",
        f"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 4) "
        f"UPDATE {table} SET data = (SELECT count(*) FROM c) WHERE id = {k}",
        # The common table reads the rows the statement writes.
        f"WITH c AS (SELECT max(id) AS m FROM Table1 WHERE id < {k}) "
        f"UPDATE {table} SET data = (SELECT m FROM c) WHERE id = {k}",
        f"WITH c AS (SELECT id FROM {table} WHERE otherfk1 = {f}) DELETE FROM Table1 WHERE id IN c",
        f"WITH c AS (SELECT id FROM 'Table1' WHERE otherfk1 = {f} ORDER BY id DESC LIMIT 3) "
        f"UPDATE {table} SET data = 'c{n}' WHERE id = (SELECT min(id) FROM c)",
        f"WITH c AS (SELECT id + 1 AS id FROM {table} WHERE id = {k}) "
        f"DELETE FROM {table} WHERE id = (SELECT id FROM c)",
    ])


def test_writes_in_every_form_agree_with_sqlite(jetdump, tmp_path):
    """UPDATE and DELETE after WITH clauses and of a table named by a string
    literal write the rows sqlite3 writes over the same rows (each
    statement's count of rows too), and leave every index entry in place."""
    path = tmp_path / "writes.mdb"
    path.write_bytes((samples_dir() / "V2000/indexTestV2000.mdb").read_bytes())
    rng = random.Random(f"{SEED}:writes")
    con = access.connect(Database=str(path))
    cur = con.cursor()
    fill_foreign_keys(cur, rng)
    con.commit()
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE Table1 (id INTEGER PRIMARY KEY, otherfk1 INTEGER, otherfk2 INTEGER, "
               "data TEXT, otherfk3 INTEGER)")
    db.executemany("INSERT INTO Table1 VALUES (?, ?, ?, ?, ?)", written_rows(cur))
    for n in range(120):
        sql = write_statement(rng, n)
        before = db.total_changes
        db.execute(sql)
        cur.execute(sql)
        assert cur.rowcount == db.total_changes - before, sql
        assert written_rows(cur) == written_rows(db.cursor()), sql
    con.commit()
    con.close()
    assert "mismatch" not in run_tool([jetdump, "--check-indexes", path], timeout=120)
