#!/usr/bin/env python3
"""Writes a zip archive of a folder that is the same byte for byte on every run.

Usage: zipdir.py ARCHIVE FOLDER ROOT_NAME

Every entry is stored under ROOT_NAME/, in sorted order, with the time of
SOURCE_DATE_EPOCH (the zip format starts in 1980), Unix permission bits
0755 for programs and 0644 for everything else, and no extra fields.
Debian's zip cannot fix the entries' times, hence this small script on
Python's own zipfile module.
"""
import os
import sys
import time
import zipfile


def entries(folder):
    out = []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in filenames:
            path = os.path.join(dirpath, name)
            out.append((os.path.relpath(path, folder).replace(os.sep, "/"), path))
    return sorted(out)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: zipdir.py ARCHIVE FOLDER ROOT_NAME")
    archive, folder, root = sys.argv[1:]
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    stamp = time.gmtime(epoch)[:6]
    with zipfile.ZipFile(archive, "w") as zf:
        for rel, path in entries(folder):
            info = zipfile.ZipInfo(f"{root}/{rel}", date_time=stamp)
            mode = 0o755 if os.access(path, os.X_OK) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.create_system = 3  # Unix, so that the permission bits are read
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                zf.writestr(info, f.read(), compresslevel=9)


if __name__ == "__main__":
    main()
