// The KLU solver of linear systems: both system forms against reference LAPACK's dgesv, the
// analysis and refactorisation rules, matrix reuse, the residual check, failure reports and
// their limit, the verbose blocks, and refused sparsity patterns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classic_equation_solvers/linearSolverKlu.h"
#include "classic_runtime/linear_setters.h"
#include "linear_problems.hpp"

// The KLU calls are wrapped (-Wl,--wrap) to count them and to steer the pivot growth and the
// analysis outcome.
namespace {
// Runs solveKlu on small and random systems and compares results, callback counts and log texts
// with known values. A KluSystem ties a Problem to the solver's records; its solve() calls back
// into the Problem to fill matrix and right-hand side, then reaches KLU through the wrappers
// below. These counters and the two switches after them are shared by the wrappers and the tests.
// Constructing a KluSystem resets them, so a test sets a switch only after its system exists.
int ANALYZE = 0, FACTOR = 0, REFACTOR = 0;
// Number of coming analyses that fail. Each failing call takes one off, so 1 makes just the next
// call fail and the one after it real.
int FAIL_ANALYZE = 0;
// A negative value leaves KLU's own pivot growth in place; zero or above replaces it, so 0.0 can
// be forced too.
double FORCE_RGROWTH = -1.0;
}  // namespace

extern "C" {
// With --wrap the linker sends the solver's calls to the __wrap_ functions and resolves the
// __real_ names to the library. Both need C linkage, as a mangled name would not match. Taking the
// types from klu.h's functions by decltype keeps these declarations in step with the library.
decltype(klu_analyze) __real_klu_analyze;
decltype(klu_factor) __real_klu_factor;
decltype(klu_refactor) __real_klu_refactor;
decltype(klu_rgrowth) __real_klu_rgrowth;

klu_symbolic* __wrap_klu_analyze(int n, int* Ap, int* Ai, klu_common* common) {
  ++ANALYZE;
  if (FAIL_ANALYZE > 0) {
    --FAIL_ANALYZE;
    // The real analysis is skipped here, so the status must be set by hand for a caller that reads
    // it beside the null result.
    common->status = KLU_INVALID;
    return nullptr;
  }
  return __real_klu_analyze(n, Ap, Ai, common);
}
klu_numeric* __wrap_klu_factor(int* Ap, int* Ai, double* Ax, klu_symbolic* s, klu_common* c) {
  ++FACTOR;
  return __real_klu_factor(Ap, Ai, Ax, s, c);
}
int __wrap_klu_refactor(int* Ap, int* Ai, double* Ax, klu_symbolic* s, klu_numeric* num,
                        klu_common* c) {
  ++REFACTOR;
  return __real_klu_refactor(Ap, Ai, Ax, s, num, c);
}
int __wrap_klu_rgrowth(int* Ap, int* Ai, double* Ax, klu_symbolic* s, klu_numeric* num,
                       klu_common* c) {
  // The real call goes first because it writes c->rgrowth itself; forcing the value before it
  // would be overwritten.
  const int ok = __real_klu_rgrowth(Ap, Ai, Ax, s, num, c);
  if (FORCE_RGROWTH >= 0.0) c->rgrowth = FORCE_RGROWTH;
  return ok;
}
}

