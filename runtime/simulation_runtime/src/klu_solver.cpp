// The sparse solve of the linear systems with KLU.
//
// Generated functions called here may leave by a non-local jump: the solve keeps its work in
// the system's KluData and builds its texts only after the last generated call.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <string>

#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/systems.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/sysstat.hpp"

namespace quarbel_simulation_runtime::systems {

namespace warn_once_unsupported_lss {
// Process-wide flag shared by every linear system. The exchange in solve_klu lets just the first
// caller that sees it false print the notice, even when several threads arrive together.
std::atomic<bool> WARNED{false};
}  // namespace warn_once_unsupported_lss

namespace {

namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_LS;
using quarbel_solvers::LOG_LS_V;
using quarbel_solvers::LOG_STDOUT;

// KLU's status for a pattern that could not be analysed.
constexpr int ANALYSIS_FAILED = -3;

// The system as KLU gets it: the start values, the compressed structure and the right-hand side.
void log_system(const SIM_DATA* data, const LINEAR_SYSTEM_DATA* s, const KluData& k,
                const double* x, std::size_t n) {
  log::info(LOG_LS_V, true, "Old solution x:");
  log_vars(data, s, x, 6);
  log::close(LOG_LS_V);
  log::info_fmt(LOG_LS_V, true, "Matrix A n_rows = {}", n);
  // The second condition keeps k.ap[j + 1] inside the array when k.ap holds fewer than n + 1
  // starts.
  for (std::size_t j = 0; j < n && j + 1 < k.ap.size(); ++j) {
    log::info_fmt(LOG_LS_V, false, "{}. Ap => {} -> {}", j, k.ap[j], k.ap[j + 1]);
    // Starts left inconsistent by the generated code are shown only as far as they lie inside.
    const auto end = std::min<std::size_t>(static_cast<std::size_t>(std::max(k.ap[j + 1], 0)),
                                           std::min(k.ai.size(), k.ax.size()));
    // A negative start is raised to 0. With starts -2 and 3 and five stored entries, this prints
    // entries 0 to 2.
    for (auto e = static_cast<std::size_t>(std::max(k.ap[j], 0)); e < end; ++e) {
      log::info_fmt(LOG_LS_V, false, "A[{},{}] = {}", j, k.ai[e], log::f(0, 6, k.ax[e]));
    }
  }
  log::close(LOG_LS_V);
  for (std::size_t i = 0; i < n; ++i) {
    log::info_fmt(LOG_LS_V, false, "b[{}] = {}", i, log::e(0, 6, s->rhs[i]));
  }
}

// The count is raised before the warning, so the number compared with warningLimit already
// includes this failure.
void status_failure(const SIM_DATA* data, LINEAR_SYSTEM_DATA* s, int status) {
  ++s->failedSolveCount;
  log::warning_with_limit_fmt(
      LOG_STDOUT, s->failedSolveCount, static_cast<uint64_t>(data->state->warningLimit),
      "Failed to solve linear system of equations (no. {}) at time {:.6f}, system status {}.",
      s->equationIndex, data->slots[0]->time, status);
}

// Returns 0 on success, with the solution written over s->rhs. Otherwise it returns the
// factorization's own status, or ANALYSIS_FAILED if that status is 0, so a failure can never look
// like success.
int factor_and_solve(KluData& k, LINEAR_SYSTEM_DATA* s, bool reuse, bool torn) {
  const std::size_t n = static_cast<std::size_t>(k.n);
  // The analysis depends on the pattern alone and is kept in k for later calls, which therefore
  // must bring the same pattern. After a failed analysis the flag stays false and the next call
  // tries again.
  if (!k.analysed) {
    auto f = quarbel_solvers::klu::real::Factorization::analyze(k.n, k.ap, k.ai);
    if (!f) return ANALYSIS_FAILED;
    k.factorization = std::move(*f);
    k.analysed = true;
  }
  auto& f = *k.factorization;
  // With reuse set, the solve relies on the factors an earlier call left in k.
  if (!reuse && !f.factor(k.ap, k.ai, k.ax)) return f.status() != 0 ? f.status() : ANALYSIS_FAILED;
  std::span<double> b(s->rhs, n);
  // KLU reads compressed columns. The torn pattern is stored by columns, so solve fits.
  // fillMatrix's structure is by rows: row 0 with entries in columns 0 and 1 looks to KLU like
  // column 0 with rows 0 and 1, the transpose, and tsolve undoes that.
  const auto solved = torn ? f.solve(b) : f.tsolve(b);
  if (!solved) return f.status() != 0 ? f.status() : ANALYSIS_FAILED;
  return 0;
}

}  // namespace

// Returns 1 when solved and 0 on failure. A torn system takes one Newton step from the start
// values in x; any other gets its solution directly. x keeps its start values when the
// factorization or solve fails, but already holds the corrected values when the final residual
// check fails.
int32_t solve_klu(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s, double* x, bool reuse) {
  auto& k = *static_cast<KluData*>(s->solverStorage);
  const std::size_t n = s->size > 0 ? static_cast<std::size_t>(s->size) : 0;
  const bool torn = s->tornWithJacobian == 1;
  const int32_t method = data->state->sparseLinearMethod;
  if (method != 3 && !warn_once_unsupported_lss::WARNED.exchange(true)) {
    log::info_fmt(LOG_LS, false,
                  "-lss: {} sparse linear solver is not served by this runtime; using klu.",
                  method == 2 ? "lis" : "the requested");
  }
  if (log::active(LOG_LS)) {
    log::info_fmt(LOG_LS, false,
                  "Start solving Linear System {} (size {}) at time {} with Klu Solver",
                  s->equationIndex, s->size, quarbel_solvers::format_g(data->slots[0]->time, 6));
  }
  if (!torn) {
    if (!reuse) {
      k.ap[0] = 0;
      s->fillMatrix(data, td, s);
      // Closes the last row, with the count read after the fill.
      k.ap[n] = s->nonZeroCount;
    }
    s->fillRhs(data, td, s);
  } else {
    if (!reuse) {
      if (s->jacobianIndex == -1) support::throw_stream(td, "jacobian function pointer is invalid");
      if (const auto refusal =
              eval_jacobian(data, td, s->jacobian, static_cast<JACOBIAN_DATA*>(s->jacobianExtraArg),
                            k.ax, false)) {
        log::warning(LOG_STDOUT, false, *refusal);
        return 0;
      }
      const SPARSE_PATTERN_DATA* p = s->jacobian->forwardPattern;
      if (p == nullptr) {
        // Without a pattern there is nothing to factor: as a pattern KLU cannot analyse.
        status_failure(data, s, ANALYSIS_FAILED);
        return 0;
      }
      // Three columns have four starts, hence the + 1; the minimum keeps the copy within k.ap.
      const std::size_t starts = std::min<std::size_t>(k.ap.size(), uint64_t{p->columnCount} + 1);
      std::copy_n(p->columnStarts, starts, k.ap.begin());
      std::copy_n(p->rowIndices, std::min<std::size_t>(k.ai.size(), p->nonZeroCount), k.ai.begin());
      // Negating the Jacobian makes the solution a correction to add. For the residual 2x - 6 at x
      // = 1, the system is -2d = -4, so d = 2 and x becomes 3, where the residual is 0.
      for (double& v : k.ax) v = -v;
    }
    // The residual is evaluated on a copy, leaving x untouched until the correction is known.
    std::copy_n(x, n, k.work.begin());
    if (s->residual == nullptr) {
      support::throw_stream(td, "the torn linear system has no residual function");
    }
    void* context[3] = {data, td, nullptr};
    const int flag = 0;
    s->residual(context, k.work.data(), s->rhs, &flag);
  }
  quarbel_solvers::sysstat::mark_assembly_done();
  if (log::active(LOG_LS_V)) log_system(data, s, k, x, n);
  const auto limit = static_cast<uint64_t>(data->state->warningLimit);
  if (const int status = factor_and_solve(k, s, reuse, torn); status != 0) {
    status_failure(data, s, status);
    return 0;
  }
  if (!torn) {
    std::copy_n(s->rhs, n, x);
    if (log::active(LOG_LS_V)) log_solution(data, s, false, 0.0, x, 6);
    return 1;
  }
  for (std::size_t i = 0; i < n; ++i) x[i] += s->rhs[i];
  void* context[3] = {data, td, nullptr};
  const int flag = 0;
  // The start copy in k.work is no longer needed, so the residual at the new x goes there.
  s->residual(context, x, k.work.data(), &flag);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += k.work[i] * k.work[i];
  const double norm = std::sqrt(sum);
  if (log::active(LOG_LS_V)) log_solution(data, s, true, norm, x, 6);
  // The bound is absolute, not scaled by the system: residuals 3e-5 and 4e-5 give the norm 5e-5
  // and pass. A NaN fails both comparisons and counts as a failed solve.
  if (sum >= 0 && norm <= 1e-4) return 1;
  ++s->failedSolveCount;
  log::warning_with_limit_fmt(LOG_LS, s->failedSolveCount, limit,
                              "Failed to solve linear system of equations (no. {}) at time {:.6f}. "
                              "Residual norm is {:.15f}.",
                              s->equationIndex, data->slots[0]->time, norm);
  return 0;
}

}  // namespace quarbel_simulation_runtime::systems
