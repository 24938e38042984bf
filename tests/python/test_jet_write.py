"""Rows written by the engine read back in mdbtools exactly as written.

jetdump --load adds generated rows (fixed random starts) to copies of the sample
files of every version; mdb-export then shows the original rows followed by
the new ones, mdb-count the new count, and jetdump's own export agrees. A
write that fails, or one run with --rollback, leaves the file byte for byte
as it was.

jetdump is found at $ACCESS_JETDUMP, else $ACCESS_BUILD_DIR/tests/tools/jetdump,
else build/tests/tools/jetdump.
"""
import csv
import io
import os
import random
import shutil
import subprocess
from decimal import Decimal

import pytest

from conftest import require_jetdump, run_tool, samples_dir, shim_env

DATE_FORMAT = "%Y-%m-%d %H:%M:%S"


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export", "mdb-count")


def parse_csv(text):
    return list(csv.reader(io.StringIO(text, newline="")))


def csv_text(header, rows):
    """Rows in jetdump's export form: None is an empty unquoted field, text
    is quoted with its quotes doubled, numbers as they are."""
    out = [",".join(header)]
    for row in rows:
        cells = []
        for v in row:
            if v is None:
                cells.append("")
            elif isinstance(v, str):
                cells.append('"' + v.replace('"', '""') + '"')
            else:
                cells.append(str(v))
        out.append(",".join(cells))
    return "\n".join(out) + "\n"


def copy_sample(tmp_path, rel):
    src = samples_dir() / rel
    if not src.is_file():
        pytest.skip(f"{rel} not found")
    dst = tmp_path / src.name
    shutil.copyfile(src, dst)
    dst.chmod(0o644)
    return dst


def mdb_rows(path, table):
    return parse_csv(run_tool(["mdb-export", "-T", DATE_FORMAT, "-b", "hex", path, table], 600))


def mdb_count(path, table):
    return int(run_tool(["mdb-count", path, table], 600).strip())


def jetdump_rows(jd, path, table):
    return parse_csv(run_tool([jd, path, table], 600))


def run_jetdump(jd, *args):
    return subprocess.run([str(jd)] + [str(a) for a in args], capture_output=True, timeout=600)


def random_text(rng, max_len, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, max_len)))


ASCII = "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789,\"'"
# Jet4 and later store text as UTF-16 (compressed when it fits one byte).
WIDE = ASCII + "\u00e9\u00fc\u03b1\u03b2\u0416\u4e2d"


def overflow_rows(rng, n, alphabet):
    cols = ["data1", "data3", "data4", "data5", "data6", "data7", "data8", "data9", "data10"]
    rows = []
    for _ in range(n):
        rows.append([None if rng.random() < 0.2 else random_text(rng, 50, alphabet) for _ in cols])
    return cols, rows


OVERFLOW_FILES = [
    ("V1997/overflowTestV1997.mdb", ASCII),
    ("V2000/overflowTestV2000.mdb", WIDE),
    ("V2003/overflowTestV2003.mdb", WIDE),
    ("V2007/overflowTestV2007.accdb", WIDE),
    ("V2010/overflowTestV2010.accdb", WIDE),
]


def load_overflow_rows(jd, tmp_path, rel, seed, n, alphabet):
    """Loads n random rows (from a fixed random start) into Table1 of a copy of the sample rel;
    gives the copy's path, its rows in mdbtools before the load, the loaded
    columns and rows, and the finished load."""
    path = copy_sample(tmp_path, rel)
    before = mdb_rows(path, "Table1")
    cols, rows = overflow_rows(random.Random(seed), n, alphabet)
    src = tmp_path / "rows.csv"
    src.write_text(csv_text(cols, rows), encoding="utf-8")
    r = run_jetdump(jd, "--load", path, "Table1", src)
    assert r.returncode == 0, r.stderr.decode()
    return path, before, cols, rows, r


