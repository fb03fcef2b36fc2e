// The KINSOL solver's set-up, scalings, constraints, difference Jacobians, derivative test,
// retry ladder and lifecycle, with KINSOL's results scripted where a test needs them.
#include <gtest/gtest.h>

#include <kinsol/kinsol.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cmath>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "classic_runtime_support/simulation_options.h"
#include "kinsol_script.hpp"
#include "kinsol_system.hpp"

namespace {

using classic_test::Capture;
using classic_test::count_text;
using classic_test::has_prefix;
using kinsol_test::fmt;
using kinsol_test::KinsolSystem;
using kinsol_test::Pattern;
using kinsol_test::Problem;
using kinsol_test::three;
using kinsol_test::values;
using kinsol_test::dense_of;

// Runs the KINSOL solver on small systems and checks what it leaves behind. A test builds a
// KinsolSystem, allocates it for one linear-solver method, queues KINSol results or norms in
// script() and calls solve(); it then reads the solver's record, the residual points that were
// recorded and the captured messages. Once the queue is empty the real KINSOL runs, so a test that
// scripts nothing gets a genuine solve. The script is thread-local and outlives a test, so it is
// cleared on both sides of each one, and loops over several cases mostly clear it again
// themselves.
class KinsolSolver : public testing::Test {
 protected:
  void SetUp() override { script().clear(); }
  void TearDown() override {
    script().clear();
    // NoScalingGivesOnes sets this flag inside its loop. Resetting it here also covers a test that
    // leaves early through ASSERT, which would otherwise switch scaling off for the tests after
    // it.
    qbx_flag[FLAG_NO_SCALING] = 0;
  }
};

// ---- Scalings and the maximum step, by hand on the 3 x 3 system.

TEST_F(KinsolSolver, DenseScalingsAreColumnMaximaOfTheScaledDifferenceJacobian) {
  // At the start (1.5, -2, 0.5) with nominals (2, 1, 0.25) the larger values are 2, 2 and 0.5. The
  // Jacobian columns (3, 0, 1), (1, 1, 0) and (0, -4, 0.75), divided by xScale, become (6, 0, 2),
  // (2, 2, 0) and (0, -2, 0.375). Their maxima 6, 2 and 2 give fScale = (1/6, 1/2, 1/2).
  const Problem p = three();
  KinsolSystem s(p, false);
  // The KinsolSystem constructor attaches the problem's pattern to the record, so it has to be
  // removed before allocate() for the solver to see a system without one.
  s.record.jacobianPattern = nullptr;
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 0), "");
  // A scripted success returns from KINSol without iterating. The scales and the Jacobian in the
  // record are then the ones prepared at the start point, which is where the expected values are
  // computed.
  script().results = {KIN_SUCCESS};
  EXPECT_EQ(s.solve(), 1);
  const std::vector<double> x = p.start;
  const std::vector<double> xScale = {1.0 / 2.0, 1.0 / 2.0, 1.0 / 0.5};  // 1 / max(nominal, |x|)
  EXPECT_EQ(values(s.kinsol->common.xScale), xScale);
  const std::vector<double> jac = s.analytic_at(x);
  const std::vector<double> J = dense_of(s.kinsol->common.J, 3);
  std::vector<double> fScale(3);
  for (int i = 0; i < 3; ++i) {
    // The floor keeps the reciprocal finite for a column of zeros; no column of this system comes
    // near it.
    double largest = 1e-12;
    for (int r = 0; r < 3; ++r) {
      const double expected = jac[i * 3 + r] / xScale[i];  // columns divided by xScale
      // The difference Jacobian carries a truncation error, so entries are compared relative to
      // their size, and absolutely for entries smaller than 1.
      EXPECT_NEAR(J[i * 3 + r], expected, 1e-6 * std::fmax(1.0, std::fabs(expected)));
      largest = std::fmax(largest, std::fabs(expected));
    }
    fScale[i] = 1.0 / largest;
  }
  const std::vector<double> got = values(s.kinsol->common.fScale);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], fScale[i], 1e-6 * fScale[i]) << i;
  // The maximum step is the factor 1e12 times the Euclidean norm of xScale: 0.5, 0.5 and 2 have
  // the squares 0.25, 0.25 and 4, so the step is about 2.12e12.
  const double mx = 1e12 * std::sqrt(0.25 + 0.25 + 4.0);
  EXPECT_NEAR(s.kinsol->common.mxnewtstep, mx, 1e-15 * mx);
  EXPECT_EQ(s.kinsol->scaledJacobian, 0);
}

