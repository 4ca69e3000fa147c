// palette.h: what a label means to a person: the component's name and the
// colour it is drawn in on patchmap.png.
#pragma once

#include <array>
#include <string>

#include "core/model.h"

namespace patchcli {

constexpr int kComponents = patchclass::model::kK;  // components of the built-in mixture

// "edge 0°" … "edge 170°" for the 18 oriented components 0 … 17,
// "texture" for 18, "flat" for 19 (UTF-8).
std::string component_name(int label);

// Index e (0 … 63) into the 64-colour map of the label's colour on
// patchmap.png, from the library's renderer itself.
int colour_index(int label);

// The red, green and blue bytes the label is stored with in patchmap.png:
// the colour-map entry times 255, narrowed to float and rounded half up,
// the same path the library's writer takes.
std::array<unsigned char, 3> label_colour(int label);

}  // namespace patchcli
