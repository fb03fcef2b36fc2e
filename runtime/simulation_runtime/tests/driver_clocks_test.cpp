// handleTimersFMI through a runtime instance whose clocks are the driver's.
#include "quarbel_simulation_runtime/driver_clocks.hpp"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace qsr = quarbel_simulation_runtime;
namespace kit = quarbel_testkit::models;
using quarbel_sim_meta::BaseClockMeta;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::SimMeta;
using quarbel_testkit::fake_engine::FakeEngine;

// One periodic base clock of interval 0.5 whose clocked equations count their runs.
class Clocked : public qsr::fmi::DriverClocks {
 public:
  // The one-state, one-clock layout has to be built before the engine, which is constructed from
  // it. The init handler keeps a reference to meta_.layout, so it stays valid only while this
  // object lives at the same address.
  explicit Clocked(SIM_DATA* data) : data_(data) {
    LayoutCounts c;
    c.states = 1;
    c.base_clocks = 1;
    meta_.layout = Layout::build(c, {});
    meta_.base_clocks = {BaseClockMeta{}};
    engine_ = std::make_unique<FakeEngine>(meta_.layout);
    const Layout& l = meta_.layout;
    engine_->define("functionInitSynchronous", [&l](FakeEngine& f) {
      // The interval is written to the clock record only when functionInitSynchronous runs, not at
      // construction.
      f.put_f64(l.base_clock_off, 0.5);
      return true;
    });
    engine_->define("functionUpdateSynchronous", [](FakeEngine&) { return true; });
  }
  SIM_DATA* sim_data() const override { return data_; }
  void rebuild_soti_vars() override {}
  void set_time(double) override {}
  quarbel::Status run_initialization_model() override { return {}; }
  quarbel::Result<bool> run_state_selection(bool) override { return false; }
  FakeEngine& fake() { return *engine_; }

 protected:
  quarbel_sim_meta::driver::SimEngine& engine() const override { return *engine_; }
  const SimMeta& meta() const override { return meta_; }

 private:
  // Borrowed: the kit instance made in the test supplies the data, and this class does not release
  // it.
  SIM_DATA* data_;
  SimMeta meta_;
  std::unique_ptr<FakeEngine> engine_;
};

TEST(DriverClocks, HandleTimersFiresTheDriversClocks) {
  quarbel_sim_meta::driver::ThreadState state;
  // Puts this test's driver state on the calling thread. The second swap at the end takes it off
  // again, so the two must stay paired.
  state.swap();
  testkit::TempDir dir;
  auto made = kit::KitInstance::create(qbx_kit_clocked, dir.path());
  ASSERT_TRUE(made) << made.error().message;
  auto& c = *made;
  auto instance = std::make_shared<Clocked>(c->data());
  EXPECT_TRUE(instance->has_synchronous_clocks());
  EXPECT_FALSE(instance->has_clock_state());
  // Before create_clock_state there is no timer to wait for, which is reported as infinity.
  EXPECT_EQ(instance->next_timer_time(), INFINITY);
  ASSERT_TRUE(instance->create_clock_state());
  EXPECT_TRUE(instance->has_clock_state());
  qsr::fmi::INSTANCES.add(instance);
  int32_t defined = 0;
  double next = -1;
  // The clock ticks at 0.0 and the next tick is 0.0 + 0.5 = 0.5. The call at 0.25 comes before
  // that and returns 0, and the one at 0.5 fires again and moves the next tick to 1.0.
  EXPECT_EQ(handleTimersFMI(c->data(), c->td(), &defined, &next, 0.0), 1);
  EXPECT_EQ(defined, 1);
  EXPECT_EQ(next, 0.5);
  EXPECT_EQ(handleTimersFMI(c->data(), c->td(), &defined, &next, 0.25), 0);
  EXPECT_EQ(handleTimersFMI(c->data(), c->td(), &defined, &next, 0.5), 1);
  EXPECT_EQ(next, 1.0);
  const Layout& l = quarbel_sim_meta::Layout::build(LayoutCounts{.states = 1, .base_clocks = 1}, {});
  // The count 24 bytes into the clock record is 2, for the ticks at 0.0 and 0.5. The update
  // function's runs are counted separately and come to 3.
  EXPECT_EQ(instance->fake().get_i32(l.base_clock_off + 24), 2);
  EXPECT_EQ(instance->fake().calls("functionUpdateSynchronous"), 3);
  (void)qsr::fmi::INSTANCES.remove(c->data());
  // The instance is looked up by this data pointer, so it leaves INSTANCES before the data is torn
  // down.
  deInitializeDataStruc(c->data());
  state.swap();
}

}  // namespace
