"""The installed package as a user meets it: `cmake --install` into a
temporary prefix, then a small C program built with the pkg-config lines and
a small CMake project built with find_package(patchclass) (from that prefix
and from a copy of it moved elsewhere), all run without LD_LIBRARY_PATH, the
CMake project's program also once installed itself; the installed
command-line program runs too; the exported CMake target asks nothing of its
users but the installed headers."""
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

BUILD = os.environ["PATCHCLASS_BUILD_DIR"]

# Classifies a 12 x 10 ramp with a step through both entry points and prints
# "labels=<count> max=<largest label> same=<1 if both agree> version=<v>
# refusal=<patchclass_last_error() after a call with 0 iterations>".
C_PROGRAM = textwrap.dedent("""\
    #include <stdio.h>
    #include <classify.h>
    #include <patchclass.h>

    int main(void) {
      double image[12 * 10];
      for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 10; ++c) image[r * 10 + c] = c < 5 ? 40.0 + r : 200.0 - r;
      int *labels = classify(image, 12, 10, 7, 2, 10.0);
      if (labels == NULL) return 2;
      patchclass_options opt;
      patchclass_options_init(&opt);
      opt.iterations = 2;
      opt.sigma = 10.0;
      patchclass_result *res = patchclass_fit(image, 12, 10, &opt);
      if (res == NULL) return 3;
      int count = res->rows * res->cols, largest = -1, same = 1;
      for (int i = 0; i < count; ++i) {
        largest = res->labels[i] > largest ? res->labels[i] : largest;
        same = same && res->labels[i] == labels[i];
      }
      patchclass_result_free(res);
      classify_free(labels);
      opt.iterations = 0;
      if (patchclass_fit(image, 12, 10, &opt) != NULL) return 4;
      printf("labels=%d max=%d same=%d version=%s refusal=%s\\n", count, largest, same,
             patchclass_version(), patchclass_last_error());
      return 0;
    }
    """)

