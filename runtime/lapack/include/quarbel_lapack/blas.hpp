// Level-2 and level-3 kernels and elementary (Householder) reflectors.
//
// Each kernel computes what the reference BLAS/LAPACK routine of its name computes, with a fixed
// order of operations: sums are formed in the order stated per routine, every product rounded
// before it is added. "x != 0" means not exactly zero, a NaN counting as nonzero. None of these
// routines returns a status: when a leading dimension is below its matrix's row count or a view
// is too short for the dimensions, the routine does nothing.
#pragma once

#include <quarbel_lapack/conventions.hpp>

#include <utility>

namespace quarbel_lapack::blas {

// C := alpha*op(A)*op(B) + beta*C, C m x n, op(A) m x k, op(B) k x n; op(X) = X^T when the flag
// is set. alpha = 0 never reads A or B; beta = 0 never reads C.
void dgemm(bool transa, bool transb, std::size_t m, std::size_t n, std::size_t k, double alpha,
           ConstView a, std::size_t lda, ConstView b, std::size_t ldb, double beta, View c,
           std::size_t ldc);

// y := alpha*op(A)*x + beta*y, A m x n; x (contiguous) has n entries (m when trans), y has m
// (n when trans). y is scaled by beta even when the other dimension is 0.
void dgemv(bool trans, std::size_t m, std::size_t n, ConstView a, std::size_t lda, double alpha,
           double beta, ConstView x, View y);

// C := alpha*A*B + beta*C (left) or alpha*B*A + beta*C (right); A symmetric of order m (left) or
// n (right), only the triangle named by `upper` is read. C and B are m x n.
void dsymm(bool left, bool upper, std::size_t m, std::size_t n, double alpha, ConstView a,
           std::size_t lda, ConstView b, std::size_t ldb, double beta, View c, std::size_t ldc);

// B := alpha*op(A)*B (left) or alpha*B*op(A) (right), A triangular of order m (left) or n
// (right), unit diagonal when `unit`. Computed as a full product with the triangle as a mask, so
// a non-finite entry of B spreads NaN through its column (left) or row (right).
void dtrmm(bool left, bool upper, bool trans, bool unit, std::size_t m, std::size_t n,
           double alpha, ConstView a, std::size_t lda, View b, std::size_t ldb);

// Solves op(A)*X = alpha*B (side L) or X*op(A) = alpha*B (any other side), overwriting the m x n
// B with X. Options (first byte, folded): uplo U upper, else lower; transa N not transposed, else
// transposed; diag U unit, else non-unit. An empty string gives right, lower, transposed,
// non-unit. alpha = 0 leaves B*0 and solves nothing. Divides by the diagonal, never multiplies
// by a reciprocal.
void dtrsm_ref(Option side, Option uplo, Option transa, Option diag, std::size_t m, std::size_t n,
               double alpha, ConstView a, std::size_t lda, View b, std::size_t ldb);

// Generates H = I - tau*u*u^T, u = (1, v), with H^T*(alpha, x) = (beta, 0). x (n - 1 entries) is
// overwritten by v. Returns (beta, tau); an exactly zero x gives (alpha, 0) with x unchanged.
std::pair<double, double> dlarfg(View x, double alpha);

// C := H*C for the m x n block that starts at c's first element, H = I - tau*u*u^T with
// u = (1, v[0 .. m-2]) (only min(m - 1, |v|) entries of v are used).
void dlarf_left(ConstView v, std::size_t m, std::size_t n, View c, double tau, std::size_t ldc);

// C := C*H for the m x n block, u = (1, v); columns 0 .. |v| are touched (|v| = n - 1; longer
// views are cut to n - 1 entries).
void dlarf_right(ConstView v, std::size_t m, std::size_t n, View c, double tau, std::size_t ldc);

}  // namespace quarbel_lapack::blas
