#include "quarbel_nls/kinsol.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/solverflags.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kinsol_direct.hpp"
#include "quarbel_nls/host.hpp"
#include "quarbel_nls/solver_caches.hpp"
#include "solver_testkit.hpp"

namespace {

using namespace quarbel_nls;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace solverflags = quarbel_solvers::solverflags;
using Vec = std::vector<double>;
using Points = std::vector<Vec>;

// f0 = x0^2 + x1 - 3, f1 = x0 + x1^3 + x2 - 10, f2 = x1 x2 - 2: root (1, 2, 1).
struct Cubic {
  std::vector<std::int32_t> starts{0, 2, 5, 7};
  std::vector<std::int32_t> rows{0, 1, 0, 1, 2, 1, 2};
  static void f(std::span<const double> x, std::span<double> r) {
    r[0] = x[0] * x[0] + x[1] - 3;
    r[1] = x[0] + x[1] * x[1] * x[1] + x[2] - 10;
    r[2] = x[1] * x[2] - 2;
  }
  static void jac(std::span<const double> x, std::span<double> v) {
    v[0] = 2 * x[0], v[1] = 1;                      // column 0
    v[2] = 1, v[3] = 3 * x[1] * x[1], v[4] = x[2];  // column 1
    v[5] = 1, v[6] = x[1];                          // column 2
  }
  // The dense Jacobian, column-major.
  static void dense_jac(std::span<const double> x, std::span<double> d) {
    Vec v(7);
    jac(x, v);
    std::fill(d.begin(), d.end(), 0.0);
    const int at[7] = {0, 1, 3, 4, 5, 7, 8};
    for (int k = 0; k < 7; ++k) d[at[k]] = v[k];
  }
};

struct KinsolFixture : ::testing::Test {
  void SetUp() override {
    nls_test::reset_flags();  // also gives the thread fresh solver caches
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  }
  void TearDown() override {
    solverflags::NO_SCALING.store(0);
    solverflags::MAX_STEP_FACTOR = 1e12;
    solverflags::NLS = 0;
    solverflags::STOP_AT_SYSTEM = -1;
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  }
  Cubic sys;
  Vec nominal{1, 1, 1};
  kinsol::KinsolRequest request(std::span<const double> lower = {},
                                std::span<const double> upper = {}) const {
    return {sys.starts, sys.rows, {}, upper, lower, sys.rows.size()};
  }
  // A residual that records every point it is called at.
  ResidualFn recording(Points& seen) const {
    return [&seen](std::span<const double> x, std::span<double> f) {
      seen.emplace_back(x.begin(), x.end());
      Cubic::f(x, f);
    };
  }
};

// max |f_i| of the cubic system at x (it has several roots).
double cubic_residual(std::span<const double> x) {
  Vec f(3);
  Cubic::f(x, f);
  return std::max({std::fabs(f[0]), std::fabs(f[1]), std::fabs(f[2])});
}

Vec scales_of(std::span<const double> u, std::span<const double> nominal) {
  Vec s(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) s[i] = 1.0 / std::fmax(nominal[i], std::fabs(u[i]));
  return s;
}

// 1 / max(1e-12, max_j |J_ij / s_j|) over the stored entries.
Vec residual_scales(const Cubic& sys, std::span<const double> values, std::span<const double> s) {
  Vec r(s.size(), 1e-12);
  for (std::size_t j = 0; j + 1 < sys.starts.size(); ++j) {
    for (int k = sys.starts[j]; k < sys.starts[j + 1]; ++k) {
      r[sys.rows[k]] = std::max(r[sys.rows[k]], std::fabs(values[k] / s[j]));
    }
  }
  for (double& x : r) x = 1.0 / x;
  return r;
}

// sqrt(sum (factor s_i)^2), as N_VWL2Norm(s, factor).
double weighted_norm(std::span<const double> s, double factor) {
  double sum = 0;
  for (double x : s) sum += (x * factor) * (x * factor);
  return std::sqrt(sum);
}

TEST_F(KinsolFixture, StandardSolverRunsTheIterationOfKinsolCalledDirectly) {
  const Vec start{2, 1, 2};
  const Vec lower{0.0};  // x0 >= 0 becomes constraint 1.0; the others have no bound
  Points ours, direct;
  Vec solution(3, -1);
  const std::uint64_t iterations = nls_test::counter(10);
  ASSERT_TRUE(kinsol::solve(7, 3, request(lower), nominal, start, 0.0, solution, 7, true,
                            recording(ours), Cubic::jac));
  const std::uint64_t ours_iterations = nls_test::counter(10) - iterations;

  const Vec s = scales_of(start, nominal);
  Vec j0(7);
  Cubic::jac(start, j0);
  kinsol_direct::Problem q{3, sys.starts, sys.rows, recording(direct), Cubic::jac};
  kinsol_direct::Settings settings{
      s, residual_scales(sys, j0, s), {1.0, 0.0, 0.0}, weighted_norm(s, 1e12)};
  const auto reference = kinsol_direct::solve(q, settings, start);
  ASSERT_EQ(reference.flag, KIN_SUCCESS);
  EXPECT_EQ(ours, direct);
  EXPECT_EQ(solution, reference.u);
  EXPECT_EQ(ours_iterations, static_cast<std::uint64_t>(reference.iterations));
  EXPECT_EQ(flags().iterations.load(), ours_iterations);
  EXPECT_LT(cubic_residual(solution), 1e-10);
}

TEST_F(KinsolFixture, ExperimentalSolverMatchesKinsolOnTheExplicitlyScaledSystem) {
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    nls_test::reset_flags();
    const Vec start{2, 1, 2};
    const Vec guess{1.5, 1.5, 1.5};  // the model's start values set the residual scale
    Points ours, direct;
    Vec solution(3, -1);
    const LoadGuessFn load = [&](std::span<double> x) {
      std::copy(guess.begin(), guess.end(), x.begin());
    };
    const JacobianFn jac = sparse ? JacobianFn(Cubic::jac) : JacobianFn(Cubic::dense_jac);
    std::span<const std::int32_t> starts, rows;
    if (sparse) starts = sys.starts, rows = sys.rows;
    ASSERT_TRUE(kinsol::b_solve(3, 3, sparse ? 7 : 0, starts, rows, nominal, 0.0, start, start,
                                solution, 3, load, recording(ours), jac));

    const Vec s = scales_of(start, nominal);
    Vec jg(7);
    Cubic::jac(guess, jg);
    const Vec r = residual_scales(sys, jg, s);
    // F*(u*) = r F(u*/s) on u* = s u, with unit scales.
    kinsol_direct::Problem q;
    q.n = 3;
    if (sparse) q.starts = sys.starts, q.rows = sys.rows;
    const ResidualFn f = recording(direct);
    q.residual = [&](std::span<const double> us, std::span<double> out) {
      Vec x(3);
      for (int i = 0; i < 3; ++i) x[i] = us[i] / s[i];
      f(x, out);
      for (int i = 0; i < 3; ++i) out[i] = r[i] * out[i];
    };
    q.jacobian = [&](std::span<const double> us, std::span<double> v) {
      Vec x(3);
      for (int i = 0; i < 3; ++i) x[i] = us[i] / s[i];
      Cubic::jac(x, v);
      for (int j = 0; j < 3; ++j) {
        for (int k = sys.starts[j]; k < sys.starts[j + 1]; ++k) v[k] = r[sys.rows[k]] / s[j] * v[k];
      }
    };
    double norm = 0;
    for (double x : s) norm += x * x;
    kinsol_direct::Settings settings{Vec(3, 1.0), Vec(3, 1.0), {}, 1e12 * std::sqrt(norm)};
    Vec u0(3);
    for (int i = 0; i < 3; ++i) u0[i] = s[i] * start[i];
    const auto reference = kinsol_direct::solve(q, settings, u0);
    ASSERT_EQ(reference.flag, KIN_SUCCESS);
    EXPECT_EQ(ours, direct);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(solution[i], reference.u[i] / s[i]);
    // This solver adds nothing to the iteration counts.
    EXPECT_EQ(flags().iterations.load(), 0u);
  }
}

