// The DAE-mode description and the model-exchange derivative solve over the fake engine, on
// models in DAE form with known solutions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <limits>
#include <string>
#include <vector>

#include "quarbel_sim_meta/dae_mode.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
using quarbel_sim_meta::DaeInfo;
using quarbel_sim_meta::JacAInfo;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::fake_engine::FakeEngine;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Layout dae_layout(std::uint32_t n, std::uint32_t m) {
  LayoutCounts c;
  c.states = n;
  c.other_reals = m;
  c.dae_residuals = n + m;
  c.dae_algebraic = m;
  LayoutOptions o;
  o.dae_mode = 1;
  return Layout::build(c, o);
}

// A model in DAE form: unknowns u = (der(x), z) with z in the other reals, residuals written by
// evaluateDAEResiduals through `residuals` (u, x, t) -> F.
class DaeModel {
 public:
  using Residuals = std::function<std::vector<double>(const std::vector<double>& u,
                                                      const std::vector<double>& x, double t)>;
  DaeModel(std::uint32_t n, std::uint32_t m, Residuals f)
      : layout(dae_layout(n, m)), engine(layout), n_(n), m_(m), f_(std::move(f)) {
    state_.swap();
    for (std::uint32_t i = 0; i < m; ++i) dae.algebraic_addresses.push_back(z_at(i));
    engine.define("evaluateDAEResiduals", [this](FakeEngine& e) {
      stages.push_back(e.last_argument());
      if (fail_residuals) return false;
      std::vector<double> u(n_ + m_), x(n_);
      for (std::uint32_t i = 0; i < n_; ++i) {
        x[i] = e.get_f64(layout.real_off + 8 * i);
        u[i] = e.get_f64(layout.real_off + 8 * (n_ + i));
      }
      for (std::uint32_t i = 0; i < m_; ++i) u[n_ + i] = e.get_f64(z_at(i));
      const std::vector<double> r = f_(u, x, e.get_f64(0));
      for (std::uint32_t i = 0; i < r.size(); ++i) e.put_f64(layout.dae_residual_off + 8 * i, r[i]);
      return true;
    });
  }
  ~DaeModel() { state_.swap(); }

  std::uint32_t z_at(std::uint32_t i) const { return layout.real_off + 8 * (2 * n_ + i); }
  void set_states(const std::vector<double>& x) {
    for (std::uint32_t i = 0; i < x.size(); ++i) engine.put_f64(layout.real_off + 8 * i, x[i]);
  }
  double der(std::uint32_t i) { return engine.get_f64(layout.real_off + 8 * (n_ + i)); }
  double z(std::uint32_t i) { return engine.get_f64(z_at(i)); }
  int evaluations() const { return engine.calls("evaluateDAEResiduals"); }

  Layout layout;
  FakeEngine engine;
  DaeInfo dae;
  std::vector<std::int32_t> stages;
  bool fail_residuals = false;

 private:
  d::ThreadState state_;
  std::uint32_t n_, m_;
  Residuals f_;
};

// x' = z, 0 = z + x: der(x) = -x, z = -x.
DaeModel::Residuals linear_pair() {
  return [](const std::vector<double>& u, const std::vector<double>& x, double) {
    return std::vector<double>{u[0] - u[1], u[1] + x[0]};
  };
}

// u = (dx0, dx1, z0, z1): dx0 = z0, dx1 = -2 z1, z0 = x0 x1, z1^3 + z1 = x1. At x = (3, 2):
// z1 = 1, z0 = 6, dx0 = 6, dx1 = -2.
DaeModel::Residuals coupled_four() {
  return [](const std::vector<double>& u, const std::vector<double>& x, double) {
    return std::vector<double>{u[0] - u[2], u[1] + 2 * u[3], u[2] - x[0] * x[1],
                               u[3] * u[3] * u[3] + u[3] - x[1]};
  };
}

// The coupled model's pattern: columns (dx0, dx1) share no row, nor do (z0, z1).
JacAInfo coupled_pattern() {
  JacAInfo j;
  j.size = 4;
  j.column_rows = {{0}, {1}, {0, 2}, {1, 3}};
  j.colour_groups = {{0, 1}, {2, 3}};
  return j;
}

TEST(DaeSolveExplicit, LinearPairGivesTheAnalyticDerivativeAndAlgebraic) {
  for (const double x : {1.0, -2.5, 0.0, 1e6}) {
    SCOPED_TRACE(x);
    DaeModel model(1, 1, linear_pair());
    model.set_states({x});
    model.engine.put_f64(model.z_at(0), 17.0);  // a poor guess
    ASSERT_TRUE(d::dae_solve_explicit(model.engine, 0, model.layout, model.dae));
    const double tol = 1e-8 * std::max(1.0, std::abs(x));
    EXPECT_NEAR(model.der(0), -x, tol);
    EXPECT_NEAR(model.z(0), -x, tol);
    for (const std::int32_t stage : model.stages) EXPECT_EQ(stage, d::EVAL_DYNAMIC);
  }
}

