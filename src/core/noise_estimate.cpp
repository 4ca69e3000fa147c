// noise_estimate.cpp: noise level from weakly textured 7 x 7 patches (see
// noise_estimate.h for the method). Shapes: D = 49 values per patch, the
// mean-removed patches span D - 1 = 48 dimensions; n candidates.
#include "core/noise_estimate.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "core/gemm.h"
#include "core/model.h"
#include "core/team.h"

namespace patchclass {
namespace {

constexpr int kSide = model::kPatchSide;
constexpr int kDim = model::kD;       // D
constexpr int kFree = kDim - 1;       // dimensions left after removing the patch mean

// Candidate patches are taken every kMinStep positions in both directions
// (overlapping patches repeat each other's noise, so the denser grid adds
// little), and more sparsely when that would give more than
// kTargetCandidates, so the cost per picture stays bounded.
constexpr int kMinStep = 4;
constexpr double kTargetCandidates = 40000;
constexpr long long kMinCandidates = 6000;
// Fewer patches than this cannot give a usable D x D covariance.
constexpr long long kMinCovariancePatches = 2 * kDim;
// Pictures with fewer patch positions than this are refused: below it the
// estimate is biased low by more than about 3 % (the eigenvalues of a
// covariance of few patches spread out and the rule below then drops noise
// eigenvalues too; on pure noise 16 x 16 pictures give about 28 % too
// little, 32 x 32 5 %, 42 x 42 3 %; the measurement is in docs/noise.md).
constexpr int kMinSide = 42;
constexpr long long kMinPositions =
    static_cast<long long>(kMinSide - kSide + 1) * (kMinSide - kSide + 1);
// A flat noisy patch is kept when its texture strength is below this
// quantile of its law (1 % of flat patches are lost).
constexpr double kTextureQuantileZ = 2.3263478740408408;  // standard normal 99 % point
// The weakly textured set never has fewer patches than this (or than the
// fraction below of the candidates), so a picture with texture everywhere
// still gives a covariance of the least textured part.
constexpr long long kMinSelected = 40 * kDim;
constexpr double kMinSelectedFraction = 0.05;
// Patches are summed in blocks of this many (sorted by texture), so that the
// covariance of any prefix is a sum of whole blocks plus one partial block.
constexpr int kBlock = 256;
constexpr int kMaxRounds = 20;
// Variance of the rounding to whole gray levels (uniform on [-1/2, 1/2]).
constexpr double kRoundingVariance = 1.0 / 12.0;
// A pixel this close to a whole number counts as a whole gray level: an
// 8-bit value k stored as k / 255 in float32 and scaled back by 255 is off by
// up to about 6.5e-6 (doubles: about 1e-13).
constexpr double kWholeLevelTolerance = 1e-4;
// Pictures whose largest |value| lies outside [2^-kSafeExponent,
// 2^kSafeExponent] are measured scaled by a power of two that brings it into
// [1, 2): the sums of squares neither overflow nor underflow, and the
// scaling is exact. Pictures inside are measured as they are. The largest
// |value| is that of the patches measured: those that touch neither the
// picture's minimum nor its maximum, unless too few do.
constexpr int kSafeExponent = 300;

// The texture strength xi = x^T M x of a patch x (M = Dh^T Dh + Dv^T Dv,
// neighbour differences inside the patch). For white noise x ~ N(0, s^2 I):
// mean s^2 tr(M), variance 2 s^4 tr(M^2). Returns the 99 % point of the Gamma
// law with those moments for s = 1 (Wilson-Hilferty approximation).
double texture_threshold_unit() {
  // M on the 7 x 7 grid: diagonal = number of neighbours, -1 per neighbour pair.
  double tr = 0.0, tr2 = 0.0;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const int deg = (r > 0) + (r + 1 < kSide) + (c > 0) + (c + 1 < kSide);
      tr += deg;
      tr2 += static_cast<double>(deg) * deg + deg;  // diagonal^2 + one 1 per neighbour
    }
  }
  const double shape = tr * tr / (2.0 * tr2);  // k
  const double scale = 2.0 * tr2 / tr;         // theta
  const double a = 1.0 / (9.0 * shape);
  const double cube = 1.0 - a + kTextureQuantileZ * std::sqrt(a);
  return shape * scale * cube * cube * cube;
}

// Orthonormal basis of the patch vectors with zero mean: columns 2 .. D of the
// Householder reflection that maps the unit constant vector to e_1. D x (D-1).
Eigen::MatrixXd zero_mean_basis() {
  Eigen::VectorXd v = Eigen::VectorXd::Constant(kDim, 1.0 / std::sqrt(double(kDim)));
  v(0) -= 1.0;
  Eigen::MatrixXd H = Eigen::MatrixXd::Identity(kDim, kDim) - 2.0 * v * v.transpose() / v.squaredNorm();
  return H.rightCols(kFree);
}

