// The C side's assertion hold, bound to the driver: a held assertion's text reaches the driver's
// note of the instance that runs on the calling thread.
#include "quarbel_simulation_runtime/driver_hooks.hpp"

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/support.hpp"

namespace {

namespace support = quarbel_simulation_runtime::support;
namespace d = quarbel_sim_meta::driver;

// Installs an instance's driver state on the calling thread for the guard's lifetime.
class Instance {
 public:
  explicit Instance(d::ThreadState& s) : s_(s) { s_.swap(); }
  ~Instance() { s_.swap(); }

 private:
  d::ThreadState& s_;
};

TEST(DriverHooks, HeldAssertionsReachTheDriverOfTheCallingThread) {
  support::bind_driver_hooks();
  support::bind_driver_hooks();
  const qbx_message_fn next = support::MESSAGE_NEXT;
  support::MESSAGE_NEXT = nullptr;
  const FILE_INFO at = {"m.mo", 8, 1, 8, 2, 0};

  d::ThreadState holding, other, silent;
  {
    const Instance in(holding);
    d::open_assert_window();
    EXPECT_EQ(support::ASSERT_HOLD_STATE(), 1);
    support::held_assert_message(1, 2, 0, "x < 0", 0, nullptr, at);
    support::held_assert_message(1, 2, 0, "y < 0", 0, nullptr, at);

    // An instance running on another thread meanwhile holds nothing and notes nothing.
    std::thread([&] {
      const Instance in_other(other);
      EXPECT_EQ(support::ASSERT_HOLD_STATE(), 0);
      support::held_assert_message(1, 2, 0, "z < 0", 0, nullptr, at);
    }).join();
  }
  EXPECT_EQ(holding.stores->held_reason, "m.mo:8: x < 0");
  EXPECT_EQ(holding.stores->assert_hold, 1);
  EXPECT_FALSE(other.stores->held_reason.has_value());
  EXPECT_EQ(other.stores->assert_hold, 0);
  {
    // Held silently (root functions): nothing is noted.
    const Instance in(silent);
    d::set_assert_hold(2);
    EXPECT_EQ(support::ASSERT_HOLD_STATE(), 2);
    support::held_assert_message(1, 2, 0, "w < 0", 0, nullptr, at);
  }
  EXPECT_FALSE(silent.stores->held_reason.has_value());
  support::MESSAGE_NEXT = next;
  support::ASSERT_HOLD_STATE = nullptr;
  support::NOTE_HELD_ASSERT = nullptr;
}

}  // namespace
