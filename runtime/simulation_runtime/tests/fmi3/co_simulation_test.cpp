// Co-simulation through the FMI 3 entries of packaged kit FMUs, stepped by the test host and
// compared with the models' closed-form motions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "kit_fmu.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
using kit_fmu::Ball;

// The tolerance the instances run with and the distance from the closed forms they keep to.
constexpr double TOLERANCE = 1e-6;
// A hundred times the tolerance. The ball tests use it both for heights and for times, as the
// margin around an impact.
constexpr double CLOSE = 1e-4;

// A co-simulation run of a kit FMU created with the given flags, from 0 to `stop` by `step`,
// recording the variable `output`; `before` runs on the new instance first.
struct CsRun {
  // Members are destroyed in reverse order, so the instance goes before the FMU whose functions it
  // calls. Keep fmu declared ahead of inst.
  std::unique_ptr<host::Fmu> fmu;
  std::unique_ptr<host::Instance> inst;
  // Stays empty when the FMU cannot be opened or the run fails, so a test must check the count
  // before it reads back() or an index.
  std::vector<host::CsStep> steps;
  int events = 0;
};
// Opens the FMU, lets the caller prepare the instance, then has the host step it to the stop time.
// The FMU and the instance move into the result so that they outlive the call.
CsRun run(const std::string& model, bool event_mode, bool early_return, double stop, double step,
        const std::string& output, const std::function<void(CsRun&)>& before = {}) {
  CsRun r;
  kit_fmu::Opened opened = kit_fmu::open(model, host::Interface::CoSimulation,
                                         kit_fmu::co_simulation(event_mode, early_return));
  r.fmu = std::move(opened.fmu);
  r.inst = std::move(opened.inst);
  if (!r.inst) return r;
  // The hook has to run ahead of the host's run, which initializes the instance: the kit FMUs
  // accept parameters up to the end of the initialization only.
  if (before) before(r);
  host::CsOptions options;
  options.stop = stop;
  options.step = step;
  options.tolerance = TOLERANCE;
  // With a single output recorded, values[0] of a step is that variable.
  options.outputs = {kit_fmu::vr(*r.fmu, output)};
  auto done = host::co_simulation(*r.inst, options);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns a CsRun.
  EXPECT_TRUE(done) << done.error().message;
  if (done) {
    r.steps = done->steps;
    r.events = done->events;
  }
  return r;
}

TEST(CoSimulation, DecayFollowsTheExponentialAtEveryCommunicationPoint) {
  for (const bool event_mode : {false, true}) {
    // With k = 1 in place of the start value 0.5, der(x) = -k x from x = 1 has the solution
    // exp(-t). The assertion inside the lambda leaves the lambda only; the run still goes on after
    // it.
    const CsRun r = run("Decay", event_mode, false, 1.0, 0.01, "x", [](CsRun& r) {
      ASSERT_EQ(r.inst->set_float64({kit_fmu::vr(*r.fmu, "k")}, {1.0}), fmi3OK);
    });
    ASSERT_EQ(r.steps.size(), 100u);
    for (const host::CsStep& step : r.steps) {
      const double t = step.from + step.size;
      EXPECT_EQ(step.status, fmi3OK);
      // The decay has no events, so the flags stay false whether or not event mode is on.
      EXPECT_FALSE(step.event_handling_needed || step.early_return || step.terminate);
      EXPECT_DOUBLE_EQ(step.last_successful_time, t);
      EXPECT_NEAR(step.values[0], std::exp(-t), 10 * TOLERANCE) << "t = " << t;
    }
    // The end is built from sums of 0.01, which is not exact in binary, hence a margin instead of
    // equality.
    EXPECT_NEAR(r.steps.back().from + r.steps.back().size, 1.0, 1e-12);
  }
}

TEST(CoSimulation, TheBallWithoutEventModeKeepsItsBouncesInsideTheSteps) {
  // Early return is allowed here while event mode is off. The 200 full steps (2.0 / 0.01) and the
  // false flags show that the permission alone does not cut a step short.
  const CsRun r = run("BouncingBall", false, true, 2.0, 0.01, "h");
  ASSERT_EQ(r.steps.size(), 200u);
  for (const host::CsStep& step : r.steps) {
    const double t = step.from + step.size;
    ASSERT_EQ(step.status, fmi3OK) << "t = " << t;
    EXPECT_FALSE(step.event_handling_needed) << "t = " << t;
    EXPECT_FALSE(step.early_return) << "t = " << t;
    // The closed form covers the bounces too, so a step with an impact inside it is held to the
    // same margin at its end as a step in free flight.
    EXPECT_NEAR(step.values[0], Ball::height(t), CLOSE) << "t = " << t;
  }
}

