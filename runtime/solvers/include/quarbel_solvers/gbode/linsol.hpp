// The stage linear algebra of the generic Runge-Kutta integrator: LU factorisations of the
// iteration matrices of implicit stages (identity minus a step-size factor times the Jacobian,
// or the coupled matrix of a whole step) and solves with them.
//
// Matrix conventions:
// - Dense matrices are n x n, column-major: entry (row i, column j) at j*n + i.
// - Compressed-column (CSC) matrices: n + 1 column starts (the first 0, non-decreasing), one
//   row index in [0, n) per non-zero and one value per non-zero, in the caller's order within
//   each column. Indices are signed 32-bit.
//
// Orders up to `dense_max_order` are always factorised densely (LINPACK's dgefa with partial
// pivoting); larger orders use KLU's sparse LU, except that `linsol::factor` stays dense when
// more than a quarter of the entries of its dense input are kept (see there).
//
// Sizes are the caller's responsibility: too few values, a right-hand side shorter than n, a
// malformed CSC pattern or a slot out of range are programming errors, reported on standard
// error ("gbode linsol: ...") before the process aborts. A singular matrix is an ordinary
// failure: an error text, an absent factorisation or a non-zero status, as each operation says.
// Nothing here logs. Everything belongs to the one thread that runs the stage solver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_solvers/klu.hpp"

namespace quarbel_solvers::gbode {

class GbLu;

namespace linsol {

// The largest order that is always factorised densely.
inline constexpr std::size_t dense_max_order = 63;

// The failure text of a singular iteration matrix.
inline constexpr std::string_view singular_text = "##GBODE## singular Newton matrix";

// Factorises the n x n dense column-major matrix held in the first n*n entries of `values`
// (more entries may follow and are not read; fewer is a programming error).
// - n <= 63: dense LU.
// - n >= 64: the matrix is compressed column by column, rows ascending, keeping every diagonal
//   entry (zero or not) and every off-diagonal entry that is not equal to zero (+0 and -0 are
//   dropped, not-a-number is kept). If more than a quarter of the n*n entries are kept
//   (4*nnz > n*n) the dense LU is used, otherwise KLU's sparse LU.
// Fails with `singular_text` when the LU meets a zero pivot (dgefa's info is not 0) or KLU
// fails.
quarbel::Result<GbLu> factor(std::span<const double> values, std::size_t n);

}  // namespace linsol

// One LU factorisation of an n x n matrix, owned and movable. It is never updated: a new matrix
// gets a new GbLu. Solving needs no allocation.
class GbLu {
 public:
  // Factorises a CSC matrix: for n <= 63 its entries are scattered into a zeroed dense matrix
  // (an entry listed twice keeps the later value) and factorised with dgefa; for n >= 64 KLU
  // analyses the pattern and factorises it (no density test). nullopt when the matrix is
  // singular (a zero pivot, or KLU fails). `values` must hold at least col_start[n] entries.
  static std::optional<GbLu> from_csc(std::size_t n, std::span<const std::int32_t> col_start,
                                      std::span<const std::int32_t> row_index,
                                      std::span<const double> values);

  // Overwrites the first n entries of `b` (at least n entries) with the solution x of A x = b.
  // Dense: LINPACK's dgesl with job 0. Sparse: KLU's permuted triangular solves, in KLU's own
  // work vector.
  void solve(std::span<double> b);

  std::size_t n() const { return n_; }
  // Whether this is KLU's sparse factorisation (false: the dense LINPACK one).
  bool is_sparse() const { return std::holds_alternative<klu::real::Factorization>(lu_); }
  // Of the dense variant: the n*n values dgefa left (U on and above the diagonal, its negated
  // multipliers below, column-major) and its n 1-based pivot rows. Empty for the sparse variant.
  std::span<const double> dense_factors() const;
  std::span<const std::int32_t> dense_pivots() const;

 private:
  struct Dense {
    std::vector<double> factors;
    std::vector<std::int32_t> pivots;
  };

  GbLu(std::size_t n, Dense dense) : n_(n), lu_(std::move(dense)) {}
  GbLu(std::size_t n, klu::real::Factorization sparse) : n_(n), lu_(std::move(sparse)) {}

  // The dense LU of `matrix` (n*n values, column-major), or nullopt at a zero pivot.
  static std::optional<GbLu> dense(std::vector<double> matrix, std::size_t n);
  // KLU's LU of a checked CSC matrix, or nullopt when KLU fails.
  static std::optional<GbLu> sparse(std::size_t n, std::span<const std::int32_t> col_start,
                                    std::span<const std::int32_t> row_index,
                                    std::span<const double> values);

  friend quarbel::Result<GbLu> linsol::factor(std::span<const double> values, std::size_t n);

  std::size_t n_;
  std::variant<Dense, klu::real::Factorization> lu_;
};

// The iteration-matrix store of the internal stage solver: one CSC pattern (the Jacobian's
// united with the diagonal) shared by every slot, and per slot one factorisation. A slot is one
// matrix with that pattern: a diagonally implicit method uses one real slot; a transformed fully
// implicit method one real slot per real eigenvalue and one complex slot per complex pair.
//
// Its creator fills the pattern, `n`, `real_lu` and `cplx_lu` (one absent entry per slot) and,
// when KLU is to be used, `klu` with an analysis of the pattern and the same slot counts.
// Dropping the store frees every KLU numeric object (through `klu::real::Shared`) and every
// GbLu.
struct GbLinSys {
  std::vector<std::int32_t> col_start;  // n + 1 column starts of the pattern
  std::vector<std::int32_t> row_index;  // row of each non-zero
  std::vector<std::uint32_t> jac_map;   // position in the matrix values of each Jacobian entry
  std::vector<std::uint32_t> diag_pos;  // position of each diagonal entry in the matrix values
  std::size_t n = 0;
  std::vector<std::optional<GbLu>> real_lu;  // fallback factorisations of the real slots
  std::vector<std::optional<GbLu>> cplx_lu;  // fallback factorisations of the complex blocks
  std::optional<klu::real::Shared> klu;      // analysis and numeric slots, when KLU is used

  // Factorises the real matrix of `slot` (below the number of real slots) from its non-zero
  // values in pattern order (at least col_start[n] of them).
  // - With `klu`: an occupied slot is refactorised in place (`klu_refactor`, same pivot
  //   sequence); an empty slot gets a new numeric object from `klu_factor`, or stays empty when
  //   that fails, so that the next call tries `klu_factor` again. Returns KLU's status after the
  //   call (0 = KLU_OK, 1 = KLU_SINGULAR, negative for other failures).
  // - Without: replaces `real_lu[slot]` by `GbLu::from_csc` and returns 1 when the matrix is
  //   singular (the slot is then absent), else 0.
  std::int32_t factor_real(std::size_t slot, std::span<const double> values);
};

}  // namespace quarbel_solvers::gbode
