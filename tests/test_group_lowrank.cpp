// The groups' low-rank estimate: the leading eigenpairs against Eigen's full
// decomposition, and the whole estimate (matching, thresholds, iterations,
// averaging) against a naive evaluation of its definition on small pictures.
#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "core/symmetric_eigen.h"
#include "pipeline/group_lowrank.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using patchclass::GroupSettings;

// Each case is checked by eigenvalues, residual A V - V diag(values) and orthonormality, not by
// comparing vectors with Eigen's: a vector's sign is free, and inside a repeated eigenvalue so is
// the whole basis.
TEST(SymmetricEigen, LeadingPairsAgreeWithTheFullDecomposition) {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  struct Case {
    const char *what;
    MatrixXd A;
    double above;
  };
  std::vector<Case> cases;
  {  // a group's Gram matrix: 4 strong directions and noise, 36 x 45
    // Rows 0 to 3 get the scales 30, 25, 20 and 15. The 32 noise rows have eigenvalues averaging
    // about 45, so the limit 44 below cuts through the noise part of the spectrum instead of
    // falling into a wide gap.
    MatrixXd Y(36, 45);
    for (int i = 0; i < 36; ++i)
      for (int j = 0; j < 45; ++j) Y(i, j) = normal(rng) * (i < 4 ? 30.0 - 5 * i : 1.0);
    cases.push_back({"low rank and noise", Y * Y.transpose(), 44.0});
    cases.push_back({"every eigenvalue", Y * Y.transpose(), -1.0});
    // The limit lies above the whole spectrum, so the expected result is empty: no values and no
    // columns in V.
    cases.push_back({"none above", Y * Y.transpose(), 1e12});
  }
  {  // repeated eigenvalues: the identity plus rank 2 (a cluster of 23 ones)
    MatrixXd u(25, 2);
    for (int i = 0; i < 25; ++i) u(i, 0) = normal(rng), u(i, 1) = normal(rng);
    cases.push_back({"a cluster of equal eigenvalues", MatrixXd::Identity(25, 25) + u * u.transpose(), 0.5});
  }
  {  // already diagonal, and zero
    VectorXd d(9);
    // Since 5 and 9 share no factor, this is a permutation of 1 to 9 (1, 6, 2, 7, 3, 8, 4, 9, 5).
    // The limit 3.5 therefore selects the six values 4 to 9, which are scattered along the
    // diagonal.
    for (int i = 0; i < 9; ++i) d[i] = (i * 5) % 9 + 1.0;
    cases.push_back({"diagonal", MatrixXd(d.asDiagonal()), 3.5});
    cases.push_back({"zero", MatrixXd::Zero(6, 6), -1.0});
    cases.push_back({"1 x 1", MatrixXd::Constant(1, 1, 2.0), 1.0});
  }
  // One scratch object serves all cases, whose sizes go from 36 down to 1, so anything left in it
  // by a larger matrix must not affect a smaller one.
  patchclass::SymmetricEigenScratch s;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VectorXd values;
    MatrixXd V;
    patchclass::eigenpairs_above(c.A, c.above, values, V, s);
    const Eigen::SelfAdjointEigenSolver<MatrixXd> full(c.A);
    const int n = static_cast<int>(c.A.rows());
    // The lower bound of 1 turns the relative tolerances into absolute ones for small matrices and
    // keeps them above zero for the zero matrix.
    const double scale = std::max(1.0, c.A.norm());
    // eigenvalues within rounding of zero are never selected (the zero
    // matrix has no pairs); the cases keep their others far above that
    int first = 0;
    while (first < n && !(full.eigenvalues()[first] > std::max(c.above, 1e-13 * scale))) ++first;
    // Eigen sorts eigenvalues in ascending order, so the selected ones are the last m, and
    // eigenpairs_above must return its values in ascending order too.
    const int m = n - first;
    ASSERT_EQ(values.size(), m);
    ASSERT_EQ(V.cols(), m);
    // With m = 0 there is nothing to take a maximum of, and maxCoeff needs a non-empty matrix.
    const double value_err = m ? (values - full.eigenvalues().tail(m)).cwiseAbs().maxCoeff() : 0.0;
    const double residual = m ? (c.A * V - V * values.asDiagonal()).cwiseAbs().maxCoeff() : 0.0;
    const double orth = m ? (V.transpose() * V - MatrixXd::Identity(m, m)).cwiseAbs().maxCoeff() : 0.0;
    std::printf("%-32s %2d of %2d pairs: eigenvalues %.1e, residual %.1e, orthonormality %.1e "
                "(|A| %.1e)\n", c.what, m, n, value_err, residual, orth, scale);
    EXPECT_LE(value_err, 1e-12 * scale);
    EXPECT_LE(residual, 1e-12 * scale);
    EXPECT_LE(orth, 1e-12);
  }
}

