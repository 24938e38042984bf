"""The text functions of Access expressions give back every character of a
text they do not change as it was given. Noncharacters (U+FFFE, U+FFFF,
U+FDD0..U+FDEF and the last two of every plane) are characters a caller may
store like any other; none of them comes back as U+FFFD, which would make a
caller's data look like a replacement mark. The engine's own upper() and
lower() are the peers where they exist."""
import pytest

import access

NONCHARACTERS = ["\ufffe", "\uffff", "\ufdd0", "\ufdef", "\U0001fffe", "\U0010ffff"]

# (call, what it gives for the text t, engine's own function of the same
# result or None)
FUNCTIONS = [
    ("UCase(?)", lambda t: t.upper(), "upper(?)"),
    ("UCase$(?)", lambda t: t.upper(), "upper(?)"),
    ("LCase(?)", lambda t: t.lower(), "lower(?)"),
    ("Trim(?)", lambda t: t.strip(" "), None),
    ("LTrim(?)", lambda t: t.lstrip(" "), None),
    ("RTrim(?)", lambda t: t.rstrip(" "), None),
    ("StrReverse(?)", lambda t: t[::-1], None),
    ("Replace(?, 'a', 'c')", lambda t: t.replace("a", "c"), "replace(?, 'a', 'c')"),
    ("Mid(?, 1)", lambda t: t, None),
    ("Left$(?, 100)", lambda t: t, None),
    ("Right$(?, 100)", lambda t: t, None),
]


def texts():
    """Each noncharacter alone, first, last and between other letters."""
    for c in NONCHARACTERS:
        yield from (c, c + "ab", "ab" + c, " a" + c + "b ", c + c)


@pytest.fixture(scope="module")
def cursor(samples):
    con = access.connect(Database=str(samples / "V2000/testV2000.mdb"), ReadOnly=True)
    yield con.cursor()
    con.close()


@pytest.mark.parametrize("call,want,engine", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_text_functions_keep_noncharacters(cursor, call, want, engine):
    for t in texts():
        got = cursor.execute("SELECT " + call, (t,)).fetchone()[0]
        assert got == want(t), (call, ascii(t), ascii(got))
        if engine:
            assert got == cursor.execute("SELECT " + engine, (t,)).fetchone()[0]


def test_character_counts_and_positions_see_noncharacters(cursor):
    # One unit each in the BMP, a pair beyond it, as for every character.
    for t, units in [("a\uffffb", 3), ("\ufffe", 1), ("\U0010ffffa", 3)]:
        assert cursor.execute("SELECT Len(?)", (t,)).fetchone()[0] == units
    assert cursor.execute("SELECT InStr(?, ?)", ("a\ufffe\uffff", "\uffff")).fetchone()[0] == 3
    # U+FFFE and U+FFFF stay two characters, neither equal to U+FFFD.
    assert cursor.execute("SELECT InStr(?, ?)", ("a\ufffd", "\uffff")).fetchone()[0] == 0
    assert cursor.execute("SELECT StrComp(?, ?, 0)", ("\ufffe", "\uffff")).fetchone()[0] == -1
    assert cursor.execute("SELECT AscW(?)", ("\uffff",)).fetchone()[0] == 0xFFFF


def test_half_a_surrogate_pair_made_in_sql_still_reads_as_a_replacement(cursor):
    # char() of a lone surrogate makes bytes that are no UTF-8; such a text
    # reaches the functions in the engine's reading of it, one U+FFFD for
    # the half pair, the characters around it as given.
    for call, want in [("UCase('a' || char(55296) || '\uffff')", "A\ufffd\uffff"),
                       ("StrReverse('\ufffe' || char(56320) || 'b')", "b\ufffd\ufffe"),
                       ("Len('a' || char(55296))", 2)]:
        assert cursor.execute("SELECT " + call).fetchone()[0] == want, call
