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
