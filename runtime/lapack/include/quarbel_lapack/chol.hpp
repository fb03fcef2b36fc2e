// Cholesky factorisation and solve of a symmetric positive definite matrix.
#pragma once

#include <quarbel_lapack/conventions.hpp>

namespace quarbel_lapack::chol {

// Unblocked Cholesky factorisation A = U^T*U (uplo U) or A = L*L^T (any other first byte, an
// empty string included), column by column; only the chosen triangle is read or written.
// Returns 0, or j > 0 when the j-th pivot is not positive (or NaN): that diagonal element then
// holds the non-positive value and later columns are untouched. -4 for lda < n, -3 for a short
// view.
std::int32_t dpotrf_ref(Option uplo, std::size_t n, View a, std::size_t lda);

// Solves A*X = B with the factor from dpotrf_ref (same uplo), overwriting the n x nrhs B.
// Returns 0; -5 for lda < n, -7 for ldb < n, -4/-6 for short views.
std::int32_t dpotrs_ref(Option uplo, std::size_t n, std::size_t nrhs, ConstView a,
                        std::size_t lda, View b, std::size_t ldb);

}  // namespace quarbel_lapack::chol
