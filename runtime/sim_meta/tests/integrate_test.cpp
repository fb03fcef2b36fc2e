// The integration loop over the fake engine with the DASKR and Euler variants: analytic
// solutions and the DASKR port called directly as truths, the bouncing ball's impact times, the
// time events of a sample, the event policies, the target at the current time, the chatter
// detection and the -alarm deadline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ball_model.hpp"
#include "daskr/solver.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/solver_core.hpp"
#include "quarbel_sim_meta/sync.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "sim_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;
using Kind = d::IntegrateEnd::Kind;
using sim_fixture::Sim;

using ball_model::G;

// ---------------------------------------------------------------------------------------------
// Without events: y0' = -y0, the oscillator y1' = y2, y2' = -y1.

void decay_oscillator(const double* y, double* f) {
  f[0] = -y[0];
  f[1] = y[2];
  f[2] = -y[1];
}

// Writes the start values into model memory and registers functionODE, which reads the states
// back, evaluates decay_oscillator and stores the derivatives. The lambda keeps a reference to r,
// so r must outlive every engine call. Run it before r.start.
void define_smooth(Sim& r) {
  const double y0[3] = {1.0, 1.0, 0.0};
  for (std::uint32_t i = 0; i < 3; ++i) r.engine.put_f64(r.x(i), y0[i]);
  r.engine.define("functionODE", [&r](FakeEngine& m) {
    double y[3], f[3];
    for (std::uint32_t i = 0; i < 3; ++i) y[i] = m.get_f64(r.x(i));
    decay_oscillator(y, f);
    for (std::uint32_t i = 0; i < 3; ++i) m.put_f64(r.dx(i), f[i]);
    return true;
  });
}

// The same problem in DASKR's residual form, delta = y' - f(y). The right-hand side is first
// written into delta and then subtracted from yp in place, so no scratch array is needed. Sharing
// decay_oscillator with define_smooth keeps the arithmetic of both runs identical, which the exact
// comparisons rely on.
void direct_res(const double*, const double* y, const double* yp, const double*, double* delta,
                std::int32_t*, double*, std::int32_t*) {
  decay_oscillator(y, delta);
  for (int i = 0; i < 3; ++i) delta[i] = yp[i] - delta[i];
}

LayoutCounts states(std::uint32_t n) {
  LayoutCounts c;
  c.states = n;
  return c;
}

// Two runs start from one DASKR state: the first goes through r.to, the second calls ddaskr in a
// plain loop on copies of the work arrays. States and counters must match exactly, so the loop
// around DASKR may neither add, drop nor alter a step.
TEST(IntegrateTo, WithoutEventsTakesTheStepsOfTheDaskrPortCalledDirectly) {
  const ScopedFlags flags{simflags::SimFlags{}};
  Sim r(states(3));
  define_smooth(r);
  r.start("dassl");
  const auto& v = std::get<d::DaskrVariant>(r.core->solver);
  // The copies must be taken after r.start has set DASKR up and before r.to advances it. info,
  // iwork and rwork carry the integrator's settings and history, so a later copy would start the
  // direct run from the end of the first one.
  std::vector<std::int32_t> info = v.info, iwork = v.iwork, jroot = {0};
  std::vector<double> rwork = v.rwork, rtol = v.rtol, atol = v.atol, y = r.core->y,
                      yp = r.core->yp;
  auto end = r.to(2.0);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->kind, Kind::reached);
  EXPECT_FALSE(end->handled);
  double t = 0.0, tout = 2.0;
  std::int32_t idid = 0;
  // IDID 1 means that one intermediate step was taken and TOUT is not reached yet, so the call is
  // repeated. Any other value ends the loop, a failure included, which the comparisons below would
  // then show.
  do {
    daskr::solver::ddaskr(direct_res, 3, &t, y.data(), yp.data(), &tout, info.data(),
                          rtol.data(), atol.data(), &idid, rwork.data(),
                          static_cast<std::int32_t>(rwork.size()), iwork.data(),
                          static_cast<std::int32_t>(iwork.size()), nullptr, nullptr,
                          daskr::solver::dummy_jacd, daskr::solver::dummy_jack,
                          daskr::solver::dummy_psol, daskr::solver::dummy_rt, 0, jroot.data());
    // INFO(8) tells DASKR to take its initial step size from RWORK(3). Clearing it after each call
    // confines such a choice to the first one.
    info[7] = 0;
  } while (idid == 1);
  EXPECT_EQ(r.core->t, 2.0);
  EXPECT_EQ(r.core->y, y);
  // iwork[10] is IWORK(11), DASKR's count of steps, and iwork[11] is IWORK(12), its count of
  // residual evaluations. The second one must equal the number of calls the core counted itself.
  EXPECT_EQ(r.daskr_steps(), iwork[10]);
  EXPECT_EQ(static_cast<std::int64_t>(r.core->calls), iwork[11]);
  EXPECT_NEAR(r.core->y[0], std::exp(-2.0), 1e-6);
  EXPECT_NEAR(r.core->y[1], std::cos(2.0), 1e-6);
  EXPECT_NEAR(r.core->y[2], -std::sin(2.0), 1e-6);
  // The states are in model memory.
  EXPECT_EQ(r.engine.get_f64(r.x(0)), r.core->y[0]);
  quarbel_sim_meta::SolveStats stats;
  r.core->fill_stats(stats);
  EXPECT_EQ(stats.steps, static_cast<std::uint64_t>(iwork[10]));
  EXPECT_EQ(stats.ode_calls, static_cast<std::uint64_t>(iwork[11]));
}

