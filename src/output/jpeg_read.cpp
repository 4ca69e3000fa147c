// jpeg_read.cpp: JPEG decoder of read_image, on libjpeg(-turbo) reading from
// memory.
//
// Gray files give one channel; colour files (YCbCr or RGB) are converted to
// RGB by libjpeg. CMYK and YCCK files are refused: turning ink amounts into
// light needs the file's colour profile. Files of a kind libjpeg does not
// decode (12-bit, lossless, hierarchical) and components of an unknown
// colour space are refused by name, not as damaged files.
//
// libjpeg's default error handler ends the process. Here error_exit keeps
// the message and longjmps back into decode_scanlines() or read_header(),
// the narrow boundaries that hold only plain locals. JpegReader is the one
// owner of the decompressor and releases it on every path. Warnings are kept
// quiet; a file that ends early or whose coded data is damaged is refused
// instead of being padded with gray or decoded into made-up blocks.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cstring>

#include "output/image_decoders.h"

namespace patchclass {
namespace {

// The most scans a file may have. Every scan of a progressive file passes
// over the whole coefficient buffer, so a file of many tiny scans takes time
// without bound (20 000 scans of a 2048 x 2048 picture: 30 s; each scan of
// an 8192 x 8192 one about 23 ms); encoders write about 10 (libjpeg's
// progressive script) and seldom more than a few dozen.
constexpr int kMaxScans = 100;

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  jpeg_progress_mgr progress{};
  struct Errors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int code;  // msg_code of the error that ended decoding, and its first parameter
    int parameter;
    bool truncated;
    bool damaged;  // message holds the first warning of damaged data
    bool too_many_scans;
  } err{};
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void on_error_exit(j_common_ptr cinfo) {
  auto *e = reinterpret_cast<JpegReader::Errors *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  e->code = cinfo->err->msg_code;
  e->parameter = cinfo->err->msg_parm.i[0];
  std::longjmp(e->jump, 1);
}

// The warnings that say the entropy-coded data is damaged: libjpeg then
// goes on with made-up coefficients (gray blocks, shifted rows), which would
// be classified as if they were the picture.
constexpr int kDamageWarnings[] = {JWRN_HUFF_BAD_CODE, JWRN_ARITH_BAD_CODE, JWRN_MUST_RESYNC,
                                   JWRN_HIT_MARKER};

bool is_damage(int code) {
  for (int d : kDamageWarnings)
    if (code == d) return true;
  return false;
}

// Warnings (level -1) and trace messages: nothing printed; a premature end
// of the data is remembered, and the first warning of damaged data with its
// text. Other warnings (extraneous bytes between segments, an unknown JFIF
// version, scan parameters that a sequential file does not use, an unusual
// progression) leave the picture intact or may, and are ignored.
void on_emit_message(j_common_ptr cinfo, int level) {
  auto *e = reinterpret_cast<JpegReader::Errors *>(cinfo->err);
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF) e->truncated = true;
  if (is_damage(code) && !e->damaged) {
    e->damaged = true;
    (*cinfo->err->format_message)(cinfo, e->message);
  }
}

void on_output_message(j_common_ptr) {}

// Called as the decompressor consumes the file: past kMaxScans scans the
// decoding ends as an error would (the longjmp of on_error_exit).
void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
  auto *e = reinterpret_cast<JpegReader::Errors *>(cinfo->err);
  e->too_many_scans = true;
  std::longjmp(e->jump, 1);
}

