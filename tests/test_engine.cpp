// The streaming EM engine against the reference path (patch grid +
// calc_responsibilities + update_PPCA): labels (also under a mixture far
// from 0, against the per-patch densities), one maximisation step,
// statistics against naive sums on a tiny image, tiles summed in order, and
// bit-identical labels, mixture and standard error for any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "classify.h"
#include "core/grid.h"
#include "core/mixture.h"
#include "em_fixtures.h"
#include "mixture/builtin.h"
#include "mixture/mixture.h"
#include "mixture/ppca_update.h"
#include "patchclass.h"
#include "pipeline/em_engine.h"
#include "pipeline/patch_grid.h"
#include "test_support.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using patchclass::Mixture;
using patchclass::Statistics;
namespace model = patchclass::model;

constexpr int kH = 64, kW = 80, kR = kH - 6, kC = kW - 6;
constexpr double kSigma = 10.0;

patchclass::ImageView view_of(const std::vector<double> &img, int h, int w) {
  return patchclass::ImageView::row_major(img.data(), h, w);
}

// The reference path: N expectation steps, N - 1 maximisation steps.
struct Reference {
  Mixture mixture;
  patchclass::GridOwner patches, resp;
  Eigen::MatrixXi labels;

  Reference(const std::vector<double> &img, int h, int w, int iterations, double sigma) {
    testsupport::CaptureFd out(1);
    read_config(model::kD, model::kQ, model::kK, mixture.prior_array(), mixture.mu_array(),
                mixture.W_array());
    Eigen::MatrixXd image(h, w);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) image(r, c) = img[static_cast<size_t>(r) * w + c];
    const int R = h - 6, C = w - 6;
    patches.rows = resp.rows = R;
    patches.grid = image2patches(image, h, w, 6, 7);
    labels.resize(R, C);
    for (int it = 0; it < iterations; ++it) {
      calc_responsibilities(patches.grid, mixture.W_array(), mixture.mu_array(),
                            mixture.prior_array(), R, C, model::kD, model::kQ, sigma, resp.grid,
                            labels);
      if (it < iterations - 1)
        update_PPCA(patches.grid, resp.grid, mixture.prior_array(), model::kK, R, C, sigma,
                    mixture.mu_array(), mixture.W_array());
    }
  }
};

// max |a - b| / max |b|
double relative_error(const MatrixXd &a, const MatrixXd &b) {
  return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

// Largest relative error over priors, means and W W^T.
double mixture_error(const Mixture &got, const Mixture &ref) {
  double e = relative_error(got.prior(), ref.prior());
  for (int k = 0; k < model::kK; ++k) {
    e = std::max(e, relative_error(got.mu(k), ref.mu(k)));
    e = std::max(e, relative_error(got.W(k) * got.W(k).transpose(),
                                   ref.W(k) * ref.W(k).transpose()));
  }
  return e;
}

TEST(Engine, LabelsMatchTheReferencePathExceptNearTies) {
  const std::vector<double> img = testsupport::natural_scene(kH, kW, kSigma);
  for (int iterations : {1, 3}) {
    SCOPED_TRACE(iterations);
    const Reference ref(img, kH, kW, iterations, kSigma);
    Mixture mixture = builtin_mixture();
    std::vector<int> labels(kR * kC);
    patchclass::EngineOptions options;
    options.iterations = iterations;
    options.sigma = kSigma;
    patchclass::run_em(view_of(img, kH, kW), mixture, options, labels.data());

    int differ = 0, near_ties = 0;
    for (int i = 0; i < kR; ++i)
      for (int j = 0; j < kC; ++j) {
        VectorXd g = ref.resp.grid[i][j];
        std::sort(g.data(), g.data() + g.size());
        // responsibilities are the weighted densities over one common sum
        const bool tie = (g[model::kK - 1] - g[model::kK - 2]) < 1e-9 * g[model::kK - 1];
        near_ties += tie;
        if (labels[i * kC + j] != ref.labels(i, j) && !tie) ++differ;
      }
    std::printf("N = %d: %d of %d labels differ from the reference (%d near ties); mixture "
                "error %.3g\n", iterations, differ, kR * kC, near_ties,
                mixture_error(mixture, ref.mixture));
    EXPECT_EQ(differ, 0);
    EXPECT_LT(mixture_error(mixture, ref.mixture), 1e-9);
  }
}

TEST(Engine, OneMaximisationStepMatchesUpdatePpcaWholeAndInTiles) {
  const std::vector<double> img = testsupport::natural_scene(kH, kW, kSigma);
  const Reference ref(img, kH, kW, 2, kSigma);  // E, M, E: the mixture after one M-step

  // Whole image through the engine's pass.
  Mixture whole = builtin_mixture();
  Statistics stats;
  patchclass::expectation_pass(view_of(img, kH, kW), whole, kSigma, {}, nullptr, &stats, nullptr);
  em::maximise(whole, stats, kSigma);

  // Tiles of the public interface: 3 x 2 tiles whose patch positions cover
  // the image once (neighbouring tiles share 6 pixels), summed in tile order.
  patchclass_mixture start, tiled;
  ASSERT_EQ(patchclass_mixture_builtin(&start), 0);
  tiled = start;
  patchclass_statistics sum, part;
  patchclass_statistics_clear(&sum);
  const int row_cuts[] = {0, 20, 41, kR}, col_cuts[] = {0, 37, kC};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 2; ++b) {
      const int r0 = row_cuts[a], r1 = row_cuts[a + 1], c0 = col_cuts[b], c1 = col_cuts[b + 1];
      const int th = r1 - r0 + 6, tw = c1 - c0 + 6;
      std::vector<double> tile(static_cast<size_t>(th) * tw);
      for (int r = 0; r < th; ++r)
        for (int c = 0; c < tw; ++c) tile[static_cast<size_t>(r) * tw + c] = img[(r0 + r) * kW + c0 + c];
      ASSERT_EQ(patchclass_tile_statistics(&start, tile.data(), th, tw, kSigma, &part, nullptr), 0)
          << patchclass_last_error();
      patchclass_statistics_add(&sum, &part);
    }
  EXPECT_EQ(sum.patches, kR * kC);
  const double stats_error = relative_error(Statistics::from_public(sum).G, stats.G);
  ASSERT_EQ(patchclass_maximise(&tiled, &sum, kSigma), 0) << patchclass_last_error();

  const double e_whole = mixture_error(whole, ref.mixture);
  const double e_tiles = mixture_error(Mixture::from_public(tiled), ref.mixture);
  std::printf("one M-step vs update_PPCA: whole %.3g, tiles %.3g; tile G vs whole G %.3g\n",
              e_whole, e_tiles, stats_error);
  EXPECT_LT(e_whole, 1e-9);
  EXPECT_LT(e_tiles, 1e-9);
  EXPECT_LT(stats_error, 1e-12);
}

