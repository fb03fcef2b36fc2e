// The FMI 3 clock, interval and shift entries on the two-clock kit FMU loaded by the test host: a
// periodic clock of 0.1 s declared with intervalCounter 1 and resolution 10 (value reference 6)
// and an event clock (7), the time at 8.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
using kit_fmu::messages;

// TIME doubles as the nearest non-clock reference above the pair, which the rejection test relies
// on.
constexpr fmi3ValueReference PERIODIC = 6, EVENT = 7, TIME = 8;

// Gives each test its own freshly loaded FMU and Model Exchange instance, left in Initialization
// Mode. A test that needs Event Mode calls to_event_mode() itself. A fatal failure in SetUp keeps
// the test body from running, so the bodies use fmu and inst without null checks.
class TwoClocks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = host::Fmu::load(kit_fmus().at("TwoClocks"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    fmu = std::move(*loaded);
    auto made = fmu->instantiate(host::Interface::ModelExchange);
    ASSERT_TRUE(made) << made.error().message;
    inst = std::move(*made);
    // No tolerance and no stop time are defined, so the values beside those two false flags carry
    // no meaning; the start time is 0.0.
    ASSERT_EQ(f().fmi3EnterInitializationMode(handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  }
  // Works once per instance, since Initialization Mode can be left only once. A failed ASSERT
  // returns from this helper alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  // Clearing the log drops whatever was written up to the transition, so later message checks see
  // only the calls that follow.
  void to_event_mode() {
    ASSERT_EQ(f().fmi3ExitInitializationMode(handle()), fmi3OK);
    inst->log().clear();
  }
  const host::Functions& f() const { return fmu->functions(); }
  fmi3Instance handle() const { return inst->handle(); }

  // Members are destroyed in reverse order, so the instance goes before the Fmu that made it. Keep
  // fmu declared first.
  std::unique_ptr<host::Fmu> fmu;
  std::unique_ptr<host::Instance> inst;
};

TEST_F(TwoClocks, TheDescriptionPutsTheClocksJustBelowTheTime) {
  const host::Variable* periodic = fmu->description().find(PERIODIC);
  const host::Variable* event = fmu->description().find(EVENT);
  ASSERT_NE(periodic, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(periodic->type, "Clock");
  EXPECT_EQ(event->type, "Clock");
  const host::Variable* time = fmu->description().find(TIME);
  // The time may be absent from the description; if it is listed, it must not be a clock.
  if (time != nullptr) {
    EXPECT_NE(time->type, "Clock");
  }
}

TEST_F(TwoClocks, OnlyTheClockReferencesAreClocks) {
  ASSERT_NO_FATAL_FAILURE(to_event_mode());
  // 5 and 8 sit directly on either side of the clocks 6 and 7, so a range check that is off by one
  // at either end fails here; 9 and 0 lie further out.
  for (const fmi3ValueReference ref :
       {TIME, TIME + 1, fmi3ValueReference{5}, fmi3ValueReference{0}}) {
    SCOPED_TRACE(ref);
    inst->log().clear();
    // Both start values differ from what a successful read of these clocks gives (false, and 0.1
    // or 0.0), so a stray write shows up below.
    fmi3Clock tick[1] = {true};
    fmi3Float64 interval[1] = {-7.0};
    EXPECT_EQ(f().fmi3GetClock(handle(), &ref, 1, tick), fmi3Error);
    EXPECT_EQ(f().fmi3GetIntervalDecimal(handle(), &ref, 1, interval, nullptr), fmi3Error);
    const std::string r = std::to_string(ref);
    // The whole log is compared: one message per refused call, in call order. This is why it is
    // cleared on every round.
    EXPECT_EQ(messages(*inst),
              (std::vector<std::string>{
                  "fmi3GetClock: value reference " + r + " is not a Clock of this FMU",
                  "fmi3GetIntervalDecimal: value reference " + r + " is not a Clock of this FMU"}));
    EXPECT_TRUE(tick[0]);
    EXPECT_EQ(interval[0], -7.0);
  }
}

TEST_F(TwoClocks, NoClockTicksBeforeItsFirstActivation) {
  ASSERT_NO_FATAL_FAILURE(to_event_mode());
  const fmi3ValueReference refs[] = {PERIODIC, EVENT};
  // Starting from true proves that the call writes false rather than leaving the array alone.
  fmi3Clock ticks[2] = {true, true};
  EXPECT_EQ(f().fmi3GetClock(handle(), refs, 2, ticks), fmi3OK);
  EXPECT_FALSE(ticks[0]);
  EXPECT_FALSE(ticks[1]);
  // A null reference array with a non-zero count is an empty list against that count.
  EXPECT_EQ(f().fmi3GetClock(handle(), nullptr, 2, ticks), fmi3Error);
  EXPECT_EQ(f().fmi3GetClock(handle(), refs, 2, nullptr), fmi3Error);
  // The two refusals above show only in the status; unlike a wrong reference, they log nothing.
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
}

TEST_F(TwoClocks, DecimalIntervalsInInitializationAndEventMode) {
  // Initialization Mode has to come first, because both passes share one instance and the
  // transition goes one way.
  for (const bool event_mode : {false, true}) {
    SCOPED_TRACE(event_mode ? "Event Mode" : "Initialization Mode");
    if (event_mode) {
      ASSERT_NO_FATAL_FAILURE(to_event_mode());
    }
    const fmi3ValueReference refs[] = {PERIODIC, EVENT};
    fmi3Float64 intervals[2] = {-7.0, -7.0};
    // Neither clock reports fmi3IntervalChanged, so both entries must be overwritten to pass.
    fmi3IntervalQualifier qualifiers[2] = {fmi3IntervalChanged, fmi3IntervalChanged};
    ASSERT_EQ(f().fmi3GetIntervalDecimal(handle(), refs, 2, intervals, qualifiers), fmi3OK);
    // Exact comparison holds: 1 / 10 in double arithmetic rounds to the same value as the literal
    // 0.1.
    EXPECT_EQ(intervals[0], 0.1);
    EXPECT_EQ(qualifiers[0], fmi3IntervalUnchanged);
    // The event clock's entry is still written, as 0.0; the qualifier tells the caller that this
    // is no real interval.
    EXPECT_EQ(intervals[1], 0.0);
    EXPECT_EQ(qualifiers[1], fmi3IntervalNotYetKnown);
    // A null reference array with a non-zero count writes nothing.
    fmi3Float64 untouched[2] = {-7.0, -7.0};
    // The status is fmi3OK here, while fmi3GetClock answers the same null array with fmi3Error.
    EXPECT_EQ(f().fmi3GetIntervalDecimal(handle(), nullptr, 2, untouched, qualifiers), fmi3OK);
    EXPECT_EQ(untouched[0], -7.0);
    // Null arrays are skipped.
    EXPECT_EQ(f().fmi3GetIntervalDecimal(handle(), refs, 2, nullptr, nullptr), fmi3OK);
  }
  // to_event_mode() emptied the log at the start of the second pass, so this covers the Event Mode
  // calls.
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
}

TEST_F(TwoClocks, FractionalIntervalsAsDeclared) {
  const fmi3ValueReference refs[] = {PERIODIC};
  fmi3UInt64 counters[1] = {99}, resolutions[1] = {99};
  fmi3IntervalQualifier qualifiers[1] = {fmi3IntervalChanged};
  ASSERT_EQ(f().fmi3GetIntervalFraction(handle(), refs, 1, counters, resolutions, qualifiers),
            fmi3OK);
  // Counter over resolution, 1 / 10, is the same 0.1 s that the decimal getter reports.
  EXPECT_EQ(counters[0], 1u);
  EXPECT_EQ(resolutions[0], 10u);
  EXPECT_EQ(qualifiers[0], fmi3IntervalUnchanged);
  // A null counter array still fills the rest.
  resolutions[0] = 99;
  qualifiers[0] = fmi3IntervalChanged;
  ASSERT_EQ(f().fmi3GetIntervalFraction(handle(), refs, 1, nullptr, resolutions, qualifiers),
            fmi3OK);
  EXPECT_EQ(resolutions[0], 10u);
  EXPECT_EQ(qualifiers[0], fmi3IntervalUnchanged);
}

// The setters and the shift getters refuse a request for a valid clock and change nothing; the
// empty request passes.
TEST_F(TwoClocks, SettersAndShiftGettersRefuseAndWriteNothing) {
  const fmi3ValueReference refs[] = {PERIODIC};
  const fmi3Float64 half[] = {0.5};
  // 1 / 20 is 0.05 s and half is 0.5 s; both differ from the declared 0.1 s, so a setter that took
  // effect would change the interval read back below.
  const fmi3UInt64 one[] = {1}, twenty[] = {20};
  fmi3Float64 shifts[1] = {-7.0};
  fmi3UInt64 counters[1] = {99}, resolutions[1] = {99};
  EXPECT_EQ(f().fmi3SetIntervalDecimal(handle(), refs, 1, half), fmi3Error);
  EXPECT_EQ(f().fmi3SetIntervalDecimal(handle(), refs, 0, half), fmi3OK);
  // For the setters, null references beside a real value array count as an empty request and pass;
  // with the values null as well, the call fails.
  EXPECT_EQ(f().fmi3SetIntervalDecimal(handle(), nullptr, 1, half), fmi3OK);
  EXPECT_EQ(f().fmi3SetIntervalDecimal(handle(), nullptr, 1, nullptr), fmi3Error);
  EXPECT_EQ(f().fmi3SetIntervalFraction(handle(), refs, 1, one, twenty), fmi3Error);
  EXPECT_EQ(f().fmi3SetShiftDecimal(handle(), refs, 1, half), fmi3Error);
  EXPECT_EQ(f().fmi3SetShiftFraction(handle(), refs, 1, one, twenty), fmi3Error);
  EXPECT_EQ(f().fmi3SetShiftFraction(handle(), refs, 0, one, twenty), fmi3OK);
  EXPECT_EQ(f().fmi3SetShiftFraction(handle(), nullptr, 1, one, nullptr), fmi3Error);
  EXPECT_EQ(f().fmi3GetShiftDecimal(handle(), refs, 1, shifts), fmi3Error);
  // The shift getter differs from the setters: null references with a count of 1 are an error even
  // though the output array is valid.
  EXPECT_EQ(f().fmi3GetShiftDecimal(handle(), nullptr, 1, shifts), fmi3Error);
  EXPECT_EQ(f().fmi3GetShiftFraction(handle(), refs, 1, counters, resolutions), fmi3Error);
  EXPECT_EQ(f().fmi3GetShiftDecimal(handle(), refs, 0, shifts), fmi3OK);
  EXPECT_EQ(shifts[0], -7.0);
  EXPECT_EQ(counters[0], 99u);
  EXPECT_EQ(resolutions[0], 99u);
  // The interval is what it was.
  fmi3Float64 interval[1] = {-7.0};
  ASSERT_EQ(f().fmi3GetIntervalDecimal(handle(), refs, 1, interval, nullptr), fmi3OK);
  EXPECT_EQ(interval[0], 0.1);
  ASSERT_NO_FATAL_FAILURE(to_event_mode());
  const fmi3Clock on[] = {true};
  // Even in Event Mode the periodic clock cannot be activated from outside, and the read below
  // confirms that it still does not tick.
  EXPECT_EQ(f().fmi3SetClock(handle(), refs, 1, on), fmi3Error);
  EXPECT_EQ(f().fmi3SetClock(handle(), refs, 0, on), fmi3OK);
  EXPECT_EQ(f().fmi3SetClock(handle(), nullptr, 1, on), fmi3OK);
  EXPECT_EQ(f().fmi3SetClock(handle(), nullptr, 1, nullptr), fmi3Error);
  fmi3Clock tick[1] = {true};
  ASSERT_EQ(f().fmi3GetClock(handle(), refs, 1, tick), fmi3OK);
  EXPECT_FALSE(tick[0]);
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
}

}  // namespace
