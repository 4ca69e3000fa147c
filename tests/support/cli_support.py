"""cli_support.py: what the tests of the command-line program share: where the
binary is and how it is run, a scratch folder per test, the refusal check,
listings and byte snapshots of folders, the leftovers of result sets, small
file systems (a tmpfs, full or read-only), and a small PNG writer with the
gray test picture.

The binary is $PATCHCLASS_BUILD_DIR/cli/patchclass (ctest sets the variable;
by hand it defaults to ./build). Import this module with tests/support on
sys.path.
"""

import contextlib
import os
import subprocess
import tempfile
import unittest

import numpy as np

from png_fixtures import encode_png

CLI = os.path.join(os.environ.get("PATCHCLASS_BUILD_DIR", "build"), "cli", "patchclass")


def run_cli(args, cwd, stdin=None, env=None, text=True, timeout=600):
    """Runs the program with args in cwd and captures both streams (as text,
    or as bytes with text=False). env holds variables added to this process's
    environment; stdin is what the program reads on standard input."""
    return subprocess.run([CLI, *args], cwd=cwd, capture_output=True, text=text, input=stdin,
                          timeout=timeout, env=dict(os.environ, **env) if env else None)


def package_env():
    """This process's environment for a Python child started in another
    folder: PYTHONPATH begins with the folder of the patchclass package
    under test, as an absolute path."""
    import patchclass
    root = os.path.dirname(os.path.dirname(os.path.abspath(patchclass.__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [root] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))


class ScratchFolder(unittest.TestCase):
    """Every test gets a fresh empty folder, self.dir, removed afterwards."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


class CliTestCase(ScratchFolder):
    def assert_one_error_line(self, result, status, fragment):
        """The run exited with status and wrote exactly one line on standard
        error: "patchclass: error: ..." containing fragment."""
        stderr = result.stderr if isinstance(result.stderr, str) else result.stderr.decode()
        lines = stderr.splitlines()
        self.assertEqual(result.returncode, status, stderr)
        self.assertEqual(len(lines), 1, stderr)
        self.assertTrue(lines[0].startswith("patchclass: error: "), lines[0])
        self.assertIn(fragment, lines[0])


def all_files(root):
    """Relative paths of every file under root."""
    found = set()
    for d, _, files in os.walk(root):
        for f in files:
            found.add(os.path.relpath(os.path.join(d, f), root))
    return found


def snapshot(root):
    """Every file and link under root: relative path -> bytes or ('link', target)."""
    found = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                found[rel] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    found[rel] = f.read()
    return found


def try_mount_tmpfs(path, size="200k", read_only=False):
    """Mounts a tmpfs of `size` (read-only when asked) on the folder path;
    False where the machine does not allow it (not root). Unmount with
    subprocess.run(["umount", path])."""
    options = ("ro," if read_only else "") + "size=" + size
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                       capture_output=True)
    return r.returncode == 0


@contextlib.contextmanager
def mounted_tmpfs(path, size, read_only=False):
    """try_mount_tmpfs on the folder path (made if missing) for the block,
    unmounted after it; yields whether it is mounted."""
    os.makedirs(path, exist_ok=True)
    mounted = try_mount_tmpfs(path, size, read_only)
    try:
        yield mounted
    finally:
        if mounted:
            subprocess.run(["umount", path], check=True)


def fill_up(folder, keep):
    """Fills the file system of folder with a file "filler" until only `keep`
    bytes (a multiple of its block size) are free; returns what was free."""
    st = os.statvfs(folder)
    free = st.f_bavail * st.f_frsize
    with open(os.path.join(folder, "filler"), "wb") as f:
        f.write(b"\0" * max(free - keep, 0))
    return free


def staging_folders(root):
    """Names of the result-set staging folders directly in root."""
    return sorted(n for n in os.listdir(root) if ".staging-" in n)


def leftovers(root):
    """Everything under root that an unfinished run leaves: staging folders,
    temporary files and locks."""
    return sorted(p for p in all_files(root) | set(os.listdir(root))
                  if ".staging-" in p or ".tmp-" in p or ".lock" in p)


def write_png(path, samples, depth=8, colour_type=0, palette=None):
    """samples: (H, W) or (H, W, channels) integers; written non-interlaced."""
    arr = np.asarray(samples)
    if arr.ndim == 2:
        arr = arr[:, :, np.newaxis]
    h, w, _ = arr.shape
    extra = [] if palette is None else [(b"PLTE", bytes(v for rgb in palette for v in rgb))]
    with open(path, "wb") as f:
        f.write(encode_png(arr.tolist(), w, h, colour_type, depth, False, extra))


def scene(h=30, w=36, noise=10.0, seed=1):
    """A small gray picture with flat areas, a vertical and a diagonal edge."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.where(x < w // 3, 60.0, 190.0)
    img = np.where((x >= w // 3) & (y > x - w // 3), 120.0, img)
    if noise:
        img = img + np.random.default_rng(seed).normal(0.0, noise, img.shape)
    return np.clip(np.floor(img + 0.5), 0, 255).astype(np.uint8)
