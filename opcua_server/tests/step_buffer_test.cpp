// The published step values: reader threads hammer single values while the simulation
// thread publishes steps of a known pattern (at step k every real and integer equals k, every
// boolean is k's parity, the time is k). A read that mixes steps or returns a step not yet
// published shows as a value outside the steps published around it. The step count comes from
// QUARBEL_STEP_BUFFER_STEPS (default 20000).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qbopcua/step_buffer.hpp"

namespace qbopcua {
namespace {

constexpr std::size_t reals = 4096, integers = 512, booleans = 512;

long steps_from_environment() {
  const char* v = std::getenv("QUARBEL_STEP_BUFFER_STEPS");
  return v != nullptr && *v != '\0' ? std::atol(v) : 20000;
}

// One step's values in the slot layout publish copies from.
struct Step {
  std::vector<double> reals = std::vector<double>(qbopcua::reals);
  std::vector<std::int32_t> integers = std::vector<std::int32_t>(qbopcua::integers);
  std::vector<std::int32_t> booleans = std::vector<std::int32_t>(qbopcua::booleans);
  void set(long k) {
    for (double& v : reals) v = static_cast<double>(k);
    for (std::int32_t& v : integers) v = static_cast<std::int32_t>(k);
    // The model's booleans may hold any nonzero value for true.
    for (std::int32_t& v : booleans) v = k % 2 != 0 ? 3 : 0;
  }
};

// What a reader saw that no published step holds.
struct Faults {
  long outside = 0;     // a value outside [time before, time after] or not of the pattern
  long backwards = 0;   // the time went back
  long reads = 0;
};

// Reads value after value of every kind, each between two reads of the time, until `done`.
Faults hammer(const StepBuffer& b, const std::atomic<bool>& done, unsigned seed) {
  Faults f;
  std::uint32_t x = seed;
  auto next = [&](std::size_t n) {
    x = x * 1664525u + 1013904223u;
    return static_cast<std::size_t>(x >> 8) % n;
  };
  double last = 0;
  while (!done.load(std::memory_order_relaxed)) {
    for (int kind = 0; kind < 3; ++kind) {
      const double before = b.time();
      double v = 0;
      bool odd = false;
      if (kind == 0) v = b.real(next(reals));
      else if (kind == 1) v = static_cast<double>(b.integer(next(integers)));
      else odd = b.boolean(next(booleans));
      const double after = b.time();
      ++f.reads;
      if (before < last || after < before) ++f.backwards;
      last = after;
      if (kind < 2) {
        if (v < before || v > after || v != static_cast<double>(static_cast<long>(v))) ++f.outside;
      } else if (before == after && odd != (static_cast<long>(before) % 2 != 0)) {
        ++f.outside;
      }
    }
  }
  return f;
}

TEST(StepBuffer, ReadersSeeOnlyValuesOfPublishedSteps) {
  const long n = steps_from_environment();
  StepBuffer b;
  b.reset(reals, integers, booleans);
  Step step;
  step.set(0);
  b.publish(0, step.reals.data(), step.integers.data(), step.booleans.data());

  std::atomic<bool> done{false};
  std::vector<Faults> faults(3);
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < faults.size(); ++r) readers.emplace_back([&, r] { faults[r] = hammer(b, done, r + 1); });
  for (long k = 1; k <= n; ++k) {
    step.set(k);
    b.publish(static_cast<double>(k), step.reals.data(), step.integers.data(), step.booleans.data());
  }
  done = true;
  for (auto& t : readers) t.join();

  for (const Faults& f : faults) {
    EXPECT_EQ(f.outside, 0) << "of " << f.reads << " reads";
    EXPECT_EQ(f.backwards, 0) << "of " << f.reads << " reads";
  }
  // After the last step every value read is that step's.
  EXPECT_EQ(b.time(), static_cast<double>(n));
  EXPECT_EQ(b.real(0), static_cast<double>(n));
  EXPECT_EQ(b.real(reals - 1), static_cast<double>(n));
  EXPECT_EQ(b.integer(integers - 1), n);
  EXPECT_EQ(b.boolean(booleans - 1), n % 2 != 0);
}

// Publishing moves from buffer to buffer: each step's values replace the previous step's whole,
// in every buffer, also values that go back to an earlier step's.
TEST(StepBuffer, EachPublishReplacesTheReadValues) {
  StepBuffer b;
  b.reset(2, 1, 1);
  const struct {
    double time;
    double reals[2];
    std::int32_t integer, boolean;
  } steps[] = {{0.0, {1.0, 2.0}, 7, 0}, {0.5, {-1.0, 0.25}, -3, 1}, {1.0, {1.0, 2.0}, 7, 0}, {1.5, {4.0, 5.0}, 2, -1}};
  for (const auto& s : steps) {
    b.publish(s.time, s.reals, &s.integer, &s.boolean);
    EXPECT_EQ(b.time(), s.time);
    EXPECT_EQ(b.real(0), s.reals[0]);
    EXPECT_EQ(b.real(1), s.reals[1]);
    EXPECT_EQ(b.integer(0), s.integer);
    EXPECT_EQ(b.boolean(0), s.boolean != 0);
  }
}

}  // namespace
}  // namespace qbopcua
