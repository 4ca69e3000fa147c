// The side-effect-free C interface: version and model shape, the built-in
// mixture, refusals with classify()'s texts, a quiet fit that agrees with
// classify(), diagnostics and progress through callbacks on the calling
// thread, files only with output_dir, and the tile functions' refusals.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>

#include "classify.h"
#include "core/gemm.h"
#include "patchclass.h"
#include "test_support.h"

namespace {

using testsupport::CaptureFd;
using testsupport::ScopedWorkDir;

// A 7 x 7 patch has size - 6 top-left positions along an axis, so this picture gives kR = 34 rows
// and kC = 46 columns, 1564 patches. Label arrays below are sized and compared with that product.
constexpr int kH = 40, kW = 52, kR = kH - 6, kC = kW - 6;

std::vector<double> scene() { return testsupport::natural_scene(kH, kW, 10.0); }

patchclass_options options(int iterations, double sigma) {
  return testsupport::api_options(iterations, sigma);
}

TEST(PatchclassApi, VersionAndModelShape) {
  EXPECT_STREQ(patchclass_version(), "2.0.0");
  struct Case {
    int k, count, offset;
  };
  // Offsets are running sums of the counts: component 17 starts at 17 * 24 = 408, 18 at 432, and
  // 19 at 432 + 48 = 480. An index on either side of 0 .. 19 gives -1 from both functions, so a
  // caller must check before using the value as an array index.
  for (const Case c : {Case{0, 24, 0}, Case{17, 24, 408}, Case{18, 48, 432}, Case{19, 1, 480},
                       Case{-1, -1, -1}, Case{20, -1, -1}}) {
    EXPECT_EQ(patchclass_factor_count(c.k), c.count) << c.k;
    EXPECT_EQ(patchclass_factor_offset(c.k), c.offset) << c.k;
  }
  patchclass_options o;
  patchclass_options_init(&o);
  EXPECT_EQ(o.iterations, 5);
  EXPECT_EQ(o.sigma, PATCHCLASS_SIGMA_AUTO);
  EXPECT_EQ(o.output_dir, nullptr);
  EXPECT_EQ(o.print_info, 0);
}

TEST(PatchclassApi, RefusalsCarryClassifysTextsAndPrintNothing) {
  const std::vector<double> img = scene();
  std::vector<double> with_nan = img;
  // Row 3, column 4 in row-major order, index 3 * 52 + 4 = 160. One bad pixel inside an otherwise
  // good picture must be enough for a refusal.
  with_nan[3 * kW + 4] = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *what;
    const double *image;
    int h, w, iterations;
    double sigma;
  };
  const Case cases[] = {
      {"NULL image", nullptr, kH, kW, 2, 10.0},
      {"too small", img.data(), 6, kW, 2, 10.0},
      {"0 iterations", img.data(), kH, kW, 0, 10.0},
      {"sigma 0", img.data(), kH, kW, 2, 0.0},
      {"NaN pixel", with_nan.data(), kH, kW, 2, 10.0},
  };
  ScopedWorkDir dir;
  // Both interfaces get the same bad input in turn, and the texts are compared with each other
  // instead of with fixed strings, so a reworded message passes as long as the two stay equal.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string classify_text;
    {
      CaptureFd out(1), err(2);
      EXPECT_EQ(classify(c.image, c.h, c.w, 7, c.iterations, c.sigma), nullptr);
      // Copied into a std::string inside the block, so that the comparison below does not depend
      // on what the later fit does to the library's own text.
      classify_text = classify_last_error();
    }
    CaptureFd out(1), err(2);
    const patchclass_options o = options(c.iterations, c.sigma);
    EXPECT_EQ(patchclass_fit(c.image, c.h, c.w, &o), nullptr);
    EXPECT_EQ(std::string(patchclass_last_error()), classify_text);
    // Two empty messages would satisfy the equality above, so the text must also be shown to
    // exist.
    EXPECT_NE(classify_text, "");
    EXPECT_EQ(out.text() + err.text(), "");
  }
  // A later successful call clears the message.
  const patchclass_options o = options(1, 10.0);
  // Runs after five refused calls on this thread, so a message left over from the last of them
  // would show up in the check below.
  patchclass_result *res = patchclass_fit(img.data(), kH, kW, &o);
  ASSERT_NE(res, nullptr);
  EXPECT_STREQ(patchclass_last_error(), "");
  patchclass_result_free(res);
}

