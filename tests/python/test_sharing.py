"""One file written by several processes at once, writers killed in the
middle of their commits, and commits that cannot write.

- Two and four processes insert into and update the same table for a few
  seconds (ACCESS_SHARE_SECONDS, default 2; ACCESS_SHARE_SEED for the random
  start): every insert reported done is in the file exactly once, every
  refusal is the clear "busy" error naming the file, and mdb-export,
  `jetdump --check-indexes` and the module agree afterwards.
- A connection sees what another process committed at its next statement,
  reading and writing, and never part of a transaction: each of its
  statements answers from one state of the file while another thread or
  process commits transactions whose rows move between pages.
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
  applied, and a writable connection that reads past it is warned. Where
  the file system refuses the locks (an LD_PRELOAD shim), shared writes are
  refused, and so are ExclusiveLock writes unless the program says no other
  process opens the file; a commit syncs the journal's folder after
  removing it.
- A power cut that tears a page write after 512, 1024 or 1536 bytes (the
  shim ends the process there), in the commit or in its rollback, leaves a
  journal that puts the file back; a commit cut short through a hard link
  or after a rename is found through the file's other name; a connection
  inherited by a child process (fork) is refused there.
- A copy of a crashed file (cp -a, the file's mark with it), on the same
  file system or on another whose inode numbers repeat (two mounts made by
  the test), never takes the original's journal: it is read with a warning,
  refused writes, and rolled back by jetdump only from a journal named by
  its path. Without extended attributes, a file renamed after a commit cut
  short finds its journal in its folder; a mark that leads to no journal
  locks nothing.
"""
import errno
import fcntl
import json
import os
import pathlib
import random
import select
import shutil
import signal
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import pytest

import access
from conftest import fsshim, mdb_export, require_jetdump, sample_copy, shim_env, stepped_process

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
    env = {} if locks == "ofd" else shim_env(ACCESS_SHIM_REFUSE_OFD="1")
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


MOVER = r"""
import random, sys, time
import access


def write(path, seed, seconds):
    rng = random.Random(seed)
    con = access.connect(Database=path, Autocommit=False)
    cur = con.cursor()
    keys = [r[0] for r in cur.execute("SELECT A FROM Table1 WHERE A LIKE 't%'").fetchall()]
    end = time.monotonic() + float(seconds)
    n = 0
    while time.monotonic() < end:
        picked = rng.sample(keys, 20)
        # Rows rewritten longer or shorter move off their pages; each of ten
        # others gains 1: every transaction adds exactly 10 to the sum of E.
        for k in picked[:10]:
            cur.execute("UPDATE Table1 SET B = ? WHERE A = ?", ("m" * rng.randint(1, 99), k))
        for k in picked[10:]:
            cur.execute("UPDATE Table1 SET E = E + 1 WHERE A = ?", (k,))
        cur.execute("INSERT INTO Table1 (A, B, E, I) VALUES (?, ?, 7, True)",
                    ("z%d" % n, "z" * rng.randint(1, 99)))
        cur.execute("DELETE FROM Table1 WHERE A = ?", ("z%d" % (n - 1),))
        con.commit()
        n += 1
    con.close()
    return n


if __name__ == "__main__":
    print(write(*sys.argv[1:]))
"""


@pytest.mark.parametrize("how", ["thread", "process"])
def test_a_reader_never_sees_part_of_another_connections_transaction(samples, tmp_path, how):
    # Every statement of the reader answers from one state of the file: its
    # walks run while the other connection commits transactions of many
    # rows, some of which move to other pages, and each sum it reads is that
    # of a whole number of transactions.
    path = sample_copy(samples, SAMPLE, tmp_path)
    con = access.connect(Database=str(path), Autocommit=False)
    con.cursor().executemany("INSERT INTO Table1 (A, B, E, I) VALUES (?, 'b', 0, True)",
                             [("t%03d" % i,) for i in range(150)])
    con.commit()
    con.close()
    seconds = max(SECONDS, 2)
    if how == "thread":
        space = {"__name__": "writer"}
        exec(MOVER, space)
        done = []
        writer = threading.Thread(target=lambda: done.append(
            space["write"](str(path), SEED, seconds)))
        writer.start()
        running = writer.is_alive
    else:
        writer = python(MOVER, path, SEED, seconds)
        running = lambda: writer.poll() is None
    reader = access.connect(Database=str(path), ReadOnly=True)
    cur = reader.cursor()
    sums, wrong = set(), []
    try:
        while running():
            count, total = cur.execute(
                "SELECT COUNT(*), SUM(E) FROM Table1 WHERE A LIKE 't%'").fetchall()[0]
            scan = cur.execute("SELECT SUM(E) FROM Table1 WHERE A || '' LIKE 't%'").fetchall()[0][0]
            sums.add(total)
            if count != 150 or total % 10 or scan % 10:
                wrong.append((count, total, scan))
    finally:
        reader.close()
        if how == "thread":
            writer.join(60)
            commits = done[0] if done else 0
        else:
            out, err = writer.communicate(timeout=60)
            assert writer.returncode == 0, err
            commits = int(out)
    assert not wrong, wrong[:5]
    assert commits >= 10
    # The walks ran beside the commits, not before or after them.
    assert len(sums) >= 3, sums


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


UPDATER = r"""
import subprocess, sys
import access
con = access.connect(Database=sys.argv[1], Autocommit=False)
cur = con.cursor()
cur.execute("UPDATE Table1 SET B = 'uuuuuuuu'")
try:
    con.commit()
except access.OperationalError as e:
    print(e)
    # What another program reads before this connection reads the file again.
    print("rows mdb-export reads changed:", subprocess.run(
        ["mdb-export", sys.argv[1], "Table1"], capture_output=True, text=True).stdout.count("uuuuuuuu"))
    con.rollback()
    print("rows the connection reads changed:",
          cur.execute("SELECT COUNT(*) FROM Table1 WHERE B = 'uuuuuuuu'").fetchall()[0][0])
else:
    print("committed")
"""


def commit_by(way, jetdump, path, keys, fault):
    """Commits a change of Table1 in another process with ACCESS_JET_FAULT
    set to fault (none when empty): through the module, or through jetdump
    --update, --load or --delete. Whether it committed, and what it said."""
    env = {"ACCESS_JET_FAULT": fault} if fault else {}
    if way == "module":
        p = python(UPDATER, path, env=env)
        out, err = p.communicate(timeout=120)
        return out.strip() == "committed", out + err
    csv = path.parent / "change.csv"
    csv.write_text({"--update": "A,B\n" + "".join('"%s","uuuuuuuu"\n' % k for k in keys),
                    "--load": 'A,B\n"new","uuuuuuuu"\n',
                    "--delete": "A\n" + "".join('"%s"\n' % k for k in keys)}[way],
                   encoding="utf-8")
    r = subprocess.run([str(jetdump), way, str(path), "Table1", str(csv)], capture_output=True,
                       text=True, timeout=120, env=dict(os.environ, **env))
    return r.returncode == 0, r.stdout + r.stderr


def first_step(way, jetdump, path, keys, before, stop):
    """The first write step of the commit (commit_by) at which an EIO makes
    stop(committed, what it said) true; the file is put back before each."""
    for step in range(1, 200):
        path.write_bytes(before)
        if stop(*commit_by(way, jetdump, path, keys, "EIO:%d" % step)):
            return step
    pytest.fail("no write step of the commit gave the outcome looked for")


@pytest.mark.parametrize("way", ["module", "--update", "--load", "--delete"])
def test_a_commit_failing_at_any_step_leaves_the_file_as_the_caller_is_told(
        jetdump, samples, tmp_path, way):
    # Every write step of the commit fails in turn (the journal's writes and
    # sync, putting it in place, the pages, the file's sync, the journal's
    # removal and what follows it); the last steps fail with each error the
    # hook offers. A commit reported failed leaves the file byte for byte
    # as it was, seen by any program, with no journal for a later opening
    # to apply, and the connection reads the rows as they were.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    rows_before = mdb_export(str(path), "Table1")
    keys = [r[0] for r in rows_before]
    last = first_step(way, jetdump, path, keys, before, lambda committed, said: committed) - 1
    assert last >= 5, last
    cases = [("EIO", n) for n in range(1, last + 1)]
    cases += [(e, n) for e in ("ENOSPC", "EROFS") for n in range(last - 3, last + 1)]
    for error, n in cases:
        path.write_bytes(before)
        committed, said = commit_by(way, jetdump, path, keys, "%s:%d" % (error, n))
        case = "%s at step %d of %d: %s" % (error, n, last, said)
        assert not committed, case
        assert mdb_export(str(path), "Table1") == rows_before, case
        assert path.read_bytes() == before, case
        assert not os.path.exists(str(path) + "-journal"), case
        assert str(path) in said, case
        assert "as it was before the commit" in said or "not changed" in said, case
        # The transaction had no other file: the error speaks of none.
        assert "keeps its part" not in said and "rolled back too" not in said, case
        if way == "module":
            assert "rows mdb-export reads changed: 0" in said, case
            assert "rows the connection reads changed: 0" in said, case
    # Reopened, the file takes the same commit whole.
    assert commit_by(way, jetdump, path, keys, "")[0]
    assert mdb_export(str(path), "Table1") != rows_before


@pytest.mark.parametrize("way", ["module", "--update"])
def test_a_commit_whose_journal_stays_and_whose_undo_fails_says_what_the_file_holds(
        jetdump, samples, tmp_path, way):
    # The journal's removal fails, and so does (or the process dies in) a
    # later step: putting the pages back, or removing the journal after
    # that. What the error says is what the file holds: as before the commit
    # (its journal kept or not), or, where the pages could not be put back,
    # the commit until the module opens the file again; after that opening
    # the file is as before and no journal is left.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    rows_before = mdb_export(str(path), "Table1")
    keys = [r[0] for r in rows_before]
    removal = first_step(way, jetdump, path, keys, before,
                         lambda committed, said: "Cannot remove the journal" in said)
    seen = set()
    for later in range(removal + 1, removal + 12):
        for action in ("EIO", "exit"):
            path.write_bytes(before)
            fault = "EIO:%d,%s:%d" % (removal, action, later)
            committed, said = commit_by(way, jetdump, path, keys, fault)
            case = "%s: %s" % (fault, said)
            assert not committed, case
            if "Cannot remove the journal" not in said:
                assert action == "exit", case
                seen.add("died")
            elif "may hold the commit" in said:
                # mdb-export reads before the module opens the file again.
                assert way != "module" or "rows mdb-export reads changed: 0" not in said, case
                seen.add("not put back")
            elif "could not be removed" in said:
                assert way != "module" or "rows mdb-export reads changed: 0" in said, case
                if way != "module":
                    assert mdb_export(str(path), "Table1") == rows_before, case
                    assert os.path.exists(str(path) + "-journal"), case
                seen.add("journal kept")
            else:
                assert "as it was before the commit" in said, case
                assert mdb_export(str(path), "Table1") == rows_before, case
                seen.add("put back")
            con = access.connect(Database=str(path))
            assert con.cursor().execute("SELECT COUNT(*) FROM Table1 WHERE B = 'uuuuuuuu'").fetchall() == [(0,)]
            con.close()
            assert path.read_bytes() == before, case
            assert not os.path.exists(str(path) + "-journal"), case
    assert seen == {"died", "not put back", "journal kept", "put back"}, seen


ATTACHED_WRITER = r"""
import resource, signal, sys
import access
path, limit = sys.argv[1], int(sys.argv[2])
con = access.connect(Database=path, Autocommit=False)
cur = con.cursor()
cur.execute("ATTACH ? AS s", (path + ".db",))

def write():
    # Larger than the limit: the attached file grows past it.
    cur.execute("INSERT INTO s.t VALUES (?)", (b"x" * (limit + (1 << 20)),))
    cur.execute("INSERT INTO Table1 (A, B, E) VALUES ('new', 'x', 1)")

write()
if limit:
    # No file of the process grows past limit bytes: the attached file's
    # commit fails once the Access file's pages are in.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    con.commit()
except access.Error as e:
    print(e)
    con.rollback()
    if not limit and "keeps its part" not in str(e):
        # As a caller would: the same transaction again.
        write()
        con.commit()
        print("retried")
else:
    print("committed")
"""


def with_attached_file(samples, tmp_path):
    """A copy of the sample, beside it an SQLite file (its name plus ".db")
    with an empty table t."""
    path = sample_copy(samples, SAMPLE, tmp_path)
    setup = sqlite3.connect(str(path) + ".db")
    setup.execute("CREATE TABLE t (x)")
    setup.commit()
    setup.close()
    return path


def attached_rows(path):
    c = sqlite3.connect(str(path) + ".db")
    try:
        return c.execute("SELECT count(*) FROM t").fetchone()[0]
    finally:
        c.close()


def new_rows(path):
    return sum(1 for r in mdb_export(str(path), "Table1") if r[0] == "new")


def test_a_commit_over_an_attached_file_and_the_access_file_is_whole_or_absent(samples,
                                                                              tmp_path):
    # One transaction writes an attached SQLite file and the Access file. The
    # Access file's part of the commit fails at each of its write steps in
    # turn, or the process dies there, or the attached file's commit fails
    # after the Access file's pages went in: both files keep the transaction
    # whole or not at all (read back with sqlite3 and mdb-export, and after
    # the module opened the file again), and a caller that retries a failed
    # commit finds each row once.
    path = with_attached_file(samples, tmp_path)
    before = path.read_bytes()
    attached_before = pathlib.Path(str(path) + ".db").read_bytes()

    def run(fault, limit=0):
        path.write_bytes(before)
        pathlib.Path(str(path) + ".db").write_bytes(attached_before)
        p = python(ATTACHED_WRITER, path, limit, env={"ACCESS_JET_FAULT": fault} if fault else {})
        out, err = p.communicate(timeout=120)
        return p.returncode, out + err

    # Every write step of the Access file's commit fails in turn. Up to its
    # pages synced, the whole commit fails and a retry commits it once.
    # The removal of its journal comes after the attached file committed:
    # failing there, the Access file is put back and the error says that
    # the attached file keeps its part.
    before_removal = []
    step = 0
    while True:
        step += 1
        code, said = run("EIO:%d" % step)
        case = "EIO at step %d: %s" % (step, said)
        assert code == 0, case
        if said.strip() == "committed":
            break
        assert "Input/output error" in said and str(path) in said, case
        if "Cannot remove the journal" in said:
            assert "as it was before the commit" in said, case
            assert ('the attached database "%s.db" committed before it and keeps its part' % path
                    in said), case
            assert (attached_rows(path), new_rows(path)) == (1, 0), case
            assert path.read_bytes() == before, case
        else:
            assert "retried" in said, case
            assert (attached_rows(path), new_rows(path)) == (1, 1), case
            before_removal.append(step)
        assert step < 200, said
    assert len(before_removal) >= 5 and before_removal[-1] >= step - 3, (before_removal, step)
    for fault in ["ENOSPC:%d" % before_removal[0], "EROFS:%d" % before_removal[-1]]:
        code, said = run(fault)
        assert code == 0 and "retried" in said, (fault, said)
        assert (attached_rows(path), new_rows(path)) == (1, 1), (fault, said)
    # The process dies at each step up to the Access file's journal in
    # place and its pages synced: the next opening of each file rolls back.
    for n in before_removal:
        code, said = run("exit:%d" % n)
        assert code == 77, (n, said)
        con = access.connect(Database=str(path))
        con.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall()
        con.close()
        assert (attached_rows(path), new_rows(path)) == (0, 0), n
        assert path.read_bytes() == before, n
    # The attached file's commit fails after the Access file's pages went
    # in: the Access file goes back from its journal.
    code, said = run("", limit=len(before) + (256 << 10))
    assert code == 0 and "committed" not in said, said
    assert path.read_bytes() == before, said
    assert not os.path.exists(str(path) + "-journal"), said
    assert (attached_rows(path), new_rows(path)) == (0, 0), said
    # And with the disk failing once at each step in turn, the Access file
    # is put back all the same, or the error says what it holds: its journal
    # kept beside it, or the commit in it until the module opens it again.
    kept = 0
    for n in range(1, 60):
        code, said = run("EIO:%d" % n, limit=len(before) + (256 << 10))
        case = "EIO at step %d: %s" % (n, said)
        assert code == 0 and said.strip() != "committed", case
        assert attached_rows(path) == 0, case
        if "Input/output error" not in said:
            break
        if "the file may hold the commit" not in said:
            assert path.read_bytes() == before, case
            if os.path.exists(str(path) + "-journal"):
                assert "its journal, which could not be removed" in said, case
                kept += 1
        con = access.connect(Database=str(path))
        con.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall()
        con.close()
        assert path.read_bytes() == before and new_rows(path) == 0, case
    else:
        pytest.fail("the commit's steps did not end")
    assert kept, "no step kept the journal"
    # The module reads the same after opening the file again, and commits
    # the transaction whole.
    code, said = run("")
    assert code == 0 and "committed" in said, said
    assert (attached_rows(path), new_rows(path)) == (1, 1)
    con = access.connect(Database=str(path))
    assert con.cursor().execute("SELECT COUNT(*) FROM Table1 WHERE A = 'new'").fetchall() == [(1,)]
    con.close()


def writing_while_attached_file_is_read(path):
    """Another program reads the attached file of path in a transaction while
    a connection's transaction writes it and the Access file: that program's
    connection, and the writing connection with its cursor."""
    reader = sqlite3.connect(str(path) + ".db", isolation_level=None, timeout=0)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM t").fetchall()
    con = access.connect(Database=str(path), Autocommit=False)
    cur = con.cursor()
    cur.execute("ATTACH ? AS s", (str(path) + ".db",))
    cur.execute("INSERT INTO s.t VALUES (1)")
    cur.execute("INSERT INTO Table1 (A, B, E) VALUES ('new', 'x', 1)")
    return reader, con, cur


