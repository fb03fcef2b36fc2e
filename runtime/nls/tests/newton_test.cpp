#include "quarbel_nls/newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <quarbel_solvers/solverflags.hpp>
#include <vector>

#include "solver_testkit.hpp"

namespace {

using namespace quarbel_nls;
using nls_test::counter;
using Vec = std::vector<double>;

struct Fixture : ::testing::Test {
  void SetUp() override { nls_test::reset_flags(); }
  Vec nominal{2.0, 2.0}, sign{-1.0, -1.0}, scaling{1.0, 1.0};
};

void two_by_two(std::span<const double> x, std::span<double> f) {
  f[0] = x[0] * x[0] - 4;
  f[1] = x[0] * x[1] - 1;
}
void two_by_two_jac(std::span<const double> x, std::span<double> j) {
  j[0] = 2 * x[0], j[1] = x[1], j[2] = 0, j[3] = x[0];
}

using NewtonFixture = Fixture;

TEST_F(NewtonFixture, ConvergesWithDifferencesAndWithAnalyticJacobian) {
  for (bool analytic : {false, true}) {
    SCOPED_TRACE(analytic);
    Vec x{1, 1}, start{1, 1};
    ResidualFn r = two_by_two;
    JacobianFn j = two_by_two_jac;
    EXPECT_TRUE(solve_newton_c(2, x, start, nominal, sign, scaling, false, r, j, analytic));
    // The first run is a chord iteration that stops once |f| <= 1e-6.
    EXPECT_NEAR(x[0], 2, 1e-6);
    EXPECT_NEAR(x[1], 0.5, 1e-6);
    // Row maxima of the only Jacobian, the one at the start (1, 1): rows (2, 0) and (1, 1).
    EXPECT_NEAR(scaling[0], 2, 1e-7);
    EXPECT_NEAR(scaling[1], 1, 1e-7);
  }
}

TEST_F(NewtonFixture, SolvedStartNeedsNoJacobian) {
  int jacobians = 0, residuals = 0;
  ResidualFn r = [&](std::span<const double> x, std::span<double> f) {
    ++residuals;
    two_by_two(x, f);
  };
  JacobianFn j = [&](std::span<const double>, std::span<double>) { ++jacobians; };
  Vec x{2, 0.5}, start = x;
  EXPECT_TRUE(solve_newton_c(2, x, start, nominal, sign, scaling, false, r, j, true));
  EXPECT_EQ(jacobians, 0);
  EXPECT_EQ(residuals, 1);
}

// f = 1 + 0.001|x| with the chord Jacobian 1 steps away from 0, so every trial fails the line
// search: lambda shrinks by 0.75 until it is at most 1e-4 (33 times), the full step is taken for
// the first five failures and the last damped point for the sixth, which ends the run.
// Solves f = 1 + 0.001|x| = 0 from 0 with the Jacobian 1, recording every evaluated point.
struct NeverDecreasing {
  std::vector<double> calls;
  bool solve() {
    ResidualFn r = [this](std::span<const double> x, std::span<double> f) {
      calls.push_back(x[0]);
      f[0] = 1 + 1e-3 * std::fabs(x[0]);
    };
    JacobianFn j = [](std::span<const double>, std::span<double> jv) { jv[0] = 1; };
    Vec x{0}, start{0}, nom{1}, sg{1}, sc{1};
    return solve_newton_c(1, x, start, nom, sg, sc, false, r, j, true);
  }
};

TEST_F(NewtonFixture, DefaultLineSearchShrinksThirtyThreeTimesThenSteps) {
  NeverDecreasing run;
  EXPECT_FALSE(run.solve());
  const std::vector<double>& calls = run.calls;
  ASSERT_GE(calls.size(), 1u + 6 * 35 + 1);
  EXPECT_EQ(calls[0], 0.0);
  double base = 0;
  const double smallest = std::pow(0.75, 33);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const std::size_t first = 1 + 35 * std::size_t(k);
    const double sol = 1 + 1e-3 * std::fabs(base);
    EXPECT_EQ(calls[first], base - sol);
    double lambda = 1;
    for (int s = 1; s <= 33; ++s) {
      lambda *= 0.75;
      EXPECT_EQ(calls[first + std::size_t(s)], base - lambda * sol);
    }
    EXPECT_EQ(lambda, smallest);
    const double accepted = k < 5 ? base - sol : base - smallest * sol;
    EXPECT_EQ(calls[first + 34], accepted);
    base = accepted;
  }
  EXPECT_EQ(calls[1 + 6 * 35], 0.0);  // the next run starts from start
}