namespace {

using classic_test::Capture;
using linear_test::Problem;
using linear_test::SizeCase;
using linear_test::System;

void reset_counts() {
  ANALYZE = FACTOR = REFACTOR = 0;
  FAIL_ANALYZE = 0;
  FORCE_RGROWTH = -1.0;
}

// A system record with KLU solver data and the classic runtime's KLU setters.
struct KluSystem : System {
  // The base constructor has already pointed the fill callbacks at this problem. They write
  // through the two setters, so these must be set before the first solve. The base also publishes
  // the problem in one global pointer, which its destructor clears, so only one system may be
  // alive at a time.
  KluSystem(Problem& p, int residual_form) : System(p, residual_form) {
    ls.setMatrixElement = setMatrixElementKlu;
    ls.setRhsElement = setRhsElementKlu;
    allocateKluData(p.n, p.n, p.nnz(), &ls.solverStorage);
    // Comes last so that nothing done during the set-up is counted.
    reset_counts();
  }
  ~KluSystem() {
    // freeKluData releases what the record holds but not the record itself, which is why the free
    // below follows it. The reverse order would hand over a dangling pointer.
    freeKluData(&ls.solverStorage);
    free(ls.solverStorage);
  }
  KluData* klu() { return static_cast<KluData*>(ls.solverStorage); }
  // Returns 1 for a solved system and 0 for a failed one. x is the guess on entry and the solution
  // on return.
  int solve(std::vector<double>& x) { return solveKlu(&data, &td, 0, x.data()); }
};

class KluAgainstDgesv : public ::testing::TestWithParam<SizeCase> {};

// The same problem is solved twice to cover both paths through KLU, and the counters then prove
// which path each solve took.
TEST_P(KluAgainstDgesv, SolvesWithinTheResidualRatio) {
  const SizeCase& c = GetParam();
  Capture capture;
  // The seed depends on the size alone, so both system forms of one size and density get the same
  // matrix: n = 7 uses seed 1007 in either form.
  std::mt19937 rng(1000 + c.n);
  Problem p = linear_test::random_problem(rng, c.n, c.density);
  KluSystem s(p, c.residual_form);
  const std::vector<double> ref = linear_test::reference_solution(p);
  // Two solves: the first analyses and factorises, the second refactorises.
  for (int round = 0; round < 2; ++round) {
    // A new guess in each round keeps the second solve from starting at the first one's answer.
    std::vector<double> x(c.n, 0.25);
    ASSERT_EQ(s.solve(x), 1) << round;
    EXPECT_LT(linear_test::residual_ratio(p, x), 30.0);
    EXPECT_LT(linear_test::max_difference(x, ref), 1e-10);
  }
  EXPECT_EQ(ANALYZE, 1);
  EXPECT_EQ(FACTOR, 1);
  EXPECT_EQ(REFACTOR, 1);
  EXPECT_EQ(s.klu()->numberSolving, 2);
  if (c.residual_form) {
    EXPECT_EQ(p.fills, 0);
    // The residual form builds its matrix with one column call per colour, so two solves make
    // twice the colour count and the fill callback is never used.
    EXPECT_EQ(p.columns, 2 * p.colour_count);
    EXPECT_EQ(p.residuals, 4);  // at the guess and the check, per solve
  } else {
    EXPECT_EQ(p.fills, 2);
    EXPECT_EQ(p.columns, 0);
  }
}

// A density of 0 still stores the diagonal, so the size 1 cases are a single nonzero entry and not
// an empty matrix.
INSTANTIATE_TEST_SUITE_P(Sizes, KluAgainstDgesv,
                         ::testing::Values(SizeCase{"MatrixForm1", 1, 0.0, 0},
                                           SizeCase{"MatrixForm7", 7, 0.3, 0},
                                           SizeCase{"MatrixForm60", 60, 0.05, 0},
                                           SizeCase{"MatrixForm200Dense", 200, 0.5, 0},
                                           SizeCase{"ResidualForm1", 1, 0.0, 1},
                                           SizeCase{"ResidualForm7", 7, 0.3, 1},
                                           SizeCase{"ResidualForm60", 60, 0.05, 1},
                                           SizeCase{"ResidualForm200Dense", 200, 0.5, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Klu, ResidualFormReturnsGuessPlusIncrement) {
  Capture capture;
  // A = [[2, 1], [1, 3]], b = [3, 5]: x = [0.8, 1.4] whatever the guess.
  Problem p = linear_test::fixed_problem(2, {2, 1, 1, 3}, {3, 5});
  // The residual form solves A d = b - A x0 and returns x0 + d. Here A x0 = [13, -11], so A d =
  // [-10, 16] and d = [-9.2, 8.4], which gives [0.8, 1.4].
  KluSystem s(p, 1);
  std::vector<double> x{10.0, -7.0};
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_NEAR(x[0], 0.8, 1e-15);
  EXPECT_NEAR(x[1], 1.4, 1e-15);
  // The increment itself is what KLU left in the right-hand side.
  EXPECT_NEAR(s.rhs[0], 0.8 - 10.0, 1e-14);
  EXPECT_NEAR(s.rhs[1], 1.4 + 7.0, 1e-14);
}

TEST(Klu, ConstantEquationsRunBeforeTheColumns) {
  Capture capture;
  Problem p = linear_test::fixed_problem(2, {2, 1, 1, 3}, {3, 5});
  KluSystem s(p, 1);
  // The base leaves this callback null, so the other tests run without constant equations.
  s.jac.forwardConstantFunction = linear_test::constants;
  std::vector<double> x{0, 0};
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_EQ(p.constants, 1);
  // Seeds must be back at zero after the solve. The column callback multiplies every column by its
  // seed, so one left set would add its column to the next colour's result.
  for (double seed : s.seeds) EXPECT_EQ(seed, 0.0);
}

struct GrowthCase {
  const char* name;
  double rgrowth;
  // 1 when a new factorisation is expected, else 0. It serves both as the extra factor calls and
  // as the number of log lines.
  int fresh;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const GrowthCase& c, std::ostream* os) {
  *os << c.name;
}
class KluGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(KluGrowth, RefactorisesOrFactorisesAnew) {
  Capture capture({LOG_LS_V});
  Problem p = linear_test::fixed_problem(3, {4, 1, 0, 1, 4, 1, 0, 1, 4}, {1, 2, 3});
  KluSystem s(p, 0);
  std::vector<double> x(3, 0.0);
  ASSERT_EQ(s.solve(x), 1);
  // Set after the first solve, so that it acts on the growth measured after the refactorisation in
  // the second.
  FORCE_RGROWTH = GetParam().rgrowth;
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_EQ(ANALYZE, 1);
  EXPECT_EQ(REFACTOR, 1);
  // The refactorisation is tried in each case, and a low growth adds a full factorisation on top:
  // 0.0005 gives FACTOR = 2, while 0.001 and 0.5 leave it at 1.
  EXPECT_EQ(FACTOR, 1 + GetParam().fresh);
  char growth[64];
  std::snprintf(growth, sizeof growth, "Klu rgrowth after refactor: %f", GetParam().rgrowth);
  // The log covers both solves, so a count of one also shows that the first factorisation reports
  // no growth.
  EXPECT_EQ(classic_test::count_text(growth), 1);
  EXPECT_EQ(classic_test::count_text("Klu new factorization performed."), GetParam().fresh);
  EXPECT_LT(linear_test::max_difference(x, linear_test::reference_solution(p)), 1e-14);
}

// The middle case fixes the comparison as strict: a growth equal to the limit keeps the
// refactorisation.
INSTANTIATE_TEST_SUITE_P(Limit, KluGrowth,
                         ::testing::Values(GrowthCase{"BelowLimit0_0005", 0.0005, 1},
                                           GrowthCase{"AtLimit0_001", 0.001, 0},
                                           GrowthCase{"Healthy0_5", 0.5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Klu, ReuseInContextFiveKeepsMatrixAndFactorisation) {
  Capture capture;
  Problem p = linear_test::fixed_problem(2, {2, 1, 1, 3}, {3, 5});
  KluSystem s(p, 0);
  std::vector<double> x(2, 0.0);
  ASSERT_EQ(s.solve(x), 1);
  // Context 5 together with a positive counter is what lets the solver skip the matrix.
  s.state.evalContext = 5;
  s.state.matrixReuseCount = 1;
  // The matrix changes, the right-hand side too: only the latter is taken up.
  p.row_val = {200, 100, 100, 300};
  p.b = {4, 7};  // A x = b with the old A: x = [1, 2]
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_EQ(p.fills, 1);
  EXPECT_EQ(p.rhs_fills, 2);
  // Still the one factorisation of the first solve; the second solve used its factors unchanged.
  EXPECT_EQ(FACTOR + REFACTOR, 1);
  EXPECT_NEAR(x[0], 1.0, 1e-15);
  EXPECT_NEAR(x[1], 2.0, 1e-15);
  // A zero counter or another context refills and refactorises.
  s.state.matrixReuseCount = 0;
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_EQ(p.fills, 2);
  // The new values are refactorised on the kept analysis, since the sparsity pattern did not
  // change.
  EXPECT_EQ(REFACTOR, 1);
}

TEST(Klu, ReuseInResidualFormCallsNoColumnFunction) {
  Capture capture;
  Problem p = linear_test::fixed_problem(2, {2, 1, 1, 3}, {3, 5});
  KluSystem s(p, 1);
  std::vector<double> x(2, 0.0);
  ASSERT_EQ(s.solve(x), 1);
  const int columns = p.columns;
  s.state.evalContext = 5;
  s.state.matrixReuseCount = 3;
  // The second solve starts from x = [0.8, 1.4], where A x - b = [-1, -2]. The old factors turn
  // that into the increment [0.2, 0.6], so x becomes [1, 2] without a new column call.
  p.b = {4, 7};
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_EQ(p.columns, columns);
  EXPECT_NEAR(x[0], 1.0, 1e-15);
  EXPECT_NEAR(x[1], 2.0, 1e-15);
}

struct ResidualCase {
  const char* name;
  double value;
  int solved;
};
void PrintTo(const ResidualCase& c, std::ostream* os) {
  *os << c.name;
}
class KluResidualCheck : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(KluResidualCheck, AcceptsUpToTheTolerance) {
  const ResidualCase& c = GetParam();
  Capture capture({LOG_LS});
  Problem p = linear_test::fixed_problem(2, {2, 1, 1, 3}, {3, 5});
  KluSystem s(p, 1);
  // Call 1 is the residual at the guess and stays genuine, so the solution itself is right and
  // only the check is steered.
  p.check_from_call = 2;  // the check after the solve sees {value, 0}
  p.check_value = c.value;
  std::vector<double> x(2, 0.0);
  EXPECT_EQ(s.solve(x), c.solved);
  // One failed solve is counted exactly when the return value is 0.
  EXPECT_EQ(s.ls.failedSolveCount, uint64_t(1 - c.solved));
  char text[160];
  std::snprintf(text, sizeof text,
                "Failed to solve linear system of equations (no. 11) at time 1.500000. Residual "
                "norm is %.15g.",
                c.value);
  EXPECT_EQ(classic_test::count_text(text), 1 - c.solved);
  // The rejected solution stays in x.
  EXPECT_NEAR(x[0], 0.8, 1e-15);
}

// The limit itself is accepted. NaN has its own case because every ordered comparison with it is
// false, so a plain "norm greater than limit" test would let it pass.
INSTANTIATE_TEST_SUITE_P(Tolerance, KluResidualCheck,
                         ::testing::Values(ResidualCase{"Exactly1em4", 1e-4, 1},
                                           ResidualCase{"Just above", 1.0000001e-4, 0},
                                           ResidualCase{"NaN", std::nan(""), 0}),
                         [](const auto& info) {
                           std::string s = info.param.name;
                           // GoogleTest allows only letters, digits and underscores in a case
                           // name, so "Just above" becomes "Just_above".
                           std::replace(s.begin(), s.end(), ' ', '_');
                           return s;
                         });

TEST(Klu, SingularMatrixFailsUpToTheWarningLimitAndRecovers) {
  Capture capture;
  // The second row is twice the first, so the matrix is singular while its pattern is full and can
  // be analysed.
  Problem p = linear_test::fixed_problem(2, {1, 2, 2, 4}, {1, 1});
  KluSystem s(p, 0);
  s.state.warningLimit = 2;
  std::vector<double> x(2, 0.0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(s.solve(x), 0);
  // The failure count goes on past the display limit, which silences messages only.
  EXPECT_EQ(s.ls.failedSolveCount, 3u);
  const std::string text =
      "Failed to solve linear system of equations (no. 11) at time 1.500000, system status 0.";
  // The message type is put before each text so that one comparison checks severity, wording and
  // order.
  std::vector<std::string> shown;
  for (const auto& m : classic_test::messages())
    if (m.stream == LOG_STDOUT) shown.push_back(std::to_string(m.type) + " " + m.text);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2 " + text, "2 " + text,
                       "1 Too many warnings, reached display limit of 2. Suppressing further "
                       "warnings of this kind."}));
  // The same system with regular values solves again.
  p.row_val = {1, 2, 2, 5};
  // The determinant is now 1 * 5 - 2 * 2 = 1, and x + 2 y = 1 with 2 x + 5 y = 1 gives x = 3, y =
  // -1.
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_NEAR(x[0], 3.0, 1e-14);
  EXPECT_NEAR(x[1], -1.0, 1e-14);
  // Numeric failures leave the analysis valid, as it depends on the pattern alone.
  EXPECT_EQ(ANALYZE, 1);
}

TEST(Klu, FailedAnalysisIsTriedAgain) {
  Capture capture;
  Problem p = linear_test::fixed_problem(2, {2, 1, 1, 3}, {3, 5});
  KluSystem s(p, 0);
  FAIL_ANALYZE = 1;
  std::vector<double> x(2, 0.0);
  EXPECT_EQ(s.solve(x), 0);
  // The null pointer marks the analysis as still to be done; the next solve depends on it to call
  // KLU again.
  EXPECT_EQ(s.klu()->symbolic, nullptr);
  ASSERT_EQ(s.solve(x), 1);
  // The failed call is counted too.
  EXPECT_EQ(ANALYZE, 2);
  EXPECT_NEAR(x[0], 0.8, 1e-15);
}

TEST(Klu, VerboseBlocks) {
  Capture capture({LOG_LS, LOG_LS_V});
  // 4 x + y = 6, 2 y = 4.
  Problem p = linear_test::fixed_problem(2, {4, 1, 0, 2}, {6, 4});
  KluSystem s(p, 0);
  std::vector<double> x{0.5, 0.25};
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_EQ(classic_test::texts(LOG_LS),
            (std::vector<std::string>{
                "Start solving Linear System 11 (size 2) at time 1.5 with Klu Solver"}));
  EXPECT_EQ(classic_test::messages()[0].indexes, (std::vector<int>{1, 11}));
  // The Ap ranges show that the matrix is held by rows: row 0 owns entries 0 and 1, row 1 owns
  // entry 2. By columns the ranges would be 0 -> 1 and 1 -> 3.
  EXPECT_EQ(classic_test::texts(LOG_LS_V),
            (std::vector<std::string>{
                "###  0.000000  time to set Matrix A and vector b.",
                "Old solution x:",
                "[1] x1 = 0.5",
                "[2] x2 = 0.25",
                "<close>",
                "Matrix A n_rows = 2",
                "0. Ap => 0 -> 2",
                "A[0,0] = 4.000000",
                "A[0,1] = 1.000000",
                "1. Ap => 2 -> 3",
                "A[1,1] = 2.000000",
                "<close>",
                "b[0] = 6.000000e+00",
                "b[1] = 4.000000e+00",
                "Perform analyze settings:\n - ordering used: 0\n - current status: 0",
                "Solve System: 0.000000",
                "Solution x:",
                "System 11 numVars 2.",
                "[1] x1 = 1",
                "[2] x2 = 2",
                "<close>"}));
}

TEST(Klu, VerboseResidualBlock) {
  Capture capture({LOG_LS_V});
  Problem p = linear_test::fixed_problem(1, {2}, {3});
  KluSystem s(p, 1);
  p.check_from_call = 2;
  // Below the accepted 1e-4, so the solve succeeds and the forced norm still appears in the log.
  p.check_value = 2.5e-5;
  std::vector<double> x{0.0};
  ASSERT_EQ(s.solve(x), 1);
  const auto v = classic_test::texts(LOG_LS_V);
  // Only the closing block is compared; at least four messages must exist for this range to be
  // valid.
  const std::vector<std::string> tail(v.end() - 4, v.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Residual Norm 2.5e-05 of solution x:",
                                            "System 11 numVars 1.", "[1] x1 = 1.5", "<close>"}));
}

// A 3 x 3 tridiagonal pattern, then one rule of the compressed-column pattern broken.
struct PatternCase {
  const char* name;
  // Column starts, one more than there are columns. The unbroken pattern has {0, 2, 5, 7} with
  // rows {0, 1, 0, 1, 2, 1, 2}.
  std::vector<uint32_t> lead;
  std::vector<uint32_t> rows;
  // The count the pattern claims. The solver keeps its own count of 7 from the allocation, so the
  // two can differ.
  uint32_t nnz;
  const char* rule;
};
void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << c.name;
}
class RefusedPatterns : public ::testing::TestWithParam<PatternCase> {};

