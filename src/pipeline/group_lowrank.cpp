// group_lowrank.cpp: block matching, the low-rank shrinkage of each group
// and the exact overlap sums of group_lowrank (see group_lowrank.h).
#include "pipeline/group_lowrank.h"

#include <omp.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/gemm.h"
#include "core/parallel_errors.h"
#include "core/symmetric_eigen.h"
#include "core/team.h"
#include "core/unit_progress.h"
#include "mixture/em_kernels.h"

namespace patchclass {

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// 0, step, 2 step, ... up to n - p, with n - p itself always included, so
// that the reference patches cover every pixel.
std::vector<int> reference_positions(int n, int p, int step) {
  std::vector<int> out;
  for (int x = 0; x <= n - p; x += step) out.push_back(x);
  if (out.back() != n - p) out.push_back(n - p);
  return out;
}

// The groups of one matching: for reference g (row-major over the reference
// grid), count[g] patches whose top-left pixels are members[g * K ...], the
// reference first, then by increasing distance; and how many of all the
// groups' patches cover each pixel. A member is stored as its place in the
// reference's window, (dr + R) (2 R + 1) + (dc + R) for the offset (dr, dc)
// from the reference: two bytes, on any size of picture.
struct Groups {
  int K = 0;
  std::vector<std::uint16_t> members;
  std::vector<int> count;
  std::vector<int> cover;
  int most_cover = 0;
};

// Reference patches per unit of work: a run of this many on one row of
// the reference grid.
constexpr int kRefsPerUnit = 16;

// d[j] = squared distance between the p x p patch ref (row-major copy) and
// the patch of img (width W) at row r, column c0 + j, for j < n. The loop
// runs across the candidates, each summed in the patch's row-major order,
// so every version of it gives the same bits.
PATCHCLASS_KERNEL_CLONES
void row_distances(const double *img, int W, int p, const double *ref, int r, int c0, int n,
                   double *d) {
  for (int j = 0; j < n; ++j) d[j] = 0.0;
  for (int a = 0; a < p; ++a) {
    const double *row = img + static_cast<size_t>(r + a) * W + c0;
    for (int b = 0; b < p; ++b) {
      const double x = ref[a * p + b];
      const double *q = row + b;
      for (int j = 0; j < n; ++j) {
        const double e = x - q[j];
        d[j] += e * e;
      }
    }
  }
}

// The units of work over the reference grid: (row, first reference, end).
struct Unit {
  int row, b0, b1;
};
std::vector<Unit> work_units(int ref_rows, int ref_cols) {
  std::vector<Unit> units;
  for (int a = 0; a < ref_rows; ++a)
    for (int b = 0; b < ref_cols; b += kRefsPerUnit)
      units.push_back({a, b, std::min(ref_cols, b + kRefsPerUnit)});
  return units;
}

// The pixels the groups of a unit can reach: rows [r0, r1), columns [c0, c1).
struct Reach {
  int r0, r1, c0, c1;
  Reach(const Unit &u, const std::vector<int> &ri, const std::vector<int> &rj, int H, int W,
        int R, int p)
      : r0(std::max(0, ri[u.row] - R)), r1(std::min(H, ri[u.row] + R + p)),
        c0(std::max(0, rj[u.b0] - R)), c1(std::min(W, rj[u.b1 - 1] + R + p)) {}
  size_t size() const { return static_cast<size_t>(r1 - r0) * (c1 - c0); }
  size_t at(int row, int col) const { return static_cast<size_t>(row - r0) * (c1 - c0) + (col - c0); }
};

// The top-left pixel (row, column) of a member of the group of reference (r0, c0).
struct Member {
  int row, col;
  Member(std::uint16_t place, int r0, int c0, int R)
      : row(r0 + place / (2 * R + 1) - R), col(c0 + place % (2 * R + 1) - R) {}
};

void match_groups(const double *img, int H, int W, const GroupSettings &s,
                  const std::vector<int> &ri, const std::vector<int> &rj, Groups &g,
                  UnitProgress &report) {
  const int p = s.side, K = s.group, R = s.radius;
  const int ref_cols = static_cast<int>(rj.size());
  const int refs = static_cast<int>(ri.size()) * ref_cols;
  const std::vector<Unit> units = work_units(static_cast<int>(ri.size()), ref_cols);
  g.K = K;
  g.members.assign(static_cast<size_t>(refs) * K, 0);
  g.count.assign(refs, 0);
  g.cover.assign(static_cast<size_t>(H) * W, 0);
  FirstError errors;
#pragma omp parallel num_threads(team_for(static_cast<long long>(units.size()), 1))
  {
    std::vector<std::pair<double, int>> cand;
    std::vector<double> ref(static_cast<size_t>(p) * p), d(2 * R + 1);
    std::vector<int> band;
#pragma omp for schedule(dynamic, 1)
    for (int u = 0; u < static_cast<int>(units.size()); ++u) {
      guarded(errors, [&] {
        const Unit &unit = units[u];
        const Reach reach(unit, ri, rj, H, W, R, p);
        band.assign(reach.size(), 0);
        for (int b = unit.b0; b < unit.b1; ++b) {
          const int r0 = ri[unit.row], c0 = rj[b];
          for (int a = 0; a < p; ++a)
            for (int q = 0; q < p; ++q) ref[a * p + q] = img[static_cast<size_t>(r0 + a) * W + c0 + q];
          cand.clear();
          // candidates in row-major order; equal distances keep that order
          const int clo = std::max(0, c0 - R), chi = std::min(W - p, c0 + R);
          for (int r = std::max(0, r0 - R); r <= std::min(H - p, r0 + R); ++r) {
            row_distances(img, W, p, ref.data(), r, clo, chi - clo + 1, d.data());
            for (int c = clo; c <= chi; ++c) {
              const int place = (r - r0 + R) * (2 * R + 1) + (c - c0 + R);
              cand.emplace_back(r == r0 && c == c0 ? -1.0 : d[c - clo], place);  // the reference first
            }
          }
          const int n = std::min<int>(K, static_cast<int>(cand.size()));
          // the n nearest, ordered; (distance, position) pairs are distinct
          std::nth_element(cand.begin(), cand.begin() + (n - 1), cand.end());
          std::sort(cand.begin(), cand.begin() + n);
          const int gi = unit.row * ref_cols + b;
          g.count[gi] = n;
          for (int k = 0; k < n; ++k) {
            const auto place = static_cast<std::uint16_t>(cand[k].second);
            g.members[static_cast<size_t>(gi) * K + k] = place;
            const Member m(place, r0, c0, R);
            for (int a = 0; a < p; ++a)
              for (int q = 0; q < p; ++q) ++band[reach.at(m.row + a, m.col + q)];
          }
        }
        for (int r = reach.r0; r < reach.r1; ++r)
          for (int c = reach.c0; c < reach.c1; ++c) {
            const int v = band[static_cast<size_t>(r - reach.r0) * (reach.c1 - reach.c0) + (c - reach.c0)];
            if (v != 0) __atomic_fetch_add(&g.cover[static_cast<size_t>(r) * W + c], v, __ATOMIC_RELAXED);
          }
        report.unit_done(static_cast<int>(units.size()));
      });
    }
  }
  errors.rethrow_if_any();
  g.most_cover = *std::max_element(g.cover.begin(), g.cover.end());
}

// Per-thread work space of the group estimates.
struct GroupScratch {
  MatrixXd Y, Gram, V, P, Z;
  VectorXd m, lambda, gain;
  SymmetricEigenScratch eig;
  std::vector<int64_t> band;  // the fixed-point sums of one unit of groups
};

// The estimate of one group (its patches gathered from y_t),
// Z = m + V diag(g) V^T Yc. The picture has been brought to a range where
// the squares below neither overflow nor underflow (group_lowrank).
void estimate_group(const double *yt, int W, int p, const std::uint16_t *members, int n, int r0,
                    int c0, int R, double sigma2, double c, GroupScratch &s) {
  const int D = p * p;
  s.Y.resize(D, n);
  for (int k = 0; k < n; ++k) {
    const Member m(members[k], r0, c0, R);
    for (int r = 0; r < p; ++r)
      for (int q = 0; q < p; ++q) s.Y(r * p + q, k) = yt[static_cast<size_t>(m.row + r) * W + m.col + q];
  }
  s.m = s.Y.rowwise().mean();
  s.Y.colwise() -= s.m;  // Yc
  s.Z.resize(D, n);
  s.Gram.resize(D, D);
  syrk(s.Y, s.Gram);  // Yc Yc^T = V diag(s^2) V^T
  // g > 0 needs t > 0 and s t > w, i.e. s^2 (s^2 - (n - 1) sigma^2) > w^2: only
  // the eigenvalues above the root of that quadratic are needed.
  const double noise = (n - 1) * sigma2, weight = c * std::sqrt(static_cast<double>(n)) * sigma2;
  const double least = 0.5 * (noise + std::hypot(noise, 2.0 * weight));  // (a large sigma: no square)
  eigenpairs_above(s.Gram, least, s.lambda, s.V, s.eig);
  // weighted thresholds of the singular values: g = max(s - w, 0) / s,
  // w = c sqrt(n) sigma^2 / t, t = sqrt(s^2 - (n - 1) sigma^2) the clean one's estimate
  s.gain.resize(s.lambda.size());
  int kept = 0;
  for (int i = 0; i < s.lambda.size(); ++i) {
    const double l = s.lambda[i], sv = std::sqrt(l), t = std::sqrt(std::max(l - noise, 0.0));
    const double g = t > 0.0 ? std::max(sv - weight / t, 0.0) / sv : 0.0;
    if (g > 0.0) {  // the directions that keep a gain, moved to the front
      if (kept != i) s.V.col(kept) = s.V.col(i);
      s.gain[kept++] = g;
    }
  }
  if (kept == 0) {
    s.Z.setZero();
  } else {
    s.P.resize(kept, n);
    gemm(true, s.V.leftCols(kept), false, s.Y, 0.0, s.P);  // V^T Yc
    s.P.array().colwise() *= s.gain.head(kept).array();  // diag(g) V^T Yc
    gemm(false, s.V.leftCols(kept), false, s.P, 0.0, s.Z);
  }
  s.Z.colwise() += s.m;
}

// One iteration: every group's estimate from y_t, summed exactly into x.
std::vector<double> estimate_from_groups(const double *yt, int H, int W, double sigma2,
                                         double bound, const GroupSettings &st, const Groups &g,
                                         UnitProgress &report, const std::vector<int> &ri,
                                         const std::vector<int> &rj, bool *any_overflow) {
  const int p = st.side, ref_cols = static_cast<int>(rj.size());
  const std::vector<Unit> units = work_units(static_cast<int>(ri.size()), ref_cols);
  // Fixed-point sums: most_cover contributions of at most 4 bound per pixel
  // stay below 2^62.
  const double limit = 4.0 * bound;
  const double scale = std::ldexp(1.0, 62) / (limit * std::max(1, g.most_cover));
  std::vector<int64_t> sum(static_cast<size_t>(H) * W, 0);
  std::vector<unsigned char> overflowed(sum.size(), 0);
  FirstError errors;
  const BlasOneThread blas_one_thread;  // the products run inside the team's threads
#pragma omp parallel num_threads(team_for(static_cast<long long>(units.size()), 1))
  {
    GroupScratch s;
#pragma omp for schedule(dynamic, 1)
    for (int u = 0; u < static_cast<int>(units.size()); ++u) {
      guarded(errors, [&] {
        // the unit's sums, kept apart and then added to the picture's
        const Unit &unit = units[u];
        const Reach reach(unit, ri, rj, H, W, st.radius, p);
        s.band.assign(reach.size(), 0);
        for (int b = unit.b0; b < unit.b1; ++b) {
          const int gi = unit.row * ref_cols + b;
          const std::uint16_t *members = g.members.data() + static_cast<size_t>(gi) * g.K;
          const int r0 = ri[unit.row], c0 = rj[b];
          estimate_group(yt, W, p, members, g.count[gi], r0, c0, st.radius, sigma2, st.c, s);
          for (int k = 0; k < g.count[gi]; ++k) {
            const Member m(members[k], r0, c0, st.radius);
            for (int r = 0; r < p; ++r) {
              int64_t *dst = s.band.data() + reach.at(m.row + r, m.col);
              for (int q = 0; q < p; ++q) {
                const double v = s.Z(r * p + q, k);
                if (!std::isfinite(v)) {
                  __atomic_store_n(&overflowed[static_cast<size_t>(m.row + r) * W + m.col + q], 1,
                                   __ATOMIC_RELAXED);
                  continue;
                }
                const double f = std::clamp(v, -limit, limit) * scale;
                dst[q] += static_cast<int64_t>(f + (f >= 0.0 ? 0.5 : -0.5));
              }
            }
          }
        }
        const int width = reach.c1 - reach.c0;
        for (int r = reach.r0; r < reach.r1; ++r) {
          const int64_t *src = s.band.data() + static_cast<size_t>(r - reach.r0) * width;
          int64_t *dst = sum.data() + static_cast<size_t>(r) * W + reach.c0;
          for (int c = 0; c < width; ++c)
            if (src[c] != 0) __atomic_fetch_add(dst + c, src[c], __ATOMIC_RELAXED);
        }
        report.unit_done(static_cast<int>(units.size()));
      });
    }
  }
  errors.rethrow_if_any();
  std::vector<double> x(sum.size());
  for (size_t n = 0; n < x.size(); ++n) {
    x[n] = overflowed[n] ? std::numeric_limits<double>::quiet_NaN()
                         : static_cast<double>(sum[n]) / scale / g.cover[n];
    *any_overflow |= overflowed[n] != 0;
  }
  return x;
}

}  // namespace