@pytest.mark.parametrize("then", ["retry", "rollback"])
def test_a_commit_kept_waiting_by_a_locked_attached_file_leaves_the_access_file(samples, tmp_path,
                                                                               then):
    # Another program reads the attached file in a transaction: the commit
    # cannot take it and fails with the transaction still open. The Access
    # file is as before meanwhile (no journal, nothing of the commit in it);
    # once the reader ends, a retry commits both files once, a rollback
    # leaves both as they were.
    path = with_attached_file(samples, tmp_path)
    before = path.read_bytes()
    reader, con, cur = writing_while_attached_file_is_read(path)
    with pytest.raises(access.OperationalError, match="locked"):
        con.commit()
    assert path.read_bytes() == before
    assert not os.path.exists(str(path) + "-journal")
    reader.execute("COMMIT")
    reader.close()
    if then == "retry":
        con.commit()
        assert (attached_rows(path), new_rows(path)) == (1, 1)
    else:
        con.rollback()
        assert path.read_bytes() == before
        assert (attached_rows(path), new_rows(path)) == (0, 0)
    assert cur.execute("SELECT COUNT(*) FROM Table1 WHERE A = 'new'").fetchall() == [
        (1 if then == "retry" else 0,)]
    con.close()


def test_a_commit_kept_waiting_whose_access_pages_cannot_go_back_says_so(samples, tmp_path,
                                                                        monkeypatch):
    # As above, with the disk failing once at each step in turn. Where the
    # Access file's pages were in and could not be put back, or their
    # journal could not be removed after, the error says so besides the lock
    # (the file holds the commit until the module next opens it for writing,
    # which rolls it back; or the journal stays), and the transaction cannot
    # be committed again, only rolled back. Elsewhere the Access file is as
    # before.
    path = with_attached_file(samples, tmp_path)
    before = path.read_bytes()
    attached_before = pathlib.Path(str(path) + ".db").read_bytes()
    told = []
    for step in range(1, 60):
        path.write_bytes(before)
        pathlib.Path(str(path) + ".db").write_bytes(attached_before)
        reader, con, cur = writing_while_attached_file_is_read(path)
        monkeypatch.setenv("ACCESS_JET_FAULT", "EIO:%d" % step)
        with pytest.raises(access.OperationalError) as failed:
            con.commit()
        monkeypatch.delenv("ACCESS_JET_FAULT")
        said = str(failed.value)
        reader.execute("COMMIT")
        reader.close()
        if "Input/output error" not in said:
            # Past the last step of the commit and of its undoing.
            assert said == "database is locked", said
            con.rollback()
            con.close()
            break
        told.append(said)
        if said.startswith("database is locked"):
            # The pages went in: they could not be put back, or their
            # journal stays beside the file put back.
            held = "the file may hold the commit" in said
            assert held or "its journal, which could not be removed" in said, said
            assert held or path.read_bytes() == before, said
            with pytest.raises(access.Error, match="roll it back"):
                con.commit()
        else:
            assert path.read_bytes() == before, said
        con.rollback()
        con.close()
        check = access.connect(Database=str(path))
        check.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall()
        check.close()
        assert path.read_bytes() == before, said
        assert attached_rows(path) == 0, said
    else:
        pytest.fail("the commit's steps did not end")
    assert [t for t in told if "the file may hold the commit" in t], told
    assert [t for t in told if "its journal, which could not be removed" in t], told

# The Access file's journal cannot be written, its pages cannot, or the
# attached file cannot grow (after the Access pages went in).
@pytest.mark.parametrize("fault", ["EIO:1", "EIO:6", "attached"])
def test_a_release_whose_commit_fails_refuses_every_statement_until_rollback(samples, tmp_path,
                                                                            monkeypatch, fault):
    # With Autocommit, a SAVEPOINT opens a transaction that its RELEASE
    # commits. When that commit fails, nothing of the transaction stays and
    # the statements after it are refused (as after a failed COMMIT), rather
    # than running in a transaction that nothing commits; the file is free
    # for other connections meanwhile, and after rollback() each statement
    # commits again.
    import resource
    path = with_attached_file(samples, tmp_path)
    before = path.read_bytes()
    con = access.connect(Database=str(path))
    cur = con.cursor()
    cur.execute("ATTACH ? AS s", (str(path) + ".db",))
    cur.execute("SAVEPOINT sp")
    cur.execute("INSERT INTO Table1 (A, B, E) VALUES ('new', 'x', 1)")
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    if fault == "attached":
        cur.execute("INSERT INTO s.t VALUES (?)", (b"x" * (len(before) + (2 << 20)),))
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + (256 << 10), limit[1]))
    else:
        cur.execute("INSERT INTO s.t VALUES (1)")
        monkeypatch.setenv("ACCESS_JET_FAULT", fault)
    try:
        with pytest.raises(access.Error):
            cur.execute("RELEASE sp")
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        monkeypatch.delenv("ACCESS_JET_FAULT", raising=False)
    with pytest.raises(access.Error, match="roll it back"):
        cur.execute("INSERT INTO Table1 (A, B, E) VALUES ('lost', 'x', 2)")
    assert path.read_bytes() == before
    assert not os.path.exists(str(path) + "-journal")
    other = access.connect(Database=str(path), LockTimeout=200)
    other.cursor().execute("INSERT INTO Table1 (A, B, E) VALUES ('other', 'x', 3)")
    other.close()
    con.rollback()
    cur.execute("INSERT INTO Table1 (A, B, E) VALUES ('after', 'x', 4)")
    cur.execute("INSERT INTO s.t VALUES (2)")
    con.close()
    assert [r[0] for r in mdb_export(str(path), "Table1") if r[0] in ("new", "lost", "other", "after")] == [
        "other", "after"]
    assert attached_rows(path) == 1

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


def crash_mid_commit(path, via=None, env=None):
    """Ends a writer (of the file through the name via, path by default) at
    the first write step that changed the file: the file holds part of a
    commit, its journal lies beside the name written through."""
    before = path.read_bytes()
    for step in range(3, 16):
        path.write_bytes(before)
        p = python(KILLED, via or path, 0, env=dict(env or {}, ACCESS_JET_FAULT="exit:%d" % step))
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
    # Written for another file, it is neither applied nor removed: every
    # connection reads the file as it is and is warned (once) that it may
    # hold half of that file's commit; writes are refused.
    for settings in ({}, {"ReadOnly": True}):
        with pytest.warns(RuntimeWarning) as warned:
            con = access.connect(Database=str(path), **settings)
        text = str(warned[0].message)
        assert len(warned) == 1 and text.startswith(NOT_ITS_JOURNAL % (path, journal)), text
        cur = con.cursor()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert cur.execute("SELECT COUNT(*) FROM Table1").fetchall() == [(len(rows),)]
        with pytest.raises(access.OperationalError) as e:
            cur.execute("INSERT INTO Table1 (A, I) VALUES ('x', True)")
        if not settings:
            assert str(e.value) == text
        con.close()
    assert path.read_bytes() == before and journal.read_bytes() == kept
    assert keys_by_mdbtools(path) == rows
    journal.unlink()
    check_indexes(jetdump, path)



ACCESS_FILE_ATTACHED = ("The file is an Access database, not an SQLite database: it cannot be "
                        "attached; open it with a connection of its own")
FOREIGN_JOURNAL = ('The file named after the database plus "-journal" is no rollback journal of '
                   "SQLite (another program's crash journal may have that name): it is left as "
                   "it is, and the database is not opened")


@pytest.mark.parametrize("attached,message", [("access", ACCESS_FILE_ATTACHED),
                                              ("sqlite", FOREIGN_JOURNAL)])
def test_an_attach_never_takes_an_access_files_journal(jetdump, samples, tmp_path, attached,
                                                       message):
    # A commit cut short leaves the Access file half written and its journal
    # beside it, under the name the engine gives its own rollback journals.
    path = sample_copy(samples, SAMPLE, tmp_path)
    rows = keys_by_mdbtools(path)
    crash_mid_commit(path)
    journal = pathlib.Path(str(path) + "-journal")
    if attached == "sqlite":
        # The same journal beside an SQLite file of that name.
        # (made apart, where no journal lies, and written in place: the
        # journal names the file's inode).
        torn_access = path.read_bytes()
        made = tmp_path / "made.db"
        peer = sqlite3.connect(made)
        peer.execute("CREATE TABLE t (x)")
        peer.commit()
        peer.close()
        path.write_bytes(made.read_bytes())
    kept, file_bytes = journal.read_bytes(), path.read_bytes()
    other = sample_copy(samples, SAMPLE, tmp_path, "other.mdb")
    con = access.connect(Database=str(other))
    cur = con.cursor()
    for _ in range(2):
        with pytest.raises(access.Error) as e:
            cur.execute(f"ATTACH '{path}' AS v")
            cur.execute("SELECT count(*) FROM v.sqlite_master")
        assert str(e.value) == message
    cur.execute("SELECT name FROM pragma_database_list")
    assert "v" not in [r[0] for r in cur.fetchall()]
    con.close()
    assert journal.read_bytes() == kept and path.read_bytes() == file_bytes
    if attached == "sqlite":
        path.write_bytes(torn_access)
    # The next writer rolls the commit back.
    access.connect(Database=str(path)).close()
    assert not journal.exists()
    assert keys_by_mdbtools(path) == keys_by_module(path) == rows
    check_indexes(jetdump, path)



def test_another_programs_journal_beside_an_empty_file_stays(samples, tmp_path):
    # The engine takes a journal beside an empty database file for one it
    # may delete without reading it.
    empty = tmp_path / "empty.db"
    empty.write_bytes(b"")
    journal = tmp_path / "empty.db-journal"
    journal.write_bytes(b"AXJOURN3" + bytes(range(1, 57)))
    other = sample_copy(samples, SAMPLE, tmp_path, "other.mdb")
    con = access.connect(Database=str(other))
    con.cursor().execute(f"ATTACH '{empty}' AS e")
    con.close()
    assert journal.read_bytes() == b"AXJOURN3" + bytes(range(1, 57))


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
try:
    access.connect(Database=path, ExclusiveLock=True)
    print("exclusive opened")
except access.OperationalError as e:
    print(e)
con = access.connect(Database=path, ExclusiveLock=True, SoleProcess=True)
con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('exclusive', True)")
con.close()
print("exclusive written")
"""


def test_without_any_lock_writes_need_the_word_that_no_other_process_opens_the_file(
        jetdump, samples, tmp_path):
    # Neither fcntl nor flock locks (the shim): nothing keeps two processes
    # apart, shared or with ExclusiveLock, unless the program says that no
    # other process opens the file.
    path = sample_copy(samples, SAMPLE, tmp_path)
    p = python(NO_LOCKS, path, env=shim_env(ACCESS_SHIM_REFUSE_LOCKS="1"))
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "2" and lines[2] == "2" and lines[4] == "exclusive written", out
    assert lines[1].startswith('Cannot write to the database file "%s": its file system refuses '
                               'the locks that keep writers apart (No locks available)' % path), out
    assert "ExclusiveLock=True and SoleProcess=True" in lines[1], out
    assert lines[3] == ('Cannot open the database file "%s" with ExclusiveLock for writing: its '
                        'file system refuses every lock (No locks available), and nothing would '
                        'keep other processes from writing it at the same time; if no other '
                        'process opens the file, add SoleProcess=True to the connection string'
                        % path), out
    assert [a for a, _ in keys_by_mdbtools(path) if a in ("shared", "exclusive")] == ["exclusive"]
    check_indexes(jetdump, path)


HOLDER = r"""
import sys
import access
con = access.connect(Database=sys.argv[1], ExclusiveLock=True)
con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('holder', True)")
print("holding", flush=True)
sys.stdin.readline()
con.close()
"""

OTHERS = r"""
import sys
import access
path = sys.argv[1]
for args in ({}, {"ExclusiveLock": True}):
    con = None
    try:
        con = access.connect(Database=path, LockTimeout=200, **args)
        con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('other', True)")
        print("written")
    except access.OperationalError as e:
        print(e)
    finally:
        if con is not None:
            con.close()
"""


def test_where_flock_is_refused_exclusive_lock_holds_through_byte_range_locks(samples, tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    env = shim_env(ACCESS_SHIM_REFUSE_FLOCK="1")
    holder = python(HOLDER, path, env=env, stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == "holding\n", holder.stderr.read()
        out, err = python(OTHERS, path, env=env).communicate(timeout=60)
        lines = out.splitlines()
        assert len(lines) == 2 and all(l.startswith('Database file "%s" is busy' % path)
                                       for l in lines), out + err
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert holder.returncode == 0, holder.stderr.read()
    names = [a for a, _ in keys_by_mdbtools(path)]
    assert "holder" in names and "other" not in names


def test_a_commit_syncs_the_folder_after_removing_its_journal(samples, tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    trace = tmp_path / "trace"
    code = ("import sys, access\n"
            "con = access.connect(Database=sys.argv[1])\n"
            "con.cursor().execute(\"INSERT INTO Table1 (A, I) VALUES ('synced', True)\")\n"
            "con.close()\n")
    p = python(code, path, env=shim_env(ACCESS_SHIM_TRACE=str(trace), ACCESS_JET_SYNC="on"))
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    events = trace.read_text().splitlines()
    removed = events.index("unlink %s-journal" % path)
    assert "fsync-dir %s" % tmp_path in events[removed + 1:], events


TORN = r"""
import sys
import access
con = access.connect(Database=sys.argv[1], Autocommit=False)
cur = con.cursor()
cur.executemany("INSERT INTO Table1 (A, B, E, I) VALUES (?, ?, ?, True)",
                [("t%d" % i, "x" * (i % 90 + 1), i) for i in range(150)])
