"""Tests of the command-line program's single staged files (the denoised
picture, the label file, the colour legend) when their write fails: the
message names the file the user asked for and the reason, nothing is left
behind, and an older file of that name is kept byte for byte. Also: the
options both commands take are refused alike by both.

The failure is the writers' injected full disk (PATCHCLASS_TEST_FAIL_WRITE),
which knows a staged file by its final name. Runs the binary
$PATCHCLASS_BUILD_DIR/cli/patchclass.
"""

import os
import subprocess
import sys
import unittest

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import CLI, CliTestCase, run_cli  # noqa: E402


class StagedFileFailures(CliTestCase):
    def setUp(self):
        super().setUp()
        rng = np.random.default_rng(5)
        y, x = np.mgrid[0:40, 0:48]
        picture = np.where(x > y, 180.0, 60.0) + rng.normal(0, 10, (40, 48))
        gray = np.clip(np.round(picture), 0, 255).astype(np.uint8)
        Image.fromarray(gray).save(os.path.join(self.dir, "in8.png"))
        Image.fromarray(gray.astype(np.uint16) * 257).save(os.path.join(self.dir, "in16.png"))

    def test_failed_write_names_the_target_and_keeps_the_old_file(self):
        common = ["--sigma", "10", "--iterations", "1", "--quiet"]
        cases = [
            # (name, arguments, target, how the target is shown)
            ("denoised 8-bit picture", ["denoise", "in8.png", *common, "-o", "out.png"],
             "out.png", "output out.png"),
            ("denoised 16-bit picture", ["denoise", "in16.png", *common, "-o", "out.png"],
             "out.png", "output out.png"),
            ("label file", ["in8.png", *common, "--labels", "labels.csv", "--output-dir", "res"],
             "labels.csv", "labels file labels.csv"),
            ("legend", ["--legend", "legend.png"], "legend.png", "legend file legend.png"),
        ]
        for name, args, target, shown in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, target)
                with open(path, "wb") as f:
                    f.write(b"older result")
                before = sorted(os.listdir(self.dir))
                for after_bytes in ("0", "100"):
                    r = run_cli(args, self.dir, env={"PATCHCLASS_TEST_FAIL_WRITE": f"{target}:{after_bytes}"})
                    print(f"{name}, failing after {after_bytes} bytes: exit {r.returncode}, "
                          f"{r.stderr.strip()}")
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(r.stderr.splitlines(),
                                     [f"patchclass: error: could not write {shown}: "
                                      "No space left on device"])
                    self.assertEqual(sorted(n for n in os.listdir(self.dir) if n != "res"),
                                     [n for n in before if n != "res"])
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), b"older result")
                # Without the hook the same run replaces the older file.
                r = run_cli(args, self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(path, "rb") as f:
                    content = f.read()
                if target.endswith(".png"):
                    self.assertEqual(content[:8], b"\x89PNG\r\n\x1a\n")
                else:
                    self.assertRegex(content.decode().splitlines()[0], r"^\d+(,\d+)+$")
                os.remove(path)

    def test_failed_result_file_is_named_where_the_user_finds_it(self):
        Image.open(self.path("in8.png")).save(self.path("other.png"))
        common = ["--sigma", "10", "--iterations", "1", "--quiet"]
        cases = [
            # (inputs and output folder, the expected error lines)
            (["in8.png", "--output-dir", "one"], ["one/overlay.png"]),
            (["in8.png", "other.png", "--output-dir", "two"],
             ["two/in8/overlay.png", "two/other/overlay.png"]),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                r = run_cli(args + common, self.dir,
                            env={"PATCHCLASS_TEST_FAIL_WRITE": "overlay.png:100"})
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(
                    [line for line in r.stderr.splitlines() if "could not write" in line],
                    [f"patchclass: error: could not write {s}: No space left on device"
                     for s in shown])

    def test_standard_output_that_cannot_be_written_fails_the_run(self):
        # /dev/full refuses every write with ENOSPC
        cases = [
            (["in8.png", "--labels", "-"], "could not write the labels to standard output"),
            (["in8.png", "--output-dir", "res"], "could not write to standard output"),
            (["denoise", "in8.png", "-o", "out.png"], "could not write to standard output"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args), open("/dev/full", "w") as full:
                r = subprocess.run([CLI, *args, "--sigma", "10", "--iterations", "1", "-q"],
                                   cwd=self.dir, stdout=full, stderr=subprocess.PIPE, text=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"patchclass: error: {fragment}", r.stderr)


class SharedOptions(CliTestCase):
    def test_both_commands_refuse_the_same_values_with_the_same_message(self):
        d = self.dir
        Image.fromarray(np.full((20, 20), 100, np.uint8)).save(os.path.join(d, "in.png"))
        cases = [
            (["--threads", "0"], {}, "--threads must be 1 to 1024, got 0"),
            (["--threads", "1025"], {}, "--threads must be 1 to 1024, got 1025"),
            (["--iterations", "1001"], {}, "--iterations must be 1 to 1000, got 1001"),
            (["--sigma", "256"], {}, "--sigma must be 'auto' or in (0, 255] gray levels"),
            # sigma^2 subnormal: the library would refuse it after reading the file
            (["--sigma", "1e-300"], {}, "--sigma must be 'auto' or in (0, 255] gray levels"),
            ([], {"PATCHCLASS_MAX_PIXELS": "lots"},
             "PATCHCLASS_MAX_PIXELS must be a positive whole number"),
        ]
        for extra, env, fragment in cases:
            for command in (["in.png"], ["denoise", "in.png", "-o", "out.png"]):
                with self.subTest(command=command[0], extra=extra, env=env):
                    r = run_cli(command + extra, d, env=env or None)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    lines = r.stderr.splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn(fragment, lines[0])
                    # each command points to its own help
                    help_of = "patchclass denoise" if command[0] == "denoise" else "patchclass"
                    self.assertTrue(lines[0].endswith(f"(see {help_of} --help)"), lines[0])
            self.assertEqual(sorted(os.listdir(d)), ["in.png"])


if __name__ == "__main__":
    unittest.main()
