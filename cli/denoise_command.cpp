// denoise_command.cpp: `patchclass denoise`: reads a picture like the
// classifier does (PNG, JPEG or TIFF), denoises it through the library and
// writes one PNG of the input's channels (gray, gray + alpha, RGB, RGBA;
// with --gray the luminance alone): 16-bit when the input has 16-bit
// samples, else 8-bit. The file is written under a temporary name and
// renamed when complete, so OUT.png is either the old file or the new one.
#include "denoise_command.h"

#include <omp.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "input_image.h"
#include "label_files.h"
#include "options.h"
#include "patchclass.h"
#include "pipeline/denoise_colour.h"
#include "progress.h"

namespace patchcli {

namespace {

struct DenoiseOptions : SharedOptions {
  std::string input, output;
  bool gray = false;  // denoise the luminance and write a gray picture
  bool no_refine = false;  // leave out the learned refiner
};

const char *const kChannelNames[] = {"", "gray", "gray+alpha", "RGB", "RGBA"};

// Returns -1 to go on, else the exit status (--help).
int parse(int argc, char **argv, DenoiseOptions &opt) {
  CLI::App app{
      "Denoises a picture with the PPCA mixture fitted on its 7 x 7 patches: every patch is\n"
      "replaced by its posterior mean under the mixture, the overlaps are averaged, and a\n"
      "second pass shrinks each noisy patch with the Wiener gains of that first estimate;\n"
      "the same is done on the picture at half and a quarter of its size, whose smoother\n"
      "estimates are fused into the finer ones. That result is averaged with a second\n"
      "estimate from groups of similar patches, each shrunk to low rank, and a small\n"
      "learned network refines a gray result for sigma 5 to 60 (--no-refine leaves it\n"
      "out). Colour is denoised in three decorrelated planes (brightness and two colour\n"
      "differences); alpha is kept. Writes a PNG of the input's channels: 16-bit for a\n"
      "16-bit input, else 8-bit.",
      "patchclass denoise"};
  app.add_option("INPUT", opt.input, "picture to denoise (\"-\" reads standard input)")
      ->required();
  app.add_option("-o,--output", opt.output, "the denoised picture, a .png file")->required();
  app.add_flag("--gray", opt.gray,
               "denoise the luminance of a colour picture and write a gray PNG");
  app.add_flag("--no-refine", opt.no_refine,
               "leave out the learned network that refines a gray picture's result\n"
               "(it is used where sigma is in the range it was trained for)");
  add_shared_options(app, opt);
  app.footer(environment_help());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    throw UsageError(std::string("denoise: ") + e.what());
  }
  check_shared_options(opt);
  if (!ends_with_ignoring_case(opt.output, ".png"))
    throw UsageError("-o must name a .png file, got " + opt.output);
  return -1;
}

void on_progress(void *user, int iteration, int iterations, int rows_done, int rows_total) {
  static_cast<Progress *>(user)->update(iteration, iterations, rows_done, rows_total);
}

}  // namespace

int run_denoise(int argc, char **argv) {
  DenoiseOptions opt;
  const int early = parse(argc, argv, opt);
  if (early >= 0) return early;
  if (opt.threads > 0) omp_set_num_threads(opt.threads);

  const std::string shown = opt.input == "-" ? "standard input" : "input " + opt.input;
  patchclass::DecodedImage img = read_input(opt.input, shown);
  if (opt.gray && img.channels > 1) {
    img.samples = patchclass::gray_levels(img);
    img.channels = 1;
  }
  const int channels = img.channels;
  // The target is checked (not a folder, its folder writable) before the work.
  StagedFile target(std::filesystem::absolute(opt.output).string(), "output " + opt.output);

  // An estimated sigma is measured here, as the library would, so that it
  // can be shown; the library then gets it as a given sigma.
  double sigma = opt.sigma;
  if (opt.sigma_auto) {
    try {
      const std::vector<std::vector<double>> planes =
          patchclass::split_channels(img.samples.data(), img.height, img.width, channels);
      sigma = patchclass::resolve_samples_sigma(planes, img.height, img.width, opt.iterations,
                                                PATCHCLASS_SIGMA_AUTO, "patchclass_denoise");
    } catch (const std::exception &e) {
      throw UserError("cannot denoise " + shown + ": " + in_cli_terms(e.what()));
    }
    if (!opt.quiet) {
      std::printf("estimated sigma: %s gray levels\n", format_number(sigma).c_str());
      std::fflush(stdout);
    }
  }

  // passes of EM and Wiener shrinkage at every scale, then of the groups'
  // estimate, for every plane
  Progress progress(Progress::mode_for(stderr, opt.quiet), stderr, "pass");
  patchclass_options o;
  patchclass_options_init(&o);
  o.iterations = opt.iterations;
  o.sigma = sigma;
  o.refine = opt.no_refine ? 0 : 1;
  o.progress = on_progress;
  o.progress_user = &progress;
  progress.start();
  double *result =
      patchclass_denoise_samples(img.samples.data(), img.height, img.width, channels, &o);
  progress.finish();
  if (result == nullptr)
    throw UserError("cannot denoise " + shown + ": " + patchclass_last_error());
  const size_t n = static_cast<size_t>(img.height) * img.width;
  // The library's buffer, released on every path (the write may throw).
  const std::unique_ptr<double, void (*)(double *)> pixels(result, patchclass_image_free);

  // The writers take planes: sample c of pixel i goes to planar[c * n + i].
  const bool sixteen = img.info.bit_depth == 16;
  if (sixteen) {
    // 16-bit sample round(v * 257), clamped, so 8-bit levels map to their
    // exact 16-bit equivalents.
    std::vector<std::uint16_t> planar(n * channels);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c)
        planar[c * n + i] = static_cast<std::uint16_t>(std::lround(
            std::min(65535.0, std::max(0.0, pixels.get()[i * channels + c] * 257.0))));
    target.write_png(planar.data(), img.width, img.height, channels);
  } else {
    // floor(v + 0.5), clamped, in double: through float a level such as
    // 91.4999973 would become 91.5f and round up.
    std::vector<unsigned char> planar(n * channels);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c)
        planar[c * n + i] = static_cast<unsigned char>(
            std::min(255.0, std::max(0.0, std::floor(pixels.get()[i * channels + c] + 0.5))));
    target.write_png(planar.data(), img.width, img.height, channels);
  }
  target.commit();
  std::printf("patchclass: denoised %s (%d x %d, sigma %s%s) in %.2f s; wrote %s (%d-bit %s)\n",
              opt.input.c_str(), img.width, img.height, format_number(sigma).c_str(),
              opt.sigma_auto ? " estimated" : "", progress.elapsed(), opt.output.c_str(),
              sixteen ? 16 : 8, kChannelNames[channels]);
  std::fflush(stdout);
  return 0;
}

}  // namespace patchcli
