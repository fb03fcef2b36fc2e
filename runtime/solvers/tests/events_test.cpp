#include "quarbel_solvers/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "ode_models.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

using namespace quarbel_solvers;
using events::Bracket;
using test_support::FunctionOde;

// Installs flags on the calling thread for one test and restores the default record.
struct FlagsGuard {
  explicit FlagsGuard(const simflags::SimFlags& flags) { simflags::set_flags(flags); }
  ~FlagsGuard() { simflags::set_flags(simflags::SimFlags{}); }
};

simflags::SimFlags with_mbi(std::int32_t mbi) {
  simflags::SimFlags flags;
  flags.mbi = mbi;
  return flags;
}

TEST(BisectionIterations, FollowsTheIntervalAndTolerance) {
  struct Row {
    double interval, tolerance;
    std::int64_t rounds;
  } rows[] = {
      {1.0, 1e-3, 11},  // ceil(log2(1000)) + 1
      {-1.0, 1e-3, 11},
      {1.0, 0.5, 2},
      {1.0, 1.0, 1},
      {0.25, 1.0, -1},
      {0.0, 0.0, 1},  // NaN quotient
      {std::nan(""), 1.0, 1},
      {1.0, 0.0, std::numeric_limits<std::int64_t>::max()},
      {0.0, 1.0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.interval << " / " << row.tolerance);
    EXPECT_EQ(bisection_iterations(row.interval, row.tolerance), row.rounds);
  }
}

TEST(BisectionIterations, PositiveMbiFixesTheCount) {
  {
    FlagsGuard flags(with_mbi(3));
    EXPECT_EQ(bisection_iterations(1.0, 1e-3), 3);
    EXPECT_EQ(bisection_iterations(std::nan(""), 1.0), 3);
  }
  FlagsGuard flags(with_mbi(0));  // what a negative -mbi stores
  EXPECT_EQ(bisection_iterations(1.0, 1e-3), 11);
}

// z = (t - t0, state 0 - x0): a time crossing and a state crossing.
FunctionOde ramp(double t0, double x0) {
  return FunctionOde(
      1, 2, [](double, std::span<const double>, std::span<double> d) { d[0] = 1.0; },
      [=](double t, std::span<const double> x, std::span<double> z) {
        z[0] = t - t0;
        z[1] = x[0] - x0;
      });
}

// Closes the step from (t_left, x_left) to (t_right, x_right) on MODEL.
Bracket::Closed close_step(Bracket& bracket, FunctionOde& model, double t_left, double x_left,
                           double t_right, double x_right) {
  bracket.t_left = t_left;
  bracket.x_left[0] = x_left;
  EXPECT_TRUE(model.eval_zc(t_left, bracket.x_left, bracket.z));
  double xdot[1] = {0.0};
  const double x_new[1] = {x_right};
  auto closed = bracket.close(model, x_new, t_left, t_right, xdot);
  EXPECT_TRUE(closed) << closed.error().message;
  return closed.value_or(Bracket::Closed{std::nullopt, false});
}

// The number of bisection rounds: the zero-crossing evaluations after those of the two ends.
std::size_t bisection_rounds(const FunctionOde& model) {
  return static_cast<std::size_t>(std::count(model.log.begin(), model.log.end(), 'z')) - 2;
}

TEST(Bracket, WithoutZeroCrossingsNothingIsEvaluated) {
  FunctionOde model(1, 0, [](double, std::span<const double>, std::span<double> d) { d[0] = 1; });
  Bracket bracket(1, 0);
  double xdot[1] = {0.0};
  const double x_new[1] = {2.0};
  auto closed = bracket.close(model, x_new, 0.0, 1.0, xdot);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->event_time);
  EXPECT_FALSE(closed->derivatives_ready);
  EXPECT_EQ(bracket.x_right[0], 2.0);
  EXPECT_TRUE(model.log.empty());
}

TEST(Bracket, NoSignChangeMeansNoEvent) {
  FunctionOde model = ramp(5.0, 5.0);
  Bracket bracket(1, 2);
  const auto closed = close_step(bracket, model, 0.0, 0.0, 1.0, 1.0);
  EXPECT_FALSE(closed.event_time);
  EXPECT_TRUE(bracket.crossed.empty());
  EXPECT_EQ(model.log, "zz");
}

