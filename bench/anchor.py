"""The anchor of the benchmarks: Python's sqlite3 over a copy of the same
rows, in the layout sqlite3 is fastest in.

A table whose key is an integer ID is mirrored with `ID INTEGER PRIMARY KEY`,
so that the key is sqlite3's own row id (an untyped `PRIMARY KEY(ID)` would
make every keyed lookup, UPDATE, DELETE and INSERT go through a second
index, 1.2-1.4x slower than sqlite3 at its best). Date values go in as their
text, as the module shows them to the engine; other columns are untyped.
"""
import sqlite3


def plain(row):
    """A row as sqlite3 binds it: dates and times as their ISO text."""
    return tuple(str(v) if hasattr(v, "isoformat") else v for v in row)


def mirror_table(cur, lite, table, key="ID", indexes=(), chunk=50000):
    """Copies the rows of cur's last SELECT * FROM table into a new table of
    the same name in the sqlite3 connection lite, with key as its INTEGER
    PRIMARY KEY and an index per (name, columns) of indexes, made after the
    rows as a bulk load would. Returns the count of rows."""
    names = [d[0] for d in cur.description]
    columns = [f"{n} INTEGER PRIMARY KEY" if n == key else n for n in names]
    lite.execute(f"CREATE TABLE {table}({', '.join(columns)})")
    insert = f"INSERT INTO {table} VALUES({', '.join('?' * len(names))})"
    count = 0
    while rows := cur.fetchmany(chunk):
        lite.executemany(insert, [plain(r) for r in rows])
        count += len(rows)
    for name, cols in indexes:
        lite.execute(f"CREATE INDEX {name} ON {table}({cols})")
    lite.commit()
    return count


def alternate(runs, *sides):
    """The best time of each side over runs, the sides taken in turn within
    every run, so that each meets the same load. Each side is a function
    returning a time (or a list of times, taken element by element)."""
    results = [[] for _ in sides]
    for _ in range(runs):
        for got, side in zip(results, sides):
            got.append(side())
    best = []
    for got in results:
        if isinstance(got[0], (list, tuple)):
            best.append([min(t) for t in zip(*got)])
        else:
            best.append(min(got))
    return best
