// The fast-state stage solve: the residual over the fast states, the own Newton's ladder and
// candidate search on a model whose Newton step halves the residual, the difference Jacobian,
// the hooked request and the resize.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gbode_stage_models.hpp"
#include "ode_models.hpp"
#include "quarbel_solvers/gbode/multirate.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace hook = quarbel_solvers::gbode::nls_hook;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::test_support::ProductOde;
using quarbel_solvers::test_support::set_newton_flags;
using Vec = std::vector<double>;

constexpr double dbl_max = std::numeric_limits<double>::max();

struct Fixture : ::testing::Test {
  void SetUp() override {
    hook::set_nls_hook(nullptr);
    simflags::set_flags({});
  }
  void TearDown() override {
    hook::set_nls_hook(nullptr);
    simflags::set_flags({});
  }
};

// Four states, fast {1, 3}: f_i = -(i + 1) y_i + y_{(i+1) mod 4}^2.
void four(double, std::span<const double> y, std::span<double> f) {
  for (std::size_t i = 0; i < 4; ++i) f[i] = -double(i + 1) * y[i] + y[(i + 1) % 4] * y[(i + 1) % 4];
}
void four_product(double, std::span<const double> y, std::span<const double> s,
                  std::span<double> out) {
  for (std::size_t i = 0; i < 4; ++i)
    out[i] = -double(i + 1) * s[i] + 2 * y[(i + 1) % 4] * s[(i + 1) % 4];
}

struct FourStage {
  ProductOde model{4, four, four_product};
  Vec known{9, 0.3, 9, -0.2};
  Vec state{0.5, -1, 0.7, -1};  // slow entries 0.5 and 0.7
  std::vector<std::size_t> fast{1, 3};
  gb::MrStage stage;
  Vec derivative = Vec(4, -99.0);
  FourStage() {
    model.rows = {{0, 3}, {0, 1}, {1, 2}, {2, 3}};
    stage.known = known;
    stage.state = state;
    stage.fast_states = fast;
    stage.t = 0.4;
    stage.gamma_h = 0.1;
    stage.scale = 1.0;
  }
};

TEST_F(Fixture, ResidualOverTheFastStatesWithTheSlowHeld) {
  FourStage st;
  const Vec z{0.2, -0.6};
  Vec r(2);
  ASSERT_TRUE(st.stage.residual(st.model, z, r, st.derivative));
  const Vec full{0.5, 0.2, 0.7, -0.6};
  Vec f(4);
  four(0.4, full, f);
  EXPECT_DOUBLE_EQ(r[0], 0.1 * f[1] + 0.3 - 0.2);
  EXPECT_DOUBLE_EQ(r[1], 0.1 * f[3] - 0.2 + 0.6);
  EXPECT_EQ(st.state, full);
  EXPECT_EQ(st.derivative, f);
  ASSERT_EQ(st.model.points.size(), 1u);
  EXPECT_EQ(st.model.points[0], full);
  EXPECT_EQ(st.model.times, Vec{0.4});
  st.model.fail_at = 1;
  EXPECT_FALSE(st.stage.residual(st.model, z, r, st.derivative));
}

TEST_F(Fixture, SolvesTheFastStageAgainstTheRestrictedEquation) {
  for (const bool products : {false, true}) {
    SCOPED_TRACE(products);
    FourStage st;
    gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::kinsol, products, 1e-6);
    g.resize(2);
    const Vec c{0.0, 0.0};
    Vec z(2);
    auto r = g.solve_stage(st.model, st.stage, Vec(4, 1.0), c, c, c, z, st.derivative);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    // The restricted equation holds with the slow entries as they were.
    const Vec full{0.5, z[0], 0.7, z[1]};
    Vec f(4);
    four(0.4, full, f);
    EXPECT_NEAR(0.1 * f[1] + 0.3 - z[0], 0.0, 1e-11);
    EXPECT_NEAR(0.1 * f[3] - 0.2 - z[1], 0.0, 1e-11);
    EXPECT_EQ(st.derivative, f);
    // Every evaluation held the slow states.
    for (const auto& p : st.model.points) {
      EXPECT_EQ(p[0], 0.5);
      EXPECT_EQ(p[2], 0.7);
    }
  }
}