// Here a column is multiplied by its xScale, where the dense test divides by it, and fScale takes
// the maximum along a row instead of a column. With xScale = (0.5, 0.5, 2) the rows become (1.5,
// 0.5, 0), (0, 0.5, -8) and (0.5, 0, 1.5), so fScale is (1/1.5, 1/8, 1/1.5).
TEST_F(KinsolSolver, SparseScalingsAreRowMaximaOfTheColumnScaledJacobian) {
  for (const bool analytic : {true, false}) {
    SCOPED_TRACE(analytic ? "analytic" : "coloured");
    script().clear();
    const Problem p = three();
    KinsolSystem s(p, analytic);
    ASSERT_EQ(s.allocate(NLS_LS_KLU, 0), "");
    script().results = {KIN_SUCCESS};
    EXPECT_EQ(s.solve(), 1);
    const std::vector<double> xScale = values(s.kinsol->common.xScale);
    const std::vector<double> jac = s.analytic_at(p.start);
    const std::vector<double> J = dense_of(s.kinsol->common.J, 3);
    const std::vector<double> scaled = dense_of(s.kinsol->common.scaledJ, 3);
    // The maxima are gathered over all columns before a row's scale is known, so the comparison
    // with fScale has to wait until both loops have finished.
    std::vector<double> largest(3, 1e-12);
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) {
        const double e = jac[c * 3 + r];
        // Analytic entries must match exactly, while coloured differences get the same relative
        // allowance as in the dense test.
        const double tol = analytic ? 0.0 : 1e-6 * std::fmax(1.0, std::fabs(e));
        EXPECT_NEAR(J[c * 3 + r], e, tol) << r << "," << c;  // unscaled
        EXPECT_NEAR(scaled[c * 3 + r], e * xScale[c], tol * xScale[c]);
        largest[r] = std::fmax(largest[r], std::fabs(e * xScale[c]));
      }
    const std::vector<double> fScale = values(s.kinsol->common.fScale);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(fScale[r], 1.0 / largest[r], 1e-6 / largest[r]);
  }
}

TEST_F(KinsolSolver, NoScalingGivesOnes) {
  for (const int method : {NLS_LS_DEFAULT, NLS_LS_KLU}) {
    SCOPED_TRACE(method);
    script().clear();
    qbx_flag[FLAG_NO_SCALING] = 1;
    KinsolSystem s(three(), true);
    ASSERT_EQ(s.allocate(method, 0), "");
    script().results = {KIN_SUCCESS};
    EXPECT_EQ(s.solve(), 1);
    EXPECT_EQ(values(s.kinsol->common.xScale), std::vector<double>(3, 1.0));
    EXPECT_EQ(values(s.kinsol->common.fScale), std::vector<double>(3, 1.0));
    EXPECT_TRUE(s.points.empty());  // no Jacobian was built for the scalings
    // With three ones the norm is sqrt(3) and the step about 1.73e12. Neighbouring doubles of that
    // size lie about 2.4e-4 apart, so 1e-3 allows a few units of rounding and no more.
    EXPECT_NEAR(s.kinsol->common.mxnewtstep, 1e12 * std::sqrt(3.0), 1e-3);
  }
}

// ---- Difference steps.

TEST_F(KinsolSolver, DifferenceStepRunsBackwardAtTheUpperBound) {
  struct Row {
    const char* name;
    bool bounds;
    double max1;  // upper bound of x1 (start -2)
    double sign;  // expected direction of x1's step
  };
  // The step for x1 is (2 + 1) * 6.664e-8, about 2e-7. A bound at 10 leaves room for it; a bound
  // 1e-9 above the start, or at the start itself, does not, and the step must then go down
  // instead.
  const Row rows[] = {{"no_bounds", false, 0.0, 1.0},
                      {"far_bound", true, 10.0, 1.0},
                      {"bound_within_step", true, -2.0 + 1e-9, -1.0},
                      {"bound_at_start", true, -2.0, -1.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script().clear();
    Problem p = three();
    // Without bounds p.min and p.max stay empty, and KinsolSystem then passes null bound pointers
    // to the solver.
    if (row.bounds) {
      p.min = {-100.0, -100.0, -100.0};
      p.max = {100.0, row.max1, 100.0};
    }
    KinsolSystem s(p, false);
    s.record.jacobianPattern = nullptr;
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 0), "");
    script().results = {KIN_SUCCESS};
    s.solve();
    // The later lines index into points, so the count is asserted first: points[0] is the start,
    // points[1] has x0 stepped and points[2] has x1 stepped.
    ASSERT_EQ(s.points.size(), 4u);  // the residual, then one per column
    // The step is proportional to |x| + 1 and ignores the nominal: x0 has nominal 2, yet its step
    // is (1.5 + 1) times the factor. The values are compared exactly, so the expression must round
    // as the solver's does.
    const double delta = (2.0 + 1.0) * 6.664001874625056e-08;
    EXPECT_EQ(s.points[2][1], -2.0 + row.sign * delta);
    // In the point for x1, x0 is back at its start value, so one column's step does not leak into
    // the next difference.
    EXPECT_EQ(s.points[2][0], 1.5);
    EXPECT_EQ(s.points[1][0], 1.5 + (1.5 + 1.0) * 6.664001874625056e-08);
  }
}

// ---- Constraints.

