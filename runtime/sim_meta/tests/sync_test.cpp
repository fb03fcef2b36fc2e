// Synchronous clocks over the fake engine: activation times against times worked out by hand,
// the clock event, the logs and the schedule words.
#include "quarbel_sim_meta/sync.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "driver_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_sim_meta::BaseClockMeta;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SimMeta;
using quarbel_sim_meta::SubClockMeta;
using quarbel_sim_meta::sync::Sync;
using quarbel_sim_meta::sync::Timer;
using quarbel_testkit::fake_engine::FakeEngine;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_SYNCHRONOUS;

constexpr double kInf = std::numeric_limits<double>::infinity();
// The shifted one is 64 bits wide, so streams 32 to 63 work too; a stream number outside 0 to 63
// would make the shift undefined.
constexpr std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }

// Shift sn/sd and factor fn/fd are stored exactly as given, neither reduced nor checked. The tests
// rely on this to pass 2/2 as distinct from 1/1, signs in both places and zero denominators.
SubClockMeta sub(std::int64_t sn, std::int64_t sd, std::int64_t fn, std::int64_t fd,
                 bool hold = false) {
  SubClockMeta s;
  s.shift_numerator = sn;
  s.shift_denominator = sd;
  s.factor_numerator = fn;
  s.factor_denominator = fd;
  s.hold_events = hold;
  return s;
}

