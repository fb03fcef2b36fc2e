// Kit models from their set-up to the end of their experiment, the way the FMU layer drives an
// instance: the kit's instance set-up, engine_and_meta, the start state, the initialization, the
// co-simulation driver and its steps, with every call inside the instance's thread-state swap.
// Each integration method gives the models' analytic answers and, within 1e-12, the
// trajectories of the same models written for the fake engine over the same memory.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kit_run.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/shim.h"
#include "quarbel_simulation_runtime/sparsity.h"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_solvers/delay.hpp"
#include "quarbel_solvers/spatial.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace fmi = quarbel_simulation_runtime::fmi;
namespace kit = quarbel_testkit::models;
using kit_run::Native;
using kit_run::Trace;
using kit_run::grid;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::SimMeta;
using quarbel_testkit::fake_engine::FakeEngine;

// The same model for the fake engine over a copy of the native instance's memory right after
// the assembly: its functions are defined over model memory.
template <class Engine = FakeEngine>
struct FakeOf {
  Layout layout;
  d::ThreadState state;
  Engine engine;
  SimMeta meta;

  explicit FakeOf(Native& native)
      : layout(native.layout()),
        engine(Engine::options_for_extra(native.layout(), 256)),
        meta(native.assembled.meta) {
    state.swap();
    quarbel_solvers::simflags::set_flags(kit_run::instance_flags());
    state.swap();
    const std::uint32_t end = layout.context_off + 16;
    std::vector<std::byte> bytes(end);
    EXPECT_TRUE(native.assembled.engine->read_bytes(0, bytes));
    std::memcpy(engine.host(0), bytes.data(), bytes.size());
    // Every function the kit models leave out does nothing, as the native engine's empty
    // callback words do.
    for (const char* name :
         {"functionODE", "functionAlgebraics", "functionDAE", "functionOutputs",
          "functionOutputVars", "functionInputVars", "functionLocalKnownVars",
          "functionInitialEquations", "functionRemovedInitialEquations",
          "functionUpdateBoundParameters",
          "functionUpdateBoundVariableAttributes", "functionCheckAsserts",
          "functionZeroCrossingsEquations", "functionUpdateRelations", "functionStoreDelayed",
          "functionStoreSpatialDistribution", "functionInitSpatialDistribution",
          "functionInitDelay", "functionInitStartValues", "functionParameters",
          "functionStateSetJacobians", "callExternalObjectDestructors",
          "functionZeroCrossings", "functionUpdateSynchronous",
          "functionEquationsSynchronous"}) {
      engine.define(name, [](FakeEngine&) { return true; });
    }
  }
  quarbel::Result<Trace> run(const std::string& method, const std::vector<double>& times,
                             const std::vector<std::uint32_t>& watch) {
    return kit_run::drive(engine, meta, method, times, watch, [this](const std::function<void()>& body) {
      state.swap();
      body();
      state.swap();
    });
  }
  std::uint32_t x(std::uint32_t q) const { return layout.real_off + 8 * q; }
  std::uint32_t param(std::uint32_t k) const { return layout.real_param_off + 8 * k; }
};
using Fake = FakeOf<>;

void define_decay(Fake& f) {
  f.engine.define("functionODE", [&f](FakeEngine& e) {
    e.put_f64(f.x(1), -e.get_f64(f.param(0)) * e.get_f64(f.x(0)));
    return true;
  });
  f.engine.define("functionDAE", [&f](FakeEngine& e) { return e.call1("functionODE", 0).has_value(); });
}

void define_oscillator(Fake& f) {
  f.engine.define("functionODE", [&f](FakeEngine& e) {
    const double w = e.get_f64(f.param(0));
    e.put_f64(f.x(2), e.get_f64(f.x(1)));
    e.put_f64(f.x(3), -w * w * e.get_f64(f.x(0)));
    return true;
  });
  f.engine.define("functionDAE", [&f](FakeEngine& e) { return e.call1("functionODE", 0).has_value(); });
}

void define_sized_array(Fake& f) {
  f.engine.define("functionODE", [&f](FakeEngine& e) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      e.put_f64(f.x(3 + i), -static_cast<double>(i + 1) * e.get_f64(f.x(i)));
    }
    return true;
  });
  f.engine.define("functionDAE", [&f](FakeEngine& e) { return e.call1("functionODE", 0).has_value(); });
}

