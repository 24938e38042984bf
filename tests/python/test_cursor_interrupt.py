"""A statement can be stopped: Ctrl-C (SIGINT) ends an endless query with
KeyboardInterrupt and leaves the connection as after any failed statement;
and statements with very many named parameters bind them all."""
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import access
from conftest import mdb_export

CHILD = textwrap.dedent("""
    import signal, sys, access
    # Python leaves SIGINT ignored when its parent ignored it (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    con = access.connect(Database=sys.argv[1], Autocommit=False)
    cur = con.cursor()
    endless = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
    for sql in [endless + "SELECT count(*) FROM r",
                "INSERT INTO Table3(a, b) " + endless + "SELECT n, 'x' FROM r"]:
        print("ready", flush=True)
        try:
            cur.execute(sql)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    cur.execute("INSERT INTO Table3(a, b) VALUES(1, 'after')")
    con.commit()
    print("rows", cur.execute("SELECT a, b FROM Table3").fetchall(), flush=True)
    con.close()
""")


def test_ctrl_c_ends_an_endless_statement(db):
    child = subprocess.Popen([sys.executable, "-c", CHILD, db], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    # A child that does not end within a minute is killed (and the test fails).
    watchdog = threading.Timer(60, child.kill)
    watchdog.start()
    lines = []
    try:
        for _ in range(2):
            lines.append(child.stdout.readline().strip())
            # The statement is running once the engine has had time to start.
            try:
                child.wait(0.5)
            except subprocess.TimeoutExpired:
                child.send_signal(signal.SIGINT)
            lines.append(child.stdout.readline().strip())
        lines += child.stdout.read().strip().splitlines()
        err = child.stderr.read()
        child.wait()
    finally:
        watchdog.cancel()
    assert err == ""
    assert lines == ["ready", "interrupted", "ready", "interrupted",
                     "rows [(1, 'after')]"]
    assert child.returncode == 0
    # The interrupted insert was rolled back with its implicit transaction.
    assert mdb_export(db, "Table3") == [["1", "after"]]


def test_very_many_named_parameters(db):
    con = access.connect(Database=db)
    cur = con.cursor()
    n = 40000
    # Names in another order than their markers, one of them twice, keys in
    # another letter case.
    markers = ", ".join(f"(:p{i})" for i in reversed(range(n)))
    sql = f"WITH v(x) AS (VALUES (:P7), {markers}) SELECT count(*), max(x), min(x) FROM v"
    params = {f"P{i}" if i % 2 else f"p{i}": i for i in range(n)}
    assert cur.execute(sql, params).fetchone() == (n + 1, n - 1, 0)
    con.close()
