"""The README's quick starts as a user copies them: the Python blocks of
"Classify your own photo" and "Denoising" run in one namespace, in order, and
the C function of the C quick start is compiled against include/ and
classify.so and run. A renamed function, a changed argument or a stale shape
in the README fails here.

scikit-image, which the Python quick start imports for its camera picture,
is not among the packages the tests install: where it is missing, a stand-in
module gives the bundled scene in its place."""

import os
import re
import subprocess
import sys
import tempfile
import types
import unittest

import numpy as np

import patchclass

SOURCE = os.environ["PATCHCLASS_SOURCE_DIR"]
BUILD = os.environ["PATCHCLASS_BUILD_DIR"]


def readme_blocks():
    """{section heading: [(language, code), ...]} of README.md's fenced blocks."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    blocks, section = {}, ""
    for part in re.split(r"^(## .*)$", text, flags=re.M):
        if part.startswith("## "):
            section = part[3:].strip()
            continue
        for lang, code in re.findall(r"^```(\w*)\n(.*?)^```", part, flags=re.M | re.S):
            blocks.setdefault(section, []).append((lang, code))
    return blocks


def code_of(blocks, section, lang):
    found = [code for l, code in blocks.get(section, []) if l == lang]
    if not found:
        raise AssertionError(f"README: no {lang} block under '## {section}'")
    return found


def skimage_stand_in():
    """A module named skimage with data.camera() (the bundled scene, uint8)
    and img_as_float (uint8 / 255), for machines without scikit-image."""
    scene = patchclass.read_image(os.path.join(SOURCE, "data", "scene.png"))
    module = types.ModuleType("skimage")
    module.data = types.SimpleNamespace(camera=lambda: scene.astype(np.uint8))
    module.img_as_float = lambda a: np.asarray(a, dtype=np.float64) / 255.0
    return module


class ReadmeQuickStarts(unittest.TestCase):
    def test_python_blocks_run_and_give_what_they_say(self):
        blocks = readme_blocks()
        try:
            import skimage  # noqa: F401
        except ImportError:
            sys.modules["skimage"] = skimage_stand_in()
        # The denoising block also names a colour picture `rgb`, uint8.
        rng = np.random.default_rng(3)
        y, x = np.mgrid[0:64, 0:72]
        rgb = np.clip(np.stack([2 * x + 40, 3 * y + 20, x + y + 60], axis=-1)
                      + rng.normal(0, 20, (64, 72, 3)), 0, 255).astype(np.uint8)
        ns = {"rgb": rgb}
        for section in ("Classify your own photo", "Denoising"):
            for code in code_of(blocks, section, "python"):
                exec(compile(code, f"README.md ({section})", "exec"), ns)
        h, w = ns["image"].shape
        print(f"README Python blocks ran on a {h} x {w} picture")
        self.assertEqual(ns["labels"].shape, (h - 6, w - 6))
        self.assertEqual(ns["labels"].dtype, np.int32)
        self.assertEqual(ns["result"].responsibilities.shape, (h - 6, w - 6, 20))
        clean = ns["clean"]  # the last assignment: the colour call
        self.assertEqual(clean.shape, rgb.shape)
        self.assertLess(float(np.abs(clean - rgb).mean()), 20.0)

    def test_c_block_compiles_and_runs(self):
        (code,) = code_of(readme_blocks(), "Classify your own photo", "c")
        name = re.search(r"^int (\w+)\(const double \*image, int height, int width\)", code,
                         flags=re.M).group(1)
        main = (code + "\nint main(void) {\n  static double image[40 * 40];\n"
                "  for (int i = 0; i < 40 * 40; ++i) image[i] = (i % 40) < 20 ? 60.0 : 190.0;\n"
                f"  return {name}(image, 40, 40) == 0 ? 0 : 1;\n}}\n")
        with tempfile.TemporaryDirectory() as tmp:
            src, exe = os.path.join(tmp, "readme.c"), os.path.join(tmp, "readme")
            with open(src, "w") as f:
                f.write(main)
            lib = os.path.join(BUILD, "classify.so")
            subprocess.run(["cc", "-std=c99", "-Wall", "-Werror", "-I",
                            os.path.join(SOURCE, "include"), src, lib,
                            f"-Wl,-rpath,{os.path.dirname(os.path.abspath(lib))}", "-o", exe],
                           check=True)
            run = subprocess.run([exe], capture_output=True, text=True, timeout=120)
        print(run.stdout.strip())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"^label of the patch at \(0, 0\): \d+$")


if __name__ == "__main__":
    unittest.main()
