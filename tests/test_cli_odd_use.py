"""Tests of the command-line program under unusual use: started with standard
output or error closed (the files it writes must not take their descriptor
numbers and receive its messages), number options written in ways CLI11
would misread (octal "010", "0x10", a negative or too large seed, empty
values), empty file names, an input that the run would replace, label and
legend files aimed into a result folder of the run, and an output folder
behind a dangling link.

Runs the binary $PATCHCLASS_BUILD_DIR/cli/patchclass.
"""

import json
import os
import subprocess
import sys
import unittest

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import CLI, CliTestCase, run_cli, scene, snapshot, write_png  # noqa: E402

QUICK = ["--sigma", "10", "--iterations", "1"]


def run_with_closed(fd, args, cwd):
    """Runs the program with descriptor fd (1 or 2) closed, capturing the
    other of the two."""
    kept = {"stdout": subprocess.PIPE} if fd == 2 else {"stderr": subprocess.PIPE}
    return subprocess.run([CLI, *args], cwd=cwd, text=True, timeout=600,
                          preexec_fn=lambda: os.close(fd), **kept)


class ClosedStandardDescriptors(CliTestCase):
    def test_output_files_do_not_receive_the_messages(self):
        write_png(self.path("in.png"), scene())
        cases = [
            # (closed descriptor, arguments, file written, a line the run prints)
            (1, ["denoise", "in.png", *QUICK, "-o", "out.png"], "out.png", "patchclass: denoised"),
            (1, ["denoise", "in.png", *QUICK, "-q", "-o", "out.png"], "out.png",
             "patchclass: denoised"),
            (1, ["--legend", "legend.png"], "legend.png", "wrote the colour legend"),
            (1, ["in.png", *QUICK, "--labels", "labels.csv", "--output-dir", "res"], "labels.csv",
             "labels found"),
            # the error about the missing input went into the legend
            (2, ["in.png", "missing.png", *QUICK, "-q", "--output-dir", "res",
                 "--legend", "legend.png"], "legend.png", "cannot open input missing.png"),
        ]
        for fd, args, target, line in cases:
            with self.subTest(fd=fd, args=args):
                r = run_with_closed(fd, args, self.dir)
                path = self.path(target)
                with open(path, "rb") as f:
                    content = f.read()
                self.assertFalse(line.encode() in content, f"{target} holds {line!r}")
                if target.endswith(".png"):
                    with Image.open(path) as im:
                        im.load()
                else:
                    rows = content.decode().splitlines()
                    self.assertEqual(len(rows), 30 - 6)
                    self.assertRegex(rows[0], r"^\d+(,\d+){29}$")
                # the lost messages still fail the run, as on a full disk
                self.assertEqual(r.returncode, 1)
                if fd == 1:
                    self.assertIn("patchclass: error: could not write", r.stderr)
                os.remove(path)

    def test_closed_standard_input_is_refused_as_before(self):
        write_png(self.path("in.png"), scene())
        for args in (["-", *QUICK], ["denoise", "-", *QUICK, "-o", "out.png"]):
            with self.subTest(args=args):
                r = subprocess.run([CLI, *args], cwd=self.dir, capture_output=True, text=True,
                                   preexec_fn=lambda: os.close(0), timeout=600)
                self.assert_one_error_line(r, 1, "cannot read standard input: Bad file descriptor")
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.png"])


