// The CVODE and IDA variants of the integrator core over the fake engine: integrate_to against
// the SUNDIALS adapters called directly with the same settings and a hand-written right-hand
// side or residual (same steps, evaluations and numbers to the last bit, and the analytic
// solution), the statistics summed over restarts, the "too much work" and linear-solver
// retries, every failure text, forward sensitivities and a DAE-mode model whose event changes a
// state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/solver_core.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/sundials.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "sim_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace sun = quarbel_solvers::sundials;
namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_sim_meta::DaeInfo;
using quarbel_sim_meta::JacAInfo;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;
using sim_fixture::Sim;
using Kind = d::IntegrateEnd::Kind;

constexpr double INF = std::numeric_limits<double>::infinity();

std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }

LayoutCounts states(std::uint32_t n) {
  LayoutCounts c;
  c.states = n;
  return c;
}

// The flags of a method: IDA with its dense solver and its own Jacobian (the models here have
// no Jacobian description, which IDA's sparse solver needs).
simflags::SimFlags flags_for(const std::string& method) {
  simflags::SimFlags f;
  if (method == "ida") f.idaLS = simflags::IdaLs::dense;
  return f;
}

// ---------------------------------------------------------------------------------------------
// y0' = -y0 and the oscillator y1' = w y2, y2' = -w y1 from (1, 1, 0):
// y0 = e^-t, y1 = cos wt, y2 = -sin wt.

struct Smooth {
  double w = 1.0;
  mutable std::uint64_t calls = 0;  // of the direct runs' callbacks
  void f(const double* y, double* out) const {
    ++calls;
    out[0] = -y[0];
    out[1] = w * y[2];
    out[2] = -w * y[1];
  }
};

void define_smooth(Sim& r, const Smooth& model) {
  const double y0[3] = {1.0, 1.0, 0.0};
  for (std::uint32_t i = 0; i < 3; ++i) r.engine.put_f64(r.x(i), y0[i]);
  r.engine.define("functionODE", [&r, model](FakeEngine& m) {
    double y[3], f[3];
    for (std::uint32_t i = 0; i < 3; ++i) y[i] = m.get_f64(r.x(i));
    model.f(y, f);
    for (std::uint32_t i = 0; i < 3; ++i) m.put_f64(r.dx(i), f[i]);
    return true;
  });
}

// The hand-written callbacks of the direct runs (user data: the model).
int direct_rhs(double, N_Vector y, N_Vector ydot, void* data) {
  static_cast<const Smooth*>(data)->f(sun::nv_data(y), sun::nv_data(ydot));
  return 0;
}

int direct_res(double, N_Vector y, N_Vector yp, N_Vector r, void* data) {
  double* out = sun::nv_data(r);
  static_cast<const Smooth*>(data)->f(sun::nv_data(y), out);
  for (int i = 0; i < 3; ++i) out[i] = sun::nv_data(yp)[i] - out[i];
  return 0;
}

// An integrator called directly with the settings of the core's variant, passing the same
// stop times the passes pass (none: the smooth model has no time events).
struct DirectCvode {
  sun::Cvode cvode;
  double t = 0.0;
  explicit DirectCvode(const d::CvodeVariant& v, std::vector<double> y0, Smooth* model)
      : cvode(std::move(*sun::Cvode::create(y0, v.atol, 0, 0.0, v.rtol, direct_rhs, nullptr,
                                            v.setup.bdf, v.setup.newton, 0, nullptr))) {
    EXPECT_TRUE(cvode.set_user_data(model));
  }
  int to(double tout) {
    EXPECT_TRUE(cvode.set_stop_time(INF));
    return static_cast<int>(cvode.step_internal(tout, false, false, t).code);
  }
};

struct DirectIda {
  sun::Ida ida;
  double t = 0.0;
  explicit DirectIda(const d::IdaVariant& v, std::vector<double> y0, std::vector<double> yp0,
                     Smooth* model)
      : ida(std::move(*sun::Ida::create(y0, yp0, v.atol, 0, 0.0, v.rtol, direct_res, nullptr,
                                        sun::IdaLinearSolver::dense, 0, nullptr, {}))) {
    EXPECT_TRUE(ida.set_user_data(model));
  }
  int to(double tout) {
    EXPECT_TRUE(ida.set_stop_time(INF));
    return static_cast<int>(ida.step(tout, false, t).code);
  }
};

