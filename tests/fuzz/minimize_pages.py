#!/usr/bin/env python3
"""Shrinks an Access file that makes a program fail, page by page.

libFuzzer's own minimiser removes bytes, which shifts every later page and
so rarely keeps a database file failing; this one keeps the page layout:

  1. cuts whole pages off the end while the failure stays,
  2. zeroes whole pages, then ever smaller blocks inside the pages left,
  3. cuts the trailing zero bytes.

    minimize_pages.py [--sparse] [--expect TEXT] CRASH OUT -- PROGRAM [ARGS...]

PROGRAM is run with the candidate file as its last argument; the failure
"stays" when it exits non-zero and, with --expect TEXT, prints TEXT (on
stdout or stderr). Typically PROGRAM is a fuzz target built before the fix.
"""
import argparse
import os
import subprocess
import sys
import tempfile


def write_sparse(path, data, gap=8):
    """Writes `size N`, then one `OFFSET HEX` line per run of bytes that are
    not zero (runs closer than `gap` zero bytes are joined); every other byte
    of the file is zero."""
    lines = [f"size {len(data)}"]
    i = 0
    while i < len(data):
        if data[i] == 0:
            i += 1
            continue
        j = i
        zeros = 0
        k = i
        while k < len(data) and zeros < gap:
            if data[k]:
                j = k + 1
                zeros = 0
            else:
                zeros += 1
            k += 1
        for s in range(i, j, 32):
            e = min(s + 32, j)
            lines.append(f"{s:08x} {data[s:e].hex()}")
        i = j
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("crash")
    ap.add_argument("out")
    ap.add_argument("--expect", default=None, help="text the failure must print")
    ap.add_argument("--min-block", type=int, default=16)
    ap.add_argument("--sparse", action="store_true",
                    help="write OUT as the sparse text the regression test reads")
    argv = sys.argv[1:]
    if "--" not in argv:
        ap.error("no program given (PROGRAM follows --)")
    cut = argv.index("--")
    a = ap.parse_args(argv[:cut])
    cmd = argv[cut + 1 :]
    if not cmd:
        ap.error("no program given")

    data = bytearray(open(a.crash, "rb").read())
    page = 2048 if len(data) > 0x14 and data[0x14] == 0 else 4096
    fd, probe = tempfile.mkstemp(suffix=".mdb")
    os.close(fd)
    runs = 0

    def fails(b):
        nonlocal runs
        runs += 1
        with open(probe, "wb") as f:
            f.write(b)
        try:
            r = subprocess.run(cmd + [probe], capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            return a.expect is None
        if r.returncode == 0:
            return False
        return a.expect is None or a.expect.encode() in r.stdout + r.stderr

    if not fails(data):
        sys.exit("the input does not fail as expected")

    # 1. Whole pages off the end (halving, then one at a time).
    n = (len(data) + page - 1) // page
    step = max(n // 2, 1)
    while step >= 1:
        while n - step >= 1 and fails(data[: (n - step) * page]):
            n -= step
        step //= 2
    data = data[: n * page]

    # 2. Zero pages, then blocks within them.
    block = page
    while block >= a.min_block:
        for off in range(0, len(data), block):
            chunk = data[off : off + block]
            if not any(chunk):
                continue
            trial = bytearray(data)
            trial[off : off + block] = bytes(len(chunk))
            if fails(trial):
                data = trial
        block //= 2

    # 3. Trailing zeros.
    end = len(data)
    while end > 0 and data[end - 1] == 0:
        end -= 1
    lo, hi = end, len(data)
    if fails(data[:lo]):
        data = data[:lo]
    else:
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if fails(data[:mid]):
                hi = mid
            else:
                lo = mid
        data = data[:hi]

    if a.sparse:
        write_sparse(a.out, data)
    else:
        with open(a.out, "wb") as f:
            f.write(data)
    os.unlink(probe)
    nonzero = sum(1 for b in data if b)
    print(f"{a.out}: {len(data)} bytes ({nonzero} non-zero), page {page}, {runs} runs")


if __name__ == "__main__":
    main()
