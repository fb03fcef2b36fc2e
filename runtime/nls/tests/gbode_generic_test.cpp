// The integrator's generic stage-equation solve through the installed stage solve of this
// library: the requests each ladder phase sends, the retry lines, the failure latch, the
// per-stage scaling of a fully implicit system and the solution against KINSOL called directly.
#include <gtest/gtest.h>
#include <kinsol/kinsol.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gbode_stage_models.hpp"
#include "ode_models.hpp"
#include "quarbel_nls/gbode.hpp"
#include "quarbel_nls/solver_caches.hpp"
#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/sundials_compat.hpp"
#include "solver_testkit.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace hook = quarbel_solvers::gbode::nls_hook;
namespace tb = quarbel_solvers::gbode::tableau;
namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_GBODE_NLS;
using quarbel_solvers::LOG_STDOUT;
using quarbel_solvers::test_support::ProductOde;
using quarbel_solvers::test_support::radau2;
using quarbel_solvers::test_support::squares;
using quarbel_solvers::test_support::squares_product;
using Vec = std::vector<double>;

constexpr double dbl_max = std::numeric_limits<double>::max();

// What one hook call received.
struct Seen {
  std::uint8_t method = 0;
  double ftol = -1, time = -1;
  std::uint32_t max_iters = 0, max_setup_calls = 0, slot = 0;
  std::uint8_t no_init_setup = 0;
  std::size_t size = 0;
  bool jacobian = false;
  // Copies, not views: the solve that follows writes q.solution, and a view would then show the
  // result instead of what came in.
  Vec x, start, solution, nominal, min, max;
};

// forward runs the real solve; fail reports failure and touches nothing; write_and_fail also
// spoils the solution vector; evaluate_and_succeed makes one residual call and claims success
// whatever came of it.
enum class Mode { forward, fail, write_and_fail, evaluate_and_succeed };

// The hook is installed as a plain function pointer and cannot capture anything, so the test
// steers it and reads it back through these globals. SetUp resets MODE and SEEN but not
// LAST_RESIDUAL, which has meaning only after an evaluate_and_succeed call.
Mode MODE = Mode::forward;
std::vector<Seen> SEEN;
Vec LAST_RESIDUAL;

// Records the request, then solves it with the library's stage solve or answers as MODE says.
std::int32_t recording_hook(hook::GbNlsRequest& q) {
  Seen s;
  s.method = q.method;
  s.ftol = q.ftol;
  s.time = q.time;
  s.max_iters = q.max_iters;
  s.max_setup_calls = q.max_setup_calls;
  s.slot = q.slot;
  s.no_init_setup = q.no_init_setup;
  s.size = q.size;
  s.jacobian = static_cast<bool>(q.jacobian);
  s.x.assign(q.x.begin(), q.x.end());
  s.start.assign(q.start.begin(), q.start.end());
  s.solution.assign(q.solution.begin(), q.solution.end());
  s.nominal.assign(q.nominal.begin(), q.nominal.end());
  s.min.assign(q.min.begin(), q.min.end());
  s.max.assign(q.max.begin(), q.max.end());
  SEEN.push_back(std::move(s));
  switch (MODE) {
    case Mode::forward:
      return quarbel_nls::gbode::solve(q);
    case Mode::fail:
      return 0;
    case Mode::write_and_fail:
      // The request is already in SEEN, so the first call writes 43, the second 44 and the third
      // 45. The value tells which attempt last wrote the vector.
      std::fill(q.solution.begin(), q.solution.end(), 42.0 + double(SEEN.size()));
      return 0;
    case Mode::evaluate_and_succeed:
      LAST_RESIDUAL.assign(q.size, 0.0);
      q.residual(q.x, LAST_RESIDUAL);
      std::copy(q.x.begin(), q.x.end(), q.solution.begin());
      return 1;
  }
  return 0;
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    nls_test::reset_flags();
    simflags::set_flags({});
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    MODE = Mode::forward;
    SEEN.clear();
    // Flags, mask and hook live outside the test object, so TearDown must undo them or the next
    // test would inherit this hook.
    hook::set_nls_hook(&recording_hook);
  }
  void TearDown() override {
    hook::set_nls_hook(nullptr);
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    simflags::set_flags({});
  }
};