bool read_header(JpegReader *r, const unsigned char *data, size_t size) {
  if (setjmp(r->err.jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  r->created = true;
  jpeg_mem_src(&r->cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&r->cinfo, TRUE);
  return true;
}

// Decodes every scanline into out (output_height rows of row_bytes).
bool decode_scanlines(JpegReader *r, J_COLOR_SPACE space, unsigned char *out, size_t row_bytes) {
  if (setjmp(r->err.jump)) return false;
  r->cinfo.out_color_space = space;
  jpeg_start_decompress(&r->cinfo);
  if (static_cast<size_t>(r->cinfo.output_width) * r->cinfo.output_components != row_bytes) {
    std::snprintf(r->err.message, sizeof r->err.message, "unexpected row size");
    return false;
  }
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row = out + row_bytes * r->cinfo.output_scanline;
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  return true;
}

// The refusal of a well-formed file that uses a kind of JPEG libjpeg was
// built without (12-bit samples, lossless or hierarchical coding), named as
// such rather than as damage; "" for every other error.
std::string unsupported_kind(int code, int parameter) {
  // Other precisions than 12 and 16 bits exist in no JPEG process: damage.
  if (code == JERR_BAD_PRECISION && (parameter == 12 || parameter == 16))
    return "a " + std::to_string(parameter) + "-bit JPEG file, which this decoder does not read";
  if (code == JERR_SOF_UNSUPPORTED) {
    char sof[16];
    std::snprintf(sof, sizeof sof, "SOF%d", parameter - 0xc0);
    const bool lossless = parameter == 0xc3 || parameter == 0xc7 || parameter == 0xcb ||
                          parameter == 0xcf;
    const bool hierarchical = (parameter >= 0xc5 && parameter <= 0xc7) || parameter >= 0xcd;
    if (!lossless && !hierarchical)
      return std::string("a JPEG file coded as ") + sof + ", which this decoder does not read";
    const std::string kind = lossless && hierarchical ? "hierarchical lossless"
                             : lossless               ? "lossless"
                                                      : "hierarchical";
    return "a " + kind + " JPEG file (" + sof + "), which this decoder does not read";
  }
  return "";
}

std::string space_name(J_COLOR_SPACE s) {
  switch (s) {
    case JCS_GRAYSCALE: return "gray";
    case JCS_YCbCr: return "YCbCr";
    case JCS_RGB: return "RGB";
    case JCS_CMYK: return "CMYK";
    case JCS_YCCK: return "YCCK";
    default: return "colour space " + std::to_string(static_cast<int>(s));
  }
}

}  // namespace

bool is_jpeg_damage_message(const char *text) {
  jpeg_error_mgr mgr;
  jpeg_std_error(&mgr);
  const auto starts_with_format = [&](int code) {
    // the format's text up to its first parameter
    const char *format = mgr.jpeg_message_table[code];
    return std::strncmp(text, format, std::strcspn(format, "%")) == 0;
  };
  if (starts_with_format(JWRN_JPEG_EOF)) return true;
  for (int d : kDamageWarnings)
    if (starts_with_format(d)) return true;
  return false;
}

DecodedImage decode_jpeg(const unsigned char *data, size_t size, const std::string &shown) {
  JpegReader r;
  r.cinfo.err = jpeg_std_error(&r.err.mgr);
  r.err.mgr.error_exit = on_error_exit;
  r.err.mgr.emit_message = on_emit_message;
  r.err.mgr.output_message = on_output_message;
  if (!read_header(&r, data, size)) {
    const std::string kind = unsupported_kind(r.err.code, r.err.parameter);
    if (!kind.empty()) throw ImageReadError(shown + " is " + kind + "; " + kSupportedImages);
    throw ImageReadError(shown + " is a damaged JPEG file (" + r.err.message + "); " +
                         kSupportedImages);
  }
  // (after jpeg_create_decompress, which clears every field but err)
  r.progress.progress_monitor = on_progress;
  r.cinfo.progress = &r.progress;
  const J_COLOR_SPACE in = r.cinfo.jpeg_color_space;
  DecodedImage img;
  img.info.format = "JPEG";
  img.info.bit_depth = r.cinfo.data_precision;
  img.info.colour = space_name(in);
  if (in == JCS_CMYK || in == JCS_YCCK)
    throw ImageReadError(shown + " is a " + img.info.colour +
                         " JPEG file (printing inks); save it as a gray or RGB JPEG; " +
                         kSupportedImages);
  if (in != JCS_GRAYSCALE && in != JCS_YCbCr && in != JCS_RGB)
    throw ImageReadError(shown + " is a JPEG file with " + std::to_string(r.cinfo.num_components) +
                         " colour components in an unknown colour space; " + kSupportedImages);
  if (r.cinfo.data_precision != 8)
    throw ImageReadError(shown + " is a " + std::to_string(r.cinfo.data_precision) +
                         "-bit JPEG file, which this decoder does not read; " + kSupportedImages);
  check_declared_size(r.cinfo.image_width, r.cinfo.image_height, shown, "a JPEG file");
  img.width = static_cast<int>(r.cinfo.image_width);
  img.height = static_cast<int>(r.cinfo.image_height);
  img.channels = in == JCS_GRAYSCALE ? 1 : 3;
  const size_t row_bytes = static_cast<size_t>(img.width) * img.channels;
  std::vector<unsigned char> raw(row_bytes * img.height);
  if (!decode_scanlines(&r, img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB, raw.data(), row_bytes)) {
    if (r.err.too_many_scans)
      throw ImageReadError(shown + " is a JPEG file of more than " + std::to_string(kMaxScans) +
                           " scans, which this decoder does not read (encoders write a few "
                           "dozen at most); " + kSupportedImages);
    throw ImageReadError(shown + " is a damaged JPEG file (" + r.err.message + ")");
  }
  if (r.err.truncated)
    throw ImageReadError(shown + " is a damaged JPEG file (the data ends early; truncated)");
  if (r.err.damaged)
    throw ImageReadError(shown + " is a damaged JPEG file (" + r.err.message + ")");
  img.samples.assign(raw.begin(), raw.end());
  return img;
}

}  // namespace patchclass
