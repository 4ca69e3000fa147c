// palette.cpp: component names and label colours (see palette.h).
#include "palette.h"

#include <cmath>
#include <stdexcept>

#include "core/data_provider.h"
#include "output/image_output.h"

namespace patchcli {
namespace {

void check_label(int label, const char *what) {
  if (label < 0 || label >= kComponents)
    throw std::out_of_range(std::string(what) + ": label must be in 0 … " +
                            std::to_string(kComponents - 1) + ", got " + std::to_string(label));
}

unsigned char to_byte(double v) {
  const double r = std::floor(v + 0.5);
  return static_cast<unsigned char>(r < 0.0 ? 0.0 : (r > 255.0 ? 255.0 : r));
}

}  // namespace

std::string component_name(int label) {
  check_label(label, "component_name");
  if (label == kTexture) return "texture";
  if (label == kFlat) return "flat";
  return "edge " + std::to_string(label * kEdgeStepDegrees) + "\u00b0";
}

int colour_index(int label) {
  check_label(label, "colour_index");
  return patch_map_colour(static_cast<double>(label), static_cast<double>(kComponents));
}

Rgb label_colour(int label) {
  const int e = colour_index(label);
  Rgb rgb{};
  for (int c = 0; c < 3; ++c) {
    // colormap is a 64 x 3 column-major table: channel c of colour e at 64c + e.
    const float v = static_cast<float>(DataProvider::colormap[64 * c + e] * 255.0);
    rgb[c] = to_byte(static_cast<double>(v));
  }
  return rgb;
}

Rgb hue_colour(double hue_degrees) {
  // HSV with S = V = 1: the hue circle in six sectors of 60°; in each one
  // channel is full, one is off and one ramps.
  double h = std::fmod(hue_degrees, 360.0);
  if (h < 0.0) h += 360.0;
  const double x = 1.0 - std::fabs(std::fmod(h / 60.0, 2.0) - 1.0);
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h / 60.0)) {
    case 0: r = 1; g = x; break;
    case 1: r = x; g = 1; break;
    case 2: g = 1; b = x; break;
    case 3: g = x; b = 1; break;
    case 4: r = x; b = 1; break;
    default: r = 1; b = x; break;
  }
  return {to_byte(255.0 * r), to_byte(255.0 * g), to_byte(255.0 * b)};
}

Rgb scheme_colour(int label, ColourScheme scheme) {
  check_label(label, "scheme_colour");
  if (scheme == ColourScheme::jet) return label_colour(label);
  if (label == kTexture) return kTextureColour;
  if (label == kFlat) return kFlatColour;
  return hue_colour(360.0 * label / kEdgeComponents);
}

}  // namespace patchcli