// The ball: relation 0 (h <= 0) plain at an event, with the hysteresis of the value saved at
// the last event otherwise; at a rising impact v := -e pre(v) and bounces := pre(bounces) + 1.
void define_ball(Fake& f) {
  const Layout& l = f.layout;
  const auto relation = [&l, &f](FakeEngine& e) {
    const double h = e.get_f64(f.x(0));
    const std::int32_t r = e.get_i32(l.discrete_eval_off) != 0
                               ? LessEq(h, 0.0)
                               : LessEqZC(e.get_i32(l.relation_stored_off), h, 0.0, 1.0, 0.0);
    e.put_i32(l.relation_off, r);
    return r;
  };
  f.engine.define("functionODE", [&f](FakeEngine& e) {
    e.put_f64(f.x(2), e.get_f64(f.x(1)));
    e.put_f64(f.x(3), -e.get_f64(f.param(0)));
    return true;
  });
  f.engine.define("functionUpdateRelations", [relation](FakeEngine& e) {
    relation(e);
    return true;
  });
  f.engine.define("functionZeroCrossings", [&f](FakeEngine& e) {
    e.put_f64(e.zc_target(), e.get_f64(f.x(0)));
    return true;
  });
  f.engine.define("functionDAE", [&l, &f, relation](FakeEngine& e) {
    const std::int32_t impact = relation(e);
    e.put_i32(l.bool_var_off, impact);
    if (impact != 0 && e.get_i32(l.pre_bool_off) == 0) {
      e.put_f64(f.x(1), -e.get_f64(f.param(1)) * e.get_f64(l.pre_real_off + 8));
      e.put_i32(l.int_var_off, e.get_i32(l.pre_int_off) + 1);
    }
    return e.call1("functionODE", 0).has_value();
  });
}

// The counter: sample 0 starts at 0 with interval 0.1; at a due sample count := pre(count) + 1;
// level = 0.5 count at every evaluation.
void define_counter(Fake& f) {
  const Layout& l = f.layout;
  f.engine.define("initSample", [&l](FakeEngine& e) {
    e.put_f64(l.sample_off, 0.0);
    e.put_f64(l.sample_off + 8, 0.1);
    return true;
  });
  f.engine.define("functionDAE", [&l, &f](FakeEngine& e) {
    if (e.get_i32(l.sample_active_off) != 0) e.put_i32(l.int_var_off, e.get_i32(l.pre_int_off) + 1);
    e.put_f64(f.x(0), 0.5 * e.get_i32(l.int_var_off));
    return true;
  });
}

// The clocked partition: ticks := pre(ticks) + 1 and fast = 0.5 ticks at every clock activation.
void define_clocked(Fake& f) {
  const Layout& l = f.layout;
  // The assembly set the clocks up; the copied memory holds their records.
  f.engine.define("functionInitSynchronous", [](FakeEngine&) { return true; });
  f.engine.define("functionEquationsSynchronous", [&l, &f](FakeEngine& e) {
    e.put_i32(l.int_var_off, e.get_i32(l.pre_int_off) + 1);
    e.put_f64(f.x(0), 0.5 * e.get_i32(l.int_var_off));
    return true;
  });
}

// The fake engine of a model that keeps its own delay() and spatialDistribution() operators, as
// a model for such an engine carries them: the driver asks it for their history.
struct OperatorEngine : FakeEngine {
  using FakeEngine::FakeEngine;
  std::optional<quarbel_solvers::delay::DelayState> delay;
  std::optional<quarbel_solvers::spatial::SpatialState> spatial;
  bool spatial_history(std::int32_t code) override { return spatial && spatial->history(code); }
};

// x = t, y = delay(x, 0.5) and the transport of a unit inflow at x; the indicator of the delay
// starts at 1. A position outside the stored profile throws after the outputs are written, as
// the operator's error is left pending; the engine's evaluations of the continuous equations
// and of the zero-crossing equations clear that mark first.
void define_delay_spatial(FakeOf<OperatorEngine>& f, double start_time) {
  const Layout& l = f.layout;
  OperatorEngine& engine = f.engine;
  const auto equations = [&l, &f, &engine](FakeEngine& e) {
    const double t = e.get_f64(0);
    const double x = e.get_f64(f.x(0));
    e.put_f64(f.x(1), 1.0);
    e.put_f64(f.x(2), engine.delay->eval(0, t, x, 0.5, 0.5));
    const int mode = e.get_i32(l.initial_off) != 0 ? 2 : (e.get_i32(l.discrete_eval_off) != 0 ? 1 : 0);
    const auto out = engine.spatial->value(0, true, mode, t, x);
    e.put_f64(f.x(4), out.out1);
    e.put_f64(f.x(3), out.out0);
    return !engine.spatial->needs_history(false);
  };
  f.engine.define("functionODE", [&engine, equations](FakeEngine& e) {
    engine.spatial->needs_history(true);
    return equations(e);
  });
  f.engine.define("functionDAE", equations);
  f.engine.define("functionZeroCrossingsEquations", [&engine](FakeEngine&) {
    engine.spatial->needs_history(true);
    return true;
  });
  f.engine.define("functionInitDelay", [&engine, start_time](FakeEngine&) {
    engine.delay.emplace(1, start_time);
    return true;
  });
  f.engine.define("functionInitSpatialDistribution", [&engine](FakeEngine&) {
    engine.spatial.emplace(1);
    const double points[] = {0.0, 1.0}, values[] = {0.0, 0.0};
    engine.spatial->init_profile(0, points, values);
    return true;
  });
  f.engine.define("functionStoreDelayed", [&f, &engine](FakeEngine& e) {
    engine.delay->store(0, e.get_f64(0), e.get_f64(f.x(0)), 0.5);
    return true;
  });
  f.engine.define("functionStoreSpatialDistribution", [&l, &f, &engine](FakeEngine& e) {
    engine.spatial->store(0, true, e.get_i32(l.initial_off) != 0, e.get_f64(0), 1.0, 0.0,
                          e.get_f64(f.x(0)));
    return !engine.spatial->needs_history(false);
  });
  f.engine.define("functionZeroCrossings", [&l, &engine](FakeEngine& e) {
    const double z = engine.delay->zc(0, e.get_f64(0), 0.5, e.get_f64(l.zc_pre_off));
    e.put_f64(e.zc_target(), z != 0.0 ? z : 1.0);
    return true;
  });
}