cur.execute("UPDATE Table1 SET E = E + 1000 WHERE A LIKE 't%'")
cur.execute("DELETE FROM Table1 WHERE A LIKE 't1%'")
con.commit()
print("committed")
"""

OPEN_FOR_WRITING = "import sys, access\naccess.connect(Database=sys.argv[1]).close()\n"


def torn_write(code, path, k, cut):
    """Runs code on path with the k-th write into the file torn after cut
    bytes, as a power cut would leave it (the process ends there)."""
    p = python(code, path, env=shim_env(ACCESS_SHIM_TEAR_FILE=str(path), ACCESS_SHIM_TEAR_AT=str(k),
                                        ACCESS_SHIM_TEAR_BYTES=str(cut)))
    out, err = p.communicate(timeout=60)
    assert p.returncode == 77, (k, out, err)


def expect_whole(jetdump, path, rows):
    assert not os.path.exists(str(path) + "-journal")
    assert keys_by_module(path) == rows
    assert keys_by_mdbtools(path) == rows
    check_indexes(jetdump, path)


@pytest.mark.parametrize("sample", ["V1997/testV1997.mdb", SAMPLE, "V2010/testV2010.accdb"])
def test_a_page_write_torn_by_a_power_cut_is_rolled_back(jetdump, samples, tmp_path, sample):
    # The k-th page write of a commit cut after 512, 1024 or 1536 bytes,
    # then the first or second write of the rollback cut too: the next
    # writer puts the file back as it was before the commit.
    path = sample_copy(samples, sample, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    changed, restore_changed = 0, 0
    for k, cut, restore_k in ((1, 512, 0), (3, 1024, 0), (6, 1536, 0), (4, 1024, 2),
                              (4, 512, 3)):
        path.write_bytes(before)
        torn_write(TORN, path, k, cut)
        torn = path.read_bytes()
        assert os.path.exists(str(path) + "-journal")
        changed += torn != before
        if restore_k:
            torn_write(OPEN_FOR_WRITING, path, restore_k, 1536)  # the rollback cut too
            restore_changed += path.read_bytes() != torn
        access.connect(Database=str(path)).close()
        assert path.read_bytes() == before, (k, cut)
        expect_whole(jetdump, path, rows)
    assert changed >= 3 and restore_changed >= 1


@pytest.mark.parametrize("read_only", [False, True])
def test_a_commit_cut_short_while_a_connection_is_open_is_found_at_its_next_statement(
        samples, tmp_path, read_only):
    # The open connection found no journal at its statements before, the
    # file unchanged between them; another process's commit then writes
    # part of the file and ends there, its journal left: at its next
    # statement the connection rolls that commit back (one that may write)
    # or refuses to read the half-written file, and never reads it.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    # A file changed within a step of the clock proves nothing by its mark.
    time.sleep(0.1)
    con = access.connect(Database=str(path), ReadOnly=read_only)
    try:
        cur = con.cursor()
        for _ in range(3):
            assert sorted(cur.execute("SELECT A, E FROM Table1").fetchall()) == rows
        torn_write(TORN, path, 3, 1024)
        assert path.read_bytes() != before
        assert os.path.exists(str(path) + "-journal")
        if read_only:
            with pytest.raises(access.OperationalError):
                cur.execute("SELECT A, E FROM Table1").fetchall()
        else:
            assert sorted(cur.execute("SELECT A, E FROM Table1").fetchall()) == rows
            assert path.read_bytes() == before
            assert not os.path.exists(str(path) + "-journal")
    finally:
        con.close()


# Where the commit was written (the file's own name or another of its
# names, a hard link), whether the connection may write, and whether it
# was open before the crash or opened while the journal was away.
PUT_BACK_CASES = {
    "own name, reader opened after": (False, True, False),
    "own name, writer open before": (False, False, True),
    "hard link, reader opened after": (True, True, False),
    "hard link, reader open before": (True, True, True),
    # Its open removes the mark, which names no journal then.
    "hard link, writer opened after": (True, False, False),
    "hard link, writer open before": (True, False, True),
}


@pytest.mark.parametrize("case", PUT_BACK_CASES)
def test_a_journal_put_back_beside_an_unchanged_file_is_found_at_the_next_statement(samples,
                                                                                   tmp_path, case):
    # A commit cut short leaves part of itself in the file and its journal
    # beside the name it was written through. With the journal moved aside,
    # a connection on the file's own name reads the file as it is; once the
    # journal is back (a restore, a copy), the next statement must find it,
    # though the file itself did not change: a read-only connection refuses
    # the half-written file, one that may write rolls the commit back.
    via_link, read_only, open_before = PUT_BACK_CASES[case]
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    name = tmp_path / "link.mdb" if via_link else path
    if via_link:
        os.link(path, name)
    journal = str(name) + "-journal"
    aside = tmp_path / "aside"
    con = access.connect(Database=str(path), ReadOnly=read_only) if open_before else None
    try:
        if con:
            con.cursor().execute("SELECT A FROM Table1").fetchall()
        p = python(KILLED, name, 0, env={"ACCESS_JET_FAULT": "exit:8"})
        p.communicate(timeout=60)
        assert p.returncode == 77 and os.path.exists(journal)
        assert path.read_bytes() != before
        os.rename(journal, aside)
        if not con:
            con = access.connect(Database=str(path), ReadOnly=read_only)
        cur = con.cursor()
        time.sleep(0.1)  # a settled mark, which proves the file unchanged
        for _ in range(3):
            cur.execute("SELECT A FROM Table1").fetchall()
        os.rename(aside, journal)
        if read_only:
            with pytest.raises(access.OperationalError, match="unfinished commit"):
                cur.execute("SELECT A FROM Table1").fetchall()
        else:
            assert sorted(cur.execute("SELECT A, E FROM Table1").fetchall()) == rows
            assert path.read_bytes() == before
            assert not os.path.exists(journal)
    finally:
        if con:
            con.close()


def test_a_reader_whose_statements_saw_no_journal_never_reads_a_commit_cut_short(samples,
                                                                                tmp_path):
    # A read-only connection whose statements found no journal on a file
    # that stayed as it was; a writer then ends at each write step of its
    # commit in turn (the journal written, marked, named, pages written,
    # ...). Whatever that step left, the reader's next statement refuses
    # the file or reads it as it was before the commit: never part of it.
    path = sample_copy(samples, SAMPLE, tmp_path)
    journal = str(path) + "-journal"
    before, rows = path.read_bytes(), keys_by_module(path)
    outcomes = set()
    con = access.connect(Database=str(path), ReadOnly=True)
    try:
        cur = con.cursor()
        for step in range(1, 16):
            path.write_bytes(before)
            if os.path.exists(journal):
                os.remove(journal)
            try:
                os.removexattr(path, MARK)
            except OSError:
                pass
            # A file changed within a step of the clock proves nothing by
            # its mark: the statements below look at a settled one.
            time.sleep(0.1)
            for _ in range(3):
                assert sorted(cur.execute("SELECT A, E FROM Table1").fetchall()) == rows
            p = python(KILLED, path, 0, env={"ACCESS_JET_FAULT": "exit:%d" % step})
            p.communicate(timeout=60)
            assert p.returncode == 77
            if not os.path.exists(journal):
                continue
            torn = path.read_bytes()
            try:
                got = sorted(cur.execute("SELECT A, E FROM Table1").fetchall())
            except access.OperationalError as e:
                assert "unfinished commit" in str(e), (step, e)
                outcomes.add("refused")
                continue
            assert torn == before and got == rows, step
            outcomes.add("read")
    finally:
        con.close()
    assert "refused" in outcomes


def test_a_commit_cut_short_through_a_hard_link_is_found_by_the_other_name(jetdump, samples,
                                                                          tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    link = tmp_path / "link.mdb"
    os.link(path, link)
    rows = keys_by_module(path)
    reader = access.connect(Database=str(path), ReadOnly=True)
    assert reader.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall() == [(len(rows),)]
    crash_mid_commit(path, via=link)
    journal = str(link) + "-journal"
    assert os.path.exists(journal) and not os.path.exists(str(path) + "-journal")
    # The other name does not read half the commit, in a new connection or
    # in one that was open before...
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database=str(path), ReadOnly=True)
    assert "has an unfinished commit" in str(e.value) and journal in str(e.value)
    with pytest.raises(access.OperationalError) as e:
        reader.cursor().execute("SELECT COUNT(*) FROM Table1")
    assert "has an unfinished commit" in str(e.value) and journal in str(e.value)
    reader.close()
    # ... and a writer by it rolls the commit back.
    access.connect(Database=str(path)).close()
    assert not os.path.exists(journal)
    expect_whole(jetdump, path, rows)
    expect_whole(jetdump, link, rows)


NO_MARK = r"""
import sys
import access
con = access.connect(Database=sys.argv[1])
print(con.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0])
try:
    con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('linked', True)")
    print("written")
except access.OperationalError as e:
    print(e)
"""


def test_a_file_with_two_names_is_not_written_where_no_mark_can_lead_to_its_journal(
        samples, tmp_path):
    # Without extended attributes (the shim), nothing would lead the other
    # name to the journal of a commit cut short.
    path = sample_copy(samples, SAMPLE, tmp_path)
    os.link(path, tmp_path / "link.mdb")
    before = path.read_bytes()
    out, err = python(NO_MARK, path, env=shim_env(ACCESS_SHIM_REFUSE_XATTR="1")).communicate(
        timeout=60)
    assert out.splitlines() == [
        "2", 'Cannot write to the database file "%s": it has 2 names (hard links), and its file '
             'system keeps no mark on it (Operation not supported) that would lead the other names '
             'to the journal of a commit cut short; the file was not changed' % path], out + err
    assert path.read_bytes() == before
    assert not os.path.exists(str(path) + "-journal-new")


RENAMED = r"""
import os, sys
import access
old, new, step = sys.argv[1], sys.argv[2], sys.argv[3]
con = access.connect(Database=old, Autocommit=False)
cur = con.cursor()
cur.executemany("INSERT INTO Table1 (A, B, E, I) VALUES (?, ?, ?, True)",
                [("r%d" % i, "y" * 50, i) for i in range(40)])
os.rename(old, new)
os.environ["ACCESS_JET_FAULT"] = "exit:" + step
con.commit()
"""


def test_a_commit_cut_short_after_the_file_was_renamed_is_found_by_its_new_name(
        jetdump, samples, tmp_path):
    old = sample_copy(samples, SAMPLE, tmp_path)
    new = tmp_path / "renamed.mdb"
    before, rows = old.read_bytes(), keys_by_module(old)
    for step in range(3, 16):
        old.write_bytes(before)
        p = python(RENAMED, old, new, step)
        p.communicate(timeout=60)
        assert p.returncode == 77
        if new.read_bytes() != before:
            break
        os.rename(new, old)
    else:
        pytest.fail("no crash left a changed file")
    assert os.path.exists(str(new) + "-journal")
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database=str(new), ReadOnly=True)
    assert "has an unfinished commit" in str(e.value)
    access.connect(Database=str(new)).close()
    assert new.read_bytes() == before
    expect_whole(jetdump, new, rows)


@pytest.mark.parametrize("where", ["beside the file", "where the mark leads"])
def test_a_link_where_the_journal_goes_never_lets_the_torn_file_be_read(jetdump, samples,
                                                                       tmp_path, where):
    # The journal moved away and a symbolic link to it left in its place,
    # beside the file, or beside the other name of the file a commit was
    # cut short through (where the file's mark leads).
    path = sample_copy(samples, SAMPLE, tmp_path)
    rows = keys_by_module(path)
    via = None
    if where == "where the mark leads":
        os.makedirs(tmp_path / "y")
        via = tmp_path / "y" / "link.mdb"
        os.link(path, via)
    crash_mid_commit(path, via=via)
    journal = pathlib.Path(str(via or path) + "-journal")
    aside = tmp_path / "aside"
    journal.rename(aside)
    journal.symlink_to(aside)
    torn = path.read_bytes()
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database=str(path), ReadOnly=True)
    assert "is a symbolic link to a journal" in str(e.value)
    with pytest.raises(access.OperationalError) as e:
        access.roll_back_journal(str(path))
    assert "is a symbolic link to a journal" in str(e.value)
    assert path.read_bytes() == torn
    # A writable connection reads, warned, and writes nothing.
    with pytest.warns(RuntimeWarning, match="symbolic link to a journal"):
        con = access.connect(Database=str(path))
    with pytest.raises(access.OperationalError):
        con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('x', True)")
    con.close()
    assert journal.is_symlink()
    # The journal itself in its place is rolled back.
    journal.unlink()
    aside.rename(journal)
    access.connect(Database=str(path)).close()
    expect_whole(jetdump, path, rows)


def test_jetdump_rolls_back_a_kept_journal_on_the_users_word(jetdump, samples, tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    crash_mid_commit(path)
    journal = str(path) + "-journal"
    kept = pathlib.Path(journal).read_bytes()
    torn = path.read_bytes()
    # Another program added a page after the crash: the journal no longer
    # fits the file and is kept. At a length its commit could not leave,
    # the file is not one the journal is known to be for, and it is not
    # rolled back on the user's word either: its pages could destroy it.
    with open(path, "ab") as f:
        f.write(b"\0" * 4096)
    grown = path.read_bytes()
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database=str(path), ReadOnly=True)
    assert "bytes long, its commit left it between" in str(e.value)
    r = subprocess.run([str(jetdump), "--roll-back-journal", str(path)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and "bytes long, its commit left it between" in r.stderr, r.stderr
    assert "nothing was changed" in r.stderr and path.read_bytes() == grown
    # Another program changed the header page after the crash instead.
    torn = torn[:100] + bytes([torn[100] ^ 1]) + torn[101:]
    path.write_bytes(torn)
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database=str(path), ReadOnly=True)
    assert "page 0 of the file holds neither the bytes it kept nor those its commit wrote" in str(e.value)
    assert ('access.roll_back_journal("%s")' % path) in str(e.value)
    # A damaged journal is not rolled back even so.
    pathlib.Path(journal).write_bytes(kept[:-1])
    r = subprocess.run([str(jetdump), "--roll-back-journal", str(path)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and "its records are cut short; nothing was changed" in r.stderr
    assert path.read_bytes() == torn
    pathlib.Path(journal).write_bytes(kept)
    r = subprocess.run([str(jetdump), "--roll-back-journal", str(path)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("rolled back: "), r.stdout + r.stderr
    assert path.read_bytes() == before
    expect_whole(jetdump, path, rows)


ROLL_BACK = r"""
import pathlib, sys
import access
journal = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
try:
    print(access.roll_back_journal(pathlib.Path(sys.argv[1]), journal=journal))
except access.OperationalError as e:
    print(e, file=sys.stderr)
    sys.exit(1)
"""


def test_the_module_rolls_back_a_kept_journal_on_the_users_word(jetdump, samples, tmp_path):
    # The road a user of the installed package has: the module itself, from
    # a fresh interpreter, with the proofs of the engine's own roll-back.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    crash_mid_commit(path)
    journal = pathlib.Path(str(path) + "-journal")
    kept = journal.read_bytes()
    # Another program changed the header page after the crash: the journal
    # no longer fits the file, is kept, and every message names the
    # module's road.
    torn = path.read_bytes()
    torn = torn[:100] + bytes([torn[100] ^ 1]) + torn[101:]
    path.write_bytes(torn)
    road = 'access.roll_back_journal("%s")' % path
    with pytest.raises(access.OperationalError) as e:
        access.connect(Database=str(path), ReadOnly=True)
    assert road in str(e.value)
    with pytest.warns(RuntimeWarning) as w:
        con = access.connect(Database=str(path))
    assert road in str(w[0].message)
    with pytest.raises(access.OperationalError) as e:
        con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('x', True)")
    assert road in str(e.value)
    con.close()
    r = subprocess.run([str(jetdump), "--check-indexes", str(path)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and r.stdout.startswith("live journal: %s: " % journal), r.stdout
    assert road in r.stdout and "open it once for writing" not in r.stdout
    # A damaged journal is refused and nothing is written.
    journal.write_bytes(kept[:-1])
    p = python(ROLL_BACK, path)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 1 and "its records are cut short; nothing was changed" in err, out + err
    assert path.read_bytes() == torn and journal.read_bytes() == kept[:-1]
    # Named by its own path, the whole journal is rolled back.
    aside = tmp_path / "kept journal"
    aside.write_bytes(kept)
    journal.unlink()
    p = python(ROLL_BACK, path, aside)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0 and out.startswith("%d pages put back from \"%s\", the file cut to %d "
                                                "bytes" % ((len(kept) - 56) // (4096 + 72), aside,
                                                           len(before))), out + err
    assert path.read_bytes() == before and not aside.exists()
    expect_whole(jetdump, path, rows)
    # Nothing is left to roll back.
    with pytest.raises(access.OperationalError, match="has no journal"):
        access.roll_back_journal(str(path))
    assert path.read_bytes() == before



def test_a_refusal_for_a_file_name_that_is_not_utf8_keeps_its_message(samples, tmp_path):
    # A name the file system takes that is not UTF-8, as bytes or as the
    # text os.listdir gives for it: every refusal of the roll-back is the
    # module's error with its message, and the call it advises names that
    # very file again.
    jet3 = sample_copy(samples, "V1997/testV1997.mdb", tmp_path)
    crash_mid_commit(jet3)
    name = os.fsencode(tmp_path) + b"/caf\xe9.mdb"
    shutil.copyfile(sample_copy(samples, SAMPLE, tmp_path), name)
    before = pathlib.Path(os.fsdecode(name)).read_bytes()
    for database in (name, os.fsdecode(name)):
        with pytest.raises(access.OperationalError, match="it is the database file itself"):
            access.roll_back_journal(database, journal=database)
        with pytest.raises(access.OperationalError, match="has no journal"):
            access.roll_back_journal(database)
    # Another file's journal beside it: the advice names the file and the
    # journal as Python names them.
    shutil.copyfile(str(jet3) + "-journal", name + b"-journal")
    with pytest.raises(access.OperationalError) as e:
        access.roll_back_journal(name)
    advice = 'access.roll_back_journal("%s", journal="%s")' % (os.fsdecode(name),
                                                              os.fsdecode(name + b"-journal"))
    literal = advice.encode("ascii", "backslashreplace").decode("ascii")
    assert literal in str(e.value), str(e.value)
    assert pathlib.Path(os.fsdecode(name)).read_bytes() == before


FORKED = r"""
import os, sys
import access
path, autocommit = sys.argv[1], sys.argv[2] == "True"
con = access.connect(Database=path)
con.autocommit = autocommit
cur = con.cursor()
cur.execute("INSERT INTO Table1 (A, I) VALUES ('parent 1', True)")
held = con.cursor()
held.execute("SELECT A FROM Table1")
held.fetchone()
# A connection object whose connecting failed before the fork holds no file.
connection = type(con)
unopened = connection.__new__(connection)
try:
    unopened.__init__(Database=path + ".missing")
except access.OperationalError:
    pass

def set_autocommit():
    con.autocommit = not autocommit

# Everything that reaches the inherited connection, whether or not it would
# touch the file: a statement without a table, rows held since before the
# fork, a new cursor, the transaction's ends.
USES = [
    ("insert", lambda: cur.execute("INSERT INTO Table1 (A, I) VALUES ('inherited', True)")),
    ("count", lambda: cur.execute("SELECT COUNT(*) FROM Table1")),
    ("no table", lambda: cur.execute("SELECT 1")),
    ("many", lambda: cur.executemany("INSERT INTO Table1 (A, I) VALUES (?, True)", [("m1",), ("m2",)])),
    ("fetch", lambda: held.fetchone()),
    ("fetchall", lambda: held.fetchall()),
    ("cursor", lambda: con.cursor()),
    ("rollback", lambda: con.rollback()),
    ("commit", lambda: con.commit()),
    ("autocommit", set_autocommit),
]
pid = os.fork()
if pid == 0:
    for name, use in USES:
        try:
            use()
            print(name, "used the inherited connection", flush=True)
        except access.OperationalError as e:
            print(name, "refused:", e, flush=True)
    held.close()
    con.close()
    # The child's own connection sees what the parent committed; it writes
    # once the parent holds no transaction open.
    own = access.connect(Database=path)
    print("own", own.cursor().execute("SELECT COUNT(*) FROM Table1").fetchone()[0], flush=True)
    if autocommit:
        own.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('child', True)")
    own.close()
    unopened.__init__(Database=path, ReadOnly=True)
    print("unopened", unopened.cursor().execute("SELECT COUNT(*) FROM Table1").fetchone()[0],
          flush=True)
    unopened.close()
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0
assert held.fetchone() is not None
cur.execute("INSERT INTO Table1 (A, I) VALUES ('parent 2', True)")
con.commit()
con.close()
"""


# A connection opened before a fork belongs to the parent: in the child every
# use of it is refused alike, even one that would not reach the file, and
# closing it there returns quietly and writes nothing. The child's own
# connection works, so does an object made before the fork that connects
# there, and the parent's transaction, open across the fork when autocommit
# is off, goes on and commits.
@pytest.mark.parametrize("autocommit", [True, False])
def test_a_connection_inherited_through_fork_is_refused_in_the_child(jetdump, samples, tmp_path,
                                                                     autocommit):
    path = sample_copy(samples, SAMPLE, tmp_path)
    rows = keys_by_module(path)
    p = python(FORKED, path, autocommit)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    lines = out.splitlines()
    assert len(lines) == 12, out
    for line in lines[:-2]:
        name, _, text = line.partition(" refused: ")
        assert text.startswith("Cannot use the connection to the database file "
                               '"%s" in process ' % path), line
        assert "open a new connection in this process" in text, line
    assert lines[-2:] == ["own %d" % (len(rows) + autocommit),
                          "unopened %d" % (len(rows) + 2 * autocommit)], out
    names = sorted(a for a, _ in keys_by_mdbtools(path))
    child = ["child"] if autocommit else []
    assert names == sorted([a for a, _ in rows] + ["parent 1", "parent 2"] + child)
    check_indexes(jetdump, path)


FORKED_WHILE_BUSY = r"""
import os, sys, threading, time, sqlite3
import access
path = sys.argv[1]
con = access.connect(Database=path)
other = access.connect(Database=path)
stop = threading.Event()

