// One event-iteration pass over a scripted event system: the result, the restart flag and what
// reaches the logger.

#include <cstring>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "class_runtime/logger.hpp"
#include "class_settings/ContinuousEvents.hpp"

namespace {

// An event system whose conditions go from `before` to `after` when it is evaluated.
struct ScriptedSystem : IEvent, IContinuous {
  std::vector<bool> before, after;
  int clocks = 0;
  bool check = false;
  bool evaluation_result = false;
  bool throw_on_evaluate = false;
  bool evaluated = false;
  int evaluate_command = -1;

  int getDimZeroFunc() override { return int(before.size()); }
  int getDimClock() override { return clocks; }
  void getConditions(bool* c) override {
    const auto& now = evaluated ? after : before;
    for (std::size_t i = 0; i < now.size(); ++i) c[i] = now[i];
  }
  bool checkConditions() override { return check; }
  bool evaluateAll(int command) override {
    evaluate_command = command;
    if (throw_on_evaluate) throw std::runtime_error("division by zero in f(x)");
    evaluated = true;
    return evaluation_result;
  }
};

// An event system without continuous equations.
struct EventsOnly : IEvent {
  int getDimZeroFunc() override { return 1; }
  int getDimClock() override { return 0; }
  void getConditions(bool* c) override { c[0] = false; }
  bool checkConditions() override { return false; }
};

// A logger installed for one test and removed afterwards.
class EventsLog : public testing::Test {
 protected:
  void SetUp() override {
    Logger::_instance = &logger;
    logger._isEnabled = true;
    logger._settings.modes[LC_EVENTS] = LL_DEBUG;
  }
  void TearDown() override { Logger::_instance = nullptr; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : logger.records) {
      EXPECT_EQ(r.category, LC_EVENTS);
      EXPECT_EQ(r.level, LL_DEBUG);
      EXPECT_EQ(r.ready, 0);
      out.push_back(r.text);
    }
    return out;
  }

  Logger logger;
};

TEST_F(EventsLog, NoConditionsReturnsTheCheckAndLogsNothing) {
  for (bool check : {false, true}) {
    ScriptedSystem sys;
    sys.check = check;
    sys.evaluation_result = true;
    ContinuousEvents events;
    events.initialize(&sys);
    bool restart = false;
    EXPECT_EQ(events.startEventIteration(restart), check);
    EXPECT_TRUE(restart);
    EXPECT_EQ(sys.evaluate_command, 0);
  }
  EXPECT_TRUE(texts().empty());
}

TEST_F(EventsLog, ChangedConditionReturnsTrueAndLogsTheNewValues) {
  ScriptedSystem sys;
  sys.before = {false, true, false};
  sys.after = {false, true, true};
  ContinuousEvents events;
  events.initialize(&sys);
  bool restart = true;
  EXPECT_TRUE(events.startEventIteration(restart));
  EXPECT_FALSE(restart);
  EXPECT_EQ(texts(), std::vector<std::string>{"conditions = {0, 1, 1}"});
}

TEST_F(EventsLog, UnchangedConditionsReturnTheCheck) {
  for (bool check : {false, true}) {
    logger.records.clear();
    ScriptedSystem sys;
    sys.before = sys.after = {true, false};
    sys.check = check;
    ContinuousEvents events;
    events.initialize(&sys);
    bool restart = false;
    EXPECT_EQ(events.startEventIteration(restart), check);
    EXPECT_EQ(texts(), std::vector<std::string>{"conditions = {1, 0}"});
  }
}

TEST_F(EventsLog, ConditionArraysHoldBeforeAndAfter) {
  ScriptedSystem sys;
  sys.before = {true, false};
  sys.after = {false, false};
  ContinuousEvents events;
  events.initialize(&sys);
  bool restart = false;
  EXPECT_TRUE(events.startEventIteration(restart));
  ASSERT_NE(events.conditionsBefore(), nullptr);
  EXPECT_TRUE(events.conditionsBefore()[0]);
  EXPECT_FALSE(events.conditionsAfter()[0]);
  EXPECT_EQ(texts(), std::vector<std::string>{"conditions = {0, 0}"});
}

struct LoggerState {
  const char* name;
  bool installed;
  bool enabled;
  int level;
};
void PrintTo(const LoggerState& c, std::ostream* os) { *os << c.name; }

class EventsQuietLogger : public testing::TestWithParam<LoggerState> {};

