// legend.h: a picture that explains the colours of patchmap.png.
#pragma once

#include <string>

namespace patchcli {

// Writes an RGB PNG to `path` with one row per component, top to bottom in
// component order: a framed swatch of the component's colour and its number
// and name ("0 edge 0°" … "19 flat") in a built-in 5 x 7 bitmap font drawn
// at twice its size. Returns false when the codec cannot write the file.
bool write_legend(const std::string &path);

}  // namespace patchcli
