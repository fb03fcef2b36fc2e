#include "quarbel_solvers/clock.hpp"

#include <chrono>
#include <cstdint>

namespace quarbel_solvers::clock {

std::atomic<ClockFn> CLOCK{nullptr};

namespace {

// START is fixed by the first read; a function-local static is initialised once, safely
// between threads.
std::chrono::steady_clock::time_point start() {
  static const std::chrono::steady_clock::time_point START = std::chrono::steady_clock::now();
  return START;
}

}  // namespace

double now_ms() {
  if (ClockFn fn = CLOCK.load(std::memory_order_relaxed)) {
    return fn();
  }
  const std::chrono::steady_clock::time_point origin = start();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - origin)
                              .count();
  const std::int64_t seconds = ns / 1'000'000'000;
  const std::int64_t nanos = ns % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

void set_clock(ClockFn fn) {
  CLOCK.store(fn, std::memory_order_relaxed);
}

}  // namespace quarbel_solvers::clock
