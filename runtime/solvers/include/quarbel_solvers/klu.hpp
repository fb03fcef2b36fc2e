// Owning wrappers over SuiteSparse KLU for real sparse matrices.
//
// Matrices are n x n in compressed-sparse-column form, given as three arrays with 32-bit
// indices: column pointers (n + 1 entries, the first 0, non-decreasing), row indices (one per
// nonzero, each in [0, n)) and values (one per nonzero).
//
// `Factorization` owns one symbolic analysis and at most one numeric factorization of one
// sparsity pattern; the model's linear-system solver uses it. `Shared` owns one symbolic
// analysis and a set of numeric-factorization slots that the generic Runge-Kutta integrator
// fills itself. Objects are used on one thread at a time; they are movable, not copyable.
//
// Failures are reported as errors carrying a message; nothing is logged here.
#pragma once

#include <klu.h>

#include <cstdint>
#include <memory>
#include <quarbel/result.hpp>
#include <span>
#include <vector>

namespace quarbel_solvers::klu::real {

// Which way the last successful `Factorization::factor` went.
enum class FactorPath : std::uint8_t {
  none,      // no factorization yet, or the last one failed
  full,      // klu_factor computed a new pivot order
  refactor,  // klu_refactor reused the previous pivot order
};

// The reciprocal pivot growth below which a refactorisation is discarded.
inline constexpr double min_reciprocal_pivot_growth = 0.001;

class Factorization {
 public:
  // Analyses the pattern of an n x n matrix: checks that `klu_defaults` yields KLU's standard
  // control values (so that a KLU build with a different control record is never used), then
  // runs `klu_analyze`. The pattern is copied; later `factor` calls must pass the same pattern.
  // Fails on a malformed pattern (sizes, pointers out of order, row indices out of range),
  // unexpected defaults or a failing analysis.
  static quarbel::Result<Factorization> analyze(std::int32_t n,
                                                std::span<const std::int32_t> column_pointers,
                                                std::span<const std::int32_t> row_indices);

  // Factors the matrix of the analysed pattern with these values. When a numeric
  // factorization exists, `klu_refactor` reuses its pivot order; that result is kept only if
  // the refactorisation succeeds, `klu_rgrowth` succeeds and the reciprocal pivot growth is at
  // least `min_reciprocal_pivot_growth`. Otherwise the old factorization is freed and
  // `klu_factor` computes a new one. Fails when the pattern differs from the analysed one, when
  // fewer values than nonzeros are given, or when KLU reports anything but KLU_OK (a singular
  // matrix included); after a failure no numeric factorization exists.
  quarbel::Status factor(std::span<const std::int32_t> column_pointers,
                         std::span<const std::int32_t> row_indices, std::span<const double> values);

  // Solves A x = b in place (b holds n entries, at least). Fails without a numeric
  // factorization, with a short b, or when KLU reports failure.
  quarbel::Status solve(std::span<double> b);

  // Solves A^T x = b in place, as `solve`.
  quarbel::Status tsolve(std::span<double> b);

  std::int32_t n() const;
  // KLU's status after the last call: KLU_OK (0), KLU_SINGULAR (1) for a singular matrix, a
  // negative KLU code for other failures (KLU_INVALID when `factor` refused its inputs).
  int status() const;
  // How the last `factor` call factored the matrix (`none` after a failure).
  FactorPath last_path() const;
  // The reciprocal pivot growth measured by the last refactorisation (-1 when none was made).
  double last_rgrowth() const;

 private:
  struct State;
  explicit Factorization(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

 public:
  Factorization(Factorization&&) noexcept;
  Factorization& operator=(Factorization&&) noexcept;
  ~Factorization();
};

class Shared {
 public:
  // The same defaults check and `klu_analyze` as `Factorization::analyze`, plus `real_slots`
  // and `complex_slots` empty numeric-factorization slots.
  static quarbel::Result<Shared> analyze(std::int32_t n,
                                         std::span<const std::int32_t> column_pointers,
                                         std::span<const std::int32_t> row_indices,
                                         std::size_t real_slots, std::size_t complex_slots);

  std::int32_t n() const;
  // The control record and the symbolic analysis, owned by this object; their addresses stay
  // fixed for its lifetime (also across moves).
  klu_common* common();
  klu_symbolic* symbolic();
  // The slots. Each is null or a numeric object that the integrator created with the real
  // (`klu_factor`) or complex (`klu_z_factor`) kind against `symbolic()` and `common()`; the
  // slots own what they hold: dropping `Shared` frees every occupied slot. A caller that frees
  // a slot itself must set it to null.
  std::span<klu_numeric*> real_slots();
  std::span<klu_numeric*> complex_slots();

 private:
  struct State;
  explicit Shared(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

 public:
  Shared(Shared&&) noexcept;
  Shared& operator=(Shared&&) noexcept;
  ~Shared();
};

}  // namespace quarbel_solvers::klu::real