@pytest.mark.parametrize("rel,alphabet", OVERFLOW_FILES)
def test_loaded_text_rows_read_back_in_mdbtools(jetdump, tmp_path, rel, alphabet):
    path, before, cols, rows, r = load_overflow_rows(jetdump, tmp_path, rel, 20260101, 1500, alphabet)
    assert r.stdout.decode() == "rows added: 1500\n"

    after = mdb_rows(path, "Table1")
    assert after[0] == before[0]
    header = after[0]
    expected = before[1:] + [
        [("" if row[cols.index(h)] is None else row[cols.index(h)]) for h in header] for row in rows
    ]
    # new rows fill the room the table's pages have left before new pages
    # are taken, so they need not come after the sample's rows
    assert sorted(after[1:]) == sorted(expected)
    assert mdb_count(path, "Table1") == len(before) - 1 + 1500
    # the sample's own moved rows come in another order in the two readers
    ours = jetdump_rows(jetdump, path, "Table1")
    assert ours[0] == after[0]
    assert sorted(ours[1:]) == sorted(after[1:])


@pytest.mark.parametrize(
    "rel",
    ["V2000/fixedNumericTestV2000.mdb", "V2003/fixedNumericTestV2003.mdb",
     "V2007/fixedNumericTestV2007.accdb", "V2010/fixedNumericTestV2010.accdb"],
)
def test_loaded_long_text_and_decimals_read_back_in_mdbtools(jetdump, tmp_path, rel):
    path = copy_sample(tmp_path, rel)
    before = mdb_rows(path, "test")
    rng = random.Random(7)
    header = ["col1", "col2", "col3", "col4", "col5", "col6", "col7"]
    rows = []
    # long values inline, in one LVAL row and in chains of several pages
    for n in [0, 1, 40, 63, 64, 65, 300, 2038, 4074, 4075, 4076, 9000, 30000] * 3:
        text = random_text(rng, 0, WIDE) + "".join(rng.choice(WIDE) for _ in range(n))
        nums = [rng.choice([None, rng.randint(-10**17, 10**17)]) for _ in range(6)]
        rows.append([text] + nums)
    src = tmp_path / "rows.csv"
    src.write_text(csv_text(header, rows), encoding="utf-8")
    r = run_jetdump(jetdump, "--load", path, "test", src)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == f"rows added: {len(rows)}\n"

    after = mdb_rows(path, "test")
    assert len(after) == len(before) + len(rows)
    for got, want in zip(after[len(before):], rows):
        assert got[0] == want[0]
        for g, w in zip(got[1:], want[1:]):
            if w is None:
                assert g == ""
            else:
                assert Decimal(g) == w
    assert mdb_count(path, "test") == len(after) - 1
    assert jetdump_rows(jetdump, path, "test")[len(before):] == [
        [r[0]] + ["" if v is None else str(v) for v in r[1:]] for r in rows
    ]


@pytest.mark.parametrize("rel,alphabet", OVERFLOW_FILES)
def test_rollback_and_failures_leave_the_file_byte_identical(jetdump, tmp_path, rel, alphabet):
    path = copy_sample(tmp_path, rel)
    original = path.read_bytes()
    rng = random.Random(5)
    cols, rows = overflow_rows(rng, 700, alphabet)
    good = tmp_path / "good.csv"
    good.write_text(csv_text(cols, rows), encoding="utf-8")

    r = run_jetdump(jetdump, "--rollback", "--load", path, "Table1", good)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == "rows added: 700\n"
    assert path.read_bytes() == original

    # the last row fails (a text longer than its column): nothing of the
    # 700 rows before it stays
    bad = tmp_path / "bad.csv"
    bad.write_text(csv_text(cols, rows + [["x" * 51] + [None] * 8]), encoding="utf-8")
    r = run_jetdump(jetdump, "--load", path, "Table1", bad)
    assert r.returncode != 0
    assert "Text is wrong length. Max 50, min 0, got 51." in r.stderr.decode()
    assert path.read_bytes() == original

    for text, message in [
        ("nosuch\n\"a\"\n", 'Column with name "nosuch" does not exist in this table'),
        ("data1,data3\n\"a\"\n", "CSV record 1 has 1 fields, the header 2"),
        ("data1\n\"unterminated\n", "CSV: unterminated quoted field"),
    ]:
        f = tmp_path / "broken.csv"
        f.write_text(text, encoding="utf-8")
        r = run_jetdump(jetdump, "--load", path, "Table1", f)
        assert r.returncode != 0
        assert message in r.stderr.decode()
        assert path.read_bytes() == original

    # update and delete need a key that a unique index covers alone
    key = tmp_path / "key.csv"
    key.write_text('data1\n"a"\n', encoding="utf-8")
    for cmd in ["--update", "--delete"]:
        r = run_jetdump(jetdump, cmd, path, "Table1", key)
        assert r.returncode != 0
        assert 'Column "data1" is not the only column of a unique index' in r.stderr.decode()
        assert path.read_bytes() == original


