"""One file written by several processes at once, writers killed in the
middle of their commits, and commits that cannot write.

- Two and four processes insert into and update the same table for a few
  seconds (ACCESS_SHARE_SECONDS, default 2; ACCESS_SHARE_SEED for the random
  start): every insert reported done is in the file exactly once, every
  refusal is the clear "busy" error naming the file, and mdb-export,
  `jetdump --check-indexes` and the module agree afterwards.
- A connection sees what another process committed at its next statement,
  reading and writing.
- A writer killed (SIGKILL, or ended at a chosen write step of a commit) at
  random points of 50 and more commits leaves a file that opens, whose
  indexes check out, and whose rows are those of its last commit or of the
  one it was writing.
- A commit that cannot write (full disk, input/output error, read-only file
  system, through ACCESS_JET_FAULT) fails with the system's reason and the
  file's name and leaves the file as it was, also when the transaction
  wrote several tables or the commit timed out behind a reader; a file the
  process may not write refuses writes with a clear error and is not
  changed.
- A journal left by a crash is refused by read-only connections and by
  jetdump until a writer rolls it back; another file's journal is never
  applied. Where the file system refuses the locks (an LD_PRELOAD shim),
  shared writes are refused; a commit syncs the journal's folder after
  removing it.
"""
import fcntl
import os
import pathlib
import random
import select
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import access
from conftest import mdb_export, require_jetdump, sample_copy, stepped_process

SAMPLE = "V2003/testV2003.mdb"
SEED = int(os.environ.get("ACCESS_SHARE_SEED", "2026"))
SECONDS = float(os.environ.get("ACCESS_SHARE_SECONDS", "2"))
MODULE_PATH = os.pathsep.join(sys.path)


@pytest.fixture(scope="module")
def jetdump():
    return require_jetdump("mdb-export")


