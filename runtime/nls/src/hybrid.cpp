#include "quarbel_nls/hybrid.hpp"

#include <algorithm>
#include <cmath>
#include <minpack/hybrd.hpp>
#include <optional>
#include <quarbel_solvers/format.hpp>
#include <quarbel_solvers/qbxlog.hpp>
#include <vector>

#include "contract_violation.hpp"
#include "quarbel_nls/flags.hpp"
#include "quarbel_nls/rosters.hpp"

namespace quarbel_nls {
namespace {

using namespace quarbel_solvers;

void clear_attempt() {
  Flags& f = flags();
  f.attempt_aborted.store(0);
  f.solve_error.store(0);
}

void log_vector(std::string_view title, std::span<const double> v) {
  if (!qbxlog::active(LOG_NLS_V)) return;
  qbxlog::info(LOG_NLS_V, true, title);
  for (std::size_t i = 0; i < v.size(); ++i)
    qbxlog::info_fmt(LOG_NLS_V, false, "[{:>2}] {}", i, qbxlog::g(20, 12, v[i]));
  qbxlog::close(LOG_NLS_V);
}

void note_assert_warning() {
  if (flags().last_eval_error.load() != 0)
    qbxlog::warning(LOG_STDOUT, false,
                    "Non-Linear Solver try to handle a problem with a called assert.");
}

void ladder_message(std::string_view text) {
  if (qbxlog::active(LOG_NLS_V)) qbxlog::info(LOG_NLS_V, false, text);
}

}  // namespace

bool hybrd_scaled(std::size_t n, std::span<double> x, std::span<double> fvec,
                  std::span<const double> nominal, std::size_t maxfev, const ResidualFn& residual) {
  if (x.size() < n || fvec.size() < n || nominal.size() < n)
    detail::contract_violation("length mismatch");
  std::vector<double> s(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::fmax(std::fabs(x[i]), nominal[i]);
    s[i] = v > 0 ? v : 1.0;
    x[i] /= s[i];
  }
  clear_attempt();
  minpack::Residuals fcn = [&](std::span<const double> xs, std::span<double> f) {
    for (std::size_t i = 0; i < n; ++i) w[i] = s[i] * xs[i];
    residual(w, f);
  };
  minpack::HybrdOptions options;
  options.abort = AttemptAborted{};
  minpack::hybrd_common(fcn, minpack::Jacobian{}, options, n, x, fvec, 1e-12,
                        static_cast<int>(std::min<std::size_t>(maxfev, 0x7fffffff)), 1e-12, 100.0);
  for (std::size_t i = 0; i < n; ++i) x[i] *= s[i];
  // The plain root of the sum of squares, not enorm: the two may round apart at the threshold.
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += fvec[i] * fvec[i];
  return std::sqrt(sum) <= 1e-12;
}

bool hybrd_c(std::size_t n, std::span<double> solution, std::span<const double> start,
             std::span<const double> old, std::span<const double> extrapolated,
             std::span<const double> nominal, std::span<const double> nominal_sign,
             std::span<const double> bounds, const SolveContext& context,
             const ResidualFn& residual, const JacobianFn& jacobian,
             const std::int32_t& relation_mode, NlsState& state, std::uint8_t& hybrid_state) {
  if (solution.size() < n || start.size() < n || old.size() < n || extrapolated.size() < n ||
      nominal.size() < n || nominal_sign.size() < n || bounds.size() < 2 * n)
    detail::contract_violation("length mismatch");
  Flags& fl = flags();
  std::vector<double> scaling_factor(n);
  for (std::size_t i = 0; i < n; ++i) scaling_factor[i] = nominal[i] * nominal_sign[i];

  if (qbxlog::active(LOG_NLS_V)) {
    const VarNames names = var_names(context.equation_index);
    qbxlog::info_fmt(LOG_NLS_V, true,
                     "Start solving Non-Linear System {} (size {}) at time {} with Hybrd Solver",
                     context.equation_index, n, format_g(context.time, 6));
    for (std::size_t i = 0; i < n; ++i) {
      qbxlog::info_fmt(LOG_NLS_V, true, "{}. {} = {}", i + 1, var_name(names, i),
                       qbxlog::f(0, 6, start[i]));
      qbxlog::info_fmt(LOG_NLS_V, false, "    nominal = {}\nold = {}\nextrapolated = {}",
                       qbxlog::f(0, 6, scaling_factor[i]), qbxlog::f(0, 6, old[i]),
                       qbxlog::f(0, 6, extrapolated[i]));
      qbxlog::close(LOG_NLS_V);
    }
    qbxlog::close(LOG_NLS_V);
  }

  std::vector<double> x(start.begin(), start.begin() + static_cast<long>(n));
  std::vector<double> start_copy = x;
  std::vector<double> old_copy(old.begin(), old.begin() + static_cast<long>(n));
  auto restart_point = [&]() -> std::span<const double> {
    return context.relations_active ? std::span<const double>(start_copy) : start.first(n);
  };
  std::vector<double> s(n), f(n, 0.0), jac_copy(n * n, 0.0), c(n, 1.0), w(n), r(n);
  std::optional<std::vector<double>> diag_override;
  int retry = 0, restarts = 0, tol_level = 0;
  std::size_t assert_retry = 0;
  bool assertion = false, warned = false, relations_off = true;
  double factor = 100.0, tolerance = 1e-12;

  auto set_relations = [&](bool on) {
    if (relation_mode == 1) state.set_relation_mode(on);
  };
  auto from = [&](std::span<const double> p) { std::copy(p.begin(), p.end(), x.begin()); };

  for (;;) {
    // One attempt.
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::fmin(std::fmax(x[i], bounds[2 * i]), bounds[2 * i + 1]);
      s[i] = std::max(std::fmax(std::fabs(x[i]), nominal[i]), 1e-16);
    }
    log_vector("scaling factors x vector", s);
    log_vector("Iteration variable values", x);
    const bool scaled = hybrid_state == 1;
    if (scaled) {
      for (std::size_t i = 0; i < n; ++i) x[i] /= s[i];
      log_vector("Iteration variable values (scaled)", x);
    }
    set_relations(!relations_off);
    clear_attempt();

    minpack::Residuals fcn = [&](std::span<const double> xs, std::span<double> fv) {
      if (!scaled) return residual(xs, fv);
      for (std::size_t i = 0; i < n; ++i) w[i] = s[i] * xs[i];
      residual(w, fv);
    };
    minpack::Jacobian jac;
    if (jacobian) {
      jac = [&](std::span<const double> xs, std::span<double> jv) {
        if (!scaled) return jacobian(xs, jv);
        for (std::size_t i = 0; i < n; ++i) w[i] = s[i] * xs[i];
        jacobian(w, jv);
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t i = 0; i < n; ++i) jv[i + j * n] *= s[j];
      };
    }
    minpack::HybrdOptions options;
    options.abort = AttemptAborted{};
    options.jacobian_out = jac_copy;
    if (diag_override) options.diag = *diag_override;
    const minpack::HybrdStatus status =
        minpack::hybrd_common(fcn, jac, options, n, x, f, 1e-12, static_cast<int>(10000 * n),
                              jacobian ? 0.0 : 1e-12, factor);
    if (scaled)
      for (std::size_t i = 0; i < n; ++i) x[i] *= s[i];

