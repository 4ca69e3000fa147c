"""Tests of the command-line program patchclass: options and exit statuses,
refusal of bad input without leaving result files, the label table, the label
files, --add-noise, --output-dir and relative paths, low-bit-depth and colour
inputs, progress and --quiet, overlay.png, summary.json, several inputs per
run, --labels -, the colour legend and the end of OpenBLAS's idle thread pool.

Runs the binary $PATCHCLASS_BUILD_DIR/cli/patchclass; compares its labels
with the Python binding's on the same image.
"""

import ctypes
import json
import os
import re
import subprocess
import sys
import time
import unittest

# One thread for the library in this process and for the program runs, which
# inherit it: ctest runs other tests beside these on the machine's shared
# cores. (Labels do not depend on the thread count; test_engine.cpp and
# test_reproducible.cpp check that.) Set before the runtime starts.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import patchclass  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import CLI, CliTestCase, all_files, run_cli, scene, write_png  # noqa: E402

# The colour bytes of the 20 labels in patchmap.png, and their names.
PALETTE = [(0, 0, 191), (0, 0, 239), (0, 32, 255), (0, 80, 255), (0, 128, 255), (0, 191, 255),
           (0, 239, 255), (32, 255, 223), (80, 255, 175), (128, 255, 128), (191, 255, 64),
           (239, 255, 16), (255, 223, 0), (255, 175, 0), (255, 128, 0), (255, 64, 0),
           (255, 16, 0), (223, 0, 0), (0, 0, 0), (255, 255, 255)]
NAMES = [f"edge {10 * k}\u00b0" for k in range(18)] + ["texture", "flat"]


def binding_labels(image, sigma, iterations):
    """Labels of the Python binding on the same gray levels."""
    return patchclass.classify(np.asarray(image, dtype=np.float64), sigma, iterations)


TABLE_ROW = re.compile(r"^\s*(\d+)\s{2}(edge \d+\u00b0|texture|flat)\s+(\d+),(\d+),(\d+)\s+(\d+)"
                       r"\s+(\d+\.\d\d) %$")


def parse_table(stdout):
    rows = [TABLE_ROW.match(line) for line in stdout.splitlines()]
    return [(int(m[1]), m[2], (int(m[3]), int(m[4]), int(m[5])), int(m[6]), float(m[7]))
            for m in rows if m]


