// symmetric_eigen.cpp: eigenpairs_above (see symmetric_eigen.h).
#include "core/symmetric_eigen.h"

#include <algorithm>
#include <cmath>
#include <limits>

// LAPACK's eigenvalues of a symmetric tridiagonal matrix (the root-free QL
// and QR of Pal, Walker and Kahan), through the OpenBLAS the library links;
// it calls no BLAS routine, so any thread may run it.
extern "C" void dsterf_(const int *n, double *d, double *e, int *info);

namespace patchclass {

namespace {

// LU factors with partial pivoting of the tridiagonal T - shift I
// (diagonal d, off-diagonal e): L unit lower bidiagonal (multipliers l),
// U upper with three diagonals u0, u1, u2; pivot[i] is the row taken at
// step i (i or i + 1). A pivot that vanishes is replaced by `tiny`, as
// inverse iteration at an eigenvalue needs.
void factor(const Eigen::VectorXd &d, const Eigen::VectorXd &e, double shift, double tiny,
            SymmetricEigenScratch &s) {
  const int n = static_cast<int>(d.size());
  s.l.assign(n, 0.0);
  s.u0.resize(n);
  s.u1.assign(n, 0.0);
  s.u2.assign(n, 0.0);
  s.pivot.resize(n);
  for (int i = 0; i < n; ++i) s.u0[i] = d[i] - shift;
  for (int i = 0; i + 1 < n; ++i) s.u1[i] = e[i];
  for (int i = 0; i + 1 < n; ++i) {
    const double below = e[i];  // T(i + 1, i)
    if (std::fabs(s.u0[i]) >= std::fabs(below)) {
      s.pivot[i] = i;
      if (s.u0[i] == 0.0) s.u0[i] = tiny;
      const double f = below / s.u0[i];
      s.l[i] = f;
      s.u0[i + 1] -= f * s.u1[i];
    } else {
      // rows i and i + 1 exchanged
      s.pivot[i] = i + 1;
      const double f = s.u0[i] / below;
      s.u0[i] = below;
      s.l[i] = f;
      const double t = s.u1[i];
      s.u1[i] = s.u0[i + 1];
      s.u0[i + 1] = t - f * s.u0[i + 1];
      if (i + 2 < n) {
        s.u2[i] = s.u1[i + 1];
        s.u1[i + 1] = -f * s.u1[i + 1];
      }
    }
  }
  if (s.u0[n - 1] == 0.0) s.u0[n - 1] = tiny;
}

// b = (T - shift I)^-1 b with the factors of factor().
void solve(const SymmetricEigenScratch &s, double *b, int n) {
  for (int i = 0; i + 1 < n; ++i) {
    const int ip = s.pivot[i];
    const double t = b[2 * i + 1 - ip] - s.l[i] * b[ip];
    b[i] = b[ip];
    b[i + 1] = t;
  }
  b[n - 1] /= s.u0[n - 1];
  if (n > 1) b[n - 2] = (b[n - 2] - s.u1[n - 2] * b[n - 1]) / s.u0[n - 2];
  for (int i = n - 3; i >= 0; --i)
    b[i] = (b[i] - s.u1[i] * b[i + 1] - s.u2[i] * b[i + 2]) / s.u0[i];
}

}  // namespace

void eigenpairs_above(const Eigen::MatrixXd &A, double above, Eigen::VectorXd &values,
                      Eigen::MatrixXd &vectors, SymmetricEigenScratch &s) {
  const int n = static_cast<int>(A.rows());
  if (n == 0) {
    values.resize(0);
    vectors.resize(0, 0);
    return;
  }
  s.tri.compute(A);
  s.diag = s.tri.diagonal();
  s.sub = s.tri.subDiagonal();
  s.all = s.diag;
  s.e = s.sub;
  int info = 0;
  dsterf_(&n, s.all.data(), s.e.data(), &info);
  if (info != 0) {  // no convergence: Eigen's QL
    s.values.computeFromTridiagonal(s.diag, s.sub, Eigen::EigenvaluesOnly);
    s.all = s.values.eigenvalues();
  }
  const Eigen::VectorXd &all = s.all;  // ascending
  double norm = 0.0;  // a bound of |T|: the largest row sum
  for (int i = 0; i < n; ++i)
    norm = std::max(norm, std::fabs(s.diag[i]) + (i > 0 ? std::fabs(s.sub[i - 1]) : 0.0) +
                              (i + 1 < n ? std::fabs(s.sub[i]) : 0.0));
  const double eps = std::numeric_limits<double>::epsilon();
  // Eigenvalues within rounding of zero (n eps |T|) are the rounding of a
  // null space, not directions of A: their vectors from inverse iteration
  // would be arbitrary, so they are never selected.
  const double least = std::max(above, n * eps * norm);
  int first = n;
  while (first > 0 && all[first - 1] > least) --first;
  const int m = n - first;
  values = all.tail(m);
  vectors.resize(n, m);
  if (m == 0) return;

  const double tiny = std::max(eps * norm, std::numeric_limits<double>::min());
  // eigenvalues closer than this belong to one cluster, whose vectors are
  // orthogonalised against each other
  const double cluster = 1e-3 * norm;
  s.X.resize(n, m);
  if (s.start.size() != n) {  // a fixed start of the inverse iterations, no eigenvector's
    s.start.resize(n);
    for (int i = 0; i < n; ++i) s.start[i] = 1.0 + 0.5 * std::sin(1.0 + 7.0 * i);
  }
  for (int j = m - 1; j >= 0; --j) {  // largest first
    factor(s.diag, s.sub, values[j], tiny, s);
    double *x = s.X.col(j).data();
    for (int i = 0; i < n; ++i) x[i] = s.start[i];
    for (int step = 0; step < 3; ++step) {
      solve(s, x, n);
      // against the vectors already found of this cluster
      for (int k = j + 1; k < m && values[k] - values[j] <= cluster; ++k)
        s.X.col(j) -= s.X.col(k).dot(s.X.col(j)) * s.X.col(k);
      const double len = s.X.col(j).norm();
      if (!(len > 0.0) || !std::isfinite(len)) {
        s.X.col(j).setZero();
        s.X(j % n, j) = 1.0;
        continue;
      }
      s.X.col(j) /= len;
    }
  }
  vectors.noalias() = s.tri.matrixQ() * s.X;
}

}  // namespace patchclass
