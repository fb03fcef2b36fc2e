// One attempted inner step of the two-rate mode by the fast method's family (explicit and
// diagonally implicit stages, all stages of a fully implicit method, the implicit Adams
// corrector, the Richardson double step around them) and its error estimate. Only the fast
// components are computed; the slow components of stage states come from the slow cache.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "eval_caught.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_solvers::gbode {
namespace {

using detail::eval_fast_caught;

constexpr double eps = 2.220446049250313e-16;

constexpr std::string_view filter_needs_internal =
    "Selected contractive filter error estimator is only available with -gbnls=internal.";
constexpr std::string_view defect_needs_internal =
    "Selected contractive defect error estimator is only available with -gbnls=internal.";

}  // namespace

quarbel::Result<bool> Gbode::gbodef_dispatch(Ode& ode) {
  GbodeF& f = *fast;
  for (std::size_t j = 0; j < n_fast; ++j) f.y_old_fast[j] = f.y_old[fast_states[j]];
  switch (f.tableau.kind) {
    case tableau::MethodKind::Explicit:
    case tableau::MethodKind::DiagonallyImplicit:
      return fast_explicit_diagonal(ode);
    case tableau::MethodKind::FullyImplicit:
      return fast_fully_implicit(ode);
    case tableau::MethodKind::Multistep:
      return fast_multistep(ode);
  }
  return false;
}

void Gbode::fast_predict(std::size_t i, double t_i, std::span<double> z_pred) {
  GbodeF& f = *fast;
  const tableau::Tableau& tab = f.tableau;
  const std::size_t s = tab.stages, m = n_fast;
  std::copy_n(f.y_old_fast.begin(), m, z_pred.begin());
  const double theta = (t_i - f.t_prev) / f.h_prev;
  if (tab.svp) {
    const tableau::Svp& svp = *tab.svp;
    if (svp.mask[i] == 1) {
      for (std::size_t j = 0; j < m; ++j) {
        double sum = 0.0;
        for (std::size_t l = 0; l < i; ++l) sum += svp.matrix[i * s + l] * f.h * f.k_fast[l * m + j];
        z_pred[j] = f.y_old_fast[j] + sum;
      }
      return;
    }
    if (svp.mask[i] == 2 && f.has_accepted && f.nls && svp.predictor != nullptr) {
      svp.predictor(f.dense_weights, theta);
      for (std::size_t j = 0; j < m; ++j) {
        double sum = 0.0;
        for (std::size_t l = 0; l < s; ++l) sum += f.dense_weights[l] * f.k_prev[l * m + j];
        z_pred[j] = f.y_prev[j] + theta * f.h_prev * sum;
      }
      return;
    }
  }
  if (f.has_accepted && f.nls && tab.has_dense_output && tab.dense_output != nullptr) {
    tableau::Tableau::dense_out(s, tab.dense_output, f.dense_weights, f.y_prev, theta, f.h_prev,
                                f.k_prev, z_pred, std::nullopt, m);
  }
}

void Gbode::fast_history_guess(double t_i, std::span<double> z_hist) {
  GbodeF& f = *fast;
  const std::span<const std::size_t> list(fast_states.data(), n_fast);
  const double t0 = f.t_hist[0], t1 = f.t_hist[1];
  if (std::fabs(t1 - t0) > eps) {
    std::vector<double> full(n);
    interp::hermite(std::span<const double>(f.y_hist.data() + n, n),
                    std::span<const double>(f.k_hist.data() + n, n),
                    std::span<const double>(f.y_hist.data(), n),
                    std::span<const double>(f.k_hist.data(), n), t1, t0, t_i, full, list, n);
    for (std::size_t j = 0; j < n_fast; ++j) z_hist[j] = full[list[j]];
  } else {
    for (std::size_t j = 0; j < n_fast; ++j) {
      const std::size_t i = list[j];
      z_hist[j] = f.y_hist[i] + (t_i - t0) * f.k_hist[i];
    }
  }
}

