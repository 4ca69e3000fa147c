// PLACEHOLDER: replaced by the codec implementation.
#include "io_png.h"
extern "C" {
unsigned char *read_png_u8(const char *, size_t *, size_t *, size_t *) { return nullptr; }
unsigned char *read_png_u8_rgb(const char *, size_t *, size_t *) { return nullptr; }
unsigned char *read_png_u8_gray(const char *, size_t *, size_t *) { return nullptr; }
float *read_png_f32(const char *, size_t *, size_t *, size_t *) { return nullptr; }
float *read_png_f32_rgb(const char *, size_t *, size_t *) { return nullptr; }
float *read_png_f32_gray(const char *, size_t *, size_t *) { return nullptr; }
int write_png_u8(const char *, const unsigned char *, size_t, size_t, unsigned char) { return -1; }
int write_png_f32(const char *, const float *, size_t, size_t, unsigned char) { return -1; }
}