CMAKE_PROJECT = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.18)
    project(consumer LANGUAGES C)
    find_package(patchclass 2.0 REQUIRED)
    add_executable(app app.c)
    target_link_libraries(app PRIVATE patchclass::classify)
    install(TARGETS app)
    """)


def run(args, **kwargs):
    """Runs a command without LD_LIBRARY_PATH; fails the test with its output."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env.update(kwargs.pop("env", {}))
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=600, **kwargs)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} exited {r.returncode}\n"
                             f"stdout:\n{r.stdout}\nstderr:\n{r.stderr}")
    return r


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="patchclass-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        cls.libdir = next(os.path.join(cls.prefix, d) for d in ("lib", "lib64")
                          if os.path.isdir(os.path.join(cls.prefix, d)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_program(self, exe, libdir=None):
        """Runs exe and checks its line; classify.so must resolve into libdir
        (default: the installed package's)."""
        r = run([exe], cwd=self.tmp)
        print(f"{os.path.basename(exe)}: {r.stdout.splitlines()[-1]}")
        # classify() prints its INFO lines first; the program's own line is last.
        fields = dict(f.split("=", 1) for f in r.stdout.splitlines()[-1].split(maxsplit=4))
        self.assertEqual(fields["labels"], "24")
        self.assertTrue(0 <= int(fields["max"]) < 20, fields)
        self.assertEqual(fields["same"], "1", "classify() and patchclass_fit() disagree")
        self.assertEqual(fields["version"], "2.0.0")
        self.assertIn("iterations", fields["refusal"])
        # The dynamic loader resolves classify.so to the installed copy.
        deps = run(["ldd", exe]).stdout
        found = [line.split("=>")[1].split("(")[0].strip() for line in deps.splitlines()
                 if line.strip().startswith("classify.so =>")]
        self.assertEqual([os.path.realpath(p) for p in found],
                         [os.path.realpath(os.path.join(libdir or self.libdir, "classify.so"))],
                         deps)

    def test_layout(self):
        for rel in ["include/patchclass/classify.h", "include/patchclass/io_png.h",
                    "include/patchclass/patchclass.h", "classify.so",
                    "pkgconfig/patchclass.pc", "cmake/patchclass/patchclassConfig.cmake",
                    "cmake/patchclass/patchclassConfigVersion.cmake"]:
            base = self.prefix if rel.startswith("include") else self.libdir
            self.assertTrue(os.path.isfile(os.path.join(base, rel)), rel)

    def test_exported_target_needs_only_the_headers(self):
        cmake_dir = os.path.join(self.libdir, "cmake", "patchclass")
        text = ""
        for name in os.listdir(cmake_dir):
            if name.startswith("patchclassTargets"):
                with open(os.path.join(cmake_dir, name)) as f:
                    text += f.read()
        for leak in ["Eigen", "OpenMP", "EIGEN_DONT_PARALLELIZE", "/src", "PNG::", "gomp"]:
            self.assertNotIn(leak, text, f"the exported target passes on {leak}")

    def test_pkg_config_program(self):
        env = {"PKG_CONFIG_PATH": os.path.join(self.libdir, "pkgconfig")}
        flags = run(["pkg-config", "--cflags", "--libs", "patchclass"], env=env).stdout.split()
        version = run(["pkg-config", "--modversion", "patchclass"], env=env).stdout.strip()
        self.assertEqual(version, "2.0.0")
        src = os.path.join(self.tmp, "pc_app.c")
        with open(src, "w") as f:
            f.write(C_PROGRAM)
        exe = os.path.join(self.tmp, "pc_app")
        run(["cc", "-std=c99", "-Wall", "-Werror", src, "-o", exe] + flags)
        self.check_program(exe)

    def test_cmake_project(self):
        # CMake drops the build tree's run path when it installs a program: the
        # installed one finds classify.so through the package's own run path.
        moved = os.path.join(self.tmp, "moved", "prefix")
        shutil.copytree(self.prefix, moved, symlinks=True)
        for name, prefix in (("installed", self.prefix), ("moved", moved)):
            with self.subTest(name):
                libdir = os.path.join(prefix, os.path.relpath(self.libdir, self.prefix))
                proj = os.path.join(self.tmp, f"consumer-{name}")
                os.makedirs(proj)
                with open(os.path.join(proj, "CMakeLists.txt"), "w") as f:
                    f.write(CMAKE_PROJECT)
                with open(os.path.join(proj, "app.c"), "w") as f:
                    f.write(C_PROGRAM)
                build = os.path.join(proj, "build")
                run(["cmake", "-S", proj, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}"])
                run(["cmake", "--build", build])
                self.check_program(os.path.join(build, "app"), libdir)
                app_prefix = os.path.join(proj, "app-prefix")
                run(["cmake", "--install", build, "--prefix", app_prefix])
                self.check_program(os.path.join(app_prefix, "bin", "app"), libdir)

    def test_cmake_refuses_a_newer_major_version(self):
        proj = os.path.join(self.tmp, "too_new")
        os.makedirs(proj)
        with open(os.path.join(proj, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE_PROJECT.replace("patchclass 2.0", "patchclass 3.0"))
        r = subprocess.run(["cmake", "-S", proj, "-B", os.path.join(proj, "build"),
                            f"-DCMAKE_PREFIX_PATH={self.prefix}"],
                           capture_output=True, text=True, timeout=300)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("2.0.0", r.stdout + r.stderr)

    def test_installed_command_line_program_runs(self):
        exe = os.path.join(self.prefix, "bin", "patchclass")
        if not os.path.exists(os.path.join(BUILD, "cli", "patchclass")):
            self.skipTest("the build has no command-line program (PATCHCLASS_BUILD_CLI=OFF)")
        r = run([exe, "--help"])
        self.assertIn("sigma", r.stdout)


if __name__ == "__main__":
    unittest.main()
