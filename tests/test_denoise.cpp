// test_denoise.cpp: the denoiser on generated pictures (flat, step edge,
// smooth, clipped), the posterior mean against a direct evaluation of its
// formula, the scale pyramid's identities, the mean of clipped noise against
// numerical integration, thread independence, and the C entry point's
// refusals.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mixture/builtin.h"
#include "mixture/posterior.h"
#include "patchclass.h"
#include "pipeline/clipping.h"
#include "pipeline/denoise.h"
#include "pipeline/pyramid.h"
#include "pipeline/refiner.h"
#include "test_support.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using patchclass::DenoiseSettings;
using patchclass::denoise_image;

// Direct posterior mean of one patch: sum_k g_k (mu_k + W_k (s2 I + W_k^T W_k)^-1 W_k^T (x - mu_k)),
// with explicit inverses.
VectorXd direct_posterior_mean(const patchclass::Mixture &m, const VectorXd &x, const VectorXd &g,
                               double s2) {
  VectorXd out = VectorXd::Zero(x.size());
  for (int k = 0; k < m.K(); ++k) {
    const MatrixXd &W = m.W(k);
    const MatrixXd M = s2 * MatrixXd::Identity(W.cols(), W.cols()) + W.transpose() * W;
    out += g[k] * (m.mu(k) + W * M.inverse() * W.transpose() * (x - m.mu(k)));
  }
  return out;
}

// Responsibilities of one patch from the full covariances C_k = W_k W_k^T + s2 I.
VectorXd direct_responsibilities(const patchclass::Mixture &m, const VectorXd &x, double s2) {
  VectorXd logp(m.K());
  for (int k = 0; k < m.K(); ++k) {
    const MatrixXd C = m.W(k) * m.W(k).transpose() + s2 * MatrixXd::Identity(x.size(), x.size());
    const Eigen::LDLT<MatrixXd> ldlt(C);
    const VectorXd y = x - m.mu(k);
    logp[k] = std::log(m.prior()[k]) - 0.5 * (ldlt.vectorD().array().log().sum() +
                                              y.dot(ldlt.solve(y)));
  }
  const VectorXd e = (logp.array() - logp.maxCoeff()).exp();
  return e / e.sum();
}

TEST(Posterior, ChunkEstimateEqualsDirectFormulaOnTinyMixture) {
  // K = 3 components of D = 5 with 2, 1 and 4 factors; L = 3 patches.
  std::mt19937 rng(7);
  std::normal_distribution<double> normal(0.0, 3.0);
  const int D = 5, K = 3, L = 3;
  const int factors[K] = {2, 1, 4};
  patchclass::Mixture m(K);
  for (int k = 0; k < K; ++k) {
    m.prior()[k] = 1.0 / K;
    m.mu(k) = VectorXd::NullaryExpr(D, [&] { return normal(rng); });
    m.W(k) = MatrixXd::NullaryExpr(D, factors[k], [&] { return normal(rng); });
  }
  const double s2 = 2.5;
  MatrixXd X = MatrixXd::NullaryExpr(D, L, [&] { return 10.0 + normal(rng); });
  MatrixXd G(K, L);
  G << 0.2, 1.0, 0.0,  //
      0.5, 0.0, 0.3,   //
      0.3, 0.0, 0.7;
  // The pass's factored covariances: W_k = U_k S_k R_k^T, w_k,i = 1 / (s2 + s_k,i^2),
  // then the projections p = (x, 1)^T stacked, each entry summed directly.
  em::StackedBasis basis;
  Eigen::VectorXd sv_all(7);
  for (int k = 0, off = 0; k < K; off += factors[k], ++k) {
    const Eigen::JacobiSVD<MatrixXd> svd(m.W(k), Eigen::ComputeThinU | Eigen::ComputeThinV);
    basis.Ut.push_back(svd.matrixU().transpose());
    basis.w.push_back((svd.singularValues().array().square() + s2).inverse().matrix());
    sv_all.segment(off, factors[k]) = svd.singularValues();
  }
  em::stack_basis(m.means(), K, D, s2, basis);
  MatrixXd P(L, 7);
  for (int j = 0; j < L; ++j)
    for (int c = 0; c < 7; ++c) {
      double v = basis.stacked(D, c);
      for (int a = 0; a < D; ++a) v += X(a, j) * basis.stacked(a, c);
      P(j, c) = v;
    }
  const patchclass::PosteriorTerms t = patchclass::posterior_terms(basis, sv_all, m.means(), K);
  patchclass::PosteriorScratch s;
  MatrixXd Xhat;
  patchclass::posterior_means(t, P.data(), P.outerStride(), G.data(), L, s, Xhat);
  double worst = 0.0;
  for (int j = 0; j < L; ++j)
    worst = std::max(worst, (Xhat.col(j) - direct_posterior_mean(m, X.col(j), G.col(j), s2))
                                .cwiseAbs()
                                .maxCoeff());
  std::printf("tiny mixture: largest difference to the direct formula %.3g\n", worst);
  EXPECT_LT(worst, 1e-10);
}

