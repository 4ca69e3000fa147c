"""The dynamic symbols of classify.so, checked against the list of what it
may export: the C entry points and the codec unmangled, the pipeline
functions with C++ linkage once each, the built-in tables as data, the
patchclass_* functions that include/patchclass.h declares (the core ones
always), and nothing else: no internal helper, no template instance."""
import os
import re
import subprocess
import unittest

LIBRARY = os.environ["PATCHCLASS_LIBRARY"]
SOURCE = os.environ.get("PATCHCLASS_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# The patchclass_* functions every build has: the side-effect-free entry point
# and its helpers. Other functions of patchclass.h come with their features.
CORE_ENTRY_POINTS = {"patchclass_version", "patchclass_last_error", "patchclass_fit",
                     "patchclass_result_free", "patchclass_options_init",
                     "patchclass_factor_count", "patchclass_factor_offset",
                     "patchclass_mixture_builtin"}
C_FUNCTIONS = {"classify", "classify_free", "classify_last_error",
               "read_png_u8", "read_png_u8_rgb", "read_png_u8_gray",
               "read_png_f32", "read_png_f32_rgb", "read_png_f32_gray",
               "write_png_u8", "write_png_f32"}
CXX_FUNCTIONS = {"num_patches", "image2patches", "vectorArray2Matrix", "free_grid",
                 "ret_num_factors", "read_config", "deduce_eigens", "gaussian_density_EM",
                 "calc_responsibilities", "update_PPCA", "imwrite", "print_patch_map"}
TABLES = {"DataProvider::prior_07", "DataProvider::mu_07", "DataProvider::cov_07",
          "DataProvider::colormap"}


def defined_dynamic_symbols(demangle):
    """{name: nm type letter} of the defined dynamic symbols."""
    args = ["nm", "-D", "--defined-only"] + (["-C"] if demangle else []) + [LIBRARY]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3:
            symbols[parts[2]] = parts[1]
    return symbols


def declared_patchclass_functions():
    """The patchclass_* functions that include/patchclass.h declares."""
    with open(os.path.join(SOURCE, "include", "patchclass.h")) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    # A declaration: the name directly followed by its parameter list; a
    # typedef of a function pointer writes "(*patchclass_..._fn)" instead.
    return set(re.findall(r"\b(patchclass_\w+)\s*\(", text))


class Exports(unittest.TestCase):
    def test_file_name(self):
        self.assertEqual(os.path.basename(LIBRARY), "classify.so")

    def test_exact_list(self):
        raw = defined_dynamic_symbols(demangle=False)
        demangled = defined_dynamic_symbols(demangle=True)
        declared = declared_patchclass_functions()
        self.assertIn("patchclass_fit", declared)

        c_names = {s for s in raw if not s.startswith("_Z")}
        allowed_c = C_FUNCTIONS | declared
        required_c = C_FUNCTIONS | CORE_ENTRY_POINTS
        self.assertLessEqual(CORE_ENTRY_POINTS, declared)
        not_yet = sorted(declared - c_names)
        print(f"exported C symbols: {len(c_names)}; declared in patchclass.h but not in "
              f"this build: {not_yet}")
        self.assertEqual(sorted(c_names - allowed_c), [], "exported but not in the list")
        self.assertEqual(sorted(required_c - c_names), [], "in the list but not exported")
        for name in c_names:
            self.assertEqual(raw[name], "T", f"{name} should be a function")

        cxx = {s: t for s, t in demangled.items() if s not in c_names}
        functions = {}
        for sym, kind in cxx.items():
            if sym in TABLES:
                self.assertIn(kind, ("R", "D"), f"{sym} should be data")
                continue
            base = sym.split("(", 1)[0]
            self.assertIn(base, CXX_FUNCTIONS, f"unexpected C++ symbol: {sym}")
            self.assertNotIn("<", base, f"template instance exported: {sym}")
            self.assertEqual(kind, "T", sym)
            functions.setdefault(base, []).append(sym)
        self.assertEqual(set(functions), CXX_FUNCTIONS)
        self.assertEqual({k: len(v) for k, v in functions.items() if len(v) != 1}, {},
                         "a pipeline function is exported more than once (overloads)")
        self.assertEqual(TABLES - set(cxx), set(), "tables missing")
        self.assertEqual(demangled.get("num_patches(int, int, int)"), "T")
        self.assertEqual(demangled.get("ret_num_factors(int, int, int, int)"), "T")


if __name__ == "__main__":
    unittest.main()
