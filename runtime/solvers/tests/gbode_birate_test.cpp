// The two-rate mode of the integration record: set-up of the fast-state integrator, the
// selection of fast states, the inner integration over each slow step with its slow cache,
// events inside it, the fast-state step by method family, and the statistics.
//
// The models evaluate selectively: Ode::eval_fast computes only the selected states and writes
// NaN into every other entry, so that any use of an undefined slow derivative shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ode_models.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/gbode/ctrl.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_SOLVER;
using quarbel_solvers::LOG_STATS;
using quarbel_solvers::LOG_STDOUT;
using Vec = std::vector<double>;
using Pairs = std::vector<simflags::NamedText>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

void install(const Pairs& pairs, std::uint64_t streams = 0, bool no_root_finding = false) {
  simflags::SimFlags flags;
  flags.gb_options = pairs;
  flags.noRootFinding = no_root_finding;
  flags.log_mask = quarbel_solvers::DEFAULT_LOG_MASK | streams;
  simflags::set_flags(std::move(flags));
}

std::uint64_t bit(int stream) { return std::uint64_t{1} << stream; }

struct Fixture : ::testing::Test {
  void TearDown() override {
    simflags::set_flags({});
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  }
};

// A model with selective evaluation: the right-hand side of all states, evaluated in full by
// eval and for the selected states only by eval_fast.
class SelectiveOde : public quarbel_solvers::test_support::PlainOde {
 public:
  using Fn = std::function<void(double, std::span<const double>, std::span<double>)>;

  SelectiveOde(std::size_t n, Fn rhs, std::size_t nzc = 0, Fn zc = {})
      : PlainOde(n, 1.0, 1e300, -1e300), n_(n), nzc_(nzc), rhs_(std::move(rhs)),
        zc_(std::move(zc)), scratch_(n) {}

  std::uint64_t full_calls = 0, fast_calls = 0, select_calls = 0;
  std::vector<std::size_t> selected;
  std::vector<double> fast_times;          // time of every eval_fast
  std::function<bool(double)> nan_fast;    // NaN derivatives from this time on
  Fn after_full;                           // may rewrite the result of each full evaluation

  quarbel::Status eval(double t, std::span<const double> x, std::span<double> xdot) override {
    ++calls_;
    ++full_calls;
    rhs_(t, x.first(n_), xdot.first(n_));
    if (after_full) after_full(t, x.first(n_), xdot.first(n_));
    return {};
  }
  quarbel::Status eval_fast(double t, std::span<const double> x, std::span<double> xdot) override {
    ++calls_;
    ++fast_calls;
    fast_times.push_back(t);
    rhs_(t, x.first(n_), scratch_);
    std::fill(xdot.begin(), xdot.begin() + static_cast<std::ptrdiff_t>(n_), nan);
    const bool poison = nan_fast && nan_fast(t);
    for (const std::size_t i : selected) xdot[i] = poison ? nan : scratch_[i];
    return {};
  }
  void select_fast_states(std::span<const std::size_t> states) override {
    ++select_calls;
    selected.assign(states.begin(), states.end());
  }
  quarbel::Status eval_zc(double t, std::span<const double> x, std::span<double> z) override {
    if (nzc_ > 0) zc_(t, x.first(n_), z.first(nzc_));
    return {};
  }
  quarbel::Result<bool> accept(double, std::span<const double>, std::span<double>,
                               std::span<double>) override {
    return false;
  }

 private:
  std::size_t n_, nzc_;
  Fn rhs_, zc_;
  std::vector<double> scratch_;
};

// Eight slow decaying modes y_i' = -mu_i y_i (i < 8) and a fast oscillator (x, v) = (y_8, y_9)
// driven by the first: x' = w v, v' = -w x + y_0.
constexpr double omega = 30.0;
double mu(std::size_t i) { return 0.2 + 0.1 * static_cast<double>(i); }
const Vec linear_start{1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.5, 0.0};

void linear_rhs(double, std::span<const double> y, std::span<double> f) {
  for (std::size_t i = 0; i < 8; ++i) f[i] = -mu(i) * y[i];
  f[8] = omega * y[9];
  f[9] = -omega * y[8] + y[0];
}

Vec linear_exact(double t) {
  Vec y(10);
  for (std::size_t i = 0; i < 8; ++i) y[i] = linear_start[i] * std::exp(-mu(i) * t);
  const double m = mu(0), a = linear_start[0], d = m * m + omega * omega;
  const double A = a * omega / d, B = -m * a / d;
  const double c = linear_start[8] - A, s = linear_start[9] - B;
  y[8] = A * std::exp(-m * t) + c * std::cos(omega * t) + s * std::sin(omega * t);
  y[9] = B * std::exp(-m * t) + s * std::cos(omega * t) - c * std::sin(omega * t);
  return y;
}

// Two-way nonlinear coupling: the slow states feel the first fast state, and two fast scalar
// states relax quickly towards fast forcings by slow states.
void nonlinear_rhs(double t, std::span<const double> y, std::span<double> f) {
  for (std::size_t i = 0; i < 8; ++i) f[i] = -mu(i) * y[i] + 0.05 * y[8] * y[8] - 0.02 * y[i] * y[i];
  f[8] = 30.0 * (y[0] * std::cos(12.0 * t) - y[8]) - y[8] * y[8] * y[8];
  f[9] = 20.0 * (y[1] * std::sin(9.0 * t) - y[9]) + 0.5 * y[8] * y[9];
}

gb::BuildDags prepared(std::vector<bool>* calls = nullptr) {
  return [calls](bool implicit) -> std::uint8_t {
    if (calls) calls->push_back(implicit);
    return 1;
  };
}

gb::Gbode make(std::size_t n, double tol, double t_stop, double h_init, std::size_t nzc = 0) {
  auto made = gb::Gbode::make(n, nzc, 0, false, false, {tol, tol}, prepared());
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
  gb::Gbode g = std::move(*made);
  g.t_stop = t_stop;
  g.h_init = h_init;
  return g;
}

// Steps from 0 to t_end through output points every dt, as the driver does.
Vec integrate(gb::Gbode& g, quarbel_solvers::Ode& ode, Vec y, double t_end, double dt) {
  double time = 0.0;
  const long outputs = std::lround(t_end / dt);
  for (long k = 1; k <= outputs; ++k) {
    const double target = k == outputs ? t_end : static_cast<double>(k) * dt;
    auto r = g.step(ode, time, y, target, 1e300);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r) break;
    EXPECT_EQ(time, target);
  }
  return y;
}

double max_error(const Vec& a, const Vec& b) {
  double e = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    e = std::max(e, std::fabs(a[i] - b[i]) / (1.0 + std::fabs(b[i])));
  }
  return e;
}

// ---- Set-up ----------------------------------------------------------------------------------

TEST_F(Fixture, TwoRateModeIsOnStrictlyInsideTheUnitInterval) {
  for (const Pairs& pairs : std::vector<Pairs>{{}, {{"gbratio", "0"}}, {{"gbratio", "1"}}}) {
    install(pairs);
    auto g = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, prepared());
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(g->birate);
    EXPECT_EQ(g->fast, nullptr);
  }
  install({{"gbratio", "0.5"}});
  auto g = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, prepared());
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_TRUE(g->birate);
  ASSERT_NE(g->fast, nullptr);
  EXPECT_EQ(g->ratio_now, 0.5);
}

std::string solver(const std::string& text) {
  return "LOG_SOLVER        | info    | " + text + "\n";
}