def test_help_lists_every_command(jetdump):
    r = run_jetdump(jetdump, "--help")
    assert r.returncode == 0
    text = r.stdout.decode()
    for command in ["--info", "--check-indexes", "--props", "--schema", "--load", "--update",
                    "--delete", "--rollback", "--help", "jetdump FILE TABLE"]:
        assert command in text, command
    # one line for each command's description
    assert all(line.startswith("jetdump ") or line.startswith(" ") for line in text.splitlines())


@pytest.mark.parametrize("rel", ["V1997/overflowTestV1997.mdb", "V2003/overflowTestV2003.mdb",
                                 "V2010/overflowTestV2010.accdb"])
def test_thousands_of_pages_are_listed_where_mdbtools_looks(jetdump, tmp_path, rel):
    """30,000 rows take about two thousand new pages: the table's page map
    outgrows its row and becomes a map of bitmap pages, and the free-page
    map moves its window (or, listing free pages of the file, becomes a map
    of bitmap pages too); mdbtools walks the table through them."""
    path, before, cols, rows, r = load_overflow_rows(jetdump, tmp_path, rel, 30000, 30000, ASCII)
    assert mdb_count(path, "Table1") == len(before) - 1 + 30000
    after = mdb_rows(path, "Table1")
    header = after[0]
    want = [[("" if row[cols.index(h)] is None else row[cols.index(h)]) for h in header] for row in rows]
    assert sorted(after[1:]) == sorted(before[1:] + want)


def test_update_and_delete_find_rows_by_their_unique_key(jetdump, tmp_path):
    """The key column must be the only column of a unique index, every key
    must name a row, a header names each column once (which of two fields
    would be written is no choice to make silently; header names ignore
    ASCII case, the message spells the column as the table does), and
    whatever fails leaves the file as it was."""
    path = copy_sample(tmp_path, "V2003/testV2003.mdb")
    original = path.read_bytes()
    key = mdb_rows(path, "Table1")[1][0]
    cases = [
        ("--delete", 'A\n"no such key"\n', 'No row of table "Table1" has A = no such key'),
        ("--update", 'A,C\n"no such key",1\n', 'No row of table "Table1" has A = no such key'),
        ("--update", 'B,C\n"x",1\n', 'Column "B" is not the only column of a unique index'),
        ("--delete", f'A,C\n"{key}",1\n', "--delete takes one key column, the CSV has 2"),
        ("--update", f'A,C\n"{key}",notanumber\n', 'Column "C": "notanumber" is not an integer'),
        ("--update", 'A,nosuch\n"x",1\n', 'Column with name "nosuch" does not exist in this table'),
        ("--load", 'A,B,B\n"q2","x","y"\n', 'Column "B" is named twice in the CSV header'),
        ("--load", 'B,A,b\n"x","q3","y"\n', 'Column "B" is named twice in the CSV header'),
        ("--update", f'A,B,A\n"{key}","x","zz"\n', 'Column "A" is named twice in the CSV header'),
        ("--update", f'A,C,B,c\n"{key}",1,"x",2\n', 'Column "C" is named twice in the CSV header'),
        ("--delete", f'A,a\n"{key}","{key}"\n', 'Column "A" is named twice in the CSV header'),
    ]
    for command, text, message in cases:
        f = tmp_path / "keys.csv"
        f.write_text(text, encoding="utf-8")
        r = run_jetdump(jetdump, command, path, "Table1", f)
        assert r.returncode != 0, (command, text)
        assert message in r.stderr.decode(), r.stderr.decode()
        assert path.read_bytes() == original