// sigma^2 from the eigenvalues of a noise-plus-signal covariance: a few large
// signal eigenvalues pull the mean above the median (fewer values above the
// mean than below). Drop the largest until the rest has at least as many
// values above its mean as below, and return that mean.
double noise_variance_from_eigenvalues(Eigen::VectorXd lambda) {
  std::vector<double> l(lambda.data(), lambda.data() + lambda.size());
  for (double &x : l) x = std::max(x, 0.0);
  std::sort(l.begin(), l.end(), std::greater<double>());
  const int n = static_cast<int>(l.size());
  double tail = 0.0;
  for (double x : l) tail += x;
  for (int i = 0; i < n; ++i) {
    const double mean = tail / (n - i);
    int above = 0, below = 0;
    for (int j = i; j < n; ++j) {
      above += l[j] > mean;
      below += l[j] < mean;
    }
    if (above >= below) return mean;
    tail -= l[i];
  }
  return l.back();
}

// Sampled patches: mean-removed values (D doubles each, patch t at
// values[t * D], written in position order by the sampling pass) and texture
// strengths.
struct Candidates {
  std::vector<double> values;  // sampled x D
  std::vector<double> xi;      // sampled
};

// Prefix covariances of candidates taken in a fixed order (`order`): block b
// holds the values and sums of patches order[b*kBlock .. (b+1)*kBlock - 1];
// blocks are computed on demand, in parallel, each from its own patches
// only, so the sums do not depend on the number of threads. A block's values
// are gathered when it is first needed and kept while it is the partial
// block of the prefixes asked for (the selection rounds ask for prefixes
// that end in the same block more than once), freed once it is summed whole.
class PrefixCovariance {
 public:
  PrefixCovariance(const Candidates &cand, const std::vector<int> &order)
      : cand_(cand), order_(order), blocks_((order.size() + kBlock - 1) / kBlock) {}

  // Covariance (D x D) of the first n patches of the order (0 < n <= size).
  Eigen::MatrixXd covariance(long long n) {
    const BlasOneThread one_thread;
    const long long full = n / kBlock;
    ensure_sums(full);
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(kDim, kDim);
    Eigen::VectorXd m = Eigen::VectorXd::Zero(kDim);
    for (long long b = 0; b < full; ++b) {  // fixed order of addition
      S += blocks_[b].S;
      m += blocks_[b].m;
    }
    if (n > full * kBlock) {
      Eigen::MatrixXd Sp;
      Eigen::VectorXd mp;
      sums(full, n - full * kBlock, Sp, mp);
      S += Sp;
      m += mp;
    }
    // C = S / n - mean mean^T.
    const double inv = 1.0 / static_cast<double>(n);
    m *= inv;
    return S * inv - m * m.transpose();
  }

 private:
  struct Block {
    Eigen::MatrixXd X;  // D x (patches in the block), empty when not gathered
    Eigen::MatrixXd S;  // D x D, sum of y y^T over the whole block (blocks < summed_)
    Eigen::VectorXd m;  // D, sum of y
  };

  // Sums of the blocks before `count`; those before summed_ already have them.
  void ensure_sums(long long count) {
    if (count <= summed_) return;
#pragma omp parallel for schedule(static) num_threads(team_for(count - summed_, 8))
    for (long long b = summed_; b < count; ++b) {
      sums(b, kBlock, blocks_[b].S, blocks_[b].m);
      blocks_[b].X = Eigen::MatrixXd();  // a later partial use gathers it again
    }
    summed_ = count;
  }

  // Block b's values y (mean-removed patches), in the order's sequence.
  const Eigen::MatrixXd &values(long long b) {
    Block &block = blocks_[b];
    if (block.X.size() == 0) {
      const long long begin = b * kBlock;
      const long long end = std::min<long long>(begin + kBlock, static_cast<long long>(order_.size()));
      block.X.resize(kDim, end - begin);
      for (long long t = begin; t < end; ++t)
        std::copy_n(cand_.values.data() + static_cast<size_t>(order_[t]) * kDim, kDim,
                    block.X.col(t - begin).data());
    }
    return block.X;
  }

  // S = sum y y^T, m = sum y over the first `count` patches of block b; the
  // product runs on the BLAS (one thread per call, see gemm.h), as a
  // symmetric rank-k update.
  void sums(long long b, long long count, Eigen::MatrixXd &S, Eigen::VectorXd &m) {
    const auto X = values(b).leftCols(count);  // D x count
    S.resize(kDim, kDim);
    syrk(X, S);
    m = X.rowwise().sum();
  }

