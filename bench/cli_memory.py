#!/usr/bin/python3
"""Peak resident memory and wall time of the command-line program on
generated pictures of several sizes, one fresh process per run.

    cli_memory.py --cli build/cli/patchclass --image-tool build/bench/bench_image
                  [--sizes 512x512,1024x1024,...] [--iterations 2] [--reps 1]
                  [--out cli_memory.jsonl]

Each size HxW is written once as an 8-bit gray PNG by bench_image (the
benchmark image: flat areas, texture, edges, noise sigma = 10) into a scratch
folder, then `patchclass PICTURE --sigma 10 --iterations N --quiet
--output-dir DIR` runs as a child; its peak resident set is the child's
ru_maxrss from wait4() and its time the wall time around it. A size is
skipped, with the reason recorded, when the memory it would need by the
bytes per pixel seen so far (at least 100 bytes per pixel, and 1 GB to
spare) exceeds MemAvailable, so a shared machine is never pushed to swap.
One JSON object per run goes to --out and to standard output.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def mem_available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def run_child(argv):
    """(exit status, peak RSS bytes, seconds, stderr tail) of one child."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_maxrss * 1024, seconds, err.decode(errors="replace")[-400:]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", required=True)
    ap.add_argument("--image-tool", required=True)
    ap.add_argument("--sizes", default="512x512,1024x1024,2048x2048,3000x4000,4000x6000",
                    help="comma-separated HEIGHTxWIDTH")
    ap.add_argument("--iterations", type=int, default=2)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--threads", type=int, default=0, help="--threads for the CLI (0: its default)")
    ap.add_argument("--out")
    args = ap.parse_args()
    for tool in (args.cli, args.image_tool):
        if not os.access(tool, os.X_OK):
            print(f"cli_memory: {tool} is not an executable; build it first (make bench)",
                  file=sys.stderr)
            return 1
    sizes = []
    for s in args.sizes.split(","):
        try:
            h, w = (int(v) for v in s.lower().split("x"))
        except ValueError:
            print(f"cli_memory: expected sizes as HEIGHTxWIDTH, got {s!r}", file=sys.stderr)
            return 1
        sizes.append((h, w))

    out = open(args.out, "a") if args.out else None
    bytes_per_pixel = 100.0
    scratch = tempfile.mkdtemp(prefix="patchclass-climem-")
    failed = False
    try:
        for h, w in sizes:
            pixels = h * w
            patches = (h - 6) * (w - 6)
            picture = os.path.join(scratch, f"{h}x{w}.png")
            need = bytes_per_pixel * pixels + (1 << 30)
            avail = mem_available_bytes()
            base = {"height": h, "width": w, "pixels": pixels, "patches": patches,
                    "iterations": args.iterations}
            if need > avail:
                rec = dict(base, skipped=f"needs about {need / 1e9:.1f} GB by "
                                         f"{bytes_per_pixel:.0f} B/pixel, {avail / 1e9:.1f} GB available")
                print(json.dumps(rec), flush=True)
                if out:
                    print(json.dumps(rec), file=out, flush=True)
                continue
            subprocess.run([args.image_tool, str(h), str(w), picture], check=True)
            for _ in range(args.reps):
                dest = os.path.join(scratch, "out")
                argv = [args.cli, picture, "--sigma", "10", "--iterations", str(args.iterations),
                        "--quiet", "--output-dir", dest]
                if args.threads > 0:
                    argv += ["--threads", str(args.threads)]
                rc, peak, seconds, err = run_child(argv)
                shutil.rmtree(dest, ignore_errors=True)
                rec = dict(base, exit_status=rc, peak_rss_bytes=peak, seconds=seconds,
                           bytes_per_patch=peak / patches)
                if rc != 0:
                    rec["stderr"] = err
                    failed = True
                print(json.dumps(rec), flush=True)
                if out:
                    print(json.dumps(rec), file=out, flush=True)
                if rc == 0:
                    bytes_per_pixel = max(bytes_per_pixel, 1.5 * peak / pixels)
            os.remove(picture)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        if out:
            out.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