TEST_F(Fixture, SetUpLogsTheFastIntegratorAfterTheSlowOne) {
  install({{"gbratio", "0.2"}}, bit(LOG_SOLVER));
  qbxlog::start_capture();
  auto g = gb::Gbode::make(10, 0, 0, true, false, {1e-6, 1e-6}, prepared());
  const std::string log = qbxlog::take_capture();
  ASSERT_TRUE(g.has_value()) << g.error().message;
  const std::string expected =
      solver("Chosen gbode method: esdirk4") + solver("Chosen RK method diagonally implicit") +
      solver("Chosen gbode NLS method: internal") +
      solver("Chosen gbode step size control: pid_h312") + solver("maximum step size not set") +
      solver("initial step size not set") +
      solver("gbode performs a restart after an event occurs YES") +
      solver("Chosen gbode interpolation method: dense_output_errctrl") +
      solver("Dense output is used for emitting results ") +
      solver("Step control factor is set to 1") +
      solver("Number of states 10 (8 slow states, 2 fast states)");
  EXPECT_EQ(log, expected);
}

struct SetUpCase {
  std::string name;
  Pairs pairs;
  gb::Interpolation slow_interpolation;
  gb::GbMethod fast_method;
  gb::NlsMethod fast_nls;
  gb::CtrlMethod fast_ctrl;
  gb::Interpolation fast_interpolation;
  bool internal_solver = false, generic_solver = false;
};
void PrintTo(const SetUpCase& c, std::ostream* os) { *os << c.name; }

class FastSetUp : public Fixture, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(FastSetUp, BuildsTheFastIntegrator) {
  const SetUpCase& c = GetParam();
  Pairs pairs{{"gbratio", "0.3"}};
  pairs.insert(pairs.end(), c.pairs.begin(), c.pairs.end());
  install(pairs);
  auto g = gb::Gbode::make(6, 0, 0, true, false, {1e-6, 1e-6}, prepared());
  ASSERT_TRUE(g.has_value()) << g.error().message;
  ASSERT_NE(g->fast, nullptr);
  const gb::GbodeF& f = *g->fast;
  EXPECT_EQ(g->interpolation, c.slow_interpolation);
  EXPECT_EQ(f.method, c.fast_method);
  EXPECT_EQ(f.nls_method, c.fast_nls);
  EXPECT_EQ(f.ctrl, c.fast_ctrl);
  EXPECT_EQ(f.interpolation, c.fast_interpolation);
  EXPECT_EQ(f.nls.has_value(), c.internal_solver);
  EXPECT_EQ(f.generic_nls.has_value(), c.generic_solver);
  EXPECT_EQ(f.explicit_method, !c.internal_solver && !c.generic_solver);
  EXPECT_EQ(f.y.size(), 6u);
  EXPECT_EQ(f.k.size(), f.tableau.stages * 6);
  EXPECT_EQ(f.slow_cache.valid.size(), f.tableau.stages + 2);
  EXPECT_TRUE(std::isinf(f.t_prev));
  EXPECT_EQ(f.ctrl_order, f.tableau.ctrl_order);
}

using I = gb::Interpolation;
using M = gb::GbMethod;
using N = gb::NlsMethod;
using C = gb::CtrlMethod;

INSTANTIATE_TEST_SUITE_P(
    Flags, FastSetUp,
    ::testing::Values(
        SetUpCase{"defaults", {}, I::dense_output, M::esdirk4, N::internal, C::pid_h312,
                  I::dense_output, true, false},
        SetUpCase{"method_without_dense_formula", {{"gbm", "heun"}}, I::hermite, M::heun,
                  N::internal, C::pid_h312, I::hermite},
        SetUpCase{"given_slow_interpolation_stays", {{"gbint", "hermite_errctrl"}},
                  I::hermite_errctrl, M::esdirk4, N::internal, C::pid_h312, I::dense_output,
                  true, false},
        SetUpCase{"const_fast_controller", {{"gbfctrl", "const"}}, I::dense_output, M::esdirk4,
                  N::internal, C::i, I::dense_output, true, false},
        SetUpCase{"generic_fast_solver", {{"gbfnls", "newton"}}, I::dense_output, M::esdirk4,
                  N::newton, C::pid_h312, I::dense_output, false, true},
        SetUpCase{"radau_slow_generic_fast", {{"gbm", "radauIIA3"}, {"gbfnls", "kinsol"}},
                  I::dense_output, M::esdirk4, N::kinsol, C::pid_h312, I::dense_output, false,
                  true},
        SetUpCase{"explicit_fast_method", {{"gbfm", "dopri45"}}, I::dense_output, M::dopri45,
                  N::internal, C::pid_h312, I::dense_output},
        SetUpCase{"multistep_fast_method", {{"gbfm", "adams"}}, I::dense_output, M::adams,
                  N::internal, C::pid_h312, I::dense_output, true, false}),
    [](const auto& info) { return info.param.name; });

const std::string no_dag =
    "Cannot create multirate data structures without a valid Jacobian DAG. Use a symbolic "
    "Jacobian (--generateDynamicJacobian=symbolic), an explicit integrator, or switch to "
    "single-rate integration.";

TEST_F(Fixture, ImplicitFastMethodNeedsAPreparedModel) {
  for (const std::uint8_t answer : {0, 3, 255}) {
    install({{"gbratio", "0.5"}}, bit(LOG_ASSERT));
    std::vector<bool> calls;
    qbxlog::start_capture();
    auto g = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, [&](bool implicit) {
      calls.push_back(implicit);
      return answer;
    });
    const std::string log = qbxlog::take_capture();
    ASSERT_FALSE(g.has_value()) << int(answer);
    EXPECT_EQ(g.error().message, "gbode setup failed");
    EXPECT_EQ(log, "LOG_ASSERT        | debug   | " + no_dag + "\n");
    EXPECT_EQ(calls, std::vector<bool>{true});
  }
  for (const std::uint8_t answer : {1, 2}) {
    install({{"gbratio", "0.5"}});
    auto g = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, [&](bool) { return answer; });
    EXPECT_TRUE(g.has_value()) << int(answer);
  }
}

TEST_F(Fixture, ExplicitFastMethodIgnoresThePreparationAnswer) {
  install({{"gbratio", "0.5"}, {"gbm", "dopri45"}});
  std::vector<bool> calls;
  auto g = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, [&](bool implicit) {
    calls.push_back(implicit);
    return std::uint8_t{0};
  });
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_EQ(calls, std::vector<bool>{false});
}

TEST_F(Fixture, FullyImplicitFastMethodNeedsTheInternalSolver) {
  install({{"gbratio", "0.5"}, {"gbfm", "radauIIA3"}, {"gbfnls", "newton"}}, bit(LOG_ASSERT));
  qbxlog::start_capture();
  auto g = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, prepared());
  const std::string log = qbxlog::take_capture();
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message, "gbode setup failed");
  EXPECT_EQ(log,
            "LOG_ASSERT        | debug   | Unsupported configuration: fully implicit Runge-Kutta "
            "multirate integration is only available with -gbnls=internal.\n");
  install({{"gbratio", "0.5"}, {"gbfm", "radauIIA3"}});
  EXPECT_TRUE(gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, prepared()).has_value());
}

TEST_F(Fixture, FastFlagAndEstimatorErrorsFailTheSetUp) {
  install({{"gbratio", "0.5"}, {"gbfm", "nope"}});
  auto bad = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, prepared());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("unrecognized value `nope` for -gbfm (accepted: "));
  install({{"gbratio", "0.5"}, {"gbfnls", "newton"}, {"gbferr", "contractive_defect"}});
  auto refused = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, prepared());
  ASSERT_FALSE(refused.has_value());
  auto tab = gb::tableau::init(M::esdirk4, gb::ErrMethod::contractive_defect, 4);
  EXPECT_EQ(refused.error().message,
            gb::tableau::finalize_error(tab.tableau, false).error().message);
}

