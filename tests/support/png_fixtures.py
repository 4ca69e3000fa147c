"""png_fixtures.py: PNG test files made by a second encoder, and checks of the
files the library writes, for the PNG codec tests.

Usage:
  png_fixtures.py make DIR
      Writes every fixture NAME.png into DIR, each with NAME.expect: the
      planar 8-bit samples the library's plain reader must return, as a text
      line "nx ny nc" followed by nx*ny*nc bytes. Fixtures that PIL can write
      are written by PIL; the others (interlaced, 2- and 4-bit gray, 16-bit
      colour, tRNS, the huge-header file) by the small writer below, which
      uses only zlib and struct. DIR also receives the broken files.
  png_fixtures.py verify FILE.png FILE.raw
      Checks a file written by the library with PIL and by parsing its chunks:
      FILE.raw is "nx ny nc" and the planar bytes that were written. The PNG
      must have bit depth 8, Adam7 interlacing, the colour type of nc, only
      IHDR, IDAT and IEND chunks, and PIL must decode the same samples.
Exit status 0 on success; failures are printed on standard error.
"""

import os
import struct
import sys
import zlib

from PIL import Image

SIGNATURE = b"\x89PNG\r\n\x1a\n"
COLOR_TYPE_OF_CHANNELS = {1: 0, 2: 4, 3: 2, 4: 6}
CHANNELS_OF_COLOR_TYPE = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
PIL_MODE_OF_CHANNELS = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}

# Adam7 passes: (x start, y start, x step, y step).
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
         (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def pack_row(samples, depth):
    """Packs one scanline of samples (already channel-interleaved)."""
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out = bytearray()
    per_byte = 8 // depth
    for i in range(0, len(samples), per_byte):
        byte = 0
        group = samples[i:i + per_byte]
        for k, s in enumerate(group):
            byte |= s << (8 - depth * (k + 1))
        out.append(byte)
    return bytes(out)


def encode_png(pixels, width, height, color_type, depth, interlace, extra_chunks=()):
    """pixels[y][x] is a tuple of channel samples at the given bit depth.
    Scanlines use filter type 0 (none); Adam7 passes are laid out in order."""
    raw = bytearray()
    if interlace:
        passes = ADAM7
    else:
        passes = [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, width, dx))
        ys = list(range(y0, height, dy))
        if not xs or not ys:
            continue  # an empty pass has no scanlines at all
        for y in ys:
            samples = [s for x in xs for s in pixels[y][x]]
            raw.append(0)
            raw += pack_row(samples, depth)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 1 if interlace else 0)
    out = SIGNATURE + chunk(b"IHDR", ihdr)
    for kind, payload in extra_chunks:
        out += chunk(kind, payload)
    out += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    return out


def write_expect(path, width, height, planes):
    """planes: list of channel planes, each a list of rows of 8-bit samples."""
    with open(path, "wb") as f:
        f.write(("%d %d %d\n" % (width, height, len(planes))).encode())
        for plane in planes:
            for row in plane:
                f.write(bytes(row))


def pattern(width, height, channels, levels, seed):
    """Deterministic samples in 0..levels-1 that differ across x, y and c."""
    return [[tuple((seed + 7 * x + 13 * y + 29 * c + x * y) % levels for c in range(channels))
             for x in range(width)] for y in range(height)]


def planes_of(pixels, width, height, channels, reduce=lambda v: v):
    return [[[reduce(pixels[y][x][c]) for x in range(width)] for y in range(height)]
            for c in range(channels)]


def make_own(directory, name, width, height, color_type, depth, interlace, extra_chunks=(),
             palette_size=None):
    """A fixture from the writer above; the expectation is what libpng gives
    with 16 bits reduced to the high byte and small depths unpacked."""
    channels = CHANNELS_OF_COLOR_TYPE[color_type]
    levels = palette_size if palette_size else (1 << depth)
    pixels = pattern(width, height, channels, levels, seed=len(name))
    if depth == 16:
        # Low bytes differ from high bytes, so a reader that kept the low
        # byte (or rescaled) would be caught.
        pixels = [[tuple(((s * 7919) % 65536) for s in px) for px in row] for row in pixels]
        reduce = lambda v: v >> 8
    else:
        reduce = lambda v: v
    chunks = list(extra_chunks)
    if color_type == 3:
        palette = b"".join(bytes((i * 3 % 256, i * 5 % 256, i * 11 % 256)) for i in range(levels))
        chunks.insert(0, (b"PLTE", palette))
    data = encode_png(pixels, width, height, color_type, depth, interlace, chunks)
    with open(os.path.join(directory, name + ".png"), "wb") as f:
        f.write(data)
    write_expect(os.path.join(directory, name + ".expect"), width, height,
                 planes_of(pixels, width, height, channels, reduce))