TEST_F(KinsolFixture, CacheBuildsOnceReusesAndRebuildsForOtherSizes) {
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (1ull << quarbel_solvers::LOG_NLS));
  const Vec start{2, 1, 2};
  Vec solution(3);
  auto run = [&] {
    qbxlog::start_capture();
    const bool ok = kinsol::solve(1, 3, request(), nominal, start, 0.0, solution, 1, true, Cubic::f,
                                  Cubic::jac);
    return std::make_pair(ok, qbxlog::take_capture());
  };
  const std::string built =
      "LOG_NLS           | info    | KINSOL: Using linear solver method klu\n";
  auto [first_ok, first_log] = run();
  EXPECT_TRUE(first_ok);
  EXPECT_EQ(first_log, built);
  const kinsol::sun::Solver* cached = solver_caches().kin.peek(1);
  ASSERT_NE(cached, nullptr);
  auto [second_ok, second_log] = run();
  EXPECT_TRUE(second_ok);
  EXPECT_EQ(second_log, "");
  EXPECT_EQ(solver_caches().kin.peek(1), cached);

  // Another non-zero count for the same key: a new solver (the pattern adds an explicit zero).
  Cubic wider;
  wider.starts = {0, 3, 6, 8};
  wider.rows = {0, 1, 2, 0, 1, 2, 1, 2};
  const JacobianFn wider_jac = [](std::span<const double> x, std::span<double> v) {
    Vec w(7);
    Cubic::jac(x, w);
    const double values[8] = {w[0], w[1], 0.0, w[2], w[3], w[4], w[5], w[6]};
    std::copy(values, values + 8, v.begin());
  };
  qbxlog::start_capture();
  EXPECT_TRUE(kinsol::solve(1, 3, {wider.starts, wider.rows, {}, {}, {}, 8}, nominal, start, 0.0,
                            solution, 1, true, Cubic::f, wider_jac));
  EXPECT_EQ(qbxlog::take_capture(), built);
  ASSERT_NE(solver_caches().kin.peek(1), nullptr);
  EXPECT_EQ(solver_caches().kin.peek(1)->nnz(), 8u);

  // A rebuild that fails (no solver exists for zero unknowns) keeps the old solver.
  const kinsol::sun::Solver* kept = solver_caches().kin.peek(1);
  const std::vector<std::int32_t> empty_starts{0};
  Vec none;
  EXPECT_FALSE(kinsol::solve(1, 0, {empty_starts, {}, {}, {}, {}, 0}, {}, none, 0.0, none, 1, true,
                             Cubic::f, Cubic::jac));
  EXPECT_EQ(solver_caches().kin.peek(1), kept);
}