TEST(Denoise, SinglePatchPictureIsItsPosteriorMean) {
  // A 7 x 7 picture has one patch position: with one EM iteration (the
  // built-in mixture) and no second pass, the output is that patch's
  // posterior mean with responsibilities from the full covariances.
  std::mt19937 rng(3);
  std::normal_distribution<double> normal(0.0, 10.0);
  std::vector<double> img(49);
  for (int n = 0; n < 49; ++n) img[n] = 80.0 + 4.0 * (n % 7) + normal(rng);
  DenoiseSettings s;
  s.iterations = 1;
  s.sigma = 10.0;
  s.wiener_pass = false;
  const std::vector<double> out = denoise_image(img.data(), 7, 7, s);
  const patchclass::Mixture m = builtin_mixture();
  const VectorXd x = Eigen::Map<const VectorXd>(img.data(), 49);
  const VectorXd g = direct_responsibilities(m, x, 100.0);
  const VectorXd want = direct_posterior_mean(m, x, g, 100.0);
  double worst = 0.0;
  for (int n = 0; n < 49; ++n) worst = std::max(worst, std::fabs(out[n] - want[n]));
  std::printf("single patch: largest difference to the direct formula %.3g gray levels\n", worst);
  EXPECT_LT(worst, 1e-6);
}

TEST(Denoise, NoiseFreeFlatPictureStaysFlat) {
  // Dark levels with a large sigma are the hard cases: a Wiener gain on the
  // patch means would pull them toward 0 (10 at sigma 20 came out 9.25).
  // Below 1 with a tiny sigma no component explains any patch; the picture
  // was refused as one off the 0..255 scale.
  const struct { double level, sigma; } cases[] = {
      {0.0, 5.0},   {37.0, 5.0},   {255.0, 5.0}, {10.0, 20.0}, {37.0, 50.0},
      {17.0, 255.0}, {128.0, 1e4}, {0.0, 0.01},  {0.5, 1e-5}};
  for (const auto &c : cases) {
    std::vector<double> img(40 * 52, c.level);
    DenoiseSettings s;
    s.sigma = c.sigma;
    const std::vector<double> out = denoise_image(img.data(), 40, 52, s);
    double worst = 0.0;
    for (double v : out) worst = std::max(worst, std::fabs(v - c.level));
    std::printf("flat %g at sigma %g: largest change %.3g\n", c.level, c.sigma, worst);
    EXPECT_LT(worst, 1e-6) << "level " << c.level << ", sigma " << c.sigma;
  }
}

TEST(Denoise, StepEdgeStaysSharpWhileFlatSidesLoseNoise) {
  // 64 x 64, left half 60, right half 180, sigma 20, rounded to whole levels.
  const int H = 64, W = 64, edge = 32;
  const double sigma = 20.0;
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> clean(H * W), noisy(H * W);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      clean[r * W + c] = c < edge ? 60.0 : 180.0;
      noisy[r * W + c] = std::round(clean[r * W + c] + normal(rng));
    }
  DenoiseSettings s;
  s.sigma = sigma;
  const std::vector<double> out = denoise_image(noisy.data(), H, W, s);
  // Edge: the two columns on either side of the step.
  double edge_err = 0.0;
  int edge_n = 0;
  // Flat sides: columns at least 8 away from the step and the border rows/columns.
  double flat_in = 0.0, flat_out = 0.0;
  int flat_n = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const double e = out[r * W + c] - clean[r * W + c];
      if (c >= edge - 2 && c < edge + 2) {
        edge_err += std::fabs(e);
        ++edge_n;
      }
      if (std::abs(c - edge) >= 8 && r >= 4 && r < H - 4 && c >= 4 && c < W - 4) {
        const double n = noisy[r * W + c] - clean[r * W + c];
        flat_in += n * n;
        flat_out += e * e;
        ++flat_n;
      }
    }
  edge_err /= edge_n;
  const double reduction = flat_in / flat_out;
  std::printf("step edge: mean |error| at the edge %.2f gray levels (noise %.0f); flat-side "
              "noise variance reduced %.1f times\n", edge_err, sigma, reduction);
  EXPECT_LT(edge_err, 8.0);     // a blurred step of 120 levels would be off by tens
  EXPECT_GT(reduction, 20.0);   // most of the noise is gone from the flat sides
}