def make_long_gray(directory, name, width, height):
    """A plain 8-bit gray fixture with one long side, built from bytes
    directly (the general writer above is too slow for a million pixels)."""
    samples = bytes((7 * i + 3) % 256 for i in range(width * height))
    raw = b"".join(b"\x00" + samples[y * width:(y + 1) * width] for y in range(height))
    data = (SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    with open(os.path.join(directory, name + ".png"), "wb") as f:
        f.write(data)
    with open(os.path.join(directory, name + ".expect"), "wb") as f:
        f.write(("%d %d 1\n" % (width, height)).encode() + samples)


def make_pil(directory, name, image, planes):
    image.save(os.path.join(directory, name + ".png"))
    write_expect(os.path.join(directory, name + ".expect"), image.width, image.height, planes)


def pil_from_pixels(mode, pixels, width, height):
    image = Image.new(mode, (width, height))
    image.putdata([px if len(px) > 1 else px[0] for row in pixels for px in row])
    return image


def make_all(directory):
    os.makedirs(directory, exist_ok=True)
    w, h = 13, 11  # odd sizes leave partial Adam7 blocks and partial bytes
    # PIL: 8-bit gray, gray+alpha, RGB, RGBA, palette, 1-bit gray, 16-bit gray.
    for name, mode, channels in (("pil_gray8", "L", 1), ("pil_gray_alpha", "LA", 2),
                                 ("pil_rgb8", "RGB", 3), ("pil_rgba8", "RGBA", 4)):
        px = pattern(w, h, channels, 256, seed=channels)
        make_pil(directory, name, pil_from_pixels(mode, px, w, h), planes_of(px, w, h, channels))
    px = pattern(w, h, 1, 6, seed=3)
    pal = Image.new("P", (w, h))
    pal.putpalette([10, 20, 30, 200, 0, 0, 0, 200, 0, 0, 0, 200, 255, 255, 255, 7, 7, 7])
    pal.putdata([p[0] for row in px for p in row])
    make_pil(directory, "pil_palette", pal, planes_of(px, w, h, 1))
    px = pattern(w, h, 1, 2, seed=1)
    bw = Image.new("1", (w, h))
    bw.putdata([255 * p[0] for row in px for p in row])
    make_pil(directory, "pil_gray1", bw, planes_of(px, w, h, 1))
    px16 = [[((x * 4099 + y * 911) % 65536,) for x in range(w)] for y in range(h)]
    g16 = Image.new("I;16", (w, h))
    g16.putdata([p[0] for row in px16 for p in row])
    make_pil(directory, "pil_gray16", g16, planes_of(px16, w, h, 1, lambda v: v >> 8))
    # Red and white pixels for the luminance of the gray readers.
    make_pil(directory, "pil_red", Image.new("RGB", (1, 1), (255, 0, 0)), [[[255]], [[0]], [[0]]])
    make_pil(directory, "pil_white", Image.new("RGB", (1, 1), (255, 255, 255)),
             [[[255]], [[255]], [[255]]])

    # Own writer: what PIL does not write.
    for interlace in (0, 1):
        suffix = "_i" if interlace else ""
        for depth in (1, 2, 4, 8, 16):
            make_own(directory, "gray%d%s" % (depth, suffix), w, h, 0, depth, interlace)
        make_own(directory, "rgb16" + suffix, w, h, 2, 16, interlace)
        make_own(directory, "rgba16" + suffix, w, h, 6, 16, interlace)
        make_own(directory, "gray_alpha16" + suffix, w, h, 4, 16, interlace)
        make_own(directory, "rgb8" + suffix, w, h, 2, 8, interlace)
        make_own(directory, "palette4" + suffix, w, h, 3, 4, interlace, palette_size=11)
    # Tiny interlaced images: most Adam7 passes are empty.
    make_own(directory, "rgb8_i_1x1", 1, 1, 2, 8, 1)
    make_own(directory, "gray8_i_3x2", 3, 2, 0, 8, 1)
    # Transparency chunks are not turned into alpha.
    make_own(directory, "gray8_trns", w, h, 0, 8, 0, extra_chunks=[(b"tRNS", b"\x00\x05")])
    make_own(directory, "palette8_trns", w, h, 3, 8, 0, palette_size=40,
             extra_chunks=[(b"tRNS", bytes(range(0, 200, 10)))])

    # The readers' side limit is 1000000 pixels (the writers' too): the
    # largest accepted width, and one more pixel in either direction, which
    # must be refused.
    make_long_gray(directory, "cap_wide_ok", 1000000, 1)
    make_long_gray(directory, "cap_wide_over", 1000001, 1)
    make_long_gray(directory, "cap_high_over", 1, 1000001)

    # Broken files, no expectation.
    with open(os.path.join(directory, "pil_rgb8.png"), "rb") as f:
        good = f.read()
    idat = good.index(b"IDAT")
    with open(os.path.join(directory, "truncated.png"), "wb") as f:
        f.write(good[:idat + 10])  # cut inside the image data
    with open(os.path.join(directory, "bad_crc.png"), "wb") as f:
        f.write(good[:19] + bytes([good[19] ^ 1]) + good[20:])  # IHDR width altered, CRC kept
    with open(os.path.join(directory, "not_png.png"), "wb") as f:
        f.write(b"GIF89a this is not a PNG file at all")
    with open(os.path.join(directory, "three_bytes.png"), "wb") as f:
        f.write(SIGNATURE[:3])
    with open(os.path.join(directory, "signature_only.png"), "wb") as f:
        f.write(SIGNATURE)
    # A header declaring 100000 x 100000 RGBA pixels (40 GB) with a tiny IDAT.
    ihdr = struct.pack(">IIBBBBB", 100000, 100000, 8, 6, 0, 0, 0)
    with open(os.path.join(directory, "huge_header.png"), "wb") as f:
        f.write(SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64))
                + chunk(b"IEND", b""))