TEST(CoSimulation, TheSampleCounterSteppedByItsPeriodCountsEverySample) {
  const CsRun r = run("SampleCounter", false, false, 1.0, 0.1, "level");
  ASSERT_EQ(r.steps.size(), 10u);
  // The sample at 0 has already counted once, so step 0 ends with a count of 2 and level 1.0, and
  // step 9 with 11 and 5.5. Halves of small integers are exact in binary, which permits the
  // comparison by equality.
  for (std::size_t k = 0; k < r.steps.size(); ++k) {
    const host::CsStep& step = r.steps[k];
    EXPECT_EQ(step.status, fmi3OK);
    EXPECT_FALSE(step.event_handling_needed) << "step " << k;
    // After the sample at (k + 1) * 0.1 the count is k + 2, the level half of it.
    EXPECT_EQ(step.values[0], 0.5 * static_cast<double>(k + 2)) << "step " << k;
  }
}

TEST(CoSimulation, EarlyReturnStopsEachStepAtTheBounceAndTheRunGoesOn) {
  const CsRun r = run("BouncingBall", true, true, 2.0, 0.01, "h");
  const std::vector<double> impacts = Ball::impacts(3);  // all before 2
  std::vector<double> stops;
  for (const host::CsStep& step : r.steps) {
    const double end = step.from + step.size;
    ASSERT_EQ(step.status, fmi3OK);
    // Both flags must agree: in this run a step asks for event handling exactly when it stops
    // early.
    EXPECT_EQ(step.event_handling_needed, step.early_return) << "from " << step.from;
    if (step.early_return) {
      stops.push_back(step.last_successful_time);
      // An early return must lie strictly before the requested end; a step that reaches its end
      // takes the other branch.
      EXPECT_LT(step.last_successful_time, end);
      EXPECT_NEAR(step.values[0], 0.0, CLOSE);
    } else {
      EXPECT_DOUBLE_EQ(step.last_successful_time, end);
      EXPECT_NEAR(step.values[0], Ball::height(end), CLOSE) << "t = " << end;
      // A step that does not stop holds no impact inside it.
      for (const double t : impacts) {
        // The margin on both sides leaves out an impact within 1e-4 of a step's start or end. The
        // step that resumes after a bounce starts about at the impact, so it must not count as one
        // that missed it.
        EXPECT_FALSE(step.from < t - CLOSE && t + CLOSE < end) << "impact at " << t;
      }
    }
  }
  // Fatal, because the next line indexes both vectors by the same k.
  ASSERT_EQ(stops.size(), impacts.size());
  for (std::size_t k = 0; k < stops.size(); ++k) EXPECT_NEAR(stops[k], impacts[k], CLOSE);
  EXPECT_EQ(r.events, 3);
  // The early stops must not shorten the run: the last step still ends at the stop time.
  EXPECT_NEAR(r.steps.back().from + r.steps.back().size, 2.0, 1e-12);
}

// Without early return only an event at a step's end is handed to the importer; the bounce inside
// a step is handled there.
TEST(CoSimulation, EventModeWithoutEarlyReturnHandlesABounceInsideTheStep) {
  const CsRun r = run("BouncingBall", true, false, 1.0, 0.01, "h");
  int needed = 0;
  for (const host::CsStep& step : r.steps) {
    ASSERT_EQ(step.status, fmi3OK);
    EXPECT_FALSE(step.early_return);
    if (step.event_handling_needed) ++needed;
    // The height is compared at the time the model says it reached, so a wrong last successful
    // time would show here as well.
    EXPECT_NEAR(step.values[0], Ball::height(step.last_successful_time), CLOSE);
  }
  // The bounce must leave no trace for the importer: no step asks for event handling, the host
  // counts no event, and the run keeps its 100 full steps.
  EXPECT_EQ(needed, 0);
  EXPECT_EQ(r.events, 0);
  EXPECT_EQ(r.steps.size(), 100u);
}