TEST(Denoise, SameResultForAnyThreadCount) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0.0, 15.0);
  const int H = 140, W = 132;  // three scales: 140 x 132, 70 x 66, 35 x 33
  std::vector<double> img(H * W);
  for (int n = 0; n < H * W; ++n) img[n] = 100.0 + 60.0 * std::sin(n * 0.05) + normal(rng);
  DenoiseSettings s;
  s.sigma = 15.0;
  s.iterations = 3;
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  const std::vector<double> one = denoise_image(img.data(), H, W, s);
  omp_set_num_threads(4);
  const std::vector<double> four = denoise_image(img.data(), H, W, s);
  omp_set_num_threads(before);
  for (int n = 0; n < H * W; ++n) ASSERT_EQ(one[n], four[n]) << "pixel " << n;
}

TEST(Denoise, SubsampledFitSeesOnlyItsBands) {
  // With one band (fit_stride larger than the picture) the iterations before
  // the last see pixel rows 0 .. kFitBandRows + 5 only. Two pictures that
  // differ below that get the same mixture, so their top rows (whose
  // estimates read pixels above the change only) come out identical; with
  // the fit on all rows they do not.
  const int H = 80, W = 40;
  std::mt19937 rng(9);
  std::normal_distribution<double> normal(0.0, 12.0);
  std::vector<double> a(H * W);
  for (int n = 0; n < H * W; ++n) a[n] = 90.0 + 50.0 * std::cos(n * 0.11) + normal(rng);
  std::vector<double> b = a;
  for (int n = 50 * W; n < H * W; ++n) b[n] = 255.0 - b[n];
  DenoiseSettings s;
  s.sigma = 12.0;
  s.iterations = 3;
  s.scales = 1;  // a coarser scale's fit would see every row
  s.group_weight = 0.0;  // the groups of similar patches reach across the rows
  for (int stride : {1000, 1}) {
    s.fit_stride = stride;
    const std::vector<double> oa = denoise_image(a.data(), H, W, s);
    const std::vector<double> ob = denoise_image(b.data(), H, W, s);
    double top = 0.0;  // rows 0 .. 3
    for (int n = 0; n < 4 * W; ++n) top = std::max(top, std::fabs(oa[n] - ob[n]));
    std::printf("fit_stride %d: largest difference in the top rows %.3g\n", stride, top);
    if (stride > 1) EXPECT_EQ(top, 0.0);
    else EXPECT_GT(top, 0.0);
  }
}

TEST(Pyramid, ReduceIsTheBlockMeanWithTheEdgeRepeated) {
  // 3 x 5 -> 2 x 3: the last row and column of blocks repeat the edge pixels.
  const std::vector<double> img = {1, 2, 3, 4, 5,  //
                                   6, 7, 8, 9, 10,  //
                                   11, 12, 13, 14, 15};
  const patchclass::Plane r = patchclass::reduce_by_two(img.data(), 3, 5);
  ASSERT_EQ(r.height, 2);
  ASSERT_EQ(r.width, 3);
  const std::vector<double> want = {(1 + 2 + 6 + 7) / 4.0, (3 + 4 + 8 + 9) / 4.0,
                                    (5 + 5 + 10 + 10) / 4.0, (11 + 12 + 11 + 12) / 4.0,
                                    (13 + 14 + 13 + 14) / 4.0, (15 + 15 + 15 + 15) / 4.0};
  for (int n = 0; n < 6; ++n) EXPECT_DOUBLE_EQ(r.pixels[n], want[n]) << "coarse pixel " << n;
}

