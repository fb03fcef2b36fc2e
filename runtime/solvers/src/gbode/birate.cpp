// The two-rate mode of the generic Runge-Kutta integrator: set-up of the fast-state integrator,
// the selection of fast states after a slow step, the inner integration over the slow step with
// its slow cache, the fast dense output and the statistics of both integrations.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "birate.hpp"
#include "eval_caught.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::gbode {
namespace {

using detail::eval_caught;
using detail::eval_fast_caught;

constexpr double min_step = 1e-20;
constexpr double eps = 2.220446049250313e-16;

constexpr std::string_view no_dag =
    "Cannot create multirate data structures without a valid Jacobian DAG. Use a symbolic "
    "Jacobian (--generateDynamicJacobian=symbolic), an explicit integrator, or switch to "
    "single-rate integration.";
constexpr std::string_view no_generic_firk =
    "Unsupported configuration: fully implicit Runge-Kutta multirate integration is only "
    "available with -gbnls=internal.";

// The nearest integer of a non-negative value, halves away from zero.
std::size_t nearest(double x) {
  return x > 0.0 ? static_cast<std::size_t>(std::llround(x)) : 0;
}

std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Hoare selection: idx partially ordered by e so that idx[k] holds the k-th smallest value.
void select_kth(std::vector<std::size_t>& idx, std::span<const double> e, std::size_t count,
                std::size_t k) {
  std::ptrdiff_t lo = 0, hi = static_cast<std::ptrdiff_t>(count) - 1;
  const auto target = static_cast<std::ptrdiff_t>(k);
  while (lo < hi) {
    const double pivot = e[idx[static_cast<std::size_t>(lo + (hi - lo) / 2)]];
    std::ptrdiff_t i = lo, j = hi;
    while (i <= j) {
      while (e[idx[static_cast<std::size_t>(i)]] < pivot) ++i;
      while (e[idx[static_cast<std::size_t>(j)]] > pivot) --j;
      if (i <= j) {
        std::swap(idx[static_cast<std::size_t>(i)], idx[static_cast<std::size_t>(j)]);
        ++i;
        --j;
      }
    }
    if (target <= j) {
      hi = j;
    } else if (target >= i) {
      lo = i;
    } else {
      break;
    }
  }
}

// Every stage state (and the fast solver's state buffers) := f.y_old, so that the entries the
// inner steps do not write hold values of the current slow step.
void start_stage_states(GbodeF& f, std::size_t n) {
  const std::size_t s = f.tableau.stages;
  for (std::size_t st = 0; st < s; ++st) {
    std::copy(f.y_old.begin(), f.y_old.end(),
              f.stage_y.begin() + static_cast<std::ptrdiff_t>(st * n));
  }
  if (!f.nls) return;
  for (std::vector<double>& buffer : f.nls->fast->stage_states) {
    std::copy(f.y_old.begin(), f.y_old.end(), buffer.begin());
  }
  std::copy(f.y_old.begin(), f.y_old.end(), f.nls->fast->full_state.begin());
}

// The inner steps write only the slow states the fast equations read. Where the inner results
// leave the inner integration every slow state is needed: the state at the inner right end
// (taken over by the slow integrator) and the history points of this call whose slow
// derivatives are refreshed by full evaluations. Their slow entries are the slow dense output at
// their times, as the slow cache would give.
void complete_slow_states(Gbode& g, std::size_t accepted) {
  if (accepted == 0) return;
  GbodeF& f = *g.fast;
  const std::size_t n = g.n;
  const std::span<const std::size_t> slow(g.slow_states.data(), g.n_slow);
  for (std::size_t j = 0; j < std::min<std::size_t>(accepted, 2); ++j) {
    const std::span<double> point(f.y_hist.data() + j * n, n);
    interp::interpolate(f.interpolation, g.y_left, g.k_left, g.y_right, g.k_right, point, slow,
                        n, g.tableau, g.dense_weights, g.k, g.t_left, g.t_right, f.t_hist[j]);
  }
  for (std::vector<double>* v : {&f.y, &f.y_right, &f.y_old}) {
    for (const std::size_t i : slow) (*v)[i] = f.y_hist[i];
  }
}

}  // namespace

