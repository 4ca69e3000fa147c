// denoise_command.cpp: `patchclass denoise`: reads a picture like the
// classifier does (PNG, JPEG or TIFF, colour as luminance), denoises it
// through the library and writes one gray PNG: 16-bit when the input has
// 16-bit samples, else 8-bit. The file is written under a temporary name and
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
#include "pipeline/sigma_auto.h"
#include "progress.h"

namespace patchcli {

namespace {

struct DenoiseOptions : SharedOptions {
  std::string input, output;
};

// Returns -1 to go on, else the exit status (--help).
int parse(int argc, char **argv, DenoiseOptions &opt) {
  CLI::App app{
      "Denoises a gray picture (colour: its luminance) with the PPCA mixture fitted on its\n"
      "7 x 7 patches: every patch is replaced by its posterior mean under the mixture, the\n"
      "overlaps are averaged, and a second pass shrinks each noisy patch with the Wiener\n"
      "gains of that first estimate; the same is done on the picture at half and a quarter\n"
      "of its size, whose smoother estimates are fused into the finer ones. Writes a gray\n"
      "PNG: 16-bit for a 16-bit input, else 8-bit.",
      "patchclass denoise"};
  app.add_option("INPUT", opt.input, "picture to denoise (\"-\" reads standard input)")
      ->required();
  app.add_option("-o,--output", opt.output, "the denoised picture, a .png file")->required();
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
  const GrayImage img = read_gray_input(opt.input, shown);
  // The target is checked (not a folder, its folder writable) before the work.
  StagedFile target(std::filesystem::absolute(opt.output).string(), "output " + opt.output);

  // An estimated sigma is measured here, as the library would, so that it
  // can be shown; the library then gets it as a given sigma.
  double sigma = opt.sigma;
  if (opt.sigma_auto) {
    try {
      sigma = patchclass::resolve_sigma(img.pixels.data(), img.height, img.width, opt.iterations,
                                        PATCHCLASS_SIGMA_AUTO, "patchclass_denoise")
                  .sigma;
    } catch (const std::exception &e) {
      throw UserError("cannot denoise " + shown + ": " + in_cli_terms(e.what()));
    }
    if (!opt.quiet) {
      std::printf("estimated sigma: %s gray levels\n", format_number(sigma).c_str());
      std::fflush(stdout);
    }
  }

  // passes of EM and Wiener shrinkage at every scale of the picture
  Progress progress(Progress::mode_for(stderr, opt.quiet), stderr, "pass");
  patchclass_options o;
  patchclass_options_init(&o);
  o.iterations = opt.iterations;
  o.sigma = sigma;
  o.progress = on_progress;
  o.progress_user = &progress;
  progress.start();
  double *result = patchclass_denoise(img.pixels.data(), img.height, img.width, &o);
  progress.finish();
  if (result == nullptr)
    throw UserError("cannot denoise " + shown + ": " + patchclass_last_error());
  const size_t n = static_cast<size_t>(img.height) * img.width;
  // The library's buffer, released on every path (the write may throw).
  const std::unique_ptr<double, void (*)(double *)> pixels(result, patchclass_image_free);

  const bool sixteen = img.info.bit_depth == 16;
  if (sixteen) {
    // 16-bit sample round(v * 257), clamped, so 8-bit levels map to their
    // exact 16-bit equivalents.
    std::vector<std::uint16_t> planar(n);
    for (size_t i = 0; i < n; ++i)
      planar[i] = static_cast<std::uint16_t>(
          std::lround(std::min(65535.0, std::max(0.0, pixels.get()[i] * 257.0))));
    target.write_png(planar.data(), img.width, img.height, 1);
  } else {
    // floor(v + 0.5), clamped, in double: through float a level such as
    // 91.4999973 would become 91.5f and round up.
    std::vector<unsigned char> planar(n);
    for (size_t i = 0; i < n; ++i)
      planar[i] = static_cast<unsigned char>(
          std::min(255.0, std::max(0.0, std::floor(pixels.get()[i] + 0.5))));
    target.write_png(planar.data(), img.width, img.height, 1);
  }
  target.commit();
  std::printf("patchclass: denoised %s (%d x %d, sigma %s%s) in %.2f s; wrote %s (%d-bit gray)\n",
              opt.input.c_str(), img.width, img.height, format_number(sigma).c_str(),
              opt.sigma_auto ? " estimated" : "", progress.elapsed(), opt.output.c_str(),
              sixteen ? 16 : 8);
  std::fflush(stdout);
  return 0;
}

}  // namespace patchcli