TEST_F(KinsolSolver, BoundsBecomeConstraintsByTheSignRule) {
  struct Row {
    const char* name;
    double min, max, start, nominal, constraint;
  };
  // The rows place the start at zero, exactly at this threshold and at twice its value. A bound of
  // zero becomes a constraint only when the start lies strictly beyond the threshold on the
  // permitted side.
  const double t = 1.4901161193847656e-08;
  // KINSOL reads 1 as x >= 0, 2 as x > 0, -1 and -2 as the mirrored forms, and 0 as unconstrained.
  // A strictly positive min gives 2 and a strictly negative max gives -2. In the last row the
  // nominal 1e2 lifts the threshold to about 1.49e-6, so a start of 1e-7 stays below it and the
  // result is 0.
  const Row rows[] = {
      {"min_zero_above_threshold", 0.0, 10.0, 2.0 * t, 1.0, 1.0},
      {"min_zero_at_zero", 0.0, 10.0, 0.0, 1.0, 0.0},
      {"min_zero_at_threshold", 0.0, 10.0, t, 1.0, 0.0},
      {"min_positive", 0.5, 10.0, 1.0, 1.0, 2.0},
      {"max_zero_below", -10.0, 0.0, -1.0, 1.0, -1.0},
      {"max_negative", -10.0, -0.5, -1.0, 1.0, -2.0},
      {"max_zero_at_zero", -10.0, 0.0, 0.0, 1.0, 0.0},
      {"two_sided", -10.0, 10.0, 1.0, 1.0, 0.0},
      {"nominal_scales_threshold", 0.0, 10.0, 1e-7, 1e2, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script().clear();
    // The braces follow the member order of Problem: start, root, structure, min, max, nominal.
    // Root and structure are left empty, and an empty structure means a dense pattern.
    Problem p{"one", 1, [](const double* x, double* f) { f[0] = x[0] - 0.25; },
              [](const double*, double* j) { j[0] = 1.0; }, {row.start}, {}, {}, {row.min},
              {row.max}, {row.nominal}};
    KinsolSystem s(p, false);
    s.record.jacobianPattern = nullptr;
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 0), "");
    script().results = {KIN_SUCCESS};
    s.solve();
    EXPECT_EQ(N_VGetArrayPointer(s.kinsol->constraints)[0], row.constraint);
  }
}

// ---- Set-up.

TEST_F(KinsolSolver, LogsTheLinearSolverMethodByName) {
  const std::pair<int, const char*> rows[] = {
      {1, "default"}, {2, "totalpivot"}, {3, "lapack"}, {4, "klu"}};
  for (const auto& [method, name] : rows) {
    SCOPED_TRACE(name);
    Capture capture({LOG_NLS});
    KinsolSystem s(three(), false);
    ASSERT_EQ(s.allocate(method, 1), "");
    EXPECT_EQ(count_text(std::string("KINSOL: Using linear solver method ") + name), 1);
    // No result is queued, so real KINSOL runs with each method. three() lists no root, which is
    // why the solution is checked by evaluating the residual at nlsx.
    EXPECT_EQ(s.solve(), 1);
    for (int i = 0; i < 3; ++i) {
      double f[3];
      s.problem.f(s.nlsx.data(), f);
      EXPECT_LT(std::fabs(f[i]), 1e-9);
    }
  }
}

TEST_F(KinsolSolver, SetUpErrorsAreRaisedWithTheirTexts) {
  {
    // An analytic Jacobian does not stand in for the pattern with KLU. The allocation raises
    // before its result is assigned, so kinsol stays null and the destructor has nothing to free.
    KinsolSystem s(three(), true);
    s.record.jacobianPattern = nullptr;
    EXPECT_EQ(s.allocate(NLS_LS_KLU, 1),
              "KINSOL: In function initKinsolMemory: Sparse linear solver KLU needs sparse "
              "Jacobian, but no sparsity pattern is available. Use a dense non-linear solver "
              "instead of KINSOL.");
    EXPECT_EQ(s.kinsol, nullptr);
  }
  // The accepted methods are 1 to 4, so 0 and 5 probe both edges of the range.
  for (const int method : {0, 5, -1}) {
    KinsolSystem s(three(), false);
    EXPECT_EQ(s.allocate(method, 1), "KINSOL: Unknown linear solver method.");
  }
}

TEST_F(KinsolSolver, BrokenPatternIsRefusedAtAllocation) {
  struct Row {
    const char* name;
    std::function<void(SPARSE_PATTERN_DATA&)> breakit;
    const char* reason;
  };
  // The intact pattern has the starts 0, 2, 4, 6 and row indices below 3. The edits give a row
  // index equal to the row count, the starts 0, 5, 4, 6, and the starts 0, 2, 4, 4, which never
  // decrease but end short of the 6 stored entries; each therefore trips its own check.
  const Row rows[] = {
      {"row_beyond", [](SPARSE_PATTERN_DATA& p) { p.rowIndices[0] = 3; },
       "a row index is at or beyond the row count"},
      {"starts_decrease", [](SPARSE_PATTERN_DATA& p) { p.columnStarts[1] = 5; },
       "its column starts decrease"},
      {"last_start", [](SPARSE_PATTERN_DATA& p) { p.columnStarts[3] = 4; },
       "its last column start differs from the stored-entry count"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KinsolSystem s(three(), false);
    // The edit goes through the pointers of the pattern data into vectors owned by s.pattern. It
    // must precede allocate(), where the pattern is checked.
    row.breakit(*s.pattern.get());
    EXPECT_EQ(s.allocate(NLS_LS_KLU, 1),
              std::string("invalid sparsity pattern of system 5: ") + row.reason);
  }
}

TEST_F(KinsolSolver, ErrorHandlerBlockNamesTheSystem) {
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged);
    KinsolSystem s(three(), false);
    s.record.jacobianPattern = nullptr;
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
    // The scalings evaluate the residual four times; KINSOL's first evaluation then fails.
    int evaluations = 0;
    s.on_residual = [&](const double*, RESIDUAL_USERDATA* c) {
      // The counter is compared before it is incremented, so 4 selects the fifth evaluation. The
      // failure at KINSOL's first evaluation is what yields code -14.
      if (evaluations++ == 4) TD_EVAL_FAILED(c->threadData) = 1;
    };
    Capture capture(logged ? std::initializer_list<int>{LOG_NLS} : std::initializer_list<int>{});
    // Closing a warning block goes through this function pointer, so a replacement that records a
    // marker makes the close visible among the messages. The pointer must be restored before the
    // test ends; the check on solve() is an EXPECT, which does not return early and skip that.
    void (*saved_close)(int) = messageCloseWarning;
    messageCloseWarning = [](int stream) {
      classic_test::messages().push_back({-1, stream, 0, "<close warning>", {}});
    };
    EXPECT_EQ(s.solve(), 0);
    messageCloseWarning = saved_close;
    std::vector<std::string> block;
    // The plain finish line is left out because it goes to the same stream but does not belong to
    // the error handler's block.
    for (const classic_test::Message& m : classic_test::messages())
      if (m.stream == LOG_NLS && m.text != "KINSol finished with errorCode -14.")
        block.push_back(m.text);
    if (!logged) {
      EXPECT_TRUE(block.empty());
      continue;
    }
    ASSERT_EQ(block.size(), 4u);
    EXPECT_EQ(block[0], "kinsol failed for system 5");
    EXPECT_EQ(block[1], "[function] KINSolInit | [at] :0 | [error_code] -14");
    EXPECT_EQ(block[2], "The system function failed at the first call.");
    EXPECT_EQ(block[3], "<close warning>");
    EXPECT_EQ(classic_test::messages()[0].type, 2);
    EXPECT_EQ(count_text("kinsol has a serious solving issue ERROR -14\n"), 1);
  }
}

