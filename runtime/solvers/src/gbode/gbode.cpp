#include "quarbel_solvers/gbode/gbode.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "birate.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::gbode {

namespace {

using simflags::JacobianMethod;

constexpr std::string_view warning_n =
    "Numerical Jacobians without coloring are currently not supported by GBODE. Colored "
    "numerical Jacobian will be used.";
constexpr std::string_view warning_s =
    "Symbolic Jacobians without coloring are currently not supported by GBODE. Colored "
    "symbolical Jacobian will be used.";
constexpr std::string_view warning_a =
    "No adjoint symbolic Jacobian was generated (compile with "
    "--generateDynamicJacobian=symbolicAdjoint or =bidirectional). Switching to the forward "
    "symbolic Jacobian.";
constexpr std::string_view warning_b =
    "No bidirectional symbolic Jacobian was generated (compile with "
    "--generateDynamicJacobian=bidirectional). Switching to the forward symbolic Jacobian.";

std::string warning_r(JacobianMethod::Code code) {
  return "Jacobian method " + std::string(JacobianMethod::name(code)) +
         " requires the internal non-linear solver of GBODE. Use `-gbnls=internal` / "
         "`-gbfnls=internal`. Switching to the forward symbolic Jacobian.";
}

constexpr std::uint8_t automatic = 255;

// The name of a configuration value (the tables list their values in value order).
template <class E>
std::string_view table_name(E value) {
  return conf::Names<E>::choices[static_cast<std::size_t>(value)].text;
}

struct JacobianChoice {
  bool use_symbolic = false;
  std::uint8_t mode = automatic;
  std::vector<std::string> warnings;
};

// How the stage solver of an implicit method gets its Jacobian.
JacobianChoice choose_jacobian(JacobianMethod::Code flag, bool sym, bool adj, bool internal,
                               std::size_t colors) {
  JacobianChoice c;
  const auto forward = [&] {
    if (sym) {
      c.use_symbolic = true;
    } else {
      c.warnings.emplace_back(warning_n);
    }
  };
  switch (flag) {
    case JacobianMethod::coloredNumerical:
    case JacobianMethod::internalNumerical:
    case JacobianMethod::numerical:
      c.warnings.emplace_back(warning_n);
      break;
    case JacobianMethod::symbolical:
      c.warnings.emplace_back(sym ? warning_s : warning_n);
      c.use_symbolic = sym;
      break;
    case JacobianMethod::coloredSymbolicalAdjoint:
      if (!internal) {
        c.warnings.push_back(warning_r(flag));
        forward();
      } else if (!adj) {
        c.warnings.emplace_back(warning_a);
        forward();
      } else if (sym || colors > 0) {
        c.use_symbolic = sym;
        c.mode = static_cast<std::uint8_t>(JacobianMethodCode::colored_symbolical_adjoint);
      } else {
        c.warnings.emplace_back(warning_n);
      }
      break;
    case JacobianMethod::bicoloredSymbolical:
      if (!internal) {
        c.warnings.push_back(warning_r(flag));
        forward();
      } else if (!adj) {
        c.warnings.emplace_back(warning_b);
        forward();
      } else if (sym) {
        c.use_symbolic = true;
        c.mode = static_cast<std::uint8_t>(JacobianMethodCode::bicolored_symbolical);
      } else {
        c.warnings.emplace_back(warning_n);
      }
      break;
    default:  // not given, coloredSymbolical
      forward();
      break;
  }
  return c;
}

std::string_view emitting_text(Interpolation kind) {
  switch (kind) {
    case Interpolation::linear:
      return "Linear interpolation is used for emitting results ";
    case Interpolation::dense_output:
    case Interpolation::dense_output_errctrl:
      return "Dense output is used for emitting results ";
    default:
      return "Hermite interpolation is used for emitting results ";
  }
}

Interpolation effective_interpolation(Interpolation configured, bool birate, bool dense) {
  if (birate && !raw_value("gbint")) {
    return dense ? Interpolation::dense_output : Interpolation::hermite;
  }
  if (!dense && configured == Interpolation::dense_output) return Interpolation::hermite;
  if (!dense && configured == Interpolation::dense_output_errctrl) {
    return Interpolation::hermite_errctrl;
  }
  return configured;
}

void log_step_limit(std::string_view what, double value) {
  if (value > 0.0) {
    qbxlog::info_fmt(LOG_SOLVER, false, "{} {}", what, format_g(value, 6));
  } else {
    qbxlog::info_fmt(LOG_SOLVER, false, "{} not set", what);
  }
}

}  // namespace