def run(connection):
    cur = connection.cursor()
    while not stop.is_set():
        cur.execute("SELECT A, B, C, D, E FROM Table1 ORDER BY B, A").fetchall()

def run_sqlite():
    # Python's own sqlite3 shares the engine's heap with the module.
    mem = sqlite3.connect(":memory:", check_same_thread=False)
    while not stop.is_set():
        mem.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                    "WHERE i < 200) SELECT group_concat(i) FROM n").fetchall()

# The inherited connection itself is busy in another thread, or only the
# engine is (another connection and Python's sqlite3).
busy = [con] if sys.argv[2] == "inherited" else [other]
threads = [threading.Thread(target=run, args=(c,)) for c in busy]
if sys.argv[2] == "engine":
    threads.append(threading.Thread(target=run_sqlite))
for t in threads:
    t.start()
cur = con.cursor()
for attempt in range(20):
    pid = os.fork()
    if pid == 0:
        try:
            cur.execute("SELECT COUNT(*) FROM Table1")
            print("child used the inherited connection", flush=True)
        except access.OperationalError as e:
            if "which this one was forked from" not in str(e):
                print("child:", e, flush=True)
        own = access.connect(Database=path, ReadOnly=True)
        own.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall()
        own.close()
        os._exit(0)
    deadline = time.monotonic() + 10
    while os.waitpid(pid, os.WNOHANG) == (0, 0) and time.monotonic() < deadline:
        time.sleep(0.005)
    if time.monotonic() >= deadline:
        print("child hung at attempt", attempt, flush=True)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        break
stop.set()
for t in threads:
    t.join()
print("done", flush=True)
"""


@pytest.mark.parametrize("busy", ["inherited", "engine"])
def test_a_child_forked_while_threads_run_statements_is_refused_and_does_not_hang(samples, tmp_path, busy):
    # A thread that holds the connection, or a lock of the engine, at the
    # moment of fork does not exist in the child: the child must neither
    # wait for it nor find the engine's heap locked.
    path = sample_copy(samples, SAMPLE, tmp_path)
    p = python(FORKED_WHILE_BUSY, path, busy)
    out, err = p.communicate(timeout=300)
    assert p.returncode == 0, err
    assert out.splitlines() == ["done"], out


COARSE_READER = r"""
import os, sys
import access
path, a, b = sys.argv[1:4]
versions = {"a": open(a, "rb").read(), "b": open(b, "rb").read()}
when = os.stat(path).st_mtime_ns

def write_outside_the_locks(was, now):
    # The pages that differ, straight into the file, and the modification
    # time set back: a copy of the same size put back over the file.
    fd = os.open(path, os.O_WRONLY)
    old, new = versions[was], versions[now]
    for at in range(0, len(new), 4096):
        if new[at:at + 4096] != old[at:at + 4096]:
            os.pwrite(fd, new[at:at + 4096], at)
    os.utime(fd, ns=(when, when))
    os.close(fd)

con = access.connect(Database=path, ReadOnly=True)
cur = con.cursor()
for _ in range(10):
    for was, now in (("a", "b"), ("b", "a")):
        write_outside_the_locks(was, now)
        got = {v for v, in cur.execute("SELECT B FROM Table1").fetchall()}
        print(now, "".join(sorted({s[0] for s in got})), flush=True)
"""


def test_a_reader_never_mixes_two_versions_written_outside_the_locks(samples, tmp_path):
    # On a file system that keeps whole seconds (the shim), another
    # program's writes within one second, with the modification time set
    # back, leave the file's mark as it was: a statement that began within
    # the clock's step of the last change keeps nothing it read, so each
    # statement reads the version that is there.
    path = sample_copy(samples, SAMPLE, tmp_path)
    base = path.read_bytes()
    files = {}
    for name in "ab":
        path.write_bytes(base)
        con = access.connect(Database=str(path))
        con.cursor().execute("UPDATE Table1 SET B = ?", (name * 30,))
        con.close()
        files[name] = tmp_path / name
        files[name].write_bytes(path.read_bytes())
    path.write_bytes(files["a"].read_bytes())
    p = python(COARSE_READER, path, files["a"], files["b"], env=shim_env(ACCESS_SHIM_COARSE_TIMES="1"))
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    lines = out.splitlines()
    assert len(lines) == 20
    for line in lines:
        wrote, read = line.split()
        assert read == wrote, lines


def test_without_files_that_have_no_name_the_journal_is_written_under_one_of_its_own(
        jetdump, samples, tmp_path):
    # Where the file system makes no file without a name (the shim), the
    # journal is written as "<name>-journal-new" and then renamed: a crash
    # before the rename leaves that file, never a journal, and the next
    # commit removes it.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    env = shim_env(ACCESS_SHIM_REFUSE_TMPFILE="1")
    p = python(KILLED, path, 0, env=dict(env, ACCESS_JET_FAULT="exit:1"))
    p.communicate(timeout=60)
    assert p.returncode == 77
    new, journal = str(path) + "-journal-new", str(path) + "-journal"
    assert os.path.exists(new) and not os.path.exists(journal)
    assert path.read_bytes() == before and keys_by_module(path) == rows
    crash_mid_commit(path, env=env)
    assert os.path.exists(journal) and not os.path.exists(new)
    access.connect(Database=str(path)).close()
    assert path.read_bytes() == before
    expect_whole(jetdump, path, rows)


# The extended attribute that marks a file while a commit writes it: the
# path of the commit's journal.
MARK = "user.access.journal"


def copy_with_mark(path, copy):
    """A copy as cp -a makes it: with the file's extended attributes, the
    mark included."""
    r = subprocess.run(["cp", "-a", str(path), str(copy)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return pathlib.Path(copy)


def mount_fresh(folder, image):
    """Mounts a fresh, empty file system on folder: a tmpfs, or else an
    ext4 image on a loop device; the reason when neither can be."""
    folder.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(folder)],
                       capture_output=True, text=True)
    if r.returncode == 0:
        return None
    why = "tmpfs: " + r.stderr.strip()
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    for args in (["mkfs.ext4", "-q", "-F", str(image)], ["mount", "-o", "loop", str(image), str(folder)]):
        try:
            r = subprocess.run(args, capture_output=True, text=True)
        except OSError as e:
            return why + "; " + str(e)
        if r.returncode != 0:
            return why + "; " + " ".join(args[:1]) + ": " + r.stderr.strip()
    return None


@pytest.fixture
def two_file_systems(tmp_path):
    """Two fresh file systems, which number their files alike."""
    mounted = []
    try:
        for name in ("first", "second"):
            folder = tmp_path / name
            why = mount_fresh(folder, tmp_path / (name + ".img"))
            if why:
                pytest.skip("cannot mount a file system for the test: " + why)
            mounted.append(folder)
        yield mounted
    finally:
        for folder in mounted:
            subprocess.run(["umount", "-l", str(folder)], capture_output=True)


COPY_WARNING = ('The database file "%s" is a copy of a file with an unfinished commit: its mark '
                'names the journal "%s"')


def test_a_copy_on_another_file_system_never_takes_the_originals_journal(jetdump, samples,
                                                                        two_file_systems):
    # The copy's inode is the original's (the first file of each file
    # system); the journal's header also records the device, which differs.
    first, second = two_file_systems
    path = sample_copy(samples, SAMPLE, first)
    before, rows = path.read_bytes(), keys_by_module(path)
    crash_mid_commit(path)
    journal = pathlib.Path(str(path) + "-journal")
    kept, torn = journal.read_bytes(), path.read_bytes()
    copy = copy_with_mark(path, second / path.name)
    a, b = os.stat(path), os.stat(copy)
    assert a.st_ino == b.st_ino and a.st_dev != b.st_dev
    assert os.getxattr(copy, MARK).startswith(bytes(journal) + b"\0")
    # Read with a warning that says what the copy is, by a connection that
    # may write and by a read-only one; written by neither.
    for settings in ({}, {"ReadOnly": True}):
        with pytest.warns(RuntimeWarning) as warned:
            con = access.connect(Database=str(copy), **settings)
        text = str(warned[0].message)
        assert text.startswith(COPY_WARNING % (copy, journal)), text
        assert "open it once for writing" not in text
        with pytest.raises(access.OperationalError) as e:
            con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('x', True)")
        if not settings:
            assert text in str(e.value)
        con.close()
        assert journal.read_bytes() == kept
        assert path.read_bytes() == torn and copy.read_bytes() == torn
    # The copy rolled back on the user's word from the journal named by its
    # path, which stays the original's; then the original from its journal.
    r = subprocess.run([str(jetdump), "--roll-back-journal", str(copy), str(journal)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert journal.read_bytes() == kept and copy.read_bytes() == before
    access.connect(Database=str(path)).close()
    assert path.read_bytes() == before
    for f in (path, copy):
        expect_whole(jetdump, f, rows)


def roll_back_on_request(road, jd, *args):
    """The roll-back on the user's word by road: the test tool, or the
    installed module from a fresh interpreter. Its exit code, output and
    error text."""
    if road == "jetdump":
        r = subprocess.run([str(jd), "--roll-back-journal"] + [str(a) for a in args],
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr
    p = python(ROLL_BACK, *args)
    out, err = p.communicate(timeout=60)
    return p.returncode, "rolled back: " + out, err


@pytest.mark.parametrize("road", ["jetdump", "module"])
def test_a_copy_is_rolled_back_only_from_a_journal_named_by_its_path(jetdump, samples, tmp_path,
                                                                     road):
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    crash_mid_commit(path)
    journal = pathlib.Path(str(path) + "-journal")
    kept, torn = journal.read_bytes(), path.read_bytes()
    copy = copy_with_mark(path, tmp_path / "copy.mdb")
    # A connection to the copy is warned and writes nothing.
    with pytest.warns(RuntimeWarning, match="is a copy of a file with an unfinished commit"):
        con = access.connect(Database=str(copy))
    with pytest.raises(access.OperationalError) as e:
        con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('x', True)")
    assert str(e.value).startswith(COPY_WARNING % (copy, journal)), str(e.value)
    assert ('os.removexattr("%s", "%s")' % (copy, MARK)) in str(e.value)
    con.close()
    # The mark alone does not lead the roll-back to another file's journal ...
    code, out, err = roll_back_on_request(road, jetdump, copy)
    assert code == 1, out + err
    assert ('access.roll_back_journal("%s", journal="%s")' % (copy, journal)) in err, err
    assert journal.read_bytes() == kept and copy.read_bytes() == torn
    # ... nor does naming the journal of another crashed file, which is
    # neither written for the copy nor the one its mark names ...
    other = sample_copy(samples, SAMPLE, tmp_path, name="other.mdb")
    crash_mid_commit(other)
    code, out, err = roll_back_on_request(road, jetdump, copy, str(other) + "-journal")
    assert code == 1, out + err
    assert "neither beside the file nor the journal the file's mark names" in err, err
    assert copy.read_bytes() == torn and os.getxattr(copy, MARK).startswith(bytes(journal) + b"\0")
    # ... the journal named by its path rolls the copy back and stays.
    code, out, err = roll_back_on_request(road, jetdump, copy, journal)
    assert code == 0 and out.startswith("rolled back: "), out + err
    assert copy.read_bytes() == before and journal.read_bytes() == kept
    with pytest.raises(OSError):
        os.getxattr(copy, MARK)
    access.connect(Database=str(path)).close()
    assert path.read_bytes() == before
    for f in (path, copy):
        expect_whole(jetdump, f, rows)


READ_COUNT = r"""
import sys
import access
try:
    con = access.connect(Database=sys.argv[1], ReadOnly=True)
    print(con.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0])
except access.OperationalError as e:
    print(e)
"""


READER_ACROSS_A_CRASH = r"""
import sys, time
import access
con = access.connect(Database=sys.argv[1], ReadOnly=True)
cur = con.cursor()
time.sleep(0.1)  # a settled mark, which proves the file unchanged later
print(cur.execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0], flush=True)
sys.stdin.readline()
try:
    print(cur.execute("SELECT COUNT(*) FROM Table1").fetchall()[0][0], flush=True)
except access.OperationalError as e:
    print(e, flush=True)
