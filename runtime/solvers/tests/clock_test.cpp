#include "quarbel_solvers/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace quarbel_solvers;

double fixed_clock() {
  return 42.5;
}

TEST(Clock, StartsNearZeroAndIsMonotonic) {
  const double first = clock::now_ms();
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 1000.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double second = clock::now_ms();
  EXPECT_GE(second - first, 2.0);
  // The process-wide start is shared between threads.
  double on_thread = 0.0;
  std::thread([&] { on_thread = clock::now_ms(); }).join();
  EXPECT_GE(on_thread, second);
  EXPECT_LT(on_thread, second + 1000.0);
}

TEST(Clock, ReplacementSourceIsUsedWhileSet) {
  clock::set_clock(fixed_clock);
  EXPECT_EQ(clock::now_ms(), 42.5);
  clock::set_clock(nullptr);
  EXPECT_NE(clock::now_ms(), 42.5);
}

}  // namespace
