"""The command-line tools show a name or a path from outside (a file's table
and column names, a certificate's strings, a path given) as given, or escaped
whole when it holds a control character (below 32, 127, the C1 controls, the
line and paragraph separators), as the module's messages do: none reaches the
terminal. Their outputs are otherwise as before (test_jet_export.py compares
jetdump with mdbtools over every sample file)."""
import subprocess

import pytest

from conftest import require_jetdump, run_tool, sample_copy
from test_tls_interop import sctool_path

SAMPLE = "V2000/testV2000.mdb"
# Table1's column names, A to I, each one UTF-16 unit after its length.
COLUMN_NAMES = b"".join(b"\x02\x00" + c.encode("utf-16-le") for c in "ABCDEFGHI")
CONTROLS = {"\x1b": "\\x1b", "\u009b": "\\x9b", "\u2028": "\\u2028", "\x7f": "\\x7f"}


@pytest.fixture
def jetdump():
    return require_jetdump()


def with_column_named(path, column, char):
    data = bytearray(path.read_bytes())
    at = data.find(COLUMN_NAMES) + COLUMN_NAMES.index(b"\x02\x00" + column.encode("utf-16-le")) + 2
    data[at:at + 2] = char.encode("utf-16-le")
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("char", list(CONTROLS))
def test_jetdump_shows_a_column_name_escaped(samples, tmp_path, jetdump, char):
    path = sample_copy(samples, SAMPLE, tmp_path)
    was = run_tool([jetdump, "--schema", path], 120)
    with_column_named(path, "F", char)
    now = run_tool([jetdump, "--schema", path], 120)
    assert now == was.replace("\tF\t", "\t" + CONTROLS[char] + "\t") and char not in now, now


@pytest.mark.parametrize("char", list(CONTROLS))
def test_jetdump_rows_name_their_columns_as_stored_and_load_back(samples, tmp_path, jetdump, char):
    """A table's CSV and a statement's rows are data, as their values are: the
    header names a column as stored, and the CSV loads back into the same
    columns."""
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = [run_tool([jetdump, path, "Table1"], 120),
              run_tool([jetdump, "--sql", path, "SELECT * FROM Table1"], 120)]
    with_column_named(path, "F", char)
    csv = run_tool([jetdump, path, "Table1"], 120)
    assert csv == before[0].replace(",F,", "," + char + ",", 1)
    assert run_tool([jetdump, "--sql", path, "SELECT * FROM Table1"], 120) == before[1].replace(
        ",F,", "," + char + ",", 1)
    (tmp_path / "rows.csv").write_bytes(csv.encode("utf-8", "surrogateescape"))
    run_tool([jetdump, "--sql", path, "DELETE FROM Table1"], 120)
    run_tool([jetdump, "--load", path, "Table1", tmp_path / "rows.csv"], 120)
    assert run_tool([jetdump, path, "Table1"], 120) == csv


@pytest.mark.parametrize("char", list(CONTROLS))
def test_jetdump_lists_a_table_name_and_names_a_path_escaped(samples, tmp_path, jetdump, char):
    path = sample_copy(samples, SAMPLE, tmp_path)
    data = bytearray(path.read_bytes())
    word = "Table2".encode("utf-16-le")
    at = data.find(word)
    while at >= 0:
        data[at + 6:at + 8] = char.encode("utf-16-le")
        at = data.find(word, at + 1)
    path.write_bytes(bytes(data))
    assert run_tool([jetdump, path], 120).split("\n") == [
        "Table1", "Tab" + CONTROLS[char] + "e2", "Table3", "Table4", ""]
    missing = tmp_path / f"gone{char}.mdb"
    r = subprocess.run([str(jetdump), "--roll-back-journal", str(missing)], capture_output=True,
                       timeout=120)
    text = r.stderr.decode()
    assert r.returncode != 0 and f"gone{CONTROLS[char]}.mdb" in text and char not in text, text


def der(tag, content):
    assert len(content) < 128
    return bytes([tag, len(content)]) + content


@pytest.mark.parametrize("char", list(CONTROLS))
def test_sctool_asn1_shows_strings_and_paths_escaped(tmp_path, char):
    sctool = sctool_path()
    if not sctool.exists():
        pytest.skip(f"{sctool} is not built")
    plain = der(0x30, der(0x0C, "caf\u00e9 \\ \"q\"".encode()) + der(0x13, b"Plain"))
    marked = der(0x30, der(0x0C, f"a{char}[2Jb".encode()) + der(0x13, b"Plain"))
    (tmp_path / "plain.der").write_bytes(plain)
    (tmp_path / "marked.der").write_bytes(marked)
    shown = run_tool([sctool, "asn1", tmp_path / "plain.der"], 60)
    assert ":caf\u00e9 \\ \"q\"\n" in shown and ":Plain\n" in shown
    shown = run_tool([sctool, "asn1", tmp_path / "marked.der"], 60)
    assert f":a{CONTROLS[char]}[2Jb\n" in shown and char not in shown, shown
    r = subprocess.run([str(sctool), "asn1", str(tmp_path / f"none{char}.der")], capture_output=True,
                       timeout=60)
    assert r.returncode != 0 and r.stderr.decode() == (
        f"sctool asn1: cannot read {tmp_path}/none{CONTROLS[char]}.der\n")


@pytest.mark.parametrize("char", list(CONTROLS) + ["\n"])
def test_jetdump_props_shows_a_text_value_escaped(samples, tmp_path, jetdump, char):
    """A text property's value comes from the file as a name does: the
    database's AccessVersion "08.50" with a control in place of its dot."""
    path = sample_copy(samples, SAMPLE, tmp_path)
    was = run_tool([jetdump, "--props", path], 120)
    assert "\tAccessVersion: 08.50\n" in was
    data = bytearray(path.read_bytes())
    at = data.find("08.50".encode("utf-16-le"))
    data[at + 4:at + 6] = char.encode("utf-16-le")
    path.write_bytes(bytes(data))
    now = run_tool([jetdump, "--props", path], 120)
    shown = CONTROLS.get(char, "\\x0a")
    assert now == was.replace("AccessVersion: 08.50", f"AccessVersion: 08{shown}50"), now


def test_sctool_asn1_shows_a_lone_c1_byte_escaped(tmp_path):
    """A byte that is no UTF-8 reads on a terminal of an 8-bit character set
    as the character of its code: 0x9B is the CSI there. Any other such byte
    (0xE9, an e with its accent there) is shown as before."""
    sctool = sctool_path()
    if not sctool.exists():
        pytest.skip(f"{sctool} is not built")
    marked = der(0x30, der(0x0C, b"a\x9b2Jb") + der(0x14, b"t\x852J") + der(0x14, b"caf\xe9"))
    (tmp_path / "marked.der").write_bytes(marked)
    r = subprocess.run([str(sctool), "asn1", str(tmp_path / "marked.der")], capture_output=True,
                       timeout=60)
    assert r.returncode == 0
    assert b":a\\udc9b2Jb\n" in r.stdout and b":t\\udc852J\n" in r.stdout, r.stdout
    assert b":caf\xe9\n" in r.stdout and b"\x9b" not in r.stdout and b"\x85" not in r.stdout