Gbode::Gbode() = default;
Gbode::Gbode(Gbode&&) noexcept = default;
Gbode& Gbode::operator=(Gbode&&) noexcept = default;
Gbode::~Gbode() = default;

quarbel::Result<Gbode> Gbode::make(std::size_t n, std::size_t nzc, std::size_t colors,
                                   bool has_symbolic_jac, bool has_adjoint_jac,
                                   std::array<double, 2> tol, BuildDags build_dags) {
  auto conf = GbConf::from_flags();
  if (!conf) return std::unexpected(conf.error());
  Gbode g;
  g.n = n;
  g.tol = tol[0] > 0.0 ? tol[0] : 1e-6;
  g.method = conf->method;
  g.ctrl = conf->ctrl;
  g.err_method = conf->err_method;
  g.nls_method = conf->nls_method;
  g.ctrl_filter = conf->ctrl_filter;
  g.ratio = conf->ratio;
  g.ratio_now = conf->ratio;
  g.ctrl_fhr = conf->ctrl_fhr;
  g.ctrl_evnt_reinit = conf->ctrl_evnt_reinit;

  qbxlog::info_fmt(LOG_SOLVER, false, "Chosen gbode method: {}", name_of(g.method));
  if (tableau_data::builder_of(g.method) == nullptr) {
    return quarbel::fail("gbode method " + std::string(name_of(g.method)) +
                         " is not available");
  }
  tableau::Selection selection = tableau::init(g.method, g.err_method, n);
  g.tableau = std::move(selection.tableau);
  tableau::Tableau& tab = g.tableau;
  if (tab.richardson) {
    qbxlog::info(LOG_SOLVER, false, "Richardson extrapolation is used for step size control");
  }
  g.explicit_method = tab.kind == tableau::MethodKind::Explicit;
  switch (tab.kind) {
    case tableau::MethodKind::Explicit:
      qbxlog::info(LOG_SOLVER, false, "Chosen RK method is explicit");
      break;
    case tableau::MethodKind::DiagonallyImplicit:
      qbxlog::info(LOG_SOLVER, false, "Chosen RK method diagonally implicit");
      break;
    default:
      qbxlog::info(LOG_SOLVER, false, "Chosen RK method is fully implicit");
      break;
  }
  if (!g.explicit_method) {
    qbxlog::info_fmt(LOG_SOLVER, false, "Chosen gbode NLS method: {}",
                     table_name(g.nls_method));
  }
  qbxlog::info_fmt(LOG_SOLVER, false, "Chosen gbode step size control: {}",
                   table_name(g.ctrl));

  const bool internal = g.nls_method == NlsMethod::internal;
  auto fallback = tableau::finalize_error(tab, internal && !g.explicit_method);
  if (!fallback) return std::unexpected(fallback.error());
  if (*fallback) {
    g.err_order = (*fallback)->order;
    g.err_estimator = static_cast<std::uint8_t>((*fallback)->method);
  }
  g.ctrl_order = tab.ctrl_order;

  std::vector<std::string> warnings;
  const auto jac_flag = simflags::with([](const simflags::SimFlags& f) { return f.jacobian; });
  if (!g.explicit_method) {
    JacobianChoice jc =
        choose_jacobian(jac_flag, has_symbolic_jac, has_adjoint_jac, internal, colors);
    warnings = std::move(jc.warnings);
    if (internal) {
      g.nls = GbNls::make(tab, n, colors, jc.use_symbolic, jc.mode, g.tol);
    } else {
      g.generic_nls = GbNlsGeneric::make(n, selection.nls_size, g.nls_method, jc.use_symbolic);
    }
  }

  g.birate = g.ratio > 0.0 && g.ratio < 1.0;
  const bool dense = tab.has_dense_output && tab.dense_output != nullptr;
  g.interpolation = effective_interpolation(conf->interpolation, g.birate, dense);

  struct Limits {
    std::optional<double> max_step, initial_step;
    bool no_restart;
  };
  const Limits limits = simflags::with([](const simflags::SimFlags& f) {
    return Limits{f.maxStepSize, f.initialStepSize, f.noRestart};
  });
  g.max_step = limits.max_step.value_or(-1.0);
  g.initial_step = limits.initial_step.value_or(-1.0);
  g.no_restart = limits.no_restart;
  log_step_limit("maximum step size", g.max_step);
  log_step_limit("initial step size", g.initial_step);
  qbxlog::info_fmt(LOG_SOLVER, false, "gbode performs a restart after an event occurs {}",
                   g.no_restart ? "NO" : "YES");
  for (const std::string& w : warnings) qbxlog::warning(LOG_STDOUT, false, w);
  qbxlog::info_fmt(LOG_SOLVER, false, "Chosen gbode interpolation method: {}",
                   table_name(conf->interpolation));
  qbxlog::info(LOG_SOLVER, false, emitting_text(g.interpolation));

  if (g.birate) {
    auto fast_conf =
        conf->fast_conf(g.interpolation, tab.kind == tableau::MethodKind::FullyImplicit);
    if (!fast_conf) return std::unexpected(fast_conf.error());
    // The fast stage solver gets its Jacobian by the same rules; their warnings were written.
    const JacobianChoice jc =
        choose_jacobian(jac_flag, has_symbolic_jac, has_adjoint_jac,
                        fast_conf->nls_method == NlsMethod::internal, colors);
    if (auto made =
            detail::make_fast(g, *fast_conf, build_dags, jc.use_symbolic, jc.mode, colors);
        !made) {
      return std::unexpected(made.error());
    }
  }

  const std::size_t s = tab.stages;
  for (std::vector<double>* v : {&g.y, &g.yt, &g.y_cmp, &g.y_cmp2, &g.y_left, &g.k_left,
                                 &g.y_right, &g.k_right, &g.y_old, &g.f_start, &g.y_prev,
                                 &g.stage_known, &g.err, &g.err_scale, &g.err_scaled,
                                 &g.y_event}) {
    v->assign(n, 0.0);
  }
  for (std::vector<double>* v : {&g.k_prev, &g.k, &g.stage_y}) v->assign(s * n, 0.0);
  g.y_hist.assign(4 * n, 0.0);
  g.k_hist.assign(4 * n, 0.0);
  g.t_hist.assign(4, 0.0);
  g.y_hist_save.assign(2 * n, 0.0);
  g.k_hist_save.assign(2 * n, 0.0);
  g.t_hist_save.assign(2, 0.0);
  g.err_hist.assign(4, 0.0);
  g.h_hist.assign(4, 0.0);
  g.nominal.assign(n, 1.0);
  g.dense_weights.assign(s, 0.0);
  g.zc.assign(nzc, 0.0);
  g.zc_left.assign(nzc, 0.0);
  g.zc_right.assign(nzc, 0.0);
  for (std::vector<std::size_t>* v : {&g.fast_states, &g.slow_states, &g.sort_index}) {
    v->resize(n);
    for (std::size_t i = 0; i < n; ++i) (*v)[i] = i;
  }
  g.n_slow = n;
  return g;
}

namespace {

void forget_jacobian(GbNls& solver) {
  solver.jacobian_stale = true;
  std::fill(solver.rates.begin(), solver.rates.end(), std::numeric_limits<double>::max());
}

}  // namespace

void Gbode::restart() {
  restart_pending = true;
  if (nls) forget_jacobian(*nls);
  if (fast) {
    fast->restart_pending = true;
    if (fast->nls) forget_jacobian(*fast->nls);
    if (fast->generic_nls) fast->generic_nls->restart();
  }
}

void Gbode::set_nominals(std::span<const double> values) {
  const std::size_t count = std::min(values.size(), nominal.size());
  std::copy_n(values.begin(), count, nominal.begin());
}

void Gbode::interpolate_step(std::span<double> out, double at) {
  interp::interpolate(interpolation, y_left, k_left, y_right, k_right, out, std::nullopt, n,
                      tableau, dense_weights, k, t_left, t_right, at);
}

void Gbode::interpolate_step_idx(std::span<double> out, std::span<const std::size_t> idx,
                                 double at) {
  interp::interpolate(interpolation, y_left, k_left, y_right, k_right, out, idx, n, tableau,
                      dense_weights, k, t_left, t_right, at);
}

}  // namespace quarbel_solvers::gbode