namespace detail {

std::size_t estimated_fast_count(double ratio, std::size_t n) {
  if (n == 0) return 0;
  return std::min(std::max<std::size_t>(nearest(ratio * static_cast<double>(n)), 1), n - 1);
}

quarbel::Status make_fast(Gbode& g, const GbFastConf& conf, const BuildDags& build_dags,
                          bool use_symbolic, std::uint8_t jac_mode, std::size_t colors) {
  const std::size_t n = g.n;
  if (tableau_data::builder_of(conf.method) == nullptr) {
    return quarbel::fail("gbode method " + std::string(name_of(conf.method)) +
                         " is not available");
  }
  auto f = std::make_unique<GbodeF>();
  f->tableau = tableau::init(conf.method, conf.err_method, n).tableau;
  tableau::Tableau& tab = f->tableau;
  const bool internal = conf.nls_method == NlsMethod::internal;
  if (tab.kind == tableau::MethodKind::FullyImplicit && !internal) {
    qbxlog::debug(LOG_ASSERT, false, no_generic_firk);
    return quarbel::fail("gbode setup failed");
  }
  auto fallback = tableau::finalize_error(tab, internal);
  if (!fallback) return std::unexpected(fallback.error());
  if (*fallback) {
    f->err_order = (*fallback)->order;
    f->err_estimator = static_cast<std::uint8_t>((*fallback)->method);
  }
  qbxlog::info_fmt(LOG_SOLVER, false, "Step control factor is set to {}",
                   format_g(tab.err_scale, 6));
  const bool implicit = tab.kind != tableau::MethodKind::Explicit;
  const std::uint8_t prepared = build_dags ? build_dags(implicit) : 0;
  if (implicit && prepared != 1 && prepared != 2) {
    qbxlog::debug(LOG_ASSERT, false, no_dag);
    return quarbel::fail("gbode setup failed");
  }
  const std::size_t s = tab.stages;
  if (implicit && internal) {
    f->nls = GbNls::make(tab, n, colors, use_symbolic, jac_mode, g.tol).with_fast(s);
    f->nls->n = 0;
  } else if (implicit) {
    f->generic_nls = GbfNls::make(conf.nls_method, use_symbolic, g.tol);
  }
  for (std::vector<double>* v :
       {&f->y, &f->y_old, &f->yt, &f->y_left, &f->k_left, &f->y_right, &f->k_right, &f->y_prev,
        &f->y_old_fast, &f->stage_known, &f->err, &f->err_scale, &f->err_scaled}) {
    v->assign(n, 0.0);
  }
  for (std::vector<double>* v : {&f->k_prev, &f->k_fast, &f->k, &f->stage_y}) {
    v->assign(s * n, 0.0);
  }
  f->err_hist.assign(4, 0.0);
  f->h_hist.assign(4, 0.0);
  f->t_hist.assign(4, 0.0);
  f->y_hist.assign(4 * n, 0.0);
  f->k_hist.assign(4 * n, 0.0);
  f->dense_weights.assign(s, 0.0);
  f->slow_cache = SlowCache::make(tab.c, n);
  f->ctrl_order = tab.ctrl_order;
  f->explicit_method = !implicit;
  f->nls_method = conf.nls_method;
  f->method = conf.method;
  f->interpolation = conf.interpolation;
  f->ctrl = conf.ctrl;
  f->err_method = conf.err_method;
  const std::size_t k = estimated_fast_count(g.ratio, n);
  qbxlog::info_fmt(LOG_SOLVER, false, "Number of states {} ({} slow states, {} fast states)", n,
                   n - k, k);
  g.fast = std::move(f);
  return {};
}

}  // namespace detail

SlowCache SlowCache::make(std::span<const double> c, std::size_t n) {
  SlowCache cache;
  const std::size_t s = c.size();
  cache.stages = s;
  cache.values.assign((s + 2) * n, 0.0);
  cache.valid.assign(s + 2, 0);
  cache.left_slot = s;
  cache.right_slot = s + 1;
  for (std::size_t j = 0; j < s; ++j) {
    if (c[j] == 0.0) cache.left_slot = j;
    if (c[j] == 1.0) cache.right_slot = j;
  }
  return cache;
}

