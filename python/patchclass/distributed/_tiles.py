"""_tiles: cutting a large picture into tiles of patch positions, and reading them.

Tile plan. A picture of H x W pixels has R = H - 6 rows and C = W - 6 columns
of 7 x 7 patch positions. A tile of t x t positions starts at position
(r0, c0) with r0, c0 multiples of t and reads the pixels
[r0, r0 + t + 6) x [c0, c0 + t + 6), so neighbouring tiles overlap by 6 pixels
and every patch position lies in exactly one tile. The last tile of a row or
column is shorter. Tiles are numbered row by row; that number is the order in
which their statistics are added.

Sources. A picture is read by tiles from
  - a TIFF file (tifffile: memory-mapped when the file is contiguous, else
    through its zarr store, which decodes only the strips or tiles asked for),
  - a folder of PNG tiles named r<ROW>_c<COL>.png (a mosaic: the tiles of one
    grid row share a height, those of one grid column a width),
  - a dask.array or numpy array (2-D gray, or 3-D colour with channel_axis).
Each source is a small picklable object whose read(y0, y1, x0, x1) returns
the pixels of that window in the file's own dtype, so a worker reads only what
its tile needs. Colour is turned into luminance on the worker.
"""

import math
import numbers
import os
import re

import numpy as np

from .._capi import PATCH_SIDE

OVERLAP = PATCH_SIDE - 1


class TilePlan:
    """The tiles of an H x W picture with t x t patch positions per tile."""

    def __init__(self, height, width, tile):
        # Any integer type (a numpy int from the caller's arithmetic too), not a bool.
        if (not isinstance(tile, numbers.Integral) or isinstance(tile, (bool, np.bool_))
                or tile < 1):
            raise ValueError(f"tile must be an int >= 1 (patch positions per side), got "
                             f"{tile!r}")
        if height < PATCH_SIDE or width < PATCH_SIDE:
            raise ValueError(f"the picture must be at least 7 x 7 pixels, got {height} x {width}")
        self.height, self.width, self.tile = int(height), int(width), int(tile)
        self.rows, self.cols = self.height - OVERLAP, self.width - OVERLAP  # R, C
        self.tile_rows = math.ceil(self.rows / tile)
        self.tile_cols = math.ceil(self.cols / tile)

    def __len__(self):
        return self.tile_rows * self.tile_cols

    def positions(self, index):
        """Patch positions (r0, r1, c0, c1) of tile `index`: rows r0 .. r1 - 1, columns c0 .. c1 - 1."""
        i, j = divmod(index, self.tile_cols)
        r0, c0 = i * self.tile, j * self.tile
        return r0, min(r0 + self.tile, self.rows), c0, min(c0 + self.tile, self.cols)

    def pixels(self, index):
        """Pixel window (y0, y1, x0, x1) that tile `index` reads: its positions plus 6."""
        r0, r1, c0, c1 = self.positions(index)
        return r0, r1 + OVERLAP, c0, c1 + OVERLAP

    def __iter__(self):
        return iter(range(len(self)))


class TiffSource:
    """Windows of the first page (series 0, level 0) of a TIFF file."""

    def __init__(self, path):
        import tifffile
        self.path = os.fspath(path)
        try:
            with tifffile.TiffFile(self.path) as tif:
                series = tif.series[0]
                self.shape, self.dtype = tuple(series.shape), np.dtype(series.dtype)
        except (OSError, ValueError, IndexError, tifffile.TiffFileError) as exc:
            # One line (tifffile's reason can span several), with what fit does read.
            reason = " ".join(str(exc).split())
            raise ValueError(f"cannot read {self.path!r} as a TIFF file: {reason}; give a TIFF "
                             "file, a folder of PNG tiles r<ROW>_c<COL>.png or an array (other "
                             "pictures: patchclass.read_image)") from None
        if len(self.shape) not in (2, 3):
            raise ValueError(f"{self.path!r}: expected a 2-D gray or 3-D colour picture, got "
                             f"shape {self.shape}")

    def read(self, y0, y1, x0, x1):
        import tifffile
        try:
            mm = tifffile.memmap(self.path, mode="r")
            return np.array(mm[y0:y1, x0:x1])
        except ValueError:
            pass  # compressed or not contiguous: decode through the zarr store
        import zarr
        store = tifffile.imread(self.path, aszarr=True)
        try:
            z = zarr.open(store, mode="r")
            if isinstance(z, zarr.hierarchy.Group):
                z = z[0]
            return np.asarray(z[y0:y1, x0:x1])
        finally:
            store.close()


