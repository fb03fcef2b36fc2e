/*
 * Checks dense linear and nonlinear solvers on small systems stored column by column. Regular
 * matrices are compared with reference LAPACK, while rank-deficient, non-finite, empty and
 * undersized inputs are compared with results worked out by hand. The linear solvers overwrite the
 * right-hand side with the solution, so tests that need the original afterwards solve on a copy.
 * Random cases use fixed seeds, which keeps the tolerances meaningful from run to run. The
 * nonlinear tests count residual calls to see whether a solver returned straight after its first
 * evaluation.
 */
#include "quarbel_nls/dense.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <ref_lapack/ref_lapack.hpp>
#include <vector>

namespace {

using namespace quarbel_nls;
using Vec = std::vector<double>;

// Reference LAPACK's dgesv on a copy: the independent truth for regular systems.
Vec reference_solve(Vec a, Vec b, int n) {
  // dgesv replaces a with its factors and b with the solution; both are by-value parameters, so
  // the caller's arrays survive. n doubles as the order and both leading dimensions.
  std::vector<int> ipiv(std::size_t(n), 0);
  int nrhs = 1, info = 0;
  ref_lapack::reference().dgesv(&n, &nrhs, a.data(), &n, ipiv.data(), b.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return b;
}

Vec random_matrix(std::mt19937_64& rng, int n) {
  std::uniform_real_distribution<double> u(-1, 1);
  Vec a(std::size_t(n * n));
  for (auto& e : a) e = u(rng);
  // Makes each row diagonally dominant: for n = 3 the two other entries add up to at most 2 in
  // magnitude, while the diagonal is at least 3 - 1 = 2.
  for (int i = 0; i < n; ++i) a[std::size_t(i + i * n)] += n;  // well conditioned
  return a;
}

double rel_diff(const Vec& x, const Vec& y) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    num = std::max(num, std::fabs(x[i] - y[i]));
    den = std::max(den, std::fabs(y[i]));
  }
  // The floor on the denominator keeps an all-zero y from giving 0/0.
  return num / std::max(den, 1e-300);
}

TEST(TotalPivotSolve, AgreesWithDgesvOnRegularSystems) {
  std::mt19937_64 rng(1);
  for (int n : {1, 2, 3, 5, 8, 13, 30}) {
    SCOPED_TRACE(n);
    Vec a = random_matrix(rng, n), b(static_cast<std::size_t>(n));
    for (auto& e : b) e = std::uniform_real_distribution<double>(-5, 5)(rng);
    Vec x = b;
    // a goes on to the reference and to the second solver, so the comparison relies on the solve
    // leaving it unchanged.
    ASSERT_TRUE(total_pivot_solve(a, x, std::size_t(n)));
    EXPECT_LT(rel_diff(x, reference_solve(a, b, n)), 1e-13);
    Vec y = b;
    ASSERT_TRUE(lu_solve_singular_pivot(a, y, std::size_t(n)));
    EXPECT_LT(rel_diff(y, reference_solve(a, b, n)), 1e-14);
  }
}

