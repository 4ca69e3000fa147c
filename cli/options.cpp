// options.cpp: the command line of `patchclass` (see options.h).
#include "options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "output/image_limits.h"
#include "patchclass.h"
#include "pipeline/arguments.h"

namespace patchcli {

// The %g format keeps six significant digits and drops trailing zeros, so 0.5 prints as "0.5" and
// 1e-7 as "1e-07". The longest results, such as "-1.79769e+308", stay well inside the 32 bytes.
std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Compares the tail of name byte by byte. The casts to unsigned char are required because tolower
// is undefined for negative char values, which UTF-8 names can contain. An empty suffix matches
// every name, and a name that consists of the suffix alone, such as ".csv", matches too.
bool ends_with_ignoring_case(const std::string &name, const std::string &suffix) {
  // Without this test the unsigned subtraction below would wrap around to a huge start index.
  if (name.size() < suffix.size()) return false;
  const size_t start = name.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[start + i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

namespace {

// How a value is shown in a message: an empty one is named as such.
std::string shown_value(const std::string &text) {
  return text.empty() ? std::string("an empty value") : text;
}

// A whole number in decimal digits with an optional sign, nothing else (no
// spaces, no "0x"): CLI11 reads integers in base 0, where "010" is 8 and
// "0x10" 16, and an empty value as 0. False when the text is not such a
// number or does not fit a long long.
bool parse_whole(const std::string &text, long long &value) {
  // Index of the first digit: 1 after a sign, otherwise 0. Both an empty text (0 == 0) and a lone
  // "+" (1 == 1) then fail the next test.
  size_t digits = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  if (digits == text.size()) return false;
  // This has to come before strtoll, which would itself skip leading spaces and stop quietly at
  // the first stray character.
  for (size_t i = digits; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size();
}

// A whole number from lo to hi for `option`, or UsageError "OPTION must be
// LO to HI, got TEXT".
int whole_in_range(const std::string &option, const std::string &text, int lo, int hi) {
  // The range is tested only once the parse has succeeded; after a failure v may be 0 or a clamped
  // extreme. Comparing as long long also means that a value such as 4294967297 is refused rather
  // than narrowed to 1.
  long long v = 0;
  if (!parse_whole(text, v) || v < lo || v > hi)
    throw UsageError(option + " must be " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", got " + shown_value(text));
  return static_cast<int>(v);
}

// --seed: 0 to 2^64 - 1 in decimal digits. Through CLI11 a negative seed
// wrapped around and one above the range became the largest.
std::uint64_t parse_seed(const std::string &text) {
  // Digits only, so "+5" is refused here although parse_whole takes a sign. strtoull would accept
  // "-1" and return 18446744073709551615.
  bool digits = !text.empty();
  for (const char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  errno = 0;
  // 18446744073709551616 passes the digit test, but strtoull reports it through errno as out of
  // range, and the next test throws.
  const unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  if (!digits || errno != 0)
    throw UsageError("--seed must be a whole number 0 to 18446744073709551615, got " +
                     shown_value(text));
  return v;
}

// The value of --sigma: "auto" sets sigma_auto, a number in (0, 255] sets
// sigma (and clears sigma_auto). Throws UsageError for anything else.
void parse_sigma(const std::string &text, bool &sigma_auto, double &sigma) {
  // The match is exact: "Auto" falls through to stod and ends as a UsageError. sigma keeps its old
  // value here.
  if (text == "auto") {
    sigma_auto = true;
    return;
  }
  size_t used = 0;
  // Starting from NaN makes a failed conversion fail the range test, which is written as !(v <=
  // 255.0) for that reason. An empty text depends on it: used and text.size() are then both 0, so
  // the length comparison alone would let it pass.
  double v = std::nan("");
  try {
    // stod stops at the first character it cannot use: "20abc" gives 20 with used = 2, and the
    // comparison with the length 5 rejects it. Text that is no number, or one outside the range of
    // double, throws and is caught below.
    v = std::stod(text, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  // the library's own rule (sigma^2 a normal number: sigma at least about
  // 1.5e-154), applied here, before any file is read
  if (used != text.size() || !(v <= 255.0) || !patchclass::sigma_usable(v))
    throw UsageError("--sigma must be 'auto' or in (0, 255] gray levels (with sigma^2 a normal "
                     "number: sigma at least about 1.5e-154), got " + shown_value(text));
  // Both results are written only after the checks, so a throw leaves the caller's values as they
  // were.
  sigma_auto = false;
  sigma = v;
}

}  // namespace

std::string environment_help() {
  return "Environment: PATCHCLASS_MAX_PIXELS caps width x height of a picture read (default " +
         std::to_string(patchclass::kDefaultMaxPixels) + ").";
}

// CLI11 keeps references to the text fields and fills them during parse, so opt must stay in place
// until then. The option objects belong to app, so the stored pointers may be used only while app
// exists.
void add_shared_options(CLI::App &app, SharedOptions &opt) {
  opt.sigma_option = app.add_option("--sigma", opt.sigma_text,
                                    "noise standard deviation of the input in gray levels (0..255 "
                                    "scale), in (0, 255], or 'auto' to estimate it (the default)")
                         ->type_name("SIGMA|auto");
  opt.iterations_option =
      app.add_option("--iterations", opt.iterations_text, "number of EM iterations, 1 to 1000")
          ->type_name("INT")
          ->default_str(std::to_string(opt.iterations));
  opt.threads_option = app.add_option("--threads", opt.threads_text,
                                      "number of threads (default: the OpenMP runtime's choice)")
                           ->type_name("INT");
  app.add_flag("-q,--quiet", opt.quiet, "print only one summary line at the end (and errors)");
}

// Needs add_shared_options and a finished parse first, since it reads the stored option pointers.
// Testing count() rather than the text separates an absent option, which keeps its default, from
// one given with an empty value, which is an error.
void check_shared_options(SharedOptions &opt) {
  if (opt.sigma_option->count() > 0) parse_sigma(opt.sigma_text, opt.sigma_auto, opt.sigma);
  if (opt.iterations_option->count() > 0)
    opt.iterations = whole_in_range("--iterations", opt.iterations_text, 1, 1000);
  // An explicit 0 is refused; the default 0, meaning the runtime's choice, is reached only by
  // leaving the option out.
  if (opt.threads_option->count() > 0)
    opt.threads = whole_in_range("--threads", opt.threads_text, 1, 1024);
  // Checked on every run, whatever options were given, because the setting comes from the
  // environment.
  const std::string limit = patchclass::max_pixels_setting_problem();
  if (!limit.empty()) throw UsageError(limit);
}

// Works in three stages: declare the options, let CLI11 split argv and check which options need
// which, then convert and check the values here. Since app is local, everything that asks an
// option for its count() has to happen before the return.
int parse_options(int argc, char **argv, Options &opt) {
  CLI::App app{
      "Sorts the overlapping 7 x 7 patches of noisy gray pictures into the 20 components\n"
      "of a PPCA mixture (edges at 0, 10, ..., 170 degrees, texture, flat), refining the\n"
      "mixture on each picture by EM. Reads PNG (every colour type, 1 to 16 bits), JPEG and\n"
      "TIFF (8 or 16 bits, gray or RGB), recognised by their content; colour is turned into\n"
      "luminance. Writes noisy.png (the picture classified), patchmap.png (one pixel per\n"
      "patch position, jet colours), overlay.png (the labels laid over the picture at each\n"
      "patch's centre) and summary.json, and prints a table of the labels found.",
      "patchclass"};
  // These locals receive raw text during parse and are converted into opt afterwards.
  std::string colours_text = "circular";
  std::string seed_text, opacity_text;
  app.add_option("INPUT", opt.inputs,
                 "pictures to classify (\"-\" reads standard input); with several, each "
                 "one's files go into OUTPUT-DIR/<name without extension>/")
      ->type_name("FILE");
  add_shared_options(app, opt);
  auto *noise = app.add_flag("--add-noise", opt.add_noise,
                             "add Gaussian noise of standard deviation --sigma to a clean input "
                             "first (rounded and clamped to 0..255, as saved in noisy.png)");
  // needs(noise) makes --seed without --add-noise a parse error. default_str only sets what the
  // help shows; the default itself is the value already in opt.seed.
  auto *seed = app.add_option("--seed", seed_text, "seed of the added noise (same seed, same noise)")
                   ->type_name("UINT")
                   ->default_str(std::to_string(opt.seed))
                   ->needs(noise);
  app.add_option("--output-dir", opt.output_dir,
                 "folder for the result files, created when missing")
      ->capture_default_str();
  auto *labels = app.add_option(
      "--labels", opt.labels,
      "also write the label map: FILE.csv (R lines of C comma-separated labels), FILE.npy "
      "(NumPy int32, shape (R, C)) or - (CSV on standard output, which then carries nothing "
      "else); with several inputs a file name, written into each input's folder");
  labels->type_name("FILE");
  auto *opacity = app.add_option(
                         "--overlay-opacity", opacity_text,
                         "weight of the label colours over the gray picture in overlay.png, 0 to 1")
                     ->type_name("FLOAT")
                     ->default_str(format_number(opt.overlay_opacity));
  app.add_option("--colors", colours_text,
                 "colours of overlay.png and the legend: 'circular' (edge angles on the colour "
                 "circle, 170 degrees next to 0) or 'jet' (the colours of patchmap.png)")
      ->capture_default_str();
  auto *legend = app.add_option("--legend", opt.legend,
                                "write a picture of the 20 colours with their names and edge "
                                "directions; needs no INPUT")
                     ->type_name("FILE.png");
  app.set_version_flag("--version", std::string("patchclass ") + patchclass_version());
  app.footer(
      "Relative paths are taken from the folder the program is started in.\n"
      "Examples:\n"
      "  patchclass photo.jpg --output-dir out                 (sigma estimated)\n"
      "  patchclass a.png b.jpg c.tif --output-dir out         (out/a/, out/b/, out/c/)\n"
      "  patchclass scan.tif --sigma 20 --labels labels.npy\n"
      "  cat photo.png | patchclass - --labels - > labels.csv\n"
      "  patchclass clean.png --add-noise --sigma 10 --seed 1\n"
      "  patchclass photo.png --overlay-opacity 0.8 --colors jet\n"
      "  patchclass --legend legend.png\n"
      "Exit status: 0 success (every input), 1 failure (an input or an output failed),\n"
      "2 usage error.\n" +
      environment_help() +
      "\nDenoising: patchclass denoise IN -o OUT.png [--sigma S] (see patchclass denoise --help).");
  // A label map and added noise make sense only with a picture, so "--legend l.png --labels l.npy"
  // without an INPUT already fails in parse.
  if (auto *input = app.get_option("INPUT")) {
    labels->needs(input);
    noise->needs(input);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports help and version requests as exceptions with exit code 0; app.exit prints
    // their text and returns that code. Real parse errors become UsageError, so callers handle one
    // type for all mistakes.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    throw UsageError(e.what());
  }

  // An empty name would otherwise read as "no such file asked for": the run
  // would succeed without writing it.
  if (labels->count() > 0 && opt.labels.empty())
    throw UsageError("--labels needs a file name ending in .csv or .npy (or - for standard "
                     "output), got an empty value");
  if (legend->count() > 0 && opt.legend.empty())
    throw UsageError("--legend needs a file name ending in .png, got an empty value");
  // A legend alone is a complete run, so INPUT cannot simply be declared as required.
  if (opt.inputs.empty() && opt.legend.empty())
    throw UsageError("nothing to do: give an INPUT picture to classify, or --legend FILE.png");
  // Must run before the next test: until now --sigma exists only as text and sigma_auto still has
  // its default.
  check_shared_options(opt);
  // sigma_auto starts as true, so this catches a missing --sigma as well as "--sigma auto".
  if (opt.add_noise && opt.sigma_auto)
    throw UsageError("--add-noise needs --sigma with a number (the noise to add)");
  if (seed->count() > 0) opt.seed = parse_seed(seed_text);
  if (opacity->count() > 0) {
    // the whole text a number (CLI11 took an empty value for 0)
    size_t used = 0;
    try {
      opt.overlay_opacity = std::stod(opacity_text, &used);
    } catch (const std::exception &) {
      used = 0;
    }
    // An empty text gives used = 0 and size 0, which are equal, hence the separate test for 0.
    // "0.5x" gives used = 3 against size 4.
    if (used == 0 || used != opacity_text.size())
      throw UsageError("--overlay-opacity must be 0 to 1, got " + shown_value(opacity_text));
  }
  // Written as a negated range so that NaN, which stod accepts as the text "nan", is refused too.
  if (!(opt.overlay_opacity >= 0.0 && opt.overlay_opacity <= 1.0))
    throw UsageError("--overlay-opacity must be 0 to 1, got " + format_number(opt.overlay_opacity));
  if (colours_text == "circular")
    opt.colours = ColourScheme::circular;
  else if (colours_text == "jet")
    opt.colours = ColourScheme::jet;
  else
    throw UsageError("--colors must be 'circular' or 'jet', got '" + colours_text + "'");
  if (opt.output_dir.empty()) throw UsageError("--output-dir must not be empty");
  // An empty name at this point means --labels was not given, since an explicit empty value was
  // rejected above.
  if (!opt.labels.empty() && opt.labels != "-" && !ends_with_ignoring_case(opt.labels, ".csv") &&
      !ends_with_ignoring_case(opt.labels, ".npy"))
    throw UsageError("--labels writes CSV or NumPy files: the name must end in .csv or .npy "
                     "(or be - for standard output), got " + opt.labels);
  if (!opt.legend.empty() && !ends_with_ignoring_case(opt.legend, ".png"))
    throw UsageError("--legend writes a PNG picture: the name must end in .png, got " +
                     opt.legend);
  int stdin_inputs = 0;
  // Each comparison adds 1 or 0, so "a.png - -" counts 2 and is refused: the first read would use
  // up the stream.
  for (const std::string &in : opt.inputs) stdin_inputs += in == "-";
  if (stdin_inputs > 1) throw UsageError("standard input (-) can be read only once");
  if (opt.inputs.size() > 1 && opt.labels == "-")
    throw UsageError("--labels - takes one INPUT; with several, give a file name such as "
                     "labels.csv, written into each input's folder");
  // With a single input a folder in the name is allowed; with several, the name is placed inside
  // each input's own folder.
  if (opt.inputs.size() > 1 && opt.labels.find('/') != std::string::npos)
    throw UsageError("with several inputs --labels takes a file name without a folder "
                     "(written into each input's folder), got " + opt.labels);
  // -1 cannot be mistaken for an exit status, as the only other return hands back 0.
  return -1;
}

}  // namespace patchcli
