// The generic Runge-Kutta integrator ("gbode"): explicit, diagonally implicit, fully implicit and
// multistep methods from the tableau catalogue, configured by the "-gb…" simulation flags.
//
// Modules of `quarbel_solvers::gbode`:
// - this root: the integration record `Gbode` with its set-up (`Gbode::make`), `restart`,
//   `set_nominals`, dense output over the last accepted step and event latching;
// - `conf`: the configuration record `GbConf` read from the flags, the raw flag reader
//   `raw_value`, the name tables and `conf::lookup`, `name_of`;
// - `ctrl`: the step-size controllers (`ctrl::generic_controller_with`);
// - `interp`: dense output inside one step (`interp::interpolate`, `hermite`, `hermite_a`);
// - `linsol`: LU factorisations of the stage iteration matrices (`GbLu`, `linsol::factor`) and
//   the iteration-matrix store of the internal stage solver (`GbLinSys`);
// - `nls`: the internal stage-equation solver `GbNls` (diagonally implicit, multistep and
//   transformed fully implicit stages, contractive error estimators), `eval_at`, `kron_vec`;
// - `multirate`: the two-rate mode: the fast-state integrator `GbodeF` with its slow cache and
//   the fast-state stage solve `GbfNls` over `MrStage`;
// - `nls_generic`: the generic stage-equation solve `GbNlsGeneric` over the residual systems
//   `StageResidual` and `IrkResidual`, with its own damped Newton and the retry ladder;
// - `nls_hook`: the hook through which an outside solver takes over the stage equations, and
//   the sparsity patterns (`NlsPattern`) that describe a stage system to it;
// - `tableau`, `tableau_data`: the coefficient records of the methods and their catalogue.
//
// FMUs cannot select this integrator: the flag check refuses "-s=gbode" and its shorthands. It is
// reached through its own interface.
//
// Conventions of the record: n states, s stages of the tableau, nzc zero-crossing functions;
// per-stage data are stage-major (stage j, state i at j*n + i); vectors keep the length set-up
// gave them for the life of the record. Everything runs on the thread that created the record;
// the model is reached only through the `Ode` handed to each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_solvers/gbode/conf.hpp"
#include "quarbel_solvers/gbode/ctrl.hpp"
#include "quarbel_solvers/gbode/interp.hpp"
#include "quarbel_solvers/gbode/linsol.hpp"
#include "quarbel_solvers/gbode/multirate.hpp"
#include "quarbel_solvers/gbode/nls.hpp"
#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/gbode/nls_hook.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/gbode/tableau_data.hpp"
#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers::gbode {

// The model's preparation of selective evaluation for the fast states (two-rate mode only):
// called with true when the fast method is implicit.
using BuildDags = std::function<std::uint8_t(bool)>;

// How a step call ended: the requested time reached (states interpolated there), one step taken
// in one-step output mode, or stopped at a located state event (`stop_time`).
struct StepOutcome {
  enum class Kind : std::uint8_t { Reached, Stepped, Stopped };
  Kind kind = Kind::Reached;
  double stop_time = 0.0;  // Stopped only
  friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
};

// The error text of an integration the step loop gave up (both abort messages are logged on
// LOG_STDOUT first).
inline constexpr std::string_view integrator_failed = "integrator failed";

// The abort messages of the step loop, written on LOG_STDOUT.
void min_step_failed();
void const_step_failed(double t, double h);

struct Gbode {
  // Solvers and tableau.
  std::optional<GbNlsGeneric> generic_nls;  // implicit method, -gbnls other than internal
  tableau::Tableau tableau;
  std::optional<GbNls> nls;                 // implicit method, -gbnls=internal
  std::unique_ptr<GbodeF> fast;             // two-rate mode only

