"""Table definitions and property maps of every sample file read as mdbtools
reads them.

(a) Properties: `jetdump --props FILE` prints the property maps of the
database (the catalog row "MSysDb") and of every user table; mdb-prop prints
them one object at a time. Per object the owners (the table itself as
"(none)", and each column), the property names of each owner and the values
must agree. Values are compared after normalising: numbers numerically,
GUIDs without hyphens.

(b) Schema: `jetdump --schema FILE` prints each user table's columns (Access
type name, size, precision and scale, required, auto number) and indexes.
The columns are compared with `mdb-schema --no-relations FILE` (Access
dialect DDL: type names, text sizes, decimal precision and scale, NOT NULL),
the indexes and auto numbers with `mdb-schema --no-relations --indexes FILE
mysql`, since mdb-schema prints indexes only for the other SQL dialects (the
MySQL form keeps the names as they are: ADD [UNIQUE] INDEX name (columns
[DESC]), ADD PRIMARY KEY (columns), auto_increment). mdbtools prints no
foreign-key index (it writes relationships from MSysRelationships instead,
which --no-relations leaves out), so jetdump's "foreign" indexes, of both
sides of a relationship, are not compared.

Where mdbtools is wrong or differs by design, MDBTOOLS_WRONG_INDEXES and the
comment at each exception give the value the file holds and the reason.

jetdump is found at $ACCESS_JETDUMP, else $ACCESS_BUILD_DIR/tests/tools/jetdump,
else build/tests/tools/jetdump.
"""
import csv
import io
import re

import pytest

from conftest import require_jetdump, run_tool, samples_dir
from conftest import sample_files as all_sample_files


def sample_files():
    # The 200k-row benchmark files hold one plain table each and add nothing
    # here but time.
    return [p for p in all_sample_files() if "bench" not in p.parts]


@pytest.fixture(scope="module")
def tools():
    return require_jetdump("mdb-tables", "mdb-prop", "mdb-schema")


def run(args):
    return run_tool(args, timeout=300)


def objects_without_properties(path):
    """Names of the catalog rows whose "LvProp" is empty, as mdb-export
    reads the catalog."""
    text = run(["mdb-export", "-b", "hex", path, "MSysObjects"])
    rows = list(csv.reader(io.StringIO(text, newline="")))
    header = rows[0]
    name, prop = header.index("Name"), header.index("LvProp")
    return {r[name] for r in rows[1:] if not r[prop]}


# ---------------------------------------------------------------------------
# (a) Property maps

def parse_props(lines):
    """{owner: {property: value}} from mdb-prop's form; owners without
    properties are left out."""
    maps = {}
    current = None
    last = None
    for line in lines:
        if line.startswith("name: "):
            current = maps.setdefault(line[6:], {})
            last = None
        elif line.startswith("\t") and current is not None and ": " in line:
            key, _, value = line[1:].partition(": ")
            current[key] = value
            last = key
        elif line and current is not None and last is not None:
            # A text value with line breaks goes on over several lines.
            current[last] += "\n" + line
    return {k: v for k, v in maps.items() if v}


def parse_jetdump_props(text):
    """{object: lines} from `jetdump --props FILE`."""
    objects = {}
    name = None
    for line in text.split("\n"):
        if line.startswith("object: "):
            name = line[8:]
            objects[name] = []
        elif name is not None:
            objects[name].append(line)
    return objects


GUID_RE = re.compile(r"^\{[0-9A-Fa-f-]{32,36}\}$")


def number(s):
    try:
        return float(s)
    except ValueError:
        return None


def same_value(mine, theirs):
    if mine == theirs:
        return True
    # mdbtools prints a GUID without the hyphen before its last 12 digits.
    if GUID_RE.match(mine) and GUID_RE.match(theirs):
        return mine.replace("-", "").upper() == theirs.replace("-", "").upper()
    a, b = number(mine), number(theirs)
    return a is not None and b is not None and a == b


def compare_props(mine, theirs, label):
    problems = []
    if sorted(mine) != sorted(theirs):
        problems.append(f"owners: {sorted(mine)} != mdbtools {sorted(theirs)}")
    for owner in sorted(set(mine) & set(theirs)):
        a, b = mine[owner], theirs[owner]
        if sorted(a) != sorted(b):
            problems.append(f"{owner}: names {sorted(set(a) ^ set(b))} differ")
        for key in sorted(set(a) & set(b)):
            if not same_value(a[key], b[key]):
                problems.append(f"{owner}.{key}: {a[key]!r} != mdbtools {b[key]!r}")
    assert not problems, f"{label}:\n" + "\n".join(problems[:20])


# ---------------------------------------------------------------------------
# (b) Columns and indexes

# mdb-schema's Access type names, and the engine's.
MDB_TYPES = {
    "Text": "Short Text",
    "Memo/Hyperlink": "Long Text",
    "Byte": "Byte",
    "Integer": "Integer",
    "Long Integer": "Long Integer",
    "Single": "Single",
    "Double": "Double",
    "DateTime": "Date/Time",
    "Currency": "Currency",
    "Boolean": "Yes/No",
    "Numeric": "Decimal",
    "Replication ID": "Replication ID",
    "Binary": "Binary",
    "OLE": "OLE Object",
    # Types mdbtools has no name for.
    "Unknown_0012": "Complex",
    "Unknown_0013": "Large Number",
    "Unknown_0014": "Date/Time Extended",
}

