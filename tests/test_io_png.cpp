// PNG codec: rounding and clamping of float samples, round trips in both
// sample types, the standard streams, the failure results, and reading files
// made by a second encoder (python3-pil and a small zlib-based writer in
// tests/support/png_fixtures.py): bit depths 1 to 16, palettes, alpha,
// interlaced and not. Files the codec writes are checked by PIL too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "io_png.h"
#include "test_support.h"

namespace {

const std::string kFixtureScript = std::string(PATCHCLASS_TEST_DIR) + "/support/png_fixtures.py";

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
template <class T>
using CBuffer = std::unique_ptr<T[], FreeDeleter>;

// A planar 8-bit image as the fixture script describes it.
struct Planar {
  size_t nx = 0, ny = 0, nc = 0;
  std::vector<unsigned char> data;
  unsigned char at(size_t x, size_t y, size_t c) const { return data[c * nx * ny + y * nx + x]; }
};

Planar read_expect(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  Planar p;
  in >> p.nx >> p.ny >> p.nc;
  in.get();  // the newline after the header
  p.data.resize(p.nx * p.ny * p.nc);
  in.read(reinterpret_cast<char *>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return p;
}

void write_raw(const std::string &path, size_t nx, size_t ny, size_t nc,
               const std::vector<unsigned char> &planar) {
  std::ofstream out(path, std::ios::binary);
  out << nx << ' ' << ny << ' ' << nc << '\n';
  out.write(reinterpret_cast<const char *>(planar.data()), static_cast<std::streamsize>(planar.size()));
}

// Asks PIL (and a chunk parser) whether `png` holds exactly the planar bytes,
// with bit depth 8, Adam7 interlacing, the colour type of nc and no
// ancillary chunks.
int verify_with_pil(const std::string &png, size_t nx, size_t ny, size_t nc,
                    const std::vector<unsigned char> &planar) {
  const std::string raw = png + ".raw";
  write_raw(raw, nx, ny, nc, planar);
  return testsupport::run_command("/usr/bin/python3 '" + kFixtureScript + "' verify '" + png +
                                  "' '" + raw + "'");
}

// Counts the samples in which two buffers of n samples differ.
template <class A, class B>
size_t mismatches(const A *a, const B *b, size_t n) {
  size_t bad = 0;
  for (size_t i = 0; i < n; ++i) bad += static_cast<double>(a[i]) != static_cast<double>(b[i]);
  return bad;
}

// The fixture files, made once per test program in a scratch folder.
class PngFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/patchclass-png-fixtures-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(testsupport::run_command("/usr/bin/python3 '" + kFixtureScript + "' make '" + dir_ + "'"), 0)
        << "the fixture script failed";
  }
  static void TearDownTestSuite() {
    testsupport::run_command("rm -rf '" + dir_ + "'");
  }
  static std::string path(const std::string &name) { return dir_ + "/" + name; }

  static std::string dir_;
};
std::string PngFixtures::dir_;

// Every fixture with an expectation: PIL-written ones (pil_*) and those of
// the script's own writer (the *_i ones are Adam7-interlaced).
const char *const kReadable[] = {
    "pil_gray8",    "pil_gray_alpha", "pil_rgb8",     "pil_rgba8",     "pil_palette",
    "pil_gray1",    "pil_gray16",     "pil_red",      "pil_white",     "gray1",
    "gray2",        "gray4",          "gray8",        "gray16",        "rgb16",
    "rgba16",       "gray_alpha16",   "rgb8",         "palette4",      "gray1_i",
    "gray2_i",      "gray4_i",        "gray8_i",      "gray16_i",      "rgb16_i",
    "rgba16_i",     "gray_alpha16_i", "rgb8_i",       "palette4_i",    "rgb8_i_1x1",
    "gray8_i_3x2",  "gray8_trns",     "palette8_trns", "cap_wide_ok",
};

