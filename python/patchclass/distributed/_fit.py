"""_fit: EM on one large picture, tile by tile, on a Dask cluster or in this process.

One iteration (E-step on every tile, then the M-step on the client):
  1. the current mixture (bytes) is broadcast to the workers;
  2. tile i returns S_i = its summable statistics under that mixture
     (N_k, s_k, G_k, h_k about the current means);
  3. the client adds S = S_0 + S_1 + ... + S_{n-1} in tile order, always the
     same order, so S does not depend on the number of workers or on which
     task finished first;
  4. mixture <- maximise(mixture, S, sigma).
N iterations are N - 1 such updates and one last pass that returns each tile's
labels (R_t x C_t, uint8), written into the tiled label file as they arrive.
Every task is a pure function of its inputs: a task recomputed after a worker
was lost returns the same bytes.
"""

import contextlib
import math
import os
import re
import time

import numpy as np

from .. import _image
from .._capi import COMPONENTS, SIGMA_AUTO_FLOOR, library
from .._fit import _check_iterations, _mixture_arrays
from .._io import png_encoder
from .._resultset import Temporary, remove_leftovers
from . import _engine
from ._files import naming_failures
from ._palette import label_colours
from ._runners import DistributedRunner, SynchronousRunner
from ._tiles import Picture, TilePlan

# Overview pictures are at most this many pixels on their longer side.
OVERVIEW_SIDE = 1024
# Tiles whose noise level is estimated when sigma is not given.
SIGMA_SAMPLE_TILES = 9
# The noise estimate needs 1296 patch positions (36 x 36); with smaller tiles
# it is measured on windows of SIGMA_WINDOW x SIGMA_WINDOW positions instead.
SIGMA_MIN_TILE = 36
SIGMA_WINDOW = 64


class FitResult:
    """What a tiled fit found.

    labels: R x C uint8 component indices (a read-only memory map of the .npy
    file, a zarr array, or an in-memory array when no output was given);
    mixture: the final mixture (bytes of patchclass_mixture, 0 ... 255 scale),
    also as priors (K,), means (K, D) and loadings (K arrays D x n_k) in the
    picture's units; sigma in the picture's
    units and whether it was estimated; component_counts (K,), fallback_count,
    density_messages, sum_messages, rejected (patches of the last pass);
    iteration_seconds: wall time of each pass; tiles: the number of tiles;
    output, overview: the files written (or None)."""

    def __init__(self, factor, **fields):
        self.__dict__.update(fields)
        # Means and loading matrices in the picture's units, like patchclass.fit's.
        self.priors, self.means, self.loadings = _mixture_arrays(
            library(), _engine.mixture_struct(self.mixture), 1.0 / factor)

    def __repr__(self):
        return (f"FitResult(labels {tuple(self.labels.shape)}, sigma={self.sigma:g}"
                f"{' (estimated)' if self.sigma_estimated else ''}, tiles={self.tiles})")


# -- tile tasks (module level, so workers can unpickle them) ---------------------------------

def _gray(block, factor, origin):
    """The tile's gray levels on the 0 ... 255 scale, as the whole-picture rules give them:
    checked in the picture's own dtype with alpha left out (it is ignored), then scaled."""
    _image.check_finite(block[..., :3] if block.ndim == 3 else block, origin)
    gray = _image.to_gray(block, channel_axis=-1 if block.ndim == 3 else None)
    return _image.scaled_to_library(gray, factor, origin)


def _finite_range_task(block):
    finite = block[np.isfinite(block)] if block.dtype.kind == "f" else block
    if finite.size == 0:
        return None
    return float(finite.min()), float(finite.max())


def _sigma_task(block, factor, origin):
    return _engine.estimate_sigma(_gray(block, factor, origin))


def _statistics_task(block, mixture, sigma, factor, origin):
    return _engine.tile_statistics(mixture, _gray(block, factor, origin), sigma)


def _labels_task(block, mixture, sigma, factor, step, origin):
    labels, tile_counts = _engine.tile_labels(mixture, _gray(block, factor, origin), sigma)
    labels = labels.astype(np.uint8)
    # Overview: the labels at positions whose row and column are multiples of step.
    r0, c0 = origin
    sub = labels[(-r0) % step::step, (-c0) % step::step]
    counts = np.bincount(labels.ravel(), minlength=COMPONENTS)
    return labels, sub, counts, tile_counts


