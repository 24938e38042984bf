"""Every index entry of every sample file verifies.

`jetdump --check-indexes FILE` builds the key of every row of every table
(system tables and the catalog included) again, compares it byte for byte,
row id included, with the entries stored in the index's leaf pages, and
walks each tree from its root. It ends with "index entries verified: N/M".

jetdump is found at $ACCESS_JETDUMP, else $ACCESS_BUILD_DIR/tests/tools/jetdump,
else build/tests/tools/jetdump.
"""

import re
import subprocess

import pytest

from conftest import require_jetdump, sample_files


# Indexes over a column type the engine does not know are skipped.
UNKNOWN_TYPE_FILES = {"unsupportedFieldsTestV2007.accdb"}


@pytest.mark.parametrize("path", sample_files(), ids=lambda p: p.name)
def test_every_index_entry_verifies(path):
    jd = require_jetdump()
    r = subprocess.run([str(jd), "--check-indexes", str(path)], capture_output=True, text=True,
                       timeout=300)
    lines = r.stdout.splitlines()
    assert lines, r.stderr
    m = re.fullmatch(r"index entries verified: (\d+)/(\d+)", lines[-1])
    assert m, r.stdout[-2000:] + r.stderr
    verified, total = int(m.group(1)), int(m.group(2))
    problems = lines[:-1]
    skipped = [s for s in problems if s.endswith("skipped: a column of an unsupported type")]
    if path.name not in UNKNOWN_TYPE_FILES:
        assert not skipped
    assert [s for s in problems if s not in skipped] == []
    assert verified == total
    assert r.returncode == 0
    if path.stat().st_size > 100_000:
        assert total > 0