def test_update_and_delete_act_only_on_a_key_equal_as_sql_compares(jetdump, tmp_path):
    """The unique index finds the row of a key by its sort weights, which
    leave out U+FEFF, U+0000, trailing blanks, every letter case and more:
    its row is acted on only when its stored key equals the given one as
    the SQL = of the text column does (ASCII letter case aside). A key
    that equals no row so names no row and is refused, as an absent key
    is, leaving the file as it was; SQL's DELETE finds no row for it
    either. Python's sqlite3 over the same keys, and the module's SQL,
    tell which keys name a row."""
    import sqlite3

    import access

    path = copy_sample(tmp_path, "V2003/testV2003.mdb")
    extra = tmp_path / "extra.csv"
    extra.write_text(csv_text(["A", "B"], [["\u00e9t\u00e9", "x"], ["\u00dfa", "y"]]), encoding="utf-8")
    assert run_jetdump(jetdump, "--load", path, "Table1", extra).returncode == 0
    stored = [row[0] for row in mdb_rows(path, "Table1")[1:]]
    assert sorted(stored) == ["a", "abcdefg", "\u00dfa", "\u00e9t\u00e9"]
    peer = sqlite3.connect(":memory:")
    peer.execute("CREATE TABLE t (a TEXT COLLATE NOCASE)")
    peer.executemany("INSERT INTO t VALUES (?)", [(k,) for k in stored])
    keys = ["a", "A", "ABCdefg", "\u00e9t\u00e9", "\u00dfA",
            "\ufeffa", "a\ufeff", "ab\ufeffcdefg", "\ufeffabcdefg", "\u00e9t\u00e9\ufeff",
            "a ", "\u00c9T\u00c9", "ssa", "\x00a", "a\x00"]
    original = path.read_bytes()
    for key in keys:
        want = [r[0] for r in peer.execute("SELECT a FROM t WHERE a = ?", (key,))]
        con = access.connect(Database=str(path))
        try:
            assert [r[0] for r in con.cursor().execute(
                "SELECT A FROM Table1 WHERE A = ?", (key,)).fetchall()] == want, repr(key)
        finally:
            con.close()
        quoted = '"' + key + '"'
        for command, text, done in [("--delete", f"A\n{quoted}\n", "rows deleted: 1\n"),
                                    ("--update", f"A,B\n{quoted},\"new\"\n", "rows updated: 1\n")]:
            path.write_bytes(original)
            f = tmp_path / "keys.csv"
            f.write_text(text, encoding="utf-8")
            r = run_jetdump(jetdump, command, path, "Table1", f)
            if not want:
                assert r.returncode != 0, (command, repr(key), r.stdout.decode())
                # (the message is a C string: it ends at a U+0000 of the key)
                named = key.partition("\x00")[0]
                assert f'No row of table "Table1" has A = {named}' in r.stderr.decode(), r.stderr.decode()
                assert path.read_bytes() == original, (command, repr(key))
                continue
            assert r.returncode == 0, (command, repr(key), r.stderr.decode())
            assert r.stdout.decode() == done
            rows = {row[0]: row[1] for row in mdb_rows(path, "Table1")[1:]}
            if command == "--delete":
                assert sorted(rows) == sorted(k for k in stored if k != want[0]), repr(key)
            else:
                assert rows[want[0]] == "new", repr(key)
                assert sorted(rows) == sorted(stored)
    path.write_bytes(original)
    # the unique index still holds a key and the same key with a U+FEFF as one
    f = tmp_path / "twin.csv"
    f.write_text('A,B\n"\ufeffa","z"\n', encoding="utf-8")
    r = run_jetdump(jetdump, "--load", path, "Table1", f)
    assert r.returncode != 0
    assert "violates uniqueness constraint" in r.stderr.decode(), r.stderr.decode()
    assert path.read_bytes() == original


