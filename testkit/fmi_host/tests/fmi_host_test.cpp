// The host proven on its own test FMU (host_ball.c, a ball whose motion is known in closed form):
// unpacking, the description, the function lookup, the model-exchange loop with state and time
// events, co-simulation with and without event mode, scheduled execution and call tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "quarbel_testkit/fmi_host.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
using host::Interface;
using host::Row;

// These numbers are FMI value references, passed as they are to set_float64, get_float64, the
// output lists and the call table rows. They must agree with the FMU's own description: the load
// test looks up CLOCK and TICKS there.
constexpr std::uint32_t H = 1, V = 3, BOUNCES = 7, TICKS = 8, CLOCK = 10, ACTIVATIONS = 11,
                        LAST = 12;
// The closed form takes gravity 10, a restitution of 0.5 and a start at rest from height 1. The
// FMU has to use the same numbers, since the expected heights, velocities and bounce times are all
// worked out from these three.
constexpr double G = 10.0, E = 0.5, H0 = 1.0;

// The ball in closed form: height, velocity and the bounces up to time t.
struct Exact {
  // At the instant of a bounce the velocity is the one after the rebound, and that bounce is
  // already counted.
  double h, v;
  int bounces;
};
// Walks from bounce to bounce. (t0, h, v) is the start of the current flight, and each turn of the
// loop solves for the time s until the ball is back at height 0. When t lies within that flight,
// the parabola is evaluated at t - t0.
Exact exact(double t) {
  double t0 = 0.0, h = H0, v = 0.0;
  int n = 0;
  for (;;) {
    // Positive root of h + v*s - G*s*s/2 = 0. From h = 1, v = 0 it gives sqrt(20)/10 = 0.4472;
    // after the first bounce v = 2.236 and h = 0 give 0.4472 again, so the second bounce is at
    // 0.8944.
    const double s = (v + std::sqrt(v * v + 2 * G * h)) / G;
    // Each flight after a bounce lasts half as long as the one before, so the bounce times
    // converge to about 1.3416 and for a later t the first test would never hold. The limit on n
    // ends the loop there. The tests stay at or below 1.2, after three bounces.
    if (t0 + s > t || n > 60) {
      const double d = t - t0;
      return {h + v * d - 0.5 * G * d * d, v - G * d, n};
    }
    t0 += s;
    // v - G * s is the downward impact velocity; the sign flips and half of the speed is kept, so
    // -4.472 becomes 2.236.
    v = -E * (v - G * s);
    h = 0.0;
    ++n;
  }
}
// Computes the same bounces as exact() by a shorter route: a flight that starts at height 0 with
// speed v lasts 2 * v / G. For 1.2 the result is 0.4472, 0.8944 and 1.1180. Keep until below the
// limit of about 1.3416, because the times never pass it and the loop would not end.
std::vector<double> bounce_times(double until) {
  std::vector<double> out;
  // The first impact has speed G * t, of which E remains for the first flight upwards.
  double t = std::sqrt(2 * H0 / G), v = E * G * t;
  while (t <= until) {
    out.push_back(t);
    t += 2 * v / G;
    v *= E;
  }
  return out;
}

// Options for a run from the default start time. The failure test changes start and initialize
// afterwards to continue a run already made.
host::CsOptions cs(double stop, double step, std::vector<std::uint32_t> outputs = {}) {
  host::CsOptions o;
  o.stop = stop;
  o.step = step;
  o.outputs = std::move(outputs);
  return o;
}

host::MeOptions me(double stop, std::vector<std::uint32_t> outputs, double output_interval = 0) {
  host::MeOptions o;
  o.stop = stop;
  // Fixed integration step, far shorter than any flight up to 1.2, so no step spans two bounces.
  o.step = 1e-3;
  o.outputs = std::move(outputs);
  o.output_interval = output_interval;
  return o;
}

std::unique_ptr<host::Fmu> load() {
  auto fmu = host::Fmu::load(HOST_BALL_FMU);
  // ADD_FAILURE records the cause without leaving the function, as the fatal ASSERT macros only
  // work in functions returning void. The test goes on with a null pointer, so each caller has to
  // assert on the result before using it.
  if (!fmu) ADD_FAILURE() << fmu.error().message;
  return fmu ? std::move(*fmu) : nullptr;
}

