#include "quarbel_sim_meta/solver_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include <fmt/format.h>

#include "daskr/solver.hpp"
#include "quarbel_sim_meta/dae_mode.hpp"
#include "quarbel_sim_meta/engine_ode.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/dassl.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_solvers::format_g;
using quarbel_solvers::LOG_DASSL;
using quarbel_solvers::LOG_SOLVER;
using quarbel_solvers::LOG_STDOUT;

namespace {

quarbel::Status read_doubles(SimEngine& engine, std::uint32_t address, std::span<double> out) {
  return mem_read(engine, address, std::as_writable_bytes(out));
}

quarbel::Status write_doubles(SimEngine& engine, std::uint32_t address,
                              std::span<const double> values) {
  return mem_write(engine, address, std::as_bytes(values));
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// IWORK(k) (1-based), 0 when missing or negative.
std::uint64_t iwork_at(const std::vector<std::int32_t>& iwork, std::size_t k) {
  return k >= 1 && k <= iwork.size() ? non_negative(iwork[k - 1]) : 0;
}
double rwork_at(const std::vector<double>& rwork, std::size_t k) {
  return k >= 1 && k <= rwork.size() ? rwork[k - 1] : 0.0;
}
std::int32_t iwork_raw(const std::vector<std::int32_t>& iwork, std::size_t k) {
  return k >= 1 && k <= iwork.size() ? iwork[k - 1] : 0;
}

// Slot 12 runs while the integrator is inside.
class SolverTimer {
 public:
  SolverTimer() : on_(rtclock::enabled() != nullptr) {
    if (on_) rtclock::start(rtclock::SOLVER);
  }
  ~SolverTimer() {
    if (on_) rtclock::accumulate(rtclock::SOLVER);
  }
  SolverTimer(const SolverTimer&) = delete;
  SolverTimer& operator=(const SolverTimer&) = delete;

 private:
  bool on_;
};

void log_daskr_statistics(const DaskrVariant& v, double t) {
  const auto g4 = [](double x) { return format_g(x, 4); };
  qbxlog::info(LOG_DASSL, true, "dassl call statistics: ");
  qbxlog::info_fmt(LOG_DASSL, false, "value of idid: {}", v.idid);
  qbxlog::info_fmt(LOG_DASSL, false, "current time value: {}", g4(t));
  qbxlog::info_fmt(LOG_DASSL, false, " current integration time value: {}",
                   g4(rwork_at(v.rwork, 4)));
  qbxlog::info_fmt(LOG_DASSL, false, "step size H to be attempted on next step: {}",
                   g4(rwork_at(v.rwork, 3)));
  qbxlog::info_fmt(LOG_DASSL, false, "step size used on last successful step: {}",
                   g4(rwork_at(v.rwork, 7)));
  qbxlog::info_fmt(LOG_DASSL, false, "the order of the method used on the last step: {}",
                   iwork_raw(v.iwork, 8));
  qbxlog::info_fmt(LOG_DASSL, false,
                   "the order of the method to be attempted on the next step: {}",
                   iwork_raw(v.iwork, 9));
  qbxlog::info_fmt(LOG_DASSL, false, "number of steps taken so far: {}", iwork_raw(v.iwork, 11));
  qbxlog::info_fmt(LOG_DASSL, false, "number of calls of functionODE() : {}",
                   iwork_raw(v.iwork, 12));
  qbxlog::info_fmt(LOG_DASSL, false, "number of calculation of jacobian : {}",
                   iwork_raw(v.iwork, 13));
  qbxlog::info_fmt(LOG_DASSL, false, "total number of convergence test failures: {}",
                   iwork_raw(v.iwork, 15));
  qbxlog::info_fmt(LOG_DASSL, false, "total number of error test failures: {}",
                   iwork_raw(v.iwork, 14));
  qbxlog::info(LOG_DASSL, false, "Finished DASSL step.");
  qbxlog::close(LOG_DASSL);
}

// The warnings of a failed pass (shown on LOG_STDOUT or with all warnings) and its time in the
// fail store.
void report_failure(std::string_view warning, double t) {
  if (!warning.empty()) qbxlog::warning(LOG_STDOUT, false, warning);
  qbxlog::warning_fmt(LOG_STDOUT, false, "can't continue. time = {}", qbxlog::f(0, 6, t));
  stores().solver_fail_at = t;
}

void put_counts(const quarbel_solvers::sundials::SundialsCounts& c, SolveStats& stats) {
  stats.steps = c.steps;
  stats.ode_calls = c.evals;
  stats.jacobians = c.jac_evals;
  stats.error_test_failures = c.error_test_fails;
  stats.convergence_failures = c.conv_fails;
}

// What the callbacks need of the CVODE and IDA variants.
void attach(const CvodeVariant& v, ResCtx& ctx) {
  ctx.integrator = v.cvode ? v.cvode->memory() : nullptr;
  ctx.jac = v.setup.jac ? &*v.setup.jac : nullptr;
  ctx.pattern = v.setup.pattern ? &*v.setup.pattern : nullptr;
  ctx.jac_method = v.setup.jac_method == CVODE_INTERNAL_DENSE ? 1 : v.setup.jac_method;
  ctx.cvode_initial = &v.initial;
}

void attach(const IdaVariant& v, ResCtx& ctx) {
  ctx.integrator = v.ida ? v.ida->memory() : nullptr;
  ctx.jac = v.setup.jac ? &*v.setup.jac : nullptr;
  ctx.pattern = v.setup.pattern ? &*v.setup.pattern : nullptr;
  ctx.dae = v.setup.dae ? &*v.setup.dae : nullptr;
  ctx.jac_method = v.setup.jac_method;
  if (v.ida && !v.setup.sens_params.empty()) {
    ctx.sens_offsets = v.setup.sens_params;
    ctx.sens_values = const_cast<quarbel_solvers::sundials::Ida&>(*v.ida).sens_parameters();
  } else {
    ctx.sens_offsets = {};
    ctx.sens_values = {};
  }
}

// The first step after a restart from the derivatives: 0.001 |stop - t|, or 0.5 / norm of the
// weighted derivatives when that is smaller.
double first_step(std::span<const double> y, std::span<const double> yp,
                  std::span<const double> atol, double rtol, double t, double stop) {
  const std::size_t n = std::min({y.size(), yp.size(), atol.size()});
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = yp[i] / (std::fabs(y[i]) * rtol + atol[i]);
    sum += w * w;
  }
  const double norm = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n, 1)));
  double h0 = 0.001 * std::fabs(stop - t);
  if (h0 * norm > 0.5) h0 = 0.5 / norm;
  return h0;
}