TEST(WritePngF32, RoundsHalvesUpAndClampsToBytes) {
  testsupport::ScopedWorkDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float sample;
    unsigned char byte;
  };
  const Case cases[] = {
      {-0.6f, 0},   {-0.5f, 0},   {0.49f, 0},    {0.5f, 1},    {254.5f, 255}, {255.49f, 255},
      {255.5f, 255}, {300.0f, 255}, {nan, 0},    {inf, 255},   {-inf, 0},
      {0.49999997f, 0},  // the largest float below 0.5: rounding in float would give 1
      {127.5f, 128}, {1e30f, 255}, {-1e30f, 0},  {std::numeric_limits<float>::max(), 255},
  };
  const size_t n = sizeof cases / sizeof cases[0];
  std::vector<float> samples;
  for (const auto &c : cases) samples.push_back(c.sample);
  ASSERT_EQ(write_png_f32("round.png", samples.data(), n, 1, 1), 0);

  size_t nx = 0, ny = 0, nc = 0;
  CBuffer<unsigned char> back(read_png_u8("round.png", &nx, &ny, &nc));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(nx, n);
  ASSERT_EQ(ny, 1u);
  ASSERT_EQ(nc, 1u);
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(back[i], cases[i].byte) << "sample " << cases[i].sample;
}

// Planar test image: a distinct value per sample (x, y, c).
std::vector<unsigned char> planar_pattern(size_t nx, size_t ny, size_t nc) {
  std::vector<unsigned char> v(nx * ny * nc);
  for (size_t c = 0; c < nc; ++c)
    for (size_t y = 0; y < ny; ++y)
      for (size_t x = 0; x < nx; ++x)
        v[c * nx * ny + y * nx + x] = static_cast<unsigned char>((31 * x + 57 * y + 101 * c + 3) % 256);
  return v;
}

TEST(PngRoundTrip, BothSampleTypesAllChannelCountsKeepPlanarOrder) {
  testsupport::ScopedWorkDir dir;
  const size_t nx = 9, ny = 5;  // odd sizes: partial Adam7 blocks
  for (size_t nc = 1; nc <= 4; ++nc) {
    SCOPED_TRACE("nc = " + std::to_string(nc));
    const std::vector<unsigned char> bytes = planar_pattern(nx, ny, nc);
    const size_t n = bytes.size();

    // 8-bit samples are copied.
    ASSERT_EQ(write_png_u8("u8.png", bytes.data(), nx, ny, static_cast<unsigned char>(nc)), 0);
    size_t rx = 0, ry = 0, rc = 0;
    CBuffer<unsigned char> u8(read_png_u8("u8.png", &rx, &ry, &rc));
    ASSERT_NE(u8, nullptr);
    EXPECT_EQ(rx, nx);
    EXPECT_EQ(ry, ny);
    EXPECT_EQ(rc, nc);
    EXPECT_EQ(mismatches(u8.get(), bytes.data(), n), 0u);
    EXPECT_EQ(verify_with_pil("u8.png", nx, ny, nc, bytes), 0);

    // Float samples near each byte value (within 0.4) round to it.
    std::vector<float> floats(n);
    for (size_t i = 0; i < n; ++i) floats[i] = bytes[i] + (i % 3 == 0 ? -0.4f : (i % 3 == 1 ? 0.3f : 0.0f));
    ASSERT_EQ(write_png_f32("f32.png", floats.data(), nx, ny, static_cast<unsigned char>(nc)), 0);
    CBuffer<float> f32(read_png_f32("f32.png", &rx, &ry, &rc));
    ASSERT_NE(f32, nullptr);
    EXPECT_EQ(rx, nx);
    EXPECT_EQ(ry, ny);
    EXPECT_EQ(rc, nc);
    // Byte 0 with -0.4 and byte 255 with +0.3 clamp back to 0 and 255.
    EXPECT_EQ(mismatches(f32.get(), bytes.data(), n), 0u);
    EXPECT_EQ(verify_with_pil("f32.png", nx, ny, nc, bytes), 0);
  }
}