// ---- The retry ladder, KINSOL's results scripted.

struct Rung {
  const char* name;
  int method;
  bool analytic;
  // Copied into the script in order, one per KINSol call. A rung that provokes more calls than it
  // lists would fall through to real KINSOL and show up in the strategies.
  std::vector<int> results;
  // Answers for KINGetFuncNorm. In this table 1e-7 and below leads to the less accurate solution,
  // while 1 and above keeps the full tolerance.
  std::vector<double> norms;
  // The expected return of solve(): 1 for solved, 2 for accepted at a reduced tolerance, 0 for
  // failed.
  int solved;
  std::vector<int> strategies;  // one per KINSol call
  std::vector<const char*> texts;
};

class RetryLadder : public testing::TestWithParam<Rung> {
 protected:
  void SetUp() override { script().clear(); }
  void TearDown() override { script().clear(); }
};

// The script is filled after allocate(), so the queued answers are there for the solve. Besides
// the return value, the strategies show which configuration each attempt used, and
// reducedTolerance must be back at 0 even on rungs that lowered the accuracy.
TEST_P(RetryLadder, FollowsTheRungOfTheResult) {
  const Rung& r = GetParam();
  KinsolSystem s(three(), r.analytic);
  ASSERT_EQ(s.allocate(r.method, 1), "");
  Capture capture({LOG_NLS_V, LOG_NLS});
  script().results.assign(r.results.begin(), r.results.end());
  script().norms.assign(r.norms.begin(), r.norms.end());
  EXPECT_EQ(s.solve(), r.solved);
  EXPECT_EQ(s.last_raised, "");
  EXPECT_EQ(script().strategies, r.strategies);
  for (const char* text : r.texts) EXPECT_GE(count_text(text), 1) << text;
  EXPECT_EQ(s.kinsol->common.reducedTolerance, 0);
}

