// label_files.cpp: staged writes and the CSV / .npy label writers.
#include "label_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input_image.h"

namespace fs = std::filesystem;

namespace patchcli {

StagedFile::StagedFile(const std::string &target, const std::string &shown)
    : target_(target), shown_(shown) {
  std::error_code ec;
  if (fs::is_directory(target, ec))
    throw UserError(shown + " is a folder; give a file name");
  const fs::path t(target);
  std::string pattern = (t.parent_path() / ("." + t.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0)
    throw UserError("cannot create " + shown + ": " + std::strerror(errno) +
                    "; its folder must exist and be writable");
  // mkstemp makes the file private (0600); give it the permissions an
  // ordinary new file would get under the user's umask.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temp_ = buf.data();
}

StagedFile::~StagedFile() {
  if (!committed_) std::remove(temp_.c_str());
}

void StagedFile::commit() {
  if (std::rename(temp_.c_str(), target_.c_str()) != 0)
    throw UserError("cannot write " + shown_ + ": " + std::strerror(errno));
  committed_ = true;
}

bool wants_npy(const std::string &path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".npy";
}

namespace {

void finish(std::ofstream &out, const std::string &path) {
  out.flush();
  if (!out) throw UserError("cannot write labels to " + path + ": write failed (disk full?)");
}

}  // namespace

void write_labels_csv(std::ostream &out, const int *labels, int rows, int cols) {
  std::string line;
  for (int i = 0; i < rows; ++i) {
    line.clear();
    for (int j = 0; j < cols; ++j) {
      if (j > 0) line += ',';
      line += std::to_string(labels[static_cast<size_t>(i) * cols + j]);
    }
    line += '\n';
    out << line;
  }
}

void write_labels_csv(const std::string &path, const int *labels, int rows, int cols) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw UserError("cannot open " + path + " for writing: " + std::strerror(errno));
  write_labels_csv(out, labels, rows, cols);
  finish(out, path);
}

void write_labels_npy(const std::string &path, const int *labels, int rows, int cols) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw UserError("cannot open " + path + " for writing: " + std::strerror(errno));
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
  out.write(head, sizeof head);
  out << dict;
  // Data: row-major int32, each stored little-endian whatever the host order.
  std::vector<unsigned char> row(static_cast<size_t>(cols) * 4);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const uint32_t v = static_cast<uint32_t>(labels[static_cast<size_t>(i) * cols + j]);
      for (int b = 0; b < 4; ++b) row[static_cast<size_t>(j) * 4 + b] = (v >> (8 * b)) & 0xff;
    }
    out.write(reinterpret_cast<const char *>(row.data()), static_cast<std::streamsize>(row.size()));
  }
  finish(out, path);
}

}  // namespace patchcli
