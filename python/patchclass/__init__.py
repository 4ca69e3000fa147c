"""patchclass: Python access to classify.so through ctypes and numpy.

    import numpy as np, patchclass
    labels = patchclass.classify(image, sigma=10)      # (H - 6, W - 6) int32
    image = patchclass.read_png("noisy.png")            # (H, W) uint8

classify() sorts every overlapping 7 x 7 patch of a gray image into one of
the 20 components of the library's PPCA mixture: 0 ... 17 edges at 0, 10,
..., 170 degrees, 18 texture, 19 flat (see COMPONENT_NAMES). Like the
library, it writes noisy.png and patchmap.png into the current working
directory.

The library is found as patchclass._capi describes.
"""

import ctypes
import numbers
import os

import numpy as np

from . import _capi
from ._capi import library_path
from ._io import read_image, read_png, write_png  # noqa: F401

__all__ = ["classify", "read_image", "read_png", "write_png", "PatchclassError", "COMPONENT_NAMES",
           "PATCH_SIDE", "library_path"]

PATCH_SIDE = 7
COMPONENT_NAMES = tuple([f"edge {10 * k}\u00b0" for k in range(18)] + ["texture", "flat"])
_INT_MAX = 2**31 - 1


class PatchclassError(RuntimeError):
    """The library refused or failed a call; the message is the library's own."""


def _library():
    return _capi.library()


def _is_real_number(x):
    return isinstance(x, numbers.Real) and not isinstance(x, (bool, np.bool_))


def _check_gray_image(image):
    """Returns the image as a C-ordered float64 array or raises ValueError.

    Integer and floating dtypes are accepted; bool is refused (a mask of
    True/False would be classified as the nearly black levels 0 and 1), and
    so are complex, object, string and time types."""
    arr = np.asarray(image)
    if arr.dtype == np.bool_ or arr.dtype.kind not in "iuf":
        raise ValueError(f"image must hold real gray levels (an integer or floating dtype), "
                         f"got dtype {arr.dtype}")
    if arr.ndim != 2:
        raise ValueError(f"image must be a 2-D array (height, width), got {arr.ndim} "
                         f"dimension(s) with shape {arr.shape}")
    h, w = arr.shape
    if h < PATCH_SIDE or w < PATCH_SIDE:
        raise ValueError(f"image must be at least 7 x 7 pixels, got {h} x {w}")
    if h > _INT_MAX or w > _INT_MAX:
        raise ValueError(f"image is too large: {h} x {w}")
    arr = np.ascontiguousarray(arr, dtype=np.float64)
    if not np.isfinite(arr).all():
        bad = np.argwhere(~np.isfinite(arr))[0]
        raise ValueError(f"image values must be finite, got {arr[tuple(bad)]} at "
                         f"(row {bad[0]}, column {bad[1]})")
    return arr


def classify(image, sigma, iterations=5):
    """Classifies every 7 x 7 patch of a gray image; returns (H - 6, W - 6) int32 labels.

    image: 2-D array of gray levels on the 0 ... 255 scale, any integer or
    floating dtype and any memory layout. sigma: noise standard deviation of
    the image in gray levels, > 0. iterations: EM iterations, an int >= 1.
    Label [i, j] belongs to the patch whose top-left pixel is image[i, j].
    Writes noisy.png and patchmap.png into the current working directory.

    Raises ValueError for bad arguments (before the library is called) and
    PatchclassError when the library refuses the call."""
    arr = _check_gray_image(image)
    if not _is_real_number(sigma) or not np.isfinite(float(sigma)) or not float(sigma) > 0:
        raise ValueError(f"sigma must be a finite number > 0, got {sigma!r}")
    if (not isinstance(iterations, numbers.Integral) or isinstance(iterations, (bool, np.bool_))
            or not 1 <= int(iterations) <= _INT_MAX):
        raise ValueError(f"iterations must be an int >= 1, got {iterations!r}")

    lib = _library()
    h, w = arr.shape
    rows, cols = h - PATCH_SIDE + 1, w - PATCH_SIDE + 1
    ptr = lib.classify(arr.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), h, w, PATCH_SIDE,
                       int(iterations), float(sigma))
    if not ptr:
        message = lib.classify_last_error().decode("utf-8", "replace")
        raise PatchclassError(message or "classify failed without a message")
    try:
        return np.ctypeslib.as_array(ptr, shape=(rows * cols,)).reshape(rows, cols).copy()
    finally:
        lib.classify_free(ptr)
