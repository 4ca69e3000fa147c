// Image output: the built-in colour map, imwrite (matrix layout, rounding,
// channel order, ignored failures, its INFO line, refused arguments) and
// print_patch_map (the 20-label palette byte for byte, the observed-range
// mode, label clamping, picture sizes, the empty map). Pictures are read
// back with the library's own reader; one of them is cross-checked with
// python3-pil.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "io_png.h"
#include "core/data_provider.h"
#include "output/image_output.h"
#include "test_support.h"

namespace {

using Rgb = std::array<int, 3>;

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// A PNG read back with read_png_u8.
struct Picture {
  size_t nx = 0, ny = 0, nc = 0;
  std::unique_ptr<unsigned char[], FreeDeleter> data;
  int at(size_t x, size_t y, size_t c) const { return data[c * nx * ny + y * nx + x]; }
  Rgb rgb(size_t x, size_t y) const { return {at(x, y, 0), at(x, y, 1), at(x, y, 2)}; }
};

Picture read_picture(const char *name) {
  Picture p;
  p.data.reset(read_png_u8(name, &p.nx, &p.ny, &p.nc));
  return p;
}

std::string info_line(const std::string &name) {
  return "INFO: write the image " + name + " to local folder.\n";
}

// Runs imwrite and returns what it printed on standard output.
std::string imwrite_output(const char *name, Eigen::MatrixXd *channels, int count) {
  testsupport::CaptureFd out(1);
  imwrite(name, channels, count);
  return out.text();
}

// The jet ramp, recomputed from its formula, with colours 60 and 63 black and white.
double jet(int e, int channel) {
  const int shift[3] = {23, 7, -9};  // red, green, blue rise at e = shift and fall 48 later
  const double v = std::min((e - shift[channel]) / 16.0, (shift[channel] + 48 - e) / 16.0);
  if (e == 60) return 0.0;
  if (e == 63) return 1.0;
  return std::clamp(v, 0.0, 1.0);
}

// The bytes colour e ends up as in a file: round(value * 255), halves up.
Rgb colour_bytes(int e) {
  Rgb out;
  for (int c = 0; c < 3; ++c) out[c] = static_cast<int>(std::floor(jet(e, c) * 255.0 + 0.5));
  return out;
}

TEST(Colormap, MatchesTheJetRampFormula) {
  double worst = 0.0;
  for (int c = 0; c < 3; ++c)
    for (int e = 0; e < 64; ++e) {
      const double got = DataProvider::colormap[c * 64 + e];
      worst = std::max(worst, std::fabs(got - jet(e, c)));
      EXPECT_EQ(got, jet(e, c)) << "colour " << e << " channel " << c;
    }
  std::printf("colormap: largest difference from the formula %g\n", worst);
  // A few entries written out by hand, to guard the reference itself.
  const std::pair<int, Rgb> samples[] = {{0, {0, 0, 9}}, {24, {1, 16, 15}}, {40, {16, 15, 0}},
                                         {56, {15, 0, 0}}, {62, {9, 0, 0}}};
  for (const auto &s : samples)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(DataProvider::colormap[c * 64 + s.first] * 16.0, s.second[c]) << "colour " << s.first;
}

TEST(Imwrite, LayoutRoundingAndChannels) {
  testsupport::ScopedWorkDir dir;

  // 1 x 1, one channel: a gray PNG of one pixel.
  Eigen::MatrixXd one(1, 1);
  one(0, 0) = 77.0;
  EXPECT_EQ(imwrite_output("one.png", &one, 1), info_line("one.png"));
  Picture p = read_picture("one.png");
  ASSERT_NE(p.data, nullptr);
  EXPECT_EQ(p.nx, 1u);
  EXPECT_EQ(p.ny, 1u);
  EXPECT_EQ(p.nc, 1u);
  EXPECT_EQ(p.at(0, 0, 0), 77);

  // 2 rows x 3 columns: 3 wide, 2 high, matrix rows are picture rows.
  // Row 1 holds the rounding cases 127.5 -> 128, -3 -> 0, 300 -> 255.
  Eigen::MatrixXd m(2, 3);
  m << 10, 20, 30,
       127.5, -3, 300;
  EXPECT_EQ(imwrite_output("two_by_three.png", &m, 1), info_line("two_by_three.png"));
  p = read_picture("two_by_three.png");
  ASSERT_NE(p.data, nullptr);
  EXPECT_EQ(p.nx, 3u);
  EXPECT_EQ(p.ny, 2u);
  const int expected[2][3] = {{10, 20, 30}, {128, 0, 255}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(p.at(x, y, 0), expected[y][x]) << "x " << x << " y " << y;

  // Three channels: RGB, channel c of pixel (row i, column j) from matrix c.
  const int rows = 3, cols = 5;
  Eigen::MatrixXd rgb[3];
  for (int c = 0; c < 3; ++c) {
    rgb[c].resize(rows, cols);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) rgb[c](i, j) = 60 * c + 10 * i + j;
  }
  EXPECT_EQ(imwrite_output("rgb.png", rgb, 3), info_line("rgb.png"));
  p = read_picture("rgb.png");
  ASSERT_NE(p.data, nullptr);
  ASSERT_EQ(p.nc, 3u);
  EXPECT_EQ(p.nx, size_t(cols));
  EXPECT_EQ(p.ny, size_t(rows));
  size_t bad = 0;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) bad += p.at(j, i, c) != 60 * c + 10 * i + j;
  EXPECT_EQ(bad, 0u);

