// denoise.cpp: the passes of denoise_image (see denoise.h) over fixed blocks
// of patch rows, each block's partial sums kept apart and added in block
// order after the parallel loop.
#include "pipeline/denoise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "mixture/em_kernels.h"
#include "mixture/posterior.h"
#include "patchclass.h"

namespace patchclass {

using Eigen::MatrixXd;

namespace {

constexpr int P = PATCHCLASS_PATCH_SIDE;
constexpr int D = PATCHCLASS_DIM;
constexpr int kChunk = em::kChunk;  // patches per chunk of a patch row
// Blocks of patch rows: at least kMinBlockRows rows, at most kMaxBlocks
// blocks; both depend on R only, so the order of all sums is fixed.
constexpr int kMinBlockRows = 8;
constexpr int kMaxBlocks = 64;
// Wiener gain p^2 / (p^2 + kWienerNoise * sigma^2) of the second pass.
constexpr double kWienerNoise = 1.0;

struct Geometry {
  int H, W;        // image
  int R, C;        // patch positions
  int block_rows;  // patch rows per block
  int blocks;
  int first(int b) const { return b * block_rows; }
  int end(int b) const { return std::min(R, first(b) + block_rows); }
};

Geometry geometry(int H, int W) {
  Geometry g{H, W, H - P + 1, W - P + 1, 0, 0};
  g.block_rows = std::max(kMinBlockRows, (g.R + kMaxBlocks - 1) / kMaxBlocks);
  g.blocks = (g.R + g.block_rows - 1) / g.block_rows;
  return g;
}

// Xa ((D + 1) x L): patch (i, c0 + m) of img in column m, flattened row by
// row, then a 1.
void gather(const double *img, const Geometry &g, int i, int c0, int L, MatrixXd &Xa) {
  if (Xa.rows() != D + 1 || Xa.cols() != kChunk) Xa.resize(D + 1, kChunk);
  for (int m = 0; m < L; ++m) {
    double *col = Xa.col(m).data();
    for (int a = 0; a < P; ++a) {
      const double *row = img + static_cast<size_t>(i + a) * g.W + c0 + m;
      for (int b = 0; b < P; ++b) col[a * P + b] = row[b];
    }
    col[D] = 1.0;
  }
}

// Runs body(b, errors) for every block in parallel; rethrows the first
// exception on the calling thread.
template <class Body>
void for_blocks(const Geometry &g, Body &&body) {
  em::FirstError errors;
#pragma omp parallel for schedule(dynamic, 1)
  for (int b = 0; b < g.blocks; ++b) em::guarded(errors, [&] { body(b); });
  errors.rethrow_if_any();
}

// One EM iteration's expectation pass: the summed statistics Sa, Ga.
void statistics_pass(const double *img, const Geometry &g, const PosteriorTerms &t, MatrixXd &Sa,
                     MatrixXd &Ga) {
  std::vector<MatrixXd> pS(g.blocks), pG(g.blocks);
  for_blocks(g, [&](int b) {
    MatrixXd Xa;
    ChunkWork work;
    pS[b].setZero(D + 1, t.K);
    pG[b].setZero(D + 1, t.total);
    for (int i = g.first(b); i < g.end(b); ++i)
      for (int c0 = 0; c0 < g.C; c0 += kChunk) {
        const int L = std::min(kChunk, g.C - c0);
        gather(img, g, i, c0, L, Xa);
        chunk_responsibilities(t, Xa, L, work);
        chunk_statistics(t, Xa, L, work, pS[b], pG[b]);
      }
  });
  Sa.setZero(D + 1, t.K);
  Ga.setZero(D + 1, t.total);
  for (int b = 0; b < g.blocks; ++b) {  // block order: fixed sums
    Sa += pS[b];
    Ga += pG[b];
  }
}

// A pass that replaces every patch by an estimate and averages the overlaps:
// estimate(i, c0, L, scratch Xa, out Xhat (D x L)) for patch row i. Returns
// the image (H x W, row-major).
template <class Estimate>
std::vector<double> aggregation_pass(const Geometry &g, Estimate &&estimate) {
  // block b covers image rows first(b) .. end(b) + P - 2
  std::vector<std::vector<double>> partial(g.blocks);
  for_blocks(g, [&](int b) {
    const int r0 = g.first(b), rows = g.end(b) - r0 + P - 1;
    std::vector<double> &acc = partial[b];
    acc.assign(static_cast<size_t>(rows) * g.W, 0.0);
    MatrixXd Xa, Xhat;
    ChunkWork work;
    for (int i = r0; i < g.end(b); ++i)
      for (int c0 = 0; c0 < g.C; c0 += kChunk) {
        const int L = std::min(kChunk, g.C - c0);
        estimate(i, c0, L, Xa, work, Xhat);
        for (int m = 0; m < L; ++m)
          for (int a = 0; a < P; ++a) {
            double *row = acc.data() + static_cast<size_t>(i - r0 + a) * g.W + c0 + m;
            for (int c = 0; c < P; ++c) row[c] += Xhat(a * P + c, m);
          }
      }
  });
  std::vector<double> out(static_cast<size_t>(g.H) * g.W, 0.0);
  for (int b = 0; b < g.blocks; ++b) {  // block order: fixed sums
    const size_t base = static_cast<size_t>(g.first(b)) * g.W;
    for (size_t n = 0; n < partial[b].size(); ++n) out[base + n] += partial[b][n];
    std::vector<double>().swap(partial[b]);
  }
  // Every patch has weight 1: pixel (r, c) is covered by
  // (patch rows covering r) x (patch columns covering c) patches.
  auto cover = [](int x, int n) { return std::min(x, n - 1) - std::max(0, x - P + 1) + 1; };
  for (int r = 0; r < g.H; ++r) {
    const double cr = cover(r, g.R);
    for (int c = 0; c < g.W; ++c) out[static_cast<size_t>(r) * g.W + c] /= cr * cover(c, g.C);
  }
  return out;
}

// The orthonormal 2-D DCT-II basis of P x P patches: column (u P + v) is the
// basis picture of frequencies (u, v), flattened row by row (D x D).
MatrixXd dct_basis() {
  MatrixXd c1(P, P);  // c1(x, u) = a_u cos(pi (2x + 1) u / 2P)
  for (int u = 0; u < P; ++u)
    for (int x = 0; x < P; ++x)
      c1(x, u) = std::sqrt((u == 0 ? 1.0 : 2.0) / P) * std::cos(M_PI * (2 * x + 1) * u / (2.0 * P));
  MatrixXd B(D, D);
  for (int u = 0; u < P; ++u)
    for (int v = 0; v < P; ++v)
      for (int x = 0; x < P; ++x)
        for (int y = 0; y < P; ++y) B(x * P + y, u * P + v) = c1(x, u) * c1(y, v);
  return B;
}

void info(const DenoiseSettings &s, const std::string &line) {
  if (s.print_info) std::cout << "INFO: " << line << std::endl;
}

}  // namespace

int denoise_passes(const DenoiseSettings &settings) {
  return settings.iterations + (settings.wiener_pass ? 1 : 0);
}

std::vector<double> denoise_image(const double *image, int height, int width,
                                  const DenoiseSettings &settings) {
  const Geometry g = geometry(height, width);
  const double sigma2 = settings.sigma * settings.sigma;
  const double patches = static_cast<double>(g.R) * g.C;
  const int passes = denoise_passes(settings);
  int done = 0;
  auto step = [&] {
    ++done;
    if (settings.progress) settings.progress(done, passes);
  };

  // 1. EM: iterations - 1 expectation passes, each followed by a maximisation
  Mixture mixture = builtin_mixture();
  info(settings, "denoising " + std::to_string(height) + " x " + std::to_string(width) +
                     " with sigma " + std::to_string(settings.sigma) + ", " +
                     std::to_string(settings.iterations) + " EM iterations");
  MatrixXd Sa, Ga;
  for (int it = 0; it + 1 < settings.iterations; ++it) {
    const PosteriorTerms t = posterior_terms(mixture, sigma2);
    statistics_pass(image, g, t, Sa, Ga);
    maximise(mixture, t, Sa, Ga, patches);
    step();
  }

  // 2. The last expectation pass: posterior means, averaged over the overlaps
  const PosteriorTerms t = posterior_terms(mixture, sigma2);
  std::vector<double> pilot = aggregation_pass(
      g, [&](int i, int c0, int L, MatrixXd &Xa, ChunkWork &work, MatrixXd &Xhat) {
        gather(image, g, i, c0, L, Xa);
        chunk_responsibilities(t, Xa, L, work);
        chunk_posterior_means(t, L, work, Xhat);
      });
  step();
  if (!settings.wiener_pass) return pilot;

  // 3. Wiener shrinkage in the DCT basis with the pilot's coefficients:
  //    c = B^T x, p = B^T x_pilot, xhat = B (c * p^2 / (p^2 + a sigma^2))
  info(settings, "second pass: Wiener shrinkage with the pilot estimate");
  const MatrixXd B = dct_basis();
  const double noise = kWienerNoise * sigma2;
  std::vector<double> out = aggregation_pass(
      g, [&](int i, int c0, int L, MatrixXd &Xa, ChunkWork &work, MatrixXd &Xhat) {
        MatrixXd &Pa = work.U;  // scratch: the pilot's patches
        gather(pilot.data(), g, i, c0, L, Pa);
        gather(image, g, i, c0, L, Xa);
        MatrixXd Cn = B.transpose() * Xa.topLeftCorner(D, L);  // D x L
        const MatrixXd Cp = B.transpose() * Pa.topLeftCorner(D, L);
        Cn.array() *= Cp.array().square() / (Cp.array().square() + noise);
        Xhat.noalias() = B * Cn;
      });
  step();
  return out;
}

}  // namespace patchclass
