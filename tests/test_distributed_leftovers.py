"""What a killed patchclass.distributed run leaves, and who removes it: a fit
or a batch killed with SIGKILL before its files were renamed into place
leaves locked-name temporaries beside them, the next fit / classify_files
into the same folder removes them, and the temporaries of a writer that is
still alive (another process holding their lock) stay. The files put in
place get the modes of ordinary new files and no lock inside."""

import csv
import os
import signal
import subprocess
import sys
import textwrap
import unittest

import numpy as np

import patchclass.distributed as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import ScratchFolder  # noqa: E402
from synthetic_scene import scene  # noqa: E402

IMAGE = scene(40, 46, seed=3, block=16)
FIT = dict(tile=16, sigma=10, iterations=2)

# Makes a locked temporary for each target given, prints their paths, then
# either holds them until standard input closes ("hold") or dies ("die").
WRITER = """
import os, signal, sys
from patchclass._resultset import Temporary
temps = [Temporary(t, folder=t.endswith(".zarr")) for t in sys.argv[2:]]
for t in temps:
    open(os.path.join(t.path, "data") if t.folder else t.path, "w").write("partial")
print(" ".join(os.path.basename(t.path) for t in temps), flush=True)
if sys.argv[1] == "die":
    os.kill(os.getpid(), signal.SIGKILL)
sys.stdin.read()
"""


def stored(path):
    """The labels in a .npy or .zarr file."""
    if path.endswith(".zarr"):
        import zarr
        return zarr.open(path, mode="r")[:]
    return np.load(path)


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if ".tmp-" in n)


class KilledRuns(ScratchFolder):
    def start_writer(self, mode, *targets):
        """(process, names of its temporaries); a "die" writer is already dead."""
        proc = subprocess.Popen([sys.executable, "-c", WRITER, mode, *targets],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        names = proc.stdout.readline().split()
        self.assertEqual(len(names), len(targets), f"{mode} writer failed")
        if mode == "die":
            self.assertEqual(proc.wait(timeout=60), -signal.SIGKILL)
            proc.stdin.close()
            proc.stdout.close()
        else:
            self.addCleanup(proc.wait, 60)
            self.addCleanup(proc.stdout.close)
            self.addCleanup(proc.stdin.close)
        return proc, names

    def test_next_fit_removes_a_killed_fits_temporaries_and_keeps_a_live_ones(self):
        want = pd.fit(IMAGE, None, **FIT).labels
        for name in ("labels.npy", "labels.zarr"):
            with self.subTest(name):
                folder = self.path(name + "-run")
                os.mkdir(folder)
                out = os.path.join(folder, name)
                overview = os.path.join(folder, "labels.overview.png")
                pd.fit(IMAGE[::-1].copy(), None, output=out, **FIT)  # an earlier result
                earlier = stored(out)
                # A real fit, killed after its last pass wrote every label but
                # before the label file was put in place.
                code = textwrap.dedent(f"""
                    import os, signal, numpy as np, patchclass.distributed as pd
                    def die(i, n, s):
                        if i == n - 1:
                            os.kill(os.getpid(), signal.SIGKILL)
                    pd.fit(np.array({IMAGE.tolist()}, np.uint8), None, output={out!r},
                           progress=die, **{FIT!r})
                """)
                killed = subprocess.run([sys.executable, "-c", code], capture_output=True,
                                        text=True, timeout=300)
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                dead = temporaries(folder)
                self.assertEqual(len(dead), 1, dead)
                self.assertRegex(dead[0], rf"^\.{name}\.tmp-[A-Za-z0-9]{{6}}$")
                np.testing.assert_array_equal(stored(out), earlier)  # untouched by the kill
                _, dead_overview = self.start_writer("die", overview)
                live, alive = self.start_writer("hold", out, overview)
                print(f"{name}: dead {dead + dead_overview}, live {alive}")

                res = pd.fit(IMAGE, None, output=out, **FIT)
                self.assertEqual(temporaries(folder), sorted(alive))
                self.assertEqual(sorted(set(os.listdir(folder)) - set(alive)),
                                 sorted([name, "labels.overview.png"]))
                np.testing.assert_array_equal(np.asarray(res.labels[:]), want)
                np.testing.assert_array_equal(stored(out), want)

                # Once the live writer is gone too, the next fit removes its temporaries.
                live.kill()
                live.wait(timeout=60)
                pd.fit(IMAGE, None, output=out, **FIT)
                self.assertEqual(temporaries(folder), [])

    def test_next_batch_removes_a_killed_batchs_summary_temporary(self):
        picture = self.path("pic.png")
        import patchclass
        patchclass.write_png(picture, IMAGE)
        out = self.path("out")
        os.mkdir(out)
        _, dead = self.start_writer("die", os.path.join(out, "summary.csv"))
        _, alive = self.start_writer("hold", os.path.join(out, "summary.csv"))
        [summary] = pd.classify_files([picture], out, sigma=10, iterations=2, progress=False)
        self.assertEqual(summary["status"], "ok", summary.get("message"))
        print(f"summary.csv: dead {dead}, live {alive}, left {temporaries(out)}")
        self.assertEqual(temporaries(out), alive)
        with open(os.path.join(out, "summary.csv"), encoding="utf-8") as f:
            self.assertEqual([r["file"] for r in csv.DictReader(f)], [picture])

    def test_files_in_place_have_ordinary_modes_and_no_lock(self):
        old = os.umask(0o027)
        try:
            for name in ("labels.npy", "labels.zarr"):
                pd.fit(IMAGE, None, output=self.path(name), **FIT)
            picture = self.path("pic.png")
            import patchclass
            patchclass.write_png(picture, IMAGE)
            pd.classify_files([picture], self.dir, sigma=10, iterations=1, progress=False)
        finally:
            os.umask(old)
        for name, want in (("labels.npy", 0o640), ("labels.overview.png", 0o640),
                           ("labels.zarr", 0o750), ("summary.csv", 0o640)):
            got = os.stat(self.path(name)).st_mode & 0o777
            self.assertEqual(got, want, f"{name}: expected {oct(want)} under umask 027, "
                                        f"got {oct(got)}")
        self.assertNotIn(".lock", os.listdir(self.path("labels.zarr")))
        self.assertEqual(temporaries(self.dir), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
