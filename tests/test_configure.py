"""Configuring the project with its optional parts left out: without Google
Benchmark and with tests, CLI, tools and benchmarks switched off, the
configuration succeeds and offers the library but none of the left-out
programs."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["PATCHCLASS_SOURCE_DIR"]
# The programs of bench/CMakeLists.txt.
BENCH_TARGETS = {"patchclass_bench", "bench_image", "progress_probe"}


def targets(build):
    out = subprocess.run(["cmake", "--build", build, "--target", "help"], check=True,
                         capture_output=True, text=True, timeout=120).stdout
    return {line.split()[-1] for line in out.splitlines() if line.startswith("...")}


class Configure(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="patchclass-configure-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def configure(self, *options):
        build = os.path.join(self.tmp, "build")
        r = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Unix Makefiles",
                            *options], capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return build, r.stdout

    def test_without_google_benchmark(self):
        build, log = self.configure("-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                                    "-DPATCHCLASS_BUILD_TESTS=OFF")
        found = targets(build)
        self.assertIn("Google Benchmark not found", log)
        self.assertIn("classify", found)
        self.assertIn("patchclass", found)
        self.assertEqual(found & BENCH_TARGETS, set())

    def test_everything_optional_left_out(self):
        build, _ = self.configure(*[f"-DPATCHCLASS_BUILD_{part}=OFF"
                                    for part in ("TESTS", "CLI", "TOOLS", "BENCH")])
        found = targets(build)
        self.assertIn("classify", found)
        left_out = found & ({"patchclass", "train_tables", "test_classify", "fuzz_png_read",
                             "memcheck_driver"} | BENCH_TARGETS)
        self.assertEqual(left_out, set())

    def test_unknown_sanitizer_is_refused(self):
        build = os.path.join(self.tmp, "bad")
        r = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DPATCHCLASS_SANITIZE=memory",
                            "-DPATCHCLASS_BUILD_TESTS=OFF"],
                           capture_output=True, text=True, timeout=300)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("PATCHCLASS_SANITIZE must be address, thread or empty", r.stderr)


if __name__ == "__main__":
    unittest.main()
