"""Prints one table of an Access file, read through the module with
SELECT * and fetchall, as CSV in the layout of jetdump's export: dates as
YYYY-MM-DD HH:MM:SS with the fraction of a second when there is one, bytes
in upper-case hexadecimal, Yes/No as 1 or 0, NULL as an empty field.

    python3 access_csv.py FILE TABLE [fetchone|fetchmany|fetchall|iterate]
"""
import csv
import datetime
import decimal
import sys

import access


def cell(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, (int, decimal.Decimal)):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, datetime.datetime):
        text = f"{v.year:04d}" + v.strftime("-%m-%d %H:%M:%S")
        return text + (f".{v.microsecond:06d}".rstrip("0") if v.microsecond else "")
    if isinstance(v, datetime.date):
        return f"{v.year:04d}" + v.strftime("-%m-%d 00:00:00")
    if isinstance(v, datetime.time):
        return "1899-12-30 " + v.strftime("%H:%M:%S")
    if isinstance(v, (bytes, access.binary)):
        return bytes(v).hex().upper()
    return str(v)


def rows(cur, how):
    if how == "fetchone":
        while (row := cur.fetchone()) is not None:
            yield row
    elif how == "fetchmany":
        while batch := cur.fetchmany(7):
            yield from batch
    elif how == "iterate":
        yield from cur
    else:
        yield from cur.fetchall()


def main(path, table, how="fetchall"):
    con = access.connect(Database=path, ReadOnly=True)
    cur = con.cursor()
    cur.execute('SELECT * FROM "' + table.replace('"', '""') + '"')
    out = csv.writer(sys.stdout, lineterminator="\r\n")
    out.writerow([d[0] for d in cur.description])
    for row in rows(cur, how):
        out.writerow([cell(v) for v in row])
    con.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
