// Output rows, the post-event row decision, pacing, profiling rows and the timers.
#include "quarbel_sim_meta/rows.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/strings.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "driver_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace rtclock = quarbel_sim_meta::rtclock;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SimMeta;
using quarbel_testkit::fake_engine::FakeEngine;

using Rows = driver_fixture::Captured;

double wall_ms = 0.0;
double wall() { return wall_ms; }
std::vector<std::int64_t> slept;
void record_sleep(std::int64_t ns) { slept.push_back(ns); }

TEST_F(Rows, ColumnsInOrder) {
  LayoutCounts c;
  c.states = 1;
  c.other_reals = 1;
  c.int_vars = 2;
  c.bool_vars = 1;
  c.sens_values = 2;
  c.string_vars = 2;
  c.string_params = 1;
  Layout l = Layout::build(c, {});
  l.row_options = 3;
  FakeEngine e(l);
  e.put_f64(0, 0.5);
  for (std::uint32_t i = 0; i < 3; ++i) e.put_f64(l.real_off + 8 * i, 10.0 + i);
  e.put_i32(l.int_var_off, -4);
  e.put_i32(l.int_var_off + 4, 7);
  e.put_i32(l.bool_var_off, 1);
  e.put_f64(l.sens_off, 0.125);
  e.put_f64(l.sens_off + 8, -0.25);
  e.strings = {"row column text", "another row text", "a parameter"};
  const double first = quarbel_sim_meta::strings::intern("row column text");
  const double second = quarbel_sim_meta::strings::intern("another row text");
  std::vector<double> rows = {99.0};
  ASSERT_TRUE(d::capture_full_row(e, rows, 0, l));
  EXPECT_EQ(rows, (std::vector<double>{99.0, 0.5, 10.0, 11.0, 12.0, -4.0, 7.0, 1.0, 0.125, -0.25,
                                       first, second, 0.0, 0.0}));
  // Without the option bits and the other groups: time and the reals.
  const Layout plain = Layout::build(LayoutCounts{.states = 2, .other_reals = 1}, {});
  FakeEngine p(plain);
  std::vector<double> short_row;
  ASSERT_TRUE(d::capture_row(p, short_row, 0, plain));
  EXPECT_EQ(short_row.size(), 1u + 2 * 2 + 1);
}

TEST_F(Rows, SlowPathsAndLargeGroupsGiveTheSameRow) {
  LayoutCounts c;
  c.states = 1;
  c.int_vars = 300;  // 1200 bytes: beyond the stack buffer
  c.bool_vars = 3;
  const Layout l = Layout::build(c, {});
  std::vector<std::vector<double>> rows;
  for (const bool direct : {true, false}) {
    quarbel_testkit::fake_engine::Options o = FakeEngine::options_for(l);
    o.has_page_map = direct;
    FakeEngine e(o);
    for (std::uint32_t i = 0; i < 300; ++i) e.put_i32(l.int_var_off + 4 * i, 3 * i - 100);
    e.put_i32(l.bool_var_off + 8, 1);
    rows.emplace_back();
    ASSERT_TRUE(d::capture_full_row(e, rows.back(), 0, l));
  }
  EXPECT_EQ(rows[0], rows[1]);
  ASSERT_EQ(rows[0].size(), 1u + 2 + 300 + 3);
  EXPECT_EQ(rows[0][3 + 299], 3.0 * 299 - 100);
  EXPECT_EQ(rows[0][3 + 300 + 2], 1.0);
}

TEST_F(Rows, FailingStringEndsTheRow) {
  LayoutCounts c;
  c.states = 1;
  c.string_vars = 1;
  const Layout l = Layout::build(c, {});
  FakeEngine e(l);
  e.strings.clear();  // the slot does not exist
  std::vector<double> rows;
  const quarbel::Status s = d::capture_full_row(e, rows, 0, l);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "no such string slot");
  EXPECT_EQ(rows.size(), 3u);  // time and the two reals stay
}

TEST_F(Rows, EmitRowChecksTheFailureWordAndTheAssertions) {
  const Layout l = Layout::build(LayoutCounts{.states = 1}, {});
  FakeEngine e(l);
  e.define("functionCheckAsserts", [](FakeEngine&) { return true; });
  std::vector<double> rows;
  ASSERT_TRUE(d::emit_row(e, rows, 0, l, 0.5, 1.0));
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(e.calls("functionCheckAsserts"), 1);
  e.put_i32(l.failed_nls_off, 2);
  const quarbel::Status s = d::emit_row_evaluated(e, rows, 0, l, 0.5, 1.0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "assertion failed");
  EXPECT_EQ(rows.size(), 3u);
}