// Strategy 1 is KINSOL's line search and 0 is plain Newton. Giving up the line search leaves the
// logged retry count at 0, whereas a first iteration-limit result raises it to 1. In the last row
// the fifth attempt ends the ladder, so its queued success is never taken and the solve returns 0.
INSTANTIATE_TEST_SUITE_P(
    Results, RetryLadder,
    testing::Values(
        Rung{"line_search_without_strategy", NLS_LS_DEFAULT, false, {KIN_LINESEARCH_NONCONV, KIN_SUCCESS}, {}, 1,
             {1, 0},
             {"kinsols line search did not convergence. Try without.\n",
              "Next try? success = 0, retry = 1, retries = 0 = false\n",
              "Next try? success = 1, retry = 0, retries = 1 = false\n"}},
        Rung{"max_iterations_small_norm", NLS_LS_DEFAULT, false, {KIN_MAXITER_REACHED, KIN_SUCCESS}, {1e-7}, 2,
             {1, 1},
             {"KINSOL: Runs into issues retry with different configuration.\n",
              "KINSOL: Move forward with a less accurate solution."}},
        Rung{"repeated_residual_failure_large_norm", NLS_LS_DEFAULT, false, {KIN_REPTD_SYSFUNC_ERR, KIN_SUCCESS},
             {2.5, 2.5}, 1, {1, 1},
             {"KINSOL: Runs into issues retry with different configuration.\n",
              "KINSOL: Current status of fx = 2.500000"}},
        Rung{"beta_condition", NLS_LS_DEFAULT, false, {KIN_LINESEARCH_BCFAIL, KIN_SUCCESS}, {3.0, 3.0}, 1,
             {1, 1},
             {"kinsols runs into issues with beta-condition fails: 0\n",
              "KINSOL: Current status of fx = 3.000000"}},
        Rung{"linear_solver_init", NLS_LS_DEFAULT, false, {KIN_LINIT_FAIL, KIN_SUCCESS}, {}, 1, {1, 1},
             {"KINSOL: The linear solver's initialization function failed.\n"}},
        Rung{"setup_failure_dense", NLS_LS_DEFAULT, true, {KIN_LSETUP_FAIL, KIN_SUCCESS}, {1e-8}, 2, {1, 1},
             {"KINSOL: The kinls setup routine (lsetup) encountered an error. Retry with "
              "numerical Jacobian.\n",
              "KINSOL: Move forward with a less accurate solution."}},
        Rung{"solve_failure_klu_reinit", NLS_LS_KLU, false, {KIN_LSOLVE_FAIL, KIN_SUCCESS}, {}, 1, {1, 1},
             {"KINSOL: Matrix need new factorization. Try again.\n"}},
        Rung{"solve_failure_dense_norm", NLS_LS_LAPACK, false, {KIN_LSOLVE_FAIL, KIN_SUCCESS}, {1e-9}, 2,
             {1, 1},
             {"KINSOL: Matrix need new factorization. Try again.\n",
              "KINSOL: Move forward with a less accurate solution."}},
        Rung{"step_max_exceeded", NLS_LS_DEFAULT, false, {KIN_MXNEWT_5X_EXCEEDED, KIN_SUCCESS}, {}, 1, {1, 1},
             {"Newton step exceed the maximum step size several times. Try again after "
              "increasing maximum step size.\n"}},
        Rung{"serious_issue", NLS_LS_DEFAULT, false, {KIN_SYSFUNC_FAIL}, {}, 0, {1},
             {"kinsol has a serious solving issue ERROR -13\n",
              "Next try? success = 0, retry = 0, retries = 1 = true\n"}},
        Rung{"vector_op_error", NLS_LS_KLU, true, {KIN_VECTOROP_ERR}, {}, 0, {1},
             {"kinsol has a serious solving issue ERROR -16\n"}},
        Rung{"step_below_tolerance_large_residual", NLS_LS_DEFAULT, false, {KIN_STEP_LT_STPTOL, KIN_SUCCESS},
             {4.0}, 1, {1, 1},
             {"KINSOL: Current status of fx = 4.000000"}},
        Rung{"repeated_max_iterations", NLS_LS_DEFAULT, false,
             {KIN_MAXITER_REACHED, KIN_MAXITER_REACHED, KIN_MAXITER_REACHED, KIN_MAXITER_REACHED,
              KIN_MAXITER_REACHED, KIN_SUCCESS},
             {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, {1, 1, 1, 0, 1},
             {"Next try? success = 0, retry = 1, retries = 1 = false\n",
              "Next try? success = 0, retry = 1, retries = 2 = false\n",
              "Next try? success = 0, retry = 1, retries = 3 = false\n",
              "Next try? success = 0, retry = 1, retries = 4 = false\n",
              "Next try? success = 0, retry = 1, retries = 5 = false\n"}}),
    [](const testing::TestParamInfo<Rung>& info) { return std::string(info.param.name); });

TEST_F(KinsolSolver, RepeatedMaxIterationsTriesFiveTimesAndLimitsSetups) {
  KinsolSystem s(three(), false);
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
  Capture capture({LOG_NLS_V});
  // -6 is KIN_MAXITER_REACHED. Seven are queued for five expected attempts, so an extra attempt
  // would be counted in calls and could not succeed by reaching real KINSOL.
  script().results = {-6, -6, -6, -6, -6, -6, -6};
  // A norm of 1.0 is too large for the reduced tolerance, and twenty answers are ample for all the
  // queries of five attempts.
  script().norms = std::deque<double>(20, 1.0);
  EXPECT_EQ(s.solve(), 0);
  EXPECT_EQ(script().calls, 5);
  EXPECT_EQ(script().setup_limits, 2);  // rungs 3 and 4
  EXPECT_EQ(s.kinsol->common.strategy, KIN_LINESEARCH);
  int tries = 0;
  // Each comparison adds 0 or 1; rfind with position 0 tests only whether the text starts with the
  // words.
  for (const classic_test::Message& m : classic_test::messages())
    tries += m.text.rfind("Next try?", 0) == 0;
  EXPECT_EQ(tries, 5);
}

TEST_F(KinsolSolver, MaximumStepGrowsByTenToTheFive) {
  KinsolSystem s(three(), false);
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
  script().results = {KIN_MXNEWT_5X_EXCEEDED, KIN_MXNEWT_5X_EXCEEDED, kReal};
  EXPECT_EQ(s.solve(), 1);
  // Each exceeded step multiplies the factor by 1e5, so it goes from 1e12 to 1e17 and then 1e22.
  // These powers of ten are exact in double, which permits the equality check.
  EXPECT_EQ(s.kinsol->common.maxStepFactor, 1e12 * 1e5 * 1e5);
  const std::vector<double> xScale = values(s.kinsol->common.xScale);
  double sum = 0.0;
  for (double v : xScale) sum += v * v;
  // The step is about 2.1e22, where neighbouring doubles are about 4.2e6 apart, so 1e7 is an
  // allowance of roughly two units.
  EXPECT_NEAR(s.kinsol->common.mxnewtstep, 1e22 * std::sqrt(sum), 1e7);
}

TEST_F(KinsolSolver, ReducedTolerancesAreRestoredAfterTheSolve) {
  KinsolSystem s(three(), false);
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
  // Allocation may set tolerances through the same wrapper, so the list is emptied to hold just
  // what the solve sets.
  script().tolerances.clear();
  script().results = {KIN_MAXITER_REACHED, kReal};
  // This single small norm sends the retry down the reduced-tolerance path; with the queue then
  // empty, later norm queries get the real value.
  script().norms = {1e-7};
  EXPECT_EQ(s.solve(), 2);
  EXPECT_EQ(s.kinsol->common.solved, 2);
  // The retry runs at 1e-6 and the solver then puts 1e-12 back. Without that second call the next
  // solve would inherit the loose tolerance; its return of 1 shows that it does not.
  EXPECT_EQ(script().tolerances, (std::vector<double>{1e-6, 1e-12}));
  script().results = {kReal};
  EXPECT_EQ(s.solve(), 1);
}

TEST_F(KinsolSolver, KluSolveFailureReinitialisesKlu) {
  KinsolSystem s(three(), false);
  ASSERT_EQ(s.allocate(NLS_LS_KLU, 1), "");
  // The first call fails in the linear solve, and kReal lets the second one work with the
  // reinitialised factorization. The wrapper itself checks that the reinitialisation is a partial
  // one.
  script().results = {KIN_LSOLVE_FAIL, kReal};
  EXPECT_EQ(s.solve(), 1);
  EXPECT_EQ(script().klu_reinits, 1);
}

// The switch to the coloured difference Jacobian of a system whose analytic Jacobian made the
// allocation skip the difference buffers.
TEST_F(KinsolSolver, SetupFailureSwitchesKluToTheColouredJacobian) {
  KinsolSystem s(three(), true);
  ASSERT_EQ(s.allocate(NLS_LS_KLU, 1, true), "");
  // The null buffer is the precondition of this test: the setup failure must create it before the
  // first coloured difference, or the switch would write through a null pointer.
  EXPECT_EQ(s.kinsol->common.xSave, nullptr);
  Capture capture({LOG_NLS_V});
  script().results = {KIN_LSETUP_FAIL, kReal};
  // Large norms keep the tolerance unreduced, so the result is 1 and the residuals can be held to
  // 1e-9.
  script().norms = {1.0, 1.0};
  const int64_t before = NLS_JACOBIAN_EVALUATIONS(&s.record);
  EXPECT_EQ(s.solve(), 1);
  EXPECT_NE(s.kinsol->common.xSave, nullptr);
  EXPECT_GT(NLS_JACOBIAN_EVALUATIONS(&s.record), before);
  EXPECT_EQ(count_text("KINSOL: The kinls setup routine (lsetup) encountered an error. Retry "
                       "with numerical Jacobian.\n"),
            1);
  double f[3];
  s.problem.f(s.nlsx.data(), f);
  for (double v : f) EXPECT_LT(std::fabs(v), 1e-9);
}

TEST_F(KinsolSolver, StepBelowToleranceWithSmallResidualIsSuccess) {
  KinsolSystem s(three(), false);
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
  ASSERT_EQ(s.solve(), 1);
  const std::vector<double> root = s.nlsx;
  // The record keeps a pointer into this vector's buffer, so what is assigned must have the same
  // size for the pointer to stay valid.
  s.extrapolation = root;  // the next solve starts at the root
  script().clear();
  // This code is positive, so KINSOL does not report it as an error. The solver has to judge it by
  // the residual, which is small at the root, and accept without a second call.
  script().results = {KIN_STEP_LT_STPTOL};
  EXPECT_EQ(s.solve(), 1);
  EXPECT_EQ(script().calls, 1);
  EXPECT_EQ(s.nlsx, root);
}

TEST_F(KinsolSolver, StepBelowToleranceWithLargeResidualWarns) {
  for (const int retry : {0, 1}) {
    script().clear();
    KinsolSystem s(three(), false);
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, retry), "");
    Capture capture({LOG_NLS_V});
    // At the start the residual is (-2.75, -6, -7.375), far from solved. Without retries this ends
    // the solve with 0 after one call; with retries the second, real call finds the root.
    script().results = {KIN_STEP_LT_STPTOL, kReal};
    EXPECT_EQ(s.solve(), retry ? 1 : 0);
    EXPECT_TRUE(has_prefix("KINSOL: Step below tolerance but fx = ")) << retry;
    EXPECT_EQ(script().calls, retry ? 2 : 1);
  }
}

