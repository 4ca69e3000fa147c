#!/usr/bin/python3
"""Bias of patchclass.estimate_sigma on small pictures, by picture size.

    PATCHCLASS_LIBRARY=build/classify.so PYTHONPATH=python \
        /usr/bin/python3 bench/noise_small_pictures.py [--seeds 40] [--sizes 16,20,...]

Square pictures of each size: flat (128), a gradient (40 + 1.5 row + column)
and a textured one (a sinusoidal pattern with a step), with Gaussian noise of
sigma 2, 5, 10, 20 and 40 added (real values, not rounded or clipped, so that
only the number of patches matters). For each picture and size: the mean
relative error (estimate - sigma) / sigma over the seeds, the worst of these
means over the sigmas, and the worst single estimate. Sizes below the
library's minimum are refused and shown as such.
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import patchclass  # noqa: E402

SIGMAS = (2, 5, 10, 20, 40)


def clean(kind, n):
    y, x = np.mgrid[0:n, 0:n].astype(float)
    if kind == "flat":
        return np.full((n, n), 128.0)
    if kind == "gradient":
        return 40.0 + 1.5 * y + x
    return 128.0 + 60.0 * np.sin(0.3 * y) * np.cos(0.2 * x) + 20.0 * (x > n / 2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seeds", type=int, default=40)
    ap.add_argument("--sizes", default="16,20,24,32,36,40,42,48,64,128")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    print(f"Mean relative error over seeds 0 .. {args.seeds - 1} (sigma {', '.join(map(str, SIGMAS))}):")
    print("worst mean over the sigmas / worst single estimate.\n")
    print("| size | " + " | ".join(("flat", "gradient", "texture")) + " |")
    print("|---|" + "---:|" * 3)
    for n in sizes:
        cells = []
        for kind in ("flat", "gradient", "texture"):
            means, worst = [], 0.0
            try:
                for sigma in SIGMAS:
                    rel = [patchclass.estimate_sigma(
                        clean(kind, n) + np.random.default_rng(seed).normal(0.0, sigma, (n, n)),
                        data_range=255) / sigma - 1.0 for seed in range(args.seeds)]
                    means.append(float(np.mean(rel)))
                    worst = max(worst, max(abs(r) for r in rel))
            except ValueError:
                cells.append("refused")
                continue
            m = max(means, key=abs)
            cells.append(f"{100 * m:+.1f} % / {100 * worst:.1f} %")
        print(f"| {n} x {n} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
