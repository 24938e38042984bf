"""SQLite files attached with a key: a writer killed in the middle of a
transaction leaves a crash record (rollback journal or write-ahead log) that
no open destroys, whether with another key, without a key or by Python's
sqlite3, so that the right key finds exactly the committed rows; a key named
in an ATTACH reaches the attached database or the statement fails; a re-key
says what it did; and a key whose bytes are not UTF-8 still opens the files
made with it, but makes no new encrypted file and is no new key."""
import os
import shutil
import signal
import sqlite3
import subprocess
import sys

import pytest

import access


@pytest.fixture
def cur(db):
    c = access.connect(Database=db)
    yield c.cursor()
    c.close()


def attached_names(cur):
    cur.execute("SELECT name FROM pragma_database_list")
    return [r[0] for r in cur.fetchall()]


def row(i):
    return (i, "row %d " % i + "x" * 200)


def plain_file(path, rows):
    """A file of Python's sqlite3 holding rows in table t."""
    peer = sqlite3.connect(path)
    peer.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    peer.executemany("INSERT INTO t VALUES (?, ?)", rows)
    peer.commit()
    peer.close()


def encrypted_copy(cur, path, key, rows):
    """A file of Python's sqlite3 holding rows in table t, encrypted with key
    (AES256) through the connection."""
    plain_file(path, rows)
    cur.execute(f"ATTACH '{path}' AS plain")
    cur.execute("PRAGMA plain.encryption = AES256")
    cur.execute(f"PRAGMA plain.rekey = '{key}'")
    assert cur.fetchall() == [("ok",)]
    cur.execute("DETACH plain")


def unreadable_by_sqlite3(path):
    with pytest.raises(sqlite3.DatabaseError):
        peer = sqlite3.connect(path)
        try:
            peer.execute("SELECT count(*) FROM t").fetchall()
        finally:
            peer.close()


# --- crash records ------------------------------------------------------------

# Commits 100 rows (in WAL mode they stay in the log), then changes many
# pages in a transaction whose pages spill to the file or the log, and is
# killed before it commits.
WRITER = r"""
import os, signal, sys
import access
db, aux = sys.argv[1:3]
c = access.connect(Database=db)
cur = c.cursor()
cur.execute(f"ATTACH '{aux}' AS aux KEY 'secret'")
cur.execute("PRAGMA aux.cache_size = 5")
cur.execute("PRAGMA aux.cache_spill = 5")
cur.execute("PRAGMA wal_autocheckpoint = 0")
cur.execute("BEGIN")
for i in range(300, 400):
    cur.execute("INSERT INTO aux.t VALUES (:i, :s)", {"i": i, "s": "row %d " % i + "x" * 200})
c.commit()
cur.execute("BEGIN")
for i in range(1000, 1600):
    cur.execute("INSERT INTO aux.t VALUES (:i, :s)", {"i": i, "s": "new " + "y" * 300})
cur.execute("UPDATE aux.t SET s = 'changed' WHERE id < 100")
os.kill(os.getpid(), signal.SIGKILL)
"""


def run_killed_writer(script, *args):
    """Runs the writer script in a process of its own, which must die by
    SIGKILL in the middle of its transaction."""
    writer = subprocess.run([sys.executable, "-c", script, *map(str, args)], timeout=120,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                            capture_output=True, text=True)
    assert writer.returncode == -signal.SIGKILL, writer.stderr


@pytest.mark.parametrize("mode,record", [("DELETE", "-journal"), ("PERSIST", "-journal"),
                                         ("WAL", "-wal")])
def test_a_crash_record_survives_every_open(db, tmp_path, mode, record):
    aux = tmp_path / "aux.db"
    c = access.connect(Database=db)
    cur = c.cursor()
    encrypted_copy(cur, aux, "secret", [row(i) for i in range(300)])
    cur.execute(f"ATTACH '{aux}' AS aux KEY 'secret'")
    cur.execute(f"PRAGMA aux.journal_mode = {mode}")
    assert cur.fetchall() == [(mode.lower(),)]
    c.close()

    run_killed_writer(WRITER, db, aux)
    assert os.path.getsize(str(aux) + record) > 0

    # None of these can read the file; none may drop or misapply the record.
    c = access.connect(Database=db)
    cur = c.cursor()
    for key in ["KEY 'wrong'", ""]:
        with pytest.raises(access.Error):
            cur.execute(f"ATTACH '{aux}' AS aux {key}")
            cur.execute("SELECT count(*) FROM aux.t")
        if "aux" in attached_names(cur):
            cur.execute("DETACH aux")
    unreadable_by_sqlite3(aux)

    cur.execute(f"ATTACH '{aux}' AS aux KEY 'secret'")
    cur.execute("SELECT id, s FROM aux.t ORDER BY id")
    assert cur.fetchall() == [row(i) for i in range(400)]
    cur.execute("PRAGMA aux.integrity_check")
    assert cur.fetchall() == [("ok",)]
    c.close()


# --- re-keying ----------------------------------------------------------------

def test_rekey_round_trips(cur, tmp_path):
    aux = tmp_path / "aux.db"
    rows = [row(i) for i in range(50)]
    encrypted_copy(cur, aux, "one", rows)
    unreadable_by_sqlite3(aux)
    for old, new in [("one", "two"), ("two", "")]:
        cur.execute(f"ATTACH '{aux}' AS aux KEY '{old}'")
        cur.execute(f"PRAGMA aux.rekey = '{new}'")
        assert cur.fetchall() == [("ok",)]
        cur.execute("SELECT id, s FROM aux.t ORDER BY id")
        assert cur.fetchall() == rows
        cur.execute("DETACH aux")
        with pytest.raises(access.Error):
            cur.execute(f"ATTACH '{aux}' AS aux KEY '{old}'")
    # Decrypted: Python's sqlite3 reads it, and a second re-key to none
    # reports success too.
    peer = sqlite3.connect(aux)
    assert peer.execute("SELECT id, s FROM t ORDER BY id").fetchall() == rows
    peer.close()
    cur.execute(f"ATTACH '{aux}' AS aux")
    cur.execute("PRAGMA aux.rekey = ''")
    assert cur.fetchall() == [("ok",)]