// One fast state with r(z) = z (f = 2z, known 0) and a model whose product claims J = 3: the
// iteration matrix is 2, so each Newton step halves z, accepted at λ = 1.
struct Halving {
  ProductOde model{1,
                   [](double, std::span<const double> y, std::span<double> f) { f[0] = 2 * y[0]; },
                   [](double, std::span<const double>, std::span<const double> s,
                      std::span<double> out) { out[0] = 3 * s[0]; }};
  Vec known{0.0};
  Vec state{0.0};
  std::vector<std::size_t> fast{0};
  gb::MrStage stage;
  Vec derivative{-1.0};
  Halving() {
    stage.known = known;
    stage.state = state;
    stage.fast_states = fast;
    stage.gamma_h = 1.0;
    stage.scale = 1.0;
  }
  // Residual evaluations: every evaluation that is not an assembly's.
  std::size_t residual_evaluations() const {
    return model.points.size() - model.product_times.size();
  }
};

struct LadderCase {
  const char* name;
  std::array<std::int32_t, 4> phases;
  std::int32_t max_steps;
  double c0, c1, c2;
  bool solved;
  std::size_t residual_evaluations;
  std::uint64_t assemblies;
  double z;  // the solution when solved
  friend void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }
};

class FastLadder : public Fixture, public ::testing::WithParamInterface<LadderCase> {};

TEST_P(FastLadder, Phases) {
  const LadderCase& c = GetParam();
  set_newton_flags(1e-6, c.max_steps, c.phases);
  Halving st;
  gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::experimental_kinsol, true, 1e-6);
  g.resize(1);
  Vec z{-5.0};
  auto r = g.solve_stage(st.model, st.stage, Vec{1.0}, Vec{c.c0}, Vec{c.c1}, Vec{c.c2}, z,
                         st.derivative);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, c.solved);
  EXPECT_EQ(st.residual_evaluations(), c.residual_evaluations);
  EXPECT_EQ(g.jacobian_evaluations, c.assemblies);
  if (c.solved) {
    EXPECT_EQ(z[0], c.z);
  }
}

