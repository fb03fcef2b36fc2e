// The event update, the discrete iteration, samples, relations and zero crossings and the event
// logs, over the fake engine with small models whose events are known.
#include "quarbel_sim_meta/events.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "driver_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SimMeta;
using quarbel_testkit::fake_engine::FakeEngine;
using quarbel_testkit::fake_engine::Options;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_EVENTS;
using quarbel_solvers::LOG_EVENTS_V;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }

LayoutCounts counts() {
  LayoutCounts c;
  c.states = 2;
  c.other_reals = 1;
  c.int_vars = 2;
  c.bool_vars = 1;
  c.zero_crossings = 2;
  c.relations = 2;
  c.samples = 2;
  return c;
}

// A model's metadata for the dump: reals x, y, der(x), der(y), z (z discrete), integers i, j
// (both discrete), boolean b (discrete).
SimMeta meta_of(const Layout& l) {
  SimMeta m;
  m.layout = l;
  m.soti.reals = {"x", "y", "der(x)", "der(y)", "z"};
  m.soti.real_discrete = {false, false, false, false, true};
  m.soti.ints = {{"i", 0}, {"j", 0}};
  m.soti.int_discrete = {true, true};
  m.soti.bools = {{"b", 0}};
  m.soti.bool_discrete = {true};
  m.relation_names = {"x > 1", "y < 0"};
  m.zc_names = {"x - 1", "y"};
  return m;
}

class Events : public driver_fixture::Captured {
 protected:
  static void with_mei(std::optional<std::int32_t> mei) {
    simflags::SimFlags f = simflags::flags();
    f.mei = mei;
    simflags::swap_flags(f);
  }
};

using driver_fixture::texts;

TEST_F(Events, ModelWithoutDiscretePartsConvergesAtOnce) {
  const Layout l = Layout::build(LayoutCounts{.states = 1}, {});
  FakeEngine e(l);
  e.define("functionDAE", [](FakeEngine&) { return true; });
  e.define("functionZeroCrossings", [](FakeEngine&) { return true; });
  quarbel::Result<std::vector<std::byte>> snap = d::discrete_snapshot(e, 0, l);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->empty());
  ASSERT_TRUE(d::iterate_discrete_from(e, 0, l, false, nullptr));
  EXPECT_EQ(e.calls("functionDAE"), 1);
  quarbel::Result<std::vector<std::uint32_t>> crossed = d::save_zero_crossings(e, 0, l, false);
  ASSERT_TRUE(crossed);
  EXPECT_TRUE(crossed->empty());
  EXPECT_EQ(e.calls("functionZeroCrossings"), 0);
}

struct LimitCase {
  const char* name;
  std::optional<std::int32_t> mei;
  int evaluations;
};

class Limit : public Events, public ::testing::WithParamInterface<LimitCase> {};

// A discrete loop that never settles: every evaluation raises the integer i, which the dump
// covers.
TEST_P(Limit, EvaluatesLimitPlusOneTimesThenFails) {
  const LimitCase& c = GetParam();
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  d::install_event_dump(meta_of(l));
  e.define("functionDAE", [&](FakeEngine& f) {
    f.put_i32(l.int_var_off, f.get_i32(l.int_var_off) + 1);
    return true;
  });
  with_mei(c.mei);
  qbxlog::set_mask(bit(LOG_ASSERT));
  const quarbel::Status s = d::iterate_discrete_from(e, 0, l, false, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "assertion failed");
  EXPECT_EQ(e.calls("functionDAE"), c.evaluations);
  const std::string limit = std::to_string(c.mei.value_or(20));
  const std::vector<std::string> expected = {
      "Simulation terminated due to too many, i.e. " + limit + ", event iterations.",
      "                     This could either indicate an inconsistent system or an undersized "
      "limit of                      event iterations.",
      "The limit of event iterations can be specified using the                      runtime "
      "flag '\xE2\x80\x93mei=<value>'."};
  const std::string out = log();
  EXPECT_EQ(texts(out), expected) << out;
  EXPECT_NE(out.find("LOG_ASSERT"), std::string::npos);
  EXPECT_NE(out.find("debug"), std::string::npos);
}

constexpr LimitCase kLimits[] = {
    {"Unset", std::nullopt, 21}, {"Zero", 0, 1}, {"Three", 3, 4}};
