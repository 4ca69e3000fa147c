"""Tests of patchclass._resultset, the Python form of the result-set
mechanism: a committed set replaces the old one whole, a set that fails its
check or its rename leaves the old set and nothing staged, and the Python
and command-line forms recognise each other's live and dead staging folders.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import numpy as np

import patchclass
from patchclass import ResultSet, ResultSetError, remove_leftovers

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import CLI, scene, write_png  # noqa: E402


def contents(root):
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


def staging_folders(root):
    return sorted(n for n in os.listdir(root) if ".staging-" in n)


class ResultSets(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.out = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def make_set(self, value):
        with ResultSet(self.out, "scene") as rs:
            patchclass.write_png(rs.path("noisy.png"), np.full((9, 8), value, np.uint8))
            rs.add("noisy.png")
            rs.write_bytes("labels.csv", f"{value}\n".encode())
            rs.commit()

    def test_commit_replaces_the_old_set_whole(self):
        self.make_set(10)
        self.make_set(20)
        got = contents(self.out)
        self.assertEqual(sorted(got), ["scene/labels.csv", "scene/noisy.png"])
        self.assertEqual(got["scene/labels.csv"], b"20\n")
        self.assertTrue((patchclass.read_png(os.path.join(self.out, "scene", "noisy.png"))
                         == 20).all())
        self.assertEqual(staging_folders(self.out), [])

    def test_failed_sets_leave_the_old_set_and_nothing_staged(self):
        self.make_set(10)
        before = contents(self.out)

        def truncated_png(rs):
            patchclass.write_png(rs.path("noisy.png"), np.full((9, 8), 30, np.uint8))
            rs.add("noisy.png")
            with open(rs.path("noisy.png"), "r+b") as f:
                f.truncate(30)

        def damaged_png(rs):  # same size, not a PNG any more
            patchclass.write_png(rs.path("noisy.png"), np.full((9, 8), 30, np.uint8))
            rs.add("noisy.png")
            with open(rs.path("noisy.png"), "r+b") as f:
                f.write(b"garbage!")

        def failing_rename(rs):
            rs.write_bytes("labels.csv", b"30\n")
            os.environ["PATCHCLASS_TEST_FAIL_RENAME"] = "1"

        for name, stage in (("truncated", truncated_png), ("damaged", damaged_png),
                            ("rename refused", failing_rename)):
            with self.subTest(name):
                try:
                    with ResultSet(self.out, "scene") as rs:
                        stage(rs)
                        with self.assertRaises(ResultSetError) as caught:
                            rs.commit()
                        print(f"{name}: {caught.exception}")
                finally:
                    os.environ.pop("PATCHCLASS_TEST_FAIL_RENAME", None)
                self.assertEqual(contents(self.out), before)
                self.assertEqual(staging_folders(self.out), [])

    def test_python_and_cli_agree_on_live_and_dead_staging_folders(self):
        # A live Python set (lock held) survives a CLI run into the folder.
        live = ResultSet(self.out, "scene")
        # A dead one: its process exited without committing or cleaning up.
        code = textwrap.dedent(f"""
            import os, patchclass
            rs = patchclass.ResultSet({self.out!r}, "other")
            rs.write_bytes("a.txt", b"x")
            os._exit(9)
        """)
        subprocess.run([sys.executable, "-c", code], check=False)
        self.assertEqual(len(staging_folders(self.out)), 2)

        write_png(os.path.join(self.out, "in.png"), scene())
        r = subprocess.run([CLI, "in.png", "--sigma", "10", "--iterations", "1", "--quiet",
                            "--output-dir", "."],
                           cwd=self.out, capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(staging_folders(self.out), [os.path.basename(live.staging)])

        # The CLI's own dead staging folder is removed by the Python side.
        os.makedirs(os.path.join(self.out, ".x.staging-abcdef"))
        open(os.path.join(self.out, ".x.staging-abcdef", ".lock"), "w").close()
        self.assertEqual(remove_leftovers(self.out), 1)
        self.assertEqual(staging_folders(self.out), [os.path.basename(live.staging)])
        live.discard()
        self.assertEqual(staging_folders(self.out), [])

    def test_sigterm_removes_the_processs_staging_folders(self):
        code = textwrap.dedent(f"""
            import sys, time, patchclass, patchclass._resultset as r
            r.install_interrupt_cleanup()
            rs = patchclass.ResultSet({self.out!r}, "scene")
            rs.write_bytes("a.txt", b"x")
            print("staged", flush=True)
            time.sleep(60)
        """)
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        self.assertEqual(proc.stdout.readline().strip(), "staged")
        self.assertEqual(len(staging_folders(self.out)), 1)
        proc.terminate()
        self.assertEqual(proc.wait(timeout=30), 143)
        self.assertEqual(staging_folders(self.out), [])


if __name__ == "__main__":
    unittest.main()
