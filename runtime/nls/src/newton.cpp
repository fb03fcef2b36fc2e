/*
 * Solves a square nonlinear system by Newton steps with a selectable damping strategy, restarting
 * from other points when a run fails. solve_newton_c creates a Run per attempt; Run iterates on
 * the caller's x and reports that it stopped, and the caller then decides from the residual norms
 * whether that is a solution. Within a step the order is fixed: factor if needed, solve, form the
 * trial point, damp, measure, and only then overwrite x. Failed attempts climb a ladder of new
 * start points, after which the tolerance is relaxed and the ladder starts again.
 */
#include "quarbel_nls/newton.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <minpack/hybrd.hpp>
#include <quarbel_solvers/counters.hpp>
#include <quarbel_solvers/solverflags.hpp>
#include <vector>

#include "contract_violation.hpp"
#include "quarbel_nls/flags.hpp"

namespace quarbel_nls {
namespace {

using quarbel_solvers::counters::add;
using quarbel_solvers::solverflags::newton_strategy;

// Square root of DBL_EPSILON, the usual balance of truncation and rounding error in a forward
// difference.
constexpr double sqrt_eps = 1.4901161193847656e-08;
constexpr double stop_tol = 1e-6;

double norm(std::span<const double> v) {
  // The MINPACK norm scales very large and very small components, so squaring them does not
  // overflow or underflow.
  return minpack::enorm(v);
}

// One run of damped Newton steps from x; the residual at its end is left in f.
class Run {
 public:
  // x, scaling and both callbacks are held by reference, so they must outlive the Run. x is
  // advanced in place.
  Run(std::size_t n, std::span<double> x, std::span<double> scaling, bool refresh,
      const ResidualFn& residual, const JacobianFn& jacobian, bool analytic)
      : n_(n),
        x_(x),
        scaling_(scaling),
        refresh_(refresh),
        residual_(residual),
        jacobian_(jacobian),
        analytic_(analytic),
        jac_(n * n),
        ipiv_(n),
        f_(n),
        f_old_(n),
        sol_(n),
        xt_(n),
        work_(n) {}

  // True when the run ended by one of its stop tests.
  bool run() {
    residual_(x_, f_);
    f_old_ = f_;
    fnorm_ = norm(f_);
    // Values just above 1 lie over stop_tol, so on the first pass only the residual norm can end
    // the run.
    double scaled = 1.000001, dxnorm = 1.000001, dfnorm = 1.000001, rel = 1.000001;
    std::size_t steps = 0;
    int failures = 0;
    for (bool first = true;; first = false) {
      const double measures[] = {fnorm_, scaled, dxnorm, dfnorm, rel};
      for (double m : measures)
        if (m <= stop_tol || std::isnan(m)) return true;

      add(10);
      flags().iterations.fetch_add(1);
      // Without refresh the factors of the first step serve the whole run, which saves Jacobians
      // at the price of slower convergence.
      if (first || refresh_) evaluate_and_factor();
      solve_step();
      for (std::size_t i = 0; i < n_; ++i) xt_[i] = x_[i] - sol_[i];
      damp(first, failures);

      // The differences need the old x_ and f_old_, so they are taken before both are replaced
      // below. dxnorm is the length of the damped step.
      for (std::size_t i = 0; i < n_; ++i) work_[i] = x_[i] - xt_[i];
      dxnorm = norm(work_);
      const double xnorm = norm(x_);
      rel = xnorm > 1.0 ? dxnorm / xnorm : dxnorm;
      for (std::size_t i = 0; i < n_; ++i) work_[i] = f_old_[i] - f_[i];
      dfnorm = norm(work_);
      fnorm_ = norm(f_);
      scaled = scaled_norm();
      std::copy(xt_.begin(), xt_.end(), x_.begin());
      f_old_ = f_;

      if (++steps > 100 * n_ || failures > 5) return false;
    }
  }

  double fnorm() const { return fnorm_; }
  double scaled_norm() {
    for (std::size_t i = 0; i < n_; ++i) work_[i] = f_[i] / scaling_[i];
    return norm(work_);
  }

