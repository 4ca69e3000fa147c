"""The library's exported symbols: the C entry points and the codec unmangled,
the pipeline functions with C++ linkage, the built-in tables as data symbols,
and the codec's file-local routines kept private."""
import os
import subprocess
import unittest

LIBRARY = os.environ["PATCHCLASS_LIBRARY"]


def defined_dynamic_symbols(demangle):
    args = ["nm", "-D", "--defined-only"] + (["-C"] if demangle else []) + [LIBRARY]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3:
            symbols[parts[2]] = parts[1]
    return symbols


class Exports(unittest.TestCase):
    def test_file_name(self):
        self.assertEqual(os.path.basename(LIBRARY), "classify.so")

    def test_c_entry_points_are_unmangled_functions(self):
        raw = defined_dynamic_symbols(demangle=False)
        for name in ["classify", "classify_free", "classify_last_error",
                     "read_png_u8", "read_png_u8_rgb", "read_png_u8_gray",
                     "read_png_f32", "read_png_f32_rgb", "read_png_f32_gray",
                     "write_png_u8", "write_png_f32"]:
            self.assertEqual(raw.get(name), "T", name)

    def test_codec_internals_stay_private(self):
        raw = defined_dynamic_symbols(demangle=False)
        for name in ["read_png_raw", "write_png_raw", "read_png_abort", "write_png_abort"]:
            self.assertFalse([s for s in raw if name in s], name)

    def test_pipeline_functions_and_tables(self):
        sym = defined_dynamic_symbols(demangle=True)
        functions = ["num_patches(int, int, int)", "ret_num_factors(int, int, int, int)"]
        prefixes = ["image2patches(", "vectorArray2Matrix(", "read_config(", "deduce_eigens(",
                    "gaussian_density_EM(", "calc_responsibilities(", "update_PPCA(",
                    "imwrite(", "print_patch_map("]
        for f in functions:
            self.assertEqual(sym.get(f), "T", f)
        for p in prefixes:
            self.assertTrue([s for s, t in sym.items() if s.startswith(p) and t == "T"], p)
        for table in ["DataProvider::prior_07", "DataProvider::mu_07", "DataProvider::cov_07",
                      "DataProvider::colormap"]:
            self.assertIn(sym.get(table), ("R", "D"), table)


if __name__ == "__main__":
    unittest.main()