// A two-unknown stage equation that the tests expect to solve to (0.3, 0.3). The three starts
// differ, so a recorded x shows which one a phase used. x begins at -7, which matches none of
// them: the solve loads the third start over it before the hook runs.
struct SquaresStage {
  ProductOde model{2, squares, squares_product};
  Vec known{0.21, -0.09};
  gb::StageResidual res;
  Vec first{0.2, 0.2}, second{0.25, 0.25}, third{0.1, 0.1};
  Vec x{-7, -7};
  SquaresStage() {
    model.rows = {{0, 1}, {1}};
    model.colours = {{0}, {1}};
    res.known = known;
    res.gamma_h = 1.0;
  }
  gb::GenericSolve solve(gb::GbNlsGeneric& g) {
    return g.solve(model, res, 0.0, {first, second, third}, Vec{1.0, 1.0}, x);
  }
};

TEST_F(Fixture, NewtonMakesOneCallWithTheSolversDefaults) {
  // The stream for retry lines must be on, otherwise the empty capture below would prove nothing.
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (std::uint64_t{1} << LOG_GBODE_NLS));
  SquaresStage st;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::newton, false);
  qbxlog::start_capture();
  const gb::GenericSolve r = st.solve(g);
  EXPECT_EQ(qbxlog::take_capture(), "");
  EXPECT_FALSE(r.failed);
  ASSERT_EQ(SEEN.size(), 1u);
  const Seen& s = SEEN[0];
  EXPECT_EQ(s.method, hook::NEWTON);
  // Zeros stand for the solver's own defaults here; unlike the KINSOL methods, newton sends no
  // tolerance or limits and has no ladder of retries.
  EXPECT_EQ(s.ftol, 0.0);
  EXPECT_EQ(s.max_iters, 0u);
  EXPECT_EQ(s.max_setup_calls, 0u);
  EXPECT_EQ(s.no_init_setup, 0);
  EXPECT_EQ(s.slot, 0u);
  EXPECT_EQ(s.time, 0.0);
  EXPECT_EQ(s.x, st.first);
  EXPECT_EQ(s.start, st.second);
  EXPECT_EQ(s.solution, st.third);  // the third start is the solution vector's content
  EXPECT_FALSE(s.jacobian);
  // The damped Newton stops at |F| <= 1e-6.
  EXPECT_NEAR(st.x[0], 0.3, 1e-5);
  EXPECT_NEAR(st.x[1], 0.3, 1e-5);
}

TEST_F(Fixture, KinsolWithoutPhaseOneStartsWithTheWideLimit) {
  // The flags reset the log mask.
  quarbel_solvers::test_support::set_newton_flags(std::nullopt, 2,
                                                  std::array<std::int32_t, 4>{0, 3, 1, 1});
  // Has to come after the flags are set, or the stream would be off again.
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK | (std::uint64_t{1} << LOG_GBODE_NLS));
  MODE = Mode::fail;
  SquaresStage st;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::kinsol, false);
  qbxlog::start_capture();
  EXPECT_TRUE(st.solve(g).failed);
  const std::string log = qbxlog::take_capture();
  // That line announces phase 2 as a retry after phase 1; with phase 1 dropped there is nothing to
  // retry. The line for phase 3 still appears.
  EXPECT_EQ(log.find("updated Jacobian"), std::string::npos) << log;
  EXPECT_NE(log.find("extrapolated start value"), std::string::npos) << log;
  ASSERT_EQ(SEEN.size(), 3u);
  EXPECT_EQ(SEEN[0].x, st.first);
  EXPECT_EQ(SEEN[0].max_iters, 20u);  // max(M, 10 N) = max(2, 20)
  EXPECT_EQ(SEEN[0].max_setup_calls, 3u);
  // Phase 2 asks for a new Jacobian even when it is the first attempt.
  EXPECT_EQ(SEEN[0].no_init_setup, 0);
}

