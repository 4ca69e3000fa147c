// Tests of the checked writers and the image size limits: a full disk (a
// 200 KB tmpfs when the machine lets us mount one, else the writers'
// injected-failure hook) leaves no file and names the reason; the writers'
// side limit is the readers'; the readers' pixel cap and its variable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io_png.h"
#include "output/checked_write.h"
#include "output/image_limits.h"
#include "output/image_output.h"
#include "output/image_read.h"
#include "test_support.h"

namespace {

using testsupport::file_exists;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. had_
  // keeps an unset variable apart from an empty one, so the destructor can unset it again.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Random gray samples compress badly: 256 x 256 of them need about 66 KB.
std::vector<unsigned char> noise_picture(int nx, int ny, unsigned seed) {
  // The same seed gives the same samples in each run; each sample is the low 8 bits of one
  // generator draw.
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(static_cast<size_t>(nx) * ny);
  for (auto &s : v) s = static_cast<unsigned char>(rng() & 0xff);
  return v;
}

// A small file system that fills up: a 200 KB tmpfs mounted on a folder of
// the working directory, or (no permission to mount) a plain folder with
// the injected failure set for `name`.
class SmallDisk {
 public:
  // Create this after a ScopedWorkDir: mkdir expects no "disk" folder yet, and reverse destruction
  // then unmounts the tmpfs before the working directory is deleted. The injected failure is set
  // for `name` alone, so other files on the plain folder can still be written.
  explicit SmallDisk(const std::string &name) {
    EXPECT_EQ(mkdir("disk", 0700), 0);
    dir_ = std::string(getcwd(buf_, sizeof buf_)) + "/disk";
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=200k") == 0;
    if (!mounted_) hook_ = std::make_unique<ScopedEnv>("PATCHCLASS_TEST_FAIL_WRITE",
                                                       (name + ":4096").c_str());
    std::printf("full disk: %s\n", mounted_ ? "200 KB tmpfs" : "injected ENOSPC after 4096 bytes");
  }
  ~SmallDisk() {
    if (mounted_) umount(dir_.c_str());
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

 private:
  char buf_[4096];
  std::string dir_;
  bool mounted_ = false;
  std::unique_ptr<ScopedEnv> hook_;
};

TEST(CheckedWrite, WrittenFileIsCompleteAndReadsBack) {
  testsupport::ScopedWorkDir work;
  const auto pic = noise_picture(37, 23, 1);
  const auto r = patchclass::write_png_checked("a.png", pic.data(), 37, 23, 1);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "");
  // The byte count the writer reports must match the size on disk, so a short file cannot pass as
  // complete.
  EXPECT_EQ(static_cast<long>(r.bytes), testsupport::file_size("a.png"));
  size_t nx = 0, ny = 0, nc = 0;
  unsigned char *back = read_png_u8("a.png", &nx, &ny, &nc);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(back, back + pic.size()), pic);
  free(back);
}

TEST(CheckedWrite, SixteenBitSamplesKeepTheirValuesAndFailLikeTheOthers) {
  testsupport::ScopedWorkDir work;
  const size_t nx = 13, ny = 5, nc = 2;  // two planes: gray and alpha
  std::vector<std::uint16_t> planar(nx * ny * nc);
  // The first two samples pin both ends of the 16-bit range, and the rest are spread by a
  // multiplication modulo 65536: i = 9 gives 71271, stored as 5735.
  for (size_t i = 0; i < planar.size(); ++i)
    planar[i] = static_cast<std::uint16_t>(i == 0 ? 0 : i == 1 ? 65535 : (i * 7919u) & 0xffff);
  const auto r = patchclass::write_png_checked("w16.png", planar.data(), nx, ny, nc);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(static_cast<long>(r.bytes), testsupport::file_size("w16.png"));
  const patchclass::DecodedImage back = patchclass::read_image("w16.png", "w16.png");
  EXPECT_EQ(back.info.bit_depth, 16);
  ASSERT_EQ(back.channels, static_cast<int>(nc));
  ASSERT_EQ(back.width, static_cast<int>(nx));
  ASSERT_EQ(back.height, static_cast<int>(ny));
  size_t wrong = 0;
  // The writer took whole planes one after the other, while the decoded samples are interleaved,
  // hence the two index formulas. Decoded values are on the 0..255 scale, so a factor of 257
  // restores them: 15838 is read as about 61.63 and rounds back to 15838. Mismatches are counted
  // so that a broken file gives one failure, not one per sample.
  for (size_t c = 0; c < nc; ++c)
    for (size_t p = 0; p < nx * ny; ++p)
      wrong += std::lround(back.samples[p * nc + c] * 65535.0 / 255.0) != planar[c * nx * ny + p];
  EXPECT_EQ(wrong, 0u);

  // w16.png still exists from the successful write above, so this also checks that a failed
  // overwrite leaves no file under that name.
  ScopedEnv hook("PATCHCLASS_TEST_FAIL_WRITE", "w16.png:10");
  const auto f = patchclass::write_png_checked("w16.png", planar.data(), nx, ny, nc);
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.message, "could not write w16.png: No space left on device");
  EXPECT_FALSE(file_exists("w16.png"));
}