"""


def test_without_marks_a_file_renamed_after_a_cut_commit_finds_its_journal(jetdump, samples,
                                                                          tmp_path):
    # A file system without extended attributes (the shim): no mark leads
    # a name to the journal beside another; the journal, written for the
    # file's device and inode, is found in the folder. A connection open
    # by the first name meets a commit cut short through the second at its
    # next statement; renamed once more, the file is refused to readers and
    # rolled back by a writer.
    env = shim_env(ACCESS_SHIM_REFUSE_XATTR="1")
    first = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = first.read_bytes(), keys_by_module(first)
    reader = python(READER_ACROSS_A_CRASH, first, env=env, stdin=subprocess.PIPE)
    try:
        assert reader.stdout.readline() == "%d\n" % len(rows), reader.stderr.read()
        second = tmp_path / "second.mdb"
        os.rename(first, second)
        crash_mid_commit(second, env=env)
        journal = str(second) + "-journal"
        reader.stdin.write("next\n")
        reader.stdin.close()
        said = reader.stdout.readline()
        assert said.startswith('The database file "%s" has an unfinished commit (journal "%s")'
                               % (first, journal)), said + reader.stderr.read()
    finally:
        reader.kill()
        reader.wait(timeout=60)
    third = tmp_path / "third.mdb"
    os.rename(second, third)
    torn = third.read_bytes()
    out, err = python(READ_COUNT, third, env=env).communicate(timeout=60)
    assert out.startswith('The database file "%s" has an unfinished commit (journal "%s")'
                          % (third, journal)), out + err
    assert third.read_bytes() == torn and os.path.exists(journal)
    p = python(OPEN_FOR_WRITING, third, env=env)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, out + err
    assert not os.path.exists(journal) and third.read_bytes() == before
    expect_whole(jetdump, third, rows)


WRITER_ACROSS_A_PUT_BACK = r"""
import sys, time
import access
con = access.connect(Database=sys.argv[1])
cur = con.cursor()
time.sleep(0.1)  # a settled mark, which proves the file unchanged later
cur.execute("SELECT A FROM Table1").fetchall()
print("open", flush=True)
sys.stdin.readline()
print(len(cur.execute("SELECT A FROM Table1").fetchall()), flush=True)
"""


# Whether the connection may write, and whether the other program's file
# lay at the journal's path at open (the mark stays) or came after the
# open removed the mark.
OVER_ANOTHER_FILE_CASES = {
    "reader, the mark leads there": (True, False),
    "writer, the mark leads there": (False, False),
    "writer, its open removed the mark": (False, True),
}


@pytest.mark.parametrize("case", OVER_ANOTHER_FILE_CASES)
def test_a_journal_put_back_over_another_file_where_the_mark_leads_is_found(samples, tmp_path,
                                                                           case):
    # Where the mark leads, or led before a writer's open removed it,
    # another program's file lies at the journal's path, and each statement
    # finds nothing to take there. The journal renamed over it, or written
    # into it, is found at the next statement all the same.
    read_only, after_open = OVER_ANOTHER_FILE_CASES[case]
    for how in ("rename", "write in place"):
        path = sample_copy(samples, SAMPLE, tmp_path)
        before, rows = path.read_bytes(), keys_by_module(path)
        folder = tmp_path / "y"
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        link = folder / "link.mdb"
        os.link(path, link)
        journal = str(link) + "-journal"
        crash_mid_commit(path, via=link)
        kept = pathlib.Path(journal).read_bytes()
        os.unlink(journal)
        if not after_open:
            pathlib.Path(journal).write_text("not a journal\n")
        con = access.connect(Database=str(path), ReadOnly=read_only)
        try:
            cur = con.cursor()
            if after_open:
                with pytest.raises(OSError):
                    os.getxattr(path, MARK)
                pathlib.Path(journal).write_text("not a journal\n")
            time.sleep(0.1)  # settled marks, which prove the file and that one unchanged
            for _ in range(3):
                cur.execute("SELECT A FROM Table1").fetchall()
            if how == "rename":
                (tmp_path / "aside").write_bytes(kept)
                os.rename(tmp_path / "aside", journal)
            else:
                with open(journal, "r+b") as f:
                    f.write(kept)
            if read_only:
                with pytest.raises(access.OperationalError, match="unfinished commit"):
                    cur.execute("SELECT A FROM Table1").fetchall()
            else:
                assert sorted(cur.execute("SELECT A, E FROM Table1").fetchall()) == rows, how
                assert path.read_bytes() == before and not os.path.exists(journal), how
        finally:
            con.close()
        os.unlink(path)


@pytest.mark.parametrize("k", [1, 2])
def test_a_rollback_cut_short_through_the_path_of_a_removed_mark_is_still_found(samples,
                                                                                 tmp_path, k):
    # A commit cut short through a hard link in another folder; its journal
    # was away when a writer opened the file's own name, and that open
    # removed the mark naming it. The journal put back, the writer's next
    # statement rolls it back, and that rollback is cut at its k-th page
    # write: the file holds neither its state before the commit nor the
    # commit's half, and nothing but a mark leads a connection on its own
    # name to the journal beside the link.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    os.makedirs(tmp_path / "y")
    link = tmp_path / "y" / "link.mdb"
    os.link(path, link)
    journal = str(link) + "-journal"
    crash_mid_commit(path, via=link)
    os.rename(journal, tmp_path / "aside")
    writer = python(WRITER_ACROSS_A_PUT_BACK, path, stdin=subprocess.PIPE,
                    env=shim_env(ACCESS_SHIM_TEAR_FILE=str(path), ACCESS_SHIM_TEAR_AT=str(k),
                                 ACCESS_SHIM_TEAR_BYTES="512"))
    try:
        said = writer.stdout.readline()
        assert said.strip() == "open", said + writer.stderr.read()
        os.rename(tmp_path / "aside", journal)
        out, err = writer.communicate("next\n", timeout=60)
        assert writer.returncode == 77, out + err
    finally:
        writer.kill()
        writer.wait(timeout=60)
    assert os.path.exists(journal) and path.read_bytes() != before
    assert os.getxattr(path, MARK).startswith(journal.encode() + b"\0")
    with pytest.raises(access.OperationalError, match="unfinished commit"):
        access.connect(Database=str(path), ReadOnly=True)
    # A writer then finishes the rollback.
    access.connect(Database=str(path)).close()
    assert path.read_bytes() == before and not os.path.exists(journal)


def test_the_journal_the_file_is_marked_with_is_rolled_back_before_one_put_back_elsewhere(
        jetdump, samples, tmp_path):
    # A commit cut short through a hard link, its journal away when a
    # writer opened the file (that open removed the mark naming it); a
    # second commit cut short through another link, on top of the first's
    # half, marks the file with its own journal. The first journal put
    # back, the writer rolls the later commit back first (the file's mark
    # leads there), then the earlier one: the file is as it was.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    links = []
    for folder in ("y", "z"):
        os.makedirs(tmp_path / folder)
        links.append(tmp_path / folder / "link.mdb")
        os.link(path, links[-1])
    first, second = (str(link) + "-journal" for link in links)
    crash_mid_commit(path, via=links[0])
    os.rename(first, tmp_path / "aside")
    con = access.connect(Database=str(path))
    try:
        time.sleep(0.1)
        con.cursor().execute("SELECT A FROM Table1").fetchall()
        p = python(KILLED, links[1], 10, env={"ACCESS_JET_FAULT": "exit:6"})
        p.communicate(timeout=60)
        assert p.returncode == 77 and os.path.exists(second)
        assert os.getxattr(path, MARK).startswith(second.encode() + b"\0")
        os.rename(tmp_path / "aside", first)
        assert sorted(con.cursor().execute("SELECT A, E FROM Table1").fetchall()) == rows
    finally:
        con.close()
    assert not os.path.exists(first) and not os.path.exists(second)
    assert path.read_bytes() == before
    check_indexes(jetdump, path)


# Where a mark left behind by a commit that ended (it died between removing
# its journal and its mark, or the mark's removal failed) leads: the file's
# own journal path, another path with nothing there, another program's file.
LEFT_BEHIND_MARK_CASES = {
    "own journal path": lambda path, tmp_path: str(path) + "-journal",
    "nothing there": lambda path, tmp_path: str(tmp_path / "gone.mdb-journal"),
    "another program's file": lambda path, tmp_path: str(tmp_path / "other.mdb-journal"),
}


@pytest.mark.parametrize("case", LEFT_BEHIND_MARK_CASES)
def test_a_mark_left_behind_does_not_keep_a_writer_from_a_journal_put_back_where_its_removed_mark_led(
        samples, tmp_path, case):
    # A commit cut short through a hard link in another folder, its journal
    # away when a writer opened the file (that open removed the mark naming
    # it). A later commit that ended leaves a mark behind that leads to no
    # journal of the file: no unfinished commit. The first journal put back,
    # the writer's next statement rolls it back all the same.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    os.makedirs(tmp_path / "y")
    link = tmp_path / "y" / "link.mdb"
    os.link(path, link)
    journal = str(link) + "-journal"
    crash_mid_commit(path, via=link)
    os.rename(journal, tmp_path / "aside")
    con = access.connect(Database=str(path))
    try:
        cur = con.cursor()
        with pytest.raises(OSError):
            os.getxattr(path, MARK)
        cur.execute("SELECT A FROM Table1").fetchall()
        left = LEFT_BEHIND_MARK_CASES[case](path, tmp_path)
        if case == "another program's file":
            pathlib.Path(left).write_text("not a journal\n")
        st = os.stat(path)
        os.setxattr(path, MARK, left.encode() + b"\0" + b"%d:%d" % (st.st_dev, st.st_ino))
        time.sleep(0.1)
        cur.execute("SELECT A FROM Table1").fetchall()
        os.rename(tmp_path / "aside", journal)
        assert sorted(cur.execute("SELECT A, E FROM Table1").fetchall()) == rows
    finally:
        con.close()
    assert path.read_bytes() == before and not os.path.exists(journal)
    with pytest.raises(OSError):
        os.getxattr(path, MARK)


def assert_a_writer_rolls_back(path, rows, before, journal):
    """Once the mark can be read, a writer rolls the cut commit back: the
    rows and the bytes are as before it, and its journal is gone."""
    con = access.connect(Database=str(path))
    try:
        assert sorted(con.cursor().execute("SELECT A, E FROM Table1").fetchall()) == rows
    finally:
        con.close()
    assert path.read_bytes() == before and not os.path.exists(journal)


MARK_UNREADABLE = r"""
import os, sys
import access
path, read_only, open_before, error = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1", sys.argv[4]


def attempt(what, step):
    try:
        step()
        print(what, flush=True)
    except access.Error as e:
        print(e, flush=True)


con = None
if open_before:
    con = access.connect(Database=path, ReadOnly=read_only)
    con.cursor().execute("SELECT A FROM Table1").fetchall()
    print("open", flush=True)
    sys.stdin.readline()
os.environ["ACCESS_SHIM_MARK_READ_ERROR"] = error
if con is None:
    try:
        con = access.connect(Database=path, ReadOnly=read_only)
    except access.Error as e:
        print(e, flush=True)
        sys.exit(0)
cur = con.cursor()
attempt("read", lambda: cur.execute("SELECT A FROM Table1").fetchall())
if not read_only:
    attempt("written", lambda: (cur.execute(
        "INSERT INTO Table1 (A, B, E, I) VALUES ('w', 'x', 1, True)"), con.commit()))
"""

# Whether the connection may write, and whether it was open before the
# commit was cut short.
MARK_UNREADABLE_CASES = {
    "reader opened after": (True, False),
    "writer opened after": (False, False),
    "reader open before": (True, True),
    "writer open before": (False, True),
}


@pytest.mark.parametrize("error", [errno.EIO, errno.EACCES], ids=["EIO", "EACCES"])
@pytest.mark.parametrize("case", MARK_UNREADABLE_CASES)
def test_a_mark_that_cannot_be_read_fails_statements_and_leaves_the_file_as_it_is(
        samples, tmp_path, case, error):
    # A commit cut short through a hard link in another folder: only the
    # file's mark leads to its journal. Where reading the mark fails with
    # any error but "no such attribute" (or "not supported", a file system
    # without marks), the file is not taken for one without a mark: it may
    # hold half a commit, so nothing is read and nothing written on top.
    read_only, open_before = MARK_UNREADABLE_CASES[case]
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    os.makedirs(tmp_path / "y")
    link = tmp_path / "y" / "link.mdb"
    os.link(path, link)
    journal = str(link) + "-journal"
    p = python(MARK_UNREADABLE, path, int(read_only), int(open_before), error,
               env=shim_env(), stdin=subprocess.PIPE)
    try:
        if open_before:
            said = p.stdout.readline()
            assert said.strip() == "open", said + p.stderr.read()
        k = python(KILLED, link, 0, env={"ACCESS_JET_FAULT": "exit:8"})
        k.communicate(timeout=60)
        assert k.returncode == 77 and os.path.exists(journal)
        torn = path.read_bytes()
        assert torn != before
        out, err = p.communicate("next\n", timeout=60)
    finally:
        p.kill()
        p.wait(timeout=60)
    assert p.returncode == 0, out + err
    refusal = 'Cannot read the mark of the database file "%s": %s' % (path, os.strerror(error))
    lines = out.splitlines()
    assert lines and all(line.startswith(refusal) for line in lines), out + err
    assert path.read_bytes() == torn and os.path.exists(journal)
    assert os.getxattr(path, MARK).startswith(journal.encode() + b"\0")
    assert_a_writer_rolls_back(path, rows, before, journal)


def test_a_mark_that_fails_after_a_rollback_says_the_rollback_was_done(samples, tmp_path):
    # Reading the mark fails part-way through the open (a disk that starts
    # failing): after the open rolled the journal beside the file back, the
    # open's next look at the mark fails. The error must not say the file
    # was left as it was: it says which journal was rolled back into it.
    # The calls are counted: the k first reads of the mark work.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    crash_mid_commit(path)
    journal = str(path) + "-journal"
    torn, kept = path.read_bytes(), pathlib.Path(journal).read_bytes()
    refusal = 'Cannot read the mark of the database file "%s": %s' % (path, os.strerror(errno.EIO))
    seen_after_rollback = False
    for calls in range(8):
        path.write_bytes(torn)
        pathlib.Path(journal).write_bytes(kept)
        p = python(MARK_UNREADABLE, path, 0, 0, errno.EIO,
                   env=shim_env(ACCESS_SHIM_MARK_READ_AFTER=str(calls)))
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
        # The open failed (the child says one line then); an error of a
        # later statement follows an open that succeeded, and says what
        # that statement did.
        lines = out.splitlines()
        said = lines[0]
        if len(lines) != 1 or not said.startswith(refusal):
            continue
        if os.path.exists(journal):
            assert path.read_bytes() == torn and "rolled back" not in said, (calls, said)
        else:
            seen_after_rollback = True
            assert path.read_bytes() == before, calls
            assert ('the journal "%s" was rolled back into it' % journal) in said, (calls, said)
    assert seen_after_rollback


ROLL_BACK_MARK_UNREADABLE = r"""
import os, sys
import access
os.environ["ACCESS_SHIM_MARK_READ_ERROR"] = sys.argv[2]
try:
    print(access.roll_back_journal(sys.argv[1]), flush=True)
except access.Error as e:
    print(e, flush=True)
"""


@pytest.mark.parametrize("error", [errno.EIO, errno.EACCES], ids=["EIO", "EACCES"])
@pytest.mark.parametrize("how", ["reader", "writer", "roll_back_journal"])
def test_a_mark_that_cannot_be_read_keeps_the_journal_beside_the_file_unplayed(
        samples, tmp_path, how, error):
    # The journal beside the file is its own, yet the mark may lead to a
    # later commit's journal, which is rolled back first: while the mark
    # cannot be read nothing is decided, so the open (and the roll-back on
    # the user's word) refuses and writes nothing, the journal and the mark
    # kept for the open that can read it.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    crash_mid_commit(path)
    journal = str(path) + "-journal"
    torn, mark = path.read_bytes(), os.getxattr(path, MARK)
    assert torn != before and mark.startswith(journal.encode() + b"\0")
    if how == "roll_back_journal":
        p = python(ROLL_BACK_MARK_UNREADABLE, path, error, env=shim_env())
    else:
        p = python(MARK_UNREADABLE, path, int(how == "reader"), 0, error, env=shim_env())
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, out + err
    refusal = 'Cannot read the mark of the database file "%s": %s' % (path, os.strerror(error))
    lines = out.splitlines()
    assert len(lines) == 1 and lines[0].startswith(refusal), out + err
    assert path.read_bytes() == torn and os.path.exists(journal)
    assert os.getxattr(path, MARK) == mark
    assert_a_writer_rolls_back(path, rows, before, journal)
    assert MARK not in os.listxattr(path)


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
def test_the_journal_the_mark_leads_to_is_rolled_back_before_an_older_one_put_back_beside(
        jetdump, samples, tmp_path, how):
    # A commit cut short, its journal moved away; a second commit, through a
    # hard link in another folder, cut short after writing all its pages,
    # marks the file with its own journal; the first journal is put back
    # beside the file. The first no longer fits the file the second
    # changed: the later journal, where the mark leads, goes first, then
    # the one beside, and the file is as it was before both.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    first = str(path) + "-journal"
    crash_mid_commit(path)
    os.rename(first, tmp_path / "aside")
    os.makedirs(tmp_path / "y")
    link = tmp_path / "y" / "link.mdb"
    os.link(path, link)
    second = str(link) + "-journal"
    k = python(KILLED, link, 10, env={"ACCESS_JET_FAULT": "exit:8"})
    k.communicate(timeout=60)
    assert k.returncode == 77 and os.path.exists(second)
    assert os.getxattr(path, MARK).startswith(second.encode() + b"\0")
    os.rename(tmp_path / "aside", first)
    if how == "open":
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            con = access.connect(Database=str(path))
            try:
                assert sorted(con.cursor().execute("SELECT A, E FROM Table1").fetchall()) == rows
            finally:
                con.close()
    else:
        said = access.roll_back_journal(str(path))
        assert second in said and first in said, said
    assert not os.path.exists(first) and not os.path.exists(second)
    assert path.read_bytes() == before
    assert MARK not in os.listxattr(path)
    check_indexes(jetdump, path)


TABLE2_ROWS = r"""
import sys
import access
con = access.connect(Database=sys.argv[1], Autocommit=False)
cur = con.cursor()
for i in range(40):
    cur.execute("INSERT INTO Table2 (column1, column3) VALUES (?, ?)", ("r%02d" % i, "old"))
con.commit()
"""

TABLE2_UPDATE = r"""
import sys
import access
con = access.connect(Database=sys.argv[1], Autocommit=False)
con.cursor().execute("UPDATE Table2 SET column3 = 'new'")
con.commit()
"""


def cut_twice(path, tmp_path, step, second=KILLED, args=(10,), first_as=None):
    """A commit cut short beside the file, its journal moved away (rewritten
    by first_as(journal) when given, the file as that commit left it); a
    second (the code second) cut short at write step step through a hard
    link in the folder y, which marks the file with its own journal; the
    first journal put back beside the file. The paths of the first journal
    and of the second."""
    first = str(path) + "-journal"
    crash_mid_commit(path)
    if first_as:
        first_as(first)
    os.rename(first, tmp_path / "aside")
    os.makedirs(tmp_path / "y")
    link = tmp_path / "y" / "link.mdb"
    os.link(path, link)
    later = str(link) + "-journal"
    k = python(second, link, *args, env={"ACCESS_JET_FAULT": "exit:%d" % step})
    out, err = k.communicate(timeout=60)
    assert k.returncode == 77 and os.path.exists(later), out + err
    assert os.getxattr(path, MARK).startswith(later.encode() + b"\0")
    os.rename(tmp_path / "aside", first)
    return first, later


def recover_by(how, path):
    """Recovers path by an open and a statement of a writer, or by the
    roll-back on the user's word; the warnings the open gave, or what the
    roll-back said."""
    if how == "roll_back_journal":
        return [access.roll_back_journal(str(path))]
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        con = access.connect(Database=str(path))
        try:
            con.cursor().execute("SELECT A, E FROM Table1").fetchall()
        finally:
            con.close()
    return [str(w.message) for w in warned]


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
@pytest.mark.parametrize("step", [6, 8])
def test_two_journals_swapped_between_the_marked_path_and_beside_are_rolled_back_in_their_order(
        jetdump, samples, tmp_path, step, how):
    # The later commit's journal lies beside the file, the earlier one's
    # where the mark leads. The names do not order them; the pages do: the
    # later one fits the file as it is, the earlier one fits only the file
    # the later one leaves. Taken the other way round, the first played
    # leaves the second a file it does not fit, and the second, played all
    # the same, puts back the half of the first commit.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, step)
    os.rename(first, tmp_path / "swap")
    os.rename(later, first)
    os.rename(tmp_path / "swap", later)
    said = recover_by(how, path)
    assert how == "open" or (later in said[0] and first in said[0]), said
    assert how == "roll_back_journal" or said == [], said
    assert path.read_bytes() == before
    assert not os.path.exists(first) and not os.path.exists(later)
    assert MARK not in os.listxattr(path)
    check_indexes(jetdump, path)


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
def test_two_cut_commits_on_other_pages_are_both_rolled_back(jetdump, samples, tmp_path, how):
    # The later commit changed other pages than the earlier one: each
    # journal fits the file in either order, and both orders leave the
    # same file, so the file is put back as it was before both.
    path = sample_copy(samples, SAMPLE, tmp_path)
    p = python(TABLE2_ROWS, path)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, out + err
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, second=TABLE2_UPDATE, args=())
    said = recover_by(how, path)
    assert how == "open" or (later in said[0] and first in said[0]), said
    assert how == "roll_back_journal" or said == [], said
    assert path.read_bytes() == before
    assert not os.path.exists(first) and not os.path.exists(later)
    assert MARK not in os.listxattr(path)
    check_indexes(jetdump, path)


RECOVER_ONLY = r"""
import os, sys
import access
path, how = sys.argv[1], sys.argv[2]
if len(sys.argv) > 3:
    os.environ["ACCESS_SHIM_MARK_READ_ERROR"] = sys.argv[3]