void expect_counts(const d::SolverCore& core, const sun::SundialsCounts& c) {
  quarbel_sim_meta::SolveStats stats;
  core.fill_stats(stats);
  EXPECT_EQ(stats.steps, c.steps);
  EXPECT_EQ(stats.ode_calls, c.evals);
  EXPECT_EQ(stats.jacobians, c.jac_evals);
  EXPECT_EQ(stats.error_test_failures, c.error_test_fails);
  EXPECT_EQ(stats.convergence_failures, c.conv_fails);
  EXPECT_GT(c.steps, 0u);
}

void expect_analytic(const std::vector<double>& y, double t, double tol, double w = 1.0) {
  EXPECT_NEAR(y[0], std::exp(-t), tol);
  EXPECT_NEAR(y[1], std::cos(w * t), tol);
  EXPECT_NEAR(y[2], -std::sin(w * t), tol);
}

// The restart after an event: the states and derivatives from the model, then the integrator.
void restart_as_after_an_event(Sim& r) {
  ASSERT_TRUE(r.core->read_y(r.engine));
  ASSERT_TRUE(r.core->refresh_yp(r.engine));
  ASSERT_TRUE(r.core->restart());
}

// Calls to 1 and 2.5, a restart at 2.5 (as after an event), then a call to 4.
TEST(CvodeVariant, TakesTheStepsOfCvodeCalledDirectly) {
  Sim r(states(3));
  const ScopedFlags flags{flags_for("cvode")};
  Smooth model;
  define_smooth(r, model);
  r.start("cvode");
  DirectCvode direct(std::get<d::CvodeVariant>(r.core->solver), r.core->y, &model);
  for (const double target : {1.0, 2.5, 4.0}) {
    SCOPED_TRACE(target);
    if (target == 4.0) {
      restart_as_after_an_event(r);
      ASSERT_TRUE(direct.cvode.reinit(direct.t));
      // The first step after a restart: 0.001 of the pass, or 0.5 over the weighted norm of
      // the derivatives when that is shorter.
      const auto& v = std::get<d::CvodeVariant>(r.core->solver);
      double f[3], sum = 0.0;
      Smooth{model.w}.f(r.core->y.data(), f);
      for (int i = 0; i < 3; ++i) {
        const double w = f[i] / (std::fabs(r.core->y[i]) * v.rtol + v.atol[i]);
        sum += w * w;
      }
      const double norm = std::sqrt(sum / 3.0);
      const double h0 = 0.001 * (target - direct.t) * norm > 0.5 ? 0.5 / norm
                                                                 : 0.001 * (target - direct.t);
      ASSERT_TRUE(direct.cvode.set_init_step(h0));
    }
    auto end = r.to(target);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(end->kind, Kind::reached);
    EXPECT_EQ(direct.to(target), 0);
    EXPECT_EQ(r.core->t, target);
    EXPECT_EQ(direct.t, target);
    const std::span<const double> y = direct.cvode.y();
    EXPECT_EQ(r.core->y, std::vector<double>(y.begin(), y.end()));
    expect_analytic(r.core->y, target, 1e-6);
    expect_counts(*r.core, direct.cvode.counters());
    EXPECT_EQ(r.engine.get_f64(r.x(1)), r.core->y[1]);
  }
  // Every right-hand side, CVODE's difference quotients included, went through the callbacks.
  EXPECT_EQ(r.core->calls, model.calls);
}

