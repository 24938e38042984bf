#!/usr/bin/env python3
"""Writes the class list of each layer's README (src/<layer>/README.md).

The list names every class, struct and exception declared at namespace level in
the layer's headers, the header that declares it and the .cpp files that define
its members. The text above the line "## Classes" is kept; a new README starts with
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
# The start of a member definition at namespace level: "... TName::Member(".
DEFINITION = re.compile(r"^[\w:<>*&, ]*?\b(\w+)::~?\w+\s*\(", re.M)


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


def definitions(folder, cpps):
    """For each class name, the .cpp files that define a member of it."""
    found = {}
    for f in cpps:
        with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as src:
            for name in set(DEFINITION.findall(src.read())):
                found.setdefault(name, []).append(f)
    return found


def class_table(folder):
    files = sorted(f for f in os.listdir(folder) if os.path.isfile(os.path.join(folder, f)))
    headers = [f for f in files if f.endswith(".h")]
    defined = definitions(folder, [f for f in files if f.endswith(".cpp")])
    rows = []
    for h in headers:
        for name in declared(os.path.join(folder, h)):
            impl = ", ".join(f"`{p}`" for p in sorted(defined.get(name, []))) or "(in the header)"
            rows.append(f"| `{name}` | `{h}` | {impl} |")
    if not rows:
        return "No classes yet.\n"
    return ("| Class | Declared in | Members defined in |\n|---|---|---|\n" + "\n".join(rows) + "\n")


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
