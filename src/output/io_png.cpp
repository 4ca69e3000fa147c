/* io_png.cpp: the PNG codec with C linkage (readers and writers of planar
 * sample buffers in 8-bit and float samples), built on libpng's high-level
 * interface, and the reported writer of png_write_report.h (which also
 * writes 16-bit samples).
 *
 * The eight C entry points and write_png_reported sit on two cores:
 * read_png_raw and write_png_raw do the work (the rgb and gray readers then
 * widen or combine the planes read), and read_png_abort and write_png_abort
 * release everything acquired so far on a failure path.
 *
 * Conventions kept throughout: C style (malloc/free, no exceptions, nothing
 * with a destructor), readers return NULL and writers -1 on any failure, the
 * module prints nothing itself (libpng's default handlers may print), and
 * the standard streams behind "-" are used but never closed.
 *
 * The readers refuse a header beyond the size limits of image_limits.h
 * before any row is allocated, then decode row by row. The writer core also
 * serves the checked writers (png_write_report.h): with a report, libpng's
 * messages and the failing call's errno go there instead of standard error,
 * and the file is synced to disk before it is closed.
 *
 * libpng reports errors by longjmp to the point set with setjmp. Each core
 * routine keeps that boundary narrow: the libpng calls that can raise an
 * error run inside small helpers (the reader's two phases read_png_header
 * and read_png_rows, and write_png_encode) that hold only their arguments,
 * use no local after a jump and return -1 when libpng jumps back. The core routine is the one owner of the libpng
 * structures, the buffers and the file, and releases them on every path.
 * Between and after the helpers, only libpng accessors and destructors are
 * called, none of which raise errors.
 */
#include "io_png.h"
#include "output/image_limits.h"
#include "output/png_chunk_policy.h"
#include "output/png_write_report.h"

#include <png.h>

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Sample types of the planar buffers. SAMPLE_U16 is written only (as a
 * 16-bit PNG, by the reported writer). */
enum sample_type { SAMPLE_U8, SAMPLE_U16, SAMPLE_F32 };

/* Bytes of one sample of the buffers the readers fill (U8 or F32). */
static size_t sample_size(enum sample_type type) {
  return type == SAMPLE_F32 ? sizeof(float) : sizeof(unsigned char);
}

/* *out = a * b. Returns 0, or -1 (leaving *out alone) when the product does
 * not fit in size_t, so that no allocation size or index can wrap around. */
static int size_mul(size_t a, size_t b, size_t *out) {
  if (b != 0 && a > SIZE_MAX / b) return -1;
  *out = a * b;
  return 0;
}

/* Releases the reader's resources: the libpng read and info structures
 * (either address may be NULL, or point to NULL) and the file unless it is
 * NULL or standard input. Returns NULL, the readers' failure result. */
static void *read_png_abort(FILE *fp, png_structp *png_ptr, png_infop *info_ptr) {
  if (png_ptr != NULL && *png_ptr != NULL) png_destroy_read_struct(png_ptr, info_ptr, NULL);
  if (fp != NULL && fp != stdin) fclose(fp);
  return NULL;
}

/* Releases the writer's resources: the libpng write and info structures, the
 * row-pointer array and the interleaved image when not NULL, and the file
 * unless it is NULL or standard output. Returns -1, the writers' failure
 * result. */
static int write_png_abort(FILE *fp, png_bytep image, png_bytepp rows, png_structp *png_ptr,
                           png_infop *info_ptr) {
  if (png_ptr != NULL && *png_ptr != NULL) png_destroy_write_struct(png_ptr, info_ptr);
  free(rows);
  free(image);
  if (fp != NULL && fp != stdout) fclose(fp);
  return -1;
}

/* Reader phase 1: reads the header chunks after the 4 signature bytes
 * already consumed and sets up the transforms. Returns the number of
 * interlace passes (1, or 7 for Adam7), or -1 when libpng reported an error
 * (it longjmps back here). Nothing in this frame needs releasing and no local
 * is used after a jump, so nothing here has to be volatile. The side limit
 * makes libpng refuse an oversized IHDR itself. */
