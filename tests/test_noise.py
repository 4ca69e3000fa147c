"""Tests of patchclass.estimate_sigma: the result is in the picture's own
units (8-bit, 16-bit, 0-1 floats, data_range), colour input is measured on
its luminance or, with per_sample, per colour sample, and bad input raises
ValueError with the reason."""

import unittest

import numpy as np

import patchclass


def smooth_noisy(sigma, h=180, w=220, seed=3):
    """A smooth ramp with noise of the given sigma on the 0 ... 255 scale (real values)."""
    y, x = np.mgrid[0:h, 0:w]
    clean = 50.0 + 0.4 * y + 0.3 * x
    return clean + np.random.default_rng(seed).normal(0.0, sigma, clean.shape)


class EstimateSigma(unittest.TestCase):
    def test_units_follow_the_picture(self):
        # At sigma 0.5 the rounding to whole gray levels is a quarter of the
        # variance: a picture not taken for whole levels comes out 16 % high.
        for sigma in (6.0, 0.5):
            u8 = np.clip(np.round(smooth_noisy(sigma)), 0, 255).astype(np.uint8)
            base = patchclass.estimate_sigma(u8)
            print(f"uint8 picture with sigma {sigma}: estimate {base:.4f}")
            self.assertAlmostEqual(base, sigma, delta=0.04 * sigma)
            # The same samples in other units give the same sigma in those units
            # (float32 0-1 samples times 255 are off whole levels by up to 6.5e-6).
            cases = [
                ("0-1 floats", u8 / 255.0, {}, 1 / 255.0),
                ("0-1 float32", (u8 / 255.0).astype(np.float32), {}, 1 / 255.0),
                ("uint16", u8.astype(np.uint16) * 257, {}, 257.0),
                ("data_range=1000", u8 * (1000.0 / 255.0), {"data_range": 1000.0},
                 1000.0 / 255.0),
            ]
            for what, arr, kwargs, factor in cases:
                got = patchclass.estimate_sigma(arr, **kwargs)
                print(f"  {what}: estimate {got:.6g}, expected {base * factor:.6g}, "
                      f"relative error {abs(got / factor - base) / base:.1e}")
                self.assertAlmostEqual(got / factor, base, delta=1e-6 * base,
                                       msg=f"{what}, sigma {sigma}")

    def test_colour_is_measured_on_luminance(self):
        gray = smooth_noisy(4.0)
        rgb = np.stack([gray, gray, gray], axis=0)  # channels first
        got = patchclass.estimate_sigma(rgb, channel_axis=0, data_range=255)
        self.assertAlmostEqual(got, patchclass.estimate_sigma(gray, data_range=255), delta=1e-6)

    def test_per_sample_is_the_noise_a_colour_denoise_takes(self):
        # Independent noise of 9 per sample (real values, no clip levels):
        # the luminance keeps about 0.75 of it; per_sample measures each of
        # R, G, B and averages, in the picture's units and on any channel axis.
        rng = np.random.default_rng(6)
        clean = smooth_noisy(0.0, h=64, w=72)
        rgb = np.stack([clean, 255.0 - clean, 0.5 * clean + 60.0], axis=-1)
        noisy = rgb + rng.normal(0.0, 9.0, rgb.shape)
        per_channel = [patchclass.estimate_sigma(noisy[..., c], data_range=255)
                       for c in range(3)]
        got = patchclass.estimate_sigma(noisy, channel_axis=-1, data_range=255, per_sample=True)
        lum = patchclass.estimate_sigma(noisy, channel_axis=-1, data_range=255)
        print(f"per sample {got:.4f} (channels {np.round(per_channel, 4)}), luminance {lum:.4f}")
        self.assertAlmostEqual(got, float(np.mean(per_channel)), delta=1e-12 * got)
        self.assertAlmostEqual(lum / got, 0.75, delta=0.05)
        first = np.moveaxis(noisy, -1, 0) / 255.0
        self.assertAlmostEqual(patchclass.estimate_sigma(first, channel_axis=0, per_sample=True),
                               got / 255.0, delta=1e-9)
        self.assertEqual(patchclass.denoise(noisy, sigma=got, iterations=2, data_range=255,
                                            channel_axis=-1).tolist(),
                         patchclass.denoise(noisy, iterations=2, data_range=255,
                                            channel_axis=-1).tolist())
        with self.assertRaises(ValueError) as caught:
            patchclass.estimate_sigma(np.full((48, 48, 3), 90.0), channel_axis=-1,
                                      per_sample=True)
        self.assertIn("patchclass_estimate_sigma_samples: image is constant",
                      str(caught.exception))

    def test_bad_input_is_refused_with_the_reason(self):
        nan_img = smooth_noisy(3.0)
        nan_img[4, 9] = np.nan
        cases = [
            ("too small", np.zeros((5, 40)), "at least 7 x 7"),
            ("not finite", nan_img, "finite"),
            ("constant", np.full((48, 48), 90.0), "constant"),
            ("bool", np.ones((20, 20), dtype=bool), "dtype"),
            ("3-D without channel_axis", np.zeros((20, 20, 3)), "channel_axis"),
        ]
        for what, arr, text in cases:
            with self.assertRaises(ValueError, msg=what) as caught:
                patchclass.estimate_sigma(arr)
            self.assertIn(text, str(caught.exception), what)


if __name__ == "__main__":
    unittest.main()
