// overlay.h: the labels laid over the picture they came from.
#pragma once

#include <vector>

#include "palette.h"

namespace patchcli {

// Planar RGB picture (red plane, green plane, blue plane, each height x width
// row-major) of the gray picture (height x width, row-major, 0..255) with
// each patch's colour blended in at its centre pixel: label (i, j) of the
// R x C map (R = height - 6, C = width - 6) belongs to pixel (i + 3, j + 3).
// The 3-pixel border, which is no patch's centre, gets kUnclassifiedColour.
// Each pixel is round((1 - opacity) * gray + opacity * colour), halves up.
std::vector<unsigned char> render_overlay(const std::vector<double> &gray, int height, int width,
                                          const int *labels, double opacity,
                                          ColourScheme scheme);

}  // namespace patchcli