quarbel::Result<bool> Gbode::fast_explicit_diagonal(Ode& ode) {
  GbodeF& f = *fast;
  const tableau::Tableau& tab = f.tableau;
  const std::size_t s = tab.stages, m = n_fast;
  const std::span<const std::size_t> list(fast_states.data(), m);
  const double h_f = f.h, t_f = f.t;
  if (s == 0) {
    for (const std::size_t i : list) f.y[i] = f.y_old[i];
    return gbf_estimate_error(ode);
  }
  std::vector<double> z_pred(m), z_hist(m), z(m), known(m);
  bool buffers_set = false;
  for (std::size_t st = 0; st < s; ++st) {
    const double t_i = t_f + tab.c[st] * h_f;
    const double a_ii = tab.a[st * s + st];
    const std::span<double> row(f.stage_y.data() + st * n, n);
    const std::span<double> k_row(f.k.data() + st * n, n);
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = list[j];
      double sum = 0.0;
      for (std::size_t l = 0; l < st; ++l) sum += tab.a[st * s + l] * f.k_fast[l * m + j];
      known[j] = f.y_old[i] + h_f * sum;
    }
    // The stage state: fast entries from the stage equation, slow ones interpolated from the
    // slow step at the stage time (a selective evaluation leaves the slow derivatives
    // undefined, so they cannot be integrated here). Only the entries the fast equations read
    // are written; the others keep the values of the inner integration's start.
    for (const std::size_t i : list) row[i] = f.y_old[i];
    slow_cache_apply(2, st, row);
    if (a_ii == 0.0) {
      for (std::size_t j = 0; j < m; ++j) row[list[j]] = known[j];
      if (st == 0 && tab.explicit_first_stage && fast_updated) {
        std::copy(f.k_left.begin(), f.k_left.end(), k_row.begin());
      } else {
        auto r = eval_fast_caught(ode, t_i, row, k_row);
        if (!r) return std::unexpected(r.error());
        if (!*r) return false;
      }
      for (const std::size_t i : list) f.stage_known[i] = row[i];
      for (std::size_t j = 0; j < m; ++j) f.k_fast[st * m + j] = k_row[list[j]];
      continue;
    }
    fast_predict(st, t_i, z_pred);
    for (std::size_t j = 0; j < m; ++j) f.stage_known[list[j]] = known[j];
    std::copy(z_pred.begin(), z_pred.end(), z.begin());
    bool solved = false;
    if (f.nls) {
      if (!buffers_set) {
        std::vector<double>& start = f.nls->fast->full_state;
        for (const std::size_t i : list) start[i] = f.y_old[i];
        slow_cache_apply(0, 0, start);
        buffers_set = true;
      }
      std::vector<double>& buffer = f.nls->fast->stage_states[st];
      for (const std::size_t i : list) buffer[i] = row[i];
      slow_cache_apply(2, st, buffer);
      auto r = f.nls->solve_dirk(ode, tab, st, t_f, h_f, f.h_solved,
                                 std::span<const double>(f.y_old_fast.data(), m), known, z,
                                 fresh_start, nominal);
      if (!r) return std::unexpected(r.error());
      f.h_solved = h_f;
      solved = *r == Solve::converged;
      if (solved) {
        for (std::size_t j = 0; j < m; ++j) k_row[list[j]] = (z[j] - known[j]) / (a_ii * h_f);
      }
    } else {
      fast_history_guess(t_i, z_hist);
      MrStage stage_eq{f.stage_known, row, list, t_i, a_ii * h_f, 1.0};
      auto r = f.generic_nls->solve_stage(ode, stage_eq, nominal, z_hist, z_pred,
                                          std::span<const double>(f.y_old_fast.data(), m), z,
                                          k_row);
      if (!r) return std::unexpected(r.error());
      solved = *r;
    }
    if (!solved) {
      qbxlog::info_fmt(LOG_SOLVER, false,
                       "gbodef error: Failed to solve NLS in expl_diag_impl_RK_MR in stage {} at "
                       "time t={}",
                       st + 1, format_g(t_i, 6));
      return false;
    }
    for (std::size_t j = 0; j < m; ++j) {
      row[list[j]] = z[j];
      f.k_fast[st * m + j] = k_row[list[j]];
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    double sum = 0.0;
    for (std::size_t l = 0; l < s; ++l) sum += tab.b[l] * f.k_fast[l * m + j];
    f.y[list[j]] = f.y_old[list[j]] + h_f * sum;
  }
  return gbf_estimate_error(ode);
}

