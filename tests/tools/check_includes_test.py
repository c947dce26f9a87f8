#!/usr/bin/python3
"""scripts/check-includes over the fixture tree in testdata/include-check:
the two wrong-way includes there are reported exactly and fail the check,
and the same tree without them passes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "QUORVIK_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "check-includes")
FIXTURE = os.path.join(SOURCE_DIR, "testdata", "include-check")


def run(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", root],
                          capture_output=True, text=True, check=False)


class CheckIncludesTest(unittest.TestCase):
    def test_reports_each_wrong_way_include(self):
        r = run(FIXTURE)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "src/low/low.h:3: low includes high/high.h: high is not below low",
            "src/mid/mid.cpp:3: mid includes side/side.h: side is not below mid",
        ])

    def test_tree_without_them_passes(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "tree")
            shutil.copytree(FIXTURE, root)
            for rel in ("src/low/low.h", "src/mid/mid.cpp"):
                path = os.path.join(root, rel)
                with open(path, encoding="utf-8") as f:
                    lines = f.readlines()
                with open(path, "w", encoding="utf-8") as f:
                    f.writelines(lines[:2])
            r = run(root)
            self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)


if __name__ == "__main__":
    unittest.main()
