// clipping.cpp: clip levels of a noisy picture, the mean of clipped noise and
// its inversion by table (see clipping.h).
#include "pipeline/clipping.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/team.h"

namespace patchclass {

namespace {

// Beyond this many sigma from a clip level the bias g(x) - x is below
// 1e-9 sigma: the table stops there and the inverse is the identity.
constexpr double kTableReach = 6.0;
constexpr int kTablePoints = 1025;

double normal_cdf(double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); }
double normal_pdf(double t) { return std::exp(-0.5 * t * t) / std::sqrt(2.0 * M_PI); }

// g^-1 tabulated for x in [from, to]: g is evaluated on kTablePoints
// evenly spaced x, and its inverse is read off at kTablePoints evenly spaced
// values from g(from) to g(to), so that a lookup costs one interpolation.
// Empty when the range is too narrow for doubles to resolve (levels near
// 1e300, say) or g does not come out strictly increasing, so that nothing is
// corrected there.
struct Table {
  double m0 = 0.0, dm = 0.0;  // the values of g at which x is tabulated: m0 + j dm
  std::vector<double> x;      // x[j] = g^-1(m0 + j dm)

  Table(double from, double to, double sigma, const ClipLevels &levels) {
    std::vector<double> xs(kTablePoints), gs(kTablePoints);
    for (int i = 0; i < kTablePoints; ++i) {
      xs[i] = from + (to - from) * i / (kTablePoints - 1);
      gs[i] = clipped_mean(xs[i], sigma, levels);
      if (i > 0 && !(xs[i] > xs[i - 1] && gs[i] > gs[i - 1])) return;
    }
    m0 = gs.front();
    dm = (gs.back() - gs.front()) / (kTablePoints - 1);
    if (!(dm > 0.0)) return;
    x.resize(kTablePoints);
    int i = 0;  // gs[i] <= m < gs[i + 1], walking up with m
    for (int j = 0; j < kTablePoints; ++j) {
      const double m = j + 1 < kTablePoints ? m0 + j * dm : gs.back();
      while (i + 2 < kTablePoints && gs[i + 1] <= m) ++i;
      const double t = std::clamp((m - gs[i]) / (gs[i + 1] - gs[i]), 0.0, 1.0);
      x[j] = xs[i] + t * (xs[i + 1] - xs[i]);
    }
  }

  bool covers(double m) const {
    return !x.empty() && m >= m0 && m <= m0 + dm * (kTablePoints - 1);
  }

  // g^-1(m) by linear interpolation; m must be covered
  double invert(double m) const {
    const double u = (m - m0) / dm;
    const int j = std::min(static_cast<int>(u), kTablePoints - 2);
    const double t = u - j;
    return x[j] + t * (x[j + 1] - x[j]);
  }
};

}  // namespace

ClipLevels find_clip_levels(const double *noisy, std::size_t n) {
  ClipLevels levels;
  if (n == 0) return levels;
  const auto [lo, hi] = std::minmax_element(noisy, noisy + n);
  if (*lo == *hi) return levels;  // a constant picture: nothing to tell
  const std::size_t at_low = std::count(noisy, noisy + n, *lo);
  const std::size_t at_high = std::count(noisy, noisy + n, *hi);
  const std::size_t needed = std::max(kClipMinPixels, n / kClipShareDivisor);
  levels.has_low = at_low >= needed;
  levels.has_high = at_high >= needed;
  levels.low = *lo;
  levels.high = *hi;
  return levels;
}

double clipped_mean(double x, double sigma, const ClipLevels &levels) {
  // g(x) = lo Phi(a) + hi Phi(-b) + x (Phi(b) - Phi(a)) + sigma (phi(a) - phi(b))
  double g = 0.0, inside = 1.0;
  if (levels.has_low) {
    const double a = (levels.low - x) / sigma;
    g += levels.low * normal_cdf(a) + sigma * normal_pdf(a);
    inside -= normal_cdf(a);
  }
  if (levels.has_high) {
    const double b = (levels.high - x) / sigma;
    g += levels.high * normal_cdf(-b) - sigma * normal_pdf(b);
    inside -= normal_cdf(-b);
  }
  return g + x * inside;
}

void correct_clipping(Plane &estimate, const ClipLevels &levels, double sigma) {
  if (!levels.any() || !(sigma > 0.0)) return;
  const double reach = kTableReach * sigma;
  std::vector<Table> tables;
  if (levels.has_low && levels.has_high && levels.high - levels.low <= 2.0 * reach) {
    tables.emplace_back(levels.low, levels.high, sigma, levels);
  } else {
    if (levels.has_low) tables.emplace_back(levels.low, levels.low + reach, sigma, levels);
    if (levels.has_high) tables.emplace_back(levels.high - reach, levels.high, sigma, levels);
  }
  const double g_low = levels.has_low ? clipped_mean(levels.low, sigma, levels) : 0.0;
  const double g_high = levels.has_high ? clipped_mean(levels.high, sigma, levels) : 0.0;

  // Each pixel is moved by what its 3 x 3 mean in the uncorrected estimate
  // calls for; rows are independent (threads change no figure).
  const int H = estimate.height, W = estimate.width;
  const std::vector<double> mean = box_mean(estimate.pixels, H, W, 1);
#pragma omp parallel for schedule(static) num_threads(team_for(static_cast<long long>(H) * W, 65536))
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const size_t n = static_cast<size_t>(r) * W + c;
      const double m = mean[n];
      double x = m;  // no shift, and none next to an overflowed pixel
      if (!std::isfinite(m)) continue;
      if (levels.has_low && m <= g_low) {
        x = levels.low;
      } else if (levels.has_high && m >= g_high) {
        x = levels.high;
      } else {
        for (const Table &t : tables)
          if (t.covers(m)) {
            x = t.invert(m);
            break;
          }
      }
      estimate.pixels[n] += x - m;
    }
}

}  // namespace patchclass
