// One attempted step of the generic Runge-Kutta integrator by method family: explicit and
// diagonally implicit stages one after the other, all stages of a fully implicit method at
// once, the implicit Adams corrector, and the Richardson double step around them.
#include <algorithm>
#include <cmath>
#include <vector>

#include "eval_caught.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_solvers::gbode {
namespace {

using detail::eval_caught;

constexpr double eps = 0x1p-52;

}  // namespace

void Gbode::assemble_result() {
  const std::size_t s = tableau.stages;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < s; ++j) sum += tableau.b[j] * k[j * n + i];
    y[i] = y_old[i] + h * sum;
  }
}

void Gbode::keep_fast_start(std::span<double> x) const {
  // In two-rate mode the stage solve starts the fast states from their values at the step start.
  for (std::size_t l = 0; l < n_fast && fast; ++l) x[fast_states[l]] = y_old[fast_states[l]];
}

bool Gbode::previous_step_usable() const {
  return t != t_reset && !fresh_start && nls.has_value() && std::isfinite(t_prev);
}

void Gbode::extrapolate(std::span<double> out, double at) {
  const double t0 = t_hist[0], t1 = t_hist[1];
  const std::span<const double> y0(y_hist.data(), n), k0(k_hist.data(), n);
  if (std::fabs(t1 - t0) <= eps) {
    for (std::size_t i = 0; i < n; ++i) out[i] = y0[i] + (at - t0) * k0[i];
    return;
  }
  const std::span<const double> y1(y_hist.data() + n, n), k1(k_hist.data() + n, n);
  interp::hermite(y1, k1, y0, k0, t1, t0, at, out, std::nullopt, n);
}

void Gbode::predict_stage(std::size_t j, double t_j, std::span<double> x) {
  const std::size_t s = tableau.stages;
  const bool usable = previous_step_usable();
  const double theta_prev = (t_j - t_prev) / h_prev;
  if (tableau.svp) {
    const tableau::Svp& svp = *tableau.svp;
    if (svp.mask[j] == 2 && usable && svp.predictor != nullptr) {
      svp.predictor(dense_weights, theta_prev);
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t l = 0; l < s; ++l) sum += dense_weights[l] * k_prev[l * n + i];
        x[i] = y_prev[i] + h_prev * theta_prev * sum;
      }
      return;
    }
    if (svp.mask[j] == 1) {
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t l = 0; l < j; ++l) sum += svp.matrix[j * s + l] * k[l * n + i];
        x[i] = y_old[i] + h * sum;
      }
      return;
    }
  }
  if (tableau.has_dense_output && tableau.dense_output != nullptr && usable) {
    tableau::Tableau::dense_out(s, tableau.dense_output, dense_weights, y_prev, theta_prev,
                                h_prev, k_prev, x, std::nullopt, n);
    return;
  }
  if (j >= 2) {
    const double ta = t + tableau.c[j - 2] * h, tb = t + tableau.c[j - 1] * h;
    const std::span<const double> ya(stage_y.data() + (j - 2) * n, n);
    const std::span<const double> yb(stage_y.data() + (j - 1) * n, n);
    const std::span<const double> ka(k.data() + (j - 2) * n, n);
    const std::span<const double> kb(k.data() + (j - 1) * n, n);
    interp::hermite(ya, ka, yb, kb, ta, tb, t_j, x, std::nullopt, n);
    return;
  }
  extrapolate(x, t_j);
}

quarbel::Result<bool> Gbode::explicit_diagonal_step(Ode& ode) {
  const std::size_t s = tableau.stages;
  for (std::size_t j = 0; j < s; ++j) {
    stage = j;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t l = 0; l < j; ++l) sum += tableau.a[j * s + l] * k[l * n + i];
      stage_known[i] = y_old[i] + h * sum;
    }
    const double t_j = t + tableau.c[j] * h;
    const std::span<double> x(stage_y.data() + j * n, n);
    const std::span<double> kj(k.data() + j * n, n);
    const double a_jj = tableau.a[j * s + j];
    if (a_jj == 0.0) {
      std::copy_n(stage_known.begin(), n, x.begin());
      if (j == 0 && tableau.explicit_first_stage && !fast_updated) {
        std::copy_n(k_left.begin(), n, kj.begin());
      } else {
        auto r = eval_caught(ode, t_j, x, kj);
        if (!r) return std::unexpected(r.error());
        if (!*r) return false;
      }
      continue;
    }
    predict_stage(j, t_j, x);
    keep_fast_start(x);
    bool solved = false;
    if (nls) {
      auto r = nls->solve_dirk(ode, tableau, j, t, h, h_solved, y_old, stage_known, x, fresh_start,
                               nominal);
      if (!r) return std::unexpected(r.error());
      solved = *r == Solve::converged;
      h_solved = h;
    } else if (generic_nls) {
      StageResidual residual;
      residual.known = stage_known;
      residual.t = t_j;
      residual.gamma_h = h * a_jj;
      residual.scale = 1.0;
      const std::vector<double> predicted(x.begin(), x.end());
      solved = !generic_nls->solve(ode, residual, t_j, {y_old, predicted, y_old}, nominal, x)
                    .failed;
    }
    if (!solved) {
      qbxlog::info_fmt(LOG_SOLVER, false,
                       "gbode error: Failed to solve NLS in expl_diag_impl_RK in stage {} at time "
                       "t={}",
                       j + 1, format_g(t_j, 6));
      return false;
    }
    // The stage derivative from the solved equation x = known + h a_jj f(t_j, x).
    for (std::size_t i = 0; i < n; ++i) kj[i] = (x[i] - stage_known[i]) / (h * a_jj);
  }
  assemble_result();
  return true;
}

