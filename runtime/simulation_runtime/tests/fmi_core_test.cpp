// The FMU instance core over kit models: model exchange driven by a small host loop against the
// analytic solutions, co-simulation steps under the three event policies, the stop-time rule,
// and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "fmi_core_fixture.hpp"

namespace {

using namespace fmi_core_fixture;
using w3::GO_ON;
using V = std::vector<std::uint32_t>;

// ---- Model exchange.

// Fixed-step RK4 through set_time, set_continuous_states and get_continuous_state_derivatives.
TEST(FmiCoreModelExchange, OscillatorByRk4) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Oscillator")));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.enter_continuous_time_mode(); }), w3::fmi_types::OK);
  auto f = [&](double t, const std::vector<double>& y) {
    return fmu([&](fmi::Core& c) {
      EXPECT_EQ(c.set_time(t), w3::fmi_types::OK);
      EXPECT_EQ(c.set_continuous_states(y), w3::fmi_types::OK);
      auto dy = c.get_continuous_state_derivatives();
      EXPECT_TRUE(dy.ok());
      return dy.value;
    });
  };
  std::vector<double> y = fmu([](fmi::Core& c) { return c.get_continuous_states().value; });
  ASSERT_EQ(y, (std::vector<double>{1.0, 0.0}));
  const double h = 0.01;
  double worst = 0.0;
  for (int k = 0; k < 100; ++k) {
    const double t = k * h;
    auto add = [](const std::vector<double>& a, const std::vector<double>& b, double s) {
      return std::vector<double>{a[0] + s * b[0], a[1] + s * b[1]};
    };
    auto k1 = f(t, y);
    auto k2 = f(t + h / 2, add(y, k1, h / 2));
    auto k3 = f(t + h / 2, add(y, k2, h / 2));
    auto k4 = f(t + h, add(y, k3, h));
    for (int i = 0; i < 2; ++i) y[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    worst = std::max(worst, std::abs(y[0] - std::cos(2.0 * (t + h))));
  }
  // RK4's global error at h = 0.01 and w = 2 over one unit of time.
  EXPECT_LT(worst, 1e-8);
  EXPECT_GT(worst, 1e-13);
}

// The event indicator brackets the first impact; the event update reverses the velocity.
TEST(FmiCoreModelExchange, BouncingBallEvents) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("BouncingBall")));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  const double g = 9.81, e = 0.8;
  const double t1 = std::sqrt(2.0 / g);
  // Exact states of the free fall, so only the event logic is under test.
  auto put = [&](fmi::Core& c, double t, double h, double v) {
    EXPECT_EQ(c.set_time(t), w3::fmi_types::OK);
    EXPECT_EQ(c.set_continuous_states(std::vector<double>{h, v}), w3::fmi_types::OK);
    auto z = c.get_event_indicators();
    EXPECT_TRUE(z.ok());
    return z.value.at(0);
  };
  fmu([&](fmi::Core& c) {
    EXPECT_EQ(c.enter_continuous_time_mode(), w3::fmi_types::OK);
    const double before = t1 - 1e-6, after = t1 + 1e-6;
    EXPECT_GT(put(c, before, 1.0 - 0.5 * g * before * before, -g * before), 0.0);
    EXPECT_LT(put(c, after, 1.0 - 0.5 * g * after * after, -g * after), 0.0);
    return 0;
  });
  // At the impact itself.
  const double v1 = g * t1;
  fmu([&](fmi::Core& c) {
    put(c, t1, -1e-12, -v1);
    EXPECT_EQ(c.enter_event_mode(), w3::fmi_types::OK);
    auto u = c.update_discrete_states();
    EXPECT_TRUE(u.ok());
    EXPECT_TRUE(u.value.values_of_continuous_states_changed);
    EXPECT_FALSE(u.value.discrete_states_need_update);
    EXPECT_FALSE(u.value.terminate_simulation);
    auto x = c.get_continuous_states().value;
    EXPECT_NEAR(x[1], e * v1, 1e-12);
    return 0;
  });
  EXPECT_EQ(fmu([&](fmi::Core& c) {
              return c.get_int32(std::vector<std::uint32_t>{fmu.int_vr(0)}).value.at(0);
            }),
            1);
  // The next bounce 2 e v1 / g later: the indicator changes sign around it.
  const double t2 = t1 + 2 * e * v1 / g;
  fmu([&](fmi::Core& c) {
    EXPECT_EQ(c.enter_continuous_time_mode(), w3::fmi_types::OK);
    auto at = [&](double t) {
      const double s = t - t1;
      return put(c, t, e * v1 * s - 0.5 * g * s * s, e * v1 - g * s);
    };
    EXPECT_GT(at(t2 - 1e-6), 0.0);
    EXPECT_LT(at(t2 + 1e-6), 0.0);
    return 0;
  });
}

