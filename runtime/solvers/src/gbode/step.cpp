// The step loop of the generic Runge-Kutta integrator: (re)initialisation with the initial step
// size, the attempts by method family, rejection and acceptance, event location and the end of
// a call.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eval_caught.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::gbode {
namespace {

using detail::eval_caught;

constexpr double dbl_max = std::numeric_limits<double>::max();
// Serves both as the smallest step length and as the distance below which two times count as
// equal.
constexpr double min_step = 1e-20;

// min(a, b) keeping a when the comparison fails (a not-a-number operand).
double min_keep(double a, double b) { return b < a ? b : a; }

// Root mean square of v / scale; 0 for an empty system.
template <class Fn>
double rms(std::size_t n, Fn&& term) {
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = term(i);
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

bool flag_no_grid() {
  return simflags::with([](const simflags::SimFlags& f) { return f.noEquidistantTimeGrid; });
}

}  // namespace

// Only writes the message; the caller still has to return the failure.
void min_step_failed() {
  qbxlog::error_fmt(LOG_STDOUT, false, "Simulation aborted! Minimum step size {} reached, but {}.",
                    format_g(min_step, 6), "error still to large");
}

void const_step_failed(double t, double h) {
  qbxlog::error_fmt(LOG_STDOUT, false,
                    "Simulation aborted since gbode is running with fixed step size and step "
                    "calculation has failed at time = {} with step size h = {}.",
                    qbxlog::g(5, 6, t), qbxlog::g(5, 6, h));
}

// Wraps step_calls to add the model calls it made to stat_calls, on failure as well as success.
// The starting count is a member because step_calls may book part of the calls itself and move the
// count forward, which keeps them from being added twice.
quarbel::Result<StepOutcome> Gbode::step(Ode& ode, double& time, std::span<double> states,
                                         double t_target, double t_bound) {
  calls_counted_from = ode.calls();
  auto result = step_calls(ode, time, states, t_target, t_bound);
  stat_calls += ode.calls() - calls_counted_from;
  return result;
}

void Gbode::push_history(double at, std::span<const double> y_at,
                         std::span<const double> k_at) {
  // Runs from the oldest slot down, so each slot is copied before it is overwritten. Slot 0 then
  // takes the newest point, which requires hist_len to be at least 1.
  for (std::size_t slot = hist_len - 1; slot > 0; --slot) {
    t_hist[slot] = t_hist[slot - 1];
    std::copy_n(y_hist.begin() + (slot - 1) * n, n, y_hist.begin() + slot * n);
    std::copy_n(k_hist.begin() + (slot - 1) * n, n, k_hist.begin() + slot * n);
  }
  t_hist[0] = at;
  std::copy_n(y_at.begin(), n, y_hist.begin());
  std::copy_n(k_at.begin(), n, k_hist.begin());
}

// Starts the integration afresh at the given time: evaluates the derivative, picks a step size,
// clears the controller history and sets both ends of the current step to the start point. Pending
// flags are cleared only at the end, so a failed evaluation leaves them set.
quarbel::Status Gbode::reinitialise(Ode& ode, double time, std::span<const double> states) {
  const double h_before = h;
  const std::int32_t old_count = call_count;
  call_count += 1;
  t = time;
  std::copy_n(states.begin(), n, y_old.begin());
  const std::uint64_t calls_before = ode.calls();
  auto f0 = eval_caught(ode, t, y_old, k_right);
  if (!f0) return std::unexpected(f0.error());
  // A negative initial_step asks for the automatic choice; zero or more is taken as given.
  if (initial_step >= 0.0) {
    h = initial_step;
    h_last = 0.0;
  } else {
    f_start = k_right;
    const auto sc = [&](std::size_t i) { return tol * std::fabs(y_old[i]) + tol; };
    const double d0 = rms(n, [&](std::size_t i) { return y_old[i] / sc(i); });
    const double d1 = rms(n, [&](std::size_t i) { return f_start[i] / sc(i); });
    // Example: d0 = 1 and d1 = 100 give h0 = 1e-4. If d2 is then 400, h1 = sqrt(0.01 / 400) =
    // 0.005, which is below 100 * h0 = 0.01 and becomes the step. The fixed 1e-6 also avoids
    // dividing by a d1 of zero.
    double h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
    // call_count returns to -1 only when this method completes. After an evaluation failed here,
    // the next tries therefore shrink the trial step by 10, then 100, and so on.
    if (old_count >= 0) h0 /= std::pow(10.0, call_count);
    if (h_init > 0.0) h0 = std::min(h0, 0.1 * h_init);
    for (std::size_t i = 0; i < n; ++i) y[i] = y_old[i] + h0 * f_start[i];
    std::vector<double> f1(n);
    auto r = eval_caught(ode, t + h0, y, f1);
    if (!r) return std::unexpected(r.error());
    // The change of the derivative over the trial step, divided by its length, estimates the size
    // of the second derivative.
    const double d2 = rms(n, [&](std::size_t i) { return (f1[i] - f_start[i]) / sc(i); }) / h0;
    const double m = std::max(d1, d2);
    const double h1 = m > 1e-15 ? std::sqrt(0.01 / m) : std::max(1e-6, 0.001 * h0);
    h = std::min(100.0 * h0, h1);
    h_next = h;
    h_last = 0.0;
  }
  // After a restart the step is kept at no less than a tenth of the one used before it, unless
  // ctrl_evnt_reinit is set.
  if (restart_pending && !ctrl_evnt_reinit) h = std::max(h, 0.1 * h_before);
  qbxlog::info_fmt(LOG_SOLVER, false, "Initial step size = {} at time {}", format_g(h, 6),
                   format_g(t, 6));
  call_count = -1;
  stat_inner_calls += ode.calls() - calls_before;
  std::fill_n(err_hist.begin(), hist_len, 0.0);
  std::fill_n(h_hist.begin(), hist_len, 0.0);
  t_right = t;
  y_right = y_old;
  // The left end too, so that output before the first step is the start point.
  t_left = t;
  y_left = y_old;
  k_left = k_right;
  // Each slot receives the start point, so no history from before the restart remains.
  for (std::size_t slot = 0; slot < hist_len; ++slot) {
    t_hist[slot] = t;
    std::copy_n(y_right.begin(), n, y_hist.begin() + slot * n);
    std::copy_n(k_right.begin(), n, k_hist.begin() + slot * n);
  }
  // The largest double stands for no pending event, so the minimum with t_next in step_calls has
  // no effect.
  t_next = dbl_max;
  init_pending = false;
  restart_pending = false;
  if (fast) fast->restart_pending = true;
  return {};
}

quarbel::Result<StepOutcome> Gbode::step_calls(Ode& ode, double& time, std::span<double> states,
                                               double t_target, double t_bound) {
  const bool no_grid = flag_no_grid();
  // With a time grid, an event found earlier beyond the requested time is still held in t_next and
  // shortens this call's target. Without a grid the target ignores it.
  double target = no_grid ? t_target : min_keep(t_target, t_next);
  // No step passes t_bound: a bound before the requested time ends the call there instead of
  // looping on steps of length 0.
  target = min_keep(target, t_bound);
  if (!zc.empty()) {
    zc_left = zc;
    if (auto r = ode.eval_zc(time, states, zc); !r) return std::unexpected(r.error());
  }
  fresh_start = restart_pending ? true : init_pending;
  if (init_pending || restart_pending) {
    // A first initialisation is always done in full. A restart under no_restart goes on from
    // t_right with the last proposed step size and keeps the history.
    if (init_pending || !no_restart) {
      if (auto r = reinitialise(ode, time, states); !r) return std::unexpected(r.error());
    } else {
      t = t_right;
      h = h_next;
      init_pending = false;
      restart_pending = false;
      if (fast) fast->restart_pending = true;
    }
  }
  if (ctrl == CtrlMethod::const_) h = h_init;
  const bool is_const = ctrl == CtrlMethod::const_;

  // The fast-state integrator catches up with the slow step before the slow integration goes on.
  if (fast && n_fast > 0 && fast->t < t_right && !fast->restart_pending) {
    auto inner = gbodef_main(ode, target);
    if (!inner) return std::unexpected(inner.error());
    if (*inner) {
      t_next = **inner;
      return end_at_event(ode, time, states);
    }
    // The fast states are taken over only once the inner integrator has arrived at the right end
    // of the slow step.
    if (std::fabs(t_right - fast->t) < min_step) {
      if (auto r = take_over_fast(ode); !r) return std::unexpected(r.error());
    }
  }

  // Steps are limited by t_bound and t_stop but not by target, so the last one may pass it and the
  // output is interpolated. If t is already at or past target, no step is made and the call goes
  // straight to the output.
  while (target > t) {
    h = min_keep(h, t_bound - t);
    h = min_keep(h, t_stop - t);
    // The left end moves once per step, before the retry loop, so that rejected attempts do not
    // shift it.
    t_left = t_right;
    y_left = y_right;
    k_left = k_right;
    double err_norm = 0.0;
    for (;;) {
      // An error in the outer result ends the call, whereas a false value only means this step
      // size did not work and leads to a retry.
      auto computed = attempt(ode);
      if (!computed) return std::unexpected(computed.error());
      bool failed = !*computed;
      bool log_failure = failed;
      if (!failed) {
        auto estimate = estimate_error(ode);
        if (!estimate) return std::unexpected(estimate.error());
        if (*estimate == Estimate::unavailable) {
          failed = true;
        } else {
          err_norm = error_norm();
          if (fast) {
            // The two-rate test: a step with a NaN error is no candidate for the selection.
            const bool nan = std::any_of(err_scaled.begin(), err_scaled.end(),
                                         [](double e) { return std::isnan(e); });
            err_norm = nan ? std::numeric_limits<double>::quiet_NaN() : select_fast();
          }
          // A norm that is not a number is no sign of a good step: with the constant step it
          // fails the step computation, otherwise the step is rejected below.
          if (is_const && std::isnan(err_norm)) {
            failed = true;
            log_failure = true;
          }
        }
      }
      if (failed) {
        ++stat_conv_fails;
        if (log_failure) {
          qbxlog::info_fmt(LOG_SOLVER, false,
                           "gbode_main: Failed to calculate step at time = {} with step size h = "
                           "{}.",
                           format_g(t, 6), format_g(h, 6));
        }
        if (is_const) {
          const_step_failed(t, h);
          return quarbel::fail(std::string(integrator_failed));
        }
        // Right after a start or event the step is cut harder: 0.01 becomes 0.001 instead of
        // 0.005.
        h *= fresh_start ? 0.1 : 0.5;
        // A step that no longer moves the time would be retried for ever.
        if (h < min_step || t + h == t) {
          min_step_failed();
          return quarbel::fail(std::string(integrator_failed));
        }
        continue;
      }
      // Written as a negation so that a NaN norm is rejected too. A constant step has no size to
      // adapt and is accepted whatever its error.
      if (!is_const && !(err_norm <= 1.0)) {
        ++stat_err_fails;
        const double h_new = (fresh_start ? 0.1 : 0.5) * h;
        if (qbxlog::active(LOG_SOLVER)) {
          qbxlog::info_fmt(LOG_SOLVER, false,
                           "Reject step from {} to {}, error {}, new stepsize {}", format_g(t, 16),
                           format_g(t + h, 16), format_g(err_norm, 16), format_g(h_new, 16));
        }
        h = h_new;
        if (h < min_step || t + h == t) {
          min_step_failed();
          return quarbel::fail(std::string(integrator_failed));
        }
        continue;
      }
      break;
    }

    // Acceptance.
    t_right = t + h;
    y_right = y;
    // In a stiffly accurate method the last stage lies at the end of the step, so its derivative
    // is reused and a model call saved. Stages are stored one after another, n values each.
    if (tableau.stiffly_accurate && tableau.stages > 0) {
      std::copy_n(k.begin() + (tableau.stages - 1) * n, n, k_right.begin());
    } else {
      auto r = eval_caught(ode, t_right, y_right, k_right);
      if (!r) return std::unexpected(r.error());
    }
    const bool errctrl = interpolation == Interpolation::hermite_errctrl ||
                         interpolation == Interpolation::dense_output_errctrl;
    if ((errctrl && !is_const) || qbxlog::active(LOG_SOLVER)) {
      interpolation_error();
    } else {
      err_max = 0.0;
    }
    t_prev = t;
    h_prev = h;
    fresh_start = false;
    fast_updated = false;
    k_prev = k;
    y_prev = y_old;
    for (std::size_t i = hist_len - 1; i > 0; --i) {
      err_hist[i] = err_hist[i - 1];
      h_hist[i] = h_hist[i - 1];
    }
    // The new error and step size must be in slot 0 before the controller runs, since it computes
    // the factor for the next step from these histories.
    err_hist[0] = err_norm;
    h_hist[0] = h;
    h_last = h;
    h = ctrl::generic_controller_with(err_hist, h_hist, ctrl_order, ctrl, ctrl_filter, ctrl_fhr) *
        h;
    if (max_step > 0.0) h = std::min(max_step, h);
    // Saved before the next pass may shorten h to fit t_bound or t_stop.
    h_next = h;

    if (fast && n_fast > 0) {
      auto inner = gbodef_main(ode, target);
      if (!inner) return std::unexpected(inner.error());
      // The inner integrator met an event. The loop ends before t advances to t_right, and target
      // is brought back to the event time if that comes first.
      if (*inner) {
        ++stat_steps;
        t_next = **inner;
        target = min_keep(target, t_next);
        break;
      }
      if (std::fabs(t_right - fast->t) < min_step) {
        if (auto r = take_over_fast(ode); !r) return std::unexpected(r.error());
      }
    }

    ++stat_steps;
    // Where the inner integration has moved past the step's start, it has searched the part it
    // covered with its own fast states and continues over the rest in the next call; a search
    // here would use the slow integrator's values of the fast states instead.
    const bool inner_searched = fast && fast->t > t;
    if (!zc.empty() && !inner_searched) {
      auto event = find_event(ode);
      if (!event) return std::unexpected(event.error());
      if (*event) {
        const double t_e = **event;
        // t and y_old are set to the event while t_right stays at the end of the step. If the
        // event lies past target, the call first returns the output at target: with target 0.3 and
        // an event at 0.7, a later call asking for 1.0 is cut to 0.7 and ends there.
        t = t_e;
        fresh_start = true;
        interpolate_step(y_old, t_e);
        t_next = t_e;
        target = min_keep(target, t_e);
        break;
      }
    }
    if (qbxlog::active(LOG_SOLVER)) {  // the texts are formatted before the call
      qbxlog::info_fmt(LOG_SOLVER, false,
                       "Accept step from {} to {}, error {} interpolation error {}, new stepsize "
                       "{}",
                       format_g(t_left, 16), format_g(t_right, 16), format_g(err_norm, 16),
                       format_g(err_max, 16), format_g(h, 16));
    }
    t = t_right;
    y_old = y_right;
    push_history(t_right, y_right, k_right);
    // Without a time grid the caller gets control back after each accepted step, with the states
    // at its end and no interpolation.
    if (no_grid) {
      time = t;
      std::copy_n(y.begin(), n, states.begin());
      return StepOutcome{StepOutcome::Kind::Stepped, 0.0};
    }
    // Snaps to the stop time, so that a remainder from rounding is not integrated as a tiny step
    // of its own.
    if (t_stop - t < min_step) {
      t = t_stop;
      break;
    }
  }

  // Exact comparison works because target was copied from t_next whenever the event comes first.
  if (target == t_next) return end_at_event(ode, time, states);
  if (!no_grid && std::fabs(target - t_stop) < min_step) {
    if (fast) {
      qbxlog::info_fmt(LOG_STATS, false, "gbode (birate integration): slow: {} / fast: {}",
                       name_of(method), name_of(fast->method));
      // The statistics include this call's model calls.
      stat_calls += ode.calls() - calls_counted_from;
      calls_counted_from = ode.calls();
      log_birate_stats();
    } else {
      qbxlog::info_fmt(LOG_STATS, false, "gbode (single-rate integration): {}", name_of(method));
    }
  }
  const double t_out = std::min(target, t_stop);
  // The fast integrator's values are used only when the output time lies inside its own last step;
  // otherwise the slow step is interpolated for all states.
  if (fast && n_fast > 0 && fast->t >= t_out && fast->t_left <= t_out &&
      t_out <= fast->t_right) {
    // The fast states from the fast-state integrator, which has passed the output time.
    two_rate_state(states, t_out);
  } else {
    interpolate_step(states, t_out);
  }
  time = t_out;
  return StepOutcome{StepOutcome::Kind::Reached, 0.0};
}

// Hands out the state at the event and reports its time once: t_next is reset so the next call
// does not stop there again.
quarbel::Result<StepOutcome> Gbode::end_at_event(Ode& ode, double& time,
                                                 std::span<double> states) {
  time = t;
  std::copy_n(y_old.begin(), n, states.begin());
  const double stop = t_next;
  t_next = dbl_max;
  // Without a restart the next call goes on from t_right, so the right end and its derivative must
  // be moved to the event here.
  if (no_restart) {
    t_right = t;
    y_right = y_old;
    auto r = eval_caught(ode, t, y_right, k_right);
    if (!r) return std::unexpected(r.error());
  }
  return StepOutcome{StepOutcome::Kind::Stopped, stop};
}

// Estimates the interpolation error as the largest scaled difference between two interpolants at
// the middle of the step. One is the dense output or hermite_a, which is not given the right
// derivative; the other is the Hermite form with both derivatives.
void Gbode::interpolation_error() {
  const double p = tableau.order;
  double tol_e = tol;
  if (ctrl_order < tableau.order && !tableau.richardson) {
    // The tolerance is loosened when the controller works at a lower order than the method. With
    // tol = 1e-8, ctrl_order 2 and order 3 the power is 3/4, giving 0.2 * 1e-6 = 2e-7.
    tol_e = std::max(tol, 0.2 * std::pow(tol, (ctrl_order + 1.0) / (p + 1.0)));
  }
  const double t_m = 0.5 * (t_left + t_right);
  if (interpolation == Interpolation::dense_output ||
      interpolation == Interpolation::dense_output_errctrl) {
    interpolate_step(y_cmp, t_m);
  } else {
    interp::hermite_a(y_left, k_left, y_right, t_left, t_right, t_m, y_cmp, std::nullopt, n);
  }
  interp::hermite(y_left, k_left, y_right, k_right, t_left, t_right, t_m, y_cmp2, std::nullopt,
                  n);
  err_max = 0.0;
  // In two-rate mode over the slow states only.
  const std::size_t count = fast ? n_slow : n;
  for (std::size_t l = 0; l < count; ++l) {
    const std::size_t i = fast ? slow_states[l] : l;
    // The added tol_e keeps the scale above zero for states that are zero at both ends, given a
    // positive tolerance.
    const double scale = tol_e * std::max(std::fabs(y_left[i]), std::fabs(y_right[i])) + tol_e;
    err_max = std::max(err_max, std::fabs(y_cmp2[i] - y_cmp[i]) / scale);
  }
}

}  // namespace quarbel_solvers::gbode
