#!/usr/bin/python3
"""Per-iteration time of scikit-learn's GaussianMixture(20, covariance_type="full")
on all 7 x 7 patches of the benchmark image, on given thread counts.

    sklearn_em.py --image IMAGE.f64 --height H --width W [--threads 1,15]
                  [--iterations K] [--sigma 10] [--out sklearn.json]

IMAGE.f64 is the generated benchmark image as raw row-major doubles
(bench_image writes it), so the patches are exactly those our EM runs on:
every 7 x 7 window, flattened row by row, (H - 6) (W - 6) x 49.

One iteration is timed as (fit(max_iter = K + 1) - fit(max_iter = 1)) / K, so
the initialisation and the final labelling pass that fit() always does are
not counted. The start is fixed (20 patches drawn with a fixed seed as means,
the data covariance plus sigma^2 I for every component, equal weights), tol = 0
so every iteration runs, and one untimed fit(max_iter = 1) on the first
20 000 patches warms up; with
--reps each fit is timed several times and the fastest kept. A difference
below 5 % of fit(max_iter = 1) is recorded as not measurable. Thread
counts are set with threadpoolctl on the BLAS and OpenMP pools of this process;
the pools actually in effect are recorded. Writes JSON (--out) and prints one
line per thread count.
"""
import argparse
import json
import sys
import time
import warnings

import numpy as np

K_COMPONENTS = 20
PATCH = 7


def patches_of(image):
    """All PATCH x PATCH windows of a 2-D array, one row-major vector per row."""
    win = np.lib.stride_tricks.sliding_window_view(image, (PATCH, PATCH))
    return np.ascontiguousarray(win.reshape(-1, PATCH * PATCH))


def start_point(X, sigma, seed=0):
    rng = np.random.default_rng(seed)
    means = X[rng.choice(X.shape[0], K_COMPONENTS, replace=False)].copy()
    cov = np.cov(X, rowvar=False) + sigma * sigma * np.eye(X.shape[1])
    precisions = np.repeat(np.linalg.inv(cov)[None], K_COMPONENTS, axis=0)
    weights = np.full(K_COMPONENTS, 1.0 / K_COMPONENTS)
    return weights, means, precisions


def timed_fit(X, max_iter, start):
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.mixture import GaussianMixture
    weights, means, precisions = start
    gm = GaussianMixture(K_COMPONENTS, covariance_type="full", max_iter=max_iter, tol=0.0,
                         n_init=1, init_params="random", random_state=0,
                         weights_init=weights, means_init=means, precisions_init=precisions)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        t0 = time.perf_counter()
        gm.fit(X)
        seconds = time.perf_counter() - t0
    if gm.n_iter_ != max_iter:
        raise RuntimeError(f"expected {max_iter} iterations, fit ran {gm.n_iter_}")
    return seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--threads", default="1", help="comma-separated thread counts")
    ap.add_argument("--iterations", type=int, default=3, help="K timed iterations")
    ap.add_argument("--reps", type=int, default=1,
                    help="time each fit this many times and keep the fastest")
    ap.add_argument("--sigma", type=float, default=10.0)
    ap.add_argument("--out")
    args = ap.parse_args()
    try:
        import sklearn
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError as e:
        print(f"sklearn_em: {e}; install python3-sklearn and python3-threadpoolctl "
              "(scripts/install-deps.sh)", file=sys.stderr)
        return 1
    try:
        image = np.fromfile(args.image, dtype="<f8")
    except OSError as e:
        print(f"sklearn_em: cannot read {args.image}: {e}", file=sys.stderr)
        return 1
    if image.size != args.height * args.width:
        print(f"sklearn_em: {args.image}: expected {args.height} x {args.width} = "
              f"{args.height * args.width} doubles, got {image.size}; write it with bench_image",
              file=sys.stderr)
        return 1
    if args.iterations < 1:
        print(f"sklearn_em: expected --iterations >= 1, got {args.iterations}", file=sys.stderr)
        return 1
    X = patches_of(image.reshape(args.height, args.width))
    start = start_point(X, args.sigma)
    result = {"sklearn": sklearn.__version__, "patches": int(X.shape[0]),
              "height": args.height, "width": args.width, "timed_iterations": args.iterations,
              "runs": []}
    for t in [int(s) for s in args.threads.split(",") if s]:
        with threadpool_limits(limits=t):
            pools = [{k: p.get(k) for k in ("user_api", "internal_api", "version",
                                            "threading_layer", "architecture", "num_threads")}
                     for p in threadpool_info()]
            timed_fit(X[:20000], 1, start)  # warm-up: code paths and thread pools
            t1 = min(timed_fit(X, 1, start) for _ in range(max(1, args.reps)))
            tk = min(timed_fit(X, args.iterations + 1, start) for _ in range(max(1, args.reps)))
        per_iter = (tk - t1) / args.iterations
        # Under heavy load from the rest of the machine the two fits can be
        # disturbed so differently that the difference means nothing.
        usable = per_iter > 0.05 * t1
        result["runs"].append({"threads": t, "fit1_seconds": t1, "fitk_seconds": tk,
                               "seconds_per_iteration": per_iter if usable else None,
                               "difference_seconds": tk - t1, "pools": pools})
        figure = f"{per_iter:.3f} s per iteration" if usable else "not measurable (load)"
        print(f"sklearn_em: {t} thread(s): {figure} "
              f"(fit {args.iterations + 1} iterations {tk:.2f} s - fit 1 {t1:.2f} s) on "
              f"{X.shape[0]} patches; pools: "
              + ", ".join(f"{p['internal_api']} {p['num_threads']} thr"
                          + (f" {p['architecture']}" if p.get('architecture') else "")
                          for p in pools), flush=True)
    if args.out:
        with open(args.out + ".partial", "w") as f:
            json.dump(result, f, indent=1)
        import os
        os.replace(args.out + ".partial", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