// A model of the given base clocks whose clock records are set by functionInitSynchronous
// (periodic clocks get the given intervals) and whose clocked equations record (sub-clock record,
// activation time).
struct ClockModel {
  // The handlers defined here capture `this` and a reference to meta.layout, so a model has to
  // stay where it was built. `intervals` may be shorter than `clocks`, as for event clocks, but
  // not longer: the handler would write past the base clock records.
  explicit ClockModel(std::vector<BaseClockMeta> clocks, std::vector<double> intervals,
                      quarbel_sim_meta::LayoutOptions options = {})
      : intervals_(std::move(intervals)) {
    LayoutCounts c;
    c.states = 1;
    c.relations = 1;
    c.base_clocks = static_cast<std::uint32_t>(clocks.size());
    std::int32_t first = 0;
    // Sub-clock records of the base clocks lie one after another, so first_subclock is a running
    // total: base clocks with 2 and 0 sub-clocks get 0 and 2, and the layout reserves 2 records.
    for (BaseClockMeta& b : clocks) {
      b.first_subclock = first;
      first += static_cast<std::int32_t>(b.subclocks.size());
    }
    c.subclocks = static_cast<std::uint32_t>(first);
    meta.layout = Layout::build(c, options);
    meta.base_clocks = std::move(clocks);
    engine = std::make_unique<FakeEngine>(meta.layout);
    const Layout& l = meta.layout;
    engine->define("functionInitSynchronous", [this, &l](FakeEngine& f) {
      for (std::size_t i = 0; i < intervals_.size(); ++i) {
        // A base clock record takes 40 bytes and starts with the interval, so clock 1's interval
        // is at base_clock_off + 40. The tests also read offset 8 (previous interval), 16 (last
        // activation time) and 24 (tick count).
        f.put_f64(l.base_clock_off + 40 * static_cast<std::uint32_t>(i), intervals_[i]);
        // Offset 28 is the number the listing prints as intervalCounter;
        // ActivationLinesAndClockListing replaces this handler to put a real counter there.
        f.put_i32(l.base_clock_off + 40 * static_cast<std::uint32_t>(i) + 28, -1);
      }
      return true;
    });
    engine->define("functionUpdateSynchronous", [this](FakeEngine& f) {
      updates.push_back(f.last_argument());
      return true;
    });
    engine->define("functionEquationsSynchronous", [this, &l](FakeEngine& f) {
      const auto r = static_cast<std::uint32_t>(f.last_argument());
      // The argument is the record index over all base clocks, not the position within one. The
      // time comes from the 24-byte record, so the runtime must store the activation time before
      // it calls the equations.
      activations.emplace_back(r, f.get_f64(l.subclock_off + 24 * r + 8));
      return true;
    });
    engine->define("functionDAE", [](FakeEngine&) { return true; });
  }
  Sync make() {
    quarbel::Result<Sync> s = Sync::create(*engine, meta, 0);
    // A schedule is expected here; tests of refused clocks call Sync::create themselves.
    EXPECT_TRUE(s) << s.error().message;
    // Updates recorded during creation are dropped, so that `updates` shows only what later ticks
    // cause. `activations` is not cleared.
    updates.clear();
    return std::move(*s);
  }
  // Handles the timers in time order up to `stop`.
  void run(Sync& s, double stop) {
    // `stop` is inclusive. A schedule without timers ends the loop through its infinite next_time,
    // and the guard keeps a timer that never moves on from hanging the test.
    for (int guard = 0; s.next_time() <= stop && guard < 10000; ++guard) {
      quarbel::Result<int> r = s.handle_timers(*engine, s.next_time(), 0.0);
      // A failed assertion leaves only this function; the calling test goes on with the
      // activations recorded so far.
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  std::vector<double> times_of(std::uint32_t record) const {
    std::vector<double> out;
    for (const auto& [r, t] : activations) {
      if (r == record) out.push_back(t);
    }
    return out;
  }
  SimMeta meta;
  std::unique_ptr<FakeEngine> engine;
  // Base clock indices passed to functionUpdateSynchronous, in call order.
  std::vector<std::int32_t> updates;
  // Pairs of sub-clock record and activation time, in call order across the sub-clocks.
  std::vector<std::pair<std::uint32_t, double>> activations;

 private:
  // Read again whenever the init handler runs, so a second make() on the same model starts from
  // the same intervals.
  std::vector<double> intervals_;
};

// Everything but the sub-clocks keeps its default, so the clock is neither an event clock nor
// inferred unless the test sets that.
BaseClockMeta periodic(std::vector<SubClockMeta> subs) {
  BaseClockMeta b;
  b.subclocks = std::move(subs);
  return b;
}

using Clocks = driver_fixture::Captured;

struct ActivationCase {
  const char* name;
  SubClockMeta sub;
  double interval;
  double stop;
  // Compared without a tolerance, so the intervals and factors are chosen to give exact doubles: a
  // factor of 1/3 goes with an interval of 3, not 1.
  std::vector<double> expected;  // activation times of the sub-clock
};

class Activation : public Clocks, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(Activation, MatchesTheTimesWorkedOutByHand) {
  const ActivationCase& c = GetParam();
  ClockModel m({periodic({c.sub})}, {c.interval});
  Sync s = m.make();
  m.run(s, c.stop);
  // ShiftThreeHalvesFactorTwo as an example: n f + s gives 1.5, 3.5 and 5.5, which fall in base
  // ticks 1, 3 and 5 with v = 0.5; ticks 0, 2, 4 and 6 activate nothing. UnreducedSigns reads as
  // shift 1/4 and factor 1/2, so v is 0.25 and 0.75 in each tick.
  EXPECT_EQ(m.times_of(0), c.expected);
}

// Base ticks at k h; the sub-clock at T + v h for every v = n f + s - k in [0, 1).
const ActivationCase kActivations[] = {
    {"SuperSampleHalf", sub(0, 1, 1, 2), 0.5, 1.5, {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5}},
    {"SuperSampleThird", sub(0, 1, 1, 3), 3.0, 3.0, {0.0, 1.0, 2.0, 3.0}},
    {"SubSampleTwo", sub(0, 1, 2, 1), 0.5, 2.5, {0.0, 1.0, 2.0}},
    {"ShiftQuarter", sub(1, 4, 1, 1), 1.0, 2.5, {0.25, 1.25, 2.25}},
    {"ShiftThreeHalvesFactorTwo", sub(3, 2, 2, 1), 1.0, 6.0, {1.5, 3.5, 5.5}},
    {"UnreducedSigns", sub(-2, -8, -1, -2), 1.0, 2.0, {0.25, 0.75, 1.25, 1.75}},
    {"WrittenTwoHalves", sub(0, 1, 2, 2), 0.5, 1.0, {0.0, 0.5, 1.0}},
    {"ExactlyOne", sub(0, 1, 1, 1), 0.5, 1.0, {0.0, 0.5, 1.0}},
};

INSTANTIATE_TEST_SUITE_P(Subclocks, Activation, ::testing::ValuesIn(kActivations),
                         [](const auto& info) { return std::string(info.param.name); });

// A first sub-clock written exactly 1/1 ticks with its base clock without a timer (no log line,
// its interval the base clock's previous interval); one written 2/2 goes through a timer at T.
TEST_F(Clocks, FirstSubclockOneOverOneNeedsNoTimer) {
  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact);
    // The two spellings are equal in value; only the second also holds events, which the result
    // code and the log line below reflect.
    ClockModel m({periodic({exact ? sub(0, 1, 1, 1) : sub(0, 1, 2, 2, true)})}, {0.5});
    Sync s = m.make();
    qbxlog::set_mask(bit(LOG_SYNCHRONOUS));
    quarbel::Result<int> r = s.handle_timers(*m.engine, 0.0, 0.0);
    ASSERT_TRUE(r);
    // The result is 0 when no timer was due (see the tolerance test), 1 for a plain tick and 2
    // here, where a sub-clock that holds events was activated.
    EXPECT_EQ(*r, exact ? 1 : 2);
    // In both variants only the next base tick at 0.5 is left. The 2/2 sub-clock's timer at 0 was
    // queued by the base tick and used up within the same call, so handle_timers must also take
    // timers that become due while it runs.
    ASSERT_EQ(s.timers.size(), 1u);
    EXPECT_EQ(s.timers[0], (Timer{0, 0, 0.5, 0}));
    const std::string out = log();
    EXPECT_NE(out.find("Activated base-clock 0 at time 0.000000"), std::string::npos) << out;
    // Both sides are booleans: the sub-clock line has to be there for 2/2 and has to be absent for
    // 1/1.
    EXPECT_EQ(out.find("Activated sub-clock (0,0) which triggered event at time 0.000000") !=
                  std::string::npos,
              !exact)
        << out;
    const Layout& l = m.meta.layout;
    EXPECT_EQ(m.engine->get_i32(l.subclock_off + 16), 1);
    EXPECT_EQ(m.engine->get_f64(l.subclock_off + 8), 0.0);
    // Previous interval of the base clock (0.5) against the time since the last activation.
    EXPECT_EQ(m.engine->get_f64(l.subclock_off), exact ? 0.5 : 0.0);
  }
}

