// denoise.cpp: the steps of denoise_image (see denoise.h): EM through the
// engine, posterior means in the engine's final-pass visitor, the Wiener
// pass, the overlap averaging shared by both estimates, and the driver that
// runs them at every scale, fuses the scales, averages in the groups'
// estimate and hands the result to the learned refiner.
#include "pipeline/denoise.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/gemm.h"
#include "core/model.h"
#include "core/parallel_errors.h"
#include "core/team.h"
#include "mixture/builtin.h"
#include "mixture/em_pass.h"
#include "mixture/posterior.h"
#include "pipeline/clipping.h"
#include "pipeline/em_engine.h"
#include "pipeline/pyramid.h"
#include "pipeline/refiner.h"

namespace patchclass {

using Eigen::MatrixXd;

namespace {

constexpr int P = model::kPatchSide;
constexpr int D = model::kD;
constexpr int kChunk = 128;  // patches per chunk of the Wiener pass
// Wiener gain p^2 / (p^2 + kWienerNoise sigma^2) of the second pass.
constexpr double kWienerNoise = 1.0;
// Energy cap of the fusion of a coarser scale, in units of that finer
// scale's noise standard deviation (see pyramid.h).
constexpr double kFuseTau = 0.1;
// The refiner is used on estimates whose values span at most 255 and this
// many sigma on either side, and moves a pixel by at most kRefinerMostChange
// sigma.
constexpr double kRefinerContrastMargin = 2.0;
constexpr double kRefinerMostChange = 3.0;

// Sum over all patches of their estimates, pixel by pixel, as 64-bit
// fixed-point integers: integer addition is exact, so the total does not
// depend on the order in which patch rows arrive. A patch row's
// contributions are first summed in doubles (in column order, one thread)
// into a P x W strip, then added to the shared sum with atomic adds.
class OverlapSum {
 public:
  // The step of the fixed-point sums for a given bound.
  static double step(double bound) { return bound * (2.0 * D * std::ldexp(1.0, -62)); }

  // bound: the largest |value| a contribution is expected to have; larger
  // ones are clamped (they cannot come from a stable estimate). A pixel that
  // receives a non-finite contribution (an estimate that overflowed) is NaN
  // in the average, so that the overflow is seen rather than clamped away.
  OverlapSum(int height, int width, double bound)
      : H_(height), W_(width), R_(height - P + 1), C_(width - P + 1),
        sum_(static_cast<size_t>(height) * width, 0),
        overflowed_(static_cast<size_t>(height) * width, 0) {
    // P^2 contributions of at most 2 bound each per pixel must stay below 2^62
    scale_ = 1.0 / step(bound);
    limit_ = 2.0 * bound;
  }

  // A strip of P rows x W doubles of patch row i, added to the sum.
  void add_strip(int i, const std::vector<double> &strip) {
    for (int a = 0; a < P; ++a) {
      int64_t *dst = sum_.data() + static_cast<size_t>(i + a) * W_;
      const double *src = strip.data() + static_cast<size_t>(a) * W_;
      for (int c = 0; c < W_; ++c) {
        if (src[c] == 0.0) continue;
        if (!std::isfinite(src[c])) {
          __atomic_store_n(&overflowed_[static_cast<size_t>(i + a) * W_ + c], 1, __ATOMIC_RELAXED);
          continue;
        }
        const double v = std::max(-limit_ * P, std::min(limit_ * P, src[c]));
        __atomic_fetch_add(dst + c, static_cast<int64_t>(std::llround(v * scale_)),
                           __ATOMIC_RELAXED);
      }
    }
  }

  // The average over the covering patches (every patch has weight 1: pixel
  // (r, c) is covered by (patch rows over r) x (patch columns over c)).
  std::vector<double> average() const {
    std::vector<double> out(sum_.size());
    auto cover = [](int x, int n) { return std::min(x, n - 1) - std::max(0, x - P + 1) + 1; };
    for (int r = 0; r < H_; ++r) {
      const double cr = cover(r, R_);
      for (int c = 0; c < W_; ++c) {
        const size_t n = static_cast<size_t>(r) * W_ + c;
        out[n] = overflowed_[n] ? std::numeric_limits<double>::quiet_NaN()
                                : static_cast<double>(sum_[n]) / scale_ / (cr * cover(c, C_));
      }
    }
    return out;
  }

