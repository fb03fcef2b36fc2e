// The two-rate mode of the generic Runge-Kutta integrator: the fast-state integrator `GbodeF`
// that re-integrates the states whose error reached the tolerance across each accepted slow
// step, its cache of slow states interpolated from the slow step (`SlowCache`), and the
// fast-state stage solve: the implicit stage equations of the fast-state integrator, solved for
// the fast states only while the slow states hold values interpolated from the slow step.
// `GbfNls` hands a stage to the installed hook (`nls_hook::HOOK`, system slot 1) or runs its own
// damped Newton iteration on a dense iteration matrix, with the retry ladder of the generic
// stage solve. The inner integration itself runs as operations of `Gbode` (gbode.hpp).
//
// Conventions: n model states, m fast states; the fast variables z are compact (entry k belongs
// to model state fast_states[k]); matrices are m x m, column-major. A stage, a start candidate
// or z whose size does not match the solver's m is a programming error, reported on standard
// error ("gbode multirate: ...") before the process aborts. Everything runs on the thread that
// steps the integrator; the model is borrowed per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_solvers/gbode/conf.hpp"
#include "quarbel_solvers/gbode/linsol.hpp"
#include "quarbel_solvers/gbode/nls.hpp"
#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/gbode/nls_hook.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers::gbode {

// One stage equation of the fast states, built by the caller:
// r_k(z) = gamma_h * f_{i_k}(t, state with the fast entries := z) + known[i_k] - scale * z_k.
struct MrStage {
  std::span<const double> known;             // n, indexed by model state (fast entries read)
  std::span<double> state;                   // n: slow entries held, fast entries overwritten
  std::span<const std::size_t> fast_states;  // m model indices, the order of z
  double t = 0.0;                            // stage time
  double gamma_h = 0.0;                      // a_ii h for a stage, b_q h for a multistep point
  double scale = 1.0;                        // 1 for a stage, c_q for a multistep point

  // Writes z into the fast entries of `state`, evaluates the fast derivatives (Ode::eval_fast,
  // inside the model's error window) into `derivative` (n) and r (m). The model's error text,
  // or a failure caught in the window, is returned.
  quarbel::Status residual(Ode& ode, std::span<const double> z, std::span<double> r,
                           std::span<double> derivative) const;
};

class GbfNls {
 public:
  std::optional<Ladder> ladder;    // present for kinsol and experimental-kinsol
  std::vector<double> jacobian;    // m*m: fast rows of df/dy over the fast states
  std::vector<double> iteration_matrix;  // gamma_h * jacobian - scale * I
  nls_hook::Columns col_rows;      // per fast column its fast row positions
  std::vector<std::vector<std::uint32_t>> groups;  // colour groups of fast columns
  std::vector<double> f_full;      // n: model derivative at the Jacobian point
  std::optional<std::vector<std::size_t>> hook_fast;  // fast list of hook_pattern
  nls_hook::NlsPattern hook_pattern;                  // pattern handed to the hook
  std::optional<GbLu> lu;          // factorisation of iteration_matrix
  double rtol = 0.0;               // the integrator tolerance
  std::size_t n_fast = 0;          // m
  double newton_tol = 1e-12;       // -newtonFTol: base tolerance of the plain path
  std::uint64_t jacobian_evaluations = 0;  // assemblies plus the hook's counts
  bool use_model_jacobian = false;
  bool pattern_dirty = true;       // col_rows and groups must be rebuilt
  NlsMethod nls_method = NlsMethod::newton;

  // The solver for the fast -gbfnls value `method` (newton, kinsol or experimental-kinsol),
  // with the ladder and tolerance of the calling thread's flags; `tol` is the integrator
  // tolerance.
  static GbfNls make(NlsMethod method, bool use_model_jacobian, double tol);

  // The fast set now has m states: zero matrices, no factorisation, colouring rebuilt.
  void resize(std::size_t m);
  // After an integrator restart: the factorisation is dropped.
  void restart() { lu.reset(); }

  // Solves the stage from the candidates c0, c1, c2 (m each) into z (m). True: solved, and
  // `derivative` (n) holds the model derivative of the last residual evaluation. An error text
  // only from the own Newton's final evaluation after convergence.
  quarbel::Result<bool> solve_stage(Ode& ode, MrStage& stage, std::span<const double> nominal,
                                    std::span<const double> c0, std::span<const double> c1,
                                    std::span<const double> c2, std::span<double> z,
                                    std::span<double> derivative);

  // The damped Newton iteration from z. refresh: iterations between assemblies (the largest
  // value: never); fresh: assemble at the start.
  quarbel::Result<bool> newton_generic(Ode& ode, MrStage& stage, std::span<const double> nominal,
                                       std::span<double> z, std::span<double> derivative,
                                       double tol, std::uint32_t limit, std::uint32_t refresh,
                                       bool fresh);

  // Rebuilds jacobian, iteration_matrix and lu at z.
  quarbel::Status assemble_generic(Ode& ode, MrStage& stage, std::span<const double> nominal,
                                   std::span<const double> z, std::span<double> derivative);

  // The hooked path (HOOK must be set): never an error; model failures make it unsolved.
  bool solve_stage_hooked(Ode& ode, MrStage& stage, std::span<const double> nominal,
                          std::span<const double> c0, std::span<const double> c1,
                          std::span<const double> c2, std::span<double> z,
                          std::span<double> derivative);

