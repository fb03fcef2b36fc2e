// LU factorisation with partial pivoting, solve, inverse, condition number, expert driver and
// matrix norms.
//
// The factorisation stores L (unit lower triangle, diagonal not stored) and U (upper triangle
// with diagonal) in place of A; pivots are 1-based (see conventions.hpp). A zero pivot is a
// result, not a failure: it is reported as its 1-based position k (U(k-1, k-1) exactly zero).
// Negative info values name the invalid argument of the LAPACK routine of the same name.
#pragma once

#include <quarbel_lapack/conventions.hpp>

namespace quarbel_lapack::lu {

// Recursive LU factorisation of the m x n matrix at a[offset + i + j*lda]. ipiv receives
// min(m, n) interchanges. Returns 0, k > 0 for the first exactly zero U(k-1, k-1) (the
// factorisation is completed all the same), -4 for lda < m, -3 when the view does not hold the
// matrix at offset, -5 when ipiv has fewer than min(m, n) entries, -1 when min(m, n) exceeds
// the range of 32-bit pivots. Allocates nothing.
std::int32_t dgetrf2(std::size_t m, std::size_t n, View a, std::size_t offset, std::size_t lda,
                     Pivots ipiv);

// Solves A*X = B (trans N) or A^T*X = B (any other trans, an empty string included) with the
// factors of dgetrf2, overwriting the n x nrhs B. Only the first min(n, |ipiv|) pivots are used.
// Returns 0; -5 for lda < n, -8 for ldb < n, -4/-7 for views too short, -6 when a used pivot
// exceeds n (nothing is written then).
std::int32_t dgetrs_ref(Option trans, std::size_t n, std::size_t nrhs, ConstView a,
                        std::size_t lda, ConstPivots ipiv, View b, std::size_t ldb);

// Replaces the factors in a by the inverse of the factorised matrix (solving with the identity).
// Returns 0, k > 0 for the first exactly zero U(k-1, k-1) (a unchanged), -3 for lda < n, -2 for
// a short view, -4 for a pivot above n. Only the first min(n, |ipiv|) pivots are used.
std::int32_t dgetri_ref(std::size_t n, View a, std::size_t lda, ConstPivots ipiv);

// Applies the interchanges ipiv[0 .. min(n, |ipiv|) - 1] to the rows of the n x ncols block b,
// in forward order or, when backward, in reverse order. Entries <= 0 or > n are skipped. Does
// nothing when ldb < n or b is too short.
void apply_pivots(std::size_t n, std::size_t ncols, ConstPivots ipiv, View b, std::size_t ldb,
                  bool backward);

// dgetrf2 on the n x n A, then, when it reports 0, dgetrs_ref("N") on B. Returns the
// factorisation's info (B untouched when nonzero); -4 lda < n, -7 ldb < n, -3/-5/-6 short views.
std::int32_t dgesv(std::size_t n, std::size_t nrhs, View a, std::size_t lda, Pivots ipiv, View b,
                   std::size_t ldb);

// dgetrf2 with offset 0.
std::int32_t dgetrf(std::size_t m, std::size_t n, View a, std::size_t lda, Pivots ipiv);
// The same as dgetri_ref.
std::int32_t dgetri(std::size_t n, View a, std::size_t lda, ConstPivots ipiv);
// The same as dgetrs_ref.
std::int32_t dgetrs(Option trans, std::size_t n, std::size_t nrhs, ConstView a, std::size_t lda,
                    ConstPivots ipiv, View b, std::size_t ldb);

struct InfoRcond {
  std::int32_t info;
  double rcond;
};

// Reciprocal condition number 1/(anorm*||A^-1||) in the norm `norm` (any letter dlange knows)
// from the LU factors in a, computed from the explicit inverse (not estimated). anorm is the norm
// of the matrix before factorisation. n = 0 gives (0, 1.0); anorm = 0 gives (0, 0.0); a zero
// diagonal in U gives rcond 0. Errors: -4 lda < n, -3 short view, -5 anorm < 0 (rcond 0.0).
InfoRcond dgecon(Option norm, std::size_t n, ConstView a, std::size_t lda, double anorm);

// Expert driver without equilibration or iterative refinement. fact N or E: factorises a copy of
// A into af/ipiv (a zero pivot k returns (k, 0.0) with x, ferr, berr untouched); any other fact
// uses af and ipiv as supplied. rcond in the 1-norm; X solves op(A)*X = B (trans as dgetrs_ref).
// berr[j] is the normwise backward error max|B - op(A)X| / max(|B| + |op(A)||X|) of column j,
// ferr[j] = berr[j]/rcond (1.0 when rcond = 0). info = n + 1 when rcond < eps (solution still
// delivered). Errors: -6/-8/-14/-16 for lda/ldaf/ldb/ldx < n, -5/-7/-9/-13/-15/-18/-19 for short
// views a/af/ipiv/b/x/ferr/berr, -9 for a supplied pivot above n.
InfoRcond dgesvx(Option fact, Option trans, std::size_t n, std::size_t nrhs, ConstView a,
                 std::size_t lda, View af, std::size_t ldaf, Pivots ipiv, ConstView b,
                 std::size_t ldb, View x, std::size_t ldx, View ferr, View berr);

// Matrix norm of the m x n A: M largest |a_ij|, 1 or O largest column sum, I largest row sum,
// any other byte (F, E, blank, ...) the Frobenius norm. NaN entries are ignored by M and by the
// maxima of the 1 and I norms. m or n = 0 gives 0.0; lda < m or a short view gives NaN.
double dlange(Option norm, std::size_t m, std::size_t n, ConstView a, std::size_t lda);

}  // namespace quarbel_lapack::lu
