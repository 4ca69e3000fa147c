// legend.cpp: renders the colour legend with an embedded bitmap font.
#include "legend.h"

#include "output/checked_write.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "io_png.h"
#include "palette.h"

namespace patchcli {
namespace {

// 5 x 7 glyphs (plus a descender row, used by 'g' only) for the characters
// the component names use; '#' is ink.
struct Glyph {
  char32_t code;
  const char *rows[8];
};

const Glyph kFont[] = {
    {U' ', {".....", ".....", ".....", ".....", ".....", ".....", ".....", "....."}},
    {U'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", "....."}},
    {U'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."}},
    {U'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", "....."}},
    {U'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###.", "....."}},
    {U'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", "....."}},
    {U'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###.", "....."}},
    {U'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", "....."}},
    {U'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#...", "....."}},
    {U'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", "....."}},
    {U'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", "....."}},
    {U'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####", "....."}},
    {U'd', {"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####", "....."}},
    {U'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", "....."}},
    {U'f', {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#...", "....."}},
    {U'g', {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}},
    {U'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."}},
    {U'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#....", "....."}},
    {U't', {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##.", "....."}},
    {U'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#", "....."}},
    {U'x', {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "....."}},
    {U'\u00b0', {".##..", "#..#.", "#..#.", ".##..", ".....", ".....", ".....", "....."}},
};

const Glyph &glyph(char32_t c) {
  for (const Glyph &g : kFont)
    if (g.code == c) return g;
  throw std::logic_error("legend font has no glyph for code point " +
                         std::to_string(static_cast<unsigned long>(c)));
}

// Decodes UTF-8 (the names use ASCII and the two-byte degree sign only).
std::u32string decode_utf8(const std::string &s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
      i += 1;
    } else if ((b & 0xe0) == 0xc0 && i + 1 < s.size()) {
      out += static_cast<char32_t>(((b & 0x1f) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3f));
      i += 2;
    } else {
      throw std::logic_error("legend text is not two-byte UTF-8: " + s);
    }
  }
  return out;
}

// Layout in pixels.
constexpr int kMargin = 10;
constexpr int kRowHeight = 28;      // one component per row
constexpr int kSwatchWidth = 40;
constexpr int kSwatchHeight = 20;   // framed by a 1-pixel border
constexpr int kScale = 2;           // each font pixel drawn as 2 x 2
constexpr int kAdvance = 6 * kScale;  // glyph width 5 plus 1 column of space
constexpr int kTextGap = 12;        // between swatch and text
constexpr int kMaxChars = 12;       // "17 edge 170°"

constexpr std::array<unsigned char, 3> kBackground = {236, 236, 236};
constexpr std::array<unsigned char, 3> kBorder = {96, 96, 96};
constexpr std::array<unsigned char, 3> kInk = {32, 32, 32};

// A planar RGB picture (the codec's buffer layout).
struct Canvas {
  int w, h;
  std::vector<unsigned char> data;
  Canvas(int w_, int h_) : w(w_), h(h_), data(static_cast<size_t>(w_) * h_ * 3) {}
  void set(int x, int y, const std::array<unsigned char, 3> &rgb) {
    for (int c = 0; c < 3; ++c)
      data[static_cast<size_t>(c) * w * h + static_cast<size_t>(y) * w + x] = rgb[c];
  }
  void fill(int x0, int y0, int x1, int y1, const std::array<unsigned char, 3> &rgb) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, rgb);
  }
};

void draw_text(Canvas &cv, int x, int y, const std::string &utf8) {
  for (char32_t c : decode_utf8(utf8)) {
    const Glyph &g = glyph(c);
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 5; ++k)
        if (g.rows[r][k] == '#')
          cv.fill(x + k * kScale, y + r * kScale, x + (k + 1) * kScale, y + (r + 1) * kScale, kInk);
    x += kAdvance;
  }
}

}  // namespace

bool write_legend(const std::string &path) {
  const int width = kMargin + kSwatchWidth + kTextGap + kMaxChars * kAdvance + kMargin;
  const int height = kMargin + kComponents * kRowHeight - (kRowHeight - kSwatchHeight) + kMargin;
  Canvas cv(width, height);
  cv.fill(0, 0, width, height, kBackground);
  for (int k = 0; k < kComponents; ++k) {
    const int top = kMargin + k * kRowHeight;
    cv.fill(kMargin, top, kMargin + kSwatchWidth, top + kSwatchHeight, kBorder);
    cv.fill(kMargin + 1, top + 1, kMargin + kSwatchWidth - 1, top + kSwatchHeight - 1,
            label_colour(k));
    const int text_x = kMargin + kSwatchWidth + kTextGap;
    const int text_y = top + (kSwatchHeight - 7 * kScale) / 2;
    draw_text(cv, text_x, text_y, std::to_string(k) + " " + component_name(k));
  }
  return patchclass::write_png_checked(path, cv.data.data(), static_cast<size_t>(width),
                                      static_cast<size_t>(height), 3)
      .ok;
}

}  // namespace patchcli