struct PatternCase {
  std::string name;
  std::optional<JacAInfo> pattern;
  std::vector<double> scaling;  // of z0, z1 at the DAE-scaling offset
};

class DaeSolveCoupled : public ::testing::TestWithParam<PatternCase> {};

TEST_P(DaeSolveCoupled, GivesTheAnalyticSolution) {
  const PatternCase& c = GetParam();
  DaeModel model(2, 2, coupled_four());
  model.dae.pattern = c.pattern;
  model.set_states({3.0, 2.0});
  for (std::uint32_t i = 0; i < c.scaling.size(); ++i) {
    model.engine.put_f64(model.layout.dae_scaling_off + 8 * i, c.scaling[i]);
  }
  model.engine.put_f64(model.z_at(1), 0.5);
  ASSERT_TRUE(d::dae_solve_explicit(model.engine, 0, model.layout, model.dae));
  EXPECT_NEAR(model.der(0), 6.0, 1e-8);
  EXPECT_NEAR(model.der(1), -2.0, 1e-8);
  EXPECT_NEAR(model.z(0), 6.0, 1e-8);
  EXPECT_NEAR(model.z(1), 1.0, 1e-8);
}

JacAInfo uncoloured() {
  JacAInfo j = coupled_pattern();
  j.colour_groups = {{0, 1}, {2}};  // column 3 has no colour: no colouring
  return j;
}
JacAInfo row_outside() {
  JacAInfo j = coupled_pattern();
  j.column_rows[3] = {1, 3, 4};  // row 4 does not exist: the pattern is not used
  return j;
}
JacAInfo wrong_size() {
  JacAInfo j = coupled_pattern();
  j.size = 3;
  return j;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, DaeSolveCoupled,
    ::testing::Values(PatternCase{"no_description", std::nullopt, {}},
                      PatternCase{"coloured", coupled_pattern(), {}},
                      PatternCase{"coloured_scaled", coupled_pattern(), {10.0, 0.25}},
                      PatternCase{"unusable_scaling", coupled_pattern(), {-1.0, NaN}},
                      PatternCase{"uncoloured", uncoloured(), {}},
                      PatternCase{"row_outside", row_outside(), {}},
                      PatternCase{"wrong_size", wrong_size(), {}}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

TEST(DaeSolveExplicit, NoResidualsDoNothing) {
  LayoutCounts c;
  c.states = 2;
  FakeEngine engine(Layout::build(c, {}));
  d::ThreadState state;
  state.swap();
  const int writes = engine.write_calls;
  EXPECT_TRUE(d::dae_solve_explicit(engine, 0, engine.layout(), DaeInfo{}));
  EXPECT_EQ(engine.write_calls, writes);
  state.swap();
}

TEST(DaeSolveExplicit, MetadataWithTooFewAlgebraicsIsRefusedBeforeAnyModelCall) {
  DaeModel model(1, 1, linear_pair());
  model.dae.algebraic_addresses.clear();
  const quarbel::Status s = d::dae_solve_explicit(model.engine, 0, model.layout, model.dae);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, d::DAE_LAYOUT_MISMATCH);
  EXPECT_EQ(model.evaluations(), 0);
}

TEST(DaeSolveExplicit, AFailingResidualReturnsItsError) {
  DaeModel model(1, 1, linear_pair());
  model.fail_residuals = true;
  const quarbel::Status s = d::dae_solve_explicit(model.engine, 0, model.layout, model.dae);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, d::ASSERTION_FAILED);
  EXPECT_GE(model.evaluations(), 1);
}

TEST(DaeSolveExplicit, AResidualWithoutRootIsNotSolved) {
  // 0 = z^2 + 1 has no real solution.
  DaeModel model(1, 1, [](const std::vector<double>& u, const std::vector<double>&, double) {
    return std::vector<double>{u[0] - u[1], u[1] * u[1] + 1.0};
  });
  model.set_states({1.0});
  const quarbel::Status s = d::dae_solve_explicit(model.engine, 0, model.layout, model.dae);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, d::DAE_NOT_SOLVED);
}

TEST(DaeSolve, DescribesTheLayoutAndTheAlgebraics) {
  const Layout l = dae_layout(2, 3);
  DaeInfo info;
  info.algebraic_addresses = {40, 48, 56};
  const d::DaeSolve s = d::DaeSolve::create(l, info);
  EXPECT_EQ(s.alg_offsets, (std::vector<std::int32_t>{40, 48, 56}));
  EXPECT_EQ(s.ids, (std::vector<double>{1.0, 1.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(s.residual_count, 5u);
  EXPECT_EQ(s.state_count, 2u);
  EXPECT_EQ(s.residual_offset, l.dae_residual_off);
  EXPECT_EQ(s.state_offset, l.real_off);
}

}  // namespace
