"""_fit: classify() and fit() on top of the library's patchclass_fit.

Neither writes a file nor prints anything unless output_dir is given; the
library's diagnostics come back as counts on the result. The image's scale,
colour conversion and sigma units follow patchclass._image.prepare.
"""

import ctypes
import numbers
import os

import numpy as np

from . import _capi
from ._image import INT_MAX, prepare


class PatchclassError(RuntimeError):
    """The library refused or failed a call; the message is the library's own."""


def refusal(default, sigma, rng):
    """PatchclassError with the library's last message (default when it left
    none). The library works on the 0..255 scale, so for another data range
    the message says how the numbers it names relate to the caller's."""
    message = _capi.last_error() or default
    if rng != 255.0:
        message += (f" (the library sees the picture on the 0..255 scale: values times "
                    f"{255.0 / rng:g}, data_range {rng:g}"
                    + ("" if sigma is None else f", sigma {sigma:g} there {sigma * 255.0 / rng:g}")
                    + ")")
    return PatchclassError(message)


class FitResult:
    """The outcome of fit() on one image of H x W pixels (R = H - 6, C = W - 6).

    labels             (R, C) int32, component 0 ... 19 of each patch; label
                       [i, j] belongs to the patch whose top-left pixel is [i, j]
    responsibilities   (R, C, 20) float64 when asked for, else None
    priors             (20,) component weights
    means              (20, 49) component means, in the image's units
    loadings           list of 20 arrays (49, n_k), the loading matrices W_k,
                       in the image's units (n_k = 24, ..., 24, 48, 1)
    sigma              the noise level used, in the image's units
    sigma_estimated    True when sigma was estimated (sigma=None)
    data_range         the value that stood for white
    component_counts   (20,) int64 patches per label
    fallback_count     patches given the last component because no density
                       was usable
    density_messages, sum_messages
                       counts of the library's density and sum diagnostics
    """

    __slots__ = ("labels", "responsibilities", "priors", "means", "loadings", "sigma",
                 "sigma_estimated", "data_range", "component_counts", "fallback_count",
                 "density_messages", "sum_messages")

    def __repr__(self):
        r, c = self.labels.shape
        return (f"FitResult(labels={r}x{c}, sigma={self.sigma:g}, "
                f"fallback_count={self.fallback_count})")


def _check_iterations(iterations):
    if (not isinstance(iterations, numbers.Integral) or isinstance(iterations, (bool, np.bool_))
            or not 1 <= int(iterations) <= INT_MAX):
        raise ValueError(f"iterations must be an int >= 1, got {iterations!r}")
    return int(iterations)


def _check_output_dir(output_dir):
    if output_dir is None:
        return None
    path = os.fspath(output_dir)
    if not os.path.isdir(path):
        raise ValueError(f"output_dir {path!r} is not an existing folder; create it first")
    return os.fsencode(path)


def _mixture_arrays(lib, mixture, scale):
    """(priors (K,), means (K, D), [W_k (D, n_k)]) copied out of a Mixture,
    means and loadings multiplied by scale."""
    K, D = _capi.COMPONENTS, _capi.DIM
    priors = np.ctypeslib.as_array(mixture.priors).copy()
    means = np.ctypeslib.as_array(mixture.means).reshape(K, D) * scale
    flat = np.ctypeslib.as_array(mixture.loadings)
    loadings = []
    for k in range(K):
        n_k, offset = lib.patchclass_factor_count(k), lib.patchclass_factor_offset(k)
        # W_k is stored column-major (D x n_k): n_k columns of D values.
        block = flat[D * offset:D * (offset + n_k)].reshape(n_k, D)
        loadings.append(np.ascontiguousarray(block.T) * scale)
    return priors, means, loadings


def fit(image, sigma=None, iterations=5, *, data_range=None, channel_axis=None, output_dir=None,
        responsibilities=False):
    """Fits the 20-component PPCA mixture to the 7 x 7 patches of an image and
    labels every patch; returns a FitResult.

    image: 2-D gray array, or colour with channel_axis= (RGB or RGBA, turned
    into luminance). Its scale: uint8 -> 255, uint16 -> 65535, other integer
    types need data_range=; floating arrays 1.0 when every value lies in
    [0, 1], else 255. A noisy 0-1 image whose noise leaves [0, 1] needs
    data_range=1.
    sigma: noise standard deviation in the image's own units (10/255 for an
    image on the 0-1 scale with noise of 10 gray levels), or None to have
    the library estimate it.
    iterations: EM iterations, an int >= 1.
    output_dir: an existing folder; when given, noisy.png and patchmap.png
    are written there and the library prints its INFO lines. Otherwise
    nothing is written or printed.
    responsibilities: also return the (R, C, 20) responsibilities (8 * 20
    bytes per patch).

    Raises ValueError for bad arguments (before the library is called) and
    PatchclassError with the library's message when it refuses the call."""
    iterations = _check_iterations(iterations)
    out = _check_output_dir(output_dir)
    gray, lib_sigma, rng = prepare(image, sigma, data_range, channel_axis)
    factor = 255.0 / rng
    lib = _capi.library()

    options = _capi.make_options(iterations, lib_sigma)
    options.want_responsibilities = 1 if responsibilities else 0
    options.output_dir = out
    options.print_info = 1 if out is not None else 0

    h, w = gray.shape
    # An owning pointer: a Ctrl-C stops the call and raises KeyboardInterrupt
    # (_capi.interruptible), and a result made by then is freed too.
    with _capi.interruptible(options):
        res_p = _capi.owned("patchclass_fit")(gray.ctypes.data_as(_capi.c_double_p), h, w,
                                              ctypes.byref(options))
    if not res_p:
        raise refusal("patchclass_fit failed without a message", sigma, rng)
    try:
        res = res_p.contents
        rows, cols = res.rows, res.cols
        out_result = FitResult()
        out_result.labels = np.ctypeslib.as_array(res.labels, shape=(rows * cols,)) \
            .reshape(rows, cols).astype(np.int32, copy=True)
        if responsibilities and res.responsibilities:
            K = _capi.COMPONENTS
            out_result.responsibilities = np.ctypeslib.as_array(
                res.responsibilities, shape=(rows * cols * K,)).reshape(rows, cols, K).copy()
        else:
            out_result.responsibilities = None
        out_result.priors, out_result.means, out_result.loadings = \
            _mixture_arrays(lib, res.mixture, 1.0 / factor)
        out_result.sigma = res.sigma / factor
        out_result.sigma_estimated = bool(res.sigma_estimated)
        out_result.data_range = rng
        out_result.component_counts = np.ctypeslib.as_array(res.component_counts) \
            .astype(np.int64, copy=True)
        out_result.fallback_count = int(res.fallback_count)
        out_result.density_messages = int(res.density_messages)
        out_result.sum_messages = int(res.sum_messages)
        return out_result
    finally:
        res_p.release()


def classify(image, sigma=None, iterations=5, *, data_range=None, channel_axis=None,
             output_dir=None):
    """Labels every 7 x 7 patch of an image; returns (H - 6, W - 6) int32
    labels 0 ... 19 (18 edge orientations, texture, flat).

    Same arguments and rules as fit(); writes and prints nothing unless
    output_dir is given."""
    return fit(image, sigma, iterations, data_range=data_range, channel_axis=channel_axis,
               output_dir=output_dir).labels