def check_indexes(jd, path):
    r = subprocess.run([str(jd), "--check-indexes", str(path)], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def python(code, *args, **kwargs):
    env = dict(os.environ, PYTHONPATH=MODULE_PATH)
    env.update(kwargs.pop("env", {}))
    return subprocess.Popen([sys.executable, "-c", code] + [str(a) for a in args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def keys_by_module(path):
    con = access.connect(Database=str(path), ReadOnly=True)
    rows = con.cursor().execute("SELECT A, E FROM Table1").fetchall()
    con.close()
    return sorted((a, e) for a, e in rows)


def keys_by_mdbtools(path):
    return sorted((r["A"], int(r["E"]) if r["E"] is not None else None)
                  for r in mdb_export(str(path), "Table1", by_name=True))


WORKER = r"""
import random, sys, time
import access
path, wid, seed, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
rng = random.Random(seed)
con = access.connect(Database=path)
cur = con.cursor()
mine, n = [], 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    in_txn = rng.random() < 0.3
    con.autocommit = not in_txn
    pending = []
    try:
        for _ in range(rng.randint(2, 5) if in_txn else 1):
            n += 1
            if not mine or rng.random() < 0.6:
                key = "w%dn%d" % (wid, n)
                cur.execute("INSERT INTO Table1 (A, B, E, I) VALUES (?, ?, ?, ?)",
                            (key, "b" * rng.randint(1, 99), n, True))
                pending.append(key)
            elif rng.random() < 0.5:
                cur.execute("UPDATE Table1 SET B = ?, E = ? WHERE A = ?",
                            ("u" * rng.randint(1, 99), n, rng.choice(mine)))
            else:
                # Rows of the others, as committed so far.
                others = cur.execute("SELECT A FROM Table1 WHERE A LIKE 'w%'").fetchall()
                if others:
                    cur.execute("UPDATE Table1 SET B = ? WHERE A = ?",
                                ("o" * rng.randint(1, 99), rng.choice(others)[0]))
        if in_txn:
            con.commit()
        for key in pending:
            print("done", key, flush=True)
            mine.append(key)
            got = cur.execute("SELECT COUNT(*) FROM Table1 WHERE A = ?", (key,)).fetchall()
            if got != [(1,)]:
                print("unseen", key, got, flush=True)
    except access.Error as e:
        print("refused", type(e).__name__, str(e).replace("\n", " "), flush=True)
        if in_txn:
            try:
                con.rollback()
            except access.Error as e2:
                print("refused", type(e2).__name__, str(e2).replace("\n", " "), flush=True)
con.close()
print("end", flush=True)
"""


@pytest.mark.parametrize("workers, locks", [(2, "ofd"), (4, "ofd"), (2, "process")])
def test_processes_writing_one_file_lose_nothing(jetdump, samples, tmp_path, workers, locks):
    # "process": the file system refuses open-file-description locks (an
    # LD_PRELOAD shim), and the process-associated ones keep writers apart.
    env = {} if locks == "ofd" else {"LD_PRELOAD": str(fsshim()), "ACCESS_SHIM_REFUSE_OFD": "1"}
    path = sample_copy(samples, SAMPLE, tmp_path)
    start = keys_by_module(path)
    procs = [python(WORKER, path, w, SEED * 100 + w, SECONDS, env=env) for w in range(workers)]
    done, refused = [], []
    for p in procs:
        out, err = p.communicate(timeout=120 + SECONDS * 4)
        assert p.returncode == 0, err
        lines = out.splitlines()
        assert lines and lines[-1] == "end", out + err
        for line in lines[:-1]:
            kind, _, rest = line.partition(" ")
            assert kind in ("done", "refused"), line
            (done if kind == "done" else refused).append(rest)
    assert done, "no insert got through"
    for r in refused:
        # A writer that waited past its time-out for the others.
        assert r.startswith("OperationalError ") and "is busy" in r and str(path) in r, r
    rows = keys_by_mdbtools(path)
    names = [a for a, _ in rows]
    assert sorted(set(names)) == names, "a key is in the file twice"
    assert set(names) == {a for a, _ in start} | set(done)
    assert rows == keys_by_module(path)
    check_indexes(jetdump, path)
    assert not os.path.exists(str(path) + "-journal")


STEPPER = r"""
import sys
import access
path = sys.argv[1]
con = access.connect(Database=path)
cur = con.cursor()
for i in range(1, 11):
    if i % 3 == 0:
        cur.execute("UPDATE Table1 SET E = E + 100 WHERE A LIKE 's%'")
    else:
        # Enough rows to need pages the reader has not seen.
        cur.executemany("INSERT INTO Table1 (A, B, E, I) VALUES (?, ?, ?, True)",
                        [("s%d_%d" % (i, j), "step" * 20, i * 100 + j) for j in range(40)])
    print(i, flush=True)
    if sys.stdin.readline().strip() != "next":
        break
con.close()
"""


@pytest.mark.parametrize("read_only", [True, False])
def test_the_next_statement_sees_another_process_commit(jetdump, samples, tmp_path, read_only):
    path = sample_copy(samples, SAMPLE, tmp_path)
    reader = access.connect(Database=str(path), ReadOnly=read_only)
    cur = reader.cursor()
    base = cur.execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0]
    writer = stepped_process(STEPPER, [path], 10)
    steps = {}  # the writer's rows: key -> E
    try:
        for i in writer:
            if i % 3 == 0:
                steps = {k: e + 100 for k, e in steps.items()}
            else:
                steps.update(("s%d_%d" % (i, j), i * 100 + j) for j in range(40))
            count, top = cur.execute(
                "SELECT COUNT(*), MAX(E) FROM Table1 WHERE A LIKE 's%'").fetchall()[0]
            assert (count, top) == (len(steps), max(steps.values()))
            assert cur.execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0] == base + len(steps)
            if not read_only:
                # A writer between the other's commits: no false duplicate,
                # nothing of the other's overwritten.
                cur.execute("INSERT INTO Table1 (A, B, E, I) VALUES (?, 'reader', 0, True)",
                            ("r%d" % i,))
                base += 1
    finally:
        writer.close()
        reader.close()
    assert len(keys_by_mdbtools(path)) == base + len(steps)
    check_indexes(jetdump, path)


FLIPPER = r"""
import sys
import access
path, key, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
con = access.connect(Database=path)
cur = con.cursor()
for i in range(1, steps + 1):
    cur.execute("UPDATE Table1 SET E = ? WHERE A = ?", (i, key))
    print(i, flush=True)
    if sys.stdin.readline().strip() != "next":
        break
con.close()
"""


@pytest.mark.parametrize("read_only", [True, False])
def test_a_kept_page_is_never_served_after_another_process_changed_it(samples, tmp_path,
                                                                      read_only):
    # The reader keeps the pages it read between its statements; the other
    # process changes one row in place (the file keeps its size) many times
    # a second, and every read after a commit sees that commit.
    path = sample_copy(samples, SAMPLE, tmp_path)
    reader = access.connect(Database=str(path), ReadOnly=read_only)
    cur = reader.cursor()
    key = cur.execute("SELECT MIN(A) FROM Table1").fetchall()[0][0]
    size = os.path.getsize(path)
    steps = 40
    writer = stepped_process(FLIPPER, [path, key, steps], steps)
    try:
        for i in writer:
            for _ in range(3):
                assert cur.execute("SELECT E FROM Table1 WHERE A = ?", (key,)).fetchall() == [(i,)]
                assert (key, i) in cur.execute("SELECT A, E FROM Table1").fetchall()
    finally:
        writer.close()
        reader.close()
    assert os.path.getsize(path) == size


KILLED = r"""
import sys
import access
path, n = sys.argv[1], int(sys.argv[2])
con = access.connect(Database=path, Autocommit=False)
cur = con.cursor()
print("ready", flush=True)
while True:
    n += 1
    for j in range(5):
        cur.execute("INSERT INTO Table1 (A, B, E, I) VALUES (?, ?, ?, True)",
                    ("c%dj%d" % (n, j), "x" * ((n * 7 + j) % 90 + 1), n))
    cur.execute("UPDATE Table1 SET E = ? WHERE A LIKE 'c%'", (n,))
    cur.execute("DELETE FROM Table1 WHERE A = ?", ("c%dj0" % (n - 1),))
    con.commit()
    print(n, flush=True)
"""


def killed_rows(n):
    """The c rows after commit n of KILLED: five per commit, each commit
    deleting the first of the one before, all with E = n."""
    return sorted(("c%dj%d" % (m, j), n) for m in range(1, n + 1) for j in range(5)
                  if not (j == 0 and m < n))


def test_a_writer_killed_during_its_commits_leaves_the_last_or_the_next(jetdump, samples,
                                                                       tmp_path):
    rng = random.Random(SEED)
    path = sample_copy(samples, SAMPLE, tmp_path)
    others = keys_by_module(path)
    committed, commits, rounds = 0, 0, 0
    while (commits < 50 or rounds < 12) and rounds < 60:
        rounds += 1
        # Half the rounds end at a chosen write step of a commit (between
        # two page writes, amid the journal's), half by SIGKILL at a random
        # moment.
        by_fault = rounds % 2 == 0
        env = {"ACCESS_JET_FAULT": "exit:%d" % rng.randint(1, 120)} if by_fault else {}
        p = python(KILLED, path, committed, env=env)
        last = committed
        try:
            assert p.stdout.readline().strip() == "ready", p.stderr.read()
            deadline = time.monotonic() + (30 if by_fault else rng.uniform(0.05, 0.4))
            while time.monotonic() < deadline:
                ready, _, _ = select.select([p.stdout], [], [], max(0, deadline - time.monotonic()))
                if not ready:
                    break
                line = p.stdout.readline()
                if not line:
                    break
                last = int(line)
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            p.wait()
        # Commits reported after the last line read (still in the pipe or in
        # the reader's buffer when the writer died) count too.
        for line in p.stdout.read().split():
            if line.isdigit():
                last = int(line)
        # The fault ends the writer within its first few commits.
        assert p.returncode == (77 if by_fault else -signal.SIGKILL), p.stderr.read()
        # A connection that may write opens the file (rolling the commit cut
        # short back), and it holds the last commit reported or the one
        # after it.
        access.connect(Database=str(path)).close()
        rows = keys_by_module(path)
        c_rows = [r for r in rows if r[0].startswith("c")]
        assert c_rows in (killed_rows(last), killed_rows(last + 1)), (last, c_rows[-3:])
        assert [r for r in rows if not r[0].startswith("c")] == others
        assert sorted(r for r in keys_by_mdbtools(path)) == rows
        check_indexes(jetdump, path)
        committed = commits = last if c_rows == killed_rows(last) else last + 1
    assert commits >= 50, "only %d commits in %d rounds" % (commits, rounds)


@pytest.mark.parametrize("fault, reason", [
    ("ENOSPC:2", "No space left on device"),  # writing the journal
    ("EIO:5", "Input/output error"),  # writing the file's pages
    ("EROFS:5", "Read-only file system"),
])
def test_a_commit_that_cannot_write_fails_and_leaves_the_file(samples, tmp_path, monkeypatch,
                                                              fault, reason):
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    cur.executemany("INSERT INTO Table1 (A, B, E, I) VALUES (?, ?, ?, True)",
                    [("f%d" % i, "x" * 80, i) for i in range(200)])
    monkeypatch.setenv("ACCESS_JET_FAULT", fault)
    with pytest.raises(access.OperationalError) as e:
        con.commit()
    monkeypatch.delenv("ACCESS_JET_FAULT")
    assert str(path) in str(e.value) and reason in str(e.value), str(e.value)
    assert "not changed" in str(e.value) or "as it was before the commit" in str(e.value)
    assert path.read_bytes() == before
    assert not os.path.exists(str(path) + "-journal")
    # Rolled back, nothing of the commit reaches the file later either.
    con.rollback()
    con.close()
    assert path.read_bytes() == before


LONG_READER = r"""
import sys
import access
con = access.connect(Database=sys.argv[1], ReadOnly=True)
cur = con.cursor()
print("reading", flush=True)
cur.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000) "
            "SELECT COUNT(*) FROM Table1, c")
print(cur.fetchall()[0][0], flush=True)
"""


# The byte of the file that a connection holds shared while its statement
# reads (far beyond any page; other programs never lock it).
READER_BYTE = (1 << 62) + 2


def wait_until_another_reads(path, timeout=60):
    """Returns once another process holds the file's reader byte."""
    fd = os.open(str(path), os.O_RDWR)
    try:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, READER_BYTE)
            except OSError:
                return
            fcntl.lockf(fd, fcntl.LOCK_UN, 1, READER_BYTE)
            time.sleep(0.005)
        pytest.fail("no other process began reading %s" % path)
    finally:
        os.close(fd)


