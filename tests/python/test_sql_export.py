"""Every table of every sample Access file reads through SQL as mdbtools reads it.

`SELECT * FROM "table"` runs through the Access virtual connection
(`jetdump --sql`, the road the Python module takes: every table a virtual
table of the embedded SQLite engine) and is compared with mdb-export cell by
cell, by the same comparison the engine's own export test makes (including
its list of cells where mdbtools is known to be wrong). Linked tables are
listed by the engine with the file's tables and read from their own files.
"""
import re

import pytest

from conftest import run_tool, sample_files, samples_dir
from test_jet_export import compare_table, run, tools  # noqa: F401 (fixture)


EXT_FRACTION = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})\d$")


def sql_value(column, value):
    """A time stamp reaches SQL results in microseconds (the resolution of
    the record set's time stamp and of Python's datetime): the seventh digit
    of a Date/Time Extended fraction reads as 0."""
    m = EXT_FRACTION.match(value)
    return m.group(1) + "0" if m else value


def sql_quote(name):
    return '"' + name.replace('"', '""') + '"'


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: str(p.relative_to(samples_dir())))
def test_select_star_matches_mdbtools(tools, path):  # noqa: F811
    rel = str(path.relative_to(samples_dir()))
    names = [n for n in run(["mdb-tables", "-1", path]).split("\n") if n]
    for table in names:
        compare_table(tools, path, rel, table,
                      command=[tools, "--sql", path, f"SELECT * FROM {sql_quote(table)}"],
                      expected=sql_value)