# --- keys are never dropped ---------------------------------------------------

@pytest.mark.parametrize("name,params,message", [
    ("file:{}?vfs=unix", "KEY 'k'", "vfs parameter"),
    ("file:{}?vfs=unix-none", "", "vfs parameter"),
    ("file:{}?mode=rw&vfs=unix-dotfile", "KEY 'k'", "vfs parameter"),
    ("file:{}?v%66s=unix", "KEY 'k'", "vfs parameter"),
    ("file:{}?nolock=1", "", "nolock parameter"),
    ("file:{}?nolock=yes", "KEY 'k'", "nolock parameter"),
    (":f", "KEY 'k'", "vfs parameter"),
    ("file:{}?key=abc", "KEY NULL", "needs an encrypted main database"),
    (":memory:", "KEY 'k'", "cannot be applied"),
    ("", "KEY 'k'", "cannot be applied"),
    ("file:mem?mode=memory", "KEY 'k'", "cannot be applied"),
])
def test_a_named_key_reaches_the_database_or_the_statement_fails(cur, tmp_path, name, params,
                                                                  message):
    aux = tmp_path / "aux.db"
    peer = sqlite3.connect(aux)
    peer.execute("CREATE TABLE z (a)")
    peer.close()
    before = aux.read_bytes()
    if name == ":f":
        sql, args = f"ATTACH :f AS aux {params}", [{"f": f"file:{aux}?vfs=unix"}]
    else:
        sql, args = f"ATTACH '{name.format(aux)}' AS aux {params}", []
    with pytest.raises(access.Error, match=message):
        cur.execute(sql, *args)
    assert "aux" not in attached_names(cur)
    assert aux.read_bytes() == before
    # Parameters that keep the codec and the locks still attach.
    cur.execute(f"ATTACH 'file:{aux}?nolock=0&mode=rw' AS aux")
    cur.execute("SELECT count(*) FROM aux.z")
    assert cur.fetchall() == [(0,)]


# --- keys that are not UTF-8 ---------------------------------------------------

def test_a_key_that_is_not_utf8_opens_but_makes_nothing_new(cur, tmp_path):
    new = tmp_path / "new.db"
    new.write_bytes(b"")
    with pytest.raises(access.Error, match="not valid UTF-8"):
        cur.execute(f"ATTACH '{new}' AS aux KEY x'ff'")
    assert new.read_bytes() == b"" and "aux" not in attached_names(cur)
    # A file made with such a key opens with it as its key is derived: each
    # byte that is no UTF-8 stands for "?".
    made = tmp_path / "made.db"
    encrypted_copy(cur, made, "a?", [row(1)])
    for key in ["x'61ff'", "x'61fe'", "'a?'"]:
        cur.execute(f"ATTACH '{made}' AS aux KEY {key}")
        cur.execute("SELECT id, s FROM aux.t")
        assert cur.fetchall() == [row(1)]
        cur.execute("DETACH aux")
    # It is no new key for a re-key; a UTF-8 one is.
    cur.execute(f"ATTACH '{made}' AS aux KEY x'61ff'")
    with pytest.raises(access.Error, match="not valid UTF-8"):
        cur.execute("PRAGMA aux.hexrekey = 'ff'")
    cur.execute("PRAGMA aux.rekey = 'é'")
    cur.execute("DETACH aux")
    cur.execute(f"ATTACH '{made}' AS aux KEY 'é'")
    cur.execute("SELECT count(*) FROM aux.t")
    assert cur.fetchall() == [(1,)]


# --- key pragmas on an open encrypted file ------------------------------------

# How the file is named in the ATTACH: (statement, parameters).
ATTACH_FORMS = {
    "name": lambda p: (f"ATTACH '{p}' AS a", []),
    "uri": lambda p: (f"ATTACH 'file:{p}?mode=rw' AS a", []),
    "parameter": lambda p: ("ATTACH :f AS a", [{"f": str(p)}]),
}

ROWS = [row(i) for i in range(120)]
ADDED = (5000, "added")


def contents(cur, form, path, key):
    """Every row of a.t when the file opens whole with key (None: read by
    Python's sqlite3), else None."""
    if key is None:
        try:
            peer = sqlite3.connect(path)
            try:
                if peer.execute("PRAGMA integrity_check").fetchall() != [("ok",)]:
                    return None
                return peer.execute("SELECT id, s FROM t ORDER BY id").fetchall()
            finally:
                peer.close()
        except sqlite3.DatabaseError:
            return None
    sql, args = ATTACH_FORMS[form](path)
    try:
        cur.execute(f"{sql} KEY '{key}'", *args)
        cur.execute("PRAGMA a.integrity_check")
        if cur.fetchall() != [("ok",)]:
            return None
        cur.execute("SELECT id, s FROM a.t ORDER BY id")
        return cur.fetchall()
    except access.Error:
        return None
    finally:
        if "a" in attached_names(cur):
            cur.execute("DETACH a")


@pytest.fixture(scope="module")
def template(tmp_path_factory, samples):
    """A file of ROWS encrypted with the key 'k1' (the algorithm an ATTACH
    with a KEY gives: AES256), by the steps the README gives."""
    folder = tmp_path_factory.mktemp("template")
    db = shutil.copyfile(samples / "V2000" / "testV2000.mdb", folder / "host.mdb")
    path = folder / "enc.db"
    plain_file(path, ROWS)
    c = access.connect(Database=str(db))
    cur = c.cursor()
    cur.execute(f"ATTACH '{path}' AS a")
    cur.execute("PRAGMA a.encryption = AES256")
    cur.execute("PRAGMA a.rekey = 'k1'")
    c.close()
    return path.read_bytes()