TEST_F(KinsolFixture, ExperimentalCacheRebuildsWhenSizesChange) {
  const Vec start{2, 1, 2};
  Vec solution(3);
  const LoadGuessFn load = [&](std::span<double> x) {
    std::copy(start.begin(), start.end(), x.begin());
  };
  ASSERT_TRUE(kinsol::b_solve(2, 3, 0, {}, {}, nominal, 0.0, start, start, solution, 2, load,
                              Cubic::f, {}));
  const kinsol::sun::BSolver* dense = solver_caches().kin_b.peek(2);
  ASSERT_NE(dense, nullptr);
  EXPECT_FALSE(dense->sparse());
  // The same key with a pattern: a sparse solver replaces the dense one.
  ASSERT_TRUE(kinsol::b_solve(2, 3, 7, sys.starts, sys.rows, nominal, 0.0, start, start, solution,
                              2, load, Cubic::f, {}));
  ASSERT_NE(solver_caches().kin_b.peek(2), nullptr);
  EXPECT_TRUE(solver_caches().kin_b.peek(2)->sparse());
  EXPECT_LT(cubic_residual(solution), 1e-10);
}

// Counts attempts: every KINSol run evaluates the residual at the start point first.
struct Attempts {
  Vec start;
  int count = 0;
  void see(std::span<const double> x) {
    if (std::equal(x.begin(), x.end(), start.begin(), start.end())) ++count;
  }
};

// One unknown, no pattern beyond the diagonal.
struct Scalar {
  std::vector<std::int32_t> starts{0, 1};
  std::vector<std::int32_t> rows{0};
  kinsol::KinsolRequest request(std::span<const double> lower = {},
                                std::span<const double> upper = {}) const {
    return {starts, rows, {}, upper, lower, 1};
  }
};

