// The step snapshot and the retry decision over the fake engine: the snapshot written back byte
// for byte on every access path, the decision table of the retry modes with its counters and log
// lines, the error-stage gate, and what a rollback clears and refreshes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/step_retry.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "driver_fixture.hpp"
#include "retry_engine.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;
using quarbel_testkit::fake_engine::Options;
using quarbel_testkit::fake_engine::Page;
using retry_engine::RetryEngine;

constexpr std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }

Layout model_layout(bool old_real = false) {
  LayoutCounts c;
  c.states = 2;
  c.other_reals = 1;
  c.int_vars = 3;
  c.int_params = 1;
  c.bool_vars = 2;
  c.bool_params = 1;
  c.relations = 1;
  c.zero_crossings = 1;
  LayoutOptions o;
  o.old_real = old_real ? 1 : 0;
  return Layout::build(c, o);
}

// The snapshot's spans: time, reals, integers, booleans.
struct Span {
  std::uint32_t at, length;
};
std::vector<Span> spans(const Layout& l) {
  return {{0, 8},
          {l.real_off, l.real_block_bytes()},
          {l.int_var_off, (l.int_param_off - l.int_var_off) / 4 * 4},
          {l.bool_var_off, (l.bool_param_off - l.bool_var_off) / 4 * 4}};
}

std::vector<std::byte> bytes_of(FakeEngine& e, const Layout& l) {
  std::vector<std::byte> out;
  for (const Span& s : spans(l)) out.insert(out.end(), e.host(s.at), e.host(s.at) + s.length);
  return out;
}

// Fills every snapshot span with a pattern that differs per seed (the time a finite number).
void fill(FakeEngine& e, const Layout& l, std::uint8_t seed) {
  for (const Span& s : spans(l)) {
    for (std::uint32_t i = 0; i < s.length; ++i) {
      *e.host(s.at + i) = static_cast<std::byte>(seed + 7 * i + s.at);
    }
  }
  e.put_f64(0, 0.25 * seed);
}

void define_model(FakeEngine& e) {
  e.define("functionDAE", [](FakeEngine&) { return true; });
  e.define("functionUpdateRelations", [](FakeEngine&) { return true; });
}

// Options of an engine whose every access takes the slow path.
Options without_page_map(const Layout& l) {
  Options o = FakeEngine::options_for(l);
  o.has_page_map = false;
  return o;
}

class StepRetry : public driver_fixture::Captured {};

// ---------------------------------------------------------------------------------------------
// The snapshot on every access path