TEST_P(RefusedPatterns, RaiseBeforeWriting) {
  const PatternCase& c = GetParam();
  Capture capture;
  Problem p = linear_test::fixed_problem(3, {4, 1, 0, 1, 4, 1, 0, 1, 4}, {1, 2, 3});
  KluSystem s(p, 1);
  // This case leaves the pattern intact and switches to the matrix form, whose fill callback
  // passes the position itself. With 7 stored entries the positions run from 0 to 6, so 7 is the
  // first one outside.
  if (std::string(c.name) == "SetterPositionAtNnz") {
    s.ls.tornWithJacobian = 0;
    s.ls.jacobianIndex = -1;
    s.ls.fillMatrix = [](SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA* system) {
      system->setMatrixElement(0, 0, 7, 4.0, system);
    };
  } else {
    p.col_start = c.lead;
    p.col_row = c.rows;
    // Assigning the vectors may move their storage, so the pattern's pointers have to be taken
    // again.
    s.pattern.columnStarts = p.col_start.data();
    s.pattern.rowIndices = p.col_row.data();
    s.pattern.nonZeroCount = c.nnz;
  }
  std::vector<double> x(3, 0.0);
  SIM_DATA* data = &s.data;
  double* xs = x.data();
  const std::string text = classic_test::raised([&] { solveKlu(data, nullptr, 0, xs); });
  EXPECT_EQ(text, std::string("invalid sparsity pattern of system 11: ") + c.rule);
  EXPECT_EQ(classic_test::count_text(text), 1);
  // The refusal must come before any work: no column was evaluated, and the solver's arrays still
  // hold the zeros of their allocation.
  EXPECT_EQ(p.columns, 0);
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(s.klu()->Ax[k], 0.0);
    EXPECT_EQ(s.klu()->Ai[k], 0);
  }
}