TEST_F(Fixture, RestartMarksTheFastIntegrator) {
  install({{"gbratio", "0.5"}});
  auto internal = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, prepared());
  ASSERT_TRUE(internal.has_value());
  gb::GbNls& nls = *internal->fast->nls;
  nls.jacobian_stale = false;
  std::fill(nls.rates.begin(), nls.rates.end(), 0.5);
  internal->restart();
  EXPECT_TRUE(internal->restart_pending);
  EXPECT_TRUE(internal->fast->restart_pending);
  EXPECT_TRUE(nls.jacobian_stale);
  for (const double r : nls.rates) EXPECT_EQ(r, std::numeric_limits<double>::max());

  install({{"gbratio", "0.5"}, {"gbfnls", "newton"}});
  auto generic = gb::Gbode::make(4, 0, 0, true, false, {1e-6, 1e-6}, prepared());
  ASSERT_TRUE(generic.has_value());
  const std::vector<std::int32_t> starts{0, 1}, rows{0};
  const std::vector<double> values{2.0};
  generic->fast->generic_nls->lu = gb::GbLu::from_csc(1, starts, rows, values);
  ASSERT_TRUE(generic->fast->generic_nls->lu.has_value());
  generic->restart();
  EXPECT_TRUE(generic->fast->restart_pending);
  EXPECT_FALSE(generic->fast->generic_nls->lu.has_value());
}

// ---- Selection -------------------------------------------------------------------------------

gb::Gbode selector(std::size_t n, const char* ratio) {
  install({{"gbratio", ratio}, {"gbm", "dopri45"}});
  auto g = gb::Gbode::make(n, 0, 0, false, false, {1e-6, 1e-6}, prepared());
  EXPECT_TRUE(g.has_value());
  return std::move(*g);
}

struct SelectCase {
  std::string name;
  Vec errors;
  bool passes;
  std::vector<std::size_t> fast;
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class Selection : public Fixture, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Selection, TenStatesWithRatioOneFifthAllowTwoAboveTheTolerance) {
  const SelectCase& c = GetParam();
  gb::Gbode g = selector(10, "0.2");
  g.err_scaled = c.errors;
  const double e = g.select_fast();
  EXPECT_EQ(e <= 1.0, c.passes) << e;
  EXPECT_EQ(std::vector<std::size_t>(g.fast_states.begin(), g.fast_states.begin() + g.n_fast),
            c.fast);
  EXPECT_EQ(g.n_fast + g.n_slow, 10u);
  double largest_fast = 0.0, largest_slow = 0.0;
  for (std::size_t i = 0; i < 10; ++i) {
    (c.errors[i] >= 1.0 ? largest_fast : largest_slow) =
        std::max(c.errors[i] >= 1.0 ? largest_fast : largest_slow, c.errors[i]);
  }
  EXPECT_EQ(g.err_fast, largest_fast);
  EXPECT_EQ(g.err_slow, largest_slow);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Selection,
    ::testing::Values(
        SelectCase{"none_above", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95}, true, {}},
        SelectCase{"two_above", {0.1, 5.0, 0.3, 0.4, 0.5, 0.6, 7.0, 0.8, 0.9, 0.95}, true, {1, 6}},
        SelectCase{"exactly_one_is_fast", {0.1, 1.0, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.2}, true,
                   {1}},
        SelectCase{"three_above", {0.1, 5.0, 0.3, 0.4, 2.0, 0.6, 7.0, 0.8, 0.9, 0.95}, false,
                   {1, 4, 6}},
        SelectCase{"all_above", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Fixture, SelectionIsAPartialOrderOnRandomErrors) {
  std::mt19937_64 rng(7);
  for (const std::size_t n : {1u, 2u, 3u, 10u, 37u}) {
    gb::Gbode g = selector(n, "0.3");
    const std::size_t r = static_cast<std::size_t>(std::llround(0.3 * static_cast<double>(n)));
    const std::size_t k = n - 1 > r ? n - 1 - r : 0;
    std::uniform_real_distribution<double> dist(0.0, 3.0);
    for (int round = 0; round < 200; ++round) {
      for (std::size_t i = 0; i < n; ++i) {
        // Ties too: some errors repeat.
        g.err_scaled[i] = round % 3 == 0 ? std::floor(dist(rng)) : dist(rng);
      }
      const double e = g.select_fast();
      std::vector<std::size_t> sorted = g.sort_index;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i) << "not a permutation";
      const double at_k = g.err_scaled[g.sort_index[k]];
      ASSERT_EQ(e, at_k);
      for (std::size_t i = 0; i < k; ++i) ASSERT_LE(g.err_scaled[g.sort_index[i]], at_k);
      for (std::size_t i = k + 1; i < n; ++i) ASSERT_GE(g.err_scaled[g.sort_index[i]], at_k);
      Vec copy(g.err_scaled.begin(), g.err_scaled.end());
      std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), copy.end());
      ASSERT_EQ(at_k, copy[k]);
    }
  }
}

TEST_F(Fixture, SelectionKeepsThePermutationBetweenSteps) {
  gb::Gbode g = selector(6, "0.5");
  // Errors already ordered along the reversed permutation: the selection leaves it as it is.
  g.sort_index = {5, 4, 3, 2, 1, 0};
  g.err_scaled = {0.6, 0.5, 0.4, 0.3, 0.2, 0.1};
  g.select_fast();
  EXPECT_EQ(g.sort_index, (std::vector<std::size_t>{5, 4, 3, 2, 1, 0}));
}

TEST_F(Fixture, SelectionWithoutStatesSelectsNothing) {
  gb::Gbode none = selector(0, "0.5");
  EXPECT_EQ(none.select_fast(), 0.0);
  EXPECT_EQ(none.n_fast, 0u);
  gb::Gbode one = selector(1, "0.5");
  one.err_scaled = {3.0};
  EXPECT_EQ(one.select_fast(), 3.0);
  EXPECT_EQ(one.n_fast, 1u);
}

// What the selection leaves in the record after a slow step.
struct SelectionState {
  std::vector<std::size_t> sort_index, fast;
  double err_fast, err_slow;
  explicit SelectionState(const gb::Gbode& g)
      : sort_index(g.sort_index),
        fast(g.fast_states.begin(), g.fast_states.begin() + static_cast<std::ptrdiff_t>(g.n_fast)),
        err_fast(g.err_fast), err_slow(g.err_slow) {}
  bool operator==(const SelectionState&) const = default;
};
void PrintTo(const SelectionState& s, std::ostream* os) {
  *os << "fast " << ::testing::PrintToString(s.fast) << ", order "
      << ::testing::PrintToString(s.sort_index) << ", err_fast " << s.err_fast << ", err_slow "
      << s.err_slow;
}

// The linear system whose first full evaluation past `from` gives a NaN derivative for the
// slow mode 3 alone: one slow attempt with a NaN scaled error for that state only, the other
// states' errors as without it. `g` is read at that evaluation and at the first full one that
// starts over before it (the retry of the attempt, or a full call of an inner integration).
struct PoisonedAttempt {
  double from;
  gb::Gbode* g = nullptr;
  double poisoned_at = nan;
  std::optional<SelectionState> before, after;
  std::uint64_t select_calls_before = 0, select_calls_after = 0;
  SelectiveOde ode{10, linear_rhs};

  PoisonedAttempt(double t_from, gb::Gbode& record) : from(t_from), g(&record) {
    ode.after_full = [this](double t, std::span<const double>, std::span<double> f) {
      if (std::isnan(poisoned_at) && t > from) {
        poisoned_at = t;
        f[3] = nan;
        before.emplace(*g);
        select_calls_before = ode.select_calls;
      } else if (!std::isnan(poisoned_at) && !after && t < poisoned_at) {
        after.emplace(*g);
        select_calls_after = ode.select_calls;
      }
    };
  }
};