 private:
  int H_, W_, R_, C_;
  double scale_ = 1.0, limit_ = 0.0;
  std::vector<int64_t> sum_;
  std::vector<unsigned char> overflowed_;
};

// Adds the estimates Xhat (D x L) of patches (i, c0 .. c0 + L - 1) to a
// strip of patch row i (P x W, row-major).
void add_to_strip(const MatrixXd &Xhat, int c0, int L, int W, std::vector<double> &strip) {
  for (int m = 0; m < L; ++m)
    for (int a = 0; a < P; ++a) {
      double *row = strip.data() + static_cast<size_t>(a) * W + c0 + m;
      for (int b = 0; b < P; ++b) row[b] += Xhat(a * P + b, m);
    }
}

// The same for patches whose every pixel has the value w[m] (the weights).
void add_constant_to_strip(const Eigen::RowVectorXd &w, int c0, int L, int W,
                           std::vector<double> &strip) {
  for (int m = 0; m < L; ++m)
    for (int a = 0; a < P; ++a) {
      double *row = strip.data() + static_cast<size_t>(a) * W + c0 + m;
      for (int b = 0; b < P; ++b) row[b] += w[m];
    }
}

double largest_abs(const double *image, size_t n) {
  double m = 0.0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(image[i]));
  return m;
}

// The median |value| of up to 65536 pixels taken at even steps.
double typical_magnitude(const double *image, size_t n) {
  const size_t samples = std::min<size_t>(n, 65536);
  std::vector<double> v(samples);
  for (size_t k = 0; k < samples; ++k) v[k] = std::fabs(image[k * n / samples]);
  std::nth_element(v.begin(), v.begin() + samples / 2, v.end());
  return v[samples / 2];
}

// The orthonormal 2-D DCT-II basis of P x P patches: column u P + v is the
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

// X (D x L): patches (i, c0 .. c0 + L - 1) of img (row-major, width W).
void gather(const double *img, int W, int i, int c0, int L, MatrixXd &X) {
  if (X.rows() != D || X.cols() < L) X.resize(D, kChunk);
  for (int m = 0; m < L; ++m)
    for (int a = 0; a < P; ++a)
      for (int b = 0; b < P; ++b) X(a * P + b, m) = img[static_cast<size_t>(i + a) * W + c0 + m + b];
}

// Step 3: c = B^T x, p = B^T x_pilot, xhat = B (c p^2 / (p^2 + a sigma^2)).
std::vector<double> wiener_pass(const double *image, const std::vector<double> &pilot, int H,
                                int W, double sigma2, double bound,
                                const std::function<void(int, int)> &rows_done) {
  const int R = H - P + 1, C = W - P + 1;
  const MatrixXd B = dct_basis();
  const double noise = kWienerNoise * sigma2;
  OverlapSum sum(H, W, bound), weights(H, W, 1.0);
  FirstError errors;
  std::atomic<int> rows_finished{0};  // progress is reported by the calling thread (thread 0)
  const BlasOneThread blas_one_thread;  // the products run inside the team's threads
#pragma omp parallel num_threads(default_team())
  {
    MatrixXd X, Xp, Cn, Cp, Gain, Xhat;
    Eigen::RowVectorXd wt;
    std::vector<double> strip, wstrip;
#pragma omp for schedule(dynamic, 1)
    for (int i = 0; i < R; ++i) {
      guarded(errors, [&] {
        strip.assign(static_cast<size_t>(P) * W, 0.0);
        wstrip.assign(static_cast<size_t>(P) * W, 0.0);
        for (int c0 = 0; c0 < C; c0 += kChunk) {
          const int L = std::min(kChunk, C - c0);
          gather(image, W, i, c0, L, X);
          gather(pilot.data(), W, i, c0, L, Xp);
          Cn.resize(D, L);
          Cp.resize(D, L);
          gemm(true, B, false, X.leftCols(L), 0.0, Cn);
          gemm(true, B, false, Xp.leftCols(L), 0.0, Cp);
          // w = p^2 / (p^2 + a sigma^2) written as 1 / (1 + a sigma^2 / p^2), so that
          // coefficients whose square overflows get w = 1 instead of inf / inf
          Gain = (1.0 + noise / Cp.array().square()).inverse();
          // The DC coefficient (7 x the patch's mean) keeps gain 1: the gain's
          // zero-mean prior would pull every patch's mean toward 0, a flat
          // picture at level v to v / (1 + sigma^2 / (49 v^2)) (dark pictures
          // darker, anything black at a far too large sigma). The means' noise
          // is left to the overlap averaging and the coarser scales.
          Gain.row(0).setOnes();
          Cn.array() *= Gain.array();
          // patch weight 1 / max(sum of squared gains, 1): the inverse of the
          // estimate's noise variance in units of sigma^2
          wt = Gain.array().square().colwise().sum().max(1.0).inverse().matrix();
          Xhat.resize(D, L);
          gemm(false, B, false, Cn, 0.0, Xhat);
          Xhat.array().rowwise() *= wt.array();
          add_to_strip(Xhat, c0, L, W, strip);
          add_constant_to_strip(wt, c0, L, W, wstrip);
        }
        sum.add_strip(i, strip);
        weights.add_strip(i, wstrip);
        const int finished = rows_finished.fetch_add(1, std::memory_order_relaxed) + 1;
        if (rows_done && omp_get_thread_num() == 0 && finished < R) rows_done(finished, R);
      });
    }
  }
  errors.rethrow_if_any();
  if (rows_done) rows_done(R, R);
  // the ratio of the averages is the ratio of the weighted sums
  std::vector<double> out = sum.average();
  const std::vector<double> w = weights.average();
  for (size_t n = 0; n < out.size(); ++n) out[n] /= w[n];
  return out;
}

// Steps 1-2 at one scale: EM, then the posterior means of every patch from
// the final pass's visitor, summed one strip per patch row (each row is
// visited by one thread, its chunks in column order) and averaged.
// bound: the picture's largest |value|; first_pass: the index of this
// scale's first pass in the progress report.
std::vector<double> pilot_estimate(const double *image, int height, int width, double sigma,
                                   double bound, const DenoiseSettings &settings, int first_pass,
                                   int passes, long long *fallback_count) {
  const ImageView view = ImageView::row_major(image, height, width);
  OverlapSum pilot_sum(height, width, bound);
  std::once_flag terms_once;
  PosteriorTerms terms;
  EngineOptions eo;
  eo.iterations = settings.iterations;
  eo.sigma = sigma;
  eo.print_info = settings.print_info;
  if (settings.progress)
    eo.progress = [&](int it, int done, int total) {
      settings.progress(first_pass + it, passes, done, total);
    };
  if (settings.message) {
    eo.diagnostics.to = DiagnosticsSink::To::callback;
    eo.diagnostics.write = settings.message;
  }
  eo.final_visitor = [&](const ChunkView &chunk) {
    std::call_once(terms_once, [&] {
      terms = posterior_terms(chunk.basis->density, chunk.basis->sv_all, chunk.mixture->means(),
                              chunk.mixture->K());
    });
    thread_local PosteriorScratch scratch;
    thread_local MatrixXd Xhat;
    thread_local std::vector<double> strip;
    if (chunk.col0 == 0) strip.assign(static_cast<size_t>(P) * width, 0.0);
    posterior_means(terms, chunk.projections, chunk.projection_stride, chunk.responsibilities,
                    chunk.L, scratch, Xhat);
    // A patch no component explains keeps its own values: the fallback
    // component's posterior mean would be a blur of it.
    for (int m = 0; m < chunk.L; ++m)
      if (chunk.fell_back[m])
        Xhat.col(m) =
            Eigen::Map<const Eigen::VectorXd>(chunk.patches + static_cast<size_t>(m) * D, D);
    add_to_strip(Xhat, chunk.col0, chunk.L, width, strip);
    if (chunk.col0 + chunk.L == view.cols()) pilot_sum.add_strip(chunk.row, strip);
  };
  // 1. the iterations before the last on bands i0 .. i0 + kFitBandRows - 1
  // of patch rows, i0 = 0, s B, 2 s B, ... (s = fit_stride, B = kFitBandRows),
  // each in one pass whose statistics are added in row order; 2. the last
  // pass over every patch position
  std::vector<int> fit_rows;
  if (settings.fit_stride > 1 && view.rows() > kFitBandRows) {
    for (int i0 = 0; i0 < view.rows(); i0 += settings.fit_stride * kFitBandRows)
      for (int i = i0; i < std::min(i0 + kFitBandRows, view.rows()); ++i) fit_rows.push_back(i);
    eo.fit_rows = &fit_rows;
  }
  Mixture mixture = builtin_mixture();
  *fallback_count = run_em(view, mixture, eo, nullptr).fallback_count;
  return pilot_sum.average();
}

// Half the resolution as long as both sides stay at least kMinScaleSide.
int scales_for(int height, int width, const DenoiseSettings &settings) {
  int scales = 1;
  while (scales < settings.scales) {
    height = (height + 1) / 2;
    width = (width + 1) / 2;
    if (std::min(height, width) < kMinScaleSide) break;
    ++scales;
  }
  return scales;
}

// Fuses every coarser estimate into the next finer one, coarsest first, so
// estimates[0] ends with all of them; the noise standard deviation at scale
// l is sigma / 2^l.
void fuse_scales(std::vector<Plane> &estimates, double sigma) {
  for (size_t l = estimates.size() - 1; l-- > 0;)
    fuse_coarse(estimates[l], estimates[l + 1], kFuseTau * std::ldexp(sigma, -static_cast<int>(l)));
}

// The noisy picture at one scale: scale 0 is the caller's picture (not
// copied), scale l + 1 the 2 x 2 means of scale l, with noise sigma / 2^l.
struct Scale {
  const double *pixels = nullptr;
  int height = 0, width = 0;
  double sigma = 0.0;
  double largest = 0.0;  // largest |pixel|
  double bound = 0.0;    // the overlap sums' bound: largest, at least 255
  Plane reduced;         // owns the pixels of a coarser scale
};

std::vector<Scale> noisy_scales(const double *image, int height, int width, double sigma,
                                int scales) {
  std::vector<Scale> out(scales);
  for (int l = 0; l < scales; ++l) {
    Scale &s = out[l];
    if (l == 0) {
      s.pixels = image;
      s.height = height;
      s.width = width;
    } else {
      const Scale &finer = out[l - 1];
      s.reduced = reduce_by_two(finer.pixels, finer.height, finer.width);
      s.pixels = s.reduced.pixels.data();
      s.height = s.reduced.height;
      s.width = s.reduced.width;
    }
    s.sigma = std::ldexp(sigma, -l);
    s.largest = largest_abs(s.pixels, static_cast<size_t>(s.height) * s.width);
    s.bound = std::max(255.0, s.largest);
  }
  return out;
}

// The overlap sums are fixed-point numbers whose step, the same for every
// pixel, is OverlapSum::step(bound). Where it exceeds kSumPrecision times the
// picture's typical magnitude max(1, sigma, median |value|) (one extreme
// value, a no-data marker say, among ordinary gray levels), the average would
// be coarser than the picture itself: refused.
constexpr double kSumPrecision = 0x1p-30;

void refuse_imprecise(const Scale &y, double sigma, double median) {
  const double typical = std::max({1.0, sigma, median});
  if (OverlapSum::step(y.bound) <= kSumPrecision * typical) return;
  char text[300];
  std::snprintf(text, sizeof text,
                "patchclass_denoise: pixel values up to %g are too far above the picture's "
                "typical magnitude %g for the precision of the estimate; replace extreme values "
                "(no-data markers, say) or scale the picture to 0..255 first",
                y.bound, typical);
  throw std::invalid_argument(text);
}

// A patch that no component explains (its weighted densities sum to zero or
// overflow) keeps its own values in the estimate. When that is most of the
// picture's patches, the picture is off the 0..255 scale (every |value|
// below 1 or some above kOffScale) and its noise is not negligible next to
// its values (a flat picture of 1e200 with sigma 10 comes back as it was),
// it would come back not denoised: refused. A picture on the scale with a
// sigma far below its noise (or a 0/255 checkerboard at sigma 1, whose
// patches half fall back) is denoised where the mixture explains it. A
// constant picture is not refused: its patches' own values are its estimate
// on any scale (a black picture at sigma 0.01 falls back whole).
constexpr double kOffScale = 1e5;

bool is_constant(const Scale &y) {
  const size_t n = static_cast<size_t>(y.height) * y.width;
  return std::all_of(y.pixels, y.pixels + n, [&](double v) { return v == y.pixels[0]; });
}

void refuse_unexplained(long long fallback, const Scale &y, double sigma, double median,
                        bool constant) {
  const long long patches =
      static_cast<long long>(y.height - P + 1) * static_cast<long long>(y.width - P + 1);
  if (constant || 2 * fallback <= patches) return;
  if (y.largest >= 1.0 && y.largest <= kOffScale) return;
  if (sigma <= kSumPrecision * median) return;
  char text[400];
  std::snprintf(text, sizeof text,
                "patchclass_denoise: no mixture component explains %lld of the %lld patches "
                "(pixel values up to %g, sigma %g); give the picture on the 0..255 scale and "
                "sigma as its noise standard deviation on that scale",
                fallback, patches, y.largest, sigma);
  throw std::invalid_argument(text);
}

// The learned refiner was trained on 8-bit pictures: their estimates span at
// most 0..255 and a few sigma. Its correction depends on differences of
// values only, so the picture's level does not matter, but its contrast
// does: a picture spanning far more (0..65535 given as it is, say) is left
// as it is rather than handed to a network that never saw such steps.
bool within_trained_contrast(const std::vector<double> &estimate, double sigma) {
  const auto [lo, hi] = std::minmax_element(estimate.begin(), estimate.end());
  return *hi - *lo <= 255.0 + 2.0 * kRefinerContrastMargin * sigma;
}

// The refined result, each pixel's correction bounded by kRefinerMostChange
// sigma: the network's corrections are a fraction of sigma where it was
// trained, and the bound keeps an input unlike its training from moving a
// pixel further than the noise itself would.
std::vector<double> refine_bounded(const double *image, const std::vector<double> &estimate,
                                   int height, int width, double sigma, const RefinerNet &net,
                                   const std::function<void(int, int)> &rows_done) {
  std::vector<double> out = refine(image, estimate.data(), height, width, sigma, net, rows_done);
  const double most = kRefinerMostChange * sigma;
  for (size_t n = 0; n < out.size(); ++n)
    out[n] = std::clamp(out[n], estimate[n] - most, estimate[n] + most);
  return out;
}

// Pixel values near the limits of double precision overflow the squared
// coefficients of the estimates: refused rather than returned as garbage.
std::vector<double> refuse_overflowed(std::vector<double> out, const Scale &y) {
  refuse_overflow(out, y.largest, "patchclass_denoise");
  return out;
}

}  // namespace

