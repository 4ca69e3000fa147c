"""Tests of the Python binding (python/patchclass): dtype and memory-layout
handling, the argument checks, library refusals, release of the library's
label array, the PNG reader and writer, and how the library is found."""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# One thread: runs with EM updates are then reproducible bit for bit, so
# labels of different input layouts can be compared exactly.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import patchclass  # noqa: E402


def test_image(h=20, w=24, seed=4):
    """Whole gray levels: a step edge, a flat region and noise (exact in every dtype)."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.where(x + y // 2 < w // 2, 70.0, 180.0)
    img[: h // 3, : w // 3] = 120.0
    img += np.random.default_rng(seed).normal(0.0, 10.0, img.shape)
    return np.clip(np.floor(img + 0.5), 0, 255)


class ScratchDir(unittest.TestCase):
    """Runs every test in a fresh working folder (the library writes PNGs there)."""

    def setUp(self):
        self._here = os.getcwd()
        self._tmp = tempfile.TemporaryDirectory()
        os.chdir(self._tmp.name)

    def tearDown(self):
        os.chdir(self._here)
        self._tmp.cleanup()


class DtypesAndLayouts(ScratchDir):
    def test_every_dtype_and_layout_gives_the_same_labels(self):
        base = test_image()
        ref = patchclass.classify(base, 10.0, iterations=2)
        self.assertEqual(ref.shape, (20 - 6, 24 - 6))
        self.assertEqual(ref.dtype, np.int32)
        self.assertTrue(ref.flags.writeable and ref.flags.c_contiguous and ref.base is None)
        self.assertTrue(((ref >= 0) & (ref < 20)).all())

        # A direct call of the C function on the same row-major buffer.
        lib = patchclass._library()
        buf = np.ascontiguousarray(base, dtype=np.float64)
        ptr = lib.classify(buf.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), 20, 24, 7, 2, 10.0)
        self.assertTrue(ptr)
        direct = np.ctypeslib.as_array(ptr, shape=(14 * 18,)).reshape(14, 18).copy()
        lib.classify_free(ptr)
        np.testing.assert_array_equal(ref, direct)

        big = np.zeros((40, 72))
        big[::2, ::3] = base
        cases = {
            "uint8": base.astype(np.uint8),
            "int16": base.astype(np.int16),
            "float32": base.astype(np.float32),
            "Fortran float64": np.asfortranarray(base),
            "Fortran uint8": np.asfortranarray(base.astype(np.uint8)),
            "strided view": big[::2, ::3],
            "negative strides": base[::-1].copy()[::-1],
            "nested lists": base.astype(int).tolist(),
        }
        for name, image in cases.items():
            with self.subTest(name):
                got = patchclass.classify(image, 10.0, iterations=2)
                mismatches = int((got != ref).sum())
                print(f"{name}: {mismatches} label mismatches")
                self.assertEqual(mismatches, 0)

    def test_numpy_scalars_are_accepted_as_arguments(self):
        img = test_image(9, 8)
        a = patchclass.classify(img, np.float32(12.0), iterations=np.int64(1))
        b = patchclass.classify(img, 12, 1)
        np.testing.assert_array_equal(a, b)
        self.assertEqual(a.shape, (3, 2))


class ArgumentChecks(ScratchDir):
    def test_bad_arguments_raise_value_error_before_the_library_runs(self):
        ok = test_image(8, 8)
        nan_img, inf_img = ok.copy(), ok.copy()
        nan_img[3, 4] = np.nan
        inf_img[0, 7] = -np.inf
        cases = [
            ("1-D", np.zeros(64), 10, 1, "2-D"),
            ("3-D", np.zeros((8, 8, 1)), 10, 1, "2-D"),
            ("6 rows", np.zeros((6, 8)), 10, 1, "7 x 7"),
            ("6 columns", np.zeros((8, 6)), 10, 1, "7 x 7"),
            ("empty", np.zeros((0, 0)), 10, 1, "7 x 7"),
            ("complex", ok.astype(np.complex128), 10, 1, "dtype"),
            ("object", ok.astype(object), 10, 1, "dtype"),
            ("bool", ok > 100, 10, 1, "dtype"),
            ("strings", np.full((8, 8), "a"), 10, 1, "dtype"),
            ("NaN pixel", nan_img, 10, 1, "finite"),
            ("-inf pixel", inf_img, 10, 1, "finite"),
            ("sigma 0", ok, 0, 1, "sigma"),
            ("sigma < 0", ok, -2.0, 1, "sigma"),
            ("sigma NaN", ok, float("nan"), 1, "sigma"),
            ("sigma inf", ok, float("inf"), 1, "sigma"),
            ("sigma string", ok, "10", 1, "sigma"),
            ("sigma bool", ok, True, 1, "sigma"),
            ("sigma None", ok, None, 1, "sigma"),
            ("iterations 0", ok, 10, 0, "iterations"),
            ("iterations < 0", ok, 10, -1, "iterations"),
            ("iterations float", ok, 10, 2.0, "iterations"),
            ("iterations bool", ok, 10, True, "iterations"),
            ("iterations string", ok, 10, "3", "iterations"),
            ("iterations beyond int", ok, 10, 2**31, "iterations"),
        ]
        for name, image, sigma, iterations, fragment in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError) as cm:
                    patchclass.classify(image, sigma, iterations)
                self.assertIn(fragment, str(cm.exception))
                self.assertFalse(os.path.exists("noisy.png"), "the library was called")


class LibraryRefusals(ScratchDir):
    def test_a_null_result_becomes_patchclass_error_with_the_library_message(self):
        # sigma passes the binding's checks, but its square is not a normal
        # finite double, which only the library refuses.
        for sigma in (1e200, 1e-200):
            with self.subTest(sigma=sigma):
                with self.assertRaises(patchclass.PatchclassError) as cm:
                    patchclass.classify(test_image(8, 8), sigma, 1)
                self.assertIsInstance(cm.exception, RuntimeError)
                self.assertIn("sigma", str(cm.exception))
                lib = patchclass._library()
                self.assertEqual(lib.classify_last_error().decode(), str(cm.exception))

    def test_last_error_of_direct_calls(self):
        lib = patchclass._library()
        img = np.ascontiguousarray(test_image(8, 8))
        data = img.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        self.assertFalse(lib.classify(data, 8, 8, 5, 1, 10.0))
        self.assertIn(b"patch", lib.classify_last_error())
        ptr = lib.classify(data, 8, 8, 7, 1, 10.0)
        self.assertTrue(ptr)
        self.assertEqual(lib.classify_last_error(), b"")
        lib.classify_free(ptr)


class Release(ScratchDir):
    """classify_free receives exactly the arrays classify handed out."""

    def setUp(self):
        super().setUp()
        self.lib = patchclass._library()
        self.handed, self.freed = [], []
        real_classify, real_free = self.lib.classify, self.lib.classify_free

        def spy_classify(*args):
            ptr = real_classify(*args)
            if ptr:
                self.handed.append(ctypes.addressof(ptr.contents))
            return ptr

        def spy_free(ptr):
            self.freed.append(ctypes.addressof(ptr.contents))
            real_free(ptr)

        self.lib.classify, self.lib.classify_free = spy_classify, spy_free
        self.addCleanup(setattr, self.lib, "classify", real_classify)
        self.addCleanup(setattr, self.lib, "classify_free", real_free)

    def test_every_result_is_released(self):
        for _ in range(50):
            patchclass.classify(test_image(9, 9), 10.0, 1)
        self.assertEqual(len(self.handed), 50)
        self.assertEqual(self.freed, self.handed)

    def test_result_is_released_when_copying_fails(self):
        real = np.ctypeslib.as_array

        def failing(*args, **kwargs):
            raise MemoryError("copy failed")

        np.ctypeslib.as_array = failing
        try:
            with self.assertRaises(MemoryError):
                patchclass.classify(test_image(9, 9), 10.0, 1)
        finally:
            np.ctypeslib.as_array = real
        self.assertEqual(len(self.handed), 1)
        self.assertEqual(self.freed, self.handed)


class PngFiles(ScratchDir):
    def test_round_trip_of_every_channel_count(self):
        rng = np.random.default_rng(9)
        for shape in [(5, 7), (5, 7, 2), (5, 7, 3), (4, 6, 4)]:
            with self.subTest(shape=shape):
                arr = rng.integers(0, 256, size=shape, dtype=np.uint8)
                patchclass.write_png("rt.png", arr)
                back = patchclass.read_png("rt.png")
                self.assertEqual(back.dtype, np.uint8)
                np.testing.assert_array_equal(back, arr)
                as_float = patchclass.read_png("rt.png", dtype=np.float32)
                self.assertEqual(as_float.dtype, np.float32)
                np.testing.assert_array_equal(as_float, arr.astype(np.float32))

    def test_non_contiguous_arrays_are_written_in_picture_order(self):
        arr = np.arange(6 * 8 * 3, dtype=np.uint8).reshape(6, 8, 3)
        for name, view in [("Fortran", np.asfortranarray(arr)),
                           ("strided", np.repeat(arr, 2, axis=1)[:, ::2])]:
            with self.subTest(name):
                patchclass.write_png("v.png", view)
                np.testing.assert_array_equal(patchclass.read_png("v.png"), arr)

    def test_float_samples_are_rounded_and_clamped(self):
        values = np.array([[-0.6, -0.5, 0.49, 0.5, 254.5, 255.49, 255.5, 300.0, np.nan]],
                          dtype=np.float32)
        patchclass.write_png("f.png", values)
        np.testing.assert_array_equal(patchclass.read_png("f.png")[0],
                                      [0, 0, 0, 1, 255, 255, 255, 255, 0])

    def test_failures(self):
        with open("text.png", "w") as f:
            f.write("not a png file at all\n")
        for name, call, error in [
            ("missing file", lambda: patchclass.read_png("missing.png"), OSError),
            ("not a PNG", lambda: patchclass.read_png("text.png"), OSError),
            ("unsupported dtype", lambda: patchclass.read_png("text.png", np.float64), ValueError),
            ("missing folder", lambda: patchclass.write_png("no/such/dir.png",
                                                            np.zeros((2, 2), np.uint8)), OSError),
            ("1-D array", lambda: patchclass.write_png("x.png", np.zeros(4, np.uint8)), ValueError),
            ("5 channels", lambda: patchclass.write_png("x.png", np.zeros((2, 2, 5))), ValueError),
            ("no rows", lambda: patchclass.write_png("x.png", np.zeros((0, 3))), ValueError),
            ("complex", lambda: patchclass.write_png("x.png", np.zeros((2, 2), complex)),
             ValueError),
        ]:
            with self.subTest(name):
                self.assertRaises(error, call)


class LibraryLookup(ScratchDir):
    """$PATCHCLASS_LIBRARY first, then next to the package, then <repo>/build."""

    def run_lookup(self, root, env_library=None):
        env = {k: v for k, v in os.environ.items() if k != "PATCHCLASS_LIBRARY"}
        env["PYTHONPATH"] = os.path.join(root, "python")
        if env_library is not None:
            env["PATCHCLASS_LIBRARY"] = env_library
        return subprocess.run([sys.executable, "-c",
                               "import patchclass; print(patchclass.library_path())"],
                              env=env, capture_output=True, text=True, timeout=120)

    def test_lookup_order(self):
        library = patchclass.library_path()
        root = os.path.abspath("repo")
        package = os.path.join(root, "python", "patchclass")
        shutil.copytree(os.path.dirname(patchclass.__file__), package)
        os.makedirs(os.path.join(root, "build"))

        r = self.run_lookup(root)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("cannot find classify.so", r.stderr)

        in_build = os.path.join(root, "build", "classify.so")
        shutil.copy(library, in_build)
        self.assertEqual(self.run_lookup(root).stdout.strip(), in_build)

        beside = os.path.join(package, "classify.so")
        shutil.copy(library, beside)
        self.assertEqual(self.run_lookup(root).stdout.strip(), beside)

        self.assertEqual(self.run_lookup(root, library).stdout.strip(), library)
        r = self.run_lookup(root, os.path.join(root, "nope.so"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("PATCHCLASS_LIBRARY", r.stderr)


if __name__ == "__main__":
    unittest.main()
