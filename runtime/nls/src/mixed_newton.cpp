/*
 * Solves a square nonlinear system by damped Newton iteration in scaled variables. newton_c first
 * looks for a usable start point, varying the guess if needed, then repeats one cycle: evaluate x
 * + lambda * dx, shorten lambda by a line search, judge the result, and build the next direction
 * from an LU factorisation at the new point. Its lambdas share vectors carved from one Block, so f
 * must be current before jac is evaluated, and jac before assemble derives s and aug. The
 * callbacks report trouble through the shared Flags, which are read after the calls. RunLog writes
 * its lines only when a context is given.
 */
#include "quarbel_nls/mixed_newton.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <quarbel_lapack/lu.hpp>
#include <quarbel_solvers/clock.hpp>
#include <quarbel_solvers/counters.hpp>
#include <quarbel_solvers/format.hpp>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/solverflags.hpp>
#include <quarbel_solvers/sysstat.hpp>
#include <string>
#include <vector>

#include "contract_violation.hpp"
#include "quarbel_nls/dense.hpp"
#include "quarbel_nls/flags.hpp"
#include "quarbel_nls/rosters.hpp"

namespace quarbel_nls {
namespace {

using namespace quarbel_solvers;
using counters::add;

constexpr std::string_view star_line = "******************************************************";
// Relative increment of the difference quotients. evaluate_jacobian multiplies it by |x_j| + 1, so
// the increment does not shrink to zero at x_j = 0.
constexpr double fd_step = 6.664001874625056e-08;  // sqrt(20 * DBL_EPSILON)
constexpr std::size_t fixed_capacity = 2048;

double sum_sq(std::span<const double> v) {
  double s = 0;
  for (double e : v) s += e * e;
  return s;
}

// Sum of (f_i / |s_i|)^2, f_i itself where s_i is 0.
double scaled_sum_sq(std::span<const double> f, std::span<const double> s) {
  double sum = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const double g = s[i] == 0 ? f[i] : f[i] / std::fabs(s[i]);
    sum += g * g;
  }
  return sum;
}

// The log lines of one run; every line is written only when the run has a context.
class RunLog {
 public:
  explicit RunLog(const SolveContext* ctx) : ctx_(ctx) {}
  bool on() const { return ctx_ != nullptr && qbxlog::active(LOG_NLS_V); }
  void text(std::string_view t) const {
    if (on()) qbxlog::debug_string(LOG_NLS_V, t);
  }
  void real(std::string_view name, double v) const {
    if (on()) qbxlog::debug_double(LOG_NLS_V, name, v);
  }
  void integer(std::string_view name, std::int32_t v) const {
    if (on()) qbxlog::debug_int(LOG_NLS_V, name, v);
  }
  void vector(std::string_view name, std::span<const double> v) const {
    if (on()) qbxlog::debug_vector_double(LOG_NLS_V, name, v);
  }
  void info(std::string_view t) const {
    if (on()) qbxlog::info(LOG_NLS_V, false, t);
  }
  void problem() const { real("UPS! MUST HANDLE A PROBLEM (Newton method), time :", time()); }
  void not_converged() const {
    text("NEWTON SOLVER DID ---NOT--- CONVERGE TO A SOLUTION!!!");
    text(star_line);
  }
  double time() const { return ctx_ ? ctx_->time : 0.0; }
  const SolveContext* context() const { return ctx_; }

 private:
  // Borrowed and possibly null; on() is then false and time() gives 0.
  const SolveContext* ctx_;
};

// Work storage of one call in one block: local for small systems, else on the heap.
class Block {
 public:
  // newton_c asks for (2n + 6) * n values: n = 30 needs 1980 and stays local, n = 31 needs 2108
  // and goes to the heap. The requested storage starts as zeros either way. In the local case
  // data_ points into the object itself, so a Block must not be copied or moved while its spans
  // are in use.
  explicit Block(std::size_t size) {
    if (size <= fixed_capacity) {
      local_.fill(0.0);
      data_ = local_.data();
    } else {
      heap_.assign(size, 0.0);
      data_ = heap_.data();
    }
  }
  // Hands out consecutive slices that do not overlap. There is no bounds check, so the counts
  // taken must not add up to more than the size given to the constructor, and the spans end with
  // the Block.
  std::span<double> take(std::size_t count) {
    std::span<double> s(data_ + used_, count);
    used_ += count;
    return s;
  }