# -- client side ------------------------------------------------------------------------------

def _scale_factor(picture, runner, tiles, data_range):
    """255 / (the value that stands for white), decided once for the whole picture."""
    if data_range is not None or picture.dtype.kind in "iu":
        return 255.0 / _image.image_data_range(np.zeros(1, picture.dtype), data_range)
    ranges = [r for r in runner.map("range", _finite_range_task, tiles) if r is not None]
    lo = min(r[0] for r in ranges) if ranges else 0.0
    hi = max(r[1] for r in ranges) if ranges else 0.0
    return 255.0 / _image.image_data_range(np.array([lo, hi]), None)


def sigma_sample(plan):
    """Tiles whose noise is estimated: up to SIGMA_SAMPLE_TILES spread evenly in tile order."""
    n = len(plan)
    return sorted(set(int(round(x)) for x in np.linspace(0, n - 1, min(n, SIGMA_SAMPLE_TILES))))


def _sigma_windows(plan):
    """The tile plan whose tiles the noise is measured on: the fit's own, unless
    its full tiles hold fewer patch positions than the estimate needs; then
    windows of SIGMA_WINDOW x SIGMA_WINDOW positions, or longer ones on a
    picture narrower than that (a strip of 20 x 3000 pixels: 14 x 93 positions)."""
    need = SIGMA_MIN_TILE * SIGMA_MIN_TILE
    if min(plan.tile, plan.rows) * min(plan.tile, plan.cols) >= need:
        return plan
    side = max(SIGMA_WINDOW, math.ceil(need / min(plan.rows, plan.cols)))
    return TilePlan(plan.height, plan.width, side)


def _library_sigma(sigma, factor, plan, runner, tiles, picture):
    """(sigma on the 0 ... 255 scale, estimated?)."""
    if sigma is not None:
        return float(sigma) * factor, False
    windows = _sigma_windows(plan)
    picks = sigma_sample(windows)
    own = windows is not plan
    sample = runner.persist(picture.tile_reads(windows, picks)) if own else [tiles[i] for i in picks]
    try:
        estimates = runner.map("sigma", _sigma_task, sample, factor,
                               per_tile=[windows.pixels(i)[::2] for i in picks])
    finally:
        if own:
            runner.release(sample)
    usable = [e for e in estimates if e is not None]
    if not usable:
        raise ValueError("cannot estimate the noise level of this picture (the library refused "
                         "every sampled tile); give sigma=")
    # Floored like patchclass_fit's own estimate: a noise-free picture measures 0.
    return max(float(np.median(usable)), SIGMA_AUTO_FLOOR), True


class _LabelFile:
    """The R x C label file, written as a locked temporary beside it (a .npy
    one with its whole size reserved first) and renamed into place when
    complete (a killed run's temporary is removed by the next fit into the
    same folder). Failed writes raise OSError "could not write OUTPUT: ..."."""

    def __init__(self, output, shape, tile):
        self.output = None if output is None else os.fspath(output)
        self.zarr = self.output is not None and self.output.rstrip("/").endswith(".zarr")
        if self.output is None:
            self.array = np.empty(shape, dtype=np.uint8)
            return
        folder = os.path.dirname(os.path.abspath(self.output))
        if not os.path.isdir(folder):
            raise ValueError(f"cannot write {self.output!r}: folder {folder!r} does not exist")
        _check_replaceable(self.output, self.zarr)
        # Dead runs' temporaries of both files this fit writes.
        remove_leftovers(folder, (os.path.basename(self.output.rstrip("/")),
                                  os.path.basename(overview_path(self.output))))
        with naming_failures(self.output):
            self.temp = Temporary(self.output, folder=self.zarr)
        try:
            with naming_failures(self.output):
                if self.zarr:
                    import zarr
                    # "w-" leaves the folder's .lock alone ("w" would empty the folder).
                    # Chunks no larger than the picture: a tile larger than
                    # it would be a chunk of tile x tile bytes on every write.
                    chunks = (min(tile, shape[0]), min(tile, shape[1]))
                    self.array = zarr.open(self.temp.path, mode="w-", shape=shape,
                                           chunks=chunks, dtype=np.uint8)
                else:
                    self.array = _reserved_memmap(self.temp.path, shape)
        except BaseException:
            self.temp.discard()
            raise

    def put(self, r0, r1, c0, c1, labels):
        """Labels of one tile at positions [r0, r1) x [c0, c1)."""
        with naming_failures(self.output):  # a zarr chunk (the .npy's space is reserved)
            self.array[r0:r1, c0:c1] = labels

    def commit(self):
        if self.output is None:
            return self.array
        with naming_failures(self.output):
            if not self.zarr:
                self.array.flush()
                self.array = None
            self.temp.commit()
        if self.zarr:
            import zarr
            return zarr.open(self.output, mode="r")
        return np.load(self.output, mmap_mode="r")

    def discard(self):
        if self.output is None:
            return
        self.array = None
        self.temp.discard()


