"""A real client over the module: pandas.read_sql_query on an access
connection gives the frame pandas reads from mdb-export's CSV of the same
table (Yes/No read as 1/0 there, and Price through mdb-export's rounding)."""
import io
import warnings

import pytest

import access
from conftest import run_tool, samples_dir

pd = pytest.importorskip("pandas")

TABLE_FILES = ["bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"]


@pytest.mark.parametrize("relative", TABLE_FILES)
def test_read_sql_query_equals_the_export(samples, relative):
    path = str(samples / relative)
    text = run_tool(["mdb-export", "-T", "%Y-%m-%d %H:%M:%S", path, "Big"], timeout=300)
    expected = pd.read_csv(io.StringIO(text), parse_dates=["Created"])
    expected = expected[expected["ID"] % 97 == 5].sort_values("ID").reset_index(drop=True)
    expected["Flag"] = expected["Flag"].astype(bool)
    with access.connect(Database=path, ReadOnly=True) as con:
        with warnings.catch_warnings():
            # pandas asks for SQLAlchemy for any DB API connection but sqlite3's.
            warnings.simplefilter("ignore", UserWarning)
            got = pd.read_sql_query("SELECT * FROM Big WHERE ID % 97 = :r ORDER BY ID", con,
                                    params={"r": 5})
    assert list(got.columns) == list(expected.columns)
    assert len(got) == len(expected) > 2000
    pd.testing.assert_frame_equal(got, expected, check_dtype=False, rtol=1e-9)


def test_group_by_into_a_frame(samples):
    path = str(samples / TABLE_FILES[0])
    with access.connect(Database=path, ReadOnly=True) as con:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            frame = pd.read_sql_query("SELECT Flag, COUNT(*) AS n FROM Big GROUP BY Flag", con)
    assert sorted(zip(frame["Flag"], frame["n"].astype(int))) == [(False, 100000), (True, 100000)]