// The start of the first slow step after `after` whose first attempt passes, in a run of the
// linear system to 1 with `flags`: the slow attempt (start, size) of each full evaluation is
// recorded.
double first_passing_attempt(const Pairs& flags, double after) {
  install(flags);
  gb::Gbode g = make(10, 1e-6, 1.0, 0.1);
  SelectiveOde ode(10, linear_rhs);
  std::vector<std::pair<double, double>> attempts;
  ode.after_full = [&](double, std::span<const double>, std::span<double>) {
    const std::pair<double, double> now{g.t, g.h};
    if (attempts.empty() || attempts.back() != now) attempts.push_back(now);
  };
  integrate(g, ode, linear_start, 1.0, 0.1);
  const auto begin = attempts.begin();
  for (auto it = begin; it != attempts.end(); ++it) {
    const auto [t0, h0] = *it;
    const bool first = std::none_of(begin, it, [&](const auto& a) { return a.first == t0; });
    const bool passed =
        std::any_of(it, attempts.end(), [&](const auto& a) { return a.first == t0 + h0; });
    if (t0 > after && first && passed) return t0;
  }
  ADD_FAILURE() << "no slow attempt after " << after << " passes at once";
  return after;
}

TEST_F(Fixture, SlowStepWithANanErrorIsRejectedBeforeTheSelection) {
  const Pairs flags{{"gbratio", "0.2"}, {"gbm", "dopri45"}};
  // Poisoned is an attempt that passes without the NaN.
  const double t0 = first_passing_attempt(flags, 0.3);
  install(flags, bit(LOG_SOLVER));
  gb::Gbode g = make(10, 1e-6, 1.0, 0.1);
  PoisonedAttempt poisoned(t0, g);
  qbxlog::start_capture();
  const Vec y = integrate(g, poisoned.ode, linear_start, 1.0, 0.1);
  const std::string log = qbxlog::take_capture();
  ASSERT_FALSE(std::isnan(poisoned.poisoned_at));
  ASSERT_TRUE(poisoned.before && poisoned.after);
  // The oscillator was fast when the attempt was made.
  EXPECT_EQ(poisoned.before->fast, (std::vector<std::size_t>{8, 9}));
  // Between the attempt and its retry nothing was selected: the permutation, the split and the
  // largest errors are those of the step before, and the model was told no new set.
  EXPECT_EQ(*poisoned.after, *poisoned.before);
  EXPECT_EQ(poisoned.select_calls_after, poisoned.select_calls_before);
  // The attempt was rejected with its NaN error, and the integration went on unharmed.
  EXPECT_NE(log.find("Reject step from " + quarbel_solvers::format_g(t0, 16) + " to "),
            std::string::npos);
  EXPECT_NE(log.find(", error NaN, new stepsize "), std::string::npos);
  EXPECT_TRUE(std::none_of(y.begin(), y.end(), [](double v) { return std::isnan(v); }));
  EXPECT_LE(max_error(y, linear_exact(1.0)), 1e-4);
}

TEST_F(Fixture, SlowStepWithANanErrorFailsTheConstantStep) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}, {"gbctrl", "const"}}, bit(LOG_SOLVER));
  gb::Gbode g = make(10, 1e-6, 1.0, 0.1);
  const double h = 0.05;
  g.h_init = h;
  PoisonedAttempt poisoned(0.3, g);
  Vec y = linear_start;
  double time = 0.0;
  qbxlog::start_capture();
  auto r = g.step(poisoned.ode, time, y, 1.0, 1e300);
  const std::string log = qbxlog::take_capture();
  ASSERT_FALSE(std::isnan(poisoned.poisoned_at));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "integrator failed");
  EXPECT_EQ(poisoned.before->fast, (std::vector<std::size_t>{8, 9}));
  // The step holding the poisoned evaluation failed to compute, at its own start.
  const double start = g.t;
  EXPECT_LT(start, poisoned.poisoned_at);
  EXPECT_GE(start + h, poisoned.poisoned_at);
  EXPECT_NE(log.find("gbode_main: Failed to calculate step at time = " +
                     quarbel_solvers::format_g(start, 6) + " with step size h = " +
                     quarbel_solvers::format_g(h, 6) + "."),
            std::string::npos);
  EXPECT_NE(log.find("Simulation aborted since gbode is running with fixed step size and step "
                     "calculation has failed at time = "),
            std::string::npos);
}

// ---- Slow cache ------------------------------------------------------------------------------

TEST(SlowCache, StepEndsShareTheSlotsOfStagesOnThem) {
  const auto dopri = gb::tableau::init(M::dopri45, gb::ErrMethod::default_, 1).tableau;
  gb::SlowCache c = gb::SlowCache::make(dopri.c, 3);
  EXPECT_EQ(c.left_slot, 0u);
  EXPECT_EQ(c.right_slot, 6u);  // the last stage on the right end
  EXPECT_EQ(c.values.size(), 9u * 3);
  const Vec inner{0.25, 0.5};
  gb::SlowCache d = gb::SlowCache::make(inner, 2);
  EXPECT_EQ(d.left_slot, 2u);
  EXPECT_EQ(d.right_slot, 3u);

  std::fill(c.valid.begin(), c.valid.end(), 1);
  c.keep_left();
  EXPECT_EQ(c.valid, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
  c.valid[c.physical(c.right_slot)] = 1;
  c.rotate();
  // The old right end is the new left end.
  EXPECT_EQ(c.physical(c.left_slot), 6u);
  EXPECT_EQ(c.valid[6], 1);
  EXPECT_EQ(std::count(c.valid.begin(), c.valid.end(), 1), 1);
  c.invalidate();
  EXPECT_EQ(c.head, 0u);
  EXPECT_EQ(std::count(c.valid.begin(), c.valid.end(), 1), 0);
}

// ---- Integration -----------------------------------------------------------------------------

struct AccuracyCase {
  std::string name;
  Pairs flags;
};
void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << c.name; }

class TwoRateAccuracy : public Fixture, public ::testing::WithParamInterface<AccuracyCase> {};

TEST_P(TwoRateAccuracy, LinearSystemWithinHundredTolOfTheExactSolution) {
  Pairs flags{{"gbratio", "0.2"}};
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  install(flags);
  const double tol = 1e-6, t_end = 2.0;
  gb::Gbode g = make(10, tol, t_end, 0.1);
  SelectiveOde ode(10, linear_rhs);
  const Vec y = integrate(g, ode, linear_start, t_end, 0.1);
  EXPECT_LE(max_error(y, linear_exact(t_end)), 100 * tol);
  const gb::GbodeF& f = *g.fast;
  EXPECT_GT(f.stat_steps, g.stat_steps) << "inner " << f.stat_steps << " slow " << g.stat_steps;
  // The inner integration evaluates selectively except for its history refreshes.
  EXPECT_GT(ode.fast_calls, 0u);
  EXPECT_EQ(ode.fast_calls, f.stat_calls - f.stat_full_calls);
  EXPECT_EQ(ode.selected, (std::vector<std::size_t>{8, 9}));
  EXPECT_GE(f.stat_fast_changes, 1u);
  EXPECT_EQ(ode.select_calls, f.stat_fast_changes);
}

