"""An equality on an indexed text column gives the rows a scan gives.

The index keys of a text fold letter case and accents, and leave out or
set apart punctuation, so a key stands for several texts: the rows an index
walk finds are candidates, and the answer must be the engine's comparison
under the column's collation (NOCASE). Seeded random texts of letters in
both cases, accented letters, punctuation and blanks go into an indexed
text column of each sort order (Jet3 files under their own code page and
under headers that name others, Jet4 and .accdb files, an ascending and a
descending index); each drawn text is then looked up through the index
(col = ?, IN lists, a literal, count), by a scan (+col = ?) and in
Python's sqlite3 over the rows read back (TEXT COLLATE NOCASE). All must
give the same rows.

TEXTKEY_SEED overrides the fixed random start.
"""
import os
import random
import sqlite3

import pytest

import access
from conftest import sample_copy, samples_dir

SEED = int(os.environ.get("TEXTKEY_SEED", "20261214"))
ALPHABET = ("".join(chr(c) for c in range(32, 127)) + "éÉèÈàÀâÂßæÆøØüÜñÑçÇ\u00ad")

# (sample, table, indexed text column, unique key column or None, header
# code page or None for the file's own).
CASES = [
    ("V1997/testIndexCodesV1997.mdb", "Table12", "name", None, None),
    ("V1997/testIndexCodesV1997.mdb", "Table12_desc_asc", "data1", "name", None),
    ("V1997/testIndexCodesV1997.mdb", "Table12", "name", None, 1250),
    ("V1997/testIndexCodesV1997.mdb", "Table12", "name", None, 932),
    ("V2003/testIndexPropertiesV2003.mdb", "TableIgnoreNulls1", "row", None, None),
    ("V2003/testIndexPropertiesV2003.mdb", "TableIgnoreNulls1", "data", "row", None),
    ("V2007/testIndexPropertiesV2007.accdb", "TableIgnoreNulls1", "row", None, None),
    ("V2010/testIndexPropertiesV2010.accdb", "TableIgnoreNulls1", "row", None, None),
]


def with_header_code_page(path, code_page):
    """Make the Jet3 file at path name code_page in its header (stored
    masked; the sample's own page, 1252, gives the mask's bytes)."""
    data = bytearray(path.read_bytes())
    stored = int.from_bytes(data[60:62], "little") ^ 1252 ^ code_page
    data[60:62] = stored.to_bytes(2, "little")
    path.write_bytes(bytes(data))


def drawn_texts(rng, count):
    texts = set()
    while len(texts) < count:
        texts.add("".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 4))))
    # Texts equal but for letter case, accents or one mark.
    texts.update(["A+B", "a+b", "ab", "a-b", "A B", "a'b", "É", "é", "e", "E", "ÀB", "àb"])
    return sorted(texts)


@pytest.mark.parametrize("sample, table, column, key, code_page", CASES,
                         ids=[f"{c[0].split('/')[1]}-{c[1]}-{c[2]}-{c[4] or 'own'}" for c in CASES])
def test_indexed_text_equality_gives_the_rows_of_a_scan(tmp_path, sample, table, column, key,
                                                        code_page):
    if not (samples_dir() / sample).is_file():
        pytest.skip(f"{sample} not found")
    path = sample_copy(samples_dir(), sample, tmp_path)
    if code_page:
        with_header_code_page(path, code_page)
    rng = random.Random(f"{SEED}-{sample}-{table}-{column}-{code_page}")
    texts = drawn_texts(rng, 150)
    with access.connect(Database=str(path)) as con:
        cur = con.cursor()
        cur.execute(f"DELETE FROM {table}")
        for n, text in enumerate(texts):
            names, values = [column], [text]
            if key:
                names.append(key)
                values.append(f"k{n:04d}")
            try:
                cur.execute(f"INSERT INTO {table}({', '.join(names)}) VALUES (?{', ?' * (len(names) - 1)})",
                            values)
            except access.DatabaseError:
                pass  # a key equal to an earlier one, or a text the code page lacks
        con.commit()
        stored = [r[0] for r in cur.execute(f"SELECT {column} FROM {table}").fetchall()]
        assert len(stored) > 60
        mirror = sqlite3.connect(":memory:")
        mirror.execute("CREATE TABLE t(c TEXT COLLATE NOCASE)")
        mirror.executemany("INSERT INTO t VALUES (?)", [(t,) for t in stored])
        for value in texts:
            want = sorted(r[0] for r in mirror.execute("SELECT c FROM t WHERE c = ?", (value,)))
            literal = value.replace("'", "''")
            for sql, params in (
                    (f"SELECT {column} FROM {table} WHERE {column} = ?", (value,)),
                    (f"SELECT {column} FROM {table} WHERE +{column} = ?", (value,)),
                    (f"SELECT {column} FROM {table} WHERE {column} IN (?, '~~~~~~')", (value,)),
                    (f"SELECT {column} FROM {table} WHERE {column} = '{literal}'", ())):
                got = sorted(r[0] for r in cur.execute(sql, params).fetchall())
                assert got == want, (sql, value)
            assert cur.execute(f"SELECT count(*) FROM {table} WHERE {column} = ?",
                               (value,)).fetchone()[0] == len(want), value
        # Lists of many texts of several lengths, a few of them stored in no
        # row: each row is searched for among the list's texts.
        for _ in range(20):
            listed = rng.sample(texts, 12) + ["~" * rng.randint(1, 6) for _ in range(3)]
            literals = ", ".join("'" + v.replace("'", "''") + "'" for v in listed)
            want = sorted(r[0] for r in mirror.execute(f"SELECT c FROM t WHERE c IN ({literals})"))
            got = sorted(r[0] for r in cur.execute(
                f"SELECT {column} FROM {table} WHERE {column} IN ({literals})").fetchall())
            assert got == want, listed
