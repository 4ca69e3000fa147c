// result_set.cpp: staging, checking and exchanging result sets; removing the
// leftovers of dead runs; cleaning up after SIGINT / SIGTERM (see
// result_set.h).
#include "result_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "input_image.h"
#include "io_png.h"
#include "options.h"
#include "output/checked_write.h"

namespace fs = std::filesystem;

namespace patchcli {
namespace {

// A folder without .lock counts as a leftover only once it is this old: a
// live run makes its lock right after the folder and gives it up only just
// before the folder is put in place.
constexpr std::time_t kUnlockedGraceSeconds = 60;

// Paths that SIGINT / SIGTERM remove. The mutex also keeps the interrupt
// thread out of a commit in progress. Never destroyed: the interrupt thread
// may use it while the program exits.
struct Cleanup {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::string> created_folders;  // outermost first
};

Cleanup &cleanup() {
  static Cleanup *c = new Cleanup;
  return *c;
}

void drop_locked(const std::string &path) {
  auto &paths = cleanup().paths;
  for (auto it = paths.begin(); it != paths.end(); ++it)
    if (*it == path) {
      paths.erase(it);
      return;
    }
}

// Removes a file or folder tree; a few rounds, since a thread of this run
// may still be creating a file inside while it goes.
void remove_tree(const std::string &path) {
  for (int round = 0; round < 5; ++round) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!fs::exists(fs::symlink_status(path, ec))) return;
  }
}

std::string errno_text(int e) { return std::strerror(e); }

bool ends_with_random(const std::string &name, const std::string &marker) {
  // name = <something><marker>XXXXXX
  const size_t n = marker.size() + 6;
  return name.size() > n && name.compare(name.size() - n, marker.size(), marker) == 0;
}

// The descriptor of lock file `lock`, locked, when no live run holds it, or
// -1. It is closed only after what it guards is removed, so a writer that
// locks the same file meanwhile finds its name gone (names_open_file).
int take_free_lock(const std::string &lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sync_folder(const std::string &dir, const std::string &shown) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    throw UserError("cannot sync folder " + shown + " to disk: " + errno_text(e));
  }
  ::close(fd);
}

// Test hook: PATCHCLASS_TEST_FAIL_RENAME=1 makes putting a set in place
// fail as if the rename had been refused.
bool rename_fails_for_test() {
  const char *v = std::getenv("PATCHCLASS_TEST_FAIL_RENAME");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

void register_cleanup(const std::string &path) {
  std::lock_guard<std::mutex> lock(cleanup().mutex);
  cleanup().paths.push_back(path);
}

void unregister_cleanup(const std::string &path) {
  std::lock_guard<std::mutex> lock(cleanup().mutex);
  drop_locked(path);
}

namespace {

// rmdir removes a folder only while it is empty.
void remove_created_folders_locked() {
  auto &folders = cleanup().created_folders;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
  folders.clear();
}

}  // namespace

void note_created_folder(const std::string &path) {
  std::lock_guard<std::mutex> lock(cleanup().mutex);
  cleanup().created_folders.push_back(path);
}

void remove_created_folders() {
  std::lock_guard<std::mutex> lock(cleanup().mutex);
  remove_created_folders_locked();
}

namespace {

pthread_t interrupt_waiter;

// Threads that a library started before main blocked the signals (OpenBLAS
// starts its pool when it is loaded) may be the ones the kernel hands SIGINT
// or SIGTERM to; this handler passes the signal on to the waiting thread,
// which blocks it and takes it with sigwait. pthread_kill is safe in a handler.
extern "C" void forward_to_waiter(int sig) { pthread_kill(interrupt_waiter, sig); }

}  // namespace

void install_interrupt_cleanup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    {
      std::lock_guard<std::mutex> lock(cleanup().mutex);
      for (const auto &p : cleanup().paths) remove_tree(p);
      remove_created_folders_locked();
      std::fprintf(stderr, "patchclass: interrupted (%s); unfinished results removed\n",
                   sig == SIGINT ? "SIGINT" : "SIGTERM");
      std::fflush(stderr);
      // Exit status 128 + signal number, as a shell reports a signal death.
      ::_exit(128 + sig);
    }
  });
  interrupt_waiter = waiter.native_handle();
  waiter.detach();
  struct sigaction forward = {};
  forward.sa_handler = forward_to_waiter;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
}

