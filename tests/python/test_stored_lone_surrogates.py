"""A stored UTF-16 text may hold a surrogate without its other half (a
damaged or hostile file). No UTF-8 text carries such a unit: reading the
value is refused as a data error naming the column, never given with the
unit left out, and no statement writes the text back without it."""
import pytest

import access
from conftest import sample_copy

SAMPLE = "V2010/testIndexPropertiesV2010.accdb"

# row -> (text written, index of the unit patched, the unit put there):
# a high half before a letter, a low half alone, a high half at the end; a
# whole pair and a text without surrogates read back as written.
ROWS = {
    "ls1": ("Q\u0416Q\u0416Q\u0416", 1, 0xD800),
    "ls2": ("R\u0416R\u0416R\u0416", 2, 0xDC00),
    "ls3": ("S\u0416S\u0416S\u0416", 5, 0xDBFF),
}
WHOLE = {"ok1": "T\U0001F600\u0416", "ok2": "U\u0416U\u0416U\u0416"}


@pytest.fixture
def patched(samples, tmp_path):
    path = sample_copy(samples, SAMPLE, tmp_path)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        for row, text in [(r, t) for r, (t, _, _) in ROWS.items()] + list(WHOLE.items()):
            cur.execute("INSERT INTO TableUnique2_temp(row, data1, data2) VALUES(?, ?, 1)", [row, text])
        con.commit()
    data = bytearray(path.read_bytes())
    for text, unit, value in ROWS.values():
        stored = text.encode("utf-16-le")
        at = data.find(stored)
        assert at >= 0 and data.count(stored) == 1
        data[at + 2 * unit:at + 2 * unit + 2] = value.to_bytes(2, "little")
    path.write_bytes(bytes(data))
    return path


def test_a_stored_lone_surrogate_is_refused_on_read(patched):
    with access.connect(Database=str(patched)) as con:
        cur = con.cursor()
        for row in ROWS:
            with pytest.raises(access.DataError, match="data1"):
                cur.execute("SELECT data1 FROM TableUnique2_temp WHERE row = ?", [row]).fetchall()
        for row, text in WHOLE.items():
            assert cur.execute("SELECT data1, Len(data1) FROM TableUnique2_temp WHERE row = ?",
                               [row]).fetchall() == [(text, len(text.encode("utf-16-le")) // 2)]
        # The row's other columns read as ever.
        assert cur.execute("SELECT data2 FROM TableUnique2_temp WHERE row = 'ls1'").fetchall() == [(1,)]


def test_no_update_writes_the_text_back_changed(patched):
    before = patched.read_bytes()
    with access.connect(Database=str(patched)) as con:
        cur = con.cursor()
        with pytest.raises(access.DataError, match="data1"):
            cur.execute("UPDATE TableUnique2_temp SET data1 = data1 WHERE row = 'ls1'")
        with pytest.raises(access.DataError, match="data1"):
            cur.execute("UPDATE TableUnique2_temp SET data1 = data1 || '' WHERE row LIKE 'ls%'")
        con.commit()
    assert patched.read_bytes() == before


def test_a_write_to_the_other_columns_keeps_the_stored_text(patched):
    # The row is written whole: its text goes back as stored or the write
    # is refused, never without the unit.
    stored = bytes(patched.read_bytes())
    at = stored.find("Q".encode("utf-16-le") + b"\x00\xd8")
    assert at >= 0
    with access.connect(Database=str(patched)) as con:
        cur = con.cursor()
        try:
            cur.execute("UPDATE TableUnique2_temp SET data2 = 7 WHERE row = 'ls1'")
        except access.DataError as e:
            assert "data1" in str(e)
        con.commit()
    assert stored[at:at + 12] in patched.read_bytes()
