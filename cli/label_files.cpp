// label_files.cpp: staged writes and the CSV / .npy label writers.
#include "label_files.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "input_image.h"
#include "options.h"
#include "output/checked_write.h"
#include "result_set.h"

namespace fs = std::filesystem;

namespace patchcli {


StagedFile::StagedFile(const std::string &target, const std::string &shown)
    : target_(target), shown_(shown) {
  std::error_code ec;
  if (fs::is_directory(target, ec))
    throw UserError(shown + " is a folder; give a file name");
  const fs::path t(target);
  const std::string pattern =
      (t.parent_path() / ("." + t.filename().string() + ".tmp-XXXXXX")).string();
  // Temporary files of runs that died are removed first (their lock is free).
  remove_leftovers(t.parent_path().empty() ? "." : t.parent_path().string(),
                   {t.filename().string()});
  // The open descriptor holds the lock that marks the file as this live
  // run's until it is committed or dropped. Another run's cleanup may take
  // the new file in the instant before the lock; then another name is made.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
      throw UserError("cannot create " + shown + ": " + std::strerror(errno) +
                      "; its folder must exist and be writable");
    flock(fd, LOCK_EX);
    if (!names_open_file(buf.data(), fd)) {
      close(fd);
      fd = -1;
      continue;
    }
    temp_ = buf.data();
  }
  if (fd < 0)
    throw UserError("cannot create " + shown + ": every new temporary file was removed by "
                    "another run");
  register_cleanup(temp_);
  lock_fd_ = fd;
  // mkstemp makes the file private (0600); give it the permissions an
  // ordinary new file would get under the user's umask.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

StagedFile::~StagedFile() {
  if (!committed_) std::remove(temp_.c_str());
  unregister_cleanup(temp_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::string StagedFile::hook_name() const { return fs::path(target_).filename().string(); }

void StagedFile::write_png(const float *planar, std::size_t nx, std::size_t ny, int nc) {
  throw_unless_written(patchclass::write_png_checked(temp_, planar, nx, ny, nc, hook_name()),
                       shown_);
}

void StagedFile::write_png(const unsigned char *planar, std::size_t nx, std::size_t ny, int nc) {
  throw_unless_written(patchclass::write_png_checked(temp_, planar, nx, ny, nc, hook_name()),
                       shown_);
}

void StagedFile::write_png(const std::uint16_t *planar, std::size_t nx, std::size_t ny, int nc) {
  throw_unless_written(patchclass::write_png_checked(temp_, planar, nx, ny, nc, hook_name()),
                       shown_);
}

void StagedFile::write_file(const std::string &content) {
  throw_unless_written(patchclass::write_file_checked(temp_, content, hook_name()), shown_);
}

void StagedFile::commit() {
  if (std::rename(temp_.c_str(), target_.c_str()) != 0)
    throw UserError("cannot write " + shown_ + ": " + std::strerror(errno));
  committed_ = true;
  unregister_cleanup(temp_);
}

bool wants_npy(const std::string &path) { return ends_with_ignoring_case(path, ".npy"); }

std::string labels_csv(const int *labels, int rows, int cols) {
  std::string text;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      if (j > 0) text += ',';
      text += std::to_string(labels[static_cast<size_t>(i) * cols + j]);
    }
    text += '\n';
  }
  return text;
}

std::string labels_npy(const int *labels, int rows, int cols) {
  // Header: magic "\x93NUMPY", version 1.0, little-endian uint16 header
  // length, then a Python dict literal padded with spaces and ended by '\n'
  // so that the data starts at a multiple of 64 bytes.
  std::string dict = "{'descr': '<i4', 'fortran_order': False, 'shape': (" +
                     std::to_string(rows) + ", " + std::to_string(cols) + "), }";
  const size_t preamble = 10;  // magic (6) + version (2) + header length (2)
  const size_t total = (preamble + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - preamble - dict.size() - 1, ' ');
  dict += '\n';
  const uint16_t hlen = static_cast<uint16_t>(dict.size());  // < 128 for any int shape
  const char head[10] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0,
                         static_cast<char>(hlen & 0xff), static_cast<char>(hlen >> 8)};
  std::string out(head, sizeof head);
  out += dict;
  // Data: row-major int32, each stored little-endian whatever the host order.
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  out.reserve(out.size() + 4 * count);
  for (size_t n = 0; n < count; ++n) {
    const uint32_t v = static_cast<uint32_t>(labels[n]);
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  }
  return out;
}

std::string labels_file_content(const std::string &name, const int *labels, int rows, int cols) {
  return wants_npy(name) ? labels_npy(labels, rows, cols) : labels_csv(labels, rows, cols);
}

}  // namespace patchcli