TEST_P(TwoRateAccuracy, NonlinearSystemWithinHundredTolOfASingleRateReference) {
  const double tol = 1e-6, t_end = 1.0;
  install({{"gbm", "dopri45"}});
  gb::Gbode reference = make(10, 1e-12, t_end, 0.1);
  SelectiveOde plain(10, nonlinear_rhs);
  const Vec ref = integrate(reference, plain, linear_start, t_end, 0.1);

  Pairs flags{{"gbratio", "0.2"}};
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  install(flags);
  gb::Gbode g = make(10, tol, t_end, 0.1);
  SelectiveOde ode(10, nonlinear_rhs);
  const Vec y = integrate(g, ode, linear_start, t_end, 0.1);
  EXPECT_LE(max_error(y, ref), 100 * tol);
  EXPECT_GT(g.fast->stat_steps, g.stat_steps);
}

INSTANTIATE_TEST_SUITE_P(
    FastMethods, TwoRateAccuracy,
    ::testing::Values(AccuracyCase{"explicit", {{"gbm", "dopri45"}}},
                      AccuracyCase{"diagonally_implicit_internal", {}},
                      AccuracyCase{"diagonally_implicit_generic", {{"gbfnls", "newton"}}},
                      AccuracyCase{"explicit_slow_implicit_fast",
                                   {{"gbm", "dopri45"}, {"gbfm", "esdirk3"}}},
                      AccuracyCase{"multistep_fast", {{"gbfm", "adams"}}},
                      AccuracyCase{"multistep_fast_generic",
                                   {{"gbfm", "adams"}, {"gbfnls", "newton"}}},
                      AccuracyCase{"fully_implicit_fast", {{"gbfm", "radauIIA3"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Fixture, NoErrorAtTheToleranceRunsNoInnerIntegration) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}});
  gb::Gbode g = make(10, 1e-6, 1.0, 0.1);
  // Only slow modes: no state is ever fast.
  SelectiveOde ode(10, [](double, std::span<const double> y, std::span<double> f) {
    for (std::size_t i = 0; i < 10; ++i) f[i] = -mu(i) * y[i];
  });
  integrate(g, ode, linear_start, 1.0, 0.1);
  EXPECT_EQ(ode.fast_calls, 0u);
  EXPECT_EQ(ode.select_calls, 0u);
  EXPECT_EQ(g.fast->stat_steps, 0u);
}

TEST_F(Fixture, OutputInsideTheSlowStepStopsTheInnerIntegration) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}});
  gb::Gbode g = make(10, 1e-6, 2.0, 0.01);
  SelectiveOde ode(10, linear_rhs);
  Vec y = linear_start;
  double time = 0.0;
  // Outputs every 0.01: far inside the slow steps.
  bool stopped_inside = false;
  for (int k = 1; k <= 100; ++k) {
    const double target = 0.01 * k;
    const std::size_t evals_before = ode.fast_times.size();
    const double slow_right = g.t_right;
    const bool lagging = g.fast->t < slow_right && g.n_fast > 0;
    auto r = g.step(ode, time, y, target, 1e300);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    if (lagging && evals_before < ode.fast_times.size()) {
      // The call caught up first: its first inner evaluation lies inside the old slow step.
      EXPECT_LE(ode.fast_times[evals_before], slow_right);
    }
    if (g.fast->t < g.t_right && g.n_fast > 0) stopped_inside = true;
    EXPECT_LE(max_error(y, linear_exact(target)), 1e-4) << target;
  }
  EXPECT_TRUE(stopped_inside);
}

TEST_F(Fixture, InnerStepsLandOnTheStopTimeAndTheSlowRightEnds) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}}, bit(LOG_SOLVER));
  const double t_stop = 0.73;
  gb::Gbode g = make(10, 1e-6, t_stop, 0.1);
  SelectiveOde ode(10, linear_rhs);
  Vec y = linear_start;
  double time = 0.0;
  qbxlog::start_capture();
  auto r = g.step(ode, time, y, t_stop, 1e300);
  const std::string log = qbxlog::take_capture();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(time, t_stop);
  EXPECT_EQ(g.fast->t, t_stop);
  EXPECT_EQ(g.fast->t_right, t_stop);
  for (const double t : ode.fast_times) EXPECT_LE(t, t_stop);
  // Every slow right end is an inner right end: each accepted slow line's end appears as the
  // end of an accepted inner line.
  std::size_t pos = 0, slow_ends = 0;
  while ((pos = log.find("interpolation error", pos)) != std::string::npos) {
    const std::size_t to = log.rfind(" to ", pos);
    const std::size_t comma = log.find(',', to);
    const double end = std::stod(log.substr(to + 4, comma - to - 4));
    ++slow_ends;
    EXPECT_NE(log.find("Accept step from", 0), std::string::npos);
    EXPECT_GE(g.fast->stat_steps, slow_ends);
    EXPECT_LE(end, t_stop);
    ++pos;
  }
  EXPECT_GT(slow_ends, 0u);
}

TEST_F(Fixture, SlowCacheInterpolatesEachSlotAtMostOncePerInnerAttempt) {
  install({{"gbratio", "0.2"}});
  gb::Gbode g = make(10, 1e-6, 1.0, 0.1);
  SelectiveOde ode(10, linear_rhs);
  integrate(g, ode, linear_start, 1.0, 0.1);
  const gb::GbodeF& f = *g.fast;
  const std::uint64_t attempts = f.stat_steps + f.stat_err_fails + f.stat_conv_fails;
  // esdirk4: six stages, the first on the left end and the last on the right end: six slots.
  EXPECT_LE(f.slow_cache.fills, attempts * 6);
  EXPECT_GT(f.slow_cache.fills, 0u);
  // The left slot survives: fewer fills than a cache that forgot it.
  EXPECT_LT(f.slow_cache.fills, attempts * 6);
}

// A one-way chain: state i reads itself and its left neighbour only; state 6 relaxes quickly
// towards a fast forcing scaled by state 5.
void chain_rhs(double t, std::span<const double> y, std::span<double> f) {
  f[0] = -mu(0) * y[0];
  for (std::size_t i = 1; i < 10; ++i) f[i] = -mu(i) * y[i] + 0.5 * y[i - 1];
  f[6] += 30.0 * (y[5] * std::cos(12.0 * t) - y[6]);
}

// The same model with its sparsity: column j has rows j and j + 1.
class SparseChainOde : public SelectiveOde {
 public:
  SparseChainOde() : SelectiveOde(10, chain_rhs) {
    for (std::uint32_t j = 0; j < 10; ++j) {
      rows_.push_back(j + 1 < 10 ? std::vector<std::uint32_t>{j, j + 1}
                                 : std::vector<std::uint32_t>{j});
    }
  }
  const quarbel_solvers::IndexLists& jac_rows_by_col() const override { return rows_; }

 private:
  quarbel_solvers::IndexLists rows_;
};

TEST_F(Fixture, StageSlotsInterpolateOnlyTheSlowStatesTheFastEquationsRead) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}});
  const Vec start{1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1};
  gb::Gbode dense = make(10, 1e-6, 1.0, 0.1);
  SelectiveOde dense_ode(10, chain_rhs);
  const Vec expected = integrate(dense, dense_ode, start, 1.0, 0.1);
  gb::Gbode sparse = make(10, 1e-6, 1.0, 0.1);
  SparseChainOde sparse_ode;
  const Vec y = integrate(sparse, sparse_ode, start, 1.0, 0.1);
  ASSERT_GT(sparse.fast->stat_steps, 0u);
  // The fast equations never read the other slow states: the results agree to the last bit.
  EXPECT_EQ(y, expected);
  EXPECT_EQ(sparse.fast->stat_steps, dense.fast->stat_steps);
  // Without a sparsity description every slow state counts as read.
  EXPECT_EQ(dense.fast->coupled_slow.size(), 10 - dense.fast->prepared_fast.size());
  // With it: the slow left neighbours of the fast states, and nothing else.
  const std::vector<std::size_t>& fast = sparse.fast->prepared_fast;
  ASSERT_FALSE(fast.empty());
  std::vector<std::size_t> read;
  for (const std::size_t i : fast) {
    if (i > 0 && std::find(fast.begin(), fast.end(), i - 1) == fast.end()) read.push_back(i - 1);
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ(sparse.fast->coupled_slow, read);
}

