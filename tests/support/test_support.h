// test_support.h: small helpers shared by the test programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "patchclass.h"

namespace testsupport {

// The library's default options with iterations and sigma set.
inline patchclass_options api_options(int iterations, double sigma) {
  patchclass_options o;
  patchclass_options_init(&o);
  o.iterations = iterations;
  o.sigma = sigma;
  return o;
}


// Creates a fresh folder under the system's temp dir and makes it the
// working directory for the lifetime of the object (the library writes its
// PNG files into the working directory). The folder is removed afterwards.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir &) = delete;
  ScopedWorkDir &operator=(const ScopedWorkDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// Captures everything written to a standard stream (fd 1 or 2, through both
// the C and C++ streams) between construction and text().
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd &) = delete;
  CaptureFd &operator=(const CaptureFd &) = delete;
  // Stops capturing (once) and returns what was written.
  std::string text();

 private:
  int fd_;
  int saved_ = -1;
  std::string file_;
  std::string captured_;
  bool done_ = false;
};

// Splits text into lines without their '\n'.
std::vector<std::string> lines(const std::string &text);

bool file_exists(const std::string &path);
long file_size(const std::string &path);

// Runs a shell command, returns its exit status (-1 if it could not run).
int run_command(const std::string &command);

// A height x width picture, row-major, with pixel (r, c) = f(r, c).
std::vector<double> picture_of(int height, int width, const std::function<double(int r, int c)> &f);

// A natural-looking height x width scene, row-major on the 0..255 scale:
// a smooth shaded background, straight edges at 90, 30 and 135 degrees, a
// textured rectangle, and Gaussian noise of standard deviation sigma from a
// fixed seed (sized for 64 x 80; other sizes scale nothing).
std::vector<double> natural_scene(int height, int width, double sigma);

}  // namespace testsupport
