"""Tests of how the command-line program keeps its results: a full disk or a
failed rename leaves the previous result set byte for byte, an interrupted
run (SIGINT, SIGTERM) leaves nothing of its own, a killed run's leftovers are
removed by the next run, while a live run's are kept.

Runs the binary $PATCHCLASS_BUILD_DIR/cli/patchclass.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

# One thread for the program runs, which inherit it: the machine's cores are
# shared. The interrupt test also runs the program on 4 threads, where the
# OpenBLAS threads that start when the program loads (before it blocks SIGINT
# and SIGTERM for its cleanup thread) may be the ones that take the signal.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import (CLI, CliTestCase, fill_up, leftovers, run_cli, scene,  # noqa: E402
                         snapshot, try_mount_tmpfs, write_png)


def noise_picture(h, w, seed):
    return np.random.default_rng(seed).integers(0, 256, size=(h, w))


class KeepingResults(CliTestCase):
    def first_run(self):
        write_png(self.path("in.png"), scene())
        r = run_cli(["in.png", "--sigma", "10", "--iterations", "1", "--quiet", "--output-dir",
                     "out", "--labels", "labels.csv"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        return snapshot(self.path("out")), snapshot(self.dir)

    def test_failed_runs_leave_the_previous_set_byte_identical(self):
        cases = [
            # (name, set-up returning extra environment, fragment of the message)
            ("full tmpfs", "tmpfs", "No space left on device"),
            ("injected full disk on the second file", {"PATCHCLASS_TEST_FAIL_WRITE":
                                                       "patchmap.png:100"},
             "could not write out/patchmap.png: No space left on device"),
            ("set cannot be put in place", {"PATCHCLASS_TEST_FAIL_RENAME": "1"},
             "cannot put the results in place"),
        ]
        for name, env, fragment in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                mounted = False
                if env == "tmpfs":
                    os.mkdir(self.path("out"))
                    mounted = try_mount_tmpfs(self.path("out"))
                    if not mounted:
                        print("tmpfs: cannot mount here, case skipped "
                              "(the injected case covers it)")
                        continue
                    env = {}
                try:
                    before_out, before_all = self.first_run()
                    if mounted:
                        # Leave about 8 KB free: the next noisy.png needs ~15 KB.
                        free = fill_up(self.path("out"), 8192)
                        before_out = snapshot(self.path("out"))
                        before_all = snapshot(self.dir)
                        print(f"tmpfs: {free} bytes free before the filler")
                    write_png(self.path("in.png"), noise_picture(120, 120, 7))
                    r = run_cli(["in.png", "--sigma", "10", "--iterations", "1", "--quiet",
                                 "--output-dir", "out", "--labels", "labels.csv"], self.dir,
                                env=env)
                    print(f"{name}: exit {r.returncode}, {r.stderr.strip()}")
                    self.assert_one_error_line(r, 1, fragment)
                    after = snapshot(self.dir)
                    after.pop("in.png")
                    before_all.pop("in.png")
                    self.assertEqual(after, before_all)
                    self.assertEqual(snapshot(self.path("out")), before_out)
                    self.assertEqual(leftovers(self.dir), [])
                finally:
                    if mounted:
                        subprocess.run(["umount", self.path("out")])


class Interrupts(CliTestCase):
    def start_long_run(self, threads="1", out="out"):
        """A run that classifies for a long time; returns once its staged set
        and its labels' temporary file exist."""
        write_png(self.path("long.png"), scene(h=160, w=160))
        proc = subprocess.Popen([CLI, "long.png", "--sigma", "10", "--iterations", "1000",
                                 "--quiet", "--output-dir", out, "--labels", "labels.csv"],
                                cwd=self.dir, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, OMP_NUM_THREADS=threads))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            names = os.listdir(self.path(out)) if os.path.isdir(self.path(out)) else []
            staged = [n for n in names if ".staging-" in n
                      and os.path.exists(self.path(out, n, ".lock"))]
            temps = [n for n in os.listdir(self.dir) if n.startswith(".labels.csv.tmp-")]
            if staged and temps:
                return proc, self.path(out, staged[0]), self.path(temps[0])
            time.sleep(0.02)
        proc.kill()
        self.fail("the long run never staged its results")

    def previous_set(self):
        write_png(self.path("in.png"), scene())
        r = run_cli(["in.png", "--sigma", "10", "--iterations", "1", "--quiet", "--output-dir",
                     "out", "--labels", "labels.csv"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        return snapshot(self.dir)

    def test_sigint_and_sigterm_remove_the_runs_own_files(self):
        cases = [(sig, status, threads) for sig, status in ((signal.SIGINT, 130),
                                                              (signal.SIGTERM, 143))
                 for threads in ("1", "4")]
        for sig, status, threads in cases:
            with self.subTest(sig.name, threads=threads):
                self.tearDown()
                self.setUp()
                before = self.previous_set()
                proc, _, _ = self.start_long_run(threads)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=60)
                print(f"{sig.name}, {threads} thread(s): exit {proc.returncode}, {err.strip()}")
                self.assertEqual(proc.returncode, status)
                self.assertIn("interrupted", err)
                after = snapshot(self.dir)
                after.pop("long.png")
                self.assertEqual(after, before)
                self.assertEqual(leftovers(self.dir), [])

    def test_an_interrupted_run_removes_the_output_folders_it_created(self):
        os.mkdir(self.path("kept"))
        proc, _, _ = self.start_long_run(out="kept/new/deeper")
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        self.assertEqual(os.listdir(self.path("kept")), [])  # the folder that was there stays

    def test_killed_runs_leftovers_go_with_the_next_run_and_live_ones_stay(self):
        write_png(self.path("in.png"), scene())
        quick = ["in.png", "--sigma", "10", "--iterations", "1", "--quiet", "--output-dir", "out",
                 "--labels", "labels.csv"]

        # A live run's staging folder and temporary file are not touched.
        proc, staging, temp = self.start_long_run()
        r = run_cli(quick, self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isdir(staging) and os.path.isfile(temp))

        # Killed, it leaves them behind; the next run removes them.
        proc.kill()
        proc.communicate(timeout=60)
        self.assertTrue(os.path.isdir(staging) and os.path.isfile(temp))
        r = run_cli(quick, self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(leftovers(self.dir), [])
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         [".patchclass", "noisy.png", "overlay.png", "patchmap.png",
                          "summary.json"])


if __name__ == "__main__":
    unittest.main()
