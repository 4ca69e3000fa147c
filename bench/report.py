#!/usr/bin/python3
"""Turns the results of scripts/bench.sh into Markdown tables.

Reads, from the results folder:
  meta.json          machine, load, date and commit (written by bench.sh)
  commands.tsv       NAME <tab> command line of every measurement
  bench.json         Google Benchmark JSON of patchclass_bench (default build)
  bench-native.json  the same for the -march=native build (optional)
  bench-own-kernel.json  dgemm, the engine iteration and classify run without
                     OPENBLAS_CORETYPE (optional: only when the environment
                     forces a kernel)
  sklearn-own-kernel.json  sklearn.json without OPENBLAS_CORETYPE (the same)
  sklearn.json       bench/sklearn_em.py
  cli_memory.jsonl   bench/cli_memory.py, one run per line
  progress.json      progress_probe (optional)
  eval-*.md/.title   evaluations of other parts, included as they are
and prints Markdown on standard output: machine and OpenBLAS, tables of
figures each with the command that produced it, and each target with
whether this run met it.
"""
import argparse
import glob
import json
import math
import os
import sys

FRACTION_TARGET = 0.5          # EM iteration rate / dgemm rate, one and all threads
SKLEARN_AIM = 40.0             # scikit-learn time / ours per iteration, all threads
MEMORY_SMALL = (512, 512, 60e6)
MEMORY_LARGE = (4000, 6000, 2e9)
LINEAR_TOLERANCE = 0.15        # marginal cost per patch of every size step within 15 % of their mean
PROGRESS_GAP_TARGET = 2.0      # seconds between progress callbacks, 24 MP

EM_ROWS = [("BM_Expectation", "expectation step (patch grid)"),
           ("BM_Maximisation", "maximisation step (patch grid)"),
           ("BM_Iteration", "iteration, patch grid: E + M"),
           ("BM_EngineIteration", "iteration, streaming engine")]


def load_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def load_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def to_seconds(value, unit):
    return value * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]


def index_runs(doc):
    """{(family, (args...)): run} over the non-aggregate runs; with repetitions
    the fastest run of each benchmark (least disturbed by other load), and for
    BM_Dgemm / BM_EigenGemm the best rate."""
    runs = {}
    if not doc:
        return runs
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        parts = b["run_name"].split("/")
        args = tuple(int(p.split(":")[1]) for p in parts[1:]
                     if ":" in p and not p.startswith("min_time"))
        b["seconds"] = to_seconds(b["real_time"], b["time_unit"])
        key = (parts[0], args)
        old = runs.get(key)
        if "best_GFLOP/s" in b:
            better = old is None or b["best_GFLOP/s"] > old["best_GFLOP/s"]
        else:
            better = old is None or b["seconds"] < old["seconds"]
        if better:
            runs[key] = b
    return runs


def machine_rates(runs):
    """{threads: best dgemm GFLOP/s of the run}: the BM_Dgemm rows and the
    rates the EM rows saw beside them, whichever is higher."""
    rates = {}
    for (fam, args), r in runs.items():
        if fam == "BM_Dgemm":
            rates[args[0]] = max(rates.get(args[0], 0.0), r["best_GFLOP/s"])
        elif "dgemm_GFLOP/s" in r and args:
            rates[args[-1]] = max(rates.get(args[-1], 0.0), r["dgemm_GFLOP/s"])
    return rates


def kernel_rows(runs, rates, own, own_rates):
    """Rows comparing the forced OpenBLAS kernel (runs, rates) with OpenBLAS's
    own choice (own, own_rates): dgemm rates, then the engine iteration with
    each kernel's time as a fraction of that kernel's dgemm rate, then
    classify. speedup = own rate / forced rate, or forced time / own time."""
    rows = []
    for t in sorted(own_rates):
        a, b = rates.get(t), own_rates.get(t)
        rows.append(dict(what="dgemm", threads=t, forced=a, own=b,
                         speedup=b / a if a and b else None))
    for (fam, args), r in sorted(own.items()):
        if fam not in ("BM_EngineIteration", "BM_Classify"):
            continue
        d = runs.get((fam, args))
        row = dict(threads=args[-1], forced=d["seconds"] if d else None, own=r["seconds"],
                   speedup=d["seconds"] / r["seconds"] if d else None)
        if fam == "BM_EngineIteration":
            m, mo = rates.get(args[-1]), own_rates.get(args[-1])
            row.update(what="iteration",
                       forced_fraction=d["GFLOP"] / d["seconds"] / m if d and m else None,
                       own_fraction=r["GFLOP"] / r["seconds"] / mo if mo else None)
        else:
            row.update(what="classify", iterations=args[0])
        rows.append(row)
    order = {"dgemm": 0, "iteration": 1, "classify": 2}
    return sorted(rows, key=lambda row: (order[row["what"]], row["threads"]))