void refuse_overflow(const std::vector<double> &estimate, double largest, const char *who) {
  for (double v : estimate)
    if (!std::isfinite(v)) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "%s: the estimate overflowed for pixel values up to %g; "
                    "scale the picture to 0..255 first",
                    who, largest);
      throw std::invalid_argument(text);
    }
}

std::vector<double> denoise_image(const double *image, int height, int width,
                                  const DenoiseSettings &settings) {
  const int scales = scales_for(height, width, settings);
  const std::vector<Scale> noisy = noisy_scales(image, height, width, settings.sigma, scales);
  const double median = typical_magnitude(image, static_cast<size_t>(height) * width);
  refuse_imprecise(noisy[0], settings.sigma, median);
  const bool groups = settings.group_weight > 0.0 && settings.wiener_pass;
  const RefinerNet &net = builtin_refiner();
  // The network was trained on the result of every step, for a range of sigma.
  const bool refining = settings.refine && groups && settings.sigma >= net.sigma_low &&
                        settings.sigma <= net.sigma_high;
  const int mixture_passes = scales * (settings.iterations + (settings.wiener_pass ? 1 : 0));
  const int group_passes = groups ? settings.groups.iterations : 0;
  const int passes = mixture_passes + group_passes + (refining ? 1 : 0);
  if (settings.print_info)
    std::cout << "INFO: denoising " << height << " x " << width << " with sigma "
              << settings.sigma << " (" << settings.iterations << " EM iterations"
              << (settings.wiener_pass ? ", then a Wiener pass" : "") << ", at " << scales
              << (scales == 1 ? " scale" : " scales") << ")" << std::endl;

  // 1-2. the pilot at every scale, then the coarser ones fused into the finer
  std::vector<Plane> pilots(scales);
  for (int l = 0; l < scales; ++l) {
    const Scale &y = noisy[l];
    if (settings.print_info && scales > 1)
      std::cout << "INFO: scale " << l + 1 << " of " << scales << ": " << y.height << " x "
                << y.width << ", sigma " << y.sigma << std::endl;
    long long fallback = 0;
    pilots[l] = {y.height, y.width,
                 pilot_estimate(y.pixels, y.height, y.width, y.sigma, y.bound, settings,
                                l * settings.iterations, passes, &fallback)};
    if (l == 0) refuse_unexplained(fallback, y, settings.sigma, median, is_constant(y));
  }
  fuse_scales(pilots, settings.sigma);
  const ClipLevels clip = settings.clip_correction
                              ? find_clip_levels(image, static_cast<size_t>(height) * width)
                              : ClipLevels{};
  if (settings.print_info && clip.any()) {
    std::cout << "INFO: clipped at";
    if (clip.has_low) std::cout << " " << clip.low;
    if (clip.has_low && clip.has_high) std::cout << " and";
    if (clip.has_high) std::cout << " " << clip.high;
    std::cout << ": the bias of the clipped noise is removed at the end" << std::endl;
  }
  if (!settings.wiener_pass) {
    correct_clipping(pilots[0], clip, settings.sigma);
    return refuse_overflowed(std::move(pilots[0].pixels), noisy[0]);
  }

  // 3. Wiener shrinkage at every scale with that scale's fused pilot, then
  // the coarser results fused into the finer
  if (settings.print_info)
    std::cout << "INFO: Wiener pass with the pilot estimate ..." << std::endl;
  std::vector<Plane> out(scales);
  for (int l = 0; l < scales; ++l) {
    const Scale &y = noisy[l];
    const int pass = scales * settings.iterations + l;
    std::function<void(int, int)> rows_done;
    if (settings.progress)
      rows_done = [&](int done, int total) { settings.progress(pass, passes, done, total); };
    out[l] = {y.height, y.width,
              wiener_pass(y.pixels, pilots[l].pixels, y.height, y.width, y.sigma * y.sigma,
                          y.bound, rows_done)};
  }
  fuse_scales(out, settings.sigma);
  // 4. the groups' estimate, averaged in
  if (groups) {
    if (settings.print_info)
      std::cout << "INFO: low-rank estimate of groups of similar patches ..." << std::endl;
    std::function<void(int, int, int)> rows_done;
    if (settings.progress)
      rows_done = [&](int it, int done, int total) {
        settings.progress(mixture_passes + it, passes, done, total);
      };
    const std::vector<double> g = group_lowrank(image, height, width, settings.sigma,
                                                noisy[0].bound, settings.groups, rows_done);
    const double w = settings.group_weight;
    for (size_t n = 0; n < g.size(); ++n) out[0].pixels[n] = (1.0 - w) * out[0].pixels[n] + w * g[n];
  }
  // 5. the bias of noise cut off at the picture's clip levels (both estimates have it)
  correct_clipping(out[0], clip, settings.sigma);
  refuse_overflow(out[0].pixels, noisy[0].largest, "patchclass_denoise");
  // 6. the learned refiner
  if (refining) {
    std::function<void(int, int)> rows_done;
    if (settings.progress)
      rows_done = [&](int done, int total) {
        settings.progress(mixture_passes + group_passes, passes, done, total);
      };
    if (within_trained_contrast(out[0].pixels, settings.sigma)) {
      if (settings.print_info)
        std::cout << "INFO: refining the result with the learned network ..." << std::endl;
      out[0].pixels = refine_bounded(image, out[0].pixels, height, width, settings.sigma, net,
                                     rows_done);
    } else {
      if (settings.print_info)
        std::cout << "INFO: the result spans more than the 0..255 the learned network was "
                     "trained for; it is not refined"
                  << std::endl;
      if (rows_done) rows_done(height, height);
    }
  }
  return std::move(out[0].pixels);
}

}  // namespace patchclass
