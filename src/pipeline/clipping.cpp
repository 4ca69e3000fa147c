// clipping.cpp: clip levels of a noisy picture, the mean of clipped noise and
// its inversion by table (see clipping.h).
#include "pipeline/clipping.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace patchclass {

namespace {

// Beyond this many sigma from a clip level the bias g(x) - x is below
// 1e-9 sigma: the table stops there and the inverse is the identity.
constexpr double kTableReach = 6.0;
constexpr int kTablePoints = 2049;

double normal_cdf(double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); }
double normal_pdf(double t) { return std::exp(-0.5 * t * t) / std::sqrt(2.0 * M_PI); }

// g tabulated on [from, to]: xs increasing, gs = g(xs). Empty when the
// range is too narrow for doubles to resolve (levels near 1e300, say) or g
// does not come out strictly increasing, so that nothing is corrected there.
struct Table {
  std::vector<double> xs, gs;

  Table(double from, double to, double sigma, const ClipLevels &levels) {
    xs.resize(kTablePoints);
    gs.resize(kTablePoints);
    for (int i = 0; i < kTablePoints; ++i) {
      xs[i] = from + (to - from) * i / (kTablePoints - 1);
      gs[i] = clipped_mean(xs[i], sigma, levels);
      if (i > 0 && !(xs[i] > xs[i - 1] && gs[i] > gs[i - 1])) {
        xs.clear();
        gs.clear();
        return;
      }
    }
  }

  bool covers(double m) const { return !gs.empty() && m >= gs.front() && m <= gs.back(); }

  // x with g(x) = m, by linear interpolation; m must be covered
  double invert(double m) const {
    const size_t j = std::upper_bound(gs.begin(), gs.end(), m) - gs.begin();
    if (j >= gs.size()) return xs.back();
    const double t = (m - gs[j - 1]) / (gs[j] - gs[j - 1]);
    return xs[j - 1] + t * (xs[j] - xs[j - 1]);
  }
};

// 3 x 3 mean of a picture, edges repeated.
std::vector<double> local_mean(const Plane &p) {
  const int H = p.height, W = p.width;
  std::vector<double> out(static_cast<size_t>(H) * W);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      double s = 0.0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = std::clamp(r + dr, 0, H - 1), cc = std::clamp(c + dc, 0, W - 1);
          s += p.pixels[static_cast<size_t>(rr) * W + cc];
        }
      out[static_cast<size_t>(r) * W + c] = s / 9.0;
    }
  return out;
}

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

  const std::vector<double> mean = local_mean(estimate);
  for (size_t n = 0; n < mean.size(); ++n) {
    const double m = mean[n];
    if (!std::isfinite(m)) continue;
    double x = m;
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
