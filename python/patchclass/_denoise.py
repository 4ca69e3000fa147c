"""_denoise: denoising a picture with the PPCA mixture fitted on it."""

import ctypes

import numpy as np

from . import _capi, _image
from ._fit import _check_iterations, refusal


def denoise(image, sigma=None, iterations=5, data_range=None, channel_axis=None, refine=True):
    """Denoised copy of a picture, as float64 of the input's shape and scale.

    The mixture is fitted on the picture's 7 x 7 patches by EM (iterations
    EM iterations with the noise level fixed), every patch is replaced by its
    posterior mean under the mixture, the overlaps are averaged, and a second
    pass shrinks every noisy patch in the DCT basis with the Wiener gains of
    that first estimate. The same is done on the picture's 2 x 2 block means
    and on theirs (when both sides stay at least 32 pixels), and those
    smoother estimates are fused into the finer ones where they agree with
    them. That result is averaged with a second estimate, from groups of
    similar 6 x 6 patches each shrunk to low rank (weighted singular-value
    thresholds, three iterations). Where the picture was clipped (many pixels
    at its smallest or largest value), the estimate is moved to undo the bias
    of the clipped noise there. Last, a small learned network (7 layers of
    3 x 3 convolutions) corrects a gray result from the noisy picture and the
    result's own steps, for sigma from 5 to 60 gray levels (on the 0..255
    scale); refine=False leaves it out.

    image: 2-D gray array, or with channel_axis= 1 (gray), 2 (gray + alpha),
    3 (RGB) or 4 (RGBA) channels. RGB is denoised in three decorrelated
    planes, Y = (R + G + B) / 3 and the colour differences (R - B) / 2 and
    (R - 2 G + B) / 4, each with its own share of the noise (by the mixture
    alone, without the groups' estimate), and taken back; alpha is returned
    unchanged. Its scale follows the rules of the package
    (uint8 -> 255, uint16 -> 65535, floats in [0, 1] -> 1, data_range=
    overrides), and the result is in that scale, not clipped.
    sigma: noise standard deviation of each sample in the picture's units;
    None measures it on the picture (for colour, the mean over R, G and B,
    as estimate_sigma(channel_axis=, per_sample=True) gives it; without
    per_sample estimate_sigma gives the luminance's, which is lower), and
    raised to at least the rounding noise of the picture's steps: that of
    whole gray levels for 8-bit data, that of 16-bit samples for finer.
    Raises ValueError for bad arguments (before the library is called) and
    PatchclassError with the library's own message when the library refuses
    the picture, as fit() does."""
    iterations = _check_iterations(iterations)
    if channel_axis is None:
        arr, lib_sigma, rng = _image.prepare(image, sigma, data_range)
        name = "patchclass_denoise"  # height, width
    else:
        arr, lib_sigma, rng = _image.prepare_samples(image, sigma, data_range, channel_axis)
        name = "patchclass_denoise_samples"  # height, width, channels
    shape = arr.shape
    options = _capi.make_options(iterations, lib_sigma)
    options.refine = 1 if refine else 0
    # Owning pointers (_capi.owned): freed also when a Ctrl-C stops the
    # call and KeyboardInterrupt is raised (_capi.interruptible).
    with _capi.interruptible(options):
        ptr = _capi.owned(name)(arr.ctypes.data_as(_capi.c_double_p), *shape,
                                ctypes.byref(options))
    if not ptr:
        raise refusal("patchclass_denoise refused the picture", sigma, rng)
    try:
        out = np.ctypeslib.as_array(ptr, shape=(int(np.prod(shape)),)).reshape(shape).copy()
    finally:
        ptr.release()
    factor = rng / 255.0
    if factor != 1.0:
        out *= factor
    if channel_axis is None:
        return out
    if shape[2] in (2, 4):
        # alpha exactly as given (not through the scale factor and back)
        out[..., -1] = np.moveaxis(np.asarray(image), channel_axis, -1)[..., -1]
    return np.moveaxis(out, -1, channel_axis)