TEST(CoSimulation, AFailedStepGivesTheModelTimeAndLeavesTheFlags) {
  auto fmu = kit_fmu::load("Decay");
  ASSERT_NE(fmu, nullptr);
  auto inst = kit_fmu::instance(*fmu, host::Interface::CoSimulation,
                                kit_fmu::co_simulation(true, true));
  ASSERT_NE(inst, nullptr);
  const host::Functions& f = inst->f();
  // The last two arguments define a stop time of 1.0. The refused step below depends on it.
  ASSERT_EQ(f.fmi3EnterInitializationMode(inst->handle(), true, TOLERANCE, 0.0, true, 1.0), fmi3OK);
  ASSERT_EQ(f.fmi3ExitInitializationMode(inst->handle()), fmi3OK);
  ASSERT_EQ(f.fmi3EnterStepMode(inst->handle()), fmi3OK);
  // The outputs start with values that a good step from 0 to 0.5 must replace: the flags become
  // false and the last successful time becomes 0.5.
  fmi3Boolean event = true, terminate = true, early = true;
  double last = -1.0;
  ASSERT_EQ(f.fmi3DoStep(inst->handle(), 0.0, 0.5, false, &event, &terminate, &early, &last),
            fmi3OK);
  EXPECT_FALSE(event || terminate || early);
  EXPECT_EQ(last, 0.5);
  // Beyond the stop time.
  event = terminate = early = true;
  last = -1.0;
  // The step would end at 0.5 + 1.0 = 1.5, which is 0.5 past the stop time and gives the numbers
  // in the message.
  EXPECT_EQ(f.fmi3DoStep(inst->handle(), 0.5, 1.0, false, &event, &terminate, &early, &last),
            fmi3Error);
  EXPECT_EQ(last, 0.5);
  EXPECT_TRUE(event && terminate && early);
  ASSERT_FALSE(inst->log().empty());
  EXPECT_EQ(inst->log().back().message,
            "DoStep: The step from 0.5 with size 1 ends 0.5 after the stop time 1.");
  // Null out-pointers are not written.
  EXPECT_EQ(f.fmi3DoStep(inst->handle(), 0.5, 0.25, false, nullptr, nullptr, nullptr, nullptr),
            fmi3OK);
  auto x = inst->get_float64({kit_fmu::vr(*fmu, "x")});
  ASSERT_TRUE(x);
  // k keeps its start value 0.5 and the time is 0.5 + 0.25 = 0.75, so x is exp(-0.375), about
  // 0.687.
  EXPECT_NEAR((*x)[0], std::exp(-0.5 * 0.75), 10 * TOLERANCE);
}

TEST(CoSimulation, OutputDerivativesCheckTheirArgumentsBeforeTheModel) {
  auto [fmu, inst] = kit_fmu::open("Decay", host::Interface::CoSimulation);
  ASSERT_TRUE(fmu && inst);
  host::CsOptions options;
  options.stop = 0.1;
  // The short run takes the instance through initialization and stepping before the derivative
  // entry is called.
  ASSERT_TRUE(host::co_simulation(*inst, options));
  const host::Functions& f = inst->f();
  const fmi3ValueReference x[] = {kit_fmu::vr(*fmu, "x")};
  const fmi3Int32 negative[] = {-1};
  double out = 0.0;
  // Cleared so that the final check covers just the calls below.
  inst->log().clear();
  // Nothing asked and nothing to fill is a valid call. The three after it fail in turn on a value
  // without a reference, a missing array of orders and a negative order, and they leave no
  // message.
  EXPECT_EQ(f.fmi3GetOutputDerivatives(inst->handle(), nullptr, 0, nullptr, nullptr, 0), fmi3OK);
  EXPECT_EQ(f.fmi3GetOutputDerivatives(inst->handle(), nullptr, 0, nullptr, &out, 1), fmi3Error);
  EXPECT_EQ(f.fmi3GetOutputDerivatives(inst->handle(), x, 1, nullptr, &out, 1), fmi3Error);
  EXPECT_EQ(f.fmi3GetOutputDerivatives(inst->handle(), x, 1, negative, &out, 1), fmi3Error);
  EXPECT_TRUE(inst->log().empty());
}

}  // namespace