TEST(Pyramid, FusionAddsTheCoarseDisagreementCappedByItsEnergy) {
  // fine: 9 x 6 of varied values; coarse = reduce(fine) + c. Expansion keeps
  // a constant, so fine moves by c where c^2 <= tau^2 and by tau^2 / c above.
  const int H = 9, W = 6;
  const double tau = 2.0;
  std::vector<double> base(H * W);
  for (int n = 0; n < H * W; ++n) base[n] = 17.0 * std::sin(0.7 * n) + 0.5 * n;
  struct Case {
    double c, moved;
  } cases[] = {{0.0, 0.0}, {1.5, 1.5}, {-2.0, -2.0}, {8.0, 0.5}, {-40.0, -0.1}};
  for (const Case &k : cases) {
    patchclass::Plane fine{H, W, base};
    patchclass::Plane coarse = patchclass::reduce_by_two(base.data(), H, W);
    for (double &v : coarse.pixels) v += k.c;
    patchclass::fuse_coarse(fine, coarse, tau);
    double worst = 0.0;
    for (int n = 0; n < H * W; ++n)
      worst = std::max(worst, std::fabs(fine.pixels[n] - base[n] - k.moved));
    EXPECT_LT(worst, 1e-12) << "offset " << k.c << ": expected every pixel moved by " << k.moved;
  }
  // An overflowed coarse pixel moves nothing within the energy window around it
  // (here the whole picture: 5 x 3 coarse pixels).
  patchclass::Plane fine{H, W, base};
  patchclass::Plane overflowed = patchclass::reduce_by_two(base.data(), H, W);
  for (double &v : overflowed.pixels) v += 1.0;
  overflowed.pixels[7] = std::numeric_limits<double>::infinity();
  patchclass::fuse_coarse(fine, overflowed, tau);
  EXPECT_EQ(fine.pixels, base);
  const patchclass::Plane wrong{4, 3, std::vector<double>(12, 0.0)};
  EXPECT_THROW(patchclass::fuse_coarse(fine, wrong, tau), std::invalid_argument);
}

TEST(Denoise, CoarserScalesRemoveMoreNoiseFromSmoothPictures) {
  // A slowly varying picture (periods of 60 and 80 pixels) with sigma 30:
  // the coarser scales average the noise over wider areas than 7 x 7 patches.
  const int H = 160, W = 160;
  const double sigma = 30.0;
  std::mt19937 rng(21);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> clean(H * W), noisy(H * W);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      clean[r * W + c] = 128.0 + 50.0 * std::sin(2 * M_PI * r / 60.0) * std::cos(2 * M_PI * c / 80.0);
      noisy[r * W + c] = clean[r * W + c] + normal(rng);
    }
  double mse[2];
  for (int scales : {1, 3}) {
    DenoiseSettings s;
    s.sigma = sigma;
    s.scales = scales;
    s.group_weight = 0.0;  // the mixture's estimate alone
    const std::vector<double> out = denoise_image(noisy.data(), H, W, s);
    double e = 0.0;
    for (int n = 0; n < H * W; ++n) e += (out[n] - clean[n]) * (out[n] - clean[n]);
    mse[scales == 1 ? 0 : 1] = e / (H * W);
  }
  std::printf("smooth picture, sigma %.0f: mean squared error %.2f at one scale, %.2f at three\n",
              sigma, mse[0], mse[1]);
  EXPECT_LT(mse[1], 0.6 * mse[0]);
}

