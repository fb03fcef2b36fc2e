/*
 * Solves a model's DAE residual equations for the state derivatives and algebraic variables at the
 * time and states held in model memory, and separately records the system's sizes, offsets and
 * differential or algebraic marks. The solve takes its start guess from model memory and gives
 * KINSOL a sparsity pattern and a residual callback. That callback writes each trial point into
 * the same memory before evaluating the model there. A last evaluation at the accepted solution
 * leaves memory consistent with it; on failure the last trial point stays in place.
 */
#include "quarbel_sim_meta/dae_mode.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quarbel_nls/kinsol.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/memory.hpp"

namespace quarbel_sim_meta::driver {

namespace {

// The solver-cache key and equation index of the derivative solve.
constexpr std::uint32_t DAE_SOLVE_KEY = 4294967294u;  // system number -2
constexpr std::uint32_t NO_EQUATION = 4294967295u;

// Compressed-column sparsity: the rows of column j are rows[col_starts[j]] up to, but excluding,
// rows[col_starts[j + 1]]. Two columns with rows {0, 2} and {1} give the starts 0, 2, 3 and the
// rows 0, 2, 1.
struct Pattern {
  std::vector<std::int32_t> col_starts;
  std::vector<std::int32_t> rows;
  std::vector<std::uint32_t> colours;  // empty: no colouring
};

// The DAE Jacobian's pattern when it describes r columns whose rows lie below r, else none.
std::optional<Pattern> described_pattern(const DaeInfo& dae, std::size_t r) {
  if (!dae.pattern) return std::nullopt;
  const JacAInfo& jac = *dae.pattern;
  if (jac.size != r || jac.column_rows.size() != r) return std::nullopt;
  Pattern p;
  p.col_starts.reserve(r + 1);
  p.col_starts.push_back(0);
  for (const auto& column : jac.column_rows) {
    for (const std::uint32_t row : column) {
      // One row outside the system rejects the whole description, and the caller then uses the
      // full pattern.
      if (row >= r) return std::nullopt;
      p.rows.push_back(static_cast<std::int32_t>(row));
    }
    // Tested before the cast below, because the column starts are 32-bit.
    if (p.rows.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    p.col_starts.push_back(static_cast<std::int32_t>(p.rows.size()));
  }
  constexpr std::uint32_t NO_COLOUR = std::numeric_limits<std::uint32_t>::max();
  // The marker exposes columns that no group lists. A single one drops the colouring altogether,
  // while the sparsity itself is kept.
  p.colours.assign(r, NO_COLOUR);
  for (std::size_t g = 0; g < jac.colour_groups.size(); ++g) {
    for (const std::uint32_t column : jac.colour_groups[g]) {
      if (column < r) p.colours[column] = static_cast<std::uint32_t>(g);
    }
  }
  for (const std::uint32_t colour : p.colours) {
    if (colour == NO_COLOUR) {
      p.colours.clear();
      break;
    }
  }
  return p;
}

// Dense fallback without colouring: for r = 2 the starts are 0, 2, 4 and the rows 0, 1, 0, 1.
Pattern full_pattern(std::size_t r) {
  Pattern p;
  p.col_starts.reserve(r + 1);
  p.col_starts.push_back(0);
  for (std::size_t j = 0; j < r; ++j) {
    for (std::size_t i = 0; i < r; ++i) p.rows.push_back(static_cast<std::int32_t>(i));
    p.col_starts.push_back(static_cast<std::int32_t>(p.rows.size()));
  }
  return p;
}

// The solution variables: the n derivatives (one block) followed by the algebraic variables.
class Unknowns {
 public:
  // The derivatives lie directly behind the states, 8 bytes each, so with 3 states they begin 24
  // bytes after real_off.
  Unknowns(SimEngine& engine, std::uint32_t base, const Layout& layout, const DaeInfo& dae)
      : engine_(engine),
        base_(base),
        derivatives_(base + layout.real_off + 8u * layout.state_count),
        n_(layout.state_count),
        algebraic_(dae.algebraic_addresses) {}

  // x needs room for n_ plus the number of algebraic variables. These are read one at a time
  // because each has its own offset from the base.
  quarbel::Status read(std::span<double> x) const {
    if (auto s = mem_read(engine_, derivatives_, std::as_writable_bytes(x.first(n_))); !s) {
      return s;
    }
    for (std::size_t i = 0; i < algebraic_.size(); ++i) {
      const quarbel::Result<double> v = read_f64(engine_, base_ + algebraic_[i]);
      if (!v) return std::unexpected(v.error());
      x[n_ + i] = *v;
    }
    return {};
  }

  // Uses the same order as read, so a vector obtained there can be written back unchanged.
  quarbel::Status write(std::span<const double> x) const {
    if (auto s = mem_write(engine_, derivatives_, std::as_bytes(x.first(n_))); !s) return s;
    for (std::size_t i = 0; i < algebraic_.size(); ++i) {
      if (auto s = write_f64(engine_, base_ + algebraic_[i], x[n_ + i]); !s) return s;
    }
    return {};
  }

 private:
  SimEngine& engine_;
  std::uint32_t base_;
  std::uint32_t derivatives_;
  std::size_t n_;
  // Held by reference: the DaeInfo given to the constructor must outlive this object.
  const std::vector<std::uint32_t>& algebraic_;
};

}  // namespace

DaeSolve DaeSolve::create(const Layout& layout, const DaeInfo& dae) {
  DaeSolve d;
  d.alg_offsets.assign(dae.algebraic_addresses.begin(), dae.algebraic_addresses.end());
  d.residual_count = layout.dae_residual_count;
  d.state_count = layout.state_count;
  // Sized by the larger count, so that marking the states stays in range. Two states and five
  // residuals give 1, 1, 0, 0, 0.
  d.ids.assign(std::max<std::uint64_t>(d.residual_count, d.state_count), 0.0);
  for (std::uint64_t i = 0; i < d.state_count; ++i) d.ids[i] = 1.0;
  d.residual_offset = layout.dae_residual_off;
  d.state_offset = layout.real_off;
  return d;
}

quarbel::Status dae_solve_explicit(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                   const DaeInfo& dae) {
  const std::size_t r = layout.dae_residual_count;
  if (r == 0) return {};
  const std::size_t n = layout.state_count;
  const std::size_t m = dae.algebraic_addresses.size();
  // The system must be square, one residual for each unknown, before any vector is sized by r.
  if (r != n + m) return quarbel::fail(std::string(DAE_LAYOUT_MISMATCH));

  std::vector<double> scaling(r, 1.0);
  for (std::size_t i = 0; i < m; ++i) {
    const quarbel::Result<double> v =
        read_f64(engine, base + layout.dae_scaling_off + 8u * static_cast<std::uint32_t>(i));
    if (!v) return std::unexpected(v.error());
    // A scale that is zero, negative or not finite is ignored and leaves 1.0; the derivatives keep
    // 1.0 in any case.
    if (*v > 0.0 && std::isfinite(*v)) scaling[n + i] = *v;
  }
  const Pattern pattern = described_pattern(dae, r).value_or(full_pattern(r));
  quarbel_nls::kinsol::KinsolRequest request;
  request.col_starts = pattern.col_starts;
  request.row_indices = pattern.rows;
  request.colors = pattern.colours;
  request.nnz = pattern.rows.size();

  const Unknowns unknowns(engine, base, layout, dae);
  std::vector<double> guess(r);
  if (auto s = unknowns.read(guess); !s) return s;
  const quarbel::Result<double> time = read_f64(engine, base);
  if (!time) return std::unexpected(time.error());

  const std::uint32_t residuals = base + layout.dae_residual_off;
  // The residual callback cannot return a status, so the first model error waits here until the
  // solver comes back.
  std::optional<quarbel::Error> recorded;
  auto evaluate = [&](std::span<const double> x, std::span<double> f) -> quarbel::Status {
    if (auto s = unknowns.write(x); !s) return s;
    if (auto s = engine.call2("evaluateDAEResiduals", base, EVAL_DYNAMIC); !s) return s;
    return mem_read(engine, residuals, std::as_writable_bytes(f));
  };
  const quarbel_nls::ResidualFn residual = [&](std::span<const double> x, std::span<double> f) {
    if (!recorded) {
      quarbel::Status s = evaluate(x, f.first(r));
      if (s) return;
      recorded = std::move(s.error());
    }
    // Once an error is recorded the model is not called again; every further residual is NaN, so
    // no such point can pass for a solution.
    for (double& v : f) v = std::numeric_limits<double>::quiet_NaN();
  };
  const quarbel_nls::LoadGuessFn load_guess = [&](std::span<double> x) {
    std::copy_n(guess.begin(), std::min(x.size(), r), x.begin());
  };
  const quarbel_nls::JacobianFn no_jacobian = [](std::span<const double>, std::span<double>) {};

  std::vector<double> solution = guess;
  const bool solved = quarbel_nls::kinsol::solve_selected(
      DAE_SOLVE_KEY, r, request, scaling, guess, *time, guess, solution, NO_EQUATION, false,
      load_guess, residual, no_jacobian);
  // Comes before the solved test, so that the model's own error is reported and not the general
  // one.
  if (recorded) return std::unexpected(*recorded);
  if (!solved) return quarbel::fail(std::string(DAE_NOT_SOLVED));
  std::vector<double> f(r);
  // The solver's last residual call need not have been at the solution, so the solution is written
  // and evaluated once more.
  return evaluate(solution, f);
}

}  // namespace quarbel_sim_meta::driver
