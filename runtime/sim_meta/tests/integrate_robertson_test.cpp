// Robertson's stiff chemical kinetics through integrate_to with each integrator, against a
// tight-tolerance run of IDAS called directly on the problem in residual form:
//   y1' = -0.04 y1 + 1e4 y2 y3,  y2' = 0.04 y1 - 1e4 y2 y3 - 3e7 y2^2,  y3' = 3e7 y2^2
// from (1, 0, 0); y1 + y2 + y3 = 1 holds throughout. As an ODE every method integrates the
// three states; in DAE mode IDA integrates y1 and y2 with y3 algebraic (0 = y1 + y2 + y3 - 1).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dae_reference/problems.hpp"
#include "dae_reference/runners.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/solver_core.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "sim_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;
using sim_fixture::Sim;
using Kind = d::IntegrateEnd::Kind;

const std::vector<double> TOUTS = {0.4, 4.0, 40.0, 400.0};

// The reference: IDAS on the residual form at rtol 1e-10.
const std::vector<std::vector<double>>& reference() {
  static const std::vector<std::vector<double>> y = [] {
    const dae_reference::RunResult r = dae_reference::run_ida(
        dae_reference::Robertson{}, dae_reference::Tolerances{1e-10, {1e-14, 1e-18, 1e-14}},
        TOUTS);
    EXPECT_EQ(r.y.size(), TOUTS.size());
    // The published values at t = 40 (7 digits).
    if (r.y.size() > 2) {
      EXPECT_NEAR(r.y[2][0], 7.158271e-01, 1e-7);
      EXPECT_NEAR(r.y[2][1], 9.185535e-06, 1e-12);
      EXPECT_NEAR(r.y[2][2], 2.841637e-01, 1e-7);
    }
    return r.y;
  }();
  return y;
}

struct RobertsonCase {
  std::string name;
  std::string method;
  bool dae_mode;
  friend void PrintTo(const RobertsonCase& c, std::ostream* os) { *os << c.name; }
};

class Robertson : public ::testing::TestWithParam<RobertsonCase> {};

TEST_P(Robertson, AgreesWithTheTightReferenceRun) {
  const RobertsonCase& c = GetParam();
  LayoutCounts counts;
  LayoutOptions options;
  if (c.dae_mode) {
    counts.states = 2;
    counts.other_reals = 1;
    counts.dae_residuals = 3;
    counts.dae_algebraic = 1;
    options.dae_mode = 1;
  } else {
    counts.states = 3;
  }
  Sim r(counts, options);
  simflags::SimFlags f;
  f.idaLS = simflags::IdaLs::dense;
  const ScopedFlags flags{f};
  r.meta.tolerance = 1e-7;
  r.meta.stop_time = 400.0;
  // y2 stays below 4e-5: its nominal scales its absolute tolerance.
  r.engine.put_f64(r.layout.state_nominal_off + 8, 1e-4);
  r.engine.put_f64(r.x(0), 1.0);
  const std::uint32_t y3_at = c.dae_mode ? r.layout.real_off + 8 * 4 : r.x(2);
  if (c.dae_mode) {
    quarbel_sim_meta::DaeInfo dae;
    dae.algebraic_addresses = {y3_at};
    r.meta.dae = dae;
    r.engine.put_f64(r.dx(0), -0.04);
    r.engine.put_f64(r.dx(1), 0.04);
    r.engine.define("evaluateDAEResiduals", [&r, y3_at](FakeEngine& m) {
      const double y[3] = {m.get_f64(r.x(0)), m.get_f64(r.x(1)), m.get_f64(y3_at)};
      const double yp[3] = {m.get_f64(r.dx(0)), m.get_f64(r.dx(1)), 0.0};
      double res[3];
      dae_reference::Robertson{}.residual(0.0, y, yp, res);
      for (std::uint32_t i = 0; i < 3; ++i) m.put_f64(r.layout.dae_residual_off + 8 * i, res[i]);
      return true;
    });
  } else {
    r.engine.define("functionODE", [&r](FakeEngine& m) {
      const double y1 = m.get_f64(r.x(0)), y2 = m.get_f64(r.x(1)), y3 = m.get_f64(r.x(2));
      m.put_f64(r.dx(0), -0.04 * y1 + 1.0e4 * y2 * y3);
      m.put_f64(r.dx(1), 0.04 * y1 - 1.0e4 * y2 * y3 - 3.0e7 * y2 * y2);
      m.put_f64(r.dx(2), 3.0e7 * y2 * y2);
      return true;
    });
  }
  r.start(c.method.c_str());
  ASSERT_TRUE(r.core);
  for (std::size_t k = 0; k < TOUTS.size(); ++k) {
    SCOPED_TRACE(TOUTS[k]);
    auto end = r.to(TOUTS[k]);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(end->kind, Kind::reached);
    const double y[3] = {r.engine.get_f64(r.x(0)), r.engine.get_f64(r.x(1)),
                         r.engine.get_f64(y3_at)};
    const std::vector<double>& ref = reference()[k];
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(y[i], ref[i], 2e-4 * std::fabs(ref[i]) + 1e-9) << "y" << i + 1;
    }
    EXPECT_NEAR(y[0] + y[1] + y[2], 1.0, 1e-6);
  }
  quarbel_sim_meta::SolveStats stats;
  r.core->fill_stats(stats);
  EXPECT_GT(stats.steps, 0u);
  EXPECT_GT(stats.ode_calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Robertson,
    ::testing::Values(RobertsonCase{"Dassl", "dassl", false}, RobertsonCase{"Cvode", "cvode", false},
                      RobertsonCase{"Ida", "ida", false},
                      RobertsonCase{"IdaDaeMode", "ida", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