INSTANTIATE_TEST_SUITE_P(Mei, Limit, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Events, IterationSettlesOnceTheSnapshotStopsChanging) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  d::install_event_dump(meta_of(l));
  // i climbs to 3 and stays: evaluations 1, 2, 3 change it, the fourth does not.
  e.define("functionDAE", [&](FakeEngine& f) {
    if (f.get_i32(l.int_var_off) < 3) f.put_i32(l.int_var_off, f.get_i32(l.int_var_off) + 1);
    return true;
  });
  ASSERT_TRUE(d::iterate_discrete_from(e, 0, l, false, nullptr));
  EXPECT_EQ(e.calls("functionDAE"), 4);
}

TEST_F(Events, IterationSeesRelationsAsDiscreteState) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  // The relation flips once: the iteration runs twice without any dump.
  e.define("functionDAE", [&](FakeEngine& f) {
    f.put_i32(l.relation_off + 4, 1);
    return true;
  });
  ASSERT_TRUE(d::iterate_discrete_from(e, 0, l, false, nullptr));
  EXPECT_EQ(e.calls("functionDAE"), 2);
  EXPECT_EQ(e.get_i32(l.relation_pre_off + 4), 1);  // copied before the second evaluation
}

struct ReinitCase {
  const char* name;
  bool dae;
};

class Reinit : public Events, public ::testing::WithParamInterface<ReinitCase> {};

TEST_P(Reinit, StateChangeEvaluatesTheDerivativesOnceMore) {
  quarbel_sim_meta::LayoutOptions o;
  o.dae_mode = GetParam().dae;
  const Layout l = Layout::build(counts(), o);
  FakeEngine e(l);
  std::vector<std::int32_t> dae_codes;
  const auto reinit = [&](FakeEngine& f) {
    f.put_f64(l.real_off, 5.0);  // reinit(x, 5)
    return true;
  };
  e.define("functionDAE", reinit);
  e.define("evaluateDAEResiduals", [&](FakeEngine& f) {
    dae_codes.push_back(f.last_argument());
    if (f.last_argument() == d::EVAL_DISCRETE) reinit(f);
    return true;
  });
  e.define("functionODE", [](FakeEngine&) { return true; });
  e.define("functionUpdateRelations", [](FakeEngine&) { return true; });
  quarbel::Result<d::EventResult> r = d::event_update(e, 0, l, nullptr, 1.5);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->states_changed);
  EXPECT_FALSE(r->has_next);
  EXPECT_FALSE(r->terminate);
  if (GetParam().dae) {
    // The reinit changes no discrete value: one discrete evaluation, then the dynamic one.
    EXPECT_EQ(dae_codes, (std::vector<std::int32_t>{d::EVAL_DISCRETE, d::EVAL_DYNAMIC}));
    EXPECT_EQ(e.calls("functionODE"), 0);
  } else {
    EXPECT_EQ(e.calls("functionODE"), 1);
  }
  EXPECT_EQ(e.get_f64(0), 1.5);
  EXPECT_EQ(e.get_i32(l.discrete_eval_off), 1);
}

constexpr ReinitCase kReinits[] = {{"Ode", false}, {"Dae", true}};
INSTANTIATE_TEST_SUITE_P(Modes, Reinit, ::testing::ValuesIn(kReinits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Events, FiredTimeEventDoesNotEvaluateTheDerivativesAgain) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  e.put_f64(l.sample_off, 0.0);
  e.put_f64(l.sample_off + 8, 0.5);
  e.put_f64(l.sample_off + 16, 0.0);
  e.put_f64(l.sample_off + 24, 0.0);  // interval 0: fires once at its start
  e.define("functionDAE", [&](FakeEngine& f) {
    if (f.get_i32(l.sample_active_off) != 0) f.put_f64(l.real_off, f.get_f64(l.real_off) + 1.0);
    return true;
  });
  e.define("functionUpdateRelations", [](FakeEngine&) { return true; });
  e.define("functionODE", [](FakeEngine&) { return true; });
  quarbel::Result<d::Samples> samples = d::Samples::load(e, 0, l, 0.0);
  ASSERT_TRUE(samples);
  quarbel::Result<d::EventResult> r = d::event_update(e, 0, l, &*samples, 0.0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->states_changed);
  EXPECT_EQ(e.calls("functionODE"), 0);
  EXPECT_TRUE(r->has_next);
  EXPECT_EQ(r->next, 0.5);
  EXPECT_EQ(samples->next[1], kInf);
}

