"""The connection_pool object: settings by pool id, and connections handed
back and out again."""
import os
import subprocess
import sys
import textwrap

import pytest

import access
from conftest import sample_copy


@pytest.fixture
def pooling():
    p = access.connection_pool
    p.enabled = True
    yield p
    p.enabled = False


@pytest.fixture
def db(samples, tmp_path):
    return str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))


def test_defaults():
    p = access.connection_pool
    assert p.enabled is False and p.id == 0
    assert (p.min_size, p.max_size, p.lifetime, p.validate) == (0, 100, 0, False)
    assert repr(p).startswith("<connection_pool object at 0x")
    assert repr(p).endswith("; enabled=False, size = 0, max_connections = 100, lifetime = 0, "
                            "validate = False>")


def test_settings_by_pool_id():
    p = access.connection_pool
    p[31].max_size = 5
    assert p[31].max_size == 5 and p[31].id == 31
    assert p[32].max_size == 100
    assert p.max_size == 100
    assert repr(p[31]).endswith("; size = 0, max_connections = 5, lifetime = 0>")
    p[31].validate = True
    p[31].lifetime = 1000
    assert p[31].validate is True and p[31].lifetime == 1000


def test_pool_object_outlives_its_lookup():
    pool = access.connection_pool[33]
    pool.min_size = 2
    assert pool.min_size == 2


@pytest.mark.parametrize("attribute,value,error,message", [
    ("min_size", -1, access.OperationalError, "Invalid pool size"),
    ("min_size", 101, access.OperationalError, "Invalid pool size"),  # above max_size
    ("max_size", -1, access.OperationalError, "Invalid value"),
    ("lifetime", -1, access.OperationalError, "Invalid connection lifetime"),
    ("validate", 1, access.ProgrammingError, "invalid param type"),
    ("min_size", True, access.ProgrammingError, "invalid param type"),
    ("max_size", "5", access.ProgrammingError, "invalid param type"),
    ("enabled", 1, access.ProgrammingError, "invalid param type"),
])
def test_setting_errors(attribute, value, error, message):
    target = access.connection_pool if attribute == "enabled" else access.connection_pool[40]
    before = getattr(target, attribute)
    with pytest.raises(error) as e:
        setattr(target, attribute, value)
    assert str(e.value) == message
    assert getattr(target, attribute) == before


def test_max_size_below_min_size_is_refused():
    pool = access.connection_pool[41]
    pool.min_size = 10
    with pytest.raises(access.OperationalError, match="Invalid value"):
        pool.max_size = 9
    assert pool.max_size == 100


def test_connection_goes_back_to_its_pool(pooling, db):
    c = access.connect(Database=db)
    assert c.pooled is False
    core = c.id
    c.close()
    c = access.connect(Database=db)
    assert c.pooled is True and c.id == core
    assert c.cursor().execute("SELECT A FROM Table1 WHERE C = 2").fetchall() == [("abcdefg",)]
    c.close()


def test_disable_pooling_and_other_pools(pooling, db):
    c = access.connect(Database=db)
    c.close()
    # Others may read the file beside the idle pooled connection.
    for kwargs in ({"DisablePooling": True}, {"PoolId": 42}):
        other = access.connect(Database=db, ReadOnly=True, **kwargs)
        assert other.pooled is False
        other.close()
    c = access.connect(Database=db, ReadOnly=True, PoolId=42)
    assert c.pooled is True and c.pool_id == 42
    c.close()


def test_pooled_connection_comes_back_without_its_transaction(pooling, db):
    c = access.connect(Database=db, Autocommit=False)
    c.cursor().execute("DELETE FROM Table1")
    c.close()
    c = access.connect(Database=db, Autocommit=False)
    assert c.pooled is True
    assert len(c.cursor().execute("SELECT A FROM Table1").fetchall()) == 2
    c.close()