TEST(Clipping, MeanOfClippedNoiseAndItsInverse) {
  // g(x) = E[clip(x + n, lo, hi)] against the integral of clip(x + n) phi(n)
  // by the trapezoid rule over +-12 sigma; then a flat estimate at g(x) must
  // be moved back to x. Cases: lower level only, upper only, both far apart,
  // both closer than a few sigma.
  using patchclass::ClipLevels;
  struct Case {
    ClipLevels levels;
    double sigma, x;
  } cases[] = {{{true, false, 0.0, 0.0}, 10.0, 0.0},   {{true, false, 0.0, 0.0}, 10.0, 7.5},
               {{false, true, 0.0, 255.0}, 20.0, 240.0}, {{true, true, 0.0, 255.0}, 30.0, 20.0},
               {{true, true, 10.0, 40.0}, 25.0, 31.0},  {{true, true, 0.0, 1.0}, 0.2, 0.9}};
  double worst_mean = 0.0, worst_inverse = 0.0;
  for (const Case &k : cases) {
    const int steps = 200000;
    const double h = 24.0 * k.sigma / steps;
    double integral = 0.0;
    for (int i = 0; i <= steps; ++i) {
      const double n = -12.0 * k.sigma + i * h;
      double y = k.x + n;
      if (k.levels.has_low) y = std::max(y, k.levels.low);
      if (k.levels.has_high) y = std::min(y, k.levels.high);
      const double w = (i == 0 || i == steps) ? 0.5 : 1.0;
      integral += w * h * y * std::exp(-0.5 * n * n / (k.sigma * k.sigma)) /
                  (k.sigma * std::sqrt(2.0 * M_PI));
    }
    const double g = patchclass::clipped_mean(k.x, k.sigma, k.levels);
    worst_mean = std::max(worst_mean, std::fabs(g - integral) / k.sigma);
    EXPECT_NEAR(g, integral, 1e-6 * k.sigma) << "x " << k.x << ", sigma " << k.sigma;
    patchclass::Plane flat{5, 6, std::vector<double>(30, g)};
    patchclass::correct_clipping(flat, k.levels, k.sigma);
    for (double v : flat.pixels) {
      worst_inverse = std::max(worst_inverse, std::fabs(v - k.x) / k.sigma);
      ASSERT_NEAR(v, k.x, 1e-4 * k.sigma) << "x " << k.x << ", sigma " << k.sigma;
    }
  }
  std::printf("clipped mean: largest error %.2g sigma against the integral, inverse %.2g sigma\n",
              worst_mean, worst_inverse);
}

TEST(Clipping, LevelsAreExtremesHeldByManyPixels) {
  // 100 x 100 pictures: at least max(16, n / 1000) = 16 pixels must hold the extreme.
  std::mt19937 rng(4);
  std::normal_distribution<double> normal(0.0, 20.0);
  std::vector<double> noisy(10000);
  for (double &v : noisy) v = std::round(128.0 + normal(rng));
  struct Case {
    const char *what;
    double low_value;
    int low_count;
    double high_value;
    int high_count;
    bool low, high;
  } cases[] = {{"unclipped noise", 0, 0, 0, 0, false, false},
               {"clipped below", 0.0, 400, 0, 0, true, false},
               {"clipped at both ends", 0.0, 16, 255.0, 300, true, true},
               {"too few pixels at the extremes", 0.0, 15, 255.0, 15, false, false}};
  for (const Case &k : cases) {
    std::vector<double> img = noisy;
    for (int n = 0; n < k.low_count; ++n) img[7 * n] = k.low_value;
    for (int n = 0; n < k.high_count; ++n) img[7 * n + 3] = k.high_value;
    const patchclass::ClipLevels c = patchclass::find_clip_levels(img.data(), img.size());
    EXPECT_EQ(c.has_low, k.low) << k.what;
    EXPECT_EQ(c.has_high, k.high) << k.what;
    if (c.has_low) {
      EXPECT_EQ(c.low, k.low_value) << k.what;
    }
    if (c.has_high) {
      EXPECT_EQ(c.high, k.high_value) << k.what;
    }
  }
  const std::vector<double> flat(10000, 0.0);
  EXPECT_FALSE(patchclass::find_clip_levels(flat.data(), flat.size()).any());
}

