// label_files.h: writing result files so that a failed run leaves none of
// them half-written, and the label map as CSV or NumPy .npy.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Write the content of the temporary file with the checked writers (planar
  // samples as io_png.h; uint16_t samples give a 16-bit PNG). The test hook
  // of checked_write.h knows the file by the target's name. Throw UserError
  // "could not write SHOWN: REASON" on failure.
  void write_png(const float *planar, std::size_t nx, std::size_t ny, int nc);
  void write_png(const unsigned char *planar, std::size_t nx, std::size_t ny, int nc);
  void write_png(const std::uint16_t *planar, std::size_t nx, std::size_t ny, int nc);
  void write_file(const std::string &content);

  // Renames the temporary file to the target. Throws UserError on failure.
  void commit();

 private:
  std::string hook_name() const;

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

}  // namespace patchcli
