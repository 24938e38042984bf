#!/usr/bin/env python3
"""Builds src/jet/JetCollation.inc, the character tables of text index keys.

Reads the collation data files (by default ../shared/data/collation beside the
repository) and writes them as compact constant byte streams that
JetIndex.Keys.cpp expands into its per-character tables on first use. The
generated file is committed; the build never needs the data folder.

    python3 tools/gen_collation.py [DATA_DIR] [OUTPUT]

Stream format (one stream per sort order, code units in ascending order; the
65,536-entry tables leave out U+D800..U+DFFF, which are computed):

  0x80 | (n - 1)   n code units (1..64) that are ignored
  0xC0 | (n - 1)   n code units (1..64) of simple kind whose weight is the
                   previous simple weight plus one, big-endian, same length
  kind | len << 3  one full entry: kind 0..6 (simple, international,
                   international ext, significant, unprintable, unprintable
                   ext, ignored), len the primary weight length 0..8; then the
                   weight bytes; international and international ext: the
                   extra weight length and bytes; international ext: the
                   extension code; unprintable ext: the extra increment.
"""
import hashlib
import os
import sys

SIMPLE, INTERNATIONAL, INTERNATIONAL_EXT, SIGNIFICANT, UNPRINTABLE, UNPRINTABLE_EXT, IGNORED = range(7)

EXPECTED_SHA256 = {
    "index_codes_genleg.txt": "acc97846553560c0b2cdde822c990cea2a2bea733ca071e850e180b9ce3cd9ee",
    "index_codes_ext_genleg.txt": "d60378601aebc22f579b8c5dd35a4c0d3e77c371275372f25511d73fe3e92ae7",
    "index_codes_gen.txt": "a0554f81d328732d3d6fcac5d44476130efeaccb96bdc1eda30590dd71ecb8b5",
    "index_codes_ext_gen.txt": "0f54f68c0592ba5066d505cb3b6782e64edb344da6a0a24959277dea9a478c28",
    "index_codes_gen_97.txt": "ad74d251bd8cf441976446e50d84bc7366c28e0ba2c970ada1b52904d816bad9",
    "index_mappings_ext_gen_97.txt": "60cb99d942c69c778bc4f2162af54168b6b3d631db502bce5d4b3a318883935c",
}


def hex_field(text):
    """Bytes of a hexadecimal field whose first byte may lack its leading zero."""
    if not text:
        return b""
    if len(text) % 2:
        text = "0" + text
    data = bytes.fromhex(text)
    if 0 in data or len(data) > 8:
        raise ValueError("bad weight field %r" % text)
    return data


def parse_line(line):
    """(kind, weight, extra, ext_code, increment) of one data line."""
    tag, rest = line[0], line[1:]
    fields = rest.split(",") if rest else []
    if tag == "X":
        return (IGNORED, b"", b"", 0, 0)
    if tag == "S":
        return (SIMPLE, hex_field(fields[0]), b"", 0, 0)
    if tag == "G":
        return (SIGNIFICANT, hex_field(fields[0]), b"", 0, 0)
    if tag == "U":
        return (UNPRINTABLE, hex_field(fields[0]), b"", 0, 0)
    if tag == "I":
        return (INTERNATIONAL, hex_field(fields[0]), hex_field(fields[1]), 0, 0)
    if tag == "Z":
        flag = fields[2] if len(fields) > 2 else ""
        if flag not in ("", "1"):
            raise ValueError("bad extension flag in %r" % line)
        return (INTERNATIONAL_EXT, hex_field(fields[0]), hex_field(fields[1]), 2 if flag == "1" else 3, 0)
    if tag == "P":
        inc = hex_field(fields[0])
        if len(inc) != 1:
            raise ValueError("bad increment in %r" % line)
        return (UNPRINTABLE_EXT, b"", b"", 0, inc[0])
    raise ValueError("unknown line %r" % line)


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    digest = hashlib.sha256(data).hexdigest()
    if EXPECTED_SHA256.get(name) != digest:
        raise SystemExit("%s: unexpected content (sha256 %s)" % (name, digest))
    text = data.decode("ascii")
    if not text.endswith("\n"):
        raise SystemExit("%s: no final line feed" % name)
    return text[:-1].split("\n")


def incremented(weight):
    n = int.from_bytes(weight, "big") + 1
    if n >= 1 << (8 * len(weight)):
        return None
    return n.to_bytes(len(weight), "big")


