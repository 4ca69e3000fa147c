// progress.h: what a person sees while a picture is classified or denoised.
#pragma once

#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>

namespace patchcli {

class Progress {
 public:
  enum class Mode {
    bar,    // one line redrawn in place: bar, percentage, elapsed and left
    lines,  // one line per finished pass (for logs and pipes)
    quiet,  // nothing
  };
  // Mode for a stream: quiet when asked, a bar on a terminal, lines otherwise.
  static Mode mode_for(std::FILE *out, bool quiet);

  // unit: what one pass is called in the lines mode ("EM iteration", "pass");
  // the bar uses its last word.
  Progress(Mode mode, std::FILE *out, const char *unit = "EM iteration")
      : mode_(mode), out_(out), unit_(unit), word_(last_word(unit)) {}
  // Starts the clock; the pass counts come with each update.
  void start();
  // Work done: `rows_done` of `rows_total` patch rows of pass `iteration`
  // (0-based) out of `iterations`. Called from the engine's callback.
  void update(int iteration, int iterations, int rows_done, int rows_total);
  // Ends the bar's line (if drawn). Safe to call more than once.
  void finish();
  // Seconds since start().
  double elapsed() const;

 private:
  // "EM iteration" -> "iteration": the text after the last space.
  static const char *last_word(const char *unit) {
    const char *space = std::strrchr(unit, ' ');
    return space != nullptr ? space + 1 : unit;
  }

  using clock = std::chrono::steady_clock;
  void draw(double fraction, int iteration, int iterations);

  Mode mode_;
  std::FILE *out_;
  const char *unit_;
  const char *word_;  // the bar's name of a pass: unit's last word
  clock::time_point t0_{}, last_draw_{}, last_iteration_{};
  int iterations_done_ = 0;
  bool drawn_ = false;
};

// "m:ss" (or "h:mm:ss") of a duration in seconds.
std::string format_duration(double seconds);

}  // namespace patchcli
