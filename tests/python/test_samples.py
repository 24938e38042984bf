"""Every table of every sample file, read through access.connect, execute and
each of the fetch methods, gives the values mdb-export shows (compared as the
engine's own export is compared, with the same list of cells where mdbtools
is known to be wrong)."""
import os
import re
import sys

import pytest

from conftest import run_tool, sample_files, samples_dir
from test_jet_export import compare_table

SCRIPT = os.path.join(os.path.dirname(__file__), "access_csv.py")
FETCHES = ["fetchall", "fetchone", "fetchmany", "iterate"]
DATE_RE = re.compile(r"^-?\d{4,}-\d\d-\d\d \d\d:\d\d:\d\d\.(\d+)$")

# Tables that the SQL road cannot read yet, with the reason (strict: the
# test fails once they read).
NOT_YET = {}


def microseconds(column, value):
    """A date with a fraction of a second as Python's datetime holds it: to
    the microsecond, further digits cut off."""
    m = DATE_RE.match(value or "")
    if not m or len(m.group(1)) <= 6:
        return value
    return value[:len(value) - len(m.group(1)) + 6].rstrip("0").rstrip(".")


@pytest.fixture(scope="module")
def mdbtools():
    import shutil
    for tool in ("mdb-tables", "mdb-export"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} (mdbtools) is not installed")


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: str(p.relative_to(samples_dir())))
def test_tables_match_mdbtools(mdbtools, path):
    rel = str(path.relative_to(samples_dir()))
    if rel.startswith("bench/"):
        pytest.skip("the benchmark files are read by the benchmarks")
    names = [n for n in run_tool(["mdb-tables", "-1", path], timeout=120).split("\n") if n]
    for i, table in enumerate(names):
        how = FETCHES[i % len(FETCHES)]
        command = [sys.executable, SCRIPT, path, table, how]
        if (rel, table) in NOT_YET:
            with pytest.raises(AssertionError):
                compare_table(None, path, rel, table, command=command, expected=microseconds)
            continue
        compare_table(None, path, rel, table, command=command, expected=microseconds)