  // State and stage vectors.
  std::vector<double> y, yt, y_cmp, y_cmp2;
  std::vector<double> y_left, k_left, y_right, k_right;
  std::vector<double> y_old, f_start, y_prev;
  std::vector<double> k_prev, k, stage_y;  // s*n each
  std::vector<double> y_hist, k_hist;      // 4*n each, newest first
  std::vector<double> t_hist;              // 4
  std::vector<double> y_hist_save, k_hist_save;  // 2*n each
  std::vector<double> t_hist_save;               // 2
  std::vector<double> stage_known;
  std::vector<double> err, err_scale, err_scaled;
  std::vector<double> err_hist, h_hist;  // 4 each, newest first
  std::vector<double> nominal;           // 1.0 until the caller writes the model's nominals
  std::vector<double> dense_weights;     // s
  std::vector<double> zc, zc_left, zc_right;  // nzc each
  std::vector<std::size_t> crossed;
  std::vector<double> y_event;
  std::vector<std::size_t> fast_states, slow_states, sort_index;

  // Configuration.
  double ctrl_filter = 1.0;
  double ratio = 0.0;
  GbMethod method = GbMethod::esdirk4;
  CtrlMethod ctrl = CtrlMethod::pid_h312;
  Interpolation interpolation = Interpolation::dense_output_errctrl;  // the effective one
  ErrMethod err_method = ErrMethod::default_;
  NlsMethod nls_method = NlsMethod::internal;
  bool ctrl_fhr = false;
  bool ctrl_evnt_reinit = false;
  std::int32_t err_order = 0;                   // order of the two-step estimator's fallback
  std::uint8_t err_estimator = no_estimator;    // its ErrMethod code, no_estimator when none
  std::size_t n = 0;
  double tol = 1e-6;
  double max_step = -1.0;      // no limit when not positive
  double initial_step = -1.0;  // automatic when negative
  bool no_restart = false;
  bool explicit_method = false;
  bool birate = false;
  std::int32_t ctrl_order = 0;
  std::size_t hist_len = 4;

  // Time, step and controller state.
  double t = 0.0;
  double t_left = 0.0, t_right = 0.0;
  double h = 0.0, h_last = 0.0, h_next = 0.0;
  double h_init = 0.0;  // the output interval, written by the caller after set-up
  double t_prev = std::numeric_limits<double>::infinity();
  double h_prev = 0.0;
  double t_event = 0.0;
  double t_reset = 0.0;                                 // start time, written by the caller
  double t_stop = std::numeric_limits<double>::max();   // stop time, written by the caller
  double t_next = std::numeric_limits<double>::max();   // pending stop time
  double err_max = 0.0;
  std::size_t stage = 0;
  double ratio_now = 0.0;
  std::size_t n_fast = 0, n_slow = 0;
  double err_slow = 0.0, err_fast = 0.0;
  std::int32_t call_count = -1;
  bool init_pending = true;
  bool restart_pending = false;
  bool fresh_start = false;
  bool fast_updated = false;

  // Statistics.
  std::uint64_t stat_steps = 0;
  std::uint64_t stat_calls = 0;
  std::uint64_t stat_jacobians = 0;
  std::uint64_t stat_err_fails = 0;
  std::uint64_t stat_conv_fails = 0;
  std::uint64_t stat_inner_calls = 0;

  Gbode();
  Gbode(Gbode&&) noexcept;
  Gbode& operator=(Gbode&&) noexcept;
  ~Gbode();

  // Builds the record for n states and nzc zero-crossing functions from the calling thread's
  // flags: the method's tableau, its error estimator, the stage solver of an implicit method
  // (the Jacobian from the model's `colors` colour groups and symbolic Jacobians when it has
  // them), the effective interpolation and the step-size limits, logging each decision on
  // LOG_SOLVER and the Jacobian fallbacks on LOG_STDOUT. Only tol[0] is used (1e-6 when not
  // positive). Fails with the flag or error-estimator text.
  static quarbel::Result<Gbode> make(std::size_t n, std::size_t nzc, std::size_t colors,
                                     bool has_symbolic_jac, bool has_adjoint_jac,
                                     std::array<double, 2> tol, BuildDags build_dags);

  // Marks the integration for a restart at the next step call and makes the internal stage
  // solver refresh its Jacobian and forget its convergence rates.
  void restart();

