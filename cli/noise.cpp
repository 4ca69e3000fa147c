// noise.cpp: Gaussian noise by Box–Muller on a fixed generator (see noise.h).
#include "noise.h"

#include <cmath>
#include <random>

namespace patchcli {

void add_gaussian_noise(std::vector<double> &pixels, double sigma, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  // u ∈ (0, 1]: the top 53 bits plus one, times 2⁻⁵³. Excluding 0 keeps
  // log(u) finite; the largest deviate is sqrt(−2 log 2⁻⁵³) ≈ 8.6.
  auto uniform_open0 = [&gen]() {
    return (static_cast<double>(gen() >> 11) + 1.0) * 0x1.0p-53;
  };
  const double two_pi = 2.0 * std::acos(-1.0);
  for (size_t i = 0; i < pixels.size(); i += 2) {
    // Box–Muller: r = sqrt(−2 ln u₁), z₀ = r cos(2π u₂), z₁ = r sin(2π u₂).
    const double r = std::sqrt(-2.0 * std::log(uniform_open0()));
    const double a = two_pi * uniform_open0();
    const double z[2] = {r * std::cos(a), r * std::sin(a)};
    for (size_t k = 0; k < 2 && i + k < pixels.size(); ++k) {
      const double v = std::floor(pixels[i + k] + sigma * z[k] + 0.5);
      pixels[i + k] = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
    }
  }
}

}  // namespace patchcli
