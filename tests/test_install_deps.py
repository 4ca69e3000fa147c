"""scripts/install-deps.sh, the first step of every make target: it runs apt-get
only for packages that are missing, and then only for those. dpkg-query,
apt-get and sudo are replaced by recording stand-ins on PATH."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.environ["PATCHCLASS_SOURCE_DIR"], "scripts", "install-deps.sh")

# dpkg-query: a package is installed unless it is named in $MISSING.
FAKE_DPKG_QUERY = """#!/bin/sh
pkg="$(eval echo \\${$#})"
case " $MISSING " in *" $pkg "*) exit 1 ;; esac
printf 'install ok installed'
"""
FAKE_APT_GET = """#!/bin/sh
echo "apt-get $*" >> "$CALLS"
"""


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="patchclass-deps-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        for name, text in [("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET),
                           ("sudo", '#!/bin/sh\n"$@"\n')]:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
        self.calls = os.path.join(self.tmp, "calls")

    def run_script(self, missing, *extra):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                   MISSING=" ".join(missing), CALLS=self.calls)
        r = subprocess.run(["bash", SCRIPT, *extra], env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_nothing_missing_runs_no_apt(self):
        self.assertEqual(self.run_script([]), [])
        self.assertEqual(self.run_script([], "valgrind"), [])

    def test_only_the_missing_packages_are_installed(self):
        calls = self.run_script(["libcli11-dev", "valgrind"], "valgrind")
        print("apt calls:", calls)
        self.assertEqual(len(calls), 2)
        self.assertTrue(calls[0].startswith("apt-get update"), calls)
        install = calls[1].split()
        self.assertIn("install", install)
        self.assertEqual([p for p in install if not p.startswith("-")][-2:],
                         ["libcli11-dev", "valgrind"])
        self.assertNotIn("cmake", install)


if __name__ == "__main__":
    unittest.main()