# A full disk while the journal is written, a failing disk while the pages
# are, and a reader of another process whose query outlasts the lock
# time-out of the commit.
@pytest.mark.parametrize("fault", ["ENOSPC:2", "EIO:5", "reader"])
def test_a_failed_commit_across_tables_leaves_nothing(jetdump, samples, tmp_path, monkeypatch,
                                                      fault):
    # Each table of the transaction commits in turn: the second must not
    # write what the first failed to write.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    con = access.connect(Database=str(path), Autocommit=False, LockTimeout=300)
    cur = con.cursor()
    cur.executemany("INSERT INTO Table3 (a, b) VALUES (?, ?)", [(i, "new") for i in range(1, 51)])
    cur.execute("UPDATE Table1 SET B = 'changed'")
    reader = None
    if fault == "reader":
        reader = python(LONG_READER, path)
        assert reader.stdout.readline() == "reading\n", reader.stderr.read()
        wait_until_another_reads(path)
    else:
        monkeypatch.setenv("ACCESS_JET_FAULT", fault)
    with pytest.raises(access.OperationalError) as e:
        con.commit()
    monkeypatch.delenv("ACCESS_JET_FAULT", raising=False)
    assert str(path) in str(e.value), str(e.value)
    if reader:
        assert "busy" in str(e.value), str(e.value)
        out, err = reader.communicate(timeout=120)
        assert reader.returncode == 0 and out.strip() == "10000000", err
    assert path.read_bytes() == before
    con.rollback()
    assert cur.execute("SELECT COUNT(*) FROM Table3").fetchall() == [(0,)]
    assert path.read_bytes() == before
    # The connection goes on: its next transaction lands whole.
    cur.execute("INSERT INTO Table3 (a, b) VALUES (1, 'next')")
    cur.execute("UPDATE Table1 SET B = 'next'")
    con.commit()
    con.close()
    assert mdb_export(str(path), "Table3") == [["1", "next"]]
    assert {r["B"] for r in mdb_export(str(path), "Table1", by_name=True)} == {"next"}
    check_indexes(jetdump, path)


