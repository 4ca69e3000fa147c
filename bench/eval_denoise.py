#!/usr/bin/env python3
"""eval_denoise.py: patchclass.denoise against scikit-image's denoisers.

    PATCHCLASS_LIBRARY=build/classify.so PYTHONPATH=python \
        /usr/bin/python3 bench/eval_denoise.py [--out bench/results/denoise.md] [--quick]
        [--colour]

Pictures: scikit-image's camera, page, text, rocket and retina (gray, centre
crops of at most 256 x 256), none of them among the nine pictures the
built-in tables were trained on. Noise: Gaussian, sigma in {10, 20, 30, 50}
gray levels, rounded and clipped to 8 bits, one fixed seed per picture and
sigma. Competitors get 0-1 data and the true sigma: denoise_nl_means
(fast_mode=True, 7 x 7 patches, search distance 11, h tuned), denoise_wavelet
(BayesShrink, soft), denoise_tv_chambolle (weight tuned); h and weight are
tuned per sigma on a separate picture (the luminance of ihc). PSNR (data
range 255) and SSIM are taken on the float outputs on the 0..255 scale.
Times: wall time per megapixel of each call, ours with all threads.

--colour: the colour pictures rocket, retina, hubble_deep_field and
colorwheel (RGB crops), independent noise in every sample, every method with
channel_axis=-1 (the wavelet in YCbCr, its best colour mode), tuned on ihc
in colour; beside patchclass.denoise, the gray denoiser run on R, G and B
separately ("per_channel"). PSNR over all samples, SSIM per channel
averaged.
"""

import argparse
import os
import sys

import numpy as np
from skimage import data
from skimage.metrics import peak_signal_noise_ratio, structural_similarity
from skimage.restoration import denoise_nl_means, denoise_tv_chambolle, denoise_wavelet

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import patchclass  # noqa: E402
from eval_pictures import gray255, noisy, report, timed  # noqa: E402

SIGMAS = (10, 20, 30, 50)
NLM_H = (0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1.0)  # h = factor * sigma
TV_WEIGHT = (0.3, 0.5, 0.7, 1.0, 1.4, 2.0)   # weight = factor * sigma (0-1 units)
CROP = 256


# None for gray pictures, -1 with --colour (set in main): the channel axis
# every method and score is given.
AXIS = None


