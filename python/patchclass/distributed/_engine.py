"""_engine: the library's summable EM steps as plain bytes, for shipping between processes.

A mixture (patchclass_mixture) and a tile's statistics (patchclass_statistics)
are flat C structures of doubles and counts; they travel between the client
and the workers as `bytes` of exactly that layout (about 0.2 MB each), so a
worker needs nothing but the library to use them. Every function here is pure:
the same bytes in give the same bytes out, which is what makes a recomputed
task (after a worker was lost) indistinguishable from the original.

Shapes: a tile is h x w pixels (row-major float64, 0 ... 255 scale) with
R = h - 6 rows and C = w - 6 columns of patch positions; labels are R x C.
"""

import ctypes

import numpy as np

from .. import _capi

MIXTURE_BYTES = ctypes.sizeof(_capi.Mixture)
STATISTICS_BYTES = ctypes.sizeof(_capi.Statistics)


class EngineError(RuntimeError):
    """The library refused a call; the message is the library's own."""


def _refused(what):
    message = _capi.last_error()
    return EngineError(f"{what}: {message or 'refused without a message'}")


def mixture_struct(blob):
    """A mixture blob as a patchclass_mixture structure (a copy)."""
    if len(blob) != MIXTURE_BYTES:
        raise ValueError(f"a mixture is {MIXTURE_BYTES} bytes, got {len(blob)}")
    return _capi.Mixture.from_buffer_copy(blob)


def _statistics(blob):
    if len(blob) != STATISTICS_BYTES:
        raise ValueError(f"statistics are {STATISTICS_BYTES} bytes, got {len(blob)}")
    return _capi.Statistics.from_buffer_copy(blob)


def builtin_mixture():
    """The library's starting mixture, as bytes."""
    mix = _capi.Mixture()
    if _capi.library().patchclass_mixture_builtin(ctypes.byref(mix)) != 0:
        raise _refused("built-in mixture")
    return bytes(mix)


def tile_statistics(mixture, tile, sigma):
    """The statistics bytes of one expectation pass over a tile.

    tile: h x w float64 gray levels (0 ... 255), C-ordered. sigma > 0 on that scale."""
    tile = np.ascontiguousarray(tile, dtype=np.float64)
    h, w = tile.shape
    mix = mixture_struct(mixture)
    stats = _capi.Statistics()
    rc = _capi.library().patchclass_tile_statistics(
        ctypes.byref(mix), tile.ctypes.data_as(_capi.c_double_p), h, w, float(sigma),
        ctypes.byref(stats), None)
    if rc != 0:
        raise _refused(f"statistics of a {h} x {w} tile")
    return bytes(stats)


def tile_labels(mixture, tile, sigma):
    """The R x C int32 labels of one pass over a tile without statistics, and the
    pass's trouble counts (fallback_count, density_messages, sum_messages, rejected)."""
    tile = np.ascontiguousarray(tile, dtype=np.float64)
    h, w = tile.shape
    mix = mixture_struct(mixture)
    counts = _capi.TroubleCounts()
    labels = np.empty((h - 6, w - 6), dtype=np.int32)
    rc = _capi.library().patchclass_tile_labels(
        ctypes.byref(mix), tile.ctypes.data_as(_capi.c_double_p), h, w, float(sigma),
        labels.ctypes.data_as(_capi.c_int_p), ctypes.byref(counts))
    if rc != 0:
        raise _refused(f"labels of a {h} x {w} tile")
    return labels, {name: int(getattr(counts, name)) for name, _ in counts._fields_}


class StatisticsSum:
    """S = S_0 + S_1 + ... in the order add() is called, with the library's addition."""

    def __init__(self):
        self._acc = _capi.Statistics()
        _capi.library().patchclass_statistics_clear(ctypes.byref(self._acc))

    def add(self, blob):
        part = _statistics(blob)
        _capi.library().patchclass_statistics_add(ctypes.byref(self._acc), ctypes.byref(part))

    def value(self):
        return bytes(self._acc)


def add_statistics(blobs):
    """The sum of statistics, added one after the other in the order given (bytes)."""
    total = StatisticsSum()
    for blob in blobs:
        total.add(blob)
    return total.value()


def maximise(mixture, statistics, sigma):
    """The maximisation step: the mixture re-estimated from summed statistics (bytes)."""
    mix = mixture_struct(mixture)
    stats = _statistics(statistics)
    if _capi.library().patchclass_maximise(ctypes.byref(mix), ctypes.byref(stats),
                                           float(sigma)) != 0:
        raise _refused("maximisation step")
    return bytes(mix)


def estimate_sigma(tile):
    """The library's noise estimate of one tile (0 ... 255 scale), or None when it refuses."""
    tile = np.ascontiguousarray(tile, dtype=np.float64)
    out = ctypes.c_double()
    rc = _capi.library().patchclass_estimate_sigma(tile.ctypes.data_as(_capi.c_double_p),
                                                   tile.shape[0], tile.shape[1],
                                                   ctypes.byref(out))
    return float(out.value) if rc == 0 else None


def statistics_values(statistics):
    """The floating part of a statistics blob (patches, N, s, G, h) as one float64 array."""
    count = _capi.Statistics.fallback_count.offset // 8
    return np.frombuffer(_statistics(statistics), dtype=np.float64, count=count).copy()