// Analytic truth: z = t - 0.3 crosses at 0.3, z = x - 0.7 where the line from (0, 0.2) to
// (1, 1.2) reaches 0.7, at t = 0.5.
TEST(Bracket, LocatesTimeAndStateCrossingsWithinTheBracketWidth) {
  struct Row {
    double t0, x0, expected;
    std::vector<std::size_t> crossed;
  } rows[] = {
      {0.3, 9.0, 0.3, {0}}, {9.0, 0.7, 0.5, {1}}, {0.3, 0.7, 0.3, {0, 1}}, {0.6, 0.7, 0.5, {0, 1}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.t0 << " " << row.x0);
    FunctionOde model = ramp(row.t0, row.x0);
    Bracket bracket(1, 2);
    const auto closed = close_step(bracket, model, 0.0, 0.2, 1.0, 1.2);
    ASSERT_TRUE(closed.event_time);
    EXPECT_NEAR(*closed.event_time, row.expected, 1e-12);
    EXPECT_FALSE(closed.derivatives_ready);
    EXPECT_EQ(bracket.crossed, row.crossed);
    // The crossing lies in the final bracket; the right end has changed sign.
    EXPECT_LE(bracket.t_left, row.expected);
    EXPECT_GE(*closed.event_time, row.expected);
    EXPECT_LE(*closed.event_time - bracket.t_left, 1e-12);
    EXPECT_DOUBLE_EQ(bracket.x_right[0], 0.2 + *closed.event_time);
    EXPECT_TRUE(std::any_of(bracket.crossed.begin(), bracket.crossed.end(),
                            [&](std::size_t k) { return bracket.z[k] > 0.0; }));
  }
}

TEST(Bracket, FallingCrossingIsLocatedToo) {
  FunctionOde model(
      1, 1, [](double, std::span<const double>, std::span<double> d) { d[0] = -1; },
      [](double, std::span<const double> x, std::span<double> z) { z[0] = x[0]; });
  Bracket bracket(1, 1);
  const auto closed = close_step(bracket, model, 2.0, 0.75, 3.0, -0.25);
  ASSERT_TRUE(closed.event_time);
  EXPECT_NEAR(*closed.event_time, 2.75, 1e-12);
  EXPECT_LT(bracket.z[0], 0.0);
}

// Rounds: the -mbi value, else the smaller of bisection_iterations and the rounds that reach
// width 1e-12.
TEST(Bracket, RunsTheExpectedNumberOfRounds) {
  struct Row {
    double width;
    std::int32_t mbi;
    std::size_t rounds;
  } rows[] = {
      {0.25, 0, 38},                   // 39 iterations allowed; 0.25 / 2^38 < 1e-12
      {1000.0, 0, 41},                 // 41 iterations allowed before the width is reached
      {1.0, 3, 3},     {1e-12, 0, 0},  // already narrow enough
      {1e-12, 5, 0},
      // Here 1e-12 * w + 1e-12 and 1e-12 * (1 + w) round apart and the round count crosses an
      // integer: 41 rounds allowed, and 41 are needed to reach the bracket width.
      {1.221017018865505, 0, 41},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << " mbi=" << row.mbi);
    FlagsGuard flags(with_mbi(row.mbi));
    FunctionOde model = ramp(row.width / 3, 1e9);
    Bracket bracket(1, 2);
    const auto closed = close_step(bracket, model, 0.0, 0.0, row.width, 0.0);
    ASSERT_TRUE(closed.event_time);
    EXPECT_EQ(bisection_rounds(model), row.rounds);
    if (row.rounds == 0) {
      EXPECT_EQ(*closed.event_time, row.width);
    }
  }
}

// z = t - 0.5 on [0, 1]: the first midpoint is exactly on the crossing. It does not count as a
// sign change, so the left end moves there; the search must still end within the bracket width
// after it, where the crossing has changed sign strictly, not run on to the end of the step.
TEST(Bracket, MidpointExactlyOnTheCrossingStillLocatesIt) {
  for (double x_end : {1.0, -1.0}) {
    SCOPED_TRACE(x_end);
    FunctionOde model(
        1, 1, [](double, std::span<const double>, std::span<double> d) { d[0] = 0; },
        [](double, std::span<const double> x, std::span<double> z) { z[0] = x[0]; });
    Bracket bracket(1, 1);
    const auto closed = close_step(bracket, model, 0.0, -x_end, 1.0, x_end);
    ASSERT_TRUE(closed.event_time);
    EXPECT_GT(*closed.event_time, 0.5);
    EXPECT_LE(*closed.event_time, 0.5 + 1e-12);
    EXPECT_EQ(bracket.z[0] > 0, x_end > 0);
    EXPECT_NE(bracket.z[0], 0.0);
  }
}

