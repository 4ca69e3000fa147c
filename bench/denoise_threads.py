#!/usr/bin/env python3
"""denoise_threads.py: patchclass.denoise on 1, 2, 4, ... threads beside
denoise_nl_means(fast_mode=True), which runs on one thread.

    PATCHCLASS_LIBRARY=build/classify.so PYTHONPATH=python \
        /usr/bin/python3 bench/denoise_threads.py [--threads 1,2,4,15] [--repeat 5] [--out F]
        [--own-kernel]

Picture: scikit-image's camera (centre crop 256 x 256), sigma 20, noise as in
eval_denoise.py. Each thread count runs in its own process (the OpenMP team
is sized when the runtime starts); in it both calls are timed, best of
--repeat, NL-means with h = 0.5 sigma. Prints a Markdown table with the
OpenBLAS kernel the library's products ran on. With --own-kernel the
processes run without OPENBLAS_CORETYPE, so OpenBLAS uses the kernel it picks
for this CPU rather than one the environment forces.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

from eval_pictures import report

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(repeat):
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    import patchclass
    from skimage.restoration import denoise_nl_means
    from eval_denoise import pictures
    from eval_pictures import noisy

    y = noisy(pictures()["camera"], 20, 2001).astype(np.uint8)
    y01, s01 = y / 255.0, 20 / 255.0

    def best(fn):
        times = []
        for _ in range(repeat):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        return min(times)

    ours = best(lambda: patchclass.denoise(y, sigma=20))
    nlm = best(lambda: denoise_nl_means(y01, patch_size=7, patch_distance=11, h=0.5 * s01,
                                        sigma=s01, fast_mode=True))
    print(f"{ours:.4f} {nlm:.4f} {openblas_kernel()}")


def openblas_kernel():
    """The kernel of the OpenBLAS loaded in this process, as threadpoolctl
    reports it (as for scikit-learn in sklearn_em.py); "?" if none is found."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "?"
    kernels = sorted({p.get("architecture") or "?" for p in threadpool_info()
                      if p.get("internal_api") == "openblas"})
    return "/".join(kernels) or "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--threads", default=None,
                    help="comma-separated thread counts (default 1, 2, 4 and all CPUs)")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--out", default=None, help="write the Markdown table here as well")
    ap.add_argument("--own-kernel", action="store_true",
                    help="run without OPENBLAS_CORETYPE: the kernel OpenBLAS picks for this CPU")
    ap.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        measure(args.repeat)
        return
    cpus = len(os.sched_getaffinity(0))
    counts = ([int(t) for t in args.threads.split(",")] if args.threads
              else sorted({t for t in (1, 2, 4) if t < cpus} | {cpus}))
    base = dict(os.environ)
    if args.own_kernel:
        base.pop("OPENBLAS_CORETYPE", None)
    forced = base.get("OPENBLAS_CORETYPE")
    rows, kernels = [], set()
    for t in counts:
        env = dict(base, OMP_NUM_THREADS=str(t))
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure",
                              "--repeat", str(args.repeat)], env=env, check=True,
                             capture_output=True, text=True).stdout.split()
        ours, nlm = float(out[-3]), float(out[-2])
        kernels.add(out[-1])
        rows.append(f"| {t} | {ours:.3f} | {nlm:.3f} | {ours / nlm:.2f} |")
    kernel = ", ".join(sorted(kernels))
    how = (f"forced by OPENBLAS_CORETYPE={forced}" if forced
           else "OpenBLAS's own choice for this CPU")
    lines = ["## Denoising time by thread count beside NL-means (fast mode)", "",
             f"Produced by `bench/denoise_threads.py{' --own-kernel' if args.own_kernel else ''}` "
             f"({cpus} CPUs). Camera 256 x 256, sigma 20, whole call, best of {args.repeat}; "
             "NL-means (one thread) in the same process. OpenBLAS kernel of the library's "
             f"products: {kernel} ({how}).", "",
             "| threads | patchclass (s) | nl_means (s) | ratio |", "|---|---|---|---|"]
    lines += rows
    lines += ["", f"Load average at the end: {' '.join(f'{v:.1f}' for v in os.getloadavg())}."]
    report(lines, args.out)

if __name__ == "__main__":
    main()