static int read_png_header(png_structp png_ptr, png_infop info_ptr, FILE *fp, int transforms) {
  if (setjmp(png_jmpbuf(png_ptr))) return -1;
  png_init_io(png_ptr, fp);
  png_set_sig_bytes(png_ptr, 4);
  png_set_user_limits(png_ptr, patchclass::kMaxImageSide, patchclass::kMaxImageSide);
  patchclass::apply_png_chunk_policy(png_ptr);
  png_read_info(png_ptr, info_ptr);
  if (transforms & PNG_TRANSFORM_STRIP_16) png_set_strip_16(png_ptr);
  if (transforms & PNG_TRANSFORM_PACKING) png_set_packing(png_ptr);
  if (transforms & PNG_TRANSFORM_STRIP_ALPHA) png_set_strip_alpha(png_ptr);
  const int passes = png_set_interlace_handling(png_ptr);
  png_read_update_info(png_ptr, info_ptr);
  return passes;
}

/* De-interleaves row y: sample (x, y, c) of the planar buffer `out` (planes
 * of `plane` samples) is byte channels * x + c of the row. */
static void deinterleave_row(const png_byte *row, size_t y, size_t width, size_t channels,
                             size_t plane, void *out, enum sample_type type) {
  for (size_t c = 0; c < channels; ++c) {
    const size_t base = c * plane + y * width;
    if (type == SAMPLE_F32) {
      float *dst = (float *)out + base;
      for (size_t x = 0; x < width; ++x) dst[x] = (float)row[channels * x + c];
    } else {
      unsigned char *dst = (unsigned char *)out + base;
      for (size_t x = 0; x < width; ++x) dst[x] = row[channels * x + c];
    }
  }
}

/* Reader phase 2: decodes the rows into the planar buffer `out` (width x
 * height x channels samples of `type`) and reads the chunks after the image
 * data up to IEND. `rows` is room for the interleaved bytes, row_length per
 * row: one row, reused, for a plain file; all height rows for an interlaced
 * one, whose later passes fill in the rows of the earlier passes. Returns 0,
 * or -1 when libpng reported an error. As in phase 1, no local is used after
 * a jump. */
static int read_png_rows(png_structp png_ptr, png_infop info_ptr, int passes, png_bytep rows,
                         size_t row_length, size_t width, size_t height, size_t channels,
                         void *out, enum sample_type type) {
  if (setjmp(png_jmpbuf(png_ptr))) return -1;
  const size_t plane = width * height;
  if (passes == 1) {
    for (size_t y = 0; y < height; ++y) {
      png_read_row(png_ptr, rows, NULL);
      deinterleave_row(rows, y, width, channels, plane, out, type);
    }
  } else {
    for (int pass = 0; pass < passes; ++pass)
      for (size_t y = 0; y < height; ++y) png_read_row(png_ptr, rows + y * row_length, NULL);
  }
  png_read_end(png_ptr, info_ptr);
  if (passes != 1)
    for (size_t y = 0; y < height; ++y)
      deinterleave_row(rows + y * row_length, y, width, channels, plane, out, type);
  return 0;
}

/* Reader core: reads path ("-" = standard input) into a new planar buffer of
 * the given sample type and reports width, height and channel count (after
 * the transforms) through nx, ny and nc. 16-bit samples are reduced to 8
 * bits, 1-, 2- and 4-bit samples unpacked to one byte each without
 * rescaling; palettes are not expanded and transparency chunks not turned
 * into alpha. extra_transforms is 0 or PNG_TRANSFORM_STRIP_ALPHA.
 * Returns the buffer (release with free) or NULL. */