    bool solved = false, retry_from_x = false;
    if (status == minpack::HybrdStatus::aborted) {
      assertion = true;
      if (!warned && fl.solve_error.load() != 0) {
        if (context.initialization) {
          qbxlog::warning(LOG_STDOUT, true,
                          "While solving non-linear system an assertion failed during "
                          "initialization.");
        } else {
          qbxlog::warning_fmt(LOG_STDOUT, true,
                              "While solving non-linear system an assertion failed at time {}.",
                              format_g(context.time, 6));
        }
        qbxlog::warning(LOG_STDOUT, false,
                        "The non-linear solver tries to solve the problem that could take some "
                        "time.");
        qbxlog::warning(LOG_STDOUT, false,
                        "It could help to provide better start-values for the iteration "
                        "variables.");
        if (!qbxlog::active(LOG_NLS_V))
          qbxlog::warning(LOG_STDOUT, false, "For more information simulate with -lv LOG_NLS_V");
        qbxlog::close_warning(LOG_STDOUT);
        warned = true;
      }
    } else {
      if (assertion) {
        ladder_message(
            "After assertions failed, found a solution for which assertions did not fail.");
        old_copy = x;
      }
      assert_retry = 0;
      bool evaluable = true;
      if (context.relations_active) {
        set_relations(true);
        clear_attempt();
        residual(x, f);
        if (fl.attempt_aborted.load() != 0) {
          assertion = true;
          note_assert_warning();
          evaluable = false;
        }
      }
      if (evaluable) {
        for (std::size_t k = 0; k < n; ++k) {
          double m = 1e-16;
          for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(jac_copy[i + k * n]));
          c[k] = m;
          r[k] = f[k] / c[k];
        }
        if (qbxlog::active(LOG_NLS_V)) {
          qbxlog::info(LOG_NLS_V, true, "scaling factors for residual vector");
          for (std::size_t k = 0; k < n; ++k) {
            qbxlog::info_fmt(LOG_NLS_V, true, "scaled residual [{}] : {}", k,
                             qbxlog::e(0, 20, r[k]));
            qbxlog::info_fmt(LOG_NLS_V, false, "scaling factor [{}] : {}", k,
                             qbxlog::e(0, 20, c[k]));
            qbxlog::close(LOG_NLS_V);
          }
          qbxlog::close(LOG_NLS_V);
        }
        assertion = false;
        if (minpack::enorm(f) <= tolerance || minpack::enorm(r) <= tolerance) {
          start_copy = x;
          std::copy(x.begin(), x.end(), solution.begin());
          clear_attempt();
          residual(x, f);
          if (fl.attempt_aborted.load() != 0) {
            assertion = true;
            note_assert_warning();
            retry_from_x = true;
          } else {
            solved = true;
          }
        }
      }
    }

    if (solved) {
      if (qbxlog::active(LOG_NLS_V)) {
        qbxlog::info(LOG_NLS_V, true, "System solved");
        qbxlog::info_fmt(LOG_NLS_V, false, "{} retries\n{} restarts", retry, restarts + tol_level);
        qbxlog::close(LOG_NLS_V);
      }
      set_relations(false);
      return true;
    }
    if (retry_from_x) continue;

    // The ladder: the first applicable rung prepares the next attempt.
    if (assertion && assert_retry <= n) {
      from(old_copy);
      if (assert_retry == 0) {
        for (std::size_t k = 0; k < n; ++k)
          if (start_copy[k] == 0.0) start_copy[k] = x[k] = scaling_factor[k];
      } else {
        x[assert_retry - 1] += 0.01 * scaling_factor[assert_retry - 1];
      }
      ++assert_retry;
      if (qbxlog::active(LOG_NLS_V))
        qbxlog::info_fmt(LOG_NLS_V, false,
                         " - try to handle a problem with a called assert vary initial value a "
                         "bit. (Retry: {})",
                         assert_retry);
    } else if (retry < 3) {
      from(restart_point());
      ++retry;
      factor /= 10;
      if (qbxlog::active(LOG_NLS_V))
        qbxlog::info_fmt(LOG_NLS_V, false,
                         " - iteration making no progress:\t decreasing initial step bound to {}.",
                         qbxlog::f(0, 6, factor));
    } else if (retry == 3) {
      for (std::size_t i = 0; i < n; ++i) x[i] += 0.1 * scaling_factor[i];
      retry = 4;
      factor = 100;
      ladder_message("iteration making no progress:\t vary solution point by 1%.");
    } else if (retry == 4) {
      from(restart_point());
      retry = 5;
      ladder_message("iteration making no progress:\t try old values as scaling factors.");
    } else if (retry == 5) {
      from(restart_point());
      retry = 6;
      hybrid_state = 0;
      ladder_message("iteration making no progress:\t try without scaling at all.");
    } else if (retry == 6 && context.relations_active) {
      from(old_copy);
      retry = 7;
      relations_off = false;
      ladder_message(" - iteration making no progress:\t try to solve a discontinuous system.");
    } else if (restarts == 0) {
      from(old_copy);
      restarts = 1;
      hybrid_state = 1;
      retry = 0;
      relations_off = true;
      factor = 100;
      ladder_message(" - iteration making no progress:\t use old values instead extrapolated.");
    } else if (restarts == 1) {
      const auto p = restart_point();
      for (std::size_t i = 0; i < n; ++i) x[i] = p[i] * 1.01;
      restarts = 2;
      retry = 0;
      ladder_message(" - iteration making no progress:\t vary initial point by adding 1%.");
    } else if (restarts == 2) {
      const auto p = restart_point();
      for (std::size_t i = 0; i < n; ++i) x[i] = p[i] * 0.99;
      restarts = 3;
      retry = 0;
      ladder_message(" - iteration making no progress:\t vary initial point by -1%.");
    } else if (restarts == 3) {
      from(scaling_factor);
      restarts = 4;
      retry = 0;
      ladder_message(" - iteration making no progress:\t try scaling factor as initial point.");
    } else if (restarts == 4 && !assertion) {
      from(restart_point());
      diag_override.emplace(n);
      for (std::size_t k = 0; k < n; ++k) (*diag_override)[k] = std::max(std::fabs(c[k]), 1e-16);
      restarts = 5;
      retry = 0;
      ladder_message(" - iteration making no progress:\t try with own scaling factors.");
    } else if (tol_level == 0) {
      from(restart_point());
      diag_override.emplace(n, 1.0);
      tol_level = 1;
      hybrid_state = 1;
      retry = 0;
      restarts = 0;
      ladder_message(" - iteration making no progress:\t disable solver internal scaling.");
    } else if (tol_level <= 5) {
      from(restart_point());
      tolerance *= 10;
      diag_override.reset();
      ++tol_level;
      retry = 0;
      restarts = 0;
      factor = 100;
      if (qbxlog::active(LOG_NLS_V))
        qbxlog::info_fmt(LOG_NLS_V, false,
                         " - iteration making no progress:\t reduce the tolerance slightly to {}.",
                         qbxlog::e(0, 6, tolerance));
    } else {
      if (qbxlog::active(LOG_NLS_V))
        qbxlog::info_fmt(LOG_NLS_V, false, "### No Solution! ###\n after {} restarts",
                         retry * restarts * tol_level);
      std::copy(x.begin(), x.end(), solution.begin());
      set_relations(false);
      return false;
    }
  }
}

}  // namespace quarbel_nls