TEST_F(KinsolSolver, InputAndMemoryFailuresAreRaised) {
  const std::pair<int, const char*> rows[] = {{-2, "KINSOL: Ill input ERROR -2\n"},
                                              {-3, "KINSOL: Memory issue ERROR -3\n"},
                                              {-1, "KINSOL: Memory NULL ERROR -1\n"}};
  for (const auto& [code, text] : rows) {
    script().clear();
    KinsolSystem s(three(), false);
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
    script().results = {code};
    // The return value is ignored because the solver leaves by raising; raised() catches the jump
    // and solve() stores the text in last_raised.
    s.solve();
    EXPECT_EQ(s.last_raised, text);
  }
}

TEST_F(KinsolSolver, WithoutRetriesEveryNegativeResultFailsAfterOneAttempt) {
  // The list includes -1, -2 and -3, which raise when retries are on. With attemptRetry 0 they
  // must return 0 and raise nothing.
  for (const int code : {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15, -16, -17}) {
    SCOPED_TRACE(code);
    script().clear();
    KinsolSystem s(three(), false);
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 0), "");
    script().results = {code};
    EXPECT_EQ(s.solve(), 0);
    EXPECT_EQ(s.last_raised, "");
    EXPECT_EQ(script().calls, 1);
  }
}

// ---- Derivative test.