// The stage while the model runs, and after the update, on success and on error.
TEST_F(Events, ErrorStageIsFourDuringTheUpdateAndRestoredAfterwards) {
  const Layout l = Layout::build(counts(), {});
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    FakeEngine e(l);
    const std::uint32_t at = e.error_stage_addr();
    e.put_i32(at, 5);
    e.put_i32(at + 4, 1);
    std::vector<std::int32_t> seen;
    e.define("functionUpdateRelations", [](FakeEngine&) { return true; });
    e.define("functionDAE", [&](FakeEngine& f) {
      seen.push_back(f.get_i32(at));
      return !fail;
    });
    d::stores().throw_past_step = false;
    quarbel::Result<d::EventResult> r = d::event_update(e, 0, l, nullptr, 2.0);
    EXPECT_EQ(seen, std::vector<std::int32_t>{4});
    EXPECT_EQ(bool(r), !fail);
    if (fail) {
      EXPECT_EQ(r.error().message, "assertion failed");
    }
    EXPECT_EQ(e.get_i32(at), 5);
    EXPECT_EQ(e.get_i32(at + 4), 1);
    EXPECT_EQ(d::stores().throw_past_step, fail);
    EXPECT_TRUE(d::stores().event_while_held);
  }
}

TEST_F(Events, NonlinearFailureDuringTheUpdateFails) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  e.put_i32(l.failed_nls_off, 7);  // cleared at the start of the update
  e.define("functionUpdateRelations", [](FakeEngine&) { return true; });
  e.define("functionDAE", [&](FakeEngine& f) {
    f.put_i32(l.failed_nls_off, 3);
    return true;
  });
  quarbel::Result<d::EventResult> r = d::event_update(e, 0, l, nullptr, 2.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "assertion failed");
}