// T = 1e-6 (2^-20 just below it), 10 T = 1e-5 (2^-17). m = 1: K' = max(K, 10). A failing
// phase of K iterations makes 1 + K residual evaluations; a converging one of k iterations
// 1 + k + 1 (the final evaluation). Assemblies: one at the start (phase 1 only without a
// factorisation), then one every p iterations.
INSTANTIATE_TEST_SUITE_P(
    Cases, FastLadder,
    ::testing::Values(
        LadderCase{"phase_four_converges", {10, 3, 1, 1}, 2, 1.0, 0x1p-5, 0x1p-12, true,
                   3 + 11 + 11 + 7, 1 + 4 + 10 + 5, 0x1p-17},
        LadderCase{"phase_one_converges", {10, 3, 1, 1}, 2, 0x1p-19, 1.0, 1.0, true, 3, 1,
                   0x1p-20},
        LadderCase{"phase_one_skipped", {0, 3, 1, 1}, 2, 1.0, 0x1p-5, 0x1p-12, true,
                   11 + 11 + 7, 4 + 10 + 5, 0x1p-17},
        LadderCase{"phase_four_skipped_fails", {10, 3, 1, 0}, 2, 1.0, 0x1p-5, 0x1p-12, false,
                   3 + 11 + 11, 1 + 4 + 10, 0},
        LadderCase{"max_steps_zero_tests_the_start", {10, 3, 1, 1}, 0, 1.0, 0x1p-5, 0x1p-12,
                   true, 1 + 11 + 11 + 7, 1 + 4 + 10 + 5, 0x1p-17},
        LadderCase{"all_phases_zero_never_solve", {0, 0, 0, 0}, 2, 0.0, 0.0, 0.0, false, 0, 0,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlainCase {
  const char* name;
  double c0, c1, nominal;
  bool solved;
  std::uint64_t attempts;
  friend void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }
};

class FastPlain : public Fixture, public ::testing::WithParamInterface<PlainCase> {};

// Each attempt makes 20 halvings (a start z0 ends at z0 2^-20) with one assembly; the levels
// are 1e-12 times 1, 10, 100, 1000, 10000.
TEST_P(FastPlain, CandidatesAndLevels) {
  const PlainCase& c = GetParam();
  Halving st;
  gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::newton, true, 1e-6);
  ASSERT_FALSE(g.ladder);
  EXPECT_EQ(g.newton_tol, 1e-12);
  g.resize(1);
  Vec z{-5.0};
  auto r = g.solve_stage(st.model, st.stage, Vec{c.nominal}, Vec{c.c0}, Vec{c.c1}, Vec{7.0}, z,
                         st.derivative);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, c.solved);
  EXPECT_EQ(g.jacobian_evaluations, c.attempts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FastPlain,
    ::testing::Values(
        PlainCase{"four_candidates_all_fail", 1.0, 0.5, 1.0, false, 20},
        PlainCase{"three_candidates_all_fail", 1.0, 1.0, 1.0, false, 15},
        // The nominal 1e-4 ends at 9.5e-11: met at 100 times, as the fourth candidate.
        PlainCase{"nominal_met_at_one_hundred_times", 1.0, 0.5, 1e-4, true, 12},
        PlainCase{"nominal_met_at_one_hundred_times_equal_starts", 1.0, 1.0, 1e-4, true, 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, StartMeetingTheToleranceTakesNoStepAndRefreshesTheDerivative) {
  Halving st;
  gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::kinsol, true, 1e-6);
  g.resize(1);
  Vec z{-5.0};
  const Vec c{1e-13};
  auto r = g.solve_stage(st.model, st.stage, Vec{1.0}, c, c, c, z, st.derivative);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(z[0], 1e-13);
  EXPECT_EQ(st.derivative[0], 2e-13);
  EXPECT_EQ(st.residual_evaluations(), 2u);  // the start and the final evaluation
  // A failure of that final evaluation is the error of the solve.
  Halving again;
  again.model.fail_at = 2;  // 0 start, 1 assembly, 2 final
  gb::GbfNls h = gb::GbfNls::make(gb::NlsMethod::kinsol, true, 1e-6);
  h.resize(1);
  auto e = h.solve_stage(again.model, again.stage, Vec{1.0}, c, c, c, z, again.derivative);
  EXPECT_FALSE(e);
}

TEST_F(Fixture, ModelFailuresInsideTheIterationOnlyFailTheAttempt) {
  Halving st;
  st.model.fail_at = 0;  // the first start evaluation
  gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::newton, true, 1e-6);
  g.resize(1);
  Vec z{0.0};
  const Vec c0{1e-13}, c1{2e-13};
  auto r = g.solve_stage(st.model, st.stage, Vec{1.0}, c0, c1, c0, z, st.derivative);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(z[0], 2e-13);  // the second candidate
  // A refused product fails every attempt without an error.
  Halving refused;
  refused.model.products_work = false;
  gb::GbfNls h = gb::GbfNls::make(gb::NlsMethod::newton, true, 1e-6);
  h.resize(1);
  auto q = h.solve_stage(refused.model, refused.stage, Vec{1.0}, c0, c1, c0, z,
                         refused.derivative);
  ASSERT_TRUE(q);
  EXPECT_FALSE(*q);
}

TEST_F(Fixture, DifferenceIncrementAtTheMaximumGoesDownwards) {
  for (const bool at_max : {false, true}) {
    SCOPED_TRACE(at_max);
    FourStage st;
    if (at_max) st.model.set_bounds(3, -1e300, -0.5);  // z_1 = -0.5 sits at its maximum
    gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::newton, false, 1e-6);
    g.resize(2);
    const Vec z{0.25, -0.5};
    ASSERT_TRUE(g.assemble_generic(st.model, st.stage, Vec(4, 1.0), z, st.derivative));
    EXPECT_EQ(st.model.contexts, "ja");
    // The fast block is diagonal: the point, then one evaluation for the one colour.
    ASSERT_EQ(g.groups.size(), 1u);
    ASSERT_EQ(st.model.points.size(), 2u);
    const double y = -0.5;
    const double moved = st.model.points[1][3];
    if (at_max) {
      EXPECT_LT(moved, y);
    } else {
      EXPECT_GT(moved, y);
    }
    // The slow states are never perturbed and the state is restored.
    for (const auto& p : st.model.points) {
      EXPECT_EQ(p[0], 0.5);
      EXPECT_EQ(p[2], 0.7);
    }
    EXPECT_EQ(st.state[3], -0.5);
    // The differences match the analytic Jacobian of the fast block.
    const Vec full{0.5, 0.25, 0.7, -0.5};
    Vec J(16);
    for (std::size_t c = 0; c < 4; ++c) {
      Vec s(4, 0.0), out(4);
      s[c] = 1.0;
      four_product(0, full, s, out);
      for (std::size_t r = 0; r < 4; ++r) J[c * 4 + r] = out[r];
    }
    const std::size_t idx[2] = {1, 3};
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t r = 0; r < 2; ++r)
        EXPECT_NEAR(g.jacobian[c * 2 + r], J[idx[c] * 4 + idx[r]], 1e-6) << r << "," << c;
  }
}

