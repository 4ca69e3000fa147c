// progress.cpp: progress bar and progress lines (see progress.h).
#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

namespace patchcli {

// Reports progress on a stream as a redrawn bar or as log lines. start() sets the times that later
// durations are measured from, so it comes before the first update(). Each update() either prints
// a line for a finished pass or, at a limited rate, calls draw(); finish() then closes the bar's
// line.
std::string format_duration(double seconds) {
  // Rounding comes before the split, so 59.6 gives 1:00 and not 0:60.
  const long s = static_cast<long>(std::lround(seconds < 0 ? 0 : seconds));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

Progress::Mode Progress::mode_for(std::FILE *out, bool quiet) {
  if (quiet) return Mode::quiet;
  return isatty(fileno(out)) ? Mode::bar : Mode::lines;
}

void Progress::start() {
  t0_ = last_iteration_ = clock::now();
  last_draw_ = clock::time_point{};
  iterations_done_ = 0;
  drawn_ = false;
}

double Progress::elapsed() const {
  return std::chrono::duration<double>(clock::now() - t0_).count();
}

void Progress::update(int iteration, int iterations, int rows_done, int rows_total) {
  // Also keeps the divisions below from dividing by zero.
  if (mode_ == Mode::quiet || iterations < 1 || rows_total < 1) return;
  const auto now = clock::now();
  // True only for the first full report of a pass, so a repeated one prints no second line.
  const bool iteration_done = rows_done >= rows_total && iteration + 1 > iterations_done_;
  if (mode_ == Mode::lines) {
    if (!iteration_done) return;
    iterations_done_ = iteration + 1;
    std::fprintf(out_, "%s %d/%d done in %.2f s (%.2f s elapsed)\n", unit_, iterations_done_,
                 iterations, std::chrono::duration<double>(now - last_iteration_).count(),
                 std::chrono::duration<double>(now - t0_).count());
    std::fflush(out_);
    last_iteration_ = now;
    return;
  }
  if (iteration_done) iterations_done_ = iteration + 1;
  // Redraw at most ten times a second, and always at the very end.
  const double fraction =
      (iteration + static_cast<double>(rows_done) / rows_total) / static_cast<double>(iterations);
  if (fraction < 1.0 && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw(fraction, iteration, iterations);
}

void Progress::draw(double fraction, int iteration, int iterations) {
  constexpr int width = 30;
  const int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '-');
  const double t = elapsed();
  // Assumes a steady pace: 10 s at a fraction of 0.25 leaves 30 s.
  const std::string left = fraction > 0.0 ? format_duration(t * (1.0 - fraction) / fraction)
                                          : std::string("?");
  // The closing escape sequence erases what a longer earlier text left behind.
  std::fprintf(out_, "\r[%s] %3.0f %%  %s %d/%d  elapsed %s  left %s \x1b[K",
               bar.c_str(), 100.0 * fraction, word_, iteration + 1, iterations,
               format_duration(t).c_str(), left.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void Progress::finish() {
  if (drawn_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    drawn_ = false;
  }
}

}  // namespace patchcli