class OptionsAndExitStatus(CliTestCase):
    def test_help_lists_every_option(self):
        r = run_cli(["--help"], self.dir)
        self.assertEqual(r.returncode, 0)
        for option in ["patchclass denoise", "INPUT", "--sigma", "--iterations", "--add-noise",
                       "--seed", "--output-dir", "--labels", "--threads", "--quiet", "--legend", "--help", "--version",
                       "--colors", "--overlay-opacity", "PATCHCLASS_MAX_PIXELS"]:
            self.assertIn(option, r.stdout, option)
        # a bad setting's message points to the help, so both helps name it
        r = run_cli(["denoise", "--help"], self.dir)
        self.assertIn("PATCHCLASS_MAX_PIXELS caps width x height", r.stdout)
        self.assertEqual(all_files(self.dir), set())

    def test_usage_errors_exit_2_and_write_nothing(self):
        write_png(self.path("in.png"), scene())
        cases = [
            ([], "nothing to do"),
            (["in.png", "--bogus"], "--bogus"),
            (["in.png", "sub/in.png"], "both write into"),
            (["in.png", "-", "-"], "only once"),
            (["in.png", "b.png", "--labels", "-"], "--labels - takes one INPUT"),
            (["in.png", "b.png", "--labels", "d/l.csv"], "without a folder"),
            (["in.png", "--labels", "l.txt"], ".csv or .npy"),
            (["in.png", "--legend", "legend.jpg"], "must end in .png"),
            (["in.png", "--legend", "out/noisy.png"], "would replace a result file"),
            (["in.png", "b.png", "--legend", "out/in/overlay.png"], "would replace a result file"),
            (["in.png", "--add-noise"], "--add-noise needs --sigma"),
            (["in.png", "--add-noise", "--sigma", "auto"], "--add-noise needs --sigma"),
            (["in.png", "--overlay-opacity", "1.5"], "--overlay-opacity"),
            (["in.png", "--colors", "rainbow"], "--colors"),
            (["in.png", "--sigma", "0"], "--sigma"),
            (["in.png", "--sigma", "-3"], "--sigma"),
            (["in.png", "--sigma", "255.5"], "--sigma"),
            (["in.png", "--sigma", "nan"], "--sigma"),
            (["in.png", "--sigma", "ten"], "--sigma"),
            (["in.png", "--iterations", "0"], "--iterations"),
            (["in.png", "--iterations", "1001"], "--iterations"),
            (["in.png", "--iterations", "2.5"], "--iterations"),
            (["in.png", "--threads", "0"], "--threads"),
            (["in.png", "--seed", "3"], "--add-noise"),
            (["--labels", "l.csv"], "INPUT"),
            (["--add-noise", "--legend", "leg.png"], "INPUT"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                r = run_cli(args + ["--output-dir", "out"], self.dir)
                self.assert_one_error_line(r, 2, fragment)
                self.assertEqual(r.stdout, "")
                self.assertEqual(all_files(self.dir), {"in.png"})
                self.assertFalse(os.path.exists(self.path("out")))

    def test_largest_sigma_is_accepted(self):
        write_png(self.path("in.png"), scene(h=9, w=9))
        r = run_cli(["in.png", "--sigma", "255", "--iterations", "1", "--quiet"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    def test_version(self):
        r = run_cli(["--version"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^patchclass \d+\.\d+\.\d+\n$")


class BadInput(CliTestCase):
    """Every refusal exits 1 with one error line and leaves no result file."""

    def _truncated_png(self, path):
        write_png(path, scene())
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:60])

    def test_refusals(self):
        cases = [
            # (name, set-up, extra arguments, fragment of the message)
            ("missing file", lambda: None, [], "cannot open input"),
            ("folder", lambda: os.mkdir(self.path("in.png")), [], "folder"),
            ("not a picture", lambda: open(self.path("in.png"), "w").write("hello\n" * 20), [],
             "unknown format"),
            ("truncated PNG", lambda: self._truncated_png(self.path("in.png")), [],
             "damaged PNG"),
            ("6 rows", lambda: write_png(self.path("in.png"), scene(h=6, w=40)), [],
             "at least 7 x 7"),
            ("6 columns", lambda: write_png(self.path("in.png"), scene(h=40, w=6)), [],
             "at least 7 x 7"),
            ("output folder blocked by a file",
             lambda: (write_png(self.path("in.png"), scene()),
                      open(self.path("blocker"), "w").close()),
             ["--output-dir", "blocker/sub"], "cannot create output folder"),
            ("labels folder missing", lambda: write_png(self.path("in.png"), scene()),
             ["--labels", "nowhere/l.csv"], "labels file"),
            ("labels path is a folder",
             lambda: (write_png(self.path("in.png"), scene()), os.mkdir(self.path("l.npy"))),
             ["--labels", "l.npy"], "folder"),
            ("legend folder missing", lambda: write_png(self.path("in.png"), scene()),
             ["--legend", "nowhere/leg.png"], "legend file"),
        ]
        for name, setup, extra, fragment in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                setup()
                before = all_files(self.dir)
                labels = [] if "--labels" in extra else ["--labels", "labels.csv"]
                r = run_cli(["in.png", "--sigma", "10", "--iterations", "1"] + labels + extra,
                            self.dir)
                self.assert_one_error_line(r, 1, fragment)
                self.assertEqual(all_files(self.dir), before)


class Classification(CliTestCase):
    def test_label_files_table_and_map_agree_with_the_binding(self):
        img = scene()
        write_png(self.path("in.png"), img)
        runs = {}
        for name in ("labels.csv", "labels.npy"):
            r = run_cli(["in.png", "--sigma", "10", "--iterations", "2", "--threads", "1",
                         "--output-dir", "out", "--labels", name], self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "")
            runs[name] = r
        csv = np.loadtxt(self.path("labels.csv"), delimiter=",", dtype=np.int64, ndmin=2)
        with open(self.path("labels.npy"), "rb") as f:
            self.assertEqual(f.read(6), b"\x93NUMPY")
        npy = np.load(self.path("labels.npy"))
        self.assertEqual(npy.dtype, np.dtype("<i4"))
        self.assertEqual(npy.shape, (30 - 6, 36 - 6))
        self.assertTrue(npy.flags.c_contiguous)
        np.testing.assert_array_equal(csv, npy)

        # What was classified is out/noisy.png (here: the input itself).
        noisy = patchclass.read_png(self.path("out", "noisy.png"))
        np.testing.assert_array_equal(noisy, img)
        expected = binding_labels(noisy, 10.0, 2)
        mismatches = int((expected != npy).sum())
        print(f"label mismatches CLI vs binding: {mismatches} of {npy.size}")
        self.assertEqual(mismatches, 0)

        # patchmap.png draws each label in the colour the table names.
        pmap = patchclass.read_png(self.path("out", "patchmap.png"))
        np.testing.assert_array_equal(pmap, np.array(PALETTE, dtype=np.uint8)[npy])

        table = parse_table(runs["labels.npy"].stdout)
        counts = np.bincount(npy.reshape(-1), minlength=20)
        self.assertEqual([row[0] for row in table], [k for k in range(20) if counts[k] > 0])
        for k, name, colour, count, share in table:
            self.assertEqual(name, NAMES[k])
            self.assertEqual(colour, PALETTE[k])
            self.assertEqual(count, counts[k])
            self.assertAlmostEqual(share, 100.0 * count / npy.size, delta=0.005)
        total = sum(row[4] for row in table)
        print(f"shares sum to {total:.2f} %")
        self.assertAlmostEqual(total, 100.0, delta=0.005 * len(table) + 1e-9)

    def test_non_square_pictures_keep_rows_and_columns_in_every_result(self):
        # A picture and its transpose: a rows/columns swap anywhere (label
        # files, patchmap.png, overlay.png, summary.json) shows as a wrong
        # shape or as labels that differ from the binding's.
        for h, w in [(40, 73), (73, 40)]:
            with self.subTest(size=f"{h} x {w}"):
                img = scene(h, w)
                out = f"o{h}x{w}"
                write_png(self.path(out + ".png"), img)
                for name in ("l.csv", "l.npy"):
                    r = run_cli([out + ".png", "--sigma", "10", "--iterations", "2",
                                 "--output-dir", out, "--labels", os.path.join(out, name),
                                 "--overlay-opacity", "1", "--quiet"], self.dir)
                    self.assertEqual(r.returncode, 0, r.stderr)
                csv = np.loadtxt(self.path(out, "l.csv"), delimiter=",", dtype=np.int64,
                                 ndmin=2)
                npy = np.load(self.path(out, "l.npy"))
                expected = binding_labels(img, 10.0, 2)
                self.assertEqual(expected.shape, (h - 6, w - 6))
                np.testing.assert_array_equal(npy, expected)
                np.testing.assert_array_equal(csv, expected)
                pmap = patchclass.read_png(self.path(out, "patchmap.png"))
                np.testing.assert_array_equal(pmap, np.array(PALETTE, np.uint8)[expected])
                over = patchclass.read_png(self.path(out, "overlay.png"))
                self.assertEqual(over.shape, (h, w, 3))
                np.testing.assert_array_equal(over[3:-3, 3:-3],
                                              np.array(CIRCULAR, np.uint8)[expected])
                with open(self.path(out, "summary.json"), encoding="utf-8") as f:
                    summary = json.load(f)
                self.assertEqual(summary["image"], {"height": h, "width": w})
                self.assertEqual(summary["grid"], {"rows": h - 6, "cols": w - 6,
                                                   "patches": (h - 6) * (w - 6)})
                self.assertEqual([c["count"] for c in summary["components"]],
                                 np.bincount(expected.reshape(-1), minlength=20).tolist())

    def test_add_noise_writes_exactly_what_was_classified(self):
        clean = scene(noise=0)
        write_png(self.path("clean.png"), clean)

        def noisy_run(seed, out):
            r = run_cli(["clean.png", "--add-noise", "--sigma", "12", "--seed", str(seed),
                         "--iterations", "2", "--threads", "1", "--output-dir", out,
                         "--labels", os.path.join(out, "l.npy"), "--quiet"], self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
            return (patchclass.read_png(self.path(out, "noisy.png")),
                    np.load(self.path(out, "l.npy")))

        noisy, labels = noisy_run(5, "a")
        residual = noisy.astype(np.float64) - clean
        print(f"added noise: std {residual.std():.2f} (sigma 12), mean {residual.mean():.2f}")
        self.assertTrue(9.0 < residual.std() < 15.0)
        self.assertLess(abs(residual.mean()), 1.5)
        np.testing.assert_array_equal(binding_labels(noisy, 12.0, 2), labels)

        again, _ = noisy_run(5, "b")
        other, _ = noisy_run(6, "c")
        np.testing.assert_array_equal(again, noisy)
        self.assertTrue((other != noisy).any())

    def test_output_dir_is_created_and_paths_are_taken_from_the_start_folder(self):
        os.makedirs(self.path("in"))
        os.makedirs(self.path("lab"))
        write_png(self.path("in", "pic.png"), scene())
        r = run_cli(["in/pic.png", "--sigma", "10", "--iterations", "1", "--output-dir", "out/a/b",
                     "--labels", "lab/l.csv", "--legend", "leg.png"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The pictures are one set in out/a/b/.patchclass/, found through
        # links of the same names in out/a/b/.
        self.assertEqual(all_files(self.dir),
                         {"in/pic.png", "out/a/b/noisy.png", "out/a/b/patchmap.png",
                          "out/a/b/overlay.png", "out/a/b/summary.json",
                          "out/a/b/.patchclass/noisy.png", "out/a/b/.patchclass/patchmap.png",
                          "out/a/b/.patchclass/overlay.png", "out/a/b/.patchclass/summary.json",
                          "lab/l.csv", "leg.png"})
        self.assertEqual(sorted(os.listdir(self.path("out", "a", "b"))),
                         [".patchclass", "noisy.png", "overlay.png", "patchmap.png",
                          "summary.json"])
        for name in ("noisy.png", "patchmap.png", "overlay.png", "summary.json"):
            self.assertEqual(os.readlink(self.path("out", "a", "b", name)),
                             os.path.join(".patchclass", name))
        self.assertIn("out/a/b/patchmap.png", r.stdout)

    def test_label_and_legend_files_may_go_into_the_new_output_dir(self):
        write_png(self.path("pic.png"), scene())
        r = run_cli(["pic.png", "--sigma", "10", "--iterations", "1", "--output-dir", "new",
                     "--labels", "new/labels.csv", "--legend", "new/legend.png"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(self.path("new", "labels.csv")))
        self.assertTrue(os.path.isfile(self.path("new", "legend.png")))


    def test_a_failed_run_removes_the_output_folders_it_created(self):
        write_png(self.path("tiny.png"), scene(h=5, w=40))
        write_png(self.path("pic.png"), scene())
        os.makedirs(self.path("old"))
        cases = [
            # (arguments, status, folders that must be there afterwards)
            (["tiny.png", "--output-dir", "new/a/b/"], 1, ["old"]),
            (["tiny.png", "--output-dir", "old/x/y"], 1, ["old"]),
            (["tiny.png", "--output-dir", "new", "--legend", "new/legend.png"], 1, ["old"]),
            # one input succeeded: its folder and results stay
            (["pic.png", "tiny.png", "--output-dir", "both"], 1, ["both", "both/pic", "old"]),
        ]
        for args, status, folders in cases:
            with self.subTest(args=args):
                r = run_cli(args + ["--sigma", "10", "--iterations", "1"], self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                found = sorted(os.path.relpath(os.path.join(d, f), self.dir)
                               for d, dirs, _ in os.walk(self.dir) for f in dirs)
                self.assertEqual(found, folders)
    def test_low_bit_depths_are_rescaled_and_colour_becomes_luminance(self):
        rng = np.random.default_rng(3)
        rgb = rng.integers(0, 256, size=(8, 9, 3))
        lum = (6969 * rgb[..., 0] + 23434 * rgb[..., 1] + 2365 * rgb[..., 2] + 16384) // 32768
        cases = [
            # (name, samples, bit depth, colour type, expected gray levels)
            ("1-bit", None, 1, 0, 255),
            ("2-bit", None, 2, 0, 85),
            ("4-bit", None, 4, 0, 17),
            ("8-bit", None, 8, 0, 1),
            ("16-bit", None, 16, 0, None),
            ("RGB", rgb, 8, 2, lum),
            ("gray + alpha", np.dstack([rng.integers(0, 256, (8, 9)), np.full((8, 9), 77)]),
             8, 4, None),
        ]
        for name, samples, depth, ctype, expected in cases:
            with self.subTest(name):
                if samples is None:
                    top = 65535 if depth == 16 else (1 << depth) - 1
                    samples = rng.integers(0, top + 1, size=(8, 9))
                if isinstance(expected, int):
                    expected = samples * expected
                elif expected is None:
                    # 16-bit: v * 255 / 65535, stored in noisy.png rounded half up.
                    expected = (np.floor(samples * 255.0 / 65535.0 + 0.5) if depth == 16
                                else samples[..., 0])
                write_png(self.path("in.png"), samples, depth=depth, colour_type=ctype)
                r = run_cli(["in.png", "--sigma", "10", "--iterations", "1", "--quiet",
                             "--output-dir", name], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = patchclass.read_png(self.path(name, "noisy.png"))
                np.testing.assert_array_equal(got, expected)

    def test_progress_lines_and_quiet(self):
        write_png(self.path("in.png"), scene())
        r = run_cli(["in.png", "--sigma", "10", "--iterations", "3"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        progress = [m for m in (re.match(r"^EM iteration (\d+)/3 done in \d+\.\d+ s", l)
                                for l in lines) if m]
        self.assertEqual([int(m[1]) for m in progress], [1, 2, 3])
        self.assertIn("36 x 30 pixels", r.stdout)
        self.assertIn("PNG 8-bit gray", r.stdout)
        self.assertIn("24 rows x 30 columns", r.stdout)
        self.assertTrue(parse_table(r.stdout))
        self.assertFalse([l for l in lines if l.startswith("INFO")], r.stdout)

        q = run_cli(["in.png", "--sigma", "10", "--iterations", "3", "--quiet",
                     "--output-dir", "q"], self.dir)
        self.assertEqual(q.returncode, 0, q.stderr)
        self.assertEqual(len(q.stdout.splitlines()), 1, q.stdout)
        self.assertRegex(q.stdout, r"^patchclass: classified in.png: 720 patches, sigma 10, "
                                   r"3 iterations, \d+\.\d\d s; results in q\n$")
        self.assertTrue(os.path.isfile(self.path("q", "patchmap.png")))


def hue_rgb(k):
    """Edge component k on the circular scale: the saturated colour of hue k / 18."""
    h = (360.0 * k / 18) % 360.0
    x = 1.0 - abs((h / 60.0) % 2.0 - 1.0)
    r, g, b = [(1, x, 0), (x, 1, 0), (0, 1, x), (0, x, 1), (x, 0, 1), (1, 0, x)][int(h // 60)]
    return tuple(int(np.floor(255.0 * v + 0.5)) for v in (r, g, b))


CIRCULAR = [hue_rgb(k) for k in range(18)] + [(64, 64, 64), (255, 255, 255)]
UNCLASSIFIED = (160, 160, 160)


def edge_picture(h, w, angle_deg, through, contrast=15.0, noise=3.0, seed=2):
    """A soft straight edge at angle_deg (counterclockwise on screen, a line
    rising to the right is positive) through pixel `through` = (row, col)."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    t = np.deg2rad(angle_deg)
    d = -np.sin(t) * (x - through[1]) - np.cos(t) * (y - through[0])
    img = 128.0 + contrast * np.clip(d, -1.0, 1.0)
    img += np.random.default_rng(seed).normal(0.0, noise, img.shape)
    return np.clip(np.floor(img + 0.5), 0, 255).astype(np.uint8)


class Overlay(CliTestCase):
    def test_overlay_has_the_input_size_and_each_label_at_its_patch_centre(self):
        img = edge_picture(40, 44, 90.0, (20, 20))
        write_png(self.path("in.png"), img)
        r = run_cli(["in.png", "--sigma", "3", "--iterations", "1", "--labels", "l.npy",
                     "--overlay-opacity", "1", "--quiet"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        labels = np.load(self.path("l.npy"))
        over = patchclass.read_png(self.path("overlay.png"))
        self.assertEqual(over.shape, (40, 44, 3))
        colours = np.array(CIRCULAR, dtype=np.uint8)
        np.testing.assert_array_equal(over[3:-3, 3:-3], colours[labels])
        border = np.ones((40, 44), bool)
        border[3:-3, 3:-3] = False
        self.assertTrue((over[border] == UNCLASSIFIED).all())
        # The vertical edge at column 20 is drawn around there (patches whose
        # centre is within 3 columns see it), not 3 pixels to the left as on
        # patchmap.png.
        vertical = (over == CIRCULAR[9]).all(axis=2)
        cols = np.nonzero(vertical)[1]
        print(f"90-degree pixels: {vertical.sum()}, columns {sorted(set(cols.tolist()))}")
        self.assertGreater(vertical.sum(), 2 * 30)
        self.assertTrue(((cols >= 17) & (cols <= 23)).all())
        self.assertAlmostEqual(cols.mean(), 20.0, delta=0.5)

    def test_opacity_blends_over_the_gray_picture(self):
        img = scene()
        write_png(self.path("in.png"), img)
        for opacity, colours in [("0", "circular"), ("0.25", "jet")]:
            with self.subTest(opacity=opacity, colours=colours):
                out = "o" + opacity
                r = run_cli(["in.png", "--sigma", "10", "--iterations", "1", "--labels",
                             out + ".npy", "--overlay-opacity", opacity, "--colors", colours,
                             "--output-dir", out, "--quiet"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                labels = np.load(self.path(out + ".npy"))
                over = patchclass.read_png(self.path(out, "overlay.png")).astype(np.float64)
                table = np.array(CIRCULAR if colours == "circular" else PALETTE, float)
                colour = np.full(img.shape + (3,), UNCLASSIFIED, float)
                colour[3:-3, 3:-3] = table[labels]
                a = float(opacity)
                expected = np.floor((1 - a) * img[..., None] + a * colour + 0.5)
                np.testing.assert_array_equal(over, expected)


class Summary(CliTestCase):
    def test_summary_json_describes_the_run(self):
        write_png(self.path("in.png"), scene(), depth=8)
        r = run_cli(["in.png", "--sigma", "10", "--iterations", "2", "--labels", "l.npy",
                     "--quiet"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        labels = np.load(self.path("l.npy"))
        counts = np.bincount(labels.reshape(-1), minlength=20)
        self.assertEqual(summary["input"], {"path": "in.png", "format": "PNG", "bit_depth": 8,
                                            "colour": "gray"})
        self.assertEqual((summary["sigma"], summary["sigma_estimated"]), (10, False))
        self.assertEqual(summary["iterations"], 2)
        self.assertEqual(summary["image"], {"height": 30, "width": 36})
        self.assertEqual(summary["grid"], {"rows": 24, "cols": 30, "patches": 720})
        self.assertEqual([c["count"] for c in summary["components"]], counts.tolist())
        self.assertEqual([c["name"] for c in summary["components"]], NAMES)
        for c in summary["components"]:
            self.assertAlmostEqual(c["share"], c["count"] / 720, places=12)
        self.assertIn("fallback_count", summary)
        self.assertEqual(set(summary["diagnostics"]), {"inf_density", "wrong_density_sum"})

    def test_summary_json_stays_valid_for_any_file_name(self):
        # (name as bytes, the path recorded): Latin-1 bytes, a stray
        # continuation byte and a truncated sequence are not UTF-8
        cases = [
            (b"caf\xe9.png", "caf\ufffd.png"),
            (b"\x80a\xc3\xa9.png", "\ufffda\u00e9.png"),
            (b"b\xe2\x82.png", "b\ufffd\ufffd.png"),
            ("\u00e9\u20ac\U0001F600.png".encode(), "\u00e9\u20ac\U0001F600.png"),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                write_png(os.fsdecode(os.path.join(os.fsencode(self.dir), name)), scene())
                r = subprocess.run([os.fsencode(CLI), name, b"--sigma", b"10", b"--iterations",
                                    b"1", b"-q"], cwd=self.dir, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(self.path("summary.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["input"]["path"], shown)


    def test_patches_without_a_usable_density_are_reported(self):
        stripes = np.zeros((20, 20), np.uint8)
        stripes[:, ::2] = 255
        # a flat picture with one sharp 2 x 2 checker in its corner: the one
        # patch that covers all four pixels has no usable density
        corner = np.full((20, 20), 128, np.uint8)
        corner[0, 0] = corner[1, 1] = 0
        corner[0, 1] = corner[1, 0] = 255
        for picture, line in ((stripes, "{n} patches had no usable density and were"),
                              (corner, "1 patch had no usable density and was")):
            with self.subTest(line=line):
                write_png(self.path("in.png"), picture)
                r = run_cli(["in.png", "--sigma", "1", "--iterations", "1"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(self.path("summary.json"), encoding="utf-8") as f:
                    summary = json.load(f)
                fallback = summary["fallback_count"]
                print(f"fallback patches: {fallback} of {summary['grid']['patches']}")
                self.assertGreater(fallback, 0)
                self.assertLessEqual(fallback, summary["components"][19]["count"])
                self.assertIn(line.format(n=fallback) + " given the last component by rule",
                              r.stdout)

    def test_sigma_is_estimated_when_not_given(self):
        img = scene(48, 54, noise=12.0)  # large enough to measure noise on
        write_png(self.path("in.png"), img)
        r = run_cli(["in.png", "--iterations", "1", "--labels", "l.npy"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        self.assertTrue(summary["sigma_estimated"])
        sigma = summary["sigma"]
        print(f"estimated sigma {sigma:.3f} (noise of 12 added before rounding)")
        self.assertTrue(6.0 < sigma < 18.0, sigma)
        m = re.search(r"^estimated sigma: (\S+) gray levels$", r.stdout, re.M)
        self.assertIsNotNone(m, r.stdout)
        self.assertAlmostEqual(float(m[1]), sigma, delta=1e-4 * sigma)
        # The labels are those of the estimated sigma.
        np.testing.assert_array_equal(np.load(self.path("l.npy")),
                                      binding_labels(img, sigma, 1))


    def test_a_picture_too_small_to_measure_noise_on_asks_for_sigma(self):
        # 30 x 40 pixels have 24 x 34 patch positions, fewer than the estimator
        # needs; both commands say so in the program's terms and write nothing.
        write_png(self.path("in.png"), scene(30, 40, noise=10.0))
        before = all_files(self.dir)
        for args in (["in.png", "--labels", "l.csv"], ["denoise", "in.png", "-o", "out.png"]):
            with self.subTest(args[0]):
                r = run_cli(args + ["--iterations", "1"], self.dir)
                self.assert_one_error_line(r, 1, "(got 30 rows x 40 columns, e.g. 42 x 42 pixels "
                                                 "is enough); give the noise level with --sigma S")
                self.assertEqual(all_files(self.dir), before)

class SeveralInputs(CliTestCase):
    def test_each_input_gets_its_folder_and_a_failure_does_not_stop_the_others(self):
        write_png(self.path("a.png"), scene(seed=1))
        write_png(self.path("c.png"), scene(seed=3))
        with open(self.path("b.png"), "w") as f:
            f.write("not a picture\n")
        r = run_cli(["a.png", "b.png", "c.png", "--sigma", "10", "--iterations", "1",
                     "--output-dir", "out", "--labels", "l.npy"], self.dir)
        self.assertEqual(r.returncode, 1)
        errors = r.stderr.splitlines()
        self.assertEqual(len(errors), 1, r.stderr)
        self.assertIn("b.png", errors[0])
        self.assertEqual(all_files(self.path("out")),
                         {f"{s}/{n}" for s in "ac" for n in
                          ["noisy.png", "patchmap.png", "overlay.png", "summary.json", "l.npy"]})
        for stem, seed in [("a", 1), ("c", 3)]:
            np.testing.assert_array_equal(
                np.load(self.path("out", stem, "l.npy")),
                binding_labels(scene(seed=seed), 10.0, 1))
        self.assertIn("classified 2 of 3 inputs", r.stdout)

        ok = run_cli(["a.png", "c.png", "--sigma", "10", "--iterations", "1", "--output-dir",
                      "out2", "--quiet"], self.dir)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertEqual(len(ok.stdout.splitlines()), 1, ok.stdout)

    def test_a_folder_of_the_users_in_a_sets_place_is_never_replaced(self):
        os.makedirs(self.path("in"))
        write_png(self.path("in", "data.png"), scene(seed=1))
        write_png(self.path("in", "other.png"), scene(seed=2))
        args = ["in/data.png", "in/other.png", "--sigma", "10", "--iterations", "1", "-q"]

        def user_folder():
            os.makedirs(self.path("data"))
            with open(self.path("data", "thesis.txt"), "w") as f:
                f.write("mine\n")

        def earlier_set():
            self.assertEqual(run_cli(args + ["--labels", "l.csv"], self.dir).returncode, 0)

        def users_summary():
            os.makedirs(self.path("data"))
            with open(self.path("data", "summary.json"), "w") as f:
                f.write('{"my": "notes"}\n')
            with open(self.path("data", "budget.csv"), "w") as f:
                f.write("1,2,3\n")

        cases = [
            # (what is at ./data before the run, exit status, ./data's files afterwards)
            ("a folder of the user's", user_folder, 1, ["thesis.txt"]),
            ("result-like names, the user's content", users_summary, 1,
             ["budget.csv", "summary.json"]),
            ("a file", lambda: open(self.path("data"), "w").close(), 1, None),
            ("an empty folder", lambda: os.makedirs(self.path("data")), 0,
             ["noisy.png", "overlay.png", "patchmap.png", "summary.json"]),
            ("an earlier result set", earlier_set, 0,
             ["noisy.png", "overlay.png", "patchmap.png", "summary.json"]),
        ]
        for name, setup, status, after in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                os.makedirs(self.path("in"))
                write_png(self.path("in", "data.png"), scene(seed=1))
                write_png(self.path("in", "other.png"), scene(seed=2))
                setup()
                r = run_cli(args, self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                if status != 0:
                    self.assert_one_error_line(r, 1, "./data")
                    # refused before any work: no set for the other input either
                    self.assertFalse(os.path.exists(self.path("other")))
                if after is None:
                    self.assertTrue(os.path.isfile(self.path("data")))
                else:
                    self.assertEqual(sorted(os.listdir(self.path("data"))), after)

    def test_labels_to_standard_output_carry_only_the_csv(self):
        img = scene()
        write_png(self.path("in.png"), img)
        r = run_cli(["in.png", "--sigma", "10", "--iterations", "1", "--labels", "-"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        labels = np.loadtxt(r.stdout.splitlines(), delimiter=",", dtype=np.int64, ndmin=2)
        np.testing.assert_array_equal(labels, binding_labels(img, 10.0, 1))
        self.assertTrue(parse_table(r.stderr))


def blas_has_pool():
    """True when the OpenBLAS loaded with the library is its pthreads build."""
    patchclass._capi.library()  # classify.so and the OpenBLAS it links are loaded
    try:
        blas = ctypes.CDLL("libopenblas.so.0")
    except OSError:
        return False
    return blas.openblas_get_parallel() == 1


class BlasPool(CliTestCase):
    """OpenBLAS starts one thread per core as it is loaded. The program runs
    every product on its own threads, so it ends that pool first thing,
    unless the user set a BLAS thread count."""

    def threads_while_reading(self, blas_env):
        """The program's thread count while it waits for its standard input
        (main is running then, and the OpenMP team has not started)."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS")}
        env.update(blas_env)
        proc = subprocess.Popen([CLI, "denoise", "-", "--sigma", "20", "-o", "out.png"],
                                cwd=self.dir, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    with open(f"/proc/{proc.pid}/syscall") as f:
                        call = f.read().split()
                    with open(f"/proc/{proc.pid}/status") as f:
                        status = f.read()
                except OSError as e:
                    self.skipTest(f"the program's /proc entries are not readable: {e}")
                if call[:2] == ["0", "0x0"]:  # blocked in read(0, ...)
                    return int(re.search(r"^Threads:\s+(\d+)", status, re.M)[1])
                time.sleep(0.01)
            self.fail("the program never waited for its standard input")
        finally:
            proc.stdin.close()  # empty input: refused, nothing written
            proc.wait(timeout=60)

    def test_pool_is_ended_unless_the_user_set_a_thread_count(self):
        without_pool = self.threads_while_reading({"OPENBLAS_NUM_THREADS": "1"})
        got = self.threads_while_reading({})
        print(f"\nthreads while reading: {got} by default, {without_pool} with "
              f"OPENBLAS_NUM_THREADS=1 ({len(os.sched_getaffinity(0))} cores)")
        self.assertEqual(got, without_pool)
        # The user's pool of 3 is kept: 2 threads beside main. Only OpenBLAS's
        # pthreads build has a pool (the program loads the build this process
        # has loaded through the library).
        if len(os.sched_getaffinity(0)) >= 3 and blas_has_pool():
            self.assertEqual(self.threads_while_reading({"OPENBLAS_NUM_THREADS": "3"}),
                             without_pool + 2)
        self.assertEqual(all_files(self.dir), set())


class ProgressBar(CliTestCase):
    def test_a_terminal_gets_a_bar_with_elapsed_and_remaining_time(self):
        import pty
        write_png(self.path("in.png"), scene(h=60, w=60))
        master, slave = pty.openpty()
        proc = subprocess.Popen([CLI, "in.png", "--sigma", "10", "--iterations", "3"],
                                cwd=self.dir, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        chunks = []
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the terminal closes when the program ends
                break
            if not data:
                break
            chunks.append(data)
        os.close(master)
        self.assertEqual(proc.wait(timeout=600), 0, proc.stderr.read())
        out = b"".join(chunks).decode("utf-8")
        bars = re.findall(r"\r\[([#-]{30})\]\s+(\d+) %  iteration (\d)/3  elapsed (\d+:\d\d)"
                          r"  left (\d+:\d\d|\?)", out)
        print(f"{len(bars)} bar updates, last {bars[-1] if bars else None}")
        self.assertTrue(bars, out)
        self.assertEqual(bars[-1][:3], ("#" * 30, "100", "3"))
        self.assertEqual([int(b[1]) for b in bars], sorted(int(b[1]) for b in bars))
        self.assertNotRegex(out, r"EM iteration \d+/3 done")
        self.assertTrue(parse_table(out.replace("\r\n", "\n")))


class Legend(CliTestCase):
    def _swatches(self, pic, colours):
        colours_found, counts = np.unique(pic.reshape(-1, 3), axis=0, return_counts=True)
        background = tuple(colours_found[counts.argmax()])
        boxes = []
        for k, colour in enumerate(colours):
            ys, xs = np.nonzero((pic == colour).all(axis=2))
            with self.subTest(component=k):
                self.assertGreaterEqual(len(ys), 100, "swatch missing")
                # The largest solid rectangle of the colour is the swatch.
                top, left = ys.min(), xs.min()
                box = (ys.max() - top + 1) * (xs.max() - left + 1)
                self.assertEqual(box, len(ys), "swatch is not one solid rectangle")
                band = pic[top:ys.max() + 1, xs.max() + 2:]
                self.assertTrue((band != background).any(axis=2).sum() > 20, "no text")
            boxes.append((top, ys.max(), xs.max()))
        tops = [b[0] for b in boxes]
        self.assertEqual(tops, sorted(tops))
        self.assertEqual(len(set(tops)), 20)
        return boxes

    def _swatch_colours(self, pic):
        """The swatch colours of a legend picture, top to bottom, found without
        knowing them: each colour whose pixels form one solid rectangle of at
        least 100 pixels."""
        found = []
        colours, counts = np.unique(pic.reshape(-1, 3), axis=0, return_counts=True)
        for colour, count in zip(colours, counts):
            if count < 100:
                continue
            ys, xs = np.nonzero((pic == colour).all(axis=2))
            if (ys.max() - ys.min() + 1) * (xs.max() - xs.min() + 1) == count:
                found.append((ys.min(), tuple(int(v) for v in colour)))
        self.assertEqual(len(found), 20, found)
        return [colour for _, colour in sorted(found)]

    def test_circular_scale_puts_170_degrees_next_to_0(self):
        steps, across = {}, None
        for scheme in ("circular", "jet"):
            r = run_cli(["--legend", scheme + ".png", "--colors", scheme], self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
            pic = patchclass.read_png(self.path(scheme + ".png"))
            rgb = np.array(self._swatch_colours(pic)[:18], float)
            steps[scheme] = np.linalg.norm(rgb - np.roll(rgb, -1, axis=0), axis=1)
            if scheme == "circular":
                across = np.linalg.norm(rgb[0] - rgb[9])
        circular, jet = steps["circular"], steps["jet"]
        print(f"circular legend: colour steps between neighbours {circular.min():.0f} .. "
              f"{circular.max():.0f}, 0 to 170 degrees {circular[17]:.0f}, 0 to 90 degrees "
              f"{across:.0f}; jet legend: 0 to 170 degrees {jet[17]:.0f}")
        self.assertAlmostEqual(circular[17], circular.max(), delta=1.0)
        self.assertLess(circular.max(), across / 2)
        # With --colors jet (the colours of patchmap.png), 0 and 170 degrees
        # are far apart.
        self.assertGreater(jet[17], 3 * jet[:17].max())

    def test_legend_shows_the_colours_in_order_with_text(self):
        for scheme, colours in [("circular", CIRCULAR), ("jet", PALETTE)]:
            with self.subTest(scheme):
                r = run_cli(["--legend", scheme + ".png", "--colors", scheme], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                pic = patchclass.read_png(self.path(scheme + ".png"))
                self.assertEqual(pic.shape[2], 3)
                self._swatches(pic, colours)
        self.assertEqual(all_files(self.dir), {"circular.png", "jet.png"})

    def test_legend_lines_follow_the_angle_convention_of_the_labels(self):
        # The library labels an edge rising to the right at 30 degrees as
        # component 3 ...
        img = edge_picture(48, 48, 30.0, (24, 24))
        labels = binding_labels(img, 3.0, 1)
        y, x = np.mgrid[0:42, 0:42] + 3.0
        t = np.deg2rad(30.0)
        on_edge = np.abs(-np.sin(t) * (x - 24) - np.cos(t) * (y - 24)) < 1.0
        found = np.bincount(labels[on_edge], minlength=20)
        print(f"labels on the 30-degree edge: {found.tolist()}")
        self.assertEqual(found.argmax(), 3)
        # ... and the legend draws component k's line at k * 10 degrees,
        # counterclockwise from the horizontal on screen.
        r = run_cli(["--legend", "leg.png"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        pic = patchclass.read_png(self.path("leg.png")).astype(int)
        boxes = self._swatches(pic.astype(np.uint8), CIRCULAR)
        for k in range(18):
            top, bottom, right = boxes[k]
            # The light box right of the swatch (24 x 24 pixels, 13 pixels
            # beyond its frame) holds the line in dark ink.
            dial = pic[top - 3:top + 21, right + 14:right + 38]
            self.assertTrue((dial == 248).all(axis=2).sum() > 24 * 24 // 2)
            ys, xs = np.nonzero((dial < 100).all(axis=2))
            pts = np.stack([xs - xs.mean(), -(ys - ys.mean())], axis=1).astype(float)
            _, _, vt = np.linalg.svd(pts, full_matrices=False)
            angle = np.degrees(np.arctan2(vt[0, 1], vt[0, 0])) % 180.0
            err = min(abs(angle - 10 * k), 180 - abs(angle - 10 * k))
            with self.subTest(component=k):
                self.assertLess(err, 4.0, f"line at {angle:.1f} degrees")
        # Texture and flat have no line.
        for k in (18, 19):
            top, bottom, right = boxes[k]
            dial = pic[top - 3:top + 21, right + 14:right + 38]
            self.assertFalse((dial < 100).all(axis=2).any())
        # The legend says how to read the angles: the header row holds text.
        header = pic[:boxes[0][0] - 4]
        self.assertGreater((header < 100).all(axis=2).sum(), 200)


if __name__ == "__main__":
    unittest.main()