quarbel::Result<bool> Gbode::fast_fully_implicit(Ode& ode) {
  GbodeF& f = *fast;
  const tableau::Tableau& tab = f.tableau;
  const std::size_t s = tab.stages, m = n_fast;
  const std::span<const std::size_t> list(fast_states.data(), m);
  const double h_f = f.h, t_f = f.t;
  std::vector<double> z(s * m), kz(s * m);
  const bool dense = tab.has_dense_output && tab.dense_output != nullptr && s > 0 &&
                     f.has_accepted;
  for (std::size_t st = 0; st < s; ++st) {
    const std::span<double> zs(z.data() + st * m, m);
    if (dense) {
      const double theta = (t_f + tab.c[st] * h_f - f.t_prev) / f.h_prev;
      tableau::Tableau::dense_out(s, tab.dense_output, f.dense_weights, f.y_prev, theta,
                                  f.h_prev, f.k_prev, zs, std::nullopt, m);
    } else {
      std::copy_n(f.y_old_fast.begin(), m, zs.begin());
    }
    std::vector<double>& buffer = f.nls->fast->stage_states[st];
    std::copy(f.y_old.begin(), f.y_old.end(), buffer.begin());
    slow_cache_apply(2, st, buffer);
  }
  std::copy(f.y_old.begin(), f.y_old.end(), f.nls->fast->full_state.begin());
  slow_cache_apply(0, 0, f.nls->fast->full_state);
  auto r = f.nls->solve_firk(ode, tab, t_f, h_f, f.h_solved,
                             std::span<const double>(f.y_old_fast.data(), m), z, kz, fresh_start,
                             nominal);
  if (!r) return std::unexpected(r.error());
  f.h_solved = h_f;
  if (*r != Solve::converged) {
    qbxlog::info_fmt(LOG_SOLVER, false,
                     "gbode error: Failed to solve NLS in full_implicit_RK_MR at time t={}",
                     format_g(t_f, 6));
    return false;
  }
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = list[j];
    double sum = 0.0;
    for (std::size_t l = 0; l < s; ++l) {
      sum += tab.b[l] * h_f * kz[l * m + j];
      f.stage_y[l * n + i] = z[l * m + j];
      f.k[l * n + i] = kz[l * m + j];
    }
    f.y[i] = f.y_old[i] + sum;
  }
  std::copy(kz.begin(), kz.end(), f.k_fast.begin());
  return gbf_estimate_error(ode);
}

quarbel::Result<bool> Gbode::fast_multistep(Ode& ode) {
  GbodeF& f = *fast;
  const tableau::Tableau& tab = f.tableau;
  const std::size_t s = tab.stages, m = n_fast, q = s - 1;
  const std::span<const std::size_t> list(fast_states.data(), m);
  const std::vector<double>& c = tab.c;
  const std::vector<double>& b = tab.b;
  const std::vector<double>& bt = *tab.bt;
  const double h_f = f.h, t_new = f.t + f.h;
  std::vector<double> predictor(m), known(m), z(m);
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = list[j];
    double p = 0.0, kn = 0.0;
    for (std::size_t l = 0; l < q; ++l) {
      p += bt[l] * h_f * f.k_hist[l * n + i] - c[l] * f.y_hist[l * n + i];
      kn += b[l] * h_f * f.k_hist[l * n + i] - c[l] * f.y_hist[l * n + i];
    }
    predictor[j] = (p + bt[q] * h_f * f.k_hist[q * n + i]) / c[q];
    f.yt[i] = predictor[j];
    known[j] = kn;
    f.stage_known[i] = kn;
  }
  // The new point's state: the slow entries the fast equations read from the slow integrator's
  // own dense output at t + h.
  const std::span<double> state(f.stage_y.data(), n);
  std::copy(f.y_old.begin(), f.y_old.end(), state.begin());
  interpolate_step_idx(state, f.coupled_slow, t_new);
  const std::span<double> derivative(f.k.data(), n);
  std::copy(predictor.begin(), predictor.end(), z.begin());
  const double gamma_h = b[q] * h_f;
  bool solved = false;
  if (f.nls) {
    std::copy(state.begin(), state.end(), f.nls->fast->stage_states[0].begin());
    std::copy(f.y_old.begin(), f.y_old.end(), f.nls->fast->full_state.begin());
    slow_cache_apply(0, 0, f.nls->fast->full_state);
    auto r = f.nls->solve_multistep(ode, tab, t_new, h_f, f.h_solved,
                                    std::span<const double>(f.y_old_fast.data(), m), known, z,
                                    fresh_start, nominal);
    if (!r) return std::unexpected(r.error());
    f.h_solved = h_f;
    solved = *r == Solve::converged;
    if (solved) {
      for (std::size_t j = 0; j < m; ++j) derivative[list[j]] = (z[j] * c[q] - known[j]) / gamma_h;
    }
  } else {
    MrStage stage_eq{f.stage_known, state, list, t_new, gamma_h, c[q]};
    auto r = f.generic_nls->solve_stage(ode, stage_eq, nominal, predictor, predictor, predictor,
                                        z, derivative);
    if (!r) return std::unexpected(r.error());
    solved = *r;
  }
  if (!solved) {
    qbxlog::info_fmt(LOG_SOLVER, false,
                     "gbodef error: Failed to solve NLS in full_implicit_MS_MR at time t={}",
                     format_g(f.t, 6));
    return false;
  }
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t i = list[j];
    f.k_hist[q * n + i] = derivative[i];
    f.k_fast[j] = derivative[i];
    f.y[i] = (known[j] + gamma_h * f.k_hist[q * n + i]) / c[q];
    f.yt[i] = f.y[i] - predictor[j];
  }
  return true;
}

