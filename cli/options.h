// options.h: the command line of `patchclass`, parsed and checked, and the
// options it shares with `patchclass denoise`.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "palette.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace patchcli {

// A mistake in the command line itself (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The options of both commands: --sigma, --iterations, --threads, --quiet.
struct SharedOptions {
  bool sigma_auto = true;  // estimate sigma (no --sigma, or --sigma auto)
  double sigma = 0.0;      // when not estimated
  int iterations = 5;
  int threads = 0;         // 0: the threading runtime's default team
  bool quiet = false;

  // Filled by add_shared_options, read by check_shared_options: the values
  // as given, read here rather than by CLI11 (see options.cpp).
  std::string sigma_text, iterations_text, threads_text;
  CLI::Option *sigma_option = nullptr;
  CLI::Option *iterations_option = nullptr;
  CLI::Option *threads_option = nullptr;
};

// Adds the shared options to app, storing into opt.
void add_shared_options(CLI::App &app, SharedOptions &opt);

// The help's line on the environment settings both commands read.
std::string environment_help();

// After parsing: reads --sigma and checks the shared options and the
// PATCHCLASS_MAX_PIXELS setting. Throws UsageError.
void check_shared_options(SharedOptions &opt);

// True when name ends in suffix, letters compared in any case.
bool ends_with_ignoring_case(const std::string &name, const std::string &suffix);

struct Options : SharedOptions {
  std::vector<std::string> inputs;  // "-" = standard input
  bool add_noise = false;
  std::uint64_t seed = 0;
  std::string output_dir = ".";
  std::string labels;               // "", a .csv / .npy file, or "-" (CSV on stdout)
  std::string legend;               // "" or a .png file
  ColourScheme colours = ColourScheme::circular;
  double overlay_opacity = 0.5;
};

// Parses and checks argv into opt. Returns -1 to go on, or the exit status
// when the run ends here (--help, --version). Throws UsageError.
int parse_options(int argc, char **argv, Options &opt);

// "%g" of v.
std::string format_number(double v);

}  // namespace patchcli
