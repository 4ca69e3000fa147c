"""test_denoise.py: patchclass.denoise (scale and shape rules, colour and
alpha, refusals) and the command `patchclass denoise` against it (8- and
16-bit output of every channel layout, the estimated sigma, the thread count
leaving the file unchanged, bad input leaves nothing written)."""

import os
import re
import sys
import unittest

import numpy as np
from PIL import Image

import patchclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import CliTestCase, run_cli, write_png  # noqa: E402


def scene(h=40, w=44, sigma=15.0, seed=4):
    """Flat areas and a vertical edge with rounded Gaussian noise (uint8)."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.where(x < w // 2, 70.0, 170.0) + 20.0 * (y > h // 2)
    img = img + np.random.default_rng(seed).normal(0.0, sigma, img.shape)
    return np.clip(np.round(img), 0, 255).astype(np.uint8)


def colour_scene(h=40, w=44, sigma=15.0, seed=4):
    """scene() in red, a colour ramp in green and blue (uint8, h x w x 3)."""
    x = np.arange(w)[np.newaxis, :] * np.ones((h, 1))
    rgb = np.dstack([scene(h, w, 0.0).astype(float), 60 + 2.0 * x, 200 - 2.5 * x])
    rgb = rgb + np.random.default_rng(seed).normal(0.0, sigma, rgb.shape)
    return np.clip(np.round(rgb), 0, 255).astype(np.uint8)


class PythonDenoise(unittest.TestCase):
    def test_colour_keeps_its_layout_scale_and_alpha(self):
        rgb = colour_scene()
        alpha = (np.arange(rgb.shape[0] * rgb.shape[1]) % 256).astype(np.uint8)
        rgba = np.dstack([rgb, alpha.reshape(rgb.shape[:2])])
        out = patchclass.denoise(rgb, sigma=15, iterations=2, channel_axis=-1)
        self.assertEqual((out.shape, out.dtype), (rgb.shape, np.float64))
        truth = colour_scene(sigma=0.0).astype(float)
        rmse = [np.sqrt(np.mean((a - truth) ** 2)) for a in (rgb.astype(float), out)]
        print(f"colour rmse noisy {rmse[0]:.2f}, denoised {rmse[1]:.2f}")
        self.assertLess(rmse[1], rmse[0] / 2)
        cases = [  # (image, keyword arguments, how the result maps onto out)
            (np.moveaxis(rgb, -1, 0), {"channel_axis": 0}, lambda r: np.moveaxis(r, 0, -1)),
            (rgb / 255.0, {"channel_axis": 2, "sigma": 15 / 255.0}, lambda r: r * 255.0),
            (rgb.astype(np.uint16) * 257, {"channel_axis": -1, "sigma": 15 * 257},
             lambda r: r / 257.0),
            (rgba, {"channel_axis": -1}, lambda r: r[..., :3]),
        ]
        for image, kwargs, back in cases:
            with self.subTest(shape=image.shape, dtype=image.dtype, kwargs=kwargs):
                got = patchclass.denoise(image, **{"sigma": 15, "iterations": 2, **kwargs})
                self.assertEqual(got.shape, image.shape)
                np.testing.assert_allclose(back(got), out, atol=1e-9)
        got = patchclass.denoise(rgba, sigma=15, iterations=2, channel_axis=-1)
        np.testing.assert_array_equal(got[..., 3], alpha.reshape(rgb.shape[:2]))
        # gray + alpha: the gray channel as a 2-D picture gives, alpha kept
        gray_alpha = np.dstack([rgb[..., 0], alpha.reshape(rgb.shape[:2])])
        got = patchclass.denoise(gray_alpha, sigma=15, iterations=2, channel_axis=-1)
        np.testing.assert_array_equal(got[..., 0], patchclass.denoise(rgb[..., 0], 15, 2))
        np.testing.assert_array_equal(got[..., 1], gray_alpha[..., 1])
        for image, axis, words in [(np.zeros((20, 20, 5)), -1, "1, 2, 3 or 4 channels"),
                                   (np.zeros((20, 20)), 0, "must be 3-D")]:
            with self.assertRaisesRegex(ValueError, words):
                patchclass.denoise(image, sigma=5, channel_axis=axis)


    def test_scale_and_shape_follow_the_input(self):
        img = scene()
        out = patchclass.denoise(img, sigma=15, iterations=3)
        self.assertEqual(out.shape, img.shape)
        self.assertEqual(out.dtype, np.float64)
        # the same picture as 0-1 floats and as uint16 gives the same result in its own scale
        out01 = patchclass.denoise(img / 255.0, sigma=15 / 255.0, iterations=3)
        out16 = patchclass.denoise(img.astype(np.uint16) * 257, sigma=15 * 257, iterations=3)
        print(f"scale differences: 0-1 {np.abs(out01 * 255 - out).max():.3g}, "
              f"16-bit {np.abs(out16 / 257 - out).max():.3g}")
        np.testing.assert_allclose(out01 * 255.0, out, atol=1e-9)
        np.testing.assert_allclose(out16 / 257.0, out, atol=1e-9)
        clean_rmse = np.sqrt(np.mean((out - scene(sigma=0.0)) ** 2))
        noisy_rmse = np.sqrt(np.mean((img - scene(sigma=0.0).astype(float)) ** 2))
        print(f"rmse noisy {noisy_rmse:.2f}, denoised {clean_rmse:.2f}")
        self.assertLess(clean_rmse, noisy_rmse / 2)

    def test_bad_arguments_are_refused(self):
        img = scene()
        for kwargs, words in [({"sigma": -1}, "sigma"), ({"sigma": 10, "iterations": 0},
                                                         "iterations"),
                              ({"sigma": float("nan")}, "sigma")]:
            with self.assertRaisesRegex(ValueError, words):
                patchclass.denoise(img, **kwargs)
        with self.assertRaisesRegex(ValueError, "7 x 7"):
            patchclass.denoise(np.zeros((5, 30)), sigma=5)
        # A refusal of the library itself (no noise level in a constant
        # picture) comes as PatchclassError with its message, as from fit().
        with self.assertRaises(patchclass.PatchclassError) as caught:
            patchclass.denoise(np.full((50, 60), 100, np.uint8))
        print(f"constant picture: {caught.exception}")
        self.assertIn("sigma cannot be estimated: image is constant", str(caught.exception))


class CommandDenoise(CliTestCase):
    def test_8_bit_input_gives_the_binding_result_rounded(self):
        # The second picture's result holds a level of 91.4999973, which
        # rounds to 91 in double but would become 91.5 in float.
        for img, iterations in ((scene(), 3), (scene(h=48, w=52, seed=1), 1)):
            with self.subTest(shape=img.shape):
                Image.fromarray(img).save(self.path("in.png"))
                r = run_cli(["denoise", "in.png", "--sigma", "15", "--iterations",
                             str(iterations), "-o", "out.png"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = np.asarray(Image.open(self.path("out.png")))
                self.assertEqual(out.dtype, np.uint8)
                got = patchclass.denoise(img, sigma=15, iterations=iterations)
                want = np.clip(np.floor(got + 0.5), 0, 255)
                self.assertEqual(np.abs(out.astype(float) - want).max(), 0.0)

    def test_estimated_sigma_is_shown_and_used(self):
        img = scene(h=56, w=60)  # enough patch positions for the estimate
        Image.fromarray(img).save(self.path("in.png"))
        r = run_cli(["denoise", "in.png", "--iterations", "2", "-o", "out.png"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        estimate = patchclass.estimate_sigma(img)
        m = re.search(r"^estimated sigma: (\S+) gray levels$", r.stdout, re.M)
        self.assertIsNotNone(m, r.stdout)
        print(f"shown {m[1]}, estimate_sigma {estimate!r}")
        self.assertAlmostEqual(float(m[1]), estimate, delta=1e-4 * estimate)
        self.assertIn(f"sigma {m[1]} estimated", r.stdout)
        out = np.asarray(Image.open(self.path("out.png"))).astype(float)
        want = np.clip(np.floor(patchclass.denoise(img, iterations=2) + 0.5), 0, 255)
        self.assertEqual(np.abs(out - want).max(), 0.0)

    def test_progress_lines_count_the_passes_of_every_scale(self):
        # 130 x 140 has three scales (130 x 140, 65 x 70, 33 x 35): 3 x (2 EM + 1 Wiener)
        # passes, then 3 of the groups' estimate and the refiner's (left out by --no-refine)
        img = scene(130, 140)
        Image.fromarray(img).save(self.path("in.png"))
        for extra, passes, refine in (([], 13, True), (["--no-refine"], 12, False)):
            r = run_cli(["denoise", "in.png", "--sigma", "15", "--iterations", "2", "-o",
                         "out.png"] + extra, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
            done = [int(m.group(1)) for m in
                    (re.match(rf"^pass (\d+)/{passes} done in \d+\.\d+ s", line) for line in
                     r.stderr.splitlines()) if m]
            self.assertEqual(done, list(range(1, passes + 1)), r.stderr)
            out = np.asarray(Image.open(self.path("out.png"))).astype(float)
            result = patchclass.denoise(img, sigma=15, iterations=2, refine=refine)
            want = np.clip(np.floor(result + 0.5), 0, 255)
            self.assertEqual(np.abs(out - want).max(), 0.0, extra)
            if refine:
                refined = result
        print("the refiner moved pixels by up to", np.abs(refined - result).max())
        self.assertGreater(np.abs(refined - result).max(), 0.0)

    def test_16_bit_input_gives_16_bit_output(self):
        img16 = scene().astype(np.uint16) * 257 + 100
        Image.fromarray(img16).save(self.path("in16.png"))
        r = run_cli(["denoise", "in16.png", "--sigma", "15", "--iterations", "2", "-o", "out.png"],
                    self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = np.asarray(Image.open(self.path("out.png")))
        self.assertIn(out.dtype, (np.uint16, np.int32))  # PIL reads 16-bit gray as I;16 or I
        want = patchclass.denoise(img16, sigma=15 * 257, iterations=2)
        self.assertLessEqual(np.abs(out.astype(float) - want).max(), 0.5 + 1e-6)

    def test_16_bit_picture_with_little_noise_comes_back_cleaner(self):
        # Noise of 5 in 65535 is a 50th of a gray level: the estimate is
        # floored at the rounding noise of 16-bit samples, not at that of
        # whole gray levels (which smoothed the picture worse than it came).
        y, x = np.mgrid[0:64, 0:72]
        soft = lambda d: 1.0 / (1.0 + np.exp(-2.0 * d))  # noqa: E731 (edges 2 pixels wide)
        clean = 257.0 * (90 + 60 * soft(18 - np.hypot(y - 30, x - 34)) +
                         40 * soft(x + 0.6 * y - 60) + 0.5 * x)  # a disc, a slanted edge, a ramp
        rng = np.random.default_rng(8)
        img16 = np.round(clean + rng.normal(0.0, 5.0, clean.shape)).astype(np.uint16)
        Image.fromarray(img16).save(self.path("in16.png"))
        r = run_cli(["denoise", "in16.png", "--iterations", "2", "-o", "out.png"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = np.asarray(Image.open(self.path("out.png"))).astype(float)
        want = patchclass.denoise(img16, iterations=2)
        self.assertLessEqual(np.abs(out - want).max(), 0.5 + 1e-6)
        rmse = [np.sqrt(np.mean((a - clean) ** 2)) for a in (img16.astype(float), want, out)]
        print(f"16-bit, noise 5: rmse noisy {rmse[0]:.2f}, denoised {rmse[1]:.2f}, "
              f"written {rmse[2]:.2f}")
        self.assertLess(rmse[1], rmse[0])
        self.assertLess(rmse[2], rmse[0])

    def test_colour_input_gives_colour_output_and_gray_on_request(self):
        rgb = colour_scene()
        rgba = np.dstack([rgb, np.full(rgb.shape[:2], 77, np.uint8)])
        want = np.clip(np.floor(patchclass.denoise(rgb, sigma=15, iterations=2,
                                                   channel_axis=-1) + 0.5), 0, 255)
        lum = patchclass._image.to_gray(rgb, channel_axis=-1)
        want_gray = np.clip(np.floor(patchclass.denoise(lum, 15, 2, data_range=255) + 0.5),
                            0, 255)
        cases = [(rgb, [], want, "8-bit RGB"),
                 (rgba, [], np.dstack([want, np.full(rgb.shape[:2], 77)]), "8-bit RGBA"),
                 (rgb, ["--gray"], want_gray, "8-bit gray")]
        for img, extra, expected, kind in cases:
            with self.subTest(kind=kind):
                Image.fromarray(img).save(self.path("in.png"))
                r = run_cli(["denoise", "in.png", "--sigma", "15", "--iterations", "2",
                             *extra, "-o", "out.png"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"({kind})", r.stdout)
                out = np.asarray(Image.open(self.path("out.png"))).astype(float)
                self.assertEqual(out.shape, expected.shape)
                self.assertEqual(np.abs(out - expected).max(), 0.0)

    def read_samples(self, name):
        """(samples of an output PNG in its own units, bit depth): 16-bit
        files back on 0 ... 65535, so they compare with a uint16 input's
        result."""
        _, info = patchclass.read_image(self.path(name), return_info=True)
        arr = patchclass.read_png(self.path(name), dtype=np.float32).astype(np.float64)
        if info["bit_depth"] == 16:
            arr = np.round(arr * 257.0)
        return arr, info["bit_depth"]

    def test_every_layout_and_depth_gives_the_binding_result_rounded(self):
        # The file's samples as Python takes them (uint8 or uint16, channels
        # last) against what the command wrote for that file: the same
        # channels, the same depth, the binding's values rounded, alpha as given.
        rgb = colour_scene()
        h, w = rgb.shape[:2]
        alpha8 = (np.arange(h * w).reshape(h, w) * 7 % 256).astype(np.uint8)
        alpha16 = (np.arange(h * w).reshape(h, w) * 977 % 65536).astype(np.uint16)
        rgb16 = rgb.astype(np.uint16) * 257 + np.uint16(91)
        palette = [(v, 255 - v, (7 * v) % 256) for v in range(256)]
        index = rgb[..., 0]
        cases = [  # (name, file samples, depth, colour type, palette, Python's array, kind)
            ("gray+alpha", np.dstack([rgb[..., 0], alpha8]), 8, 4, None,
             np.dstack([rgb[..., 0], alpha8]), "8-bit gray+alpha"),
            ("palette", index, 8, 3, palette,
             np.asarray(palette, np.uint8)[index], "8-bit RGB"),
            ("gray as RGB", np.dstack([index] * 3), 8, 2, None,
             np.dstack([index] * 3), "8-bit RGB"),
            ("16-bit gray+alpha", np.dstack([rgb16[..., 1], alpha16]), 16, 4, None,
             np.dstack([rgb16[..., 1], alpha16]), "16-bit gray+alpha"),
            ("16-bit RGB", rgb16, 16, 2, None, rgb16, "16-bit RGB"),
            ("16-bit RGBA", np.dstack([rgb16, alpha16]), 16, 6, None,
             np.dstack([rgb16, alpha16]), "16-bit RGBA"),
        ]
        for name, samples, depth, colour_type, pal, array, kind in cases:
            with self.subTest(name):
                write_png(self.path("in.png"), samples, depth, colour_type, pal)
                scale = 257 if depth == 16 else 1
                r = run_cli(["denoise", "in.png", "--sigma", "15", "--iterations", "2",
                             "-o", "out.png"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"({kind})", r.stdout)
                out, out_depth = self.read_samples("out.png")
                self.assertEqual(out_depth, depth)
                want = patchclass.denoise(array, sigma=15 * scale, iterations=2,
                                          channel_axis=-1)
                want = np.clip(np.floor(want + 0.5), 0, 255 * scale)
                self.assertEqual(out.shape, want.shape)
                self.assertEqual(np.abs(out - want).max(), 0.0)
                if array.shape[2] in (2, 4):
                    np.testing.assert_array_equal(out[..., -1], array[..., -1])

    def test_estimated_colour_sigma_is_the_one_the_binding_uses(self):
        # The mean over R, G and B of each channel's estimate, a constant
        # channel left out: shown, and the same value the binding uses.
        rgb = colour_scene(h=56, w=60)
        flat_blue = rgb.copy()
        flat_blue[..., 2] = 90
        for name, img in (("RGB", rgb), ("constant blue", flat_blue)):
            with self.subTest(name):
                write_png(self.path("in.png"), img, 8, 2)
                r = run_cli(["denoise", "in.png", "--iterations", "2", "-o", "out.png"],
                            self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                estimate = patchclass.estimate_sigma(img, channel_axis=-1, per_sample=True)
                m = re.search(r"^estimated sigma: (\S+) gray levels$", r.stdout, re.M)
                self.assertIsNotNone(m, r.stdout)
                print(f"{name}: shown {m[1]}, estimate_sigma(per_sample=True) {estimate!r}")
                self.assertAlmostEqual(float(m[1]), estimate, delta=1e-5 * estimate)
                out, _ = self.read_samples("out.png")
                want = patchclass.denoise(img, iterations=2, channel_axis=-1)
                self.assertEqual(np.abs(out - np.clip(np.floor(want + 0.5), 0, 255)).max(), 0.0)

    def test_thread_count_leaves_the_file_unchanged(self):
        # three scales (130 x 140), three colour planes, sigma estimated
        write_png(self.path("in.png"), colour_scene(130, 140), 8, 2)
        files = []
        for threads in ("1", "4"):
            r = run_cli(["denoise", "in.png", "--iterations", "2", "--threads", threads,
                         "-q", "-o", f"out{threads}.png"], self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(self.path(f"out{threads}.png"), "rb") as f:
                files.append(f.read())
        self.assertEqual(files[0], files[1])

    def test_bad_input_writes_nothing(self):
        with open(self.path("bad.png"), "wb") as f:
            f.write(b"not a picture at all")
        with open(self.path("keep.png"), "wb") as f:
            f.write(b"old result")
        cases = [(["bad.png", "--sigma", "10", "-o", "out.png"], 1, "bad.png"),
                 (["missing.png", "--sigma", "10", "-o", "out.png"], 1, "missing.png"),
                 (["bad.png", "--sigma", "0", "-o", "out.png"], 2, "--sigma"),
                 (["bad.png", "--sigma", "10", "-o", "out.txt"], 2, ".png"),
                 (["bad.png", "--sigma", "10", "-o", "keep.png"], 1, "bad.png")]
        for args, status, words in cases:
            with self.subTest(args=args):
                self.assert_one_error_line(run_cli(["denoise", *args], self.dir), status, words)
        self.assertEqual(sorted(os.listdir(self.dir)), ["bad.png", "keep.png"])
        with open(self.path("keep.png"), "rb") as f:
            self.assertEqual(f.read(), b"old result")


if __name__ == "__main__":
    unittest.main()