// A failed CVODE or IDA return: "too much work" (-1 for both) is continued while the retry
// counter is below its limit; anything else is the integrator's failure.
StepCode work_or_failure(std::string_view tag, int flag, std::int32_t& retries, double t) {
  static_assert(CV_TOO_MUCH_WORK == -1 && IDA_TOO_MUCH_WORK == -1);
  if (flag == -1 && retries < SUNDIALS_WORK_RETRIES) {
    qbxlog::warning_fmt(LOG_SOLVER, false,
                        "##{}## has done too much work with small steps at time = {}", tag,
                        format_g(t, 15));
    ++retries;
    return StepCode::retry;
  }
  qbxlog::info_fmt(LOG_STDOUT, false, "##{}## {} error occurred at time = {}", tag, flag,
                   format_g(t, 15));
  stores().solver_fail_at = t;
  return StepCode::integrator_failed;
}

namespace sun = quarbel_solvers::sundials;

}  // namespace

QUARBEL_TLS thread_local SundialsCalls SUNDIALS_CALLS = SundialsCalls::defaults();

SundialsCalls SundialsCalls::defaults() {
  return SundialsCalls{
      [](Cvode& c, double h) { return c.set_init_step(h); },
      [](Cvode& c, void* d) { return c.set_user_data(d); },
      [](Cvode& c, double t0) { return c.reinit(t0); },
      [](Ida& i, void* d) { return i.set_user_data(d); },
      [](Ida& i, std::span<const double> id, bool suppress) { return i.set_id(id, suppress); },
      [](Ida& i, std::span<const double> p) { return i.init_sensitivities(p); },
      [](Ida& i, std::span<double> out) { return i.sens_values(out); },
      [](Ida& i, double t0) { return i.reinit(t0); },
  };
}

std::string_view daskr_failure_text(std::int32_t idid) {
  switch (idid) {
    case -1: return "DDASKR has done too much work with small steps.";
    case -2: return "The error tolerances are too stringent";
    case -6: return "DDASSL had repeated error test failures on the last attempted step.";
    case -7: return "The corrector could not converge.";
    case -8: return "The matrix of partial derivatives is singular.";
    case -9:
      return "The corrector could not converge. There were repeated error test failures in "
             "this step.";
    case -10: return ASSERT_STOPS_INTEGRATOR;
    case -11:
      return "IRES equal to -2 was encountered and control is being returned to the calling "
             "program.";
    case -12: return "DDASSL failed to compute the initial YPRIME.";
    case -33: return "The code has encountered trouble from which it cannot recover.";
    default: return "";
  }
}