# The pragma a careless user sends to the open file (k1 is its key).
KEY_PRAGMAS = {
    "key": "PRAGMA a.key = 'wrong'",
    "hexkey": "PRAGMA a.hexkey = '77726f6e67'",
    "textkey": "PRAGMA a.textkey = 'wrong'",
    "encryption": "PRAGMA a.encryption = AES256",
    "other encryption": "PRAGMA a.encryption = Blowfish",
    "rekey": "PRAGMA a.rekey = 'k2'",
    "rekey none": "PRAGMA a.rekey = ''",
}
# What follows it.
FOLLOW_UPS = {
    "nothing": [],
    "rekey": ["PRAGMA a.rekey = 'k2'"],
    "rekey none": ["PRAGMA a.rekey = ''"],
    "write": [f"INSERT INTO a.t VALUES {ADDED}"],
}
# The state the file is in when the pragma comes: (autocommit, statements
# before, statements after; COMMIT stands for the connection's commit()).
STATES = {
    "fresh attach": (True, [], []),
    "changed pages": (False, [f"INSERT INTO a.t VALUES {ADDED}"], ["COMMIT"]),
    "open savepoint": (True, ["SAVEPOINT s", "SELECT count(*) FROM a.t"], ["RELEASE s"]),
    "after a failed statement": (True, ["INSERT INTO a.t VALUES (1, 'twice')"], []),
}


def run_sequence(c, statements):
    """Runs the statements; returns what the file must hold afterwards going
    by what each statement reported (its key, None for plain; its rows), and
    the pragmas that took a key which does not open the file."""
    cur = c.cursor()
    key, inserted, ended, taken = "k1", False, True, []
    for sql in statements:
        try:
            if sql == "COMMIT":
                c.commit()
            else:
                cur.execute(sql)
        except access.Error:
            if sql in ("COMMIT", "RELEASE s"):
                ended = False
            continue
        if sql.startswith("PRAGMA a.rekey"):
            key = sql.split("'")[1] or None
        elif sql.startswith("INSERT") and "twice" not in sql:
            inserted = True
        elif "'wrong'" in sql or "77726f6e67" in sql:
            taken.append(sql)
    return key, ROWS + [ADDED] if inserted and ended else ROWS, taken


@pytest.mark.parametrize("form", ATTACH_FORMS)
def test_no_key_pragma_loses_an_encrypted_file(db, tmp_path, template, form):
    checker = access.connect(Database=db)
    check = checker.cursor()
    faults = []
    path = tmp_path / "enc.db"
    for pragma_name, pragma in KEY_PRAGMAS.items():
        for follow_name, follow in FOLLOW_UPS.items():
            for state_name, (autocommit, before, after) in STATES.items():
                case = f"{state_name} / {pragma_name} / then {follow_name}"
                path.write_bytes(template)
                c = access.connect(Database=db)
                c.autocommit = True
                sql, args = ATTACH_FORMS[form](path)
                c.cursor().execute(f"{sql} KEY 'k1'", *args)
                c.autocommit = autocommit
                key, rows, taken = run_sequence(c, before + [pragma] + follow + after)
                c.close()
                if taken:
                    faults.append(f"{case}: a key that does not open the file was taken")
                for candidate in ["k1", "k2", "wrong", None]:
                    got = contents(check, form, path, candidate)
                    if candidate == key and got != rows:
                        faults.append(f"{case}: key {candidate!r} reads "
                                      f"{'nothing' if got is None else len(got)} rows, "
                                      f"{len(rows)} committed")
                    elif candidate != key and got is not None:
                        faults.append(f"{case}: key {candidate!r} opens it too, {key!r} expected")
    checker.close()
    assert faults == []


def test_a_key_pragma_takes_only_a_key_that_opens_the_file(db, tmp_path, template):
    c = access.connect(Database=db)
    cur = c.cursor()
    # An open encrypted file takes only a key that opens it, and keeps its
    # algorithm.
    path = tmp_path / "enc.db"
    path.write_bytes(template)
    cur.execute(f"ATTACH '{path}' AS a KEY 'k1'")
    for sql, message in [("PRAGMA a.key = 'wrong'", "does not open"),
                         ("PRAGMA a.hexkey = '6b32'", "does not open"),
                         ("PRAGMA a.encryption = Blowfish", "another algorithm")]:
        with pytest.raises(access.Error, match=message):
            cur.execute(sql)
    cur.execute("PRAGMA a.hexkey = '6b31'")
    assert cur.fetchall() == [("ok",)]
    cur.execute("SELECT id, s FROM a.t ORDER BY id")
    assert cur.fetchall() == ROWS
    cur.execute("DETACH a")

    # A plain file takes no key: none without an algorithm, and none that
    # would read its plain pages as encrypted ones.
    path = tmp_path / "plain.db"
    plain_file(path, ROWS)
    cur.execute(f"ATTACH '{path}' AS a")
    # The key pragma tries every algorithm, as ATTACH ... KEY does: naming
    # one first would not help.
    for sql in ["PRAGMA a.key = 'k1'", "PRAGMA a.textkey = 'k1'", "PRAGMA a.hexkey = '6b31'"]:
        with pytest.raises(access.Error, match="does not open the database: .* under any "
                                               "encryption algorithm"):
            cur.execute(sql)
    cur.execute("PRAGMA a.encryption = AES256")
    with pytest.raises(access.Error, match="does not open"):
        cur.execute("PRAGMA a.key = 'k1'")
    cur.execute("INSERT INTO a.t VALUES (5000, 'added')")
    c.commit()
    c.close()
    peer = sqlite3.connect(path)
    assert peer.execute("SELECT id, s FROM t ORDER BY id").fetchall() == ROWS + [ADDED]
    peer.close()


def attach_copy(db, tmp_path, template, autocommit=True):
    """A copy of the template file attached as a with its key k1: the
    file's path, the connection and a cursor."""
    path = tmp_path / "enc.db"
    path.write_bytes(template)
    c = access.connect(Database=db, Autocommit=autocommit)
    cur = c.cursor()
    cur.execute(f"ATTACH '{path}' AS a KEY 'k1'")
    return path, c, cur