TEST(PatchclassApi, QuietFitAgreesWithClassify) {
  const std::vector<double> img = scene();
  ScopedWorkDir dir;
  std::vector<int> expected;
  {
    CaptureFd out(1);
    int *labels = classify(img.data(), kH, kW, 7, 3, 10.0);
    ASSERT_NE(labels, nullptr);
    // The labels are copied out first because the array goes back to the library through
    // classify_free() on the next line.
    expected.assign(labels, labels + kR * kC);
    classify_free(labels);
    // classify() leaves its two pictures in the current folder. They have to go before the fit
    // runs, otherwise the check that the fit writes no file would find these.
    std::remove("noisy.png");
    std::remove("patchmap.png");
  }
  patchclass_options o = options(3, 10.0);
  // The array of per-patch responsibilities read further down is asked for here; the other tests
  // leave this option alone.
  o.want_responsibilities = 1;
  patchclass_result *res = nullptr;
  {
    CaptureFd out(1), err(2);
    res = patchclass_fit(img.data(), kH, kW, &o);
    EXPECT_EQ(out.text() + err.text(), "");
  }
  ASSERT_NE(res, nullptr) << patchclass_last_error();
  EXPECT_FALSE(testsupport::file_exists("noisy.png") || testsupport::file_exists("patchmap.png"));
  EXPECT_EQ(res->rows, kR);
  EXPECT_EQ(res->cols, kC);
  EXPECT_EQ(std::vector<int>(res->labels, res->labels + kR * kC), expected);
  long long counted = 0, worst = 0;
  double sum_error = 0.0;
  for (int n = 0; n < kR * kC; ++n) {
    // Responsibilities are stored patch after patch, PATCHCLASS_COMPONENTS values for each, in the
    // same patch order as labels.
    const double *g = res->responsibilities + n * PATCHCLASS_COMPONENTS;
    double sum = 0.0;
    int arg = 0;
    for (int k = 0; k < PATCHCLASS_COMPONENTS; ++k) {
      sum += g[k];
      // The strict comparison keeps the lowest component number on a tie. The labels must break
      // ties the same way, or the count of mismatches below would not be 0.
      if (g[k] > g[arg]) arg = k;
    }
    sum_error = std::max(sum_error, std::fabs(sum - 1.0));
    worst += arg != res->labels[n];
  }
  for (long long c : res->component_counts) counted += c;
  std::printf("responsibilities: largest |sum - 1| %.3g; %lld labels not the arg-max\n", sum_error,
              worst);
  // The sums carry rounding error from adding the components, hence a small tolerance here, while
  // the labels and the patch count are compared exactly.
  EXPECT_LT(sum_error, 1e-12);
  EXPECT_EQ(worst, 0);
  EXPECT_EQ(counted, kR * kC);
  patchclass_result_free(res);
}

// Shared record of the two callbacks, reached through their user pointer. It has no lock, because
// the callbacks are expected on the calling thread; other_thread notes any call that breaks this.
struct Seen {
  std::thread::id caller;
  bool other_thread = false;
  std::string text;
  int most_sum_blocks = 0;  // the most "wrong density sum" blocks in one message call
  bool partial_line = false;  // a message call whose text did not end a line
  std::vector<int> rows;  // rows_done of iteration 0, in call order
  int calls = 0;
};

