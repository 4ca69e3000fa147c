// main.cpp: the command-line program `patchclass`.
//
// For each input picture: read it (PNG, JPEG or TIFF, by content), optionally
// add synthetic noise, classify every 7 x 7 patch through the library, and
// produce the input's result files (noisy.png, patchmap.png, overlay.png,
// summary.json, the label file) as one result set (result_set.h), replaced
// whole. With one input the set is OUTPUT-DIR/.patchclass/ with links of the
// same names in OUTPUT-DIR; with several, each input's set is
// OUTPUT-DIR/<stem>/. Everything that can be checked before the work starts
// is checked then (usage, clashing stems, writable label and legend targets).
// A failed input is reported and the others still run. Exit status: 0 every
// input succeeded, 1 a failure, 2 usage error, 130 / 143 interrupted.
#include <fcntl.h>
#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "denoise_command.h"
#include "fit_run.h"
#include "input_image.h"
#include "label_files.h"
#include "label_table.h"
#include "legend.h"
#include "noise.h"
#include "options.h"
#include "overlay.h"
#include "palette.h"
#include "progress.h"
#include "result_set.h"
#include "summary.h"

#include "core/gemm.h"

namespace fs = std::filesystem;
using patchcli::Options;
using patchcli::UsageError;
using patchcli::UserError;

namespace {

// The single input's set: OUT/.patchclass/, found through links OUT/<file>.
constexpr const char *kSingleSet = ".patchclass";

// One input and where its results go.
struct InputJob {
  std::string arg;    // as given; "-" is standard input
  std::string shown;  // for messages: "input NAME" or "standard input"
  std::string stem;   // name of its result folder with several inputs
  std::string set;    // name of its result set in the output folder
  std::string dest_shown;  // where its files are found, for messages
};

// Plans every input's result folder; refuses two inputs with the same stem
// before anything runs.
std::vector<InputJob> plan_inputs(const Options &opt) {
  std::vector<InputJob> jobs;
  std::map<std::string, std::string> seen;
  const bool several = opt.inputs.size() > 1;
  for (const std::string &arg : opt.inputs) {
    InputJob job;
    job.arg = arg;
    job.shown = arg == "-" ? "standard input" : "input " + arg;
    job.stem = arg == "-" ? "stdin" : fs::path(arg).stem().string();
    if (several) {
      if (job.stem.empty() || job.stem == "." || job.stem == "..")
        throw UsageError("input " + arg + " has no file name to name its result folder after");
      auto [it, fresh] = seen.emplace(job.stem, arg);
      if (!fresh)
        throw UsageError("inputs " + it->second + " and " + arg + " would both write into " +
                         (fs::path(opt.output_dir) / job.stem).string() +
                         "; rename one or run them separately");
      job.set = job.stem;
      job.dest_shown = (fs::path(opt.output_dir) / job.stem).string();
    } else {
      job.set = kSingleSet;
      job.dest_shown = opt.output_dir;
    }
    jobs.push_back(job);
  }
  return jobs;
}

// The --legend file must not be one of the run's result files: it would
// replace the file the set has just put there. (A label file cannot be one:
// its name ends in .csv or .npy.) Nor may it or a --labels file of one input
// go into the folder of a result set of this run: their temporary file there
// would make the set's place look like a folder of the user's, so the set
// would be refused after its work, and the file would end up inside the set.
void refuse_targets_among_results(const Options &opt, const std::vector<InputJob> &jobs) {
  auto normal = [](const fs::path &p) { return fs::absolute(p).lexically_normal(); };
  if (!opt.legend.empty()) {
    const fs::path legend = normal(opt.legend);
    for (const InputJob &job : jobs)
      for (const std::string &file : patchcli::kResultFiles)
        if (legend == normal(fs::path(opt.output_dir) / job.set / file) ||
            (jobs.size() == 1 && legend == normal(fs::path(opt.output_dir) / file)))
          throw UsageError("--legend " + opt.legend +
                           " would replace a result file of this run; give it another name");
  }
  const bool own_labels_file = jobs.size() == 1 && !opt.labels.empty() && opt.labels != "-";
  for (const auto &[option, target] : {std::pair<std::string, std::string>{"--legend", opt.legend},
                                       {"--labels", own_labels_file ? opt.labels : ""}}) {
    if (target.empty()) continue;
    const fs::path folder = normal(target).parent_path();
    for (const InputJob &job : jobs)
      if (folder == normal(fs::path(opt.output_dir) / job.set))
        throw UsageError(option + " " + target + " would go into " +
                         (fs::path(opt.output_dir) / job.set).string() +
                         ", a result folder that this run replaces; put it elsewhere");
  }
}

// No input may be a file that the run replaces: with one input, a plain
// file OUT/noisy.png (or another result name) gives way to a link into the
// set, and the --legend file takes its path; either would destroy the input
// (an input called noisy.png in the output folder would be lost for its
// gray rendering). Links into the set are not inputs' originals and stay.
void refuse_inputs_among_targets(const Options &opt, const std::vector<InputJob> &jobs) {
  auto same_file = [](const fs::path &a, const fs::path &b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
  };
  for (const InputJob &job : jobs) {
    if (job.arg == "-") continue;
    if (!opt.legend.empty() && same_file(job.arg, opt.legend))
      throw UsageError("--legend " + opt.legend + " is the " + job.shown +
                       ", which the legend would replace; give the legend another name");
    if (jobs.size() != 1) continue;
    for (const std::string &file : patchcli::kResultFiles) {
      const fs::path at = fs::path(opt.output_dir) / file;
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(at, ec)) && same_file(job.arg, at))
        throw UsageError(job.shown + " is " + at.string() +
                         ", which this run replaces with a link to its results; rename or copy "
                         "the input first, or choose another --output-dir");
    }
  }
}

