// legend.cpp: renders the colour legend with an embedded bitmap font and a
// drawn direction for each edge component.
#include "legend.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "palette.h"

namespace patchcli {
namespace {

// 5 x 7 glyphs (plus a descender row, used by 'g' only) for the characters
// the component names use; '#' is ink.
struct Glyph {
  char32_t code;
  // Top to bottom, each string exactly five characters long: draw_text reads columns 0 to 4 of all
  // eight rows without checking the length.
  const char *rows[8];
};

// The header line draws from this table too, so a changed header or component name may need new
// entries here. The order of the entries does not matter, because glyph() searches by code.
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
    {U'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."}},
    {U'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", "....."}},
    {U'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "....."}},
    {U'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."}},
    {U'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", "....."}},
    {U'c', {".....", ".....", ".###.", "#....", "#....", "#...#", ".###.", "....."}},
    {U's', {".....", ".....", ".####", "#....", ".###.", "....#", "####.", "....."}},
    {U'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#.", "....."}},
    {U'z', {".....", ".....", "#####", "...#.", "..#..", ".#...", "#####", "....."}},
    {U'=', {".....", ".....", "#####", ".....", "#####", ".....", ".....", "....."}},
    {U',', {".....", ".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {U'\u00b0', {".##..", "#..#.", "#..#.", ".##..", ".....", ".....", ".....", "....."}},
};

// A missing character throws instead of leaving a blank, so a name the font cannot show stops the
// legend before anything is written to its file.
const Glyph &glyph(char32_t c) {
  for (const Glyph &g : kFont)
    if (g.code == c) return g;
  throw std::logic_error("legend font has no glyph for code point " +
                         std::to_string(static_cast<unsigned long>(c)));
}

// Decodes UTF-8 (the names use ASCII and the two-byte degree sign only).
std::u32string decode_utf8(const std::string &s) {
  std::u32string out;
  // No step in the loop header: each branch advances i by the number of bytes it used.
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
      i += 1;
    } else if ((b & 0xe0) == 0xc0 && i + 1 < s.size()) {
      // Joins the low five bits of the first byte with the low six of the second. The degree sign
      // is C2 B0: 2 << 6 gives 0x80, and 0x30 from the second byte makes 0xB0, its code point.
      out += static_cast<char32_t>(((b & 0x1f) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3f));
      i += 2;
    } else {
      // Reached by longer sequences, by a stray continuation byte and by a first byte cut off at
      // the end of the string.
      throw std::logic_error("legend text is not two-byte UTF-8: " + s);
    }
  }
  return out;
}

// Layout in pixels.
constexpr int kMargin = 10;
constexpr int kHeaderHeight = 28;   // the line that explains the angles
// Four pixels more than the dial, which is the gap between one row's box and the next.
constexpr int kRowHeight = 28;      // one component per row
constexpr int kSwatchWidth = 40;
constexpr int kSwatchHeight = 20;   // framed by a 1-pixel border
constexpr int kDialSide = 24;       // box with the edge's direction
constexpr int kDialHalfLine = 10;   // half length of the drawn line
constexpr int kGap = 12;            // between swatch, dial and text
constexpr int kScale = 2;           // each font pixel drawn as 2 x 2
constexpr int kAdvance = 6 * kScale;  // glyph width 5 plus 1 column of space
// Counted in characters, not bytes. A longer label would run into the right margin, and whatever
// passes the picture's edge is dropped by Canvas::set.
constexpr int kMaxChars = 12;       // "17 edge 170°"
constexpr double kPi = 3.14159265358979323846;

constexpr Rgb kBackground = {236, 236, 236};
constexpr Rgb kDialBackground = {248, 248, 248};
constexpr Rgb kBorder = {96, 96, 96};
constexpr Rgb kInk = {32, 32, 32};

// A planar RGB picture (the codec's buffer layout).
struct Canvas {
  int w, h;
  std::vector<unsigned char> data;
  // The cast makes the whole product size_t, so it cannot overflow int. The buffer starts out
  // black, hence the background fill that comes first in write_legend.
  Canvas(int w_, int h_) : w(w_), h(h_), data(static_cast<size_t>(w_) * h_ * 3) {}
  void set(int x, int y, const Rgb &rgb) {
    // Points outside the picture are ignored, so the drawing functions need no clipping of their
    // own.
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    // The three colour planes follow one another, each w * h bytes. In a 416 x 604 picture the top
    // left pixel has its red at index 0 and its green at 251264.
    for (int c = 0; c < 3; ++c)
      data[static_cast<size_t>(c) * w * h + static_cast<size_t>(y) * w + x] = rgb[c];
  }
  // x1 and y1 are exclusive, so neighbouring rectangles can share a coordinate without
  // overlapping, and the width is simply x1 - x0.
  void fill(int x0, int y0, int x1, int y1, const Rgb &rgb) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, rgb);
  }
};

// (x, y) is the top left corner of the first glyph. Only ink is painted, so the background shows
// through, and x moves on as the pen position for the next character.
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

// A line of 2 * kDialHalfLine + 1 pixels through (cx, cy) at `degrees`
// counterclockwise from the horizontal as seen on screen: picture rows grow
// downwards, so a positive angle rises to the right (y decreases).
void draw_direction(Canvas &cv, int cx, int cy, double degrees) {
  const double t = degrees * kPi / 180.0;
  // Eight samples per pixel of length. Neighbouring samples lie an eighth of a pixel apart, so
  // rounding leaves no holes at any angle; setting the same pixel several times does no harm.
  const int steps = 8 * kDialHalfLine;
  for (int s = -steps; s <= steps; ++s) {
    // Runs from -10 to 10 pixels along the line. The cast comes first because an integer division
    // would leave whole pixels only.
    const double d = static_cast<double>(s) * kDialHalfLine / steps;
    // Rounding to nearest keeps both halves symmetric about the centre, where truncation would
    // pull points inwards. At 45 degrees the end d = 10 gives 7.07 both ways, so the pixel is (cx
    // + 7, cy - 7).
    cv.set(cx + static_cast<int>(std::lround(d * std::cos(t))),
           cy - static_cast<int>(std::lround(d * std::sin(t))), kInk);
  }
}

constexpr const char *kHeader = "0\u00b0 = horizontal, counterclockwise";

}  // namespace

// Paints the whole picture in memory and writes it in one call at the end. It does not commit the
// file: that is left to the caller, and until then the target keeps its old content.
void write_legend(StagedFile &file, ColourScheme scheme) {
  const int row_width = kMargin + kSwatchWidth + kGap + kDialSide + kGap + kMaxChars * kAdvance +
                        kMargin;
  const int header_width =
      kMargin + static_cast<int>(decode_utf8(kHeader).size()) * kAdvance + kMargin;
  // The header is the wider one at present: 33 characters take 396 pixels, 416 with margins,
  // against 252 for a row. Taking the larger keeps both inside if either text changes.
  const int width = row_width > header_width ? row_width : header_width;
  // The last row needs no gap below it, so the four pixels between rows are taken off once.
  const int height = kMargin + kHeaderHeight + kComponents * kRowHeight -
                     (kRowHeight - kDialSide) + kMargin;
  Canvas cv(width, height);
  cv.fill(0, 0, width, height, kBackground);
  draw_text(cv, kMargin, kMargin, kHeader);
  for (int k = 0; k < kComponents; ++k) {
    const int top = kMargin + kHeaderHeight + k * kRowHeight;
    // Centres the 20-pixel swatch against the 24-pixel dial, two pixels down from the top of the
    // row.
    const int swatch_top = top + (kDialSide - kSwatchHeight) / 2;
    // The frame is a full rectangle in the border colour, and the next fill covers all but its
    // outermost pixel. The order matters: reversed, the border would hide the colour.
    cv.fill(kMargin, swatch_top, kMargin + kSwatchWidth, swatch_top + kSwatchHeight, kBorder);
    cv.fill(kMargin + 1, swatch_top + 1, kMargin + kSwatchWidth - 1,
            swatch_top + kSwatchHeight - 1, scheme_colour(k, scheme));
    const int dial_x = kMargin + kSwatchWidth + kGap;
    cv.fill(dial_x, top, dial_x + kDialSide, top + kDialSide, kDialBackground);
    // The angle comes straight from the index, which works because the edge components hold the
    // first numbers. The line reaches 10 pixels from the centre at 12, so it stays within the
    // 24-pixel box.
    if (k < kEdgeComponents)
      draw_direction(cv, dial_x + kDialSide / 2, top + kDialSide / 2, k * kEdgeStepDegrees);
    const int text_x = dial_x + kDialSide + kGap;
    // Centred on the seven rows above the descender, (24 - 14) / 2 = 5 pixels down, so the tail of
    // a 'g' hangs below without lifting the text.
    const int text_y = top + (kDialSide - 7 * kScale) / 2;
    draw_text(cv, text_x, text_y, std::to_string(k) + " " + component_name(k));
  }
  file.write_png(cv.data.data(), static_cast<size_t>(width), static_cast<size_t>(height), 3);
}

}  // namespace patchcli