// The definition, evaluated directly: brute-force matching with the same
// order (distance, then position; the reference first), the thresholds from
// a Jacobi SVD of each centred group, and plain double sums of the estimates.
std::vector<double> naive_groups(const std::vector<double> &y, int H, int W, double sigma,
                                 const GroupSettings &s) {
  const int p = s.side, R = s.radius;
  // Start positions along one axis, with the last possible one added when the step misses it: n =
  // 24, p = 3, step 2 gives 0, 2, ..., 20 and then 21. It needs n >= p, or g is empty when back()
  // is read.
  auto grid = [&](int n) {
    std::vector<int> g;
    for (int x = 0; x <= n - p; x += s.step) g.push_back(x);
    if (g.back() != n - p) g.push_back(n - p);
    return g;
  };
  const std::vector<int> ri = grid(H), rj = grid(W);
  std::vector<double> x = y, yt(y.size());
  std::vector<std::vector<int>> groups;
  double st = sigma;
  for (int it = 0; it < s.iterations; ++it) {
    const std::vector<double> *from = &y;
    if (it > 0) {
      double res = 0.0;
      for (size_t n = 0; n < y.size(); ++n) {
        // Mixes a share delta of the removed residual back into the estimate. The noise level for
        // this pass is then what remains of sigma^2 after the mean squared change res / N, held at
        // zero so that the root stays real.
        yt[n] = x[n] + s.delta * (y[n] - x[n]);
        res += (y[n] - yt[n]) * (y[n] - yt[n]);
      }
      st = s.gamma * std::sqrt(std::max(sigma * sigma - res / y.size(), 0.0));
      from = &yt;
    }
    if (it == 0 || it % s.rematch == 0) {
      // Later matching compares patches of the estimate x, not of the mixed picture yt that the
      // groups are filled from. Passes without a rematch keep the earlier positions but read new
      // pixel values.
      const std::vector<double> &M = it == 0 ? y : x;
      groups.clear();
      for (int r0 : ri)
        for (int c0 : rj) {
          std::vector<std::pair<double, int>> cand;
          // The window is clipped to valid patch positions: in a corner with R = 4 only 5 x 5 = 25
          // candidates remain, so a group may be smaller than s.group.
          for (int r = std::max(0, r0 - R); r <= std::min(H - p, r0 + R); ++r)
            for (int c = std::max(0, c0 - R); c <= std::min(W - p, c0 + R); ++c) {
              double d = 0.0;
              for (int a = 0; a < p; ++a)
                for (int b = 0; b < p; ++b) {
                  const double e = M[(r0 + a) * W + c0 + b] - M[(r + a) * W + c + b];
                  d += e * e;
                }
              // The distance -1 puts the reference ahead of identical patches at distance 0; other
              // ties go to the smaller position index.
              cand.emplace_back(r == r0 && c == c0 ? -1.0 : d, r * W + c);
            }
          std::sort(cand.begin(), cand.end());
          std::vector<int> members;
          for (int k = 0; k < std::min<int>(s.group, cand.size()); ++k) members.push_back(cand[k].second);
          groups.push_back(members);
        }
    }
    std::vector<double> sum(y.size(), 0.0), count(y.size(), 0.0);
    for (const std::vector<int> &members : groups) {
      const int n = static_cast<int>(members.size());
      MatrixXd Y(p * p, n);
      for (int k = 0; k < n; ++k)
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) Y(a * p + b, k) = (*from)[members[k] + a * W + b];
      // The mean patch is taken out before shrinking and added back afterwards, so only deviations
      // from it are reduced. A group of one patch has no deviation and comes back unchanged.
      const VectorXd m = Y.rowwise().mean();
      Y.colwise() -= m;
      const Eigen::JacobiSVD<MatrixXd> svd(Y, Eigen::ComputeThinU);
      MatrixXd Z = MatrixXd::Zero(p * p, n);
      for (int i = 0; i < svd.singularValues().size(); ++i) {
        const double sv = svd.singularValues()[i];
        // Estimates the noise-free singular value. With n = 10 and st = 12 the noise part is 9 *
        // 144 = 1296, so sv = 60 gives t = 48, while any sv up to 36 gives t = 0 and is dropped.
        // Testing t > 0 also avoids dividing by a zero t or sv.
        const double t = std::sqrt(std::max(sv * sv - (n - 1) * st * st, 0.0));
        const double g = t > 0.0 ? std::max(sv - s.c * std::sqrt(double(n)) * st * st / t, 0.0) / sv : 0.0;
        const VectorXd u = svd.matrixU().col(i);
        // Projecting Y on u already carries the factor sv and the right singular vector, so g is a
        // pure gain from 0 to 1 and the thin U is enough.
        Z += g * u * (u.transpose() * Y);
      }
      Z.colwise() += m;
      for (int k = 0; k < n; ++k)
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) {
            sum[members[k] + a * W + b] += Z(a * p + b, k);
            count[members[k] + a * W + b] += 1.0;
          }
    }
    // The count is above zero at every pixel as long as the step does not exceed the patch side,
    // because each reference patch belongs to its own group.
    for (size_t n = 0; n < y.size(); ++n) x[n] = sum[n] / count[n];
  }
  return x;
}

