#!/usr/bin/python3
"""Writes the seed corpora of the PNG fuzz targets.

    make_corpus.py READ_DIR ROUNDTRIP_DIR

READ_DIR receives PNG files built byte by byte here (zlib + struct only, so
every colour type, bit depth, filter type and interlace mode can be produced,
which image libraries usually cannot write): every valid combination of
colour type and bit depth, plain and Adam7-interlaced, with and without
ancillary chunks, and damaged variants of them (truncated, bit-flipped with
and without a repaired CRC, CRC-broken, chunks missing or out of order,
absurd sizes), and large declared sizes: headers at the fuzzing pixel cap
with almost no data, and deflate bombs up to it.

ROUNDTRIP_DIR receives inputs for the write-then-read target: 4 header bytes
(width, height, channel count, sample type) followed by sample bytes.

Everything is drawn from one fixed seed, so the corpus is the same on every
machine and every run.
"""
import os
import random
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Bit depths that the PNG format allows per colour type.
DEPTHS = {
    0: (1, 2, 4, 8, 16),  # gray
    2: (8, 16),           # RGB
    3: (1, 2, 4, 8),      # palette
    4: (8, 16),           # gray + alpha
    6: (8, 16),           # RGB + alpha
}
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}

# Adam7 passes: x0, y0, dx, dy.
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
         (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def ihdr(width, height, depth, ctype, interlace):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, interlace))


def pack_row(samples, depth):
    """Packs one row of samples (already interleaved) at the given bit depth."""
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out = bytearray()
    acc, nbits = 0, 0
    for s in samples:
        acc = (acc << depth) | s
        nbits += depth
        if nbits == 8:
            out.append(acc)
            acc, nbits = 0, 0
    if nbits:
        out.append(acc << (8 - nbits))
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(ftype, row, prev, bpp):
    """Applies PNG filter ftype to one packed row; prev is the unfiltered row above."""
    out = bytearray([ftype])
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i] if prev is not None else 0
        c = prev[i - bpp] if (prev is not None and i >= bpp) else 0
        pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[ftype]
        out.append((x - pred) & 0xFF)
    return bytes(out)


