// The retries of the co-simulation driver over the fake engine: a model asserting in the second
// half of a step, a second failure after one retry, other errors, held assertions with and
// without an event, and the halving at a pending spatialDistribution event. Every rollback is
// checked to write the snapshot back byte for byte (cs_fixture).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/cs_driver.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/state_selection.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "cs_fixture.hpp"
#include "driver_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using cs_fixture::Ball;
using cs_fixture::Model;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;

constexpr std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }
const char* const kMethods[] = {"dassl", "cvode", "ida", "euler"};

simflags::SimFlags method_flags() {
  simflags::SimFlags f;
  f.idaLS = simflags::IdaLs::dense;
  f.stepSize = 0.0;
  return f;
}

// Captures the log of the streams given for the lifetime of the object.
class Captured {
 public:
  explicit Captured(std::uint64_t mask) {
    qbxlog::set_mask(mask);
    qbxlog::start_capture();
  }
  ~Captured() { (void)qbxlog::take_capture(); }
  std::vector<std::string> texts() {
    std::vector<std::string> out = driver_fixture::texts(qbxlog::take_capture());
    qbxlog::start_capture();
    return out;
  }

 private:
  Captured(const Captured&) = delete;
};

int count_of(const std::vector<std::string>& texts, const std::string& part) {
  int n = 0;
  for (const std::string& t : texts) n += t.find(part) != std::string::npos ? 1 : 0;
  return n;
}

const std::string kRetryWarning = "Integrator attempt to handle a problem with a called assert.";

// The model asserts (an error-level record queued and the call failing) in its algebraics at
// times after `after`, `times` times (negative: always).
// With `recorded` the assertion also leaves its record for the driver to drain; without it
// only the hit word tells, as for a model raising straight through the assertion entry point.
void assert_after(Model& m, double after, int times, bool recorded = true) {
  m.engine.define("functionAlgebraics",
                  [after, times, recorded, count = 0](FakeEngine& e) mutable {
                    if (e.get_f64(0) <= after || (times >= 0 && count >= times)) return true;
                    ++count;
                    if (recorded) {
                      d::RawWarning w;
                      w.kind = 1;
                      e.queue_warning(w);
                    }
                    return false;
                  });
}

// ---------------------------------------------------------------------------------------------
// A model asserting in the second half of the step

struct HalfCase {
  const char* name;
  int times;  // assertions after t = 0.6
  d::StepOutcome outcome;
  double model_time;
  int rollbacks;
  bool recorded;
  friend void PrintTo(const HalfCase& c, std::ostream* os) { *os << c.name; }
};

class SecondHalf : public ::testing::TestWithParam<HalfCase> {};