  // What the callables of one hooked solve share.
  struct HookCall {
    GbfNls& self;
    Ode& ode;
    MrStage& stage;
    std::span<double> derivative;
    bool failed = false;            // a model failure during the current attempt
    std::uint64_t evaluations = 0;  // the hook's counts over the ladder
  };
  // The residual for the hook: NaN in every entry once the model failed in this attempt.
  static void hook_residual(HookCall& call, std::span<const double> z, std::span<double> out);
  // The iteration matrix in the order of hook_pattern from one product per colour group; NaN
  // values when the model refuses a product.
  static void hook_jacobian(HookCall& call, std::span<const double> z, std::span<double> values);

  // One hook call with the per-attempt settings of a ladder phase (all 0 without a ladder):
  // success when the hook reports it and the model did not fail.
  bool hook_solve_step(HookCall& call, std::span<const double> start,
                       std::span<const double> alt, std::span<double> z, double tol,
                       std::uint32_t max_iter, std::uint32_t jac_update, bool first_attempt);

 private:
  void rebuild_hook_pattern(Ode& ode, const MrStage& stage);
  void rebuild_colouring(Ode& ode, const MrStage& stage);
  std::vector<double> scales_, lower_, upper_;  // per fast state, for the hook
};

// The kind of the fallback estimator when there is none.
inline constexpr std::uint8_t no_estimator = 255;

// The slow states interpolated from the slow step at the times one inner step needs: s + 2
// slots of n values. Logical slot j < s belongs to stage j (time t + c_j h); `left_slot` (time t)
// is the last stage whose node is exactly 0, else s; `right_slot` (time t + h) the last stage
// whose node is exactly 1, else s + 1, so that stages on an end of the step share its slot.
struct SlowCache {
  std::vector<double> values;       // (s + 2) * n, physical slot p at p * n
  std::vector<std::uint8_t> valid;  // s + 2
  std::size_t stages = 0;
  std::size_t head = 0;  // rotation: logical slot j is physical (j + head) mod (s + 2)
  std::size_t left_slot = 0, right_slot = 0;
  std::uint64_t fills = 0;  // interpolations made, over the life of the cache

  // An invalid cache for a tableau with nodes c and n states.
  static SlowCache make(std::span<const double> c, std::size_t n);
  std::size_t physical(std::size_t logical) const { return (logical + head) % (stages + 2); }
  // Every slot invalid, no rotation.
  void invalidate();
  // After a failed or rejected attempt (the step size changes): only the left end stays.
  void keep_left();
  // After an accepted inner step: the old right end becomes the new left end, the rest is
  // invalid.
  void rotate();
};

// The fast-state integrator: a complete Runge-Kutta integrator over the fast states of the
// current slow step. Vectors indexed by model state hold n entries (only the fast ones are
// computed); "compact" vectors hold m entries per stage in the order of the fast-state list.
struct GbodeF {
  std::optional<GbfNls> generic_nls;  // implicit fast method, -gbfnls other than internal
  tableau::Tableau tableau;
  std::vector<double> y, y_old, yt;
  std::vector<double> y_left, k_left, y_right, k_right;
  std::vector<double> y_prev;      // compact: fast states at the start of the last accepted step
  std::vector<double> k_prev;      // compact stage derivatives of the last accepted step
  std::vector<double> y_old_fast;  // compact fast states of y_old
  std::vector<double> k_fast;      // compact stage derivatives of the current attempt
  std::vector<double> k, stage_y;  // s * n, stage-major
  std::vector<double> stage_known;
  std::vector<double> err, err_scale, err_scaled;
  std::vector<double> err_hist, h_hist, t_hist;  // 4 each, newest first
  std::vector<double> y_hist, k_hist;            // 4 * n each
  std::vector<double> dense_weights;             // s
  SlowCache slow_cache;
  std::vector<std::size_t> prepared_fast;  // the fast set the model and the solver are prepared for
  // The slow states that the fast states' equations read (by the model's sparsity; all slow
  // states without one): the slow cache interpolates only these.
  std::vector<std::size_t> coupled_slow;
  std::optional<GbNls> nls;                // implicit fast method, -gbfnls=internal
  std::int32_t err_order = 0;                  // order of the two-step estimator's fallback
  std::uint8_t err_estimator = no_estimator;   // its ErrMethod code
  double t = 0.0, t_left = 0.0, t_right = 0.0;
  double h = 0.0, h_last = 0.0;
  double t_prev = std::numeric_limits<double>::infinity();
  double h_prev = 0.0;
  double h_solved = 0.0;  // step size of the last stage solve: the solvers refactorise on change
  std::uint64_t stat_steps = 0;
  std::uint64_t stat_calls = 0;
  std::uint64_t stat_full_calls = 0;
  std::uint64_t stat_err_fails = 0;
  std::uint64_t stat_conv_fails = 0;
  std::uint64_t stat_fast_changes = 0;
  std::int32_t ctrl_order = 0;
  bool explicit_method = false;
  bool has_accepted = false;
  bool restart_pending = false;
  NlsMethod nls_method = NlsMethod::internal;
  GbMethod method = GbMethod::esdirk4;
  Interpolation interpolation = Interpolation::dense_output;
  CtrlMethod ctrl = CtrlMethod::pid_h312;
  ErrMethod err_method = ErrMethod::default_;
};

}  // namespace quarbel_solvers::gbode