TEST(Denoise, ClippedDarkSideKeepsItsLevel) {
  // 96 x 96, left half 4, right half 140, sigma 20, rounded and clipped to
  // 0..255 as an 8-bit picture is: the dark side's noisy pixels average about
  // 10.1 (g(4)), and its estimate without the correction about 9.8.
  const int H = 96, W = 96, edge = 48;
  const double sigma = 20.0;
  std::mt19937 rng(17);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> noisy(H * W);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      noisy[r * W + c] = std::clamp(std::round((c < edge ? 4.0 : 140.0) + normal(rng)), 0.0, 255.0);
  DenoiseSettings s;
  s.sigma = sigma;
  s.iterations = 3;
  double dark[2];
  std::vector<double> out[2];
  for (int on : {0, 1}) {
    s.clip_correction = on == 1;
    out[on] = denoise_image(noisy.data(), H, W, s);
    double sum = 0.0;
    int n = 0;
    for (int r = 4; r < H - 4; ++r)
      for (int c = 4; c < edge - 8; ++c, ++n) sum += out[on][r * W + c];
    dark[on] = sum / n;
  }
  std::printf("clipped dark side (level 4): mean estimate %.2f without the correction, %.2f "
              "with it\n", dark[0], dark[1]);
  EXPECT_GT(dark[0], 8.0);
  // The correction models the mean of clipped noise; the groups' estimate of
  // a clipped flat area is a little below that mean (patches matched on
  // clipped noise are alike where they share zeros), so the corrected level
  // ends a little low: 2.8 here, against 3.4 with the mixture's estimate alone.
  EXPECT_NEAR(dark[1], 4.0, 1.5);
  // The bright side, far from the clip level, is not touched.
  for (int r = 0; r < H; ++r)
    for (int c = edge + 8; c < W; ++c) ASSERT_EQ(out[0][r * W + c], out[1][r * W + c]);
}

TEST(Denoise, RefinerIsTheLastStepWithinItsSigmaRangeAndContrast) {
  // With the refiner the result is refine(picture, the result without it),
  // each pixel moved by at most 3 sigma; outside the trained sigma range,
  // or on a picture of far more contrast than 0..255, it is the result
  // without it. A level added to the picture does not keep it out.
  const patchclass::RefinerNet &net = patchclass::builtin_refiner();
  const int H = 48, W = 44;
  std::mt19937 rng(23);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> base(H * W), noise(H * W);
  for (int n = 0; n < H * W; ++n) {
    base[n] = 120.0 + 70.0 * std::sin(0.21 * (n / W)) * std::cos(0.17 * (n % W));
    noise[n] = normal(rng);
  }
  const struct Case {
    double sigma, gain, offset;
    bool refined;
  } cases[] = {{net.sigma_low * 0.99, 1.0, 0.0, false}, {net.sigma_low, 1.0, 0.0, true},
               {20.0, 1.0, 0.0, true},                  {20.0, 1.0, 1000.0, true},
               {net.sigma_high, 1.0, 0.0, true},        {net.sigma_high * 1.01, 1.0, 0.0, false},
               {12.0, 4.0, 0.0, false}};
  for (const Case &c : cases) {
    std::vector<double> img(H * W);
    for (int n = 0; n < H * W; ++n) img[n] = c.gain * base[n] + c.offset + c.sigma * noise[n];
    DenoiseSettings s;
    s.sigma = c.sigma;
    s.iterations = 2;
    s.refine = false;
    const std::vector<double> without = denoise_image(img.data(), H, W, s);
    s.refine = true;
    const std::vector<double> got = denoise_image(img.data(), H, W, s);
    std::vector<double> want = without;
    if (c.refined) {
      want = patchclass::refine(img.data(), without.data(), H, W, c.sigma, net, {});
      for (int n = 0; n < H * W; ++n)
        want[n] = std::clamp(want[n], without[n] - 3.0 * c.sigma, without[n] + 3.0 * c.sigma);
    }
    double moved = 0.0;
    for (int n = 0; n < H * W; ++n) moved = std::max(moved, std::fabs(got[n] - without[n]));
    std::printf("sigma %g, contrast x %g, level + %g: refiner moved pixels by up to %.3g\n",
                c.sigma, c.gain, c.offset, moved);
    EXPECT_EQ(got, want) << "sigma " << c.sigma << ", gain " << c.gain << ", offset " << c.offset;
    EXPECT_EQ(moved > 0.0, c.refined) << "sigma " << c.sigma;
  }
}

