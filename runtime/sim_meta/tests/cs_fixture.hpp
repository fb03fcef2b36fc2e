// A model on the fake engine with a co-simulation driver, for the tests of the step driver: its
// own instance state swapped in, the decay-and-oscillator and bouncing-ball right-hand sides,
// and a check that every rollback writes the snapshot back byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ball_model.hpp"
#include "quarbel_sim_meta/cs_driver.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_sim_meta/state_selection.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "retry_engine.hpp"

namespace cs_fixture {

namespace d = quarbel_sim_meta::driver;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::fake_engine::FakeEngine;
using retry_engine::RetryEngine;

using ball_model::G;

inline LayoutCounts states(std::uint32_t n) {
  LayoutCounts c;
  c.states = n;
  return c;
}

struct Model {
  Layout layout;
  RetryEngine engine;
  quarbel_sim_meta::SimMeta meta;
  d::ThreadState state;
  std::optional<d::CsDriver> driver;
  d::StateSelection selection;
  int rollbacks = 0;
  bool snapshot_matched = true;

  explicit Model(const LayoutCounts& counts, const LayoutOptions& options = {})
      : layout(Layout::build(counts, options)),
        engine(FakeEngine::options_for_extra(layout, 64)) {
    state.swap();
    for (const char* name : {"functionUpdateRelations", "functionDAE",
                             "functionUpdateSynchronous", "functionEquationsSynchronous"}) {
      engine.define(name, [](FakeEngine&) { return true; });
    }
    meta.layout = layout;
    meta.tolerance = 1e-8;
    meta.start_time = 0.0;
    meta.stop_time = 10.0;
    for (std::uint32_t i = 0; i < layout.state_count; ++i) {
      engine.put_f64(layout.state_nominal_off + 8 * i, 1.0);
    }
    // Every rollback: the time and the three blocks equal the snapshot right after the
    // write-back, where the saved histories are restored.
    engine.on_restore = [this](RetryEngine& m) {
      ++rollbacks;
      const d::StepRetry& r = driver->retry;
      double t = 0.0;
      std::memcpy(&t, m.host(0), 8);
      const auto same = [&m](std::uint32_t at, const std::vector<std::byte>& bytes) {
        return bytes.empty() || std::memcmp(m.host(at), bytes.data(), bytes.size()) == 0;
      };
      if (!(std::memcmp(&t, &r.time, 8) == 0 && same(layout.real_off, r.reals) &&
            same(layout.int_var_off, r.integers) && same(layout.bool_var_off, r.booleans))) {
        snapshot_matched = false;
      }
    };
  }
  ~Model() {
    d::RES_CTX = nullptr;
    state.swap();
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  std::uint32_t x(std::uint32_t i) const { return layout.real_off + 8 * i; }
  std::uint32_t dx(std::uint32_t i) const {
    return layout.real_off + 8 * (layout.state_count + i);
  }

  // After the model's functions are defined and the start values written; the zero-crossing
  // pre values are set as the initialization leaves them.
  quarbel::Status start(const char* method) {
    meta.cs_solver = method;
    (void)engine.call_step(0, 0);
    if (auto s = d::save_zero_crossings_after_event(engine, 0, layout, false); !s) return s;
    quarbel::Result<d::CsDriver> made =
        d::CsDriver::create(engine, meta, 0, std::nullopt, engine.get_f64(0));
    if (!made) return std::unexpected(made.error());
    driver.emplace(std::move(*made));
    return {};
  }

  quarbel::Result<d::StepOutcome> step(double target, std::uint8_t policy = 0) {
    return driver->step_to(engine, meta, policy, target, selection);
  }

  std::vector<double> y() const { return driver->core.y; }
};

// The model functions below work on any fixture with an engine, its metadata and the state
// addresses x(i) and derivative addresses dx(i).

// y0' = -y0; the oscillator y1' = y2, y2' = -y1; y(0) = (1, 1, 0).
template <class M>
void define_smooth(M& m) {
  const double y0[3] = {1.0, 1.0, 0.0};
  for (std::uint32_t i = 0; i < 3; ++i) m.engine.put_f64(m.x(i), y0[i]);
  m.engine.define("functionODE", [&m](FakeEngine& e) {
    e.put_f64(m.dx(0), -e.get_f64(m.x(0)));
    e.put_f64(m.dx(1), e.get_f64(m.x(2)));
    e.put_f64(m.dx(2), -e.get_f64(m.x(1)));
    return true;
  });
}

using ball_model::Ball;
using ball_model::ball_counts;
using ball_model::define_ball;
using ball_model::impact_times;

// sample(start, interval) and one base clock of the given interval (its record and metadata).
inline void define_sample_and_clock(Model& m, double start, double interval, double clock) {
  const Layout& l = m.layout;
  m.meta.base_clocks = {quarbel_sim_meta::BaseClockMeta{}};
  m.engine.put_f64(l.sample_off, start);
  m.engine.put_f64(l.sample_off + 8, interval);
  m.engine.define("functionInitSynchronous", [&l, clock](FakeEngine& e) {
    e.put_f64(l.base_clock_off, clock);
    e.put_i32(l.base_clock_off + 28, -1);
    return true;
  });
}

}  // namespace cs_fixture
