// The clock readers of the FMI 3 entries over clock records written by hand into a fake
// engine's model memory: which references are clocks, which clocks tick at the model time, the
// decimal and fractional intervals, and the refusal of the setters and shift getters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_fmi3_wasm/me_state.hpp"
#include "quarbel_simulation_runtime/fmi3_clocks.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace w3 = quarbel_fmi3_wasm;
namespace cr = quarbel_simulation_runtime::fmi3_capi::clock_record;
using quarbel_sim_meta::FmiVr;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::fake_engine::FakeEngine;
using V = std::vector<std::uint32_t>;
namespace capi = quarbel_simulation_runtime::fmi3_capi;

// The log texts received since the last Clocks was built. The list is static because the log hook
// is a plain function that cannot carry a fixture, so each Clocks constructor empties it before a
// test looks at it.
std::vector<std::string>& sent() {
  static std::vector<std::string> texts;
  return texts;
}
void capture(std::uint8_t, std::string_view, std::string_view text) {
  sent().emplace_back(text);
}

// An instance state with `clocks` base clocks (true: an event clock), the time at value
// reference `time_vr` and one real variable at each value reference of `reals`.
struct Clocks {
  // Handed directly to the clock readers, so a test sets up a case by changing its engine memory
  // or its tables.
  w3::MeState<FakeEngine> s;

  // The layout has to exist before the engine, which is built from it, and before the reals, whose
  // addresses are taken from it. The clocks get no entry in the reference table: they are
  // described only by the layout counts and the metadata.
  Clocks(std::vector<bool> event_clocks, std::uint32_t time_vr, V reals = {}) {
    w3::init_logging("clocks", true);
    w3::LOG_HOOK.store(&capture);
    sent().clear();
    LayoutCounts c;
    c.other_reals = static_cast<std::uint32_t>(reals.size());
    c.base_clocks = static_cast<std::uint32_t>(event_clocks.size());
    c.subclocks = c.base_clocks;
    s.layout = Layout::build(c, {});
    s.engine = std::make_unique<FakeEngine>(s.layout);
    std::vector<FmiVr> list;
    for (std::size_t k = 0; k < reals.size(); ++k) {
      FmiVr r;
      r.value_reference = reals[k];
      // Each real takes an 8-byte slot, so the third one (k = 2) lies at real_off + 16.
      r.address = s.layout.real_off + 8 * static_cast<std::uint32_t>(k);
      r.element_count = 1;
      r.real = 1;
      list.push_back(r);
    }
    // The time entry is given no address here; time() writes the model time at offset 0.
    FmiVr t;
    t.value_reference = time_vr;
    t.element_count = 1;
    t.real = 1;
    list.push_back(t);
    // The time is pushed last but may belong before some of the reals, so the entries are put in
    // ascending order. With the time at 5 and reals at 0, 1 and 2 the table holds 0, 1, 2, 5, and
    // the gap at 3 and 4 is where the two clocks are.
    std::sort(list.begin(), list.end(),
              [](const FmiVr& a, const FmiVr& b) { return a.value_reference < b.value_reference; });
    s.vrs = w3::Vrs::create(list);
    // The position in the metadata is the clock index, the same index that at() uses to find a
    // record.
    for (const bool e : event_clocks) {
      quarbel_sim_meta::BaseClockMeta m;
      m.event_clock = e;
      s.meta.base_clocks.push_back(m);
    }
  }

  // Address of one field of a clock's record: the records follow each other at a stride of
  // cr::SIZE, so a field of clock 1 lies at base_clock_off + SIZE + offset.
  std::uint32_t at(std::uint32_t clock, std::uint32_t offset) const {
    return s.layout.base_clock_off + cr::SIZE * clock + offset;
  }
  void time(double t) { s.engine->put_f64(0, t); }
  // An activation record: count activations, the latest at `when`.
  void activated(std::uint32_t clock, std::int32_t count, double when) {
    // Both fields are written together because a tick depends on the pair: a matching time with a
    // count of 0 is no activation.
    s.engine->put_i32(at(clock, cr::COUNT), count);
    s.engine->put_f64(at(clock, cr::ACTIVATED_AT), when);
  }
};

// ---- Which references are clocks.

struct IndexCase {
  const char* name;
  std::uint32_t clocks;
  std::uint32_t time_vr;
  V reals;  // value references of real variables beside the time
  V refs;
  // In the order of `refs`, with a repeated reference giving a repeated index.
  std::vector<std::uint32_t> indices;  // empty with `refused`
  // Zero cannot stand for "no refusal", since reference 0 is itself refused when the time is at 0.
  // A case that expects success must therefore name the all-ones value.
  std::uint32_t refused = 0;           // the reference named in the refusal (none: 0xffffffff)
};
// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class ClockIndices : public testing::TestWithParam<IndexCase> {};

