// LINPACK's dense and banded LU routines and the level-1 vector kernels they use.
//
// The routines follow the published LINPACK and BLAS-1 reference code step for step, in the
// same order of floating-point operations, so that results are reproducible digit for digit.
//
// Conventions:
// - Matrices are column-major; element (i, j), 1-based, is at position (j-1)*lda + i - 1 of the
//   span. Banded matrices use LINPACK band storage: with ml sub- and mu super-diagonals the array
//   has lda >= 2*ml+mu+1 rows, element (i, j) lies in row i-j+ml+mu+1 of column j, and rows
//   1..ml are workspace for the fill-in of the factorisation.
// - Pivot vectors hold n 1-based row indices.
// - Vectors are walked with an increment inc; a negative increment walks backwards, starting at
//   element (1-n)*inc + 1. The span must hold (n-1)*|inc| + 1 elements.
// - Every routine checks, before it touches memory, that the spans hold every element it
//   addresses (and that a pivot vector names rows inside the matrix). A violation is a
//   programming error: the routine writes a diagnostic naming itself to standard error and
//   aborts the process.
// - Singular factors are reported only through `info`; the solves do not test for zero pivots.
#pragma once

#include <cstdint>
#include <span>

namespace daskr::linpack {

// LU factorisation with partial pivoting of the n-by-n matrix a in place: U in the upper
// triangle, the negated multipliers of L below the diagonal (rows swapped only from column k on,
// as LINPACK does). ipvt receives the pivot rows. info = 0, or the index k of the last zero
// diagonal U(k,k); the factorisation is completed anyway.
void dgefa(std::span<double> a, int32_t lda, int32_t n, std::span<int32_t> ipvt, int32_t& info);

// Solves with the factors of dgefa: job = 0 solves A*x = b, any other job transpose(A)*x = b.
// x overwrites b.
void dgesl(std::span<const double> a, int32_t lda, int32_t n, std::span<const int32_t> ipvt,
           std::span<double> b, int32_t job);

// Banded LU factorisation with partial pivoting in band storage (see above); info as for dgefa.
void dgbfa(std::span<double> abd, int32_t lda, int32_t n, int32_t ml, int32_t mu,
           std::span<int32_t> ipvt, int32_t& info);

// Solves with the factors of dgbfa; job as for dgesl.
void dgbsl(std::span<const double> abd, int32_t lda, int32_t n, int32_t ml, int32_t mu,
           std::span<const int32_t> ipvt, std::span<double> b, int32_t job);

// Dot product of x and y; 0 for n < 1.
double ddot(int32_t n, std::span<const double> dx, int32_t incx, std::span<const double> dy,
            int32_t incy);

// y += da*x; nothing for n < 1 or da = 0 (y is then untouched even where x holds NaN).
void daxpy(int32_t n, double da, std::span<const double> dx, int32_t incx, std::span<double> dy,
           int32_t incy);

// x *= da; nothing for n < 1.
void dscal(int32_t n, double da, std::span<double> dx, int32_t incx);

// Euclidean norm, scaled against overflow and underflow (the four-phase method of the reference
// code); 0 for n < 1.
double dnrm2(int32_t n, std::span<const double> dx, int32_t incx);

// Index (1-based) of the first element of largest magnitude; 0 for n < 1.
int32_t idamax(int32_t n, std::span<const double> dx, int32_t incx);

}  // namespace daskr::linpack
