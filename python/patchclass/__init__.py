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

from . import _capi
from ._capi import PATCH_SIDE, library_path
from ._fit import FitResult, PatchclassError, classify, fit

__all__ = ["classify", "fit", "FitResult", "read_image", "read_png", "write_png",
           "PatchclassError", "COMPONENT_NAMES", "PATCH_SIDE", "library_path", "__version__",
           "estimate_sigma", "denoise", "ResultSet", "ResultSetError", "remove_leftovers"]

__version__ = "2.0.0"
COMPONENT_NAMES = tuple([f"edge {10 * k}\u00b0" for k in range(18)] + ["texture", "flat"])

# Re-exports of the other modules of the package, one line each:
from ._noise import estimate_sigma  # noqa: F401,E402  (noise level of a picture)
from ._io import read_image, read_png, write_png  # noqa: F401,E402  (image files)
from ._denoise import denoise  # noqa: F401,E402  (denoising with the fitted mixture)
# Result sets replaced whole (shared with the command-line program).
from ._resultset import ResultSet, ResultSetError, remove_leftovers  # noqa: E402,F401
from . import distributed  # noqa: F401,E402  (Dask: many pictures, one huge picture)


def _library():
    return _capi.library()