def read_planar(path):
    with open(path, "rb") as f:
        header = f.readline().split()
        data = f.read()
    nx, ny, nc = (int(v) for v in header)
    if len(data) != nx * ny * nc:
        raise ValueError("%s: %d bytes, expected %d" % (path, len(data), nx * ny * nc))
    return nx, ny, nc, data


def chunks_of(data):
    pos = len(SIGNATURE)
    out = []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        out.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return out


def verify(png_path, raw_path):
    nx, ny, nc, planar = read_planar(raw_path)
    problems = []
    with open(png_path, "rb") as f:
        data = f.read()
    if not data.startswith(SIGNATURE):
        print("%s: no PNG signature" % png_path, file=sys.stderr)
        return 1
    chunks = chunks_of(data)
    kinds = [k for k, _ in chunks]
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or set(kinds[1:-1]) != {b"IDAT"}:
        problems.append("chunks %r, expected IHDR, IDAT..., IEND" % kinds)
    width, height, depth, color, comp, filt, inter = struct.unpack(">IIBBBBB", chunks[0][1])
    expected_header = (nx, ny, 8, COLOR_TYPE_OF_CHANNELS[nc], 0, 0, 1)
    if (width, height, depth, color, comp, filt, inter) != expected_header:
        problems.append("IHDR %r, expected %r" % ((width, height, depth, color, comp, filt, inter),
                                                  expected_header))
    image = Image.open(png_path)
    if image.info.get("interlace") != 1:
        problems.append("PIL reports interlace %r" % image.info.get("interlace"))
    if image.mode != PIL_MODE_OF_CHANNELS[nc] or image.size != (nx, ny):
        problems.append("PIL mode %s size %r, expected %s %r"
                        % (image.mode, image.size, PIL_MODE_OF_CHANNELS[nc], (nx, ny)))
    else:
        pixels = list(image.getdata())
        bad = 0
        for i, px in enumerate(pixels):
            px = px if isinstance(px, tuple) else (px,)
            for c in range(nc):
                if px[c] != planar[c * nx * ny + i]:
                    if bad < 5:
                        problems.append("sample x=%d y=%d c=%d: PIL %d, written %d"
                                        % (i % nx, i // nx, c, px[c], planar[c * nx * ny + i]))
                    bad += 1
        if bad:
            problems.append("%d samples differ" % bad)
    for p in problems:
        print("%s: %s" % (png_path, p), file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "make":
        make_all(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "verify":
        return verify(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