  // The same file as PIL sees it (the check also wants Adam7 and RGB).
  {
    std::ofstream raw("rgb.raw", std::ios::binary);
    raw << cols << ' ' << rows << " 3\n";
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) raw.put(static_cast<char>(60 * c + 10 * i + j));
  }
  EXPECT_EQ(testsupport::run_command("/usr/bin/python3 '" PATCHCLASS_TEST_DIR
                                     "/support/png_fixtures.py' verify rgb.png rgb.raw"),
            0);
}

TEST(Imwrite, FailedWriteIsIgnoredButReported) {
  testsupport::ScopedWorkDir dir;
  struct Case {
    const char *name;
    int rows, cols;
  };
  const Case cases[] = {
      {"no_rows.png", 0, 3}, {"no_cols.png", 3, 0}, {"empty.png", 0, 0},
      {"no/such/dir/x.png", 2, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::MatrixXd m = Eigen::MatrixXd::Constant(c.rows, c.cols, 5.0);
    testsupport::CaptureFd err(2);
    testsupport::CaptureFd out(1);
    imwrite(c.name, &m, 1);
    EXPECT_EQ(out.text(), info_line(c.name));
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(testsupport::file_exists(c.name));
  }
}

TEST(Imwrite, RefusesArgumentsItCannotWorkWith) {
  // Calls the writer cannot carry out without reading past the matrices,
  // narrowing the channel count to another one, or printing a NULL name
  // (which breaks std::cout for the rest of the process) are refused with
  // std::invalid_argument before anything is written or printed.
  testsupport::ScopedWorkDir dir;
  std::vector<Eigen::MatrixXd> three(3, Eigen::MatrixXd::Constant(2, 3, 50.0));
  std::vector<Eigen::MatrixXd> mixed = three;
  mixed[2] = Eigen::MatrixXd::Constant(3, 2, 50.0);  // same count of elements, other shape
  std::vector<Eigen::MatrixXd> many(257, Eigen::MatrixXd::Constant(2, 3, 50.0));
  struct Case {
    const char *what, *name;
    Eigen::MatrixXd *channels;
    int count;
    const char *needle;  // part of the message
  };
  const Case cases[] = {
      {"NULL name", nullptr, three.data(), 1, "name is NULL"},
      {"NULL channels", "null_channels.png", nullptr, 1, "channels is NULL"},
      {"no channel", "count0.png", three.data(), 0, "got 0"},
      {"negative count", "count_negative.png", three.data(), -1, "got -1"},
      // 257 would reach the codec as 1: a gray file of the first channel.
      {"count 257", "count257.png", many.data(), 257, "got 257"},
      {"channel of another size", "mixed.png", mixed.data(), 3, "channel 2 is 3 x 2"},
  };
  for (const auto &c : cases) {
    for (const bool checked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (checked ? ", imwrite_checked" : ", imwrite"));
      std::string message, other;
      testsupport::CaptureFd out(1);
      try {
        if (checked) {
          imwrite_checked(c.name, c.channels, c.count);
        } else {
          imwrite(c.name, c.channels, c.count);
        }
      } catch (const std::invalid_argument &e) {
        message = e.what();
      } catch (const std::exception &e) {
        other = e.what();
      }
      std::cout << "still printing" << std::endl;
      const std::string printed = out.text();
      std::cout.clear();  // keep the rest of the program's output if the writer broke it
      EXPECT_EQ(other, "") << "not std::invalid_argument";
      EXPECT_NE(message.find(c.needle), std::string::npos) << message;
      EXPECT_EQ(message.rfind(checked ? "imwrite_checked: " : "imwrite: ", 0), 0u) << message;
      EXPECT_EQ(printed, "still printing\n");
      if (c.name != nullptr) {
        EXPECT_FALSE(testsupport::file_exists(c.name));
      }
    }
  }
}

