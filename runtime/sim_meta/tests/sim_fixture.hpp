// A model on the fake engine with the integrator core, its samples, clocks and callback
// context, for the tests of the integration loop.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/solver_core.hpp"
#include "quarbel_sim_meta/sync.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace sim_fixture {

namespace d = quarbel_sim_meta::driver;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::fake_engine::FakeEngine;

// A model on the fake engine with its core, samples, clocks and callback context.
struct Sim {
  Layout layout;
  FakeEngine engine;
  quarbel_sim_meta::SimMeta meta;
  d::ThreadState state;
  std::optional<d::SolverCore> core;
  std::optional<d::Samples> samples;
  std::optional<quarbel_sim_meta::sync::Sync> clocks;
  d::ResCtx ctx;

  explicit Sim(const LayoutCounts& counts, const LayoutOptions& options = {})
      : layout(Layout::build(counts, options)), engine(FakeEngine::options_for_extra(layout, 64)) {
    state.swap();
    engine.define("functionUpdateRelations", [](FakeEngine&) { return true; });
    meta.layout = layout;
    meta.tolerance = 1e-8;
    meta.start_time = 0.0;
    meta.stop_time = 10.0;
    for (std::uint32_t i = 0; i < layout.state_count; ++i) {
      engine.put_f64(layout.state_nominal_off + 8 * i, 1.0);
    }
  }
  ~Sim() {
    d::RES_CTX = nullptr;
    state.swap();
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  std::uint32_t x(std::uint32_t i) const { return layout.real_off + 8 * i; }
  std::uint32_t dx(std::uint32_t i) const { return layout.real_off + 8 * (layout.state_count + i); }

  // After the model's functions are defined and the start values written.
  void start(const char* method) {
    (void)engine.call_step(0, 0);
    auto c = d::SolverCore::create(meta, engine, method);
    ASSERT_TRUE(c) << "[" << c.error().message << "]";
    core.emplace(std::move(*c));
    auto s = d::Samples::load(engine, 0, layout, 0.0);
    ASSERT_TRUE(s) << s.error().message;
    samples.emplace(std::move(*s));
    auto k = quarbel_sim_meta::sync::Sync::create(engine, meta, 0);
    ASSERT_TRUE(k) << k.error().message;
    clocks.emplace(std::move(*k));
    ASSERT_TRUE(d::save_zero_crossings_after_event(engine, 0, layout, false));
    ctx = core->res_ctx(engine, layout);
    d::RES_CTX = &ctx;
  }

  quarbel::Result<d::IntegrateEnd> to(double target, std::uint8_t policy = 0) {
    bool progress = false;
    return core->integrate_to(engine, meta, ctx, target, *samples, *clocks, policy, progress);
  }

  std::int32_t daskr_steps() const {
    return std::get<d::DaskrVariant>(core->solver).iwork[10];
  }
};

}  // namespace sim_fixture
