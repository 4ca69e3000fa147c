"""Noise-free and constant pictures in patchclass.distributed: the batch mode
and the tiled fit estimate sigma as patchclass.fit does (a noise-free picture
measures 0 and is given the library's floor sqrt(1/12) instead of being
refused), and a picture that cannot be measured at all is refused by both."""

import json
import math
import os
import sys
import unittest

import numpy as np

import patchclass
import patchclass.distributed as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import ScratchFolder  # noqa: E402

FLOOR = math.sqrt(1.0 / 12.0)


def gradient():
    """A clean 64 x 64 ramp on the 0 ... 255 scale: no noise at all."""
    y, x = np.mgrid[0:64, 0:64]
    return (2.0 * x + y).astype(np.uint8)


class NoiseFreePicture(ScratchFolder):
    def test_whole_picture_fit_uses_the_floor(self):
        # The reference both modes must agree with.
        self.assertEqual(patchclass.estimate_sigma(gradient()), 0.0)
        want = patchclass.fit(gradient())
        self.assertTrue(want.sigma_estimated)
        self.assertAlmostEqual(want.sigma, FLOOR, places=12)

    def test_classify_files_estimates_like_fit(self):
        path = os.path.join(self.dir, "ramp.png")
        patchclass.write_png(path, gradient())
        out = os.path.join(self.dir, "out")
        [summary] = pd.classify_files([path], out, progress=False)
        self.assertEqual(summary["status"], "ok", summary.get("message"))
        want = patchclass.fit(patchclass.read_image(path), data_range=255.0)
        self.assertTrue(summary["sigma_estimated"])
        self.assertAlmostEqual(summary["sigma"], want.sigma, places=12)
        np.testing.assert_array_equal(np.load(os.path.join(out, "ramp", "labels.npy")),
                                      want.labels)
        with open(os.path.join(out, "ramp", "summary.json"), encoding="utf-8") as f:
            written = json.load(f)
        self.assertEqual(written["component_counts"],
                         dict(zip(patchclass.COMPONENT_NAMES,
                                  (int(c) for c in want.component_counts))))

    def test_tiled_fit_uses_the_floor(self):
        # One tile, and 2 x 2 tiles of which only the first is large enough to
        # measure noise on (42 x 42 pixels); it measures 0.
        for tile in (58, 36):
            result = pd.fit(gradient(), tile=tile)
            self.assertTrue(result.sigma_estimated, tile)
            self.assertAlmostEqual(result.sigma, FLOOR, places=12, msg=f"tile {tile}")

    def test_constant_picture_is_refused_by_both(self):
        flat = np.full((64, 64), 100, dtype=np.uint8)
        with self.assertRaises(patchclass.PatchclassError):
            patchclass.fit(flat)
        with self.assertRaisesRegex(ValueError, "refused every sampled tile"):
            pd.fit(flat, tile=36)
        path = os.path.join(self.dir, "flat.png")
        patchclass.write_png(path, flat)
        [summary] = pd.classify_files([path], os.path.join(self.dir, "out"), progress=False)
        self.assertEqual(summary["status"], "failed")
        self.assertIn("constant", summary["message"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
