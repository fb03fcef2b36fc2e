// The fast-state stage solve of the two-rate mode of the generic Runge-Kutta integrator: the
// implicit stage equations of the fast-state integrator, solved for the fast states only while
// the slow states hold values interpolated from the slow step. `GbfNls` hands a stage to the
// installed hook (`nls_hook::HOOK`, system slot 1) or runs its own damped Newton iteration on a
// dense iteration matrix, with the retry ladder of the generic stage solve.
//
// Conventions: n model states, m fast states; the fast variables z are compact (entry k belongs
// to model state fast_states[k]); matrices are m x m, column-major. A stage, a start candidate
// or z whose size does not match the solver's m is a programming error, reported on standard
// error ("gbode multirate: ...") before the process aborts. Everything runs on the thread that
// steps the integrator; the model is borrowed per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_solvers/gbode/conf.hpp"
#include "quarbel_solvers/gbode/linsol.hpp"
#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/gbode/nls_hook.hpp"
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

}  // namespace quarbel_solvers::gbode