void make_folder(const fs::path &dir, const std::string &shown) {
  std::error_code ec;
  // the missing folders of the path, outermost first
  std::vector<fs::path> missing;
  fs::path p = fs::absolute(dir, ec).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "out/"
  for (; !ec && p.has_relative_path(); p = p.parent_path()) {
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
    ec.clear();  // "not found" is reported through ec as well
    missing.insert(missing.begin(), p);
  }
  ec.clear();
  fs::create_directories(dir, ec);
  for (const fs::path &p : missing)
    if (fs::is_directory(fs::symlink_status(p))) patchcli::note_created_folder(p.string());
  if (ec || !fs::is_directory(dir)) {
    // create_directories says only "File exists" for a link to nowhere on
    // the way; name the link instead.
    std::error_code lec;
    std::string reason = ec ? ec.message() : std::string("a file of that name is in the way");
    for (fs::path q = fs::absolute(dir, lec).lexically_normal(); q.has_relative_path();
         q = q.parent_path())
      if (fs::is_symlink(fs::symlink_status(q, lec)) && !fs::exists(fs::status(q, lec))) {
        reason = q.string() + " is a symbolic link to a missing folder";
        break;
      }
    throw UserError("cannot create output folder " + shown + ": " + reason);
  }
}

// Where the messages of a run go: standard output, or standard error when
// standard output carries the labels.
struct Streams {
  std::FILE *msg = stdout;
  bool quiet = false;
  void say(const std::string &text) const {
    if (quiet) return;
    std::fputs(text.c_str(), msg);
    std::fflush(msg);
  }
};

struct InputOutcome {
  long long patches = 0;
  double sigma = 0.0;
  bool sigma_estimated = false;
};

// The picture classified (gray) and the labels in patchmap.png's colours.
void stage_pictures(patchcli::ResultSet &set, const patchcli::GrayImage &img,
                    const patchcli::FitOutcome &fit) {
  std::vector<float> gray(img.pixels.begin(), img.pixels.end());
  set.write_png("noisy.png", gray.data(), img.width, img.height, 1);
  gray = std::vector<float>();
  const size_t plane = static_cast<size_t>(fit.rows) * static_cast<size_t>(fit.cols);
  std::vector<unsigned char> rgb(plane * 3);
  for (size_t n = 0; n < plane; ++n) {
    const patchcli::Rgb colour = patchcli::label_colour(fit.labels[n]);
    for (size_t c = 0; c < 3; ++c) rgb[c * plane + n] = colour[c];
  }
  set.write_png("patchmap.png", rgb.data(), fit.cols, fit.rows, 3);
}

