// summary.cpp: summary.json (see summary.h).
#include "summary.h"

#include <cstdio>
#include <cstdlib>

#include "palette.h"

namespace patchcli {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0
// when the bytes there are not one (a stray continuation byte, a truncated,
// overlong or surrogate sequence, a code point above U+10FFFF).
size_t utf8_length(const std::string &s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// A JSON string; bytes that are not UTF-8 (a file name in another encoding)
// become U+FFFD, so the file stays valid JSON.
std::string quoted(const std::string &s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out + "\"";
}

// Shortest text that reads back as the same double.
std::string number(double v) {
  char buf[32];
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

std::string summary_json(const RunRecord &run) {
  const GrayImage &img = *run.image;
  const FitOutcome &fit = *run.fit;
  const long long patches = static_cast<long long>(fit.rows) * fit.cols;
  std::string j = "{\n";
  j += "  \"input\": {\"path\": " + quoted(run.input) + ", \"format\": " + quoted(img.info.format) +
       ", \"bit_depth\": " + std::to_string(img.info.bit_depth) +
       ", \"colour\": " + quoted(img.info.colour) + "},\n";
  j += "  \"sigma\": " + number(fit.sigma) +
       ",\n  \"sigma_estimated\": " + (fit.sigma_estimated ? "true" : "false") + ",\n";
  j += "  \"noise_added\": ";
  j += run.noise_added ? "{\"sigma\": " + number(run.noise_sigma) +
                             ", \"seed\": " + std::to_string(run.noise_seed) + "}"
                       : std::string("null");
  j += ",\n  \"iterations\": " + std::to_string(run.iterations) + ",\n";
  j += "  \"image\": {\"height\": " + std::to_string(img.height) +
       ", \"width\": " + std::to_string(img.width) + "},\n";
  j += "  \"grid\": {\"rows\": " + std::to_string(fit.rows) +
       ", \"cols\": " + std::to_string(fit.cols) + ", \"patches\": " + std::to_string(patches) +
       "},\n";
  j += "  \"components\": [\n";
  for (int k = 0; k < kComponents; ++k) {
    const double share = patches > 0 ? static_cast<double>(fit.counts[k]) / patches : 0.0;
    j += "    {\"label\": " + std::to_string(k) + ", \"name\": " + quoted(component_name(k)) +
         ", \"count\": " + std::to_string(fit.counts[k]) + ", \"share\": " + number(share) + "}" +
         (k + 1 < kComponents ? ",\n" : "\n");
  }
  j += "  ],\n";
  j += "  \"fallback_count\": " + std::to_string(fit.fallback) + ",\n";
  j += "  \"diagnostics\": {\"inf_density\": " + std::to_string(fit.density_messages) +
       ", \"wrong_density_sum\": " + std::to_string(fit.sum_messages) + "}\n";
  j += "}\n";
  return j;
}

}  // namespace patchcli