quarbel::Result<SolverCore> SolverCore::create(const SimMeta& meta, SimEngine& engine,
                                               std::string_view method) {
  const Layout& layout = meta.layout;
  SolverCore core;
  core.layout = &layout;
  core.state_count = layout.state_count;
  core.var_count = layout.state_count;
  core.time_addr = 0;
  core.state_addr = layout.real_off;
  core.deriv_addr = layout.real_off + 8u * layout.state_count;
  core.init_word_off = layout.initial_off;
  const double tolerance = meta.tolerance > 0.0 ? meta.tolerance : 1e-6;
  core.ic_tolerance = tolerance;
  core.nominal_factor = simflags::with(
      [](const simflags::SimFlags& f) { return f.jacobianNominalFactor.value_or(1.0); });

  auto nominals = state_nominals(engine, core.time_addr, layout);
  if (!nominals) return std::unexpected(nominals.error());
  core.nominals = std::move(*nominals);
  if (core.nominals.empty()) core.nominals.push_back(1.0);
  const std::size_t n = layout.state_count;
  core.maxima.assign(n, 0.0);
  core.minima.assign(n, 0.0);
  if (auto s = read_doubles(engine, layout.state_max_off, core.maxima); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = read_doubles(engine, layout.state_min_off, core.minima); !s) {
    return std::unexpected(s.error());
  }

  const bool dae = layout.dae_residual_count != 0;
  if (dae) {
    if (method != "ida") {
      return quarbel::fail(fmt::format("a DAE-mode model is integrated by `ida`, not `{}`", method));
    }
    if (!meta.dae) return quarbel::fail(std::string(IDA_NO_DAE_METADATA));
    if (layout.dae_residual_count != n + meta.dae->algebraic_addresses.size()) {
      return quarbel::fail(std::string(DAE_LAYOUT_MISMATCH));
    }
    // The algebraic variables follow the states, with their scaling values as nominals.
    if (n == 0) core.nominals.clear();
    for (std::size_t i = 0; i < meta.dae->algebraic_addresses.size(); ++i) {
      core.algebraic_offsets.push_back(meta.dae->algebraic_addresses[i]);
      auto v = read_f64(engine, layout.dae_scaling_off + 8u * static_cast<std::uint32_t>(i));
      if (!v) return std::unexpected(v.error());
      core.nominals.push_back(std::isnormal(*v) ? std::fabs(*v) : 1.0);
    }
    if (core.nominals.empty()) core.nominals.push_back(1.0);
    core.var_count = layout.dae_residual_count;
    core.dae_derivatives = true;
    core.dae_restart_flag = true;
  }
  const auto tolerances = [&](std::vector<double>& atol) {
    atol.resize(core.nominals.size());
    for (std::size_t i = 0; i < core.nominals.size(); ++i) atol[i] = tolerance * core.nominals[i];
  };
  if (method == "cvode") {
    CvodeVariant v;
    v.setup = CvodeSetup::create(meta);
    v.rtol = tolerance;
    tolerances(v.atol);
    v.nroots = static_cast<std::int32_t>(layout.zc_count);
    core.solver.emplace<CvodeVariant>(std::move(v));
  } else if (method == "ida") {
    auto setup = IdaSetup::create(meta);
    if (!setup) return std::unexpected(setup.error());
    IdaVariant v;
    v.setup = std::move(*setup);
    v.rtol = tolerance;
    tolerances(v.atol);
    v.nroots = static_cast<std::int32_t>(layout.zc_count);
    v.jacobian = v.setup.jac.has_value() &&
                 v.setup.jac_method != simflags::JacobianMethod::internalNumerical;
    core.solver.emplace<IdaVariant>(std::move(v));
  } else if (method == "euler") {
    core.solver.emplace<EulerVariant>(EulerVariant{
        quarbel_solvers::fixedstep::FixedStep(n, layout.zc_count), {}});
  } else if (method == "dassl" || method == "dasslrt" || method == "dassljac" ||
             method == "optimization") {
    auto settings = DaskrSettings::create(meta);
    if (!settings) return std::unexpected(settings.error());
    DaskrVariant v;
    v.info = std::move(settings->info);
    v.rwork = std::move(settings->rwork);
    v.iwork = std::move(settings->iwork);
    v.jroot = std::move(settings->jroot);
    v.jac = std::move(settings->jac);
    v.nrt = static_cast<std::int32_t>(layout.zc_count);
    v.internal_jacobian = settings->jac_method == simflags::JacobianMethod::internalNumerical;
    v.rtol.assign(core.nominals.size(), tolerance);
    v.atol.resize(core.nominals.size());
    for (std::size_t i = 0; i < core.nominals.size(); ++i) v.atol[i] = tolerance * core.nominals[i];
    // The Jacobian method byte of the callbacks.
    core.daskr_jac_method = settings->jac_method;
    core.solver.emplace<DaskrVariant>(std::move(v));
  } else {
    return quarbel::fail(fmt::format("the integrator core does not build the method `{}`", method));
  }
  core.y.assign(core.var_count, 0.0);
  core.yp.assign(core.var_count, 0.0);
  auto t0 = read_f64(engine, core.time_addr);
  if (!t0) return std::unexpected(t0.error());
  core.t = *t0;
  if (n != 0) {
    if (auto s = core.read_states(engine); !s) return std::unexpected(s.error());
  }
  return core;
}