TEST_F(Events, UpdateDiscreteSystemClearsTheDiscreteWordInEveryCase) {
  const Layout l = Layout::build(counts(), {});
  for (const bool fail : {false, true}) {
    FakeEngine e(l);
    std::int32_t during = -1;
    e.define("functionUpdateRelations", [](FakeEngine&) { return true; });
    e.define("functionDAE", [&](FakeEngine& f) {
      during = f.get_i32(l.discrete_eval_off);
      f.put_i32(l.relation_off, 1);
      return !fail;
    });
    const quarbel::Status s = d::update_discrete_system(e, 0, l);
    EXPECT_EQ(bool(s), !fail);
    EXPECT_EQ(during, 1);
    EXPECT_EQ(e.get_i32(l.discrete_eval_off), 0);
    EXPECT_EQ(e.get_i32(l.relation_stored_off), fail ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Samples

class SampleTable : public Events {
 protected:
  void define(double start, double interval, double start2 = 0.0, double interval2 = 1.0) {
    engine.put_f64(layout.sample_off, start);
    engine.put_f64(layout.sample_off + 8, interval);
    engine.put_f64(layout.sample_off + 16, start2);
    engine.put_f64(layout.sample_off + 24, interval2);
    engine.define("functionDAE", [this](FakeEngine& f) {
      active.push_back(f.get_i32(layout.sample_active_off));
      return true;
    });
  }
  Layout layout = Layout::build(counts(), {});
  FakeEngine engine{layout};
  std::vector<std::int32_t> active;
};

TEST_F(SampleTable, LoadAndFire) {
  define(0.0, 0.1);
  quarbel::Result<d::Samples> s = d::Samples::load(engine, 0, layout, 0.35);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next[0], 0.4);
  EXPECT_EQ(s->flags_address, layout.sample_active_off);
  ASSERT_TRUE(s->fire(engine, 0, layout, 0.4));
  EXPECT_EQ(s->next[0], 0.5);
  EXPECT_EQ(active, std::vector<std::int32_t>{1});
  EXPECT_EQ(engine.get_i32(layout.sample_active_off), 0);
  EXPECT_EQ(engine.get_f64(0), 0.4);
  EXPECT_EQ(s->next[1], 1.0);  // the second sample (start 0, interval 1) was not due
}

TEST_F(SampleTable, StartAfterTheStartTimeIsKept) {
  define(2.5, 0.1, -1.0, 0.0);
  quarbel::Result<d::Samples> s = d::Samples::load(engine, 0, layout, 0.35);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next[0], 2.5);
  EXPECT_EQ(s->next[1], -1.0);  // interval 0: not advanced
}

TEST_F(SampleTable, IntervalZeroFiresOnce) {
  define(0.25, 0.0, 100.0, 1.0);
  quarbel::Result<d::Samples> s = d::Samples::load(engine, 0, layout, 0.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next_time(), 0.25);
  ASSERT_TRUE(s->fire(engine, 0, layout, 0.25));
  EXPECT_EQ(s->next[0], kInf);
  EXPECT_EQ(s->next_time(), 100.0);
}

TEST_F(SampleTable, TimerDueWithinTheToleranceFires) {
  define(0.0, 0.1);
  quarbel::Result<d::Samples> s = d::Samples::load(engine, 0, layout, 0.0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->fire(engine, 0, layout, 0.1 - 5e-15));
  EXPECT_EQ(s->next[0], 0.1);
  ASSERT_TRUE(s->fire(engine, 0, layout, 0.1 - 5e-15));
  EXPECT_EQ(s->next[0], 0.2);
}

TEST_F(SampleTable, LongRunFiresAtTheProductsWithoutDrift) {
  define(0.0, 0.1, 0.3, 0.7);
  quarbel::Result<d::Samples> s = d::Samples::load(engine, 0, layout, 0.0);
  ASSERT_TRUE(s);
  for (int k = 0; k < 10000; ++k) {
    ASSERT_EQ(s->next[0], k * 0.1) << k;
    ASSERT_TRUE(s->fire(engine, 0, layout, s->next[0]));
  }
  // The second sample fired whenever its time had come; its times are 0.3 + k 0.7.
  for (int k = 0; s->next[1] < 1000.0; ++k) {
    ASSERT_EQ(s->next[1], k * 0.7 + 0.3) << k;
    ASSERT_TRUE(s->fire(engine, 0, layout, s->next[1]));
  }
}

TEST_F(SampleTable, RefreshAsksOnlyWhenTheAnswerMayHaveChanged) {
  define(5.0, 1.0, 6.0, 1.0);
  double announce = 0.7;
  engine.define("functionNextTimeEvent", [&](FakeEngine& f) {
    EXPECT_EQ(f.get_f64(0), 0.25);
    f.put_f64(0, announce);
    return true;
  });
  engine.put_f64(0, 9.0);
  quarbel::Result<d::Samples> s = d::Samples::load(engine, 0, layout, 0.0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->refresh(engine, 0, 0.25));
  EXPECT_EQ(s->next_model_event, 0.7);
  EXPECT_EQ(engine.get_f64(0), 9.0);  // the model time is put back
  ASSERT_TRUE(s->refresh(engine, 0, 0.25));
  EXPECT_EQ(engine.calls("functionNextTimeEvent"), 1);
  EXPECT_EQ(s->next_time(), 0.7);
  // An event raises the epoch: the model is asked again.
  d::DISCRETE_EPOCH.fetch_add(1);
  announce = 5.0;
  s->horizon = 5.0;  // an announcement at the horizon is ignored
  ASSERT_TRUE(s->refresh(engine, 0, 0.25));
  EXPECT_EQ(engine.calls("functionNextTimeEvent"), 2);
  EXPECT_EQ(s->next_model_event, kInf);
  EXPECT_EQ(engine.get_f64(0), 9.0);
  // An answer not later than t is no event either.
  s->refreshed = false;
  announce = 0.25;
  ASSERT_TRUE(s->refresh(engine, 0, 0.25));
  EXPECT_EQ(s->next_model_event, kInf);
}

TEST_F(SampleTable, RefreshPutsTheTimeBackWhenTheModelFails) {
  define(0.0, 1.0);
  engine.define("functionNextTimeEvent", [](FakeEngine& f) {
    f.put_f64(0, 3.0);
    return false;
  });
  engine.put_f64(0, 9.0);
  quarbel::Result<d::Samples> s = d::Samples::load(engine, 0, layout, 0.0);
  ASSERT_TRUE(s);
  const quarbel::Status r = s->refresh(engine, 0, 0.25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "assertion failed");
  EXPECT_EQ(engine.get_f64(0), 9.0);
  EXPECT_FALSE(s->refreshed);
}

TEST_F(SampleTable, RefreshWithoutTheModelFunctionGivesNoEvent) {
  define(0.0, 1.0);
  engine.put_f64(0, 0.5);
  quarbel::Result<d::Samples> s = d::Samples::load(engine, 0, layout, 0.0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->refresh(engine, 0, 0.25));
  // The time read back is the t written: not later than t.
  EXPECT_EQ(s->next_model_event, kInf);
  EXPECT_EQ(engine.get_f64(0), 0.5);
}

TEST(SamplesNextTime, NanNeverWins) {
  d::Samples s;
  s.next = {std::nan(""), 3.0, std::nan("")};
  s.next_model_event = std::nan("");
  EXPECT_EQ(s.next_time(), 3.0);
  s.next = {};
  EXPECT_TRUE(std::isnan(s.next_time()));
  s.next = {kInf};
  s.next_model_event = 2.0;
  EXPECT_EQ(s.next_time(), 2.0);
}

// ---------------------------------------------------------------------------------------------
// Relations and zero crossings

struct SignCase {
  const char* name;
  double pre;
  double now;
  bool crossed;
};

constexpr SignCase kSigns[] = {
    {"NegZeroToZero", -0.0, 0.0, false},
    {"NanToZero", std::numeric_limits<double>::quiet_NaN(), 0.0, false},
    {"ZeroToNan", 0.0, std::numeric_limits<double>::quiet_NaN(), false},
    {"ZeroToTiny", 0.0, 1e-300, true},
    {"TinyNegToTinyPos", -1e-300, 1e-300, true},
    {"PosToPos", 2.0, 1.0, false},
    {"NegToZero", -1.0, 0.0, true},
    {"NanToNeg", std::numeric_limits<double>::quiet_NaN(), -1.0, true},
};

class SignClass : public Events, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SignClass, SaveZeroCrossingsSeesChangedClasses) {
  const SignCase& c = GetParam();
  const Layout l = Layout::build(counts(), {});
  for (const bool marked : {false, true}) {
    FakeEngine e(l);
    e.put_f64(l.zc_off + 8, c.pre);
    e.define("functionZeroCrossings", [&](FakeEngine& f) {
      EXPECT_EQ(f.zc_target(), l.zc_off);
      EXPECT_EQ(f.get_i32(l.relation_mark_off), marked ? 1 : 0);
      f.put_f64(l.zc_off + 8, c.now);
      return true;
    });
    quarbel::Result<std::vector<std::uint32_t>> r = d::save_zero_crossings(e, 0, l, marked);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.crossed ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
    const double pre = e.get_f64(l.zc_pre_off + 8);
    EXPECT_TRUE(std::memcmp(&pre, &c.pre, 8) == 0);
    EXPECT_EQ(e.get_i32(l.relation_mark_off), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Signs, SignClass, ::testing::ValuesIn(kSigns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZcCrossedIdx, ExactlyOneNegative) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> prev = {-1.0, 1.0, -0.0, nan, -2.0, 5.0};
  const std::vector<double> cur = {1.0, -1.0, 0.0, -1.0, -1.0};
  EXPECT_EQ(d::zc_crossed_idx(prev, cur), (std::vector<std::uint32_t>{0, 1, 3}));
}

// The relation copies and the relation-mark word after each operation.
TEST_F(Events, RelationCopiesAndMarks) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  const auto put = [&](std::uint32_t off, std::int32_t a, std::int32_t b) {
    e.put_i32(off, a);
    e.put_i32(off + 4, b);
  };
  const auto get = [&](std::uint32_t off) {
    return std::vector<std::int32_t>{e.get_i32(off), e.get_i32(off + 4)};
  };
  e.define("functionUpdateRelations", [&](FakeEngine&) {
    put(l.relation_off, 1, 0);
    return true;
  });
  ASSERT_TRUE(d::refresh_relations(e, 0, l));
  EXPECT_EQ(get(l.relation_pre_off), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(get(l.relation_stored_off), (std::vector<std::int32_t>{1, 0}));
  put(l.relation_off, 0, 1);
  ASSERT_TRUE(d::update_relations_pre(e, 0, l));
  EXPECT_EQ(get(l.relation_pre_off), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(get(l.relation_stored_off), (std::vector<std::int32_t>{1, 0}));
  ASSERT_TRUE(d::store_relations(e, 0, l));
  EXPECT_EQ(get(l.relation_stored_off), (std::vector<std::int32_t>{0, 1}));
  e.put_i32(l.relation_mark_off, 1);
  ASSERT_TRUE(d::discard_relations_outside(e, 0, l));
  EXPECT_EQ(get(l.relation_marked_off), (std::vector<std::int32_t>{-1, -1}));
  EXPECT_EQ(e.get_i32(l.relation_mark_off), 0);
  // The model marks relation 1 as stored during the marked evaluation.
  e.define("functionZeroCrossings", [&](FakeEngine& f) {
    EXPECT_EQ(f.get_i32(l.relation_mark_off), 1);
    put(l.relation_marked_off, -1, 1);
    return true;
  });
  ASSERT_TRUE(d::zero_crossings_marked(e, 0, l));
  EXPECT_EQ(e.get_i32(l.relation_mark_off), 0);
  put(l.relation_settled_off, 0, 0);
  ASSERT_TRUE(d::update_relations_settled(e, 0, l));
  // stored (0, 1), settled (0, 0), marked (-1, 1): entry 0 equal and kept, entry 1 settles.
  EXPECT_EQ(get(l.relation_settled_off), (std::vector<std::int32_t>{0, 1}));
  // With the mark word set, a changed entry becomes -1.
  put(l.relation_stored_off, 1, 1);
  e.put_i32(l.relation_mark_off, 1);
  ASSERT_TRUE(d::update_relations_settled(e, 0, l));
  EXPECT_EQ(get(l.relation_settled_off), (std::vector<std::int32_t>{-1, 1}));
  EXPECT_EQ(e.get_i32(l.relation_mark_off), 0);
  // A failing marked evaluation leaves the word at 1.
  e.define("functionZeroCrossings", [](FakeEngine&) { return false; });
  EXPECT_FALSE(d::zero_crossings_marked(e, 0, l));
  EXPECT_EQ(e.get_i32(l.relation_mark_off), 1);
}

struct SizeCase {
  const char* name;
  std::uint32_t zero_crossings;
  std::uint32_t relations;
};

constexpr SizeCase kSizes[] = {
    {"Small", 3, 4}, {"Zc64Rel85", 64, 85}, {"Zc65Rel86", 65, 86}, {"Zc200Rel300", 200, 300}};

class Buffers : public Events, public ::testing::WithParamInterface<SizeCase> {};

// Direct pages and pages behind the slow path give the same answers for every size.
TEST_P(Buffers, DirectAndSlowPagesAgree) {
  LayoutCounts c;
  c.zero_crossings = GetParam().zero_crossings;
  c.relations = GetParam().relations;
  const Layout l = Layout::build(c, {});
  std::vector<std::vector<std::uint32_t>> crossings;
  std::vector<std::vector<std::int32_t>> settled;
  for (const bool direct : {true, false}) {
    Options o = FakeEngine::options_for(l);
    o.has_page_map = direct;
    FakeEngine e(o);
    const std::uint32_t z = c.zero_crossings;
    const std::uint32_t r = c.relations;
    for (std::uint32_t i = 0; i < z; ++i) e.put_f64(l.zc_off + 8 * i, (i % 3) - 1.0);
    for (std::uint32_t i = 0; i < r; ++i) {
      e.put_i32(l.relation_stored_off + 4 * i, static_cast<std::int32_t>(i % 2));
      e.put_i32(l.relation_settled_off + 4 * i, static_cast<std::int32_t>(i % 3 == 0));
    }
    e.define("functionZeroCrossings", [&](FakeEngine& f) {
      for (std::uint32_t i = 0; i < z; ++i) f.put_f64(l.zc_off + 8 * i, (i % 5) - 2.0);
      for (std::uint32_t i = 0; i < r; i += 4) f.put_i32(l.relation_marked_off + 4 * i, 1);
      return true;
    });
    quarbel::Result<std::vector<std::uint32_t>> x = d::save_zero_crossings(e, 0, l, true);
    ASSERT_TRUE(x);
    crossings.push_back(*x);
    // A second settle reads the marks the evaluation wrote.
    ASSERT_TRUE(d::update_relations_settled(e, 0, l));
    std::vector<std::int32_t> s;
    for (std::uint32_t i = 0; i < r; ++i) s.push_back(e.get_i32(l.relation_settled_off + 4 * i));
    settled.push_back(s);
    if (!direct) {
      EXPECT_GT(e.read_calls, 0);
    }
  }
  EXPECT_EQ(crossings[0], crossings[1]);
  EXPECT_EQ(settled[0], settled[1]);
  // Independent count: the classes (i % 3) - 1 against (i % 5) - 2.
  std::size_t expected = 0;
  const auto cls = [](double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); };
  for (std::uint32_t i = 0; i < c.zero_crossings; ++i) {
    expected += cls((i % 3) - 1.0) != cls((i % 5) - 2.0);
  }
  EXPECT_EQ(crossings[0].size(), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Buffers, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Events, UpdateZeroCrossingsEvaluatesThenReads) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  e.put_i32(l.discrete_eval_off, 1);
  e.put_i32(l.failed_nls_off, 2);
  e.define("functionODE", [&](FakeEngine& f) {
    EXPECT_EQ(f.get_f64(0), 0.75);
    EXPECT_EQ(f.get_i32(l.discrete_eval_off), 0);
    EXPECT_EQ(f.get_i32(l.failed_nls_off), 0);
    return true;
  });
  e.define("functionZeroCrossings", [&](FakeEngine& f) {
    f.put_f64(l.zc_off, -3.0);
    f.put_f64(l.zc_off + 8, 4.0);
    return true;
  });
  std::vector<double> out(2);
  ASSERT_TRUE(d::update_zero_crossings(e, 0, l, out, 0.75, false, false));
  EXPECT_EQ(out, (std::vector<double>{-3.0, 4.0}));
  EXPECT_EQ(e.calls("functionODE"), 1);
}

TEST_F(Events, SpatialMarkAfterContinuousEvaluationIsAnAssertion) {
  quarbel_sim_meta::LayoutOptions o;
  o.has_spatial = 1;
  const Layout l = Layout::build(counts(), o);
  FakeEngine e(l);
  EXPECT_TRUE(d::eval_continuous(e, 0, l));
  e.spatial_answer = true;
  const quarbel::Status s = d::eval_continuous(e, 0, l);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "assertion failed");
}

TEST_F(Events, SeedPreFromLiveCopiesWhenTheEngineDoesNot) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  e.copies_pre = false;
  e.put_f64(l.real_off + 8, 2.5);
  e.put_i32(l.int_var_off + 4, 9);
  e.put_i32(l.bool_var_off, 1);
  e.strings = {};
  ASSERT_TRUE(d::seed_pre_from_live(e, 0, l));
  EXPECT_EQ(e.get_f64(l.pre_real_off + 8), 2.5);
  EXPECT_EQ(e.get_i32(l.pre_int_off + 4), 9);
  EXPECT_EQ(e.get_i32(l.pre_bool_off), 1);
}