void SlowCache::invalidate() {
  std::fill(valid.begin(), valid.end(), 0);
  head = 0;
}

void SlowCache::keep_left() {
  const std::size_t left = physical(left_slot);
  for (std::size_t p = 0; p < valid.size(); ++p) {
    if (p != left) valid[p] = 0;
  }
}

void SlowCache::rotate() {
  const std::size_t slots = stages + 2;
  const std::uint8_t right_valid = valid[physical(right_slot)];
  head = (head + right_slot + slots - left_slot) % slots;
  std::fill(valid.begin(), valid.end(), 0);
  valid[physical(left_slot)] = right_valid;
}

double Gbode::select_fast() {
  n_fast = n_slow = 0;
  err_fast = err_slow = 0.0;
  // Without states nothing is fast and the slow step passes.
  if (n == 0) return 0.0;
  const std::size_t r = nearest(ratio_now * static_cast<double>(n));
  const std::size_t k = n - 1 > r ? n - 1 - r : 0;
  select_kth(sort_index, err_scaled, n, k);
  const double e_k = err_scaled[sort_index[k]];
  for (std::size_t i = 0; i < n; ++i) {
    const double e = err_scaled[i];
    if (e >= 1.0) {
      fast_states[n_fast++] = i;
      err_fast = std::max(err_fast, e);
    } else {
      slow_states[n_slow++] = i;
      err_slow = std::max(err_slow, e);
    }
  }
  return e_k;
}

void Gbode::slow_cache_apply(int which, std::size_t stage_index, std::span<double> v) {
  GbodeF& f = *fast;
  SlowCache& cache = f.slow_cache;
  std::size_t logical = stage_index;
  double at = 0.0;
  if (which == 0) {
    logical = cache.left_slot;
    at = f.t;
  } else if (which == 1) {
    logical = cache.right_slot;
    at = f.t + f.h;
  } else {
    at = f.t + f.tableau.c[stage_index] * f.h;
  }
  const std::size_t p = cache.physical(logical);
  const std::span<double> slot(cache.values.data() + p * n, n);
  // Only the fast equations read the slow states inside the inner integration; the other slow
  // entries of its vectors are completed where they leave it (complete_slow_states).
  const std::span<const std::size_t> slow(f.coupled_slow);
  if (!cache.valid[p]) {
    interp::interpolate(f.interpolation, y_left, k_left, y_right, k_right, slot, slow, n,
                        tableau, dense_weights, k, t_left, t_right, at);
    cache.valid[p] = 1;
    ++cache.fills;
  }
  for (const std::size_t i : slow) v[i] = slot[i];
}

void Gbode::interpolate_gbf_all(std::span<double> out, double at) {
  const GbodeF& f = *fast;
  interp::interpolate(f.interpolation, f.y_left, f.k_left, f.y_right, f.k_right, out,
                      std::nullopt, n, f.tableau, fast->dense_weights, f.k, f.t_left, f.t_right,
                      at);
}

void Gbode::interpolate_gbf_idx(std::span<double> out, std::span<const std::size_t> idx,
                                double at) {
  const GbodeF& f = *fast;
  interp::interpolate(f.interpolation, f.y_left, f.k_left, f.y_right, f.k_right, out, idx, n,
                      f.tableau, fast->dense_weights, f.k, f.t_left, f.t_right, at);
}

void Gbode::two_rate_state(std::span<double> out, double at) {
  interpolate_step_idx(out, std::span<const std::size_t>(slow_states.data(), n_slow), at);
  interpolate_gbf_idx(out, std::span<const std::size_t>(fast_states.data(), n_fast), at);
}

quarbel::Status Gbode::take_over_fast(Ode& ode) {
  const GbodeF& f = *fast;
  y = f.y;
  y_right = f.y_right;
  err_scaled = f.err_scaled;
  auto r = eval_caught(ode, t_right, y_right, k_right);
  if (!r) return std::unexpected(r.error());
  if (t == t_right) {
    // The slow loop moved on already (a catch-up at the start of a call): its start point and
    // newest history point are the right end.
    y_old = y_right;
    std::copy_n(y_right.begin(), n, y_hist.begin());
    std::copy_n(k_right.begin(), n, k_hist.begin());
  }
  return {};
}

