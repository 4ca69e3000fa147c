// main.cpp: the command-line program `patchclass`.
//
// It reads a PNG, optionally adds synthetic noise, classifies every 7 x 7
// patch with the library's pipeline driver (whose progress callback gives one
// line per EM iteration), and leaves noisy.png and patchmap.png in the output
// folder, plus optional label and legend files. Everything that can be
// checked is checked before the classification starts. The two pictures are
// one result set (result_set.h), replaced whole; label and legend files are
// written under a temporary name first, so a failed or interrupted run leaves
// no result file behind and the previous results untouched.
// Exit status: 0 success, 1 failure, 2 usage error, 130 / 143 interrupted.
#include <fcntl.h>
#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "classify.h"
#include "input_image.h"
#include "label_files.h"
#include "legend.h"
#include "noise.h"
#include "palette.h"
#include "output/image_limits.h"
#include "pipeline/pipeline.h"
#include "result_set.h"

namespace fs = std::filesystem;
using patchcli::UserError;

namespace {

constexpr int kPatchSide = 7;

// A mistake in the command line itself (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string input;
  double sigma = 10.0;
  int iterations = 5;
  bool add_noise = false;
  std::uint64_t seed = 0;
  std::string output_dir = ".";
  std::string labels;
  std::string legend;
  int threads = 0;  // 0: the threading runtime's default team
  bool quiet = false;
};

std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Parses and checks the command line. Returns -1 to go on, or the exit
// status when the run ends here (help shown).
int parse_options(int argc, char **argv, Options &opt) {
  CLI::App app{
      "Sorts the overlapping 7 x 7 patches of a noisy gray picture into the 20 components\n"
      "of a PPCA mixture (edges at 0, 10, ..., 170 degrees, texture, flat), refining the\n"
      "mixture on the picture by EM. Writes noisy.png (the picture classified) and\n"
      "patchmap.png (one pixel per patch position, in the component's colour) into the\n"
      "output folder and prints a table of the labels found.",
      "patchclass"};
  app.add_option("INPUT", opt.input,
                 "PNG to classify: gray (1 to 16 bits) or colour (converted to its luminance)")
      ->type_name("FILE.png");
  app.add_option("--sigma", opt.sigma,
                 "noise standard deviation of the input in gray levels, in (0, 255]")
      ->capture_default_str();
  app.add_option("--iterations", opt.iterations, "number of EM iterations, 1 to 1000")
      ->capture_default_str();
  auto *noise = app.add_flag("--add-noise", opt.add_noise,
                             "add Gaussian noise of standard deviation --sigma to a clean input "
                             "first (rounded and clamped to 0..255, as saved in noisy.png)");
  app.add_option("--seed", opt.seed, "seed of the added noise (same seed, same noise)")
      ->capture_default_str()
      ->needs(noise);
  app.add_option("--output-dir", opt.output_dir,
                 "folder for noisy.png and patchmap.png, created when missing")
      ->capture_default_str();
  auto *labels = app.add_option(
      "--labels", opt.labels,
      "also write the label map: R lines of C comma-separated labels, or NumPy .npy "
      "(int32, shape (R, C)) when FILE ends in .npy");
  labels->type_name("FILE");
  auto *threads = app.add_option("--threads", opt.threads,
                                 "number of threads (default: the OpenMP runtime's choice)");
  app.add_flag("--quiet", opt.quiet,
               "print only the table of labels (and errors): no progress lines");
  app.add_option("--legend", opt.legend,
                 "write a picture of the 20 colours with their component names; needs no INPUT")
      ->type_name("FILE.png");
  app.footer(
      "Relative paths are taken from the folder the program is started in.\n"
      "Examples:\n"
      "  patchclass photo.png --sigma 20 --output-dir out --labels out/labels.csv\n"
      "  patchclass clean.png --add-noise --sigma 10 --seed 1 --labels labels.npy\n"
      "  patchclass --legend legend.png\n"
      "Exit status: 0 success, 1 failure (bad input file, unwritable output), 2 usage error.");
  if (auto *input = app.get_option("INPUT")) {
    labels->needs(input);
    noise->needs(input);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    throw UsageError(e.what());
  }

  if (opt.input.empty() && opt.legend.empty())
    throw UsageError("nothing to do: give an INPUT.png to classify, or --legend FILE.png");
  if (!(opt.sigma > 0.0 && opt.sigma <= 255.0))
    throw UsageError("--sigma must be in (0, 255] gray levels, got " + format_number(opt.sigma));
  if (opt.iterations < 1 || opt.iterations > 1000)
    throw UsageError("--iterations must be 1 to 1000, got " + std::to_string(opt.iterations));
  if (threads->count() > 0 && (opt.threads < 1 || opt.threads > 1024))
    throw UsageError("--threads must be 1 to 1024, got " + std::to_string(opt.threads));
  if (opt.output_dir.empty()) throw UsageError("--output-dir must not be empty");
  const std::string limit = patchclass::max_pixels_setting_problem();
  if (!limit.empty()) throw UsageError(limit);
  return -1;
}