TEST_F(Fixture, LadderRequestsPhaseByPhase) {
  quarbel_solvers::test_support::set_newton_flags(1e-9, 30, std::nullopt);
  MODE = Mode::write_and_fail;
  SquaresStage st;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::experimental_kinsol, true);
  EXPECT_TRUE(st.solve(g).failed);
  ASSERT_EQ(SEEN.size(), 4u);
  // Phases 1 and 2 share the first start, phase 3 takes the second, and phase 4 takes what the
  // solution vector holds, here the 45 written by the third call.
  const std::array<Vec, 4> starts{st.first, st.first, st.second, Vec(2, 45.0)};
  // Only the last phase relaxes the tolerance, by a factor of ten.
  const std::array<double, 4> tols{1e-9, 1e-9, 1e-9, 1e-8};
  const std::array<std::uint32_t, 4> limits{30, 30, 30, 30};  // M = 30 > 10 N
  // Phase 1 uses M and the later phases max(M, 10 N) = max(30, 20), so raising M above 20 makes
  // the limits equal.
  const std::array<std::uint32_t, 4> periods{10, 3, 1, 1};
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(SEEN[k].method, hook::EXPERIMENTAL_KINSOL);
    // Phase 4 starts from a copy of x, which the hook overwrote in phase 3.
    EXPECT_EQ(SEEN[k].x, starts[k]);
    EXPECT_EQ(SEEN[k].start, st.second);
    EXPECT_DOUBLE_EQ(SEEN[k].ftol, tols[k]);
    EXPECT_EQ(SEEN[k].max_iters, limits[k]);
    EXPECT_EQ(SEEN[k].max_setup_calls, periods[k]);
    // Only phase 1 asks to keep the Jacobian left from an earlier solve; each retry starts with a
    // fresh one.
    EXPECT_EQ(SEEN[k].no_init_setup, k == 0 ? 1 : 0);
    EXPECT_TRUE(SEEN[k].jacobian);
  }
  EXPECT_EQ(SEEN[0].solution, st.third);
}

TEST_F(Fixture, PhaseFourStartsFromTheThirdStartWhenTheHookLeftX) {
  MODE = Mode::fail;
  SquaresStage st;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::kinsol, false);
  EXPECT_TRUE(st.solve(g).failed);
  ASSERT_EQ(SEEN.size(), 4u);
  // With this hook nothing overwrites the solution vector, so it still holds the third start that
  // was loaded before phase 1.
  EXPECT_EQ(SEEN[3].x, st.third);
  EXPECT_EQ(SEEN[0].max_iters, 20u);   // M = 20 by default
  EXPECT_EQ(SEEN[1].max_iters, 20u);   // 10 N = 20
  EXPECT_DOUBLE_EQ(SEEN[3].ftol, 1e-11);  // 10 T, T = 1e-12
}