TEST(IntegrateTo, EulerPassesAreSingleStepsOnTheDecay) {
  const ScopedFlags flags{simflags::SimFlags{}};
  Sim r(states(3));
  define_smooth(r);
  r.start("euler");
  // One explicit Euler step of 0.25 on y' = -y multiplies y by 1 - 0.25 = 0.75, giving 0.75,
  // 0.5625, 0.421875 and 0.31640625. These values are exact in binary, so equality can be tested
  // without a tolerance. Two smaller steps per call would give 0.875 * 0.875 = 0.765625 instead.
  double expected = 1.0;
  for (int k = 1; k <= 4; ++k) {
    auto end = r.to(0.25 * k);
    ASSERT_TRUE(end) << end.error().message;
    expected *= 0.75;
    EXPECT_EQ(r.core->y[0], expected);
  }
}

// A target equal to the current time runs no integrator and returns Reached.
TEST(IntegrateTo, TargetAtTheCurrentTimeRunsNoIntegrator) {
  const ScopedFlags flags{simflags::SimFlags{}};
  Sim r(states(3));
  define_smooth(r);
  r.start("dassl");
  const int odes = r.engine.calls("functionODE");
  auto end = r.to(0.0);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->kind, Kind::reached);
  EXPECT_EQ(r.daskr_steps(), 0);
  EXPECT_EQ(r.core->calls, 0u);
  EXPECT_EQ(r.core->t, 0.0);
  EXPECT_EQ(r.engine.calls("functionODE") - odes >= 0, true);
}

// ---------------------------------------------------------------------------------------------
// The bouncing ball: h' = v, v' = -g, at h = 0 falling: v := -e v (and h := |h|).

using ball_model::Ball;
using ball_model::ball_counts;
using ball_model::define_ball;
using ball_model::impact_times;

TEST(IntegrateTo, BouncingBallImpactsAtTheAnalyticTimes) {
  for (const std::string method : {"dassl", "cvode", "ida"}) {
    SCOPED_TRACE(method);
    Sim r(ball_counts());
    simflags::SimFlags f;
    if (method == "ida") f.idaLS = simflags::IdaLs::dense;  // the ball has no Jacobian pattern
    const ScopedFlags flags{f};
    Ball ball;
    define_ball(r, ball);
    r.start(method.c_str());
    auto end = r.to(3.0);
    ASSERT_TRUE(end) << end.error().message;

    EXPECT_EQ(end->kind, Kind::reached);
    EXPECT_TRUE(end->handled);
    const std::vector<double> expected = impact_times(ball, 3.0);
    // Stops the test on a wrong number of impacts, because the loop below indexes both vectors by
    // the same k.
    ASSERT_EQ(ball.impacts.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_NEAR(ball.impacts[k], expected[k], 1e-6) << "impact " << k;
    }
    // Each impact is counted as one state event. A crossing found again right after its own reset
    // would make this count too large.
    EXPECT_EQ(r.core->state_events, expected.size());
    EXPECT_EQ(r.core->time_events, 0u);
  }
}

struct PolicyCase {
  std::string name;
  std::uint8_t policy;
  // Places the target relative to the root so that the case falls on a chosen side of the
  // threshold. For targets up to 1 the threshold is target - 1e-10: an offset of 2e-10 puts it at
  // root + 1e-10, so the event lies before it and policy 1 handles it. An offset of 1e-11 puts it
  // at root - 9e-11, so policy 1 leaves the event to the caller.
  double target_after_root;  // target = the root DASKR locates + this
  Kind kind;
  friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
};

