// The experimental KINSOL solver: the in-place scaling of the problem and its undoing, the
// debugging flags, the switch of a failed KLU set-up, non-finite difference quotients, the
// step-below-tolerance rule and the renamed messages beside the KINSOL solver's.
#include <gtest/gtest.h>

#include <kinsol/kinsol.h>
#include <sunmatrix/sunmatrix_band.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "classic_runtime_support/simulation_options.h"
#include "kinsol_script.hpp"
#include "kinsol_system.hpp"

namespace {

using classic_test::Capture;
using classic_test::count_text;
using kinsol_test::fmt;
using kinsol_test::KinsolSystem;
using kinsol_test::Problem;
using kinsol_test::three;
using kinsol_test::values;
using kinsol_test::dense_of;

// The script of KINSOL results and the flag arrays are global, so they are reset around each test.
// TearDown also runs after a failed ASSERT, which covers tests that leave a loop before resetting
// their flag.
class KinsolVariant : public testing::Test {
 protected:
  void SetUp() override { script().clear(); }
  void TearDown() override {
    script().clear();
    for (int flag : {FLAG_SAVE_INITIAL_GUESS_SYSTEM, FLAG_STOP_AT_SYSTEM, FLAG_NO_SCALING}) {
      qbx_flag[flag] = 0;
      qbx_flagValue[flag] = nullptr;
    }
  }
  // Stores the pointer and not the text, so the value must stay alive while the flag is set; the
  // tests pass string literals.
  static void set_flag(int flag, const char* value) {
    qbx_flag[flag] = 1;
    qbx_flagValue[flag] = value;
  }
};

// While KINSOL runs, x, f and J hold the scaled problem; after success they are the model's.
TEST_F(KinsolVariant, KinsolSeesTheScaledProblemAndTheSolutionIsUnscaled) {
  // Runs once with a dense and once with a sparse matrix, because the two keep their entries
  // differently and each has to be scaled and restored in place.
  for (const int method : {NLS_LS_DEFAULT, NLS_LS_KLU}) {
    SCOPED_TRACE(method);
    script().clear();
    const Problem p = three();
    KinsolSystem s(p, true);
    s.use_variant = true;
    ASSERT_EQ(s.allocate(method, 0), "");
    B_KINSOL_SOLVER_DATA* k = s.variant;
    std::vector<double> J_at_call;
    bool checked = false;
    // The hook runs inside the scripted KINSol call, the only moment at which the scaled x and J
    // can be observed. The checked flag proves afterwards that it ran, as its expectations would
    // otherwise be skipped silently.
    script().on_call = [&](void*, N_Vector u) {
      checked = true;
      EXPECT_EQ(k->inplaceScaling, 1);
      const std::vector<double> xs = values(k->common.xScale), fs = values(k->common.fScale);
      const std::vector<double> x = values(u);
      // Exact equality is right here, because the test repeats the same single multiplication.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], p.start[i] * xs[i]);  // x~ = x xScale
      // J~ = diag(fScale) J diag(1 / xScale).
      const std::vector<double> jac = s.analytic_at(p.start);
      // Kept so that the matrix after the solve can be compared with what KINSOL saw.
      J_at_call = dense_of(k->common.J, 3);
      for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
          // A position outside the sparsity pattern has no stored entry in J, so there is nothing
          // to compare.
          if (method == NLS_LS_KLU && !s.pattern.has(r, c)) continue;
          // Both arrays are column-major. For row 2 of column 1 the index is 1 * 3 + 2 = 5 and the
          // expected value jac[5] * fs[2] / xs[1].
          const double expected = jac[c * 3 + r] * fs[r] / xs[c];
          // The sparse matrix has to match the analytic Jacobian to rounding, while the dense one
          // is held only to 1e-6.
          const double tol = method == NLS_LS_KLU ? 1e-15 : 1e-6;
          EXPECT_NEAR(J_at_call[c * 3 + r], expected, tol * std::fmax(1.0, std::fabs(expected)))
              << r << "," << c;
        }
    };
    script().results = {KIN_SUCCESS};
    EXPECT_EQ(s.solve(), 1);
    EXPECT_TRUE(checked);
    EXPECT_EQ(k->inplaceScaling, 0);
    const std::vector<double> xs = values(k->common.xScale), fs = values(k->common.fScale);
    // The scripted success does not move x, so the solution is the start point after one
    // multiplication and one division by xScale; the tolerance leaves room for that rounding.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.nlsx[i], p.start[i], 1e-15 * std::fabs(p.start[i]));
    const std::vector<double> J_after = dense_of(k->common.J, 3);
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) {
        // The inverse of the scaling above. Starting from the matrix seen during the call, and not
        // from the analytic one, allows the tight tolerance for the dense matrix too.
        const double unscaled = J_at_call[c * 3 + r] * xs[c] / fs[r];
        EXPECT_NEAR(J_after[c * 3 + r], unscaled, 1e-15 * std::fmax(1.0, std::fabs(unscaled)));
      }
  }
}

