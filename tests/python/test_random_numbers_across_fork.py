"""A child made by fork draws random numbers of its own: the engine's
generator, whose state the child inherits, must not give the child the very
values the parent draws next (two "random" keys or names alike)."""

import pytest

from conftest import child_output, sample_copy

# The parent draws once (the generator is seeded), forks, and both draw the
# next 16 bytes, through the module or through Python's own sqlite3 module,
# which uses the same engine.
DRAWS = r"""
import os, sqlite3, sys
import access
access_path, via = sys.argv[1:3]

def draw():
    if via == "access":
        c = access.connect(Database=access_path)
        v = c.cursor().execute("SELECT randomblob(16)").fetchone()[0]
        c.close()
    else:
        c = sqlite3.connect(":memory:")
        v = c.execute("SELECT randomblob(16)").fetchone()[0]
        c.close()
    return bytes(v).hex()

draw()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(w, draw().encode())
    os._exit(0)
mine = draw()
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), mine, os.read(r, 64).decode())
"""


@pytest.mark.parametrize("via", ["access", "sqlite3"])
def test_parent_and_child_draw_different_random_numbers(samples, tmp_path, via):
    path = sample_copy(samples, "V2000/testV2000.mdb", tmp_path)
    code, parents, childs = child_output(DRAWS, path, via).split()
    assert code == "0"
    assert len(parents) == len(childs) == 32
    assert parents != childs
