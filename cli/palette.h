// palette.h: what a label means to a person: the component's name, its edge
// angle, and the colour it is drawn in, on patchmap.png (the jet palette of
// the library's renderer) and on the overlay and legend (a circular hue
// scale by default, or the same jet colours).
#pragma once

#include <array>
#include <string>

#include "core/model.h"

namespace patchcli {

constexpr int kComponents = patchclass::model::kK;  // components of the built-in mixture
constexpr int kPatchSide = patchclass::model::kPatchSide;
constexpr int kTexture = patchclass::model::kTextural;
constexpr int kFlat = patchclass::model::kFlat;
constexpr int kEdgeComponents = kTexture;           // edge orientations 0 .. 17
// Angle step between neighbouring edge components: 180 degrees / 18.
constexpr int kEdgeStepDegrees = 180 / kEdgeComponents;

using Rgb = std::array<unsigned char, 3>;

// "edge 0°" … "edge 170°" for the 18 oriented components 0 … 17,
// "texture" for 18, "flat" for 19 (UTF-8).
std::string component_name(int label);

// Index e (0 … 63) into the 64-colour map of the label's colour on
// patchmap.png, from the library's renderer itself.
int colour_index(int label);

// The red, green and blue bytes the label is stored with in patchmap.png:
// the colour-map entry times 255, narrowed to float and rounded half up,
// the same path the library's writer takes.
Rgb label_colour(int label);

// Colours of the overlay and the legend.
enum class ColourScheme {
  circular,  // edge k at hue k / 18 of the colour circle, so 170° sits next to 0°
  jet,       // the colours of patchmap.png
};

// Neutral colours of the circular scheme: texture and flat are grays far
// apart, and the unclassified border of the overlay is a third gray.
constexpr Rgb kTextureColour = {64, 64, 64};
constexpr Rgb kFlatColour = {255, 255, 255};
constexpr Rgb kUnclassifiedColour = {160, 160, 160};

// The label's colour in the scheme. Circular: edge k is the fully saturated
// colour of hue 360° · k / 18 (0° red, 120° green, 240° blue).
Rgb scheme_colour(int label, ColourScheme scheme);

// The fully saturated colour of hue h degrees (any value; taken modulo 360).
Rgb hue_colour(double hue_degrees);

}  // namespace patchcli