// A zero crossing of the fast oscillator x - 0.1 located inside the slow step.
TEST_F(Fixture, InnerZeroCrossingEndsTheCallAtTheBisectedTime) {
  for (const bool no_root_finding : {false, true}) {
    install({{"gbratio", "0.2"}, {"gbm", "dopri45"}}, 0, no_root_finding);
    gb::Gbode g = make(10, 1e-6, 2.0, 0.5, 1);
    SelectiveOde ode(10, linear_rhs, 1, [](double, std::span<const double> y, std::span<double> z) {
      z[0] = y[8] - 0.1;
    });
    Vec y = linear_start;
    double time = 0.0;
    auto r = g.step(ode, time, y, 0.5, 1e300);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->kind, gb::StepOutcome::Kind::Stopped) << no_root_finding;
    EXPECT_EQ(time, r->stop_time);
    EXPECT_LT(time, 0.5);
    // The first crossing of x = 0.1 in the exact solution (x starts at 0.5 and falls).
    double lo = 0.0, hi = 0.1;
    for (int i = 0; i < 200; ++i) {
      const double m = 0.5 * (lo + hi);
      (linear_exact(m)[8] > 0.1 ? lo : hi) = m;
    }
    if (!no_root_finding) {
      EXPECT_NEAR(time, lo, 1e-5);
      EXPECT_NEAR(y[8], 0.1, 1e-5);
    } else {
      // At the end of the inner step that saw the crossing.
      EXPECT_EQ(time, g.fast->t_right);
      EXPECT_GE(time, lo);
    }
    EXPECT_TRUE(g.fresh_start);
    // The slow integration restarts there, and stops at each later crossing.
    int events = 1;
    while (time < 1.0) {
      g.restart();
      auto next = g.step(ode, time, y, 1.0, 1e300);
      ASSERT_TRUE(next.has_value()) << next.error().message;
      if (next->kind == gb::StepOutcome::Kind::Stopped) ++events;
      ASSERT_LT(events, 100);
    }
    EXPECT_EQ(time, 1.0);
    // x falls through 0.1 once per period of 2 pi / 30.
    EXPECT_GE(events, 4);
    EXPECT_LE(max_error(y, linear_exact(1.0)), 1e-3);
  }
}

// Every event of x = y_8 crossing 0.1 is found by the inner integration, also when output
// times stop it inside a slow step: the slow integrator's own values of the fast states are
// not accurate enough to place such a crossing, so the rest of the slow step is left to the
// inner integration of the next call. Each reported event lies on a crossing of the exact
// solution, and no crossing is missed or reported twice.
TEST_F(Fixture, EventsOfAFastStateComeFromTheInnerIntegrationAcrossOutputTimes) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}});
  gb::Gbode g = make(10, 1e-6, 1.0, 0.5, 1);
  SelectiveOde ode(10, linear_rhs, 1, [](double, std::span<const double> y, std::span<double> z) {
    z[0] = y[8] - 0.1;
  });
  // The crossings of the exact solution in (0, 1].
  const auto level = [](double t) { return linear_exact(t)[8] - 0.1; };
  Vec crossings;
  for (int i = 0; i < 10000; ++i) {
    double lo = 1e-4 * i, hi = 1e-4 * (i + 1);
    if ((level(lo) > 0.0) == (level(hi) > 0.0)) continue;
    const bool falling = level(lo) > 0.0;
    for (int k = 0; k < 100; ++k) {
      const double m = 0.5 * (lo + hi);
      ((level(m) > 0.0) == falling ? lo : hi) = m;
    }
    crossings.push_back(lo);
  }
  ASSERT_GE(crossings.size(), 8u);

  Vec y = linear_start;
  double time = 0.0;
  Vec events;
  int caught_up_events = 0;
  // Outputs every 0.01 lie far inside the slow steps.
  for (int k = 1; k <= 100;) {
    const double target = 0.01 * k;
    const bool lagging = g.n_fast > 0 && g.fast->t < g.t_right;
    auto r = g.step(ode, time, y, target, 1e300);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    if (r->kind == gb::StepOutcome::Kind::Stopped) {
      events.push_back(time);
      if (lagging) ++caught_up_events;
      EXPECT_NEAR(y[8], 0.1, 1e-5) << time;
      g.restart();
      ASSERT_LT(events.size(), 100u);
      if (time < target) continue;
    } else {
      EXPECT_EQ(time, target);
    }
    EXPECT_LE(max_error(y, linear_exact(time)), 1e-4) << time;
    ++k;
  }
  // Some crossing lay behind an output time that had stopped the inner integration.
  EXPECT_GT(caught_up_events, 0);
  ASSERT_EQ(events.size(), crossings.size()) << ::testing::PrintToString(events);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_NEAR(events[i], crossings[i], 1e-5) << i;
  }
}

// A fast oscillator that dies out: once its errors stay below the tolerance, the slow steps
// have no fast states and no inner integration. The first such step starts where the inner
// integration of the step before it ended, and its crossings are still searched by the slow
// integrator.
TEST_F(Fixture, StepWithoutFastStatesAfterAnInnerIntegrationIsSearched) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}});
  const auto damped = [](double t, std::span<const double> y, std::span<double> f) {
    linear_rhs(t, y, f);
    f[9] -= 20.0 * y[9];
  };
  struct Slow {
    double t_left, t_right, fast_t;
    std::size_t n_fast;
  };
  // A run without events records the slow steps seen after each output.
  std::vector<Slow> steps;
  {
    gb::Gbode g = make(10, 1e-6, 4.0, 0.01);
    SelectiveOde ode(10, damped);
    Vec y = linear_start;
    double time = 0.0;
    for (int k = 1; k <= 400; ++k) {
      ASSERT_TRUE(g.step(ode, time, y, 0.01 * k, 1e300).has_value());
      if (steps.empty() || steps.back().t_left != g.t_left) {
        steps.push_back({g.t_left, g.t_right, g.fast->t, g.n_fast});
      }
    }
  }
  std::optional<Slow> first_slow;
  for (std::size_t i = 1; i < steps.size() && !first_slow; ++i) {
    if (steps[i - 1].n_fast > 0 && steps[i].n_fast == 0 &&
        steps[i].t_left == steps[i - 1].t_right) {
      first_slow = steps[i];
    }
  }
  ASSERT_TRUE(first_slow.has_value());
  ASSERT_EQ(first_slow->fast_t, first_slow->t_left);

  // The same run with an event of time alone in the middle of that step.
  const double t_e = 0.5 * (first_slow->t_left + first_slow->t_right);
  gb::Gbode g = make(10, 1e-6, 4.0, 0.01, 1);
  SelectiveOde ode(10, damped, 1, [t_e](double t, std::span<const double>, std::span<double> z) {
    z[0] = t_e - t;
  });
  Vec y = linear_start;
  double time = 0.0;
  std::optional<double> event;
  for (int k = 1; k <= 400 && !event; ++k) {
    auto r = g.step(ode, time, y, 0.01 * k, 1e300);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    if (r->kind == gb::StepOutcome::Kind::Stopped) event = time;
  }
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(g.t_left, first_slow->t_left);
  EXPECT_EQ(g.n_fast, 0u);
  EXPECT_NEAR(*event, t_e, 1e-11);
}

