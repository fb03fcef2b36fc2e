#include "quarbel_solvers/fixedstep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ode_models.hpp"
#include "quarbel_solvers/delay.hpp"

namespace {

using namespace quarbel_solvers;
using fixedstep::FixedStep;
using test_support::FunctionOde;

// x' = lambda x for each state.
FunctionOde linear(std::vector<double> lambda, std::size_t m = 0, FunctionOde::Fn zc = {}) {
  return FunctionOde(
      lambda.size(), m,
      [lambda](double, std::span<const double> x, std::span<double> d) {
        for (std::size_t i = 0; i < x.size(); ++i) d[i] = lambda[i] * x[i];
      },
      std::move(zc));
}

// Analytic truth: N Euler steps of x' = lambda x give (1 + h lambda)^N x0.
TEST(FixedStep, EulerOnLinearDecayMatchesThePowerFormula) {
  const std::vector<double> lambda = {-1.0, 2.0, -50.0, 0.0};
  FunctionOde model = linear(lambda);
  FixedStep euler(4, 0);
  const double h = 0.01;
  const int steps = 200;
  double t = 0.0;
  std::vector<double> x = {1.0, -3.0, 0.5, 7.0}, xdot(4);
  ASSERT_TRUE(model.eval(t, x, xdot));
  for (int k = 1; k <= steps; ++k) {
    auto event = euler.step(model, t, x, k * h, xdot);
    ASSERT_TRUE(event);
    ASSERT_FALSE(*event);
    ASSERT_EQ(t, k * h);
  }
  const std::vector<double> x0 = {1.0, -3.0, 0.5, 7.0};
  for (std::size_t i = 0; i < lambda.size(); ++i) {
    SCOPED_TRACE(i);
    const double expected = std::pow(1.0 + h * lambda[i], steps) * x0[i];
    EXPECT_NEAR(x[i], expected, 1e-13 * steps * std::fabs(expected));
    EXPECT_DOUBLE_EQ(xdot[i], lambda[i] * x[i]);
  }
  EXPECT_EQ(euler.steps, static_cast<std::uint64_t>(steps));
  // Without zero crossings each step evaluates only the right-hand side, at its end.
  EXPECT_EQ(model.log, std::string(steps + 1, 'f'));
}

TEST(FixedStep, UsesOnlyTheFirstNStates) {
  FunctionOde model = linear({-1.0});
  FixedStep euler(1, 0);
  double t = 0.0;
  std::vector<double> x = {2.0, 99.0}, xdot = {-2.0, 42.0};
  ASSERT_TRUE(euler.step(model, t, x, 0.5, xdot));
  EXPECT_EQ(x, (std::vector<double>{1.0, 99.0}));
  EXPECT_EQ(xdot, (std::vector<double>{-1.0, 42.0}));
}

// Truth: the crossing of z = x - 0.5 along the line between the Euler end states of the step
// that crosses it.
TEST(FixedStep, StopsAtTheInterpolatedStateCrossing) {
  FunctionOde model = linear(
      {-1.0}, 1, [](double, std::span<const double> x, std::span<double> z) { z[0] = x[0] - 0.5; });
  FixedStep euler(1, 1);
  const double h = 0.1;
  double t = 0.0;
  std::vector<double> x = {1.0}, xdot = {-1.0};
  for (int k = 1; k <= 20; ++k) {
    const double t0 = t, x0 = x[0];
    const double x1 = x0 + h * xdot[0];
    auto event = euler.step(model, t, x, k * h, xdot);
    ASSERT_TRUE(event);
    if (x1 > 0.5) {
      ASSERT_FALSE(*event);
      continue;
    }
    ASSERT_TRUE(*event);
    const double crossing = t0 + h * (x0 - 0.5) / (x0 - x1);
    EXPECT_NEAR(**event, crossing, 1e-12);
    EXPECT_EQ(t, **event);
    EXPECT_NEAR(x[0], 0.5, 1e-11);
    EXPECT_DOUBLE_EQ(xdot[0], -x[0]);  // evaluated at the event
    EXPECT_EQ(euler.bracket.crossed, std::vector<std::size_t>{0});
    EXPECT_LE(t - euler.bracket.t_left, 1e-12);
    return;
  }
  FAIL() << "no event";
}

// Truth: a crossing that depends on t alone lies where the function says.
TEST(FixedStep, StopsAtTheAnalyticTimeCrossing) {
  for (double when : {0.123456789, 0.5, 0.999}) {
    SCOPED_TRACE(when);
    FunctionOde model =
        linear({0.5}, 1,
               [when](double t, std::span<const double>, std::span<double> z) { z[0] = when - t; });
    FixedStep euler(1, 1);
    double t = 0.0;
    std::vector<double> x = {1.0}, xdot = {0.5};
    std::optional<double> found;
    for (int k = 1; k <= 8 && !found; ++k) {
      auto event = euler.step(model, t, x, k * 0.125, xdot);
      ASSERT_TRUE(event);
      found = *event;
    }
    ASSERT_TRUE(found);
    EXPECT_NEAR(*found, when, 1e-12);
  }
}

TEST(FixedStep, ZeroCrossingsAreEvaluatedAtTheStartOfEachStep) {
  FunctionOde model = linear(
      {1.0}, 1, [](double, std::span<const double> x, std::span<double> z) { z[0] = x[0] + 10; });
  FixedStep euler(1, 1);
  double t = 0.0;
  std::vector<double> x = {1.0}, xdot = {1.0};
  ASSERT_TRUE(euler.step(model, t, x, 0.5, xdot));
  EXPECT_EQ(model.log, "zzf");
  EXPECT_EQ(model.times, (std::vector<double>{0.0, 0.5, 0.5}));
  model.accepting = true;
  ASSERT_TRUE(euler.step(model, t, x, 1.0, xdot));
  // The accepting model delivers the derivatives at the end: no extra evaluation.
  EXPECT_EQ(model.log, "zzfza");
  EXPECT_DOUBLE_EQ(xdot[0], x[0]);
}

TEST(FixedStep, ErrorsBeforeTheEndLeaveTimeAndStatesUnchanged) {
  // Evaluation numbers: 0 the zero crossings at the start, 1 those at the end, 2 the bisection
  // or the final right-hand side.
  struct Row {
    std::size_t failing;
    bool moved;
  } rows[] = {{0, false}, {1, false}, {2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    FunctionOde model =
        linear({-1.0}, 1,
               [](double, std::span<const double> x, std::span<double> z) { z[0] = x[0] - 0.5; });
    model.fail_at = row.failing;
    FixedStep euler(1, 1);
    double t = 0.0;
    std::vector<double> x = {1.0}, xdot = {-1.0};
    auto event = euler.step(model, t, x, 0.75, xdot);
    ASSERT_FALSE(event);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(x[0], 1.0);
  }
}

TEST(FixedStep, ErrorOfTheFinalEvaluationComesAfterTheUpdate) {
  FunctionOde model = linear({-1.0});
  model.fail_at = 0;
  FixedStep euler(1, 0);
  double t = 0.0;
  std::vector<double> x = {1.0}, xdot = {-1.0};
  auto event = euler.step(model, t, x, 0.25, xdot);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message, "model failed in f");
  EXPECT_EQ(t, 0.25);
  EXPECT_EQ(x[0], 0.75);
}

// x'(t) = -x(t - 1) with x = 1 before 0: the model keeps x in a delay() history at every accepted
// step, as the driver's adapter does. Analytic truth: x = 1 - t on [0, 1] and
// 1 - t + (t - 1)^2 / 2 on [1, 2]; Euler is first order, so the error stays of the order of h.
TEST(FixedStep, DelayDifferentialEquationThroughTheAcceptHook) {
  delay::DelayState history(1, 0.0);
  class DelayedDecay : public FunctionOde {
   public:
    explicit DelayedDecay(delay::DelayState& history)
        : FunctionOde(
              1, 1,
              [&history](double t, std::span<const double> x, std::span<double> d) {
                d[0] = -history.eval(0, t, x[0], 1.0, 1.0);
              },
              [](double, std::span<const double>, std::span<double> z) { z[0] = 1.0; }),
          history_(history) {
      accepting = true;
    }
    quarbel::Result<bool> accept(double t, std::span<const double> x, std::span<double> xdot,
                                 std::span<double> z) override {
      history_.store(0, t, x[0], 1.0);
      return FunctionOde::accept(t, x, xdot, z);
    }

   private:
    delay::DelayState& history_;
  } model(history);

  const double h = 1e-3;
  FixedStep euler(1, 1);
  double t = 0.0;
  std::vector<double> x = {1.0}, xdot(1);
  history.store(0, 0.0, 1.0, 1.0);
  ASSERT_TRUE(model.eval(t, x, xdot));
  for (int k = 1; k <= 2000; ++k) {
    ASSERT_TRUE(euler.step(model, t, x, k * h, xdot));
    const double analytic = t <= 1.0 ? 1.0 - t : 1.0 - t + (t - 1.0) * (t - 1.0) / 2.0;
    ASSERT_NEAR(x[0], analytic, t <= 1.0 ? 1e-12 : h) << "t=" << t;
  }
  EXPECT_EQ(model.accepted_times.size(), 2000u);
  // Only the window of the delay stays stored.
  EXPECT_LE(history.buffers()[0].size(), 1002u);
}

TEST(FixedStep, ShortCallerArraysAreRefused) {
  FunctionOde model = linear({-1.0, -2.0});
  FixedStep euler(2, 0);
  double t = 0.0;
  std::vector<double> x = {1.0}, xdot = {-1.0, -2.0};
  EXPECT_FALSE(euler.step(model, t, x, 0.25, xdot));
  EXPECT_EQ(euler.steps, 0u);
  EXPECT_TRUE(model.log.empty());
}

}  // namespace
