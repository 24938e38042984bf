"""Names an ATTACH statement takes: the schema of the Access file's own
tables never stands in the way of a name the caller attaches under (the
file's name included), and a URI's fragment ('#' and what follows) carries
no parameters."""
import re
import sqlite3

import pytest

import access
from conftest import sample_copy


def sqlite_file(path):
    peer = sqlite3.connect(path)
    peer.execute("CREATE TABLE z (a)")
    peer.executemany("INSERT INTO z VALUES (?)", [(1,), (2,), (3,)])
    peer.commit()
    peer.close()
    return path


@pytest.mark.parametrize("name", ["a.mdb", "Sales Report.mdb", "aux.mdb", "main.mdb", "temp.mdb"])
def test_a_file_of_any_name_lets_its_name_be_attached(samples, tmp_path, name):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path, name)
    aux = sqlite_file(tmp_path / "other.db")
    schema = name[:-4]
    con = access.connect(Database=str(path))
    cur = con.cursor()
    want = cur.execute("SELECT count(*) FROM Table1").fetchall()
    if schema not in ("main", "temp"):
        # The engine's own schemas cannot be attached under.
        cur.execute(f"ATTACH '{aux}' AS \"{schema}\"")
        assert cur.execute(f'SELECT count(*) FROM "{schema}".z').fetchall() == [(3,)]
        assert cur.execute("SELECT count(*) FROM Table1").fetchall() == want
        cur.execute(f'DETACH "{schema}"')
    assert cur.execute("SELECT count(*) FROM main.Table1").fetchall() == want
    con.close()


def test_a_question_mark_after_the_fragment_starts_no_parameters(db, tmp_path):
    aux = sqlite_file(tmp_path / "aux.db")
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute(f"ATTACH 'file:{aux}#?vfs=unix-none&nolock=1' AS aux")
    assert cur.execute("SELECT count(*) FROM aux.z").fetchall() == [(3,)]
    cur.execute("DETACH aux")
    # Before the fragment the parameter counts.
    with pytest.raises(access.Error, match="vfs parameter"):
        cur.execute(f"ATTACH 'file:{aux}?vfs=unix-none#x' AS aux")
    con.close()


# A file name with a NUL in it names no file: the part before the NUL is not
# opened in its stead, nor is any file made, whatever road gives the name.
@pytest.mark.parametrize("form", ["{aux}\x00/elsewhere.db", "file:{aux}\x00?mode=rwc",
                                  "{new}\x00", "\x00{aux}"])
def test_a_file_name_with_a_nul_is_refused(db, tmp_path, form):
    aux = sqlite_file(tmp_path / "aux.db")
    new = tmp_path / "new.db"
    name = form.format(aux=aux, new=new)
    con = access.connect(Database=db)
    cur = con.cursor()
    literal = " || ".join("char(0)" if p == "\x00" else f"'{p}'"
                          for p in re.split("(\x00)", name) if p)
    for attach in [lambda: cur.execute("ATTACH ? AS aux", [name]),
                   lambda: cur.execute(f"ATTACH {literal} AS aux")]:
        with pytest.raises(access.Error, match="name of an attached file holds a NUL character"):
            attach()
        assert "aux" not in [r[1] for r in cur.execute("PRAGMA database_list")]
    assert not new.exists()
    # The name without the NUL attaches.
    cur.execute("ATTACH ? AS aux", [str(aux)])
    assert cur.execute("SELECT count(*) FROM aux.z").fetchall() == [(3,)]
    con.close()


# A %00 in a file name of URI form is a NUL as well: the engine would open
# the path, or take the parameter, cut there. It is refused as a raw NUL is,
# in the path, in a parameter's name or value; after the fragment mark it is
# no part of the name.
@pytest.mark.parametrize("form", [
    "file:{aux}%00/elsewhere.db", "file:{aux}%00", "file:%00{aux}",
    "file:{new}%00?mode=rwc", "file:{aux}?mode=ro%00&vfs=unix-none",
    "file:{aux}?mode%00=x&nolock=1", "file:{aux}?x=1&v%00fs=unix-none", "file:{aux}?key=%00",
    "file:{aux}?vfs=unix-none%00", "file:{aux}?x=%00#y", "file:{aux}%%00"])
def test_a_file_uri_with_an_escaped_nul_is_refused(db, tmp_path, form):
    aux = sqlite_file(tmp_path / "aux.db")
    new = tmp_path / "new.db"
    name = form.format(aux=aux, new=new)
    con = access.connect(Database=db)
    cur = con.cursor()
    for attach in [lambda: cur.execute("ATTACH ? AS aux", [name]),
                   lambda: cur.execute("ATTACH DATABASE ? AS aux", [name.encode()]),
                   lambda: cur.execute(f"ATTACH '{name}' AS aux")]:
        with pytest.raises(access.Error, match="name of an attached file holds a NUL character"):
            attach()
        assert "aux" not in [r[1] for r in cur.execute("PRAGMA database_list")]
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix != ".mdb") == ["aux.db"]
    con.close()


