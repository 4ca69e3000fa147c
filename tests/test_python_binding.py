"""Tests of the Python package (python/patchclass): classify() and fit() against
the C entry point and a dense reference, dtype, layout, scale and colour
handling, no side effects without output_dir, argument checks and library
refusals, release of the library's results (also when a Ctrl-C interrupts a
call), the PNG reader and writer, and how the library is found."""

import contextlib
import ctypes
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

# One thread: the machine's cores are shared with the other tests ctest runs at
# the same time. (The labels do not depend on the thread count; test_engine.cpp
# and test_reproducible.cpp check that.) Set before the runtime starts.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import patchclass  # noqa: E402


def sample_image(h=20, w=24, seed=4):
    """Whole gray levels: a step edge, a flat region and noise (exact in every dtype)."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.where(x + y // 2 < w // 2, 70.0, 180.0)
    img[: h // 3, : w // 3] = 120.0
    img += np.random.default_rng(seed).normal(0.0, 10.0, img.shape)
    return np.clip(np.floor(img + 0.5), 0, 255)


class ScratchDir(unittest.TestCase):
    """Runs every test in a fresh working folder (the C entry classify() writes
    its PNGs there, and the tests check that nothing else does)."""

    def setUp(self):
        self._here = os.getcwd()
        self._tmp = tempfile.TemporaryDirectory()
        os.chdir(self._tmp.name)

    def tearDown(self):
        os.chdir(self._here)
        self._tmp.cleanup()


def direct_classify(image, sigma, iterations):
    """classify() of the C interface on a 0-255 image (it writes its PNG files
    and INFO lines, so call it in a scratch folder)."""
    lib = patchclass._library()
    buf = np.ascontiguousarray(image, dtype=np.float64)
    h, w = buf.shape
    ptr = lib.classify(buf.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), h, w, 7,
                       iterations, float(sigma))
    if not ptr:
        return None
    try:
        return np.ctypeslib.as_array(ptr, shape=((h - 6) * (w - 6),)).reshape(h - 6, w - 6).copy()
    finally:
        lib.classify_free(ptr)


def run_python(code, cwd):
    """Runs code in a fresh interpreter; (stdout, stderr) as bytes, seen at the
    file-descriptor level (the library writes there, not through sys.stdout)."""
    r = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError(f"child failed ({r.returncode}):\n{r.stderr.decode()}")
    return r.stdout, r.stderr


class DtypesAndLayouts(ScratchDir):
    def test_every_dtype_and_layout_gives_the_labels_of_classify(self):
        base = sample_image()
        ref = patchclass.classify(base, 10.0, iterations=2)
        self.assertEqual(ref.shape, (20 - 6, 24 - 6))
        self.assertEqual(ref.dtype, np.int32)
        self.assertTrue(ref.flags.writeable and ref.flags.c_contiguous and ref.base is None)
        np.testing.assert_array_equal(ref, direct_classify(base, 10.0, 2))

        big = np.zeros((40, 72))
        big[::2, ::3] = base
        cases = {
            "uint8": (base.astype(np.uint8), {}),
            "int16 with data_range": (base.astype(np.int16), {"data_range": 255}),
            "float32": (base.astype(np.float32), {}),
            "Fortran float64": (np.asfortranarray(base), {}),
            "Fortran uint8": (np.asfortranarray(base.astype(np.uint8)), {}),
            "strided view": (big[::2, ::3], {}),
            "negative strides": (base[::-1].copy()[::-1], {}),
            "nested lists": (base.tolist(), {}),
        }
        for name, (image, kwargs) in cases.items():
            with self.subTest(name):
                got = patchclass.classify(image, 10.0, iterations=2, **kwargs)
                mismatches = int((got != ref).sum())
                print(f"{name}: {mismatches} label mismatches")
                self.assertEqual(mismatches, 0)

    def test_numpy_scalars_are_accepted_as_arguments(self):
        img = sample_image(9, 8)
        a = patchclass.classify(img, np.float32(12.0), iterations=np.int64(1))
        b = patchclass.classify(img, 12, 1)
        np.testing.assert_array_equal(a, b)
        self.assertEqual(a.shape, (3, 2))


class Scale(ScratchDir):
    def test_the_same_picture_on_other_scales_gives_the_same_labels(self):
        base = sample_image(24, 26, seed=7)
        ref = patchclass.classify(base, 10.0, iterations=2)
        # Stretched so that the noise carries values below 0 and above 1.
        noisy01 = (base - 60.0) / 120.0
        cases = [
            ("float 0-1", base / 255.0, 10.0 / 255.0, {}),
            ("uint16", (base * 257).astype(np.uint16), 10.0 * 257, {}),
            ("int32 with data_range", base.astype(np.int32), 10.0, {"data_range": 255}),
            ("float 0-1 leaving [0, 1], data_range=1", noisy01, 10.0 / 255.0, {"data_range": 1}),
        ]
        for name, image, sigma, kwargs in cases:
            with self.subTest(name):
                if name.startswith("float 0-1 leaving"):
                    self.assertTrue(image.min() < 0 or image.max() > 1)
                    ref_here = patchclass.classify(image * 255.0, 10.0, 2, data_range=255)
                else:
                    ref_here = ref
                got = patchclass.classify(image, sigma, iterations=2, **kwargs)
                mismatches = int((got != ref_here).sum())
                print(f"{name}: {mismatches} label mismatches")
                self.assertEqual(mismatches, 0)

    def test_a_noisy_zero_one_image_read_as_0_255_gives_a_warning(self):
        import warnings
        base = sample_image(24, 26, seed=7)
        noisy01 = (base - 60.0) / 120.0  # leaves [0, 1] a little on both sides
        cases = [
            # (image, sigma, keyword arguments, warned)
            (noisy01, 10 / 120, {}, True),
            (noisy01, 10 / 120, {"data_range": 1}, False),
            (base / 255.0, 10 / 255, {}, False),
            (base, 10.0, {}, False),
        ]
        for image, sigma, kwargs, warned in cases:
            for call in (lambda: patchclass.classify(image, sigma, 1, **kwargs),
                         lambda: patchclass.denoise(image, sigma, 1, **kwargs)):
                with self.subTest(kwargs=kwargs, low=float(image.min()), warned=warned):
                    with warnings.catch_warnings(record=True) as seen:
                        warnings.simplefilter("always")
                        call()
                    texts = [str(w.message) for w in seen if w.category is UserWarning]
                    self.assertEqual(len(texts), 1 if warned else 0, texts)
                    if warned:
                        self.assertIn("pass data_range=1", texts[0])
                        self.assertEqual(seen[0].filename, __file__)

    def test_a_zero_one_photo_is_classified_like_its_uint8_version(self):
        # The bundled scene with noise of 10, as an 8-bit file holds it, and
        # as the 0-1 floats img_as_float makes of it.
        scene = patchclass.read_image(os.path.join(os.environ["PATCHCLASS_SOURCE_DIR"], "data",
                                             "scene.png"))[64:192, 64:192]
        noise = np.random.default_rng(5).normal(0.0, 10.0, scene.shape)
        photo = np.clip(np.round(scene + noise), 0, 255).astype(np.uint8)
        as_float = patchclass.fit(photo / 255.0, sigma=10 / 255, iterations=2)
        as_uint8 = patchclass.fit(photo, sigma=10, iterations=2)
        flat_share = float((as_float.labels == 19).mean())
        print(f"scene crop: flat share {flat_share:.3f}, fallbacks {as_float.fallback_count}, "
              f"sigma back {as_float.sigma!r}")
        np.testing.assert_array_equal(as_float.labels, as_uint8.labels)
        self.assertLess(flat_share, 0.9)
        self.assertEqual(as_float.fallback_count, 0)
        self.assertEqual(as_float.density_messages, 0)
        self.assertAlmostEqual(as_float.sigma, 10 / 255, places=12)
        self.assertEqual(as_float.data_range, 1.0)
        self.assertEqual(as_uint8.data_range, 255.0)


class Colour(ScratchDir):
    def test_channel_axis_uses_the_library_luminance(self):
        rng = np.random.default_rng(3)
        rgb = rng.integers(0, 256, size=(18, 20, 3)).astype(np.float64)
        rgb[:, :10] //= 3
        gray = (6969 * rgb[..., 0] + 23434 * rgb[..., 1] + 2365 * rgb[..., 2]) / 32768
        ref = patchclass.classify(gray, 10.0, 2, data_range=255)
        rgba = np.concatenate([rgb, np.full((18, 20, 1), 7.0)], axis=-1)
        for name, image, axis in [("RGB last", rgb, -1), ("RGB first", np.moveaxis(rgb, -1, 0), 0),
                                  ("RGBA, alpha ignored", rgba, 2),
                                  ("uint8 RGB", rgb.astype(np.uint8), -1)]:
            with self.subTest(name):
                got = patchclass.classify(image, 10.0, 2, channel_axis=axis)
                self.assertEqual(int((got != ref).sum()), 0)


def naive_responsibilities(patches, priors, means, loadings, sigma):
    """Posterior of every component for every patch under N(mu_k, W_k W_k^T + sigma^2 I),
    in the log domain with a dense covariance."""
    D = patches.shape[1]
    logp = np.empty((patches.shape[0], len(priors)))
    for k, W in enumerate(loadings):
        cov = W @ W.T + sigma**2 * np.eye(D)
        _, logdet = np.linalg.slogdet(cov)
        y = patches - means[k]
        maha = np.einsum("nd,nd->n", y, np.linalg.solve(cov, y.T).T)
        with np.errstate(divide="ignore"):
            logp[:, k] = np.log(priors[k]) - 0.5 * (logdet + maha)
    logp -= logp.max(axis=1, keepdims=True)
    p = np.exp(logp)
    return p / p.sum(axis=1, keepdims=True)


class Fit(ScratchDir):
    def test_result_holds_the_mixture_the_labels_come_from(self):
        img = sample_image(12, 13, seed=5)
        res = patchclass.fit(img, 10.0, iterations=2, responsibilities=True)
        R, C = 6, 7
        self.assertEqual(res.labels.shape, (R, C))
        self.assertEqual(res.responsibilities.shape, (R, C, 20))
        self.assertEqual(res.priors.shape, (20,))
        self.assertEqual(res.means.shape, (20, 49))
        self.assertEqual([W.shape for W in res.loadings], [(49, 24)] * 18 + [(49, 48), (49, 1)])
        np.testing.assert_array_equal(res.component_counts, np.bincount(res.labels.ravel(),
                                                                        minlength=20))
        self.assertEqual(res.sigma, 10.0)
        self.assertFalse(res.sigma_estimated)

        patches = np.array([img[i:i + 7, j:j + 7].ravel() for i in range(R) for j in range(C)])
        ref = naive_responsibilities(patches, res.priors, res.means, res.loadings, res.sigma)
        got = res.responsibilities.reshape(R * C, 20)
        err = float(np.abs(got - ref).max())
        print(f"responsibilities against the dense reference: max error {err:.3g}")
        self.assertLess(err, 1e-8)
        self.assertLess(float(np.abs(got.sum(axis=1) - 1).max()), 1e-12)
        if res.fallback_count == 0:
            np.testing.assert_array_equal(res.labels.ravel(), got.argmax(axis=1))

    def test_mixture_comes_back_in_the_image_units(self):
        img = sample_image(12, 13, seed=6)
        a = patchclass.fit(img, 10.0, iterations=2)
        b = patchclass.fit(img / 255.0, 10.0 / 255.0, iterations=2)
        self.assertIsNone(a.responsibilities)
        np.testing.assert_array_equal(a.labels, b.labels)
        np.testing.assert_allclose(b.means * 255.0, a.means, rtol=1e-12, atol=1e-9)
        for k in range(20):
            np.testing.assert_allclose(b.loadings[k] * 255.0, a.loadings[k], rtol=1e-12,
                                       atol=1e-9)
        np.testing.assert_array_equal(a.priors, b.priors)

    def test_sigma_none_uses_the_library_estimate(self):
        img = sample_image(48, 52, seed=8)
        auto = patchclass.fit(img, None, iterations=2)
        estimate = patchclass.estimate_sigma(img)
        print(f"sigma estimated by fit: {auto.sigma!r}, by estimate_sigma: {estimate!r}")
        self.assertTrue(auto.sigma_estimated)
        self.assertAlmostEqual(auto.sigma, estimate, places=9)
        given = patchclass.fit(img, auto.sigma, iterations=2)
        np.testing.assert_array_equal(auto.labels, given.labels)
        scaled = patchclass.fit(img / 255.0, None, iterations=2)
        self.assertAlmostEqual(scaled.sigma * 255.0, auto.sigma, places=9)
        np.testing.assert_array_equal(scaled.labels, auto.labels)

    def test_calls_from_several_threads_agree(self):
        import threading
        images = [sample_image(16, 17, seed=s) for s in range(4)]
        expected = [patchclass.classify(im, 10.0, 2) for im in images]
        got = [None] * 8
        def work(i):
            got[i] = patchclass.classify(images[i % 4], 10.0, 2)
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(8):
            np.testing.assert_array_equal(got[i], expected[i % 4])

    def test_refusals_in_several_threads_keep_their_own_messages(self):
        # The library's last message is per thread, and the binding reads it
        # on the thread that made the call while other threads' calls succeed
        # or are refused: each refusal names its own picture's value.
        from concurrent.futures import ThreadPoolExecutor
        good = sample_image(16, 17)
        labels = patchclass.classify(good, 10.0, 2)
        refusing = [(patchclass.PatchclassError, lambda im: patchclass.fit(im, None, 1)),
                    (patchclass.PatchclassError, lambda im: patchclass.denoise(im, None, 1)),
                    (ValueError, patchclass.estimate_sigma)]

        def work(i):
            if i % 2:
                return patchclass.classify(good, 10.0, 2)
            error, call = refusing[i // 2 % 3]
            try:
                call(np.full((50, 50), float(i)))
            except error as e:
                return str(e)
            return None

        with ThreadPoolExecutor(4) as pool:
            got = list(pool.map(work, range(48)))
        for i, result in enumerate(got):
            if i % 2:
                np.testing.assert_array_equal(result, labels)
            else:
                self.assertIn(f"(every pixel is {i})", result or "no refusal")


class Fork(ScratchDir):
    def test_a_process_forked_after_a_call_calls_again_and_gets_the_same_result(self):
        # GCC's OpenMP runtime keeps its first team's threads for later
        # regions; a child forked after a parallel call inherits that pool
        # without its threads and waited for them forever (multiprocessing's
        # fork workers did). The library gives such a child one thread. The
        # parent runs two threads, so that the pool exists on any machine.
        code = ("import os, time, numpy as np, patchclass\n"
                "rng = np.random.default_rng(3)\n"
                "y = rng.normal(128, 10, (80, 80))\n"
                "parent = patchclass.denoise(y, sigma=10, data_range=255)\n"
                "labels = patchclass.classify(y, 10, 2, data_range=255)\n"
                "pid = os.fork()\n"
                "if pid == 0:\n"
                "    same = (np.array_equal(patchclass.denoise(y, sigma=10, data_range=255), parent)\n"
                "            and np.array_equal(patchclass.classify(y, 10, 2, data_range=255), labels))\n"
                "    os._exit(0 if same else 1)\n"
                "deadline = time.monotonic() + 120\n"
                "while time.monotonic() < deadline:\n"
                "    done, status = os.waitpid(pid, os.WNOHANG)\n"
                "    if done:\n"
                "        print('child exit', os.waitstatus_to_exitcode(status))\n"
                "        break\n"
                "    time.sleep(0.05)\n"
                "else:\n"
                "    os.kill(pid, 9)\n"
                "    os.waitpid(pid, 0)\n"
                "    print('child still running after 120 s')\n")
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=300, env=dict(os.environ, OMP_NUM_THREADS="2"))
        print(r.stdout.strip())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "child exit 0")


class SideEffects(ScratchDir):
    def test_nothing_is_written_or_printed_without_output_dir(self):
        # A 0/255 checkerboard: every weighted density underflows and every
        # patch falls back; a tiny sigma: densities overflow. The library
        # reports both only as counts.
        code = ("import numpy as np, patchclass\n"
                "y, x = np.mgrid[0:12, 0:12]\n"
                "board = np.where((x + y) % 2 == 0, 0.0, 255.0)\n"
                "a = patchclass.fit(board, 10.0, 1, data_range=255)\n"
                "rng = np.random.default_rng(0)\n"
                "b = patchclass.fit(rng.uniform(0, 255, (12, 12)), 1e-3, 1, data_range=255)\n"
                "import sys\n"
                "sys.stderr.write(f'{a.fallback_count} {b.fallback_count} '\n"
                "                 f'{b.density_messages + b.sum_messages}')\n")
        out, err = run_python(code, os.getcwd())
        self.assertRegex(err, rb"^\d+ \d+ \d+$", "the library wrote on standard error")
        fallback_a, fallback_b, messages = map(int, err.split())
        print(f"fallbacks {fallback_a}, {fallback_b}; diagnostics {messages}")
        self.assertEqual(out, b"")
        self.assertEqual(fallback_a, 36)
        self.assertGreater(fallback_b + messages, 0)
        self.assertEqual(os.listdir("."), [])

    def test_output_dir_gets_the_two_pictures(self):
        os.mkdir("out")
        code = ("import numpy as np, patchclass\n"
                "patchclass.classify(np.full((9, 10), 100.0), 5.0, 1, output_dir='out')\n")
        out, err = run_python(code, os.getcwd())
        self.assertEqual(sorted(os.listdir("out")), ["noisy.png", "patchmap.png"])
        self.assertIn(b"INFO: ", out)
        # One pixel per patch: C = 4 columns, R = 3 rows, RGB.
        self.assertEqual(patchclass.read_png("out/patchmap.png").shape, (3, 4, 3))
        self.assertEqual(sorted(os.listdir(".")), ["out"])


def shared_image_refusals(ok):
    """(name, image, keyword arguments, fragment of the ValueError) that every
    entry point taking an image refuses before the library is called; ok is a
    usable gray image of at least 8 x 8 pixels."""
    rgb = np.dstack([ok] * 3)
    return [
        ("channel_axis out of range", rgb, {"channel_axis": 3}, "channel_axis"),
        ("channel_axis below -3", rgb, {"channel_axis": -4}, "channel_axis"),
        ("channel_axis float", rgb, {"channel_axis": 1.0}, "channel_axis"),
        ("channel_axis bool", rgb, {"channel_axis": True}, "channel_axis"),
        ("channel_axis tuple", rgb, {"channel_axis": (2,)}, "channel_axis"),
        # finite values that leave the double range on the way to 0..255
        ("values times 255 / data_range overflow", np.full_like(ok, 1e306),
         {"data_range": 1e-3}, "double range"),
        ("long double beyond the double range", np.full(ok.shape, np.longdouble("1e400")), {},
         "double range"),
    ]


class ArgumentChecks(ScratchDir):
    def setUp(self):
        super().setUp()
        lib = patchclass._library()
        real = lib.patchclass_fit
        self.calls = 0

        def spy(*args):
            self.calls += 1
            return real(*args)

        lib.patchclass_fit = spy
        self.addCleanup(setattr, lib, "patchclass_fit", real)

    def test_bad_arguments_raise_value_error_before_the_library_runs(self):
        ok = sample_image(8, 8)
        nan_img, inf_img = ok.copy(), ok.copy()
        nan_img[3, 4] = np.nan
        inf_img[0, 7] = -np.inf
        cases = [
            ("1-D", np.zeros(64), 10, 1, {}, "2-D"),
            ("3-D without channel_axis", np.zeros((8, 8, 3)), 10, 1, {}, "channel_axis"),
            ("channel_axis on 2-D", ok, 10, 1, {"channel_axis": -1}, "3-D"),
            ("2 channels", np.zeros((8, 8, 2)), 10, 1, {"channel_axis": -1}, "channels"),
            ("6 rows", np.zeros((6, 8)), 10, 1, {}, "7 x 7"),
            ("6 columns", np.zeros((8, 6)), 10, 1, {}, "7 x 7"),
            ("empty", np.zeros((0, 0)), 10, 1, {}, "7 x 7"),
            ("complex", ok.astype(np.complex128), 10, 1, {}, "dtype"),
            ("object", ok.astype(object), 10, 1, {}, "dtype"),
            ("bool", ok > 100, 10, 1, {}, "dtype"),
            ("strings", np.full((8, 8), "a"), 10, 1, {}, "dtype"),
            ("int16 without data_range", ok.astype(np.int16), 10, 1, {}, "data_range"),
            ("NaN pixel", nan_img, 10, 1, {}, "finite"),
            ("-inf pixel", inf_img, 10, 1, {}, "finite"),
            ("sigma 0", ok, 0, 1, {}, "sigma"),
            ("sigma < 0", ok, -2.0, 1, {}, "sigma"),
            ("sigma NaN", ok, float("nan"), 1, {}, "sigma"),
            ("sigma inf", ok, float("inf"), 1, {}, "sigma"),
            ("sigma string", ok, "10", 1, {}, "sigma"),
            ("sigma bool", ok, True, 1, {}, "sigma"),
            ("iterations 0", ok, 10, 0, {}, "iterations"),
            ("iterations < 0", ok, 10, -1, {}, "iterations"),
            ("iterations float", ok, 10, 2.0, {}, "iterations"),
            ("iterations bool", ok, 10, True, {}, "iterations"),
            ("iterations string", ok, 10, "3", {}, "iterations"),
            ("iterations beyond int", ok, 10, 2**31, {}, "iterations"),
            ("data_range 0", ok, 10, 1, {"data_range": 0}, "data_range"),
            ("data_range NaN", ok, 10, 1, {"data_range": float("nan")}, "data_range"),
            ("missing output_dir", ok, 10, 1, {"output_dir": "nope"}, "output_dir"),
            ("sigma beyond the double range", ok, 10**400, 1, {}, "sigma"),
            ("data_range beyond the double range", ok, 10, 1, {"data_range": 10**400},
             "data_range"),
        ] + [(name, image, 10, 1, kwargs, fragment)
             for name, image, kwargs, fragment in shared_image_refusals(ok)]
        for name, image, sigma, iterations, kwargs, fragment in cases:
            for function in (patchclass.classify, patchclass.fit):
                with self.subTest(name, function=function.__name__):
                    with self.assertRaises(ValueError) as cm:
                        function(image, sigma, iterations, **kwargs)
                    self.assertIn(fragment, str(cm.exception))
        self.assertEqual(self.calls, 0, "the library was called")
        self.assertEqual(os.listdir("."), [])


class OtherEntryPoints(ScratchDir):
    """denoise() and estimate_sigma() share the image rules of fit()."""

    def test_they_refuse_the_same_images_before_the_library_runs(self):
        lib = patchclass._library()
        calls = []
        for name in ("patchclass_denoise", "patchclass_denoise_samples",
                     "patchclass_estimate_sigma", "patchclass_estimate_sigma_samples"):
            real = getattr(lib, name)
            setattr(lib, name, lambda *args, real=real, name=name: (calls.append(name),
                                                                     real(*args))[1])
            self.addCleanup(setattr, lib, name, real)
        for name, image, kwargs, fragment in shared_image_refusals(sample_image(48, 48)):
            for label, function in [
                    ("denoise", lambda im, **kw: patchclass.denoise(im, 10, 1, **kw)),
                    ("estimate_sigma", patchclass.estimate_sigma),
                    ("estimate_sigma per_sample",
                     lambda im, **kw: patchclass.estimate_sigma(im, per_sample=True, **kw))]:
                with self.subTest(name, function=label):
                    with self.assertRaises(ValueError) as cm:
                        function(image, **kwargs)
                    self.assertIn(fragment, str(cm.exception))
        self.assertEqual(calls, [])

    def test_more_samples_than_an_int_counts_are_refused_before_any_copy(self):
        # Views of one byte; a float64 copy of them (18.6 GiB and more) would be
        # made before the library refuses the size. The child's address space
        # is capped, so a copy fails there as MemoryError instead of taking the
        # machine's memory.
        code = (
            "import resource, numpy as np, patchclass\n"
            "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"
            "gray = np.broadcast_to(np.uint8(0), (50000, 50000))\n"
            "rgb = np.broadcast_to(np.uint8(0), (30000, 30000, 3))\n"
            "for name, call in [\n"
            "        ('fit', lambda: patchclass.fit(gray, 10, 1)),\n"
            "        ('denoise', lambda: patchclass.denoise(gray, 10, 1)),\n"
            "        ('estimate_sigma', lambda: patchclass.estimate_sigma(gray)),\n"
            "        ('colour denoise', lambda: patchclass.denoise(rgb, 10, 1, channel_axis=-1)),\n"
            "        ('colour per_sample', lambda: patchclass.estimate_sigma(\n"
            "            rgb, channel_axis=-1, per_sample=True))]:\n"
            "    try:\n"
            "        call()\n"
            "    except Exception as e:\n"
            "        print(name, type(e).__name__, e)\n")
        out, _ = run_python(code, os.getcwd())
        lines = out.decode().splitlines()
        print("\n".join(lines))
        self.assertEqual(len(lines), 5)
        for line in lines:
            self.assertIn("ValueError image is too large", line)

    def test_layouts_agree_and_the_input_is_left_alone(self):
        gray = sample_image(48, 50, seed=5)
        rgb = np.dstack([gray, gray[::-1], gray[:, ::-1]]).astype(np.uint8)
        for name, image, kwargs in [("gray", gray, {}), ("RGB", rgb, {"channel_axis": -1})]:
            want_denoised = patchclass.denoise(image, 10, 1, **kwargs)
            want_sigma = patchclass.estimate_sigma(image, per_sample=True, **kwargs)
            frozen = image.copy()
            frozen.flags.writeable = False
            wide = np.zeros((image.shape[0], 2 * image.shape[1]) + image.shape[2:], image.dtype)
            wide[:, ::2] = image
            for layout, variant in [("Fortran", np.asfortranarray(image)),
                                    ("negative strides", image[::-1, ::-1].copy()[::-1, ::-1]),
                                    ("strided view", wide[:, ::2]), ("read-only", frozen)]:
                with self.subTest(name, layout=layout):
                    before = variant.copy()
                    got = patchclass.denoise(variant, 10, 1, **kwargs)
                    self.assertFalse(np.shares_memory(got, variant))
                    np.testing.assert_array_equal(got, want_denoised)
                    self.assertEqual(patchclass.estimate_sigma(variant, per_sample=True,
                                                               **kwargs), want_sigma)
                    np.testing.assert_array_equal(variant, before)

    def test_byte_swapped_uint16_is_read_as_uint16(self):
        # 16-bit samples taken straight from PNG or TIFF bytes are big-endian
        # ('>u2'); they were refused as "other integer types need data_range=".
        native = (sample_image(48, 50, seed=6) * 257).astype(np.uint16)
        swapped = native.astype(">u2")
        self.assertFalse(swapped.dtype.isnative)
        np.testing.assert_array_equal(patchclass.classify(swapped, 10 * 257, 1),
                                      patchclass.classify(native, 10 * 257, 1))
        np.testing.assert_array_equal(patchclass.denoise(swapped, 10 * 257, 1),
                                      patchclass.denoise(native, 10 * 257, 1))
        self.assertEqual(patchclass.estimate_sigma(swapped), patchclass.estimate_sigma(native))
        self.assertEqual(patchclass.fit(swapped, None, 1).data_range, 65535.0)


class LibraryRefusals(ScratchDir):
    def test_refusals_carry_the_library_message_of_classify(self):
        # sigma passes the binding's checks, but its square is not a normal
        # finite double, which only the library refuses.
        os.mkdir("out")
        for sigma in (1e200, 1e-200):
            with self.subTest(sigma=sigma):
                with self.assertRaises(patchclass.PatchclassError) as cm:
                    patchclass.fit(sample_image(8, 8), sigma, 1, output_dir="out")
                self.assertIsInstance(cm.exception, RuntimeError)
                self.assertIn("sigma", str(cm.exception))
                self.assertEqual(patchclass._capi.last_error(), str(cm.exception))
                self.assertEqual(os.listdir("out"), [])
                self.assertIsNone(direct_classify(sample_image(8, 8), sigma, 1))
                lib = patchclass._library()
                self.assertEqual(lib.classify_last_error().decode(), str(cm.exception))

    def test_refusals_relate_the_librarys_numbers_to_the_callers_scale(self):
        # sigma 10 on a data range of 1e300 is 2.55e-297 on the library's
        # 0..255 scale, which it refuses naming that number.
        image = sample_image(48, 48)
        for function in (patchclass.fit, patchclass.denoise):
            with self.subTest(function=function.__name__):
                with self.assertRaises(patchclass.PatchclassError) as cm:
                    function(image, 10, 1, data_range=1e300)
                message = str(cm.exception)
                print(f"{function.__name__}: {message}")
                self.assertTrue(message.startswith(patchclass._capi.last_error()), message)
                self.assertIn("2.5499999999999997e-297 (the library sees the picture on the "
                              "0..255 scale: values times 2.55e-298, data_range 1e+300, "
                              "sigma 10 there 2.55e-297)", message)

    def test_last_error_of_direct_calls(self):
        lib = patchclass._library()
        img = np.ascontiguousarray(sample_image(8, 8))
        data = img.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        self.assertFalse(lib.classify(data, 8, 8, 5, 1, 10.0))
        self.assertIn(b"patch", lib.classify_last_error())
        ptr = lib.classify(data, 8, 8, 7, 1, 10.0)
        self.assertTrue(ptr)
        self.assertEqual(lib.classify_last_error(), b"")
        lib.classify_free(ptr)

    def test_version_of_the_package_is_the_library_version(self):
        self.assertEqual(patchclass._library().patchclass_version().decode(),
                         patchclass.__version__)


class Release(ScratchDir):
    """patchclass_result_free receives exactly the results patchclass_fit handed out."""

    def setUp(self):
        super().setUp()
        self.lib = patchclass._library()
        self.handed, self.freed = [], []
        # fit() calls patchclass_fit through the binding's owning function
        # object (patchclass._capi.owned), which frees with the library's
        # patchclass_result_free attribute.
        owned = patchclass._capi._owned
        real_fit, real_free = owned["patchclass_fit"], self.lib.patchclass_result_free

        def spy_fit(*args):
            ptr = real_fit(*args)
            if ptr:
                self.handed.append(ctypes.addressof(ptr.contents))
            return ptr

        def spy_free(ptr):
            self.freed.append(ctypes.addressof(ptr.contents))
            real_free(ptr)

        owned["patchclass_fit"], self.lib.patchclass_result_free = spy_fit, spy_free
        self.addCleanup(owned.__setitem__, "patchclass_fit", real_fit)
        self.addCleanup(setattr, self.lib, "patchclass_result_free", real_free)

    def test_every_result_is_released(self):
        for i in range(30):
            patchclass.fit(sample_image(9, 9), 10.0, 1, responsibilities=bool(i % 2))
        self.assertEqual(len(self.handed), 30)
        self.assertEqual(self.freed, self.handed)

    def test_result_is_released_when_copying_fails(self):
        real = np.ctypeslib.as_array

        def failing(*args, **kwargs):
            raise MemoryError("copy failed")

        np.ctypeslib.as_array = failing
        try:
            with self.assertRaises(MemoryError):
                patchclass.classify(sample_image(9, 9), 10.0, 1)
        finally:
            np.ctypeslib.as_array = real
        self.assertEqual(len(self.handed), 1)
        self.assertEqual(self.freed, self.handed)


class Interrupt(ScratchDir):
    """A Ctrl-C during a call stops it: the library asks the binding whether to
    stop (patchclass_options.cancel), which lets the binding's SIGINT handler
    run, and the call ends with nothing handed out; the binding raises
    KeyboardInterrupt. A Ctrl-C the library no longer asks about (after its
    last question) takes effect when the call returns: KeyboardInterrupt,
    nothing returned, the result freed. Either way the next call is as
    before, and SIGINT has its handler back."""

    def setUp(self):
        super().setUp()
        # The interrupt is simulated from inside the call: the progress
        # callback is the C-API's PyErr_SetInterrupt itself, which does what
        # a SIGINT arriving then does (it may be called without the GIL; the
        # callback's arguments are ignored). A Python callback cannot stand
        # in: ctypes would swallow the KeyboardInterrupt raised inside it.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        set_interrupt = ctypes.cast(ctypes.pythonapi.PyErr_SetInterrupt, ctypes.c_void_p).value
        trigger = patchclass._capi.PROGRESS_FN(set_interrupt)
        real_options = patchclass._capi.make_options

        def interrupting_options(*args):
            options = real_options(*args)
            options.progress = trigger
            return options

        self.interrupting = lambda: mock.patch.object(patchclass._capi, "make_options",
                                                      interrupting_options)
        # The addresses the library's free functions receive: a result the
        # interrupt dropped without freeing it never gets here.
        lib = patchclass._library()
        self.freed = []
        for name in ("patchclass_result_free", "patchclass_image_free"):
            self.addCleanup(setattr, lib, name, getattr(lib, name))
            setattr(lib, name, self.spy(getattr(lib, name)))

    def spy(self, free):
        def counting_free(ptr):
            self.freed.append(ctypes.cast(ptr, ctypes.c_void_p).value)
            free(ptr)
        return counting_free

    def cases(self):
        gray = sample_image(44, 46)
        rgb = np.stack([gray, gray[::-1], np.roll(gray, 5, axis=1)], axis=-1)
        return [
            ("fit", "patchclass_fit", lambda: patchclass.fit(gray, 10.0, 2, responsibilities=True),
             lambda r: (r.labels, r.responsibilities, r.means)),
            ("classify", "patchclass_fit", lambda: patchclass.classify(gray, None, 2),
             lambda r: (r,)),
            ("denoise", "patchclass_denoise", lambda: patchclass.denoise(gray, 10.0, 1),
             lambda r: (r,)),
            ("denoise RGB", "patchclass_denoise_samples",
             lambda: patchclass.denoise(rgb, None, 1, channel_axis=-1), lambda r: (r,)),
        ]

    def test_an_interrupt_stops_the_call_and_nothing_is_handed_out(self):
        for name, entry, call, parts in self.cases():
            with self.subTest(name):
                expected = parts(call())
                del self.freed[:]
                with self.interrupting():
                    for _ in range(3):
                        with self.assertRaises(KeyboardInterrupt):
                            call()
                        self.assertEqual(patchclass._capi.last_error(),
                                         entry + ": cancelled by the caller")
                        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)
                self.assertEqual(self.freed, [])
                for got, want in zip(parts(call()), expected):
                    np.testing.assert_array_equal(got, want)

    def test_an_interrupt_after_the_last_question_frees_the_result(self):
        @contextlib.contextmanager
        def not_asked(options):  # the library asks nothing more: the old behaviour
            yield

        for name, _, call, parts in self.cases():
            with self.subTest(name):
                expected = parts(call())
                del self.freed[:]
                with self.interrupting(), mock.patch.object(patchclass._capi, "interruptible",
                                                            not_asked):
                    for _ in range(3):
                        with self.assertRaises(KeyboardInterrupt):
                            call()
                self.assertEqual(len(self.freed), 3)
                self.assertNotIn(None, self.freed)
                for got, want in zip(parts(call()), expected):
                    np.testing.assert_array_equal(got, want)

    def test_a_real_sigint_stops_a_long_denoising_at_once(self):
        # 2000 x 2000 takes seconds on any machine; the signal is sent as soon
        # as the binding's handler is in place, i.e. once the call has begun.
        y = np.clip(128 + np.random.default_rng(3).normal(0, 20, (2000, 2000)), 0, 255)
        y = y.astype(np.uint8)
        sent = []

        def send_when_started():
            while signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
            sent.append(True)

        sender = threading.Thread(target=send_when_started, daemon=True)
        sender.start()
        with self.assertRaises(KeyboardInterrupt):
            patchclass.denoise(y, 20.0)
        sender.join(5)
        self.assertEqual(sent, [True])
        self.assertEqual(patchclass._capi.last_error(), "patchclass_denoise: cancelled by the caller")
        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)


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
        # float64 just below a half: float32, or floor(v + 0.5), rounds these up
        patchclass.write_png("d.png", np.array([[0.49999999999999994, 254.49999999, 2.4999999,
                                                 -np.inf]]))
        np.testing.assert_array_equal(patchclass.read_png("d.png")[0], [0, 254, 2, 0])
        # beyond the float32 range (and the double one): clamped, without a RuntimeWarning
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            patchclass.write_png("h.png", np.array([[1e300, -1e300, 3.0]]))
            patchclass.write_png("l.png", np.array([[np.longdouble("1e400"), 3]]))
        np.testing.assert_array_equal(patchclass.read_png("h.png")[0], [255, 0, 3])
        np.testing.assert_array_equal(patchclass.read_png("l.png")[0], [255, 3])

    def test_what_is_at_the_path_is_treated_as_before(self):
        # A link's target is written (the link stays), a file keeps its mode,
        # a FIFO is written into, a folder is refused by name, bytes paths work.
        import stat
        import threading
        pic = np.full((3, 4), 9, np.uint8)
        os.mkdir("real")
        os.symlink("real/target.png", "link.png")
        patchclass.write_png("link.png", pic)
        self.assertTrue(os.path.islink("link.png"))
        np.testing.assert_array_equal(patchclass.read_png("real/target.png"), pic)
        patchclass.write_png("private.png", pic)
        os.chmod("private.png", 0o600)
        patchclass.write_png("private.png", pic + 1)
        self.assertEqual(stat.S_IMODE(os.stat("private.png").st_mode), 0o600)
        os.mkfifo("fifo")
        got = []
        reader = threading.Thread(target=lambda: got.append(pathlib.Path("fifo").read_bytes()))
        reader.start()
        patchclass.write_png("fifo", pic)
        reader.join(timeout=60)
        self.assertTrue(stat.S_ISFIFO(os.stat("fifo").st_mode))
        self.assertTrue(got and got[0].startswith(b"\x89PNG"), got)
        with self.assertRaisesRegex(OSError, "cannot write PNG file 'real': Is a directory"):
            patchclass.write_png("real", pic)
        patchclass.write_png(b"bytes.png", pic)
        np.testing.assert_array_equal(patchclass.read_png("bytes.png"), pic)
        self.assertEqual(sorted(os.listdir(".")),
                         ["bytes.png", "fifo", "link.png", "private.png", "real"])

    def test_a_failed_write_keeps_the_old_file_and_says_why(self):
        # A child limited to files of 2000 bytes fails on a 64 x 64 noise
        # picture: keep.png must stay as it was, with no part or temporary.
        old = np.full((4, 4), 7, np.uint8)
        patchclass.write_png("keep.png", old)
        code = ("import resource, signal, numpy as np, patchclass\n"
                "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                "resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))\n"
                "noise = np.random.default_rng(1).integers(0, 256, (64, 64), dtype=np.uint8)\n"
                "try:\n"
                "    patchclass.write_png('keep.png', noise)\n"
                "except OSError as e:\n"
                "    print(e)\n")
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=120,
                           env=dict(os.environ, PYTHONPATH=os.path.dirname(
                               os.path.dirname(os.path.abspath(patchclass.__file__)))))
        print(f"failed write: {r.stdout.strip()}")
        self.assertIn("cannot write PNG file 'keep.png': File too large", r.stdout)
        self.assertEqual(os.listdir("."), ["keep.png"])
        np.testing.assert_array_equal(patchclass.read_png("keep.png"), old)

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
            ("a side above the writers' limit", lambda: patchclass.write_png(
                "x.png", np.broadcast_to(np.uint8(0), (1000001, 1))), ValueError),
        ]:
            with self.subTest(name):
                self.assertRaises(error, call)
        # A NUL ends the C string the library gets: "good.png\0ignored" read good.png.
        patchclass.write_png("good.png", np.full((3, 4), 5, np.uint8))
        for reader in (patchclass.read_image, patchclass.read_png):
            with self.subTest(reader=reader.__name__):
                with self.assertRaisesRegex(ValueError, "null byte"):
                    reader("good.png\0ignored")
        self.assertEqual(sorted(os.listdir(".")), ["good.png", "text.png"])


class ResultSetNames(ScratchDir):
    def test_names_that_leave_the_folder_are_refused(self):
        os.mkdir("out")
        outside = os.path.abspath("outside")  # where os.path.join would put "/.../outside"
        for name in ["", ".", "..", "a/b", outside, "x\0y"]:
            with self.subTest(name=name):
                with self.assertRaisesRegex(ValueError, "plain name"):
                    patchclass.ResultSet("out", name)
        for file in ["../escaped.txt", outside, "", ".."]:
            with self.subTest(file=file):
                with patchclass.ResultSet("out", "scene") as rs:
                    with self.assertRaisesRegex(ValueError, "plain name"):
                        rs.write_bytes(file, b"x")
                    with self.assertRaisesRegex(ValueError, "plain name"):
                        rs.path(file)
        with patchclass.ResultSet("out", "scene") as rs:
            rs.write_bytes("notes.txt", b"kept")
            rs.commit()
        self.assertEqual(sorted(os.listdir(".")), ["out"])
        self.assertEqual(os.listdir("out"), ["scene"])
        self.assertEqual(pathlib.Path("out/scene/notes.txt").read_bytes(), b"kept")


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