TEST_P(SecondHalf, RetriesToTheMidpointAndRunsTheSecondHalfAgain) {
  const HalfCase& c = GetParam();
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    Model m(cs_fixture::states(3));
    const ScopedFlags flags{method_flags()};
    cs_fixture::define_smooth(m);
    assert_after(m, 0.6, c.times, c.recorded);
    ASSERT_TRUE(m.start(method));
    Captured log(bit(quarbel_solvers::LOG_STDOUT));
    auto r = m.step(1.0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.outcome);
    EXPECT_EQ(m.engine.get_f64(0), c.model_time);
    EXPECT_EQ(m.driver->core.t, c.model_time);
    EXPECT_EQ(m.driver->retry.time, c.model_time);
    EXPECT_EQ(m.rollbacks, c.rollbacks);
    EXPECT_TRUE(m.snapshot_matched);
    EXPECT_EQ(count_of(log.texts(), kRetryWarning), c.rollbacks);
    // The states are those of the time reached.
    if (std::string(method) != "euler") {
      EXPECT_NEAR(m.engine.get_f64(m.x(0)), std::exp(-c.model_time), 1e-5);
      EXPECT_NEAR(m.engine.get_f64(m.x(1)), std::cos(c.model_time), 1e-5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    CsDriverRetry, SecondHalf,
    ::testing::Values(HalfCase{"AssertsOnce", 1, {d::STEP_REACHED, 0.0}, 1.0, 1, true},
                      HalfCase{"AssertsAgain", -1, {d::STEP_DISCARDED, 1.0}, 0.5, 2, true},
                      HalfCase{"RaisesOnce", 1, {d::STEP_REACHED, 0.0}, 1.0, 1, false},
                      HalfCase{"RaisesAgain", -1, {d::STEP_DISCARDED, 1.0}, 0.5, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsDriverRetry, ASecondFailureAfterOneRetryIsGivenUp) {
  Model m(cs_fixture::states(3));
  const ScopedFlags flags{method_flags()};
  cs_fixture::define_smooth(m);
  assert_after(m, 0.2, -1);
  ASSERT_TRUE(m.start("dassl"));
  Captured log(bit(quarbel_solvers::LOG_STDOUT));
  // The first half fails too: its error is returned, no second rollback.
  auto r = m.step(1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, d::ASSERTION_FAILED);
  EXPECT_EQ(m.rollbacks, 1);
  EXPECT_EQ(m.driver->retry.retries, 1u);
  EXPECT_EQ(m.engine.get_f64(0), 0.5);
  (void)log.texts();
  // The next step fails at once: the single retry is spent.
  r = m.step(1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, d::ASSERTION_FAILED);
  EXPECT_EQ(m.rollbacks, 1);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "model terminate | Simulation terminated by an assert at time: 1"});
  EXPECT_TRUE(m.snapshot_matched);
}

TEST(CsDriverRetry, AnotherErrorComesBackAtOnceWithoutRollback) {
  Model m(cs_fixture::states(3));
  const ScopedFlags flags{method_flags()};
  cs_fixture::define_smooth(m);
  // A state set whose lists do not match its counts: the reselection at the step end fails.
  quarbel_sim_meta::StateSetInfo broken;
  broken.candidates = 2;
  broken.states = 1;
  broken.rows = 1;
  m.meta.state_sets = {broken};
  m.selection.pivots = {d::StateSetPivot{{0, 1}, {0}}};
  ASSERT_TRUE(m.start("dassl"));
  Captured log(bit(quarbel_solvers::LOG_STDOUT));
  auto r = m.step(0.5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "state set 0 does not match its candidate, state and row counts");
  EXPECT_EQ(m.rollbacks, 0);
  EXPECT_EQ(m.engine.get_f64(0), 0.5);
  EXPECT_TRUE(log.texts().empty());
}

// The failed attempt fired the sample at 0.7 (x0 jumps by 1); the rollback brings its time back
// with the memory, so the accepted halves fire it once more.
TEST(CsDriverRetry, TheRollbackBringsBackTheTimeEventsOfTheFailedSpan) {
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    quarbel_sim_meta::LayoutCounts counts = cs_fixture::states(3);
    counts.samples = 1;
    Model m(counts);
    const ScopedFlags flags{method_flags()};
    cs_fixture::define_smooth(m);
    const quarbel_sim_meta::Layout& l = m.layout;
    m.engine.put_f64(l.sample_off, 0.7);
    m.engine.put_f64(l.sample_off + 8, 10.0);
    std::vector<double> jumps;
    m.engine.define("functionDAE", [&m, &l, &jumps](FakeEngine& e) {
      if (e.get_i32(l.sample_active_off) == 1) {
        jumps.push_back(e.get_f64(0));
        e.put_f64(m.x(0), e.get_f64(m.x(0)) + 1.0);
      }
      return true;
    });
    assert_after(m, 0.9, 1);
    ASSERT_TRUE(m.start(method));
    auto r = m.step(1.0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, d::StepOutcome{});
    EXPECT_EQ(m.rollbacks, 1);
    EXPECT_EQ(jumps, (std::vector<double>{0.7, 0.7}));
    EXPECT_EQ(m.driver->samples.next, std::vector<double>{10.7});
    if (std::string(method) != "euler") {
      EXPECT_NEAR(m.engine.get_f64(m.x(0)), std::exp(-1.0) + std::exp(-0.3), 1e-5);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Assertions held while the attempt ran

std::vector<std::string> REPORTED;
void report(std::string_view text) { REPORTED.emplace_back(text); }

TEST(CsDriverRetry, AHeldAssertionIsDroppedWhenTheAttemptFoundAnEvent) {
  Model m(cs_fixture::ball_counts());
  Ball ball;
  cs_fixture::define_ball(m, ball);
  m.engine.define("functionDAE", [&m, &ball](FakeEngine& e) {
    const double h = e.get_f64(m.x(0)), v = e.get_f64(m.x(1));
    if (h <= 1e-6 && v < 0.0) {
      ball.impacts.push_back(e.get_f64(0));
      d::note_held_assert("held at the impact");
      (void)d::note_no_throw_assert();
      e.put_f64(m.x(1), -ball.e * v);
      e.put_f64(m.x(0), std::fabs(h));
    }
    return true;
  });
  ASSERT_TRUE(m.start("dassl"));
  REPORTED.clear();
  d::set_held_assert_reporter(report);
  Captured log(bit(quarbel_solvers::LOG_ASSERT));
  auto r = m.driver->attempt(m.engine, m.meta, 0, 0.6, m.selection);
  d::set_held_assert_reporter(nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, d::StepOutcome{});
  EXPECT_EQ(ball.impacts.size(), 1u);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Found event, previous asserts are ignored."});
  EXPECT_TRUE(REPORTED.empty());
  EXPECT_FALSE(d::stores().noted_while_held);
}

TEST(CsDriverRetry, AHeldAssertionWithoutAnEventFailsTheAttempt) {
  Model m(cs_fixture::states(3));
  const ScopedFlags flags{method_flags()};
  cs_fixture::define_smooth(m);
  m.engine.define("functionAlgebraics", [](FakeEngine& e) {
    if (e.get_f64(0) > 0.4) {
      d::note_held_assert("held in the algebraics");
      (void)d::note_no_throw_assert();
    }
    return true;
  });
  ASSERT_TRUE(m.start("dassl"));
  m.engine.pending_asserts.push_back(d::RawAssert{});
  REPORTED.clear();
  d::set_held_assert_reporter(report);
  Captured log(bit(quarbel_solvers::LOG_ASSERT));
  auto r = m.driver->attempt(m.engine, m.meta, 0, 0.5, m.selection);
  d::set_held_assert_reporter(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, d::ASSERTION_FAILED);
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "No event found, but assert was triggered. Throwing now!"});
  EXPECT_EQ(REPORTED, std::vector<std::string>{"held in the algebraics"});
  EXPECT_TRUE(m.engine.pending_asserts.empty());
  // Nothing of the hold window reaches the next attempt.
  EXPECT_FALSE(d::stores().noted_while_held);
}

TEST(CsDriverRetry, ADrainedAssertionLeavesNothingForTheRetry) {
  // The assertion of the first attempt is drained and rolled back; the retried halves assert
  // no more and are accepted.
  Model m(cs_fixture::states(3));
  const ScopedFlags flags{method_flags()};
  cs_fixture::define_smooth(m);
  assert_after(m, 0.9, 1);
  ASSERT_TRUE(m.start("dassl"));
  auto r = m.step(1.0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, d::StepOutcome{});
  EXPECT_EQ(m.rollbacks, 1);
  r = m.step(1.5);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, d::StepOutcome{});
  EXPECT_EQ(m.rollbacks, 1);
}

// ---------------------------------------------------------------------------------------------
// A pending spatialDistribution event

struct SpatialCase {
  const char* name;
  int marks;  // how often the model marks an event when it passes t = 0.3; negative: always
  std::optional<double> min_retry;
  bool reached;
  std::vector<std::string> halvings;  // the "step failed" lines
  bool gave_up;
  friend void PrintTo(const SpatialCase& c, std::ostream* os) { *os << c.name; }
};

class Spatial : public ::testing::TestWithParam<SpatialCase> {};

TEST_P(Spatial, HalvesTheSpanUntilTheEventClears) {
  const SpatialCase& c = GetParam();
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    LayoutOptions o;
    o.has_spatial = 1;
    Model m(cs_fixture::states(3), o);
    simflags::SimFlags f = method_flags();
    f.minRetryStepSize = c.min_retry;
    const ScopedFlags flags{f};
    cs_fixture::define_smooth(m);
    int marks = 0;
    m.engine.define("functionODE", [&m, &marks, &c](FakeEngine& e) {
      // At most one mark per attempt: a mark stays until the attempt or a rollback clears it.
      if (e.get_f64(0) > 0.3 && !m.engine.pending && (c.marks < 0 || marks < c.marks)) {
        ++marks;
        m.engine.pending = true;
      }
      e.put_f64(m.dx(0), -e.get_f64(m.x(0)));
      e.put_f64(m.dx(1), e.get_f64(m.x(2)));
      e.put_f64(m.dx(2), -e.get_f64(m.x(1)));
      return true;
    });
    ASSERT_TRUE(m.start(method));
    Captured log(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_SOLVER));
    auto r = m.step(1.0);
    const std::vector<std::string> texts = log.texts();
    std::vector<std::string> halvings;
    for (const std::string& t : texts) {
      // (behind the block marks of the solver passes the failure left open)
      if (const std::size_t at = t.find("step failed"); at != std::string::npos) {
        halvings.push_back(t.substr(at));
      }
    }
    EXPECT_TRUE(m.snapshot_matched);
    EXPECT_EQ(count_of(texts, kRetryWarning), 0);
    EXPECT_EQ(count_of(texts, "model terminate | spatialDistribution transport history "
                              "exhausted; cannot retry a smaller step at time: ") > 0,
              c.gave_up);
    if (c.reached) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, d::StepOutcome{});
      EXPECT_EQ(halvings, c.halvings);
      EXPECT_EQ(m.rollbacks, static_cast<int>(c.halvings.size()));
      if (method != std::string("euler")) {
        EXPECT_NEAR(m.engine.get_f64(m.x(0)), std::exp(-1.0), 1e-5);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, d::ASSERTION_FAILED);
      EXPECT_GE(m.rollbacks, 3);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    CsDriverRetry, Spatial,
    ::testing::Values(SpatialCase{"ClearsAfterTwoHalvings",
                                  2,
                                  std::nullopt,
                                  true,
                                  {"step failed, retry 1 with step size 0.5",
                                   "step failed, retry 2 with step size 0.25"},
                                  false},
                      SpatialCase{"GivesUpBelowTheMinimum", -1, 0.05, false, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