struct ToleranceCase {
  const char* name;
  double tolerance;
  double written;
  const char* text;
};

const ToleranceCase kTolerances[] = {
    {"Typical", 1e-6, 1e-10, "1.000000e-10"},
    {"Tiny", 1e-20, 1e-16, "1.000000e-16"},
    {"Zero", 0.0, 1e-10, "1.000000e-10"},
    {"Negative", -1.0, 1e-10, "1.000000e-10"},
    {"Nan", std::numeric_limits<double>::quiet_NaN(), 1e-10, "1.000000e-10"},
    {"Large", 0.25, 0.25 * 1e-4, "2.500000e-05"},
};

class Tolerance : public Events, public ::testing::WithParamInterface<ToleranceCase> {};

TEST_P(Tolerance, WritesAndLogsTheHysteresis) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  qbxlog::set_mask(bit(LOG_EVENTS_V));
  ASSERT_TRUE(d::set_zc_tolerance(e, 0, l, GetParam().tolerance));
  EXPECT_EQ(e.get_f64(l.zc_tolerance_off), GetParam().written);
  EXPECT_EQ(texts(log()),
            std::vector<std::string>{std::string("Set tolerance for zero-crossing hysteresis to: ") +
                                     GetParam().text});
}

INSTANTIATE_TEST_SUITE_P(Values, Tolerance, ::testing::ValuesIn(kTolerances),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Logs

TEST_F(Events, TimeAndStateEventLogs) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  d::Samples s;
  s.next = {0.5, 0.5 + 1e-15, 0.7};
  s.start = {0.0, 0.5, 0.1};
  s.interval = {0.25, 1.5, 0.3};
  e.sample_indices = {7};  // the engine knows entry 0 only
  const std::uint32_t indices[] = {0, 12};
  qbxlog::set_mask(bit(LOG_EVENTS));
  d::log_time_event(e, s, indices, 0.5);
  qbxlog::close(LOG_EVENTS);
  const std::string names[] = {"x - 1", "y"};
  const std::uint32_t crossed[] = {0, 1, 5};
  d::log_state_event(crossed, names, 1.0 / 3.0);
  qbxlog::close(LOG_EVENTS);
  EXPECT_EQ(texts(log()), (std::vector<std::string>{"time event at time=0.5",
                                                    "| [7] sample(0, 0.25)",
                                                    "| [12] sample(0.5, 1.5)",
                                                    "state event at time=0.333333333333",
                                                    "| [6] ", "| [2] y", "| [1] x - 1"}));
  qbxlog::set_mask(0);
  d::log_time_event(e, s, indices, 0.5);
  EXPECT_EQ(log(), "");
}

