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

namespace testsupport {

ScopedWorkDir::ScopedWorkDir() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd failed");
  previous_ = cwd;
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/patchclass-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedWorkDir::~ScopedWorkDir() {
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
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  saved_ = dup(fd_);
  dup2(tmp, fd_);
  close(tmp);
}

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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
