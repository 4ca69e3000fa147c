"""patchclass-dask under odd use: option values that cannot work are one
line and exit status 2 before any output folder or cluster is made; an
address that is not one is named as such; a Ctrl-C while connecting to a
remote scheduler stops the program at once; an interrupt while summary.csv
is written still leaves the whole table and says what was done; file names
that are not UTF-8 go through the cluster and into the table; a client that
failed to start is gone before the next one starts."""

import contextlib
import csv
import io
import os
import signal
import socket
import subprocess
import sys
import unittest
from unittest import mock

import patchclass
import patchclass.distributed as pd
from patchclass.distributed import _files
from patchclass.distributed.__main__ import main

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import ScratchFolder, package_env  # noqa: E402
from synthetic_scene import scene  # noqa: E402

IMAGE = scene(40, 46, seed=3, block=16)


def run_main(*argv):
    """(exit status, standard error, standard output) of main(argv)."""
    with contextlib.redirect_stderr(io.StringIO()) as err, \
            contextlib.redirect_stdout(io.StringIO()) as out:
        status = main(list(argv))
    return status, err.getvalue(), out.getvalue()


def table(out):
    with open(os.path.join(out, "summary.csv"), encoding="utf-8",
              errors="surrogateescape", newline="") as f:
        return list(csv.DictReader(f))


class UsageErrors(ScratchFolder):
    def test_refused_in_one_line_before_anything_is_made(self):
        pic = self.path("pic.png")
        patchclass.write_png(pic, IMAGE)
        patchclass.write_png(self.path("summary.csv.png"), IMAGE)
        out = self.path("out")
        too_many = f"local:{pd.MAX_LOCAL_WORKERS + 1}"
        clash = self.path("summary.csv.png")
        cases = [
            ([pic, "--iterations", str(10**20)], "--iterations must be at most 2147483647"),
            ([pic, "--sigma", "1e-300"], "--sigma must be between 1.49e-154 and 1.34e+154"),
            ([pic, "--sigma", "1e300"], "--sigma must be between 1.49e-154 and 1.34e+154"),
            ([pic, "--scheduler", "local:²"], "needs a worker count N >= 1, got 'local:²'"),
            ([pic, "--scheduler", "local:" + "9" * 30], "at most 1024, got"),
            ([pic, "--scheduler", too_many], f"got '{too_many}'"),
            ([pic, "--output-dir", ""], "--output-dir must name a folder, got ''"),
            ([pic, clash], f"{clash!r} would write its result set where the table "
                           "summary.csv goes"),
        ]
        for args, words in cases:
            with self.subTest(args[1:]):
                # The later --scheduler / --output-dir override these.
                status, err, _ = run_main("--scheduler", "local:1", "--output-dir", out, *args)
                print(err.strip())
                self.assertEqual(status, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("patchclass-dask: "), err)
                self.assertIn(words, err)
                self.assertFalse(os.path.exists(out))
        # The API refuses the same sigma before it makes anything.
        with self.assertRaisesRegex(ValueError, "its square a normal double"):
            pd.classify_files([pic], out, sigma=1e-300, progress=False)
        self.assertFalse(os.path.exists(out))

    def test_an_address_that_is_not_one_is_named_as_such(self):
        pic = self.path("pic.png")
        patchclass.write_png(pic, IMAGE)
        for address, words in [("", "missing port number"),
                               ("tcp://host:notaport", "notaport"),
                               ("foo://host:1", "unknown address scheme 'foo'")]:
            with self.subTest(address):
                status, err, _ = run_main(pic, "--scheduler", address, "--output-dir",
                                          self.path("out"))
                print(err.strip())
                self.assertEqual(status, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(f"patchclass-dask: cannot use the scheduler "
                                               f"address {address!r}: "), err)
                self.assertIn(words, err)
                self.assertIn("give --scheduler tcp://HOST:PORT or local[:N]", err)


