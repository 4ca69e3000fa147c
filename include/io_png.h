/* io_png.h: a small PNG codec with C linkage, built on libpng.
 *
 * Images cross this interface as planar sample buffers: nc planes one after
 * the other, each plane ny rows of nx samples, so sample (x, y, c) is at index
 * c*nx*ny + y*nx + x. Readers return buffers from malloc (release with free)
 * or NULL on any failure; writers return 0 on success and -1 on failure. The
 * path "-" means standard input (readers) or standard output (writers).
 * The codec prints nothing itself; libpng's default handlers may print.
 */
#ifndef PATCHCLASS_IO_PNG_H
#define PATCHCLASS_IO_PNG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned char *read_png_u8(const char *path, size_t *nx, size_t *ny, size_t *nc);
unsigned char *read_png_u8_rgb(const char *path, size_t *nx, size_t *ny);
unsigned char *read_png_u8_gray(const char *path, size_t *nx, size_t *ny);
float *read_png_f32(const char *path, size_t *nx, size_t *ny, size_t *nc);
float *read_png_f32_rgb(const char *path, size_t *nx, size_t *ny);
float *read_png_f32_gray(const char *path, size_t *nx, size_t *ny);

int write_png_u8(const char *path, const unsigned char *data,
                 size_t nx, size_t ny, unsigned char nc);
int write_png_f32(const char *path, const float *data,
                  size_t nx, size_t ny, unsigned char nc);

#ifdef __cplusplus
}
#endif

#endif