def test_a_byte_order_mark_that_begins_the_csv_is_its_encoding_not_text(jetdump, tmp_path):
    """Spreadsheet programs begin a UTF-8 CSV with EF BB BF: there it marks
    the encoding and is no part of the first column's name; anywhere else,
    a value's leading U+FEFF included, it is text and stored as given."""
    path = copy_sample(tmp_path, "V2003/testV2003.mdb")
    key = mdb_rows(path, "Table1")[1][0]
    stored = [
        ("--load", 'A,B\n"k1","\ufeffv1"\n', {"k1": "\ufeffv1"}),
        ("--load", '\ufeffA,B\n"\ufeffk2","v2"\n"k3","\ufeff"\n', {"\ufeffk2": "v2", "k3": "\ufeff"}),
        ("--load", '\ufeff"A",B\r\n"k4","v4"\r\n', {"k4": "v4"}),
        ("--update", f'\ufeffA,B\n"{key}","\ufeffw"\n', {key: "\ufeffw"}),
    ]
    for command, text, want in stored:
        f = tmp_path / "rows.csv"
        f.write_text(text, encoding="utf-8")
        r = run_jetdump(jetdump, command, path, "Table1", f)
        assert r.returncode == 0, (text, r.stderr.decode())
        rows = mdb_rows(path, "Table1")
        a, b = rows[0].index("A"), rows[0].index("B")
        got = {row[a]: row[b] for row in rows[1:] if row[a] in want}
        assert got == want, text
    original = path.read_bytes()
    refused = [
        ('\ufeff\ufeffA,B\n"k5","v5"\n', 'Column with name "\ufeffA" does not exist'),
        ('\ufeffA,B\n"\ufeff\u0100k6","v6"\n', "a text that begins with U+FEFF cannot hold U+0100"),
        ('A,\ufeffB\n"k7","v7"\n', 'Column with name "\ufeffB" does not exist'),
    ]
    for text, message in refused:
        f = tmp_path / "bad.csv"
        f.write_text(text, encoding="utf-8")
        r = run_jetdump(jetdump, "--load", path, "Table1", f)
        assert r.returncode != 0, text
        assert message in r.stderr.decode(), r.stderr.decode()
        assert path.read_bytes() == original


@pytest.mark.parametrize("fail_after", [0, 3, 200])
def test_a_csv_that_cannot_be_read_to_its_end_writes_nothing(jetdump, tmp_path, fail_after):
    """A read error is no end of the file: a CSV whose read fails part-way
    (after no bytes, within the header, after some whole rows) fails the
    command with the system's reason and the file's name, and no row of
    it is written."""
    path = copy_sample(tmp_path, "V2003/testV2003.mdb")
    original = path.read_bytes()
    src = tmp_path / "rows.csv"
    src.write_text(csv_text(["A", "B"], [[f"k{i}", f"v{i}"] for i in range(100)]), encoding="utf-8")
    env = dict(os.environ, **shim_env(ACCESS_SHIM_READ_FAIL_FILE=str(src),
                                      ACCESS_SHIM_READ_FAIL_AFTER=str(fail_after)))
    r = subprocess.run([str(jetdump), "--load", str(path), "Table1", str(src)],
                       capture_output=True, timeout=600, env=env)
    assert r.returncode != 0, r.stdout.decode()
    assert r.stdout == b""
    assert f"Cannot read {src}: Input/output error" in r.stderr.decode(), r.stderr.decode()
    assert path.read_bytes() == original


def test_a_csv_that_is_no_file_is_refused_by_name(jetdump, tmp_path):
    """A folder given as the CSV reads as no file: the command names it and
    the system's reason instead of taking it as an empty CSV."""
    path = copy_sample(tmp_path, "V2003/testV2003.mdb")
    original = path.read_bytes()
    folder = tmp_path / "rows.csv"
    folder.mkdir()
    for command in ["--load", "--update", "--delete"]:
        r = run_jetdump(jetdump, command, path, "Table1", folder)
        assert r.returncode != 0
        assert f"Cannot read {folder}: Is a directory" in r.stderr.decode(), r.stderr.decode()
        assert path.read_bytes() == original


def test_jet3_text_outside_the_code_page_is_refused(jetdump, tmp_path):
    """Jet3 stores text in the file's code page: characters it has are
    written as mdbtools reads them back, others are refused, never stored
    as '?'."""
    path = copy_sample(tmp_path, "V1997/overflowTestV1997.mdb")
    original = path.read_bytes()
    bad = tmp_path / "bad.csv"
    bad.write_text('data1\n"caf\u00e9"\n"\u4e2d"\n', encoding="utf-8")
    r = run_jetdump(jetdump, "--load", path, "Table1", bad)
    assert r.returncode != 0
    assert 'Column "data1": Text has characters that code page 1252 cannot hold' in r.stderr.decode()
    assert path.read_bytes() == original
    good = tmp_path / "good.csv"
    good.write_text('data1\n"caf\u00e9 \u00fc\u00df \u20ac \u0160"\n', encoding="utf-8")
    r = run_jetdump(jetdump, "--load", path, "Table1", good)
    assert r.returncode == 0, r.stderr.decode()
    assert mdb_rows(path, "Table1")[-1][0] == "caf\u00e9 \u00fc\u00df \u20ac \u0160"


