// checked_write.cpp: writers that leave a complete file or none (see
// checked_write.h).
#include "output/checked_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output/image_limits.h"
#include "output/png_write_report.h"

namespace patchclass {
namespace {

// Bytes after which the test hook fails writes of `path` (known to the hook
// as hook_name, or by its last component when that is empty), or -1.
long long injected_failure(const std::string &path, const std::string &hook_name) {
  const char *hook = std::getenv("PATCHCLASS_TEST_FAIL_WRITE");
  if (hook == nullptr || *hook == '\0') return -1;
  std::string name = hook;
  long long after = 0;
  // The hook reads as name or name:bytes. "a.png:100" gives the name "a.png" and 100 bytes, while
  // a plain "a.png" leaves the count at 0, so the write fails before its first byte.
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    after = std::atoll(name.c_str() + colon + 1);
    name.resize(colon);
  }
  // A non-empty hook_name decides alone; the path is then not compared.
  if (!hook_name.empty()) return hook_name == name ? after : -1;
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base == name ? after : -1;
}

WriteResult failure(const std::string &path, const std::string &reason) {
  WriteResult r;
  r.reason = reason;
  r.message = "could not write " + path + ": " + reason;
  return r;
}

// Removes the partial file and describes the failure.
WriteResult failed_write(const std::string &path, int error_number, const char *reason) {
  ::unlink(path.c_str());
  // The error number came in by value, so the unlink above cannot change it. A caller that passes
  // a null reason must pass a nonzero error number, because the reason is used only when that
  // number is 0.
  return failure(path, error_number != 0 ? std::strerror(error_number) : reason);
}

// Shared body of the three PNG overloads. The element type is lost in the void pointer, so samples
// must name the type that planar really has. The argument checks come before the encoder runs, so
// a refused call leaves an existing file at path as it was.
WriteResult write_png_any(const std::string &path, const void *planar, std::size_t nx,
                          std::size_t ny, int nc, PngSamples samples,
                          const std::string &hook_name) {
  if (planar == nullptr) return failure(path, "no samples given");
  if (nc < 1 || nc > 4)
    return failure(path, "a PNG has 1 to 4 channels, got " + std::to_string(nc));
  const std::string too_large = write_size_problem(nx, ny);
  if (!too_large.empty()) return failure(path, too_large);
  if (path.empty() || path == "-") return failure(path, "a file name is needed");

  PngWriteReport report;
  report.fail_after_bytes = injected_failure(path, hook_name);
  if (write_png_reported(path.c_str(), planar, nx, ny, static_cast<unsigned char>(nc),
                         samples, &report) != 0) {
    const char *reason = report.reason[0] != '\0' ? report.reason : "the PNG encoder failed";
    // A file the writer could not open is someone else's: it stays.
    if (!report.created)
      return failure(path, report.error_number != 0 ? std::strerror(report.error_number) : reason);
    return failed_write(path, report.error_number, reason);
  }
  WriteResult ok;
  ok.ok = true;
  ok.bytes = report.bytes;
  return ok;
}

}  // namespace

WriteResult write_png_checked(const std::string &path, const float *planar, std::size_t nx,
                              std::size_t ny, int nc, const std::string &hook_name) {
  return write_png_any(path, planar, nx, ny, nc, PngSamples::f32, hook_name);
}

WriteResult write_png_checked(const std::string &path, const unsigned char *planar,
                              std::size_t nx, std::size_t ny, int nc,
                              const std::string &hook_name) {
  return write_png_any(path, planar, nx, ny, nc, PngSamples::u8, hook_name);
}

WriteResult write_png_checked(const std::string &path, const std::uint16_t *planar,
                              std::size_t nx, std::size_t ny, int nc,
                              const std::string &hook_name) {
  return write_png_any(path, planar, nx, ny, nc, PngSamples::u16, hook_name);
}

// Opening truncates, so earlier contents are gone once the open succeeds, and any later error
// removes the file. If the open itself fails, nothing is unlinked.
WriteResult write_file_checked(const std::string &path, const std::string &content,
                               const std::string &hook_name) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure(path, std::strerror(errno));
  const long long fail_after = injected_failure(path, hook_name);
  size_t done = 0;
  // Empty content skips the loop, hook included, and still produces a synced file of 0 bytes.
  while (done < content.size()) {
    size_t chunk = content.size() - done;
    if (fail_after >= 0) {  // test hook: the disk fills up at fail_after bytes
      if (done >= static_cast<size_t>(fail_after)) {
        ::close(fd);
        return failed_write(path, ENOSPC, nullptr);
      }
      // With fail_after 10 and 25 bytes of content, the first chunk is cut to 10; the next round
      // finds done at 10 and reports ENOSPC.
      if (chunk > static_cast<size_t>(fail_after) - done) chunk = static_cast<size_t>(fail_after) - done;
    }
    const ssize_t n = ::write(fd, content.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close can overwrite it. A return of 0 sets no errno, so EIO stands
      // in.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return failed_write(path, e, nullptr);
    }
    // write may accept fewer bytes than asked; the next round continues from done.
    done += static_cast<size_t>(n);
  }
  // write can succeed while data is still only cached, so fsync brings out device errors before
  // success is reported.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return failed_write(path, e, nullptr);
  }
  if (::close(fd) != 0) return failed_write(path, errno, nullptr);
  WriteResult ok;
  ok.ok = true;
  ok.bytes = content.size();
  return ok;
}

}  // namespace patchclass