 private:
  void evaluate_and_factor() {
    if (analytic_) {
      // The callback works on a copy and cannot alter the iterate.
      std::vector<double> copy(x_.begin(), x_.begin() + static_cast<long>(n_));
      jacobian_(copy, jac_);
    } else {
      flags().jacobian_evals.fetch_add(1);
      for (std::size_t j = 0; j < n_; ++j) {
        const double xj = x_[j];
        // The increment follows the larger of |x_j| and |f_j|, with sqrt_eps as floor, and takes
        // the sign of f_j. For x_j = 1000 and f_j = -2 it is about -1.49e-5.
        double base = std::fmax(std::fabs(xj), std::fabs(f_[j]));
        if (std::isnan(base)) base = std::fabs(xj);
        double h = std::max(base * sqrt_eps, sqrt_eps);
        if (f_[j] < 0) h = -h;
        // Rounds h to the difference that x_j + h really makes, so the quotient divides by the
        // true increment.
        h = (xj + h) - xj;
        x_[j] = xj + h;
        residual_(x_, work_);
        for (std::size_t i = 0; i < n_; ++i) jac_[i + j * n_] = (work_[i] - f_[i]) / h;
        x_[j] = xj;
      }
    }
    // The row maxima must be taken before factor() overwrites jac_. A zero row gets 1e-16 so that
    // scaled_norm does not divide by 0.
    for (std::size_t i = 0; i < n_; ++i) {
      double s = 0;
      for (std::size_t j = 0; j < n_; ++j) s = std::fmax(s, std::fabs(jac_[i + j * n_]));
      if (s == 0) s = 1e-16;
      if (!std::isfinite(s)) s = 1.0;
      scaling_[i] = s;
    }
    factor();
  }

  // Unblocked LU with row interchanges, in place.
  void factor() {
    auto a = [&](std::size_t i, std::size_t j) -> double& { return jac_[i + j * n_]; };
    for (std::size_t j = 0; j < n_; ++j) {
      std::size_t p = j;
      double best = std::fabs(a(j, j));
      for (std::size_t i = j + 1; i < n_; ++i)
        if (std::fabs(a(i, j)) > best) {
          best = std::fabs(a(i, j));
          p = i;
        }
      ipiv_[j] = p;
      // A column without a nonzero pivot is passed over and not reported; the zero stays on the
      // diagonal for solve_step.
      if (a(p, j) != 0) {
        if (p != j)
          for (std::size_t k = 0; k < n_; ++k) std::swap(a(j, k), a(p, k));
        const double pivot = a(j, j);
        // The reciprocal of a subnormal pivot could overflow, so such a column is divided entry by
        // entry.
        if (std::fabs(pivot) >= DBL_MIN) {
          const double r = 1 / pivot;
          for (std::size_t i = j + 1; i < n_; ++i) a(i, j) *= r;
        } else {
          for (std::size_t i = j + 1; i < n_; ++i) a(i, j) /= pivot;
        }
      }
      for (std::size_t k = j + 1; k < n_; ++k) {
        const double t = a(j, k);
        if (t == 0) continue;
        for (std::size_t i = j + 1; i < n_; ++i) a(i, k) -= a(i, j) * t;
      }
    }
  }

  // sol = J^-1 f with the factors.
  void solve_step() {
    auto a = [&](std::size_t i, std::size_t j) { return jac_[i + j * n_]; };
    sol_ = f_;
    // ipiv_[j] is the row exchanged with j at step j, not a finished permutation, so the swaps are
    // replayed in the order factor() made them.
    for (std::size_t j = 0; j < n_; ++j)
      if (ipiv_[j] != j) std::swap(sol_[j], sol_[ipiv_[j]]);
    for (std::size_t k = 0; k < n_; ++k) {
      if (sol_[k] == 0) continue;
      for (std::size_t i = k + 1; i < n_; ++i) sol_[i] -= sol_[k] * a(i, k);
    }
    for (std::size_t k = n_; k-- > 0;) {
      // Skipping a zero entry also avoids 0 / 0 when the pivot is zero as well.
      if (sol_[k] == 0) continue;
      sol_[k] /= a(k, k);
      for (std::size_t i = 0; i < k; ++i) sol_[i] -= sol_[k] * a(i, k);
    }
  }

  void at_factor(double c) {
    for (std::size_t i = 0; i < n_; ++i) xt_[i] = x_[i] - c * sol_[i];
    residual_(xt_, f_);
  }

  // Whichever strategy runs, it must leave f_ as the residual at xt_, because run() takes both
  // over as the new state.
  void damp(bool first, int& failures) {
    switch (newton_strategy()) {
      case 1:
        backtrack(0.5, 0.01, failures);
        break;
      case 3:
        best_of_factors(failures);
        break;
      case 4:
        nearly_full(first);
        break;
      case 5:
        residual_(xt_, f_);
        break;
      default:
        backtrack(0.75, 1e-4, failures);
        break;
    }
  }

