// refiner.cpp: the refiner network's inference (refiner.h).
//
// The picture is cut into units of work: bands of rows by tiles of columns,
// each computed by one thread from the input pixels it needs. Layer l of L
// makes the unit's rows and columns and L - 1 - l more on each side
// (clipped to the picture): the halo that the later layers' 3 x 3 windows
// reach. Within a unit the layers run as a pipeline of rows: each layer
// keeps the last three rows of its input (the tile's width and halo), and
// makes a row of its output as soon as the input row below it has arrived.
// A thread so holds three rows of a tile per layer, never a band of the
// picture's width or a picture with all its channels.
//
// One output row of a layer in a tile is one single-precision product:
//   out (C_out x n) = weight (C_out x 9 C_in) * columns (9 C_in x n),
//   columns[(i * 3 + dy) * 3 + dx][j] = in_i(row + dy - 1, j + dx - 1),
// which is the weights' own layout, so they are used as they are. Rows are
// stored with one extra column on each side, holding the mirrored pixel at
// the picture's edges, so each row of the columns matrix is one contiguous
// copy.
//
// The tiles depend on the picture's width only, the bands change no bit of
// a row, and each product runs on one thread, so the result is the same on
// any team.
#include "pipeline/refiner.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/gemm.h"
#include "core/parallel_errors.h"
#include "core/team.h"
#include "core/unit_progress.h"

namespace patchclass {

namespace detail {
// refine in units of band_rows rows by tile_cols columns (the tests use
// small ones to reach many unit edges on small pictures).
std::vector<double> refine_in_units(const double *noisy, const double *estimate, int height,
                                    int width, double sigma, const RefinerNet &net,
                                    const std::function<void(int, int)> &rows_done,
                                    int band_rows, int tile_cols);
}  // namespace detail

namespace {

// Output rows per unit of work (a band of a tile): at most kBandRows, fewer
// when the picture has too few units to give every thread of the team two,
// but not below kLeastBandRows. A band recomputes L (L - 1) rows of layers in its halo (42
// for 7 layers): about a tenth of the work of a band of 64 rows (measured:
// 99 GFLOP/s of the network's own work on one thread against 107 without
// bands), a third of one of 16. Every row is computed the same way in any
// band, so the band height changes the time only, never a bit of the result
// (the tiles' width does: it sets the columns of each product).
constexpr int kBandRows = 64;
constexpr int kLeastBandRows = 16;
// Output columns per unit of work (a tile): with its halo of L columns on
// each side a row of the columns matrix, 9 x 40 rows of them, stays within a
// core's own cache (0.8 MB), and a thread holds three rows of every layer
// of that width, never of the picture's (about 1.6 MB). Wider chunks of
// columns gained nothing measurable on 1024-pixel rows, narrower ones lost a
// few per cent; the halo costs about 1 % at 512.
constexpr int kTileCols = 512;
// Layers at most: each adds a row and a column of halo to a unit.
constexpr int kMostLayers = 64;

void check_arguments(const double *noisy, const double *estimate, int height, int width,
                     const RefinerNet &net) {
  if (height < 2 || width < 2)
    throw std::invalid_argument("refine: the picture is " + std::to_string(height) + " x " +
                                std::to_string(width) + "; both sides must be at least 2");
  // (mirrored indices 2 n - 2 - i and the halos stay within int)
  if (height > (1 << 30) || width > (1 << 30))
    throw std::invalid_argument("refine: the picture is " + std::to_string(height) + " x " +
                                std::to_string(width) + "; each side must be at most 2^30");
  if (noisy == nullptr || estimate == nullptr)
    throw std::invalid_argument("refine: no pixels given for the noisy picture or the estimate");
  if (!(std::isfinite(net.value_scale) && net.value_scale != 0.0 &&
        std::isfinite(net.sigma_scale) && net.sigma_scale != 0.0))
    throw std::invalid_argument("refine: the network's value_scale and sigma_scale must be "
                                "finite and nonzero");
  const auto &layers = net.layers;
  if (layers.empty()) throw std::invalid_argument("refine: the network has no layers");
  if (layers.size() > static_cast<size_t>(kMostLayers))
    throw std::invalid_argument("refine: the network has " + std::to_string(layers.size()) +
                                " layers, more than " + std::to_string(kMostLayers));
  for (size_t l = 0; l < layers.size(); ++l) {
    const RefinerLayer &layer = layers[l];
    const std::string name = "refine: layer " + std::to_string(l);
    if (layer.in < 1 || layer.out < 1)
      throw std::invalid_argument(name + " maps " + std::to_string(layer.in) + " channels to " +
                                  std::to_string(layer.out) + "; both must be at least 1");
    // The columns matrix of a row, 9 in x (kTileCols + 2 L) floats, is indexed in int.
    if (layer.in > INT_MAX / (9 * (kTileCols + 2 * kMostLayers)) || layer.out > INT_MAX / 9)
      throw std::invalid_argument(name + " has too many channels");
    if (layer.weight == nullptr || layer.bias == nullptr)
      throw std::invalid_argument(name + " has no weights or no biases");
    if (l > 0 && layer.in != layers[l - 1].out)
      throw std::invalid_argument(name + " takes " + std::to_string(layer.in) +
                                  " channels but layer " + std::to_string(l - 1) + " gives " +
                                  std::to_string(layers[l - 1].out));
  }
  if (layers.front().in != kRefinerPlanes)
    throw std::invalid_argument("refine: the first layer takes " +
                                std::to_string(layers.front().in) + " planes, not " +
                                std::to_string(kRefinerPlanes));
  if (layers.back().out != 1)
    throw std::invalid_argument("refine: the last layer gives " +
                                std::to_string(layers.back().out) + " channels, not 1");
}

// v in single precision; magnitudes beyond its range become infinite (a
// plain conversion of those is undefined).
inline float to_float(double v) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (std::abs(v) > std::numeric_limits<float>::max()) return v > 0.0 ? inf : -inf;
  return static_cast<float>(v);
}

// Mirrored index: -1 -> 1, n -> n - 2 (n >= 2).
inline int mirror(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i); }

