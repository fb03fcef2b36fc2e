// The integrator core's variants over the fake engine: the DASKR variant against the DASKR port
// called directly with the same settings and a hand-written residual (same steps, evaluations
// and numbers to the last bit, and the analytic solution), the statistics summed over restarts,
// the failure reports, the Euler variant against the Euler formula, and the state moves.
#include "quarbel_sim_meta/solver_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "daskr/solver.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;

constexpr double INF = std::numeric_limits<double>::infinity();

// y0' = -y0 (decay) and the oscillator y1' = y2, y2' = -y1, from (1, 1, 0):
// y0 = e^-t, y1 = cos t, y2 = -sin t.
void f_of(const double* y, double* f) {
  f[0] = -y[0];
  f[1] = y[2];
  f[2] = -y[1];
}

double analytic(std::size_t i, double t) {
  const double v[3] = {std::exp(-t), std::cos(t), -std::sin(t)};
  return v[i];
}

constexpr std::uint32_t N = 3;

class Model {
 public:
  explicit Model(double tolerance = 1e-8) : layout(make_layout()), engine(FakeEngine::options_for_extra(layout, 64)) {
    state_.swap();
    meta.layout = layout;
    meta.tolerance = tolerance;
    meta.start_time = 0.0;
    meta.stop_time = 10.0;
    const double y0[N] = {1.0, 1.0, 0.0};
    for (std::uint32_t i = 0; i < N; ++i) {
      engine.put_f64(layout.real_off + 8 * i, y0[i]);
      engine.put_f64(layout.state_nominal_off + 8 * i, 1.0);
    }
    engine.define("functionODE", [this](FakeEngine& m) {
      double y[N], f[N];
      for (std::uint32_t i = 0; i < N; ++i) y[i] = m.get_f64(layout.real_off + 8 * i);
      f_of(y, f);
      for (std::uint32_t i = 0; i < N; ++i) m.put_f64(layout.real_off + 8 * (N + i), f[i]);
      return true;
    });
    // The derivatives at the start, as initialization leaves them.
    (void)engine.call_step(0, 0);
  }
  ~Model() { state_.swap(); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  static Layout make_layout() {
    LayoutCounts c;
    c.states = N;
    return Layout::build(c, {});
  }

  Layout layout;
  FakeEngine engine;
  quarbel_sim_meta::SimMeta meta;

 private:
  d::ThreadState state_;
};

// ---------------------------------------------------------------------------------------------
// DASKR called directly with the settings the core was built with

void direct_res(const double*, const double* y, const double* yp, const double*, double* delta,
                std::int32_t*, double*, std::int32_t*) {
  f_of(y, delta);
  for (std::uint32_t i = 0; i < N; ++i) delta[i] = yp[i] - delta[i];
}

struct Direct {
  std::vector<std::int32_t> info, iwork;
  std::vector<double> rwork, rtol, atol, y, yp;
  double t = 0.0;
  std::int32_t idid = 0;
  std::int64_t residuals = 0;  // over all runs

  explicit Direct(const d::DaskrVariant& v, std::vector<double> y0, std::vector<double> yp0)
      : info(v.info), iwork(v.iwork), rwork(v.rwork), rtol(v.rtol), atol(v.atol),
        y(std::move(y0)), yp(std::move(yp0)) {}

  // To tout in DASKR's intermediate-output mode, as the variant's passes do.
  void run_to(double tout) {
    std::int32_t jroot[1] = {0};
    do {
      daskr::solver::ddaskr(direct_res, N, &t, y.data(), yp.data(), &tout, info.data(),
                            rtol.data(), atol.data(), &idid, rwork.data(),
                            static_cast<std::int32_t>(rwork.size()), iwork.data(),
                            static_cast<std::int32_t>(iwork.size()), nullptr, nullptr,
                            daskr::solver::dummy_jacd, daskr::solver::dummy_jack,
                            daskr::solver::dummy_psol, daskr::solver::dummy_rt, 0, jroot);
      info[7] = 0;
    } while (idid == 1);
  }
  // A new problem at t, as the core's restart starts one.
  std::int64_t restart() {
    const std::int64_t steps = iwork[10];
    residuals += iwork[11];
    info[0] = 0;
    return steps;
  }
};

// The core's passes from t to stop: the variant step repeated while it takes intermediate steps.
d::StepCode run_core(d::SolverCore& core, Model& m, d::ResCtx& ctx, double stop) {
  core.stop_bound = stop;
  d::RES_CTX = &ctx;
  d::StepCode code = d::StepCode::intermediate;
  while (code == d::StepCode::intermediate) {
    auto r = core.step(m.engine, ctx, stop, INF);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) break;
    code = *r;
  }
  d::RES_CTX = nullptr;
  core.calls = ctx.calls;
  core.jacobians = ctx.jacobians;
  return code;
}

