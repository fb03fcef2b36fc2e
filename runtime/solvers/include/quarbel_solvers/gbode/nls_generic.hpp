// The generic stage-equation solve of the generic Runge-Kutta integrator, used when the stage
// equations go to "newton", "kinsol" or "experimental-kinsol" instead of the internal solver.
// The equations are seen through `GbResidual`: one stage of a diagonally implicit method or the
// multistep corrector (`StageResidual`, n unknowns) or all stages of a fully implicit method
// (`IrkResidual`, s*n unknowns, stage-major). `GbNlsGeneric` solves them through the installed
// hook (`nls_hook::HOOK`) when there is one, otherwise with its own damped Newton iteration on a
// dense iteration matrix; a failed attempt is retried along a ladder of start values,
// Jacobian-update periods and tolerances.
//
// Conventions: n states, N unknowns; matrices column-major (entry (r, c) of an m x m matrix at
// c*m + r). Spans must hold at least the entries named; fewer is a programming error, reported
// on standard error ("gbode nls_generic: ...") before the process aborts. Model evaluations run
// inside the model's error window; a failure caught there counts as a failed evaluation.
// Everything runs on the thread that steps the integrator; the model is borrowed per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_solvers/gbode/conf.hpp"
#include "quarbel_solvers/gbode/linsol.hpp"
#include "quarbel_solvers/gbode/nls_hook.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers::gbode {

// The failure text of a refused Jacobian-vector product.
inline constexpr std::string_view jacobian_product_text =
    "##GBODE## the model could not multiply by its Jacobian";

// The retry ladder of the "kinsol" and "experimental-kinsol" stage solves.
struct Ladder {
  std::array<std::int32_t, 4> phases{10, 3, 1, 1};  // update period per phase, 0 = skip it
  double tol = 1e-12;                               // T
  std::int32_t max_iter = 20;                       // M, never negative

  // From the calling thread's flags: -newtonJacUpdates, the larger of -newtonFTol and
  // -newtonXTol (an absent or not-a-number value counts as 1e-12) and -newtonMaxSteps (a value
  // below 1 taken as 0).
  static Ladder from_flags();
};

// -newtonFTol of the calling thread, 1e-12 when absent.
double newton_ftol_flag();

// One hooked attempt: (start vector, tolerance, iteration limit, update period, first phase)
// → success.
using AttemptFn = std::function<bool(std::span<const double> start, double tol,
                                     std::uint32_t max_iter, std::uint32_t jac_update,
                                     bool first_attempt)>;

// The retry ladder over hooked attempts, with M' = max(M, 10 * size): phase 1 (first start, T,
// M), phase 2 (first start, T, M'), phase 3 (second start, T, M'), phase 4 (a copy of x, 10 T,
// M'); a phase with period 0 is skipped, the first success ends the ladder. Writes the retry
// lines of LOG_GBODE_NLS (phases 2 and 3) and LOG_STDOUT (phase 4) when those streams are
// active. False when no phase ran or succeeded.
bool kinsol_ladder(const Ladder& ladder, std::size_t size,
                   std::array<std::span<const double>, 3> starts, std::span<const double> x,
                   const AttemptFn& attempt);

// A system F(x) = 0 of N unknowns built from the model's right-hand side.
class GbResidual {
 public:
  virtual ~GbResidual() = default;
  // N.
  virtual std::size_t size() const = 0;
  // out := F(x); the model's error text, or a failure caught in its error window, is returned.
  virtual quarbel::Status eval(Ode& model, std::span<const double> x, std::span<double> out) = 0;
  // out (N*N) := dF/dx built from the n x n model Jacobian `jacobian`.
  virtual void assemble(std::span<const double> jacobian, std::size_t n,
                        std::span<double> out) const = 0;
  // The pattern of dF/dx from the model's rows per column and colour groups.
  virtual nls_hook::NlsPattern pattern(const nls_hook::Columns& rows,
                                       const IndexLists& groups) const = 0;
  // The values of dF/dx in the order of `pattern` from one Jacobian-vector product per colour
  // group; false when the model refuses a product.
  virtual bool csc_jacobian(Ode& model, std::span<const double> x,
                            std::span<const double> reference,
                            const nls_hook::NlsPattern& pattern, std::span<double> values) = 0;
};

// One stage: F(x) = gamma_h * f(t, x) + known - scale * x (n unknowns).
class StageResidual final : public GbResidual {
 public:
  std::vector<double> f_work;        // model derivative, grown to n on demand
  std::span<const double> known;     // n entries, borrowed
  double t = 0.0;
  double gamma_h = 0.0;
  double scale = 1.0;

  std::size_t size() const override { return known.size(); }
  quarbel::Status eval(Ode& model, std::span<const double> x, std::span<double> out) override;
  void assemble(std::span<const double> jacobian, std::size_t n,
                std::span<double> out) const override;
  nls_hook::NlsPattern pattern(const nls_hook::Columns& rows,
                               const IndexLists& groups) const override;
  // The reference vector is not used: the products are taken at x.
  bool csc_jacobian(Ode& model, std::span<const double> x, std::span<const double> reference,
                    const nls_hook::NlsPattern& pattern, std::span<double> values) override;
};

