"""synthetic_scene.py: a generated gray picture with known content, for the
distributed tests and the Dask benchmark.

scene(h, w, seed, block) is uint8: a grid of block x block cells, each a
step edge through its centre (dark 60, light 190) at one of the 18 angles
k * 10 degrees, a sinusoidal texture around 128, or flat gray 110; plus
Gaussian noise of sigma NOISE (fixed seed), rounded and clipped to 8 bits.
"""

import numpy as np

NOISE = 10.0


def scene(h, w, seed, block=64):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    angle = ((y // block) * 7 + (x // block) * 3) % 18 * (np.pi / 18)
    cy, cx = (y // block + 0.5) * block, (x // block + 0.5) * block
    edge = np.where((x - cx) * np.sin(angle) + (y - cy) * np.cos(angle) > 0, 190.0, 60.0)
    kind = ((y // block) + 2 * (x // block)) % 5
    texture = 128.0 + 40.0 * np.sin(x / 3.1) * np.cos(y / 2.3)
    img = np.where(kind == 0, 110.0, np.where(kind == 1, texture, edge)).astype(np.float32)
    img += rng.normal(0.0, NOISE, img.shape).astype(np.float32)
    return np.clip(np.floor(img + 0.5), 0, 255).astype(np.uint8)