// The sample counter announces every sample time as its next event.
TEST(FmiCoreModelExchange, SampleCounterNextEventTimes) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("SampleCounter")));
  ASSERT_NO_FATAL_FAILURE(initialize(fmu));
  double t = 0.0;
  std::vector<double> announced;
  for (int k = 0; k < 5; ++k) {
    auto u = fmu([&](fmi::Core& c) {
      EXPECT_EQ(c.enter_event_mode(), w3::fmi_types::OK);
      return c.update_discrete_states();
    });
    ASSERT_TRUE(u.ok());
    ASSERT_TRUE(u.value.next_event_time.has_value());
    announced.push_back(*u.value.next_event_time);
    t = *u.value.next_event_time;
    fmu([&](fmi::Core& c) {
      EXPECT_EQ(c.enter_continuous_time_mode(), w3::fmi_types::OK);
      return c.set_time(t);
    });
  }
  ASSERT_EQ(announced.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(announced[k], 0.1 * (k + 1), 1e-12) << k;
}

// ---- Co-simulation.

// The statistics block of the decay stepped five times by 0.1 with cvode.
const std::string STATS_GOLDEN =
    "LOG_STATS         | info    | ### STATISTICS ###\n"
    "|                 | |       | | timer\n"
    "|                 | |       | | |            0s          reading init.bin\n"
    "|                 | |       | | |            0s          reading info.xml\n"
    "|                 | |       | | |            0s [  0.0%] pre-initialization\n"
    "|                 | |       | | |            0s [  0.0%] initialization\n"
    "|                 | |       | | |            0s [  0.0%] steps\n"
    "|                 | |       | | |            0s [  0.0%] solver (excl. callbacks)\n"
    "|                 | |       | | |            0s [  0.0%] creating output-file\n"
    "|                 | |       | | |            0s [  0.0%] event-handling\n"
    "|                 | |       | | |            0s [  0.0%] overhead\n"
    "|                 | |       | | |            0s [  0.0%] simulation\n"
    "|                 | |       | | |            0s [100.0%] total\n"
    "|                 | |       | | events\n"
    "|                 | |       | | |     0 state events\n"
    "|                 | |       | | |     0 time events\n"
    "|                 | |       | | solver: cvode\n"
    "|                 | |       | | |    31 steps taken\n"
    "|                 | |       | | |    44 calls of functionODE\n"
    "|                 | |       | | |     1 evaluations of jacobian\n"
    "|                 | |       | | |     2 error test failures\n"
    "|                 | |       | | |     0 convergence test failures\n"
    "|                 | |       | | | 0s time of jacobian evaluation\n";

// Enters and leaves initialization mode of a co-simulation instance with the event policy.
// As the set-up does for co-simulation, the solver is "cvode" unless a test names another.
void start_cs(Fmu& fmu, std::uint8_t policy, std::optional<double> stop = std::nullopt,
              const char* solver = "cvode") {
  fmu.core->state_for_setup().meta.cs_solver = solver;
  fmu.core->set_event_policy(policy);
  ASSERT_EQ(fmu([&](fmi::Core& c) { return enter_init(c, stop); }), w3::fmi_types::OK);
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.exit_initialization_mode(); }), w3::fmi_types::OK);
}

TEST(FmiCoreCoSimulation, DecayWithCvode) {
  for (const std::uint8_t policy : {0, 1, 2}) {
    SCOPED_TRACE(int(policy));
    Fmu fmu;
    ASSERT_TRUE(fmu.create(kit::find("Decay")));
    start_cs(fmu, policy);
    const std::uint32_t x = fmu.real_vr(0);
    for (int k = 0; k < 10; ++k) {
      auto r = fmu([&](fmi::Core& c) { return c.do_step(0.1 * k, 0.1); });
      ASSERT_TRUE(r.ok());
      EXPECT_NEAR(r.value.last_successful_time, 0.1 * (k + 1), 1e-12);
      EXPECT_FALSE(r.value.event_handling_needed);
      const double v = fmu([&](fmi::Core& c) {
        return c.get_float64(std::vector<std::uint32_t>{x}).value.at(0);
      });
      EXPECT_NEAR(v, std::exp(-0.5 * 0.1 * (k + 1)), 1e-6);
    }
  }
}