TEST(DaskrVariant, TakesTheStepsOfTheDaskrPortCalledDirectly) {
  Model m;
  const ScopedFlags flags{simflags::SimFlags{}};
  auto core = d::SolverCore::create(m.meta, m.engine, "dassl");
  ASSERT_TRUE(core) << core.error().message;
  ASSERT_EQ(core->tag(), d::SolverTag::daskr);
  const auto& v = std::get<d::DaskrVariant>(core->solver);
  EXPECT_TRUE(v.internal_jacobian);  // no Jacobian description: DASKR differences its own
  EXPECT_EQ(v.rtol, std::vector<double>(N, 1e-8));
  EXPECT_EQ(v.atol, std::vector<double>(N, 1e-8));
  EXPECT_EQ(core->yp, (std::vector<double>{-1.0, 0.0, -1.0}));
  Direct direct(v, core->y, core->yp);

  d::ResCtx ctx = core->res_ctx(m.engine, m.layout);
  EXPECT_EQ(run_core(*core, m, ctx, 2.0), d::StepCode::reached);
  direct.run_to(2.0);
  ASSERT_FALSE(ctx.pending_error) << *ctx.pending_error;
  EXPECT_EQ(core->t, 2.0);
  EXPECT_EQ(core->y, direct.y);
  EXPECT_EQ(core->yp, direct.yp);
  const auto& iw = std::get<d::DaskrVariant>(core->solver).iwork;
  EXPECT_EQ(iw[10], direct.iwork[10]);
  EXPECT_EQ(iw[11], direct.iwork[11]);
  EXPECT_EQ(static_cast<std::int64_t>(core->calls), direct.iwork[11]);
  for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(core->y[i], analytic(i, 2.0), 1e-6) << i;
}

// The statistics sum DASKR's counters over the restarts, unless -noRestart keeps one problem.
TEST(DaskrVariant, StatisticsSumTheCountersOverRestarts) {
  for (const bool no_restart : {false, true}) {
    SCOPED_TRACE(no_restart ? "noRestart" : "restart");
    Model m;
    simflags::SimFlags f;
    f.noRestart = no_restart;
    const ScopedFlags flags{f};
    auto core = d::SolverCore::create(m.meta, m.engine, "dassl");
    ASSERT_TRUE(core) << core.error().message;
    Direct direct(std::get<d::DaskrVariant>(core->solver), core->y, core->yp);
    d::ResCtx ctx = core->res_ctx(m.engine, m.layout);
    std::int64_t steps = 0;
    for (const double stop : {0.5, 1.0, 1.5}) {
      run_core(*core, m, ctx, stop);
      ASSERT_TRUE(core->restart());
      direct.run_to(stop);
      if (!no_restart) steps += direct.restart();
    }
    // A second restart before DASKR runs again (two events at one time) counts nothing twice.
    ASSERT_TRUE(core->restart());
    if (no_restart) steps = direct.iwork[10];
    EXPECT_EQ(core->y, direct.y);
    quarbel_sim_meta::SolveStats stats;
    core->state_events = 4;
    core->time_events = 7;
    core->fill_stats(stats);
    EXPECT_EQ(stats.steps, static_cast<std::uint64_t>(steps));
    EXPECT_EQ(stats.ode_calls, core->calls);
    const auto& iw = std::get<d::DaskrVariant>(core->solver).iwork;
    EXPECT_EQ(stats.jacobians, static_cast<std::uint64_t>(iw[12]));
    EXPECT_EQ(stats.state_events, 4u);
    EXPECT_EQ(stats.time_events, 7u);
    for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(core->y[i], analytic(i, 1.5), 1e-6) << i;
  }
}

// The first step of a new problem comes from the derivatives when the pass's bound lies beyond
// stop: H0 = 0.001 (bound - t), or 0.5 / norm when that is smaller.
TEST(DaskrVariant, InitialStepFromTheDerivativesAndTheBound) {
  struct Case {
    double bound;
    double h0;
  };
  // y = (1, 1, 0), y' = (-1, 0, -1), weights 2e-8, 2e-8, 1e-8:
  // norm = sqrt(((1 / 2e-8)^2 + (1 / 1e-8)^2) / 3), 0.5 / norm = 7.746e-9.
  const double norm = std::sqrt((1.0 / (2e-8 * 2e-8) + 1.0 / (1e-8 * 1e-8)) / 3.0);
  for (const Case c : {Case{1e-4, 1e-7}, Case{1e-6, 1e-9}, Case{100.0, 0.5 / norm}}) {
    Model m;
    const ScopedFlags flags{simflags::SimFlags{}};
    auto core = d::SolverCore::create(m.meta, m.engine, "dassl");
    ASSERT_TRUE(core);
    d::ResCtx ctx = core->res_ctx(m.engine, m.layout);
    // A bound beyond stop chooses the first step; the first step DASKR takes is that one.
    core->stop_bound = 1e-10 + c.bound;
    d::RES_CTX = &ctx;
    auto r = core->step(m.engine, ctx, 1e-10, INF);
    d::RES_CTX = nullptr;
    ASSERT_TRUE(r);
    const auto& v = std::get<d::DaskrVariant>(core->solver);
    const double expected = std::min(0.001 * (1e-10 + c.bound), 0.5 / norm);
    EXPECT_DOUBLE_EQ(v.rwork[6], expected) << c.bound;  // the step used
    EXPECT_EQ(v.info[7], 0);
  }
}

