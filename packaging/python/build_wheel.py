#!/usr/bin/env python3
"""Builds zindle's wheel for one platform with Python's standard library only.

Usage: build_wheel.py OUT_DIR VERSION PLATFORM_TAG PROGRAM README

A wheel is a zip archive with the package's files and a .dist-info folder
(METADATA, WHEEL, RECORD). This one holds the program as package data
(zindle/bin/zindle in site-packages) and a small shell launcher as a script
(zindle-VERSION.data/scripts/zindle, which pip puts in the environment's bin
folder).

The Windows wheel (a PLATFORM_TAG beginning with "win") holds the program as
zindle/bin/zindle.exe and names a console-script entry instead of a script:
pip, pipx and uv make zindle.exe in Scripts from it, a real executable that
runs `zindle._main`, which starts the program where it lies. So the program
always runs from site-packages, where `zindle upgrade` tells pip, pipx, uv
and uvx apart by the path, and the entry keeps working when pipx copies it
out of the environment (Windows has no symbolic links for it to make); a
copy of the program itself in Scripts would be taken for a manual
download. Entries are sorted, stamped with SOURCE_DATE_EPOCH and carry fixed
permission bits, so the same inputs give the same bytes. No build backend
is needed for this, so none is used.
"""
import base64
import hashlib
import os
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def digest(data):
    raw = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: build_wheel.py OUT_DIR VERSION PLATFORM_TAG PROGRAM README")
    out, version, platform_tag, program, readme = sys.argv[1:]
    tag = f"py3-none-{platform_tag}"
    info = f"zindle-{version}.dist-info"
    with open(program, "rb") as f:
        program_bytes = f.read()
    with open(os.path.join(HERE, "zindle-launcher.sh"), "rb") as f:
        launcher = f.read()
    with open(os.path.join(HERE, "__init__.py"), "rb") as f:
        init = f.read().replace(b"@VERSION@", version.encode())
    with open(readme, "rb") as f:
        description = f.read()

    metadata = (
        "Metadata-Version: 2.1\n"
        "Name: zindle\n"
        f"Version: {version}\n"
        "Summary: Zindle — multi-tenant memory for AI agents: the command-line client and the MCP bridge.\n"
        "Home-page: https://github.com/TarnwickLabs/homebrew-vyr\n"
        "Requires-Python: >=3.8\n"
        "Description-Content-Type: text/markdown\n"
        "\n"
    ).encode() + description
    wheel = (
        "Wheel-Version: 1.0\n"
        "Generator: zindle build_wheel.py\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {tag}\n"
    ).encode()

    # (name in the archive, bytes, executable)
    if platform_tag.startswith("win"):
        entry_points = b"[console_scripts]\nzindle = zindle:_main\n"
        files = [
            ("zindle/__init__.py", init, False),
            ("zindle/bin/zindle.exe", program_bytes, True),
            (f"{info}/METADATA", metadata, False),
            (f"{info}/WHEEL", wheel, False),
            (f"{info}/entry_points.txt", entry_points, False),
        ]
    else:
        files = [
            ("zindle/__init__.py", init, False),
            ("zindle/bin/zindle", program_bytes, True),
            (f"zindle-{version}.data/scripts/zindle", launcher, True),
            (f"{info}/METADATA", metadata, False),
            (f"{info}/WHEEL", wheel, False),
        ]
    record = "".join(f"{name},{digest(data)},{len(data)}\n" for name, data, _ in files)
    record += f"{info}/RECORD,,\n"
    files.append((f"{info}/RECORD", record.encode(), False))

    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    stamp = time.gmtime(epoch)[:6]
    path = os.path.join(out, f"zindle-{version}-{tag}.whl")
    with zipfile.ZipFile(path, "w") as zf:
        # The .dist-info folder goes last, RECORD at its very end.
        for name, data, executable in files:
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.external_attr = (0o100000 | (0o755 if executable else 0o644)) << 16
            entry.create_system = 3
            entry.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(entry, data, compresslevel=9)
    print(path)


if __name__ == "__main__":
    main()
