// scratch_file.h: the one temporary file a fuzz target writes each input
// into (the codec reads and writes files by name). Created once in
// LLVMFuzzerInitialize and removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_scratch {

inline std::string &path() {
  static std::string p;
  return p;
}

// Creates $TMPDIR/<prefix>-XXXXXX (or under /tmp) and remembers its name;
// aborts when no file can be made, since the target cannot run without it.
inline void create(const char *prefix) {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix +
                     "-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    std::perror(prefix);
    std::abort();
  }
  close(fd);
  path() = tmpl;
  std::atexit([] { std::remove(path().c_str()); });
}

}  // namespace fuzz_scratch
