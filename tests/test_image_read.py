"""Tests of the picture readers (PNG of every colour type, JPEG, TIFF) through
patchclass.read_image / read_png and through the command-line program: the
gray levels equal an independent decoding (PIL, tifffile) with the library's
luminance weights, 16-bit samples keep their precision, the CLI's labels are
those of classify() on the same gray levels, bad files are refused with one
line saying what they are, and pictures beyond the size limits (the longest
side, the pixel cap of every format) are refused before any work.
"""

import io
import os
import pathlib
import struct
import subprocess
import sys
import unittest
import zlib

# One thread for the library and the program runs: the machine's cores are
# shared with the other tests ctest runs at the same time.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
import tifffile  # noqa: E402
from PIL import Image  # noqa: E402

import patchclass  # noqa: E402
from patchclass import _capi, _io  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from cli_support import CLI, CliTestCase, all_files, run_cli  # noqa: E402
from png_fixtures import SIGNATURE, chunk  # noqa: E402

W_R, W_G, W_B = 6969 / 32768, 23434 / 32768, 2365 / 32768


def luminance(rgb):
    rgb = np.asarray(rgb, dtype=np.float64)
    return (rgb[..., 0] * W_R + rgb[..., 1] * W_G) + rgb[..., 2] * W_B


def scene(h=24, w=28, seed=4):
    """Smooth structure plus noise, as RGB bytes."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = np.where(x + 0.5 * y < 16, 70.0, 180.0)
    rgb = np.stack([base, base * 0.8 + 20, 255 - base], axis=-1)
    return np.clip(rgb + rng.normal(0, 8, rgb.shape), 0, 255).astype(np.uint8)


def wide_scene(h=24, w=28, seed=5):
    """16-bit gray values 1000 ... 2020 (the top byte alone is nearly constant)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    v = np.where(x > y, 1900.0, 1100.0) + rng.normal(0, 30, (h, w))
    return np.clip(v, 1000, 2020).astype(np.uint16)


# (file name, writer(path), reference gray levels as an independent decoder sees them)
def fixtures():
    rgb = scene()
    gray = luminance(rgb).round().astype(np.uint8)
    wide = wide_scene()
    wide_ref = wide.astype(np.float64) * 255.0 / 65535.0
    rgb16 = (rgb.astype(np.uint16) * 257 + np.uint16(3))
    rng = np.random.default_rng(8)
    alpha = rng.integers(0, 256, gray.shape, dtype=np.uint8)

    def pil(img_fn, **kw):
        return lambda p: img_fn().save(p, **kw)

    def pil_rgb(p):
        return luminance(np.asarray(Image.open(p).convert("RGB")))

    def pil_gray(p):
        return np.asarray(Image.open(p), dtype=np.float64)

    return [
        ("gray.png", pil(lambda: Image.fromarray(gray)), pil_gray),
        ("rgb.png", pil(lambda: Image.fromarray(rgb)), pil_rgb),
        ("rgba.png", pil(lambda: Image.fromarray(np.dstack([rgb, alpha]))), pil_rgb),
        ("gray_alpha.png", pil(lambda: Image.fromarray(np.dstack([gray, alpha]), "LA")),
         lambda p: np.asarray(Image.open(p))[..., 0].astype(np.float64)),
        ("palette.png", pil(lambda: Image.fromarray(rgb).quantize(32)), pil_rgb),
        ("bilevel.png", pil(lambda: Image.fromarray(gray > 128)),
         lambda p: np.asarray(Image.open(p), dtype=np.float64) * 255.0),
        ("gray16.png", pil(lambda: Image.fromarray(wide)), lambda p: wide_ref),
        ("gray.jpg", pil(lambda: Image.fromarray(gray), quality=90), pil_gray),
        ("rgb.jpg", pil(lambda: Image.fromarray(rgb), quality=90), pil_rgb),
        ("gray8_strips.tif", lambda p: tifffile.imwrite(p, gray, rowsperstrip=5),
         lambda p: gray.astype(np.float64)),
        ("gray16_tiles.tif", lambda p: tifffile.imwrite(p, wide, tile=(16, 16),
                                                        compression="zlib"),
         lambda p: wide_ref),
        ("rgb8_tiles.tif", lambda p: tifffile.imwrite(p, rgb, photometric="rgb", tile=(16, 16)),
         lambda p: luminance(rgb)),
        ("rgb16_strips.tif", lambda p: tifffile.imwrite(p, rgb16, photometric="rgb",
                                                        byteorder=">"),
         lambda p: luminance(rgb16.astype(np.float64) * 255.0 / 65535.0)),
        ("miniswhite.tif", lambda p: tifffile.imwrite(p, 255 - gray, photometric="miniswhite"),
         lambda p: gray.astype(np.float64)),
    ]


