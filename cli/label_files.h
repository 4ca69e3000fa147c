// label_files.h: writing result files so that a failed run leaves none of
// them half-written, and the label map as CSV or NumPy .npy.
#pragma once

#include <ostream>
#include <string>

namespace patchcli {

// A file that is written under a temporary name beside its target and only
// takes the target's name on commit(); dropped without commit, the temporary
// file is removed. Creating it up front also proves that the target's folder
// exists and is writable before any work is done. While alive it holds a
// flock on the temporary file, so a later run can tell a dead run's leftover
// temporary file (lock free) from a live one's, and SIGINT / SIGTERM remove it.
class StagedFile {
 public:
  // `shown` names the target in messages. Throws UserError when the target is
  // a folder or the temporary file cannot be created.
  StagedFile(const std::string &target, const std::string &shown);
  ~StagedFile();
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;

  const std::string &temp_path() const { return temp_; }
  // Renames the temporary file to the target. Throws UserError on failure.
  void commit();

 private:
  std::string target_;
  std::string shown_;
  std::string temp_;
  int lock_fd_ = -1;  // open on temp_, holding its flock while alive
  bool committed_ = false;
};

// True when the labels go to NumPy's .npy format (the name ends in ".npy",
// in any case).
bool wants_npy(const std::string &path);

// labels: R x C, row-major (label of grid row i, column j at i * C + j).
// CSV: R lines of C comma-separated integers.
std::string labels_csv(const int *labels, int rows, int cols);

// NPY format version 1.0, dtype '<i4', shape (R, C), C order, so numpy.load
// returns the R x C label array.
std::string labels_npy(const int *labels, int rows, int cols);

// The label file's content in the format its name asks for (see wants_npy).
std::string labels_file_content(const std::string &name, const int *labels, int rows, int cols);

// Writes labels_file_content(name, ...) to path (a temporary name for the
// file `name`). Throws UserError on failure.
void write_labels(const std::string &path, const std::string &name, const int *labels, int rows,
                  int cols);

}  // namespace patchcli
