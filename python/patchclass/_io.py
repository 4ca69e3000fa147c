"""_io: picture files in and out.

read_image() gives the gray picture that the command-line program classifies,
from PNG (every colour type and bit depth; palette files expanded to their
colours), JPEG (gray or colour) or TIFF (8 or 16 bits, gray or RGB), chosen by
the file's first bytes. read_png() gives a PNG's channels. Both use the
library's readers, so a file gives the same gray levels here and in the CLI;
16-bit samples keep their precision (v * 255 / 65535). write_png() writes
8-bit PNG files through the library's codec.
"""

import ctypes
import errno
import os
import stat

import numpy as np

from . import _capi, _resultset

# Largest width and height of a picture the library's PNG writers and
# readers take (kMaxImageSide in src/output/image_limits.h).
MAX_SIDE = 1000000

class ImageInfo(ctypes.Structure):
    _fields_ = [("height", ctypes.c_int), ("width", ctypes.c_int),
                ("channels", ctypes.c_int), ("bit_depth", ctypes.c_int),
                ("format", ctypes.c_char * 8), ("colour", ctypes.c_char * 32)]


def _read(entry, path):
    """(float64 array of the samples in file order, ImageInfo) via the library."""
    info = ImageInfo()
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        # The library takes a C string, which would end at the NUL and name
        # another file; open() refuses such paths the same way.
        raise ValueError(f"embedded null byte in path {os.fsdecode(path)!r}")
    addr = _capi.owned(entry)(encoded, ctypes.byref(info))  # freed on KeyboardInterrupt too
    if not addr:
        raise OSError(_capi.last_error() or f"cannot read {os.fspath(path)!r}")
    try:
        count = info.height * info.width * (info.channels if entry == "patchclass_read_samples"
                                            else 1)
        values = np.ctypeslib.as_array(addr, shape=(count,)).copy()
    finally:
        addr.release()
    return values, info


def _describe(info):
    return {"format": info.format.decode(), "bit_depth": info.bit_depth,
            "colour": info.colour.decode(), "height": info.height, "width": info.width}


def read_image(path, return_info=False):
    """Reads a PNG, JPEG or TIFF file (path "-": standard input) as an (H, W)
    float64 gray picture on the 0 ... 255 scale: colour as the luminance
    (6969 R + 23434 G + 2365 B) / 32768, alpha ignored. With return_info=True
    also returns a dict with the file's format, bit_depth, colour, height and
    width. Raises OSError with one line saying what the file is and what is
    supported."""
    values, info = _read("patchclass_read_gray", path)
    gray = values.reshape(info.height, info.width)
    return (gray, _describe(info)) if return_info else gray


def read_png(path, dtype=np.uint8):
    """Reads a PNG into an (H, W) array, or (H, W, C) for C = 2, 3 or 4 channels
    (gray + alpha, RGB, RGB + alpha). Palette files are expanded to RGB, gray
    files of 1, 2 or 4 bits are stretched to 0 ... 255, and 16-bit samples are
    scaled to 0 ... 255 (v * 255 / 65535): dtype float32 keeps their fractions,
    uint8 rounds them. Raises OSError when the file cannot be read as a PNG."""
    dtype = np.dtype(dtype)
    if dtype not in (np.dtype(np.uint8), np.dtype(np.float32)):
        raise ValueError(f"dtype must be uint8 or float32, got {dtype}")
    values, info = _read("patchclass_read_samples", path)
    fmt = info.format.decode()
    if fmt != "PNG":
        raise OSError(f"{os.fspath(path)!r} is a {fmt} file, not a PNG; read it with "
                      "read_image")
    arr = values.reshape(info.height, info.width, info.channels)
    if info.channels == 1:
        arr = arr[:, :, 0]
    if dtype == np.uint8:
        return np.floor(arr + 0.5).astype(np.uint8)
    return arr.astype(np.float32)


def png_encoder(array, shown):
    """Checks array for write_png and returns encode(to): writes it as a PNG
    straight into the path `to` (no temporary), raising OSError "cannot write
    PNG file SHOWN: <reason>". Raises ValueError for an unusable array."""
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
    if h > MAX_SIDE or w > MAX_SIDE:
        # The writers' limit (the readers' too, so that every file written
        # can be read back); the codec would fail without saying why.
        raise ValueError(f"array of {h} x {w} pixels is too large for a PNG file here: "
                         f"each side may be at most {MAX_SIDE} pixels")
    lib = _capi.library()
    moved = np.moveaxis(arr, -1, 0)
    if arr.dtype == np.uint8:
        writer, planar = lib.write_png_u8, np.ascontiguousarray(moved)
    else:
        # Rounded here in double precision, halves up (narrowing to float32
        # first, or floor(v + 0.5), would move values just below a half to
        # the next integer); the whole numbers that result are exact in
        # float32, NaN and inf stay what they are, and the writer clamps them.
        writer = lib.write_png_f32
        # Values beyond the float32 (or double) range become infinities on
        # the way, which the writer clamps like any value above 255.
        with np.errstate(invalid="ignore", over="ignore"):
            v = moved.astype(np.float64)
            low = np.floor(v)
            rounded = low + (v - low >= 0.5)
            planar = np.ascontiguousarray(rounded, dtype=np.float32)

    def encode(to):
        ctypes.set_errno(0)
        if writer(os.fsencode(to), planar.ctypes.data, w, h, c) != 0:
            code = ctypes.get_errno()
            reason = os.strerror(code) if code else "the PNG encoder failed"
            raise OSError(code or errno.EIO, f"cannot write PNG file {shown!r}: {reason}")

    return encode


def write_png(path, array):
    """Writes an (H, W) array as a gray PNG, or (H, W, C) with C = 1 ... 4 channels
    (gray, gray + alpha, RGB, RGB + alpha), always 8 bits per sample.

    uint8 arrays are written as they are; other integer and floating arrays
    are rounded to the nearest integer (halves up) and clamped to 0 ... 255.
    Raises ValueError for an unusable array and OSError when writing fails."""
    shown = os.fsdecode(path)
    encode = png_encoder(array, shown)
    if shown == "-":  # standard output, as the codec does
        encode("-")
        return
    # A regular file (or none) is replaced whole: written under a temporary
    # name beside it and renamed into place, so a failed write leaves the old
    # file, never a part. A symbolic link's target is the file replaced; a
    # device or FIFO is written into as before; the old file's mode is kept.
    target = os.path.realpath(shown)
    try:
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    except OSError as e:
        raise OSError(e.errno, f"cannot write PNG file {shown!r}: {e.strerror}") from None
    if old is not None and stat.S_ISDIR(old.st_mode):
        raise OSError(errno.EISDIR, f"cannot write PNG file {shown!r}: Is a directory")
    if old is not None and not stat.S_ISREG(old.st_mode):
        encode(shown)
        return
    try:
        tmp = _resultset.Temporary(target)
    except OSError as e:
        raise OSError(e.errno, f"cannot write PNG file {shown!r}: {e.strerror}") from None
    try:
        if old is not None:
            os.chmod(tmp.path, stat.S_IMODE(old.st_mode))
        encode(tmp.path)
        try:
            tmp.commit()
        except OSError as e:
            raise OSError(e.errno, f"cannot write PNG file {shown!r}: {e.strerror or e}") from None
    finally:
        tmp.discard()