ResCtx SolverCore::res_ctx(SimEngine& engine, const Layout& layout) const {
  ResCtx ctx;
  for (auto* v : {&ctx.scratch, &ctx.saved, &ctx.inv_delta, &ctx.saved_yp}) {
    v->assign(var_count, 0.0);
  }
  ctx.engine = &engine;
  ctx.state_count = state_count;
  ctx.calls = calls;
  ctx.zc_count = layout.zc_count;
  ctx.jacobians = jacobians;
  ctx.columns = var_count;
  ctx.nominal_factor = nominal_factor;
  ctx.rtol = ic_tolerance;
  ctx.nominals = nominals;
  ctx.layout = &layout;
  ctx.time_addr = time_addr;
  ctx.state_addr = state_addr;
  ctx.deriv_addr = deriv_addr;
  ctx.failed_nls_off = layout.failed_nls_off;
  // The root functions evaluate into the third zero-crossing array: the current and pre arrays
  // keep the values of the last handled point, which the sign comparison after a located root
  // needs.
  ctx.zc_off = layout.zc_spare_off;
  ctx.context_addr = engine.context_addr();
  ctx.error_stage_addr = engine.error_stage_addr();
  ctx.jac_method = 1;
  if (const auto* v = std::get_if<DaskrVariant>(&solver)) {
    ctx.jac = v->jac ? &*v->jac : nullptr;
    ctx.jac_method = daskr_jac_method;
  }
  if (const auto* v = std::get_if<CvodeVariant>(&solver)) attach(*v, ctx);
  if (const auto* v = std::get_if<IdaVariant>(&solver)) attach(*v, ctx);
  return ctx;
}

quarbel::Status SolverCore::write_states(SimEngine& engine) const {
  const std::size_t n = std::min<std::size_t>(state_count, y.size());
  if (auto s = write_doubles(engine, state_addr, std::span(y).first(n)); !s) return s;
  for (std::size_t i = 0; i < algebraic_offsets.size() && n + i < y.size(); ++i) {
    if (auto s = write_f64(engine, time_addr + algebraic_offsets[i], y[n + i]); !s) return s;
  }
  if (dae_derivatives) {
    const std::size_t m = std::min<std::size_t>(state_count, yp.size());
    if (auto s = write_doubles(engine, deriv_addr, std::span(yp).first(m)); !s) return s;
  }
  return {};
}

quarbel::Status SolverCore::read_y(SimEngine& engine) {
  std::vector<double> values(state_count + algebraic_offsets.size(), 0.0);
  if (auto s = read_doubles(engine, state_addr, std::span(values).first(state_count)); !s) {
    return s;
  }
  for (std::size_t i = 0; i < algebraic_offsets.size(); ++i) {
    auto v = read_f64(engine, time_addr + algebraic_offsets[i]);
    if (!v) return std::unexpected(v.error());
    values[state_count + i] = *v;
  }
  y = std::move(values);
  return {};
}

quarbel::Status SolverCore::read_states(SimEngine& engine) {
  if (auto s = read_y(engine); !s) return s;
  if (yp.size() < var_count) yp.resize(var_count, 0.0);
  const std::size_t n = std::min<std::size_t>(state_count, yp.size());
  return read_doubles(engine, deriv_addr, std::span(yp).first(n));
}

quarbel::Status SolverCore::refresh_yp(SimEngine& engine) {
  if (dae_derivatives) return {};
  if (auto s = engine.call_step(0, time_addr); !s) return s;
  const std::size_t n = std::min<std::size_t>(state_count, yp.size());
  return read_doubles(engine, deriv_addr, std::span(yp).first(n));
}

quarbel::Status SolverCore::restart() {
  if (auto* v = std::get_if<CvodeVariant>(&solver)) {
    if (!v->cvode) return {};
    const std::size_t n = std::min<std::size_t>(v->cvode->y_mut().size(), y.size());
    std::copy_n(y.begin(), n, v->cvode->y_mut().begin());
    if (!SUNDIALS_CALLS.cvode_reinit(*v->cvode, t)) {
      return quarbel::fail(std::string(CVODE_REINIT_FAILED));
    }
    v->recompute_init_step = true;
    return {};
  }
  if (auto* v = std::get_if<IdaVariant>(&solver)) {
    if (!v->ida) return {};
    const std::size_t n = std::min<std::size_t>(v->ida->y_mut().size(), y.size());
    std::copy_n(y.begin(), n, v->ida->y_mut().begin());
    const std::size_t m = std::min<std::size_t>(v->ida->yp_mut().size(), yp.size());
    std::copy_n(yp.begin(), m, v->ida->yp_mut().begin());
    if (!SUNDIALS_CALLS.ida_reinit(*v->ida, t)) {
      return quarbel::fail(std::string(IDA_REINIT_FAILED));
    }
    return {};
  }
  if (auto* v = std::get_if<DaskrVariant>(&solver)) {
    const bool keep = simflags::with([](const simflags::SimFlags& f) { return f.noRestart; });
    if (!keep) {
      v->acc_steps += iwork_at(v->iwork, 11);
      v->acc_error_fails += iwork_at(v->iwork, 14);
      v->acc_conv_fails += iwork_at(v->iwork, 15);
      // The counters now belong to the accumulated fields: DASKR starts them afresh with the
      // new problem, and until then neither the statistics nor a second restart may count
      // them again.
      for (const std::size_t k : {11u, 14u, 15u}) {
        if (k <= v->iwork.size()) v->iwork[k - 1] = 0;
      }
      if (!v->info.empty()) v->info[0] = 0;
    }
  }
  return {};
}

