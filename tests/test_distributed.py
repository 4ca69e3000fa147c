"""Tests of patchclass.distributed: a tiled fit on a real LocalCluster of worker
processes gives the same mixture and labels bit for bit as the same tile plan
in one process (Dask's synchronous scheduler), with 1, 2 and 3 workers and
after a worker is lost, also the one holding the shared mixture; one tile covering the picture agrees with
patchclass.fit except at near-ties; every source (TIFF, PNG mosaic, dask
array) gives the same tiles; the batch mode writes one result set per good
picture and a failure row for a corrupt one."""

import contextlib
import csv
import io
import json
import logging
import math
import os
import subprocess
import sys
import time
import unittest

import numpy as np

import patchclass
import patchclass.distributed as pd
from patchclass.distributed import _engine
from patchclass.distributed._palette import label_colours

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import (ScratchFolder, fill_up, leftovers, mounted_tmpfs,  # noqa: E402
                         package_env, snapshot)
from synthetic_scene import scene  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support")


def _length_and_sum(tile, blob):
    """A task of the runner's: (tile, length and byte sum of the shared blob)."""
    return tile, len(blob), sum(blob)


def picture(h, w, seed):
    """uint8 edges at several angles, texture and flat areas, noise sigma 10."""
    return scene(h, w, seed, block=64)


def assert_same_fit(test, got, want, what):
    differ = int((np.asarray(got.labels) != np.asarray(want.labels)).sum())
    print(f"{what}: {differ} of {np.asarray(want.labels).size} labels differ, mixture "
          f"{'identical' if got.mixture == want.mixture else 'differs'}")
    test.assertEqual(differ, 0, what)
    test.assertEqual(got.mixture, want.mixture, f"{what}: mixture bytes differ")
    np.testing.assert_array_equal(got.component_counts, want.component_counts)


class TilePlan(unittest.TestCase):
    def test_every_position_in_exactly_one_tile(self):
        for h, w, t in [(7, 7, 1), (20, 31, 4), (1024, 1536, 512), (40, 40, 100), (13, 200, 7)]:
            plan = pd.TilePlan(h, w, t)
            cover = np.zeros((h - 6, w - 6), dtype=int)
            for i in plan:
                r0, r1, c0, c1 = plan.positions(i)
                y0, y1, x0, x1 = plan.pixels(i)
                self.assertEqual((y0, y1 - y0, x0, x1 - x0), (r0, r1 - r0 + 6, c0, c1 - c0 + 6))
                self.assertLessEqual(max(r1 - r0, c1 - c0), t)
                cover[r0:r1, c0:c1] += 1
            self.assertTrue((cover == 1).all(), f"{h} x {w}, tile {t}")

    def test_refusals(self):
        for args in [(6, 100, 8), (100, 100, 0), (100, 100, 2.5)]:
            with self.assertRaises(ValueError):
                pd.TilePlan(*args)


class Sources(ScratchFolder):
    """The same picture from every kind of source gives the same fit."""

    def test_tiff_mosaic_dask_and_numpy_agree(self):
        import dask.array as da
        import tifffile
        img = picture(90, 118, seed=3)
        want = pd.fit(img, None, tile=24, sigma=10, iterations=2)
        self.assertEqual(want.labels.shape, (84, 112))
        plain = self.path("plain.tif")
        tifffile.imwrite(plain, img)
        packed = self.path("packed.tif")
        tifffile.imwrite(packed, img, tile=(32, 32), compression="zlib")
        mosaic = self.path("mosaic")
        os.mkdir(mosaic)
        rows, cols = [0, 40, 90], [0, 50, 100, 118]
        for r in range(2):
            for c in range(3):
                patchclass.write_png(os.path.join(mosaic, f"r{r}_c{c}.png"),
                                     img[rows[r]:rows[r + 1], cols[c]:cols[c + 1]])
        rgb = np.repeat(img[:, :, None], 3, axis=2)
        for what, source, kw in [("TIFF", plain, {}), ("tiled zlib TIFF", packed, {}),
                                 ("PNG mosaic", mosaic, {}),
                                 ("dask array", da.from_array(img, chunks=(17, 29)), {}),
                                 ("colour, channels first", np.moveaxis(rgb, 2, 0),
                                  {"channel_axis": 0})]:
            got = pd.fit(source, None, tile=24, sigma=10, iterations=2, **kw)
            assert_same_fit(self, got, want, what)

    def test_bad_sources_are_refused_with_a_reason(self):
        mosaic = self.path("holes")
        os.mkdir(mosaic)
        for name in ("r0_c0.png", "r1_c1.png"):
            patchclass.write_png(os.path.join(mosaic, name), np.zeros((10, 10), np.uint8))
        bad = picture(30, 30, seed=1).astype(np.float64)
        bad[20, 25] = np.nan
        cases = [(self.path("missing.tif"), "does not exist"),
                 (mosaic, "r0_c1.png is missing"),
                 (np.zeros((5, 40)), "at least 7 x 7"),
                 (np.zeros((20, 20, 3)), "channel_axis"),
                 (bad, "(row 20, column 25)")]
        for image, words in cases:
            with self.assertRaises(ValueError) as cm:
                pd.fit(image, None, tile=8, sigma=10, iterations=1)
            self.assertIn(words, str(cm.exception))
        for kw, words in [({"sigma": -1}, "sigma must be"), ({"iterations": 0}, "iterations"),
                          ({"tile": 0}, "tile must be")]:
            with self.assertRaises(ValueError) as cm:
                pd.fit(picture(30, 30, seed=1), None, **dict({"sigma": 10, "tile": 8}, **kw))
            self.assertIn(words, str(cm.exception))


