// The internal stage-equation solver of the generic Runge-Kutta integrator: a simplified Newton
// iteration for the implicit stages of diagonally implicit methods (one stage at a time), the
// implicit Adams step and fully implicit methods with a T-transformation (all stages of a step,
// one real or complex n x n system per position of the transformed vector), plus the two error
// estimators that need the iteration matrix.
//
// Conventions:
// - n is the number of equations of the stage system (all states, or the fast states of the
//   fast-state variant), n_full the number of model states, s the stage count of the tableau and
//   m the dimension of its T-transformation (1 without one).
// - Vectors of several blocks (stage values, stage derivatives, the transformed vectors) are
//   block-major: block i occupies entries i*n .. i*n+n-1.
// - The Jacobian is kept column by column in the order of `pattern`; the iteration matrices are
//   compressed columns over the Jacobian's pattern united with the diagonal (`GbLinSys`).
// - Spans given to the solves must hold at least the entries named; fewer is a programming
//   error. The model is borrowed for one call and never kept.
// - Everything runs on the thread of the owning integrator.
//
// A solve returns an `Outcome`: an error text (the step stops: a model evaluation reported an
// error, or the model could not give its Jacobian), or `Solve::converged` /
// `Solve::not_converged` (the caller treats the step as failed, as after a divergence).
//
// Programming errors of the caller (a solve before the systems exist, a tableau without the
// data its method needs) print "gbode nls: ..." on standard error and abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_solvers/gbode/linsol.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers::gbode {

enum class Solve : std::uint8_t {
  converged = 0,      // the stage equations are solved to the Newton tolerance
  not_converged = 1,  // divergence, iteration limit, predicted miss, a failed factorisation or
                      // a model failure caught during the solve
};

using Outcome = quarbel::Result<Solve>;

namespace nls {

// The Jacobian's sparsity and colouring: n + 1 column starts, the row of each non-zero column
// by column, and groups of columns that share no row.
struct OdePattern {
  std::vector<std::uint32_t> col_start;
  std::vector<std::uint32_t> row_index;
  std::vector<std::vector<std::uint32_t>> colours;
};

// The data of the fast-state variant.
struct Fast {
  std::vector<std::size_t> fast_states;  // model index of each equation, ascending
  std::vector<double> full_state;        // full state for evaluations without a stage buffer
  std::vector<std::vector<double>> stage_states;  // full state of each stage
  std::vector<double> full_derivative;            // output of Ode::eval_fast
  std::vector<double> derivative_copy;  // unperturbed derivative during finite differences
  std::vector<double> full_work;        // perturbed full state; product output
  std::vector<double> full_seed;        // seed of Jacobian-vector products
  bool rebuild = true;                  // the fast set changed: rebuild the systems
};

// Applies the m x m row-major matrix `mat` to the m blocks of n entries of x: block i of out is
// the sum over k of mat[i*m + k] * x_k. out is overwritten and must not overlap x; m = 0 does
// nothing.
void kron_vec(std::span<const double> mat, std::size_t m, std::size_t n, std::span<const double> x,
              std::span<double> out);

}  // namespace nls

struct GbNls;

// One model evaluation f = f(t, y) of the n equations of the stage system, inside a catch
// bracket. Without fast-state data it is Ode::eval; with it, y is scattered into the stage buffer
// `stage` (when `stage_buffer`) or the full state, Ode::eval_fast runs on that full vector and
// the fast entries of its derivative are gathered into f. An error of the model is returned as
// is; otherwise true unless the model raised a failure inside the bracket.
quarbel::Result<bool> eval_at(nls::Fast* fast, Ode& model, bool stage_buffer, std::size_t stage,
                              double t, std::span<const double> y, std::span<double> f);

struct GbNls {
  std::vector<double> rates;                        // contraction-rate estimate per stage
  std::vector<double> jac_values;                   // Jacobian values in the order of `pattern`
  std::vector<double> upper_bounds;                 // Ode::maxs when the systems were built
  std::vector<std::vector<double>> real_values;     // matrix values per real slot
  std::vector<std::vector<double>> complex_values;  // 2*nnz interleaved per complex slot
  std::vector<double> scales;                       // inverse error weights
  std::vector<double> residual;                     // right-hand side, then correction (m*n)
  std::vector<double> f_stage;                      // derivative at the current iterate
  std::vector<double> f_start;                      // derivative where the Jacobian is evaluated
  std::vector<double> work_state;                   // perturbed state, seed, stage point
  std::vector<double> inv_increments;           // 1 / increment per column of the last differences
  std::vector<double> z;                        // stage increments (m*n)
  std::vector<double> w;                        // transformed stage increments (m*n)
  std::vector<double> f_stages;                 // stage derivatives (m*n)
  std::vector<double> f_first;                  // derivative of an explicit first stage
  std::vector<double> complex_work;             // one complex vector (2n)
  std::optional<nls::OdePattern> pattern;       // the Jacobian pattern in use
  std::optional<nls::OdePattern> full_pattern;  // fast-state variant: the model's pattern
  std::optional<nls::Fast> fast;                // fast-state data
  std::optional<GbLinSys> linsys;               // the iteration matrices
  std::size_t n = 0;
  std::size_t n_full = 0;
  double tol = 0.0;
  double newton_tol = 0.0;
  double damping = 0.8;
  double jac_keep = 0.001;
  double divergence_limit = 0.99;
  std::size_t n_real_slots = 1;
  std::size_t n_complex_slots = 0;
  double step_start = 0.0;
  std::uint64_t newton_iterations = 0;       // cumulative
  std::uint64_t jacobian_evaluations = 0;    // cumulative
  std::uint64_t difference_evaluations = 0;  // model evaluations of finite differences
  std::uint32_t max_iterations = 5;
  bool use_model_jacobian = false;
  bool jacobian_stale = true;
  std::uint8_t jacobian_mode = 255;  // 255: automatic (passes colored_symbolical)
  // Whether `ensure_systems` asks KLU for the analysis of the iteration-matrix pattern; when
  // false the systems use the dense `GbLu` slots. Tests switch it off to reach that path.
  bool sparse_analysis = true;