struct PathCase {
  const char* name;
  bool page_map;
  bool split_integers;  // a page boundary inside the integer block: that block is not direct
  bool direct;          // the store copies in place (no engine read)
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class Paths : public StepRetry, public ::testing::WithParamInterface<PathCase> {};

TEST_P(Paths, TheSnapshotIsWrittenBackByteForByte) {
  const PathCase& c = GetParam();
  const Layout l = model_layout();
  Options o = FakeEngine::options_for(l);
  o.has_page_map = c.page_map;
  if (c.split_integers) {
    o.pages = FakeEngine::default_pages(l);
    o.pages.insert(o.pages.begin() + 2, Page{l.int_var_off + 4, true});
  }
  RetryEngine e(o);
  define_model(e);
  fill(e, l, 3);
  const std::vector<std::byte> snapshot = bytes_of(e, l);

  d::StepRetry r;
  const int reads = e.read_calls;
  ASSERT_TRUE(r.store(e, 0, l));
  EXPECT_EQ(e.read_calls == reads, c.direct) << "reads " << e.read_calls - reads;
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(r.time, 0.75);
  EXPECT_EQ(r.reals.size(), l.real_block_bytes());
  EXPECT_EQ(r.integers.size(), 12u);
  EXPECT_EQ(r.booleans.size(), 8u);
  EXPECT_EQ(e.count(3), 1);

  fill(e, l, 101);
  // The discrete update after the write-back changes an integer: the comparison is made where
  // the histories are restored, right after the blocks were written.
  e.define("functionDAE", [&l](FakeEngine& m) {
    m.put_i32(l.int_var_off, 99);
    return true;
  });
  std::optional<std::vector<std::byte>> seen;
  e.on_restore = [&](RetryEngine& m) { seen = bytes_of(m, l); };
  auto t = r.undo(e, 0, l, 0);
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ(**t, 0.75);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, snapshot);
  EXPECT_EQ(e.get_i32(l.int_var_off), 99);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshot, Paths,
    ::testing::Values(PathCase{"DirectPages", true, false, true},
                      PathCase{"NoPageMap", false, false, false},
                      PathCase{"IntegerBlockAcrossPages", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StepRetry, ABlockEndingBeforeItsStartIsEmpty) {
  Layout l = model_layout();
  l.int_param_off = l.int_var_off - 4;  // wrapped or malformed offsets: nothing to copy
  l.bool_param_off = l.bool_var_off + 6;
  RetryEngine e(FakeEngine::options_for(model_layout()));
  define_model(e);
  d::StepRetry r;
  ASSERT_TRUE(r.store(e, 0, l));
  EXPECT_TRUE(r.integers.empty());
  EXPECT_EQ(r.booleans.size(), 4u);
}

TEST_F(StepRetry, AFailedStoreLeavesNoSnapshot) {
  const Layout l = model_layout();
  RetryEngine e(without_page_map(l));
  define_model(e);
  d::StepRetry r;
  ASSERT_TRUE(r.store(e, 0, l));
  // A layout whose booleans lie past model memory: the engine refuses the read.
  Layout far = l;
  far.bool_var_off = 0xFFFFFF00u;
  far.bool_param_off = 0xFFFFFF10u;
  auto s = r.store(e, 0, far);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "SimData read out of range");
  EXPECT_FALSE(r.stored);
  auto t = r.undo(e, 0, l, 0);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
}

// ---------------------------------------------------------------------------------------------
// The decision table

struct DecisionCase {
  const char* name;
  std::uint64_t mode;
  bool pending;
  std::uint32_t retries, tries;
  double span;
  double snapshot_time;
  bool with_states;
  std::optional<double> min_retry;
  std::optional<std::int32_t> max_retries;
  bool retried;
  std::uint32_t retries_after, tries_after;
  std::vector<std::string> log;  // texts on LOG_STDOUT and LOG_SOLVER, in order
  friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
};

const char* const kWarn = "Integrator attempt to handle a problem with a called assert.";
const char* const kAssertEnd = "model terminate | Simulation terminated by an assert at time: 0.75";
const char* const kSpatialEnd =
    "model terminate | spatialDistribution transport history exhausted; cannot retry a smaller "
    "step at time: 0.75";

const DecisionCase kDecisions[] = {
    {"SingleFirst", 0, false, 0, 0, 0.0, 0.5, true, {}, {}, true, 1, 1, {kWarn}},
    {"SingleSecondGivesUp", 0, false, 1, 1, 0.0, 0.5, true, {}, {}, false, 1, 1, {kAssertEnd}},
    {"SingleAtASpatialEvent", 0, true, 0, 0, 0.0, 0.5, true, {}, {}, true, 1, 0, {}},
    {"SingleAfterCountedTries", 0, false, 0, 2, 0.0, 0.5, true, {}, {}, true, 1, 3, {}},
    {"SpatialGivesUpAtTheSecondOfSingle", 0, true, 1, 0, 0.0, 0.5, true, {}, {}, false, 1, 0,
     {kSpatialEnd}},
    {"HalvingPending", 1, true, 2, 0, 0.1, 0.5, true, {}, {}, true, 3, 0,
     {"step failed, retry 3 with step size 0.05"}},
    {"HalvingPendingBelowTheDefaultMinimum", 1, true, 0, 0, 1.5e-12, 0.5, true, {}, {}, false, 0,
     0, {kSpatialEnd}},
    {"HalvingPendingAtTheDefaultMinimum", 1, true, 0, 0, 2e-12, 0.5, true, {}, {}, true, 1, 0,
     {"step failed, retry 1 with step size 1e-12"}},
    {"HalvingPendingBelowTheFlag", 1, true, 0, 0, 0.1, 0.5, true, 0.06, {}, false, 0, 0,
     {kSpatialEnd}},
    {"HalvingPendingLostAgainstTheTime", 1, true, 0, 0, 1e-3, 1e20, true, {}, {}, false, 0, 0,
     {kSpatialEnd}},
    {"HalvingWithStatesOnce", 1, false, 0, 0, 0.1, 0.5, true, {}, {}, true, 1, 1,
     {kWarn, "step failed, retry 1 with step size 0.05"}},
    {"HalvingWithStatesLimit", 1, false, 1, 1, 0.1, 0.5, true, {}, {}, false, 1, 1, {kAssertEnd}},
    {"HalvingWithoutStatesBelowLimit", 1, false, 19, 19, 0.1, 0.5, false, {}, {}, true, 20, 20,
     {"step failed, retry 20 with step size 0.05"}},
    {"HalvingWithoutStatesLimit", 1, false, 20, 20, 0.1, 0.5, false, {}, {}, false, 20, 20,
     {kAssertEnd}},
    {"HalvingFlagLimitBelow", 1, false, 2, 2, 0.1, 0.5, true, {}, 3, true, 3, 3,
     {"step failed, retry 3 with step size 0.05"}},
    {"HalvingFlagLimitReached", 1, false, 3, 3, 0.1, 0.5, true, {}, 3, false, 3, 3, {kAssertEnd}},
    {"HalvingFlagLimitZero", 1, false, 0, 0, 0.1, 0.5, true, {}, 0, false, 0, 0, {kAssertEnd}},
    {"HalvingFirstTryIgnoresTheMinimum", 1, false, 0, 0, 1e-13, 0.5, false, {}, {}, true, 1, 1,
     {kWarn, "step failed, retry 1 with step size 5e-14"}},
    {"HalvingLaterTryBelowTheMinimum", 1, false, 1, 1, 1e-13, 0.5, false, {}, {}, false, 1, 1,
     {kAssertEnd}},
};

class Decisions : public StepRetry, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decisions, RetryOrGiveUp) {
  const DecisionCase& c = GetParam();
  simflags::SimFlags f;
  f.minRetryStepSize = c.min_retry;
  f.maxStepRetries = c.max_retries;
  const ScopedFlags flags{f};
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT) | bit(quarbel_solvers::LOG_SOLVER));
  Layout l = model_layout();
  if (!c.with_states) {
    LayoutCounts counts;
    counts.int_vars = 1;
    l = Layout::build(counts, {});
  }
  RetryEngine e(FakeEngine::options_for(l));
  define_model(e);
  e.put_f64(0, c.snapshot_time);
  d::StepRetry r;
  ASSERT_TRUE(r.store(e, 0, l));
  r.mode = c.mode;
  r.span = c.span;
  r.retries = c.retries;
  r.tries = c.tries;
  e.pending = c.pending;
  e.put_f64(0, 0.75);  // the time the failed attempt reached
  (void)log();

  auto t = r.undo(e, 0, l, 0);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->has_value(), c.retried);
  if (c.retried) {
    EXPECT_EQ(**t, c.snapshot_time);
    EXPECT_EQ(e.get_f64(0), c.snapshot_time);
  } else {
    EXPECT_EQ(e.get_f64(0), 0.75);
    EXPECT_EQ(e.count(4), 0);
  }
  EXPECT_EQ(r.retries, c.retries_after);
  EXPECT_EQ(r.tries, c.tries_after);
  EXPECT_EQ(driver_fixture::texts(log()), c.log);
}