// With n clocks the first one has the reference time_vr - n, and the index is the distance from
// it. For two clocks and the time at 5, references 3 and 4 give the indices 0 and 1.
TEST_P(ClockIndices, AreTheReferencesJustBelowTheTime) {
  const IndexCase& c = GetParam();
  Clocks k(std::vector<bool>(c.clocks, false), c.time_vr, c.reals);
  const auto got = k.s.clock_indices(c.refs, "fmi3GetClock");
  if (c.refused == 0xffffffffu) {
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, c.indices);
    EXPECT_TRUE(sent().empty());
  } else {
    EXPECT_EQ(got.status, w3::fmi_types::Error);
    // One bad reference voids the whole request: for {0, 2} with the time at 2, the index of the
    // valid reference 0 is not returned either.
    EXPECT_TRUE(got.value.empty());
    EXPECT_EQ(sent(), std::vector<std::string>{"fmi3GetClock: value reference " +
                                               std::to_string(c.refused) +
                                               " is not a Clock of this FMU"});
  }
}

constexpr std::uint32_t NONE = 0xffffffffu;
// The edge cases are the time itself, a reference above it, a time at 0 with no room below, and
// three clocks under a time at 2, where time_vr - 3 would fall below zero. There even reference 1
// is refused, although it lies just below the time.
INSTANTIATE_TEST_SUITE_P(
    References, ClockIndices,
    testing::Values(
        IndexCase{"TwoClocksBelowTimeAtTwo", 2, 2, {}, {1, 0, 1}, {1, 0, 1}, NONE},
        IndexCase{"TheTimeIsNoClock", 2, 2, {}, {0, 2}, {}, 2},
        IndexCase{"AboveTheTimeIsNoClock", 2, 2, {}, {3}, {}, 3},
        IndexCase{"TimeAtZeroLeavesNoClock", 2, 0, {}, {0}, {}, 0},
        IndexCase{"FewerReferencesThanClocks", 3, 2, {}, {1}, {}, 1},
        IndexCase{"ClocksAfterVariables", 2, 5, {0, 1, 2}, {3, 4}, {0, 1}, NONE},
        IndexCase{"AVariableBelowTheClocks", 2, 5, {0, 1, 2}, {3, 2}, {}, 2},
        IndexCase{"NoClocksAtAll", 0, 2, {0}, {1}, {}, 1},
        IndexCase{"AnEmptyRequest", 2, 2, {}, {}, {}, NONE}),
    [](const testing::TestParamInfo<IndexCase>& i) { return std::string(i.param.name); });

// ---- Ticks.

TEST(ClockTicks, OnlyAClockActivatedAtTheModelTimeTicks) {
  Clocks k({false, true}, 2);
  k.time(0.3);
  struct Row {
    const char* what;
    std::int32_t count;
    double when;
    bool ticks;
  };
  // A comparison with NaN is false, so an activation time of NaN must not count as a match even
  // though the count is positive.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A tick needs a positive count and an activation time close to the model time. The rows put the
  // tolerance between 0.9e-10, which still ticks, and 1e-9, which no longer does.
  for (const Row& r : {Row{"activated now", 3, 0.3, true},
                       Row{"within 1e-10", 3, 0.3 + 0.9e-10, true},
                       Row{"1e-9 earlier", 3, 0.3 - 1e-9, false},
                       Row{"activated earlier", 2, 0.2, false},
                       Row{"never activated, time matching", 0, 0.3, false},
                       Row{"a negative count", -1, 0.3, false},
                       Row{"NaN activation time", 1, nan, false}}) {
    SCOPED_TRACE(r.what);
    k.activated(0, r.count, r.when);
    // The second clock is active in each row, so its result must stay true whatever the first
    // record holds. Both records are overwritten each time, which lets the rows share one fixture.
    k.activated(1, 1, 0.3);
    const auto got = capi::clock_ticks(k.s, V{0, 1});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, (std::vector<bool>{r.ticks, true}));
  }
}

// Reference 0 is a valid clock and comes first, yet its tick is not returned once 7 has been
// refused.
TEST(ClockTicks, ARefusedReferenceGivesNoValues) {
  Clocks k({false, false}, 2);
  const auto got = capi::clock_ticks(k.s, V{0, 7});
  EXPECT_EQ(got.status, w3::fmi_types::Error);
  EXPECT_TRUE(got.value.empty());
  EXPECT_EQ(sent(),
            std::vector<std::string>{"fmi3GetClock: value reference 7 is not a Clock of this FMU"});
}

// ---- Intervals.