// Relative difference, with an absolute floor for values near 0.
double relative(double a, double b) {
  return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), 1e-12});
}

void expect_same_trajectory(const Trace& native, const Trace& fake) {
  ASSERT_EQ(native.values.size(), fake.values.size());
  for (std::size_t k = 0; k < native.values.size(); ++k) {
    EXPECT_EQ(native.outcomes[k], fake.outcomes[k]) << k;
    EXPECT_LE(relative(native.times[k], fake.times[k]), 1e-12) << k;
    for (std::size_t i = 0; i < native.values[k].size(); ++i) {
      EXPECT_LE(relative(native.values[k][i], fake.values[k][i]), 1e-12)
          << "step " << k << " value " << i << ": " << native.values[k][i] << " vs "
          << fake.values[k][i];
    }
  }
}

// The native run and its fake-engine twin's over the same grid, compared step by step: the
// native trace, for the model's own truths, or none after a failed run (the failure recorded).
template <class Twin>
std::optional<Trace> run_with_twin(Native& native, Twin& fake, const std::string& method,
                                   const std::vector<double>& times,
                                   const std::vector<std::uint32_t>& watch) {
  auto a = native.run(method, times, watch);
  if (!a) ADD_FAILURE() << "native: " << a.error().message;
  auto b = fake.run(method, times, watch);
  if (!b) ADD_FAILURE() << "fake engine: " << b.error().message;
  if (!a || !b) return std::nullopt;
  expect_same_trajectory(*a, *b);
  return std::move(*a);
}

const char* const METHODS[] = {"dassl", "cvode", "ida", "euler"};

// The analytic tolerance of a method: the variable-step methods at the experiment's 1e-6, the
// fixed-step Euler of step 0.01 to first order.
double analytic_tolerance(const std::string& method) { return method == "euler" ? 2e-2 : 2e-4; }

class Smooth : public ::testing::TestWithParam<const char*> {};