TEST(PatchclassApi, DiagnosticsAndProgressComeThroughCallbacksOnTheCallingThread) {
  // A ramp at sigma 1e-3 gives infinite densities and sums (see the engine tests).
  const int h = 20, w = 60;
  std::vector<double> img(static_cast<size_t>(h) * w);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) img[static_cast<size_t>(r) * w + c] = 50.0 + 3.0 * r + 0.5 * c;
  ScopedWorkDir dir;
  std::string classify_err;
  {
    CaptureFd out(1), err(2);
    // At the same sigma and iteration count, classify() sends its diagnostics to descriptor 2.
    // That captured text is the reference for what the message callback must deliver.
    classify_free(classify(img.data(), h, w, 7, 2, 1e-3));
    classify_err = err.text();
  }
  Seen seen;
  seen.caller = std::this_thread::get_id();
  patchclass_options o = options(2, 1e-3);
  o.message_user = o.progress_user = &seen;
  // A lambda without captures converts to the plain function pointer the C options struct takes,
  // so everything it needs has to come in through user.
  o.message = [](void *user, const char *text) {
    Seen &s = *static_cast<Seen *>(user);
    // The |= makes the flag stick: a single call from another thread is still visible at the end,
    // whatever the later calls do.
    s.other_thread |= std::this_thread::get_id() != s.caller;
    s.text += text;
    const std::string t = text;
    // The empty test comes first because back() on an empty string is undefined. An empty message
    // therefore counts as a partial line too.
    s.partial_line |= t.empty() || t.back() != '\n';
    int sum_blocks = 0;
    for (const auto &l : testsupport::lines(t))
      sum_blocks += l.rfind("Error: wrong density sum", 0) == 0;
    s.most_sum_blocks = std::max(s.most_sum_blocks, sum_blocks);
  };
  o.progress = [](void *user, int iteration, int iterations, int done, int total) {
    Seen &s = *static_cast<Seen *>(user);
    s.other_thread |= std::this_thread::get_id() != s.caller;
    ++s.calls;
    // A row is recorded only when the other arguments are right as well: 2 iterations and a total
    // of 20 - 6 = 14 rows. A wrong iteration count or total leaves seen.rows short, and the
    // comparison with 1 .. 14 fails.
    if (iteration == 0 && iterations == 2 && total == h - 6) s.rows.push_back(done);
  };
  patchclass_result *res = nullptr;
  {
    CaptureFd out(1), err(2);
    res = patchclass_fit(img.data(), h, w, &o);
    EXPECT_EQ(out.text() + err.text(), "");
  }
  ASSERT_NE(res, nullptr) << patchclass_last_error();
  EXPECT_FALSE(seen.other_thread);
  // The pieces are joined in call order and compared as one string, so a lost, repeated or
  // reordered message fails, not just a changed one.
  EXPECT_EQ(seen.text, classify_err);
  // Each call carries whole lines, of one or more patches.
  EXPECT_FALSE(seen.partial_line);
  // At least one message has to carry several blocks. This shows that the text of more than one
  // patch can arrive in a single call, which a host's callback must be ready for.
  EXPECT_GT(seen.most_sum_blocks, 1);
  long long density_lines = 0, blocks = 0;
  // The expected counts come from classify()'s text and not from the callback, so the counters in
  // the result are checked against an independent source.
  for (const auto &l : testsupport::lines(classify_err)) {
    density_lines += l.rfind("ERROR: find inf density", 0) == 0;
    blocks += l.rfind("Error: wrong density sum", 0) == 0;
  }
  std::printf("%lld density lines, %lld sum blocks, %lld fallbacks\n", density_lines, blocks,
              res->fallback_count);
  EXPECT_GT(blocks, 0);
  EXPECT_EQ(res->density_messages, density_lines);
  EXPECT_EQ(res->sum_messages, blocks);
  EXPECT_GE(res->fallback_count, 1);
  // With h = 20 the first iteration must report 1, 2, .. 14 in this order, with no gap or repeat.
  // Both iterations together make 28 calls.
  std::vector<int> expected_rows(h - 6);
  for (int i = 0; i < h - 6; ++i) expected_rows[i] = i + 1;
  EXPECT_EQ(seen.rows, expected_rows);
  EXPECT_EQ(seen.calls, 2 * (h - 6));
  patchclass_result_free(res);
}

TEST(PatchclassApi, FitsOnSeveralHostThreadsAtOnceGiveTheSameResult) {
  const std::vector<double> img = scene();
  const patchclass_options o = options(3, 10.0);
  // A fit with no other fit running gives the reference. The three later fits share the same
  // picture and options, which are const and are read by all the threads.
  patchclass_result *alone = patchclass_fit(img.data(), kH, kW, &o);
  ASSERT_NE(alone, nullptr) << patchclass_last_error();
  patchclass_result *at_once[3] = {nullptr, nullptr, nullptr};
  std::vector<std::thread> hosts;
  // The loop variable is a reference, so the capture reaches the array element itself, which
  // outlives the thread. Every thread writes its own element, and the results are read only after
  // the joins.
  for (auto &r : at_once) hosts.emplace_back([&] { r = patchclass_fit(img.data(), kH, kW, &o); });
  for (auto &t : hosts) t.join();
  for (patchclass_result *r : at_once) {
    ASSERT_NE(r, nullptr);
    // Compared byte for byte, without a tolerance: running beside other fits may not change even
    // the last bit of the labels or the mixture.
    EXPECT_EQ(std::memcmp(r->labels, alone->labels, sizeof(int) * kR * kC), 0);
    EXPECT_EQ(std::memcmp(&r->mixture, &alone->mixture, sizeof r->mixture), 0);
    patchclass_result_free(r);
  }
  patchclass_result_free(alone);
}

// What the progress callback sees of OpenBLAS's thread count, and a count the
// host sets from inside the call (0: none).
struct BlasWatch {
  int set_during = 0;
  std::vector<int> seen;
  // One watch serves up to three fits at once, each calling back on its own host thread, so
  // appending to seen and testing its size must happen under the lock.
  std::mutex mutex;
  static void progress(void *user, int, int, int, int) {
    auto *w = static_cast<BlasWatch *>(user);
    std::lock_guard<std::mutex> lock(w->mutex);
    // Recorded before the count is changed below, so the first entry shows what the library had
    // set and not what the callback sets.
    w->seen.push_back(openblas_get_num_threads());
    // The size is 1 only for the first report across all the fits that share this watch, so the
    // host's change happens once, while a call is still running.
    if (w->set_during != 0 && w->seen.size() == 1) openblas_set_num_threads(w->set_during);
  }
};

