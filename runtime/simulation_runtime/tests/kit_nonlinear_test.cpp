// The nonlinear-system kit models solved through their generated functions on the solver paths,
// against their roots worked by hand; failures, the strict tearing set, the homotopy parameter
// as the dropped last variable, and two instances solving on two threads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarbel_simulation_runtime/nls.hpp"
#include "quarbel_simulation_runtime/nonlinear_systems.h"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/solverflags.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace log = quarbel_solvers::qbxlog;
namespace solverflags = quarbel_solvers::solverflags;
namespace nls = quarbel_simulation_runtime::nls;

class KitNonlinear : public ::testing::Test {
 protected:
  void SetUp() override { log::start_capture(); }
  void TearDown() override {
    log::take_capture();
    solverflags::NLS = 0;
  }
  std::unique_ptr<kit::KitInstance> make(const qbx_kit_model& model) {
    auto instance = kit::KitInstance::create(model, dir_.path());
    EXPECT_TRUE(instance) << (instance ? "" : instance.error().message);
    if (!instance) return nullptr;
    EXPECT_TRUE((*instance)->set_up_nonlinear_systems()) << log::take_capture();
    return std::move(*instance);
  }
  static int solve(kit::KitInstance& m, double t) {
    m.enter();
    m.data()->slots[0]->time = t;
    return m.function("functionAlgebraics")(m.data(), m.td());
  }
  testkit::TempDir dir_;
};

// A solver path: the method code of the nonlinear solvers.
struct Method {
  const char* name;
  uint32_t code;
  double tolerance;  // of the root: the damped Newton method stops on its scaled step
};

const Method METHODS[] = {
    {"default", 0, 1e-9},      {"hybrid", 1, 1e-9},   {"sparse_kinsol", 2, 1e-9},
    {"newton", 3, 1e-5},       {"mixed", 4, 1e-9},    {"homotopy", 5, 1e-9},
    {"experimental_kinsol", 6, 1e-9},
};

class KitNonlinearMethod : public KitNonlinear, public ::testing::WithParamInterface<Method> {};

TEST_P(KitNonlinearMethod, PairReachesTheRootNearestItsStart) {
  solverflags::NLS = GetParam().code;
  auto m = make(qbx_kit_nonlinear_pair);
  ASSERT_TRUE(m);
  ASSERT_EQ(solve(*m, 0.0), 0) << log::take_capture();
  // The roots of x + y = 3, x y = 2 are (1, 2) and (2, 1).
  const double tol = GetParam().tolerance;
  EXPECT_NEAR(m->reals()[0], 1.0, tol);
  EXPECT_NEAR(m->reals()[1], 2.0, tol);
  const NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  EXPECT_EQ(s.solveSucceeded, 1);
  EXPECT_EQ(s.solveCount, 1u);
  EXPECT_EQ(s.failedSolveCount, 0u);
  EXPECT_EQ(s.readBackValues[0], m->reals()[0]);
  EXPECT_EQ(s.readBackValues[1], m->reals()[1]);
  EXPECT_EQ(m->state()->nonlinearSolvingFlag, 0);
}

TEST_P(KitNonlinearMethod, SquareRootFollowsItsParameter) {
  solverflags::NLS = GetParam().code;
  auto m = make(qbx_kit_square_root);
  ASSERT_TRUE(m);
  ASSERT_EQ(solve(*m, 0.0), 0) << log::take_capture();
  EXPECT_NEAR(m->reals()[0], std::sqrt(2.0), GetParam().tolerance);
  m->state()->realParamValues[0] = 9.0;
  ASSERT_EQ(solve(*m, 0.5), 0) << log::take_capture();
  EXPECT_NEAR(m->reals()[0], 3.0, GetParam().tolerance);
}

