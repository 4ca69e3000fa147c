// em_kernels.h: pieces shared by the component density and the two EM steps -
// the density's scale constants, the stacking of all components' factor
// matrices into one matrix (so a patch row is evaluated by one product), and
// the capture of exceptions inside parallel regions.
//
// Dimension names: D patch length, K components, n_k factors of component k,
// N_all = sum of all n_k, C patches per grid row, L patches of one chunk.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

#include "core/parallel_errors.h"

// Multi-versioned loops: the plain element loops of the kernels are compiled
// for x86-64 with AVX-512, with AVX2 and for the baseline, and the loader
// picks the widest the CPU has. The loops run across independent patches and
// are compiled without floating-point contraction, so every version gives
// the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(PATCHCLASS_NO_CLONES)
#define PATCHCLASS_KERNEL_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define PATCHCLASS_KERNEL_CLONES
#endif

namespace em {

using patchclass::FirstError;
using patchclass::guarded;

// The density is e^kExponentShift * sqrt(kProductStart) * (2 pi)^(D/2) * N(x).
// Both constants only move the range in which a value overflows or
// underflows; they are common to all components, so ratios are unchanged.
constexpr double kExponentShift = 300.0;
constexpr double kProductStart = 1e200;

// (n - D) ln sigma2, the noise part of the log normalisation of a component
// with n principal directions. n - D is an int difference.
inline double noise_log_term(int n, int D, double sigma2) {
  const int n_minus_D = n - D;
  return static_cast<double>(n_minus_D) * std::log(sigma2);
}

// E = exp((noise_log_term - d) / 2 + 300) for the squared Mahalanobis
// distance d. Overflows to +inf above an argument of about 709.78 and
// underflows to 0 for a far patch; the callers report what matters.
inline double scaled_exponential(double log_term, double d) {
  return std::exp((log_term - d) * 0.5 + kExponentShift);
}

// G = sqrt(1e200 * w_0 * ... * w_{n-1}) for the n inverse variances w (n).
// The running product can overflow to +inf (tiny variances) or underflow to
// 0 (huge ones); E * G is then +inf, 0 or NaN (0 * inf), all legitimate
// density results that the callers pass on.
inline double density_scale(const Eigen::VectorXd &w, int n) {
  double P = kProductStart;
  for (int i = 0; i < n; ++i) P *= w[i];
  return std::sqrt(P);
}

// Patches per chunk of a grid row. A chunk's working matrices (L x N_all
// projections, about 0.5 MB for the built-in model) stay in a core's cache.
// It depends on nothing but this constant, so every sum has a fixed order.
constexpr int kChunk = 128;

// Offsets of the components inside a stacked matrix: component k owns
// columns (or rows) offset[k] .. offset[k] + count[k] - 1; total = N_all.
struct StackLayout {
  std::vector<int> offset;  // K
  std::vector<int> count;   // K
  int total = 0;
};

// Layout for the factor counts n_0 .. n_{K-1} (counts: K).
inline StackLayout stack_layout(const std::vector<int> &counts) {
  StackLayout s;
  s.count = counts;
  s.offset.resize(counts.size());
  for (size_t k = 0; k < counts.size(); ++k) {
    s.offset[k] = s.total;
    s.total += counts[k];
  }
  return s;
}

// "rows x cols", for the steps' expected-versus-got messages.
inline std::string shape(Eigen::Index rows, Eigen::Index cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

}  // namespace em
