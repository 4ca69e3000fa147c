"""patchclass.distributed.fit under odd but legitimate use and bad input:
arguments that cannot work are refused before any tile is read, in one line
that names the fault (not a message about something else); an output place
held by something that is not an earlier label file is refused up front and
kept; a strip too low for square sample windows still gets its noise
measured; a tile far larger than the picture still writes a zarr file; a fit
that fails or is interrupted on a cluster leaves no task or file behind it,
and the next fit on that client gives the same result; a missing input of
classify_files is one plain line in its row."""

import contextlib
import gc
import logging
import os
import sys
import time
import unittest
from unittest import mock

import numpy as np

import patchclass
import patchclass.distributed as pd
from patchclass.distributed import _fit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import ScratchFolder  # noqa: E402
from synthetic_scene import scene  # noqa: E402

IMAGE = scene(50, 61, seed=3, block=16)


def _unreadable(*_):
    raise AssertionError("a tile was read")


def never_read(shape, dtype=np.uint8):
    """A dask array of that shape whose every chunk fails when it is computed."""
    import dask
    import dask.array as da
    return da.from_delayed(dask.delayed(_unreadable)(), shape, dtype=dtype)


class Refusals(ScratchFolder):
    def test_bad_arguments_are_one_line_about_the_fault_and_read_nothing(self):
        import tifffile
        planar = self.path("planar.tif")
        tifffile.imwrite(planar, np.stack([IMAGE] * 3), photometric="rgb",
                         planarconfig="separate")
        pages = self.path("pages.tif")
        tifffile.imwrite(pages, np.stack([IMAGE] * 5))
        png = self.path("picture.png")
        patchclass.write_png(png, IMAGE)
        cases = [
            ("channel axis beyond the array", never_read((50, 61, 3)), {"channel_axis": 3},
             "channel_axis must be one of the image's axes, -3 ... 2, got 3"),
            ("channel axis not an int", never_read((50, 61, 3)), {"channel_axis": 1.5},
             "channel_axis must be an int"),
            ("gray + alpha", never_read((50, 61, 2)), {"channel_axis": -1},
             "colour images need 1, 3 or 4 channels, got 2"),
            ("channels first, too many", never_read((5, 50, 61)), {"channel_axis": 0},
             "colour images need 1, 3 or 4 channels, got 5"),
            ("bool picture", never_read((50, 61), bool), {}, "got dtype bool"),
            ("complex picture", never_read((50, 61), complex), {}, "got dtype complex128"),
            ("planar RGB TIFF", planar, {}, "planar.tif' has shape (3, 50, 61)"),
            ("TIFF of 5 pages", pages, {}, "got 61: "),
            ("PNG file", png, {}, "as a TIFF file: not a TIFF file"),
        ]
        out = self.path("labels.npy")
        for what, image, kw, words in cases:
            with self.subTest(what), self.assertRaises(ValueError) as cm:
                pd.fit(image, None, tile=16, sigma=10, iterations=1, output=out, **kw)
            message = str(cm.exception)
            print(f"{what}: {message}")
            self.assertIn(words, message)
            self.assertNotIn("\n", message)
        self.assertEqual(sorted(os.listdir(self.dir)), ["pages.tif", "picture.png", "planar.tif"])

    def test_numpy_integer_tile_is_a_tile(self):
        want = pd.fit(IMAGE, None, tile=16, sigma=10, iterations=2)
        got = pd.fit(IMAGE, None, tile=np.int64(16), sigma=10, iterations=2)
        self.assertEqual(got.tiles, want.tiles)
        self.assertEqual(got.mixture, want.mixture)
        np.testing.assert_array_equal(got.labels, want.labels)

    def test_a_value_beyond_the_double_range_is_named_as_such(self):
        img = IMAGE.astype(np.float64)
        img[30, 40] = 1e308  # finite; times 255 / 1e-3 it is not
        for fit in (lambda: patchclass.fit(img, sigma=0.01, data_range=1e-3),
                    lambda: pd.fit(img, None, tile=16, sigma=0.01, data_range=1e-3)):
            with self.assertRaises(ValueError) as cm:
                fit()
            self.assertIn("(row 30, column 40) is beyond the double range", str(cm.exception))


class NoiseOfStrips(unittest.TestCase):
    def test_strips_are_measured_like_the_whole_picture_can_be(self):
        # Pictures that patchclass.estimate_sigma measures whole, but whose
        # tiles or 64 x 64 windows hold fewer than 1296 patch positions.
        for h, w, tile in [(20, 2000, 64), (40, 800, 36), (7, 2700, 8)]:
            img = scene(h, w, seed=5, block=16)
            self.assertGreater(patchclass.estimate_sigma(img), 0)
            res = pd.fit(img, None, tile=tile, iterations=1)
            print(f"{h} x {w}, tile {tile}: estimated sigma {res.sigma:.3f}")
            self.assertTrue(res.sigma_estimated)
            self.assertTrue(0 < res.sigma < 30, res.sigma)
        # Too few positions in the whole picture: refused by both.
        short = scene(7, 200, seed=5)
        with self.assertRaisesRegex(ValueError, "at least 1296"):
            patchclass.estimate_sigma(short)
        with self.assertRaisesRegex(ValueError, "give sigma="):
            pd.fit(short, None, tile=8, iterations=1)


