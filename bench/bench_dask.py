#!/usr/bin/python3
"""Tiled EM on a Dask local cluster beside the single-process engine.

    /usr/bin/python3 bench/bench_dask.py [--side 8192] [--tile 2048] [--workers 2,4,all]
                                         [--out bench/results/dask.md]

A generated SIDE x SIDE 8-bit picture (edges, texture and flat areas plus
Gaussian noise of sigma 10, fixed seed) is fitted with two iterations
(one E-step with statistics plus the M-step, then the labels pass):
  - on a LocalCluster of W single-threaded worker processes, for each W of
    --workers ("all" = the number of cores): the seconds of the first iteration
    (tile statistics on the workers, the ordered sum and the M-step on the
    client), of the labels pass, and each worker's peak resident memory minus
    its peak while idle (measured before the picture was loaded), i.e. what
    its tiles and the engine's scratch cost;
  - with patchclass_fit in one process on all cores (the engine itself, not the
    tiled path): the seconds of its first iteration (from its progress
    callback) and its peak memory growth over the process holding the
    picture as float64.
The whole picture as float64 is listed for scale. Timings on a shared machine
are disturbed by other load; the load average is recorded in the table.
"""

import argparse
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("PATCHCLASS_LIBRARY", str(ROOT / "build" / "classify.so"))
# Workers are separate processes: they find the package through PYTHONPATH.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(ROOT / "python")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

import numpy as np  # noqa: E402

sys.path.insert(0, str(ROOT / "tests" / "support"))
from synthetic_scene import NOISE as SIGMA, scene  # noqa: E402

SEED = 20261221


def picture(side, seed=SEED):
    """side x side uint8 scene of 256-pixel cells (edges, texture, flat) with noise sigma 10."""
    return scene(side, side, seed, block=256)


def _status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def idle_rss():
    """Resets this process's peak resident memory to its current one (Linux
    clear_refs 5) and returns that current resident memory, in bytes."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status_bytes("VmRSS")


def peak_rss():
    """Peak resident memory since the last idle_rss(), in bytes."""
    return _status_bytes("VmHWM")


def run_cluster(image, workers, tile):
    from distributed import Client, LocalCluster
    import patchclass.distributed as pd
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, memory_limit=0)
    client = Client(cluster)
    try:
        client.wait_for_workers(workers)
        idle = client.run(idle_rss)
        start = time.perf_counter()
        result = pd.fit(image, client, tile=tile, sigma=SIGMA, iterations=2)
        total = time.perf_counter() - start
        peak = client.run(peak_rss)
    finally:
        client.close()
        cluster.close()
    growth = sorted(peak[w] - idle[w] for w in peak)
    return {"workers": workers, "iteration": result.iteration_seconds[0],
            "labels_pass": result.iteration_seconds[1], "total": total,
            "growth": growth, "tiles": result.tiles}


def run_single(side):
    """patchclass_fit in a fresh process (its own memory figure)."""
    # Starting a LocalCluster sets OMP_NUM_THREADS=1 (and the BLAS ones) in this
    # process's environment for its workers; the one-process engine gets all cores.
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")}
    out = subprocess.run([sys.executable, __file__, "--single", str(side)], check=True,
                         capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def single_process(side):
    from patchclass import _capi
    image = np.ascontiguousarray(picture(side), dtype=np.float64)
    lib = _capi.library()
    opts = _capi.make_options(2, SIGMA)
    starts = {}

    def on_progress(_user, iteration, _iterations, _done, _total):
        starts.setdefault(iteration, time.perf_counter())

    callback = _capi.PROGRESS_FN(on_progress)
    opts.progress = callback
    base = idle_rss()
    start = time.perf_counter()
    res = lib.patchclass_fit(image.ctypes.data_as(_capi.c_double_p), side, side,
                             ctypes.byref(opts))
    end = time.perf_counter()
    if not res:
        raise SystemExit(f"patchclass_fit refused: {_capi.last_error()}")
    lib.patchclass_result_free(res)
    first = starts.get(1, end) - starts.get(0, start)
    print(json.dumps({"iteration": first, "total": end - start,
                      "growth": peak_rss() - base, "threads": os.cpu_count()}))


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--side", type=int, default=int(os.environ.get("BENCH_DASK_SIDE", 8192)))
    ap.add_argument("--tile", type=int, default=2048)
    ap.add_argument("--workers", default="2,4,all")
    ap.add_argument("--out", default=None, help="Markdown file for the table")
    ap.add_argument("--single", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.single is not None:
        single_process(args.single)
        return
    cores = os.cpu_count() or 1
    counts = []
    for w in args.workers.split(","):
        n = cores if w == "all" else int(w)
        if n not in counts:
            counts.append(n)
    load_before = load()
    image = picture(args.side)
    rows = []
    for n in counts:
        print(f"bench_dask: {args.side}² on {n} workers", file=sys.stderr, flush=True)
        rows.append(run_cluster(image, n, args.tile))
        print(f"bench_dask: {json.dumps(rows[-1])}", file=sys.stderr, flush=True)
    print(f"bench_dask: {args.side}² with patchclass_fit in one process", file=sys.stderr,
          flush=True)
    single = run_single(args.side)
    print(f"bench_dask: {json.dumps(single)}", file=sys.stderr, flush=True)
    mb = 1024.0 * 1024.0
    whole = args.side * args.side * 8 / mb
    lines = [
        f"## Tiled EM on a Dask local cluster, {args.side} × {args.side}, tiles of {args.tile}",
        "",
        f"Produced by `/usr/bin/python3 bench/bench_dask.py --side {args.side} --tile "
        f"{args.tile} --workers {args.workers}` on {time.strftime('%Y-%m-%d')}, "
        f"{cores} cores, load average before {load_before}, after {load()} (a shared machine: "
        "timings are disturbed by other load). σ = 10, two iterations; one iteration = tile "
        "statistics on the workers + ordered sum + M-step on the client. Memory growth = a "
        "worker's peak resident memory during the fit minus its resident memory while idle "
        "just before. The whole picture as float64 "
        f"is {whole:.0f} MB.",
        "",
        "| Run | Workers × threads | Tiles | Seconds per iteration | Labels pass (s) | "
        "Memory growth per worker (MB) |",
        "|---|---|---|---|---|---|",
    ]
    for r in rows:
        growth = ", ".join(f"{g / mb:.0f}" for g in r["growth"])
        lines.append(f"| Dask LocalCluster | {r['workers']} × 1 | {r['tiles']} | "
                     f"{r['iteration']:.1f} | {r['labels_pass']:.1f} | {growth} |")
    lines.append(f"| patchclass_fit, one process | 1 × {single['threads']} (OpenMP) | — | "
                 f"{single['iteration']:.1f} | — | {single['growth'] / mb:.0f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        pathlib.Path(args.out).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
