"""_image: turning a caller's array into the library's gray 0 ... 255 doubles.

The scale of an image is decided once per image, as scikit-image does:
uint8 -> 255, uint16 -> 65535, other integer types need data_range=;
floating arrays whose values all lie in [0, 1] -> 1.0, else 255; an explicit
data_range overrides. A noisy 0-1 image whose noise leaves [0, 1] therefore
needs data_range=1 (values within [-0.5, 1.5] read as 0 ... 255 give a
UserWarning that says so). sigma is given in the image's own units and converted
with the same factor, so an image and the same image divided by 255 (with
sigma / 255) give identical labels.

Colour arrays take channel_axis= like scikit-image: 3 channels (RGB) or 4
(RGBA, alpha ignored) are turned into luminance with the library's weights
Y = (6969 R + 23434 G + 2365 B) / 32768.
"""

import numbers
import os
import sys
import warnings

import numpy as np

from ._capi import PATCH_SIDE

INT_MAX = 2**31 - 1  # the library's sizes and counts are C ints
_LUMA = (6969.0 / 32768.0, 23434.0 / 32768.0, 2365.0 / 32768.0)


def is_real_number(x):
    return isinstance(x, numbers.Real) and not isinstance(x, (bool, np.bool_))


def _positive_float(x):
    """x as a float when it is a real number, finite and > 0 as a float, else
    None. Integers and fractions beyond the double range (10**400) count as
    not finite instead of raising OverflowError."""
    if not is_real_number(x):
        return None
    try:
        value = float(x)
    except OverflowError:
        return None
    return value if np.isfinite(value) and value > 0 else None


def shown(x):
    """repr(x) for an error message, cut short (an int of 400 digits, say)."""
    text = repr(x)
    return text if len(text) <= 60 else text[:40] + " ... " + text[-10:]


def check_sigma(sigma):
    """sigma as a float (None stays None, for an estimated sigma); ValueError
    unless it is a finite number > 0."""
    if sigma is None:
        return None
    value = _positive_float(sigma)
    if value is None:
        raise ValueError(f"sigma must be a finite number > 0 (in the image's units), "
                         f"got {shown(sigma)}")
    return value


def _outside_caller():
    """The stacklevel for warnings.warn, called by the function that calls
    this, that names the first frame outside this package (the caller's own
    line, however deep the package's call chain is)."""
    here = os.path.dirname(os.path.abspath(__file__)) + os.sep
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(here):
        frame, level = frame.f_back, level + 1
    return level


def image_data_range(arr, data_range=None):
    """The value that stands for white in arr (see the module's rules)."""
    if data_range is not None:
        value = _positive_float(data_range)
        if value is None:
            raise ValueError(f"data_range must be a finite number > 0, got {shown(data_range)}")
        return value
    # By kind and size, so that a byte-swapped uint16 ('>u2', as 16-bit
    # samples read straight from a PNG or TIFF file are) counts as uint16.
    if arr.dtype.kind == "u" and arr.dtype.itemsize == 1:
        return 255.0
    if arr.dtype.kind == "u" and arr.dtype.itemsize == 2:
        return 65535.0
    if arr.dtype.kind in "iu":
        raise ValueError(f"images of dtype {arr.dtype} need data_range= (the value that "
                         "stands for white); only uint8 and uint16 have a known range")
    finite = arr[np.isfinite(arr)]
    if finite.size and finite.min() >= 0.0 and finite.max() <= 1.0:
        return 1.0
    if finite.size and finite.min() >= -0.5 and finite.max() <= 1.5:
        # Most likely a noisy 0-1 image whose noise left [0, 1]: on the 0..255
        # scale it would be nearly black, and its patches unlike any the
        # mixture knows. The rule stays (it is documented); the caller is told.
        warnings.warn(f"patchclass: the image's values lie in [{finite.min():.3g}, "
                      f"{finite.max():.3g}], not all in [0, 1], so they are read on the "
                      "0 ... 255 scale; if 1 stands for white, pass data_range=1",
                      UserWarning, stacklevel=_outside_caller())
    return 255.0


def _real_array(image):
    """image as an array; ValueError unless it holds integers or floats."""
    arr = np.asarray(image)
    if arr.dtype == np.bool_ or arr.dtype.kind not in "iuf":
        raise ValueError(f"image must hold real gray levels (an integer or floating dtype), "
                         f"got dtype {arr.dtype}")
    return arr


def _channels_last(image, channel_axis):
    """image as an array: 2-D (height, width) without channel_axis, else 3-D
    with the channels last. ValueError for another shape or dtype."""
    arr = _real_array(image)
    if channel_axis is None:
        if arr.ndim != 2:
            raise ValueError(f"image must be a 2-D array (height, width), got shape "
                             f"{arr.shape}; for colour pass channel_axis=")
        return arr
    if not isinstance(channel_axis, numbers.Integral) or isinstance(channel_axis,
                                                                     (bool, np.bool_)):
        raise ValueError(f"channel_axis must be an int (the axis that holds the channels) "
                         f"or None, got {shown(channel_axis)}")
    if arr.ndim != 3:
        raise ValueError(f"channel_axis is set, so image must be 3-D, got shape {arr.shape}")
    if not -3 <= channel_axis <= 2:
        raise ValueError(f"channel_axis must be one of the image's axes, -3 ... 2, got "
                         f"{channel_axis!r} for shape {arr.shape}")
    return np.moveaxis(arr, int(channel_axis), -1)