TEST_F(KinsolFixture, StepLimitExceededFiveTimesRaisesTheStepFactorForGood) {
  solverflags::MAX_STEP_FACTOR = 1e-6;  // read when the solver is built
  Scalar sc;
  Attempts a{{0.0}};
  const ResidualFn f = [&](std::span<const double> x, std::span<double> r) {
    a.see(x);
    r[0] = x[0] - 10;
  };
  const JacobianFn j = [](std::span<const double>, std::span<double> v) { v[0] = 1; };
  Vec x(1), one{1.0};
  ASSERT_TRUE(kinsol::solve(4, 1, sc.request(), one, a.start, 0, x, 4, true, f, j));
  EXPECT_DOUBLE_EQ(x[0], 10.0);
  EXPECT_EQ(a.count, 3);  // 1e-6 and 0.1 are too short; 1e4 reaches the root
  const auto* solver = solver_caches().kin.peek(4);
  ASSERT_NE(solver, nullptr);
  EXPECT_EQ(solver->step_factor(), 1e-6 * 1e5 * 1e5);
  a.count = 0;
  ASSERT_TRUE(kinsol::solve(4, 1, sc.request(), one, a.start, 0, x, 4, true, f, j));
  EXPECT_EQ(a.count, 1);
}

TEST_F(KinsolFixture, FailedLinearSetupSwitchesToDifferencesForLaterSolves) {
  Scalar sc;
  int analytic_calls = 0;
  const ResidualFn f = [](std::span<const double> x, std::span<double> r) { r[0] = x[0] - 10; };
  // A singular analytic Jacobian: KLU cannot factor it.
  const JacobianFn j = [&](std::span<const double>, std::span<double> v) {
    ++analytic_calls;
    v[0] = 0;
  };
  Vec x(1), one{1.0}, start{0.0};
  ASSERT_TRUE(kinsol::solve(5, 1, sc.request(), one, start, 0, x, 5, true, f, j));
  EXPECT_NEAR(x[0], 10.0, 1e-9);
  ASSERT_TRUE(solver_caches().kin.peek(5)->numeric_jacobian());
  analytic_calls = 0;
  const std::uint64_t jac_before = flags().jacobian_evals.load();
  ASSERT_TRUE(kinsol::solve(5, 1, sc.request(), one, start, 0, x, 5, true, f, j));
  EXPECT_EQ(analytic_calls, 0);
  EXPECT_GT(flags().jacobian_evals.load(), jac_before);
}

TEST_F(KinsolFixture, LineSearchFailureSwitchesOffTheLineSearch) {
  Scalar sc;
  // At the start the Jacobian has the wrong sign: the line search cannot descend; without it the
  // full step reaches a point with the true slope.
  const ResidualFn f = [](std::span<const double> x, std::span<double> r) { r[0] = x[0] - 2; };
  const JacobianFn j = [](std::span<const double> x, std::span<double> v) {
    v[0] = x[0] == 0.0 ? -1.0 : 1.0;
  };
  Vec x(1), one{1.0}, start{0.0};
  ASSERT_TRUE(kinsol::solve(6, 1, sc.request(), one, start, 0, x, 6, true, f, j));
  EXPECT_DOUBLE_EQ(x[0], 2.0);
  EXPECT_EQ(solver_caches().kin.peek(6)->strategy(), KIN_NONE);
}

TEST_F(KinsolFixture, RepeatedFailuresWalkTheRetryRungsAndFail) {
  Scalar sc;
  Attempts a{{0.0}};
  // Every point but the start fails to evaluate.
  const ResidualFn f = [&](std::span<const double> x, std::span<double> r) {
    a.see(x);
    nls_test::bracketed(x[0] != 0.0, [&] { r[0] = x[0] - 2; });
  };
  const JacobianFn j = [](std::span<const double>, std::span<double> v) { v[0] = 1; };
  Vec x{-7.0}, one{1.0};
  EXPECT_FALSE(kinsol::solve(8, 1, sc.request(), one, a.start, 0, x, 8, true, f, j));
  EXPECT_EQ(x[0], -7.0);
  EXPECT_EQ(a.count, 5);  // rungs 0 to 4, then the retry counter reaches 5
  EXPECT_EQ(solver_caches().kin.peek(8)->strategy(), KIN_LINESEARCH);
  EXPECT_FALSE(solver_caches().kin.peek(8)->scaling_jacobian_current());
}

