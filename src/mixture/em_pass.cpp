// em_pass.cpp: per-chunk work of the streaming EM engine (see em_pass.h).
#include "mixture/em_pass.h"

#include <cfloat>
#include <cmath>

#include "core/gemm.h"
#include "core/parallel_errors.h"
#include "core/team.h"

namespace em {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using patchclass::model::factor_count;
using patchclass::model::factor_offset;
using patchclass::model::kD;
using patchclass::model::kFactorsTotal;
using patchclass::model::kK;
using patchclass::model::kPatchSide;

PassBasis prepare_pass(const patchclass::Mixture &mixture, double sigma) {
  PassBasis b;
  b.sigma2 = sigma * sigma;
  b.density.Ut.assign(kK, MatrixXd());
  b.density.w.assign(kK, VectorXd());
  b.V.assign(kK, MatrixXd());
  std::vector<VectorXd> sv(kK);
  patchclass::FirstError errors;
#pragma omp parallel for schedule(static) num_threads(patchclass::default_team())
  for (int k = 0; k < kK; ++k) {
    guarded(errors, [&] {
      // W_k = U diag(sv) V^T: U D x n_k, sv n_k (decreasing), V n_k x n_k
      const MatrixXd &W = mixture.W(k);
      const Eigen::BDCSVD<MatrixXd> svd(W, Eigen::ComputeThinU | Eigen::ComputeThinV);
      if (svd.info() == Eigen::Success && svd.matrixU().allFinite() &&
          svd.matrixV().allFinite() && svd.singularValues().allFinite()) {
        b.density.Ut[k] = svd.matrixU().transpose();
        sv[k] = svd.singularValues();
        b.V[k] = svd.matrixV();
      } else {
        // Divide and conquer can return NaN directions, while reporting
        // success, for a finite W whose smallest singular values lie far below
        // its largest (1e-15 against 13 in the case seen; EM on a picture
        // almost without noise drives components there), and every density
        // of the pass was then NaN. The one-sided Jacobi SVD, slower, does
        // not fail that way.
        const Eigen::JacobiSVD<MatrixXd> jacobi(W, Eigen::ComputeThinU | Eigen::ComputeThinV);
        b.density.Ut[k] = jacobi.matrixU().transpose();
        sv[k] = jacobi.singularValues();
        b.V[k] = jacobi.matrixV();
      }
      // w_i = 1 / (sigma2 + sv_i^2): inverse variance of W W^T + sigma2 I along U_i
      b.density.w[k] = (sv[k].array().square() + b.sigma2).inverse().matrix();
    });
  }
  errors.rethrow_if_any();
  stack_basis(mixture.means(), kK, kD, b.sigma2, b.density);
  b.sv_all.resize(kFactorsTotal);
  for (int k = 0; k < kK; ++k) b.sv_all.segment(factor_offset(k), factor_count(k)) = sv[k];
  return b;
}

void RawSums::reset(bool with_sums) {
  if (with_sums) {
    Sa.setZero(kD + 1, kK);
    Ga.setZero(kD + 1, kFactorsTotal);
  }
  patches = 0.0;
  counts = patchclass::TroubleCounts();
}

void RawSums::add(const RawSums &o, bool with_sums) {
  if (with_sums) {
    Sa += o.Sa;
    Ga += o.Ga;
  }
  patches += o.patches;
  counts += o.counts;
}

PassScratch::PassScratch()
    : XaT(kChunk, kD + 1),
      ProjT(kChunk, kFactorsTotal),
      p(kK, kChunk),
      gamma(kK, kChunk),
      Gt(kChunk, kK) {
  XaT.col(kD).setOnes();
}

void gather_chunk(const double *image, std::ptrdiff_t stride, int i, int c0, int L,
                  PassScratch &s) {
  // XaT(m, a p + b) = pixel (i + a, c0 + m + b): for each of the D patch
  // elements, L consecutive pixels of one image row.
  for (int a = 0; a < kPatchSide; ++a) {
    const double *row = image + static_cast<std::ptrdiff_t>(i + a) * stride + c0;
    for (int b = 0; b < kPatchSide; ++b) {
      double *col = s.XaT.col(a * kPatchSide + b).data();
      for (int m = 0; m < L; ++m) col[m] = row[m + b];
    }
  }
}

void evaluate_chunk(const PassBasis &basis, const patchclass::Mixture &mixture, int L, int i,
                    int c0, PassScratch &s, int *labels, std::string *text, RawSums &sums) {
  // ProjT = XaT stacked (L x N_all): column offset_k + r is (U_k^T (x_m - mu_k))_r
  patchclass::gemm(false, s.XaT.topRows(L), false, basis.density.stacked, 0.0,
                   s.ProjT.topRows(L));
  int inf_lines[kChunk];
  chunk_densities(s.XaT, s.ProjT, L, mixture.means(), mixture.prior(), kK, kD, basis.sigma2,
                  basis.density, s.sums, s.p, &sums.counts.density_messages,
                  text != nullptr ? inf_lines : nullptr);
  for (int m = 0; m < L; ++m) {
    const Assignment a = assign_weights(s.p.col(m).data(), kK, s.gamma.col(m).data());
    labels[m] = a.label;
    s.fell_back[m] = a.kind != SumKind::usable;
    if (a.kind != SumKind::usable) ++sums.counts.fallback_count;
    if (a.kind == SumKind::bad) ++sums.counts.sum_messages;
    if (text != nullptr) write_patch_messages(*text, inf_lines[m], a, i, c0 + m);
  }
  sums.patches += L;
}

PATCHCLASS_KERNEL_CLONES
int usable_patches(const PassBasis &basis, int L, PassScratch &s, bool *use) {
  // Largest |x| of each patch, at least 1 (the appended 1 of Xa). The pixels
  // are finite (the callers refuse others).
  double x_max[kChunk], t_max[kChunk], not_finite[kChunk];
  for (int m = 0; m < L; ++m) {
    x_max[m] = 1.0;
    t_max[m] = 0.0;
    not_finite[m] = 0.0;
  }
  for (int j = 0; j < kD; ++j) {
    const double *col = s.XaT.col(j).data();
    for (int m = 0; m < L; ++m) {
      const double v = std::fabs(col[m]);
      x_max[m] = v > x_max[m] ? v : x_max[m];
    }
  }
  // t' = sv .* proj in place; on the way the largest |t'| of each patch and
  // whether one is infinite or NaN (v - v is NaN exactly then).
  for (int r = 0; r < kFactorsTotal; ++r) {
    double *col = s.ProjT.col(r).data();
    const double sv = basis.sv_all[r];
    for (int m = 0; m < L; ++m) {
      const double v = col[m] * sv;
      const double a = std::fabs(v);
      t_max[m] = a > t_max[m] ? a : t_max[m];
      not_finite[m] += v - v;
      col[m] = v;
    }
  }
  // A patch whose g x t'^T or g t' would not be finite enters no statistic:
  // the rule of contribution_finite (chunk_density.h), vectorised over the
  // chunk; g needs no test here because assign_weights always gives finite g.
  int unusable = 0;
  for (int m = 0; m < L; ++m) {
    use[m] = not_finite[m] == 0.0 && x_max[m] * t_max[m] <= DBL_MAX;
    unusable += use[m] ? 0 : 1;
  }
  return unusable;
}

PATCHCLASS_KERNEL_CLONES
void accumulate_chunk(const PassBasis &basis, int L, PassScratch &s, RawSums &sums) {
  bool use[kChunk];
  sums.counts.rejected += usable_patches(basis, L, s, use);
  // U(m, offset_k + r) = g_mk t'_r, in place.
  for (int k = 0; k < kK; ++k) {
    const double *g = s.gamma.row(k).data();
    const Eigen::Index g_stride = s.gamma.rows();
    for (int r = factor_offset(k); r < factor_offset(k) + factor_count(k); ++r) {
      double *col = s.ProjT.col(r).data();
      for (int m = 0; m < L; ++m) col[m] *= g[m * g_stride];
    }
  }
  // Gt = the responsibilities of the usable patches; U of the others is zeroed.
  for (int m = 0; m < L; ++m) {
    for (int k = 0; k < kK; ++k) s.Gt(m, k) = use[m] ? s.gamma(k, m) : 0.0;
    if (!use[m]) s.ProjT.row(m).setZero();
  }
  // Sa += Xa Gt,  Ga += Xa U   (Xa = XaT^T, (D + 1) x L)
  patchclass::gemm(true, s.XaT.topRows(L), false, s.Gt.topRows(L), 1.0, sums.Sa);
  patchclass::gemm(true, s.XaT.topRows(L), false, s.ProjT.topRows(L), 1.0, sums.Ga);
}

patchclass::Statistics finish(const RawSums &sums, const PassBasis &basis,
                              const patchclass::Mixture &mixture) {
  patchclass::Statistics st = patchclass::Statistics::zero();
  st.patches = sums.patches;
  st.counts = sums.counts;
  for (int k = 0; k < kK; ++k) {
    const int off = factor_offset(k), n = factor_count(k);
    const VectorXd &mu = mixture.mu(k);
    // N_k;  s_k = sum g x - N_k mu_k
    st.N[k] = sums.Sa(kD, k);
    st.s.col(k) = sums.Sa.col(k).head(kD) - st.N[k] * mu;
    // h' = sum g t';  G' = sum g x t'^T - mu h'^T;  then t = V t'
    const VectorXd hp = sums.Ga.row(kD).segment(off, n).transpose();
    MatrixXd Gp = sums.Ga.block(0, off, kD, n);
    Gp.noalias() -= mu * hp.transpose();
    st.h.segment(off, n).noalias() = basis.V[k] * hp;
    st.G.middleCols(off, n).noalias() = Gp * basis.V[k].transpose();
  }
  return st;
}

}  // namespace em