TEST(DenoiseApi, OneExtremePixelIsRefusedWhenItCoarsensTheAverage) {
  // A noisy step (60 | 180, sigma 10) with one extreme pixel at (5, 5): the
  // overlap sums' step grows with the largest value, so past about 2^30
  // times the picture's typical magnitude the picture is refused; below it
  // the far half of the picture is denoised as usual.
  const int H = 48, W = 48;
  std::mt19937 rng(17);
  std::normal_distribution<double> normal(0.0, 10.0);
  std::vector<double> clean(H * W), noisy(H * W);
  for (int n = 0; n < H * W; ++n) {
    clean[n] = n % W < W / 2 ? 60.0 : 180.0;
    noisy[n] = clean[n] + normal(rng);
  }
  patchclass_options o;
  patchclass_options_init(&o);
  o.sigma = 10.0;
  o.iterations = 2;
  const struct {
    double value;
    bool refused;
  } cases[] = {{1e4, false}, {1e9, false}, {1e16, true}, {-3.4028234663852886e38, true}};
  for (const auto &c : cases) {
    std::vector<double> img = noisy;
    img[5 * W + 5] = c.value;
    double *out = patchclass_denoise(img.data(), H, W, &o);
    const std::string msg = patchclass_last_error();
    if (c.refused) {
      EXPECT_EQ(out, nullptr) << c.value;
      EXPECT_NE(msg.find("too far above the picture's typical magnitude"), std::string::npos)
          << c.value << ": got \"" << msg << "\"";
    } else {
      ASSERT_NE(out, nullptr) << c.value << ": " << msg;
      double se = 0.0;
      for (int n = H * W / 2; n < H * W; ++n) se += (out[n] - clean[n]) * (out[n] - clean[n]);
      const double rms = std::sqrt(se / (H * W / 2));
      std::printf("extreme pixel %g: error of the far half %.3f (noise 10)\n", c.value, rms);
      EXPECT_LT(rms, 5.0) << c.value;
    }
    patchclass_image_free(out);
  }
}

TEST(DenoiseApi, PictureNoComponentExplainsIsRefused) {
  // A noisy step (60 | 180, sigma 20) and sigma scaled by the same factor:
  // at 1e150 or 1e-30 every patch falls back (no component explains it), and
  // the picture would come back not denoised: refused, saying what to give.
  const int H = 40, W = 40;
  std::mt19937 rng(23);
  std::normal_distribution<double> normal(0.0, 20.0);
  std::vector<double> step(H * W);
  for (int n = 0; n < H * W; ++n) step[n] = (n % W < W / 2 ? 60.0 : 180.0) + normal(rng);
  patchclass_options o;
  patchclass_options_init(&o);
  o.iterations = 2;
  // On the 0..255 scale, sigma 0.001 (far below the picture's noise) makes
  // nearly every patch fall back too; that picture is not refused.
  const struct {
    double scale, sigma;
    bool refused;
  } cases[] = {{1e150, 20.0, true}, {1e-30, 20.0, true}, {1.0, 20.0, false}, {1.0, 0.001, false}};
  for (const auto &c : cases) {
    const double scale = c.scale;
    std::vector<double> img = step;
    for (double &v : img) v *= scale;
    o.sigma = c.sigma * scale;
    double *out = patchclass_denoise(img.data(), H, W, &o);
    const std::string msg = patchclass_last_error();
    if (!c.refused) {
      EXPECT_NE(out, nullptr) << msg;
    } else {
      EXPECT_EQ(out, nullptr) << scale;
      EXPECT_NE(msg.find("no mixture component explains 1156 of the 1156 patches"),
                std::string::npos)
          << scale << ": got \"" << msg << "\"";
    }
    patchclass_image_free(out);
  }
}

TEST(Denoise, PatchesNoComponentExplainsKeepTheirValues) {
  // At sigma 0.02 many patches of a textured scene are explained by no
  // component (their densities all underflow); the flat component's
  // posterior mean would blur them. Kept as they are, the result is no
  // worse than the noisy picture.
  const int H = 64, W = 80;
  const double sigma = 0.02;
  const std::vector<double> clean = testsupport::natural_scene(H, W, 0.0);
  std::mt19937 rng(29);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<double> noisy(clean);
  for (double &v : noisy) v += normal(rng);
  patchclass_options o;
  patchclass_options_init(&o);
  o.sigma = sigma;
  o.iterations = 2;
  patchclass_result *fit = patchclass_fit(noisy.data(), H, W, &o);
  ASSERT_NE(fit, nullptr) << patchclass_last_error();
  const long long fallback = fit->fallback_count;
  patchclass_result_free(fit);
  DenoiseSettings s;
  s.sigma = sigma;
  s.iterations = 2;
  s.scales = 1;  // the fit above is the one of this scale
  const std::vector<double> out = denoise_image(noisy.data(), H, W, s);
  double e_noisy = 0.0, e_out = 0.0;
  for (int n = 0; n < H * W; ++n) {
    e_noisy += (noisy[n] - clean[n]) * (noisy[n] - clean[n]);
    e_out += (out[n] - clean[n]) * (out[n] - clean[n]);
  }
  std::printf("sigma %g: %lld of %d patches fell back; rms error %.4f, noisy %.4f\n", sigma,
              fallback, (H - 6) * (W - 6), std::sqrt(e_out / (H * W)),
              std::sqrt(e_noisy / (H * W)));
  EXPECT_GT(fallback, (H - 6) * (W - 6) / 10);  // the case is really exercised
  EXPECT_LE(e_out, 1.05 * e_noisy);
}

