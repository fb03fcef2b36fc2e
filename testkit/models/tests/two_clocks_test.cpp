// The kit model with two base clocks, assembled as an FMU instance is (engine_and_meta) and run
// through the driver's clock set: its clock metadata, its clock records in model memory, the
// value references below the time, the ticks of the periodic clock and the activations of the
// event clock.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quarbel_sim_meta/sync.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/driver_hooks.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/fmu_resources.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace fmi = quarbel_simulation_runtime::fmi;
namespace kit = quarbel_testkit::models;
using quarbel_sim_meta::Layout;

enum { SAMPLED, EVENT_TIME };
enum { TICKS, EVENTS, UPDATES, UPDATED_CLOCK };

struct Assembled {
  testkit::TempDir dir;
  std::unique_ptr<kit::KitInstance> instance;
  d::ThreadState state;
  fmi::EngineAndMeta em;

  bool create() {
    auto made = kit::KitInstance::create(qbx_kit_two_clocks, dir.path());
    if (!made) {
      ADD_FAILURE() << made.error().message;
      return false;
    }
    instance = std::move(*made);
    quarbel_simulation_runtime::support::bind_driver_hooks();
    state.swap();
    quarbel_solvers::simflags::SimFlags flags;
    flags.idaLS = quarbel_solvers::simflags::IdaLs::dense;
    quarbel_solvers::simflags::set_flags(flags);
    auto assembled = fmi::engine_and_meta(instance->data(), instance->td());
    state.swap();
    if (!assembled) {
      ADD_FAILURE() << assembled.error().message;
      return false;
    }
    em = std::move(*assembled);
    return true;
  }
  ~Assembled() { em.engine.reset(); }

  const Layout& layout() const { return em.meta.layout; }
  double f64(std::uint32_t address) {
    double v = std::nan("");
    EXPECT_TRUE(em.engine->read_bytes(address, std::as_writable_bytes(std::span(&v, 1))));
    return v;
  }
  std::int32_t i32(std::uint32_t address) {
    std::int32_t v = -99;
    EXPECT_TRUE(em.engine->read_bytes(address, std::as_writable_bytes(std::span(&v, 1))));
    return v;
  }
  void put_i32(std::uint32_t address, std::int32_t v) {
    EXPECT_TRUE(em.engine->write_bytes(address, std::as_bytes(std::span(&v, 1))));
  }
  std::int32_t integer(int q) { return i32(layout().int_var_off + 4 * q); }
  double real(int q) { return f64(layout().real_off + 8 * q); }
  std::uint32_t clock(int i, int offset) const {
    return layout().base_clock_off + 40 * i + offset;
  }
};

TEST(TwoClocks, TheAssemblyDescribesBothClocks) {
  Assembled a;
  ASSERT_TRUE(a.create());
  const auto& clocks = a.em.meta.base_clocks;
  ASSERT_EQ(clocks.size(), 2u);
  EXPECT_EQ(a.layout().base_clock_count, 2u);
  EXPECT_EQ(a.layout().subclock_count, 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(clocks[i].subclocks.size(), 1u);
    EXPECT_EQ(clocks[i].first_subclock, i);
    const auto& sub = clocks[i].subclocks[0];
    EXPECT_EQ(sub.shift_numerator, 0);
    EXPECT_EQ(sub.shift_denominator, 1);
    EXPECT_EQ(sub.factor_numerator, 1);
    EXPECT_EQ(sub.factor_denominator, 1);
    EXPECT_FALSE(sub.hold_events);
  }
  // The clock records as model memory shows them: interval, intervalCounter, resolution.
  EXPECT_EQ(a.f64(a.clock(0, 0)), 0.1);
  EXPECT_EQ(a.i32(a.clock(0, 28)), 1);
  EXPECT_EQ(a.i32(a.clock(0, 32)), 10);
  EXPECT_EQ(a.f64(a.clock(1, 0)), 0.0);
  EXPECT_EQ(a.i32(a.clock(1, 28)), -1);
  EXPECT_EQ(a.i32(a.clock(0, 24)), 0);
  EXPECT_EQ(a.i32(a.clock(1, 24)), 0);
}