TEST_F(Fixture, ResizeDropsTheFactorisationAndRebuildsTheColouring) {
  FourStage st;
  gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::newton, true, 1e-6);
  g.resize(2);
  ASSERT_TRUE(g.assemble_generic(st.model, st.stage, Vec(4, 1.0), Vec{0.1, 0.2}, st.derivative));
  EXPECT_TRUE(g.lu);
  EXPECT_FALSE(g.pattern_dirty);
  // fast {1, 3}: model column 1 lists rows 0, 1 -> fast row 0; column 3 lists 2, 3 -> fast 1.
  EXPECT_EQ(g.col_rows, (hook::Columns{{0}, {1}}));
  EXPECT_EQ(g.groups, (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
  g.resize(3);
  EXPECT_FALSE(g.lu);
  EXPECT_TRUE(g.pattern_dirty);
  EXPECT_EQ(g.jacobian, Vec(9, 0.0));
  const std::vector<std::size_t> fast{0, 1, 2};
  st.stage.fast_states = fast;
  ASSERT_TRUE(
      g.assemble_generic(st.model, st.stage, Vec(4, 1.0), Vec{0.1, 0.2, 0.3}, st.derivative));
  EXPECT_EQ(g.col_rows, (hook::Columns{{0}, {0, 1}, {1, 2}}));
  EXPECT_EQ(g.groups, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1}}));
  g.restart();
  EXPECT_FALSE(g.lu);
}

// A hook that records its request and calls the residual at the start.
struct SeenRequest {
  std::uint32_t slot = 0;
  double time = 0;
  std::uint8_t method = 0;
  Vec x, start, solution, nominal, min, max, residual;
  std::vector<std::int32_t> starts, rows;
  bool jacobian = false;
  Vec jacobian_values;
};
std::vector<SeenRequest> SEEN;
std::int32_t HOOK_ANSWER = 1;

std::int32_t recording_hook(hook::GbNlsRequest& q) {
  SeenRequest s;
  s.slot = q.slot;
  s.time = q.time;
  s.method = q.method;
  s.x.assign(q.x.begin(), q.x.end());
  s.start.assign(q.start.begin(), q.start.end());
  s.solution.assign(q.solution.begin(), q.solution.end());
  s.nominal.assign(q.nominal.begin(), q.nominal.end());
  s.min.assign(q.min.begin(), q.min.end());
  s.max.assign(q.max.begin(), q.max.end());
  s.starts.assign(q.starts.begin(), q.starts.end());
  s.rows.assign(q.rows.begin(), q.rows.end());
  s.residual.assign(q.size, 0.0);
  q.residual(q.x, s.residual);
  s.jacobian = static_cast<bool>(q.jacobian);
  if (q.jacobian) {
    s.jacobian_values.assign(q.rows.size(), 0.0);
    q.jacobian(q.x, s.jacobian_values);
  }
  q.jac_evals = 3;
  SEEN.push_back(std::move(s));
  return HOOK_ANSWER;
}