class OutputInTheWay(ScratchFolder):
    def test_what_is_not_an_earlier_label_file_is_refused_up_front_and_kept(self):
        import zarr
        mine = self.path("mine.zarr")
        os.mkdir(mine)
        with open(os.path.join(mine, "notes.txt"), "w") as f:
            f.write("keep me")
        zarr.open_group(self.path("group.zarr"), mode="w").zeros("a", shape=(3, 3))
        os.mkdir(self.path("folder.npy"))
        with open(self.path("file.zarr"), "w") as f:
            f.write("x")
        for name, words in [("mine.zarr", "is not a label array of patchclass"),
                            ("group.zarr", "is not a label array of patchclass"),
                            ("folder.npy", "it is a folder"),
                            ("file.zarr", "not a folder")]:
            with self.subTest(name):
                before = sorted(os.listdir(self.dir))
                with self.assertRaises(ValueError) as cm:
                    pd.fit(never_read((50, 61)), None, tile=16, sigma=10, output=self.path(name))
                self.assertIn(words, str(cm.exception))
                self.assertEqual(sorted(os.listdir(self.dir)), before)
        with open(os.path.join(mine, "notes.txt")) as f:
            self.assertEqual(f.read(), "keep me")
        # An earlier label array is replaced.
        out = self.path("labels.zarr")
        pd.fit(IMAGE[:30], None, tile=8, sigma=10, iterations=1, output=out)
        res = pd.fit(IMAGE, None, tile=16, sigma=10, iterations=1, output=out)
        np.testing.assert_array_equal(zarr.open(out, mode="r")[:], np.asarray(res.labels))


class HugeTile(ScratchFolder):
    def test_zarr_output_with_a_tile_far_larger_than_the_picture(self):
        import zarr
        for tile in (10**6, 10**30):
            out = self.path(f"t{len(str(tile))}.zarr")
            got = pd.fit(IMAGE, None, tile=tile, sigma=10, iterations=2, output=out,
                         overview=False)
            self.assertEqual(got.tiles, 1)
            self.assertEqual(got.labels.chunks, (44, 55))
            np.testing.assert_array_equal(zarr.open(out, mode="r")[:],
                                          pd.fit(IMAGE, None, tile=tile, sigma=10,
                                                 iterations=2).labels)


class LeftOnTheCluster(ScratchFolder):
    """A worker of one thread in this process: what a failed fit leaves on it."""

    @classmethod
    def setUpClass(cls):
        from distributed import Client, LocalCluster
        cls.cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                   dashboard_address=None, silence_logs=logging.CRITICAL)
        cls.client = Client(cls.cluster)
        cls.want = pd.fit(IMAGE, None, tile=16, sigma=10, iterations=3)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def scheduler_tasks(self):
        """The keys the scheduler still holds, once the client's releases have
        reached it (they travel asynchronously)."""
        def keys(dask_scheduler):
            return sorted(str(k) for k in dask_scheduler.tasks)
        deadline = time.monotonic() + 10
        while self.client.run_on_scheduler(keys) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.client.run_on_scheduler(keys)

    def test_failures_and_interrupts_leave_no_task_and_no_file(self):
        bad = IMAGE.astype(np.float64)
        bad[45, 10] = np.nan  # found by a worker in the first pass

        def stop_after_first_pass(pass_index, passes, seconds):
            raise KeyboardInterrupt

        out = self.path("labels.npy")
        full_disk = mock.patch.object(_fit._LabelFile, "put",
                                      side_effect=OSError(28, "No space left on device"))
        cases = [("a value that is not finite", bad, {}, None, ValueError),
                 ("interrupted after a pass", IMAGE, {"progress": stop_after_first_pass}, None,
                  KeyboardInterrupt),
                 ("a failed write in the labels pass", IMAGE, {}, full_disk, OSError)]
        # Without a collection of reference cycles: a future that only the
        # frames of the exception's traceback hold would otherwise stay for as
        # long as the collector happens to leave them.
        gc.disable()
        self.addCleanup(gc.enable)
        for what, image, kw, patch, error in cases:
            with self.subTest(what):
                caught = None
                try:
                    with patch or contextlib.nullcontext():
                        pd.fit(image, self.client, tile=16, sigma=10, iterations=3,
                               output=out, **kw)
                except error as exc:
                    # Kept, with its traceback and the fit's frames, as an
                    # interactive session keeps the last one.
                    caught = exc
                self.assertIsNotNone(caught, what)
                self.assertEqual(self.scheduler_tasks(), [], what)
                self.assertEqual(os.listdir(self.dir), [], what)
                del caught
        got = pd.fit(IMAGE, self.client, tile=16, sigma=10, iterations=3)
        self.assertEqual(got.mixture, self.want.mixture)
        np.testing.assert_array_equal(got.labels, self.want.labels)
        self.assertEqual(self.scheduler_tasks(), [])


class MissingPicture(ScratchFolder):
    def test_a_missing_input_is_one_plain_line_in_its_row(self):
        [row] = pd.classify_files([self.path("gone.png")], self.path("out"), progress=False)
        self.assertEqual(row["status"], "failed")
        self.assertEqual(row["message"],
                         f"cannot read {self.path('gone.png')}: No such file or directory")


if __name__ == "__main__":
    unittest.main(verbosity=2)
