// fixtures.cpp: the generated image and mixture, FLOP counts, the GEMM rate
// reference and the process helpers used by every benchmark program.
#include "fixtures.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

#include "mixture/builtin.h"
#include "mixture/mixture.h"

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

namespace {

// Priors of the trained mixture (ordinary 0..17, textural 18, flat 19).
const double kPriors[kK] = {0.0494861, 0.014194,   0.00980382, 0.0110409, 0.0148034,
                            0.0101499, 0.008373,   0.00927554, 0.0163883, 0.0188922,
                            0.00947096, 0.00828026, 0.0105424, 0.0151843, 0.0109415,
                            0.00953886, 0.0129884, 0.0304531,  0.284644,  0.445549};

// A mixture of the built-in shapes: W_k is D x n_k, its first column along the
// uniform (overall level) direction carrying most of the variance, the others
// random with decaying scale; mu_k an almost constant patch near 50.
void generate_mixture(Mixture &m) {
  std::mt19937 gen(7u);
  std::normal_distribution<double> g(0.0, 1.0);
  m.prior[0] = Eigen::Map<const Eigen::VectorXd>(kPriors, kK);
  for (int k = 0; k < kK; ++k) {
    const int n = ret_num_factors(kQ, kD, k, kK);
    m.mu[k].resize(kD);
    for (int d = 0; d < kD; ++d) m.mu[k][d] = 47.0 + 0.6 * k + 0.5 * g(gen);
    m.W[k].resize(kD, n);
    const double level = std::sqrt(kD * 55.0 * 55.0);  // λ_0 ≈ 49 · 55²
    m.W[k].col(0).setConstant(level / std::sqrt(static_cast<double>(kD)));
    for (int j = 1; j < n; ++j) {
      const double scale = 20.0 * std::pow(0.9, j) / std::sqrt(static_cast<double>(kD));
      for (int d = 0; d < kD; ++d) m.W[k](d, j) = scale * g(gen);
    }
  }
  m.builtin = false;
}

}  // namespace

void load_mixture(Mixture &m) {
  const patchclass::Mixture builtin = builtin_mixture();
  const Eigen::VectorXd *prior = &builtin.prior();
  const Eigen::VectorXd *mu = builtin.means();
  const Eigen::MatrixXd *W = builtin.loadings();
  // Tables not filled in yet: every loading matrix comes out zero (or not
  // finite); fall back to the generated mixture of the same shapes.
  bool usable = prior != nullptr && prior[0].size() == kK && prior[0].sum() > 0.0;
  bool any_nonzero = false;
  for (int k = 0; usable && k < kK; ++k) {
    if (W[k].rows() != kD || W[k].cols() != ret_num_factors(kQ, kD, k, kK) ||
        !W[k].allFinite() || !mu[k].allFinite())
      usable = false;
    else if (W[k].squaredNorm() > 0.0)
      any_nonzero = true;
  }
  if (usable && any_nonzero) {
    m.prior[0] = prior[0];
    for (int k = 0; k < kK; ++k) {
      m.mu[k] = mu[k];
      m.W[k] = W[k];
    }
    m.builtin = true;
  } else {
    generate_mixture(m);
  }
}

patchclass::Mixture owned_mixture(const Mixture &m) {
  patchclass::Mixture out(kK);
  out.prior() = m.prior[0];
  for (int k = 0; k < kK; ++k) {
    out.mu(k) = m.mu[k];
    out.W(k) = m.W[k];
  }
  return out;
}

void copy_mixture(const Mixture &from, Mixture &to) {
  to.prior[0] = from.prior[0];
  for (int k = 0; k < kK; ++k) {
    to.mu[k] = from.mu[k];
    to.W[k] = from.W[k];
  }
  to.builtin = from.builtin;
}

int total_factors(const Mixture &m) {
  int s = 0;
  for (int k = 0; k < kK; ++k) s += static_cast<int>(m.W[k].cols());
  return s;
}

double estep_flops(long long patches, int sum_factors) {
  return static_cast<double>(patches) * 2.0 * kD * sum_factors;
}

double mstep_flops(long long patches, int sum_factors) {
  return static_cast<double>(patches) * (4.0 * kD * sum_factors + 2.0 * kD * kK);
}

double gemm_rate(int threads, int n, int reps) {
  std::vector<Eigen::MatrixXd> A(threads), B(threads), Cm(threads);
  int team = 0;
  // Each thread allocates and first-touches its own operands.
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    A[t] = Eigen::MatrixXd::Constant(n, n, 1.0 / n);
    B[t] = Eigen::MatrixXd::Constant(n, n, 0.5);
    Cm[t] = Eigen::MatrixXd::Zero(n, n);
#pragma omp single
    team = omp_get_num_threads();
  }
  double best = 1e300;
  for (int rep = 0; rep <= reps; ++rep) {  // round 0 is the warm-up
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
    {
      const int t = omp_get_thread_num();
      Cm[t].noalias() = A[t] * B[t];
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rep > 0 && s < best) best = s;
  }
  return team * 2.0 * n * static_cast<double>(n) * n / best / 1e9;
}

int all_threads() {
  static const int n = omp_get_max_threads();
  return n;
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

long long proc_status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  const std::string want = std::string(field) + ":";
  while (in >> key) {
    if (key == want) {
      long long v = -1;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  if (!out) return false;
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace benchfix