// A stop time from the event limit: INFO(4) = 1 and TSTOP = max(limit, stop) for a finite limit.
TEST(DaskrVariant, EventLimitBecomesTheStopTime) {
  Model m;
  const ScopedFlags flags{simflags::SimFlags{}};
  auto core = d::SolverCore::create(m.meta, m.engine, "dassl");
  ASSERT_TRUE(core);
  d::ResCtx ctx = core->res_ctx(m.engine, m.layout);
  core->stop_bound = 1.0;
  d::RES_CTX = &ctx;
  ASSERT_TRUE(core->step(m.engine, ctx, 1.0, 0.25));
  const auto& v = std::get<d::DaskrVariant>(core->solver);
  EXPECT_EQ(v.info[3], 1);
  EXPECT_EQ(v.rwork[0], 1.0);
  ASSERT_TRUE(core->step(m.engine, ctx, 0.5, 0.75));
  EXPECT_EQ(v.info[3], 1);
  EXPECT_EQ(v.rwork[0], 0.75);
  ASSERT_TRUE(core->step(m.engine, ctx, 0.5, INF));
  EXPECT_EQ(v.info[3], 0);
  d::RES_CTX = nullptr;
}

struct FailureCase {
  std::string name;
  std::int32_t idid;
  std::string warning;  // empty: none
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class DaskrFailureTexts : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DaskrFailureTexts, NameEachFailure) {
  EXPECT_EQ(d::daskr_failure_text(GetParam().idid), GetParam().warning);
}

INSTANTIATE_TEST_SUITE_P(
    Idid, DaskrFailureTexts,
    ::testing::Values(
        FailureCase{"TooMuchWork", -1, "DDASKR has done too much work with small steps."},
        FailureCase{"TolerancesTooStringent", -2, "The error tolerances are too stringent"},
        FailureCase{"ErrorTests", -6,
                    "DDASSL had repeated error test failures on the last attempted step."},
        FailureCase{"Corrector", -7, "The corrector could not converge."},
        FailureCase{"Singular", -8, "The matrix of partial derivatives is singular."},
        FailureCase{"CorrectorAndErrorTests", -9,
                    "The corrector could not converge. There were repeated error test "
                    "failures in this step."},
        FailureCase{"Assert", -10,
                    "A Modelica assert prevents the integrator to continue. For more "
                    "information use -lv LOG_SOLVER"},
        FailureCase{"Ires", -11,
                    "IRES equal to -2 was encountered and control is being returned to the "
                    "calling program."},
        FailureCase{"InitialYprime", -12, "DDASSL failed to compute the initial YPRIME."},
        FailureCase{"Trouble", -33,
                    "The code has encountered trouble from which it cannot recover."},
        FailureCase{"OtherMinus3", -3, ""}, FailureCase{"OtherMinus14", -14, ""},
        FailureCase{"Success", 3, ""}),
    [](const auto& info) { return info.param.name; });

