"""Helpers of the benchmark scripts whose faults would silently skew figures:
the patch layout given to scikit-learn (must match the library's row-by-row
7 x 7 windows), the parsing of Google Benchmark run names, the comparison of
two OpenBLAS kernels, and the linearity measure."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.environ.get("PATCHCLASS_SOURCE_DIR", ".."), "bench"))
import report  # noqa: E402
import sklearn_em  # noqa: E402


class PatchLayout(unittest.TestCase):
    def test_windows_flattened_row_by_row_in_patch_order(self):
        h, w = 9, 11
        img = np.arange(h * w, dtype=float).reshape(h, w) * 1.5
        X = sklearn_em.patches_of(img)
        R, C = h - 6, w - 6
        self.assertEqual(X.shape, (R * C, 49))
        # naive reference: patch (i, j) is row i * C + j, pixel (r, c) at r * 7 + c
        worst = 0.0
        for i in range(R):
            for j in range(C):
                for r in range(7):
                    for c in range(7):
                        worst = max(worst, abs(X[i * C + j, r * 7 + c] - img[i + r, j + c]))
        print(f"patch layout: max abs difference {worst}")
        self.assertEqual(worst, 0.0)


class RunNames(unittest.TestCase):
    def test_arguments_and_fastest_repetition(self):
        def run(name, ms, **extra):
            return dict(run_name=name, run_type="iteration", real_time=ms, time_unit="ms", **extra)
        doc = {"benchmarks": [
            run("BM_Classify/iterations:5/threads:4/manual_time", 900.0),
            run("BM_Classify/iterations:5/threads:4/manual_time", 700.0),
            dict(run("BM_Classify/iterations:5/threads:4/manual_time", 1.0), run_type="aggregate"),
            run("BM_Dgemm/threads:2/min_time:0.100/manual_time", 50.0, **{"best_GFLOP/s": 40.0}),
            run("BM_Dgemm/threads:2/min_time:0.100/manual_time", 40.0, **{"best_GFLOP/s": 55.0}),
        ]}
        runs = report.index_runs(doc)
        self.assertEqual(sorted(runs), [("BM_Classify", (5, 4)), ("BM_Dgemm", (2,))])
        self.assertAlmostEqual(runs[("BM_Classify", (5, 4))]["seconds"], 0.7)
        self.assertEqual(report.machine_rates(runs), {2: 55.0})


class OwnKernel(unittest.TestCase):
    def test_each_kernel_is_measured_against_its_own_dgemm(self):
        def run(name, ms, **extra):
            return dict(run_name=name, run_type="iteration", real_time=ms, time_unit="ms", **extra)

        def doc(dgemm, iteration_ms, classify_ms):
            return {"benchmarks": [
                run("BM_Dgemm/threads:1/min_time:0.100/manual_time", 1.0, **{"best_GFLOP/s": dgemm}),
                run("BM_EngineIteration/threads:1/manual_time", iteration_ms, GFLOP=35.0),
                run("BM_Classify/iterations:5/threads:1/manual_time", classify_ms)]}
        forced, own = report.index_runs(doc(50.0, 700.0, 3000.0)), report.index_runs(doc(100.0, 500.0, 2000.0))
        rows = report.kernel_rows(forced, report.machine_rates(forced), own, report.machine_rates(own))
        self.assertEqual([r["what"] for r in rows], ["dgemm", "iteration", "classify"])
        dgemm, it, cls = rows
        self.assertAlmostEqual(dgemm["speedup"], 2.0)
        # 35 GFLOP in 0.7 s on a 50 GFLOP/s dgemm; in 0.5 s on a 100 GFLOP/s one
        self.assertAlmostEqual(it["forced_fraction"], 1.0)
        self.assertAlmostEqual(it["own_fraction"], 0.7)
        self.assertAlmostEqual(it["speedup"], 1.4)
        self.assertEqual((cls["iterations"], cls["threads"]), (5, 1))
        self.assertAlmostEqual(cls["speedup"], 1.5)


class Linearity(unittest.TestCase):
    def test_marginal_costs(self):
        xs = [10.0, 40.0, 90.0, 250.0]
        self.assertEqual(report.marginal_costs([(x, 7.0 + 3.0 * x) for x in xs]), [3.0] * 3)
        quad = report.marginal_costs([(x, x * x) for x in reversed(xs)])
        self.assertEqual(quad, [50.0, 130.0, 340.0])


if __name__ == "__main__":
    unittest.main()
