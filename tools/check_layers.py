#!/usr/bin/env python3
"""Holds the code to the layer order of src/layers.txt.

Checks, and prints one line per breach (exit status 1 when there is any):
  - layers.txt itself: every layer named once, each building only on layers
    listed above it (so the order has no cycle);
  - every folder under src/ that holds sources is a listed layer;
  - every #include "x/..." of a file under src/<layer>/ names the layer
    itself or a layer it reaches through the list;
  - <Layer>Layer.cpp starts exactly the layers its line names (those whose
    folder exists), through their *Layer.h, with no hand-written
    declarations of another layer's start-up;
  - the layer table of docs/architecture.md says what layers.txt says;
  - inside a layer whose folder holds a units.txt (its units, lowest first:
    a unit is the files whose names start with its name and a dot), every
    file belongs to a listed unit and includes the headers of its own unit
    and of units listed above it only.

Usage: check_layers.py [--root DIR]   (DIR: the repository, default: ..)
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
START_DECL = re.compile(r"\bvoid\s+(Start\w+)\s*\(\s*\)\s*;")
START_DEF = re.compile(r"\bvoid\s+(Start\w+)\s*\(\s*\)\s*\{")
START_CALL = re.compile(r"\b(Start[A-Z]\w*)\s*\(\s*\)")
DOC_ROW = re.compile(r"^\|\s*`([\w/]+)`\s*\|([^|]*)\|([^|]*)\|")
SOURCE_EXT = (".h", ".hpp", ".cpp", ".inc")


def read_layers(path, errors):
    """Layer names in order and the direct dependencies of each."""
    order, deps = [], {}
    with open(path, encoding="utf-8") as f:
        for no, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            name, below = words[0], words[1:]
            where = f"src/layers.txt:{no}"
            if name in deps:
                errors.append(f"{where}: layer {name} is listed twice")
                continue
            for d in below:
                if d not in deps:
                    errors.append(f"{where}: {name} builds on {d}, which is not listed above it")
            order.append(name)
            deps[name] = [d for d in below if d in deps]
    return order, deps


def reach(deps):
    """Every layer each layer reaches through the list, itself included."""
    out = {}
    for name in deps:  # listed lowest first, so the layers below are done
        r = {name}
        for d in deps[name]:
            r |= out[d]
        out[name] = r
    return out


def layer_of(path, layers):
    """The layer a path under src/ belongs to: its longest listed prefix."""
    folder = os.path.dirname(path)
    while folder:
        if folder in layers:
            return folder
        folder = os.path.dirname(folder)
    return None


def source_files(src):
    for base, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SOURCE_EXT):
                yield os.path.relpath(os.path.join(base, f), src).replace(os.sep, "/")


def check_includes(src, layers, reached, errors):
    folders = set()
    for rel in source_files(src):
        own = layer_of(rel, layers)
        if own is None:
            folder = os.path.dirname(rel)
            if folder and folder not in folders:
                folders.add(folder)
                errors.append(f"src/{folder}: holds sources but is no layer of src/layers.txt")
            continue
        with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
            for no, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m or "/" not in m.group(1):
                    continue
                target = layer_of(m.group(1), layers)
                if target is None:
                    errors.append(f"src/{rel}:{no}: includes {m.group(1)}, which is in no layer")
                elif target not in reached[own]:
                    errors.append(f"src/{rel}:{no}: {own} includes {m.group(1)}, "
                                  f"but {own} does not build on {target}")


def unit_of(name):
    """The unit of a file name: the name up to its first dot."""
    return name.split(".", 1)[0]


def check_units(src, layers, errors):
    """The order of the units inside each layer that lists them."""
    for layer in sorted(layers):
        listing = os.path.join(src, layer, "units.txt")
        if not os.path.isfile(listing):
            continue
        order = []
        with open(listing, encoding="utf-8") as f:
            for no, line in enumerate(f, 1):
                words = line.split("#", 1)[0].split()
                if not words:
                    continue
                if words[0] in order:
                    errors.append(f"src/{layer}/units.txt:{no}: unit {words[0]} is listed twice")
                else:
                    order.append(words[0])
        rank = {u: i for i, u in enumerate(order)}
        folder = os.path.join(src, layer)
        for name in sorted(os.listdir(folder)):
            if not name.endswith(SOURCE_EXT):
                continue
            rel = f"src/{layer}/{name}"
            own = unit_of(name)
            if own not in rank:
                errors.append(f"{rel}: unit {own} is not listed in src/{layer}/units.txt")
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                for no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or os.path.dirname(m.group(1)) != layer:
                        continue
                    target = unit_of(os.path.basename(m.group(1)))
                    if target in rank and rank[target] > rank[own]:
                        errors.append(f"{rel}:{no}: unit {own} includes {m.group(1)} of unit "
                                      f"{target}, which src/{layer}/units.txt lists after it")


def check_startup(src, order, deps, errors):
    present = [n for n in order if os.path.isdir(os.path.join(src, n))]
    starts = {}  # Start function -> (layer, header)
    for n in present:
        for f in sorted(os.listdir(os.path.join(src, n))):
            if f.endswith("Layer.h"):
                with open(os.path.join(src, n, f), encoding="utf-8") as h:
                    for fn in START_DECL.findall(h.read()):
                        starts[fn] = (n, f"{n}/{f}")
    for n in present:
        # A layer's start-up unit is the *Layer.cpp whose own header declares
        # a Start function; other classes may end in "Layer" too (a
        # handshake layer, a record layer) without starting anything.
        def declares_start(unit):
            header = os.path.join(src, n, unit[:-len(".cpp")] + ".h")
            if not os.path.isfile(header):
                return False
            with open(header, encoding="utf-8") as h:
                return bool(START_DECL.search(h.read()))
        units = [f for f in sorted(os.listdir(os.path.join(src, n)))
                 if f.endswith("Layer.cpp") and declares_start(f)]
        for unit in units:
            rel = f"src/{n}/{unit}"
            with open(os.path.join(src, n, unit), encoding="utf-8") as f:
                text = f.read()
            own = set(START_DEF.findall(text))
            for fn in START_DECL.findall(text):
                errors.append(f"{rel}: declares {fn}() itself instead of including its *Layer.h")
            called = {}
            for fn in START_CALL.findall(text):
                if fn in own:
                    continue
                if fn not in starts:
                    unknown = f"{rel}: calls {fn}(), which no *Layer.h declares"
                    if unknown not in errors:
                        errors.append(unknown)
                    continue
                called[starts[fn][0]] = starts[fn][1]
            wanted = {d for d in deps[n] if d in present}
            for d in sorted(wanted - set(called)):
                errors.append(f"{rel}: {n} builds on {d} but does not start it")
            for d in sorted(set(called) - wanted):
                errors.append(f"{rel}: starts {d}, which src/layers.txt does not list under {n}")
            includes = set(INCLUDE.findall(text))
            for d, header in sorted(called.items()):
                if header not in includes:
                    errors.append(f"{rel}: starts {d} without including {header}")


def check_doc(doc, order, deps, reached, errors):
    """The table rows | `layer` | builds on | may also include | ... |."""
    if not os.path.exists(doc):
        errors.append("docs/architecture.md: missing")
        return
    rows = {}
    with open(doc, encoding="utf-8") as f:
        for line in f:
            m = DOC_ROW.match(line)
            if m:
                names = [sorted(re.findall(r"`([\w/]+)`", c)) for c in (m.group(2), m.group(3))]
                rows[m.group(1)] = names
    if list(rows) != order:
        errors.append("docs/architecture.md: the layer table lists "
                      f"{' '.join(rows)}; src/layers.txt lists {' '.join(order)}")
    for n in order:
        if n not in rows:
            continue
        direct, more = rows[n]
        if direct != sorted(deps[n]):
            errors.append(f"docs/architecture.md: {n} builds on {' '.join(direct) or 'nothing'}; "
                          f"src/layers.txt says {' '.join(sorted(deps[n])) or 'nothing'}")
        indirect = sorted(reached[n] - {n} - set(deps[n]))
        if more != indirect:
            errors.append(f"docs/architecture.md: {n} may also include {' '.join(more) or 'nothing'}; "
                          f"through src/layers.txt it reaches {' '.join(indirect) or 'nothing'}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = ap.parse_args(argv)
    src = os.path.join(args.root, "src")
    errors = []
    order, deps = read_layers(os.path.join(src, "layers.txt"), errors)
    reached = reach(deps)
    check_includes(src, set(order), reached, errors)
    check_units(src, set(order), errors)
    check_startup(src, order, deps, errors)
    check_doc(os.path.join(args.root, "docs", "architecture.md"), order, deps, reached, errors)
    for e in errors:
        print(e)
    if not errors:
        print(f"layers: {len(order)} in order, includes, units and start-up agree")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