TEST(DenoiseApi, RefusesBadInputWithAMessage) {
  std::vector<double> img(20 * 20, 50.0);
  std::vector<double> nan_img = img;
  nan_img[3 * 20 + 4] = std::numeric_limits<double>::quiet_NaN();
  // finite, but squares and differences of such values overflow
  std::vector<double> huge(80 * 72);
  for (int n = 0; n < 80 * 72; ++n) huge[n] = ((n / 72) / 5 + (n % 72) / 7) % 2 ? 1e308 : -1e308;
  patchclass_options o;
  patchclass_options_init(&o);
  o.sigma = 10.0;
  struct Case {
    const char *what;
    const double *image;
    int h, w, iterations;
    double sigma;
    const char *expect;  // part of the message
  } cases[] = {
      {"null image", nullptr, 20, 20, 5, 10.0, "NULL"},
      {"too small", img.data(), 6, 20, 5, 10.0, "at least 7 x 7"},
      {"not finite", nan_img.data(), 20, 20, 5, 10.0, "pixel (3, 4)"},
      {"negative sigma", img.data(), 20, 20, 5, -2.0, "sigma"},
      {"no iterations", img.data(), 20, 20, 0, 10.0, "iterations"},
      // 3 x (iterations + 1) + 3 passes would overflow the progress report's int
      {"too many iterations", img.data(), 20, 20, std::numeric_limits<int>::max(), 10.0,
       "iterations must be at most 715827880"},
      {"overflowing values", huge.data(), 80, 72, 3, 10.0, "overflowed for pixel values up to 1e+308"},
  };
  for (const Case &c : cases) {
    o.iterations = c.iterations;
    o.sigma = c.sigma;
    double *out = patchclass_denoise(c.image, c.h, c.w, &o);
    EXPECT_EQ(out, nullptr) << c.what;
    patchclass_image_free(out);
    const std::string msg = patchclass_last_error();
    EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": got \"" << msg << "\"";
  }
  // A good call clears the message and returns the picture.
  o.iterations = 2;
  o.sigma = 10.0;
  double *out = patchclass_denoise(img.data(), 20, 20, &o);
  ASSERT_NE(out, nullptr) << patchclass_last_error();
  EXPECT_STREQ(patchclass_last_error(), "");
  EXPECT_NEAR(out[0], 50.0, 0.5);
  patchclass_image_free(out);
  // Large values whose differences do not overflow are denoised: a flat
  // picture and the blocks of +-1e200 (whose squared coefficients overflow
  // in the Wiener gains, and which once came back as +1e200 everywhere)
  // stay what they are.
  std::vector<double> blocks_large = huge;
  for (double &v : blocks_large) v *= 1e-108;
  const std::vector<double> flat_huge(80 * 72, 1e200);
  const std::vector<double> *larges[] = {&flat_huge, &blocks_large};
  for (const std::vector<double> *img : larges) {
    out = patchclass_denoise(img->data(), 80, 72, &o);
    ASSERT_NE(out, nullptr) << patchclass_last_error();
    double worst = 0.0;
    for (int n = 0; n < 80 * 72; ++n) worst = std::max(worst, std::fabs(out[n] / (*img)[n] - 1.0));
    std::printf("values of 1e200: largest relative change %.2g\n", worst);
    EXPECT_LT(worst, 1e-12);
    patchclass_image_free(out);
  }
}

}  // namespace