TEST(FmiCoreCoSimulation, StopTimeUlps) {
  const double stop = 0.3;
  const double one = std::nextafter(stop, 1.0);
  const double two = std::nextafter(one, 1.0);
  {
    Fmu fmu;
    ASSERT_TRUE(fmu.create(kit::find("Decay")));
    start_cs(fmu, 0, stop);
    // A step whose end lies one ulp beyond the stop time ends at it.
    auto r = fmu([&](fmi::Core& c) { return c.do_step(0.0, one); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.last_successful_time, stop);
  }
  {
    Fmu fmu;
    ASSERT_TRUE(fmu.create(kit::find("Decay")));
    start_cs(fmu, 0, stop);
    host_messages().clear();
    auto r = fmu([&](fmi::Core& c) { return c.do_step(0.0, two); });
    EXPECT_EQ(r.status, w3::fmi_types::Error);
    ASSERT_EQ(host_messages().size(), 1u);
    EXPECT_EQ(host_messages()[0].text,
              "DoStep: The step from 0 with size " + quarbel_solvers::format_g(two, 16) +
                  " ends " + quarbel_solvers::format_g(two - stop, 16) +
                  " after the stop time 0.3.");
    EXPECT_EQ(host_messages()[0].category, "logStatusError");
  }
}

// Without event mode every event is handled inside the step, from the second step on too.
TEST(FmiCoreCoSimulation, WithoutEventModeNoEventIsReturned) {
  {
    Fmu fmu;
    ASSERT_TRUE(fmu.create(kit::find("SampleCounter")));
    start_cs(fmu, 0);
    const std::uint32_t count = fmu.int_vr(0);
    for (int k = 0; k < 8; ++k) {
      auto r = fmu([&](fmi::Core& c) { return c.do_step(0.1 * k, 0.1); });
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r.value.event_handling_needed) << k;
      EXPECT_NEAR(r.value.last_successful_time, 0.1 * (k + 1), 1e-12);
      // The sample at 0.1 (k + 1) has fired: count = k + 2.
      EXPECT_EQ(fmu([&](fmi::Core& c) {
                  return c.get_int32(std::vector<std::uint32_t>{count}).value.at(0);
                }),
                k + 2)
          << k;
    }
  }
  {
    // A ball whose first bounce falls on a communication point: t1 = sqrt(2 h0 / g) with h0
    // chosen for t1 = 0.5.
    const double g = 9.81, e = 0.8, t1 = 0.5;
    Fmu fmu;
    ASSERT_TRUE(fmu.create(kit::find("BouncingBall")));
    const std::uint32_t h_vr = fmu.real_vr(0), v_vr = fmu.real_vr(1);
    fmu.core->state_for_setup().meta.cs_solver = "cvode";
    fmu.core->set_event_policy(0);
    ASSERT_EQ(fmu([&](fmi::Core& c) { return enter_init(c, std::nullopt, 1e-10); }),
              w3::fmi_types::OK);
    ASSERT_EQ(fmu([&](fmi::Core& c) {
                return c.set_float64(std::vector<std::uint32_t>{h_vr},
                                     std::vector<double>{0.5 * g * t1 * t1});
              }),
              w3::fmi_types::OK);
    ASSERT_EQ(fmu([](fmi::Core& c) { return c.exit_initialization_mode(); }), w3::fmi_types::OK);
    for (int k = 0; k < 10; ++k) {
      const double t = 0.1 * (k + 1);
      auto r = fmu([&](fmi::Core& c) { return c.do_step(0.1 * k, 0.1); });
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r.value.event_handling_needed) << k;
      EXPECT_NEAR(r.value.last_successful_time, t, 1e-12);
      auto hv = fmu([&](fmi::Core& c) {
        return c.get_float64(std::vector<std::uint32_t>{h_vr, v_vr}).value;
      });
      double h = 0.5 * g * t1 * t1 - 0.5 * g * t * t, v = -g * t;
      // The bounce at t1 is handled inside the step that ends there.
      if (t > t1 - 1e-9) {
        const double s = t - t1;
        h = e * g * t1 * s - 0.5 * g * s * s;
        v = e * g * t1 - g * s;
      }
      EXPECT_NEAR(hv.at(0), h, 1e-5) << t;
      EXPECT_NEAR(hv.at(1), v, 1e-5) << t;
    }
  }
}