void SolverCore::fill_stats(SolveStats& stats) const {
  if (const auto* v = std::get_if<DaskrVariant>(&solver)) {
    stats.steps = v->acc_steps + iwork_at(v->iwork, 11);
    stats.ode_calls = calls;
    stats.jacobians = v->internal_jacobian ? iwork_at(v->iwork, 13) : jacobians;
    stats.error_test_failures = v->acc_error_fails + iwork_at(v->iwork, 14);
    stats.convergence_failures = v->acc_conv_fails + iwork_at(v->iwork, 15);
  } else if (const auto* c = std::get_if<CvodeVariant>(&solver)) {
    if (c->cvode) put_counts(c->cvode->counters(), stats);
  } else if (const auto* i = std::get_if<IdaVariant>(&solver)) {
    if (i->ida) put_counts(i->ida->counters(), stats);
  } else if (const auto* e = std::get_if<EulerVariant>(&solver)) {
    stats.steps = e->stepper.steps;
    stats.ode_calls = calls;
  }
  stats.state_events = state_events;
  stats.time_events = time_events;
}

quarbel::Result<StepCode> SolverCore::step(SimEngine& engine, ResCtx& ctx, double stop,
                                           double limit) {
  if (auto* v = std::get_if<DaskrVariant>(&solver)) return step_daskr(*v, ctx, stop, limit);
  if (var_count == 0 && (std::holds_alternative<CvodeVariant>(solver) ||
                         std::holds_alternative<IdaVariant>(solver))) {
    // Nothing to integrate (SUNDIALS refuses an empty problem): time moves to the stop; the
    // loop handles the events at the passes' ends.
    t = stop;
    return StepCode::reached;
  }
  if (auto* c = std::get_if<CvodeVariant>(&solver)) return step_cvode(*c, ctx, stop, limit);
  if (auto* i = std::get_if<IdaVariant>(&solver)) return step_ida(*i, engine, ctx, stop, limit);
  if (auto* e = std::get_if<EulerVariant>(&solver)) return step_euler(*e, engine, ctx, stop);
  return quarbel::fail("the integrator core has no integrator");
}