// A crossing function of time alone that is positive before `zero_from`, exactly 0 up to
// `zero_to` and negative after it: the only strict sign change is at `zero_to`.
struct ZeroBand {
  std::string name;
  double zero_from, zero_to;
};
void PrintTo(const ZeroBand& c, std::ostream* os) { *os << c.name; }

class InnerZeroBand : public Fixture, public ::testing::WithParamInterface<ZeroBand> {};

// The bisection inside an inner step meets midpoints where the function is exactly 0: they
// move the left end of the bracket up, but the next midpoints are still compared with the
// values at the inner step's left end, so the event is found where the function turns
// negative, not at the inner step's right end.
TEST_P(InnerZeroBand, MidpointsOnZeroKeepTheEventAtTheSignChange) {
  const ZeroBand& c = GetParam();
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}});
  gb::Gbode g = make(10, 1e-6, 2.0, 0.5, 1);
  SelectiveOde ode(10, linear_rhs, 1, [&c](double t, std::span<const double>, std::span<double> z) {
    z[0] = t < c.zero_from ? c.zero_from - t : t <= c.zero_to ? 0.0 : c.zero_to - t;
  });
  Vec y = linear_start;
  double time = 0.0;
  auto r = g.step(ode, time, y, 1.0, 1e300);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->kind, gb::StepOutcome::Kind::Stopped);
  // Found by the inner integration, in one inner step that holds the whole band.
  const gb::GbodeF& f = *g.fast;
  ASSERT_EQ(f.t, time);
  ASSERT_LT(f.t_left, c.zero_from);
  ASSERT_GT(f.t_right, c.zero_to);
  ASSERT_LT(f.t_right - f.t_left, g.t_right - g.t_left);
  EXPECT_GT(time, c.zero_to);
  EXPECT_LE(time - c.zero_to, 2e-12);
  EXPECT_LE(max_error(y, linear_exact(time)), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, InnerZeroBand,
    ::testing::Values(ZeroBand{"narrow", 0.3 - 1e-9, 0.3},
                      ZeroBand{"micro", 0.4137 - 1e-6, 0.4137},
                      ZeroBand{"wide", 0.77 - 2e-4, 0.77}),
    [](const auto& info) { return info.param.name; });

TEST_F(Fixture, InnerMinimumStepAbortFailsTheIntegration) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}});
  gb::Gbode g = make(10, 1e-6, 2.0, 0.1);
  SelectiveOde ode(10, linear_rhs);
  // Every selective evaluation gives NaN: no inner step can pass.
  ode.nan_fast = [](double) { return true; };
  Vec y = linear_start;
  double time = 0.0;
  qbxlog::start_capture();
  auto r = g.step(ode, time, y, 2.0, 1e300);
  const std::string log = qbxlog::take_capture();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "integrator failed");
  EXPECT_NE(log.find("Simulation aborted! Minimum step size 1e-20 reached, but error still to "
                     "large."),
            std::string::npos);
  EXPECT_GT(g.fast->stat_err_fails, 0u);
}

TEST_F(Fixture, UnsolvedFastStageLogsItsNumberAndTime) {
  install({{"gbratio", "0.2"}}, bit(LOG_SOLVER));
  gb::Gbode g = make(10, 1e-6, 2.0, 0.1);
  SelectiveOde ode(10, linear_rhs);
  // Every selective evaluation after 0.2 gives NaN: the implicit stages cannot be solved.
  ode.nan_fast = [](double t) { return t > 0.2; };
  Vec y = linear_start;
  double time = 0.0;
  qbxlog::start_capture();
  auto r = g.step(ode, time, y, 2.0, 1e300);
  const std::string log = qbxlog::take_capture();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "integrator failed");
  const std::size_t at = log.find("gbodef error: Failed to solve NLS in expl_diag_impl_RK_MR in stage ");
  ASSERT_NE(at, std::string::npos);
  // The stage counted from 1 (esdirk4's stage 1 is explicit, so never logged) and the stage's
  // own time, which lies past 0.2 although the step starts before it.
  const std::size_t number_at = at + 67;
  const std::size_t time_at = log.find(" at time t=", number_at);
  ASSERT_NE(time_at, std::string::npos);
  const int stage = std::stoi(log.substr(number_at, time_at - number_at));
  EXPECT_GE(stage, 2);
  EXPECT_LE(stage, 6);
  EXPECT_GT(std::stod(log.substr(time_at + 11, 12)), 0.2);
  EXPECT_GT(g.fast->stat_conv_fails, 0u);
}

// ---- Fast-state step -------------------------------------------------------------------------

// A two-rate record whose fast integrator is about to take an inner step from 0 over the slow
// step [0, 0.2] of the linear system, with states 8 and 9 fast.
gb::Gbode prepared_step(const Pairs& flags, SelectiveOde& ode) {
  Pairs all{{"gbratio", "0.2"}};
  all.insert(all.end(), flags.begin(), flags.end());
  install(all);
  gb::Gbode g = make(10, 1e-6, 10.0, 0.1);
  Vec y = linear_start;
  double time = 0.0;
  // Slow steps until the oscillator is fast and integrated by the inner integrator.
  for (int k = 1; k <= 200 && (g.n_fast != 2 || g.fast->stat_steps == 0); ++k) {
    auto r = g.step(ode, time, y, 1e-3 * k, 1e300);
    EXPECT_TRUE(r.has_value());
  }
  EXPECT_EQ(g.n_fast, 2u);
  gb::GbodeF& f = *g.fast;
  f.t = g.t_left;
  f.h = 0.01;
  f.y_old = g.y_left;
  f.t_left = f.t_right = g.t_left;
  f.y_left = g.y_left;
  f.k_left = g.k_left;
  f.slow_cache.invalidate();
  return g;
}

TEST_F(Fixture, FirstExplicitStageReusesTheLeftDerivativeOnlyAfterAnInnerStep) {
  SelectiveOde ode(10, linear_rhs);
  gb::Gbode g = prepared_step({{"gbm", "dopri45"}}, ode);
  const std::size_t s = g.fast->tableau.stages;
  for (const bool updated : {false, true}) {
    g.fast_updated = updated;
    const std::uint64_t before = ode.fast_calls;
    auto r = g.gbodef_dispatch(ode);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_EQ(ode.fast_calls - before, updated ? s - 1 : s);
  }
}

TEST_F(Fixture, TwoStepEstimatorFallsBackAndHandsItsOrderToTheController) {
  SelectiveOde ode(10, linear_rhs);
  gb::Gbode g = prepared_step({{"gbfm", "radauIIA3"}, {"gbferr", "two_step"}}, ode);
  gb::GbodeF& f = *g.fast;
  ASSERT_EQ(f.tableau.err.method, gb::ErrMethod::two_step);
  ASSERT_NE(f.err_estimator, gb::no_estimator);
  const std::int32_t two_step_order = f.tableau.err.order;
  struct Setting {
    const char* name;
    bool accepted;
    double h_last;
    bool fallback;
  };
  for (const Setting& c : {Setting{"no_accepted_step", false, 0.01, true},
                           Setting{"no_last_step", true, 0.0, true},
                           Setting{"usable", true, 0.01, false}}) {
    f.has_accepted = c.accepted;
    f.h_last = c.h_last;
    f.ctrl_order = -1;
    auto r = g.gbodef_dispatch(ode);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_TRUE(*r) << c.name;
    EXPECT_EQ(f.ctrl_order, c.fallback ? f.err_order : two_step_order) << c.name;
  }
  // A ratio that drives the combined factor out of [1e-6, 1e6] falls back too.
  f.has_accepted = true;
  f.h_last = 1e-12;
  f.ctrl_order = -1;
  ASSERT_TRUE(*g.gbodef_dispatch(ode));
  EXPECT_EQ(f.ctrl_order, f.err_order);
}