TEST_F(KinsolFixture, SmallResidualRelaxesTolerancesForOneSolveOnly) {
  solverflags::NO_SCALING.store(1);
  Scalar sc;
  Attempts a{{0.0}};
  // |f(start)| = 1e-9: too large for 1e-12, small enough once the tolerance is 1e-6; every
  // other point fails to evaluate.
  const ResidualFn f = [&](std::span<const double> x, std::span<double> r) {
    a.see(x);
    nls_test::bracketed(x[0] != 0.0, [&] { r[0] = x[0] + 1e-9; });
  };
  const JacobianFn j = [](std::span<const double>, std::span<double> v) { v[0] = 1; };
  Vec x(1), one{1.0};
  for (int solve = 0; solve < 2; ++solve) {
    SCOPED_TRACE(solve);
    a.count = 0;
    ASSERT_TRUE(kinsol::solve(9, 1, sc.request(), one, a.start, 0, x, 9, true, f, j));
    EXPECT_EQ(x[0], 0.0);
    // The first attempt fails at 1e-12; the relaxed second accepts the start. Had the relaxed
    // tolerance outlived the solve, the second solve would need one attempt.
    EXPECT_EQ(a.count, 2);
    EXPECT_FALSE(solver_caches().kin.peek(9)->scaling_jacobian_current());
  }
}

TEST_F(KinsolFixture, SmallStepIsSolvedOnlyAtASmallScaledResidual) {
  solverflags::NO_SCALING.store(1);
  struct Row {
    double floor;
    bool solved;
    int attempts;
  } rows[] = {{1e-7, true, 1}, {1e-5, false, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.floor);
    nls_test::reset_flags();
    Scalar sc;
    Attempts a{{1 + 2.220446049250313e-16}};
    // A steep residual whose root lies within rounding of 1: the step becomes negligible while
    // |f| stays at the floor.
    const ResidualFn f = [&](std::span<const double> x, std::span<double> r) {
      a.see(x);
      r[0] = 1e20 * (x[0] - 1) + row.floor;
    };
    const JacobianFn j = [](std::span<const double>, std::span<double> v) { v[0] = 1e20; };
    Vec x{-3.0}, one{1.0};
    EXPECT_EQ(kinsol::solve(11, 1, sc.request(), one, a.start, 0, x, 11, true, f, j), row.solved);
    EXPECT_EQ(x[0], row.solved ? 1.0 : -3.0);
    EXPECT_EQ(a.count, row.attempts);
  }
}

TEST_F(KinsolFixture, NoScalingUsesUnitScalesAndEvaluatesNoJacobianForThem) {
  Scalar sc;
  for (int no_scaling : {0, 1}) {
    SCOPED_TRACE(no_scaling);
    nls_test::reset_flags();
    solverflags::NO_SCALING.store(no_scaling);
    std::vector<Vec> jac_points;
    const ResidualFn f = [](std::span<const double> x, std::span<double> r) {
      r[0] = x[0] * x[0] - 4;
    };
    const JacobianFn j = [&](std::span<const double> x, std::span<double> v) {
      jac_points.emplace_back(x.begin(), x.end());
      v[0] = 2 * x[0];
    };
    Vec x(1), one{1.0}, start{3.0};
    ASSERT_TRUE(kinsol::solve(12, 1, sc.request(), one, start, 0, x, 12, true, f, j));
    EXPECT_DOUBLE_EQ(x[0], 2.0);
    // The residual scale's Jacobian at the start, then KINSOL's own at the start.
    const std::size_t at_start = std::count(jac_points.begin(), jac_points.end(), start);
    EXPECT_EQ(at_start, no_scaling ? 1u : 2u);
  }
}

