// legend.h: a picture that explains the colours of the overlay and the
// label map.
#pragma once

#include <string>

#include "label_files.h"
#include "palette.h"

namespace patchcli {

// Writes an RGB PNG into `file`: a first line "0° = horizontal,
// counterclockwise", then one row per component, top to bottom in component
// order: a framed swatch of the component's colour in `scheme`, a light box
// with a short line at the edge's angle (empty for texture and flat), and
// its number and name ("0 edge 0°" … "19 flat") in a built-in 5 x 7 bitmap
// font drawn at twice its size. Throws UserError when the file cannot be
// written.
void write_legend(StagedFile &file, ColourScheme scheme);

}  // namespace patchcli