try:
    if how == "roll_back_journal":
        access.roll_back_journal(path)
    else:
        con = access.connect(Database=path)
        con.cursor().execute("SELECT A FROM Table1").fetchall()
        con.close()
    print("done", flush=True)
except access.Error as e:
    print(e, flush=True)
"""


def keep_cut_twice(path, first, later, with_copy=False):
    """What the file, its mark and its two journals hold (with_copy: also
    the copy of the earlier journal a killed recovery left); a function
    that puts them back (the file by its own inode: its hard link stays)."""
    torn, mark = path.read_bytes(), os.getxattr(path, MARK)
    kept = {first: pathlib.Path(first).read_bytes(), later: pathlib.Path(later).read_bytes()}
    copy = later + "-copy"
    if with_copy:
        kept[copy] = pathlib.Path(copy).read_bytes()

    def restore():
        path.write_bytes(torn)
        os.setxattr(path, MARK, mark)
        # A copy of the earlier journal that a kill left before it took the
        # later one's place: each run starts as the first did.
        if os.path.lexists(copy):
            os.unlink(copy)
        for name, data in kept.items():
            pathlib.Path(name).write_bytes(data)
    return restore


def assert_whole_after_a_clean_recovery(jetdump, path, before, first, later, how, said):
    # Whatever the cut recovery left, the next one, untroubled, puts the
    # file back as it was before both commits, without a warning. Where
    # both journals are gone, only the mark left, the roll-back on the
    # user's word finds none: an open removes the mark.
    if not (os.path.exists(first) or os.path.exists(later)):
        how = "open"
    warned = recover_by(how, path)
    assert how == "roll_back_journal" or warned == [], (said, warned)
    assert path.read_bytes() == before, said
    assert not os.path.exists(first) and not os.path.exists(later), said
    assert MARK not in os.listxattr(path), said
    check_indexes(jetdump, path)
    # Nothing is left beside the file's other name either.
    assert recover_by("open", pathlib.Path(later[:-len("-journal")])) == [], said


def recover_killed_at_each_step(jetdump, path, before, first, later, how, steps, env_of,
                                with_copy=False):
    """Recovers the file's two cut commits once per step, each time from the
    same start (with_copy: the copy of the earlier journal a killed recovery
    left among it), in a process ended at that step (env_of(step) says how);
    the next clean recovery must make the file whole (as before, its bytes
    before both commits). The first step the process outlives must end the
    recovery itself, the file whole and nothing left. How many steps ended
    the process."""
    restore = keep_cut_twice(path, first, later, with_copy)
    killed = 0
    for step in steps:
        restore()
        p = python(RECOVER_ONLY, path, how, env=env_of(step))
        out, err = p.communicate(timeout=60)
        if p.returncode != 77:
            assert p.returncode == 0 and out.strip() == "done", out + err
            assert path.read_bytes() == before
            assert not os.path.exists(first) and not os.path.exists(later)
            assert MARK not in os.listxattr(path)
            return killed
        killed += 1
        assert_whole_after_a_clean_recovery(jetdump, path, before, first, later, how,
                                            "ended at step %d" % step)
    raise AssertionError("every step ended the recovery")


def journal_hash(data):
    """The 64-bit hash a journal's checksum and sector hashes are made with."""
    mask = (1 << 64) - 1

    def rotate(v, r):
        return ((v << r) | (v >> (64 - r))) & mask

    h = 0xcbf29ce484222325
    whole = len(data) // 8 * 8
    words = [int.from_bytes(data[i:i + 8], "little") for i in range(0, whole, 8)]
    for v in words + list(data[whole:]):
        v = (rotate(v * 0x87c37b91114253d5 & mask, 31) * 0x4cf5ad432745937f) & mask
        h = (rotate(h ^ v, 27) * 5 + 0x52dce729) & mask
    z = h ^ len(data)
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & mask
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & mask
    return z ^ (z >> 31)


def without_owner(journal):
    """Rewrites the journal as the earlier layout left it, saying not which
    file it was written for (device and inode 0), its checksum made again."""
    data = bytearray(pathlib.Path(journal).read_bytes())
    data[32:48] = bytes(16)
    data[48:56] = journal_hash(bytes(data[56:]) + bytes(data[8:48])).to_bytes(8, "little")
    pathlib.Path(journal).write_bytes(bytes(data))


