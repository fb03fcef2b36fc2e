/*
 * Checks solver settings that are kept as raw statics and read through small functions, which turn
 * a raw code into the value to act on. The getters supply a default for unset or out-of-range
 * codes, and the sparse choices weigh matrix size against the share of nonzeros. The default
 * checks need the statics at their starting values, so tests that write to them put them back
 * through Restore; the no-scaling switch is the exception and stays set.
 */
#include "quarbel_solvers/solverflags.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quarbel_solvers;

// Restores a static changed by a test.
template <class T>
struct Restore {
  T& slot;
  T saved;
  explicit Restore(T& s) : slot(s), saved(s) {}
  ~Restore() { slot = saved; }
};

TEST(SolverFlags, FixedValuesGiveTheDocumentedReadings) {
  EXPECT_EQ(solverflags::nls(), 0u);
  EXPECT_EQ(solverflags::newton_strategy(), 2u);
  EXPECT_FALSE(solverflags::stop_at_system().has_value());
  // One nonzero in a 10 by 10 matrix is a density of 0.01, well below 0.2, yet there is no answer
  // because the linear limits were not given.
  EXPECT_FALSE(solverflags::lss_override(10, 1).has_value());
  EXPECT_TRUE(solverflags::homotopy_on_first_try());
  EXPECT_FALSE(solverflags::nlss_given());
  EXPECT_EQ(solverflags::newton_ftol(), 1e-12);
  EXPECT_EQ(solverflags::newton_xtol(), 1e-12);
  EXPECT_EQ(solverflags::max_step_factor(), 1e12);
  EXPECT_EQ(solverflags::init_lambda_steps(), 3u);
  const auto svd = solverflags::svd_params();
  EXPECT_EQ(svd.sigma, 1e-8);
  EXPECT_EQ(svd.count, 0u);
  EXPECT_EQ(svd.tol, 1e-8);
  const auto jac = solverflags::jac_test_tolerances();
  // This is 100 times the double machine epsilon, about 2.2e-14.
  EXPECT_EQ(jac.atol, 100 * 2.220446049250313e-16);
  EXPECT_EQ(jac.rtol, 1e-4);
  const auto sparse = solverflags::sparse_thresholds();
  EXPECT_EQ(sparse.linear_max_density, 0.2);
  EXPECT_EQ(sparse.nonlinear_max_density, 0.1);
  EXPECT_EQ(sparse.linear_min_size, 1000);
  EXPECT_EQ(sparse.nonlinear_min_size, 1000);
  EXPECT_FALSE(sparse.linear_given);
  EXPECT_FALSE(sparse.nonlinear_given);
  EXPECT_EQ(solverflags::HOM.homTauStart, 0.2);
  EXPECT_EQ(solverflags::HOM.homMaxNewtonSteps, 20u);
  EXPECT_EQ(solverflags::HOM.homMaxTries, 10u);
  EXPECT_EQ(solverflags::HOM.homMaxLambdaSteps, 0u);
}

// Every homotopy parameter at the default of the flag of its name; the adaptive runs of the
// nonlinear solver start in direction +1 unless homNegStartDir is set.
TEST(SolverFlags, HomotopyParametersHaveTheFlagDefaults) {
  const solverflags::HomotopyParams& hom = solverflags::HOM;
  // Braces do not allow an unsigned variable to narrow to double, hence the casts on the three
  // counts below.
  struct Row {
    const char* name;
    double value, expected;
  } rows[] = {
      {"homAdaptBend", hom.homAdaptBend, 0.5},
      {"homHEps", hom.homHEps, 1e-5},
      {"homTauDecFac", hom.homTauDecFac, 10.0},
      {"homTauDecFacPredictor", hom.homTauDecFacPredictor, 2.0},
      {"homTauIncFac", hom.homTauIncFac, 2.0},
      {"homTauIncThreshold", hom.homTauIncThreshold, 10.0},
      {"homTauMax", hom.homTauMax, 10.0},
      {"homTauMin", hom.homTauMin, 1e-4},
      {"homTauStart", hom.homTauStart, 0.2},
      {"homMaxLambdaSteps", static_cast<double>(hom.homMaxLambdaSteps), 0.0},
      {"homMaxNewtonSteps", static_cast<double>(hom.homMaxNewtonSteps), 20.0},
      {"homMaxTries", static_cast<double>(hom.homMaxTries), 10.0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.value, row.expected) << row.name;
  }
  EXPECT_FALSE(hom.homNegStartDir);
}

