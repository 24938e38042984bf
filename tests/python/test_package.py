"""The module as an installed package: signatures that inspect reads, type
stubs that name what the module has, a build without the tests that makes only
the layers the module links, and a demo that runs on a clone with nothing
beside it."""
import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import access

REPO = pathlib.Path(__file__).resolve().parents[2]
STUB = REPO / "src" / "python" / "access.pyi"


@pytest.fixture()
def con(samples):
    c = access.connect(Database=str(samples / "V2000" / "testV2000.mdb"), ReadOnly=True)
    yield c
    c.close()


# object, the parameters inspect must report
SIGNATURES = [
    (lambda c: access.connect, "(connection_string='', /, **parameters)"),
    (lambda c: access.Timestamp,
     "(year, month, day, hour=0, minute=0, second=0, tzinfo=None, /)"),
    (lambda c: access.Binary, "(value, /)"),
    (lambda c: access.roll_back_journal, "(database, journal=None)"),
    (lambda c: access.binary, "(value)"),
    (lambda c: c.cursor, "(name=None)"),
    (lambda c: c.commit, "()"),
    (lambda c: c.cursor().execute, "(operation, parameters=None, /, *values)"),
    (lambda c: c.cursor().executemany, "(operation, rows, /)"),
    (lambda c: c.cursor().fetchmany, "(size=0)"),
    (lambda c: c.cursor().scroll, "(value, mode='relative')"),
]


@pytest.mark.parametrize("get,expected", SIGNATURES)
def test_inspect_reads_the_signatures(con, get, expected):
    obj = get(con)
    assert str(inspect.signature(obj)) == expected
    # The signature line is not part of the text help() shows below it.
    assert not obj.__doc__.startswith(obj.__name__ + "(")


def test_documented_keywords_are_accepted(con):
    # What a signature promises works: the keyword and the default.
    cur = con.cursor(name=None)
    cur.execute("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3")
    cur.arraysize = 2
    assert len(cur.fetchmany(size=0)) == 2
    cur.scroll(value=0, mode="absolute")
    assert cur.fetchone() == (1,)
    assert access.connect("", Database=con.connectstring.split("=", 1)[1].split(";")[0],
                          ReadOnly=True).cursor().execute("SELECT 1").fetchone() == (1,)


def stub_names():
    tree = ast.parse(STUB.read_text(), filename=str(STUB))
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            top.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            members = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    members.add(item.target.id)
            classes[node.name] = members
    return top, classes


def public(obj):
    return {n for n in dir(obj) if not n.startswith("_")}


def test_stubs_name_what_the_module_has(con):
    top, classes = stub_names()
    # Names of the stub's own (starting with "_") are aliases for annotations.
    assert public(access) == {n for n in top if not n.startswith("_")}
    cur = con.cursor()
    cur.execute("SELECT 1 AS a")
    # The types of the objects the module hands out, by the stub's name.
    for obj, name in ((con, "_connection"), (cur, "_cursor"), (cur.description[0], "_description"),
                      (access.binary(b"x"), "binary"), (access.STRING, "_dbtype"),
                      (access.NaN, "_NaN"), (access.Infinity, "_Infinity")):
        assert type(obj).__name__ == name.lstrip("_")
        assert public(obj) == {n for n in classes[name] if not n.startswith("_")}, name
    assert public(access.connection_pool) == (classes["_PoolSettings"] |
                                              classes["_ConnectionPool"]) - {"__getitem__"}
    assert public(access.connection_pool[0]) == classes["_PoolSettings"]


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None,
                    reason="needs cmake and ninja")