TEST(CheckedWrite, FullDiskLeavesNoFileAndNamesTheReason) {
  testsupport::ScopedWorkDir work;
  SmallDisk disk("big.png");
  // Fill most of the disk with a file that fits, then one that does not.
  const auto small = noise_picture(256, 256, 2);
  const auto fits = patchclass::write_png_checked(disk.path("fits.png"), small.data(), 256, 256, 1);
  ASSERT_TRUE(fits.ok) << fits.message;
  // 512 x 512 random samples are 262144 bytes before compression and hardly shrink, so they exceed
  // the 200 KB disk even without fits.png on it.
  const auto big = noise_picture(512, 512, 3);
  const auto r = patchclass::write_png_checked(disk.path("big.png"), big.data(), 512, 512, 1);
  std::printf("message: %s\n", r.message.c_str());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "could not write " + disk.path("big.png") + ": No space left on device");
  EXPECT_FALSE(file_exists(disk.path("big.png")));
  EXPECT_TRUE(file_exists(disk.path("fits.png")));

  // The plain file writer must fail the same way: 300000 bytes exceed both the tmpfs and the 4096
  // bytes after which the injected failure strikes.
  const auto t = patchclass::write_file_checked(disk.path("big.png"), std::string(300000, 'x'));
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.reason, "No space left on device");
  EXPECT_FALSE(file_exists(disk.path("big.png")));
}

TEST(CheckedWrite, RefusalsCreateNoFile) {
  testsupport::ScopedWorkDir work;
  // Four bytes are enough only because these cases must be refused before the samples are read;
  // the widest one claims 1000001 of them.
  const unsigned char one[4] = {1, 2, 3, 4};
  struct Case {
    const char *what;
    std::string path;
    size_t nx, ny;
    int nc;
    const char *reason;
  } cases[] = {
      {"no folder", "nowhere/x.png", 1, 1, 1, "No such file or directory"},
      {"5 channels", "x.png", 1, 1, 5, "a PNG has 1 to 4 channels, got 5"},
      {"empty", "x.png", 0, 1, 1, "the picture 0 x 1 pixels is empty"},
      {"wider than the side limit", "x.png", 1000001, 1, 1,
       "the picture is 1000001 x 1 pixels; a PNG side can be at most 1000000 pixels"},
  };
  for (const auto &c : cases) {
    const auto r = patchclass::write_png_checked(c.path, one, c.nx, c.ny, c.nc);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
    EXPECT_FALSE(file_exists(c.path)) << c.what;
  }
}