TEST_F(KinsolSolver, DerivativeTestReportsOneNumericalAndOneStructuralAnomaly) {
  Problem p = three();
  // The pattern lacks entry (2, 0) that the Jacobian has; entry (1, 2) of the analytic Jacobian
  // is off by 10%.
  p.structure = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}};
  KinsolSystem s(p, true);
  // In column-major order j[7] is column 2, row 1. Its true value at the start is 2 * -2 = -4, so
  // the solver sees -4.4 and the relative error is 0.4 / 4.4, about 0.091.
  s.alter_jacobian = [](double* j) { j[7] *= 1.1; };
  ASSERT_EQ(s.allocate(NLS_LS_KLU, 0), "");
  Capture capture({LOG_NLS_DERIVATIVE_TEST});
  script().results = {KIN_SUCCESS};
  s.solve();
  // The reference: forward differences at the start (no bounds), unscaled.
  const std::vector<double> x = p.start;
  double f0[3], f1[3];
  p.f(x.data(), f0);
  // Repeats the solver's forward step so that the printed digits agree. It reads f0, which must be
  // filled first, and overwrites f1 on each call, hence the copy into c.
  auto column = [&](int j) {
    std::vector<double> xp = x;
    const double step = (std::fabs(x[j]) + 1.0) * 6.664001874625056e-08;
    xp[j] = x[j] + step;
    p.f(xp.data(), f1);
    std::vector<double> c(3);
    for (int i = 0; i < 3; ++i) c[i] = (f1[i] - f0[i]) / step;
    return c;
  };
  const std::vector<double> c0 = column(0), c2 = column(2);
  const double symbolic = 2.0 * x[1] * 1.1;
  const double error12 = std::fabs(symbolic - c2[1]) / std::fmax(std::fabs(c2[1]), std::fabs(symbolic));
  std::vector<std::string> t;
  // A plus sign marks a message that opens a nested block, so the expected list checks the nesting
  // as well as the texts.
  for (const classic_test::Message& m : classic_test::messages())
    if (m.stream == LOG_NLS_DERIVATIVE_TEST) t.push_back(m.text + (m.opens ? "+" : ""));
  const std::string header = fmt("%-12s %-6s %-6s %-15s  %-15s  %-8s", "Type", "Col", "Row",
                                 "Symbolic", "Numerical", "RelError");
  // The report counts columns and rows from 1: entry (2, 0) appears as column 1, row 3 and entry
  // (1, 2) as column 3, row 2. The structural entry prints 0 as its symbolic value because the
  // column function drops entries outside the pattern.
  const std::vector<std::string> expected = {
      fmt("kinsol: Derivative test (atol=%.5e, rtol=%.5e, scaled = false, Caller: kinsol: "
          "Jacobian eval):+",
          2.220446049250313e-14, 1e-4),
      "Matrix Info+", "NLS index = 5", "Columns   = 3", "Rows      = 3", "NNZ       = 5",
      fmt("Curr Time = %-11.5e", 0.25), "<close>", "Anomalies+", "Column / Variable: 1, Name: +",
      header,
      fmt("%-12s %-6d %-6d %+15.8e  %+15.8e  %+13.8e", "Structural", 1, 3, 0.0, c0[2], 1.0),
      "<close>", "Column / Variable: 3, Name: +", header,
      fmt("%-12s %-6d %-6d %+15.8e  %+15.8e  %+13.8e", "Numerical", 3, 2, symbolic, c2[1], error12),
      "<close>", "<close>", "Summary+", "Numerical errors:  1 (value mismatch w.r.t. reference)",
      "Structural errors: 1 (non-zero not in sparsity pattern)",
      fmt("Max relative error: %.3e", error12),
      "Derivative test failed (1 numerical, 1 structural errors)", "<close>", "<close>"};
  EXPECT_EQ(t, expected);
}

// ---- Jacobian sums of dense methods, with and without a pattern.

TEST_F(KinsolSolver, RowColumnSumsReadDenseJacobians) {
  for (const int method : {NLS_LS_DEFAULT, NLS_LS_LAPACK}) {
    for (const bool pattern : {false, true}) {
      script().clear();
      KinsolSystem s(three(), false);
      if (!pattern) s.record.jacobianPattern = nullptr;
      ASSERT_EQ(s.allocate(method, 0), "");
      Capture capture({LOG_NLS_JAC_SUMS});
      script().results = {KIN_SUCCESS};
      s.solve();
      // With a pattern the analysis reports its 6 entries; without one it reports all 3 * 3
      // positions.
      EXPECT_EQ(count_text(pattern ? "NNZ          = 6" : "NNZ          = 9"), 1);
      EXPECT_EQ(count_text("kinsol: Jacobian absolute row & col sum analysis (scaled = false, "
                           "Caller: kinsol: Kinsol entry point)."),
                1);
    }
  }
}

// ---- Residual failures and the lifecycle.