// Picture and means far from 0 against sigma (offset 1e12, sigma 0.01): the
// pass gives the labels of a per-patch evaluation with gaussian_density_EM,
// as the exported expectation step does.
TEST(Engine, LabelsUnderAMixtureFarFromZeroMatchThePerPatchDensities) {
  const double offset = 1e12, sigma = 0.01;
  std::vector<double> img = testsupport::natural_scene(kH, kW, sigma);
  for (double &v : img) v += offset;
  Mixture m = builtin_mixture();
  for (int k = 0; k < model::kK; ++k) m.mu(k).array() += offset;
  std::vector<int> labels(kR * kC);
  patchclass::expectation_pass(view_of(img, kH, kW), m, sigma, {}, labels.data(), nullptr,
                               nullptr);

  const double sigma2 = sigma * sigma;
  std::vector<MatrixXd> Ut(model::kK);
  std::vector<VectorXd> w(model::kK);
  for (int k = 0; k < model::kK; ++k) {
    MatrixXd M = m.W(k) * m.W(k).transpose();
    deduce_eigens(M, model::kQ, model::kD, k, model::kK, sigma2, true, true, Ut[k], w[k]);
  }
  int differ = 0, not_fallback = 0;
  VectorXd x(model::kD);
  for (int i = 0; i < kR; ++i)
    for (int j = 0; j < kC; ++j) {
      for (int a = 0; a < 7; ++a)
        for (int b = 0; b < 7; ++b) x[a * 7 + b] = img[(i + a) * kW + j + b];
      VectorXd p(model::kK);
      testsupport::CaptureFd err(2);  // overflowing densities report themselves
      for (int k = 0; k < model::kK; ++k)
        p[k] = m.prior()[k] * gaussian_density_EM(x, m.mu(k), w[k], Ut[k], sigma2,
                                                   static_cast<int>(w[k].size()));
      err.text();
      int label = 0;
      for (int k = 1; k < model::kK; ++k)
        if (p[k] > p[label]) label = k;
      const double t = p.sum();
      if (!(std::isfinite(t) && t != 0.0)) label = model::kK - 1;
      else ++not_fallback;
      differ += label != labels[i * kC + j];
    }
  std::printf("offset 1e12, sigma 0.01: %d of %d labels differ from the per-patch densities "
              "(%d patches explained)\n", differ, kR * kC, not_fallback);
  EXPECT_EQ(differ, 0);
  EXPECT_GT(not_fallback, kR * kC / 4);  // the densities decide, not the fallback
}