def opened_with(db, path, wanted):
    """Whether the file at path reads as wanted gives for each key: its
    rows, or None when the key does not open it whole."""
    check = access.connect(Database=db)
    try:
        return {key: contents(check.cursor(), "name", path, key) for key in wanted} == wanted
    finally:
        check.close()


# --- a key changes only when its statement runs --------------------------------

def attempt(c, sql):
    """Runs sql on a cursor of c; the error text, or None."""
    try:
        c.cursor().execute(sql)
    except access.Error as e:
        return str(e)
    return None


def end_transaction_by_error(c):
    """With autocommit off, a write that fails inside the engine ends the
    transaction: the next statement is refused until a rollback."""
    cur = c.cursor()
    cur.execute(f"INSERT INTO a.t VALUES {ADDED}")
    with pytest.raises(access.Error):
        cur.execute("INSERT OR ROLLBACK INTO a.t VALUES (1, 'twice')")
    with pytest.raises(access.Error, match="ended by an error"):
        cur.execute("PRAGMA a.rekey = 'k3'")


# Statements the engine prepares but the module then refuses or never runs.
PREPARED_ONLY = {
    "explain": lambda c: c.cursor().execute("EXPLAIN PRAGMA a.rekey = 'k3'"),
    "wrong parameter count": lambda c: c.cursor().execute("PRAGMA a.rekey = 'k3'", (1,)),
    "executemany": lambda c: c.cursor().executemany("PRAGMA a.rekey = 'k3'", [()]),
    "transaction lost": end_transaction_by_error,
}


@pytest.mark.parametrize("name", PREPARED_ONLY)
def test_a_key_pragma_that_does_not_run_changes_no_key(db, tmp_path, template, name):
    path, c, _ = attach_copy(db, tmp_path, template, autocommit=(name != "transaction lost"))
    try:
        PREPARED_ONLY[name](c)
    except access.Error:
        pass
    try:
        c.rollback()
    except access.Error:
        pass
    # The connection still reads the file with the key it has.
    cur = c.cursor()
    cur.execute("SELECT count(*) FROM a.t")
    assert cur.fetchall() == [(len(ROWS),)]
    c.close()
    assert opened_with(db, path, {"k1": ROWS, "k3": None})


@pytest.mark.parametrize("autocommit", [True, False])
def test_a_prepared_rekey_runs_each_time_it_is_executed(db, tmp_path, template, autocommit):
    # With autocommit off, a transaction that has not touched the file lets
    # its key change.
    path, c, to_k2 = attach_copy(db, tmp_path, template, autocommit)
    to_k1 = c.cursor()
    for key, cur in [("k2", to_k2), ("k1", to_k1), ("k2", to_k2)]:
        cur.execute(f"PRAGMA a.rekey = '{key}'")
        assert cur.fetchall() == [("ok",)]
        cur.execute("SELECT count(*) FROM a.t")
        assert cur.fetchall() == [(len(ROWS),)]
        c.commit()
    c.close()
    assert opened_with(db, path, {"k2": ROWS})


# --- key values --------------------------------------------------------------

@pytest.mark.parametrize("sql,message", [
    ("PRAGMA a.hexrekey = '0x6b32'", "hexadecimal digits"),
    ("PRAGMA a.hexrekey = ' 6b32'", "hexadecimal digits"),
    ("PRAGMA a.hexrekey = 'xyz'", "hexadecimal digits"),
    ("PRAGMA a.hexrekey = '6b3'", "hexadecimal digits"),
    ("PRAGMA a.hexrekey = '" + "6b" * 48 + "3'", "hexadecimal digits"),
    ("PRAGMA a.hexkey = '6b31zz'", "hexadecimal digits"),
    ("PRAGMA a.rekey", "needs a value"),
    ("PRAGMA a.textrekey", "needs a value"),
    ("PRAGMA a.hexrekey", "needs a value"),
    ("PRAGMA a.key", "needs a value"),
    ("PRAGMA a.encryption = Blowfsh", "Unknown encryption algorithm"),
])
def test_a_key_value_that_is_no_key_is_refused(db, tmp_path, template, sql, message):
    path, c, cur = attach_copy(db, tmp_path, template)
    with pytest.raises(access.Error, match=message):
        cur.execute(sql)
    c.close()
    assert opened_with(db, path, {"k1": ROWS})
    unreadable_by_sqlite3(path)


def test_an_explicit_empty_hex_key_decrypts(db, tmp_path, template):
    path, c, cur = attach_copy(db, tmp_path, template)
    cur.execute("PRAGMA a.hexrekey = '6B32'")
    cur.execute("DETACH a")
    cur.execute(f"ATTACH '{path}' AS a KEY 'k2'")
    cur.execute("PRAGMA a.hexrekey = ''")
    assert cur.fetchall() == [("ok",)]
    c.close()
    assert contents(None, None, path, None) == ROWS


# A file name whose parameters give no key (an empty hexkey, key or textkey
# names none) reaches the file as a plain name does.
NAMES_WITHOUT_KEY = ["{}", "file:{}", "file:{}?hexkey=", "file:{}?mode=rw&hexkey=",
                     "file:{}?key=", "file:{}?textkey=", "file:{}?key=&textkey="]


@pytest.mark.parametrize("name", NAMES_WITHOUT_KEY)
def test_a_plain_file_named_without_a_key_attaches_plain(cur, tmp_path, name):
    path = tmp_path / "plain.db"
    plain_file(path, [row(i) for i in range(3)])
    cur.execute(f"ATTACH '{name.format(path)}' AS a")
    cur.execute("INSERT INTO a.t VALUES (?, ?)", row(3))
    cur.execute("DETACH a")
    peer = sqlite3.connect(path)
    assert peer.execute("SELECT * FROM t ORDER BY 1").fetchall() == [row(i) for i in range(4)]
    peer.close()