TEST_F(KinsolFixture, ConstraintsOnlyForStartValuesClearOfZero) {
  Scalar sc;
  struct Row {
    const char* name;
    double start, lower, upper, root;
    bool solved;
  } rows[] = {
      // Lower bound 0 and a start below 1.49e-8 * nominal: no constraint, the negative root is
      // reached.
      {"lower_tiny_start", 1e-10, 0.0, DBL_MAX, -1.0, true},
      {"lower_clear_start", 1e-3, 0.0, DBL_MAX, -1.0, false},
      {"upper_tiny_start", -1e-10, -DBL_MAX, 0.0, 1.0, true},
      {"upper_clear_start", -1e-3, -DBL_MAX, 0.0, 1.0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nls_test::reset_flags();
    const ResidualFn f = [&](std::span<const double> x, std::span<double> r) {
      r[0] = x[0] - row.root;
    };
    const JacobianFn j = [](std::span<const double>, std::span<double> v) { v[0] = 1; };
    const Vec lower{row.lower}, upper{row.upper}, start{row.start}, one{1.0};
    Vec x{42.0};
    EXPECT_EQ(kinsol::solve(13, 1, sc.request(lower, upper), one, start, 0, x, 13, true, f, j),
              row.solved);
    EXPECT_EQ(x[0], row.solved ? row.root : 42.0);
  }
}

TEST_F(KinsolFixture, DifferencesStepBackwardsAtAnUpperBound) {
  Scalar sc;
  double highest = -DBL_MAX;
  const ResidualFn f = [&](std::span<const double> x, std::span<double> r) {
    highest = std::max(highest, x[0]);
    r[0] = x[0] * x[0] - 0.25;
  };
  const Vec upper{1.0}, start{1.0}, one{1.0};
  Vec x(1);
  ASSERT_TRUE(kinsol::solve(14, 1, sc.request({}, upper), one, start, 0, x, 14, false, f, {}));
  EXPECT_NEAR(x[0], 0.5, 1e-12);
  EXPECT_EQ(highest, 1.0);  // a forward step would have evaluated at 1 + 1.3e-7
}

TEST_F(KinsolFixture, ColouredDifferencesShareOneEvaluationPerColour) {
  // Three decoupled equations: one colour holds all columns, so a difference Jacobian costs one
  // evaluation instead of three and gives the same values (and the same iterates).
  const std::vector<std::int32_t> starts{0, 1, 2, 3};
  const std::vector<std::int32_t> rows{0, 1, 2};
  struct Run {
    int evaluations = 0;
    std::uint64_t jacobians = 0;
    Vec x = Vec(3);
  };
  auto run = [&](std::vector<std::uint32_t> colors) {
    nls_test::reset_flags();
    Run out;
    const ResidualFn f = [&](std::span<const double> x, std::span<double> r) {
      ++out.evaluations;
      for (int i = 0; i < 3; ++i) r[i] = x[i] * x[i] - (i + 1);
    };
    const Vec start{1, 1, 1}, one{1, 1, 1};
    EXPECT_TRUE(kinsol::solve(15, 3, {starts, rows, colors, {}, {}, 3}, one, start, 0, out.x, 15,
                              false, f, {}));
    out.jacobians = flags().jacobian_evals.load();
    return out;
  };
  const Run grouped = run({0, 0, 0});
  const Run single = run({});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(grouped.x[i], std::sqrt(i + 1.0), 1e-12);
  EXPECT_EQ(grouped.x, single.x);
  ASSERT_EQ(grouped.jacobians, single.jacobians);
  ASSERT_GT(grouped.jacobians, 0u);
  EXPECT_EQ(single.evaluations - grouped.evaluations, static_cast<int>(2 * grouped.jacobians));
}

TEST_F(KinsolFixture, SelectedRoutesToTheExperimentalSolverWithSetting6) {
  const Vec start{2, 1, 2};
  for (std::uint32_t nls : {0u, 6u}) {
    SCOPED_TRACE(nls);
    nls_test::reset_flags();
    solverflags::NLS = nls;
    Vec solution{2, 1, 2};
    const LoadGuessFn load = [&](std::span<double> x) {
      std::copy(start.begin(), start.end(), x.begin());
    };
    ASSERT_TRUE(kinsol::solve_selected(16, 3, request(), nominal, start, 0.0, start, solution, 16,
                                       true, load, Cubic::f, Cubic::jac));
    EXPECT_LT(cubic_residual(solution), 1e-10);
    EXPECT_EQ(solver_caches().kin.peek(16) != nullptr, nls == 0);
    EXPECT_EQ(solver_caches().kin_b.peek(16) != nullptr, nls == 6);
  }
}

TEST_F(KinsolFixture, ExperimentalSolverKeepsTheJacobianOfASuccessForTheNextScale) {
  const Vec start{2, 1, 2};
  int guesses = 0;
  const LoadGuessFn load = [&](std::span<double> x) {
    ++guesses;
    std::copy(start.begin(), start.end(), x.begin());
  };
  Vec solution(3);
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse);
    guesses = 0;
    const std::uint32_t key = sparse ? 20 : 21;
    std::span<const std::int32_t> st, rw;
    if (sparse) st = sys.starts, rw = sys.rows;
    for (int solve = 0; solve < 2; ++solve) {
      ASSERT_TRUE(kinsol::b_solve(key, 3, sparse ? 7 : 0, st, rw, nominal, 0.0, start, start,
                                  solution, key, load, Cubic::f, {}));
    }
    // Sparse: the second solve takes its scale from the kept Jacobian. Dense: the dense solver
    // factorises the matrix in place, so every solve evaluates at the start values again.
    EXPECT_EQ(guesses, sparse ? 1 : 2);
    EXPECT_EQ(solver_caches().kin_b.peek(key)->jacobian_current(), sparse);
  }
}