TEST(CheckedWrite, AFileThatCannotBeOpenedStays) {
  // keep.png is read-only for the writer, in a folder it may change: the
  // failed write must not remove it (it wrote nothing there). As root the
  // write runs in a child that has become "nobody", for whom the mode holds.
  testsupport::ScopedWorkDir work;
  ASSERT_EQ(chmod(".", 0755), 0);  // the other user must reach the folder
  ASSERT_EQ(mkdir("shared", 0700), 0);
  // mkdir's mode is cut by the umask, chmod's is not. With 0777 the other user could delete
  // keep.png, so its survival shows that the writer left it alone.
  ASSERT_EQ(chmod("shared", 0777), 0);
  const auto pic = noise_picture(8, 8, 2);
  ASSERT_EQ(write_png_u8("shared/keep.png", pic.data(), 8, 8, 1), 0);
  ASSERT_EQ(chmod("shared/keep.png", 0444), 0);
  std::string reason;
  // Root ignores the file's mode bits, so only an ordinary user can run the write directly and get
  // the refusal.
  if (geteuid() != 0) {
    reason = patchclass::write_png_checked("shared/keep.png", pic.data(), 8, 8, 1).reason;
  } else {
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves through _exit on each path, so it runs no destructors; a normal return
      // would let its copy of `work` delete the folder the parent still uses.
      close(pipe_fd[0]);
      // The group is changed first, because after setuid the process no longer has the right to
      // change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      const auto r = patchclass::write_png_checked("shared/keep.png", pic.data(), 8, 8, 1);
      const ssize_t n = write(pipe_fd[1], r.reason.data(), r.reason.size());
      // Status 2 means the write succeeded when it should not have, or the reason could not be
      // sent; 3 means the change of user failed.
      _exit(r.ok || n < 0 ? 2 : 0);
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the pipe and would hang.
    close(pipe_fd[1]);
    char buf[200];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) reason.append(buf, static_cast<size_t>(n));
    close(pipe_fd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  EXPECT_EQ(reason, "Permission denied");
  size_t nx = 0, ny = 0, nc = 0;
  // Reading the picture back and comparing all 64 samples shows that the file was neither removed
  // nor truncated.
  unsigned char *back = read_png_u8("shared/keep.png", &nx, &ny, &nc);
  ASSERT_NE(back, nullptr) << "the read-only file was removed";
  EXPECT_EQ(std::vector<unsigned char>(back, back + 64), pic);
  free(back);
}

TEST(CheckedWrite, ImwriteCheckedRefusesWhatTheReadersCouldNotRead) {
  testsupport::ScopedWorkDir work;
  // Columns become the picture's width, so this matrix is one pixel wider than the side limit.
  Eigen::MatrixXd wide = Eigen::MatrixXd::Constant(1, 1000001, 7.0);
  testsupport::CaptureFd out(1);
  const std::string message = imwrite_checked("wide.png", &wide, 1);
  // text() also ends the capture, so failure messages from the checks that follow reach the real
  // standard output.
  EXPECT_EQ(testsupport::lines(out.text()),
            std::vector<std::string>{"INFO: write the image wide.png to local folder."});
  EXPECT_EQ(message,
            "could not write wide.png: the picture is 1000001 x 1 pixels; a PNG side can be at "
            "most 1000000 pixels");
  EXPECT_FALSE(file_exists("wide.png"));
  // At the limit the file is written and read back.
  Eigen::MatrixXd edge = Eigen::MatrixXd::Constant(1, 1000000, 7.0);
  testsupport::CaptureFd quiet(1);
  EXPECT_EQ(imwrite_checked("edge.png", &edge, 1), "");
  quiet.text();
  size_t nx = 0, ny = 0, nc = 0;
  unsigned char *back = read_png_u8("edge.png", &nx, &ny, &nc);
  EXPECT_NE(back, nullptr);
  EXPECT_EQ(nx, 1000000u);
  free(back);
}

TEST(ImageLimits, PixelCapAndItsVariable) {
  testsupport::ScopedWorkDir work;
  const auto pic = noise_picture(11, 10, 4);  // 110 pixels
  ASSERT_EQ(write_png_u8("p.png", pic.data(), 11, 10, 1), 0);
  struct Case {
    const char *setting;  // nullptr: unset
    bool readable;
    bool valid;
  } cases[] = {{nullptr, true, true}, {"110", true, true}, {"109", false, true},
               {"abc", true, false},  {"0", true, false},  {"-5", true, false}};
  for (const auto &c : cases) {
    // env lives for one pass of the loop, so each case starts from the variable's earlier state.
    std::unique_ptr<ScopedEnv> env;
    if (c.setting != nullptr) env = std::make_unique<ScopedEnv>("PATCHCLASS_MAX_PIXELS", c.setting);
    const char *shown = c.setting ? c.setting : "(unset)";
    size_t nx = 0, ny = 0, nc = 0;
    float *data = read_png_f32("p.png", &nx, &ny, &nc);
    EXPECT_EQ(data != nullptr, c.readable) << shown;
    free(data);
    EXPECT_EQ(patchclass::max_pixels_setting_problem().empty(), c.valid) << shown;
    EXPECT_EQ(patchclass::read_size_problem(11, 10).empty(), c.readable) << shown;
  }
  // The loop's settings are undone by now, so the default cap applies again. It must stay below
  // 32768 x 32768, which is 1073741824 pixels.
  EXPECT_EQ(patchclass::max_read_pixels(), patchclass::kDefaultMaxPixels);
  EXPECT_LT(patchclass::kDefaultMaxPixels, 32768ull * 32768ull);
  ScopedEnv low("PATCHCLASS_MAX_PIXELS", "109");
  EXPECT_EQ(patchclass::read_size_problem(11, 10),
            "the picture is 11 x 10 pixels (110 pixels), above the reading limit of 109 pixels; "
            "set PATCHCLASS_MAX_PIXELS to raise it");
}

}  // namespace