TEST_P(Smooth, DecayOscillatorArray) {
  const std::string method = GetParam();
  struct Case {
    const char* model;
    void (*define)(Fake&);
    std::uint32_t states;
    double (*exact)(std::uint32_t i, double t);
  };
  const Case cases[] = {
      {"Decay", define_decay, 1, [](std::uint32_t, double t) { return std::exp(-0.5 * t); }},
      {"Oscillator", define_oscillator, 2,
       [](std::uint32_t i, double t) { return i == 0 ? std::cos(2 * t) : -2 * std::sin(2 * t); }},
      {"SizedArray", define_sized_array, 3,
       [](std::uint32_t i, double t) { return std::exp(-(i + 1.0) * t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Native native;
    ASSERT_TRUE(native.create(kit::find(c.model))) << c.model;
    std::vector<std::uint32_t> watch;
    for (std::uint32_t i = 0; i < c.states; ++i) watch.push_back(native.real(i));
    Fake fake(native);
    c.define(fake);
    const auto times = grid(0.1, native.assembled.meta.stop_time);
    const auto a = run_with_twin(native, fake, method, times, watch);
    ASSERT_TRUE(a);
    for (std::size_t k = 0; k < times.size(); ++k) {
      EXPECT_DOUBLE_EQ(a->times[k], times[k]);
      for (std::uint32_t i = 0; i < c.states; ++i) {
        EXPECT_NEAR(a->values[k][i], c.exact(i, times[k]), analytic_tolerance(method))
            << "t " << times[k] << " state " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Smooth, ::testing::ValuesIn(METHODS),
                         [](const auto& info) { return std::string(info.param); });

class Ball : public ::testing::TestWithParam<const char*> {};

// One impact within the experiment, at sqrt(2 h0 / g), where the ball leaves with e g t1.
TEST_P(Ball, ImpactTimeAndTrajectory) {
  const std::string method = GetParam();
  Native native;
  ASSERT_TRUE(native.create(kit::find("BouncingBall")));
  const Layout& l = native.layout();
  const std::vector<std::uint32_t> watch = {native.real(0), native.real(1)};
  Fake fake(native);
  define_ball(fake);
  const auto times = grid(0.05, 1.0);
  const auto a = run_with_twin(native, fake, method, times, watch);
  ASSERT_TRUE(a);
  const double g = 9.81, t1 = std::sqrt(2.0 / g);
  const double tol = analytic_tolerance(method);
  for (std::size_t k = 0; k < times.size(); ++k) {
    const double t = times[k];
    const double h = t < t1 ? 1.0 - 0.5 * g * t * t
                            : 0.8 * g * t1 * (t - t1) - 0.5 * g * (t - t1) * (t - t1);
    EXPECT_NEAR(a->values[k][0], h, method == "euler" ? 0.1 : tol) << t;
  }
  std::int32_t bounces = 0;
  ASSERT_TRUE(native.assembled.engine->read_bytes(l.int_var_off,
                                                  std::as_writable_bytes(std::span(&bounces, 1))));
  EXPECT_EQ(bounces, 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, Ball, ::testing::ValuesIn(METHODS),
                         [](const auto& info) { return std::string(info.param); });

class Discrete : public ::testing::TestWithParam<const char*> {};

// A model without states: the counter counts sample(0, 0.1).
TEST_P(Discrete, SampleCounter) {
  const std::string method = GetParam();
  Native native;
  ASSERT_TRUE(native.create(kit::find("SampleCounter")));
  Fake fake(native);
  define_counter(fake);
  const auto times = grid(0.1, 1.0);
  const auto a = run_with_twin(native, fake, method, times, {native.real(0)});
  ASSERT_TRUE(a);
  for (std::size_t k = 0; k < times.size(); ++k) {
    // After the sample at k * 0.1 the count is k + 1: the level is half of it.
    EXPECT_DOUBLE_EQ(a->values[k][0], 0.5 * (k + 2)) << times[k];
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Discrete, ::testing::ValuesIn(METHODS),
                         [](const auto& info) { return std::string(info.param); });

class Operators : public ::testing::TestWithParam<const char*> {};

// delay(x, 0.5) and the transport of a unit inflow over [0, 1] at the speed der(x) = 1.
TEST_P(Operators, DelayAndSpatialDistribution) {
  const std::string method = GetParam();
  Native native;
  ASSERT_TRUE(native.create(kit::find("DelaySpatial")));
  FakeOf<OperatorEngine> fake(native);
  define_delay_spatial(fake, native.assembled.meta.start_time);
  const auto times = grid(0.1, 1.0);
  const std::vector<std::uint32_t> watch = {native.real(0), native.real(2), native.real(3),
                                            native.real(4)};
  const auto a = run_with_twin(native, fake, method, times, watch);
  ASSERT_TRUE(a);
  const double tol = analytic_tolerance(method);
  for (std::size_t k = 0; k < times.size(); ++k) {
    const double t = times[k];
    SCOPED_TRACE(t);
    EXPECT_EQ(a->outcomes[k].code, d::STEP_REACHED);
    EXPECT_DOUBLE_EQ(a->times[k], t);
    EXPECT_NEAR(a->values[k][0], t, tol);
    EXPECT_NEAR(a->values[k][1], std::max(0.0, t - 0.5), tol);
    EXPECT_EQ(a->values[k][2], 1.0);
    if (t < 1.0 - 1e-9) EXPECT_EQ(a->values[k][3], 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Operators, ::testing::ValuesIn(METHODS),
                         [](const auto& info) { return std::string(info.param); });

class Clocks : public ::testing::TestWithParam<const char*> {};

// A base clock of interval 0.2 from the start time: after the steps to t the clocked
// equations have counted floor(t / 0.2) + 1 ticks, fast = ticks / 2.
TEST_P(Clocks, TicksOfTheBaseClock) {
  const std::string method = GetParam();
  Native native;
  ASSERT_TRUE(native.create(kit::find("Clocked")));
  const Layout& l = native.layout();
  Fake fake(native);
  define_clocked(fake);
  const auto times = grid(0.1, 1.0);
  // fast, then the base clock's and the two sub-clocks' times of their last activation.
  const std::vector<std::uint32_t> watch = {native.real(0), l.base_clock_off + 16, l.subclock_off + 8,
                                            l.subclock_off + 24 + 8};
  const auto a = run_with_twin(native, fake, method, times, watch);
  ASSERT_TRUE(a);
  for (std::size_t k = 0; k < times.size(); ++k) {
    const double ticks = std::floor(times[k] / 0.2 + 1e-9) + 1;
    EXPECT_EQ(a->values[k][0], 0.5 * ticks) << times[k];
  }
  std::int32_t ticks = 0;
  ASSERT_TRUE(native.assembled.engine->read_bytes(l.int_var_off,
                                                  std::as_writable_bytes(std::span(&ticks, 1))));
  EXPECT_EQ(ticks, 6);
  // Each sub-clock's record: the interval since its previous activation, the time of its last
  // activation and its activation count. Factor 1 fires on every tick, factor 2 on every other.
  const struct {
    double interval, last;
    std::int32_t count;
  } expected[] = {{0.2, 1.0, 6}, {0.4, 0.8, 3}};
  for (std::uint32_t j = 0; j < 2; ++j) {
    SCOPED_TRACE(j);
    const std::uint32_t at = l.subclock_off + 24 * j;
    double words[2] = {};
    std::int32_t count = 0;
    ASSERT_TRUE(native.assembled.engine->read_bytes(at, std::as_writable_bytes(std::span(words))));
    ASSERT_TRUE(native.assembled.engine->read_bytes(
        at + 16, std::as_writable_bytes(std::span(&count, 1))));
    EXPECT_NEAR(words[0], expected[j].interval, 1e-12);
    EXPECT_NEAR(words[1], expected[j].last, 1e-12);
    EXPECT_EQ(count, expected[j].count);
  }
}

// A periodic clock of interval 0.1 beside an event clock: the periodic clock ticks at every
// grid time (sampled = ticks / 10), the event clock, never fired, keeps no timer and never
// ticks.
TEST_P(Clocks, AnEventClockWaitsForItsFireFlag) {
  const std::string method = GetParam();
  Native native;
  ASSERT_TRUE(native.create(kit::find("TwoClocks")));
  const Layout& l = native.layout();
  const auto times = grid(0.1, 1.0);
  auto a = native.run(method, times, {native.real(0)});
  ASSERT_TRUE(a) << a.error().message;
  for (std::size_t k = 0; k < times.size(); ++k) {
    EXPECT_EQ(a->outcomes[k].code, d::STEP_REACHED) << times[k];
    const double ticks = std::floor(times[k] / 0.1 + 1e-9) + 1;
    EXPECT_NEAR(a->values[k][0], ticks / 10, 1e-15) << times[k];
  }
  std::int32_t counts[2] = {};  // ticks, events
  ASSERT_TRUE(native.assembled.engine->read_bytes(l.int_var_off,
                                                  std::as_writable_bytes(std::span(counts))));
  EXPECT_EQ(counts[0], 11);
  EXPECT_EQ(counts[1], 0);
  std::int32_t event_ticks = 1;
  ASSERT_TRUE(native.assembled.engine->read_bytes(
      l.base_clock_off + 40 + 24, std::as_writable_bytes(std::span(&event_ticks, 1))));
  EXPECT_LT(event_ticks, 1);
}

// The event clock fired from outside (its fire flag set before the steps to 0.5 and 0.8)
// activates at the end of those steps: its equations see the time of the activation, and its
// record keeps the count, the time of the last activation and the time between the two.
TEST_P(Clocks, AFiredEventClockActivatesAtTheStepEnd) {
  const std::string method = GetParam();
  Native native;
  ASSERT_TRUE(native.create(kit::find("TwoClocks")));
  const Layout& l = native.layout();
  d::SimEngine& engine = *native.assembled.engine;
  const auto times = grid(0.1, 1.0);
  int call = 0;  // 0 the initialization, k the step to times[k - 1]
  auto a = kit_run::drive(engine, native.assembled.meta, method, times,
                          {native.real(0), native.real(1)},
                          [&](const std::function<void()>& body) {
                            native.instance->enter();
                            native.state.swap();
                            if (call == 5 || call == 8) {
                              const std::int32_t one = 1;
                              EXPECT_TRUE(engine.write_bytes(l.clock_fire_off + 4,
                                                             std::as_bytes(std::span(&one, 1))));
                            }
                            ++call;
                            body();
                            native.state.swap();
                          });
  ASSERT_TRUE(a) << a.error().message;
  for (std::size_t k = 0; k < times.size(); ++k) {
    SCOPED_TRACE(times[k]);
    const double ticks = std::floor(times[k] / 0.1 + 1e-9) + 1;
    EXPECT_NEAR(a->values[k][0], ticks / 10, 1e-15);
    const double event_time = k < 4 ? 0.0 : (k < 7 ? 0.5 : 0.8);
    EXPECT_NEAR(a->values[k][1], event_time, 1e-12);
  }
  std::int32_t events = 0;
  ASSERT_TRUE(engine.read_bytes(l.int_var_off + 4, std::as_writable_bytes(std::span(&events, 1))));
  EXPECT_EQ(events, 2);
  const std::uint32_t record = l.base_clock_off + 40;
  double words[3] = {};  // interval, previous interval, last activation
  std::int32_t count = 0;
  ASSERT_TRUE(engine.read_bytes(record, std::as_writable_bytes(std::span(words))));
  ASSERT_TRUE(engine.read_bytes(record + 24, std::as_writable_bytes(std::span(&count, 1))));
  EXPECT_EQ(count, 2);
  EXPECT_NEAR(words[1], 0.3, 1e-12);
  EXPECT_NEAR(words[2], 0.8, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Methods, Clocks, ::testing::ValuesIn(METHODS),
                         [](const auto& info) { return std::string(info.param); });

// The nonlinear kit models keep their solving function out of the callback table (the kit's
// tests call it by name): as generated code does, the table here names it for the
// initialization and for the algebraic evaluation.
void with_solving_callbacks(kit::KitInstance& k) {
  static thread_local std::vector<std::unique_ptr<CALLBACKS>> tables;
  auto table = std::make_unique<CALLBACKS>(*k.data()->callbacks);
  const qbx_model_fn solve = k.function("functionAlgebraics");
  table->functionAlgebraics = solve;
  table->functionInitialEquations = solve;
  k.data()->callbacks = table.get();
  tables.push_back(std::move(table));
}

// Newton's iteration on a system of one or two unknowns from x, the linear steps solved by
// Cramer's rule, until a step no longer moves x.
template <std::size_t N>
std::array<double, N> newton(std::array<double, N> x,
                             const std::function<std::array<double, N>(const std::array<double, N>&)>& f,
                             const std::function<std::array<double, N * N>(const std::array<double, N>&)>& jac) {
  static_assert(N == 1 || N == 2);
  for (int it = 0; it < 100; ++it) {
    const auto r = f(x);
    const auto j = jac(x);
    std::array<double, N> dx{};
    if constexpr (N == 1) {
      dx[0] = r[0] / j[0];
    } else {
      const double det = j[0] * j[3] - j[1] * j[2];
      dx[0] = (r[0] * j[3] - j[1] * r[1]) / det;
      dx[1] = (j[0] * r[1] - r[0] * j[2]) / det;
    }
    bool moved = false;
    for (std::size_t i = 0; i < N; ++i) {
      const double next = x[i] - dx[i];
      moved = moved || next != x[i];
      x[i] = next;
    }
    if (!moved) break;
  }
  return x;
}

// The nonlinear models for the fake engine: their system solved in place by Newton's iteration
// from the values in memory, at the initialization and at every algebraic evaluation.
void define_solving(Fake& f, const std::function<void(Fake&, FakeEngine&)>& solve) {
  const auto fn = [&f, solve](FakeEngine& e) {
    solve(f, e);
    return true;
  };
  f.engine.define("functionAlgebraics", fn);
  f.engine.define("functionInitialEquations", fn);
}

// x^2 = p.
void define_square_root(Fake& f) {
  define_solving(f, [](Fake& f, FakeEngine& e) {
    const double p = e.get_f64(f.param(0));
    const auto x = newton<1>({e.get_f64(f.x(0))}, [p](const auto& x) { return std::array{x[0] * x[0] - p}; },
                             [](const auto& x) { return std::array{2 * x[0]}; });
    e.put_f64(f.x(0), x[0]);
  });
}

// x + y = 3, x y = 2.
void define_nonlinear_pair(Fake& f) {
  define_solving(f, [](Fake& f, FakeEngine& e) {
    const auto x = newton<2>(
        {e.get_f64(f.x(0)), e.get_f64(f.x(1))},
        [](const auto& x) { return std::array{x[0] + x[1] - 3.0, x[0] * x[1] - 2.0}; },
        [](const auto& x) { return std::array{1.0, 1.0, x[1], x[0]}; });
    e.put_f64(f.x(0), x[0]);
    e.put_f64(f.x(1), x[1]);
  });
}

// The algebraic kit models: their systems solved at the initialization and at every step, to
// their roots and as their fake-engine twins solve them.
TEST(KitEndToEnd, NonlinearSystems) {
  const struct {
    const char* model;
    void (*define)(Fake&);
    std::vector<double> root;
  } cases[] = {
      {"SquareRoot", define_square_root, {std::sqrt(2.0)}},
      {"NonlinearPair", define_nonlinear_pair, {1.0, 2.0}},
  };
  for (const char* method : METHODS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.model) + " " + method);
      Native native;
      ASSERT_TRUE(native.create(kit::find(c.model), std::nullopt, with_solving_callbacks));
      std::vector<std::uint32_t> watch;
      for (std::uint32_t i = 0; i < c.root.size(); ++i) watch.push_back(native.real(i));
      Fake fake(native);
      c.define(fake);
      const auto times = grid(0.25, 1.0);
      const auto a = run_with_twin(native, fake, method, times, watch);
      ASSERT_TRUE(a);
      ASSERT_EQ(a->values.size(), times.size());
      for (const auto& row : a->values) {
        for (std::size_t i = 0; i < c.root.size(); ++i) EXPECT_NEAR(row[i], c.root[i], 1e-8) << i;
      }
    }
  }
}

// The process's DAE-mode flag, which a DAE-mode model's set-up sets, restored at the end of the
// scope so that the other models are assembled as before.
struct DaeModeFlag {
  std::int32_t saved = compiledInDAEMode;
  ~DaeModeFlag() { compiledInDAEMode = saved; }
};

// The DAE-mode decay: the residuals der(x) + z and z - k x into the DAE residual area, the
// consistent z and der(x) as its initial equations.
void define_dae_decay(Fake& f) {
  const Layout& l = f.layout;
  f.engine.define("evaluateDAEResiduals", [&l, &f](FakeEngine& e) {
    const double z = e.get_f64(f.x(2));
    e.put_f64(l.dae_residual_off, e.get_f64(f.x(1)) + z);
    e.put_f64(l.dae_residual_off + 8, z - e.get_f64(f.param(0)) * e.get_f64(f.x(0)));
    return true;
  });
  f.engine.define("functionInitialEquations", [&f](FakeEngine& e) {
    const double z = e.get_f64(f.param(0)) * e.get_f64(f.x(0));
    e.put_f64(f.x(2), z);
    e.put_f64(f.x(1), -z);
    return true;
  });
}

// A model compiled in DAE mode: every method name resolves to the DAE integrator, which solves
// for x and the algebraic z through the model's residuals; x = e^(-0.5 t), z = x / 2, and the
// trajectory is the fake-engine twin's.
TEST(KitEndToEnd, DaeModeDecay) {
  DaeModeFlag flag;
  for (const char* method : METHODS) {
    SCOPED_TRACE(method);
    Native native;
    ASSERT_TRUE(native.create(kit::find("DaeDecay")));
    const Layout& l = native.layout();
    ASSERT_EQ(l.dae_residual_count, 2u);
    ASSERT_EQ(l.dae_algebraic_count, 1u);
    ASSERT_TRUE(l.options.dae_mode);
    ASSERT_TRUE(native.assembled.meta.dae.has_value());
    EXPECT_EQ(native.assembled.meta.dae->algebraic_addresses,
              (std::vector<std::uint32_t>{native.real(2)}));
    // x, der(x), z, k, then the time, the reserved reference and the two residuals.
    const SimMeta& meta = native.assembled.meta;
    ASSERT_EQ(meta.value_refs.size(), 7u);
    EXPECT_EQ(meta.value_refs[4].value_reference, 4u);
    EXPECT_EQ(meta.value_refs[4].address, 0u);
    EXPECT_EQ(meta.reserved_vr, 5u);
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(meta.value_refs[5 + i].value_reference, 6 + i);
      EXPECT_EQ(meta.value_refs[5 + i].address, l.dae_residual_off + 8 * i);
    }
    const std::vector<std::uint32_t> watch = {native.real(0), native.real(1), native.real(2)};
    Fake fake(native);
    define_dae_decay(fake);
    const auto times = grid(0.1, native.assembled.meta.stop_time);
    const auto a = run_with_twin(native, fake, method, times, watch);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->values.size(), times.size());
    for (std::size_t k = 0; k < times.size(); ++k) {
      SCOPED_TRACE(times[k]);
      EXPECT_EQ(a->outcomes[k].code, d::STEP_REACHED);
      EXPECT_DOUBLE_EQ(a->times[k], times[k]);
      const double x = std::exp(-0.5 * times[k]);
      EXPECT_NEAR(a->values[k][0], x, 2e-4);
      EXPECT_NEAR(a->values[k][1], -0.5 * x, 2e-4);
      EXPECT_NEAR(a->values[k][2], 0.5 * x, 2e-4);
    }
    // The step end evaluated the residuals at the integrator's solution and its interpolated
    // derivative: the model's equations hold there to the integration's accuracy.
    double residuals[2] = {1.0, 1.0};
    ASSERT_TRUE(native.assembled.engine->read_bytes(l.dae_residual_off,
                                                    std::as_writable_bytes(std::span(residuals))));
    EXPECT_NEAR(residuals[0], 0.0, 2e-4);
    EXPECT_NEAR(residuals[1], 0.0, 2e-4);
  }
}

// A decay whose algebraic part asserts once the time passes 0.55: the step from 0.5 to 0.6
// fails in its second half, is rolled back and retried to its midpoint, and ends with outcome
// 3 with the model at 0.55; the instance and the process go on.
int late_ode(SIM_DATA* data, THREAD_DATA*) {
  double* r = data->slots[0]->realValues;
  r[1] = -data->state->realParamValues[0] * r[0];
  return 0;
}
// As generated code asserts: while the driver holds assertions the message goes to the classic
// message function and the notice flag is set, otherwise the assertion is raised.
int late_algebraics(SIM_DATA* data, THREAD_DATA* td) {
  if (data->slots[0]->time > 0.55 + 1e-9) {
    if (data->state->holdAssertsFlag != 0) {
      messageFunction(1, 2, 0, "x left its range after 0.55", 0, nullptr, FILE_INFO{});
      data->state->assertNoticeFlag = 1;
    } else {
      qbx_assert_simulation(td, FILE_INFO{}, "x left its range after %g", 0.55);
    }
  }
  return 0;
}
// The same assertion raised whatever the driver holds, as a model calling the assertion entry
// point directly does.
int late_algebraics_plain(SIM_DATA* data, THREAD_DATA* td) {
  if (data->slots[0]->time > 0.55 + 1e-9) {
    qbx_assert_simulation(td, FILE_INFO{}, "x left its range after %g", 0.55);
  }
  return 0;
}
template <int (*Algebraics)(SIM_DATA*, THREAD_DATA*)>
void late_setup(SIM_DATA* data, THREAD_DATA*) {
  static const CALLBACKS callbacks = [] {
    CALLBACKS cb{};
    cb.functionODE = late_ode;
    cb.functionDAE = late_ode;
    cb.functionAlgebraics = Algebraics;
    return cb;
  }();
  data->callbacks = &callbacks;
  data->model->filePrefix = "Decay";
  data->model->modelGuid = kit::find("Decay").guid;
}

TEST(KitEndToEnd, AssertionInTheSecondHalfOfAStep) {
  const struct {
    const char* route;
    void (*setup)(SIM_DATA*, THREAD_DATA*);
  } routes[] = {{"held", late_setup<late_algebraics>},
                {"plain", late_setup<late_algebraics_plain>}};
  for (const auto& route : routes) {
    for (const char* method : METHODS) {
      SCOPED_TRACE(std::string(route.route) + " " + method);
      const qbx_kit_model& decay = kit::find("Decay");
      const qbx_kit_model late = {decay.name, decay.guid, route.setup, decay.threadDataSize,
                                  decay.lookup};
      Native native;
      ASSERT_TRUE(native.create(late, kit::init_contents(decay)));
      auto a = native.run(method, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {native.real(0)});
      ASSERT_TRUE(a) << a.error().message;
      for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(a->outcomes[k].code, d::STEP_REACHED) << k;
      EXPECT_EQ(a->outcomes[5].code, d::STEP_DISCARDED);
      EXPECT_NEAR(a->times[5], 0.55, 1e-12);
      EXPECT_NEAR(a->values[5][0], std::exp(-0.5 * 0.55), analytic_tolerance(method));
    }
  }
}

// The assembled decay: its layout is the one the fit check gives, the value references list x,
// der(x), k and then the time, the engine's memory holds the records' values.
TEST(KitEndToEnd, AssembledDecay) {
  Native native;
  ASSERT_TRUE(native.create(kit::find("Decay")));
  const SimMeta& meta = native.assembled.meta;
  const Layout& l = meta.layout;
  std::vector<std::uint32_t> refs, addresses;
  for (const auto& e : meta.value_refs) {
    refs.push_back(e.value_reference);
    addresses.push_back(e.address);
  }
  EXPECT_EQ(refs, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{8, 16, l.real_param_off, 0}));
  EXPECT_EQ(meta.reserved_vr, 0u);
  EXPECT_EQ(meta.value_refs[0].second_address, l.real_start_off);
  double k = 0.0;
  ASSERT_TRUE(native.assembled.engine->read_bytes(l.real_param_off,
                                                  std::as_writable_bytes(std::span(&k, 1))));
  EXPECT_EQ(k, 0.5);
  EXPECT_EQ(native.assembled.engine->layout().context_off, l.context_off);
}

int ready_jacobian(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*) { return 0; }
int asserting_jacobian(SIM_DATA*, THREAD_DATA* td, JACOBIAN_DATA*) {
  qbx_assert_simulation(td, FILE_INFO{}, "the Jacobian cannot be set up");
  return 0;
}
int jacobian_column(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*, JACOBIAN_DATA*) { return 0; }

// The decay with a 1 x 1 Jacobian A (pattern, vectors, column function) whose initialisation
// succeeds or asserts; the assembly runs under the caller's global frame, as in the FMU set-up.
struct JacobianA {
  bool in_meta = false;
  std::uint32_t words = 0;  // of its vectors in the layout
};

quarbel::Result<JacobianA> jacobian_a_kept(int (*init)(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA*)) {
  testkit::TempDir dir;
  auto instance = kit::KitInstance::create(kit::find("Decay"), dir.path());
  if (!instance) return std::unexpected(instance.error());
  kit::KitInstance& k = **instance;
  CALLBACKS table = *k.data()->callbacks;
  table.odeJacobianIndex = 0;
  table.jacobianInitA = init;
  k.data()->callbacks = &table;
  SPARSE_PATTERN_DATA* pattern = allocSparsePattern(1, 1, 1);
  pattern->columnStarts[1] = 1;
  pattern->columnColors[0] = 1;
  pattern->columnCount = 1;
  initJacobian(&k.state()->jacobians[0], 1, 1, 0, nullptr, jacobian_column, nullptr, pattern, 0);
  struct Frame {
    kit::KitInstance* instance;
    quarbel::Result<fmi::EngineAndMeta> result;
  } frame{&k, std::unexpected(quarbel::Error{"not run"})};
  const int rc = qbw_protected_global(
      [](void* p) {
        auto* f = static_cast<Frame*>(p);
        f->result = fmi::engine_and_meta(f->instance->data(), f->instance->td());
      },
      &frame, k.td());
  const auto done = [&] {
    if (frame.result) frame.result->engine.reset();
    JACOBIAN_DATA& a = k.state()->jacobians[0];
    freeSparsePattern(a.forwardPattern);
    free(a.forwardSeeds);
    free(a.forwardResults);
    free(a.forwardTmps);
    a = JACOBIAN_DATA{};
  };
  if (rc != 0 || !frame.result) {
    done();
    return quarbel::fail(rc != 0 ? "the caller's frame was reached" : frame.result.error().message);
  }
  const quarbel_sim_meta::Layout& l = frame.result->meta.layout;
  const JacobianA out{frame.result->meta.jac_a.has_value(), (l.math_event_off - l.jac_a_off) / 8};
  done();
  return out;
}

// A Jacobian A whose initialisation asserts is left out of the metadata and of the layout, and
// the assembly goes on.
TEST(KitEndToEnd, FailingJacobianAIsLeftOut) {
  auto ready = jacobian_a_kept(ready_jacobian);
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->words, 2u);
  auto failing = jacobian_a_kept(asserting_jacobian);
  ASSERT_TRUE(failing) << failing.error().message;
  EXPECT_EQ(failing->words, 0u);
  EXPECT_FALSE(failing->in_meta);
}

// The assembly of a model whose memory does not fit ends with its error and no engine.
TEST(KitEndToEnd, ModelTooLargeForModelMemory) {
  testkit::TempDir dir;
  auto instance = kit::KitInstance::create(kit::find("Decay"), dir.path());
  ASSERT_TRUE(instance) << instance.error().message;
  const std::int64_t saved = (*instance)->model()->numberOfEventIndicators;
  (*instance)->model()->numberOfEventIndicators = std::int64_t{1} << 32;
  auto em = fmi::engine_and_meta((*instance)->data(), (*instance)->td());
  (*instance)->model()->numberOfEventIndicators = saved;
  ASSERT_FALSE(em);
  EXPECT_EQ(em.error().message,
            std::string(fmi::TOO_LARGE) + "numberOfEventIndicators = 4294967296");
}

}  // namespace
