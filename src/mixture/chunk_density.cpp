// chunk_density.cpp: batched densities, assignment and the finiteness test
// of a patch's contribution (see chunk_density.h).
#include "mixture/chunk_density.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <sstream>

namespace em {

namespace {

// A batched value beyond this bound is recomputed by the per-patch density,
// so that overflow is decided by the per-patch evaluation itself. The factor
// 1/64 leaves a margin of ln 64 in the exponent, far above the rounding
// differences between the two evaluations.
constexpr double kRecheckAbove = DBL_MAX / 64.0;

// The batched projection of a patch x on the n_k directions of component k
// is (x, 1) . (Ut_k row, -(Ut_k mu_k)_i), a sum of D + 1 products whose last
// term was itself rounded, so each projection is off by at most about
// 2 (D + 1) u (|x| + |mu_k|) (u = DBL_EPSILON / 2, rows of Ut_k of length 1),
// and the n_k of them by e = 2 (D + 1) u sqrt(n_k) (|x| + |mu_k|) in length.
// With every w_i <= 1 / sigma2, d = (b - c) / sigma2 + a then moves by at most
// (2 |proj| + e) e 2 / sigma2. The per-patch evaluation, whose rounding grows
// with |x - mu_k| = sqrt(b) instead, decides the value when it is the much
// finer one (sqrt(b) + 2 |mu_k|, a bound on |x| + |mu_k|, above
// kCoarseRatio sqrt(b)), the bound exceeds kCoarseD
// and the density need not be 0. That happens for values far from 0 against
// a small sigma (patches near 1e10 with sigma 1); gray levels of 0..255 are
// never evaluated twice.
constexpr double kCoarseD = 1.0 / 1024.0;
constexpr double kCoarseRatio = 64.0;

const std::string kHashLine(71, '#');

// Eight doubles as one value: one AVX-512 register, or two AVX2 or four SSE2
// ones, whichever the clone of the kernel has.
typedef double V8 __attribute__((vector_size(64)));
// Patches whose density sums stay in registers at once: two V8 per sum.
constexpr int kBlock = 16;

}  // namespace

const char *const kInfDensityLine =
    "ERROR: find inf density. Please adjust the multiplicative constants\n";

void stack_basis(const Eigen::VectorXd *mu, int K, int D, double sigma2, StackedBasis &basis) {
  std::vector<int> counts(K);
  for (int k = 0; k < K; ++k) counts[k] = static_cast<int>(basis.w[k].size());
  basis.layout = stack_layout(counts);
  basis.stacked.resize(D + 1, basis.layout.total);
  basis.w_all.resize(basis.layout.total);
  basis.scale.resize(K);
  basis.log_term.resize(K);
  basis.mu_bound.resize(K);
  for (int k = 0; k < K; ++k) {
    basis.mu_bound[k] = mu[k].norm();
    const int off = basis.layout.offset[k], n = counts[k];
    if (n > 0) {
      basis.stacked.block(0, off, D, n) = basis.Ut[k].transpose();
      basis.stacked.block(D, off, 1, n) = -(basis.Ut[k] * mu[k]).transpose();
      basis.w_all.segment(off, n) = basis.w[k];
    }
    basis.scale[k] = density_scale(basis.w[k], n);
    basis.log_term[k] = noise_log_term(n, D, sigma2);
  }
}

double density_value(const Eigen::VectorXd &x, const Eigen::VectorXd &mu,
                     const Eigen::VectorXd &w, const Eigen::MatrixXd &Ut, double sigma2, int n) {
  const int D = static_cast<int>(x.size());
  // diff = x - mu;  proj = Ut diff (coordinates along the principal directions)
  const Eigen::VectorXd diff = x - mu;
  const Eigen::VectorXd proj = Ut * diff;
  // a = sum_i proj_i^2 w_i;  c = sum_i proj_i^2;  b = |diff|^2, each summed
  // in index order (the batched evaluation uses the same order).
  double a = 0.0, c = 0.0;
  for (int i = 0; i < n; ++i) {
    const double sq = proj[i] * proj[i];
    a += sq * w[i];
    c += sq;
  }
  double b = 0.0;
  for (int j = 0; j < D; ++j) b += diff[j] * diff[j];
  // d = (b - c) / sigma2 + a = diff^T C^-1 diff. b - c is the squared length
  // outside the principal directions; rounding can make it slightly negative
  // when diff lies inside them, which moves d by a rounding amount only.
  const double d = (b - c) / sigma2 + a;
  // E = exp(((n - D) ln sigma2 - d) / 2 + 300);  G = sqrt(1e200 prod w_i)
  return scaled_exponential(noise_log_term(n, D, sigma2), d) * density_scale(w, n);
}

PATCHCLASS_KERNEL_CLONES
void chunk_densities(const Eigen::MatrixXd &XaT, const Eigen::MatrixXd &ProjT, int L,
                     const Eigen::VectorXd *mu, const Eigen::VectorXd &prior, int K, int D,
                     double sigma2, const StackedBasis &basis, DensityScratch &s,
                     Eigen::MatrixXd &p, long long *density_count, int *inf_lines) {
  if (inf_lines != nullptr)
    for (int m = 0; m < L; ++m) inf_lines[m] = 0;
  if (s.a.size() < L) {
    s.a.resize(L);
    s.b.resize(L);
    s.c.resize(L);
  }
  const double two_over_sigma2 = 2.0 / sigma2;
  for (int k = 0; k < K; ++k) {
    const double pk = prior[k];
    const int off = basis.layout.offset[k], n = basis.layout.count[k];
    // a = sum_i proj_i^2 w_i, c = sum_i proj_i^2 and b = |x_m - mu_k|^2, each
    // in index order, for every patch of the chunk. Whole blocks of kBlock
    // patches keep their sums in vector registers while the projections and
    // patch elements stream past; the last, partial block runs the plain
    // loops. Every patch gets the same operations in the same order either way.
    double *a = s.a.data(), *b = s.b.data(), *c = s.c.data();
    const double *w_all = basis.w_all.data();
    const Eigen::VectorXd &mu_k = mu[k];
    int m0 = 0;
    for (; m0 + kBlock <= L; m0 += kBlock) {
      V8 sa0 = {}, sa1 = {}, sc0 = {}, sc1 = {}, sb0 = {}, sb1 = {}, u0, u1;
      for (int r = off; r < off + n; ++r) {
        const double *proj = ProjT.col(r).data() + m0;
        std::memcpy(&u0, proj, sizeof u0);
        std::memcpy(&u1, proj + 8, sizeof u1);
        const double wr = w_all[r];
        u0 *= u0;
        u1 *= u1;
        sa0 += u0 * wr;
        sa1 += u1 * wr;
        sc0 += u0;
        sc1 += u1;
      }
      for (int j = 0; j < D; ++j) {
        const double *xj = XaT.col(j).data() + m0;
        const double muj = mu_k[j];
        std::memcpy(&u0, xj, sizeof u0);
        std::memcpy(&u1, xj + 8, sizeof u1);
        u0 -= muj;
        u1 -= muj;
        sb0 += u0 * u0;
        sb1 += u1 * u1;
      }
      std::memcpy(a + m0, &sa0, sizeof sa0);
      std::memcpy(a + m0 + 8, &sa1, sizeof sa1);
      std::memcpy(b + m0, &sb0, sizeof sb0);
      std::memcpy(b + m0 + 8, &sb1, sizeof sb1);
      std::memcpy(c + m0, &sc0, sizeof sc0);
      std::memcpy(c + m0 + 8, &sc1, sizeof sc1);
    }
    for (int m = m0; m < L; ++m) a[m] = b[m] = c[m] = 0.0;
    for (int r = off; r < off + n; ++r) {
      const double *proj = ProjT.col(r).data();
      const double wr = w_all[r];
      for (int m = m0; m < L; ++m) {
        const double sq = proj[m] * proj[m];
        a[m] += sq * wr;
        c[m] += sq;
      }
    }
    for (int j = 0; j < D; ++j) {
      const double *xj = XaT.col(j).data();
      const double muj = mu_k[j];
      for (int m = m0; m < L; ++m) {
        const double diff = xj[m] - muj;
        b[m] += diff * diff;
      }
    }
    // Rounding of the batched projections of this component, per unit of
    // |x| + |mu_k| (see kCoarseD), and whether any patch of the chunk may
    // need the per-patch evaluation for it: the bound for the chunk's largest
    // b, as |x| + |mu_k| <= sqrt(b) + 2 |mu_k| and c <= b (a NaN or infinite
    // bound says yes).
    const double coarse = (D + 1) * DBL_EPSILON * std::sqrt(static_cast<double>(n));
    bool may_be_coarse = false;
    if (n > 0) {
      double b_max = 0.0;
      for (int m = 0; m < L; ++m) b_max = std::fmax(b_max, b[m]);
      const double e_max = coarse * (std::sqrt(b_max) + 2.0 * basis.mu_bound[k]);
      may_be_coarse = !((b_max + 1.0 + e_max) * e_max * two_over_sigma2 <= kCoarseD);
    }
    // d = (b - c) / sigma2 + a;  density = E(d) * G_k
    for (int m = 0; m < L; ++m) {
      const double d = (b[m] - c[m]) / sigma2 + a[m];
      double value = scaled_exponential(basis.log_term[k], d) * basis.scale[k];
      // Overflow (or NaN, or a value close to overflowing): evaluate the
      // patch the plain way, which decides the value.
      bool plain = !(std::fabs(value) <= kRecheckAbove);
      if (may_be_coarse && !plain && d <= DBL_MAX) {
        // Projections possibly too coarse for d (2 sqrt(c) <= c + 1 makes the
        // first test a cheap necessary condition); a density that is 0 even
        // at d - dd is 0 either way.
        const double reach = std::sqrt(b[m]) + 2.0 * basis.mu_bound[k];
        const double e = coarse * reach;
        if (reach * reach > kCoarseRatio * kCoarseRatio * b[m] &&
            (c[m] + 1.0 + e) * e * two_over_sigma2 > kCoarseD) {
          const double dd = (2.0 * std::sqrt(c[m]) + e) * e * two_over_sigma2;
          plain = dd > kCoarseD &&
                  scaled_exponential(basis.log_term[k], d - dd) * basis.scale[k] > 0.0;
        }
      }
      if (plain) {
        const Eigen::VectorXd x = XaT.row(m).head(D).transpose();
        value = density_value(x, mu[k], basis.w[k], basis.Ut[k], sigma2, n);
        if (std::fabs(value) > DBL_MAX) {
          ++*density_count;
          if (inf_lines != nullptr) ++inf_lines[m];
        }
      }
      p(k, m) = pk == 0.0 ? 0.0 : pk * value;
    }
  }
}

Assignment assign_weights(const double *p, int K, double *g) {
  // Hard label: strict arg-max, ties to the lower index; a NaN never wins.
  double best = p[0];
  int arg = 0;
  for (int l = 1; l < K; ++l)
    if (p[l] > best) {
      best = p[l];
      arg = l;
    }
  // t = p_0 + ... + p_{K-1}, in order.
  double t = 0.0;
  for (int l = 0; l < K; ++l) t += p[l];
  if (t != 0.0 && std::isfinite(t)) {
    for (int l = 0; l < K; ++l) g[l] = p[l] / t;
    return {arg, SumKind::usable, t};
  }
  // Zero, infinite or NaN: the patch goes to the last component.
  for (int l = 0; l < K; ++l) g[l] = 0.0;
  g[K - 1] = 1.0;
  return {K - 1, t == 0.0 ? SumKind::zero : SumKind::bad, t};
}

void append_sum_block(std::string &text, double t, long long i, long long j) {
  std::ostringstream os;  // default double format, as the standard streams print it
  os << kHashLine << '\n'
     << "Error: wrong density sum : " << t << " The program could break\n"
     << "problem patch: row_id : " << i << " col_id : " << j << '\n'
     << kHashLine << '\n';
  text += os.str();
}

void write_patch_messages(std::string &text, int inf_lines, const Assignment &a, long long i,
                          long long j) {
  for (int n = 0; n < inf_lines; ++n) text += kInfDensityLine;
  if (a.kind == SumKind::bad) append_sum_block(text, a.t, i, j);
}

bool contribution_finite(const double *g, int K, const double *x, int D, std::ptrdiff_t x_stride,
                         const double *t, int n_t, std::ptrdiff_t t_stride) {
  for (int k = 0; k < K; ++k)
    if (!std::isfinite(g[k])) return false;
  double x_max = 0.0, t_max = 0.0;
  for (int j = 0; j < D; ++j) x_max = std::fmax(x_max, std::fabs(x[j * x_stride]));
  for (int r = 0; r < n_t; ++r) {
    const double v = std::fabs(t[r * t_stride]);
    if (!(v <= DBL_MAX)) return false;  // infinite or NaN coordinate
    t_max = std::fmax(t_max, v);
  }
  // |g x_j t_r| <= x_max t_max with g in [0, 1]; 1 stands for the appended 1
  // of the patch (the products with it are the t themselves).
  return std::fmax(x_max, 1.0) * t_max <= DBL_MAX;
}

}  // namespace em