TEST(PatchclassApi, OpenBlasRunsOneThreadDuringACallAndTheHostsCountIsKept) {
  if (std::string(patchclass::blas_description()).rfind("Eigen", 0) == 0)
    GTEST_SKIP() << "built with Eigen's products: OpenBLAS is not used";
  if (openblas_get_parallel() != 1)
    GTEST_SKIP() << "OpenBLAS without its own thread pool (OpenMP or sequential build)";
  const int original = openblas_get_num_threads();
  const std::vector<double> img = scene();
  struct Case { const char *what; int hosts, set_during, after; };
  // The last number is the count expected after the joins. It starts at 3, is 1 during the calls
  // and must come back to 3; when the callback sets 4 meanwhile, the host's newer 4 must stay and
  // not be overwritten by the saved 3.
  for (const Case k : {Case{"one call", 1, 0, 3}, Case{"three calls at once", 3, 0, 3},
                       Case{"host sets 4 during the call", 1, 4, 4},
                       Case{"host sets 4 during one of three calls", 3, 4, 4}}) {
    // Set again for every case, because a case in which the host chooses 4 leaves 4 behind.
    openblas_set_num_threads(3);
    BlasWatch watch;
    watch.set_during = k.set_during;
    patchclass_options o = options(2, 10.0);
    o.progress = BlasWatch::progress;
    o.progress_user = &watch;
    std::vector<std::thread> hosts;
    // Elements of a vector<int> are separate objects, so the threads can write their own without a
    // lock. A vector<bool> packs its bits together and would not allow that.
    std::vector<int> ok(k.hosts, 0);
    for (int h = 0; h < k.hosts; ++h)
      hosts.emplace_back([&, h] {
        patchclass_result *r = patchclass_fit(img.data(), kH, kW, &o);
        ok[h] = r != nullptr;
        patchclass_result_free(r);
      });
    for (auto &t : hosts) t.join();
    EXPECT_EQ(ok, std::vector<int>(k.hosts, 1)) << k.what;
    const int after = openblas_get_num_threads();
    std::printf("%s: OpenBLAS threads seen first during the call %d, after it %d\n", k.what,
                watch.seen.empty() ? -1 : watch.seen.front(), after);
    ASSERT_FALSE(watch.seen.empty()) << k.what;
    EXPECT_EQ(watch.seen.front(), 1) << k.what;
    // Once the callback has set 4, later reports may see that value, so the whole sequence is held
    // to 1 only in the cases where the host changes nothing.
    if (k.set_during == 0) {
      EXPECT_EQ(watch.seen, std::vector<int>(watch.seen.size(), 1)) << k.what;
    }
    EXPECT_EQ(after, k.after) << k.what;
  }
  openblas_set_num_threads(original);
}

// OpenMP's thread count as the progress callback sees it (on the calling
// thread, inside or between the passes' parallel regions).
struct OmpWatch {
  // No lock is needed here, unlike in BlasWatch: one fit runs, and it reports on the thread that
  // called it.
  std::vector<int> seen;
  static void progress(void *user, int, int, int, int) {
    static_cast<OmpWatch *>(user)->seen.push_back(omp_get_max_threads());
  }
};

// With OpenBLAS's OpenMP build, openblas_set_num_threads is
// omp_set_num_threads: switching the BLAS to one thread for a pass would have
// run the pass itself on one thread. The host's OpenMP count must hold
// during and after the call, whichever build is loaded.
TEST(PatchclassApi, TheHostsOpenMpThreadCountHoldsDuringACall) {
  const int original = omp_get_max_threads();
  omp_set_num_threads(3);
  OmpWatch watch;
  patchclass_options o = options(2, 10.0);
  o.progress = OmpWatch::progress;
  o.progress_user = &watch;
  const std::vector<double> img = scene();
  patchclass_result *r = patchclass_fit(img.data(), kH, kW, &o);
  // Read before the original count is put back on the next line. That restore stands ahead of the
  // first ASSERT, whose early return would otherwise leave 3 threads set for the tests that
  // follow.
  const int after = omp_get_max_threads();
  omp_set_num_threads(original);
  ASSERT_NE(r, nullptr) << patchclass_last_error();
  patchclass_result_free(r);
  std::printf("OpenBLAS parallel mode %d: OpenMP threads seen during the call %d..%d, after %d\n",
              openblas_get_parallel(),
              watch.seen.empty() ? -1 : *std::min_element(watch.seen.begin(), watch.seen.end()),
              watch.seen.empty() ? -1 : *std::max_element(watch.seen.begin(), watch.seen.end()),
              after);
  ASSERT_FALSE(watch.seen.empty());
  // Every report must see the 3 set above. A single 1 in the sequence would mean the count was
  // switched for part of the call.
  EXPECT_EQ(watch.seen, std::vector<int>(watch.seen.size(), 3));
  EXPECT_EQ(after, 3);
}

