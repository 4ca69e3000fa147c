// colormap.cpp: the built-in 64-colour map used to draw label maps.
//
// Read as a 64 x 3 column-major matrix: entries 0..63 are the red components
// of colours 0..63, 64..127 their green and 128..191 their blue components,
// each in [0, 1]. Colour e follows the jet ramp from dark blue through blue,
// cyan, yellow and red to dark red:
//   red(e)   = clamp(min((e - 23) / 16, (71 - e) / 16), 0, 1)
//   green(e) = clamp(min((e -  7) / 16, (55 - e) / 16), 0, 1)
//   blue(e)  = clamp(min((e +  9) / 16, (39 - e) / 16), 0, 1)
// except colour 60, which is black, and colour 63, which is white: with 20
// labels these are the colours of the textural and the flat component.
// Every value is a multiple of 1/16 and therefore exact in a double.
#include "core/data_provider.h"

const double DataProvider::colormap[192] = {
    // red, colours 0..63
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0625, 0.125, 0.1875, 0.25, 0.3125, 0.375, 0.4375, 0.5,
    0.5625, 0.625, 0.6875, 0.75, 0.8125, 0.875, 0.9375, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    0.9375, 0.875, 0.8125, 0.75, 0.0, 0.625, 0.5625, 1.0,
    // green, colours 0..63
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0625, 0.125, 0.1875, 0.25, 0.3125, 0.375, 0.4375, 0.5,
    0.5625, 0.625, 0.6875, 0.75, 0.8125, 0.875, 0.9375, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    0.9375, 0.875, 0.8125, 0.75, 0.6875, 0.625, 0.5625, 0.5,
    0.4375, 0.375, 0.3125, 0.25, 0.1875, 0.125, 0.0625, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0,
    // blue, colours 0..63
    0.5625, 0.625, 0.6875, 0.75, 0.8125, 0.875, 0.9375, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
    0.9375, 0.875, 0.8125, 0.75, 0.6875, 0.625, 0.5625, 0.5,
    0.4375, 0.375, 0.3125, 0.25, 0.1875, 0.125, 0.0625, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0,
};