TEST(PngStandardStreams, WritesToStdoutAndLeavesItOpen) {
  testsupport::ScopedWorkDir dir;
  const size_t nx = 4, ny = 3, nc = 3;
  const std::vector<unsigned char> bytes = planar_pattern(nx, ny, nc);
  std::string captured;
  int result = 0, refused = 0;
  {
    testsupport::CaptureFd out(1);
    result = write_png_u8("-", bytes.data(), nx, ny, nc);
    const std::vector<unsigned char> five(nx * ny * 5, 9);
    refused = write_png_u8("-", five.data(), nx, ny, 5);  // fails after "opening" stdout
    // Still usable: this line must follow the PNG.
    EXPECT_NE(fcntl(1, F_GETFD), -1) << "the writer closed standard output";
    std::fputs("stdout still open\n", stdout);
    EXPECT_EQ(std::ferror(stdout), 0);
    captured = out.text();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(refused, -1);
  const std::string tail = "stdout still open\n";
  ASSERT_GT(captured.size(), tail.size());
  ASSERT_EQ(captured.substr(captured.size() - tail.size()), tail);
  {
    std::ofstream png("from_stdout.png", std::ios::binary);
    png << captured.substr(0, captured.size() - tail.size());
  }
  size_t rx = 0, ry = 0, rc = 0;
  CBuffer<unsigned char> back(read_png_u8("from_stdout.png", &rx, &ry, &rc));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(rx, nx);
  EXPECT_EQ(ry, ny);
  EXPECT_EQ(rc, nc);
  EXPECT_EQ(mismatches(back.get(), bytes.data(), bytes.size()), 0u);
}

TEST_F(PngFixtures, ReadsFromStdinAndLeavesItOpen) {
  const Planar expect = read_expect(path("rgb8_i.expect"));
  const int file = open(path("rgb8_i.png").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, 0), 0);
  close(file);
  std::clearerr(stdin);
  size_t nx = 0, ny = 0, nc = 0;
  CBuffer<unsigned char> data(read_png_u8("-", &nx, &ny, &nc));
  const bool stdin_open = fcntl(0, F_GETFD) != -1;
  dup2(saved, 0);
  close(saved);
  std::clearerr(stdin);
  EXPECT_TRUE(stdin_open) << "the reader closed standard input";
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(nx, expect.nx);
  ASSERT_EQ(ny, expect.ny);
  ASSERT_EQ(nc, expect.nc);
  EXPECT_EQ(mismatches(data.get(), expect.data.data(), expect.data.size()), 0u);
}

TEST_F(PngFixtures, PlainReadersMatchTheSecondEncoder) {
  // Covers 16-bit files reduced to their high byte, 1-, 2- and 4-bit gray
  // unpacked without rescaling, palettes read as indices, gray with alpha as
  // two planes, tRNS chunks not turned into alpha, interlaced and not.
  for (const char *name : kReadable) {
    SCOPED_TRACE(name);
    const Planar expect = read_expect(path(std::string(name) + ".expect"));
    const std::string png = path(std::string(name) + ".png");
    size_t nx = 0, ny = 0, nc = 0;
    CBuffer<unsigned char> u8(read_png_u8(png.c_str(), &nx, &ny, &nc));
    ASSERT_NE(u8, nullptr);
    ASSERT_EQ(nx, expect.nx);
    ASSERT_EQ(ny, expect.ny);
    ASSERT_EQ(nc, expect.nc);
    const size_t n = expect.data.size();
    const size_t bad_u8 = mismatches(u8.get(), expect.data.data(), n);
    EXPECT_EQ(bad_u8, 0u) << bad_u8 << " of " << n << " samples differ";

    nx = ny = nc = 0;
    CBuffer<float> f32(read_png_f32(png.c_str(), &nx, &ny, &nc));
    ASSERT_NE(f32, nullptr);
    ASSERT_EQ(nc, expect.nc);
    EXPECT_EQ(mismatches(f32.get(), expect.data.data(), n), 0u);
  }
  // Small depths are not rescaled: the largest 1-bit sample is 1, 2-bit 3, 4-bit 15.
  const std::pair<const char *, int> depths[] = {{"gray1_i", 1}, {"pil_gray1", 1}, {"gray2", 3}, {"gray4_i", 15}};
  for (const auto &d : depths) {
    size_t nx, ny, nc;
    CBuffer<unsigned char> data(read_png_u8(path(std::string(d.first) + ".png").c_str(), &nx, &ny, &nc));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*std::max_element(data.get(), data.get() + nx * ny * nc), d.second) << d.first;
  }
}

// Luminance of the gray readers from a naive double-precision reference:
// Y = (6969 R + 23434 G + 2365 B) / 32768; the 8-bit reader rounds halves up.
double luminance(double r, double g, double b) { return (6969.0 * r + 23434.0 * g + 2365.0 * b) / 32768.0; }