TEST(PatchclassApi, FilesOnlyWithOutputDirAndAFailedWriteNamesTheFile) {
  const std::vector<double> img = scene();
  ScopedWorkDir dir;
  std::string classify_out, fit_out;
  {
    CaptureFd out(1);
    classify_free(classify(img.data(), kH, kW, 7, 2, 10.0));
    classify_out = out.text();
  }
  // Both pictures of classify() are removed so that the size checks below can only be met by files
  // the fit wrote.
  std::remove("noisy.png");
  std::remove("patchmap.png");
  patchclass_options o = options(2, 10.0);
  o.output_dir = dir.path().c_str();
  o.print_info = 1;
  patchclass_result *res = nullptr;
  {
    CaptureFd out(1);
    res = patchclass_fit(img.data(), kH, kW, &o);
    fit_out = out.text();
  }
  ASSERT_NE(res, nullptr) << patchclass_last_error();
  patchclass_result_free(res);
  EXPECT_GT(testsupport::file_size("noisy.png"), 0);
  EXPECT_GT(testsupport::file_size("patchmap.png"), 0);
  // The two calls ran with the same picture, iterations and sigma, so their standard output can be
  // compared as whole text.
  EXPECT_EQ(fit_out, classify_out) << "print_info gives classify()'s lines";
  o.print_info = 0;

  // Kept in a named string because the options hold a bare pointer, which must stay valid through
  // the call and the check of the message.
  const std::string missing = dir.path() + "/no/such/folder";
  o.output_dir = missing.c_str();
  EXPECT_EQ(patchclass_fit(img.data(), kH, kW, &o), nullptr);
  EXPECT_NE(std::string(patchclass_last_error()).find(missing + "/noisy.png"), std::string::npos)
      << patchclass_last_error();

  // patchmap.png cannot be written (a folder of that name is in the way):
  // the noisy.png of the failed call is removed again.
  ASSERT_EQ(mkdir("blocked", 0700), 0);
  ASSERT_EQ(mkdir("blocked/patchmap.png", 0700), 0);
  o.output_dir = "blocked";
  EXPECT_EQ(patchclass_fit(img.data(), kH, kW, &o), nullptr);
  EXPECT_NE(std::string(patchclass_last_error()).find("blocked/patchmap.png"), std::string::npos)
      << patchclass_last_error();
  EXPECT_FALSE(testsupport::file_exists("blocked/noisy.png"));
  // An empty folder name is refused, not read as the root folder.
  o.output_dir = "";
  EXPECT_EQ(patchclass_fit(img.data(), kH, kW, &o), nullptr);
  EXPECT_STREQ(patchclass_last_error(),
               "patchclass_fit: output_dir is empty; give a folder, or NULL for no pictures");
}

