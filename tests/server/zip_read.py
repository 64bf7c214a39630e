#!/usr/bin/env python3
"""Reads a zip archive back with Python's zipfile for the zip download tests.

zip_read.py ZIP list          one line per entry: name, flag bits, method, size, CRC, date
zip_read.py ZIP extract DIR   the listing, then every entry written below DIR (CRCs checked)
zip_read.py ZIP test          the listing, then every entry read and its CRC checked
zip_read.py ZIP read NAME     the bytes of one entry on standard output
"""
import sys
import zipfile


def listing(archive):
    for info in archive.infolist():
        print("%s\t%d\t%d\t%d\t%08x\t%04d-%02d-%02d %02d:%02d:%02d" % (
            info.filename, info.flag_bits, info.compress_type, info.file_size, info.CRC,
            *info.date_time))


def main():
    path, mode = sys.argv[1], sys.argv[2]
    with zipfile.ZipFile(path) as archive:
        if mode == "read":
            sys.stdout.buffer.write(archive.read(sys.argv[3]))
            return 0
        listing(archive)
        if mode == "extract":
            archive.extractall(sys.argv[3])
        elif mode == "test":
            bad = archive.testzip()
            if bad is not None:
                print("bad entry: " + bad)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
