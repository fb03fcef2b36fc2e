// The contract between the nonlinear solvers and their caller.
//
// The solvers never touch the model or the simulation state directly: they reach a system's
// equations through NlsModel, the surrounding simulation state through NlsState and the caller's
// KINSOL-based solvers through NlsBackend. Each call receives a read-only description of the
// system (NlsParams) and references into caller-owned per-system storage (NlsBuffers).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quarbel_nls {

// Residual function object: writes f at x. Failures are noted in Flags, never thrown.
using ResidualFn = std::function<void(std::span<const double> x, std::span<double> f)>;
// Jacobian function object: writes the Jacobian at x (n*n column-major unless stated).
using JacobianFn = std::function<void(std::span<const double> x, std::span<double> jac)>;
// Fills x with start values.
using LoadGuessFn = std::function<void(std::span<double> x)>;

// Description of one system for one call, built by the caller and read only.
struct NlsParams {
  std::span<const double> nominal;       // n positive nominal values (1.0 when none given)
  std::span<const double> nominal_sign;  // n signs (+1.0 or -1.0) of the nominal attributes
  std::span<const double> bounds;        // 2n interleaved (min, max); +-DBL_MAX when unbounded
  // Jacobian sparsity in one array: n+1 column starts, nnz row indices, then (optionally) n
  // column colours from 0. Empty without a pattern.
  std::span<const std::uint32_t> pattern;
  std::uint64_t size = 0;  // n, all iteration variables
  double time = 0.0;
  std::uint32_t equation_index = 0;  // key of every per-system table
  // 2 adaptive global, 3 adaptive local homotopy (lambda the last variable); 0 allows the
  // equidistant local homotopy.
  std::uint32_t homotopy_mode = 0;
  std::uint32_t nnz = 0;
  std::uint32_t system_number = 0;  // position in the model's list of nonlinear systems
  bool has_strict_set = false;
  bool check_relations = false;
  bool homotopy_support = false;
  bool sparse_jacobian = false;  // analytic Jacobian in compressed-column order of pattern
  bool analytic_jacobian = false;
};

// n - 1 when the homotopy parameter is the dropped last variable (homotopy_mode 2 or 3 with
// homotopy support and n >= 2), else n.
std::uint64_t effective_size(const NlsParams& params) noexcept;

// Solutions of earlier calls, newest first.
struct HistoryEntry {
  double time = 0.0;
  std::vector<double> values;
};
using History = std::deque<HistoryEntry>;

// Records x at t: replaces the newest entry when its time equals t within
// 1e-12*max(1, |t_newest|, |t|), else pushes a new newest entry; more than 10 entries are cut
// to the 5 newest.
void history_store(History& history, std::span<const double> x, double t);

// Which entries a guess uses: (i) copies entry i, (i, j) interpolates (or extrapolates) between
// entries i and j to t. Indices count from the newest entry.
using HistorySelection = std::optional<std::pair<std::size_t, std::optional<std::size_t>>>;

// Writes out from the selected entries (nothing without a selection). With two entries at equal
// times (within 1e-12 relative) entry i is copied; otherwise out[k] = b[k] + (a[k]-b[k])*u with
// u = (t - tj)/(ti - tj), and out[k] = a[k] where a[k] == b[k]. An index beyond the history or an
// entry shorter than out is a programming error: the process stops with "Out of bounds access".
void history_guess(const History& history, const HistorySelection& selection, std::span<double> out,
                   double t);

// Drops every entry newer than t, keeping only the newest entry at or before t (none: empty).
void history_clean(History& history, double t);

// Caller-owned storage of one system, kept between calls.
struct NlsBuffers {
  History& history;
  std::span<double> scaling;  // n_eff residual scales kept between calls (new entries 0.0)
  std::span<double> values;   // n_eff iteration-variable values in the model
  double& last_time;          // time of the last successful solve
  double& later_time;         // time of later_values
  std::span<double> later_values;
  std::uint8_t& hybrid_state;  // state of the hybrid solver between calls
};

// What the dispatcher hands to the KINSOL-based solvers of the backend.
struct NlsSolveRequest {
  std::span<double> x;     // start values on entry, the solution on success
  std::span<double> work;  // a work vector of the dispatcher
  std::span<const double> start;
  std::span<const double> nominal;
  std::span<const double> guess;
  std::span<const std::uint32_t> colors;  // empty without a well-formed pattern
  std::span<const double> max;
  std::span<const double> min;
  std::uint64_t size = 0;  // n_eff
  double time = 0.0;
  std::uint32_t equation_index = 0;
  bool analytic = false;
};

// What the solvers of the mixed sequence know of the solve that runs them (for their messages
// and their relation handling).
struct SolveContext {
  double time = 0.0;
  std::uint32_t equation_index = 0;
  bool relations_active = false;  // the relation mode at entry is not 0
  bool initialization = false;    // the relation mode at entry is 2
  bool opening_block = true;      // the mixed Newton solver opens its block (caller closes it)
};

// One system's equations.
class NlsModel {
 public:
  virtual ~NlsModel() = default;
  // Fills x (all n variables) with the start values.
  virtual void load_guess(std::span<double> x) = 0;
  // Evaluates f at x (both of size n). Failures go to Flags (note_assert, dt_note_violated);
  // nothing unwinds through the solver.
  virtual void residual(std::span<const double> x, std::span<double> f) = 0;
  // Evaluates the Jacobian at x: n*n column-major, or the nnz values in pattern order when the
  // system's Jacobian is sparse. On failure notes the error and fills values with 0.0.
  virtual void jacobian(std::span<const double> x, std::span<double> values) = 0;
  // Switches from the casual to the strict tearing set; true when the model has one and did.
  virtual bool strict_fallback() = 0;
};

// The simulation state a solve touches.
class NlsState {
 public:
  virtual ~NlsState() = default;
  // 0 relations frozen, 1 relations may change, 2 initialisation.
  virtual std::int32_t relation_mode() = 0;
  virtual void set_relation_mode(bool on) = 0;
  virtual void relations(std::span<std::int32_t> out) = 0;
  virtual std::size_t relation_count() = 0;
  virtual double lambda() = 0;
  virtual void set_lambda(double lambda) = 0;
  virtual void note_failure(std::uint32_t equation_index) = 0;
};

// The caller's KINSOL-based solvers.
class NlsBackend {
 public:
  virtual ~NlsBackend() = default;
  virtual bool has_sparse() const = 0;
  virtual bool has_kinsol() const = 0;
  virtual bool has_sparse_kinsol() const = 0;
  // True when solved, with the solution in request.x.
  virtual bool solve_sparse(NlsSolveRequest& request, const LoadGuessFn& load_guess,
                            const ResidualFn& residual, const JacobianFn& jacobian) const = 0;
  virtual bool solve_kinsol_dense(NlsSolveRequest& request, const LoadGuessFn& load_guess,
                                  const ResidualFn& residual, const JacobianFn& jacobian) const = 0;
};

}  // namespace quarbel_nls