std::unique_ptr<host::Instance> make(const host::Fmu& fmu, Interface i,
                                     host::CoSimulationFlags cs = {}) {
  host::Fmu::Options o;
  // The parameter hides the function cs() in here. Its default leaves the flags at their initial
  // values, which the tests use for an instance without event mode.
  o.cs = cs;
  auto inst = fmu.instantiate(i, o);
  if (!inst) ADD_FAILURE() << inst.error().message;
  return inst ? std::move(*inst) : nullptr;
}

// The FMU loaded and one instance of it (null when either fails); the instance goes first.
std::pair<std::unique_ptr<host::Fmu>, std::unique_ptr<host::Instance>> open(
    Interface i, host::CoSimulationFlags cs = {}) {
  auto fmu = load();
  auto inst = fmu ? make(*fmu, i, cs) : nullptr;
  // A pair destroys its second member before its first, so the instance is released while its FMU
  // still exists. Swapping the two would reverse that. Moving the pointers does not move the Fmu
  // object the instance was made from.
  return {std::move(fmu), std::move(inst)};
}

TEST(FmiHostLoad, UnpacksReadsAndResolves) {
  auto fmu = load();
  ASSERT_TRUE(fmu);
  const host::Description& d = fmu->description();
  EXPECT_EQ(d.fmi_version, "3.0");
  EXPECT_EQ(d.instantiation_token, "{host-ball-0001}");
  EXPECT_EQ(d.model_exchange, "HostBall");
  EXPECT_EQ(d.co_simulation, "HostBall");
  EXPECT_EQ(d.scheduled_execution, "HostBall");
  ASSERT_EQ(d.variables.size(), 14u);
  // Reference 3 is V: the derivative names the state it belongs to. The lists below hold
  // references too, so the one event indicator is H itself.
  EXPECT_EQ(d.find("der(v)")->derivative, std::optional<std::uint32_t>(3));
  EXPECT_EQ(d.find(CLOCK)->type, "Clock");
  EXPECT_EQ(d.find(CLOCK)->interval_decimal, "0.1");
  EXPECT_EQ(d.find(TICKS)->name, "ticks");
  EXPECT_EQ(d.derivatives, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(d.event_indicators, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(d.stop_time, std::optional<double>(1.2));
  EXPECT_TRUE(std::filesystem::is_directory(fmu->resource_path()));

  // The library defines these and only these FMI functions; every other name is reported.
  const std::vector<std::string> defined = {
      "fmi3GetVersion", "fmi3InstantiateModelExchange", "fmi3InstantiateCoSimulation",
      "fmi3InstantiateScheduledExecution", "fmi3FreeInstance", "fmi3EnterInitializationMode",
      "fmi3ExitInitializationMode", "fmi3EnterEventMode", "fmi3Terminate", "fmi3Reset",
      "fmi3GetFloat64", "fmi3SetFloat64", "fmi3UpdateDiscreteStates",
      "fmi3EnterContinuousTimeMode", "fmi3EnterStepMode", "fmi3CompletedIntegratorStep",
      "fmi3SetTime", "fmi3SetContinuousStates", "fmi3GetContinuousStates",
      "fmi3GetContinuousStateDerivatives", "fmi3GetEventIndicators",
      "fmi3GetNumberOfContinuousStates", "fmi3GetNumberOfEventIndicators", "fmi3DoStep",
      "fmi3ActivateModelPartition"};
  // Built in the order of function_names(), so the comparison checks the order of missing() as
  // well as its content.
  std::vector<std::string> expected_missing;
  for (const std::string& name : host::function_names()) {
    if (std::find(defined.begin(), defined.end(), name) == defined.end()) {
      expected_missing.push_back(name);
    }
  }
  EXPECT_EQ(fmu->missing(), expected_missing);
  EXPECT_EQ(host::function_names().size(), 75u);
  EXPECT_STREQ(fmu->functions().fmi3GetVersion(), "3.0");
  // A function the library does not export stays a null pointer in the table, so code that calls
  // through it has to check first.
  EXPECT_EQ(fmu->functions().fmi3GetFMUState, nullptr);
}

TEST(FmiHostLoad, ErrorsNameTheCause) {
  testkit::TempDir dir;
  EXPECT_FALSE(host::Fmu::load(dir.path() + "/none.fmu"));
  // Value references are unsigned, so -1 must be refused with the offending text quoted and not
  // wrap round to a large number.
  auto bad = host::read_description(dir.file("d.xml", "<fmiModelDescription><ModelVariables>"
                                                      "<Float64 name='x' valueReference='-1'/>"
                                                      "</ModelVariables></fmiModelDescription>"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "modelDescription.xml: bad valueReference \"-1\"");
  auto other = host::read_description(dir.file("e.xml", "<other/>"));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("no fmiModelDescription element"), std::string::npos);
}

TEST(FmiHostLoad, WrongTokenRecordsTheLogInTheError) {
  auto fmu = load();
  ASSERT_TRUE(fmu);
  host::Fmu::Options o;
  o.token = "{other}";
  auto inst = fmu->instantiate(Interface::ModelExchange, o);
  ASSERT_FALSE(inst);
  // A failed instantiation leaves no instance whose log could be read, so the logged message has
  // to travel in the error, after the name of the failed call.
  EXPECT_EQ(inst.error().message,
            "fmi3InstantiateModelExchange failed; fmi3InstantiateModelExchange: wrong "
            "instantiationToken {other}");
}

TEST(FmiHostLoad, TwoFmusSideBySide) {
  auto a = load();
  auto b = load();
  ASSERT_TRUE(a && b);
  // Each load unpacks into a directory of its own, even for the same archive.
  EXPECT_NE(a->directory(), b->directory());
  auto ia = make(*a, Interface::CoSimulation);
  auto ib = make(*b, Interface::CoSimulation);
  ASSERT_TRUE(ia && ib);
  // Set before the run, since co_simulation() initializes the instance itself. Only b starts at
  // height 2, so any state shared between the two would show in the heights below.
  ASSERT_EQ(ib->set_float64({H}, {2.0}), fmi3OK);
  auto ra = host::co_simulation(*ia, cs(0.3, 0.1, {H}));
  auto rb = host::co_simulation(*ib, cs(0.3, 0.1, {H}));
  ASSERT_TRUE(ra && rb);
  // The fall by 0.3 is 0.45, giving 0.55 here and 1.55 for b. Both balls are still in their first
  // fall: they land at 0.447 and 0.632.
  EXPECT_NEAR(ra->steps.back().values[0], H0 - 0.5 * G * 0.09, 1e-12);
  EXPECT_NEAR(rb->steps.back().values[0], 2.0 - 0.5 * G * 0.09, 1e-12);
}

TEST(FmiHostModelExchange, LocatesBouncesAndTimeEvents) {
  auto [fmu, inst] = open(Interface::ModelExchange);
  ASSERT_TRUE(inst);
  auto run = host::model_exchange(*inst, me(1.2, {H, V, BOUNCES, TICKS}));
  ASSERT_TRUE(run) << run.error().message;
  const std::vector<double> bounces = bounce_times(1.2);
  ASSERT_EQ(run->state_events.size(), bounces.size());
  for (std::size_t k = 0; k < bounces.size(); ++k) {
    EXPECT_NEAR(run->state_events[k], bounces[k], 1e-9) << "bounce " << k;
  }
  // Multiples of 0.25 are exact in binary, so these times are compared without a tolerance. The
  // next one, 1.25, lies past the stop time.
  EXPECT_EQ(run->time_events, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  // Classic Runge-Kutta integrates a parabola exactly: the heights follow the closed form to
  // rounding and the event location.
  for (const host::Sample& s : run->samples) {
    // The values of a sample follow the order of the requested outputs: height, velocity, bounces,
    // ticks.
    const Exact x = exact(s.time);
    ASSERT_NEAR(s.values[0], x.h, 1e-8) << "t = " << s.time;
    ASSERT_NEAR(s.values[1], x.v, 1e-7) << "t = " << s.time;
  }
  EXPECT_DOUBLE_EQ(run->samples.back().time, 1.2);
  EXPECT_EQ(run->samples.back().values[2], static_cast<double>(bounces.size()));
  EXPECT_EQ(run->samples.back().values[3], 4.0);
  // One entry for each bounce; the four time events add none.
  EXPECT_EQ(inst->log().size(), bounces.size());
  EXPECT_EQ(inst->log()[0].message, "bounce 1 at time 0.447214");
  EXPECT_EQ(inst->log()[0].category, "logEvents");
}

TEST(FmiHostModelExchange, OutputIntervalThinsTheSamples) {
  auto [fmu, inst] = open(Interface::ModelExchange);
  ASSERT_TRUE(inst);
  auto run = host::model_exchange(*inst, me(0.4, {H}, 0.1));
  ASSERT_TRUE(run) << run.error().message;
  // The start, four output points and the time event at 0.25.
  ASSERT_EQ(run->samples.size(), 6u);
  // The expected times are 0, 0.1, 0.2, 0.25, 0.3 and 0.4. The event adds a sample without
  // shifting the output points after it, and the stop at 0.4 comes before the first bounce.
  EXPECT_NEAR(run->samples[1].time, 0.1, 1e-12);
  EXPECT_NEAR(run->samples[3].time, 0.25, 1e-12);
  EXPECT_NEAR(run->samples.back().time, 0.4, 1e-12);
}

struct CsCase {
  const char* name;
  // The stop time 1.2 has to be a whole multiple of it, as the test without event mode expects
  // exactly 1.2 / step steps.
  double step;
};

class FmiHostCoSimulation : public ::testing::TestWithParam<CsCase> {};

// Without event mode the FMU bounces inside its steps: every communication point has the heights
// of the closed form and no step asks for event handling.
TEST_P(FmiHostCoSimulation, WithoutEventModeFollowsTheClosedForm) {
  auto [fmu, inst] = open(Interface::CoSimulation);
  ASSERT_TRUE(inst);
  auto run = host::co_simulation(*inst, cs(1.2, GetParam().step, {H, BOUNCES}));
  ASSERT_TRUE(run) << run.error().message;
  // Rounded because 1.2 / 0.1 comes out just below 12 in floating point and a plain cast would
  // give 11. The three cases expect 120, 12 and 4 steps.
  ASSERT_EQ(run->steps.size(), static_cast<std::size_t>(std::llround(1.2 / GetParam().step)));
  for (const host::CsStep& s : run->steps) {
    const double t = s.from + s.size;
    EXPECT_EQ(s.status, fmi3OK);
    EXPECT_FALSE(s.event_handling_needed || s.early_return || s.terminate) << "t = " << t;
    EXPECT_NEAR(s.values[0], exact(t).h, 1e-12) << "t = " << t;
    // The count can be compared exactly because no communication point of the three step sizes
    // falls on a bounce, where rounding could decide it either way.
    EXPECT_EQ(s.values[1], exact(t).bounces) << "t = " << t;
  }
  EXPECT_EQ(run->events, 0);
}

// With event mode and early return every step across a bounce stops at it, and no step stops
// twice at the same bounce.
TEST_P(FmiHostCoSimulation, EarlyReturnStopsAtEachBounceOnce) {
  auto [fmu, inst] = open(Interface::CoSimulation, {true, true});
  ASSERT_TRUE(inst);
  auto run = host::co_simulation(*inst, cs(1.2, GetParam().step, {H, BOUNCES}));
  ASSERT_TRUE(run) << run.error().message;
  const std::vector<double> bounces = bounce_times(1.2);
  std::vector<double> stops;
  for (const host::CsStep& s : run->steps) {
    // The two flags go together here since no bounce coincides with the end of a step; such a
    // bounce would need event handling without cutting the step short.
    EXPECT_EQ(s.event_handling_needed, s.early_return);
    if (s.early_return) {
      stops.push_back(s.last_successful_time);
    } else {
      EXPECT_NEAR(s.values[0], exact(s.from + s.size).h, 1e-12);
    }
  }
  ASSERT_EQ(stops.size(), bounces.size());
  for (std::size_t k = 0; k < stops.size(); ++k) EXPECT_NEAR(stops[k], bounces[k], 1e-12);
  EXPECT_EQ(run->events, static_cast<int>(bounces.size()));
  // Stops at the bounces must not leave the run short of its end or carry it beyond.
  EXPECT_NEAR(run->steps.back().from + run->steps.back().size, 1.2, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Steps, FmiHostCoSimulation,
                         ::testing::Values(CsCase{"step_0_01", 0.01}, CsCase{"step_0_1", 0.1},
                                           CsCase{"step_0_3", 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FmiHostCoSimulationFailure, FailedStepWritesTheTimeAndLeavesTheFlags) {
  auto [fmu, inst] = open(Interface::CoSimulation);
  ASSERT_TRUE(inst);
  ASSERT_TRUE(host::co_simulation(*inst, cs(0.2, 0.1)));
  // Preset to values the call would not leave by accident: the flags must still be true
  // afterwards, while last must change from -1 to the time reached, 0.2.
  fmi3Boolean event = true, terminate = true, early = true;
  double last = -1.0;
  EXPECT_EQ(inst->f().fmi3DoStep(inst->handle(), 0.2, -0.1, true, &event, &terminate, &early, &last),
            fmi3Error);
  EXPECT_NEAR(last, 0.2, 1e-15);
  EXPECT_TRUE(event && terminate && early);
  // The harness ends the run at a failing step and records it.
  host::CsOptions late = cs(0.6, 0.1);
  // The FMU still stands at 0.2, so a step from 0.5 does not fit its time and fails.
  // Initialization is skipped because the first run has already done it.
  late.start = 0.5;
  late.initialize = false;
  auto run = host::co_simulation(*inst, late);
  // A failing step is a recorded result, not an error of the run itself, unlike the stall below.
  ASSERT_TRUE(run);
  ASSERT_EQ(run->steps.size(), 1u);
  EXPECT_EQ(run->steps[0].status, fmi3Error);
  EXPECT_NEAR(run->steps[0].last_successful_time, 0.2, 1e-15);
}

// An FMU that keeps asking for an event at the same instant ends the run with an error instead
// of holding the loop for ever.
TEST(FmiHostStall, ARunThatStopsAdvancingEnds) {
  // Setting this variable to 1 before the run makes the FMU ask for events without letting the
  // time move on.
  constexpr std::uint32_t STUCK = 13;
  {
    auto [fmu, inst] = open(Interface::ModelExchange);
    ASSERT_TRUE(inst);
    ASSERT_EQ(inst->set_float64({STUCK}, {1.0}), fmi3OK);
    auto run = host::model_exchange(*inst, me(1.0, {H}));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, "the time does not advance at 0.000000");
  }
  {
    // Event mode is needed here, as without it the FMU handles its events inside the step and
    // never asks.
    auto [fmu, inst] = open(Interface::CoSimulation, {true, true});
    ASSERT_TRUE(inst);
    ASSERT_EQ(inst->set_float64({STUCK}, {1.0}), fmi3OK);
    auto run = host::co_simulation(*inst, cs(1.0, 0.1));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, "the time does not advance at 0.000000");
  }
}

TEST(FmiHostScheduledExecution, ActivatesTheClock) {
  auto [fmu, inst] = open(Interface::ScheduledExecution);
  ASSERT_TRUE(inst);
  // Reference 7 is BOUNCES, not a clock. Its activation fails, yet the one at 0.4 must still be
  // carried out.
  auto statuses = host::scheduled_execution(*inst, {{CLOCK, 0.1}, {CLOCK, 0.2}, {7, 0.3}, {CLOCK, 0.4}});
  ASSERT_TRUE(statuses) << statuses.error().message;
  EXPECT_EQ(*statuses, (std::vector<fmi3Status>{fmi3OK, fmi3OK, fmi3Error, fmi3OK}));
  auto values = inst->get_float64({ACTIVATIONS, LAST});
  ASSERT_TRUE(values);
  // Only the three accepted activations count, and the last time is that of the final one.
  EXPECT_EQ(*values, (std::vector<double>{3.0, 0.4}));
  ASSERT_EQ(inst->log().size(), 1u);
  EXPECT_EQ(inst->log()[0].message,
            "fmi3ActivateModelPartition: value reference 7 is not a Clock of this FMU");
  EXPECT_EQ(inst->log()[0].status, fmi3Error);
}

// ---- Call tables.

const std::vector<double> INIT = {0, 0, 0, 0, 0};

TEST(FmiHostReplay, RowsMatchTheirStatusAndMessages) {
  auto [fmu, inst] = open(Interface::ModelExchange);
  ASSERT_TRUE(inst);
  // A row holds the function, its numbers, the expected status and the expected log messages, with
  // optional code to run in place of the call. The rows share one instance, so their order
  // matters: each refused call must leave the mode unchanged for the next row, and fmi3Reset is
  // what lets initialization be entered a second time.
  const std::vector<Row> rows = {
      {"fmi3SetTime", {0.5}, fmi3Error, {"fmi3SetTime: not allowed in Instantiated"}},
      {"fmi3EnterInitializationMode", INIT, fmi3OK, {}},
      {"fmi3EnterContinuousTimeMode", {}, fmi3Error,
       {"fmi3EnterContinuousTimeMode: not allowed in Initialization Mode"}},
      {"fmi3ExitInitializationMode", {}, fmi3OK, {}},
      {"fmi3GetContinuousStates", {3}, fmi3Error, {"fmi3GetContinuousStates: 3 values, the FMU has 2"}},
      {"fmi3SetFloat64", {H, -1.0}, fmi3OK, {}},
      {"fmi3UpdateDiscreteStates", {}, fmi3Warning, {}, [](host::Instance& i) {
         // A row of its own code: an event iteration seen from the table.
         fmi3Boolean a, b, c, d, e;
         double next;
         const fmi3Status s = i.f().fmi3UpdateDiscreteStates(i.handle(), &a, &b, &c, &d, &e, &next);
         // next is read only once e says it is defined. Warning serves as a marker for success:
         // the row expects it, which shows that replay() takes its status from this code.
         return s == fmi3OK && e && next == 0.25 ? fmi3Warning : fmi3Fatal;
       }},
      {"fmi3GetFloat64", {99}, fmi3Error, {"fmi3GetFloat64: unknown value reference 99"}},
      {"fmi3EnterContinuousTimeMode", {}, fmi3OK, {}},
      {"fmi3Reset", {}, fmi3OK, {}},
      {"fmi3EnterInitializationMode", INIT, fmi3OK, {}},
  };
  // The ball starts at h = 1; setting h = -1 with v = 0 does not bounce (it is not falling).
  EXPECT_EQ(host::replay(*inst, rows), std::vector<std::string>{});
}

TEST(FmiHostReplay, ReportsEveryDifference) {
  auto [fmu, inst] = open(Interface::CoSimulation);
  ASSERT_TRUE(inst);
  // Wrong on purpose except for row 5, which matches and so is absent from the report. Row 0 does
  // enter Initialization Mode despite its expected Error, which is why row 1 can leave it.
  const std::vector<Row> rows = {
      {"fmi3EnterInitializationMode", INIT, fmi3Error, {}},
      {"fmi3ExitInitializationMode", {}, fmi3OK, {"something"}},
      {"fmi3DoStep", {0.0}, fmi3OK, {}},
      {"fmi3GetFMUState", {}, fmi3OK, {}},
      {"fmi3EnterConfigurationMode", {}, fmi3OK, {}},
      {"fmi3EnterEventMode", {}, fmi3Error,
       {"fmi3EnterEventMode: the instance was created without event mode"}},
      {"fmi3DoStep", {0.0, 0.0}, fmi3OK, {}},
  };
  // Replay carries on after a difference, and one row can yield two lines, as row 6 does for
  // status and log. Rows 3 and 4 differ in cause: the first name is unknown to the table, the
  // second is known but absent from the FMU.
  EXPECT_EQ(host::replay(*inst, rows),
            (std::vector<std::string>{
                "row 0 fmi3EnterInitializationMode: status OK, expected Error",
                "row 1 fmi3ExitInitializationMode: logged [], expected [something]",
                "row 2 fmi3DoStep: needs 2 numbers",
                "row 3 fmi3GetFMUState: no such call in the table vocabulary",
                "row 4 fmi3EnterConfigurationMode: not exported by the FMU",
                "row 6 fmi3DoStep: status Error, expected OK",
                "row 6 fmi3DoStep: logged [fmi3DoStep: communicationStepSize 0 is not positive], "
                "expected []",
            }));
  EXPECT_FALSE(host::call_table_rows().empty());
  // The vocabulary spells out the order of the numbers in a row, which INIT follows.
  EXPECT_EQ(host::call_table_rows()[0],
            "fmi3EnterInitializationMode(toleranceDefined tolerance startTime stopTimeDefined "
            "stopTime)");
}

}  // namespace
