// The clock readers of the FMI 3 entries over the two-clock kit model in model exchange, its
// clocks fired by the driver at the initialization and at event updates: a periodic clock of
// 0.1 s (intervalCounter 1, resolution 10) and an event clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "fmi_core_fixture.hpp"
#include "quarbel_simulation_runtime/fmi3_clocks.hpp"

namespace {

using namespace fmi_core_fixture;
namespace capi = quarbel_simulation_runtime::fmi3_capi;
using V = std::vector<std::uint32_t>;

struct TwoClocks : Fmu {
  std::uint32_t time_vr = 0;

  void start() {
    ASSERT_TRUE(create(kit::find("TwoClocks")));
    for (const auto& e : s().vrs.entries) {
      if (!e.empty() && e.address == 0) {
        time_vr = e.value_reference;
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(initialize(*this));
  }
  V clocks() const { return {time_vr - 2, time_vr - 1}; }

  std::vector<bool> ticks() {
    return (*this)([&](fmi::Core& c) {
      auto got = capi::clock_ticks(c.state(), clocks());
      EXPECT_TRUE(got.ok());
      return got.value;
    });
  }
  capi::IntervalDecimal event_interval() {
    return (*this)([&](fmi::Core& c) {
      auto got = capi::interval_decimals(c.state(), V{clocks()[1]});
      EXPECT_TRUE(got.ok());
      return got.ok() ? got.value.at(0) : capi::IntervalDecimal{};
    });
  }
  // An event at time t, with the event clock told to fire.
  void event_at(double t, bool fire_event_clock) {
    (*this)([&](fmi::Core& c) {
      ASSERT_EQ(c.enter_continuous_time_mode(), w3::fmi_types::OK);
      ASSERT_EQ(c.set_time(t), w3::fmi_types::OK);
      ASSERT_EQ(c.enter_event_mode(), w3::fmi_types::OK);
      if (fire_event_clock) {
        const std::int32_t one = 1;
        ASSERT_TRUE(c.state_for_setup().engine->write_bytes(
            layout().clock_fire_off + 4, std::as_bytes(std::span(&one, 1))));
      }
      ASSERT_TRUE(c.update_discrete_states().ok());
    });
  }
};

// Two reals and four integers take the value references 0 to 5, the clocks 6 and 7.
TEST(TwoClockKit, TheClocksAreTheTwoReferencesBelowTheTime) {
  TwoClocks k;
  ASSERT_NO_FATAL_FAILURE(k.start());
  EXPECT_EQ(k.time_vr, 8u);
  k([&](fmi::Core& c) {
    const auto got = c.state().clock_indices(V{7, 6}, "fmi3GetClock");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, (V{1, 0}));
    EXPECT_EQ(c.state().clock_indices(V{8}, "fmi3GetClock").status, w3::fmi_types::Error);
    EXPECT_EQ(c.state().clock_indices(V{5}, "fmi3GetClock").status, w3::fmi_types::Error);
  });
  ASSERT_EQ(host_messages().size(), 2u);
  EXPECT_EQ(host_messages()[0].text, "fmi3GetClock: value reference 8 is not a Clock of this FMU");
  EXPECT_EQ(host_messages()[1].text, "fmi3GetClock: value reference 5 is not a Clock of this FMU");
}

TEST(TwoClockKit, TicksFollowTheActivationsOfTheCurrentEvent) {
  TwoClocks k;
  ASSERT_NO_FATAL_FAILURE(k.start());
  // Nothing has ticked before the event update of the initial event; in it the periodic clock
  // ticks, the event clock has not been activated.
  EXPECT_EQ(k.ticks(), (std::vector<bool>{false, false}));
  k([&](fmi::Core& c) { ASSERT_TRUE(c.update_discrete_states().ok()); });
  EXPECT_EQ(k.ticks(), (std::vector<bool>{true, false}));
  ASSERT_NO_FATAL_FAILURE(k.event_at(0.1, false));
  EXPECT_EQ(k.ticks(), (std::vector<bool>{true, false}));
  ASSERT_NO_FATAL_FAILURE(k.event_at(0.15, true));
  EXPECT_EQ(k.ticks(), (std::vector<bool>{false, true}));
}

TEST(TwoClockKit, TheIntervalsOfBothClocks) {
  TwoClocks k;
  ASSERT_NO_FATAL_FAILURE(k.start());
  k([&](fmi::Core& c) {
    const auto decimal = capi::interval_decimals(c.state(), k.clocks());
    ASSERT_TRUE(decimal.ok());
    EXPECT_EQ(decimal.value[0].interval, 0.1);
    EXPECT_EQ(decimal.value[0].qualifier, fmi3IntervalUnchanged);
    EXPECT_EQ(decimal.value[1].interval, 0.0);
    EXPECT_EQ(decimal.value[1].qualifier, fmi3IntervalNotYetKnown);
    const auto fraction = capi::interval_fractions(c.state(), k.clocks());
    ASSERT_TRUE(fraction.ok());
    EXPECT_EQ(fraction.value[0].counter, 1u);
    EXPECT_EQ(fraction.value[0].resolution, 10u);
    EXPECT_EQ(fraction.value[0].qualifier, fmi3IntervalUnchanged);
    // The event clock is declared with intervalCounter -1.
    EXPECT_EQ(fraction.value[1].counter, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(fraction.value[1].qualifier, fmi3IntervalUnchanged);
  });
  ASSERT_NO_FATAL_FAILURE(k.event_at(0.05, true));
  EXPECT_EQ(k.event_interval().qualifier, fmi3IntervalChanged);
  ASSERT_NO_FATAL_FAILURE(k.event_at(0.08, true));
  const capi::IntervalDecimal second = k.event_interval();
  EXPECT_NEAR(second.interval, 0.08 - 0.05, 1e-15);
  EXPECT_EQ(second.qualifier, fmi3IntervalChanged);
}

}  // namespace