TEST(GroupLowRank, EstimateEqualsTheDefinitionOnSmallPictures) {
  std::mt19937 rng(8);
  std::normal_distribution<double> normal(0.0, 12.0);
  struct Case {
    const char *what;
    int H, W;
    GroupSettings s;
  };
  GroupSettings small;  // a small group, window and patch: all of the paths in 24 x 29
  small.side = 3;
  small.group = 10;
  small.step = 2;
  small.radius = 4;
  GroupSettings once = small;
  once.iterations = 1;
  GroupSettings tiny = small;  // fewer positions in the window than the group size
  tiny.group = 40;
  const Case cases[] = {{"defaults", 40, 37, GroupSettings{}},
                        {"3 x 3 patches, 3 iterations", 24, 29, small},
                        {"one iteration", 24, 29, once},
                        {"groups larger than the windows", 9, 11, tiny}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> y(static_cast<size_t>(c.H) * c.W);
    // A vertical edge of 90 gray levels with a ripple along the rows, so that groups contain real
    // structure besides the noise.
    for (int r = 0; r < c.H; ++r)
      for (int q = 0; q < c.W; ++q)
        y[r * c.W + q] = (q > c.W / 2 ? 160.0 : 70.0) + 20.0 * std::sin(0.7 * r) + normal(rng);
    const std::vector<double> want = naive_groups(y, c.H, c.W, 12.0, c.s);
    const int before = omp_get_max_threads();
    // Both thread counts are held against the same serial reference, and the previous setting is
    // restored after the loop for later tests.
    for (int threads : {1, 3}) {
      omp_set_num_threads(threads);
      const std::vector<double> got = patchclass::group_lowrank(y.data(), c.H, c.W, 12.0, 255.0, c.s, nullptr);
      double worst = 0.0, change = 0.0;
      for (size_t n = 0; n < y.size(); ++n) {
        worst = std::max(worst, std::fabs(got[n] - want[n]));
        change = std::max(change, std::fabs(got[n] - y[n]));
      }
      std::printf("%-32s %d threads: largest difference from the definition %.1e gray levels "
                  "(largest change of a pixel %.1f)\n", c.what, threads, worst, change);
      EXPECT_LT(worst, 1e-9);
      EXPECT_GT(change, 1.0);  // the estimate really denoises
    }
    omp_set_num_threads(before);
  }
}