static void *read_png_raw(const char *path, size_t *nx, size_t *ny, size_t *nc,
                          int extra_transforms, enum sample_type type) {
  FILE *fp = NULL;
  png_structp png_ptr = NULL;
  png_infop info_ptr = NULL;
  png_byte signature[4];

  if (path == NULL || nx == NULL || ny == NULL || nc == NULL) return NULL;

  if (strcmp(path, "-") == 0) {
    fp = stdin;
  } else {
    fp = fopen(path, "rbe"); /* e: close-on-exec, not inherited by a child the host starts */
    if (fp == NULL) return NULL;
  }

  if (fread(signature, 1, sizeof signature, fp) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0)
    return read_png_abort(fp, NULL, NULL);

  png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png_ptr == NULL) return read_png_abort(fp, NULL, NULL);
  info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == NULL) return read_png_abort(fp, &png_ptr, NULL);

  const int passes = read_png_header(png_ptr, info_ptr, fp,
                                     PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING |
                                         extra_transforms);
  if (passes < 0) return read_png_abort(fp, &png_ptr, &info_ptr);

  const size_t width = png_get_image_width(png_ptr, info_ptr);
  const size_t height = png_get_image_height(png_ptr, info_ptr);
  const size_t channels = png_get_channels(png_ptr, info_ptr);
  *nx = width;
  *ny = height;
  *nc = channels;

  /* The declared size is checked before any row or sample is allocated:
   * deflate reaches about 1000:1, so a small file can declare far more
   * pixels than its size suggests. */
  if (!patchclass::read_size_allowed(width, height)) return read_png_abort(fp, &png_ptr, &info_ptr);

  /* After the transforms every sample is one byte, so row y holds width *
   * channels interleaved bytes. The sizes are bounded by the limits already;
   * the checks keep that true whatever the limits are. */
  size_t plane = 0, count = 0, bytes = 0, row_length = 0, row_bytes = 0;
  if (size_mul(width, height, &plane) != 0 || size_mul(plane, channels, &count) != 0 ||
      size_mul(count, sample_size(type), &bytes) != 0 ||
      size_mul(width, channels, &row_length) != 0 ||
      png_get_rowbytes(png_ptr, info_ptr) != row_length || bytes == 0 ||
      size_mul(row_length, passes == 1 ? 1 : height, &row_bytes) != 0)
    return read_png_abort(fp, &png_ptr, &info_ptr);

  void *data = malloc(bytes);
  png_bytep rows = (png_bytep)malloc(row_bytes);
  if (data == NULL || rows == NULL) {
    free(rows);
    free(data);
    return read_png_abort(fp, &png_ptr, &info_ptr);
  }
  const int decoded = read_png_rows(png_ptr, info_ptr, passes, rows, row_length, width, height,
                                    channels, data, type);
  free(rows);
  if (decoded != 0) {
    free(data);
    return read_png_abort(fp, &png_ptr, &info_ptr);
  }

  png_destroy_read_struct(&png_ptr, &info_ptr, NULL);
  if (fp != stdin) fclose(fp);
  return data;
}

/* Rounds a float sample to a byte: r = floor(v + 0.5) in double precision,
 * narrowed to float, then clamped to 0..255; NaN gives 0. The addition is
 * done in double because in float 0.49999997f + 0.5f rounds up to 1.0f.
 * floor(v + 0.5) of a finite float never exceeds the largest float (near it
 * the 0.5 is lost in rounding), so the narrowing cannot overflow. */
static unsigned char float_to_byte(float v) {
  const float r = (float)floor((double)v + 0.5);
  if (r > 255.0f) return 255;
  if (r >= 0.0f) return (unsigned char)r;
  return 0; /* negative, or NaN (every comparison with NaN is false) */
}

/* Reported writes (write_png_reported): libpng's error handler records the
 * message and jumps back; warnings are dropped. Neither prints. */
static void reported_error(png_structp png_ptr, png_const_charp message) {
  patchclass::PngWriteReport *report = (patchclass::PngWriteReport *)png_get_error_ptr(png_ptr);
  if (report->reason[0] == '\0') snprintf(report->reason, sizeof report->reason, "%s", message);
  png_longjmp(png_ptr, 1);
}

static void reported_warning(png_structp, png_const_charp) {}

/* Reported writes: every byte goes through here, so a short write is caught
 * with its errno where it happens, and the test hook can fail a write. */
static void reported_write(png_structp png_ptr, png_bytep bytes, png_size_t length) {
  patchclass::PngWriteReport *report = (patchclass::PngWriteReport *)png_get_error_ptr(png_ptr);
  FILE *fp = (FILE *)png_get_io_ptr(png_ptr);
  if (report->fail_after_bytes >= 0 &&
      report->bytes + length > (unsigned long long)report->fail_after_bytes) {
    report->error_number = ENOSPC;
    png_error(png_ptr, "write failed");
  }
  if (fwrite(bytes, 1, length, fp) != length) {
    report->error_number = errno != 0 ? errno : EIO;
    png_error(png_ptr, "write failed");
  }
  report->bytes += length;
}