TEST(PatchclassApi, TileFunctionsRefuseBadArguments) {
  patchclass_mixture m;
  ASSERT_EQ(patchclass_mixture_builtin(&m), 0);
  EXPECT_EQ(patchclass_mixture_builtin(nullptr), -1);
  const std::vector<double> img = scene();
  std::vector<int> labels(static_cast<size_t>(kH - 6) * (kW - 6));
  patchclass_statistics st;
  // A copy of the good mixture with a single infinite mean, so the refusal can come from nothing
  // but that value.
  patchclass_mixture bad = m;
  bad.means[5] = std::numeric_limits<double>::infinity();
  struct Case {
    const char *what;
    const patchclass_mixture *mixture;
    int h, w;
    double sigma;
    const char *needle;
  };
  const Case cases[] = {
      {"NULL mixture", nullptr, kH, kW, 10.0, "mixture is NULL"},
      {"mixture not finite", &bad, kH, kW, 10.0, "not finite"},
      {"tile 6 high", &m, 6, kW, 10.0, "at least 7 x 7"},
      {"sigma -1", &m, kH, kW, -1.0, "sigma"},
  };
  // Both tile functions go through the same table, so they must refuse the same arguments with
  // messages that contain the same words.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(patchclass_tile_statistics(c.mixture, img.data(), c.h, c.w, c.sigma, &st, nullptr), -1);
    EXPECT_NE(std::string(patchclass_last_error()).find(c.needle), std::string::npos)
        << patchclass_last_error();
    EXPECT_EQ(patchclass_tile_labels(c.mixture, img.data(), c.h, c.w, c.sigma, labels.data(),
                                     nullptr),
              -1);
    EXPECT_NE(std::string(patchclass_last_error()).find(c.needle), std::string::npos)
        << patchclass_last_error();
  }
  // Tested apart from the table because the statistics function has no labels argument.
  EXPECT_EQ(patchclass_tile_labels(&m, img.data(), kH, kW, 10.0, nullptr, nullptr), -1);
  EXPECT_NE(std::string(patchclass_last_error()).find("labels is NULL"), std::string::npos)
      << patchclass_last_error();
  patchclass_statistics_clear(&st);
  EXPECT_EQ(patchclass_maximise(&m, nullptr, 10.0), -1);
  EXPECT_EQ(patchclass_maximise(&m, &st, 0.0), -1);
  // Statistics of no patch change nothing.
  patchclass_mixture same = m;
  // Zero patches is valid input: the call returns 0 and leaves the mixture's bytes alone, where
  // dividing by a zero total would have put NaN into it.
  EXPECT_EQ(patchclass_maximise(&same, &st, 10.0), 0);
  EXPECT_EQ(std::memcmp(&same, &m, sizeof m), 0);
  // Statistics that no patches give are refused, the mixture left as it was.
  ASSERT_EQ(patchclass_tile_statistics(&m, img.data(), kH, kW, 10.0, &st, nullptr), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The field pointers lead into st itself. Each round saves the good value, overwrites it and
  // puts it back, so one field at a time is wrong; the call after the loop confirms that st is
  // usable again.
  const struct {
    const char *what;
    double *field;
    double value;
    const char *needle;
  } broken[] = {
      {"negative weight", &st.N[2], -5.0, "stats->N[2] must be finite and >= 0, got -5"},
      {"infinite weight", &st.N[0], INFINITY, "stats->N[0] must be finite and >= 0, got inf"},
      {"NaN patches", &st.patches, nan, "stats->patches must be finite and >= 0, got nan"},
  };
  for (const auto &b : broken) {
    SCOPED_TRACE(b.what);
    const double good = *b.field;
    *b.field = b.value;
    patchclass_mixture kept = m;
    EXPECT_EQ(patchclass_maximise(&kept, &st, 10.0), -1);
    EXPECT_EQ(std::string(patchclass_last_error()), std::string("patchclass_maximise: ") + b.needle);
    EXPECT_EQ(std::memcmp(&kept, &m, sizeof m), 0);
    *b.field = good;
  }
  EXPECT_EQ(patchclass_maximise(&same, &st, 10.0), 0);

  // Sums that are not finite (passes over pixel values near 1e150 give
  // them): that component keeps its mean and loadings, as in a fit; the
  // others and every prior are updated as from the intact statistics.
  patchclass_mixture updated = m;
  ASSERT_EQ(patchclass_maximise(&updated, &st, 10.0), 0) << patchclass_last_error();
  const int D = PATCHCLASS_DIM;
  // Each index must lie in the block of component k: entry 100 of G is in the block that starts at
  // 0, patchclass_factor_offset(3) + 1 is the second factor of component 3, and s holds
  // PATCHCLASS_DIM values per component.
  const struct {
    const char *what;
    double *field;
    double value;
    int k;  // the component the value belongs to
  } overflowed[] = {
      {"NaN in G", &st.G[D * patchclass_factor_offset(0) + 100], nan, 0},
      {"infinite h", &st.h[patchclass_factor_offset(3) + 1], -INFINITY, 3},
      {"infinite s", &st.s[19 * D + 3], INFINITY, 19},
  };
  for (const auto &b : overflowed) {
    SCOPED_TRACE(b.what);
    // If intact statistics left this mean where it was, finding it unchanged later would prove
    // nothing.
    ASSERT_NE(std::memcmp(updated.means + b.k * D, m.means + b.k * D, sizeof(double) * D), 0)
        << "component " << b.k << " must move with intact statistics";
    const double good = *b.field;
    *b.field = b.value;
    patchclass_mixture got = m;
    ASSERT_EQ(patchclass_maximise(&got, &st, 10.0), 0) << patchclass_last_error();
    for (int k = 0; k < PATCHCLASS_COMPONENTS; ++k) {
      // The damaged component is compared with the mixture that went in, the others with the
      // reference update. Priors are taken from the reference for all of them, the damaged one
      // included.
      const patchclass_mixture &want = k == b.k ? m : updated;
      // Loadings hold PATCHCLASS_DIM values per factor, so a component's block starts at D times
      // its factor offset. Component 18, for example, covers D * 432 up to D * 480.
      const size_t w0 = static_cast<size_t>(D) * patchclass_factor_offset(k);
      const size_t wn = static_cast<size_t>(D) * patchclass_factor_count(k);
      EXPECT_EQ(got.priors[k], updated.priors[k]) << "component " << k;
      EXPECT_EQ(std::memcmp(got.means + k * D, want.means + k * D, sizeof(double) * D), 0)
          << "component " << k;
      EXPECT_EQ(std::memcmp(got.loadings + w0, want.loadings + w0, sizeof(double) * wn), 0)
          << "component " << k;
    }
    *b.field = good;
  }
}

}  // namespace

