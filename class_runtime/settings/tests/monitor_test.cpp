// The watchdog on a scripted clock.

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "class_settings/SimulationMonitor.hpp"

namespace {

std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }

class Monitor : public testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1'000'000'000'000;  // an arbitrary start, far from zero
    SimulationMonitor::clock = &fake_clock;
  }
  void TearDown() override { SimulationMonitor::clock = &SimulationMonitor::system_clock_ns; }
  SimulationMonitor monitor;
};

struct TimeoutCase {
  const char* name;
  unsigned int timeout_s;
  std::int64_t elapsed_ns;
  bool interrupted;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class MonitorTimeout : public Monitor, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(MonitorTimeout, InterruptsOnlyAfterWholeSecondsPassed) {
  monitor.setTimeOut(GetParam().timeout_s);
  monitor.initialize();
  fake_now += GetParam().elapsed_ns;
  monitor.checkTimeout();
  EXPECT_EQ(monitor.isInterrupted(), GetParam().interrupted);
}

INSTANTIATE_TEST_SUITE_P(
    All, MonitorTimeout,
    testing::Values(TimeoutCase{"JustBefore", 2, 1'999'000'000, false},
                    TimeoutCase{"LastNanosecondBefore", 2, 1'999'999'999, false},
                    TimeoutCase{"Exactly", 2, 2'000'000'000, true},
                    TimeoutCase{"Later", 2, 60'000'000'000, true},
                    TimeoutCase{"ZeroNeverAtStart", 0, 0, false},
                    TimeoutCase{"ZeroNeverLater", 0, 1'000'000'000'000, false},
                    TimeoutCase{"LargestTimeout", 4294967295u, 4294967294'000'000'000, false}),
    [](const testing::TestParamInfo<TimeoutCase>& i) { return std::string(i.param.name); });

TEST_F(Monitor, ConstructedClear) {
  EXPECT_FALSE(monitor.isInterrupted());
  monitor.checkTimeout();
  EXPECT_FALSE(monitor.isInterrupted());
}

TEST_F(Monitor, StopSetsInterruptAndOnlyInitializeClearsIt) {
  monitor.stop();
  EXPECT_TRUE(monitor.isInterrupted());
  monitor.setTimeOut(0);
  monitor.checkTimeout();
  EXPECT_TRUE(monitor.isInterrupted());
  monitor.initialize();
  EXPECT_FALSE(monitor.isInterrupted());
}

TEST_F(Monitor, TimeoutStaysSetUntilInitialize) {
  monitor.setTimeOut(1);
  monitor.initialize();
  fake_now += 1'500'000'000;
  monitor.checkTimeout();
  EXPECT_TRUE(monitor.isInterrupted());
  monitor.setTimeOut(100);
  monitor.checkTimeout();
  EXPECT_TRUE(monitor.isInterrupted());
  monitor.initialize();  // restarts the timing from now
  EXPECT_FALSE(monitor.isInterrupted());
  fake_now += 99'000'000'000;
  monitor.checkTimeout();
  EXPECT_FALSE(monitor.isInterrupted());
}

TEST(MonitorSystemClock, ReadsTheSystemClock) {
  const std::int64_t before = SimulationMonitor::system_clock_ns();
  SimulationMonitor m;
  m.setTimeOut(3600);
  m.initialize();
  m.checkTimeout();
  EXPECT_FALSE(m.isInterrupted());
  EXPECT_GT(before, std::int64_t{1'600'000'000} * 1'000'000'000);  // after 2020
}

}  // namespace