// Classifies one read input and stages every result file of it in `set`.
patchcli::FitOutcome produce_results(const Options &opt, const InputJob &job,
                                     patchcli::GrayImage &img, patchcli::ResultSet &set,
                                     const Streams &out) {
  const int R = img.height - patchcli::kPatchSide + 1;
  const int C = img.width - patchcli::kPatchSide + 1;
  if (opt.add_noise) {
    patchcli::add_gaussian_noise(img.pixels, opt.sigma, opt.seed);
    out.say("added Gaussian noise of sigma " + patchcli::format_number(opt.sigma) + " (seed " +
            std::to_string(opt.seed) + "), rounded to whole gray levels 0..255\n");
  }
  out.say("patch grid: " + std::to_string(R) + " rows x " + std::to_string(C) +
          " columns of 7 x 7 patches (" + std::to_string(static_cast<long long>(R) * C) +
          " patches)\nclassifying with sigma " +
          (opt.sigma_auto ? std::string("estimated from the picture")
                          : patchcli::format_number(opt.sigma)) +
          ", " + std::to_string(opt.iterations) + " EM iteration" +
          (opt.iterations == 1 ? "" : "s") + "\n");

  patchcli::Progress progress(patchcli::Progress::mode_for(out.msg, opt.quiet), out.msg);
  patchcli::FitRequest req;
  req.gray = &img.pixels;
  req.height = img.height;
  req.width = img.width;
  req.iterations = opt.iterations;
  req.sigma_auto = opt.sigma_auto;
  req.sigma = opt.sigma;
  req.progress = [&progress](int it, int its, int done, int total) {
    progress.update(it, its, done, total);
  };
  progress.start();
  patchcli::FitOutcome fit;
  try {
    fit = patchcli::fit_image(req);
  } catch (...) {
    progress.finish();
    throw;
  }
  progress.finish();
  if (fit.sigma_estimated)
    out.say("estimated sigma: " + patchcli::format_number(fit.sigma) + " gray levels\n");

  stage_pictures(set, img, fit);
  const std::vector<unsigned char> overlay = patchcli::render_overlay(
      img.pixels, img.height, img.width, fit.labels.data(), opt.overlay_opacity, opt.colours);
  set.write_png("overlay.png", overlay.data(), img.width, img.height, 3);

  patchcli::RunRecord record;
  record.input = job.arg;
  record.image = &img;
  record.fit = &fit;
  record.iterations = opt.iterations;
  record.noise_added = opt.add_noise;
  record.noise_sigma = opt.sigma;
  record.noise_seed = opt.seed;
  set.write_file("summary.json", patchcli::summary_json(record));
  return fit;
}

// Reads, classifies and writes one input. Throws UserError.
InputOutcome run_input(const Options &opt, const InputJob &job, const Streams &out) {
  // 1. Read and check the input before anything is written.
  patchcli::GrayImage img = patchcli::read_gray_input(job.arg, job.shown);
  out.say(job.shown + ": " + std::to_string(img.width) + " x " + std::to_string(img.height) +
          " pixels (width x height), " + img.info.format + " " +
          std::to_string(img.info.bit_depth) + "-bit " + img.info.colour + "\n");

  // 2. The output folder, cleared of dead runs' leftovers, and the staged
  //    result set in it; a label file of its own is claimed up front, which
  //    proves its folder writable.
  const fs::path out_dir = fs::absolute(opt.output_dir);
  make_folder(out_dir, opt.output_dir);
  patchcli::remove_leftovers(out_dir.string());
  patchcli::ResultSet set(out_dir.string(), job.set, opt.output_dir, job.dest_shown);
  const bool several = opt.inputs.size() > 1;
  std::unique_ptr<patchcli::StagedFile> labels_file;
  if (!several && !opt.labels.empty() && opt.labels != "-")
    labels_file = std::make_unique<patchcli::StagedFile>(fs::absolute(opt.labels).string(),
                                                         "labels file " + opt.labels);

  // 3. Every result file, then the set put in place whole.
  const patchcli::FitOutcome fit = produce_results(opt, job, img, set, out);
  std::vector<std::string> names = patchcli::kResultFiles;
  if (several && !opt.labels.empty()) {
    set.write_file(opt.labels,
                   patchcli::labels_file_content(opt.labels, fit.labels.data(), fit.rows, fit.cols));
    names.push_back(opt.labels);
  }
  if (labels_file)
    labels_file->write_file(
        patchcli::labels_file_content(opt.labels, fit.labels.data(), fit.rows, fit.cols));
  set.commit(/*link_files=*/!several);
  if (labels_file) labels_file->commit();

  // 4. What was found and written.
  if (opt.labels == "-") {
    const std::string csv = patchcli::labels_csv(fit.labels.data(), fit.rows, fit.cols);
    if (std::fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || std::fflush(stdout) != 0)
      throw UserError(std::string("could not write the labels to standard output: ") +
                      std::strerror(errno));
  }
  out.say(patchcli::label_table(fit));
  std::string wrote = "wrote ";
  for (size_t i = 0; i < names.size(); ++i)
    wrote += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") +
             (fs::path(job.dest_shown) / names[i]).string();
  out.say(wrote + "\n");
  if (labels_file) out.say("wrote the labels to " + opt.labels + "\n");
  return {static_cast<long long>(fit.rows) * fit.cols, fit.sigma, fit.sigma_estimated};
}

