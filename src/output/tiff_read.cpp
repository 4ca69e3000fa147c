// tiff_read.cpp: TIFF decoder of read_image, on libtiff reading from memory.
//
// Accepted: the first image of the file, 8 or 16 bits per sample, unsigned
// integers, gray (min-is-black or min-is-white) or RGB, each with or without
// one extra (alpha) sample, interleaved samples, stored in strips or tiles
// with any compression libtiff decodes. Colour premultiplied by an associated
// alpha is divided by it. Everything else is refused with a message naming
// what the file is, a compression this libtiff was built without included.
// libtiff's messages go to handlers of this open call only (nothing is
// printed, no global handler is touched). A file that cannot be opened is
// refused with libtiff's last error (the earlier ones are often about tags
// it then skips); a failed read with the first error of that read. Warnings
// of missing or damaged data (JPEG data that ends early or is corrupt, a
// JPEG tile or strip smaller than its place) refuse the file: libtiff fills
// the rest with made-up or stale pixels.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "output/image_decoders.h"

namespace patchclass {
namespace {

struct MemoryFile {
  const unsigned char *data;
  toff_t size;
  toff_t pos;
  char message[256];  // the first error since it was last cleared
  char last[256];     // the latest error
  char damage[256];   // the first warning of missing or damaged data
};

tmsize_t mem_read(thandle_t h, void *out, tmsize_t n) {
  auto *f = static_cast<MemoryFile *>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const toff_t left = f->size - f->pos;
  const toff_t take = static_cast<toff_t>(n) < left ? static_cast<toff_t>(n) : left;
  std::memcpy(out, f->data + f->pos, take);
  f->pos += take;
  return static_cast<tmsize_t>(take);
}

tmsize_t mem_write(thandle_t, void *, tmsize_t) { return 0; }

toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto *f = static_cast<MemoryFile *>(h);
  toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  f->pos = base + off;
  return f->pos;
}

int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile *>(h)->size; }
int mem_map(thandle_t, void **, toff_t *) { return 0; }
void mem_unmap(thandle_t, void *, toff_t) {}

int on_error(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
  auto *f = static_cast<MemoryFile *>(user);
  std::vsnprintf(f->last, sizeof f->last, fmt, ap);
  // A strip read names the row as (uint32) -1: "Read error at scanline
  // 4294967295; ..."; that number means nothing to the reader.
  static const char kNoRow[] = " at scanline 4294967295";
  if (char *at = std::strstr(f->last, kNoRow))
    std::memmove(at, at + sizeof kNoRow - 1, std::strlen(at + sizeof kNoRow - 1) + 1);
  if (f->message[0] == '\0') std::memcpy(f->message, f->last, sizeof f->message);
  return 1;
}

// Whether libtiff's JPEG codec says the JPEG data of a tile or strip covers
// fewer pixels than its place ("Improper JPEG strip/tile size, expected 16x16,
// got 16x8"): the rows it lacks keep what the buffer held.
bool smaller_jpeg_segment(const char *text) {
  unsigned ew = 0, eh = 0, gw = 0, gh = 0;
  return std::sscanf(text, "Improper JPEG strip/tile size, expected %ux%u, got %ux%u", &ew, &eh,
                     &gw, &gh) == 4 &&
         (gw < ew || gh < eh);
}

int on_warning(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
  auto *f = static_cast<MemoryFile *>(user);
  if (f->damage[0] != '\0' || module == nullptr) return 1;
  char text[sizeof f->damage];
  std::vsnprintf(text, sizeof text, fmt, ap);
  const bool jpeg_data = std::strcmp(module, "JPEGLib") == 0 && is_jpeg_damage_message(text);
  if (jpeg_data || (std::strcmp(module, "JPEGPreDecode") == 0 && smaller_jpeg_segment(text)))
    std::memcpy(f->damage, text, sizeof f->damage);
  return 1;
}