 private:
  std::array<double, fixed_capacity> local_;
  std::vector<double> heap_;
  double* data_ = nullptr;
  std::size_t used_ = 0;
};

}  // namespace

// x.size() sets the number of rows; scale needs at least as many entries and bounds twice as many,
// stored as min, max pairs. The early return comes before the block is opened, so opening and
// close stay paired.
void log_nls_status(std::uint32_t equation_index, std::span<const double> x,
                    std::span<const double> scale, std::span<const double> bounds) {
  if (!qbxlog::active(LOG_NLS_V)) return;
  const VarNames names = var_names(equation_index);
  qbxlog::info(LOG_NLS_V, true, "nls status");
  qbxlog::info(LOG_NLS_V, false, "variables");
  for (std::size_t i = 0; i < x.size(); ++i) {
    qbxlog::info_fmt(LOG_NLS_V, false,
                     "[{:>2}] {:>30}  = {}\t\t nom = {}\t\t min = {}\t\t max = {}", i + 1,
                     var_name(names, i), qbxlog::g(16, 8, x[i]), qbxlog::g(16, 8, scale[i]),
                     qbxlog::g(16, 8, bounds[2 * i]), qbxlog::g(16, 8, bounds[2 * i + 1]));
  }
  qbxlog::close(LOG_NLS_V);
}

