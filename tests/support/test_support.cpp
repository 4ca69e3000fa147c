// test_support.cpp: scratch folders, stream capture and small file helpers.
#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <cmath>
#include <random>

namespace testsupport {

// The current folder is noted before anything is created, because the destructor has to return
// there. A failure in any of the three system calls throws, so a test never runs on in the wrong
// folder.
ScopedWorkDir::ScopedWorkDir() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd failed");
  previous_ = cwd;
  const char *tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in place,
  // so the template must be a modifiable string, and it holds the real name afterwards.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/patchclass-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedWorkDir::~ScopedWorkDir() {
  // The process leaves the folder before deleting it. Failures here are only printed, since an
  // exception must not escape a destructor.
  if (chdir(previous_.c_str()) != 0) std::perror("chdir");
  // Make the folder writable again (a test may have locked it) and remove it.
  const std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  char tmpl[] = "/tmp/patchclass-capture-XXXXXX";
  const int tmp = mkstemp(tmpl);
  if (tmp < 0) throw std::runtime_error("mkstemp failed");
  file_ = tmpl;
  // Text buffered before the capture is flushed while fd_ still leads to the original stream;
  // otherwise it would later land in the capture file.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // saved_ keeps the original stream open while fd_ is redirected. tmp can be closed because fd_
  // now refers to the same open file.
  saved_ = dup(fd_);
  dup2(tmp, fd_);
  close(tmp);
}

// The first call flushes while fd_ still leads to the file, then restores the stream, reads the
// file and deletes it. done_ makes later calls, including the destructor's, return the stored text
// without touching the descriptors again.
std::string CaptureFd::text() {
  if (!done_) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    captured_ = ss.str();
    std::remove(file_.c_str());
    done_ = true;
  }
  return captured_;
}

CaptureFd::~CaptureFd() { text(); }

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  // A final '\n' adds no empty last line: "a\nb\n" gives two entries, and an empty text gives
  // none.
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

long file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

int run_command(const std::string &command) {
  const int status = std::system(command.c_str());
  if (status == -1) return -1;
  // A shell ended by a signal has no exit status, so it also counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<double> picture_of(int height, int width, const std::function<double(int r, int c)> &f) {
  std::vector<double> img(static_cast<size_t>(height) * width);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) img[static_cast<size_t>(r) * width + c] = f(r, c);
  return img;
}

// A natural-looking scene, row-major on the 0..255 scale: a smooth shaded
// background, three straight edges at 90, 30 and 135 degrees, a textured
// rectangle, and Gaussian noise of standard deviation sigma from a fixed seed.

std::vector<double> natural_scene(int height, int width, double sigma) {
  std::mt19937 rng(20240611);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<double> img(static_cast<size_t>(height) * width);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      double v = 70.0 + 0.9 * c + 0.4 * r + 15.0 * std::sin(r / 11.0);
      if (c >= 18 && r < 30) v += 60.0;                                   // vertical edge
      if ((c - 48) * 0.866 - (r - 14) * 0.5 > 0 && r < 30) v -= 45.0;     // 30 degree edge
      // The sum of the offsets bounds a triangle at the left border: row 32 is raised for columns
      // 0 to 29, row 61 for column 0 only.
      if (r >= 32 && (c - 10) + (r - 32) < 20) v += 50.0;                 // 135 degree edge
      // The texture replaces v instead of adding to it, so shading and edges computed above leave
      // no trace inside the rectangle.
      if (r >= 36 && r < 60 && c >= 44 && c < 76)                         // texture
        v = 120.0 + 45.0 * std::sin(1.9 * c) * std::cos(1.4 * r) + 20.0 * std::sin(0.7 * (r + c));
      img[static_cast<size_t>(r) * width + c] = v + noise(rng);
    }
  }
  return img;
}

}  // namespace testsupport