def centre_crop(img, size=CROP):
    h, w = img.shape[:2]
    r0, c0 = max(0, (h - size) // 2), max(0, (w - size) // 2)
    return img[r0:r0 + size, c0:c0 + size]


def colour255(img):
    """RGB of a picture as float64 on the 0 ... 255 scale (alpha dropped)."""
    return np.asarray(img)[..., :3].astype(np.float64)


def pictures():
    if AXIS is None:
        return {name: centre_crop(gray255(getattr(data, name)()))
                for name in ("camera", "page", "text", "rocket", "retina")}
    return {name: centre_crop(colour255(getattr(data, name)()))
            for name in ("rocket", "retina", "hubble_deep_field", "colorwheel")}


def psnr(clean, out):
    return peak_signal_noise_ratio(clean, out, data_range=255)


def ssim(clean, out):
    return structural_similarity(clean, out, data_range=255, channel_axis=AXIS)


def nlm(y01, s, factor):
    return denoise_nl_means(y01, patch_size=7, patch_distance=11, h=factor * s, sigma=s,
                            fast_mode=True, channel_axis=AXIS)


def tv(y01, s, factor):
    return denoise_tv_chambolle(y01, weight=factor * s, channel_axis=AXIS)


def wavelet(y01, s):
    return denoise_wavelet(y01, sigma=s, method="BayesShrink", mode="soft", rescale_sigma=True,
                           channel_axis=AXIS, convert2ycbcr=AXIS is not None)


def ours(y, s):
    return patchclass.denoise(y.astype(np.uint8), sigma=s, channel_axis=AXIS)


def per_channel(y, s):
    """The gray denoiser on R, G and B separately (beside ours in --colour)."""
    return np.stack([patchclass.denoise(y[..., c].astype(np.uint8), sigma=s)
                     for c in range(y.shape[-1])], axis=-1)


def tune(clean, sigma, fn, grid, seed):
    y01 = noisy(clean, sigma, seed) / 255.0
    scores = [psnr(clean, fn(y01, sigma / 255.0, f) * 255.0) for f in grid]
    return grid[int(np.argmax(scores))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=None, help="write the Markdown table here as well")
    ap.add_argument("--quick", action="store_true",
                    help="two pictures (camera and page, or rocket and retina) at sigma 20 and 50")
    ap.add_argument("--colour", action="store_true", help="the colour pictures (see above)")
    args = ap.parse_args()
    global AXIS
    AXIS = -1 if args.colour else None

    pics = pictures()
    sigmas = SIGMAS
    if args.quick:
        pics = {k: pics[k] for k in list(pics)[:2]}
        sigmas = (20, 50)
    ihc = data.immunohistochemistry()
    tuning = centre_crop(gray255(ihc) if AXIS is None else colour255(ihc))
    params = {s: (tune(tuning, s, nlm, NLM_H, 1000 + s), tune(tuning, s, tv, TV_WEIGHT, 2000 + s))
              for s in sigmas}

    mine = ("patchclass",) if AXIS is None else ("patchclass", "per_channel")
    methods = ("nl_means", "wavelet", "tv")
    rows, times = [], {m: [0.0, 0] for m in mine + methods}
    for s in sigmas:
        for i, (name, clean) in enumerate(pics.items()):
            y = noisy(clean, s, 100 * s + i)
            y01, s01 = y / 255.0, s / 255.0
            h_f, tv_f = params[s]
            calls = {"patchclass": lambda: ours(y, s), "per_channel": lambda: per_channel(y, s),
                     "nl_means": lambda: nlm(y01, s01, h_f) * 255.0,
                     "wavelet": lambda: wavelet(y01, s01) * 255.0,
                     "tv": lambda: tv(y01, s01, tv_f) * 255.0}
            outs = {}
            for m in mine + methods:
                outs[m], t = timed(calls[m])
                times[m][0] += t
                times[m][1] += clean.shape[0] * clean.shape[1]
            row = {"sigma": s, "picture": name, "noisy": psnr(clean, y)}
            for m, o in outs.items():
                row[m] = (psnr(clean, o), ssim(clean, o))
            rows.append(row)
            # progress on standard error: standard output is the Markdown report
            print(f"sigma {s:2d} {name:7s} " + " ".join(
                f"{m} {row[m][0]:.2f}/{row[m][1]:.3f}" for m in outs), file=sys.stderr, flush=True)

    kind = "" if AXIS is None else " (colour)"
    lines = [f"## Denoising{kind}: patchclass.denoise against scikit-image", "",
             f"Produced by `bench/eval_denoise.py{' --colour' if kind else ''}` "
             f"({len(os.sched_getaffinity(0))} CPUs, load "
             f"average {' '.join(f'{v:.1f}' for v in os.getloadavg())} at the end; times are "
             "disturbed by other load). PSNR in dB (data range 255) / SSIM; "
             "best of the three = the best scikit-image PSNR of that picture.", "",
             "| sigma | picture | noisy | " + " | ".join(mine + methods) + " | gain over best |",
             "|---|---|---|" + "---|" * len(mine + methods) + "---|"]
    verdicts = []
    for s in sigmas:
        sel = [r for r in rows if r["sigma"] == s]
        gains = []
        for r in sel:
            best = max(methods, key=lambda m: r[m][0])
            gain = r["patchclass"][0] - r[best][0]
            gains.append(gain)
            ssim_ok = r["patchclass"][1] >= r[best][1]
            lines.append(f"| {s} | {r['picture']} | {r['noisy']:.2f} | " + " | ".join(
                f"{r[m][0]:.2f} / {r[m][1]:.3f}" for m in mine + methods) +
                f" | {gain:+.2f}{'' if ssim_ok else ' (SSIM below)'} |")
        mean = {m: np.mean([r[m][0] for r in sel]) for m in mine + methods}
        lines.append(f"| {s} | **mean** | | **{mean['patchclass']:.2f}** | " +
                     "".join(f"{mean[m]:.2f} | " for m in mine[1:] + methods) +
                     f"**{np.mean(gains):+.2f}** |")
        # the best of the three at this sigma: the one with the highest mean PSNR
        top = max(methods, key=lambda m: mean[m])
        verdicts.append({
            "sigma": s, "top": top, "over_top": mean["patchclass"] - mean[top],
            "worst_vs_top": min(r["patchclass"][0] - r[top][0] for r in sel),
            "ssim_vs_top": all(r["patchclass"][1] >= r[top][1] for r in sel),
            "mean_gain": np.mean(gains), "worst_gain": min(gains),
            "ssim_vs_each": all(r["patchclass"][1] >= max(r[m][1] for m in methods) for r in sel)})

    def met(ok):
        return "met" if ok else "NOT met"
    lines += ["", "Against the best of the three at each sigma (the one with the highest mean PSNR):",
              "", "| sigma | best of the three | mean PSNR above it (target >= 1.5 dB) "
              "| worst picture against it (target >= 0) | SSIM never below it |",
              "|---|---|---|---|---|"]
    for v in verdicts:
        lines.append(f"| {v['sigma']} | {v['top']} | {v['over_top']:+.2f} {met(v['over_top'] >= 1.5)}"
                     f" | {v['worst_vs_top']:+.2f} {met(v['worst_vs_top'] >= 0)} "
                     f"| {met(v['ssim_vs_top'])} |")
    lines += ["", "Stricter, against the best of the three on each picture separately:", "",
              "| sigma | mean gain over each picture's best | worst picture | SSIM never below "
              "that picture's best |", "|---|---|---|---|"]
    for v in verdicts:
        lines.append(f"| {v['sigma']} | {v['mean_gain']:+.2f} {met(v['mean_gain'] >= 1.5)} | "
                     f"{v['worst_gain']:+.2f} {met(v['worst_gain'] >= 0)} | "
                     f"{met(v['ssim_vs_each'])} |")
    lines += ["", "| method | seconds per megapixel |", "|---|---|"]
    for m, (t, n) in times.items():
        lines.append(f"| {m} | {t / n * 1e6:.2f} |")
    tp, tn = times["patchclass"], times["nl_means"]
    ratio = (tp[0] / tp[1]) / (tn[0] / tn[1])
    lines += ["", f"patchclass / nl_means(fast_mode) time: {ratio:.2f} "
              f"({'met' if ratio <= 1.0 else 'NOT met'}, target <= 1)",
              "", "Tuned on ihc: " + ", ".join(f"sigma {s}: h = {params[s][0]} sigma, "
                                               f"TV weight = {params[s][1]} sigma"
                                               for s in sigmas)]
    report(lines, args.out)


if __name__ == "__main__":
    main()
