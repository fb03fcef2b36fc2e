// The linear-system kit models solved through their generated functions on every solver path,
// against answers worked by hand, reference LAPACK's dgesv and KLU called directly.
#include <gtest/gtest.h>
#include <klu.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "solve_scaffold.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace w = quarbel_testkit::init_writer;
namespace log = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;

// A solver path: the flags given at set-up and the dense method of the state.
struct Path {
  const char* name;
  simflags::Lss::Code lss;
  int32_t linear_method;
};

const Path PATHS[] = {
    {"dense LU", simflags::Lss::unset, 1},
    {"total pivoting", simflags::Lss::unset, 4},
    {"default ladder", simflags::Lss::unset, 5},
    {"klu", simflags::Lss::klu, 5},
};

class KitLinear : public ::testing::Test {
 protected:
  void SetUp() override { log::start_capture(); }
  void TearDown() override {
    log::take_capture();
    simflags::set_flags({});
  }
  // The model set up for a path (the kit's own preference when lss is unset and the path is
  // dense: -ls forces dense).
  std::unique_ptr<kit::KitInstance> make(const qbx_kit_model& model, const Path& path,
                                         std::optional<w::Contents> contents = std::nullopt) {
    simflags::SimFlags flags;
    flags.lss = path.lss;
    if (path.lss == simflags::Lss::unset) flags.ls = simflags::LsMethod::lapack;
    simflags::set_flags(flags);
    auto instance = kit::KitInstance::create(model, dir_.path(), std::move(contents));
    EXPECT_TRUE(instance) << (instance ? "" : instance.error().message);
    if (!instance) return nullptr;
    EXPECT_TRUE((*instance)->set_up_linear_systems()) << log::take_capture();
    (*instance)->state()->linearMethod = path.linear_method;
    return std::move(*instance);
  }
  // Runs the model's solve at time t; its result (0 solved).
  static int solve(kit::KitInstance& m, double t) {
    m.data()->slots[0]->time = t;
    return m.function("functionAlgebraics")(m.data(), m.td());
  }
  testkit::TempDir dir_;
};

TEST_F(KitLinear, DenseThreeByThreeOnEveryPath) {
  const double t = 0.25;
  // dgesv of the model's matrix and right-hand side (column-major).
  const std::vector<double> a = {2, -3, -2, 1, -1, 1, -1, 2, 2};
  const std::vector<double> b = {8 * (1 + t), -11 * (1 + t), -3 * (1 + t)};
  int info = -1;
  const std::vector<double> truth = reference_dgesv(a, b, 3, &info);
  ASSERT_EQ(info, 0);
  const double by_hand[3] = {2 * (1 + t), 3 * (1 + t), -(1 + t)};
  for (const Path& path : PATHS) {
    SCOPED_TRACE(path.name);
    auto m = make(qbx_kit_dense_linear, path);
    ASSERT_TRUE(m);
    ASSERT_EQ(solve(*m, t), 0) << log::take_capture();
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(m->reals()[i], truth[i], 1e-13 * std::fabs(truth[i])) << i;
      EXPECT_NEAR(m->reals()[i], by_hand[i], 1e-13 * std::fabs(by_hand[i])) << i;
    }
  }
}

// The tridiagonal system by the Thomas algorithm (no pivoting needed: diagonally dominant).
std::vector<double> thomas(int n, double t) {
  std::vector<double> c(n), d(n);
  for (int i = 0; i < n; ++i) {
    const double sub = i > 0 ? -1.0 : 0.0, super = -2.0, rhs = 1.0 + t + i % 7;
    const double m = 4.0 - (i > 0 ? sub * c[i - 1] : 0.0);
    c[i] = super / m;
    d[i] = (rhs - (i > 0 ? sub * d[i - 1] : 0.0)) / m;
  }
  std::vector<double> x(n);
  for (int i = n - 1; i >= 0; --i) x[i] = d[i] - (i + 1 < n ? c[i] * x[i + 1] : 0.0);
  return x;
}

// KLU's C interface on the compressed columns of the same matrix.
std::vector<double> klu_direct(int n, double t) {
  std::vector<int> ap{0}, ai;
  std::vector<double> ax, b(n);
  for (int c = 0; c < n; ++c) {
    if (c > 0) ai.push_back(c - 1), ax.push_back(-2.0);  // row c-1 has -2 at column c
    ai.push_back(c), ax.push_back(4.0);
    if (c + 1 < n) ai.push_back(c + 1), ax.push_back(-1.0);  // row c+1 has -1 at column c
    ap.push_back(static_cast<int>(ai.size()));
    b[c] = 1.0 + t + c % 7;
  }
  klu_common common;
  klu_defaults(&common);
  klu_symbolic* symbolic = klu_analyze(n, ap.data(), ai.data(), &common);
  klu_numeric* numeric = klu_factor(ap.data(), ai.data(), ax.data(), symbolic, &common);
  EXPECT_EQ(klu_solve(symbolic, numeric, n, 1, b.data(), &common), 1);
  klu_free_numeric(&numeric, &common);
  klu_free_symbolic(&symbolic, &common);
  return b;
}