  const Candidates &cand_;
  const std::vector<int> &order_;
  std::vector<Block> blocks_;
  long long summed_ = 0;  // blocks 0 .. summed_ - 1 have their whole sums
};

// The exact power of two the picture's values are multiplied by before
// measuring, for a largest |value| `largest` (finite, > 0). For subnormal
// values, 2^1023 (the largest power of two) brings them to at least 2^-51.
double measuring_scale(double largest) {
  const int e = std::ilogb(largest);
  return std::abs(e) > kSafeExponent ? std::ldexp(1.0, std::min(-e, 1023)) : 1.0;
}

// One sampled patch (top-left pixel at `top`, rows `width` apart): its
// values times `scale` less their mean into y (D), whether it touches the
// extremes lo / hi, its largest |value| (unscaled), and its texture strength
// (returned): the neighbour differences of the scaled values, each
// position's right then lower difference in row order. Unscaled pictures
// (the usual case) take the differences straight from the picture in the
// same loop.
template <bool Scaled>
double measure_patch(const double *top, int width, double scale, double lo, double hi, double *y,
                     bool &touches, double &largest) {
  double x[kDim];
  double s = 0.0, sum = 0.0;
  touches = false;
  largest = 0.0;
  for (int r = 0; r < kSide; ++r) {
    const double *p = top + static_cast<size_t>(r) * width;
    for (int c = 0; c < kSide; ++c) {
      sum += x[r * kSide + c] = Scaled ? p[c] * scale : p[c];
      touches |= (p[c] == lo) | (p[c] == hi);
      largest = std::max(largest, std::fabs(p[c]));
      if (!Scaled) {
        if (c + 1 < kSide) s += (p[c + 1] - p[c]) * (p[c + 1] - p[c]);
        if (r + 1 < kSide) s += (p[c + width] - p[c]) * (p[c + width] - p[c]);
      }
    }
  }
  if (Scaled)  // the scaled values' squares stay finite
    for (int r = 0; r < kSide; ++r)
      for (int c = 0; c < kSide; ++c) {
        const double *q = x + r * kSide + c;
        if (c + 1 < kSide) s += (q[1] - q[0]) * (q[1] - q[0]);
        if (r + 1 < kSide) s += (q[kSide] - q[0]) * (q[kSide] - q[0]);
      }
  const double mean = sum / kDim;
  for (int d = 0; d < kDim; ++d) y[d] = x[d] - mean;
  return s;
}

// (strength, position) pairs sorted by strength, ties by position, for
// strengths >= 0 (sums of squares): a stable least-significant-digit radix
// sort on the doubles' bit patterns, which order like the values for
// non-negative doubles. Input in position order, so ties keep it. Digits of
// 11 bits; a digit that all keys share is skipped. Several times faster
// than a comparison sort on the tens of thousands of candidates.
void sort_by_strength(std::vector<std::pair<double, int>> &items) {
  constexpr int kDigitBits = 11, kBuckets = 1 << kDigitBits;
  constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;
  const size_t n = items.size();
  auto key = [](double v) {
    std::uint64_t k;
    std::memcpy(&k, &v, sizeof k);
    return k;
  };
  std::vector<std::uint32_t> count(static_cast<size_t>(kDigits) * kBuckets, 0);
  for (const auto &it : items) {
    const std::uint64_t k = key(it.first);
    for (int d = 0; d < kDigits; ++d) ++count[d * kBuckets + ((k >> (d * kDigitBits)) & (kBuckets - 1))];
  }
  std::vector<std::pair<double, int>> other(n);
  for (int d = 0; d < kDigits; ++d) {
    std::uint32_t *c = count.data() + static_cast<size_t>(d) * kBuckets;
    if (n == 0 || c[(key(items[0].first) >> (d * kDigitBits)) & (kBuckets - 1)] == n) continue;
    std::uint32_t start = 0;
    for (int b = 0; b < kBuckets; ++b) {
      const std::uint32_t here = c[b];
      c[b] = start;
      start += here;
    }
    for (const auto &it : items) other[c[(key(it.first) >> (d * kDigitBits)) & (kBuckets - 1)]++] = it;
    items.swap(other);
  }
}