def test_build_without_tests_makes_only_the_modules_layers(tmp_path):
    # The build pip makes: the security and networking library is not part of
    # the module and is not compiled for it.
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path), "-G", "Ninja",
                    "-DACCESS_BUILD_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True)
    targets = subprocess.run(["ninja", "-C", str(tmp_path), "-t", "targets", "all"], check=True,
                             capture_output=True, text=True).stdout
    libraries = {line.split(":")[0].rsplit("/", 1)[-1] for line in targets.splitlines()
                 if line.split(":")[0].endswith(".a")}
    assert libraries == {f"libaccess_{layer}.a" for layer in
                         ("rtl", "core", "crypto", "memdata", "expression", "jet", "typemap",
                          "provider", "sqlite", "access")}
    names = [line.split(":")[0].replace(str(tmp_path), "") for line in targets.splitlines()]
    assert not [n for n in names if "security" in n or "/tests/" in n or "bench" in n]
    # The wheel carries the stubs beside the module and as the stub package
    # that PEP 561 checkers look for.
    install = (tmp_path / "src" / "python" / "cmake_install.cmake").read_text()
    for path in ("access.pyi", "access-stubs", "__init__.pyi", "py.typed"):
        assert path in install, path


def test_demo_runs_on_a_clone_with_nothing_beside_it(tmp_path):
    clone = tmp_path / "clone"
    (clone / "tools").mkdir(parents=True)
    shutil.copy(REPO / "tools" / "demo.py", clone / "tools")
    shutil.copytree(REPO / "tools" / "sample", clone / "tools" / "sample")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(access.__file__))
    out = subprocess.run([sys.executable, str(clone / "tools" / "demo.py")], cwd=tmp_path,
                         env=env, check=True, capture_output=True, text=True).stdout
    assert "compIndexTestV2000.mdb:" in out
    assert "Table1: 512 rows" in out
    assert "most frequent values" in out


# A program as the README writes it, with the forms of parameters and rows
# programs use every day; mypy --strict must accept it with the stubs.
TYPED_PROGRAM = '''
import datetime
import access

with access.connect(Database="orders.accdb") as con:
    cur = con.cursor()
    cur.execute("SELECT Name, Qty FROM Big WHERE Qty > :qty ORDER BY Qty", {"qty": 10})
    for name, qty in cur:
        print(name, qty)
    cur.execute("INSERT INTO Big(Name, Qty) VALUES(:name, :qty)", {"name": "new", "qty": 3})
    print("new ID:", cur.lastrowid)
    cur.execute("SELECT Qty FROM Big WHERE ID = ? AND Qty > ?", 1, 2)
    cur.execute("SELECT Qty FROM Big WHERE ID = ?", (1,))
    cur.execute("SELECT Qty FROM Big WHERE ID = ?", 1)
    row = cur.fetchone()
    if row is not None:
        qty_one: int = row[0]
    first: int = cur.execute("SELECT 1").fetchone()[0]
    for r in cur.execute("SELECT Qty, Created FROM Big"):
        when: datetime.datetime = r[1]
        n: int = r[0]
    total = sum(int(r[0]) for r in cur.fetchall()) + len(cur.fetchmany(2))
    cur.executemany("INSERT INTO Big(Name, Qty) VALUES(?, ?)", [("a", 1), ("b", 2)])
    cur.executemany("INSERT INTO Big(Name, Qty) VALUES(:n, :q)", ({"n": "c", "q": i} for i in range(3)))
    print(cur.rowcount, access.Date(2024, 1, 2), access.Binary(b"x").value)
    con.commit()
'''


def test_mypy_strict_accepts_a_program_the_readme_way(tmp_path):
    api = pytest.importorskip("mypy.api")
    program = tmp_path / "program.py"
    program.write_text(TYPED_PROGRAM)
    # The stubs are read: a statement that is no text is refused.
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import access\naccess.connect(Database='x').cursor().execute(5)\n")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copyfile(STUB, stubs / "access.pyi")
    options = ["--strict", "--no-incremental", "--cache-dir", os.devnull]
    os.environ["MYPYPATH"] = str(stubs)
    try:
        out, err, status = api.run(options + [str(program)])
        assert status == 0, out + err
        out, err, status = api.run(options + [str(wrong)])
    finally:
        del os.environ["MYPYPATH"]
    assert status == 1 and 'incompatible type "int"; expected "str"' in out, out + err
