"""A process forks while another of its threads is inside the module and
holds one of the process-wide locks there (of the page codec, of the
engine's count of locks on a file or on its shared index, of its random
numbers, of the table of record locks): the child, where that thread does
not exist, takes the same lock on its own first calls and must not wait for
ever; nor may the fork itself wait for ever for a thread that waits for a
lock the fork holds. The other thread is kept inside the call that holds the
lock by the file-system shim (a slow disk), until the main thread is about
to fork."""

import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import sample_copy, shim_env

# A thread opens its own connection and does WORK; the shim stalls it inside
# one system call made under the lock. The main thread then forks; the child
# connects, reads a table, writes an attached file and reads the one the
# thread uses (unless the thread re-keyed it). A child still running after
# 20 s has hung on the lock and is killed.
HOLDER = r"""
import ctypes, faulthandler, os, sys, threading, time
import access
access_path, lite, own, stalled_file, work = sys.argv[1:6]

def hold():
    c = access.connect(Database=access_path)
    k = c.cursor()
    if work != "connect" and work != "random":
        k.execute("ATTACH ? AS s", (lite,))
        k.execute("SELECT COUNT(*) FROM s.t").fetchall()
    if work == "random":
        # The generator seeds itself (once in the process: the first read of
        # the random device) before the stalled seeding.
        k.execute("SELECT random()").fetchall()
    if work in ("random", "sort"):
        # The engine's next random number seeds its generator anew, as after
        # a process's first open of a file.
        ctypes.CDLL("libsqlite3.so.0").sqlite3_randomness(0, None)
    if work == "random":
        k.execute("SELECT random()").fetchall()
    if work == "sort":
        k.execute("PRAGMA cache_size = 10")
        k.execute("SELECT b FROM s.big ORDER BY b").fetchall()
    if work == "rekey":
        k.execute("PRAGMA s.encryption = AES256")
        k.execute("PRAGMA s.rekey = 'k'")
    if stalled_file.endswith("-shm"):
        # The process's last close of a file in WAL mode ends its log: not
        # while the child reads the file (its own connection would be refused
        # the index it inherited, whose file is then deleted).
        child_done.wait()
    c.close()

child_done = threading.Event()

t = threading.Thread(target=hold)
t.start()
end = time.monotonic() + 60
while not os.path.exists(stalled_file + ".stalled"):
    if time.monotonic() > end:
        print("never stalled", flush=True)
        os._exit(1)
    time.sleep(0.001)
# The stalled call goes on a while after this: the fork comes first, unless
# the module waits for the lock.
open(stalled_file + ".go", "w").close()
# A fork that waits for ever ends the process.
faulthandler.dump_traceback_later(20, exit=True)
pid = os.fork()
if pid == 0:
    try:
        c = access.connect(Database=access_path)
        k = c.cursor()
        k.execute("SELECT COUNT(*) FROM Table1").fetchall()
        k.execute("ATTACH ? AS o", (own,))
        k.execute("INSERT INTO o.t VALUES (1)")
        if work != "rekey":
            k.execute("ATTACH ? AS s", (lite,))
            k.execute("SELECT COUNT(*) FROM s.t").fetchall()
        c.close()
        print("child ended", flush=True)
    except BaseException as e:
        print("child", type(e).__name__, e, flush=True)
    os._exit(0)
faulthandler.cancel_dump_traceback_later()
end = time.monotonic() + 20
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child exit", os.waitstatus_to_exitcode(status), flush=True)
        break
    if time.monotonic() > end:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
        break
    time.sleep(0.01)
child_done.set()
t.join()
"""


# (the lock, the call stalled under it, the file of that call, what the
# thread does, the journal of the attached file). "index": the first lock of
# a slot of the shared index (below its byte 128), taken under the engine's
# mutex of that index; "random numbers": the process's first random number,
# whose seed the engine reads from the system's random device under that
# lock; "temporary folder": the engine's first temporary file of the
# process (a sort too big for memory), named under its lock of the file
# system, then with a random number whose seeding takes its main lock;
# "record locks": the first close of the Access file, that of its stream,
# which the table of record locks makes.
@pytest.mark.parametrize("call, stalled, work, shape", [
    pytest.param("lock", "s.db", "read", "plain", id="file lock count"),
    pytest.param("lock", "s.db-shm", "read", "wal", id="shared index"),
    pytest.param("write", "s.db", "rekey", "plain", id="page codec"),
    pytest.param("close", "random-device", "random", "plain", id="random numbers"),
    pytest.param("stat", "tmpdir", "sort", "plain", id="temporary folder"),
    pytest.param("close", "testV2000.mdb", "connect", "plain", id="record locks"),
])
def test_a_child_never_waits_for_a_lock_of_a_thread_it_does_not_have(samples, tmp_path, call,
                                                                     stalled, work, shape):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    lite, own = tmp_path / "s.db", tmp_path / "own.db"
    s = sqlite3.connect(lite)
    if shape == "wal":
        s.execute("PRAGMA journal_mode = WAL")
    s.execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)")
    s.executemany("INSERT INTO t(b) VALUES (?)", [("x" * 200,)] * 200)
    if work == "sort":
        # More than the sorter keeps in memory: it spills to a temporary file.
        s.execute("CREATE TABLE big(b)")
        s.executemany("INSERT INTO big VALUES (?)",
                      [("%0200d" % (i * 7919 % 10007),) for i in range(10000)])
    s.commit()
    s.close()
    o = sqlite3.connect(own)
    o.execute("CREATE TABLE t(a)")
    o.commit()
    o.close()
    target = tmp_path / stalled
    settings = dict(ACCESS_SHIM_STALL_FILE=str(target), ACCESS_SHIM_STALL_CALL=call)
    if stalled == "random-device":
        # The first seeding passes by.
        target.symlink_to("/dev/urandom")
        settings["ACCESS_SHIM_STALL_AT"] = "2"
    elif stalled == "tmpdir":
        target.mkdir()
        settings["SQLITE_TMPDIR"] = str(target)
    else:
        target.touch()
    if stalled.endswith("-shm"):
        settings["ACCESS_SHIM_STALL_BELOW"] = "128"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               **shim_env(**settings))
    p = subprocess.run([sys.executable, "-c", HOLDER, str(path), str(lite), str(own), str(target),
                        work], capture_output=True, text=True, env=env, timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.splitlines() == ["child ended", "child exit 0"], p.stdout + p.stderr
    r = sqlite3.connect(own)
    assert r.execute("SELECT COUNT(*) FROM t").fetchone()[0] == 1
    r.close()
