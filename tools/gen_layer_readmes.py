#!/usr/bin/env python3
"""Writes the class list of each layer's README (src/<layer>/README.md).

The list names every class, struct and exception declared at namespace level in
the layer's headers, the header that declares it and the .cpp files that
implement that header (a part file X.Topic.cpp belongs to X.h unless X.Topic.h
exists). The text above the line "## Classes" is kept; a new README starts with
the layer's name. Run it after adding, moving or renaming classes:

    python3 tools/gen_layer_readmes.py
"""

import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "src")
MARK = "## Classes"
CLASS = re.compile(r"^(?:class|struct)\s+(?:\[\[\w+\]\]\s+)?(\w+)\b[^;]*$")
EXCEPTION = re.compile(r"^AX_EXCEPTION\(\s*(\w+)\s*,")


def layers():
    with open(os.path.join(SRC, "layers.txt"), encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if words and os.path.isdir(os.path.join(SRC, words[0])):
                yield words[0]


def declared(path):
    names = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = CLASS.match(line) or EXCEPTION.match(line)
            if m and m.group(1) not in names:
                names.append(m.group(1))
    return names


def owner(cpp_stem, header_stems):
    best = None
    for h in header_stems:
        if (cpp_stem == h or cpp_stem.startswith(h + ".")) and (best is None or len(h) > len(best)):
            best = h
    return best


def class_table(folder):
    files = sorted(f for f in os.listdir(folder) if os.path.isfile(os.path.join(folder, f)))
    headers = [f for f in files if f.endswith(".h")]
    stems = [h[:-2] for h in headers]
    parts = {s: [] for s in stems}
    for f in files:
        if f.endswith(".cpp"):
            o = owner(f[:-4], stems)
            if o:
                parts[o].append(f)
    rows = []
    for h, stem in zip(headers, stems):
        impl = ", ".join(f"`{p}`" for p in parts[stem]) or "(header only)"
        for name in declared(os.path.join(folder, h)):
            rows.append(f"| `{name}` | `{h}` | {impl} |")
    if not rows:
        return "No classes yet.\n"
    return ("| Class | Declared in | Implemented in |\n|---|---|---|\n" + "\n".join(rows) + "\n")


def main():
    for layer in layers():
        folder = os.path.join(SRC, layer)
        path = os.path.join(folder, "README.md")
        head = f"# {layer}\n\n"
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            head = text.split(MARK, 1)[0]
        body = (f"{MARK}\n\nWritten by tools/gen_layer_readmes.py from the headers; "
                "run it again after changing them.\n\n" + class_table(folder))
        with open(path, "w", encoding="utf-8") as f:
            f.write(head + body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
