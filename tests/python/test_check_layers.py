"""The layer check (tools/check_layers.py) on small trees: a tree that keeps to
its layers.txt passes, and each kind of breach is reported with its place."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "tools", "check_layers.py")

LAYERS = "# lowest first\nlow\nmid low\ntop mid\n"
DOC = """| Layer | Builds on | May also include | Holds |
|---|---|---|---|
| `low` | — | — | x |
| `mid` | `low` | — | x |
| `top` | `mid` | `low` | x |
"""
FILES = {
    "src/layers.txt": LAYERS,
    "docs/architecture.md": DOC,
    "src/low/Low.h": "#pragma once\n",
    "src/low/LowLayer.h": "void StartLow();\nvoid StopLow();\n",
    "src/low/LowLayer.cpp": '#include "low/LowLayer.h"\nvoid StartLow() {}\n',
    "src/mid/MidLayer.h": "void StartMid();\n",
    "src/mid/MidLayer.cpp": ('#include "mid/MidLayer.h"\n#include "low/LowLayer.h"\n'
                             "void StartMid() { StartLow(); }\n"),
    "src/mid/Mid.cpp": '#include "low/Low.h"\n#include "Local.inc"\n#include <vector>\n',
    "src/top/TopLayer.h": "void StartTop();\n",
    "src/top/TopLayer.cpp": ('#include "top/TopLayer.h"\n#include "mid/MidLayer.h"\n'
                             "void StartTop() { StartMid(); }\n"),
    "src/top/Top.cpp": '#include "low/Low.h"\n#include "mid/MidLayer.h"\n',
    # The units of the top layer, lowest first.
    "src/top/units.txt": "TopBase  # the lowest\nTopLayer\nTop\n",
    "src/top/TopBase.h": "#pragma once\n",
    "src/top/TopBase.Part.cpp": '#include "top/TopBase.h"\n',
}


def run(tmp_path, changes):
    files = dict(FILES)
    files.update(changes)
    for rel, text in files.items():
        if text is None:
            continue
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    r = subprocess.run([sys.executable, CHECK, "--root", str(tmp_path)],
                       capture_output=True, text=True)
    return r.returncode, r.stdout


def test_a_tree_that_keeps_its_order_passes(tmp_path):
    code, out = run(tmp_path, {})
    assert code == 0, out


CASES = [
    ("upward include",
     {"src/mid/Mid.cpp": '#include "low/Low.h"\n\n#include "top/TopLayer.h"\n'},
     "src/mid/Mid.cpp:3: mid includes top/TopLayer.h, but mid does not build on top"),
    ("include of a folder that is no layer",
     {"src/low/Low.h": '#pragma once\n#include "other/X.h"\n'},
     "src/low/Low.h:2: includes other/X.h, which is in no layer"),
    ("sources in an unlisted folder",
     {"src/extra/Extra.cpp": "int X;\n"},
     "src/extra: holds sources but is no layer of src/layers.txt"),
    ("layer building on one listed later",
     {"src/layers.txt": "low mid\nmid low\ntop mid\n"},
     "src/layers.txt:1: low builds on mid, which is not listed above it"),
    ("start-up declared by hand",
     {"src/top/TopLayer.cpp": ('#include "top/TopLayer.h"\n#include "mid/MidLayer.h"\n'
                               "void StartMid();\nvoid StartTop() { StartMid(); }\n")},
     "src/top/TopLayer.cpp: declares StartMid() itself instead of including its *Layer.h"),
    ("a layer it builds on is not started",
     {"src/mid/MidLayer.cpp": '#include "mid/MidLayer.h"\nvoid StartMid() {}\n'},
     "src/mid/MidLayer.cpp: mid builds on low but does not start it"),
    ("starting a layer it does not build on",
     {"src/top/TopLayer.cpp": ('#include "top/TopLayer.h"\n#include "mid/MidLayer.h"\n'
                               '#include "low/LowLayer.h"\n'
                               "void StartTop() { StartMid(); StartLow(); }\n")},
     "src/top/TopLayer.cpp: starts low, which src/layers.txt does not list under top"),
    ("starting without the layer's header",
     {"src/top/TopLayer.cpp": '#include "top/TopLayer.h"\nvoid StartTop() { StartMid(); }\n'},
     "src/top/TopLayer.cpp: starts mid without including mid/MidLayer.h"),
    ("the document's table disagrees",
     {"docs/architecture.md": DOC.replace("| `top` | `mid` | `low` |", "| `top` | `low` | `mid` |")},
     "docs/architecture.md: top builds on low; src/layers.txt says mid"),
    ("the document's reach disagrees",
     {"docs/architecture.md": DOC.replace("| `top` | `mid` | `low` |", "| `top` | `mid` | — |")},
     "docs/architecture.md: top may also include nothing; through src/layers.txt it reaches low"),
    ("a unit includes one listed after it",
     {"src/top/TopBase.Part.cpp": '#include "top/TopBase.h"\n#include "top/TopLayer.h"\n'},
     "src/top/TopBase.Part.cpp:2: unit TopBase includes top/TopLayer.h of unit TopLayer, "
     "which src/top/units.txt lists after it"),
    ("a file of no listed unit",
     {"src/top/Stray.cpp": "int X;\n"},
     "src/top/Stray.cpp: unit Stray is not listed in src/top/units.txt"),
    ("a unit listed twice",
     {"src/top/units.txt": "TopBase\nTopLayer\nTop\nTopBase\n"},
     "src/top/units.txt:4: unit TopBase is listed twice"),
    ("the document misses a layer",
     {"docs/architecture.md": DOC.replace("| `mid` | `low` | — | x |\n", "")},
     "docs/architecture.md: the layer table lists low top; src/layers.txt lists low mid top"),
]


@pytest.mark.parametrize("name,changes,expected", CASES, ids=[c[0] for c in CASES])
def test_each_breach_is_reported(tmp_path, name, changes, expected):
    code, out = run(tmp_path, changes)
    assert code == 1
    assert expected in out.splitlines(), out


def test_a_class_named_like_a_layer_is_no_start_up_unit(tmp_path):
    # A handshake layer class of the mid layer calls functions that begin
    # with "Start" but is no start-up file: its header declares none.
    code, out = run(tmp_path, {
        "src/mid/MidHandshakeLayer.h": "#pragma once\nclass THandshakeLayer {};\n",
        "src/mid/MidHandshakeLayer.cpp": ('#include "mid/MidHandshakeLayer.h"\n'
                                          "void Go() { StartHandshake(); }\n"),
    })
    assert code == 0, out


def test_the_repository_keeps_its_order():
    r = subprocess.run([sys.executable, CHECK, "--root", ROOT], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