// No-data markers at the picture's extremes (float32's lowest, -1e300,
// +-DBL_MAX among gray levels): the patches that touch them are left out of
// the noise estimate, and they must not choose the scale the rest is
// measured at either (scaled by 2^-1023, the gray levels' squares underflowed
// and the estimate came out 0, so a fit with PATCHCLASS_SIGMA_AUTO ran at
// the rounding floor instead of the picture's noise).
TEST(PatchclassApi, NoDataMarkersDoNotChangeTheNoiseEstimate) {
  const int h = 64, w = 80;
  const std::vector<double> clean = testsupport::natural_scene(h, w, 10.0);
  double plain = 0.0;
  ASSERT_EQ(patchclass_estimate_sigma(clean.data(), h, w, &plain), 0) << patchclass_last_error();
  const double markers[] = {-3.4028234663852886e38, -1e300, -std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::max()};
  for (const double marker : markers) {
    SCOPED_TRACE(marker);
    std::vector<double> img = clean;
    // Puts markers at (8, 5), (19, 19), (30, 33), (41, 47) and (52, 61). They are far enough apart
    // that no 7 x 7 window holds two, and 238 of the 58 * 74 = 4292 windows touch one, so most of
    // the picture stays usable.
    for (int k = 0; k < 5; ++k) img[static_cast<size_t>(8 + 11 * k) * w + 5 + 14 * k] = marker;
    double sigma = -1.0;
    ASSERT_EQ(patchclass_estimate_sigma(img.data(), h, w, &sigma), 0) << patchclass_last_error();
    // Leaving out the patches at the markers changes the sample a little, so the estimate may move
    // by up to a tenth but not collapse towards 0.
    EXPECT_NEAR(sigma, plain, 0.1 * plain);
    patchclass_options o = options(1, PATCHCLASS_SIGMA_AUTO);
    patchclass_result *res = patchclass_fit(img.data(), h, w, &o);
    ASSERT_NE(res, nullptr) << patchclass_last_error();
    // Exact equality: a fit with PATCHCLASS_SIGMA_AUTO must report the very value the separate
    // estimate gives for the same picture.
    EXPECT_EQ(res->sigma, sigma);
    patchclass_result_free(res);
  }
}

// Sizes whose values could not be in memory at all are a mistake, refused
// before any value is read (the estimators used to read on past the buffer,
// or overflow the sample count, and crash).
TEST(PatchclassApi, EstimatorsRefuseSizesNoBufferCanHave) {
  // The buffer really holds 40 * 52 = 2080 values, far fewer than any size in the table, so the
  // refusal has to rest on the sizes alone.
  const std::vector<double> img = scene();
  struct Case {
    int h, w, channels;  // channels 0: patchclass_estimate_sigma
  };
  const int big = std::numeric_limits<int>::max();
  // At 8 bytes a value these sizes pass 2^64 bytes. The value count may still fit: 2000000000 *
  // 1500000000 * 3 = 9e18 is just below 2^63, so checking the count for overflow would not be
  // enough.
  for (const Case c : {Case{big, big, 0}, Case{big, big, 4}, Case{2000000000, 1500000000, 3},
                       Case{1000000000, 1000000000, 4}}) {
    SCOPED_TRACE(std::to_string(c.h) + " x " + std::to_string(c.w) + " x " +
                 std::to_string(c.channels));
    // A marker no estimate would give. Finding it unchanged shows that a refused call does not
    // write to its output.
    double sigma = -7.0;
    const int r = c.channels == 0
                      ? patchclass_estimate_sigma(img.data(), c.h, c.w, &sigma)
                      : patchclass_estimate_sigma_samples(img.data(), c.h, c.w, c.channels, &sigma);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sigma, -7.0);
    EXPECT_NE(std::string(patchclass_last_error()).find("cannot be in memory"), std::string::npos)
        << patchclass_last_error();
  }
}