// The raw statics that the model-data layer and the nonlinear solver read directly.
TEST(SolverFlags, RawStaticsHaveTheirFixedValues) {
  EXPECT_EQ(solverflags::NLS, 0u);
  // Raw 0 and 1 both read as true through homotopy_on_first_try, while 2 reads as false.
  EXPECT_EQ(solverflags::HOMOTOPY_ON_FIRST_TRY, 0u);
  EXPECT_EQ(solverflags::INIT_LAMBDA_STEPS, 3u);
  EXPECT_EQ(solverflags::LSS_GIVEN, 0);
  EXPECT_EQ(solverflags::NLSS_GIVEN, 0);
  // Since 0 is a valid system to stop at, -1 marks that none was chosen and reads as an empty
  // optional.
  EXPECT_EQ(solverflags::STOP_AT_SYSTEM, -1);
  EXPECT_EQ(solverflags::NEWTON_STRATEGY, 0u);
  EXPECT_EQ(solverflags::SVD_COUNT, 0u);
}

TEST(SolverFlags, NlsUseSparseByDensityOrSize) {
  // Density is nnz over n squared: 9/100 = 0.09 is below 0.1 and counts as sparse, 10/100 does
  // not. A full matrix turns sparse by size alone, at 1001 but not at 1000.
  struct Row {
    std::uint32_t n, nnz;
    bool sparse;
  } rows[] = {
      {0, 0, false},             // 0/0 is no density and 0 is not above 1000
      {10, 9, true},             // 9 % dense
      {10, 10, false},           // exactly 10 % is not below the threshold
      {1000, 1000000, false},    // full and exactly at the size limit
      {1001, 1002001, true},     // full, above the size limit
      {65536, 0xFFFFFFFF, true}  // the square does not overflow
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.n << " " << row.nnz);
    EXPECT_EQ(solverflags::nls_use_sparse(row.n, row.nnz), row.sparse);
  }
}

TEST(SolverFlags, LssOverrideOnlyWhenGiven) {
  Restore<std::int32_t> given(solverflags::LSS_GIVEN);
  solverflags::LSS_GIVEN = 1;
  // The linear limit is 0.2, so 19 of 100 entries is sparse and 20 is not; 1001 passes by size.
  // The empty matrix yields a real false, unlike the empty optional returned when nothing was
  // given.
  EXPECT_EQ(solverflags::lss_override(10, 19), std::optional<bool>(true));
  EXPECT_EQ(solverflags::lss_override(10, 20), std::optional<bool>(false));
  EXPECT_EQ(solverflags::lss_override(1001, 1002001), std::optional<bool>(true));
  EXPECT_EQ(solverflags::lss_override(0, 0), std::optional<bool>(false));
}

TEST(SolverFlags, OutOfRangeCodesReadAsDefaults) {
  // The guards come before any write, because other tests in this process expect the starting
  // values.
  Restore<std::uint32_t> strategy(solverflags::NEWTON_STRATEGY);
  Restore<std::uint32_t> method(solverflags::NLS);
  Restore<std::int64_t> stop(solverflags::STOP_AT_SYSTEM);
  Restore<std::uint32_t> first(solverflags::HOMOTOPY_ON_FIRST_TRY);
  struct Row {
    std::uint32_t strategy, reads;
  } strategies[] = {{0, 2}, {1, 1}, {5, 5}, {6, 2}};
  for (const Row& row : strategies) {
    solverflags::NEWTON_STRATEGY = row.strategy;
    EXPECT_EQ(solverflags::newton_strategy(), row.reads) << row.strategy;
  }
  solverflags::NLS = 6;
  EXPECT_EQ(solverflags::nls(), 6u);
  // 6 is still accepted as it stands; 7 is out of range and falls back to 0.
  solverflags::NLS = 7;
  EXPECT_EQ(solverflags::nls(), 0u);
  solverflags::STOP_AT_SYSTEM = 0;
  EXPECT_EQ(solverflags::stop_at_system(), std::optional<std::int64_t>(0));
  solverflags::HOMOTOPY_ON_FIRST_TRY = 2;
  EXPECT_FALSE(solverflags::homotopy_on_first_try());
  solverflags::HOMOTOPY_ON_FIRST_TRY = 1;
  EXPECT_TRUE(solverflags::homotopy_on_first_try());
}

TEST(SolverFlags, SetNoScalingSticks) {
  // This holds only if nothing earlier in the process has called set_no_scaling, and the test
  // itself leaves the switch on.
  EXPECT_FALSE(solverflags::no_scaling());
  solverflags::set_no_scaling();
  EXPECT_TRUE(solverflags::no_scaling());
  // A second call leaves the value at 1: it is a switch, not a counter.
  solverflags::set_no_scaling();
  EXPECT_EQ(solverflags::NO_SCALING.load(), 1);
}

}  // namespace
