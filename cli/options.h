// options.h: the command line of `patchclass`, parsed and checked.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "palette.h"

namespace patchcli {

// A mistake in the command line itself (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::vector<std::string> inputs;  // "-" = standard input
  bool sigma_auto = true;           // estimate sigma (no --sigma, or --sigma auto)
  double sigma = 0.0;               // when not estimated
  int iterations = 5;
  bool add_noise = false;
  std::uint64_t seed = 0;
  std::string output_dir = ".";
  std::string labels;               // "", a .csv / .npy file, or "-" (CSV on stdout)
  std::string legend;               // "" or a .png file
  ColourScheme colours = ColourScheme::circular;
  double overlay_opacity = 0.5;
  int threads = 0;                  // 0: the threading runtime's default team
  bool quiet = false;
};

// Parses and checks argv into opt. Returns -1 to go on, or the exit status
// when the run ends here (--help, --version). Throws UsageError.
int parse_options(int argc, char **argv, Options &opt);

// "%g" of v.
std::string format_number(double v);

}  // namespace patchcli