class NumberOptions(CliTestCase):
    def setUp(self):
        super().setUp()
        write_png(self.path("in.png"), scene())

    def summary(self):
        with open(self.path("out", "summary.json")) as f:
            return json.load(f)

    def test_values_are_read_as_decimal_numbers(self):
        # CLI11 alone read "010" as octal 8
        r = run_cli(["in.png", "--sigma", "10", "--iterations", "010", "--threads", "010", "-q",
                     "--add-noise", "--seed", "010", "--output-dir", "out"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        s = self.summary()
        self.assertEqual(s["iterations"], 10)
        self.assertEqual(s["noise_added"]["seed"], 10)
        # the largest seed is taken as it is, and differs from one below it
        noisy = {}
        for seed in ("18446744073709551615", "18446744073709551614"):
            r = run_cli(["in.png", *QUICK, "-q", "--add-noise", "--seed", seed,
                         "--output-dir", "out"], self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.summary()["noise_added"]["seed"], int(seed))
            noisy[seed] = np.asarray(Image.open(self.path("out", "noisy.png")))
        self.assertFalse(np.array_equal(*noisy.values()))

    def test_misread_or_empty_values_are_refused(self):
        cases = [
            (["--iterations", "0x5"], "--iterations must be 1 to 1000, got 0x5"),
            (["--iterations", ""], "--iterations must be 1 to 1000, got an empty value"),
            (["--iterations", "99999999999999999999"], "--iterations must be 1 to 1000"),
            (["--threads", "0x10"], "--threads must be 1 to 1024, got 0x10"),
            (["--threads", ""], "--threads must be 1 to 1024, got an empty value"),
            (["--threads", "-1"], "--threads must be 1 to 1024, got -1"),
        ]
        only_classify = [
            # a negative seed wrapped around, one above 2^64 - 1 became the largest
            (["--add-noise", "--seed", "-1"], "--seed must be a whole number"),
            (["--add-noise", "--seed", "18446744073709551616"],
             "--seed must be a whole number 0 to 18446744073709551615"),
            (["--add-noise", "--seed", ""], "--seed must be a whole number"),
            (["--overlay-opacity", ""], "--overlay-opacity must be 0 to 1, got an empty value"),
            (["--overlay-opacity", "0.5x"], "--overlay-opacity must be 0 to 1, got 0.5x"),
            # an empty name ran without writing the file asked for
            (["--labels", ""], "--labels needs a file name"),
            (["--legend", ""], "--legend needs a file name ending in .png"),
        ]
        commands = [["in.png", "--sigma", "10", "--output-dir", "out"],
                    ["denoise", "in.png", "--sigma", "10", "-o", "out.png"]]
        for command, extra, fragment in ([(c, e, f) for c in commands for e, f in cases] +
                                         [(commands[0], e, f) for e, f in only_classify]):
            with self.subTest(command=command[0], extra=extra):
                r = run_cli(command + extra, self.dir)
                self.assert_one_error_line(r, 2, fragment)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.png"])


class TargetsThatWouldDestroyOrBlock(CliTestCase):
    def test_an_input_the_run_would_replace_is_refused_and_kept(self):
        rgb = np.random.default_rng(3).integers(0, 256, (30, 36, 3))
        write_png(self.path("noisy.png"), rgb, colour_type=2)
        write_png(self.path("b.png"), scene())
        os.symlink("noisy.png", self.path("link.png"))
        cases = [
            # the colour input would give way to a link to its gray rendering
            (["noisy.png"], "input noisy.png is ./noisy.png, which this run replaces"),
            (["link.png"], "which this run replaces with a link"),
            (["b.png", "--legend", "b.png"], "--legend b.png is the input b.png"),
            (["noisy.png", "b.png", "--legend", "./b.png"], "--legend ./b.png is the input b.png"),
        ]
        before = snapshot(self.dir)
        for args, fragment in cases:
            with self.subTest(args=args):
                r = run_cli(args + QUICK, self.dir)
                self.assert_one_error_line(r, 2, fragment)
                self.assertEqual(snapshot(self.dir), before)
        # elsewhere the same input is fine, and so is classifying the link
        # to an earlier result again
        for args in (["noisy.png", "--output-dir", "out"], ["out/noisy.png", "--output-dir", "out"]):
            r = run_cli(args + QUICK + ["-q"], self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(snapshot(self.dir)["noisy.png"], before["noisy.png"])

    def test_label_and_legend_files_inside_a_result_folder_are_refused(self):
        write_png(self.path("a.png"), scene())
        write_png(self.path("b.png"), scene(seed=2))
        r = run_cli(["a.png", "b.png", *QUICK, "-q", "--output-dir", "out"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run_cli(["a.png", *QUICK, "-q", "--output-dir", "one"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        before = snapshot(self.dir)
        cases = [
            # the set out/a was refused after its work as "not a result folder"
            # and the legend was left inside it
            (["a.png", "b.png", "--output-dir", "out", "--legend", "out/a/legend.png"],
             "--legend out/a/legend.png would go into out/a, a result folder that this run "
             "replaces"),
            (["a.png", "--output-dir", "one", "--labels", "one/.patchclass/labels.csv"],
             "would go into one/.patchclass"),
            (["a.png", "--output-dir", "one", "--legend", "one/.patchclass/../.patchclass/l.png"],
             "would go into one/.patchclass"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                r = run_cli(args + QUICK, self.dir)
                self.assert_one_error_line(r, 2, fragment)
                self.assertEqual(snapshot(self.dir), before)
        # beside the sets they are written
        r = run_cli(["a.png", "b.png", *QUICK, "-q", "--output-dir", "out",
                     "--legend", "out/legend.png"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_output_folder_behind_a_dangling_link_names_the_link(self):
        write_png(self.path("in.png"), scene())
        os.symlink("nowhere", self.path("gone"))
        for out in ("gone", "gone/sub"):
            with self.subTest(out=out):
                r = run_cli(["in.png", *QUICK, "--output-dir", out], self.dir)
                self.assert_one_error_line(
                    r, 1, f"cannot create output folder {out}: {os.path.realpath(self.dir)}/gone "
                          "is a symbolic link to a missing folder")
                self.assertEqual(sorted(os.listdir(self.dir)), ["gone", "in.png"])


if __name__ == "__main__":
    unittest.main()
