// Two instances integrating with DASKR on two threads at once give exactly what each gives
// alone: every call runs with the instance's ThreadState swapped in and its callback context
// in the calling thread's RES_CTX, as the FMU entry points and the step driver arrange.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ball_model.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/solver_core.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"
#include "sim_fixture.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;
using sim_fixture::Sim;

// What one instance went through: its states after every call, and its counters.
struct Trace {
  std::vector<std::vector<double>> y;
  std::vector<double> t;
  std::uint64_t calls = 0, state_events = 0, time_events = 0;
  std::string error;
  bool operator==(const Trace&) const = default;
};

// The bouncing ball (state events found by DASKR's root callback) or an oscillator with
// sample(0, 0.05) (time events), integrated in 120 calls of 0.025 with the instance's state
// swapped in around every call. `ready` holds the threads until both have built their
// instance.
Trace run(bool ball, std::latch* ready) {
  LayoutCounts c;
  c.states = 2;
  c.zero_crossings = ball ? 1 : 0;
  c.samples = ball ? 0 : 1;
  Trace trace;
  {
    ball_model::Ball bouncing;
    Sim r(c);
    const ScopedFlags flags{simflags::SimFlags{}};
    if (ball) {
      ball_model::define_ball(r, bouncing);
    } else {
      r.engine.put_f64(r.x(0), 1.0);
      r.engine.put_f64(r.layout.sample_off, 0.0);
      r.engine.put_f64(r.layout.sample_off + 8, 0.05);
      r.engine.define("functionODE", [&r](FakeEngine& m) {
        m.put_f64(r.dx(0), 3.0 * m.get_f64(r.x(1)));
        m.put_f64(r.dx(1), -3.0 * m.get_f64(r.x(0)));
        return true;
      });
      r.engine.define("functionDAE", [](FakeEngine&) { return true; });
    }
    r.start("dassl");
    d::RES_CTX = nullptr;
    r.state.swap();  // parked, as between two FMU calls
    if (ready != nullptr) ready->arrive_and_wait();
    for (int k = 1; k <= 120; ++k) {
      r.state.swap();
      d::RES_CTX = &r.ctx;
      auto end = r.to(0.025 * k);
      d::RES_CTX = nullptr;
      trace.y.push_back(r.core->y);
      trace.t.push_back(r.core->t);
      r.state.swap();
      if (!end) {
        trace.error = end.error().message;
        break;
      }
    }
    r.state.swap();
    trace.calls = r.core->calls;
    trace.state_events = r.core->state_events;
    trace.time_events = r.core->time_events;
  }
  return trace;
}

TEST(TwoInstances, OnTwoThreadsIntegrateExactlyAsEachAlone) {
  const Trace ball_alone = run(true, nullptr);
  const Trace wave_alone = run(false, nullptr);
  ASSERT_EQ(ball_alone.error, "");
  ASSERT_EQ(wave_alone.error, "");
  EXPECT_GT(ball_alone.state_events, 3u);
  EXPECT_GT(wave_alone.time_events, 50u);

  Trace ball, wave;
  std::latch ready(2);
  std::thread a([&] { ball = run(true, &ready); });
  std::thread b([&] { wave = run(false, &ready); });
  a.join();
  b.join();
  EXPECT_TRUE(ball == ball_alone);
  EXPECT_TRUE(wave == wave_alone);
  EXPECT_EQ(ball.state_events, ball_alone.state_events);
  EXPECT_EQ(wave.time_events, wave_alone.time_events);
}

}  // namespace
