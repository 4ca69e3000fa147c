#!/usr/bin/python3
"""Turns the results of scripts/bench.sh into the README's Markdown tables.

Reads, from the results folder:
  bench.json         Google Benchmark JSON of patchclass_bench (default build)
  bench-native.json  the same for the -march=native build (optional)
  mem.jsonl          one mem_probe JSON object per line (256^2 .. 2048^2)
  mem-big.json       the 4096^2 one-iteration probe (optional)
  meta.json          machine, load and command facts written by bench.sh
and prints Markdown on standard output: machine, tables of figures, and each
target with whether this run met it.
"""
import argparse
import json
import math
import os
import re
import sys

# Targets checked below.
FRACTION_TARGET = 0.5      # EM step rate / machine GEMM rate, all threads
EFFICIENCY_TARGET = 0.70   # t(1) / (4 t(4))
LINEAR_TOLERANCE = 0.10    # marginal cost per patch of every size step within 10 % of their mean
MEMORY_TARGET = 1.3        # peak growth / (grid bytes + image bytes), from 512^2 up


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


def merge_probes(probes):
    """One entry per (side, iterations) from repeated mem_probe runs: the
    shortest time (least disturbed by other load) and the largest memory
    growth (the figure the memory target must hold for)."""
    merged = {}
    for p in probes:
        key = (p["side"], p["iterations"])
        m = merged.get(key)
        if m is None:
            merged[key] = dict(p, runs=1)
            continue
        m["runs"] += 1
        m["seconds"] = min(m["seconds"], p["seconds"])
        for k in ("growth_bytes", "em_growth_bytes"):
            if k in p:
                m[k] = max(m.get(k, p[k]), p[k])
        m["ratio"] = m["growth_bytes"] / (m["grid_bytes"] + m["image_bytes"])
    return [merged[k] for k in sorted(merged)]


def to_seconds(value, unit):
    return value * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]


def index_runs(doc):
    """{(family, (args...)): run} over the non-aggregate runs of a benchmark
    JSON. With repetitions the fastest run of each benchmark is kept (best of
    N is the figure least disturbed by other load); for BM_Gemm the run with
    the best round."""
    runs = {}
    if not doc:
        return runs
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        parts = b["run_name"].split("/")
        args = []
        for p in parts[1:]:
            if ":" in p and not p.startswith("min_time"):
                args.append(int(p.split(":")[1]))
        b["seconds"] = to_seconds(b["real_time"], b["time_unit"])
        key = (parts[0], tuple(args))
        old = runs.get(key)
        if parts[0] == "BM_Gemm":
            better = old is None or b.get("best_GFLOP/s", 0) > old.get("best_GFLOP/s", 0)
        else:
            better = old is None or b["seconds"] < old["seconds"]
        if better:
            runs[key] = b
    # Rates of the kept run from its own time; its machine rate is the one
    # measured right after it (gemm_GFLOP/s counter).
    for (fam, args), r in runs.items():
        if "GFLOP" in r and r["seconds"] > 0:
            r["GFLOP/s"] = r["GFLOP"] / r["seconds"]
            if r.get("gemm_GFLOP/s"):
                r["frac_gemm"] = r["GFLOP/s"] / r["gemm_GFLOP/s"]
    return runs


def fmt(x, digits=3):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "-"
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.{digits}g}"


def verdict(ok):
    return "met" if ok else "**not met**"


def thread_counts(runs, family):
    return sorted({args[-1] for (fam, args) in runs if fam == family})


