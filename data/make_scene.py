#!/usr/bin/python3
"""Generates data/scene.png, the bundled default input of `make demo`.

A 256 x 256 8-bit gray picture on a 4 x 4 grid of 64 x 64 tiles, each a
60 x 60 picture framed by 2 pixels of gray 128 so that the tiles stay apart:
12 tiles hold one straight step edge through the tile centre, at 0, 15, ...,
165 degrees (dark 60 on one side, light 190 on the other, anti-aliased by
8 x 8 supersampling); 2 tiles are flat (gray 110 and 210); 2 tiles are
texture (smoothed random grain around gray 128, fixed seed). The picture is
clean: `patchclass --add-noise` adds the noise.

Usage: /usr/bin/python3 data/make_scene.py [OUTPUT.png]   (default: data/scene.png)
"""

import pathlib
import sys

import numpy as np
from PIL import Image

TILE = 64
FRAME = 2
INNER = TILE - 2 * FRAME
FRAME_GRAY = 128.0
GRID = 4
SUPERSAMPLE = 8
DARK, LIGHT = 60.0, 190.0
SEED = 20240607


def edge_tile(angle_deg):
    """A step edge through the tile centre; the edge runs at angle_deg from the x axis."""
    s = (np.arange(INNER * SUPERSAMPLE) + 0.5) / SUPERSAMPLE - INNER / 2
    x, y = np.meshgrid(s, s)
    t = np.deg2rad(angle_deg)
    # Signed distance to the line through the centre with direction (cos t, -sin t)
    # in image coordinates (y grows downwards, so angles turn counter-clockwise).
    side = x * np.sin(t) + y * np.cos(t) > 0
    fine = np.where(side, LIGHT, DARK)
    return fine.reshape(INNER, SUPERSAMPLE, INNER, SUPERSAMPLE).mean(axis=(1, 3))


def texture_tile(rng, grain):
    """Random grain, box-smoothed over grain x grain pixels, around gray 128."""
    noise = rng.normal(0.0, 1.0, size=(INNER + grain, INNER + grain))
    kernel = np.ones(grain) / grain
    smooth = np.apply_along_axis(lambda r: np.convolve(r, kernel, mode="valid"), 1, noise)
    smooth = np.apply_along_axis(lambda c: np.convolve(c, kernel, mode="valid"), 0, smooth)
    smooth = smooth[:INNER, :INNER]
    return 128.0 + 45.0 * smooth / smooth.std()


def make_scene():
    rng = np.random.default_rng(SEED)
    tiles = [edge_tile(a) for a in range(0, 180, 15)]
    tiles[3:3] = [np.full((INNER, INNER), 110.0)]      # flat, after 0, 15, 30 degrees
    tiles[8:8] = [texture_tile(rng, 2)]               # fine texture
    tiles[12:12] = [texture_tile(rng, 4)]             # coarser texture
    tiles.append(np.full((INNER, INNER), 210.0))        # flat, bottom right
    tiles = [np.pad(t, FRAME, constant_values=FRAME_GRAY) for t in tiles]
    rows = [np.hstack(tiles[r * GRID:(r + 1) * GRID]) for r in range(GRID)]
    scene = np.vstack(rows)
    return np.clip(np.floor(scene + 0.5), 0, 255).astype(np.uint8)


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("scene.png")
    Image.fromarray(make_scene(), mode="L").save(out, optimize=True)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