// |v - nearest whole number| for finite v. Adding and subtracting 2^52 rounds
// a magnitude below 2^52 to a whole number in the current rounding mode, as
// std::nearbyint does, without its library call (over half of the pixel
// pass's time); every double from 2^52 up is whole.
double distance_to_whole(double v) {
  constexpr double kTwo52 = 4503599627370496.0;  // 2^52
  const double a = std::fabs(v);
  if (!(a < kTwo52)) return 0.0;
  const double whole = (a + kTwo52) - kTwo52;
  return std::fabs(a - whole);
}

// "H rows x W columns": callers show sizes in either order, so the message
// names its axes.
std::string describe_size(int height, int width) {
  std::ostringstream s;
  s << height << " rows x " << width << " columns";
  return s.str();
}

}  // namespace

std::string noise_size_refusal(int height, int width, int channels) {
  if (height < kSide || width < kSide)
    return "image must be at least 7 x 7 pixels to measure noise, got " + describe_size(height, width);
  // More values than any array in memory can hold are a size given by
  // mistake, not a picture: refused before the loops over its values (the
  // bound divided by the channels, as the sample count could overflow).
  if (static_cast<long long>(height) * width >
      static_cast<long long>(PTRDIFF_MAX / sizeof(double)) / channels)
    return "image of " + describe_size(height, width) +
           (channels > 1 ? " x " + std::to_string(channels) + " samples" : std::string()) +
           " is too large: that many values cannot be in memory";
  const long long R = height - kSide + 1, C = width - kSide + 1;  // patch positions
  if (R * C < kMinPositions)
    return "image has " + std::to_string(R * C) + " patch positions of 7 x 7, at least " +
           std::to_string(kMinPositions) + " are needed to measure noise (got " +
           describe_size(height, width) + ", e.g. " + std::to_string(kMinSide) + " x " +
           std::to_string(kMinSide) + " pixels is enough)";
  return "";
}

