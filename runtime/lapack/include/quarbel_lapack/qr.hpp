// Householder QR factorisations (unblocked) and the least-squares solvers built on them.
//
// A QR factorisation in place: the upper triangle (trapezoid) of the m x n A holds R; below the
// diagonal, column i holds the tail v(i+1 .. m-1) of the reflector H(i) = I - tau[i]*v*v^T with
// v(i) = 1 implicit. Q = H(0)*H(1)*...*H(k-1), k = min(m, n).
//
// Negative info values name the invalid argument of the LAPACK routine of the same name: a
// leading dimension below the row count, a view too short for the dimensions, a count out of
// range. Nothing is written then.
#pragma once

#include <quarbel_lapack/conventions.hpp>

namespace quarbel_lapack::qr {

// Householder QR of the m x n A in place; tau receives min(m, n) factors. Returns 0; -4 for
// lda < m, -3/-5 for a/tau too short.
std::int32_t dgeqrf_ref(std::size_t m, std::size_t n, View a, std::size_t lda, View tau);

// QR with column pivoting, A*P = Q*R, in place. On entry jpvt[j] != 0 marks column j as fixed
// (moved to the front, in input order, and never pivoted), 0 as free; on return jpvt[j] = c + 1
// when column j of A*P is column c of A. Pivots are chosen by exact column norms recomputed
// after every step; ties keep the lower index. tau receives min(m, n) factors. Returns 0; -4 for
// lda < m, -3/-5/-6 for a/jpvt/tau too short.
std::int32_t dgeqp3_ref(std::size_t m, std::size_t n, View a, std::size_t lda,
                        std::span<std::int32_t> jpvt, View tau);

// Overwrites the m x n A, holding k reflectors in its first k columns (as dgeqrf_ref left them),
// by the first n columns of Q. Needs m >= n >= k. Returns 0; -2 for n > m, -3 for k > n, -5 for
// lda < m, -4/-6 for a/tau too short.
std::int32_t dorgqr_ref(std::size_t m, std::size_t n, std::size_t k, View a, std::size_t lda,
                        ConstView tau);

// Overwrites the m x n C by Q*C, Q^T*C (side L) or C*Q, C*Q^T (any other side), Q given by k
// reflectors in the columns of A (nq = m rows for side L, n otherwise) and tau. trans N applies
// Q, any other byte Q^T. A is only read (its diagonal never). Returns 0; -5 for k > nq, -7 for
// lda < nq, -10 for ldc < m, -6/-8/-9 for a/tau/c too short.
std::int32_t dormqr_ref(Option side, Option trans, std::size_t m, std::size_t n, std::size_t k,
                        ConstView a, std::size_t lda, ConstView tau, View c, std::size_t ldc);

// Least squares min ||B - op(A)*X|| when op(A) has at least as many rows as columns, else the
// minimum-norm solution of op(A)*X = B; op(A) = A for trans N, A^T for any other byte. B has
// ldb >= max(m, n) and nrhs columns: its first rows of op(A) hold the right-hand sides on entry,
// its first columns-of-op(A) rows the solutions on return. A is not written. Returns 0, i > 0
// when the i-th diagonal entry of the triangular factor is exactly zero (B then unchanged), -6
// for lda < m, -8 for ldb < max(m, n), -5/-7 for a/b too short.
std::int32_t dgels(Option trans, std::size_t m, std::size_t n, std::size_t nrhs, ConstView a,
                   std::size_t lda, View b, std::size_t ldb);

struct RankInfo {
  std::size_t rank;
  std::int32_t info;
};

// Minimum-norm least squares of a possibly rank-deficient A by column-pivoted QR, incremental
// condition estimation against rcond and a complete orthogonal factorisation. jpvt (n entries)
// is output only: jpvt[j] = c + 1 when column j of A*P is column c of A. B as for dgels. A is
// not written. Returns the effective rank and info 0; -5 for lda < m, -7 for ldb < max(m, n),
// -4/-6/-8 for a/b/jpvt too short (rank 0).
RankInfo dgelsy(std::size_t m, std::size_t n, std::size_t nrhs, ConstView a, std::size_t lda,
                View b, std::size_t ldb, std::span<std::int32_t> jpvt, double rcond);

// Least squares with equality constraints: minimise ||c - A*x|| subject to B*x = d, A m x n,
// B p x n, c of m entries, d of p entries, x (output) of n entries, by the null-space method
// through a QR factorisation of B^T. A, B, c and d are not written. Returns 0; 1 when B has rank
// below p (an exactly zero diagonal in the triangular factor of B^T) and 2 when the reduced
// least-squares matrix has not full column rank, x untouched in both cases (LAPACK's DGGLSE
// codes); -1 when p > n or n > m + p; -5 for lda < m, -7 for ldb < p, -4/-6/-8/-9/-10 for
// a/b/c/d/x too short.
std::int32_t dgglse(std::size_t m, std::size_t n, std::size_t p, ConstView a, std::size_t lda,
                    ConstView b, std::size_t ldb, ConstView c, ConstView d, View x);

// Multiplies the rows x cols block of B by cto/cfrom without overflow or underflow, stepping by
// powers of 2^1022 as LAPACK's DLASCL does, column by column. Does nothing when ldb < rows or b
// is too short.
void scale_b(View b, std::size_t ldb, std::size_t rows, std::size_t cols, double cfrom,
             double cto);

}  // namespace quarbel_lapack::qr
