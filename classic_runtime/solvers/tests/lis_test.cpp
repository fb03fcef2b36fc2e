// The LIS solver of linear systems: both system forms against reference LAPACK's dgesv, the
// solver options, the iteration limit and failure report, the matrix print and the status names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classic_equation_solvers/linearSolverLis.h"
#include "classic_runtime/linear_setters.h"
#include "linear_problems.hpp"

namespace {

using classic_test::Capture;
using linear_test::Problem;
using linear_test::SizeCase;
using linear_test::System;

struct LisSystem : System {
  LisSystem(Problem& p, int residual_form) : System(p, residual_form) {
    ls.setMatrixElement = setMatrixElementLis;
    ls.setRhsElement = setRhsElementLis;
    allocateLisData(p.n, p.n, p.nnz(), &ls.solverStorage);
  }
  ~LisSystem() {
    freeLisData(&ls.solverStorage);
    free(ls.solverStorage);
  }
  LisData* lis() { return static_cast<LisData*>(ls.solverStorage); }
  int solve(std::vector<double>& x) { return solveLis(&data, &td, 0, x.data()); }
};

class LisAgainstDgesv : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LisAgainstDgesv, SolvesWithinTheResidualRatio) {
  const SizeCase& c = GetParam();
  Capture capture;
  std::mt19937 rng(2000 + c.n);
  Problem p = linear_test::random_problem(rng, c.n, c.density);
  LisSystem s(p, c.residual_form);
  const std::vector<double> ref = linear_test::reference_solution(p);
  for (int round = 0; round < 2; ++round) {
    std::vector<double> x(c.n, 0.25);
    ASSERT_EQ(s.solve(x), 1) << round;
    // The iteration stops at a relative residual of 1e-12, not at rounding level.
    EXPECT_LT(linear_test::max_difference(x, ref), 1e-9);
  }
  EXPECT_EQ(p.fills, c.residual_form ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LisAgainstDgesv,
                         ::testing::Values(SizeCase{"MatrixForm1", 1, 0.0, 0},
                                           SizeCase{"MatrixForm7", 7, 0.3, 0},
                                           SizeCase{"MatrixForm60", 60, 0.05, 0},
                                           SizeCase{"ResidualForm1", 1, 0.0, 1},
                                           SizeCase{"ResidualForm7", 7, 0.3, 1},
                                           SizeCase{"ResidualForm60", 60, 0.05, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lis, ResidualFormReturnsGuessPlusIncrement) {
  Capture capture;
  Problem p = linear_test::fixed_problem(2, {2, 1, 1, 3}, {3, 5});
  LisSystem s(p, 1);
  std::vector<double> x{10.0, -7.0};
  ASSERT_EQ(s.solve(x), 1);
  EXPECT_NEAR(x[0], 0.8, 1e-12);
  EXPECT_NEAR(x[1], 1.4, 1e-12);
}

TEST(Lis, SetsTheSixOptionsInOrder) {
  void* out = nullptr;
  ASSERT_EQ(allocateLisData(7, 7, 12, &out), 0);
  LisData* d = static_cast<LisData*>(out);
  ASSERT_EQ(d->solver->option_count, 6);
  const std::vector<std::string> expected{"-print none", "-maxiter 700",   "-scale none",
                                          "-p none",     "-initx_zeros 0", "-tol 1.0e-12"};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(d->solver->options[k], expected[k]);
  EXPECT_EQ(d->solver->maxiter, 700);
  EXPECT_EQ(d->solver->initx_zeros, 0);
  EXPECT_EQ(d->solver->tol, 1e-12);
  EXPECT_EQ(d->A->matrix_type, LIS_MATRIX_CSR);
  EXPECT_EQ(d->b->n, 7);
  EXPECT_EQ(d->x->n, 7);
  freeLisData(&out);
  free(out);
}

// A 12 x 12 Hilbert matrix (condition about 1e16): BiCG cannot reach a relative residual of
// 1e-12 and runs into the limit of 100 n iterations.
TEST(Lis, IterationLimitIsReportedWithItsCode) {
  Capture capture({LOG_LS, LOG_LS_V});
  const int n = 12;
  std::vector<double> rows(n * n), b(n, 1.0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) rows[r * n + c] = 1.0 / (r + c + 1);
  Problem p = linear_test::fixed_problem(n, rows, b);
  LisSystem s(p, 0);
  std::vector<double> x(n, 0.0);
  EXPECT_EQ(s.solve(x), 0);
  EXPECT_EQ(s.lis()->solver->iter, 100 * n);
  EXPECT_EQ(classic_test::count_text("lis_solve : LIS_MAXITER(code=4)\n\n "), 1);
  EXPECT_EQ(classic_test::count_text("Failed to solve linear system of equations (no. 11) at "
                                     "time 1.500000, system status 4."),
            1);
  EXPECT_EQ(s.ls.failedSolveCount, 1u);
  EXPECT_EQ(classic_test::count_text("A matrix [12x12] nnz = 144"), 1);
}

TEST(Lis, MatrixPrint) {
  Capture capture({LOG_LS_V});
  Problem p = linear_test::fixed_problem(3, {4, 1, 0, 0, 2, 0, 1, 0, 3.5}, {1, 2, 3});
  LisSystem s(p, 0);
  std::vector<double> x(3, 0.0);
  ASSERT_EQ(s.solve(x), 1);
  const auto v = classic_test::texts(LOG_LS_V);
  const std::vector<std::string> expected{
      "A matrix [3x3] nnz = 5",
      "Column Sparse Row format. Print tuple (index,value) for each row:",
      "column 0: (0,4) (1,1) ",
      "column 1: (1,2) ",
      "column 2: (0,1) (2,3.5) ",
      "<close>",
      "b vector [3]",
      "                   1 ",
      "                   2 ",
      "                   3 ",
      "<close>"};
  auto at = std::find(v.begin(), v.end(), expected[0]);
  ASSERT_NE(at, v.end());
  EXPECT_EQ(std::vector<std::string>(at, at + expected.size()), expected);
}

struct NameCase {
  const char* name;
  int status;
  const char* text;
};
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}
class StatusNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(StatusNames, Named) {
  EXPECT_STREQ(lisStatusName(GetParam().status), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Codes, StatusNames,
                         ::testing::Values(NameCase{"Success", 0, "LIS_SUCCESS"},
                                           NameCase{"IllOption", 1, "LIS_ILL_OPTION"},
                                           NameCase{"Breakdown", 2, "LIS_BREAKDOWN"},
                                           NameCase{"OutOfMemory", 3, "LIS_OUT_OF_MEMORY"},
                                           NameCase{"MaxIter", 4, "LIS_MAXITER"},
                                           NameCase{"NotImplemented", 5, "LIS_NOT_IMPLEMENTED"},
                                           NameCase{"FileIo", 6, "LIS_ERR_FILE_IO"},
                                           NameCase{"Seven", 7, "LIS_UNKNOWN"},
                                           NameCase{"Negative", -1, "LIS_UNKNOWN"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lis, RefusedSetterPosition) {
  Capture capture;
  Problem p = linear_test::fixed_problem(2, {2, 1, 1, 3}, {3, 5});
  LisSystem s(p, 0);
  s.ls.fillMatrix = [](SIM_DATA*, THREAD_DATA*, LINEAR_SYSTEM_DATA* system) {
    system->setMatrixElement(0, 0, 4, 2.0, system);
  };
  std::vector<double> x(2, 0.0);
  SIM_DATA* data = &s.data;
  double* xs = x.data();
  EXPECT_EQ(classic_test::raised([&] { solveLis(data, nullptr, 0, xs); }),
            "invalid sparsity pattern of system 11: a setter position is at or beyond the "
            "stored-entry count");
  EXPECT_EQ(s.lis()->A->pending, 0);
}

}  // namespace