INSTANTIATE_TEST_SUITE_P(Undo, Decisions, ::testing::ValuesIn(kDecisions),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The error-stage gate and the give-up conditions before the decision

struct GateCase {
  const char* name;
  bool armed, hit, forced, runtime_error, throw_past_step, stored;
  bool retried;
  bool logged;  // the give-up line
  friend void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
};

class Gates : public StepRetry, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gates, TheAttemptsStageDecides) {
  const GateCase& c = GetParam();
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT));
  const Layout l = model_layout();
  RetryEngine e(FakeEngine::options_for(l));
  define_model(e);
  e.put_f64(0, 0.5);
  d::StepRetry r;
  if (c.stored) {
    ASSERT_TRUE(r.store(e, 0, l));
  }
  const std::uint32_t stage_at = e.error_stage_addr();
  e.put_i32(stage_at, 5);  // the FMI call region around the attempt
  e.put_i32(stage_at + 4, 0);
  r.stage = d::set_error_stage(e, stage_at, 3);
  if (c.hit) e.put_i32(stage_at + 4, 1);
  r.armed = c.armed;
  r.forced = c.forced;
  d::stores().runtime_error = c.runtime_error;
  d::stores().throw_past_step = c.throw_past_step;
  e.put_f64(0, 0.75);
  (void)log();

  auto t = r.undo(e, 0, l, 0);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->has_value(), c.retried);
  EXPECT_FALSE(r.armed);
  if (c.armed) {
    // The stage the attempt opened is closed again.
    EXPECT_EQ(e.get_i32(stage_at), 5);
  }
  const std::string text = log();
  EXPECT_EQ(text.find("model terminate") != std::string::npos, c.logged) << text;
  if (c.retried) {
    EXPECT_FALSE(d::stores().runtime_error);
    EXPECT_FALSE(d::stores().throw_past_step);
  }
  d::stores().runtime_error = false;
  d::stores().throw_past_step = false;
}