// The first value of the outcome tells whether a solution was accepted. The second is true only if
// x is also the point of the last residual evaluation; {true, false} means an earlier x was kept
// after a later trial. s is read before it is written: the first start test scales the residual
// with the caller's values, and assemble then replaces them. start_copy receives the accepted or
// last tried start point, but is left alone when the start already solves the system.
NewtonOutcome newton_c(std::size_t n, std::span<double> x, std::span<const double> nominal,
                       std::span<const double> bounds, std::span<double> s,
                       std::span<double> start_copy, const ResidualFn& residual,
                       const JacobianFn& jacobian, bool analytic, const SolveContext* context,
                       bool casual) {
  if (x.size() < n || nominal.size() < n || bounds.size() < 2 * n || s.size() < n ||
      start_copy.size() != x.size())
    detail::contract_violation("length mismatch");
  Flags& fl = flags();
  const RunLog log(context);
  const std::uint32_t eq = context ? context->equation_index : 0;

  const double ftol2 = solverflags::NEWTON_FTOL * solverflags::NEWTON_FTOL;
  const double xtol2 = solverflags::NEWTON_XTOL * solverflags::NEWTON_XTOL;
  // Norms are compared as squares throughout, so the factors act as their roots: tiny is 0.01 of
  // the residual tolerance, near 1000 times it, and small_step 100 times the step tolerance.
  const double tiny = 1e-4 * ftol2, near = 1e6 * ftol2, small_step = 1e4 * xtol2;

  // Five vectors of n, the n by n Jacobian and the n by (n + 1) augmented matrix add up to 2n^2 +
  // 6n, exactly the size requested.
  Block block((2 * n + 6) * n);
  std::span<double> scale = block.take(n), f = block.take(n), w = block.take(n), dx = block.take(n),
                    x1 = block.take(n), jac = block.take(n * n), aug = block.take(n * (n + 1));
  const std::span<double> xs = x.first(n);
  // The scale is the larger of nominal and |x|, and 1 when neither is positive: nominal 2 with x =
  // -3 gives 3. It must not be 0 because steps are divided by it. It is fixed here for the whole
  // run and does not follow x.
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::fmax(nominal[i], std::fabs(x[i]));
    scale[i] = v > 0 ? v : 1.0;
  }

  // The Jacobian of the scaled variables at xv (residual f0 there) into jac; false when an
  // evaluation of the attempt failed.
  auto evaluate_jacobian = [&](std::span<double> xv, std::span<const double> f0) {
    // Both flags are cleared so that the return value reflects this Jacobian alone;
    // attempt_aborted is read once at the end, after all columns.
    fl.attempt_aborted.store(0);
    fl.solve_error.store(0);
    const bool timed = sysstat::TABLE.enabled.load() && !sysstat::TABLE.open.empty();
    const double started = timed ? clock::now_ms() : 0.0;
    fl.jacobian_depth.fetch_add(1);
    if (analytic) {
      jacobian(xv, jac);
      // Matrices are stored by columns. Scaling column j turns the derivative by x_j into one by
      // x_j / scale_j, so a solution of the linear system has to be multiplied by scale to become
      // a step in x.
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) jac[i + j * n] *= scale[j];
    } else {
      fl.jacobian_evals.fetch_add(1);
      for (std::size_t j = 0; j < n; ++j) {
        const double xj = xv[j];
        double h = fd_step * (std::fabs(xj) + 1);
        // The increment turns negative if it would reach the upper bound. With x_j = 1 and max =
        // 1, h is about 1.33e-7, 1 + h passes the bound, and the column is taken at 1 - 1.33e-7.
        // Dividing by the signed h keeps the derivative's sign right.
        if (bounds[2 * j + 1] <= xj + h) h = -h;
        xv[j] = xj + h;
        // The shifted residual goes to w because f0 is f itself in the calls below and must
        // survive all columns.
        residual(xv, w);
        for (std::size_t i = 0; i < n; ++i) jac[i + j * n] = (w[i] - f0[i]) / h * scale[j];
        // xv is the caller's x, so each entry is put back before the next column is formed.
        xv[j] = xj;
      }
    }
    fl.jacobian_depth.fetch_sub(1);
    if (timed) sysstat::add_assembly_ms(clock::now_ms() - started);
    return fl.attempt_aborted.load() == 0;
  };
  // s := the row sums of the scaled Jacobian; aug := [J | f], rows equilibrated.
  auto assemble = [&](std::span<const double> fv) {
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0;
      for (std::size_t j = 0; j < n; ++j) sum += std::fabs(jac[i + j * n]);
      // An infinite or NaN sum becomes 1. A row of zeros keeps the sum 0, which scaled_sum_sq
      // takes as no scaling.
      s[i] = std::isfinite(sum) ? sum : 1.0;
    }
    std::copy(jac.begin(), jac.end(), aug.begin());
    std::copy(fv.begin(), fv.end(), aug.begin() + static_cast<long>(n * n));
    scale_matrix_rows_aug(n, aug);
  };

  // The opening line opens a block on LOG_NLS_V; the dispatcher closes it after its whole mixed
  // sequence.
  if (context && context->opening_block && log.on()) {
    qbxlog::info_fmt(LOG_NLS_V, true,
                     "Start solving Non-Linear System {} (size {}) at time {} with Mixed "
                     "(Newton/Homotopy) Solver",
                     eq, n, format_g(context->time, 6));
    log.vector(context->relations_active ? "System values" : "System extrapolation", xs);
    log.vector("Nominal values", nominal.first(n));
    std::vector<double> shown(scale.begin(), scale.end());
    shown.push_back(1.0);
    log.vector("Scaling values", shown);
  }

  // Start attempts: the start point, then varied by 1% and 10% of i*scale_i/n.
  std::vector<double> x_orig;
  std::vector<double> y(n + 1);
  // Up to three attempts. A failed residual, Jacobian or pivot solve moves on to the next
  // variation; a noted violation gives up at once, since another start is not tried for it.
  for (int a = 0;; ++a) {
    log.vector("x0", xs);
    fl.attempt_aborted.store(0);
    fl.solve_error.store(0);
    residual(xs, f);
    if (fl.violation_noted.load() != 0) {
      std::copy(x.begin(), x.end(), start_copy.begin());
      return {false, false};
    }
    bool usable = fl.attempt_aborted.load() == 0;
    if (usable) {
      // This test comes before the Jacobian, so a start that already solves the system costs a
      // single residual evaluation.
      if (sum_sq(f) < tiny || scaled_sum_sq(f, s) < tiny) {
        add(13);
        log.info("regular initial point!!!");
        return {true, true};
      }
      usable = evaluate_jacobian(xs, f);
    }
    if (usable) {
      assemble(f);
      std::int32_t pos = static_cast<std::int32_t>(n);
      usable = total_pivot_augmented(n, y, aug, pos, casual) != -1;
    }
    if (usable) {
      // y is used directly as the step in scaled variables, so there is only the scale to undo
      // here and no sign change.
      for (std::size_t i = 0; i < n; ++i) dx[i] = y[i] * scale[i];
      break;
    }
    if (a == 2) {
      std::copy(x.begin(), x.end(), start_copy.begin());
      add(17);
      return {false, false};
    }
    add(15);
    if (log.on())
      qbxlog::info_fmt(LOG_NLS_V, false, "assert handling:\t vary initial guess by +{}%.",
                       a == 0 ? "1" : "10");
    // Both variations start from the first x and do not add up. With n = 4, i = 2 and scale 10 the
    // shift is 5 * 0.01 = 0.05, then 5 * 0.1 = 0.5. The first variable has i = 0 and is not moved.
    if (a == 0) x_orig.assign(xs.begin(), xs.end());
    const double c = a == 0 ? 0.01 : 0.1;
    for (std::size_t i = 0; i < n; ++i)
      x[i] = x_orig[i] + (static_cast<double>(i) * scale[i] / static_cast<double>(n)) * c;
  }

  log.text("regular initial point!!!");
  std::copy(x.begin(), x.end(), start_copy.begin());
  double error_f_prev = sum_sq(f), error_f_scaled_prev = scaled_sum_sq(f, s);
  log.text(star_line);
  log.integer("NEWTON SOLVER STARTED! equation number:", static_cast<std::int32_t>(eq));
  log.integer("maximum number of function evaluation:", static_cast<std::int32_t>(100 * n));
  if (context) log_nls_status(eq, xs, scale, bounds);

  std::size_t k = 0;
  // growth and small_steps add up over the whole run. The other counters return to 0 when their
  // condition breaks, so they measure unbroken stretches.
  int growth = 0, oscillation = 0, no_improvement = 0, plateau = 0, tiny_steps = 0;
  int small_steps = 0, small_steps_mark = 0;
  double e1 = 0, e2 = 0, e3 = 0, e4 = 0, best = 1e100, error_f_old = 1e100, lambda_out = 1.0;
  // Set while building a direction and judged one iteration later, after that direction has been
  // tried.
  bool vanishing = false;
  std::vector<std::int32_t> ipiv(n);

  // x1 := x + lambda*dx, f := residual there; false when the evaluation failed or a violation
  // was noted (violation is then set).
  bool violation = false;
  auto try_point = [&](double lambda) {
    // Trials write only x1 and f. x keeps the last accepted point, which is what the caller gets
    // back when a trial ends the run in failure.
    for (std::size_t i = 0; i < n; ++i) x1[i] = x[i] + lambda * dx[i];
    residual(x1, f);
    violation = fl.violation_noted.load() != 0;
    return !violation && fl.last_eval_invalid.load() == 0;
  };

  for (;;) {
    add(10);
    fl.iterations.fetch_add(1);
    log.integer("Iteration:", static_cast<std::int32_t>(k + 1));
    if (log.on()) {
      const VarNames names = var_names(eq);
      qbxlog::info(LOG_NLS_V, true, "newton step");
      qbxlog::info(LOG_NLS_V, false, "variables");
      for (std::size_t i = 0; i < n; ++i)
        qbxlog::info_fmt(LOG_NLS_V, false, "[{:>2}] {:>30}  = {}\t\t step = {}\t\t old = {}", i + 1,
                         var_name(names, i), qbxlog::g(16, 8, x[i] + dx[i]),
                         qbxlog::g(16, 8, dx[i]), qbxlog::g(16, 8, x[i]));
      qbxlog::close(LOG_NLS_V);
    }

    // An evaluable step.
    double lambda1 = 1.0;
    // Shrinks the step until the residual can be evaluated: 1, 0.655, 0.429 and so on. The 22nd
    // reduction would fall below 1e-4, so at most 22 points are tried.
    for (;;) {
      if (try_point(lambda1)) break;
      if (violation) {
        add(18);
        log.problem();
        return {false, false};
      }
      log.real("Assert of Newton step: lambda1 =", lambda1);
      lambda1 = 0.655 * lambda1;
      if (!(lambda1 > 1e-4)) {
        add(18);
        log.problem();
        return {false, false};
      }
    }

    // Line search on the squared residual norm.
    const double ef = error_f_prev, efs = error_f_scaled_prev;
    // Slope of the squared norm along dx at lambda = 0: 2 f'J dx, which is -2 |f|^2 when J dx =
    // -f.
    const double grad_f = -2 * ef;
    const double ef1 = sum_sq(f), ef1s = scaled_sum_sq(f, s);
    log.real("Need to damp, grad_f =", grad_f);
    log.real("Need to damp, error_f =", std::sqrt(ef));
    log.real("Need to damp this!! lambda1 =", lambda1);
    log.real("Need to damp, error_f1 =", std::sqrt(ef1));
    log.real("Need to damp, forced error =", ef + 0.1 * lambda1 * grad_f);
    double lambda = lambda1;
    // The step is kept if the squared norm, plain or scaled, fell by at least 20% of lambda1, or
    // if either previous norm is already negligible. From ef = 100 with lambda1 = 1, any ef1 up to
    // 80 passes.
    const bool damp = ef1 > ef + 0.1 * lambda1 * grad_f && efs > 1e-12 && ef > 1e-12 &&
                      ef1s > efs - 0.2 * lambda1 * efs;
    if (!damp) {
      lambda_out = lambda1;
    } else {
      // Minimum of the parabola through ef with slope grad_f and through ef1 at lambda1. With ef =
      // 100, ef1 = 200 and lambda1 = 1 it is 200 / 600 = 0.333. The denominator is positive
      // because damp requires ef1 to lie above the tangent.
      const double lambda2 =
          std::fmax(-lambda1 * lambda1 * grad_f / (2 * (ef1 - ef - lambda1 * grad_f)), 1e-4);
      log.real("Need to damp this!! lambda2 =", lambda2);
      if (!try_point(lambda2)) {
        if (!violation) log.problem();
        return {false, false};
      }
      const double ef2 = sum_sq(f);
      log.real("Need to damp, error_f2 =", std::sqrt(ef2));
      if (ef1 <= ef + 0.1 * lambda2 * grad_f) {
        lambda = lambda2;
      } else {
        // Fits ef + grad_f t + a2 t^2 + a3 t^3 through both trials and takes its minimum.
        // Continuing the example with lambda2 = 1/3 and ef2 = 80: the right-hand sides are 300 and
        // 46.7, a3 = -180, a2 = 480, d = 122400 and lambda is about 0.241.
        const double rhs1 = ef1 - grad_f * lambda1 - ef;
        const double rhs2 = ef2 - grad_f * lambda2 - ef;
        const double l1s = lambda1 * lambda1, l2s = lambda2 * lambda2;
        const double a3 = (rhs1 / l1s - rhs2 / l2s) / (lambda1 - lambda2);
        const double a2 = (-lambda2 * rhs1 / l1s + lambda1 * rhs2 / l2s) / (lambda1 - lambda2);
        if (a3 == 0) {
          lambda = -grad_f / (2 * a2);
        } else {
          const double d = a2 * a2 - 3 * a3 * grad_f;
          if (d <= 0) {
            lambda = 0.5 * lambda1;
          } else {
            // Two forms of the same root; the choice by the sign of a2 avoids subtracting nearly
            // equal numbers.
            lambda = a2 <= 0 ? (std::sqrt(d) - a2) / (3 * a3) : -grad_f / (std::sqrt(d) + a2);
          }
        }
        lambda = std::fmax(lambda, 1e-4);
        lambda_out = lambda;
        log.real("Need to damp this!! lambda =", lambda);
        if (!try_point(lambda)) {
          if (!violation) log.problem();
          return {false, false};
        }
        log.real("Need to damp, error_f1 =", std::sqrt(sum_sq(f)));
      }
    }

    // Measures at x1.
    if (log.on()) {
      log.vector("function values:", f);
      std::vector<double> g(n);
      for (std::size_t i = 0; i < n; ++i) g[i] = s[i] == 0 ? f[i] : f[i] / std::fabs(s[i]);
      log.vector("scaled function values:", g);
    }
    // These measure the full dx, not lambda * dx, so a strongly damped step does not pass for a
    // small one.
    double delta_x = 0, delta_x_scaled = 0;
    for (std::size_t i = 0; i < n; ++i) {
      delta_x += dx[i] * dx[i];
      const double q = dx[i] / scale[i];
      delta_x_scaled += q * q;
    }
    const double error_f = sum_sq(f), error_f_scaled = scaled_sum_sq(f, s);
    const bool grow = error_f > 10 * error_f_prev;

    // Oscillation among the last four iterations.
    const double band = 0.01 * error_f;
    // Counts when the error left the previous value by more than 1% but returned to within 1% of
    // one from two to four iterations back, as in 5, 9, 5, 9, 5. From k = 4 on, e1 to e4 are all
    // filled.
    if (k >= 4 && std::fabs(error_f - e1) > band &&
        (std::fabs(error_f - e2) <= band || std::fabs(error_f - e3) <= band ||
         std::fabs(error_f - e4) <= band)) {
      oscillation = (error_f_scaled < near || error_f < near) ? 0 : oscillation + 1;
    } else {
      oscillation = 0;
    }
    e4 = e3;
    e3 = e2;
    e2 = e1;
    e1 = error_f;

    // Progress.
    if (error_f < 0.99 * best) {
      best = error_f;
      no_improvement = 0;
      plateau = 0;
    } else {
      ++no_improvement;
      plateau = error_f < 10 * error_f_old ? plateau + 1 : 0;
    }
    // During a plateau the reference stays at its lowest error, so a slow climb is still measured
    // against the bottom.
    const double error_f_old_next = plateau != 0 ? std::min(error_f, error_f_old) : error_f;
    tiny_steps = lambda < 0.001 ? tiny_steps + 1 : 0;

    log.text("error measurements:");
    log.real("delta_x        =", std::sqrt(delta_x));
    log.real("delta_x_scaled =", std::sqrt(delta_x_scaled));
    log.real("newtonXTol          =", std::sqrt(xtol2));
    log.real("error_f        =", std::sqrt(error_f));
    log.real("error_f_scaled =", std::sqrt(error_f_scaled));
    log.real("newtonFTol          =", std::sqrt(ftol2));

    if (NewtonIterHook hook = NEWTON_ITER_HOOK.load()) {
      // The measures are passed as squares. xs is still the point before this step, while f is the
      // residual at x1.
      const NewtonIter record{xs,         f,
                              delta_x,    delta_x_scaled,
                              error_f,    error_f_scaled,
                              lambda_out, static_cast<std::int32_t>(k + 1)};
      hook(record);
    }

    // Verdicts.
    growth += grow ? 1 : 0;
    if (growth > 20 || oscillation > 20 ||
        ((no_improvement > 400 || tiny_steps > 400) && error_f >= near && error_f_scaled >= near)) {
      add(19);
      log.integer("UPS! Something happened, NegativeSteps =", growth);
      return {false, false};
    }
    // Both the step and the residual must be small, each in plain or scaled form. If the residual
    // did not fall, x is left at the previous point.
    if ((delta_x < xtol2 || delta_x_scaled < xtol2) &&
        (error_f < ftol2 || error_f_scaled < ftol2)) {
      if (error_f >= error_f_prev) {
        log.text("Note: newton solver rejected last x because previous was as good");
        return {true, false};
      }
      std::copy(x1.begin(), x1.end(), x.begin());
      return {true, true};
    }
    // The last direction came from a nearly singular matrix, so its result counts only if it
    // passed the convergence test above; the order of the two tests matters.
    if (vanishing) {
      if (qbxlog::active(LOG_DT)) qbxlog::debug_string(LOG_DT, "It is not the solution.");
      return {false, false};
    }
    if (error_f >= error_f_prev && (error_f_scaled_prev < ftol2 || error_f_prev < ftol2)) {
      log.text("Note: newton solver rejected last x because previous was as good");
      return {true, false};
    }
    // k starts at 0, so iteration 100 * n + 1 is the last: the 201st for n = 2.
    if (k == 100 * n) {
      add(20);
      // A warning: shown when LOG_NLS_V is active or all warnings are shown.
      if (context && qbxlog::warning_shown(LOG_NLS_V)) {
        const std::string when = context->initialization
                                     ? std::string("at initialization")
                                     : fmt::format("at time {}", qbxlog::f(0, 6, context->time));
        qbxlog::warning_fmt(LOG_NLS_V, false,
                            "Homotopy solver Newton iteration: Maximum number of iterations "
                            "reached {}, but no root found.",
                            when);
      }
      log.not_converged();
      return {false, false};
    }
    if (delta_x_scaled < small_step || delta_x < small_step) ++small_steps;
    if (plateau == 0) small_steps_mark = small_steps;
    // e1 to e4 were already shifted, so e2 to e4 are the three iterations before this one. The
    // equal marks mean that no small step occurred since the plateau began.
    const bool stuck = plateau >= 21 && small_steps == small_steps_mark && error_f <= e2 &&
                       error_f <= e3 && error_f <= e4;
    const bool close = error_f_scaled < near || error_f < near;
    if (delta_x < xtol2 || delta_x_scaled < xtol2 || small_steps > 20 || (close && stuck)) {
      if (!close) {
        add(21);
        log.text("Warning: newton solver gets stuck!!!");
        log.not_converged();
        return {false, false};
      }
      // Only a stalled run moves x to x1; otherwise the previous point is returned as the less
      // accurate solution.
      if (stuck) std::copy(x1.begin(), x1.end(), x.begin());
      log.text("NEWTON SOLVER DID CONVERGE TO A SOLUTION WITH LESS ACCURACY!!!");
      if (context) log_nls_status(eq, xs, scale, bounds);
      log.text(star_line);
      return {true, stuck};
    }

    // Next Newton direction from an LU factorisation at x1.
    std::copy(x1.begin(), x1.end(), x.begin());
    if (!evaluate_jacobian(xs, f)) {
      add(22);
      log.text("UPS! assert when calculating Jacobian!!!");
      return {false, false};
    }
    assemble(f);
    // dx enters the solve as the equilibrated residual column and is overwritten with the solution
    // in scaled variables.
    std::copy_n(aug.begin() + static_cast<long>(n * n), n, dx.begin());
    if (quarbel_lapack::lu::dgetrf2(n, n, aug, 0, n, ipiv) != 0) {
      add(23);
      log.text("Linear lapack solver failed!!!");
      log.text(star_line);
      log.not_converged();
      return {false, false};
    }
    quarbel_lapack::lu::dgetrs_ref("N", n, 1, aug, n, ipiv, dx, n);
    double det = 1.0;
    // Row interchanges change only the sign of a determinant, so the product of the diagonal of U
    // is enough for its magnitude. It refers to the equilibrated matrix.
    for (std::size_t i = 0; i < n; ++i) det *= aug[i + i * n];
    vanishing = std::fabs(det) < 1e-9 && casual;
    if (vanishing && context && qbxlog::active(LOG_DT))
      qbxlog::debug_string(LOG_DT,
                           "The determinant of the casual tearing set is vanishing, let's fail "
                           "if this is not the solution...");
    const double sign = vanishing ? 1.0 : -1.0;
    for (std::size_t i = 0; i < n; ++i) dx[i] = sign * dx[i] * scale[i];
    ++k;
    error_f_prev = error_f;
    error_f_scaled_prev = error_f_scaled;
    error_f_old = error_f_old_next;
  }
}

}  // namespace quarbel_nls
