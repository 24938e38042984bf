#!/usr/bin/env python3
"""Writes tests/jet/fuzz-regressions/index-leaf-emptied-by-a-copied-page.hex:
a Jet3 file whose text index has an empty page below its root, and the add
that reaches it.

The Table1 of V1997/testV1997.mdb gets 40 rows with long B values, which
gives its index B a root and three leaves; the middle leaf is then
overwritten with an empty leaf page of another table (one page copied over
another). An add whose B value belongs in that leaf is refused; the file is
shrunk page by page (tests/fuzz/minimize_pages.py) while the refusal stays,
adds into the other two leaves succeed, and the refused add succeeds once
the leaf is put back (so that the damage is all that stops it).

Run from the repository root after building jetdump:

    python3 tests/jet/gen/make_index_damage.py [JETDUMP [SAMPLES]]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
JETDUMP = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] != "--check" else os.path.join(ROOT, "build", "tests", "tools", "jetdump")
SAMPLES = sys.argv[2] if len(sys.argv) == 3 else os.environ.get(
    "ACCESS_SAMPLES", os.path.join(os.path.dirname(ROOT), "shared", "data", "access"))
OUT = os.path.join(ROOT, "tests", "jet", "fuzz-regressions", "index-leaf-emptied-by-a-copied-page.hex")
PAGE = 2048                      # Jet3
MASK, MASK_SIZE = 22, 226        # entry-end bitmap of a Jet3 index page
PREV, NEXT, TAIL = 8, 12, 16     # page links of a Jet3 index page
ADD = {"A": "new", "B": "b500xx"}
# Adds into the leaves before and after the damaged one.
SOUND = [{"A": "first", "B": "b100xx"}, {"A": "third", "B": "b900xx"}]


def csv_of(row, folder, name):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(",".join(row) + "\n" + ",".join(row.values()) + "\n")
    return path


def index_pages(data):
    """(number, leaf, entries, tdef, prev, next, tail) of every index page."""
    for n in range(len(data) // PAGE):
        p = data[n * PAGE:(n + 1) * PAGE]
        if p[0] in (3, 4) and p[1] == 1:
            entries = sum(bin(b).count("1") for b in p[MASK:MASK + MASK_SIZE])
            word = lambda o: int.from_bytes(p[o:o + 4], "little")
            yield n, p[0] == 4, entries, word(4), word(PREV), word(NEXT), word(TAIL)


def check(kept, target, add, candidate):
    """The minimiser's test: exits 1, printing the refusal, while the add is
    refused for the empty leaf and succeeds with the leaf put back."""
    data = bytearray(open(candidate, "rb").read())
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "copy.mdb")
        open(copy, "wb").write(data)
        r = subprocess.run([JETDUMP, "--load", copy, "Table1", add], capture_output=True, text=True)
        if r.returncode == 0 or f"index page {target} of table \"Table1\" is empty" not in r.stderr:
            sys.exit(0)
        for k, row in enumerate(SOUND):
            open(copy, "wb").write(data)
            if subprocess.run([JETDUMP, "--load", copy, "Table1", csv_of(row, tmp, f"sound{k}.csv")],
                              capture_output=True).returncode != 0:
                sys.exit(0)
        data[target * PAGE:(target + 1) * PAGE] = open(kept, "rb").read()
        open(copy, "wb").write(data)
        if subprocess.run([JETDUMP, "--load", copy, "Table1", add], capture_output=True).returncode != 0:
            sys.exit(0)
    print(r.stderr, end="")
    sys.exit(1)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        grown = os.path.join(tmp, "grown.mdb")
        shutil.copyfile(os.path.join(SAMPLES, "V1997", "testV1997.mdb"), grown)
        os.chmod(grown, 0o644)
        rng = random.Random(7)
        rows = os.path.join(tmp, "rows.csv")
        with open(rows, "w") as f:
            f.write("A,B\n")
            for i in range(40):
                f.write(f"k{i:03d},b{rng.randrange(1000):03d}{'x' * 90}\n")
        subprocess.run([JETDUMP, "--load", grown, "Table1", rows], check=True, capture_output=True)
        data = bytearray(open(grown, "rb").read())
        pages = list(index_pages(data))
        # The index with a root and leaves linked both ways: its middle leaf.
        middle = [p for p in pages if p[1] and p[4] and p[5]]
        assert len(middle) == 1, middle
        target, tdef = middle[0][0], middle[0][3]
        empty = [p for p in pages if p[1] and p[2] == 0 and p[3] != tdef]
        source = empty[0][0]
        data[target * PAGE:(target + 1) * PAGE] = data[source * PAGE:(source + 1) * PAGE]
        damaged = os.path.join(tmp, "damaged.mdb")
        open(damaged, "wb").write(data)
        add = csv_of(ADD, tmp, "add.csv")
        kept = os.path.join(tmp, "leaf.bin")
        open(kept, "wb").write(open(grown, "rb").read()[target * PAGE:(target + 1) * PAGE])
        shrunk = os.path.join(tmp, "shrunk.hex")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fuzz", "minimize_pages.py"), "--sparse",
                        damaged, shrunk, "--", sys.executable, os.path.abspath(__file__), "--check", JETDUMP,
                        kept, str(target), add], check=True)
        body = open(shrunk).read()
    with open(OUT, "w") as f:
        f.write(f"# made by tests/jet/gen/make_index_damage.py: leaf {target} of index B emptied by a copy "
                f"of page {source} (was: SIGSEGV in TJetIndexPageCache::UpdateParentEntry on the add)\n")
        f.write("# add Table1 " + " ".join(f"{k}={v}" for k, v in ADD.items()) + "\n")
        f.write(body)
    print(OUT)


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "--check":
        JETDUMP = sys.argv[2]
        check(sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6])
    main()
