// The limits of the integration loop over the fake engine: DASKR's "too much work" returns
// continued up to 10000 times in one pass, the stuck integrator after 1000 steps too short to
// move time, a clock due at the target plus 1e-14, the -alarm deadline on an injected clock and
// chattering that aborts the call under -abortSlowSimulation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "daskr/auxiliary.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/solver_core.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "sim_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_sim_meta::BaseClockMeta;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SubClockMeta;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;
using sim_fixture::Sim;
using Kind = d::IntegrateEnd::Kind;

std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The fast oscillator y0' = w y1, y1' = -w y0 from (1, 0).
void define_oscillator(Sim& r, double w) {
  r.engine.put_f64(r.x(0), 1.0);
  r.engine.put_f64(r.x(1), 0.0);
  r.engine.define("functionODE", [&r, w](FakeEngine& m) {
    m.put_f64(r.dx(0), w * m.get_f64(r.x(1)));
    m.put_f64(r.dx(1), -w * m.get_f64(r.x(0)));
    return true;
  });
}

LayoutCounts states(std::uint32_t n) {
  LayoutCounts c;
  c.states = n;
  return c;
}

// ---------------------------------------------------------------------------------------------
// DASKR's IDID -1 (500 steps without reaching TOUT) is continued while the pass's continuation
// counter is below 10000. The driver asks DASKR for intermediate output (INFO(3) = 1), so one
// call takes one step and never meets the limit; the tests clear INFO(3) to reach it. Running
// all 10000 continuations takes five million steps, so the test starts the counter near its
// end: QUARBEL_DASKR_WORK_START (default 9990) continuations were made already. Each
// continuation costs exactly 500 steps of the one problem.

std::int32_t work_start() {
  const char* v = std::getenv("QUARBEL_DASKR_WORK_START");
  return v != nullptr ? std::atoi(v) : 9990;
}

TEST(DaskrLimits, TooMuchWorkIsContinuedUpToTenThousandTimesInOnePass) {
  Sim r(states(2));
  const ScopedFlags flags{simflags::SimFlags{}};
  define_oscillator(r, 1000.0);
  r.start("dassl");
  auto& v = std::get<d::DaskrVariant>(r.core->solver);
  const std::int32_t start = work_start();
  ASSERT_GE(start, 0);
  ASSERT_LE(start, d::DASKR_WORK_RETRIES);
  v.work_retries = start;
  v.info[2] = 0;
  // Far beyond what the continuations reach; DASKR's own message on every IDID -1 is off, as
  // the co-simulation driver turns it off.
  const std::int32_t messages = daskr::auxiliary::xsetf(0);
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT));
  qbxlog::start_capture();
  auto end = r.to(1e6);
  const std::string log = qbxlog::take_capture();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  daskr::auxiliary::xsetf(messages);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "integrator failed");
  // The first call and every continuation ran their 500 steps.
  EXPECT_EQ(v.iwork[10], 500 * (d::DASKR_WORK_RETRIES - start + 1));
  EXPECT_EQ(count(log, "DDASKR has done too much work with small steps."), 1) << log;
  EXPECT_EQ(count(log, "can't continue. time = "), 1) << log;
  EXPECT_EQ(v.work_retries, 0);  // reset for the next pass
  EXPECT_EQ(d::stores().solver_fail_at, r.core->t);
  EXPECT_GT(r.core->t, 0.0);
}

// Continuations that end in reaching the target leave no failure and reset the counter.
TEST(DaskrLimits, ContinuedPassReachesTheTarget) {
  Sim r(states(2));
  const ScopedFlags flags{simflags::SimFlags{}};
  define_oscillator(r, 100.0);
  r.start("dassl");
  auto& v = std::get<d::DaskrVariant>(r.core->solver);
  v.info[2] = 0;
  auto end = r.to(10.0);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_GT(v.iwork[10], 1000) << "the pass must need more than two calls of 500 steps";
  EXPECT_EQ(v.work_retries, 0);
  EXPECT_NEAR(r.core->y[0], std::cos(1000.0), 1e-4);
}

// Near t = 0 the threshold 2.220446049250313e-13 * max(|t|, 1) is 2.2e-13: every step of an
// oscillator of frequency 1e13 is shorter, and the 1000th in a row ends the call.
TEST(DaskrLimits, ThousandStepsTooShortToMoveTimeAreStuck) {
  Sim r(states(2));
  const ScopedFlags flags{simflags::SimFlags{}};
  define_oscillator(r, 1e13);
  r.start("dassl");
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT));
  qbxlog::start_capture();
  auto end = r.to(1.0);
  const std::string log = qbxlog::take_capture();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "integrator failed");
  const auto& v = std::get<d::DaskrVariant>(r.core->solver);
  EXPECT_EQ(v.iwork[10], d::DASKR_STUCK_STEPS);
  EXPECT_EQ(count(log, "The integrator is stuck at time "), 1) << log;
  EXPECT_NE(log.find("its last 1000 steps were each shorter than 2.22045e-13, too short to move "
                     "time forward."),
            std::string::npos)
      << log;
  EXPECT_EQ(d::stores().solver_fail_at, r.core->t);
}

// ---------------------------------------------------------------------------------------------
// A periodic clock of interval 0.5 (one sub-clock 1/1): the tick at 0.5 belongs to a call whose
// target lies at most 1e-14 before it.

struct ClockCase {
  std::string name;
  bool within;  // the target + 1e-14 reaches the tick
  friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

class ClockWindow : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockWindow, TickAtTargetPlusTenFemtosecondsBelongsToTheCall) {
  const ClockCase& c = GetParam();
  const double tick = 0.5;
  // The largest target whose window just reaches the tick, or one clearly short of it.
  double target = tick - 1e-14;
  while (target + 1e-14 < tick) target = std::nextafter(target, 1.0);
  if (!c.within) target = std::nextafter(target, 0.0);
  ASSERT_EQ(target + 1e-14 >= tick, c.within);