// The 20-label palette as stored in the file: label -> bytes.
const Rgb kPalette[20] = {
    {0, 0, 191},     {0, 0, 239},     {0, 32, 255},    {0, 80, 255},    {0, 128, 255},
    {0, 191, 255},   {0, 239, 255},   {32, 255, 223},  {80, 255, 175},  {128, 255, 128},
    {191, 255, 64},  {239, 255, 16},  {255, 223, 0},   {255, 175, 0},   {255, 128, 0},
    {255, 64, 0},    {255, 16, 0},    {223, 0, 0},     {0, 0, 0},       {255, 255, 255},
};

// Renders `labels` and reads the picture back; `out` receives standard output.
Picture render(const Eigen::MatrixXi &labels, bool fixed, std::string *out = nullptr) {
  testsupport::CaptureFd capture(1);
  print_patch_map(labels, fixed);
  const std::string text = capture.text();
  if (out != nullptr) *out = text;
  return read_picture(fixed ? "patchmap.png" : "othermap.png");
}

// Counts the pixels whose colour differs from want(row, column).
template <class F>
size_t wrong_pixels(const Picture &p, F want) {
  size_t bad = 0;
  for (size_t y = 0; y < p.ny; ++y)
    for (size_t x = 0; x < p.nx; ++x) bad += p.rgb(x, y) != want(y, x);
  return bad;
}

TEST(PrintPatchMap, FixedPaletteAndObservedRangeOfAllTwentyLabels) {
  testsupport::ScopedWorkDir dir;
  // 4 x 5 map, label 5 i + j: every label at its own position.
  Eigen::MatrixXi labels(4, 5);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 5; ++j) labels(i, j) = 5 * i + j;
  const auto want = [&](size_t y, size_t x) { return kPalette[labels(int(y), int(x))]; };

  std::string text;
  Picture p = render(labels, true, &text);
  EXPECT_EQ(text, info_line("patchmap.png"));
  ASSERT_NE(p.data, nullptr);
  ASSERT_EQ(p.nc, 3u);
  EXPECT_EQ(p.nx, 5u);
  EXPECT_EQ(p.ny, 4u);
  EXPECT_EQ(wrong_pixels(p, want), 0u);
  // The table's colours are the ramp's: label l gets colour ceil(3.2 (l + 1)) - 1.
  for (int l = 0; l < 20; ++l)
    EXPECT_EQ(kPalette[l], colour_bytes(static_cast<int>(std::ceil(3.2 * (l + 1))) - 1)) << "label " << l;

  // Observed range 0..19 spreads exactly like the fixed palette, to othermap.png.
  std::remove("patchmap.png");
  p = render(labels, false, &text);
  EXPECT_EQ(text, info_line("othermap.png"));
  ASSERT_NE(p.data, nullptr);
  EXPECT_EQ(wrong_pixels(p, want), 0u);
  EXPECT_FALSE(testsupport::file_exists("patchmap.png"));
}

