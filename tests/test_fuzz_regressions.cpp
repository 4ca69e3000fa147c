// Replays the inputs that made a fuzz target fail (tests/fuzz-regressions/)
// through all six PNG readers: no crash, readers that agree with each other,
// and the outcome the file's name promises ("refuse-*": NULL from every
// reader, "accept-*": a buffer from every reader).
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../fuzz/reader_oracle.h"
#include "test_support.h"

namespace {

const std::string kFolder = std::string(PATCHCLASS_TEST_DIR) + "/fuzz-regressions";

std::vector<std::string> regression_inputs() {
  std::vector<std::string> names;
  if (DIR *d = opendir(kFolder.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] == '.' || name == "README.md") continue;
      names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

TEST(FuzzRegressions, EveryInputIsHandledAsItsNameSays) {
  const std::vector<std::string> names = regression_inputs();
  ASSERT_FALSE(names.empty()) << "no inputs in " << kFolder;
  testsupport::CaptureFd err(2);  // libpng's own warnings and errors
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    const reader_oracle::Outcome o = reader_oracle::check_readers((kFolder + "/" + name).c_str());
    EXPECT_EQ(o.problem, "");
    if (starts_with(name, "refuse-")) {
      EXPECT_FALSE(o.accepted);
    } else if (starts_with(name, "accept-")) {
      EXPECT_TRUE(o.accepted);
    }
  }
}

}  // namespace