int remove_leftovers(const std::string &dir, const std::vector<std::string> &targets) {
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::pair<std::string, int>> doomed;  // path, its taken lock or -1
  const std::time_t now = std::time(nullptr);
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 2 || name[0] != '.') continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    const bool old = now - st.st_mtime > kUnlockedGraceSeconds;
    if (S_ISDIR(st.st_mode) && ends_with_random(name, ".staging-")) {
      const std::string lock = path + "/.lock";
      struct stat ls;
      if (::lstat(lock.c_str(), &ls) == 0) {
        const int fd = take_free_lock(lock);
        if (fd >= 0) doomed.emplace_back(path, fd);
      } else if (old) {
        doomed.emplace_back(path, -1);
      }
    } else if (S_ISDIR(st.st_mode) && name.size() == 18 && name.rfind(".patchclass-", 0) == 0) {
      if (old) doomed.emplace_back(path, -1);  // staging folders of earlier versions: no lock
    } else if (S_ISREG(st.st_mode)) {
      for (const auto &t : targets) {
        const std::string prefix = "." + t + ".tmp-";
        if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) continue;
        const int fd = take_free_lock(path);
        if (fd >= 0) doomed.emplace_back(path, fd);
        break;
      }
    }
  }
  ::closedir(d);
  for (const auto &[p, fd] : doomed) {
    remove_tree(p);
    if (fd >= 0) ::close(fd);
  }
  return static_cast<int>(doomed.size());
}

