#!/usr/bin/env python3
"""wait_policy.py: patchclass.denoise under OpenMP's default settings,
GOMP_SPINCOUNT=10000 and OMP_WAIT_POLICY=passive, alternating.

    PATCHCLASS_LIBRARY=build/classify.so PYTHONPATH=python \
        /usr/bin/python3 bench/wait_policy.py [--rounds 2] [--repeat 7]

Picture: scikit-image's camera (centre crop 256 x 256), sigma 20, noise as in
eval_denoise.py; all threads. The settings are read when the OpenMP runtime
starts, so each (round, setting) runs in its own process; it times --repeat
calls and prints the best and the median. Run it beside other jobs to see how
each setting copes with shared cores.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = [("default", {}), ("GOMP_SPINCOUNT=10000", {"GOMP_SPINCOUNT": "10000"}),
            ("OMP_WAIT_POLICY=passive", {"OMP_WAIT_POLICY": "passive"})]


def measure(repeat):
    import numpy as np
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    import patchclass
    from eval_denoise import pictures
    from eval_pictures import noisy

    y = noisy(pictures()["camera"], 20, 2001).astype(np.uint8)
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        patchclass.denoise(y, sigma=20)
        times.append(time.perf_counter() - t)
    times.sort()
    print(f"{times[0]:.3f} {times[len(times) // 2]:.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        measure(args.repeat)
        return
    print("| round | setting | best (s) | median (s) |\n|---|---|---|---|")
    for r in range(1, args.rounds + 1):
        for name, extra in SETTINGS:
            env = {k: v for k, v in os.environ.items()
                   if k not in ("GOMP_SPINCOUNT", "OMP_WAIT_POLICY")}
            env.update(extra)
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure",
                                  "--repeat", str(args.repeat)], env=env, check=True,
                                 capture_output=True, text=True).stdout.split()
            print(f"| {r} | {name} | {out[0]} | {out[1]} |", flush=True)


if __name__ == "__main__":
    main()