# What a label array written here holds: its metadata and chunks "ROW.COL".
_ZARR_ENTRY = re.compile(r"^(\.zarray|\.zattrs|\d+\.\d+)$")


def _check_replaceable(output, zarr):
    """ValueError, before any work, when what is at `output` is not an earlier
    label file that the fit may replace whole: a folder where a .npy file
    goes, a file where a .zarr folder goes, or a folder that is not a label
    array (a zarr group, another store, a folder of the caller's), whose
    files the replacement would delete."""
    place = output.rstrip("/") or output
    if not os.path.lexists(place):
        return
    if not zarr:
        if os.path.isdir(place):
            raise ValueError(f"cannot write {output!r}: it is a folder; give a file name")
        return
    if os.path.islink(place) or not os.path.isdir(place):
        raise ValueError(f"cannot write {output!r}: it is in the way, not a folder")
    names = os.listdir(place)
    if names and (".zarray" not in names or not all(_ZARR_ENTRY.match(n) for n in names)):
        raise ValueError(f"{output!r} exists and is not a label array of patchclass (it holds "
                         "other files or folders); move it away or choose another output")


def _reserved_memmap(path, shape):
    """A writable memory map of a uint8 .npy file of `shape` at path (an
    existing empty file), its whole size reserved on disk before it is
    mapped: a store into a page the file system cannot back (a full disk,
    a sparse file) would end the process with SIGBUS, while a failed
    reservation is an OSError (ENOSPC)."""
    header = {"descr": np.lib.format.dtype_to_descr(np.dtype(np.uint8)),
              "fortran_order": False, "shape": tuple(shape)}
    with open(path, "r+b") as f:
        np.lib.format.write_array_header_1_0(f, header)
        offset = f.tell()
        f.flush()
        os.posix_fallocate(f.fileno(), 0, offset + int(np.prod(shape)))
    return np.memmap(path, dtype=np.uint8, mode="r+", shape=tuple(shape), offset=offset)


def _write_overview(temp, overview):
    """The overview picture in patchmap.png's colours, written into the
    Temporary `temp` (the file itself, so its lock stays with it)."""
    png_encoder(label_colours()[overview], temp.target)(temp.path)


def overview_path(output):
    """Where the overview picture of a label file goes: beside it, NAME.overview.png."""
    out = os.fspath(output).rstrip("/")
    for suffix in (".npy", ".zarr"):
        if out.endswith(suffix):
            out = out[:-len(suffix)]
    return out + ".overview.png"