TEST(PrintPatchMap, UniformAndOutOfRangeLabels) {
  testsupport::ScopedWorkDir dir;
  const Rgb black = {0, 0, 0}, white = {255, 255, 255};
  struct Case {
    const char *what;
    std::vector<int> labels;  // laid out as a 2 x 3 map, column by column
    bool fixed;
    std::vector<Rgb> colours;
  };
  const Case cases[] = {
      {"all 18: textural, black", {18, 18, 18, 18, 18, 18}, true, {black, black, black, black, black, black}},
      {"all 19: flat, white", {19, 19, 19, 19, 19, 19}, true, {white, white, white, white, white, white}},
      // Fixed palette: labels below 0 take the colour of 0, above 19 that of 19.
      {"clamped", {-1, -100, INT_MIN, 20, 1000, INT_MAX}, true,
       {kPalette[0], kPalette[0], kPalette[0], white, white, white}},
      // Observed range, one label value: K = 1, colour 63.
      {"all equal", {7, 7, 7, 7, 7, 7}, false, {white, white, white, white, white, white}},
      {"all equal negative", {-3, -3, -3, -3, -3, -3}, false, {white, white, white, white, white, white}},
      // Labels 5..9: K = 5, colours 12, 25, 38, 51, 63.
      {"five labels", {5, 6, 7, 8, 9, 9}, false,
       {colour_bytes(12), colour_bytes(25), colour_bytes(38), colour_bytes(51), white, white}},
      // The widest range an int allows: K = 2^32 does not overflow.
      {"int range", {INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX}, false,
       {colour_bytes(0), white, colour_bytes(0), white, colour_bytes(0), white}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Eigen::MatrixXi labels = Eigen::Map<const Eigen::MatrixXi>(c.labels.data(), 2, 3);
    const Picture p = render(labels, c.fixed);
    ASSERT_NE(p.data, nullptr);
    ASSERT_EQ(p.nx, 3u);
    ASSERT_EQ(p.ny, 2u);
    const auto want = [&](size_t y, size_t x) { return c.colours[x * 2 + y]; };
    EXPECT_EQ(wrong_pixels(p, want), 0u);
  }
  EXPECT_EQ(colour_bytes(12), (Rgb{0, 80, 255}));
  EXPECT_EQ(colour_bytes(0), (Rgb{0, 0, 143}));
}

TEST(PrintPatchMap, PictureIsColumnsWideAndRowsHigh) {
  testsupport::ScopedWorkDir dir;
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {3, 2}, {506, 506}};
  for (const auto &s : sizes) {
    SCOPED_TRACE(std::to_string(s.first) + " x " + std::to_string(s.second));
    const Eigen::MatrixXi labels = Eigen::MatrixXi::Constant(s.first, s.second, 4);
    const Picture p = render(labels, true);
    ASSERT_NE(p.data, nullptr);
    EXPECT_EQ(p.nx, size_t(s.second));
    EXPECT_EQ(p.ny, size_t(s.first));
    EXPECT_EQ(wrong_pixels(p, [](size_t, size_t) { return kPalette[4]; }), 0u);
  }
}

TEST(PrintPatchMap, EmptyMap) {
  testsupport::ScopedWorkDir dir;
  const Eigen::MatrixXi shapes[] = {Eigen::MatrixXi(0, 4), Eigen::MatrixXi(4, 0), Eigen::MatrixXi(0, 0)};
  for (const auto &labels : shapes) {
    SCOPED_TRACE(std::to_string(labels.rows()) + " x " + std::to_string(labels.cols()));
    // Observed range: no range to spread, so no file and no line.
    {
      testsupport::CaptureFd out(1);
      print_patch_map(labels, false);
      EXPECT_EQ(out.text(), "");
    }
    EXPECT_FALSE(testsupport::file_exists("othermap.png"));
    // Fixed palette: the writer refuses the empty picture; the line still comes.
    {
      testsupport::CaptureFd out(1);
      print_patch_map(labels, true);
      EXPECT_EQ(out.text(), info_line("patchmap.png"));
    }
    EXPECT_FALSE(testsupport::file_exists("patchmap.png"));
  }
}

}  // namespace