TEST_F(Fixture, HookedRequestUsesSlotOneAndTheStageTime) {
  SEEN.clear();
  HOOK_ANSWER = 1;
  hook::set_nls_hook(&recording_hook);
  FourStage st;
  st.model.set_nominal(3, 4.0);
  st.model.set_bounds(1, -2.0, 3.0);
  st.stage.scale = 0.75;
  gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::newton, true, 1e-6);
  g.resize(2);
  const Vec c0{0.1, 0.2}, c1{0.3, 0.4}, c2{0.5, 0.6};
  Vec z(2);
  const Vec nominal{1, 2, 3, 4};
  auto r = g.solve_stage(st.model, st.stage, nominal, c0, c1, c2, z, st.derivative);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(SEEN.size(), 1u);
  const SeenRequest& s = SEEN[0];
  EXPECT_EQ(s.slot, 1u);
  EXPECT_EQ(s.time, 0.4);
  EXPECT_EQ(s.method, hook::NEWTON);
  EXPECT_EQ(s.x, c0);
  EXPECT_EQ(s.start, c1);
  EXPECT_EQ(s.solution, c2);
  EXPECT_EQ(s.nominal, (Vec{2, 4}));
  EXPECT_EQ(s.min, (Vec{-2, -1e300}));
  EXPECT_EQ(s.max, (Vec{3, 1e300}));
  // Fast pattern with diagonals: fast column 0 (model 1: rows 0, 1) -> {0}; column 1 (model 3:
  // rows 2, 3) -> {1}.
  EXPECT_EQ(s.starts, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(s.rows, (std::vector<std::int32_t>{0, 1}));
  // The residual at c0 and the iteration matrix gamma_h J - scale I at the stage point.
  const Vec full{0.5, 0.1, 0.7, 0.2};
  Vec f(4);
  four(0.4, full, f);
  EXPECT_DOUBLE_EQ(s.residual[0], 0.1 * f[1] + 0.3 - 0.75 * 0.1);
  EXPECT_DOUBLE_EQ(s.residual[1], 0.1 * f[3] - 0.2 - 0.75 * 0.2);
  ASSERT_TRUE(s.jacobian);
  EXPECT_DOUBLE_EQ(s.jacobian_values[0], 0.1 * -2.0 - 0.75);
  EXPECT_DOUBLE_EQ(s.jacobian_values[1], 0.1 * -4.0 - 0.75);
  EXPECT_EQ(g.jacobian_evaluations, 3u);
  EXPECT_EQ(st.derivative, f);  // of the last residual evaluation the hook asked for
}

TEST_F(Fixture, HookedModelFailureGivesNotANumberAndNoError) {
  SEEN.clear();
  HOOK_ANSWER = 1;
  hook::set_nls_hook(&recording_hook);
  for (const auto method : {gb::NlsMethod::newton, gb::NlsMethod::kinsol}) {
    SCOPED_TRACE(int(method));
    SEEN.clear();
    FourStage st;
    st.model.fail_at = 0;
    gb::GbfNls g = gb::GbfNls::make(method, false, 1e-6);
    g.resize(2);
    const Vec c{0.1, 0.2};
    Vec z(2);
    auto r = g.solve_stage(st.model, st.stage, Vec(4, 1.0), c, c, c, z, st.derivative);
    ASSERT_TRUE(r);
    ASSERT_FALSE(SEEN.empty());
    EXPECT_TRUE(std::isnan(SEEN[0].residual[0]));
    EXPECT_TRUE(std::isnan(SEEN[0].residual[1]));
    EXPECT_FALSE(SEEN[0].jacobian);
    if (method == gb::NlsMethod::newton) {
      EXPECT_FALSE(*r);  // the one call failed although the hook said solved
    } else {
      EXPECT_TRUE(*r);   // the second phase held
      EXPECT_EQ(SEEN.size(), 2u);
      EXPECT_FALSE(std::isnan(SEEN[1].residual[0]));
    }
  }
}

TEST_F(Fixture, HookedLadderWithAllPhasesZeroNeverCallsTheHook) {
  SEEN.clear();
  hook::set_nls_hook(&recording_hook);
  set_newton_flags(std::nullopt, std::nullopt, std::array<std::int32_t, 4>{0, 0, 0, 0});
  FourStage st;
  gb::GbfNls g = gb::GbfNls::make(gb::NlsMethod::experimental_kinsol, true, 1e-6);
  g.resize(2);
  const Vec c{0.1, 0.2};
  Vec z(2);
  auto r = g.solve_stage(st.model, st.stage, Vec(4, 1.0), c, c, c, z, st.derivative);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(SEEN.empty());
}

}  // namespace