def test_failed_connection_is_not_pooled(pooling, db, tmp_path):
    missing = str(tmp_path / "missing.mdb")
    with pytest.raises(access.OperationalError):
        access.connect(Database=missing, PoolId=45)
    with pytest.raises(access.OperationalError):
        access.connect(Database=missing, PoolId=45)
    c = access.connect(Database=db, PoolId=45)
    assert c.pooled is False
    c.close()


@pytest.mark.parametrize("b_waits_in_pool", [True, False])
def test_initialising_an_open_pooled_connection_again_is_refused(pooling, samples, tmp_path,
                                                                 b_waits_in_pool):
    a = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path, "a.mdb"))
    b = str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path, "b.mdb"))
    if b_waits_in_pool:
        access.connect(f"Database={b};ReadOnly=True", PoolId=47).close()
    c = access.connect(f"Database={a}", PoolId=47)
    core = c.id
    cur = c.cursor()
    cur.execute("SELECT A FROM Table1 ORDER BY A")
    with pytest.raises(access.ProgrammingError, match="^connection is already open$"):
        c.__init__(f"Database={b};ReadOnly=True;PoolId=47")
    # The cursor reads on over the same core connection, which still writes.
    assert c.id == core and c.pooled is False
    assert cur.fetchall() == [("a",), ("abcdefg",)]
    cur.execute("UPDATE Table1 SET A = 'written' WHERE C = 2")
    c.commit()
    c.close()
    # Back in the pool of its own text, still writable; B's pool untouched.
    c = access.connect(f"Database={a}", PoolId=47)
    assert c.pooled is True and c.id == core
    c.cursor().execute("UPDATE Table1 SET A = 'again' WHERE C = 2")
    c.commit()
    c.close()
    c = access.connect(f"Database={b};ReadOnly=True", PoolId=47)
    assert c.pooled is b_waits_in_pool
    assert c.cursor().execute("SELECT A FROM Table1 WHERE C = 2").fetchall() == [("abcdefg",)]
    c.close()


def test_a_failed_pooled_initialisation_may_be_repeated(pooling, db, tmp_path):
    connection = type(access.connect(Database=db, DisablePooling=True))
    c = connection.__new__(connection)
    with pytest.raises(access.OperationalError, match="does not exist"):
        c.__init__(Database=str(tmp_path / "none.mdb"), PoolId=48)
    c.__init__(Database=db, PoolId=48)
    assert c.pooled is False
    assert len(c.cursor().execute("SELECT A FROM Table1").fetchall()) == 2
    core = c.id
    c.close()
    c = access.connect(Database=db, PoolId=48)
    assert c.pooled is True and c.id == core
    c.close()


@pytest.mark.parametrize("other_writes", [True, False])
def test_idle_pooled_writer_lets_another_connection_write(pooling, db, other_writes):
    c = access.connect(Database=db, PoolId=46)
    c.cursor().execute("UPDATE Table1 SET A = 'pooled' WHERE C = 2")
    c.commit()
    c.close()
    # The idle connection no longer holds the file for writing.
    other = access.connect(Database=db, DisablePooling=True)
    if other_writes:
        other.cursor().execute("UPDATE Table1 SET A = 'other' WHERE C = 2")
        other.commit()
    other.close()
    # Taken again, it sees the file as it is now: a connection that would
    # know only the old file is not handed out.
    c = access.connect(Database=db, PoolId=46)
    assert c.pooled is (not other_writes)
    expected = "other" if other_writes else "pooled"
    assert c.cursor().execute("SELECT A FROM Table1 WHERE C = 2").fetchall() == [(expected,)]
    c.cursor().execute("UPDATE Table1 SET A = 'again' WHERE C = 2")
    c.commit()
    c.close()
    check = access.connect(Database=db, DisablePooling=True, ReadOnly=True)
    assert check.cursor().execute("SELECT A FROM Table1 WHERE C = 2").fetchall() == [("again",)]
    check.close()


