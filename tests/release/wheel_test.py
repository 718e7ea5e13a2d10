#!/usr/bin/env python3
"""The wheels of packaging/python/build_wheel.py, read as pip reads them.

The Windows wheel cannot be installed here, so its contents are checked:
the file list, the console-script entry that makes Scripts' zindle.exe,
the WHEEL tag, and every RECORD line's hash and size against the bytes in
the archive; the Linux wheel the same way (pip installs it in
release.test.mjs). Two builds from the same inputs must be the same bytes.

Usage: tests/release/wheel_test.py [WHEEL...]
With no argument the wheels are built from stand-in programs; given
wheels (the ones scripts/release.sh made) are checked as they are.
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "packaging", "python", "build_wheel.py")
VERSION = "1.2.3"
GIVEN = sys.argv[1:]


def build(out, tag, program_bytes, epoch="1700000000"):
    program = os.path.join(out, "program")
    with open(program, "wb") as f:
        f.write(program_bytes)
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    path = subprocess.run(
        [sys.executable, BUILD, out, VERSION, tag, program, os.path.join(REPO, "README.md")],
        check=True, capture_output=True, text=True, env=env).stdout.strip()
    os.remove(program)
    return path


def record_problems(zf):
    """What is wrong with the RECORD of an open wheel (an empty list when nothing)."""
    names = zf.namelist()
    info = [n for n in names if n.endswith(".dist-info/RECORD")]
    if len(info) != 1:
        return [f"RECORD files: {info}"]
    problems = []
    listed = set()
    for line in zf.read(info[0]).decode().splitlines():
        name, digest, size = line.rsplit(",", 2)
        listed.add(name)
        if name == info[0]:
            if digest or size:
                problems.append("RECORD lists a hash for itself")
            continue
        data = zf.read(name)
        want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if digest != want:
            problems.append(f"{name}: RECORD says {digest}, the bytes give {want}")
        if size != str(len(data)):
            problems.append(f"{name}: RECORD says {size} bytes, the archive holds {len(data)}")
    if listed != set(names):
        problems.append(f"RECORD lists {sorted(listed)}, the archive holds {sorted(names)}")
    if names[-1] != info[0]:
        problems.append(f"RECORD is not the last entry ({names[-1]} is)")
    return problems


class WindowsWheel(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.exe = b"MZ stand-in of zindle.exe\x00\xff" * 100

    def test_holds_the_program_and_a_console_script_entry(self):
        path = build(self.tmp.name, "win_amd64", self.exe)
        self.assertEqual(os.path.basename(path), f"zindle-{VERSION}-py3-none-win_amd64.whl")
        info = f"zindle-{VERSION}.dist-info"
        with zipfile.ZipFile(path) as zf:
            self.assertEqual(zf.namelist(), [
                "zindle/__init__.py",
                "zindle/bin/zindle.exe",
                f"{info}/METADATA",
                f"{info}/WHEEL",
                f"{info}/entry_points.txt",
                f"{info}/RECORD",
            ])
            self.assertEqual(zf.read("zindle/bin/zindle.exe"), self.exe)
            # No script of the Linux wheel: the console-script entry makes the
            # command (a shell script would not run on Windows).
            self.assertFalse([n for n in zf.namelist() if ".data/" in n])
            self.assertEqual(zf.read(f"{info}/entry_points.txt").decode(),
                             "[console_scripts]\nzindle = zindle:_main\n")
            wheel = zf.read(f"{info}/WHEEL").decode()
            self.assertIn("Tag: py3-none-win_amd64\n", wheel)
            self.assertIn("Root-Is-Purelib: false\n", wheel)
            self.assertIn(f"Version: {VERSION}\n", zf.read(f"{info}/METADATA").decode())
            self.assertEqual(record_problems(zf), [])
            init = zf.read("zindle/__init__.py").decode()
            self.assertIn(f'__version__ = "{VERSION}"', init)
            self.assertIn("def _main(", init)

    def test_same_inputs_give_the_same_bytes(self):
        a = os.path.join(self.tmp.name, "a")
        b = os.path.join(self.tmp.name, "b")
        os.mkdir(a)
        os.mkdir(b)
        with open(build(a, "win_amd64", self.exe), "rb") as f:
            first = f.read()
        with open(build(b, "win_amd64", self.exe), "rb") as f:
            second = f.read()
        self.assertEqual(first, second)

    def test_a_changed_file_is_caught_by_the_record(self):
        path = build(self.tmp.name, "win_amd64", self.exe)
        tampered = os.path.join(self.tmp.name, "tampered.whl")
        with zipfile.ZipFile(path) as src, zipfile.ZipFile(tampered, "w") as dst:
            for item in src.infolist():
                data = src.read(item)
                if item.filename.endswith("zindle.exe"):
                    data += b"!"
                dst.writestr(item, data)
        with zipfile.ZipFile(tampered) as zf:
            problems = record_problems(zf)
        self.assertEqual(len(problems), 2, problems)  # the hash and the size


class LinuxWheel(unittest.TestCase):
    def test_holds_the_program_and_its_shell_launcher(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = build(tmp, "manylinux_2_34_x86_64", b"\x7fELF stand-in")
            info = f"zindle-{VERSION}.dist-info"
            with zipfile.ZipFile(path) as zf:
                self.assertEqual(zf.namelist(), [
                    "zindle/__init__.py",
                    "zindle/bin/zindle",
                    f"zindle-{VERSION}.data/scripts/zindle",
                    f"{info}/METADATA",
                    f"{info}/WHEEL",
                    f"{info}/RECORD",
                ])
                self.assertEqual(zf.getinfo("zindle/bin/zindle").external_attr >> 16, 0o100755)
                self.assertEqual(record_problems(zf), [])


class GivenWheels(unittest.TestCase):
    def test_records_match_the_bytes(self):
        for path in GIVEN:
            with self.subTest(wheel=os.path.basename(path)), zipfile.ZipFile(path) as zf:
                self.assertEqual(record_problems(zf), [])
                if path.endswith("win_amd64.whl"):
                    self.assertIn("zindle/bin/zindle.exe", zf.namelist())
                    self.assertEqual(zf.read("zindle/bin/zindle.exe")[:2], b"MZ")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