def encode_stream(entries):
    out = bytearray()
    last_simple = None
    i = 0
    while i < len(entries):
        kind, weight, extra, ext_code, inc = entries[i]
        if kind == IGNORED:
            n = 1
            while n < 64 and i + n < len(entries) and entries[i + n][0] == IGNORED:
                n += 1
            out.append(0x80 | (n - 1))
            i += n
            continue
        if kind == SIMPLE and last_simple is not None and incremented(last_simple) == weight:
            n = 0
            w = last_simple
            while n < 64 and i + n < len(entries):
                k2, w2 = entries[i + n][0], entries[i + n][1]
                if k2 != SIMPLE or incremented(w) != w2:
                    break
                w = w2
                n += 1
            out.append(0xC0 | (n - 1))
            last_simple = w
            i += n
            continue
        out.append(kind | (len(weight) << 3))
        out += weight
        if kind in (INTERNATIONAL, INTERNATIONAL_EXT):
            out.append(len(extra))
            out += extra
        if kind == INTERNATIONAL_EXT:
            out.append(ext_code)
        if kind == UNPRINTABLE_EXT:
            out.append(inc)
        if kind == SIMPLE:
            last_simple = weight
        i += 1
    return bytes(out)


def c_string(name, data):
    """A C++ array of the bytes, written as string-literal pieces."""
    lines = []
    cur = ""
    for b in data:
        c = chr(b)
        if 0x20 <= b < 0x7F and c not in '\\"?':
            piece = c
        else:
            piece = "\\%03o" % b
        cur += piece
        if len(cur) >= 96:
            lines.append('    "%s"' % cur)
            cur = ""
    if cur:
        lines.append('    "%s"' % cur)
    return ("inline constexpr char %s[] =\n%s;\n"
            "inline constexpr int32_t %sSize = %d;\n") % (name, "\n".join(lines), name, len(data))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    data_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "shared", "data", "collation")
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "src", "jet", "JetCollation.inc")

    def full_table(base, ext):
        base_lines = read_lines(os.path.join(data_dir, base))
        ext_lines = read_lines(os.path.join(data_dir, ext))
        if len(base_lines) != 256 or len(ext_lines) != 63232:
            raise SystemExit("%s/%s: unexpected line counts" % (base, ext))
        # Lines 1..55,040 of the extension file are U+0100..U+D7FF, the rest
        # U+E000..U+FFFF; the surrogate block has no lines.
        return [parse_line(l) for l in base_lines + ext_lines]

    legacy = full_table("index_codes_genleg.txt", "index_codes_ext_genleg.txt")
    general = full_table("index_codes_gen.txt", "index_codes_ext_gen.txt")
    g97_lines = read_lines(os.path.join(data_dir, "index_codes_gen_97.txt"))
    if len(g97_lines) != 256:
        raise SystemExit("index_codes_gen_97.txt: unexpected line count")
    g97 = [parse_line(l) for l in g97_lines]
    mappings = []
    for line in read_lines(os.path.join(data_dir, "index_mappings_ext_gen_97.txt")):
        a, b = line.split(",")
        a, b = int(a), int(b)
        if not (0x152 <= a <= 0x2122 and 0 <= b <= 255):
            raise SystemExit("bad General 97 mapping %r" % line)
        mappings.append((a, b))

    parts = [
        "// Generated by tools/gen_collation.py; do not edit.\n",
        "//\n",
        "// Character tables of text index keys (General legacy, General and\n",
        "// General 97 sort orders) as compact byte streams; see the script for the\n",
        "// stream format. The data comes from the collation resource files of the\n",
        "// Jackcess project (https://github.com/jahlborn/jackcess, commit\n",
        "// 7a3433dc34cfb8d68b2530215b1027b4dec4bdde), Copyright (c) 2008 Health\n",
        "// Market Science, Inc., licensed under the Apache License, Version 2.0\n",
        "// (LICENSE-Apache-2.0-collation.txt in this folder; see COLLATION-NOTICE.md).\n",
        "// The files were re-encoded, not otherwise changed.\n",
        "#pragma once\n\n#include <cstdint>\n\nnamespace ax::jetcollation {\n\n",
        "// U+0000..U+D7FF, U+E000..U+FFFF\n",
        c_string("kLegacySortData", encode_stream(legacy)),
        "\n// U+0000..U+D7FF, U+E000..U+FFFF\n",
        c_string("kGeneralSortData", encode_stream(general)),
        "\n// The 256 entries of the General 97 table\n",
        c_string("kGeneral97SortData", encode_stream(g97)),
        "\n// General 97: code units U+0152..U+2122 that use an entry of the table\n",
        "// (every other code unit of that range uses entry 0).\n",
        "struct TGeneral97Mapping {\n  uint16_t CodeUnit;\n  uint8_t Entry;\n};\n",
        "inline constexpr TGeneral97Mapping kGeneral97SortMappings[] = {\n",
    ]
    for i in range(0, len(mappings), 6):
        parts.append("    " + " ".join("{%d, %d}," % m for m in mappings[i:i + 6]) + "\n")
    parts.append("};\n\n}  // namespace ax::jetcollation\n")
    with open(output, "w", newline="\n") as f:
        f.write("".join(parts))


if __name__ == "__main__":
    main()
