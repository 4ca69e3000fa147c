// summary.cpp: summary.json (see summary.h).
#include "summary.h"

#include <cstdio>
#include <cstdlib>

#include "palette.h"

namespace patchcli {
namespace {

std::string quoted(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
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