class NoiseLevel(unittest.TestCase):
    def test_sigma_estimated_from_sampled_tiles(self):
        img = picture(200, 260, seed=13)  # noise sigma 10 on the 0 ... 255 scale
        for scale in (1, 255):
            res = pd.fit(img / scale if scale != 1 else img, None, tile=64, iterations=1)
            print(f"estimated sigma {res.sigma * scale:.3f} (true 10), image scale 1/{scale}")
            self.assertTrue(res.sigma_estimated)
            self.assertLess(abs(res.sigma * scale - 10.0), 2.0)
        # Tiles too small for the estimate on their own (20 x 20 positions):
        # it is measured on windows of 64 x 64 positions, as with tile=64.
        small = pd.fit(img, None, tile=20, iterations=1)
        print(f"tile 20: estimated sigma {small.sigma:.3f}")
        self.assertTrue(small.sigma_estimated)
        self.assertEqual(small.sigma, pd.fit(img, None, tile=64, iterations=1).sigma)


class Outputs(ScratchFolder):
    def test_label_files_and_overview(self):
        import zarr
        img = picture(60, 75, seed=5)
        for name in ("labels.npy", "labels.zarr"):
            out = self.path(name)
            res = pd.fit(img, None, tile=16, sigma=10, iterations=2, output=out)
            ref = pd.fit(img, None, tile=16, sigma=10, iterations=2)
            stored = np.load(out) if name.endswith(".npy") else zarr.open(out, mode="r")[:]
            np.testing.assert_array_equal(stored, ref.labels)
            overview = patchclass.read_png(res.overview)
            self.assertEqual(overview.shape, (54, 69, 3))
            np.testing.assert_array_equal(overview, label_colours()[ref.labels])
        # Nothing else: no temporary file is left beside the results.
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["labels.npy", "labels.overview.png", "labels.zarr"])

    def test_palette_is_the_renderers(self):
        # The colours of patchmap.png as the library itself draws them.
        img = picture(80, 120, seed=6)
        ref = patchclass.fit(img, sigma=10, iterations=2, output_dir=self.dir)
        drawn = patchclass.read_png(self.path("patchmap.png"))
        present = np.unique(ref.labels)
        self.assertGreater(present.size, 5)
        for label in present:
            np.testing.assert_array_equal(np.unique(drawn[ref.labels == label], axis=0),
                                          label_colours()[label][None, :], f"label {label}")

    def test_big_picture_overview_is_downscaled(self):
        img = picture(40, 2100, seed=8)
        out = self.path("wide.npy")
        res = pd.fit(img, None, tile=512, sigma=10, iterations=1, output=out)
        overview = patchclass.read_png(res.overview)
        # 2094 positions wide: every 3rd position, 698 x 12 pixels.
        self.assertEqual(overview.shape, (12, 698, 3))
        np.testing.assert_array_equal(overview, label_colours()[np.load(out)[::3, ::3]])

    def test_failed_fit_leaves_no_file(self):
        img = picture(40, 40, seed=2).astype(np.float64)
        img[39, 0] = np.inf
        with self.assertRaises(ValueError):
            pd.fit(img, None, tile=16, sigma=10, output=self.path("x.npy"))
        self.assertEqual(os.listdir(self.dir), [])

    def fit_into(self, side, seed, output):
        """A fit of a side x side picture into output in a child process (a
        store into a memory-mapped page that the disk cannot back ends it
        with SIGBUS); what it printed: "written" or the OSError it raised."""
        code = ("import sys; sys.path.insert(0, sys.argv[4]); import patchclass.distributed as pd; "
                "from synthetic_scene import scene\n"
                "try:\n"
                "    pd.fit(scene(int(sys.argv[1]), int(sys.argv[1]), int(sys.argv[2])), None,\n"
                "           tile=256, sigma=10, iterations=1, output=sys.argv[3])\n"
                "    print('written')\n"
                "except OSError as exc:\n"
                "    print(exc)\n")
        run = subprocess.run([sys.executable, "-c", code, str(side), str(seed), output, SUPPORT],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, f"the fit died (exit {run.returncode}): {run.stderr}")
        return run.stdout.strip()

    def test_full_disk_fails_cleanly_and_leaves_the_earlier_files(self):
        # A 600 x 600 fit on a 1 MiB tmpfs: its label file (87 pages of 4 KB)
        # does not fit into 16 free pages; into 90 it does, but its overview
        # (20 pages) does not, even once an earlier fit's 3-page label file
        # would be replaced.
        for short_of, keep in (("labels", 16 * 4096), ("overview", 90 * 4096)):
            folder = self.path(short_of)
            with self.subTest(short_of), mounted_tmpfs(folder, "1m") as mounted:
                if not mounted:
                    self.skipTest("cannot mount a tmpfs here (needs root)")
                out = os.path.join(folder, "lab.npy")
                overview = pd._fit.overview_path(out)
                if short_of == "overview":
                    self.assertEqual(self.fit_into(100, 1, out), "written")
                fill_up(folder, keep)
                before = snapshot(folder)
                said = self.fit_into(600, 2, out)
                after = snapshot(folder)
                self.assertEqual(sorted(after), sorted(before), "no temporary left, nothing new")
                self.assertTrue(after == before, "the earlier files changed")
                self.assertEqual(said, f"could not write {out if short_of == 'labels' else overview}"
                                       ": No space left on device")