READ_ONLY_FILE = r"""
import os, sys
import access
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
path = sys.argv[1]
con = access.connect(Database=path)
cur = con.cursor()
print(cur.execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0])
for autocommit in (True, False):
    con.autocommit = autocommit
    try:
        cur.execute("UPDATE Table1 SET B = 'changed'")
        con.commit()
        print("written")
    except access.OperationalError as e:
        print(e)
con.close()
"""


def test_a_file_that_may_not_be_written_refuses_writes(samples):
    # A folder every user reaches: run as root, the writer runs as nobody.
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o777)
        path = sample_copy(samples, SAMPLE, pathlib.Path(folder))
        path.chmod(0o444)
        before = path.read_bytes()
        p = python(READ_ONLY_FILE, path)
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        refusal = 'Cannot write to the database file "%s": Permission denied' % path
        assert out.splitlines() == ["2", refusal, refusal]
        assert path.read_bytes() == before


def fsshim():
    build = pathlib.Path(os.environ.get("ACCESS_BUILD_DIR", "build"))
    if not build.is_absolute():
        build = pathlib.Path(__file__).resolve().parents[2] / build
    shim = build / "tests" / "tools" / "fsshim.so"
    if not shim.is_file():
        pytest.skip(f"fsshim not built at {shim}")
    return shim


