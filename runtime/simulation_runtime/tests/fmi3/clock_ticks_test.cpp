// The ticks and intervals of the two-clock kit FMU's clocks through the FMI 3 entries, the
// clocks fired by the FMU itself: the periodic clock of 0.1 s in model exchange at its event
// times, the event clock by activations of its partition in scheduled execution.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
using kit_fmu::messages;

// The order PERIODIC, EVENT is kept in the reference arrays below, so index 0 of a result belongs
// to the periodic clock and index 1 to the event clock.
constexpr fmi3ValueReference PERIODIC = 6, EVENT = 7;

// Reads both clocks in one call and returns them in the order {PERIODIC, EVENT}. The output starts
// as true, so a false in the result must have been written by the entry. A failed call is recorded
// without ending the test.
std::vector<bool> ticks(host::Instance& i) {
  const fmi3ValueReference refs[] = {PERIODIC, EVENT};
  fmi3Clock out[2] = {true, true};
  EXPECT_EQ(i.f().fmi3GetClock(i.handle(), refs, 2, out), fmi3OK);
  return {out[0], out[1]};
}

// Runs a single discrete update and hands back its status. The flags and the next event time are
// dropped, so a caller learns nothing about a wish for another update and does not iterate.
fmi3Status update(host::Instance& i) {
  fmi3Boolean again = false, terminate = false, nominals = false, values = false, defined = false;
  double next = 0.0;
  return i.f().fmi3UpdateDiscreteStates(i.handle(), &again, &terminate, &nominals, &values,
                                        &defined, &next);
}

TEST(TwoClockTicks, ThePeriodicClockTicksAtItsEventsInModelExchange) {
  auto fmu = kit_fmu::load("TwoClocks");
  ASSERT_NE(fmu, nullptr);
  auto inst = kit_fmu::instance(*fmu, host::Interface::ModelExchange);
  ASSERT_NE(inst, nullptr);
  const host::Functions& f = fmu->functions();
  ASSERT_EQ(f.fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  ASSERT_EQ(f.fmi3ExitInitializationMode(inst->handle()), fmi3OK);
  // Leaving the initialization puts a model-exchange instance in Event Mode, where clocks may be
  // read, but no update has run yet. The tick at time 0 shows only after the first update below.
  EXPECT_EQ(ticks(*inst), (std::vector<bool>{false, false}));
  ASSERT_EQ(update(*inst), fmi3OK);
  EXPECT_EQ(ticks(*inst), (std::vector<bool>{true, false}));
  // Between events the clock reads are call-sequence errors.
  ASSERT_EQ(f.fmi3EnterContinuousTimeMode(inst->handle()), fmi3OK);
  // Time is set in Continuous-Time Mode and the clocks are read in Event Mode, so each later time
  // point repeats the same order: enter continuous time, set the time, enter Event Mode, update,
  // read.
  ASSERT_EQ(f.fmi3SetTime(inst->handle(), 0.05), fmi3OK);
  ASSERT_EQ(f.fmi3EnterEventMode(inst->handle()), fmi3OK);
  ASSERT_EQ(update(*inst), fmi3OK);
  // At 0.05 nothing is due: the tick at 0 lies 0.05 s back.
  EXPECT_EQ(ticks(*inst), (std::vector<bool>{false, false}));
  ASSERT_EQ(f.fmi3EnterContinuousTimeMode(inst->handle()), fmi3OK);
  // 0.1 is one full period after the tick at 0, so the periodic clock is due again. The event at
  // 0.05 must not have moved that schedule.
  ASSERT_EQ(f.fmi3SetTime(inst->handle(), 0.1), fmi3OK);
  ASSERT_EQ(f.fmi3EnterEventMode(inst->handle()), fmi3OK);
  ASSERT_EQ(update(*inst), fmi3OK);
  EXPECT_EQ(ticks(*inst), (std::vector<bool>{true, false}));
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
}

TEST(TwoClockTicks, TheEventClocksIntervalIsKnownAfterItsActivations) {
  auto fmu = kit_fmu::load("TwoClocks");
  ASSERT_NE(fmu, nullptr);
  auto inst = kit_fmu::instance(*fmu, host::Interface::ScheduledExecution);
  ASSERT_NE(inst, nullptr);
  const host::Functions& f = fmu->functions();
  ASSERT_EQ(f.fmi3EnterInitializationMode(inst->handle(), false, 0.0, 0.0, false, 0.0), fmi3OK);
  ASSERT_EQ(f.fmi3ExitInitializationMode(inst->handle()), fmi3OK);
  const fmi3ValueReference refs[] = {PERIODIC, EVENT};
  // Neither the intervals of -7 nor the qualifiers are what the first read should give, so the
  // checks after it also show that the call wrote both entries of both arrays.
  double intervals[2] = {-7.0, -7.0};
  fmi3IntervalQualifier qualifiers[2] = {fmi3IntervalChanged, fmi3IntervalChanged};
  ASSERT_EQ(f.fmi3GetIntervalDecimal(inst->handle(), refs, 2, intervals, qualifiers), fmi3OK);
  EXPECT_EQ(intervals[0], 0.1);
  EXPECT_EQ(qualifiers[0], fmi3IntervalUnchanged);
  EXPECT_EQ(intervals[1], 0.0);
  EXPECT_EQ(qualifiers[1], fmi3IntervalNotYetKnown);
  // One activation is enough to turn the qualifier from NotYetKnown to Changed. The interval
  // itself is left unchecked here, as there is no earlier activation to measure from.
  ASSERT_EQ(f.fmi3ActivateModelPartition(inst->handle(), EVENT, 0.15), fmi3OK);
  ASSERT_EQ(f.fmi3GetIntervalDecimal(inst->handle(), refs, 2, intervals, qualifiers), fmi3OK);
  EXPECT_EQ(qualifiers[1], fmi3IntervalChanged);
  ASSERT_EQ(f.fmi3ActivateModelPartition(inst->handle(), EVENT, 0.4), fmi3OK);
  ASSERT_EQ(f.fmi3GetIntervalDecimal(inst->handle(), refs, 2, intervals, qualifiers), fmi3OK);
  // The interval is the distance between the last two activations: 0.4 - 0.15 = 0.25. The small
  // margin allows for rounding in that subtraction, while the periodic interval below is compared
  // exactly.
  EXPECT_NEAR(intervals[1], 0.4 - 0.15, 1e-15);
  EXPECT_EQ(qualifiers[1], fmi3IntervalChanged);
  EXPECT_EQ(intervals[0], 0.1);
  EXPECT_EQ(qualifiers[0], fmi3IntervalUnchanged);
  EXPECT_EQ(messages(*inst), std::vector<std::string>{});
}

}  // namespace
