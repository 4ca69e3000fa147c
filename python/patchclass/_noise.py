"""_noise: the noise level of a picture measured from the picture itself."""

import ctypes

from . import _capi, _image


def estimate_sigma(image, data_range=None, channel_axis=None, per_sample=False):
    """Noise standard deviation of a picture, in the picture's own units.

    Assumes white, signal-independent Gaussian noise. image: 2-D gray array,
    or colour with channel_axis= (turned into luminance first); its scale
    follows the rules of the package (uint8 -> 255, floats in [0, 1] -> 1,
    data_range= overrides), and the result is in that scale: an 8-bit
    picture gives gray levels, a 0-1 float picture a fraction of 1.

    For colour this is the noise of the luminance, the sigma fit() and
    classify() take. per_sample=True measures the noise of each sample
    instead, the sigma denoise() with channel_axis= takes: the mean of the
    estimates of R, G and B (a constant channel left out, alpha not
    measured); for noise independent in R, G and B about 1.33 times the
    luminance's. denoise(..., sigma=None) measures the same itself. For a
    gray picture both are the same.

    A noise-free picture gives a small value (possibly 0). Raises ValueError
    for input that cannot be measured (too small, not finite, constant); the
    message is the library's own when the library refuses."""
    lib = _capi.library()
    sigma = ctypes.c_double()
    if per_sample:
        arr, _, rng = _image.prepare_samples(image, None, data_range, channel_axis)
        h, w, c = arr.shape
        status = lib.patchclass_estimate_sigma_samples(
            arr.ctypes.data_as(_capi.c_double_p), h, w, c, ctypes.byref(sigma))
        who = "patchclass_estimate_sigma_samples"
    else:
        arr, _, rng = _image.prepare(image, None, data_range, channel_axis)
        h, w = arr.shape
        status = lib.patchclass_estimate_sigma(arr.ctypes.data_as(_capi.c_double_p), h, w,
                                               ctypes.byref(sigma))
        who = "patchclass_estimate_sigma"
    if status != 0:
        raise ValueError(_capi.last_error() or f"{who} refused the image")
    return sigma.value * rng / 255.0