struct PostEventCase {
  const char* name;
  bool no_event_emit;
  bool no_grid;
  std::uint32_t intervals;
  double t;
  bool emitted;
};

const PostEventCase kPostEvent[] = {
    {"FlagUnset", false, false, 10, 0.35, true},
    {"OnTheGrid", true, false, 10, 0.3, true},
    {"OffTheGrid", true, false, 10, 0.35, false},
    {"WithinRelativeTolerance", true, false, 10, 0.30000000000000004, true},
    {"NoGridOnTheGrid", true, true, 10, 0.3, false},
    {"NoGridOffTheGrid", true, true, 10, 0.35, false},
    {"NoIntervals", true, false, 0, 0.0, false},
    {"Start", true, false, 10, 0.0, true},
    {"Stop", true, false, 10, 1.0, true},
};

class PostEvent : public Rows, public ::testing::WithParamInterface<PostEventCase> {};

TEST_P(PostEvent, EmitsOnlyOnTheGrid) {
  const PostEventCase& c = GetParam();
  SimMeta m;
  m.start_time = 0.0;
  m.stop_time = 1.0;
  m.intervals = c.intervals;
  simflags::SimFlags f = simflags::flags();
  f.noEventEmit = c.no_event_emit;
  f.noEquidistantTimeGrid = c.no_grid;
  simflags::swap_flags(f);
  EXPECT_EQ(d::emit_post_event_row(m, c.t), c.emitted);
  simflags::swap_flags(f);
}

INSTANTIATE_TEST_SUITE_P(Grid, PostEvent, ::testing::ValuesIn(kPostEvent),
                         [](const auto& info) { return std::string(info.param.name); });

class Pacing : public Rows {
 protected:
  Pacing() {
    quarbel_solvers::clock::set_clock(&wall);
    d::rt_sync::SLEEP.store(&record_sleep);
    slept.clear();
  }
  ~Pacing() override {
    quarbel_solvers::clock::set_clock(nullptr);
    d::rt_sync::SLEEP.store(&d::rt_sync::monotonic_sleep);
  }
  static void start(double step) {
    d::stores().rt_sync = {1, 1.0, 10.0, 1000.0, step, 0};
  }
};