TEST_F(Clocks, TwoBaseClocksOfOneIntervalTickInDescendingOrder) {
  ClockModel m({periodic({}), periodic({})}, {0.25, 0.25});
  Sync s = m.make();
  // Both clocks start at time 0 with the higher index in front. Timers with equal times are told
  // apart by their position in the list, so the vector order is part of the expectation.
  EXPECT_EQ(s.timers, (std::vector<Timer>{{0, 0, 0.0, 1}, {0, 0, 0.0, 0}}));
  m.run(s, 0.75);
  // Ticks at 0, 0.25, 0.5 and 0.75 for two clocks make eight updates. The order 1, 0 has to
  // survive requeueing, so a timer queued later must not overtake one with an equal time.
  EXPECT_EQ(m.updates, (std::vector<std::int32_t>{1, 0, 1, 0, 1, 0, 1, 0}));
  const Layout& l = m.meta.layout;
  EXPECT_EQ(m.engine->get_i32(l.base_clock_off + 24), 4);
  EXPECT_EQ(m.engine->get_f64(l.base_clock_off + 16), 0.75);
  EXPECT_EQ(m.engine->get_f64(l.base_clock_off + 8), 0.25);
}

TEST_F(Clocks, EventClockTicksOnlyOnItsFireFlag) {
  BaseClockMeta ev;
  ev.event_clock = true;
  ev.subclocks = {sub(0, 1, 1, 1)};
  // An event clock has no interval, so the init handler gets none to write.
  ClockModel m({ev}, {});
  Sync s = m.make();
  EXPECT_TRUE(s.timers.empty());
  EXPECT_EQ(s.next_time(), kInf);
  const Layout& l = m.meta.layout;
  // With no fire flag set and no timer due, the call succeeds but reports that nothing ticked.
  quarbel::Result<bool> none = d::fire_clocks(*m.engine, s, m.meta, 0, 0.5);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (const double t : {0.5, 1.25, 2.0}) {
    // The flag is consumed by the call, as checked below, so it has to be set anew for each tick;
    // left standing it would make the clock tick again in the next pass.
    m.engine->put_i32(l.clock_fire_off, 1);
    quarbel::Result<bool> fired = d::fire_clocks(*m.engine, s, m.meta, 0, t);
    ASSERT_TRUE(fired);
    EXPECT_TRUE(*fired);
    EXPECT_EQ(m.engine->get_i32(l.clock_fire_off), 0);
    // The 1/1 sub-clock ticks along with its base clock, so even an event clock with a sub-clock
    // leaves no timer behind.
    EXPECT_TRUE(s.timers.empty());
  }
  EXPECT_EQ(m.engine->get_i32(l.base_clock_off + 24), 3);
  EXPECT_EQ(m.engine->get_f64(l.base_clock_off + 8), 0.75);  // 2.0 - 1.25
  EXPECT_EQ(m.engine->get_f64(l.base_clock_off + 16), 2.0);
  EXPECT_EQ(m.times_of(0), (std::vector<double>{0.5, 1.25, 2.0}));
  // functionUpdateSynchronous is called for periodic ticks only, not for an event clock.
  EXPECT_TRUE(m.updates.empty());
}