quarbel::Result<StepCode> SolverCore::step_daskr(DaskrVariant& v, ResCtx& ctx, double stop,
                                                 double limit) {
  qbxlog::info_fmt(LOG_DASSL, false, "new step at time = {}", format_g(t, 15));
  if (v.info.size() < 20) return quarbel::fail("the DASKR settings are incomplete");
  // 1. The first step of a new problem from the derivatives and the pass's bound.
  if (v.info[0] == 0 && v.info[7] == 0 && var_count != 0 && std::isfinite(stop_bound) &&
      stop_bound > stop) {
    const std::size_t m = std::min({y.size(), yp.size(), v.rtol.size(), v.atol.size()});
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double w = yp[i] / (std::fabs(y[i]) * v.rtol[i] + v.atol[i]);
      sum += w * w;
    }
    const double norm = std::sqrt(sum / static_cast<double>(m == 0 ? 1 : m));
    double h0 = 0.001 * (stop_bound - t);
    if (norm > 0.5 / h0) h0 = 0.5 / norm;
    v.rwork[2] = h0;
    v.info[7] = 1;
  }
  // 2. The stop time: the event limit, never before stop.
  if (std::isfinite(limit) && (v.info[0] == 0 || !(limit < v.rwork[3]))) {
    v.info[3] = 1;
    v.rwork[0] = std::max(limit, stop);
  } else {
    v.info[3] = 0;
  }
  const bool initial_step_given =
      simflags::with([](const simflags::SimFlags& f) { return f.initialStepSize.has_value(); });
  const auto lrw = static_cast<std::int32_t>(v.rwork.size());
  const auto liw = static_cast<std::int32_t>(v.iwork.size());
  const auto neq = static_cast<std::int32_t>(var_count);
  const daskr::solver::JacdFn jacd =
      v.internal_jacobian ? daskr::solver::dummy_jacd : dassl_jac;
  const daskr::solver::RtFn rt = v.nrt > 0 ? dassl_rt : daskr::solver::dummy_rt;
  for (;;) {
    const double t_before = t;
    {
      SolverTimer timer;
      daskr::solver::ddaskr(dassl_res, neq, &t, y.data(), yp.data(), &stop, v.info.data(),
                            v.rtol.data(), v.atol.data(), &v.idid, v.rwork.data(), lrw,
                            v.iwork.data(), liw, v.rpar, v.ipar, jacd, daskr::solver::dummy_jack,
                            daskr::solver::dummy_psol, rt, v.nrt, v.jroot.data());
    }
    v.info[7] = initial_step_given ? 1 : 0;
    if (v.idid == 2 && t > stop) {
      t = t_before;
      continue;
    }
    if (v.idid < 0) {
      if (quarbel_solvers::dassl::restart_first_step(v.idid, v.info, v.rwork, v.iwork,
                                                     v.first_step_retries)) {
        continue;
      }
    } else {
      v.first_step_retries = 0;
    }
    break;
  }
  if (qbxlog::active(LOG_DASSL) && v.idid != -1) log_daskr_statistics(v, t);
  if (v.idid == -1) {
    if (v.work_retries < DASKR_WORK_RETRIES) {
      v.info[0] = 1;
      ++v.work_retries;
      return StepCode::retry;
    }
    v.work_retries = 0;
  } else if (v.idid == -34) {
    return StepCode::model_failed;
  }
  if (v.idid >= 0) {
    v.work_retries = 0;
    const double threshold = DASKR_SHORT_STEP * std::max(std::fabs(t), 1.0);
    if (rwork_at(v.rwork, 7) < threshold) {
      if (++v.short_steps == 1 && ctx.engine != nullptr) ctx.engine->clear_suppressed_error();
      if (v.short_steps >= DASKR_STUCK_STEPS) {
        v.short_steps = 0;
        qbxlog::info_fmt(LOG_STDOUT, true,
                         "The integrator is stuck at time {}: its last {} steps were each "
                         "shorter than {}, too short to move time forward. The model is "
                         "probably singular or discontinuous here.",
                         format_g(t, 15), DASKR_STUCK_STEPS, format_g(threshold, 6));
        if (ctx.engine != nullptr) {
          if (auto last = ctx.engine->last_suppressed_error()) {
            qbxlog::info_fmt(LOG_STDOUT, false, "The last error a nonlinear solver recovered "
                             "from: {}", *last);
          }
        }
        qbxlog::close(LOG_STDOUT);
        report_failure("", t);
        return StepCode::integrator_failed;
      }
    } else {
      v.short_steps = 0;
    }
    if (v.idid == 1) return StepCode::intermediate;
    if (v.idid == 5) return StepCode::root;
    return StepCode::reached;
  }
  report_failure(daskr_failure_text(v.idid), t);
  return StepCode::integrator_failed;
}

quarbel::Result<StepCode> SolverCore::step_cvode(CvodeVariant& v, ResCtx& ctx, double stop,
                                                 double limit) {
  const std::size_t n = state_count;
  const std::span<const double> states = std::span<const double>(y).first(std::min(n, y.size()));
  const bool spatial = layout != nullptr && layout->options.has_spatial;
  if (!v.cvode) {
    v.initial.t = t;
    v.initial.y.assign(states.begin(), states.end());
    v.initial.ydot.assign(yp.begin(), yp.begin() + std::min(n, yp.size()));
    const bool sparse = v.setup.pattern.has_value();
    auto c = sun::Cvode::create(
        states, std::span<const double>(v.atol).first(std::min(n, v.atol.size())), v.nroots, t,
        v.rtol, cvode_rhs, v.nroots > 0 ? cvode_root : nullptr, v.setup.bdf, v.setup.newton,
        sparse ? static_cast<std::int64_t>(v.setup.pattern->row_vals.size()) : 0,
        sparse ? cvode_jac : nullptr);
    if (!c) return quarbel::fail(std::string(CVODE_INIT_FAILED));
    v.cvode.emplace(std::move(*c));
    if (v.log_configuration) {
      log_cvode_configuration(v.nroots > 0, v.setup.bdf, v.setup.newton, v.setup.jac_method,
                              v.rtol);
    }
  }
  sun::Cvode& cvode = *v.cvode;
  attach(v, ctx);
  if (v.recompute_init_step) {
    v.recompute_init_step = false;
    const bool given =
        simflags::with([](const simflags::SimFlags& f) { return f.initialStepSize.has_value(); });
    if (!given) {
      const double h0 = first_step(states, yp, v.atol, v.rtol, t, stop);
      if (!SUNDIALS_CALLS.cvode_set_init_step(cvode, h0)) {
        return quarbel::fail(std::string(CVODE_INIT_STEP_FAILED));
      }
    }
  }
  if (!SUNDIALS_CALLS.cvode_set_user_data(cvode, &ctx)) {
    return quarbel::fail(std::string(CVODE_USER_DATA_FAILED));
  }
  if (auto s = cvode.set_stop_time(spatial ? stop : std::max(limit, stop)); !s) return std::unexpected(s.error());
  double reached = t;
  sun::StepOutcome out;
  {
    SolverTimer timer;
    out = cvode.step_internal(stop, v.always_stop || spatial, spatial, reached);
  }
  t = reached;
  std::copy_n(cvode.y().begin(), std::min(cvode.y().size(), y.size()), y.begin());
  switch (out.code) {
    case sun::StepCode::reached: v.work_retries = 0; return StepCode::reached;
    case sun::StepCode::one_step: v.work_retries = 0; return StepCode::intermediate;
    case sun::StepCode::root: v.work_retries = 0; return StepCode::root;
    case sun::StepCode::failure: break;
  }
  const int flag = out.flag.value_or(0);
  if (flag == CV_RTFUNC_FAIL) return StepCode::model_failed;
  return work_or_failure("CVODE", flag, v.work_retries, t);
}