TEST_F(KinsolSolver, RaisingResidualIsARecoverableFailure) {
  KinsolSystem s(three(), false);
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
  int evaluations = 0;
  s.on_residual = [&](const double*, RESIDUAL_USERDATA* c) {
    ++evaluations;
    // Evaluation 6 raises and evaluation 8 only marks itself failed, so both ways of failing are
    // met in one solve. They come later than KINSOL's first evaluation, whose failure is not
    // recoverable.
    if (evaluations == 6) throwStreamPrint(c->threadData, "residual raised");
    if (evaluations == 8) TD_EVAL_FAILED(c->threadData) = 1;
  };
  {
    Capture capture;
    EXPECT_EQ(s.solve(), 1);
  }
  EXPECT_EQ(s.last_raised, "");
  // A raise absorbed inside the solve must leave neither a pending error nor a set failure flag,
  // since either could make a later, good evaluation look failed.
  EXPECT_EQ(qbx_error_pending(), nullptr);
  EXPECT_EQ(TD_EVAL_FAILED(&s.inst.td), 0);
  EXPECT_EQ(s.inst.td.sim_jumper, nullptr);
}

TEST_F(KinsolSolver, SolvesManyTimesAndCountsStatistics) {
  for (const int method : {NLS_LS_DEFAULT, NLS_LS_TOTALPIVOT, NLS_LS_LAPACK, NLS_LS_KLU}) {
    SCOPED_TRACE(method);
    KinsolSystem s(three(), method == NLS_LS_KLU);
    ASSERT_EQ(s.allocate(method, 1), "");
    for (int k = 0; k < 12; ++k) {
      s.extrapolation = {1.5 + 0.05 * k, -2.0 + 0.1 * k, 0.5 + 0.02 * k};
      ASSERT_EQ(s.solve(), 1) << k;
      double f[3];
      s.problem.f(s.nlsx.data(), f);
      for (double v : f) ASSERT_LT(std::fabs(v), 1e-9);
      // Two counters kept by the solver must agree after every solve, and after the loop they are
      // compared with the points the residual itself recorded.
      EXPECT_EQ(NLS_RESIDUAL_EVALUATIONS(&s.record), s.kinsol->common.residualCalls);
    }
    EXPECT_EQ(s.kinsol->common.residualCalls, int64_t(s.points.size()));
    EXPECT_GT(NLS_ITERATIONS(&s.record), 12);
  }
}

TEST_F(KinsolSolver, SolvedSparseJacobianIsReusedForTheNextScaling) {
  KinsolSystem s(three(), true);
  ASSERT_EQ(s.allocate(NLS_LS_KLU, 1), "");
  // With both results scripted KINSOL requests no Jacobian itself, so the evaluation counter
  // reflects only what the scalings need.
  script().results = {KIN_SUCCESS, KIN_SUCCESS};
  EXPECT_EQ(s.solve(), 1);
  const int64_t after_first = NLS_JACOBIAN_EVALUATIONS(&s.record);
  EXPECT_EQ(after_first, 1);  // the scalings' Jacobian
  EXPECT_EQ(s.solve(), 1);
  EXPECT_EQ(NLS_JACOBIAN_EVALUATIONS(&s.record), after_first);
}

TEST_F(KinsolSolver, StartsFromNlsxWhenAsked) {
  KinsolSystem s(three(), false);
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 0), "");
  SIM_START_FROM_NLSX(&s.inst.state) = 1;
  s.nlsx = {1.25, -1.0, 0.75};
  // Sets the pointer to the vector's current buffer after the assignment. The values differ from
  // the extrapolated start (1.5, -2, 0.5), so the first recorded point tells which of the two was
  // used.
  s.record.currentValues = s.nlsx.data();
  script().results = {KIN_SUCCESS};
  s.solve();
  ASSERT_FALSE(s.points.empty());
  EXPECT_EQ(s.points[0], (std::vector<double>{1.25, -1.0, 0.75}));
}

// The script and KinsolSystem::current() are both thread-local. Each worker therefore has an empty
// script and runs real KINSOL, and solve() registers its system on the thread that executes it,
// although both systems were built on the main thread.
TEST(KinsolSolverThreads, TwoSystemsOnTwoThreadsEqualSequentialSolves) {
  const Problem p = kinsol_test::broyden_tridiagonal(30);
  std::vector<double> sequential[2];
  for (int k = 0; k < 2; ++k) {
    KinsolSystem s(p, k == 1);
    ASSERT_EQ(s.allocate(k == 0 ? NLS_LS_DEFAULT : NLS_LS_KLU, 1), "");
    ASSERT_EQ(s.solve(), 1);
    sequential[k] = s.nlsx;
  }
  // Both systems exist at the same time and use different methods, so state shared between solver
  // instances would show up as a difference from the sequential results.
  KinsolSystem a(p, false), b(p, true);
  ASSERT_EQ(a.allocate(NLS_LS_DEFAULT, 1), "");
  ASSERT_EQ(b.allocate(NLS_LS_KLU, 1), "");
  int ra = -1, rb = -1;
  std::thread ta([&] { ra = a.solve(); });
  std::thread tb([&] { rb = b.solve(); });
  // Both joins must come before the results are read, and before the systems are destroyed on this
  // thread.
  ta.join();
  tb.join();
  EXPECT_EQ(ra, 1);
  EXPECT_EQ(rb, 1);
  // The comparison is exact, since the same sequence of operations must give the same bits
  // whichever thread runs it.
  EXPECT_EQ(a.nlsx, sequential[0]);
  EXPECT_EQ(b.nlsx, sequential[1]);
}

}  // namespace