static void reported_flush(png_structp png_ptr) {
  patchclass::PngWriteReport *report = (patchclass::PngWriteReport *)png_get_error_ptr(png_ptr);
  if (fflush((FILE *)png_get_io_ptr(png_ptr)) != 0) {
    report->error_number = errno != 0 ? errno : EIO;
    png_error(png_ptr, "flush failed");
  }
}

/* Encodes the interleaved rows as a PNG: 8-bit samples Adam7-interlaced,
 * 16-bit (big-endian in the rows) not interlaced. Returns 0, or -1 when
 * libpng reported an error (it longjmps back here). As in the reader phases,
 * no local changes after setjmp. png_write_end gets no info structure, so no
 * chunk besides IHDR, IDAT and IEND is written. The side limit is the
 * readers' one, so what is written can be read back. */
static int write_png_encode(png_structp png_ptr, png_infop info_ptr, FILE *fp, png_uint_32 width,
                            png_uint_32 height, int bit_depth, int color_type, png_bytepp rows,
                            int reported) {
  if (setjmp(png_jmpbuf(png_ptr))) return -1;
  if (reported)
    png_set_write_fn(png_ptr, fp, reported_write, reported_flush);
  else
    png_init_io(png_ptr, fp);
  png_set_user_limits(png_ptr, patchclass::kMaxImageSide, patchclass::kMaxImageSide);
  png_set_IHDR(png_ptr, info_ptr, width, height, bit_depth, color_type,
               bit_depth == 8 ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png_ptr, info_ptr);
  png_write_image(png_ptr, rows); /* libpng performs the seven Adam7 passes */
  png_write_end(png_ptr, NULL);
  return 0;
}

/* Records a failed system call in the report (when there is one). */
static int report_errno(patchclass::PngWriteReport *report, const char *reason) {
  if (report != NULL) {
    report->error_number = errno != 0 ? errno : EIO;
    snprintf(report->reason, sizeof report->reason, "%s", reason);
  }
  return -1;
}

/* Writer core: writes the planar buffer data (nc planes of ny rows of nx
 * samples of the given type) as a PNG to path ("-" = standard output):
 * 16-bit for SAMPLE_U16 samples, else 8-bit. Returns 0 or -1. With a report, failures are described there
 * instead of on standard error, and the file is synced to disk before it is
 * closed (write_png_reported). */