struct StreamCase {
  const char* name;
  bool nls_stream, stdout_stream;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case name instead of
  // the raw bytes of the struct.
  friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

class LadderLines : public Fixture, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(LadderLines, AppearOnlyOnActiveStreams) {
  const StreamCase& c = GetParam();
  // The stdout bit is cleared first, so that a case without it really runs with that stream off
  // whatever the default mask contains.
  std::uint64_t mask = quarbel_solvers::DEFAULT_LOG_MASK & ~(std::uint64_t{1} << LOG_STDOUT);
  if (c.nls_stream) mask |= std::uint64_t{1} << LOG_GBODE_NLS;
  if (c.stdout_stream) mask |= std::uint64_t{1} << LOG_STDOUT;
  qbxlog::set_mask(mask);
  MODE = Mode::fail;
  SquaresStage st;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::kinsol, false);
  qbxlog::start_capture();
  EXPECT_TRUE(st.solve(g).failed);
  const std::string log = qbxlog::take_capture();
  const auto has = [&](const char* text) { return log.find(text) != std::string::npos; };
  // The search is for the exact text, including the full stop after "failed" here and the comma in
  // the other two lines.
  EXPECT_EQ(has("GBODE: Solution of NLS failed. Try with updated Jacobian."), c.nls_stream);
  EXPECT_EQ(has("GBODE: Solution of NLS failed, Try with extrapolated start value."),
            c.nls_stream);
  // The last retry accepts a less accurate result, and its line goes to the stdout stream, so it
  // shows even when the solver's own stream is off.
  EXPECT_EQ(has("GBODE: Solution of NLS failed, Try with less accuracy."), c.stdout_stream);
  // Order can be compared only when all three lines are present; a missing one would give npos.
  if (c.nls_stream && c.stdout_stream) {
    EXPECT_LT(log.find("updated Jacobian"), log.find("extrapolated"));
    EXPECT_LT(log.find("extrapolated"), log.find("less accuracy"));
  }
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Streams, LadderLines,
                         ::testing::Values(StreamCase{"none", false, false},
                                           StreamCase{"nls_only", true, false},
                                           StreamCase{"stdout_only", false, true},
                                           StreamCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, SuccessAfterAModelFailureCountsAsFailed) {
  MODE = Mode::evaluate_and_succeed;
  SquaresStage st;
  // fail_at is a zero-based index into the model's evaluations. The hook still returns 1, so the
  // failure can only be noticed by the solver's own record of the model call, and that record must
  // be cleared before phase 2.
  st.model.fail_at = 0;  // the first residual evaluation of the first attempt
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::kinsol, false);
  EXPECT_FALSE(st.solve(g).failed);
  ASSERT_EQ(SEEN.size(), 2u);  // phase 1 failed although the hook said solved; phase 2 holds
  // LAST_RESIDUAL now comes from phase 2, whose evaluation worked.
  for (const double v : LAST_RESIDUAL) EXPECT_FALSE(std::isnan(v));
  // Without a ladder the one attempt fails.
  SEEN.clear();
  // The log keeps growing across solves, so its current size is the index of the next evaluation,
  // the one the single newton attempt will make.
  st.model.fail_at = st.model.log.size();
  gb::GbNlsGeneric once = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::newton, false);
  EXPECT_TRUE(st.solve(once).failed);
  ASSERT_EQ(SEEN.size(), 1u);
  // A failed model evaluation hands the nonlinear solver NaN residuals rather than stale or zero
  // values.
  for (const double v : LAST_RESIDUAL) EXPECT_TRUE(std::isnan(v));
}

// KINSOL itself meets the poisoned residual: the attempt ends (no endless line search on
// values that are not finite) and the next phase solves.
TEST_F(Fixture, ModelFailureInsideKinsolEndsTheAttempt) {
  for (const auto method : {gb::NlsMethod::kinsol, gb::NlsMethod::experimental_kinsol}) {
    SCOPED_TRACE(int(method));
    SEEN.clear();
    SquaresStage st;
    // Index 2 is the third evaluation, so KINSOL has already started when the residual turns to
    // NaN. The index is passed only once, which lets phase 2 run undisturbed and gives two
    // requests.
    st.model.fail_at = 2;  // during the first attempt's iterations
    gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, method, true);
    EXPECT_FALSE(st.solve(g).failed);
    EXPECT_EQ(SEEN.size(), 2u);
    EXPECT_NEAR(st.x[0], 0.3, 1e-11);
  }
}

TEST_F(Fixture, RefusedProductPoisonsTheAttempt) {
  SquaresStage st;
  st.model.products_work = false;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::kinsol, true);
  // Each phase needs a Jacobian and the model refuses the products that build it, so no phase can
  // succeed and the ladder runs through all four.
  EXPECT_TRUE(st.solve(g).failed);
  EXPECT_EQ(SEEN.size(), 4u);
}

