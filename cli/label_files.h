// label_files.h: writing result files so that a failed run leaves none of
// them half-written, and the label map as CSV or NumPy .npy.
#pragma once

#include <ostream>
#include <string>

namespace patchcli {

// A file that is written under a temporary name beside its target and only
// takes the target's name on commit(); dropped without commit, the temporary
// file is removed. Creating it up front also proves that the target's folder
// exists and is writable before any work is done.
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
  bool committed_ = false;
};

// True when the labels go to NumPy's .npy format (the name ends in ".npy").
bool wants_npy(const std::string &path);

// labels: R x C, row-major (label of grid row i, column j at i * C + j).
// CSV: R lines of C comma-separated integers. Throws UserError on failure.
void write_labels_csv(const std::string &path, const int *labels, int rows, int cols);
// The same CSV text onto a stream (standard output for "--labels -").
void write_labels_csv(std::ostream &out, const int *labels, int rows, int cols);

// labels: R x C, row-major. NPY format version 1.0, dtype '<i4', shape
// (R, C), C order, so numpy.load returns the R x C label array.
void write_labels_npy(const std::string &path, const int *labels, int rows, int cols);

}  // namespace patchcli
