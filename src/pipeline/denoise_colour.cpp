// denoise_colour.cpp: pictures of several samples per pixel through the gray
// denoiser (see denoise_colour.h).
#include "pipeline/denoise_colour.h"

#include <cmath>
#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/noise_estimate.h"
#include "patchclass.h"
#include "pipeline/arguments.h"
#include "pipeline/clipping.h"
#include "pipeline/sigma_auto.h"

namespace patchclass {

namespace {

// The colour planes' offset: Cb and Cr of 0..255 samples lie in
// [-127.5, 127.5] and are moved onto the gray scale.
constexpr double kChromaOffset = 127.5;

// Length of each row of the forward transform (rows 1/3 (1, 1, 1),
// 1/2 (1, 0, -1), 1/4 (1, -2, 1)): the factor of sigma in that plane.
const double kPlaneNoise[3] = {std::sqrt(1.0 / 3.0), std::sqrt(1.0 / 2.0), std::sqrt(6.0) / 4.0};
const char *const kPlaneFormula[3] = {"Y = (R + G + B) / 3", "Cb = (R - B) / 2 + 127.5",
                                      "Cr = (R - 2 G + B) / 4 + 127.5"};

// R, G, B (planes 0, 1, 2) replaced by Y, Cb, Cr in place (each term divided
// first, so values near the double range do not overflow in the sums).
void to_opponent(std::vector<std::vector<double>> &p) {
  const std::size_t n = p[0].size();
  for (std::size_t i = 0; i < n; ++i) {
    const double r = p[0][i], g = p[1][i], b = p[2][i];
    p[0][i] = r / 3.0 + g / 3.0 + b / 3.0;
    p[1][i] = (r / 2.0 - b / 2.0) + kChromaOffset;
    p[2][i] = (r / 4.0 - g / 2.0 + b / 4.0) + kChromaOffset;
  }
}

// The inverse of to_opponent, in place.
void from_opponent(std::vector<std::vector<double>> &p) {
  const std::size_t n = p[0].size();
  for (std::size_t i = 0; i < n; ++i) {
    const double y = p[0][i], cb = p[1][i] - kChromaOffset, cr = p[2][i] - kChromaOffset;
    p[0][i] = y + cb + (2.0 / 3.0) * cr;
    p[1][i] = y - (4.0 / 3.0) * cr;
    p[2][i] = y - cb + (2.0 / 3.0) * cr;
  }
}

// The settings for plane `index` of `count` denoised planes: its own sigma,
// its passes numbered after those of the planes before it, and the clip
// correction as asked (false for the colour planes, which are corrected in
// R, G, B afterwards). Three planes get no groups' estimate: it would cost
// each plane as much as on a gray picture, which makes a colour call twice
// as long as NL-means' (on Y alone 1.3 times), and on saturated colours it
// loses (colorwheel at sigma 50).
DenoiseSettings plane_settings(const DenoiseSettings &s, double sigma, int index, int count,
                               bool clip) {
  DenoiseSettings p = s;
  p.sigma = sigma;
  p.clip_correction = clip;
  if (count == 3) p.group_weight = 0.0;  // and so no refiner, trained on gray results
  if (s.progress) {
    const auto outer = s.progress;
    p.progress = [outer, index, count](int pass, int passes, int done, int total) {
      outer(index * passes + pass, count * passes, done, total);
    };
  }
  return p;
}

}  // namespace

std::vector<std::vector<double>> split_channels(const double *samples, int height, int width,
                                                int channels) {
  const std::size_t n = static_cast<std::size_t>(height) * width;
  std::vector<std::vector<double>> planes(channels, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) planes[c][i] = samples[i * channels + c];
  return planes;
}

bool colour_planes_equal(const std::vector<std::vector<double>> &planes) {
  return planes[0] == planes[1] && planes[0] == planes[2];
}

int denoised_planes(const std::vector<std::vector<double>> &planes) {
  return planes.size() >= 3 && !colour_planes_equal(planes) ? 3 : 1;
}

namespace {

// The mean of measure(plane) over the colour planes (gray, or equal R, G and
// B: the one plane), leaving out the planes measure refuses (throws
// Refusal): a constant channel shows no noise. When every plane is refused,
// the first refusal is thrown, naming its channel when there are three (its
// text tells of R alone: "every pixel is 10" of a constant (10, 20, 30)).
template <class Measure>
double mean_over_colour_planes(const std::vector<std::vector<double>> &planes, Measure measure) {
  const int measured = denoised_planes(planes);
  double sum = 0.0;
  int counted = 0;
  std::string first_refusal;
  for (int c = 0; c < measured; ++c) {
    try {
      sum += measure(planes[c]);
      ++counted;
    } catch (const Refusal &e) {
      if (first_refusal.empty()) first_refusal = e.what();
    }
  }
  if (counted == 0)
    throw Refusal(measured == 3 ? first_refusal + " (channel R; G and B are refused as well)"
                                : first_refusal);
  return sum / counted;
}

}  // namespace

double resolve_samples_sigma(const std::vector<std::vector<double>> &planes, int height, int width,
                             int iterations, double sigma, const char *who) {
  if (sigma != PATCHCLASS_SIGMA_AUTO) {
    check_sigma(sigma, who);
    return sigma;
  }
  return mean_over_colour_planes(planes, [&](const std::vector<double> &plane) {
    return resolve_sigma(plane.data(), height, width, iterations, sigma, who,
                         SigmaFloor::kPictureStep)
        .sigma;
  });
}

double estimate_samples_sigma(const std::vector<std::vector<double>> &planes, int height,
                              int width, const char *who) {
  return mean_over_colour_planes(planes, [&](const std::vector<double> &plane) {
    const NoiseEstimate est = estimate_noise_sigma(plane.data(), height, width);
    if (!est.ok) throw Refusal(std::string(who) + ": " + est.error);
    return est.sigma;
  });
}

std::vector<double> denoise_samples(std::vector<std::vector<double>> planes, int height,
                                    int width, const DenoiseSettings &settings) {
  const std::size_t n = static_cast<std::size_t>(height) * width;
  const int channels = static_cast<int>(planes.size());
  const int colour = channels >= 3 ? 3 : 1;  // the channels denoised; the rest is alpha
  // Memory: the planes are denoised in place, one at a time (each plane's
  // noisy values are released when its estimate is assigned).
  if (denoised_planes(planes) == 1) {
    if (settings.print_info && colour == 3)
      std::cout << "INFO: the colour channels are equal: denoised once, as gray" << std::endl;
    planes[0] = denoise_image(
        planes[0].data(), height, width,
        plane_settings(settings, settings.sigma, 0, 1, settings.clip_correction));
    for (int c = 1; c < colour; ++c) planes[c] = planes[0];
  } else {
    // What the noisy R, G and B tell the steps after the planes: their clip
    // levels and their largest magnitudes (for a message).
    ClipLevels levels[3];
    double largest[3] = {0.0, 0.0, 0.0};
    for (int c = 0; c < 3; ++c) {
      if (settings.clip_correction) levels[c] = find_clip_levels(planes[c].data(), n);
      for (double v : planes[c]) largest[c] = std::fmax(largest[c], std::fabs(v));
    }
    to_opponent(planes);
    for (int c = 0; c < 3; ++c) {
      const double sigma = settings.sigma * kPlaneNoise[c];
      if (settings.print_info)
        std::cout << "INFO: colour plane " << kPlaneFormula[c] << " (" << c + 1
                  << " of 3), sigma " << sigma << std::endl;
      try {
        planes[c] = denoise_image(planes[c].data(), height, width,
                                  plane_settings(settings, sigma, c, 3, false));
      } catch (const std::invalid_argument &e) {
        // The gray denoiser's message names the plane's values, not the
        // caller's samples: say which plane it is.
        std::string text = e.what();
        const std::string own = "patchclass_denoise: ";
        if (text.compare(0, own.size(), own) == 0) text.erase(0, own.size());
        throw std::invalid_argument(std::string("patchclass_denoise_samples: in the colour plane ") +
                                    kPlaneFormula[c] + ": " + text);
      }
    }
    from_opponent(planes);
    for (int c = 0; c < 3; ++c) {
      // the inverse's sums can overflow for values near the double range
      // even where each plane was denoised fine
      refuse_overflow(planes[c], largest[c], "patchclass_denoise_samples");
      Plane p{height, width, std::move(planes[c])};
      correct_clipping(p, levels[c], settings.sigma);  // no change when no level is set
      planes[c] = std::move(p.pixels);
    }
  }

  std::vector<double> out(n * channels);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      out[i * channels + c] = planes[c][i];
  return out;
}

}  // namespace patchclass
