// label_table.cpp: the label table (see label_table.h).
#include "label_table.h"

#include <cstdio>

namespace patchcli {
namespace {

// Number of terminal columns of a UTF-8 string (one per code point).
size_t display_width(const std::string &s) {
  size_t n = 0;
  // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped, so "°" (0xC2 0xB0) adds
  // one column, not two.
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string pad_right(const std::string &s, size_t width) {
  const size_t w = display_width(s);
  // Testing first keeps the unsigned width - w from wrapping round; text that is too long comes
  // back uncut and shifts the columns after it.
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string pad_left(const std::string &s, size_t width) {
  const size_t w = display_width(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

}  // namespace

std::string label_table(const FitOutcome &fit) {
  // Widened before multiplying, so a large grid cannot overflow int.
  const long long count = static_cast<long long>(fit.rows) * fit.cols;
  std::string t = "labels found:\n";
  t += pad_left("component", 10) + "  " + pad_right("name", 12) + pad_right("colour", 13) +
       pad_left("count", 10) + pad_left("share", 10) + "\n";
  for (int k = 0; k < kComponents; ++k) {
    const long long n = fit.counts[k];
    if (n == 0) continue;
    const Rgb rgb = label_colour(k);
    const std::string colour = std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," +
                               std::to_string(rgb[2]);
    char share[32];
    // 1 patch of 8 gives "12.50 %". Each share is rounded by itself, so three equal ones print
    // 33.33 and miss 100.00 together.
    std::snprintf(share, sizeof share, "%.2f %%",
                  100.0 * static_cast<double>(n) / static_cast<double>(count));
    t += pad_left(std::to_string(k), 10) + "  " + pad_right(component_name(k), 12) +
         pad_right(colour, 13) + pad_left(std::to_string(n), 10) + pad_left(share, 10) + "\n";
  }
  // The 25 spaces span the name (12) and colour (13) columns. This count is the grid size, not a
  // sum of the rows above.
  t += pad_left("total", 10) + "  " + std::string(25, ' ') + pad_left(std::to_string(count), 10) +
       pad_left("100.00 %", 10) + "\n";
  if (fit.fallback > 0)
    t += std::to_string(fit.fallback) + (fit.fallback == 1 ? " patch" : " patches") +
         " had no usable density and " + (fit.fallback == 1 ? "was" : "were") +
         " given the last component by rule (" + std::to_string(kComponents - 1) + " " +
         component_name(kComponents - 1) + ")\n";
  // One nonzero counter prints both, so the other may read 0.
  if (fit.density_messages > 0 || fit.sum_messages > 0)
    t += "numeric trouble: " + std::to_string(fit.density_messages) +
         " infinite component densities and " + std::to_string(fit.sum_messages) +
         " unusable density sums were met (counted in summary.json)\n";
  return t;
}

}  // namespace patchcli