TEST_F(Events, EventStatusAndDiscreteChangeLogs) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  d::install_event_dump(meta_of(l));
  e.put_f64(0, 0.125);
  e.put_i32(l.relation_pre_off, 1);
  e.put_i32(l.relation_off + 4, 1);
  e.put_f64(l.zc_pre_off, 2.0);
  e.put_f64(l.zc_off + 8, 1e-300);
  qbxlog::set_mask(bit(LOG_EVENTS_V));
  ASSERT_TRUE(d::log_event_status(e, 0, l, LOG_EVENTS_V));
  EXPECT_EQ(texts(log()), (std::vector<std::string>{
                              "status of relations at time=0.125",
                              "| [1] (pre:  true) false = x > 1",
                              "| [2] (pre: false)  true = y < 0",
                              "status of zero crossings at time=0.125",
                              "| [1] (pre:  true) false = x - 1",
                              "| [2] (pre: false)  true = y"}));
  // One evaluation changes z, j and b and asks for a reinit of y.
  bool once = false;
  e.define("functionDAE", [&](FakeEngine& f) {
    if (once) return true;
    once = true;
    f.put_f64(l.real_off + 32, 1.5);
    f.put_i32(l.int_var_off + 4, -3);
    f.put_i32(l.bool_var_off, 1);
    f.pending_reinits.push_back({l.real_off + 8, 0.25});
    return true;
  });
  e.copies_pre = false;
  qbxlog::set_mask(bit(LOG_EVENTS) | bit(LOG_EVENTS_V));
  ASSERT_TRUE(d::iterate_discrete_from(e, 0, l, true, nullptr));
  const std::vector<std::string> lines = texts(log());
  ASSERT_GE(lines.size(), 6u) << log();
  EXPECT_EQ(lines[0], "reinit y = 0.25");
  EXPECT_EQ(lines[1], "check for discrete changes at time=0.125");
  EXPECT_EQ(lines[2], "| discrete var changed: z from 0 to 1.5");
  EXPECT_EQ(lines[3], "| discrete var changed: j from 0 to -3");
  EXPECT_EQ(lines[4], "| discrete var changed: b from false to true");
  // The second round logs the status first.
  EXPECT_EQ(lines[5], "status of relations at time=0.125");
}