// With event mode alone the sample counter returns its time event at every communication point.
TEST(FmiCoreCoSimulation, EventModeReturnsTimeEvents) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("SampleCounter")));
  start_cs(fmu, 1);
  for (int k = 0; k < 5; ++k) {
    auto r = fmu([&](fmi::Core& c) { return c.do_step(0.1 * k, 0.1); });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value.event_handling_needed) << k;
    EXPECT_FALSE(r.value.early_return) << k;
    EXPECT_NEAR(r.value.last_successful_time, 0.1 * (k + 1), 1e-12);
    auto u = fmu([](fmi::Core& c) {
      EXPECT_EQ(c.enter_event_mode(), w3::fmi_types::OK);
      return c.update_discrete_states();
    });
    ASSERT_TRUE(u.ok());
  }
}

void early_return_at_every_bounce(const char* solver);

// With early return the ball stops at each bounce; after its event update no step stops again
// at the bounce just handled. (With cvode the indicator leaving zero after a bounce, which turns
// the impact relation false, is returned at the end of the next step: an event, but no bounce.)
// Under dassl the step after a bounce found the bounce again 5e-15 after it.
TEST(FmiCoreCoSimulation, EarlyReturnAtEveryBounce) {
  for (const char* solver : {"cvode", "dassl"}) {
    SCOPED_TRACE(solver);
    early_return_at_every_bounce(solver);
  }
}

void early_return_at_every_bounce(const char* solver) {
  const double g = 9.81, e = 0.8;
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("BouncingBall")));
  start_cs(fmu, 2, std::nullopt, solver);
  const std::uint32_t bounces_vr = fmu.int_vr(0);
  std::vector<double> bounces;
  double t = 0.0, last_event = -1.0;
  const double h = 0.25;
  int steps = 0;
  while (bounces.size() < 3 && steps++ < 40) {
    auto r = fmu([&](fmi::Core& c) { return c.do_step(t, h); });
    ASSERT_TRUE(r.ok());
    if (r.value.event_handling_needed) {
      EXPECT_GT(r.value.last_successful_time, last_event + 1e-3);
      last_event = r.value.last_successful_time;
      const std::size_t before = bounces.size();
      auto u = fmu([&](fmi::Core& c) {
        EXPECT_EQ(c.enter_event_mode(), w3::fmi_types::OK);
        auto update = c.update_discrete_states();
        const int count = c.get_int32(V{bounces_vr}).value.at(0);
        if (count > static_cast<int>(before)) bounces.push_back(r.value.last_successful_time);
        return update;
      });
      ASSERT_TRUE(u.ok());
      if (bounces.size() > before) {
        EXPECT_TRUE(r.value.early_return);
      } else {
        EXPECT_NEAR(r.value.last_successful_time, t + h, 1e-12);
      }
    } else {
      EXPECT_NEAR(r.value.last_successful_time, t + h, 1e-12);
    }
    t = r.value.last_successful_time;
  }
  ASSERT_EQ(bounces.size(), 3u);
  const double t1 = std::sqrt(2.0 / g);
  const double t2 = t1 + 2 * e * g * t1 / g;
  const double t3 = t2 + 2 * e * e * g * t1 / g;
  EXPECT_NEAR(bounces[0], t1, 1e-5);
  EXPECT_NEAR(bounces[1], t2, 1e-5);
  EXPECT_NEAR(bounces[2], t3, 1e-5);
}

// A step stopped by an event at te returns early only when its end lies more than
// 1e-10 * max(|end|, 1) beyond te. With early return the sample counter stops exactly at each
// of its sample times 0, 0.1, 0.2, ...; each case steps from a sample to an end just inside or
// just outside that margin beyond the next one, below 1 (margin 1e-10) and near 2 (margin
// 2e-10, where a fixed 1e-10 would answer otherwise).
struct MarginCase {
  const char* name;
  int handled;    // time events handled before the step (20: the step starts at 1.9)
  double margin;  // the end's distance beyond te, in units of 1e-10 * max(|end|, 1)
  bool early;
};
void PrintTo(const MarginCase& c, std::ostream* os) { *os << c.name; }

class EarlyReturnMargin : public testing::TestWithParam<MarginCase> {};

