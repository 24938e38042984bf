import os
import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

# Commits of the tests (and of the tools they run) skip their syncs: the
# tests kill processes, which the system's page cache outlives; only a power
# failure needs the syncs, and they would make the many commits slow.
os.environ.setdefault("ACCESS_JET_SYNC", "off")


def samples_dir() -> pathlib.Path:
    env = os.environ.get("ACCESS_SAMPLES")
    if env:
        return pathlib.Path(env)
    return REPO.parent / "shared" / "data" / "access"


def under_ci() -> bool:
    """Whether the tests run for continuous integration (CI set to anything
    but empty, 0, false or no)."""
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no")


def pytest_configure(config):
    # Under CI a missing sample folder is a broken setup: the tests that need
    # the files would pass as skipped, so the run fails at once instead.
    d = samples_dir()
    if under_ci() and not d.is_dir():
        raise pytest.UsageError(f"CI is set and the test data folder {d} is missing (set "
                                f"ACCESS_SAMPLES to it): the tests that need it would be skipped")


def sample_files() -> list:
    """Every .mdb and .accdb file below the samples folder, sorted."""
    d = samples_dir()
    if not d.is_dir():
        return []
    return sorted(p for p in d.rglob("*") if p.suffix in (".mdb", ".accdb") and p.is_file())


def jetdump_path() -> pathlib.Path:
    """$ACCESS_JETDUMP, else $ACCESS_BUILD_DIR/tests/tools/jetdump, else build/tests/tools/jetdump."""
    env = os.environ.get("ACCESS_JETDUMP")
    if env:
        return pathlib.Path(env)
    build = os.environ.get("ACCESS_BUILD_DIR", "build")
    return REPO / build / "tests" / "tools" / "jetdump"


@pytest.fixture(scope="session")
def samples() -> pathlib.Path:
    d = samples_dir()
    if not d.is_dir():
        pytest.skip(f"sample Access files not found at {d} (set ACCESS_SAMPLES)")
    return d


def require_jetdump(*mdbtools) -> pathlib.Path:
    """The jetdump path; skips the test unless jetdump is built and every
    mdbtools command named is installed."""
    jd = jetdump_path()
    if not jd.is_file():
        pytest.skip(f"jetdump not built at {jd} (set ACCESS_JETDUMP)")
    for tool in mdbtools:
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} (mdbtools) is not installed")
    return jd


def run_tool(args, timeout) -> str:
    """The standard output of a command that must succeed, as text (bytes
    that are not UTF-8 kept as surrogate escapes)."""
    r = subprocess.run([str(a) for a in args], capture_output=True, timeout=timeout)
    assert r.returncode == 0, f"{args} failed: {r.stderr.decode(errors='replace')}"
    return r.stdout.decode("utf-8", errors="surrogateescape")


def sample_copy(samples: pathlib.Path, relative: str, folder: pathlib.Path,
                name: str = "") -> pathlib.Path:
    """A writable copy of a sample file in folder (under its own name unless
    name is given)."""
    target = folder / (name or pathlib.Path(relative).name)
    shutil.copyfile(samples / relative, target)
    target.chmod(0o644)
    return target


def currency_copy(samples, relative, folder, table, columns):
    """A copy of the sample file relative in folder, table emptied and the
    named fixed-length columns of it made Currency."""
    if not (samples / relative).is_file():
        pytest.skip(f"{relative} not found")
    jetdump = require_jetdump()
    path = sample_copy(samples, relative, folder)
    run_tool([jetdump, "--sql", path, f"DELETE FROM [{table}]"], timeout=120)
    for column in columns:
        run_tool([jetdump, "--make-currency", path, table, column], timeout=120)
    return path