TEST_F(Fixture, ReportedEvaluationsAreCounted) {
  SquaresStage st;
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, gb::NlsMethod::kinsol, true);
  ASSERT_FALSE(st.solve(g).failed);
  EXPECT_GT(g.jacobian_evaluations, 0u);
  // The model logs each product separately. The columns fall into two colours, so one Jacobian
  // costs two products: six logged times would mean three evaluations.
  EXPECT_EQ(g.jacobian_evaluations, st.model.product_times.size() / 2);  // two colours a call
  EXPECT_NEAR(st.x[0], 0.3, 1e-11);
  EXPECT_NEAR(st.x[1], 0.3, 1e-11);
}

// A first solve on a fresh slot that asks to keep the solver's last Jacobian: there is none, so
// the solver sets up as usual and solves.
TEST_F(Fixture, FirstAttemptOnAFreshSlotSetsUp) {
  for (const auto method : {gb::NlsMethod::kinsol, gb::NlsMethod::experimental_kinsol}) {
    SCOPED_TRACE(int(method));
    // SetUp runs once per test, not once per loop pass, so the second method needs its own reset
    // before its first solve.
    nls_test::reset_flags();
    SEEN.clear();
    SquaresStage st;
    gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 2, method, true);
    ASSERT_FALSE(st.solve(g).failed);
    ASSERT_EQ(SEEN.size(), 1u);
    EXPECT_EQ(SEEN[0].no_init_setup, 1);
    EXPECT_GT(g.jacobian_evaluations, 0u);
    EXPECT_NEAR(st.x[0], 0.3, 1e-11);
    // The next solve reuses the slot's Jacobian.
    st.first = {0.29, 0.29};
    ASSERT_FALSE(st.solve(g).failed);
    // SEEN was not cleared, so 2 means one request per solve: the second one also succeeded in
    // phase 1, without a retry.
    EXPECT_EQ(SEEN.size(), 2u);
    EXPECT_NEAR(st.x[1], 0.3, 1e-11);
  }
}

// ---------------------------------------------------------------------------------------------
// A fully implicit step.

// A stiff nonlinear pair: f0 = -50 (x0 - cos x1), f1 = -x1 + x0^2.
void stiff(double, std::span<const double> x, std::span<double> f) {
  f[0] = -50.0 * (x[0] - std::cos(x[1]));
  f[1] = -x[1] + x[0] * x[0];
}
void stiff_product(double, std::span<const double> x, std::span<const double> s,
                   std::span<double> out) {
  // Jacobian times s, written out by hand. With s = (1, 0) it yields the first column, (-50, 2
  // x0); it must be kept in step with stiff, as DirectKinsol's matrix must be.
  out[0] = -50.0 * s[0] - 50.0 * std::sin(x[1]) * s[1];
  out[1] = 2 * x[0] * s[0] - s[1];
}