# Codes of the "ResultType" property of calculated columns.
RESULT_TYPES = {1: "Yes/No", 2: "Byte", 3: "Integer", 4: "Long Integer", 5: "Currency",
                6: "Single", 7: "Double", 8: "Date/Time", 10: "Short Text", 12: "Long Text",
                15: "Replication ID", 16: "Decimal"}

COLUMN_RE = re.compile(r"^\t\[(?P<name>.*)\]\t+(?P<type>[^(,]+?)"
                       r"(?: \((?P<size>\d+)(?:, (?P<scale>\d+))?\))?(?P<notnull> NOT NULL)?,? ?$")


def parse_mdb_columns(text):
    """{table: {column: (type, size, scale, notnull)}} from the Access DDL."""
    tables = {}
    current = None
    for line in text.split("\n"):
        m = re.match(r"^CREATE TABLE \[(.*)\]$", line)
        if m:
            current = tables.setdefault(m.group(1), {})
            continue
        m = COLUMN_RE.match(line)
        if m and current is not None:
            current[m.group("name")] = (m.group("type"), m.group("size"), m.group("scale"),
                                        bool(m.group("notnull")))
    return tables


INDEX_RE = re.compile(r"^ALTER TABLE `(?P<table>.*?)` ADD (?:(?P<unique>UNIQUE )?INDEX `(?P<name>.*?)`"
                      r"|(?P<primary>PRIMARY KEY)) \((?P<cols>.*)\);$")


def parse_mdb_mysql(text):
    """({table: set of (kind, name, columns)}, {table: set of auto-increment
    columns}) from the MySQL form; the primary key has no name and its
    columns no order."""
    indexes, autos = {}, {}
    table = None
    for line in text.split("\n"):
        m = re.match(r"^CREATE TABLE `(.*)`$", line)
        if m:
            table = m.group(1)
            autos.setdefault(table, set())
            continue
        m = re.match(r"^\t`(.*)`\t+.* auto_increment", line)
        if m and table is not None:
            autos[table].add(m.group(1))
            continue
        m = INDEX_RE.match(line)
        if not m:
            continue
        cols = tuple(c.strip().replace("`", "") for c in m.group("cols").split(",") if c.strip())
        if m.group("primary"):
            entry = ("primary", None, cols)
        else:
            entry = ("unique" if m.group("unique") else "index", m.group("name"), cols)
        indexes.setdefault(m.group("table"), set()).add(entry)
    return indexes, autos


def parse_jetdump_schema(text):
    """{table: {"columns": {name: fields}, "indexes": set}}."""
    tables = {}
    current = None
    for line in text.split("\n"):
        f = line.split("\t")
        if f[0] == "table":
            current = tables.setdefault(f[1], {"columns": {}, "indexes": set()})
        elif f[0] == "column":
            attrs = dict(x.split("=", 1) for x in f[3:] if "=" in x)
            flags = {x for x in f[3:] if "=" not in x}
            current["columns"][f[1]] = {"type": f[2], **attrs, "flags": flags}
        elif f[0] == "index":
            kind, cols = f[2], tuple(f[3:])
            if kind == "primary":
                current["indexes"].add(("primary", None, tuple(c.removesuffix(" DESC") for c in cols)))
            elif kind != "foreign":
                current["indexes"].add((kind, f[1], cols))
    return tables


# Indexes mdbtools cannot read: it prints "ERROR: can't find index #N" and
# "can't find column with internal id N" and writes the index with no columns
# (and no UNIQUE). These tables' real index entries are numbered in another
# order than their logical entries; the engine maps each logical index to its
# real index by number. The columns below are those the engine reads, and
# jetdump --check-indexes confirms them: the key built from these columns
# of every row equals the stored index entry byte for byte
# (test_jet_indexes.py). The same definitions read by mdbtools in the
# tables' copies (the "_temp" tables, and "id" beside "id2") agree.
# (file, table) -> indexes as parse_jetdump_schema gives them.
MDBTOOLS_WRONG_INDEXES = {
    (f"{v}/testIndexProperties{v}.mdb", table): indexes
    for v in ("V2000", "V2003")
    for table, indexes in {
        "TableIgnoreNulls2": {("primary", None, ("row",)), ("index", "DataIndex", ("data1", "data2"))},
        "TableUnique1_temp": {("primary", None, ("row",)), ("unique", "DataIndex", ("data",))},
        "TableUnique2_temp": {("primary", None, ("row",)), ("unique", "DataIndex", ("data1", "data2"))},
    }.items()
}
MDBTOOLS_WRONG_INDEXES.update({
    (f"{v}/delColTest{v}.mdb", "Table1"): {("index", "id", ("id",)), ("index", "id2", ("id2",))}
    for v in ("V2000", "V2003")
})