  LayoutCounts counts = states(2);
  counts.base_clocks = 1;
  counts.subclocks = 1;
  Sim r(counts);
  const ScopedFlags flags{simflags::SimFlags{}};
  define_oscillator(r, 1.0);
  BaseClockMeta clock;
  clock.subclocks = {SubClockMeta{0, 1, 1, 1, false, false}};
  r.meta.base_clocks = {clock};
  const std::uint32_t base = r.layout.base_clock_off;
  r.engine.define("functionInitSynchronous", [base, tick](FakeEngine& m) {
    m.put_f64(base, tick);
    m.put_i32(base + 28, -1);
    return true;
  });
  std::vector<double> ticks;
  r.engine.define("functionUpdateSynchronous", [&ticks](FakeEngine& m) {
    ticks.push_back(m.get_f64(0));
    return true;
  });
  r.engine.define("functionEquationsSynchronous", [](FakeEngine&) { return true; });
  r.engine.define("functionDAE", [](FakeEngine&) { return true; });
  r.start("dassl");
  ticks.clear();  // the clocks' set-up
  auto end = r.to(target);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->kind, Kind::reached);
  if (c.within) {
    EXPECT_EQ(ticks, (std::vector<double>{0.0, tick}));
    EXPECT_EQ(r.core->t, tick);
  } else {
    EXPECT_EQ(ticks, (std::vector<double>{0.0}));
    EXPECT_EQ(r.core->t, target);
    // The next call takes it.
    auto next = r.to(0.75);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(ticks, (std::vector<double>{0.0, tick}));
  }
  EXPECT_NEAR(r.core->y[0], std::cos(r.core->t), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Ticks, ClockWindow,
                         ::testing::Values(ClockCase{"WithinTheWindow", true},
                                           ClockCase{"JustBeyondTheWindow", false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// -alarm: the deadline is checked on the process clock before every pass.

double fake_now = 0.0;
double fake_clock() { return fake_now; }

TEST(IntegrateTo, AlarmOnTheInjectedClockEndsTheCallBetweenPasses) {
  LayoutCounts counts = states(2);
  counts.samples = 1;
  Sim r(counts);
  const ScopedFlags flags{simflags::SimFlags{}};
  define_oscillator(r, 1.0);
  // sample(0, 0.1): a pass ends every 0.1; each time event costs the clock 100 ms.
  r.engine.put_f64(r.layout.sample_off, 0.0);
  r.engine.put_f64(r.layout.sample_off + 8, 0.1);
  r.engine.define("functionDAE", [&r](FakeEngine& m) {
    if (m.get_i32(r.layout.sample_active_off) == 1) fake_now += 100.0;
    return true;
  });
  r.start("dassl");
  fake_now = 0.0;
  quarbel_solvers::clock::set_clock(fake_clock);
  d::stores().deadline = 450.0;
  auto end = r.to(1.0);
  quarbel_solvers::clock::set_clock(nullptr);
  d::stores().deadline = std::numeric_limits<double>::infinity();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "simulation aborted (-alarm)");
  // Events at 0, 0.1, 0.2, 0.3 and 0.4 brought the clock to 500 ms: the pass after the one
  // that ended at 0.4 never ran.
  EXPECT_EQ(r.core->time_events, 5u);
  EXPECT_NEAR(r.core->t, 0.4, 1e-14);
}

// ---------------------------------------------------------------------------------------------
// Chattering: x' = 1 - 2s with s = (x > 0) refreshed at every event, from x = 0.5. After x
// reaches 0 at t = 0.5 every event turns the slope, so the events follow each other within a
// few of the integrator's first steps.

TEST(IntegrateTo, ChatteringAbortsTheCallUnderAbortSlowSimulation) {
  LayoutCounts counts = states(1);
  counts.zero_crossings = 1;
  counts.bool_vars = 1;
  Sim r(counts);
  const ScopedFlags flags{simflags::SimFlags{}};
  r.meta.zc_names = {"x > 0"};
  r.meta.zc_equations = {{7}};
  const std::uint32_t s_at = r.layout.bool_var_off;
  r.engine.put_f64(r.x(0), 0.5);
  r.engine.put_i32(s_at, 1);
  r.engine.define("functionODE", [&r, s_at](FakeEngine& m) {
    m.put_f64(r.dx(0), m.get_i32(s_at) != 0 ? -1.0 : 1.0);
    return true;
  });
  r.engine.define("functionZeroCrossings", [&r](FakeEngine& m) {
    m.put_f64(m.zc_target(), m.get_f64(r.x(0)));
    return true;
  });
  int events = 0;
  r.engine.define("functionDAE", [&r, s_at, &events](FakeEngine& m) {
    const std::int32_t s = m.get_i32(s_at);
    m.put_i32(s_at, s != 0 ? 0 : 1);  // the event flips the slope
    ++events;
    (void)r;
    return true;
  });
  r.start("dassl");
  d::stores().chatter_abort = true;
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT));
  qbxlog::start_capture();
  auto end = r.to(2.0);
  const std::string log = qbxlog::take_capture();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  d::stores().chatter_abort = false;
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "aborting simulation due to chattering");
  EXPECT_EQ(count(log, "Chattering detected around time"), 1) << log;
  EXPECT_NE(log.find("The zero-crossing was: x > 0"), std::string::npos) << log;
  EXPECT_GE(r.core->state_events, 100u);
  EXPECT_NEAR(r.core->t, 0.5, 1e-3);
}

}  // namespace