def marginal_costs(points):
    """Cost of one added patch between consecutive sizes: (y2 - y1) / (x2 - x1)
    over (x, y) points sorted by x. Linear growth means these are all equal,
    whatever the fixed cost."""
    pts = sorted(points)
    return [(y1 - y0) / (x1 - x0) for (x0, y0), (x1, y1) in zip(pts, pts[1:]) if x1 > x0]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--results", required=True, help="folder with the result files")
    args = ap.parse_args()
    res = args.results

    meta = load_json(os.path.join(res, "meta.json")) or {}
    doc = load_json(os.path.join(res, "bench.json"))
    if doc is None:
        print("report: no bench.json in " + res, file=sys.stderr)
        return 1
    runs = index_runs(doc)
    native = index_runs(load_json(os.path.join(res, "bench-native.json")))
    ndoc = load_json(os.path.join(res, "bench-native.json"))
    mem = merge_probes(load_lines(os.path.join(res, "mem.jsonl")))
    big = load_json(os.path.join(res, "mem-big.json"))
    mem_native = merge_probes(load_lines(os.path.join(res, "mem-native.jsonl")))
    ctx = doc.get("context", {})
    out = []
    w = out.append
    targets = []

    w("## Performance on this machine\n")
    w(f"Produced by `{meta.get('command', 'make bench')}` on {meta.get('date', '?')} "
      f"(commit {meta.get('commit', '?')}).\n")
    w("| | |\n|---|---|")
    w(f"| CPU | {meta.get('cpu', '?')}, {meta.get('cores', '?')} cores "
      f"({ctx.get('num_cpus', '?')} CPUs seen by the benchmark, "
      f"{fmt(ctx.get('mhz_per_cpu'))} MHz) |")
    w(f"| Memory | {meta.get('memory', '?')} |")
    w(f"| Compiler | {meta.get('compiler', '?')}, Release (-O3) |")
    w(f"| Vector instructions (Eigen) | default build: {ctx.get('eigen_simd', '?')}"
      + (f"; native build: {ndoc['context'].get('eigen_simd', '?')}" if ndoc else "") + " |")
    w(f"| Threads | 1, 2, 4 and all = {ctx.get('threads_all', '?')} (OpenMP) |")
    w(f"| Mixture | {ctx.get('mixture', '?')} |")
    w(f"| Load average | before {meta.get('load_before', '?')}, after {meta.get('load_after', '?')} |")
    w("")

    # Matrix-product reference rates.
    w("### Matrix-product rate of the machine (double precision, GFLOP/s)\n")
    w("`gemm 1024³`: T independent 1024 × 1024 × 1024 products, one per thread "
      "(best round). Each EM step is compared with the same measurement repeated right "
      "after the step (column Machine GFLOP/s below), so that both see the same load from "
      "the rest of the machine. The two shape rows run only "
      "the products a step over whole patch rows needs, at the step's own shapes "
      "(E: 481 × 49 by 49 × 506 per patch row; M: W_kᵀ Xc and Xc U per row and component).\n")
    tcs = thread_counts(runs, "BM_Gemm")
    w("| | " + " | ".join(f"{t} thr" for t in tcs) + " |")
    w("|---|" + "---|" * len(tcs))
    for fam, label, key in [("BM_Gemm", "gemm 1024³", "best_GFLOP/s"),
                            ("BM_GemmEStepShape", "E-step shapes", "GFLOP/s"),
                            ("BM_GemmMStepShape", "M-step shapes", "GFLOP/s")]:
        cells = [fmt(runs.get((fam, (t,)), {}).get(key)) for t in tcs]
        w(f"| {label} | " + " | ".join(cells) + " |")
    w("")

    # EM steps.
    w("### EM steps on a 512 × 512 image (506 × 506 = 256 036 patches)\n")
    e1 = next((r for (f, _), r in runs.items() if f == "BM_Expectation"), {})
    m1 = next((r for (f, _), r in runs.items() if f == "BM_Maximisation"), {})
    w("FLOPs counted per patch (D = 49, K = 20, Σn_k = 18·24 + 48 + 1 = 481): expectation "
      f"2·D·Σn_k = 47 138, {fmt(e1.get('GFLOP'), 4)} GFLOP per step; maximisation "
      f"4·D·Σn_k + 2·D·K = 96 236, {fmt(m1.get('GFLOP'), 4)} GFLOP per step. Only "
      "matrix-product FLOPs are counted; the O(D) sums, exp/log, the n_k × n_k solves and "
      "the 20 eigen decompositions are not. Fraction = achieved rate / the 1024³ GEMM rate "
      "on the same threads. Of the repetitions the fastest is shown.\n")
    w("Efficiency = speed-up / threads. Machine efficiency is the same for the GEMM "
      "reference measured beside each step: when other load holds the machine back, both "
      "drop together, while the fraction stays.\n")
    w("| Step | Threads | Seconds | GFLOP/s | Machine GFLOP/s | Fraction | Speed-up | Efficiency | Machine efficiency |")
    w("|---|---|---|---|---|---|---|---|---|")
    for fam, label in [("BM_Expectation", "expectation"), ("BM_Maximisation", "maximisation")]:
        r1 = runs.get((fam, (1,)), {})
        t1, g1 = r1.get("seconds"), r1.get("gemm_GFLOP/s")
        for t in thread_counts(runs, fam):
            r = runs[(fam, (t,))]
            sp = t1 / r["seconds"] if t1 else None
            me = r.get("gemm_GFLOP/s") / (t * g1) if g1 and r.get("gemm_GFLOP/s") else None
            w(f"| {label} | {t} | {fmt(r['seconds'])} | {fmt(r.get('GFLOP/s'))} | "
              f"{fmt(r.get('gemm_GFLOP/s'))} | {fmt(r.get('frac_gemm'), 2)} | {fmt(sp)} | "
              f"{fmt(sp / t if sp else None, 2)} | {fmt(me, 2)} |")
    w("")

    # classify end to end.
    w("### `classify` end to end, 512 × 512, σ = 10\n")
    w("| Iterations | Threads | Seconds | µs per patch | Speed-up | Efficiency |")
    w("|---|---|---|---|---|---|")
    for n in (1, 5):
        t1 = runs.get(("BM_Classify", (n, 1)), {}).get("seconds")
        for (fam, a), r in sorted(runs.items()):
            if fam != "BM_Classify" or a[0] != n:
                continue
            sp = t1 / r["seconds"] if t1 else None
            w(f"| {n} | {a[1]} | {fmt(r['seconds'])} | {fmt(r.get('us_per_patch'))} | "
              f"{fmt(sp)} | {fmt(sp / a[1] if sp else None, 2)} |")
    w("")

    # Patch grid and PNG writer.
    w("### Patch grid and PNG writer (calling thread only)\n")
    w("| Operation | Seconds | MB | GB/s |")
    w("|---|---|---|---|")
    for fam, label in [("BM_PatchGrid", "image2patches 512² (grid doubles written)"),
                       ("BM_WritePngGray", "write_png_f32 512² gray (float input)"),
                       ("BM_WritePngRgb", "write_png_f32 506² RGB (float input)")]:
        r = runs.get((fam, ()))
        if r:
            w(f"| {label} | {fmt(r['seconds'])} | {fmt(r.get('MB'))} | {fmt(r.get('GB/s'))} |")
    w("")

    # Native build comparison.
    if native:
        w("### Default build against `-DPATCHCLASS_NATIVE=ON` (-march=native)\n")
        w("| Benchmark | Threads | Default s | Native s | Native GFLOP/s | Native fraction |")
        w("|---|---|---|---|---|---|")
        for (fam, a), r in sorted(native.items()):
            d = runs.get((fam, a))
            if not d:
                continue
            name = fam.replace("BM_", "") + ("" if len(a) < 2 else f" N={a[0]}")
            gf = r.get("best_GFLOP/s", r.get("GFLOP/s"))
            w(f"| {name} | {a[-1]} | {fmt(d['seconds'])} | {fmt(r['seconds'])} | {fmt(gf)} | "
              f"{fmt(r.get('frac_gemm'), 2)} |")
        w("")

    # Memory.
    w("### Memory of one `classify` call (fresh process per size)\n")
    w("Growth = peak resident set (VmHWM) during the call minus the baseline taken after "
      "the library is loaded and the caller's image is written. Grid bytes = R·C·(D + K)·8; "
      "image bytes = H·W·8 (classify's own copy). Repeated runs: the shortest time and the "
      "largest growth. \"Of it EM loop\" is the peak read when the "
      "last EM iteration has finished, before the label map is rendered. The native build is "
      "shown for comparison; the targets use the default build.\n")
    w("| Build | Image | Iterations | Threads | Seconds | ns per patch | Growth MB | of it EM loop MB | Grid MB | Image MB | Ratio | EM-loop ratio |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|")
    rows = list(mem) + ([big] if big else [])
    for build, group in [("default", rows), ("native", mem_native)]:
        for m in group:
            em = m.get("em_growth_bytes", float("nan"))
            w(f"| {build} | {m['side']}² | {m['iterations']} | {m['threads']} | {fmt(m['seconds'])} | "
              f"{fmt(m['seconds'] / m['patches'] * 1e9)} | {fmt(m['growth_bytes'] / 1e6)} | "
              f"{fmt(em / 1e6)} | {fmt(m['grid_bytes'] / 1e6)} | {fmt(m['image_bytes'] / 1e6)} | "
              f"{fmt(m['ratio'], 3)} | {fmt(em / (m['grid_bytes'] + m['image_bytes']), 3)} |")
    if meta.get("big_skipped"):
        w(f"\n4096² not run: {meta['big_skipped']}")
    w("")

    # Profiles (BENCH_PROFILE=1).
    profiles = [(step, os.path.join(res, f"profile-{step}.txt"))
                for step in ("expectation", "maximisation")]
    profiles = [(step, path) for step, path in profiles if os.path.exists(path)]
    if profiles:
        w("### Where the time goes: perf profile of the single-threaded steps\n")
        w("Samples of the whole benchmark process with one thread (the timed step repeated "
          "for 5 s). The GEMM reference is counted under patchclass_bench; the set-up (the "
          "patch grid and one expectation step for the responsibilities) falls in the "
          "library's own rows.\n")
        for step, path in profiles:
            w(f"**{step}**\n")
            w("| Samples | Object | Symbol |")
            w("|---|---|---|")
            with open(path) as f:
                for line in f:
                    parts = line.split(None, 3)
                    if len(parts) < 4 or not parts[0].endswith("%") or line.lstrip().startswith("#"):
                        continue
                    sym = re.split(r"\s{2,}", parts[3].strip())[0]
                    while re.search(r"<[^<>]*>", sym):  # drop template arguments
                        sym = re.sub(r"<[^<>]*>", "‹›", sym)
                    w(f"| {parts[0]} | {parts[1]} | `{sym}` |")
            stat = os.path.join(res, f"perfstat-{step}.txt")
            if os.path.exists(stat):
                with open(stat) as f:
                    for line in f:
                        if "insn per cycle" in line:
                            w(f"\nInstructions per cycle over the run: {line.split('#')[1].split('insn')[0].strip()}")
            w("")

    # Targets.
    all_t = max(thread_counts(runs, "BM_Expectation") or [0])
    for fam, label in [("BM_Expectation", "expectation"), ("BM_Maximisation", "maximisation")]:
        r = runs.get((fam, (all_t,)))
        if r:
            f = r.get("frac_gemm", 0.0)
            targets.append((f"{label} step at ≥ {FRACTION_TARGET:.0%} of the matrix-product rate, "
                            f"{all_t} threads", f"{f:.2f}", f >= FRACTION_TARGET))
    for fam, a1, a4, label in [("BM_Expectation", (1,), (4,), "expectation"),
                               ("BM_Maximisation", (1,), (4,), "maximisation"),
                               ("BM_Classify", (5, 1), (5, 4), "classify N = 5")]:
        r1, r4 = runs.get((fam, a1)), runs.get((fam, a4))
        if r1 and r4:
            eff = r1["seconds"] / (4 * r4["seconds"])
            value = f"{eff:.0%}"
            if r1.get("gemm_GFLOP/s") and r4.get("gemm_GFLOP/s"):
                value += (f" (machine GEMM beside it: "
                          f"{r4['gemm_GFLOP/s'] / (4 * r1['gemm_GFLOP/s']):.0%})")
            targets.append((f"{label}: parallel efficiency 1 → 4 threads ≥ {EFFICIENCY_TARGET:.0%}",
                            value, eff >= EFFICIENCY_TARGET))
    # Linear growth: the cost of one more patch is the same at every size step
    # (a fixed cost is allowed); measured on the two-iteration probes.
    for key, label, unit, scale in [("seconds", "time", "ns", 1e9),
                                    ("growth_bytes", "memory", "B", 1.0)]:
        mc = marginal_costs([(m["patches"], m[key]) for m in mem])
        if len(mc) >= 2:
            mean = sum(mc) / len(mc)
            worst = max(abs(c - mean) / mean for c in mc)
            steps = " → ".join(f"{m['side']}²" for m in sorted(mem, key=lambda m: m["patches"]))
            targets.append((f"{label} linear in the patch count: cost per added patch at each "
                            f"size step ({steps}) within {LINEAR_TOLERANCE:.0%} of the mean",
                            ", ".join(f"{c * scale:.4g}" for c in mc) + f" {unit}/patch; "
                            f"worst {worst:.1%}", worst <= LINEAR_TOLERANCE))
    big_rows = [m for m in rows if m["side"] >= 512]
    if big_rows:
        worst = max(m["ratio"] for m in big_rows)
        targets.append((f"peak memory growth ≤ {MEMORY_TARGET} × (grid + image), 512² and up",
                        f"worst {worst:.3f}", worst <= MEMORY_TARGET))
    w("### Targets\n")
    w("| Target | This run | |")
    w("|---|---|---|")
    for name, value, ok in targets:
        w(f"| {name} | {value} | {verdict(ok)} |")
    w("")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