def scanlines(pixels, width, height, depth, channels, interlace, rng):
    """The filtered, uncompressed image data of a pixels[y][x] = tuple image."""
    bpp = max(1, depth * channels // 8)
    passes = ADAM7 if interlace else ((0, 0, 1, 1),)
    out = bytearray()
    for x0, y0, dx, dy in passes:
        pw = (width - x0 + dx - 1) // dx if width > x0 else 0
        ph = (height - y0 + dy - 1) // dy if height > y0 else 0
        if pw == 0 or ph == 0:
            continue  # empty passes carry no bytes at all
        prev = None
        for y in range(y0, height, dy):
            samples = []
            for x in range(x0, width, dx):
                samples.extend(pixels[y][x])
            row = pack_row(samples, depth)
            out += filter_row(rng.randrange(5), row, prev, bpp)
            prev = row
    return bytes(out)


def make_png(rng, width, height, ctype, depth, interlace, extras=(), idat_parts=1,
             palette_size=None, bad_index=False):
    channels = CHANNELS[ctype]
    top = (1 << depth) - 1
    if ctype == 3:
        palette_size = palette_size or min(1 << depth, rng.randrange(2, 257))
        top = palette_size - 1 if not bad_index else (1 << depth) - 1
    pixels = [[tuple(rng.randint(0, top) for _ in range(channels)) for _ in range(width)]
              for _ in range(height)]
    raw = scanlines(pixels, width, height, depth, channels, interlace, rng)
    data = zlib.compress(raw, rng.choice((0, 1, 6, 9)))
    out = bytearray(SIGNATURE + ihdr(width, height, depth, ctype, interlace))
    if ctype == 3:
        out += chunk(b"PLTE", bytes(rng.randrange(256) for _ in range(3 * palette_size)))
    for kind, body in extras:
        out += chunk(kind, body)
    step = max(1, (len(data) + idat_parts - 1) // idat_parts)
    for i in range(0, max(len(data), 1), step):
        out += chunk(b"IDAT", data[i:i + step])
    out += chunk(b"IEND", b"")
    return bytes(out)


def trns_for(ctype, depth, rng):
    if ctype == 0:
        return [(b"tRNS", struct.pack(">H", rng.randrange(1 << depth)))]
    if ctype == 2:
        return [(b"tRNS", struct.pack(">HHH", 1, 2, 3))]
    if ctype == 3:
        return [(b"tRNS", bytes(rng.randrange(256) for _ in range(3)))]
    return []


def chunks_of(png):
    """Offsets (start, length) of every chunk after the signature."""
    out, pos = [], 8
    while pos + 12 <= len(png):
        n = struct.unpack(">I", png[pos:pos + 4])[0]
        out.append((pos, n))
        pos += 12 + n
    return out


def with_fixed_crc(png, start):
    """Recomputes the CRC of the chunk starting at byte `start`."""
    n = struct.unpack(">I", png[start:start + 4])[0]
    body = png[start + 4:start + 8 + n]
    return png[:start + 8 + n] + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF) + png[start + 12 + n:]


def damaged(rng, png):
    """Truncated, bit-flipped and CRC-broken variants of one valid file."""
    out = {}
    for cut in (4, 8, 16, 33, len(png) // 2, len(png) - 12, len(png) - 1):
        if 0 < cut < len(png):
            out["trunc%d" % cut] = png[:cut]
    for i in range(4):
        b = bytearray(png)
        pos = rng.randrange(8, len(b))
        b[pos] ^= 1 << rng.randrange(8)
        out["flip%d" % i] = bytes(b)
    # A flip inside the compressed data with the CRC repaired, so that the
    # decoder, not the CRC check, meets the damage.
    for start, n in chunks_of(png):
        if png[start + 4:start + 8] == b"IDAT" and n > 2:
            b = bytearray(png)
            b[start + 8 + rng.randrange(2, n)] ^= 1 << rng.randrange(8)
            out["idatflip"] = with_fixed_crc(bytes(b), start)
            break
    for start, n in chunks_of(png)[:2]:
        b = bytearray(png)
        b[start + 8 + n] ^= 0xFF  # first CRC byte of the chunk
        out["crc%d" % start] = bytes(b)
    return out


def odd_files(rng):
    """Hand-made files that are wrong in structure rather than in bytes."""
    gray = make_png(rng, 5, 4, 0, 8, 0)
    c = chunks_of(gray)
    ihdr_chunk = gray[c[0][0]:c[0][0] + 12 + c[0][1]]
    idat = b"".join(gray[s:s + 12 + n] for s, n in c if gray[s + 4:s + 8] == b"IDAT")
    iend = chunk(b"IEND", b"")
    tiny_idat = chunk(b"IDAT", zlib.compress(b"\x00" * 16))
    return {
        "huge_100000x100000": SIGNATURE + ihdr(100000, 100000, 8, 0, 0) + tiny_idat + iend,
        "huge_rgba16_70000x70000": SIGNATURE + ihdr(70000, 70000, 16, 6, 1) + tiny_idat + iend,
        "wide_2147483647x1": SIGNATURE + ihdr(0x7FFFFFFF, 1, 8, 0, 0) + tiny_idat + iend,
        "zero_width": SIGNATURE + ihdr(0, 4, 8, 0, 0) + tiny_idat + iend,
        "bad_depth": SIGNATURE + ihdr(4, 4, 3, 0, 0) + tiny_idat + iend,
        "bad_colour_type": SIGNATURE + ihdr(4, 4, 8, 5, 0) + tiny_idat + iend,
        "bad_interlace": SIGNATURE + ihdr(4, 4, 8, 0, 2) + tiny_idat + iend,
        "no_idat": SIGNATURE + ihdr_chunk + iend,
        "no_iend": SIGNATURE + ihdr_chunk + idat,
        "empty_idat": SIGNATURE + ihdr_chunk + chunk(b"IDAT", b"") + iend,
        "idat_before_ihdr": SIGNATURE + idat + ihdr_chunk + iend,
        "short_rows": SIGNATURE + ihdr_chunk + chunk(b"IDAT", zlib.compress(b"\x00" * 7)) + iend,
        "long_rows": SIGNATURE + ihdr_chunk + chunk(b"IDAT", zlib.compress(b"\x00" * 400)) + iend,
        "bad_filter": SIGNATURE + ihdr_chunk + chunk(b"IDAT", zlib.compress(b"\x07" * 24)) + iend,
        "palette_missing_plte": SIGNATURE + ihdr(4, 4, 8, 3, 0) + tiny_idat + iend,
        "palette_bad_index": make_png(rng, 6, 5, 3, 8, 0, palette_size=4, bad_index=True),
        "signature_only": SIGNATURE,
        "signature_4": SIGNATURE[:4],
        "not_png": b"GIF89a" + bytes(rng.randrange(256) for _ in range(40)),
        "empty": b"",
    }


# The reader target runs with this pixel cap (PATCHCLASS_MAX_PIXELS, set in
# fuzz_png_read.cpp), low enough that six reads of a picture at the cap fit
# the fuzzer's memory and time limits under AddressSanitizer.
FUZZ_MAX_PIXELS = 1 << 22


def zero_rows(width, height, depth, ctype, interlace):
    """The filtered scanlines of an all-zero picture (every row filter 0)."""
    bits = depth * CHANNELS[ctype]
    if not interlace:
        return (b"\x00" * (1 + (width * bits + 7) // 8)) * height
    out = bytearray()
    for x0, y0, dx, dy in ADAM7:
        w = (width - x0 + dx - 1) // dx if width > x0 else 0
        h = (height - y0 + dy - 1) // dy if height > y0 else 0
        if w and h:
            out += (b"\x00" * (1 + (w * bits + 7) // 8)) * h
    return bytes(out)


def large_files():
    """Seeds that declare large pictures: headers at and just over the
    fuzzing cap with almost no image data, and deflate bombs (valid pictures
    of zeros, about 1000:1) up to the cap, plain and interlaced."""
    side = 1 << 11  # 2048 x 2048 = FUZZ_MAX_PIXELS
    assert side * side == FUZZ_MAX_PIXELS
    tiny_idat = chunk(b"IDAT", zlib.compress(b"\x00" * 16))
    iend = chunk(b"IEND", b"")
    files = {
        "cap_header_gray8": SIGNATURE + ihdr(side, side, 8, 0, 0) + tiny_idat + iend,
        "cap_header_rgba16_i": SIGNATURE + ihdr(side, side, 16, 6, 1) + tiny_idat + iend,
        "over_cap_header": SIGNATURE + ihdr(side + 1, side, 8, 0, 0) + tiny_idat + iend,
        "wide_1000000x4": SIGNATURE + ihdr(1000000, 4, 8, 0, 0) + tiny_idat + iend,
        "over_side_1000001x1": SIGNATURE + ihdr(1000001, 1, 8, 0, 0) + tiny_idat + iend,
    }
    for name, w, h, depth, ctype, interlace in (
            ("bomb_gray8", side, side, 8, 0, 0),
            ("bomb_gray1_i", side, side, 1, 0, 1),
            ("bomb_rgba16_i", side // 2, side // 2, 16, 6, 1),
            ("bomb_rgb8_long", 1000000, 4, 8, 2, 0),
            ("bomb_over_cap", side + 1, side, 8, 0, 0)):
        data = zlib.compress(zero_rows(w, h, depth, ctype, interlace), 9)
        files[name] = (SIGNATURE + ihdr(w, h, depth, ctype, interlace) + chunk(b"IDAT", data)
                       + iend)
    return files


def read_corpus(rng):
    files = {}
    for ctype, depths in DEPTHS.items():
        for depth in depths:
            for interlace in (0, 1):
                for width, height in ((1, 1), (5, 3), (9, 10)):
                    name = "ct%d_d%d_i%d_%dx%d" % (ctype, depth, interlace, width, height)
                    files[name] = make_png(rng, width, height, ctype, depth, interlace,
                                           idat_parts=rng.choice((1, 1, 3)))
                extras = trns_for(ctype, depth, rng) + [
                    (b"gAMA", struct.pack(">I", 45455)),
                    (b"tEXt", b"Comment\x00fuzz seed"),
                    (b"sBIT", bytes([min(depth, 8)] * CHANNELS[ctype])) if ctype != 3 else
                    (b"sBIT", b"\x08\x08\x08"),
                ]
                files["ct%d_d%d_i%d_extras" % (ctype, depth, interlace)] = make_png(
                    rng, 7, 6, ctype, depth, interlace, extras=extras)
    # Damaged variants of a few representative files.
    for base in ("ct0_d8_i0_9x10", "ct2_d16_i1_9x10", "ct3_d4_i1_9x10", "ct6_d8_i0_5x3",
                 "ct4_d16_i1_9x10", "ct0_d1_i1_9x10"):
        for tag, data in damaged(rng, files[base]).items():
            files[base + "_" + tag] = data
    for name, data in odd_files(rng).items():
        files["odd_" + name] = data
    for name, data in large_files().items():
        files["large_" + name] = data
    return files


def roundtrip_corpus(rng):
    files = {}
    for nc in range(0, 8):
        for kind in (0, 1):
            for nx, ny in ((1, 1), (3, 2), (17, 9)):
                count = nx * ny * max(nc, 1) * (4 if kind else 1)
                if kind:
                    special = [0.0, -0.5, 0.49999997, 0.5, 254.5, 255.49, 255.5, 300.0, -1e30,
                               float("inf"), float("-inf"), float("nan"), 1e-45, 127.5]
                    vals = [rng.choice(special) if rng.random() < 0.3 else rng.uniform(-20, 280)
                            for _ in range(count // 4)]
                    payload = struct.pack("<%df" % len(vals), *vals)
                else:
                    payload = bytes(rng.randrange(256) for _ in range(count))
                files["nc%d_%s_%dx%d" % (nc, "f32" if kind else "u8", nx, ny)] = (
                    bytes([nx - 1, ny - 1, nc, kind]) + payload)
    return files


def write_all(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: make_corpus.py READ_DIR ROUNDTRIP_DIR\n")
        return 2
    rng = random.Random(20240607)
    read = read_corpus(rng)
    write_all(sys.argv[1], read)
    rt = roundtrip_corpus(rng)
    write_all(sys.argv[2], rt)
    print("make_corpus: %d reader seeds in %s, %d round-trip seeds in %s"
          % (len(read), sys.argv[1], len(rt), sys.argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