// The residual KINSOL sees is f~ = f(x~ / xScale) fScale: after a step-below-tolerance result
// the solver evaluates it at KINSOL's x~ into fTmp, and a failed solve leaves x~ scaled.
TEST_F(KinsolVariant, ResidualOfTheScaledProblemIsScaled) {
  // Without a retry the step-below-tolerance result ends the solve with 0. The scaling is then not
  // undone: inplaceScaling stays 1 and x still holds the scaled start point.
  const Problem p = three();
  KinsolSystem s(p, false);
  s.use_variant = true;
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 0), "");
  script().results = {KIN_STEP_LT_STPTOL};
  EXPECT_EQ(s.solve(), 0);
  const std::vector<double> xs = values(s.variant->common.xScale),
                            fs = values(s.variant->common.fScale);
  double f0[3];
  // The reference residual is computed at the unscaled start point, so fTmp matches f0 * fScale
  // only if x was unscaled for the model's function and the result scaled again.
  p.f(p.start.data(), f0);
  EXPECT_EQ(s.variant->inplaceScaling, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(N_VGetArrayPointer(s.variant->common.x)[i], p.start[i] * xs[i]);
    EXPECT_EQ(N_VGetArrayPointer(s.variant->common.fTmp)[i], f0[i] * fs[i]);
  }
  EXPECT_EQ(s.points.back(), p.start);  // the residual function saw the model's x
}

// No result is scripted, so the check is the residual itself: it is evaluated by the problem's own
// function at nlsx and must be below 1e-9, which also requires nlsx to be in the model's units.
TEST_F(KinsolVariant, SolvesWithEveryLinearSolver) {
  for (const int method : {NLS_LS_DEFAULT, NLS_LS_TOTALPIVOT, NLS_LS_LAPACK, NLS_LS_KLU}) {
    for (const bool analytic : {false, true}) {
      // The last digit of the trace is 1 for the analytic Jacobian and 0 for the numeric one.
      SCOPED_TRACE(method * 10 + analytic);
      KinsolSystem s(three(), analytic);
      s.use_variant = true;
      ASSERT_EQ(s.allocate(method, 1), "");
      // Four solves share one allocation while the guess moves, from (1.5, -2, 0.5) to (1.8, -2,
      // 0.65). State left behind by one solve, such as a scaling not undone, would show up in the
      // next.
      for (int k = 0; k < 4; ++k) {
        s.extrapolation = {1.5 + 0.1 * k, -2.0, 0.5 + 0.05 * k};
        ASSERT_EQ(s.solve(), 1) << k;
        double f[3];
        s.problem.f(s.nlsx.data(), f);
        for (double v : f) EXPECT_LT(std::fabs(v), 1e-9);
      }
    }
  }
}