static int write_png_raw(const char *path, const void *data, size_t nx, size_t ny,
                         unsigned char nc, enum sample_type type,
                         patchclass::PngWriteReport *report) {
  FILE *fp = NULL;
  png_bytep image = NULL;
  png_bytepp rows = NULL;
  png_structp png_ptr = NULL;
  png_infop info_ptr = NULL;
  int color_type;

  if (nx == 0 || ny == 0 || nc == 0 || path == NULL || data == NULL) return -1;

  /* Sizes that libpng cannot hold (a PNG side is at most 2^31 - 1) or whose
   * byte counts would wrap around are refused before anything is opened. */
  const size_t out_size = type == SAMPLE_U16 ? 2 : 1; /* bytes per sample in the file */
  size_t plane = 0, samples = 0, bytes = 0, row_samples = 0, row_length = 0, pointer_bytes = 0;
  if (nx > PNG_UINT_31_MAX || ny > PNG_UINT_31_MAX || size_mul(nx, ny, &plane) != 0 ||
      size_mul(plane, nc, &samples) != 0 || size_mul(samples, out_size, &bytes) != 0 ||
      size_mul(nx, nc, &row_samples) != 0 || size_mul(row_samples, out_size, &row_length) != 0 ||
      size_mul(ny, sizeof(png_bytep), &pointer_bytes) != 0)
    return -1;

  if (strcmp(path, "-") == 0 && report == NULL) {
    fp = stdout;
  } else {
    errno = 0;
    fp = fopen(path, "wbe"); /* e: close-on-exec, not inherited by a child the host starts */
    if (fp == NULL) return report_errno(report, "cannot create the file");
    if (report != NULL) report->created = true;
  }

  image = (png_bytep)malloc(bytes);
  rows = (png_bytepp)malloc(pointer_bytes);
  if (image == NULL || rows == NULL) {
    errno = ENOMEM;
    report_errno(report, "out of memory");
    return write_png_abort(fp, image, rows, NULL, NULL);
  }

  png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, report,
                                    report != NULL ? reported_error : NULL,
                                    report != NULL ? reported_warning : NULL);
  if (png_ptr == NULL) return write_png_abort(fp, image, rows, NULL, NULL);
  info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == NULL) return write_png_abort(fp, image, rows, &png_ptr, NULL);

  switch (nc) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 2: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    case 4: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: /* 5..255 channels: the file stays created and empty */
      if (report != NULL) snprintf(report->reason, sizeof report->reason, "%d channels", nc);
      return write_png_abort(fp, image, rows, &png_ptr, &info_ptr);
  }

  /* Interleave: sample (y * nx + x) * nc + c of the image receives sample
   * (x, y, c), which is at index c * nx * ny + y * nx + x of the planar
   * input; 16-bit samples are stored big-endian, as PNG wants. */
  for (size_t c = 0; c < nc; ++c) {
    for (size_t y = 0; y < ny; ++y) {
      png_bytep out = image + y * row_length + c * out_size;
      const size_t base = c * plane + y * nx;
      if (type == SAMPLE_U16) {
        const uint16_t *in = (const uint16_t *)data + base;
        for (size_t x = 0; x < nx; ++x) {
          out[2 * x * nc] = (png_byte)(in[x] >> 8);
          out[2 * x * nc + 1] = (png_byte)(in[x] & 0xff);
        }
      } else if (type == SAMPLE_F32) {
        const float *in = (const float *)data + base;
        for (size_t x = 0; x < nx; ++x) out[x * nc] = float_to_byte(in[x]);
      } else {
        const unsigned char *in = (const unsigned char *)data + base;
        for (size_t x = 0; x < nx; ++x) out[x * nc] = in[x];
      }
    }
  }
  for (size_t y = 0; y < ny; ++y) rows[y] = image + y * row_length;

  if (write_png_encode(png_ptr, info_ptr, fp, (png_uint_32)nx, (png_uint_32)ny,
                       (int)(8 * out_size), color_type, rows, report != NULL) != 0)
    return write_png_abort(fp, image, rows, &png_ptr, &info_ptr);

  png_destroy_write_struct(&png_ptr, &info_ptr);
  free(rows);
  free(image);
  /* The last bytes may still sit in the stream's buffer: a failure to flush
   * or close means the file is incomplete, which is reported as a failure. */
  if (fp == stdout) return fflush(fp) == 0 ? 0 : -1;
  if (report != NULL) {
    errno = 0;
    if (fflush(fp) != 0) {
      report_errno(report, "cannot flush the file");
      fclose(fp);
      return -1;
    }
    if (fsync(fileno(fp)) != 0) {
      report_errno(report, "cannot sync the file to disk");
      fclose(fp);
      return -1;
    }
    return fclose(fp) == 0 ? 0 : report_errno(report, "cannot close the file");
  }
  return fclose(fp) == 0 ? 0 : -1;
}

/* rgb readers: a one-plane image is enlarged to three identical planes.
 * Takes ownership of buf; returns the enlarged buffer or NULL (buf freed). */
static void *gray_to_rgb(void *buf, size_t plane_bytes) {
  size_t total = 0;
  if (size_mul(plane_bytes, 3, &total) != 0) {
    free(buf);
    return NULL;
  }
  unsigned char *grown = (unsigned char *)realloc(buf, total);
  if (grown == NULL) {
    free(buf);
    return NULL;
  }
  memcpy(grown + plane_bytes, grown, plane_bytes);
  memcpy(grown + 2 * plane_bytes, grown, plane_bytes);
  return grown;
}

/* gray readers: shrinks a buffer whose first plane now holds the result. If
 * the allocator cannot shrink it, the larger buffer is just as good. */
static void *shrink_to_plane(void *buf, size_t plane_bytes) {
  void *shrunk = realloc(buf, plane_bytes);
  return shrunk != NULL ? shrunk : buf;
}