quarbel::Result<bool> Gbode::fast_richardson(Ode& ode) {
  GbodeF& f = *fast;
  const double t_save = f.t, h_save = f.h, h_last_save = f.h_last;
  const bool keep_history = !f.explicit_method;
  std::vector<double> t_hist_save, y_hist_save, k_hist_save, y_half(n), k_mid(n);
  if (keep_history) {
    t_hist_save.assign(f.t_hist.begin(), f.t_hist.begin() + 2);
    y_hist_save.assign(f.y_hist.begin(), f.y_hist.begin() + 2 * n);
    k_hist_save.assign(f.k_hist.begin(), f.k_hist.begin() + 2 * n);
  }
  const auto restore = [&] {
    f.t = t_save;
    f.h = h_save;
    f.h_last = h_last_save;
    f.y_old = f.y_left;
    if (keep_history) {
      std::copy(t_hist_save.begin(), t_hist_save.end(), f.t_hist.begin());
      std::copy(y_hist_save.begin(), y_hist_save.end(), f.y_hist.begin());
      std::copy(k_hist_save.begin(), k_hist_save.end(), f.k_hist.begin());
    }
  };
  // Two half steps, each moving the start and (implicit methods) the newest history point on.
  f.h = 0.5 * h_save;
  for (int half = 0; half < 2; ++half) {
    auto solved = gbodef_dispatch(ode);
    if (!solved || !*solved) {
      restore();
      return solved;
    }
    f.t += 0.5 * h_save;
    f.h_last = 0.5 * h_save;
    f.y_old = f.y;
    if (keep_history) {
      auto r = eval_fast_caught(ode, f.t, f.y_old, k_mid);
      if (!r) {
        restore();
        return std::unexpected(r.error());
      }
      f.t_hist[1] = f.t_hist[0];
      std::copy_n(f.y_hist.begin(), n, f.y_hist.begin() + n);
      std::copy_n(f.k_hist.begin(), n, f.k_hist.begin() + n);
      f.t_hist[0] = f.t;
      std::copy_n(f.y_old.begin(), n, f.y_hist.begin());
      std::copy_n(k_mid.begin(), n, f.k_hist.begin());
    }
  }
  y_half = f.y;
  restore();
  auto full = gbodef_dispatch(ode);
  restore();
  if (!full || !*full) return full;
  const double q = std::ldexp(1.0, f.tableau.order);
  for (std::size_t j = 0; j < n_fast; ++j) {
    const std::size_t i = fast_states[j];
    f.yt[i] = f.y[i] - (q * y_half[i] - f.y[i]) / (q - 1.0);
  }
  return true;
}