TEST_F(Fixture, FullyImplicitScalesAndBoundsRepeatPerStage) {
  MODE = Mode::fail;
  const tb::Tableau tab = radau2();
  ProductOde model(2, stiff, stiff_product);
  model.set_nominal(0, 2.0);
  model.set_nominal(1, 3.0);
  model.set_bounds(0, -4.0, 5.0);
  model.set_bounds(1, -6.0, 7.0);
  const Vec y_old{0.8, 0.2};
  gb::IrkResidual res = gb::IrkResidual::make(tab, y_old, 0.0, 0.05);
  // Two states and two stages make 4 unknowns, stored stage by stage: both states of stage 0, then
  // both of stage 1.
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 4, gb::NlsMethod::newton, false);
  const Vec rep{0.8, 0.2, 0.8, 0.2};
  Vec x(4);
  const Vec nominal{2.0, 3.0};
  EXPECT_TRUE(g.solve(model, res, 0.0, {rep, rep, rep}, nominal, x).failed);
  ASSERT_EQ(SEEN.size(), 1u);
  EXPECT_EQ(SEEN[0].size, 4u);
  // Nominal values and bounds are given per state and must repeat for each stage in that layout.
  EXPECT_EQ(SEEN[0].nominal, (Vec{2, 3, 2, 3}));
  EXPECT_EQ(SEEN[0].min, (Vec{-4, -6, -4, -6}));
  EXPECT_EQ(SEEN[0].max, (Vec{5, 7, 5, 7}));
  // Lists shorter than the states give 1 and the widest bounds.
  SEEN.clear();
  // Leaves attributes for state 0 only, and the nominal list passed below is cut to one entry as
  // well. The defaults must then turn up at positions 1 and 3, the second state of each stage.
  model.truncate_attributes(1, 1);
  gb::GbNlsGeneric h = gb::GbNlsGeneric::make(2, 4, gb::NlsMethod::newton, false);
  EXPECT_TRUE(h.solve(model, res, 0.0, {rep, rep, rep}, Vec{2.0}, x).failed);
  ASSERT_EQ(SEEN.size(), 1u);
  EXPECT_EQ(SEEN[0].nominal, (Vec{2, 1, 2, 1}));
  EXPECT_EQ(SEEN[0].min, (Vec{-4, -dbl_max, -4, -dbl_max}));
  EXPECT_EQ(SEEN[0].max, (Vec{5, dbl_max, 5, dbl_max}));
}

// KINSOL on the same stage equations, dense, with the analytic Jacobian of F.
struct DirectKinsol {
  // Not owned: the tableau must outlive this object.
  const tb::Tableau* tab;
  Vec y_old;
  double h;
  static int residual(N_Vector u, N_Vector f, void* data) {
    auto* self = static_cast<DirectKinsol*>(data);
    const double* Y = N_VGetArrayPointer(u);
    double* F = N_VGetArrayPointer(f);
    const auto& a = self->tab->a;
    double K[2][2];
    // Both stage slopes are computed first, because the residual of either stage uses them both.
    for (int l = 0; l < 2; ++l) {
      Vec k(2);
      stiff(0.0, std::span<const double>(Y + 2 * l, 2), k);
      K[l][0] = k[0], K[l][1] = k[1];
    }
    // F_j = y_old - Y_j + h (a_j0 K_0 + a_j1 K_1). The coefficients are stored row by row, so a[2
    // * j + l] is the weight of slope l in stage j.
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i)
        F[2 * j + i] = self->y_old[i] - Y[2 * j + i] +
                       self->h * (a[2 * j] * K[0][i] + a[2 * j + 1] * K[1][i]);
    return 0;
  }
  static int jacobian(N_Vector u, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector) {
    auto* self = static_cast<DirectKinsol*>(data);
    const double* Y = N_VGetArrayPointer(u);
    const auto& a = self->tab->a;
    for (int l = 0; l < 2; ++l) {
      const double x0 = Y[2 * l], x1 = Y[2 * l + 1];
      const double d[2][2] = {{-50.0, -50.0 * std::sin(x1)}, {2 * x0, -1.0}};  // [row][col]
      // Block (j, l) is h a_jl times the derivative of the model at stage l, minus the identity
      // when j = l. For j = 0, l = 1, r = 1, c = 0 this sets J(1, 2) = h a[1] 2 x0, with x0 taken
      // from Y[2].
      for (int j = 0; j < 2; ++j)
        for (int r = 0; r < 2; ++r)
          for (int c = 0; c < 2; ++c)
            SM_ELEMENT_D(J, 2 * j + r, 2 * l + c) =
                self->h * a[2 * j + l] * d[r][c] - ((j == l && r == c) ? 1.0 : 0.0);
    }
    return 0;
  }
  Vec solve(const Vec& start, double ftol, long max_iters, long setup_calls) {
    SUNContext ctx = nullptr;
    EXPECT_EQ(quarbel_solvers::sundials_compat::context_create(&ctx), 0);
    N_Vector u = N_VNew_Serial(4, ctx), scale = N_VNew_Serial(4, ctx);
    for (int i = 0; i < 4; ++i) NV_Ith_S(u, i) = start[i];
    // Unit scaling for both the unknowns and the residual, so ftol applies to the plain residual
    // values.
    N_VConst(1.0, scale);
    SUNMatrix J = SUNDenseMatrix(4, 4, ctx);
    SUNLinearSolver ls = SUNLinSol_Dense(u, J, ctx);
    void* mem = KINCreate(ctx);
    EXPECT_EQ(KINInit(mem, residual, u), KIN_SUCCESS);
    KINSetUserData(mem, this);
    // The linear solver must be attached before KINSetJacFn, which otherwise has no solver
    // interface to store the function in and returns an error.
    KINSetLinearSolver(mem, ls, J);
    KINSetJacFn(mem, jacobian);
    KINSetFuncNormTol(mem, ftol);
    KINSetNumMaxIters(mem, max_iters);
    KINSetMaxSetupCalls(mem, setup_calls);
    const int flag = KINSol(mem, u, KIN_LINESEARCH, scale, scale);
    // KINSOL reports errors as negative values; zero and the positive codes are accepted here.
    EXPECT_GE(flag, 0);
    // Copied out before u is destroyed. The context goes last, since the other objects were
    // created in it.
    Vec out(NV_DATA_S(u), NV_DATA_S(u) + 4);
    KINFree(&mem);
    SUNLinSolFree(ls);
    SUNMatDestroy(J);
    N_VDestroy(u);
    N_VDestroy(scale);
    SUNContext_Free(&ctx);
    return out;
  }
};