// Two reals and four integers take the value references 0 to 5; the two clocks take the two
// just below the time's.
TEST(TwoClocks, TheClocksSitJustBelowTheTime) {
  Assembled a;
  ASSERT_TRUE(a.create());
  std::optional<std::uint32_t> time;
  for (const auto& e : a.em.meta.value_refs) {
    if (e.address == 0 && e.real != 0) time = e.value_reference;
  }
  ASSERT_TRUE(time);
  EXPECT_EQ(*time, 8u);
  for (const auto& e : a.em.meta.value_refs) {
    EXPECT_NE(e.value_reference, *time - 1);
    EXPECT_NE(e.value_reference, *time - 2);
  }
  const auto& list = a.em.meta.value_refs;
  ASSERT_GE(list.size(), 6u);
  EXPECT_EQ(list[0].address, a.layout().real_off);
  EXPECT_EQ(list[2].address, a.layout().int_var_off);
}

TEST(TwoClocks, ThePeriodicClockTicksAndTheEventClockActivatesWhenFired) {
  Assembled a;
  ASSERT_TRUE(a.create());
  // The metadata takes the event clock from the record's event-clock word.
  ASSERT_EQ(a.em.meta.base_clocks.size(), 2u);
  EXPECT_FALSE(a.em.meta.base_clocks[0].event_clock);
  EXPECT_TRUE(a.em.meta.base_clocks[1].event_clock);
  a.instance->enter();
  a.state.swap();
  d::SimEngine& engine = *a.em.engine;
  auto sync = quarbel_sim_meta::sync::Sync::create(engine, a.em.meta, 0);
  ASSERT_TRUE(sync) << sync.error().message;
  // The clock update runs once per clock while the set is built.
  EXPECT_EQ(a.integer(UPDATES), 2);
  EXPECT_EQ(a.integer(UPDATED_CLOCK), 1);
  EXPECT_EQ(sync->next_time(), 0.0);

  struct Expect {
    double t;
    bool fire_event_clock;
    int ticks, events, updates;
  };
  const Expect steps[] = {
      {0.0, false, 1, 0, 3}, {0.1, false, 2, 0, 4}, {0.25, true, 3, 1, 5},
      {0.3, false, 4, 1, 6}, {0.4, true, 5, 2, 7},
  };
  for (const Expect& e : steps) {
    SCOPED_TRACE(e.t);
    // Every tick that fell due before e.t, as the driver catches up on them; then the event
    // clock's fire flag, which the next clock event turns into its activation.
    const double now = e.t;
    while (sync->next_time() < now - 1e-12) {
      auto fired = d::fire_clocks(engine, *sync, a.em.meta, 0, sync->next_time());
      ASSERT_TRUE(fired) << fired.error().message;
    }
    if (e.fire_event_clock) a.put_i32(a.layout().clock_fire_off + 4, 1);
    auto fired = d::fire_clocks(engine, *sync, a.em.meta, 0, now);
    ASSERT_TRUE(fired) << fired.error().message;
    EXPECT_TRUE(*fired);
    EXPECT_EQ(a.integer(TICKS), e.ticks);
    EXPECT_EQ(a.integer(EVENTS), e.events);
    EXPECT_EQ(a.integer(UPDATES), e.updates);
    EXPECT_DOUBLE_EQ(a.real(SAMPLED), e.ticks / 10.0);
    EXPECT_EQ(a.i32(a.clock(0, 24)), e.ticks);
    EXPECT_EQ(a.i32(a.clock(1, 24)), e.events);
    if (e.fire_event_clock) {
      EXPECT_EQ(a.real(EVENT_TIME), e.t);
    }
  }
  EXPECT_EQ(a.integer(UPDATED_CLOCK), 0);
  // The event clock's previous interval is the time between its two activations.
  EXPECT_NEAR(a.f64(a.clock(1, 8)), 0.4 - 0.25, 1e-15);
  EXPECT_EQ(a.f64(a.clock(1, 16)), 0.4);
  // The periodic clock's next tick; the event clock keeps no timer.
  EXPECT_NEAR(sync->next_time(), 0.5, 1e-12);
  a.state.swap();
}

// The resources kit selects the model like every other: its init file names both clocks.
TEST(TwoClocks, TheResourcesKitWritesItsFiles) {
  testkit::TempDir dir;
  ASSERT_TRUE(quarbel_testkit::fmu_resources::write(qbx_kit_two_clocks, dir.path()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/TwoClocks_init.bin"));
  EXPECT_EQ(&kit::find("TwoClocks"), &qbx_kit_two_clocks);
  const auto contents = kit::init_contents(qbx_kit_two_clocks);
  EXPECT_EQ(contents.model.counts[quarbel_testkit::init_writer::BASE_CLOCKS], 2u);
  EXPECT_EQ(contents.model.guid, qbx_kit_two_clocks.guid);
}

}  // namespace
