"""Transactions larger than the memory the page cache may take: past its
budget the changed pages, and the pages a savepoint keeps as they were,
wait in temporary files of the process. A rollback, whole or to a
savepoint, still restores every byte, and a commit writes every page.
Checked by the module after reopening, by mdb-export and by
`jetdump --check-indexes`. ACCESS_LARGE_ROWS sets the rows the rolled-back
transaction inserts (1000000 for a long run)."""
import hashlib
import os

import pytest

import access
from conftest import mdb_export, require_jetdump, run_tool, sample_copy

FILES = ["bench/bench200k_jet4.mdb", "bench/bench200k_ace14.accdb"]
INSERTED = int(os.environ.get("ACCESS_LARGE_ROWS", "150000"))


def rows_of(path):
    with access.connect(Database=str(path), ReadOnly=True) as con:
        return con.cursor().execute("SELECT ID, Name, Qty, Price FROM Big ORDER BY ID").fetchall()


def temporary_files(folder):
    """The unlinked files of this process in folder (the spill files)."""
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(folder)) and target.endswith("(deleted)"):
            found += 1
    return found


@pytest.fixture
def spill_folder(tmp_path, monkeypatch):
    folder = tmp_path / "spill"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    return folder


@pytest.mark.parametrize("relative", FILES)
def test_savepoint_rolled_back_after_the_pages_spilled(samples, tmp_path, spill_folder, relative):
    jd = require_jetdump("mdb-export")
    path = sample_copy(samples, relative, tmp_path)
    before = rows_of(path)
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    # Every data page changed before the savepoint and again after it: the
    # savepoint keeps each as it was, more of them than its memory holds.
    cur.execute("UPDATE Big SET Price = Price + 1")
    cur.execute("SAVEPOINT s1")
    cur.execute("UPDATE Big SET Price = Price * 2, Name = substr(Name || ' and more text', 1, 50)")
    cur.execute("DELETE FROM Big WHERE ID % 3 = 0")
    cur.execute("INSERT INTO Big (Name, Qty, Price) SELECT Name, Qty + 1, Price FROM Big WHERE ID < 20000")
    assert temporary_files(spill_folder) >= 2
    cur.execute("ROLLBACK TO s1")
    cur.execute("RELEASE s1")
    con.commit()
    con.close()
    want = [(i, n, q, p + 1) for i, n, q, p in before]
    assert rows_of(path) == want
    out = run_tool([jd, "--check-indexes", path], timeout=120)
    assert "verified" in out, out
    exported = mdb_export(str(path), "Big", by_name=True)
    assert len(exported) == len(want)
    assert [int(r["ID"]) for r in exported[::997]] == [r[0] for r in want[::997]]
    assert [float(r["Price"]) for r in exported[::997]] == pytest.approx([r[3] for r in want[::997]])


@pytest.mark.parametrize("relative", FILES[1:])
def test_transaction_rolled_back_after_the_pages_spilled(samples, tmp_path, spill_folder, relative):
    jd = require_jetdump("mdb-export")
    path = sample_copy(samples, relative, tmp_path)
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    count = len(rows_of(path))
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    cur.execute("DELETE FROM Big WHERE ID % 2 = 0")
    cur.executemany("INSERT INTO Big (Name, Qty, Price, Flag) VALUES (?, ?, ?, ?)",
                    [("row %d" % i, i % 1000, i * 0.25, i % 2 == 0) for i in range(INSERTED)])
    cur.execute("UPDATE Big SET Qty = Qty + 1")
    assert temporary_files(spill_folder) >= 1
    con.rollback()
    # Nothing reached the file, and the connection writes on from it.
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest
    cur.execute("UPDATE Big SET Qty = Qty + 1 WHERE ID <= 10")
    con.commit()
    con.close()
    assert len(rows_of(path)) == count
    out = run_tool([jd, "--check-indexes", path], timeout=120)
    assert "verified" in out, out
    assert len(mdb_export(str(path), "Big")) == count