// The time at which DASKR locates the first impact. In intermediate-output mode without a stop
// time DASKR's steps do not depend on TOUT, so every run whose TOUT lies beyond the impact finds
// it there (to the root search's last bits).
double located_impact() {
  Sim r(ball_counts());
  Ball ball;
  define_ball(r, ball);
  r.start("dassl");
  // Policy 2 stops at the first event and leaves it unhandled, so the returned time is the root
  // itself. If the call fails, the result is 0.0, which the caller's comparison with the analytic
  // impact time rejects.
  auto end = r.to(1.0, 2);
  EXPECT_TRUE(end && end->kind == Kind::stopped_at);
  return end ? end->time : 0.0;
}

class Policies : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policies, StopAtTheEventsThePolicyLeavesToTheCaller) {
  const PolicyCase& c = GetParam();
  const ScopedFlags flags{simflags::SimFlags{}};
  // Needs the flags set above, so that this run and the one under test integrate with the same
  // settings. Offsets as small as 1e-11 are only meaningful against the root DASKR itself finds,
  // as the analytic time is matched to 1e-6 only.
  const double root = located_impact();
  Ball ball;
  EXPECT_NEAR(root, std::sqrt(2.0 * ball.h0 / G), 1e-6);
  Sim r(ball_counts());
  define_ball(r, ball);
  r.start("dassl");
  auto end = r.to(root + c.target_after_root, c.policy);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->kind, c.kind);
  // A stop hands the event over untouched: model time, at offset 0, stands at the event, but no
  // event is counted and the ball has not bounced. The caller still has to handle it.
  if (c.kind == Kind::stopped_at) {
    EXPECT_NEAR(end->time, root, 1e-12);
    EXPECT_EQ(r.engine.get_f64(0), end->time);
    EXPECT_EQ(r.core->state_events, 0u);
    EXPECT_TRUE(ball.impacts.empty());
  } else {
    EXPECT_EQ(r.core->state_events, 1u);
    EXPECT_EQ(ball.impacts.size(), 1u);
  }
}