void Gbode::fast_reinitialise() {
  GbodeF& f = *fast;
  double fac = 2.5;
  if (err_fast >= eps) {
    double g = std::sqrt(1.0 / err_fast);
    if (ctrl_filter > 0.0) g = 1.0 - ctrl_filter + ctrl_filter * g;
    g *= 0.9;
    fac = (g > 0.99 && g < 1.2) ? 1.0 : std::min(std::max(g, 0.2), 2.5);
  }
  f.t_prev = std::numeric_limits<double>::infinity();
  f.has_accepted = false;
  f.restart_pending = false;
  f.slow_cache.invalidate();
  f.t = t;
  f.h = 0.1 * h * fac;
  f.y_old = y_old;
  f.y = y;
  f.t_right = t_left;
  f.y_right = y_left;
  f.k_right = k_left;
  for (std::size_t j = 0; j < hist_len; ++j) f.t_hist[j] = t_hist[j];
  f.y_hist = y_hist;
  f.k_hist = k_hist;
}

void Gbode::fast_set_change(Ode& ode) {
  GbodeF& f = *fast;
  const std::span<const std::size_t> now(fast_states.data(), n_fast);
  if (std::equal(now.begin(), now.end(), f.prepared_fast.begin(), f.prepared_fast.end())) return;
  f.prepared_fast.assign(now.begin(), now.end());
  f.has_accepted = false;
  ++f.stat_fast_changes;
  ode.select_fast_states(now);
  // The slots hold values for the slow states of the old set only.
  f.slow_cache.invalidate();
  find_coupled_slow(ode);
  if (f.nls) {
    f.nls->fast->fast_states = f.prepared_fast;
    f.nls->n = n_fast;
    f.nls->fast->rebuild = true;
  } else if (f.generic_nls) {
    f.generic_nls->resize(n_fast);
  }
}

void Gbode::find_coupled_slow(const Ode& ode) {
  GbodeF& f = *fast;
  const IndexLists& rows = ode.jac_rows_by_col();
  std::vector<std::uint8_t> is_fast(n, 0);
  for (std::size_t j = 0; j < n_fast; ++j) is_fast[fast_states[j]] = 1;
  f.coupled_slow.clear();
  for (std::size_t l = 0; l < n_slow; ++l) {
    const std::size_t col = slow_states[l];
    // Without a sparsity description (or beyond it) a column is dense.
    const bool read = n_fast > 0 &&
                      (col >= rows.size() ||
                       std::any_of(rows[col].begin(), rows[col].end(), [&](std::uint32_t r) {
                         return r < n && is_fast[r] != 0;
                       }));
    if (read) f.coupled_slow.push_back(col);
  }
}

double Gbode::fast_error_norm() {
  GbodeF& f = *fast;
  const tableau::Tableau& tab = f.tableau;
  const double p = tab.order;
  double tol_e = tol;
  if (f.ctrl_order < tab.order && !tab.richardson) {
    tol_e = std::max(tol, 0.2 * std::pow(tol, (f.ctrl_order + 1.0) / (p + 1.0)));
  }
  const bool from_difference = tab.richardson || tab.kind == tableau::MethodKind::Multistep;
  double sum = 0.0;
  for (std::size_t j = 0; j < n_fast; ++j) {
    const std::size_t i = fast_states[j];
    f.err_scale[i] = nominal[i] * tol_e + std::max(std::fabs(f.y_old[i]), std::fabs(f.y[i])) * tol_e;
    if (from_difference) f.err[i] = std::fabs(f.yt[i]);
    f.err_scaled[i] = tab.err_scale * f.err[i] / f.err_scale[i];
    sum += f.err_scaled[i] * f.err_scaled[i];
  }
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n_fast, 1)));
}

quarbel::Result<std::optional<double>> Gbode::gbodef_main(Ode& ode, double target) {
  const std::uint64_t before = ode.calls();
  auto result = gbodef_main_impl(ode, target);
  const std::uint64_t spent = ode.calls() - before;
  stat_inner_calls += spent;
  fast->stat_calls += spent;
  return result;
}