// What the units of one call share.
struct Call {
  const double *noisy, *estimate;
  int height, width;
  float sigma_plane;
  const RefinerNet *net;
  // out = estimate + value_scale * (f - offset[column]); without an offset
  // (the pass that finds it) out = f.
  const double *offset;
  double *out;
  UnitProgress *progress;
  FirstError *errors;
};

// One thread's work space and the pipeline of a unit: output rows [r0, r1)
// and columns [c0, c1) of the picture.
class Pipeline {
 public:
  explicit Pipeline(Call &call)
      : call_(call), layers_(call.net->layers), L_(static_cast<int>(layers_.size())),
        W_(call.width), H_(call.height),
        stride_(static_cast<size_t>(std::min(W_, kTileCols + 2 * L_)) + 2), rings_(L_),
        first_(L_), end_(L_), lo_(L_), hi_(L_) {
    int widest = 0;
    for (int l = 0; l < L_; ++l) {
      rings_[l].assign(3 * static_cast<size_t>(layers_[l].in) * stride_, 0.0f);
      widest = std::max(widest, layers_[l].in);
    }
    columns_.assign(static_cast<size_t>(9) * widest * (stride_ - 2), 0.0f);
  }

  void run(int r0, int r1, int c0, int c1) {
    for (int l = 0; l < L_; ++l) {
      const int reach = L_ - 1 - l;
      first_[l] = std::max(0, r0 - reach);
      end_[l] = std::min(H_, r1 + reach);
      lo_[l] = std::max(0, c0 - reach);
      hi_[l] = std::min(W_, c1 + reach);
    }
    in_lo_ = std::max(0, c0 - L_);
    in_hi_ = std::min(W_, c1 + L_);
    const int in_first = std::max(0, r0 - L_), in_end = std::min(H_, r1 + L_);
    for (int s = in_first; s < in_end; ++s) {
      if (call_.errors->failed()) return;  // another thread (or the progress report) failed
      input_row(s);
      arrived(0, s);
    }
  }

 private:
  // Row `row` of layer l's input: its ring's slot, channel c at c * stride_,
  // column j at j - input_lo(l) + 1 (one extra column on each side).
  float *slot(int l, int row) {
    return rings_[l].data() + static_cast<size_t>(row % 3) * layers_[l].in * stride_;
  }
  // The first column of layer l's input: the one before makes one column
  // more on each side than this one.
  int input_lo(int l) const { return l == 0 ? in_lo_ : lo_[l - 1]; }

