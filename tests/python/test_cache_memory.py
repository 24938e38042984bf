"""Memory of many connections: the pages read that every connection of a
process keeps between statements share one budget of the process, beside a
small floor each, so a pool or a thread per request does not pay a full
page cache per connection. Twelve connections on a copy of the 200,000-row
bench file (about 30 MB) each read every row, one after another or on
threads at once, and stay open; the process's resident memory may grow by
the budget, a floor per connection and a margin for the rest, but not by a
full cache per connection (about 25 MB each when every connection keeps
what it read). Each case runs in a process of its own, so the figure is the
module's alone."""
import os
import subprocess
import sys

import pytest

from conftest import sample_copy

CONNECTIONS = 12
# The process's budget of pages read (32 MB), a floor of 2 MB per
# connection, and 3 MB per connection for the rest (its SQL engine, table
# definitions, index pages, the allocator's slack): far below the 12 x 25 MB
# the connections take when each keeps its own full cache.
BOUND_MB = 32 + CONNECTIONS * 2 + CONNECTIONS * 3

CHILD = r"""
import sys
import threading
import access

path, count, on_threads = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "threads"


def resident_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


# Every row is read, on every data page and the pages of its long texts;
# the answer is one row, so that no fetched rows take memory beside the pages.
READ_ALL = "SELECT count(*), sum(Price), max(Name), sum(length(Note)) FROM Big"
answers = []


def read_all(con):
    cur = con.cursor()
    cur.execute(READ_ALL)
    answers.append(cur.fetchall())
    cur.close()


# What the module and one connection cost before any page is read.
first = access.connect(Database=path)
first.cursor().execute("SELECT ID FROM Big WHERE ID = 1").fetchall()
before = resident_kb()
cons = [first] + [access.connect(Database=path) for _ in range(count - 1)]
if on_threads:
    errors = []

    def guarded(con):
        try:
            read_all(con)
        except BaseException as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=guarded, args=(c,)) for c in cons]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads), "a reader did not finish"
    assert not errors, errors
else:
    for con in cons:
        read_all(con)
grown = resident_kb() - before
assert len(answers) == count and all(a == answers[0] for a in answers), answers
assert answers[0][0][0] == 200000, answers[0]
# The pages are still held by the open connections: closing gives them back.
for con in cons:
    con.close()
print(grown // 1024)
"""


@pytest.fixture(scope="module")
def bench_copy(samples, tmp_path_factory):
    if not (samples / "bench/bench200k_jet4.mdb").is_file():
        pytest.skip("bench/bench200k_jet4.mdb not found")
    return sample_copy(samples, "bench/bench200k_jet4.mdb", tmp_path_factory.mktemp("cache"))


@pytest.mark.parametrize("how", ["one after another", "threads"])
def test_many_connections_share_one_budget_of_pages_read(bench_copy, how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", CHILD, str(bench_copy), str(CONNECTIONS),
                        "threads" if how == "threads" else "sequential"],
                       env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    grown_mb = int(r.stdout.split()[-1])
    assert grown_mb <= BOUND_MB, (
        f"{CONNECTIONS} connections reading every row grew the process by {grown_mb} MB "
        f"(bound {BOUND_MB} MB)")