TEST_F(KitLinear, ThousandUnknownTridiagonalByKluAgreesWithKluDirectAndThomas) {
  const double t = 0.75;
  const auto direct = klu_direct(1000, t);
  const auto sweep = thomas(1000, t);
  for (const Path& path : {PATHS[3], Path{"kit preference", simflags::Lss::unset, 5}}) {
    SCOPED_TRACE(path.name);
    simflags::set_flags({});
    auto m = path.lss == simflags::Lss::unset
                 ? [&] {
                     auto i = kit::KitInstance::create(qbx_kit_tridiagonal, dir_.path());
                     EXPECT_TRUE(i && (*i)->set_up_linear_systems());
                     return i ? std::move(*i) : nullptr;
                   }()
                 : make(qbx_kit_tridiagonal, path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state()->linearSystems[0].useSparse, 1);
    ASSERT_EQ(solve(*m, t), 0) << log::take_capture();
    const double* x = m->reals() + m->state()->realScalarOffsets[0];
    for (int i = 0; i < 1000; ++i) {
      ASSERT_NEAR(x[i], direct[i], 1e-13 * std::fabs(direct[i])) << i;
      ASSERT_NEAR(x[i], sweep[i], 1e-12 * std::fabs(sweep[i])) << i;
    }
  }
}

TEST_F(KitLinear, SmallTridiagonalOnEveryPathAgreesWithDgesv) {
  constexpr int n = 12;
  const double t = 2.0;
  std::vector<double> a(n * n, 0.0), b(n);
  for (int r = 0; r < n; ++r) {
    if (r > 0) a[(r - 1) * n + r] = -1.0;
    a[r * n + r] = 4.0;
    if (r + 1 < n) a[(r + 1) * n + r] = -2.0;
    b[r] = 1.0 + t + r % 7;
  }
  int info = -1;
  const auto truth = reference_dgesv(a, b, n, &info);
  ASSERT_EQ(info, 0);
  for (const Path& path : PATHS) {
    SCOPED_TRACE(path.name);
    auto m = make(qbx_kit_tridiagonal, path, kit::tridiagonal_contents(n));
    ASSERT_TRUE(m);
    ASSERT_EQ(solve(*m, t), 0) << log::take_capture();
    const double* x = m->reals() + m->state()->realScalarOffsets[0];
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], truth[i], 1e-13 * std::fabs(truth[i])) << i;
  }
}

TEST_F(KitLinear, TornColouredSystemOnEveryPath) {
  const double t = 0.5;
  const double by_hand[4] = {1.0 / 11 * (1 + t), 14.0 / 9 * (1 + t), 8.0 / 11 * (1 + t),
                             10.0 / 9 * (1 + t)};
  for (const Path& path : PATHS) {
    SCOPED_TRACE(path.name);
    auto m = make(qbx_kit_torn_linear, path);
    ASSERT_TRUE(m);
    const LINEAR_SYSTEM_DATA& s = m->state()->linearSystems[0];
    EXPECT_EQ(s.nonZeroCount, 8);  // from the Jacobian's pattern
    ASSERT_NE(s.jacobian, nullptr);
    EXPECT_EQ(s.jacobian->forwardPattern->colorCount, 2);
    const double start[4] = {5, -3, 2, 1};  // one Newton step from anywhere solves it
    for (int i = 0; i < 4; ++i) m->reals()[i] = start[i];
    ASSERT_EQ(solve(*m, t), 0) << log::take_capture();
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(m->reals()[i], by_hand[i], 1e-14) << i;
    EXPECT_EQ(s.failedSolveCount, 0u);
  }
}

qbx_jacobian_column_fn KIT_COLUMN = nullptr;
int COLUMN_CALLS = 0;
int counting_column(SIM_DATA* data, THREAD_DATA* td, JACOBIAN_DATA* jac, JACOBIAN_DATA* extra) {
  ++COLUMN_CALLS;
  return KIT_COLUMN(data, td, jac, extra);
}

// Under reuse the Jacobian and its factors stay, but the residual is evaluated again at the
// current start values and time: one step still lands on the answer of the new time.
TEST_F(KitLinear, TornReuseKeepsTheJacobianAndEvaluatesTheResidualAgain) {
  for (const Path& path : {PATHS[0], PATHS[3]}) {
    SCOPED_TRACE(path.name);
    auto m = make(qbx_kit_torn_linear, path);
    ASSERT_TRUE(m);
    JACOBIAN_DATA* jac = m->state()->linearSystems[0].jacobian;
    ASSERT_NE(jac, nullptr);
    KIT_COLUMN = jac->forwardColumnFunction;
    jac->forwardColumnFunction = counting_column;
    COLUMN_CALLS = 0;
    ASSERT_EQ(solve(*m, 0.0), 0) << log::take_capture();
    EXPECT_EQ(COLUMN_CALLS, 2);  // one call per colour
    m->state()->evalContext = 5;
    m->state()->matrixReuseCount = 1;
    const double start[4] = {-7, 0.5, 3, 12};
    for (int i = 0; i < 4; ++i) m->reals()[i] = start[i];
    ASSERT_EQ(solve(*m, 2.0), 0) << log::take_capture();
    EXPECT_EQ(COLUMN_CALLS, 2);
    const double by_hand[4] = {3.0 / 11, 42.0 / 9, 24.0 / 11, 30.0 / 9};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(m->reals()[i], by_hand[i], 1e-13) << i;
  }
}

}  // namespace
