// The dense solvers of the linear systems: LU with partial pivoting and total pivoting.
//
// Generated functions called here may leave by a non-local jump: the solvers keep their work in
// the system's LapackData, so that no frame between the jump and its target owns anything.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "quarbel_lapack/lu.hpp"
#include "quarbel_nls/dense.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/systems.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/sysstat.hpp"

namespace quarbel_simulation_runtime::systems {

namespace {

namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::format_g;
using quarbel_solvers::LOG_LS;
using quarbel_solvers::LOG_LS_V;
using quarbel_solvers::LOG_STDOUT;

constexpr double RESIDUAL_BOUND = 1e-4;

double now(const SIM_DATA* data) {
  return data->slots[0]->time;
}

bool reuse(const SIM_DATA* data) {
  return data->state->evalContext == 5 && data->state->matrixReuseCount > 0;
}

void residual(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s, const double* x, double* out,
              int flag) {
  void* context[3] = {data, td, nullptr};
  s->residual(context, x, out, &flag);
}

double norm(const double* v, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

void start_info(const SIM_DATA* data, const LINEAR_SYSTEM_DATA* s, const char* solver) {
  if (!log::active(LOG_LS)) return;
  log::info_fmt(LOG_LS, false, "Start solving Linear System {} (size {}) at time {} with {} Solver",
                s->equationIndex, s->size, format_g(now(data), 6), solver);
}

void residual_warning(const SIM_DATA* data, LINEAR_SYSTEM_DATA* s, const std::string& time,
                      const std::string& residual_norm) {
  ++s->failedSolveCount;
  log::warning_with_limit_fmt(
      LOG_LS, s->failedSolveCount, static_cast<uint64_t>(data->state->warningLimit),
      "Failed to solve linear system of equations (no. {}) at time {}. Residual norm is {}.",
      s->equationIndex, time, residual_norm);
}

// The system as the total-pivot solve sees it: row i of A, then -b[i], each cell %g with 4
// digits right-aligned to 12 after a blank.
void log_augmented(const double* a, const double* b, std::size_t n) {
  log::info_fmt(LOG_LS_V, true, "LGS: matrix Ab [{}x{}-dim]", n, n + 1);
  std::string line;
  for (std::size_t i = 0; i < n; ++i) {
    line.clear();
    for (std::size_t j = 0; j < n; ++j) {
      line += ' ';
      line += log::g(12, 4, a[j * n + i]);
    }
    line += ' ';
    line += log::g(12, 4, -b[i]);
    log::info(LOG_LS_V, false, line);
  }
  log::close(LOG_LS_V);
}

[[noreturn]] void no_jacobian(THREAD_DATA* td) {
  support::throw_stream(td, "jacobian function pointer is invalid");
}

}  // namespace

bool solve_lapack(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s, double* x) {
  auto& lp = *static_cast<LapackData*>(s->solverStorage);
  const std::size_t n = s->size > 0 ? static_cast<std::size_t>(s->size) : 0;
  const bool keep = reuse(data);
  start_info(data, s, "Lapack");
  quarbel_solvers::sysstat::mark_assembly_done();
  if (s->tornWithJacobian != 1) {
    if (!keep) {
      std::fill_n(s->matrix, n * n, 0.0);
      s->fillMatrix(data, td, s);
    }
    s->fillRhs(data, td, s);
    std::copy_n(s->rhs, n, lp.rhs.begin());
    if (!keep) std::copy_n(s->matrix, n * n, lp.lu.begin());
  } else {
    if (!keep) {
      if (s->jacobianIndex == -1) no_jacobian(td);
      if (const auto refusal =
              eval_jacobian(data, td, s->jacobian, static_cast<JACOBIAN_DATA*>(s->jacobianExtraArg),
                            lp.jacobian, true)) {
        log::warning(LOG_STDOUT, false, *refusal);
        return false;
      }
      for (std::size_t i = 0; i < n * n; ++i) lp.lu[i] = -lp.jacobian[i];
    }
    std::copy_n(x, n, lp.x0.begin());
    std::fill(lp.rhs.begin(), lp.rhs.end(), 0.0);
    if (s->residual == nullptr) {
      log::warning(LOG_STDOUT, false, "the torn linear system has no residual function");
      return false;
    }
    residual(data, td, s, lp.x0.data(), lp.rhs.data(), 1);
  }
  if (log::active(LOG_LS_V)) {
    log_vector(LOG_LS_V, "Vector old x", x, n);
    log_matrix(LOG_LS_V, "Matrix A", lp.lu.data(), n);
    log_vector(LOG_LS_V, "Vector b", lp.rhs.data(), n);
  }
  if (!keep) {
    const int32_t k =
        quarbel_lapack::lu::dgetrf2(n, n, lp.lu, 0, std::max<std::size_t>(n, 1), lp.pivots);
    if (k > 0) {
      ++s->failedSolveCount;
      log::warning_with_limit_fmt(
          LOG_LS, s->failedSolveCount, static_cast<uint64_t>(data->state->warningLimit),
          "Failed to solve linear system of equations (no. {}) at time {}, system is singular "
          "for U[{}, {}].",
          s->equationIndex, format_g(now(data), 6), k + 1, k + 1);
      if (log::active(LOG_LS)) {
        log_matrix(LOG_LS, "Matrix U", lp.lu.data(), n);
        log_vector(LOG_LS, "Output vector x", x, n);
      }
      return false;
    }
  }
  if (n > 0) quarbel_lapack::lu::dgetrs_ref("N", n, 1, lp.lu, n, lp.pivots, lp.rhs, n);
  double r = 0;
  if (s->tornWithJacobian == 1) {
    for (std::size_t i = 0; i < n; ++i) x[i] = lp.x0[i] + lp.rhs[i];
    residual(data, td, s, x, lp.x0.data(), 1);
    r = norm(lp.x0.data(), n);
    if (!(r <= RESIDUAL_BOUND)) {
      residual_warning(data, s, format_g(now(data), 6), fmt::format("{:.15f}", r));
      return false;
    }
  } else {
    std::copy_n(lp.rhs.begin(), n, x);
  }
  if (log::active(LOG_LS_V)) log_solution(data, s, s->tornWithJacobian == 1, r, x, 15);
  return true;
}

bool solve_total_pivot(SIM_DATA* data, THREAD_DATA* td, LINEAR_SYSTEM_DATA* s, double* x) {
  auto& lp = *static_cast<LapackData*>(s->solverStorage);
  const std::size_t n = s->size > 0 ? static_cast<std::size_t>(s->size) : 0;
  start_info(data, s, "Total Pivot");
  if (log::active(LOG_LS_V)) {
    log_vector_tp("SCALING", s->nominalValues, n);
    log_vector_tp("Old VALUES", x, n);
  }
  // A and b of the elimination live in the system's storage (Jacobian and right-hand side).
  std::span<double> a(lp.jacobian.data(), n * n), b(lp.rhs.data(), n);
  if (s->tornWithJacobian == 1) {
    if (s->jacobianIndex == -1) no_jacobian(td);
    if (const auto refusal = eval_jacobian(
            data, td, s->jacobian, static_cast<JACOBIAN_DATA*>(s->jacobianExtraArg), a, true)) {
      log::warning(LOG_STDOUT, false, *refusal);
      return false;
    }
    if (s->residual == nullptr) {
      support::throw_stream(td, "the torn linear system has no residual function");
    }
    residual(data, td, s, x, b.data(), 0);
    for (double& v : b) v = -v;
  } else {
    std::fill_n(s->matrix, n * n, 0.0);
    s->fillMatrix(data, td, s);
    std::copy_n(s->matrix, n * n, a.begin());
    s->fillRhs(data, td, s);
    std::copy_n(s->rhs, n, b.begin());
  }
  quarbel_solvers::sysstat::mark_assembly_done();
  if (log::active(LOG_LS_V)) log_augmented(a.data(), b.data(), n);
  if (!quarbel_nls::total_pivot_solve(a, b, n)) {
    log::warning_fmt(LOG_STDOUT, false,
                     "Error solving linear system of equations (no. {}) at time {:.6f}.",
                     s->equationIndex, now(data));
    return false;
  }
  if (log::active(LOG_LS_V)) log_vector_tp("SOLUTION:", b.data(), n);
  if (s->tornWithJacobian != 1) {
    std::copy_n(b.begin(), n, x);
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) x[i] += b[i];
  residual(data, td, s, x, b.data(), 0);
  const double r = norm(b.data(), n);
  // A wrong solution must not pass as solved: the same bound as the LU and KLU solves.
  if (!(r <= RESIDUAL_BOUND)) {
    residual_warning(data, s, fmt::format("{:.6f}", now(data)), format_g(r, 15));
    return false;
  }
  if (log::active(LOG_LS_V)) log_solution(data, s, true, r, x, 6);
  return true;
}

}  // namespace quarbel_simulation_runtime::systems