def test_pooled_connection_waits_for_another_writer_to_finish(pooling, db):
    c = access.connect(Database=db, PoolId=47, LockTimeout=200)
    c.close()
    other = access.connect(Database=db, DisablePooling=True, Autocommit=False)
    other.cursor().execute("UPDATE Table1 SET A = 'other' WHERE C = 2")
    # The pool hands its connection out; its write waits for the other
    # writer's transaction.
    c = access.connect(Database=db, PoolId=47, LockTimeout=200)
    assert c.pooled is True
    with pytest.raises(access.OperationalError, match="busy"):
        c.cursor().execute("UPDATE Table1 SET A = 'after' WHERE C = 2")
    other.commit()
    other.close()
    c.cursor().execute("UPDATE Table1 SET A = 'after' WHERE C = 2")
    c.commit()
    c.close()
    check = access.connect(Database=db, DisablePooling=True, ReadOnly=True)
    assert check.cursor().execute("SELECT A FROM Table1 WHERE C = 2").fetchall() == [("after",)]
    check.close()

# Leaves one idle connection in the pool, having written through it, and
# ends the interpreter. A thread still running at exit can hold the last
# reference to the module, and the interpreter then never frees it.
EXIT_CHILD = textwrap.dedent("""
    import sys, threading, access
    db, hold, code = sys.argv[1], sys.argv[2] == "hold", int(sys.argv[3])
    access.connection_pool.enabled = True
    c = access.connect(Database=db)
    c.cursor().execute("UPDATE Table1 SET A = 'at exit' WHERE C = 2")
    c.commit()
    c.close()
    if hold:
        def idle(module, started):
            started.set()
            threading.Event().wait()
        started = threading.Event()
        threading.Thread(target=idle, args=(access, started), daemon=True).start()
        started.wait()
    if code:
        sys.exit(code)
""")


@pytest.mark.parametrize("hold, code", [
    ("free", 0),   # the interpreter frees the module
    ("hold", 0),   # a thread keeps the module alive
    ("hold", 3),   # the same, ended by sys.exit
])
def test_pooled_connection_is_closed_cleanly_at_exit(db, hold, code):
    # Freed memory is overwritten, so that a connection closed after the
    # lists it uses are gone crashes instead of passing by luck.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_PERTURB_="165")
    r = subprocess.run([sys.executable, "-c", EXIT_CHILD, db, hold, str(code)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (code, "")
    check = access.connect(Database=db, DisablePooling=True, ReadOnly=True)
    assert check.cursor().execute("SELECT A FROM Table1 WHERE C = 2").fetchall() == [("at exit",)]
    check.close()


FORK_CHILD = textwrap.dedent("""
    import os, sys
    import access
    path = sys.argv[1]
    access.connection_pool.enabled = True
    c = access.connect(Database=path)
    c.cursor().execute("INSERT INTO Table1 (A, I) VALUES ('parent', True)")
    c.close()
    pid = os.fork()
    if pid == 0:
        # The pool's idle connection is the parent's: a connection opened
        # here gets one of its own, which then goes back to the pool.
        for attempt in range(2):
            own = access.connect(Database=path)
            cur = own.cursor()
            cur.execute("INSERT INTO Table1 (A, I) VALUES ('child %d', True)" % attempt)
            print("child", attempt,
                  cur.execute("SELECT COUNT(*) FROM Table1 WHERE A LIKE 'child%'").fetchone()[0],
                  flush=True)
            own.close()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("child exit", os.waitstatus_to_exitcode(status), flush=True)
    c = access.connect(Database=path)
    print("parent", c.cursor().execute("SELECT COUNT(*) FROM Table1 WHERE A LIKE 'child%'").fetchone()[0])
    c.close()
""")


def test_a_child_made_by_fork_gets_no_pooled_connection_of_the_parent(db):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", FORK_CHILD, db], env=env, capture_output=True,
                       text=True, timeout=120)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.splitlines() == ["child 0 1", "child 1 2", "child exit 0", "parent 2"]