TEST_P(EventsQuietLogger, WritesNothing) {
  Logger logger;
  logger._isEnabled = GetParam().enabled;
  logger._settings.modes[LC_EVENTS] = GetParam().level;
  Logger::_instance = GetParam().installed ? &logger : nullptr;

  ScriptedSystem sys;
  sys.before = {false, true, false};
  sys.after = {false, true, true};
  ContinuousEvents events;
  events.initialize(&sys);
  bool restart = false;
  EXPECT_TRUE(events.startEventIteration(restart));

  ScriptedSystem failing;
  failing.before = failing.after = {true};
  failing.throw_on_evaluate = true;
  ContinuousEvents failing_events;
  failing_events.initialize(&failing);
  EXPECT_TRUE(failing_events.startEventIteration(restart));

  Logger::_instance = nullptr;
  EXPECT_TRUE(logger.records.empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, EventsQuietLogger,
    testing::Values(LoggerState{"NoInstance", false, true, LL_DEBUG},
                    LoggerState{"Disabled", true, false, LL_DEBUG},
                    LoggerState{"BelowDebug", true, true, LL_INFO},
                    LoggerState{"Off", true, true, -1}),
    [](const testing::TestParamInfo<LoggerState>& i) { return std::string(i.param.name); });

TEST_F(EventsLog, OtherCategoryAtDebugDoesNotEnableEvents) {
  logger._settings.modes[LC_EVENTS] = LL_INFO;
  logger._settings.modes[LC_SOLVER] = LL_DEBUG;
  ScriptedSystem sys;
  sys.before = {false};
  sys.after = {true};
  ContinuousEvents events;
  events.initialize(&sys);
  bool restart = false;
  EXPECT_TRUE(events.startEventIteration(restart));
  EXPECT_TRUE(logger.records.empty());
}

TEST_F(EventsLog, StandardExceptionIsLoggedAndReturnsTrue) {
  ScriptedSystem sys;
  sys.before = sys.after = {false};
  sys.throw_on_evaluate = true;
  ContinuousEvents events;
  events.initialize(&sys);
  bool restart = false;
  EXPECT_TRUE(events.startEventIteration(restart));
  EXPECT_FALSE(restart);
  EXPECT_EQ(texts(),
            std::vector<std::string>{"Failed evaluating event conditions: division by zero in f(x)"});
}

TEST_F(EventsLog, RestartReceivesTheEvaluationResult) {
  for (bool result : {true, false}) {
    ScriptedSystem sys;
    sys.before = sys.after = {true};
    sys.evaluation_result = result;
    ContinuousEvents events;
    events.initialize(&sys);
    bool restart = !result;
    events.startEventIteration(restart);
    EXPECT_EQ(restart, result);
  }
}

TEST_F(EventsLog, SystemWithoutContinuousEquationsFailsThePass) {
  EventsOnly sys;
  ContinuousEvents events;
  events.initialize(&sys);
  bool restart = false;
  EXPECT_TRUE(events.startEventIteration(restart));
  EXPECT_EQ(texts(), std::vector<std::string>{"Failed evaluating event conditions: the event "
                                              "system has no continuous equations"});
}

TEST(ContinuousEvents, ZeroCountsLeaveArraysAbsent) {
  ScriptedSystem sys;
  ContinuousEvents events;
  events.initialize(&sys);
  EXPECT_EQ(events.conditionsBefore(), nullptr);
  EXPECT_EQ(events.conditionsAfter(), nullptr);
  EXPECT_EQ(events.clocksBefore(), nullptr);
  EXPECT_EQ(events.clocksAfter(), nullptr);
}

TEST(ContinuousEvents, CountsSizeTheArraysAndReinitializeReleasesThem) {
  ScriptedSystem sys;
  sys.before = sys.after = {true, true, false, true};
  sys.clocks = 2;
  ContinuousEvents events;
  events.initialize(&sys);
  EXPECT_NE(events.conditionsBefore(), nullptr);
  EXPECT_NE(events.clocksBefore(), nullptr);
  EXPECT_NE(events.clocksAfter(), nullptr);
  // A second set-up without clocks drops the clock arrays (AddressSanitizer checks the release).
  ScriptedSystem other;
  other.before = other.after = {false};
  events.initialize(&other);
  EXPECT_NE(events.conditionsBefore(), nullptr);
  EXPECT_EQ(events.clocksBefore(), nullptr);
  bool restart = false;
  EXPECT_FALSE(events.startEventIteration(restart));
}

TEST(ContinuousEvents, WithoutEventSystemNothingHappens) {
  ContinuousEvents events;
  bool restart = true;
  EXPECT_FALSE(events.startEventIteration(restart));
  EXPECT_TRUE(restart);
  events.initialize(nullptr);
  EXPECT_FALSE(events.startEventIteration(restart));
  EXPECT_EQ(events.conditionsBefore(), nullptr);
}

}  // namespace
