// Patch grid: counts, positions, the row-by-row flattening and the INFO line.
#include <gtest/gtest.h>

#include <stdexcept>

#include "pipeline/patch_grid.h"
#include "test_support.h"

namespace {

struct CountCase {
  int size, patch, overlap, expected;
};

TEST(NumPatches, CountsPositionsAlongOneAxis) {
  const CountCase cases[] = {
      {512, 7, 6, 506}, {7, 7, 6, 1}, {6, 7, 6, 0},  // step 1: size - patch + 1
      {10, 4, 1, 3},                                 // positions 0, 3, 6
      {11, 4, 1, 4},                                 // 0, 3, 6 and the clamped 7
      {7, 7, 0, 1},   {14, 7, 0, 2}, {15, 7, 0, 3},
  };
  for (const auto &c : cases)
    EXPECT_EQ(num_patches(c.size, c.patch, c.overlap), c.expected)
        << "size " << c.size << " patch " << c.patch << " overlap " << c.overlap;
}

TEST(NumPatches, RefusesBadOverlapAndNegativeCounts) {
  // Step 0 would divide by zero; a negative overlap or count is meaningless.
  EXPECT_THROW(num_patches(10, 4, 4), std::invalid_argument);
  EXPECT_THROW(num_patches(10, 4, 5), std::invalid_argument);
  EXPECT_THROW(num_patches(10, 4, -1), std::invalid_argument);
  EXPECT_THROW(num_patches(5, 7, 6), std::invalid_argument);  // d = -2: count -1
  // Each refusal names what is wrong: with a patch side below 1 there is no
  // overlap range to state ("0 .. patch - 1 = -1" says nothing useful).
  const struct {
    int size, patch, overlap;
    const char *message;
  } named[] = {
      {10, 4, 7, "num_patches: overlap must be in 0 .. patch - 1 = 3, got 7"},
      {10, 0, 0, "num_patches: patch side must be at least 1, got 0"},
      {10, -3, -4, "num_patches: patch side must be at least 1, got -3"},
  };
  for (const auto &c : named) {
    try {
      num_patches(c.size, c.patch, c.overlap);
      ADD_FAILURE() << "no exception for patch " << c.patch << ", overlap " << c.overlap;
    } catch (const std::invalid_argument &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Image with distinct values: pixel (r, c) = 100 r + c.
Eigen::MatrixXd ramp(int h, int w) {
  Eigen::MatrixXd m(h, w);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) m(r, c) = 100.0 * r + c;
  return m;
}

TEST(Image2Patches, SmallGridElementOrder) {
  const Eigen::MatrixXd img = ramp(3, 3);
  testsupport::CaptureFd out(1);
  Eigen::VectorXd **g = image2patches(img, 3, 3, 1, 2);
  const auto text = out.text();
  EXPECT_EQ(text, "INFO: the image is reduced to ( 2 , 2 ) patches.\n");
  EXPECT_EQ(g[0][0], (Eigen::Vector4d() << img(0, 0), img(0, 1), img(1, 0), img(1, 1)).finished());
  EXPECT_EQ(g[1][0], (Eigen::Vector4d() << img(1, 0), img(1, 1), img(2, 0), img(2, 1)).finished());
  free_grid(g, 2);
}

TEST(Image2Patches, StepOneMatchesEveryWindowAndClampedLastPosition) {
  // Step 1 (classify's overlap): every 7 x 7 window, top-left pixel (i, j).
  const Eigen::MatrixXd img = ramp(20, 30);
  testsupport::CaptureFd out(1);
  Eigen::VectorXd **g = image2patches(img, 20, 30, 6, 7);
  EXPECT_EQ(out.text(), "INFO: the image is reduced to ( 14 , 24 ) patches.\n");
  for (int i = 0; i < 14; ++i)
    for (int j = 0; j < 24; ++j) {
      ASSERT_EQ(g[i][j].size(), 49);
      for (int n = 0; n < 49; ++n) ASSERT_EQ(g[i][j][n], img(i + n / 7, j + n % 7));
    }
  free_grid(g, 14);

  // Step 3 on 11 pixels: positions 0, 3, 6 and the clamped 7.
  const Eigen::MatrixXd img2 = ramp(11, 11);
  testsupport::CaptureFd out2(1);
  Eigen::VectorXd **g2 = image2patches(img2, 11, 11, 1, 4);
  out2.text();
  const int pos[] = {0, 3, 6, 7};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(g2[i][j][0], img2(pos[i], pos[j]));
  free_grid(g2, 4);
}

TEST(Image2Patches, EmptyAndRefusedGrids) {
  // One pixel short of the patch: an empty grid, and the line shows R = 0.
  const Eigen::MatrixXd img = ramp(6, 10);
  testsupport::CaptureFd out(1);
  Eigen::VectorXd **g = image2patches(img, 6, 10, 6, 7);
  EXPECT_EQ(out.text(), "INFO: the image is reduced to ( 0 , 4 ) patches.\n");
  free_grid(g, 0);
  // A small step would give 2 rows of windows reading past a 6-row image.
  EXPECT_EQ(num_patches(6, 7, 4), 2);
  EXPECT_THROW(image2patches(ramp(6, 10), 6, 10, 4, 7), std::invalid_argument);
  // A matrix smaller than the stated size.
  EXPECT_THROW(image2patches(ramp(8, 8), 9, 9, 6, 7), std::invalid_argument);
}

TEST(VectorArray2Matrix, CopiesLeadingElementsOfLeadingVectors) {
  Eigen::VectorXd row[4];
  for (int j = 0; j < 4; ++j) row[j] = Eigen::VectorXd::LinSpaced(5, 10.0 * j, 10.0 * j + 4);
  Eigen::VectorXd *grid[2] = {nullptr, row};
  Eigen::MatrixXd M = Eigen::MatrixXd::Constant(2, 3, -1.0);
  vectorArray2Matrix(grid, 1, M);
  Eigen::MatrixXd expected(2, 3);
  expected << 0, 10, 20, 1, 11, 21;
  EXPECT_EQ(M, expected);
}

}  // namespace