// Steps a sample counter with early return through `handled` time events; t is the last one.
void through_samples(Fmu& fmu, int handled, double& t) {
  ASSERT_TRUE(fmu.create(kit::find("SampleCounter")));
  ASSERT_NO_FATAL_FAILURE(start_cs(fmu, 2));
  t = 0.0;
  for (int k = 0; k < handled; ++k) {
    auto r = fmu([&](fmi::Core& c) { return c.do_step(t, 0.15); });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value.event_handling_needed) << k;
    t = r.value.last_successful_time;
    auto u = fmu([](fmi::Core& c) {
      EXPECT_EQ(c.enter_event_mode(), w3::fmi_types::OK);
      return c.update_discrete_states();
    });
    ASSERT_TRUE(u.ok());
  }
}

TEST_P(EarlyReturnMargin, OnlyBeyondTheMargin) {
  const MarginCase& c = GetParam();
  // The next sample time, from a twin instance stepped past it.
  double te = 0.0, t = 0.0;
  {
    Fmu probe;
    ASSERT_NO_FATAL_FAILURE(through_samples(probe, c.handled, t));
    auto r = probe([&](fmi::Core& core) { return core.do_step(t, 0.15); });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value.event_handling_needed);
    te = r.value.last_successful_time;
  }
  ASSERT_NEAR(te, 0.1 * c.handled, 1e-12);
  const double unit = 1e-10 * std::max(std::abs(te), 1.0);
  const double end = te + c.margin * unit;
  Fmu fmu;
  double t0 = 0.0;
  ASSERT_NO_FATAL_FAILURE(through_samples(fmu, c.handled, t0));
  ASSERT_EQ(t0, t);
  const double h = end - t;
  ASSERT_EQ(t + h, end);
  auto r = fmu([&](fmi::Core& core) { return core.do_step(t, h); });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.event_handling_needed);
  EXPECT_EQ(r.value.last_successful_time, te);
  EXPECT_EQ(r.value.early_return, c.early);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EarlyReturnMargin,
    testing::Values(MarginCase{"AtTheEvent", 1, 0.0, false},
                    MarginCase{"BelowOneJustInside", 1, 0.99, false},
                    MarginCase{"BelowOneJustOutside", 1, 1.01, true},
                    MarginCase{"NearTwoJustInside", 20, 0.99, false},
                    MarginCase{"NearTwoJustOutside", 20, 1.01, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FmiCoreCoSimulation, StepBeforeInitializationEnded) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay")));
  host_messages().clear();
  auto r = fmu([](fmi::Core& c) { return c.do_step(0.0, 0.1); });
  EXPECT_EQ(r.status, w3::fmi_types::Error);
  ASSERT_EQ(host_messages().size(), 1u);
  EXPECT_EQ(host_messages()[0].text, "DoStep: only allowed after Initialization Mode");
  EXPECT_EQ(fmu([](fmi::Core& c) { return c.exit_initialization_mode(); }), w3::fmi_types::Error);
  EXPECT_EQ(host_messages().back().text,
            "ExitInitializationMode: only allowed in Initialization Mode");
}

// Input derivatives move each input along its derivative over the step.
TEST(FmiCoreCoSimulation, InputDerivativesExtrapolate) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay")));
  start_cs(fmu, 0);
  const std::uint32_t k_address = fmu.layout().real_param_off;
  fmu.core->state_for_setup().input_derivatives.push_back({k_address, 0.25});
  auto r = fmu([](fmi::Core& c) { return c.do_step(0.0, 0.2); });
  ASSERT_TRUE(r.ok());
  const double k = fmu([&](fmi::Core& c) {
    return c.get_float64(std::vector<std::uint32_t>{fmu.param_vr(0)}).value.at(0);
  });
  EXPECT_DOUBLE_EQ(k, 0.5 + 0.25 * 0.2);
}

// Terminate of a co-simulation instance prints the integrator's statistics block when
// LOG_STATS is active, and nothing without it.
TEST(FmiCoreCoSimulation, TerminatePrintsStatistics) {
  for (const bool stats : {false, true}) {
    SCOPED_TRACE(stats);
    Fmu fmu;
    ASSERT_TRUE(fmu.create(kit::find("Decay"), w3::FmuExtras{stats ? "-lv=LOG_STATS" : "", {}, {}}));
    start_cs(fmu, 0);
    for (int k = 0; k < 5; ++k) {
      ASSERT_TRUE(fmu([&](fmi::Core& c) { return c.do_step(0.1 * k, 0.1); }).ok());
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(fmu([](fmi::Core& c) { return c.terminate(); }), w3::fmi_types::OK);
    const std::string out = testing::internal::GetCapturedStdout();
    if (!stats) {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(out, STATS_GOLDEN);
  }
}

}  // namespace