namespace {

// True when `path` is a summary.json this program wrote: its keys "sigma",
// "sigma_estimated" and "iterations" (both the command-line program's and
// the Dask layer's summaries carry them).
bool is_own_summary(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::string text(1 << 20, '\0');  // a summary is a few kB
  text.resize(std::fread(&text[0], 1, text.size(), f));
  std::fclose(f);
  return !text.empty() && text[0] == '{' && text.find("\"sigma\":") != std::string::npos &&
         text.find("\"sigma_estimated\":") != std::string::npos &&
         text.find("\"iterations\":") != std::string::npos;
}

bool is_result_folder(const std::string &path) {
  DIR *d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool other = false, empty = true;
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    struct stat st;
    const bool result_name =
        std::find(kResultFiles.begin(), kResultFiles.end(), name) != kResultFiles.end() ||
        ends_with_ignoring_case(name, ".csv") || ends_with_ignoring_case(name, ".npy");
    if (!result_name || ::lstat((path + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      other = true;
      break;
    }
  }
  ::closedir(d);
  return empty || (!other && is_own_summary(path + "/summary.json"));
}

}  // namespace

const std::vector<std::string> kResultFiles = {"noisy.png", "patchmap.png", "overlay.png",
                                               "summary.json"};

void check_replaceable(const std::string &place, const std::string &shown) {
  struct stat st;
  if (::lstat(place.c_str(), &st) != 0) return;  // nothing there
  if (!S_ISDIR(st.st_mode))
    throw UserError(shown + " is in the way: it is not a folder; move it away");
  if (!is_result_folder(place))
    throw UserError(shown + " exists and is not a result folder of patchclass (it holds other "
                            "files or folders); move it away or choose another --output-dir");
}

void throw_unless_written(const patchclass::WriteResult &r, const std::string &shown) {
  if (!r.ok) throw UserError("could not write " + shown + ": " + r.reason);
}

bool names_open_file(const std::string &path, int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

ResultSet::ResultSet(const std::string &out_dir, const std::string &name,
                     const std::string &shown, const std::string &files_shown)
    : out_dir_(out_dir),
      name_(name),
      shown_dir_(shown),
      files_shown_(files_shown),
      place_(out_dir + "/" + name) {
  // A cleanup by another run may take a new folder in the instant between
  // its .lock and the lock on it; then another name is made.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string pattern = out_dir + "/." + name + ".staging-XXXXXX";
    {
      std::lock_guard<std::mutex> lock(cleanup().mutex);
      if (::mkdtemp(pattern.data()) == nullptr)
        throw UserError("cannot write into output folder " + shown + ": " + errno_text(errno));
      staging_ = pattern;
      cleanup().paths.push_back(staging_);
    }
    // mkdtemp makes the folder private (0700); the set gets the permissions an
    // ordinary new folder would get under the user's umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(staging_.c_str(), 0777 & ~mask);
    const std::string lock = staging_ + "/.lock";
    lock_fd_ = ::open(lock.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    const bool gone = lock_fd_ < 0 && errno == ENOENT;  // before its lock file was made
    if (!gone && (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0)) {
      const int e = errno;
      discard();
      throw UserError("cannot write into output folder " + shown + ": " + errno_text(e));
    }
    if (!gone && names_open_file(lock, lock_fd_)) return;
    // Taken by a cleanup: forget the name (it may be another run's by now).
    std::lock_guard<std::mutex> guard(cleanup().mutex);
    drop_locked(staging_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    staging_.clear();
  }
  throw UserError("cannot write into output folder " + shown +
                  ": every new staging folder was removed by another run");
}

ResultSet::~ResultSet() {
  if (!committed_) discard();
}

void ResultSet::discard() {
  std::lock_guard<std::mutex> lock(cleanup().mutex);
  if (!staging_.empty()) remove_tree(staging_);
  drop_locked(staging_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

std::string ResultSet::shown(const std::string &file) const {
  return (fs::path(shown_dir_) / file).string();
}

std::string ResultSet::shown_file(const std::string &file) const {
  return (fs::path(files_shown_) / file).string();
}

void ResultSet::write_png(const std::string &file, const float *planar, int nx, int ny, int nc) {
  const auto r = patchclass::write_png_checked(staging_ + "/" + file, planar, nx, ny, nc);
  throw_unless_written(r, shown_file(file));
  entries_.push_back({file, r.bytes, nx, ny, nc});
}

void ResultSet::write_png(const std::string &file, const unsigned char *planar, int nx, int ny,
                          int nc) {
  const auto r = patchclass::write_png_checked(staging_ + "/" + file, planar, nx, ny, nc);
  throw_unless_written(r, shown_file(file));
  entries_.push_back({file, r.bytes, nx, ny, nc});
}

void ResultSet::write_file(const std::string &file, const std::string &content) {
  const auto r = patchclass::write_file_checked(staging_ + "/" + file, content);
  throw_unless_written(r, shown_file(file));
  entries_.push_back({file, r.bytes, 0, 0, 0});
}

// Every file has the size that was written, and every PNG decodes to the
// size and channel count it was written with.
void ResultSet::check_complete() const {
  for (const auto &e : entries_) {
    const std::string path = staging_ + "/" + e.file;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      throw UserError("could not write " + shown_file(e.file) + ": " + errno_text(errno));
    if (static_cast<unsigned long long>(st.st_size) != e.size)
      throw UserError("could not write " + shown_file(e.file) + ": expected " +
                      std::to_string(e.size) + " bytes on disk, got " +
                      std::to_string(st.st_size));
    if (e.nc == 0) continue;
    size_t nx = 0, ny = 0, nc = 0;
    unsigned char *pixels = read_png_u8(path.c_str(), &nx, &ny, &nc);
    std::free(pixels);
    if (pixels == nullptr || nx != static_cast<size_t>(e.nx) ||
        ny != static_cast<size_t>(e.ny) || nc != static_cast<size_t>(e.nc))
      throw UserError("could not write " + shown_file(e.file) + ": the file written does not decode "
                      "to the picture (" + std::to_string(e.nx) + " x " + std::to_string(e.ny) +
                      ")");
  }
}

void ResultSet::commit(bool link_files) {
  try {
    check_complete();
    // Files were synced by the checked writers; now their folder.
    sync_folder(staging_, shown_dir_);

    check_replaceable(place_, shown(name_));
    struct stat st;
    const bool had_set = ::lstat(place_.c_str(), &st) == 0;
    if (link_files)
      for (const auto &e : entries_) {
        struct stat ls;
        const std::string at = out_dir_ + "/" + e.file;
        if (::lstat(at.c_str(), &ls) == 0 && S_ISDIR(ls.st_mode))
          throw UserError("cannot write " + shown(e.file) + ": a folder of that name is in the "
                          "way; move it away");
      }

    std::lock_guard<std::mutex> lock(cleanup().mutex);
    // The lock file stays with the staging folder: the published set does
    // not carry it. The lock itself is held until the fd is closed.
    ::unlink((staging_ + "/.lock").c_str());
    int rc = -1;
    bool exchanged = had_set;
    if (rename_fails_for_test()) {
      errno = EIO;
    } else if (had_set) {
      rc = ::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, place_.c_str(), RENAME_EXCHANGE);
    } else {
      rc = ::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, place_.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EEXIST) {  // another run put a set there meanwhile
        rc = ::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, place_.c_str(), RENAME_EXCHANGE);
        exchanged = true;
      }
    }
    if (rc != 0) {
      const int e = errno;
      throw UserError("cannot put the results in place as " + shown(name_) + ": " +
                      errno_text(e) +
                      (e == EINVAL ? " (the file system cannot exchange folders)" : ""));
    }
    committed_ = true;
    // The staging name now holds the old set (or nothing).
    if (exchanged) remove_tree(staging_);
    drop_locked(staging_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  } catch (...) {
    if (!committed_) discard();
    throw;
  }
  sync_folder(out_dir_, shown_dir_);

  if (!link_files) return;
  for (const auto &e : entries_) {
    const std::string at = out_dir_ + "/" + e.file;
    const std::string want = name_ + "/" + e.file;
    char buf[4096];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == want) continue;
    const std::string tmp = out_dir_ + "/." + e.file + ".link-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(want.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), at.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw UserError("cannot link " + shown(e.file) + " to " + shown(want) + ": " +
                      errno_text(err));
    }
  }
  sync_folder(out_dir_, shown_dir_);
}

}  // namespace patchcli
