"""Tests of patchclass._resultset, the Python form of the result-set
mechanism: a committed set replaces the old one whole, a set that fails its
check or its rename leaves the old set and nothing staged, the Python and
command-line forms recognise each other's live and dead staging folders, and
remove_leftovers tells dead temporaries from live ones by name, lock and age
and removes them under their lock, a writer whose new temporary a cleanup took
makes another, and a temporary that cannot be put in place leaves the old
target as it was.
"""

import errno
import fcntl
import os
import shutil
import subprocess
import sys
import textwrap
import time
import unittest
from unittest import mock

# One thread for the library and the program runs: the machine's cores are
# shared with the other tests ctest runs at the same time.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import patchclass  # noqa: E402
from patchclass import ResultSet, ResultSetError, remove_leftovers  # noqa: E402
from patchclass import _resultset  # noqa: E402
from patchclass._resultset import Temporary  # noqa: E402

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

    def test_a_folder_of_the_users_in_the_sets_place_is_never_replaced(self):
        place = os.path.join(self.dir, "scene")
        for name, content in (("a file of the user's", {"thesis.txt": b"mine"}),
                              ("a label-like file alone", {"data.csv": b"1,2\n"}),
                              ("result names, the user's content",
                               {"summary.json": b'{"my": "notes"}', "budget.csv": b"1\n"}),
                              ("a sub-folder", {"sub/noisy.png": b"x"})):
            with self.subTest(name):
                for rel, data in content.items():
                    os.makedirs(os.path.dirname(os.path.join(place, rel)), exist_ok=True)
                    with open(os.path.join(place, rel), "wb") as f:
                        f.write(data)
                before = snapshot(self.dir)
                with self.assertRaises(ResultSetError) as caught:
                    self.make_set(10)
                print(f"{name}: {caught.exception}")
                self.assertIn("is not a result folder", str(caught.exception))
                self.assertEqual(snapshot(self.dir), before)
                self.assertEqual(staging_folders(self.dir), [])
                shutil.rmtree(place)
        os.makedirs(place)  # an empty folder is replaced
        self.make_set(10)
        self.assertEqual(sorted(os.listdir(place)), ["labels.csv", "noisy.png"])
        # a set of other names replaces its own earlier commit
        for value in (1, 2):
            with ResultSet(self.dir, "custom") as rs:
                rs.write_bytes("notes.txt", f"{value}\n".encode())
                rs.commit()
        with open(os.path.join(self.dir, "custom", "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), b"2\n")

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

    def test_sigterm_removes_the_processs_staging_folders_and_temporaries(self):
        code = textwrap.dedent(f"""
            import os, sys, time, patchclass, patchclass._resultset as r
            r.install_interrupt_cleanup()
            rs = patchclass.ResultSet({self.dir!r}, "scene")
            rs.write_bytes("a.txt", b"x")
            tmp = r.Temporary(os.path.join({self.dir!r}, "labels.npy"))
            zarr = r.Temporary(os.path.join({self.dir!r}, "labels.zarr"), folder=True)
            print("staged", flush=True)
            time.sleep(60)
        """)
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(proc.stdout.readline().strip(), "staged")
            self.assertEqual(len(staging_folders(self.dir)), 1)
            self.assertEqual(len(os.listdir(self.dir)), 3)
            proc.terminate()
            self.assertEqual(proc.wait(timeout=30), 143)
        finally:
            proc.stdout.close()
        self.assertEqual(os.listdir(self.dir), [])


# Holds flock on each path given (creating it) until its standard input closes.
HOLD_LOCKS = """
import fcntl, os, sys
fds = [os.open(p, os.O_CREAT | os.O_RDWR, 0o600) for p in sys.argv[1:]]
for fd in fds:
    fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""


class Leftovers(ScratchFolder):
    def test_temporary_names_locks_and_ages(self):
        # name -> (kind, survives): "free" a .lock nobody holds, "held" a .lock
        # another process holds, "young" / "old" no .lock, 0 s / 2 min old.
        t = ".labels.zarr.tmp-"
        cases = {
            t + "aB3dE1": ("folder free", False),
            t + "aB3dE2": ("folder held", True),
            t + "aB3dE3": ("folder young", True),
            t + "aB3dE4": ("folder old", False),
            t + "aB3dE5": ("file free", False),
            t + "aB3dE6": ("file held", True),
            # Names that are not temporaries of the targets stay, dead or not.
            t + "aB3dE": ("folder old", True),             # 5 random characters
            t + "aB3dE1x": ("folder old", True),           # 7
            t + "aB3dE1.old": ("folder free", True),
            ".other.zarr.tmp-aB3dE1": ("folder old", True),  # another target
            "labels.zarr.tmp-aB3dE1": ("folder old", True),  # not hidden
            ".labels.zarr.tmpaB3dE1x": ("file free", True),
            "labels.zarr": ("folder old", True),            # the target itself
        }
        held = []
        for name, (kind, _) in cases.items():
            p = self.path(name)
            what, state = kind.split()
            if what == "folder":
                os.mkdir(p)
                lock = os.path.join(p, ".lock")
                if state in ("free", "held"):
                    open(lock, "w").close()
            else:
                lock = p
                open(p, "w").close()
            if state == "held":
                held.append(lock)
            if state == "old":
                os.utime(p, (time.time() - 120, time.time() - 120))
        holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCKS, *held],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "locked")
            removed = remove_leftovers(self.dir, ("labels.zarr", "summary.csv"))
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
            holder.stdout.close()
        left = set(os.listdir(self.dir))
        for name, (kind, survives) in cases.items():
            with self.subTest(name=name, kind=kind):
                self.assertEqual(name in left, survives,
                                 f"{name} ({kind}): expected {'kept' if survives else 'removed'}")
        want = sum(not survives for _, survives in cases.values())
        print(f"remove_leftovers: removed {removed} of {len(cases)}, expected {want}")
        self.assertEqual(removed, want)

    def test_temporary_is_locked_until_commit_and_replaces_whole(self):
        old = os.umask(0o027)
        try:
            for folder in (False, True):
                target = self.path("out.zarr" if folder else "out.npy")
                for round_ in (1, 2):  # the second replaces the first
                    with Temporary(target, folder=folder) as tmp:
                        name = os.path.basename(tmp.path)
                        self.assertRegex(name, r"^\.out\.(zarr|npy)\.tmp-[A-Za-z0-9]{6}$")
                        data = os.path.join(tmp.path, "data") if folder else tmp.path
                        with open(data, "w") as f:
                            f.write(f"round {round_}")
                        # Its own process's cleanup sees the lock as held.
                        self.assertEqual(remove_leftovers(self.dir, (os.path.basename(target),)),
                                         0)
                        tmp.commit()
                    got = os.path.join(target, "data") if folder else target
                    with open(got) as f:
                        self.assertEqual(f.read(), f"round {round_}")
                    mode = os.stat(target).st_mode & 0o777
                    self.assertEqual(mode, 0o750 if folder else 0o640,
                                     f"{target}: expected umask 027 applied, got {oct(mode)}")
                if folder:
                    self.assertEqual(os.listdir(target), ["data"])  # .lock not committed
            with Temporary(self.path("gone.csv")) as tmp:
                open(tmp.path, "w").close()
            # Discarded: nothing is left but the two targets.
            self.assertEqual(sorted(os.listdir(self.dir)), ["out.npy", "out.zarr"])
        finally:
            os.umask(old)

    def lock_of(self, path):
        return os.path.join(path, ".lock") if os.path.isdir(path) else path

    def test_a_cleanup_removes_under_the_lock_and_a_writer_then_makes_another(self):
        # The cleanup keeps the dead writer's lock while it removes, so a writer
        # locking the same name meanwhile finds it gone; and a writer whose file
        # was taken between its creation and its lock makes another name.
        dead = [self.path(".labels.npy.tmp-aB3dE1"), self.path(".labels.zarr.tmp-aB3dE2")]
        open(dead[0], "w").close()
        os.mkdir(dead[1])
        open(os.path.join(dead[1], ".lock"), "w").close()
        held_while_removed = []
        real_remove = _resultset._remove_tree

        def remove(path):
            fd = os.open(self.lock_of(path), os.O_RDWR)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                held_while_removed.append(False)
            except BlockingIOError:
                held_while_removed.append(True)
            finally:
                os.close(fd)
            real_remove(path)

        with mock.patch.object(_resultset, "_remove_tree", remove):
            self.assertEqual(remove_leftovers(self.dir, ("labels.npy", "labels.zarr")), 2)
        self.assertEqual(held_while_removed, [True, True])

        for kind, make in (("file", lambda: Temporary(self.path("a.npy"))),
                           ("folder", lambda: Temporary(self.path("a.zarr"), folder=True)),
                           ("result set", lambda: ResultSet(self.dir, "scene"))):
            taken = []
            real_flock = fcntl.flock

            def flock(fd, op):
                if op == fcntl.LOCK_EX and not taken:  # the writer's first lock
                    lock = os.readlink(f"/proc/self/fd/{fd}")
                    owner = os.path.dirname(lock) if lock.endswith("/.lock") else lock
                    taken.append(owner)
                    real_remove(owner)  # what a cleanup does in that instant
                return real_flock(fd, op)

            with self.subTest(kind=kind), mock.patch.object(fcntl, "flock", flock):
                w = make()
                try:
                    path = w.staging if kind == "result set" else w.path
                    self.assertEqual(len(taken), 1)
                    self.assertNotEqual(path, taken[0])
                    self.assertFalse(os.path.lexists(taken[0]))
                    self.assertTrue(_resultset._same_file(w._lock_fd, self.lock_of(path)))
                finally:
                    w.discard()
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_temporary_that_cannot_be_put_in_place_leaves_the_old_target(self):
        def make(target, folder, text):
            tmp = Temporary(target, folder=folder)
            with open(os.path.join(tmp.path, "data") if folder else tmp.path, "w") as f:
                f.write(text)
            return tmp

        def content(target, folder):
            with open(os.path.join(target, "data") if folder else target) as f:
                return f.read()

        eio = OSError(errno.EIO, os.strerror(errno.EIO))
        for folder in (False, True):
            target = self.path("out.zarr" if folder else "out.npy")
            make(target, folder, "old").commit()
            failing = (mock.patch.object(_resultset, "_renameat2", side_effect=eio) if folder
                       else mock.patch.object(os, "replace", side_effect=eio))
            with self.subTest(folder=folder, case="rename fails"), failing:
                with self.assertRaises(OSError), make(target, folder, "new") as tmp:
                    tmp.commit()
                self.assertEqual(content(target, folder), "old")
                self.assertEqual(sorted(os.listdir(self.dir)), ["out.npy"] if not folder
                                 else ["out.npy", "out.zarr"])
        # A file system without renameat2's flags: the old folder goes aside by plain renames.
        target = self.path("out.zarr")
        einval = OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        with mock.patch.object(_resultset, "_renameat2", side_effect=einval):
            make(target, True, "newer").commit()
        self.assertEqual(content(target, True), "newer")
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.npy", "out.zarr"])
        # A folder is not put in the place of a file.
        in_the_way = self.path("plain.zarr")
        open(in_the_way, "w").close()
        with self.assertRaisesRegex(OSError, "in the way"), make(in_the_way, True, "x") as tmp:
            tmp.commit()
        self.assertTrue(os.path.isfile(in_the_way))
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.npy", "out.zarr", "plain.zarr"])


if __name__ == "__main__":
    unittest.main()
