#!/usr/bin/python3
"""Worst case of the PNG readers: peak memory and time per declared megapixel.

    bench/reader_worst_case.py [LIBRARY]      (default build/classify.so)

Builds files that declare large pictures with almost nothing in them
(deflate packs zero rows about 1000:1) and reads each with read_png_f32, the
reader that allocates the most (4 bytes per sample), in a fresh child process
that loads only the library. Reports the child's peak resident memory above
an idle child's, the reading time, and both per declared megapixel. Cases:
pictures at the default pixel cap (gray 8-bit plain; RGBA 16-bit Adam7, the
most memory per pixel), a header at the cap whose data is missing, and
headers above the cap (32768 x 32768, which used to cost gigabytes), which
must be refused at once; then the RGBA 16-bit picture at the cap through
patchclass_read_gray and patchclass_read_samples, the entries behind
read_image, which hold the whole picture as doubles.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from png_fixtures import ADAM7, CHANNELS_OF_COLOR_TYPE as CHANNELS, SIGNATURE, chunk  # noqa: E402

CHILD = r"""
import ctypes, resource, sys, time
lib = ctypes.CDLL(sys.argv[1])
reader = getattr(lib, sys.argv[3])
reader.restype = ctypes.c_void_p
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
nx, ny, nc = ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_size_t()
t0 = time.perf_counter()
p = None
if sys.argv[2] == "-":
    pass
elif sys.argv[3] == "read_png_f32":
    p = reader(sys.argv[2].encode(), ctypes.byref(nx), ctypes.byref(ny), ctypes.byref(nc))
else:  # patchclass_read_gray / patchclass_read_samples (path, info or NULL)
    p = reader(sys.argv[2].encode(), None)
t = time.perf_counter() - t0
ok = bool(p)
if p:
    libc.free(p)
print(ok, t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def bomb(path, width, height, depth, ctype, interlace, data=True):
    """Writes a PNG of zeros, compressed row by row (no full copy in memory)."""
    bits = depth * CHANNELS[ctype]
    z = zlib.compressobj(9)
    parts = []
    passes = ADAM7 if interlace else ((0, 0, 1, 1),)
    if data:
        for x0, y0, dx, dy in passes:
            w = (width - x0 + dx - 1) // dx if width > x0 else 0
            h = (height - y0 + dy - 1) // dy if height > y0 else 0
            if w and h:
                row = b"\0" * (1 + (w * bits + 7) // 8)
                for _ in range(h):
                    parts.append(z.compress(row))
        parts.append(z.flush())
        idat = b"".join(parts)
    else:
        idat = zlib.compress(b"\0" * 16)
    with open(path, "wb") as f:
        f.write(SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, ctype,
                                                       0, 0, interlace))
                + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
    return os.path.getsize(path)


def measure(lib, path, reader="read_png_f32"):
    out = subprocess.run([sys.executable, "-c", CHILD, lib, path, reader], capture_output=True,
                         text=True, check=True).stdout.split()
    return out[0] == "True", float(out[1]), int(out[2]) / 1024.0


def main():
    lib = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "classify.so")
    cap = 1 << 26
    side = 1 << 13
    cases = [
        ("gray 8-bit, plain, at the cap", side, side, 8, 0, 0, True),
        ("RGBA 16-bit, Adam7, at the cap", side, side, 16, 6, 1, True),
        ("RGBA 16-bit, Adam7, at the cap, data missing", side, side, 16, 6, 1, False),
        ("gray 8-bit, one pixel over the cap", side + 1, side, 8, 0, 0, True),
        ("RGBA 8-bit, 32768 x 32768 declared", 32768, 32768, 8, 6, 0, False),
    ]
    # The entries behind read_image (any format): the whole picture as doubles.
    entries = [("patchclass_read_gray", "RGBA 16-bit, Adam7, at the cap, gray entry"),
               ("patchclass_read_samples", "RGBA 16-bit, Adam7, at the cap, samples entry")]
    with tempfile.TemporaryDirectory() as tmp:
        _, _, idle = measure(lib, "-")
        print(f"library {lib}; pixel cap {cap} ({side} x {side}); idle child {idle:.0f} MB")
        print(f"{'case':48} {'file':>9} {'read':>5} {'peak MB':>8} {'s':>7} {'MB/MP':>7} "
              f"{'s/MP':>8}")
        for name, w, h, depth, ctype, interlace, data in cases:
            path = os.path.join(tmp, "case.png")
            size = bomb(path, w, h, depth, ctype, interlace, data)
            ok, t, peak = measure(lib, path)
            mp = w * h / 1e6
            extra = max(peak - idle, 0.0)
            print(f"{name:48} {size:>9} {'yes' if ok else 'no':>5} {extra:>8.0f} {t:>7.3f} "
                  f"{extra / mp:>7.2f} {t / mp:>8.5f}")
        size = bomb(os.path.join(tmp, "case.png"), side, side, 16, 6, 1, True)
        mp = side * side / 1e6
        for reader, name in entries:
            ok, t, peak = measure(lib, os.path.join(tmp, "case.png"), reader)
            extra = max(peak - idle, 0.0)
            print(f"{name:48} {size:>9} {'yes' if ok else 'no':>5} {extra:>8.0f} {t:>7.3f} "
                  f"{extra / mp:>7.2f} {t / mp:>8.5f}")


if __name__ == "__main__":
    main()
