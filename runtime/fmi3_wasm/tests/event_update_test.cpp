// The FMU layer's event update against the driver's event update called directly, on a
// fake-engine model in DAE form: x' = z, 0 = z + x, with a discrete reinit of x at the event.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_sim_meta/dae_mode.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace fw = quarbel_fmi3_wasm;
using quarbel_sim_meta::DaeInfo;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::fake_engine::FakeEngine;

Layout dae_layout() {
  LayoutCounts c;
  c.states = 1;
  c.other_reals = 1;
  c.dae_residuals = 2;
  c.dae_algebraic = 1;
  LayoutOptions o;
  o.dae_mode = 1;
  return Layout::build(c, o);
}

// The model; at the event (discrete evaluation) x is reinitialised to 3.
struct Model {
  Model() : layout(dae_layout()), engine(layout) {
    dae.algebraic_addresses = {z_at()};
    engine.put_f64(layout.real_off, 1.0);      // x
    engine.put_f64(layout.real_off + 8, 0.0);  // der(x), not yet consistent
    engine.put_f64(z_at(), 0.0);               // z
    engine.define("functionUpdateRelations", [](FakeEngine&) { return true; });
    engine.define("evaluateDAEResiduals", [this](FakeEngine& m) {
      stages.push_back(m.last_argument());
      if (m.last_argument() == d::EVAL_DISCRETE) m.put_f64(layout.real_off, 3.0);
      const double x = m.get_f64(layout.real_off), der = m.get_f64(layout.real_off + 8),
                   z = m.get_f64(z_at());
      m.put_f64(layout.dae_residual_off, der - z);
      m.put_f64(layout.dae_residual_off + 8, z + x);
      return true;
    });
  }
  std::uint32_t z_at() const { return layout.real_off + 16; }
  std::vector<double> values() {
    return {engine.get_f64(0), engine.get_f64(layout.real_off), engine.get_f64(layout.real_off + 8),
            engine.get_f64(z_at())};
  }

  Layout layout;
  FakeEngine engine;
  DaeInfo dae;
  std::vector<std::int32_t> stages;
};

// The explicit solve handed to the driver directly.
class DirectSolve final : public d::AfterUpdate {
 public:
  DirectSolve(const Layout& layout, const DaeInfo& dae) : layout_(layout), dae_(dae) {}
  quarbel::Status run(d::SimEngine& engine) override {
    ++runs;
    return d::dae_solve_explicit(engine, 0, layout_, dae_);
  }
  int runs = 0;

 private:
  const Layout& layout_;
  const DaeInfo& dae_;
};

void expect_same(const quarbel::Result<d::EventResult>& a,
                 const quarbel::Result<d::EventResult>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) {
    EXPECT_EQ(a.error().message, b.error().message);
    return;
  }
  EXPECT_EQ(a->has_next, b->has_next);
  EXPECT_EQ(a->states_changed, b->states_changed);
  EXPECT_EQ(a->terminate, b->terminate);
  if (a->has_next) EXPECT_EQ(a->next, b->next);
}

// Each run in an instance state of its own, so that no solver cache carries over from one to
// the other.
class EventUpdateOde : public ::testing::Test {
 protected:
  template <class Fn>
  auto in_instance(d::ThreadState& state, Fn fn) {
    state.swap();
    auto result = fn();
    state.swap();
    return result;
  }
  d::ThreadState ours_state, driver_state;
};

TEST_F(EventUpdateOde, WithoutDescriptionIsTheDriversUpdate) {
  Model ours, driver;
  const auto a = in_instance(ours_state, [&] {
    return fw::event_update_ode(ours.engine, 0, ours.layout, nullptr, 1.5, nullptr);
  });
  const auto b = in_instance(driver_state, [&] {
    return d::event_update_dae(driver.engine, 0, driver.layout, nullptr, 1.5, nullptr);
  });
  ASSERT_TRUE(a) << a.error().message;
  expect_same(a, b);
  EXPECT_EQ(ours.values(), driver.values());
  EXPECT_EQ(ours.stages, driver.stages);
  EXPECT_EQ(ours.values()[2], 0.0);  // nothing solved the derivative
}

TEST_F(EventUpdateOde, WithDescriptionSolvesTheDerivativesAfterTheUpdate) {
  Model ours, driver;
  DirectSolve direct(driver.layout, driver.dae);
  const auto a = in_instance(ours_state, [&] {
    return fw::event_update_ode(ours.engine, 0, ours.layout, nullptr, 1.5, &ours.dae);
  });
  const auto b = in_instance(driver_state, [&] {
    return d::event_update_dae(driver.engine, 0, driver.layout, nullptr, 1.5, &direct);
  });
  ASSERT_TRUE(a) << a.error().message;
  expect_same(a, b);
  EXPECT_GT(direct.runs, 0);
  EXPECT_EQ(ours.values(), driver.values());
  EXPECT_EQ(ours.stages, driver.stages);
  // After the reinit to 3: z = -3 and der(x) = z.
  const std::vector<double> v = ours.values();
  EXPECT_EQ(v[1], 3.0);
  EXPECT_NEAR(v[2], -3.0, 1e-9);
  EXPECT_NEAR(v[3], -3.0, 1e-9);
}

TEST_F(EventUpdateOde, AFailingSolveFailsTheUpdateAsInTheDriver) {
  Model ours, driver;
  ours.dae.algebraic_addresses.clear();  // disagrees with the layout
  driver.dae.algebraic_addresses.clear();
  DirectSolve direct(driver.layout, driver.dae);
  const auto a = in_instance(ours_state, [&] {
    return fw::event_update_ode(ours.engine, 0, ours.layout, nullptr, 1.5, &ours.dae);
  });
  const auto b = in_instance(driver_state, [&] {
    return d::event_update_dae(driver.engine, 0, driver.layout, nullptr, 1.5, &direct);
  });
  ASSERT_FALSE(a);
  expect_same(a, b);
  EXPECT_NE(a.error().message.find(d::DAE_LAYOUT_MISMATCH), std::string::npos) << a.error().message;
}

}  // namespace
