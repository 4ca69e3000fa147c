"""_palette: the colour of each label as the library draws it on patchmap.png.

Read from the library's own colour map (the exported DataProvider::colormap,
64 colours, column-major 64 x 3 in [0, 1]) with the renderer's index for
label L of K = 20 labels, e = ceil(64 / K * (L + 1)) - 1, and its conversion
to bytes (times 255, rounded half up).
"""

import ctypes

import numpy as np

from .. import _capi
from .._capi import COMPONENTS

_COLOURS = 64


def label_colours():
    """(K, 3) uint8 RGB: row L is the colour of label L."""
    table = (ctypes.c_double * (3 * _COLOURS)).in_dll(_capi.library(),
                                                      "_ZN12DataProvider8colormapE")
    rgb = np.ctypeslib.as_array(table).reshape(3, _COLOURS).T
    e = np.ceil(_COLOURS / COMPONENTS * (np.arange(COMPONENTS) + 1.0)).astype(int) - 1
    return np.floor(rgb[e] * 255.0 + 0.5).astype(np.uint8)