def fit(image, client=None, tile=2048, sigma=None, iterations=5, output=None, *,
        data_range=None, channel_axis=None, overview=True, progress=None):
    """Fits the mixture to a picture tile by tile and labels every patch position.

    image: a TIFF path, a folder of PNG tiles r<ROW>_c<COL>.png, a dask.array or a
    numpy array; gray (H, W) or colour with channel_axis (luminance is used).
    client: a dask.distributed Client, or None for Dask's synchronous scheduler in
    this process (the same tile plan, the same result).
    tile: patch positions per tile side; a tile reads (tile + 6)^2 pixels.
    sigma: noise level in the picture's units, or None to estimate it (the median
    of the library's estimates on up to 9 tiles spread over the picture, at least
    sqrt(1/12) gray levels like patchclass.fit's estimate).
    iterations: EM iterations >= 1 (iterations - 1 mixture updates).
    output: None (labels kept in memory), NAME.npy or NAME.zarr; with overview,
    NAME.overview.png shows the labels in patchmap.png's colours, downscaled so its
    longer side is at most 1024 pixels. Both are put in place only once both are
    written; a failed write raises OSError "could not write FILE: <reason>" and
    leaves the earlier files as they were.
    progress: optional callable(pass_index, passes, seconds) after each pass.
    Returns a FitResult."""
    iterations = _check_iterations(iterations)
    sigma = _image.check_sigma(sigma)
    picture = Picture(image, channel_axis)
    plan = TilePlan(picture.shape[0], picture.shape[1], tile)
    label_file = _LabelFile(output, (plan.rows, plan.cols), plan.tile)
    runner = DistributedRunner(client) if client is not None else SynchronousRunner()
    tiles = overview_file = overview_temp = None
    try:
        if overview and output is not None:
            overview_file = overview_path(output)
            with naming_failures(overview_file):
                overview_temp = Temporary(overview_file)
        tiles = runner.persist(picture.tile_reads(plan))
        factor = _scale_factor(picture, runner, tiles, data_range)
        lib_sigma, estimated = _library_sigma(sigma, factor, plan, runner, tiles, picture)
        origins = [plan.pixels(i)[::2] for i in plan]
        mixture = _engine.builtin_mixture()
        seconds = []
        for it in range(iterations - 1):
            start = time.perf_counter()
            shared = runner.broadcast(mixture)
            # S = S_0 + S_1 + ... in tile order: a result that arrives early waits
            # until every tile before it has been added.
            total, pending, next_tile = _engine.StatisticsSum(), {}, 0
            try:
                # closing: a failure or an interrupt here cancels the pass's
                # tasks at once, not when the suspended generator is collected.
                with contextlib.closing(runner.map_unordered(
                        "stats", _statistics_task, tiles, shared, lib_sigma, factor,
                        per_tile=origins)) as results:
                    for i, blob in results:
                        pending[i] = blob
                        while next_tile in pending:
                            total.add(pending.pop(next_tile))
                            next_tile += 1
            finally:
                runner.release(shared)
            mixture = _engine.maximise(mixture, total.value(), lib_sigma)
            seconds.append(time.perf_counter() - start)
            if progress:
                progress(it, iterations, seconds[-1])

        start = time.perf_counter()
        step = max(1, math.ceil(max(plan.rows, plan.cols) / OVERVIEW_SIDE))
        small = np.zeros((math.ceil(plan.rows / step), math.ceil(plan.cols / step)), np.uint8)
        counts = np.zeros(COMPONENTS, dtype=np.int64)
        totals = {}
        shared = runner.broadcast(mixture)
        try:
            with contextlib.closing(runner.map_unordered(
                    "labels", _labels_task, tiles, shared, lib_sigma, factor, step,
                    per_tile=origins)) as results:
                for i, (labels, sub, tile_counts, tile_totals) in results:
                    r0, r1, c0, c1 = plan.positions(i)
                    label_file.put(r0, r1, c0, c1, labels)
                    a, b = -(-r0 // step), -(-c0 // step)
                    small[a:a + sub.shape[0], b:b + sub.shape[1]] = sub
                    counts += tile_counts
                    for key, value in tile_totals.items():
                        totals[key] = totals.get(key, 0) + value
        finally:
            runner.release(shared)
        seconds.append(time.perf_counter() - start)
        if progress:
            progress(iterations - 1, iterations, seconds[-1])
        if overview_temp is not None:
            # Written before the labels are committed: both files are put in
            # place only once both are complete, or neither is.
            with naming_failures(overview_file):
                _write_overview(overview_temp, small)
        labels = label_file.commit()
        if overview_temp is not None:
            with naming_failures(overview_file):
                overview_temp.commit()
    except BaseException:
        label_file.discard()
        if overview_temp is not None:
            overview_temp.discard()
        raise
    finally:
        if tiles is not None:
            runner.release(tiles)
    return FitResult(factor, labels=labels, mixture=mixture, sigma=lib_sigma / factor,
                     sigma_estimated=estimated, component_counts=counts,
                     fallback_count=totals.get("fallback_count", 0),
                     density_messages=totals.get("density_messages", 0),
                     sum_messages=totals.get("sum_messages", 0),
                     rejected=totals.get("rejected", 0), iteration_seconds=seconds,
                     tiles=len(plan), plan=plan, output=label_file.output,
                     overview=overview_file)