TEST_F(KinsolFixture, ExperimentalSolverLogsEveryAttempt) {
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (1ull << quarbel_solvers::LOG_NLS_V) |
                   (1ull << quarbel_solvers::LOG_NLS));
  Scalar sc;
  // Wrong slope at the start: the line search fails once (not counted as a retry), then the
  // full step solves.
  const ResidualFn f = [](std::span<const double> x, std::span<double> r) { r[0] = x[0] - 2; };
  const JacobianFn j = [](std::span<const double> x, std::span<double> v) {
    v[0] = x[0] == 0.0 ? -1.0 : 1.0;
  };
  const LoadGuessFn load = [](std::span<double> x) { x[0] = 1.0; };
  solverflags::NO_SCALING.store(1);
  Vec x(1), one{1.0}, start{0.0};
  qbxlog::start_capture();
  ASSERT_TRUE(
      kinsol::b_solve(22, 1, 1, sc.starts, sc.rows, one, 0.5, start, start, x, 22, load, f, j));
  EXPECT_EQ(qbxlog::take_capture(),
            "LOG_NLS_V         | info    | Start solving Non-Linear System 22 (size 1) at time "
            "0.5 with Kinsol Solver\n"
            "LOG_NLS           | warning | KINSol finished with errorCode -5.\n"
            "LOG_NLS_V         | info    | | Next try? success = 0, retry = 1, retries = 0 = "
            "true\n"
            // The text of the line before ends in a newline: the layout continues it.
            "|                 | |       | | KINSol finished with errorCode 0.\n"
            "|                 | |       | | Next try? success = 1, retry = 0, retries = 1 = "
            "false\n");
  EXPECT_DOUBLE_EQ(x[0], 2.0);
}

TEST_F(KinsolFixture, StopAtSystemEndsWithFalseAfterAConvergedRun) {
  static int notes = 0;
  notes = 0;
  host::set_note_runtime_error_flag([] { ++notes; });
  solverflags::STOP_AT_SYSTEM = 30;
  const Vec start{2, 1, 2};
  const LoadGuessFn load = [&](std::span<double> x) {
    std::copy(start.begin(), start.end(), x.begin());
  };
  Vec solution(3, 0.0);
  EXPECT_FALSE(kinsol::b_solve(30, 3, 0, {}, {}, nominal, 0.0, start, start, solution, 30, load,
                               Cubic::f, {}));
  EXPECT_LT(cubic_residual(solution), 1e-10);
  EXPECT_EQ(notes, 1);
  EXPECT_TRUE(kinsol::b_solve(31, 3, 0, {}, {}, nominal, 0.0, start, start, solution, 31, load,
                              Cubic::f, {}));
  host::set_note_runtime_error_flag(nullptr);
}

TEST_F(KinsolFixture, DerivativeTestReportsAWrongJacobianOnlyOnItsStream) {
  // Entry (2, 1) is off by a factor of two.
  const JacobianFn wrong = [](std::span<const double> x, std::span<double> v) {
    Cubic::jac(x, v);
    v[4] *= 2;
  };
  const Vec start{2, 1, 2};
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    nls_test::reset_flags();
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK |
                     (shown ? 1ull << quarbel_solvers::LOG_NLS_DERIVATIVE_TEST : 0));
    for (bool experimental : {false, true}) {
      Vec solution(3);
      qbxlog::start_capture();
      if (experimental) {
        const LoadGuessFn load = [&](std::span<double> x) {
          std::copy(start.begin(), start.end(), x.begin());
        };
        kinsol::b_solve(60, 3, 7, sys.starts, sys.rows, nominal, 0.0, start, start, solution, 60,
                        load, Cubic::f, wrong);
      } else {
        kinsol::solve(60, 3, request(), nominal, start, 0.0, solution, 60, true, Cubic::f, wrong);
      }
      const std::string log = qbxlog::take_capture();
      EXPECT_EQ(log.find("Numerical errors:  0") == std::string::npos &&
                    log.find("Numerical errors:") != std::string::npos,
                shown)
          << log;
    }
  }
}