// A failure DASKR reports (illegal input: a negative tolerance) gives its warning, the time and
// the failure code, and records the time.
TEST(DaskrVariant, AFailureIsReportedWithItsTimeAndCode) {
  Model m;
  const ScopedFlags flags{simflags::SimFlags{}};
  auto core = d::SolverCore::create(m.meta, m.engine, "dassl");
  ASSERT_TRUE(core);
  auto& v = std::get<d::DaskrVariant>(core->solver);
  v.rtol[1] = -1.0;
  d::ResCtx ctx = core->res_ctx(m.engine, m.layout);
  d::stores().solver_fail_at = std::numeric_limits<double>::quiet_NaN();
  qbxlog::start_capture();
  d::RES_CTX = &ctx;
  auto r = core->step(m.engine, ctx, 1.0, INF);
  d::RES_CTX = nullptr;
  const std::string log = qbxlog::take_capture();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, d::StepCode::integrator_failed);
  EXPECT_EQ(v.idid, -33);
  EXPECT_NE(log.find(std::string(d::daskr_failure_text(-33))), std::string::npos) << log;
  EXPECT_NE(log.find("can't continue. time = 0.000000"), std::string::npos) << log;
  EXPECT_EQ(d::stores().solver_fail_at, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Euler

TEST(EulerVariant, OneStepPerPassOnTheStoredDerivatives) {
  Model m;
  const ScopedFlags flags{simflags::SimFlags{}};
  auto core = d::SolverCore::create(m.meta, m.engine, "euler");
  ASSERT_TRUE(core) << core.error().message;
  ASSERT_EQ(core->tag(), d::SolverTag::euler);
  d::ResCtx ctx = core->res_ctx(m.engine, m.layout);
  std::vector<double> expected = {1.0, 1.0, 0.0};
  const int odes = m.engine.calls("functionODE");
  const double h = 0.125;  // exact in binary: the Euler formula gives the same bits
  for (int k = 1; k <= 8; ++k) {
    auto r = core->step(m.engine, ctx, k * h, INF);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, d::StepCode::reached);
    double f[N];
    f_of(expected.data(), f);
    for (std::size_t i = 0; i < N; ++i) expected[i] += h * f[i];
    EXPECT_EQ(core->t, k * h);
    EXPECT_EQ(core->y, expected) << "step " << k;
  }
  // Every model evaluation of the steps is counted once.
  EXPECT_EQ(ctx.calls, static_cast<std::uint64_t>(m.engine.calls("functionODE") - odes));
  EXPECT_GE(ctx.calls, 8u);
  core->calls = ctx.calls;
  quarbel_sim_meta::SolveStats stats;
  core->fill_stats(stats);
  EXPECT_EQ(stats.steps, 8u);
  EXPECT_EQ(stats.ode_calls, ctx.calls);
}

TEST(SolverCore, RefusesAMethodItDoesNotBuild) {
  Model m;
  const ScopedFlags flags{simflags::SimFlags{}};
  for (const char* method : {"gbode", "lsodar", ""}) {
    auto core = d::SolverCore::create(m.meta, m.engine, method);
    EXPECT_FALSE(core) << method;
  }
}

// ---------------------------------------------------------------------------------------------
// State moves

TEST(SolverCore, MovesStatesAlgebraicsAndDerivatives) {
  Model m;
  const ScopedFlags flags{simflags::SimFlags{}};
  auto made = d::SolverCore::create(m.meta, m.engine, "dassl");
  ASSERT_TRUE(made);
  d::SolverCore& core = *made;
  const std::uint32_t a0 = m.engine.extra_address(), a1 = a0 + 8;
  core.algebraic_offsets = {a0, a1};
  core.var_count = N + 2;
  core.y = {0.1, 0.2, 0.3, 0.4, 0.5};
  core.yp = {1.1, 1.2, 1.3, 1.4, 1.5};
  for (const bool dae : {false, true}) {
    SCOPED_TRACE(dae ? "DAE derivatives" : "ODE");
    core.dae_derivatives = dae;
    for (std::uint32_t i = 0; i < N; ++i) m.engine.put_f64(m.layout.real_off + 8 * (N + i), -7.0);
    ASSERT_TRUE(core.write_states(m.engine));
    for (std::uint32_t i = 0; i < N; ++i) {
      EXPECT_EQ(m.engine.get_f64(m.layout.real_off + 8 * i), core.y[i]);
      EXPECT_EQ(m.engine.get_f64(m.layout.real_off + 8 * (N + i)), dae ? core.yp[i] : -7.0);
    }
    EXPECT_EQ(m.engine.get_f64(a0), 0.4);
    EXPECT_EQ(m.engine.get_f64(a1), 0.5);
  }
  m.engine.put_f64(m.layout.real_off, 9.0);
  m.engine.put_f64(a1, 8.0);
  ASSERT_TRUE(core.read_y(m.engine));
  EXPECT_EQ(core.y, (std::vector<double>{9.0, 0.2, 0.3, 0.4, 8.0}));
  core.yp = {5.0};
  ASSERT_TRUE(core.read_states(m.engine));
  // Grown with zeros; the derivatives as the last write left them.
  EXPECT_EQ(core.yp, (std::vector<double>{1.1, 1.2, 1.3, 0.0, 0.0}));
  // With the DAE-derivative flag the derivatives are the integrator's, never the model's.
  ASSERT_TRUE(core.refresh_yp(m.engine));
  EXPECT_EQ(core.yp[0], 1.1);
  core.dae_derivatives = false;
  ASSERT_TRUE(core.refresh_yp(m.engine));
  EXPECT_EQ(core.yp, (std::vector<double>{-9.0, 0.3, -0.2, 0.0, 0.0}));
}

}  // namespace