// The flag's value is a file name, a comma and a system index. The request is refused only when
// the index is that of the system being solved, here 3; an index of 4 leaves the solve alone. A
// missing comma and a negative index both give the format text.
TEST_F(KinsolVariant, SaveInitialGuessRequestIsRefused) {
  struct Row {
    const char* name;
    const char* value;
    const char* raised;
    // Zero means that the error was raised before KINSOL was called at all.
    int calls;  // KINSol calls
  };
  const char* format_text =
      "Error: Invalid format for --saveInitialGuess_system flag - Expected: "
      "'--saveInitialGuess_system=/path/to/file.mat,nls_index')";
  const Row rows[] = {
      {"this_system", "/tmp/guess.mat,3",
       "An FMU cannot write the initial guess of non-linear system 3 to a file.", 0},
      {"other_system", "/tmp/guess.mat,4", "", 1},
      {"no_comma", "/tmp/guess.mat", format_text, 0},
      {"negative", "guess.mat,-3", format_text, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script().clear();
    KinsolSystem s(three(), false);
    s.record.equationId = 3;
    s.use_variant = true;
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
    // Set after the allocation, so the raised text comes from the solve and not from the set-up.
    set_flag(FLAG_SAVE_INITIAL_GUESS_SYSTEM, row.value);
    script().results = {KIN_SUCCESS};
    s.solve();
    EXPECT_EQ(s.last_raised, row.raised);
    EXPECT_EQ(script().calls, row.calls);
    qbx_flag[FLAG_SAVE_INITIAL_GUESS_SYSTEM] = 0;
  }
}

// The flag names the system after whose solve the run is stopped. The text depends only on the
// index matching: a solve that ends with KIN_SYSFUNC_FAIL raises the same words as a successful
// one, and an index of 4 raises nothing.
TEST_F(KinsolVariant, StopAtSystemRaisesItsSuccessTextEvenAfterAFailure) {
  const char* text =
      "Success: Finished solving specified NLS system with index 5. The program will terminate "
      "now.\n";
  struct Row {
    const char* name;
    const char* value;
    int result;  // scripted KINSol result
    const char* raised;
  };
  const Row rows[] = {{"solved", "5", KIN_SUCCESS, text},
                      {"failed", "5", KIN_SYSFUNC_FAIL, text},
                      {"other_system", "4", KIN_SUCCESS, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script().clear();
    KinsolSystem s(three(), false);
    s.use_variant = true;
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
    set_flag(FLAG_STOP_AT_SYSTEM, row.value);
    script().results = {row.result};
    // LOG_NLS_V is switched on because the check below looks for the end of the solve's message
    // block on that stream. Raising leaves the solve early, so the block has to be closed first.
    Capture capture({LOG_NLS_V});
    s.solve();
    EXPECT_EQ(s.last_raised, row.raised);
    // The solve's block was closed before.
    EXPECT_EQ(classic_test::texts(LOG_NLS_V).back(), "<close>");
    qbx_flag[FLAG_STOP_AT_SYSTEM] = 0;
  }
}

// In the first block there is no analytic Jacobian to give up, so the failed set-up ends the
// solve: the second scripted result is never used and the call count stays at 1. In the second
// block the solver can switch from the analytic to a numeric Jacobian and goes on.
TEST_F(KinsolVariant, KluSetupFailureNeedsPatternAndAnalyticJacobian) {
  {
    KinsolSystem s(three(), false);
    s.use_variant = true;
    ASSERT_EQ(s.allocate(NLS_LS_KLU, 1), "");
    Capture capture;
    script().results = {KIN_LSETUP_FAIL, KIN_SUCCESS};
    EXPECT_EQ(s.solve(), 0);
    EXPECT_EQ(script().calls, 1);
    EXPECT_EQ(count_text("experimental-kinsol: Trying to switch to numeric Jacobian for sparse "
                         "solver KLU, but no sparsity pattern is available."),
              1);
  }
  {
    KinsolSystem s(three(), true);
    s.use_variant = true;
    ASSERT_EQ(s.allocate(NLS_LS_KLU, 1, true), "");
    // The work vector xSave does not exist while the analytic Jacobian is in use. It appears
    // during the solve, when the solver changes over to the numeric one.
    EXPECT_EQ(s.variant->common.xSave, nullptr);
    script().clear();
    // After the scripted failure the second call must really solve the problem, as the residual at
    // nlsx is checked against 1e-9 below.
    script().results = {KIN_LSETUP_FAIL, kReal};
    script().norms = {1.0, 1.0};
    EXPECT_EQ(s.solve(), 1);
    EXPECT_NE(s.variant->common.xSave, nullptr);
    double f[3];
    s.problem.f(s.nlsx.data(), f);
    for (double v : f) EXPECT_LT(std::fabs(v), 1e-9);
  }
}

// A band matrix takes the place of J, a kind that is neither dense nor compressed-column. The
// solver reports it in both scaling steps and carries on. The first text may come more than once,
// as J can be both scaled and unscaled, while the second is expected exactly once.
TEST_F(KinsolVariant, OtherMatrixKindIsNotScaled) {
  KinsolSystem s(three(), false);
  s.use_variant = true;
  ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 0), "");
  SUNMatrix dense = s.variant->common.J;
  // The band matrix is created in the solver's own context, so it has to be destroyed while s is
  // still alive.
  SUNMatrix band = SUNBandMatrix(3, 1, 1, s.variant->common.sunCtx);
  s.variant->common.J = band;
  Capture capture;
  script().results = {KIN_SUCCESS};
  s.solve();
  EXPECT_GE(count_text("kinsol-experimental: Matrix not supported in nlsKinsolInplaceScaleJac."), 1);
  EXPECT_EQ(count_text("KINSOL: Function B_nlsKinsolFScaling: Unknown matrix type."), 1);
  // The solver gets its own matrix back before s is destroyed, and the test releases the band
  // matrix it created.
  s.variant->common.J = dense;
  SUNMatDestroy(band);
}