def crash_mid_commit(path):
    """Ends a writer at the first write step that changed the file: the
    file holds part of a commit, its journal lies beside it."""
    before = path.read_bytes()
    for step in range(3, 12):
        path.write_bytes(before)
        p = python(KILLED, path, 0, env={"ACCESS_JET_FAULT": "exit:%d" % step})
        p.communicate(timeout=60)
        assert p.returncode == 77
        if path.read_bytes() != before:
            return
    pytest.fail("no crash left a changed file")


def test_a_journal_left_behind_is_refused_by_readers_and_rolled_back_by_a_writer(
        jetdump, samples, tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    before_rows = keys_by_mdbtools(path)
    crash_mid_commit(path)
    journal = str(path) + "-journal"
    torn = path.read_bytes()
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database=str(path), ReadOnly=True)
    assert "has an unfinished commit" in str(e.value) and journal in str(e.value)
    r = subprocess.run([str(jetdump), "--check-indexes", str(path)], capture_output=True, text=True)
    assert r.returncode != 0 and ("live journal: " + journal) in r.stdout
    assert path.read_bytes() == torn and os.path.exists(journal)
    access.connect(Database=str(path)).close()
    assert not os.path.exists(journal)
    assert keys_by_mdbtools(path) == keys_by_module(path) == before_rows
    check_indexes(jetdump, path)


def test_another_files_journal_is_never_applied(jetdump, samples, tmp_path):
    # A Jet3 file's journal beside a Jet4 file of three megabytes.
    jet3 = sample_copy(samples, "V1997/testV1997.mdb", tmp_path)
    crash_mid_commit(jet3)
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_mdbtools(path)
    journal = pathlib.Path(str(path) + "-journal")
    journal.write_bytes(pathlib.Path(str(jet3) + "-journal").read_bytes())
    kept = journal.read_bytes()
    con = access.connect(Database=str(path))
    cur = con.cursor()
    assert cur.execute("SELECT COUNT(*) FROM Table1").fetchall() == [(len(rows),)]
    with pytest.raises(access.OperationalError) as e:
        cur.execute("INSERT INTO Table1 (A, I) VALUES ('x', True)")
    assert ('Cannot use the journal "%s"' % journal) in str(e.value)
    assert "move the journal away" in str(e.value)
    con.close()
    with pytest.raises(access.OperationalError):
        access.connect(Database=str(path), ReadOnly=True)
    assert path.read_bytes() == before and journal.read_bytes() == kept
    assert keys_by_mdbtools(path) == rows
    journal.unlink()
    check_indexes(jetdump, path)


NO_LOCKS = r"""
import sys
import access
path = sys.argv[1]
con = access.connect(Database=path)
cur = con.cursor()
print(cur.execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0])
try:
    cur.execute("INSERT INTO Table1 (A, I) VALUES ('shared', True)")
    print("written")
except access.OperationalError as e:
    print(e)
con.close()
con = access.connect(Database=path, ReadOnly=True)
print(con.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0])
con.close()
con = access.connect(Database=path, ExclusiveLock=True)
con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('exclusive', True)")
con.close()
print("exclusive written")
"""


def test_without_any_lock_shared_writes_are_refused(jetdump, samples, tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    p = python(NO_LOCKS, path, env={"LD_PRELOAD": str(fsshim()), "ACCESS_SHIM_REFUSE_LOCKS": "1"})
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "2" and lines[2] == "2" and lines[3] == "exclusive written", out
    assert lines[1].startswith('Cannot write to the database file "%s": its file system refuses '
                               'the locks that keep writers apart (No locks available)' % path), out
    assert [a for a, _ in keys_by_mdbtools(path) if a in ("shared", "exclusive")] == ["exclusive"]
    check_indexes(jetdump, path)


def test_a_commit_syncs_the_folder_after_removing_its_journal(samples, tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    trace = tmp_path / "trace"
    code = ("import sys, access\n"
            "con = access.connect(Database=sys.argv[1])\n"
            "con.cursor().execute(\"INSERT INTO Table1 (A, I) VALUES ('synced', True)\")\n"
            "con.close()\n")
    p = python(code, path, env={"LD_PRELOAD": str(fsshim()), "ACCESS_SHIM_TRACE": str(trace),
                                "ACCESS_JET_SYNC": "on"})
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    events = trace.read_text().splitlines()
    removed = events.index("unlink %s-journal" % path)
    assert "fsync-dir %s" % tmp_path in events[removed + 1:], events