  // The extra columns of a row holding columns [lo, hi), at the picture's
  // edges: -1 -> 1, W -> W - 2. Inside the picture the windows of the next
  // layer's columns stay within [lo, hi) and never read them.
  void mirror_columns(float *row, int channels, int lo, int hi) const {
    for (int c = 0; c < channels; ++c) {
      float *p = row + c * stride_;
      if (lo == 0) p[0] = p[2];
      if (hi == W_) p[hi - lo + 1] = p[hi - lo - 1];
    }
  }

  // The network's input planes for picture row s: y - x, the steps of x
  // along the row and down the column (to the mirrored pixel at the last
  // ones), sigma.
  void input_row(int s) {
    const double unit = call_.net->value_scale;
    float *row = slot(0, s);
    const double *y = call_.noisy + static_cast<size_t>(s) * W_;
    const double *x = call_.estimate + static_cast<size_t>(s) * W_;
    const double *below = call_.estimate + static_cast<size_t>(mirror(s + 1, H_)) * W_;
    for (int j = in_lo_; j < in_hi_; ++j) {
      const size_t at = static_cast<size_t>(j - in_lo_) + 1;
      row[at] = to_float((y[j] - x[j]) / unit);
      row[stride_ + at] = to_float((x[mirror(j + 1, W_)] - x[j]) / unit);
      row[2 * stride_ + at] = to_float((below[j] - x[j]) / unit);
      row[3 * stride_ + at] = call_.sigma_plane;
    }
    mirror_columns(row, kRefinerPlanes, in_lo_, in_hi_);
  }

  // Row s of layer l's input has arrived: the output rows it completes.
  void arrived(int l, int s) {
    make_row(l, s - 1);
    if (s == H_ - 1) make_row(l, H_ - 1);  // the bottom row's window mirrors back
  }

  // Output row r of layer l, columns [lo_[l], hi_[l]), when the unit needs
  // it, passed on to the next layer (or written to the result).
  void make_row(int l, int r) {
    if (r < first_[l] || r >= end_[l]) return;
    const RefinerLayer &layer = layers_[l];
    const bool last = l == L_ - 1;
    const int cin = layer.in, cout = layer.out, k = 9 * cin;
    const int lo = lo_[l], n = hi_[l] - lo_[l];
    const float *rows[3] = {slot(l, mirror(r - 1, H_)), slot(l, r), slot(l, mirror(r + 1, H_))};
    float *col = columns_.data();
    for (int i = 0; i < cin; ++i)
      for (int dy = 0; dy < 3; ++dy) {
        // the stored column of the picture's lo + dx - 1
        const float *src = rows[dy] + i * stride_ + (lo - input_lo(l));
        for (int dx = 0; dx < 3; ++dx, col += n)
          std::memcpy(col, src + dx, sizeof(float) * static_cast<size_t>(n));
      }
    if (last) {
      std::vector<float> &res = result_;
      res.resize(n);
      gemm_f32_rows(1, n, k, layer.weight, columns_.data(), res.data(), n);
      const double scale = call_.net->value_scale;
      const size_t at = static_cast<size_t>(r) * W_ + lo;
      const double *x = call_.estimate + at;
      double *o = call_.out + at;
      const float b = layer.bias[0];
      if (call_.offset == nullptr) {
        for (int j = 0; j < n; ++j) o[j] = static_cast<double>(res[j] + b);
      } else {
        const double *f0 = call_.offset + lo;
        for (int j = 0; j < n; ++j) o[j] = x[j] + scale * (static_cast<double>(res[j] + b) - f0[j]);
      }
      return;
    }
    float *dst = slot(l + 1, r);
    float *c = dst + 1;  // the next layer's input starts at column lo
    gemm_f32_rows(cout, n, k, layer.weight, columns_.data(), c, static_cast<int>(stride_));
    for (int o = 0; o < cout; ++o) {
      float *p = c + o * stride_;
      const float b = layer.bias[o];
      for (int j = 0; j < n; ++j) {
        const float v = p[j] + b;
        p[j] = v < 0.0f ? 0.0f : v;  // max(v, 0) that keeps a NaN
      }
    }
    mirror_columns(dst, cout, lo, hi_[l]);
    arrived(l + 1, r);
  }