TEST_F(PngFixtures, RgbAndGrayReadersConvertChannels) {
  double worst_overall = 0.0;
  for (const char *name : kReadable) {
    SCOPED_TRACE(name);
    const Planar e = read_expect(path(std::string(name) + ".expect"));
    const std::string png = path(std::string(name) + ".png");
    const size_t plane = e.nx * e.ny;
    const bool colour = e.nc >= 3;  // alpha is stripped either way

    size_t nx = 0, ny = 0;
    CBuffer<unsigned char> rgb(read_png_u8_rgb(png.c_str(), &nx, &ny));
    CBuffer<float> rgbf(read_png_f32_rgb(png.c_str(), &nx, &ny));
    CBuffer<unsigned char> gray(read_png_u8_gray(png.c_str(), &nx, &ny));
    CBuffer<float> grayf(read_png_f32_gray(png.c_str(), &nx, &ny));
    ASSERT_TRUE(rgb && rgbf && gray && grayf);
    ASSERT_EQ(nx, e.nx);
    ASSERT_EQ(ny, e.ny);

    size_t bad_rgb = 0, bad_gray = 0;
    double worst_gray = 0.0;
    for (size_t y = 0; y < e.ny; ++y) {
      for (size_t x = 0; x < e.nx; ++x) {
        const size_t i = y * e.nx + x;
        for (size_t c = 0; c < 3; ++c) {
          const unsigned char want = e.at(x, y, colour ? c : 0);
          bad_rgb += rgb[c * plane + i] != want || rgbf[c * plane + i] != static_cast<float>(want);
        }
        double y_ref = e.at(x, y, 0);
        if (colour) y_ref = luminance(e.at(x, y, 0), e.at(x, y, 1), e.at(x, y, 2));
        worst_gray = std::max(worst_gray, std::fabs(grayf[i] - y_ref));
        bad_gray += gray[i] != static_cast<unsigned char>(std::floor(y_ref + 0.5));
      }
    }
    EXPECT_EQ(bad_rgb, 0u);
    EXPECT_EQ(bad_gray, 0u);
    // The float luminance is exact: every intermediate is an integer below 2^24.
    EXPECT_EQ(worst_gray, 0.0) << "largest float luminance error " << worst_gray;
    worst_overall = std::max(worst_overall, worst_gray);
  }
  std::printf("float luminance: largest error against the double reference %g\n", worst_overall);
}

TEST_F(PngFixtures, GrayOfRedAndWhite) {
  size_t nx = 0, ny = 0;
  CBuffer<float> red(read_png_f32_gray(path("pil_red.png").c_str(), &nx, &ny));
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red[0], 255.0f * 6969.0f / 32768.0f);
  EXPECT_NEAR(red[0], 54.23, 0.005);
  CBuffer<unsigned char> red8(read_png_u8_gray(path("pil_red.png").c_str(), &nx, &ny));
  ASSERT_NE(red8, nullptr);
  EXPECT_EQ(red8[0], 54);
  CBuffer<float> white(read_png_f32_gray(path("pil_white.png").c_str(), &nx, &ny));
  CBuffer<unsigned char> white8(read_png_u8_gray(path("pil_white.png").c_str(), &nx, &ny));
  ASSERT_TRUE(white && white8);
  EXPECT_EQ(white[0], 255.0f);
  EXPECT_EQ(white8[0], 255);
}