def compare_columns(mine, theirs, autos, props, label):
    problems = []
    if sorted(mine) != sorted(theirs):
        problems.append(f"columns {sorted(mine)} != mdbtools {sorted(theirs)}")
    for name in sorted(set(mine) & set(theirs)):
        col = mine[name]
        mtype, size, scale, notnull = theirs[name]
        want = MDB_TYPES.get(mtype, f"mdbtools type {mtype}")
        unknown = re.match(r"^Unknown_([0-9A-Fa-f]{4})$", mtype)
        if unknown and mtype not in MDB_TYPES:
            # A code neither knows: the engine keeps the bytes and names the code.
            code = int(unknown.group(1), 16)
            want = f"Unsupported Fixed ({code})" if col["type"].startswith("Unsupported Fixed") \
                else f"Unsupported ({code})"
        if "calculated" in col:
            # mdbtools reads the type byte of the descriptor; a calculated
            # column's values are of the type its "ResultType" property names
            # (read here through mdb-prop), the descriptor's type is the one
            # the column had when it was made.
            got_stored = col["calculated"]
            if got_stored != want:
                problems.append(f"{name}: stored type {got_stored} != mdbtools {want}")
            result = props.get(name, {}).get("ResultType")
            want_result = RESULT_TYPES.get(int(result)) if result else None
            if col["type"] != want_result:
                problems.append(f"{name}: type {col['type']} != ResultType {result} ({want_result})")
        else:
            if col["type"] != want:
                problems.append(f"{name}: type {col['type']} != mdbtools {want} ({mtype})")
            if col["type"] == "Short Text" and col.get("size") != size:
                problems.append(f"{name}: size {col.get('size')} != mdbtools {size}")
            if col["type"] == "Decimal" and (col.get("precision"), col.get("scale")) != (size, scale):
                problems.append(f"{name}: precision/scale {col.get('precision')}/{col.get('scale')}"
                                f" != mdbtools {size}/{scale}")
        # mdbtools writes NOT NULL for a required column and for every
        # Yes/No column (a Yes/No value is a bit of the row's null mask).
        got_notnull = bool(col["flags"] & {"required", "not null"})
        if got_notnull != notnull:
            problems.append(f"{name}: not null {got_notnull} != mdbtools {notnull}")
        # Auto numbers: mdbtools marks Long Integer ones auto_increment. It
        # marks no other kind; a Replication ID auto number is the one whose
        # "DefaultValue" property is GenGUID() (read through mdb-prop).
        # Complex columns are left out: mdbtools knows nothing of them.
        got_auto = "autonumber" in col["flags"]
        if col["type"] == "Long Integer":
            want_auto = name in autos
        elif col["type"] == "Replication ID":
            want_auto = props.get(name, {}).get("DefaultValue") == "GenGUID()"
        else:
            want_auto = got_auto if col["type"] == "Complex" else False
        if got_auto != want_auto:
            problems.append(f"{name}: auto number {got_auto} != mdbtools {want_auto}")
    assert not problems, f"{label}:\n" + "\n".join(problems[:20])


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: str(p.relative_to(samples_dir())))
def test_properties_match_mdbtools(tools, path):
    rel = str(path.relative_to(samples_dir()))
    objects = parse_jetdump_props(run([tools, "--props", path]))
    tables = [n for n in run(["mdb-tables", "-1", path]).split("\n") if n]
    assert sorted(objects) == sorted(["MSysDb"] + tables), rel
    empty = objects_without_properties(path)
    for name, lines in objects.items():
        mine = parse_props(lines)
        theirs = parse_props(run(["mdb-prop", path, name]).split("\n"))
        if name in empty:
            # The object has no properties (its catalog row's LvProp is
            # null), and mdb-prop then prints the properties of the catalog
            # row it read before (in bigIndexTestV2007.accdb "MSysCompactError"
            # shows the maps of "Table1", columns col1 and col2 included).
            theirs = {}
        compare_props(mine, theirs, f"{rel} {name}")
    # One table alone prints what the whole-file form prints for it.
    if tables:
        alone = run([tools, "--props", path, tables[0]]).split("\n")
        assert parse_props(alone) == parse_props(objects[tables[0]]), rel


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: str(p.relative_to(samples_dir())))
def test_schema_matches_mdbtools(tools, path):
    rel = str(path.relative_to(samples_dir()))
    mine = parse_jetdump_schema(run([tools, "--schema", path]))
    columns = parse_mdb_columns(run(["mdb-schema", "--no-relations", path]))
    indexes, autos = parse_mdb_mysql(run(["mdb-schema", "--no-relations", "--indexes", path, "mysql"]))
    assert sorted(mine) == sorted(columns), rel
    for table, t in mine.items():
        props = parse_props(run(["mdb-prop", path, table]).split("\n"))
        compare_columns(t["columns"], columns[table], autos.get(table, set()), props, f"{rel} {table}")
        want = MDBTOOLS_WRONG_INDEXES.get((rel, table), indexes.get(table, set()))
        assert t["indexes"] == want, f"{rel} {table}: indexes {sorted(t['indexes'], key=str)} " \
                                     f"!= mdbtools {sorted(want, key=str)}"