quarbel::Status SolverCore::create_ida(IdaVariant& v, SimEngine& engine, ResCtx& ctx) {
  const IdaSetup& setup = v.setup;
  const std::size_t n = var_count;
  const sun::IdaLimits limits{setup.nonlin_conv_coef, setup.init_step,      setup.max_order,
                              setup.max_err_test_fails, setup.max_nonlin_iters,
                              setup.max_conv_fails};
  const bool klu = setup.pattern.has_value() &&
                   setup.linear_solver == static_cast<std::uint8_t>(sun::IdaLinearSolver::klu);
  auto c = sun::Ida::create(
      std::span<const double>(y).first(n), std::span<const double>(yp).first(n),
      std::span<const double>(v.atol).first(std::min(n, v.atol.size())), v.nroots, t, v.rtol,
      ida_res, v.nroots > 0 ? ida_root : nullptr,
      static_cast<sun::IdaLinearSolver>(setup.linear_solver),
      klu ? static_cast<std::int64_t>(setup.pattern->row_vals.size()) : 0,
      v.jacobian ? ida_jac : nullptr, limits);
  if (!c) return quarbel::fail(std::string(IDA_INIT_FAILED));
  v.ida.emplace(std::move(*c));
  sun::Ida& ida = *v.ida;
  if (!setup.sens_params.empty()) {
    std::vector<double> values(setup.sens_params.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto p = read_f64(engine, time_addr + static_cast<std::uint32_t>(setup.sens_params[i]));
      if (!p) return std::unexpected(p.error());
      values[i] = *p;
    }
    if (!SUNDIALS_CALLS.ida_init_sensitivities(ida, values)) {
      return quarbel::fail(std::string(IDA_SENS_INIT_FAILED));
    }
  }
  if (setup.dae) {
    const bool suppress =
        !simflags::with([](const simflags::SimFlags& f) { return f.noSuppressAlg; });
    if (setup.dae->ids.size() < n ||
        !SUNDIALS_CALLS.ida_set_id(ida, std::span<const double>(setup.dae->ids).first(n),
                                   suppress)) {
      return quarbel::fail(std::string(IDA_SET_ID_FAILED));
    }
  }
  attach(v, ctx);
  if (!SUNDIALS_CALLS.ida_set_user_data(ida, &ctx)) {
    return quarbel::fail(std::string(IDA_USER_DATA_FAILED));
  }
  if (setup.dae) {
    // Consistent initial values, written back to the model.
    if (auto s = dae_calc_ic(ida, t, v.rtol); !s) return s;
    std::copy_n(ida.y().begin(), std::min(ida.y().size(), y.size()), y.begin());
    std::copy_n(ida.yp().begin(), std::min(ida.yp().size(), yp.size()), yp.begin());
    if (auto s = write_states(engine); !s) return s;
    if (auto s = engine.call2("evaluateDAEResiduals", time_addr, EVAL_DISCRETE); !s) return s;
  }
  return {};
}