@pytest.mark.parametrize("name", NAMES_WITHOUT_KEY)
def test_an_encrypted_file_named_without_a_key_gets_the_clear_message(db, tmp_path, template,
                                                                      name):
    path = tmp_path / "enc.db"
    path.write_bytes(template)
    c = access.connect(Database=db)
    cur = c.cursor()
    with pytest.raises(access.Error) as e:
        cur.execute(f"ATTACH '{name.format(path)}' AS a")
    assert str(e.value) == ("The file is encrypted, or is not a database: attach it with its key "
                            "(ATTACH ... KEY)")
    assert "a" not in attached_names(cur)
    c.close()
    assert path.read_bytes() == template


KEY_CHANGE_IN_MEMORY_JOURNAL = (
    "The key of the database cannot change while its rollback journal is kept in memory "
    "(journal_mode=MEMORY): a re-key cut short would leave pages under both keys; set another "
    "journal mode first")


# A re-key rewrites every page; with the journal in memory, a crash or a
# write error half-way (seen: the file opened by neither key) would have
# nothing to roll back from. It is refused and the file keeps its key.
@pytest.mark.parametrize("start,sql", [
    ("k1", "PRAGMA a.rekey = 'k2'"),
    ("k1", "PRAGMA a.hexrekey = '6b32'"),
    ("k1", "PRAGMA a.textrekey = 'k2'"),
    ("k1", "PRAGMA a.rekey = ''"),
    (None, "PRAGMA a.rekey = 'k2'"),
])
def test_no_key_changes_while_the_journal_is_in_memory(db, tmp_path, template, start, sql):
    if start:
        path, c, cur = attach_copy(db, tmp_path, template)
    else:
        path = tmp_path / "plain.db"
        plain_file(path, ROWS)
        c = access.connect(Database=db)
        cur = c.cursor()
        cur.execute(f"ATTACH '{path}' AS a")
        cur.execute("PRAGMA a.encryption = AES256")
    cur.execute("PRAGMA a.journal_mode = memory")
    with pytest.raises(access.Error) as e:
        cur.execute(sql)
    assert str(e.value) == KEY_CHANGE_IN_MEMORY_JOURNAL
    # Another journal mode lets the key change.
    cur.execute("PRAGMA a.journal_mode = delete")
    cur.execute("PRAGMA a.rekey = 'k3'")
    assert cur.fetchall() == [("ok",)]
    c.close()
    assert opened_with(db, path, {"k3": ROWS, "k2": None})


# A re-key that meets a write error (the file-size limit, as a full disk)
# half-way through the file, with the journal in memory.
REKEY_AT_WRITE_LIMIT = r"""
import os, resource, signal, sys
import access
db, path = sys.argv[1:3]
c = access.connect(Database=db)
cur = c.cursor()
cur.execute(f"ATTACH '{path}' AS a KEY 'k1'")
cur.execute("PRAGMA a.journal_mode = memory")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = os.path.getsize(path) // 2
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
try:
    cur.execute("PRAGMA a.rekey = 'k2'")
except access.Error as e:
    print(e)
"""