TEST_F(KinsolFixture, DamagedPatternsAreRefused) {
  const Vec start{2, 1, 2};
  struct Row {
    const char* name;
    std::vector<std::int32_t> starts, rows;
    std::vector<std::uint32_t> colors;
  } rows[] = {
      {"row_out_of_range", {0, 2, 5, 7}, {0, 1, 0, 1, 3, 1, 2}, {}},
      {"negative_row", {0, 2, 5, 7}, {0, 1, 0, -1, 2, 1, 2}, {}},
      {"starts_decrease", {0, 5, 2, 7}, {0, 1, 0, 1, 2, 1, 2}, {}},
      {"starts_short", {0, 2, 7}, {0, 1, 0, 1, 2, 1, 2}, {}},
      {"last_start_not_nnz", {0, 2, 5, 6}, {0, 1, 0, 1, 2, 1, 2}, {}},
      {"colour_beyond_n", {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2}, {0, 1, 4000000000u}},
      {"colours_short", {0, 2, 5, 7}, {0, 1, 0, 1, 2, 1, 2}, {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Vec solution{-1, -1, -1};
    EXPECT_FALSE(kinsol::solve(40, 3, {row.starts, row.rows, row.colors, {}, {}, 7}, nominal, start,
                               0.0, solution, 40, false, Cubic::f, {}));
    EXPECT_EQ(solution, (Vec{-1, -1, -1}));
  }
  Vec solution{-1, -1, -1};
  const LoadGuessFn load = [&](std::span<double> x) {
    std::copy(start.begin(), start.end(), x.begin());
  };
  EXPECT_FALSE(kinsol::b_solve(41, 3, 7, rows[0].starts, rows[0].rows, nominal, 0.0, start, start,
                               solution, 41, load, Cubic::f, {}));
}

// Solves the cubic system from a few starts on a fresh instance and returns every solution.
Vec instance_run(ThreadState& instance) {
  instance.swap();
  Cubic sys;
  Vec out;
  const Vec nominal{1, 1, 1};
  for (int k = 0; k < 4; ++k) {
    const Vec start{2.0 + 0.1 * k, 1.0, 2.0};
    Vec solution(3);
    const kinsol::KinsolRequest q{sys.starts, sys.rows, {}, {}, {}, 7};
    kinsol::solve(50, 3, q, nominal, start, 0, solution, 50, true, Cubic::f, Cubic::jac);
    out.insert(out.end(), solution.begin(), solution.end());
    const LoadGuessFn load = [&](std::span<double> x) {
      std::copy(start.begin(), start.end(), x.begin());
    };
    kinsol::b_solve(50, 3, 7, sys.starts, sys.rows, nominal, 0, start, start, solution, 50, load,
                    Cubic::f, {});
    out.insert(out.end(), solution.begin(), solution.end());
  }
  instance.swap();
  return out;
}

TEST_F(KinsolFixture, TwoInstancesOnTwoThreadsGiveTheResultsOfEachRunAlone) {
  ThreadState alone;
  const Vec expected = instance_run(alone);
  ThreadState a, b;
  Vec ra, rb;
  std::thread ta([&] {
    for (int i = 0; i < 3; ++i) ra = instance_run(a);
  });
  std::thread tb([&] {
    for (int i = 0; i < 3; ++i) rb = instance_run(b);
  });
  ta.join();
  tb.join();
  // Each instance's third pass runs on its own cached solvers, as the lone instance's would.
  ThreadState again;
  Vec thrice;
  for (int i = 0; i < 3; ++i) thrice = instance_run(again);
  EXPECT_EQ(ra, thrice);
  EXPECT_EQ(rb, thrice);
  EXPECT_NE(a->solver_caches, b->solver_caches);
  ASSERT_NE(a->solver_caches, nullptr);
  EXPECT_NE(a->solver_caches->kin.peek(50), nullptr);
  EXPECT_EQ(expected.size(), ra.size());
}

}  // namespace