class TableDefinition:
    """The one-page table definition of a table of a Jet4 or later file, to
    patch a few bytes of: data holds the whole file, at the page's offset;
    columns maps each column name to the offset of its descriptor; real_at
    is the offset of the first real index definition. write() stores the
    file again."""

    def __init__(self, path, table):
        import access
        with access.connect(Database=str(path), ReadOnly=True) as con:
            page = con.cursor().execute("SELECT Id FROM MSysObjects WHERE Name = ?",
                                        (table,)).fetchone()[0] & 0xFFFFFF
        self.path = pathlib.Path(path)
        self.data = bytearray(self.path.read_bytes())
        self.at = page * 4096
        d, at = self.data, self.at
        assert d[at] == 2, "no table definition page"
        assert int.from_bytes(d[at + 4:at + 8], "little") == 0, "a definition of several pages"
        count = int.from_bytes(d[at + 45:at + 47], "little")
        self.real_count = int.from_bytes(d[at + 51:at + 55], "little")
        descriptors = at + 63 + self.real_count * 12
        names = descriptors + count * 25
        self.columns = {}
        for i in range(count):
            length = int.from_bytes(d[names:names + 2], "little")
            self.columns[d[names + 2:names + 2 + length].decode("utf-16-le")] = descriptors + i * 25
            names += 2 + length
        self.real_at = names

    def write(self):
        self.path.write_bytes(bytes(self.data))


@pytest.fixture
def db(samples, tmp_path) -> str:
    """A writable copy of testV2000.mdb (a test module may name another file
    with a db fixture of its own)."""
    return str(sample_copy(samples, "V2000/testV2000.mdb", tmp_path))


@pytest.fixture
def cur(db):
    """A cursor on the db copy, its Table1 emptied (a test module may name
    another with a cur fixture of its own)."""
    import access
    con = access.connect(Database=db)
    c = con.cursor()
    c.execute("DELETE FROM Table1")
    yield c
    con.close()


def mdb_export(path, table, by_name=False) -> list:
    """The rows of a table as mdb-export shows them: lists of texts (dates
    as YYYY-MM-DD HH:MM:SS, binary values in hexadecimal), None for an
    empty field; with by_name, dicts from column name to text."""
    import csv
    import io
    if shutil.which("mdb-export") is None:
        pytest.skip("mdb-export (mdbtools) is not installed")
    csv.field_size_limit(1 << 30)
    text = run_tool(["mdb-export", "-T", "%Y-%m-%d %H:%M:%S", "-b", "hex", path, table],
                    timeout=120)
    rows = list(csv.reader(io.StringIO(text)))
    if by_name:
        return [dict(zip(rows[0], (f if f != "" else None for f in r))) for r in rows[1:]]
    return [[f if f != "" else None for f in r] for r in rows[1:]]


def child_output(code, *args, timeout=120) -> str:
    """Runs code in a child Python process that imports this build's module,
    with args as its arguments (texts); a crash or a failure of the child
    fails the test. Gives what it printed."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                       text=True, env=env, timeout=timeout)
    assert p.returncode == 0, f"exit {p.returncode}: {p.stdout}{p.stderr}"
    return p.stdout


def stepped_process(code, args, steps, timeout=60):
    """Runs code (python -c, with this interpreter's module path) in another
    process that prints 1 to steps, one line each, and reads "next" from
    its standard input before each further step. Yields each step once the
    process has printed it, then checks that the process ended well. Closing
    the generator early kills the process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.Popen([sys.executable, "-c", code] + [str(a) for a in args], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        for step in range(1, steps + 1):
            line = p.stdout.readline().strip()
            assert line == str(step), p.stderr.read()
            yield step
            p.stdin.write("next\n")
            p.stdin.flush()
        p.stdin.close()
        assert p.wait(timeout=timeout) == 0, p.stderr.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def built_shim(name):
    """The path of the test tools' shim NAME.so of this build (skips the test
    when it is not built)."""
    build = pathlib.Path(os.environ.get("ACCESS_BUILD_DIR", "build"))
    if not build.is_absolute():
        build = pathlib.Path(__file__).resolve().parents[2] / build
    shim = build / "tests" / "tools" / f"{name}.so"
    if not shim.is_file():
        pytest.skip(f"{name} not built at {shim}")
    return shim


def fsshim():
    return built_shim("fsshim")


def shim_env(**settings):
    """The environment of a process with the file-system shim loaded, after
    what is preloaded already (a sanitizer's run time must come first)."""
    preload = os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":")
    return dict(settings, LD_PRELOAD=":".join([p for p in preload if p] + [str(fsshim())]))