TEST_F(Events, DumpCoversTheDiscreteScalarsInRanges) {
  const Layout l = Layout::build(counts(), {});
  const d::EventDump dump = d::EventDump::create(meta_of(l));
  ASSERT_EQ(dump.reals.size(), 1u);
  EXPECT_EQ(dump.reals[0].name, "z");
  EXPECT_EQ(dump.reals[0].value, l.real_off + 32);
  EXPECT_EQ(dump.reals[0].pre, l.pre_real_off + 32);
  ASSERT_EQ(dump.ints.size(), 2u);
  EXPECT_EQ(dump.ints[1].value, l.int_var_off + 4);
  ASSERT_EQ(dump.bools.size(), 1u);
  // Booleans, then integers, then reals: the booleans lie after the integer parameters, so the
  // integers start a new range.
  ASSERT_EQ(dump.ranges.size(), 3u);
  EXPECT_EQ(dump.ranges[0].offset, l.bool_var_off);
  EXPECT_EQ(dump.ranges[0].length, 4u);
  EXPECT_EQ(dump.ranges[1].offset, l.int_var_off);
  EXPECT_EQ(dump.ranges[1].length, 8u);
  EXPECT_EQ(dump.ranges[2].offset, l.real_off + 32);
  EXPECT_EQ(dump.ranges[2].length, 8u);
  EXPECT_EQ(dump.all_real_names.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Timers

double fake_ms = 0.0;
double fake_clock() { return fake_ms; }

TEST_F(Events, EventTimerRunsOncePerOutermostUpdate) {
  const Layout l = Layout::build(counts(), {});
  FakeEngine e(l);
  quarbel_sim_meta::rtclock::TIMER.store(&fake_clock);
  quarbel_sim_meta::rtclock::enable(true);
  e.define("functionUpdateRelations", [](FakeEngine&) { return true; });
  e.define("functionDAE", [](FakeEngine&) {
    fake_ms += 2.0;
    return true;
  });
  e.put_f64(l.sample_off + 8, 1.0);
  quarbel::Result<d::Samples> s = d::Samples::load(e, 0, l, 0.0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(d::event_update(e, 0, l, &*s, 0.0));  // a time event inside the update
  const quarbel_sim_meta::rtclock::Clocks* c = quarbel_sim_meta::rtclock::enabled();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->count[quarbel_sim_meta::rtclock::EVENTS], 1u);
  // Two evaluations of 2 ms: the samples' and the iteration's.
  EXPECT_EQ(c->accumulated[quarbel_sim_meta::rtclock::EVENTS], 4.0);
  EXPECT_EQ(c->count[quarbel_sim_meta::rtclock::DISCRETE], 1u);
  EXPECT_FALSE(c->event_running);
  quarbel_sim_meta::rtclock::enable(false);
  quarbel_sim_meta::rtclock::TIMER.store(nullptr);
}

}  // namespace