  void backtrack(double factor, double lower, int& failures) {
    double lambda = 1;
    residual_(xt_, f_);
    bool failed = false;
    // The negated test keeps shrinking on a NaN norm too. With factor 0.5 and lower 0.01, the
    // seventh halving gives 0.0078 and ends the loop as failed.
    while (!(norm(f_) < fnorm_)) {
      lambda *= factor;
      at_factor(lambda);
      if (lambda <= lower) {
        failed = true;
        break;
      }
    }
    if (!failed) return;
    // The first five failures in a run take the full step anyway. The sixth keeps the shortest
    // trial, and run() then gives up.
    if (failures <= 4) {
      for (std::size_t i = 0; i < n_; ++i) xt_[i] = x_[i] - sol_[i];
    }
    residual_(xt_, f_);
    ++failures;
  }

  // The trial factor with the smallest residual norm below the previous one; without a better
  // one the full step, or an eighth of it once five such steps happened in the run.
  void best_of_factors(int& failures) {
    static constexpr double factors[] = {1.25, 1.0, 0.75, 0.5, 0.25};
    double best = fnorm_, best_c = 0;
    std::vector<double> best_f;
    for (double c : factors) {
      at_factor(c);
      const double fn = norm(f_);
      if (fn < best) {
        best = fn;
        best_c = c;
        best_f = f_;
      }
    }
    if (best_c != 0) {
      // Later trials have overwritten xt_ and f_, so the point is rebuilt from its factor and the
      // saved residual restored without another evaluation.
      for (std::size_t i = 0; i < n_; ++i) xt_[i] = x_[i] - best_c * sol_[i];
      f_ = best_f;
      return;
    }
    at_factor(failures >= 5 ? 0.125 : 1.0);
    ++failures;
  }

  void nearly_full(bool first) {
    residual_(xt_, f_);
    // Only the first step of a run gets a second trial, and its result is kept whether or not it
    // is better.
    if (norm(f_) < fnorm_ || !first) return;
    at_factor(0.9996334312820713);
  }

  std::size_t n_;
  std::span<double> x_;
  std::span<double> scaling_;
  bool refresh_;
  const ResidualFn& residual_;
  const JacobianFn& jacobian_;
  bool analytic_;
  std::vector<double> jac_;
  std::vector<std::size_t> ipiv_;
  std::vector<double> f_, f_old_, sol_, xt_, work_;
  double fnorm_ = 0;
};

}  // namespace

// Returns true once a stopped run has a plain or scaled residual norm within the tolerance. On
// failure x stays where the last run ended and is not reset to start.
bool solve_newton_c(std::size_t n, std::span<double> x, std::span<const double> start,
                    std::span<const double> nominal, std::span<const double> nominal_sign,
                    std::span<double> scaling, bool relations, const ResidualFn& residual,
                    const JacobianFn& jacobian, bool analytic) {
  if (x.size() < n || start.size() != x.size() || nominal.size() < n || nominal_sign.size() < n ||
      scaling.size() < n)
    detail::contract_violation("length mismatch");
  Flags& fl = flags();
  fl.attempt_aborted.store(0);
  fl.solve_error.store(0);
  double tol = 1e-6;
  int relaxations = 0, rung = 0;
  bool refresh = false;
  for (;;) {
    Run run(n, x, scaling, refresh, residual, jacobian, analytic);
    const bool stopped = run.run();
    // The flag is cleared once on entry, not per run, so an abort ends the whole solve instead of
    // moving to the next rung.
    if (fl.attempt_aborted.load() != 0) return false;
    if (stopped && (run.fnorm() <= tol || run.scaled_norm() <= tol)) return true;
    add(8);
    switch (rung) {
      case 0:
        std::copy(start.begin(), start.end(), x.begin());
        refresh = true;
        rung = 1;
        break;
      case 1:
        // Shifts the point where the last run ended, not start: nominal 50 with sign -1 moves x by
        // -0.5.
        for (std::size_t i = 0; i < n; ++i) x[i] += 0.01 * nominal[i] * nominal_sign[i];
        rung = 2;
        break;
      case 2:
        for (std::size_t i = 0; i < n; ++i) x[i] = nominal[i] * nominal_sign[i];
        rung = 3;
        break;
      default:
        if (rung == 3 && relations) {
          std::copy(start.begin(), start.end(), x.begin());
          rung = 4;
          break;
        }
        // Each tolerance gets four runs, or five with relations. Four relaxations take it from
        // 1e-6 to 1e-2, so at most 20 or 25 runs are made; refresh stays on after the first
        // failure.
        if (relaxations == 4) return false;
        std::copy(start.begin(), start.end(), x.begin());
        tol *= 10;
        ++relaxations;
        rung = 0;
        break;
    }
  }
}

}  // namespace quarbel_nls