def test_a_key_change_refused_in_a_memory_journal_writes_nothing(db, tmp_path, template):
    path = tmp_path / "enc.db"
    path.write_bytes(template)
    child = subprocess.run([sys.executable, "-c", REKEY_AT_WRITE_LIMIT, db, str(path)],
                           timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                           capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == KEY_CHANGE_IN_MEMORY_JOURNAL
    assert path.read_bytes() == template
    assert opened_with(db, path, {"k1": ROWS, "k2": None})


# --- a key is proved on the page every connection reads -------------------------

def test_key_changes_in_wal_mode_read_the_log(db, tmp_path, template):
    # One connection re-keys k1 -> k2 while another reads an older snapshot:
    # the new pages stay in the log and the file keeps page 1 under k1.
    path = tmp_path / "enc.db"
    path.write_bytes(template)
    c1 = access.connect(Database=db)
    one = c1.cursor()
    one.execute(f"ATTACH '{path}' AS a KEY 'k1'")
    one.execute("PRAGMA a.journal_mode = WAL")
    c2 = access.connect(Database=db, Autocommit=False)
    two = c2.cursor()
    two.execute(f"ATTACH '{path}' AS b KEY 'k1'")
    two.execute("SELECT count(*) FROM b.t")
    assert two.fetchall() == [(len(ROWS),)]
    one.execute("PRAGMA a.rekey = 'k2'")
    assert one.fetchall() == [("ok",)]
    assert os.path.getsize(str(path) + "-wal") > 0
    # While the reader holds its snapshot, no key can be proved.
    with pytest.raises(access.Error, match="write-ahead log"):
        one.execute("PRAGMA a.key = 'k1'")
    c2.rollback()
    # The old key no longer opens the database, nor re-keys it; the new one
    # is taken.
    with pytest.raises(access.Error, match="does not open"):
        two.execute("PRAGMA b.rekey = 'k5'")
    with pytest.raises(access.Error, match="does not open"):
        one.execute("PRAGMA a.key = 'k1'")
    two.execute("PRAGMA b.key = 'k2'")
    two.execute("SELECT count(*) FROM b.t")
    assert two.fetchall() == [(len(ROWS),)]
    c1.close()
    c2.close()
    assert opened_with(db, path, {"k2": ROWS, "k1": None, "k5": None})


def test_a_rekey_plays_a_crash_record_back_under_the_old_key(db, tmp_path):
    # A writer dies with pages of its transaction spilled to the file; an
    # idle connection attached before then re-keys the file.
    aux = tmp_path / "aux.db"
    c = access.connect(Database=db)
    cur = c.cursor()
    encrypted_copy(cur, aux, "secret", [row(i) for i in range(300)])
    cur.execute(f"ATTACH '{aux}' AS aux KEY 'secret'")
    cur.execute("SELECT count(*) FROM aux.t")
    assert cur.fetchall() == [(300,)]
    run_killed_writer(WRITER, db, aux)
    assert os.path.getsize(str(aux) + "-journal") > 0
    cur.execute("PRAGMA aux.rekey = 'k5'")
    assert cur.fetchall() == [("ok",)]
    c.close()
    assert opened_with(db, aux, {"k5": [row(i) for i in range(400)], "secret": None})


# --- a failed ATTACH leaves the transaction as it was --------------------------

@pytest.mark.parametrize("key", ["KEY 'wrong'", "", "KEY ''"])
def test_a_failed_attach_keeps_the_open_transaction(db, tmp_path, template, key):
    path = tmp_path / "enc.db"
    path.write_bytes(template)
    aux = tmp_path / "aux.db"
    plain_file(aux, [])
    c = access.connect(Database=db, Autocommit=False)
    cur = c.cursor()
    cur.execute(f"ATTACH '{aux}' AS aux")
    cur.execute(f"INSERT INTO aux.t VALUES {ADDED}")
    cur.execute("INSERT INTO Table1 (A, B) VALUES ('pending', 'row')")
    with pytest.raises(access.Error) as refused:
        cur.execute(f"ATTACH '{path}' AS a {key}")
    c.commit()
    c.close()
    assert "encrypted" in str(refused.value) or "does not open" in str(refused.value)
    c = access.connect(Database=db)
    cur = c.cursor()
    cur.execute("SELECT B FROM Table1 WHERE A = 'pending'")
    assert cur.fetchall() == [("row",)]
    c.close()
    peer = sqlite3.connect(aux)
    assert peer.execute("SELECT id, s FROM t").fetchall() == [ADDED]
    peer.close()


# --- every algorithm opens again ------------------------------------------------

@pytest.mark.parametrize("algorithm", ["TripleDES", "Blowfish", "AES128", "AES192", "AES256",
                                       "Cast128", "RC4"])
def test_a_file_encrypted_with_any_algorithm_opens_with_its_key(db, tmp_path, algorithm):
    def last_answer(statements):
        c = access.connect(Database=db)
        try:
            cur = c.cursor()
            for sql in statements:
                cur.execute(sql)
            return cur.fetchall()
        finally:
            c.close()

    path = tmp_path / "enc.db"
    plain_file(path, ROWS)
    assert last_answer([f"ATTACH '{path}' AS a", f"PRAGMA a.encryption = {algorithm}",
                        "PRAGMA a.rekey = 'k1'"]) == [("ok",)]
    unreadable_by_sqlite3(path)
    assert last_answer([f"ATTACH '{path}' AS a KEY 'k1'", f"INSERT INTO a.t VALUES {ADDED}",
                        "PRAGMA a.rekey = 'k2'"]) == [("ok",)]
    check = access.connect(Database=db)
    assert contents(check.cursor(), "name", path, "k2") == ROWS + [ADDED]
    with pytest.raises(access.Error, match="does not open"):
        check.cursor().execute(f"ATTACH '{path}' AS a KEY 'k1'")
    check.close()


# --- every spelling of a key is the same key --------------------------------------

def key_text(n):
    """A key of n bytes of UTF-8 text, two-byte letters among the one-byte ones."""
    text = ""
    while len(text.encode()) < n:
        two = len(text) % 5 == 4 and len(text.encode()) + 2 <= n
        text += "\u00e9" if two else chr(97 + len(text) % 26)
    return text


def key_spellings(text):
    """How statements give the bytes of text: as text, and as hexadecimal
    digits in lower and in upper case."""
    digits = text.encode().hex()
    return {"text": text, "hex": digits, "HEX": digits.upper()}


# Each spelling that puts a file under a key, and each that opens it.
REKEY_SPELLINGS = ["PRAGMA a.rekey = '{text}'", "PRAGMA a.textrekey = '{text}'",
                   "PRAGMA a.hexrekey = '{hex}'", "PRAGMA a.hexrekey = '{HEX}'"]
KEY_SPELLINGS = ["PRAGMA a.key = '{text}'", "PRAGMA a.textkey = '{text}'",
                 "PRAGMA a.hexkey = '{hex}'", "PRAGMA a.hexkey = '{HEX}'"]
ATTACH_KEY_SPELLINGS = ["ATTACH '{path}' AS a KEY '{text}'", "ATTACH '{path}' AS a KEY x'{hex}'",
                        "ATTACH '{path}' AS a KEY x'{HEX}'"]


@pytest.mark.parametrize("algorithm", ["TripleDES", "Blowfish", "AES128", "AES192", "AES256",
                                       "Cast128", "RC4"])
def test_every_spelling_of_the_same_bytes_is_the_same_key(db, tmp_path, algorithm):
    # Long keys matter most: a spelling that cut its key short (or read it
    # otherwise) would still agree with the others on short keys.
    plain = tmp_path / "plain.db"
    plain_file(plain, ROWS[:3])
    path = tmp_path / "enc.db"
    faults = []
    for n in [1, 16, 40, 41, 48, 64, 300]:
        spelt = key_spellings(key_text(n))
        shorter = key_spellings(key_text(n)[:-1]) if n > 1 else None
        for rekey in REKEY_SPELLINGS:
            case = f"{n} bytes, {rekey.split('=')[0].strip()}"
            shutil.copyfile(plain, path)
            c = access.connect(Database=db)
            cur = c.cursor()
            cur.execute(f"ATTACH '{path}' AS a")
            cur.execute(f"PRAGMA a.encryption = {algorithm}")
            cur.execute(rekey.format(**spelt))
            # The same connection proves each spelling on the file's first page.
            for sql in KEY_SPELLINGS:
                try:
                    cur.execute(sql.format(**spelt))
                    cur.execute("SELECT count(*) FROM a.t")
                    if cur.fetchall() != [(3,)]:
                        faults.append(f"{case}: {sql} reads no rows")
                except access.Error as e:
                    faults.append(f"{case}: {sql}: {e}")
                if shorter and attempt(c, sql.format(**shorter)) is None:
                    faults.append(f"{case}: {sql} opens it one byte short")
            c.close()
            for sql in ATTACH_KEY_SPELLINGS:
                c = access.connect(Database=db)
                if error := attempt(c, sql.format(path=path, **spelt)):
                    faults.append(f"{case}: {sql.split(' AS ')[1]}: {error}")
                elif shorter and attempt(c, "DETACH a") is None and \
                        attempt(c, sql.format(path=path, **shorter)) is None:
                    faults.append(f"{case}: {sql.split(' AS ')[1]} opens it one byte short")
                c.close()
    assert faults == []


# The second name may be the same path, or another name of the same file: a
# hard link is no other file, though no path of it compares equal.
@pytest.mark.parametrize("second_name", ["same path", "hard link"])
def test_a_file_attached_twice_is_not_rekeyed_under_one_name(db, tmp_path, template, second_name):
    path, c, cur = attach_copy(db, tmp_path, template)
    other = path
    if second_name == "hard link":
        other = tmp_path / "link.db"
        os.link(path, other)
    cur.execute(f"ATTACH '{other}' AS b KEY 'k1'")
    with pytest.raises(access.Error, match="attached under another name"):
        cur.execute("PRAGMA a.rekey = 'k2'")
    for schema in ["a", "b"]:
        cur.execute(f"SELECT count(*) FROM {schema}.t")
        assert cur.fetchall() == [(len(ROWS),)]
    cur.execute("DETACH b")
    cur.execute("PRAGMA a.rekey = 'k2'")
    assert cur.fetchall() == [("ok",)]
    c.close()
    assert opened_with(db, path, {"k2": ROWS})


def test_a_file_in_wal_mode_opens_with_its_key_while_another_connection_has_it(db, tmp_path):
    path = tmp_path / "enc.db"
    plain_file(path, ROWS)
    c1 = access.connect(Database=db)
    one = c1.cursor()
    one.execute(f"ATTACH '{path}' AS a")
    one.execute("PRAGMA a.encryption = Blowfish")
    one.execute("PRAGMA a.rekey = 'k1'")
    one.execute("PRAGMA a.journal_mode = WAL")
    one.execute(f"INSERT INTO a.t VALUES {ADDED}")
    assert os.path.exists(str(path) + "-wal")
    c2 = access.connect(Database=db)
    two = c2.cursor()
    two.execute(f"ATTACH '{path}' AS b KEY 'k1'")
    two.execute("SELECT id, s FROM b.t ORDER BY id")
    assert two.fetchall() == ROWS + [ADDED]
    c2.close()
    c1.close()


# --- only an attached file takes a key -----------------------------------------

# Key pragmas aimed at a database that is no attached SQLite file: the
# connection's own database, the temporary one, the one holding the Access
# file's tables, an attached in-memory one. None of them can be encrypted,
# so a key pragma there must say so rather than change nothing.
NO_FILE_PRAGMAS = [
    "PRAGMA {s}rekey = 'secret'",
    "PRAGMA {s}key = 'secret'",
    "PRAGMA {s}textrekey = 'secret'",
    "PRAGMA {s}hexrekey = 'zz'",
    "PRAGMA {s}hexkey = '6b31'",
    "PRAGMA {s}encryption = AES256",
    "PRAGMA {s}encryption = NoSuchCipher",
    "PRAGMA {s}rekey = ''",
]


def test_a_key_pragma_on_a_database_that_is_no_attached_file_fails(db, tmp_path):
    c = access.connect(Database=db)
    cur = c.cursor()
    cur.execute("ATTACH ':memory:' AS m")
    plain = tmp_path / "plain.db"
    plain_file(plain, ROWS)
    cur.execute(f"ATTACH '{plain}' AS a")
    # The Access file's tables are in a schema of their own.
    schemas = sorted((set(attached_names(cur)) | {"temp"}) - {"a"})
    assert {"main", "temp", "m"} < set(schemas)
    faults = []
    for schema in [None] + schemas:
        prefix = "" if schema is None else '"%s".' % schema.replace('"', '""')
        for pragma in NO_FILE_PRAGMAS:
            sql = pragma.format(s=prefix)
            try:
                cur.execute(sql)
                faults.append(f"{sql}: accepted")
            except access.Error as e:
                if "takes no key" not in str(e):
                    faults.append(f"{sql}: {e}")
    assert faults == []
    # The attached file takes them as before and stays plain until re-keyed.
    cur.execute("SELECT count(*) FROM a.t")
    assert cur.fetchall() == [(len(ROWS),)]
    c.close()
    assert contents(None, None, plain, None) == ROWS


def test_an_empty_algorithm_name_is_refused(db, tmp_path):
    path = tmp_path / "plain.db"
    plain_file(path, ROWS)
    c = access.connect(Database=db)
    cur = c.cursor()
    cur.execute(f"ATTACH '{path}' AS a")
    for sql in ["PRAGMA a.encryption = ''", "PRAGMA a.encryption = ' AES256'"]:
        with pytest.raises(access.Error, match="Unknown encryption algorithm"):
            cur.execute(sql)
    # Nothing was named, so no key waits for an algorithm: a re-key still
    # needs one.
    with pytest.raises(access.Error, match="no encryption algorithm"):
        cur.execute("PRAGMA a.rekey = 'k1'")
    c.close()
    assert contents(None, None, path, None) == ROWS


# --- a crash record is played back before a key is judged ----------------------

MORE_ROWS = [(i, "more " + "z" * 300) for i in range(1000, 1400)]

# Commits MORE_ROWS (in WAL mode they stay in the log), then changes every
# row in a transaction whose pages spill to the file (or the log), and is
# killed before it commits.
KILLED_WRITER = r"""
import os, signal, sys
import access
db, aux, mode = sys.argv[1:4]
c = access.connect(Database=db)
cur = c.cursor()
cur.execute(f"ATTACH '{aux}' AS aux KEY 'k1'")
cur.execute(f"PRAGMA aux.journal_mode = {mode}")
cur.execute("PRAGMA aux.cache_size = 5")
cur.execute("PRAGMA wal_autocheckpoint = 0")
c.autocommit = False
cur.executemany("INSERT INTO aux.t VALUES (?, ?)",
                [(i, "more " + "z" * 300) for i in range(1000, 1400)])
c.commit()
cur.execute("UPDATE aux.t SET s = 'w' || s, id = -id")
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("mode,record", [("DELETE", "-journal"), ("WAL", "-wal")])
@pytest.mark.parametrize("key,message", [("KEY 'wrong'", "does not open"),
                                         ("", "attach it with its key")])
def test_a_wrong_key_beside_a_crash_record_gets_the_clear_message_at_once(
        db, tmp_path, template, mode, record, key, message):
    path = tmp_path / "enc.db"
    path.write_bytes(template)
    run_killed_writer(KILLED_WRITER, db, path, mode)
    assert os.path.getsize(str(path) + record) > 0

    c = access.connect(Database=db)
    cur = c.cursor()
    for attempt_no in range(2):
        with pytest.raises(access.Error, match=message):
            cur.execute(f"ATTACH '{path}' AS a {key}")
        assert "a" not in attached_names(cur)
    c.close()
    assert opened_with(db, path, {"k1": ROWS + MORE_ROWS, "wrong": None})


# A file attached to be read only is never written: a wrong key beside its
# crash record is refused without playing the record back.
@pytest.mark.parametrize("mode,record", [("DELETE", "-journal"), ("WAL", "-wal")])
@pytest.mark.parametrize("read_only", ["mode=ro", "immutable=1"])
def test_a_wrong_key_for_a_file_attached_read_only_writes_nothing(db, tmp_path, template, mode, record,
                                                                  read_only):
    path = tmp_path / "enc.db"
    path.write_bytes(template)
    run_killed_writer(KILLED_WRITER, db, path, mode)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name.startswith("enc.db")}
    assert (str(path) + record).endswith(record) and (path.name + record) in before

    c = access.connect(Database=db)
    with pytest.raises(access.Error):
        c.cursor().execute(f"ATTACH 'file:{path}?{read_only}' AS a KEY 'wrong'")
    c.close()
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name.startswith("enc.db")}
    assert after == before


# --- a key changed by another connection ---------------------------------------

# What the connection that kept the old key runs after the re-key.
AFTER_REKEY = {
    "read": lambda cur: cur.execute("SELECT count(*) FROM b.t"),
    "insert": lambda cur: cur.execute(f"INSERT INTO b.t VALUES {ADDED}"),
    "update": lambda cur: cur.execute("UPDATE b.t SET s = 'changed'"),
    "delete": lambda cur: cur.execute("DELETE FROM b.t"),
    "executemany": lambda cur: cur.executemany("INSERT INTO b.t VALUES (?, ?)", [ADDED]),
    "integrity check": lambda cur: cur.execute("PRAGMA b.integrity_check"),
}


# How another connection changes the key of the file: (the key the file
# had, None for a plain file; the statements; the key it has after).
KEY_CHANGES = {
    "new key": ("k1", ["PRAGMA a.rekey = 'k2'"], "k2"),
    "no key": ("k1", ["PRAGMA a.rekey = ''"], ""),
    "plain file encrypted": (None, ["PRAGMA a.encryption = AES256", "PRAGMA a.rekey = 'k2'"],
                             "k2"),
    "other algorithm, same key": ("k1", ["PRAGMA a.rekey = ''", "PRAGMA a.encryption = RC4",
                                         "PRAGMA a.rekey = 'k1'"], "k1"),
}


@pytest.mark.parametrize("mode", ["DELETE", "WAL"])
@pytest.mark.parametrize("change", KEY_CHANGES)
@pytest.mark.parametrize("autocommit", [True, False])
def test_a_key_changed_by_another_connection_is_reported_as_such(db, tmp_path, template, mode,
                                                                  change, autocommit):
    old_key, statements, new_key = KEY_CHANGES[change]
    if old_key is None:
        path = tmp_path / "enc.db"
        plain_file(path, ROWS)
        c1 = access.connect(Database=db)
        one = c1.cursor()
        one.execute(f"ATTACH '{path}' AS a")
    else:
        path, c1, one = attach_copy(db, tmp_path, template)
    one.execute(f"PRAGMA a.journal_mode = {mode}")
    c2 = access.connect(Database=db)
    two = c2.cursor()
    two.execute(f"ATTACH '{path}' AS b" + ("" if old_key is None else f" KEY '{old_key}'"))
    two.execute("SELECT count(*) FROM b.t")
    assert two.fetchall() == [(len(ROWS),)]
    # A transaction of the other connection that has not read the file
    # outlives the failures: each fails alone.
    c2.autocommit = autocommit
    two.execute("INSERT INTO Table1 (A, B) VALUES ('pending', 'row')")
    for sql in statements:
        one.execute(sql)
        assert one.fetchall() == [("ok",)], sql
    faults = []
    for name, run in AFTER_REKEY.items():
        try:
            run(two)
            faults.append(f"{name}: no error")
        except access.Error as e:
            if "no longer opens" not in str(e) or "attach it again" not in str(e):
                faults.append(f"{name}: {e}")
    assert faults == []
    two.execute("SELECT B FROM Table1 WHERE A = 'pending'")
    assert two.fetchall() == [("row",)]
    c2.commit()
    # Given its new key (attached again, or by a key pragma), it reads
    # whole, without the writes the old key was refused.
    if autocommit:
        two.execute("DETACH b")
        two.execute(f"ATTACH '{path}' AS b KEY '{new_key}'")
    else:
        two.execute(f"PRAGMA b.key = '{new_key}'")
    two.execute("SELECT id, s FROM b.t ORDER BY id")
    assert two.fetchall() == ROWS
    two.execute("PRAGMA b.integrity_check")
    assert two.fetchall() == [("ok",)]
    one.execute("SELECT id, s FROM a.t ORDER BY id")
    assert one.fetchall() == ROWS
    c2.close()
    c1.close()