_MOSAIC_NAME = re.compile(r"^r(\d+)_c(\d+)\.png$")


class PngMosaicSource:
    """A picture stored as a grid of PNG files r<ROW>_c<COL>.png in one folder."""

    def __init__(self, folder):
        from .. import read_png
        self.folder = os.fspath(folder)
        grid = {}
        for name in os.listdir(self.folder):
            m = _MOSAIC_NAME.match(name)
            if m:
                grid[int(m.group(1)), int(m.group(2))] = name
        if not grid:
            raise ValueError(f"{self.folder!r} holds no PNG tiles named r<ROW>_c<COL>.png")
        n_rows = max(r for r, _ in grid) + 1
        n_cols = max(c for _, c in grid) + 1
        missing = [(r, c) for r in range(n_rows) for c in range(n_cols) if (r, c) not in grid]
        if missing:
            r, c = missing[0]
            raise ValueError(f"{self.folder!r}: the mosaic is {n_rows} x {n_cols} tiles but "
                             f"r{r}_c{c}.png is missing")
        self.names = grid
        # Heights from the first column, widths from the first row; every tile is checked.
        heights = [None] * n_rows
        widths = [None] * n_cols
        sample = None
        for (r, c), name in sorted(grid.items()):
            img = read_png(os.path.join(self.folder, name))
            if img.ndim != 2:
                raise ValueError(f"{name}: mosaic tiles must be gray, got shape {img.shape}")
            sample = img
            h, w = img.shape
            if heights[r] is None:
                heights[r] = h
            if widths[c] is None:
                widths[c] = w
            if (h, w) != (heights[r], widths[c]):
                raise ValueError(f"{name}: expected {heights[r]} x {widths[c]} pixels like the "
                                 f"other tiles of its row and column, got {h} x {w}")
        self.row_edges = np.concatenate([[0], np.cumsum(heights)]).astype(int)
        self.col_edges = np.concatenate([[0], np.cumsum(widths)]).astype(int)
        self.shape = (int(self.row_edges[-1]), int(self.col_edges[-1]))
        self.dtype = sample.dtype

    def read(self, y0, y1, x0, x1):
        from .. import read_png
        out = np.empty((y1 - y0, x1 - x0), dtype=self.dtype)
        r_first = np.searchsorted(self.row_edges, y0, side="right") - 1
        c_first = np.searchsorted(self.col_edges, x0, side="right") - 1
        r = r_first
        while r < len(self.row_edges) - 1 and self.row_edges[r] < y1:
            c = c_first
            while c < len(self.col_edges) - 1 and self.col_edges[c] < x1:
                ty, tx = self.row_edges[r], self.col_edges[c]
                img = read_png(os.path.join(self.folder, self.names[r, c]))
                a0, a1 = max(y0, ty), min(y1, self.row_edges[r + 1])
                b0, b1 = max(x0, tx), min(x1, self.col_edges[c + 1])
                out[a0 - y0:a1 - y0, b0 - x0:b1 - x0] = img[a0 - ty:a1 - ty, b0 - tx:b1 - tx]
                c += 1
            r += 1
        return out


