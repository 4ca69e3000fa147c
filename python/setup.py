"""Build step of the patchclass package: bundles classify.so inside it.

The library is taken from $PATCHCLASS_LIBRARY when that is set, else from
the repository's build folder (../build/classify.so, made by `make build`),
found the way the package itself finds it at run time.
When neither exists the package is built without it and finds the library
at run time through $PATCHCLASS_LIBRARY.
"""
import importlib.util
import os
import pathlib
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = pathlib.Path(__file__).resolve().parent


def bundled_library():
    """The classify.so the package would load from the source tree: the
    lookup of patchclass/_capi.py itself, loaded on its own (without the
    package, whose import needs numpy)."""
    loader_info = importlib.util.spec_from_file_location("_patchclass_capi",
                                                         HERE / "patchclass" / "_capi.py")
    capi = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(capi)
    try:
        return pathlib.Path(capi.library_path())
    except OSError as e:
        if os.environ.get("PATCHCLASS_LIBRARY"):
            raise SystemExit(f"patchclass: {e}")  # a named library that is not there
        return None


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        lib = bundled_library()
        if lib is None:
            print("patchclass: no classify.so found (set PATCHCLASS_LIBRARY or run make build); "
                  "the package will need PATCHCLASS_LIBRARY at run time")
            return
        target = pathlib.Path(self.build_lib) / "patchclass" / "classify.so"
        if lib.resolve() != target.resolve():
            shutil.copyfile(lib, target)
        print(f"patchclass: bundled {lib}")


class BinaryDistribution(Distribution):
    """A package with a native library inside: wheels are platform-specific."""

    def has_ext_modules(self):
        return bundled_library() is not None


setup(cmdclass={"build_py": BuildWithLibrary}, distclass=BinaryDistribution)
