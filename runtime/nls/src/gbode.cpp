#include "quarbel_nls/gbode.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "contract_violation.hpp"
#include "quarbel_nls/flags.hpp"
#include "quarbel_nls/kinsol.hpp"
#include "quarbel_nls/newton.hpp"
#include "quarbel_nls/solver_caches.hpp"

namespace quarbel_nls {

namespace nls_hook = quarbel_solvers::gbode::nls_hook;
using nls_hook::GbNlsRequest;

namespace {

// The index under which stage systems appear in log lines and reports.
constexpr std::uint32_t stage_equation_index = 0xFFFFFFFFu;

void require(bool ok) {
  if (!ok) detail::contract_violation("length mismatch");
}

void check_lengths(const GbNlsRequest& q) {
  require(q.x.size() == q.size && q.solution.size() == q.size && q.nominal.size() == q.size);
}

// Counts each call of the request's Jacobian; does nothing without one.
JacobianFn counted_jacobian(const GbNlsRequest& q) {
  return [&q](std::span<const double> x, std::span<double> values) {
    if (!q.jacobian) return;
    flags().jacobian_evals.fetch_add(1);
    q.jacobian(x, values);
  };
}

// The request's residual, reporting an evaluation with a value that is not finite (the
// integrator's answer after a model failure) as invalid, so that KINSOL treats it as a
// recoverable failure instead of stepping along a non-finite direction.
ResidualFn checked_residual(const GbNlsRequest& q) {
  return [&q](std::span<const double> x, std::span<double> f) {
    q.residual(x, f);
    if (std::any_of(f.begin(), f.end(), [](double v) { return !std::isfinite(v); }))
      flags().last_eval_invalid.store(1);
  };
}

// Clears the evaluation mark for a stage solve and gives the caller's back afterwards.
struct KeepInvalidMark {
  std::int32_t saved = flags().last_eval_invalid.exchange(0);
  ~KeepInvalidMark() { flags().last_eval_invalid.store(saved); }
};

// The KINSOL settings the integrator chose, on a solver that must not retry on its own.
template <class S>
void configure(S& solver, const GbNlsRequest& q) {
  solver.set_retry(false);
  KINSetNumMaxIters(solver.mem(), static_cast<long>(q.max_iters));
  KINSetNoInitSetup(solver.mem(), q.no_init_setup != 0 ? SUNTRUE : SUNFALSE);
  KINSetMaxSetupCalls(solver.mem(), static_cast<long>(q.max_setup_calls));
  KINSetFuncNormTol(solver.mem(), q.ftol);
}

// The slot's solver: one built for another size or non-zero count is dropped, none is built.
template <class S>
std::unique_ptr<S> take_slot(SolverCache<S>& cache, const GbNlsRequest& q) {
  std::unique_ptr<S> solver = cache.take(q.slot);
  if (solver && (solver->n() != q.size || solver->nnz() != q.rows.size())) solver.reset();
  if (!solver) solver = S::create(q.size, q.rows.size());
  return solver;
}

bool solve_newton(GbNlsRequest& q) {
  require(q.start.size() == q.size);
  std::vector<double> w(q.x.begin(), q.x.end());
  auto& store = solver_caches().gb_res_scaling;
  if (store.size() <= q.slot) store.resize(std::size_t{q.slot} + 1);
  std::vector<double>& scaling = store[q.slot];
  if (scaling.size() != q.size) scaling.assign(q.size, 0.0);
  const std::vector<double> sign(q.size, 1.0);
  static const JacobianFn unused = [](std::span<const double>, std::span<double>) {};
  if (!solve_newton_c(q.size, w, q.start, q.nominal, sign, scaling, false, q.residual, unused,
                      false)) {
    return false;
  }
  std::copy(w.begin(), w.end(), q.solution.begin());
  return true;
}

}  // namespace

namespace kinsol {

bool gb_solve(GbNlsRequest& q) {
  check_lengths(q);
  SolverCache<sun::Solver>& cache = solver_caches().gb_kin;
  const KinsolRequest request{q.starts, q.rows, q.colors, q.max, q.min, q.rows.size()};
  std::unique_ptr<sun::Solver> solver = take_slot(cache, q);
  if (!solver) return false;
  configure(*solver, q);
  const KeepInvalidMark keep;
  const bool solved =
      solver->solve(q.x, q.nominal, request, q.time, q.solution, stage_equation_index,
                    static_cast<bool>(q.jacobian), checked_residual(q), counted_jacobian(q));
  cache.put(q.slot, std::move(solver));
  return solved;
}

bool gb_b_solve(GbNlsRequest& q) {
  check_lengths(q);
  SolverCache<sun::BSolver>& cache = solver_caches().gb_kin_b;
  std::vector<double> last(q.x.begin(), q.x.end());
  std::unique_ptr<sun::BSolver> solver = take_slot(cache, q);
  if (!solver) return false;
  configure(*solver, q);
  const KeepInvalidMark keep;
  const ResidualFn checked = checked_residual(q);
  // The residual scale comes from the Jacobian at the point of the latest residual evaluation.
  const ResidualFn recording = [&](std::span<const double> x, std::span<double> f) {
    require(x.size() == last.size());
    std::copy(x.begin(), x.end(), last.begin());
    checked(x, f);
  };
  const LoadGuessFn source = [&](std::span<double> x) {
    require(x.size() == last.size());
    std::copy(last.begin(), last.end(), x.begin());
  };
  const JacobianFn jacobian = q.jacobian ? counted_jacobian(q) : JacobianFn{};
  const bool solved = solver->solve(q.x, q.start, q.nominal, q.time, q.starts, q.rows, q.solution,
                                    stage_equation_index, source, recording, jacobian);
  cache.put(q.slot, std::move(solver));
  return solved;
}

}  // namespace kinsol

namespace gbode {

std::int32_t solve(GbNlsRequest& q) {
  const std::uint64_t before = flags().jacobian_evals.load();
  bool solved = false;
  switch (q.method) {
    case nls_hook::NEWTON:
      check_lengths(q);
      solved = solve_newton(q);
      break;
    case nls_hook::KINSOL:
      solved = kinsol::gb_solve(q);
      break;
    case nls_hook::EXPERIMENTAL_KINSOL:
      solved = kinsol::gb_b_solve(q);
      break;
    default:
      break;
  }
  q.jac_evals = flags().jacobian_evals.load() - before;
  return solved ? 1 : 0;
}

void install() {
  nls_hook::HOOK.store(&solve);
}

}  // namespace gbode

}  // namespace quarbel_nls