quarbel::Result<std::optional<double>> Gbode::gbodef_main_impl(Ode& ode, double target) {
  GbodeF& f = *fast;
  const tableau::Tableau& tab = f.tableau;
  const std::size_t s = tab.stages;
  const double t_goal = std::isnan(target) ? t_right : std::min(target, t_right);
  if (f.restart_pending || t_left > f.t_right) fast_reinitialise();
  fast_set_change(ode);
  start_stage_states(f, n);
  std::size_t accepted = 0;
  const std::size_t m = n_fast;
  const bool logging = qbxlog::active(LOG_SOLVER);

  while (f.t < t_goal) {
    if (f.t + f.h > t_stop) f.h = t_stop - f.t;
    if (f.t + f.h > t_right) f.h = t_right - f.t;
    f.t_left = f.t_right;
    f.y_left = f.y_right;
    f.k_left = f.k_right;
    double e = 0.0;
    for (;;) {
      auto solved = tab.richardson ? fast_richardson(ode) : gbodef_dispatch(ode);
      if (!solved) return std::unexpected(solved.error());
      bool rejected = false;
      if (!*solved) {
        ++f.stat_conv_fails;
      } else {
        e = fast_error_norm();
        // An error that is not a number rejects the step like a large one.
        rejected = !(e <= 1.0);
        if (rejected) ++f.stat_err_fails;
      }
      if (*solved && !rejected) break;
      const double t_end = f.t + f.h;
      f.h *= 0.5;
      // A step that no longer moves the time would be retried for ever.
      if (f.h < min_step || f.t + f.h == f.t) {
        min_step_failed();
        return quarbel::fail(std::string(integrator_failed));
      }
      f.slow_cache.keep_left();
      if (rejected && logging) {
        qbxlog::info_fmt(LOG_SOLVER, false, "Reject step from {} to {}, error {}, new stepsize {}",
                         format_g(f.t, 6), format_g(t_end, 6), format_g(e, 6),
                         format_g(f.h, 6));
      }
    }

    // Acceptance.
    f.t_prev = f.t;
    f.h_prev = f.h;
    f.has_accepted = true;
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = fast_states[j];
      f.y_prev[j] = f.y_old[i];
      for (std::size_t l = 0; l < s; ++l) f.k_prev[l * m + j] = f.k[l * n + i];
    }
    ++f.stat_steps;
    ++accepted;
    fast_updated = true;
    slow_cache_apply(0, 0, f.y_old);
    slow_cache_apply(1, 0, f.y);
    f.slow_cache.rotate();
    f.t_right = f.t + f.h;
    f.y_right = f.y;
    if (tab.stiffly_accurate && s > 0) {
      std::copy_n(f.k.begin() + (s - 1) * n, n, f.k_right.begin());
    } else {
      auto r = eval_fast_caught(ode, f.t_right, f.y_right, f.k_right);
      if (!r) return std::unexpected(r.error());
    }

    if (!zc.empty()) {
      zc_left = zc;
      if (auto r = ode.eval_zc(f.t_right, f.y_right, zc); !r) return std::unexpected(r.error());
      crossed = changed_crossings();
      std::optional<double> event;
      if (!crossed.empty()) {
        const bool no_root_finding =
            simflags::with([](const simflags::SimFlags& fl) { return fl.noRootFinding; });
        if (no_root_finding) {
          latch_event_left(true, f.t_right);
          event = f.t_right;
        } else {
          auto bracket = bisect_crossing(ode, f.t_left, f.t_right, true);
          if (!bracket) return std::unexpected(bracket.error());
          latch_event_left(true, bracket->first);
          event = bracket->second;
        }
      }
      zc = zc_left;
      ode.restore_zc(zc);
      if (event) {
        two_rate_state(y_cmp, *event);
        fresh_start = true;
        t = *event;
        y_old = y_cmp;
        f.t = *event;
        f.y_old = y_cmp;
        return event;
      }
    }

    err_fast = e;
    for (std::size_t j = hist_len - 1; j > 0; --j) {
      f.err_hist[j] = f.err_hist[j - 1];
      f.h_hist[j] = f.h_hist[j - 1];
      f.t_hist[j] = f.t_hist[j - 1];
      std::copy_n(f.y_hist.begin() + (j - 1) * n, n, f.y_hist.begin() + j * n);
      std::copy_n(f.k_hist.begin() + (j - 1) * n, n, f.k_hist.begin() + j * n);
    }
    f.err_hist[0] = e;
    f.h_hist[0] = f.h;
    f.t += f.h;
    f.h_last = f.h;
    f.h *= ctrl::generic_controller_with(f.err_hist, f.h_hist, f.ctrl_order, f.ctrl, ctrl_filter,
                                         ctrl_fhr);
    f.t_hist[0] = f.t_right;
    std::copy_n(f.y_right.begin(), n, f.y_hist.begin());
    std::copy_n(f.k_right.begin(), n, f.k_hist.begin());
    f.y_old = f.y;
    if (logging) {
      qbxlog::info_fmt(LOG_SOLVER, false, "Accept step from {} to {}, error {}, new stepsize {}",
                       format_g(f.t - f.h_last, 6), format_g(f.t, 6), format_g(e, 6),
                       format_g(f.h, 6));
    }
    if (t_right - f.t < min_step || h < min_step) {
      f.t = t_right;
      break;
    }
  }

  complete_slow_states(*this, accepted);

  // The slow derivatives at the two newest history points, from full evaluations.
  std::vector<double> full(n);
  for (std::size_t j = 0; j < 2; ++j) {
    auto r = eval_caught(ode, f.t_hist[j], std::span<const double>(f.y_hist.data() + j * n, n),
                         full);
    if (!r) return std::unexpected(r.error());
    ++f.stat_full_calls;
    for (std::size_t l = 0; l < n_slow; ++l) {
      const std::size_t i = slow_states[l];
      f.k_hist[j * n + i] = full[i];
    }
  }
  return std::nullopt;
}