INSTANTIATE_TEST_SUITE_P(
    Undo, Gates,
    ::testing::Values(
        GateCase{"NotArmed", false, false, false, false, false, true, true, false},
        GateCase{"ArmedWithoutHit", true, false, false, false, false, true, false, false},
        GateCase{"ArmedWithHit", true, true, false, false, false, true, true, false},
        GateCase{"ArmedForced", true, false, true, false, false, true, true, false},
        GateCase{"ArmedRuntimeError", true, false, false, true, false, true, true, false},
        GateCase{"PastStep", false, false, false, false, true, true, false, true},
        GateCase{"NoSnapshot", false, false, false, false, false, false, false, true},
        GateCase{"ArmedWithoutHitBeforeNoSnapshot", true, false, false, false, false, false,
                 false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What a rollback does besides the write-back

TEST_F(StepRetry, ARollbackClearsTheModelErrorAndRefreshesTheCopies) {
  const Layout l = model_layout(true);
  RetryEngine e(FakeEngine::options_for(l));
  define_model(e);
  e.copies_pre = false;  // the driver's own pre() copy runs
  fill(e, l, 9);
  d::StepRetry r;
  ASSERT_TRUE(r.store(e, 0, l));
  fill(e, l, 40);
  e.pending_asserts.push_back(d::RawAssert{});
  e.put_f64(l.old_real_off, -1.0);
  e.put_f64(l.pre_real_off, -1.0);
  e.put_i32(l.relation_marked_off, 0);
  e.pending = true;
  r.mode = d::RETRY_HALVING;
  r.span = 0.5;
  const std::uint32_t epoch = d::DISCRETE_EPOCH.load();

  auto t = r.undo(e, 0, l, 0);
  ASSERT_TRUE(t && t->has_value());
  EXPECT_TRUE(e.pending_asserts.empty());
  EXPECT_GE(d::DISCRETE_EPOCH.load() - epoch, 1u);
  // The second real copy and, at a spatialDistribution event, the pre() store follow the
  // restored real block.
  for (std::uint32_t i = 0; i < l.real_block_bytes(); ++i) {
    ASSERT_EQ(*e.host(l.old_real_off + i), *e.host(l.real_off + i)) << i;
    ASSERT_EQ(*e.host(l.pre_real_off + i), *e.host(l.real_off + i)) << i;
  }
  // Relations outside a crossing are discarded (marked all ones).
  EXPECT_EQ(e.get_i32(l.relation_marked_off), -1);
  EXPECT_EQ(e.calls("functionDAE"), 1);
  // Saved, restored, nothing else asked.
  EXPECT_EQ(e.codes, (std::vector<std::int32_t>{3, 1, 4}));
}

TEST_F(StepRetry, AFailingDiscreteUpdateEndsTheRollbackWithItsError) {
  const Layout l = model_layout();
  RetryEngine e(FakeEngine::options_for(l));
  define_model(e);
  d::StepRetry r;
  ASSERT_TRUE(r.store(e, 0, l));
  e.define("functionDAE", [](FakeEngine&) { return false; });
  auto t = r.undo(e, 0, l, 0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, d::ASSERTION_FAILED);
}

TEST_F(StepRetry, TheGiveUpLineShowsNanForAnUnreadableTime) {
  qbxlog::set_mask(bit(quarbel_solvers::LOG_STDOUT));
  const Layout l = model_layout();
  RetryEngine e(without_page_map(l));
  define_model(e);
  d::StepRetry r;
  d::stores().throw_past_step = true;
  auto t = r.undo(e, 0xFFFFFFF0u, l, 0);
  d::stores().throw_past_step = false;
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
  EXPECT_EQ(driver_fixture::texts(log()),
            std::vector<std::string>{
                "model terminate | Simulation terminated by an assert at time: NaN"});
}

}  // namespace