// Silences standard output (fd 1) while alive: the library prints its
// progress lines there. Standard error stays open for its error reports.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, 1);
    if (null_fd >= 0) close(null_fd);
  }
  ~SilencedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  SilencedStdout(const SilencedStdout &) = delete;
  SilencedStdout &operator=(const SilencedStdout &) = delete;

 private:
  int saved_ = -1;
};

// Number of terminal columns of a UTF-8 string (one per code point).
size_t display_width(const std::string &s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string pad_right(const std::string &s, size_t width) {
  const size_t w = display_width(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string pad_left(const std::string &s, size_t width) {
  const size_t w = display_width(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

using LabelCounts = std::array<long long, patchcli::kComponents>;

// Number of patches per component; refuses labels outside 0 … 19.
LabelCounts count_labels(const int *labels, long long count) {
  LabelCounts per{};
  for (long long n = 0; n < count; ++n) {
    const int L = labels[n];
    if (L < 0 || L >= patchcli::kComponents)
      throw UserError("the library returned label " + std::to_string(L) +
                      " outside 0 ... 19 (a library fault)");
    ++per[L];
  }
  return per;
}

// Prints the components found with their names, colours, counts and shares
// of all `count` patches.
void print_label_table(const LabelCounts &per, long long count) {
  std::cout << "labels found:\n";
  std::cout << pad_left("component", 10) << "  " << pad_right("name", 12)
            << pad_right("colour", 13) << pad_left("count", 10) << pad_left("share", 10)
            << "\n";
  for (int k = 0; k < patchcli::kComponents; ++k) {
    if (per[k] == 0) continue;
    const auto rgb = patchcli::label_colour(k);
    const std::string colour = std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," +
                               std::to_string(rgb[2]);
    char share[32];
    std::snprintf(share, sizeof share, "%.2f %%", 100.0 * static_cast<double>(per[k]) /
                                                      static_cast<double>(count));
    std::cout << pad_left(std::to_string(k), 10) << "  " << pad_right(patchcli::component_name(k), 12)
              << pad_right(colour, 13) << pad_left(std::to_string(per[k]), 10)
              << pad_left(share, 10) << "\n";
  }
  std::cout << pad_left("total", 10) << "  " << std::string(25, ' ')
            << pad_left(std::to_string(count), 10) << pad_left("100.00 %", 10) << "\n";
  std::cout.flush();
}

// The single input's set: OUT/.patchclass/ holds noisy.png and patchmap.png;
// OUT/noisy.png and OUT/patchmap.png are links into it.
constexpr const char *kSingleSet = ".patchclass";

// The picture classified (gray, as the library's noisy.png would have it)
// and the labels in colour, into the staged set.
void write_pictures(patchcli::ResultSet &set, const patchcli::GrayImage &img, const int *labels,
                    int R, int C) {
  std::vector<float> gray(img.pixels.begin(), img.pixels.end());
  set.write_png("noisy.png", gray.data(), img.width, img.height, 1);
  gray = std::vector<float>();
  const size_t plane = static_cast<size_t>(R) * static_cast<size_t>(C);
  std::vector<unsigned char> rgb(plane * 3);
  for (size_t n = 0; n < plane; ++n) {
    const auto colour = patchcli::label_colour(labels[n]);
    for (size_t c = 0; c < 3; ++c) rgb[c * plane + n] = colour[c];
  }
  set.write_png("patchmap.png", rgb.data(), C, R, 3);
}

std::string shown_in(const std::string &dir, const char *name) {
  return (fs::path(dir) / name).string();
}

int run(int argc, char **argv) {
  Options opt;
  const int early = parse_options(argc, argv, opt);
  if (early >= 0) return early;

  // Every relative path is taken from where the program was started.
  const fs::path input = opt.input.empty() ? fs::path() : fs::absolute(opt.input);
  const fs::path out_dir = fs::absolute(opt.output_dir);

  // 1. Read and check the input before anything is written.
  patchcli::GrayImage img;
  if (!opt.input.empty()) img = patchcli::read_gray_input(input.string(), opt.input);

  // 2. The output folder (first, so that the label file may go into it),
  //    cleared of dead runs' leftovers, and the staged result set in it.
  std::unique_ptr<patchcli::ResultSet> results;
  if (!opt.input.empty()) {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec || !fs::is_directory(out_dir))
      throw UserError("cannot create output folder " + opt.output_dir + ": " +
                      (ec ? ec.message() : std::string("a file of that name is in the way")));
    patchcli::remove_leftovers(out_dir.string());
    results = std::make_unique<patchcli::ResultSet>(out_dir.string(), kSingleSet, opt.output_dir);
  }

  // 3. Claim the label and legend files: proves their folders are writable.
  std::unique_ptr<patchcli::StagedFile> labels_file, legend_file;
  if (!opt.labels.empty())
    labels_file = std::make_unique<patchcli::StagedFile>(fs::absolute(opt.labels).string(),
                                                         "labels file " + opt.labels);
  if (!opt.legend.empty())
    legend_file = std::make_unique<patchcli::StagedFile>(fs::absolute(opt.legend).string(),
                                                         "legend file " + opt.legend);

  if (legend_file) {
    if (!patchcli::write_legend(legend_file->temp_path()))
      throw UserError("cannot write legend file " + opt.legend);
    if (opt.input.empty()) {
      legend_file->commit();
      if (!opt.quiet) std::cout << "wrote the colour legend to " << opt.legend << "\n";
      return 0;
    }
  }

  const int R = img.height - kPatchSide + 1;
  const int C = img.width - kPatchSide + 1;
  if (!opt.quiet) {
    std::cout << "input: " << opt.input << ", " << img.width << " x " << img.height
              << " pixels (width x height)\n";
  }
  if (opt.add_noise) {
    patchcli::add_gaussian_noise(img.pixels, opt.sigma, opt.seed);
    if (!opt.quiet)
      std::cout << "added Gaussian noise of sigma " << format_number(opt.sigma) << " (seed "
                << opt.seed << "), rounded to whole gray levels 0..255\n";
  }
  if (!opt.quiet) {
    std::cout << "patch grid: " << R << " rows x " << C << " columns of 7 x 7 patches ("
              << static_cast<long long>(R) * C << " patches)\n"
              << "classifying with sigma " << format_number(opt.sigma) << ", "
              << opt.iterations << " EM iteration" << (opt.iterations == 1 ? "" : "s") << "\n";
    std::cout.flush();
  }
  if (opt.threads > 0) omp_set_num_threads(opt.threads);

  // 4. Classify. The callback runs on this thread after each EM iteration.
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  auto last = t0;
  const bool quiet = opt.quiet;
  auto progress = [&](int done, int total) {
    if (quiet) return;
    const auto now = clock::now();
    std::printf("EM iteration %d/%d done in %.2f s (%.2f s elapsed)\n", done, total,
                std::chrono::duration<double>(now - last).count(),
                std::chrono::duration<double>(now - t0).count());
    std::fflush(stdout);
    last = now;
  };
  std::unique_ptr<int, void (*)(int *)> result(nullptr, classify_free);
  {
    std::unique_ptr<SilencedStdout> silence;
    if (opt.quiet) silence = std::make_unique<SilencedStdout>();
    std::cout.flush();
    result.reset(patchclass::classify_with_progress(img.pixels.data(), img.height, img.width,
                                                    kPatchSide, opt.iterations, opt.sigma,
                                                    progress, /*write_files=*/false));
  }
  if (!result) throw UserError(std::string("classification failed: ") + classify_last_error());

  const LabelCounts per = count_labels(result.get(), static_cast<long long>(R) * C);
  write_pictures(*results, img, result.get(), R, C);

  // 5. Label file, then every result under its own name.
  if (labels_file) {
    if (patchcli::wants_npy(opt.labels))
      patchcli::write_labels_npy(labels_file->temp_path(), result.get(), R, C);
    else
      patchcli::write_labels_csv(labels_file->temp_path(), result.get(), R, C);
  }
  results->commit(/*link_files=*/true);
  if (labels_file) labels_file->commit();
  if (legend_file) legend_file->commit();

  print_label_table(per, static_cast<long long>(R) * C);
  if (!opt.quiet) {
    std::cout << "wrote " << shown_in(opt.output_dir, "noisy.png") << " (the picture classified) and "
              << shown_in(opt.output_dir, "patchmap.png") << " (the labels in colour)\n";
    if (labels_file) std::cout << "wrote the labels to " << opt.labels << "\n";
    if (legend_file) std::cout << "wrote the colour legend to " << opt.legend << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  patchcli::install_interrupt_cleanup();
  try {
    return run(argc, argv);
  } catch (const UsageError &e) {
    std::cerr << "patchclass: error: " << e.what() << " (see patchclass --help)" << std::endl;
    return 2;
  } catch (const UserError &e) {
    std::cerr << "patchclass: error: " << e.what() << std::endl;
  } catch (const std::bad_alloc &) {
    std::cerr << "patchclass: error: out of memory; try a smaller picture" << std::endl;
  } catch (const std::exception &e) {
    std::cerr << "patchclass: error: " << e.what() << std::endl;
  }
  return 1;
}