TEST(IdaVariant, TakesTheStepsOfIdaCalledDirectly) {
  Sim r(states(3));
  const ScopedFlags flags{flags_for("ida")};
  Smooth model;
  define_smooth(r, model);
  r.start("ida");
  ASSERT_TRUE(r.core);
  DirectIda direct(std::get<d::IdaVariant>(r.core->solver), r.core->y, r.core->yp, &model);
  for (const double target : {1.0, 2.5, 4.0}) {
    SCOPED_TRACE(target);
    if (target == 4.0) {
      restart_as_after_an_event(r);
      std::copy(r.core->yp.begin(), r.core->yp.end(), direct.ida.yp_mut().begin());
      ASSERT_TRUE(direct.ida.reinit(direct.t));
    }
    auto end = r.to(target);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(direct.to(target), 0);
    EXPECT_EQ(r.core->t, direct.t);
    const std::span<const double> y = direct.ida.y(), yp = direct.ida.yp();
    EXPECT_EQ(r.core->y, std::vector<double>(y.begin(), y.end()));
    EXPECT_EQ(r.core->yp, std::vector<double>(yp.begin(), yp.end()));
    expect_analytic(r.core->y, target, 1e-5);
    expect_counts(*r.core, direct.ida.counters());
  }
  EXPECT_EQ(r.core->calls, model.calls);
}

// ---------------------------------------------------------------------------------------------
// "Too much work": continued ten times in one pass, then a failure.

struct WorkCase {
  std::string name;
  std::string method;
  double w;       // the oscillator's frequency
  double target;  // how far the call integrates
  bool fails;     // the direct run needs more than ten continuations
  friend void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }
};

// How many "too much work" returns the integrator called directly gives on the way to target.
int direct_work_returns(const d::SolverCore& core, const std::vector<double>& y0,
                        const std::vector<double>& yp0, Smooth* model, double target) {
  int returns = 0;
  const auto go_on = [&](sun::StepOutcome out) {
    if (out.code != sun::StepCode::failure) return false;
    EXPECT_EQ(out.flag, -1);  // the only failure these runs meet
    return out.flag == -1 && ++returns < 50;
  };
  double t = 0.0;
  if (const auto* v = std::get_if<d::CvodeVariant>(&core.solver)) {
    DirectCvode direct(*v, y0, model);
    while (go_on(direct.cvode.step_internal(target, false, false, t))) {}
  } else {
    DirectIda direct(std::get<d::IdaVariant>(core.solver), y0, yp0, model);
    while (go_on(direct.ida.step(target, false, t))) {}
  }
  return returns;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WorkRetries : public ::testing::TestWithParam<WorkCase> {};

TEST_P(WorkRetries, ContinueTenTimesThenFail) {
  const WorkCase& c = GetParam();
  Sim r(states(3));
  const ScopedFlags flags{flags_for(c.method)};
  Smooth model{c.w};
  define_smooth(r, model);
  r.start(c.method.c_str());
  const int returns = direct_work_returns(*r.core, r.core->y, r.core->yp, &model, c.target);
  ASSERT_GT(returns, 0) << "the case must need more steps than one call allows";
  ASSERT_EQ(returns > d::SUNDIALS_WORK_RETRIES, c.fails) << returns;
  qbxlog::set_mask(bit(quarbel_solvers::LOG_SOLVER) | bit(quarbel_solvers::LOG_STDOUT));
  qbxlog::start_capture();
  auto end = r.to(c.target);
  const std::string log = qbxlog::take_capture();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  const std::string tag = c.method == "cvode" ? "##CVODE##" : "##IDA##";
  const int warnings = count(log, tag + " has done too much work with small steps at time = ");
  if (returns <= d::SUNDIALS_WORK_RETRIES) {
    ASSERT_TRUE(end) << end.error().message << "\n" << log;
    EXPECT_EQ(warnings, returns) << log;
    EXPECT_EQ(r.core->t, c.target);
    expect_analytic(r.core->y, c.target, 1e-4, c.w);
  } else {
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "integrator failed");
    EXPECT_EQ(warnings, d::SUNDIALS_WORK_RETRIES) << log;
    EXPECT_EQ(count(log, tag + " -1 error occurred at time = "), 1) << log;
    EXPECT_EQ(d::stores().solver_fail_at, r.core->t);
    EXPECT_LT(r.core->t, c.target);
  }
}