// Each thread reads its own flags: two brackets closed at once on two threads, one with -mbi 3,
// give the rounds each would give alone.
TEST(Bracket, RoundsFollowTheCallingThreadsFlags) {
  std::size_t rounds[2] = {0, 0};
  auto run = [&](int which) {
    FlagsGuard flags(with_mbi(which == 0 ? 3 : 0));
    for (int repeat = 0; repeat < 50; ++repeat) {
      FunctionOde model = ramp(0.25 / 3, 1e9);
      Bracket bracket(1, 2);
      close_step(bracket, model, 0.0, 0.0, 0.25, 0.0);
      rounds[which] = bisection_rounds(model);
    }
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(rounds[0], 3u);
  EXPECT_EQ(rounds[1], 38u);
}

// A crossing from exactly 0 never changes sign strictly, so the right end never moves.
TEST(Bracket, CrossingFromZeroEndsAtTheStepEnd) {
  FunctionOde model = ramp(0.0, 1e9);
  Bracket bracket(1, 2);
  const auto closed = close_step(bracket, model, 0.0, 0.0, 0.5, 0.5);
  ASSERT_TRUE(closed.event_time);
  EXPECT_EQ(*closed.event_time, 0.5);
  EXPECT_EQ(bracket.crossed, std::vector<std::size_t>{0});
  EXPECT_NEAR(bracket.t_left, 0.5, 1e-12);
}

TEST(Bracket, NoRootFindingReportsTheStepEndAndPassesTheAcceptFlagOn) {
  simflags::SimFlags no_roots;
  no_roots.noRootFinding = true;
  FlagsGuard flags(no_roots);
  for (bool accepting : {false, true}) {
    SCOPED_TRACE(accepting);
    FunctionOde model = ramp(0.3, 1e9);
    model.accepting = accepting;
    Bracket bracket(1, 2);
    const auto closed = close_step(bracket, model, 0.0, 0.0, 1.0, 1.0);
    ASSERT_TRUE(closed.event_time);
    EXPECT_EQ(*closed.event_time, 1.0);
    EXPECT_EQ(closed.derivatives_ready, accepting);
    EXPECT_EQ(bracket.t_left, 1.0);
    EXPECT_EQ(bracket.x_left[0], 1.0);
    EXPECT_EQ(model.log, accepting ? "za" : "zz");
  }
}

TEST(Bracket, AcceptingModelSuppliesTheEndValues) {
  FunctionOde model = ramp(5.0, 5.0);
  model.accepting = true;
  Bracket bracket(1, 2);
  const auto closed = close_step(bracket, model, 0.0, 0.0, 1.0, 1.0);
  EXPECT_TRUE(closed.derivatives_ready);
  EXPECT_EQ(model.log, "za");
  EXPECT_EQ(model.accepted_times, std::vector<double>{1.0});
  EXPECT_EQ(bracket.z[0], -4.0);
}

TEST(Bracket, ModelErrorsAreReturned) {
  for (std::size_t failing : {1u, 2u, 5u}) {
    SCOPED_TRACE(failing);
    FunctionOde model = ramp(0.3, 1e9);
    model.fail_at = failing;
    model.accepting = failing == 1;
    Bracket bracket(1, 2);
    ASSERT_TRUE(model.eval_zc(0.0, bracket.x_left, bracket.z));
    double xdot[1] = {0.0};
    const double x_new[1] = {1.0};
    auto closed = bracket.close(model, x_new, 0.0, 1.0, xdot);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, failing == 1 ? "model failed in a" : "model failed in z");
  }
}

TEST(Bracket, ShortStateVectorsAreRefused) {
  FunctionOde model = ramp(0.3, 1e9);
  Bracket bracket(2, 2);
  double xdot[2] = {0.0, 0.0};
  const double x_new[1] = {1.0};
  EXPECT_FALSE(bracket.close(model, x_new, 0.0, 1.0, xdot));
  EXPECT_TRUE(model.log.empty());
}

}  // namespace
