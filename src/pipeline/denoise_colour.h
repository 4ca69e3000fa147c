// denoise_colour.h: denoising a picture of several samples per pixel (gray
// + alpha, RGB, RGBA) with the gray denoiser.
//
// Colour. The red, green and blue planes are taken to three decorrelated
// planes by rows that are orthogonal to each other,
//   Y  = (R + G + B) / 3,
//   Cb = (R - B) / 2 + 127.5,
//   Cr = (R - 2 G + B) / 4 + 127.5,
// each on the 0..255 scale like a gray picture. Noise that is white and
// independent in R, G and B with standard deviation sigma stays white and
// independent in the three planes, with sigma times the length of each row:
// sigma / sqrt(3), sigma / sqrt(2), sigma sqrt(6) / 4. Each plane is denoised
// with its own sigma, and the planes are taken back by the inverse,
//   R = Y + (Cb - 127.5) + 2/3 (Cr - 127.5),
//   G = Y - 4/3 (Cr - 127.5),
//   B = Y - (Cb - 127.5) + 2/3 (Cr - 127.5).
// Most of a natural picture's detail lies in Y, and Cb and Cr are smooth, so
// they lose much more of their noise than R, G and B would on their own.
//
// Clipping. The picture was clipped in R, G and B, not in Y, Cb, Cr, so the
// three planes are denoised without the clip correction, and the correction
// (clipping.h) is applied to each of R, G and B afterwards with the levels
// found on that channel of the noisy picture. The correction works on local
// means, which the linear transform keeps.
//
// A picture whose three colour channels are equal (gray stored as colour) is
// denoised once, as gray with sigma, and copied to all three. Alpha is
// copied unchanged.
//
// Memory: the picture's planes (transformed and denoised in place, one
// plane at a time, so one gray denoising's memory on top) and the
// interleaved result.
#pragma once

#include <vector>

#include "pipeline/denoise.h"

namespace patchclass {

// Denoised samples (height * width * channels, interleaved row-major) of a
// picture given as its planes (split_channels): 1 gray, 2 gray + alpha,
// 3 RGB, 4 RGBA. settings.sigma is the noise of each colour sample;
// settings.clip_correction applies to the colour or gray channels. Progress
// counts the passes of every plane denoised. The arguments are trusted as
// for denoise_image. Throws as denoise_image does.
std::vector<double> denoise_samples(std::vector<std::vector<double>> planes, int height,
                                    int width, const DenoiseSettings &settings);

// The planes of `channels` interleaved samples per pixel: plane c holds
// sample c of every pixel, row-major.
std::vector<std::vector<double>> split_channels(const double *samples, int height, int width,
                                                int channels);

// Whether the red, green and blue planes hold equal values (a gray picture
// stored as colour).
bool colour_planes_equal(const std::vector<std::vector<double>> &planes);

// The gray planes denoise_samples denoises: 3 for colour, else 1.
int denoised_planes(const std::vector<std::vector<double>> &planes);

// The sigma of a picture given as its planes: sigma itself (checked as
// patchclass_denoise checks it) unless it is PATCHCLASS_SIGMA_AUTO; then the
// mean of the estimates of the colour planes (gray, or equal R, G and B:
// the one plane's), each estimated as patchclass_denoise estimates a gray
// picture. A plane the estimator refuses (a constant channel) does not
// count; when every plane is refused, the first refusal is thrown (Refusal
// naming `who`).
double resolve_samples_sigma(const std::vector<std::vector<double>> &planes, int height, int width,
                             int iterations, double sigma, const char *who);

// The noise of each colour sample as measured: the mean of
// estimate_noise_sigma over the colour planes, with the same rule for
// refused planes as resolve_samples_sigma, but not floored. The value
// resolve_samples_sigma returns for PATCHCLASS_SIGMA_AUTO whenever every
// plane's estimate is at least its floor (kAutoSigmaFloor on whole gray levels,
// kFineAutoSigmaFloor on finer steps). Refusals name `who`.
double estimate_samples_sigma(const std::vector<std::vector<double>> &planes, int height,
                              int width, const char *who);

}  // namespace patchclass
