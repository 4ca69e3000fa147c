#!/usr/bin/python3
"""Accuracy and speed of patchclass.estimate_sigma beside scikit-image's
skimage.restoration.estimate_sigma, on pictures the built-in tables were not
trained on.

    PATCHCLASS_LIBRARY=build/classify.so PYTHONPATH=python \
        /usr/bin/python3 bench/eval_noise.py [--out bench/results/noise.md] [--verbose]

For every picture, sigma in {2, 5, 10, 20, 40} and seed: Gaussian noise is
added, the result rounded and clipped to 8 bits; both estimators measure it
(scikit-image's on the 0-1 picture, its result times 255). The table gives
the mean and worst relative error |s - sigma| / sigma over pictures and
seeds, and the time per megapixel of both, measured in the same run on the
sigma = 10 pictures (ours with all threads and with one; for each picture
the fastest of REPEATS calls). The targets are reported, not enforced; the
run fails only if one thread and all threads give different estimates.
"""
import argparse
import ctypes
import os
import sys

import numpy as np
from skimage import data
from skimage.restoration import estimate_sigma as sk_estimate_sigma

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import patchclass  # noqa: E402
from patchclass import _capi  # noqa: E402
from eval_pictures import gray255, noisy, timed  # noqa: E402

SIGMAS = (2, 5, 10, 20, 40)
SEEDS = (11, 12, 13)
REPEATS = 7
# None of these is among the training pictures of scripts/train-tables.sh
# (astronaut, brick, chelsea, coffee, coins, grass, gravel, moon,
# motorcycle_left).
PICTURES = ("camera", "text", "page", "clock", "cell", "rocket", "immunohistochemistry",
            "retina")


def set_threads(n):
    """Sets the OpenMP team size of the calling thread (the library's runtime)."""
    _capi.library()
    ctypes.CDLL("libgomp.so.1").omp_set_num_threads(n)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(HERE, "results", "noise.md"))
    ap.add_argument("--verbose", action="store_true", help="print every picture's figures")
    args = ap.parse_args()

    pictures = {name: gray255(getattr(data, name)(), rounded=True) for name in PICTURES}
    all_threads = os.cpu_count() if "OMP_NUM_THREADS" not in os.environ \
        else int(os.environ["OMP_NUM_THREADS"])
    errors = {s: {"ours": [], "skimage": []} for s in SIGMAS}
    times = {"ours": 0.0, "ours1": 0.0, "skimage": 0.0}
    megapixels = 0.0
    for name, img in pictures.items():
        for sigma in SIGMAS:
            for seed in SEEDS:
                u8 = noisy(img, sigma, seed).astype(np.uint8)
                f01 = u8 / 255.0
                set_threads(all_threads)
                ours = patchclass.estimate_sigma(u8)
                set_threads(1)
                ours1 = patchclass.estimate_sigma(u8)
                sk = sk_estimate_sigma(f01) * 255.0
                if ours1 != ours:
                    sys.exit(f"eval_noise: {name} sigma {sigma}: one thread gave {ours1}, "
                             f"{all_threads} gave {ours}; the estimate must not depend on threads")
                errors[sigma]["ours"].append(abs(ours - sigma) / sigma)
                errors[sigma]["skimage"].append(abs(sk - sigma) / sigma)
                if args.verbose:
                    print(f"{name:22s} sigma {sigma:2d} seed {seed}: ours {ours:7.3f}  "
                          f"skimage {sk:7.3f}")
        # Time: the fastest of REPEATS calls on the sigma = 10 picture, for
        # each estimator in turn (the least disturbed by other load).
        u8 = noisy(img, 10, SEEDS[0]).astype(np.uint8)
        f01 = u8 / 255.0
        for key, threads, fn, arg in (("ours", all_threads, patchclass.estimate_sigma, u8),
                                      ("ours1", 1, patchclass.estimate_sigma, u8),
                                      ("skimage", 1, sk_estimate_sigma, f01)):
            set_threads(threads)
            best = min(timed(fn, arg)[1] for _ in range(REPEATS))
            times[key] += best
            if args.verbose:
                print(f"{name:22s} {u8.size / 1e6:.2f} MP {key:8s} {1e3 * best:7.2f} ms")
        megapixels += u8.size / 1e6
    set_threads(all_threads)

    lines = ["# Noise level estimate: patchclass against scikit-image", "",
             f"Pictures (scikit-image data, not used for the tables): {', '.join(PICTURES)}; "
             f"seeds {', '.join(map(str, SEEDS))}; noise added, rounded and clipped to 8 bits.",
             "Relative error |estimate - sigma| / sigma against the added sigma.", "",
             "| sigma | ours mean | ours worst | skimage mean | skimage worst | target | met |",
             "|------:|----------:|-----------:|-------------:|--------------:|--------|-----|"]
    all_met = True
    for sigma in SIGMAS:
        o = np.array(errors[sigma]["ours"])
        k = np.array(errors[sigma]["skimage"])
        if sigma < 5:
            target, met = "mean < skimage's", o.mean() < k.mean()
        else:
            target = "mean <= skimage's / 2" + (", < 5 %" if sigma <= 20 else "")
            met = o.mean() <= k.mean() / 2 and (sigma > 20 or o.mean() < 0.05)
        all_met &= bool(met)
        lines.append(f"| {sigma} | {100 * o.mean():.2f} % | {100 * o.max():.2f} % | "
                     f"{100 * k.mean():.2f} % | {100 * k.max():.2f} % | {target} | "
                     f"{'yes' if met else 'no'} |")
    per_mp = {k: 1e3 * v / megapixels for k, v in times.items()}
    speed_met = per_mp["ours"] <= per_mp["skimage"]
    speed1_met = per_mp["ours1"] <= per_mp["skimage"]
    lines += ["", "| estimator | ms per megapixel |", "|---|---:|",
              f"| patchclass, {all_threads} threads | {per_mp['ours']:.1f} |",
              f"| patchclass, 1 thread | {per_mp['ours1']:.1f} |",
              f"| skimage.restoration.estimate_sigma | {per_mp['skimage']:.1f} |", "",
              f"Speed target (no slower than scikit-image per megapixel): "
              f"{'met' if speed_met else 'not met'} with {all_threads} threads, "
              f"{'met' if speed1_met else 'not met'} with one.",
              f"Accuracy targets: {'all met' if all_met else 'not all met'}.",
              f"Load average at the end: {open('/proc/loadavg').read().split()[0]} "
              f"on {os.cpu_count()} cores (timings on a loaded machine are noisy).", ""]
    text = "\n".join(lines)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
