// The stage-equation hook of the generic Runge-Kutta integrator: the integrator fills a
// GbNlsRequest for the nonlinear equations of an implicit stage and hands it to HOOK when one is
// installed (the nonlinear-solver library installs its stage solve there); a result of 0 means
// the stage is unsolved. Without a hook the integrator runs its own Newton iteration.
//
// The module also holds the functions that describe a stage system's sparsity to the hook: a
// compressed-column pattern with a column colouring (`NlsPattern`), built from the model's rows
// per column. Columns are lists of 0-based row indices. A row index outside the system, a
// colour below 0 or a block count that does not divide the columns is a programming error,
// reported on standard error ("gbode nls_hook: ...") before the process aborts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers::gbode::nls_hook {

// Residual or Jacobian of the stage system: x in, f (or the Jacobian values) out.
using StageFn = std::function<void(std::span<const double> x, std::span<double> out)>;

// One stage system, filled by the integrator. The solver writes only jac_evals and, when it
// solves the stage, the content of solution.
struct GbNlsRequest {
  StageFn jacobian;                       // analytic Jacobian in pattern order; empty: none
  std::span<const std::int32_t> starts;   // n+1 compressed-column starts of the pattern
  std::span<const std::int32_t> rows;     // row index of every non-zero (length = nnz)
  std::span<const std::uint32_t> colors;  // column colours; empty: one column per group
  std::span<const double> nominal;        // n nominal values of the iteration variables
  std::span<const double> min;            // lower bounds
  std::span<const double> max;            // upper bounds
  std::span<const double> x;              // n start values
  std::span<const double> start;          // n values of a second start point
  std::span<double> solution;             // receives the solution when solved
  StageFn residual;                       // stage residual
  std::size_t size = 0;                   // n
  double time = 0.0;
  std::uint64_t jac_evals = 0;  // written: Jacobian evaluations counted during the call
  double ftol = 0.0;            // KINSOL function-norm tolerance
  std::uint32_t max_iters = 0;  // KINSOL maximum nonlinear iterations
  std::uint32_t max_setup_calls = 0;
  std::uint8_t no_init_setup = 0;
  std::uint32_t slot = 0;   // stage-system slot: key of the solver caches and scaling store
  std::uint8_t method = 0;  // 0 newton, 1 kinsol, 2 experimental-kinsol, 3 internal
};

// Method codes of GbNlsRequest::method, the values of the integrator's nonlinear-method setting.
enum Method : std::uint8_t { NEWTON = 0, KINSOL = 1, EXPERIMENTAL_KINSOL = 2, INTERNAL = 3 };

using HookFn = std::int32_t (*)(GbNlsRequest& request);

// The installed stage solve; null: the integrator's own iteration. Process-wide: the same
// function serves every integrator.
inline std::atomic<HookFn> HOOK{nullptr};

// Stores `hook` into HOOK (null removes it).
void set_nls_hook(HookFn hook);

// Row lists of the columns of a system, each in the order given.
using Columns = std::vector<std::vector<std::int32_t>>;

// The compressed-column pattern of an N x N system with a colouring in which two columns of one
// colour never share a row.
struct NlsPattern {
  std::vector<std::int32_t> col_start;  // N + 1 column starts, the first 0
  std::vector<std::int32_t> row_index;  // row of each non-zero, column by column
  std::vector<std::uint32_t> colors;    // colour of each column, from 0
  std::vector<std::vector<std::uint32_t>> groups;  // per colour its columns, ascending

  // The columns with each diagonal entry c inserted before the first row greater than c (at the
  // end when there is none) unless the column lists it already. When every column listed its
  // diagonal and `model_groups` colour each column exactly once, column c keeps the index of
  // its group as colour; otherwise the columns are coloured by `color_stages` as one block.
  static NlsPattern with_diagonal(const Columns& rows, const IndexLists& model_groups);

  // Column starts as running totals of the column lengths, the rows column by column, the
  // colours as given and the groups of the colours (none without colours).
  static NlsPattern from_columns(Columns columns, std::vector<std::int32_t> colours);
};

// Puts the diagonal entry c into `column` before its first row greater than c (at the end when
// there is none); false, leaving the column as it is, when the column lists c already.
bool insert_diagonal(std::vector<std::int32_t>& column, std::int32_t c);

// The model's rows per column as a system of n columns: n dense columns (rows 0 .. n-1) for an
// empty list, otherwise each column converted entry by entry.
Columns ode_rows_by_col(const IndexLists& model_rows, std::size_t n);

// A greedy colouring of the columns, block by block: the columns form `blocks` consecutive
// blocks of equal size and no colour is shared between blocks. Within a block each new colour
// takes, in increasing column order, every uncoloured column none of whose rows the colour
// already covers. `rows` is the number of rows of the system. Colours count from 0.
std::vector<std::int32_t> color_stages(const Columns& columns, std::size_t rows,
                                       std::size_t blocks);

}  // namespace quarbel_solvers::gbode::nls_hook