// The factors stay within the double range for the pixels themselves (180 * 2^1000 is finite),
// while squares near 2^1200 or 2^-1200 are not representable. Scaling by a power of two leaves the
// mantissa alone, which is why exact equality can be asked for.
TEST(GroupLowRank, PicturesFarFromTheUsualScaleGiveTheScaledEstimate) {
  // A noisy step scaled by powers of two whose squares overflow or underflow:
  // the estimate is the ordinary one scaled, to the bit.
  std::mt19937 rng(4);
  std::normal_distribution<double> normal(0.0, 10.0);
  const int H = 30, W = 34;
  std::vector<double> y(H * W);
  for (int n = 0; n < H * W; ++n) y[n] = (n % W < W / 2 ? 60.0 : 180.0) + normal(rng);
  const GroupSettings s;
  const std::vector<double> plain = patchclass::group_lowrank(y.data(), H, W, 10.0, 255.0, s, nullptr);
  for (int k : {600, -600, 1000}) {
    std::vector<double> big(y);
    for (double &v : big) v = std::ldexp(v, k);
    // The picture, the noise level and the 255.0 must be scaled together, or the call would
    // describe a different problem.
    const std::vector<double> got = patchclass::group_lowrank(
        big.data(), H, W, std::ldexp(10.0, k), std::ldexp(255.0, k), s, nullptr);
    int differ = 0;
    // A NaN pixel also counts as differing, since it compares unequal to everything.
    for (int n = 0; n < H * W; ++n) differ += got[n] != std::ldexp(plain[n], k);
    std::printf("picture times 2^%d: %d of %d pixels differ from the scaled estimate\n", k, differ, H * W);
    EXPECT_EQ(differ, 0);
  }
}

TEST(GroupLowRank, ProgressCountsEveryRowOfEveryIteration) {
  std::vector<double> y(50 * 45);
  for (size_t n = 0; n < y.size(); ++n) y[n] = 100.0 + 30.0 * std::cos(0.3 * n);
  GroupSettings s;  // 3 iterations, matched at 0 and 2: rows twice there
  std::vector<std::vector<int>> seen(s.iterations);
  // Three slots match the three default iterations; the callback indexes by iteration, so a larger
  // default needs a larger array.
  int total[3] = {0, 0, 0};
  // The callback appends without a lock, so the test relies on progress calls not overlapping.
  patchclass::group_lowrank(y.data(), 50, 45, 5.0, 255.0, s, [&](int it, int done, int all) {
    seen[it].push_back(done);
    total[it] = all;
  });
  const int rows = 12;  // reference rows 0, 4, ..., 40 and 44
  // A pass that matches goes through the reference rows twice, 24 steps here, and a pass that
  // reuses its groups only once, 12 steps.
  EXPECT_EQ(total[0], 2 * rows);
  EXPECT_EQ(total[1], rows);
  EXPECT_EQ(total[2], 2 * rows);
  for (int it = 0; it < s.iterations; ++it) {
    ASSERT_FALSE(seen[it].empty());
    // Equal neighbours are allowed; what must hold is that progress never runs backwards and ends
    // exactly at the total.
    EXPECT_TRUE(std::is_sorted(seen[it].begin(), seen[it].end()));
    EXPECT_EQ(seen[it].back(), total[it]);
  }
}

}  // namespace