  // The solver for `tab` with n equations. colour_count is the number of colour groups of the
  // model Jacobian (0 without a colouring); mode 255 is automatic. Reads the raw flags
  // "gbnls_internal_damping" and "gbnls_internal_jackeep" of the calling thread.
  static GbNls make(const tableau::Tableau& tab, std::size_t n, std::size_t colour_count,
                    bool use_model_jacobian, std::uint8_t jacobian_mode, double tol);

  // The record turned into the fast-state variant with `stages` stage buffers; the two-rate
  // integrator then fills `fast->fast_states`, sets `n` to its length and raises
  // `fast->rebuild` whenever the set changes.
  GbNls with_fast(std::size_t stages) &&;

  // Builds pattern, colouring, value buffers and the iteration-matrix system when they are
  // missing or the fast set changed.
  void ensure_systems(Ode& model);

  // scales[i] = 1 / (tol * nominal + tol * max(|a[i]|, |b[i]|)), the nominal of the model
  // index of equation i.
  void make_scales(std::span<const double> nominals, std::span<const double> a,
                   std::span<const double> b);

  // Fills `jac_values` at (t, y); the caller has just evaluated f(t, y) into `f_start` (fast
  // variant: through eval_at, which left it in `fast->full_derivative`). True when usable.
  quarbel::Result<bool> eval_jacobian(Ode& model, double t, std::span<const double> y,
                                      std::span<const double> nominals);

  // Factorises M = h_gamma * J - I in real slot 0; non-zero status on failure.
  std::int32_t factor_dirk(double h_gamma);

  // Stage `stage` of a diagonally implicit method: solves value = known + h*a_ii*f(t + c_i*h,
  // value), starting from `value`.
  Outcome solve_dirk(Ode& model, const tableau::Tableau& tab, std::size_t stage, double t, double h,
                     double h_prev, std::span<const double> y_start, std::span<const double> known,
                     std::span<double> value, bool refresh, std::span<const double> nominals);

  // coefficient * Y = known + h_gamma * f(t_stage, Y) with the factorisation of real slot 0.
  Outcome newton_scalar(Ode& model, std::size_t rate_index, std::size_t stage, double t_stage,
                        double h_gamma, double coefficient, std::span<const double> known,
                        std::span<double> value);

  // The implicit Adams step: c[s-1] * value = known + h*b[s-1]*f(t, value).
  Outcome solve_multistep(Ode& model, const tableau::Tableau& tab, double t, double h,
                          double h_prev, std::span<const double> y_prev,
                          std::span<const double> known, std::span<double> value, bool refresh,
                          std::span<const double> nominals);

  // err = M^-1 (f(t, y) - sum_j d_j K_j) with the tableau's defect weights d and the stage
  // derivatives K (s*n); `given` replaces f(t, y) when present. The solve uses real slot 0 and
  // is skipped when the method has no real slot.
  quarbel::Status contractive_defect(Ode& model, const tableau::Tableau& tab, double t,
                                     std::span<const double> y, std::span<const double> k,
                                     std::optional<std::span<const double>> given,
                                     std::span<double> err);

  // err = M^-1 err with real slot 0, scaled by lambda_0 / h for a transformed method. A
  // transformation without a real eigenvalue has no such matrix: err is left unchanged.
  void contractive_filter(const tableau::Tableau& tab, std::span<double> err, double h);

  // All implicit stages of one step of a transformed fully implicit method. stage_values and
  // stage_derivs (s*n each) hold start values on entry and the stages on success.
  Outcome solve_firk(Ode& model, const tableau::Tableau& tab, double t, double h, double h_prev,
                     std::span<const double> y_start, std::span<double> stage_values,
                     std::span<double> stage_derivs, bool refresh,
                     std::span<const double> nominals);

  // Turns the converged increments into stage values and derivatives (called by solve_firk).
  Outcome finish_firk(double h, Ode& model, const tableau::Tableau& tab,
                      std::span<const double> y_start, std::span<double> stage_values,
                      std::span<double> stage_derivs);

 private:
  enum class Judged : std::uint8_t { next, converged, not_converged };
  // The convergence decision after iteration k (1-based) with the weighted norm of the
  // correction and its floor; updates the rate, theta, previous norm and the stale mark.
  Judged judge(std::uint32_t k, double norm, double floor, double& rate, double& theta,
               double& previous);
  void solve_slot0(std::span<double> b);
  void solve_real(std::size_t slot, std::span<double> b);
  void solve_complex(std::size_t slot, std::span<double> re, std::span<double> im);
  bool factor_firk(const tableau::TTransform& tr, double h);
  double rms(std::span<const double> v) const;
};

}  // namespace quarbel_solvers::gbode