TEST(Engine, StatisticsEqualNaiveSumsOnATinyImage) {
  // 9 x 10 pixels: 3 x 4 patches. Responsibilities from the reference step.
  const int h = 9, w = 10, R = 3, C = 4;
  const std::vector<double> img = testsupport::natural_scene(h, w, kSigma);
  const Reference ref(img, h, w, 1, kSigma);
  const Mixture &m = ref.mixture;
  Statistics naive = Statistics::zero();
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) {
      const VectorXd &x = ref.patches.grid[i][j];
      const VectorXd &g = ref.resp.grid[i][j];
      for (int k = 0; k < model::kK; ++k) {
        const int off = model::factor_offset(k), n = model::factor_count(k);
        const VectorXd y = x - m.mu(k);      // D
        const VectorXd t = m.W(k).transpose() * y;  // n_k
        naive.N[k] += g[k];
        naive.s.col(k) += g[k] * y;
        naive.G.middleCols(off, n) += g[k] * y * t.transpose();
        naive.h.segment(off, n) += g[k] * t;
      }
    }
  Statistics got;
  patchclass::expectation_pass(view_of(img, h, w), m, kSigma, {}, nullptr, &got, nullptr);
  const double eN = relative_error(got.N, naive.N), es = relative_error(got.s, naive.s);
  const double eG = relative_error(got.G, naive.G), eh = relative_error(got.h, naive.h);
  std::printf("statistics vs naive sums: N %.3g, s %.3g, G %.3g, h %.3g\n", eN, es, eG, eh);
  EXPECT_EQ(got.patches, R * C);
  EXPECT_LT(std::max({eN, es, eG, eh}), 1e-11);
}

TEST(Engine, PassOverARowListEqualsPassesOverThoseRows) {
  // Rows {3, 4, 5, 20, 21}: the statistics of one pass over the list equal
  // those of passes over the two sub-pictures that hold those rows, and the
  // progress counts the rows of the list.
  const std::vector<double> img = testsupport::natural_scene(kH, kW, kSigma);
  const Mixture m = builtin_mixture();
  const std::vector<int> rows = {3, 4, 5, 20, 21};
  patchclass::PassOptions pass;
  pass.rows = &rows;
  int last_done = 0, last_total = 0;
  pass.progress = [&](int, int done, int total) {
    last_done = done;
    last_total = total;
  };
  Statistics got;
  patchclass::expectation_pass(view_of(img, kH, kW), m, kSigma, pass, nullptr, &got, nullptr);
  Statistics want = Statistics::zero();
  for (const auto &[first, count] : {std::pair<int, int>{3, 3}, {20, 2}}) {
    Statistics part;
    const auto sub = patchclass::ImageView::row_major(img.data() + first * kW, count + 6, kW);
    patchclass::expectation_pass(sub, m, kSigma, {}, nullptr, &part, nullptr);
    want += part;
  }
  const double eN = relative_error(got.N, want.N), eG = relative_error(got.G, want.G);
  std::printf("row list vs sub-pictures: N %.3g, G %.3g\n", eN, eG);
  EXPECT_EQ(got.patches, 5.0 * kC);
  EXPECT_LT(std::max(eN, eG), 1e-13);
  EXPECT_EQ(last_done, 5);
  EXPECT_EQ(last_total, 5);
}

TEST(Engine, FinalVisitorSeesEveryChunkOfTheLastPassOnce) {
  const std::vector<double> img = testsupport::natural_scene(kH, kW, kSigma);
  Mixture mixture = builtin_mixture();
  std::vector<int> labels(kR * kC);
  std::vector<double> resp(static_cast<size_t>(kR) * kC * model::kK);
  std::vector<int> seen(kR * kC, 0);       // visits per patch position
  std::vector<int> wrong_patch(kR, 0);     // per block: patch values not the image's
  std::vector<double> wrong_resp(kR, 0.0); // per block: largest |gamma - responsibilities output|
  std::vector<const Mixture *> visited_mixture(kR, nullptr);  // per block
  patchclass::EngineOptions options;
  options.iterations = 2;
  options.sigma = kSigma;
  options.responsibilities = resp.data();
  options.final_visitor = [&](const patchclass::ChunkView &v) {
    visited_mixture[v.block] = v.mixture;
    for (int m = 0; m < v.L; ++m) {
      const int j = v.col0 + m;
      ++seen[v.row * kC + j];
      for (int a = 0; a < 7; ++a)
        for (int b = 0; b < 7; ++b)
          wrong_patch[v.block] +=
              v.patches[m * model::kD + a * 7 + b] != img[(v.row + a) * kW + j + b];
      for (int k = 0; k < model::kK; ++k)
        wrong_resp[v.block] = std::max(
            wrong_resp[v.block], std::fabs(v.responsibilities[m * model::kK + k] -
                                           resp[(static_cast<size_t>(v.row) * kC + j) * model::kK + k]));
    }
  };
  patchclass::run_em(view_of(img, kH, kW), mixture, options, labels.data());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kR * kC);
  EXPECT_EQ(std::accumulate(wrong_patch.begin(), wrong_patch.end(), 0), 0);
  EXPECT_EQ(*std::max_element(wrong_resp.begin(), wrong_resp.end()), 0.0);
  // the final mixture, after the maximisation step
  EXPECT_EQ(std::count(visited_mixture.begin(), visited_mixture.end(), &mixture), kR);
}