def fmt(x, digits=3):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "-"
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.{digits}g}"


def times(ratio):
    return "-" if ratio is None else f"{fmt(ratio)}×"


def verdict(ok):
    return "-" if ok is None else ("met" if ok else "**not met**")


def marginal_costs(points):
    """(y2 - y1) / (x2 - x1) between consecutive (x, y) points sorted by x:
    all equal when y grows linearly in x, whatever the fixed cost."""
    pts = sorted(points)
    return [(y1 - y0) / (x1 - x0) for (x0, y0), (x1, y1) in zip(pts, pts[1:]) if x1 > x0]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--results", required=True, help="folder with the result files")
    res = ap.parse_args().results

    meta = load_json(os.path.join(res, "meta.json")) or {}
    doc = load_json(os.path.join(res, "bench.json"))
    if doc is None:
        print(f"report: no bench.json in {res}; run scripts/bench.sh first", file=sys.stderr)
        return 1
    commands = {}
    if os.path.exists(os.path.join(res, "commands.tsv")):
        with open(os.path.join(res, "commands.tsv")) as f:
            for line in f:
                name, _, cmd = line.rstrip("\n").partition("\t")
                commands[name] = cmd
    ndoc = load_json(os.path.join(res, "bench-native.json"))
    kdoc = load_json(os.path.join(res, "bench-own-kernel.json"))
    runs, native, own = index_runs(doc), index_runs(ndoc), index_runs(kdoc)
    rates, native_rates, own_rates = machine_rates(runs), machine_rates(native), machine_rates(own)
    sk = load_json(os.path.join(res, "sklearn.json"))
    sk_own = load_json(os.path.join(res, "sklearn-own-kernel.json"))
    climem = load_lines(os.path.join(res, "cli_memory.jsonl"))
    progress = load_json(os.path.join(res, "progress.json"))
    ctx = doc.get("context", {})
    all_t = int(meta.get("all") or ctx.get("threads_all") or 0)
    out = []
    w = out.append
    targets = []

    def command(name):
        if name in commands:
            w(f"Command: `{commands[name]}`\n")

    def columns(*names):
        w("| " + " | ".join(names) + " |")
        w("|" + "---|" * len(names))

    w("## Performance on this machine\n")
    w(f"Produced by `{meta.get('command', 'make bench')}` ({meta.get('date', '?')}, "
      f"commit {meta.get('commit', '?')}). Every rate is measured against OpenBLAS `dgemm` "
      "at 4000² on the same thread count in the same run. The machine was shared while "
      "this ran: see the load below; timings under load are noisy.\n")
    w("| | |\n|---|---|")
    w(f"| CPU | {meta.get('cpu', '?')}, {meta.get('cores', '?')} cores "
      f"({ctx.get('num_cpus', '?')} seen by the benchmark, {fmt(ctx.get('mhz_per_cpu'))} MHz) |")
    w(f"| Memory | {meta.get('memory', '?')} |")
    w(f"| Compiler | {meta.get('compiler', '?')}, Release (-O3) |")
    w(f"| Eigen vector instructions | default build: {ctx.get('eigen_simd', '?')}"
      + (f"; native build: {ndoc['context'].get('eigen_simd', '?')}" if ndoc else "") + " |")
    w(f"| OpenBLAS | {ctx.get('openblas_config', '?')}; kernel in use: "
      f"**{ctx.get('openblas_corename', '?')}**; threading: {ctx.get('openblas_parallel', '?')} "
      f"({meta.get('blas_variant', '?')}), up to {ctx.get('openblas_max_threads', '?')} threads; "
      f"OPENBLAS_* environment: {ctx.get('openblas_env', '?')} |")
    w(f"| Threads | 1, 2, 4 and all = {all_t} (OpenMP for ours, OpenBLAS thread count set "
      "to the same number for dgemm) |")
    w(f"| Load (uptime) | before: {meta.get('load_before', '?')}; after: "
      f"{meta.get('load_after', '?')} |")
    w("")

    # The yardstick.
    w("### The yardstick: OpenBLAS dgemm, 4000 × 4000 × 4000 (GFLOP/s)\n")
    command("em")
    w("Best of the rounds of the whole run (each measurement: one warm-up and two timed "
      "products). \"OpenBLAS threads\" is the count OpenBLAS reported while it ran. The "
      "Eigen row (T independent 1024³ products, one per OpenMP thread, at this build's "
      "vector width) is shown for comparison only.\n")
    ths = sorted(rates)
    w("| | " + " | ".join(f"{t} thr" for t in ths) + " |")
    w("|---|" + "---|" * len(ths))
    w("| OpenBLAS dgemm 4000² | " + " | ".join(fmt(rates.get(t)) for t in ths) + " |")
    w("| OpenBLAS threads in effect | " + " | ".join(
        fmt(runs.get(("BM_Dgemm", (t,)), {}).get("openblas_threads")) for t in ths) + " |")
    w("| Eigen 1024³ per thread (default build) | " + " | ".join(
        fmt(runs.get(("BM_EigenGemm", (t,)), {}).get("best_GFLOP/s")) for t in ths) + " |")
    if native_rates:
        w("| OpenBLAS dgemm 4000² (beside the native run) | " + " | ".join(
            fmt(native_rates.get(t)) for t in ths) + " |")
    w("")

    # EM steps and iterations.
    w("### EM on a 512 × 512 image (506 × 506 = 256 036 patches), σ = 10\n")
    command("em")
    w("Unit of work: the matrix-product FLOPs of one iteration of the grid-based algorithm, "
      "per patch 6·D·Σn_k + 2·D·K with D = 49, K = 20, Σn_k = 18·24 + 48 + 1 = 481 "
      "(expectation 2·D·Σn_k = 47 138, maximisation 4·D·Σn_k + 2·D·K = 96 236): "
      "12.07 + 24.64 = **36.71 GFLOP per iteration**. Every implementation is charged these "
      "FLOPs, so doing less work counts in its favour. Fraction = that rate / the dgemm rate "
      "above on the same threads. Of the repetitions the fastest is shown. The grid rows "
      "time the exported steps on a prebuilt patch grid; the engine row times one whole "
      "streaming pass.\n")
    columns("What", "Threads", "Seconds", "GFLOP/s", "dgemm GFLOP/s", "Fraction of dgemm", "Speed-up")
    for fam, label in EM_ROWS:
        r1 = runs.get((fam, (1,)))
        for t in sorted(a[0] for (f, a) in runs if f == fam):
            r = runs[(fam, (t,))]
            rate = r["GFLOP"] / r["seconds"]
            m = rates.get(t)
            r["frac"] = rate / m if m else None
            w(f"| {label} | {t} | {fmt(r['seconds'])} | {fmt(rate)} | {fmt(m)} | "
              f"{fmt(r['frac'], 2)} | {fmt(r1['seconds'] / r['seconds'] if r1 else None)} |")
    w("")
    ours = "BM_EngineIteration" if any(f == "BM_EngineIteration" for f, _ in runs) else "BM_Iteration"
    for t in (1, all_t):
        r = runs.get((ours, (t,)))
        if r:
            f = r.get("frac")
            targets.append((f"one EM iteration at 512², {t} thread(s): ≥ {FRACTION_TARGET} of "
                            f"dgemm on {t} thread(s) ({dict(EM_ROWS)[ours]})",
                            fmt(f, 2), f is not None and f >= FRACTION_TARGET))

    if own:
        kctx = kdoc.get("context", {})
        forced = ctx.get("openblas_corename", "?")
        mine = kctx.get("openblas_corename", "?")
        w(f"### OpenBLAS's own kernel for this CPU ({mine}) against the forced one ({forced})\n")
        command("em-own-kernel")
        w(f"The environment sets `OPENBLAS_CORETYPE`, so the figures above ran on the {forced} "
          f"kernel. Without it OpenBLAS picks {mine} for this CPU. The yardstick, the engine's "
          "iteration, `classify` (5 iterations, end to end) and scikit-learn once more in "
          "processes without the variable, each fraction against the dgemm rate measured beside "
          "it.\n")
        columns("What", "Threads", f"{forced}", f"{mine}", f"speed-up with {mine}")
        for row in kernel_rows(runs, rates, own, own_rates):
            what, t, d, r = row["what"], row["threads"], row["forced"], row["own"]
            if what == "dgemm":
                w(f"| OpenBLAS dgemm 4000² (GFLOP/s) | {t} | {fmt(d)} | {fmt(r)} | "
                  f"{fmt(row['speedup'], 2)} |")
            elif what == "iteration":
                w(f"| iteration, streaming engine: s (fraction of dgemm) | {t} | {fmt(d)} "
                  f"({fmt(row['forced_fraction'], 2)}) | {fmt(r)} ({fmt(row['own_fraction'], 2)}) | "
                  f"{fmt(row['speedup'], 2)} |")
                fo = row["own_fraction"]
                targets.append((f"one EM iteration at 512², {t} thread(s), on OpenBLAS's own "
                                f"kernel {mine}: ≥ {FRACTION_TARGET} of its dgemm", fmt(fo, 2),
                                fo is not None and fo >= FRACTION_TARGET))
            else:
                w(f"| `classify`, {row['iterations']} iterations (s) | {t} | {fmt(d)} | "
                  f"{fmt(r)} | {fmt(row['speedup'], 2)} |")
        if sk_own:
            forced_sk = ({run["threads"]: run.get("seconds_per_iteration") for run in sk["runs"]}
                         if sk else {})
            said = []
            for run in sk_own["runs"]:
                t, per = run["threads"], run.get("seconds_per_iteration")
                d = forced_sk.get(t)
                w(f"| scikit-learn `GaussianMixture`, s per iteration | {t} | {fmt(d)} | "
                  f"{fmt(per)} | {fmt(d / per if d and per else None, 2)} |")
                r = own.get(("BM_EngineIteration", (t,)))
                ratio = per / r["seconds"] if per and r else None
                said.append(f"{times(ratio)} on {t} thread(s)")
                if t == all_t:
                    targets.append((f"scikit-learn / ours per iteration, {t} threads, both on "
                                    f"OpenBLAS's own kernel {mine}: aim {SKLEARN_AIM:.0f}× on a "
                                    "quiet machine", times(ratio),
                                    ratio is not None and ratio >= SKLEARN_AIM))
            w(f"\nBoth on {mine}, scikit-learn / ours per iteration: {', '.join(said)}.")
        w("")

    if native:
        w("### Default build against `-DPATCHCLASS_NATIVE=ON` (-march=native)\n")
        command("em-native")
        columns("What", "Threads", "Default s", "Native s", "Native fraction of dgemm")
        for fam, label in EM_ROWS:
            for (f, a), r in sorted(native.items()):
                if f != fam:
                    continue
                d = runs.get((f, a))
                m = native_rates.get(a[0])
                frac = r["GFLOP"] / r["seconds"] / m if m else None
                w(f"| {label} | {a[0]} | {fmt(d['seconds'] if d else None)} | "
                  f"{fmt(r['seconds'])} | {fmt(frac, 2)} |")
        w("")

    # scikit-learn.
    if sk:
        w("### scikit-learn `GaussianMixture(20, covariance_type=\"full\")` on the same patches\n")
        command("sklearn")
        w(f"scikit-learn {sk['sklearn']}, {sk['patches']} patches of the same generated "
          f"{sk['height']} × {sk['width']} image. Per iteration = (fit(max_iter = "
          f"{sk['timed_iterations'] + 1}) − fit(max_iter = 1)) / {sk['timed_iterations']}, "
          "tol = 0, fixed start, after a warm-up fit on 20 000 patches, so its initialisation is not counted. "
          "Thread counts set with threadpoolctl; the pools in effect are listed. Ours: "
          f"{dict(EM_ROWS)[ours]}, the row above.\n")
        columns("Threads", "scikit-learn s / iteration", "ours s / iteration", "scikit-learn / ours", "pools")
        for run in sk["runs"]:
            t = run["threads"]
            r = runs.get((ours, (t,)))
            per = run.get("seconds_per_iteration")
            ratio = per / r["seconds"] if r and per else None
            pools = ", ".join(" ".join(str(v) for v in (p["internal_api"], p.get("version"),
                                                        p.get("architecture")) if v)
                              + f" {p['num_threads']} thr" for p in run["pools"])
            shown = fmt(per) if per else (f"not measurable: fit(k + 1) − fit(1) = "
                                          f"{fmt(run['fitk_seconds'] - run['fit1_seconds'])} s")
            w(f"| {t} | {shown} | {fmt(r['seconds'] if r else None)} | "
              f"{times(ratio)} | {pools} |")
            if t == all_t:
                targets.append((f"scikit-learn / ours per iteration, {t} threads: aim {SKLEARN_AIM:.0f}× "
                                "on a quiet machine", times(ratio),
                                ratio is not None and ratio >= SKLEARN_AIM))
            elif t == 1:
                targets.append(("scikit-learn / ours per iteration, 1 thread (reported)",
                                times(ratio), None))
        # OpenBLAS's threads in numpy suffer most from other load; scikit-learn's
        # fastest thread count is the fairer comparison for ours on all threads.
        timed = [run for run in sk["runs"] if run.get("seconds_per_iteration")]
        r_all = runs.get((ours, (all_t,)))
        if timed and r_all:
            best = min(timed, key=lambda run: run["seconds_per_iteration"])
            ratio = best["seconds_per_iteration"] / r_all["seconds"]
            w(f"\nscikit-learn's fastest thread count ({best['threads']}) against ours on "
              f"{all_t} threads: {times(ratio)}.")
            targets.append((f"scikit-learn at its fastest thread count ({best['threads']}) / ours "
                            f"on {all_t} threads (reported)", times(ratio), None))
        w("")

    # classify end to end.
    cls = sorted((a, r) for (f, a), r in runs.items() if f == "BM_Classify")
    if cls:
        w("### `classify` end to end, 512 × 512, σ = 10 (files written to a scratch folder)\n")
        command("em")
        columns("Iterations", "Threads", "Seconds", "µs per patch", "Speed-up")
        for a, r in cls:
            t1 = runs.get(("BM_Classify", (a[0], 1)), {}).get("seconds")
            w(f"| {a[0]} | {a[1]} | {fmt(r['seconds'])} | {fmt(r.get('us_per_patch'))} | "
              f"{fmt(t1 / r['seconds'] if t1 else None)} |")
        w("")

    # The denoiser's learned refiner (single precision, beside sgemm).
    ref = sorted((a, r) for (f, a), r in runs.items() if f == "BM_Refine")
    if ref:
        w("### The denoiser's learned refiner, 1024 × 1024 (single precision)\n")
        command("em")
        w("`sgemm` rate: the refiner's middle layers' weights (40 × 360) by 4096 columns, every "
          "thread running its own on one BLAS thread, in the same process.\n")
        columns("Threads", "Seconds", "GFLOP/s", "sgemm GFLOP/s", "Fraction of sgemm")
        for a, r in ref:
            w(f"| {a[0]} | {fmt(r['seconds'])} | {fmt(r.get('GFLOP/s'))} | "
              f"{fmt(r.get('sgemm_GFLOP/s'))} | {fmt(r.get('frac_sgemm'))} |")
        w("")

    # Patch grid and PNG writer.
    io_rows = [(fam, label) for fam, label in
               [("BM_PatchGrid", "image2patches 512² (grid doubles written)"),
                ("BM_WritePngGray", "write_png_f32 512² gray (float input)"),
                ("BM_WritePngRgb", "write_png_f32 506² RGB (float input)")] if (fam, ()) in runs]
    if io_rows:
        w("### Patch grid and PNG writer (calling thread only)\n")
        command("em")
        columns("Operation", "Seconds", "MB", "GB/s")
        for fam, label in io_rows:
            r = runs[(fam, ())]
            w(f"| {label} | {fmt(r['seconds'])} | {fmt(r.get('MB'))} | {fmt(r.get('GB/s'))} |")
        w("")

    # Command-line memory.
    if climem:
        w("### Command-line program: peak resident memory and time, 2 iterations\n")
        command("cli-memory")
        w("One fresh `patchclass` process per picture (8-bit gray PNG of the generated image); "
          "peak RSS = the child's ru_maxrss, the whole process (libraries included).\n")
        columns("Picture", "Patches", "Peak RSS MB", "Bytes per patch", "Seconds", "ns per patch", "")
        done = []
        for m in climem:
            pic = f"{m['width']} × {m['height']}"
            if "skipped" in m:
                w(f"| {pic} | {m['patches']} | - | - | - | - | skipped: {m['skipped']} |")
                continue
            if m["exit_status"] != 0:
                w(f"| {pic} | {m['patches']} | - | - | - | - | failed (exit {m['exit_status']}): "
                  f"{m.get('stderr', '').strip().splitlines()[-1:] or ''} |")
                continue
            done.append(m)
            w(f"| {pic} | {m['patches']} | {fmt(m['peak_rss_bytes'] / 1e6)} | "
              f"{fmt(m['bytes_per_patch'])} | {fmt(m['seconds'])} | "
              f"{fmt(m['seconds'] / m['patches'] * 1e9)} | |")
        w("")
        for h, wd, limit in (MEMORY_SMALL, MEMORY_LARGE):
            got = [m for m in done if m["height"] == h and m["width"] == wd]
            peak = max((m["peak_rss_bytes"] for m in got), default=None)
            targets.append((f"CLI peak RSS, {wd} × {h}: < {limit / 1e6:.0f} MB",
                            f"{fmt(peak / 1e6)} MB" if peak else "not run",
                            peak is not None and peak < limit))
        big = {}
        for m in done:
            if m["pixels"] >= 1024 * 1024:
                k = m["patches"]
                big[k] = (min(big.get(k, (1e300, 0))[0], m["seconds"]),
                          max(big.get(k, (0, 0))[1], m["peak_rss_bytes"]))
        for idx, label, unit, scale in ((0, "time", "ns", 1e9), (1, "memory", "B", 1.0)):
            mc = marginal_costs([(k, v[idx]) for k, v in big.items()])
            if len(mc) >= 2:
                mean = sum(mc) / len(mc)
                worst = max(abs(c - mean) / abs(mean) for c in mc) if mean else float("inf")
                targets.append((f"CLI {label} linear in the patch count (1 MP and up): cost per "
                                f"added patch at each size step within {LINEAR_TOLERANCE:.0%} of "
                                "the mean", ", ".join(f"{c * scale:.4g}" for c in mc)
                                + f" {unit}/patch; worst {worst:.1%}", worst <= LINEAR_TOLERANCE))

    # Progress.
    if progress:
        w("### Progress callbacks on a 24 MP picture\n")
        command("progress")
        w(f"{progress['width']} × {progress['height']}, {progress['iterations']} iterations, "
          f"{progress['threads']} threads: {progress['callbacks']} callbacks in "
          f"{fmt(progress['seconds'])} s; largest gap {fmt(progress['max_gap_seconds'])} s "
          f"(first callback after {fmt(progress['first_seconds'])} s).\n")
        g = progress["max_gap_seconds"]
        targets.append((f"progress at least every {PROGRESS_GAP_TARGET:.0f} s on 24 MP (largest gap)",
                        f"{fmt(g)} s", g <= PROGRESS_GAP_TARGET))

    # Evaluations of other parts.
    for path in sorted(glob.glob(os.path.join(res, "eval-*.md"))):
        title_path = path[:-3] + ".title"
        title = open(title_path).read().strip() if os.path.exists(title_path) else os.path.basename(path)
        w(f"### {title}\n")
        command(os.path.basename(path)[:-3])
        with open(path) as f:
            text = f.read().strip()
        w(text if text else "(no output)")
        w("")

    w("### Targets\n")
    columns("Target", "This run", "")
    for name, value, ok in targets:
        w(f"| {name} | {value} | {verdict(ok)} |")
    if meta.get("failed"):
        w(f"\nMeasurements that failed in this run: {meta['failed']}.")
    w("")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