// CVODE takes at most 1000 steps per call, IDA 500.
INSTANTIATE_TEST_SUITE_P(
    Oscillators, WorkRetries,
    ::testing::Values(WorkCase{"CvodeRecoversAfterSomeRetries", "cvode", 20.0, 20.0, false},
                      WorkCase{"CvodeFailsAfterTenRetries", "cvode", 2000.0, 20.0, true},
                      WorkCase{"IdaRecoversAfterSomeRetries", "ida", 10.0, 20.0, false},
                      WorkCase{"IdaFailsAfterTenRetries", "ida", 2000.0, 20.0, true}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A DAE-mode model: x' = -x with the algebraic z, 0 = c(t) (z - 2x), from x = 1, z = 2; its zero
// crossing x - 0.5 and, when armed, the event x := 1 there.

struct DaeModel {
  std::function<double(double)> coupling = [](double) { return 1.0; };
  bool unsolvable = false;  // 0 = z^2 + 1 in place of the algebraic equation
  bool reinit_at_half = false;
  std::vector<double> reinits;  // times of the event's reinit
  std::vector<std::int32_t> stages;
};

LayoutCounts dae_counts(std::uint32_t zero_crossings, std::uint32_t samples) {
  LayoutCounts c;
  c.states = 1;
  c.other_reals = 1;
  c.dae_residuals = 2;
  c.dae_algebraic = 1;
  c.zero_crossings = zero_crossings;
  c.samples = samples;
  return c;
}

LayoutOptions dae_options() {
  LayoutOptions o;
  o.dae_mode = 1;
  return o;
}

std::uint32_t z_at(const Sim& r) { return r.layout.real_off + 16; }

// The residuals at the model's current values.
std::array<double, 2> residuals(Sim& r, const DaeModel& m) {
  const double t = r.engine.get_f64(0), x = r.engine.get_f64(r.x(0)),
               dx = r.engine.get_f64(r.dx(0)), z = r.engine.get_f64(z_at(r));
  return {dx + x, m.unsolvable ? z * z + 1.0 : m.coupling(t) * (z - 2.0 * x)};
}

void define_dae(Sim& r, DaeModel& m) {
  DaeInfo info;
  info.algebraic_addresses = {z_at(r)};
  JacAInfo pattern;
  pattern.size = 2;
  pattern.column_rows = {{0, 1}, {1}};
  pattern.colour_groups = {{0}, {1}};
  info.pattern = pattern;
  r.meta.dae = info;
  r.engine.put_f64(r.x(0), 1.0);
  r.engine.put_f64(r.dx(0), -1.0);
  r.engine.put_f64(z_at(r), 2.0);
  r.meta.zc_names = {"x < 0.5"};
  r.engine.define("evaluateDAEResiduals", [&r, &m](FakeEngine& e) {
    const std::int32_t stage = e.last_argument();
    m.stages.push_back(stage);
    if (stage == d::EVAL_DISCRETE && m.reinit_at_half && m.reinits.empty() &&
        e.get_f64(r.x(0)) <= 0.5 + 1e-6) {
      m.reinits.push_back(e.get_f64(0));
      e.put_f64(r.x(0), 1.0);
    }
    const std::array<double, 2> res = residuals(r, m);
    e.put_f64(r.layout.dae_residual_off, res[0]);
    e.put_f64(r.layout.dae_residual_off + 8, res[1]);
    return true;
  });
  r.engine.define("functionZeroCrossings", [&r](FakeEngine& e) {
    e.put_f64(e.zc_target(), e.get_f64(r.x(0)) - 0.5);
    return true;
  });
}

// The event changes the state: the integrator goes on from consistent values (dae_restart),
// the algebraic variable follows the new state, and the solution is the analytic one.
TEST(IdaVariant, DaeModeEventRestartsFromConsistentValues) {
  Sim r(dae_counts(1, 0), dae_options());
  simflags::SimFlags f;
  f.idaLS = simflags::IdaLs::dense;
  const ScopedFlags flags{f};
  DaeModel m;
  m.reinit_at_half = true;
  define_dae(r, m);
  r.start("ida");
  ASSERT_TRUE(r.core);
  EXPECT_TRUE(r.core->dae_derivatives);
  EXPECT_TRUE(r.core->dae_restart_flag);
  EXPECT_EQ(r.core->var_count, 2u);
  // Before the second crossing at 2 ln 2.
  const double target = 1.25;
  auto end = r.to(target);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->kind, Kind::reached);
  EXPECT_TRUE(end->handled);
  ASSERT_EQ(m.reinits.size(), 1u);
  const double t1 = std::log(2.0);
  EXPECT_NEAR(m.reinits[0], t1, 1e-6);
  EXPECT_EQ(r.core->state_events, 1u);
  const double x = std::exp(-(target - t1));
  EXPECT_NEAR(r.core->y[0], x, 1e-5);
  EXPECT_NEAR(r.core->y[1], 2.0 * x, 1e-5);
  EXPECT_NEAR(r.core->yp[0], -x, 1e-4);
  // The model's values are consistent: residuals below the tolerance.
  ASSERT_TRUE(r.engine.call2("evaluateDAEResiduals", 0, d::EVAL_DYNAMIC));
  for (const double res : residuals(r, m)) EXPECT_LT(std::fabs(res), 1e-6);
  // The consistent re-initialisation ran inside the event update (stage 8 around IDA's
  // initial-condition calculation).
  EXPECT_GE(std::count(m.stages.begin(), m.stages.end(), d::EVAL_DISCRETE), 3);
}

// ---------------------------------------------------------------------------------------------
// Forward sensitivities of y' = -p y, y(0) = 2: dy/dp = -t y0 e^(-pt).

// y' = -p y with p = 0.5, a sensitivity parameter (the layout needs one real parameter and one
// sensitivity value).
void define_decay(Sim& r, double y0) {
  const std::uint32_t p_at = r.layout.real_param_off;
  r.meta.sens_param_addresses = {p_at};
  r.engine.put_f64(p_at, 0.5);
  r.engine.put_f64(r.x(0), y0);
  r.engine.define("functionUpdateBoundParameters", [](FakeEngine&) { return true; });
  r.engine.define("functionODE", [&r, p_at](FakeEngine& e) {
    e.put_f64(r.dx(0), -e.get_f64(p_at) * e.get_f64(r.x(0)));
    return true;
  });
}

TEST(IdaVariant, SensitivityOfTheDecayRate) {
  LayoutCounts c = states(1);
  c.real_params = 1;
  c.sens_values = 1;
  Sim r(c);
  simflags::SimFlags f = flags_for("ida");
  f.idaSensitivity = true;
  const ScopedFlags flags{f};
  define_decay(r, 2.0);
  const std::uint32_t p_at = r.layout.real_param_off;
  r.start("ida");
  ASSERT_TRUE(r.core);
  for (const double t : {0.5, 1.0, 2.0}) {
    SCOPED_TRACE(t);
    auto end = r.to(t);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_NEAR(r.engine.get_f64(r.layout.sens_off), -t * 2.0 * std::exp(-0.5 * t), 1e-5);
    EXPECT_NEAR(r.core->y[0], 2.0 * std::exp(-0.5 * t), 1e-6);
    // The model's parameter is its own again, not a perturbed copy.
    EXPECT_EQ(r.engine.get_f64(p_at), 0.5);
  }
}

// ---------------------------------------------------------------------------------------------
// Every failure text. The SUNDIALS set-up calls the variants make on live memory never fail, so
// those cases put a failing call in the variants' call table.

enum class Model : std::uint8_t { smooth, dae, sens };
enum class Provoke : std::uint8_t {
  first_pass,          // integrate_to 1
  restart,             // integrate_to 1, then a restart
  pass_after_restart,  // integrate_to 1, a restart, integrate_to 2
};

struct FailureCase {
  std::string name;
  std::string method;
  Model model;
  Provoke provoke;
  void (*arrange)(simflags::SimFlags&, DaeModel&, d::SundialsCalls&);
  std::string_view text;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

quarbel::Status refused() { return quarbel::fail("refused"); }

class FailureTexts : public ::testing::TestWithParam<FailureCase> {
 protected:
  ~FailureTexts() override { d::SUNDIALS_CALLS = d::SundialsCalls::defaults(); }
};

TEST_P(FailureTexts, EndTheCallWithTheirText) {
  const FailureCase& c = GetParam();
  LayoutCounts counts = states(3);
  LayoutOptions options;
  if (c.model == Model::dae) {
    counts = dae_counts(0, 0);
    options = dae_options();
  } else if (c.model == Model::sens) {
    counts = states(1);
    counts.real_params = 1;
    counts.sens_values = 1;
  }
  Sim r(counts, options);
  simflags::SimFlags f = flags_for(c.method);
  DaeModel dae;
  d::SundialsCalls calls = d::SundialsCalls::defaults();
  c.arrange(f, dae, calls);
  if (c.model == Model::sens) f.idaSensitivity = true;
  const ScopedFlags flags{f};
  Smooth smooth;
  if (c.model == Model::dae) {
    define_dae(r, dae);
  } else if (c.model == Model::sens) {
    define_decay(r, 1.0);
  } else {
    define_smooth(r, smooth);
  }
  r.start(c.method.c_str());
  ASSERT_TRUE(r.core);
  d::SUNDIALS_CALLS = calls;
  quarbel::Status status;
  auto to = [&](double target) -> quarbel::Status {
    auto end = r.to(target);
    if (!end) return std::unexpected(end.error());
    return {};
  };
  status = to(1.0);
  if (c.provoke != Provoke::first_pass) {
    ASSERT_TRUE(status) << status.error().message;
    status = r.core->restart();
    if (c.provoke == Provoke::pass_after_restart) {
      ASSERT_TRUE(status) << status.error().message;
      status = to(2.0);
    }
  }
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, FailureTexts,
    ::testing::Values(
        FailureCase{"CvodeInitialization", "cvode", Model::smooth, Provoke::first_pass,
                    [](simflags::SimFlags& f, DaeModel&, d::SundialsCalls&) {
                      f.maxIntegrationOrder = 0;  // CVODE refuses order 0
                    },
                    d::CVODE_INIT_FAILED},
        FailureCase{"CvodeSetInitStep", "cvode", Model::smooth, Provoke::pass_after_restart,
                    [](simflags::SimFlags&, DaeModel&, d::SundialsCalls& k) {
                      k.cvode_set_init_step = [](sun::Cvode&, double) { return refused(); };
                    },
                    d::CVODE_INIT_STEP_FAILED},
        FailureCase{"CvodeSetUserData", "cvode", Model::smooth, Provoke::first_pass,
                    [](simflags::SimFlags&, DaeModel&, d::SundialsCalls& k) {
                      k.cvode_set_user_data = [](sun::Cvode&, void*) { return refused(); };
                    },
                    d::CVODE_USER_DATA_FAILED},
        FailureCase{"CvodeReInit", "cvode", Model::smooth, Provoke::restart,
                    [](simflags::SimFlags&, DaeModel&, d::SundialsCalls& k) {
                      k.cvode_reinit = [](sun::Cvode&, double) { return refused(); };
                    },
                    d::CVODE_REINIT_FAILED},
        FailureCase{"IdaInitialization", "ida", Model::smooth, Provoke::first_pass,
                    [](simflags::SimFlags& f, DaeModel&, d::SundialsCalls&) {
                      f.maxIntegrationOrder = 0;  // IDA refuses order 0
                    },
                    d::IDA_INIT_FAILED},
        FailureCase{"IdaSensInit", "ida", Model::sens, Provoke::first_pass,
                    [](simflags::SimFlags&, DaeModel&, d::SundialsCalls& k) {
                      k.ida_init_sensitivities = [](sun::Ida&, std::span<const double>) {
                        return refused();
                      };
                    },
                    d::IDA_SENS_INIT_FAILED},
        FailureCase{"IdaSetId", "ida", Model::dae, Provoke::first_pass,
                    [](simflags::SimFlags&, DaeModel&, d::SundialsCalls& k) {
                      k.ida_set_id = [](sun::Ida&, std::span<const double>, bool) {
                        return refused();
                      };
                    },
                    d::IDA_SET_ID_FAILED},
        FailureCase{"IdaSetUserData", "ida", Model::smooth, Provoke::first_pass,
                    [](simflags::SimFlags&, DaeModel&, d::SundialsCalls& k) {
                      k.ida_set_user_data = [](sun::Ida&, void*) { return refused(); };
                    },
                    d::IDA_USER_DATA_FAILED},
        FailureCase{"IdaCalcIC", "ida", Model::dae, Provoke::first_pass,
                    [](simflags::SimFlags&, DaeModel& m, d::SundialsCalls&) {
                      m.unsolvable = true;  // 0 = z^2 + 1 has no real solution
                    },
                    d::IDA_CALC_IC_FAILED},
        FailureCase{"IdaGetSens", "ida", Model::sens, Provoke::first_pass,
                    [](simflags::SimFlags&, DaeModel&, d::SundialsCalls& k) {
                      k.ida_sens_values = [](sun::Ida&, std::span<double>) { return refused(); };
                    },
                    d::IDA_GET_SENS_FAILED},
        FailureCase{"IdaReInit", "ida", Model::smooth, Provoke::restart,
                    [](simflags::SimFlags&, DaeModel&, d::SundialsCalls& k) {
                      k.ida_reinit = [](sun::Ida&, double) { return refused(); };
                    },
                    d::IDA_REINIT_FAILED}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// IDA's linear-solver set-up failure is retried once. The algebraic equation decouples from z
// after t = 1 (c(t) = 0), so every iteration matrix after a restart there is singular.

TEST(IdaVariant, LinearSolverSetupFailureIsRetriedOnce) {
  Sim r(dae_counts(0, 1), dae_options());
  const ScopedFlags flags{simflags::SimFlags{}};  // KLU over the DAE pattern
  DaeModel m;
  m.coupling = [](double t) { return t <= 1.0 ? 1.0 : 0.0; };
  define_dae(r, m);
  r.engine.put_f64(r.layout.sample_off, 1.0);
  r.engine.put_f64(r.layout.sample_off + 8, 10.0);
  r.start("ida");
  ASSERT_TRUE(r.core);
  qbxlog::set_mask(bit(quarbel_solvers::LOG_SOLVER) | bit(quarbel_solvers::LOG_STDOUT));
  qbxlog::start_capture();
  auto end = r.to(2.0);
  const std::string log = qbxlog::take_capture();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "integrator failed");
  EXPECT_EQ(count(log, "##IDA## linear solver failed try once again = "), 1) << log;
  EXPECT_EQ(count(log, "##IDA## -6 error occurred at time = "), 1) << log;
  EXPECT_EQ(r.core->time_events, 1u);
}

}  // namespace

namespace {

// A model without states (only a sample time event) advances with CVODE and IDA, which are
// never created.
TEST(SundialsVariants, ModelWithoutStatesReachesTheTarget) {
  for (const std::string method : {"cvode", "ida"}) {
    SCOPED_TRACE(method);
    LayoutCounts c;
    c.samples = 1;
    Sim r(c);
    const ScopedFlags flags{flags_for(method)};
    r.engine.put_f64(r.layout.sample_off, 0.0);
    r.engine.put_f64(r.layout.sample_off + 8, 0.25);
    r.engine.define("functionODE", [](FakeEngine&) { return true; });
    r.engine.define("functionDAE", [](FakeEngine&) { return true; });
    r.start(method.c_str());
    ASSERT_TRUE(r.core);
    auto end = r.to(1.0);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(end->kind, Kind::reached);
    EXPECT_EQ(r.core->t, 1.0);
    EXPECT_EQ(r.core->time_events, 5u);
    quarbel_sim_meta::SolveStats stats;
    r.core->fill_stats(stats);
    EXPECT_EQ(stats.steps, 0u);
  }
}

}  // namespace