@pytest.mark.parametrize("rel", ["V1997/testV1997.mdb", "V2003/testV2003.mdb", "V2007/testV2007.accdb",
                                 "V2010/testV2010.accdb"])
def test_load_update_delete_by_key_keep_every_index(jetdump, tmp_path, rel):
    """Generated rows are added, then updated and deleted by their primary
    key; mdb-export shows exactly the rows expected, every index entry
    verifies, and the same commands with --rollback leave the file as it
    was."""
    path = copy_sample(tmp_path, rel)
    header = ["A", "B", "C", "D", "E", "F", "G", "H", "I"]
    rng = random.Random(4242)
    base = {tuple(r) for r in mdb_rows(path, "Table1")[1:]}

    def row(key):
        return [key, "b" + random_text(rng, 40, ASCII.replace('"', "").replace(",", "")),
                rng.randint(0, 255), rng.randint(-32768, 32767), rng.randint(-2**31, 2**31 - 1),
                rng.randint(-4000, 4000) / 8, f"20{rng.randint(10, 30)}-0{rng.randint(1, 9)}-1{rng.randint(0, 9)} 0{rng.randint(0, 9)}:1{rng.randint(0, 9)}:2{rng.randint(0, 9)}",
                f"{rng.randint(-10**6, 10**6)}.{rng.randint(0, 9999):04d}", rng.randint(0, 1)]

    rows = {f"k{i:05d}": row(f"k{i:05d}") for i in range(800)}
    load = tmp_path / "load.csv"
    load.write_text(csv_text(header, list(rows.values())), encoding="utf-8")
    updates = {k: [k, "u" + str(i) * 30, rng.randint(0, 255)] for i, k in enumerate(sorted(rows)[::3])}
    upd = tmp_path / "update.csv"
    upd.write_text(csv_text(["A", "B", "C"], list(updates.values())), encoding="utf-8")
    gone = sorted(rows)[1::4]
    dele = tmp_path / "delete.csv"
    dele.write_text(csv_text(["A"], [[k] for k in gone]), encoding="utf-8")

    for command, src, n in [("--load", load, 800), ("--update", upd, len(updates)), ("--delete", dele, len(gone))]:
        before = path.read_bytes()
        r = run_jetdump(jetdump, "--rollback", command, path, "Table1", src)
        assert r.returncode == 0, r.stderr.decode()
        assert path.read_bytes() == before
        r = run_jetdump(jetdump, command, path, "Table1", src)
        assert r.returncode == 0, r.stderr.decode()
        what = {"--load": "added", "--update": "updated", "--delete": "deleted"}[command]
        assert r.stdout.decode() == f"rows {what}: {n}\n"

    for k, u in updates.items():
        rows[k][1], rows[k][2] = u[1], u[2]
    for k in gone:
        del rows[k]
    def shown(v):
        # mdb-export's forms: a whole double without ".0"
        if isinstance(v, float):
            t = repr(v)
            return t[:-2] if t.endswith(".0") else t
        return str(v)

    want = {tuple(shown(v) for v in r) for r in rows.values()} | base
    got = mdb_rows(path, "Table1")
    assert got[0] == header
    assert {tuple(r) for r in got[1:]} == want
    assert len(got) - 1 == len(want)
    assert mdb_count(path, "Table1") == len(want)
    check = run_tool([jetdump, "--check-indexes", path], 600)
    verified = check.strip().splitlines()[-1]
    assert verified.startswith("index entries verified: ")
    done, total = verified.split(": ")[1].split("/")
    assert done == total, check


@pytest.mark.parametrize("rel", ["V1997/indexTestV1997.mdb", "V2003/indexTestV2003.mdb",
                                 "V2010/indexTestV2010.accdb"])