class SummableStatistics(unittest.TestCase):
    def test_tile_statistics_add_up_to_the_whole(self):
        # Statistics of the top and bottom halves of the positions, added, equal
        # those of the whole picture to rounding.
        img = picture(40, 50, seed=9).astype(np.float64)
        mix = _engine.builtin_mixture()
        whole = _engine.tile_statistics(mix, img, 10.0)
        top = _engine.tile_statistics(mix, img[:23], 10.0)
        bottom = _engine.tile_statistics(mix, img[17:], 10.0)
        total = _engine.statistics_values(_engine.add_statistics([top, bottom]))
        ref = _engine.statistics_values(whole)
        err = np.abs(total - ref).max() / np.abs(ref).max()
        print(f"halves vs whole: relative error {err:.2e}")
        self.assertLess(err, 1e-12)


class OneTile(unittest.TestCase):
    def test_one_tile_equals_patchclass_fit_except_near_ties(self):
        img = picture(150, 190, seed=11)
        tiled = pd.fit(img, None, tile=200, sigma=10, iterations=3)
        self.assertEqual(tiled.tiles, 1)
        ref = patchclass.fit(img, sigma=10, iterations=3, responsibilities=True)
        got, want = np.asarray(tiled.labels), np.asarray(ref.labels)
        rows, cols = np.nonzero(got != want)
        print(f"one tile vs patchclass.fit: {rows.size} of {want.size} labels differ")
        self.assertLess(rows.size, want.size * 1e-3)
        # A differing label is a near-tie: both components explain the patch
        # about equally well under the reference fit.
        resp = np.asarray(ref.responsibilities)
        for i, j in zip(rows, cols):
            a, b = resp[i, j, got[i, j]], resp[i, j, want[i, j]]
            self.assertLess(abs(a - b), 1e-6 * max(a, b) + 1e-12, f"position ({i}, {j})")