// All stages of a fully implicit step: F_j = y_old - Y_j + h sum_l a_jl K_l with
// K_l = f(t + c_l h, Y_l), except K_0 = f_first when the tableau's first stage is the
// derivative at the step start.
class IrkResidual final : public GbResidual {
 public:
  const tableau::Tableau* tableau = nullptr;  // borrowed
  std::span<const double> y_old;              // n entries, borrowed
  std::size_t n = 0;
  std::vector<double> f_first;  // n: the derivative at the step start
  std::vector<double> k_work;   // s*n stage derivatives
  double t = 0.0;               // step start
  double h = 0.0;

  // The residual of `tab` for n states; f_first zero, k_work sized.
  static IrkResidual make(const tableau::Tableau& tab, std::span<const double> y_old, double t,
                          double h);

  std::size_t size() const override { return tableau->stages * n; }
  quarbel::Status eval(Ode& model, std::span<const double> x, std::span<double> out) override;
  // One model Jacobian for every block: also block column 0 of a tableau whose first stage is
  // the step-start derivative holds h a_j0 J.
  void assemble(std::span<const double> jacobian, std::size_t n,
                std::span<double> out) const override;
  // The model groups are not used: the columns are coloured stage by stage.
  nls_hook::NlsPattern pattern(const nls_hook::Columns& rows,
                               const IndexLists& groups) const override;
  // Products at the stages of `reference` (s*n), not at x.
  bool csc_jacobian(Ode& model, std::span<const double> x, std::span<const double> reference,
                    const nls_hook::NlsPattern& pattern, std::span<double> values) override;
};

// The outcome of GbNlsGeneric::solve.
struct GenericSolve {
  bool failed = true;  // true: not solved, x holds no usable solution
};

struct GbNlsGeneric {
  std::optional<Ladder> ladder;            // present for kinsol and experimental-kinsol
  std::vector<double> jacobian;            // n*n model Jacobian of the own Newton
  std::vector<double> iteration_matrix;    // N*N dF/dx
  std::vector<double> f_point;             // n: derivative at the Jacobian point
  std::optional<nls_hook::NlsPattern> hook_pattern;  // built at the first hooked solve
  std::optional<GbLu> lu;                  // factorisation of iteration_matrix
  std::size_t n = 0;
  std::size_t n_unknowns = 0;
  double newton_tol = 1e-12;               // -newtonFTol: tolerance without a ladder
  std::uint64_t jacobian_evaluations = 0;  // own factorisations plus the hook's counts
  bool use_model_jacobian = false;
  NlsMethod nls_method = NlsMethod::newton;

  // The solver of n states and N unknowns for `method` (newton, kinsol or experimental-kinsol),
  // with the ladder and tolerance of the calling thread's flags.
  static GbNlsGeneric make(std::size_t n, std::size_t n_unknowns, NlsMethod method,
                           bool use_model_jacobian);

  // Solves F(x) = 0 through the hook when one is installed, else with the own ladder (with
  // `ladder`) or the own candidate search (without). starts: first, second and third start
  // vectors (N each); nominal: n state nominals; t: time of the model Jacobian.
  GenericSolve solve(Ode& model, GbResidual& residual, double t,
                     std::array<std::span<const double>, 3> starts,
                     std::span<const double> nominal, std::span<double> x);

  // The damped Newton iteration from x; true when converged to `tol`.
  bool newton(Ode& model, GbResidual& residual, double t, std::span<double> x, double tol,
              std::uint32_t max_iter, std::uint32_t jac_update, bool force_factor);

  // Evaluates the model Jacobian at (t, x[0..n)), assembles and factorises the iteration
  // matrix. An error text leaves `lu` as it was.
  quarbel::Status factor_at(Ode& model, GbResidual& residual, double t,
                            std::span<const double> x);

  // The hooked solve (HOOK must be set).
  bool solve_hooked(Ode& model, GbResidual& residual,
                    std::array<std::span<const double>, 3> starts,
                    std::span<const double> nominal, std::span<double> x);

 private:
  bool own_ladder(Ode& model, GbResidual& residual, double t,
                  std::array<std::span<const double>, 3> starts, std::span<double> x);
  bool candidate_search(Ode& model, GbResidual& residual, double t,
                        std::array<std::span<const double>, 3> starts,
                        std::span<const double> nominal, std::span<double> x);
};

namespace nls_generic {

// Whether two vectors differ: in length, or in an entry not equal as a real (NaN differs).
bool differ(std::span<const double> a, std::span<const double> b);

// `size` entries: entry i is values[i mod n], or `fallback` where values has no such entry.
std::vector<double> repeat_per_state(std::span<const double> values, std::size_t n,
                                     std::size_t size, double fallback);

}  // namespace nls_generic

}  // namespace quarbel_solvers::gbode