  // Copies `values` into the first entries of `nominal`; values beyond n are ignored.
  void set_nominals(std::span<const double> values);

  // Dense output over the last accepted step [t_left, t_right] at t, by `interpolation`: all
  // states, or the listed ones.
  void interpolate_step(std::span<double> out, double at);
  void interpolate_step_idx(std::span<double> out, std::span<const std::size_t> idx, double at);

  // The indices (ascending) whose three-valued sign (positive, negative, neither) of zc differs
  // from that of zc_left.
  std::vector<std::size_t> changed_crossings() const;

  // t_event := at, y_event := the dense output at `at`. `from_fast` takes the interpolation
  // data of the fast-state integrator.
  void latch_event_left(bool from_fast, double at);

  // The zero-crossing search over the last accepted step: evaluates the crossing functions at
  // t_right; when a sign changed, narrows the crossing down by bisection over the dense output
  // (budget from -mbi or the step length; -noRootFinding reports t_right) and latches the left
  // end. Returns the event time, or nothing without a change; hands the crossing values at the
  // left end of the last interval examined back to the model. A model error ends the search.
  quarbel::Result<std::optional<double>> find_event(Ode& ode);

  // Advances the integration towards t_target: (re)initialises from `time` and `states` when
  // the record is new or a restart is pending (choosing the initial step size), then attempts,
  // estimates, rejects or accepts steps with the configured controller, never passing t_bound or
  // t_stop, and looks for state events after every accepted step (in two-rate mode, over a step
  // that the inner integration has entered, only the inner integration looks, with its own fast
  // states, finishing the step's rest in the next call). On return `time` and `states`
  // (n values) hold the output point: the dense output at the requested time, the end of the
  // one step of -noEquidistantTimeGrid, or the located event. Model errors end the call with
  // their text; a step size below 1e-20, or a failed step with the constant controller, ends it
  // with `integrator_failed` after the abort message.
  quarbel::Result<StepOutcome> step(Ode& ode, double& time, std::span<double> states,
                                    double t_target, double t_bound);

  // One attempt from (t, y_old) with step h by the method family: writes y, k and stage_y.
  // False when a stage solve failed or the model raised a failure inside an evaluation.
  quarbel::Result<bool> dispatch_step(Ode& ode);

  // err[i] = h * sum_j (b[j] - bt[j]) * k[j*n + i].
  void embedded_estimate(std::span<const double> bt);

  // The predictor from the two newest history points at `at`: linear from the newest when their
  // times coincide, else their cubic Hermite polynomial.
  void extrapolate(std::span<double> out, double at);

  // Two-rate mode (`fast` present). The fast states are the first n_fast entries of
  // fast_states, the slow ones the first n_slow entries of slow_states.

  // Writes the statistics of the inner and the outer integration on LOG_STATS, as two blocks;
  // nothing without the fast-state integrator.
  void log_birate_stats();

  // The fast-state selection after an attempted slow step with the scaled errors err_scaled
  // (none of them NaN): partially orders sort_index so that position k = n - 1 - nearest(ratio
  // n) (clamped to [0, n - 1]) holds the k-th smallest error, and splits the states into fast
  // (error at least 1) and slow ones with their largest errors. Returns the error at position k,
  // which decides the slow step; 0 without states.
  double select_fast();

  // The inner integration of the fast states over the current slow step up to min(target,
  // t_right) (t_right for a NaN target); its model calls go to stat_inner_calls. Returns the
  // time of a zero crossing located inside it (t, y_old and the inner start then move there),
  // else nothing. Model and stage-solver errors end it with their text; an inner step below
  // 1e-20 with `integrator_failed`.
  quarbel::Result<std::optional<double>> gbodef_main(Ode& ode, double target);
  quarbel::Result<std::optional<double>> gbodef_main_impl(Ode& ode, double target);

  // One attempted inner step of size fast->h from fast->t by the fast method's family, with its
  // error estimate: false when the stage equations or the estimate failed.
  quarbel::Result<bool> gbodef_dispatch(Ode& ode);