quarbel::Result<StepCode> SolverCore::step_ida(IdaVariant& v, SimEngine& engine, ResCtx& ctx,
                                               double stop, double limit) {
  if (!v.ida) {
    if (auto s = create_ida(v, engine, ctx); !s) return std::unexpected(s.error());
  }
  sun::Ida& ida = *v.ida;
  attach(v, ctx);
  if (!SUNDIALS_CALLS.ida_set_user_data(ida, &ctx)) {
    return quarbel::fail(std::string(IDA_USER_DATA_FAILED));
  }
  const bool spatial = layout != nullptr && layout->options.has_spatial;
  const bool one_step =
      spatial ||
      simflags::with([](const simflags::SimFlags& f) { return f.noEquidistantTimeGrid; });
  if (auto s = ida.set_stop_time(one_step ? stop : std::max(limit, stop)); !s) return std::unexpected(s.error());
  double reached = t;
  sun::StepOutcome out;
  {
    SolverTimer timer;
    out = ida.step(stop, one_step, reached);
  }
  t = reached;
  std::copy_n(ida.y().begin(), std::min(ida.y().size(), y.size()), y.begin());
  std::copy_n(ida.yp().begin(), std::min(ida.yp().size(), yp.size()), yp.begin());
  if (!v.setup.sens_params.empty()) {
    // IDA's difference quotients leave the last perturbed parameter values in the model: put
    // the parameters' own values back.
    const std::span<const double> values = ida.sens_parameters();
    for (std::size_t i = 0; i < values.size() && i < v.setup.sens_params.size(); ++i) {
      const auto at = time_addr + static_cast<std::uint32_t>(v.setup.sens_params[i]);
      if (auto s = write_f64(engine, at, values[i]); !s) return std::unexpected(s.error());
    }
    if (auto s = engine.call1("functionUpdateBoundParameters", time_addr); !s) {
      return std::unexpected(s.error());
    }
  }
  if (out.code == sun::StepCode::failure) {
    const int flag = out.flag.value_or(0);
    if (flag == IDA_FIRST_RES_FAIL) return StepCode::model_failed;
    if (flag == IDA_LSETUP_FAIL && !v.ls_retried) {
      if (!SUNDIALS_CALLS.ida_reinit(ida, t)) return quarbel::fail(std::string(IDA_REINIT_FAILED));
      v.ls_retried = true;
      qbxlog::warning_fmt(LOG_SOLVER, false, "##IDA## linear solver failed try once again = {}",
                          format_g(t, 15));
      return StepCode::retry;
    }
    return work_or_failure("IDA", flag, v.work_retries, t);
  }
  if (!v.setup.sens_params.empty()) {
    if (!SUNDIALS_CALLS.ida_sens_values(ida, v.setup.sens_values)) {
      return quarbel::fail(std::string(IDA_GET_SENS_FAILED));
    }
    if (auto s = write_doubles(engine, time_addr + v.setup.sens_offset, v.setup.sens_values); !s) {
      return std::unexpected(s.error());
    }
  }
  v.work_retries = 0;
  v.ls_retried = false;
  switch (out.code) {
    case sun::StepCode::one_step: return StepCode::intermediate;
    case sun::StepCode::root: return StepCode::root;
    default: return StepCode::reached;
  }
}

quarbel::Status SolverCore::dae_restart(SimEngine& engine, ResCtx& ctx) {
  if (auto s = engine.call2("evaluateDAEResiduals", time_addr, EVAL_DISCRETE); !s) return s;
  if (auto s = read_states(engine); !s) return s;
  if (auto s = restart(); !s) return s;
  if (auto* v = std::get_if<IdaVariant>(&solver); v != nullptr && v->ida) {
    sun::Ida& ida = *v->ida;
    attach(*v, ctx);
    if (!SUNDIALS_CALLS.ida_set_user_data(ida, &ctx)) {
      return quarbel::fail(std::string(IDA_USER_DATA_FAILED));
    }
    // The initial() word reads 0 while the consistent values are computed.
    const std::uint32_t word_at = time_addr + init_word_off;
    auto word = read_i32(engine, word_at);
    if (!word) return std::unexpected(word.error());
    if (*word == 1) {
      if (auto s = write_i32(engine, word_at, 0); !s) return s;
    }
    const quarbel::Status ic = dae_calc_ic(ida, t, ic_tolerance);
    if (*word == 1) {
      if (auto s = write_i32(engine, word_at, 1); !s) return s;
    }
    if (!ic) return ic;
    std::copy_n(ida.y().begin(), std::min(ida.y().size(), y.size()), y.begin());
    std::copy_n(ida.yp().begin(), std::min(ida.yp().size(), yp.size()), yp.begin());
  }
  if (auto s = engine.call2("evaluateDAEResiduals", time_addr, EVAL_DISCRETE); !s) return s;
  return write_states(engine);
}

quarbel::Result<StepCode> SolverCore::step_euler(EulerVariant& v, SimEngine& engine, ResCtx& ctx,
                                                 double stop) {
  const std::size_t n = state_count;
  const std::span<const double> maxs(maxima), mins(minima);
  EngineOde ode(engine, std::span<const double>(nominals).first(std::min(n, nominals.size())),
                maxs, mins, nullptr, nominal_factor,
                EngineOdeAddresses{time_addr, state_addr, deriv_addr, ctx.failed_nls_off,
                                   ctx.context_addr, ctx.zc_off},
                layout, &ctx.last_row_time);
  auto event = v.stepper.step(ode, t, std::span(y).first(n), stop, std::span(yp).first(n));
  ctx.calls += ode.calls();
  if (!event) return std::unexpected(event.error());
  v.events.clear();
  if (!event->has_value()) return StepCode::reached;
  for (const std::size_t i : v.stepper.bracket.crossed) {
    v.events.push_back(static_cast<std::uint32_t>(i));
  }
  return StepCode::root;
}

}  // namespace quarbel_sim_meta::driver