quarbel::Result<bool> Gbode::fully_implicit_step(Ode& ode) {
  const std::size_t s = tableau.stages;
  const bool dense_predictor = t != t_reset && !fresh_start && tableau.has_dense_output &&
                               tableau.dense_output != nullptr && nls.has_value() &&
                               std::isfinite(t_prev);
  for (std::size_t j = 0; j < s; ++j) {
    const std::span<double> x(stage_y.data() + j * n, n);
    if (dense_predictor) {
      const double theta = (t + tableau.c[j] * h - t_prev) / h_prev;
      tableau::Tableau::dense_out(s, tableau.dense_output, dense_weights, y_prev, theta, h_prev,
                                  k_prev, x, std::nullopt, n);
    } else {
      std::copy_n(y_old.begin(), n, x.begin());
    }
    keep_fast_start(x);
  }
  bool solved = false;
  if (nls) {
    auto r = nls->solve_firk(ode, tableau, t, h, h_solved, y_old, stage_y, k, fresh_start, nominal);
    if (!r) return std::unexpected(r.error());
    solved = *r == Solve::converged;
    h_solved = h;
  } else if (generic_nls) {
    IrkResidual residual = IrkResidual::make(tableau, y_old, t, h);
    if (tableau.explicit_first_stage) residual.f_first = k_left;
    std::vector<double> repeated(s * n);
    for (std::size_t j = 0; j < s; ++j) std::copy_n(y_old.begin(), n, repeated.begin() + j * n);
    const std::vector<double> predicted = stage_y;
    solved = !generic_nls->solve(ode, residual, t, {predicted, repeated, repeated}, nominal,
                                 stage_y)
                  .failed;
    if (solved) {
      // The stage derivatives at the solved stage values.
      for (std::size_t j = 0; j < s && solved; ++j) {
        const std::span<double> kj(k.data() + j * n, n);
        if (j == 0 && tableau.explicit_first_stage) {
          std::copy_n(k_left.begin(), n, kj.begin());
          continue;
        }
        auto r = eval_caught(ode, t + tableau.c[j] * h,
                             std::span<const double>(stage_y.data() + j * n, n), kj);
        if (!r) return std::unexpected(r.error());
        solved = *r;
      }
    }
  }
  if (!solved) {
    qbxlog::info_fmt(LOG_SOLVER, false,
                     "gbode error: Failed to solve NLS in full_implicit_RK at time t={}",
                     format_g(t, 6));
    return false;
  }
  assemble_result();
  return true;
}