def to_gray(image, channel_axis=None):
    """The image as a 2-D array (luminance of colour input, as float64)."""
    arr = _channels_last(image, channel_axis)
    if arr.ndim == 3:
        _check_gray_channels(arr)
        if arr.shape[-1] == 1:
            arr = arr[..., 0]
        else:
            with np.errstate(over="ignore"):  # a long double beyond the double range
                rgb = arr[..., :3].astype(np.float64)
            arr = (rgb[..., 0] * _LUMA[0] + rgb[..., 1] * _LUMA[1]) + rgb[..., 2] * _LUMA[2]
    return arr


def _check_gray_channels(arr):
    """ValueError unless arr (channels last) has 1, 3 or 4 channels."""
    if arr.shape[-1] not in (1, 3, 4):
        raise ValueError(f"colour images need 1, 3 or 4 channels, got {arr.shape[-1]}")


def _check_size(arr):
    """ValueError unless arr (height, width[, channels]) is at least 7 x 7 and
    its sample count fits the library's ints. Checked before the samples are
    converted, so that a picture the library would refuse costs no copy."""
    h, w = arr.shape[:2]
    if h < PATCH_SIDE or w < PATCH_SIDE:
        raise ValueError(f"image must be at least 7 x 7 pixels, got {h} x {w}")
    samples = h * w * (arr.shape[2] if arr.ndim == 3 else 1)
    if samples > INT_MAX:
        raise ValueError(f"image is too large: {h} x {w} pixels"
                         + (f" x {arr.shape[2]} channels" if arr.ndim == 3 else "")
                         + f", more than the {INT_MAX} samples the library takes; split it "
                         "into smaller pictures")


def _where(bad, ndim, origin=(0, 0)):
    """Where the value at index `bad` of an array of ndim axes is in the whole
    picture, the array's (0, 0) being at `origin` (a tile's corner)."""
    return (f"(row {origin[0] + bad[0]}, column {origin[1] + bad[1]}"
            + (f", channel {bad[2]})" if ndim == 3 else ")"))


def check_finite(arr, origin=(0, 0)):
    """ValueError unless every value of arr (in its own dtype) is finite."""
    if arr.dtype.kind == "f" and not np.isfinite(arr).all():
        bad = np.argwhere(~np.isfinite(arr))[0]
        raise ValueError(f"image values must be finite, got {arr[tuple(bad)]} at "
                         f"{_where(bad, arr.ndim, origin)}")


def scaled_to_library(arr, factor, origin=(0, 0)):
    """arr (finite values) as C-ordered float64 times factor (255 / data_range).
    ValueError when a value leaves the double range on the way (a long double
    near 1e400, or 1e306 with data_range=1e-3), which the library would
    otherwise name as a pixel that is not finite."""
    with np.errstate(over="ignore"):
        arr = np.ascontiguousarray(arr, dtype=np.float64)
        if factor != 1.0:
            arr = arr * factor
    if not np.isfinite(arr).all():
        bad = np.argwhere(~np.isfinite(arr))[0]
        raise ValueError(f"image value at {_where(bad, arr.ndim, origin)} is beyond the double "
                         f"range on the library's 0..255 scale (values times 255 / data_range = "
                         f"{factor:g}, data_range {255.0 / factor:g}); scale the picture down "
                         "or give a larger data_range")
    return arr


def prepare_samples(image, sigma=None, data_range=None, channel_axis=None):
    """(samples as C-ordered float64 (height, width, channels) on the 0 ... 255
    scale, sigma on that scale or None, the image's data range) for the
    library's functions of several samples per pixel: a 2-D image has one
    channel; with channel_axis, 1 (gray), 2 (gray + alpha), 3 (RGB) or 4
    (RGBA). Raises ValueError for bad input."""
    arr = _channels_last(image, channel_axis)
    if arr.ndim == 2:
        arr = arr[..., np.newaxis]
    elif arr.shape[-1] not in (1, 2, 3, 4):
        raise ValueError(f"images need 1, 2, 3 or 4 channels (gray, gray + alpha, RGB, "
                         f"RGBA), got {arr.shape[-1]}")
    _check_size(arr)
    check_finite(arr)
    return _on_library_scale(arr, sigma, image_data_range(arr, data_range))


def prepare(image, sigma=None, data_range=None, channel_axis=None):
    """(gray image as C-ordered float64 on the 0 ... 255 scale, sigma on that
    scale or None, the image's data range). Raises ValueError for bad input."""
    arr = _channels_last(image, channel_axis)
    if arr.ndim == 3:
        _check_gray_channels(arr)
    _check_size(arr[..., 0] if arr.ndim == 3 else arr)
    # Checked in the caller's dtype (a long double beyond the double range is
    # finite there), alpha left out: it is ignored.
    check_finite(arr[..., :3] if arr.ndim == 3 else arr)
    gray = to_gray(arr, None if arr.ndim == 2 else -1)
    # The range comes from the caller's samples (all channels), not the luminance.
    return _on_library_scale(gray, sigma, image_data_range(arr, data_range))


def _on_library_scale(arr, sigma, rng):
    """(arr, of finite values, on the library's scale (scaled_to_library),
    sigma likewise or None, rng)."""
    sigma = check_sigma(sigma)
    factor = 255.0 / rng
    arr = scaled_to_library(arr, factor)
    lib_sigma = None if sigma is None else sigma * factor
    return arr, lib_sigma, rng