extern "C" {

unsigned char *read_png_u8(const char *path, size_t *nx, size_t *ny, size_t *nc) {
  return (unsigned char *)read_png_raw(path, nx, ny, nc, 0, SAMPLE_U8);
}

float *read_png_f32(const char *path, size_t *nx, size_t *ny, size_t *nc) {
  return (float *)read_png_raw(path, nx, ny, nc, 0, SAMPLE_F32);
}

unsigned char *read_png_u8_rgb(const char *path, size_t *nx, size_t *ny) {
  size_t nc = 0;
  unsigned char *data =
      (unsigned char *)read_png_raw(path, nx, ny, &nc, PNG_TRANSFORM_STRIP_ALPHA, SAMPLE_U8);
  if (data == NULL || nc == 3) return data;
  return (unsigned char *)gray_to_rgb(data, *nx * *ny);
}

float *read_png_f32_rgb(const char *path, size_t *nx, size_t *ny) {
  size_t nc = 0;
  float *data = (float *)read_png_raw(path, nx, ny, &nc, PNG_TRANSFORM_STRIP_ALPHA, SAMPLE_F32);
  if (data == NULL || nc == 3) return data;
  return (float *)gray_to_rgb(data, *nx * *ny * sizeof(float));
}

/* Luminance Y = (6969 R + 23434 G + 2365 B) / 32768, the BT.709 weights in
 * 15-bit fixed point (they sum to 32768, so Y stays within 0..255). The
 * 8-bit reader rounds Y to the nearest integer, halves upward, by adding
 * 16384 before the shift; the sum is at most 255 * 32768 + 16384 < 2^24, so
 * it cannot overflow 32 bits. */
unsigned char *read_png_u8_gray(const char *path, size_t *nx, size_t *ny) {
  size_t nc = 0;
  unsigned char *data =
      (unsigned char *)read_png_raw(path, nx, ny, &nc, PNG_TRANSFORM_STRIP_ALPHA, SAMPLE_U8);
  if (data == NULL || nc == 1) return data;
  if (nc != 3) { /* alpha stripping leaves 1 or 3 channels; anything else is refused */
    free(data);
    return NULL;
  }
  const size_t plane = *nx * *ny;
  const unsigned char *r = data, *g = data + plane, *b = data + 2 * plane;
  for (size_t i = 0; i < plane; ++i) {
    const unsigned int sum = 6969u * r[i] + 23434u * g[i] + 2365u * b[i];
    data[i] = (unsigned char)((sum + 16384u) >> 15);
  }
  return (unsigned char *)shrink_to_plane(data, plane);
}

/* Y = ((R * 6969 + G * 23434) + B * 2365) * 2^-15 in single precision, in
 * this order. Every product and partial sum is an integer below 2^24, so all
 * of it is exact in float, and the scaling by a power of two is exact too. */
float *read_png_f32_gray(const char *path, size_t *nx, size_t *ny) {
  size_t nc = 0;
  float *data = (float *)read_png_raw(path, nx, ny, &nc, PNG_TRANSFORM_STRIP_ALPHA, SAMPLE_F32);
  if (data == NULL || nc == 1) return data;
  if (nc != 3) {
    free(data);
    return NULL;
  }
  const size_t plane = *nx * *ny;
  const float *r = data, *g = data + plane, *b = data + 2 * plane;
  for (size_t i = 0; i < plane; ++i)
    data[i] = ((r[i] * 6969.0f + g[i] * 23434.0f) + b[i] * 2365.0f) * (1.0f / 32768.0f);
  return (float *)shrink_to_plane(data, plane * sizeof(float));
}

int write_png_u8(const char *path, const unsigned char *data, size_t nx, size_t ny,
                 unsigned char nc) {
  return write_png_raw(path, data, nx, ny, nc, SAMPLE_U8, NULL);
}

int write_png_f32(const char *path, const float *data, size_t nx, size_t ny, unsigned char nc) {
  return write_png_raw(path, data, nx, ny, nc, SAMPLE_F32, NULL);
}

} /* extern "C" */

int patchclass::write_png_reported(const char *path, const void *data, size_t nx, size_t ny,
                                   unsigned char nc, patchclass::PngSamples samples,
                                   patchclass::PngWriteReport *report) {
  const enum sample_type type = samples == patchclass::PngSamples::f32   ? SAMPLE_F32
                                : samples == patchclass::PngSamples::u16 ? SAMPLE_U16
                                                                         : SAMPLE_U8;
  return write_png_raw(path, data, nx, ny, nc, type, report);
}