quarbel::Result<bool> Gbode::gbf_estimate_error(Ode& ode) {
  GbodeF& f = *fast;
  const tableau::Tableau& tab = f.tableau;
  const std::size_t s = tab.stages, m = n_fast;
  ErrMethod kind = tab.err.method;
  std::int32_t order = tab.err.order;
  const auto fall_back = [&] {
    kind = f.err_estimator == no_estimator ? ErrMethod::default_
                                           : static_cast<ErrMethod>(f.err_estimator);
    order = f.err_order;
  };
  if (kind == ErrMethod::two_step) {
    if (s > 8 || f.h_last <= 0.0 || !f.has_accepted || tab.two_step_weights == nullptr) {
      fall_back();
    } else {
      std::vector<double> u(s), v(s);
      const double g = tab.two_step_weights(u, v, f.h / f.h_last);
      const double p = tab.order, o = order;
      const double power = std::pow(tol, (o + 1.0) / (p + 1.0));
      const double tol_e = (o < p && !tab.richardson) ? std::max(tol, 0.2 * power) : tol;
      const double w = g * tol_e / power;
      if (!std::isfinite(w) || std::fabs(w) < 1e-6 || std::fabs(w) > 1e6) {
        fall_back();
      } else {
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t i = fast_states[j];
          double sum = 0.0;
          for (std::size_t l = 0; l < s; ++l) {
            sum += f.h * v[l] * f.k_fast[l * m + j] + f.h_last * u[l] * f.k_prev[l * m + j];
          }
          f.err[i] = std::fabs(w * (f.y[i] - f.y_old[i] - sum));
        }
        f.ctrl_order = order;
        return true;
      }
    }
  }
  switch (kind) {
    case ErrMethod::richardson:
      break;
    case ErrMethod::embedded:
      if (!tab.bt) return false;
      gbf_embedded_estimate(false);
      break;
    case ErrMethod::contractive_defect:
      if (auto r = gbf_contractive(ode, false); !r) return std::unexpected(r.error());
      break;
    case ErrMethod::contractive_filter:
      if (!tab.bt || !f.nls) return false;
      gbf_embedded_estimate(true);
      if (auto r = gbf_contractive(ode, true); !r) return std::unexpected(r.error());
      break;
    default:
      return false;
  }
  f.ctrl_order = order;
  return true;
}

void Gbode::gbf_embedded_estimate(bool keep_sign) {
  GbodeF& f = *fast;
  const tableau::Tableau& tab = f.tableau;
  const std::size_t s = tab.stages, m = n_fast;
  for (std::size_t j = 0; j < m; ++j) {
    double sum = 0.0;
    for (std::size_t l = 0; l < s; ++l) sum += (tab.b[l] - (*tab.bt)[l]) * f.h * f.k_fast[l * m + j];
    f.err[fast_states[j]] = keep_sign ? sum : std::fabs(sum);
  }
}

quarbel::Status Gbode::gbf_contractive(Ode& ode, bool filter) {
  GbodeF& f = *fast;
  if (!f.nls) {
    return quarbel::fail(std::string(filter ? filter_needs_internal : defect_needs_internal));
  }
  const tableau::Tableau& tab = f.tableau;
  const std::size_t s = tab.stages, m = n_fast;
  std::vector<double> e(m);
  for (std::size_t j = 0; j < m; ++j) e[j] = f.err[fast_states[j]];
  if (filter) {
    f.nls->contractive_filter(tab, e, f.h);
  } else {
    std::copy(f.y_old.begin(), f.y_old.end(), f.nls->fast->full_state.begin());
    slow_cache_apply(0, 0, f.nls->fast->full_state);
    std::optional<std::span<const double>> given;
    if (fast_updated && tab.stiffly_accurate && f.explicit_method && s > 0) {
      given = std::span<const double>(f.k_fast.data() + (s - 1) * m, m);
    }
    auto r = f.nls->contractive_defect(ode, tab, f.t, std::span<const double>(f.y_old_fast.data(), m),
                                       std::span<const double>(f.k_fast.data(), s * m), given, e);
    if (!r) return r;
  }
  for (std::size_t j = 0; j < m; ++j) f.err[fast_states[j]] = std::fabs(e[j]);
  return {};
}

}  // namespace quarbel_solvers::gbode