class Picture:
    """A picture to be read by tiles: shape (H, W) or (H, W, channels), dtype, and
    one dask task (or collection) per tile that computes the tile's raw pixels."""

    def __init__(self, image, channel_axis=None):
        import dask.array as da
        self._source = self._array = self._dask = None
        if isinstance(image, (str, os.PathLike)):
            path = os.fspath(image)
            if os.path.isdir(path):
                self._source = PngMosaicSource(path)
            elif os.path.exists(path):
                self._source = TiffSource(path)
            else:
                raise ValueError(f"{path!r} does not exist: give a TIFF file, a folder of PNG "
                                 "tiles or an array")
            shape, dtype = self._source.shape, self._source.dtype
        elif isinstance(image, da.Array):
            if any(math.isnan(n) for n in image.shape):
                raise ValueError(f"the dask array has unknown chunk sizes (shape {image.shape}); "
                                 "call its compute_chunk_sizes() first")
            self._dask = image
            shape, dtype = image.shape, image.dtype
        else:
            self._array = np.asarray(image)
            shape, dtype = self._array.shape, self._array.dtype
        if dtype == np.bool_ or np.dtype(dtype).kind not in "iuf":
            # Checked here, before any tile is read (the workers would refuse every tile).
            raise ValueError(f"image must hold real gray levels (an integer or floating dtype), "
                             f"got dtype {dtype}")
        if channel_axis is not None and (not isinstance(channel_axis, numbers.Integral)
                                         or isinstance(channel_axis, (bool, np.bool_))):
            raise ValueError(f"channel_axis must be an int (the axis that holds the channels) "
                             f"or None, got {channel_axis!r}")
        if len(shape) == 3 and channel_axis is None:
            # A TIFF's colour samples come last; arrays must say where theirs are.
            if self._source is None:
                raise ValueError(f"image has shape {tuple(shape)}: for colour pass channel_axis=")
            channel_axis = -1
        if len(shape) == 3:
            if not -3 <= channel_axis <= 2:
                raise ValueError(f"channel_axis must be one of the image's axes, -3 ... 2, got "
                                 f"{channel_axis!r} for shape {tuple(shape)}")
            axis = int(channel_axis) % 3
            if axis != 2:
                if self._source is not None:
                    raise ValueError("a file's colour samples must come last (channel_axis=-1)")
                if self._dask is not None:
                    self._dask = da.moveaxis(self._dask, axis, -1)
                else:
                    self._array = np.moveaxis(self._array, axis, -1)
                shape = tuple(np.array(shape)[[a for a in range(3) if a != axis] + [axis]])
            if shape[-1] not in (1, 3, 4):
                # Also a TIFF of several pages or of planar RGB (samples first), which
                # would otherwise be read as a picture a few pixels high.
                where = (f"{os.fspath(image)!r} has shape {tuple(shape)}, read as height x "
                         f"width x samples" if self._source is not None else
                         f"image has shape {tuple(shape)} with the channels last")
                raise ValueError(f"colour images need 1, 3 or 4 channels, got {shape[-1]}: "
                                 f"{where}")
        elif len(shape) != 2:
            raise ValueError(f"image must be 2-D (gray) or 3-D (colour), got shape {tuple(shape)}")
        self.shape, self.dtype = tuple(int(n) for n in shape), np.dtype(dtype)

    def tile_reads(self, plan, indices=None):
        """One task per tile of plan (in tile order; only those of `indices` when
        given) computing its raw pixel window."""
        import dask
        reads = []
        for index in (plan if indices is None else indices):
            y0, y1, x0, x1 = plan.pixels(index)
            if self._source is not None:
                reads.append(dask.delayed(self._source.read, pure=True)(y0, y1, x0, x1))
            elif self._dask is not None:
                reads.append(self._dask[y0:y1, x0:x1])
            else:
                # The window travels inside its task, so a lost result can be recomputed.
                reads.append(dask.delayed(np.asarray, pure=False)(np.array(self._array[y0:y1,
                                                                                       x0:x1])))
        return reads