TEST(TotalPivotSolve, RankDeficientAndBadInput) {
  Vec ones{1, 1, 1, 1};
  Vec b{2, 2};
  // Both rows say x0 + x1 = 2. Eliminating the second leaves 0 = 0, which is consistent, so x0 = 2
  // once x1 is set to 0.
  EXPECT_TRUE(total_pivot_solve(ones, b, 2));
  EXPECT_EQ(b, (Vec{2, 0}));  // the free variable is 0
  Vec inconsistent{2, 3};
  // Here elimination leaves 0 = 1. The failed solve must hand back the right-hand side untouched.
  EXPECT_FALSE(total_pivot_solve(ones, inconsistent, 2));
  EXPECT_EQ(inconsistent, (Vec{2, 3}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Vec with_nan{1, 0, nan, 1}, rhs{1, 1};
  EXPECT_FALSE(total_pivot_solve(with_nan, rhs, 2));
  Vec eye{1, 0, 0, 1}, rhs_inf{inf, 1};
  EXPECT_FALSE(total_pivot_solve(eye, rhs_inf, 2));
  EXPECT_EQ(rhs_inf[0], inf);
  Vec empty;
  EXPECT_TRUE(total_pivot_solve(empty, empty, 0));
}

TEST(TotalPivotSolve, EqualMagnitudesPivotOnTheFirstInRowOrder) {
  // All |a| equal: the pivot is the first element, so the elimination is that of the plain order.
  Vec a{1, -1, -1, -1};  // columns (1, -1), (-1, -1)
  Vec b{0, -2};
  // Adding row 1 to row 2 gives -2 x1 = -2, so x1 = 1, and x0 - x1 = 0 then gives x0 = 1.
  EXPECT_TRUE(total_pivot_solve(a, b, 2));
  EXPECT_DOUBLE_EQ(b[0], 1);
  EXPECT_DOUBLE_EQ(b[1], 1);
}

TEST(TotalPivotAugmented, ChosenAndFixedColumns) {
  Vec aug{2, 4}, x(2);
  std::int32_t pos = -1;
  // The row reads 2 x0 + 4 x1 = 0. With pos = -1 the solver picks: 4 is the larger pivot, so
  // column 0 is left over, gets the value 1 and is reported in pos, and x1 = -2/4.
  ASSERT_EQ(total_pivot_augmented(1, x, aug, pos, false), 0);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(x, (Vec{1, -0.5}));
  Vec aug2{2, 4}, x2(2);
  pos = 1;
  // A pos that is not negative fixes that column at 1 instead: 2 x0 = -4.
  ASSERT_EQ(total_pivot_augmented(1, x2, aug2, pos, false), 0);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(x2, (Vec{-2, 1}));
}

TEST(TotalPivotAugmented, NewtonStepMatchesDgesv) {
  std::mt19937_64 rng(2);
  for (int n : {1, 2, 4, 9, 20}) {
    SCOPED_TRACE(n);
    Vec jac = random_matrix(rng, n), f(static_cast<std::size_t>(n));
    for (auto& e : f) e = std::uniform_real_distribution<double>(-1, 1)(rng);
    Vec aug = jac;
    aug.insert(aug.end(), f.begin(), f.end());
    // Scaling multiplies a whole row including its f entry, so the solution stays that of the
    // unscaled system used for the reference.
    scale_matrix_rows_aug(std::size_t(n), aug);
    Vec x(std::size_t(n + 1));
    // Fixing the last unknown at 1 turns [J | f] x = 0 into J d = -f, the Newton step.
    std::int32_t pos = n;
    ASSERT_EQ(total_pivot_augmented(std::size_t(n), x, aug, pos, false), 0);
    EXPECT_EQ(x[std::size_t(n)], 1.0);
    Vec minus_f = f;
    for (auto& e : minus_f) e = -e;
    Vec ref = reference_solve(jac, minus_f, n);
    x.resize(std::size_t(n));
    EXPECT_LT(rel_diff(x, ref), 1e-12);
  }
}

TEST(TotalPivotAugmented, ConsistencyThresholdBeyondTheRank) {
  // Row 2 is zero in the first two columns; its right-hand entry decides consistency.
  for (double tail : {1e-7, 1e-5}) {
    SCOPED_TRACE(tail);
    Vec aug{1, 0, 0, 0, 1, tail};  // columns (1, 0), (0, 0), (1, tail)
    Vec x(3);
    std::int32_t pos = 2;
    // Row 1 gives x0 = -1 and the free x1 is 0. Row 2 reduces to tail = 0, accepted at 1e-7 and
    // refused at 1e-5, so the threshold lies between the two.
    const std::int32_t r = total_pivot_augmented(2, x, aug, pos, false);
    if (tail < 1e-6) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(x[1], 0.0);
      EXPECT_EQ(x[0], -1.0);
    } else {
      EXPECT_EQ(r, -1);
    }
  }
}

TEST(TotalPivotAugmented, NanDeterminantFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Vec aug{nan, 1}, x(2);
  std::int32_t pos = 1;
  EXPECT_EQ(total_pivot_augmented(1, x, aug, pos, false), -1);
}

TEST(TotalPivotAugmentedDeathTest, ShortArraysStop) {
  Vec aug(3), x(3);
  std::int32_t pos = 2;
  // Two rows by three columns need 6 entries and only 3 are there; x is long enough, so only the
  // matrix check can fire. The second call swaps the roles.
  EXPECT_DEATH(total_pivot_augmented(2, x, aug, pos, false), "a.len\\(\\) >= n \\* m");
  Vec aug6(6), x2(2);
  EXPECT_DEATH(total_pivot_augmented(2, x2, aug6, pos, false), "x.len\\(\\) >= m");
}

TEST(ScaleMatrixRowsAug, DividesByTheRowMaximumOfTheMatrixPart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Vec aug{2, 0, -4, 0, 8, 5};  // rows (2, -4 | 8), (0, 0 | 5)
  // Row 1 is divided by 4, the largest magnitude left of the bar, so its right-hand 8 becomes 2
  // and does not count towards the maximum.
  scale_matrix_rows_aug(2, aug);
  EXPECT_EQ(aug, (Vec{0.5, 0, -1, 0, 2, 5}));
  // Rows (nan, 3 | 6) and (0, 0 | 5): NaN does not count, a zero row is left as it is.
  Vec with_nan{nan, 0, 3, 0, 6, 5};
  scale_matrix_rows_aug(2, with_nan);
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[2], 1.0);
  EXPECT_EQ(with_nan[4], 2.0);
  EXPECT_EQ(with_nan[5], 5.0);
}