TEST_F(Clocks, TimerUpToTheToleranceLateIsHandled) {
  ClockModel m({periodic({})}, {0.5});
  Sync s = m.make();
  // Uses up the tick at 0, so the timer at 0.5 is the next one.
  ASSERT_TRUE(s.handle_timers(*m.engine, 0.0, 0.0));
  // The call comes before the timer by 2e-14, which is outside the tolerance, so nothing is due;
  // 0.9e-14 below is inside it. The two calls bracket a limit of 1e-14.
  quarbel::Result<int> early = s.handle_timers(*m.engine, 0.5 - 2e-14, 0.0);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, 0);
  quarbel::Result<int> near = s.handle_timers(*m.engine, 0.5 - 0.9e-14, 0.0);
  ASSERT_TRUE(near);
  EXPECT_EQ(*near, 1);
  // The next tick is counted from the timer's own time, 0.5 + 0.5, not from the slightly earlier
  // call time; otherwise the error would add up over the ticks.
  EXPECT_EQ(s.next_time(), 1.0);
}

TEST_F(Clocks, FireClocksStopsAfterTwentyPasses) {
  BaseClockMeta ev;
  ev.event_clock = true;
  ev.subclocks = {sub(0, 1, 1, 1, true)};
  ClockModel m({ev}, {});
  const Layout& l = m.meta.layout;
  // The clocked equations fire the clock again: every pass ticks.
  int ticks = 0;
  // Replaces the recording handler of ClockModel, so `activations` stays empty in this test.
  m.engine->define("functionEquationsSynchronous", [&](FakeEngine& f) {
    ++ticks;
    f.put_i32(l.clock_fire_off, 1);
    return true;
  });
  Sync s = m.make();
  m.engine->put_i32(l.clock_fire_off, 1);
  quarbel::Result<bool> fired = d::fire_clocks(*m.engine, s, m.meta, 0, 1.0);
  // Reaching the limit is not an error: the call still succeeds and leaves event_while_held set in
  // the stores as the trace of it.
  ASSERT_TRUE(fired) << fired.error().message;
  EXPECT_TRUE(*fired);
  EXPECT_EQ(ticks, 20);
  EXPECT_EQ(m.engine->calls("functionDAE"), 20);  // holdEvents: a discrete iteration per pass
  // The discrete evaluation flag must be down again after the iterations, or later evaluations
  // would still run as discrete ones.
  EXPECT_EQ(m.engine->get_i32(l.discrete_eval_off), 0);
  EXPECT_TRUE(d::stores().event_while_held);
}

TEST_F(Clocks, ClockEventWithoutHoldEventsSkipsTheIteration) {
  ClockModel m({periodic({sub(0, 1, 1, 1)})}, {1.0});
  Sync s = m.make();
  // ClockModel does not define functionODE; this handler lets the test count the evaluation that
  // follows the tick even though the discrete iteration is skipped.
  m.engine->define("functionODE", [](FakeEngine&) { return true; });
  quarbel::Result<bool> fired = d::fire_clocks(*m.engine, s, m.meta, 0, 0.0);
  ASSERT_TRUE(fired);
  EXPECT_TRUE(*fired);
  EXPECT_EQ(m.engine->calls("functionDAE"), 0);
  EXPECT_EQ(m.engine->calls("functionODE"), 1);
  EXPECT_EQ(m.engine->get_f64(0), 0.0);
}

TEST_F(Clocks, SpatialMarkAfterTheClockEventIsAnAssertion) {
  quarbel_sim_meta::LayoutOptions o;
  o.has_spatial = 1;
  ClockModel m({periodic({})}, {1.0}, o);
  // The periodic clock has a tick due at 0, so a clock event takes place before the engine's
  // spatial answer matters.
  Sync s = m.make();
  m.engine->spatial_answer = true;
  quarbel::Result<bool> fired = d::fire_clocks(*m.engine, s, m.meta, 0, 0.0);
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error().message, "assertion failed");
}