// Each case breaks one rule: starts falling from 5 to 2, a last start of 6 against 7 entries, a
// pattern consistent in itself with 6 entries against the solver's 7, and row 3 where the last row
// is 2.
INSTANTIATE_TEST_SUITE_P(
    Rules, RefusedPatterns,
    ::testing::Values(PatternCase{"DecreasingLeadIndex",
                                  {0, 5, 2, 7},
                                  {0, 1, 0, 1, 2, 1, 2},
                                  7,
                                  "its column starts decrease"},
                      PatternCase{"LastLeadNotNnz",
                                  {0, 2, 5, 6},
                                  {0, 1, 0, 1, 2, 1, 2},
                                  7,
                                  "its last column start differs from the stored-entry count"},
                      PatternCase{"NnzOtherThanSolver",
                                  {0, 2, 5, 6},
                                  {0, 1, 0, 1, 2, 1},
                                  6,
                                  "its stored-entry count differs from the solver's"},
                      PatternCase{"RowAtRowCount",
                                  {0, 2, 5, 7},
                                  {0, 1, 0, 3, 2, 1, 2},
                                  7,
                                  "a row index is at or beyond the row count"},
                      PatternCase{"SetterPositionAtNnz",
                                  {},
                                  {},
                                  7,
                                  "a setter position is at or beyond the stored-entry count"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Klu, UncolouredColumnIsNotRefused) {
  Capture capture;
  Problem p = linear_test::fixed_problem(2, {2, 0, 0, 3}, {4, 6});
  KluSystem s(p, 1);
  // Both columns could share colour 1; column 1 left uncoloured keeps its entry as it was (0).
  p.colours = {1, 0};
  // The colouring was replaced after the system was built, so pointer and colour count are renewed
  // together.
  s.pattern.columnColors = p.colours.data();
  s.pattern.colorCount = 1;
  std::vector<double> x{0, 0};
  SIM_DATA* data = &s.data;
  double* xs = x.data();
  // Neither of the solver's results, so the 0 checked below must come from a solve that returned.
  int result = -1;
  EXPECT_EQ(classic_test::raised([&] { result = solveKlu(data, nullptr, 0, xs); }), "");
  EXPECT_EQ(result, 0);  // a zero column: KLU reports the singular matrix
}

TEST(Klu, AllocationGivesZeroedArraysAndDefaults) {
  void* out = nullptr;
  ASSERT_EQ(allocateKluData(3, 3, 5, &out), 0);
  KluData* d = static_cast<KluData*>(out);
  EXPECT_EQ(d->n_row, 3);
  EXPECT_EQ(d->n_col, 3);
  EXPECT_EQ(d->nnz, 5);
  EXPECT_EQ(d->numberSolving, 0);
  EXPECT_EQ(d->symbolic, nullptr);
  EXPECT_EQ(d->numeric, nullptr);
  // Three rows need four starts, the last being the end of the final row.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d->Ap[i], 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->Ax[i], 0.0);
  klu_common defaults;
  // Comparing with a freshly filled record ties the test to the linked KLU and not to fixed
  // numbers.
  klu_defaults(&defaults);
  EXPECT_EQ(d->common.ordering, defaults.ordering);
  EXPECT_EQ(d->common.tol, defaults.tol);
  EXPECT_EQ(freeKluData(&out), 0);
  // The record outlives freeKluData with its pointer cleared, so it can still be read here, but no
  // longer after the free below.
  EXPECT_EQ(d->Ap, nullptr);
  free(out);
}

}  // namespace