class Cluster(unittest.TestCase):
    """A real LocalCluster of single-threaded worker processes, against the same
    tile plan run by Dask's synchronous scheduler in this process."""

    @classmethod
    def setUpClass(cls):
        from distributed import Client, LocalCluster
        cls.img = picture(1024, 1536, seed=7)
        cls.want = pd.fit(cls.img, None, tile=512, sigma=10, iterations=2)
        # The killed worker makes the scheduler log errors by design: keep them quiet.
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=logging.CRITICAL)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def workers(self, n):
        self.cluster.scale(n)
        deadline = time.monotonic() + 60
        while len(self.client.scheduler_info()["workers"]) != n:
            self.assertLess(time.monotonic(), deadline, f"cluster did not reach {n} workers")
            time.sleep(0.1)

    def test_bit_identical_with_1_2_and_3_workers_and_after_a_lost_worker(self):
        self.assertEqual(self.want.tiles, 6)
        for n in (2, 1):
            self.workers(n)
            got = pd.fit(self.img, self.client, tile=512, sigma=10, iterations=2)
            assert_same_fit(self, got, self.want, f"{n} worker(s)")

        # 3 workers, one of which dies after the statistics pass with the tiles
        # it holds; its nanny starts a new one and the labels pass needs those tiles.
        self.workers(3)
        victims = []

        def kill_one(pass_index, passes, seconds):
            if pass_index == 0:
                victims.append(sorted(self.client.scheduler_info()["workers"])[0])
                try:
                    self.client.run(os._exit, 1, workers=victims)
                except Exception:  # the worker cannot answer: it is gone
                    pass

        got = pd.fit(self.img, self.client, tile=512, sigma=10, iterations=2, progress=kill_one)
        self.assertNotIn(victims[0], self.client.scheduler_info()["workers"])
        assert_same_fit(self, got, self.want, "3 workers, one lost")

    def test_the_shared_mixture_is_computed_again_when_its_worker_is_lost(self):
        # Every task of a pass reads the mixture shared by the runner. Killing
        # each worker that holds it leaves none: the scheduler must compute it
        # again, and every task must still see the same bytes.
        from distributed import wait
        from patchclass.distributed._runners import DistributedRunner
        self.workers(3)
        runner = DistributedRunner(self.client)
        value = bytes(range(256)) * 1000
        shared = runner.broadcast(value)
        wait(shared)
        holders = sorted(self.client.who_has([shared])[shared.key])
        self.assertTrue(holders)
        try:
            self.client.run(os._exit, 1, workers=holders)
        except Exception:  # the workers cannot answer: they are gone
            pass
        got = runner.map("digest", _length_and_sum, list(range(6)), shared)
        self.assertEqual(got, [(i, len(value), sum(value)) for i in range(6)])
        print(f"shared value: held by {len(holders)} worker(s), killed; "
              f"{len(got)} tasks saw it whole")
        runner.release(shared)


