"""Tests of the command-line program patchclass: options and exit statuses,
refusal of bad input without leaving result files, the label table, the label
files, --add-noise, --output-dir and relative paths, low-bit-depth and colour
inputs, --quiet and the colour legend.

Runs the binary $PATCHCLASS_BUILD_DIR/cli/patchclass; compares its labels
with the Python binding's on the same image.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

# One thread everywhere: with several threads the maximisation step sums its
# statistics in timing order, so labels of runs with EM updates are only
# reproducible bit for bit on one thread. Set before the runtime starts.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import patchclass  # noqa: E402

CLI = os.path.join(os.environ.get("PATCHCLASS_BUILD_DIR", "build"), "cli", "patchclass")

# The colour bytes of the 20 labels in patchmap.png, and their names.
PALETTE = [(0, 0, 191), (0, 0, 239), (0, 32, 255), (0, 80, 255), (0, 128, 255), (0, 191, 255),
           (0, 239, 255), (32, 255, 223), (80, 255, 175), (128, 255, 128), (191, 255, 64),
           (239, 255, 16), (255, 223, 0), (255, 175, 0), (255, 128, 0), (255, 64, 0),
           (255, 16, 0), (223, 0, 0), (0, 0, 0), (255, 255, 255)]
NAMES = [f"edge {10 * k}\u00b0" for k in range(18)] + ["texture", "flat"]


# --- PNG files of any colour type and bit depth (zlib + struct only) -------

def _chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", int(s)) for s in samples)
    if depth == 8:
        return bytes(int(s) for s in samples)
    per_byte = 8 // depth
    out = bytearray()
    for i in range(0, len(samples), per_byte):
        byte = 0
        group = list(samples[i:i + per_byte]) + [0] * (per_byte - len(samples[i:i + per_byte]))
        for s in group:
            byte = (byte << depth) | int(s)
        out.append(byte)
    return bytes(out)


def write_png(path, samples, depth=8, colour_type=0, palette=None):
    """samples: (H, W) or (H, W, channels) integers; written non-interlaced."""
    arr = np.asarray(samples)
    if arr.ndim == 2:
        arr = arr[:, :, np.newaxis]
    h, w, _ = arr.shape
    raw = b"".join(b"\x00" + _pack_row(arr[y].reshape(-1), depth) for y in range(h))
    data = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth,
                                                              colour_type, 0, 0, 0))
    if palette is not None:
        data += _chunk(b"PLTE", bytes(v for rgb in palette for v in rgb))
    data += _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def scene(h=30, w=36, noise=10.0, seed=1):
    """A small gray picture with flat areas, a vertical and a diagonal edge."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.where(x < w // 3, 60.0, 190.0)
    img = np.where((x >= w // 3) & (y > x - w // 3), 120.0, img)
    if noise:
        img = img + np.random.default_rng(seed).normal(0.0, noise, img.shape)
    return np.clip(np.floor(img + 0.5), 0, 255).astype(np.uint8)


def run_cli(args, cwd):
    return subprocess.run([CLI, *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def all_files(root):
    found = set()
    for d, _, files in os.walk(root):
        for f in files:
            found.add(os.path.relpath(os.path.join(d, f), root))
    return found


def binding_labels(image, sigma, iterations):
    """Labels of the Python binding, computed in a scratch folder."""
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            return patchclass.classify(np.asarray(image, dtype=np.float64), sigma, iterations)
        finally:
            os.chdir(here)


TABLE_ROW = re.compile(r"^\s*(\d+)\s{2}(edge \d+\u00b0|texture|flat)\s+(\d+),(\d+),(\d+)\s+(\d+)"
                       r"\s+(\d+\.\d\d) %$")


def parse_table(stdout):
    rows = [TABLE_ROW.match(line) for line in stdout.splitlines()]
    return [(int(m[1]), m[2], (int(m[3]), int(m[4]), int(m[5])), int(m[6]), float(m[7]))
            for m in rows if m]


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def assert_one_error_line(self, result, status, fragment):
        lines = result.stderr.splitlines()
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("patchclass: error: "), lines[0])
        self.assertIn(fragment, lines[0])


class OptionsAndExitStatus(CliTestCase):
    def test_help_lists_every_option(self):
        r = run_cli(["--help"], self.dir)
        self.assertEqual(r.returncode, 0)
        for option in ["INPUT", "--sigma", "--iterations", "--add-noise", "--seed", "--output-dir",
                       "--labels", "--threads", "--quiet", "--legend", "--help"]:
            self.assertIn(option, r.stdout, option)
        self.assertEqual(all_files(self.dir), set())

    def test_usage_errors_exit_2_and_write_nothing(self):
        write_png(self.path("in.png"), scene())
        cases = [
            ([], "nothing to do"),
            (["in.png", "--bogus"], "--bogus"),
            (["in.png", "other.png"], "other.png"),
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


class BadInput(CliTestCase):
    """Every refusal exits 1 with one error line and leaves no result file."""

    def _palette_png(self, path):
        write_png(path, np.arange(64, dtype=np.uint8).reshape(8, 8) % 4, depth=8,
                  colour_type=3, palette=[(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)])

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
            ("not a PNG", lambda: open(self.path("in.png"), "w").write("hello\n" * 20), [],
             "not a PNG"),
            ("truncated PNG", lambda: self._truncated_png(self.path("in.png")), [], "decode"),
            ("palette PNG", lambda: self._palette_png(self.path("in.png")), [], "palette"),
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
                r = run_cli(["in.png", "--iterations", "1"] + labels + extra, self.dir)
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
        r = run_cli(["in/pic.png", "--iterations", "1", "--output-dir", "out/a/b",
                     "--labels", "lab/l.csv", "--legend", "leg.png"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The pictures are one set in out/a/b/.patchclass/, found through
        # links of the same names in out/a/b/.
        self.assertEqual(all_files(self.dir),
                         {"in/pic.png", "out/a/b/noisy.png", "out/a/b/patchmap.png",
                          "out/a/b/.patchclass/noisy.png", "out/a/b/.patchclass/patchmap.png",
                          "lab/l.csv", "leg.png"})
        self.assertEqual(sorted(os.listdir(self.path("out", "a", "b"))),
                         [".patchclass", "noisy.png", "patchmap.png"])
        for name in ("noisy.png", "patchmap.png"):
            self.assertEqual(os.readlink(self.path("out", "a", "b", name)),
                             os.path.join(".patchclass", name))
        self.assertIn("out/a/b/patchmap.png", r.stdout)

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
                    expected = samples >> 8 if depth == 16 else samples[..., 0]
                write_png(self.path("in.png"), samples, depth=depth, colour_type=ctype)
                r = run_cli(["in.png", "--iterations", "1", "--quiet", "--output-dir", name],
                            self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = patchclass.read_png(self.path(name, "noisy.png"))
                np.testing.assert_array_equal(got, expected)

    def test_progress_lines_and_quiet(self):
        write_png(self.path("in.png"), scene())
        r = run_cli(["in.png", "--iterations", "3"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        progress = [m for m in (re.match(r"^EM iteration (\d+)/3 done in \d+\.\d+ s", l)
                                for l in lines) if m]
        self.assertEqual([int(m[1]) for m in progress], [1, 2, 3])
        self.assertIn("36 x 30 pixels", r.stdout)
        self.assertIn("24 rows x 30 columns", r.stdout)
        self.assertTrue(any(l.startswith("INFO: ") for l in lines))

        q = run_cli(["in.png", "--iterations", "3", "--quiet", "--output-dir", "q"], self.dir)
        self.assertEqual(q.returncode, 0, q.stderr)
        self.assertFalse([l for l in q.stdout.splitlines()
                          if l.startswith("INFO") or l.startswith("EM iteration")], q.stdout)
        self.assertTrue(parse_table(q.stdout))
        self.assertTrue(os.path.isfile(self.path("q", "patchmap.png")))


class Legend(CliTestCase):
    def test_legend_shows_the_20_colours_in_order_with_text(self):
        r = run_cli(["--legend", "leg.png"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(all_files(self.dir), {"leg.png"})
        pic = patchclass.read_png(self.path("leg.png"))
        self.assertEqual(pic.ndim, 3)
        self.assertEqual(pic.shape[2], 3)
        h, w, _ = pic.shape
        print(f"legend: {w} x {h} pixels")
        colours, counts = np.unique(pic.reshape(-1, 3), axis=0, return_counts=True)
        background = tuple(colours[counts.argmax()])
        tops = []
        for k, colour in enumerate(PALETTE):
            ys, xs = np.nonzero((pic == colour).all(axis=2))
            with self.subTest(component=k):
                self.assertGreaterEqual(len(ys), 100, "swatch missing")
                box = (ys.max() - ys.min() + 1) * (xs.max() - xs.min() + 1)
                self.assertEqual(box, len(ys), "swatch is not one solid rectangle")
                # Something is written to the right of the swatch and its
                # 1-pixel frame, in the swatch's rows.
                band = pic[ys.min():ys.max() + 1, xs.max() + 2:]
                self.assertTrue((band != background).any(axis=2).sum() > 20, "no text")
            tops.append(ys.min())
        self.assertEqual(tops, sorted(tops))
        self.assertEqual(len(set(tops)), 20)


if __name__ == "__main__":
    unittest.main()