namespace {

std::vector<double> estimate(const double *image, int height, int width, double sigma,
                             double bound, const GroupSettings &s,
                             const std::function<void(int, int, int)> &progress);

}  // namespace

std::vector<double> group_lowrank(const double *image, int height, int width, double sigma,
                                  double bound, const GroupSettings &s,
                                  const std::function<void(int, int, int)> &progress) {
  // A picture whose squares would leave the double range (values beyond
  // about 2^400 or below 2^-400: the matching's distances, the groups' Gram
  // matrices) is brought to the scale of its largest value by a power of two,
  // and the estimate scaled back. Both scalings are exact, so this is the
  // estimate of the scaled picture, to the bit.
  const size_t N = static_cast<size_t>(height) * width;
  double largest = 0.0;
  for (size_t n = 0; n < N; ++n) largest = std::max(largest, std::fabs(image[n]));
  int e = 0;
  std::frexp(largest, &e);
  if (!(largest > 0.0) || (e <= 400 && e >= -400))
    return estimate(image, height, width, sigma, bound, s, progress);
  const double f = std::ldexp(1.0, e - 8);
  std::vector<double> scaled(image, image + N);
  for (double &v : scaled) v /= f;
  std::vector<double> x = estimate(scaled.data(), height, width, sigma / f, bound / f, s, progress);
  for (double &v : x) v *= f;
  return x;
}