TEST_F(PngFixtures, ReadersRefuseBrokenInputWithNull) {
  // truncated: cut inside IDAT; bad_crc: IHDR altered under its old CRC;
  // huge_header: 100000 x 100000 declared with a tiny IDAT, refused by the
  // size cap before libpng allocates rows for it; cap_*_over: valid images
  // one pixel beyond the side limit of 1000000 (cap_wide_ok, at the limit, is
  // read by the tests above).
  const std::string bad[] = {
      path("missing.png"),        path("not_png.png"),       path("three_bytes.png"),
      path("signature_only.png"), path("truncated.png"),     path("bad_crc.png"),
      path("huge_header.png"),    path("cap_wide_over.png"), path("cap_high_over.png"),
      dir_,  // a directory opens but cannot be read
      "",
  };
  for (const auto &p : bad) {
    SCOPED_TRACE(p);
    size_t nx, ny, nc;
    CBuffer<unsigned char> a(read_png_u8(p.c_str(), &nx, &ny, &nc));
    CBuffer<float> b(read_png_f32(p.c_str(), &nx, &ny, &nc));
    CBuffer<unsigned char> c(read_png_u8_rgb(p.c_str(), &nx, &ny));
    CBuffer<float> d(read_png_f32_rgb(p.c_str(), &nx, &ny));
    CBuffer<unsigned char> e(read_png_u8_gray(p.c_str(), &nx, &ny));
    CBuffer<float> f(read_png_f32_gray(p.c_str(), &nx, &ny));
    EXPECT_TRUE(!a && !b && !c && !d && !e && !f);
  }

  // NULL path or output pointer: NULL, and nothing written through the others.
  const std::string good = path("pil_gray8.png");
  size_t nx = 7, ny = 7, nc = 7;
  EXPECT_EQ(read_png_u8(nullptr, &nx, &ny, &nc), nullptr);
  EXPECT_EQ(read_png_u8(good.c_str(), nullptr, &ny, &nc), nullptr);
  EXPECT_EQ(read_png_f32(good.c_str(), &nx, nullptr, &nc), nullptr);
  EXPECT_EQ(read_png_f32(good.c_str(), &nx, &ny, nullptr), nullptr);
  EXPECT_EQ(read_png_u8_rgb(good.c_str(), nullptr, &ny), nullptr);
  EXPECT_EQ(read_png_f32_rgb(nullptr, &nx, &ny), nullptr);
  EXPECT_EQ(read_png_u8_gray(good.c_str(), &nx, nullptr), nullptr);
  EXPECT_EQ(read_png_f32_gray(nullptr, &nx, &ny), nullptr);
  EXPECT_EQ(nx + ny + nc, 21u);
}

TEST(PngWriters, RefuseWithMinusOneAndLeaveOnlyTheExpectedFiles) {
  testsupport::ScopedWorkDir dir;
  const std::vector<unsigned char> bytes(4 * 4 * 255, 100);  // large enough for every case
  const std::vector<float> floats(4 * 4 * 255, 100.0f);
  struct Case {
    const char *what, *path;
    size_t nx, ny;
    unsigned nc;
    bool null_data;
    long file_size;  // -1: no file
  };
  const size_t huge = std::numeric_limits<size_t>::max() / 2;
  const size_t max_side = (size_t(1) << 31) - 1;  // (2^31 - 1)^2 * 255 > 2^64
  const Case cases[] = {
      {"zero width", "w0.png", 0, 4, 1, false, -1},
      {"zero height", "h0.png", 4, 0, 1, false, -1},
      {"zero channels", "c0.png", 4, 4, 0, false, -1},
      {"NULL data", "null.png", 4, 4, 1, true, -1},
      {"five channels", "c5.png", 4, 4, 5, false, 0},
      {"255 channels", "c255.png", 2, 1, 255, false, 0},
      {"missing directory", "no/such/dir/x.png", 4, 4, 1, false, -1},
      // Sides beyond what a PNG can hold, and sizes whose byte count wraps
      // around size_t, are refused before anything is opened (the data is
      // never read).
      {"width far above 2^31 - 1", "huge.png", huge, 3, 1, false, -1},
      {"width 2^31", "wide.png", size_t(1) << 31, 1, 1, false, -1},
      {"height 2^31", "high.png", 1, size_t(1) << 31, 1, false, -1},
      {"byte count wraps around", "wrap.png", max_side, max_side, 255, false, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned char *u8 = c.null_data ? nullptr : bytes.data();
    const float *f32 = c.null_data ? nullptr : floats.data();
    EXPECT_EQ(write_png_u8(c.path, u8, c.nx, c.ny, static_cast<unsigned char>(c.nc)), -1);
    EXPECT_EQ(testsupport::file_size(c.path), c.file_size);
    std::remove(c.path);
    EXPECT_EQ(write_png_f32(c.path, f32, c.nx, c.ny, static_cast<unsigned char>(c.nc)), -1);
    EXPECT_EQ(testsupport::file_size(c.path), c.file_size);
  }
  EXPECT_EQ(write_png_u8(nullptr, bytes.data(), 4, 4, 1), -1);
  EXPECT_EQ(write_png_f32(nullptr, floats.data(), 4, 4, 1), -1);

  // libpng itself refuses a width above its writing limit (one million):
  // the error comes back through the jump buffer, after the file was created.
  const size_t wide = 2000000;
  const std::vector<unsigned char> row(wide, 7);
  EXPECT_EQ(write_png_u8("libpng_refuses.png", row.data(), wide, 1, 1), -1);
  EXPECT_EQ(testsupport::file_size("libpng_refuses.png"), 0);
}

}  // namespace