  Call &call_;
  const std::vector<RefinerLayer> &layers_;
  const int L_, W_, H_;
  const size_t stride_;                   // floats per channel of a stored row
  std::vector<std::vector<float>> rings_;  // layer l's last three input rows
  std::vector<float> columns_;             // the columns matrix of one row
  std::vector<float> result_;              // the last layer's output for one row
  std::vector<int> first_, end_;           // the rows layer l makes for the unit
  std::vector<int> lo_, hi_;               // and its columns
  int in_lo_ = 0, in_hi_ = 0;              // the columns of the input planes
};

// The network over the picture in units of band_rows rows by tile_cols
// columns, band by band (see Call for offset), the units counted in
// progress.
std::vector<double> run_units(const double *noisy, const double *estimate, int height, int width,
                              double sigma, const RefinerNet &net, const double *offset,
                              UnitProgress &progress, int band_rows, int tile_cols) {
  std::vector<double> out(static_cast<size_t>(height) * width);
  FirstError errors;
  const int bands = (height - 1) / band_rows + 1, tiles = (width - 1) / tile_cols + 1;
  if (1LL * bands * tiles > INT_MAX)
    throw std::invalid_argument("refine: too many units of work");
  const int units = bands * tiles;
  Call call{noisy, estimate, height, width, to_float(sigma / net.sigma_scale), &net,
            offset, out.data(), &progress, &errors};
#pragma omp parallel num_threads(team_for(units, 1))
  {
    std::unique_ptr<Pipeline> pipeline;
    guarded(errors, [&] { pipeline = std::make_unique<Pipeline>(call); });
#pragma omp for schedule(dynamic, 1)
    for (int u = 0; u < units; ++u) {
      guarded(errors, [&] {
        const int r0 = u / tiles * band_rows, c0 = u % tiles * tile_cols;
        pipeline->run(r0, static_cast<int>(std::min<long long>(height, 1LL * r0 + band_rows)), c0,
                  static_cast<int>(std::min<long long>(width, 1LL * c0 + tile_cols)));
        progress.unit_done(units);
      });
    }
  }
  errors.rethrow_if_any();
  return out;
}

}  // namespace

namespace detail {

std::vector<double> refine_in_units(const double *noisy, const double *estimate, int height,
                                    int width, double sigma, const RefinerNet &net,
                                    const std::function<void(int, int)> &rows_done,
                                    int band_rows, int tile_cols) {
  check_arguments(noisy, estimate, height, width, net);
  if (band_rows < 1 || tile_cols < 1 || tile_cols > kTileCols)
    throw std::invalid_argument("refine: units of at least one row and 1 to " +
                                std::to_string(kTileCols) + " columns");
  const BlasOneThread blas_one_thread;  // the products run inside the team's threads
  // f0: the network on a flat picture of the same width, row 0 (every row
  // of it is the same), in the same tiles: the same products on the same
  // columns give a flat part of the picture the same f to the bit, so its
  // correction is 0. Its units report no rows, but let the caller stop.
  UnitProgress flat_progress, progress{{}, height};
  if (rows_done) {
    flat_progress.report = [&](int) { rows_done(0, height); };
    progress.report = [&](int done) {
      if (done < height) rows_done(done, height);  // (height, height) comes last
    };
  }
  const std::vector<double> flat(2 * static_cast<size_t>(width), 0.0);
  const std::vector<double> f0 = run_units(flat.data(), flat.data(), 2, width, sigma, net,
                                           nullptr, flat_progress, band_rows, tile_cols);
  std::vector<double> out = run_units(noisy, estimate, height, width, sigma, net, f0.data(),
                                      progress, band_rows, tile_cols);
  if (rows_done) rows_done(height, height);
  return out;
}

}  // namespace detail

std::vector<double> refine(const double *noisy, const double *estimate, int height, int width,
                           double sigma, const RefinerNet &net,
                           const std::function<void(int, int)> &rows_done) {
  // bands enough for two units per thread of the team
  const long long team = default_team(), tiles = (width - 1LL) / kTileCols + 1;
  const long long bands = (2 * team + tiles - 1) / tiles;
  const int rows = static_cast<int>(
      std::clamp<long long>((height + bands - 1) / bands, kLeastBandRows, kBandRows));
  return detail::refine_in_units(noisy, estimate, height, width, sigma, net, rows_done, rows,
                                 kTileCols);
}

}  // namespace patchclass