def long_gray_png(path, width, height):
    """A gray PNG of any size, made from zero rows (deflate packs them ~1000:1)."""
    raw = zlib.compress((b"\0" * (width + 1)) * height, 9)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


class Formats(CliTestCase):
    def test_each_format_gives_the_reference_gray_levels_and_the_same_labels(self):
        for name, write, reference in fixtures():
            with self.subTest(name):
                p = self.path(name)
                write(p)
                expected = reference(p)
                got, info = patchclass.read_image(p, return_info=True)
                err = np.abs(got - expected).max()
                print(f"{name}: {info['format']} {info['bit_depth']}-bit {info['colour']}, "
                      f"max |gray - reference| = {err:.3g}")
                self.assertEqual(got.shape, expected.shape)
                self.assertEqual(got.dtype, np.float64)
                self.assertLessEqual(err, 1e-12)

                out = "out_" + name.replace(".", "_")
                r = run_cli([name, "--sigma", "8", "--iterations", "2", "--threads", "1",
                             "--output-dir", out, "--labels", out + ".npy", "--quiet"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                cli = np.load(self.path(out + ".npy"))
                ref = patchclass.classify(expected, 8.0, 2)
                mismatches = int((cli != ref).sum())
                print(f"{name}: label mismatches CLI vs classify on the reference: "
                      f"{mismatches} of {ref.size}")
                self.assertEqual(mismatches, 0)

    def test_16_bit_samples_keep_their_precision(self):
        wide = wide_scene()
        Image.fromarray(wide).save(self.path("w.png"))
        got = patchclass.read_image(self.path("w.png"))
        np.testing.assert_array_equal(got, wide.astype(np.float64) * 255.0 / 65535.0)
        # Distinct 16-bit values stay distinct: nothing was cut to 8 bits.
        self.assertEqual(len(np.unique(got)), len(np.unique(wide)))
        self.assertGreater(len(np.unique(wide)), 100)
        as_float = patchclass.read_png(self.path("w.png"), dtype=np.float32)
        np.testing.assert_allclose(as_float, got, rtol=1e-6)

    def test_read_png_expands_palettes_and_keeps_channels(self):
        rgb = scene()
        Image.fromarray(rgb).quantize(16).save(self.path("p.png"))
        colours = np.asarray(Image.open(self.path("p.png")).convert("RGB"))
        np.testing.assert_array_equal(patchclass.read_png(self.path("p.png")), colours)
        tifffile.imwrite(self.path("t.tif"), rgb, photometric="rgb")
        with self.assertRaisesRegex(OSError, "TIFF file, not a PNG"):
            patchclass.read_png(self.path("t.tif"))

    def test_harmless_jpeg_warnings_do_not_refuse_the_file(self):
        # A sequential JPEG whose scan header says Se = 0 (libjpeg warns and
        # ignores it; some encoders write it) is read like the original.
        buf = io.BytesIO()
        Image.fromarray(scene()).save(buf, format="JPEG", quality=90)
        data = bytearray(buf.getvalue())
        sos = data.index(b"\xff\xda")
        components = data[sos + 4]
        se = sos + 5 + 2 * components + 1
        self.assertEqual(data[se], 63)
        data[se] = 0
        with open(self.path("plain.jpg"), "wb") as f:
            f.write(buf.getvalue())
        with open(self.path("se0.jpg"), "wb") as f:
            f.write(bytes(data))
        np.testing.assert_array_equal(patchclass.read_image(self.path("se0.jpg")),
                                      patchclass.read_image(self.path("plain.jpg")))

    def test_associated_alpha_is_divided_out_of_the_colour(self):
        # A TIFF alpha marked "associated" means the colour samples were
        # multiplied by it; the picture's own colour is stored / alpha (where
        # alpha is 0 the stored colour stays). Unassociated alpha leaves the
        # colour as stored.
        rng = np.random.default_rng(12)
        h, w = 20, 26
        alpha8 = rng.integers(0, 256, (h, w)).astype(np.uint8)
        alpha8[0, :4] = (0, 1, 128, 255)
        colour8 = rng.integers(0, 256, (h, w, 3)).astype(np.uint8)
        pre8 = (colour8.astype(np.int64) * alpha8[..., None] // 255).astype(np.uint8)
        alpha16 = rng.integers(0, 65536, (h, w)).astype(np.uint16)
        alpha16[0, 0] = 0
        gray16 = rng.integers(0, 65536, (h, w)).astype(np.uint16)
        pre16 = (gray16.astype(np.int64) * alpha16 // 65535).astype(np.uint16)

        def divided(stored, alpha, top):
            stored, alpha = stored.astype(np.float64), alpha.astype(np.float64)[..., None]
            straight = np.where(alpha > 0, np.minimum(stored * top / np.maximum(alpha, 1), top),
                                stored)
            return straight * 255.0 / top

        cases = [
            # (file, stored samples, photometric, extra sample, expected colour samples)
            ("rgba_assoc.tif", np.dstack([pre8, alpha8]), "rgb", "assocalpha",
             divided(pre8, alpha8, 255)),
            ("gray_alpha16_assoc.tif", np.dstack([pre16, alpha16]), "minisblack", "assocalpha",
             divided(pre16[..., None], alpha16, 65535)),
            ("rgba_unassoc.tif", np.dstack([pre8, alpha8]), "rgb", "unassalpha",
             pre8.astype(np.float64)),
        ]
        for name, stored, photometric, extra, colour in cases:
            with self.subTest(name):
                p = self.path(name)
                tifffile.imwrite(p, stored, photometric=photometric, extrasamples=[extra])
                values, info = _io._read("patchclass_read_samples", p)
                got = values.reshape(h, w, -1)
                top = 65535.0 if stored.dtype == np.uint16 else 255.0
                np.testing.assert_array_equal(got[..., :-1], colour)
                np.testing.assert_array_equal(got[..., -1], stored[..., -1] * 255.0 / top)
                gray = patchclass.read_image(p)
                np.testing.assert_array_equal(
                    gray, luminance(colour) if colour.shape[-1] == 3 else colour[..., 0])
                if name == "rgba_assoc.tif":
                    # Pillow divides the same way, in whole numbers.
                    pil = np.asarray(Image.open(p), dtype=np.float64)
                    self.assertLess(np.abs(got - pil).max(), 1.0)

    def test_standard_input(self):
        buf = io.BytesIO()
        Image.fromarray(scene()).save(buf, format="JPEG", quality=90)
        with open(self.path("s.jpg"), "wb") as f:
            f.write(buf.getvalue())
        r = run_cli(["-", "--sigma", "8", "--iterations", "1", "--labels", "-", "--quiet",
                     "--output-dir", "o"], self.dir, stdin=buf.getvalue(), text=False)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        labels = np.loadtxt(io.StringIO(r.stdout.decode()), delimiter=",", dtype=int, ndmin=2)
        self.assertEqual(labels.shape, (24 - 6, 28 - 6))
        gray = patchclass.read_image(self.path("s.jpg"))
        np.testing.assert_array_equal(labels, patchclass.classify(gray, 8.0, 1))


# What the refusal of some of the reader regressions must name.
NAMED_IN_THE_REFUSAL = {
    "refuse-tiff-jpeg-data-cut-by-a-marker.tif": "premature end of data segment",
    "refuse-tiff-jpeg-strip-cut-short.tif": "Premature end of JPEG file",
    "refuse-tiff-jpeg-tile-smaller-than-its-place.tif": "expected 16x16, got 16x8",
    "refuse-tiff-no-strip-offsets-after-skipped-tags.tif": "StripOffsets",
}


class Refusals(CliTestCase):
    def refusal(self, name, fragment):
        """The one-line message read_image refuses file `name` with, which
        must hold `fragment`, as must the command's one error line."""
        with self.assertRaises(OSError) as ctx:
            patchclass.read_image(self.path(name))
        message = str(ctx.exception)
        print(f"{name}: {message}")
        self.assertIn(fragment, message)
        self.assertNotIn("\n", message)
        r = run_cli([name, "--sigma", "5", "--output-dir", "o"], self.dir)
        self.assert_one_error_line(r, 1, fragment)
        return message

    def _truncated(self, name, save):
        buf = io.BytesIO()
        save(buf)
        with open(self.path(name), "wb") as f:
            f.write(buf.getvalue()[: len(buf.getvalue()) // 2])

    def _garbled(self, name, save):
        # 50 bytes in the middle of the coded data overwritten, the file whole
        buf = io.BytesIO()
        save(buf)
        data = bytearray(buf.getvalue())
        middle = len(data) // 2
        data[middle:middle + 50] = bytes((37 * k + 11) % 251 for k in range(50))
        with open(self.path(name), "wb") as f:
            f.write(bytes(data))

    def test_bad_files_are_named_with_what_is_supported(self):
        rgb = scene()
        cases = [
            # (file, set-up, fragment of the message)
            ("float.tif", lambda p: tifffile.imwrite(p, rgb[..., 0].astype(np.float32)),
             "32-bit floating-point"),
            ("palette.tif", lambda p: Image.fromarray(rgb).quantize(8).save(p), "palette"),
            ("planes.tif", lambda p: tifffile.imwrite(p, np.moveaxis(rgb, -1, 0),
                                                      photometric="rgb", planarconfig="separate"),
             "separate planes"),
            ("cmyk.jpg", lambda p: Image.fromarray(rgb).convert("CMYK").save(p), "CMYK"),
            ("cut.jpg", lambda p: self._truncated(
                "cut.jpg", lambda b: Image.fromarray(scene(96, 96)).save(b, format="JPEG")),
             "data ends early"),
            ("garbled.jpg", lambda p: self._garbled(
                "garbled.jpg", lambda b: Image.fromarray(scene(96, 96)).save(b, format="JPEG")),
             "Corrupt JPEG data"),
            ("cut.png", lambda p: self._truncated(
                "cut.png", lambda b: Image.fromarray(rgb).save(b, format="PNG")), "damaged PNG"),
            ("cut.tif", lambda p: self._truncated(
                "cut.tif", lambda b: tifffile.imwrite(b, rgb, photometric="rgb")), "TIFF"),
            ("pic.gif", lambda p: Image.fromarray(rgb).save(p, format="GIF"), "a GIF file"),
            ("text.png", lambda p: pathlib.Path(p).write_text("hello\n"), "unknown format"),
            ("empty.png", lambda p: open(p, "w").close(), "empty"),
        ]
        for name, setup, fragment in cases:
            with self.subTest(name):
                setup(self.path(name))
                message = self.refusal(name, fragment)
                self.assertNotIn("4294967295", message)  # libtiff's "no row" of a strip read
                self.assertFalse(os.path.exists(self.path("o")) and os.listdir(self.path("o")))

    def test_well_formed_files_of_kinds_not_read_are_not_called_damaged(self):
        buf = io.BytesIO()
        Image.fromarray(scene(16, 16)).save(buf, format="JPEG", subsampling=0)
        jpeg = bytes(buf.getvalue())
        sof = jpeg.index(b"\xff\xc0")

        def with_sof(marker, precision=8):
            data = bytearray(jpeg)
            data[sof + 1], data[sof + 4] = marker, precision
            return bytes(data)

        def shorten(data, marker, by):
            # the segment length after the marker, reduced by `by` bytes
            length = struct.unpack(">H", data[marker + 2:marker + 4])[0]
            data[marker + 2:marker + 4] = struct.pack(">H", length - by)

        def two_components():
            # SOF and SOS cut to the first two of the three components
            data = bytearray(jpeg)
            self.assertEqual(data[sof + 9], 3)
            data[sof + 9] = 2
            del data[sof + 16:sof + 19]
            shorten(data, sof, 3)
            sos = data.index(b"\xff\xda")
            data[sos + 4] = 2
            del data[sos + 9:sos + 11]
            shorten(data, sos, 2)
            return bytes(data)

        def progressive_with_extra_scans(extra):
            # A spectral-selection scan of a progressive file (AC, first
            # pass: it reads the same way wherever it comes), with the
            # Huffman table written just before it, repeated `extra` times
            # before the end of the file.
            out = io.BytesIO()
            Image.fromarray(scene(16, 16)).save(out, format="JPEG", progressive=True)
            data = out.getvalue()
            sos = -1
            while True:
                sos = data.index(b"\xff\xda", sos + 1)
                n = data[sos + 4]
                ss, ah = data[sos + 5 + 2 * n], data[sos + 7 + 2 * n] >> 4
                if ss > 0 and ah == 0 and data.rfind(b"\xff\xc4", 0, sos) >= 0:
                    break
            start = data.rfind(b"\xff\xc4", 0, sos)
            end = sos + 2 + struct.unpack(">H", data[sos + 2:sos + 4])[0]
            while not (data[end] == 0xFF and data[end + 1] not in (0, *range(0xD0, 0xD8))):
                end += 1
            return data[:-2] + data[start:end] * extra + data[-2:]

        # A progressive file of some 70 scans is read; many more are refused
        # by count (each scan passes over the whole picture, so a file of
        # thousands of tiny scans took minutes).
        pathlib.Path(self.path("scans.jpg")).write_bytes(progressive_with_extra_scans(60))
        self.assertEqual(patchclass.read_image(self.path("scans.jpg")).shape, (16, 16))

        def tiff_compressed_with(scheme):
            out = io.BytesIO()
            tifffile.imwrite(out, scene()[..., 0])
            with tifffile.TiffFile(io.BytesIO(out.getvalue())) as t:
                at = t.pages[0].tags["Compression"].valueoffset
            data = bytearray(out.getvalue())
            data[at:at + 2] = struct.pack("<H", scheme)
            return bytes(data)

        cases = [
            # (file, content, fragment of the message)
            ("12bit.jpg", with_sof(0xC1, 12), "is a 12-bit JPEG file"),
            ("lossless.jpg", with_sof(0xC3), "is a lossless JPEG file (SOF3)"),
            ("hierarchical.jpg", with_sof(0xC5), "is a hierarchical JPEG file (SOF5)"),
            ("two.jpg", two_components(), "2 colour components in an unknown colour space"),
            ("many-scans.jpg", progressive_with_extra_scans(120),
             "is a JPEG file of more than 100 scans"),
            ("jp2k.tif", tiff_compressed_with(34712),
             "compressed with scheme 34712, which this build of libtiff does not decode"),
        ]
        for name, content, fragment in cases:
            with self.subTest(name):
                pathlib.Path(self.path(name)).write_bytes(content)
                message = self.refusal(name, fragment)
                self.assertNotIn("damaged", message)
                self.assertIn("supported are", message)

    def test_a_null_or_empty_path_is_refused_by_name(self):
        lib = _capi.library()
        for entry in ("patchclass_read_gray", "patchclass_read_samples"):
            for path, what in ((None, "NULL"), (b"", "empty")):
                with self.subTest(entry=entry, path=path):
                    self.assertFalse(getattr(lib, entry)(path, None))
                    self.assertEqual(_capi.last_error(), f"{entry}: path is {what}")
        with self.assertRaises(OSError) as ctx:
            patchclass.read_image("")
        self.assertEqual(str(ctx.exception), "patchclass_read_gray: path is empty")

    def test_inputs_that_once_failed_are_refused_in_one_line(self):
        folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reader-regressions")
        names = sorted(n for n in os.listdir(folder) if n.startswith("refuse-"))
        self.assertTrue(names)
        for name in names:
            with self.subTest(name):
                # Under a 1 GiB address-space limit an 8 GB allocation fails.
                r = subprocess.run(["/bin/sh", "-c", 'ulimit -v 1048576; exec "$0" "$@"', CLI,
                                    os.path.join(folder, name), "--sigma", "5"],
                                   cwd=self.dir, capture_output=True, text=True, timeout=60)
                print(f"{name}: exit {r.returncode}, {r.stderr.strip()}")
                kind = "PNG" if name.endswith(".png") else "TIFF"
                self.assert_one_error_line(r, 1, f"damaged {kind}")
                self.assertIn(NAMED_IN_THE_REFUSAL.get(name, ""), r.stderr)

    def test_pictures_beyond_the_limits_are_refused_before_any_work(self):
        # The pixel cap against every format: scene() has 24 x 28 = 672
        # pixels, refused under a cap one below that and read at it.
        writers = [("png", lambda p: Image.fromarray(scene()).save(p)),
                   ("jpg", lambda p: Image.fromarray(scene()).save(p)),
                   ("tif", lambda p: tifffile.imwrite(p, scene(), photometric="rgb"))]
        cases = [
            # (name, file, writer, environment, status, fragment of the message)
            ("wider than a PNG side may be", "wide.png", lambda p: long_gray_png(p, 1000001, 7),
             {}, 1, "the largest side that can be read is 1000000 pixels"),
            ("cap not a number", "in.png", lambda p: long_gray_png(p, 40, 30),
             {"PATCHCLASS_MAX_PIXELS": "lots"}, 2,
             "PATCHCLASS_MAX_PIXELS must be a positive whole number"),
        ] + [(f"{kind} above the cap", "big." + kind, write, {"PATCHCLASS_MAX_PIXELS": "671"}, 1,
              "above the reading limit of 671 pixels; set PATCHCLASS_MAX_PIXELS")
             for kind, write in writers]
        for name, file, write, env, status, fragment in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                write(self.path(file))
                r = run_cli([file, "--sigma", "10", "--iterations", "1", "--output-dir", "out"],
                            self.dir, env=env)
                print(f"{name}: {r.stderr.strip()}")
                self.assert_one_error_line(r, status, fragment)
                self.assertEqual(all_files(self.dir), {file})
                self.assertEqual(r.stdout, "")
        for kind, write in writers:
            with self.subTest(f"{kind} at the cap"):
                write(self.path("at." + kind))
                r = run_cli(["at." + kind, "--sigma", "10", "--iterations", "1", "--quiet",
                             "--output-dir", "out_" + kind], self.dir,
                            env={"PATCHCLASS_MAX_PIXELS": "672"})
                self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
