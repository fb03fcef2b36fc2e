// Our LIS stand-in: BiCG against reference LAPACK's dgesv, its stopping rules (tolerance,
// iteration limit, breakdown), the options it accepts and refuses, and refilling a matrix.

#include "lis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ref_lapack/ref_lapack.hpp"

namespace {

// A dense n x n matrix (row-major) loaded into LIS objects.
struct Objects {
  LIS_MATRIX A{};
  LIS_VECTOR b{}, x{};
  LIS_SOLVER solver{};
  Objects(int n, const std::vector<double>& rows, const std::vector<double>& rhs) {
    lis_matrix_create(LIS_COMM_WORLD, &A);
    lis_matrix_set_size(A, n, 0);
    lis_matrix_set_type(A, LIS_MATRIX_CSR);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        if (rows[r * n + c] != 0.0) EXPECT_EQ(lis_matrix_set_value(0, r, c, rows[r * n + c], A), 0);
    EXPECT_EQ(lis_matrix_assemble(A), 0);
    lis_vector_create(LIS_COMM_WORLD, &b);
    lis_vector_set_size(b, n, 0);
    lis_vector_create(LIS_COMM_WORLD, &x);
    lis_vector_set_size(x, n, 0);
    for (int r = 0; r < n; ++r) lis_vector_set_value(0, r, rhs[r], b);
    lis_solver_create(&solver);
  }
  ~Objects() {
    lis_matrix_destroy(A);
    lis_vector_destroy(b);
    lis_vector_destroy(x);
    lis_solver_destroy(solver);
  }
};

std::vector<double> dgesv(int n, const std::vector<double>& rows, std::vector<double> b) {
  std::vector<double> a(n * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) a[c * n + r] = rows[r * n + c];
  std::vector<int> ipiv(n);
  int one = 1, info = 0;
  ref_lapack::reference().dgesv(&n, &one, a.data(), &n, ipiv.data(), b.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return b;
}

TEST(LisStandIn, BiCgAgreesWithDgesvOnNonsymmetricSystems) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {1, 2, 5, 20, 80}) {
    std::vector<double> rows(n * n, 0.0), rhs(n);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c)
        if (c != r && u(rng) > 0.6) rows[r * n + c] = u(rng);
      rows[r * n + r] = 4.0 + u(rng);
      rhs[r] = 10.0 * u(rng);
    }
    Objects o(n, rows, rhs);
    EXPECT_EQ(lis_solver_set_option("-tol 1.0e-13", o.solver), 0);
    ASSERT_EQ(lis_solve(o.A, o.b, o.x, o.solver), LIS_SUCCESS) << n;
    EXPECT_LE(o.solver->resid, 1e-13);
    const std::vector<double> ref = dgesv(n, rows, rhs);
    std::vector<double> x(n);
    lis_vector_get_values(o.x, 0, n, x.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-10 * (1 + std::fabs(ref[i]))) << n;
  }
}

TEST(LisStandIn, StartsFromTheGuessOnlyWhenAsked) {
  // The solution (1, 2) is exact in binary, so the residual at it is zero.
  const std::vector<double> rows{2, 1, 1, 3}, rhs{4, 7};
  Objects o(2, rows, rhs);
  lis_vector_set_value(0, 0, 1.0, o.x);
  lis_vector_set_value(0, 1, 2.0, o.x);
  // From zero (the default) the iteration runs; from the exact guess it stops at once.
  ASSERT_EQ(lis_solve(o.A, o.b, o.x, o.solver), LIS_SUCCESS);
  EXPECT_GT(o.solver->iter, 0);
  ASSERT_EQ(lis_solver_set_option("-initx_zeros 0", o.solver), 0);
  lis_vector_set_value(0, 0, 1.0, o.x);
  lis_vector_set_value(0, 1, 2.0, o.x);
  ASSERT_EQ(lis_solve(o.A, o.b, o.x, o.solver), LIS_SUCCESS);
  EXPECT_EQ(o.solver->iter, 0);
}

TEST(LisStandIn, BreakdownAndIterationLimit) {
  // A = [[0, 1], [1, 0]], b = [1, 0]: the first BiCG denominator p~ . A p is zero.
  {
    Objects o(2, {0, 1, 1, 0}, {1, 0});
    EXPECT_EQ(lis_solve(o.A, o.b, o.x, o.solver), LIS_BREAKDOWN);
  }
  {
    Objects o(2, {2, 1, 1, 3}, {3, 5});
    ASSERT_EQ(lis_solver_set_option("-maxiter 1", o.solver), 0);
    EXPECT_EQ(lis_solve(o.A, o.b, o.x, o.solver), LIS_MAXITER);
    EXPECT_EQ(o.solver->iter, 1);
  }
}

struct OptionCase {
  const char* name;
  const char* text;
  int status;
};
void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.name;
}
class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AcceptedOrRefused) {
  LIS_SOLVER solver;
  lis_solver_create(&solver);
  EXPECT_EQ(lis_solver_set_option(GetParam().text, solver), GetParam().status);
  EXPECT_EQ(solver->option_count, GetParam().status == 0 ? 1 : 0);
  lis_solver_destroy(solver);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Options,
    ::testing::Values(
        OptionCase{"PrintNone", "-print none", 0}, OptionCase{"ScaleNone", "-scale none", 0},
        OptionCase{"PNone", "-p none", 0}, OptionCase{"Maxiter", "-maxiter 300", 0},
        OptionCase{"InitxZeros", "-initx_zeros 0", 0}, OptionCase{"Tol", "-tol 1.0e-12", 0},
        OptionCase{"UnknownOption", "-i bicgstab", 1}, OptionCase{"PrintAll", "-print all", 1},
        OptionCase{"MaxiterText", "-maxiter many", 1}, OptionCase{"NegativeTol", "-tol -1", 1},
        OptionCase{"TwoValues", "-p none ilu", 1}, OptionCase{"Empty", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LisStandIn, SettingTheSizeEmptiesTheMatrix) {
  Objects o(2, {2, 1, 1, 3}, {3, 5});
  EXPECT_EQ(o.A->nnz, 4);
  // Set twice before assembly: the last value counts.
  ASSERT_EQ(lis_matrix_set_size(o.A, 2, 0), 0);
  EXPECT_EQ(o.A->nnz, 0);
  EXPECT_EQ(o.A->is_assembled, 0);
  lis_matrix_set_value(0, 0, 0, 7.0, o.A);
  lis_matrix_set_value(0, 0, 0, 2.0, o.A);
  lis_matrix_set_value(0, 1, 1, 4.0, o.A);
  ASSERT_EQ(lis_matrix_assemble(o.A), 0);
  EXPECT_EQ(o.A->nnz, 2);
  EXPECT_EQ(o.A->value[0], 2.0);
  ASSERT_EQ(lis_solve(o.A, o.b, o.x, o.solver), LIS_SUCCESS);
  std::vector<double> x(2);
  lis_vector_get_values(o.x, 0, 2, x.data());
  EXPECT_NEAR(x[0], 1.5, 1e-14);
  EXPECT_NEAR(x[1], 1.25, 1e-14);
  EXPECT_EQ(lis_matrix_set_value(0, 2, 0, 1.0, o.A), LIS_ILL_OPTION);
  EXPECT_EQ(lis_vector_set_value(0, 2, 1.0, o.x), LIS_ILL_OPTION);
  EXPECT_EQ(lis_vector_get_values(o.x, 1, 2, x.data()), LIS_ILL_OPTION);
}

}  // namespace