TEST_F(Clocks, WithoutBaseClocksNothingRuns) {
  ClockModel m({}, {});
  // Created directly instead of through make(), so that the result itself and the missing init
  // call can be checked.
  quarbel::Result<Sync> s = Sync::create(*m.engine, m.meta, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(m.engine->calls("functionInitSynchronous"), 0);
  EXPECT_EQ(s->next_time(), kInf);
  quarbel::Result<bool> fired = d::fire_clocks(*m.engine, *s, m.meta, 0, 1.0);
  ASSERT_TRUE(fired);
  EXPECT_FALSE(*fired);
  EXPECT_EQ(m.engine->calls("functionDAE"), 0);
}

struct InvalidCase {
  const char* name;
  bool event_clock;
  SubClockMeta sub;
  const char* message;  // the LOG_ASSERT text; empty: an error naming the sub-clock
};

// The sign of the whole quotient counts: -1/2 and 1/-2 are both refused, while -2/-8 in the
// activation cases is fine. A factor of 1/2 is fine for a periodic clock, but an event clock has
// no known next tick to divide up to. With a factor of 0, n f + s would be the same for every n,
// giving endless activations at one time.
const InvalidCase kInvalid[] = {
    {"NegativeShift", false, sub(-1, 2, 1, 1),
     "Shift of sub-clock is negative. Sub-clocks aren't allowed to fire before base-clock."},
    {"NegativeDenominatorShift", false, sub(1, -2, 1, 1),
     "Shift of sub-clock is negative. Sub-clocks aren't allowed to fire before base-clock."},
    {"EventClockHalfFactor", true, sub(0, 1, 1, 2),
     "Factor of sub-clock of event-clock is not an integer, this is not allowed."},
    {"ZeroShiftDenominator", false, sub(1, 0, 1, 1), ""},
    {"ZeroFactorDenominator", false, sub(0, 1, 1, 0), ""},
    {"ZeroFactor", false, sub(0, 1, 0, 5), ""},
};

class Invalid : public Clocks, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(Invalid, SubclockIsRefused) {
  const InvalidCase& c = GetParam();
  BaseClockMeta b;
  b.event_clock = c.event_clock;
  // A valid sub-clock comes first, so the case under test is number 2 in the message, which counts
  // from 1.
  b.subclocks = {sub(0, 1, 1, 1), c.sub};
  ClockModel m({b}, {1.0});
  // The refusal must not depend on logging: with LOG_ASSERT off, creation fails in the same way
  // but writes nothing.
  for (const bool active : {true, false}) {
    // The flag outlives a failed creation, so without this reset the termination notice could be
    // missing because an earlier case had already logged it.
    d::stores().init_notice_logged = false;
    qbxlog::set_mask(active ? bit(LOG_ASSERT) : 0);
    quarbel::Result<Sync> s = Sync::create(*m.engine, m.meta, 0);
    ASSERT_FALSE(s);
    const std::string out = log();
    // Zero denominators and factors are reported through the returned error alone; nothing is
    // logged even with LOG_ASSERT on.
    if (*c.message == '\0') {
      EXPECT_EQ(s.error().message,
                "Sub-clock 2 of base clock 1 has a zero denominator or a zero factor; the clock "
                "cannot be scheduled.");
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(s.error().message, "assertion failed");
    if (!active) {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("simulation terminated by an assertion at initialization"),
              std::string::npos);
    // The notice once per initialization.
    ASSERT_FALSE(Sync::create(*m.engine, m.meta, 0));
    // log() hands out only what was written since its last call, so this is the output of the
    // second creation alone: the assertion text again, but no second notice.
    const std::string again = log();
    EXPECT_NE(again.find(c.message), std::string::npos);
    EXPECT_EQ(again.find("simulation terminated by an assertion"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Subclocks, Invalid, ::testing::ValuesIn(kInvalid),
                         [](const auto& info) { return std::string(info.param.name); });

struct StuckCase {
  const char* name;
  double start;
  double interval;
};

// In each case start + interval is not greater than start: 1e300 + 1 rounds back to 1e300, minus
// infinity stays where it is, and a comparison with NaN is false. The check must therefore ask
// whether the next time is later, not whether it is earlier or equal.
const StuckCase kStuck[] = {
    {"ZeroInterval", 0.0, 0.0},
    {"NegativeInterval", 0.0, -1.0},
    {"NanInterval", 0.0, std::numeric_limits<double>::quiet_NaN()},
    {"IntervalLostAgainstTime", 1e300, 1.0},
    {"MinusInfinity", -kInf, 1.0},
};

class Stuck : public Clocks, public ::testing::WithParamInterface<StuckCase> {};

// A base tick whose next tick would not come later ends the call instead of ticking forever.
TEST_P(Stuck, BaseTickThatCannotAdvanceIsAnError) {
  ClockModel m({periodic({})}, {GetParam().interval});
  m.meta.start_time = GetParam().start;
  // Creation still succeeds with such an interval; the error appears only at the first tick, when
  // the next one has to be queued.
  Sync s = m.make();
  quarbel::Result<int> r = s.handle_timers(*m.engine, GetParam().start, 0.0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Base clock 1 cannot tick again"), std::string::npos)
      << r.error().message;
  // The failed tick's timer is gone, so a caller that goes on does not meet it again.
  EXPECT_TRUE(s.timers.empty());
}

INSTANTIATE_TEST_SUITE_P(Intervals, Stuck, ::testing::ValuesIn(kStuck),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Clocks, ActivationLinesAndClockListing) {
  BaseClockMeta ev;
  ev.event_clock = true;
  BaseClockMeta p = periodic({sub(0, 1, 1, 2, true), sub(1, 3, 2, 1)});
  p.subclocks[1].external_solver = true;
  ClockModel m({p, ev}, {0.5});
  const Layout& l = m.meta.layout;
  // Redefined before make(), because creation runs it. A counter of 2 over a resolution of 4
  // matches the interval of 0.5 and appears as 2/4 in the listing.
  m.engine->define("functionInitSynchronous", [&](FakeEngine& f) {
    f.put_f64(l.base_clock_off, 0.5);
    f.put_i32(l.base_clock_off + 28, 2);
    f.put_i32(l.base_clock_off + 32, 4);
    return true;
  });
  qbxlog::set_mask(bit(LOG_SYNCHRONOUS));
  Sync s = m.make();
  std::string out = log();
  const std::string expected =
      "Initialized synchronous timers.\n"
      "| Number of base clocks: 2\n"
      "| Base clock 1\n"
      "| | intervalCounter/resolution = : 2/4\n"
      "| | interval: 5.000000e-01\n"
      "| | Number of sub-clocks: 2\n"
      "| | Sub-clock 1 of base clock 1\n"
      "| | | shift: 0/1\n"
      "| | | factor: 1/2\n"
      "| | | solverMethod: none\n"
      "| | | holdEvents: true\n"
      "| | Sub-clock 2 of base clock 1\n"
      "| | | shift: 1/3\n"
      "| | | factor: 2/1\n"
      "| | | solverMethod: External\n"
      "| | | holdEvents: false\n"
      "| Base clock 2\n"
      "| | is event clock\n"
      "| | Number of sub-clocks: 0\n";
  EXPECT_EQ(driver_fixture::joined(out), expected) << out;
  // One call at 0.25 works through three earlier or equal times in order: the base tick at 0, the
  // second sub-clock at 0.5 * 1/3 = 0.166667 and the first one, with factor 1/2, at 0 and 0.25.
  // The lines carry each timer's own time, not the call's.
  ASSERT_TRUE(s.handle_timers(*m.engine, 0.25, 0.0));
  out = log();
  EXPECT_NE(out.find("Activated base-clock 0 at time 0.000000"), std::string::npos) << out;
  EXPECT_NE(out.find("Activated sub-clock (0,0) which triggered event at time 0.250000"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Activated sub-clock (0,1) at time 0.166667"), std::string::npos) << out;
  // Fire flags are 32-bit words, one per base clock, so offset 4 belongs to clock 1. At 0.375 no
  // periodic timer is due, the next being at 0.5. The activation lines count clocks from 0, the
  // listing from 1.
  m.engine->put_i32(l.clock_fire_off + 4, 1);
  ASSERT_TRUE(s.take_fired(*m.engine, 0.375));
  ASSERT_TRUE(s.handle_timers(*m.engine, 0.375, 0.0));
  EXPECT_NE(log().find("Activated event-clock 1 at time 0.375000"), std::string::npos);
}

TEST_F(Clocks, InferredClockWarning) {
  BaseClockMeta b = periodic({});
  b.inferred = true;
  ClockModel m({b}, {1.0});
  qbxlog::set_mask(quarbel_solvers::SHOW_ALL_WARNINGS);
  (void)m.make();
  EXPECT_NE(log().find("Inferred clock, using default clock 'Clock(intervalCounter=1, "
                       "resolution=1)'"),
            std::string::npos);
  // With warnings masked the inferred clock is accepted silently; it is never refused.
  qbxlog::set_mask(0);
  (void)m.make();
  EXPECT_EQ(log(), "");
}

// ---------------------------------------------------------------------------------------------
// Schedule words

std::vector<BaseClockMeta> eight_clocks() {
  // Valid clock indices are 0 to 7, and only clock 0 has sub-clocks, 0 and 1. The word cases below
  // depend on exactly these bounds.
  std::vector<BaseClockMeta> clocks(8, periodic({}));
  clocks[0].subclocks = {sub(0, 1, 1, 2), sub(0, 1, 1, 3)};
  return clocks;
}

TEST_F(Clocks, ScheduleWordsRoundTrip) {
  ClockModel m(eight_clocks(), std::vector<double>(8, 0.5));
  Sync s = m.make();
  // After the tick at 0 the list holds sub-clock timers as well as base timers, so both kinds go
  // through the round trip.
  ASSERT_TRUE(s.handle_timers(*m.engine, 0.0, 0.0));
  d::Samples samples;
  samples.next = {0.5, 2.0};
  samples.refreshed = true;
  const std::vector<double> words = d::schedule_words(&samples, &s);
  // The layout is the sample count, the sample times, the number of timer words, then three words
  // per timer: base clock, sub-clock (negative for the base clock itself) and time.
  ASSERT_EQ(words.size(), 2 + 2 + 3 * s.timers.size());
  EXPECT_EQ(words[0], 2.0);
  EXPECT_EQ(words[3], 3.0 * s.timers.size());
  EXPECT_TRUE(d::schedule_words_fit(&s, words));
  Sync other = m.make();
  d::Samples restored;
  // The size must match the saved count, or the sample times would be left alone, as
  // SampleCountMismatchStillRestoresTheTimers shows.
  restored.next = {0.0, 0.0};
  restored.refreshed = true;
  ASSERT_TRUE(d::set_schedule_words(&restored, &other, words));
  EXPECT_EQ(other.timers, s.timers);
  EXPECT_EQ(restored.next, samples.next);
  // Restored times make the earlier refresh stale, so the restore clears the mark.
  EXPECT_FALSE(restored.refreshed);
  EXPECT_EQ(d::schedule_words(&restored, &other), words);
  // Without Samples and Sync.
  EXPECT_EQ(d::schedule_words(nullptr, nullptr), (std::vector<double>{0.0, 0.0}));
}

TEST_F(Clocks, ScheduleWordsConvertIndices) {
  ClockModel m(eight_clocks(), std::vector<double>(8, 0.5));
  Sync s = m.make();
  // Indices are cut to whole numbers: 7.9 becomes clock 7 and 1.7 sub-clock 1. The sign of -0.5 is
  // looked at before cutting; cut to 0 first, it would name a sub-clock of clock 7, which has
  // none, and be refused.
  const std::vector<double> words = {0, 6, 7.9, -0.5, 0.25, 0.0, 1.7, 1.0};
  EXPECT_TRUE(d::schedule_words_fit(&s, words));
  ASSERT_TRUE(d::set_schedule_words(nullptr, &s, words));
  EXPECT_EQ(s.timers, (std::vector<Timer>{{0, 0, 0.25, 7}, {1, 1, 1.0, 0}}));
  // With fewer than 8 base clocks the words are refused and nothing changes.
  ClockModel small({periodic({sub(0, 1, 1, 2), sub(0, 1, 1, 3)})}, {0.5});
  // Clock 7 does not exist in this one-clock model. The words are checked before the timers are
  // replaced, so a refusal leaves the old schedule whole.
  Sync few = small.make();
  const std::vector<Timer> before = few.timers;
  EXPECT_FALSE(d::schedule_words_fit(&few, words));
  EXPECT_FALSE(d::set_schedule_words(nullptr, &few, words));
  EXPECT_EQ(few.timers, before);
}

TEST_F(Clocks, SampleCountMismatchStillRestoresTheTimers) {
  ClockModel m(eight_clocks(), std::vector<double>(8, 0.5));
  Sync s = m.make();
  d::Samples samples;
  samples.next = {4.0};
  samples.refreshed = true;
  // Two sample times for a model with one: they are skipped over to find the timer words, `next`
  // keeps 4.0, and the call still succeeds.
  const std::vector<double> words = {2, 0.5, 0.75, 3, 0, 1, 0.125};
  ASSERT_TRUE(d::set_schedule_words(&samples, &s, words));
  EXPECT_EQ(samples.next, std::vector<double>{4.0});
  EXPECT_FALSE(samples.refreshed);
  EXPECT_EQ(s.timers, (std::vector<Timer>{{1, 1, 0.125, 0}}));
  // A trailing incomplete triple is ignored by the restore.
  const std::vector<double> ragged = {0, 4, 2, -1, 0.5, 3};
  EXPECT_FALSE(d::schedule_words_fit(&s, ragged));
  ASSERT_TRUE(d::set_schedule_words(nullptr, &s, ragged));
  EXPECT_EQ(s.timers, (std::vector<Timer>{{0, 0, 0.5, 2}}));
}

// `fit` is the answer of schedule_words_fit and `restore` that of set_schedule_words. The first is
// stricter: surplus words at the end or a count that is not a multiple of three fail it but can
// still be restored.
struct WordsCase {
  const char* name;
  std::vector<double> words;
  bool fit;
  bool restore;
};

const double kNan = std::numeric_limits<double>::quiet_NaN();

// A negative or NaN sample count is taken as 0, while 1e300 must be compared with the list's
// length before any conversion to an integer, which would be undefined. Times may be equal or plus
// infinity, but not NaN, minus infinity or decreasing.
const WordsCase kWords[] = {
    {"Empty", {}, false, false},
    {"OnlyS", {0}, false, false},
    {"SampleCountPastEnd", {3, 1, 2}, false, false},
    {"NegativeS", {-2, 0}, true, true},
    {"NanS", {kNan, 0}, true, true},
    {"WPastEnd", {0, 6, 1, -1, 0.5}, false, false},
    {"WShort", {0, 3, 1, -1, 0.5, 7}, false, true},
    {"WNotTriples", {0, 2, 1, -1}, false, true},
    {"ClockOutside", {0, 3, 8, -1, 0.5}, false, false},
    {"SubclockOutside", {0, 3, 0, 2, 0.5}, false, false},
    {"SubclockOfClockWithout", {0, 3, 3, 0, 0.5}, false, false},
    {"NanSubclock", {0, 3, 0, kNan, 0.5}, false, false},
    {"NanTime", {0, 3, 1, -1, kNan}, false, false},
    {"MinusInfinityTime", {0, 3, 1, -1, -kInf}, false, false},
    {"PlusInfinityTime", {0, 3, 1, -1, kInf}, true, true},
    {"OutOfOrder", {0, 6, 1, -1, 2.0, 1, -1, 1.0}, false, false},
    {"EqualTimes", {0, 6, 1, -1, 1.0, 2, -1, 1.0}, true, true},
    {"Huge", {1e300, 0}, false, false},
    {"Fits", {1, 0.5, 6, 0, 1, 0.25, 7, -3, 1.0}, true, true},
};

class Words : public Clocks, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(Words, FitAndRestoreAgree) {
  const WordsCase& c = GetParam();
  ClockModel m(eight_clocks(), std::vector<double>(8, 0.5));
  Sync s = m.make();
  const std::vector<Timer> before = s.timers;
  EXPECT_EQ(d::schedule_words_fit(&s, c.words), c.fit);
  EXPECT_EQ(d::set_schedule_words(nullptr, &s, c.words), c.restore);
  if (!c.restore) {
    // A refusal must leave the timers untouched, including when the faulty word comes after a
    // valid triple, as in OutOfOrder.
    EXPECT_EQ(s.timers, before);
  }
  // Words that pass the test are never refused by the restore.
  if (c.fit) {
    EXPECT_TRUE(c.restore);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, Words, ::testing::ValuesIn(kWords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScheduleWordsWithoutSync, OnlyTheCountsAndTimesAreChecked) {
  // Without a Sync there are no clocks to compare with, so clock 99 and sub-clock 42 pass; a NaN
  // time or an incomplete triple still fails.
  EXPECT_TRUE(d::schedule_words_fit(nullptr, std::vector<double>{0, 3, 99, 42, 1.0}));
  EXPECT_FALSE(d::schedule_words_fit(nullptr, std::vector<double>{0, 3, 99, 42, kNan}));
  EXPECT_FALSE(d::schedule_words_fit(nullptr, std::vector<double>{0, 2, 99, 42}));
  d::Samples samples;
  samples.next = {1.0};
  // The timer triple has nowhere to go and is passed over, while the sample time is restored
  // because the counts match.
  EXPECT_TRUE(d::set_schedule_words(&samples, nullptr, std::vector<double>{1, 0.5, 3, 99, 42, 1}));
  EXPECT_EQ(samples.next, std::vector<double>{0.5});
}

}  // namespace
