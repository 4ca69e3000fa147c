"""The Python package as a user installs it: `pip install --no-build-isolation`
of a copy of python/ into a fresh virtual environment (system site packages
for numpy), then a classification from that environment in an empty folder,
with neither PYTHONPATH nor PATCHCLASS_LIBRARY set: the package must use the
classify.so bundled inside it, write nothing and print nothing."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["PATCHCLASS_SOURCE_DIR"]
LIBRARY = os.environ["PATCHCLASS_LIBRARY"]

# Run inside the environment: labels of a small step image, compared with the
# C entry point classify() called directly on the same pixels (which writes
# its files into a subfolder and its INFO lines to /dev/null, after the
# folder listing and standard output have been taken).
CHECK = r"""
import ctypes, os, sys
import numpy as np
import patchclass
from patchclass import _capi
print(patchclass.library_path(), file=sys.stderr)
img = np.full((16, 18), 60.0)
img[:, 9:] = 190.0
img += np.random.default_rng(2).normal(0.0, 8.0, img.shape)
labels = patchclass.classify(img, sigma=8.0, iterations=2)
listing = sorted(os.listdir("."))
os.mkdir("direct")
os.chdir("direct")
sys.stdout.flush()
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # classify()'s INFO lines
buf = np.ascontiguousarray(img)
lib = _capi.library()
ptr = lib.classify(buf.ctypes.data_as(_capi.c_double_p), 16, 18, 7, 2, 8.0)
direct = np.ctypeslib.as_array(ptr, shape=(10 * 12,)).reshape(10, 12).copy()
lib.classify_free(ptr)
sys.stderr.write(f"labels {labels.shape}, mismatches {int((labels != direct).sum())}, "
                 f"files {listing}\n")
sys.exit(0 if labels.shape == (10, 12) and (labels == direct).all() and listing == [] else 1)
"""


class VirtualEnvironment(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="patchclass-venv-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_install_and_classify(self):
        venv = os.path.join(self.tmp, "venv")
        subprocess.run(["/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable,
                        "-m", "venv", "--system-site-packages", venv], check=True, timeout=300)
        python = os.path.join(venv, "bin", "python")
        # A copy, so the build leaves nothing in the source tree.
        package = os.path.join(self.tmp, "python")
        shutil.copytree(os.path.join(SOURCE, "python"), package,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__",
                                                      "classify.so"))
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_USER")}
        env["PATCHCLASS_LIBRARY"] = LIBRARY  # the library the build step bundles
        pip = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation",
                              "--no-index", "--no-deps", "--disable-pip-version-check",
                              package], env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)

        env.pop("PATCHCLASS_LIBRARY")
        work = os.path.join(self.tmp, "work")
        os.makedirs(work)
        r = subprocess.run([python, "-c", CHECK], cwd=work, env=env, capture_output=True,
                           text=True, timeout=600)
        print(r.stderr)
        used = r.stderr.splitlines()[0] if r.stderr else ""
        self.assertTrue(used.startswith(os.path.realpath(venv)) or used.startswith(venv),
                        f"library used: {used!r}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "", "classify() printed on standard output")
        self.assertEqual(len(r.stderr.splitlines()), 2, "unexpected output on standard error")


if __name__ == "__main__":
    unittest.main()
