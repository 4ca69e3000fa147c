"""The engine's C interface through the ctypes view of the binding: a fit,
and the same fit as a distributed one - tile statistics summed in tile order
and one maximisation step - must give the same mixture and labels (also on a
picture whose sums overflow); a labels-only pass labels and counts as a
statistics pass does; a component near rank loss leaves the densities
usable."""

import ctypes
import os
import unittest

import numpy as np

from patchclass import _capi


def scene(h=40, w=50, seed=3):
    y, x = np.mgrid[0:h, 0:w]
    img = np.where(x + y // 2 < w // 2, 70.0, 180.0) + 0.8 * x
    return img + np.random.default_rng(seed).normal(0.0, 10.0, img.shape)


def as_ptr(a):
    return a.ctypes.data_as(_capi.c_double_p)


class EngineCapi(unittest.TestCase):
    def setUp(self):
        self.lib = _capi.library()

    def fit(self, img, iterations):
        opt = _capi.make_options(iterations, 10.0)
        res = self.lib.patchclass_fit(as_ptr(img), img.shape[0], img.shape[1], ctypes.byref(opt))
        self.assertTrue(res, _capi.last_error())
        return res

    def test_tiles_summed_then_maximised_give_the_fit_of_two_iterations(self):
        # Beside the scene, random gray levels times 1e150: the patches there go
        # to the flat component, whose sums G overflow, so it keeps its mean
        # and loadings in both; the others are updated.
        overflowing = scene(30, 50)
        overflowing[:, 25:] = np.random.default_rng(1).integers(0, 256, (30, 25)) * 1e150
        for what, img, split, kept in (("scene", scene(), 17, []),
                                       ("half of it times 1e150", overflowing, 10, [19])):
            with self.subTest(what):
                start = self.tiles_then_maximise_equal_the_fit(np.ascontiguousarray(img), split,
                                                               what)
                builtin = _capi.Mixture()
                self.lib.patchclass_mixture_builtin(ctypes.byref(builtin))
                same = [k for k in range(20) if np.array_equal(
                    np.ctypeslib.as_array(start.means)[k * 49:(k + 1) * 49],
                    np.ctypeslib.as_array(builtin.means)[k * 49:(k + 1) * 49])]
                self.assertEqual(same, kept)

    def tiles_then_maximise_equal_the_fit(self, img, split, what):
        """The mixture after tile statistics and one maximisation step (checked
        against patchclass_fit with 2 iterations)."""
        h, w = img.shape
        res = self.fit(img, 2)  # E, M, E: the mixture after one maximisation step
        fitted = np.ctypeslib.as_array(res.contents.mixture.loadings).copy()
        fitted_means = np.ctypeslib.as_array(res.contents.mixture.means).copy()
        fitted_labels = np.ctypeslib.as_array(res.contents.labels, ((h - 6) * (w - 6),)).copy()
        self.lib.patchclass_result_free(res)

        start = _capi.Mixture()
        self.assertEqual(self.lib.patchclass_mixture_builtin(ctypes.byref(start)), 0)
        total, part = _capi.Statistics(), _capi.Statistics()
        self.lib.patchclass_statistics_clear(ctypes.byref(total))
        # patch rows 0 .. split - 1 in the first tile, the rest in the second
        tiles = [np.ascontiguousarray(img[r0:r1 + 6]) for r0, r1 in ((0, split), (split, h - 6))]
        for tile in tiles:
            rc = self.lib.patchclass_tile_statistics(ctypes.byref(start), as_ptr(tile),
                                                     tile.shape[0], w, 10.0,
                                                     ctypes.byref(part), None)
            self.assertEqual(rc, 0, _capi.last_error())
            self.lib.patchclass_statistics_add(ctypes.byref(total), ctypes.byref(part))
        self.assertEqual(total.patches, (h - 6) * (w - 6))
        self.assertEqual(self.lib.patchclass_maximise(ctypes.byref(start), ctypes.byref(total),
                                                      10.0), 0, _capi.last_error())
        got = np.ctypeslib.as_array(start.loadings)
        got_means = np.ctypeslib.as_array(start.means)
        err = max(np.abs(got - fitted).max() / np.abs(fitted).max(),
                  np.abs(got_means - fitted_means).max() / np.abs(fitted_means).max())
        labels = []
        for tile in tiles:
            part_labels = np.full((tile.shape[0] - 6) * (w - 6), -1, np.int32)
            self.assertEqual(self.lib.patchclass_tile_labels(
                ctypes.byref(start), as_ptr(tile), tile.shape[0], w, 10.0,
                part_labels.ctypes.data_as(_capi.c_int_p), None), 0, _capi.last_error())
            labels.append(part_labels)
        print(f"{what}: tiles + maximise vs fit(2): relative difference {err:.3g}")
        self.assertLess(err, 1e-10)
        np.testing.assert_array_equal(np.concatenate(labels), fitted_labels)
        return start

    def test_labels_without_statistics_equal_those_of_a_statistics_pass(self):
        start = _capi.Mixture()
        self.lib.patchclass_mixture_builtin(ctypes.byref(start))
        # The third scene's pixels near 1e154 make every statistic contribution
        # overflow: each patch is rejected, in both passes.
        for seed, sigma, scale in ((3, 10.0, 1.0), (4, 25.0, 1.0), (5, 10.0, 1e152)):
            tile = np.ascontiguousarray(scene(seed=seed) * scale)
            h, w = tile.shape
            with_stats = np.full((h - 6) * (w - 6), -1, np.int32)
            alone = np.full_like(with_stats, -1)
            st, counts = _capi.Statistics(), _capi.TroubleCounts(1, 2, 3, 4)
            self.assertEqual(self.lib.patchclass_tile_statistics(
                ctypes.byref(start), as_ptr(tile), h, w, sigma, ctypes.byref(st),
                with_stats.ctypes.data_as(_capi.c_int_p)), 0, _capi.last_error())
            self.assertEqual(self.lib.patchclass_tile_labels(
                ctypes.byref(start), as_ptr(tile), h, w, sigma,
                alone.ctypes.data_as(_capi.c_int_p), ctypes.byref(counts)), 0,
                _capi.last_error())
            np.testing.assert_array_equal(alone, with_stats)
            if scale == 1.0:
                self.assertGreater(len(np.unique(alone)), 1)
            for name in ("fallback_count", "density_messages", "sum_messages", "rejected"):
                self.assertEqual(getattr(counts, name), getattr(st, name), name)
            self.assertEqual(counts.rejected > 0, scale > 1.0)
            print(f"sigma {sigma}, scale {scale:g}: labels equal, counts "
                  f"{counts.fallback_count} {counts.density_messages} {counts.sum_messages} "
                  f"{counts.rejected}")

    def test_a_component_near_rank_loss_leaves_the_densities_usable(self):
        # The built-in mixture with one edge component's loadings replaced by
        # a matrix whose divide-and-conquer SVD came back NaN: every patch
        # was rejected and fell back.
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "engine-regressions",
                            "loadings-bdcsvd-nan.f64")
        loadings = np.fromfile(path, dtype="<f8")
        mix = _capi.Mixture()
        self.lib.patchclass_mixture_builtin(ctypes.byref(mix))
        all_loadings = np.ctypeslib.as_array(mix.loadings)
        start = 15 * loadings.size  # component 15 of the eighteen with 24 factors each
        all_loadings[start:start + loadings.size] = loadings
        y, x = np.mgrid[0:30, 0:30]
        tile = np.ascontiguousarray(100.0 + 50.0 * (x > 15) + 0.5 * y)
        labels = np.full(24 * 24, -1, np.int32)
        counts = _capi.TroubleCounts()
        self.assertEqual(self.lib.patchclass_tile_labels(
            ctypes.byref(mix), as_ptr(tile), 30, 30, 5.0, labels.ctypes.data_as(_capi.c_int_p),
            ctypes.byref(counts)), 0, _capi.last_error())
        print(f"rejected {counts.rejected}, fallback {counts.fallback_count} of {labels.size}")
        self.assertEqual((counts.rejected, counts.fallback_count, counts.sum_messages), (0, 0, 0))

    def test_a_refused_tile_leaves_a_message(self):
        start = _capi.Mixture()
        self.lib.patchclass_mixture_builtin(ctypes.byref(start))
        tile = np.zeros((5, 20))
        st = _capi.Statistics()
        rc = self.lib.patchclass_tile_statistics(ctypes.byref(start), as_ptr(tile), 5, 20, 10.0,
                                                 ctypes.byref(st), None)
        self.assertEqual(rc, -1)
        self.assertIn("at least 7 x 7", _capi.last_error())


if __name__ == "__main__":
    unittest.main()
