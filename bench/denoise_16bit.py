#!/usr/bin/python3
"""patchclass.denoise on a 16-bit picture with little noise: sigma estimated
against sigma given, beside the noisy input.

    PATCHCLASS_LIBRARY=build/classify.so PYTHONPATH=python \
        /usr/bin/python3 bench/denoise_16bit.py

scikit-image's camera, rows and columns 128 ... 383, blurred by a Gaussian
of 1 pixel (so that its 8-bit steps are gone), times 257 (the 0 ... 65535
scale); Gaussian noise of sigma 5, 20, 50, 100 and 300 (seed 1), rounded and
clipped to 16 bits. PSNR in dB with data range 65535 against the clean
picture: the noisy input, denoise(sigma=None) and denoise(sigma=the true
noise), and the estimate_sigma of the noisy picture.
"""
import os
import sys

import numpy as np
from scipy.ndimage import gaussian_filter
from skimage import data
from skimage.metrics import peak_signal_noise_ratio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import patchclass  # noqa: E402


def main():
    clean = gaussian_filter(data.camera().astype(np.float64), 1.0)[128:384, 128:384] * 257.0
    print("| noise (of 65535) | estimate | noisy | sigma estimated | sigma given |")
    print("|---|---|---|---|---|")
    for sigma in (5, 20, 50, 100, 300):
        rng = np.random.default_rng(1)
        noisy = np.clip(np.round(clean + rng.normal(0.0, sigma, clean.shape)), 0, 65535)
        noisy = noisy.astype(np.uint16)
        scores = [peak_signal_noise_ratio(clean, x, data_range=65535) for x in
                  (noisy, patchclass.denoise(noisy), patchclass.denoise(noisy, sigma=sigma))]
        print(f"| {sigma} | {patchclass.estimate_sigma(noisy):.1f} | " +
              " | ".join(f"{s:.2f}" for s in scores) + " |")


if __name__ == "__main__":
    main()