  // The slow components of v from the slow cache, interpolated from the slow step on first use:
  // which 0 at the inner step's start, 1 at its end, 2 at the time of stage `stage`. Only the
  // slow states the fast equations read (fast->coupled_slow) are interpolated and written.
  void slow_cache_apply(int which, std::size_t stage, std::span<double> v);

  // The error estimate of an inner step into fast->err (fast states) with its order in
  // fast->ctrl_order; false when the estimator cannot run.
  quarbel::Result<bool> gbf_estimate_error(Ode& ode);
  // fast->err[i] = h sum_l (b_l - bt_l) k_l,i for the fast states, as is when `keep_sign`, else
  // its absolute value.
  void gbf_embedded_estimate(bool keep_sign);
  // The contractive filter (`filter`) or defect estimate through the fast internal solver.
  quarbel::Status gbf_contractive(Ode& ode, bool filter);

  // Dense output of the fast-state integrator over its last accepted inner step at `at`: all
  // states, or the listed ones.
  void interpolate_gbf_all(std::span<double> out, double at);
  void interpolate_gbf_idx(std::span<double> out, std::span<const std::size_t> idx, double at);

 private:
  // The step size of the last stage solve: the stage solvers refactorise when it changes.
  double h_solved = 0.0;
  // Model call count from which the current step call's calls are still to be counted.
  std::uint64_t calls_counted_from = 0;
  enum class Estimate : std::uint8_t { computed, unavailable };
  quarbel::Result<StepOutcome> step_calls(Ode& ode, double& time, std::span<double> states,
                                          double t_target, double t_bound);
  quarbel::Status reinitialise(Ode& ode, double time, std::span<const double> states);
  // Ends a step call at the pending event time t_next (t and y_old are there).
  quarbel::Result<StepOutcome> end_at_event(Ode& ode, double& time, std::span<double> states);
  quarbel::Result<bool> attempt(Ode& ode);
  quarbel::Result<bool> richardson_attempt(Ode& ode);
  quarbel::Result<bool> explicit_diagonal_step(Ode& ode);
  quarbel::Result<bool> fully_implicit_step(Ode& ode);
  quarbel::Result<bool> multistep_step(Ode& ode);
  void predict_stage(std::size_t j, double t_j, std::span<double> x);
  void keep_fast_start(std::span<double> x) const;
  bool previous_step_usable() const;
  void assemble_result();  // y := y_old + h sum_j b_j k_j
  quarbel::Result<Estimate> estimate_error(Ode& ode);
  double error_norm();
  void interpolation_error();
  void push_history(double at, std::span<const double> y_at, std::span<const double> k_at);
  // The crossing changed over [t_lo, t_hi]: the bracket [t_a, t_b] found by bisection over the
  // dense output (the two-rate state when `from_fast`), the crossing values at t_a in zc_left.
  quarbel::Result<std::pair<double, double>> bisect_crossing(Ode& ode, double t_lo, double t_hi,
                                                             bool from_fast);
  // Two-rate mode: the slow states from the slow step's dense output, the fast ones from the
  // fast-state integrator's.
  void two_rate_state(std::span<double> out, double at);
  // The slow integrator takes over the results of an inner integration that reached t_right.
  quarbel::Status take_over_fast(Ode& ode);
  void fast_reinitialise();
  void fast_set_change(Ode& ode);
  // fast->coupled_slow for the current fast and slow sets.
  void find_coupled_slow(const Ode& ode);
  double fast_error_norm();
  quarbel::Result<bool> fast_richardson(Ode& ode);
  quarbel::Result<bool> fast_explicit_diagonal(Ode& ode);
  quarbel::Result<bool> fast_fully_implicit(Ode& ode);
  quarbel::Result<bool> fast_multistep(Ode& ode);
  void fast_predict(std::size_t i, double t_i, std::span<double> z_pred);
  void fast_history_guess(double t_i, std::span<double> z_hist);
};

}  // namespace quarbel_solvers::gbode