namespace {

// The cancel callback: asked on the calling thread; a nonzero answer ends
// the call with its failure result and the same text for every entry point,
// and keeps nothing (fit's noisy.png is removed). One that always answers 0
// leaves the result as it is without it.
struct CancelWatch {
  // Taken when the watch is constructed, so it must be created on the thread that makes the
  // library call.
  std::thread::id caller = std::this_thread::get_id();
  int asked = 0, stop_at = 1, progress_calls = 0;
  bool other_thread = false;
  static int cancel(void *user) {
    CancelWatch &w = *static_cast<CancelWatch *>(user);
    w.other_thread |= std::this_thread::get_id() != w.caller;
    // Counts first, then compares: with stop_at = 1 the first question already gets a 1, and with
    // the largest int the answer stays 0 for the whole call.
    return ++w.asked >= w.stop_at ? 1 : 0;
  }
  static void progress(void *user, int, int, int, int) {
    ++static_cast<CancelWatch *>(user)->progress_calls;
  }
};

TEST(PatchclassApi, CancelEndsTheCallAndKeepsNothing) {
  const std::vector<double> img = testsupport::natural_scene(80, 80, 10.0);
  std::vector<double> rgb(img.size() * 3);
  // Samples are interleaved, the three channels of pixel n at 3n, 3n + 1 and 3n + 2. The channels
  // differ by an offset of 20, so a mix-up between them would change the values.
  for (size_t n = 0; n < img.size(); ++n)
    for (int c = 0; c < 3; ++c) rgb[3 * n + c] = img[n] + 20.0 * c;
  ScopedWorkDir dir;
  // Gives the three entry points one signature so that the same steps run on each. A failed call
  // returns false and leaves out untouched; labels are stored as doubles, which hold every int
  // exactly.
  struct Entry {
    const char *name;
    bool (*call)(const std::vector<double> &, const std::vector<double> &,
                 const patchclass_options &, std::vector<double> &out);
  } entries[] = {
      {"patchclass_fit",
       [](const std::vector<double> &g, const std::vector<double> &, const patchclass_options &o,
          std::vector<double> &out) {
         patchclass_result *r = patchclass_fit(g.data(), 80, 80, &o);
         if (r == nullptr) return false;
         out.assign(r->labels, r->labels + r->rows * r->cols);
         patchclass_result_free(r);
         return true;
       }},
      {"patchclass_denoise",
       [](const std::vector<double> &g, const std::vector<double> &, const patchclass_options &o,
          std::vector<double> &out) {
         double *r = patchclass_denoise(g.data(), 80, 80, &o);
         if (r == nullptr) return false;
         out.assign(r, r + g.size());
         patchclass_image_free(r);
         return true;
       }},
      {"patchclass_denoise_samples",
       [](const std::vector<double> &, const std::vector<double> &c, const patchclass_options &o,
          std::vector<double> &out) {
         double *r = patchclass_denoise_samples(c.data(), 80, 80, 3, &o);
         if (r == nullptr) return false;
         out.assign(r, r + c.size());
         patchclass_image_free(r);
         return true;
       }},
  };
  for (const Entry &e : entries) {
    SCOPED_TRACE(e.name);
    patchclass_options o = options(3, 10.0);
    o.output_dir = dir.path().c_str();  // used by patchclass_fit only
    CancelWatch full;
    o.progress = CancelWatch::progress;
    o.progress_user = &full;
    std::vector<double> plain, kept, none;
    ASSERT_TRUE(e.call(img, rgb, o, plain)) << patchclass_last_error();

    CancelWatch never;
    never.stop_at = std::numeric_limits<int>::max();
    o.cancel = CancelWatch::cancel;
    o.cancel_user = &never;
    o.progress = nullptr;
    ASSERT_TRUE(e.call(img, rgb, o, kept)) << patchclass_last_error();
    // Being asked must not influence the arithmetic, so the output has to match the run without a
    // cancel callback exactly.
    EXPECT_EQ(kept, plain);
    EXPECT_GE(never.asked, 1);

    CancelWatch stop;
    o.cancel_user = o.progress_user = &stop;
    o.progress = CancelWatch::progress;
    // The two complete runs before this one may have left the picture in the folder. Without the
    // removal, the last check of the loop could not tell an old file from one the cancelled call
    // kept.
    std::remove("noisy.png");
    EXPECT_FALSE(e.call(img, rgb, o, none));
    EXPECT_EQ(std::string(patchclass_last_error()), std::string(e.name) + ": cancelled by the caller");
    // After the first yes the callback is not asked again.
    EXPECT_EQ(stop.asked, 1);
    EXPECT_FALSE(stop.other_thread || never.other_thread);
    std::printf("%s: %d progress reports before the cancel, %d in a whole call\n", e.name,
                stop.progress_calls, full.progress_calls);
    // The cancel must take effect within a tenth of the work. A fit reports 3 * 74 = 222 rows
    // here, so at most 22 may come before it stops; a whole call without any report would fail the
    // check as well.
    EXPECT_LT(stop.progress_calls * 10, full.progress_calls);
    EXPECT_FALSE(testsupport::file_exists("noisy.png"));
  }
}

}  // namespace
