// Model exchange through the FMI 3 entries of packaged kit FMUs, integrated by the test host's
// own loop with its event handling, against the models' closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
using kit_fmu::Ball;

TEST(ModelExchange, TheBallBouncesAtItsImpactTimes) {
  auto [fmu, inst] = kit_fmu::open("BouncingBall", host::Interface::ModelExchange);
  ASSERT_TRUE(fmu && inst);
  host::MeOptions options;
  options.stop = 2.0;
  options.step = 1e-3;
  options.outputs = {kit_fmu::vr(*fmu, "h")};
  options.output_interval = 0.1;
  auto run = host::model_exchange(*inst, options);
  ASSERT_TRUE(run) << run.error().message;
  const std::vector<double> impacts = Ball::impacts(3);
  // The indicator h reaches zero at an impact and leaves it right after the event, the host
  // seeing both crossings at one time: the distinct times are the impacts.
  std::vector<double> times;
  for (const double t : run->state_events) {
    if (times.empty() || t - times.back() > 1e-9) times.push_back(t);
  }
  ASSERT_EQ(times.size(), impacts.size()) << testing::PrintToString(run->state_events);
  for (std::size_t k = 0; k < impacts.size(); ++k) {
    EXPECT_NEAR(times[k], impacts[k], 1e-6) << "impact " << k;
  }
  EXPECT_TRUE(run->time_events.empty());
  EXPECT_FALSE(run->terminated);
  ASSERT_FALSE(run->samples.empty());
  for (const host::Sample& s : run->samples) {
    EXPECT_NEAR(s.values[0], Ball::height(s.time), 1e-5) << "t = " << s.time;
  }
}

TEST(ModelExchange, TheSampleCounterHasItsTimeEventsEveryTenthOfASecond) {
  auto [fmu, inst] = kit_fmu::open("SampleCounter", host::Interface::ModelExchange);
  ASSERT_TRUE(fmu && inst);
  host::MeOptions options;
  options.stop = 1.0;
  options.step = 0.01;
  options.outputs = {kit_fmu::vr(*fmu, "level")};
  auto run = host::model_exchange(*inst, options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_GE(run->time_events.size(), 9u);
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_NEAR(run->time_events[k], 0.1 * static_cast<double>(k + 1), 1e-12) << k;
  }
  EXPECT_TRUE(run->state_events.empty());
  // After the sample at 0.9 the count is 10, the level 5.
  for (const host::Sample& s : run->samples) {
    if (s.time > 0.95 && s.time < 0.999) EXPECT_EQ(s.values[0], 5.0) << "t = " << s.time;
  }
}

}  // namespace
