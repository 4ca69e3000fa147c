"""What a killed patchclass.distributed run leaves, and who removes it: a fit
or a batch killed with SIGKILL before its files were renamed into place
leaves locked-name temporaries beside them, the next fit / classify_files
into the same folder removes them, and the temporaries of a writer that is
still alive (another process holding their lock) stay. The files put in
place get the modes of ordinary new files and no lock inside. A batch
interrupted by SIGINT or SIGTERM keeps its finished sets whole, lists every
picture in summary.csv, closes its cluster and leaves nothing else."""

import csv
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

import numpy as np

import patchclass.distributed as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import ScratchFolder, leftovers, package_env  # noqa: E402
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
                # before the label file and its overview were put in place.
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
                self.assertEqual(len(dead), 2, dead)
                for got, target in zip(dead, sorted([name, "labels.overview.png"])):
                    self.assertRegex(got, rf"^\.{target}\.tmp-[A-Za-z0-9]{{6}}$")
                np.testing.assert_array_equal(stored(out), earlier)  # untouched by the kill
                live, alive = self.start_writer("hold", out, overview)
                print(f"{name}: dead {dead}, live {alive}")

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


def group_members(pgid):
    """The processes of process group pgid that are not zombies."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                state, _, group = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, ValueError):
            continue  # gone meanwhile
        if int(group) == pgid and state != "Z":
            found.append(int(pid))
    return found


class Interrupts(ScratchFolder):
    def start_batch(self, inputs, out):
        """patchclass-dask on a local cluster of two workers, in a session of
        its own; returns once the first picture is done, with the lines so far."""
        proc = subprocess.Popen([sys.executable, "-m", "patchclass.distributed", *inputs,
                                 "--scheduler", "local:2", "--output-dir", out, "--sigma", "10"],
                                cwd=self.dir, env=package_env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(lambda: group_members(proc.pid) and os.killpg(proc.pid, signal.SIGKILL))
        lines = []
        for line in proc.stderr:  # plain progress lines: standard error is no terminal
            lines.append(line)
            if line.startswith(f"1/{len(inputs)} ok: "):
                return proc, lines
        self.fail(f"the batch ended before its first picture was done: {''.join(lines)}")

    def test_sigint_and_sigterm_keep_the_finished_sets_and_close_the_cluster(self):
        import patchclass
        inputs = ["small.png", "big1.png", "big2.png"]  # the big ones take seconds each
        patchclass.write_png(self.path(inputs[0]), IMAGE)
        for k, name in enumerate(inputs[1:]):
            patchclass.write_png(self.path(name), scene(400, 400, seed=5 + k))
        # A Ctrl-C at a terminal reaches its whole process group, the cluster's
        # workers too; `kill PID` sends SIGTERM to the client alone.
        for name, to_group, status in (("SIGINT", True, 130), ("SIGTERM", False, 143)):
            with self.subTest(name):
                proc, lines = self.start_batch(inputs, name)
                sig = getattr(signal, name)
                os.killpg(proc.pid, sig) if to_group else proc.send_signal(sig)
                lines += proc.stderr.readlines()
                self.assertEqual(proc.wait(timeout=120), status, "".join(lines))
                print(f"{name}: {lines[-1].strip()}")
                self.assertNotIn("Traceback", "".join(lines))
                out = self.path(name)
                with open(os.path.join(out, "summary.csv"), encoding="utf-8") as f:
                    rows = list(csv.DictReader(f))
                self.assertEqual([r["file"] for r in rows], inputs)
                statuses = [r["status"] for r in rows]
                self.assertEqual(statuses[0], "ok")
                # The table agrees with the disk: a picture whose task was
                # running may have put its set in place while the cluster closed.
                for r in rows:
                    stem = pd._files.stem_of(r["file"])
                    self.assertEqual(r["status"] == "ok", os.path.isdir(os.path.join(out, stem)),
                                     (r["file"], r["status"]))
                done = len(inputs) - statuses.count("interrupted")
                self.assertEqual(lines[-1], f"patchclass-dask: interrupted ({name}); {done} of 3 "
                                            f"pictures done (0 failed), their result sets kept "
                                            f"in {name}; table in {name}/summary.csv; run again "
                                            "with --resume to do the rest\n")
                # Every set whole (one still running may have been put in place
                # in that instant), nothing staged or temporary left, no process.
                self.assertEqual(leftovers(out), [])
                for stem in set(os.listdir(out)) - {"summary.csv"}:
                    self.assertEqual(sorted(os.listdir(os.path.join(out, stem))),
                                     sorted(pd._files.SET_FILES), stem)
                self.assertIn("small", os.listdir(out))
                deadline = time.monotonic() + 30
                while group_members(proc.pid) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(group_members(proc.pid), [], "the cluster's processes live on")


if __name__ == "__main__":
    unittest.main(verbosity=2)