// Residuals that are NaN or infinite for one perturbed column each give one warning per entry
// and a Jacobian entry of 0.
TEST_F(KinsolVariant, NonFiniteDifferenceQuotientsBecomeZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The start point (0.5, 2.5) lies exactly on both thresholds. The comparisons are strict, so f
  // is finite there, (-0.5, 0.5), and any increase of x[0] gives NaN and of x[1] infinity. Only
  // the perturbed evaluation for the difference quotients is affected.
  Problem p{"spiky", 2,
            [=](const double* x, double* f) {
              f[0] = x[0] - 1.0 + (x[0] > 0.5 ? nan : 0.0);
              f[1] = x[1] - 2.0 + (x[1] > 2.5 ? inf : 0.0);
            },
            [](const double*, double* j) {
              j[0] = 1.0;
              j[1] = 0.0;
              j[2] = 0.0;
              j[3] = 1.0;
            },
            {0.5, 2.5}, {}, {{0, 0}, {1, 1}}, {}, {}, {}};
  KinsolSystem s(p, false);
  s.use_variant = true;
  ASSERT_EQ(s.allocate(NLS_LS_KLU, 0), "");
  Capture capture;
  // Set after Capture is constructed, because Capture saves the old value then and restores it at
  // the end; set earlier, the 1 would outlast the test.
  qbx_showAllWarnings = 1;
  script().results = {KIN_SUCCESS};
  s.solve();
  // The step grows with the size of the unknown: 1.5 * 6.664e-08 is about 9.996e-08 for the first
  // and 3.5 * 6.664e-08 about 2.332e-07 for the second. The warning prints the reciprocal as
  // delta_hh.
  const double step0 = (0.5 + 1.0) * 6.664001874625056e-08;
  const double step1 = (2.5 + 1.0) * 6.664001874625056e-08;
  const char* format =
      "WARNING: NaN (%d) or Inf (%d) detected at col %ld row %ld: fRes=%g, fx=%g, delta_hh=%g, "
      "x=%g, xsave=%g\nACTION: setting Jacobian entry := 0.0 and trying to recover...";
  std::vector<std::string> warnings;
  // The solve may deliver other messages as well, so only the texts with this beginning are
  // compared.
  for (const classic_test::Message& m : classic_test::messages())
    if (m.text.rfind("WARNING: NaN", 0) == 0) warnings.push_back(m.text);
  // Both columns have colour 1: one evaluation perturbs both.
  const std::vector<std::string> expected = {
      fmt(format, 1, 0, 0L, 0L, nan, -0.5, 1.0 / step0, 0.5 + step0, 0.5),
      fmt(format, 0, 1, 1L, 1L, inf, 0.5, 1.0 / step1, 2.5 + step1, 2.5)};
  EXPECT_EQ(warnings, expected);
  // The diagonal entries are the two that were replaced, and the other two are not in the pattern.
  // Scaling and unscaling leave a zero at zero, so the comparison can be exact.
  const std::vector<double> J = dense_of(s.variant->common.J, 2);
  EXPECT_EQ(J, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
}

// A step below tolerance counts as solved only if the residual is small as well. Otherwise the
// solver warns and, if a retry is allowed, calls KINSOL again.
TEST_F(KinsolVariant, StepBelowToleranceNeedsASmallScaledResidual) {
  struct Row {
    const char* name;
    bool at_root;
    int retry;
    int solved;
    int calls;
    bool warned;
  };
  // The first row allows a retry, so its single call shows that the point was accepted at once and
  // not merely that no retry was left. The last two rows differ only in the retry: without it the
  // solve fails after one call, with it the second scripted result makes it succeed.
  const Row rows[] = {{"small_residual", true, 1, 1, 1, false},
                      {"large_residual_no_retry", false, 0, 0, 1, true},
                      {"large_residual_retry", false, 1, 1, 2, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script().clear();
    KinsolSystem s(three(), false);
    s.use_variant = true;
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, row.retry), "");
    // A first unscripted solve finds the root, which then becomes the guess of the solve under
    // test. Clearing the script afterwards sets the call count back, so that only the second solve
    // is counted.
    if (row.at_root) {
      ASSERT_EQ(s.solve(), 1);
      s.extrapolation = s.nlsx;
      script().clear();
    }
    Capture capture({LOG_NLS_V});
    script().results = {KIN_STEP_LT_STPTOL, KIN_SUCCESS};
    EXPECT_EQ(s.solve(), row.solved);
    EXPECT_EQ(script().calls, row.calls);
    EXPECT_EQ(classic_test::has_prefix("experimental-kinsol: Step below tolerance but fx = "),
              row.warned);
  }
}

