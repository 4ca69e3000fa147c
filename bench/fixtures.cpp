// fixtures.cpp: the generated image and mixture, FLOP counts, the GEMM rate
// reference and the process helpers used by every benchmark program.
#include "fixtures.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

#include "mixture/builtin.h"

namespace benchfix {

std::vector<double> make_image(int height, int width, double sigma, unsigned seed) {
  std::vector<double> img(static_cast<size_t>(height) * width);
  const double pi = 3.14159265358979323846;
  const double disc_r = 0.18 * std::min(height, width);
  const double disc_y = 0.75 * height, disc_x = 0.25 * width;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const bool top = r < height / 2, left = c < width / 2;
      double v;
      if (top && left) {
        v = 60.0;  // flat
      } else if (top) {
        // texture at pixel scale, so every patch sees it whatever the image size
        v = 120.0 + 45.0 * std::sin(0.9 * c + 0.4 * r) * std::sin(0.35 * c - 0.8 * r);
      } else if (left) {
        // step edges: oblique stripes 24 pixels wide, and a bright disc over them
        const double t = c * std::cos(pi / 7) + r * std::sin(pi / 7);
        v = (static_cast<long long>(std::floor(t / 24.0)) % 2 == 0) ? 50.0 : 170.0;
        const double dy = r - disc_y, dx = c - disc_x;
        if (dy * dy + dx * dx < disc_r * disc_r) v = 220.0;
      } else {
        // a smooth ramp with a flat bright plateau in its middle
        const double u = (c - width / 2) / std::max(1.0, width / 2.0);
        v = 30.0 + 160.0 * u;
        if (r > 0.6 * height && r < 0.9 * height && u > 0.3 && u < 0.7) v = 200.0;
      }
      img[static_cast<size_t>(r) * width + c] = v;
    }
  }
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  for (double &v : img) v += noise(gen);
  return img;
}

Eigen::MatrixXd to_matrix(const std::vector<double> &img, int height, int width) {
  Eigen::MatrixXd m(height, width);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) m(r, c) = img[static_cast<size_t>(r) * width + c];
  return m;
}

patchclass::Mixture load_mixture() {
  patchclass::Mixture m = builtin_mixture();
  if (!m.has_model_shape() || !m.all_finite())
    throw std::runtime_error("load_mixture: the built-in mixture does not have the model's shape");
  return m;
}

double estep_flops(long long patches, int sum_factors) {
  return static_cast<double>(patches) * 2.0 * kD * sum_factors;
}

double mstep_flops(long long patches, int sum_factors) {
  return static_cast<double>(patches) * (4.0 * kD * sum_factors + 2.0 * kD * kK);
}

double iteration_flops(long long patches, int sum_factors) {
  return estep_flops(patches, sum_factors) + mstep_flops(patches, sum_factors);
}

int all_threads() {
  static const int n = omp_get_max_threads();
  return n;
}

std::vector<int> thread_counts() {
  std::vector<int> out;
  for (int t : {1, 2, 4, all_threads()}) {
    bool seen = false;
    for (int d : out) seen = seen || d == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

SilenceStdout::SilenceStdout() {
  std::cout.flush();
  std::fflush(stdout);
  saved_ = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  if (saved_ < 0 || devnull < 0) throw std::runtime_error("SilenceStdout: cannot redirect fd 1");
  dup2(devnull, 1);
  close(devnull);
}

SilenceStdout::~SilenceStdout() {
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
}

ScratchDir::ScratchDir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/patchclass-bench-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr)
    throw std::runtime_error("ScratchDir: mkdtemp failed for " + templ);
  path_ = buf.data();
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace benchfix