// Two-step weights that leave only the step's increment: err = |w (y - y_old)|.
double increment_weights(std::span<double> u, std::span<double> v, double) {
  std::fill(u.begin(), u.end(), 0.0);
  std::fill(v.begin(), v.end(), 0.0);
  return 1.0;
}

constexpr std::int32_t seam_two_step_order = 2;

// Makes the fast tableau of `g` estimate by two steps (order 2, weights `weights`, none when
// null) with its embedded estimate as the fallback, as set-up does for a method with both.
void two_step_with_embedded_fallback(gb::Gbode& g, gb::tableau::TwoStepFn weights) {
  gb::GbodeF& f = *g.fast;
  ASSERT_TRUE(f.tableau.bt.has_value());
  f.tableau.err = {seam_two_step_order, gb::ErrMethod::two_step};
  f.tableau.two_step_weights = weights;
  f.err_estimator = static_cast<std::uint8_t>(gb::ErrMethod::embedded);
  f.err_order = f.tableau.err_embedded->order;
  f.ctrl_order = seam_two_step_order;
}

struct TwoStepCase {
  std::string name;
  const char* method;
  std::size_t stages;
  bool weights;
  bool two_step_used;
};
void PrintTo(const TwoStepCase& c, std::ostream* os) { *os << c.name; }

class TwoStepFallback : public Fixture, public ::testing::WithParamInterface<TwoStepCase> {};

TEST_P(TwoStepFallback, ManyStagesOrNoWeightsFallBackToTheEmbeddedEstimate) {
  const TwoStepCase& c = GetParam();
  SelectiveOde ode(10, linear_rhs);
  gb::Gbode g = prepared_step({{"gbfm", c.method}}, ode);
  gb::GbodeF& f = *g.fast;
  ASSERT_EQ(f.tableau.stages, c.stages);
  two_step_with_embedded_fallback(g, c.weights ? increment_weights : nullptr);
  // Everything else the two-step estimate needs is there.
  f.has_accepted = true;
  f.h_last = f.h;
  auto r = g.gbodef_dispatch(ode);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
  const gb::tableau::Tableau& tab = f.tableau;
  const double p = tab.order, o = seam_two_step_order;
  const double power = std::pow(g.tol, (o + 1.0) / (p + 1.0));
  const double w = std::max(g.tol, 0.2 * power) / power;
  ASSERT_GE(w, 1e-6);
  ASSERT_LE(w, 1e6);
  for (const std::size_t i : {8u, 9u}) {
    double expected = 0.0;
    if (c.two_step_used) {
      expected = std::fabs(w * (f.y[i] - f.y_old[i]));
    } else {
      for (std::size_t l = 0; l < tab.stages; ++l) {
        expected += (tab.b[l] - (*tab.bt)[l]) * f.h * f.k[l * g.n + i];
      }
      expected = std::fabs(expected);
    }
    EXPECT_GT(expected, 0.0) << i;
    EXPECT_NEAR(f.err[i], expected, 1e-12 * expected) << i;
  }
  EXPECT_EQ(f.ctrl_order, c.two_step_used ? seam_two_step_order : f.err_order);
}

INSTANTIATE_TEST_SUITE_P(
    Tableaux, TwoStepFallback,
    ::testing::Values(TwoStepCase{"seven_stages_with_weights", "dopri45", 7, true, true},
                      TwoStepCase{"seven_stages_without_weights", "dopri45", 7, false, false},
                      TwoStepCase{"thirteen_stages_with_weights", "fehlberg78", 13, true, false},
                      TwoStepCase{"thirteen_stages_without_weights", "fehlberg78", 13, false,
                                  false}),
    [](const auto& info) { return info.param.name; });

// Over a whole inner integration of a 13-stage method every step falls back, and the
// controller chooses the next inner step with the fallback's order.
TEST_F(Fixture, FallbackOrderChoosesTheNextInnerStep) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}, {"gbfm", "fehlberg78"}});
  gb::Gbode g = make(10, 1e-6, 1.0, 0.1);
  two_step_with_embedded_fallback(g, increment_weights);
  SelectiveOde ode(10, linear_rhs);
  const Vec y = integrate(g, ode, linear_start, 0.5, 0.1);
  const gb::GbodeF& f = *g.fast;
  ASSERT_GT(f.stat_steps, 0u);
  EXPECT_EQ(f.ctrl_order, f.err_order);
  const auto factor = [&](std::int32_t order) {
    return gb::ctrl::generic_controller_with(f.err_hist, f.h_hist, order, f.ctrl, g.ctrl_filter,
                                             g.ctrl_fhr);
  };
  ASSERT_NE(factor(f.err_order), factor(seam_two_step_order));
  EXPECT_DOUBLE_EQ(f.h, f.h_last * factor(f.err_order));
  EXPECT_LE(max_error(y, linear_exact(0.5)), 1e-4);
}

TEST_F(Fixture, MultistepFastMethodTakesItsErrorFromCorrectorMinusPredictor) {
  SelectiveOde ode(10, linear_rhs);
  gb::Gbode g = prepared_step({{"gbfm", "adams"}}, ode);
  gb::GbodeF& f = *g.fast;
  f.ctrl_order = -7;
  const Vec predicted_before = f.yt;
  auto r = g.gbodef_dispatch(ode);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r);
  // No estimator ran: the controller order stays, and the difference is in yt.
  EXPECT_EQ(f.ctrl_order, -7);
  for (const std::size_t i : {8u, 9u}) {
    EXPECT_NE(f.yt[i], 0.0);
    EXPECT_LT(std::fabs(f.yt[i]), 0.1);
  }
}

// ---- Statistics ------------------------------------------------------------------------------

TEST_F(Fixture, StatisticsBlocksOfAFixedRun) {
  install({{"gbratio", "0.2"}, {"gbm", "dopri45"}}, bit(LOG_STATS));
  gb::Gbode g = make(10, 1e-6, 1.0, 0.1);
  SelectiveOde ode(10, linear_rhs);
  qbxlog::start_capture();
  integrate(g, ode, linear_start, 1.0, 0.1);
  const std::string log = qbxlog::take_capture();
  const auto head = [](const std::string& text) { return "LOG_STATS         | info    | " + text + "\n"; };
  const auto item = [](const std::string& text) {
    return "|                 | |       | | " + text + "\n";
  };
  const std::string expected =
      head("gbode (birate integration): slow: dopri45 / fast: dopri45") +
      head("inner integration call statistics:") + item("number of steps taken so far: 227") +
      item("number of calls of functionODE() : 1378") +
      item("number of calculation of jacobian : 0") + item("error test failure : 1") +
      item("convergence failure : 0") + item("number of fast state updates : 2") +
      item("number of additional full calls of functionODE() : 34") +
      head("outer integration call statistics:") + item("number of steps taken so far: 17") +
      item("number of calls of functionODE() : 119") +
      item("number of calculation of jacobian : 0") + item("error test failure : 0") +
      item("convergence failure : 0");
  EXPECT_EQ(log, expected);
  // The same numbers from the counters: the outer calls are all calls but the inner ones and
  // those of the initial step selection.
  const gb::GbodeF& f = *g.fast;
  EXPECT_EQ(f.stat_steps, 227u);
  EXPECT_EQ(f.stat_calls - f.stat_full_calls, 1378u);
  EXPECT_EQ(ode.calls(), g.stat_calls);
  EXPECT_EQ(g.stat_calls - g.stat_inner_calls, 119u);
}

}  // namespace