int run(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "denoise") == 0)
    return patchcli::run_denoise(argc - 1, argv + 1);
  Options opt;
  const int early = patchcli::parse_options(argc, argv, opt);
  if (early >= 0) return early;
  const std::vector<InputJob> jobs = plan_inputs(opt);
  refuse_targets_among_results(opt, jobs);
  refuse_inputs_among_targets(opt, jobs);
  Streams out;
  out.msg = opt.labels == "-" ? stderr : stdout;
  out.quiet = opt.quiet;

  // The output folder before anything else, so that label and legend files
  // may be placed inside it (--output-dir out --legend out/legend.png).
  if (!jobs.empty()) make_folder(opt.output_dir, opt.output_dir);
  // With several inputs each set takes the place OUT/<stem>: a folder of the
  // user's there (or the inputs' own folder) is never replaced.
  if (jobs.size() > 1)
    for (const InputJob &job : jobs)
      patchcli::check_replaceable((fs::path(opt.output_dir) / job.set).string(), job.dest_shown);
  // The legend first: it needs no input and proves its folder writable.
  std::unique_ptr<patchcli::StagedFile> legend_file;
  if (!opt.legend.empty()) {
    legend_file = std::make_unique<patchcli::StagedFile>(fs::absolute(opt.legend).string(),
                                                         "legend file " + opt.legend);
    patchcli::write_legend(*legend_file, opt.colours);
  }
  if (opt.threads > 0) omp_set_num_threads(opt.threads);

  patchcli::Progress clock(patchcli::Progress::Mode::quiet, out.msg);
  clock.start();
  int failed = 0;
  InputOutcome last;
  for (const InputJob &job : jobs) {
    try {
      last = run_input(opt, job, out);
    } catch (const UserError &e) {
      // With one input its failure is the run's failure.
      if (jobs.size() == 1) throw;
      std::fprintf(stderr, "patchclass: error: %s\n", e.what());
      std::fflush(stderr);
      ++failed;
    }
  }
  if (legend_file) {
    legend_file->commit();
    out.say("wrote the colour legend to " + opt.legend + "\n");
  }

  // One closing line: the only one with --quiet.
  std::string summary;
  char took_buf[32];
  std::snprintf(took_buf, sizeof took_buf, "%.2f s", clock.elapsed());
  const std::string took = took_buf;
  if (jobs.size() == 1) {
    summary = "patchclass: classified " + jobs[0].arg + ": " + std::to_string(last.patches) +
              " patches, sigma " + patchcli::format_number(last.sigma) +
              (last.sigma_estimated ? " (estimated)" : "") + ", " +
              std::to_string(opt.iterations) +
              (opt.iterations == 1 ? " iteration, " : " iterations, ") + took + "; results in " +
              jobs[0].dest_shown + "\n";
  } else if (!jobs.empty()) {
    summary = "patchclass: classified " + std::to_string(jobs.size() - failed) + " of " +
              std::to_string(jobs.size()) + " inputs in " + took + "; results in " +
              opt.output_dir + "/<input name>/\n";
  }
  if (!summary.empty()) {
    std::fputs(summary.c_str(), out.msg);
    std::fflush(out.msg);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

// Messages (or labels) that could not be written to standard output make
// the run a failure, as a full disk under a redirection would otherwise go
// unnoticed.
int with_stdout_checked(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "patchclass: error: could not write to standard output: %s\n",
               errno != 0 ? std::strerror(errno) : "write error");
  return status == 0 ? 1 : status;
}

// A program started with descriptor 0, 1 or 2 closed (`patchclass ... >&-`)
// would hand that number to the next file it opens: the first output file,
// which every message meant for standard output or error would then be
// written into (a denoised picture or the legend with the closing line
// across its header, and exit status 0). Each closed one is held on
// /dev/null opened the other way round, so that writing to standard output
// or error (or reading standard input) still fails with EBADF, as on the
// closed descriptor, and is reported as before.
void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

int main(int argc, char **argv) {
  hold_closed_standard_descriptors();
  // OpenBLAS's pool would spin beside the passes (a 256 x 256 denoise on 15
  // cores: 0.23 s as a whole process with it, 0.15 s without).
  patchclass::end_blas_pool();
  patchcli::install_interrupt_cleanup();
  try {
    const int status = with_stdout_checked(run(argc, argv));
    if (status != 0) patchcli::remove_created_folders();
    return status;
  } catch (const UsageError &e) {
    const bool denoise = argc >= 2 && std::strcmp(argv[1], "denoise") == 0;
    std::cerr << "patchclass: error: " << e.what()
              << (denoise ? " (see patchclass denoise --help)" : " (see patchclass --help)")
              << std::endl;
    return 2;
  } catch (const UserError &e) {
    std::cerr << "patchclass: error: " << e.what() << std::endl;
  } catch (const std::bad_alloc &) {
    std::cerr << "patchclass: error: out of memory; try a smaller picture" << std::endl;
  } catch (const std::exception &e) {
    std::cerr << "patchclass: error: " << e.what() << std::endl;
  }
  patchcli::remove_created_folders();
  return 1;
}