class ManyPictures(ScratchFolder):
    def test_six_pictures_one_corrupt(self):
        inputs = []
        for k in range(5):
            path = self.path(f"pic{k}.png")
            patchclass.write_png(path, picture(40 + 3 * k, 52, seed=20 + k))
            inputs.append(path)
        corrupt = self.path("broken.png")
        with open(corrupt, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + b"\x00garbage" * 20)
        inputs.insert(2, corrupt)
        out = self.path("out")
        cmd = [sys.executable, "-m", "patchclass.distributed", *inputs, "--scheduler", "local:2",
               "--output-dir", out, "--sigma", "10", "--iterations", "2", "--quiet"]
        run = subprocess.run(cmd, capture_output=True, text=True)
        self.assertEqual(run.returncode, 1, run.stderr)
        with open(os.path.join(out, "summary.csv"), encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([r["file"] for r in rows], inputs)
        self.assertEqual([r["status"] for r in rows], ["ok"] * 2 + ["failed"] + ["ok"] * 3)
        self.assertIn("broken.png", rows[2]["message"])
        for r, path in zip(rows, inputs):
            if r["status"] != "ok":
                continue
            folder = os.path.join(out, pd._files.stem_of(path))
            self.assertEqual(sorted(os.listdir(folder)), sorted(pd._files.SET_FILES))
            labels = np.load(os.path.join(folder, "labels.npy"))
            np.testing.assert_array_equal(patchclass.read_png(os.path.join(folder, "noisy.png")),
                                          patchclass.read_png(path))
            np.testing.assert_array_equal(
                patchclass.read_png(os.path.join(folder, "patchmap.png")),
                label_colours()[labels])
            h, w = patchclass.read_png(path).shape
            self.assertEqual(labels.shape, (h - 6, w - 6))
            self.assertEqual(r["size"], f"{w}x{h}")
            shares = [float(r[f"share {n}"]) for n in patchclass.COMPONENT_NAMES]
            counts = np.bincount(labels.ravel(), minlength=20)
            np.testing.assert_allclose(shares, counts / counts.sum(), atol=1e-6)
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(["summary.csv"] + [f"pic{k}" for k in range(5)]))

        # --resume: the complete sets are kept as they are, the corrupt one is tried again.
        def stamps():
            return {k: os.stat(os.path.join(out, f"pic{k}", "labels.npy")).st_mtime_ns
                    for k in range(5)}

        before = stamps()
        summaries = pd.classify_files(inputs, out, sigma=10, iterations=2, resume=True,
                                      progress=False)
        self.assertEqual([s["status"] for s in summaries],
                         ["skipped"] * 2 + ["failed"] + ["skipped"] * 3)
        self.assertEqual(stamps(), before)

    def test_a_folder_of_the_users_in_a_sets_place_is_left_as_it_is(self):
        inputs = []
        for k in range(2):
            inputs.append(self.path(f"pic{k}.png"))
            patchclass.write_png(inputs[-1], picture(40, 44, seed=30 + k))
        out = self.path("out")
        os.makedirs(os.path.join(out, "pic0"))
        with open(os.path.join(out, "pic0", "thesis.txt"), "w") as f:
            f.write("mine\n")
        rows = pd.classify_files(inputs, out, sigma=10, iterations=1, progress=False)
        print(rows[0]["message"])
        self.assertEqual([r["status"] for r in rows], ["failed", "ok"])
        self.assertIn("is not a result folder", rows[0]["message"])
        self.assertEqual(os.listdir(os.path.join(out, "pic0")), ["thesis.txt"])
        self.assertEqual(sorted(os.listdir(os.path.join(out, "pic1"))), sorted(pd._files.SET_FILES))

    def test_resume_skips_only_a_set_made_from_this_same_input(self):
        first = self.path("pic.png")
        patchclass.write_png(first, picture(40, 52, seed=30))
        other = self.path("other", "pic.png")
        os.mkdir(self.path("other"))
        patchclass.write_png(other, picture(46, 52, seed=31))
        out = self.path("out")
        pd.classify_files([first], out, sigma=10, iterations=1, progress=False)
        summary_json = os.path.join(out, "pic", "summary.json")

        def touch():
            st = os.stat(other)
            os.utime(other, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))

        def forget_the_input():  # a summary as an earlier version wrote it
            with open(summary_json, encoding="utf-8") as f:
                summary = json.load(f)
            del summary["input_path"]
            with open(summary_json, "w", encoding="utf-8") as f:
                json.dump(summary, f)

        cases = [("the same picture, named another way", None, self.path("other", "..", "pic.png"),
                  "skipped"),
                 ("another picture of the same stem", None, other, "ok"),
                 ("that picture again", None, other, "skipped"),
                 ("that picture, modified since", touch, other, "ok"),
                 ("a summary that does not record its input", forget_the_input, other, "ok")]
        for what, prepare, given, want in cases:
            with self.subTest(what):
                if prepare:
                    prepare()
                [row] = pd.classify_files([given], out, sigma=10, iterations=1, resume=True,
                                          progress=False)
                self.assertEqual((row["status"], row["input"]), (want, given))
                with open(os.path.join(out, "summary.csv"), encoding="utf-8") as f:
                    self.assertEqual([r["file"] for r in csv.DictReader(f)], [given])
                with open(summary_json, encoding="utf-8") as f:
                    made_from = json.load(f)
                self.assertEqual(made_from["input_path"], os.path.realpath(given))
                self.assertEqual(made_from["height"], patchclass.read_png(given).shape[0])

    def test_usage_errors_start_nothing(self):
        from patchclass.distributed.__main__ import main
        pic = self.path("pic.png")
        patchclass.write_png(pic, picture(40, 52, seed=33))
        out = self.path("out")
        for option, value, words in [("--sigma", "inf", "--sigma must be a finite number > 0, "
                                      "got inf"),
                                     ("--sigma", "nan", "--sigma must be a finite number > 0, "
                                      "got nan"),
                                     ("--sigma", "0", "--sigma must be a finite number > 0, got 0"),
                                     ("--iterations", "0", "--iterations must be >= 1, got 0")]:
            with self.subTest(f"{option} {value}"), contextlib.redirect_stderr(io.StringIO()) as err:
                status = main([pic, "--scheduler", "local:1", "--output-dir", out, option, value])
                self.assertEqual((status, err.getvalue()), (2, f"patchclass-dask: {words}\n"))
        with self.assertRaisesRegex(ValueError, "sigma must be a finite number > 0"):
            pd.classify_files([pic], out, sigma=float("inf"), progress=False)
        self.assertFalse(os.path.exists(out))

    def test_a_picture_too_small_to_measure_names_the_option(self):
        # 30 x 40 pixels (816 patch positions) is below the noise estimator's
        # minimum: without --sigma the picture fails with the advice in the
        # program's terms; summary.csv keeps the library's message.
        from patchclass.distributed.__main__ import main
        patchclass.write_png(self.path("pic.png"), picture(30, 40, seed=33))
        out = self.path("out")
        with contextlib.redirect_stderr(io.StringIO()) as err:
            status = main([self.path("pic.png"), "--scheduler", "local:1", "--output-dir", out,
                           "--quiet"])
        print(err.getvalue().strip())
        self.assertEqual(status, 1)
        self.assertIn("sigma cannot be estimated", err.getvalue())
        self.assertIn("; give the noise level with --sigma S\n", err.getvalue())
        self.assertNotIn("give sigma explicitly", err.getvalue())
        with open(os.path.join(out, "summary.csv"), encoding="utf-8") as f:
            [row] = csv.DictReader(f)
        self.assertTrue(row["message"].endswith("; give sigma explicitly"), row["message"])
        # The tiled fit's own refusal ends in the API's "give sigma=".
        from patchclass.distributed.__main__ import _in_cli_terms
        self.assertEqual(_in_cli_terms("refused every sampled tile); give sigma="),
                         "refused every sampled tile); give the noise level with --sigma S")

    def test_output_folder_that_cannot_be_written(self):
        # Proved writable before any task runs (then the only line is the
        # error: no progress line, no cluster's warnings); a failed write
        # names the file as given, and what to do.
        patchclass.write_png(self.path("pic.png"), picture(200, 200, seed=32))
        open(self.path("afile"), "w").close()
        not_a_folder = "Not a directory; a part of that path is a file, not a folder: choose " \
                       "another output folder"
        cases = [("a file", None, "afile", f"could not write afile/summary.csv: {not_a_folder}"),
                 ("below a file", None, "afile/out",
                  f"could not write afile/out/summary.csv: {not_a_folder}"),
                 ("read-only", "ro", "ro/out", "could not write ro/out/summary.csv: Read-only "
                  "file system; choose an output folder that can be written"),
                 ("full", "full", "full/out", "failed: pic.png: could not write "
                  "full/out/pic/noisy.png: No space left on device; free some space there or "
                  "choose another output folder")]
        for what, mount, out, message in cases:
            with self.subTest(what), contextlib.ExitStack() as stack:
                if mount:
                    folder = self.path(mount)
                    if not stack.enter_context(mounted_tmpfs(folder, "256k", mount == "ro")):
                        self.skipTest("cannot mount a tmpfs here (needs root)")
                    if mount == "full":
                        fill_up(folder, 8192)  # summary.csv fits, noisy.png (~30 KB) does not
                run = subprocess.run([sys.executable, "-m", "patchclass.distributed", "pic.png",
                                      "--scheduler", "local:1", "--output-dir", out, "--sigma",
                                      "10", "--iterations", "1"], cwd=self.dir,
                                     env=package_env(), capture_output=True, text=True,
                                     timeout=300)
                print(f"{what}: exit {run.returncode}, {run.stderr.strip()}")
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertNotIn("[Errno", run.stderr)
                if mount != "full":
                    self.assertEqual(run.stderr, f"patchclass-dask: {message}\n")
                    continue
                self.assertIn(f"patchclass-dask: {message}\n", run.stderr)
                with open(self.path(out, "summary.csv"), encoding="utf-8") as f:
                    [row] = csv.DictReader(f)
                self.assertEqual(row["message"], message[len("failed: pic.png: "):])
                self.assertEqual(leftovers(self.path(mount)), [])
        with self.assertRaisesRegex(OSError, "^could not write .*afile/summary.csv: Not a dir"):
            pd.classify_files([self.path("pic.png")], self.path("afile"), progress=False)

    def test_clashing_stems_are_refused_before_anything_runs(self):
        a = self.path("a", "x.png")
        b = self.path("b", "x.jpg")
        out = self.path("out")
        with self.assertRaises(ValueError) as cm:
            pd.classify_files([a, b], out, progress=False)
        self.assertIn("x/", str(cm.exception))
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