struct TiffCloser {
  void operator()(TIFF *t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions *o) const { TIFFOpenOptionsFree(o); }
};

std::string photometric_name(uint16_t p) {
  switch (p) {
    case PHOTOMETRIC_MINISWHITE: return "gray (min-is-white)";
    case PHOTOMETRIC_MINISBLACK: return "gray";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "mask";
    case PHOTOMETRIC_SEPARATED: return "CMYK";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    default: return "photometric " + std::to_string(p);
  }
}

}  // namespace

DecodedImage decode_tiff(const unsigned char *data, size_t size, const std::string &shown) {
  MemoryFile mf{data, static_cast<toff_t>(size), 0, "", "", ""};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &mf);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &mf);
  // No single allocation larger than the samples of the largest picture.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(max_input_bytes()));
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt(shown.c_str(), "rm", &mf, mem_read,
                                                          mem_write, mem_seek, mem_close, mem_size,
                                                          mem_map, mem_unmap, opts.get()));
  if (!tif)
    throw ImageReadError(shown + " is a damaged TIFF file (" + mf.last + "); " +
                         kSupportedImages);

  uint32_t width = 0, height = 0;
  uint16_t bits = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

  DecodedImage img;
  img.info.format = "TIFF";
  img.info.bit_depth = bits;
  img.info.colour = photometric_name(photometric);
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const bool rgb = photometric == PHOTOMETRIC_RGB;
  std::string refusal;
  if (!gray && !rgb)
    refusal = img.info.colour + " samples";
  else if ((bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT)
    refusal = std::to_string(bits) + "-bit " +
              (format == SAMPLEFORMAT_IEEEFP          ? "floating-point "
               : format == SAMPLEFORMAT_INT           ? "signed "
               : format == SAMPLEFORMAT_COMPLEXINT    ? "complex integer "
               : format == SAMPLEFORMAT_COMPLEXIEEEFP ? "complex floating-point "
               : format != SAMPLEFORMAT_UINT          ? "untyped (sample format " +
                                                   std::to_string(format) + ") "
                                                      : "") +
              "samples";
  else if ((gray && spp != 1 && spp != 2) || (rgb && spp != 3 && spp != 4))
    refusal = img.info.colour + " with " + std::to_string(spp) + " samples per pixel";
  else if (planar != PLANARCONFIG_CONTIG && spp > 1)
    refusal = "samples stored in separate planes";
  if (!refusal.empty())
    throw ImageReadError(shown + " is a TIFF file with " + refusal + "; " + kSupportedImages);
  check_declared_size(width, height, shown, "a TIFF file");
  if (!TIFFIsCODECConfigured(compression)) {
    const TIFFCodec *codec = TIFFFindCODEC(compression);
    throw ImageReadError(shown + " is a TIFF file compressed with " +
                         (codec != nullptr ? std::string(codec->name) + " (scheme " +
                                                 std::to_string(compression) + ")"
                                           : "scheme " + std::to_string(compression)) +
                         ", which this build of libtiff does not decode; " + kSupportedImages);
  }
  // Whether the colour samples are premultiplied by the alpha sample.
  bool premultiplied = false;
  if ((gray && spp == 2) || (rgb && spp == 4)) {
    uint16_t count = 0;
    uint16_t *types = nullptr;
    premultiplied = TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &count, &types) && count >= 1 &&
                    types != nullptr && types[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  if (gray && spp == 2) img.info.colour += "+alpha";
  if (rgb && spp == 4) img.info.colour = "RGBA";

  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.channels = spp;
  const size_t bytes = bits / 8;
  const size_t pixel_bytes = bytes * spp;
  const size_t row_bytes = pixel_bytes * width;
  std::vector<unsigned char> raw(row_bytes * height);

  // Decoded blocks (tiles, or strips of whole rows) are copied into raw.
  if (TIFFIsTiled(tif.get())) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
    const tmsize_t tile_size = TIFFTileSize(tif.get());
    // A tile must hold tw x th pixels and take at most the picture's bytes
    // plus 16 MiB: a header may declare tiles of any size.
    const uint64_t tile_bytes = static_cast<uint64_t>(tw) * th * pixel_bytes;
    if (tw == 0 || th == 0 || tile_size < static_cast<tmsize_t>(tile_bytes) ||
        static_cast<uint64_t>(tile_size) > raw.size() + (uint64_t{16} << 20))
      throw ImageReadError(shown + " is a damaged TIFF file (tiles of " + std::to_string(tw) +
                           " x " + std::to_string(th) + " pixels for a picture of " +
                           std::to_string(width) + " x " + std::to_string(height) + ")");
    std::vector<unsigned char> tile(static_cast<size_t>(tile_size));
    for (uint32_t y0 = 0; y0 < height; y0 += th)
      for (uint32_t x0 = 0; x0 < width; x0 += tw) {
        const uint32_t t = TIFFComputeTile(tif.get(), x0, y0, 0, 0);
        mf.message[0] = '\0';
        if (TIFFReadEncodedTile(tif.get(), t, tile.data(), tile_size) < 0)
          throw ImageReadError(shown + " is a damaged TIFF file (" + mf.message + ")");
        const uint32_t rows = std::min(th, height - y0), cols = std::min(tw, width - x0);
        for (uint32_t r = 0; r < rows; ++r)
          std::memcpy(raw.data() + (y0 + r) * row_bytes + x0 * pixel_bytes,
                      tile.data() + static_cast<size_t>(r) * tw * pixel_bytes, cols * pixel_bytes);
      }
  } else {
    uint32_t rps = height;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > height) rps = height;
    for (uint32_t y0 = 0; y0 < height; y0 += rps) {
      const uint32_t s = TIFFComputeStrip(tif.get(), y0, 0);
      const uint32_t rows = std::min(rps, height - y0);
      const tmsize_t want = static_cast<tmsize_t>(rows * row_bytes);
      mf.message[0] = '\0';
      if (TIFFReadEncodedStrip(tif.get(), s, raw.data() + y0 * row_bytes, want) < want)
        throw ImageReadError(shown + " is a damaged TIFF file (" +
                             (mf.message[0] ? mf.message : "a strip is short") + ")");
    }
  }
  if (mf.damage[0] != '\0')
    throw ImageReadError(shown + " is a damaged TIFF file (" + mf.damage + ")");

  // Samples on 0..255 (16-bit arrive in host order from libtiff). Colour
  // premultiplied by an associated alpha is divided by it, as the alpha of
  // the decoded picture (and of PNG) is unassociated; where alpha is 0 the
  // stored colour is kept. Min-is-white gray is then turned the usual way
  // round; the alpha sample is kept as it is.
  const size_t pixels = static_cast<size_t>(width) * height;
  img.samples.resize(pixels * spp);
  const double top = bits == 16 ? 65535.0 : 255.0;
  const auto stored = [&](size_t i) -> double {
    if (bits != 16) return raw[i];
    uint16_t w;
    std::memcpy(&w, raw.data() + 2 * i, 2);
    return w;
  };
  for (size_t px = 0; px < pixels; ++px) {
    const size_t first = px * spp;
    const size_t colours = spp == 2 || spp == 4 ? spp - 1 : spp;
    const double alpha = colours < spp ? stored(first + colours) : top;
    for (size_t c = 0; c < spp; ++c) {
      double v = stored(first + c);
      if (c < colours && premultiplied && alpha > 0.0) v = std::min(v * top / alpha, top);
      if (photometric == PHOTOMETRIC_MINISWHITE && c == 0) v = top - v;
      img.samples[first + c] = bits == 16 ? v * 255.0 / 65535.0 : v;
    }
  }
  return img;
}

}  // namespace patchclass