void Gbode::log_birate_stats() {
  if (!fast) return;
  const GbodeF& f = *fast;
  std::uint64_t fast_differences = f.nls ? f.nls->difference_evaluations : 0;
  std::uint64_t fast_jacobians = f.nls           ? f.nls->jacobian_evaluations
                                 : f.generic_nls ? f.generic_nls->jacobian_evaluations
                                                 : 0;
  qbxlog::info_fmt(LOG_STATS, true, "{} integration call statistics:", "inner");
  qbxlog::info_fmt(LOG_STATS, false, "number of steps taken so far: {}", f.stat_steps);
  qbxlog::info_fmt(LOG_STATS, false, "number of calls of functionODE() : {}",
                   minus_floor(minus_floor(f.stat_calls, fast_differences), f.stat_full_calls));
  qbxlog::info_fmt(LOG_STATS, false, "number of calculation of jacobian : {}", fast_jacobians);
  qbxlog::info_fmt(LOG_STATS, false, "error test failure : {}", f.stat_err_fails);
  qbxlog::info_fmt(LOG_STATS, false, "convergence failure : {}", f.stat_conv_fails);
  qbxlog::info_fmt(LOG_STATS, false, "number of fast state updates : {}", f.stat_fast_changes);
  qbxlog::info_fmt(LOG_STATS, false, "number of additional full calls of functionODE() : {}",
                   f.stat_full_calls);
  qbxlog::close(LOG_STATS);

  const std::uint64_t differences = nls ? nls->difference_evaluations : 0;
  const std::uint64_t jacobians = nls           ? nls->jacobian_evaluations
                                  : generic_nls ? generic_nls->jacobian_evaluations
                                                : stat_jacobians;
  qbxlog::info_fmt(LOG_STATS, true, "{} integration call statistics:", "outer");
  qbxlog::info_fmt(LOG_STATS, false, "number of steps taken so far: {}", stat_steps);
  qbxlog::info_fmt(LOG_STATS, false, "number of calls of functionODE() : {}",
                   minus_floor(minus_floor(stat_calls, differences), stat_inner_calls));
  qbxlog::info_fmt(LOG_STATS, false, "number of calculation of jacobian : {}", jacobians);
  qbxlog::info_fmt(LOG_STATS, false, "error test failure : {}", stat_err_fails);
  qbxlog::info_fmt(LOG_STATS, false, "convergence failure : {}", stat_conv_fails);
  qbxlog::close(LOG_STATS);
}

}  // namespace quarbel_solvers::gbode