# What is no NUL stays a name: an escaped percent sign, a %00 in the fragment
# or in a name that is no URI (the scheme is "file:" in lower case).
@pytest.mark.parametrize("form", ["file:{aux}#%00", "file:{aux}?x=1#y%00"])
def test_an_escaped_nul_outside_a_uri_name_attaches(db, tmp_path, form):
    aux = sqlite_file(tmp_path / "aux.db")
    name = form.format(aux=aux)
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("ATTACH ? AS aux", [name])
    assert cur.execute("SELECT count(*) FROM aux.z").fetchall() == [(3,)]
    con.close()


def test_a_percent_named_file_is_no_escaped_nul(db, tmp_path, monkeypatch):
    plain = sqlite_file(tmp_path / "a%00b.db")
    sqlite_file(tmp_path / "c%00.db")
    sqlite_file(tmp_path / "FILE:d%00.db")
    monkeypatch.chdir(tmp_path)
    con = access.connect(Database=db)
    cur = con.cursor()
    cur.execute("ATTACH ? AS plain", [str(plain)])
    cur.execute("ATTACH ? AS escaped", [f"file:{tmp_path}/c%2500.db"])
    cur.execute("ATTACH ? AS upper", ["FILE:d%00.db"])
    assert cur.execute("SELECT count(*) FROM plain.z UNION ALL SELECT count(*) FROM escaped.z "
                       "UNION ALL SELECT count(*) FROM upper.z").fetchall() == [(3,)] * 3
    con.close()


# A schema name with a NUL names no schema: it would be cut there, and a
# DETACH of any name sharing the part before the NUL would reach it.
def test_a_schema_name_with_a_nul_is_refused(db, tmp_path):
    aux = sqlite_file(tmp_path / "aux.db")
    con = access.connect(Database=db)
    cur = con.cursor()
    for attach in [lambda: cur.execute("ATTACH ? AS ?", [str(aux), "s\x00t"]),
                   lambda: cur.execute("ATTACH ? AS ?", [str(aux), b"s\x00t"]),
                   lambda: cur.execute("ATTACH ? AS 's' || char(0) || 't'", [str(aux)]),
                   lambda: cur.execute("ATTACH ? AS ? KEY ''", [str(aux), "\x00"])]:
        with pytest.raises(access.Error, match="schema name of an attached database holds a NUL"):
            attach()
    schemas = [r[1] for r in cur.execute("PRAGMA database_list")]
    assert "s" not in schemas and "" not in schemas
    cur.execute("ATTACH ? AS s", [str(aux)])
    for detach in [lambda: cur.execute("DETACH ?", ["s\x00other"]),
                   lambda: cur.execute("DETACH DATABASE 's' || char(0)"),
                   lambda: cur.execute("DETACH ?;", [b"s\x00"])]:
        with pytest.raises(access.Error, match="schema name of an attached database holds a NUL"):
            detach()
    assert cur.execute("SELECT count(*) FROM s.z").fetchall() == [(3,)]
    # Names without one are taken as before, a bare word as its text.
    cur.execute("DETACH s")
    cur.execute("ATTACH ? AS [my schema]", [str(aux)])
    cur.execute("DETACH ?", ["my schema"])
    cur.execute("ATTACH DATABASE ? AS other", [str(aux)])
    cur.execute("DETACH DATABASE 'other'")
    assert [r[1] for r in cur.execute("PRAGMA database_list")] == schemas
    con.close()


# How the engine itself reads a schema name expression: one identifier, in
# parentheses or not, is its text; NULL and a clock word are their values.
@pytest.mark.parametrize("written, schema, detach", [
    ("(s)", "s", "DETACH (s)"),
    ("( ( s ) )", "s", "DETACH DATABASE ((s))"),
    ('( "s" )', "s", "DETACH ([s])"),
    ("true", "true", "DETACH (true)"),
    ("NULL", "", "DETACH ''"),
    ("current_date", None, "DETACH {today!r}"),
])
def test_a_schema_name_is_read_as_the_engine_reads_it(db, tmp_path, written, schema, detach):
    aux = sqlite_file(tmp_path / "aux.db")
    con = access.connect(Database=db)
    cur = con.cursor()
    today = cur.execute("SELECT current_date").fetchone()[0]
    before = [r[1] for r in cur.execute("PRAGMA database_list")]
    cur.execute(f"ATTACH ? AS {written}", [str(aux)])
    added = [r[1] for r in cur.execute("PRAGMA database_list")][len(before):]
    assert added == [today if schema is None else schema]
    cur.execute(detach.format(today=today))
    assert [r[1] for r in cur.execute("PRAGMA database_list")] == before
    con.close()
