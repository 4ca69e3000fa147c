"""Tests of patchclass._resultset, the Python form of the result-set
mechanism: a committed set replaces the old one whole, a set that fails its
check or its rename leaves the old set and nothing staged, and the Python
and command-line forms recognise each other's live and dead staging folders.
"""

import os
import subprocess
import sys
import textwrap
import unittest

# One thread for the library and the program runs: the machine's cores are
# shared with the other tests ctest runs at the same time.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import patchclass  # noqa: E402
from patchclass import ResultSet, ResultSetError, remove_leftovers  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import (ScratchFolder, run_cli, scene, snapshot,  # noqa: E402
                         staging_folders, write_png)


class ResultSets(ScratchFolder):
    def make_set(self, value):
        with ResultSet(self.dir, "scene") as rs:
            patchclass.write_png(rs.path("noisy.png"), np.full((9, 8), value, np.uint8))
            rs.add("noisy.png")
            rs.write_bytes("labels.csv", f"{value}\n".encode())
            rs.commit()

    def test_commit_replaces_the_old_set_whole(self):
        self.make_set(10)
        self.make_set(20)
        got = snapshot(self.dir)
        self.assertEqual(sorted(got), ["scene/labels.csv", "scene/noisy.png"])
        self.assertEqual(got["scene/labels.csv"], b"20\n")
        self.assertTrue((patchclass.read_png(os.path.join(self.dir, "scene", "noisy.png"))
                         == 20).all())
        self.assertEqual(staging_folders(self.dir), [])

    def test_failed_sets_leave_the_old_set_and_nothing_staged(self):
        self.make_set(10)
        before = snapshot(self.dir)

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
                    with ResultSet(self.dir, "scene") as rs:
                        stage(rs)
                        with self.assertRaises(ResultSetError) as caught:
                            rs.commit()
                        print(f"{name}: {caught.exception}")
                finally:
                    os.environ.pop("PATCHCLASS_TEST_FAIL_RENAME", None)
                self.assertEqual(snapshot(self.dir), before)
                self.assertEqual(staging_folders(self.dir), [])

    def test_python_and_cli_agree_on_live_and_dead_staging_folders(self):
        # A live Python set (lock held) survives a CLI run into the folder.
        live = ResultSet(self.dir, "scene")
        # A dead one: its process exited without committing or cleaning up.
        code = textwrap.dedent(f"""
            import os, patchclass
            rs = patchclass.ResultSet({self.dir!r}, "other")
            rs.write_bytes("a.txt", b"x")
            os._exit(9)
        """)
        subprocess.run([sys.executable, "-c", code], check=False)
        self.assertEqual(len(staging_folders(self.dir)), 2)

        write_png(self.path("in.png"), scene())
        r = run_cli(["in.png", "--sigma", "10", "--iterations", "1", "--quiet", "--output-dir",
                     "."], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(staging_folders(self.dir), [os.path.basename(live.staging)])

        # The CLI's own dead staging folder is removed by the Python side.
        os.makedirs(os.path.join(self.dir, ".x.staging-abcdef"))
        open(os.path.join(self.dir, ".x.staging-abcdef", ".lock"), "w").close()
        self.assertEqual(remove_leftovers(self.dir), 1)
        self.assertEqual(staging_folders(self.dir), [os.path.basename(live.staging)])
        live.discard()
        self.assertEqual(staging_folders(self.dir), [])

    def test_sigterm_removes_the_processs_staging_folders(self):
        code = textwrap.dedent(f"""
            import sys, time, patchclass, patchclass._resultset as r
            r.install_interrupt_cleanup()
            rs = patchclass.ResultSet({self.dir!r}, "scene")
            rs.write_bytes("a.txt", b"x")
            print("staged", flush=True)
            time.sleep(60)
        """)
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        self.assertEqual(proc.stdout.readline().strip(), "staged")
        self.assertEqual(len(staging_folders(self.dir)), 1)
        proc.terminate()
        self.assertEqual(proc.wait(timeout=30), 143)
        self.assertEqual(staging_folders(self.dir), [])


if __name__ == "__main__":
    unittest.main()
