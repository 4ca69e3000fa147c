// overlay.cpp: renders overlay.png (see overlay.h).
#include "overlay.h"

#include <array>
#include <cmath>

namespace patchcli {

// Looks up the colour of each component once, then blends every pixel's gray value with the colour
// of the patch centred on it. The labels index the colour table unchecked, so each must be 0 to
// 19. The opacity must lie in 0 to 1 for the result to fit a byte.
std::vector<unsigned char> render_overlay(const std::vector<double> &gray, int height, int width,
                                          const int *labels, double opacity,
                                          ColourScheme scheme) {
  constexpr int half = kPatchSide / 2;  // centre offset of a patch: 3
  const int C = width - kPatchSide + 1;
  std::array<Rgb, kComponents> colours;
  for (int k = 0; k < kComponents; ++k) colours[k] = scheme_colour(k, scheme);
  const size_t plane = static_cast<size_t>(height) * width;
  std::vector<unsigned char> out(plane * 3);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      // With width 10, C is 4, so pixel (4, 5) takes label 1 * 4 + 2 = 6.
      const bool inside = r >= half && r < height - half && c >= half && c < width - half;
      const Rgb &colour = inside
                              ? colours[labels[static_cast<size_t>(r - half) * C + (c - half)]]
                              : kUnclassifiedColour;
      double g = gray[static_cast<size_t>(r) * width + c];
      g = g < 0.0 ? 0.0 : (g > 255.0 ? 255.0 : g);
      for (int ch = 0; ch < 3; ++ch) {
        const double v = (1.0 - opacity) * g + opacity * colour[ch];
        out[ch * plane + static_cast<size_t>(r) * width + c] =
            static_cast<unsigned char>(std::floor(v + 0.5));
      }
    }
  return out;
}

}  // namespace patchcli