def test_cascades_keep_every_index(jetdump, tmp_path, rel):
    """A delete that cascades (Table2 -> Table1) and a key change that
    cascades (Table3 -> Table1) leave every index entry verified; a delete
    that would orphan rows is refused and changes nothing."""
    path = copy_sample(tmp_path, rel)
    key = tmp_path / "key.csv"
    key.write_text("id\n1\n", encoding="utf-8")
    r = run_jetdump(jetdump, "--delete", path, "Table2", key)
    assert r.returncode == 0, r.stderr.decode()
    upd = tmp_path / "upd.csv"
    upd.write_text("id,data\n13,\"changed\"\n", encoding="utf-8")
    r = run_jetdump(jetdump, "--update", path, "Table3", upd)
    assert r.returncode == 0, r.stderr.decode()
    table1 = mdb_rows(path, "Table1")
    assert [r[:3] for r in table1[1:]] == [["0", "0", "10"], ["3", "2", "13"]]
    before = path.read_bytes()
    key.write_text("id\n13\n", encoding="utf-8")
    r = run_jetdump(jetdump, "--delete", path, "Table3", key)
    assert r.returncode != 0
    assert "Deleting the row violates constraint" in r.stderr.decode()
    assert path.read_bytes() == before
    check = run_tool([jetdump, "--check-indexes", path], 600).strip().splitlines()[-1]
    done, total = check.split(": ")[1].split("/")
    assert done == total


def test_version_17_file_with_extended_dates_and_a_calculated_column(jetdump, tmp_path):
    """Rows added to the Access 2019 sample keep its three indexes (one on a
    Date/Time Extended column) and get their auto number and calculated
    date; mdbtools, which reads no extended dates, counts them."""
    path = copy_sample(tmp_path, "V2019/extDateTestV2019.accdb")
    before = jetdump_rows(jetdump, path, "Table1")
    src = tmp_path / "rows.csv"
    src.write_text('Field1,DateExt,DateNormal,DateExtStr\n'
                   '"new","2022-03-04 05:06:07.1234567","2022-03-04 05:06:07","3/4/2022"\n'
                   '"two","0001-01-01 00:00:00.0000001",,\n', encoding="utf-8")
    r = run_jetdump(jetdump, "--load", path, "Table1", src)
    assert r.returncode == 0, r.stderr.decode()
    after = jetdump_rows(jetdump, path, "Table1")
    next_id = max(int(row[0]) for row in before[1:]) + 1
    assert after[:len(before)] == before
    assert after[len(before):] == [
        [str(next_id), "new", "2022-03-04 05:06:07.1234567", "2022-03-04 05:06:07", "3/4/2022",
         "2022-03-04 05:06:07"],
        [str(next_id + 1), "two", "0001-01-01 00:00:00.0000001", "", "", ""],
    ]
    assert mdb_count(path, "Table1") == len(after) - 1
    check = run_tool([jetdump, "--check-indexes", path], 600).strip().splitlines()[-1]
    done, total = check.split(": ")[1].split("/")
    assert done == total


@pytest.mark.parametrize("rel", ["V1997/test2V1997.mdb", "V2003/test2V2003.mdb", "V2010/test2V2010.accdb"])
def test_long_values_with_indexes_kept_read_back_in_mdbtools(jetdump, tmp_path, rel):
    """Long Text and OLE values from a few bytes to chains over several
    pages, in a table whose two unique indexes are kept: mdb-export reads
    every value back and every index entry verifies."""
    path = copy_sample(tmp_path, rel)
    header = ["PROJ_ID", "PROJ_NAME", "PROJ_PROP_AUTHOR", "RESERVED_BINARY_DATA"]
    rows = []
    for i in range(60):
        rows.append([100 + i, f"name{i}", f"x{i}" * (i * 80), None])
    src = tmp_path / "rows.csv"
    text = csv_text(header, rows).splitlines()
    # OLE values in jetdump's hexadecimal form, unquoted
    text = [text[0]] + [line + "AB" * (i * 50) for i, line in enumerate(text[1:])]
    src.write_text("\n".join(text) + "\n", encoding="utf-8")
    r = run_jetdump(jetdump, "--load", path, "MSP_PROJECTS", src)
    assert r.returncode == 0, r.stderr.decode()
    got = mdb_rows(path, "MSP_PROJECTS")
    h = got[0]
    by_name = {row[h.index("PROJ_NAME")]: row for row in got[1:]}
    for i in range(60):
        row = by_name[f"name{i}"]
        assert row[h.index("PROJ_PROP_AUTHOR")] == f"x{i}" * (i * 80)
        assert row[h.index("RESERVED_BINARY_DATA")] == "AB" * (i * 50)
    check = run_tool([jetdump, "--check-indexes", path], 600).strip().splitlines()[-1]
    done, total = check.split(": ")[1].split("/")
    assert done == total
