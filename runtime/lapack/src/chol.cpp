#include <quarbel_lapack/chol.hpp>

#include <quarbel_lapack/blas.hpp>

#include <cmath>

#include "checks.hpp"

namespace quarbel_lapack::chol {

using detail::holds;

std::int32_t dpotrf_ref(Option uplo, std::size_t n, View a, std::size_t lda) {
  if (lda < n) return -4;
  if (!holds(a.size(), n, n, lda)) return -3;
  double* A = a.data();
  if (detail::option(uplo) == 'U') {
    for (std::size_t j = 0; j < n; ++j) {
      double* aj = A + j * lda;
      double s = aj[j];
      for (std::size_t k = 0; k < j; ++k) s = s - aj[k] * aj[k];
      if (!(s > 0.0)) {
        aj[j] = s;
        return static_cast<std::int32_t>(j + 1);
      }
      aj[j] = std::sqrt(s);
      for (std::size_t m = j + 1; m < n; ++m) {
        double* am = A + m * lda;
        double t = am[j];
        for (std::size_t k = 0; k < j; ++k) t = t - aj[k] * am[k];
        am[j] = t / aj[j];
      }
    }
    return 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    double s = A[i + i * lda];
    for (std::size_t l = 0; l < i; ++l) s = s - A[i + l * lda] * A[i + l * lda];
    if (!(s > 0.0)) {
      A[i + i * lda] = s;
      return static_cast<std::int32_t>(i + 1);
    }
    A[i + i * lda] = std::sqrt(s);
    // A(j, i) := (A(j, i) - sum_k A(j, k)*A(i, k)) / A(i, i), the sum subtracted term by term in
    // increasing k; the loop runs down the columns k, which keeps that order for every j.
    double* ci = A + i * lda;
    for (std::size_t k = 0; k < i; ++k) {
      const double aik = A[i + k * lda];
      const double* ck = A + k * lda;
      for (std::size_t j = i + 1; j < n; ++j) ci[j] = ci[j] - ck[j] * aik;
    }
    const double d = ci[i];
    for (std::size_t j = i + 1; j < n; ++j) ci[j] = ci[j] / d;
  }
  return 0;
}

std::int32_t dpotrs_ref(Option uplo, std::size_t n, std::size_t nrhs, ConstView a,
                        std::size_t lda, View b, std::size_t ldb) {
  if (lda < n) return -5;
  if (!holds(a.size(), n, n, lda)) return -4;
  if (ldb < n) return -7;
  if (!holds(b.size(), n, nrhs, ldb)) return -6;
  if (detail::option(uplo) == 'U') {
    blas::dtrsm_ref("L", "U", "T", "N", n, nrhs, 1.0, a, lda, b, ldb);
    blas::dtrsm_ref("L", "U", "N", "N", n, nrhs, 1.0, a, lda, b, ldb);
  } else {
    blas::dtrsm_ref("L", "L", "N", "N", n, nrhs, 1.0, a, lda, b, ldb);
    blas::dtrsm_ref("L", "L", "T", "N", n, nrhs, 1.0, a, lda, b, ldb);
  }
  return 0;
}

}  // namespace quarbel_lapack::chol