NoiseEstimate estimate_noise_sigma(const double *image, int height, int width) {
  NoiseEstimate out;
  if (image == nullptr) {
    out.error = "image is NULL";
    return out;
  }
  out.error = noise_size_refusal(height, width);
  if (!out.error.empty()) return out;
  const long long R = height - kSide + 1, C = width - kSide + 1;  // patch positions

  // Pass over the pixels: first non-finite pixel, range, whole numbers only.
  const long long pixels = static_cast<long long>(height) * width;
  long long first_bad = pixels;
  double lo = INFINITY, hi = -INFINITY;
  int fractional = 0;
#pragma omp parallel for schedule(static) num_threads(team_for(pixels, 1 << 18)) reduction(min : first_bad, lo) reduction(max : hi) \
    reduction(| : fractional)
  for (long long t = 0; t < pixels; ++t) {
    const double v = image[t];
    if (!std::isfinite(v)) {
      first_bad = std::min(first_bad, t);
      continue;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    // Whole gray levels, allowing for a scale round trip (k / 255 * 255).
    fractional |= distance_to_whole(v) > kWholeLevelTolerance;
  }
  if (first_bad < pixels) {
    std::ostringstream s;
    s << "image value at (row " << first_bad / width << ", column " << first_bad % width
      << ") is not finite (" << image[first_bad] << "); noise can only be measured on finite values";
    out.error = s.str();
    return out;
  }
  if (lo == hi) {
    std::ostringstream s;
    s << "image is constant (every pixel is " << lo << "): it shows no variation from which a noise level could be measured";
    out.error = s.str();
    return out;
  }

  // 1. Candidate positions on a grid of step `step` in both directions.
  // A denser grid than every kMinStep-th position only where that would
  // leave fewer than kMinCandidates patches (small pictures).
  int step = kMinStep;
  while (step > 1 && ((R + step - 1) / step) * ((C + step - 1) / step) < kMinCandidates) --step;
  step = std::max(step, static_cast<int>(std::ceil(std::sqrt(double(R) * C / kTargetCandidates))));
  const long long rows = (R + step - 1) / step, cols = (C + step - 1) / step;
  const long long sampled = rows * cols;

  // 2. Texture strength, clipping and mean-removed values of every sampled
  //    patch, of the picture times `scale`, and the largest |value| of the
  //    patches that are not clipped.
  Candidates cand;
  cand.values.resize(static_cast<size_t>(sampled) * kDim);
  cand.xi.resize(sampled);
  std::vector<char> clipped(sampled);
  long long unclipped = 0;
  double unclipped_largest = 0.0;
  auto measure_all = [&](double scale) {
    unclipped = 0;
    unclipped_largest = 0.0;
#pragma omp parallel for schedule(static) num_threads(team_for(sampled, 4096)) \
    reduction(+ : unclipped) reduction(max : unclipped_largest)
    for (long long t = 0; t < sampled; ++t) {
      const double *top =
          image + static_cast<size_t>((t / cols) * step) * width + (t % cols) * step;
      double *y = cand.values.data() + static_cast<size_t>(t) * kDim;
      bool touches;
      double largest;
      cand.xi[t] = scale == 1.0
                       ? measure_patch<false>(top, width, 1.0, lo, hi, y, touches, largest)
                       : measure_patch<true>(top, width, scale, lo, hi, y, touches, largest);
      clipped[t] = touches;
      if (!touches) {
        ++unclipped;
        unclipped_largest = std::max(unclipped_largest, largest);
      }
    }
  };
  // The scale follows the values the estimate is made of: with the clipped
  // patches left out, a no-data marker at the picture's minimum or maximum
  // (-DBL_MAX among gray levels, say) does not choose it; it would scale the
  // gray levels down until their squares underflow and the estimate came
  // out 0. The picture is measured again in the rare case that changes the
  // scale.
  const double extreme = std::max(std::fabs(lo), std::fabs(hi));
  double scale = measuring_scale(extreme);
  measure_all(scale);
  // Leave out clipped patches unless too few others remain.
  const bool skip_clipped = unclipped >= kMinCovariancePatches;
  if (skip_clipped && unclipped_largest > 0.0 && measuring_scale(unclipped_largest) != scale) {
    scale = measuring_scale(unclipped_largest);
    measure_all(scale);
  }
  // Candidates (sampled patches kept) by increasing texture strength, ties
  // by position.
  std::vector<std::pair<double, int>> ranked;
  ranked.reserve(skip_clipped ? unclipped : sampled);
  for (long long t = 0; t < sampled; ++t)
    if (!(skip_clipped && clipped[t])) ranked.emplace_back(cand.xi[t], static_cast<int>(t));
  sort_by_strength(ranked);
  const long long n = static_cast<long long>(ranked.size());
  out.candidates = n;

  // 3. sigma^2 of a candidate list (ranked by texture): start from the least
  //    textured patches (their sigma is low: the selection favours weak noise
  //    too) and let the set grow with sigma; starting from below stops at the
  //    smallest consistent sigma instead of one inflated by texture.
  const Eigen::MatrixXd B = zero_mean_basis();  // D x (D-1)
  const double unit_threshold = texture_threshold_unit();
  auto estimate_on = [&](const std::vector<std::pair<double, int>> &list) {
    const long long m = static_cast<long long>(list.size());
    std::vector<int> order(m);
    for (long long t = 0; t < m; ++t) order[t] = list[t].second;
    PrefixCovariance prefix(cand, order);
    // sigma^2 of the first `count` patches: eigenvalues of B^T C B, (D-1) x (D-1).
    auto variance_of = [&](long long count) {
      const Eigen::MatrixXd C48 = B.transpose() * prefix.covariance(count) * B;
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(C48, Eigen::EigenvaluesOnly);
      return noise_variance_from_eigenvalues(eig.eigenvalues());
    };
    const long long min_selected =
        std::min(m, std::max(kMinSelected, static_cast<long long>(kMinSelectedFraction * m)));
    long long count = min_selected;
    double sigma2 = variance_of(count);
    std::set<long long> seen{count};
    for (int round = 1; round <= kMaxRounds; ++round) {
      const double tau = sigma2 * unit_threshold;
      long long next =
          std::lower_bound(list.begin(), list.end(), std::make_pair(tau, -1)) - list.begin();
      next = std::max(next, min_selected);
      out.iterations += 1;
      // Stop on a set seen before (a fixed point or a cycle) or one that
      // changes by at most 0.2 %, which moves sigma by far less than its
      // statistical error.
      const bool done = !seen.insert(next).second || std::llabs(next - count) * 500 <= count;
      if (next != count) sigma2 = variance_of(next);
      count = next;
      if (done) break;
    }
    out.selected = count;
    return sigma2;
  };
  double sigma2 = estimate_on(ranked);

  // 4. Whole-number pictures: remove the rounding variance. Values that all
  //    lie within the tolerance of one another are not gray levels but a
  //    picture on a tiny scale. The rounding variance is 1/12 in the
  //    picture's units, scale^2 / 12 in the measured ones.
  out.whole_levels = !fractional && hi - lo >= 0.5;
  if (out.whole_levels) sigma2 -= kRoundingVariance * scale * scale;
  out.sigma = std::sqrt(std::max(sigma2, 0.0)) / scale;
  if (!std::isfinite(out.sigma)) {
    std::ostringstream s;
    s << "the noise estimate is not finite for pixel values from " << lo << " to " << hi
      << "; scale the picture to the 0..255 range";
    out.error = s.str();
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace patchclass