class ConnectingToARemoteScheduler(ScratchFolder):
    def test_a_failed_client_is_collected_before_the_next_one_starts(self):
        # A Client that failed to start lingers in a reference cycle; were it
        # collected while the next Client starts its IO loop, both would wait
        # for ever on distributed's shared lock (seen as a hung test run).
        import gc
        import distributed
        real_client = distributed.Client
        gc.disable()
        self.addCleanup(gc.enable)
        with self.assertRaises(ValueError):
            pd.connect("foo://host:1")
        live = []

        def counting_client(*args, **kwargs):
            live.append(sum(isinstance(o, real_client) for o in gc.get_objects()))
            raise ValueError("not started")

        with mock.patch.object(distributed, "Client", counting_client), \
                self.assertRaises(ValueError):
            pd.connect("tcp://127.0.0.1:1")
        print(f"clients left when the next one starts: {live}")
        self.assertEqual(live, [0])

    def test_ctrl_c_while_connecting_stops_at_once(self):
        # A "scheduler" that takes the connection and never answers: the
        # client waits for its handshake until its 20 s timeout.
        patchclass.write_png(self.path("pic.png"), IMAGE)
        with socket.create_server(("127.0.0.1", 0)) as server:
            port = server.getsockname()[1]
            proc = subprocess.Popen([sys.executable, "-m", "patchclass.distributed", "pic.png",
                                     "--scheduler", f"tcp://127.0.0.1:{port}", "--output-dir",
                                     "out", "--sigma", "10"], cwd=self.dir, env=package_env(),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.addCleanup(proc.stderr.close)
            self.addCleanup(lambda: proc.poll() is None and proc.kill())
            conn, _ = server.accept()  # the client is connecting now
            with conn:
                proc.send_signal(signal.SIGINT)
                err = proc.stderr.read()
                status = proc.wait(timeout=60)
        print(err.strip())
        self.assertEqual(status, 130, err)
        self.assertEqual(err, "patchclass-dask: interrupted (SIGINT) before any picture was "
                              "started; no picture was classified\n")


class OnALocalCluster(ScratchFolder):
    def test_interrupted_while_the_table_is_written(self):
        inputs = [self.path(f"pic{k}.png") for k in range(3)]
        for path in inputs:
            patchclass.write_png(path, IMAGE)
        out = self.path("out")
        real_write = _files.write_summary_csv
        calls = []

        def signal_then_write(*args):
            calls.append(args)
            if len(calls) == 1:  # the first write, when every picture is done
                os.kill(os.getpid(), signal.SIGINT)
            return real_write(*args)

        with mock.patch.object(_files, "write_summary_csv", signal_then_write):
            status, err, _ = run_main(*inputs, "--scheduler", "local:1", "--output-dir", out,
                                      "--sigma", "10", "--iterations", "1", "--quiet")
        print(err.strip())
        self.assertEqual(status, 130, err)
        # (The last line: in this process Dask's own warnings may come first.)
        self.assertEqual(err.splitlines()[-1],
                         f"patchclass-dask: interrupted (SIGINT); 3 of 3 pictures done "
                         f"(0 failed), their result sets kept in {out}; table in "
                         f"{out}/summary.csv; run again with --resume to do the rest")
        rows = table(out)
        self.assertEqual([(r["file"], r["status"]) for r in rows], [(p, "ok") for p in inputs])

    def test_names_that_are_not_utf8(self):
        name = os.fsdecode(b"\xffpic.png")
        patchclass.write_png(self.path(name), IMAGE)
        patchclass.write_png(self.path("plain.png"), IMAGE)
        out = self.path(os.fsdecode(b"out\xfe"))
        for resume, want in ((False, "ok"), (True, "skipped")):
            with self.subTest(resume=resume):
                status, err, said = run_main(self.path(name), self.path("plain.png"),
                                             "--scheduler", "local:1", "--output-dir", out,
                                             "--sigma", "10", "--iterations", "1", "--quiet",
                                             *(["--resume"] if resume else []))
                self.assertEqual(status, 0, err)
                self.assertIn("2 of 2 pictures done, 0 failed", said)
                rows = table(out)
                self.assertEqual([(r["file"], r["status"]) for r in rows],
                                 [(self.path(name), want), (self.path("plain.png"), want)])
        self.assertEqual(sorted(os.listdir(os.path.join(out, os.fsdecode(b"\xffpic")))),
                         sorted(_files.SET_FILES))


if __name__ == "__main__":
    unittest.main(verbosity=2)
