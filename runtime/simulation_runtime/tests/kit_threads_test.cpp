// Two bouncing balls assembled and stepped on two threads at once, every call inside the
// instance's thread-state swap as an FMU entry point wraps it, give bit for bit what each gives
// when it runs alone. Both run at one tolerance, as the zero-crossing tolerance that generated
// code reads stays one process-wide value.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kit_run.hpp"

namespace {

using kit_run::Native;
using kit_run::Trace;

struct Result {
  Trace trace;
  std::string error;
};

// One instance from its set-up to its last step, all on the calling thread.
Result run_ball(const std::string& method, double drop, std::latch* start) {
  Result out;
  Native native;
  // A different drop height per instance (the start value of h), so that a mixed-up instance
  // shows.
  const auto height = [drop](quarbel_testkit::models::KitInstance& k) {
    AttributeArray& a = k.model()->realVarInfo[0].start;
    if (a.elements != nullptr) static_cast<double*>(a.elements)[0] = drop;
  };
  if (auto s = native.create(kit_run::kit::find("BouncingBall"), std::nullopt, height); !s) {
    out.error = s.error().message;
    if (start != nullptr) start->count_down();
    return out;
  }
  if (start != nullptr) start->arrive_and_wait();
  auto trace = native.run(method, kit_run::grid(0.01, 2.0), {native.real(0), native.real(1)});
  if (!trace) {
    out.error = trace.error().message;
    return out;
  }
  out.trace = std::move(*trace);
  return out;
}

void expect_bitwise(const Trace& a, const Trace& b) {
  ASSERT_EQ(a.values.size(), b.values.size());
  for (std::size_t k = 0; k < a.values.size(); ++k) {
    EXPECT_EQ(std::memcmp(&a.times[k], &b.times[k], 8), 0) << k;
    EXPECT_EQ(a.outcomes[k], b.outcomes[k]) << k;
    ASSERT_EQ(a.values[k].size(), b.values[k].size());
    EXPECT_EQ(std::memcmp(a.values[k].data(), b.values[k].data(), 8 * a.values[k].size()), 0)
        << "step " << k;
  }
}

class TwoThreads : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoThreads, BallsGiveWhatEachGivesAlone) {
  const std::string method = GetParam();
  const Result alone_a = run_ball(method, 1.0, nullptr);
  const Result alone_b = run_ball(method, 0.7, nullptr);
  ASSERT_EQ(alone_a.error, "");
  ASSERT_EQ(alone_b.error, "");
  Result together_a, together_b;
  std::latch start(2);
  std::thread first([&] { together_a = run_ball(method, 1.0, &start); });
  std::thread second([&] { together_b = run_ball(method, 0.7, &start); });
  first.join();
  second.join();
  ASSERT_EQ(together_a.error, "");
  ASSERT_EQ(together_b.error, "");
  expect_bitwise(alone_a.trace, together_a.trace);
  expect_bitwise(alone_b.trace, together_b.trace);
  // The two instances really differ.
  EXPECT_NE(alone_a.trace.values[10][0], alone_b.trace.values[10][0]);
}

INSTANTIATE_TEST_SUITE_P(Methods, TwoThreads, ::testing::Values("dassl", "cvode", "ida", "euler"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
