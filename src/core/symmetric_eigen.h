// symmetric_eigen.h: the eigenpairs of a small symmetric matrix whose
// eigenvalues lie above a threshold, for when they are few.
//
// The matrix is reduced to tridiagonal form T = Q^T A Q (Householder); all
// eigenvalues of T follow without vectors (implicit QL, O(n^2)); the vector
// of each selected eigenvalue comes from inverse iteration on T (a
// tridiagonal solve, O(n)), orthogonalised against the selected vectors
// whose eigenvalues lie close to it, and is taken back by Q. A full
// decomposition accumulates every rotation of the QL steps into an n x n
// matrix (about 2 n^3 operations), which this avoids.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace patchclass {

// Work space of eigenpairs_above, reused between calls of one thread.
struct SymmetricEigenScratch {
  Eigen::Tridiagonalization<Eigen::MatrixXd> tri;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> values;
  Eigen::VectorXd diag, sub, all, e, start;
  Eigen::MatrixXd X;  // eigenvectors of T
  std::vector<double> l, u0, u1, u2;
  std::vector<int> pivot;
};

// The eigenpairs of the symmetric matrix A (n x n, lower triangle read) whose
// eigenvalues exceed `above` and the rounding of zero, n eps |A|: values
// ascending (m entries) and orthonormal vectors (n x m).
void eigenpairs_above(const Eigen::MatrixXd &A, double above, Eigen::VectorXd &values,
                      Eigen::MatrixXd &vectors, SymmetricEigenScratch &s);

}  // namespace patchclass
