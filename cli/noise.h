// noise.h: synthetic Gaussian noise for clean inputs.
#pragma once

#include <cstdint>
#include <vector>

namespace patchcli {

// Adds independent Gaussian noise of standard deviation sigma to every
// pixel, then rounds to whole gray levels and clamps to 0 … 255, so that the
// noisy image is exactly what an 8-bit PNG can hold. The same seed gives the
// same noise on every platform: the normal deviates come from std::mt19937_64
// (whose output the C++ standard fixes) through our own Box–Muller transform,
// not from std::normal_distribution, whose algorithm each library chooses.
void add_gaussian_noise(std::vector<double> &pixels, double sigma, std::uint64_t seed);

}  // namespace patchcli