// The messages that the experimental solver renames, each provoked in both solvers.
struct Renamed {
  // One message with the situation that provokes it: the linear solver method, the kind of
  // Jacobian, the scripted KINSOL results and norms, and the stream to switch on. The last two
  // fields are the full texts of the two solvers.
  const char* name;
  int method;
  bool analytic;
  std::vector<int> results;
  std::vector<double> norms;
  int stream;
  const char* kinsol;
  const char* variant;
};

class RenamedMessages : public testing::TestWithParam<Renamed> {};

// The same script is played to both solvers, so a difference in the text comes from the solver and
// not from the situation. At least one occurrence is asked for, since a retry may repeat a
// message.
TEST_P(RenamedMessages, BothSolversSayIt) {
  const Renamed& r = GetParam();
  for (const bool use_variant : {false, true}) {
    SCOPED_TRACE(use_variant ? "variant" : "kinsol");
    script().clear();
    KinsolSystem s(three(), r.analytic);
    s.use_variant = use_variant;
    // Capturing starts before the allocation, so messages delivered during the set-up are counted
    // too.
    Capture capture({r.stream});
    ASSERT_EQ(s.allocate(r.method, 1), "");
    script().results.assign(r.results.begin(), r.results.end());
    script().norms.assign(r.norms.begin(), r.norms.end());
    s.solve();
    const char* text = use_variant ? r.variant : r.kinsol;
    EXPECT_GE(count_text(text), 1) << text;
  }
  // This suite does not use the KinsolVariant fixture, so it has to clear the shared script
  // itself.
  script().clear();
}