TEST(Engine, MessagesOfOneChunkComePatchByPatch) {
  // A constant picture at sigma 0.01: every patch's sum overflows, and its
  // messages are a density line, then its block. A 7 x 7 picture (one patch)
  // gives one patch's messages; a 7 x 40 picture (34 patches in one chunk)
  // must give the same for each patch in turn, not all density lines first.
  testsupport::ThreadCount restore(omp_get_max_threads());
  auto run = [](int w) {
    const std::vector<double> img(7 * w, 90.0);
    testsupport::CaptureFd out(1), err(2);
    int *labels = classify(img.data(), 7, w, 7, 1, 0.01);
    EXPECT_NE(labels, nullptr) << classify_last_error();
    classify_free(labels);
    return err.text();
  };
  const std::string one = run(7);
  ASSERT_NE(one.find("ERROR: find inf density"), std::string::npos) << one;
  ASSERT_NE(one.find("col_id : 0\n"), std::string::npos) << one;
  std::string expected;
  for (int j = 0; j < 34; ++j) {
    std::string patch = one;
    patch.replace(patch.find("col_id : 0\n"), 11, "col_id : " + std::to_string(j) + "\n");
    expected += patch;
  }
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    EXPECT_EQ(run(40), expected) << threads << " threads";
  }
}

TEST(Engine, LabelsMixtureAndStandardErrorAreIdenticalForAnyThreadCount) {
  // A ramp at sigma 1e-3: patches the components explain exactly have
  // infinite densities (reported twice: density line and sum block), the
  // others fall back silently. 30 x 120 gives 24 x 114 patches.
  const int h = 30, w = 120;
  std::vector<double> img(static_cast<size_t>(h) * w);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) img[static_cast<size_t>(r) * w + c] = 50.0 + 3.0 * r + 0.5 * c;
  img[5 * w + 80] += 40.0;  // a few patches that are not a plain ramp
  testsupport::ScopedWorkDir dir;
  testsupport::ThreadCount restore(omp_get_max_threads());

  std::string ref_err;
  std::vector<int> ref_labels;
  patchclass_mixture ref_mixture;
  bool first = true;
  for (int threads : testsupport::thread_counts()) {
    for (int run = 0; run < 2; ++run) {
      omp_set_num_threads(threads);
      std::string err;
      int *labels = nullptr;
      {
        testsupport::CaptureFd out(1), e(2);
        labels = classify(img.data(), h, w, 7, 2, 1e-3);
        err = e.text();
      }
      ASSERT_NE(labels, nullptr) << classify_last_error();
      std::vector<int> got(labels, labels + (h - 6) * (w - 6));
      classify_free(labels);
      patchclass_options opt;
      patchclass_options_init(&opt);
      opt.iterations = 3;
      opt.sigma = kSigma;
      const std::vector<double> scene = testsupport::natural_scene(kH, kW, kSigma);
      patchclass_result *res = patchclass_fit(scene.data(), kH, kW, &opt);
      ASSERT_NE(res, nullptr) << patchclass_last_error();
      if (first) {
        ref_err = err;
        ref_labels = got;
        ref_mixture = res->mixture;
        first = false;
        const size_t blocks = testsupport::lines(err).size();
        std::printf("stderr of the reference run: %zu bytes, %zu lines\n", err.size(), blocks);
        EXPECT_NE(err.find("ERROR: find inf density"), std::string::npos);
        EXPECT_NE(err.find("problem patch: row_id"), std::string::npos);
      } else {
        EXPECT_EQ(err, ref_err) << threads << " threads, run " << run;
        EXPECT_EQ(got, ref_labels) << threads << " threads, run " << run;
        EXPECT_EQ(std::memcmp(&res->mixture, &ref_mixture, sizeof ref_mixture), 0)
            << threads << " threads, run " << run << ": mixture differs";
      }
      patchclass_result_free(res);
    }
  }
}

}  // namespace