namespace {

std::vector<double> estimate(const double *image, int height, int width, double sigma,
                             double bound, const GroupSettings &s,
                             const std::function<void(int, int, int)> &progress) {
  const size_t N = static_cast<size_t>(height) * width;
  // a member's place in its window is kept in two bytes
  if (s.radius < 0 || (2 * s.radius + 1) * (2 * s.radius + 1) > 65536 || s.side < 1 ||
      s.side > std::min(height, width) || s.group < 1 || s.step < 1)
    throw std::invalid_argument("group_lowrank: settings out of range");
  const std::vector<int> ri = reference_positions(height, s.side, s.step);
  const std::vector<int> rj = reference_positions(width, s.side, s.step);
  const int rows = static_cast<int>(ri.size());
  std::vector<double> x, yt(s.iterations > 1 ? N : 0);  // x: the latest estimate
  Groups groups;
  double sigma_t = sigma;
  for (int it = 0; it < s.iterations; ++it) {
    const double *from = image;
    if (it > 0) {
      // y_t = x + delta (y - x), and the noise it still holds
      double residual = 0.0;
      for (size_t n = 0; n < N; ++n) {
        yt[n] = x[n] + s.delta * (image[n] - x[n]);
        residual += (image[n] - yt[n]) * (image[n] - yt[n]);
      }
      sigma_t = s.gamma * std::sqrt(std::max(sigma * sigma - residual / N, 0.0));
      from = yt.data();
    }
    const bool match = it == 0 || (s.rematch > 0 && it % s.rematch == 0);
    // reference rows done: those of the matching first, when it runs
    const int total = rows * (match ? 2 : 1);
    auto from_row = [&](int offset) -> std::function<void(int)> {
      if (!progress) return {};
      return [&, offset](int done) { progress(it, offset + done, total); };
    };
    if (match) {
      UnitProgress report{from_row(0), rows};
      match_groups(it == 0 ? image : x.data(), height, width, s, ri, rj, groups, report);
    }
    UnitProgress report{from_row(match ? rows : 0), rows};
    bool overflow = false;
    x = estimate_from_groups(from, height, width, sigma_t * sigma_t, bound, s, groups, report, ri,
                             rj, &overflow);
    if (progress) progress(it, total, total);
    // NaN pixels (an estimate that overflowed) end it: they would be matched
    // by distances that are not numbers, and the caller refuses them anyway.
    if (overflow) break;
  }
  return x;
}

}  // namespace

}  // namespace patchclass
