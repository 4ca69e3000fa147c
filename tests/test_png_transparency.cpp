// Tests of the PNG decoder of read_image with transparency chunks: a tRNS
// chunk (palette alpha, or the transparent gray / RGB value) changes nothing
// in what is read, for every colour type and bit depth that can carry one.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "output/image_read.h"

namespace {

// Writes small PNG files into memory with libpng and decodes them again. A row of settings goes to
// encode(), which collects the file through append() and can add the transparency chunk. One test
// decodes both variants of each layout and compares them with each other, so it needs no expected
// pixel values. The other works out each pixel's palette entry with encode()'s formula and checks
// the colours themselves, which would also reveal an error common to both variants.
struct PngLayout {
  const char *name;
  int colour_type;
  int bit_depth;
  int interlace;
  int expected_channels;
};

// A width of 9 makes rows of 1-, 2- and 4-bit samples end inside a byte: nine 1-bit samples need
// two bytes.
constexpr int kWidth = 9, kHeight = 7;

// libpng hands over the file in pieces, so each call adds to the vector that encode() registered
// as the io pointer.
void append(png_structp png, png_bytep data, png_size_t n) {
  auto *out = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A kWidth x kHeight PNG of `layout` whose samples walk through the range of
// the bit depth (palette: through the four entries), with or without tRNS.
std::vector<unsigned char> encode(const PngLayout &layout, bool with_trns) {
  std::vector<unsigned char> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here with a non-zero setjmp result. The writer is then
  // destroyed and an empty vector returned, which callers must test for.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << layout.name << ": libpng refused to write the fixture";
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, layout.bit_depth, layout.colour_type, layout.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const png_color palette[4] = {{10, 20, 30}, {200, 0, 0}, {0, 255, 0}, {40, 50, 250}};
  const png_byte alpha[4] = {0, 128, 255, 7};
  png_color_16 transparent{};
  // The value 1 fits even a 1-bit sample, where every sample of 1 then counts as transparent.
  transparent.gray = 1;
  transparent.red = 3;
  transparent.green = 2;
  transparent.blue = 1;
  if (layout.colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 4);
  // One call serves all layouts: palette files use the four alpha entries, gray and RGB files the
  // single colour, so the alpha count is 0 for them.
  if (with_trns)
    png_set_tRNS(png, info, alpha, layout.colour_type == PNG_COLOR_TYPE_PALETTE ? 4 : 0,
                 &transparent);
  png_write_info(png, info);
  // Lets the rows below hold one sample per byte; libpng packs them to the file's depth.
  if (layout.bit_depth < 8) png_set_packing(png);
  if (layout.bit_depth == 16) png_set_swap(png);  // rows below hold host-order uint16

  const int samples = layout.colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  // Palette samples are indices and must stay below the 4 entries at any depth. Otherwise the
  // range follows the depth: 2 levels for 1 bit, 65536 for 16.
  const int levels = layout.colour_type == PNG_COLOR_TYPE_PALETTE ? 4 : 1 << layout.bit_depth;
  const int bytes = layout.bit_depth == 16 ? 2 : 1;
  std::vector<unsigned char> image(static_cast<size_t>(kWidth) * kHeight * samples * bytes);
  std::vector<png_bytep> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) {
    rows[y] = image.data() + static_cast<size_t>(y) * kWidth * samples * bytes;
    for (int i = 0; i < kWidth * samples; ++i) {
      // For y = 2 and i = 3 the sum is 83, which gives 3 with 16 levels and 1 with 2 levels.
      const unsigned v = static_cast<unsigned>((y * 31 + i * 7) % levels);
      if (bytes == 2) {
        const uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(rows[y] + 2 * i, &w, 2);
      } else {
        rows[y][i] = static_cast<png_byte>(v);
      }
    }
  }
  // png_write_image runs the Adam7 passes itself, so interlaced layouts need no loop here.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(PngTransparency, TrnsChunkLeavesTheSamplesAsWithoutIt) {
  const PngLayout layouts[] = {
      {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE, 3},
      {"palette 2-bit", PNG_COLOR_TYPE_PALETTE, 2, PNG_INTERLACE_NONE, 3},
      {"palette 4-bit interlaced", PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_ADAM7, 3},
      {"gray 1-bit", PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE, 1},
      {"gray 4-bit", PNG_COLOR_TYPE_GRAY, 4, PNG_INTERLACE_NONE, 1},
      {"gray 8-bit", PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, 1},
      {"gray 16-bit", PNG_COLOR_TYPE_GRAY, 16, PNG_INTERLACE_NONE, 1},
      {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 3},
      {"RGB 16-bit interlaced", PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7, 3},
  };
  for (const PngLayout &layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::vector<unsigned char> plain = encode(layout, false);
    const std::vector<unsigned char> trns = encode(layout, true);
    ASSERT_FALSE(plain.empty());
    ASSERT_GT(trns.size(), plain.size());  // the chunk is there
    patchclass::DecodedImage a, b;
    ASSERT_NO_THROW(a = patchclass::decode_image(plain.data(), plain.size(), "plain"));
    // Turns a refusal into a failure that shows the decoder's own text.
    try {
      b = patchclass::decode_image(trns.data(), trns.size(), "with tRNS");
    } catch (const patchclass::ImageReadError &e) {
      FAIL() << e.what();
    }
    EXPECT_EQ(a.channels, layout.expected_channels);
    EXPECT_EQ(b.channels, a.channels);
    EXPECT_EQ(b.width, kWidth);
    EXPECT_EQ(b.height, kHeight);
    // Palette files must come out as colours, not indices: 9 * 7 * 3 = 189 samples, against 63 for
    // gray.
    ASSERT_EQ(a.samples.size(), static_cast<size_t>(kWidth) * kHeight * a.channels);
    EXPECT_EQ(b.samples, a.samples);
    EXPECT_EQ(b.info.colour, a.info.colour);
  }
}

TEST(PngTransparency, PaletteWithTrnsGivesThePaletteColours) {
  const PngLayout layout{"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE, 3};
  const std::vector<unsigned char> file = encode(layout, true);
  ASSERT_FALSE(file.empty());
  const patchclass::DecodedImage img = patchclass::decode_image(file.data(), file.size(), "p");
  ASSERT_EQ(img.channels, 3);
  // Entry 0 has alpha 0 in the file, so reading 10, 20, 30 shows that a fully transparent pixel
  // keeps its colour.
  const double palette[4][3] = {{10, 20, 30}, {200, 0, 0}, {0, 255, 0}, {40, 50, 250}};
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Must stay in step with encode(), where a palette pixel is one sample. Pixel (1, 2) gives
      // 31 + 14 = 45, and 45 % 4 = 1, so 200, 0, 0 is expected.
      const int entry = (y * 31 + x * 7) % 4;
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(img.samples[(static_cast<size_t>(y) * kWidth + x) * 3 + c], palette[entry][c])
            << "pixel (" << y << ", " << x << ") channel " << c;
    }
}

}  // namespace