// The damping rule by NEWTON_STRATEGY on the same never-decreasing residual: backtracking
// multiplies lambda by the rule's factor until it is at most the rule's lower limit and then
// takes the full step; the full-step rule evaluates each Newton point once. Values outside 1 to
// 5 read as 2.
TEST_F(NewtonFixture, DampingRuleFollowsTheStrategySetting) {
  const struct {
    std::uint32_t strategy;
    double factor;  // 0: no damping
    int reductions;
  } rows[] = {{0, 0.75, 33}, {2, 0.75, 33}, {7, 0.75, 33}, {1, 0.5, 7}, {5, 0.0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.strategy);
    nls_test::reset_flags();
    quarbel_solvers::solverflags::NEWTON_STRATEGY = row.strategy;
    NeverDecreasing run;
    EXPECT_FALSE(run.solve());
    quarbel_solvers::solverflags::NEWTON_STRATEGY = 0;
    const std::vector<double>& calls = run.calls;
    const std::size_t steps = std::size_t(row.reductions) + 2;
    ASSERT_GE(calls.size(), 1 + steps + 1);
    EXPECT_EQ(calls[1], -1.0);  // the Newton point of the first step, sol = f(0) = 1
    double lambda = 1;
    for (int k = 1; k <= row.reductions; ++k) {
      lambda *= row.factor;
      EXPECT_EQ(calls[1 + std::size_t(k)], -lambda);
    }
    if (row.factor != 0) {
      EXPECT_EQ(calls[std::size_t(row.reductions) + 2], -1.0);    // the full step after the search
      EXPECT_EQ(calls[std::size_t(row.reductions) + 3], -2.001);  // the next Newton point
    } else {
      EXPECT_EQ(calls[2], -2.001);
    }
  }
}

// x^2 + 1 = 0 has no root: every rung runs. Record where each run starts: its first residual
// is evaluated on the caller's x itself.
TEST_F(NewtonFixture, LadderVisitsItsRungsInOrder) {
  for (bool relations : {false, true}) {
    SCOPED_TRACE(relations);
    Vec x{5}, start{3}, nom{2}, sg{-1}, sc{1};
    std::vector<double> run_starts;
    ResidualFn r = [&](std::span<const double> v, std::span<double> f) {
      if (v.data() == x.data()) run_starts.push_back(v[0]);
      f[0] = v[0] * v[0] + 1;
    };
    JacobianFn j = [](std::span<const double> v, std::span<double> jv) { jv[0] = 2 * v[0]; };
    const auto failed_runs_before = counter(8);
    EXPECT_FALSE(solve_newton_c(1, x, start, nom, sg, sc, relations, r, j, true));
    const std::size_t per_round = relations ? 5 : 4;
    ASSERT_EQ(run_starts.size(), per_round + 4 * per_round);  // 20 runs, 25 with relations
    EXPECT_EQ(counter(8) - failed_runs_before, run_starts.size());
    EXPECT_EQ(run_starts[0], 5);
    EXPECT_EQ(run_starts[1], 3);
    EXPECT_EQ(run_starts[3], -2);  // nominal * sign
    std::size_t at = relations ? 5 : 4;
    if (relations) {
      EXPECT_EQ(run_starts[4], 3);
    }
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(run_starts[at], 3);      // start, tolerance relaxed
      EXPECT_EQ(run_starts[at + 1], 3);  // start again
      EXPECT_EQ(run_starts[at + 3], -2);
      if (relations) {
        EXPECT_EQ(run_starts[at + 4], 3);
      }
      at += per_round;
    }
  }
}

TEST_F(NewtonFixture, RelaxedToleranceAcceptsARunThatStoppedOnASmallStep) {
  // f = x^2 + 1e-9 has no root; Newton creeps towards 0 where |f| = 1e-9 < 1e-6 stops the run.
  ResidualFn r = [](std::span<const double> v, std::span<double> f) { f[0] = v[0] * v[0] + 1e-9; };
  JacobianFn j = [](std::span<const double> v, std::span<double> jv) { jv[0] = 2 * v[0]; };
  Vec x{1}, start{1}, nom{1}, sg{1}, sc{1};
  EXPECT_TRUE(solve_newton_c(1, x, start, nom, sg, sc, false, r, j, true));
  EXPECT_LT(x[0] * x[0] + 1e-9, 1e-6);
}

TEST_F(NewtonFixture, AnAbortedEvaluationEndsTheCallAfterItsRun) {
  int calls = 0;
  ResidualFn r = [&](std::span<const double> v, std::span<double> f) {
    nls_test::bracketed(++calls == 3, [&] { two_by_two(v, f); });
  };
  JacobianFn j = two_by_two_jac;
  Vec x{1, 1}, start{1, 1};
  EXPECT_FALSE(solve_newton_c(2, x, start, nominal, sign, scaling, false, r, j, true));
  EXPECT_TRUE(attempt_aborted());
}

}  // namespace