def in_earlier_layout(database):
    """A function that rewrites a journal in the earlier layout ("AXJOURN2":
    no file named, one hash of the whole image the commit wrote per page),
    with the database file as that commit left it."""
    def rewrite(journal):
        data = pathlib.Path(journal).read_bytes()
        written = pathlib.Path(database).read_bytes()
        page_size, count = struct.unpack_from("<II", data, 8)
        old, new = struct.unpack_from("<QQ", data, 16)
        head = 8 + 8 * (page_size // 512)
        records = b""
        for i in range(count):
            at = 56 + i * (head + page_size)
            page = struct.unpack_from("<I", data, at)[0]
            image = written[page * page_size:(page + 1) * page_size]
            records += struct.pack("<IIQ", page, 0, journal_hash(image))
            records += data[at + head:at + head + page_size]
        header = struct.pack("<IIQQQ", page_size, count, old, new,
                             journal_hash(written[:page_size]))
        pathlib.Path(journal).write_bytes(
            b"AXJOURN2" + header + journal_hash(records + header).to_bytes(8, "little") + records)
    return rewrite


# How the earlier commit's journal beside the file is written.
EARLIER_JOURNALS = {
    "written for the file": lambda path: None,
    "not saying whose": lambda path: without_owner,
    "the earlier layout": in_earlier_layout,
}


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
@pytest.mark.parametrize("owner", EARLIER_JOURNALS)
def test_two_roll_backs_killed_at_any_step_leave_a_file_the_next_recovery_makes_whole(
        jetdump, samples, tmp_path, how, owner):
    # The journal the mark names is rolled back first, then the one beside
    # the file. Killed at any step in between (the mark removed, the later
    # journal not yet), the next recovery finds the rest and plays it: a
    # mark is never left naming a journal that is gone beside the earlier
    # one, which would hold the file back for good.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=EARLIER_JOURNALS[owner](path))
    killed = recover_killed_at_each_step(jetdump, path, before, first, later, how, range(1, 80),
                                         lambda step: {"ACCESS_JET_FAULT": "exit:%d" % step})
    assert killed > 3


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
def test_two_roll_backs_across_mounts_that_refuse_a_rename_end_whole(
        jetdump, samples, tmp_path, how):
    # Where the two names of the file are reached through two mounts of one
    # file system, the earlier journal cannot be renamed onto the marked
    # path (EXDEV), at this recovery or any later one: the recovery goes on
    # without the move and makes the file whole, never failing for it.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8)
    restore = keep_cut_twice(path, first, later)
    for step in range(1, 60):
        restore()
        p = python(RECOVER_ONLY, path, how, env={"ACCESS_JET_FAULT": "EXDEV:%d" % step})
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
        said = out.strip()
        assert "Cannot move the journal" not in said, (step, said)
        if said == "done" and path.read_bytes() == before:
            assert not os.path.exists(first) and not os.path.exists(later), step
            assert MARK not in os.listxattr(path), step
            continue
        assert_whole_after_a_clean_recovery(jetdump, path, before, first, later, how,
                                            "EXDEV at %d: %s" % (step, said))


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
@pytest.mark.parametrize("owner", EARLIER_JOURNALS)
def test_two_roll_backs_killed_before_any_name_or_mark_changes_leave_a_file_made_whole(
        jetdump, samples, tmp_path, how, owner):
    # The process ends before any unlink, rename or change of the mark
    # while the two journals are rolled back, the earlier one beside the
    # file also where it does not say which file it was written for: the
    # mark never names a journal that is gone while the earlier one waits,
    # so the next recovery makes the file whole.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=EARLIER_JOURNALS[owner](path))
    killed = recover_killed_at_each_step(jetdump, path, before, first, later, how, range(1, 30),
                                         lambda step: shim_env(ACCESS_SHIM_EXIT_AT=str(step)))
    assert killed >= 2


def copies_left_by_kills(path, first, later, how):
    """The copies of the earlier journal that a recovery killed at a step
    leaves at their own name, both journals still there: by step."""
    restore = keep_cut_twice(path, first, later)
    left = {}
    for step in range(1, 80):
        restore()
        p = python(RECOVER_ONLY, path, how, env={"ACCESS_JET_FAULT": "exit:%d" % step})
        out, err = p.communicate(timeout=60)
        if p.returncode != 77:
            assert p.returncode == 0 and out.strip() == "done", out + err
            break
        if os.path.exists(later + "-copy") and os.path.exists(first) and os.path.exists(later):
            left[step] = pathlib.Path(later + "-copy").read_bytes()
    restore()
    return left


# How a second recovery, from what the first killed one left, is ended.
SECOND_KILLS = {
    "at a name or mark change": lambda step: shim_env(ACCESS_SHIM_EXIT_AT=str(step)),
    "at a write": lambda step: {"ACCESS_JET_FAULT": "exit:%d" % step},
}


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
@pytest.mark.parametrize("left", ["whole", "cut short", "empty"])
@pytest.mark.parametrize("kill", SECOND_KILLS)
def test_a_copy_a_killed_recovery_left_is_finished_by_the_next_whatever_step_ends_it(
        jetdump, samples, tmp_path, how, left, kill):
    # A recovery of two cut commits is killed while the copy of the earlier
    # journal (not saying whose it is) lies at its own name, whole, cut
    # short or empty. The next recovery, killed at each of its steps, never leaves a
    # mark naming a journal that is gone beside the earlier one: the copy
    # left is the one it would write, so it finishes it and puts it in the
    # later journal's place; the clean recovery after it makes the file
    # whole, and nothing is left at the copy's name.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=without_owner)
    copies = copies_left_by_kills(path, first, later, how)
    whole = max(len(c) for c in copies.values())
    size = {"whole": lambda n: n == whole, "cut short": lambda n: 56 < n < whole,
            "empty": lambda n: n == 0}[left]
    steps = [s for s, c in copies.items() if size(len(c))]
    assert steps, {s: len(c) for s, c in copies.items()}
    p = python(RECOVER_ONLY, path, how, env={"ACCESS_JET_FAULT": "exit:%d" % steps[0]})
    out, err = p.communicate(timeout=60)
    assert p.returncode == 77 and os.path.exists(later + "-copy"), out + err
    killed = recover_killed_at_each_step(jetdump, path, before, first, later, how, range(1, 80),
                                         SECOND_KILLS[kill], with_copy=True)
    assert killed >= 2
    assert not os.path.lexists(later + "-copy")


@pytest.mark.parametrize("left", ["a copy left", "no copy"])
def test_a_file_held_back_by_a_mark_naming_a_journal_rolled_back_is_told_a_road_that_ends_whole(
        jetdump, samples, tmp_path, left):
    # As an earlier version left it after two cuts in a row: the journal
    # the mark names was rolled back and removed, the mark not yet, the
    # earlier journal still beside the file (with the copy of it that the
    # first cut left, or none). The file is held back, and the advice
    # names only roads that exist: the copy put where the mark leads, or
    # the journal beside named; followed, it makes the file whole.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=without_owner)
    copy = later + "-copy"
    copies = copies_left_by_kills(path, first, later, "open")
    whole = copies[max(copies)]
    mark = os.getxattr(path, MARK)
    access.roll_back_journal(str(path), journal=later)
    os.setxattr(path, MARK, mark)
    if left == "a copy left":
        pathlib.Path(copy).write_bytes(whole)
    warned = recover_by("open", path)
    assert len(warned) == 1 and later in warned[0] and "is not there" in warned[0], warned
    said = warned[0]
    assert "journal=%s" % json.dumps(later) not in said, said
    if left == "a copy left":
        assert "os.rename(%s, %s)" % (json.dumps(copy), json.dumps(later)) in said, said
        os.rename(copy, later)
        assert recover_by("open", path) == []
    else:
        call = "access.roll_back_journal(%s, journal=%s)" % (json.dumps(str(path)),
                                                             json.dumps(first))
        assert call in said, said
        access.roll_back_journal(str(path), journal=first)
    assert path.read_bytes() == before
    assert not os.path.exists(first) and not os.path.exists(later) and not os.path.exists(copy)
    assert MARK not in os.listxattr(path)
    check_indexes(jetdump, path)


@pytest.mark.parametrize("kill", SECOND_KILLS)
def test_a_recovery_through_the_other_name_killed_at_any_step_leaves_the_own_name_a_road_to_whole(
        jetdump, samples, tmp_path, kill):
    # The recovery through the file's other name rolls back the later
    # commit, whose journal lies beside that name, and is killed at each of
    # its steps; the file is then opened through its own name, where the
    # earlier journal lies. Killed after the later journal went and before
    # the mark did, the mark names a journal that is not there: the file is
    # held back, and the call the advice names makes it whole. Either way
    # nothing is lost and nothing is left.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8)
    other = pathlib.Path(later[:-len("-journal")])
    call = "access.roll_back_journal(%s, journal=%s)" % (json.dumps(str(path)), json.dumps(first))
    restore = keep_cut_twice(path, first, later)
    held = []
    for step in range(1, 60):
        restore()
        p = python(RECOVER_ONLY, other, "open", env=SECOND_KILLS[kill](step))
        out, err = p.communicate(timeout=60)
        said = "killed at step %d" % step
        assert p.returncode in (0, 77), out + err
        warned = recover_by("open", path)
        if warned:
            held.append(step)
            assert len(warned) == 1 and later in warned[0] and "is not there" in warned[0], (
                said, warned)
            assert call in warned[0], (said, warned)
            access.roll_back_journal(str(path), journal=first)
            assert recover_by("open", path) == [], said
        assert path.read_bytes() == before, said
        assert not os.path.exists(first) and not os.path.exists(later), said
        assert MARK not in os.listxattr(path), said
        assert recover_by("open", other) == [], said
        check_indexes(jetdump, path)
        if p.returncode == 0:
            assert out.strip() == "done", out + err
            break
    else:
        raise AssertionError("every step ended the recovery")
    assert kill != "at a name or mark change" or held, held


# What lies at the copy's name that differs from the copy a recovery
# writes in one way or another (made from that copy's bytes).
NEAR_COPIES = {
    "its last byte changed": lambda name, data: pathlib.Path(name).write_bytes(
        data[:-1] + bytes([data[-1] ^ 1])),
    "one byte longer": lambda name, data: pathlib.Path(name).write_bytes(data + b"\0"),
    "cut short, a byte changed": lambda name, data: pathlib.Path(name).write_bytes(
        data[:100] + bytes([data[100] ^ 1]) + data[101:len(data) // 2]),
    "its own, with a second name": lambda name, data: (
        pathlib.Path(name).write_bytes(data), os.link(name, name + "-kept")),
    # A whole copy's header ends in its checksum: another one says another copy.
    "its checksum another": lambda name, data: pathlib.Path(name).write_bytes(
        data[:48] + (bytes(b ^ 1 for b in data[48:56]) if any(data[48:56]) else b"\1" * 8)
        + data[56:]),
    # The checksum is written last, once the copy is whole: a copy cut short
    # that says one (its own or another) is not the copy a cut left, and is
    # not extended to be compared.
    "cut short, its own checksum": lambda name, data: pathlib.Path(name).write_bytes(
        data[:len(data) // 2]),
    "cut short, another checksum": lambda name, data: pathlib.Path(name).write_bytes(
        data[:48] + bytes(b ^ 1 for b in data[48:56]) + data[56:len(data) // 2]),
    "its header alone, another checksum": lambda name, data: pathlib.Path(name).write_bytes(
        data[:48] + bytes(b ^ 1 for b in data[48:56])),
    # Put in a folder others may write to by another user, who could read
    # what is written into it and whose file this one cannot rename.
    "its own, another user's": lambda name, data: (
        pathlib.Path(name).write_bytes(data), os.chown(name, 65534, 65534)),
}


def hostile_copy_stays(jetdump, samples, tmp_path, near, other_name_first):
    # What lies at the later journal's copy name is made by `near` from the
    # whole copy a cut left; the recovery (first through the file's other
    # name, where the later journal lies beside it, when asked) leaves it as
    # it is and still makes the file whole.
    if near == "its own, another user's" and os.geteuid() != 0:
        pytest.skip("giving a file to another user takes root")
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=without_owner)
    copies = copies_left_by_kills(path, first, later, "open")
    whole = max(copies.values(), key=lambda c: (len(c), any(c[48:56])))
    assert any(whole[48:56])
    name = later + "-copy"
    NEAR_COPIES[near](name, whole)
    there = pathlib.Path(name).read_bytes()
    if other_name_first:
        assert recover_by("open", pathlib.Path(later[:-len("-journal")])) == []
    assert recover_by("open", path) == []
    assert pathlib.Path(name).read_bytes() == there
    assert path.read_bytes() == before
    assert not os.path.exists(first) and not os.path.exists(later)
    assert MARK not in os.listxattr(path)
    check_indexes(jetdump, path)


@pytest.mark.parametrize("near", NEAR_COPIES)
def test_what_differs_from_the_copy_a_recovery_writes_is_never_written_through(
        jetdump, samples, tmp_path, near):
    # Only a copy a cut left, holding no byte other than those the recovery
    # writes, reached by no other name and the process's own, is finished
    # and put in place; anything else at its name stays as it is, and the
    # recovery goes on without a copy, making the file whole.
    hostile_copy_stays(jetdump, samples, tmp_path, near, other_name_first=False)


@pytest.mark.parametrize("near", ["one byte longer", "its own, with a second name",
                                  "its checksum another", "cut short, its own checksum",
                                  "cut short, another checksum", "its own, another user's"])
def test_what_differs_from_the_copy_stays_when_the_next_recovery_opens_the_other_name(
        jetdump, samples, tmp_path, near):
    # As above, with the next recovery through the file's other name: what
    # lies at the copy's name and cannot be the copy a cut left (longer than
    # it, another checksum, a second name, another user's, cut short yet
    # saying a checksum) stays as it is there too. A copy cut short that
    # says no checksum yet, with a byte changed, is not told from the copy:
    # it claims the file and goes as the copy would.
    hostile_copy_stays(jetdump, samples, tmp_path, near, other_name_first=True)


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
@pytest.mark.parametrize("layout", ["not saying whose", "the earlier layout"])
def test_a_journal_not_saying_whose_where_a_stale_mark_leads_is_never_taken_for_the_files(
        samples, tmp_path, how, layout):
    # The file's own mark, left behind by a commit through another name,
    # leads to a name that another database took since; that database's
    # commit was cut, and its journal does not say which file it was
    # written for. It fits the file too (both were copies of one file), but
    # it is the other database's way back: neither an open nor the
    # roll-back on the user's word plays it into the file or removes it.
    path = sample_copy(samples, SAMPLE, tmp_path)
    os.makedirs(tmp_path / "y")
    other = tmp_path / "y" / "link.mdb"
    shutil.copyfile(path, other)
    crash_mid_commit(other)
    journal = str(other) + "-journal"
    EARLIER_JOURNALS[layout](other)(journal)
    kept, st = pathlib.Path(journal).read_bytes(), os.stat(path)
    os.setxattr(path, MARK, journal.encode() + b"\0%d:%d" % (st.st_dev, st.st_ino))
    before = path.read_bytes()
    if how == "open":
        recover_by(how, path)
    else:
        with pytest.raises(access.OperationalError) as e:
            access.roll_back_journal(str(path))
        assert journal in str(e.value) and "nothing was changed" in str(e.value), str(e.value)
        # Named, it is refused too, saying why.
        with pytest.raises(access.OperationalError) as e:
            access.roll_back_journal(str(path), journal=journal)
        assert "does not say which file" in str(e.value), str(e.value)
        assert "the file's mark names it" in str(e.value), str(e.value)
    assert path.read_bytes() == before
    assert pathlib.Path(journal).read_bytes() == kept
    # The other database is still put back by it.
    assert recover_by("open", other) == []
    assert not os.path.exists(journal)


SET_E = r"""
import sys
import access
con = access.connect(Database=sys.argv[1], Autocommit=False)
con.cursor().execute("UPDATE Table1 SET E = 12345")
con.commit()
"""


@pytest.mark.parametrize("whose", ["another database's", "the file's own"])
def test_a_journal_not_saying_whose_that_a_mark_of_a_path_alone_names_is_taken_only_if_it_fits(
        samples, tmp_path, whose):
    # The file's mark holds only a journal's path (as earlier versions wrote
    # it), and the journal there does not say which file it was written
    # for: neither proves it the file's. Named, it is rolled back only where
    # every page it names holds what it kept or what its commit wrote: the
    # journal of another database that took the name is refused, nothing
    # changed; the file's own, of a commit through its other name, puts it
    # back as it was.
    path = sample_copy(samples, SAMPLE, tmp_path)
    os.makedirs(tmp_path / "y")
    other = tmp_path / "y" / "link.mdb"
    before = path.read_bytes()
    if whose == "another database's":
        shutil.copyfile(path, other)
        p = python(SET_E, other)
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
        crash_mid_commit(other)
    else:
        os.link(path, other)
        crash_mid_commit(path, via=other)
    journal = str(other) + "-journal"
    in_earlier_layout(other)(journal)
    os.setxattr(path, MARK, journal.encode())
    now, kept = path.read_bytes(), pathlib.Path(journal).read_bytes()
    if whose == "the file's own":
        access.roll_back_journal(str(path), journal=journal)
        assert path.read_bytes() == before
        return
    with pytest.raises(access.OperationalError) as e:
        access.roll_back_journal(str(path), journal=journal)
    assert journal in str(e.value) and "nothing was changed" in str(e.value), str(e.value)
    assert path.read_bytes() == now
    assert pathlib.Path(journal).read_bytes() == kept


@pytest.mark.parametrize("mark_form", ["set by the file", "set by another file", "a path alone"])
def test_a_marked_journal_not_saying_whose_is_told_as_such_with_advice_that_leads_somewhere(
        samples, tmp_path, mark_form):
    # The file's mark names a journal, of a commit through the file's other
    # name, that does not say which file it was written for. The open and
    # the roll-back on the user's word say so, not that it was written for
    # another file; they advise naming it only where the mark cannot tell
    # (a path alone), and following that advice puts the file back.
    # Where a file set the mark, that commit's journal would say whose it
    # is: naming this one is refused, saying which file set the mark, so it
    # is not advised.
    path = sample_copy(samples, SAMPLE, tmp_path)
    os.makedirs(tmp_path / "y")
    other = tmp_path / "y" / "link.mdb"
    os.link(path, other)
    before = path.read_bytes()
    crash_mid_commit(path, via=other)
    journal = str(other) + "-journal"
    in_earlier_layout(other)(journal)
    st = os.stat(path)
    setter = {"set by the file": b"\0%d:%d" % (st.st_dev, st.st_ino),
              "set by another file": b"\0%d:%d" % (st.st_dev, st.st_ino + 1),
              "a path alone": b""}[mark_form]
    os.setxattr(path, MARK, journal.encode() + setter)
    torn = path.read_bytes()
    warned = recover_by("open", path)
    with pytest.raises(access.OperationalError) as e:
        access.roll_back_journal(str(path))
    refused = str(e.value)
    assert path.read_bytes() == torn
    for said in warned + [refused]:
        assert journal in said and "does not say which file it was written for" in said, said
        assert "written for another file" not in said, said
        assert "os.removexattr" in said, said
    call = "access.roll_back_journal(%r, journal=%r)" % (str(path), journal)
    call = call.replace("'", '"')
    if setter:
        assert not any("roll_back_journal(" in said for said in warned + [refused])
        with pytest.raises(access.OperationalError) as e:
            access.roll_back_journal(str(path), journal=journal)
        assert "the mark was " + mark_form in str(e.value), str(e.value)
        assert path.read_bytes() == torn
        return
    assert all(call in said for said in warned + [refused]), (call, warned, refused)
    access.roll_back_journal(str(path), journal=journal)
    assert path.read_bytes() == before


@pytest.mark.parametrize("kept", ["a backup of the journal", "an empty file"])
@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
def test_a_users_file_at_the_copy_name_stays_through_a_plain_recovery(
        jetdump, samples, tmp_path, kept, how):
    # A file of one name whose commit was cut, with its journal beside it:
    # the recovery never makes a copy there, so a file the user put at the
    # copy's name (a backup of the journal, an empty file) is theirs and
    # stays as it is, while the file is made whole.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    crash_mid_commit(path)
    journal = str(path) + "-journal"
    copy = pathlib.Path(journal + "-copy")
    if kept == "an empty file":
        copy.write_bytes(b"")
    else:
        shutil.copyfile(journal, copy)
    there = copy.read_bytes()
    recover_by(how, path)
    assert copy.read_bytes() == there
    assert path.read_bytes() == before
    assert not os.path.exists(journal)
    check_indexes(jetdump, path)


@pytest.mark.parametrize("setter", ["the file itself", "a file it is a copy of"])
def test_another_databases_journal_where_the_mark_leads_is_told_with_roads_that_work(
        samples, tmp_path, setter):
    # The commit that set the file's mark was cut; its journal is gone from
    # where the mark leads (moved away, or the original of a copy rolled
    # back since). Another database took that name and its own commit was
    # cut: its journal, saying whose it is, lies where the mark leads. It is
    # not the journal of the commit that set the mark, and naming it is
    # refused: no message may advise it. Each says whose journal it is and
    # gives roads that work; nothing is written until one is taken, and the
    # other database's journal stays its way back.
    path = sample_copy(samples, SAMPLE, tmp_path)
    os.makedirs(tmp_path / "y")
    other = tmp_path / "y" / "link.mdb"
    journal = str(other) + "-journal"
    moved = str(tmp_path / "kept-journal")
    before = path.read_bytes()
    if setter == "the file itself":
        os.link(path, other)
        crash_mid_commit(path, via=other)
        os.rename(journal, moved)
        os.unlink(other)
    else:
        st = os.stat(tmp_path)
        os.setxattr(path, MARK, journal.encode() + b"\0%d:%d" % (st.st_dev, st.st_ino))
    shutil.copyfile(samples / SAMPLE, other)
    crash_mid_commit(other)
    theirs, kept = other.read_bytes(), pathlib.Path(journal).read_bytes()
    torn = path.read_bytes()
    warned = recover_by("open", path)
    with pytest.raises(access.OperationalError) as e:
        access.roll_back_journal(str(path))
    said = warned + [str(e.value)]
    dead_end = ('access.roll_back_journal(%r, journal=%r)' % (str(path), journal)).replace("'", '"')
    for text in said:
        assert journal in text and "written for another database file" in text, text
        assert dead_end not in text, text
        assert "os.removexattr" in text, text
        # Each sentence of the advice begins as one, whichever come before.
        assert ". to use" not in text, text
    if setter == "the file itself":
        assert not any("is a copy" in text for text in said), said
    with pytest.raises(access.OperationalError) as e:
        access.roll_back_journal(str(path), journal=journal)
    assert "nothing was changed" in str(e.value), str(e.value)
    assert path.read_bytes() == torn
    assert pathlib.Path(journal).read_bytes() == kept
    if setter == "the file itself":
        # The road the advice gives: the file's own journal, named where it
        # lies, puts the file back.
        access.roll_back_journal(str(path), journal=moved)
        assert path.read_bytes() == before
    else:
        os.removexattr(path, MARK)
    assert recover_by("open", path) == []
    con = access.connect(Database=str(path))
    con.cursor().execute("UPDATE Table1 SET E = 7")
    con.commit()
    con.close()
    assert other.read_bytes() == theirs and pathlib.Path(journal).read_bytes() == kept
    assert recover_by("open", other) == []
    assert not os.path.exists(journal)


@pytest.mark.parametrize("layout", ["not saying whose", "the earlier layout"])
def test_two_roll_backs_killed_leave_no_journal_another_database_at_the_marked_name_takes(
        jetdump, samples, tmp_path, layout):
    # The recovery of two cut commits, the earlier one's journal beside the
    # file not saying whose it is, is killed at each step; then the file's
    # other name, where the mark leads, is taken by another database, which
    # is opened and rolled back on the user's word. The file's journals are
    # never that database's: it is not written, and the file's next
    # recovery makes the file whole.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=EARLIER_JOURNALS[layout](path))
    other = pathlib.Path(later[:-len("-journal")])
    restore = keep_cut_twice(path, first, later)
    kept_later = pathlib.Path(later).read_bytes()
    copies_seen = 0
    for step in range(1, 30):
        restore()
        p = python(RECOVER_ONLY, path, "open", env=shim_env(ACCESS_SHIM_EXIT_AT=str(step)))
        out, err = p.communicate(timeout=60)
        if p.returncode != 77:
            assert p.returncode == 0 and out.strip() == "done", out + err
            break
        # Killed once the earlier journal took the later one's place: it
        # says there that it is the file's.
        if os.path.exists(later) and pathlib.Path(later).read_bytes() != kept_later:
            st, head = os.stat(path), pathlib.Path(later).read_bytes()[:48]
            assert head[:8] == b"AXJOURN3", step
            assert struct.unpack_from("<QQ", head, 32) == (st.st_dev, st.st_ino), step
            copies_seen += 1
        os.unlink(other)
        shutil.copyfile(samples / SAMPLE, other)
        theirs = other.read_bytes()
        recover_by("open", other)
        try:
            access.roll_back_journal(str(other))
        except access.OperationalError:
            pass  # refused: the journal there is not its own
        assert other.read_bytes() == theirs, "killed before step %d" % step
        os.unlink(other)
        os.link(path, other)
        assert_whole_after_a_clean_recovery(jetdump, path, before, first, later, "open",
                                            "killed before step %d" % step)
    assert p.returncode == 0 and copies_seen >= 1


def test_the_roll_back_on_the_users_word_never_says_done_while_the_mark_stays(samples, tmp_path):
    # A commit cut short through a hard link, so the file carries a mark;
    # the mark's reads fail from the k-th on. The roll-back says it is done
    # only with the mark gone; an error after the file was written names
    # the journal rolled back into it.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    link = tmp_path / "link.mdb"
    os.link(path, link)
    journal = str(link) + "-journal"
    crash_mid_commit(path, via=link)
    torn, mark, kept = path.read_bytes(), os.getxattr(path, MARK), pathlib.Path(journal).read_bytes()
    refusal = "%s \"%s\": %s" % ("Cannot read the mark of the database file", path,
                                 os.strerror(errno.EIO))
    outcomes = set()
    for calls in range(8):
        path.write_bytes(torn)
        os.setxattr(path, MARK, mark)
        pathlib.Path(journal).write_bytes(kept)
        p = python(RECOVER_ONLY, path, "roll_back_journal", errno.EIO,
                   env=shim_env(ACCESS_SHIM_MARK_READ_AFTER=str(calls)))
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
        said = out.strip()
        if said == "done":
            assert MARK not in os.listxattr(path) and path.read_bytes() == before, calls
            outcomes.add("done")
            break
        assert said.startswith(refusal), said
        if path.read_bytes() == torn:
            outcomes.add("refused")
        else:
            assert path.read_bytes() == before and journal in said, said
            assert MARK in os.listxattr(path), said
            outcomes.add("rolled back, the mark kept")
        # An open, the mark readable again, removes what was left.
        assert recover_by("open", path) == [], said
        assert path.read_bytes() == before and MARK not in os.listxattr(path), said
    assert outcomes == {"refused", "rolled back, the mark kept", "done"}, outcomes


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
def test_two_roll_backs_whose_move_fails_name_the_journal_rolled_back(
        jetdump, samples, tmp_path, how):
    # The earlier journal cannot be moved where the mark leads (a disk
    # error): the error says the later journal, named, was rolled back into
    # the file, and the next recovery makes it whole.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8)
    restore = keep_cut_twice(path, first, later)
    moves_failed = 0
    for step in range(1, 60):
        restore()
        p = python(RECOVER_ONLY, path, how, env={"ACCESS_JET_FAULT": "EIO:%d" % step})
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
        said = out.strip()
        if said == "done":
            break
        if said.startswith("Cannot move the journal"):
            moves_failed += 1
            assert later in said and "rolled back" in said, said
        assert_whole_after_a_clean_recovery(jetdump, path, before, first, later, how,
                                            "EIO at %d: %s" % (step, said))
    assert moves_failed == 1 and said == "done"


def what_lies_at(name):
    """What lies at name, told by kind and content, not followed where a
    link: a folder by its entries, a link by where it leads and what the
    file there holds, a file by its bytes."""
    mode = os.lstat(name).st_mode
    if stat.S_ISLNK(mode):
        target = os.readlink(name)
        return ("link", target, pathlib.Path(target).read_bytes())
    if stat.S_ISDIR(mode):
        return ("folder", sorted(os.listdir(name)))
    if stat.S_ISFIFO(mode):
        return ("fifo",)
    return ("file", pathlib.Path(name).read_bytes())


def a_journal_of_another_file(samples, tmp_path, name, later):
    other = sample_copy(samples, SAMPLE, tmp_path, "other.mdb")
    crash_mid_commit(other)
    shutil.copyfile(str(other) + "-journal", name)


def a_link(samples, tmp_path, name, later):
    (tmp_path / "target").write_bytes(b"a file a link leads to")
    os.symlink(tmp_path / "target", name)


def a_folder(samples, tmp_path, name, later):
    os.mkdir(name)
    (pathlib.Path(name) / "inside").write_bytes(b"kept")


# What a user may keep at the name the copy of the earlier journal is
# written under before it takes the later one's place.
AT_THE_COPY_NAME = {
    "a journal of this file kept": lambda samples, tmp_path, name, later:
        shutil.copyfile(later, name),
    "a journal of another file kept": a_journal_of_another_file,
    "a folder": a_folder,
    "a FIFO": lambda samples, tmp_path, name, later: os.mkfifo(name),
    "a link": a_link,
    "a plain file": lambda samples, tmp_path, name, later:
        pathlib.Path(name).write_bytes(b"notes"),
}


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
@pytest.mark.parametrize("kept", AT_THE_COPY_NAME)
def test_what_lies_at_the_name_of_the_earlier_journals_copy_is_kept_and_the_file_made_whole(
        jetdump, samples, tmp_path, how, kept):
    # The earlier journal beside the file does not say whose it is, so a
    # copy of it that does is to take the later one's place; at the name
    # the copy is written under lies something this recovery did not make.
    # It is neither removed nor written through, nor does it hold the
    # recovery back: the two journals are rolled back one after the other
    # and the file is whole.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=without_owner)
    name = later + "-copy"
    AT_THE_COPY_NAME[kept](samples, tmp_path, name, later)
    there = what_lies_at(name)
    p = python(RECOVER_ONLY, path, how)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0 and out.strip() == "done", out + err
    assert what_lies_at(name) == there
    assert path.read_bytes() == before
    assert not os.path.exists(first) and not os.path.exists(later)
    assert MARK not in os.listxattr(path)
    check_indexes(jetdump, path)


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
def test_a_file_put_at_the_copys_name_before_its_rename_never_costs_the_earlier_journal(
        samples, tmp_path, how):
    # Another process puts a file of its own at the copy's name after the
    # copy was made and before it is renamed onto the later journal's path:
    # the rename moves that file instead. The earlier journal is then the
    # only one of its commit: it is kept, the recovery says so, and naming
    # it makes the file whole; the other process's file is not lost.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=without_owner)
    flag = tmp_path / "rename"
    theirs = tmp_path / "theirs.txt"
    theirs.write_text("another process's notes\n")
    p = python(RECOVER_ONLY, path, how, env=shim_env(
        ACCESS_SHIM_STALL_RENAME_FROM="-copy", ACCESS_SHIM_STALL_RENAME_FLAG=str(flag)))
    deadline = time.monotonic() + 60
    while not os.path.exists(str(flag) + ".stalled") and p.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert p.poll() is None, p.communicate()
    os.rename(theirs, later + "-copy")
    pathlib.Path(str(flag) + ".go").touch()
    out, err = p.communicate(timeout=60)
    said = out.strip()
    assert said.startswith('Cannot move the journal "%s"' % first), said + err
    assert "another file took the place" in said, said
    assert pathlib.Path(later).read_text() == "another process's notes\n"
    assert os.path.exists(first)
    access.roll_back_journal(str(path), journal=first)
    assert path.read_bytes() == before


# The same, run as the user nobody once the module is loaded.
RECOVER_AS_NOBODY = RECOVER_ONLY.replace("import access\n", """import access
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
""", 1)


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
def test_an_earlier_journal_that_cannot_be_removed_after_its_copy_took_its_place_is_reported(
        jetdump, samples, how):
    # The earlier journal, not saying whose it is, lies beside the file in a
    # folder the user who recovers may not write: its copy takes the later
    # journal's place, but it cannot be removed. The recovery fails saying
    # so, naming it and the cause; once the folder may be written, the next
    # recovery makes the file whole.
    if os.geteuid() != 0:
        pytest.skip("the recovery runs as another user, which needs root")
    with tempfile.TemporaryDirectory() as folder:
        top = pathlib.Path(folder)
        path = sample_copy(samples, SAMPLE, top)
        before = path.read_bytes()
        first, later = cut_twice(path, top, 8, first_as=without_owner)
        for where, folders, files in os.walk(top):
            for name in folders + files:
                os.chown(os.path.join(where, name), 65534, 65534)
        os.chmod(top, 0o555)
        try:
            p = python(RECOVER_AS_NOBODY, path, how)
            out, err = p.communicate(timeout=60)
        finally:
            os.chmod(top, 0o755)
        assert p.returncode == 0, out + err
        said = out.strip()
        assert said.startswith('Cannot remove the journal "%s": %s' % (
            first, os.strerror(errno.EACCES))), said
        assert later in said, said
        assert os.path.exists(first)
        assert recover_by("open", path) == []
        assert path.read_bytes() == before
        assert not os.path.exists(first) and not os.path.exists(later)
        assert MARK not in os.listxattr(path)
        check_indexes(jetdump, path)



@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
@pytest.mark.parametrize("owner", EARLIER_JOURNALS)
def test_a_mark_read_failing_between_two_roll_backs_never_holds_the_file_back(
        jetdump, samples, tmp_path, how, owner):
    # The mark's reads fail from the k-th on (a disk that starts failing)
    # while the two journals are rolled back: the recovery fails, saying
    # so, and the next recovery finds what it left and makes the file whole.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, later = cut_twice(path, tmp_path, 8, first_as=EARLIER_JOURNALS[owner](path))
    restore = keep_cut_twice(path, first, later)
    refusal = "%s \"%s\": %s" % ("Cannot read the mark of the database file", path,
                                 os.strerror(errno.EIO))
    failed_after_a_roll_back = named_both = False
    for calls in range(16):
        restore()
        torn = path.read_bytes()
        p = python(RECOVER_ONLY, path, how, errno.EIO,
                   env=shim_env(ACCESS_SHIM_MARK_READ_AFTER=str(calls)))
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, out + err
        said = out.strip()
        if said == "done":
            assert path.read_bytes() == before and not os.path.exists(first), said
            # Success only once the mark is gone.
            assert MARK not in os.listxattr(path), (calls, said)
            break
        assert said.startswith(refusal), said
        # A file left half rolled back: the error names the journal rolled
        # back into it, the later one, the mark's, which goes first.
        assert path.read_bytes() in (torn, before) or later in said, (calls, said)
        failed_after_a_roll_back = failed_after_a_roll_back or "rolled back" in said
        # An open that fails after rolling both back names both.
        named_both = named_both or (first in said and later in said and
                                    said.endswith("were rolled back into it before"))
        assert_whole_after_a_clean_recovery(jetdump, path, before, first, later, how, said)
    assert failed_after_a_roll_back and (named_both or how == "roll_back_journal")



# What may lie where the mark leads instead of the later commit's journal.
MARKED_JOURNAL_LOST = {
    "removed": os.unlink,
    "emptied": lambda p: os.truncate(p, 0),
    "cut to 16 bytes": lambda p: os.truncate(p, 16),
    "its last byte cut": lambda p: os.truncate(p, os.path.getsize(p) - 1),
    "a FIFO": lambda p: (os.unlink(p), os.mkfifo(p)),
    "a folder": lambda p: (os.unlink(p), os.mkdir(p)),
}


@pytest.mark.parametrize("how", ["open", "roll_back_journal"])
@pytest.mark.parametrize("lost", MARKED_JOURNAL_LOST)
def test_a_journal_beside_the_file_is_kept_while_the_later_one_the_mark_names_is_lost(
        jetdump, samples, tmp_path, lost, how):
    # The later commit changed other pages than the earlier one: the
    # earlier journal fits the file, and played it would leave the later
    # commit's half in it with nothing to undo it. A mark that names a
    # journal that is not there whole is no "no later journal": nothing is
    # played, both journals and the mark are kept.
    path = sample_copy(samples, SAMPLE, tmp_path)
    p = python(TABLE2_ROWS, path)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, out + err
    first, later = cut_twice(path, tmp_path, 8, second=TABLE2_UPDATE, args=())
    MARKED_JOURNAL_LOST[lost](later)
    torn, mark = path.read_bytes(), os.getxattr(path, MARK)
    if how == "open":
        said = recover_by(how, path)
        assert len(said) == 1 and first in said[0] and later in said[0], said
        assert said[0].startswith('Cannot use the journal "%s" of the database file "%s": '
                                  % (first, path)), said
        with pytest.warns(RuntimeWarning):
            con = access.connect(Database=str(path))
        with pytest.raises(access.OperationalError) as e:
            con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('x', True)")
        con.close()
        assert str(e.value) == said[0]
        with pytest.raises(access.OperationalError) as e:
            access.connect(Database=str(path), ReadOnly=True)
        assert str(e.value) == said[0]
    else:
        with pytest.raises(access.OperationalError) as e:
            access.roll_back_journal(str(path))
        assert first in str(e.value) and later in str(e.value), str(e.value)
        assert "nothing was changed" in str(e.value).lower()
    assert path.read_bytes() == torn and os.path.exists(first)
    assert os.getxattr(path, MARK) == mark
    # The index check tells the way out that works: no open undoes this,
    # naming the journals does.
    r = subprocess.run([str(jetdump), "--check-indexes", str(path)], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 1 and r.stdout.startswith("live journal: %s: " % first), r.stdout
    assert "journal=" in r.stdout and "once for writing" not in r.stdout, r.stdout


def test_three_cut_commits_are_kept_until_the_user_names_each_journal(jetdump, samples, tmp_path):
    # Three commits cut short through three names of the file, each journal
    # moved away before the next began, and put back. The mark names only
    # the last; nothing leads from it to the middle one, without which the
    # first fits no file. Neither the open nor the roll-back on the user's
    # word plays any of them then (playing the last would leave a file that
    # is neither whole nor proven); named one by one, latest first, they
    # put the file back.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before = path.read_bytes()
    first, middle = cut_twice(path, tmp_path, 8)
    os.rename(middle, tmp_path / "aside2")
    os.rename(first, tmp_path / "aside1")
    os.makedirs(tmp_path / "z")
    link = tmp_path / "z" / "link.mdb"
    os.link(path, link)
    last = str(link) + "-journal"
    k = python(KILLED, link, 20, env={"ACCESS_JET_FAULT": "exit:8"})
    k.communicate(timeout=60)
    assert k.returncode == 77 and os.path.exists(last)
    os.rename(tmp_path / "aside1", first)
    os.rename(tmp_path / "aside2", middle)
    torn = path.read_bytes()
    said = recover_by("open", path)
    assert len(said) == 1 and first in said[0] and last in said[0], said
    with pytest.raises(access.OperationalError) as e:
        access.roll_back_journal(str(path))
    assert first in str(e.value) and last in str(e.value), str(e.value)
    assert path.read_bytes() == torn
    assert all(os.path.exists(j) for j in (first, middle, last))
    for journal in (last, middle, first):
        access.roll_back_journal(str(path), journal=journal)
    assert path.read_bytes() == before
    assert not any(os.path.exists(j) for j in (first, middle, last))
    check_indexes(jetdump, path)


def test_without_marks_a_journal_put_back_beside_the_former_name_is_found_at_the_next_statement(
        samples, tmp_path):
    # Without extended attributes only the folder, searched at open, leads
    # a renamed file to the journal beside its former name. The journal
    # was away when the reader opened; putting it back changes the folder,
    # not the file, and the reader's next statement must find it.
    env = shim_env(ACCESS_SHIM_REFUSE_XATTR="1")
    first = sample_copy(samples, SAMPLE, tmp_path)
    crash_mid_commit(first, env=env)
    journal = str(first) + "-journal"
    second = tmp_path / "second.mdb"
    os.rename(first, second)
    os.rename(journal, tmp_path / "aside")
    reader = python(READER_ACROSS_A_CRASH, second, env=env, stdin=subprocess.PIPE)
    try:
        said = reader.stdout.readline()
        assert said.strip().isdigit(), said + reader.stderr.read()
        os.rename(tmp_path / "aside", journal)
        reader.stdin.write("next\n")
        reader.stdin.close()
        said = reader.stdout.readline()
        assert said.startswith('The database file "%s" has an unfinished commit (journal "%s")'
                               % (second, journal)), said + reader.stderr.read()
    finally:
        reader.kill()
        reader.wait(timeout=60)


@pytest.mark.parametrize("lead", ["a symbolic link loop", "a name too long", "a missing file",
                                  "a missing file, the mark set by the file itself"])
def test_a_mark_that_leads_to_no_journal_is_no_unfinished_commit(jetdump, samples, tmp_path, lead):
    path = sample_copy(samples, SAMPLE, tmp_path)
    rows = keys_by_module(path)
    loop = tmp_path / "loop"
    os.symlink(loop, loop)
    target = {"a symbolic link loop": loop / "data.mdb-journal",
              "a name too long": tmp_path / ("j" * 300),
              "a missing file": tmp_path / "gone.mdb-journal"}.get(lead, tmp_path / "gone.mdb-journal")
    mark = str(target).encode()
    if lead.endswith("by the file itself"):
        mark += b"\0%d:%d" % (os.stat(path).st_dev, os.stat(path).st_ino)
    os.setxattr(path, MARK, mark)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for settings in ({"ReadOnly": True}, {}):
            con = access.connect(Database=str(path), **settings)
            assert con.cursor().execute("SELECT COUNT(*) FROM Table1").fetchall() == [(len(rows),)]
            con.close()
        con = access.connect(Database=str(path))
        con.cursor().execute("INSERT INTO Table1 (A, E, I) VALUES ('marked', 5, True)")
        con.close()
    rows = sorted(rows + [("marked", 5)])
    assert keys_by_module(path) == rows and keys_by_mdbtools(path) == rows
    check_indexes(jetdump, path)


NOT_ITS_JOURNAL = 'The database file "%s" is not the file the journal "%s" was written for: '


def read_with_warning_only(path, start):
    """Connects to path for writing and read-only: each connection is
    warned with a text that starts with start and never advises opening the
    file for writing, and writes are refused with that text. The text."""
    for settings in ({}, {"ReadOnly": True}):
        with pytest.warns(RuntimeWarning) as warned:
            con = access.connect(Database=str(path), **settings)
        text = str(warned[0].message)
        assert text.startswith(start), text
        assert "open it once for writing" not in text
        with pytest.raises(access.OperationalError) as e:
            con.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('x', True)")
        if not settings:
            assert str(e.value) == text
        con.close()
    return text


@pytest.mark.parametrize("case", ["a copy of it", "a fresh copy of its template",
                                  "a crashed file that swapped names with it"])
def test_a_journal_beside_a_file_written_for_another_file_is_never_taken(jetdump, samples, tmp_path,
                                                                         case):
    # A crashed file renamed away and another file put at its name: the
    # journal beside that name, written for the file renamed away, is its
    # way back; applied to the file at the name it would tear that file and
    # leave the renamed one half-committed without a journal.
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    crash_mid_commit(path)
    renamed = tmp_path / "renamed.mdb"
    if case == "a crashed file that swapped names with it":
        other = sample_copy(samples, SAMPLE, tmp_path, name="other.mdb")
        crash_mid_commit(other)
        os.rename(path, tmp_path / "swap.mdb")
        os.rename(other, path)
        os.rename(tmp_path / "swap.mdb", other)
        renamed = other
    else:
        os.rename(path, renamed)
        if case == "a copy of it":
            shutil.copyfile(renamed, path)
        else:
            sample_copy(samples, SAMPLE, tmp_path, name=path.name)
    journal = pathlib.Path(str(path) + "-journal")
    at_name, kept = path.read_bytes(), journal.read_bytes()
    swapped = renamed.name == "other.mdb"
    if swapped:
        # Its own journal, which its mark leads to, is not hidden by the
        # other's beside it: the first connection that may write rolls it
        # back.
        at_name = before
    read_with_warning_only(path, NOT_ITS_JOURNAL % (path, journal))
    # Nor is it taken on the user's word unless named by its path.
    r = subprocess.run([str(jetdump), "--roll-back-journal", str(path)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert (NOT_ITS_JOURNAL % (path, journal)) in r.stderr, r.stderr
    assert ('access.roll_back_journal("%s", journal="%s")' % (path, journal)) in r.stderr, r.stderr
    assert path.read_bytes() == at_name and journal.read_bytes() == kept
    # The crashed files, opened for writing, are rolled back from their own
    # journals, which their marks lead to.
    crashed = [renamed, path] if swapped else [renamed]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for f in crashed:
            access.connect(Database=str(f)).close()
    assert sorted(tmp_path.glob("*-journal")) == []
    for f in crashed:
        assert f.read_bytes() == before
        expect_whole(jetdump, f, rows)


COPY_OF_ROLLED_BACK = ('The database file "%s" is a copy of a file with an unfinished commit: its '
                       'mark was set by another file')


def test_a_copy_made_during_a_cut_commit_is_told_after_the_original_was_rolled_back(
        jetdump, samples, tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    before, rows = path.read_bytes(), keys_by_module(path)
    crash_mid_commit(path)
    torn = path.read_bytes()
    copy = copy_with_mark(path, tmp_path / "copy.mdb")
    access.connect(Database=str(path)).close()
    assert path.read_bytes() == before and not os.path.exists(str(path) + "-journal")
    # The journal the copy's mark names is gone; the mark says that another
    # file set it, and the copy may hold half of that file's commit.
    text = read_with_warning_only(copy, COPY_OF_ROLLED_BACK % copy)
    assert ('os.removexattr("%s", "%s")' % (copy, MARK)) in text
    r = subprocess.run([str(jetdump), "--roll-back-journal", str(copy)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and (COPY_OF_ROLLED_BACK % copy) in r.stderr, r.stdout + r.stderr
    assert copy.read_bytes() == torn
    # The check of its indexes says so too, rather than vouching for it.
    r = subprocess.run([str(jetdump), "--check-indexes", str(copy)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and r.stdout.startswith("unfinished commit: " + COPY_OF_ROLLED_BACK
                                                     % copy), r.stdout + r.stderr
    # The mark removed, the copy is the user's to use as it is.
    os.removexattr(copy, MARK)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        access.connect(Database=str(copy)).close()
    # A healthy file's commits leave no mark: its copies are written at once.
    con = access.connect(Database=str(path))
    con.cursor().execute("INSERT INTO Table1 (A, E, I) VALUES ('healthy', 9, True)")
    con.commit()
    con.close()
    healthy = copy_with_mark(path, tmp_path / "healthy.mdb")
    with pytest.raises(OSError):
        os.getxattr(healthy, MARK)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        con = access.connect(Database=str(healthy))
        con.cursor().execute("INSERT INTO Table1 (A, E, I) VALUES ('copied', 8, True)")
        con.commit()
        con.close()
    rows = sorted(rows + [("healthy", 9)])
    expect_whole(jetdump, path, rows)
    expect_whole(jetdump, healthy, sorted(rows + [("copied", 8)]))