TEST(LuSolveSingularPivot, ReportsTheFirstZeroPivot) {
  Vec zero{0.0}, b{1.0};
  auto r = lu_solve_singular_pivot(zero, b, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 0u);
  Vec nan{std::numeric_limits<double>::quiet_NaN()};
  // Only an exact zero pivot is reported; NaN does not compare equal to zero, so the call
  // succeeds.
  EXPECT_TRUE(lu_solve_singular_pivot(nan, b, 1));
  Vec singular{1, 2, 0, 0, 0, 0, 0, 0, 1};  // column 1 zero: U(1,1) = 0
  Vec b3{1, 2, 3}, before = b3;
  r = lu_solve_singular_pivot(singular, b3, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 1u);
  EXPECT_EQ(b3, before);
}

// x^2 - 4 = 0, x*y - 1 = 0: root (2, 0.5) from (1, 1).
void two_by_two(std::span<const double> x, std::span<double> f) {
  f[0] = x[0] * x[0] - 4;
  f[1] = x[0] * x[1] - 1;
}

TEST(NewtonSolve, ReachesTheRootAndReturnsAtOnceWhenSolved) {
  int evals = 0;
  ResidualFn fn = [&](std::span<const double> x, std::span<double> f) {
    ++evals;
    two_by_two(x, f);
  };
  Vec x{1, 1};
  EXPECT_TRUE(newton_solve(2, x, fn));
  EXPECT_NEAR(x[0], 2, 1e-12);
  EXPECT_NEAR(x[1], 0.5, 1e-12);
  evals = 0;
  Vec root{2, 0.5};
  // Both residuals are exactly 0 at this point, so the first evaluation already meets the
  // tolerance.
  EXPECT_TRUE(newton_solve(2, root, fn));
  EXPECT_EQ(evals, 1);  // no Jacobian
}

TEST(NewtonSolve, SingularJacobianFails) {
  // The residual ignores x, so its derivative is 0 and no Newton step exists.
  ResidualFn fn = [](std::span<const double>, std::span<double> f) { f[0] = 1; };
  Vec x{0};
  EXPECT_FALSE(newton_solve(1, x, fn));
}

TEST(LmSolve, ReachesTheRootAndHandlesTrivialCases) {
  int evals = 0;
  ResidualFn fn = [&](std::span<const double> x, std::span<double> f) {
    ++evals;
    two_by_two(x, f);
  };
  Vec x{1, 1};
  EXPECT_TRUE(lm_solve(2, x, fn));
  EXPECT_NEAR(x[0], 2, 1e-6);
  EXPECT_NEAR(x[1], 0.5, 1e-6);
  evals = 0;
  Vec near_root{2, 0.5 + 1e-9};
  // The residual is (0, about 2e-9): not exactly zero, but small enough to be accepted without a
  // step.
  EXPECT_TRUE(lm_solve(2, near_root, fn));
  EXPECT_EQ(evals, 1);
  Vec empty;
  ResidualFn none = [](std::span<const double>, std::span<double>) {};
  EXPECT_TRUE(lm_solve(0, empty, none));
  // No root: x^2 + 1 = 0.
  ResidualFn no_root = [](std::span<const double> v, std::span<double> f) {
    f[0] = v[0] * v[0] + 1;
  };
  Vec y{3};
  EXPECT_FALSE(lm_solve(1, y, no_root));
}

}  // namespace
