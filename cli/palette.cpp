// palette.cpp: component names and label colours (see palette.h).
#include "palette.h"

#include <cmath>
#include <stdexcept>

#include "core/data_provider.h"
#include "output/image_output.h"

namespace patchcli {

std::string component_name(int label) {
  if (label < 0 || label >= kComponents)
    throw std::out_of_range("component_name: label must be in 0 … 19, got " +
                            std::to_string(label));
  if (label == kComponents - 2) return "texture";
  if (label == kComponents - 1) return "flat";
  return "edge " + std::to_string(label * 10) + "\u00b0";
}

int colour_index(int label) {
  if (label < 0 || label >= kComponents)
    throw std::out_of_range("colour_index: label must be in 0 … 19, got " +
                            std::to_string(label));
  return patch_map_colour(static_cast<double>(label), static_cast<double>(kComponents));
}

std::array<unsigned char, 3> label_colour(int label) {
  const int e = colour_index(label);
  std::array<unsigned char, 3> rgb{};
  for (int c = 0; c < 3; ++c) {
    // colormap is a 64 x 3 column-major table: channel c of colour e at 64c + e.
    const float v = static_cast<float>(DataProvider::colormap[64 * c + e] * 255.0);
    const double r = std::floor(static_cast<double>(v) + 0.5);
    rgb[c] = static_cast<unsigned char>(r < 0.0 ? 0.0 : (r > 255.0 ? 255.0 : r));
  }
  return rgb;
}

}  // namespace patchcli