// Most of the failing scripts end with a 0, which lets the retry succeed once the message has been
// given. A norm of 1.0 is what appears as "fx = 1.000000". Texts are compared whole, so a closing
// line break belongs to them. The entries named unchanged_ expect the same words from both
// solvers, so they fail if one of those messages is renamed.
INSTANTIATE_TEST_SUITE_P(
    Texts, RenamedMessages,
    testing::Values(
        Renamed{"linear_solver", 1, false, {0}, {}, LOG_NLS,
                "KINSOL: Using linear solver method default",
                "experimental-kinsol: Using linear solver method default"},
        Renamed{"f_tolerance", 1, false, {0}, {}, LOG_NLS_V, "KINSOL F tolerance: 1e-12",
                "experimental-kinsol F tolerance: 1e-12"},
        Renamed{"max_iterations", 1, false, {0}, {}, LOG_NLS_V, "KINSOL max iterations 300",
                "experimental-kinsol max iterations 300"},
        Renamed{"linear_solver_code", 3, false, {0}, {}, LOG_NLS_V, "KINSOL linear solver 3",
                "experimental-kinsol linear solver 3"},
        Renamed{"dense_matrix", 1, false, {0}, {}, LOG_NLS_JAC, "KINSOL: Dense matrix.",
                "experimental-kinsol: Dense matrix (scaled = false)."},
        Renamed{"sparse_matrix", 4, false, {0}, {}, LOG_NLS_JAC, "KINSOL: Sparse Matrix.",
                "experimental-kinsol: Sparse Matrix."},
        Renamed{"retry_configuration", 1, false, {-6, 0}, {1.0, 1.0}, LOG_NLS_V,
                "KINSOL: Runs into issues retry with different configuration.\n",
                "experimental-kinsol: Runs into issues retry with different configuration.\n"},
        Renamed{"current_status", 1, false, {-6, 0}, {1.0, 1.0}, LOG_NLS_V,
                "KINSOL: Current status of fx = 1.000000",
                "experimental-kinsol: Current status of fx = 1.000000"},
        Renamed{"less_accurate", 1, false, {-15, 0}, {1e-8}, LOG_NLS_V,
                "KINSOL: Move forward with a less accurate solution.",
                "experimental-kinsol: Move forward with a less accurate solution."},
        Renamed{"new_factorization", 4, false, {-12, 0}, {}, LOG_NLS_V,
                "KINSOL: Matrix need new factorization. Try again.\n",
                "experimental-kinsol: Matrix need new factorization. Try again.\n"},
        Renamed{"lsetup", 1, false, {-11, 0}, {1e-8}, LOG_NLS_V,
                "KINSOL: The kinls setup routine (lsetup) encountered an error. Retry with "
                "numerical Jacobian.\n",
                "experimental-kinsol: The kinls setup routine (lsetup) encountered an error. "
                "Retry with numerical Jacobian.\n"},
        Renamed{"linear_init", 1, false, {-10, 0}, {}, LOG_STDOUT,
                "KINSOL: The linear solver's initialization function failed.\n",
                "experimental-kinsol: The linear solver's initialization function failed.\n"},
        Renamed{"unchanged_errorcode", 1, false, {-6, 0}, {1.0, 1.0}, LOG_NLS,
                "KINSol finished with errorCode -6.", "KINSol finished with errorCode -6."},
        Renamed{"unchanged_line_search", 1, false, {-5, 0}, {}, LOG_NLS_V,
                "kinsols line search did not convergence. Try without.\n",
                "kinsols line search did not convergence. Try without.\n"},
        Renamed{"unchanged_serious", 1, false, {-13}, {}, LOG_STDOUT,
                "kinsol has a serious solving issue ERROR -13\n",
                "kinsol has a serious solving issue ERROR -13\n"}),
    [](const testing::TestParamInfo<Renamed>& info) { return std::string(info.param.name); });

// allocate() returns the text raised during the set-up, or an empty string. The first two blocks
// fail there, for a missing pattern and for an unknown method code. The third is set up normally
// and raises only in the solve, so its text is read from last_raised.
TEST_F(KinsolVariant, SetUpErrorsAreRaisedWithTheVariantsTexts) {
  {
    KinsolSystem s(three(), true);
    s.use_variant = true;
    // Removed before the allocation, because the set-up is where KLU's need for a pattern is
    // checked.
    s.record.jacobianPattern = nullptr;
    EXPECT_EQ(s.allocate(NLS_LS_KLU, 1),
              "experimental-kinsol: In function initKinsolMemory: Sparse linear solver KLU needs "
              "sparse Jacobian, but no sparsity pattern is available. Use a dense non-linear "
              "solver instead of KINSOL.");
  }
  {
    KinsolSystem s(three(), false);
    s.use_variant = true;
    EXPECT_EQ(s.allocate(9, 1), "experimental-kinsol: Unknown linear solver method.");
  }
  {
    KinsolSystem s(three(), false);
    s.use_variant = true;
    ASSERT_EQ(s.allocate(NLS_LS_DEFAULT, 1), "");
    script().results = {-2};
    s.solve();
    EXPECT_EQ(s.last_raised, "experimental-kinsol: Ill input ERROR -2\n");
  }
}

}  // namespace