TEST(ClockIntervals, PeriodicUnchangedEventClockNotYetKnownThenChanged) {
  Clocks k({false, true}, 2);
  k.s.engine->put_f64(k.at(0, cr::INTERVAL), 0.1);
  k.s.engine->put_f64(k.at(1, cr::INTERVAL), 9.0);  // not read for an event clock
  // Filled in before the event clock has any activation, so the first read shows that the count
  // decides: it answers 0.0 and not yet known rather than 0.25.
  k.s.engine->put_f64(k.at(1, cr::EVENT_INTERVAL), 0.25);
  auto before = capi::interval_decimals(k.s, V{0, 1});
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before.value.size(), 2u);
  EXPECT_EQ(before.value[0].interval, 0.1);
  EXPECT_EQ(before.value[0].qualifier, fmi3IntervalUnchanged);
  EXPECT_EQ(before.value[1].interval, 0.0);
  EXPECT_EQ(before.value[1].qualifier, fmi3IntervalNotYetKnown);
  k.activated(0, 4, 0.3);
  k.activated(1, 1, 0.3);
  // Asked in reverse order to show that the results follow the request and not the clock index.
  // The four activations of the periodic clock leave its interval unchanged.
  auto after = capi::interval_decimals(k.s, V{1, 0});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value[0].interval, 0.25);
  EXPECT_EQ(after.value[0].qualifier, fmi3IntervalChanged);
  EXPECT_EQ(after.value[1].interval, 0.1);
  EXPECT_EQ(after.value[1].qualifier, fmi3IntervalUnchanged);
  // Reference 2 is the time. The message starts with the name of the decimal getter, so each
  // reader reports under its own entry.
  EXPECT_EQ(capi::interval_decimals(k.s, V{2}).status, w3::fmi_types::Error);
  EXPECT_EQ(sent(), std::vector<std::string>{
                        "fmi3GetIntervalDecimal: value reference 2 is not a Clock of this FMU"});
}

// The 32-bit counter is sign-extended to 64 bits: -1 becomes 2^64 - 1 and not 4294967295. The
// qualifier is unchanged even for an event clock without an activation, unlike in the decimal
// reader.
TEST(ClockIntervals, FractionsWidenTheirSignAndStayUnchanged) {
  Clocks k({false, true}, 2);
  k.s.engine->put_i32(k.at(0, cr::COUNTER), 1);
  k.s.engine->put_i32(k.at(0, cr::RESOLUTION), 10);
  k.s.engine->put_i32(k.at(1, cr::COUNTER), -1);
  k.s.engine->put_i32(k.at(1, cr::RESOLUTION), 0);
  auto got = capi::interval_fractions(k.s, V{0, 1});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].counter, 1u);
  EXPECT_EQ(got.value[0].resolution, 10u);
  EXPECT_EQ(got.value[0].qualifier, fmi3IntervalUnchanged);
  EXPECT_EQ(got.value[1].counter, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(got.value[1].resolution, 0u);
  EXPECT_EQ(got.value[1].qualifier, fmi3IntervalUnchanged);
  EXPECT_EQ(capi::interval_fractions(k.s, V{5}).status, w3::fmi_types::Error);
  EXPECT_EQ(sent(), std::vector<std::string>{
                        "fmi3GetIntervalFraction: value reference 5 is not a Clock of this FMU"});
}

// ---- Refusals.

TEST(ClockRefusals, SettersPassOnlyEmptyRequests) {
  const fmi3ValueReference ref[] = {0};
  const double value[] = {0.5};
  const void* given[] = {value, value};
  // Its tail, subspan(1), is a list holding a single null array.
  const void* half[] = {value, nullptr};
  struct Row {
    const char* what;
    const fmi3ValueReference* refs;
    std::size_t n;
    std::span<const void* const> arrays;
    fmi3Status expected;
  };
  // A count of 0 passes whatever the pointers are. With a count above 0, given references are
  // refused, while null references pass as long as none of the arrays is null.
  for (const Row& r : {Row{"empty", ref, 0, given, fmi3OK},
                       Row{"empty without arrays", nullptr, 0, std::span(half).subspan(1), fmi3OK},
                       Row{"one clock", ref, 1, std::span(given).first(1), fmi3Error},
                       Row{"one clock, both arrays", ref, 1, given, fmi3Error},
                       Row{"null references, arrays given", nullptr, 2, given, fmi3OK},
                       Row{"null references, one array null", nullptr, 2, half, fmi3Error},
                       Row{"null references, the value array null", nullptr, 1,
                           std::span(half).subspan(1), fmi3Error}}) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(capi::refuse_clock_setter(r.refs, r.n, r.arrays), r.expected);
  }
}

// The getter is judged by its count alone, so no reference or array is needed here.
TEST(ClockRefusals, ShiftGettersPassOnlyEmptyRequests) {
  EXPECT_EQ(capi::refuse_shift_getter(0), fmi3OK);
  EXPECT_EQ(capi::refuse_shift_getter(1), fmi3Error);
  EXPECT_EQ(capi::refuse_shift_getter(2), fmi3Error);
}

}  // namespace