TEST_F(Pacing, EarlyRowSleepsTheDifference) {
  start(1.0);
  wall_ms = 1500.0;  // 0.5 s after the wall-clock start
  d::rt_sync::row(12.0);  // 2 s of model time after the start
  EXPECT_EQ(slept, std::vector<std::int64_t>{1'500'000'000});
  EXPECT_EQ(log(), "");
  EXPECT_EQ(d::stores().rt_sync.max_lateness, 0);  // the largest lateness, from 0
}

TEST_F(Pacing, NotRunningOrNotLaterPacesNothing) {
  start(1.0);
  wall_ms = 1000.0;
  d::rt_sync::row(10.0);  // at the model start
  d::stores().rt_sync.state = 2;
  d::rt_sync::row(12.0);
  EXPECT_TRUE(slept.empty());
}

struct LateCase {
  const char* name;
  double step;
  double late_ms;
  const char* text;
};

const LateCase kLate[] = {
    {"Milliseconds", 1.0, 150.0,
     "Missed deadline at time 12; delta was 150 ms (maxLate=100000 \xC2\xB5s)"},
    {"HundredMsIsMicroseconds", 0.5, 100.0,
     "Missed deadline at time 12; delta was 100000 \xC2\xB5s (maxLate=50000 \xC2\xB5s)"},
    {"Seconds", 2000.0, 250000.0,
     "Missed deadline at time 12; delta was 250 s (maxLate=200 s)"},
    {"HundredSecondsIsMilliseconds", 100.0, 100000.0,
     "Missed deadline at time 12; delta was 100000 ms (maxLate=10000 ms)"},
    {"Nanoseconds", 1e-9, 0.0001,
     "Missed deadline at time 12; delta was 100 ns (maxLate=0 ns)"},
    {"HundredMicroseconds", 1e-12, 0.1,
     "Missed deadline at time 12; delta was 100000 ns (maxLate=0 ns)"},
};

class Late : public Pacing, public ::testing::WithParamInterface<LateCase> {};

TEST_P(Late, MissedDeadlineNamesTheUnits) {
  const LateCase& c = GetParam();
  start(c.step);
  qbxlog::set_mask(std::uint64_t{1} << quarbel_solvers::LOG_RT);
  wall_ms = 1000.0 + 2000.0 + c.late_ms;
  d::rt_sync::row(12.0);
  EXPECT_TRUE(slept.empty());
  const std::vector<std::string> lines = driver_fixture::texts(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], c.text);
  EXPECT_EQ(d::stores().rt_sync.max_lateness, static_cast<std::int64_t>(std::llround(c.late_ms * 1e6)));
}

INSTANTIATE_TEST_SUITE_P(Units, Late, ::testing::ValuesIn(kLate),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pacing, LatenessWithinTheAllowanceIsNotLogged) {
  start(1.0);  // allowed: 100 ms
  qbxlog::set_mask(std::uint64_t{1} << quarbel_solvers::LOG_RT);
  wall_ms = 1000.0 + 2000.0 + 100.0;
  d::rt_sync::row(12.0);
  EXPECT_EQ(log(), "");
}

// ---------------------------------------------------------------------------------------------
// Timers

TEST_F(Rows, TimersDoNothingWhileDisabled) {
  EXPECT_EQ(rtclock::enabled(), nullptr);
  rtclock::tick();
  rtclock::accumulate(rtclock::TOTAL);
  rtclock::start(rtclock::STEPS);
  { rtclock::EventTimer t; }
  EXPECT_EQ(rtclock::enabled(), nullptr);
  // A record whose flag is clear is as good as none.
  rtclock::enable(true);
  d::stores().timers.get()->enabled = false;
  rtclock::tick();
  EXPECT_EQ(d::stores().timers.get()->count[rtclock::TOTAL], 0u);
  rtclock::enable(false);
}

TEST_F(Rows, CpuTimeColumnAndOutputTimer) {
  rtclock::TIMER.store(&wall);
  rtclock::enable(true);
  const Layout base = Layout::build(LayoutCounts{.states = 1}, {});
  Layout l = base;
  l.row_options = 1;
  FakeEngine e(l);
  wall_ms = 100.0;
  rtclock::tick();
  wall_ms = 350.0;
  std::vector<double> rows;
  ASSERT_TRUE(d::capture_full_row(e, rows, 0, l));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], 0.25);
  const rtclock::Clocks* c = rtclock::enabled();
  EXPECT_EQ(c->count[rtclock::TOTAL], 2u);
  EXPECT_EQ(c->start[rtclock::TOTAL], 350.0);
  EXPECT_EQ(c->count[rtclock::OUTPUT], 1u);
  rtclock::enable(false);
  rtclock::TIMER.store(nullptr);
}

TEST_F(Rows, ProfilingRowCollectsTheEngineRow) {
  rtclock::TIMER.store(&wall);
  rtclock::enable(true);
  const Layout l = Layout::build(LayoutCounts{.states = 1}, {});
  FakeEngine e(l);
  const std::uint32_t at = e.prof_row();
  e.put_i32(at, 3);
  e.put_i32(at + 4, 5);
  e.put_f64(at + 8, 0.5);
  e.put_f64(at + 16, 1.5);
  quarbel_sim_meta::profiling::install(2);
  wall_ms = 10.0;
  rtclock::start(rtclock::STEPS);
  wall_ms = 30.0;
  quarbel_sim_meta::profiling::on_row(e, 2.0);
  const quarbel_sim_meta::profiling::Profiler& p = *quarbel_sim_meta::profiling::installed();
  EXPECT_EQ(p.ints, (std::vector<std::int32_t>{0, 3, 5}));
  EXPECT_EQ(p.reals, (std::vector<double>{2.0, 0.02, 0.5, 1.5}));
  EXPECT_EQ(p.rows, 1);
  const rtclock::Clocks* c = rtclock::enabled();
  EXPECT_EQ(c->cumulative[rtclock::STEPS], 20.0);
  EXPECT_EQ(c->maximum[rtclock::STEPS], 20.0);
  EXPECT_EQ(c->cumulative_count[rtclock::STEPS], 1u);
  EXPECT_EQ(c->accumulated[rtclock::STEPS], 0.0);
  EXPECT_EQ(c->count[rtclock::STEPS], 1u);
  EXPECT_EQ(c->count[rtclock::OVERHEAD], 1u);
  quarbel_sim_meta::profiling::uninstall();
  rtclock::enable(false);
  rtclock::TIMER.store(nullptr);
}

}  // namespace