struct KinsolCase {
  const char* name;
  gb::NlsMethod method;
  bool products;
  friend void PrintTo(const KinsolCase& c, std::ostream* os) { *os << c.name; }
};

// Inherits Fixture so that each case runs with the recording hook in forward mode, which passes
// the request to the library's stage solve.
class AgainstDirectKinsol : public Fixture, public ::testing::WithParamInterface<KinsolCase> {};

TEST_P(AgainstDirectKinsol, FullyImplicitStagesAgree) {
  const KinsolCase& c = GetParam();
  const tb::Tableau tab = radau2();
  ProductOde model(2, stiff, stiff_product);
  // Both equations depend on both states.
  model.rows = {{0, 1}, {0, 1}};
  const Vec y_old{0.8, 0.2};
  const double h = 0.05;
  gb::IrkResidual res = gb::IrkResidual::make(tab, y_old, 0.0, h);
  gb::GbNlsGeneric g = gb::GbNlsGeneric::make(2, 4, c.method, c.products);
  const Vec rep{0.8, 0.2, 0.8, 0.2};
  Vec x(4);
  ASSERT_FALSE(g.solve(model, res, 0.0, {rep, rep, rep}, Vec{1.0, 1.0}, x).failed);
  DirectKinsol direct{&tab, y_old, h};
  // The same settings as phase 1 by default: tolerance 1e-12, 20 iterations and a Jacobian period
  // of 10, from the same start.
  const Vec want = direct.solve(rep, 1e-12, 20, 10);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(x[i], want[i], 1e-10) << i;
  // And the stage equations hold.
  Vec f(4);
  // Agreement alone could hide an error common to both solves, so the solution is also put back
  // into the integrator's residual. The limit of 1e-11 is ten times the tolerance.
  ASSERT_TRUE(res.eval(model, x, f));
  for (const double v : f) EXPECT_LT(std::fabs(v), 1e-11);
}

// Two methods, each with a Jacobian from differences of the residual and from model products.
INSTANTIATE_TEST_SUITE_P(
    Methods, AgainstDirectKinsol,
    ::testing::Values(KinsolCase{"kinsol_differences", gb::NlsMethod::kinsol, false},
                      KinsolCase{"kinsol_products", gb::NlsMethod::kinsol, true},
                      KinsolCase{"experimental_differences", gb::NlsMethod::experimental_kinsol,
                                 false},
                      KinsolCase{"experimental_products", gb::NlsMethod::experimental_kinsol,
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