TEST_P(KitNonlinearMethod, ChainOfAHundredEquationsSolves) {
  solverflags::NLS = GetParam().code;
  auto m = make(qbx_kit_nonlinear_chain);
  ASSERT_TRUE(m);
  const NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  EXPECT_EQ(s.varCount, 100);
  // The size function makes the set-up choose: 3n/n^2 is below the density threshold.
  EXPECT_EQ(s.useSparseSolver, 1);
  ASSERT_EQ(solve(*m, 0.0), 0) << log::take_capture();
  const double* x = m->reals();
  double worst = 0.0;
  for (int i = 0; i < 100; ++i) {
    const double left = i > 0 ? x[i - 1] : 0.0, right = i < 99 ? x[i + 1] : 0.0;
    worst = std::max(worst, std::abs(x[i] * x[i] * x[i] + 2 * x[i] - 0.5 * (left + right) - 1));
  }
  EXPECT_LT(worst, GetParam().code == 3 ? 1e-5 : 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Methods, KitNonlinearMethod, ::testing::ValuesIn(METHODS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KitNonlinear, AssertingResidualFailsAndSetsItsInstancesFailureWord) {
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (uint64_t{1} << quarbel_solvers::LOG_NLS));
  auto m = make(qbx_kit_asserting_residual);
  ASSERT_TRUE(m);
  auto other = make(qbx_kit_square_root);
  ASSERT_TRUE(other);
  log::take_capture();
  log::start_capture();
  EXPECT_EQ(solve(*m, 0.25), 1);
  const std::string text = log::take_capture();
  log::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  log::start_capture();
  EXPECT_NE(text.find("nonlinear system 42 fails: at t=0.25"), std::string::npos) << text;
  const NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  EXPECT_EQ(s.solveSucceeded, 0);
  EXPECT_EQ(s.failedSolveCount, 1u);
  EXPECT_EQ(check_nonlinear_solutions(m->data(), 0), 1);
  EXPECT_EQ(nls::failure_word(m->data()), 43u);
  EXPECT_EQ(nls::failure_word(other->data()), 0u);
  // The first failure wins until the word is taken.
  EXPECT_EQ(solve(*m, 0.5), 1);
  EXPECT_EQ(nls::take_failure_word(m->data()), 43u);
  EXPECT_EQ(nls::failure_word(m->data()), 0u);
  EXPECT_EQ(solve(*other, 0.0), 0);
  EXPECT_EQ(check_nonlinear_solutions(other->data(), 1), 0);
}

TEST_F(KitNonlinear, StrictTearingSetCountsAsSolvedAndSolvesNextTime) {
  // The methods whose ladder falls back to the strict set.
  for (const Method& method : {METHODS[0], METHODS[3], METHODS[4]}) {
    SCOPED_TRACE(method.name);
    solverflags::NLS = method.code;
    auto m = make(qbx_kit_strict_tearing);
    ASSERT_TRUE(m);
    EXPECT_EQ(solve(*m, 0.0), 0);
    EXPECT_EQ(m->reals()[1], 1.0);  // switched
    EXPECT_EQ(m->state()->nonlinearSystems[0].solveSucceeded, 1);
    EXPECT_EQ(nls::failure_word(m->data()), 0u);
    EXPECT_EQ(solve(*m, 0.0), 0);
    EXPECT_NEAR(m->reals()[0], 4.0, method.tolerance);
  }
}

TEST_F(KitNonlinear, HomotopySystemSolvesOnOneUnknownWhileTheModelSeesTwo) {
  auto m = make(qbx_kit_homotopy_cubic);
  ASSERT_TRUE(m);
  const NONLINEAR_SYSTEM_DATA& s = m->state()->nonlinearSystems[0];
  EXPECT_EQ(s.varCount, 2);
  ASSERT_EQ(solve(*m, 0.0), 0) << log::take_capture();
  // x^3 + x = 10 has the one real root 2.
  EXPECT_NEAR(m->reals()[0], 2.0, 1e-9);
  // The generated residual saw both variables, the second the homotopy parameter, last at the
  // end of the path.
  EXPECT_NEAR(m->reals()[1], 1.0, 1e-9);
  // The solver's storage holds the one unknown it worked on.
  EXPECT_EQ(static_cast<nls::Scratch*>(s.solverScratch)->scaling.size(), 1u);
  EXPECT_EQ(m->state()->lambda, 1.0);
}

// Solves of one instance: the bits of the model's values after each.
std::vector<uint64_t> run_solves(kit::KitInstance& m, int count) {
  std::vector<uint64_t> bits;
  for (int k = 0; k < count; ++k) {
    double* r = m.reals();
    r[0] = 0.5 + 0.01 * k;
    if (m.model()->numberOfRealVariables > 1) r[1] = 2.6 - 0.02 * k;
    m.enter();
    m.data()->slots[0]->time = 0.001 * k;
    bits.push_back(static_cast<uint64_t>(m.function("functionAlgebraics")(m.data(), m.td())));
    for (int64_t i = 0; i < m.model()->numberOfRealVariables; ++i) {
      bits.push_back(std::bit_cast<uint64_t>(r[i]));
    }
    bits.push_back(nls::take_failure_word(m.data()));
  }
  return bits;
}

TEST_F(KitNonlinear, TwoInstancesOnTwoThreadsGiveTheResultsOfEachAlone) {
  const qbx_kit_model* pairs[][2] = {
      {&qbx_kit_nonlinear_pair, &qbx_kit_nonlinear_pair},
      {&qbx_kit_nonlinear_pair, &qbx_kit_asserting_residual},
  };
  for (const auto& pair : pairs) {
    std::vector<uint64_t> alone[2];
    for (int i = 0; i < 2; ++i) {
      auto m = make(*pair[i]);
      ASSERT_TRUE(m);
      alone[i] = run_solves(*m, 40);
    }
    auto a = make(*pair[0]);
    auto b = make(*pair[1]);
    ASSERT_TRUE(a && b);
    std::vector<uint64_t> together[2];
    kit::KitInstance* instances[2] = {a.get(), b.get()};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        log::start_capture();
        together[i] = run_solves(*instances[i], 40);
        log::take_capture();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(together[0], alone[0]);
    EXPECT_EQ(together[1], alone[1]);
  }
}

}  // namespace
