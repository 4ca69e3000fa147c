"""patchclass: Python access to classify.so through ctypes and numpy.

    import patchclass
    from skimage import data, img_as_float
    labels = patchclass.classify(img_as_float(data.camera()), sigma=10 / 255)
    result = patchclass.fit(image, sigma=None, responsibilities=True)

classify() labels every overlapping 7 x 7 patch of a gray (or, with
channel_axis=, colour) image with one of the 20 components of the library's
PPCA mixture: 0 ... 17 edges at 0, 10, ..., 170 degrees, 18 texture, 19 flat
(see COMPONENT_NAMES). fit() returns the labels together with the fitted
mixture and the diagnostics counts. Neither writes a file nor prints
anything unless output_dir= is given; calls from several threads at once
are safe (the library releases the GIL).

Scale rules: uint8 -> 255, uint16 -> 65535, floating images 1.0 when all
values lie in [0, 1], else 255; data_range= overrides; sigma is in the
image's own units. A noisy 0-1 image that leaves [0, 1] needs data_range=1.

The library is found as patchclass._capi describes: $PATCHCLASS_LIBRARY,
then the copy bundled inside the installed package, then <repository>/build.
"""

import ctypes
import os

import numpy as np

from . import _capi
from ._capi import PATCH_SIDE, library_path
from ._fit import FitResult, PatchclassError, classify, fit

__all__ = ["classify", "fit", "FitResult", "read_png", "write_png", "PatchclassError",
           "COMPONENT_NAMES", "PATCH_SIDE", "library_path", "__version__", "estimate_sigma"]

__version__ = "2.0.0"
COMPONENT_NAMES = tuple([f"edge {10 * k}\u00b0" for k in range(18)] + ["texture", "flat"])

# Re-exports of the other modules of the package, one line each:
from ._noise import estimate_sigma  # noqa: F401,E402  (noise level of a picture)


def _library():
    return _capi.library()


def read_png(path, dtype=np.uint8):
    """Reads a PNG into an (H, W) array, or (H, W, C) for C = 2, 3 or 4 channels.

    dtype uint8 gives the file's 8-bit samples; float32 gives the same values
    as floats (not rescaled). 16-bit files are reduced to 8 bits, 1-, 2- and
    4-bit samples are unpacked without rescaling, palette files give their
    indices. Raises OSError when the file cannot be read as a PNG."""
    dtype = np.dtype(dtype)
    lib = _library()
    if dtype == np.uint8:
        reader, ctype = lib.read_png_u8, ctypes.c_ubyte
    elif dtype == np.float32:
        reader, ctype = lib.read_png_f32, ctypes.c_float
    else:
        raise ValueError(f"dtype must be uint8 or float32, got {dtype}")
    nx, ny, nc = ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_size_t()
    addr = reader(os.fsencode(path), ctypes.byref(nx), ctypes.byref(ny), ctypes.byref(nc))
    if not addr:
        raise OSError(f"cannot read {os.fspath(path)!r} as a PNG file "
                      "(missing, unreadable or damaged)")
    try:
        count = nx.value * ny.value * nc.value
        planar = np.ctypeslib.as_array(ctypes.cast(addr, ctypes.POINTER(ctype)), shape=(count,))
        planes = planar.reshape(nc.value, ny.value, nx.value)
        if nc.value == 1:
            return planes[0].copy()
        return np.ascontiguousarray(np.moveaxis(planes, 0, -1))
    finally:
        _capi.libc_free(addr)


def write_png(path, array):
    """Writes an (H, W) array as a gray PNG, or (H, W, C) with C = 1 ... 4 channels
    (gray, gray + alpha, RGB, RGB + alpha), always 8 bits per sample.

    uint8 arrays are written as they are; other integer and floating arrays
    are rounded to the nearest integer (halves up) and clamped to 0 ... 255.
    Raises ValueError for an unusable array and OSError when writing fails."""
    arr = np.asarray(array)
    if arr.dtype == np.bool_ or arr.dtype.kind not in "iuf":
        raise ValueError(f"array must hold real samples, got dtype {arr.dtype}")
    if arr.ndim == 2:
        arr = arr[:, :, np.newaxis]
    if arr.ndim != 3 or not 1 <= arr.shape[2] <= 4:
        raise ValueError(f"array must be (H, W) or (H, W, C) with C in 1 ... 4, "
                         f"got shape {np.asarray(array).shape}")
    h, w, c = arr.shape
    if h == 0 or w == 0:
        raise ValueError(f"array must have at least one row and one column, got {h} x {w}")
    lib = _library()
    if arr.dtype == np.uint8:
        writer, planar = lib.write_png_u8, np.ascontiguousarray(np.moveaxis(arr, -1, 0))
    else:
        writer = lib.write_png_f32
        planar = np.ascontiguousarray(np.moveaxis(arr, -1, 0), dtype=np.float32)
    if writer(os.fsencode(path), planar.ctypes.data, w, h, c) != 0:
        raise OSError(f"cannot write PNG file {os.fspath(path)!r}")