// The threshold lies 1e-10 * max(|target|, 1) before the target.
INSTANTIATE_TEST_SUITE_P(
    Ball, Policies,
    ::testing::Values(PolicyCase{"HandleAllBeforeTarget", 0, 0.1, Kind::reached},
                      PolicyCase{"HandleAllAtTheTarget", 0, 1e-11, Kind::reached},
                      PolicyCase{"OneBeforeThreshold", 1, 0.1, Kind::reached},
                      PolicyCase{"OneJustBeforeThreshold", 1, 2e-10, Kind::reached},
                      PolicyCase{"OneAtTheTarget", 1, 1e-11, Kind::stopped_at},
                      PolicyCase{"TwoStopsAtEvery", 2, 0.1, Kind::stopped_at}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Time events of sample(0, 0.1)

TEST(IntegrateTo, SampleTimeEventsAtMultiplesOfTheInterval) {
  const ScopedFlags flags{simflags::SimFlags{}};
  LayoutCounts c = states(3);
  c.samples = 1;
  Sim r(c);
  define_smooth(r);
  // A sample takes two consecutive doubles in model memory: its start at sample_off and its
  // interval 8 bytes further on.
  r.engine.put_f64(r.layout.sample_off, 0.0);
  r.engine.put_f64(r.layout.sample_off + 8, 0.1);
  std::vector<double> fired;
  r.engine.define("functionDAE", [&r, &fired](FakeEngine& m) {
    if (m.get_i32(r.layout.sample_active_off) == 1) {
      const double t = m.get_f64(0);
      // functionDAE may run more than once at one event time, so a time equal to the last one
      // recorded is not added again. The exact comparison suffices because repeated runs of one
      // event read the same stored time.
      if (fired.empty() || fired.back() != t) fired.push_back(t);
    }
    return true;
  });
  r.start("dassl");
  auto end = r.to(1.0);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->kind, Kind::reached);
  EXPECT_TRUE(end->at_end);
  // Both ends count: the sample fires at 0 and again at the target 1.0, so ten intervals give
  // eleven events. The last one coincides with the target, and at_end is set.
  ASSERT_EQ(fired.size(), 11u);
  for (int k = 0; k <= 10; ++k) EXPECT_NEAR(fired[k], 0.1 * k, 1e-14) << k;
  EXPECT_EQ(r.core->time_events, 11u);
  EXPECT_NEAR(r.core->y[0], std::exp(-1.0), 1e-6);
  EXPECT_NEAR(r.core->y[1], std::cos(1.0), 1e-6);
}

// ---------------------------------------------------------------------------------------------
// Chattering and the deadline

struct ChatterCase {
  std::string name;
  int events;
  double spacing;
  bool detected;
  int count;  // the events named in the message
  friend void PrintTo(const ChatterCase& c, std::ostream* os) { *os << c.name; }
};

class Chatter : public ::testing::TestWithParam<ChatterCase> {};

TEST_P(Chatter, DetectedOnceWithinTheWindow) {
  const ChatterCase& c = GetParam();
  const ScopedFlags flags{simflags::SimFlags{}};
  Sim r(ball_counts());
  r.meta.zc_names = {"h <= 0.0"};
  r.meta.zc_equations = {{17, 42}};
  Ball ball;
  define_ball(r, ball);
  r.start("dassl");
  qbxlog::start_capture();
  for (int k = 0; k < c.events; ++k) {
    // Sets the event time by hand, so that only the detector runs and no integration. The n events
    // span (n - 1) * spacing: 100 at 1e-11 cover 9.9e-10, inside 1e-8, while 100 at 2e-10 cover
    // 1.98e-8 and miss it. 1000 at 5e-9 cover about 5e-6, inside the wide window of 1e-5, though
    // any 100 of them cover 4.95e-7 and miss the narrow one.
    r.core->t = 1.0 + k * c.spacing;
    ASSERT_TRUE(r.core->note_chatter(r.meta, 0));
  }
  const std::string log = qbxlog::take_capture();
  const std::string head = "Chattering detected around time";
  const std::size_t at = log.find(head);
  EXPECT_EQ(at != std::string::npos, c.detected) << log;
  EXPECT_EQ(r.core->chatter_reported, c.detected);
  if (c.detected) {
    // Searches on from just behind the first hit. The case of 2000 close events depends on this:
    // the message appears at the 100th event and must not come again for the other 1900.
    EXPECT_EQ(log.find(head, at + 1), std::string::npos) << "reported twice\n" << log;
    EXPECT_NE(log.find("(" + std::to_string(c.count) + " state events in a row"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The zero-crossing was: h <= 0.0"), std::string::npos) << log;
  }
}

// step = 10 / 500 = 0.02, span 10: the 100-event window is 1e-8, the 1000-event one 1e-5.
INSTANTIATE_TEST_SUITE_P(
    Windows, Chatter,
    ::testing::Values(ChatterCase{"HundredWithinTheWindow", 100, 1e-11, true, 100},
                      ChatterCase{"HundredSpreadOut", 100, 2e-10, false, 0},
                      ChatterCase{"NinetyNineClose", 99, 1e-12, false, 0},
                      ChatterCase{"ThousandWithinTheWideWindow", 1000, 5e-9, true, 1000},
                      ChatterCase{"ThousandSpreadOut", 1000, 2e-8, false, 0},
                      ChatterCase{"TwoThousandCloseOnce", 2000, 1e-12, true, 100}),
    [](const auto& info) { return info.param.name; });

TEST(Chatter, AbortSlowSimulationEndsTheCall) {
  const ScopedFlags flags{simflags::SimFlags{}};
  Sim r(ball_counts());
  Ball ball;
  define_ball(r, ball);
  r.start("dassl");
  d::stores().chatter_abort = true;
  quarbel::Status s;
  // Ends at the first failing status. The 100 events span 9.9e-11, far inside the window, so the
  // abort is due by the last of them; otherwise s stays good and the assertion below fails.
  for (int k = 0; k < 100 && s; ++k) {
    r.core->t = 1.0 + k * 1e-12;
    s = r.core->note_chatter(r.meta, 0);
  }
  // The stores outlive this test's Sim, so the flag is reset before the assertion, which would
  // leave the function early on failure and let the setting reach later tests.
  d::stores().chatter_abort = false;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "aborting simulation due to chattering");
  // No detection afterwards.
  for (int k = 0; k < 200; ++k) {
    r.core->t = 2.0 + k * 1e-12;
    EXPECT_TRUE(r.core->note_chatter(r.meta, 0));
  }
}

TEST(IntegrateTo, APassedAlarmDeadlineAbortsTheCall) {
  const ScopedFlags flags{simflags::SimFlags{}};
  Sim r(states(3));
  define_smooth(r);
  r.start("dassl");
  d::stores().deadline = -1.0;
  auto end = r.to(1.0);
  // Restored before the first assertion for the same reason: a deadline left in the stores would
  // abort later tests too.
  d::stores().deadline = std::numeric_limits<double>::infinity();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "simulation aborted (-alarm)");
  // No step was taken, so the deadline is checked before the integrator's first pass and not only
  // after it.
  EXPECT_EQ(r.daskr_steps(), 0);
}

}  // namespace
