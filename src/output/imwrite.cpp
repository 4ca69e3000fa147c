// imwrite.cpp: writes equally sized double matrices as the channels of one
// 8-bit PNG file through the codec's float writer (imwrite), or through the
// checked writer (imwrite_checked).
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/team.h"
#include "io_png.h"
#include "output/checked_write.h"
#include "output/image_output.h"

namespace {

// Throws std::invalid_argument for a call the writer cannot carry out: a
// NULL name (nothing to create, and printing it would put std::cout in a
// failed state for the rest of the process), NULL channels, a count outside
// 1 .. 255 (the codec takes the count as one byte, so 257 would arrive as 1)
// or a matrix whose size differs from the first one's (its elements would be
// read out of bounds). Counts 5 .. 255 are left to the codec, which refuses
// them like any failed write.
void check_channels(const char *who, const char *name, const Eigen::MatrixXd *channels,
                    int count) {
  const std::string prefix = std::string(who) + ": ";
  if (name == nullptr) throw std::invalid_argument(prefix + "name is NULL");
  if (channels == nullptr) throw std::invalid_argument(prefix + "channels is NULL");
  if (count < 1 || count > 255)
    throw std::invalid_argument(prefix + "count must be 1 to 255 channels, got " +
                                std::to_string(count));
  const auto shape = [](const Eigen::MatrixXd &m) {
    return std::to_string(m.rows()) + " x " + std::to_string(m.cols());
  };
  for (int c = 1; c < count; ++c) {
    if (channels[c].rows() != channels[0].rows() || channels[c].cols() != channels[0].cols())
      throw std::invalid_argument(prefix + "channel " + std::to_string(c) + " is " +
                                  shape(channels[c]) + ", expected " + shape(channels[0]) +
                                  " like channel 0");
  }
}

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

// The picture is cols pixels wide and rows high. The buffer is indexed in
// Eigen::Index, so rows * cols * count may exceed an int.
void imwrite(const char *name, Eigen::MatrixXd *channels, int count) {
  check_channels("imwrite", name, channels, count);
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
  check_channels("imwrite_checked", name, channels, count);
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