quarbel::Result<bool> Gbode::multistep_step(Ode& ode) {
  const std::size_t s = tableau.stages;
  const std::vector<double>& alpha = tableau.c;
  const std::vector<double>& beta = tableau.b;
  const std::vector<double>& beta_hat = *tableau.bt;
  for (std::size_t i = 0; i < n; ++i) {
    double pred = 0.0, known = 0.0;
    for (std::size_t l = 0; l < s; ++l) pred += h * beta_hat[l] * k_hist[l * n + i];
    for (std::size_t l = 0; l + 1 < s; ++l) {
      pred -= alpha[l] * y_hist[l * n + i];
      known += h * beta[l] * k_hist[l * n + i] - alpha[l] * y_hist[l * n + i];
    }
    yt[i] = pred / alpha[s - 1];
    stage_known[i] = known;
  }
  const double t_new = t + h;
  const double gamma_h = h * beta[s - 1];
  y = yt;
  keep_fast_start(y);
  bool solved = false;
  if (nls) {
    auto r = nls->solve_multistep(ode, tableau, t_new, h, h_solved, y_old, stage_known, y,
                                  fresh_start, nominal);
    if (!r) return std::unexpected(r.error());
    solved = *r == Solve::converged;
    h_solved = h;
  } else if (generic_nls) {
    StageResidual residual;
    residual.known = stage_known;
    residual.t = t_new;
    residual.gamma_h = gamma_h;
    residual.scale = alpha[s - 1];
    const std::vector<double> predicted = yt;
    solved = !generic_nls->solve(ode, residual, t_new, {predicted, predicted, predicted}, nominal,
                                 y)
                  .failed;
  }
  if (!solved) {
    qbxlog::info_fmt(LOG_SOLVER, false,
                     "gbode error: Failed to solve NLS in full_implicit_MS at time t={}",
                     format_g(t, 6));
    return false;
  }
  // y solves alpha y = known + h beta f(t + h, y); its derivative comes from that equation, and
  // the history formula gives y again from it.
  const std::span<double> f_new(k.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    f_new[i] = (alpha[s - 1] * y[i] - stage_known[i]) / gamma_h;
    y[i] = (stage_known[i] + gamma_h * f_new[i]) / alpha[s - 1];
    yt[i] = y[i] - yt[i];
  }
  return true;
}

quarbel::Result<bool> Gbode::dispatch_step(Ode& ode) {
  if (n == 0) return true;  // no states, no stage equations
  switch (tableau.kind) {
    case tableau::MethodKind::Explicit:
    case tableau::MethodKind::DiagonallyImplicit:
      return explicit_diagonal_step(ode);
    case tableau::MethodKind::FullyImplicit:
      return fully_implicit_step(ode);
    case tableau::MethodKind::Multistep:
      return multistep_step(ode);
  }
  return false;
}

quarbel::Result<bool> Gbode::attempt(Ode& ode) {
  if (tableau.richardson) return richardson_attempt(ode);
  return dispatch_step(ode);
}

quarbel::Result<bool> Gbode::richardson_attempt(Ode& ode) {
  const double t_save = t, h_save = h, h_last_save = h_last;
  const bool keep_history = !explicit_method;
  if (keep_history) {
    std::copy_n(t_hist.begin(), 2, t_hist_save.begin());
    std::copy_n(y_hist.begin(), 2 * n, y_hist_save.begin());
    std::copy_n(k_hist.begin(), 2 * n, k_hist_save.begin());
  }
  const auto restore = [&] {
    t = t_save;
    h = h_save;
    h_last = h_last_save;
    y_old = y_left;
    if (keep_history) {
      std::copy_n(t_hist_save.begin(), 2, t_hist.begin());
      std::copy_n(y_hist_save.begin(), 2 * n, y_hist.begin());
      std::copy_n(k_hist_save.begin(), 2 * n, k_hist.begin());
    }
  };
  std::vector<double> f_mid(keep_history ? n : 0);
  h = 0.5 * h;
  auto first = dispatch_step(ode);
  if (!first || !*first) {
    restore();
    return first;
  }
  t += h;
  h_last = h;
  y_old = y;
  if (keep_history) {
    auto r = eval_caught(ode, t, y, f_mid);
    if (!r) {
      restore();
      return std::unexpected(r.error());
    }
    std::copy_n(t_hist.begin(), 1, t_hist.begin() + 1);
    std::copy_n(y_hist.begin(), n, y_hist.begin() + n);
    std::copy_n(k_hist.begin(), n, k_hist.begin() + n);
    t_hist[0] = t;
    std::copy_n(y.begin(), n, y_hist.begin());
    std::copy_n(f_mid.begin(), n, k_hist.begin());
  }
  auto second = dispatch_step(ode);
  if (!second || !*second) {
    restore();
    return second;
  }
  y_cmp = y;
  if (keep_history) {
    auto r = eval_caught(ode, t + h, y, f_mid);
    if (!r) {
      restore();
      return std::unexpected(r.error());
    }
    t_hist[0] = t + h;
    std::copy_n(y.begin(), n, y_hist.begin());
    std::copy_n(f_mid.begin(), n, k_hist.begin());
  }
  t = t_save;
  h = h_save;
  h_last = h_last_save;
  y_old = y_left;
  auto full = dispatch_step(ode);
  restore();
  if (!full || !*full) return full;
  const double q = std::ldexp(1.0, tableau.order);
  for (std::size_t i = 0; i < n; ++i) yt[i] = y[i] - (q * y_cmp[i] - y[i]) / (q - 1.0);
  return true;
}

}  // namespace quarbel_solvers::gbode
