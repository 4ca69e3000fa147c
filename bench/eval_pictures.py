"""eval_pictures.py: what the Python evaluations share: scikit-image pictures
as gray levels, the 8-bit noisy copies they score, a timer and the report
writer."""

import os
import time

import numpy as np
from skimage import color


def gray255(img, rounded=False):
    """A picture as float64 gray levels on the 0 ... 255 scale (colour: its
    luminance by skimage.color.rgb2gray, alpha ignored; rounded to whole gray
    levels when asked)."""
    img = np.asarray(img)
    if img.ndim == 3:
        img = color.rgb2gray(img[..., :3]) * 255.0
        if rounded:
            img = np.round(img)
    return img.astype(np.float64)


def noisy(clean, sigma, seed):
    """clean plus Gaussian noise of sigma gray levels (generator seeded with seed),
    rounded and clipped to 0 ... 255 (float64 holding whole gray levels)."""
    rng = np.random.default_rng(seed)
    return np.clip(np.round(clean + rng.normal(0.0, sigma, clean.shape)), 0, 255)


def timed(fn, *args, **kw):
    """(fn(*args, **kw), its wall time in seconds)."""
    t = time.perf_counter()
    out = fn(*args, **kw)
    return out, time.perf_counter() - t


def report(lines, out=None):
    """Prints the Markdown lines and, when out is given, writes them there
    whole (through a temporary file renamed into place)."""
    text = "\n".join(lines) + "\n"
    print(text)
    if out:
        with open(out + ".tmp", "w") as f:
            f.write(text)
        os.replace(out + ".tmp", out)
