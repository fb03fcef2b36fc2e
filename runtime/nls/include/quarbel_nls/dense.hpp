// Small dense solvers of the nonlinear layer and of the runtime's linear systems. None keeps
// state between calls; each allocates its own work arrays. Matrices are column-major with n
// rows: element (i, j) at i + j*n. An augmented matrix has n+1 columns, the last one the
// right-hand column; the equation it represents is aug * x = 0 with one component of x fixed to
// 1, so with the residual f in the last column and the Jacobian J in the first n columns the
// solution is the Newton correction x = -J^-1 f (with the fixed 1 in component n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "quarbel_nls/contract.hpp"

namespace quarbel_nls {

// Solves A x = b by Gaussian elimination with full pivoting. a (read only) holds at least n*n
// values; b holds n values: the right-hand side, the solution on success. A rank-deficient but
// consistent system gets its free variables set to 0. Returns false, leaving b untouched, for a
// non-finite input, an inconsistent system (a residual above 1e-12 beyond the rank) or a
// non-finite solution component. n = 0 succeeds.
bool total_pivot_solve(std::span<const double> a, std::span<double> b, std::size_t n);

// Full-pivoting elimination of the n x (n+1) augmented matrix aug (overwritten; at least
// n*(n+1) values) finding x (at least n+1 values) with aug*x = 0 and x[pos] = 1. pos >= 0 fixes
// that column; a negative pos lets the search choose it among all n+1 columns and receives the
// choice. casual marks a casual tearing set (a vanishing determinant is then logged). A singular
// but consistent system sets its free variables to 0. Returns 0, or -1 for a NaN determinant or
// an inconsistent row (entry above 1e-6 beyond the rank); x is then partly written. Arrays
// shorter than stated stop the process.
std::int32_t total_pivot_augmented(std::size_t n, std::span<double> x, std::span<double> aug,
                                   std::int32_t& pos, bool casual);

// Divides every row of the augmented matrix (n rows, n+1 columns) by its largest magnitude
// among the first n columns (NaN ignored; 1.0 when that is not positive).
void scale_matrix_rows_aug(std::size_t n, std::span<double> aug);

// Solves A x = b by LU with partial pivoting on a copy of a (at least n*n values). b (n values)
// receives the solution. A zero pivot returns its 0-based index and leaves b unchanged.
std::expected<void, std::size_t> lu_solve_singular_pivot(std::span<const double> a,
                                                         std::span<double> b, std::size_t n);

// Damped Newton iteration with a forward-difference Jacobian. x (n values) holds the start point
// and receives the last iterate. True when converged.
bool newton_solve(std::size_t n, std::span<double> x, const ResidualFn& residual);

// Levenberg-Marquardt iteration with a forward-difference Jacobian; arguments as newton_solve.
// True when the residual norm ends below 1e-6.
bool lm_solve(std::size_t n, std::span<double> x, const ResidualFn& residual);

}  // namespace quarbel_nls
