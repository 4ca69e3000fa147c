// imwrite.cpp: writes equally sized double matrices as the channels of one
// 8-bit PNG file through the codec's float writer (imwrite), or through the
// checked writer (imwrite_checked).
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <memory>

#include "core/team.h"
#include "io_png.h"
#include "output/checked_write.h"
#include "output/image_output.h"

namespace {

// channels: `count` matrices of rows x cols, consecutive in one array; element
// (i, j) of matrix c is channel c at picture row i and column j.
// Planar float buffer: sample (row i, column j) of channel c at index
// c * rows * cols + i * cols + j. Samples are only narrowed to the nearest
// float; the codec rounds and clamps them to 0..255. An empty matrix gives
// an empty buffer, which the codec refuses.
std::unique_ptr<float[]> planar_floats(const Eigen::MatrixXd *channels, int count) {
  const Eigen::Index rows = channels[0].rows();
  const Eigen::Index cols = channels[0].cols();
  const Eigen::Index plane = rows * cols;
  std::unique_ptr<float[]> buffer(new float[plane * count]);
  float *const out = buffer.get();

#pragma omp parallel for schedule(static) num_threads(patchclass::default_team())
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = 0; i < rows; ++i)
      for (int c = 0; c < count; ++c)
        out[c * plane + i * cols + j] = static_cast<float>(channels[c](i, j));
  return buffer;
}

void print_write_line(const char *name) {
  std::cout << "INFO: write the image " << name << " to local folder." << std::endl;
}

}  // namespace

// The picture is cols pixels wide and rows high. The caller keeps count >= 1,
// all matrices of the first one's size and rows * cols * count within an int.
void imwrite(const char *name, Eigen::MatrixXd *channels, int count) {
  const Eigen::Index rows = channels[0].rows();
  const Eigen::Index cols = channels[0].cols();
  std::unique_ptr<float[]> buffer = planar_floats(channels, count);

  // A failed write (no rows or columns, a file that cannot be created, ...)
  // is deliberately ignored: the picture is a by-product of the caller's work.
  (void)write_png_f32(name, buffer.get(), static_cast<std::size_t>(cols),
                      static_cast<std::size_t>(rows), static_cast<unsigned char>(count));
  buffer.reset();
  print_write_line(name);
}

std::string imwrite_checked(const char *name, Eigen::MatrixXd *channels, int count) {
  const Eigen::Index rows = channels[0].rows();
  const Eigen::Index cols = channels[0].cols();
  const std::string message =
      patchclass::write_png_checked(name, planar_floats(channels, count).get(),
                                    static_cast<std::size_t>(cols),
                                    static_cast<std::size_t>(rows), count)
          .message;
  print_write_line(name);
  return message;
}

// pixels: height x width, row-major. The codec's planar buffer of one
// channel is the same layout, narrowed to floats.
std::string write_gray_picture(const char *path, const double *pixels, int height, int width) {
  const std::size_t n = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
  std::unique_ptr<float[]> buffer(new float[n]);
  float *const out = buffer.get();
#pragma omp parallel for schedule(static) num_threads(patchclass::default_team())
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n); ++i)
    out[i] = static_cast<float>(pixels[i]);
  return patchclass::write_png_checked(path, out, static_cast<std::size_t>(width),
                                       static_cast<std::size_t>(height), 1)
      .message;
}
