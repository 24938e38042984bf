#!/usr/bin/env python3
"""Prints "zone unix_seconds offset_seconds" lines: the UTC offset that
zoneinfo gives for a fixed-seed sample of instants from 1900 to 2100 and for
the seconds around a few daylight-saving changes. DateUtilsTest runs it and
compares the C library's answer under TZ=zone."""
import datetime
import random
import sys
import zoneinfo

ZONES = ["Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata", "UTC"]
# 2024-03-31T01:00Z (Berlin), 2024-10-27T01:00Z (Berlin), 2024-03-10T07:00Z
# (New York), 2024-04-06T15:00Z (Lord Howe, half an hour back), 1945-09-30T23:00Z.
CHANGES = [1711846800, 1729990800, 1710054000, 1712415600, -765414000]


def main():
    rnd = random.Random(7)
    lo = int(datetime.datetime(1900, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
    hi = int(datetime.datetime(2100, 1, 1, tzinfo=datetime.timezone.utc).timestamp())
    for name in ZONES:
        z = zoneinfo.ZoneInfo(name)
        points = [rnd.randint(lo, hi) for _ in range(200)]
        for c in CHANGES:
            points += [c - 1, c, c + 1]
        for u in points:
            off = datetime.datetime.fromtimestamp(u, z).utcoffset()
            print(name, u, int(off.total_seconds()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
